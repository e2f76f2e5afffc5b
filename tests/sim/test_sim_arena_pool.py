"""SimMgrActor on a local Ray: real actor, real simulator processes."""

import json
import os
import re
import time

import pytest

from orvanta_core import settings
from orvanta_core.config import TrainerConfig
from orvanta_core.networking.client import Client
from orvanta_core.networking.sim_status import SimStatus
from orvanta_core.utils.async_util import async_to_sync
from orvanta_train.env.arena_pool import SimMgrActor, run_dir_name
from simtest_util import CHILD_PYTHONPATH, children_of, pid_alive

pytestmark = pytest.mark.ray


def config_for(tmp_path, simulator="orvanta_core.sim.toy:GridReach", **env):
    return TrainerConfig.model_validate({
        "env": {"simulator": simulator, **env},
        "active_working_directory": str(tmp_path)})


def manager(ray, config, run_id="run-test"):
    """Like ``create_actor``, with this directory importable (for faulty_sims)."""
    return (ray.remote(SimMgrActor)
            .options(num_cpus=0, runtime_env={"env_vars": {"PYTHONPATH": CHILD_PYTHONPATH}})
            .remote(config, run_id=run_id, work_dir=config.active_working_directory))


def actor_pid(ray, mgr) -> int:
    return ray.get(mgr.__ray_call__.remote(lambda self: os.getpid()))


def wait_gone(pids, within=30.0):
    """The processes of `pids` still alive after up to `within` seconds."""
    deadline = time.monotonic() + within
    while any(pid_alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.1)
    return [p for p in pids if pid_alive(p)]


# "Within seconds": the manager looks at owners every second and gives a
# simulator 5 s to end before killing it; the rest is margin for 2 busy cores.
STOPPED_WITHIN_S = 20.0


def test_lifecycle(ray_local, tmp_path, run):
    ray = ray_local
    mgr = SimMgrActor.create_actor(config_for(tmp_path, init={"size": 6}))
    ids = [ray.get(mgr.create.remote()) for _ in range(2)]
    assert ids == ["sim-0001", "sim-0002"]
    addresses = ray.get([mgr.sim_get_address.remote(i) for i in ids])
    assert all(a.startswith("127.0.0.1:") for a in addresses) and len(set(addresses)) == 2

    client = Client("run-test", ids[0], "env", addresses[0], {"size": 6}, None)
    sensors, _ = run(client.reset())
    assert set(sensors) == {"position", "target", "steps"}
    ray.get(mgr.sim_set_status.remote(ids[0], SimStatus.SIM_CLIENT_CONNECTED))
    run(client.close())
    ray.get(mgr.sim_set_status.remote(ids[0], SimStatus.SIM_CLIENT_DISCONNECTED))
    statuses = [s for _, s in ray.get(mgr.get_status_log.remote(ids[0]))]
    assert statuses == [SimStatus.STARTING, SimStatus.READY, SimStatus.SIM_CLIENT_CONNECTED,
                        SimStatus.SIM_CLIENT_DISCONNECTED]

    assert ray.get(mgr.sim_get_address.remote("sim-9999")) is None
    ray.get(mgr.sim_set_status.remote("sim-9999", "sim_client_connected"))
    assert [s for _, s in ray.get(mgr.get_status_log.remote("sim-9999"))] == [
        SimStatus.FAILED, SimStatus.SIM_CLIENT_CONNECTED]

    pid = actor_pid(ray, mgr)
    sims = ray.get(mgr.list_sims.remote())
    sim_pids = [s["pid"] for s in sims]
    assert sorted(children_of(pid)) == sorted(sim_pids)
    assert ray.get(mgr.stop_all.remote()) == 2
    assert children_of(pid) == [] and not any(pid_alive(p) for p in sim_pids)
    assert ray.get(mgr.stop_all.remote()) == 0

    journal = [json.loads(line) for line in
               (tmp_path / "simulators" / "manager.jsonl").read_text().splitlines()]
    assert [r["event"] for r in journal if r["sim_id"] == "sim-0002"] == ["created", "ready", "stopped"]
    assert (tmp_path / "simulators" / run_dir_name(settings.RUN_ID) / "sim-0001.log").exists()
    ray.kill(mgr)


