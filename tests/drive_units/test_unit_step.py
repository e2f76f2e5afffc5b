"""SkillProcessor per-step road: sensors, masks, reset, teacher step, action processing."""
import importlib.util
import re
import sys
import types

import numpy as np
import pytest
import torch

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import Skill
from orvanta_core.utils.init_util import ensure_cls_is_initialized

from orvanta_train.drive_units.drive_unit import SkillProcessor

from drive_unit_helpers import Doubler, FakePolicy, build, context, make_agent, sim_values, teacher_class


def ready(run, teacher=None, **agent_kw):
    flags = agent_kw.pop("flags", {})
    agent, skill = make_agent(teacher or teacher_class(), **agent_kw)
    return run(build(agent, skill, **flags))


def test_process_sim_sensors_builds_the_rl_observation(run, telemetry):
    teacher = teacher_class(keys=["target", "doubled"], extra={"note": "kept aside"})
    proc = ready(run, teacher, perceptors=[Doubler("double")])
    obs, orvanta_obs = run(proc.process_sim_sensors(sim_values(1.0, 2.0)))
    assert list(obs) == ["observation", "action_mask"]
    np.testing.assert_array_equal(obs["observation"], [3, 3, 2, 4])
    np.testing.assert_array_equal(obs["action_mask"], np.ones(4, np.int8))
    # the transformed sensors keep what the filter leaves out
    assert list(orvanta_obs) == ["position", "target", "doubled", "note"]
    transform, mask = teacher.hooks()[1:]  # after filtered_sensor_space in init
    assert transform[0] == "transform_sensors" and transform[2] is None
    assert mask[0] == "compute_action_mask" and mask[1] is orvanta_obs and mask[2] is None
    assert proc.get_skill_sensor_space().contains(obs)


MASK = np.array([1, 0, 1, 1], np.int8)
SIM = np.array([1, 1, 0, 1], np.int8)


@pytest.mark.parametrize("teacher_mask, sim_mask, custom, expected_sim, combined", [
    (None, None, False, "none", [1, 1, 1, 1]),
    (MASK, None, False, "none", [1, 0, 1, 1]),
    (None, SIM, False, "sim", [1, 1, 0, 1]),
    (MASK, SIM, False, "sim", [1, 0, 0, 1]),
    # a custom action space ignores the simulator's mask
    (MASK, SIM, True, "none", [1, 0, 1, 1]),
])
def test_masks_combine_and_are_recorded(run, telemetry, teacher_mask, sim_mask, custom, expected_sim, combined):
    proc = ready(run, teacher_class(mask=teacher_mask), custom_action_space=custom)
    obs, _ = run(proc.process_sim_sensors(sim_values(), sim_mask))
    np.testing.assert_array_equal(obs["action_mask"], combined)
    assert obs["action_mask"].dtype == np.int8
    (record,) = telemetry
    assert (record["category"], record["category_sub"]) == ("base-skill-env", "step-mask")
    assert list(record["data"]) == ["teacher_mask", "sim_action_mask", "combined_mask"]
    no_mask = proc.no_action_mask
    assert record["data"]["teacher_mask"] is (no_mask if teacher_mask is None else teacher_mask)
    assert record["data"]["sim_action_mask"] is (no_mask if expected_sim == "none" else sim_mask)


def test_mask_structures_that_do_not_combine_fail_naming_the_hook(run):
    space = orvanta_spaces.Dict({"a": orvanta_spaces.Discrete(2), "b": orvanta_spaces.Discrete(3)})
    proc = ready(run, teacher_class(mask={"a": np.ones(2, np.int8)}), action_space=space)
    with pytest.raises(TypeError, match=re.escape(
            "`compute_action_mask` of skill 'reach' returned {'a': array([1, 1], dtype=int8)}; expected the keys "
            "['a', 'b'], as the action space Dict('a': Discrete(2), 'b': Discrete(3)) takes (it holds the keys "
            "['a'])")):
        run(proc.process_sim_sensors(sim_values()))


