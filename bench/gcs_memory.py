"""Memory of Ray's state server (GCS) over a long run: the package against plain RLlib.

Each side trains in a process of its own, with a local Ray of its own on 2
CPUs, for `--cycles` training cycles; the two processes run at once. The
package trains skill "reach" of the fixed-length example agent
(bench/throughput_agent.py) with its skill trainer; plain RLlib trains PPO
with the same settings and the same network (bench/train_throughput.py's
`plain_config` and its loopback wrapper of the same simulator). Every
`--every` cycles each side samples the resident memory of its gcs_server
process. Printed per side: the memory after the warm-up cycle and at the end,
its growth per cycle (least squares over the samples after the warm-up), how
many task records the state server holds at the end (from the state it dumps
every few seconds), and the package's growth over plain RLlib's.

Ray keeps a record of every task, an actor's method calls among them, in the
state server (up to a cap of its own): a process that calls an actor for every
episode grows it with the episodes. `--no-task-events` switches those records
off on both sides (Ray's `RAY_task_events_report_interval_ms=0`), to tell
their share apart.

Run from any directory against the installed package (or one on PYTHONPATH):
    python <repo>/bench/gcs_memory.py [--cycles 300] [--every 10] [--batch-size 1000]
A short smoke run: --cycles 3 --every 1 --batch-size 200
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

from bench_platform_utils import log, put_on_path, python_path, refuse_below, set_up_process


def parse_args(argv=None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--side", choices=("package", "plain"), help=argparse.SUPPRESS)  # one side's own process
    ap.add_argument("--cycles", type=int, default=300, help="training cycles per side (default 300)")
    ap.add_argument("--every", type=int, default=10, help="sample the state server every N cycles (default 10)")
    ap.add_argument("--batch-size", type=int, default=1000, help="train batch size in env steps (default 1000)")
    ap.add_argument("--cores", type=int, default=2,
                    help="pin each side to this many of the allowed CPUs (default 2; 0 leaves the affinity alone)")
    ap.add_argument("--no-task-events", action="store_true",
                    help="switch Ray's task event records off on both sides")
    args = ap.parse_args(argv)
    refuse_below(ap, args, 1, ("cycles", "every", "batch_size"))
    refuse_below(ap, args, 0, ("cores",))
    return args


def rss_mb(pid: int) -> float:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no VmRSS for process {pid}")


def stored_task_records(session_dir: str) -> int | None:
    """How many task records the state server holds, from the state it dumps
    every few seconds (None before its first dump)."""
    try:
        with open(os.path.join(session_dir, "logs", "debug_state_gcs.txt")) as f:
            for line in f:
                if "Current num of task events stored:" in line:
                    return int(line.rsplit(":", 1)[1])
    except OSError:
        pass
    return None


def gcs_pid() -> int:
    import ray
    from ray._private import ray_constants

    node = ray._private.worker._global_node
    return node.all_processes[ray_constants.PROCESS_TYPE_GCS_SERVER][0].process.pid


def run_side(args) -> int:
    """One side in this process: prints a JSON line {"cycle": k, "rss_mb": m, "tasks": n} per sample."""
    import shutil

    put_on_path()
    tmp = set_up_process("gcs-memory-", paths=None)  # the parent set the PYTHONPATH and the CPUs
    import ray

    import train_throughput as tt

    ray.init(address="local", num_cpus=2, include_dashboard=False, log_to_driver=False)
    package = run = None
    try:
        pid = gcs_pid()
        session = ray._private.worker._global_node.get_session_dir_path()

        def sample(k):
            print(json.dumps({"cycle": k, "rss_mb": rss_mb(pid), "tasks": stored_task_records(session)}), flush=True)
        package = tt.Package(os.path.join(tmp, "work"))
        run = package.run("package", 1, args.batch_size)
        if args.side == "plain":
            pkg_algo = run.algo
            run = tt.plain_run("plain", pkg_algo, in_process=False)
            tt.check_settings(run, tt.Run("package", pkg_algo, None))
            pkg_algo.stop()
        run.train_once()  # warm-up
        sample(0)
        for k in range(1, args.cycles + 1):
            run.train_once()
            if k % args.every == 0 or k == args.cycles:
                sample(k)
    finally:
        if run is not None:
            run.close()
        if package is not None:
            package.close()
        ray.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


def slope(points) -> float:
    """Least-squares growth per cycle."""
    n = len(points)
    if n < 2:
        return float("nan")
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    den = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / den if den else float("nan")


def main() -> int:
    args = parse_args()
    if args.side:
        return run_side(args)
    env = dict(os.environ, PYTHONPATH=python_path())
    if args.no_task_events:
        env["RAY_task_events_report_interval_ms"] = "0"
    allowed = sorted(os.sched_getaffinity(0))
    print(f"{args.cycles} cycles of {args.batch_size} steps per side, sampled every {args.every}; "
          f"task events {'off' if args.no_task_events else 'on'}; load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())} on {len(allowed)} allowed CPUs", flush=True)
    procs = {}
    for i, side in enumerate(("package", "plain")):
        cmd = [sys.executable, os.path.abspath(__file__), "--side", side, "--cycles", str(args.cycles),
               "--every", str(args.every), "--batch-size", str(args.batch_size)]
        if args.cores and len(allowed) >= 2 * args.cores:  # each side on cores of its own
            cmd = ["taskset", "-c", ",".join(map(str, allowed[-(i + 1) * args.cores:][:args.cores]))] + cmd
        procs[side] = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True)
    samples, tasks = {}, {}
    failed = False
    for side, proc in procs.items():
        out, _ = proc.communicate()
        records = [json.loads(line) for line in out.splitlines() if line.strip()]
        samples[side] = [(r["cycle"], r["rss_mb"]) for r in records]
        tasks[side] = records[-1]["tasks"] if records else None
        if proc.returncode != 0:
            log(f"{side}: exited with status {proc.returncode}")
            failed = True
    print("gcs_server resident memory (MB) by cycle:")
    rates = {}
    for side, points in samples.items():
        if not points:
            print(f"  {side:8s} no samples")
            continue
        rates[side] = slope(points)
        print(f"  {side:8s} {points[0][1]:6.1f} after the warm-up -> {points[-1][1]:6.1f} at cycle "
              f"{points[-1][0]}; growth {rates[side] * 1000:.1f} kB/cycle; task records held at the end "
              f"{'unknown' if tasks[side] is None else tasks[side]}")
        print("           " + " ".join(f"{c}:{m:.1f}" for c, m in points))
    if len(rates) == 2:
        if rates["plain"] > 0:
            print(f"  package / plain growth: {rates['package'] / rates['plain']:.2f}")
        else:
            print(f"  package / plain growth: plain did not grow ({rates['plain'] * 1000:.1f} kB/cycle)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
