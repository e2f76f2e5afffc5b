"""EnvMgr: the "orvanta" registration and environment creation with a real simulator
manager, and a short multi-agent RLlib run through the registered creator."""
import logging
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_arena_many_support import (  # noqa: E402
    GRID_SIM,
    FirstMoveCoach,
    TEAM_SIM,
    ReachTeacher,
    children_of,
    orvanta_entry,
    population_agent,
    sensors,
    single_agent,
    team_agent,
    trainer_config,
)

from orvanta_core.agent import Agent, Controller, SkillController, SkillSelector  # noqa: E402
from orvanta_core.networking import client as networking_client  # noqa: E402
from orvanta_core.networking.client import SimulatorError  # noqa: E402
from orvanta_core.networking.sim_status import SimStatus  # noqa: E402
from orvanta_train.env import arena, arena_factory  # noqa: E402
from orvanta_train.env.arena import EnvOrvanta  # noqa: E402
from orvanta_train.env.arena_factory import EnvMgr  # noqa: E402
from orvanta_train.env.arena_many import EnvOrvantaMultiAgent  # noqa: E402
from orvanta_train.env.env_faults import ScenarioRefused  # noqa: E402
from ray.rllib.env.env_context import EnvContext  # noqa: E402
from ray.tune.registry import ENV_CREATOR, _global_registry, register_env  # noqa: E402

TEAM_INIT = {"agents": ["a", "b"], "size": 4}
GRID_INIT = {"size": 4}


class Stay(Controller):
    async def compute_action(self, sensors, previous_action):
        return 0


def selector_over_controllers():
    kids = [SkillController(name, controller=Stay) for name in ("up", "down")]
    sel = SkillSelector("pick", children=["up", "down"], impl=ReachTeacher)
    return Agent("chooser", sensors=sensors(), nodes=[*kids, sel], top_skill="pick"), sel


# --- registration ------------------------------------------------------------------------

@pytest.mark.ray
def test_construction_owns_the_orvanta_name(ray_local):
    # Tune forgets earlier registrations only once they reached a running Ray, as they
    # have when the trainer builds its factory.
    register_env("some-other-env", lambda config: None)
    first = EnvMgr("run-1", "handle-1")
    assert (first.run_id, first.arena_pool) == ("run-1", "handle-1")
    creator = _global_registry.get(ENV_CREATOR, "orvanta")
    # What Tune stores is this factory's bound creator, pickled and restored.
    assert creator.__func__ is EnvMgr.create_env
    assert (creator.__self__.run_id, creator.__self__.arena_pool) == ("run-1", "handle-1")
    assert not _global_registry.contains(ENV_CREATOR, "some-other-env")

    EnvMgr("run-2", "handle-2")
    assert _global_registry.get(ENV_CREATOR, "orvanta").__self__.run_id == "run-2"


# --- creation with a real simulator manager ---------------------------------------------------

def create_in_runner_thread(factory, *args):
    """`factory.create_env(*args)` on a new thread, as an environment runner would call it.

    A thread loop made before Ray started in this process loses its wake-up pipe when
    the children Ray forks close their copy of it (the epoll set is shared), so awaiting
    an object reference there stalls; a new thread starts with a new loop.
    """
    with ThreadPoolExecutor(1) as pool:
        return pool.submit(factory.create_env, *args).result()


@pytest.fixture(scope="module")
def managers(ray_local, tmp_path_factory):
    from orvanta_train.env.arena_pool import SimMgrActor

    work = tmp_path_factory.mktemp("sims")
    handles = {sim: SimMgrActor.create_actor(trainer_config(simulator=sim, work_dir=work))
               for sim in (GRID_SIM, TEAM_SIM)}
    yield handles
    for handle in handles.values():
        ray_local.get(handle.stop_all.remote())
        ray_local.kill(handle)


def statuses(ray, mgr, sim_id):
    return [status for _, status in ray.get(mgr.get_status_log.remote(sim_id))]


def reported(ray, mgr, sim_id, status):
    """The simulator's statuses once `status` has reached the manager (reports are not
    waited for by their senders)."""
    for _ in range(300):
        seen = statuses(ray, mgr, sim_id)
        if status in seen:
            return seen
        time.sleep(0.1)
    return statuses(ray, mgr, sim_id)


def case(kind):
    """(agent, skill, simulator, env_init, expected class) of one kind of skill."""
    if kind == "single":
        return (*single_agent(), GRID_SIM, GRID_INIT, EnvOrvanta)
    if kind == "selector":
        return (*selector_over_controllers(), GRID_SIM, GRID_INIT, EnvOrvanta)
    if kind == "set":
        return (*team_agent(), TEAM_SIM, TEAM_INIT, EnvOrvantaMultiAgent)
    return (*population_agent(counts=(("x", 2),)), TEAM_SIM, {"size": 4}, EnvOrvantaMultiAgent)


