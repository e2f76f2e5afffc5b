"""Straightness of the trained example: does the walker go straight everywhere?

Trains the bundled example agent (examples/grid_reach_agent, skill "reach") as
examples/train_grid_reach.py does, `--runs` times, each run in a directory and
a process of its own (with its own Ray), until the skill has mastered every
scenario by the package's curriculum rule (or for at most `--cycles` cycles).
Then it runs the trained policy as the benchmark does (the packaged agent, no
exploration, the simulator's action mask) from every start to every target of the grid (600 pairs on the
5 x 5 grid), on the simulator class itself in the run's process, each episode
to the simulator's step limit.

Printed per run: the cycles and the seconds of training to mastery (from the
trainer's log: from "Training Skill" to "has trained for"), and the pairs
reached straight (one move per cell of distance), reached with a detour, and
not reached. Also per run, over every (position, target) cell pair, against
the trained RLlib module (loaded from the learner's module state of the
checkpoint) on the same observation and action mask: how often the packaged
agent's action is not the module's argmax, given the simulator's mask (as the
benchmark runs it) and given none, and the least margin of the likeliest move that shortens the
way over the likeliest other move (positive: straight from everywhere).

`--variant earlier` trains with the example's scenarios as they were before
they were made to favour no direction (the second a walk from [0, 0] to
[4, 4]); `example` (the default) trains the example as it is; several
variants alternate run by run.

Run from any directory against the installed package; at most `--parallel`
runs at once, each pinned to `--cores` CPUs of its own, each started through
`--launcher` (a command prefix, e.g. a slot wrapper) if given:
    python <repo>/bench/example_straightness.py [--runs 10] [--parallel 2] \
        [--variant earlier example] [--launcher "/path/to/slot-wrapper"]
"""

from __future__ import annotations

import argparse
import itertools
import json
import os
import re
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

from bench_platform_utils import BENCH, PATHS, log, put_on_path, python_path

VARIANTS = ("example", "earlier")
RESULT = "straightness-result: "


