"""A test that hangs fails in seconds past its time limit, naming itself, with
its threads' stacks; the run goes on (or, where the hang keeps the limit's
signal from landing, ends) rather than waiting forever. A small suite with the
test suite's own conftest and settings, run by pytest as scripts/test runs it."""
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

HANGS = '''
import signal
import threading
import time

import pytest


@pytest.mark.timeout(2)
def test_hangs():
    threading.Thread(target=time.sleep, args=(3600,), name="sleeper", daemon=True).start()
    if {deaf}:  # as a thread stuck in C code, which never runs the signal's handler
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGALRM])
    time.sleep(3600)


def test_after():
    pass
'''

WAYS = {"serial": ("-p", "no:xdist"), "xdist worker": ("-n", "1", "--dist", "loadgroup")}


def run_suite(tmp_path, deaf, how):
    tree = tmp_path / "suite"
    tree.mkdir()
    (tree / "conftest.py").write_text((ROOT / "tests" / "conftest.py").read_text())
    (tree / "test_hangs.py").write_text(HANGS.format(deaf=deaf))
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    start = time.monotonic()
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-c", str(ROOT / "pyproject.toml"),
                           "--rootdir", str(tree), *WAYS[how], str(tree)],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    return done, time.monotonic() - start


@pytest.mark.parametrize("how", list(WAYS))
def test_a_hanging_test_fails_at_its_limit_naming_itself_with_its_threads_stacks(tmp_path, how):
    done, took = run_suite(tmp_path, False, how)
    out = done.stdout + done.stderr
    assert done.returncode == 1, out[-4000:]
    assert "test_hangs.py::test_hangs - Failed: Timeout (>2.0s)" in out, out[-4000:]
    assert "Stack of sleeper" in out and "1 failed, 1 passed" in out, out[-4000:]
    assert took < 60, took


@pytest.mark.parametrize("how", list(WAYS))
def test_a_hang_the_limits_signal_cannot_reach_still_ends_with_every_threads_stack(tmp_path, how):
    done, took = run_suite(tmp_path, True, how)
    out = done.stdout + done.stderr
    assert done.returncode != 0, out[-4000:]
    assert "Timeout (0:00:12" in out and "in test_hangs" in out, out[-4000:]
    if how == "xdist worker":  # failed once; the run goes on without it
        assert "crashed while running 'test_hangs.py::test_hangs'" in out, out[-4000:]
        assert "1 failed, 1 passed" in out, out[-4000:]
    assert took < 60, took
