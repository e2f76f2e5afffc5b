"""Coordinated processors: what the set and the population share (construction, children,
reset, actions, inference run, team step, spaces), checked on both classes."""
from collections.abc import Mapping

import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import Agent, Sensor, Skill, SkillCoordinatedSet, SkillSelector
from orvanta_train.drive_units.drive_swarm import SkillCoordinatedPopulationProcessor
from orvanta_train.drive_units.drive_team import SkillCoordinatedSetProcessor
from orvanta_train.drive_units.drive_unit import SkillProcessor

from coordinated_helpers import (
    coach_class,
    fake_factory,  # noqa: F401  (fixture)
    mask,
    per_agent,
    population_agent,
    team_agent,
)
from drive_unit_helpers import build, context, make_agent, sim_space, sim_values, teacher_class

SET_NAMES = ["scout", "runner"]
POP_NAMES = ["runner-1", "runner-2", "chaser-1"]

# kind -> (agent maker, agent names, class, the keys of the `teachers` argument)
KINDS = {
    "set": (team_agent, SET_NAMES, SkillCoordinatedSetProcessor, ["scout", "runner"]),
    "population": (population_agent, POP_NAMES, SkillCoordinatedPopulationProcessor, ["runner", "chaser"]),
}


# The agents that run the second child skill of `two_teachers`.
SECOND_CHILD_AGENTS = {"set": ["runner"], "population": ["chaser-1"]}


@pytest.fixture(params=list(KINDS))
def kind(request):
    return request.param


def coordinated(kind, **kw):
    """(agent, coordinated skill, agent names, processor class) of one kind."""
    maker, names, cls, _ = KINDS[kind]
    agent, skill = maker(**kw)
    return agent, skill, names, cls


def ready(run, agent, skill, **flags):
    """Constructs the processor and awaits its init, as the factory does (which
    tests that replace the factory cannot use for the processor itself)."""
    cls = (SkillCoordinatedSetProcessor if isinstance(skill, SkillCoordinatedSet)
           else SkillCoordinatedPopulationProcessor)
    proc = cls(context(agent, skill, **flags))
    run(proc.init())
    return proc


def two_teachers(kind, first, second):
    """Teachers for the two child skills of a kind (population: runners, then the chaser)."""
    keys = KINDS[kind][3]
    return {keys[0]: first, keys[1]: second}


# --- construction and children --------------------------------------------------------

SKILL_CLASS = "<class 'orvanta_core.agent.Skill'>"


@pytest.mark.parametrize("cls, other, message", [
    (SkillCoordinatedSetProcessor, "skill",
     f"SkillCoordinatedProcessor must be used with a SkillCoordinated, reach, {SKILL_CLASS}"),
    (SkillCoordinatedSetProcessor, "population",
     "SkillCoordinatedProcessor must be used with a SkillCoordinated, swarm, "
     "<class 'orvanta_core.agent.SkillCoordinatedPopulation'>"),
    (SkillCoordinatedSetProcessor, None,
     "SkillCoordinatedProcessor must be used with a SkillCoordinated, None, <class 'NoneType'>"),
    (SkillCoordinatedPopulationProcessor, "set",
     "SkillCoordinatedPopulationProcessor must be used with a SkillCoordinatedPopulation, team, "
     "<class 'orvanta_core.agent.SkillCoordinatedSet'>"),
    (SkillCoordinatedPopulationProcessor, "skill",
     f"SkillCoordinatedPopulationProcessor must be used with a SkillCoordinatedPopulation, reach, {SKILL_CLASS}"),
])
def test_constructor_refuses_other_skills(cls, other, message):
    if other == "skill":
        agent, skill = make_agent()
    elif other == "set":
        agent, skill = team_agent()
    elif other == "population":
        agent, skill = population_agent()
    else:
        agent, skill = make_agent()[0], None
    with pytest.raises(Exception) as err:
        cls(context(agent, skill))
    assert type(err.value) is Exception and str(err.value) == message


