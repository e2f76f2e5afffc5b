"""What the pre-check's scenario sweep adds to the pre-check.

The pre-check validates each skill's environment with a few random episodes,
then sets each of the skill's scenarios once on the same simulator (set only,
no episode). Measured in one run, on one GridReach host on loopback, through
the client the environment uses:

1. the validation's simulator traffic: 3 episodes of a reset and random steps
   up to the episode's end (GridReach, 5x5, 30 steps at most);
2. the sweep: one ``set_scenario`` per scenario, for 3 scenarios (the
   example agent's) and for 100 (a long curriculum).

    PYTHONPATH=src python bench/precheck_scenarios.py [--repeats 5]
"""

from __future__ import annotations

import argparse
import asyncio
import random
import statistics
import subprocess
import sys
import time


def _spawn() -> tuple[subprocess.Popen, int]:
    proc = subprocess.Popen([sys.executable, "-m", "orvanta_core.sim.serve", "--simulator",
                             "orvanta_core.sim.toy:GridReach"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    return proc, int(proc.stdout.readline().decode().split()[-1])


async def _measure(port: int, repeats: int) -> dict:
    from orvanta_core.networking.client import make
    client = make("bench", "sim-bench", "bench", f"127.0.0.1:{port}", {"size": 5, "max_steps": 30}, None)
    rng = random.Random(0)
    scenarios = [{"target": [rng.randrange(5), rng.randrange(5)], "start": [0, 0]} for _ in range(100)]

    async def episodes():
        for _ in range(3):
            await client.reset()
            while True:
                result = await client.step(rng.randrange(4))
                if result[2] or result[3]:
                    break

    async def sweep(n):
        for scenario in scenarios[:n]:
            await client.set_scenario(scenario)

    await episodes()  # warm
    times = {"validation episodes": [], "sweep of 3 scenarios": [], "sweep of 100 scenarios": []}
    for _ in range(repeats):
        for name, run in (("validation episodes", episodes), ("sweep of 3 scenarios", lambda: sweep(3)),
                          ("sweep of 100 scenarios", lambda: sweep(100))):
            start = time.perf_counter()
            await run()
            times[name].append(time.perf_counter() - start)
    await client.close()
    return {name: statistics.median(t) for name, t in times.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    host, port = _spawn()
    try:
        medians = asyncio.run(_measure(port, args.repeats))
    finally:
        host.stdin.close()
        host.terminate()
        host.wait(10)
    for name, seconds in medians.items():
        print(f"{name:26s}: {seconds * 1e3:8.2f} ms (median of {args.repeats})")
    print(f"one set_scenario          : {medians['sweep of 100 scenarios'] * 1e3 / 100:8.3f} ms")


if __name__ == "__main__":
    main()
