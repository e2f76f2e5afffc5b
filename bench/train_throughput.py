"""Training throughput of the package against plain RLlib PPO on the same simulator.

Measured side by side in one run on a local Ray (2 CPUs):

  (a)  the package: the example agent's skill "reach" trained by the skill
       trainer `make_tutor` gives, with the simulator manager and environment
       factory set up by the `Trainer`'s own start-up steps; each iteration is
       one `train_step` of the skill trainer (RLlib's `train()` plus the
       trainer's per-cycle work);
  (b1) plain RLlib PPO with the same settings on a gymnasium wrapper of
       `GridReach` running in the environment's process;
  (b2) the same, the wrapper talking to a `GridReach` host process
       (`python -m orvanta_core.sim.serve`) over loopback through the SDK's
       simulator client.

The plain runs take every setting that decides the work of an iteration from
the package's built algorithm (batch and minibatch sizes, SGD iterations,
fragment length, model layers, workers, envs per worker, API-stack flags); the
wrappers give the policy what the example skill's teacher gives it (offset and
distance to the target), shape the reward the same way and end an episode on
arrival, like the package's environment, which ignores the simulator's
truncation. Throughput is env steps sampled per second of wall time over N
iterations after one warm-up iteration; the three algorithms take their
iterations in turn, so drift hits all alike. The sampling share (RLlib's
sample timer) is shown too.

Before the training runs, the per-step cost of `EnvOrvanta.step` (example
agent's skill) is set against the (b2) wrapper's step and the raw client's
step on one simulator, the way bench/arena_step.py measures it (its helpers
are reused), walking left and right along the bottom row so no episode ends.

Telemetry writes files under a temporary directory as in a training run
(`--telemetry off` switches it off everywhere). Package log lines are shown
from WARNING up (`--verbose` for INFO). The process and all it starts (Ray,
workers, simulators) are pinned to two of the allowed CPUs (`--cores`): torch
otherwise sizes its thread pools on every core of the machine, and the learner
and the rollout worker then fight over them.

Run: PYTHONPATH=src:examples python bench/train_throughput.py [--iterations N] [--batch-size B]
"""

from __future__ import annotations

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
# The package, the example agent and bench/arena_step.py; Ray workers and
# simulator processes get the same path.
_PATHS = [os.path.join(REPO, "src"), os.path.join(REPO, "examples"), HERE]


