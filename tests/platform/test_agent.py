import asyncio
import copy
import os
import random

import cloudpickle
import gymnasium as gym
import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import (
    Agent,
    Controller,
    Perceptor,
    PopulationEntry,
    Scenario,
    Sensor,
    Skill,
    SkillCoach,
    SkillController,
    SkillCoordinatedPopulation,
    SkillCoordinatedSet,
    SkillGroup,
    SkillNode,
    SkillPopulation,
    SkillSelector,
    SkillTeacher,
)
from orvanta_core.config import SkillConfig
from orvanta_core.utils import sensor_util


class Teacher(SkillTeacher):
    async def compute_reward(self, obs, action, sim_reward):
        return sim_reward * 2


class Coach(SkillCoach):
    pass


class Pick(Controller):
    async def compute_action(self, sensors, previous_action):
        return 0


class Distance(Perceptor):
    def __init__(self):
        super().__init__("distance")

    async def perceive(self, sensor_space, values):
        return {"distance": np.float32(1.0)}


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def tree():
    """top: selector(nav, team, crowd, manual); nav: selector(left, right, right_ctl)."""
    left = Skill("left", teacher=Teacher, needs_warmup=True)
    right = Skill("right", teacher=Teacher, scenarios=[{"target": [1, 2]}, {"target": [3, 4]}])
    right_ctl = SkillController("right_ctl", controller=Pick)
    nav = SkillSelector("nav", children=["left", "right", "right_ctl"], impl=Teacher)
    a, b = Skill("a", teacher=Teacher), Skill("b", teacher=Teacher)
    team = SkillCoordinatedSet("team", skills=[a, b], coach=Coach)
    member = Skill("member", teacher=Teacher)
    crowd = SkillCoordinatedPopulation(
        "crowd", entries=[PopulationEntry("red", member, 2), PopulationEntry("blue", member, 1)], coach=Coach
    )
    manual = SkillSelector("manual", children=["left", "right"], impl=Pick)
    top = SkillSelector("top", children=["nav", "team", "crowd", "manual"], impl=Teacher)
    agent = Agent(
        "walker",
        sensors=[Sensor("position"), Sensor("speed", source="velocity"), Sensor("x", fn=lambda raw: raw["position"][0])],
        perceptors=[Distance()],
        nodes=[left, right, right_ctl, nav, team, crowd, manual, top],
        top_skill="top",
        skill_groups=[("left", "right"), SkillGroup(right, left)],
    )
    run(agent.init())
    return agent


# ---------------------------------------------------------------------------
# tree structure
# ---------------------------------------------------------------------------

def test_default_training_order_is_post_order_over_trainable_nodes(tree):
    # children before parents, older siblings first, a group's first skill
    # before the skill it feeds ("right" feeds "left"; of the two groups
    # between them, the one met first decides); no controllers, no
    # controller-driven selectors, no members of coordinated nodes, no repeats
    assert tree.get_training_order() == [["right"], ["left"], ["nav"], ["team"], ["crowd"], ["top"]]


@pytest.mark.parametrize("first_kind, order", [
    ("learned", [["hint"], ["mover"]]),
    ("selector", [["a"], ["b"], ["hint"], ["mover"]]),  # the first skill's own children before it
    ("controller", [["mover"]]),
])
def test_default_training_order_trains_a_group_first_skill_outside_the_tree_first(first_kind, order):
    nodes = [Skill("a", teacher=Teacher), Skill("b", teacher=Teacher)]
    if first_kind == "learned":
        hint = Skill("hint", teacher=Teacher)
    elif first_kind == "selector":
        hint = SkillSelector("hint", children=["a", "b"], impl=Teacher)
    else:
        hint = SkillController("hint", controller=Pick)
    mover = Skill("mover", teacher=Teacher)
    agent = Agent("a", sensors=[], nodes=[*nodes, hint, mover], top_skill="mover",
                  skill_groups=[SkillGroup(hint, mover)])
    assert agent.get_training_order() == order


