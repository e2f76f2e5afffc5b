"""The README's example agent run as a new user runs it, a script with a Ray of
its own: a teacher that ends its episodes on success is told once why its
skill never moves on; a seeded benchmark runs different episodes, the same
from run to run; and a skill that mastered its scenarios is not trained again
when the script runs again."""
import hashlib
import json
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import run_driver  # noqa: E402

pytestmark = pytest.mark.ray

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

# argv[1]: {"cycles", "teacher" ("ends on success" | "always succeeds" | none),
# "seed", "benchmark" (episodes per scenario after training), "train" (false:
# only benchmark the checkpoint)}. The benchmark report goes to report.json.
DRIVER = f"""
import json, os, sys
sys.path.insert(0, {str(EXAMPLES)!r})
import grid_reach_agent.agent as example
from orvanta_core.config import BenchmarkConfig
from orvanta_train.trainer.trainer import Trainer

case = json.loads(sys.argv[1])


class EndsOnSuccess(example.ReachTeacher):
    # As gym tasks do: the step that reaches the target ends the episode.
    async def compute_termination(self, obs, action):
        return float(obs["distance"].reshape(-1)[0]) == 0.0


class AlwaysSucceeds(example.ReachTeacher):
    # Every step an episode that succeeds: the curriculum moves every cycle.
    async def compute_success_criteria(self, obs, action):
        return True


example.ReachTeacher = {{"ends on success": EndsOnSuccess, "always succeeds": AlwaysSucceeds}}.get(
    case.get("teacher"), example.ReachTeacher)
agent = example.build_agent(training_cycles=case["cycles"])
init = {{"seed": case["seed"]}} if "seed" in case else {{}}
config = example.build_trainer_config(**init).model_dump()
config["active_working_directory"] = os.path.abspath("run")
if case.get("benchmark") and case.get("train", True):
    config["post_processing"] = {{"benchmark": {{"num_episodes_per_scenario": case["benchmark"],
                                                "file_name": "report.json"}}}}
trainer = Trainer(config)
try:
    if case.get("train", True):
        trainer.train(agent, case["cycles"])
    else:
        report = trainer.benchmark(agent, BenchmarkConfig(num_episodes_per_scenario=case["benchmark"]))
        with open(os.path.join("run", "report.json"), "w") as f:
            json.dump(report, f)
finally:
    trainer.close()
"""


def run(work, **case):
    done = run_driver(work, DRIVER, json.dumps(case), timeout=600)
    return done.stdout + done.stderr


def test_a_teacher_that_ends_its_episodes_on_success_is_told_once(tmp_path):
    log = run(tmp_path / "work", cycles=6, teacher="ends on success")
    assert "Training (6/6)" in log and "has not mastered every scenario" in log, log[-6000:]
    told = [line for line in log.splitlines() if "compute_termination" in line]
    assert len(told) == 1, log[-6000:]
    assert "[Skill][reach] Cycle " in told[0] and "EndsOnSuccess" in told[0] and "scenario 1 of 3" in told[0]


def starts(report):
    """Per scenario slot, the position each benchmark episode started from."""
    return {slot: [entry[key][0]["state"]["position"] for key in entry if key.startswith("episode-")]
            for slot, entry in report["reach"].items()}


def test_a_seeded_benchmark_runs_different_episodes_the_same_from_run_to_run(tmp_path):
    work = tmp_path / "work"
    log = run(work, cycles=3, seed=3, benchmark=3)
    report = json.loads((work / "run" / "report.json").read_text())
    first = starts(report)
    # Random starts: each episode its own; the second scenario's drawn target
    # (a corner) is fixed once for all its episodes.
    assert all(len(set(slot)) == 3 for slot in first.values()), (first, log[-4000:])
    targets = {entry[key][0]["state"]["target"] for entry in [report["reach"]["scenario-1"]]
               for key in entry if key.startswith("episode-")}
    assert len(targets) == 1, targets
    # A second run benchmarks the same checkpoint to the same report.
    run(work, cycles=3, seed=3, benchmark=3, train=False)
    assert json.loads((work / "run" / "report.json").read_text()) == report


def test_a_skill_that_mastered_its_scenarios_is_not_trained_again(tmp_path):
    work = tmp_path / "work"
    log = run(work, cycles=10, teacher="always succeeds")
    assert "[Skill][reach] has trained for" in log and "has mastered every scenario!" in log, log[-6000:]
    place = work / "checkpoints" / "reach"
    before = {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in place.iterdir() if p.is_file()}

    again = run(work, cycles=10, teacher="always succeeds")
    assert "[Skill][reach] mastered every scenario in its checkpoint: not trained again" in again, again[-6000:]
    assert "Training (1/10)" not in again and "Saving skill 'reach' checkpoint" not in again
    after = {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in place.iterdir() if p.is_file()}
    assert after == before
