"""SkillProcessorBase: abstract operations, accessors, skill-group wiring and `execute`."""
import asyncio
import threading

import pytest

import orvanta_core.spaces as orvanta_spaces
import orvanta_train.drive_units as drive_units
from orvanta_core.agent import Skill
from orvanta_train.drive_units.drive_core import SkillProcessorBase

from drive_unit_helpers import context, make_agent, teacher_class


class Stub:
    """What the recording factory hands out: remembers its context and list."""

    def __init__(self, ctx):
        self.context = ctx
        self.units = None

    def set_skill_group_drive_units(self, units):
        self.units = units


@pytest.fixture
def factory(monkeypatch):
    """Replaces the package factory; returns the stubs it built, in order."""
    built = []

    async def make_drive_unit(ctx):
        stub = Stub(ctx)
        built.append(stub)
        return stub

    monkeypatch.setattr(drive_units, "make_drive_unit", make_drive_unit)
    return built


def skills(*names):
    return [Skill(n, teacher=teacher_class(), action_space=orvanta_spaces.Discrete(2)) for n in names]


def wired(groups, *, name="me", run=asyncio.run, **flags):
    """Wiring of `me` in inference mode unless the flags say otherwise."""
    me, a, b, c = skills(name, "a", "b", "c")
    by_name = {"me": me, "a": a, "b": b, "c": c}
    agent, _ = make_agent(name="top", nodes=[me, a, b, c],
                          groups=[(by_name[f], by_name[s]) for f, s in groups])
    proc = SkillProcessorBase(context(agent, me, **{"is_training": False, **flags}))
    assert run(proc.init()) is None
    return proc, agent


@pytest.mark.parametrize("op, args", [
    ("reset", ()),
    ("is_compute_done", ()),
    ("_execute", ({"x": 1},)),
    ("process_action", ({}, {}, 0)),
])
def test_abstract_operations_fail_when_run_not_when_created(op, args):
    agent, skill = make_agent()
    proc = SkillProcessorBase(context(agent, skill))
    coro = getattr(proc, op)(*args)
    assert asyncio.iscoroutine(coro)
    with pytest.raises(NotImplementedError) as err:
        asyncio.run(coro)
    assert str(err.value) == ""
    assert getattr(SkillProcessorBase, op).__isabstractmethod__


def test_construction_and_accessors():
    agent, skill = make_agent()
    ctx = context(agent, skill)
    proc = SkillProcessorBase(ctx)
    assert vars(proc) == {"context": ctx, "teacher": None, "observation_space": None,
                          "orvanta_sensor_space": None}
    assert proc.get_skill() is skill and proc.get_skill_name() == "reach"
    assert proc.get_action_space() is skill.get_action_space()
    assert (proc.get_teacher(), proc.get_skill_sensor_space(), proc.get_orvanta_sensor_space()) == (None,) * 3
    units = []
    assert proc.set_skill_group_drive_units(units) is None
    assert proc.skill_group_drive_units is units


@pytest.mark.parametrize("name, expected", [(None, "reach"), ("", ""), ("reach-2", "reach-2")])
def test_get_name_falls_back_only_for_none(name, expected):
    agent, skill = make_agent()
    assert SkillProcessorBase(context(agent, skill, name=name)).get_name() == expected


@pytest.mark.parametrize("groups, expected_units, expected_post", [
    ([], [], None),
    ([("a", "b")], [], None),
    # second skill of two groups: one group processor each, in group order
    ([("a", "me"), ("b", "me")], ["a", "b"], None),
    # first skill of two groups: the later post-group processor is kept
    ([("me", "a"), ("me", "b")], [], "b"),
    # a group that names this skill twice runs the appending step first
    ([("me", "me")], ["me"], "me"),
])
def test_skill_group_wiring(factory, groups, expected_units, expected_post):
    proc, agent = wired(groups)
    assert [u.context.skill.get_name() for u in proc.skill_group_drive_units] == expected_units
    post = proc.post_skill_group_drive_unit
    assert (post.context.skill.get_name() if post else None) == expected_post
    for stub in factory:
        ctx = stub.context
        assert ctx.agent is agent
        assert (ctx.is_training, ctx.is_validating, ctx.for_skill_group) == (False, False, True)
        assert (ctx.is_coordinated_population, ctx.name) == (False, None)


