"""Ray's private records, read in one place.

Ray's public API does not say how often an actor's process was rebuilt, why
Ray ended an actor for good, or which resource requests wait for a node; its
control store does, in records whose layout may change with any Ray release.
Everything the package reads of them (the environment runners, the trainer's
recovery of runners, the simulator manager) goes through this module, so an
upgrade of Ray is checked here.
"""

from __future__ import annotations

import os
import re
import signal
import sys
import socket
import threading
import time
from typing import Any, Callable, NamedTuple, Optional

__all__ = ["ActorRecord", "actor_record", "rebuilt_here", "restarts_here", "nodes_with_free", "requests_waiting_for_room", "ray_gone",
           "changed_internals", "note_ray_started", "forked_after_ray", "wait_for_runtime_env_agent", "start_ray"]

# How long a look at the control store's port may take before Ray counts as gone.
_CONNECT_S = 2.0
# How often a read of the control store that has not answered looks whether Ray is gone.
_LOOK_EVERY_S = 0.5


class ActorRecord(NamedTuple):
    """One actor as Ray's control store records it."""

    state: str  # ALIVE, RESTARTING, PENDING_CREATION, DEPENDENCIES_UNREADY, DEAD; "" when Ray has no record
    restarts: int  # processes lost and rebuilt
    class_name: Optional[str]
    node_id: Optional[str]  # of the node it last ran on
    death: str  # why Ray ended it for good, in a line; "" when it did not, or does not say
    has_worker: bool = False  # a worker process holds it (one that may still be building it)


_NO_RECORD = ActorRecord("", 0, None, None, "", False)


def _death_text(cause: Any) -> str:
    """Ray's account of why an actor ended, in a line: the last line of the
    error of a creation task that failed, else the first line of Ray's message."""
    if cause is None:
        return ""
    fields = cause.ListFields()
    if not fields:
        return ""
    kind, context = fields[0][0].name, fields[0][1]
    what = ""
    if hasattr(context, "formatted_exception_string"):
        lines = str(context.formatted_exception_string).strip().splitlines()
        if lines:
            what = "it failed while being built: " + lines[-1]
    elif hasattr(context, "error_message"):
        lines = str(context.error_message).strip().splitlines()
        if lines:
            what = lines[0]
    what = what or kind
    return what[:300] + "..." if len(what) > 300 else what


def ray_gone() -> str:
    """Why the Ray this process is connected to can no longer serve it, in a
    line; "" while it can (or while this process is connected to none). A
    control store or raylet this process started that has exited, or a control
    store that takes no connections, says so at once: a stop sent to the
    driver's whole process group ends them with the driver."""
    from ray._private import ray_constants, worker

    node = worker._global_node
    if node is None:
        return ""
    for kind, named in ((ray_constants.PROCESS_TYPE_GCS_SERVER, "control store (GCS)"),
                        (ray_constants.PROCESS_TYPE_RAYLET, "raylet")):
        for info in node.all_processes.get(kind, []):
            code = info.process.poll()
            if code is not None:
                return f"its {named}, pid {info.process.pid}, has exited with status {code}"
    address = getattr(node, "_gcs_address", None)
    host, _, port = (address or "").rpartition(":")
    if not host or not port.isdigit():
        return ""
    try:
        socket.create_connection((host, int(port)), timeout=_CONNECT_S).close()
    except OSError as err:
        return f"its control store (GCS) at {address} takes no connections ({err.strerror or type(err).__name__})"
    return ""


# How long a Ray just started here may take to bring up its runtime environment agent.
_AGENT_LIMIT_S = 60.0
# How often its port is tried meanwhile.
_AGENT_TRY_EVERY_S = 0.1


def _agent_address() -> Optional[tuple]:
    from ray._private import worker

    node = worker._global_node
    host = getattr(node, "raylet_ip_address", None)
    port = getattr(node, "runtime_env_agent_port", None)
    return (host, port) if isinstance(host, str) and isinstance(port, int) and port > 0 else None


