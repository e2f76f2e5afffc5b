"""EnvOrvantaMultiAgent on a real multi-agent simulator (TeamReach), with the real
coordinated processors; a scripted processor isolates the step's bookkeeping."""
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_arena_many_support import (  # noqa: E402
    FakeSimMgr,
    ReachTeacher,
    TeamCoach,
    client_config,
    population_agent,
    sensors,
    sink,  # noqa: F401  (fixture)
    team_agent,
    team_host,  # noqa: F401  (fixture)
    trainer_config,
)

from orvanta_core.agent import Agent, Controller, Skill, SkillController, SkillCoordinatedSet, SkillSelector  # noqa: E402
from orvanta_core.utils.async_util import async_to_sync  # noqa: E402
from orvanta_core.networking.sim_status import SimStatus  # noqa: E402
from orvanta_train.env.arena import EnvOrvanta  # noqa: E402
from orvanta_train.env.arena_many import EnvOrvantaMultiAgent  # noqa: E402
from orvanta_train.env.own_errors import IN_A_ROW  # noqa: E402
from ray.rllib.env.multi_agent_env import MultiAgentEnv  # noqa: E402

# Walkers start in a corner and are sent along the wall: the simulator never ends an
# episode on its own unless a test asks for it.
CORNER = [{"start": [0, 0], "target": [5, 5]}]
LEFT = 2


@pytest.fixture
def make_env(team_host):
    envs = []

    def make(agent, skill, init=None, mgr=None):
        mgr = mgr or FakeSimMgr(team_host.address)
        env = EnvOrvantaMultiAgent("run-ma", mgr, "sim-ma", client_config(agent, skill, trainer_config(init)))
        envs.append(env)
        return env, mgr

    yield make
    for env in envs:
        env.close()


def team_env(make_env, max_steps=100, **set_kw):
    agent, team = team_agent(scenarios=CORNER, **set_kw)
    env, _ = make_env(agent, team, {"agents": ["a", "b"], "size": 6, "max_steps": max_steps})
    return env


# --- construction -----------------------------------------------------------------------

def test_a_set_is_a_multi_agent_env_over_its_children(make_env):
    agent, team = team_agent()
    init = {"agents": ["a", "b"], "size": 6}
    env, mgr = make_env(agent, team, init)
    assert isinstance(env, EnvOrvanta) and isinstance(env, MultiAgentEnv)
    mro = type(env).__mro__
    assert mro.index(EnvOrvanta) < mro.index(MultiAgentEnv)  # EnvOrvanta's operations win
    assert env.get_agent_ids() == {"a", "b"} and env._agent_ids == {"a", "b"}
    assert env.get_skill() is team and env.skill is team
    assert env.arena_pool is mgr and env.sim_id == "sim-ma"
    assert env.arena_options_orvanta.trainer.env.init == init  # a set adds nothing
    assert set(env.observation_space.spaces) == {"a", "b"}
    assert set(env.action_space.spaces) == {"a", "b"}


@pytest.mark.parametrize("given", [{"size": 6}, {"size": 6, "x": 7, "seed": 1}])
def test_a_population_tells_the_simulator_its_entry_sizes(make_env, given):
    agent, pop = population_agent(counts=(("x", 3), ("y", 2)))
    env, _ = make_env(agent, pop, given)
    # Added in place (repeated names overwritten, the rest kept) before the client was made:
    # the simulator's hello reply already lists the members.
    assert env.arena_options_orvanta.trainer.env.init == {**given, "x": 3, "y": 2}
    members = {"x-1", "x-2", "x-3", "y-1", "y-2"}
    assert env.get_agent_ids() == members
    assert set(env.spec["agent_ids"]) == members
    assert set(env.observation_space.spaces) == members


class _FrozenInit(dict):
    def update(self, *args, **kwargs):
        raise TypeError("initialisation values are frozen")