def test_stop_ends_one_simulator(ray_local, tmp_path):
    ray = ray_local
    mgr = SimMgrActor.create_actor(config_for(tmp_path))
    kept, stopped = [ray.get(mgr.create.remote()) for _ in range(2)]
    ray.get([mgr.sim_get_address.remote(i) for i in (kept, stopped)])
    pids = {s["sim_id"]: s["pid"] for s in ray.get(mgr.list_sims.remote())}
    assert ray.get(mgr.stop.remote(stopped)) is True
    assert not pid_alive(pids[stopped]) and pid_alive(pids[kept])
    assert [s["sim_id"] for s in ray.get(mgr.list_sims.remote())] == [kept]
    assert [s for _, s in ray.get(mgr.get_status_log.remote(stopped))][-1] == SimStatus.STOPPED
    # Stopping what is gone or unknown is no error.
    assert ray.get([mgr.stop.remote(stopped), mgr.stop.remote("sim-9999")]) == [False, False]
    # A simulator still starting is stopped as well.
    starting = ray.get(mgr.create.remote())
    assert ray.get(mgr.stop.remote(starting)) is True
    assert children_of(actor_pid(ray, mgr)) == [pids[kept]]
    assert ray.get(mgr.stop_all.remote()) == 1
    ray.kill(mgr)


def test_create_with_client_returns_a_working_unconnected_client(ray_local, tmp_path):
    ray = ray_local
    mgr = manager(ray, config_for(tmp_path, init={"size": 9}, name="my-env"))
    sim_id, client = ray.get(mgr.create_with_client.remote())
    assert isinstance(client, Client) and client.spec is None
    assert (client.run_id, client.sim_id, client.client_id) == ("run-test", sim_id, "my-env")
    assert client.protocol == "tcp-json" and client.env_init == {"size": 9}
    async_to_sync(client.reset)()
    assert client.spec["max_episode_steps"] == 50
    high = async_to_sync(client.sensor_space_info)()["spaces"][0][1]["high"]
    assert high == 8.0  # env.init reached the simulator
    async_to_sync(client.step)(0)

    _, explicit = ray.get(mgr.create_with_client.remote(protocol="tcp-json"))
    assert explicit.protocol == "tcp-json"
    with pytest.raises(ValueError, match="unsupported protocol"):
        ray.get(mgr.create_with_client.remote(protocol="grpc"))
    pid = actor_pid(ray, mgr)
    sim_pids = children_of(pid)
    assert len(sim_pids) == 3
    # The trainer does not wait for terminate; the actor ends inside the call.
    with pytest.raises(ray.exceptions.RayActorError):
        ray.get(mgr.terminate.remote())
    assert not any(pid_alive(p) for p in sim_pids)
    with pytest.raises(ray.exceptions.RayActorError):
        ray.get(mgr.list_sims.remote())


def test_slow_simulator_times_out_without_blocking_others(ray_local, tmp_path):
    ray = ray_local
    mgr = manager(ray, config_for(tmp_path, "faulty_sims:NeverListens", start_timeout_s=3.0))
    slow = ray.get(mgr.create.remote())  # returns while the process is still starting
    assert ray.get(mgr.list_sims.remote())[0]["status"] == "starting"
    address_ref = mgr.sim_get_address.remote(slow)
    other = ray.get(mgr.create.remote())  # served while the address request waits
    assert other == "sim-0002"
    assert ray.get(address_ref) is None
    statuses = [s for _, s in ray.get(mgr.get_status_log.remote(slow))]
    assert statuses[0] == SimStatus.STARTING and statuses[-1] == SimStatus.FAILED
    slow_pid, error = (ray.get(mgr.list_sims.remote())[0][k] for k in ("pid", "error"))
    assert error == "not ready: timed out after 3.0 s, the start time-out (env.start_timeout_s)"
    assert wait_gone([slow_pid]) == []  # a simulator that timed out is killed
    with pytest.raises(TimeoutError, match="timed out"):
        ray.get(mgr.create_with_client.remote())
    assert ray.get(mgr.stop_all.remote()) == 3
    assert children_of(actor_pid(ray, mgr)) == []
    ray.kill(mgr)


