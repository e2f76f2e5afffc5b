"""SkillSelectorControllerProcessor: a selector whose choice comes from a programmed controller."""
import asyncio

import numpy as np
import pytest

from orvanta_core.agent import SkillController
from orvanta_train.drive_units import drive_steer

from drive_unit_helpers import build, sim_space, sim_values
from selector_helpers import controller_class, factory, fake_children, new_context, selector_agent  # noqa: F401


def pilot_cls():
    from orvanta_train.drive_units.drive_pilot import SkillSelectorControllerProcessor
    return SkillSelectorControllerProcessor


@pytest.fixture
def base_calls(monkeypatch):
    """Records what reaches the controller base's `_execute` and what it gives back."""
    calls = []
    original = drive_steer.SkillControllerProcessor._execute

    async def recording(self, *args, **kwargs):
        result = await original(self, *args, **kwargs)
        calls.append((args, kwargs, result))
        return result

    monkeypatch.setattr(drive_steer.SkillControllerProcessor, "_execute", recording)
    return calls


def pilot(run, choice, flags=None, **agent_kw):
    agent, sel, children = selector_agent(controller_class(choice), **agent_kw)
    proc = run(build(agent, sel, **(flags or {})))
    return proc, fake_children(proc)


# --- construction and initialisation --------------------------------------------------------

def test_factory_builds_it_for_a_controller_selector(run, loader):
    agent, sel, children = selector_agent(controller_class(0))
    proc = run(build(agent, sel))
    assert type(proc) is pilot_cls() and isinstance(proc, drive_steer.SkillControllerProcessor)
    assert [c.get_skill() for c in proc.child_drive_units] == children
    assert proc._is_initialized is True and proc.get_skill_name() == "sel"


def test_construction_tests_no_kind_and_starts_without_children():
    node = SkillController("steer", controller=controller_class(0), sim_sensor_space=sim_space())
    proc = pilot_cls()(new_context(None, node))
    assert proc.child_drive_units == [] and proc.context.skill is node
    assert isinstance(proc.controller, controller_class(0).__mro__[1])
    with pytest.raises(TypeError):
        pilot_cls()()


@pytest.mark.parametrize("flags, validating", [
    ({}, False),
    ({"is_training": False}, False),
    ({"is_training": False, "for_skill_group": True}, False),
    # the pre-check validates before the children are trained: they act without a policy
    ({"is_training": True, "is_validating": True}, True),
    ({"is_training": False, "is_validating": True, "for_skill_group": True}, True),
])
def test_children_are_built_together_in_inference_or_validation_mode(run, factory, flags, validating):
    agent, sel, children = selector_agent(controller_class(0))
    proc = pilot_cls()(new_context(agent, sel, **flags))
    run(proc.init())
    assert [c.skill for c in factory["contexts"]] == children
    for ctx in factory["contexts"]:
        assert ctx.agent is agent
        assert (ctx.is_training, ctx.is_validating, ctx.for_skill_group, ctx.is_coordinated_population,
                ctx.name) == (False, validating, False, False, None)
    assert factory["events"][:3] == [("start", "c0"), ("start", "c1"), ("start", "c2")]
    assert proc.child_drive_units == factory["built"] and proc._is_initialized is True


def test_a_failing_child_fails_init_without_stopping_the_others(factory):
    agent, sel, _ = selector_agent(controller_class(0))
    factory["fail"] = {"c1": ValueError("c1 broke")}
    proc = pilot_cls()(new_context(agent, sel))

    async def init_then_settle():
        with pytest.raises(ValueError, match="c1 broke"):
            await proc.init()
        for _ in range(3):
            await asyncio.sleep(0)

    asyncio.run(init_then_settle())
    assert ("end", "c2") in factory["events"]
    assert proc.child_drive_units == [] and proc._is_initialized is False


