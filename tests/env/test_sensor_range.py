"""The environment's range check of simulator sensors answers as the sensor
space's own `contains` does, for the values it checks itself and for those
it hands back to the space."""

import types

import numpy as np
import pytest
from gymnasium import spaces as gs

from orvanta_core.spaces import Box, Dict, Discrete
from orvanta_train.env.arena import EnvOrvanta


class LenientBox(Box):
    def contains(self, x):
        return True


SPACE = Dict({
    "pos": Box(0.0, 5.0, (2,), np.float32),
    "steps": Box(0, 100, (1,), np.int32),
    "grid": Box(np.array([[0, -1], [0, -1]], np.float64), np.array([[1, 1], [2, 1]], np.float64), (2, 2), np.float64),
})
GOOD = {"pos": np.array([0.0, 5.0], np.float32), "steps": np.array([3], np.int32),
        "grid": np.array([[1.0, -1.0], [2.0, 0.5]])}


def _with(**entries):
    value = dict(GOOD)
    value.update(entries)
    return value


CASES = [
    ("inside, bounds included", SPACE, GOOD),
    ("above high", SPACE, _with(pos=np.array([0.0, 5.0001], np.float32))),
    ("below a per-element low", SPACE, _with(grid=np.array([[1.0, -1.5], [2.0, 0.5]]))),
    ("NaN", SPACE, _with(pos=np.array([np.nan, 1.0], np.float32))),
    ("infinity", SPACE, _with(pos=np.array([np.inf, 1.0], np.float32))),
    ("float64 into float32 space", SPACE, _with(pos=np.array([1.0, 1.0]))),
    ("int8 into float32 space", SPACE, _with(pos=np.array([1, 2], np.int8))),
    ("float into int space", SPACE, _with(steps=np.array([3.0], np.float32))),
    ("int64 into int32 space", SPACE, _with(steps=np.array([3], np.int64))),
    ("bool into int space", SPACE, _with(steps=np.array([True]))),
    ("wrong shape", SPACE, _with(pos=np.array([1.0, 1.0, 1.0], np.float32))),
    ("non-contiguous view", SPACE, _with(grid=np.array([[1.0, 0.0], [-1.0, 0.5]]).T)),
    ("list instead of array", SPACE, _with(steps=[3])),
    ("missing key", SPACE, {k: v for k, v in GOOD.items() if k != "grid"}),
    ("extra key", SPACE, _with(extra=np.zeros(1))),
    ("not a dict", SPACE, [GOOD]),
    ("int64 bounds and values", Box(0, 2**62, (1,), np.int64), np.array([2**62], np.int64)),
    ("int64 just over", Box(0, 2**62, (1,), np.int64), np.array([2**62 + 1], np.int64)),
    ("uint64 into float space", Box(0.0, 1e30, (1,), np.float64), np.array([2**64 - 1], np.uint64)),
    ("half floats", Box(0.0, 1.0, (1,), np.float16), np.array([0.5], np.float16)),
    ("discrete entry", Dict({"d": Discrete(3), "b": Box(0, 1, (1,), np.float32)}),
     {"d": 2, "b": np.array([0.5], np.float32)}),
    ("discrete entry out", Dict({"d": Discrete(3), "b": Box(0, 1, (1,), np.float32)}),
     {"d": 3, "b": np.array([0.5], np.float32)}),
    ("nested dict", Dict({"inner": Dict({"b": Box(0, 1, (1,), np.float32)})}),
     {"inner": {"b": np.array([2.0], np.float32)}}),
    ("a subclass's own contains", Dict({"b": LenientBox(0, 1, (1,), np.float32)}), {"b": np.array([9.0], np.float32)}),
    ("gymnasium's own Box", Dict({"b": gs.Box(0, 1, (1,), np.float32)}), {"b": np.array([0.5], np.float32)}),
    ("empty box", Box(0, 1, (0,), np.float32), np.zeros((0,), np.float32)),
]


@pytest.mark.parametrize("space, value", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_range_check_answers_as_the_space(space, value):
    env = types.SimpleNamespace(sim_sensor_space=space)
    assert EnvOrvanta.check_sim_sensors(env, value) is bool(space.contains(value))