@pytest.mark.parametrize("case", ["no skill names", "frozen init"])
def test_construction_fails_before_contacting_the_simulator(team_host, case):
    if case == "no skill names":
        skill = Skill("solo", teacher=ReachTeacher)
        agent, _ = team_agent()
        config = client_config(agent, skill, trainer_config())
        expected = AttributeError
    else:
        agent, pop = population_agent()
        config = client_config(agent, pop, trainer_config())
        config.trainer.env.init = _FrozenInit()
        expected = TypeError
    mgr = FakeSimMgr(team_host.address)
    with pytest.raises(expected):
        EnvOrvantaMultiAgent("run-ma", mgr, "sim-ma", config)
    assert mgr.sim_get_address.calls == []


def test_constructor_takes_its_arguments_by_name(team_host):
    agent, team = team_agent()
    config = client_config(agent, team, trainer_config({"agents": ["a", "b"]}))
    mgr = FakeSimMgr(team_host.address)
    env = EnvOrvantaMultiAgent(run_id=None, sim_mgr=mgr, sim_id=0, arena_options_orvanta=config)
    try:
        assert (env.run_id, env.sim_id, env.arena_pool) == (None, 0, mgr)
    finally:
        env.close()
    assert mgr.sim_set_status.calls == [(0, SimStatus.SIM_CLIENT_DISCONNECTED)]


# --- reset ------------------------------------------------------------------------------

def test_reset_gives_observations_and_an_empty_info_per_agent(make_env):
    env = team_env(make_env)
    obs, info = env.reset(seed=3, options={"ignored": True})
    assert set(obs) == {"a", "b"}
    assert info == {"a": {}, "b": {}, "__all__": {}}
    assert len({id(v) for v in info.values()}) == 3  # each its own mapping
    assert env.observation_space.contains(obs)
    assert env.episode_number == 1
    assert set(env.prev_sim_sensors) == {"a", "b"}
    np.testing.assert_array_equal(env.prev_sim_sensors["a"]["position"], [0, 0])


# Two walkers in opposite corners: each has its own walls.
APART = {"target": [2, 2], "agents": {"a": {"start": [0, 0]}, "b": {"start": [5, 5]}}}
MASKS = {"a": [1, 0, 0, 1], "b": [0, 1, 1, 0]}  # up, down, left, right


def masks_of(obs):
    return {aid: o["action_mask"].tolist() for aid, o in obs.items()}


def test_the_first_observation_carries_each_agents_own_mask(make_env):
    agent, team = team_agent(scenarios=[APART])
    env, _ = make_env(agent, team, {"agents": ["a", "b"], "size": 6, "action_mask": True})
    obs, _ = env.reset()
    assert masks_of(obs) == MASKS
    obs = env.step({"a": 0, "b": 1})[0]  # a steps up, b down: both off their walls
    assert masks_of(obs) == {"a": [1, 1, 0, 1], "b": [1, 1, 1, 0]}


def test_random_actions_keep_to_each_agents_last_mask(make_env):
    # RLlib's environment check steps with such an action, before any policy acts.
    agent, team = team_agent(scenarios=[APART])
    env, _ = make_env(agent, team, {"agents": ["a", "b"], "size": 6, "action_mask": True})
    assert set(env.action_space_sample()) == {"a", "b"}  # nothing observed yet: any action
    env.reset()
    for masks in (MASKS, {"a": [1, 1, 0, 1], "b": [1, 1, 1, 0]}):
        drawn = [env.action_space_sample() for _ in range(200)]
        allowed = {aid: {i for i, m in enumerate(mask) if m} for aid, mask in masks.items()}
        assert {aid: {int(d[aid]) for d in drawn} for aid in masks} == allowed
        env.step({"a": 0, "b": 1})
    assert list(env.action_space_sample(["b", "__all__"])) == ["b"]


ONES = [1, 1, 1, 1]


@pytest.mark.parametrize("mask, expected", [
    ({"a": np.array(MASKS["a"], np.int8), "b": np.array(MASKS["b"], np.int8)}, MASKS),
    ({"a": np.array(MASKS["a"], np.int8)}, {"a": MASKS["a"], "b": ONES}),   # b has none: nothing masked
    (np.array([0, 1, 1, 1], np.int8), {"a": [0, 1, 1, 1], "b": [0, 1, 1, 1]}),  # one mask for all
    (None, {"a": ONES, "b": ONES}),
])
def test_the_processor_takes_a_mask_per_agent(make_env, mask, expected):
    env = team_env(make_env)
    env.reset()
    obs, _ = async_to_sync(env.drive_unit.process_sim_sensors)(env.prev_sim_sensors, mask)
    assert masks_of(obs) == expected
    # The same masks, as a simulator's info may carry them, reach the team's step.
    info = {} if mask is None else {"action_mask": mask}
    judged = async_to_sync(env.drive_unit.step)(env.prev_sim_sensors, 0.0, False, False, info, {"a": 0, "b": 0})
    assert masks_of(judged[0]) == expected


