"""EnvOrvanta around a real simulator started by a real SimMgrActor: construction,
connection and spaces, accessors, scenarios and tasks, rendering and closing."""
import logging
import sys
from pathlib import Path

import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import Agent, Scenario, SkillController, SkillSelector
from orvanta_core.networking import client as networking_client
from orvanta_core.networking.client import SimulatorError
from orvanta_core.networking.sim_status import SimStatus
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.env import arena
from orvanta_train.env.env_faults import ScenarioRefused
from ray.rllib.env.apis.task_settable_env import TaskSettableEnv

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_arena_support import (  # noqa: E402,F401  (fixtures)
    SCENARIO,
    FakePool,
    Spy,
    client_config,
    grid_obs_space,
    make_env,
    manager,
    new_sim,
    pid_alive,
    sensors,
    sim_address,
    sim_pid,
    single_agent,
    teacher_class,
    walker_class,
)

pytestmark = pytest.mark.ray

LOGGER = "orvanta_train.env.arena"


@pytest.fixture
def enabled(monkeypatch):
    """The keyword arguments of every telemetry_historian.enable call."""
    calls = []
    monkeypatch.setattr(telemetry_historian, "enable", lambda **kw: calls.append(kw))
    return calls


# --- construction ------------------------------------------------------------------------

def test_construction_connects_sets_spaces_and_the_first_scenario(make_env, enabled, caplog):
    agent, skill = single_agent()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        env = make_env(agent, skill)

    assert isinstance(env, TaskSettableEnv)
    assert (env.episode_number, env.success_counter) == (0, 0)
    assert env.current_scenario is skill.get_current_scenario()
    assert env.current_scenario.to_json() == SCENARIO and env.scenarios_trained == [env.current_scenario]
    assert env.prev_sim_sensors is None and env.prev_orvanta_obs is None
    assert list(env.sim_sensor_space.spaces) == ["position", "target", "steps"]
    assert env.sim_action_space == orvanta_spaces.Discrete(4)
    # The simulator's spaces reach the skill, its node and the agent.
    assert skill.get_sim_sensor_space() == env.sim_sensor_space
    assert agent.get_sim_sensor_space() == env.sim_sensor_space
    assert skill.get_action_space() == orvanta_spaces.Discrete(4)
    # The environment's spaces are the training-mode processor's.
    assert type(env.drive_unit).__name__ == "SkillProcessor"
    assert env.drive_unit.context.is_training and not env.drive_unit.context.is_validating
    assert env.observation_space is env.drive_unit.get_skill_sensor_space()
    assert env.observation_space == grid_obs_space()
    assert env.action_space == orvanta_spaces.Discrete(4)
    assert env.spec["sim_id"] == env.sim_id and env.max_steps == 40
    assert env.address == env.sim_address and env.client.address == env.sim_address
    assert env.client.client_id == "env-test" and env.client.env_init == {"size": 5, "seed": 1}
    assert str(env) == f"<EnvOrvanta<{env.sim_id}>>"

    assert enabled == [{"run_id": "run-test", "moniker_mqtt": env.arena_options_orvanta.historian_moniker,
                        "topic": env.arena_options_orvanta.historian_topic,
                        "source": "sdk-rollout-worker-env-orvanta"}]
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert lines == [
        f"Initializing the Client Interface on address '{env.sim_address}'",
        f"Creating a 'tcp-json' Client Interface on address '{env.sim_address}' (run_id: run-test, "
        f"sim_id: {env.sim_id}, client_id: env-test)",
        "Setting initial scenario",
        "Scenario set",
    ]
    # The simulator runs the scenario: the episode starts where it says.
    obs, _ = env.reset()
    np.testing.assert_array_equal(env.prev_sim_sensors["position"], SCENARIO["start"])


