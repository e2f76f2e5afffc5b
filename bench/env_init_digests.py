"""Cost of a large env.init to a training run: its digests in the checkpoint's record.

The checkpoint records a slow, salted digest of each env.init value (never the
value), and the record is taken at every save. This bench trains the bundled
example agent (examples/grid_reach_agent, skill "reach") as
examples/train_grid_reach.py does, for `--cycles` cycles (a save after each),
with env.init holding `--keys` keys in all (the example's own and extra
numbers), each run in a process and a directory of its own with its own Ray;
the key counts alternate run by run, `--runs` runs of each.

Printed per run: the wall time of the run's process, and the time the record
took in its process (every call of `shaping_record.shaping`, how many, and
the longest). Then per key count the median wall time and its ratio to the
first key count's.

Run from any directory against the installed package, one Ray at a time
(each run is started through `--launcher`, a command prefix, if given):
    python <repo>/bench/env_init_digests.py [--keys 3 300] [--runs 3] [--cycles 3] [--launcher "..."]
`--as-before` digests as the package did before they were kept per process
(a cache of 256, nothing digested ahead), for a comparison in one build.
"""

from __future__ import annotations

import argparse
import functools
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

from bench_platform_utils import PATHS, put_on_path, python_path, refuse_below

RESULT = "RESULT "


def parse_args(argv=None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--keys", type=int, nargs="+", default=[3, 300], help="env.init key counts (default 3 300)")
    ap.add_argument("--runs", type=int, default=3, help="runs of each key count (default 3)")
    ap.add_argument("--cycles", type=int, default=3, help="training cycles of a run (default 3)")
    ap.add_argument("--launcher", default="", help="a command prefix each run starts through")
    ap.add_argument("--as-before", action="store_true",
                    help="digest as the package did before: a cache of 256 digests, none taken before the first save")
    ap.add_argument("--one", help=argparse.SUPPRESS)  # a run's directory, in the run's own process
    args = ap.parse_args(argv)
    refuse_below(ap, args, 1, ("runs", "cycles"))
    if any(k < 3 for k in args.keys):
        ap.error(f"--keys must be at least 3 (the example's own keys), got {args.keys}")
    return args


def one_run(args) -> int:
    os.environ["PYTHONPATH"] = python_path(PATHS)
    os.environ.setdefault("ORVANTA_HISTORIAN_MONIKER", "off")
    put_on_path()
    from grid_reach_agent import build_agent, build_trainer_config
    from orvanta_train.checkpoint import digest_pool, shaping_record
    from orvanta_train.trainer.trainer import Trainer

    took = []
    shaping = shaping_record.shaping

    def timed(*a, **k):
        start = time.perf_counter()
        try:
            return shaping(*a, **k)
        finally:
            took.append(time.perf_counter() - start)

    shaping_record.shaping = timed  # the package looks it up when it first records
    if args.as_before:
        cached = functools.lru_cache(maxsize=256)(digest_pool._slow_digest)
        digest_pool.prime = lambda init: None

        def before(init):
            pairs = digest_pool._pairs(init)
            digests = [cached(key, text) for key, text in pairs]
            return None if init is None else digests[0] if not isinstance(init, dict) else dict(
                zip([k for k, _ in pairs], digests))
        shaping_record._init_digests = before
    os.chdir(args.one)
    agent = build_agent(training_cycles=args.cycles)
    config = build_trainer_config().model_dump()
    init = config["env"]["init"]
    init.update({f"option_{i}": i * 0.5 for i in range(args.keys[0] - len(init))})
    config["active_working_directory"] = os.path.abspath("grid_reach_run")
    os.makedirs(config["active_working_directory"], exist_ok=True)
    trainer = Trainer(config)
    try:
        trainer.train(agent, args.cycles)
    finally:
        trainer.close()
    print(RESULT + json.dumps({"records": len(took), "record_s": sum(took), "longest_s": max(took, default=0.0)}),
          flush=True)
    return 0


def main() -> int:
    args = ARGS
    if args.one:
        return one_run(args)
    walls: dict = {k: [] for k in args.keys}
    with tempfile.TemporaryDirectory(prefix="env-init-digests-") as base:
        for run in range(args.runs):
            for keys in args.keys:
                work = os.path.join(base, f"run-{run}-{keys}")
                os.makedirs(work)
                cmd = [*shlex.split(args.launcher), sys.executable, os.path.abspath(__file__), "--one", work,
                       "--keys", str(keys), "--cycles", str(args.cycles), *(["--as-before"] if args.as_before else [])]
                start = time.perf_counter()
                done = subprocess.run(cmd, capture_output=True, text=True)
                wall = time.perf_counter() - start
                found = [line for line in done.stdout.splitlines() if line.startswith(RESULT)]
                if done.returncode != 0 or not found:
                    print(f"run {run} with {keys} keys failed:\n{done.stderr[-3000:]}", flush=True)
                    return 1
                result = json.loads(found[0][len(RESULT):])
                walls[keys].append(wall)
                print(f"run {run}, {keys:4d} keys: {wall:6.1f} s; the record {result['record_s']:.2f} s in "
                      f"{result['records']} takes (longest {result['longest_s']:.2f} s)", flush=True)
    first = statistics.median(walls[args.keys[0]])
    for keys in args.keys:
        median = statistics.median(walls[keys])
        print(f"{keys:4d} keys: median {median:.1f} s (range {min(walls[keys]):.1f}-{max(walls[keys]):.1f}), "
              f"{median / first:.2f}x the {args.keys[0]}-key run")
    return 0


ARGS = parse_args() if __name__ == "__main__" else None

if __name__ == "__main__":
    sys.exit(main())
