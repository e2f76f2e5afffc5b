"""EnvOrvanta's episodes on a real simulator: reset, step with the teacher's
reward, success and termination, the success counter, end-of-episode telemetry,
and the warm-up by older sibling skills."""
import logging
import sys
from pathlib import Path

import numpy as np
import pytest

from orvanta_core.networking.client import SimulatorError
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.env import arena
from orvanta_train.env.env_faults import ScenarioRefused

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_arena_support import (  # noqa: E402,F401  (fixtures)
    Spy,
    env_records,
    make_env,
    manager,
    new_sim,
    pid_alive,
    records,
    settle,
    sim_pid,
    single_agent,
    teacher_class,
    walker_class,
    warmup_agent,
)

pytestmark = pytest.mark.ray

LOGGER = "orvanta_train.env.arena"
RIGHT, UP = 3, 0


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]


def episode_end(records):
    return [r for r in env_records(records) if r[:2] == ("Training", "episode_end")]


# --- reset -----------------------------------------------------------------------------------

def test_reset_starts_an_episode_from_the_simulator(make_env):
    env = make_env(init={"action_mask": True})
    spy = Spy(env.client, "reset")
    obs, info = env.reset(seed=123, options={"anything": 1})
    assert spy.calls == [((), {})]  # neither seed nor options reach the simulator
    assert env.episode_number == 1
    assert env.observation_space.contains(obs)
    # The simulator's mask (walls below and left of the start) reaches the observation.
    np.testing.assert_array_equal(info["action_mask"], [1, 0, 0, 1])
    np.testing.assert_array_equal(obs["action_mask"], info["action_mask"])
    np.testing.assert_array_equal(obs["observation"], [0, 0, 3, 3, 0])
    # Reshaped sensor values, and the teacher's view of them, are kept for the first step.
    assert env.prev_sim_sensors["steps"].dtype == np.float32
    assert env.prev_orvanta_obs.keys() == {"position", "target", "steps"}
    env.reset()
    assert env.episode_number == 2


def test_a_reset_the_simulator_refuses_is_asked_again_and_counted(make_env):
    env = make_env(init={"fail_on_reset": 2})
    env.reset()
    obs, _ = env.reset()  # refused once (the simulator's own error), then accepted
    assert env.observation_space.contains(obs) and env.episode_number == 2
    # Per scenario: resets asked, refused, episodes begun, steps failed, the last refusal.
    (tally,) = env._own_errors.tallies.values()
    assert (tally.resets, tally.refused, tally.episodes, tally.failed) == (3, 1, 2, 0)
    assert tally.last_refusal == "InjectedFault: injected failure on reset 2"
    assert env.scenario_fault is None


def test_a_reset_refused_on_every_try_stops_the_environment_on_a_fault_of_the_scenario(make_env):
    from orvanta_core.agent import Scenario

    env = make_env()
    first, _ = env.reset()
    # The bundled simulator refuses every reset whose start is its target.
    env.set_scenario(Scenario({"start": [1, 1], "target": [1, 1]}))
    spy, sim = Spy(env.client, "reset"), env.sim_id
    obs, info = env.reset()
    # 20 in a row on the first simulator; a new one (it may have gone bad)
    # refuses 20 in a row as well: the scenario is at fault.
    assert len(spy.calls) == 20 and env.sim_id != sim and obs is first and info == {}
    fault = env.scenario_fault
    assert str(fault) == ("The simulator refused 40 resets in a row on a scenario that is none of the skill's "
                          "({'start': [1, 1], 'target': [1, 1]}) of skill 'reach', on 2 simulators (the last: "
                          "ValueError: scenario start and target of 'agent' coincide: [1.0, 1.0]): change the "
                          "scenario or the simulator so that its episodes can start")
    # The scenario-fault channel's, halted on by the driver.
    assert isinstance(fault, ScenarioRefused) and isinstance(fault.__cause__, SimulatorError)
    # Stopped: every episode ends at once, and nothing more is asked of the simulator.
    spy = Spy(env.client, "reset")
    assert env.step(RIGHT)[1:] == (0.0, False, True, {}) and env.reset()[0] is first
    assert spy.calls == []


