"""Simulator manager: a Ray actor that starts, hands out and stops simulators.

Every ``create`` starts a new simulator process (``python -m
orvanta_core.sim.serve``) listening on loopback; simulators are never reused
and live until their environment releases them (``stop``) or until
``stop_all``/``terminate``. Each process's stdin is a pipe held
open by the manager: if the manager process dies, the pipe closes and the
simulators exit, so no orphan outlives the run. Everything a simulator
process writes, stdout and stderr, goes to its log file
(``<work dir>/simulators/<run id>/<sim id>.log``; on another node, a
temporary folder there): the host writes its listening line alone to the
stdout pipe, which the manager reads to its end. Each run numbers its
simulators from ``sim-0001`` in a folder of its own, so runs in one working
directory never share a log; the manager's journal
(``<work dir>/simulators/manager.jsonl``) is shared by them, each line naming
its run.

An environment that dies with its process (an environment runner killed, or
one that exits after a failed sample) never releases its simulator. So a
``create`` may name the process the simulator serves (``owner``, from
``this_process()`` in that process), and the manager looks every second
whether each owner still runs: the simulators of one that has ended are
recorded disconnected and stopped. A process is told from a later one with
the same pid by its start time; owners on other nodes are looked up by the
helper manager there. An owner in another pid namespace (a runner in a
container of its own) is looked up under the pid it has here, found through
its namespace; one whose namespace cannot be seen from here is not judged.

On a cluster of several nodes a simulator must run on the node of the
environment that uses it (it listens on loopback only). The manager lives on
the driver's node; a ``create`` for another node is carried out by a helper
manager of the same class placed on that node (Ray node affinity), which the
manager creates on first use and owns. The manager keeps the one record of
every simulator (ids, statuses, node, journal); a node that leaves ends its
helper, and with it the simulators there, which the manager records as lost
with the node.

A manager whose process dies (Ray's memory monitor, a crash) takes every
simulator with it, its helpers' included. Ray brings it back (up to
``MANAGER_RESTARTS`` times) and calls made meanwhile wait for it; the new
manager records the simulators of the old one as lost and numbers on after
them, and the environments take new simulators from it as they would after
any simulator fault. Its helpers end with it rather than outlive it: a helper
that outlived it would hold simulators that no record names, and one that
outlived a killed driver would be an orphan. A manager Ray gives up on is
named by ``SimMgrLost``.

The methods are coroutines, which makes the actor an async actor: a
``sim_get_address`` that waits for a slow simulator does not hold up
``create`` calls from other environment runners.
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import os
import re
import signal
import sys
import tempfile
import time
from typing import Any, Optional

from orvanta_core.networking.client import make
from orvanta_core.networking.sim_status import SimStatus
from orvanta_core.sim.serve import LISTENING_PREFIX, START_FAILED_PREFIX
from orvanta_core.utils import logger_util
from orvanta_train.env.env_faults import EnvironmentNotReplaced
from orvanta_train.utils.ray_records import ActorRecord, actor_record, rebuilt_here

__all__ = ["SimMgrActor", "SimMgrLost", "SimulatorNotStarted", "SimulatorStartTimedOut", "lost_manager_in", "manager_lost", "run_dir_name", "this_process"]

logger = logger_util.get_logger(__name__)

_KILL_AFTER_S = 5.0
_PING_TIMEOUT_S = 5.0
#: Ends a start failure whose readiness ping the request time-out cut (a new
#: simulator would meet the same time-out).
PING_CUT_BY_REQUEST_TIMEOUT = "the request time-out (ORVANTA_SIM_REQUEST_TIMEOUT_S)"
# How often the owners of simulators (and the helpers on other nodes) are looked up.
_REAP_EVERY_S = 1.0
# How long a helper may take to answer before the next look-up asks again.
_HELPER_ANSWER_S = 10.0
# How often Ray brings back a manager whose process died, in one run.
MANAGER_RESTARTS = 3


def _proc_stat(pid: int) -> Optional[tuple[str, int]]:
    """(state, start time in clock ticks) of process ``pid`` from /proc; None
    when there is no such process. Raises OSError where /proc cannot tell."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read().decode("ascii", "replace")
    except (FileNotFoundError, ProcessLookupError):
        if os.path.isdir("/proc/self"):
            return None
        raise
    # The name (field 2) may hold spaces and parentheses: the fields start after its last ")".
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[19])


def _pid_namespace(pid: Any = "self") -> Optional[str]:
    """The pid namespace of process ``pid`` ("pid:[<inode>]"); None where /proc
    does not tell it."""
    try:
        return os.readlink(f"/proc/{pid}/ns/pid")
    except OSError:
        return None


def this_process() -> dict:
    """The calling process as ``create(owner=...)`` takes it: its pid, its pid
    namespace (the pid means something only there) and, where /proc tells it,
    its start time."""
    pid = os.getpid()
    try:
        stat = _proc_stat(pid)
    except OSError:
        stat = None
    return {"pid": pid, "start": stat[1] if stat else None, "pidns": _pid_namespace()}


# Owners of other pid namespaces, by (namespace, pid there, start), as the pid
# they have in this process's namespace once found.
_seen_here: dict[tuple, int] = {}


