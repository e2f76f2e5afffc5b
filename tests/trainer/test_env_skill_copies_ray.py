"""The environments of one runner, with real Ray, RLlib and simulator processes:
each holds a skill (and agent) of its own, so the curriculum moves each
environment on its own, one scenario at a time, and the driver follows the
furthest without skipping any."""
import functools
import os
import sys
from pathlib import Path
from unittest import mock

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import run_driver  # noqa: E402
from tutor_helpers import GRID_SIM, run_config, start_manager, stop_manager  # noqa: E402

from orvanta_core.agent import SkillTeacher  # noqa: E402
from orvanta_core.telemetry import telemetry_historian  # noqa: E402
from orvanta_train.trainer.make_tutor import make_tutor  # noqa: E402

pytestmark = pytest.mark.ray

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))
import grid_reach_agent  # noqa: E402
import grid_reach_agent.agent as example  # noqa: E402

ENVS = 4
SCENARIOS = [{"target": [i % example.GRID_SIZE, (2 * i + 1) % example.GRID_SIZE]} for i in range(5)]


@pytest.fixture(scope="module")
def by_value():
    """The runners of the session's Ray cannot import the example or this module."""
    import ray.cloudpickle

    modules = [grid_reach_agent, example, sys.modules[__name__]]
    for module in modules:
        ray.cloudpickle.register_pickle_by_value(module)
    yield
    for module in modules:
        ray.cloudpickle.unregister_pickle_by_value(module)


class AlwaysSucceeds(SkillTeacher):
    """One-step episodes, every one a success."""

    async def compute_success_criteria(self, obs, action):
        return True

    async def compute_reward(self, obs, action, sim_reward):
        return 1.0


@pytest.fixture
def runner_of(ray_local, by_value, tmp_path):
    """`make(remote, cycles, batch)`: a tutor of the example skill whose one runner
    holds ENVS environments (actors of their own when `remote`)."""
    manager, _ = start_manager(ray_local, GRID_SIM, {"size": example.GRID_SIZE, "max_steps": example.MAX_STEPS},
                               tmp_path)
    tutors = []

    def make(remote, cycles=1, batch=400):
        with mock.patch.object(example, "ReachTeacher", AlwaysSucceeds), \
                mock.patch.object(example, "SCENARIOS", SCENARIOS):
            agent = example.build_agent(training_cycles=cycles, train_batch_size=batch)
        skill = agent.get_node_by_name("reach")
        skill.skill_config.resources.envs_per_worker = ENVS
        skill.skill_config.resources.remote_worker_envs = remote
        skill.set_checkpoint_directory(str(tmp_path / "checkpoints" / "reach"))
        tutor = make_tutor(agent, skill, run_config(GRID_SIM, {"size": example.GRID_SIZE}, tmp_path))
        tutors.append(tutor)
        return tutor

    yield make
    for tutor in tutors:
        if tutor.algo is not None:
            tutor.algo.stop()
    stop_manager(ray_local, manager)


def move_second_env(env, ctx):
    if ctx.vector_index == 1:
        env.arena_options_orvanta.skill.move_to_next_scenario()


def skill_in_its_agent(env):
    options = env.arena_options_orvanta
    return options.agent.get_node_by_name("reach") is options.skill


def skill_noting_its_fetch(env, fetched):
    with open(fetched, "a") as f:
        f.write("fetched\n")
    return env.arena_options_orvanta.skill


@pytest.mark.parametrize("remote", [False, True], ids=["vectorised", "remote_worker_envs"])
def test_each_environment_of_a_runner_holds_a_skill_of_its_own(runner_of, remote, tmp_path):
    tutor = runner_of(remote)
    skill = tutor.skill
    tutor.algo = algo = tutor.create_or_restore_ray_algo()

    algo.workers.foreach_env_with_context(move_second_env)
    progress = [p for envs in algo.workers.foreach_env(type(tutor).get_progress_from_env) for p in envs]
    assert [idx for idx, _ in progress] == [0, 1] + [0] * (ENVS - 2)
    assert skill.get_scenarios_current_idx() == 0
    # The copies keep the skill inside its agent (the spaces an environment
    # learns are set on both).
    assert [ok for envs in algo.workers.foreach_env(skill_in_its_agent) for ok in envs] == [True] * ENVS
    # The copy-back still brings the learned spaces to the driver's skill, from
    # one environment's copy: the others stay where they are.
    fetched = tmp_path / "fetched"
    tutor.get_skill_from_env = functools.partial(skill_noting_its_fetch, fetched=str(fetched))
    tutor.update_skill_from_algo(algo, skill)
    assert skill.get_sim_sensor_space() is not None and skill.get_action_space() is not None
    assert fetched.read_text().splitlines() == ["fetched"]


