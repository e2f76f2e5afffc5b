"""Packaging an agent as an executable processor tree: skill resolution, the
context record, model registration and the error path; and a packaged
controller-driven tree walking a real GridReach simulator to its target.
(A trained learned skill is packaged and run in test_trainer_ray.py.)"""
import logging
import os
import sys
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_trainer_support import lines, sdk_agent, trainer_mod  # noqa: E402,F401

import orvanta_core.spaces as orvanta_spaces  # noqa: E402
from orvanta_core.agent import Agent, Controller, Sensor, Skill, SkillController, SkillSelector, SkillTeacher  # noqa: E402
from orvanta_core.utils.async_util import async_to_sync  # noqa: E402


@pytest.fixture
def factory(trainer_mod, monkeypatch):
    """The package factory replaced: records each context, returns a new tree."""
    built = []

    async def make_drive_unit(context):
        built.append(context)
        return types.SimpleNamespace(context=context)

    monkeypatch.setattr(trainer_mod, "make_drive_unit", make_drive_unit)
    return built


def counting_init(agent):
    calls = []
    original = agent.init

    async def init():
        calls.append(1)
        await original()

    agent.init = init
    return calls


@pytest.mark.parametrize("args, node", [
    ((), "top"),
    ((None,), "top"),
    (("other",), "other"),
])
def test_package_resolves_the_node_and_builds_an_inference_tree(trainer_mod, factory, args, node):
    agent = sdk_agent("top", "other")
    inits = counting_init(agent)
    tree = trainer_mod.Trainer().package(agent, *args)

    (context,) = factory
    assert tree.context is context and inits == [1]
    assert context.agent is agent and context.skill is agent.get_node_by_name(node)
    assert (context.is_training, context.is_validating, context.for_skill_group,
            context.is_coordinated_population, context.name) == (False, False, False, False, None)


class Still(Controller):
    async def compute_action(self, sensors, previous_action):
        return 0


@pytest.mark.parametrize("make", [
    lambda name: Skill(name, teacher=SkillTeacher),
    lambda name: SkillController(name, controller=Still),  # a node that is not a Skill
])
def test_a_skill_node_object_stands_for_the_agents_node_of_that_name(trainer_mod, factory, make):
    agent = Agent("walker", sensors=[Sensor("x")], nodes=[Skill("top", teacher=SkillTeacher), make("other")],
                  top_skill="top")
    stranger = make("other")  # not the agent's node
    trainer_mod.Trainer().package(agent, skill=stranger)
    assert factory[0].skill is agent.get_node_by_name("other") and factory[0].skill is not stranger


def test_an_initialised_agent_is_not_initialised_again_and_each_call_builds_anew(trainer_mod, factory):
    agent = sdk_agent("top")
    async_to_sync(agent.init)()
    inits = counting_init(agent)
    trainer = trainer_mod.Trainer()
    first, second = trainer.package(agent), trainer.package(agent)
    assert inits == [] and first is not second and len(factory) == 2


def test_lookup_errors_pass_unlogged(trainer_mod, factory, caplog):
    agent = sdk_agent("top")
    with caplog.at_level(logging.DEBUG), pytest.raises(KeyError, match="has no node named ''"):
        trainer_mod.Trainer().package(agent, "")  # empty text is a name, not "no skill"
    assert factory == [] and lines(caplog) == []


def test_an_agent_id_names_the_node_names_package_takes(trainer_mod, factory):
    from orvanta_core.agent import PopulationEntry, SkillCoordinatedPopulation, SkillCoach

    walk = Skill("walk", teacher=SkillTeacher)
    crowd = SkillCoordinatedPopulation("crowd", entries=[PopulationEntry("crew", walk, 2)], coach=SkillCoach)
    agent = Agent("team", sensors=[Sensor("x")], nodes=[walk, crowd], top_skill="crowd")
    with pytest.raises(KeyError) as err:
        trainer_mod.Trainer().package(agent, "crew-2")
    assert err.value.args[0] == (
        "package: agent 'team' has no node named 'crew-2' (package takes node names: walk, crowd); 'crew-2' is an "
        "agent id of the population 'crowd': package its member by its skill's name, 'walk'")
    assert factory == []


