"""What the simulator protocol's checks with other peers cost, in one run.

1. A step's round trip (a client of this build and a GridReach host process)
   against this build's host, which checks each reply against both reply
   limits, and against the earlier host (``tests/sim/earlier_host.py``, no
   count of a reply's values, no hello fields): alternated over ``--pairs``
   pairs of ``--steps`` steps after a warm-up; the median ratio.
2. A client's first request (connect, hello, reset) with a place, which asks
   the host's hello fields first (one more round trip, once per client), and
   without one: alternated the same way, each on a host of its own.

    python bench/hello_peers.py [--steps 2000] [--pairs 7] [--clients 40]
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import subprocess
import sys
import time
from pathlib import Path

EARLIER_HOST = Path(__file__).resolve().parents[1] / "tests" / "sim" / "earlier_host.py"
SIMULATOR = "orvanta_core.sim.toy:GridReach"
ENV_INIT = {"size": 9, "max_steps": None}


def start_host(command: list) -> tuple:
    proc = subprocess.Popen(command + ["--simulator", SIMULATOR], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().decode()
    if not line.startswith("ORVANTA_SIM_LISTENING "):
        raise RuntimeError(f"host did not start: {line!r}")
    return proc, f"127.0.0.1:{int(line.split()[1])}"


def stop(proc) -> None:
    proc.stdin.close()
    proc.wait(30)
    proc.stdout.close()


async def steps_per_s(client, steps: int) -> float:
    await client.reset()
    started = time.perf_counter()
    for i in range(steps):
        await client.step(i % 4)  # a walk that never ends: no step limit
    return steps / (time.perf_counter() - started)


async def first_request_s(address: str, place, clients: int) -> float:
    from orvanta_core.networking.client import make

    took = []
    for i in range(clients):
        client = make("r", f"s{i}", "c", address, ENV_INIT, None, place=place)
        started = time.perf_counter()
        await client.reset()
        took.append(time.perf_counter() - started)
        await client.close()
    return statistics.median(took)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--clients", type=int, default=40)
    args = parser.parse_args()
    from orvanta_core.networking.client import make

    this, this_address = start_host([sys.executable, "-m", "orvanta_core.sim.serve"])
    earlier, earlier_address = start_host([sys.executable, str(EARLIER_HOST)])
    try:
        async def run() -> tuple:
            on_this = make("r", "s", "c", this_address, ENV_INIT, None)
            on_earlier = make("r", "s", "c", earlier_address, ENV_INIT, None)
            for client in (on_this, on_earlier):  # the walk below never reaches the target
                await client.set_scenario({"start": [4, 4], "target": [0, 0]})
            await steps_per_s(on_this, args.steps // 4)  # warm-up
            await steps_per_s(on_earlier, args.steps // 4)
            ratios, rates = [], []
            for _ in range(args.pairs):
                a = await steps_per_s(on_this, args.steps)
                b = await steps_per_s(on_earlier, args.steps)
                ratios.append(b / a)
                rates.append((a, b))
            firsts = []
            for _ in range(args.pairs):
                with_place = await first_request_s(this_address, [1, 0, 0, 0], args.clients)
                without = await first_request_s(this_address, None, args.clients)
                firsts.append((with_place, without))
            return ratios, rates, firsts

        ratios, rates, firsts = asyncio.run(run())
    finally:
        stop(this)
        stop(earlier)
    print(f"step round trip: this host {statistics.median(r[0] for r in rates):.0f} steps/s, earlier host "
          f"{statistics.median(r[1] for r in rates):.0f} steps/s; time per step, this / earlier: median "
          f"{statistics.median(ratios):.3f} (pairs: {', '.join(f'{r:.3f}' for r in ratios)})")
    with_place = statistics.median(f[0] for f in firsts)
    without = statistics.median(f[1] for f in firsts)
    print(f"first request (connect, hello, reset): with a place {with_place * 1e3:.2f} ms, without "
          f"{without * 1e3:.2f} ms; ratio {with_place / without:.3f}")


if __name__ == "__main__":
    main()
