import asyncio
import importlib.abc
import importlib.util
import os
import re
import subprocess
import sys
import types
from types import SimpleNamespace

import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces
import orvanta_train.drive_units as drive_units
from orvanta_core.agent import (
    Agent,
    Controller,
    PopulationEntry,
    Sensor,
    Skill,
    SkillCoach,
    SkillController,
    SkillCoordinatedPopulation,
    SkillCoordinatedSet,
    SkillSelector,
    SkillTeacher,
)
from orvanta_core.utils.init_util import ensure_is_initialized
from orvanta_train.drive_units import make_drive_unit
from orvanta_train.drive_units.drive_steer import SkillControllerProcessor

SRC = os.path.join(os.path.dirname(__file__), "..", "..", "src")
PKG = "orvanta_train.drive_units"


class Teacher(SkillTeacher):
    pass


class Coach(SkillCoach):
    pass


class PickSecond(Controller):
    instances = 0

    def __init__(self):
        PickSecond.instances += 1

    async def transform_sensors(self, sensors, action):
        return {"seen": sensors["x"] * 2}

    async def compute_action(self, sensors, previous_action):
        return (previous_action, 1)

    async def compute_reward(self, obs, action, sim_reward):
        return np.float32(0.25)

    async def compute_termination(self, obs, action):
        return obs["seen"] > 10


def context(skill, agent=None, name=None, **flags):
    # The real context record is a compiled deliverable; the factory and the
    # controller processor read only these attributes.
    return SimpleNamespace(agent=agent, skill=skill, name=name, is_training=False,
                           is_validating=False, for_skill_group=False,
                           is_coordinated_population=False, **flags)


def kinds():
    leaf = Skill("leaf", teacher=Teacher)
    return {
        "population": SkillCoordinatedPopulation(
            "swarm", entries=[PopulationEntry("m", Skill("member", teacher=Teacher), 2)], coach=Coach),
        "set": SkillCoordinatedSet("team", skills=[Skill("a", teacher=Teacher)], coach=Coach),
        "controller-selector": SkillSelector("pilot", children=["leaf"], impl=PickSecond),
        "selector": SkillSelector("chooser", children=["leaf"], impl=Teacher),
        "controller": SkillController("steer", controller=PickSecond),
        "skill": leaf,
    }


EXPECTED = {
    "population": ("drive_swarm", "SkillCoordinatedPopulationProcessor"),
    "set": ("drive_team", "SkillCoordinatedSetProcessor"),
    "controller-selector": ("drive_pilot", "SkillSelectorControllerProcessor"),
    "selector": ("drive_chooser", "SkillSelectorProcessor"),
    "controller": ("drive_steer", "SkillControllerProcessor"),
    "skill": ("drive_unit", "SkillProcessor"),
}


@pytest.fixture()
def fake_processor_modules(monkeypatch):
    """Stand-in processor modules, so each kind's dispatch can be observed."""
    for module, cls_name in EXPECTED.values():
        mod = types.ModuleType(f"{PKG}.{module}")

        class Proc:
            def __init__(self, ctx, _m=module):
                self.context, self.module, self.inited = ctx, _m, False

            async def init(self):
                self.inited = True

        Proc.__name__ = cls_name
        setattr(mod, cls_name, Proc)
        monkeypatch.setitem(sys.modules, mod.__name__, mod)


@pytest.mark.parametrize("kind", list(EXPECTED))
def test_factory_picks_first_matching_processor_and_awaits_init(fake_processor_modules, kind):
    skill = kinds()[kind]
    ctx = context(skill)
    proc = asyncio.run(make_drive_unit(ctx))
    assert (proc.module, type(proc).__name__) == EXPECTED[kind]
    assert proc.context is ctx and proc.inited


@pytest.mark.parametrize("skill", [None, "leaf", object()])
def test_factory_refuses_non_skills(skill):
    with pytest.raises(TypeError, match=r"^make_drive_unit: no processor for skill of type <class '"):
        asyncio.run(make_drive_unit(context(skill)))


@pytest.mark.parametrize("kind", ["skill", "population", "selector"])
def test_missing_processor_module_names_the_skill_kind(monkeypatch, kind):
    skill = kinds()[kind]
    module = EXPECTED[kind][0]
    monkeypatch.setitem(sys.modules, f"{PKG}.{module}", None)  # as if not built
    with pytest.raises(ModuleNotFoundError) as info:
        asyncio.run(make_drive_unit(context(skill)))
    assert type(skill).__name__ in str(info.value)
    assert f"{PKG}.{module}" in str(info.value)