def test_a_failing_model_registration_is_ignored(trainer_mod, factory, monkeypatch, caplog):
    def refuse(*args):
        raise RuntimeError("catalog locked")

    monkeypatch.setattr(trainer_mod, "ModelCatalog", types.SimpleNamespace(register_custom_model=refuse))
    with caplog.at_level(logging.DEBUG):
        trainer_mod.Trainer().package(sdk_agent("top"))
    assert len(factory) == 1 and lines(caplog) == []


def test_registration_precedes_every_build(trainer_mod, factory, monkeypatch):
    calls = []
    monkeypatch.setattr(trainer_mod, "ModelCatalog", types.SimpleNamespace(
        register_custom_model=lambda *a: calls.append((a, len(factory)))))
    trainer = trainer_mod.Trainer()
    trainer.package(sdk_agent("top"))
    trainer.package(sdk_agent("top"))
    assert calls == [(("orvanta_action_masking_model", trainer_mod.TorchActionMask), 0),
                     (("orvanta_action_masking_model", trainer_mod.TorchActionMask), 1)]


def test_a_factory_error_is_logged_with_the_stack_and_raised_unchanged(trainer_mod, monkeypatch, caplog, capsys):
    boom = ValueError("no checkpoint for 'top'")

    async def make_drive_unit(context):
        raise boom

    monkeypatch.setattr(trainer_mod, "make_drive_unit", make_drive_unit)
    with caplog.at_level(logging.DEBUG), pytest.raises(ValueError) as err:
        trainer_mod.Trainer().package(sdk_agent("top"))
    assert err.value is boom
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name.endswith("trainer.trainer")] == [
        ("ERROR", "no checkpoint for 'top'")]
    err_text = capsys.readouterr().err
    # The current call stack, not the error's traceback.
    assert 'File "' in err_text and "Traceback (most recent call last)" not in err_text


def test_a_node_the_record_refuses_takes_the_error_path(trainer_mod, factory, caplog, capsys):
    import pydantic

    agent = sdk_agent("top")
    agent.get_node_by_name = lambda name: "not a node"
    with caplog.at_level(logging.ERROR), pytest.raises(pydantic.ValidationError):
        trainer_mod.Trainer().package(agent, "top")
    assert factory == [] and len(lines(caplog, logging.ERROR)) == 1
    assert 'File "' in capsys.readouterr().err  # the call stack went to stderr


# --- a packaged tree on a real simulator ---------------------------------------------------------

@pytest.fixture
def grid_reach(simulator_host):
    """A GridReach host on loopback; yields a client of it."""
    from orvanta_core.networking.client import make

    with simulator_host("orvanta_core.sim.toy:GridReach") as address:
        yield make("package-test", "sim-1", "walker", address, {"size": 4, "max_steps": 20}, None)


class Move(Controller):
    move = None

    async def compute_action(self, sensors, previous_action):
        return self.move


class Pilot(Controller):
    """Child 0 (east) until the walker's column matches the target's, then child 1 (north)."""

    async def compute_action(self, sensors, previous_action):
        return 0 if sensors["position"][0] < sensors["target"][0] else 1


def test_packaged_tree_walks_the_simulator_to_its_target(trainer_mod, grid_reach):
    client = grid_reach
    nodes = [SkillController("east", controller=type("East", (Move,), {"move": 3})),
             SkillController("north", controller=type("North", (Move,), {"move": 0})),
             SkillSelector("pilot", children=["east", "north"], impl=Pilot)]
    agent = Agent("walker", sensors=[Sensor("position"), Sensor("target")], nodes=nodes, top_skill="pilot")
    agent.set_sim_sensor_space(orvanta_spaces.convert_to_orvanta_space(async_to_sync(client.sensor_space_info)()))

    tree = trainer_mod.Trainer().package(agent)
    assert tree.get_skill_name() == "pilot" and agent.is_initialized

    async_to_sync(client.set_scenario)({"start": [0, 0], "target": [2, 3]})
    obs, _ = async_to_sync(client.reset)()
    actions, terminated = [], False
    while not terminated and len(actions) < 10:
        action = tree.execute(obs)
        actions.append(int(action))
        obs, _, terminated, _, _ = async_to_sync(client.step)(action)
    assert actions == [3, 3, 0, 0, 0] and terminated
    assert list(obs["position"]) == [2, 3]
    async_to_sync(client.close)()
