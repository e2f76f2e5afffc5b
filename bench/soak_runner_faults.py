"""Soak: the example walker trained through a moving curriculum under mixed faults.

The skill (examples/grid_reach_agent, skill "reach", 2 runners x 4
environments by default) trains on `--scenarios` GridReach scenarios (a target
cell each, random starts). Its teacher reports a success on reaching the
target only part of the time (`--success-rate`, rising to every time once the
driver's scenario has not moved for `--move-every` seconds), so environments
move on every minute or two (an environment moves once its successes exceed
100 in its scenario; a runner that is lost starts counting afresh) and the run
moves through its scenarios while the faults run. The teacher never reports a success in the last scenario: the curriculum
is never mastered and every cycle trains until the time is up.

Every 5-15 s (`--fault-every`), from the first completed cycle on, one fault is dealt:
- a simulator SIGKILLed, or SIGSTOPped (hung: given up after `--sim-timeout`
  seconds, ORVANTA_SIM_REQUEST_TIMEOUT_S, which the trainer hands to every
  runner);
- the newest simulator SIGKILLed (a runner's replacement or newly built one);
- an environment runner SIGKILLed mid-cycle (while the driver waits for its
  sample);
- an environment runner SIGKILLed while idle: from the driver, between two
  cycles (after the weight sync and the scenario sync, before the next
  sample), waiting until Ray has restarted it;
- a simulator armed to exit or to hang on its next scenario change (an
  environment moving on, or a recreated runner taken to the driver's
  scenario) or on a new simulator's first scenario (bench/soak_sims).

Reported every `--progress` seconds and at the end: cycles completed, lost
attempts, the driver's scenario over time, simulators alive (min/max against
the configured count, of them hung), runners alive and in service, runner
losses as RLlib counts them (which the trainer reports) against the runner
kills dealt and the runner processes Ray started anew, the faults dealt per
kind, the driver's resident memory, and the reward line (reward mean, episode
length) around each runner kill. A run that halts, or that ends with fewer
runners than configured through its last minute, is reported as such and exits
1 (2 when it was stuck past `--grace` and interrupted). Not run in CI: it takes as long
as `--minutes` says (10 by default).

    python bench/soak_runner_faults.py [--minutes 10] [--workers 2] [--envs 4] [--json soak.json]
"""
import argparse
import json
import logging
import os
import random
import re
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The installed package; the example agent and the soak's simulator package
# from this checkout (the trainer ships both to the runners and simulators).
sys.path.insert(0, os.path.join(ROOT, "examples"))
sys.path.append(HERE)

SIM_SERVE = b"orvanta_core.sim.serve"
RUNNER_TITLES = (b"ray::RolloutWorker", b"ray::OrvantaRolloutWorker")
GRID = 5
# The last scenario's target: the teacher never reports a success there.
HOLD = [GRID - 1, GRID - 1]
# Targets of the other scenarios, in curriculum order.
TARGETS = [[2, 2], [0, 0], [4, 0], [0, 4], [2, 0], [0, 2], [4, 2], [2, 4], [1, 1], [3, 3], [1, 3], [3, 1]]

# Fault kinds and their weights.
SIM_KILL, SIM_STOP, NEWEST_KILL = "simulator SIGKILL", "simulator SIGSTOP", "newest simulator SIGKILL"
RUNNER_BUSY, RUNNER_IDLE = "runner SIGKILL mid-cycle", "runner SIGKILL idle"
ARMED = "simulator armed ({road}, {how})"
FAULT_WEIGHTS = [(SIM_KILL, 3), (SIM_STOP, 2), (NEWEST_KILL, 1), (RUNNER_BUSY, 1), (RUNNER_IDLE, 1), ("armed", 2)]
ARM_ROADS = [("move", 3), ("first", 1)]


