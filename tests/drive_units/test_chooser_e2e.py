"""Selector processors over real child processors on GridReach sensors, in inference mode.

The policies are untrained: freshly built action-masking RL modules, or (with Ray)
checkpoints of PPO algorithms that never learned anything worth the name. What is
checked is the plumbing: the selector's mask steers its choice, the chosen child
acts, and every action reaches the simulator inside its action space.
"""
import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import Agent, Controller, Sensor, Skill, SkillController, SkillSelector
from orvanta_core.utils.async_util import async_to_sync
from orvanta_train.config.drive_scope import SkillProcessorContext
from orvanta_train.drive_units import make_drive_unit
from orvanta_train.model import maskednet

from drive_unit_helpers import RecordingTeacher, teacher_class
from selector_helpers import grid_client, grid_reach, grid_sensor_space  # noqa: F401  (fixture)

MOVES = orvanta_spaces.Discrete(4)


class RoundRobin(RecordingTeacher):
    """Lets the selector choose only the child after its previous choice."""
    log = []

    async def compute_action_mask(self, obs, previous_action):
        await super().compute_action_mask(obs, previous_action)
        mask = np.zeros(3, np.int8)
        mask[0 if previous_action is None else (int(previous_action) + 1) % 3] = 1
        return mask


class TowardTarget(Controller):
    """Walks along the first axis on which it is not at the target yet."""
    log = []

    async def compute_action(self, sensors, previous_action):
        self.log.append(previous_action)
        delta = np.asarray(sensors["target"]) - np.asarray(sensors["position"])
        axis = int(np.flatnonzero(delta)[0]) if np.any(delta) else 0
        return 2 * axis + int(delta[axis] > 0)


def grid_agent(address, tmp_path, selector_impl):
    space = grid_sensor_space(address)
    children = [
        Skill("walk_a", teacher=teacher_class(), action_space=MOVES, checkpoint_directory=tmp_path / "walk_a"),
        Skill("walk_b", teacher=teacher_class(), action_space=MOVES, checkpoint_directory=tmp_path / "walk_b"),
        SkillController("toward", controller=TowardTarget),
    ]
    selector = SkillSelector("chooser", children=[c.get_name() for c in children], impl=selector_impl,
                             fixed_order=True, repeat=True, checkpoint_directory=tmp_path / "chooser")
    agent = Agent("walker", sensors=[Sensor("position"), Sensor("target")], nodes=[selector, *children],
                  top_skill="chooser")
    agent.set_sim_sensor_space(space)
    return agent, selector, children


def build(agent, skill, **flags):
    return async_to_sync(make_drive_unit)(SkillProcessorContext(agent=agent, skill=skill, **flags))


def fresh_module(observation_space, action_space):
    from ray.rllib.algorithms.ppo.ppo_catalog import PPOCatalog
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec

    spec = SingleAgentRLModuleSpec(module_class=maskednet.TorchActionMask, observation_space=observation_space,
                                   action_space=action_space, model_config_dict={"fcnet_hiddens": [16]},
                                   catalog_class=PPOCatalog)
    return spec.build()


def run_episodes(address, proc, children, episodes=2, steps=7):
    """Runs the packaged selector against the simulator; returns the positions it chose."""
    client = grid_client(address, f"runner-{id(proc)}")
    chosen = []
    try:
        for _ in range(episodes):
            async_to_sync(proc.reset)()
            sensors, info = async_to_sync(client.reset)()
            episode = []
            for _ in range(steps):
                mask = info.get("action_mask")
                result = proc.execute(sensors, mask, return_as_teacher_dict=True)
                action, position = result["action"], proc.previous_action
                episode.append(int(position))
                assert isinstance(action, (int, np.integer)) and MOVES.contains(int(action))
                if isinstance(children[position], Skill):
                    assert mask[int(action)] == 1  # the simulator's mask reached the learned child
                assert set(result["state"]) == {"position", "target"} and type(result["reward"]) is float
                sensors, _, terminated, truncated, info = async_to_sync(client.step)(action)
                if terminated or truncated:
                    break
            chosen.append(episode)
    finally:
        async_to_sync(client.close)()
    return chosen


def round_robin(n):
    return [i % 3 for i in range(n)]


def test_learned_selector_with_fresh_modules(grid_reach, tmp_path, monkeypatch):
    import torch

    # Untrained walkers that happen to reach the target within two steps in
    # both episodes would never hand over to the controller.
    torch.manual_seed(0)
    RoundRobin.log, TowardTarget.log = [], []
    agent, selector, children = grid_agent(grid_reach, tmp_path, RoundRobin)
    modules = {}
    monkeypatch.setattr(maskednet, "create_model_from_skill",
                        lambda skill, is_coordinated_population=False, name=None: modules[skill.get_name()])
    for child in children[:2]:
        modules[child.get_name()] = fresh_module(build(agent, child).get_skill_sensor_space(), MOVES)
    training = build(agent, selector)  # its children already run their fresh modules
    modules["chooser"] = fresh_module(training.get_skill_sensor_space(), training.get_action_space())

    proc = build(agent, selector, is_training=False)
    assert proc.get_action_space() == orvanta_spaces.Discrete(3)
    assert [type(c).__name__ for c in proc.child_drive_units] == ["SkillProcessor", "SkillProcessor",
                                                                  "SkillControllerProcessor"]
    chosen = run_episodes(grid_reach, proc, children)
    assert [episode == round_robin(len(episode)) for episode in chosen] == [True, True]
    acted = [len(c.get_impl_cls().hooks("transform_action")) for c in children[:2]]
    assert all(n > 0 for n in acted) and len(TowardTarget.log) > 0
    # each decision runs the chosen child once
    assert sum(acted) + len(TowardTarget.log) == sum(len(e) for e in chosen)


