"""Samples to learn, seeded: the package against plain RLlib PPO, seed by seed.

For every seed, CartPole-v1 served through the gymnasium host and trained by
the package (a one-skill agent whose teacher passes the simulator's reward and
ends nothing itself) and plain RLlib PPO on gymnasium's CartPole-v1 are trained
until the mean episode return reaches the target (150). Both sides are seeded
alike: RLlib's seed on both algorithms, and the gymnasium host's `env.init`
seed on the package's. The plain side copies every setting from the package's
built algorithm; the settings that decide what is learned (learning rate,
batch, minibatch, epochs, fragment length, gamma, lambda, clipping, loss
coefficients, workers, API stack, layers and activation, shared policy and
value layers) and the two modules' parameter counts are checked equal before
anything is measured, and the run stops if they are not.

The two sides' episodes start differently: the package's environment does not
use RLlib's seed (its simulator is seeded by `env.init` and the environment's
place), plain RLlib seeds gymnasium's CartPole itself. `--same-starts` adds a
third side, plain RLlib on the gymnasium host's CartPole run in its rollout
worker at the package environment's place (RLlib's environment checker off,
as the package has it): the package's own sequence of episode starts. RLlib
resets an environment it builds from a class once more than the package's
(its creator's API probe, before the seeding reset), so on that side the
seeding reset starts the host's sequence: the package's environment takes its
first (seeded) start there too. That side trains step for step as the package
does (the same episodes, weights equal but for the last bits the two Adam
kernels round differently); those bits flip an action some twenty iterations
in, after which the two runs part as two seeds would, so its steps to the
target may differ from the package's by an iteration or so.

A seeded run is reproducible: its environment steps to the target do not
depend on the machine's load, its wall time does. Printed per side: every
seed's environment steps and wall time of its training iterations (the
algorithm's build not counted), the medians, and the package's medians over
plain's. The two sides alternate which goes first from seed to seed; one
untimed warm-up iteration of each side comes first (`--warmup 0`: none).

Run from any directory against the installed package, pinned to cores of its
own for the wall times (`--cores` pins within the allowed CPUs):
    taskset -c 6,7 python <repo>/bench/seeded_learning.py [--seeds 7 8 9] [--target 150]
"""

from __future__ import annotations

import argparse
import contextlib
import os
import statistics
import sys
import tempfile

from bench_platform_utils import (BENCH, TimedIterations, log, put_on_path, set_up_process, stop_platform,
                                  warm_up)


def parse_args(argv=None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, nargs="+", default=[7, 8, 9], help="seeds (default 7 8 9)")
    ap.add_argument("--target", type=float, default=150.0, help="mean episode return to reach (default 150)")
    ap.add_argument("--batch-size", type=int, default=1000, help="train batch size (default 1000)")
    ap.add_argument("--lr", type=float, default=None, help="learning rate (default: the package's, RLlib's own)")
    ap.add_argument("--max-iterations", type=int, default=150, help="give up after this many iterations")
    ap.add_argument("--cores", type=int, default=2, help="pin to this many of the allowed CPUs (0: leave alone)")
    ap.add_argument("--warmup", type=int, default=1, help="untimed iterations of each side first (default 1)")
    ap.add_argument("--only", choices=("package", "plain"), help="run one side alone")
    ap.add_argument("--same-starts", action="store_true",
                    help="also plain RLlib on the package's episode starts (the gymnasium host's CartPole in the "
                         "rollout worker at the package environment's place)")
    # What time_to_learn's package side reads: one environment on one rollout worker.
    ap.set_defaults(task="cartpole", envs_per_worker=1)
    args = ap.parse_args(argv)
    if args.max_iterations < 1 or args.batch_size < 1 or args.warmup < 0 or args.cores < 0:
        ap.error("--max-iterations and --batch-size must be positive, --warmup and --cores 0 or more")
    return args


ARGS = parse_args() if __name__ == "__main__" else None
put_on_path([BENCH])
# Ray's workers build PlacedCartPole from this module.
_TMP = set_up_process("seeded-learning-", "file", [BENCH], cores=ARGS.cores) if ARGS is not None else None

import gymnasium as gym  # noqa: E402

from time_to_learn import Package, plain_build  # noqa: E402
from train_throughput import network, plain_config  # noqa: E402

