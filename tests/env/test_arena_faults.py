"""Faults at the environment: non-finite values are refused there, naming what
and where, and the factory stops replacing an environment whose faults
persist. Real simulators; a simulator's answer is rewritten only where the toy
simulator cannot produce a NaN."""
import math
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_arena_support import (  # noqa: E402,F401  (fixtures)
    Spy,
    sensors,
    make_env,
    manager,
    new_sim,
    single_agent,
    teacher_class,
)

from orvanta_core.networking.client import SimulatorError  # noqa: E402
from orvanta_train.env.arena_factory import EnvMgr  # noqa: E402
from orvanta_train.env.env_faults import EnvironmentNotReplaced, ScenarioRefused, SimulatorFault  # noqa: E402
from orvanta_train.env.own_errors import IN_A_ROW  # noqa: E402
from ray.rllib.env.env_context import EnvContext  # noqa: E402

pytestmark = pytest.mark.ray

RIGHT = 3
NAN, INF = float("nan"), float("inf")


def simulator_answers(env, op, rewrite):
    """The simulator's `op` answer, rewritten by `rewrite(list) -> list`."""
    original = getattr(env.client, op)

    async def call(*args):
        return rewrite(list(await original(*args)))

    Spy(env.client, op, call)


def sensor(name, value):
    def rewrite(answer):
        answer[0] = dict(answer[0], **{name: value})
        return answer
    return rewrite


def reward(value):
    def rewrite(answer):
        answer[1] = value
        return answer
    return rewrite


class TeacherSensors:
    """A teacher whose view of the sensors holds `value` under `name` once the episode runs."""

    @staticmethod
    def of(name, value):
        async def transform_sensors(self, sensors, action):
            if int(np.asarray(sensors["steps"]).reshape(-1)[0]) >= 1:
                sensors = dict(sensors, **{name: np.full_like(np.asarray(sensors[name], np.float32), value)})
            return sensors
        return teacher_class(transform_sensors=transform_sensors)


# (teacher, simulator op, rewrite) -> message, whether the simulator is at fault
NON_FINITE = {
    "simulator sensor": (None, "step", sensor("position", [NAN, 1.0]),
                         "Non-finite value in sensor 'position' from the simulator: nan (skill 'reach', episode 1, "
                         "step 2)", True),
    "simulator reward": (None, "step", reward(-INF),
                         "Non-finite reward from the simulator: -inf (skill 'reach', episode 1, step 2)", True),
    "simulator sensor at reset": (None, "reset", sensor("target", [1.0, INF]),
                                  "Non-finite value in sensor 'target' from the simulator: inf (skill 'reach', "
                                  "episode 1, step 0)", True),
    "teacher reward": (teacher_class(reward=NAN), None, None,
                       "Non-finite reward from the teacher: nan (skill 'reach', episode 1, step 1)", False),
    "teacher sensor": (TeacherSensors.of("target", INF), None, None,
                       "Non-finite value in sensor 'target' from the teacher: inf (skill 'reach', episode 1, step 1)",
                       False),
}


@pytest.mark.parametrize("teacher, op, rewrite, message, simulator", NON_FINITE.values(), ids=NON_FINITE)
def test_non_finite_values_are_refused_by_name(make_env, teacher, op, rewrite, message, simulator):
    env = make_env(*single_agent(teacher))
    if op == "reset":
        simulator_answers(env, op, rewrite)
    else:
        env.reset()
        if op is not None:
            env.step(RIGHT)  # the first step is clean
            simulator_answers(env, op, rewrite)
    with pytest.raises(ValueError) as err:
        env.reset() if op == "reset" else env.step(RIGHT)
    assert str(err.value) == message
    assert isinstance(err.value, SimulatorFault) is simulator
    # What the factory reads to decide on a replacement.
    assert (env.fault_count, env.fault_fatal) == ((1, False) if simulator else (0, True))
    assert env.fault_last == "ValueError: " + message


def kill_simulator(env, manager, ray):
    import os
    import signal

    (pid,) = [s["pid"] for s in ray.get(manager.list_sims.remote()) if s["sim_id"] == env.sim_id]
    os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("fault", ["killed", "hung past the request time-out"])
def test_a_simulator_that_is_gone_is_a_simulator_fault(make_env, manager, ray_local, monkeypatch, fault):
    """What RLlib's replacement mends: the factory may build a new environment."""
    from orvanta_core import settings

    hung = fault.startswith("hung")
    env = make_env(init={"step_delay_s": 5.0} if hung else None)
    if hung:
        monkeypatch.setattr(settings, "ORVANTA_SIM_REQUEST_TIMEOUT_S", 0.5)
    env.reset()
    if not hung:
        kill_simulator(env, manager, ray_local)
    with pytest.raises(OSError):  # connection lost, or TimeoutError
        env.step(RIGHT)
    assert (env.fault_count, env.fault_fatal) == (1, False)


def test_integer_and_array_values_that_are_finite_pass(make_env):
    env = make_env(*single_agent(teacher_class(reward=np.float32(2.5))))
    env.reset()
    assert env.step(RIGHT)[1] == 2.5
    assert (env.fault_count, env.fault_fatal, env.fault_last) == (0, False, None)


# --- replacement of failed environments -------------------------------------------------

@pytest.fixture
def factory(manager):
    return EnvMgr("run-faults", manager)