def parse_args(argv=None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--iterations", type=int, default=8, help="measured training iterations per run (default 8)")
    ap.add_argument("--batch-size", type=int, default=1000,
                    help="train batch size in env steps (default 1000, the example agent's own)")
    ap.add_argument("--step-rounds", type=int, default=5, help="interleaved rounds of the per-step comparison")
    ap.add_argument("--step-count", type=int, default=1000, help="steps per round of the per-step comparison")
    ap.add_argument("--skip-steps", action="store_true", help="leave out the per-step comparison")
    ap.add_argument("--telemetry", choices=("file", "off"), default="file",
                    help="telemetry of the package: files in a temporary directory (default) or off")
    ap.add_argument("--cores", type=int, default=2,
                    help="pin this process and everything it starts to this many of the allowed CPUs "
                         "(default 2; 0 leaves the affinity alone)")
    ap.add_argument("--verbose", action="store_true", help="show the package's INFO log lines")
    args = ap.parse_args(argv)
    if args.cores < 0:
        ap.error(f"--cores must be 0 or more, got {args.cores}")
    for name in ("iterations", "batch_size", "step_rounds", "step_count"):
        value = getattr(args, name)
        if value < 1:
            ap.error(f"--{name.replace('_', '-')} must be at least 1, got {value}")
    return args


ARGS = parse_args() if __name__ == "__main__" else None
# Telemetry and the simulator manager's work directory; made only for a run.
_TMP = tempfile.mkdtemp(prefix="train-throughput-") if ARGS is not None else None
for _p in reversed(_PATHS):
    if _p not in sys.path:
        sys.path.insert(0, _p)
if ARGS is not None:
    os.environ["PYTHONPATH"] = os.pathsep.join(
        dict.fromkeys(_PATHS + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    # Before torch and Ray start: their thread pools size themselves on the
    # CPUs this process may use, and Ray's processes inherit the mask.
    _allowed = sorted(os.sched_getaffinity(0))
    if ARGS.cores and len(_allowed) > ARGS.cores:
        os.sched_setaffinity(0, _allowed[:ARGS.cores])
    # The SDK reads these once, at its first import.
    os.environ["ORVANTA_HISTORIAN_MONIKER"] = "off" if ARGS.telemetry == "off" else "file://" + _TMP
    os.environ.setdefault("ORVANTA_LOG_LEVEL", "INFO" if ARGS.verbose else "WARNING")

import gymnasium as gym  # noqa: E402
import numpy as np  # noqa: E402

from orvanta_core.networking.client import make  # noqa: E402
from orvanta_core.sim.toy import GridReach  # noqa: E402
from orvanta_core.utils.async_util import async_to_sync  # noqa: E402


def log(msg: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


# --------------------------------------------------------------------------- plain wrappers

def reach_view(sensors):
    """The example skill's view of a GridReach sample (offset to the target and
    moves left), and the moves left."""
    offset = np.asarray(sensors["target"], np.float32) - np.asarray(sensors["position"], np.float32)
    distance = np.float32(np.abs(offset).sum())
    return np.append(offset, distance).astype(np.float32), float(distance)


class _ReachGymBase(gym.Env):
    """What both plain wrappers share: spaces, reward shaping, episode end."""

    def __init__(self, env_config) -> None:
        self.env_init = dict(env_config["init"])
        self.scenario = env_config.get("scenario")
        self.size = int(self.env_init.get("size", 5))
        reach = float(2 * (self.size - 1))
        self.observation_space = gym.spaces.Box(-reach, reach, (3,), np.float32)
        self.action_space = gym.spaces.Discrete(4)

    def _result(self, sensors, sim_reward, sim_terminated):
        obs, distance = reach_view(sensors)
        reward = float(sim_reward) - 0.02 * distance / self.size
        # Like the package's environment: the episode ends on arrival; the
        # simulator's truncation is advice and is ignored.
        return obs, reward, bool(sim_terminated) or distance == 0.0, False, {}


class GridReachGym(_ReachGymBase):
    """(b1) GridReach in the environment's own process."""

    def __init__(self, env_config) -> None:
        super().__init__(env_config)
        self.sim = GridReach()
        self.sim.configure(self.env_init)
        self.sim.set_scenario(self.scenario)

    def reset(self, *, seed=None, options=None):
        sensors, _ = self.sim.reset()
        return reach_view(sensors)[0], {}

    def step(self, action):
        sensors, reward, terminated, _, _ = self.sim.step(int(action))
        return self._result(sensors, reward, terminated)


class GridReachClientGym(_ReachGymBase):
    """(b2) GridReach behind a simulator host, reached through the SDK client.

    The driver starts one host per environment slot; `env_config["addresses"]`
    lists them, indexed by the slot this environment fills.
    """

    def __init__(self, env_config) -> None:
        super().__init__(env_config)
        addresses = env_config["addresses"]
        if getattr(env_config, "worker_index", None) is not None:
            per_worker = int(env_config.get("envs_per_worker", 1))
            slot = (max(env_config.worker_index, 1) - 1) * per_worker + env_config.vector_index
        else:
            slot = 0
        self.client = make("bench-plain", f"plain-{slot}", f"plain-{slot}-{os.getpid()}", addresses[slot],
                           self.env_init, None)
        if self.scenario is not None:
            async_to_sync(self.client.set_scenario)(self.scenario)

    def reset(self, *, seed=None, options=None):
        sensors, _ = async_to_sync(self.client.reset)()
        return reach_view(sensors)[0], {}

    def step(self, action):
        sensors, reward, terminated, _, _ = async_to_sync(self.client.step)(int(action))
        return self._result(sensors, reward, terminated)

    def close(self) -> None:
        async_to_sync(self.client.close)()


def stop_process(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# --------------------------------------------------------------------------- per-step cost

def step_costs(rounds: int, steps: int) -> None:
    """EnvOrvanta.step vs the (b2) wrapper's step vs the raw client, one simulator."""
    import arena_step  # bench/arena_step.py: simulator start, stand-in manager, timed loops
    from grid_reach_agent import build_agent, build_trainer_config
    from orvanta_core.config import ClientConfig
    from orvanta_core.telemetry import telemetry_historian
    from orvanta_train.env.arena import EnvOrvanta

    agent = build_agent()
    async_to_sync(agent.init)()
    skill = agent.get_node_by_name("reach")
    # No time limit, so the walk along the bottom row never reaches the target
    # and no episode ends.
    trainer_config = build_trainer_config(max_steps=10**9, seed=0)
    env_init = dict(trainer_config.env.init)
    proc, address = arena_step.start_simulator()
    try:
        config = ClientConfig(id="bench-env", skill=skill, agent=agent, trainer=trainer_config)
        env = EnvOrvanta("bench-run", arena_step.Pool(address), "sim-bench", config)
        env.reset()  # puts the walker on the scenario's start; the others step on from there
        # The same env_init in every hello: a different one would reconfigure the simulator.
        wrapper = GridReachClientGym({"init": env_init, "addresses": [address]})
        client = make("bench-run", "sim-bench", "raw", address, env_init, None)
        runners = {
            "env": lambda: arena_step.run_env(env, steps),
            "gym": lambda: arena_step.run_env(wrapper, steps),
            "raw": lambda: arena_step.run_client(client, steps),
        }

        def measure():
            times = {k: [] for k in runners}
            for _ in range(rounds):  # interleaved; keep the best round
                for name, run in runners.items():
                    times[name].append(run() / steps * 1e6)
            return {k: min(v) for k, v in times.items()}

        def report(label, t):
            print(f"  {label}: EnvOrvanta.step {t['env']:7.1f} us   gym wrapper (b2) step {t['gym']:7.1f} us   "
                  f"raw client step {t['raw']:7.1f} us   EnvOrvanta/wrapper {t['env'] / t['gym']:.2f}")

        print(f"Per-step cost on one GridReach host (best of {rounds} rounds x {steps} steps):")
        if ARGS.telemetry == "file":
            report("telemetry file", measure())
        telemetry_historian.sink = lambda **kw: None
        try:
            report("telemetry off ", measure())
        finally:
            del telemetry_historian.sink
        wrapper.close()
        async_to_sync(client.close)()
        env.close()
    finally:
        stop_process(proc)


# --------------------------------------------------------------------------- training runs

class Run:
    """One algorithm and its measured iterations."""

    def __init__(self, label: str, algo, train_once, cleanup=None) -> None:
        self.label = label
        self.algo = algo
        self.train_once = train_once
        self.cleanup = cleanup
        self.walls: list[float] = []
        self.steps: list[int] = []
        self.samples: list[float] = []
        self.episodes: list[int] = []

    def iterate(self, record: bool) -> None:
        timer = self.algo._timers["sample"]
        sampled_before = timer._total_time
        start = time.perf_counter()
        result = self.train_once()
        wall = time.perf_counter() - start
        if result is None:
            raise RuntimeError(f"{self.label}: the training iteration gave no result")
        steps = int(result["num_env_steps_sampled_this_iter"])
        if record:
            self.walls.append(wall)
            self.steps.append(steps)
            self.samples.append(timer._total_time - sampled_before)
            self.episodes.append(int(result.get("episodes_this_iter", 0)))
        log(f"{self.label}: {'iteration' if record else 'warm-up'} {steps} steps in {wall:.2f} s, "
            f"{result.get('episodes_this_iter', 0)} episodes (mean length {result.get('episode_len_mean', 0):.1f})")

    @property
    def rate(self) -> float:
        return sum(self.steps) / sum(self.walls)

    @property
    def sample_rate(self) -> float:
        return sum(self.steps) / sum(self.samples)

    def close(self) -> None:
        try:
            self.algo.stop()
        finally:
            if self.cleanup:
                self.cleanup()


def build_package_run(iterations: int, batch_size: int, work_dir: str) -> Run:
    import ray
    from grid_reach_agent import build_agent, build_trainer_config
    from orvanta_train.trainer.make_tutor import make_tutor
    from orvanta_train.trainer.trainer import Trainer

    config = build_trainer_config().model_dump()
    config["active_working_directory"] = work_dir
    trainer = Trainer(config)
    # The Trainer's own start-up steps (its init_cluster starts Ray with a
    # runtime environment; here Ray is already up on 2 CPUs).
    trainer.sim_mgr = trainer._init_sim_mgr(trainer.config)
    trainer.arena_factory = trainer._init_arena_factory(trainer.sim_mgr)
    from ray.rllib.models import ModelCatalog
    from orvanta_train.model.maskednet import TorchActionMask
    ModelCatalog.register_custom_model("orvanta_action_masking_model", TorchActionMask)

    cycles = iterations + 1
    agent = build_agent(training_cycles=cycles, train_batch_size=batch_size)
    async_to_sync(agent.init)()
    skill = agent.get_node_by_name("reach")
    tutor = make_tutor(agent, skill, trainer.config)
    # What SkillTrainer.train does before its cycles.
    algo = tutor.create_or_restore_ray_algo()
    tutor.algo = algo
    tutor.update_skill_from_algo(algo, skill)
    kind, name = type(skill).__name__, skill.get_name()
    cycle = iter(range(cycles + 10**6))

    def train_once():
        return tutor.train_step(algo, kind, name, cycles, next(cycle))

    def cleanup():
        try:
            ray.get(trainer.sim_mgr.stop_all.remote(), timeout=30)
        finally:
            trainer.sim_mgr.terminate.remote()

    return Run("(a)  package", algo, train_once, cleanup)


def plain_config(pkg, env_cls, env_config):
    """PPO for `env_cls` with every setting that shapes an iteration taken from
    the package's built configuration `pkg`."""
    from ray.rllib.algorithms.ppo import PPOConfig

    fragment = pkg.rollout_fragment_length
    return (
        PPOConfig()
        .experimental(_enable_new_api_stack=pkg._enable_new_api_stack,
                      _disable_preprocessor_api=pkg._disable_preprocessor_api)
        .rollouts(num_rollout_workers=pkg.num_rollout_workers, num_envs_per_worker=pkg.num_envs_per_worker,
                  remote_worker_envs=pkg.remote_worker_envs, rollout_fragment_length=fragment)
        .resources(num_learner_workers=pkg.num_learner_workers, num_gpus=pkg.num_gpus,
                   num_gpus_per_learner_worker=pkg.num_gpus_per_learner_worker,
                   num_gpus_per_worker=pkg.num_gpus_per_worker, num_cpus_per_worker=pkg.num_cpus_per_worker,
                   num_cpus_per_learner_worker=pkg.num_cpus_per_learner_worker)
        .training(gamma=pkg.gamma, lr=pkg.lr, train_batch_size=pkg.train_batch_size,
                  sgd_minibatch_size=pkg.sgd_minibatch_size, num_sgd_iter=pkg.num_sgd_iter,
                  grad_clip=pkg.grad_clip, grad_clip_by=pkg.grad_clip_by,
                  model={"fcnet_hiddens": list(pkg.model["fcnet_hiddens"]), "_disable_preprocessor_api": True})
        .environment(env=env_cls, env_config=env_config)
        .framework("torch")
    )


def settings_of(algo) -> dict:
    c = algo.config
    return {
        "train_batch_size": c.train_batch_size,
        "sgd_minibatch_size": c.sgd_minibatch_size,
        "num_sgd_iter": c.num_sgd_iter,
        "rollout_fragment_length": c.get_rollout_fragment_length(),
        "num_rollout_workers": c.num_rollout_workers,
        "num_envs_per_worker": c.num_envs_per_worker,
        "fcnet_hiddens": list(c.model["fcnet_hiddens"]),
        "gamma": c.gamma,
        "lr": c.lr,
        "new_api_stack": c._enable_new_api_stack,
        "preprocessor_api_off": c._disable_preprocessor_api,
    }


def build_plain_runs(pkg_algo, runs: list) -> None:
    """Appends (b1) and (b2) to `runs` as each is built, so a failure leaves
    what was built to be closed."""
    import arena_step
    from grid_reach_agent import build_trainer_config
    from grid_reach_agent.agent import SCENARIOS

    pkg = pkg_algo.config
    # The package's simulators get the trainer's env.init; its curriculum
    # starts with the first scenario.
    base = {"init": dict(build_trainer_config().env.init), "scenario": SCENARIOS[0]}
    in_process = plain_config(pkg, GridReachGym, dict(base)).build()
    runs.append(Run("(b1) plain in-process", in_process, in_process.train))

    slots = max(pkg.num_rollout_workers, 1) * pkg.num_envs_per_worker
    hosts = [arena_step.start_simulator() for _ in range(slots)]
    env_config = dict(base, addresses=[address for _, address in hosts], envs_per_worker=pkg.num_envs_per_worker)

    def stop_hosts():
        for proc, _ in hosts:
            stop_process(proc)

    try:
        algo = plain_config(pkg, GridReachClientGym, env_config).build()
    except BaseException:
        stop_hosts()
        raise
    runs.append(Run("(b2) plain over loopback", algo, algo.train, stop_hosts))


def train_throughput(iterations: int, batch_size: int) -> None:
    import ray

    print(f"CPUs this process may use: {sorted(os.sched_getaffinity(0))}; Ray: num_cpus=2")
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=ARGS.verbose)
    runs: list[Run] = []
    try:
        log("building (a) the package's algorithm")
        runs.append(build_package_run(iterations, batch_size, os.path.join(_TMP, "work")))
        log("building (b1), (b2) plain PPO")
        build_plain_runs(runs[0].algo, runs)

        settings = [settings_of(r.algo) for r in runs]
        print("Settings (a | b1 | b2):")
        for key in settings[0]:
            values = [s[key] for s in settings]
            mark = "" if all(v == values[0] for v in values) else "   <- differs"
            print(f"  {key:24s} " + " | ".join(str(v) for v in values) + mark)

        for run in runs:
            run.iterate(record=False)
        for _ in range(iterations):
            for run in runs:  # in turn, so drift hits all alike
                run.iterate(record=True)

        a = runs[0]
        print(f"Training throughput over {iterations} iterations after 1 warm-up "
              f"(env steps sampled per second of wall time; the sampling rate counts RLlib's sample timer only):")
        for run in runs:
            per_iter = [s / w for s, w in zip(run.steps, run.walls)]
            print(f"  {run.label:26s} {run.rate:8.0f} steps/s   (median iteration {statistics.median(per_iter):8.0f}, "
                  f"sampling {run.sample_rate:8.0f} steps/s, {sum(run.samples) / sum(run.walls):4.0%} of the time, "
                  f"{sum(run.episodes) / len(run.episodes):5.1f} episodes/iteration)")
        for run in runs[1:]:
            tag = run.label.split()[0].strip("()")
            print(f"  ratio a/{tag:3s} {a.rate / run.rate:6.2f}   (sampling only {a.sample_rate / run.sample_rate:.2f})")
    finally:
        for run in runs:
            try:
                run.close()
            except Exception as err:  # keep closing the others
                log(f"{run.label}: close failed: {err!r}")
        ray.shutdown()


def main() -> int:
    args = ARGS
    try:
        if not args.skip_steps:
            log("per-step comparison")
            step_costs(args.step_rounds, args.step_count)
        train_throughput(args.iterations, args.batch_size)
    finally:
        try:
            from orvanta_core.telemetry import telemetry_historian
            telemetry_historian.close()
        finally:
            shutil.rmtree(_TMP, ignore_errors=True)
            # bench/arena_step.py makes a directory at import; unused here.
            if "arena_step" in sys.modules:
                shutil.rmtree(sys.modules["arena_step"]._TMP, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