def test_controller_selector_over_fresh_modules(grid_reach, tmp_path, monkeypatch):
    class Cycle(Controller):
        async def compute_action(self, sensors, previous_action):
            return int(sensors["steps"][0]) % 3

    agent, selector, children = grid_agent(grid_reach, tmp_path, Cycle)
    modules = {}
    monkeypatch.setattr(maskednet, "create_model_from_skill",
                        lambda skill, is_coordinated_population=False, name=None: modules[skill.get_name()])
    for child in children[:2]:
        modules[child.get_name()] = fresh_module(build(agent, child).get_skill_sensor_space(), MOVES)
    proc = build(agent, selector, is_training=False)
    assert type(proc).__name__ == "SkillSelectorControllerProcessor"

    client = grid_client(grid_reach, "controller-runner")
    try:
        async_to_sync(proc.reset)()
        sensors, info = async_to_sync(client.reset)()
        for _ in range(6):
            action = proc.execute(sensors, info.get("action_mask"))
            assert isinstance(action, (int, np.integer)) and MOVES.contains(int(action))
            sensors, _, terminated, truncated, info = async_to_sync(client.step)(action)
            if terminated or truncated:
                break
    finally:
        async_to_sync(client.close)()


# --- with Ray: real checkpoints and the training road ------------------------------------------

RECORDED = []  # positions chosen on the training road (the environment runs in this process)


class ProcessorEnv:
    """The training road of one skill: simulator values through a training-mode processor.
    A selector's `process_action` gives (simulator action, chosen position)."""

    def __new__(cls, config):
        import gymnasium

        class Env(gymnasium.Env):
            def __init__(self, config):
                self.client = grid_client(config["address"], f"trainer-{config['skill'].get_name()}")
                self.proc = build(config["agent"], config["skill"], is_training=True)
                self.observation_space = self.proc.get_skill_sensor_space()
                self.action_space = self.proc.get_action_space()
                # RLlib copies the configuration; the list to record into is looked up here
                self.positions = RECORDED if config.get("record") else None

            def reset(self, *, seed=None, options=None):
                async_to_sync(self.proc.reset)()
                self.sensors, info = async_to_sync(self.client.reset)()
                obs, self.orvanta_obs = async_to_sync(self.proc.process_sim_sensors)(
                    self.sensors, info.get("action_mask"), None)
                return obs, {}

            def step(self, action):
                processed = async_to_sync(self.proc.process_action)(self.sensors, self.orvanta_obs, action)
                sim_action, step_action = processed if isinstance(processed, tuple) else (processed, processed)
                if self.positions is not None:
                    self.positions.append(int(step_action))
                self.sensors, reward, terminated, truncated, info = async_to_sync(self.client.step)(sim_action)
                obs, self.orvanta_obs, t_reward, _, t_terminated, _ = async_to_sync(self.proc.step)(
                    self.sensors, reward, terminated, truncated, info, step_action)
                # the simulator's episode end also ends the environment's (the toy teachers never do)
                done = bool(t_terminated or terminated)
                return obs, float(t_reward), done, bool(truncated and not done), {}

        return Env(config)


def ppo(env_config, batch):
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.algorithms.ppo.ppo_catalog import PPOCatalog
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec

    return (
        PPOConfig()
        .environment(ProcessorEnv, env_config=env_config)
        .framework("torch")
        .experimental(_disable_preprocessor_api=True, _enable_new_api_stack=True)
        .rollouts(num_rollout_workers=0, rollout_fragment_length=batch)
        .resources(num_learner_workers=0)
        .rl_module(rl_module_spec=SingleAgentRLModuleSpec(
            module_class=maskednet.TorchActionMask, model_config_dict={"fcnet_hiddens": [16]},
            catalog_class=PPOCatalog))
        .training(train_batch_size_per_learner=batch, sgd_minibatch_size=batch // 2, num_sgd_iter=1,
                  model={"_disable_preprocessor_api": True, "fcnet_hiddens": [16]})
        .build()
    )


@pytest.mark.ray
def test_selector_trained_and_packaged_from_checkpoints(grid_reach, tmp_path, ray_local):
    """Children saved untrained; the selector sampled on its training road over them (the
    simulator gets the chosen child's action), saved, and then run from its checkpoint."""
    RoundRobin.log, TowardTarget.log = [], []
    agent, selector, children = grid_agent(grid_reach, tmp_path, RoundRobin)
    for child in children[:2]:
        algo = ppo({"address": grid_reach, "agent": agent, "skill": child}, 32)
        try:
            algo.save(child.get_checkpoint_directory())
        finally:
            algo.stop()

    RECORDED.clear()
    positions = RECORDED
    algo = ppo({"address": grid_reach, "agent": agent, "skill": selector, "record": True}, 64)
    try:
        result = algo.train()
        assert result["num_env_steps_sampled"] >= 64
        algo.save(selector.get_checkpoint_directory())
    finally:
        algo.stop()
    # the training road's mask kept the selector on its round, episode after episode
    assert set(positions) == {0, 1, 2}
    assert all(b == (a + 1) % 3 or b == 0 for a, b in zip(positions, positions[1:]))

    proc = build(agent, selector, is_training=False)
    assert not isinstance(proc.model, maskednet.TorchActionMask)  # a restored policy
    chosen = run_episodes(grid_reach, proc, children)
    assert [episode == round_robin(len(episode)) for episode in chosen] == [True, True]
