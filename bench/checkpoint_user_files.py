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
import time

from bench_platform_utils import LocalPlatform, put_on_path, set_up_process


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
    put_on_path()
    tmp = set_up_process("checkpoint-user-files-")
    import throughput_agent as fixed
    from orvanta_core.utils.async_util import async_to_sync

    rows = []
    with LocalPlatform(fixed.build_trainer_config(), tmp) as platform:
        agent = fixed.build_agent(training_cycles=1, train_batch_size=400)
        async_to_sync(agent.init)()
        skill = agent.get_node_by_name("reach")
        tutor, _, _ = platform.build_skill_algo(agent, skill)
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