# What decides what an algorithm learns from its samples; both sides must agree.
SETTINGS = ("lr", "gamma", "lambda_", "train_batch_size", "sgd_minibatch_size", "num_sgd_iter",
            "rollout_fragment_length", "num_rollout_workers", "num_envs_per_worker", "batch_mode", "grad_clip",
            "grad_clip_by", "clip_param", "vf_clip_param", "vf_loss_coeff", "entropy_coeff", "kl_coeff",
            "kl_target", "use_kl_loss", "use_gae", "use_critic", "_enable_new_api_stack", "seed")
MODEL = ("fcnet_hiddens", "fcnet_activation")


class PlacedCartPole(gym.Env):
    """The gymnasium host's CartPole in the rollout worker's own process, at
    a package environment's place (`env_config`: seed, place): the episode
    starts of that environment's simulator. RLlib's seed value is not used."""

    def __init__(self, env_config) -> None:
        from orvanta_core.sim.gym_host import CartPole

        self.sim = CartPole()
        self.sim.draw_place = tuple(env_config["place"])
        self.sim.configure({"seed": env_config["seed"]})
        self.observation_space = self.sim.env.observation_space
        self.action_space = self.sim.env.action_space

    def reset(self, *, seed=None, options=None):
        # RLlib's seeding reset (the only one with a seed) starts the
        # sequence, whatever reset came before it.
        if seed is not None:
            self.sim._seeded = None
        sensors, info = self.sim.reset()
        return sensors["observation"], info

    def step(self, action):
        sensors, reward, terminated, truncated, info = self.sim.step(int(action))
        return sensors["observation"], reward, terminated, truncated, info


@contextlib.contextmanager
def rllib_seed(seed: int):
    """Every PPO algorithm built inside gets RLlib's `seed` (the package's
    trainer builds its own configuration)."""
    from ray.rllib.algorithms.ppo import PPOConfig

    build = PPOConfig.build

    def seeded_build(self, *args, **kwargs):
        self.debugging(seed=seed)
        return build(self, *args, **kwargs)

    PPOConfig.build = seeded_build
    try:
        yield
    finally:
        PPOConfig.build = build


def settings(algo) -> dict:
    c = algo.config
    out = {name: getattr(c, name) for name in SETTINGS}
    out.update({f"model.{k}": c.model.get(k) for k in MODEL})
    shared, parameters = network(algo)
    out["shared policy and value layers"] = shared
    out["parameters"] = parameters
    return out


def check_same(pkg: dict, plain: dict) -> None:
    differ = {k: (pkg[k], plain.get(k)) for k in pkg if pkg[k] != plain.get(k)}
    if differ:
        raise RuntimeError("the two sides are not set alike (package, plain): " +
                           ", ".join(f"{k} {a!r} / {b!r}" for k, (a, b) in differ.items()))


class PackageSide:
    """The package's trainer set up for one seed at a time: the seed is the
    gymnasium host's `env.init` seed, which the simulator manager holds."""

    def __init__(self, args) -> None:
        self.args = args
        self.seed = None
        self.package = None
        self.work_root = _TMP or tempfile.mkdtemp(prefix="seeded-learning-")

    def build(self, seed: int):
        from orvanta_core.config import TrainerConfig

        if seed != self.seed:
            self.close()
            config = TrainerConfig.model_validate(
                {"env": {"name": "cartpole", "simulator": "orvanta_core.sim.gym_host:CartPole",
                         "init": {"seed": seed}}})
            self.package = Package(os.path.join(self.work_root, f"work-{seed}"), config)
            self.seed = seed
        with rllib_seed(seed):
            return self.package.build(self.args)

    def close(self) -> None:
        if self.package is not None:
            package, self.package, self.seed = self.package, None, None
            stop_platform(sim_mgr=package.trainer.sim_mgr, shutdown_ray=False)


def to_target(label: str, algo, train_once, args) -> tuple[int | None, float, int]:
    """(environment steps when the mean return first reached the target, or
    None; wall time of the iterations; iterations)."""
    clock = TimedIterations(train_once, args.max_iterations)
    try:
        for i, result in clock:
            mean = float(result.get("episode_reward_mean", float("nan")))
            steps = int(result["num_env_steps_sampled"])
            if mean >= args.target:
                log(f"{label}: mean return {mean:.1f} after {steps} steps ({i} iterations), {clock.wall:.1f} s")
                return steps, clock.wall, i
            if i % 10 == 0:
                log(f"{label}: iteration {i}, {steps} steps, mean return {mean:.1f}, {clock.wall:.1f} s")
        log(f"{label}: below {args.target:g} after {args.max_iterations} iterations")
        return None, clock.wall, args.max_iterations
    finally:
        stop_platform(algo, shutdown_ray=False)


