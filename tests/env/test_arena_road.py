"""The one road from EnvOrvanta to its simulator, with a real SimMgrActor and
real simulator processes: a simulator that dies (SIGKILL) or hangs (SIGSTOP,
past the request time-out) under any request is replaced with one that holds
the environment's scenario and render mode; a step that meets it loses its
episode and the next reset goes on; closing stops whatever is left; a
simulator that can never start still fails the environment, after a bounded
number of tries."""
import os
import signal
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from orvanta_train.env import arena
from orvanta_train.env.env_faults import ScenarioRefused

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_arena_support import (  # noqa: E402,F401  (fixtures)
    client_config,
    env_records,
    manager,
    new_sim,
    pid_alive,
    records,
    sim_pid,
    single_agent,
    teacher_class,
    walker_class,
    warmup_agent,
)

pytestmark = pytest.mark.ray

ROOT = Path(__file__).resolve().parents[2]
TIMEOUT_S = 1.0
RIGHT = 3
MOVED = {"target": [1, 4], "start": [4, 0]}
FAULTS = {"dies": signal.SIGKILL, "hangs": signal.SIGSTOP}


@pytest.fixture
def road_env(manager, new_sim, ray_local):
    """An environment (request time-out 1 s) and a way to strike its simulator."""
    envs = []

    def make(sim_id=None, agent_and_skill=None, init=None):
        env = arena.EnvOrvanta("run-road", manager, sim_id or new_sim(),
                               client_config(*(agent_and_skill or single_agent()), init,
                                             sim_request_timeout_s=TIMEOUT_S))
        envs.append(env)
        return env

    yield make
    for env in envs:
        env.close()


def strike(ray, manager, sim_id, fault):
    pid = sim_pid(ray, manager, sim_id)
    os.kill(pid, FAULTS[fault])
    return pid


