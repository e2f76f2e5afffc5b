"""Simulator client: one per environment, talking ``tcp-json`` to a simulator host.

The connection is opened lazily by the first operation and belongs to the
event loop that opened it (asyncio streams are loop-bound). An operation on a
different loop drops the old connection and reconnects with a fresh ``hello``;
the simulator keeps its state per process, so nothing is lost. A client
pickles without its connection, so it can travel between Ray processes.
"""

from __future__ import annotations

import asyncio
import copy
import itertools
import numbers
import weakref
from typing import Any, Optional

import numpy as np

from orvanta_core import settings
from orvanta_core.networking import wire
from orvanta_core.utils import logger_util

__all__ = ["make", "Client", "SimulatorError", "SimulatorProtocolError", "parse_address"]

logger = logger_util.get_logger(__name__)

_CLOSE_TIMEOUT_S = 2.0
# Requests are small: wait for the socket buffer only when it backs up.
_DRAIN_ABOVE = 64 * 1024


class SimulatorError(RuntimeError):
    """The simulator answered a request with an error.

    ``error_type`` and ``error_message`` hold the two parts of the reply;
    ``str()`` is ``"<type>: <message>"``, or ``"<type> (with no message)"``
    when the simulator's error said nothing. ``own`` is the host's mark:
    True when the simulator's code raised it, False when the host answered
    on its own, None when the host does not mark its errors.
    """

    def __init__(self, error_type: str, error_message: str = "", own: Optional[bool] = None) -> None:
        self.error_type = error_type
        self.error_message = error_message
        self.own = own
        said = error_message if str(error_message).strip() else None
        super().__init__(f"{error_type}: {said}" if said else f"{error_type} (with no message)")

    def __reduce__(self):  # keep every part when the error crosses processes
        return (type(self), (self.error_type, self.error_message, self.own))


class SimulatorProtocolError(SimulatorError):
    """A frame or reply that does not follow the protocol."""

    def __init__(self, error_message: str, error_type: str = "ProtocolError") -> None:
        super().__init__(error_type, error_message, False)

    def __reduce__(self):
        return (type(self), (self.error_message, self.error_type))


def parse_address(address: Any) -> tuple[str, int]:
    """``"host:port"`` (or ``"[v6]:port"``) as ``(host, port)``; ``ValueError`` otherwise."""
    if not isinstance(address, str):
        raise ValueError(f"simulator address must be 'host:port' text, got {address!r}")
    host, sep, port_text = address.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if not sep or not host or not port_text.isdigit():
        raise ValueError(f"simulator address must be 'host:port', got {address!r}")
    port = int(port_text)
    if not 0 < port < 65536:
        raise ValueError(f"simulator address {address!r}: port {port} is out of range")
    return host, port


def make(run_id: Any, sim_id: Any, client_id: Any, address: str,
         env_init: Optional[dict], protocol: Optional[str], place: Optional[list] = None) -> "Client":
    """A client for the simulator at ``address``. Does not connect.
    ``place``: the environment's place in its run, sent in the hello; the
    simulator keeps it as its ``draw_place`` (see ``Simulator.place_seed``)."""
    return Client(run_id, sim_id, client_id, address, env_init, protocol, place=place)