def test_tensor_masks_combine_as_tensors(run):
    proc = ready(run, teacher_class(mask=torch.tensor([0, 1, 1, 1], dtype=torch.int8)))
    obs, _ = run(proc.process_sim_sensors(sim_values(), torch.from_numpy(SIM)))
    assert torch.equal(obs["action_mask"], torch.tensor([0, 1, 0, 1], dtype=torch.int8))


@pytest.mark.parametrize("success, terminated, truncated", [
    (True, False, True),
    (False, True, True),
    (False, None, None),
    (False, False, False),
    (1, 0, 1),
])
def test_step_returns_the_teachers_judgement(run, telemetry, success, terminated, truncated):
    teacher = teacher_class(reward=2.5, success=success, terminated=terminated)
    proc = ready(run, teacher)
    sensors = sim_values(0.0, 4.0)
    result = run(proc.step(sensors, -1.0, True, True, {"action_mask": SIM}, 3))
    obs, orvanta_obs, reward, got_success, got_terminated, got_truncated = result
    assert (reward, got_success, got_terminated) == (2.5, success, terminated)
    assert got_truncated is truncated
    np.testing.assert_array_equal(obs["action_mask"], SIM)
    np.testing.assert_array_equal(obs["observation"], [0, 4, 3, 3])
    # the step's action is the previous action of the observation it leads to
    names = [c[0] for c in teacher.hooks()]
    assert names == ["filtered_sensor_space", "transform_sensors", "compute_action_mask", "compute_reward",
                     "compute_success_criteria", "compute_termination"]
    mask_call, reward_call = teacher.hooks()[2:4]
    assert mask_call[2] == 3 and reward_call[1:] == (orvanta_obs, 3, -1.0)
    assert [r["category_sub"] for r in telemetry] == ["step", "step-mask", "step"]
    assert telemetry[0]["data"] == {"sim_sensors": sensors}
    last = telemetry[2]["data"]
    assert list(last) == ["orvanta_obs", "sensors_filtered", "teacher_success", "teacher_reward",
                          "teacher_terminated", "truncated"]
    assert last["orvanta_obs"] is orvanta_obs and last["sensors_filtered"] is obs
    assert (last["teacher_success"], last["teacher_reward"], last["teacher_terminated"]) == (
        success, 2.5, terminated)
    assert last["truncated"] is truncated
    assert all(r["category"] == "base-skill-env" for r in telemetry)


def test_simulator_flags_do_not_change_the_step(run, telemetry):
    proc = ready(run)
    calm = run(proc.step(sim_values(), 0.5, False, False, {}, 1))
    records = list(telemetry)
    telemetry.clear()
    stormy = run(proc.step(sim_values(), 0.5, True, True, {}, 1))
    assert calm[2:] == stormy[2:] == (0.5, False, False, False)
    np.testing.assert_array_equal(calm[0]["observation"], stormy[0]["observation"])
    assert [r["category_sub"] for r in records] == [r["category_sub"] for r in telemetry]
    assert proc.is_done() is False


def test_step_needs_an_info_that_offers_get(run):
    proc = ready(run)
    with pytest.raises(AttributeError):
        run(proc.step(sim_values(), 0.0, False, False, None, 0))


def test_reset_brings_a_fresh_teacher(run):
    proc = ready(run)
    teachers = []
    for _ in range(2):
        proc.done = True
        assert run(proc.reset()) is None
        teachers.append(proc.teacher)
        assert proc.is_done() is False
    assert teachers[0] is not teachers[1]
    assert proc.teacher is proc.get_teacher()


