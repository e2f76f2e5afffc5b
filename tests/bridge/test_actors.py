"""Ray actor classes built in C++."""
import inspect

import pytest

from orvanta_train._bridge_tests import bridge_probe as bp

ray = pytest.importorskip("ray")
pytestmark = pytest.mark.ray


def test_methods_are_python_functions():
    assert inspect.isfunction(bp.Counter.incr)
    assert inspect.iscoroutinefunction(bp.Counter.aget)


def test_remote_calls_and_named_actor(ray_local):
    Counter = ray.remote(num_cpus=0)(bp.Counter)
    c = Counter.remote(5)
    assert ray.get(c.incr.remote(2)) == 7
    assert ray.get(c.aget.remote()) == 7

    named = Counter.options(name="bridge-counter", get_if_exists=True).remote(100)
    assert ray.get(named.incr.remote(1)) == 101
    again = Counter.options(name="bridge-counter", get_if_exists=True).remote(0)
    assert ray.get(again.incr.remote(1)) == 102  # the same actor, not a new one
    ray.kill(named)
