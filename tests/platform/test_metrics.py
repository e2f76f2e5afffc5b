import pickle

import pytest
from pydantic import ValidationError

from orvanta_core.metrics import Metrics, MetricsConfig


@pytest.mark.parametrize("given, expected", [
    (None, 1000),
    (MetricsConfig(log_every_x_steps=5), 5),
    ({"log_every_x_steps": 7, "unknown": 1}, 7),
    ({}, 1000),
])
def test_create_accepts_none_record_or_mapping(given, expected):
    cfg = MetricsConfig.create(given)
    assert cfg.log_every_x_steps == expected
    assert cfg is not given  # a record is copied
    cfg.log_every_x_steps //= 2  # the metrics actor divides it in place


@pytest.mark.parametrize("bad, error", [("x", TypeError), (5, TypeError),
                                        ({"log_every_x_steps": -1}, ValidationError)])
def test_create_refuses_other_values(bad, error):
    with pytest.raises(error):
        MetricsConfig.create(bad)


def test_store_operations():
    m = Metrics({"log_every_x_steps": 1})
    assert m.get_metric("steps") is None and m.get_metric("steps", 0) == 0
    assert m.add_value("steps", 5) == 5
    assert m.add_value("steps", 3) == 8
    assert m.set_value("t", 10.0) is None
    assert m.diff_value("t", 12.5, default=0) == 2.5
    assert m.get_metric("t") == 12.5
    m.reset("steps")
    assert m.get_metric("steps") is None and m.add_value("steps", 1) == 1  # counts from 0 again
    m.reset()
    assert m.get_metric("t") is None
    assert pickle.loads(pickle.dumps(m)).get_metric("steps") is None


def test_diff_value_without_stored_value_returns_default_then_stores():
    # After a full reset the first interval must not be "seconds since the epoch".
    m = Metrics()
    assert m.diff_value("steps_collected_t", 1.7e9, default=0) == 0
    assert m.diff_value("steps_collected_t", 1.7e9 + 4, default=0) == 4
