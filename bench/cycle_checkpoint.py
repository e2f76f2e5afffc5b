"""Cost of saving the skill's checkpoint after every completed training cycle.

A run that halts keeps its last completed cycle because the skill trainer
saves the checkpoint (atomically: a temporary sibling that then replaces the
old one, the files the save does not write carried over) after each cycle
that completed. This bench puts a figure on that: the skill "reach" of the
fixed-length example agent (bench/throughput_agent.py, [64, 64] layers, or
the layers given) is trained by its skill trainer on a local Ray (2 CPUs)
with the simulator manager and environment factory of the `Trainer`'s own
start-up steps; after one warm-up cycle, each of `--cycles` cycles is timed
(`train_step`: RLlib's `train()` plus the trainer's per-cycle work) and then
the save that follows it (`export_algo`, the same save). The median time of
a cycle and of a save, with their ranges, and the save's share of a cycle
are printed.

Run: PYTHONPATH=src python bench/cycle_checkpoint.py [--cycles 8] [--batch-size 400] [--layers 64 64]
"""
import argparse
import os
import statistics
import sys
import time

from bench_platform_utils import LocalPlatform, put_on_path, refuse_below, set_up_process


def parse_args(argv=None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cycles", type=int, default=8, help="timed cycles, each followed by a save (default 8)")
    ap.add_argument("--batch-size", type=int, default=400, help="train batch size of a cycle (default 400)")
    ap.add_argument("--layers", type=int, nargs="+", default=[64, 64], help="hidden layers (default 64 64)")
    args = ap.parse_args(argv)
    refuse_below(ap, args, 1, ("cycles", "batch_size"))
    if any(n < 1 for n in args.layers):
        ap.error(f"--layers must be positive sizes, got {args.layers}")
    return args


ARGS = parse_args() if __name__ == "__main__" else None
put_on_path()
_TMP = set_up_process("cycle-checkpoint-") if ARGS is not None else None

import throughput_agent as fixed  # noqa: E402
from orvanta_core.utils.async_util import async_to_sync  # noqa: E402


def spread(values):
    return f"{statistics.median(values):.4f} s (range {min(values):.4f}-{max(values):.4f})"


def main() -> int:
    args = ARGS
    with LocalPlatform(fixed.build_trainer_config(), _TMP) as platform:
        cycles = args.cycles + 1
        agent = fixed.build_agent(training_cycles=cycles, train_batch_size=args.batch_size)
        async_to_sync(agent.init)()
        skill = agent.get_node_by_name("reach")
        skill.skill_config.model.fc_layers = list(args.layers)
        skill.set_checkpoint_directory(os.path.join(_TMP, "checkpoints"))
        tutor, algo, train_once = platform.build_skill_algo(agent, skill, cycles)
        cycle_s, save_s = [], []
        for i in range(cycles):
            start = time.perf_counter()
            train_once()
            middle = time.perf_counter()
            tutor.export_algo()
            end = time.perf_counter()
            if i > 0:  # the first of each is a warm-up
                cycle_s.append(middle - start)
                save_s.append(end - middle)
        share = statistics.median(save_s) / statistics.median(cycle_s)
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(os.path.join(_TMP, "checkpoints"))
                   for f in fs)
        print(f"layers {args.layers}, batch {args.batch_size}, {args.cycles} cycles; checkpoint {size / 1e3:.0f} kB")
        print(f"cycle: {spread(cycle_s)}")
        print(f"save after it: {spread(save_s)}")
        print(f"save / cycle: {share:.2%}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
