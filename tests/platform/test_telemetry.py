import enum
import json
import logging
import os
import pickle
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import torch

from orvanta_core import settings, telemetry
from orvanta_core.config import RecordConfig
from orvanta_core.telemetry import TelemetryHistorian, telemetry_historian

SRC = os.path.join(os.path.dirname(__file__), "..", "..", "src")


def strict_records(path):
    """Decode a historian file refusing NaN/Infinity tokens (strict JSON)."""
    def refuse(token):
        raise ValueError(f"non-standard JSON token {token}")

    with open(path, encoding="utf-8") as f:
        return [json.loads(line, parse_constant=refuse) for line in f if line.strip()]


@pytest.fixture()
def driver_settings(tmp_path, monkeypatch):
    monkeypatch.setattr(settings, "RUN_ID", "run-test")
    monkeypatch.setattr(settings, "ORVANTA_HISTORIAN_MONIKER", f"file://{tmp_path}/telemetry")
    return tmp_path / "telemetry"


def test_sink_without_enable_uses_driver_settings(driver_settings):
    h = TelemetryHistorian()
    assert not list(driver_settings.glob("**/*.jsonl")), "nothing is written before the first record"
    h.sink(category="Training", category_sub="result", data={"reward": 1.5})
    h.sink(category="Training", category_sub="result", data={"reward": 2.5})
    path = driver_settings / "run-test" / f"sdk-driver-{os.getpid()}.jsonl"
    assert h.path == str(path)
    h.flush()
    recs = TelemetryHistorian.read_records(str(path))
    assert [r["data"]["reward"] for r in recs] == [1.5, 2.5]
    r = recs[0]
    assert list(r) == ["ts", "run_id", "source", "topic", "pid", "category", "category_sub", "data"]
    assert (r["run_id"], r["source"], r["topic"], r["pid"]) == (
        "run-test", "sdk-driver", "orvanta-training", os.getpid())
    h.close()


def test_enable_sets_location_and_switches_files(tmp_path):
    h = TelemetryHistorian()
    h.enable(run_id="r1", moniker_mqtt=f"file://{tmp_path}", topic="topic-a",
             source="sdk-rollout-worker-env-orvanta")
    h.sink(category="c", category_sub="s", data={})
    first = h.path
    assert first == str(tmp_path / "r1" / f"sdk-rollout-worker-env-orvanta-{os.getpid()}.jsonl")
    h.enable(run_id="r2", moniker_mqtt=f"file://{tmp_path}", topic="topic-b",
             source="sdk-rollout-worker-env-orvanta")
    h.sink(category="c", category_sub="s", data={})
    assert h.path != first
    # The switch wrote the first file's pending record there.
    assert [r["topic"] for r in TelemetryHistorian.read_records(first)] == ["topic-a"]
    h.flush()
    assert [r["run_id"] for r in TelemetryHistorian.read_records(h.path)] == ["r2"]
    h.close()


class Color(enum.Enum):
    RED = "red"


class BrokenRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


def deep(n):
    d = {}
    for _ in range(n):
        d = {"x": d}
    return d


def self_ref():
    d = {"a": 1}
    d["me"] = d
    return d


def rllib_like_result():
    from ray.rllib.algorithms.algorithm_config import NotProvided
    return {"info": {"learner": {"default_policy": {"total_loss": np.float32(0.5)}}},
            "config": {"callbacks": print, "lr": NotProvided, "env": lambda ctx: None},
            "episode_reward_mean": float("nan"), "sampler_results": {"hist": np.array([1, 2])}}


@pytest.mark.parametrize("value, check", [
    (TelemetryHistorian, lambda v: v == "orvanta_core.telemetry.TelemetryHistorian"),
    (np.array([[1.0, np.nan], [np.inf, -np.inf]], dtype=np.float32),
     lambda v: v == [[1.0, "NaN"], ["Infinity", "-Infinity"]]),
    (np.array([1, 0], dtype=np.int8), lambda v: v == [1, 0]),
    (float("nan"), lambda v: v == "NaN"),
    (np.float64(2.5), lambda v: v == 2.5),
    (np.bool_(True), lambda v: v is True),
    (Color.RED, lambda v: v == "red"),
    (RecordConfig(), lambda v: v == {"max_frames": 300, "avi_file_name": "episode.avi"}),
    ((1, {2, 3}), lambda v: v == [1, [2, 3]]),
    ({1: "a", (2, 3): "b", None: "c"}, lambda v: v == {"1": "a", "(2, 3)": "b", "None": "c"}),
    (torch.tensor([1.0, 2.0]), lambda v: v == [1.0, 2.0]),
    (b"\x00\xff", lambda v: v == repr(b"\x00\xff")),
    ("lone \ud800 surrogate", lambda v: isinstance(v, str)),
    (BrokenRepr(), lambda v: "BrokenRepr" in v),
    (deep(200), lambda v: isinstance(v, dict)),
    (self_ref(), lambda v: v["a"] == 1),
    (rllib_like_result(), lambda v: "NotProvided" in v["config"]["lr"]
     and v["config"]["callbacks"] == "builtins.print"
     and v["episode_reward_mean"] == "NaN"
     and v["info"]["learner"]["default_policy"]["total_loss"] == 0.5),
], ids=["class", "float-array", "int-array", "nan", "np-scalar", "np-bool", "enum", "pydantic",
        "tuple-set", "odd-keys", "tensor", "bytes", "surrogate", "broken-repr", "deep", "cycle",
        "rllib-result"])