@pytest.mark.ray
def test_creator_reaches_other_processes(ray_local, managers):
    mgr = managers[GRID_SIM]
    EnvMgr("run-remote", mgr)

    @ray_local.remote(num_cpus=0)
    def lookup():
        from ray.tune.registry import ENV_CREATOR, _global_registry

        creator = _global_registry.get(ENV_CREATOR, "orvanta")
        return type(creator.__self__).__name__, creator.__self__.run_id, creator.__self__.arena_pool

    name, run_id, handle = ray_local.get(lookup.remote())
    assert (name, run_id) == ("EnvMgr", "run-remote")
    assert handle._actor_id == mgr._actor_id


@pytest.mark.ray
@pytest.mark.parametrize("kind", ["single", "selector", "set", "population"])
def test_create_env_builds_the_class_the_skill_needs(ray_local, managers, caplog, kind):
    agent, skill, sim, init, expected = case(kind)
    mgr = managers[sim]
    factory = EnvMgr("run-f", mgr)
    context = EnvContext({"orvanta": orvanta_entry(agent, skill, trainer_config(init, simulator=sim)), "x": 1},
                         worker_index=0)
    with caplog.at_level(logging.DEBUG, logger=arena_factory.__name__):
        env = create_in_runner_thread(factory, context)
    try:
        assert type(env) is expected
        assert f"Creating Environment (type='{expected.__name__}', protocol='tcp-json', env_init='{init}')" in [
            r.getMessage() for r in caplog.records if r.name == arena_factory.__name__]
        assert env.sim_id == factory.sim_id and env.run_id == "run-f" and env.arena_pool is mgr
        # A copy of the skill of its own, inside its own copy of the agent.
        assert type(env.skill) is type(skill) and env.skill is not skill and env.client is not None
        assert env.agent.get_node_by_name(skill.get_name()) is env.skill and env.agent is not agent
        connected = reported(ray_local, mgr, env.sim_id, SimStatus.SIM_CLIENT_CONNECTED)
        assert connected[-1] == SimStatus.SIM_CLIENT_CONNECTED
    finally:
        env.close()
    assert reported(ray_local, mgr, env.sim_id, SimStatus.STOPPED)[-3:] == [
        SimStatus.SIM_CLIENT_CONNECTED, SimStatus.SIM_CLIENT_DISCONNECTED, SimStatus.STOPPED]


@pytest.mark.ray
def test_every_environment_gets_its_own_simulator(ray_local, managers):
    agent, skill = single_agent()
    mgr = managers[GRID_SIM]
    factory = EnvMgr("run-v", mgr)
    config = {"orvanta": orvanta_entry(agent, skill, trainer_config(GRID_INIT, simulator=GRID_SIM))}
    envs = [create_in_runner_thread(factory, EnvContext(config, worker_index=w, vector_index=v))
            for w, v in ((1, 0), (2, 3))]
    try:
        first, second = envs
        options = [env.arena_options_orvanta for env in envs]
        assert options[0].model_dump(exclude={"skill", "agent"}) == options[1].model_dump(exclude={"skill", "agent"})
        # Built from one entry, each holds a skill and agent of its own.
        assert len({id(skill), *(id(o.skill) for o in options)}) == 3
        assert len({id(agent), *(id(o.agent) for o in options)}) == 3
        assert (first.run_id, first.arena_pool) == (second.run_id, second.arena_pool) == ("run-v", mgr)
        assert first.sim_id != second.sim_id and factory.sim_id == second.sim_id
        assert first.address != second.address
        for env in envs:
            assert SimStatus.SIM_CLIENT_CONNECTED in reported(ray_local, mgr, env.sim_id,
                                                              SimStatus.SIM_CLIENT_CONNECTED)
    finally:
        for env in envs:
            env.close()


@pytest.mark.ray
def test_a_wrapper_result_is_returned_and_connected_is_reported_after_it(ray_local, managers):
    agent, skill = single_agent()
    mgr = managers[GRID_SIM]
    factory = EnvMgr("run-w", mgr)
    seen = {}

    def wrap(env):
        seen["env"] = env
        seen["statuses"] = statuses(ray_local, mgr, env.sim_id)
        return ("wrapped", env)

    config = {"orvanta": orvanta_entry(agent, skill, trainer_config(GRID_INIT, simulator=GRID_SIM))}
    result = create_in_runner_thread(factory, EnvContext(config, worker_index=0), wrap)
    env = seen["env"]
    try:
        assert result == ("wrapped", env) and isinstance(env, EnvOrvanta)
        assert SimStatus.SIM_CLIENT_CONNECTED not in seen["statuses"]
        assert SimStatus.SIM_CLIENT_CONNECTED in reported(ray_local, mgr, env.sim_id, SimStatus.SIM_CLIENT_CONNECTED)
    finally:
        env.close()


