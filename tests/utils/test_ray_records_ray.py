"""Ray's private records as the package reads them, on a real local Ray: what
an upgrade of Ray must keep (an actor's restarts, its state and why it was
ended, the queued resource requests), and a read given up once Ray is gone."""
import json
import logging
import os
import signal
import sys
import time
from pathlib import Path

import pytest

from orvanta_train.utils.ray_records import actor_record, nodes_with_free, rebuilt_here, requests_waiting_for_room

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "trainer"))
from driver_runs import run_driver  # noqa: E402

pytestmark = pytest.mark.ray


def _wait_for(what, predicate, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


class Probe:
    def pid(self):
        return os.getpid()

    def rebuilt(self):
        return rebuilt_here()


def test_a_rebuilt_actor_knows_it_and_its_record_counts_the_restart(ray_local):
    ray = ray_local
    probe = ray.remote(Probe).options(num_cpus=0, max_restarts=1).remote()
    actor_id = probe._actor_id.hex()
    try:
        first = ray.get(probe.pid.remote())
        assert ray.get(probe.rebuilt.remote()) is False
        before = actor_record(actor_id)
        assert (before.state, before.restarts, before.class_name, before.death, before.has_worker) == (
            "ALIVE", 0, "Probe", "", True)
        assert before.node_id == ray.get_runtime_context().get_node_id()

        os.kill(first, signal.SIGKILL)
        # Calls made while Ray rebuilds it fail until the new process is up.
        def answered():
            try:
                return ray.get(probe.pid.remote(), timeout=30) != first
            except ray.exceptions.RayActorError:
                return False
        _wait_for("the rebuilt process", answered)
        assert ray.get(probe.rebuilt.remote()) is True
        assert actor_record(actor_id).restarts == 1
    finally:
        ray.kill(probe, no_restart=True)


def test_an_ended_actor_is_dead_with_a_reason_and_an_unknown_one_has_no_record(ray_local):
    ray = ray_local
    probe = ray.remote(Probe).options(num_cpus=0).remote()
    actor_id = probe._actor_id.hex()
    ray.get(probe.pid.remote())
    ray.kill(probe)
    ended = _wait_for("the actor's end", lambda: (r := actor_record(actor_id)).state == "DEAD" and r)
    assert ended.death and "\n" not in ended.death
    assert actor_record("ff" * 16).state == ""


def test_a_node_has_resources_free_until_an_actor_takes_them_and_one_waiting_for_them_has_no_worker(ray_local):
    ray = ray_local
    total = int(ray.cluster_resources()["CPU"])
    assert nodes_with_free({"CPU": 1.0}) == 1 and nodes_with_free({"CPU": float(total) + 1}) == 0
    holders = [ray.remote(Probe).options(num_cpus=1).remote() for _ in range(total)]
    waiting = ray.remote(Probe).options(num_cpus=1).remote()  # no node has a CPU left for it
    try:
        ray.get([h.pid.remote() for h in holders])
        _wait_for("the CPUs taken", lambda: nodes_with_free({"CPU": 1.0}) == 0)
        assert nodes_with_free({}) == 1
        record = _wait_for("the waiting actor's record", lambda: (r := actor_record(waiting._actor_id.hex())).state
                           and r)
        assert record.state not in ("ALIVE", "DEAD") and not record.has_worker, record
        # Its request is queued until a CPU is free; none of another shape is.
        _wait_for("the queued request", lambda: requests_waiting_for_room({"CPU": 1.0}) >= 1)
        assert requests_waiting_for_room({"CPU": 2.0}) == 0
        said = []  # Ray's own loggers do not reach the root's
        heard = logging.Handler(logging.WARNING)
        heard.emit = said.append
        logging.getLogger("ray").addHandler(heard)
        try:
            assert rebuilt_here() is False  # the driver is no actor
        finally:
            logging.getLogger("ray").removeHandler(heard)
        assert not said, [r.getMessage() for r in said]
    finally:
        for actor in holders + [waiting]:
            ray.kill(actor)


# A Ray of the driver's own, whose control store first stops answering (its
# process stopped) and then ends with the raylet, as a stop sent to the
# driver's whole process group ends them.
RAY_GOES = """
import json, os, signal, threading, time
import ray
from orvanta_train.utils.ray_records import actor_record, nodes_with_free, ray_gone, requests_waiting_for_room

ray.init(address="local", _node_ip_address="127.0.0.1", num_cpus=1, include_dashboard=False)
probe = ray.remote(num_cpus=0)(type("Probe", (), {"pid": lambda self: os.getpid()})).remote()
ray.get(probe.pid.remote())
actor_id = probe._actor_id.hex()
node = ray._private.worker._global_node
gcs, raylet = (node.all_processes[kind][0].process for kind in ("gcs_server", "raylet"))
seen = {"serving": ray_gone()}

os.kill(gcs.pid, signal.SIGSTOP)
threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
started = time.monotonic()
try:
    actor_record(actor_id)
except KeyboardInterrupt:
    seen["interrupted_after_s"] = time.monotonic() - started
os.kill(gcs.pid, signal.SIGCONT)
seen["answers_again"] = actor_record(actor_id).state

gcs.send_signal(signal.SIGTERM)
raylet.send_signal(signal.SIGTERM)
raylet.wait(10)
seen["gone"] = ray_gone()
started = time.monotonic()
try:
    actor_record(actor_id)
except ConnectionError as err:
    seen["given_up"], seen["given_up_after_s"] = str(err), time.monotonic() - started
started = time.monotonic()
for read in [lambda: actor_record(actor_id), lambda: nodes_with_free({"CPU": 1.0}),
             lambda: requests_waiting_for_room({"CPU": 1.0})] * 7:
    try:
        read()
    except Exception as err:
        seen.setdefault("reads_gone", []).append(type(err).__name__)
seen["reads_gone_s"] = time.monotonic() - started
seen["reads_blocked"] = sum(t.name == "orvanta-ray-read" for t in threading.enumerate())
ray.shutdown()
print("SEEN " + json.dumps(seen))
"""


def test_a_read_waits_where_an_interrupt_lands_and_gives_up_once_ray_is_gone(tmp_path):
    """Ray's own read of an actor's record waits without end once its control
    store is gone (until Ray ends the process a minute later, with status 1),
    where no interrupt reaches the waiting thread. Read here, an interrupt
    lands at once, and the read gives up, saying why, as soon as Ray's
    processes are gone; the reads after it do not start."""
    done = run_driver(tmp_path, RAY_GOES, timeout=120)
    seen = json.loads(done.stdout.split("SEEN ", 1)[1])
    assert seen["serving"] == ""
    assert seen["interrupted_after_s"] < 3 and seen["answers_again"] == "ALIVE", seen
    assert seen["gone"].startswith("its ") and "has exited with status" in seen["gone"], seen
    assert seen["given_up"].startswith("Ray cannot say what became of actor ") and seen["gone"] in seen["given_up"]
    assert seen["given_up_after_s"] < 3, seen
    # Every read after that, of a record or of the nodes' room, is said at
    # once as Ray gone, and leaves no thread behind but the first one's.
    assert seen["reads_gone"] == ["ConnectionError"] * 21 and seen["reads_gone_s"] < 3, seen
    assert seen["reads_blocked"] <= 1, seen


# Each of Ray's internals the package leans on, as a Ray that changed them
# would have it, and what is then said no longer works.
@pytest.mark.parametrize("change, said", [
    (lambda mp, node, worker: None, []),
    (lambda mp, node, worker: mp.delattr(node, "_gcs_address"), ["node's _gcs_address"]),
    (lambda mp, node, worker: mp.setattr(node, "_gcs_address", None), ["node's _gcs_address"]),
    (lambda mp, node, worker: mp.setattr(node, "all_processes", {}), ["node's all_processes"]),
    (lambda mp, node, worker: mp.delattr(node, "all_processes"), ["node's all_processes"]),
    (lambda mp, node, worker: mp.delattr(worker, "_global_node"), ["_global_node is not set"]),
    (lambda mp, node, worker: signal.signal(signal.SIGTERM, lambda *a: None), ["replaced the trainer's SIGTERM"]),
    (lambda mp, node, worker: mp.setattr(node, "_runtime_env_agent_port", None), ["runtime_env_agent_port"]),
], ids=["as pinned", "no _gcs_address", "_gcs_address None", "no processes", "no all_processes", "no _global_node",
        "SIGTERM replaced", "no agent port"])
def test_a_change_of_rays_internals_is_said_with_what_no_longer_works(ray_local, monkeypatch, change, said):
    from ray._private import worker

    from orvanta_train.utils.ray_records import changed_internals

    before = signal.getsignal(signal.SIGTERM)
    try:
        change(monkeypatch, worker._global_node, worker)
        lines = changed_internals(before)
    finally:
        monkeypatch.undo()
        signal.signal(signal.SIGTERM, before)
    assert len(lines) == len(said) and all(s in line for s, line in zip(said, lines)), lines
    for line in lines:
        assert line.startswith(f"Ray {ray_local.__version__} is not the Ray this package was built for: ")
        assert sum(("is no longer noticed" in line, "SIGTERM" in line, "RuntimeEnvSetupError" in line)) == 1, line


def test_the_runtime_env_agent_of_a_ray_started_here_is_found_listening(ray_local):
    import http.client

    from orvanta_train.utils.ray_records import _agent_address, wait_for_runtime_env_agent

    assert wait_for_runtime_env_agent(limit_s=60)
    # What listens there is the agent itself, answering its own route.
    host, port = _agent_address()
    conn = http.client.HTTPConnection(host, port, timeout=10)
    conn.request("POST", "/get_runtime_envs_info", body=b"")
    assert conn.getresponse().status == 200


# A Ray's agent that comes up late, or never; the raylet's port is taken the
# way Ray picks it (free, nothing bound to it yet).
@pytest.mark.parametrize("listens_after_s, limit_s, found", [(0.6, 10.0, True), (None, 0.6, False)],
                         ids=["up late", "never up"])
def test_the_wait_for_the_agent_ends_once_it_listens_and_holds_nothing_of_its_port(
        monkeypatch, listens_after_s, limit_s, found):
    import socket
    import threading
    import types

    from ray._private import ray_constants, worker

    from orvanta_train.utils.ray_records import wait_for_runtime_env_agent

    with socket.socket() as pick:
        pick.bind(("127.0.0.1", 0))
        port = pick.getsockname()[1]
    node = types.SimpleNamespace(raylet_ip_address="127.0.0.1", runtime_env_agent_port=port,
                                 all_processes={ray_constants.PROCESS_TYPE_RAYLET: [object()]})
    monkeypatch.setattr(worker, "_global_node", node)
    agent = socket.socket()
    agent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)

    def come_up():
        agent.bind(("127.0.0.1", port))
        agent.listen()

    if listens_after_s is not None:
        threading.Timer(listens_after_s, come_up).start()
    started = time.monotonic()
    try:
        assert wait_for_runtime_env_agent(limit_s=limit_s) is found
        waited = time.monotonic() - started
        assert waited >= (listens_after_s or limit_s) - 0.05, waited
        if listens_after_s is None:
            come_up()  # an agent late beyond the wait still takes its port
    finally:
        agent.close()


