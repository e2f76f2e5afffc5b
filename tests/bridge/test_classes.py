"""Classes built in C++ on Python bases."""
import abc
import asyncio
import inspect
import pickle

import cloudpickle
import pydantic
import pytest

from orvanta_train._bridge_tests import bridge_derived as bd
from orvanta_train._bridge_tests import bridge_probe as bp


class SyncOverride(bp.Greeter):
    def salutation(self):
        return "Yo"


class AsyncOverride(bp.Greeter):
    async def asalutation(self):
        await asyncio.sleep(0)
        return "Hey"


class OverLoud(bd.LoudGreeter):
    def salutation(self):
        return "psst"


@pytest.mark.parametrize(
    "cls, greet, agreet",
    [
        (bp.Greeter, "Hello, Ann!", "Hello, Ann!"),
        (SyncOverride, "Yo, Ann!", "Yo, Ann!"),
        (AsyncOverride, "Hello, Ann!", "Hey, Ann!"),
        (bd.LoudGreeter, "HELLO, Ann!!!", "HELLO, Ann!"),
        (OverLoud, "psst, Ann!!!", "psst, Ann!"),
    ],
)
def test_overrides_are_reached_from_cpp(cls, greet, agreet):
    g = cls("Ann")
    assert g.greet() == greet
    assert asyncio.run(g.agreet()) == agreet


def test_identity_and_naming():
    g = bd.LoudGreeter("x")
    assert isinstance(g, bp.Greeter) and issubclass(bd.LoudGreeter, bp.Greeter)
    assert bp.Greeter.__module__ == "orvanta_train._bridge_tests.bridge_probe"
    assert bp.Greeter.__qualname__ == "Greeter"
    assert inspect.iscoroutinefunction(g.agreet)
    assert vars(g) == {"name": "x"}


@pytest.mark.parametrize("dumps", [pickle.dumps, cloudpickle.dumps])
def test_pickled_by_reference(dumps):
    g = bd.LoudGreeter("Zed")
    blob = dumps(g)
    assert b"Greeter" in blob and len(blob) < 200  # a reference, not the class body
    copy = pickle.loads(blob)
    assert type(copy) is bd.LoudGreeter and copy.greet() == "HELLO, Zed!!!"
    assert pickle.loads(dumps(bp.add_after_sleep)) is bp.add_after_sleep
    assert pickle.loads(dumps(bp.Greeter.agreet)) is bp.Greeter.agreet


def test_abc_base_enforces_abstract_methods():
    assert issubclass(bp.Shape, abc.ABC)
    with pytest.raises(TypeError, match="abstract"):
        bp.Shape()

    class Square(bp.Shape):
        def area(self):
            return 4

    assert Square().describe() == "Square with area 4"


def test_init_subclass_hook_runs_for_python_subclasses():
    class Alpha(bp.Registry):
        pass

    class Beta(bp.Registry, tag="beta"):
        pass

    assert bp.Registry.registered[-2:] == ["Alpha", "beta"]


def test_pydantic_model_with_cpp_validator():
    payload = object()
    c = bp.Config(name="n", payload=payload, count=3)
    assert c.payload is payload
    assert c.describe() == "n:3"
    assert list(bp.Config.model_fields) == ["name", "payload", "count"]
    with pytest.raises(pydantic.ValidationError, match="count must be >= 0"):
        bp.Config(name="n", count=-1)
    with pytest.raises(pydantic.ValidationError, match="name"):
        bp.Config(count=1)
    assert pickle.loads(pickle.dumps(bp.Config(name="p"))) == bp.Config(name="p")


def test_exact_type_check_message():
    assert asyncio.run(bp.checked([1], {"a": 1})) == 2

    class MyList(list):
        pass

    for sensors, got in [((1,), "tuple"), (MyList(), "MyList"), (None, "NoneType")]:
        with pytest.raises(TypeError) as info:
            bp.checked(sensors, {})
        assert str(info.value) == f"Argument 'sensors' has incorrect type (expected list, got {got})"
    with pytest.raises(TypeError, match=r"Argument 'mapping' has incorrect type \(expected dict, got list\)"):
        bp.checked([], [])


def test_text_forms_match_python():
    assert bp.text_forms(2.0) == ("2.0", "2.0", "2.000", 2.0)
    assert bp.text_forms(1 / 3) == (str(1 / 3), repr(1 / 3), "0.333", 0.33)
