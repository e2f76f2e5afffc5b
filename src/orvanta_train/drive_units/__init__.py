"""Skill processors and their factory.

Nothing below is imported when the package loads: the processor modules
import this package (for ``make_drive_unit``) inside their ``init``, and some
of them are compiled extensions that must not load before they are needed.
"""

from __future__ import annotations

import contextvars
import importlib
from typing import Any

__all__ = [
    "make_drive_unit",
    "check_skill_cycles",
    "SkillControllerProcessor",
    "SkillSelectorControllerProcessor",
]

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


def _builds(agent: Any, node: Any, for_group: bool) -> list[tuple[Any, bool, str]]:
    """What building the processor of ``node`` builds in turn, in order:
    (node, built for a skill group, how it is reached)."""
    from orvanta_core.agent import (
        Skill,
        SkillController,
        SkillCoordinatedPopulation,
        SkillCoordinatedSet,
        SkillSelector,
    )

    if isinstance(node, SkillCoordinatedPopulation):
        return [(entry.get_skill(), False, "") for entry in node.get_skills()]
    if isinstance(node, SkillCoordinatedSet):
        return [(member, False, "") for member in node.get_skills()]
    out: list[tuple[Any, bool, str]] = []
    learned = isinstance(node, Skill) and not isinstance(node, SkillController)
    if isinstance(node, SkillSelector) and node.is_controller():
        learned = False
    if learned and not for_group:
        # The processors of a learned skill's groups; their partners wire none.
        name = node.get_name()
        for group in getattr(agent, "skill_groups", ()):
            first, second = group.get_first_skill(), group.get_second_skill()
            if second.get_name() == name:
                out.append((_node_named(agent, first.get_name()), True, " (skill group)"))
            if first.get_name() == name:
                out.append((second, True, " (skill group)"))
    if isinstance(node, SkillSelector):
        out.extend((_node_named(agent, child), False, "") for child in node.get_children())
    return [entry for entry in out if entry[0] is not None]


def _node_named(agent: Any, name: Any) -> Any:
    try:
        return agent.get_node_by_name(name)
    except KeyError:
        return None  # the build itself reports an unknown name


def _find_cycle(agent: Any, start: Any, for_group: bool, done: set | None = None) -> list[str] | None:
    """The names along the first path on which building ``start`` builds a
    processor it is already building, or None. ``done`` holds the builds
    already known to end, and gains those found here."""
    on_path: dict[tuple[int, bool], int] = {}
    done = set() if done is None else done
    path: list[str] = []
    # Depth-first without recursion: an agent may be deep.
    stack: list[tuple[Any, bool, str, Any]] = [(start, for_group, "", None)]
    while stack:
        node, group, how, edges = stack.pop()
        key = (id(node), group)
        if edges is None:
            if key in done:
                continue
            if key in on_path:
                return path[on_path[key]:] + [node.get_name() + how]
            on_path[key] = len(path)
            path.append(node.get_name() + how)
            edges = iter(_builds(agent, node, group))
        nxt = next(edges, None)
        if nxt is None:
            del on_path[key]
            path.pop()
            done.add(key)
            continue
        stack.append((node, group, how, edges))
        stack.append((nxt[0], nxt[1], nxt[2], None))
    return None


def check_skill_cycles(agent: Any, skill: Any = None) -> None:
    """Refuses a skill (or, without one, any skill of ``agent``) whose processor
    would contain itself, directly or through others: its build would never end.
    Only the SDK's agents are walked; anything else has no tree to check."""
    if not _is_agent(agent):
        return
    if skill is not None:
        starts = [skill]
    else:
        # The top skill first: a cycle is named as its build would meet it.
        try:
            top = agent.get_top_skill()
        except KeyError:
            top = None
        starts = sorted(agent.get_nodes(), key=lambda node: node is not top)
    done: set = set()
    for start in starts:
        _refuse_cycle(agent, start, False, done)


def _is_agent(agent: Any) -> bool:
    from orvanta_core.agent import Agent

    return isinstance(agent, Agent)


def _refuse_cycle(agent: Any, skill: Any, for_group: bool, done: set | None = None) -> None:
    cycle = _find_cycle(agent, skill, for_group, done)
    if cycle is not None:
        raise ValueError(f"Agent '{agent.get_name()}': skill '{cycle[0]}' contains itself: " + " -> ".join(cycle))


# True while a processor tree is being built: its inner builds were checked
# with it. Tasks that a build gathers inherit it.
_building = contextvars.ContextVar("orvanta_drive_unit_building", default=False)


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
    agent = getattr(context, "agent", None)
    if not _building.get() and _is_agent(agent):
        _refuse_cycle(agent, skill, bool(getattr(context, "for_skill_group", False)))
    cls = getattr(_load(module, type(skill).__name__), cls_name)
    proc = cls(context)
    token = _building.set(True)
    try:
        await proc.init()
    finally:
        _building.reset(token)
    return proc


def __getattr__(name: str) -> Any:
    module = _LAZY_NAMES.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module(f"{_PACKAGE}.{module}"), name)
