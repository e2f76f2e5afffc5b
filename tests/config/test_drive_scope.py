import pydantic
import pytest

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
from orvanta_train.config.drive_scope import SkillProcessorContext

FLAG_DEFAULTS = dict(is_training=True, is_validating=False, for_skill_group=False, is_coordinated_population=False)


class Teacher(SkillTeacher):
    pass


class Coach(SkillCoach):
    pass


class Pick(Controller):
    async def compute_action(self, sensors, previous_action):
        return 0


class MySkill(Skill):
    pass


@pytest.fixture(scope="module")
def nodes():
    walk = Skill("walk", teacher=Teacher)
    run = MySkill("run", teacher=Teacher)
    return {
        "walk": walk,
        "run": run,
        "pick": SkillController("pick", controller=Pick),
        "move": SkillSelector("move", children=["walk", "run"], impl=Teacher),
        "team": SkillCoordinatedSet("team", skills=[Skill("a", teacher=Teacher), Skill("b", teacher=Teacher)], coach=Coach),
        "crowd": SkillCoordinatedPopulation("crowd", entries=[PopulationEntry("red", walk, 3)], coach=Coach),
    }


@pytest.fixture(scope="module")
def agent(nodes):
    keep = [nodes[n] for n in ("walk", "run", "pick", "move")]
    return Agent("walker", sensors=[Sensor("position")], nodes=keep, top_skill="move")


def fields(ctx):
    return {name: getattr(ctx, name) for name in SkillProcessorContext.model_fields}


def test_defaults_with_and_without_agent_and_skill(agent, nodes):
    assert fields(SkillProcessorContext()) == dict(agent=None, skill=None, name=None, **FLAG_DEFAULTS)
    ctx = SkillProcessorContext(agent=agent, skill=nodes["walk"])
    assert fields(ctx) == dict(agent=agent, skill=nodes["walk"], name=None, **FLAG_DEFAULTS)
    assert list(SkillProcessorContext.model_fields) == [
        "agent", "skill", "is_training", "is_validating", "for_skill_group", "is_coordinated_population", "name",
    ]


@pytest.mark.parametrize("kind", ["walk", "run", "pick", "move", "team", "crowd"])
def test_every_skill_kind_is_held_as_passed(agent, nodes, kind):
    # "crowd" is the population class the SDK builds; "run" a user subclass of Skill.
    skill = nodes[kind]
    ctx = SkillProcessorContext(agent=agent, skill=skill, is_training=False, name=f"{kind}-1")
    assert ctx.skill is skill
    assert ctx.agent is agent
    assert (ctx.is_training, ctx.name) == (False, f"{kind}-1")


def test_population_member_record(agent, nodes):
    ctx = SkillProcessorContext(
        agent=agent, skill=nodes["crowd"], is_training=True, is_validating=True,
        is_coordinated_population=True, name="red-2",
    )
    assert ctx.skill is nodes["crowd"]
    assert (ctx.is_validating, ctx.is_coordinated_population, ctx.name) == (True, True, "red-2")


def test_keywords_only_and_unknown_keywords_ignored(agent):
    ctx = SkillProcessorContext(agent=agent, validate_env=True, skill_name="walk")
    assert not hasattr(ctx, "validate_env") and not hasattr(ctx, "skill_name")
    assert "validate_env" not in ctx.model_dump()
    with pytest.raises(TypeError):
        SkillProcessorContext(agent)


@pytest.mark.parametrize(
    "value, expected", [("false", False), (0, False), ("yes", True), (1, True)]
)
def test_flags_use_ordinary_boolean_conversion(value, expected):
    assert SkillProcessorContext(for_skill_group=value).for_skill_group is expected


@pytest.mark.parametrize(
    "kwargs, bad_fields",
    [
        (dict(agent="walker"), {"agent"}),
        (dict(skill="walk"), {"skill"}),
        (dict(skill=object()), {"skill"}),
        (dict(is_training=None), {"is_training"}),
        (dict(is_validating="maybe"), {"is_validating"}),
        (dict(name=3), {"name"}),
        (dict(agent="walker", skill="walk", name=3), {"agent", "skill", "name"}),
    ],
)
def test_wrong_types_name_every_offending_field(kwargs, bad_fields):
    with pytest.raises(pydantic.ValidationError) as info:
        SkillProcessorContext(**kwargs)
    assert {e["loc"][0] for e in info.value.errors()} == bad_fields


def test_agent_is_not_a_skill_and_skill_is_not_an_agent(agent, nodes):
    with pytest.raises(pydantic.ValidationError, match="skill"):
        SkillProcessorContext(skill=agent)
    with pytest.raises(pydantic.ValidationError, match="agent"):
        SkillProcessorContext(agent=nodes["walk"])
