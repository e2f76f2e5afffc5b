"""Coordinated population: members named after their population, their contexts, and
the action space gathered from them (the behaviour shared with the set is in test_team)."""
import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import PopulationEntry
from orvanta_train.drive_units.drive_swarm import SkillCoordinatedPopulationProcessor

from coordinated_helpers import child_skill, fake_factory, population_agent  # noqa: F401  (fixture)
from drive_unit_helpers import build, context


def ready(run, agent, pop, **flags):
    proc = SkillCoordinatedPopulationProcessor(context(agent, pop, **flags))
    run(proc.init())
    return proc


@pytest.mark.parametrize("flags", [
    {"is_training": True, "is_validating": False},
    {"is_training": False, "is_validating": True},
    {"is_training": False, "is_validating": False},
])
def test_one_member_per_member_number(run, fake_factory, flags):
    agent, pop = population_agent(entries=(("runner", 2), ("chaser", 1)))
    runner, chaser = (e.get_skill() for e in pop.get_skills())
    proc = ready(run, agent, pop, **flags)
    assert list(proc.drive_units) == ["runner-1", "runner-2", "chaser-1"] == pop.get_skill_names()
    contexts = fake_factory["contexts"]
    assert [c.name for c in contexts] == ["runner-1", "runner-2", "chaser-1"]
    assert [c.skill for c in contexts] == [runner, runner, chaser]
    for c in contexts:
        assert c.agent is agent and c.is_coordinated_population is True and c.for_skill_group is False
        assert (c.is_training, c.is_validating) == (flags["is_training"], flags["is_validating"])


def test_populations_without_members_add_none(run, fake_factory):
    agent, pop = population_agent(entries=(("runner", 0), ("chaser", 1)))
    assert list(ready(run, agent, pop).drive_units) == ["chaser-1"]


def test_populations_with_one_name_share_member_names(run, fake_factory):
    agent, pop = population_agent()
    first, second = child_skill("first"), child_skill("second")
    pop.get_skills = lambda: [PopulationEntry("dup", first, 2), PopulationEntry("dup", second, 1)]
    proc = ready(run, agent, pop)
    assert len(fake_factory["contexts"]) == 3
    # dup-1 keeps its first place and holds the member built last (the second population's).
    assert list(proc.drive_units) == ["dup-1", "dup-2"]
    assert proc.drive_units["dup-1"].context.skill is second
    assert proc.drive_units["dup-2"].context.skill is first


@pytest.mark.parametrize("amount, members", [
    (np.int64(2), ["runner-1", "runner-2"]),
    (2.0, None),
    ("2", None),
    (None, None),
])
def test_member_counts_must_be_integers(run, fake_factory, amount, members):
    agent, pop = population_agent(entries=(("runner", 1),))
    (entry,) = pop.get_skills()
    pop.get_skills = lambda: [entry]
    entry.get_amount = lambda: amount
    proc = SkillCoordinatedPopulationProcessor(context(agent, pop))
    if members is not None:
        run(proc.init())
        assert list(proc.drive_units) == members
        return
    with pytest.raises(TypeError, match=r"population 'runner' must give its member count \(get_amount\(\)\) "
                                        rf"as an int, got {type(amount).__name__}"):
        run(proc.init())
    assert fake_factory["contexts"] == [] and proc.drive_units == {}


def test_action_space_gathers_the_members_spaces(run):
    box = orvanta_spaces.Box(-1, 1, (2,))
    agent, pop = population_agent(action_spaces={"runner": box, "chaser": orvanta_spaces.Discrete(3)})
    pop.set_action_space(orvanta_spaces.Discrete(9))  # the population's own is not consulted
    proc = run(build(agent, pop))
    space = proc.get_action_space()
    assert isinstance(space, orvanta_spaces.Dict)
    assert list(space.spaces) == ["runner-1", "runner-2", "chaser-1"]
    assert space["runner-1"] == box and space["runner-2"] == box
    assert space["chaser-1"] == orvanta_spaces.Discrete(3)
    assert proc.get_action_space() is not space  # built anew on each call
    for name, member in proc.drive_units.items():
        assert member.get_name() == name


def test_action_space_of_a_population_without_members(run):
    agent, pop = population_agent()
    pop.get_skills = lambda: []
    assert run(build(agent, pop)).get_action_space() == orvanta_spaces.Dict({})
