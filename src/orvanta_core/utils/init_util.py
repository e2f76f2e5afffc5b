"""Guards that refuse processor operations before ``init()`` has completed."""

from __future__ import annotations

from typing import Any, Callable, TypeVar

__all__ = ["ensure_is_initialized", "ensure_cls_is_initialized", "GUARDED_METHOD_NAMES"]

#: Operations the class decorator guards when a class defines them itself.
GUARDED_METHOD_NAMES = (
    "reset",
    "process_sim_sensors",
    "compute_action_mask",
    "process_action",
    "step",
    "_execute",
    "execute",
)

_GUARD_MARK = "__orvanta_init_guard__"
T = TypeVar("T", bound=type)


def ensure_is_initialized(method: Callable[..., Any]) -> Callable[..., Any]:
    """Wrap ``method`` so that calling it before ``init()`` raises.

    The wrapper is a plain Python function, so it binds as a method even when
    ``method`` is a builtin (C++) function or an ``instancemethod``. It returns
    whatever ``method`` returns: an awaitable for coroutine methods, the value
    itself for plain ones.
    """
    if not callable(method):
        raise TypeError(f"ensure_is_initialized expects a callable, got {type(method).__name__}")
    return _guard(method, getattr(method, "__name__", "method"))


def _guard(method: Callable[..., Any], name: Any) -> Callable[..., Any]:
    if getattr(method, _GUARD_MARK, None) is True:
        return method

    def guarded(self, *args: Any, **kwargs: Any) -> Any:
        if not getattr(self, "_is_initialized", False):
            raise RuntimeError(f"{type(self).__name__}.{name}() called before init() completed")
        return method(self, *args, **kwargs)

    guarded.__name__ = name if isinstance(name, str) else "method"
    for attr in ("__qualname__", "__doc__", "__module__"):
        value = getattr(method, attr, None)
        if isinstance(value, str):
            setattr(guarded, attr, value)
    guarded.__wrapped__ = method  # type: ignore[attr-defined]
    setattr(guarded, _GUARD_MARK, True)
    return guarded


def _binds_as_method(value: Any) -> bool:
    # Functions and instancemethod objects bind to the instance; static and
    # class methods, properties and raw builtins (which never receive self)
    # are left alone.
    if isinstance(value, (staticmethod, classmethod, property, type)):
        return False
    return callable(value) and hasattr(type(value), "__get__")


def ensure_cls_is_initialized(cls: T) -> T:
    """Guard the processor operations that ``cls`` defines itself.

    Returns the same class object (C++ subclasses call ``super(cls, self)``
    and pickling goes by reference). Inherited operations are not wrapped
    again; ``__init__`` and ``init`` are never wrapped.
    """
    if not isinstance(cls, type):
        raise TypeError(f"ensure_cls_is_initialized expects a class, got {type(cls).__name__}")
    for name in GUARDED_METHOD_NAMES:
        value = cls.__dict__.get(name)
        if value is None or getattr(value, _GUARD_MARK, None) is True or not _binds_as_method(value):
            continue
        try:
            # Named after the attribute: a C++ function's own name may differ.
            setattr(cls, name, _guard(value, name))
        except (TypeError, AttributeError) as err:
            raise TypeError(
                f"ensure_cls_is_initialized: cannot replace {cls.__qualname__}.{name}: {err}") from err
    return cls
