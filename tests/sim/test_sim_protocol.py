"""The host's answers to raw protocol traffic, bad requests included."""

import asyncio
import struct

from orvanta_core.networking import wire

HELLO = {"run_id": "r", "sim_id": "s", "client_id": "c", "env_init": {}, "protocol": "tcp-json",
         "version": 1}


class Raw:
    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    async def send_raw(self, data: bytes):
        self.writer.write(data)
        await self.writer.drain()

    async def call(self, message):
        await self.send_raw(wire.pack(message))
        return await self.recv()

    async def recv(self):
        return await asyncio.wait_for(wire.read_frame(self.reader), 10)


async def connect(host) -> Raw:
    return Raw(*await asyncio.open_connection("127.0.0.1", host.port))


def error_type(reply):
    assert reply["ok"] is False, reply
    return reply["error"]["type"]


def test_bad_requests_get_named_errors_and_the_host_keeps_serving(host, run):
    async def go():
        raw = await connect(host)
        assert await raw.call({"id": 1, "op": "ping"}) == {"id": 1, "ok": True, "result": "pong"}
        assert error_type(await raw.call({"id": 2, "op": "reset"})) == "HelloRequired"
        assert error_type(await raw.call({"id": 3, "op": "hello", "args": {**HELLO, "version": 7}})) \
            == "VersionMismatch"
        assert error_type(await raw.call({"id": 4, "op": "hello", "args": {**HELLO, "protocol": "grpc"}})) \
            == "UnsupportedProtocol"
        assert (await raw.call({"id": 5, "op": "hello", "args": HELLO}))["result"]["spec"]["simulator"] \
            == "GridReach"
        cases = [
            ({"id": 6, "op": "launch_missiles"}, "UnknownOp"),
            ({"id": 7, "op": "__init__"}, "UnknownOp"),
            ({"id": "8", "op": "reset"}, "ProtocolError"),
            ({"id": 9, "op": 5}, "ProtocolError"),
            ({"id": 16, "op": ["reset"]}, "ProtocolError"),
            ({"id": 10, "op": "step", "args": []}, "ProtocolError"),
            ({"id": 11, "op": "step", "args": {"action": {"__pickle__": "x"}}}, "ProtocolError"),
            ({"id": 12, "op": "step", "args": {"wrong": 1}}, "TypeError"),
            ({"id": 13, "op": "step", "args": {"action": 0}}, "RuntimeError"),  # before reset
            ({"id": 14, "op": "set_scenario", "args": {"scenario": {"target": [99, 0]}}},
             "ValueError"),
        ]
        for message, expected in cases:
            reply = await raw.call(message)
            assert error_type(reply) == expected, (message, reply)
            assert reply["id"] == (message["id"] if type(message["id"]) is int else None)
        # A body that is not JSON, or holds an integer over the interpreter's
        # digit limit: framing is intact, so the connection stays.
        for body in (b"{{{{", b'{"id": 16, "op": "ping", "n": ' + b"7" * 5000 + b"}"):
            await raw.send_raw(struct.pack(">I", len(body)) + body)
            assert error_type(await raw.recv()) == "ProtocolError"
        assert (await raw.call({"id": 15, "op": "reset"}))["ok"] is True
        # An oversized frame cannot be skipped: error, then the host hangs up.
        await raw.send_raw(struct.pack(">I", wire.MAX_FRAME_SIZE + 1))
        assert error_type(await raw.recv()) == "FrameTooLarge"
        assert await raw.reader.read() == b""
        # Other and new connections are unaffected.
        other = await connect(host)
        assert (await other.call({"id": 1, "op": "hello", "args": HELLO}))["ok"] is True
        assert (await other.call({"id": 2, "op": "step", "args": {"action": 1}}))["ok"] is True
        other.writer.close()
    run(go())
    assert host.alive()


def test_simulator_failures_are_error_replies_on_an_open_connection(start_host, run):
    host = start_host("faulty_sims:Unencodable")

    async def go():
        raw = await connect(host)
        await raw.call({"id": 1, "op": "hello", "args": HELLO})
        assert (await raw.call({"id": 2, "op": "reset"}))["ok"] is True
        reply = await raw.call({"id": 3, "op": "step", "args": {"action": 1}})
        assert error_type(reply) == "TypeError"
        assert "cannot encode" in reply["error"]["message"]
        assert (await raw.call({"id": 4, "op": "get_render"}))["ok"] is True
    run(go())


