"""Simulator host: serves one simulator over ``tcp-json`` on loopback.

    python -m orvanta_core.sim.serve --simulator <module>:<Class> [--host 127.0.0.1] [--port 0]
    python -m orvanta_core.sim.serve --simulator gym:CartPole-v1

Prints exactly one line, ``ORVANTA_SIM_LISTENING <port>``, on stdout once it
listens, and then closes stdout; everything else goes to stderr, also what the
simulator prints (the host points descriptor 1 at stderr before it loads the
simulator). A simulator that cannot be loaded
(module missing, name not found, not a ``Simulator`` class) ends the host at
once with status 1 and one log line on stderr,
``<time> ERROR orvanta_core.sim.serve | cannot start simulator '<reference>': <error type>: <message>``.
Serves up to ``MAX_CONNECTIONS`` connections, one request at a time (the simulator's methods are synchronous and run on the
loop thread, so requests never interleave). Exits on SIGTERM, SIGINT and,
when stdin is a pipe, on stdin EOF: the parent holds the pipe's write end, so
its death ends the host even when nobody stops it.
"""

from __future__ import annotations

import argparse
import asyncio
import importlib
import inspect
import ipaddress
import json
import os
import signal
import stat
import sys
import threading
from typing import Any, Optional

import numpy as np

from orvanta_core.networking import wire
from orvanta_core.utils import logger_util

logger = logger_util.get_logger("orvanta_core.sim.serve")

LISTENING_PREFIX = "ORVANTA_SIM_LISTENING"
GYM_PREFIX = "gym:"
# After a stop request, a simulator method still running gets this long.
_STOP_GRACE_S = 3.0
#: A frame must arrive whole within this long of its first byte, or its connection is closed.
FRAME_IDLE_TIMEOUT_S = 30.0
#: Open connections a host keeps; one more closes the one idle longest.
MAX_CONNECTIONS = 16
#: The line of a host that could not load its simulator (on stderr).
START_FAILED_PREFIX = "cannot start simulator"

_OPS_BEFORE_HELLO = frozenset({"hello", "hello_fields", "ping", "close"})
#: The hello's optional fields this host takes (``hello_fields``).
HELLO_FIELDS = ("place",)


class RequestError(Exception):
    """An error reply with a protocol-level type (not a simulator exception)."""

    def __init__(self, error_type: str, message: str) -> None:
        super().__init__(message)
        self.error_type = error_type


def load_simulator(target: str):
    """A new simulator from ``module:Class`` or ``gym:<env id>``."""
    if target.startswith(GYM_PREFIX):
        from orvanta_core.sim.gym_host import GymSimulator
        return GymSimulator(target[len(GYM_PREFIX):])
    module_name, sep, attr = target.partition(":")
    if not sep or not module_name or not attr:
        raise ValueError(f"--simulator must be 'module:Class' or 'gym:<env id>', got {target!r}")
    obj = importlib.import_module(module_name)
    for part in attr.split("."):
        try:
            obj = getattr(obj, part)
        except AttributeError:
            raise AttributeError(f"module {module_name!r} has no {attr!r}") from None
    from orvanta_core.sim import Simulator
    if not (isinstance(obj, type) and issubclass(obj, Simulator)):
        raise TypeError(f"--simulator {target!r} is not a Simulator class "
                        f"(got {type(obj).__name__} {obj!r:.80})")
    return obj()


def _check_loopback(host: str) -> None:
    if host == "localhost":
        return
    try:
        if ipaddress.ip_address(host).is_loopback:
            return
    except ValueError:
        pass
    raise ValueError(f"the simulator host listens on loopback only; refusing --host {host!r}")


def _canonical(value: Any) -> str:
    # Keys sorted: the same values in another order are the same env_init.
    return json.dumps(wire.encode(value), allow_nan=True, sort_keys=True)


