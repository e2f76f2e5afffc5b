"""Training throughput of the package against plain RLlib PPO on the same simulator.

Five algorithms are built side by side in one run on a local Ray (2 CPUs):

  pkg-1   the package: skill "reach" of the fixed-length example agent
          (bench/throughput_agent.py) trained by the skill trainer `make_tutor`
          gives, with the simulator manager and environment factory of the
          `Trainer`'s own start-up steps; one iteration is one `train_step`
          (RLlib's `train()` plus the trainer's per-cycle work); 1 environment
          per worker;
  pkg-4   the same with 4 environments per worker;
  loop-1  plain RLlib PPO with the same settings on a gymnasium wrapper that
          talks to a GridReach host process over loopback through the SDK's
          simulator client; 1 environment per worker;
  loop-4  the same with 4 environments per worker (one host each);
  inproc  plain RLlib PPO on a gymnasium wrapper of GridReach in the worker's
          own process; 1 environment per worker.

The plain runs take every setting that decides the work of an iteration from
the package's built algorithm (batch and minibatch sizes, SGD iterations,
fragment length, model layers, workers, environments per worker, API-stack
flags), and the same network: the package's module shares its layers between
policy and value function, so the plain side's does too; the parameter counts
of the two are checked to match before anything is measured. The wrappers give the policy what the skill's teacher gives it
(offset and distance to the target) and shape the reward the same way; every
episode on both sides lasts exactly `EPISODE_STEPS` steps.

Comparisons (targets from the issue): pkg-1/loop-1 >= 1.0, pkg-4/loop-4 >= 1.3,
pkg-1/inproc >= 0.8. For each comparison the two algorithms take their
iterations in alternating pairs (ab, ba, ab, ...) after one warm-up iteration
each; the ratio of a pair is the ratio of its env steps per second of wall
time, and the median over the pairs is printed (with the range, and the same
for RLlib's sampling time alone).

Telemetry writes files under a temporary directory as in a training run
(`--telemetry off` switches it off everywhere). The process and all it starts
are pinned to `--cores` of the allowed CPUs (torch otherwise sizes its thread
pools on every core, and learner and rollout workers fight over them).

Run from any directory against the installed package (or one on PYTHONPATH):
    python <repo>/bench/train_throughput.py [--pairs 5] [--batch-size 1000]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

from bench_platform_utils import (build_skill_algo, log, put_on_path, refuse_below, set_up_process,
                                  start_host, start_trainer, stop_platform, stop_process)


def parse_args(argv=None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pairs", type=int, default=5, help="measured pairs of iterations per comparison (default 5)")
    ap.add_argument("--batch-size", type=int, default=1000, help="train batch size in env steps (default 1000)")
    ap.add_argument("--telemetry", choices=("file", "off"), default="file",
                    help="telemetry of the package: files in a temporary directory (default) or off")
    ap.add_argument("--cores", type=int, default=2,
                    help="pin this process and everything it starts to this many of the allowed CPUs "
                         "(default 2; 0 leaves the affinity alone)")
    ap.add_argument("--only", choices=("1", "4", "inproc"), action="append",
                    help="run only these comparisons (repeatable; default all)")
    ap.add_argument("--verbose", action="store_true", help="show the package's INFO log lines")
    args = ap.parse_args(argv)
    refuse_below(ap, args, 0, ("cores",))
    refuse_below(ap, args, 1, ("pairs", "batch_size"))
    return args


ARGS = parse_args() if __name__ == "__main__" else None
# The example agent and the bench's own modules; the package itself is found
# where Python finds it.
put_on_path()
_TMP = (set_up_process("train-throughput-", ARGS.telemetry, cores=ARGS.cores,
                       log_level="INFO" if ARGS.verbose else "WARNING") if ARGS is not None else None)

import gymnasium as gym  # noqa: E402
import numpy as np  # noqa: E402

import throughput_agent as fixed  # noqa: E402
from orvanta_core.networking.client import make  # noqa: E402
from orvanta_core.sim.toy import GridReach  # noqa: E402
from orvanta_core.utils.async_util import async_to_sync  # noqa: E402


# --------------------------------------------------------------------------- plain wrappers

class _ReachGymBase(gym.Env):
    """What both plain wrappers share: spaces, reward shaping, episode end."""

    def __init__(self, env_config) -> None:
        self.env_init = dict(env_config["init"])
        self.scenario = env_config.get("scenario")
        reach = float(2 * (fixed.GRID_SIZE - 1))
        self.observation_space = gym.spaces.Box(-reach, reach, (3,), np.float32)
        self.action_space = gym.spaces.Discrete(4)

    @staticmethod
    def _view(sensors):
        off = np.asarray(sensors["target"], np.float32) - np.asarray(sensors["position"], np.float32)
        distance = np.float32(np.abs(off).sum())
        return np.append(off, distance).astype(np.float32), float(distance)

    def _result(self, sensors, sim_reward, sim_terminated):
        obs, distance = self._view(sensors)
        steps = float(np.asarray(sensors["steps"]).reshape(-1)[0])
        return obs, fixed.reward(sim_reward, distance), bool(sim_terminated) or steps >= fixed.EPISODE_STEPS, False, {}


class GridReachGym(_ReachGymBase):
    """GridReach in the environment's own process."""

    def __init__(self, env_config) -> None:
        super().__init__(env_config)
        self.sim = GridReach()
        self.sim.configure(self.env_init)
        self.sim.set_scenario(self.scenario)

    def reset(self, *, seed=None, options=None):
        sensors, _ = self.sim.reset()
        return self._view(sensors)[0], {}

    def step(self, action):
        sensors, reward, terminated, _, _ = self.sim.step(int(action))
        return self._result(sensors, reward, terminated)