# With two ephemeral ports on the machine (a network namespace of its own), a
# try from the agent's own host would take the agent's port as its source and
# connect to itself nearly every time, holding the port as the agent binds it.
AGENT_RACE = """
import random, socket, sys, threading, time, types
from ray._private import ray_constants, worker
from orvanta_train.utils.ray_records import wait_for_runtime_env_agent
port = int(sys.argv[1])
worker._global_node = types.SimpleNamespace(raylet_ip_address="127.0.0.1", runtime_env_agent_port=port,
                                            all_processes={ray_constants.PROCESS_TYPE_RAYLET: [object()]})
refused = found = 0
for _ in range(15):
    out = {}
    waiter = threading.Thread(target=lambda: out.setdefault("found", wait_for_runtime_env_agent(limit_s=5)))
    waiter.start()
    time.sleep(random.uniform(0, 0.3))
    agent = socket.socket()
    agent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the agent's server binds
    try:
        agent.bind(("127.0.0.1", port))
        agent.listen()
    except OSError:
        refused += 1
    waiter.join()
    found += bool(out.get("found"))
    agent.close()
worker._global_node = None
print(refused, found)
"""


def test_the_wait_for_the_agent_never_takes_its_port_even_with_few_ports_to_pick_from(tmp_path):
    import shutil
    import subprocess

    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        pytest.skip("needs root and unshare(1) for a network namespace of its own")
    script = tmp_path / "race.py"
    script.write_text(AGENT_RACE)
    shell = ("ip link set lo up && echo '40000 40001' > /proc/sys/net/ipv4/ip_local_port_range && "
             f"exec {sys.executable} {script} 40000")
    done = subprocess.run(["unshare", "-n", "sh", "-c", shell], capture_output=True, text=True, timeout=300)
    if done.returncode != 0 and "unshare" in done.stderr and "Operation not permitted" in done.stderr:
        pytest.skip("network namespaces are not permitted here")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "15"], done.stdout + done.stderr


# Ray's refusal of a start-up that gave one port to two of its services.
CLASH = ValueError("Ray component dashboard_agent_grpc is trying to use a port number 52365 that is used by other "
                   "components.\nPort information: {...}\nIf you allocate ports, please make sure the same port is "
                   "not used by multiple components.")


@pytest.mark.parametrize("refusals, starts, raised", [
    ([], 1, None),
    ([CLASH], 2, None),
    ([CLASH, CLASH, CLASH], 3, CLASH),
    ([ValueError("num_cpus must be a non-negative integer")], 1, "num_cpus"),  # the caller's own mistake
], ids=["first start", "one clash", "clashes every time", "another refusal"])
def test_a_start_is_made_again_only_where_ray_gave_one_port_twice(refusals, starts, raised):
    from orvanta_train.utils.ray_records import start_ray

    calls = []

    def init(**kwargs):
        calls.append(kwargs)
        if len(calls) <= len(refusals):
            raise refusals[len(calls) - 1]
        return "up"

    if raised is None:
        assert start_ray(init, address="local") == "up"
    else:
        with pytest.raises(ValueError) as err:
            start_ray(init, address="local")
        assert err.value is raised or str(raised) in str(err.value)
    assert calls == [{"address": "local"}] * starts
