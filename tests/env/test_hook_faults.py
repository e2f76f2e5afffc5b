"""A teacher's or coach's hook that raises, or returns a value of the wrong
kind, is a fault of the skill's code: the environment's step fails at once,
naming the hook, the skill and the value, and the factory would not replace
the environment. Real simulators."""
import logging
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
from orvanta_core.agent import Sensor, SkillTeacher  # noqa: E402
from test_arena_many_support import FakeSimMgr, TeamCoach, client_config, team_agent, team_host, trainer_config  # noqa: E402,F401,E501

from orvanta_train.env.arena_many import EnvOrvantaMultiAgent  # noqa: E402

pytestmark = pytest.mark.ray

RIGHT = 3
REAL_NUMBER = ("a real number (an int, a float, a NumPy number, an array or tensor of one number, or text that spells "
               "a number)")
ONE_TRUTH = "a verdict with one truth value, such as a bool"


def answering(hook, value):
    """A teacher whose `hook` always answers `value`."""
    async def answer(self, *args):
        return value

    return teacher_class(**{hook: answer})


# hook, value -> the message's "expected ..." part
WRONG_KINDS = {
    "reward None": ("compute_reward", None, REAL_NUMBER),
    "reward text that is no number": ("compute_reward", "1.5 points", REAL_NUMBER),
    "reward bytes": ("compute_reward", b"1.5", REAL_NUMBER),
    "reward complex": ("compute_reward", 1 + 2j, REAL_NUMBER),
    "reward of two numbers": ("compute_reward", np.array([1.0, 2.0]), REAL_NUMBER),
    "reward mapping": ("compute_reward", {"reach": 1.0}, REAL_NUMBER),
    "success of two truths": ("compute_success_criteria", np.array([True, False]), ONE_TRUTH),
    "termination of two truths": ("compute_termination", torch.tensor([0, 1]), ONE_TRUTH),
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
    if isinstance(value, str):  # why the text is no number, likewise
        assert message.endswith("(ValueError: could not convert string to float: '1.5 points')"), message
        assert isinstance(err.value.__cause__, ValueError)
    # A fault of the skill's code: no new simulator would mend it.
    assert (env.fault_count, env.fault_fatal) == (0, True)
    assert env.fault_last == "TypeError: " + message
    assert len(stepped.calls) == 1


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


# Every reward the check accepts reaches RLlib as the Python float it stands for.
REWARDS = {
    "int": (1, 1.0),
    "bool": (True, 1.0),
    "NumPy int64": (np.int64(2), 2.0),
    "NumPy float16": (np.float16(0.5), 0.5),
    "NumPy bool": (np.bool_(True), 1.0),
    "0-d array": (np.array(0.25), 0.25),
    "float32 array of one": (np.array([0.75], np.float32), 0.75),
    "int array of one, two dimensions": (np.array([[3]], np.int8), 3.0),
    "tensor": (torch.tensor(1.5), 1.5),
    "float16 tensor of one that requires grad": (torch.tensor([-0.5], dtype=torch.float16, requires_grad=True), -0.5),
    "fraction": (Fraction(1, 4), 0.25),
    "text": ("2.5", 2.5),
    "text with blanks and an exponent": (" -1e-2\n", -0.01),
}


@pytest.mark.parametrize("reward, number", REWARDS.values(), ids=REWARDS)
def test_rewards_of_every_accepted_kind_reach_rllib_as_floats(make_env, reward, number):
    env = make_env(*single_agent(teacher_class(reward=reward)))
    env.reset()
    given = env.step(RIGHT)[1]
    assert type(given) is float and given == number


def test_a_text_reward_that_spells_no_finite_number_is_refused_as_non_finite(make_env):
    env = make_env(*single_agent(teacher_class(reward="nan")))
    env.reset()
    with pytest.raises(ValueError, match=r"^Non-finite reward from the teacher: nan \(skill 'reach'"):
        env.step(RIGHT)


def acting(value):
    """A teacher whose `transform_action` always gives `value`."""
    async def act(self, obs, action):
        return value

    return teacher_class(transform_action=act)


# The action the teacher gives -> how the simulator refuses it
REFUSED_ACTIONS = {
    "None (a branch without its return)": (None, "got None"),
    "outside the space": (7, "got 7"),
    "outside the space, a NumPy integer": (np.int64(-1), "got -1"),
    # The space's dtype would make these 2: the teacher's all the same.
    "a float that is no whole number": (2.5, "got 2.5"),
    "a NumPy float that is no whole number": (np.float64(1.5), "got 1.5"),
    # Discrete(4) refuses a whole float as given: a simulator may as well.
    "a whole NumPy float": (np.float32(2.0), "got 2.0"),
    "text": ("2", "got '2'"),
}


@pytest.mark.parametrize("value, refusal", REFUSED_ACTIONS.values(), ids=REFUSED_ACTIONS)
def test_an_action_outside_the_simulators_space_that_it_refuses_is_the_teachers(make_env, value, refusal):
    env = make_env(*single_agent(acting(value)))
    env.reset()
    with pytest.raises(TypeError) as err:
        env.step(RIGHT)
    said = str(err.value)
    assert said.startswith(f"`transform_action` of skill 'reach' returned {value!r} at step 1; expected "
                           "an action of the simulator's action space (Discrete(4)), and the simulator refused it "
                           "(ValueError: action of 'agent' must be one of 0, 1, 2, 3, "), said
    assert said.endswith(refusal + ")")
    assert type(err.value.__cause__).__name__ == "SimulatorError"
    # The skill's code: no simulator error counted, no new simulator would mend it.
    assert all(tally.failed == 0 for tally in env._own_errors.tallies.values())
    assert env.fault_fatal is True


def test_an_action_of_the_space_that_the_simulator_refuses_is_its_own_error(make_env):
    env = make_env(*single_agent(), init={"fail_on_step": 1})
    env.reset()
    # The simulator's own error on the step: the episode ends there, counted.
    assert env.step(RIGHT)[2:4] == (False, True)
    (tally,) = env._own_errors.tallies.values()
    assert tally.failed == 1 and "injected failure on step 1" in tally.last_failure
    assert not getattr(env, "fault_fatal", False)


def test_an_action_outside_the_space_that_the_simulator_takes_is_said_once_and_leaves_its_errors_its_own(
        make_env, caplog):
    # GridReach takes [2] (one integer) for 2; Discrete(4) does not, as given.
    async def act(self, obs, action):
        return type(self).given

    teacher = teacher_class(transform_action=act, given=np.array([2]))
    agent, skill = single_agent(teacher)
    env = make_env(agent, skill, init={"fail_on_step": 2})
    env.reset()
    with caplog.at_level(logging.WARNING, logger="orvanta_train.env.arena"):
        env.step(RIGHT)
        # Its own error a step later, on the same action: not the teacher's.
        assert env.step(RIGHT)[2:4] == (False, True)
        env.reset()
        env.step(RIGHT)
    said = [r.getMessage() for r in caplog.records if "transform_action" in r.getMessage()]
    assert said == ["`transform_action` of skill 'reach' returned array([2]) at step 1, which is no action of the "
                    "simulator's action space (Discrete(4)); the simulator took it, and training goes on. Return an "
                    "action of that space: another simulator may refuse it (said once for this skill)"], said
    (tally,) = env._own_errors.tallies.values()
    assert tally.failed == 1 and "injected failure on step 2" in tally.last_failure
    assert not getattr(env, "fault_fatal", False)
    # None is never an action, whatever was taken before.
    teacher.given = None
    env.reset()
    with pytest.raises(TypeError, match=r"`transform_action` of skill 'reach' returned None at step 1"):
        env.step(RIGHT)


class PlainTeacher(SkillTeacher):
    """Every hook a plain function, as a user may write them."""

    def filtered_sensor_space(self):
        return ["position", "target"]

    def transform_sensors(self, sensors, action):
        return dict(sensors, seen=True)

    def compute_action_mask(self, obs, previous_action):
        return np.array([0, 1, 1, 1], np.int8)

    def compute_reward(self, obs, action, sim_reward):
        return np.float32(0.5)

    def compute_success_criteria(self, obs, action):
        return False

    def compute_termination(self, obs, action):
        return obs["steps"][0] >= 1

    def transform_action(self, obs, action):
        return 2 if obs["seen"] else action


def test_hooks_written_as_plain_functions_are_taken_as_their_values(make_env):
    env = make_env(*single_agent(PlainTeacher))
    observation, _ = env.reset()
    assert observation["observation"].shape == (4,)  # position and target only
    assert observation["action_mask"].tolist() == [0, 1, 1, 1]
    stepped = Spy(env.client, "step")
    _, reward, terminated, _, _ = env.step(RIGHT)
    assert stepped.calls == [((2,), {})]
    assert (reward, terminated) == (0.5, True)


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

    def make(coach, *extra_sensors):
        agent, team = team_agent(coach=coach, scenarios=[{"start": [0, 0], "target": [5, 5]}])
        agent.sensors.extend(extra_sensors)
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
])
def test_a_coach_hook_of_the_wrong_kind_is_named(team_env, hook, value, expected):
    env = team_env(coach_answering(hook, value))
    env.reset()
    with pytest.raises(TypeError) as err:
        env.step({"a": 2, "b": 2})
    assert str(err.value).startswith(f"`{hook}` of the coach of skill 'team' returned {value!r}; expected {expected}")
    assert env.fault_fatal is True


