"""Time to learn: CartPole-v1 served through the gymnasium host and trained by
the package, against plain RLlib PPO on gymnasium's CartPole-v1 with the same
settings, until the mean episode return reaches the target (195).

Both sides train with the settings the package builds for the skill (batch,
minibatch, SGD iterations, learning rate, model, workers, environments per
worker); the plain side copies them from the package's built algorithm. The
two sides take turns (which starts alternates over `--repeats`), and each
run's wall time counts its training iterations only (not the algorithm's
build). Printed: every run's time and iterations, and the median of the
package's times over the plain side's.

Run from any directory against the installed package (or one on PYTHONPATH):
    python <repo>/bench/time_to_learn.py [--repeats 3] [--target 195]
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time


def parse_args(argv=None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeats", type=int, default=3, help="runs per side (default 3)")
    ap.add_argument("--target", type=float, default=195.0, help="mean episode return to reach (default 195)")
    ap.add_argument("--batch-size", type=int, default=2000, help="train batch size (default 2000)")
    ap.add_argument("--lr", type=float, default=3e-4, help="learning rate (default 3e-4)")
    ap.add_argument("--envs-per-worker", type=int, default=1, help="environments per rollout worker (default 1)")
    ap.add_argument("--max-iterations", type=int, default=200, help="give up after this many iterations")
    ap.add_argument("--cores", type=int, default=2, help="pin to this many of the allowed CPUs (0: leave alone)")
    ap.add_argument("--telemetry", choices=("file", "off"), default="file")
    return ap.parse_args(argv)


ARGS = parse_args() if __name__ == "__main__" else None
_TMP = tempfile.mkdtemp(prefix="time-to-learn-") if ARGS is not None else None
if ARGS is not None:
    _allowed = sorted(os.sched_getaffinity(0))
    if ARGS.cores and len(_allowed) > ARGS.cores:
        os.sched_setaffinity(0, _allowed[-ARGS.cores:])
    os.environ["ORVANTA_HISTORIAN_MONIKER"] = "off" if ARGS.telemetry == "off" else "file://" + _TMP
    os.environ.setdefault("ORVANTA_LOG_LEVEL", "WARNING")

from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher  # noqa: E402
from orvanta_core.config import TrainerConfig  # noqa: E402
from orvanta_core.utils.async_util import async_to_sync  # noqa: E402

CART = "orvanta_core.sim.gym_host:CartPole"


def log(msg: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def skill_config(args) -> dict:
    return {
        "resources": {"workers": 1, "envs_per_worker": args.envs_per_worker, "num_cpus_per_worker": 0,
                      "learner_workers": 0},
        "learning": {"train_batch_size": args.batch_size, "learning_rate": args.lr, "training_cycles": 10**6},
        "model": {"fc_layers": [64, 64]},
    }


class Package:
    """A trainer's simulator manager and environment factory for CartPole."""

    def __init__(self, work_dir: str) -> None:
        from ray.rllib.models import ModelCatalog

        from orvanta_train.model.maskednet import TorchActionMask
        from orvanta_train.trainer.trainer import Trainer

        self.config = TrainerConfig.model_validate(
            {"env": {"name": "cartpole", "simulator": CART, "init": {}}, "active_working_directory": work_dir})
        trainer = Trainer(self.config.model_dump())
        trainer.sim_mgr = trainer._init_sim_mgr(trainer.config)
        trainer.arena_factory = trainer._init_arena_factory(trainer.sim_mgr)
        ModelCatalog.register_custom_model("orvanta_action_masking_model", TorchActionMask)
        self.trainer = trainer

    def build(self, args):
        from orvanta_train.trainer.make_tutor import make_tutor

        skill = Skill("balance", teacher=SkillTeacher, skill_config=skill_config(args))
        agent = Agent("cart", sensors=[Sensor("observation")], nodes=[skill], top_skill="balance")
        async_to_sync(agent.init)()
        tutor = make_tutor(agent, skill, self.trainer.config)
        algo = tutor.create_or_restore_ray_algo()
        tutor.algo = algo
        tutor.update_skill_from_algo(algo, skill)
        kind, name = type(skill).__name__, skill.get_name()
        cycle = iter(range(10**6))
        return algo, lambda: tutor.train_step(algo, kind, name, 10**6, next(cycle))

    def close(self) -> None:
        import ray

        try:
            ray.get(self.trainer.sim_mgr.stop_all.remote(), timeout=30)
        finally:
            self.trainer.sim_mgr.terminate.remote()


