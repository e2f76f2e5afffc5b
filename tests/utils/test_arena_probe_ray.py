"""validate_env on real environments: EnvOrvanta over GridReach (and a
GridReach whose action mask changes mid-episode), EnvOrvantaMultiAgent over
TeamReach, each simulator started by a real SimMgrActor on the session's Ray."""
import asyncio
import collections
import logging
import os
import sys
from pathlib import Path

import numpy as np
import pytest

import orvanta_core
from orvanta_core import settings
from orvanta_core.agent import Agent, Skill, SkillCoordinatedSet, SkillTeacher
from orvanta_core.config import TrainerConfig
from orvanta_train.env.arena import EnvOrvanta
from orvanta_train.env.arena_pool import SimMgrActor
from orvanta_train.utils import arena_probe
from orvanta_train.utils.arena_probe import validate_env

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "env"))
import test_arena_many_support as team_support  # noqa: E402
import test_arena_support as grid_support  # noqa: E402

pytestmark = pytest.mark.ray

GRID_SIM = "orvanta_core.sim.toy:GridReach"
TEAM_SIM = "orvanta_core.sim.toy:TeamReach"
SHIFTING_SIM = "test_arena_probe_sims:ShiftingMaskReach"
WARMING_SIM = "test_arena_probe_sims:WarmingReach"
# Opposite corners: every episode takes at least 6 (grid) or 8 (team) steps.
TEAM_SCENARIO = {"start": [0, 0], "target": [4, 4]}


@pytest.fixture(scope="module")
def managers(ray_local, tmp_path_factory):
    """simulator ("module:Class") -> a simulator manager serving it."""
    made = {}

    def get(simulator):
        if simulator not in made:
            config = TrainerConfig.model_validate({
                "active_working_directory": str(tmp_path_factory.mktemp("probe-sims")),
                "env": {"simulator": simulator}})
            if simulator.startswith("test_arena_probe_sims:"):
                # This test directory must be importable in the simulator process.
                paths = [str(HERE), str(Path(orvanta_core.__file__).resolve().parents[1]),
                         os.environ.get("PYTHONPATH", "")]
                made[simulator] = (ray_local.remote(SimMgrActor)
                                   .options(num_cpus=0, runtime_env={"env_vars": {
                                       "PYTHONPATH": os.pathsep.join(p for p in paths if p)}})
                                   .remote(config, run_id=settings.RUN_ID,
                                           work_dir=config.active_working_directory))
            else:
                made[simulator] = SimMgrActor.create_actor(config)
        return made[simulator]

    yield get
    for mgr in made.values():
        ray_local.get(mgr.stop_all.remote())
        ray_local.kill(mgr)


@pytest.fixture
def grid_env(managers, ray_local):
    """An EnvOrvanta of one learned skill on a fresh simulator."""
    envs = []

    def make(teacher=None, init=None, simulator=GRID_SIM):
        mgr = managers(simulator)
        agent, skill = grid_support.single_agent(teacher)
        # Built as the pre-check builds it.
        env = EnvOrvanta("run-probe", mgr, ray_local.get(mgr.create.remote()),
                         grid_support.client_config(agent, skill, init, validate_env=True))
        envs.append(env)
        return env

    yield make
    for env in envs:
        env.close()


@pytest.fixture
def team_env(managers, ray_local):
    """An EnvOrvantaMultiAgent of the coordinated set "team" (children a and b)."""
    arena_many = pytest.importorskip("orvanta_train.env.arena_many")
    envs = []

    def make(teacher=team_support.ReachTeacher):
        mgr = managers(TEAM_SIM)
        kids = [Skill(name, teacher=teacher) for name in ("a", "b")]
        team = SkillCoordinatedSet("team", skills=kids, coach=team_support.TeamCoach, scenarios=[TEAM_SCENARIO])
        agent = Agent("squad", sensors=team_support.sensors(), nodes=[*kids, team], top_skill="team")
        trainer = team_support.trainer_config({"agents": ["a", "b"], "size": 5, "seed": 7}, TEAM_SIM)
        env = arena_many.EnvOrvantaMultiAgent("run-probe", mgr, ray_local.get(mgr.create.remote()),
                                              team_support.client_config(agent, team, trainer))
        envs.append(env)
        return env

    yield make
    for env in envs:
        env.close()