class SimulatorHost:
    """Protocol state of one simulator process.

    What it holds is bounded: each reply by ``max_frame_size`` bytes and
    ``max_reply_elements`` JSON values, each request by ``max_request_size``
    bytes and ``max_request_elements`` JSON values (each None: the frame
    limit settings of this process), the bytes of unfinished frames across all connections by
    ``max_buffered`` (twice the request limit by default), and the open
    connections by ``max_connections`` (one more closes the one idle
    longest). A frame that has not arrived whole ``frame_idle_timeout``
    seconds after its first byte closes its connection, however its bytes
    trickle in.
    """

    def __init__(self, simulator, max_frame_size: Optional[int] = None,
                 max_buffered: Optional[int] = None,
                 frame_idle_timeout: float = FRAME_IDLE_TIMEOUT_S, *,
                 max_request_size: Optional[int] = None,
                 max_request_elements: Optional[int] = None,
                 max_reply_elements: Optional[int] = None,
                 max_connections: int = MAX_CONNECTIONS) -> None:
        from orvanta_core import settings

        def limit(given, name):
            return getattr(settings, name) if given is None else given

        self.simulator = simulator
        self.max_frame_size = limit(max_frame_size, "ORVANTA_SIM_MAX_REPLY_BYTES")
        self.max_reply_elements = limit(max_reply_elements, "ORVANTA_SIM_MAX_REPLY_VALUES")
        self.max_request_size = limit(max_request_size, "ORVANTA_SIM_MAX_REQUEST_BYTES")
        self.max_request_elements = limit(max_request_elements, "ORVANTA_SIM_MAX_REQUEST_VALUES")
        self.max_buffered = 2 * (self.max_request_size + 4) if max_buffered is None else max_buffered
        self.frame_idle_timeout = frame_idle_timeout
        self.max_connections = max_connections
        self.buffered = 0  # bytes of unfinished frames, all connections
        self._applied_env_init: Optional[str] = None
        self._connections: set[_Connection] = set()
        self.requests_served = 0
        self._ops = {name[3:]: getattr(self, name) for name in dir(self) if name.startswith("op_")}
        self._signatures = {op: inspect.signature(handler) for op, handler in self._ops.items()}

    # ------------------------------------------------------------ connections

    def protocol(self) -> "_Connection":
        """A protocol instance for one new connection (``loop.create_server``)."""
        return _Connection(self)

    def close_connections(self) -> None:
        for connection in list(self._connections):
            connection.transport.close()

    # ------------------------------------------------------------ requests

    def dispatch(self, message: Any, state: dict) -> tuple[dict, bool]:
        """The reply to one decoded-JSON request, and whether to close after it."""
        request_id = message.get("id") if isinstance(message, dict) else None
        if type(request_id) is not int:
            request_id = None
        try:
            op, args = _parse_request(message)
            if not state["hello"] and op not in _OPS_BEFORE_HELLO:
                raise RequestError("HelloRequired",
                                   f"'{op}' before 'hello': every connection starts with 'hello'")
            handler = self._ops.get(op)
            if handler is None:
                raise RequestError("UnknownOp", f"unknown op {op!r}")
            try:
                bound = self._signatures[op].bind(state, **args)
            except TypeError as err:
                # Arguments the op does not take: the request's fault.
                raise RequestError("TypeError", str(err)) from None
            # From here on the simulator's code runs (and its result is
            # encoded): whatever fails is its own error, marked so.
            result = handler(*bound.args, **bound.kwargs)
            encoded = wire.encode(result)
        except RequestError as err:
            return _error(request_id, err.error_type, str(err)), False
        except Exception as err:
            logger.debug("op %r failed", message.get("op"), exc_info=True)
            return _error(request_id, type(err).__name__, str(err), own=True), False
        self.requests_served += 1
        return {"id": request_id, "ok": True, "result": encoded}, op == "close"

    # Each op_* takes the connection state and the request's arguments by name.

    def op_ping(self, state):
        return "pong"

    def op_close(self, state):
        return None

    def op_hello_fields(self, state):
        # Asked before the hello: a client sends an optional field only to a
        # host that names it here (a host without this op takes none).
        return list(HELLO_FIELDS)

    def op_hello(self, state, run_id=None, sim_id=None, client_id=None, env_init=None,
                 protocol=None, version=None, place=None):
        if protocol not in (None, wire.PROTOCOL):
            raise RequestError("UnsupportedProtocol",
                               f"protocol {protocol!r} is not served here (only {wire.PROTOCOL!r})")
        if version != wire.VERSION:
            raise RequestError("VersionMismatch",
                               f"protocol version {version!r} is not served here (only {wire.VERSION})")
        env_init = {} if env_init is None else env_init
        if not isinstance(env_init, dict):
            raise RequestError("ProtocolError", f"env_init must be an object, got {type(env_init).__name__}")
        if place is not None and (not isinstance(place, list)
                                  or not all(type(p) is int for p in place)):
            raise RequestError("ProtocolError", f"place must be a list of integers, got {place!r}")
        sim = self.simulator
        sim.sim_id = sim_id
        # A client that names no place (a viewer, a peer that speaks the
        # documented hello) leaves the place of the environment served. Set
        # before configure: the first hello's place seeds what configure seeds.
        if place is not None:
            sim.draw_place = tuple(place)
        # Only another env_init reconfigures: the episode under way goes on.
        canonical = _canonical(env_init)
        if canonical != self._applied_env_init:
            sim.configure(env_init)
            self._applied_env_init = canonical
        state["hello"] = True
        logger.info("hello from client %r (run %r, sim %r)", client_id, run_id, sim_id)
        return {"spec": sim.spec()}

    def op_sensor_space_info(self, state):
        from orvanta_core.spaces import describe_space
        return describe_space(self.simulator.sensor_space())

    def op_action_space_info(self, state):
        from orvanta_core.spaces import describe_space
        return describe_space(self.simulator.action_space())

    def op_reset(self, state):
        result = self.simulator.reset()
        if not isinstance(result, tuple) or len(result) != 2:
            raise TypeError(f"{_sim_name(self.simulator)}.reset must return (sensors, info), "
                            f"got {type(result).__name__}")
        return [result[0], result[1]]

    def op_step(self, state, action):
        result = self.simulator.step(action)
        if not isinstance(result, tuple) or len(result) != 5:
            raise TypeError(f"{_sim_name(self.simulator)}.step must return "
                            "(sensors, reward, terminated, truncated, info), "
                            f"got {type(result).__name__}")
        sensors, reward, terminated, truncated, info = result
        return [sensors, float(reward), bool(terminated), bool(truncated), info]

    def op_set_scenario(self, state, scenario):
        self.simulator.set_scenario(scenario)
        return None

    def op_set_render_mode(self, state, render_mode):
        self.simulator.set_render_mode(render_mode)
        return None

    def op_get_render(self, state):
        return self.simulator.render()

    def op_get_render_text(self, state):
        # The frame as NumPy's default text (which summarises big arrays), for
        # records that keep only that text: a 400x600 frame then crosses the
        # wire as a few hundred bytes instead of a megabyte of base64.
        frame = self.simulator.render()
        if isinstance(frame, np.ndarray):
            return np.array2string(frame, separator=",")
        return frame


