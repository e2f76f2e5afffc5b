"""Cost of the SDK helpers on the per-step path, and the teardown every bench
that trains shares (`stop_platform`).

Prints ratios against plain baselines; no thresholds are asserted.
Run: PYTHONPATH=src python bench/bench_platform_utils.py

`teardown` stops what a bench started (an algorithm, the simulator manager's
simulators, Ray) for any bench to import.
"""

import asyncio
import contextlib
import json
import tempfile
import time

# The SDK is imported where it is used: the benches that import the teardown
# set the SDK's environment switches first, and its settings read them once.

N = 20000


def stop_platform(*algos, cleanup=None, sim_mgr=None, shutdown_ray=True) -> None:
    """Stops what a bench started, the last started first: each algorithm
    (None is skipped), then `cleanup` (what a plain side started beside it, its
    simulator hosts), then every simulator of the manager `sim_mgr` and the
    manager itself, then Ray. Each part is stopped even when one before it
    failed; that failure is raised once all are done."""
    import ray

    # An exit stack runs its callbacks last registered first, each despite the
    # failures before it, and chains what they raise.
    with contextlib.ExitStack() as stack:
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
