"""Two runs in one working directory, as a user makes them: the README's
example agent trained twice by the same driver script, each run losing a
simulator in a step, with real Ray, RLlib and simulator processes. No
simulator log holds both runs, every line of the manager's journal names its
run, and the WARNING of each lost simulator names a log of its own run."""
import json
import os
import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import EXAMPLES, SIM_TESTS, SRC, run_driver  # noqa: E402

pytestmark = pytest.mark.ray


RUN = f"""
import os, sys
sys.path.insert(0, {str(EXAMPLES)!r})
import grid_reach_agent.agent as example
from orvanta_core import settings
from orvanta_train.trainer.trainer import Trainer

print("RUN_ID", settings.RUN_ID)
agent = example.build_agent(training_cycles=2, train_batch_size=400)
fault_dir = os.path.abspath(sys.argv[1])
os.makedirs(fault_dir, exist_ok=True)
config = example.build_trainer_config(faults="kill", fault_dir=fault_dir, fault_from_sim=2,
                                      fault_after_steps=60).model_dump()
config["env"]["simulator"] = "faulty_sims:Faults"
config["active_working_directory"] = os.path.abspath("run")
trainer = Trainer(config)
try:
    trainer.train(agent, 2)
    print("TRAINED")
finally:
    trainer.close()
"""

# The host's line as a client says hello: names the client's run.
HELLO = re.compile(r"hello from client .* \(run '([^']+)', sim ")


def runs_in(log: Path) -> set:
    return set(HELLO.findall(log.read_text(errors="replace")))


def test_two_runs_in_one_working_directory_keep_their_simulator_logs_apart(tmp_path):
    work = tmp_path / "work"
    runs = []
    for number in (1, 2):
        done = run_driver(work, RUN, f"faults-{number}", timeout=900, check=False,
                          env_vars={"PYTHONPATH": os.pathsep.join([str(SIM_TESTS), str(SRC)]),
                                    "RAY_ADDRESS": "local", "ORVANTA_SIM_REQUEST_TIMEOUT_S": "10"})
        out = done.stdout + done.stderr
        (tmp_path / f"out-{number}.txt").write_text(out)
        assert done.returncode == 0 and "TRAINED" in done.stdout, out[-6000:]
        run_id = done.stdout.split("RUN_ID", 1)[1].split()[0]
        lost = [line for line in out.splitlines() if "was lost during 'step'" in line]
        assert len(lost) == 1 and "WARNING" in lost[0], lost
        runs.append((run_id, lost[0]))
    assert runs[0][0] != runs[1][0]

    simulators = work / "run" / "simulators"
    logs = sorted(simulators.rglob("sim-*.log"))
    assert logs
    for log in logs:
        # A log with no hello served the pre-check's spaces only; none serves two runs.
        assert len(runs_in(log)) <= 1, (log, runs_in(log))
    for run_id, warning in runs:
        path = Path(warning.split("(its log: ", 1)[1].split(")", 1)[0])
        assert path.is_file() and runs_in(path) == {run_id}, (warning, runs_in(path))
        assert path.parent == simulators / run_id, warning
        assert {p.parent for p in logs if runs_in(p) == {run_id}} == {simulators / run_id}

    journal = [json.loads(line) for line in (simulators / "manager.jsonl").read_text().splitlines()]
    assert {e.get("run_id") for e in journal} == {run_id for run_id, _ in runs}
    # Each run numbers its simulators from the first, in its own place.
    for run_id, _ in runs:
        created = [e["sim_id"] for e in journal if e["run_id"] == run_id and e["event"] == "created"]
        assert created[0] == "sim-0001" and all((simulators / run_id / f"{s}.log").is_file() for s in created)