@pytest.mark.parametrize("unsquash, action, expected", [
    (False, np.array([0.0], np.float32), [0.0]),
    (True, np.array([0.0], np.float32), [5.0]),
    (True, np.array([3.0], np.float32), [10.0]),
    (True, np.array([-1.0], np.float32), [0.0]),
])
def test_process_action_unsquashes_on_request(run, unsquash, action, expected):
    teacher = teacher_class()
    proc = ready(run, teacher, action_space=orvanta_spaces.Box(0.0, 10.0, (1,)))
    processed = run(proc.process_action(sim_values(), {"o": 1}, action, None, unsquash_action=unsquash))
    np.testing.assert_allclose(processed, expected)
    ((name, obs, seen),) = teacher.hooks("transform_action")
    assert obs == {"o": 1} and seen is processed
    if not unsquash:
        assert seen is action
    assert proc.previous_action is processed


def test_previous_action_keeps_the_teachers_result(run):
    proc = ready(run, teacher_class(action_offset=10))
    assert run(proc.process_action({}, {}, 1)) == 11
    assert run(proc.process_action({}, {}, 2)) == 12
    assert proc.previous_action == 12
    run(proc.reset())
    assert proc.previous_action == 12


class PostUnit:
    """A post-group processor that records how it was driven."""

    def __init__(self):
        self.calls = []

    async def _execute(self, sim_sensors, sim_action_mask=None, explore=False, is_coordinated=True,
                       previous_action=None, return_as_teacher_dict=False):
        self.calls.append((sim_sensors, sim_action_mask, explore, is_coordinated, previous_action,
                           return_as_teacher_dict))
        return "not used"


@pytest.mark.parametrize("for_skill_group", [False, True])
def test_post_group_processor_takes_its_step(run, for_skill_group):
    proc = ready(run, teacher_class(action_offset=1), flags={"for_skill_group": for_skill_group})
    post = PostUnit()
    proc.post_skill_group_drive_unit = post
    sensors = sim_values()
    assert run(proc.process_action(sensors, {}, 2, SIM)) == 3
    if for_skill_group:
        assert post.calls == []
    else:
        assert post.calls == [(sensors, SIM, False, True, 3, False)]


@pytest.fixture
def pilot_module(monkeypatch):
    """shapekit asks the package for the controller-selector class, whose module is later work."""
    name = "orvanta_train.drive_units.drive_pilot"
    if importlib.util.find_spec(name) is None:
        from orvanta_train.drive_units.drive_steer import SkillControllerProcessor
        module = types.ModuleType(name)
        module.SkillSelectorControllerProcessor = type(
            "SkillSelectorControllerProcessor", (SkillControllerProcessor,), {})
        monkeypatch.setitem(sys.modules, name, module)


def test_groups_wire_real_processors(run, loader, pilot_module):
    """first -> second: the second skill sees the first's output; the first hands its action on."""
    loader["model"] = FakePolicy(2)
    first_teacher = teacher_class()
    first = Skill("first", teacher=first_teacher, action_space=orvanta_spaces.Discrete(3))
    second_teacher = teacher_class(keys=["position", "first"])
    agent, second = make_agent(second_teacher, name="second", nodes=[first], groups=[("first", "second")])
    agent.set_sim_sensor_space(second.get_sim_sensor_space())

    proc = run(build(agent, second))
    (unit,) = proc.skill_group_drive_units
    assert unit.get_skill_name() == "first" and unit.context.for_skill_group is True
    assert list(proc.get_orvanta_sensor_space().spaces) == ["position", "target", "first"]
    obs, orvanta_obs = run(proc.process_sim_sensors(sim_values(1.0, 2.0)))
    assert orvanta_obs["first"] == 2
    np.testing.assert_array_equal(obs["observation"], [1, 2, 0, 0, 1])  # one-hot of the first's action

    # in inference, the first skill's own processor drives the second as its post-group processor
    owner = run(build(agent, first, is_training=False))
    post = owner.post_skill_group_drive_unit
    assert post.get_skill_name() == "second" and post.skill_group_drive_units is owner.skill_group_drive_units
    post_teacher = type(post.teacher)
    post_teacher.log.clear()
    run(owner.process_action(sim_values(), {}, 1))
    ((_, _, previous),) = post_teacher.hooks("compute_action_mask")
    assert previous == 1


