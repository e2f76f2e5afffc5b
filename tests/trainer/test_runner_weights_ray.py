"""Runners that Ray rebuilds, with real Ray, RLlib and simulator processes: the
example agent trained by Trainer(...).train with two runners, one of which is
SIGKILLed while idle after the weight sync, during a retry's wait for a runner
out of service, or mid-sample, with the driver on the first scenario or on a
later one. At every step every runner samples with the learner's weights and on
no scenario before the driver's: a rebuilt runner is restored before it samples."""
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

# The README's example, two runners of two environments. After cycle KILL_AFTER
# the runner named by KILL is SIGKILLed: "idle" (the last runner; "idle-all":
# every runner) once the weight sync has landed
# (the driver then waits for Ray to rebuild it, as a lost node's runner meets the
# next sample); "wait" while a retry waits for the other runner, out of service
# after a teacher fault; "mid-sample" shortly into the next cycle. With LATER the
# teacher always succeeds, so the curriculum moves every cycle.
#
# Each step a runner samples checks itself against what the driver wrote before
# the cycle (the learner's weight hash and the driver's scenario), and writes
# what it saw to seen.jsonl (a line per runner process and cycle, and any
# mismatch).
JOB = """
import hashlib, json, os, signal, sys, threading, time
sys.path[:0] = [{src!r}, {examples!r}]
import numpy as np
import grid_reach_agent.agent as example
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.trainer.trainer import Trainer

KILL, LATER, KILL_AFTER, CYCLES, WORKERS = {kill!r}, {later!r}, {kill_after!r}, {cycles!r}, {workers!r}
HERE = os.getcwd()
EXPECTED, SEEN = os.path.join(HERE, "expected.json"), os.path.join(HERE, "seen.jsonl")
GO, STRUCK = os.path.join(HERE, "go"), os.path.join(HERE, "struck")
if LATER:
    example.SCENARIOS = [{{"target": [i % example.GRID_SIZE, (2 * i + 1) % example.GRID_SIZE]}} for i in range(40)]


def weights_hash(weights):
    h = hashlib.sha1()
    for module in sorted(weights):
        for name in sorted(weights[module]):
            value = weights[module][name]
            if hasattr(value, "detach"):
                value = value.detach().cpu().numpy()
            h.update(np.ascontiguousarray(value, dtype=np.float32).tobytes())
    return h.hexdigest()


reported = set()


def check_runner():
    from ray.rllib.evaluation.rollout_worker import get_global_worker

    try:
        with open(EXPECTED) as f:
            expected = json.load(f)
    except (OSError, ValueError):
        return
    worker = get_global_worker()
    ok = weights_hash(worker.get_weights()) == expected["hash"]
    scenario = min(worker.foreach_env(lambda env: env.arena_options_orvanta.skill.get_scenarios_current_idx()))
    key = (expected["cycle"], ok, scenario >= expected["scenario"])
    if key in reported:
        return
    reported.add(key)
    with open(SEEN, "a") as f:
        f.write(json.dumps({{"pid": os.getpid(), "runner": worker.worker_index, "cycle": expected["cycle"],
                            "weights_ok": ok, "scenario": scenario,
                            "driver_scenario": expected["scenario"]}}) + "\\n")


class Teacher(example.ReachTeacher):
    async def compute_reward(self, obs, action, sim_reward):
        import ray

        if (ray.get_runtime_context().worker.mode == ray.WORKER_MODE
            and ray.get_runtime_context().get_actor_id() is not None):
            check_runner()
            if KILL == "wait" and os.path.exists(GO):
                try:
                    os.close(os.open(STRUCK, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
                except FileExistsError:
                    pass
                else:
                    raise RuntimeError("the teacher lost track once")
        return await super().compute_reward(obs, action, sim_reward)

    async def compute_success_criteria(self, obs, action):
        return True if LATER else await super().compute_success_criteria(obs, action)


example.ReachTeacher = Teacher
agent = example.build_agent(training_cycles=CYCLES, train_batch_size=400)
resources = agent.get_node_by_name("reach").skill_config.resources
resources.workers = WORKERS
resources.envs_per_worker = 2
config = example.build_trainer_config().model_dump()
config["active_working_directory"] = HERE
trainer = Trainer(config)
cycles, kills = [], []


def runner_pids(algo):
    return dict(algo.workers.foreach_worker(lambda w: (w.worker_index, os.getpid()), local_worker=False))


def kill(pid):
    os.kill(pid, signal.SIGKILL)
    kills.append(pid)


def wait_rebuilding(algo, runners):
    from orvanta_train.utils.ray_records import actor_record

    actors = algo.workers._WorkerSet__worker_manager.actors()
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and not all(
            actor_record(actors[i]._actor_id.hex()).restarts > 0 for i in runners):
        time.sleep(0.1)


def kill_in_wait(algo, pids):
    # Once a runner is out of service after the teacher's fault, the other one,
    # idle while the retry waits.
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        out = [i for i in pids if i not in algo.workers.healthy_worker_ids()]
        if os.path.exists(STRUCK) and out:
            time.sleep(0.5)
            kill(pids[next(i for i in pids if i not in out)])
            return
        time.sleep(0.05)


real_sink = telemetry_historian.sink


def sink(**kw):
    if kw.get("category_sub") == "skill-training-cycle":
        data = kw["data"]
        n = data["cycle"] + 1
        algo = trainer.trainer.algo
        pids = runner_pids(algo)  # after the weight sync, in each runner's call order
        learner = weights_hash(algo.learner_group.get_weights())
        cycles.append({{"cycle": n, "steps": None if data["result"] is None else
                       data["result"]["num_env_steps_sampled_this_iter"], "scenario": data["scenario_idx"],
                       "pids": pids}})
        with open(EXPECTED + ".new", "w") as f:
            json.dump({{"cycle": n + 1, "hash": learner, "scenario": data["scenario_idx"]}}, f)
        os.replace(EXPECTED + ".new", EXPECTED)
        if n == KILL_AFTER:
            if KILL in ("idle", "idle-all"):
                struck = sorted(pids)[-1:] if KILL == "idle" else sorted(pids)
                for runner in struck:
                    kill(pids[runner])
                # Once Ray has taken up their rebuild (no call was in flight).
                wait_rebuilding(algo, struck)
            elif KILL == "mid-sample":
                threading.Timer(0.3, kill, (pids[2],)).start()
            elif KILL == "wait":
                open(GO, "w").close()
                threading.Thread(target=kill_in_wait, args=(algo, pids), daemon=True).start()
    return real_sink(**kw)


telemetry_historian.sink = sink
try:
    trainer.train(agent, CYCLES)
finally:
    trainer.close()
    with open("result.json", "w") as f:
        json.dump({{"cycles": cycles, "kills": kills}}, f)
"""