def plain_build(pkg):
    from ray.rllib.algorithms.ppo import PPOConfig

    algo = (
        PPOConfig()
        .experimental(_enable_new_api_stack=pkg._enable_new_api_stack,
                      _disable_preprocessor_api=pkg._disable_preprocessor_api)
        .rollouts(num_rollout_workers=pkg.num_rollout_workers, num_envs_per_worker=pkg.num_envs_per_worker,
                  rollout_fragment_length=pkg.rollout_fragment_length)
        .resources(num_learner_workers=pkg.num_learner_workers, num_cpus_per_worker=pkg.num_cpus_per_worker)
        .training(gamma=pkg.gamma, lr=pkg.lr, train_batch_size=pkg.train_batch_size,
                  sgd_minibatch_size=pkg.sgd_minibatch_size, num_sgd_iter=pkg.num_sgd_iter,
                  grad_clip=pkg.grad_clip, grad_clip_by=pkg.grad_clip_by,
                  model={"fcnet_hiddens": list(pkg.model["fcnet_hiddens"]), "_disable_preprocessor_api": True})
        .environment(env="CartPole-v1")
        .framework("torch")
        .build()
    )
    return algo, algo.train


def time_to_target(label, algo, train_once, args) -> tuple[float, int, float]:
    """Wall time of the iterations until the mean return reaches the target."""
    wall = 0.0
    mean = float("nan")
    try:
        for i in range(1, args.max_iterations + 1):
            start = time.perf_counter()
            result = train_once()
            wall += time.perf_counter() - start
            mean = float(result.get("episode_reward_mean", float("nan")))
            if i % 5 == 0:
                log(f"{label}: iteration {i}, mean return {mean:.1f}, {wall:.1f} s")
            if mean >= args.target:
                log(f"{label}: mean return {mean:.1f} after {i} iterations, {wall:.1f} s")
                return wall, i, mean
        log(f"{label}: mean return {mean:.1f} still below {args.target} after {args.max_iterations} iterations")
        return float("inf"), args.max_iterations, mean
    finally:
        algo.stop()


def main() -> int:
    import ray

    args = ARGS
    ray.init(address="local", num_cpus=2, include_dashboard=False, log_to_driver=False)
    package = None
    times = {"package": [], "plain": []}
    try:
        package = Package(os.path.join(_TMP, "work"))
        for k in range(args.repeats):
            order = ("package", "plain") if k % 2 == 0 else ("plain", "package")
            for side in order:
                if side == "package":
                    algo, train_once = package.build(args)
                    pkg_config = algo.config
                else:  # the first run of all is the package's, whose settings the plain side takes
                    algo, train_once = plain_build(pkg_config)
                wall, iterations, mean = time_to_target(f"{side} run {k + 1}", algo, train_once, args)
                times[side].append(wall)
        print(f"CartPole-v1 to a mean return of {args.target:g} (batch {args.batch_size}, lr {args.lr:g}, "
              f"{args.envs_per_worker} env(s) per worker), wall time of the training iterations:")
        for side, values in times.items():
            print(f"  {side:8s} " + "  ".join(f"{v:6.1f} s" for v in values) + f"   median {statistics.median(values):.1f} s")
        ratio = statistics.median(times["package"]) / statistics.median(times["plain"])
        print(f"  package / plain (medians) {ratio:.2f}   target <= 1.0: {'meets' if ratio <= 1.0 else 'ABOVE'}")
    finally:
        if package is not None:
            package.close()
        ray.shutdown()
        from orvanta_core.telemetry import telemetry_historian

        telemetry_historian.close()
        shutil.rmtree(_TMP, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
