"""The pre-check's validation meets a simulator that fails, with real Ray,
RLlib and simulator processes: a simulator that dies or hangs under it, or
dies before it listens, is replaced as in training, and the run trains; a
simulator that can never start stops the run before training, naming why."""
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

JOB = """
import os, sys
sys.path[:0] = [{src!r}, {examples!r}]
import grid_reach_agent.agent as example
from orvanta_train.trainer.trainer import Trainer

agent = example.build_agent(training_cycles=2, train_batch_size=128)
config = example.build_trainer_config(**{init!r}).model_dump()
config["env"]["simulator"] = {simulator!r}
config["active_working_directory"] = os.getcwd()
trainer = Trainer(config)
try:
    trainer.train(agent, 2)
finally:
    trainer.close()
"""

# The first simulator is the validation's; the faults strike once in the run.
CASES = {
    "dies mid-episode": ("faulty_sims:Faults", {"faults": "kill", "fault_after_steps": 3, "fault_from_sim": 1}),
    "hangs mid-episode": ("faulty_sims:Faults", {"faults": "stop", "fault_after_steps": 3, "fault_from_sim": 1}),
    "dies before it listens": ("faulty_sims:ExitsOnceAtStart", {}),
}


def run(tmp_path, simulator, init):
    faults = tmp_path / "faults"
    faults.mkdir()
    if "faults" in init:
        init = dict(init, fault_dir=str(faults))
    script = tmp_path / "job.py"
    script.write_text(JOB.format(src=str(SRC), examples=str(EXAMPLES), simulator=simulator, init=init))
    env = dict(os.environ, PYTHONPATH=str(SIM_TESTS), RAY_ADDRESS="local", ORVANTA_SIM_REQUEST_TIMEOUT_S="3",
               ORVANTA_TEST_ONCE_DIR=str(faults))
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=600)
    out = proc.stdout + proc.stderr
    (tmp_path / "out.txt").write_text(out)
    return proc.returncode, out, sorted(p.name for p in faults.iterdir())


@pytest.mark.parametrize("case", list(CASES))
def test_the_validation_replaces_a_simulator_that_fails_under_it(tmp_path, case):
    code, out, struck = run(tmp_path, *CASES[case])
    assert code == 0, out[-6000:]
    assert struck, out[-6000:]
    assert "could not be validated" not in out and "Implementation: NOK" not in out, out[-6000:]
    assert "Training (2/2)" in out, out[-6000:]
    if "mid-episode" in case:
        # The episode that lost its simulator says nothing of the skill: it is run again.
        # (Which episode meets the fault depends on how long the earlier ones last.)
        assert re.search(r"Validation episode \d+ lost its simulator", out) and "ended at step" not in out, out[-6000:]


def test_a_simulator_that_never_starts_stops_the_run_before_training(tmp_path):
    code, out, _ = run(tmp_path, "faulty_sims:ExitsAtOnce", {})
    assert code != 0
    line = next(line for line in out.splitlines() if "the environment could not be validated" in line)
    assert "No simulator to connect to" in line and "exited with code 4 before listening" in line, line
    assert "Training (1/2)" not in out