def test_members_of_coordinated_nodes_train_inside_their_parent():
    a = Skill("a", teacher=Teacher)
    team = SkillCoordinatedSet("team", skills=[a], coach=Coach)
    top = SkillSelector("top", children=["a", "team"], impl=Teacher)  # "a" also reachable directly
    agent = Agent("x", sensors=[], nodes=[team, top], top_skill="top")
    assert agent.get_training_order() == [["team"], ["top"]]


def test_explicit_training_order_is_returned_and_checked():
    s1, s2 = Skill("s1", teacher=Teacher), Skill("s2", teacher=Teacher)
    top = SkillSelector("top", children=["s1", "s2"], impl=Teacher)
    agent = Agent("a", sensors=[], nodes=[s1, s2, top], top_skill=top, training_order=[["s2", "s1"], "top"])
    run(agent.init())
    assert agent.get_training_order() == [["s2", "s1"], ["top"]]
    agent.get_training_order()[0].append("x")  # callers get copies
    assert agent.get_training_order()[0] == ["s2", "s1"]


@pytest.mark.parametrize(
    "order, message",
    [
        ([["ghost"]], "'training_order' names 'ghost', which is not a node"),
        ([["ctl"]], "'training_order' names 'ctl', a SkillController that is not trained"),
    ],
)
def test_training_order_with_untrainable_names_fails_init(order, message):
    nodes = [Skill("s", teacher=Teacher), SkillController("ctl", controller=Pick)]
    agent = Agent("a", sensors=[], nodes=nodes, top_skill="s", training_order=order)
    with pytest.raises(ValueError, match=message):
        run(agent.init())
    assert agent.is_initialized is False


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: Agent("a", sensors=[], nodes=[Skill("s", teacher=Teacher)], top_skill="nope"), "'top_skill' names 'nope'"),
        (
            lambda: Agent("a", sensors=[], nodes=[SkillSelector("sel", children=["ghost"], impl=Teacher)], top_skill="sel"),
            "selector 'sel' has an unknown child 'ghost'",
        ),
    ],
)
def test_init_refuses_names_that_do_not_resolve(build, message):
    with pytest.raises(ValueError, match=message):
        run(build().init())


def test_node_lookup_returns_the_very_objects(tree):
    team = tree.get_node_by_name("team")
    assert tree.get_top_skill() is tree.get_node_by_name("top")
    # members of coordinated nodes are nodes of the agent (added when not listed)
    assert team.get_skills()[0] is tree.get_node_by_name("a")
    assert tree.get_node_by_name("crowd").get_skills()[0].get_skill() is tree.get_node_by_name("member")
    g = tree.skill_groups[0]
    assert g.get_first_skill() is tree.get_node_by_name("left") and g.get_second_skill() is tree.get_node_by_name("right")
    assert all(n.get_agent() is tree for n in tree.get_nodes())
    with pytest.raises(KeyError, match="Agent 'walker' has no node named 'ghost'"):
        tree.get_node_by_name("ghost")


def test_agent_collections(tree):
    assert type(tree.sensors) is list and type(tree.perceptors) is list
    assert tree.skills == ["left", "right", "right_ctl", "a", "b", "member"]
    assert tree.skill_selectors == ["nav", "manual", "top"]
    assert all(isinstance(g, SkillGroup) for g in tree.skill_groups)
    assert tree.is_initialized is True
    run(tree.init())  # idempotent
    assert tree.is_initialized is True


def test_siblings_and_warmup(tree):
    assert tree.get_older_sibling_skills("right_ctl") == ["left", "right"]
    assert tree.get_older_sibling_skills(tree.get_node_by_name("right")) == ["left"]
    assert tree.get_older_sibling_skills("left") == []
    assert tree.get_older_sibling_skills("top") == []
    assert tree.skill_needs_warmup("left") is True and tree.skill_needs_warmup("right") is False