def main() -> int:
    import ray

    args = ARGS
    ray.init(address="local", num_cpus=2, include_dashboard=False, log_to_driver=False)
    package = PackageSide(args)
    runs = {"package": {}, "plain": {}, "same-starts": {}}
    try:
        # The package's algorithm gives the settings the plain side copies.
        algo, _ = package.build(args.seeds[0])
        pkg_config, pkg_network, pkg_settings = algo.config, network(algo), settings(algo)
        # Where the package's one environment sits in the run (its seed's place).
        [place] = [p for envs in algo.workers.foreach_env(lambda env: env.draw_place) for p in envs]
        stop_platform(algo, shutdown_ray=False)

        def build(side, seed):
            if side == "package":
                algo, train_once = package.build(seed)
                check_same(pkg_settings | {"seed": seed}, settings(algo))
                return algo, train_once
            if side == "plain":
                with rllib_seed(seed):
                    algo, train_once = plain_build(pkg_config, pkg_network, "CartPole-v1")
            else:
                config = plain_config(pkg_config, PlacedCartPole, {"seed": seed, "place": list(place)},
                                      pkg_network[0])
                algo = config.environment(disable_env_checking=True).debugging(seed=seed).build()
                train_once = algo.train
            check_same(pkg_settings | {"seed": seed}, settings(algo))
            return algo, train_once

        sides = ("package", "plain") if args.only is None else (args.only,)
        if args.same_starts:
            sides += ("same-starts",)
        if args.warmup:
            for side in sides:
                algo, train_once = build(side, args.seeds[0])
                warm_up(side, algo, train_once, args.warmup)
        for k, seed in enumerate(args.seeds):
            for side in (sides if k % 2 == 0 else sides[::-1]):
                algo, train_once = build(side, seed)
                runs[side][seed] = to_target(f"{side} seed {seed}", algo, train_once, args)
    finally:
        try:
            package.close()
        finally:
            stop_platform(close_historian=True, remove=_TMP)

    s = pkg_settings
    print(f"CartPole-v1 to a mean return of {args.target:g}, seeded (batch {s['train_batch_size']}, minibatch "
          f"{s['sgd_minibatch_size']}, {s['num_sgd_iter']} epochs, lr {s['lr']:g}, gamma {s['gamma']:g}, "
          f"fragment {s['rollout_fragment_length']}, {s['num_rollout_workers']} rollout worker(s), layers "
          f"{s['model.fcnet_hiddens']} {'shared' if s['shared policy and value layers'] else 'separate'}, "
          f"{s['parameters']} parameters on both sides; settings checked equal):")
    medians = {}
    for side, per_seed in runs.items():
        if not per_seed:
            continue
        cells = [f"seed {seed}: " + (f"{steps:,} steps {wall:5.1f} s" if steps is not None else
                                     f"not reached ({wall:.1f} s)")
                 for seed, (steps, wall, _) in sorted(per_seed.items())]
        steps = [v[0] if v[0] is not None else float("inf") for v in per_seed.values()]
        walls = [v[1] if v[0] is not None else float("inf") for v in per_seed.values()]
        medians[side] = (statistics.median(steps), statistics.median(walls))
        print(f"  {side:11s} " + "   ".join(cells) + f"   median {medians[side][0]:,.0f} steps, "
              f"{medians[side][1]:.1f} s")
    if "package" in medians and "plain" in medians and float("inf") not in (*medians["package"], *medians["plain"]):
        steps = medians["package"][0] / medians["plain"][0]
        wall = medians["package"][1] / medians["plain"][1]
        print(f"  package / plain (medians): steps {steps:.2f} (target <= 1.05: "
              f"{'meets' if steps <= 1.05 else 'ABOVE'}), wall time {wall:.2f} (target <= 1.0: "
              f"{'meets' if wall <= 1.0 else 'ABOVE'})")
    elif "package" in medians and "plain" in medians:
        print("  package / plain (medians): no ratio, a median run did not reach the target")
    if "same-starts" in medians and "package" in medians:
        cells = [f"seed {seed}: {run[0] - runs['package'][seed][0]:+,}"
                 for seed, run in sorted(runs["same-starts"].items())
                 if run[0] is not None and runs["package"].get(seed, (None,))[0] is not None]
        print("  same-starts (plain RLlib on the package's episode starts) minus package, steps: " +
              ("   ".join(cells) or "none to compare"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