class WarmTeamCoach(TeamCoach):
    """The team is warmed up once it has taken a step."""

    judged = []

    async def compute_success_criteria(self, sensors, action):
        type(self).judged.append(action)
        return all(s["steps"][0] >= 1 for s in sensors.values())


class StepUp(Controller):
    async def compute_action(self, sensors, previous_action):
        return {aid: 0 for aid in sensors}


def test_a_coordinated_set_is_warmed_up_by_its_older_sibling(make_env):
    WarmTeamCoach.judged = []
    kids = [Skill(name, teacher=ReachTeacher) for name in ("a", "b")]
    team = SkillCoordinatedSet("team", skills=kids, coach=WarmTeamCoach, needs_warmup=True, scenarios=CORNER)
    pick = SkillSelector("pick", children=["up", "team"], impl=ReachTeacher)
    agent = Agent("squad", sensors=sensors(), nodes=[*kids, SkillController("up", controller=StepUp), team, pick],
                  top_skill="pick")
    env, _ = make_env(agent, team, {"agents": ["a", "b"], "size": 6, "action_mask": True})
    obs, info = env.reset()
    # Judged first with no action at all, then after the sibling's step up.
    assert WarmTeamCoach.judged == [{"a": None, "b": None}, {"a": 0, "b": 0}]
    assert {aid: s["position"].tolist() for aid, s in env.prev_sim_sensors.items()} == {"a": [0, 2], "b": [0, 2]}
    assert masks_of(obs) == {"a": [1, 1, 0, 1], "b": [1, 1, 0, 1]}
    assert info == {"a": {}, "b": {}, "__all__": {}}


# --- step with the real coordinated processor --------------------------------------------

@pytest.mark.parametrize("kind", ["set", "population"])
def test_passes_rllibs_multi_agent_checks(make_env, kind):
    from ray.rllib.utils.pre_checks.env import check_multiagent_environments

    if kind == "set":
        agent, skill = team_agent()
        init = {"agents": ["a", "b"], "size": 6}
    else:
        agent, skill = population_agent(counts=(("x", 2), ("y", 1)))
        init = {"size": 6}
    env, _ = make_env(agent, skill, init)
    check_multiagent_environments(env)


class ClientSpy:
    """Passes calls to the real client and keeps what `step` sent and got."""

    def __init__(self, client):
        self.client = client
        self.sent, self.results = [], []

    def __getattr__(self, name):
        return getattr(self.client, name)

    async def step(self, action):
        self.sent.append(action)
        result = await self.client.step(action)
        self.results.append(result)
        return result


def test_a_step_runs_the_coach_action_through_the_simulator(make_env, sink):
    env = team_env(make_env, max_steps=2)
    env.reset()
    spy = env.client = ClientSpy(env.client)
    before = env.prev_sim_sensors
    obs, reward, terminated, truncated, info = env.step({"a": LEFT, "b": LEFT})
    assert spy.sent == [env.prev_action] and spy.sent[0] is env.prev_action
    assert info is spy.results[0][4]  # the simulator's own info, not one per agent
    assert set(obs) == set(reward) == {"a", "b"}
    assert terminated == {"a": False, "b": False, "__all__": False}
    assert truncated == {"a": False, "b": False, "__all__": False}
    assert env.prev_sim_sensors is not before
    np.testing.assert_array_equal(env.prev_sim_sensors["b"]["steps"], [1])
    assert sink.episode_ends() == []

    # The simulator cuts the episode at its step limit: RLlib is told, so it resets.
    _, _, terminated, truncated, _ = env.step({"a": LEFT, "b": LEFT})
    assert spy.results[-1][3] is True
    assert truncated == {"a": True, "b": True, "__all__": True} and terminated["__all__"] is False
    async_to_sync(env._settle_episode_end)()  # the next call would finish the records
    assert sink.episode_ends() == [("f1", "end_frame"), ("Training", "episode_end")]
    env.reset()
    env.step({"a": LEFT, "b": LEFT})