def test_node_kinds_and_controllers(tree):
    assert tree.get_node_by_name("right_ctl").is_controller()
    assert tree.get_node_by_name("manual").is_controller()
    assert not tree.get_node_by_name("nav").is_controller()
    assert not isinstance(tree.get_node_by_name("right_ctl"), Skill)
    crowd = tree.get_node_by_name("crowd")
    assert isinstance(crowd, SkillPopulation) and not isinstance(crowd, SkillCoordinatedSet)
    assert crowd.get_impl_cls() is Coach
    with pytest.raises(TypeError, match="abstract"):
        SkillPopulation("p", entries=[PopulationEntry("e", Skill("m", teacher=Teacher), 1)], coach=Coach)


def test_duplicate_and_foreign_nodes_are_refused():
    with pytest.raises(ValueError, match="two nodes are named 's'"):
        Agent("a", sensors=[], nodes=[Skill("s", teacher=Teacher), Skill("s", teacher=Teacher)], top_skill="s")
    inner = Skill("m", teacher=Teacher)
    team = SkillCoordinatedSet("team", skills=[inner], coach=Coach)
    with pytest.raises(ValueError, match="different node named 'm'"):
        Agent("a", sensors=[], nodes=[Skill("m", teacher=Teacher), team], top_skill="team")
    with pytest.raises(ValueError, match=r"'skill_groups\[0\]' names 'ghost'"):
        Agent("a", sensors=[], nodes=[inner], top_skill="m", skill_groups=[("m", "ghost")])


# ---------------------------------------------------------------------------
# spaces on nodes
# ---------------------------------------------------------------------------

def test_sim_sensor_space_falls_back_to_the_agent(tree):
    left = tree.get_node_by_name("left")
    assert left.get_sim_sensor_space() is None
    tree.set_sim_sensor_space(gym.spaces.Dict({"position": gym.spaces.Box(0, 4, (2,))}))
    shared = tree.get_sim_sensor_space()
    assert isinstance(shared, orvanta_spaces.Dict) and isinstance(shared["position"], orvanta_spaces.Box)
    assert left.get_sim_sensor_space() is shared
    own = orvanta_spaces.Dict({"other": orvanta_spaces.Discrete(2)})
    left.set_sim_sensor_space(own)
    assert left.get_sim_sensor_space() is own
    assert SkillNode("lone", impl=Teacher).get_sim_sensor_space() is None


def test_selector_action_space_defaults_and_setters_convert(tree):
    nav = tree.get_node_by_name("nav")
    default = nav.get_action_space()
    assert type(default) is orvanta_spaces.Discrete and default.n == 3
    assert nav.get_action_space() is default
    nav.set_action_space(gym.spaces.Discrete(3))  # what the environment hands over
    got = nav.get_action_space()
    assert type(got) is orvanta_spaces.Discrete
    assert got.get_action_mask_space().shape == (3,)
    assert tree.get_node_by_name("left").get_action_space() is None
    with pytest.raises(TypeError, match="'action_space' must be a space or None, got int"):
        nav.set_action_space(3)


def test_population_member_names_match_the_processor_keys(tree):
    crowd = tree.get_node_by_name("crowd")
    expected = [f"{e.get_name()}-{k}" for e in crowd.get_skills() for k in range(1, e.get_amount() + 1)]
    assert crowd.get_skill_names() == expected == ["red-1", "red-2", "blue-1"]
    assert crowd.get_skills() is not crowd.get_skills()
    assert type(tree.get_node_by_name("team").get_skills()) is list
    assert tree.get_node_by_name("team").get_skill_names() == ["a", "b"]


def test_population_entry_checkpoint_directory_is_its_skills(tree, tmp_path):
    entry = tree.get_node_by_name("crowd").get_skills()[0]
    entry.set_checkpoint_directory(str(tmp_path / "red"))
    assert entry.get_checkpoint_directory() == entry.get_skill().get_checkpoint_directory() == str(tmp_path / "red")


