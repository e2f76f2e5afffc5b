"""The benchmark report as a user gets it, each case a driver script run as a
user runs it (a Ray of its own, GridReach or TeamReach simulators), some run
again in the same directory: a scenario whose fixed draw the simulator refuses
is drawn again and reported with the draw taken, a scenario no draw of which
can start is named with the simulator's message while the others keep their
episodes, two benchmarks of one checkpoint write the same report, and the
lines around it name what they are about."""
import json
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import run_driver  # noqa: E402

pytestmark = pytest.mark.ray

# argv[1]: {"action" ("train": train for "cycles", post-processing after it;
# "benchmark": post-processing alone, on the checkpoint there), "scenarios",
# "init" (added to env.init), "agent" ("population": two walkers under the
# default coach)}.
DRIVER = """
import json, os, sys
import new_user_agents as agents
from orvanta_core.config import BenchmarkConfig, PostProcessingConfig
from orvanta_train.trainer.trainer import Trainer

case = json.loads(sys.argv[1])
agents.SCENARIOS[:] = case["scenarios"]
if case.get("agent") == "population":
    agent, simulator = agents.default_coach_population("checkpoints"), agents.TEAM
else:
    agent, simulator = agents.walker("checkpoints"), agents.GRID
bench = {"num_episodes_per_scenario": 2, "file_name": "line_bench.json"}
trainer = Trainer({"env": {"simulator": simulator, "init": {**agents.INIT, **case.get("init", {})}},
                   "trainer": {"custom_modules": ["new_user_agents"]},
                   "active_working_directory": os.path.abspath("run"),
                   "post_processing": {"benchmark": bench}})
try:
    if case["action"] == "train":
        trainer.train(agent, case["cycles"])
    else:
        trainer.postprocess(agent, PostProcessingConfig(benchmark=BenchmarkConfig(**bench)))
finally:
    trainer.close()
"""

# The README's drawn scenario: with env.init's seed 4 the benchmark's first
# fixed draw puts the target on the start, which GridReach refuses.
README_DRAW = {"start": [2, 2], "target": [{"uniform": [1, 3]}, 2]}
SECOND = {"start": [0, 0], "target": [0, 2]}
ON_ITS_START = {"start": [1, 1], "target": [1, 1]}  # no draw of it can start
INIT = {"size": 5, "seed": 4}
REFUSED = "ValueError: scenario start and target of 'agent' coincide: [2.0, 2.0]"

CASES = {
    "a refused draw drawn again, then a second benchmark of the checkpoint": [
        ({"action": "train", "cycles": 1, "scenarios": [README_DRAW, SECOND], "init": INIT},
         {"taken": True, "log": ["Writing the benchmark report to {run}/line_bench.json"]}),
        ({"action": "benchmark", "scenarios": [README_DRAW, SECOND], "init": INIT}, {"taken": True, "same": True}),
    ],
    "a scenario no draw of which can start, beside one that runs": [
        ({"action": "train", "cycles": 1, "scenarios": [SECOND], "init": INIT}, {}),
        ({"action": "benchmark", "scenarios": [ON_ITS_START, SECOND], "init": INIT}, {"cannot": True}),
    ],
    "a population's per-cycle lines": [
        ({"action": "train", "cycles": 1, "agent": "population", "scenarios": [{"target": [2, 2]}],
          "init": {"crew": 2}}, {"tagged": "[SkillCoordinatedPopulation][crowd]"}),
    ],
}


def steps_of(entry):
    return [entry[key] for key in entry if key.startswith("episode-")]


@pytest.mark.parametrize("runs", CASES.values(), ids=CASES)
def test_the_benchmark_report_as_a_user_gets_it(tmp_path, runs):
    work = tmp_path / "work"
    report = None
    for case, expected in runs:
        done = run_driver(work, DRIVER, json.dumps(case), timeout=600)  # exits 0
        log = done.stdout + done.stderr
        assert "Error during benchmarking" not in log, log[-6000:]
        for text in expected.get("log", ()):
            assert text.format(run=work / "run") in log, (text, log[-6000:])
        if "tagged" in expected:
            cycles = [line for line in log.splitlines() if "] Training (" in line]
            assert cycles and all(expected["tagged"] in line for line in cycles), log[-6000:]
            continue
        if not expected:
            continue  # the checkpoint the next run benchmarks
        written = json.loads((work / "run" / "line_bench.json").read_text())
        entries = written["reach"]
        assert list(entries) == ["scenario-0", "scenario-1"]
        first, second = entries["scenario-0"], entries["scenario-1"]
        # the second scenario keeps its episodes whatever the first met
        assert second["scenario_data"] == SECOND and len(steps_of(second)) == 2 and "error" not in second
        assert all(steps for steps in steps_of(second))
        if expected.get("taken"):
            # the draw taken, then its episodes; the refused draw with the simulator's message
            taken = first["scenario_data"]
            assert taken["start"] == [2, 2] and taken["target"] in ([1, 2], [3, 2]), first
            assert len(steps_of(first)) == 2 and all(steps_of(first)) and "error" not in first
            assert [d["scenario_data"] for d in first["refused_draws"]] == [{"start": [2, 2], "target": [2, 2]}]
            assert all(REFUSED in d["error"] for d in first["refused_draws"]), first["refused_draws"]
            assert list(first)[:2] == ["scenario_data", "refused_draws"] and list(first)[-1] == "aggregate"
        if expected.get("cannot"):
            assert first["scenario_data"] == ON_ITS_START and steps_of(first) == []
            assert "ValueError: scenario start and target of 'agent' coincide: [1.0, 1.0]" in first["error"]
            assert first["error"].startswith(f"Scenario 1 of 2 ({ON_ITS_START}) of skill 'reach' could not be "
                                             "benchmarked: the simulator refused 20 starts in a row")
            warned = [line for line in log.splitlines() if "could not be benchmarked" in line]
            assert len(warned) == 1 and first["error"] in warned[0], log[-6000:]
        if expected.get("same"):
            assert written == report
        report = written
