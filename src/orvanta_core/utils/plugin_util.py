"""Helpers for shipping module objects inside copied mappings."""

from __future__ import annotations

import types


def fake_deepcopy_module_with_override(module: types.ModuleType) -> types.ModuleType:
    """Make ``copy.deepcopy(module)`` return ``module`` itself.

    Module objects cannot be copied, yet they sit in Ray's runtime-environment
    mapping (``py_modules``), which may be deep-copied. Idempotent.
    """
    if not isinstance(module, types.ModuleType):
        raise TypeError(
            f"fake_deepcopy_module_with_override expects a module, got {type(module).__name__}")
    module.__deepcopy__ = lambda memo: module
    module.__copy__ = lambda: module
    return module