def test_simulator_that_exits_early_fails_fast(ray_local, tmp_path):
    ray = ray_local
    mgr = manager(ray, config_for(tmp_path, "faulty_sims:ExitsAtOnce", start_timeout_s=60.0))
    sim_id = ray.get(mgr.create.remote())
    assert ray.get(mgr.sim_get_address.remote(sim_id)) is None
    sims = ray.get(mgr.list_sims.remote())
    assert sims[0]["status"] == "failed" and "code 4" in sims[0]["error"]
    with pytest.raises(RuntimeError, match="failed to start"):
        ray.get(mgr.create_with_client.remote())
    ray.kill(mgr)


def test_no_orphans_when_the_manager_dies(ray_local, tmp_path):
    ray = ray_local
    mgr = SimMgrActor.create_actor(config_for(tmp_path))
    ids = [ray.get(mgr.create.remote()) for _ in range(2)]
    ray.get([mgr.sim_get_address.remote(i) for i in ids])
    sim_pids = [s["pid"] for s in ray.get(mgr.list_sims.remote())]
    assert all(pid_alive(p) for p in sim_pids)
    ray.kill(mgr)  # no stop_all: the stdin pipes close with the actor process
    assert wait_gone(sim_pids) == []


def test_a_manager_whose_process_dies_comes_back_without_its_simulators_and_numbers_on(ray_local, tmp_path):
    import signal

    ray = ray_local
    mgr = SimMgrActor.create_actor(config_for(tmp_path))
    ids = [ray.get(mgr.create.remote()) for _ in range(3)]
    ray.get([mgr.sim_get_address.remote(i) for i in ids])
    ray.get(mgr.stop.remote(ids[2]))
    sim_pids = [s["pid"] for s in ray.get(mgr.list_sims.remote())]
    journal = tmp_path / "simulators" / "manager.jsonl"
    with open(journal, "a") as f:
        # Another run's simulator left unstopped in the working directory's journal (its driver was killed).
        f.write('{"ts": 1, "run_id": "run-other", "event": "created", "sim_id": "sim-0009"}\n')
        f.write('{"ts": 1, "event": "sta')  # a record cut short as the process died
    os.kill(actor_pid(ray, mgr), signal.SIGKILL)

    # Calls made meanwhile reach the new manager; the old one's simulators ended with it.
    assert ray.get(mgr.list_sims.remote(), timeout=60) == []
    assert wait_gone(sim_pids) == []
    new = ray.get(mgr.create.remote())
    assert new == "sim-0004"  # after this run's ids, not the other run's
    assert ray.get(mgr.sim_get_address.remote(new)).startswith("127.0.0.1:")
    assert ray.get(mgr.sim_get_address.remote(ids[0])) is None
    assert ray.get(mgr.sim_get_error.remote(ids[0])) == "lost with the simulator manager before this one"
    assert ray.get(mgr.stop.remote(ids[1])) is False
    lines = journal.read_text().splitlines()
    assert '{"ts": 1, "event": "sta' in lines  # left as it was, on a line of its own
    events = [json.loads(line) for line in lines if not line.startswith('{"ts": 1, "')]
    assert {e["run_id"] for e in events} == {settings.RUN_ID}
    (restarted,) = [e for e in events if e["event"] == "manager restarted"]
    assert restarted["lost"] == ids[:2]
    lost = [(e["sim_id"], e["status"], e["reason"]) for e in events if e["event"] == "lost"]
    assert lost == [(i, "failed", "the simulator manager was lost") for i in ids[:2]]
    assert ray.get(mgr.stop_all.remote()) == 1
    ray.kill(mgr)


def test_each_run_logs_its_simulators_in_a_folder_of_its_own(ray_local, tmp_path):
    ray = ray_local
    config = config_for(tmp_path)
    simulators = tmp_path / "simulators"
    # Two runs, the second's id one a user chose: no folder outside simulators/ for it.
    places = {"run-20261216-101500-a1b2c3": "run-20261216-101500-a1b2c3", "../team a/x": ".._team_a_x"}
    for run_id, folder in places.items():
        mgr = manager(ray, config, run_id=run_id)
        ids = [ray.get(mgr.create.remote()) for _ in range(2)]
        assert ids == ["sim-0001", "sim-0002"]
        assert ray.get([mgr.sim_get_address.remote(i) for i in ids])[0].startswith("127.0.0.1:")
        logs = [ray.get(mgr.sim_log_path.remote(i)) for i in ids]
        assert logs == [str(simulators / folder / f"{i}.log") for i in ids]
        ray.get(mgr.stop_all.remote())
        ray.kill(mgr)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["simulators"]
    assert sorted(p.name for p in simulators.iterdir()) == sorted([*places.values(), "manager.jsonl"])
    # Every line of the shared journal names its run.
    events = [json.loads(line) for line in (simulators / "manager.jsonl").read_text().splitlines()]
    assert [e["run_id"] for e in events if e["event"] == "created"] == [r for r in places for _ in range(2)]
    assert {e["run_id"] for e in events} == set(places)

    # A run id given again (ORVANTA_RUN_ID, a second training in one process) numbers on after its logs.
    mgr = manager(ray, config, run_id="../team a/x")
    assert ray.get(mgr.create.remote()) == "sim-0003"
    ray.get(mgr.stop_all.remote())
    ray.kill(mgr)


