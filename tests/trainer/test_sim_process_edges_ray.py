"""The simulator process at the package's edge, as a user meets it: the
README's example agent trained by Trainer(...).train in a script of its own,
with real Ray, RLlib and simulator host processes. A simulator that prints
trains without a time-out, its prints in its log file; a draw the simulator
refuses at reset halts the run naming the scenario, the draw and the
simulator's error, without a stream of sub-environment restarts; a simulator
killed during a step is one WARNING line; the pre-check names a teacher hook
that raises, and refuses a simulator whose every reset fails before any
runner starts."""
import json
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import EXAMPLES, SIM_TESTS, SRC, run_driver  # noqa: E402

pytestmark = pytest.mark.ray


RUN = f"""
import json, os, sys, time
sys.path.insert(0, {str(EXAMPLES)!r})
import grid_reach_agent.agent as example
from orvanta_train.trainer.trainer import Trainer

case = json.loads(sys.argv[1])
if case.get("scenarios"):
    example.SCENARIOS = case["scenarios"]


class Teacher(example.ReachTeacher):
    async def compute_reward(self, obs, action, sim_reward):
        if case.get("teacher") == "raises":
            return obs["dist"]
        return await super().compute_reward(obs, action, sim_reward)


example.ReachTeacher = Teacher
agent = example.build_agent(training_cycles=case["cycles"], train_batch_size=400)
init = dict(case.get("init", {{}}))
if "fault_dir" in init:
    init["fault_dir"] = os.path.abspath(init["fault_dir"])
    os.makedirs(init["fault_dir"], exist_ok=True)
config = example.build_trainer_config(**init).model_dump()
if case.get("simulator"):
    config["env"]["simulator"] = case["simulator"]
config["active_working_directory"] = os.path.abspath("run")
trainer = Trainer(config)
started = time.monotonic()
try:
    trainer.train(agent, case["cycles"])
    print("TRAINED")
finally:
    print("SECONDS", round(time.monotonic() - started, 1))
    trainer.close()
"""

# Target x drawn from 1..3 on the start's row: one reset in three has start
# and target on one cell, which GridReach refuses. With this seed the
# pre-check's validation episodes draw 1 or 3 (its first seven would), and
# the training's environment draws 2 at its first reset.
REFUSED = {"start": [2, 2], "target": [{"uniform": [1, 3]}, 2]}
REFUSED_SEED = 19

# case -> (what the run is given, whether it trains, lines the log holds, lines it never holds)
CASES = {
    "a simulator that prints": (
        {"simulator": "chatty_sims:Chatty", "cycles": 3}, True,
        [], ["did not answer", "ignored SIGTERM", "was lost"]),
    # Refused now and then (one reset in three): drawn again, said once a cycle, trained on.
    "a draw the simulator refuses at reset": (
        {"scenarios": [REFUSED], "init": {"seed": REFUSED_SEED}, "cycles": 3}, True,
        ["] Cycle 1/3: scenario 1 of 1 (" + repr(REFUSED) + "): the simulator refused ",
         " resets (ValueError: scenario start and target of 'agent' coincide: [2.0, 2.0] (this episode's draw: "
         "{'start': [2, 2], 'target': [2, 2]})); each was drawn again"],
        ["Traceback", "could not be completed", "Implementation: NOK"]),
    "a simulator killed during a step": (
        {"simulator": "faulty_sims:Faults", "cycles": 3,
         "init": {"faults": "kill", "fault_dir": "faults", "fault_from_sim": 2, "fault_after_steps": 60}}, True,
        ["was lost during 'step'"],
        ["Traceback", "Trying to restart sub-environment", "retry counter"]),
    "a teacher hook that raises": (
        {"teacher": "raises", "cycles": 3}, False,
        ["KeyError: 'dist'. Raised in `compute_reward` of skill 'reach', at ", "driver.py, line "],
        []),
    "a simulator whose every reset fails": (
        {"simulator": "faulty_sims:FailsEveryReset", "cycles": 3}, False,
        ["Validation episode 1 could not start: the reset failed (", "RuntimeError: no scene loaded"],
        ["Implementation: OK"]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_the_simulator_process_at_the_edge(tmp_path, case):
    given, trains, said, unsaid = CASES[case]
    work = tmp_path / "work"
    done = run_driver(work, RUN, json.dumps(given), timeout=900, check=False,
                      env_vars={"PYTHONPATH": os.pathsep.join([str(SIM_TESTS), str(SRC)]), "RAY_ADDRESS": "local",
                                "ORVANTA_SIM_REQUEST_TIMEOUT_S": "10"})
    log = done.stdout + done.stderr
    (tmp_path / "out.txt").write_text(log)
    assert ("TRAINED" in done.stdout) is trains and (done.returncode == 0) is trains, log[-6000:]
    for line in said:
        assert line in log, (line, log[-6000:])
    for line in unsaid:
        assert line not in log, (line, log[-6000:])
    logs = sorted((work / "run" / "simulators").rglob("sim-*.log"))
    seconds = float(done.stdout.split("SECONDS")[1].split()[0])
    print(f"{case}: {seconds} s, {len(logs)} simulators started")
    if case == "a simulator that prints":
        sys.path.insert(0, str(SIM_TESTS))
        from chatty_sims import LINE
        # The training simulator's prints, far past what a pipe holds.
        printed = max(p.read_text().count(LINE) for p in logs)
        assert printed * len(LINE) > 1024 * 1024, printed
    elif case == "a draw the simulator refuses at reset":
        assert log.count("Trying to restart sub-environment") < 5
    elif case == "a simulator killed during a step":
        lost = [line for line in log.splitlines() if "was lost during 'step'" in line]
        assert len(lost) == 1 and "WARNING" in lost[0], lost
        # The line names the lost simulator's log, which is the run's.
        path = Path(lost[0].split("(its log: ", 1)[1].split(")", 1)[0])
        assert path.is_file() and path.parent.parent == work / "run" / "simulators", lost
    elif case == "a simulator whose every reset fails":
        # Refused by the pre-check once a new simulator met the error too: no runner's.
        assert len(logs) == 2, logs
    else:
        # Refused by the pre-check: its one simulator, no runner's.
        assert len(logs) == 1, logs
