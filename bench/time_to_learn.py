"""Time to learn: the package against plain RLlib PPO with the same settings.

`--task cartpole` (the default): CartPole-v1 served through the gymnasium host
and trained by the package, against plain RLlib PPO on gymnasium's CartPole-v1,
until the mean episode return reaches the target (195).

`--task acrobot`: the same for Acrobot-v1 (target -100; gymnasium's time limit
of 500 steps keeps a return from falling below -500).

Both gymnasium tasks also print each run's longest episode, which the
environment's time limit (500 steps for both) bounds on either side.

`--task example`: the bundled example agent (examples/grid_reach_agent, skill
"reach" over its scenarios) trained by the package's skill trainer until
the skill has mastered every scenario, against plain RLlib PPO on a gymnasium
wrapper of the same GridReach simulator behind a simulator host reached
through the SDK client. The wrapper gives the policy what the example teacher
gives it (offset and distance to the target, the teacher's reward shaping; an
episode ends when the walker reaches the target, or, truncated, at the
simulator's step limit, as in the package's environment) and follows the
package's curriculum rule: every environment counts its successes, after each
training iteration one with more than 100 moves on to the next scenario (or,
on the last, counts as mastered) and starts counting again; a run ends once
any environment has mastered the last scenario, read after every iteration as
the trainer reads it. The example masks moves into a wall; plain PPO's model
has no masking, so the plain side learns without the masks.

Both sides train with the settings the package builds for the skill (batch,
minibatch, SGD iterations, learning rate, model, workers, environments per
worker), and the same network: the package's module shares its policy and
value layers, where plain PPO keeps them apart by default, so the plain side
is given shared ones too, and the two modules' parameter counts are checked to
match. The plain side copies all this from the package's built algorithm. The
two sides take turns (which starts alternates over `--repeats`) after an
untimed warm-up of each (`--warmup` iterations, in an algorithm of its own:
the first run in a process otherwise pays for what the process does once),
and each run's wall time counts its training iterations only (not the
algorithm's build). Printed: every run's time and iterations, and the median of the
package's times over the plain side's.

Run from any directory against the installed package (or one on PYTHONPATH):
    python <repo>/bench/time_to_learn.py [--repeats 3] [--target 195]
    python <repo>/bench/time_to_learn.py --task acrobot [--repeats 1]
    python <repo>/bench/time_to_learn.py --task example [--repeats 2] [--batch-size 400]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys

from bench_platform_utils import (PATHS, TimedIterations, build_skill_algo, log, put_on_path, refuse_below,
                                  set_up_process, start_host, start_trainer, stop_platform, stop_process, warm_up)


def parse_args(argv=None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--task", choices=("cartpole", "acrobot", "example"), default="cartpole",
                    help="cartpole (default), acrobot: to a mean return; example: the example agent until "
                         "it has mastered every scenario")
    ap.add_argument("--repeats", type=int, default=3, help="runs per side (default 3)")
    ap.add_argument("--target", type=float, default=None,
                    help="mean episode return to reach (default 195 for cartpole, -100 for acrobot)")
    ap.add_argument("--batch-size", type=int, default=None,
                    help="train batch size (default 2000 for cartpole and acrobot; for example 400, as "
                         "examples/train_grid_reach.py trains)")
    ap.add_argument("--lr", type=float, default=None,
                    help="learning rate (default 3e-4 for cartpole and acrobot; for example the agent's own)")
    ap.add_argument("--envs-per-worker", type=int, default=1, help="environments per rollout worker (default 1)")
    ap.add_argument("--max-iterations", type=int, default=200, help="give up after this many iterations")
    ap.add_argument("--cores", type=int, default=2, help="pin to this many of the allowed CPUs (0: leave alone)")
    ap.add_argument("--telemetry", choices=("file", "off"), default="file")
    ap.add_argument("--warmup", type=int, default=1,
                    help="untimed iterations of each side before the measured runs (default 1; 0: none)")
    args = ap.parse_args(argv)
    refuse_below(ap, args, 0, ("warmup",))
    refuse_below(ap, args, 1, ("repeats", "envs_per_worker", "max_iterations"))
    gym_task = args.task in GYM_TASKS
    if args.batch_size is None:
        args.batch_size = 2000 if gym_task else 400
    if args.lr is None and gym_task:
        args.lr = 3e-4
    if args.target is None and gym_task:
        args.target = GYM_TASKS[args.task][2]
    return args


# task: (simulator served by the gymnasium host, gymnasium id, default target)
GYM_TASKS = {
    "cartpole": ("orvanta_core.sim.gym_host:CartPole", "CartPole-v1", 195.0),
    "acrobot": ("orvanta_core.sim.gym_host:Acrobot", "Acrobot-v1", -100.0),
}


ARGS = parse_args() if __name__ == "__main__" else None
# The driver reads the network of a built algorithm with train_throughput's
# `network`, whatever the task; only the example's workers need the paths
# (the example agent and the bench's own modules).
put_on_path()
_TMP = (set_up_process("time-to-learn-", ARGS.telemetry, PATHS if ARGS.task == "example" else None,
                       cores=ARGS.cores) if ARGS is not None else None)

import gymnasium as gym  # noqa: E402
import numpy as np  # noqa: E402
from ray.rllib.env.apis.task_settable_env import TaskSettableEnv  # noqa: E402

from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher  # noqa: E402
from orvanta_core.networking.client import make  # noqa: E402
from orvanta_core.config import TrainerConfig  # noqa: E402
from orvanta_core.utils.async_util import async_to_sync  # noqa: E402
from train_throughput import network  # noqa: E402


def skill_config(args) -> dict:
    return {
        "resources": {"workers": 1, "envs_per_worker": args.envs_per_worker, "num_cpus_per_worker": 0,
                      "learner_workers": 0},
        "learning": {"train_batch_size": args.batch_size, "learning_rate": args.lr, "training_cycles": 10**6},
        "model": {"fc_layers": [64, 64]},
    }


class Package:
    """A trainer's simulator manager and environment factory (for the
    gymnasium task `task` unless another trainer configuration is given)."""

    def __init__(self, work_dir: str, config: TrainerConfig | None = None, task: str = "cartpole") -> None:
        if config is None:
            config = TrainerConfig.model_validate(
                {"env": {"name": task, "simulator": GYM_TASKS[task][0], "init": {}}})
        self.work_dir = work_dir
        self.runs = 0
        self.trainer = start_trainer(config, work_dir)

    def _tutor(self, agent, skill):
        """What SkillTrainer.train does before its cycles: (tutor, algorithm, one cycle)."""
        async_to_sync(agent.init)()
        return build_skill_algo(self.trainer, agent, skill, 10**6)

    def build(self, args):
        skill = Skill("control", teacher=SkillTeacher, skill_config=skill_config(args))
        agent = Agent(args.task, sensors=[Sensor("observation")], nodes=[skill], top_skill="control")
        _, algo, train_step = self._tutor(agent, skill)
        return algo, train_step

    def build_example(self, args):
        """The example agent's skill "reach" as its skill trainer trains it:
        (algorithm, one cycle, has the driver's skill mastered every scenario)."""
        from grid_reach_agent import build_agent

        agent = build_agent(training_cycles=10**6, train_batch_size=args.batch_size)
        skill = agent.get_node_by_name("reach")
        skill.skill_config.resources.envs_per_worker = args.envs_per_worker
        if args.lr is not None:
            skill.skill_config.learning.learning_rate = args.lr
        # A checkpoint left by an earlier run (or in the working directory)
        # would be restored: every run starts from scratch.
        self.runs += 1
        skill.set_checkpoint_directory(os.path.join(self.work_dir, f"checkpoints-{self.runs}", "reach"))
        tutor, algo, train_step = self._tutor(agent, skill)

        def train_once():
            result = train_step()
            # What the trainer does after each cycle: the driver's skill takes
            # over the progress of the most advanced environment.
            per_runner = algo.workers.foreach_env(tutor.get_progress_from_env)
            pairs = [p for envs in per_runner for p in envs]
            if pairs:
                best = max(idx for idx, _ in pairs)
                for _ in range(skill.get_scenarios_current_idx(), best):
                    skill.move_to_next_scenario()
                if any(done for _, done in pairs):
                    skill.done_training = True
            return result

        return algo, train_once, lambda: (skill.get_scenarios_current_idx(), skill.is_done_training())

    def close(self) -> None:
        stop_platform(sim_mgr=self.trainer.sim_mgr, shutdown_ray=False)


def same_network(pkg_network, algo) -> None:
    """Refuses a plain algorithm whose network is not the package's:
    `pkg_network` is `train_throughput.network` of the package's algorithm."""
    shared, parameters = network(algo)
    if (shared, parameters) != tuple(pkg_network):
        algo.stop()
        raise RuntimeError(f"the plain side builds another network than the package: {parameters} parameters "
                           f"({'shared' if shared else 'separate'} policy and value layers) against "
                           f"{pkg_network[1]} ({'shared' if pkg_network[0] else 'separate'})")


def plain_build(pkg, pkg_network, env_id: str):
    from ray.rllib.algorithms.ppo import PPOConfig

    model = {"fcnet_hiddens": list(pkg.model["fcnet_hiddens"]), "_disable_preprocessor_api": True,
             "vf_share_layers": pkg_network[0]}
    algo = (
        PPOConfig()
        .experimental(_enable_new_api_stack=pkg._enable_new_api_stack,
                      _disable_preprocessor_api=pkg._disable_preprocessor_api)
        .rollouts(num_rollout_workers=pkg.num_rollout_workers, num_envs_per_worker=pkg.num_envs_per_worker,
                  rollout_fragment_length=pkg.rollout_fragment_length)
        .resources(num_learner_workers=pkg.num_learner_workers, num_cpus_per_worker=pkg.num_cpus_per_worker)
        .training(gamma=pkg.gamma, lr=pkg.lr, train_batch_size=pkg.train_batch_size,
                  sgd_minibatch_size=pkg.sgd_minibatch_size, num_sgd_iter=pkg.num_sgd_iter,
                  grad_clip=pkg.grad_clip, grad_clip_by=pkg.grad_clip_by, model=model)
        .environment(env=env_id)
        .framework("torch")
        .build()
    )
    same_network(pkg_network, algo)
    return algo, algo.train


class GridReachTaskGym(TaskSettableEnv):
    """The example's GridReach behind a simulator host, reached through the SDK
    client, as the example teacher shows it to the policy; with the package's
    per-environment success counter and scenario progress. The driver starts
    one host per environment slot (`env_config["addresses"]`)."""

    def __init__(self, env_config) -> None:
        from grid_reach_agent.agent import GRID_SIZE

        self.grid_size = GRID_SIZE
        self.scenarios = list(env_config["scenarios"])
        self.scenario_idx = 0
        self.done_training = False
        self.success_counter = 0
        reach = float(2 * (GRID_SIZE - 1))
        self.observation_space = gym.spaces.Box(-reach, reach, (3,), np.float32)
        self.action_space = gym.spaces.Discrete(4)
        per_worker = int(env_config.get("envs_per_worker", 1))
        worker = getattr(env_config, "worker_index", None)
        slot = 0 if worker is None else (max(worker, 1) - 1) * per_worker + env_config.vector_index
        self.client = make("bench-plain", f"plain-{slot}", f"plain-{slot}-{os.getpid()}",
                           env_config["addresses"][slot], dict(env_config["init"]), None)
        self.task = None
        self.set_task(self.scenarios[0])

    def _view(self, sensors):
        off = np.asarray(sensors["target"], np.float32) - np.asarray(sensors["position"], np.float32)
        distance = np.float32(np.abs(off).sum())
        return np.append(off, distance).astype(np.float32), float(distance)

    def reset(self, *, seed=None, options=None):
        sensors, _ = async_to_sync(self.client.reset)()
        return self._view(sensors)[0], {}

    def step(self, action):
        sensors, sim_reward, sim_terminated, sim_truncated, _ = async_to_sync(self.client.step)(int(action))
        obs, distance = self._view(sensors)
        # ReachTeacher: reward shaped by the distance still to go, success at
        # distance 0; success or the simulator's termination ends the episode,
        # and otherwise its truncation (the step limit) does, as truncated.
        reward = float(sim_reward) - 0.02 * distance / self.grid_size
        success = distance == 0.0
        if success:
            self.success_counter += 1
        terminated = bool(success or sim_terminated)
        return obs, reward, terminated, bool(sim_truncated) and not terminated, {}

    def move_to_next_scenario(self) -> None:
        if self.scenario_idx + 1 < len(self.scenarios):
            self.scenario_idx += 1
        else:
            self.done_training = True

    def get_task(self):
        return self.task

    def set_task(self, task) -> None:
        async_to_sync(self.client.set_scenario)(task)
        self.task = task

    def close(self) -> None:
        async_to_sync(self.client.close)()


def plain_curriculum(train_results, env, env_ctx):
    """The package's curriculum rule, run by RLlib on every environment after
    each training iteration."""
    if env.success_counter > 100:
        env.move_to_next_scenario()
        env.success_counter = 0
    return env.scenarios[env.scenario_idx]


def plain_example_build(pkg, pkg_network, args):
    """Plain PPO with the package's settings `pkg` and network on GridReachTaskGym:
    (algorithm, one iteration, progress, stop the hosts)."""
    from grid_reach_agent import build_trainer_config
    from grid_reach_agent.agent import SCENARIOS, SIMULATOR
    from train_throughput import plain_config

    hosts = [start_host(SIMULATOR) for _ in range(max(pkg.num_rollout_workers, 1) * pkg.num_envs_per_worker)]

    def stop_hosts():
        for proc, _ in hosts:
            stop_process(proc)

    env_config = {"init": dict(build_trainer_config().env.init), "scenarios": SCENARIOS,
                  "addresses": [a for _, a in hosts], "envs_per_worker": pkg.num_envs_per_worker}
    try:
        config = plain_config(pkg, GridReachTaskGym, env_config, pkg_network[0])
        algo = config.environment(env_task_fn=plain_curriculum).build()
        same_network(pkg_network, algo)
    except BaseException:
        stop_hosts()
        raise
    state = {"idx": 0, "done": False}

    def train_once():
        result = algo.train()
        # The trainer's reading: the most advanced environment counts.
        per_runner = algo.workers.foreach_env(lambda env: (env.scenario_idx, env.done_training))
        pairs = [p for envs in per_runner for p in envs]
        if pairs:
            state["idx"] = max(state["idx"], max(idx for idx, _ in pairs))
            state["done"] = state["done"] or any(done for _, done in pairs)
        return result

    return algo, train_once, lambda: (state["idx"], state["done"]), stop_hosts


def time_to_mastery(label, algo, train_once, progress, args, cleanup=None) -> tuple[float, int, bool]:
    """Wall time of the iterations until every scenario is mastered."""
    clock = TimedIterations(train_once, args.max_iterations)
    seen = 0
    try:
        for i, result in clock:
            idx, done = progress()
            if i % 5 == 0 or idx != seen or done:
                log(f"{label}: iteration {i}, scenario {idx + 1}, mean return "
                    f"{float(result.get('episode_reward_mean', float('nan'))):.2f}, mean episode length "
                    f"{float(result.get('episode_len_mean', float('nan'))):.1f}, {clock.wall:.1f} s")
            seen = idx
            if done:
                log(f"{label}: every scenario mastered after {i} iterations, {clock.wall:.1f} s")
                return clock.wall, i, True
        log(f"{label}: not mastered after {args.max_iterations} iterations (scenario {seen + 1}), "
            f"{clock.wall:.1f} s")
        return clock.wall, args.max_iterations, False
    finally:
        stop_platform(algo, cleanup=cleanup, shutdown_ray=False)


def main_example(args) -> None:
    from grid_reach_agent import build_trainer_config

    runs = {"package": [], "plain": []}
    package = Package(os.path.join(_TMP, "work"), build_trainer_config())
    try:
        if args.warmup:
            algo, train_once, _ = package.build_example(args)
            pkg_config, pkg_network = algo.config, network(algo)
            warm_up("package", algo, train_once, args.warmup)
            algo, train_once, _, cleanup = plain_example_build(pkg_config, pkg_network, args)
            warm_up("plain", algo, train_once, args.warmup, cleanup)
        for k in range(args.repeats):
            order = ("package", "plain") if k % 2 == 0 else ("plain", "package")
            for side in order:
                cleanup = None
                if side == "package":
                    algo, train_once, progress = package.build_example(args)
                    pkg_config, pkg_network = algo.config, network(algo)
                else:  # the first run of all is the package's, whose settings the plain side takes
                    algo, train_once, progress, cleanup = plain_example_build(pkg_config, pkg_network, args)
                runs[side].append(time_to_mastery(f"{side} run {k + 1}", algo, train_once, progress, args, cleanup))
    finally:
        package.close()
    lr = f"lr {args.lr:g}" if args.lr is not None else f"lr {pkg_config.lr:g} (the agent's own)"
    from grid_reach_agent.agent import SCENARIOS

    print(f"Example agent (grid_reach_agent, skill \"reach\", {len(SCENARIOS)} scenarios) until every scenario "
          "is mastered "
          f"(batch {args.batch_size}, {lr}, {args.envs_per_worker} env(s) per worker"
          f"; {pkg_network[1]} parameters on both sides), wall time of the "
          f"training iterations:")
    medians = {}
    for side, values in runs.items():
        cells = [f"{w:6.1f} s ({n} it)" if ok else f"not mastered ({n} it, {w:.1f} s)" for w, n, ok in values]
        times = [w if ok else float("inf") for w, _, ok in values]
        medians[side] = statistics.median(times)
        print(f"  {side:8s} " + "  ".join(cells) + f"   median {medians[side]:.1f} s")
    if all(m != float("inf") for m in medians.values()):
        ratio = medians["package"] / medians["plain"]
        print(f"  package / plain (medians) {ratio:.2f}   target <= 1.0: {'meets' if ratio <= 1.0 else 'ABOVE'}")
    else:
        print("  package / plain (medians): no ratio, a median run did not master every scenario")


def time_to_target(label, algo, train_once, args) -> tuple[float, int, float, int]:
    """Wall time of the iterations until the mean return reaches the target;
    also the longest episode seen."""
    clock = TimedIterations(train_once, args.max_iterations)
    mean = float("nan")
    longest = 0
    try:
        for i, result in clock:
            mean = float(result.get("episode_reward_mean", float("nan")))
            longest = max([longest, *result.get("hist_stats", {}).get("episode_lengths", [])])
            if i % 5 == 0:
                log(f"{label}: iteration {i}, mean return {mean:.1f}, longest episode {longest}, "
                    f"{clock.wall:.1f} s")
            if mean >= args.target:
                log(f"{label}: mean return {mean:.1f} after {i} iterations, {clock.wall:.1f} s")
                return clock.wall, i, mean, longest
        log(f"{label}: mean return {mean:.1f} still below {args.target} after {args.max_iterations} iterations")
        return float("inf"), args.max_iterations, mean, longest
    finally:
        stop_platform(algo, shutdown_ray=False)


def main() -> int:
    import ray

    args = ARGS
    ray.init(address="local", num_cpus=2, include_dashboard=False, log_to_driver=False)
    package = None
    times = {"package": [], "plain": []}
    runs = {"package": [], "plain": []}
    try:
        if args.task == "example":
            main_example(args)
            return 0
        _, env_id, _ = GYM_TASKS[args.task]
        package = Package(os.path.join(_TMP, "work"), task=args.task)
        if args.warmup:
            algo, train_once = package.build(args)
            pkg_config, pkg_network = algo.config, network(algo)
            warm_up("package", algo, train_once, args.warmup)
            algo, train_once = plain_build(pkg_config, pkg_network, env_id)
            warm_up("plain", algo, train_once, args.warmup)
        for k in range(args.repeats):
            order = ("package", "plain") if k % 2 == 0 else ("plain", "package")
            for side in order:
                if side == "package":
                    algo, train_once = package.build(args)
                    pkg_config, pkg_network = algo.config, network(algo)
                else:  # the first run of all is the package's, whose settings the plain side takes
                    algo, train_once = plain_build(pkg_config, pkg_network, env_id)
                wall, iterations, mean, longest = time_to_target(f"{side} run {k + 1}", algo, train_once, args)
                times[side].append(wall)
                runs[side].append((wall, iterations, mean, longest))
        limit = gym.spec(env_id).max_episode_steps
        print(f"{env_id} to a mean return of {args.target:g} (batch {args.batch_size}, lr {args.lr:g}, "
              f"{args.envs_per_worker} env(s) per worker"
              f"; {pkg_network[1]} parameters on both sides), "
              "wall time of the training iterations (iterations, final mean return, longest episode):")
        for side, values in runs.items():
            cells = [(f"{w:6.1f} s" if w != float("inf") else "not reached") + f" ({n} it, {m:.1f}, {longest})"
                     for w, n, m, longest in values]
            print(f"  {side:8s} " + "  ".join(cells) + f"   median {statistics.median(times[side]):.1f} s")
        longest = max(x[3] for values in runs.values() for x in values)
        print(f"  longest episode {longest} steps; gymnasium's limit {limit}: "
              f"{'kept' if limit is None or longest <= limit else 'EXCEEDED'}")
        medians = [statistics.median(times[side]) for side in ("package", "plain")]
        if float("inf") in medians:
            print("  package / plain (medians): no ratio, a median run did not reach the target")
        else:
            ratio = medians[0] / medians[1]
            print(f"  package / plain (medians) {ratio:.2f}   target <= 1.0: {'meets' if ratio <= 1.0 else 'ABOVE'}")
    finally:
        stop_platform(sim_mgr=None if package is None else package.trainer.sim_mgr, close_historian=True,
                      remove=_TMP)
    return 0


if __name__ == "__main__":
    sys.exit(main())