class _Connection(asyncio.Protocol):
    """One client connection. Requests are answered straight from
    ``data_received``: the simulator is synchronous, so there is nothing to
    await, and skipping stream readers saves a loop iteration per request."""

    def __init__(self, host: SimulatorHost) -> None:
        self.host = host
        self.state = {"hello": False}
        self.buffer = bytearray()
        self.held = 0  # len(buffer) as counted in host.buffered
        self.transport: Optional[asyncio.Transport] = None
        self.closing = False
        self.frame_started: Optional[float] = None  # loop time of the first byte of an unfinished frame
        self.last_active = 0.0  # loop time of the last bytes received
        self.paused = False  # writing paused: requests wait in the buffer
        self.idle_timer: Optional[asyncio.TimerHandle] = None

    def connection_made(self, transport) -> None:
        self.transport = transport
        host = self.host
        self.last_active = asyncio.get_running_loop().time()
        if len(host._connections) >= host.max_connections:
            # Each connection holds a descriptor: past the bound, the one
            # idle longest goes (a client reconnects on its next request).
            oldest = min(host._connections, key=lambda c: c.last_active)
            logger.warning("%d connections open: closing the one idle for %.0f s", len(host._connections),
                           self.last_active - oldest.last_active)
            oldest._close()
            host._connections.discard(oldest)
        host._connections.add(self)

    def connection_lost(self, exc) -> None:
        self.host._connections.discard(self)
        self.buffer.clear()
        self._account()
        if self.idle_timer is not None:
            self.idle_timer.cancel()
            self.idle_timer = None

    # A client that sends without reading: stop reading, and answering what
    # it sent already, until it catches up.
    def pause_writing(self) -> None:
        self.paused = True
        self.transport.pause_reading()

    def resume_writing(self) -> None:
        self.paused = False
        if not self.closing:
            self.transport.resume_reading()
            self.data_received(b"")

    def data_received(self, data: bytes) -> None:
        buffer = self.buffer
        buffer += data
        host = self.host
        if data:
            self.last_active = asyncio.get_running_loop().time()
        while not self.closing and not self.paused and len(buffer) >= 4:
            size = int.from_bytes(buffer[:4], "big")
            if size > host.max_request_size:
                # The rest of the stream cannot be framed: answer, then hang up.
                too_large = wire.FrameTooLarge("", size, host.max_request_size)
                self._send(_error(None, "FrameTooLarge", wire.over_limit(too_large, "request", "the request")))
                self._close()
                return
            if len(buffer) < 4 + size:
                break
            body = bytes(buffer[4:4 + size])
            del buffer[:4 + size]
            self.frame_started = None  # the next byte starts a frame
            try:
                message = wire.loads(body, host.max_request_elements)
            except wire.FrameTooLarge as err:
                self._send(_error(None, "FrameTooLarge", wire.over_limit(err, "request", "the request")))
                continue
            except wire.FrameError as err:
                self._send(_error(None, "ProtocolError", str(err)))
                continue
            try:
                reply, close_after = host.dispatch(message, self.state)
            except Exception as err:  # the connection outlives any one request
                logger.warning("request failed outside its op", exc_info=True)
                reply, close_after = _error(None, type(err).__name__, str(err)), False
            op = message.get("op") if isinstance(message, dict) else None
            self._send(reply, op if isinstance(op, str) else None)
            if close_after:
                self._close()
        if buffer or self.held:
            self._unfinished()

    # Only a connection holding part of a frame pays for the checks below.
    def _unfinished(self) -> None:
        host = self.host
        self._account()
        if not self.buffer:
            if self.idle_timer is not None:
                self.idle_timer.cancel()
                self.idle_timer = None
            return
        if host.buffered > host.max_buffered:
            self._send(_error(None, "BufferLimit",
                              f"unfinished frames hold {host.buffered} bytes, over the host's limit of "
                              f"{host.max_buffered} bytes"))
            self._close()
            return
        if self.paused:
            return  # whole requests that wait for the client to read: not a frame arriving
        loop = asyncio.get_running_loop()
        if self.frame_started is None:
            self.frame_started = loop.time()
        if self.idle_timer is None:
            self.idle_timer = loop.call_at(self.frame_started + host.frame_idle_timeout, self._check_idle)

    def _check_idle(self) -> None:
        self.idle_timer = None
        if self.closing or not self.buffer or self.frame_started is None:
            return
        loop = asyncio.get_running_loop()
        timeout = self.host.frame_idle_timeout
        due = self.frame_started + timeout
        if loop.time() < due:  # a later frame than the one the timer was set for
            self.idle_timer = loop.call_at(due, self._check_idle)
            return
        self._send(_error(None, "FrameTimeout", f"a frame did not arrive whole within {timeout} s"))
        self._close()

    def _account(self) -> None:
        held = len(self.buffer)
        self.host.buffered += held - self.held
        self.held = held

    def _send(self, reply: dict, op: Optional[str] = None) -> None:
        host = self.host
        try:
            frame = wire.pack(reply, host.max_frame_size, host.max_reply_elements)
        except wire.FrameTooLarge as err:
            what = wire.REPLY_CONTENT.get(op, f"the result of {op!r}")
            frame = wire.pack(_error(reply.get("id"), "FrameTooLarge",
                                     f"{op}: {wire.over_limit(err, 'reply', what)}; not sent"))
        self.transport.write(frame)

    def _close(self) -> None:
        self.closing = True
        self.buffer.clear()
        self._account()
        if self.idle_timer is not None:
            self.idle_timer.cancel()
            self.idle_timer = None
        self.transport.close()