def watch_steps(env):
    """Episode number -> the (done, truncated) values of its steps, as validation saw them."""
    dones = collections.defaultdict(list)
    original = env._step

    async def step(action):
        episode = env.episode_number
        result = await original(action)
        dones[episode].append((result[2], result[3]))
        return result

    env._step = step
    return dones


def run(env):
    return asyncio.run(validate_env(env))


def named_keys(verdict):
    """key named by each error -> how many errors name it; every error a type mismatch."""
    assert all(str(e).startswith("Type Mismatch, Expected '") for e in verdict[1])
    return collections.Counter(str(e).split("'")[1] for e in verdict[1])


def probe_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == arena_probe.__name__ and r.levelno == logging.WARNING]


# --- single skill -----------------------------------------------------------------------------------

def test_a_grid_env_with_a_consistent_teacher_is_valid(grid_env):
    env = grid_env(init={"action_mask": True})
    dones = watch_steps(env)
    assert run(env) == (True, [])
    assert env.episode_number == 3 and sorted(dones) == [1, 2, 3]
    # Each episode ran until the environment reported done or truncated (or the step limit).
    assert all(True in d[-1] or len(d) == 1000 for d in dones.values())
    assert all(not any(done or truncated for done, truncated in d[:-1]) for d in dones.values())


class IntRewardTeacher(SkillTeacher):
    """Reward 1 (an int) from step 2 on, the simulator's float before."""

    async def compute_reward(self, obs, action, sim_reward):
        return 1 if obs["steps"][0] >= 2 else sim_reward


class DistanceTeacher(SkillTeacher):
    """Adds "distance": a NumPy float before step 2, a Python float after."""

    async def transform_sensors(self, obs, action):
        distance = np.abs(obs["position"] - obs["target"]).sum()
        return {**obs, "distance": float(distance) if obs["steps"][0] >= 2 else distance}


class NumpySuccessTeacher(SkillTeacher):
    """No success: a bool before step 3, a NumPy bool after (a true one would
    also end the episode, and the episode's done flag would change type too)."""

    async def compute_success_criteria(self, obs, action):
        return False if obs["steps"][0] < 3 else np.bool_(False)


@pytest.mark.parametrize("teacher, keys", [
    (IntRewardTeacher, {"teacher_reward"}),             # the environment hands it on as a float, unchanged
    (DistanceTeacher, {"distance"}),                    # a sensor mapping names the sensor
    (NumpySuccessTeacher, {"teacher_success_criteria"}),
], ids=["reward", "transformed-sensor", "success"])
def test_a_teacher_whose_values_change_type_is_reported(grid_env, teacher, keys):
    valid, errors = verdict = run(grid_env(teacher))
    assert valid is False and set(named_keys(verdict)) == keys


@pytest.mark.parametrize("init, steps", [
    ({"out_of_range_on_step": 3}, 3),   # out of range: the environment ends the episode
    ({"extra_sensor": True}, 1),        # an unknown sensor is out of range at once
    ({"max_steps": 4}, 4),              # the simulator truncates: not stepped past its limit
])
def test_fault_switches_end_episodes(grid_env, caplog, init, steps):
    env = grid_env(init=init)
    dones = watch_steps(env)
    with caplog.at_level(logging.WARNING, logger=arena_probe.__name__):
        valid, errors = run(env)
    assert env.episode_number == 3
    assert {e: len(d) for e, d in dones.items()} == {1: steps, 2: steps, 3: steps}
    assert probe_warnings(caplog) == []
    assert valid is True and errors == []