@pytest.mark.parametrize("pool, sim_id, config, message", [
    (None, "sim-1", "config", "arena_pool is required"),
    ("pool", None, "config", "sim_id is required"),
    ("pool", "sim-1", None, "arena_options_orvanta is required"),
    ("pool", "sim-1", "mapping", "arena_options_orvanta is required"),
    (None, None, None, "arena_pool is required"),
])
def test_arguments_are_checked_before_anything_happens(enabled, pool, sim_id, config, message):
    agent, skill = single_agent()
    good = client_config(agent, skill)
    config = {"config": good, "mapping": dict(good), None: None}[config]
    pool = FakePool("127.0.0.1:1") if pool else None
    with pytest.raises(Exception, match=f"^{message}$") as err:
        arena.EnvOrvanta("run", pool, sim_id, config)
    assert type(err.value) is Exception
    assert enabled == [] and (pool is None or pool.sim_get_address.calls == [])


@pytest.mark.parametrize("sim_id, run_id", [(0, None), ("", "run-x")])
def test_only_none_is_refused_for_ids(enabled, sim_address, sim_id, run_id):
    pool = FakePool(sim_address)
    env = arena.EnvOrvanta(run_id, pool, sim_id, client_config(*single_agent()))
    assert (env.sim_id, env.run_id) == (sim_id, run_id)
    assert pool.sim_get_address.calls == [(sim_id,)]
    assert env.client.sim_id == sim_id and enabled[0]["run_id"] == run_id
    env.close()
    assert pool.sim_set_status.calls == [(sim_id, SimStatus.SIM_CLIENT_DISCONNECTED)]
    assert pool.stop.calls == [(sim_id,)]


def test_an_unknown_simulator_has_no_address(manager, enabled):
    # The real manager answers None for a simulator it does not know, and says why.
    with pytest.raises(Exception, match=r"^No simulator to connect to \(sim_id 'sim-9999'\): unknown simulator id$"):
        arena.EnvOrvanta("run", manager, "sim-9999", client_config(*single_agent()))
    assert len(enabled) == 1  # enabled before the initialisation failed


def test_a_simulator_that_cannot_start_is_named_with_its_cause(ray_local, tmp_path, enabled):
    from orvanta_core.config import TrainerConfig
    from orvanta_core import settings
    from orvanta_train.env.arena_pool import SimMgrActor, run_dir_name

    mgr = SimMgrActor.create_actor(TrainerConfig.model_validate({
        "env": {"simulator": "my_sims.missing:Walker"}, "active_working_directory": str(tmp_path)}))
    try:
        sim_id = ray_local.get(mgr.create.remote())
        with pytest.raises(Exception) as err:
            arena.EnvOrvanta("run", mgr, sim_id, client_config(*single_agent()))
        # The reference leads: no other simulator of this run would start either.
        assert str(err.value) == (
            "Cannot start simulator 'my_sims.missing:Walker': ModuleNotFoundError: No module named 'my_sims' "
            f"(log: {tmp_path}/simulators/{run_dir_name(settings.RUN_ID)}/{sim_id}.log)")
    finally:
        ray_local.kill(mgr)


def test_an_empty_address_is_refused(enabled):
    with pytest.raises(Exception, match="^sim_address is required: $"):
        arena.EnvOrvanta("run", FakePool(""), "sim-1", client_config(*single_agent()))


@pytest.mark.parametrize("client_id", [None, 0, ""])
def test_the_client_id_may_be_anything_but_none(sim_address, monkeypatch, caplog, client_id):
    made = []
    make = networking_client.make
    monkeypatch.setattr(networking_client, "make", lambda *args: made.append(args) or make(*args))
    config = client_config(*single_agent(), id=client_id)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        if client_id is None:
            with pytest.raises(Exception) as err:
                arena.EnvOrvanta("run", FakePool(sim_address), "sim-1", config)
            assert str(err.value) == f"arena_options_orvanta.id is required: {config}"
        else:
            env = arena.EnvOrvanta("run", FakePool(sim_address), "sim-1", config)
            assert env.client.client_id == client_id
            env.close()
    assert f"client_id: {client_id})" in caplog.text
    assert [args[2] for args in made] == ([] if client_id is None else [client_id])