def _sim_name(sim) -> str:
    return type(sim).__name__


def _error(request_id, error_type: str, message: str, own: bool = False) -> dict:
    # `own`: the simulator's code raised it; every other error is the host's.
    return {"id": request_id, "ok": False, "error": {"type": error_type, "message": message, "own": own}}


def _parse_request(message: Any) -> tuple[str, dict]:
    if not isinstance(message, dict):
        raise RequestError("ProtocolError", f"a request must be an object, got {type(message).__name__}")
    if type(message.get("id")) is not int:
        raise RequestError("ProtocolError", f"request 'id' must be an int, got {message.get('id')!r}")
    op = message.get("op")
    if not isinstance(op, str):
        raise RequestError("ProtocolError", f"request 'op' must be a text, got {op!r}")
    args = message.get("args", {})
    if not isinstance(args, dict):
        raise RequestError("ProtocolError", f"request 'args' must be an object, got {type(args).__name__}")
    try:
        args = wire.decode(args)
    except wire.FrameError as err:
        raise RequestError("ProtocolError", f"args of {op!r}: {err}") from None
    return op, args


# ---------------------------------------------------------------- process


def _stdin_is_pipe() -> bool:
    try:
        mode = os.fstat(0).st_mode
    except OSError:
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)


def _watch_stdin(request_stop) -> None:
    while True:
        try:
            if not os.read(0, 4096):
                break
        except InterruptedError:
            continue
        except OSError:
            break
    request_stop("stdin closed (parent gone)")


