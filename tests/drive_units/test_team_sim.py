"""A coordinated set on the TeamReach simulator (loopback): its children built for
training and for inference with freshly built policies, driven as the multi-agent
environment drives them."""
import numpy as np
import pytest

from orvanta_core.agent import Agent, Sensor, Skill, SkillCoordinatedSet
from orvanta_core.utils.async_util import async_to_sync
from orvanta_train.config.drive_scope import SkillProcessorContext
from orvanta_train.drive_units import make_drive_unit
from orvanta_train.drive_units.drive_team import SkillCoordinatedSetProcessor
from orvanta_train.drive_units.drive_unit import SkillProcessor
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

AGENTS = ["scout", "runner"]
ENV_INIT = {"agents": AGENTS, "size": 4, "max_steps": 10, "seed": 5}


@pytest.fixture(scope="module")
def simulator(simulator_host):
    with simulator_host("orvanta_core.sim.toy:TeamReach") as address:
        yield address


@pytest.fixture
def sim(simulator, request):
    yield from sim_driver(simulator, ENV_INIT, request)


@pytest.fixture
def masked_sim(simulator, request):
    """The simulator with per-agent action masks in its info."""
    yield from sim_driver(simulator, {**ENV_INIT, "action_mask": True}, request)


def team_on(sim):
    """The set's children get their per-agent spaces from the simulator's, through the set."""
    sensor_space, action_space = sim.spaces()
    team = SkillCoordinatedSet("team", skills=[Skill(n, teacher=ReachTeacher) for n in AGENTS], coach=ReachCoach)
    team.set_sim_sensor_space(sensor_space)
    team.set_action_space(action_space)
    agent = Agent("walkers", sensors=[Sensor("position"), Sensor("target")], nodes=[team], top_skill="team")
    return agent, team


def build(agent, team, **flags):
    return async_to_sync(make_drive_unit)(SkillProcessorContext(agent=agent, skill=team, **flags))


def test_training_road_on_the_simulator(sim):
    agent, team = team_on(sim)
    proc = build(agent, team, is_training=True)
    assert type(proc) is SkillCoordinatedSetProcessor
    assert list(proc.drive_units) == AGENTS
    assert all(type(c) is SkillProcessor and c.context.is_training for c in proc.drive_units.values())
    assert proc.get_action_space() == team.get_action_space()
    coaches = []
    for _ in range(2):
        run_training_episode(proc, sim)
        coaches.append(proc.get_teacher())
    assert coaches[0] is not coaches[1]  # every episode starts with a new coach


def test_inference_with_fresh_policies_on_the_simulator(sim, monkeypatch):
    agent, team = team_on(sim)
    spaces = build(agent, team, is_training=True).get_skill_sensor_space()
    modules = {n: fresh_module(spaces[n], team.get_action_space()[n], seed=i) for i, n in enumerate(AGENTS)}
    loads = []

    def create_model_from_skill(skill, is_coordinated_population=False, name=None):
        loads.append((skill.get_name(), is_coordinated_population))
        return modules[skill.get_name()]

    monkeypatch.setattr(maskednet, "create_model_from_skill", create_model_from_skill)
    proc = build(agent, team, is_training=False)
    assert loads == [("scout", False), ("runner", False)]
    assert all(proc.drive_units[n].model is modules[n] for n in AGENTS)
    assert run_inference_episode(proc, sim, modules) >= 1


def test_each_child_masks_its_actions_with_its_own_agents_mask(masked_sim):
    # Opposite corners: the walls beside the two walkers differ, and so do their masks.
    masked_sim.set_scenario({"agents": {"scout": {"start": [0, 0], "target": [3, 3]},
                                        "runner": {"start": [3, 3], "target": [0, 0]}}})
    agent, team = team_on(masked_sim)
    proc = build(agent, team, is_training=True)
    masks = []
    run_training_episode(proc, masked_sim, masks=masks)  # checks every mask against the simulator's info
    assert not np.array_equal(masks[0]["scout"], masks[0]["runner"])
