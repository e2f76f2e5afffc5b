"""What one hostile frame costs its reader, with the protocol's bounds and without.

Measures, in one run and on the same loopback, the peak memory (VmHWM) a
process gains and the time it takes:

1. a host process reading one request of ``--request-mib`` MiB of ``[],``
   (then answering a ping), with the host's request bounds, and with them
   lifted to the 256 MiB frame limit and no count of values (as before they
   existed);
2. a client process reading one reply of ``--reply-mib`` MiB of ``[],`` to a
   ping, with the client's reply bounds, and with them lifted the same way;
3. a host process answered 3000 ``get_render`` requests that its client does
   not read (with the bounds: writing paused stops the answers).

    PYTHONPATH=src python bench/hostile_frames.py [--request-mib 8] [--reply-mib 16]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import socket
import struct
import subprocess
import sys
import threading
import time

_HEADER = struct.Struct(">I")
UNBOUNDED = 1 << 40


def peak_kib(pid="self") -> int:
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])


def amplifying(mib: float, prefix: bytes, suffix: bytes) -> bytes:
    count = int(mib * 2 ** 20) // 3
    body = prefix + b"[]," * count + b"[]" + suffix
    return _HEADER.pack(len(body)) + body


def recv_exactly(s, size):
    data = bytearray()
    while len(data) < size:
        chunk = s.recv(size - len(data))
        if not chunk:
            raise EOFError("closed")
        data += chunk
    return bytes(data)


def recv_frame(s):
    (size,) = _HEADER.unpack(recv_exactly(s, 4))
    return recv_exactly(s, size)


# --------------------------------------------------------------------- children

def host_child(bounded: bool) -> None:
    from orvanta_core.networking import wire
    from orvanta_core.sim import serve
    from orvanta_core.sim.toy import GridReach

    limits = {} if bounded else dict(max_frame_size=wire.MAX_FRAME_SIZE, max_request_size=wire.MAX_FRAME_SIZE,
                                     max_request_elements=UNBOUNDED)
    asyncio.run(serve.serve(GridReach(), process_mode=True, **limits))


def client_child(bounded: bool, port: int) -> None:
    from orvanta_core.networking import client, wire

    c = client.make("r", "s", "c", f"127.0.0.1:{port}", {}, None)
    if not bounded:
        c.frame_limits = {"ORVANTA_SIM_MAX_REPLY_BYTES": wire.MAX_FRAME_SIZE, "ORVANTA_SIM_MAX_REPLY_VALUES": UNBOUNDED}
    c.request_timeout_s = 600.0
    before = peak_kib()
    started = time.perf_counter()
    try:
        asyncio.run(c.ping())
        outcome = "read"
    except client.SimulatorProtocolError as err:
        outcome = f"refused ({err.error_message[:60]})"
    print(json.dumps({"grown_mib": (peak_kib() - before) / 1024, "s": time.perf_counter() - started,
                      "outcome": outcome}), flush=True)


# --------------------------------------------------------------------- parent

def start_host(bounded: bool):
    proc = subprocess.Popen([sys.executable, __file__, "--host-child", "bounded" if bounded else "unbounded"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    port = int(proc.stdout.readline().split()[1])
    return proc, port


def stop(proc) -> None:
    proc.stdin.close()
    proc.wait(30)
    proc.stdout.close()


def host_case(bounded: bool, mib: float) -> dict:
    proc, port = start_host(bounded)
    try:
        before = peak_kib(proc.pid)
        frame = amplifying(mib, b'{"id":1,"op":"ping","args":{"x":[', b"]}}")
        with socket.create_connection(("127.0.0.1", port)) as s:
            started = time.perf_counter()
            try:
                s.sendall(frame)
            except OSError:
                pass  # refused by its header: the host answered and hung up
            reply = json.loads(recv_frame(s))
            took = time.perf_counter() - started
        outcome = "read" if reply.get("ok") else f"refused ({reply['error']['type']})"
        return {"grown_mib": (peak_kib(proc.pid) - before) / 1024, "s": took, "outcome": outcome}
    finally:
        stop(proc)


def client_case(bounded: bool, mib: float) -> dict:
    reply = amplifying(mib, b'{"id":1,"ok":true,"result":[', b"]}")
    server = socket.create_server(("127.0.0.1", 0))
    port = server.getsockname()[1]

    def answer():
        conn, _ = server.accept()
        with conn:
            recv_frame(conn)
            try:
                conn.sendall(reply)
                conn.recv(1)  # until the client hangs up
            except OSError:
                pass

    t = threading.Thread(target=answer, daemon=True)
    t.start()
    done = subprocess.run([sys.executable, __file__, "--client-child", "bounded" if bounded else "unbounded",
                           str(port)], capture_output=True, text=True, timeout=600)
    server.close()
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def pipelined_case(count: int = 3000) -> dict:
    from orvanta_core.networking import wire

    proc, port = start_host(True)
    hello = {"run_id": "r", "sim_id": "s", "client_id": "c", "env_init": {}, "protocol": "tcp-json", "version": 1}
    try:
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(wire.pack({"id": 1, "op": "hello", "args": hello}) + wire.pack({"id": 2, "op": "reset"}))
            recv_frame(s), recv_frame(s)
            before = peak_kib(proc.pid)
            data = b"".join(wire.pack({"id": 3 + i, "op": "get_render"}) for i in range(count))
            sender = threading.Thread(target=s.sendall, args=(data,), daemon=True)
            sender.start()
            time.sleep(2.0)
            grown = (peak_kib(proc.pid) - before) / 1024
            for _ in range(count):
                recv_frame(s)
            sender.join()
        return {"grown_mib": grown, "s": 2.0, "outcome": f"{count} answered once read"}
    finally:
        stop(proc)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--request-mib", type=float, default=8.0)
    parser.add_argument("--reply-mib", type=float, default=16.0)
    parser.add_argument("--host-child", choices=["bounded", "unbounded"], help=argparse.SUPPRESS)
    parser.add_argument("--client-child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.host_child:
        host_child(args.host_child == "bounded")
        return
    if args.client_child:
        client_child(args.client_child[0] == "bounded", int(args.client_child[1]))
        return
    rows = []
    for bounded in (False, True):
        rows.append((f"host, {args.request_mib:g} MiB request", bounded, host_case(bounded, args.request_mib)))
    for bounded in (False, True):
        rows.append((f"client, {args.reply_mib:g} MiB reply", bounded, client_case(bounded, args.reply_mib)))
    rows.append(("host, 3000 unread get_render", True, pipelined_case()))
    print(f"{'case':34} {'bounds':9} {'peak gain MiB':>13} {'seconds':>8}  outcome")
    for name, bounded, r in rows:
        print(f"{name:34} {'on' if bounded else 'lifted':9} {r['grown_mib']:13.1f} {r['s']:8.2f}  {r['outcome']}")


if __name__ == "__main__":
    main()
