"""Ray's private records as the package reads them, on a real local Ray: what
an upgrade of Ray must keep (an actor's restarts, its state and why it was
ended, the queued resource requests)."""
import os
import signal
import time

import pytest

from orvanta_train.utils.ray_records import actor_record, nodes_with_free, rebuilt_here, requests_waiting_for_room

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
        assert rebuilt_here() is False  # the driver is no actor
    finally:
        for actor in holders + [waiting]:
            ray.kill(actor)
