"""Cost of the SDK helpers on the per-step path, and what the benches share.

Prints ratios against plain baselines; no thresholds are asserted.
Run: PYTHONPATH=src python bench/bench_platform_utils.py

For the benches to import:
- the process: the paths and switches it sets before the SDK, torch and Ray
  load (`put_on_path`, `python_path`, `set_up_process`), option checks
  (`refuse_below`), progress lines (`log`);
- the platform: the package's trainer on a Ray already up and a skill's
  algorithm built as its skill trainer builds it (`start_trainer`,
  `build_skill_algo`, both together with Ray as `LocalPlatform`), a simulator
  host of its own (`start_host`), and the teardown (`stop_platform`,
  `stop_process`);
- timed training iterations (`TimedIterations`, `warm_up`);
- for the step benches, the historian's files in a directory of the run and
  its sink switched off (`run_with_historian_dir`, `telemetry_sink_off`).
"""

import argparse
import asyncio
import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The SDK is imported where it is used: the benches that import this module
# set the SDK's environment switches first, and its settings read them once.

BENCH = os.path.dirname(os.path.abspath(__file__))
# The benches' own modules and the example agents; Ray workers and simulator
# hosts get the same path.
PATHS = [BENCH, os.path.join(os.path.dirname(BENCH), "examples")]

N = 20000


# --------------------------------------------------------------------------- the process

def put_on_path(paths=PATHS) -> None:
    """`paths` first on this process's module path, in their order."""
    for p in reversed(paths):
        if p not in sys.path:
            sys.path.insert(0, p)


def python_path(paths=PATHS) -> str:
    """A PYTHONPATH of `paths` ahead of this process's own, each once."""
    inherited = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return os.pathsep.join(dict.fromkeys(paths + inherited))


def set_up_process(tmp_prefix: str, telemetry: str = "off", paths=PATHS, cores: int = 0,
                   log_level: str = "WARNING") -> str:
    """What a bench sets before the SDK, torch and Ray load, and the run's
    temporary directory (`tmp_prefix`), which it returns: the PYTHONPATH of
    what it starts (`paths`; None leaves it), `cores` of the allowed CPUs
    (torch and Ray size their thread pools on the CPUs the process may use,
    and Ray's processes inherit the mask; 0 leaves the affinity alone), the
    telemetry ("off", or "file": the historian writes its files in the
    temporary directory) and the log level, unless the environment names one."""
    tmp = tempfile.mkdtemp(prefix=tmp_prefix)
    if paths is not None:
        os.environ["PYTHONPATH"] = python_path(paths)
    allowed = sorted(os.sched_getaffinity(0))
    if cores and len(allowed) > cores:
        os.sched_setaffinity(0, allowed[-cores:])
    os.environ["ORVANTA_HISTORIAN_MONIKER"] = "off" if telemetry == "off" else "file://" + tmp
    os.environ.setdefault("ORVANTA_LOG_LEVEL", log_level)
    return tmp


def refuse_below(ap: argparse.ArgumentParser, args: argparse.Namespace, least: int, names) -> None:
    """Refuses through `ap` the first of the options `names` below `least`."""
    bound = f"at least {least}" if least else "0 or more"
    for name in names:
        if getattr(args, name) < least:
            ap.error(f"--{name.replace('_', '-')} must be {bound}, got {getattr(args, name)}")