def _pid_here(owner: dict) -> Optional[int]:
    """The pid under which ``owner``, of another pid namespace, runs in this
    one: a process of that namespace whose innermost pid (the last of its
    NSpid) is the owner's. None when none is seen (the namespace is not below
    this one, or has no such process)."""
    key = (owner["pidns"], owner["pid"], owner.get("start"))
    if key in _seen_here:
        return _seen_here[key]
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or _pid_namespace(entry) != owner["pidns"]:
            continue
        try:
            with open(f"/proc/{entry}/status", encoding="ascii", errors="replace") as f:
                nspid = next((line.split()[1:] for line in f if line.startswith("NSpid:")), None)
        except OSError:
            continue
        if nspid and nspid[-1] == str(owner["pid"]):
            _seen_here[key] = int(entry)
            return int(entry)
    return None


def _check_owner(owner: Any) -> Optional[dict]:
    if owner is None:
        return None
    if (not isinstance(owner, dict) or type(owner.get("pid")) is not int or owner["pid"] <= 0
            or not (owner.get("start") is None or type(owner.get("start")) is int)
            or not (owner.get("pidns") is None or type(owner.get("pidns")) is str)):
        raise ValueError(f"owner must be None or {{'pid': <int above 0>, 'start': <int or None>, "
                         f"'pidns': <str or None>}} (from this_process()), got {owner!r}")
    return {"pid": owner["pid"], "start": owner.get("start"), "pidns": owner.get("pidns")}


def _owner_alive(owner: Optional[dict]) -> bool:
    """Whether the process ``owner`` names still runs (a zombie has ended). An
    owner of another pid namespace is looked up under its pid here; one that
    cannot be seen from here is taken to run (it is not judged)."""
    if owner is None:
        return True
    pid = owner["pid"]
    if owner.get("pidns") is not None and owner["pidns"] != _pid_namespace():
        pid = _pid_here(owner)
        if pid is None:
            return True
    try:
        stat = _proc_stat(pid)
    except OSError:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        except PermissionError:
            pass
        return True
    if stat is None or stat[0] in ("Z", "X", "x"):
        return False
    return owner.get("start") is None or stat[1] == owner["start"]


class _Sim:
    """One simulator process as the manager sees it."""

    def __init__(self, sim_id: str) -> None:
        self.sim_id = sim_id
        self.process: Optional[asyncio.subprocess.Process] = None
        self.address: Optional[str] = None
        self.status = SimStatus.STARTING
        self.error: Optional[str] = None
        self.ready = asyncio.Event()  # set once READY or FAILED
        self.start_task: Optional[asyncio.Task] = None
        self.drain: Optional[asyncio.Task] = None  # reads the stdout pipe after the listening line
        self.log_path: Optional[str] = None
        self.node_id: Optional[str] = None
        self.host = None  # the helper manager on the simulator's node; None when it runs here
        self.pid: Optional[int] = None  # of a simulator on another node
        self.owner: Optional[dict] = None  # the process it serves (this_process()), if named
        self.lost: Optional[str] = None  # why it ended without being stopped (its node was lost)


class _NotReady(Exception):
    """The simulator started but did not serve within a limit other than the
    start time-out; the message names the limit and how to set it."""


class _HostRefused(Exception):
    """The simulator host could not load its simulator (its reference does not
    resolve, or the class cannot be built) and said why."""


def _start_failure(log_path: str) -> Optional[str]:
    """The host's own account of why it could not load its simulator: the last
    such line of its log, without the log prefix."""
    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            lines = f.read()[-65536:].splitlines()
    except OSError:
        return None
    for line in reversed(lines):
        at = line.find(START_FAILED_PREFIX)
        if at >= 0:
            return line[at:].strip()
    return None


class SimulatorNotStarted(RuntimeError):
    """``create_with_client``'s simulator ``sim_id`` could not start
    (``reason``: why, naming its log): a new simulator may, as it does for
    an environment. Read through Ray's copy of the error, which hands the
    attributes on."""

    def __init__(self, message: str, sim_id: Optional[str] = None, reason: Optional[str] = None) -> None:
        super().__init__(message)
        self.sim_id = sim_id
        self.reason = reason if reason is not None else message

    def __reduce__(self):
        return type(self), (str(self), self.sim_id, self.reason)


class SimulatorStartTimedOut(SimulatorNotStarted, TimeoutError):
    """A simulator not ready within the start time-out."""


class SimMgrLost(RuntimeError):
    """The run's simulator manager is gone for good (Ray could not bring it
    back): no environment can get a simulator any more. ``node_id`` is the
    node it ran on."""

    def __init__(self, message: str, node_id: Optional[str] = None) -> None:
        super().__init__(message)
        self.node_id = node_id

    def __reduce__(self):
        return type(self), (str(self), self.node_id)


def _manager_record(actor_id: str) -> ActorRecord:
    """What Ray's control store holds of actor ``actor_id`` (state "" when nothing)."""
    try:
        return actor_record(actor_id)
    except Exception:  # a record to name the node by, no more
        return ActorRecord("", 0, None, None, "")


