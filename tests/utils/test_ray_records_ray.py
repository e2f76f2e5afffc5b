"""Ray's private records as the package reads them, on a real local Ray: what
an upgrade of Ray must keep (an actor's restarts, its state and why it was
ended, the queued resource requests)."""
import os
import signal
import time

import pytest

from orvanta_train.utils.ray_records import actor_record, queued_requests, rebuilt_here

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
        assert (before.state, before.restarts, before.class_name, before.death) == ("ALIVE", 0, "Probe", "")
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


def test_queued_requests_count_only_the_shape_asked(ray_local):
    ray = ray_local

    @ray.remote(num_cpus=64)
    def never():
        return None

    waiting = never.remote()  # no node of a local Ray has 64 CPUs: it waits
    try:
        _wait_for("the infeasible request", lambda: queued_requests({"CPU": 64.0}) >= 1)
        assert queued_requests({"CPU": 63.0}) == 0
        assert queued_requests({"CPU": 64.0, "GPU": 1.0}) == 0
        assert rebuilt_here() is False  # the driver is no actor
    finally:
        ray.cancel(waiting, force=True)
