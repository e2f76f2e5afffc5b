"""SkillSelectorProcessor: construction, children, reset and accessors."""
import asyncio

import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces

from drive_unit_helpers import build, make_agent, sim_values, teacher_class
from selector_helpers import factory, fake_children, new_context, selector_agent  # noqa: F401  (fixture)


def chooser():
    from orvanta_train.drive_units.drive_chooser import SkillSelectorProcessor
    return SkillSelectorProcessor


def test_the_selector_gets_a_discrete_space_and_shares_its_sensors(run, loader):
    agent, sel, children = selector_agent()
    for child in children:
        child.set_sim_sensor_space(orvanta_spaces.Dict({"other": orvanta_spaces.Box(0, 1, (1,))}))
    proc = chooser()(new_context(agent, sel))
    assert proc.child_drive_units == []
    assert proc.action_space == orvanta_spaces.Discrete(3)
    assert sel.get_action_space() is proc.action_space
    for child in children:
        assert child.get_sim_sensor_space() == proc.sim_sensor_space == sel.get_sim_sensor_space()
    run(proc.init())
    space = proc.get_skill_sensor_space()
    assert list(space.spaces) == ["observation", "action_mask"]
    assert space["action_mask"] == orvanta_spaces.Discrete(3).get_action_mask_space()


@pytest.mark.parametrize("is_training", [True, False])
def test_a_skill_that_is_no_selector_is_refused(loader, is_training):
    agent, skill = make_agent()
    with pytest.raises(Exception) as err:
        chooser()(new_context(agent, skill, is_training=is_training))
    assert type(err.value) is Exception
    assert str(err.value) == ("SkillSelectorProcessor must be used with a SkillSelector, reach, "
                              "<class 'orvanta_core.agent.Skill'>")
    # the learned constructor ran first and, in inference mode, loaded a policy
    assert len(loader["calls"]) == (0 if is_training else 1)


@pytest.mark.parametrize("flags, calls", [
    ({"is_training": True}, []),
    ({"is_training": False, "is_validating": True}, []),
    # loaded by the learned constructor, then again for the selector alone
    ({"is_training": False}, [False, False]),
    # a population member keeps the policy found under its member name
    ({"is_training": False, "is_coordinated_population": True, "name": "sel-1"}, [True]),
])
def test_policy_loading_by_mode(loader, flags, calls):
    agent, sel, _ = selector_agent()
    proc = chooser()(new_context(agent, sel, **flags))
    assert loader["calls"] == [(sel, flag) for flag in calls]
    assert hasattr(proc, "model") == bool(calls)


@pytest.mark.parametrize("flags, validating", [
    ({"is_training": True}, False),
    ({"is_training": False, "for_skill_group": True}, False),
    ({"is_training": False, "is_coordinated_population": True, "name": "sel-3"}, False),
    # the pre-check validates a selector before its children are trained
    ({"is_training": True, "is_validating": True}, True),
    ({"is_training": False, "is_validating": True, "for_skill_group": True}, True),
])
def test_children_are_built_together_in_inference_or_validation_mode(run, loader, factory, flags, validating):
    agent, sel, children = selector_agent()
    proc = chooser()(new_context(agent, sel, **flags))
    run(proc.init())
    assert [c.skill for c in factory["contexts"]] == children
    for ctx in factory["contexts"]:
        assert ctx.agent is agent
        assert (ctx.is_training, ctx.is_validating, ctx.for_skill_group, ctx.is_coordinated_population,
                ctx.name) == (False, validating, False, False, None)
    # every construction started before the first one finished
    assert factory["events"][:3] == [("start", "c0"), ("start", "c1"), ("start", "c2")]
    assert proc.child_drive_units == factory["built"] and proc._is_initialized is True


def test_a_failing_child_fails_init_without_stopping_the_others(loader, factory):
    agent, sel, _ = selector_agent()
    factory["fail"] = {"c0": ValueError("c0 broke"), "c1": KeyError("c1 broke")}
    proc = chooser()(new_context(agent, sel))

    async def init_then_settle():
        with pytest.raises(ValueError, match="c0 broke"):
            await proc.init()
        for _ in range(3):
            await asyncio.sleep(0)

    asyncio.run(init_then_settle())
    assert ("end", "c2") in factory["events"]
    assert proc.child_drive_units == [] and proc._is_initialized is False
    with pytest.raises(RuntimeError, match="before init"):
        asyncio.run(proc._execute(sim_values()))


def test_operations_before_init_are_refused(run, loader):
    agent, sel, _ = selector_agent()
    proc = chooser()(new_context(agent, sel))
    for call in (proc.reset, lambda: proc._execute(sim_values()), lambda: proc.compute_action_mask({}, None, None),
                 lambda: proc.process_action(sim_values(), {}, 0), lambda: proc.process_sim_sensors(sim_values())):
        with pytest.raises(RuntimeError, match="before init"):
            call()