class GridReachClientGym(_ReachGymBase):
    """GridReach behind a simulator host, reached through the SDK client; the
    driver starts one host per environment slot (`env_config["addresses"]`)."""

    def __init__(self, env_config) -> None:
        super().__init__(env_config)
        addresses = env_config["addresses"]
        per_worker = int(env_config.get("envs_per_worker", 1))
        worker = getattr(env_config, "worker_index", None)
        slot = 0 if worker is None else (max(worker, 1) - 1) * per_worker + env_config.vector_index
        self.client = make("bench-plain", f"plain-{slot}", f"plain-{slot}-{os.getpid()}", addresses[slot],
                           self.env_init, None)
        if self.scenario is not None:
            async_to_sync(self.client.set_scenario)(self.scenario)

    def reset(self, *, seed=None, options=None):
        sensors, _ = async_to_sync(self.client.reset)()
        return self._view(sensors)[0], {}

    def step(self, action):
        sensors, reward, terminated, _, _ = async_to_sync(self.client.step)(int(action))
        return self._result(sensors, reward, terminated)

    def close(self) -> None:
        async_to_sync(self.client.close)()


# --------------------------------------------------------------------------- algorithms

class Run:
    """One algorithm and its measured iterations."""

    def __init__(self, label: str, algo, train_once, cleanup=None) -> None:
        self.label = label
        self.algo = algo
        self.train_once = train_once
        self.cleanup = cleanup

    def iterate(self) -> tuple[float, float]:
        """One iteration: (env steps per second of wall time, per second of sampling)."""
        timer = self.algo._timers["sample"]
        sampled_before = timer._total_time
        start = time.perf_counter()
        result = self.train_once()
        wall = time.perf_counter() - start
        if result is None:
            raise RuntimeError(f"{self.label}: the training iteration gave no result")
        steps = int(result["num_env_steps_sampled_this_iter"])
        sampling = timer._total_time - sampled_before
        log(f"{self.label}: {steps} steps in {wall:.2f} s (sampling {sampling:.2f} s), "
            f"{result.get('episodes_this_iter', 0)} episodes of mean length {result.get('episode_len_mean', 0):.1f}")
        return steps / wall, steps / sampling

    def close(self) -> None:
        stop_platform(self.algo, cleanup=self.cleanup, shutdown_ray=False)


