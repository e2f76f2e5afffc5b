"""Simulators that fail outside a step or a reset, with real Ray, RLlib and
simulator processes: the example agent, two runners, a teacher that always
succeeds (so the curriculum moves every couple of cycles) and a simulator that
fails once, when armed, on a scenario: on a curriculum move, on the driver's
scenario sync of a recreated runner, or on a new runner's first scenario. The
environment replaces its simulator and keeps its scenario: every cycle
completes on its first attempt, both runners sample to the end, and nothing is
left running after close."""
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
SIM_TESTS = ROOT / "tests" / "sim"
HERE = Path(__file__).resolve().parent
SRC = Path(orvanta_train.__file__).resolve().parents[1]

CYCLES = 6
# Cycles a run may go on past CYCLES until both runners sample in one (on a
# busy machine, a recreated runner can take a few cycles to come back).
MORE_CYCLES = 6

# The README's example on FailsOnScenario (tests/sim/faulty_sims.py), two
# runners of one environment, trained by Trainer(...).train. After the cycle
# ARM_AFTER the simulators are armed; with KILL_RUNNER runner 1 is SIGKILLed
# shortly into the next cycle. Writes what each cycle saw to result.json.
JOB = """
import json, os, signal, sys, threading, time
sys.path[:0] = [{src!r}, {examples!r}, {here!r}]
import grid_reach_agent.agent as example
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.trainer.trainer import Trainer

CYCLES = {cycles}
MORE_CYCLES = {more_cycles}
ARM_AFTER = {arm_after}
KILL_RUNNER = {kill_runner!r}
ARM_DIR = os.path.abspath("arm")
os.makedirs(ARM_DIR)

# Many scenarios, so the curriculum keeps moving and training never ends early.
example.SCENARIOS = [{{"target": [x, y]}} for x in range(1, 4) for y in range(1, 4)]


class Teacher(example.ReachTeacher):
    # Every step succeeds: each episode is one step, and an environment's
    # success count passes the curriculum's 100 every other cycle.
    async def compute_success_criteria(self, obs, action):
        return True


example.ReachTeacher = Teacher


from sim_processes import simulators


agent = example.build_agent(training_cycles=CYCLES + MORE_CYCLES, train_batch_size=128)
resources = agent.get_node_by_name("reach").skill_config.resources
resources.workers = 2
config = example.build_trainer_config(arm_dir=ARM_DIR, fault={fault!r}, strike_on={strike_on!r}).model_dump()
config["env"]["simulator"] = "faulty_sims:FailsOnScenario"
config["active_working_directory"] = os.getcwd()
trainer = Trainer(config)
cycles = []


def episodes(algo):
    # Episodes begun by each runner's environment, by the runner's index.
    return dict(algo.workers.foreach_worker(
        lambda w: (w.worker_index, sum(w.foreach_env(lambda env: env.episode_number))), local_worker=False,
        healthy_only=True))


def kill_runner_soon(algo):
    pid = dict(algo.workers.foreach_worker(lambda w: (w.worker_index, os.getpid()), local_worker=False))[1]
    def kill():
        time.sleep(0.2)
        os.kill(pid, signal.SIGKILL)
    threading.Thread(target=kill, daemon=True).start()


real_sink = telemetry_historian.sink


def sink(**kw):
    if kw.get("category_sub") == "skill-training-cycle":
        data = kw["data"]
        result = data["result"]
        n = data["cycle"] + 1
        algo = trainer.trainer.algo
        entry = {{"steps": None if result is None else result["num_env_steps_sampled_this_iter"],
                 "scenario": data["scenario_idx"]}}
        if n >= CYCLES - 1:
            entry["episodes"] = episodes(algo)
        cycles.append(entry)
        # From CYCLES on, the run ends with the first cycle both runners sampled in.
        if n >= CYCLES:
            before, last = cycles[-2]["episodes"], entry["episodes"]
            if sorted(last) == [1, 2] and all(last[i] > before.get(i, 0) for i in last):
                trainer.trainer.stop()
        if n == ARM_AFTER:
            open(os.path.join(ARM_DIR, "armed"), "w").close()
            if KILL_RUNNER:
                kill_runner_soon(algo)
    return real_sink(**kw)


telemetry_historian.sink = sink
try:
    trainer.train(agent, CYCLES + MORE_CYCLES)
finally:
    trainer.close()
    deadline = time.monotonic() + 30
    while simulators() and time.monotonic() < deadline:
        time.sleep(0.2)
    struck = os.path.join(ARM_DIR, "struck")
    with open("result.json", "w") as f:
        json.dump({{"cycles": cycles, "struck": open(struck).read() if os.path.exists(struck) else None,
                   "simulators_after_close": len(simulators())}}, f)
"""

# Where the armed simulator fails: (strike_on, arm after cycle, kill runner 1).
# The curriculum first moves after cycle 2: the driver's scenario is past the
# first by cycle 3, so a runner recreated then takes a scenario sync.
WHERE = {
    "curriculum move": ("move", 1, False),
    "driver's sync of a recreated runner": ("sync", 3, True),
    "new runner's first scenario": ("first", 2, True),
}


@pytest.mark.parametrize("where", list(WHERE))
@pytest.mark.parametrize("fault", ["exit", "hang"])
def test_a_simulator_failing_on_a_scenario_costs_no_attempt(tmp_path, fault, where):
    strike_on, arm_after, kill_runner = WHERE[where]
    script = tmp_path / "job.py"
    script.write_text(JOB.format(src=str(SRC), examples=str(EXAMPLES), here=str(HERE), cycles=CYCLES, more_cycles=MORE_CYCLES, arm_after=arm_after,
                                 kill_runner=kill_runner, fault=fault, strike_on=strike_on))
    # A hung simulator is given up on after 3 s.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(SIM_TESTS), str(SRC)]), RAY_ADDRESS="local",
               ORVANTA_SIM_REQUEST_TIMEOUT_S="3")
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=900)
    out = proc.stdout + proc.stderr
    (tmp_path / "out.txt").write_text(out)
    result = json.loads((tmp_path / "result.json").read_text())
    assert proc.returncode == 0, out[-6000:]

    # The armed simulator failed where the case says.
    assert result["struck"] is not None and result["struck"].split()[1] == fault, out[-6000:]
    scenario_number = int(result["struck"].rsplit(" ", 1)[1])
    assert (scenario_number == 1) is (strike_on == "first"), result["struck"]
    # Every cycle completed with a full batch, each on its first attempt.
    assert CYCLES <= len(result["cycles"]) <= CYCLES + MORE_CYCLES, result["cycles"]
    assert all(c["steps"] is not None and c["steps"] >= 128 for c in result["cycles"]), result["cycles"]
    assert "retry counter" not in out, out[-6000:]
    assert "taking actor" not in out or kill_runner, out[-6000:]
    # The curriculum moved; both runners sampled in the last cycle.
    assert result["cycles"][-1]["scenario"] >= 2, result["cycles"]
    before, last = result["cycles"][-2]["episodes"], result["cycles"][-1]["episodes"]
    assert sorted(last) == ["1", "2"] and all(last[i] > before.get(i, 0) for i in last), result["cycles"]
    assert result["simulators_after_close"] == 0