def test_a_reset_refused_on_every_try_is_raised_in_validation(make_env):
    from orvanta_core.agent import Scenario

    env = make_env(validate_env=True)
    env.set_scenario(Scenario({"start": [1, 1], "target": [1, 1]}))
    with pytest.raises(RuntimeError, match="refused 40 resets in a row .* on 2 simulators") as failed:
        env.reset()
    assert isinstance(failed.value, ScenarioRefused)


# --- step --------------------------------------------------------------------------------------

# (teacher verdicts at step 1, simulator options, counter before) ->
# (terminated, truncated, counter after, episode ends)
STEP_CASES = {
    "no verdict": (dict(), {}, 3, False, False, 3, False),
    "success": (dict(success_at=(1,)), {}, 3, True, False, 4, True),
    "success and termination": (dict(success_at=(1,), terminate_at=(1,)), {}, 3, True, False, 2, True),
    "termination": (dict(terminate_at=(1,)), {}, 5, True, False, 4, True),
    "termination at zero": (dict(terminate_at=(1,)), {}, 0, True, False, 0, True),
    "simulator termination": (dict(), {"scenario": {"start": [2, 3], "target": [3, 3]}}, 3, True, False, 3, True),
    "sensors out of range": (dict(), {"init": {"out_of_range_on_step": 1}}, 3, True, False, 3, True),
    # The simulator's limit ends the episode as truncated; the counter stays.
    "simulator truncation": (dict(), {"init": {"max_steps": 1}}, 3, False, True, 3, True),
    # A verdict on the simulator's last step ends the episode as terminated.
    "success at the truncation": (dict(success_at=(1,)), {"init": {"max_steps": 1}}, 3, True, False, 4, True),
    "termination at the truncation": (dict(terminate_at=(1,)), {"init": {"max_steps": 1}}, 5, True, False, 4, True),
    "sensors out of range at the truncation": (dict(), {"init": {"max_steps": 1, "out_of_range_on_step": 1}},
                                               3, True, False, 3, True),
}


@pytest.mark.parametrize("verdicts, sim, before, terminated, truncated, after, ends", STEP_CASES.values(),
                         ids=STEP_CASES)
def test_step_verdicts_and_the_success_counter(make_env, records, verdicts, sim, before, terminated, truncated,
                                               after, ends):
    scenario = sim.get("scenario", {"start": [0, 0], "target": [3, 3]})
    env = make_env(*single_agent(teacher_class(reward=7.5, **verdicts), scenarios=[scenario]),
                   init=sim.get("init"))
    env.reset()
    env.success_counter = before
    obs, reward, done, cut, info = env.step(RIGHT)
    assert (done, cut) == (terminated, truncated)
    assert reward == 7.5  # the teacher's, never the simulator's
    assert env.success_counter == after
    # The steps judged a success, apart from those that came with a termination.
    success, ended = "success_at" in verdicts, "terminate_at" in verdicts
    assert (env.success_steps, env.terminated_success_steps) == (int(success and not ended), int(success and ended))
    assert env.observation_space["observation"].contains(obs["observation"])
    assert env.prev_sim_sensors["steps"][0] == 1 and env.prev_orvanta_obs["steps"][0] == 1
    settle(env)
    assert len(episode_end(records)) == (1 if ends else 0)


@pytest.mark.parametrize("verdict, done", [(1, True), (np.bool_(True), True), (np.float32(0.0), False),
                                           (np.array([True]), True)])
def test_terminated_reaches_rllib_as_a_bool(make_env, verdict, done):
    class Teacher(teacher_class()):
        async def compute_termination(self, obs, action):
            return verdict

    env = make_env(*single_agent(Teacher))
    env.reset()
    _, _, terminated, truncated, _ = env.step(RIGHT)
    assert terminated is done and truncated is False