def _takes_connections(host: str, port: int) -> Optional[bool]:
    """Whether ``port`` at ``host`` on this machine takes connections; None
    when it cannot be tried safely. Tried from another loopback address than
    ``host``, and never from ``port`` itself, so the try cannot connect to
    itself (a try from a free port's own host may: the kernel can pick that
    port as the source port), which would hold the port its server is about
    to take."""
    if ":" in host:
        return None  # IPv6: no second loopback address to try from
    source = "127.0.0.2" if host == "127.0.0.1" else "127.0.0.1"
    try:
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    except OSError:
        return None
    with probe:
        try:
            probe.bind((source, 0))
        except OSError:
            return None
        if probe.getsockname()[1] == port:
            return False
        probe.settimeout(_CONNECT_S)
        try:
            probe.connect((host, port))
        except OSError:
            return False
        return True


def wait_for_runtime_env_agent(limit_s: float = _AGENT_LIMIT_S) -> bool:
    """Waits until the runtime environment agent of a Ray started in this
    process (by the trainer or the script) takes connections; False when it
    did not within ``limit_s`` seconds. The agent of a Ray joined from here
    has long been up; one whose address cannot be read (changed_internals
    says so), or that cannot be tried safely, is not waited for.

    Until the agent listens, the raylet tries its port once a second for
    each worker that needs a runtime environment, and a try can connect the
    raylet's socket to itself (the kernel may pick the agent's own port as
    the source port). The raylet then reads back its own request and fails
    that worker ("on_read bad version"), which fails an actor's creation with
    RuntimeEnvSetupError; or it holds the port as the agent binds it, and the
    agent, then the raylet, exit. Once the agent listens, no try can."""
    from ray._private import ray_constants, worker

    processes = getattr(worker._global_node, "all_processes", None)
    address = _agent_address()
    if address is None or not isinstance(processes, dict) or not processes.get(ray_constants.PROCESS_TYPE_RAYLET):
        return True
    deadline = time.monotonic() + limit_s
    while True:
        if _takes_connections(*address) is not False:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(_AGENT_TRY_EVERY_S)


# Ray's words when it gave one port to two of its services. Its start-up picks
# some ports at random before it sets the dashboard agent's fixed one aside
# (52365), and a pick can land on that one (about 1 start in 12,000 here).
_ONE_PORT_TWICE = re.compile(r"Ray component \S+ is trying to use a port number (\d+) that is used by other components")
# How often a start-up is made in all.
_RAY_STARTS = 3


def start_ray(init: Callable[..., Any], **kwargs: Any) -> Any:
    """``init(**kwargs)`` (ray.init), made again where Ray's start-up picked
    one port for two of its services. Ray refuses such a start before it
    starts a process, so a new start, with new picks, is clean."""
    for start in range(1, _RAY_STARTS + 1):
        try:
            return init(**kwargs)
        except ValueError as err:
            clash = _ONE_PORT_TWICE.search(str(err))
            if clash is None or start == _RAY_STARTS:
                raise
            from orvanta_core.utils import logger_util

            logger_util.get_logger(__name__).info(
                "Ray picked port %s for two of its services; starting it again", clash.group(1))


# The process that started or joined a Ray: a process forked from it after
# that cannot start or join one (Ray's gRPC client, set up in the parent,
# waits for good in the child, seen in ray.init's first call to the control
# store, also after the parent shut its Ray down).
_RAY_STARTED_IN: Optional[int] = None


def note_ray_started() -> None:
    """Notes that this process has started (or joined) a Ray."""
    global _RAY_STARTED_IN
    if _RAY_STARTED_IN is None:
        _RAY_STARTED_IN = os.getpid()


def _note_ray_up_at_fork() -> None:
    # A Ray the script started itself counts as well.
    worker = sys.modules.get("ray._private.worker")
    if worker is not None and getattr(worker, "_global_node", None) is not None:
        note_ray_started()


