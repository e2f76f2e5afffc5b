"""What the pre-check's scenario sweep adds to the pre-check.

The pre-check validates each skill's environment with a few random episodes,
then sets each of the skill's scenarios once on the same simulator (set only,
no episode). Measured in one run, on one GridReach host on loopback, through
the client the environment uses:

1. the validation's simulator traffic: 3 episodes of a reset and random steps
   up to the episode's end (GridReach, 5x5, 30 steps at most);
2. the sweep: one ``set_scenario`` per scenario, for 3 scenarios (the
   example agent's) and for 100 (a long curriculum);
3. what resetting each scenario that has draws a few times would add to the
   sweep: ``set_scenario`` and 3 resets per scenario (the target drawn on
   the start's row, so some draws are refused), for 3 and for 100 scenarios;
   and the chance that k resets catch a draw refused one time in n.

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
    # Draws GridReach refuses one reset in five (start and target on one cell).
    drawn = [{"start": [y % 5, y % 5], "target": [{"uniform": [0, 4]}, y % 5], "seed": y} for y in range(100)]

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

    async def sweep_with_resets(n, resets=3):
        for scenario in drawn[:n]:
            await client.set_scenario(scenario)
            for _ in range(resets):
                try:
                    await client.reset()
                except Exception:  # a refused draw: what the sweep would report
                    pass
        await client.set_scenario(scenarios[0])  # the episodes run on scenarios the simulator takes

    await episodes()  # warm
    times = {"validation episodes": [], "sweep of 3 scenarios": [], "sweep of 100 scenarios": [],
             "3 scenarios, 3 resets each": [], "100 scenarios, 3 resets each": []}
    for _ in range(repeats):
        for name, run in (("validation episodes", episodes), ("sweep of 3 scenarios", lambda: sweep(3)),
                          ("sweep of 100 scenarios", lambda: sweep(100)),
                          ("3 scenarios, 3 resets each", lambda: sweep_with_resets(3)),
                          ("100 scenarios, 3 resets each", lambda: sweep_with_resets(100))):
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
    resets = (medians["100 scenarios, 3 resets each"] - medians["sweep of 100 scenarios"]) / 300
    print(f"one reset (GridReach)     : {resets * 1e3:8.3f} ms")
    for n in (3, 25):
        chances = ", ".join(f"{k} resets {1 - (1 - 1 / n) ** k:4.0%}" for k in (1, 3, 5, 10))
        print(f"a draw refused 1 in {n:2d} is caught by: {chances}")


if __name__ == "__main__":
    main()