def test_the_processor_sees_the_observation_the_action_came_from(make_env):
    teacher = teacher_class()
    env = make_env(*single_agent(teacher))
    spy = Spy(env.drive_unit, "step")
    _, info = env.reset()
    first = env.prev_orvanta_obs
    env.step(RIGHT)
    env.step(UP)
    (obs0, action0), (obs1, action1) = teacher.actions
    assert obs0 is first and action0 == RIGHT
    assert obs1["steps"][0] == 1 and action1 == UP
    # The judged action is the processed one; the info is the simulator's.
    assert [args[5] for args, _ in spy.calls] == [RIGHT, UP]
    assert env.prev_action == UP


def test_a_step_the_simulator_fails_ends_the_episode_where_it_stands(make_env):
    teacher = teacher_class()
    env = make_env(*single_agent(teacher))
    # Without a reset the simulator answers the step with its own error.
    obs, reward, terminated, truncated, info = env.step(RIGHT)
    assert (reward, terminated, truncated, info) == (0.0, False, True, {})
    assert env.observation_space.contains(obs) and all(obs["action_mask"] == 1)
    assert teacher.actions == [(None, RIGHT)]  # no previous observation yet
    assert env.prev_action == RIGHT and env.prev_sim_sensors is None and env.success_counter == 0
    (tally,) = env._own_errors.tallies.values()
    assert tally.failed == 1 and "reset must be called before step" in tally.last_failure
    assert env.scenario_fault is None and env.fault_count == 0


def test_a_malformed_simulator_result_leaves_the_episode_state(make_env):
    env = make_env()
    env.reset()
    kept, counter = env.prev_sim_sensors, env.success_counter

    async def four_values(action):
        return {}, 0.0, False, {}

    env.client.step = four_values
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 5, got 4\)"):
        env.step(UP)
    assert env.prev_action == UP and env.prev_sim_sensors is kept and env.success_counter == counter
    del env.client.step


@pytest.mark.parametrize("result, error", [([1, 2, 3, 4, 5], "Expected tuple, got list"), (None, None)])
def test_step_checks_the_result_of_an_overridden_step(make_env, result, error):
    class Odd(arena.EnvOrvanta):
        async def _step(self, action):
            return result

    env = make_env(cls=Odd)
    if error:
        with pytest.raises(TypeError, match=error):
            env.step(0)
    else:
        assert env.step(0) is None


# --- end of episode ----------------------------------------------------------------------------

@pytest.mark.parametrize("render", ["rgb_array", "text", "none", "error"])
def test_episode_end_records(make_env, records, render):
    env = make_env(*single_agent(teacher_class(success_at=(2,))), init={"render": render})
    env.reset()
    env.reset()
    env.step(RIGHT)
    assert env_records(records) == []
    env.step(RIGHT)
    # The frame was asked for at the episode's end; the next call reads it.
    frame = env.render() if render in ("rgb_array", "text") else None
    settle(env)
    sent = env_records(records)
    assert sent[-1][:2] == ("Training", "episode_end") and sent[-1][2] is env.prev_orvanta_obs
    if frame is None:
        assert len(sent) == 1  # no frame, no frame record, and the step still succeeded
    else:
        assert sent[0][:2] == ("f2", "end_frame")
        expected = frame if render == "text" else np.array2string(frame, separator=",")
        assert sent[0][2] == expected
    if render == "rgb_array":
        # NumPy's summary of a large array: a short text, not the whole picture.
        assert "..." in sent[0][2] and len(sent[0][2]) < 2000