class Package:
    """The Trainer's simulator manager and environment factory, shared by the package's runs."""

    def __init__(self, work_dir: str) -> None:
        self.trainer = start_trainer(fixed.build_trainer_config(), work_dir)

    def run(self, label: str, envs_per_worker: int, batch_size: int) -> Run:
        cycles = 10**6
        agent = fixed.build_agent(envs_per_worker=envs_per_worker, training_cycles=cycles,
                                  train_batch_size=batch_size)
        async_to_sync(agent.init)()
        skill = agent.get_node_by_name("reach")
        _, algo, train_once = build_skill_algo(self.trainer, agent, skill, cycles)
        return Run(label, algo, train_once)

    def close(self) -> None:
        stop_platform(sim_mgr=self.trainer.sim_mgr, shutdown_ray=False)


def network(algo) -> tuple[bool, int]:
    """Whether the policy and value function of `algo`'s module share their
    layers, and how many parameters the module has."""
    module = algo.get_policy().model
    encoder_config = getattr(getattr(module, "encoder", None), "config", None)
    return bool(getattr(encoder_config, "shared", False)), sum(p.numel() for p in module.parameters())


def plain_config(pkg, env_cls, env_config, shared_layers: bool):
    """PPO for `env_cls` with every setting that shapes an iteration taken from
    the package's built configuration `pkg`; `shared_layers`: the policy and
    value function share their layers, as they do in the package's module
    (plain PPO keeps them apart by default, twice the layers to run and train)."""
    from ray.rllib.algorithms.ppo import PPOConfig

    return (
        PPOConfig()
        .experimental(_enable_new_api_stack=pkg._enable_new_api_stack,
                      _disable_preprocessor_api=pkg._disable_preprocessor_api)
        .rollouts(num_rollout_workers=pkg.num_rollout_workers, num_envs_per_worker=pkg.num_envs_per_worker,
                  remote_worker_envs=pkg.remote_worker_envs, rollout_fragment_length=pkg.rollout_fragment_length)
        .resources(num_learner_workers=pkg.num_learner_workers, num_gpus=pkg.num_gpus,
                   num_gpus_per_learner_worker=pkg.num_gpus_per_learner_worker,
                   num_gpus_per_worker=pkg.num_gpus_per_worker, num_cpus_per_worker=pkg.num_cpus_per_worker,
                   num_cpus_per_learner_worker=pkg.num_cpus_per_learner_worker)
        .training(gamma=pkg.gamma, lr=pkg.lr, train_batch_size=pkg.train_batch_size,
                  sgd_minibatch_size=pkg.sgd_minibatch_size, num_sgd_iter=pkg.num_sgd_iter,
                  grad_clip=pkg.grad_clip, grad_clip_by=pkg.grad_clip_by,
                  model={"fcnet_hiddens": list(pkg.model["fcnet_hiddens"]), "_disable_preprocessor_api": True,
                         "vf_share_layers": shared_layers})
        .environment(env=env_cls, env_config=env_config)
        .framework("torch")
    )


def plain_run(label: str, pkg_algo, in_process: bool) -> Run:
    pkg = pkg_algo.config
    shared, _ = network(pkg_algo)
    base = {"init": dict(fixed.build_trainer_config().env.init), "scenario": fixed.SCENARIO}
    if in_process:
        algo = plain_config(pkg, GridReachGym, base, shared).build()
        return Run(label, algo, algo.train)
    hosts = [start_host(fixed.SIMULATOR) for _ in range(max(pkg.num_rollout_workers, 1) * pkg.num_envs_per_worker)]

    def stop_hosts():
        for proc, _ in hosts:
            stop_process(proc)

    env_config = dict(base, addresses=[a for _, a in hosts], envs_per_worker=pkg.num_envs_per_worker)
    try:
        algo = plain_config(pkg, GridReachClientGym, env_config, shared).build()
    except BaseException:
        stop_hosts()
        raise
    return Run(label, algo, algo.train, stop_hosts)


SETTINGS = ("train_batch_size", "sgd_minibatch_size", "num_sgd_iter", "rollout_fragment_length",
            "num_rollout_workers", "num_envs_per_worker", "gamma", "lr", "_enable_new_api_stack",
            "_disable_preprocessor_api")


