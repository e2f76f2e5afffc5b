"""Driver scripts run as a user runs them: a separate Python process (with its
own local Ray when the script starts one) that imports the package from this
checkout and the test agents beside this file."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import orvanta_train

HERE = Path(__file__).resolve().parent
SRC = Path(orvanta_train.__file__).resolve().parents[1]
ROOT = HERE.parents[1]
EXAMPLES = ROOT / "examples"
# The test simulators (faulty_sims and the like), importable by a driver's simulators.
SIM_TESTS = ROOT / "tests" / "sim"

PATHS = f"import sys\nsys.path[:0] = [{str(SRC)!r}, {str(HERE)!r}]\n"

# Put before a command line of Python's arguments: runs it with SIGINT at its
# default, as a shell's Ctrl-C finds it, whatever this process has (a SIGINT
# an earlier test left ignored is inherited otherwise). Not a preexec_fn: Python
# code run between fork and exec in a process with Ray's threads can wait for
# good on a lock copied mid-operation.
SIGINT_AT_DEFAULT = [sys.executable, "-c", "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                                           "os.execv(sys.executable, [sys.executable, *sys.argv[1:]])"]


def run_driver(work, body, *args, timeout=300, check=True, env_vars=None):
    """Runs `body` as the script `work`/driver.py with `args` (and `env_vars`
    added to its environment); the finished process (its output as text)."""
    work.mkdir(parents=True, exist_ok=True)
    script = work / "driver.py"
    script.write_text(PATHS + textwrap.dedent(body))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(env_vars or {})
    try:
        done = subprocess.run([sys.executable, str(script), *map(str, args)], cwd=work, env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"driver did not finish:\n{(e.stderr or '')[-4000:]}")
    if check:
        assert done.returncode == 0, done.stderr[-4000:]
    return done
