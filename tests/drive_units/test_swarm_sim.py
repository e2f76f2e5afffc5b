"""A coordinated population on the TeamReach simulator (loopback): one member processor
per member, built for training and for inference with freshly built policies."""
import pytest

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import Agent, PopulationEntry, Sensor, Skill, SkillCoordinatedPopulation
from orvanta_core.utils.async_util import async_to_sync
from orvanta_train.config.drive_scope import SkillProcessorContext
from orvanta_train.drive_units import make_drive_unit
from orvanta_train.drive_units.drive_swarm import SkillCoordinatedPopulationProcessor
from orvanta_train.model import maskednet

from coordinated_helpers import (
    ReachCoach,
    ReachTeacher,
    fresh_module,
    run_inference_episode,
    run_training_episode,
    sim_driver,
)

pytestmark = pytest.mark.ray

MEMBERS = ["runner-1", "runner-2", "chaser-1"]
SKILL_OF = {"runner-1": "runner_skill", "runner-2": "runner_skill", "chaser-1": "chaser_skill"}
# Per-agent action masks in the simulator's info: each member masks with its own agent's.
ENV_INIT = {"runner": 2, "chaser": 1, "size": 4, "max_steps": 10, "seed": 7, "action_mask": True}


@pytest.fixture(scope="module")
def simulator(simulator_host):
    with simulator_host("orvanta_core.sim.toy:TeamReach") as address:
        yield address


@pytest.fixture
def sim(simulator, request):
    yield from sim_driver(simulator, ENV_INIT, request)


def population_on(sim):
    sensor_space, action_space = sim.spaces()
    assert list(sensor_space.spaces) == MEMBERS
    entries = [PopulationEntry("runner", Skill("runner_skill", teacher=ReachTeacher), 2),
               PopulationEntry("chaser", Skill("chaser_skill", teacher=ReachTeacher), 1)]
    pop = SkillCoordinatedPopulation("swarm", entries=entries, coach=ReachCoach)
    pop.set_sim_sensor_space(sensor_space)
    pop.set_action_space(action_space)
    agent = Agent("walkers", sensors=[Sensor("position"), Sensor("target")], nodes=[pop], top_skill="swarm")
    return agent, pop


def build(agent, pop, **flags):
    return async_to_sync(make_drive_unit)(SkillProcessorContext(agent=agent, skill=pop, **flags))


def test_training_road_on_the_simulator(sim):
    agent, pop = population_on(sim)
    proc = build(agent, pop, is_training=True)
    assert type(proc) is SkillCoordinatedPopulationProcessor
    assert list(proc.drive_units) == MEMBERS == pop.get_skill_names()
    for name, member in proc.drive_units.items():
        assert member.get_name() == name and member.get_skill_name() == SKILL_OF[name]
        assert member.context.is_training and member.context.is_coordinated_population
    action_space = proc.get_action_space()
    assert isinstance(action_space, orvanta_spaces.Dict) and list(action_space.spaces) == MEMBERS
    assert all(action_space[m] == orvanta_spaces.Discrete(4) for m in MEMBERS)
    run_training_episode(proc, sim)


def test_inference_with_fresh_policies_on_the_simulator(sim, monkeypatch):
    agent, pop = population_on(sim)
    spaces = build(agent, pop, is_training=True).get_skill_sensor_space()
    modules = {"runner_skill": fresh_module(spaces["runner-1"], orvanta_spaces.Discrete(4), seed=1),
               "chaser_skill": fresh_module(spaces["chaser-1"], orvanta_spaces.Discrete(4), seed=2)}
    loads = []

    def create_model_from_skill(skill, is_coordinated_population=False, name=None):
        loads.append((skill.get_name(), is_coordinated_population, name))
        return modules[skill.get_name()]

    monkeypatch.setattr(maskednet, "create_model_from_skill", create_model_from_skill)
    proc = build(agent, pop, is_training=False)
    # Each member names itself, so the loader can find its entry's policy.
    assert loads == [("runner_skill", True, "runner-1"), ("runner_skill", True, "runner-2"),
                     ("chaser_skill", True, "chaser-1")]
    assert run_inference_episode(proc, sim, {m: modules[SKILL_OF[m]] for m in MEMBERS}) >= 1