def log(msg: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def run_with_historian_dir(doc: str, prefix: str, run) -> int:
    """`run()` of a bench without options (`--help` shows the first paragraph
    of `doc`), the historian's files going to a directory of this run alone
    (unless the environment names a moniker), removed at the end."""
    argparse.ArgumentParser(description=doc.split("\n\n")[0]).parse_args()
    from orvanta_core import settings

    with tempfile.TemporaryDirectory(prefix=prefix) as tmp:
        if not os.environ.get("ORVANTA_HISTORIAN_MONIKER"):
            settings.ORVANTA_HISTORIAN_MONIKER = "file://" + tmp
        return run()


@contextlib.contextmanager
def telemetry_sink_off():
    """The historian's sink a no-op inside (its file writes would otherwise
    dominate a step), its own method again after."""
    from orvanta_core.telemetry import telemetry_historian

    real_sink = telemetry_historian.sink
    telemetry_historian.sink = lambda **kw: None
    try:
        yield
    finally:
        del telemetry_historian.sink
    assert telemetry_historian.sink == real_sink


# --------------------------------------------------------------------------- platform start

def start_trainer(config, work_dir: str):
    """The package's `Trainer` for the configuration `config` working in
    `work_dir`, with the simulator manager and environment factory of its own
    start-up steps and the package's masking model registered. Ray must be up
    (the Trainer's init_cluster would start it with a runtime environment)."""
    from ray.rllib.models import ModelCatalog

    from orvanta_train.model.maskednet import TorchActionMask
    from orvanta_train.trainer.trainer import Trainer

    trainer = Trainer(dict(config.model_dump(), active_working_directory=work_dir))
    trainer.sim_mgr = trainer._init_sim_mgr(trainer.config)
    trainer.arena_factory = trainer._init_arena_factory(trainer.sim_mgr)
    ModelCatalog.register_custom_model("orvanta_action_masking_model", TorchActionMask)
    return trainer


def build_skill_algo(trainer, agent, skill, cycles: int = 1, update_skill: bool = True):
    """What SkillTrainer.train does before its cycles, for `skill` of the
    initialized `agent`: (tutor, its algorithm, a function running the next of
    `cycles` training cycles per call). `update_skill`: the skill takes what
    the environments learned, as after a cycle."""
    from orvanta_train.trainer.make_tutor import make_tutor

    tutor = make_tutor(agent, skill, trainer.config)
    algo = tutor.algo = tutor.create_or_restore_ray_algo()
    if update_skill:
        try:
            tutor.update_skill_from_algo(algo, skill)
        except BaseException:
            algo.stop()  # the caller never holds it
            raise
    kind, name = type(skill).__name__, skill.get_name()
    cycle = iter(range(cycles))
    return tutor, algo, lambda: tutor.train_step(algo, kind, name, cycles, next(cycle))


class LocalPlatform:
    """Ray on this machine (`num_cpus`) and the package's trainer for `config`
    started on it, working in `tmp`, for a bench of one skill's algorithm
    (`build_skill_algo`). As a context, it stops at the end what it started
    (the algorithm, the simulators, Ray) and removes `tmp`."""

    def __init__(self, config, tmp: str, num_cpus: int = 2) -> None:
        import ray

        ray.init(address="local", num_cpus=num_cpus, include_dashboard=False, log_to_driver=False)
        self.tmp = tmp
        self.trainer = start_trainer(config, os.path.join(tmp, "work"))
        self.algo = None

    def build_skill_algo(self, agent, skill, cycles: int = 1, update_skill: bool = True):
        tutor, self.algo, train_once = build_skill_algo(self.trainer, agent, skill, cycles, update_skill)
        return tutor, self.algo, train_once

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        stop_platform(self.algo, sim_mgr=self.trainer.sim_mgr, remove=self.tmp)


def start_host(simulator: str):
    """A simulator host serving `simulator` in a process of its own, on this
    process's module path: (process, its loopback address)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-m", "orvanta_core.sim.serve", "--simulator", simulator],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    line = proc.stdout.readline().decode()
    if not line.startswith("ORVANTA_SIM_LISTENING "):
        raise RuntimeError(f"simulator did not start: {line!r}")
    return proc, f"127.0.0.1:{int(line.split()[1])}"


# --------------------------------------------------------------------------- timed iterations

class TimedIterations:
    """Iterations 1 to `iterations` of `train_once`, each yielded with its
    result as (iteration, result); `wall` sums the time of the calls alone."""

    def __init__(self, train_once, iterations: int) -> None:
        self.train_once = train_once
        self.iterations = iterations
        self.wall = 0.0

    def __iter__(self):
        for i in range(1, self.iterations + 1):
            start = time.perf_counter()
            result = self.train_once()
            self.wall += time.perf_counter() - start
            yield i, result


def warm_up(label, algo, train_once, iterations, cleanup=None) -> None:
    """`iterations` untimed iterations of a run, which then stops (its
    algorithm, then `cleanup`)."""
    log(f"{label}: {iterations} untimed warm-up iteration(s)")
    try:
        for _ in range(iterations):
            train_once()
    finally:
        stop_platform(algo, cleanup=cleanup, shutdown_ray=False)


# --------------------------------------------------------------------------- platform stop

def stop_platform(*algos, cleanup=None, sim_mgr=None, shutdown_ray=True, close_historian=False,
                  remove=None) -> None:
    """Stops what a bench started, the last started first: each algorithm
    (None is skipped), then `cleanup` (what a plain side started beside it, its
    simulator hosts), then every simulator of the manager `sim_mgr` and the
    manager itself, then Ray, then (`close_historian`) the telemetry
    historian, and removes the directory `remove`. Each part is stopped even
    when one before it failed; that failure is raised once all are done."""
    import ray

    # An exit stack runs its callbacks last registered first, each despite the
    # failures before it, and chains what they raise.
    with contextlib.ExitStack() as stack:
        if remove is not None:
            stack.callback(shutil.rmtree, remove, ignore_errors=True)
        if close_historian:
            stack.callback(_close_historian)
        if shutdown_ray:
            stack.callback(ray.shutdown)
        if sim_mgr is not None:
            stack.callback(sim_mgr.terminate.remote)
            stack.callback(lambda: ray.get(sim_mgr.stop_all.remote(), timeout=30))
        if cleanup is not None:
            stack.callback(cleanup)
        for algo in reversed(algos):
            if algo is not None:
                stack.callback(algo.stop)


def _close_historian() -> None:
    from orvanta_core.telemetry import telemetry_historian

    telemetry_historian.close()


def stop_process(proc: subprocess.Popen) -> None:
    """SIGTERM, then SIGKILL after 10 s."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# --------------------------------------------------------------------------- the SDK's per-step helpers

def timed(fn, n=N):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n


def bench_telemetry():
    import numpy as np

    from orvanta_core.telemetry import TelemetryHistorian

    step = {"obs": {"position": np.arange(2, dtype=np.float32), "target": np.ones(2, np.float32)},
            "reward": np.float32(0.1), "mask": np.ones(4, np.int8), "terminated": False}
    with tempfile.TemporaryDirectory() as d:
        h = TelemetryHistorian()
        h.enable(run_id="bench", moniker_mqtt=f"file://{d}", topic="t", source="bench")
        sink = timed(lambda: h.sink(category="base-skill-env", category_sub="step", data=step))
        plain = {"obs": {"position": [0.0, 1.0], "target": [1.0, 1.0]}, "reward": 0.1,
                 "mask": [1, 1, 1, 1], "terminated": False}
        with open(f"{d}/baseline.jsonl", "a") as f:
            def baseline():
                f.write(json.dumps(plain) + "\n")
                f.flush()
            base = timed(baseline)
        h.close()
    print(f"telemetry sink: {sink * 1e6:.1f} us/record, {sink / base:.2f}x json.dumps+write+flush")


def bench_async_to_sync():
    from orvanta_core.utils.async_util import async_to_sync

    async def step(x):
        return x

    loop = asyncio.new_event_loop()
    direct = timed(lambda: loop.run_until_complete(step(1)))
    loop.close()
    wrapped = async_to_sync(step)
    no_loop = timed(lambda: wrapped(1))

    async def inside_loop():
        return timed(lambda: wrapped(1), n=N // 10)

    helper = asyncio.run(inside_loop())
    print(f"async_to_sync, no running loop: {no_loop * 1e6:.1f} us/call, "
          f"{no_loop / direct:.2f}x run_until_complete")
    print(f"async_to_sync, via helper thread: {helper * 1e6:.1f} us/call, {helper / direct:.2f}x")


if __name__ == "__main__":
    bench_telemetry()
    bench_async_to_sync()