def test_coordinated_spaces_reach_the_children(tree):
    per_agent = gym.spaces.Dict({"position": gym.spaces.Box(0, 4, (2,))})
    team, crowd = tree.get_node_by_name("team"), tree.get_node_by_name("crowd")
    team.set_sim_sensor_space(gym.spaces.Dict({"a": per_agent, "b": per_agent}))
    team.set_action_space(orvanta_spaces.Dict({"a": orvanta_spaces.Discrete(4)}))  # b absent: untouched
    a, b = tree.get_node_by_name("a"), tree.get_node_by_name("b")
    assert isinstance(a.get_sim_sensor_space(), orvanta_spaces.Dict)
    assert a.get_sim_sensor_space() == b.get_sim_sensor_space() == orvanta_spaces.from_gym(per_agent)
    assert a.get_action_space() == orvanta_spaces.Discrete(4) and b.get_action_space() is None

    crowd.set_sim_sensor_space(orvanta_spaces.Dict({"red-1": per_agent, "red-2": per_agent, "blue-1": per_agent}))
    crowd.set_action_space(orvanta_spaces.Dict({"red-1": orvanta_spaces.Discrete(4), "blue-1": orvanta_spaces.Discrete(4)}))
    member = tree.get_node_by_name("member")
    assert member.get_sim_sensor_space() == orvanta_spaces.from_gym(per_agent)
    assert member.get_action_space() == orvanta_spaces.Discrete(4)


def test_update_copies_learned_spaces(tree):
    left = tree.get_node_by_name("left")
    left.update(None)
    assert left.get_action_space() is None

    remote = copy.deepcopy(tree)  # what an environment runner holds
    remote.get_node_by_name("left").set_sim_sensor_space(orvanta_spaces.Dict({"p": orvanta_spaces.Discrete(2)}))
    remote.get_node_by_name("left").set_action_space(orvanta_spaces.Discrete(4))
    left.update(remote.get_node_by_name("left"))
    assert left.get_sim_sensor_space() == orvanta_spaces.Dict({"p": orvanta_spaces.Discrete(2)})
    assert left.get_action_space() == orvanta_spaces.Discrete(4)

    # a copy without spaces keeps what the node has
    left.update(Skill("left", teacher=Teacher))
    assert left.get_action_space() == orvanta_spaces.Discrete(4)

    remote_team = remote.get_node_by_name("team")
    remote_team.set_sim_sensor_space(orvanta_spaces.Dict({"a": orvanta_spaces.Dict({"q": orvanta_spaces.Discrete(3)})}))
    tree.get_node_by_name("team").update(remote_team)
    assert tree.get_node_by_name("a").get_sim_sensor_space() == orvanta_spaces.Dict({"q": orvanta_spaces.Discrete(3)})