def test_a_host_without_frame_text_sends_the_frame_instead(make_env, records):
    env = make_env(*single_agent(teacher_class(success_at=(1, 2))), init={"render": "rgb_array"})

    async def unknown_op():
        raise SimulatorError("UnknownOp", "unknown op 'get_render_text'")

    texts = Spy(env.client, "get_render_text", replacement=unknown_op)
    frames = Spy(env.client, "get_render")
    for _ in range(2):
        env.reset()
        assert env.step(RIGHT)[2] is True
        shown = env.render()
        frame_records = [r for r in env_records(records) if r[1] == "end_frame"]
        assert frame_records[-1][2] == np.array2string(shown, separator=",")
    # Asked once: the answer holds for the host.
    assert len(texts.calls) == 1 and len(frames.calls) == 2 + 2  # two episode ends, two render() above


def test_the_frame_is_asked_for_at_the_episode_end_and_read_by_the_next_call(make_env, records):
    env = make_env(*single_agent(teacher_class(success_at=(1,))), init={"render": "text"})
    asked = Spy(env.client, "get_render_text")
    env.reset()
    assert env.step(RIGHT)[2] is True
    # The request went out before the step returned; its answer is not read yet.
    assert len(asked.calls) == 1 and env_records(records) == []
    end_state = env.prev_sim_sensors["position"].copy()
    env.reset()
    sent = env_records(records)
    # The last episode's records, in order, before anything of the next; the
    # frame shows where the episode ended, not the reset.
    assert [r[:2] for r in sent] == [("f1", "end_frame"), ("Training", "episode_end")]
    rows = sent[0][2].splitlines()
    assert rows[len(rows) - 1 - int(end_state[1])][int(end_state[0])] == "A"
    assert env.episode_number == 2 and env.prev_sim_sensors["steps"][0] == 0


def test_a_step_awaited_on_another_loop_makes_the_records_before_it_returns(make_env, records):
    # As the trainer's pre-check does: the environment's coroutines awaited on
    # a loop that the thread's later blocking calls do not run on.
    import asyncio

    env = make_env(*single_agent(teacher_class(success_at=(1,))), init={"render": "text"})
    env.reset()
    loop = asyncio.new_event_loop()
    try:
        assert loop.run_until_complete(env._step(RIGHT))[2] is True
    finally:
        loop.close()
    assert [r[:2] for r in env_records(records)] == [("f1", "end_frame"), ("Training", "episode_end")]


@pytest.mark.parametrize("fails", [False, True], ids=["records", "failing records"])
def test_close_finishes_the_last_episodes_records_and_releases_the_simulator(
        make_env, manager, ray_local, records, monkeypatch, caplog, fails):
    env = make_env(*single_agent(teacher_class(success_at=(1,))), init={"render": "text"})
    env.reset()
    assert env.step(RIGHT)[2] is True
    pid = sim_pid(ray_local, manager, env.sim_id)
    if fails:
        def broken_sink(**kw):
            raise RuntimeError("disk full")
        monkeypatch.setattr(telemetry_historian, "sink", broken_sink)
    env.close()
    assert not pid_alive(pid)
    if fails:
        assert any("Could not write the last episode's records: RuntimeError: disk full" in w
                   for w in warnings_of(caplog))
    else:
        assert [r[:2] for r in env_records(records)] == [("f1", "end_frame"), ("Training", "episode_end")]


def test_no_frame_is_fetched_when_telemetry_is_off(make_env, records, monkeypatch):
    # The environment switches the process's historian off; the test switches it back.
    monkeypatch.setattr(telemetry_historian, "_moniker", telemetry_historian._moniker)
    env = make_env(*single_agent(teacher_class(success_at=(1,))), historian_moniker="off")
    renders = Spy(env.client, "get_render")
    env.reset()
    assert env.step(RIGHT)[2] is True
    assert renders.calls == [] and [r[:2] for r in env_records(records)] == [("Training", "episode_end")]


# --- warm-up -----------------------------------------------------------------------------------

SCENE = {"start": [0, 0], "target": [4, 4]}