def test_an_episode_ends_when_the_coach_says_the_team_is_done(make_env, sink):
    agent, team = team_agent(scenarios=[{"start": [0, 0], "target": [0, 1]}])
    env, _ = make_env(agent, team, {"agents": ["a", "b"], "size": 6})
    env.reset()
    _, _, terminated, truncated, _ = env.step({"a": 0, "b": 0})  # both step up onto the target
    assert terminated == {"a": True, "b": True, "__all__": True}
    assert truncated["__all__"] is False
    async_to_sync(env._settle_episode_end)()
    ends = [r for r in sink.records if r[1] in ("end_frame", "episode_end")]
    assert [(c, s) for c, s, _ in ends] == [("f1", "end_frame"), ("Training", "episode_end")]
    assert isinstance(ends[0][2], str)  # the frame array travels as text
    assert ends[1][2] is env.prev_orvanta_obs and set(ends[1][2]) == {"a", "b"}


class NumpyCoach(TeamCoach):
    async def is_compute_done(self, sensors, action):
        return np.bool_(await super().is_compute_done(sensors, action))


def test_team_verdicts_reach_rllib_as_bools(make_env):
    agent, team = team_agent(scenarios=[{"start": [0, 0], "target": [0, 2]}], coach=NumpyCoach)
    env, _ = make_env(agent, team, {"agents": ["a", "b"], "size": 6})
    env.reset()
    for expected in (False, True):
        _, _, terminated, truncated, _ = env.step({"a": 0, "b": 0})
        assert terminated == {"a": expected, "b": expected, "__all__": expected}
        assert all(type(v) is bool for v in (*terminated.values(), *truncated.values()))


# --- the step's bookkeeping, with scripted team verdicts -----------------------------------

class ScriptedTeam:
    """A coordinated processor whose team verdicts follow a script.

    A verdict is a mapping with the "__all__" values of "success", "terminated" and
    "truncated"; `missing` names mappings returned without "__all__".
    """

    def __init__(self, agent_ids, verdicts):
        self.ids = sorted(agent_ids)
        self.verdicts = list(verdicts)
        self.calls = []

    async def process_action(self, sim_sensors, orvanta_obs, action, sim_action_mask=None, unsquash_actions=True):
        self.calls.append(("process_action", sim_sensors, orvanta_obs, action))
        return {aid: LEFT for aid in self.ids}

    async def step(self, sim_sensors, sim_reward, sim_terminated, truncated, info, action):
        self.calls.append(("step", sim_sensors, action))
        verdict = self.verdicts.pop(0)
        done = verdict.get("terminated", False)
        flags = {}
        for name in ("success", "terminated", "truncated"):
            flags[name] = {aid: done if name == "terminated" else False for aid in self.ids}
            if name not in verdict.get("missing", ()):
                flags[name]["__all__"] = verdict.get(name, False)
        obs = {aid: sim_sensors[aid] for aid in self.ids}
        sdk = {aid: dict(sim_sensors[aid]) for aid in self.ids}
        reward = {aid: 0.25 for aid in self.ids}
        return obs, sdk, reward, flags["success"], flags["terminated"], flags["truncated"]

    async def reset(self):
        pass


def scripted(env, *verdicts):
    processor = ScriptedTeam(env.get_agent_ids(), verdicts)
    env.drive_unit = processor
    return processor


S, T = {"success": True}, {"terminated": True}
ST = {"success": True, "terminated": True}
NONE = {}


