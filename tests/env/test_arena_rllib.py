"""EnvOrvanta inside real RLlib: PPO (new API stack, the action-masking RL module)
trains on the GridReach simulator through an environment creator registered
here, moves the scenario through set_task, and releases the simulators on stop."""
import sys

import numpy as np
import pytest

from orvanta_core.agent import Agent, Controller, Sensor, Skill, SkillController, SkillSelector, SkillTeacher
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


def ppo_config(env_name, env_config, **environment):
    """PPO on the new API stack with the action-masking module: one runner, one environment."""
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.algorithms.ppo.ppo_catalog import PPOCatalog
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec

    from orvanta_train.model.maskednet import TorchActionMask

    return (
        PPOConfig()
        .environment(env_name, env_config=env_config, **environment)
        .framework("torch")
        .experimental(_enable_new_api_stack=True, _disable_preprocessor_api=True)
        .rollouts(num_rollout_workers=1, num_envs_per_worker=1)
        .resources(num_learner_workers=0, num_cpus_per_worker=0)
        .rl_module(rl_module_spec=SingleAgentRLModuleSpec(
            module_class=TorchActionMask, model_config_dict={"fcnet_hiddens": [32]}, catalog_class=PPOCatalog))
        .training(train_batch_size_per_learner=200, sgd_minibatch_size=50, num_sgd_iter=2,
                  model={"_disable_preprocessor_api": True, "fcnet_hiddens": [32]})
    )


@pytest.fixture
def by_value():
    """The creators and teachers travel to the environment runner by value."""
    import ray.cloudpickle

    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
    yield
    ray.cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


def test_ppo_trains_on_the_environment(ray_local, tmp_path, by_value):
    from ray.tune.registry import register_env

    trainer = TrainerConfig.model_validate({
        "env": {"init": {"size": 4, "seed": 2, "action_mask": True}},
        "active_working_directory": str(tmp_path)})
    mgr = SimMgrActor.create_actor(trainer)
    register_env(ENV_NAME, create_env)
    config = ppo_config(ENV_NAME, {"manager": mgr, "trainer": trainer, "moniker": f"file://{tmp_path}/telemetry"},
                        env_task_fn=curriculum)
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


# --- a skill warmed up by its older sibling -------------------------------------------------

class FreshStartTeacher(ReachTeacher):
    """Warmed up by the first step from a fresh start, and by no other; each teacher
    fails the first try it judges. In training: ReachTeacher's verdicts."""

    failed_tries = 0  # in the runner's process

    async def compute_success_criteria(self, obs, action):
        return obs["steps"][0] == 1 or await super().compute_success_criteria(obs, action)

    async def compute_termination(self, obs, action):
        if obs["steps"][0] == 1 and not getattr(self, "failed_once", False):
            self.failed_once = True
            type(self).failed_tries += 1
            return True
        return await super().compute_termination(obs, action)


class StepRight(Controller):
    async def compute_action(self, sensors, previous_action):
        return 3


def create_warmed_env(env_config):
    import ray

    mgr = env_config["manager"]
    walk = SkillController("walk", controller=StepRight)
    reach = Skill("reach", teacher=FreshStartTeacher, scenarios=[START], needs_warmup=True)
    pick = SkillSelector("pick", children=["walk", "reach"], impl=ReachTeacher)
    agent = Agent("walker", sensors=[Sensor("position"), Sensor("target"), Sensor("steps")],
                  nodes=[walk, reach, pick], top_skill="pick")
    config = ClientConfig(id="ppo-warm", max_steps=12, skill=reach, agent=agent, trainer=env_config["trainer"])
    return EnvOrvanta("run-arena-warm", mgr, ray.get(mgr.create.remote()), config)


def test_ppo_trains_a_skill_that_needs_a_warm_up(ray_local, tmp_path, by_value):
    from ray.tune.registry import register_env

    trainer = TrainerConfig.model_validate({
        "env": {"init": {"size": 4, "action_mask": True}}, "active_working_directory": str(tmp_path)})
    mgr = SimMgrActor.create_actor(trainer)
    register_env(ENV_NAME + "-warm", create_warmed_env)
    algo = ppo_config(ENV_NAME + "-warm", {"manager": mgr, "trainer": trainer}).build()
    try:
        result = algo.train()
        assert result["num_env_steps_sampled"] >= 200 and np.isfinite(result["episode_reward_mean"])
        [[(episodes, failed, steps)]] = algo.workers.foreach_worker(
            lambda w: w.foreach_env(lambda env: (env.episode_number, type(env.get_teacher()).failed_tries,
                                                 int(env.prev_sim_sensors["steps"][0]))),
            local_worker=False)
        # Every episode began with one failed try and a warm start from a fresh reset.
        assert episodes > 1 and failed == episodes and steps >= 2
    finally:
        algo.stop()
        ray_local.get(mgr.stop_all.remote())
        ray_local.kill(mgr)
