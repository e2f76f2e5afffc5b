"""SkillSelectorProcessor: the selector mask, the teacher's mask and the sensor pipeline."""
import numpy as np
import pytest

from drive_unit_helpers import RecordingTeacher, build, sim_values, teacher_class
from selector_helpers import selector_agent


@pytest.fixture(autouse=True)
def _policies(loader):
    """Children are built in inference mode; their policies come from the fake loader."""


def selector(run, teacher=None, **selector_kw):
    agent, sel, _ = selector_agent(teacher or teacher_class(), **selector_kw)
    return run(build(agent, sel))


@pytest.mark.parametrize("fixed_order, repeat, previous, expected", [
    (False, False, None, [1, 1, 1]),
    (False, True, 2, [1, 1, 1]),
    (True, False, None, [1, 0, 0]),
    (True, False, 0, [1, 1, 0]),
    (True, False, 1, [0, 1, 1]),
    (True, False, 2, [0, 0, 1]),
    (True, True, 2, [1, 0, 1]),
    (True, False, np.int64(1), [0, 1, 1]),
])
def test_selector_mask_without_a_teacher_mask(run, telemetry, fixed_order, repeat, previous, expected):
    teacher = teacher_class()
    proc = selector(run, teacher, fixed_order=fixed_order, repeat=repeat)
    obs = {"position": 1}
    telemetry.clear()
    combined = run(proc.compute_action_mask(obs, np.zeros(3, np.int8), previous))

    assert combined.dtype == np.int8
    np.testing.assert_array_equal(combined, expected)
    assert teacher.hooks("compute_action_mask") == [("compute_action_mask", obs, previous)]
    (record,) = telemetry
    assert (record["category"], record["category_sub"]) == ("base-skill-env", "step-mask")
    assert list(record["data"]) == ["teacher_mask", "selector_mask", "combined_mask"]
    data = record["data"]
    assert all(v.dtype == np.int8 for v in data.values())
    np.testing.assert_array_equal(data["teacher_mask"], [1, 1, 1])  # the no-action mask
    np.testing.assert_array_equal(data["selector_mask"], expected)
    assert data["combined_mask"] is combined


@pytest.mark.parametrize("teacher_mask, fixed_order, expected", [
    ([1, 0, 1], False, [1, 0, 1]),
    (np.array([0, 1, 1], np.int64), True, [0, 0, 0]),
    ((True, True, False), False, [1, 1, 0]),
])
def test_teacher_mask_is_multiplied_in(run, telemetry, teacher_mask, fixed_order, expected):
    proc = selector(run, teacher_class(mask=teacher_mask), fixed_order=fixed_order)
    combined = run(proc.compute_action_mask({}, None, None))
    assert combined.dtype == np.int8
    np.testing.assert_array_equal(combined, expected)
    assert telemetry[-1]["data"]["teacher_mask"].dtype == np.int8


# A selector's teacher's mask is checked as a skill's: one entry per child,
# each 1 or 0, else the hook's fault.
@pytest.mark.parametrize("teacher_mask, expected", [
    (np.ones(4, np.int8), "a mask of 3 entries, as the action space Discrete(3) takes (it holds 4 entries)"),
    (np.array([1.0, 0.5, 1.0]), "a mask of 1 for an action it allows and 0 for one it forbids, of any number type "
                                "or booleans (it holds the values [0.5, 1.0])"),
    ([1, -1, 1], "a mask of 1 for an action it allows and 0 for one it forbids, of any number type or booleans (it "
                 "holds the values [-1, 1])"),
])
def test_a_teacher_mask_that_is_no_mask_of_the_children_is_the_hooks_fault(run, teacher_mask, expected):
    proc = selector(run, teacher_class(mask=teacher_mask))
    with pytest.raises(TypeError) as err:
        run(proc.compute_action_mask({}, None, None))
    assert str(err.value).startswith("`compute_action_mask` of skill 'sel' returned ")
    assert str(err.value).endswith("; expected " + expected)


def test_previous_position_outside_the_children_fails(run):
    proc = selector(run, fixed_order=True)
    with pytest.raises(IndexError):
        run(proc.compute_action_mask({}, None, 3))


class AlternatingMask(RecordingTeacher):
    """Gives a different mask on every call, so a test sees which call was used."""
    log = []
    masks = [np.array([1, 1, 0], np.int8), np.array([0, 1, 1], np.int8)]

    async def compute_action_mask(self, obs, previous_action):
        await super().compute_action_mask(obs, previous_action)
        return self.masks[(len(self.hooks("compute_action_mask")) - 1) % 2]


def test_sensor_pipeline_takes_the_second_mask(run, telemetry):
    AlternatingMask.log = []
    proc = selector(run, AlternatingMask)
    telemetry.clear()
    obs, orvanta_obs = run(proc.process_sim_sensors(sim_values(), np.zeros(3, np.int8), None))

    assert list(obs) == ["observation", "action_mask"]
    np.testing.assert_array_equal(obs["action_mask"], [0, 1, 1])
    assert len(AlternatingMask.hooks("compute_action_mask")) == 2
    assert [r["category_sub"] for r in telemetry] == ["step-mask", "step-mask"]
    # the simulator's mask (all zeros) entered neither mask nor record
    assert all("sim_action_mask" not in r["data"] for r in telemetry)
    assert set(orvanta_obs) == {"position", "target"}
    assert proc.get_skill_sensor_space().contains(obs)


def test_training_step_moves_a_fixed_order_selector_on(run, telemetry):
    """The environment's road: reset sees no previous position, a step sees the chosen one."""
    teacher = teacher_class(reward=0.5)
    proc = selector(run, teacher, fixed_order=True)
    run(proc.reset())
    obs, _ = run(proc.process_sim_sensors(sim_values(), None, None))
    np.testing.assert_array_equal(obs["action_mask"], [1, 0, 0])
    obs, _, reward, success, terminated, truncated = run(
        proc.step(sim_values(2.0), -1.0, True, True, {"action_mask": np.zeros(4, np.int8)}, 0))
    np.testing.assert_array_equal(obs["action_mask"], [1, 1, 0])
    assert (reward, success, terminated, truncated) == (0.5, False, False, False)
    assert proc.teacher.hooks("compute_reward")[-1][2:] == (0, -1.0)