@pytest.mark.parametrize("value", [None, {"a": 2, "b": None}, {"a": 2.5, "b": 2}],
                         ids=["None", "None for one agent", "no whole number for one agent"])
def test_a_joint_action_the_simulator_refuses_outside_its_space_is_the_coachs(team_env, value):
    env = team_env(coach_answering("transform_action", value))
    env.reset()
    with pytest.raises(TypeError) as err:
        env.step({"a": 2, "b": 2})
    assert str(err.value).startswith(f"`transform_action` of the coach of skill 'team' returned {value!r} at step 1; "
                                     "expected an action of the simulator's action space (Dict("), str(err.value)
    assert env.fault_fatal is True and all(tally.failed == 0 for tally in env._own_errors.tallies.values())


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


class PlainCoach(TeamCoach):
    """A coach whose hooks are plain functions, with a reward of one number in an array."""

    def transform_action(self, sensors, actions):
        return actions

    def compute_reward(self, multi_sensors, action, multi_reward):
        return np.array([0.25], np.float32)

    def compute_success_criteria(self, sensors, action):
        return False

    def is_compute_done(self, sensors, action):
        return True


def test_a_coach_of_plain_functions_adds_its_reward_as_a_float(team_env):
    env = team_env(PlainCoach)
    env.reset()
    _, rewards, terminated, _, _ = env.step({"a": 2, "b": 2})
    assert all(type(r) is float for r in rewards.values()), rewards
    assert terminated["__all__"] is True


def test_a_non_finite_first_observation_of_a_team_is_refused_at_reset(team_env):
    def offset(raw):
        return np.array([float("nan") if raw["steps"][0] == 0 else 0.0], np.float16)

    env = team_env(TeamCoach, Sensor("offset", fn=offset))
    with pytest.raises(ValueError) as err:
        env.reset()
    assert str(err.value) == ("Non-finite value in sensor 'a.offset' from the sensor function of 'offset': nan "
                              "(skill 'team', episode 1, step 0)")
    assert env.fault_fatal is True
