"""What the benchmark scripts leave on the machine."""
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

import orvanta_train

BENCH = Path(__file__).resolve().parents[2] / "bench"
SRC = Path(orvanta_train.__file__).resolve().parents[1]


@pytest.mark.parametrize("script", ["arena_step.py", "drive_unit_step.py", "soak_runner_faults.py", "gcs_memory.py",
                                    "checkpoint_user_files.py", "cycle_checkpoint.py", "skill_copy_back.py",
                                    "time_to_learn.py", "train_throughput.py", "seeded_learning.py",
                                    "stopped_run_exit.py"])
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


class _Algo:
    def __init__(self, name, stopped, error=None):
        self.name, self.stopped, self.error = name, stopped, error

    def stop(self):
        self.stopped.append(self.name)
        if self.error is not None:
            raise self.error


@pytest.mark.ray
def test_a_failed_stop_still_stops_the_rest_of_the_platform(ray_local, tmp_path, monkeypatch):
    from orvanta_core.config import TrainerConfig
    from orvanta_train.env.arena_pool import SimMgrActor

    monkeypatch.syspath_prepend(str(BENCH))
    from bench_platform_utils import stop_platform

    manager = SimMgrActor.create_actor(TrainerConfig.model_validate(
        {"env": {"simulator": "orvanta_core.sim.toy:GridReach", "init": {"size": 3}},
         "active_working_directory": str(tmp_path)}))
    sim_id = ray_local.get(manager.create.remote(), timeout=60)
    assert ray_local.get(manager.sim_get_address.remote(sim_id), timeout=60)
    (pid,) = [s["pid"] for s in ray_local.get(manager.list_sims.remote(), timeout=30)]
    stopped = []
    run_dir = tmp_path / "run"
    (run_dir / "work").mkdir(parents=True)
    with pytest.raises(RuntimeError, match="first algorithm"):
        stop_platform(_Algo("first", stopped, RuntimeError("first algorithm")), None, _Algo("second", stopped),
                      cleanup=lambda: stopped.append("hosts"), sim_mgr=manager, shutdown_ray=False, remove=run_dir)
    assert stopped == ["first", "second", "hosts"]
    assert not run_dir.exists()
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    # The manager's end was only asked for: it may answer a call or two before it goes.
    deadline = time.monotonic() + 60
    while True:
        try:
            ray_local.get(manager.list_sims.remote(), timeout=60)
        except ray_local.exceptions.RayActorError:
            break
        assert time.monotonic() < deadline, "the simulator manager still answers a minute after it was stopped"
        time.sleep(0.2)