def forked_after_ray() -> str:
    """Why this process cannot start a Ray, in a sentence: it was forked from
    one that had started Ray; "" when it was not."""
    if _RAY_STARTED_IN is None or _RAY_STARTED_IN == os.getpid():
        return ""
    return (f"this process was forked (os.fork, or multiprocessing's default start method 'fork') from process "
            f"{_RAY_STARTED_IN} after that had started Ray, and Ray's client waits for good in such a process; "
            "start it with multiprocessing.get_context('spawn') (or 'forkserver'), or train in the process itself")


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_note_ray_up_at_fork)


# What goes unnoticed without the reads ray_gone makes.
_GONE_UNSEEN = ("a Ray whose processes have ended (or whose control store takes no connections) is no longer "
                "noticed: the trainer's close and its reads of Ray's records wait for Ray's own time-outs (a minute) "
                "instead of going on at once")


def changed_internals(sigterm_handler: Any = None) -> list:
    """What of Ray's private internals the package leans on is no longer as
    the pinned Ray has it, each in a line that says what no longer works; []
    while all is. Asked once Ray has started in this process or been joined
    from it; ``sigterm_handler``, where given, is the SIGTERM handler the
    package holds, which Ray's start-up must have left in place."""
    import ray
    from ray._private import ray_constants, worker

    if not ray.is_initialized():
        return []  # no Ray started here (ray.init stood in for, say): nothing of it to check
    found = []
    kinds = [getattr(ray_constants, name, None) for name in ("PROCESS_TYPE_GCS_SERVER", "PROCESS_TYPE_RAYLET")]
    node = getattr(worker, "_global_node", None)
    if node is None:
        found.append(f"ray._private.worker._global_node is not set once Ray has started: {_GONE_UNSEEN}")
    else:
        processes = getattr(node, "all_processes", None)
        if not isinstance(processes, dict) or None in kinds or (
                getattr(node, "head", False) and any(kind not in processes for kind in kinds)):
            found.append("the processes of the Ray started here (its node's all_processes: gcs_server, raylet) "
                         f"cannot be read: {_GONE_UNSEEN}")
        address = getattr(node, "_gcs_address", None)
        if not isinstance(address, str) or not re.fullmatch(r".+:\d+", address):
            found.append(f"the address of Ray's control store (its node's _gcs_address) cannot be read: {_GONE_UNSEEN}")
        if getattr(node, "head", False) and _agent_address() is None:
            found.append("the address of the runtime environment agent of the Ray started here (its node's "
                         "raylet_ip_address and runtime_env_agent_port) cannot be read: the run does not wait for "
                         "the agent to listen, and on a busy machine an actor may fail to start with "
                         "RuntimeEnvSetupError (\"on_read bad version\")")
    if sigterm_handler is not None and signal.getsignal(signal.SIGTERM) is not sigterm_handler:
        found.append("Ray's start-up replaced the trainer's SIGTERM handler: a SIGTERM ends the run as Ray ends it "
                     "(SystemExit 15, no checkpoint saved, at times after a minute's wait) instead of stopping it "
                     "as Ctrl-C does")
    version = getattr(ray, "__version__", "?")
    return [f"Ray {version} is not the Ray this package was built for: {line}" for line in found]


def _gone(what: str) -> Optional[ConnectionError]:
    gone = ray_gone()
    return ConnectionError(f"Ray cannot say {what}: {gone}") if gone else None


def _read_while_ray_serves(read: Callable[[], Any], what: str) -> Any:
    """``read()``, a blocking read of Ray's control store, given up once Ray
    is gone. Ray's own reads wait on without end when the control store has
    gone (until Ray ends the process a minute later, with status 1), and hold
    the calling thread where no interrupt reaches it; run on a thread of its
    own, the read is waited for here, where a stop request lands as usual.
    Once Ray is gone, no read starts: it would only leave its thread blocked."""
    error = _gone(what)
    if error is not None:
        raise error
    outcome: dict = {}
    done = threading.Event()

    def run() -> None:
        try:
            outcome["value"] = read()
        except BaseException as err:  # handed over to the caller
            outcome["error"] = err
        finally:
            done.set()

    threading.Thread(target=run, name="orvanta-ray-read", daemon=True).start()
    while not done.wait(_LOOK_EVERY_S):
        error = _gone(what)
        if error is not None:
            raise error
    if "error" in outcome:
        # Ray's client fails oddly once its control store is gone (a resource
        # read raises ModuleNotFoundError for grpc): said as Ray gone.
        error = _gone(what)
        if error is not None:
            raise error from outcome["error"]
        raise outcome["error"]
    return outcome["value"]


