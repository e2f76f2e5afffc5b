"""Driver scripts run as a user runs them: a separate Python process (with its
own local Ray when the script starts one) that imports the package from this
checkout and the test agents beside this file."""
import glob
import os
import re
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


# What Ray says only when the package asks it what it cannot answer there
# (an actor's id in the driver; Ray's start-up off the main thread, where the
# trainer holds SIGTERM itself): never in a run's output.
RAY_LINES_CAUSED = ("This method is only available when the process is a worker",
                    "SIGTERM handler is not set because current thread is not the main thread")


def run_driver(work, body, *args, timeout=300, check=True, env_vars=None):
    """Runs `body` as the script `work`/driver.py with `args` (and `env_vars`
    added to its environment); the finished process (its output as text),
    whose whole output holds none of RAY_LINES_CAUSED."""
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
    caused = [line for line in (done.stdout + done.stderr).splitlines() if any(c in line for c in RAY_LINES_CAUSED)]
    assert not caused, caused
    return done


def memory_monitor_kills(work):
    """The actors whose processes Ray's memory monitor killed in the local Ray
    that the driver run in `work` started, as {class name: {actor id (hex)}}:
    the machine ran short of memory, whoever held it. The driver writes its
    process id to `work`/driver.pid; Ray's raylet logs each such kill, and a
    Ray started under a test keeps its logs in the test process's RAY_TMPDIR
    (tests/conftest.py), in a session named for its driver's process id."""
    pid_file = Path(work) / "driver.pid"
    if not pid_file.exists():
        return {}
    kill = re.compile(r"where the task \((?:actor|task) ID: (?:f{16})?([0-9a-f]{32}), name=(\w+)\.[^\n]*"
                      r"exceeds the memory usage threshold[^\n]*Ray killed this worker")
    killed = {}
    sessions = os.path.join(os.environ.get("RAY_TMPDIR", "/tmp"), "ray", f"session_*_{pid_file.read_text().strip()}")
    for log in glob.glob(os.path.join(sessions, "logs", "raylet.out*")):
        with open(log, errors="replace") as f:
            for actor, cls in kill.findall(f.read()):
                killed.setdefault(cls, set()).add(actor)
    return killed


# RLlib's lines for an environment runner whose process was lost, with the
# error it quotes, which names the runner's actor.
_RUNNER_LOST = re.compile(r"[^\n]*ERROR actor_manager\.py:\d+ -- Ray error, taking actor \d+ out of service\. "
                          r"The actor died unexpectedly before finishing this task\.\n(?:\t[^\n]*\n)*?"
                          r"\tactor_id: ([0-9a-f]{32})\n")


def without_runners_killed_for_memory(log, work):
    """`log`, the output of the driver run in `work`, less RLlib's lines for
    the environment runners that Ray's memory monitor killed (the machine ran
    short of memory): a runner lost so, whatever the run met, is the
    runner-loss road's (test_runner_loss_ray); a runner lost otherwise stays
    in it."""
    killed = memory_monitor_kills(work).get("OrvantaRolloutWorker", set())
    return _RUNNER_LOST.sub(lambda m: "" if m.group(1) in killed else m.group(0), log)


def skip_if_ended_for_memory(log, work):
    """Skips the test when the driver run in `work`, whose output is `log`,
    ended on Ray's OutOfMemoryError: the machine ran short of memory, whoever
    held it, and Ray's memory monitor killed the run's workers until it could
    not go on, before it met what the test checks."""
    killed = memory_monitor_kills(work)
    ended = [line for line in log.splitlines() if re.search(r"ERROR \S+ \| OutOfMemoryError: ", line)]
    if killed and ended:
        actors = ", ".join(f"{name}: {len(ids)}" for name, ids in sorted(killed.items()))
        pytest.skip(f"the machine ran short of memory: Ray's memory monitor killed the run's actors ({actors}), "
                    f"and the run ended on it ({ended[-1].split(' | ', 1)[-1][:200]})")