def test_odd_data_is_encoded_not_raised(tmp_path, value, check):
    h = TelemetryHistorian()
    h.enable(run_id="r", moniker_mqtt=f"file://{tmp_path}", topic="t", source="s")
    h.sink(category="Training", category_sub="odd", data={"v": value})
    h.flush()
    (rec,) = strict_records(h.path)
    assert check(rec["data"]["v"]), rec["data"]["v"]
    h.close()


class InterruptedRepr:
    def __repr__(self):
        raise KeyboardInterrupt


def test_an_interrupt_while_a_record_is_encoded_reaches_the_caller(tmp_path):
    """A Ctrl-C landing in a repr is the user's stop, not a broken repr."""
    h = TelemetryHistorian()
    h.enable(run_id="r", moniker_mqtt=f"file://{tmp_path}", topic="t", source="s")
    with pytest.raises(KeyboardInterrupt):
        h.sink(category="Training", category_sub="odd", data={"v": InterruptedRepr()})
    h.sink(category="Training", category_sub="next", data={"v": 1})
    h.flush()
    assert [r["category_sub"] for r in strict_records(h.path)] == ["next"]
    h.close()


def test_non_file_moniker_falls_back_with_one_warning(driver_settings, caplog):
    h = TelemetryHistorian()
    h.enable(run_id="r", moniker_mqtt="mqtt://broker:1883", topic="t", source="s")
    with caplog.at_level(logging.WARNING, logger="orvanta_core.telemetry"):
        h.sink(category="a", category_sub="b", data=1)
        h.sink(category="a", category_sub="b", data=2)
    assert h.path.startswith(str(driver_settings) + os.sep)
    assert len([r for r in caplog.records if "mqtt://broker" in r.getMessage()]) == 1
    h.flush()
    assert len(TelemetryHistorian.read_records(h.path)) == 2
    h.close()


@pytest.mark.parametrize("run_id, source", [("../../escape", "s"), ("r", "../../../etc/x"), (".", ".."),
                                             ("r" * 300, "s"), ("r", "s" * 300)])
def test_ids_cannot_move_files_out_of_the_moniker_directory(tmp_path, run_id, source):
    base = tmp_path / "base"
    h = TelemetryHistorian()
    h.enable(run_id=run_id, moniker_mqtt=f"file://{base}", topic="t", source=source)
    h.sink(category="a", category_sub="b", data={})
    assert os.path.dirname(os.path.dirname(h.path)) == str(base)
    h.flush()
    assert TelemetryHistorian.read_records(h.path)[0]["run_id"] == run_id  # kept in the record
    h.close()


def test_ids_longer_than_a_file_name_are_shortened_apart(tmp_path):
    """Two long run ids that share their start still write apart."""
    paths = []
    for run_id in ("r" * 300 + "a", "r" * 300 + "b"):
        h = TelemetryHistorian()
        h.enable(run_id=run_id, moniker_mqtt=f"file://{tmp_path}", topic="t", source="s")
        h.sink(category="a", category_sub="b", data={})
        h.flush()
        paths.append(h.path)
        assert all(len(part) <= 255 for part in h.path.split(os.sep))
        h.close()
    assert os.path.dirname(paths[0]) != os.path.dirname(paths[1])