@pytest.mark.parametrize("flags", [
    {"is_training": True, "is_validating": False},
    {"is_training": False, "is_validating": True},
    {"is_training": False, "is_validating": False},
])
def test_children_inherit_the_mode_of_their_parent(run, loader, kind, flags):
    agent, skill, names, cls = coordinated(kind)
    proc = run(build(agent, skill, **flags))
    assert type(proc) is cls and proc._is_initialized is True
    assert list(proc.drive_units) == names
    for name, child in proc.drive_units.items():
        assert type(child) is SkillProcessor
        ctx = child.context
        assert (ctx.is_training, ctx.is_validating, ctx.for_skill_group) == (
            flags["is_training"], flags["is_validating"], False)
        assert ctx.agent is agent
        assert ctx.is_coordinated_population is (kind == "population")
        assert ctx.name == (name if kind == "population" else None)
    inference = not flags["is_training"] and not flags["is_validating"]
    expected_loads = [(c.context.skill, kind == "population") for c in proc.drive_units.values()]
    assert loader["calls"] == (expected_loads if inference else [])
    # Coordinated skills take no part in skill-group wiring.
    assert not hasattr(proc, "skill_group_drive_units") and not hasattr(proc, "post_skill_group_drive_unit")


def test_children_are_built_together_in_child_order(run, fake_factory, kind):
    agent, skill, names, _ = coordinated(kind)
    proc = ready(run, agent, skill, is_training=False, is_validating=True)
    # Every build started before the first one finished, and the results keep the call order.
    assert [e for e, _ in fake_factory["events"]] == ["start"] * len(names) + ["end"] * len(names)
    assert list(proc.drive_units) == names
    assert [c.context for c in proc.drive_units.values()] == fake_factory["contexts"]


def test_children_with_one_name_keep_the_first_place_and_the_last_processor(run, fake_factory):
    agent, team = team_agent(children=("a", "b", "c"))
    fake_factory["keys"] = {0: "same", 2: "same"}
    proc = ready(run, agent, team)
    assert list(proc.drive_units) == ["same", "b"]
    assert proc.drive_units["same"].context.skill.get_name() == "c"


def test_a_failed_build_leaves_no_children_and_no_initialised_flag(run, fake_factory, kind):
    agent, skill, names, cls = coordinated(kind)
    proc = cls(context(agent, skill))
    with pytest.raises(RuntimeError, match="before init"):
        run(proc.step(per_agent(names), 0.0, False, False, {}, {}))
    run(proc.init())
    assert proc._is_initialized is True
    fake_factory["fail"] = names[1]
    with pytest.raises(RuntimeError, match=f"cannot build {names[1]}"):
        run(proc.init())
    assert proc.drive_units == {}
    # A failed rebuild withdraws the flag, so the guard refuses the childless processor.
    assert proc._is_initialized is False
    with pytest.raises(RuntimeError, match="called before init"):
        run(proc._execute(per_agent(names)))


def test_empty_coordinated_skill(run, telemetry, kind):
    agent, skill, _, _ = coordinated(kind, coach=coach_class(success="won"))
    skill.get_skills = lambda: []
    proc = run(build(agent, skill))
    assert proc._is_initialized is True and proc.drive_units == {}
    assert run(proc._execute({"x": sim_values()})) == {}
    assert run(proc.step({}, 1.0, False, True, {}, {})) == ({}, {}, {}, {"__all__": "won"}, {"__all__": False},
                                                             {"__all__": False})
    coach = proc.get_teacher()
    assert coach.hooks("compute_reward")[0][1:] == ({}, {}, {})
    assert proc.get_skill_sensor_space() == orvanta_spaces.Dict({})


# --- reset and actions -------------------------------------------------------------------

def test_reset_makes_a_new_coach_and_resets_every_child(run, fake_factory, kind):
    agent, skill, names, _ = coordinated(kind)
    proc = ready(run, agent, skill)
    first = proc.get_teacher()
    run(proc.reset())
    assert proc.get_teacher() is not first and type(proc.get_teacher()) is type(first)
    # All resets run together: each started before any finished.
    assert fake_factory["log"] == [(n, "reset") for n in names] + [(n, "reset done") for n in names]

    async def broken_reset():
        raise RuntimeError("reset failed")

    proc.drive_units[names[-1]].reset = broken_reset
    second = proc.get_teacher()
    with pytest.raises(RuntimeError, match="reset failed"):
        run(proc.reset())
    assert proc.get_teacher() is not second  # replaced before the children were reset