@pytest.mark.parametrize("line", [
    "[" * 100_000 + "]" * 100_000,
    '{"ts": 1, "event": "created", "sim_id": "sim-' + "9" * 4400 + '"}',
], ids=["nested 100000 deep", "a sim id of 4400 digits"])
def test_a_journal_line_that_cannot_be_read_does_not_stop_the_manager_coming_back(ray_local, tmp_path, line):
    import signal

    ray = ray_local
    mgr = SimMgrActor.create_actor(config_for(tmp_path))
    ids = [ray.get(mgr.create.remote()) for _ in range(2)]
    ray.get([mgr.sim_get_address.remote(i) for i in ids])
    journal = tmp_path / "simulators" / "manager.jsonl"
    with open(journal, "a") as f:
        f.write(line + "\n")
    os.kill(actor_pid(ray, mgr), signal.SIGKILL)

    assert ray.get(mgr.list_sims.remote(), timeout=60) == []
    assert ray.get(mgr.sim_get_error.remote(ids[1])) == "lost with the simulator manager before this one"
    new = ray.get(mgr.create.remote())
    assert new == "sim-0003"  # numbered after every id given, none read from the bad line
    assert ray.get(mgr.sim_get_address.remote(new)).startswith("127.0.0.1:")
    assert ray.get(mgr.stop_all.remote()) == 1
    ray.kill(mgr)


def test_a_simulator_asked_for_on_a_node_that_is_gone_fails_without_hanging(ray_local, tmp_path):
    ray = ray_local
    # A start time-out far above what starting the other two takes on a busy
    # machine: the answer for the node that is gone must not wait it out.
    start_timeout_s = 120.0
    mgr = SimMgrActor.create_actor(config_for(tmp_path, start_timeout_s=start_timeout_s))
    here = ray.get_runtime_context().get_node_id()
    gone = "ab" * 28  # a node id no node of this Ray has
    ids = [ray.get(mgr.create.remote(node_id=node)) for node in (here, gone, None)]
    started = time.monotonic()
    addresses = ray.get([mgr.sim_get_address.remote(i) for i in ids])
    assert addresses[0].startswith("127.0.0.1:") and addresses[2].startswith("127.0.0.1:")
    assert addresses[1] is None and time.monotonic() - started < start_timeout_s / 2

    sims = {s["sim_id"]: s for s in ray.get(mgr.list_sims.remote())}
    assert [sims[i]["node_id"] for i in ids] == [here, gone, here]  # None: the manager's own node
    assert sims[ids[1]]["status"] == "failed" and f"on node {gone}" in sims[ids[1]]["error"]
    # Stopping covers it too; the simulators here end.
    assert ray.get(mgr.stop_all.remote()) == 3
    assert wait_gone([sims[ids[0]]["pid"], sims[ids[2]]["pid"]]) == []
    ray.kill(mgr)


@pytest.mark.parametrize("simulator, cause", [
    ("no_such_module:Sim", "ModuleNotFoundError: No module named 'no_such_module'"),
    ("orvanta_core.sim.toy:NoSuchSim", "AttributeError: module 'orvanta_core.sim.toy' has no 'NoSuchSim'"),
    ("orvanta_core.sim.serve:SimulatorHost", "TypeError: --simulator 'orvanta_core.sim.serve:SimulatorHost' is not a "
                                             "Simulator class"),
])
def test_a_simulator_that_cannot_load_is_refused_with_its_cause(ray_local, tmp_path, simulator, cause):
    ray = ray_local
    mgr = manager(ray, config_for(tmp_path, simulator))
    sim_id = ray.get(mgr.create.remote())
    assert ray.get(mgr.sim_get_address.remote(sim_id)) is None
    error = ray.get(mgr.sim_get_error.remote(sim_id))
    assert error.startswith(f"cannot start simulator {simulator!r}: {cause}")
    assert error.endswith(f"(log: {tmp_path}/simulators/run-test/{sim_id}.log)")
    with pytest.raises(RuntimeError, match="cannot start simulator"):
        ray.get(mgr.create_with_client.remote())
    assert ray.get(mgr.sim_get_error.remote("sim-9999")) == "unknown simulator id"
    ray.kill(mgr)