def manager_lost(error: BaseException) -> Optional[SimMgrLost]:
    """``error`` (raised by a call to the manager) as a ``SimMgrLost`` naming
    the manager's node, when it says the manager is gone for good; None
    otherwise (Ray is still bringing it back, or the error is another)."""
    import ray.exceptions
    if isinstance(error, SimMgrLost):
        # Ray's copy of a remote one is also a RayTaskError; its cause is the plain one.
        cause = getattr(error, "cause", None)
        return cause if isinstance(cause, SimMgrLost) else error
    if not isinstance(error, ray.exceptions.RayActorError) or error.actor_init_failed:
        return None
    actor_id = getattr(error, "actor_id", None)
    record = _manager_record(actor_id) if actor_id else ActorRecord("", 0, None, None, "")
    said = re.search(r"class_name: (\w+)", str(error))
    class_name = record.class_name or (said.group(1) if said else None)
    if class_name != SimMgrActor.__name__ or (record.state or "DEAD") != "DEAD":
        return None
    node_id = record.node_id
    lost = SimMgrLost(f"the simulator manager (node {node_id or 'unknown'}) was lost: {_error_text(error)}",
                      node_id)
    lost.__cause__ = error
    return lost


def _manager_id_of(algo: Any) -> Optional[str]:
    """The actor id of the manager that ``algo``'s environments get their
    simulators from (through the factory RLlib took as their creator); None
    when they do not come from one."""
    try:
        return algo.env_creator.__self__.arena_pool._actor_id.hex()
    except AttributeError:  # not an algorithm on our factory
        return None


def lost_manager_in(error: BaseException, algo: Any = None) -> Optional[SimMgrLost]:
    """The loss of the simulator manager that ``error`` stems from, looked for
    through Ray's and RLlib's wrappers (a remote task's cause, the fault behind
    a refused environment, chained errors); None when it is not one. Only the
    manager is called as a ``SimMgrActor`` outside it (its helpers answer to
    it alone), so a lost actor of that class is the manager. RLlib takes a
    runner whose sampling failed out of service without raising its error, so
    the manager of ``algo``'s environments is also looked up itself."""
    manager_id = _manager_id_of(algo)
    if manager_id is not None:
        record = _manager_record(manager_id)
        if record.state == "DEAD":
            return SimMgrLost(f"the simulator manager (node {record.node_id or 'unknown'}) was lost: "
                              f"{record.death or 'it has died'}", record.node_id)
    todo, seen = [error], set()
    while todo:
        e = todo.pop()
        if not isinstance(e, BaseException) or id(e) in seen:
            continue
        seen.add(id(e))
        lost = manager_lost(e)
        if lost is not None:
            return lost
        todo += [e.fault if isinstance(e, EnvironmentNotReplaced) else None]
        todo += [getattr(e, name, None) for name in ("cause", "__cause__", "__context__")]
    return None