class _BrokenDependencyFinder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Provides a processor module whose own import of a dependency fails."""

    target = f"{PKG}.drive_unit"

    def find_spec(self, name, path, target=None):
        if name == self.target:
            return importlib.util.spec_from_loader(name, self)
        return None

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        import orvanta_missing_dependency_xyz  # noqa: F401


def test_missing_dependency_inside_processor_module_propagates_unchanged(monkeypatch):
    monkeypatch.delitem(sys.modules, _BrokenDependencyFinder.target, raising=False)
    monkeypatch.setattr(sys, "meta_path", [_BrokenDependencyFinder()] + sys.meta_path)
    with pytest.raises(ModuleNotFoundError) as info:
        asyncio.run(make_drive_unit(context(kinds()["skill"])))
    assert info.value.name == "orvanta_missing_dependency_xyz"


def test_factory_failure_in_init_passes_unchanged(fake_processor_modules):
    err = ValueError("no action space")

    async def failing_init(self):
        raise err

    sys.modules[f"{PKG}.drive_unit"].SkillProcessor.init = failing_init
    with pytest.raises(ValueError) as info:
        asyncio.run(make_drive_unit(context(kinds()["skill"])))
    assert info.value is err


def test_package_loads_no_processor_module():
    code = ("import sys, orvanta_train.drive_units as d\n"
            "loaded = [m for m in sys.modules if m.startswith('orvanta_train.drive_units.')]\n"
            "assert loaded == [], loaded\n"
            "assert d.SkillControllerProcessor.__module__ == 'orvanta_train.drive_units.drive_steer'\n")
    env = dict(os.environ, PYTHONPATH=os.path.abspath(SRC))
    subprocess.run([sys.executable, "-c", code], env=env, check=True, timeout=120)


def test_unknown_package_attribute_raises_attribute_error():
    with pytest.raises(AttributeError, match="NoSuchProcessor"):
        drive_units.NoSuchProcessor  # noqa: B018


# -- SkillControllerProcessor -------------------------------------------------

@pytest.fixture()
def steer():
    skill = SkillController("steer", controller=PickSecond,
                            action_space=orvanta_spaces.Discrete(3))
    agent = Agent("bot", sensors=[Sensor("x")], nodes=[skill], top_skill="steer")
    return asyncio.run(make_drive_unit(context(skill, agent)))


def test_controller_processor_built_by_factory_runs_controller(steer):
    assert isinstance(steer, SkillControllerProcessor) and steer._is_initialized
    assert asyncio.run(steer._execute({"x": 2}, None, previous_action=0)) == (0, 1)
    assert steer.done is False
    assert steer.execute({"x": 6}) == (None, 1)  # blocking entry
    assert steer.done is True


def test_controller_processor_teacher_dict(steer):
    d = asyncio.run(steer._execute({"x": 1}, return_as_teacher_dict=True))
    assert list(d) == ["state", "raw_action", "action", "reward", "success", "terminated"]
    assert d["state"] == {"seen": 2} and d["action"] == d["raw_action"] == (None, 1)
    assert type(d["reward"]) is float and d["reward"] == 0.25
    assert d["success"] is False and d["terminated"] is False
    d["action"] = 0  # callers rewrite it in place
    assert d["action"] == 0


class PlainPickSecond(Controller):
    """PickSecond with every hook a plain function."""

    def transform_sensors(self, sensors, action):
        return {"seen": sensors["x"] * 2}

    def compute_action(self, sensors, previous_action):
        return (previous_action, 1)

    def compute_reward(self, obs, action, sim_reward):
        return "0.25"

    def compute_success_criteria(self, obs, action):
        return True

    def compute_termination(self, obs, action):
        return obs["seen"] > 10


def test_controller_hooks_written_as_plain_functions_are_taken_as_their_values():
    skill = SkillController("steer", controller=PlainPickSecond, action_space=orvanta_spaces.Discrete(3))
    agent = Agent("bot", sensors=[Sensor("x")], nodes=[skill], top_skill="steer")
    steer = asyncio.run(make_drive_unit(context(skill, agent)))
    d = asyncio.run(steer._execute({"x": 6}, previous_action=2, return_as_teacher_dict=True))
    assert d == {"state": {"seen": 12}, "raw_action": (2, 1), "action": (2, 1), "reward": 0.25, "success": True,
                 "terminated": True}
    assert asyncio.run(PlainPickSecond().is_compute_done({"seen": 0}, None)) is True


def test_controller_processor_execute_refuses_running_loop(steer):
    calls = []
    steer._execute = lambda *a, **k: calls.append(a)

    async def inside():
        steer.execute({"x": 1})

    with pytest.raises(RuntimeError, match="another loop is running"):
        asyncio.run(inside())
    assert calls == []


def test_controller_processor_reset_makes_new_controller(steer):
    first = steer.controller
    steer.done = True
    asyncio.run(steer.reset())
    assert steer.controller is not first and steer.teacher is steer.controller
    assert steer.done is False


@pytest.mark.parametrize("name, expected", [(None, "steer"), ("", ""), ("steer-2", "steer-2")])
def test_controller_processor_names(name, expected):
    skill = SkillController("steer", controller=PickSecond)
    proc = SkillControllerProcessor(context(skill, name=name))
    assert proc.get_name() == expected and proc.get_skill_name() == "steer"
    assert proc.get_skill_sensor_space() is None and proc.get_orvanta_sensor_space() is None
    assert proc.get_action_space() is None and proc.get_skill() is skill
    units = []
    proc.set_skill_group_drive_units(units)
    assert proc.skill_group_drive_units is units
    assert proc.compute_success_criteria(1, 2) is None and proc.compute_termination(1, 2) is None
    assert asyncio.run(proc.is_compute_done()) is False


def test_controller_processor_is_a_usable_base_for_type_built_subclasses():
    # How the controller-driven selector derives from it: type() plus the
    # method decorator on its own operations.
    async def _execute(self, sim_sensors, sim_action_mask=None, **kw):
        choice = await SkillControllerProcessor._execute(self, sim_sensors, sim_action_mask, **kw)
        return int(choice[1])

    Sub = type("Sub", (SkillControllerProcessor,), {"_execute": ensure_is_initialized(_execute)})
    skill = SkillSelector("pilot", children=["a", "b"], impl=PickSecond)
    proc = Sub(context(skill))
    with pytest.raises(RuntimeError, match="before init"):
        proc.execute({"x": 1})
    asyncio.run(proc.init())
    assert proc.execute({"x": 1}) == 1


# --- skills that contain themselves ----------------------------------------------------------

def selector(name, children, **kw):
    return SkillSelector(name, children=children, impl=Teacher, **kw)


def learned(name):
    return Skill(name, teacher=Teacher, action_space=orvanta_spaces.Discrete(2))


def cyclic_agent(case):
    """(agent, skill to build) for each way a skill can contain itself."""
    if case == "itself":
        nodes, groups, top = [selector("loop", ["loop"])], [], "loop"
    elif case == "through another selector":
        nodes, groups, top = [selector("a", ["leaf", "b"]), selector("b", ["a"]), learned("leaf")], [], "a"
    elif case == "through a set":
        team = SkillCoordinatedSet("team", skills=[learned("scout"), selector("pick", ["leaf", "team"])], coach=Coach)
        nodes, groups, top = [team, learned("leaf")], [], "team"
    else:  # through a skill group: building c0 builds its group partner, whose child is c0
        nodes, groups, top = [learned("c0"), selector("feed", ["c0"])], [("feed", "c0")], "c0"
    agent = Agent("looper", sensors=[Sensor("x")], nodes=nodes, top_skill=top, skill_groups=groups)
    return agent, agent.get_node_by_name(top)


@pytest.mark.parametrize("case, cycle", [
    ("itself", "skill 'loop' contains itself: loop -> loop"),
    ("through another selector", "skill 'a' contains itself: a -> b -> a"),
    ("through a set", "skill 'team' contains itself: team -> pick -> team"),
    ("through a skill group", "skill 'c0' contains itself: c0 -> feed (skill group) -> c0"),
])
def test_a_skill_that_contains_itself_is_refused_before_anything_is_built(monkeypatch, case, cycle):
    agent, top = cyclic_agent(case)
    built = []
    monkeypatch.setattr(drive_units, "_load", lambda module, kind: built.append(module))
    message = "^" + re.escape(f"Agent 'looper': {cycle}") + "$"
    with pytest.raises(ValueError, match=message):
        asyncio.run(make_drive_unit(SimpleNamespace(agent=agent, skill=top, for_skill_group=False)))
    assert built == []
    with pytest.raises(ValueError, match=message):
        drive_units.check_skill_cycles(agent)


def test_skills_reached_twice_are_no_cycle():
    """Selectors whose children share a grandchild, and a group whose partner is
    the top selector: every skill is reached more than once, none inside itself."""
    nodes = [selector("top", ["left", "right"]), selector("left", ["leaf"]), selector("right", ["leaf"]),
             SkillController("leaf", controller=PickSecond), learned("watch")]
    agent = Agent("fine", sensors=[Sensor("x")], nodes=nodes, top_skill="top", skill_groups=[("watch", "top")])
    drive_units.check_skill_cycles(agent)
