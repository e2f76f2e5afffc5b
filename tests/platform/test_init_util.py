import asyncio
import ctypes
import pickle

import pytest

from orvanta_core.utils.init_util import (
    GUARDED_METHOD_NAMES,
    ensure_cls_is_initialized,
    ensure_is_initialized,
)

_new_instancemethod = ctypes.pythonapi.PyInstanceMethod_New
_new_instancemethod.restype = ctypes.py_object
_new_instancemethod.argtypes = [ctypes.py_object]


def instancemethod(fn):
    """What pybind11 puts in a class dict: a builtin wrapped as ``instancemethod``."""
    return _new_instancemethod(fn)


@ensure_cls_is_initialized
class Proc:
    def __init__(self):
        self.calls = []

    async def init(self):
        self._is_initialized = True

    async def reset(self):
        self.calls.append("reset")
        return "reset-done"

    def step(self, x):
        self.calls.append(("step", x))
        return x * 2

    async def _execute(self, sim_sensors, explore=False):
        return (sim_sensors, explore)

    def helper(self):  # not a guarded name
        return "free"


class SubProc(Proc):
    def step(self, x):
        return super().step(x) + 1


SubProcDecorated = ensure_cls_is_initialized(SubProc)


def test_class_decorator_returns_the_same_class_and_pickles_by_reference():
    assert SubProcDecorated is SubProc
    assert pickle.loads(pickle.dumps(Proc)) is Proc


@pytest.mark.parametrize("call", [
    lambda p: p.step(1),
    lambda p: p.reset(),
    lambda p: p._execute({"a": 1}),
])
def test_guard_raises_before_init_with_class_and_method_name(call):
    p = SubProc()
    with pytest.raises(RuntimeError) as info:
        call(p)
    msg = str(info.value)
    assert msg.startswith("SubProc.") and msg.endswith("() called before init() completed")
    assert p.calls == []  # the body never ran


def test_guard_passes_after_init_and_keeps_results_unchanged():
    p = SubProc()
    asyncio.run(p.init())
    assert p.step(3) == 7  # inherited guard and own guard both pass
    coro = p.reset()
    assert asyncio.iscoroutine(coro)  # coroutine methods still return awaitables
    assert asyncio.run(coro) == "reset-done"
    assert asyncio.run(p._execute({"a": 1}, explore=True)) == ({"a": 1}, True)
    assert p.helper() == "free"


def test_inherited_methods_are_not_wrapped_twice():
    assert "reset" not in SubProc.__dict__
    assert SubProc.reset is Proc.reset
    step = SubProc.__dict__["step"]
    assert not getattr(step.__wrapped__, "__orvanta_init_guard__", False)
    # Decorating again changes nothing.
    before = dict(SubProc.__dict__)
    ensure_cls_is_initialized(SubProc)
    assert SubProc.__dict__["step"] is before["step"]


def test_init_and_dunder_init_are_never_wrapped():
    assert not hasattr(Proc.__dict__["init"], "__wrapped__")
    assert not hasattr(Proc.__dict__["__init__"], "__wrapped__")


def test_metadata_is_copied():
    assert Proc.step.__name__ == "step"
    assert Proc.step.__qualname__ == "Proc.step"


def make_cpp_style_class():
    # Methods are C builtins wrapped as instance methods, as a class created
    # from C++ has them: step(self, name) -> getattr(self, name).
    async def init(self):
        self._is_initialized = True

    ns = {"step": instancemethod(getattr), "reset": instancemethod(vars), "init": init,
          "answer": 42}
    return type("CppProc", (), ns)


def test_class_decorator_works_on_builtin_instance_methods():
    cls = make_cpp_style_class()
    assert ensure_cls_is_initialized(cls) is cls
    obj = cls()
    with pytest.raises(RuntimeError, match=r"^CppProc\.step\(\) called before init\(\) completed$"):
        obj.step("answer")
    asyncio.run(obj.init())
    assert obj.step("answer") == 42
    assert obj.reset() == {"_is_initialized": True}


def test_method_decorator_binds_raw_builtins_as_methods():
    # A C++ function handed to the method decorator receives self once wrapped.
    cls = type("Pilot", (), {"_execute": ensure_is_initialized(getattr), "tag": "t"})
    obj = cls()
    with pytest.raises(RuntimeError, match=r"^Pilot\.getattr\(\) called"):
        obj._execute("tag")
    obj._is_initialized = True
    assert obj._execute("tag") == "t"


def test_wrapped_plain_method_returns_value_not_awaitable():
    class Pilot:
        _is_initialized = True

        @ensure_is_initialized
        def compute_termination(self, obs, action):
            return None

    assert Pilot().compute_termination(1, 2) is None


def test_static_methods_and_properties_are_left_alone():
    class Odd:
        step = staticmethod(lambda x: x)

        @property
        def reset(self):
            return "prop"

    ensure_cls_is_initialized(Odd)
    assert Odd.step(5) == 5 and Odd().reset == "prop"


@pytest.mark.parametrize("bad, fn", [(42, ensure_is_initialized), (Proc(), ensure_cls_is_initialized)])
def test_rejects_wrong_argument_types(bad, fn):
    with pytest.raises(TypeError):
        fn(bad)


def test_guarded_names_match_processor_operations():
    assert set(GUARDED_METHOD_NAMES) == {"reset", "process_sim_sensors", "compute_action_mask",
                                         "process_action", "step", "_execute", "execute"}