@pytest.mark.parametrize("start, verdicts, counter, ends", [
    (0, [ST], 1, 1),          # success is counted first, even when the team is also done
    (0, [T], 0, 1),           # never below 0
    (3, [T], 2, 1),
    (0, [S, S], 2, 0),        # success alone does not end the episode
    (4, [NONE, NONE], 4, 0),
    (0, [{"truncated": True}], 0, 1),
])
def test_success_counter_and_episode_end(make_env, sink, start, verdicts, counter, ends):
    env = team_env(make_env)
    env.reset()
    env.success_counter = start
    scripted(env, *verdicts)
    for _ in verdicts:
        _, reward, terminated, truncated, _ = env.step({"a": 0, "b": 1})
        assert reward == {"a": 0.25, "b": 0.25}
    assert env.get_success_rate() == counter
    async_to_sync(env._settle_episode_end)()
    assert sink.episode_ends() == [("f1", "end_frame"), ("Training", "episode_end")] * ends


def test_the_processor_sees_the_previous_observation_and_its_own_action(make_env):
    env = team_env(make_env)
    env.reset()
    processor = scripted(env, NONE, NONE)
    reset_sensors, reset_obs = env.prev_sim_sensors, env.prev_orvanta_obs
    policy_action = {"a": 0, "b": 1}
    env.step(policy_action)
    name, sensors, obs, action = processor.calls[0]
    assert name == "process_action"
    assert sensors is reset_sensors and obs is reset_obs and action is policy_action
    step_call = processor.calls[1]
    assert step_call[2] is env.prev_action == {"a": LEFT, "b": LEFT}
    assert step_call[1] is env.prev_sim_sensors
    env.step(policy_action)
    assert processor.calls[2][1] is step_call[1]  # the next step starts from this step's sensors


@pytest.mark.parametrize("verdict, remembered", [
    ({"missing": ("success",)}, False),
    ({"missing": ("terminated",)}, False),
    ({"missing": ("truncated",)}, True),          # looked up only after the sensors were kept
    ({"success": True, "missing": ("terminated", "truncated")}, True),
])
def test_a_verdict_without_all_fails_the_step(make_env, sink, verdict, remembered):
    env = team_env(make_env)
    env.reset()
    scripted(env, verdict)
    before = env.prev_sim_sensors
    with pytest.raises(KeyError, match="__all__"):
        env.step({"a": 0, "b": 0})
    assert env.prev_action == {"a": LEFT, "b": LEFT}
    assert (env.prev_sim_sensors is not before) == remembered


def test_a_simulator_step_error_ends_the_teams_episode_where_it_stands(make_env):
    # The simulator's own error on a step: the episode ends truncated for
    # every member, on the observation it stood at, and is counted for the
    # driver; nothing is raised into RLlib's vectorisation.
    agent, team = team_agent(scenarios=CORNER)
    env, _ = make_env(agent, team, {"agents": ["a", "b"], "size": 6, "fail_on_step": 1})
    first, _ = env.reset()
    before = env.prev_sim_sensors
    obs, rewards, terminateds, truncateds, _ = env.step({"a": LEFT, "b": LEFT})
    assert obs is first and rewards == {"a": 0.0, "b": 0.0}
    assert truncateds == {"a": True, "b": True, "__all__": True} and not terminateds["__all__"]
    assert env.prev_sim_sensors is before and env.success_counter == 0
    (tally,) = env._own_errors.tallies.values()
    assert tally.failed == 1 and "injected failure on step 1" in tally.last_failure
    # A row an earlier simulator gone bad began, which this one has met all
    # but once itself: the team stops on the scenario's fault, asking its
    # simulator nothing more.
    own = env._own_errors
    own.row, own.row_simulators, own.own_row, own.gone_bad = (
        2 * IN_A_ROW - 1, ["sim-gone", env.sim_id], IN_A_ROW - 1, ["sim-gone"])
    env.reset()
    env.step({"a": LEFT, "b": LEFT})
    assert f"failed a step in {2 * IN_A_ROW} episodes in a row" in str(env.scenario_fault)
    asked = []
    env.client.step = lambda *args: asked.append(args)
    obs, rewards, terminateds, truncateds, _ = env.step({"a": LEFT, "b": LEFT})
    assert truncateds == {"a": True, "b": True, "__all__": True} and rewards == {"a": 0.0, "b": 0.0}
    assert env.reset()[1].keys() == {"a", "b", "__all__"} and asked == []
