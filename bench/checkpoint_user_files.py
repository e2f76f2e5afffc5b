"""Cost of a checkpoint save against the number of the user's files in the checkpoint's place.

A save keeps every file of the old checkpoint that it does not write itself
(the ONNX models, a user's own notes and data). This bench puts a figure on
what that costs: the skill "reach" of the fixed-length example agent
(bench/throughput_agent.py) is built by its skill trainer on a local Ray (2
CPUs); for each count of user files, its place is given that many small files
(`--layout folder`: in one folder of their own, `data/`, 1000 to a
subfolder; `loose`: beside RLlib's files, at the top of the place), and the skill's
checkpoint is saved `--saves` times (`export_algo`, the save that follows
every training cycle). The median time of a save per count is printed, and
what each user file added to it against the place without any.

Run from any directory against the installed package (or one on PYTHONPATH):
    python <repo>/bench/checkpoint_user_files.py [--files 0 1000 8000 32000] [--saves 5] [--layout folder loose]
A short smoke run: --files 0 10 --saves 1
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
    ap.add_argument("--files", type=int, nargs="+", default=[0, 1000, 8000, 32000],
                    help="counts of user files to measure (default 0 1000 8000 32000)")
    ap.add_argument("--saves", type=int, default=5, help="timed saves per count (default 5)")
    ap.add_argument("--layout", choices=("folder", "loose"), nargs="+", default=["folder", "loose"],
                    help="where the user's files are: a folder of their own, or beside the learner's files "
                         "(default both)")
    args = ap.parse_args(argv)
    if args.saves < 1:
        ap.error(f"--saves must be at least 1, got {args.saves}")
    if any(n < 0 for n in args.files):
        ap.error(f"--files must be counts of 0 or more, got {args.files}")
    return args


def user_files(place: str, layout: str, count: int) -> None:
    """`count` files of 100 bytes."""
    for i in range(count):
        d = os.path.join(place, "data", f"{i // 1000:03d}") if layout == "folder" else place
        if i % 1000 == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"note-{i:06d}.txt"), "w") as f:
            f.write("x" * 100)


def main() -> int:
    args = parse_args()
    for p in reversed(_PATHS):
        if p not in sys.path:
            sys.path.insert(0, p)
    tmp = tempfile.mkdtemp(prefix="checkpoint-user-files-")
    os.environ["PYTHONPATH"] = os.pathsep.join(
        dict.fromkeys(_PATHS + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    os.environ["ORVANTA_HISTORIAN_MONIKER"] = "off"
    os.environ.setdefault("ORVANTA_LOG_LEVEL", "WARNING")
    import ray
    from ray.rllib.models import ModelCatalog

    import throughput_agent as fixed
    from orvanta_core.utils.async_util import async_to_sync
    from orvanta_train.model.maskednet import TorchActionMask
    from orvanta_train.trainer.make_tutor import make_tutor
    from orvanta_train.trainer.trainer import Trainer

    ray.init(address="local", num_cpus=2, include_dashboard=False, log_to_driver=False)
    config = fixed.build_trainer_config().model_dump()
    config["active_working_directory"] = os.path.join(tmp, "work")
    trainer = Trainer(config)
    trainer.sim_mgr = trainer._init_sim_mgr(trainer.config)
    trainer.arena_factory = trainer._init_arena_factory(trainer.sim_mgr)
    ModelCatalog.register_custom_model("orvanta_action_masking_model", TorchActionMask)
    algo = None
    rows = []
    try:
        agent = fixed.build_agent(training_cycles=1, train_batch_size=400)
        async_to_sync(agent.init)()
        skill = agent.get_node_by_name("reach")
        tutor = make_tutor(agent, skill, trainer.config)
        algo = tutor.algo = tutor.create_or_restore_ray_algo()
        tutor.update_skill_from_algo(algo, skill)
        print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())} over {os.cpu_count()} CPUs; "
              f"{args.saves} saves per count", flush=True)
        for layout in args.layout:
            for count in args.files:
                # A place of its own per count, saved once before the user's files arrive.
                skill.set_checkpoint_directory(os.path.join(tmp, f"{layout}-{count}", "reach"))
                tutor.export_algo()
                user_files(str(skill.get_checkpoint_directory()), layout, count)
                tutor.export_algo()  # warm-up
                times = []
                for _ in range(args.saves):
                    start = time.perf_counter()
                    tutor.export_algo()
                    times.append(time.perf_counter() - start)
                place = str(skill.get_checkpoint_directory())
                kept = sum(f.startswith("note-") for _, _, fs in os.walk(place) for f in fs)
                if kept != count:
                    raise RuntimeError(f"the saves kept {kept} of the {count} user files in {place}")
                rows.append((layout, count, times))
                print(f"  {layout:6s} {count:6d} files: save {statistics.median(times) * 1e3:8.1f} ms "
                      f"(range {min(times) * 1e3:.1f}-{max(times) * 1e3:.1f})", flush=True)
                shutil.rmtree(os.path.join(tmp, f"{layout}-{count}"))
        print("Median save by count of user files (ms), and what each file added against none (us):")
        for layout in args.layout:
            mine = [(n, statistics.median(t)) for lay, n, t in rows if lay == layout]
            base = dict(mine).get(0)
            cells = []
            for n, t in mine:
                extra = f", +{(t - base) / n * 1e6:.1f} us/file" if base is not None and n else ""
                cells.append(f"{n}: {t * 1e3:.1f}{extra}")
            print(f"  {layout:6s} " + "; ".join(cells))
    finally:
        stop_platform(algo, sim_mgr=trainer.sim_mgr)
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