def parse_args(argv=None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=10, help="trained policies per variant (default 10)")
    ap.add_argument("--variant", nargs="+", choices=VARIANTS, default=["example"],
                    help="example (default): as it is; earlier: its scenarios as they were (a corner-to-corner walk)")
    ap.add_argument("--cycles", type=int, default=20, help="training cycles at most (default 20, the example's)")
    ap.add_argument("--parallel", type=int, default=1, help="runs at once (default 1)")
    ap.add_argument("--cores", type=int, default=2, help="CPUs per run (default 2; 0: leave the affinity alone)")
    ap.add_argument("--launcher", default="", help="command prefix each run is started with")
    ap.add_argument("--keep", action="store_true", help="keep the runs' directories")
    ap.add_argument("--one", metavar="DIR", help=argparse.SUPPRESS)  # a single run, in DIR
    ap.add_argument("--cpus", default="", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    for name in ("runs", "cycles", "parallel"):
        if getattr(args, name) < 1:
            ap.error(f"--{name} must be at least 1, got {getattr(args, name)}")
    if args.cores < 0:
        ap.error(f"--cores must be 0 or more, got {args.cores}")
    return args


# ----------------------------------------------------------------------------- one run

# The example's scenarios before they were made to favour no direction.
EARLIER_SCENARIOS = [
    {"target": [2, 2]},
    {"start": [0, 0], "target": [4, 4]},
    {},
]


class TrainingClock:
    """Times the training from the skill trainer's log lines."""

    def __init__(self):
        import logging

        self.start = self.end = None
        self.cycles = None
        clock = self

        class Handler(logging.Handler):
            def emit(self, record):
                text = record.getMessage()
                if "Training Skill for" in text and clock.start is None:
                    clock.start = record.created
                found = re.search(r"has trained for (\d+) cycles", text)
                if found:
                    clock.end, clock.cycles = record.created, int(found.group(1))
                    clock.mastered = "mastered every scenario" in text

        self.mastered = False
        self.handler = Handler(logging.INFO)

    def seconds(self):
        return None if self.start is None or self.end is None else self.end - self.start


def walk(tree, sim, start, target, limit):
    """One benchmark-style episode from `start` to `target`: the steps taken,
    and whether it reached the target."""
    from orvanta_core.utils.async_util import async_to_sync

    sim.set_scenario({"start": start, "target": target})
    obs, info = sim.reset()
    previous = None
    for steps in range(1, limit + 1):
        state = async_to_sync(tree._execute)(obs, info.get("action_mask"), explore=False, previous_action=previous,
                                             return_as_teacher_dict=True)
        previous = state["action"]
        obs, _, terminated, truncated, info = sim.step(previous)
        if terminated:
            return steps, True
        if truncated:
            break
    return steps, False


def module_check(tree, sim, checkpoint, cells) -> tuple[int, int, float]:
    """Over every (position, target) cell pair: how often the packaged agent's
    action is not the argmax of the trained module's masked logits, given the
    simulator's mask and given none; and the least margin, over those pairs, of the
    likeliest move that shortens the way over the likeliest other move, in
    the module's masked action distribution: the greedy policy goes straight
    from everywhere to everywhere exactly when it is positive, and the closer
    it comes to 0 the closer a run came to a detour."""
    import numpy as np
    import torch
    from ray.rllib.core.rl_module.rl_module import RLModule

    from orvanta_core.sim.toy import _MOVES
    from orvanta_core.utils.async_util import async_to_sync

    module = RLModule.from_checkpoint(os.path.join(checkpoint, "learner", "module_state", "default_policy"))
    differ, unmasked, least = 0, 0, 1.0
    for position, target in itertools.permutations(cells, 2):
        sim.set_scenario({"start": position, "target": target})
        sensors, info = sim.reset()
        packaged = [int(async_to_sync(tree._execute)(sensors, mask, explore=False))
                    for mask in (info["action_mask"], None)]
        obs = async_to_sync(tree.process_sim_sensors)(sensors, info["action_mask"])[0]
        batch = {"obs": {key: torch.as_tensor(np.asarray(obs[key], np.float32))[None]
                         for key in ("observation", "action_mask")}}
        with torch.no_grad():
            logits = module.forward_inference(batch)["action_dist_inputs"][0]
        differ += packaged[0] != int(torch.argmax(logits))
        unmasked += packaged[1] != int(torch.argmax(logits))
        shorter = np.abs(np.asarray(target) - (np.asarray(position) + _MOVES)).sum(axis=1) < \
            np.abs(np.asarray(target) - np.asarray(position)).sum()
        p = torch.softmax(logits, 0).numpy()
        least = min(least, float(p[shorter].max() - p[~shorter].max()))
    return differ, unmasked, least


def one_run(args) -> int:
    if args.cpus:
        os.sched_setaffinity(0, [int(c) for c in args.cpus.split(",")])
    os.environ["PYTHONPATH"] = python_path(PATHS)
    os.environ.setdefault("ORVANTA_HISTORIAN_MONIKER", "off")
    put_on_path()
    import logging

    import grid_reach_agent.agent as example
    from grid_reach_agent import build_agent, build_trainer_config
    from orvanta_core.sim.toy import GridReach
    from orvanta_train.trainer.trainer import Trainer

    if args.variant[0] == "earlier":
        example.SCENARIOS = EARLIER_SCENARIOS  # build_agent takes them by name
    clock = TrainingClock()
    logging.getLogger().addHandler(clock.handler)
    os.chdir(args.one)
    agent = build_agent(training_cycles=args.cycles)
    config = build_trainer_config().model_dump()
    config["active_working_directory"] = os.path.abspath("grid_reach_run")
    os.makedirs(config["active_working_directory"], exist_ok=True)
    trainer = Trainer(config)
    try:
        trainer.train(agent, args.cycles)
    finally:
        trainer.close()

    checkpoint = agent.get_node_by_name("reach").get_checkpoint_directory()
    tree = Trainer(config).package(agent)
    sim = GridReach()
    sim.configure(dict(config["env"]["init"]))
    limit = config["env"]["init"]["max_steps"]
    cells = [list(c) for c in itertools.product(range(example.GRID_SIZE), repeat=2)]
    counts = {"straight": 0, "detour": 0, "not reached": 0}
    detours = []
    for start, target in itertools.permutations(cells, 2):
        steps, reached = walk(tree, sim, start, target, limit)
        distance = sum(abs(a - b) for a, b in zip(start, target))
        kind = "not reached" if not reached else "straight" if steps == distance else "detour"
        counts[kind] += 1
        if kind != "straight" and len(detours) < 5:
            detours.append([start, target, steps if reached else None])
    differ, unmasked, least = module_check(tree, sim, checkpoint, cells)
    result = {"variant": args.variant[0], "cycles": clock.cycles, "mastered": clock.mastered,
              "seconds": clock.seconds(), "counts": counts, "examples": detours,
              "differ": differ, "unmasked": unmasked, "least": least}
    print(RESULT + json.dumps(result), flush=True)
    return 0


# ----------------------------------------------------------------------------- the runs

def cpu_groups(parallel: int, cores: int) -> list[str]:
    """Disjoint CPU sets of `cores` CPUs, from the last allowed, one per slot."""
    if not cores:
        return [""] * parallel
    allowed = sorted(os.sched_getaffinity(0))
    groups = [allowed[max(len(allowed) - (k + 1) * cores, 0):len(allowed) - k * cores] for k in range(parallel)]
    return [",".join(map(str, g or allowed[-cores:])) for g in groups]


def line(k, result) -> str:
    c = result["counts"]
    seconds = f"{result['seconds']:5.1f} s" if result["seconds"] is not None else "   ? s"
    state = "mastered" if result["mastered"] else "NOT mastered"
    text = (f"  run {k:2d} {result['variant']:8s} {state} after {result['cycles']} cycles, {seconds}: "
            f"straight {c['straight']:3d}, detour {c['detour']:3d}, not reached {c['not reached']:3d}; "
            f"least margin {result['least']:.3f}; packaged != module argmax: {result['differ']} "
            f"({result['unmasked']} without the mask)")
    if result["examples"]:
        text += "  e.g. " + ", ".join(f"{s}->{t} ({n} steps)" for s, t, n in result["examples"][:3])
    return text


def main() -> int:
    args = ARGS
    if args.one:
        return one_run(args)
    root = tempfile.mkdtemp(prefix="example-straightness-")
    order = [v for _ in range(args.runs) for v in args.variant]
    free = cpu_groups(args.parallel, args.cores)
    running, results = {}, {v: [] for v in args.variant}
    k = 0
    failed = 0
    while order or running:
        while order and free:
            k += 1
            variant, cpus = order.pop(0), free.pop(0)
            run_dir = os.path.join(root, f"run-{k}-{variant}")
            os.makedirs(run_dir)
            cmd = [*shlex.split(args.launcher), sys.executable, os.path.abspath(__file__), "--one", run_dir,
                   "--variant", variant, "--cycles", str(args.cycles), "--cpus", cpus]
            out = open(os.path.join(run_dir, "run.log"), "w")
            running[subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)] = (k, variant, cpus, run_dir, out)
            log(f"run {k} ({variant}) started on CPUs {cpus or 'any'} in {run_dir}")
        time.sleep(1)
        for proc in [p for p in running if p.poll() is not None]:
            n, variant, cpus, run_dir, out = running.pop(proc)
            out.close()
            free.append(cpus)
            text = open(os.path.join(run_dir, "run.log")).read()
            found = [json.loads(x[len(RESULT):]) for x in text.splitlines() if x.startswith(RESULT)]
            if proc.returncode != 0 or not found:
                failed += 1
                log(f"run {n} ({variant}) FAILED (status {proc.returncode}); its log: {run_dir}/run.log")
                args.keep = True
                continue
            results[variant].append((n, found[0]))
            log(line(n, found[0]).strip())
    print(f"Example agent trained until mastery (at most {args.cycles} cycles), then the packaged agent (no "
          f"exploration) from every start to every target of the grid:")
    for variant, runs in results.items():
        for n, result in runs:
            print(line(n, result))
        if not runs:
            continue
        total = {key: sum(r["counts"][key] for _, r in runs) for key in ("straight", "detour", "not reached")}
        pairs = sum(total.values())
        clean = sum(r["counts"]["straight"] == sum(r["counts"].values()) for _, r in runs)
        seconds = [r["seconds"] for _, r in runs if r["seconds"] is not None]
        cycles = [r["cycles"] for _, r in runs if r["cycles"] is not None]
        least = [r["least"] for _, r in runs]
        print(f"  {variant}: {len(runs)} runs, {sum(r['mastered'] for _, r in runs)} mastered; cycles "
              f"{min(cycles)}-{max(cycles)} (median {statistics.median(cycles)}), training "
              f"{min(seconds):.1f}-{max(seconds):.1f} s (median {statistics.median(seconds):.1f}); "
              f"runs straight on every pair {clean} of {len(runs)}; pairs with a detour {total['detour']} of "
              f"{pairs} ({100 * total['detour'] / pairs:.2f} %), not reached {total['not reached']}; "
              f"least margin per run: median {statistics.median(least):.3f}, lowest {min(least):.3f}; "
              f"packaged != module argmax {sum(r['differ'] for _, r in runs)} "
              f"({sum(r['unmasked'] for _, r in runs)} without the mask)")
    if failed:
        print(f"  {failed} run(s) failed; logs kept in {root}")
    if not args.keep:
        import shutil

        shutil.rmtree(root, ignore_errors=True)
    else:
        print(f"  runs kept in {root}")
    return 1 if failed else 0


ARGS = parse_args() if __name__ == "__main__" else None

if __name__ == "__main__":
    sys.exit(main())
