"""The named actor "MetricsActor" under a local Ray: one actor for every caller."""
import sys

import pytest

from orvanta_core.metrics import MetricsConfig
from orvanta_train.actor.tally_hub import MetricsActor

ray = pytest.importorskip("ray")
pytestmark = pytest.mark.ray


@pytest.fixture
def no_actor(fresh_metrics_actor):
    # Functions below run inside the actor or a task; ship them by value.
    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
    yield


def actor_state(self):
    return {
        "values": dict(self.metrics._values),
        "threshold": self.config.log_every_x_steps,
        "baseline": self.log_previous_steps,
    }


def state(handle):
    return ray.get(handle.__ray_call__.remote(actor_state))


@ray.remote(num_cpus=0)
def collect_elsewhere(steps):
    """Another process: attaches by name and adds steps."""
    import os

    from orvanta_train.actor.tally_hub import MetricsActor as Actor

    handle = Actor.get_or_create(MetricsConfig(log_every_x_steps=99))
    ray.get(handle.add_steps_collected.remote(steps))
    return handle._actor_id.hex(), os.getpid()


def test_every_caller_gets_the_first_callers_actor(no_actor):
    first = MetricsActor.get_or_create(MetricsConfig(log_every_x_steps=7))
    again = MetricsActor.get_or_create(MetricsConfig(log_every_x_steps=500))
    assert again._actor_id == first._actor_id
    assert ray.get_actor("MetricsActor")._actor_id == first._actor_id

    results = ray.get([collect_elsewhere.remote(5), collect_elsewhere.remote(6)])
    assert {actor_id for actor_id, _ in results} == {first._actor_id.hex()}
    assert all(pid != __import__("os").getpid() for _, pid in results)
    # Steps from the other processes land in the one count; later configurations are unused.
    s = state(first)
    assert s["values"]["steps_collected"] == 11
    assert s["threshold"] == 7


def test_default_configuration_and_plain_class(no_actor):
    handle = MetricsActor.get_or_create()
    assert state(handle)["threshold"] == 1000
    # get_or_create applies ray.remote only for its call: the class stays plain.
    assert MetricsActor.__bases__ == (object,)
    assert not hasattr(MetricsActor, "remote")


def test_calls_are_served_in_order_and_a_refusal_ends_only_its_call(no_actor):
    handle = MetricsActor.get_or_create(MetricsConfig(log_every_x_steps=1))
    handle.reset.remote()
    handle.set_steps_to_collect.remote(50)
    refused = handle.set_steps_to_collect.remote(True)
    for n in (20, 20, 15):  # 55 reaches 50: wrap
        handle.add_steps_collected.remote(n)
    handle.add_steps_collected.remote(7)

    with pytest.raises(ray.exceptions.RayTaskError) as info:
        ray.get(refused)
    assert isinstance(info.value, TypeError)
    assert "Argument 'value' has incorrect type (expected int, got bool)" in str(info.value)

    s = state(handle)
    assert s["values"]["steps_to_collect"] == 50
    assert s["values"]["steps_collected"] == 7
    # The wrap restarted the baseline with the count: the next collection wrote its line at 7.
    assert s["baseline"] == 7

    assert ray.get(handle.divide_log_frequency.remote(1)) == 1
    assert ray.get(handle.reset.remote("steps_collected")) is None
    assert "steps_collected" not in state(handle)["values"]