@pytest.mark.parametrize("operation, args", [
    ("reset", ()),
    ("_execute", (sim_values(),)),
    ("compute_success_criteria", (1, 2)),
    ("compute_termination", (1, 2)),
    ("is_compute_done", (1, 2)),
])
def test_guarded_operations_wait_for_init(run, factory, operation, args):
    agent, sel, _ = selector_agent(controller_class(0))
    proc = pilot_cls()(new_context(agent, sel))
    with pytest.raises(RuntimeError, match="before init"):
        getattr(proc, operation)(*args)
    run(proc.init())
    result = getattr(proc, operation)(*args)
    if asyncio.iscoroutine(result):
        run(result)


def test_without_children_there_is_nothing_to_run(run, factory, monkeypatch):
    agent, sel, _ = selector_agent(controller_class(0))
    monkeypatch.setattr(sel, "get_children", lambda: [])
    proc = pilot_cls()(new_context(agent, sel))
    run(proc.init())
    assert proc.child_drive_units == [] and proc._is_initialized is True
    with pytest.raises(IndexError):
        run(proc._execute(sim_values()))


# --- reset ------------------------------------------------------------------------------------

def test_reset_resets_the_controller_before_the_children(run, loader):
    events = []
    controller = controller_class(0, __init__=lambda self: events.append("controller"))
    agent, sel, _ = selector_agent(controller)
    proc = run(build(agent, sel))
    fake_children(proc, events=events)
    events.clear()
    run(proc.reset())
    assert events == ["controller", ("reset start", "c0"), ("reset start", "c1"), ("reset start", "c2"),
                      ("reset end", "c0"), ("reset end", "c1"), ("reset end", "c2")]


def test_a_failing_child_reset_comes_after_the_controllers(run, loader):
    proc, _ = pilot(run, 0)
    old = proc.controller
    fake_children(proc, fail_reset=OSError("child reset"))
    with pytest.raises(OSError, match="child reset"):
        run(proc.reset())
    assert proc.controller is not old


# --- the decision ---------------------------------------------------------------------------

@pytest.mark.parametrize("choice, child", [
    (2, 2), ((7, 1), 1), (1.9, 1), (np.int64(0), 0), (np.float32(2.0), 2), (-1, 2), (-3, 0),
])
def test_the_controllers_choice_picks_one_child(run, loader, choice, child):
    proc, children = pilot(run, choice)
    sensors, sim_mask = sim_values(), np.ones(4, np.int8)
    assert run(proc._execute(sensors, sim_mask)) == f"c{child}-action"
    assert [len(c.calls) for c in children] == [int(i == child) for i in range(3)]
    args, kwargs = children[child].calls[0]
    assert args[0] is sensors and args[1] is sim_mask and args[2] is False
    assert kwargs == {"return_as_teacher_dict": False}


@pytest.mark.parametrize("choice, error", [
    ([0, 1], TypeError), (None, TypeError), ({"a": 1}, TypeError), (3, IndexError), (-4, IndexError),
])
def test_a_choice_that_is_no_position_fails(run, loader, choice, error):
    proc, children = pilot(run, choice)
    with pytest.raises(error):
        run(proc._execute(sim_values()))
    assert all(c.calls == [] for c in children)


def test_arguments_go_to_the_controller_or_to_the_child(run, loader, base_calls):
    proc, children = pilot(run, 1)
    run(proc._execute(sim_values(), None, True, previous_action="before"))
    ((_, kwargs, _),) = base_calls
    assert kwargs == {"explore": False, "is_coordinated": True, "previous_action": "before",
                      "return_as_teacher_dict": False}
    assert proc.controller.log == [("compute_action", "before")]
    args, kwargs = children[1].calls[0]
    assert args[2] is True and kwargs == {"return_as_teacher_dict": False}
    run(proc._execute(sim_values(), is_coordinated=False))
    assert base_calls[1][1]["is_coordinated"] is False and base_calls[1][1]["previous_action"] is None


