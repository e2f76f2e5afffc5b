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
import shutil
import statistics
import sys
import tempfile
import time

from bench_platform_utils import stop_platform

HERE = os.path.dirname(os.path.abspath(__file__))
_PATHS = [HERE, os.path.join(os.path.dirname(HERE), "examples")]


def parse_args(argv=None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cycles", type=int, default=8, help="timed cycles, each followed by a save (default 8)")
    ap.add_argument("--batch-size", type=int, default=400, help="train batch size of a cycle (default 400)")
    ap.add_argument("--layers", type=int, nargs="+", default=[64, 64], help="hidden layers (default 64 64)")
    args = ap.parse_args(argv)
    for name in ("cycles", "batch_size"):
        if getattr(args, name) < 1:
            ap.error(f"--{name.replace('_', '-')} must be at least 1, got {getattr(args, name)}")
    if any(n < 1 for n in args.layers):
        ap.error(f"--layers must be positive sizes, got {args.layers}")
    return args


ARGS = parse_args() if __name__ == "__main__" else None
_TMP = tempfile.mkdtemp(prefix="cycle-checkpoint-") if ARGS is not None else None
for _p in reversed(_PATHS):
    if _p not in sys.path:
        sys.path.insert(0, _p)
if ARGS is not None:
    os.environ["PYTHONPATH"] = os.pathsep.join(
        dict.fromkeys(_PATHS + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    os.environ["ORVANTA_HISTORIAN_MONIKER"] = "off"
    os.environ.setdefault("ORVANTA_LOG_LEVEL", "WARNING")

import throughput_agent as fixed  # noqa: E402
from orvanta_core.utils.async_util import async_to_sync  # noqa: E402


def spread(values):
    return f"{statistics.median(values):.4f} s (range {min(values):.4f}-{max(values):.4f})"


def main() -> int:
    import ray
    from ray.rllib.models import ModelCatalog

    from orvanta_train.model.maskednet import TorchActionMask
    from orvanta_train.trainer.make_tutor import make_tutor
    from orvanta_train.trainer.trainer import Trainer

    args = ARGS
    ray.init(address="local", num_cpus=2, include_dashboard=False, log_to_driver=False)
    config = fixed.build_trainer_config().model_dump()
    config["active_working_directory"] = os.path.join(_TMP, "work")
    trainer = Trainer(config)
    trainer.sim_mgr = trainer._init_sim_mgr(trainer.config)
    trainer.arena_factory = trainer._init_arena_factory(trainer.sim_mgr)
    ModelCatalog.register_custom_model("orvanta_action_masking_model", TorchActionMask)
    algo = None
    try:
        cycles = args.cycles + 1
        agent = fixed.build_agent(training_cycles=cycles, train_batch_size=args.batch_size)
        async_to_sync(agent.init)()
        skill = agent.get_node_by_name("reach")
        skill.skill_config.model.fc_layers = list(args.layers)
        skill.set_checkpoint_directory(os.path.join(_TMP, "checkpoints"))
        tutor = make_tutor(agent, skill, trainer.config)
        algo = tutor.algo = tutor.create_or_restore_ray_algo()
        tutor.update_skill_from_algo(algo, skill)
        kind, name = type(skill).__name__, skill.get_name()
        cycle_s, save_s = [], []
        for i in range(cycles):
            start = time.perf_counter()
            tutor.train_step(algo, kind, name, cycles, i)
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
    finally:
        stop_platform(algo, sim_mgr=trainer.sim_mgr)
        shutil.rmtree(_TMP, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