class Client:
    """Coroutine API over one simulator; see the module docstring."""

    def __init__(self, run_id: Any, sim_id: Any, client_id: Any, address: str,
                 env_init: Optional[dict], protocol: Optional[str], place: Optional[list] = None) -> None:
        if protocol is None:
            protocol = wire.PROTOCOL
        if protocol != wire.PROTOCOL:
            raise ValueError(f"unsupported protocol {protocol!r} (supported: {wire.PROTOCOL!r})")
        parse_address(address)
        if env_init is None:
            env_init = {}
        if not isinstance(env_init, dict):
            raise ValueError(f"env_init must be a dict or None, got {type(env_init).__name__}")
        env_init = copy.deepcopy(env_init)
        # Refuse what the hello could not carry now, not at the first step.
        for name, value in (("run_id", run_id), ("sim_id", sim_id), ("client_id", client_id),
                            ("env_init", env_init)):
            try:
                wire.encode(value)
            except TypeError as err:
                raise TypeError(f"{name}: {err}") from None
        if place is not None:
            if isinstance(place, (str, bytes)) or not hasattr(place, "__iter__"):
                raise TypeError(f"place: expected a list of integers, got {type(place).__name__}")
            place = list(place)
            if not all(isinstance(p, int) and not isinstance(p, bool) for p in place):
                raise TypeError(f"place: expected a list of integers, got {place!r}")
            place = [int(p) for p in place]
        self.run_id = run_id
        self.sim_id = sim_id
        self.client_id = client_id
        self.address = address
        self.env_init = env_init
        self.protocol = protocol
        self.place = place
        #: Seconds for one request, its reply read and decoded (None: the
        #: setting ``ORVANTA_SIM_REQUEST_TIMEOUT_S`` of this process).
        self.request_timeout_s: Optional[float] = None
        #: Frame limits by setting name (``settings.frame_limits()``); a limit
        #: it does not name, or None, is the setting of this process.
        self.frame_limits: Optional[dict] = None
        self._spec: Optional[dict] = None
        self._init_transient()

    def _init_transient(self) -> None:
        self._host, self._port = parse_address(self.address)
        self._reader: Optional[asyncio.StreamReader] = None
        self._writer: Optional[asyncio.StreamWriter] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._helloed = False
        self._deadline = 0.0
        self._waiting_task: Optional[asyncio.Task] = None
        self._watchdog: Optional[asyncio.TimerHandle] = None
        self._watchdog_writer = None
        self._timed_out = False
        self._locks: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, asyncio.Lock]" = (
            weakref.WeakKeyDictionary())
        self._ids = itertools.count(1)
        self._action_space_desc: Optional[dict] = None
        self._action_space = None
        self.connect_count = 0
        # Whether the host takes the hello's optional `place` (None: not asked yet).
        self._takes_place: Optional[bool] = None

    # ------------------------------------------------------------------ pickling

    def __getstate__(self) -> dict:
        return {"run_id": self.run_id, "sim_id": self.sim_id, "client_id": self.client_id,
                "address": self.address, "env_init": self.env_init,
                "protocol": self.protocol, "spec": self._spec,
                "request_timeout_s": self.request_timeout_s, "place": self.place,
                "frame_limits": self.frame_limits}

    def __setstate__(self, state: dict) -> None:
        self.run_id = state["run_id"]
        self.sim_id = state["sim_id"]
        self.client_id = state["client_id"]
        self.address = state["address"]
        self.env_init = state["env_init"]
        self.protocol = state["protocol"]
        self._spec = state["spec"]
        self.request_timeout_s = state.get("request_timeout_s")
        self.place = state.get("place")
        self.frame_limits = state.get("frame_limits")
        self._init_transient()

    def __repr__(self) -> str:
        return (f"Client(sim_id={self.sim_id!r}, client_id={self.client_id!r}, "
                f"address={self.address!r}, connected={self._writer is not None})")

    # ------------------------------------------------------------------ public API

    @property
    def spec(self) -> Optional[dict]:
        """The ``spec`` of the last hello reply; None before the first connection."""
        return self._spec

    async def sensor_space_info(self) -> dict:
        return await self._request("sensor_space_info")

    async def action_space_info(self) -> dict:
        desc = await self._request("action_space_info")
        if desc != self._action_space_desc:
            self._action_space_desc, self._action_space = desc, None
        return desc

    async def reset(self) -> tuple:
        result = await self._request("reset")
        if not isinstance(result, (list, tuple)) or len(result) != 2:
            raise SimulatorProtocolError(f"reset: expected [sensors, info], got {result!r:.200}")
        return tuple(result)

    async def step(self, action: Any) -> tuple:
        result = await self._request("step", {"action": action})
        if not isinstance(result, (list, tuple)) or len(result) != 5:
            raise SimulatorProtocolError(
                f"step: expected [sensors, reward, terminated, truncated, info], got {result!r:.200}")
        sensors, reward, terminated, truncated, info = result
        return sensors, _reward(reward), _flag(terminated, "terminated"), _flag(truncated, "truncated"), info

    async def action_space_sample(self):
        """The simulator's action space as an SDK space (cached); sample it locally."""
        if self._action_space is None:
            if self._action_space_desc is None:
                await self.action_space_info()
            import orvanta_core.spaces as orvanta_spaces
            self._action_space = orvanta_spaces.convert_to_orvanta_space(self._action_space_desc)
        return self._action_space

    async def set_scenario(self, scenario: Any) -> None:
        await self._request("set_scenario", {"scenario": scenario})

    async def set_render_mode(self, render_mode: Any) -> None:
        await self._request("set_render_mode", {"render_mode": render_mode})

    async def get_render(self) -> Any:
        return await self._request("get_render")

    async def get_render_text(self) -> Any:
        """The current frame as NumPy's ``array2string(frame, separator=",")``
        text, made by the host; any other frame as it is. A host without the
        operation answers with a ``SimulatorError`` of type "UnknownOp"."""
        return await self._request("get_render_text")

    async def ping(self) -> str:
        """Round trip without a hello (used for readiness checks)."""
        return await self._request("ping", hello=False)

    async def close(self) -> None:
        """Close this client's connection (idempotent). The simulator keeps running."""
        writer = self._writer
        if writer is None:
            return
        loop = asyncio.get_running_loop()
        if self._loop is not loop:
            self._drop()
            return
        async with self._lock(loop):
            if self._writer is not writer:  # closed or replaced meanwhile
                return
            try:
                await asyncio.wait_for(self._call("close", {}), _CLOSE_TIMEOUT_S)
            except (OSError, EOFError, asyncio.TimeoutError, SimulatorError):
                pass  # the simulator may be gone already; the socket goes anyway
            self._reader = self._writer = self._loop = None
            writer.close()
            try:
                await asyncio.wait_for(writer.wait_closed(), _CLOSE_TIMEOUT_S)
            except (OSError, asyncio.TimeoutError):
                pass

    # ------------------------------------------------------------------ internals

    def _lock(self, loop: asyncio.AbstractEventLoop) -> asyncio.Lock:
        lock = self._locks.get(loop)
        if lock is None:
            lock = self._locks[loop] = asyncio.Lock()
        return lock

    def _drop(self) -> None:
        """Forget the connection without awaiting anything.

        The old transport belongs to another loop, which may be closed, idle
        or running in another thread; close it in the way that loop allows.
        """
        writer, old_loop = self._writer, self._loop
        self._reader = self._writer = self._loop = None
        self._helloed = False
        if writer is None:
            return
        transport = writer.transport
        try:
            if old_loop is None or old_loop.is_closed():
                sock = getattr(transport, "_sock", None)
                if sock is not None:
                    sock.close()
            elif old_loop.is_running() and not _is_current(old_loop):
                old_loop.call_soon_threadsafe(transport.abort)
            else:
                transport.abort()
        except Exception:  # best effort: the peer sees EOF when the socket is collected
            pass

    async def _open(self, loop: asyncio.AbstractEventLoop) -> None:
        timeout = settings.ORVANTA_SIM_CONNECT_TIMEOUT_S
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(self._host, self._port), timeout)
        except asyncio.TimeoutError:
            raise TimeoutError(f"connecting to simulator {self.sim_id!r} at {self.address} "
                               f"timed out after {timeout} s") from None
        self._reader, self._writer, self._loop = reader, writer, loop
        self._helloed = False
        self.connect_count += 1

    async def _hello(self) -> None:
        try:
            hello = {"run_id": self.run_id, "sim_id": self.sim_id, "client_id": self.client_id,
                     "env_init": self.env_init, "protocol": self.protocol, "version": wire.VERSION}
            if self.place is not None and await self._host_takes_place():
                hello["place"] = self.place
            reply = await self._call("hello", hello)
            if not isinstance(reply, dict) or not isinstance(reply.get("spec"), dict):
                raise SimulatorProtocolError(f"hello: expected {{'spec': {{...}}}}, got {reply!r:.200}")
        except BaseException:
            self._drop()
            raise
        self._spec = reply["spec"]
        self._helloed = True
        logger.debug("connected to simulator %r at %s (connection %d)",
                     self.sim_id, self.address, self.connect_count)

    async def _host_takes_place(self) -> bool:
        """Whether the host says it takes the hello's ``place``: a host that
        knows only the documented hello fields answers ``hello_fields`` with
        an error (it may refuse a field it does not know), and is sent none."""
        if self._takes_place is None:
            try:
                fields = await self._call("hello_fields", {})
            except SimulatorError:
                if self._writer is None:  # not an answer: the connection went with it
                    raise
                fields = None
            self._takes_place = isinstance(fields, list) and "place" in fields
        return self._takes_place

    def _limits(self) -> tuple:
        """(request bytes, request values, reply bytes, reply values)."""
        limits = (settings.ORVANTA_SIM_MAX_REQUEST_BYTES, settings.ORVANTA_SIM_MAX_REQUEST_VALUES,
                  settings.ORVANTA_SIM_MAX_REPLY_BYTES, settings.ORVANTA_SIM_MAX_REPLY_VALUES)
        own = self.frame_limits
        if own:
            limits = tuple(own.get(name) or limit for name, limit in zip(settings.FRAME_LIMITS, limits))
        return limits

    async def _request(self, op: str, args: Optional[dict] = None, hello: bool = True) -> Any:
        args = {} if args is None else args
        # Encode first: a value the codec refuses raises TypeError here, before
        # anything is sent, and leaves the connection usable.
        encoded = wire.encode(args)
        loop = asyncio.get_running_loop()
        async with self._lock(loop):
            reused = True
            if (self._writer is None or self._loop is not loop or self._writer.is_closing()
                    or self._reader.at_eof()):  # the host hung up while we were idle
                self._drop()
                await self._open(loop)
                reused = False
            if hello and not self._helloed:
                await self._hello()
                reused = False
            try:
                return await self._call(op, encoded, pre_encoded=True)
            except ConnectionResetError as err:
                if not (reused and getattr(err, "unanswered", False)):
                    raise
                # A host with too many connections closes the one idle
                # longest: this one went while idle, before the request
                # reached the simulator. A host that is gone refuses the new one.
                try:
                    await self._open(loop)
                except OSError:
                    raise err from None
                if hello:
                    await self._hello()
                return await self._call(op, encoded, pre_encoded=True)

    def _arm_deadline(self, timeout: float, task: asyncio.Task) -> None:
        """Request time-out with one timer per connection, not one per request:
        a timer per request (asyncio.timeout/wait_for) costs more than the
        rest of a step's client-side work."""
        loop = self._loop
        self._deadline = loop.time() + timeout
        self._waiting_task = task
        if (self._watchdog is None or self._watchdog_writer is not self._writer
                or self._watchdog.when() > self._deadline):  # the time-out was shortened
            if self._watchdog is not None and self._watchdog_writer is self._writer:
                self._watchdog.cancel()
            self._watchdog_writer = self._writer
            self._watchdog = loop.call_at(self._deadline, self._check_deadline, self._writer)

    def _check_deadline(self, writer) -> None:
        if writer is not self._writer:  # a dropped connection's timer
            return
        self._watchdog = None
        task = self._waiting_task
        if task is None:
            return  # idle; the next request arms a new timer
        if self._loop.time() >= self._deadline:
            self._timed_out = True
            task.cancel()
        else:
            self._watchdog = self._loop.call_at(self._deadline, self._check_deadline, writer)

    async def _call(self, op: str, args: Any, pre_encoded: bool = False) -> Any:
        """Send one request on the current connection and read its reply.

        Any failure other than an error reply leaves the stream out of step,
        so the connection is dropped and the next operation reconnects.
        """
        request_id = next(self._ids)
        if not pre_encoded:
            args = wire.encode(args)
        timeout = self.request_timeout_s
        if timeout is None:
            timeout = settings.ORVANTA_SIM_REQUEST_TIMEOUT_S
        task = asyncio.current_task()
        request_bytes, request_values, reply_bytes, reply_values = self._limits()
        try:
            frame = wire.pack({"id": request_id, "op": op, "args": args}, request_bytes, request_values)
        except wire.FrameTooLarge as err:
            # Nothing sent: the connection stays usable.
            what = wire.REQUEST_CONTENT.get(op, f"the {op!r} request")
            raise SimulatorProtocolError(f"{op}: {wire.over_limit(err, 'request', what)}; not sent",
                                         "FrameTooLarge") from None
        try:
            self._writer.write(frame)
            self._arm_deadline(timeout, task)
            try:
                if self._writer.transport.get_write_buffer_size() > _DRAIN_ABOVE:
                    await self._writer.drain()
                message = await wire.read_frame(self._reader, reply_bytes, reply_values)
            finally:
                self._waiting_task = None
        except asyncio.CancelledError:
            if not self._timed_out:
                self._drop()
                raise
            self._timed_out = False
            task.uncancel()
            self._drop()
            raise TimeoutError(f"simulator {self.sim_id!r} at {self.address} did not answer "
                               f"{op!r} within {timeout} s") from None
        except (asyncio.IncompleteReadError, ConnectionResetError) as err:
            self._drop()
            # Named as the other losses are: the simulator and the request.
            if isinstance(err, asyncio.IncompleteReadError):
                what, why = "closed", ""
            else:
                what, why = "reset", f" ({err})"
            reset = ConnectionResetError(
                f"simulator {self.sim_id!r} at {self.address} {what} the connection "
                f"during {op!r}{why}")
            # Not a byte of the reply came back.
            reset.unanswered = not getattr(err, "partial", b"")
            raise reset from None
        except ConnectionError as err:
            self._drop()
            raise type(err)(f"simulator {self.sim_id!r} at {self.address} closed the connection "
                            f"during {op!r} ({err})") from None
        except wire.FrameTooLarge as err:
            self._drop()
            what = wire.REPLY_CONTENT.get(op, f"the result of {op!r}")
            raise SimulatorProtocolError(f"{op}: {wire.over_limit(err, 'reply', what)}; not read",
                                         "FrameTooLarge") from None
        except wire.FrameError as err:
            self._drop()
            raise SimulatorProtocolError(f"{op}: {err}") from None
        except BaseException:
            self._drop()
            raise
        if (isinstance(message, dict) and message.get("id") is None and message.get("ok") is False
                and isinstance(message.get("error"), dict)):
            # The host could not read the request (over its limits, say): its
            # answer has no id to give, and it may hang up after it.
            self._drop()
            error = message["error"]
            raise SimulatorProtocolError(f"{op}: the simulator did not take the request: "
                                         f"{error.get('message', '')}", str(error.get("type", "Error")))
        # type(): True == 1, and a reply of id true would answer request 1.
        if not isinstance(message, dict) or type(message.get("id")) is not int or message["id"] != request_id:
            self._drop()
            raise SimulatorProtocolError(
                f"{op}: reply does not answer request {request_id}: {message!r:.200}")
        ok = message.get("ok")
        if ok is True:
            try:
                result = wire.decode(message.get("result"))
            except (wire.FrameError, ValueError, TypeError, OverflowError, RecursionError) as err:
                # Whatever the reply holds, a result that cannot be read is the simulator's fault.
                raise SimulatorProtocolError(f"{op}: malformed result: {err}") from None
            # Parsing and decoding run without a pause the timer could cut
            # into: a reply they take past the deadline is late all the same.
            if asyncio.get_running_loop().time() > self._deadline:
                raise TimeoutError(f"simulator {self.sim_id!r} at {self.address} did not answer {op!r} "
                                   f"within {timeout} s (its reply was read and decoded too late)")
            return result
        if ok is False and isinstance(message.get("error"), dict):
            error = message["error"]
            own = error.get("own")
            raise SimulatorError(str(error.get("type", "Error")), str(error.get("message", "")),
                                 own if isinstance(own, bool) else None)
        self._drop()
        raise SimulatorProtocolError(f"{op}: malformed reply: {message!r:.200}")


def _reward(value: Any) -> float:
    # bool is an int, and numbers past a float's range fail float(): neither is a reward.
    if isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)):
        try:
            return float(value)
        except OverflowError:
            pass
    raise SimulatorProtocolError(f"step: the reward must be a number, got {type(value).__name__} {value!r:.60}")


def _flag(value: Any, name: str) -> bool:
    # A text "false" would be true to bool().
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    raise SimulatorProtocolError(f"step: {name} must be true or false, got {type(value).__name__} {value!r:.60}")


def _is_current(loop: asyncio.AbstractEventLoop) -> bool:
    try:
        return asyncio.get_running_loop() is loop
    except RuntimeError:
        return False