def restart_second_env(runner):
    # What the runner's environments do when a sub-environment fails: the
    # vector restarts it in place; with remote_worker_envs RLlib builds a new
    # actor for it.
    if hasattr(runner.async_env, "try_restart"):
        runner.async_env.try_restart(1)
    else:
        runner.async_env.vector_env.restart_at(1)


@pytest.mark.parametrize("remote", [False, True], ids=["vectorised", "remote_worker_envs"])
def test_a_restarted_environment_goes_on_from_the_scenario_it_had_reached(runner_of, remote):
    tutor = runner_of(remote)
    tutor.algo = algo = tutor.create_or_restore_ray_algo()
    for _ in range(2):
        algo.workers.foreach_env_with_context(move_second_env)
    algo.workers.foreach_worker(restart_second_env, local_worker=False)

    progress = [p for envs in algo.workers.foreach_env(type(tutor).get_progress_from_env) for p in envs]
    assert [idx for idx, _ in progress] == [0, 2] + [0] * (ENVS - 2)
    assert [ok for envs in algo.workers.foreach_env(skill_in_its_agent) for ok in envs] == [True] * ENVS

def test_the_curriculum_moves_each_environment_one_scenario_at_a_time(runner_of, monkeypatch):
    # About 150 one-step successes per environment a cycle: each environment
    # moves on once a cycle.
    tutor = runner_of(False, cycles=len(SCENARIOS) + 2, batch=150 * ENVS)
    skill = tutor.skill
    cycles = []  # (driver's scenario, every environment's scenario), after each cycle
    real_sink = telemetry_historian.sink

    def sink(**kw):
        if kw.get("category_sub") == "skill-training-cycle":
            per_runner = tutor.algo.workers.foreach_env(type(tutor).get_progress_from_env)
            cycles.append((kw["data"]["scenario_idx"], [idx for envs in per_runner for idx, _ in envs]))
        return real_sink(**kw)

    monkeypatch.setattr(telemetry_historian, "sink", sink)
    tutor.train()

    assert skill.is_done_training(), cycles
    driver = [0] + [c[0] for c in cycles]
    assert all(b - a in (0, 1) for a, b in zip(driver, driver[1:])), cycles
    assert sorted(set(driver)) == list(range(len(SCENARIOS))), cycles
    envs = [[0] * ENVS] + [c[1] for c in cycles]
    assert all(len(e) == ENVS for e in envs), cycles
    assert all(b - a in (0, 1) for before, now in zip(envs, envs[1:]) for a, b in zip(before, now)), cycles


SPACES_RUN = f"""
import os, pickle, sys
sys.path.insert(0, {str(EXAMPLES)!r})
from grid_reach_agent import build_agent, build_trainer_config
from orvanta_train.trainer.trainer import Trainer

agent = build_agent(training_cycles=1)
skill = agent.get_node_by_name("reach")
skill.set_checkpoint_directory(os.path.abspath("checkpoints/reach"))
config = build_trainer_config().model_dump()
config["active_working_directory"] = os.path.abspath("run")
trainer = Trainer(config)
try:
    trainer.train(agent, 1)
finally:
    trainer.close()
with open(os.path.join("checkpoints", "reach", "orvanta_spaces.pkl"), "rb") as f:
    record = pickle.load(f)
print("RESULT", agent.get_sim_sensor_space() is not None, skill.get_sim_sensor_space() is not None,
      record["agent"] is not None)
"""


def test_the_driver_agent_takes_the_sensor_space_its_environments_learned(tmp_path):
    """The environments learn the spaces on copies of the skill and agent; the
    driver's agent still gets the simulator's sensor space, and the checkpoint's
    record of the spaces keeps it (a later run packages controllers with it)."""
    done = run_driver(tmp_path, SPACES_RUN, timeout=600)
    result = done.stdout.split("RESULT")[1].split()
    assert result == ["True", "True", "True"], (result, done.stderr[-4000:])