class _RecordingMgr:
    """A manager whose `create` answers None; records what it is asked."""

    def __init__(self):
        self.calls = []

    def create(self, node_id=None, owner=None):
        self.calls.append(("create", node_id))
        return None

    def sim_set_status(self, sim_id, status):
        self.calls.append(("sim_set_status", sim_id, status))

    def get_calls(self):
        return self.calls


@pytest.mark.ray
@pytest.mark.parametrize("with_entry, error, calls", [
    (False, AttributeError, []),           # validated as an empty record: no trainer to read
    (True, AssertionError, [("create",)]),  # the manager had no simulator to give
])
def test_creation_stops_before_building_anything(ray_local, monkeypatch, with_entry, error, calls):
    built = []
    monkeypatch.setattr(arena_factory, "EnvOrvanta", lambda *args: built.append(args))
    mgr = ray_local.remote(num_cpus=0)(_RecordingMgr).remote()
    factory = EnvMgr("run-none", mgr)
    agent, skill = single_agent()
    config = {"orvanta": orvanta_entry(agent, skill, trainer_config(GRID_INIT))} if with_entry else {}
    with pytest.raises(error) as raised:
        factory.create_env(EnvContext(config, worker_index=0))
    if error is AssertionError:
        assert raised.value.args == ()
        assert factory.sim_id is None
    assert built == []
    # The simulator is asked for on the node of the process that builds the environment.
    here = ray_local.get_runtime_context().get_node_id()
    assert ray_local.get(mgr.get_calls.remote()) == [(c[0], here) for c in calls]
    ray_local.kill(mgr)


def actor_pid(ray, mgr):
    return ray.get(mgr.__ray_call__.remote(lambda self: os.getpid()))


class Refused(Exception):
    pass


def _refuse(*args):
    raise Refused("no environment today")


# Where a build fails: how to make it fail there, and whether a client was made by then.
FAILED_BUILDS = {
    "processor": (lambda mp: mp.setattr(arena, "make_drive_unit", _refuse), True),
    "first scenario": (lambda mp: None, True),  # the simulator refuses the skill's scenario
    "wrapper": (lambda mp: None, True),
    "population entries": (lambda mp: None, False),  # before any connection
}


@pytest.mark.ray
@pytest.mark.parametrize("where", FAILED_BUILDS)
def test_a_failed_build_releases_its_simulator(ray_local, managers, monkeypatch, where):
    break_it, connects = FAILED_BUILDS[where]
    break_it(monkeypatch)
    made = []
    make = networking_client.make
    monkeypatch.setattr(networking_client, "make", lambda *args: made.append(make(*args)) or made[-1])
    if where == "population entries":
        agent, skill = population_agent(counts=(("x", 2),))
        monkeypatch.setattr(skill, "get_skills", _refuse)
        sim, init = TEAM_SIM, {"size": 4}
    else:
        agent, skill = single_agent()
        sim, init = GRID_SIM, GRID_INIT
        if where == "first scenario":
            skill.get_current_scenario = lambda: {"target": [99, 99]}
    mgr = managers[sim]
    pid = actor_pid(ray_local, mgr)
    before = set(children_of(pid))
    factory = EnvMgr("run-fail", mgr)
    context = EnvContext({"orvanta": orvanta_entry(agent, skill, trainer_config(init, simulator=sim))},
                         worker_index=0)
    wrapper = _refuse if where == "wrapper" else None
    # A refused first scenario is the scenario's fault, caused by the simulator's error.
    expected = RuntimeError if where == "first scenario" else Refused
    with pytest.raises(expected) as err:
        create_in_runner_thread(factory, context, wrapper)
    if where == "first scenario":
        assert isinstance(err.value, ScenarioRefused) and isinstance(err.value.__cause__, SimulatorError)
    # The client it made is closed, the simulator reported disconnected and stopped,
    # and the build's own error is what the caller sees.
    assert len(made) == (1 if connects else 0)
    assert all(client._writer is None for client in made)
    assert statuses(ray_local, mgr, factory.sim_id)[-2:] == [SimStatus.SIM_CLIENT_DISCONNECTED, SimStatus.STOPPED]
    assert set(children_of(pid)) == before


