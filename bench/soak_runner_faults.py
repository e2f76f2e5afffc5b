"""Soak: the example walker trained for a while under mixed faults.

Every 5-15 s one process of the run is hit: a simulator SIGKILLed or
SIGSTOPped (hung), and one time in ten an environment runner SIGKILLed, half
of those while it samples and half while it is idle between two cycles (after
the weight sync, so that no call to it fails). The
skill (examples/grid_reach_agent, skill "reach", 2 runners x 4 environments by
default) trains until the time is up; its teacher never reports a success, so
the curriculum never completes and every cycle trains. A simulator that hangs
is given up after `--sim-timeout` seconds (ORVANTA_SIM_REQUEST_TIMEOUT_S,
which the trainer hands to every runner).

Printed at the end: cycles completed, failed attempts (with their errors),
the reward lines around each runner loss,
the faults dealt, the simulators alive over time (sampled every 10 s) against
the configured count, and the driver's resident memory over time. Not run in
CI: it takes as long as `--minutes` says (10 by default).

    python bench/soak_runner_faults.py [--minutes 10] [--workers 2] [--envs 4]
"""
import argparse
import logging
import os
import random
import signal
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The installed package; the example agent from this checkout.
sys.path.insert(0, os.path.join(ROOT, "examples"))

SIM_SERVE = b"orvanta_core.sim.serve"
RUNNER_TITLES = (b"ray::RolloutWorker", b"ray::OrvantaRolloutWorker")


def children_by_parent():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        kids.setdefault(int(fields[1]), []).append((int(entry), fields[0]))
    return kids


def descendants():
    """(pid, state, first command-line word) of every process under this one."""
    kids = children_by_parent()
    out, todo = [], [os.getpid()]
    while todo:
        for pid, state in kids.get(todo.pop(), []):
            todo.append(pid)
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read()
            except OSError:
                continue
            out.append((pid, state, cmdline))
    return out


def simulators():
    return [(pid, state) for pid, state, cmd in descendants() if SIM_SERVE in cmd and state != "Z"]


