"""SkillTrainerBase driving a real RLlib PPO algorithm (new API stack) on a small
task-settable environment with scenarios, on a local Ray."""
import logging
import os
import pickle
import threading

import gymnasium as gym
import numpy as np
import pytest
from ray.rllib.algorithms.callbacks import DefaultCallbacks
from ray.rllib.env.apis.task_settable_env import TaskSettableEnv

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import Agent, Controller, Sensor, Skill, SkillController, SkillSelector, SkillTeacher
from orvanta_core.config import ClientConfig, TrainerConfig
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.trainer.tutor_core import SkillTrainerBase

pytestmark = pytest.mark.ray

LOGGER = "orvanta_train.trainer.tutor_core"
ENV_NAME = "tutor_core_scenario_env"
SENSOR_SPACE = orvanta_spaces.Dict({"target": orvanta_spaces.Box(-1.0, 1.0, (2,), np.float32)})


class ScenarioEnv(TaskSettableEnv):
    """One-step episodes that always end in success (so the success counter
    climbs by one per episode); the reward pays the action that matches the
    scenario's level. On construction it records the sensor space on its copy
    of the skill, as the simulator environment does when it connects."""

    def __init__(self, env_config):
        self.arena_options_orvanta = ClientConfig.model_validate(env_config["orvanta"])
        skill = self.arena_options_orvanta.skill
        skill.set_sim_sensor_space(SENSOR_SPACE)
        self.observation_space = gym.spaces.Box(-1.0, 1.0, (2,), np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self.success_counter = 0
        self.current_scenario = skill.get_current_scenario()

    def get_success_rate(self):
        return self.success_counter

    def reset_success_rate(self):
        self.success_counter = 0

    def get_task(self):
        return self.current_scenario

    def set_task(self, task):
        self.current_scenario = task

    def reset(self, *, seed=None, options=None):
        return np.zeros(2, np.float32), {}

    def step(self, action):
        level = self.current_scenario.to_json()["level"]
        self.success_counter += 1
        return np.zeros(2, np.float32), float(int(action) == level % 2), True, False, {}


class FlakyCallbacks(DefaultCallbacks):
    """Fails the driver's training iterations with the queued messages."""

    failures = []

    def on_train_result(self, *, algorithm, result, **kwargs):
        if FlakyCallbacks.failures:
            message = FlakyCallbacks.failures.pop(0)
            if message is not None:
                raise RuntimeError(message)


class PPOTrainer(SkillTrainerBase):
    """The smallest concrete trainer: PPO on the scenario environment."""

    def __init__(self, agent, skill, config):
        super().__init__(agent, skill, config)
        self.reward_lines = []

    def create_or_restore_ray_algo(self):
        from ray.rllib.algorithms.ppo import PPOConfig

        return (
            PPOConfig()
            .experimental(_enable_new_api_stack=True)
            .environment(ENV_NAME, env_config={"orvanta": {"skill": self.skill, "agent": self.agent}},
                         env_task_fn=self.curriculum_fn_callback)
            .rollouts(num_rollout_workers=1, num_envs_per_worker=1)
            .resources(num_learner_workers=0, num_cpus_per_worker=0)
            .training(train_batch_size=200, sgd_minibatch_size=50, num_sgd_iter=1, model={"fcnet_hiddens": [8]})
            .framework("torch")
            .callbacks(FlakyCallbacks)
            .build()
        )

    def export(self):
        self.export_algo()

    def _print_reward_skill(self, train_results, skill_type, skill_name, cycle_total, cycle_curr, time_taken):
        self.reward_lines.append((train_results, skill_type, skill_name, cycle_total, cycle_curr))


class Steer(Controller):
    async def compute_action(self, sensors, previous_action):
        return 0


@pytest.fixture(scope="module")
def env_registered(ray_local):
    from ray.tune.registry import register_env

    register_env(ENV_NAME, lambda ctx: ScenarioEnv(ctx))
    return ENV_NAME


@pytest.fixture
def agent_skill(tmp_path):
    skill = Skill("nav", teacher=SkillTeacher, scenarios=[{"level": 0}, {"level": 1}, {"level": 2}],
                  checkpoint_directory=str(tmp_path / "ckpt"))
    steer = SkillController("steer", controller=Steer)
    top = SkillSelector("top", children=["nav", "steer"], impl=SkillTeacher)
    agent = Agent("walker", sensors=[Sensor("target")], nodes=[skill, steer, top], top_skill="top")
    return agent, skill


@pytest.fixture
def records(monkeypatch):
    sunk = []
    monkeypatch.setattr(telemetry_historian, "sink", lambda **kw: sunk.append(kw))
    return sunk


@pytest.fixture
def algos():
    """Algorithms to stop after the test. Kept out of the trainer: whatever the
    trainer holds travels with its bound task function to the runners."""
    built = []
    yield built
    for algo in built:
        algo.stop()


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def runner_view(algo, fn):
    """`fn` applied to every environment, one list per runner (local first)."""
    return algo.workers.foreach_env(fn)


def test_training_runs_cycles_moves_scenarios_and_exports(env_registered, agent_skill, records, caplog,
                                                          algos, tmp_path):
    caplog.set_level(logging.INFO, logger=LOGGER)
    agent, skill = agent_skill
    FlakyCallbacks.failures = []
    t = PPOTrainer(agent, skill, TrainerConfig())
    t.train(10)
    algo = t.algo
    algos.append(algo)

    # One record and one reward line per cycle, with the heavy config entries blanked.
    data = [r["data"] for r in records]
    assert [d["cycle"] for d in data] == [0, 1, 2] and {d["cycle_total"] for d in data} == {10}
    assert [line[0] for line in t.reward_lines] == [d["result"] for d in data]
    assert [line[1:] for line in t.reward_lines] == [("Skill", "nav", 10, i) for i in range(3)]
    for d in data:
        assert d["result"]["config"]["env_config"] is None and d["result"]["config"]["env_task_fn"] is None
        assert d["result"]["num_env_steps_sampled"] > 0

    # The runners' copies moved through a scenario per iteration (more than
    # 100 one-step successes each), and the driver's skill followed them: the
    # curriculum completed in the third cycle, which ended training.
    assert [(d["scenario_idx"], d["is_done"]) for d in data] == [(1, False), (2, False), (2, True)]
    assert skill.get_scenarios_current_idx() == 2 and skill.is_done_training()
    assert "[Skill][nav] has trained for 3 cycles and has mastered every scenario!" in messages(caplog)
    assert not any("has not mastered" in m for m in messages(caplog))
    assert t.is_running is False
    # Released once exported: no runner is left.
    assert algo.workers.num_remote_workers() == 0

    # Copy-back: the sensor space the environment recorded reached the driver and the controller.
    assert skill.get_sim_sensor_space() == SENSOR_SPACE
    assert agent.get_node_by_name("steer").get_sim_sensor_space() == SENSOR_SPACE

    # The checkpoint lies in the skill's directory, with the name appended once.
    from ray.rllib.utils.checkpoints import get_checkpoint_info

    ckpt = str(tmp_path / "ckpt" / "nav")
    assert skill.get_checkpoint_directory() == ckpt
    assert get_checkpoint_info(ckpt)["type"] == "Algorithm"
    assert f"Saving skill 'nav' checkpoint to '{ckpt}'" in messages(caplog)


def algo_count(place):
    """The cycles RLlib counts in the checkpoint in `place`."""
    import pickle

    with open(os.path.join(place, "algorithm_state.pkl"), "rb") as f:
        return pickle.load(f)["training_iteration"]


def test_failed_iterations_are_retried_and_grow_the_sample_timeout(env_registered, agent_skill, records, caplog,
                                                                   algos, tmp_path):
    caplog.set_level(logging.INFO, logger=LOGGER)
    agent, skill = agent_skill
    skill.skill_config.resources.sample_timeout_s = 30
    # Cycle 0: one sampling failure, then a result. Cycle 1: three failures.
    FlakyCallbacks.failures = ["No samples returned from remote workers (sampler timed out)", None,
                               "learner lost", "learner lost", "learner lost"]
    t = PPOTrainer(agent, skill, TrainerConfig())
    with pytest.raises(Exception) as err:
        t.train(4)
    algos.append(t.algo)
    ckpt = tmp_path / "ckpt" / "nav"
    # RLlib counted the first cycle's refused attempt too (it trained before its
    # result was refused): the checkpoint holds 2 cycles by that count, which
    # a rerun's "it holds" line says, and the failed cycle is the one after.
    assert algo_count(ckpt) == 2
    assert str(err.value).startswith(f"[Skill][nav] Training cycle 3 (2/4 of this run) could not be completed after 3 "
                                     f"attempts (the checkpoint in '{ckpt}' holds 2 cycles): ")
    assert str(err.value).endswith("; run the same script again to resume from cycle 3")
    assert "learner lost" in str(err.value)

    data = [r["data"] for r in records]
    assert [d["cycle"] for d in data] == [0, 1]
    assert data[0]["result"]["training_iteration"] == 2 and data[1]["result"] is None
    logged = messages(caplog)
    assert ("[Skill][nav] An error occurred while training: No samples returned from remote workers "
            "(sampler timed out) - retry counter 0 / 3") in logged
    assert ("[Skill][nav] Cannot get sim samples quickly enough (rollout_fragment_length=None, "
            "sample_timeout_s=30). Increasing the `trainer.sample_timeout_s`: 30 -> 33.0") in logged
    assert [m for m in logged if "learner lost" in m] == [
        f"[Skill][nav] An error occurred while training: learner lost - retry counter {i} / 3" for i in range(3)]
    assert "[Skill][nav] Could not train after 3 retries" in logged
    assert "Training cycle could not be completed, aborting training..." in logged
    assert skill.skill_config.resources.sample_timeout_s == 33.0
    # Failed training is not marked done; its checkpoint holds the cycle that completed.
    assert skill.done_training is False
    with open(ckpt / "algorithm_state.pkl", "rb") as f:
        assert pickle.load(f)["training_iteration"] == data[0]["result"]["training_iteration"]


def test_stop_from_another_thread_and_a_second_train(env_registered, agent_skill, records, caplog, algos):
    caplog.set_level(logging.INFO, logger=LOGGER)
    agent, skill = agent_skill
    FlakyCallbacks.failures = []
    t = PPOTrainer(agent, skill, TrainerConfig())

    # The reward line of cycle 1 asks another thread to stop the trainer.
    lines = t.reward_lines
    original = t._print_reward_skill

    def reward_then_stop(*args):
        original(*args)
        if args[4] == 1:
            worker = threading.Thread(target=t.stop)
            worker.start()
            worker.join(60)
            assert not worker.is_alive(), "stop() from another thread waits on the training thread"

    t._print_reward_skill = reward_then_stop
    t.train(10)
    assert [r["data"]["cycle"] for r in records] == [0, 1]
    assert messages(caplog)[-3:] == [
        "[Skill][nav][WARNING] has trained for 10 cycles but has not mastered every scenario!",
        "[Skill][nav] training for 'nav' was stopped",
        f"Saving skill 'nav' checkpoint to '{skill.get_checkpoint_directory()}'",
    ]
    assert t.is_running is False
    first = t.algo
    algos.append(first)

    # A second train builds a new algorithm (the old one is still held while
    # the new configuration is copied) and, stopped, runs no cycle.
    t.train(10)
    algos.append(t.algo)
    assert t.algo is not first and len(records) == 2 and len(lines) == 2
