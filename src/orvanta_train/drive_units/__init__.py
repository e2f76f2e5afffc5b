"""Skill processors and their factory.

Nothing below is imported when the package loads: the processor modules
import this package (for ``make_drive_unit``) inside their ``init``, and some
of them are compiled extensions that must not load before they are needed.
"""

from __future__ import annotations

import importlib
from typing import Any

__all__ = ["make_drive_unit", "SkillControllerProcessor", "SkillSelectorControllerProcessor"]

_PACKAGE = __name__

# Names offered lazily: attribute -> module that defines it.
_LAZY_NAMES = {
    "SkillControllerProcessor": "drive_steer",
    "SkillSelectorControllerProcessor": "drive_pilot",
}


def _processor_for(skill: Any) -> tuple[str, str]:
    """(module, class) of the processor for ``skill``; the first match wins."""
    from orvanta_core.agent import (
        Skill,
        SkillController,
        SkillCoordinatedPopulation,
        SkillCoordinatedSet,
        SkillSelector,
    )

    if isinstance(skill, SkillCoordinatedPopulation):
        return "drive_swarm", "SkillCoordinatedPopulationProcessor"
    if isinstance(skill, SkillCoordinatedSet):
        return "drive_team", "SkillCoordinatedSetProcessor"
    if isinstance(skill, SkillSelector):
        if skill.is_controller():
            return "drive_pilot", "SkillSelectorControllerProcessor"
        return "drive_chooser", "SkillSelectorProcessor"
    if isinstance(skill, SkillController):
        return "drive_steer", "SkillControllerProcessor"
    if isinstance(skill, Skill):
        return "drive_unit", "SkillProcessor"
    raise TypeError(f"make_drive_unit: no processor for skill of type {type(skill)}")


def _load(module: str, kind: str) -> Any:
    qualified = f"{_PACKAGE}.{module}"
    try:
        return importlib.import_module(qualified)
    except ModuleNotFoundError as err:
        # Only the processor module itself being absent gets this message; a
        # missing dependency inside it propagates as it is.
        if err.name != qualified:
            raise
        raise ModuleNotFoundError(
            f"make_drive_unit: no processor available for skill of kind {kind}: "
            f"module '{qualified}' is not installed",
            name=qualified,
        ) from err


async def make_drive_unit(context: Any) -> Any:
    """Build and initialise the processor that fits ``context.skill``."""
    skill = context.skill
    module, cls_name = _processor_for(skill)
    cls = getattr(_load(module, type(skill).__name__), cls_name)
    proc = cls(context)
    await proc.init()
    return proc


def __getattr__(name: str) -> Any:
    module = _LAZY_NAMES.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module(f"{_PACKAGE}.{module}"), name)