class SimMgrActor:
    """See the module docstring. Construct through ``create_actor``."""

    def __init__(self, config, *, run_id: str, work_dir: str, node_helper: bool = False,
                 frame_limits: Optional[dict] = None) -> None:
        from orvanta_core.config import TrainerConfig
        if isinstance(config, dict):
            config = TrainerConfig.model_validate(config)
        self.config = config
        self.run_id = run_id
        # The driver's frame limits by setting name, which its simulator hosts
        # read from their environment (None: this process's environment).
        self.frame_limits = frame_limits
        self.work_dir = os.path.abspath(work_dir)
        self.sims_dir = os.path.join(self.work_dir, "simulators", run_dir_name(run_id))
        try:
            os.makedirs(self.sims_dir, exist_ok=True)
        except OSError:
            if not node_helper:
                raise
            # Another machine need not have the driver's directory.
            self.sims_dir = tempfile.mkdtemp(prefix="orvanta-simulators-")
        # A helper's events are recorded by the manager that asked for them.
        self.journal_path = None if node_helper else os.path.join(self.work_dir, "simulators", "manager.jsonl")
        self._sims: dict[str, _Sim] = {}
        self._history: dict[str, list] = {}
        self._count = 0
        self._node_id: Optional[str] = None
        self._helpers: dict[str, Any] = {}  # node id -> helper manager on that node
        self._reaper: Optional[asyncio.Task] = None
        self._lost: dict[str, str] = {}  # sim id -> why, for the simulators of a manager before this one
        # sim id -> why this manager stopped it: an id asked for after its
        # simulator was stopped is no unknown id, and no failure to record.
        self._ended: dict[str, str] = {}
        # sim id -> log file, kept after the simulator is stopped: a lost
        # simulator is named with its log once it has been let go of.
        self._logs: dict[str, str] = {}
        self._given_before = 0  # every id numbered up to this was given out by an earlier manager
        if not node_helper:
            # A run id used again (ORVANTA_RUN_ID, a second training in one
            # process) numbers on after the logs its folder holds: a log is
            # one simulator's.
            self._count = _last_logged(self.sims_dir)
            if self._restarted():
                self._take_over()

    @staticmethod
    def create_actor(config):
        """Start the manager actor for ``config`` (a ``TrainerConfig``) on the
        driver's node, where its journal and the driver's own simulators belong;
        returns its handle. Ray brings it back if its process dies, and calls
        under way or made meanwhile go to the new one."""
        import ray
        from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy
        from orvanta_core import settings
        # Resolved here: the actor runs in another working directory.
        work_dir = os.path.abspath(config.active_working_directory)
        here = NodeAffinitySchedulingStrategy(ray.get_runtime_context().get_node_id(), soft=False)
        return (ray.remote(SimMgrActor)
                .options(num_cpus=0, scheduling_strategy=here, max_restarts=MANAGER_RESTARTS,
                         max_task_retries=-1)
                .remote(config, run_id=settings.RUN_ID, work_dir=work_dir,
                        frame_limits=settings.frame_limits()))

    # ------------------------------------------------------------------ remote API

    async def create(self, node_id: Optional[str] = None, owner: Optional[dict] = None) -> str:
        """Start a new simulator in the background on the Ray node ``node_id``
        (the caller's; None: this manager's node); its id, at once. With
        ``owner`` (``this_process()`` of a process on that node), the simulator
        is stopped soon after that process ends."""
        owner = _check_owner(owner)
        self._count += 1
        sim_id = f"sim-{self._count:04d}"
        sim = _Sim(sim_id)
        sim.owner = owner
        here = self._own_node_id()
        sim.node_id = node_id or here
        if sim.node_id != here:
            sim.host = self._helper_on(sim.node_id)
        self._sims[sim_id] = sim
        self._set_status(sim_id, SimStatus.STARTING, event="created",
                         simulator=self.config.env.simulator, node_id=sim.node_id)
        start = self._start if sim.host is None else self._start_on_node
        sim.start_task = asyncio.get_running_loop().create_task(start(sim))
        if (owner is not None or sim.host is not None) and (self._reaper is None or self._reaper.done()):
            self._reaper = asyncio.get_running_loop().create_task(self._reap_every())
        return sim_id

    async def sim_get_address(self, sim_id: Any) -> Optional[str]:
        """The simulator's ``"127.0.0.1:<port>"`` once it is ready; None when it
        failed, did not become ready in time, or is unknown."""
        sim = self._sims.get(sim_id)
        if sim is None:
            if self._lost_before(sim_id) is None and sim_id not in self._ended:
                self._set_status(sim_id, SimStatus.FAILED, event="failed", error="unknown simulator id")
            return None
        if not await self._await_ready(sim):
            return None
        if sim.process is not None and sim.process.returncode is not None:
            self._fail(sim, f"simulator process exited with code {sim.process.returncode}")
            return None
        return sim.address

    async def sim_get_error(self, sim_id: Any) -> Optional[str]:
        """Why ``sim_id`` has no address (None while it has one or is starting)."""
        sim = self._sims.get(sim_id)
        if sim is None:
            return self._lost_before(sim_id) or self._ended.get(sim_id) or "unknown simulator id"
        if sim.error is None:
            return None
        return f"{sim.error} (log: {sim.log_path})"

    async def sim_log_path(self, sim_id: Any) -> Optional[str]:
        """Where simulator ``sim_id`` writes everything it prints (also once
        stopped); on another node, the path there, naming the node. None
        when unknown (not started yet, or given out by an earlier manager)."""
        sim = self._sims.get(sim_id)
        if sim is not None and sim.log_path:
            self._logs[sim_id] = self._log_text(sim)
        return self._logs.get(sim_id)

    @staticmethod
    def _log_text(sim: _Sim) -> str:
        if sim.host is None:
            return sim.log_path
        return f"{sim.log_path} on node {sim.node_id}"

    async def sim_set_status(self, sim_id: Any, status: Any) -> None:
        """Record a status reported by an environment (unknown ids are recorded too)."""
        try:
            status = SimStatus(status)
        except ValueError:
            logger.warning("simulator %r: unknown status %r recorded as given", sim_id, status)
        sim = self._sims.get(sim_id)
        if sim is not None and isinstance(status, SimStatus):
            sim.status = status
        self._set_status(sim_id, status, event="status")

    async def create_with_client(self, protocol: Optional[str] = None, node_id: Optional[str] = None):
        """Start a simulator, wait until it is ready, and return ``(sim_id, client)``.

        The client is not connected yet (a socket cannot cross a Ray call);
        it connects on first use wherever it is used, which must be the node
        ``node_id`` (None: this manager's node, the driver's).
        """
        sim_id = await self.create(node_id)
        sim = self._sims[sim_id]
        if not await self._await_ready(sim):
            reason = f"{sim.error} (log: {sim.log_path})"
            if sim.error and "timed out" in sim.error:
                raise SimulatorStartTimedOut(f"simulator {sim_id}: {sim.error}", sim_id, reason)
            raise SimulatorNotStarted(f"simulator {sim_id} failed to start: {reason}", sim_id, reason)
        env = self.config.env
        client = make(self.run_id, sim_id, env.name, sim.address, env.init,
                      protocol or self.config.target.protocol)
        client.frame_limits = self.frame_limits
        return sim_id, client

    async def stop_all(self) -> int:
        """Stop every simulator (SIGTERM, then SIGKILL after 5 s), on every
        node; the count stopped."""
        sims = list(self._sims.values())
        self._sims.clear()
        self._ended.update((sim.sim_id, "stopped on request") for sim in sims)
        await asyncio.gather(*(self._stop(sim) for sim in sims))
        if sims:
            logger.info("stopped %d simulator(s)", len(sims))
        return len(sims)

    async def stop(self, sim_id: Any) -> bool:
        """Stop one simulator (SIGTERM, then SIGKILL after 5 s) and drop it from
        the pool; False when the id is unknown or already stopped."""
        sim = self._sims.pop(sim_id, None)
        if sim is None:
            return False
        self._ended[sim_id] = "stopped on request"
        await self._stop(sim)
        return True

    async def terminate(self) -> None:
        """Stop every simulator, end the helpers on other nodes, then end the actor."""
        await self.stop_all()
        helpers = list(self._helpers.values())
        self._helpers.clear()
        await asyncio.gather(*(self._end_helper(h) for h in helpers))
        import ray
        ray.actor.exit_actor()

    async def list_sims(self) -> list:
        """Every simulator of the pool; one lost with its node is "failed", and
        its error names the node."""
        return [{"sim_id": s.sim_id, "pid": s.process.pid if s.process else s.pid,
                 "address": s.address, "status": str(s.status), "error": s.error,
                 "returncode": s.process.returncode if s.process else None,
                 "log": s.log_path, "node_id": s.node_id,
                 "owner_pid": s.owner["pid"] if s.owner else None}
                for s in self._sims.values()]

    # ------------------------------------------------------------------ helper side

    async def start_here(self, sim_id: str) -> dict:
        """(On a helper) start simulator ``sim_id`` on this node and wait until
        it serves; ``{"address", "pid", "log"}``. Raises when it cannot start."""
        sim = _Sim(sim_id)
        sim.node_id = self._own_node_id()
        self._sims[sim_id] = sim
        self._set_status(sim_id, SimStatus.STARTING, event="created")
        sim.start_task = asyncio.get_running_loop().create_task(self._start(sim))
        if not await self._await_ready(sim):
            raise RuntimeError(f"{sim.error} (log on node {sim.node_id}: {sim.log_path})")
        return {"address": sim.address, "pid": sim.process.pid, "log": sim.log_path}

    async def stop_here(self, sim_id: str) -> Optional[int]:
        """(On a helper) stop simulator ``sim_id``; its exit code (None when unknown)."""
        sim = self._sims.pop(sim_id, None)
        if sim is None:
            return None
        await self._stop(sim)
        return sim.process.returncode if sim.process else None

    async def owners_alive(self, owners: list) -> list:
        """(On a helper) whether each of ``owners`` (processes of this node, or
        None for a simulator that serves none) still runs."""
        return [_owner_alive(owner) for owner in owners]

    async def get_status_log(self, sim_id: Any) -> list:
        """``[(time, status), ...]`` recorded for ``sim_id``, oldest first."""
        return list(self._history.get(sim_id, []))

    # ------------------------------------------------------------------ restarts

    @staticmethod
    def _restarted() -> bool:
        try:
            return rebuilt_here()
        except Exception:  # Ray cannot tell
            return False

    def _take_over(self) -> None:
        """In a manager Ray brought back: the simulators of the one before died
        with it (their stdin pipes closed, its helpers ended with it). Records
        them as lost, and numbers new simulators after every id it gave."""
        unread = None
        try:
            with open(self.journal_path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            text = ""  # it never started a simulator
        except OSError as err:
            text, unread = "", err
            logger.warning("cannot read %s: %s", self.journal_path, err)
        events = _journal_events(text, self.journal_path)
        if text and not text.endswith("\n"):
            self._journal_line("")  # the next record starts on a line of its own
        last: dict[str, dict] = {}
        for event in events:
            # The journal is the working directory's: other runs' lines are none of this one's.
            if not isinstance(event, dict) or event.get("run_id") != self.run_id:
                continue
            sim_id = event.get("sim_id")
            match = _SIM_ID.fullmatch(sim_id) if isinstance(sim_id, str) else None
            if match:
                self._count = max(self._count, int(match.group(1)))
                if event.get("event") == "created":
                    last[sim_id] = {"node_id": event.get("node_id")}
                elif sim_id in last and event.get("event") in ("stopped", "failed", "lost"):
                    del last[sim_id]
        if unread is not None:
            # No record of the ids given: new ones must not repeat any of them.
            self._count = int(time.time()) % 100000 * 10000
        self._lost = {sim_id: "lost with the simulator manager before this one" for sim_id in last}
        self._given_before = self._count
        self._journal("manager restarted", sim_id=None, lost=sorted(last), node_id=self._own_node_id())
        logger.warning("the simulator manager was restarted; %d simulator(s) were lost with the one before: %s",
                       len(last), ", ".join(sorted(last)) or "none")
        for sim_id, seen in last.items():
            self._set_status(sim_id, SimStatus.FAILED, event="lost", node_id=seen["node_id"],
                             reason="the simulator manager was lost")

    def _lost_before(self, sim_id: Any) -> Optional[str]:
        """Why ``sim_id``, given out by an earlier manager of this run, has no
        simulator here; None for an id no earlier manager gave out. Its
        simulator ended with that manager, or was stopped before."""
        if sim_id in self._lost:
            return self._lost[sim_id]
        match = re.fullmatch(r"sim-(\d+)", sim_id) if isinstance(sim_id, str) else None
        if match and 0 < int(match.group(1)) <= self._given_before:
            return "lost with an earlier simulator manager"
        return None

    # ------------------------------------------------------------------ internals

    async def _reap_every(self) -> None:
        while True:
            await asyncio.sleep(_REAP_EVERY_S)
            try:
                await self._reap()
            except asyncio.CancelledError:
                raise
            except Exception as err:  # looked up again next time
                logger.warning("could not look up the owners of the simulators: %s", _error_text(err))

    async def _reap(self) -> None:
        """Stops the simulators whose owner process has ended, and records as
        lost those of a node whose helper has gone (with the node, mostly)."""
        by_host: dict[Any, list] = {}
        for sim in self._sims.values():
            if (sim.owner is not None or sim.host is not None) and sim.lost is None:
                by_host.setdefault(sim.host, []).append(sim)
        if not by_host:
            return
        hosts = list(by_host.items())
        answers = await asyncio.gather(*(self._owners_alive_on(host, sims) for host, sims in hosts))
        gone = []
        for (host, sims), alive in zip(hosts, answers):
            if isinstance(alive, BaseException):
                self._node_lost(sims[0].node_id, host, alive)
            elif alive is not None:
                gone += [sim for sim, up in zip(sims, alive) if not up]
        stopping = []
        for sim in gone:
            if self._sims.get(sim.sim_id) is not sim or sim.lost is not None:
                continue  # stopped or lost meanwhile
            del self._sims[sim.sim_id]
            self._ended[sim.sim_id] = f"stopped: the process it served (pid {sim.owner['pid']}) has ended"
            logger.info("simulator %s: the process it served (pid %d) has ended; stopping it",
                        sim.sim_id, sim.owner["pid"])
            self._set_status(sim.sim_id, SimStatus.SIM_CLIENT_DISCONNECTED, event="status",
                             reason="owner process ended", owner_pid=sim.owner["pid"])
            stopping.append(self._stop(sim))
        await asyncio.gather(*stopping)

    async def _owners_alive_on(self, host, sims: list):
        """Whether the owner of each of ``sims`` still runs, looked up on their
        node; the error when the node's helper is gone, None when it did not
        answer in time (asked again next time)."""
        owners = [sim.owner for sim in sims]
        if host is None:
            return [_owner_alive(owner) for owner in owners]
        import ray.exceptions
        try:
            return await asyncio.wait_for(host.owners_alive.remote(owners), _HELPER_ANSWER_S)
        except asyncio.CancelledError:
            raise
        except ray.exceptions.RayActorError as err:
            return err
        except Exception:
            return None

    def _node_lost(self, node_id: Optional[str], host, error: BaseException) -> None:
        """The helper on ``node_id`` is gone, and the simulators it held with it:
        they are recorded as lost, naming the node. A later ``create`` for the
        node (if it is still there) makes a new helper."""
        if self._helpers.get(node_id) is host:
            del self._helpers[node_id]
        node_gone = not any(n.get("NodeID") == node_id and n.get("Alive") for n in _ray_nodes())
        reason = (f"node {node_id} was lost" if node_gone
                  else f"the helper manager on node {node_id} was lost: {_error_text(error)}")
        lost = []
        for sim in self._sims.values():
            if sim.host is not host or sim.lost is not None:
                continue
            sim.lost = reason  # nothing is left to stop or look up
            if sim.status not in (SimStatus.FAILED, SimStatus.STOPPED):
                lost.append(sim)
        for sim in lost:
            sim.status, sim.error = SimStatus.FAILED, reason
            sim.ready.set()
            self._set_status(sim.sim_id, SimStatus.FAILED, event="lost", node_id=node_id, reason=reason)
        live = sum(1 for sim in self._sims.values() if sim.status not in (SimStatus.FAILED, SimStatus.STOPPED))
        logger.warning("%s; its simulators were lost: %s; %d simulator(s) live", reason,
                       ", ".join(sim.sim_id for sim in lost) or "none", live)

    def _own_node_id(self) -> Optional[str]:
        if self._node_id is None:
            import ray
            if ray.is_initialized():
                self._node_id = ray.get_runtime_context().get_node_id()
        return self._node_id

    def _helper_on(self, node_id: str):
        """The helper manager on ``node_id``, created on first use. It is owned
        by this actor, so it ends with it (and its simulators with it)."""
        helper = self._helpers.get(node_id)
        if helper is None:
            import ray
            from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy
            helper = (ray.remote(SimMgrActor)
                      .options(num_cpus=0,
                               scheduling_strategy=NodeAffinitySchedulingStrategy(node_id, soft=False))
                      .remote(self.config, run_id=self.run_id, work_dir=self.work_dir, node_helper=True,
                              frame_limits=self.frame_limits))
            self._helpers[node_id] = helper
        return helper

    async def _start_on_node(self, sim: _Sim) -> None:
        try:
            info = await sim.host.start_here.remote(sim.sim_id)
        except asyncio.CancelledError:
            raise
        except Exception as err:
            # Also a node that left, or that could not take the helper.
            self._fail(sim, f"on node {sim.node_id}: {_error_text(err)}")
            return
        sim.address, sim.pid, sim.log_path = info["address"], info["pid"], info["log"]
        self._logs[sim.sim_id] = self._log_text(sim)
        sim.status = SimStatus.READY
        sim.ready.set()
        self._set_status(sim.sim_id, SimStatus.READY, event="ready", address=sim.address,
                         pid=sim.pid, node_id=sim.node_id)

    async def _stop_on_node(self, sim: _Sim) -> Optional[int]:
        """Stops ``sim`` through the helper of its node; its exit code. A node
        that left took the simulator with it."""
        try:
            return await sim.host.stop_here.remote(sim.sim_id)
        except asyncio.CancelledError:
            raise
        except Exception as err:
            logger.info("simulator %s: node %s is gone (%s)", sim.sim_id, sim.node_id, _error_text(err))
            return None

    async def _end_helper(self, helper) -> None:
        try:
            await helper.terminate.remote()
        except asyncio.CancelledError:
            raise
        except Exception:
            pass  # it ends inside the call, or its node has gone

    def _set_status(self, sim_id: Any, status: Any, event: str, **extra) -> None:
        now = time.time()
        self._history.setdefault(sim_id, []).append((now, status))
        self._journal(event, ts=now, sim_id=sim_id, status=str(status), **extra)

    def _journal(self, event: str, ts: Optional[float] = None, **fields) -> None:
        if self.journal_path is None:
            return
        record = {"ts": time.time() if ts is None else ts, "run_id": self.run_id, "event": event, **fields}
        self._journal_line(json.dumps(record, default=str))

    def _journal_line(self, line: str) -> None:
        try:
            with open(self.journal_path, "a", encoding="utf-8") as f:
                f.write(line + "\n")
        except OSError as err:
            logger.warning("cannot write %s: %s", self.journal_path, err)

    def _fail(self, sim: _Sim, error: str) -> None:
        if sim.status == SimStatus.FAILED:
            return
        sim.status, sim.error = SimStatus.FAILED, error
        sim.ready.set()
        logger.warning("simulator %s failed: %s (log: %s)", sim.sim_id, error, sim.log_path)
        self._set_status(sim.sim_id, SimStatus.FAILED, event="failed", error=error)

    async def _await_ready(self, sim: _Sim) -> bool:
        timeout = self.config.env.start_timeout_s
        try:
            await asyncio.wait_for(sim.ready.wait(), timeout)
        except asyncio.TimeoutError:
            self._fail(sim, f"not ready: timed out after {timeout} s, the start time-out (env.start_timeout_s)")
            if sim.start_task is not None:
                sim.start_task.cancel()
            await self._kill(sim)
        return sim.status != SimStatus.FAILED and sim.address is not None

    def _child_env(self) -> dict:
        # The child must import what this process imports: Ray ships the
        # packages into this worker's sys.path, not into PYTHONPATH.
        env = dict(os.environ)
        paths = [os.getcwd() if p == "" else p for p in sys.path]
        if env.get("PYTHONPATH"):
            paths.append(env["PYTHONPATH"])
        env["PYTHONPATH"] = os.pathsep.join(dict.fromkeys(p for p in paths if p))
        env.setdefault("PYTHONUNBUFFERED", "1")
        for name, value in (self.frame_limits or {}).items():
            env[name] = str(value)
        return env

    async def _start(self, sim: _Sim) -> None:
        sim.log_path = os.path.join(self.sims_dir, f"{sim.sim_id}.log")
        self._logs[sim.sim_id] = sim.log_path
        command = [sys.executable, "-m", "orvanta_core.sim.serve",
                   "--simulator", self.config.env.simulator, "--port", "0"]
        timeout = self.config.env.start_timeout_s
        try:
            with open(sim.log_path, "ab") as log:
                sim.process = await asyncio.create_subprocess_exec(
                    *command, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
                    stderr=log, cwd=self.work_dir, env=self._child_env(),
                    start_new_session=True)
            line = await asyncio.wait_for(sim.process.stdout.readline(), timeout)
            text = line.decode("utf-8", "replace").strip()
            prefix, _, port = text.partition(" ")
            if prefix != LISTENING_PREFIX or not port.isdigit():
                await sim.process.wait()
                cause = _start_failure(sim.log_path)
                if cause is not None:
                    raise _HostRefused(cause)
                raise RuntimeError(f"simulator process exited with code {sim.process.returncode} "
                                   f"before listening (stdout: {text!r})")
            address = f"127.0.0.1:{int(port)}"
            # The pipe is never left unread: a host that writes on after its
            # line (it should not) must not block on a full pipe.
            sim.drain = asyncio.get_running_loop().create_task(_copy_to_log(sim.process.stdout, sim.log_path))
            # The line says it listens; a ping says it serves.
            probe = make(self.run_id, sim.sim_id, "sim-manager", address, None, None)
            try:
                probe_reply = await asyncio.wait_for(probe.ping(), _PING_TIMEOUT_S)
            except TimeoutError:
                # The ping is one request: the shorter of its own limit and
                # the request time-out cut it, not the start time-out.
                from orvanta_core import settings

                request_s = settings.ORVANTA_SIM_REQUEST_TIMEOUT_S
                limit = (f"{request_s} s, {PING_CUT_BY_REQUEST_TIMEOUT}"
                         if request_s <= _PING_TIMEOUT_S else f"{_PING_TIMEOUT_S} s")
                raise _NotReady(f"not ready: it listens on {address} but did not answer a ping within {limit}")
            finally:
                await probe.close()
            if probe_reply != "pong":
                raise RuntimeError(f"unexpected ping reply {probe_reply!r}")
        except asyncio.CancelledError:
            raise
        except asyncio.TimeoutError:
            self._fail(sim, f"not ready: timed out after {timeout} s, the start time-out (env.start_timeout_s)")
            await self._kill(sim)
            return
        except _NotReady as not_ready:
            self._fail(sim, str(not_ready))
            await self._kill(sim)
            return
        except _HostRefused as refused:
            # The host's own words, which name the simulator reference first.
            self._fail(sim, str(refused))
            await self._kill(sim)
            return
        except Exception as err:
            self._fail(sim, f"{type(err).__name__}: {err}")
            await self._kill(sim)
            return
        sim.address = address
        sim.status = SimStatus.READY
        sim.ready.set()
        self._set_status(sim.sim_id, SimStatus.READY, event="ready", address=address,
                         pid=sim.process.pid, node_id=sim.node_id)

    async def _kill(self, sim: _Sim) -> None:
        if sim.host is not None:
            await self._stop_on_node(sim)
            return
        proc = sim.process
        if proc is None or proc.returncode is not None:
            return
        try:
            proc.kill()
        except ProcessLookupError:
            pass
        await proc.wait()

    async def _stop(self, sim: _Sim) -> None:
        if sim.lost is not None:
            return  # it ended with its node
        if sim.start_task is not None and not sim.start_task.done():
            sim.start_task.cancel()
            try:
                await sim.start_task
            except BaseException:
                pass
        if sim.host is not None:
            returncode = await self._stop_on_node(sim)
            sim.status = SimStatus.STOPPED
            sim.ready.set()
            self._set_status(sim.sim_id, SimStatus.STOPPED, event="stopped", returncode=returncode)
            return
        proc = sim.process
        if proc is not None and proc.returncode is None:
            try:
                proc.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                await asyncio.wait_for(proc.wait(), _KILL_AFTER_S)
            except asyncio.TimeoutError:
                logger.warning("simulator %s ignored SIGTERM; killing it (log: %s)", sim.sim_id, sim.log_path)
                await self._kill(sim)
        if proc is not None and proc.stdin is not None:
            proc.stdin.close()
        sim.status = SimStatus.STOPPED
        sim.ready.set()
        self._set_status(sim.sim_id, SimStatus.STOPPED, event="stopped",
                         returncode=proc.returncode if proc else None)


async def _copy_to_log(stream: asyncio.StreamReader, log_path: str) -> None:
    """Appends what ``stream`` brings to ``log_path`` until it ends; what the
    log cannot take is dropped, never left in the pipe."""
    while True:
        data = await stream.read(65536)
        if not data:
            return
        try:
            with open(log_path, "ab") as log:
                log.write(data)
        except OSError:
            pass


# The ids this manager gives: longer digits than these are none of them.
_SIM_ID = re.compile(r"sim-(\d{1,18})")

_SIM_LOG = re.compile(r"sim-(\d{1,18})\.log")
_UNSAFE_IN_NAME = re.compile(r"[^A-Za-z0-9._-]")


def run_dir_name(run_id: Any) -> str:
    """The folder, under ``<work dir>/simulators``, of run ``run_id``'s
    simulator logs: the id made one harmless path component, as the
    telemetry's run folder is."""
    name = _UNSAFE_IN_NAME.sub("_", str(run_id)) if run_id is not None else ""
    if name in ("", ".", ".."):
        return "run"
    if len(name) > 200:
        # A file name holds 255 bytes: the start of a long id and a digest of all of it.
        name = name[:183] + "-" + hashlib.sha256(name.encode()).hexdigest()[:16]
    return name


def _last_logged(sims_dir: str) -> int:
    """The highest simulator number with a log in ``sims_dir`` (0 when none)."""
    try:
        names = os.listdir(sims_dir)
    except OSError:
        return 0
    logged = (_SIM_LOG.fullmatch(name) for name in names)
    return max((int(m.group(1)) for m in logged if m), default=0)


def _journal_events(text: str, path: str) -> list:
    """The records of a journal, each line read on its own. A line that
    cannot be read (cut short as the manager died, or damaged: nested past
    the parser's depth, an id of no simulator) is skipped; the first is
    named once, so a bad line never keeps a manager from coming back."""
    events, skipped, first = [], 0, None
    for number, line in enumerate(text.splitlines(), 1):
        try:
            event = json.loads(line)
            sim_id = event.get("sim_id") if isinstance(event, dict) else None
            if isinstance(sim_id, str) and sim_id.startswith("sim-") and not _SIM_ID.fullmatch(sim_id):
                raise ValueError(f"sim_id {sim_id[:24]!r}... is no simulator's id")
        except (ValueError, RecursionError) as err:
            skipped += 1
            if first is None:
                first = f"line {number}: {type(err).__name__}: {str(err)[:120]}"
            continue
        events.append(event)
    if skipped:
        logger.warning("skipped %d unreadable line(s) of %s (the first, %s)", skipped, path, first)
    return events


def _ray_nodes() -> list:
    import ray
    try:
        return ray.nodes()
    except Exception:  # taken as gone
        return []


def _error_text(err: BaseException) -> str:
    # Ray's errors carry the remote traceback; the last line says what happened.
    lines = [line for line in str(err).strip().splitlines() if line.strip()]
    return lines[-1].strip() if lines else type(err).__name__