def test_teacher_dict_is_the_controllers_with_the_childs_action(run, loader, base_calls):
    proc, children = pilot(run, (5, 0))
    result = run(proc._execute(sim_values(), return_as_teacher_dict=True))
    base_dict = base_calls[0][2]
    assert result is base_dict
    assert result["action"] == "c0-action" and result["raw_action"] == (5, 0)
    assert list(result) == ["state", "raw_action", "action", "reward", "success", "terminated"]
    assert children[0].calls[0][1] == {"return_as_teacher_dict": True}


@pytest.mark.parametrize("choice", [2, (0, 2), 2.5])
def test_a_skill_group_processor_returns_its_choice(run, loader, choice):
    proc, children = pilot(run, choice, flags={"for_skill_group": True})
    result = run(proc._execute(sim_values()))
    assert result == 2 and type(result) is int
    as_dict = run(proc._execute(sim_values(), return_as_teacher_dict=True))
    assert as_dict["action"] == 2 and type(as_dict["action"]) is int and as_dict["raw_action"] == choice
    assert all(c.calls == [] for c in children)


def test_blocking_execute_runs_a_decision(run, loader):
    proc, children = pilot(run, 1)
    assert proc.execute(sim_values()) == "c1-action"
    assert proc.execute(sim_values(), return_as_teacher_dict=True)["action"] == "c1-action"


def test_real_children_act(run, loader):
    agent, sel, _ = selector_agent(controller_class((0, 2)))
    proc = run(build(agent, sel))
    loader["model"].action = 3
    assert run(proc._execute(sim_values())) == 3 + 30


# --- criteria ---------------------------------------------------------------------------------

def test_own_criteria_never_finish(run, loader):
    proc, _ = pilot(run, 0)
    assert proc.compute_success_criteria("obs", "action") is None
    assert proc.compute_termination(obs="obs", action="action") is None
    assert run(proc.is_compute_done("obs", "action")) is None
    with pytest.raises(TypeError):
        proc.compute_termination("obs")
    with pytest.raises(TypeError):
        proc.is_compute_done("obs", "action", "extra")


@pytest.mark.parametrize("success, termination, expected, asked", [
    (0, True, 0, []),
    (False, True, False, []),
    (True, "done", "done", ["termination"]),
    ("yes", None, None, ["termination"]),
])
@pytest.mark.parametrize("coroutines", [False, True])
def test_success_decides_before_termination(run, loader, success, termination, expected, asked, coroutines):
    asked_log = []

    def criterion(name, value):
        def plain(self, obs, action):
            asked_log.append(name)
            return value

        async def awaited(self, obs, action):
            return plain(self, obs, action)

        return awaited if coroutines else plain

    cls = type("Judged", (pilot_cls(),), {"compute_success_criteria": criterion("success", success),
                                          "compute_termination": criterion("termination", termination)})
    agent, sel, _ = selector_agent(controller_class(0))
    proc = cls(new_context(agent, sel))
    run(proc.init())
    asked_log.clear()
    assert run(proc.is_compute_done("obs", "action")) == expected
    assert asked_log == ["success", *asked]


def test_an_unknown_child_fails_init_and_leaves_no_construction_behind(run, factory, monkeypatch):
    import inspect

    import orvanta_train.drive_units as package

    asked = []
    make = package.make_drive_unit
    monkeypatch.setattr(package, "make_drive_unit", lambda ctx: asked.append(make(ctx)) or asked[-1])
    agent, sel, _ = selector_agent(controller_class(0))
    proc = pilot_cls()(new_context(agent, sel))
    monkeypatch.setattr(sel, "get_children", lambda: ["c0", "missing"])
    with pytest.raises(KeyError, match="missing"):
        run(proc.init())
    # c0's construction was asked for, never started, and is closed rather than left unawaited
    assert [inspect.getcoroutinestate(c) for c in asked] == ["CORO_CLOSED"]
    assert factory["contexts"] == [] and proc._is_initialized is False
