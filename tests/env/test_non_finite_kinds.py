"""Non-finite numbers stop at the environment whatever floating kind carries
them: half, single, double and long double precision, complex numbers,
NumPy scalars and arrays (strided, structured, holding other arrays), nested
containers and torch tensors. Real simulators; the values come from the
teacher, which may return any of them."""
import sys
from pathlib import Path

import numpy as np
import pytest
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_arena_support import make_env, manager, new_sim, sensors, single_agent, teacher_class  # noqa: E402,F401

from orvanta_core.agent import Agent, Sensor, Skill  # noqa: E402
from orvanta_train.env.env_faults import SimulatorFault  # noqa: E402

pytestmark = pytest.mark.ray

RIGHT = 3
NAN, INF = float("nan"), float("inf")
WHERE = "(skill 'reach', episode 1, step 1)"


def strided_half():
    values = np.zeros(6, np.float16)
    values[4] = NAN
    return values[::2]  # not contiguous: no plain buffer


# A reward of each real kind -> the number the message names.
REWARDS = {
    "float16 scalar": (np.float16(NAN), "nan"),
    "float32 scalar": (np.float32(INF), "inf"),
    "float64 scalar": (np.float64(-INF), "-inf"),
    "long double scalar": (np.longdouble(NAN), "nan"),
    "float16 array of one": (np.array([INF], np.float16), "inf"),
    "long double 0-d array": (np.array(-INF, np.longdouble), "-inf"),
    "float32 tensor": (torch.tensor(NAN), "nan"),
    "float16 tensor": (torch.tensor([INF], dtype=torch.float16), "inf"),
    "bfloat16 tensor": (torch.tensor(-INF, dtype=torch.bfloat16), "-inf"),
    "float64 tensor that requires grad": (torch.tensor(NAN, dtype=torch.float64, requires_grad=True), "nan"),
}


@pytest.mark.parametrize("reward, number", REWARDS.values(), ids=REWARDS)
def test_a_non_finite_reward_of_any_kind_is_refused(make_env, reward, number):
    env = make_env(*single_agent(teacher_class(reward=reward)))
    env.reset()
    with pytest.raises(ValueError) as err:
        env.step(RIGHT)
    assert str(err.value) == f"Non-finite reward from the teacher: {number} {WHERE}"
    assert not isinstance(err.value, SimulatorFault) and env.fault_fatal is True


def with_sensor(value):
    """A teacher whose view of the sensors holds `value` under "noise" from the first step on."""
    async def transform_sensors(self, sensors, action):
        if int(np.asarray(sensors["steps"]).reshape(-1)[0]) >= 1:
            sensors = dict(sensors, noise=value)
        return sensors

    return teacher_class(transform_sensors=transform_sensors)


# A sensor value -> the path and the number the message names.
SENSORS = {
    "float16 array": (np.array([1.0, NAN], np.float16), "noise", "nan"),
    "strided float16 array": (strided_half(), "noise", "nan"),
    "long double matrix": (np.array([[0.0], [INF]], np.longdouble), "noise", "inf"),
    "big-endian float32 array": (np.array([NAN, 1.0], ">f4"), "noise", "nan"),
    "complex64 array": (np.array([1 + 0j, complex(0, -INF)], np.complex64), "noise", "-inf"),
    "complex number": (complex(NAN, 1.0), "noise", "nan"),
    "structured array": (np.array([(1.0, 2.0), (3.0, INF)], dtype=[("a", "f4"), ("b", "f2")]), "noise", "inf"),
    "array of arrays": (np.array([np.zeros(2), np.array([NAN], np.float16)], dtype=object), "noise", "nan"),
    "arrays in a list in a mapping": ({"near": [np.zeros(2, np.float16), np.array([INF], np.longdouble)]},
                                      "noise.near[1]", "inf"),
    "float64 tensor": (torch.tensor([[0.0, 1.0], [NAN, 2.0]], dtype=torch.float64), "noise", "nan"),
    "complex tensor": (torch.tensor([complex(1, 0), complex(INF, 0)]), "noise", "inf"),
    "tensors in a tuple": ((torch.zeros(2), torch.tensor([-INF], dtype=torch.bfloat16)), "noise[1]", "-inf"),
}