class FakeSelectorUnit:
    """Stands in for the selector's processor (built in parallel elsewhere)."""

    def __init__(self, context):
        self.context = context
        self.process_action_calls = []
        self.step_calls = []

    def get_skill_sensor_space(self):
        return grid_obs_space(len(self.context.skill.get_children()))

    def get_action_space(self):
        return self.context.skill.get_action_space()

    def get_teacher(self):
        return "selector-teacher"

    async def reset(self):
        pass

    async def process_sim_sensors(self, sensors, sim_action_mask=None, previous_action=None):
        return {"observation": np.zeros(5, np.float32), "action_mask": np.ones(3, np.int8)}, dict(sensors)

    async def process_action(self, sim_sensors, orvanta_obs, action, sim_action_mask=None, unsquash_action=False):
        self.process_action_calls.append((sim_sensors, orvanta_obs, action))
        return self.child_result

    async def step(self, *args):
        self.step_calls.append(args)
        return {"observation": np.zeros(5, np.float32)}, {"t": 1}, 0.5, False, False, False


def selector_agent():
    children = [SkillController(n, controller=walker_class()) for n in ("left", "right", "stay")]
    pick = SkillSelector("pick", children=[c.get_name() for c in children], impl=teacher_class())
    return Agent("walker", sensors=sensors(), nodes=[*children, pick], top_skill="pick"), pick


@pytest.fixture
def fake_selector_units(monkeypatch):
    units = []

    async def make_drive_unit(context):
        units.append(FakeSelectorUnit(context))
        return units[-1]

    monkeypatch.setattr(arena, "make_drive_unit", make_drive_unit)
    return units


def test_a_selector_acts_by_picking_one_of_its_children(make_env, fake_selector_units):
    agent, pick = selector_agent()
    env = make_env(agent, pick)
    assert pick.get_action_space() == orvanta_spaces.Discrete(3)
    assert agent.get_node_by_name("pick").get_action_space() == orvanta_spaces.Discrete(3)
    assert env.action_space == orvanta_spaces.Discrete(3)
    assert env.sim_action_space == orvanta_spaces.Discrete(4)
    assert env.get_teacher() == "selector-teacher"


@pytest.mark.parametrize("validate", [False, True])
def test_selector_steps_in_training_and_validation(make_env, fake_selector_units, validate):
    env = make_env(*selector_agent(), validate_env=validate)
    unit = fake_selector_units[0]
    assert unit.context.is_training and unit.context.is_validating == validate
    unit.child_result = (np.int64(3), 2)  # the chosen child's action, the child's index
    sent = Spy(env.client, "step")
    env.reset()
    prev, env_obs = env.prev_sim_sensors, env.prev_orvanta_obs
    env.step(1)
    sim_action = sent.calls[0][0][0]
    if validate:
        # A random simulator action; the policy and process_action play no part.
        assert unit.process_action_calls == [] and sim_action in range(4)
        assert env.prev_action == sim_action
    else:
        [(sensors, orvanta_obs, action)] = unit.process_action_calls
        assert sensors is prev and orvanta_obs is env_obs and action == 1
        assert sim_action == 3 and env.prev_action == 2
    assert unit.step_calls[0][5] == env.prev_action


def test_a_selector_must_answer_with_a_pair(make_env, fake_selector_units):
    env = make_env(*selector_agent())
    env.reset()
    fake_selector_units[0].child_result = (1, 2, 3)
    with pytest.raises(ValueError, match="too many values to unpack"):
        env.step(0)


@pytest.mark.parametrize("custom", ["sensor", "action"])
def test_custom_spaces_stay_with_the_skill(make_env, custom):
    own_sensors = orvanta_spaces.Dict({"position": orvanta_spaces.Box(0, 4, (2,)),
                                       "target": orvanta_spaces.Box(0, 4, (2,)),
                                       "steps": orvanta_spaces.Box(0, np.inf, (1,))})
    if custom == "sensor":
        agent, skill = single_agent(sim_sensor_space=own_sensors, custom_sensor_space=True)
    else:
        agent, skill = single_agent(action_space=orvanta_spaces.Discrete(4), custom_action_space=True)
    env = make_env(agent, skill)
    if custom == "sensor":
        assert skill.get_sim_sensor_space() is own_sensors and agent.get_sim_sensor_space() is None
        assert env.sim_sensor_space is not own_sensors
    else:
        # Neither the skill nor the environment took the simulator's action space.
        assert skill.get_action_space() is not env.sim_action_space
    assert env.action_space is skill.get_action_space()