# The simulator's own step error, judged as training judges it: each ends its
# episode and another runs in its place; only a row of them, met again as
# often on a new simulator, stops the run.
OWN_STEP_ERRORS = {
    "step 2 of the first six episodes": (
        WARMING_SIM, {}, 9, [],
        ["Validation of skill 'reach': the simulator's step failed in 6 of 9 episodes on scenario 1 of 1 ("
         "{'target': [3, 3], 'start': [0, 0]}) (RuntimeError: still warming up (episode 6)); each of them ended "
         "there and another ran. Training ends such episodes the same way."]),
    "step 5 of every episode": (
        GRID_SIM, {"fail_on_step": 5}, 40,
        ["Validation episode 40 ended at step 5: the step failed (RuntimeError: The simulator failed a step in 40 "
         "episodes in a row on scenario 1 of 1 ({{'target': [3, 3], 'start': [0, 0]}}) of skill 'reach', on 2 "
         "simulators, none ending well between them (the last: InjectedFault: injected failure on step 5): change "
         "the scenario or the simulator)"], []),
}


@pytest.mark.parametrize("simulator, init, episodes, said, warned", OWN_STEP_ERRORS.values(), ids=OWN_STEP_ERRORS)
def test_the_simulators_own_step_error_is_judged_by_trainings_row(grid_env, caplog, simulator, init, episodes,
                                                                  said, warned):
    env = grid_env(init=init, simulator=simulator)
    with caplog.at_level(logging.WARNING, logger=arena_probe.__name__):
        valid, errors = run(env)
    assert [str(e) for e in errors] == [text.format(sim=env.sim_id) for text in said]
    assert valid is not said and env.episode_number == episodes
    assert probe_warnings(caplog) == warned


class NoRewardAfterFourSteps(SkillTeacher):
    async def compute_reward(self, obs, action, sim_reward):
        return None if obs["steps"][0] >= 4 else sim_reward


def test_a_teacher_whose_every_episode_fails_is_named_in_the_errors(grid_env):
    valid, errors = run(grid_env(NoRewardAfterFourSteps, init={"size": 8}))
    assert valid is False and len(errors) == 1
    assert str(errors[0]) == ("Validation episode 1 ended at step 4: the step failed (TypeError: `compute_reward` of "
                              "skill 'reach' returned None; expected a real number (an int, a float, a NumPy number, "
                              "an array or tensor of one number, or text that spells a number)) "
                              "(seen in 3 of 3 episodes)")
    assert isinstance(errors[0].__cause__, TypeError)


def test_a_reset_refused_once_is_said_and_one_refused_on_every_try_is_a_verdict_error(grid_env, caplog):
    """A reset the simulator refuses is asked again, as in training: accepted
    then, it is a warning; refused on every try, the episode cannot start and
    the skill cannot train, a verdict error naming the simulator's error."""
    from orvanta_core.agent import Scenario

    env = grid_env(init={"fail_on_reset": 2})
    with caplog.at_level(logging.WARNING, logger=arena_probe.__name__):
        valid, errors = run(env)
    assert valid is True and errors == []
    assert probe_warnings(caplog) == [
        "Validation of skill 'reach': the simulator refused 1 of 4 resets on scenario 1 of 1 ({'target': [3, 3], "
        "'start': [0, 0]}) (InjectedFault: injected failure on reset 2); each was asked again and accepted. "
        "Training asks again the same way."]

    env = grid_env()
    env.set_scenario(Scenario({"start": [1, 1], "target": [1, 1]}))
    dones = watch_steps(env)
    valid, errors = run(env)
    assert valid is False and len(errors) == 1, errors
    assert str(errors[0]) == (
        "Validation episode 1 could not start: the reset failed (RuntimeError: The simulator refused 40 resets in a "
        "row on a scenario that is none of the skill's ({'start': [1, 1], 'target': [1, 1]}) of skill 'reach', on 2 "
        "simulators (the last: ValueError: scenario start and target of 'agent' coincide: [1.0, 1.0]): change the "
        "scenario or the simulator so that its episodes can start)")
    assert env.episode_number == 1 and list(dones) == []


