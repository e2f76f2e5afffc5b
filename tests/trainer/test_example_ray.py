"""The README's main job, run as a user runs it: the example script with its own
settings trains an agent that works."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import orvanta_train

pytestmark = pytest.mark.ray

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
SRC = Path(orvanta_train.__file__).resolve().parents[1]


def test_the_example_masters_its_scenarios_and_its_benchmark_reaches_every_target(tmp_path):
    done = subprocess.run([sys.executable, str(EXAMPLES / "train_grid_reach.py")], cwd=tmp_path,
                          env=dict(os.environ, PYTHONPATH=str(SRC)), capture_output=True, text=True, timeout=600)
    log = done.stdout + done.stderr
    assert done.returncode == 0, log[-4000:]
    assert "[Skill][reach] has trained for" in log and "and has mastered every scenario!" in log, log[-6000:]
    assert "has not mastered" not in log

    report = json.loads((tmp_path / "grid_reach_run" / "grid_reach_benchmark.json").read_text())["reach"]
    assert list(report) == ["scenario-0", "scenario-1", "scenario-2"]
    for name, scenario in report.items():
        for key in ("episode-0", "episode-1"):
            steps = scenario[key]
            start, end = (float(str(s["state"]["distance"]).strip("[] ")) for s in (steps[0], steps[-1]))
            # Straight to the target: one move per cell of distance.
            assert end == 0.0 and len(steps) - 1 == start, (name, key, [s["state"] for s in steps][:12])
    assert "target reached in 2 of 2" in done.stdout
    assert (tmp_path / "grid_reach_run" / "grid_reach.avi").stat().st_size > 0
