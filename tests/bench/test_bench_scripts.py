"""What the benchmark scripts leave on the machine."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import orvanta_train

BENCH = Path(__file__).resolve().parents[2] / "bench"
SRC = Path(orvanta_train.__file__).resolve().parents[1]


@pytest.mark.parametrize("script", ["arena_step.py", "drive_unit_step.py", "soak_runner_faults.py", "gcs_memory.py",
                                    "checkpoint_user_files.py"])
def test_help_leaves_no_temporary_directory(tmp_path, script):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch), PYTHONPATH=str(SRC))
    env.pop("ORVANTA_HISTORIAN_MONIKER", None)
    done = subprocess.run([sys.executable, str(BENCH / script), "--help"], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.startswith("usage: ")
    assert list(scratch.iterdir()) == [] and not (tmp_path / "telemetry").exists()
