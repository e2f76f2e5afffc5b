"""A scenario the simulator refuses, or dies on every time, with real Ray,
RLlib and simulator processes: the example agent, a teacher that always
succeeds (so the curriculum moves every few cycles) and a simulator of the
user's own that fails on the third scenario. The run halts before it passes
that scenario, naming it and the simulator's error; no runner is taken for
lost, no mastery is claimed, and the checkpoint holds the last completed
cycle. A scenario that every simulator refuses stops the run in the
pre-check, before Ray starts."""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import orvanta_train

pytestmark = pytest.mark.ray

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
SIM_TESTS = ROOT / "tests" / "sim"
SRC = Path(orvanta_train.__file__).resolve().parents[1]

CYCLES = 12
SCENARIOS = [{"target": [1, 1]}, {"target": [3, 3]}, {"target": [2, 2]}, {"target": [1, 3]}]
PICKY = SCENARIOS[2]

# The README's example on PickyOnScenario (tests/sim/faulty_sims.py) with
# `workers` runners of `envs` environments each, trained by Trainer(...).train;
# runner 1 is SIGKILLed shortly after cycle `kill_after`, the simulator
# sim-0002 (one of the runners') after cycle `kill_sim_after`.
# Writes what each cycle saw, the error the run halted with and when to
# result.json.
JOB = """
import json, os, pickle, signal, sys, threading, time, traceback
sys.path[:0] = [{src!r}, {examples!r}]
import grid_reach_agent.agent as example
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.trainer.trainer import Trainer

example.SCENARIOS = {scenarios!r}


class Teacher(example.ReachTeacher):
    # Every step succeeds: the curriculum moves as soon as an environment
    # has counted 100 successes.
    async def compute_success_criteria(self, obs, action):
        return True


example.ReachTeacher = Teacher

agent = example.build_agent(training_cycles={cycles}, train_batch_size=128)
resources = agent.get_node_by_name("reach").skill_config.resources
resources.workers = {workers}
resources.envs_per_worker = {envs}
config = example.build_trainer_config(picky={picky_kind!r}, picky_from_sim={from_sim}, picky_dir=os.getcwd(),
                                      picky_target={picky!r}).model_dump()
config["env"]["simulator"] = "faulty_sims:PickyOnScenario"
config["active_working_directory"] = os.getcwd()
trainer = Trainer(config)
cycles = []
real_sink = telemetry_historian.sink


def kill_runner_soon(algo):
    pid = dict(algo.workers.foreach_worker(lambda w: (w.worker_index, os.getpid()), local_worker=False))[1]
    threading.Timer(0.2, os.kill, (pid, signal.SIGKILL)).start()


def sink(**kw):
    if kw.get("category_sub") == "skill-training-cycle":
        data = kw["data"]
        cycles.append({{"done": data["result"] is not None, "scenario": data["scenario_idx"],
                       "iteration": None if data["result"] is None else data["result"]["training_iteration"]}})
        if len(cycles) == {kill_after}:
            kill_runner_soon(trainer.trainer.algo)
        if len(cycles) == {kill_sim_after}:
            pids = dict(line.split() for line in open("started"))
            os.kill(int(pids["sim-0002"]), signal.SIGKILL)
    return real_sink(**kw)


telemetry_historian.sink = sink
error = None
try:
    trainer.train(agent, {cycles})
except Exception as e:
    # The halting error and its causes, as the traceback shows them.
    error, cause = [], e
    while cause is not None:
        error.append(f"{{type(cause).__name__}}: {{cause}}")
        cause = cause.__cause__
    error = "\\n".join(error)
    traceback.print_exc()
finally:
    ended = time.time()
    trainer.close()
    # What the checkpoint holds (its state unpickles with the agent's package).
    state = os.path.join("checkpoints", "reach", "algorithm_state.pkl")
    held = pickle.load(open(state, "rb"))["training_iteration"] if os.path.exists(state) else None
    with open("result.json", "w") as f:
        json.dump({{"cycles": cycles, "error": error, "ended": ended, "held": held}}, f)
"""


def run_job(tmp_path, kind, workers, envs, from_sim, picky=PICKY, kill_after=None, kill_sim_after=None,
            scenarios=SCENARIOS):
    script = tmp_path / "job.py"
    script.write_text(JOB.format(src=str(SRC), examples=str(EXAMPLES), picky=picky, picky_kind=kind, cycles=CYCLES,
                                 workers=workers, envs=envs, from_sim=from_sim, kill_after=kill_after,
                                 kill_sim_after=kill_sim_after, scenarios=scenarios))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(SIM_TESTS), str(SRC)]), RAY_ADDRESS="local",
               ORVANTA_SIM_REQUEST_TIMEOUT_S="3")
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=900)
    out = proc.stdout + proc.stderr
    (tmp_path / "out.txt").write_text(out)
    result = json.loads((tmp_path / "result.json").read_text())
    result["started"] = len((tmp_path / "started").read_text().splitlines()) if (tmp_path / "started").exists() else 0
    struck = [float(line.split()[0]) for line in (tmp_path / "struck").read_text().splitlines()] \
        if (tmp_path / "struck").exists() else []
    result["struck"] = struck
    return out, result