def test_hello_configures_only_when_env_init_changes(host, run):
    async def go():
        a, b = await connect(host), await connect(host)
        await a.call({"id": 1, "op": "hello", "args": {**HELLO, "env_init": {"size": 7}}})
        # Far from the target: the episode cannot end within the steps below.
        far = {"start": [0, 0], "target": [6, 6]}
        assert (await a.call({"id": 9, "op": "set_scenario", "args": {"scenario": far}}))["ok"] is True
        await a.call({"id": 2, "op": "reset"})
        await a.call({"id": 3, "op": "step", "args": {"action": 0}})
        # Same env_init from a second connection: the episode goes on.
        await b.call({"id": 1, "op": "hello", "args": {**HELLO, "env_init": {"size": 7}}})
        sensors = (await b.call({"id": 2, "op": "step", "args": {"action": 0}}))["result"][0]
        assert wire.decode(sensors)["steps"][0] == 2
        # Different env_init: reconfigured (a fresh simulator state).
        await b.call({"id": 3, "op": "hello", "args": {**HELLO, "env_init": {"size": 3}}})
        assert error_type(await b.call({"id": 4, "op": "step", "args": {"action": 0}})) == "RuntimeError"
        space = wire.decode((await b.call({"id": 5, "op": "sensor_space_info"}))["result"])
        assert space["spaces"][0][1]["high"] == 2.0
    run(go())


def test_close_op_ends_only_that_connection(host, run):
    async def go():
        a, b = await connect(host), await connect(host)
        await a.call({"id": 1, "op": "hello", "args": HELLO})
        assert (await a.call({"id": 2, "op": "close"}))["ok"] is True
        assert await a.reader.read() == b""
        assert (await b.call({"id": 1, "op": "ping"}))["result"] == "pong"
    run(go())


async def embedded_host(**limits):
    """A host serving GridReach on this loop; (port, stop event, serving task)."""
    from orvanta_core.sim.serve import serve
    from orvanta_core.sim.toy import GridReach

    stop, port = asyncio.Event(), asyncio.get_running_loop().create_future()
    task = asyncio.create_task(serve(GridReach(), announce=port.set_result, stop_event=stop, **limits))
    return await port, stop, task


def padded_ping(request_id, size):
    """A ping frame whose body is exactly `size` bytes."""
    body = b'{"id": %d, "op": "ping", "pad": "' % request_id
    body += b"x" * (size - len(body) - 2) + b'"}'
    return struct.pack(">I", len(body)) + body


def test_unfinished_frames_are_bounded_across_connections(run):
    async def go():
        port, stop, task = await embedded_host(max_frame_size=1000, max_buffered=1500)
        a = Raw(*await asyncio.open_connection("127.0.0.1", port))
        b = Raw(*await asyncio.open_connection("127.0.0.1", port))
        frames = {a: padded_ping(1, 900), b: padded_ping(2, 900)}
        await a.send_raw(frames[a][:800])
        await asyncio.sleep(0.1)
        await b.send_raw(frames[b][:800])
        # whichever half frame took the host over its limit is refused and hung up on ...
        waits = {asyncio.ensure_future(raw.recv()): raw for raw in (a, b)}
        done, pending = await asyncio.wait(waits, timeout=10, return_when=asyncio.FIRST_COMPLETED)
        (refused_wait,) = done
        for other in pending:
            other.cancel()
        await asyncio.gather(*pending, return_exceptions=True)
        refused = waits[refused_wait]
        reply = refused_wait.result()
        assert error_type(reply) == "BufferLimit" and "1500" in reply["error"]["message"]
        assert await refused.reader.read() == b""
        # ... and the other, within the limit, completes
        kept = b if refused is a else a
        await kept.send_raw(frames[kept][800:])
        assert (await kept.recv())["result"] == "pong"
        frame_b = frames[b]
        # with a's frame done, a new connection may buffer as much again
        c = Raw(*await asyncio.open_connection("127.0.0.1", port))
        await c.send_raw(frame_b[:800])
        await asyncio.sleep(0.1)
        await c.send_raw(frame_b[800:])
        assert (await c.recv())["result"] == "pong"
        stop.set()
        await task
    run(go())


def test_a_connection_stuck_inside_a_frame_times_out(run):
    async def go():
        port, stop, task = await embedded_host(frame_idle_timeout=1.0)
        stuck = Raw(*await asyncio.open_connection("127.0.0.1", port))
        idle = Raw(*await asyncio.open_connection("127.0.0.1", port))
        frame = padded_ping(1, 200)
        started = asyncio.get_running_loop().time()
        await stuck.send_raw(frame[:100])

        async def trickle():  # bytes that keep arriving do not keep the frame open
            for i in range(100, 199):
                await asyncio.sleep(0.2)
                await stuck.send_raw(frame[i:i + 1])

        trickling = asyncio.ensure_future(trickle())
        reply = await stuck.recv()
        trickling.cancel()
        await asyncio.gather(trickling, return_exceptions=True)
        assert error_type(reply) == "FrameTimeout"
        assert 0.9 < asyncio.get_running_loop().time() - started < 5
        assert await stuck.reader.read() == b""
        # a connection idle between frames is not one stuck inside a frame
        assert (await idle.call({"id": 1, "op": "ping"}))["result"] == "pong"
        stop.set()
        await task
    run(go())