def test_reset_resets_every_child_before_the_selector(run, loader):
    events = []

    class Teacher(teacher_class()):
        def __init__(self):
            events.append("selector teacher")

    agent, sel, _ = selector_agent(Teacher)
    proc = run(build(agent, sel))
    fake_children(proc, events=events)
    events.clear()
    proc.previous_action, proc.done = 2, True
    run(proc.reset())
    assert events == [("reset start", "c0"), ("reset start", "c1"), ("reset start", "c2"),
                      ("reset end", "c0"), ("reset end", "c1"), ("reset end", "c2"), "selector teacher"]
    assert proc.done is False and proc.previous_action is None


def test_a_failing_child_reset_leaves_the_selector_as_it_was(run, loader):
    agent, sel, _ = selector_agent()
    proc = run(build(agent, sel))
    teacher = proc.teacher
    fake_children(proc, fail_reset=OSError("child reset"))
    proc.done = True
    with pytest.raises(OSError, match="child reset"):
        run(proc.reset())
    assert proc.teacher is teacher and proc.done is True


def test_accessors(run, loader):
    agent, sel, _ = selector_agent()
    proc = run(build(agent, sel))
    assert proc.get_skill_name() == "sel" and proc.get_skill() is sel
    assert proc.get_teacher() is proc.teacher and proc.get_name() is None
    assert proc.get_skill_sensor_space() is proc.observation_space
    assert proc.get_action_space() is proc.action_space
    # asked of the skill on every call
    sel.set_action_space(orvanta_spaces.Discrete(5))
    assert proc.get_action_space() == orvanta_spaces.Discrete(5)


def test_children_are_real_processors_in_inference_mode(run, loader):
    from orvanta_train.drive_units.drive_unit import SkillProcessor

    agent, sel, children = selector_agent(children=2)
    proc = run(build(agent, sel))  # the selector itself is trained
    assert [type(c) for c in proc.child_drive_units] == [SkillProcessor, SkillProcessor]
    assert [c.get_skill() for c in proc.child_drive_units] == children
    assert [c.context.is_training for c in proc.child_drive_units] == [False, False]
    assert len(loader["calls"]) == 2  # one policy per child, none for the trained selector
    np.testing.assert_array_equal(proc.no_action_mask, [1, 1])


def test_an_unknown_child_fails_init_and_leaves_no_construction_behind(run, loader, factory, monkeypatch):
    import inspect

    import orvanta_train.drive_units as package

    asked = []
    make = package.make_drive_unit
    monkeypatch.setattr(package, "make_drive_unit", lambda ctx: asked.append(make(ctx)) or asked[-1])
    agent, sel, _ = selector_agent()
    proc = chooser()(new_context(agent, sel))
    monkeypatch.setattr(sel, "get_children", lambda: ["c0", "missing"])
    with pytest.raises(KeyError, match="missing"):
        run(proc.init())
    # c0's construction was asked for, never started, and is closed rather than left unawaited
    assert [inspect.getcoroutinestate(c) for c in asked] == ["CORO_CLOSED"]
    assert factory["contexts"] == [] and proc._is_initialized is False


def test_a_validating_selector_and_its_children_act_at_random_within_their_masks(run, loader):
    # Validation runs before any skill is trained: no policy is loaded, the
    # selector's choice keeps to its mask (a fixed order starts at the first
    # child) and the chosen child acts at random within its own mask.
    masks = [np.array([0, 1, 1, 0], np.int8), np.array([1, 0, 0, 0], np.int8), np.array([1, 0, 0, 0], np.int8)]
    agent, sel, _ = selector_agent(fixed_order=True, child_teachers=[
        teacher_class(mask=m, action_offset=10 * (i + 1)) for i, m in enumerate(masks)])
    proc = run(build(agent, sel, is_training=True, is_validating=True))
    assert loader["calls"] == [] and all(c.context.is_validating for c in proc.child_drive_units)
    seen = set()
    for _ in range(20):
        run(proc.reset())
        _, orvanta_obs = run(proc.process_sim_sensors(sim_values()))
        action, position = run(proc.process_action(sim_values(), orvanta_obs, 0))
        seen.add((int(action), int(position)))
    assert seen == {(11, 0), (12, 0)}  # child c0 (offset 10) moved 1 or 2
    group_partner = run(build(agent, sel, is_training=False, is_validating=True, for_skill_group=True))
    for _ in range(5):
        run(group_partner.reset())
        assert run(group_partner._execute(sim_values())) == 0
    assert loader["calls"] == []