def build(factory, init, teacher=None, worker=1, vector=0, name="reach"):
    from orvanta_core.agent import Agent, Skill
    from orvanta_core.config import TrainerConfig

    agent, skill = single_agent(teacher)
    if name != skill.get_name():
        skill = Skill(name, teacher=teacher or teacher_class())
        agent = Agent("walker", sensors=sensors(), nodes=[skill], top_skill=name)
    trainer = TrainerConfig.model_validate({"env": {"init": {"size": 5, "seed": 1, **init}}})
    entry = {"id": "faults", "agent": agent, "skill": skill, "trainer": trainer}
    env = factory.create_env(EnvContext({"orvanta": entry}, worker_index=worker, vector_index=vector))
    return env


def test_a_reset_refused_on_every_try_stops_the_replacements_at_once(factory):
    """The scenario's fault: a new environment would meet it too, so the
    place gets none, and the fault travels with the refusal to the driver."""
    from orvanta_core.agent import Scenario

    env = build(factory, {})
    env.set_scenario(Scenario({"start": [1, 1], "target": [1, 1]}))  # every reset refused
    env.reset()
    fault = env.scenario_fault
    assert f"refused {2 * IN_A_ROW} resets in a row" in str(fault) and "on 2 simulators" in str(fault)
    with pytest.raises(RuntimeError) as err:
        build(factory, {})
    assert str(err.value) == f"[reach] Not replacing the failed environment: its scenario failed: {fault}"
    assert isinstance(err.value, EnvironmentNotReplaced) and isinstance(err.value.fault, ScenarioRefused)
    # Another place is not affected, and the refused place starts afresh.
    assert build(factory, {}, worker=2).fault_count == 0
    assert build(factory, {}).fault_count == 0
    env.close()


def test_an_episode_that_ends_well_clears_the_simulators_errors_in_a_row(factory):
    """The simulator's own errors are no simulator faults (a new simulator
    would meet them too): the factory's count stays; they count in a row
    until an episode ends well."""
    env = build(factory, {"fail_on_step": 1}, teacher_class(terminate_at=(1,)))
    env.reset()
    assert env.step(RIGHT)[3] is True  # failed: truncated
    env.reset()
    assert env.step(RIGHT)[3] is True
    assert (env._own_errors.row, env.fault_count) == (2, 0)
    again = build(factory, {}, teacher_class(terminate_at=(2,)), worker=2)
    again.reset()
    again.step(RIGHT)
    again._own_errors.row = 5
    assert again.step(RIGHT)[2] is True  # the episode ends well
    assert again._own_errors.row == 0
    env.close()
    again.close()


def test_a_step_that_fails_in_every_episode_stops_the_environment_on_a_fault_of_the_scenario(factory):
    """Each episode resets well and fails its second step: after 20 in a row
    the environment takes a new simulator, which fails 20 in a row as well:
    the fault persists on the scenario; the place gets no replacement."""
    env = build(factory, {"fail_on_step": 2})
    sims = []
    for _ in range(2 * IN_A_ROW):
        env.reset()
        sims.append(env.sim_id)
        assert env.step(RIGHT)[3] is False
        assert env.step(RIGHT)[3] is True
    assert len(set(sims[:20])) == 1 and set(sims[20:]) == {sims[20]} and sims[20] != sims[0]
    fault = env.scenario_fault
    assert str(fault) == ("The simulator failed a step in 40 episodes in a row on scenario 1 of 1 ({'target': [3, 3], "
                          "'start': [0, 0]}) of skill 'reach', on 2 simulators, none ending well between them (the "
                          "last: InjectedFault: injected failure on step 2): change the scenario or the simulator")
    (tally,) = env._own_errors.tallies.values()
    assert (tally.resets, tally.refused, tally.episodes, tally.failed, tally.simulators) == (40, 0, 40, 40, sims[19:21])
    with pytest.raises(RuntimeError, match="its scenario failed"):
        build(factory, {"fail_on_step": 2})
    env.close()


def test_a_fault_of_the_skills_code_is_not_replaced(factory):
    class Failing(teacher_class()):
        async def compute_reward(self, obs, action, sim_reward):
            raise KeyError("distance")

    env = build(factory, {}, Failing)
    env.reset()
    with pytest.raises(KeyError):
        env.step(RIGHT)
    assert (env.fault_count, env.fault_fatal) == (0, True)
    with pytest.raises(RuntimeError, match=r"^\[reach\] Not replacing the failed environment: the skill's code "
                                           r"failed: KeyError: 'distance'$") as err:
        build(factory, {}, Failing)
    assert err.value.fault is env.fault_error
    env.close()


def test_one_skills_faults_do_not_stop_anothers_environment_at_the_same_place(factory):
    # The pre-check builds each skill's environment at the driver's place in turn.
    class Failing(teacher_class()):
        async def compute_reward(self, obs, action, sim_reward):
            raise KeyError("distance")

    env = build(factory, {}, Failing, worker=0)
    env.reset()
    with pytest.raises(KeyError):
        env.step(RIGHT)
    other = build(factory, {}, worker=0, name="fetch")
    assert other.fault_count == 0
    other.reset()
    with pytest.raises(RuntimeError, match=r"^\[reach\] Not replacing the failed environment"):
        build(factory, {}, Failing, worker=0)
    for e in (env, other):
        e.close()