@pytest.mark.parametrize("return_as_teacher_dict", [False, True])
def test_a_validating_skill_reads_a_group_partner_that_acts_at_random_within_its_mask(run, loader,
                                                                                     return_as_teacher_dict):
    # The pre-check validates every skill before any is trained: the partner
    # has no policy to load and acts at random within its teacher's mask.
    first = Skill("first", teacher=teacher_class(mask=np.array([0, 1, 1], np.int8)),
                  action_space=orvanta_spaces.Discrete(3))
    agent, second = make_agent(teacher_class(keys=["position", "first"]), name="second", nodes=[first],
                               groups=[("first", "second")])
    agent.set_sim_sensor_space(second.get_sim_sensor_space())
    first.set_sim_sensor_space(second.get_sim_sensor_space())

    proc = run(build(agent, second, is_training=True, is_validating=True))
    (unit,) = proc.skill_group_drive_units
    assert unit.context.is_validating and not hasattr(unit, "model") and loader["calls"] == []
    seen = {int(run(proc.process_sim_sensors(sim_values()))[1]["first"]) for _ in range(30)}
    assert seen == {1, 2}
    outcome = run(unit._execute(sim_values(), return_as_teacher_dict=return_as_teacher_dict))
    if return_as_teacher_dict:
        assert set(outcome) == {"state", "raw_action", "action", "reward", "success", "terminated"}
        outcome = outcome["action"]
    assert int(outcome) in (1, 2)


class Chooser(SkillProcessor):
    """Overrides as a selector does: its versions must run inside the inherited operations."""

    seen = []

    async def process_sim_sensors(self, sensors, sim_action_mask=None, previous_action=None):
        Chooser.seen.append(("process_sim_sensors", previous_action))
        return await super().process_sim_sensors(sensors, sim_action_mask, previous_action)

    async def compute_action_mask(self, orvanta_obs, sim_action_mask, previous_action):
        Chooser.seen.append(("compute_action_mask", previous_action))
        return np.array([0, 0, 1, 0], np.int8)

    async def process_action(self, sim_sensors, orvanta_obs, action, sim_action_mask=None, unsquash_action=False):
        processed = await super().process_action(sim_sensors, orvanta_obs, action, sim_action_mask, unsquash_action)
        Chooser.seen.append(("process_action", processed))
        return processed, "child"


@ensure_cls_is_initialized
class GuardedChooser(Chooser):
    """The same overrides behind init guards of their own: the inherited
    operations, already past their guard, still reach them."""

    async def process_sim_sensors(self, sensors, sim_action_mask=None, previous_action=None):
        return await super().process_sim_sensors(sensors, sim_action_mask, previous_action)

    async def compute_action_mask(self, orvanta_obs, sim_action_mask, previous_action):
        return await super().compute_action_mask(orvanta_obs, sim_action_mask, previous_action)


@pytest.mark.parametrize("cls", [Chooser, GuardedChooser])
def test_subclass_overrides_run_inside_inherited_operations(run, loader, cls):
    loader["model"] = FakePolicy(2)
    agent, skill = make_agent()
    proc = cls(context(agent, skill, is_training=False))
    with pytest.raises(RuntimeError, match="before init"):
        run(proc.step(sim_values(), 0.0, False, False, {}, 1))
    run(proc.init())
    Chooser.seen = []
    obs, *_ = run(proc.step(sim_values(), 0.0, False, False, {}, 1))
    np.testing.assert_array_equal(obs["action_mask"], [0, 0, 1, 0])
    assert Chooser.seen == [("process_sim_sensors", 1), ("compute_action_mask", 1)]
    Chooser.seen = []
    result = run(proc._execute(sim_values(), previous_action=0, return_as_teacher_dict=True))
    assert result["action"] == (2, "child") and proc.previous_action == 2
    assert Chooser.seen == [("process_sim_sensors", 0), ("compute_action_mask", 0), ("process_action", 2)]
