"""A teacher's or coach's hook that raises, or returns a value of the wrong
kind, is a fault of the skill's code: the environment's step fails at once,
naming the hook, the skill and the value, and the factory would not replace
the environment. Real simulators."""
import sys
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_arena_support import (  # noqa: E402,F401  (fixtures)
    Spy,
    make_env,
    manager,
    new_sim,
    single_agent,
    teacher_class,
)
from test_arena_many_support import FakeSimMgr, TeamCoach, client_config, team_agent, team_host, trainer_config  # noqa: E402,F401,E501

from orvanta_train.env.arena_many import EnvOrvantaMultiAgent  # noqa: E402

pytestmark = pytest.mark.ray

RIGHT = 3
REAL_NUMBER = "a real number (an int, a float, a NumPy number, or an array or tensor of one number)"
ONE_TRUTH = "a verdict with one truth value, such as a bool"


def answering(hook, value):
    """A teacher whose `hook` always answers `value`."""
    async def answer(self, *args):
        return value

    return teacher_class(**{hook: answer})


# hook, value -> the message's "expected ..." part
WRONG_KINDS = {
    "reward None": ("compute_reward", None, REAL_NUMBER),
    "reward text": ("compute_reward", "1.5", REAL_NUMBER),
    "reward complex": ("compute_reward", 1 + 2j, REAL_NUMBER),
    "reward of two numbers": ("compute_reward", np.array([1.0, 2.0]), REAL_NUMBER),
    "reward mapping": ("compute_reward", {"reach": 1.0}, REAL_NUMBER),
    "success of two truths": ("compute_success_criteria", np.array([True, False]), ONE_TRUTH),
    "termination of two truths": ("compute_termination", torch.tensor([0, 1]), ONE_TRUTH),
    "action None": ("transform_action", None, "an action for the simulator"),
}


@pytest.mark.parametrize("hook, value, expected", WRONG_KINDS.values(), ids=WRONG_KINDS)
def test_a_teacher_hook_of_the_wrong_kind_is_named(make_env, hook, value, expected):
    env = make_env(*single_agent(answering(hook, value)))
    env.reset()
    stepped = Spy(env.client, "step")
    with pytest.raises(TypeError) as err:
        env.step(RIGHT)
    message = str(err.value)
    assert message.startswith(f"`{hook}` of skill 'reach' returned {value!r}; expected {expected}"), message
    if expected == ONE_TRUTH:  # why the value has no single truth, kept as the cause
        assert "truth value" in message and isinstance(err.value.__cause__, (ValueError, RuntimeError))
    # A fault of the skill's code: no new simulator would mend it.
    assert (env.fault_count, env.fault_fatal) == (0, True)
    assert env.fault_last == "TypeError: " + message
    # The action is refused before it reaches the simulator.
    assert len(stepped.calls) == (0 if hook == "transform_action" else 1)


@pytest.mark.parametrize("hook, value, expected", [
    ("transform_sensors", None, "a dict of sensor values"),
    ("transform_sensors", [("position", 1)], "a dict of sensor values"),
    ("compute_action_mask", 1, "None, or an int8 array, tensor, mapping or tuple of masks"),
])
def test_what_the_first_observation_is_made_of_is_checked_at_reset(make_env, hook, value, expected):
    env = make_env(*single_agent(answering(hook, value)))
    with pytest.raises(TypeError) as err:
        env.reset()
    assert str(err.value) == f"`{hook}` of skill 'reach' returned {value!r}; expected {expected}"


# Rewards that RLlib adds up without complaint stay as the teacher gave them.
@pytest.mark.parametrize("reward", [1, True, np.int64(2), np.float16(0.5), np.bool_(True), np.array(0.25),
                                    np.array([0.75], np.float32), torch.tensor(1.5), Fraction(1, 4)],
                         ids=lambda r: type(r).__name__)
def test_rewards_of_every_real_kind_pass(make_env, reward):
    env = make_env(*single_agent(teacher_class(reward=reward)))
    env.reset()
    assert env.step(RIGHT)[1] is reward


def test_an_error_a_hook_raises_keeps_its_kind_and_names_the_hook(make_env):
    class Lost(teacher_class()):
        async def compute_termination(self, obs, action):
            raise KeyError("distance")

    env = make_env(*single_agent(Lost))
    env.reset()
    with pytest.raises(KeyError) as err:
        env.step(RIGHT)
    assert str(err.value) == "'distance'"
    assert err.value.__notes__ == ["Raised in `compute_termination` of skill 'reach'"]
    assert (env.fault_count, env.fault_fatal) == (0, True)


# --- the coach of a coordinated set ------------------------------------------------------------

@pytest.fixture
def team_env(team_host):
    envs = []

    def make(coach):
        agent, team = team_agent(coach=coach, scenarios=[{"start": [0, 0], "target": [5, 5]}])
        config = client_config(agent, team, trainer_config({"agents": ["a", "b"], "size": 6, "max_steps": 50}))
        env = EnvOrvantaMultiAgent("run-hooks", FakeSimMgr(team_host.address), "sim-hooks", config)
        envs.append(env)
        return env

    yield make
    for env in envs:
        env.close()


def coach_answering(hook, value):
    async def answer(self, *args):
        return value

    return type("Coach", (TeamCoach,), {hook: answer})


@pytest.mark.parametrize("hook, value, expected", [
    ("compute_reward", None, REAL_NUMBER),
    ("compute_reward", {"a": 1.0, "b": 0.0}, REAL_NUMBER),
    ("compute_success_criteria", np.zeros(2), ONE_TRUTH),
    ("is_compute_done", np.ones(3, bool), ONE_TRUTH),
    ("transform_action", None, "an action for the simulator"),
])
def test_a_coach_hook_of_the_wrong_kind_is_named(team_env, hook, value, expected):
    env = team_env(coach_answering(hook, value))
    env.reset()
    with pytest.raises(TypeError) as err:
        env.step({"a": 2, "b": 2})
    assert str(err.value).startswith(f"`{hook}` of the coach of skill 'team' returned {value!r}; expected {expected}")
    assert env.fault_fatal is True


def test_an_error_a_coach_raises_names_the_coach(team_env):
    class Lost(TeamCoach):
        async def compute_reward(self, multi_sensors, action, multi_reward):
            raise ZeroDivisionError("no agents arrived")

    env = team_env(Lost)
    env.reset()
    with pytest.raises(ZeroDivisionError) as err:
        env.step({"a": 2, "b": 2})
    assert err.value.__notes__ == ["Raised in `compute_reward` of the coach of skill 'team'"]


def test_a_member_teacher_is_named_by_its_own_skill(team_env):
    env = team_env(TeamCoach)
    env.reset()
    member = env.drive_unit.drive_units["b"]

    async def no_reward(obs, action, sim_reward):
        return None

    member.teacher.compute_reward = no_reward
    with pytest.raises(TypeError, match="^`compute_reward` of skill 'b' returned None; "):
        env.step({"a": 2, "b": 2})
