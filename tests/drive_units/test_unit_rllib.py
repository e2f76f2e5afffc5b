"""A learned skill on a real simulator: trained a few iterations with RLlib through the
action-masking module, then run in inference mode from its checkpoint."""
import gymnasium
import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher
from orvanta_core.networking.client import make
from orvanta_core.utils.async_util import async_to_sync
from orvanta_train.config.drive_scope import SkillProcessorContext
from orvanta_train.drive_units import make_drive_unit
from orvanta_train.model import maskednet

pytestmark = pytest.mark.ray

ENV_INIT = {"size": 4, "max_steps": 12, "action_mask": True, "seed": 3}


class ReachTeacher(SkillTeacher):
    """Pays the simulator's reward; done when the position is the target."""

    async def compute_termination(self, obs, action):
        return bool(np.array_equal(obs["position"], obs["target"]))

    async def compute_success_criteria(self, obs, action):
        return await self.compute_termination(obs, action)


@pytest.fixture(scope="module")
def simulator(simulator_host):
    with simulator_host("orvanta_core.sim.toy:GridReach") as address:
        yield address


def client_for(address, client_id):
    return make("drive-unit-test", "sim-1", client_id, address, ENV_INIT, None)


def new_agent(address, checkpoints):
    client = client_for(address, "space-reader")
    space = orvanta_spaces.convert_to_orvanta_space(async_to_sync(client.sensor_space_info)())
    async_to_sync(client.close)()
    skill = Skill("reach", teacher=ReachTeacher, action_space=orvanta_spaces.Discrete(4), sim_sensor_space=space,
                  checkpoint_directory=str(checkpoints / "reach"))
    agent = Agent("walker", sensors=[Sensor("position"), Sensor("target")], nodes=[skill], top_skill="reach")
    return agent, skill


class ProcessorEnv(gymnasium.Env):
    """The training road: the simulator's values go through a training-mode processor."""

    def __init__(self, config):
        self.client = client_for(config["address"], "trainer")
        self.proc = async_to_sync(make_drive_unit)(
            SkillProcessorContext(agent=config["agent"], skill=config["skill"], is_training=True))
        self.observation_space = self.proc.get_skill_sensor_space()
        self.action_space = self.proc.get_action_space()

    def reset(self, *, seed=None, options=None):
        async_to_sync(self.proc.reset)()
        self.sensors, info = async_to_sync(self.client.reset)()
        obs, self.orvanta_obs = async_to_sync(self.proc.process_sim_sensors)(self.sensors, info.get("action_mask"),
                                                                             None)
        return obs, {}

    def step(self, action):
        processed = async_to_sync(self.proc.process_action)(self.sensors, self.orvanta_obs, action)
        self.sensors, reward, terminated, truncated, info = async_to_sync(self.client.step)(processed)
        obs, self.orvanta_obs, t_reward, success, t_terminated, _ = async_to_sync(self.proc.step)(
            self.sensors, reward, terminated, truncated, info, processed)
        return obs, float(t_reward), bool(t_terminated), bool(truncated and not t_terminated), {"success": success}


@pytest.fixture(scope="module")
def trained(simulator, tmp_path_factory, ray_local):
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.algorithms.ppo.ppo_catalog import PPOCatalog
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec

    agent, skill = new_agent(simulator, tmp_path_factory.mktemp("checkpoints"))
    config = (
        PPOConfig()
        .environment(ProcessorEnv, env_config={"address": simulator, "agent": agent, "skill": skill})
        .framework("torch")
        .experimental(_disable_preprocessor_api=True, _enable_new_api_stack=True)
        .rollouts(num_rollout_workers=0)
        .resources(num_learner_workers=0)
        .rl_module(rl_module_spec=SingleAgentRLModuleSpec(
            module_class=maskednet.TorchActionMask, model_config_dict={"fcnet_hiddens": [32]},
            catalog_class=PPOCatalog))
        .training(train_batch_size_per_learner=200, sgd_minibatch_size=50, num_sgd_iter=2,
                  model={"_disable_preprocessor_api": True, "fcnet_hiddens": [32]})
    )
    algo = config.build()
    try:
        for _ in range(2):
            result = algo.train()
        assert result["num_env_steps_sampled"] >= 400
        algo.save(skill.get_checkpoint_directory())
        module = algo.get_policy().model
        assert isinstance(module, maskednet.TorchActionMask)
    finally:
        algo.stop()
    return agent, skill, module


def test_training_road_gives_the_observation_the_module_accepts(simulator, trained):
    import torch

    agent, skill, module = trained
    env = ProcessorEnv({"address": simulator, "agent": agent, "skill": skill})
    obs, _ = env.reset()
    assert list(obs) == ["observation", "action_mask"] and env.observation_space.contains(obs)
    for _ in range(6):
        batch = {"obs": {k: torch.as_tensor(np.asarray(v, np.float32))[None] for k, v in obs.items()}}
        logits = module._forward_inference(batch)["action_dist_inputs"][0]
        action = int(torch.argmax(logits))
        assert obs["action_mask"][action] == 1  # the simulator's mask reached the logits
        position = env.sensors["position"]
        obs, reward, terminated, truncated, info = env.step(action)
        assert env.observation_space.contains(obs)
        reached = bool(np.array_equal(env.sensors["position"], env.sensors["target"]))
        assert (terminated, info["success"]) == (reached, reached)
        assert reward == pytest.approx(-0.01 + (1.0 if reached else 0.0))
        if terminated or truncated:
            break
        assert np.abs(env.sensors["position"] - position).sum() == 1.0  # one legal move


@pytest.mark.parametrize("kind", ["policy", "rl_module"])
def test_inference_runs_the_trained_skill(simulator, trained, monkeypatch, kind):
    agent, skill, _ = trained
    if kind == "rl_module":
        from ray.rllib.policy.policy import Policy

        module = Policy.from_checkpoint(skill.get_checkpoint_directory())["default_policy"].model
        assert isinstance(module, maskednet.TorchActionMask)
        monkeypatch.setattr(maskednet, "create_model_from_skill", lambda skill, is_coordinated_population, name=None: module)
    proc = async_to_sync(make_drive_unit)(SkillProcessorContext(agent=agent, skill=skill, is_training=False))
    assert (kind == "rl_module") == isinstance(proc.model, maskednet.TorchActionMask)
    client = client_for(simulator, f"inference-{kind}")
    sensors, info = async_to_sync(client.reset)()
    previous = None
    for _ in range(8):
        mask = info.get("action_mask")
        result = proc.execute(sensors, mask, previous_action=previous, return_as_teacher_dict=True)
        action = result["action"]
        assert isinstance(action, (int, np.integer)) and skill.get_action_space().contains(int(action))
        assert mask[int(action)] == 1
        assert result["state"]["position"].dtype == np.float32
        sensors, _, terminated, truncated, info = async_to_sync(client.step)(action)
        previous = action
        if terminated or truncated:
            break
    async_to_sync(client.close)()