@pytest.fixture
def warm_env(make_env, monkeypatch):
    """An environment whose skill is warmed up by `walkers`; and the contexts the
    factory is given from then on."""

    def build(teacher, walkers, init=None, scenario=SCENE, **fields):
        agent, skill = warmup_agent(teacher, walkers, scenarios=[scenario])
        env = make_env(agent, skill, init=init, **fields)
        factory = []
        make_drive_unit = arena.make_drive_unit

        async def counting(context):
            factory.append(context)
            return await make_drive_unit(context)

        monkeypatch.setattr(arena, "make_drive_unit", counting)
        return env, factory

    return build


def test_warmup_until_the_first_sibling_succeeds(warm_env):
    teacher = teacher_class(script=[(False, False), (True, False)])
    first, second = walker_class(), walker_class()
    env, factory = warm_env(teacher, {"first": first, "second": second}, init={"action_mask": True})
    steps = Spy(env.client, "step")
    reset_unit = Spy(env.drive_unit, "reset")
    obs, info = env.reset()
    # Judge, act, step; judged success on the second judgement, then one more act and step.
    assert [j["steps"][0] for j in teacher.judged] == [0, 1]
    assert len(first.seen) == 2 and second.seen == [] and len(steps.calls) == 2
    assert [c.skill.get_name() for c in factory] == ["first", "second"]
    assert all(not c.is_training and not c.is_validating and not c.for_skill_group for c in factory)
    # The episode starts where the warm-up left the simulator, with a fresh teacher.
    np.testing.assert_array_equal(env.prev_sim_sensors["position"], [2, 0])
    assert env.prev_sim_sensors["steps"].dtype == np.float32
    np.testing.assert_array_equal(obs["action_mask"], info["action_mask"])
    assert len(reset_unit.calls) == 1


def test_no_warmup_while_validating(warm_env):
    # The pre-check validates a skill before its older siblings are trained.
    teacher = teacher_class()
    env, factory = warm_env(teacher, {"first": walker_class()}, validate_env=True)
    steps = Spy(env.client, "step")
    env.reset()
    assert env.skill_needs_warmup() is True
    assert factory == [] and steps.calls == [] and teacher.judged == []
    np.testing.assert_array_equal(env.prev_sim_sensors["position"], SCENE["start"])


def test_no_warmup_without_older_siblings(make_env):
    teacher = teacher_class()
    env = make_env(*single_agent(teacher, needs_warmup=True))
    steps = Spy(env.client, "step")
    env.reset()
    assert env.skill_needs_warmup() is True
    assert steps.calls == [] and teacher.judged == []


def test_a_failed_try_starts_again_from_a_fresh_reset(warm_env, caplog, capsys):
    # Termination at the third judgement fails the first try; the second succeeds at once.
    teacher = teacher_class(script=[(False, False), (False, False), (False, True), (True, False)])
    walker = walker_class()
    env, factory = warm_env(teacher, {"walk": walker})
    resets = Spy(env.client, "reset")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        env.reset()
    assert [j["steps"][0] for j in teacher.judged] == [0, 1, 2, 0]
    assert [s["steps"][0] for s in walker.seen] == [0, 1, 2, 0]
    assert len(factory) == 2 and env.episode_number == 1 and len(resets.calls) == 2
    # The second try began at the start again: one step to the right.
    np.testing.assert_array_equal(env.prev_sim_sensors["position"], [1, 0])
    assert walker.seen[-1]["steps"].dtype == np.float32  # reshaped, as the first try's
    assert warnings_of(caplog) == [
        "Failed to warmup the skill: Skill processor terminated before the skill was warmed up, retrying... 0 / 10"]
    assert "Skill processor terminated before the skill was warmed up" in capsys.readouterr().out


# What ends a try whose teacher never succeeds: (simulator options, scenario, the
# configuration's episode step limit) -> (failure, simulator steps per try).
ENDLESS_TRIES = {
    "episode step limit": ({}, SCENE, 4, "The skill was not warmed up within the episode step limit (4 steps)", 4),
    "simulator truncation": ({"max_steps": 3}, SCENE, 40, "The simulator truncated the episode during the warm-up", 3),
    "simulator termination": ({}, {"start": [0, 0], "target": [2, 0]}, 40,
                              "Skill processor terminated before the skill was warmed up", 2),
}


