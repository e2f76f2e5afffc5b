"""Telemetry records built and encoded by compiled code."""
import enum
import json

import numpy as np
import pytest
import torch

from orvanta_core.config import RecordConfig
from orvanta_core.telemetry import TelemetryHistorian, encode_data, telemetry_historian
from orvanta_train._bridge_tests import bridge_probe as bp


class Color(enum.Enum):
    RED = "red"


class Level(enum.IntEnum):
    HIGH = 3


class Watched:
    """Counts every attempt to encode it."""

    seen = 0

    def __repr__(self):
        Watched.seen += 1
        return "Watched()"


def nested(n):
    v = [1]
    for _ in range(n):
        v = [v]
    return v


@pytest.mark.parametrize("value", [
    None, True, 0, -2**70, 0.1, -0.0, 1e300, 1e-7, float("nan"), float("inf"), -float("inf"),
    'quote " backslash \\ newline \n bell \x07 del \x7f \u00e9 \U0001F600 lone \ud800',
    {"a": [1, (2, 3)], "b": np.arange(3), "c": np.float32(0.1), "d": np.array([np.nan, 1.0], np.float32)},
    {1: "int key", None: "none key", "s": 2},
    np.array([[1, 2], [3, 4]], np.int8), np.array([True, False]), np.array([1 + 2j]), np.bool_(False),
    Color.RED, Level.HIGH, TelemetryHistorian, len, {3, 1, 2}, torch.tensor([1.0, 2.0]), RecordConfig(), b"\x00",
    nested(40),
], ids=lambda v: type(v).__name__)
def test_compiled_encoding_is_the_historians_own(value):
    assert bp.telemetry_encode(value) == json.dumps(encode_data(value), allow_nan=False)


@pytest.fixture()
def historian(tmp_path):
    """The process singleton pointed at a temporary directory, restored afterwards."""
    h = telemetry_historian
    saved = (h._run_id, h._moniker, h._topic, h._source, h._enabled)
    h.enable(run_id="r", moniker_mqtt=f"file://{tmp_path}", topic="t", source="compiled")
    yield h
    h.close()
    h._run_id, h._moniker, h._topic, h._source, h._enabled = saved


def test_compiled_records_land_like_sunk_ones(historian):
    data = {"a": np.array([1.5, np.inf], np.float32), "b": {"mask": np.ones(2, np.int8)}}
    bp.telemetry_sink_fields("cat", "sub", data["a"], data["b"])
    historian.sink(category="cat", category_sub="sub", data=data)
    historian.flush()
    compiled, sunk = TelemetryHistorian.read_records(historian.path)
    assert compiled["data"] == sunk["data"] == {"a": [1.5, "Infinity"], "b": {"mask": [1, 1]}}
    assert list(compiled) == list(sunk)


def test_off_historian_builds_nothing(historian):
    historian.enable(run_id="r", moniker_mqtt="off", topic="t", source="compiled")
    Watched.seen = 0
    assert not bp.telemetry_keeps_records()
    bp.telemetry_sink_fields("cat", "sub", Watched(), 1)
    assert Watched.seen == 0


def test_a_replaced_sink_gets_the_data_as_a_mapping(historian, monkeypatch):
    historian.enable(run_id="r", moniker_mqtt="off", topic="t", source="compiled")
    seen = []
    monkeypatch.setattr(historian, "sink", lambda **kw: seen.append(kw))
    assert bp.telemetry_keeps_records()
    marker = Watched()
    bp.telemetry_sink_fields("cat", "sub", marker, 2)
    assert seen == [{"category": "cat", "category_sub": "sub", "data": {"a": marker, "b": 2}}]
