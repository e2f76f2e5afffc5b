"""Driver scripts run as a user runs them: a separate Python process (with its
own local Ray when the script starts one) that imports the package from this
checkout and the test agents beside this file."""
import glob
import json
import logging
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


# A driver that trains the grid-reach example on the case it is given as its
# JSON argument: "scenarios", "cycles", and optionally the "simulator" (a class
# of tests/sim, faulty_sims and the like) and its "init" arguments ("bad_dir"
# made and given as an absolute path). See grid_reach_driver.
_GRID_REACH_HEAD = f"""
import json, os, sys
sys.path.insert(0, {str(EXAMPLES)!r})
import grid_reach_agent.agent as example
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.trainer.trainer import Trainer

case = json.loads(sys.argv[1])
with open("driver.pid", "w") as f:
    f.write(str(os.getpid()))
example.SCENARIOS = case["scenarios"]
"""

_GRID_REACH_TRAIN = """
init = dict(case.get("init", {}))
if "bad_dir" in init:
    os.makedirs(init["bad_dir"], exist_ok=True)
    init["bad_dir"] = os.path.abspath(init["bad_dir"])
config = example.build_trainer_config(**init).model_dump()
if case.get("simulator"):
    config["env"]["simulator"] = case["simulator"]
config["active_working_directory"] = os.path.abspath(WORKING_DIRECTORY)
cycles = []
real_sink = telemetry_historian.sink


def sink(**kw):
    if kw.get("category_sub") == "skill-training-cycle":
        cycles.append({"done": kw["data"]["result"] is not None, "scenario": kw["data"]["scenario_idx"]})
    return real_sink(**kw)


telemetry_historian.sink = sink
trainer = Trainer(config)
error = None
try:
    trainer.train(agent, case["cycles"])
AFTER_TRAINING
except Exception as e:
    # What the script is given: the error and its causes (no traceback printed).
    error, cause = [], e
    while cause is not None:
        error.append(f"{type(cause).__name__}: {cause}")
        cause = cause.__cause__
finally:
    trainer.close()
    with open("result.json", "w") as f:
        json.dump({"error": error, "cycles": cycles}, f)
sys.exit(1 if error else 0)
"""


def grid_reach_driver(agent, after_training="", working_directory="."):
    """The body of a driver that trains the grid-reach example (`example`) on
    the case given as its JSON argument (`case`): `agent` is the code that
    builds `agent` (its teacher, its nodes, its resources), `after_training`
    the code run once training ends well (post-processing, say), inside the
    same handling of errors. The run writes result.json: "error", the error
    the script met and its causes (None when there was none), and "cycles",
    each training cycle's record ("done", "scenario"); an error ends it with
    code 1, no traceback printed."""
    rest = _GRID_REACH_TRAIN.replace("WORKING_DIRECTORY", repr(working_directory))
    rest = rest.replace("AFTER_TRAINING\n", textwrap.indent(textwrap.dedent(after_training).strip("\n"), "    ") + "\n"
                        if after_training.strip() else "")
    return _GRID_REACH_HEAD + textwrap.dedent(agent) + rest


def run_case(work, body, case, env_vars=None):
    """Runs `body` as a driver in `work` on `case` (given as its JSON
    argument) with a local Ray of its own and the test simulators importable
    (`env_vars` added to its environment): (its exit code, its output, what
    its result.json holds or {}, its output less RLlib's lines for runners
    Ray's memory monitor killed). Each run's output is kept in `work` as
    out-<n>.txt. Skips the test when the run ended on the machine's memory."""
    result_file = work / "result.json"
    result_file.unlink(missing_ok=True)  # a run before in the same place wrote one
    env = {"PYTHONPATH": os.pathsep.join([str(SIM_TESTS), str(SRC)]), "RAY_ADDRESS": "local", **(env_vars or {})}
    done = run_driver(work, body, json.dumps(case), timeout=900, check=False, env_vars=env)
    log = done.stdout + done.stderr
    (work / f"out-{len(list(work.glob('out-*.txt')))}.txt").write_text(log)
    result = json.loads(result_file.read_text()) if result_file.exists() else {}
    skip_if_ended_for_memory(log, work)
    return done.returncode, log, result, without_runners_killed_for_memory(log, work)


def driver_result(work, body, case, *paths, timeout=600):
    """Runs `body` as the script `work`/driver.py with `case` (as JSON) for
    argument, a local Ray of its own and `paths` for its PYTHONPATH (its Ray
    workers import from them); what it wrote to result.json, and its output."""
    done = run_driver(work, body, json.dumps(case), timeout=timeout, check=False,
                      env_vars={"PYTHONPATH": os.pathsep.join(map(str, paths)), "RAY_ADDRESS": "local"})
    log = done.stdout + done.stderr
    assert (work / "result.json").exists(), log[-6000:]
    return json.loads((work / "result.json").read_text()), log


def error_chain(error):
    """What a driver reports of `error`: its type and text, those of each
    error it was raised from, then the pre-check's own list of errors."""
    chain, cause = [], error
    while cause is not None:
        chain.append(f"{type(cause).__name__}: {cause}")
        cause = cause.__cause__ or cause.__context__
    return chain + [str(e) for e in getattr(error, "errors", [])]


def trainings_started():
    """A list, in a driver, that gains an entry each time its trainer starts
    training a skill (the trainer's "Initializing Training for Skill")."""
    started = []

    class Started(logging.Handler):
        def emit(self, record):
            if record.getMessage().endswith("Initializing Training for Skill"):
                started.append(record.getMessage())

    logging.getLogger("orvanta_train.trainer.trainer").addHandler(Started())
    return started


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
