"""EnvOrvanta inside real RLlib: PPO (new API stack, the action-masking RL module)
trains on the GridReach simulator through an environment creator registered
here, moves the scenario through set_task, and releases the simulators on stop."""
import sys

import numpy as np
import pytest

from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher
from orvanta_core.config import ClientConfig, TrainerConfig
from orvanta_core.networking.sim_status import SimStatus
from orvanta_core.telemetry import TelemetryHistorian
from orvanta_train.env.arena import EnvOrvanta
from orvanta_train.env.arena_pool import SimMgrActor

pytestmark = pytest.mark.ray

ENV_NAME = "orvanta-arena-test"
START = {"start": [0, 0], "target": [3, 3]}
NEXT = {"start": [3, 0], "target": [3, 3]}


class ReachTeacher(SkillTeacher):
    """Success on the target; the episode is cut after 12 steps."""

    async def compute_success_criteria(self, obs, action):
        return bool(np.array_equal(obs["position"], obs["target"]))

    async def compute_termination(self, obs, action):
        return bool(obs["steps"][0] >= 12)

    async def filtered_sensor_space(self):
        return ["position", "target"]


def create_env(env_config):
    """The environment creator: a simulator of its own for every environment."""
    import ray

    mgr = env_config["manager"]
    skill = Skill("reach", teacher=ReachTeacher, scenarios=[START, NEXT])
    agent = Agent("walker", sensors=[Sensor("position"), Sensor("target"), Sensor("steps")], nodes=[skill],
                  top_skill="reach")
    config = ClientConfig(id="ppo", max_steps=12, skill=skill, agent=agent, trainer=env_config["trainer"],
                          historian_moniker=env_config["moniker"], historian_topic="arena-test")
    return EnvOrvanta("run-arena-ppo", mgr, ray.get(mgr.create.remote()), config)


def curriculum(train_results, env, env_ctx):
    """Moves every environment to the next scenario."""
    return NEXT


def test_ppo_trains_on_the_environment(ray_local, tmp_path):
    import ray.cloudpickle
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.algorithms.ppo.ppo_catalog import PPOCatalog
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec
    from ray.tune.registry import register_env

    from orvanta_train.model.maskednet import TorchActionMask

    # The creator and teacher travel to the environment runner by value.
    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
    trainer = TrainerConfig.model_validate({
        "env": {"init": {"size": 4, "seed": 2, "action_mask": True}},
        "active_working_directory": str(tmp_path)})
    mgr = SimMgrActor.create_actor(trainer)
    register_env(ENV_NAME, create_env)
    config = (
        PPOConfig()
        .environment(ENV_NAME, env_config={"manager": mgr, "trainer": trainer,
                                           "moniker": f"file://{tmp_path}/telemetry"},
                     env_task_fn=curriculum)
        .framework("torch")
        .experimental(_enable_new_api_stack=True, _disable_preprocessor_api=True)
        .rollouts(num_rollout_workers=1, num_envs_per_worker=1)
        .resources(num_learner_workers=0, num_cpus_per_worker=0)
        .rl_module(rl_module_spec=SingleAgentRLModuleSpec(
            module_class=TorchActionMask, model_config_dict={"fcnet_hiddens": [32]}, catalog_class=PPOCatalog))
        .training(train_batch_size_per_learner=200, sgd_minibatch_size=50, num_sgd_iter=2,
                  model={"_disable_preprocessor_api": True, "fcnet_hiddens": [32]})
    )
    algo = config.build()
    try:
        for _ in range(2):
            result = algo.train()
        assert result["num_env_steps_sampled"] >= 400
        assert np.isfinite(result["episode_reward_mean"])
        # The task function's scenario reached every environment through set_task.
        tasks = algo.workers.foreach_worker(lambda w: w.foreach_env(lambda env: env.get_task()),
                                            local_worker=False)
        assert tasks == [[NEXT]]
        counters = algo.workers.foreach_worker(lambda w: w.foreach_env(lambda env: env.episode_number),
                                               local_worker=False)
        episodes = counters[0][0]
        [[sim_id]] = algo.workers.foreach_worker(lambda w: w.foreach_env(lambda env: env.sim_id),
                                                 local_worker=False)
    finally:
        algo.stop()

    # Every episode end reached the telemetry historian of the runner.
    files = list((tmp_path / "telemetry" / "run-arena-ppo").glob("sdk-rollout-worker-env-orvanta-*.jsonl"))
    assert len(files) == 1
    records = TelemetryHistorian.read_records(str(files[0]))
    ends = [r for r in records if (r["category"], r["category_sub"]) == ("Training", "episode_end")]
    frames = [r for r in records if r["category_sub"] == "end_frame"]
    # Episodes last at most 12 steps; RLlib may also reset an unfinished one.
    assert len(ends) == len(frames) and 400 // 12 <= len(ends) <= episodes
    assert set(ends[0]["data"]) == {"position", "target", "steps"}

    # Stopping the algorithm closed the environment, which released and stopped its simulator.
    assert ray_local.get(mgr.list_sims.remote()) == []
    statuses = [s for _, s in ray_local.get(mgr.get_status_log.remote(sim_id))]
    assert statuses[-2:] == [SimStatus.SIM_CLIENT_DISCONNECTED, SimStatus.STOPPED]
    ray_local.get(mgr.stop_all.remote())
    ray_local.kill(mgr)
