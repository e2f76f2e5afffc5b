"""Cost of one simulator step through client, protocol and host.

Measures, in one run and on the same loopback:

1. a CartPole-v1 ``step`` through ``Client`` -> ``tcp-json`` -> host process;
2. a bare asyncio echo between two processes with frames of the same sizes
   (the step's request size one way, its reply size back);
3. an in-process ``gymnasium`` CartPole-v1 ``step``.

and prints the ratios 1/2 (target: at most 2x) and 1/3.

    PYTHONPATH=src python bench/sim_roundtrip.py [--steps 5000] [--repeats 5]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import struct
import subprocess
import sys
import time

_HEADER = struct.Struct(">I")


# --------------------------------------------------------------------- echo peer

async def _echo_server(reply_size: int) -> None:
    reply = _HEADER.pack(reply_size) + b"x" * reply_size

    async def handle(reader, writer):
        try:
            while True:
                (size,) = _HEADER.unpack(await reader.readexactly(4))
                await reader.readexactly(size)
                writer.write(reply)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)  # until the parent closes stdin
    server.close()


async def _echo_client(port: int, request_size: int, steps: int) -> float:
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    request = _HEADER.pack(request_size) + b"y" * request_size

    async def one():
        writer.write(request)
        await writer.drain()
        (size,) = _HEADER.unpack(await reader.readexactly(4))
        await reader.readexactly(size)

    for _ in range(200):
        await one()
    start = time.perf_counter()
    for _ in range(steps):
        await one()
    elapsed = time.perf_counter() - start
    writer.close()
    return elapsed / steps


# --------------------------------------------------------------------- measurements

def _spawn(args: list) -> tuple[subprocess.Popen, int]:
    env = dict(os.environ)
    proc = subprocess.Popen([sys.executable, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
    line = proc.stdout.readline().decode().split()
    return proc, int(line[-1])


def _stop(proc: subprocess.Popen) -> None:
    proc.stdin.close()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stdout.close()


async def _client_steps(port: int, steps: int) -> tuple[float, int, int]:
    from orvanta_core.networking import wire
    from orvanta_core.networking.client import make
    client = make("bench", "sim-bench", "bench", f"127.0.0.1:{port}", {"seed": 0}, None)
    await client.reset()
    actions = [0, 1]

    async def run(n):
        for i in range(n):
            result = await client.step(actions[i & 1])
            if result[2] or result[3]:
                await client.reset()
        return result

    last = await run(500)
    start = time.perf_counter()
    await run(steps)
    elapsed = time.perf_counter() - start
    await client.close()
    request = len(wire.dumps({"id": 123456, "op": "step", "args": wire.encode({"action": 1})}))
    reply = len(wire.dumps({"id": 123456, "ok": True, "result": wire.encode(list(last))}))
    return elapsed / steps, request, reply


def _gym_steps(steps: int) -> float:
    import gymnasium
    env = gymnasium.make("CartPole-v1")
    env.reset(seed=0)
    start = time.perf_counter()
    for i in range(steps):
        _, _, terminated, truncated, _ = env.step(i & 1)
        if terminated or truncated:
            env.reset()
    elapsed = time.perf_counter() - start
    env.close()
    return elapsed / steps


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=5000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--echo-server", type=int, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.echo_server is not None:
        asyncio.run(_echo_server(args.echo_server))
        return

    host, host_port = _spawn(["-m", "orvanta_core.sim.serve", "--simulator", "gym:CartPole-v1"])
    try:
        loop = asyncio.new_event_loop()
        _, request_size, reply_size = loop.run_until_complete(_client_steps(host_port, 200))
        echo, echo_port = _spawn([__file__, "--echo-server", str(reply_size)])
        try:
            sim_t, echo_t, gym_t = [], [], []
            for _ in range(args.repeats):  # interleaved, so drift hits all three alike
                sim_t.append(loop.run_until_complete(_client_steps(host_port, args.steps))[0])
                echo_t.append(loop.run_until_complete(
                    _echo_client(echo_port, request_size, args.steps)))
                gym_t.append(_gym_steps(args.steps))
        finally:
            _stop(echo)
        loop.close()
    finally:
        _stop(host)

    sim, bare, gym = (statistics.median(t) for t in (sim_t, echo_t, gym_t))
    # Ratios per repeat (each from back-to-back runs), then their median:
    # steadier than a ratio of medians when the machine is shared.
    vs_echo = statistics.median(s / e for s, e in zip(sim_t, echo_t))
    vs_gym = statistics.median(s / g for s, g in zip(sim_t, gym_t))
    print(f"frames: request {request_size} B, reply {reply_size} B; "
          f"{args.repeats} x {args.steps} steps, medians")
    print(f"client -> tcp-json -> host CartPole step : {sim * 1e6:8.1f} us")
    print(f"bare asyncio echo, same frame sizes      : {bare * 1e6:8.1f} us")
    print(f"in-process gymnasium CartPole step       : {gym * 1e6:8.1f} us")
    print(f"ratio step / echo      : {vs_echo:5.2f}x (target <= 2x)")
    print(f"ratio step / in-process: {vs_gym:5.1f}x")


if __name__ == "__main__":
    main()