def test_space_flags_and_checkpoint_directories(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = Skill("reach", teacher=Teacher, custom_action_space=True)
    assert s.has_custom_action_space() and not s.has_custom_sensor_space()
    assert s.get_checkpoint_directory() == os.path.join(str(tmp_path), "checkpoints", "reach")
    assert os.path.isabs(Skill("r2", teacher=Teacher, checkpoint_directory="rel/dir").get_checkpoint_directory())
    s.set_checkpoint_directory("relative/stays")
    assert s.get_checkpoint_directory() == "relative/stays"
    s.set_checkpoint_directory(None)
    assert s.get_checkpoint_directory() is None


def test_skill_config_is_never_none():
    s = Skill("s", teacher=Teacher)
    assert isinstance(s.skill_config, SkillConfig)
    assert s.skill_config is not Skill("t", teacher=Teacher).skill_config
    given = SkillConfig()
    assert Skill("u", teacher=Teacher, skill_config=given).skill_config is given
    from_mapping = Skill("v", teacher=Teacher, skill_config={"learning": {"training_cycles": 3}})
    assert from_mapping.skill_config.learning.training_cycles == 3


# ---------------------------------------------------------------------------
# scenarios
# ---------------------------------------------------------------------------

def test_scenario_progress(tree):
    right = tree.get_node_by_name("right")
    assert right.get_scenarios() == [{"target": [1, 2]}, {"target": [3, 4]}]
    first = right.get_current_scenario()
    assert isinstance(first, Scenario) and right.get_current_scenario() is first
    assert first.to_json() == {"target": [1, 2]}
    right.move_to_next_scenario()
    assert right.get_scenarios_current_idx() == 1 and not right.is_done_training()
    right.move_to_next_scenario()  # at the last one: stays, done
    assert right.get_scenarios_current_idx() == 1 and right.is_done_training()
    assert right.get_current_scenario().to_json() == {"target": [3, 4]}

    left = tree.get_node_by_name("left")
    assert left.get_current_scenario() is None
    left.move_to_next_scenario()
    assert left.done_training is True and left.is_done_training() is True


def test_the_mark_of_a_training_that_ran_out_is_no_mastery(tree):
    right = tree.get_node_by_name("right")
    right.done_training = True  # as a trainer marks a skill whose cycles ran out
    assert right.is_done_training() is False
    right.move_to_next_scenario()
    right.move_to_next_scenario()
    assert right.is_done_training() is True


def test_scenario_json_round_trip_and_draws():
    desc = {"seed": 7, "target": {"uniform": [0, 9]}, "start": [{"choice": [1, 2, 3]}, 0], "speed": {"uniform": [0.5, 1.5]}}
    s = Scenario.from_json(desc)
    desc["seed"] = 8
    assert s.to_json()["seed"] == 7  # deep copy of the description
    s.to_json()["seed"] = 1
    assert s.to_json()["seed"] == 7  # to_json gives a copy
    assert s.convert_to_constant() is None
    fixed = s.to_json()
    assert isinstance(fixed["target"], int) and 0 <= fixed["target"] <= 9
    assert fixed["start"][0] in (1, 2, 3) and fixed["start"][1] == 0
    assert 0.5 <= fixed["speed"] <= 1.5
    again = Scenario.from_json({"seed": 7, "target": {"uniform": [0, 9]}, "start": [{"choice": [1, 2, 3]}, 0], "speed": {"uniform": [0.5, 1.5]}})
    again.convert_to_constant()
    assert again == s  # same seed, same draws
    assert Scenario.from_json({}) and bool(Scenario.from_json({})) is True
    with pytest.raises(ValueError, match="'target' uniform needs"):
        Scenario.from_json({"target": {"uniform": [1]}}).convert_to_constant()


def _fixed(description, seed=None, position=None):
    s = Scenario.from_json(description)
    s.convert_to_constant(seed, position)
    return s.to_json()


WIDE = {"target": {"uniform": [0, 10**9]}, "speed": {"choice": list(range(1000))}}


@pytest.mark.parametrize("first, second, same", [
    # No seed of its own: the run's seed and the scenario's position decide.
    ((WIDE, 3, 0), (WIDE, 3, 0), True),
    ((WIDE, 3, 0), (WIDE, 4, 0), False),
    ((WIDE, 3, 0), (WIDE, 3, 1), False),  # two scenarios alike still draw their own
    # Its own seed decides, whatever the run's and its position.
    (({**WIDE, "seed": 7}, 3, 0), ({**WIDE, "seed": 7}, 4, 5), True),
    (({**WIDE, "seed": 7}, None, None), ({**WIDE, "seed": 7}, 3, 0), True),
    # Neither: unseeded, a draw of its own each time.
    ((WIDE, None, 0), (WIDE, None, 0), False),
])
def test_constant_scenarios_draw_from_their_own_seed_else_the_run_s_and_their_position(first, second, same):
    a, b = _fixed(*first), _fixed(*second)
    assert _constant(a) and _constant(b)
    assert (a == b) is same, (a, b)


def _sequence(description, seed, position, count):
    """The constants of `convert_to_constant`, then of `draw_again` count - 1 times."""
    s = Scenario.from_json(description)
    s.convert_to_constant(seed, position)
    out = [s.to_json()]
    for _ in range(count - 1):
        assert s.draw_again() is True
        out.append(s.to_json())
    return out


@pytest.mark.parametrize("description, seed", [(WIDE, 3), ({**WIDE, "seed": 7}, None)])
def test_draw_again_goes_on_with_the_sequence_of_the_fixed_draw(description, seed):
    drawn = _sequence(description, seed, 1, 4)
    assert drawn[0] == _fixed(description, seed, 1)  # the first is the fixed draw, as before
    assert _sequence(description, seed, 1, 4) == drawn  # the same sequence each time
    assert all(_constant(d) for d in drawn) and len({repr(d) for d in drawn}) == 4


def test_draw_again_without_a_draw_to_make_changes_nothing():
    never_fixed = Scenario.from_json(WIDE)
    assert never_fixed.draw_again() is False and never_fixed.to_json() == WIDE
    constant = Scenario.from_json({"target": [1, 1], "seed": 3})
    constant.convert_to_constant(4, 0)
    assert constant.draw_again() is False and constant.to_json() == {"target": [1, 1], "seed": 3}


def _constant(value):
    """No draw left anywhere in `value`."""
    if isinstance(value, dict):
        return set(value) - {"uniform", "choice"} == set(value) and all(_constant(v) for v in value.values())
    if isinstance(value, list):
        return all(_constant(v) for v in value)
    return True


@pytest.mark.parametrize("description, values", [
    ({"speed": {"choice": [{"uniform": [0, 1]}, 5]}}, {0, 1, 5}),
    ({"speed": {"choice": [{"choice": [1, 2]}, 3]}}, {1, 2, 3}),
    ({"cell": {"choice": [[1, 1], [{"uniform": [0, 2]}, 2]]}}, {(1, 1), (0, 2), (1, 2), (2, 2)}),
    ({"cell": {"choice": [{"at": {"choice": [7, 8]}}]}}, {7, 8}),
])
def test_a_draw_resolves_the_draws_inside_what_a_choice_chose(description, values):
    rng = random.Random(0)
    drawn = [Scenario(description).draw(rng) for _ in range(200)]
    assert all(_constant(d) for d in drawn), [d for d in drawn if not _constant(d)][:3]
    seen = {tuple(v) if isinstance(v, list) else (v["at"] if isinstance(v, dict) else v)
            for d in drawn for v in d.values()}
    assert seen == values


# ---------------------------------------------------------------------------
# hooks, sensors and perceptors
# ---------------------------------------------------------------------------

def test_teacher_and_coach_defaults():
    t = SkillTeacher()
    obs = {"a": 1}
    assert run(t.transform_sensors(obs, None)) is obs
    assert run(t.compute_action_mask(obs, None)) is None
    assert run(t.compute_reward(obs, 1, 0.5)) == 0.5
    assert run(t.transform_action(obs, 3)) == 3
    assert run(t.filtered_sensor_space()) is None
    assert run(t.is_compute_done(obs, 1)) is False

    class Succeeds(SkillTeacher):
        async def compute_success_criteria(self, obs, action):
            return True

    assert run(Succeeds().is_compute_done(obs, 1)) is True

    c = SkillCoach()
    actions = {"a": 1}
    assert run(c.transform_action({}, actions)) is actions
    assert run(c.compute_reward({}, actions, {"a": 1.0})) == 0.0
    assert run(c.is_compute_done({}, actions)) is False
    assert run(c.compute_termination({}, actions)) is False

    with pytest.raises(NotImplementedError):
        run(Controller().compute_action({}, None))


def test_impl_instances_are_new_each_call(tree):
    right = tree.get_node_by_name("right")
    t1, t2 = right.get_impl_cls_instance(), right.get_impl_cls_instance()
    assert type(t1) is Teacher and t1 is not t2
    assert run(t1.compute_reward({}, 0, 1.5)) == 3.0


def test_sensors_and_sensor_util(tree):
    position, speed, x = tree.sensors
    raw = {"position": [3, 4], "velocity": [1.0]}
    assert not position.has_lambda() and x.has_lambda()
    assert x.sense(raw) == 3 and speed.sense(raw) == [1.0]
    assert speed.source == "velocity" and position.source == "position"
    unmapped, mapped = sensor_util.get_unmapped_sensors(tree.sensors), sensor_util.get_mapped_sensors(tree.sensors)
    assert unmapped == [position, speed] and mapped == [x]
    assert unmapped is not sensor_util.get_unmapped_sensors(tree.sensors)
    assert sensor_util.get_mapped_sensors([]) == []
    assert tree.perceptors[0].get_name() == "distance"
    assert run(tree.perceptors[0].perceive(None, raw)) == {"distance": np.float32(1.0)}
    with pytest.raises(NotImplementedError):
        run(Perceptor("p").perceive(None, {}))


# ---------------------------------------------------------------------------
# copying
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("copier", [lambda a: cloudpickle.loads(cloudpickle.dumps(a)), copy.deepcopy], ids=["cloudpickle", "deepcopy"])
def test_agent_survives_copying(tree, copier):
    tree.set_sim_sensor_space(orvanta_spaces.Dict({"position": orvanta_spaces.Box(0, 4, (2,))}))
    tree.get_node_by_name("right").move_to_next_scenario()
    clone = copier(tree)
    assert clone is not tree and clone.is_initialized
    assert clone.get_training_order() == tree.get_training_order()
    right = clone.get_node_by_name("right")
    assert right.get_agent() is clone and right.get_impl_cls() is Teacher
    assert right.get_scenarios_current_idx() == 1
    assert right.get_current_scenario() == tree.get_node_by_name("right").get_current_scenario()
    assert clone.get_node_by_name("team").get_skills()[0] is clone.get_node_by_name("a")
    assert clone.skill_groups[0].get_first_skill() is clone.get_node_by_name("left")
    assert right.get_sim_sensor_space() == tree.get_sim_sensor_space()
    assert clone.sensors[2].sense({"position": [5, 6]}) == 5
    assert type(clone.perceptors[0]) is Distance
    assert isinstance(right.skill_config, SkillConfig)


# ---------------------------------------------------------------------------
# wrong types
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "build, field, type_name",
    [
        (lambda: Skill(3, teacher=Teacher), "name", "int"),
        (lambda: Skill("s", teacher=Teacher()), "teacher", "Teacher"),
        (lambda: Skill("s", teacher=Coach), "teacher", "Coach"),
        (lambda: Skill("s", teacher=Pick), "teacher", "Pick"),
        (lambda: SkillController("c", controller=Teacher), "controller", "Teacher"),
        (lambda: SkillSelector("s", children="ab", impl=Teacher), "children", "str"),
        (lambda: SkillSelector("s", children=["a", 1], impl=Teacher), r"children\[1\]", "int"),
        (lambda: SkillSelector("s", children=["a"], impl=Teacher, repeat="yes"), "repeat", "str"),
        (lambda: SkillCoordinatedSet("t", skills=["a"], coach=Coach), r"skills\[0\]", "str"),
        (lambda: SkillCoordinatedSet("t", skills=[Skill("a", teacher=Teacher)], coach=Teacher), "coach", "Teacher"),
        (lambda: SkillCoordinatedPopulation("p", entries=[("e", 2)], coach=Coach), r"entries\[0\]", "tuple"),
        (lambda: PopulationEntry("e", "skill", 2), "skill", "str"),
        (lambda: PopulationEntry("e", Skill("a", teacher=Teacher), 2.0), "amount", "float"),
        (lambda: PopulationEntry("e", Skill("a", teacher=Teacher), True), "amount", "bool"),
        (lambda: Skill("s", teacher=Teacher, scenarios={"target": 1}), "scenarios", "dict"),
        (lambda: Skill("s", teacher=Teacher, scenarios=[["target", 1]]), r"scenarios\[0\]", "list"),
        (lambda: Skill("s", teacher=Teacher, skill_config=5), "skill_config", "int"),
        (lambda: Skill("s", teacher=Teacher, checkpoint_directory=5), "checkpoint_directory", "int"),
        (lambda: Skill("s", teacher=Teacher, action_space=(2,)), "action_space", "tuple"),
        (lambda: Skill("s", teacher=Teacher, needs_warmup=1), "needs_warmup", "int"),
        (lambda: Sensor("s", fn=3), "fn", "int"),
        (lambda: Sensor(None), "name", "NoneType"),
        (lambda: Agent("a", sensors=[Sensor("s"), "t"], nodes=[], top_skill="x"), r"sensors\[1\]", "str"),
        (lambda: Agent("a", sensors=[], perceptors=[Distance], nodes=[], top_skill="x"), r"perceptors\[0\]", "Distance"),
        (lambda: Agent("a", sensors=[], nodes=["s"], top_skill="s"), r"nodes\[0\]", "str"),
        (lambda: Agent("a", sensors=[], nodes=[], top_skill=3), "top_skill", "int"),
        (lambda: Agent("a", sensors=[], nodes=[Skill("s", teacher=Teacher)], top_skill="s", skill_groups=["s"]), r"skill_groups\[0\]", "str"),
        (lambda: SkillGroup("a", "b"), "first", "str"),
    ],
)
def test_wrong_types_name_the_field_and_the_type(build, field, type_name):
    with pytest.raises(TypeError, match=rf"'{field}'.*{type_name}"):
        build()


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: Skill("", teacher=Teacher), "'name' must not be empty"),
        (lambda: SkillSelector("s", children=[], impl=Teacher), "'children' must not be empty"),
        (lambda: PopulationEntry("e", Skill("a", teacher=Teacher), -1), "'amount' must be >= 0"),
        (lambda: Agent("a", sensors=[Sensor("s"), Sensor("s")], nodes=[], top_skill="x"), "'sensors' repeats"),
    ],
)
def test_bad_values_are_refused(build, message):
    with pytest.raises(ValueError, match=message):
        build()