def run_job(tmp_path, kill, later, kill_after=3, cycles=7, workers=2, timeout=900):
    script = tmp_path / "job.py"
    script.write_text(JOB.format(src=str(SRC), examples=str(EXAMPLES), kill=kill, later=later,
                                 kill_after=kill_after, cycles=cycles, workers=workers))
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=dict(os.environ, RAY_ADDRESS="local"),
                          capture_output=True, text=True, timeout=timeout)
    out = proc.stdout + proc.stderr
    result = json.loads((tmp_path / "result.json").read_text()) if (tmp_path / "result.json").exists() else None
    seen = [json.loads(line) for line in (tmp_path / "seen.jsonl").read_text().splitlines()] \
        if (tmp_path / "seen.jsonl").exists() else []
    return proc.returncode, out, result, seen


@pytest.mark.parametrize("later", [False, True], ids=["first scenario", "later scenario"])
@pytest.mark.parametrize("kill", ["idle", "wait", "mid-sample"])
def test_every_runner_samples_with_the_learners_weights_and_the_drivers_scenario(tmp_path, kill, later):
    code, out, result, seen = run_job(tmp_path, kill, later)
    assert code == 0, out[-6000:]
    assert len(result["kills"]) == 1, out[-6000:]
    if later:
        assert result["cycles"][2]["scenario"] > 0, result["cycles"]

    # Every step of every runner, cycle by cycle, with the learner's weights.
    assert [s for s in seen if not s["weights_ok"]] == [], out[-6000:]
    # The rebuilt runner samples no scenario before the driver's when it was
    # lost (the others move on their own).
    first = set(result["cycles"][0]["pids"].values())
    at_loss = result["cycles"][2]["scenario"]
    rebuilt = [s for s in seen if s["pid"] not in first]
    assert [s for s in rebuilt if s["scenario"] < at_loss] == [], (rebuilt, at_loss)
    # It came back and sampled before the end.
    assert any(s["cycle"] >= 5 for s in rebuilt), seen
    if kill == "wait":
        # Synced before the retry sampled, it never had to refuse.
        assert "was rebuilt by Ray" not in out, out[-6000:]
    # Every cycle trained on a full batch.
    assert [c["steps"] is not None and c["steps"] >= 400 for c in result["cycles"]] == [True] * 7, result["cycles"]


@pytest.mark.parametrize("workers, kill", [(1, "idle"), (2, "idle-all")], ids=["the only runner", "every runner"])
def test_runners_rebuilt_while_idle_are_restored_before_the_cycle_and_cost_no_attempt(tmp_path, workers, kill):
    code, out, result, seen = run_job(tmp_path, kill, later=True, kill_after=2, cycles=5, workers=workers)
    assert code == 0, out[-6000:]
    assert len(result["kills"]) == workers, out[-6000:]
    # No runner had to refuse, and no attempt went without samples.
    assert "was rebuilt by Ray" not in out, out[-6000:]
    assert "retry counter" not in out, out[-6000:]
    assert "before the next cycle samples" in out, out[-6000:]
    assert [s for s in seen if not s["weights_ok"]] == [], out[-6000:]
    first = set(result["cycles"][0]["pids"].values())
    at_loss = result["cycles"][1]["scenario"]
    rebuilt = [s for s in seen if s["pid"] not in first]
    assert rebuilt and [s for s in rebuilt if s["scenario"] < at_loss] == [], (rebuilt, at_loss)
    assert [c["steps"] is not None and c["steps"] >= 400 for c in result["cycles"]] == [True] * 5, result["cycles"]