class RaisesInItsHooks(SkillTeacher):
    """Fails in one of the hooks the processor calls on every step."""

    hook = "compute_reward"

    async def compute_reward(self, obs, action, sim_reward):
        if self.hook == "compute_reward":
            return obs["dist"]
        return 0.0

    async def compute_termination(self, obs, action):
        if self.hook == "compute_termination":
            raise KeyError("dist")
        return False


@pytest.mark.parametrize("hook", ["compute_reward", "compute_termination"])
def test_a_hook_that_raises_is_named_with_the_users_line(grid_env, hook):
    teacher = type("Raises", (RaisesInItsHooks,), {"hook": hook})
    valid, errors = run(grid_env(teacher))
    assert valid is False and len(errors) == 1, errors
    text = str(errors[0])
    assert text.startswith(f"Validation episode 1 ended at step 1: the step failed (KeyError: 'dist'. Raised in "
                           f"`{hook}` of skill 'reach', at {__file__}, line "), text
    assert text.endswith(") (seen in 3 of 3 episodes)"), text


@pytest.mark.parametrize("mask_as, keys, warned", [
    ("list", {"sim_action_mask"}, False),   # a list where arrays were: one error per list
    ("int64", set(), False),                # same shape, other element type: fine
    ("wide", set(), True),                  # the processor refuses it at that step, naming the mask
])
def test_a_simulator_whose_action_mask_changes_mid_episode(grid_env, caplog, mask_as, keys, warned):
    env = grid_env(init={"action_mask": True, "mask_as": mask_as, "mask_from_step": 2}, simulator=SHIFTING_SIM)
    with caplog.at_level(logging.WARNING, logger=arena_probe.__name__):
        verdict = run(env)
    if not warned:
        assert set(named_keys(verdict)) == keys and verdict[0] == (not keys)
    if mask_as == "list":
        assert all("(type: '<class 'numpy.ndarray'>'), got: 'sim_action_mask'=" in str(e) and
                   str(e).endswith("(type: '<class 'list'>')") for e in verdict[1])
    assert probe_warnings(caplog) == []
    # A mask of another shape is refused at the step that brings it, as the simulator's.
    if warned:
        assert verdict[0] is False and len(verdict[1]) == 1
        assert str(verdict[1][0]).startswith("Validation episode 1, at step 2 from simulator "), verdict[1]
        assert ("the simulator's info key 'action_mask' holds a mask of shape (2, 2), but the action space "
                "Discrete(4) takes a mask of shape (4,)") in str(verdict[1][0])


# --- coordinated set ------------------------------------------------------------------------------

def test_a_team_env_runs_each_episode_until_the_whole_team_is_done(team_env):
    env = team_env()
    dones = watch_steps(env)
    assert run(env) == (True, [])
    assert sorted(dones) == [1, 2, 3]
    for episode in dones.values():
        # Per-agent mappings; only the team's "__all__" verdicts end the episode.
        assert len(episode) >= 8
        assert all(d["__all__"] is t["__all__"] is False for d, t in episode[:-1])
        assert True in (episode[-1][0]["__all__"], episode[-1][1]["__all__"]) or len(episode) == 1000


class TeamDistanceTeacher(team_support.ReachTeacher):
    async def transform_sensors(self, obs, action):
        distance = np.abs(obs["position"] - obs["target"]).sum()
        return {**obs, "distance": float(distance) if obs["steps"][0] >= 2 else distance}


def test_a_team_member_sensor_that_changes_type_is_named(team_env):
    valid, errors = verdict = run(team_env(TeamDistanceTeacher))
    # Sensors by agent, then by name: the message names the sensor only.
    assert valid is False and set(named_keys(verdict)) == {"distance"}
    assert "got: 'distance'=" in str(errors[0]) and "(type: '<class 'float'>')" in str(errors[0])
