"""SkillProcessor construction, initialisation, spaces and the factory."""

import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import Controller, Skill, SkillCoach, SkillController, SkillCoordinatedSet, SkillSelector
from orvanta_train.drive_units.drive_core import SkillProcessorBase
from orvanta_train.drive_units.drive_unit import SkillProcessor

from drive_unit_helpers import Doubler, build, context, make_agent, sim_values, teacher_class

NO_ACTION_SPACE = ("Unable to make a DRL SkillProcessor without an action space. Please check to ensure the "
                   "training order of the agent allows for this skill to be used at this point in time.")


@pytest.mark.parametrize("flags, loads", [({"is_training": True}, 0), ({"is_training": False}, 1)])
def test_a_skill_without_action_space_gets_no_processor(loader, flags, loads):
    agent, skill = make_agent()
    skill.set_action_space(None)
    with pytest.raises(Exception) as err:
        SkillProcessor(context(agent, skill, **flags))
    assert type(err.value) is Exception and str(err.value) == NO_ACTION_SPACE
    assert len(loader["calls"]) == loads  # in inference the policy is asked for its space first


def test_in_inference_missing_spaces_come_from_the_policy_or_are_named(loader):
    """A process that never connected a simulator: the policy knows the action
    space; the simulator's sensor space only the checkpoint's own record does."""
    agent, skill = make_agent()
    skill.set_action_space(None)
    loader["model"].action_space = orvanta_spaces.Discrete(4)
    proc = SkillProcessor(context(agent, skill, is_training=False))
    assert skill.get_action_space() == orvanta_spaces.Discrete(4) and proc.action_space == skill.get_action_space()

    skill.set_sim_sensor_space(None)
    with pytest.raises(Exception, match="^Unable to run skill 'reach' without its simulator sensor space: no "
                                        "simulator has been connected in this process and its checkpoint keeps none"):
        SkillProcessor(context(agent, skill, is_training=False))


@pytest.mark.parametrize("flags, loads", [
    ({}, False),
    ({"is_training": False, "is_validating": True}, False),
    ({"is_training": True, "is_validating": True}, False),
    ({"is_training": False}, True),
    ({"is_training": False, "is_coordinated_population": True}, True),
])
def test_policy_is_loaded_only_in_inference_mode(loader, flags, loads):
    agent, skill = make_agent()
    proc = SkillProcessor(context(agent, skill, **flags))
    if loads:
        assert proc.model is loader["model"]
        assert loader["calls"] == [(skill, flags.get("is_coordinated_population", False))]
    else:
        assert not hasattr(proc, "model") and loader["calls"] == []


def test_construction_state():
    teacher = teacher_class()
    agent, skill = make_agent(teacher)
    proc = SkillProcessor(context(agent, skill))
    assert isinstance(proc, SkillProcessorBase) and isinstance(proc.teacher, teacher)
    assert proc.sim_sensor_space is skill.get_sim_sensor_space()
    assert proc.action_space is skill.get_action_space()
    assert proc.action_mask_space == orvanta_spaces.Box(0, 1, (4,), np.int8)
    np.testing.assert_array_equal(proc.no_action_mask, np.ones(4, np.int8))
    assert (proc.observation_space, proc.orvanta_sensor_space, proc.filtered_orvanta_sensor_space) == (None,) * 3
    assert (proc.filter_keys, proc.normalized_observation_processor, proc.is_done()) == ([], None, False)
    assert not hasattr(proc, "_is_initialized") and not hasattr(proc, "skill_group_drive_units")
    assert teacher.hooks() == []  # the constructor awaits nothing


@pytest.mark.parametrize("keys, expected", [
    (None, ["position", "target"]),
    ([], ["position", "target"]),
    ((), ["position", "target"]),
    # named perceptor output enters; an unknown name is ignored; the enriched space's order holds
    (["doubled", "nowhere", "position"], ["position", "doubled"]),
    (["steps", "target"], ["target"]),
])
def test_filter_keys_shape_the_observation(run, keys, expected):
    agent, skill = make_agent(teacher_class(keys=keys), perceptors=[Doubler("double")])
    proc = run(build(agent, skill))
    assert list(proc.get_orvanta_sensor_space().spaces) == ["position", "target", "doubled"]
    assert list(proc.filtered_orvanta_sensor_space.spaces) == expected
    space = proc.get_skill_sensor_space()
    assert list(space.spaces) == ["observation", "action_mask"]
    assert space["observation"].shape == (2 * len(expected),)
    assert space["action_mask"] is proc.action_mask_space
    assert proc._is_initialized is True and proc.is_done() is False
    assert proc.normalized_observation_processor.shape == space["observation"].shape


def test_a_tuple_of_filter_keys_is_refused(run):
    agent, skill = make_agent(teacher_class(keys=("position",)))
    proc = SkillProcessor(context(agent, skill))
    with pytest.raises(TypeError, match="Argument 'keys' has incorrect type"):
        run(proc.init())
    assert not hasattr(proc, "_is_initialized")


def test_failed_init_leaves_the_processor_uninitialised(run):
    teacher = teacher_class()
    agent, skill = make_agent(teacher)
    proc = run(build(agent, skill))
    assert proc._is_initialized is True

    async def broken(self):
        raise OSError("filter list unavailable")

    teacher.filtered_sensor_space = broken
    with pytest.raises(OSError, match="filter list unavailable"):
        run(proc.init())
    assert proc._is_initialized is False
    with pytest.raises(RuntimeError, match="before init"):
        run(proc.process_sim_sensors(sim_values()))


@pytest.mark.parametrize("op, args", [
    ("reset", ()),
    ("process_sim_sensors", (sim_values(),)),
    ("compute_action_mask", ({}, None, None)),
    ("process_action", ({}, {}, 0)),
    ("step", (sim_values(), 0.0, False, False, {}, 0)),
    ("_execute", (sim_values(),)),
])
def test_operations_are_refused_before_init(op, args):
    agent, skill = make_agent()
    proc = SkillProcessor(context(agent, skill))
    with pytest.raises(RuntimeError, match=rf"SkillProcessor\.{op}\(\) called before init\(\) completed"):
        getattr(proc, op)(*args)


def test_accessors(run):
    agent, skill = make_agent()
    proc = run(build(agent, skill))
    assert proc.get_name() is None  # no fallback to the skill's name
    assert proc.get_skill_name() == "reach" and proc.get_skill() is skill
    assert isinstance(proc.get_teacher(), skill.get_impl_cls())
    other = orvanta_spaces.Discrete(7)
    skill.set_action_space(other)
    assert proc.get_action_space() is other and proc.action_space == orvanta_spaces.Discrete(4)


def test_action_space_replaced_before_init_reaches_the_mask_space(run):
    agent, skill = make_agent()
    proc = SkillProcessor(context(agent, skill))
    proc.action_space = orvanta_spaces.Discrete(6)
    run(proc.init())
    assert proc.get_skill_sensor_space()["action_mask"].shape == (6,)
    assert proc.no_action_mask.shape == (4,)


def test_factory_builds_an_initialised_processor(run):
    agent, skill = make_agent()
    proc = run(build(agent, skill, is_validating=True))
    assert type(proc) is SkillProcessor and proc._is_initialized is True


class NoOp(Controller):
    pass


def test_factory_builds_the_controller_processor(run):
    node = SkillController("steer", controller=NoOp)
    agent, _ = make_agent(nodes=[node])
    proc = run(build(agent, node, is_training=False))
    assert type(proc).__name__ == "SkillControllerProcessor"