def test_io_errors_propagate(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    h = TelemetryHistorian()
    h.enable(run_id="r", moniker_mqtt=f"file://{blocker}", topic="t", source="s")
    with pytest.raises(OSError):
        h.sink(category="a", category_sub="b", data={})


def test_concurrent_sinks_write_whole_lines(tmp_path):
    h = TelemetryHistorian()
    h.enable(run_id="r", moniker_mqtt=f"file://{tmp_path}", topic="t", source="s")

    def worker(k):
        for i in range(200):
            h.sink(category="c", category_sub=str(k), data={"i": i, "pad": "x" * 500})

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "a sink still writes after a minute"
    h.flush()
    recs = strict_records(h.path)
    assert len(recs) == 800
    assert sorted(r["data"]["i"] for r in recs if r["category_sub"] == "2") == list(range(200))
    h.close()


def test_two_processes_land_in_one_run_directory(tmp_path):
    moniker = f"file://{tmp_path}"
    telemetry = TelemetryHistorian()
    telemetry.enable(run_id="shared-run", moniker_mqtt=moniker, topic="t", source="sdk-driver")
    telemetry.sink(category="a", category_sub="driver", data={})
    telemetry.flush()
    # The child writes its record at exit.
    child = (
        "from orvanta_core.telemetry import telemetry_historian as h\n"
        "h.sink(category='a', category_sub='runner', data={'nan': float('nan')})\n"
    )
    env = dict(os.environ, PYTHONPATH=os.path.abspath(SRC), ORVANTA_RUN_ID="shared-run",
               ORVANTA_HISTORIAN_MONIKER=moniker)
    subprocess.run([sys.executable, "-c", child], env=env, check=True, cwd=tmp_path, timeout=120)
    files = sorted((tmp_path / "shared-run").glob("*.jsonl"))
    assert len(files) == 2
    subs = sorted(r["category_sub"] for f in files for r in strict_records(f))
    assert subs == ["driver", "runner"]
    assert len({r["pid"] for f in files for r in strict_records(f)}) == 2
    telemetry.close()


def test_singleton_pickles_as_the_process_singleton():
    assert pickle.loads(pickle.dumps(telemetry_historian)) is telemetry_historian
    holder = {"h": telemetry_historian}
    assert pickle.loads(pickle.dumps(holder))["h"] is telemetry_historian


@pytest.mark.parametrize("moniker", ["off", "OFF", "Off", "none", "NONE"])
def test_off_moniker_writes_nothing(tmp_path, monkeypatch, moniker):
    from orvanta_core import settings, telemetry
    from orvanta_core.telemetry import TelemetryHistorian

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(settings, "ORVANTA_HISTORIAN_MONIKER", moniker)
    h = TelemetryHistorian()
    h.sink(category="c", category_sub="s", data={"x": 1})
    assert list(tmp_path.iterdir()) == []


def test_records_wait_for_a_flush_and_never_longer_than_the_interval(tmp_path, monkeypatch):
    monkeypatch.setattr(telemetry, "FLUSH_INTERVAL_S", 0.2)
    h = TelemetryHistorian()
    h.enable(run_id="r", moniker_mqtt=f"file://{tmp_path}", topic="t", source="s")
    h.sink(category="a", category_sub="first", data={})
    assert TelemetryHistorian.read_records(h.path) == []
    h.flush()
    assert [r["category_sub"] for r in TelemetryHistorian.read_records(h.path)] == ["first"]
    # Without a flush the flusher writes it, batch after batch.
    for n, name in enumerate(["second", "third"], start=2):
        h.sink(category="a", category_sub=name, data={})
        deadline = time.monotonic() + 30  # a margin for 2 busy cores; the flusher writes within a second
        while len(TelemetryHistorian.read_records(h.path)) < n and time.monotonic() < deadline:
            time.sleep(0.05)
        assert [r["category_sub"] for r in TelemetryHistorian.read_records(h.path)][-1] == name
    # And close writes what is left.
    h.sink(category="a", category_sub="fourth", data={})
    h.close()
    assert ([r["category_sub"] for r in TelemetryHistorian.read_records(h.path)]
            == ["first", "second", "third", "fourth"])


def test_a_failed_write_keeps_the_records_for_the_next_flush(tmp_path):
    h = TelemetryHistorian()
    h.enable(run_id="r", moniker_mqtt=f"file://{tmp_path}", topic="t", source="s")
    h.sink(category="a", category_sub="kept", data={})
    real = h._file

    class Full:
        def write(self, text):
            raise OSError(28, "No space left on device")

    h._file = Full()
    with pytest.raises(OSError):
        h.flush()
    h._file = real
    h.close()
    assert [r["category_sub"] for r in TelemetryHistorian.read_records(h.path)] == ["kept"]


def test_encoded_records_read_back_like_sunk_ones(tmp_path):
    h = TelemetryHistorian()
    h.enable(run_id="r\"1", moniker_mqtt=f"file://{tmp_path}", topic="t", source="s")
    data = {"x": [1, 2.5, None], "ok": True}
    h.sink(category="c", category_sub="s", data=data)
    h.sink_encoded(json.dumps("c"), json.dumps("s"), json.dumps(data))
    h.close()
    plain, encoded = strict_records(h.path)
    assert list(encoded) == list(plain)
    assert {k: v for k, v in encoded.items() if k != "ts"} == {k: v for k, v in plain.items() if k != "ts"}
    assert encoded["ts"] >= plain["ts"]


def test_off_historian_keeps_no_records(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    h = TelemetryHistorian()
    h.enable(run_id="r", moniker_mqtt="off", topic="t", source="s")
    assert not h.keeps_records
    h.sink_encoded('"c"', '"s"', "{}")
    h.close()
    assert list(tmp_path.iterdir()) == []
    h.enable(run_id="r", moniker_mqtt=f"file://{tmp_path}", topic="t", source="s")
    assert h.keeps_records