@pytest.mark.parametrize("value, path, number", SENSORS.values(), ids=SENSORS)
def test_a_non_finite_sensor_of_any_kind_is_refused(make_env, value, path, number):
    env = make_env(*single_agent(with_sensor(value)))
    env.reset()
    with pytest.raises(ValueError) as err:
        env.step(RIGHT)
    assert str(err.value) == f"Non-finite value in sensor '{path}' from the teacher: {number} {WHERE}"


# Finite values of the same kinds pass, and so do kinds that hold no floating
# number (integers, booleans, text, objects).
FINITE = {
    "float16 array": np.array([1.5, -2.0], np.float16),
    "long double": np.longdouble(3.0),
    "complex array": np.array([1 + 2j], np.complex128),
    "structured array": np.array([(1, 2.0)], dtype=[("a", "i4"), ("b", "f2")]),
    "array of arrays and text": np.array([np.ones(2), "label", None], dtype=object),
    "bfloat16 tensor": torch.ones(3, dtype=torch.bfloat16),
    "integer tensor": torch.tensor([1, 2]),
    "integer array": np.array([2 ** 62], np.int64),
}


@pytest.mark.parametrize("value", FINITE.values(), ids=FINITE)
def test_finite_values_of_every_kind_pass(make_env, value):
    env = make_env(*single_agent(with_sensor(value)))
    env.reset()
    env.step(RIGHT)
    assert env.prev_orvanta_obs["noise"] is value and env.fault_last is None


def test_a_value_that_holds_itself_is_an_error_not_a_crash(make_env):
    looped = [1.0]
    looped.append(looped)
    env = make_env(*single_agent(with_sensor(looped)))
    env.reset()
    with pytest.raises(RecursionError, match="while looking for non-finite values"):
        env.step(RIGHT)


def nan_on_first_step(make):
    """A sensor function: `make(value)` of NaN on an episode's first step, of 0.5 after it."""
    return lambda raw: make(NAN if float(np.asarray(raw["steps"]).reshape(-1)[0]) == 0 else 0.5)


# The kind a sensor function gives its value in; the processor turns every
# one into float32, and the first observation is checked as a step's is.
FIRST_OBSERVATION = {
    "float32": lambda v: np.float32(v),
    "float16 array": lambda v: np.array([v], np.float16),
    "torch tensor": lambda v: torch.tensor([v]),
}


@pytest.mark.parametrize("make", FIRST_OBSERVATION.values(), ids=FIRST_OBSERVATION)
def test_a_non_finite_first_observation_is_refused_at_reset(make_env, make):
    skill = Skill("reach", teacher=teacher_class(), scenarios=[{"target": [3, 3], "start": [0, 0]}])
    agent = Agent("walker", sensors=[*sensors(), Sensor("offset", fn=nan_on_first_step(make))], nodes=[skill],
                  top_skill="reach")
    env = make_env(agent, skill)
    with pytest.raises(ValueError) as err:
        env.reset()
    assert str(err.value) == ("Non-finite value in sensor 'offset' from the sensor function of 'offset': nan "
                              "(skill 'reach', episode 1, step 0)")
    # The skill's own code: no new simulator would mend it.
    assert not isinstance(err.value, SimulatorFault) and env.fault_fatal is True
    assert env.prev_orvanta_obs is None  # no observation was given out


def test_a_teacher_that_makes_a_sensor_function_s_value_non_finite_is_named(make_env):
    """The sensor function gave a finite value; the teacher's view of it is not."""
    async def transform_sensors(self, sensors, action):
        return dict(sensors, offset=np.float32(INF))

    skill = Skill("reach", teacher=teacher_class(transform_sensors=transform_sensors),
                  scenarios=[{"target": [3, 3], "start": [0, 0]}])
    agent = Agent("walker", sensors=[*sensors(), Sensor("offset", fn=lambda raw: np.float32(0.5))], nodes=[skill],
                  top_skill="reach")
    env = make_env(agent, skill)
    with pytest.raises(ValueError, match=r"^Non-finite value in sensor 'offset' from the teacher: inf \(skill "):
        env.reset()


def test_a_teachers_non_finite_view_of_the_first_observation_is_refused(make_env):
    async def transform_sensors(self, sensors, action):
        return dict(sensors, noise=torch.tensor([INF], dtype=torch.float16))

    env = make_env(*single_agent(teacher_class(transform_sensors=transform_sensors)))
    with pytest.raises(ValueError, match=r"^Non-finite value in sensor 'noise' from the teacher: inf \(skill 'reach', "
                                         r"episode 1, step 0\)$"):
        env.reset()