@pytest.mark.parametrize("kind, keyword, wrong", [
    ("set", "unsquash_actions", "unsquash_action"),
    ("population", "unsquash_action", "unsquash_actions"),
])
def test_process_action_runs_each_childs_chain_then_the_coach(run, kind, keyword, wrong):
    """Each child's teacher transforms its agent's action (the policy's output is
    already in bounds: nothing is unsquashed); the coach then sees the raw
    simulator sensors, as in _execute."""
    teachers = two_teachers(kind, teacher_class(action_offset=10), teacher_class(action_offset=20))
    agent, skill, names, _ = coordinated(kind, coach=coach_class(action_offset=1), teachers=teachers,
                                         action_spaces=two_teachers(kind, *[orvanta_spaces.Box(-1, 1, (1,))] * 2))
    proc = ready(run, agent, skill, is_training=True)
    sensors = {**per_agent(names), "observer": "only for the coach"}
    unfiltered = {n: {"position": i} for i, n in enumerate(names)}
    actions = {n: np.array([0.5], np.float32) for n in names}
    result = run(proc.process_action(sensors, unfiltered, actions, None, True))
    offsets = {n: 20 if n in SECOND_CHILD_AGENTS[kind] else 10 for n in names}
    assert list(result) == names
    assert {n: float(a[0]) for n, a in result.items()} == {n: 0.5 + offsets[n] + 1 for n in names}
    (call,) = proc.get_teacher().hooks("transform_action")
    assert call[1] is sensors and {n: float(a[0]) for n, a in call[2].items()} == {
        n: 0.5 + offsets[n] for n in names}
    for n in names:
        (child_call,) = [c for c in proc.drive_units[n].get_teacher().hooks("transform_action")
                         if c[1] is unfiltered[n]]
        assert float(child_call[2][0]) == 0.5  # as the policy gave it
    run(proc.process_action(sensors, unfiltered, actions, **{keyword: True}))
    with pytest.raises(TypeError):
        run(proc.process_action(sensors, unfiltered, actions, **{wrong: True}))


class ObservationPolicy:
    """Stands in for a trained policy: its choice depends on the observation alone
    (the first allowed action counted from the observation's sum)."""

    def compute_single_action(self, obs, explore=None):
        allowed = np.flatnonzero(np.asarray(obs["action_mask"]))
        start = int(np.asarray(obs["observation"]).sum())
        return int(allowed[start % len(allowed)]), [], {}


def chain_agent():
    """A set of a learned skill and a fixed-order selector over two learned skills;
    every teacher and the coach leave their mark on the action."""
    def learned(name, offset):
        return Skill(name, teacher=teacher_class(action_offset=offset), action_space=orvanta_spaces.Discrete(4),
                     sim_sensor_space=sim_space())

    grandchildren = [learned("c0", 100), learned("c1", 200)]
    runner = SkillSelector("runner", children=["c0", "c1"], impl=teacher_class(), fixed_order=True,
                           sim_sensor_space=sim_space())
    team = SkillCoordinatedSet("team", skills=[learned("scout", 10), runner], coach=coach_class(action_offset=1000))
    agent = Agent("agent", sensors=[Sensor("position"), Sensor("target")], nodes=[team, *grandchildren],
                  top_skill="team")
    return agent, team