# --- simulators whose environment's process has ended ------------------------------------


@pytest.fixture
def by_value():
    """The runners' stand-ins below, sent to Ray by value (this module does not import there)."""
    import sys

    import ray.cloudpickle

    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
    yield
    ray.cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


class Owner:
    """Stands for an environment runner: asks the manager for simulators it
    serves, then ends as the case says."""

    def __init__(self, mgr):
        self.mgr = mgr

    def pid(self):
        return os.getpid()

    async def ask(self, count, start_shift=0):
        from orvanta_train.env.arena_pool import this_process

        owner = this_process()
        if start_shift:  # a later process that got this one's pid
            owner["start"] += start_shift
        return [await self.mgr.create.remote(owner=owner) for _ in range(count)]

    def exit(self):
        os._exit(1)


@pytest.mark.parametrize("end, shift", [
    ("sigkill", 0),  # killed (e.g. by Ray's memory monitor)
    ("exit", 0),     # made to exit after a failed sample
    ("none", 1),     # still running, but not the process the simulators were asked for by
], ids=["killed", "exited", "pid reused"])
def test_the_simulators_of_an_owner_that_ended_are_stopped_within_seconds(ray_local, by_value, tmp_path, end, shift):
    import signal

    ray = ray_local
    mgr = SimMgrActor.create_actor(config_for(tmp_path))
    owner_cls = ray.remote(num_cpus=0)(Owner)
    lost, kept = owner_cls.remote(mgr), owner_cls.remote(mgr)
    lost_ids = ray.get(lost.ask.remote(2, shift))
    kept_ids = ray.get(kept.ask.remote(1)) + [ray.get(mgr.create.remote())]  # the driver's own has no owner
    ray.get([mgr.sim_get_address.remote(i) for i in lost_ids + kept_ids])
    pids = {s["sim_id"]: s["pid"] for s in ray.get(mgr.list_sims.remote())}
    # An owner whose pid is another process's from the start may have lost its
    # simulators already (stopped, so no longer listed): the journal below
    # says how they went.
    assert all(i in pids for i in kept_ids) and (shift or all(i in pids for i in lost_ids)), pids

    lost_pid = ray.get(lost.pid.remote())
    if end == "sigkill":
        os.kill(lost_pid, signal.SIGKILL)
    elif end == "exit":
        with pytest.raises(ray.exceptions.RayActorError):
            ray.get(lost.exit.remote())
    assert wait_gone([pids[i] for i in lost_ids if i in pids], within=STOPPED_WITHIN_S) == []
    # The others keep running; the lost ones are recorded disconnected, then stopped.
    assert all(pid_alive(pids[i]) for i in kept_ids)
    assert sorted(s["sim_id"] for s in ray.get(mgr.list_sims.remote())) == sorted(kept_ids)
    # The "stopped" record follows the process's end (the manager reaps it first).
    journal = tmp_path / "simulators" / "manager.jsonl"
    want = [("status", "sim_client_disconnected", "owner process ended"), ("stopped", "stopped", None)]
    deadline = time.monotonic() + STOPPED_WITHIN_S
    while True:
        events = [json.loads(line) for line in journal.read_text().splitlines()]
        seen = {sim_id: [(e["event"], e["status"], e.get("reason")) for e in events if e["sim_id"] == sim_id][-2:]
                for sim_id in lost_ids}
        if all(mine == want for mine in seen.values()) or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert seen == {sim_id: want for sim_id in lost_ids}
    # Asked for after it was stopped (a slow runner's environment, or one
    # whose pid was reused before it asked): no address, no failure recorded,
    # and the manager says why.
    assert ray.get([mgr.sim_get_address.remote(i) for i in lost_ids]) == [None] * len(lost_ids)
    assert ray.get([mgr.sim_get_error.remote(i) for i in lost_ids]) == (
        [f"stopped: the process it served (pid {lost_pid}) has ended"] * len(lost_ids))
    events = [json.loads(line) for line in journal.read_text().splitlines()]
    assert {sim_id: [(e["event"], e["status"], e.get("reason")) for e in events if e["sim_id"] == sim_id][-2:]
            for sim_id in lost_ids} == {sim_id: want for sim_id in lost_ids}
    assert ray.get(mgr.stop_all.remote()) == len(kept_ids)
    ray.kill(mgr)
    ray.kill(kept)
    ray.kill(lost)


