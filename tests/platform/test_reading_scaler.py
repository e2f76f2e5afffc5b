import pickle

import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces
from orvanta_train.env_processors.reading_scaler import NormalizeSensor


def test_running_statistics_match_numpy():
    rng = np.random.default_rng(0)
    data = rng.normal(3.0, 2.0, size=(500, 4)).astype(np.float32)
    n = NormalizeSensor(sensor_space=orvanta_spaces.Box(-np.inf, np.inf, shape=(4,)))
    for row in data[:100]:
        n.update(row)
    n.update(data[100:])  # a batch merges into the same statistics
    np.testing.assert_allclose(n.mean, data.mean(axis=0), rtol=1e-5)
    np.testing.assert_allclose(n.var, data.var(axis=0), rtol=1e-4)
    out = n.normalize(data)
    assert out.dtype == np.float32
    np.testing.assert_allclose(out.mean(axis=0), 0, atol=1e-4)


def test_call_updates_then_normalises_and_clips():
    n = NormalizeSensor(sensor_space=orvanta_spaces.Box(-1, 1, shape=(2,)))
    first = n(np.array([1.0, 2.0]))
    assert n.count == 1 and np.allclose(first, 0)
    n(np.array([-1.0, 2.0]))
    assert np.all(np.abs(n.normalize(np.array([1e9, -1e9]), clip=5.0)) == 5.0)


def test_empty_shape_and_pickling():
    n = NormalizeSensor(sensor_space=orvanta_spaces.Box(-1, 1, shape=(0,)))
    assert n(np.zeros((0,))).shape == (0,)
    clone = pickle.loads(pickle.dumps(n))
    assert clone.count == 1 and clone.shape == (0,)


def test_wrong_shape_and_space_are_refused():
    n = NormalizeSensor(sensor_space=orvanta_spaces.Box(-1, 1, shape=(3,)))
    with pytest.raises(ValueError, match=r"\(2,\).*\(3,\)"):
        n.update(np.zeros(2))
    with pytest.raises(TypeError):
        NormalizeSensor(sensor_space=None)
    with pytest.raises(TypeError):
        NormalizeSensor(orvanta_spaces.Box(-1, 1, shape=(3,)))  # keyword only