def check_settings(a: Run, b: Run) -> None:
    """Both sides do the same work per iteration: the settings that decide it,
    and the same network (shared layers or not, and its parameter count)."""
    for key in SETTINGS:
        va, vb = getattr(a.algo.config, key), getattr(b.algo.config, key)
        if va != vb:
            raise RuntimeError(f"{a.label} and {b.label} differ in {key}: {va!r} != {vb!r}")
    (sa, na), (sb, nb) = network(a.algo), network(b.algo)
    if (sa, na) != (sb, nb):
        raise RuntimeError(f"{a.label} and {b.label} build different networks: {na} parameters "
                           f"({'shared' if sa else 'separate'} policy and value layers) against {nb} "
                           f"({'shared' if sb else 'separate'})")


def compare(a: Run, b: Run, pairs: int, target: float) -> dict:
    """Alternating pairs of iterations after a warm-up; the per-pair ratios."""
    check_settings(a, b)
    a.iterate()
    b.iterate()
    walls, samples = [], []
    for k in range(pairs):
        first, second = (a, b) if k % 2 == 0 else (b, a)
        r1, r2 = first.iterate(), second.iterate()
        ra, rb = (r1, r2) if first is a else (r2, r1)
        walls.append(ra[0] / rb[0])
        samples.append(ra[1] / rb[1])
    return {"label": f"{a.label} / {b.label}", "target": target, "wall": walls, "sample": samples,
            "parameters": network(a.algo)[1]}


def report(results: list[dict]) -> None:
    print(f"Training throughput ratios (env steps per second, median over alternating pairs; "
          f"episodes of {fixed.EPISODE_STEPS} steps on both sides):")
    for r in results:
        w, s = r["wall"], r["sample"]
        verdict = "meets" if statistics.median(w) >= r["target"] else "BELOW"
        print(f"  {r['label']:18s} {statistics.median(w):6.3f}  (pairs {min(w):.2f}-{max(w):.2f}; "
              f"sampling only {statistics.median(s):.2f}, {min(s):.2f}-{max(s):.2f})   "
              f"target >= {r['target']:.1f}: {verdict}; {r['parameters']} parameters on both sides")


def main() -> int:
    import ray

    args = ARGS
    only = set(args.only or ("1", "4", "inproc"))
    print(f"CPUs this process may use: {sorted(os.sched_getaffinity(0))}; Ray: num_cpus=2; "
          f"telemetry {args.telemetry}; batch {args.batch_size}; {args.pairs} pairs; load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())} over {os.cpu_count()} CPUs")
    # A local cluster of its own, whatever other clusters run on the machine.
    ray.init(address="local", num_cpus=2, include_dashboard=False, log_to_driver=args.verbose)
    package = None
    runs: list[Run] = []
    results = []
    try:
        package = Package(os.path.join(_TMP, "work"))
        if only & {"1", "inproc"}:
            log("building pkg-1")
            pkg1 = package.run("pkg-1", 1, args.batch_size)
            runs.append(pkg1)
            if "1" in only:
                log("building loop-1")
                runs.append(plain_run("loop-1", pkg1.algo, in_process=False))
                results.append(compare(pkg1, runs[-1], args.pairs, 1.0))
            if "inproc" in only:
                log("building inproc")
                runs.append(plain_run("inproc", pkg1.algo, in_process=True))
                results.append(compare(pkg1, runs[-1], args.pairs, 0.8))
        if "4" in only:
            log("building pkg-4 and loop-4")
            pkg4 = package.run("pkg-4", 4, args.batch_size)
            runs.append(pkg4)
            runs.append(plain_run("loop-4", pkg4.algo, in_process=False))
            results.append(compare(pkg4, runs[-1], args.pairs, 1.3))
        report(results)
        print(f"load average at the end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    finally:
        for run in runs:
            try:
                run.close()
            except Exception as err:  # keep closing the others
                log(f"{run.label}: close failed: {err!r}")
        stop_platform(sim_mgr=None if package is None else package.trainer.sim_mgr, close_historian=True,
                      remove=_TMP)
    return 0


if __name__ == "__main__":
    sys.exit(main())