@pytest.mark.parametrize("init, scenario, max_steps, failure, steps", ENDLESS_TRIES.values(), ids=ENDLESS_TRIES)
def test_a_try_ends_at_the_episodes_limits(warm_env, caplog, init, scenario, max_steps, failure, steps):
    env, _ = warm_env(teacher_class(), {"walk": walker_class()}, init=init, scenario=scenario, max_steps=max_steps)
    resets, stepped = Spy(env.client, "reset"), Spy(env.client, "step")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        with pytest.raises(Exception, match="^Failed to warmup the skill after 10 retries$"):
            env.reset()
    assert warnings_of(caplog) == [f"Failed to warmup the skill: {failure}, retrying... {i} / 10" for i in range(10)]
    assert len(resets.calls) == 10 and len(stepped.calls) == 10 * steps


def test_no_step_limit_leaves_the_simulators_own(warm_env):
    env, _ = warm_env(teacher_class(), {"walk": walker_class()}, init={"max_steps": 30}, max_steps=None)
    stepped = Spy(env.client, "step")
    with pytest.raises(Exception, match="after 10 retries"):
        env.reset()
    assert len(stepped.calls) == 10 * 30


def test_an_error_with_empty_text_is_retried(warm_env, caplog):
    teacher = teacher_class(script=[(True, False)] * 2)
    env, _ = warm_env(teacher, {"walk": walker_class(fail_first=RuntimeError())})
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        env.reset()
    assert "Failed to warmup the skill: , retrying... 0 / 10" in caplog.text


def test_ten_failures(warm_env, caplog, capsys):
    # Success, then the step onto the target ends the simulator's episode; afterwards
    # the teacher never succeeds and every try ends on that same step.
    teacher = teacher_class(script=[(True, False)] + [(False, False)] * 20)
    env, factory = warm_env(teacher, {"walk": walker_class()},
                            scenario={"start": [0, 0], "target": [1, 0]})
    reset_unit = Spy(env.drive_unit, "reset")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        with pytest.raises(Exception, match="^Failed to warmup the skill after 10 retries$"):
            env.reset()
    warnings = warnings_of(caplog)
    assert warnings == [f"Failed to warmup the skill: Skill processor terminated before the skill was warmed up, "
                        f"retrying... {i} / 10" for i in range(10)]
    lines = capsys.readouterr().out.splitlines()  # each failure's trace ends in its message
    assert lines.count("Exception: Skill processor terminated before the skill was warmed up") == 10
    assert len(factory) == 10 and reset_unit.calls == [] and len(teacher.judged) == 10
    assert env.episode_number == 1 and env.prev_sim_sensors is None and env.prev_orvanta_obs is None


def test_nine_failures_then_a_warm_start(warm_env, caplog):
    teacher = teacher_class(script=[(False, True)] * 9 + [(True, False)])
    env, factory = warm_env(teacher, {"walk": walker_class()})
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        env.reset()
    warnings = warnings_of(caplog)
    assert [w.rsplit("retrying... ", 1)[1] for w in warnings] == [f"{i} / 10" for i in range(9)]
    assert len(factory) == 10 and env.prev_orvanta_obs is not None


def test_a_coordinated_processor_is_judged_by_its_team_verdict(warm_env):
    env, _ = warm_env(teacher_class(), {"walk": walker_class()})
    verdicts = iter([({"a": True, "__all__": False}, {"a": True, "__all__": False}),
                     ({"a": False, "__all__": True}, {"a": False, "__all__": False})])

    async def team_step(*args):
        success, terminated = next(verdicts)
        return {}, {}, {}, success, terminated, {"__all__": False}

    judged = Spy(env.drive_unit, "step", team_step)
    env.reset()
    assert len(judged.calls) == 2  # one agent's success is not the team's