def proc_table():
    """{pid: (parent, state, start time)} of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        table[int(entry)] = (int(fields[1]), fields[0], int(fields[19]))
    return table


def descendants():
    """(pid, state, start time, command line) of every process under this one."""
    table = proc_table()
    kids = {}
    for pid, (parent, state, start) in table.items():
        kids.setdefault(parent, []).append((pid, state, start))
    out, todo = [], [os.getpid()]
    while todo:
        for pid, state, start in kids.get(todo.pop(), []):
            todo.append(pid)
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read()
            except OSError:
                continue
            out.append((pid, state, start, cmdline))
    return out


def simulators(procs=None):
    """(pid, state, start time) of the live simulators."""
    return [(pid, state, start) for pid, state, start, cmd in (procs if procs is not None else descendants())
            if SIM_SERVE in cmd and state != "Z"]


def runners(procs=None):
    return [pid for pid, state, _, cmd in (procs if procs is not None else descendants())
            if cmd.split(b"\0")[0].split(b".")[0] in RUNNER_TITLES and state != "Z"]


def clock_ticks():
    """Now, in the clock ticks since boot that /proc gives start times in."""
    with open("/proc/uptime") as f:
        return int(float(f.read().split()[0]) * os.sysconf("SC_CLK_TCK"))


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def result_figure(result, key):
    value = result.get(key)
    if value is None:
        value = (result.get("sampler_results") or {}).get(key)
    try:
        value = float(value)
    except (TypeError, ValueError):
        return None
    return None if value != value else value


def summary(message):
    """A log message's first line; for an error a Ray actor raised (its first
    line names the actor), with the error's own last line."""
    lines = [line for line in re.sub(r"\x1b\[[0-9;]*m", "", message).splitlines() if line.strip()]
    if not lines:
        return ""
    first = lines[0]
    if "ray::" in first and len(lines) > 1:
        first = first[:first.index("ray::")] + "... " + lines[-1].strip()
    return first[:400]


def halt_outcome(error, stuck=None):
    """How the soak reports a run that ended with `error`."""
    text = str(error).splitlines()[0][:600] if str(error) else ""
    outcome = f"HALTED: {type(error).__name__}: {text}"
    chain, cause = [], error
    while cause is not None and len(chain) < 8:
        chain.append(f"{type(cause).__name__}: {cause}")
        cause = cause.__cause__ or cause.__context__
    if any("set_scenario" in c or "set_task" in c for c in chain):
        outcome += " [a simulator failed in a scenario change (set_scenario)]"
    for cause in chain[1:]:
        outcome += "\n  caused by " + summary(cause)[:600]
    if stuck:
        outcome = f"STUCK ({stuck}); " + ("interrupted" if isinstance(error, KeyboardInterrupt) else outcome)
    return outcome


def weighted(rng, pairs):
    return rng.choices([k for k, _ in pairs], weights=[w for _, w in pairs])[0]


def fmt(x, digits=2):
    return "-" if x is None or x != x else f"{x:.{digits}f}"