def gone_soon(pid, within=20.0):
    deadline = time.monotonic() + within
    while pid_alive(pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    return not pid_alive(pid)


def sim_target(env):
    """The target the simulator set up its episode with (its raw sensors)."""
    return np.asarray(env.prev_sim_sensors["target"]).reshape(-1).tolist()


# What each road does; the environment then resets, and the simulator it
# resets is a new one holding the environment's scenario.
ROADS = {
    "set_task": lambda env: env.set_task(MOVED),
    "set_scenario": lambda env: env.set_scenario(MOVED),
    "set_render_mode": lambda env: env.set_render_mode("text"),
    "reset": lambda env: env.reset(),
    "render": lambda env: env.render(),
}


@pytest.mark.parametrize("fault", list(FAULTS))
@pytest.mark.parametrize("road", list(ROADS))
def test_a_lost_simulator_is_replaced_with_the_environments_state(road_env, manager, ray_local, fault, road, caplog):
    env = road_env()
    env.set_render_mode("text")
    env.set_task(MOVED)
    env.reset()
    old = env.sim_id
    pid = strike(ray_local, manager, old, fault)

    ROADS[road](env)  # no error: the environment mends it

    assert env.sim_id != old and env.current_scenario == MOVED
    assert f"Simulator {old!r} was lost during" in caplog.text
    env.reset()
    assert sim_target(env) == MOVED["target"]
    env.step(env.action_space.sample())
    assert isinstance(env.render(), str)  # the render mode went along
    assert gone_soon(pid)


@pytest.mark.parametrize("fault", list(FAULTS))
def test_a_step_that_meets_a_lost_simulator_ends_its_episode_and_the_next_reset_goes_on(
        road_env, manager, ray_local, fault):
    env = road_env()
    env.set_task(MOVED)
    env.reset()
    old = env.sim_id
    pid = strike(ray_local, manager, old, fault)

    with pytest.raises(OSError):  # RLlib drops the episode (and builds a new environment)
        env.step(env.action_space.sample())
    assert env.fault_count == 1  # the factory counts it as a simulator fault
    env.reset()
    assert env.sim_id != old and sim_target(env) == MOVED["target"]
    assert gone_soon(pid)


@pytest.mark.parametrize("fault", list(FAULTS))
def test_a_simulator_lost_at_an_episode_end_is_replaced_by_the_next_reset(road_env, manager, ray_local, records,
                                                                          fault):
    # The episode's last frame is asked for as the step ends, and read by the next call.
    env = road_env(agent_and_skill=single_agent(teacher_class(success_at=(1,))), init={"render": "text"})
    env.set_task(MOVED)
    env.reset()
    assert env.step(env.action_space.sample())[2] is True
    old = env.sim_id
    pid = strike(ray_local, manager, old, fault)

    env.reset()

    assert env.sim_id != old and sim_target(env) == MOVED["target"]
    assert ("Training", "episode_end") in [r[:2] for r in env_records(records)]
    assert gone_soon(pid)


@pytest.mark.parametrize("fault", list(FAULTS))
def test_a_simulator_lost_in_the_warm_up_is_replaced_by_the_next_try(road_env, manager, ray_local, fault):
    struck = []
    walker = walker_class()
    env = road_env(agent_and_skill=warmup_agent(teacher_class(success_at=(2,)), {"walk": walker},
                                                scenarios=[MOVED]))

    async def strike_once(self, sensors, previous_action):
        if not struck:
            struck.append(strike(ray_local, manager, env.sim_id, fault))
        return 3

    walker.compute_action = strike_once
    old = env.sim_id

    env.reset()  # the first try fails on the lost simulator; the next takes a new one

    assert struck and env.sim_id != old and sim_target(env) == MOVED["target"]
    assert gone_soon(struck[0])


@pytest.mark.parametrize("fault", list(FAULTS))
def test_a_simulator_lost_before_the_environment_connects_is_replaced(road_env, manager, new_sim, ray_local, fault):
    sim_id = new_sim()
    pid = strike(ray_local, manager, sim_id, fault)

    env = road_env(sim_id)

    assert env.sim_id != sim_id and env.current_scenario == single_agent()[1].get_current_scenario()
    env.reset()
    assert gone_soon(pid)


def test_a_replacement_that_refuses_the_environments_scenario_names_the_scenario(road_env, manager, ray_local):
    env = road_env()
    env.reset()
    # A scenario the lost simulator held and its replacement refuses.
    env.current_scenario = {"target": [99, 99]}
    pid = strike(ray_local, manager, env.sim_id, "dies")
    with pytest.raises(RuntimeError, match=r"^The simulator refused a scenario that is none of the skill's \(\{'target': \[99, 99\]\}\) of "
                                           r"skill '.*': ValueError: .*outside the 5x5 grid") as refused:
        env.reset()
    assert isinstance(refused.value, ScenarioRefused)
    assert gone_soon(pid)


@pytest.mark.parametrize("fault", list(FAULTS))
def test_closing_releases_a_lost_simulator(manager, new_sim, ray_local, fault):
    env = arena.EnvOrvanta("run-road", manager, new_sim(),
                           client_config(*single_agent(), sim_request_timeout_s=TIMEOUT_S))
    env.reset()
    pid = strike(ray_local, manager, env.sim_id, fault)
    started = time.monotonic()
    assert env.close() is None
    # Without waiting on the lost simulator: a hung one is given 5 s to end,
    # then killed; the rest is margin for 2 busy cores.
    assert time.monotonic() - started < 30 and not pid_alive(pid)


def test_a_simulator_that_never_starts_fails_the_environment_after_a_few_tries(ray_local, tmp_path):
    from orvanta_core.config import TrainerConfig
    from orvanta_train.env.arena_pool import SimMgrActor

    config = TrainerConfig.model_validate({"env": {"simulator": "faulty_sims:ExitsAtOnce"},
                                           "active_working_directory": str(tmp_path)})
    mgr = (ray_local.remote(SimMgrActor)
           .options(num_cpus=0, runtime_env={"env_vars": {"PYTHONPATH": os.pathsep.join(
               [str(ROOT / "src"), str(ROOT / "tests" / "sim")])}})
           .remote(config, run_id="run-never", work_dir=str(tmp_path)))
    try:
        sim_id = ray_local.get(mgr.create.remote())
        with pytest.raises(Exception, match=r"^No simulator to connect to \(sim_id 'sim-0003'\): .*exited with code 4"):
            arena.EnvOrvanta("run", mgr, sim_id, client_config(*single_agent()))
        # The third simulator tried was the last; none is left running.
        sims = ray_local.get(mgr.list_sims.remote())
        assert not any(s.get("pid") and pid_alive(s["pid"]) for s in sims)
    finally:
        ray_local.get(mgr.stop_all.remote())
        ray_local.kill(mgr)


@pytest.mark.parametrize("fault", list(FAULTS))
def test_a_team_step_that_meets_a_lost_simulator_ends_its_episode_and_the_next_reset_goes_on(
        ray_local, tmp_path, fault):
    from test_arena_many_support import TEAM_SIM, orvanta_entry, team_agent, trainer_config

    from orvanta_core.config import ClientConfig
    from orvanta_train.env.arena_many import EnvOrvantaMultiAgent
    from orvanta_train.env.arena_pool import SimMgrActor

    corner = {"start": [0, 0], "target": [5, 5]}
    trainer = trainer_config({"agents": ["a", "b"], "size": 6}, simulator=TEAM_SIM, work_dir=tmp_path)
    mgr = SimMgrActor.create_actor(trainer)
    agent, team = team_agent(scenarios=[corner])
    config = ClientConfig.model_validate(orvanta_entry(agent, team, trainer, sim_request_timeout_s=TIMEOUT_S))
    env = EnvOrvantaMultiAgent("run-road", mgr, ray_local.get(mgr.create.remote()), config)
    try:
        env.reset()
        old = env.sim_id
        pid = strike(ray_local, mgr, old, fault)
        with pytest.raises(OSError):
            env.step({"a": 2, "b": 2})
        obs, _ = env.reset()
        assert env.sim_id != old and sorted(obs) == ["a", "b"]
        env.step({"a": 2, "b": 2})
        assert gone_soon(pid)
    finally:
        env.close()
        ray_local.get(mgr.stop_all.remote())
        ray_local.kill(mgr)


# --- what is a loss, and what the environment does after one ------------------------------

@pytest.fixture
def faulty_manager(ray_local, tmp_path):
    """`make(simulator)`: a manager of the tests' misbehaving simulators
    (tests/sim/faulty_sims.py)."""
    from orvanta_core.config import TrainerConfig
    from orvanta_train.env.arena_pool import SimMgrActor

    made = []

    def make(simulator):
        config = TrainerConfig.model_validate({"env": {"simulator": f"faulty_sims:{simulator}"},
                                               "active_working_directory": str(tmp_path)})
        mgr = (ray_local.remote(SimMgrActor)
               .options(num_cpus=0, runtime_env={"env_vars": {"PYTHONPATH": os.pathsep.join(
                   [str(ROOT / "src"), str(ROOT / "tests" / "sim")])}})
               .remote(config, run_id="run-faulty", work_dir=str(tmp_path)))
        made.append(mgr)
        return mgr

    yield make
    for mgr in made:
        ray_local.get(mgr.stop_all.remote())
        ray_local.kill(mgr)


# Roads that replace a lost simulator outside a reset, in the middle of an episode.
MID_EPISODE = {name: ROADS[name] for name in ("set_task", "set_scenario", "set_render_mode", "render")}


@pytest.mark.parametrize("road", list(MID_EPISODE))
def test_a_replacement_in_the_middle_of_an_episode_ends_it_as_lost_and_the_next_reset_goes_on(
        road_env, manager, ray_local, road, caplog):
    env = road_env()
    env.set_task(MOVED)
    env.reset()
    env.step(env.action_space.sample())
    old = env.sim_id
    pid = strike(ray_local, manager, old, "dies")
    MID_EPISODE[road](env)
    assert env.sim_id != old

    # The new simulator never held the episode: the step ends it as lost (as a
    # step that meets the lost simulator does), not with the new simulator's
    # "reset must be called before step".
    with pytest.raises(ConnectionError) as err:
        env.step(env.action_space.sample())
    assert str(err.value).startswith(f"the simulator of this episode was lost (simulator {old!r}, during ")
    assert (env.fault_count, env.fault_fatal) == (1, False)  # a simulator fault, which a new environment mends

    env.reset()
    assert sim_target(env) == MOVED["target"]
    env.step(env.action_space.sample())
    assert gone_soon(pid)


def test_an_error_of_the_users_code_while_the_environment_is_built_is_named_at_once(manager, ray_local, caplog,
                                                                                     tmp_path):
    from ray.rllib.env.env_context import EnvContext

    from orvanta_core.config import TrainerConfig
    from orvanta_train.env.arena_factory import EnvMgr

    missing = tmp_path / "weights.npz"

    class ReadsItsWeights(teacher_class()):
        def __init__(self):
            self.weights = open(missing, "rb").read()

    agent, skill = single_agent(ReadsItsWeights)
    trainer = TrainerConfig.model_validate({"env": {"init": {"size": 5, "seed": 1}}})
    entry = {"id": "users-code", "agent": agent, "skill": skill, "trainer": trainer}

    def number(sim_id):
        return int(sim_id.rsplit("-", 1)[1])

    before = ray_local.get(manager.create.remote())
    ray_local.get(manager.stop.remote(before))

    with pytest.raises(FileNotFoundError, match="weights.npz"):
        EnvMgr("run-users-code", manager).create_env(EnvContext({"orvanta": entry}, worker_index=1))

    assert "was lost" not in caplog.text
    after = ray_local.get(manager.create.remote())
    assert number(after) == number(before) + 2  # the build started one simulator, none for nothing
    ray_local.get(manager.stop.remote(after))


def test_a_connection_reset_during_a_step_is_named_with_the_simulator_and_the_request(faulty_manager, ray_local):
    mgr = faulty_manager("ResetsOnStep")
    env = arena.EnvOrvanta("run-reset", mgr, ray_local.get(mgr.create.remote()),
                           client_config(*single_agent(), sim_request_timeout_s=TIMEOUT_S))
    try:
        env.reset()
        env.step(RIGHT)
        lost = env.sim_id
        with pytest.raises(ConnectionResetError) as err:
            env.step(RIGHT)
        # RLlib logs an environment's error by its first argument.
        assert err.value.args[0] == str(err.value)
        assert str(err.value).startswith(f"simulator {lost!r} at {env.address} reset the connection during 'step'")
        assert env.fault_count == 1
        env.reset()
        assert env.sim_id != lost
    finally:
        env.close()


def test_a_simulator_lost_again_when_the_request_is_asked_again_is_replaced_within_the_bound(
        faulty_manager, ray_local, tmp_path, caplog):
    mgr = faulty_manager("DiesOnResetOnce")
    env = arena.EnvOrvanta("run-again", mgr, ray_local.get(mgr.create.remote()),
                           client_config(*single_agent(), {"arm_dir": str(tmp_path)},
                                         sim_request_timeout_s=TIMEOUT_S))
    try:
        env.set_task(MOVED)
        env.reset()
        first = env.sim_id
        strike(ray_local, mgr, first, "dies")
        (tmp_path / "armed").touch()  # the simulator that replaces it dies on the reset asked again

        env.reset()

        assert (tmp_path / "struck").exists()
        assert caplog.text.count("was lost during 'reset'") == 2
        assert sim_target(env) == MOVED["target"]
        env.step(RIGHT)
    finally:
        env.close()


@pytest.mark.parametrize("restarts", [1, 2, 3])
def test_a_simulator_given_out_before_any_number_of_manager_restarts_is_replaced(ray_local, tmp_path, restarts):
    from orvanta_core.config import TrainerConfig
    from orvanta_train.env.arena_pool import MANAGER_RESTARTS, SimMgrActor

    assert restarts <= MANAGER_RESTARTS
    ray = ray_local
    mgr = SimMgrActor.create_actor(TrainerConfig.model_validate({"active_working_directory": str(tmp_path)}))
    manager_pid = lambda: ray.get(mgr.__ray_call__.remote(lambda self: os.getpid()), timeout=60)  # noqa: E731
    try:
        given = []  # one simulator given out by each manager before the last
        for _ in range(restarts):
            given.append(ray.get(mgr.create.remote()))
            assert ray.get(mgr.sim_get_address.remote(given[-1]))
            old = manager_pid()
            os.kill(old, signal.SIGKILL)
            # Calls made meanwhile reach the new manager once Ray has brought it back.
            assert manager_pid() != old
        for sim_id in given:
            assert ray.get(mgr.sim_get_address.remote(sim_id)) is None
            assert ray.get(mgr.sim_get_error.remote(sim_id)).startswith("lost with"), sim_id

        env = arena.EnvOrvanta("run-road", mgr, given[0], client_config(*single_agent()))
        try:
            assert env.sim_id not in given
            env.reset()
        finally:
            env.close()
        assert ray.get(mgr.sim_get_error.remote("sim-9999")) == "unknown simulator id"
    finally:
        ray.get(mgr.stop_all.remote())
        ray.kill(mgr)