SHAPES = {"2 runners x 1 environment": (2, 1), "1 runner x 4 environments": (1, 4)}
# What the halting error says besides the scenario: the simulator's own
# error, or (a simulator that dies) the request it died on.
NAMED = {"refuse": "ValueError: Picky refuses this scenario", "exit": "'set_scenario'"}


@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("kind", ["refuse", "exit"])
def test_a_scenario_the_simulator_fails_on_halts_the_run_naming_it(tmp_path, kind, shape):
    workers, envs = SHAPES[shape]
    # The pre-check's simulator (the first) takes every scenario.
    out, result = run_job(tmp_path, kind, workers, envs, from_sim=2, picky=PICKY["target"])
    error = result["error"]
    assert error is not None, out[-6000:]
    # Struck on scenario 2, and the run stopped there.
    assert result["struck"], out[-6000:]
    assert all(c["scenario"] <= 2 for c in result["cycles"]), result["cycles"]
    assert "scenario 3 of " in error and str(PICKY) in error and "'reach'" in error, error
    assert NAMED[kind] in error, error
    assert "runners were lost" not in out and "mastered every scenario" not in out, out[-6000:]
    # The checkpoint holds the last completed cycle, and the message says so.
    done = [c for c in result["cycles"] if c["done"]]
    place = tmp_path / "checkpoints" / "reach"
    line = next((line for line in out.splitlines()
                 if f"Exception: [Skill][reach] Training cycle {len(done) + 1}/{CYCLES} could not be completed" in line),
                "")
    assert f"(the checkpoint in '{place}' holds {len(done)} cycle{'s' * (len(done) != 1)}): " in line, out[-6000:]
    # A rerun would meet the scenario's fault again: the message says what to change instead.
    assert line.endswith("; change the scenario or the simulator") and "run the same script again" not in out, line
    assert result["held"] == done[-1]["iteration"], (result["held"], result["cycles"])
    # A bounded number of simulators: the validation's, one per environment,
    # and for a simulator that dies, each environment's replacements on its
    # tries.
    print(f"{kind} / {shape}: halted {result['ended'] - result['struck'][0]:.1f} s after the first strike; "
          f"{result['started']} simulators started; {len(done)} cycles completed")
    assert result["started"] <= 1 + workers * envs * (1 + 3 * 4), result["started"]


def test_a_scenario_every_simulator_refuses_stops_the_run_before_ray_starts(tmp_path):
    out, result = run_job(tmp_path, "refuse", 1, 1, from_sim=0, picky=PICKY["target"])
    error = result["error"]
    assert error is not None and error.startswith("EnvValidationError: Environment validation failed for reach"), out[-6000:]
    assert re.search(r"scenario 3 of \d+ \(.*'target': \[2, 2\].*\).*Picky refuses this scenario", error), error
    # No runner was built: the training of the skill never began.
    assert result["cycles"] == [] and "cycles..." not in out, out[-6000:]
    assert result["started"] == 1, result


# Where a simulator that refuses every scenario but the first meets the
# scenario the driver is past: runner 1 killed, and rebuilt with a new
# simulator that is given the driver's scenario (the sync); or a runner's
# simulator killed, its environment failing the step and rebuilt from the
# scenario it had reached on a new simulator (a new environment's first
# scenario, and before it the road's replacement at the next reset).
REBUILT = {"recreated runner's sync": {"kill_after": 3}, "new environment's first scenario": {"kill_sim_after": 3}}


@pytest.mark.parametrize("where", list(REBUILT))
def test_a_scenario_refused_to_a_rebuilt_runner_or_environment_halts_the_run_naming_it(tmp_path, where):
    # The first simulators (the pre-check's and the runners') take every
    # scenario; later ones refuse all but the first. A long curriculum: the
    # runner that stays does not master it within the run.
    scenarios = [{"target": [x, y]} for x in (1, 3) for y in (1, 2, 3, 4)]
    refused = [s["target"] for s in scenarios[1:]]
    out, result = run_job(tmp_path, "refuse", 2, 1, from_sim=4, picky=refused, scenarios=scenarios, **REBUILT[where])
    error = result["error"]
    assert error is not None and result["struck"], out[-6000:]
    assert re.search(r"The simulator refused scenario [2-8] of \d+ \(\{'target': \[\d, \d\]\}\) of skill 'reach': "
                     r"ValueError: Picky refuses this scenario", error), error
    assert "mastered every scenario" not in out, out[-6000:]
    done = [c for c in result["cycles"] if c["done"]]
    assert result["held"] == done[-1]["iteration"], (result["held"], result["cycles"])
