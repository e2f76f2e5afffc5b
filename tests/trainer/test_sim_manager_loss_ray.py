"""A lost simulator manager, with real Ray, RLlib and simulator processes: the
example agent trained by Trainer(...).train with two runners while the
manager's process is SIGKILLed (as Ray's memory monitor or a crash would).
Ray brings the manager back and the environments take new simulators from it,
so every cycle completes; a manager that cannot be brought back halts the run
within seconds, naming the manager and its node, with the last completed cycle
kept."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import orvanta_train

pytestmark = pytest.mark.ray

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
SRC = Path(orvanta_train.__file__).resolve().parents[1]

# The example, two runners; after each cycle of KILL_AFTER, shortly into the next
# cycle, the manager's process is SIGKILLed. Writes what it saw to result.json.
JOB = """
import json, os, signal, sys, threading, time, traceback
sys.path[:0] = [{src!r}, {examples!r}]
import ray
import grid_reach_agent.agent as example
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.trainer.trainer import Trainer

CYCLES, KILL_AFTER = {cycles}, {kill_after!r}

agent = example.build_agent(training_cycles=CYCLES, train_batch_size=200)
agent.get_node_by_name("reach").skill_config.resources.workers = 2
config = example.build_trainer_config().model_dump()
config["active_working_directory"] = os.getcwd()
trainer = Trainer(config)
seen = {{"cycles": [], "kills": []}}


def simulators():
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{{entry}}/cmdline", "rb") as f:
                    if b"orvanta_core.sim.serve" in f.read() and b"{marker}" in open(f"/proc/{{entry}}/environ", "rb").read():
                        found.append(int(entry))
            except OSError:
                pass
    return found


def kill_manager():
    time.sleep(0.2)
    try:
        pid = ray.get(trainer.sim_mgr.__ray_call__.remote(lambda self: os.getpid()), timeout=60)
    except Exception as err:
        seen["kills"].append(["gone", repr(err)[:300]])
        return
    seen["node"] = ray.get_runtime_context().get_node_id()
    os.kill(pid, signal.SIGKILL)
    seen["kills"].append([pid, time.time()])


real_sink = telemetry_historian.sink


def sink(**kw):
    if kw.get("category_sub") == "skill-training-cycle":
        data = kw["data"]
        seen["cycles"].append({{"cycle": data["cycle"] + 1, "done": data["result"] is not None,
                               "at": time.time()}})
        if data["cycle"] + 1 == CYCLES:
            seen["sims"] = ray.get(trainer.sim_mgr.list_sims.remote(), timeout=30)
        if data["cycle"] + 1 in KILL_AFTER:
            threading.Thread(target=kill_manager, daemon=True).start()
    return real_sink(**kw)


telemetry_historian.sink = sink
try:
    trainer.train(agent, CYCLES)
    seen["error"] = None
except Exception:
    seen["error"] = traceback.format_exc()
seen["ended"] = time.time()
try:
    trainer.close()
finally:
    deadline = time.monotonic() + 30
    while simulators() and time.monotonic() < deadline:
        time.sleep(0.2)
    seen["simulators_after_close"] = len(simulators())
    with open("result.json", "w") as f:
        json.dump(seen, f)
"""


def run_job(tmp_path, kill_after, cycles=5, timeout=600):
    marker = f"ORVANTA_TEST_MARK={tmp_path.name}"
    script = tmp_path / "job.py"
    script.write_text(JOB.format(src=str(SRC), examples=str(EXAMPLES), cycles=cycles, kill_after=list(kill_after),
                                 marker=marker))
    # A mark in the environment of every process of this run (simulators included).
    env = dict(os.environ, RAY_ADDRESS="local", ORVANTA_TEST_MARK=tmp_path.name)
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=timeout)
    out = proc.stdout + proc.stderr
    result = json.loads((tmp_path / "result.json").read_text()) if (tmp_path / "result.json").exists() else None
    return proc.returncode, out, result


def journal(tmp_path):
    return [json.loads(line) for line in (tmp_path / "simulators" / "manager.jsonl").read_text().splitlines()]


def test_a_manager_killed_mid_run_is_brought_back_and_every_cycle_completes(tmp_path):
    code, out, result = run_job(tmp_path, kill_after=[2])
    assert code == 0 and result is not None, out[-6000:]
    assert result["error"] is None, result["error"][-4000:]
    assert len(result["kills"]) == 1 and result["kills"][0][0] != "gone", result["kills"]
    assert [c["done"] for c in result["cycles"]] == [True] * 5, out[-6000:]

    # The manager said it came back, and recorded the simulators it lost; new
    # simulators continue the numbering, so no id names two simulators.
    events = journal(tmp_path)
    restarted = [e for e in events if e["event"] == "manager restarted"]
    assert len(restarted) == 1, events
    at = events.index(restarted[0])
    before, after = events[:at], events[at + 1:]
    live_before = {e["sim_id"] for e in before if e["event"] == "ready"} - {
        e["sim_id"] for e in before if e["event"] in ("stopped", "failed")}
    lost = [e for e in after if e["event"] == "lost"]
    assert {e["sim_id"] for e in lost} == live_before and live_before, events
    assert all("the simulator manager was lost" in e["reason"] for e in lost)
    assert not {e["sim_id"] for e in after if e["event"] == "created"} & {e["sim_id"] for e in before}
    # The run went on with new simulators, one per runner, each cycle on its first attempt.
    assert len([s for s in result["sims"] if s["status"] != "failed"]) == 2, result["sims"]
    assert "retry counter" not in out, out[-6000:]
    assert result["simulators_after_close"] == 0


def test_a_manager_that_cannot_be_brought_back_halts_the_run_within_seconds_naming_it(tmp_path):
    from orvanta_train.env.arena_pool import MANAGER_RESTARTS

    # Killed after each of several cycles: Ray brings it back as often as it
    # may, and the next kill is its end.
    kills = MANAGER_RESTARTS + 1
    code, out, result = run_job(tmp_path, kill_after=range(2, 2 + kills), cycles=10)
    assert result is not None, out[-6000:]
    assert result["error"] is not None, out[-6000:]
    assert len(result["kills"]) == kills and all(k[0] != "gone" for k in result["kills"]), result["kills"]
    halted = result["error"]
    node = result["node"]
    assert f"the simulator manager (node {node}) was lost" in halted, halted[-4000:]
    # The cycle's line says which cycle the checkpoint holds, and why the next failed.
    done = [c["cycle"] for c in result["cycles"] if c["done"]]
    assert done == list(range(1, len(done) + 1)) and len(done) >= kills, result["cycles"]
    line = next((line for line in out.splitlines() if "Exception: [Skill][reach] Training cycle "
                 f"{len(done) + 1}/10 could not be completed" in line), "")
    assert f"holds {len(done)} cycle{'s' * (len(done) != 1)}): the simulator manager (node {node}) was lost" in line, out[-6000:]
    assert "could not be brought back into service" not in out, out[-6000:]
    # Within seconds of the last kill, not after three attempts of a minute.
    assert result["ended"] - result["kills"][-1][1] < 30, (result["ended"] - result["kills"][-1][1], out[-4000:])
    assert len([e for e in journal(tmp_path) if e["event"] == "manager restarted"]) == MANAGER_RESTARTS
    assert result["simulators_after_close"] == 0