@pytest.mark.parametrize("owner", [123, "me", {"pid": "12"}, {"pid": 0}, {"pid": 5, "start": 1.5},
                                   {"pid": 5, "start": 1, "pidns": 4026531836}])
def test_an_owner_that_names_no_process_is_refused(ray_local, tmp_path, owner):
    ray = ray_local
    mgr = SimMgrActor.create_actor(config_for(tmp_path))
    with pytest.raises(ValueError, match=r"owner must be None or \{'pid'.*got " + re.escape(repr(owner))):
        ray.get(mgr.create.remote(owner=owner))
    assert ray.get(mgr.list_sims.remote()) == []
    ray.kill(mgr)


# --- owners in another pid namespace (a runner in a container of its own) ----------------


def _namespaces_usable() -> bool:
    import shutil
    import subprocess

    if shutil.which("unshare") is None:
        return False
    try:
        return subprocess.run(["unshare", "-pf", "--mount-proc", "true"], capture_output=True,
                              timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


# Names itself as this_process() from inside its namespace, then runs until its stdin closes.
IN_NAMESPACE = ("import json, sys\n"
                "from orvanta_train.env.arena_pool import this_process\n"
                "print(json.dumps(this_process()), flush=True)\n"
                "sys.stdin.read()\n")


@pytest.fixture
def owner_in_namespace():
    """An owner process in a pid namespace of its own (``unshare -pf --mount-proc``),
    below this one's: (its this_process(), its Popen)."""
    import subprocess
    import sys

    from simtest_util import child_env

    if not _namespaces_usable():
        pytest.skip("unshare -pf --mount-proc does not work here")
    proc = subprocess.Popen(["unshare", "-pf", "--mount-proc", sys.executable, "-c", IN_NAMESPACE],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=child_env())
    owner = json.loads(proc.stdout.readline())
    yield owner, proc
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    proc.stdin.close()
    proc.stdout.close()


def test_an_owner_in_a_pid_namespace_below_is_judged_under_its_pid_here(ray_local, tmp_path, owner_in_namespace):
    ray = ray_local
    owner, proc = owner_in_namespace
    assert owner["pid"] == 1  # the first of its namespace: pid 1 here is another process
    mgr = SimMgrActor.create_actor(config_for(tmp_path))
    sim_id = ray.get(mgr.create.remote(owner=owner))
    ray.get(mgr.sim_get_address.remote(sim_id))
    (pid,) = [s["pid"] for s in ray.get(mgr.list_sims.remote())]
    # Several looks later, its owner still runs and so does the simulator; the
    # pid it has in its namespace means another process here.
    time.sleep(3.0)
    assert pid_alive(pid) and [s["sim_id"] for s in ray.get(mgr.list_sims.remote())] == [sim_id]
    proc.stdin.close()  # the owner ends
    proc.wait(10)
    assert wait_gone([pid], within=STOPPED_WITHIN_S) == []
    assert ray.get(mgr.list_sims.remote()) == []
    ray.kill(mgr)


def test_an_owner_in_a_pid_namespace_not_seen_here_is_not_judged(ray_local, tmp_path):
    ray = ray_local
    mgr = SimMgrActor.create_actor(config_for(tmp_path))
    # No process here is in that namespace, nor has that pid.
    owner = {"pid": 4194000, "start": 1, "pidns": "pid:[4000000001]"}
    sim_id = ray.get(mgr.create.remote(owner=owner))
    ray.get(mgr.sim_get_address.remote(sim_id))
    time.sleep(3.0)
    (sim,) = ray.get(mgr.list_sims.remote())
    assert sim["sim_id"] == sim_id and pid_alive(sim["pid"])
    assert ray.get(mgr.stop_all.remote()) == 1
    ray.kill(mgr)