class Soak:
    def __init__(self, args, arm_dir):
        self.args = args
        self.arm_dir = arm_dir
        self.rng = random.Random(args.seed)
        self.start = time.monotonic()
        self.deadline = args.minutes * 60
        self.done = threading.Event()
        self.training = threading.Event()   # set by the first completed cycle
        self.lock = threading.Lock()
        self.trainer = None
        self.faults = []          # (t, kind, pid or None)
        self.samples = []         # (t, simulators alive, of them stopped, runners alive, in service, RSS MB)
        self.cycles = []          # one dict per completed cycle
        self.moves = []           # (t, cycle, scenario from, scenario to): the driver's scenario
        self.failed_attempts = []  # (t, first line)
        self.recoveries = []      # (t, line) of the trainer's runner recovery
        self.out_of_service = 0   # RLlib's "taking actor ... out of service" lines
        self.runner_kills = []    # dict per runner kill: t, kind, pid, cycles before, restart
        self.runner_pids = set()  # every runner process seen
        self.runner_starts = []   # (t, pid) of runner processes started after training began
        self.idle_kill_due = False
        self.in_sink = False
        self.last_cycle_end = None
        self.scenario = 0
        self.stuck = None
        self.last_counts = (None, None, None)
        self.skill_sharing = None
        self.pace_file = None
        self.rate = None

    def elapsed(self):
        return time.monotonic() - self.start

    # --- the driver's side: every cycle ------------------------------------------------------

    def algo_workers(self):
        tutor = getattr(self.trainer, "trainer", None)
        algo = getattr(tutor, "algo", None)
        return getattr(algo, "workers", None)

    def rllib_counts(self):
        """(restarts, healthy, total) of the remote runners as RLlib counts them; Nones when unknown."""
        workers = self.algo_workers()
        try:
            self.last_counts = (workers.num_remote_worker_restarts(), workers.num_healthy_remote_workers(),
                                workers.num_remote_workers())
        except Exception:  # no algorithm (yet, or any more): the last counts read
            pass
        return self.last_counts

    def on_cycle(self, data):
        """Run by the driver after every cycle (the telemetry sink), between two samples."""
        self.in_sink = True
        try:
            t = self.elapsed()
            result = data.get("result")
            scenario = data.get("scenario_idx")
            if scenario is not None and scenario != self.scenario:
                self.moves.append((t, len(self.cycles), self.scenario, scenario, self.rate))
                self.scenario = scenario
            self.pace(t)
            if result is not None:
                restarts, healthy, total = self.rllib_counts()
                self.cycles.append({
                    "t": round(t, 1), "cycle": len(self.cycles) + 1, "scenario": scenario,
                    "reward_mean": result_figure(result, "episode_reward_mean"),
                    "episode_len_mean": result_figure(result, "episode_len_mean"),
                    "episodes": result_figure(result, "episodes_this_iter"),
                    "steps": result_figure(result, "num_env_steps_sampled_this_iter"),
                    "rllib_restarts": restarts, "in_service": healthy, "runners": total})
                if not self.training.is_set():
                    self.skill_sharing = self.read_skill_sharing()
                self.training.set()
            if self.idle_kill_due and result is not None and t < self.deadline:
                self.idle_kill_due = False
                self.kill_runner(RUNNER_IDLE, wait_restart=True)
            tutor = getattr(self.trainer, "trainer", None)
            if t >= self.deadline and tutor is not None:
                tutor.stop()
        finally:
            self.last_cycle_end = time.monotonic()
            self.in_sink = False

    def set_pace(self, rate):
        rate = round(min(1.0, max(0.0, rate)), 2)
        if rate != self.rate:
            self.rate = rate
            tmp = self.pace_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(str(rate))
            os.replace(tmp, self.pace_file)

    def pace(self, t):
        """The teacher's success rate: the configured one for `--move-every`
        seconds after the driver's last move, then rising to 1 over as long
        again, so that the curriculum moves within minutes however loaded the
        machine and however often runners (and their counts) are lost."""
        since = t - (self.moves[-1][0] if self.moves else self.cycles[0]["t"] if self.cycles else t)
        base, every = self.args.success_rate, self.args.move_every
        self.set_pace(base + (1.0 - base) * min(1.0, max(0.0, since - every) / every))

    def read_skill_sharing(self):
        """Per runner, how many of its environments share each skill object
        (the curriculum's state): read once, after the first cycle."""
        try:
            per_runner = self.algo_workers().foreach_env(lambda env: id(env.arena_options_orvanta.skill))
        except Exception as e:
            return f"could not be read: {type(e).__name__}: {e}"
        return [sorted((ids.count(i) for i in set(ids)), reverse=True) for ids in per_runner if ids]

    def kill_runner(self, kind, wait_restart=False):
        before = runners()
        if not before:
            return
        pid = self.rng.choice(before)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            return
        t = self.elapsed()
        kill = {"t": round(t, 1), "kind": kind, "pid": pid, "cycles_before": len(self.cycles), "restart_s": None}
        with self.lock:
            self.faults.append((t, kind, pid))
            self.runner_kills.append(kill)
        if wait_restart:
            # Until Ray has built the runner anew (its process and its
            # environments' simulators) and a moment more: the next sample
            # reaches the new process, as after a kill some time before it.
            envs = self.args.envs
            killed_at = clock_ticks()
            limit = time.monotonic() + 20
            while time.monotonic() < limit:
                procs = descendants()
                fresh_runner = set(runners(procs)) - set(before)
                fresh_sims = [s for s in simulators(procs) if s[2] >= killed_at and s[1] != "T"]
                if fresh_runner and len(fresh_sims) >= envs:
                    kill["restart_s"] = round(self.elapsed() - t, 1)
                    time.sleep(1.0)
                    break
                time.sleep(0.1)

    # --- the fault dealer ---------------------------------------------------------------------

    def deal_faults(self):
        if not self.wait_training():
            return
        while not self.done.wait(self.rng.uniform(*self.args.fault_every)):
            if self.elapsed() >= self.deadline:
                return
            kind = weighted(self.rng, FAULT_WEIGHTS)
            if kind == RUNNER_IDLE:
                self.idle_kill_due = True
                continue
            if kind == RUNNER_BUSY:
                if self.wait_mid_cycle():
                    self.kill_runner(RUNNER_BUSY)
                continue
            if kind == "armed":
                if [n for n in os.listdir(self.arm_dir) if n != "struck"]:
                    kind = SIM_KILL  # one armed simulator at a time
                else:
                    road, how = weighted(self.rng, ARM_ROADS), self.rng.choice(["exit", "hang"])
                    name = f"{len(self.faults):04d}-{road}-{how}"
                    open(os.path.join(self.arm_dir, name), "w").close()
                    with self.lock:
                        self.faults.append((self.elapsed(), ARMED.format(road=road, how=how), None))
                    continue
            sims = [s for s in simulators() if s[1] != "T"]
            if not sims:
                continue
            if kind == NEWEST_KILL:
                pid = max(sims, key=lambda s: s[2])[0]
                sig = signal.SIGKILL
            else:
                pid = self.rng.choice(sims)[0]
                sig = signal.SIGKILL if kind == SIM_KILL else signal.SIGSTOP
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                continue
            with self.lock:
                self.faults.append((self.elapsed(), kind, pid))

    def wait_training(self):
        while not self.training.wait(1):
            if self.done.is_set():
                return False
        return True

    def wait_mid_cycle(self):
        """Until the driver has waited 0.5 s for a sample (at most 30 s)."""
        limit = time.monotonic() + 30
        while time.monotonic() < limit and not self.done.is_set():
            last = self.last_cycle_end
            if not self.in_sink and last is not None and time.monotonic() - last >= 0.5:
                return True
            time.sleep(0.05)
        return False

    # --- the watch: alive counts and progress --------------------------------------------------

    def watch(self):
        next_progress = self.args.progress
        while True:
            procs = descendants()
            sims = simulators(procs)
            pids = runners(procs)
            t = self.elapsed()
            fresh = set(pids) - self.runner_pids
            if self.training.is_set():
                self.runner_starts.extend((t, pid) for pid in sorted(fresh))
            self.runner_pids |= fresh
            _, healthy, _ = self.rllib_counts()
            self.samples.append((t, len(sims), sum(s[1] == "T" for s in sims), len(pids), healthy, rss_mb()))
            if t >= next_progress:
                next_progress += self.args.progress
                print(self.progress_line(), flush=True)
            if self.stuck is None and t > self.deadline + self.args.grace:
                # Past the time and the grace without finishing: interrupt the
                # run as Ctrl-C does, so that it closes (and is reported) cleanly.
                last = self.cycles[-1]["t"] if self.cycles else 0.0
                self.stuck = f"no end {self.args.grace:.0f} s after the time was up (last cycle at {last:.0f} s)"
                print(f"[soak] STUCK: {self.stuck}; interrupting the run", flush=True)
                signal.raise_signal(signal.SIGINT)
            if self.done.wait(2):
                return

    def fault_counts(self):
        with self.lock:
            counts = {}
            for _, kind, _ in self.faults:
                counts[kind] = counts.get(kind, 0) + 1
        return counts

    def struck(self):
        try:
            return sorted(os.listdir(os.path.join(self.arm_dir, "struck")))
        except OSError:
            return []

    def progress_line(self):
        t = self.elapsed()
        cycles = self.cycles[-1] if self.cycles else {}
        alive = [s[1] for s in self.samples]
        last = self.samples[-1] if self.samples else (0, 0, 0, 0, None, float("nan"))
        restarts, healthy, total = self.rllib_counts()
        faults = self.fault_counts()
        return (f"[soak {t:6.0f} s] cycles {len(self.cycles)}, lost attempts {len(self.failed_attempts)}, "
                f"scenario {self.scenario} ({len(self.moves)} moves), simulators {last[1]} "
                f"(min {min(alive, default=0)}, max {max(alive, default=0)}; hung {last[2]}; "
                f"configured {self.args.workers * self.args.envs}), runners alive {last[3]}, "
                f"in service {healthy}/{total}, RLlib restarts {restarts}, runner kills {len(self.runner_kills)}, "
                f"faults {sum(faults.values())} (armed struck {len(self.struck())}), RSS {last[5]:.0f} MB, "
                f"reward {fmt(cycles.get('reward_mean'))}, episode len {fmt(cycles.get('episode_len_mean'), 1)}")

    # --- the report -------------------------------------------------------------------------

    def reward_line(self, kill):
        """The cycles around a runner kill: 3 before, 5 after (| marks the kill)."""
        k = kill["cycles_before"]
        before = self.cycles[max(0, k - 3):k]
        after = self.cycles[k:k + 5]
        rewards = " ".join(fmt(c["reward_mean"]) for c in before) + " | " + \
            " ".join(fmt(c["reward_mean"]) for c in after)
        lengths = " ".join(fmt(c["episode_len_mean"], 1) for c in before) + " | " + \
            " ".join(fmt(c["episode_len_mean"], 1) for c in after)
        episodes = " ".join(fmt(c["episodes"], 0) for c in before) + " | " + \
            " ".join(fmt(c["episodes"], 0) for c in after)
        # RLlib's restart count from the cycle before the kill to the cycle
        # before the next kill: whether it took note of this one.
        later = [other["cycles_before"] for other in self.runner_kills if other["t"] > kill["t"]]
        upto = min(later) if later else len(self.cycles)
        counts = [c["rllib_restarts"] for c in self.cycles[max(0, k - 1):upto] if c["rllib_restarts"] is not None]
        noted = counts[-1] - counts[0] if len(counts) > 1 and k > 0 else None
        return {"cycles": [c["cycle"] for c in before + after], "reward_mean": rewards,
                "episode_len_mean": lengths, "episodes": episodes, "rllib_restarts_after": noted}

    def lost_slots(self):
        """What was missing through the last minute: runner processes, and
        runners in service as RLlib counts them (a slot lost for good)."""
        t_end = self.samples[-1][0] if self.samples else 0
        last = [s for s in self.samples if s[0] >= t_end - 60]
        if not last or t_end < 90:
            return []
        missing = []
        alive = max(s[3] for s in last)
        if alive < self.args.workers:
            missing.append(f"at most {alive} of {self.args.workers} runner processes alive through the last minute")
        service = [s[4] for s in last if s[4] is not None]
        if service and max(service) < self.args.workers:
            missing.append(f"at most {max(service)} of {self.args.workers} runners in service through the last minute")
        return missing

    def report(self, outcome, ran):
        args = self.args
        configured = args.workers * args.envs
        restarts, healthy, total = self.rllib_counts()
        alive = [s[1] for s in self.samples] or [0]
        running = [s[1] - s[2] for s in self.samples] or [0]
        rss = [s[5] for s in self.samples] or [0.0]
        service = [s[4] for s in self.samples if s[4] is not None]
        struck = self.struck()
        pending = [n for n in os.listdir(self.arm_dir) if n != "struck"]
        kills = [dict(k, around=self.reward_line(k)) for k in self.runner_kills]
        out = {
            "outcome": outcome, "minutes": round(ran / 60, 2), "workers": args.workers, "envs": args.envs,
            "batch": args.batch, "scenarios": args.scenarios, "success_rate": args.success_rate,
            "move_every_s": args.move_every,
            "simulators_configured": configured,
            "cycles_completed": len(self.cycles),
            "cycles_per_minute": round(len(self.cycles) / max(ran / 60, 1e-9), 1),
            "lost_attempts": [{"t": round(t, 1), "error": line} for t, line in self.failed_attempts],
            "runner_recovery": [{"t": round(t, 1), "line": line} for t, line in self.recoveries],
            "scenario_moves": [{"t": round(t, 1), "cycle": c, "from": a, "to": b, "success_rate": r}
                               for t, c, a, b, r in self.moves],
            "scenario_last": self.scenario,
            "environments_per_skill_object": self.skill_sharing,
            "simulators_alive": {"min": min(alive), "max": max(alive), "last": alive[-1],
                                 "running_min": min(running), "running_max": max(running),
                                 "hung_max": max((s[2] for s in self.samples), default=0)},
            "runners_in_service": {"min": min(service, default=None), "last": healthy, "of": total},
            "rllib_runner_restarts": restarts,
            "rllib_out_of_service_lines": self.out_of_service,
            "runner_kills": kills,
            "runner_processes_started": len(self.runner_starts),
            "faults": self.fault_counts(),
            "armed_struck": struck, "armed_pending": pending,
            "driver_rss_mb": {"first": round(rss[0]), "max": round(max(rss)), "last": round(rss[-1])},
            "samples": [{"t": round(s[0], 1), "simulators": s[1], "hung": s[2], "runners": s[3],
                         "in_service": s[4], "rss_mb": round(s[5])} for s in self.samples],
            "cycles": self.cycles,
        }
        print(f"\nSoak of {ran / 60:.1f} min, {args.workers} runners x {args.envs} environments "
              f"({configured} simulators configured), batch {args.batch}, {args.scenarios} scenarios, "
              f"success rate {args.success_rate} (rising after {args.move_every:.0f} s without a move): {outcome}")
        print(f"Cycles completed: {len(self.cycles)} ({out['cycles_per_minute']} a minute)")
        print(f"Lost attempts: {len(self.failed_attempts)}")
        for t, line in self.failed_attempts:
            print(f"  {t:7.1f} s  {line}")
        print(f"Runner recovery lines: {len(self.recoveries)}")
        for t, line in self.recoveries:
            print(f"  {t:7.1f} s  {line}")
        print(f"Scenario moves of the driver: {len(self.moves)}, last scenario {self.scenario} of "
              f"{args.scenarios - 1}; environments per skill object (curriculum state), per runner: "
              f"{self.skill_sharing}")
        for t, c, a, b, r in self.moves:
            print(f"  {t:7.1f} s  after cycle {c}: {a} -> {b} (success rate {r})")
        kinds = self.fault_counts()
        print("Faults dealt: " + ", ".join(f"{n} {k}" for k, n in sorted(kinds.items())))
        print(f"  armed simulators that struck: {len(struck)} {struck}; armed, not struck: {pending}")
        print(f"Simulators alive (every 2 s): min {min(alive)}, max {max(alive)}, last {alive[-1]} "
              f"(configured {configured}); running (not hung): min {min(running)}, max {max(running)}; "
              f"hung at most {out['simulators_alive']['hung_max']}")
        procs = [s[3] for s in self.samples] or [0]
        print(f"Runner processes alive (every 2 s): min {min(procs)}, last {procs[-1]} of {args.workers}")
        print(f"Runners in service (RLlib): min {min(service, default=None)}, last {healthy} of {total}; "
              f"RLlib's restarts (the trainer's count of lost runners): {restarts}; "
              f"'out of service' lines: {self.out_of_service}")
        print(f"Runner kills dealt: {len(self.runner_kills)} "
              f"({sum(k['kind'] == RUNNER_BUSY for k in self.runner_kills)} mid-cycle, "
              f"{sum(k['kind'] == RUNNER_IDLE for k in self.runner_kills)} idle); "
              f"runner processes Ray started anew: {len(self.runner_starts)}")
        print("Reward line around each runner kill (reward mean, episode length, episodes; 3 cycles before | 5 after):")
        for k in kills:
            a = k["around"]
            restart = "" if k["restart_s"] is None else f", rebuilt in {k['restart_s']} s"
            noted = "" if a["rllib_restarts_after"] is None else \
                f"; RLlib's restarts +{a['rllib_restarts_after']} until the next kill"
            print(f"  {k['t']:7.1f} s  {k['kind']} (pid {k['pid']}) after cycle {k['cycles_before']}{restart}{noted}")
            print(f"      reward {a['reward_mean']}   length {a['episode_len_mean']}   episodes {a['episodes']}")
        print(f"Driver RSS (MB): first {rss[0]:.0f}, max {max(rss):.0f}, last {rss[-1]:.0f}")
        left = len(simulators())
        out["simulators_left_after_close"] = left
        print(f"Simulators left after close: {left}")
        if args.json:
            with open(args.json, "w") as f:
                json.dump(out, f, indent=1, default=str)
            print(f"Figures written to {args.json}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--minutes", type=float, default=10.0, help="how long to train under faults (default 10)")
    ap.add_argument("--workers", type=int, default=2, help="environment runners (default 2)")
    ap.add_argument("--envs", type=int, default=4, help="environments per runner (default 4)")
    ap.add_argument("--batch", type=int, default=400, help="train batch size (default 400)")
    ap.add_argument("--scenarios", type=int, default=12,
                    help=f"scenarios of the curriculum, the last one held (2 to {len(TARGETS) + 1}; default 12)")
    ap.add_argument("--success-rate", type=float, default=0.1,
                    help="how often reaching the target counts as a success (default 0.1)")
    ap.add_argument("--move-every", type=float, default=45.0,
                    help="seconds without a move of the driver's scenario before the success rate rises, "
                         "to 1 over as long again (default 45)")
    ap.add_argument("--sim-timeout", type=float, default=10.0,
                    help="seconds before a hung simulator is given up (default 10)")
    ap.add_argument("--fault-every", type=float, nargs=2, default=[5.0, 15.0], metavar=("MIN", "MAX"),
                    help="seconds between two faults, drawn evenly (default 5 15)")
    ap.add_argument("--seed", type=int, default=0, help="seed of the fault schedule (default 0)")
    ap.add_argument("--progress", type=float, default=30.0, help="seconds between progress lines (default 30)")
    ap.add_argument("--grace", type=float, default=300.0,
                    help="seconds past the time before a run that has not ended is interrupted (default 300)")
    ap.add_argument("--json", default=None, help="write the figures to this file")
    ap.add_argument("--work-dir", default=None, help="where the run writes (default: a temporary directory)")
    args = ap.parse_args()
    if not 2 <= args.scenarios <= len(TARGETS) + 1:
        ap.error(f"--scenarios must be 2 to {len(TARGETS) + 1}")
    if args.json:
        args.json = os.path.abspath(args.json)

    os.environ.setdefault("RAY_ADDRESS", "local")
    # Read when the settings are first imported, below.
    os.environ["ORVANTA_SIM_REQUEST_TIMEOUT_S"] = str(args.sim_timeout)
    work = args.work_dir or tempfile.mkdtemp(prefix="orvanta-soak-")
    os.makedirs(work, exist_ok=True)
    os.chdir(work)
    arm_dir = os.path.join(work, "armed")
    os.makedirs(os.path.join(arm_dir, "struck"), exist_ok=True)

    import numpy as np

    import grid_reach_agent.agent as example
    from orvanta_core.telemetry import telemetry_historian
    from orvanta_train.trainer.trainer import Trainer

    soak = Soak(args, arm_dir)
    pace_file = os.path.join(work, "success-rate")
    soak.pace_file = pace_file
    soak.set_pace(args.success_rate)
    pace = {"read": 0.0, "rate": args.success_rate}

    class SometimesTeacher(example.ReachTeacher):
        """Reaching the target is a success only part of the time (the rate the
        soak paces through a file), never in the last scenario: environments
        move on slowly, and the curriculum is never mastered."""

        async def compute_success_criteria(self, obs, action):
            if float(np.asarray(obs["distance"]).reshape(-1)[0]) != 0.0:
                return False
            if np.asarray(obs["target"]).reshape(-1).tolist() == HOLD:
                return False
            now = time.monotonic()
            if now - pace["read"] >= 1.0:
                pace["read"] = now
                try:
                    with open(pace_file) as f:
                        pace["rate"] = float(f.read())
                except (OSError, ValueError):
                    pass
            return random.random() < pace["rate"]

    example.ReachTeacher = SometimesTeacher
    example.SCENARIOS = [{"target": t} for t in TARGETS[:args.scenarios - 1]] + [{"target": HOLD}]
    agent = example.build_agent(training_cycles=100000, train_batch_size=args.batch)
    skill = agent.get_node_by_name("reach")
    resources = skill.skill_config.resources
    resources.workers = args.workers
    resources.envs_per_worker = args.envs
    config = example.build_trainer_config(arm_dir=arm_dir).model_dump()
    config["env"]["simulator"] = "soak_sims:ScenarioFaults"
    config["active_working_directory"] = work

    trainer = Trainer(config)
    soak.trainer = trainer

    real_sink = telemetry_historian.sink

    def sink(**kw):
        if kw.get("category_sub") == "skill-training-cycle":
            soak.on_cycle(kw["data"])
        return real_sink(**kw)

    telemetry_historian.sink = sink

    class Lines(logging.Handler):
        def emit(self, record):
            message = record.getMessage()
            first = summary(message)
            if "An error occurred while training" in message:
                soak.failed_attempts.append((soak.elapsed(), first))
            elif "back in service" in message or "brought back" in message or "still sampling" in message:
                soak.recoveries.append((soak.elapsed(), first))
            elif "out of service" in message:
                soak.out_of_service += 1

    lines = Lines()
    logging.getLogger("orvanta_train").addHandler(lines)
    logging.getLogger("ray.rllib").addHandler(lines)

    threads = [threading.Thread(target=soak.deal_faults, daemon=True),
               threading.Thread(target=soak.watch, daemon=True)]
    for t in threads:
        t.start()
    outcome = "completed"
    try:
        trainer.train(agent, 100000)
    except BaseException as e:  # the run halted (or was interrupted): reported below
        outcome = halt_outcome(e, soak.stuck)
    finally:
        soak.done.set()
        for t in threads:
            t.join()
        ran = soak.elapsed()
        try:
            trainer.close()
        except Exception as e:
            print(f"[soak] trainer.close() failed: {type(e).__name__}: {e}")
    if soak.stuck and outcome == "completed":
        outcome = f"STUCK ({soak.stuck})"
    if outcome == "completed" and soak.lost_slots():
        outcome = "DEGRADED: completed with " + "; ".join(soak.lost_slots())
    if outcome == "completed" and not soak.moves:
        outcome = "completed, but the curriculum never moved"
    soak.report(outcome, ran)
    if soak.stuck:
        return 2
    return 0 if outcome.startswith("completed") else 1


if __name__ == "__main__":
    sys.exit(main())