def test_training_and_packaged_sets_send_the_same_simulator_action(run, loader, telemetry):
    loader["model"] = ObservationPolicy()
    agent, team = chain_agent()
    trained = run(build(agent, team, is_training=True))
    packaged = run(build(agent, team, is_training=False))
    policy = ObservationPolicy()
    names = ["scout", "runner"]
    episode = [{n: sim_values(x=float(t + i), y=float(2 * t % 4)) for i, n in enumerate(names)} for t in range(5)]

    run(trained.reset())
    run(packaged.reset())
    obs, unfiltered = run(trained.process_sim_sensors(episode[0], None, None))
    previous, sent = None, []
    for t, sensors in enumerate(episode):
        # Training: the environment hands the policy's per-agent actions to process_action.
        chosen = {n: policy.compute_single_action(obs[n])[0] for n in names}
        in_training = run(trained.process_action(sensors, unfiltered, chosen))
        # After packaging: the processor runs the same policies on the same sensors.
        packaged_action = run(packaged._execute(sensors, previous_action=previous))
        assert in_training == packaged_action, f"step {t}"
        sent.append(in_training)
        previous = packaged_action
        if t + 1 < len(episode):
            obs, unfiltered, *_ = run(trained.step(episode[t + 1], 0.0, False, False, {}, in_training))
    # Every level acted: the coach (1000), the scout's teacher (10), and the grandchild
    # the selector chose (100 or 200), which moves on in its fixed order.
    assert all(a["scout"] - 1010 in range(4) and (a["runner"] - 1100) % 100 in range(4) for a in sent)
    assert {a["runner"] // 100 for a in sent} == {11, 12}


# --- the inference run ---------------------------------------------------------------------

@pytest.mark.parametrize("given_previous", [False, True])
def test_execute_runs_each_child_then_the_coach(run, fake_factory, kind, given_previous):
    agent, skill, names, _ = coordinated(kind)
    proc = ready(run, agent, skill, is_training=False)
    sensors = {**{n: f"sensors-{n}" for n in names}, "observer": "only for the coach"}
    sim_mask = mask(1, 1, 0)
    previous = {names[0]: 7, "anything": 1} if given_previous else None
    result = run(proc._execute(sensors, sim_mask, True, False, previous))
    assert fake_factory["log"] == [(n, "_execute") for n in names]
    handed = {}
    for n in names:
        (call,) = proc.drive_units[n].calls
        # own sensors, shared mask and explore flag, always coordinated
        assert call[1:5] == (f"sensors-{n}", sim_mask, True, True) and call[6] is False
        handed[n] = call[5]
    # Each child sees its own agent's previous action, as its training step does.
    assert handed == {n: 7 if given_previous and n == names[0] else None for n in names}
    (coach_call,) = proc.get_teacher().hooks("transform_action")
    assert coach_call[1] is sensors and coach_call[2] == {n: f"act-{n}" for n in names}
    assert result is coach_call[2]  # the coach's answer is the result


def test_execute_as_teacher_dictionary(run, fake_factory, kind):
    agent, skill, names, _ = coordinated(kind, coach=coach_class(action_offset="!"))
    proc = ready(run, agent, skill, is_training=False)
    result = run(proc._execute({n: None for n in names}, return_as_teacher_dict=True))
    assert list(result) == ["state", "action", "reward", "terminated", "success"]
    assert result["state"] == {n: f"state-{n}" for n in names}
    assert result["reward"] == dict.fromkeys(names, 0.5)
    assert result["terminated"] == dict.fromkeys(names, True)
    assert result["success"] == dict.fromkeys(names, False)
    # "action" holds the coach's transformation of the children's actions.
    assert result["action"] == {n: f"act-{n}!" for n in names}
    assert all(call[6] is True for c in proc.drive_units.values() for call in c.calls)


def test_execute_stops_at_an_agent_without_sensors(run, fake_factory, kind):
    agent, skill, names, _ = coordinated(kind)
    proc = ready(run, agent, skill, is_training=False)
    with pytest.raises(KeyError, match=names[1]):
        run(proc._execute({names[0]: 1}))
    assert fake_factory["log"] == [(names[0], "_execute")]
    assert proc.get_teacher().hooks() == []


def test_blocking_execute(run, fake_factory, kind):
    agent, skill, names, _ = coordinated(kind, coach=coach_class(action_offset="!"))
    proc = ready(run, agent, skill, is_training=False)
    sensors = {n: n for n in names}
    assert proc.execute(sensors) == {n: f"act-{n}!" for n in names}
    assert proc.execute(sensors, mask(1)) == {n: f"act-{n}!" for n in names}
    for child in proc.drive_units.values():
        plain, masked = child.calls
        assert plain[2:] == (None, False, True, None, False)
        assert np.array_equal(masked[2], [1])
    with pytest.raises(TypeError):
        proc.execute(sensors, explore=True)


# --- sensors and the team step --------------------------------------------------------------

def test_process_sim_sensors_by_agent(run, telemetry, kind):
    agent, skill, names, _ = coordinated(kind, teachers=two_teachers(
        kind, teacher_class(extra={"note": 1}), teacher_class()))
    proc = run(build(agent, skill))
    sensors = {n: sim_values(x=i) for i, n in enumerate(names)}
    sim_mask = mask(1, 0, 1, 1)
    obs, unfiltered = run(proc.process_sim_sensors(sensors, sim_mask, None))
    assert list(obs) == names == list(unfiltered)
    assert proc.get_skill_sensor_space().contains(obs)
    for i, n in enumerate(names):
        np.testing.assert_array_equal(obs[n]["observation"], [i, 2, 3, 3])
        np.testing.assert_array_equal(obs[n]["action_mask"], sim_mask)  # the same mask for every child
        assert unfiltered[n]["position"][0] == i
    assert "note" in unfiltered[names[0]] and "note" not in unfiltered[names[-1]]


def test_process_sim_sensors_hands_the_same_mask_and_previous_action_to_all(run, fake_factory, kind):
    agent, skill, names, _ = coordinated(kind)
    proc = ready(run, agent, skill)
    sim_mask, previous = mask(1), {"x": 1}
    obs, unfiltered = run(proc.process_sim_sensors({n: n for n in names}, sim_mask, previous))
    assert obs == {n: f"obs-{n}" for n in names} and unfiltered == {n: f"unfiltered-{n}" for n in names}
    for n in names:
        (call,) = proc.drive_units[n].calls
        assert call[1] == n and call[2] is sim_mask and call[3] is previous


@pytest.mark.parametrize("coach_done, sim_terminated, expected_all", [
    (False, True, True),    # the simulator ends the episode for everyone
    (False, False, False),
    (False, 0, 0),          # the simulator's own value, unchanged
    (True, False, True),
    ("yes", False, True),   # any true value ends it, and every entry becomes True
])
def test_step_judges_the_team(run, telemetry, kind, coach_done, sim_terminated, expected_all):
    coach = coach_class(reward=0.5, success="won", done=coach_done)
    teachers = two_teachers(kind, teacher_class(reward=1.0, success=True, terminated=True),
                            teacher_class(reward=2, success=True, terminated=True))
    agent, skill, names, _ = coordinated(kind, coach=coach, teachers=teachers)
    proc = run(build(agent, skill))
    sensors = per_agent(names)
    action = {n: i for i, n in enumerate(names)}
    result = run(proc.step(sensors, 7.0, sim_terminated, True, {}, action))
    multi_sensors, unfiltered, rewards, success, terminated, truncated = result
    own = {n: 2 if n in SECOND_CHILD_AGENTS[kind] else 1.0 for n in names}
    assert rewards == {n: own[n] + 0.5 for n in names}
    assert list(success) == ["__all__", *names] == list(terminated) == list(truncated)
    assert success == {"__all__": "won", **dict.fromkeys(names, False)}
    assert truncated == {"__all__": False, **dict.fromkeys(names, False)}
    assert type(terminated["__all__"]) is type(expected_all) and terminated["__all__"] == expected_all
    assert all(terminated[n] is bool(expected_all) for n in names)
    # The coach judged the children's results (its reward before it was added) and the raw sensors.
    coach_obj = proc.get_teacher()
    (reward_call,) = coach_obj.hooks("compute_reward")
    assert reward_call[1] is multi_sensors and reward_call[2] is action and reward_call[3] == own
    assert coach_obj.hooks("compute_success_criteria")[0][1:] == (sensors, action)
    assert coach_obj.hooks("is_compute_done")[0][1:] == (sensors, action)
    # One team record, after the children's own, holding what the step returns.
    team_records = [r for r in telemetry if "multi_sensors" in r["data"]]
    assert team_records == [telemetry[-1]]
    record = telemetry[-1]
    assert (record["category"], record["category_sub"]) == ("base-skill-env", "step")
    assert list(record["data"]) == ["multi_sensors", "multi_unfiltered_sensors", "multi_reward", "multi_success",
                                    "multi_terminated"]
    assert [record["data"][k] for k in record["data"]] == [multi_sensors, unfiltered, rewards, success, terminated]


class InfoView(Mapping):
    """A read-only mapping that is no dict."""

    def __init__(self, entries):
        self._entries = dict(entries)

    def __getitem__(self, key):
        return self._entries[key]

    def __iter__(self):
        return iter(self._entries)

    def __len__(self):
        return len(self._entries)


def info_by_agent(names):
    return {n: {"action_mask": mask(i % 2, 1)} for i, n in enumerate(names)}


# info maker (agent names -> info), and which agents get their own entry (the rest get the info itself)
INFOS = {
    "flat": (lambda names: {"action_mask": mask(1)}, lambda names: []),
    "empty": (lambda names: {}, lambda names: []),
    "by agent": (info_by_agent, lambda names: names),
    "by agent, not a dict": (lambda names: InfoView({n: InfoView(e) for n, e in info_by_agent(names).items()}),
                             lambda names: names),
    # An entry that is no mapping is not the agent's info; an agent without an entry has none of its own.
    "partly by agent": (lambda names: {names[0]: {"action_mask": mask(0, 1)}, names[1]: "note"},
                        lambda names: names[:1]),
    "not a mapping": (lambda names: [names[0]], lambda names: []),
}


@pytest.mark.parametrize("info_kind", list(INFOS))
def test_step_hands_each_child_its_own_sensors_action_and_info(run, fake_factory, kind, info_kind):
    agent, skill, names, _ = coordinated(kind)
    proc = ready(run, agent, skill)
    make_info, own_entries = INFOS[info_kind]
    info = make_info(names)
    run(proc.step({n: f"s-{n}" for n in names}, 3.0, "terminated?", "truncated?", info,
                  {n: f"a-{n}" for n in names}))
    assert fake_factory["log"] == [(n, "step") for n in names]
    for n in names:
        (call,) = proc.drive_units[n].calls
        expected_info = info[n] if n in own_entries(names) else info
        assert call[1:6] == (f"s-{n}", 3.0, "terminated?", "truncated?", expected_info)
        assert call[5] is expected_info and call[6] == f"a-{n}"


@pytest.mark.parametrize("size, message", [
    (5, r"^not enough values to unpack \(expected 6, got 5\)$"),
    (7, r"^too many values to unpack \(expected 6\)$"),
])
def test_a_child_step_result_must_hold_six_values(run, fake_factory, size, message):
    agent, team = team_agent()
    proc = ready(run, agent, team)
    proc.drive_units["scout"].step_result = tuple(range(size))
    with pytest.raises(ValueError, match=message):
        run(proc.step(per_agent(SET_NAMES), 0.0, False, False, {}, dict.fromkeys(SET_NAMES)))


def test_step_stops_at_an_agent_without_action(run, fake_factory, telemetry, kind):
    agent, skill, names, _ = coordinated(kind)
    proc = ready(run, agent, skill)
    with pytest.raises(KeyError, match=names[1]):
        run(proc.step(per_agent(names), 0.0, False, False, {}, {names[0]: 0}))
    assert fake_factory["log"] == [(names[0], "step")]
    assert telemetry == [] and proc.get_teacher().hooks() == []


# --- spaces and accessors ---------------------------------------------------------------------

def test_spaces_and_accessors(run, kind):
    agent, skill, names, _ = coordinated(kind)
    proc = run(build(agent, skill))
    space = proc.get_skill_sensor_space()
    assert isinstance(space, orvanta_spaces.Dict) and list(space.spaces) == names
    assert all(space[n] is proc.drive_units[n].get_skill_sensor_space() for n in names)
    assert proc.get_skill_sensor_space() is not space  # built anew on each call
    assert isinstance(proc.get_teacher(), skill.get_impl_cls())
    assert proc.get_skill() is skill
    assert proc.get_skill_name() == proc.get_name() == skill.get_name()
    assert proc.get_orvanta_sensor_space() is None and proc.teacher is None
    with pytest.raises(NotImplementedError):
        run(proc.is_compute_done())


def test_the_sets_action_space_is_what_each_childs_policy_chooses(run, loader):
    """A learned child acts in its share of the set's space; a selector child
    chooses among its children."""
    agent, team = chain_agent()
    joint = orvanta_spaces.Dict({"scout": orvanta_spaces.Discrete(4), "runner": orvanta_spaces.Discrete(4)})
    team.set_action_space(joint)
    proc = run(build(agent, team))
    space = proc.get_action_space()
    assert space == orvanta_spaces.Dict({"scout": orvanta_spaces.Discrete(4), "runner": orvanta_spaces.Discrete(2)})
    assert space["scout"] is proc.drive_units["scout"].get_action_space()
    assert proc.get_action_space() is not space  # built anew on each call
