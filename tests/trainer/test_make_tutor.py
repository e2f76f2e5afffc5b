"""make_tutor: the trainer class that fits each skill kind."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from tutor_helpers import Coach, Teacher, agent_of, coordinated_set, population, trainer_config  # noqa: E402

from orvanta_core.agent import (  # noqa: E402
    Controller,
    Skill,
    SkillController,
    SkillCoordinatedPopulation,
    SkillCoordinatedSet,
    SkillSelector,
)
from orvanta_train.trainer.make_tutor import make_tutor  # noqa: E402
from orvanta_train.trainer.tutor_swarm import SkillTrainerCoordinatedPopulation  # noqa: E402
from orvanta_train.trainer.tutor_team import SkillTrainerCoordinatedSet  # noqa: E402
from orvanta_train.trainer.tutor_unit import SkillTrainer  # noqa: E402


class Drive(Controller):
    async def compute_action(self, sensors, previous_action):
        return 0


class TeamAndPopulation(SkillCoordinatedSet, SkillCoordinatedPopulation):
    """Passes both coordinated tests."""

    def __init__(self):  # nothing the factory reads beyond the kind and the options
        from orvanta_core.config import SkillConfig

        self.skill_config = SkillConfig()


class MySkill(Skill):
    pass


def kinds():
    plain = Skill("plain", teacher=Teacher)
    walk = Skill("walk", teacher=Teacher)
    selector = SkillSelector("choose", children=["walk"], impl=Teacher)
    team, _ = coordinated_set()
    pop, _ = population()
    return [
        ("skill", plain, SkillTrainer),
        ("derived-skill", MySkill("mine", teacher=Teacher), SkillTrainer),
        ("selector", selector, SkillTrainer),
        ("set", team, SkillTrainerCoordinatedSet),
        ("population", pop, SkillTrainerCoordinatedPopulation),
        ("set-and-population", TeamAndPopulation(), SkillTrainerCoordinatedSet),
    ]


@pytest.mark.parametrize("case", kinds(), ids=lambda c: c[0])
def test_trainer_class_by_kind(case):
    _, skill, cls = case
    config = trainer_config()
    trainer = make_tutor(None, skill, config)
    assert type(trainer) is cls
    assert trainer.skill is skill and trainer.trainer_config is config
    assert trainer.algo is None and trainer.is_running is False


def test_keywords_and_a_new_trainer_per_call():
    skill = Skill("plain", teacher=Teacher)
    agent, config = agent_of(skill), trainer_config()
    first = make_tutor(agent=agent, skill=skill, config=config)
    second = make_tutor(agent, skill, config)
    assert first is not second and first.agent is agent and second.agent is agent


@pytest.mark.parametrize(
    "skill",
    [SkillController("ctl", controller=Drive), None, object(), Coach()],
    ids=["controller", "none", "object", "coach"],
)
def test_unsupported_kinds_are_refused(skill):
    with pytest.raises(Exception) as info:
        make_tutor(None, skill, trainer_config())
    assert type(info.value) is Exception
    assert str(info.value) == (
        f"Could not create an algorithm structure, skill type: '{type(skill)}' is not supported for training."
    )


def team_with(member, population=False, trained=True):
    from orvanta_core.agent import Agent, PopulationEntry, Sensor
    walk = Skill("walk", teacher=Teacher)
    if population:
        team = SkillCoordinatedPopulation("team", entries=[PopulationEntry("walkers", walk, 1),
                                                           PopulationEntry("drivers", member, 1)], coach=Coach)
    else:
        team = SkillCoordinatedSet("team", skills=[walk, member], coach=Coach)
    return Agent("a", sensors=[Sensor("x")], nodes=[walk, member, team], top_skill="team",
                 training_order=[["team"]] if trained else [["walk"]])


@pytest.mark.parametrize("agent, refused", [
    (team_with(SkillController("drive", controller=Drive)),
     "Coordinated set 'team': its member 'drive' is a SkillController, but"),
    (team_with(SkillSelector("steer", children=["walk"], impl=Drive)),
     "Coordinated set 'team': its member 'steer' is a SkillSelector driven by a controller, but"),
    (team_with(SkillController("drive", controller=Drive), population=True),
     "Population 'team': its entry 'drivers' (skill 'drive') is a SkillController, but"),
    # Only a team that this run trains.
    (team_with(SkillController("drive", controller=Drive), trained=False), None),
    (team_with(Skill("run", teacher=Teacher)), None),
])
def test_a_team_with_a_controller_member_is_refused_naming_it(agent, refused):
    from orvanta_train.trainer.make_tutor import check_coordinated_members
    if refused is None:
        check_coordinated_members(agent)
        return
    with pytest.raises(ValueError) as err:
        check_coordinated_members(agent)
    assert str(err.value).startswith(refused) and "Make '" in str(err.value)