async def serve(simulator, host: str = "127.0.0.1", port: int = 0,
                max_frame_size: Optional[int] = None, *, process_mode: bool = False,
                announce=None, stop_event: Optional[asyncio.Event] = None,
                max_buffered: Optional[int] = None,
                frame_idle_timeout: float = FRAME_IDLE_TIMEOUT_S, **limits) -> None:
    """Serve ``simulator`` until a stop is requested.

    ``process_mode`` (the host process): install SIGTERM/SIGINT handlers,
    watch stdin when it is a pipe, and force the exit if a simulator method
    still blocks the loop some seconds after the stop. Embedded use (tests)
    stops through ``stop_event``.
    """
    _check_loopback(host)
    loop = asyncio.get_running_loop()
    stop = stop_event if stop_event is not None else asyncio.Event()
    stopping = threading.Event()

    def request_stop(reason: str) -> None:
        if stopping.is_set():
            return
        stopping.set()
        logger.info("stopping: %s", reason)
        try:
            loop.call_soon_threadsafe(stop.set)
        except RuntimeError:  # loop already closed
            pass
        if process_mode:
            # A simulator method blocking the loop must not keep the process alive.
            threading.Thread(target=_exit_later, daemon=True).start()

    def on_signal(signum, frame) -> None:
        request_stop(signal.Signals(signum).name)

    if process_mode:
        signal.signal(signal.SIGTERM, on_signal)
        signal.signal(signal.SIGINT, on_signal)
    if process_mode and _stdin_is_pipe():
        threading.Thread(target=_watch_stdin, args=(request_stop,), daemon=True,
                         name="stdin-watch").start()

    sim_host = SimulatorHost(simulator, max_frame_size, max_buffered, frame_idle_timeout, **limits)
    server = await loop.create_server(sim_host.protocol, host, port)
    bound_port = server.sockets[0].getsockname()[1]
    logger.info("serving %s on %s:%d", type(simulator).__name__, host, bound_port)
    (announce or _announce)(bound_port)
    try:
        await stop.wait()
    finally:
        server.close()
        sim_host.close_connections()
        await server.wait_closed()
        try:
            simulator.close()
        except Exception:
            logger.warning("simulator close failed", exc_info=True)


def _exit_later() -> None:
    threading.Event().wait(_STOP_GRACE_S)
    os._exit(0)


def _announce(port: int) -> None:
    sys.stdout.write(f"{LISTENING_PREFIX} {port}\n")
    sys.stdout.flush()


def _stdout_to_stderr():
    """Points the process's stdout (descriptor 1, so also what C code and
    child processes write there) at its stderr, keeping the original stdout
    for the listening line alone; returns the announcer that writes it there
    and closes it. Whoever reads the listening line from a pipe need never
    read it again: a simulator that prints cannot fill the pipe and block."""
    sys.stdout.flush()
    try:
        listening = os.dup(1)
        os.dup2(2, 1)
    except OSError:
        return _announce  # no stdout or stderr to speak of: left as it is

    def announce(port: int) -> None:
        try:
            os.write(listening, f"{LISTENING_PREFIX} {port}\n".encode())
        finally:
            os.close(listening)

    return announce


def main(argv: Optional[list] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m orvanta_core.sim.serve",
                                     description="Serve one simulator over tcp-json on loopback.")
    parser.add_argument("--simulator", required=True,
                        help="'module:Class' of a Simulator subclass, or 'gym:<env id>'")
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to bind")
    parser.add_argument("--port", type=int, default=0, help="port (0: any free port)")
    args = parser.parse_args(argv)
    announce = _stdout_to_stderr()
    try:
        _check_loopback(args.host)
        simulator = load_simulator(args.simulator)
    except Exception as err:
        logger.error("%s %r: %s: %s", START_FAILED_PREFIX, args.simulator, type(err).__name__, err)
        return 1
    try:
        asyncio.run(serve(simulator, args.host, args.port, process_mode=True, announce=announce))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
