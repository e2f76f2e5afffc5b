"""How long a stopped run takes to leave: from the script's last line to its process's exit.

Each run trains the bundled example agent (examples/grid_reach_agent, skill
"reach") as examples/train_grid_reach.py does, in a process and a directory of
its own with its own Ray, and is stopped by a Ctrl-C (SIGINT) at its first
cycle line; the script's shape is a user's: `try: train / except
KeyboardInterrupt / finally: close`, then its last line. `docker stop` gives
such a process 10 s after its SIGTERM before it kills it.

Printed per run, from the script's last line on (all on the machine's one
monotonic clock): the package's part, that is the threads Python waits for
and the atexit hooks (Ray's shutdown among them), then Python's own teardown
of its modules until the process has exited, and the whole. Then the median
and range of each. `--idle` also times, in the same way and in the same run,
a process that imports the same modules and trains nothing: what Python's
teardown costs without a run.

Run from any directory against the installed package, one Ray at a time
(each run is started through `--launcher`, a command prefix, if given):
    python <repo>/bench/stopped_run_exit.py [--runs 3] [--idle] [--launcher "..."]
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

from bench_platform_utils import PATHS, python_path, refuse_below

RESULT = "RESULT "

# The run's own script. Its first atexit hook runs last (they run last in,
# first out) and its last one first: between them run the package's and
# Ray's. Python waits for the threads that are not daemons before any of them.
SCRIPT = r"""
import atexit, json, os, signal, sys, threading, time
marks = {}
atexit.register(lambda: print("MARKS " + json.dumps({**marks, "hooks_done": time.monotonic()}), flush=True))
sys.path[:0] = json.loads(sys.argv[2])
from grid_reach_agent import build_agent, build_trainer_config
from orvanta_train.trainer.trainer import Trainer

waits = threading._shutdown


def timed_waits():
    marks["threads"] = time.monotonic()
    waits()


threading._shutdown = timed_waits

if sys.argv[1] == "run":
    import logging

    class StopAtCycle(logging.Handler):
        def emit(self, record):
            if "] Training (" in record.getMessage() and not marks.get("stopped"):
                marks["stopped"] = time.monotonic()
                os.kill(os.getpid(), signal.SIGINT)

    logging.getLogger("orvanta_train").addHandler(StopAtCycle())
    agent = build_agent(training_cycles=20)
    config = build_trainer_config().model_dump()
    config["active_working_directory"] = os.path.abspath("grid_reach_run")
    os.makedirs(config["active_working_directory"], exist_ok=True)
    trainer = Trainer(config)
    try:
        trainer.train(agent, 20)
    except KeyboardInterrupt:
        print("Stopped.", flush=True)
    finally:
        trainer.close()
atexit.register(lambda: marks.__setitem__("hooks", time.monotonic()))
marks["last_line"] = time.monotonic()
"""


def parse_args(argv=None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=3, help="stopped runs (default 3)")
    ap.add_argument("--idle", action="store_true", help="also time a process that trains nothing, in turn")
    ap.add_argument("--launcher", default="", help="a command prefix each run starts through")
    args = ap.parse_args(argv)
    refuse_below(ap, args, 1, ("runs",))
    return args


def one(kind: str, work: str, launcher: str) -> dict:
    """One process of `kind` ("run" or "idle") in `work`: its marks, and the
    moment this process saw it exit."""
    env = {**os.environ, "PYTHONPATH": python_path(PATHS)}
    env.setdefault("ORVANTA_HISTORIAN_MONIKER", "off")
    cmd = [*shlex.split(launcher), sys.executable, "-c", SCRIPT, kind, json.dumps(PATHS)]
    process = subprocess.Popen(cmd, cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = process.communicate()
    exited = time.monotonic()
    found = [line for line in out.splitlines() if line.startswith("MARKS ")]
    if process.returncode != 0 or not found:
        raise RuntimeError(f"the {kind} process exited with {process.returncode}:\n{err[-3000:]}")
    marks = json.loads(found[-1][len("MARKS "):])
    last = marks["last_line"]
    return {"package_s": marks["hooks_done"] - last, "threads_s": marks["hooks"] - marks.get("threads", marks["hooks"]),
            "atexit_s": marks["hooks_done"] - marks["hooks"], "python_s": exited - marks["hooks_done"],
            "total_s": exited - last}


def summary(name: str, values: list) -> str:
    return f"{name} median {statistics.median(values):.2f} s (range {min(values):.2f}-{max(values):.2f})"


def main() -> int:
    args = parse_args()
    kinds = ["run", "idle"] if args.idle else ["run"]
    seen: dict = {k: [] for k in kinds}
    with tempfile.TemporaryDirectory(prefix="stopped-run-exit-") as base:
        for run in range(args.runs):
            for kind in kinds:
                work = os.path.join(base, f"{kind}-{run}")
                os.makedirs(work)
                try:
                    found = one(kind, work, args.launcher)
                except RuntimeError as e:
                    print(f"{kind} {run} failed: {e}", flush=True)
                    return 1
                seen[kind].append(found)
                print(f"{kind} {run}: from the last line, the package's part {found['package_s']:.2f} s "
                      f"(threads waited for {found['threads_s']:.2f} s, atexit hooks {found['atexit_s']:.2f} s), Python's teardown "
                      f"{found['python_s']:.2f} s, in all {found['total_s']:.2f} s", flush=True)
    for kind in kinds:
        rows = seen[kind]
        print(f"{kind}: " + "; ".join(summary(name, [r[key] for r in rows]) for name, key in (
            ("package's part", "package_s"), ("Python's teardown", "python_s"), ("in all", "total_s"))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