def runners():
    return [pid for pid, state, cmd in descendants()
            if cmd.split(b"\0")[0].split(b".")[0] in RUNNER_TITLES and state != "Z"]


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.start = time.monotonic()
        self.done = threading.Event()
        self.faults = []          # (t, kind, pid)
        self.samples = []         # (t, simulators alive, of them stopped, driver RSS in MB)
        self.cycles = 0
        self.failed_attempts = []
        self.idle_kill_due = False
        self.reward_lines = []    # (t, line)

    def elapsed(self):
        return time.monotonic() - self.start

    def deal_faults(self):
        while not self.done.wait(self.rng.uniform(5, 15)):
            if self.rng.random() < 0.1 and self.rng.random() < 0.5:
                self.idle_kill_due = True  # dealt by the driver after the next cycle
                continue
            if self.rng.random() < 0.1:
                pids = runners()
                kind, sig = "runner SIGKILL", signal.SIGKILL
            else:
                pids = [pid for pid, state in simulators() if state != "T"]
                kind, sig = self.rng.choice([("simulator SIGKILL", signal.SIGKILL),
                                             ("simulator SIGSTOP", signal.SIGSTOP)])
            if not pids:
                continue
            pid = self.rng.choice(pids)
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                continue
            self.faults.append((self.elapsed(), kind, pid))

    def kill_idle_runner(self):
        """Between two cycles (the weight sync has been sent): a runner SIGKILLed."""
        self.idle_kill_due = False
        pids = runners()
        if pids:
            pid = self.rng.choice(pids)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                return
            self.faults.append((self.elapsed(), "runner SIGKILL idle", pid))

    def watch(self):
        while True:
            sims = simulators()
            self.samples.append((self.elapsed(), len(sims), sum(s == "T" for _, s in sims), rss_mb()))
            if self.done.wait(10):
                return


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--minutes", type=float, default=10.0, help="how long to train under faults (default 10)")
    ap.add_argument("--workers", type=int, default=2, help="environment runners (default 2)")
    ap.add_argument("--envs", type=int, default=4, help="environments per runner (default 4)")
    ap.add_argument("--batch", type=int, default=400, help="train batch size (default 400)")
    ap.add_argument("--sim-timeout", type=float, default=10.0,
                    help="seconds before a hung simulator is given up (default 10)")
    ap.add_argument("--seed", type=int, default=0, help="seed of the fault schedule (default 0)")
    ap.add_argument("--work-dir", default=None, help="where the run writes (default: a temporary directory)")
    args = ap.parse_args()

    os.environ.setdefault("RAY_ADDRESS", "local")
    # Read when the settings are first imported, below.
    os.environ["ORVANTA_SIM_REQUEST_TIMEOUT_S"] = str(args.sim_timeout)
    work = args.work_dir or tempfile.mkdtemp(prefix="orvanta-soak-")
    os.makedirs(work, exist_ok=True)
    os.chdir(work)

    import grid_reach_agent.agent as example
    from orvanta_core.telemetry import telemetry_historian
    from orvanta_train.trainer.trainer import Trainer

    class NeverDone(example.ReachTeacher):
        """The example's teacher without successes: the curriculum never completes."""

        async def compute_success_criteria(self, obs, action):
            return False

    example.ReachTeacher = NeverDone
    agent = example.build_agent(training_cycles=100000, train_batch_size=args.batch)
    skill = agent.get_node_by_name("reach")
    resources = skill.skill_config.resources
    resources.workers = args.workers
    resources.envs_per_worker = args.envs
    config = example.build_trainer_config().model_dump()
    config["active_working_directory"] = work

    soak = Soak(args)
    trainer = Trainer(config)

    real_sink = telemetry_historian.sink

    def sink(**kw):
        if kw.get("category_sub") == "skill-training-cycle":
            if kw["data"]["result"] is not None:
                soak.cycles += 1
            if soak.elapsed() >= args.minutes * 60 and trainer.trainer is not None:
                trainer.trainer.stop()
            elif soak.idle_kill_due:
                soak.kill_idle_runner()
        return real_sink(**kw)

    telemetry_historian.sink = sink

    class Attempts(logging.Handler):
        def emit(self, record):
            message = record.getMessage()
            if "An error occured while training" in message:
                soak.failed_attempts.append((soak.elapsed(), message.splitlines()[0][:300]))

    logging.getLogger("orvanta_train.trainer.tutor_core").addHandler(Attempts())

    class RewardLines(logging.Handler):
        def emit(self, record):
            message = record.getMessage()
            if "] Training (" in message or "No episode results for" in message:
                soak.reward_lines.append((soak.elapsed(), message[:220]))

    for name in ("orvanta_train.trainer.tutor_unit", "orvanta_train.trainer.tutor_core"):
        logging.getLogger(name).addHandler(RewardLines())

    threads = [threading.Thread(target=soak.deal_faults, daemon=True),
               threading.Thread(target=soak.watch, daemon=True)]
    for t in threads:
        t.start()
    outcome = "completed"
    try:
        trainer.train(agent, 100000)
    except Exception as e:  # the run halted: reported below
        outcome = f"halted: {type(e).__name__}: {str(e).splitlines()[0][:500]}"
    finally:
        soak.done.set()
        for t in threads:
            t.join()
        ran = soak.elapsed()
        trainer.close()

    configured = args.workers * args.envs
    print(f"\nSoak of {ran / 60:.1f} min, {args.workers} runners x {args.envs} environments "
          f"({configured} simulators configured), batch {args.batch}: {outcome}")
    print(f"Cycles completed: {soak.cycles}")
    print(f"Failed attempts: {len(soak.failed_attempts)}")
    for t, line in soak.failed_attempts:
        print(f"  {t:7.1f} s  {line}")
    print("Reward lines around each runner loss (the cycle before, and three after):")
    for t, kind, pid in soak.faults:
        if not kind.startswith("runner"):
            continue
        before = [line for line in soak.reward_lines if line[0] < t][-1:]
        after = [line for line in soak.reward_lines if line[0] >= t][:3]
        print(f"  {t:7.1f} s  {kind} (pid {pid})")
        for lt, line in before + after:
            print(f"      {lt:7.1f} s  {line}")
    kinds = {}
    for _, kind, _ in soak.faults:
        kinds[kind] = kinds.get(kind, 0) + 1
    print("Faults dealt: " + ", ".join(f"{n} {k}" for k, n in sorted(kinds.items())))
    alive = [n for _, n, _, _ in soak.samples]
    print(f"Simulators alive (every 10 s): min {min(alive)}, max {max(alive)}, last {alive[-1]}")
    print("  " + " ".join(str(n) for n in alive))
    print("  of them stopped (hung): " + " ".join(str(k) for _, _, k, _ in soak.samples))
    rss = [m for _, _, _, m in soak.samples]
    print(f"Driver RSS (MB): first {rss[0]:.0f}, max {max(rss):.0f}, last {rss[-1]:.0f}")
    print("  " + " ".join(f"{m:.0f}" for m in rss))
    print(f"Simulators left after close: {len(simulators())}")
    return 0 if outcome == "completed" else 1


if __name__ == "__main__":
    sys.exit(main())