@pytest.mark.parametrize("flags, partner_validating", [
    ({"is_training": True}, False),
    ({"is_training": True, "is_validating": True}, True),
    ({"is_training": False, "is_validating": True}, True),
])
def test_training_and_validation_build_no_skill_that_follows(factory, flags, partner_validating):
    # The skill that follows in a group acts only in inference; a validating
    # processor's partners act without a policy, as none may be trained yet.
    proc, _ = wired([("a", "me"), ("me", "b")], **flags)
    assert proc.post_skill_group_drive_unit is None
    assert [u.context.skill.get_name() for u in proc.skill_group_drive_units] == ["a"]
    assert [s.context.skill.get_name() for s in factory] == ["a"]
    ctx = factory[0].context
    assert (ctx.is_training, ctx.is_validating, ctx.for_skill_group) == (False, partner_validating, True)


def test_post_group_processors_share_the_growing_list(factory):
    # me is first of (me, a) and of (me, b), then second of (c, me)
    proc, agent = wired([("me", "a"), ("me", "b"), ("c", "me")])
    post_a, post_b, group_c = factory
    assert post_a.units is proc.skill_group_drive_units is post_b.units
    assert proc.skill_group_drive_units == [group_c]
    assert proc.post_skill_group_drive_unit is post_b
    # the group partner is looked up by name in the agent; the post skill is the group's object
    assert group_c.context.skill is agent.get_node_by_name("c")


def test_group_partner_wires_nothing(factory):
    proc, _ = wired([("a", "me"), ("me", "b")], for_skill_group=True)
    assert (proc.skill_group_drive_units, proc.post_skill_group_drive_unit, factory) == ([], None, [])


def test_wiring_again_starts_afresh(factory):
    proc, _ = wired([("a", "me")])
    first = proc.skill_group_drive_units
    asyncio.run(proc.init())
    assert proc.skill_group_drive_units is not first and len(proc.skill_group_drive_units) == 1


def test_factory_failure_propagates_and_keeps_what_was_built(monkeypatch):
    calls = []

    async def make_drive_unit(ctx):
        calls.append(ctx.skill.get_name())
        if len(calls) == 2:
            raise LookupError("no processor today")
        return Stub(ctx)

    monkeypatch.setattr(drive_units, "make_drive_unit", make_drive_unit)
    me, a, b = skills("me", "a", "b")
    agent, _ = make_agent(name="top", nodes=[me, a, b], groups=[(a, me), (b, me)])
    proc = SkillProcessorBase(context(agent, me))
    with pytest.raises(LookupError, match="no processor today"):
        asyncio.run(proc.init())
    assert [u.context.skill.get_name() for u in proc.skill_group_drive_units] == ["a"]


class Echo(SkillProcessorBase):
    """`_execute` reports how it was called and on which loop."""

    loops = []

    async def _execute(self, sim_sensors, sim_action_mask=None, explore=False, is_coordinated="default",
                       previous_action=None, return_as_teacher_dict=False):
        Echo.loops.append(asyncio.get_running_loop())
        await asyncio.sleep(0)
        return (sim_sensors, sim_action_mask, explore, is_coordinated, previous_action, return_as_teacher_dict)


def echo():
    agent, skill = make_agent()
    Echo.loops = []
    return Echo(context(agent, skill))


def test_execute_defaults_and_arguments():
    proc = echo()
    assert proc.execute({"x": 1}) == ({"x": 1}, None, False, "default", None, False)
    assert proc.execute(obs=2, sim_action_mask=3, explore=True, previous_action=4,
                        return_as_teacher_dict=True) == (2, 3, True, "default", 4, True)
    # a new loop for each call, closed when the call ends
    first, second = Echo.loops
    assert first is not second and first.is_closed() and second.is_closed()


def test_execute_inside_a_running_loop_fails_without_running(recwarn):
    proc = echo()

    async def caller():
        return proc.execute({"x": 1})

    with pytest.raises(RuntimeError, match="another loop is running"):
        asyncio.run(caller())
    assert Echo.loops == []
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


def test_execute_while_a_loop_runs_in_another_thread():
    proc = echo()
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        # the other thread's loop is busy with its own work meanwhile
        busy = asyncio.run_coroutine_threadsafe(asyncio.sleep(0.05, "done"), loop)
        assert proc.execute([1, 2], previous_action=7)[0] == [1, 2]
        assert busy.result(5) == "done"
        assert Echo.loops[0] is not loop
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(5)
        loop.close()