def actor_record(actor_id: str) -> ActorRecord:
    """Ray's record of the actor ``actor_id`` (hex); its state is "" when Ray
    has none. Raises what Ray raises when it cannot say, and ConnectionError
    once Ray is gone."""
    import ray
    import ray._private.state
    from ray.core.generated import gcs_pb2

    state = ray._private.state.state
    state._check_connected()
    accessor = state.global_state_accessor
    key = ray.ActorID(bytes.fromhex(actor_id))
    raw = _read_while_ray_serves(lambda: accessor.get_actor_info(key), f"what became of actor {actor_id}")
    if raw is None:
        return _NO_RECORD
    data = gcs_pb2.ActorTableData.FromString(raw)
    return ActorRecord(
        state=gcs_pb2.ActorTableData.ActorState.Name(data.state),
        restarts=int(data.num_restarts),
        class_name=data.class_name or None,
        node_id=data.address.raylet_id.hex() or None,
        death=_death_text(data.death_cause),
        # Cleared while Ray rebuilds the actor, until a node grants it a worker.
        has_worker=bool(data.address.worker_id),
    )


def restarts_here() -> int:
    """How many times Ray rebuilt the calling actor's process before this one;
    0 outside an actor. Raises what actor_record raises."""
    import ray
    from ray._private import worker

    # Asked in the driver, Ray's answer comes with a warning in the user's log.
    if worker.global_worker.mode != worker.WORKER_MODE:
        return 0
    actor_id = ray.get_runtime_context().get_actor_id()
    return 0 if actor_id is None else actor_record(actor_id).restarts


def rebuilt_here() -> bool:
    """Whether the calling actor runs in a process Ray rebuilt (what
    ``was_current_actor_reconstructed`` answers, without the deprecated
    property it reads: its warning would reach the user's log). False outside
    an actor."""
    return restarts_here() != 0


def nodes_with_free(shape: dict) -> int:
    """How many live nodes have the resources ``shape`` ({"CPU": 1.0}, say)
    free now. Raises what Ray raises when it cannot say, and ConnectionError
    once Ray is gone."""
    from ray._private.worker import global_worker

    client = global_worker.gcs_client
    usage = _read_while_ray_serves(lambda: client.get_all_resource_usage(timeout=10), "which nodes have room")
    return sum(1 for node in usage.resource_usage_data.batch
               if all(node.resources_available.get(name, 0.0) >= float(amount) for name, amount in shape.items()))


def requests_waiting_for_room(shape: dict) -> int:
    """How many requests of exactly the resources ``shape`` the live nodes
    hold queued until some are free (or that no node could ever grant). An
    actor Ray rebuilds is given its resources before its new process starts,
    which on a busy machine takes a while: its node then has none free, yet the
    actor waits for no node, and it is not counted. Raises what Ray raises
    when it cannot say, and ConnectionError once Ray is gone."""
    from ray._private.worker import global_worker

    wanted = {name: float(amount) for name, amount in shape.items() if float(amount) > 0}
    client = global_worker.gcs_client
    usage = _read_while_ray_serves(lambda: client.get_all_resource_usage(timeout=10), "which requests wait for room")
    return sum(demand.num_ready_requests_queued + demand.num_infeasible_requests_queued
               for node in usage.resource_usage_data.batch
               for demand in node.resource_load_by_shape.resource_demands
               if {name: float(amount) for name, amount in demand.shape.items() if amount > 0} == wanted)