def test_setters_and_accessors(make_env):
    agent, skill = single_agent()
    env = make_env(agent, skill, validate_env=True)
    assert env.drive_unit.context.is_training and env.drive_unit.context.is_validating
    assert env.get_skill() is skill and env.get_teacher() is env.drive_unit.teacher
    assert env.sensor_space_info() is env.observation_space
    assert env.action_space_info() is env.action_space
    assert env.get_agent_ids() == set()
    assert env.skill_needs_warmup() is False

    space = orvanta_spaces.Discrete(2)
    env.set_action_space(space)
    assert env.action_space is space and skill.get_action_space() == space
    env.set_skill_sensor_space(orvanta_spaces.Dict({"position": orvanta_spaces.Box(0, 1, (2,))}))
    assert list(agent.get_sim_sensor_space().spaces) == ["position"]
    assert list(skill.get_sim_sensor_space().spaces) == ["position"]

    env.success_counter = 7
    assert env.get_success_rate() == 7
    env.reset_success_rate()
    assert env.get_success_rate() == 0
    env.success_counter = None
    assert env.get_success_rate() is None
    env.success_counter = 2.5
    with pytest.raises(TypeError, match="success_counter must be an int, got float"):
        env.get_success_rate()


# --- scenarios and tasks -------------------------------------------------------------------

A, B, C = {"target": [1, 1]}, {"target": [2, 2]}, {"target": [4, 4], "start": [0, 4]}