@pytest.mark.ray
def test_rebuilt_environments_leave_only_live_simulators(ray_local, managers):
    agent, skill = single_agent()
    mgr = managers[GRID_SIM]
    pid = actor_pid(ray_local, mgr)
    before = set(children_of(pid))
    factory = EnvMgr("run-rebuild", mgr)
    context = EnvContext({"orvanta": orvanta_entry(agent, skill, trainer_config(GRID_INIT, simulator=GRID_SIM))},
                         worker_index=0)
    live = [create_in_runner_thread(factory, context) for _ in range(2)]
    try:
        for _ in range(8):  # an environment runner recreating its environment, again and again
            live.pop(0).close()
            live.append(create_in_runner_thread(factory, context))
            live[-1].reset()
        assert len(set(children_of(pid)) - before) == len(live)
    finally:
        for env in live:
            env.close()
    assert set(children_of(pid)) == before


# --- one short multi-agent training run through the registered creator ---------------------------

def _next_scenario(train_result, env, env_context):
    return {"start": [0, 0], "target": [1, 1]}


@pytest.fixture
def support_by_value():
    """The teachers of these tests live in a module the runners cannot import: send them by value."""
    import ray.cloudpickle

    import test_arena_many_support

    ray.cloudpickle.register_pickle_by_value(test_arena_many_support)
    yield
    ray.cloudpickle.unregister_pickle_by_value(test_arena_many_support)


@pytest.mark.ray
def test_rllib_trains_a_coordinated_set_on_the_registered_environment(ray_local, managers, support_by_value):
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.algorithms.ppo.ppo_catalog import PPOCatalog
    from ray.rllib.core.rl_module.marl_module import MultiAgentRLModuleSpec
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec
    from ray.rllib.policy.policy import PolicySpec

    from orvanta_train.model import maskednet

    agent, team = team_agent(coach=FirstMoveCoach)
    mgr = managers[TEAM_SIM]
    EnvMgr("run-rllib", mgr)
    init = {"agents": ["a", "b"], "size": 4, "max_steps": 15, "action_mask": True}
    module = SingleAgentRLModuleSpec(module_class=maskednet.TorchActionMask, catalog_class=PPOCatalog,
                                     model_config_dict={"fcnet_hiddens": [32], "_disable_preprocessor_api": True})
    config = (
        PPOConfig()
        .environment("orvanta", env_config={"orvanta": orvanta_entry(agent, team, trainer_config(init))},
                     env_task_fn=_next_scenario)
        .framework("torch")
        .experimental(_disable_preprocessor_api=True, _enable_new_api_stack=True)
        .rollouts(num_rollout_workers=1, rollout_fragment_length=100)
        .resources(num_learner_workers=0, num_cpus_per_worker=0)
        .multi_agent(policies={"a": PolicySpec(), "b": PolicySpec()},
                     policy_mapping_fn=lambda agent_id, *args, **kwargs: agent_id)
        .rl_module(rl_module_spec=MultiAgentRLModuleSpec(module_specs=module))
        .training(train_batch_size_per_learner=200, sgd_minibatch_size=50, num_sgd_iter=2,
                  model={"_disable_preprocessor_api": True, "fcnet_hiddens": [32]})
    )
    algo = config.build()
    try:
        for _ in range(2):
            result = algo.train()
        assert result["num_env_steps_sampled"] >= 400
        assert np.isfinite(result["episode_reward_mean"])
        # The environment lives in the remote runner, built there by the registered creator.
        seen = [r for r in algo.workers.foreach_env(
            lambda env: (type(env).__name__, sorted(env.get_agent_ids()), env.episode_number,
                         env.get_task(), env.sim_id)) if r]
        (name, ids, episodes, task, sim_id), = [item for items in seen for item in items]
        assert (name, ids) == ("EnvOrvantaMultiAgent", ["a", "b"]) and episodes > 1
        # No move walked into a wall: the masking policy saw every walker's walls from the
        # first step of every episode, and RLlib's environment check (the first episode's
        # first step) drew its random action within the masks.
        [(first_moves, into_walls, moves, any_into_walls)] = [item for items in algo.workers.foreach_env(
            lambda env: tuple(getattr(type(env.drive_unit.coach), name)
                              for name in ("first_moves", "into_walls", "moves", "any_into_walls"))) if items
            for item in items]
        assert first_moves >= 2 * (episodes - 1) and moves >= 2 * 400
        assert (into_walls, any_into_walls) == (0, 0)
        assert task == {"start": [0, 0], "target": [1, 1]}
        assert SimStatus.SIM_CLIENT_CONNECTED in reported(ray_local, mgr, sim_id, SimStatus.SIM_CLIENT_CONNECTED)
    finally:
        algo.stop()