# ---------------------------------------------------------------------------
# the example agent
# ---------------------------------------------------------------------------

@pytest.fixture
def example_agent(monkeypatch):
    root = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
    monkeypatch.syspath_prepend(os.path.abspath(root))
    from grid_reach_agent import build_agent, build_trainer_config

    return build_agent(), build_trainer_config()


def test_example_agent_fits_the_grid_simulator(example_agent):
    from orvanta_core.sim.toy import GridReach

    agent, config = example_agent
    run(agent.init())
    assert agent.get_training_order() == [["reach"]]
    assert config.env.simulator == "orvanta_core.sim.toy:GridReach"
    assert config.trainer.custom_modules == ["grid_reach_agent"]

    sim = GridReach()
    sim.configure(config.env.init)
    space = orvanta_spaces.convert_to_orvanta_space(orvanta_spaces.describe_space(sim.sensor_space()))
    skill = agent.get_top_skill()
    skill.set_sim_sensor_space(space)
    skill.set_action_space(orvanta_spaces.convert_to_orvanta_space(orvanta_spaces.describe_space(sim.action_space())))
    for scenario in skill.get_scenarios():
        sim.set_scenario(Scenario.from_json(scenario).to_json())

    unmapped = sensor_util.get_unmapped_sensors(agent.sensors)
    assert list(space.convert_to_orvanta_space(unmapped)) == ["position", "target"]
    raw, _ = sim.reset()
    values = space.get_sample_as_orvanta_sensors(space.reshape(raw), unmapped)
    for s in sensor_util.get_mapped_sensors(agent.sensors):
        values[s.name] = s.sense(raw)
    # the perceptor copes with a raw sample and with the sensor values
    for given in (space.sample(), values):
        out = run(agent.perceptors[0].perceive(space, given))
        assert list(out) == ["distance"]
    values.update(run(agent.perceptors[0].perceive(space, values)))
    teacher = skill.get_impl_cls_instance()
    assert set(run(teacher.filtered_sensor_space())) <= set(values)
    assert isinstance(run(teacher.compute_reward(values, 0, -0.01)), float)
    at_target = dict(values, distance=np.float32(0.0))
    assert run(teacher.is_compute_done(at_target, 0)) is True
    clone = cloudpickle.loads(cloudpickle.dumps(agent))
    assert clone.sensors[2].sense(raw).shape == (2,)