def test_construction_without_a_scenario(make_env, caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        env = make_env(*single_agent(scenarios=()))
    assert env.current_scenario is None and env.scenarios_trained == []
    assert env.get_task() is None and env.get_scenario() is None
    assert caplog.text.count("We wanted to set a scenario but it was None. Ignoring.") == 1


@pytest.mark.parametrize("calls, sent, trained, current", [
    ([("set_scenario", None)], [], [], None),
    ([("set_scenario", {})], [], [], None),
    ([("set_scenario", A), ("set_scenario", B), ("set_scenario", A)], [A, B, A], [A, B], A),
    ([("set_task", C)], [C], [], C),
    ([("set_scenario", A), ("set_task", None)], [A], [A], A),  # nothing to say: the task stays
    ([("set_task", C), ("set_task", {})], [C], [], C),
    ([("set_task", B), ("set_task", B)], [B, B], [], B),
])
def test_scenarios_and_tasks(make_env, caplog, calls, sent, trained, current):
    env = make_env(*single_agent(scenarios=()))
    spy = Spy(env.client, "set_scenario")
    caplog.clear()
    for name, scenario in calls:
        assert getattr(env, name)(scenario) is None
    assert [args[0] for args, _ in spy.calls] == sent
    assert env.scenarios_trained == trained
    assert env.current_scenario == current and env.get_task() == current and env.get_scenario() == current
    for kind in ("scenario", "task"):
        ignored = sum(1 for name, s in calls if name == f"set_{kind}" and not s)
        assert caplog.text.count(f"We wanted to set a {kind} but it was None. Ignoring.") == ignored


def test_the_initial_scenario_is_sent_again_when_set_again(make_env):
    env = make_env()
    spy = Spy(env.client, "set_scenario")
    env.set_scenario(Scenario.from_json(SCENARIO))  # equal, not the same object
    assert env.scenarios_trained == [env.skill.get_current_scenario()] and len(spy.calls) == 1


def test_a_task_reaches_the_simulator(make_env):
    env = make_env()
    env.set_task(C)
    env.reset()
    np.testing.assert_array_equal(env.prev_sim_sensors["position"], C["start"])
    np.testing.assert_array_equal(env.prev_sim_sensors["target"], C["target"])


def test_a_refused_scenario_is_not_taken_and_names_the_scenario_and_the_simulators_error(make_env):
    env = make_env(*single_agent(scenarios=()))
    env.set_scenario(A)
    bad = {"target": [99, 99]}
    with pytest.raises(RuntimeError, match=r"^The simulator refused a scenario that is none of the skill's \(\{'target': \[99, 99\]\}\) of skill "
                                           r"'.*': ValueError: .*outside the 5x5 grid") as refused:
        env.set_scenario(bad)
    assert isinstance(refused.value, ScenarioRefused) and refused.value.scenario == bad
    assert isinstance(refused.value.__cause__, SimulatorError)
    assert env.current_scenario == A and env.scenarios_trained == [A]
    # RLlib's set_task keeps the fault for the driver and raises nothing.
    assert env.set_task(A | {"start": "nowhere"}) is None
    assert env.get_task() == A and isinstance(env.scenario_fault, ScenarioRefused)
    env.reset()
    np.testing.assert_array_equal(env.prev_sim_sensors["target"], A["target"])


# --- rendering and closing ------------------------------------------------------------------

def test_render_passes_the_frame_through(make_env):
    env = make_env()
    env.reset()
    frame = env.render()
    assert isinstance(frame, np.ndarray) and frame.shape == (64, 64, 3) and frame.dtype == np.uint8
    assert env.set_render_mode("text") is None and env.render_mode == "text"
    text = env.render()
    assert isinstance(text, str) and "A" in text and "T" in text


def test_render_errors_reach_the_caller(make_env):
    env = make_env(init={"render": "error"})
    env.reset()
    with pytest.raises(SimulatorError, match="injected render failure"):
        env.render()
    with pytest.raises(SimulatorError):
        env.set_render_mode(17)
    assert env.render_mode == 17  # stored before the simulator was asked


def statuses_of(ray, manager, sim_id):
    return [s for _, s in ray.get(manager.get_status_log.remote(sim_id))]


def test_close_detaches_and_stops_the_simulator(make_env, manager, ray_local):
    env = make_env()
    env.reset()
    pid = sim_pid(ray_local, manager, env.sim_id)
    client = env.client
    assert env.close() is None
    assert client._writer is None and env.client is client  # the connection went, the reference stays
    # Simulators are never reused: the process is gone by the time close returns.
    assert not pid_alive(pid)
    assert statuses_of(ray_local, manager, env.sim_id)[-2:] == [SimStatus.SIM_CLIENT_DISCONNECTED,
                                                                SimStatus.STOPPED]
    assert env.close() is None  # again: nothing left to stop, and no error


def test_close_without_a_client_still_releases_the_simulator(make_env, manager, ray_local):
    env = make_env()
    pid = sim_pid(ray_local, manager, env.sim_id)
    env.client = None
    env.close()
    assert not pid_alive(pid)
    assert statuses_of(ray_local, manager, env.sim_id)[-2:] == [SimStatus.SIM_CLIENT_DISCONNECTED,
                                                                SimStatus.STOPPED]


def test_a_failing_client_close_still_releases_the_simulator(make_env, manager, ray_local):
    env = make_env()
    pid = sim_pid(ray_local, manager, env.sim_id)

    async def broken():
        raise OSError("socket gone")

    env.client.close = broken
    with pytest.raises(OSError, match="socket gone"):
        env.close()
    assert not pid_alive(pid)
    assert statuses_of(ray_local, manager, env.sim_id)[-2:] == [SimStatus.SIM_CLIENT_DISCONNECTED,
                                                                SimStatus.STOPPED]
    del env.client.close  # let the fixture close it


def test_a_manager_that_cannot_stop_the_simulator_does_not_fail_close(enabled, sim_address, caplog):
    pool = FakePool(sim_address, stop=RuntimeError("manager gone"))
    env = arena.EnvOrvanta("run", pool, "sim-x", client_config(*single_agent()))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert env.close() is None
    assert pool.sim_set_status.calls == [("sim-x", SimStatus.SIM_CLIENT_DISCONNECTED)]
    assert pool.stop.calls == [("sim-x",)]
    assert "Could not stop simulator sim-x: RuntimeError: manager gone" in caplog.text
