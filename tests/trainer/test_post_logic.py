"""Recording, benchmarking and post-processing of a `Trainer`, driven by
scripted simulator clients and processors (no Ray), so step counts, call
orders, messages and the report's shape can be checked exactly."""
import json
import logging
import math
import re

import cv2
import numpy as np
import pytest

from orvanta_core.agent import Agent, Scenario, Sensor, Skill, SkillCoach, SkillCoordinatedSet, SkillTeacher
from orvanta_core.config import BenchmarkConfig, PostProcessingConfig, RecordConfig
from orvanta_core.networking.client import SimulatorError
from orvanta_train.config.stride_data import CoordinatedTeacherStepData, TeacherStepData
from orvanta_train.env.arena_pool import SimulatorNotStarted
from orvanta_train.trainer.trainer import Trainer

LOG = "orvanta_train.trainer.trainer"
NO_RENDER = ("The simulator does not support rendering, ensure the `get_render` method is implemented "
             "and returns either a numpy array or a string.")


# --- doubles -----------------------------------------------------------------------------------

def rgb(step):
    """A small RGB frame whose channels tell the step and the channel apart."""
    frame = np.zeros((6, 8, 3), np.uint8)
    frame[..., 0], frame[..., 1], frame[..., 2] = (10 + step) % 256, 100, 200
    return frame


class FakeClient:
    """A simulator client that counts steps: element 2 of `step` (terminated)
    turns true at `done_at`, element 3 (truncated) at `truncate_at` (never when
    None); `render(step)` gives the frames."""

    def __init__(self, done_at=None, render=rgb, render_error=None, truncate_at=None):
        self.done_at, self.render, self.render_error = done_at, render, render_error
        self.truncate_at = truncate_at
        self.calls = []
        self.steps = 0

    async def set_scenario(self, scenario):
        self.calls.append(("set_scenario", scenario))

    async def reset(self):
        self.calls.append(("reset",))
        self.steps = 0
        return {"t": 0.0}, {"info": True}

    async def step(self, action):
        self.calls.append(("step", action))
        self.steps += 1
        done = self.done_at is not None and self.steps >= self.done_at
        truncated = self.truncate_at is not None and self.steps >= self.truncate_at
        return {"t": float(self.steps)}, -1.0, done, truncated, False

    async def get_render(self):
        self.calls.append(("get_render",))
        if self.render_error is not None:
            raise self.render_error
        return self.render(self.steps)

    async def close(self):
        self.calls.append(("close",))

    def names(self):
        return [c[0] for c in self.calls]


class FakeRemote:
    def __init__(self, fn):
        self.fn = fn

    def remote(self, *args, **kwargs):
        return self.fn(*args, **kwargs)


class FakeSimMgr:
    """`create_with_client.remote(...)` gives an awaitable pair (id, new client);
    `stop.remote(id)` records the simulators handed back."""

    def __init__(self, stop_error=None, make_client=None, **client_kw):
        self.client_kw = client_kw
        self.make_client = make_client  # the n-th client (from 1), in place of a FakeClient
        self.calls = []
        self.clients = []
        self.stopped = []
        self.stop_error = stop_error
        self.create_with_client = FakeRemote(self._create)
        self.stop = FakeRemote(self._stop)

    async def _create(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        made = self.make_client(len(self.clients) + 1) if self.make_client else FakeClient(**self.client_kw)
        self.clients.append(made)
        return f"sim-{len(self.clients)}", self.clients[-1]

    async def _stop(self, sim_id):
        self.stopped.append(sim_id)
        if self.stop_error is not None:
            raise self.stop_error
        return True

    def running(self):
        """Simulators handed out and not stopped."""
        return [f"sim-{i}" for i in range(1, len(self.clients) + 1) if f"sim-{i}" not in self.stopped]


def teacher_dict(obs, action):
    t = obs["t"]
    return {"state": {"t": t}, "raw_action": action, "action": action, "reward": 2.0 * t,
            "success": t >= 2, "terminated": False}


class FakeProcessor:
    """A packaged tree: the action is the observation's step count modulo 4."""

    def __init__(self, teacher=teacher_dict):
        self.teacher = teacher
        self.calls = []

    async def _execute(self, sim_sensors, sim_action_mask=None, explore=False, is_coordinated=False,
                       previous_action=None, return_as_teacher_dict=False):
        self.calls.append({"obs": sim_sensors, "explore": explore, "previous_action": previous_action,
                           "teacher": return_as_teacher_dict, "mask": sim_action_mask})
        action = int(sim_sensors["t"]) % 4
        return self.teacher(sim_sensors, action) if return_as_teacher_dict else action


class Teacher(SkillTeacher):
    pass


def agent_with(scenarios=None):
    skill = Skill("walk", teacher=Teacher, scenarios=scenarios or [])
    return Agent("walker", sensors=[Sensor("t")], nodes=[skill], top_skill="walk")


@pytest.fixture
def trainer(tmp_path):
    """A trainer already initialised against a scripted simulator manager;
    `_package` hands out a new FakeProcessor per call."""
    t = Trainer({"active_working_directory": str(tmp_path / "out")})
    t._is_initialized = True
    t.sim_mgr = FakeSimMgr()
    t.packaged = []
    t.processors = []

    async def _package(agent, skill=None):
        t.packaged.append((agent, skill))
        t.processors.append(FakeProcessor(getattr(t, "teacher", teacher_dict)))
        return t.processors[-1]

    t._package = _package
    return t


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOG]


# --- recording ---------------------------------------------------------------------------------

@pytest.mark.parametrize("done_at, max_frames, frames", [
    (3, 10, 3),       # the simulator ends the episode: one frame per step, the last after the end
    (1, 10, 1),
    (None, 7, 7),     # never done: exactly max_frames steps
    (None, 0, 0),     # no step at all
    (5, 5, 5),
])
def test_record_runs_one_episode_and_keeps_a_frame_per_step(trainer, caplog, done_at, max_frames, frames):
    trainer.sim_mgr = FakeSimMgr(done_at=done_at)
    agent = agent_with()
    with caplog.at_level(logging.INFO, LOG):
        result = trainer.record(agent, RecordConfig(max_frames=max_frames))

    assert isinstance(result, list) and len(result) == frames
    client = trainer.sim_mgr.clients[0]
    # reset, the render probe, the first frame, then step + render per frame
    assert client.names() == ["reset", "get_render", "get_render"] + ["step", "get_render"] * frames + ["close"]
    assert trainer.sim_mgr.stopped == ["sim-1"]
    # frames are rendered after their step and turned to BGR
    for i, frame in enumerate(result, start=1):
        np.testing.assert_array_equal(frame, rgb(i)[..., ::-1])
    # the raw observation of the last reset or step goes to the processor, exploring
    (proc,) = trainer.processors
    assert [c["obs"] for c in proc.calls] == [{"t": float(i)} for i in range(frames)]
    assert all(c["explore"] is True and c["teacher"] is False for c in proc.calls)
    assert [c[1] for c in client.calls if c[0] == "step"] == [i % 4 for i in range(frames)]
    # the top skill is packaged; the manager is asked with the target's protocol
    assert trainer.packaged == [(agent, agent.get_top_skill())]
    assert trainer.sim_mgr.calls == [((), {"protocol": "tcp-json"})]
    assert messages(caplog) == [("INFO", "- Frame Height: 6"), ("INFO", "- Frame Width: 8")]


def test_record_episode_defaults_scenario_and_initialisation(trainer):
    """No options: RecordConfig() (300 frames); a scenario is sent before the
    reset; an uninitialised trainer is brought up with one cycle first."""
    inits = []

    async def init(agent, train_cycles):
        inits.append((agent, train_cycles))
        trainer._is_initialized = True

    trainer.init = init
    trainer._is_initialized = False
    agent = agent_with()
    frames = Trainer._inference_episode_record.__get__(trainer)
    from orvanta_core.utils.async_util import async_to_sync

    result = async_to_sync(frames)(agent, scenario="sc")
    assert len(result) == RecordConfig().max_frames == 300
    assert inits == [(agent, 1)]
    assert trainer.packaged == [(agent, None)]
    assert trainer.sim_mgr.clients[0].calls[:2] == [("set_scenario", "sc"), ("reset",)]
    # an initialised trainer is not initialised again; no scenario, no set_scenario
    async_to_sync(frames)(agent, record_config=RecordConfig(max_frames=1))
    assert inits == [(agent, 1)]
    assert trainer.sim_mgr.clients[1].names()[0] == "reset"


def test_record_without_rendering_fails_before_any_step(trainer, caplog):
    trainer.sim_mgr = FakeSimMgr(render_error=RuntimeError("no frames here"))
    with caplog.at_level(logging.INFO, LOG), pytest.raises(AttributeError) as err:
        trainer.record(agent_with(), RecordConfig(max_frames=5))
    assert str(err.value) == "The simulator does not support rendering"
    assert isinstance(err.value.__context__, RuntimeError)
    assert messages(caplog) == [("ERROR", NO_RENDER)]
    assert trainer.sim_mgr.clients[0].names() == ["reset", "get_render", "close"]
    assert trainer.processors[0].calls == []
    assert trainer.sim_mgr.running() == []


def test_record_client_without_get_render(trainer, caplog):
    class Bare:
        async def reset(self):
            return {"t": 0.0}, {}

    async def create(**kw):
        return "sim", Bare()

    trainer.sim_mgr.create_with_client = FakeRemote(create)
    with caplog.at_level(logging.INFO, LOG), pytest.raises(AttributeError, match="^The simulator does not support rendering$"):
        trainer.record(agent_with(), RecordConfig())
    # a client without close is still handed back to the manager, with a warning
    assert messages(caplog)[0] == ("ERROR", NO_RENDER)
    assert messages(caplog)[1][0] == "WARNING" and "closing its client failed" in messages(caplog)[1][1]
    assert trainer.sim_mgr.stopped == ["sim"]


@pytest.mark.parametrize("first, type_text", [
    (None, "<class 'NoneType'>"),
    ([1, 2, 3], "<class 'list'>"),
    (7, "<class 'int'>"),
])
def test_record_first_frame_not_an_image_gives_none(trainer, caplog, first, type_text):
    trainer.sim_mgr = FakeSimMgr(render=lambda step: first)
    with caplog.at_level(logging.INFO, LOG):
        assert trainer.record(agent_with(), RecordConfig(max_frames=4)) is None
    assert messages(caplog) == [("ERROR", "Frame is not a numpy array, got " + type_text)]
    assert "step" not in trainer.sim_mgr.clients[0].names()
    assert trainer.sim_mgr.running() == []


@pytest.mark.parametrize("shape", [(4,), (2, 3, 4, 1)])
def test_record_first_frame_of_wrong_rank(trainer, caplog, shape):
    trainer.create_frame_from_obs = lambda obs: np.zeros(shape, np.uint8)
    message = f"Frame shape is not valid, expected 3 dimensions, got {len(shape)}"
    with caplog.at_level(logging.INFO, LOG), pytest.raises(ValueError, match=f"^{message}$"):
        trainer.record(agent_with(), RecordConfig())
    assert messages(caplog) == [("ERROR", message)]


def test_record_text_frames(trainer, caplog):
    trainer.sim_mgr = FakeSimMgr(done_at=2, render=lambda step: f"step\n{step}")
    with caplog.at_level(logging.INFO, LOG):
        frames = trainer.record(agent_with(), RecordConfig())
    assert [f.shape for f in frames] == [(480, 640, 3)] * 2
    assert messages(caplog) == [("INFO", "- Frame Height: 480"), ("INFO", "- Frame Width: 640")]
    assert not np.array_equal(frames[0], frames[1])


@pytest.mark.parametrize("result, error", [
    (({"t": 1.0}, 0.0, True, False), "not enough values to unpack (expected 5, got 4)"),
    (({"t": 1.0}, 0.0, True, False, {}, 0), "too many values to unpack (expected 5)"),
])
def test_record_step_result_must_have_five_values(trainer, result, error):
    async def step(action):
        return result

    client = FakeClient()
    client.step = step

    async def create(**kw):
        return "sim", client

    trainer.sim_mgr.create_with_client = FakeRemote(create)
    with pytest.raises(ValueError, match=f"^{re.escape(error)}$"):
        trainer.record(agent_with(), RecordConfig())


# --- benchmarking ------------------------------------------------------------------------------

def test_benchmark_report_walks_scenarios_and_episodes(trainer):
    trainer.sim_mgr = FakeSimMgr(done_at=2)
    scenarios = [{"target": [1, 1]}, {"target": {"choice": [[2, 2]]}, "seed": 4}]
    agent = agent_with(scenarios)
    report = trainer.benchmark(agent, BenchmarkConfig(num_episodes_per_scenario=2))

    assert list(report) == ["walk"]
    assert list(report["walk"]) == ["scenario-0", "scenario-1"]
    s0, s1 = report["walk"]["scenario-0"], report["walk"]["scenario-1"]
    assert list(s0) == ["scenario_data", "episode-0", "episode-1", "aggregate"]
    assert s0["scenario_data"] == {"target": [1, 1]}
    assert s1["scenario_data"] == {"target": [2, 2], "seed": 4}  # converted to constants
    step = {"state": {"t": 0.0}, "action": 0, "teacher_reward": 0.0, "teacher_success": False,
            "teacher_terminal": False}
    # two steps, then the state the last action led to (no action is taken from it):
    # the episode that reaches its goal shows the teacher's success
    assert s0["episode-0"] == [step, {"state": {"t": 1.0}, "action": 1, "teacher_reward": 2.0,
                                      "teacher_success": False, "teacher_terminal": False},
                               {"state": {"t": 2.0}, "action": None, "teacher_reward": 4.0,
                                "teacher_success": True, "teacher_terminal": False}]
    assert list(s0["episode-0"][0]) == ["state", "action", "teacher_reward", "teacher_success", "teacher_terminal"]
    assert list(s0["aggregate"]) == ["mean", "medians", "std_dev", "max", "min"]
    assert s0["aggregate"] == {"mean": {"t": 1.0}, "medians": {"t": 1.0}, "std_dev": {"t": pytest.approx(np.std([0, 1, 2]))},
                               "max": {"t": 2.0}, "min": {"t": 0.0}}
    assert all(type(v) is np.float64 for stat in s0["aggregate"].values() for v in stat.values())

    # one new simulator (without a protocol) and one new tree per episode; the
    # same converted scenario object goes to both episodes of its slot
    assert trainer.sim_mgr.calls == [((), {})] * 4
    assert trainer.packaged == [(agent, agent.get_top_skill())] * 4
    sent = [c.calls[0] for c in trainer.sim_mgr.clients]
    assert [s[0] for s in sent] == ["set_scenario"] * 4
    assert sent[0][1] is sent[1][1] and sent[2][1] is sent[3][1] and sent[0][1] is not sent[2][1]
    assert sent[2][1].to_json() == {"target": [2, 2], "seed": 4}
    # without exploration, the previous action handed back, teacher dictionaries asked for
    calls = trainer.processors[0].calls
    assert [(c["explore"], c["previous_action"], c["teacher"], c["mask"]) for c in calls] == [
        (False, None, True, None), (False, 0, True, None), (False, 1, True, None)]
    # every episode hands its simulator back when it ends
    assert trainer.sim_mgr.stopped == ["sim-1", "sim-2", "sim-3", "sim-4"]
    assert all(c.names()[-1] == "close" for c in trainer.sim_mgr.clients)


class MaskingClient(FakeClient):
    """A FakeClient whose reset and steps give `info(t)` as their info."""

    def __init__(self, info, **kw):
        super().__init__(**kw)
        self.info = info

    async def reset(self):
        obs, _ = await super().reset()
        return obs, self.info(0)

    async def step(self, action):
        *values, _ = await super().step(action)
        return (*values, self.info(self.steps))


@pytest.mark.parametrize("info, masks", [
    (lambda t: {"action_mask": f"mask-{t}"}, ["mask-0", "mask-1", "mask-2"]),
    # a multi-agent simulator's info, keyed by agent id; or none at all
    (lambda t: {"agent-1": {"action_mask": f"mask-{t}"}}, [None] * 3),
    (lambda t: None, [None] * 3),
])
@pytest.mark.parametrize("operation", ["record", "benchmark"])
def test_record_and_benchmark_hand_the_simulators_action_mask_to_the_skill(trainer, operation, info, masks):
    """The policy learnt with the simulator's mask: each step acts with the
    mask the reset or the step before gave."""
    trainer.sim_mgr = FakeSimMgr(make_client=lambda n: MaskingClient(info, done_at=2))
    if operation == "record":
        trainer.record(agent_with(), RecordConfig(max_frames=5))
        masks = masks[:2]  # no action is taken on the last observation
    else:
        trainer.benchmark(agent_with(), BenchmarkConfig(num_episodes_per_scenario=1))
    assert [c["mask"] for c in trainer.processors[0].calls] == masks


def test_benchmark_without_scenarios_and_without_episodes(trainer):
    report = trainer.benchmark(agent_with(), BenchmarkConfig(num_episodes_per_scenario=0))
    empty = {"mean": {}, "medians": {}, "std_dev": {}, "max": {}, "min": {}}
    assert report == {"walk": {"scenario-0": {"scenario_data": "", "aggregate": empty}}}
    assert trainer.sim_mgr.calls == [] and trainer.packaged == []

    trainer.sim_mgr = FakeSimMgr(done_at=1)
    report = trainer.benchmark(agent_with(), BenchmarkConfig())
    assert list(report["walk"]["scenario-0"]) == ["scenario_data", "episode-0", "aggregate"]
    assert len(report["walk"]["scenario-0"]["episode-0"]) == 2  # the step and the state it led to
    assert trainer.sim_mgr.clients[0].names() == ["reset", "step", "close"]  # no set_scenario


def test_benchmark_episode_stops_at_1000_steps(trainer):
    trainer.sim_mgr = FakeSimMgr(done_at=None)
    report = trainer.benchmark(agent_with(), BenchmarkConfig())
    steps = report["walk"]["scenario-0"]["episode-0"]
    assert len(steps) == 1001 and steps[-1]["state"] == {"t": 1000.0}
    client = trainer.sim_mgr.clients[0]
    assert client.steps == 1000 and client.calls[-2:] == [("step", 999 % 4), ("close",)]


@pytest.mark.parametrize("done_at, truncate_at, steps", [
    (None, 4, 4),   # the simulator's step limit
    (6, 4, 4),
    (3, 5, 3),
    (2, 2, 2),
])
def test_record_and_benchmark_end_where_the_simulator_terminates_or_truncates(trainer, done_at, truncate_at, steps):
    trainer.sim_mgr = FakeSimMgr(done_at=done_at, truncate_at=truncate_at)
    assert len(trainer.record(agent_with(), RecordConfig(max_frames=10))) == steps
    episode = trainer.benchmark(agent_with(), BenchmarkConfig())["walk"]["scenario-0"]["episode-0"]
    # the steps, then the state the last one led to
    assert len(episode) == steps + 1 and episode[-1]["state"] == {"t": float(steps)}
    assert [c.steps for c in trainer.sim_mgr.clients] == [steps, steps]


def test_benchmark_teacher_termination_does_not_end_the_episode(trainer):
    trainer.teacher = lambda obs, action: {**teacher_dict(obs, action), "terminated": True}
    trainer.sim_mgr = FakeSimMgr(done_at=3)
    steps = trainer.benchmark(agent_with(), BenchmarkConfig())["walk"]["scenario-0"]["episode-0"]
    assert len(steps) == 4 and all(s["teacher_terminal"] is True for s in steps)


NOT_NUMBERS = ("which are not numbers (a coordinated skill's state holds a mapping per member); each episode's "
               "steps in the report keep them")


def test_benchmark_statistics_per_key_and_per_slot(trainer, caplog):
    """Keys seen in some steps only, values that fail the statistics, and
    slots that keep their own episodes apart."""

    def teacher(obs, action):
        t = obs["t"]
        state = {"a": t + 1.0}                      # 1, 2 in the first slot
        if t >= 1:
            state["late"] = 5.0                     # only from the second step
        state["odd"] = np.array([1.0, 2.0]) if t == 0 else 3.0  # ragged: the mean fails
        return {**teacher_dict(obs, action), "state": state}

    trainer.teacher = teacher
    trainer.sim_mgr = FakeSimMgr(done_at=1)  # records at t = 0 and 1
    with caplog.at_level(logging.INFO, LOG):
        report = trainer.benchmark(agent_with([{"x": 1}, {"x": 2}]), BenchmarkConfig())
    for slot in ("scenario-0", "scenario-1"):
        agg = report["walk"][slot]["aggregate"]
        assert agg == {"mean": {"a": 1.5, "late": 5.0}, "medians": {"a": 1.5, "late": 5.0},
                       "std_dev": {"a": 0.5, "late": 0.0}, "max": {"a": 2.0, "late": 5.0},
                       "min": {"a": 1.0, "late": 5.0}}
        assert list(agg["mean"]) == ["a", "late"]
    # Said once for the whole benchmark, without the statistics' exception.
    assert [m for _, m in messages(caplog) if "statistics" in m] == [
        f"Benchmark: no statistics in 'aggregate' for the state values ['odd'], {NOT_NUMBERS}"]


def test_benchmark_later_statistics_failure_keeps_the_earlier_ones(trainer, caplog, monkeypatch):
    monkeypatch.setattr(np, "std", lambda values: (_ for _ in ()).throw(ArithmeticError("no spread")))
    trainer.sim_mgr = FakeSimMgr(done_at=1)
    with caplog.at_level(logging.INFO, LOG):
        agg = trainer.benchmark(agent_with(), BenchmarkConfig())["walk"]["scenario-0"]["aggregate"]
    assert agg == {"mean": {"t": 0.5}, "medians": {"t": 0.5}, "std_dev": {}, "max": {}, "min": {}}
    assert ("INFO", f"Benchmark: no statistics in 'aggregate' for the state values ['t'], {NOT_NUMBERS}") in \
        messages(caplog)


def test_benchmark_coordinated_skill_records_member_mappings(trainer, caplog):
    children = [Skill(n, teacher=Teacher) for n in ("a", "b")]
    team = SkillCoordinatedSet("team", skills=children, coach=SkillCoach)
    agent = Agent("squad", sensors=[Sensor("t")], nodes=[*children, team], top_skill="team")

    def teacher(obs, action):
        by = lambda v: {"a": v, "b": v}  # noqa: E731
        return {"state": by({"t": obs["t"]}), "action": {"a": action, "b": action},
                "reward": by(1.0), "success": by(False), "terminated": by(False)}

    trainer.teacher = teacher
    trainer.sim_mgr = FakeSimMgr(done_at=1)
    with caplog.at_level(logging.INFO, LOG):
        report = trainer.benchmark(agent, BenchmarkConfig())
    step, last = report["team"]["scenario-0"]["episode-0"]
    assert step == {"state": {"a": {"t": 0.0}, "b": {"t": 0.0}}, "action": {"a": 0, "b": 0},
                    "teacher_reward": {"a": 1.0, "b": 1.0}, "teacher_success": {"a": False, "b": False},
                    "teacher_terminal": {"a": False, "b": False}}
    assert last["state"] == {"a": {"t": 1.0}, "b": {"t": 1.0}} and last["action"] is None
    # member states are mappings: no statistic, and one line that says why
    assert report["team"]["scenario-0"]["aggregate"] == {k: {} for k in ("mean", "medians", "std_dev", "max", "min")}
    assert [m for _, m in messages(caplog)] == [
        f"Benchmark: no statistics in 'aggregate' for the state values ['a', 'b'], {NOT_NUMBERS}"]


def test_benchmark_episode_record_class(trainer):
    from orvanta_core.utils.async_util import async_to_sync

    children = [Skill("a", teacher=Teacher)]
    team = SkillCoordinatedSet("team", skills=children, coach=SkillCoach)
    agent = Agent("squad", sensors=[Sensor("t")], nodes=[*children, team], top_skill="team")
    trainer.sim_mgr = FakeSimMgr(done_at=1)
    episode = async_to_sync(trainer._inference_episode_benchmark)
    trainer.teacher = lambda obs, action: {"state": {"a": {"t": 1.0}}, "action": {"a": 1}, "reward": {"a": 1.0},
                                           "success": {"a": True}, "terminated": {"a": False}}
    assert {type(r) for r in episode(agent, team)} == {CoordinatedTeacherStepData}
    trainer.teacher = teacher_dict
    records = episode(agent)  # no skill: the top skill is packaged, with the single-skill record
    assert {type(r) for r in records} == {TeacherStepData} and trainer.packaged[-1] == (agent, None)


@pytest.mark.parametrize("bad, error", [
    ({"state": {"t": 0.0}}, KeyError),                                    # no "action"
    ({"state": "text", "action": 1, "reward": 0.0, "success": False, "terminated": False}, Exception),
])
def test_benchmark_fails_whole_on_a_bad_teacher_dictionary(trainer, bad, error):
    trainer.teacher = lambda obs, action: bad
    trainer.sim_mgr = FakeSimMgr(done_at=1)
    with pytest.raises(error):
        trainer.benchmark(agent_with(), BenchmarkConfig())


@pytest.mark.parametrize("operation", ["record", "benchmark"])
@pytest.mark.parametrize("stop_error", [None, RuntimeError("manager gone")])
def test_an_episode_that_fails_still_hands_its_simulator_back(trainer, caplog, operation, stop_error):
    """The episode's own error reaches the caller; the simulator is stopped and
    its client closed first, and a failing stop only adds a warning."""
    trainer.sim_mgr = FakeSimMgr(stop_error=stop_error, done_at=None)
    original = FakeProcessor._execute

    async def execute(self, sim_sensors, sim_action_mask=None, **kw):
        if sim_sensors["t"] >= 3:
            raise LookupError("teacher broke at step 3")
        return await original(self, sim_sensors, sim_action_mask, **kw)

    trainer_package = trainer._package

    async def package(agent, skill=None):
        processor = await trainer_package(agent, skill)
        processor._execute = execute.__get__(processor)
        return processor

    trainer._package = package
    with caplog.at_level(logging.WARNING, LOG), pytest.raises(LookupError, match="teacher broke at step 3"):
        if operation == "record":
            trainer.record(agent_with(), RecordConfig(max_frames=10))
        else:
            trainer.benchmark(agent_with(), BenchmarkConfig(num_episodes_per_scenario=2))
    assert trainer.sim_mgr.stopped == ["sim-1"]
    assert trainer.sim_mgr.clients[0].names()[-1] == "close"
    warnings = [m for level, m in messages(caplog) if level == "WARNING"]
    if stop_error is None:
        assert warnings == []
    else:
        assert warnings == ["Simulator sim-1 of the episode: stopping it failed (RuntimeError: manager gone); "
                            "the manager stops it at shutdown"]


class RefusingClient(FakeClient):
    """Refuses a start, at `at` ("reset" or "set_scenario"), as a simulator
    refuses a draw it cannot start from: when `refuses(scenario, n)` for the
    scenario set (its JSON value) and the n-th start of the benchmark;
    `starts` is shared by every client."""

    def __init__(self, refuses, starts, at="reset", **kw):
        super().__init__(done_at=1, **kw)
        self.refuses, self.starts, self.at, self.scenario = refuses, starts, at, None

    async def set_scenario(self, scenario):
        await super().set_scenario(scenario)
        self.scenario = scenario.to_json()
        if self.at == "set_scenario":
            self.judge()

    async def reset(self):
        if self.at == "reset":
            self.judge()
        return await super().reset()

    def judge(self):
        self.starts.append(self.scenario)
        if self.refuses(self.scenario, len(self.starts)):
            raise SimulatorError("ValueError", f"cannot start from {self.scenario}")


DRAWN = {"seed": 4, "target": {"uniform": [0, 10**9]}}
CONSTANT = {"target": [1, 1]}


def draws_of(description, count):
    """The first `count` draws of the benchmark's sequence of the scenario at position 0."""
    scenario = Scenario.from_json(description)
    scenario.convert_to_constant(None, 0)
    out = [scenario.to_json()]
    while len(out) < count:
        scenario.draw_again()
        out.append(scenario.to_json())
    return out


def refused_of(description, count):
    return [{"scenario_data": d, "error": f"ValueError: cannot start from {d}"} for d in draws_of(description, count)]


FIRST, SECOND = draws_of(DRAWN, 2)
NEVER = "the simulator refused 20 starts in a row"


@pytest.mark.parametrize("description, at, refuses, taken, refused, error", [
    # the fixed draw refused: the next of its sequence taken, the refused one kept beside it
    (DRAWN, "reset", lambda sc, n: sc == FIRST, SECOND, refused_of(DRAWN, 1), None),
    (DRAWN, "set_scenario", lambda sc, n: sc == FIRST, SECOND, refused_of(DRAWN, 1), None),
    # a scenario without draws refused now and then is asked again as it is
    (CONSTANT, "reset", lambda sc, n: n <= 2, CONSTANT, None, None),
    # a later episode's start refused once: asked again, its draw kept
    (DRAWN, "reset", lambda sc, n: n == 2, FIRST, None, None),
    # no draw can start: the scenario is named with the simulator's last message
    (DRAWN, "reset", lambda sc, n: True, draws_of(DRAWN, 20)[-1], refused_of(DRAWN, 19),
     f"{NEVER}, each drawn anew (the last: ValueError: cannot start from {draws_of(DRAWN, 20)[-1]}): change the "
     "scenario's draw ranges or the simulator so that its episodes can start"),
    (CONSTANT, "set_scenario", lambda sc, n: True, CONSTANT, None,
     f"{NEVER} (the last: ValueError: cannot start from {CONSTANT}): change the scenario or the simulator so that "
     "its episodes can start"),
])
def test_benchmark_a_start_the_simulator_refuses(trainer, caplog, description, at, refuses, taken, refused, error):
    """The first scenario's starts are refused as `refuses` says; the second,
    run after it, is never refused."""
    other = {"target": [3, 3]}

    def benchmark():
        starts = []
        trainer.sim_mgr = FakeSimMgr(make_client=lambda n: RefusingClient(
            lambda sc, k: sc != other and refuses(sc, k), starts, at))
        with caplog.at_level(logging.INFO, LOG):
            return trainer.benchmark(agent_with([description, other]), BenchmarkConfig(num_episodes_per_scenario=2))

    report = benchmark()
    first, second = report["walk"]["scenario-0"], report["walk"]["scenario-1"]
    assert first["scenario_data"] == taken
    assert first.get("refused_draws") == refused
    episodes = [] if error else ["episode-0", "episode-1"]
    assert list(first) == ["scenario_data", *(["refused_draws"] if refused else []), *(["error"] if error else []),
                           *episodes, "aggregate"]
    # every episode ran on the draw taken; the other scenario keeps its episodes
    assert all(c.scenario == taken for c in trainer.sim_mgr.clients[:len(episodes)])
    assert list(second) == ["scenario_data", "episode-0", "episode-1", "aggregate"] and second["episode-1"]
    assert trainer.sim_mgr.running() == []
    said = [(level, m) for level, m in messages(caplog) if "refused" in m or "could not be benchmarked" in m]
    if error:
        assert first["error"] == (f"Scenario 1 of 2 ({description}) of skill 'walk' could not be benchmarked: "
                                  f"{error}")
        assert ("WARNING", f"{first['error']}. The report names it under 'error'") in said
    else:
        assert "error" not in first and all(level == "INFO" for level, _ in said)
    if refused and not error:
        assert said == [("INFO", f"Benchmark of scenario 1 of 2 ({description}) of skill 'walk': the simulator "
                                 f"refused the draw {FIRST} (ValueError: cannot start from {FIRST}); drawn again "
                                 f"from its sequence: {SECOND}. The report keeps what was refused under "
                                 "'refused_draws'")]
    assert benchmark() == report  # the same from run to run


def not_started(sim_id):
    return SimulatorNotStarted(f"simulator {sim_id} failed to start: exited before listening", sim_id,
                               f"exited before listening (log: {sim_id}.log)")


HUNG = TimeoutError("simulator 'sim-2' did not answer 'step' within 120 s")
RESET = ConnectionResetError("connection reset")
LOST_THRICE = ("RuntimeError: Simulator 'sim-2' was lost (ConnectionResetError: connection reset), and 2 new "
               "simulators were lost too, the last: Simulator 'sim-4' was lost (ConnectionResetError: connection "
               "reset)")

# What meets the simulators of the first scenario's episode-1 (by the number
# of the simulator asked for, from 1) -> the episodes that scenario keeps and
# its error (None: none), the lines saying a simulator was replaced (or their
# count), and how many simulators the benchmark asked for.
SIMULATOR_FAILURES = {
    "hung during a step, then a new one serves": (
        {2: HUNG}, 3, None,
        ["Simulator 'sim-2' was lost (TimeoutError: simulator 'sim-2' did not answer 'step' within 120 s); the "
         "benchmark's episode-1 of scenario 1 runs again from its start on a new simulator (1 / 3)"], 7),
    "could not start, then a new one serves": (
        {2: "not started"}, 3, None,
        ["Simulator 'sim-2' could not start (exited before listening (log: sim-2.log)); the benchmark's episode-1 "
         "of scenario 1 runs again from its start on a new simulator (1 / 3)"], 7),
    "three lost in a row": ({2: RESET, 3: RESET, 4: RESET}, 1, f"its episode-1 failed ({LOST_THRICE})", 2, 7),
    "the simulator's own error": (
        {2: SimulatorError("RuntimeError", "solver diverged")}, 1, "its episode-1 failed (RuntimeError: solver "
        "diverged)", [], 5),
}


@pytest.mark.parametrize("failing, kept, error, replaced, simulators", SIMULATOR_FAILURES.values(),
                         ids=SIMULATOR_FAILURES)
def test_benchmark_takes_a_new_simulator_for_a_lost_one_and_names_a_scenario_that_still_cannot_run(
        trainer, caplog, failing, kept, error, replaced, simulators):
    """A simulator lost (gone, hung, or never started) is replaced and its
    episode runs again, as training takes a new simulator; three lost in a
    row, or the simulator's own error, end that scenario only, named with
    the failure; the next scenario runs whole."""
    asked, handed = [], []

    class Failing(FakeClient):
        async def step(self, action):
            raise failing[len(asked)]

    def client(n):
        return Failing() if n == len(asked) and n in failing else FakeClient(done_at=1)

    trainer.sim_mgr = FakeSimMgr(make_client=client)
    create = trainer.sim_mgr._create

    async def create_or_fail(*args, **kwargs):
        asked.append(args)
        if failing.get(len(asked)) == "not started":
            raise not_started(f"sim-{len(asked)}")
        sim_id, made = await create(*args, **kwargs)
        handed.append(f"sim-{len(asked)}")
        return handed[-1], made

    trainer.sim_mgr.create_with_client = FakeRemote(create_or_fail)
    trainer.sim_mgr.make_client = lambda n: client(len(asked))
    with caplog.at_level(logging.INFO, LOG):
        report = trainer.benchmark(agent_with([{"x": 1}, {"x": 2}]), BenchmarkConfig(num_episodes_per_scenario=3))
    first, second = report["walk"]["scenario-0"], report["walk"]["scenario-1"]
    episodes = [key for key in first if key.startswith("episode-")]
    assert episodes == [f"episode-{j}" for j in range(kept)]
    if error:
        assert first["error"] == f"Scenario 1 of 2 ({{'x': 1}}) of skill 'walk' could not be benchmarked: {error}"
    else:
        assert "error" not in first
    assert list(second) == ["scenario_data", "episode-0", "episode-1", "episode-2", "aggregate"]
    assert trainer.sim_mgr.stopped == handed and len(asked) == simulators
    said = [m for level, m in messages(caplog) if level == "WARNING" and "runs again" in m]
    assert said == replaced if isinstance(replaced, list) else len(said) == replaced


@pytest.mark.parametrize("fails", [1, 3])
def test_the_recording_takes_a_new_simulator_for_one_that_cannot_start(trainer, tmp_path, caplog, capsys, fails):
    """As the benchmark does: three that cannot start name why, without a
    trace, and the benchmark is written all the same."""
    asked = []
    trainer.sim_mgr = FakeSimMgr(done_at=2)
    create = trainer.sim_mgr._create

    async def create_or_fail(*args, **kwargs):
        asked.append(args)
        if len(asked) <= fails:
            raise not_started(f"sim-{len(asked)}")
        return await create(*args, **kwargs)

    trainer.sim_mgr.create_with_client = FakeRemote(create_or_fail)
    config = PostProcessingConfig(record=RecordConfig(), benchmark=BenchmarkConfig())
    with caplog.at_level(logging.INFO, LOG):
        trainer.postprocess(agent_with(), config)
    lines = messages(caplog)
    assert (tmp_path / "out" / "episode.avi").exists() == (fails < 3)
    assert (tmp_path / "out" / "benchmark.json").exists()
    assert not [m for level, m in lines if m == "Error during recording"] and "Traceback" not in capsys.readouterr().err
    if fails == 3:
        assert ("ERROR", "Not recording a video: RuntimeError: Simulator 'sim-1' could not start (exited before "
                         "listening (log: sim-1.log)), and 2 new simulators were lost too, the last: Simulator "
                         "'sim-3' could not start (exited before listening (log: sim-3.log))") in lines


def test_benchmark_keeps_one_simulator_at_a_time(trainer):
    """S scenarios x E episodes: each episode's simulator is stopped before the next starts."""
    running = []
    create = trainer.sim_mgr._create

    async def counting_create(*args, **kwargs):
        running.append(len(trainer.sim_mgr.running()))
        return await create(*args, **kwargs)

    trainer.sim_mgr = FakeSimMgr(done_at=2)
    create = trainer.sim_mgr._create
    trainer.sim_mgr.create_with_client = FakeRemote(counting_create)
    trainer.benchmark(agent_with([{"x": 1}, {"x": 2}]), BenchmarkConfig(num_episodes_per_scenario=3))
    assert running == [0] * 6 and trainer.sim_mgr.running() == []


# --- post-processing ---------------------------------------------------------------------------

def test_postprocess_with_nothing_to_do_creates_the_directory(trainer, tmp_path, caplog):
    out = tmp_path / "out" / "nested"
    trainer.config.active_working_directory = str(out)
    with caplog.at_level(logging.INFO, LOG):
        assert trainer.postprocess(agent_with(), PostProcessingConfig()) is None
    assert out.is_dir()
    assert messages(caplog) == [("INFO", "Postprocessing the agent..."), ("INFO", "Postprocessing done")]


def test_postprocess_writes_the_video_and_the_report(trainer, tmp_path, caplog):
    trainer.sim_mgr = FakeSimMgr(done_at=4)
    config = PostProcessingConfig(record=RecordConfig(avi_file_name="run.avi"),
                                  benchmark=BenchmarkConfig(file_name="bench.json"))
    out = tmp_path / "out"
    with caplog.at_level(logging.INFO, LOG):
        trainer.postprocess(agent_with(), config)

    assert messages(caplog) == [
        ("INFO", "Postprocessing the agent..."), ("INFO", "- Frame Height: 6"), ("INFO", "- Frame Width: 8"),
        ("INFO", f"Writing video file to {out}/run.avi"), ("INFO", f"Writing the benchmark report to {out}/bench.json"),
        ("INFO", "Postprocessing done")]
    video = cv2.VideoCapture(str(out / "run.avi"))
    try:
        assert video.get(cv2.CAP_PROP_FRAME_COUNT) == 4
        assert (video.get(cv2.CAP_PROP_FRAME_WIDTH), video.get(cv2.CAP_PROP_FRAME_HEIGHT)) == (8, 6)
        assert video.get(cv2.CAP_PROP_FPS) == 24.0
        assert int(video.get(cv2.CAP_PROP_FOURCC)).to_bytes(4, "little") == b"MJPG"
        ok, frame = video.read()
        assert ok and frame.shape == (6, 8, 3)
        # stored as BGR: read back, channel 0 holds the simulator's blue (200)
        assert abs(int(frame[..., 0].mean()) - 200) <= 8 and abs(int(frame[..., 2].mean()) - 11) <= 8
    finally:
        video.release()
    text = (out / "bench.json").read_text()
    assert json.loads(text) == json.loads(json.dumps(trainer.benchmark(agent_with(), BenchmarkConfig())))
    assert "\n" not in text and list(json.loads(text)["walk"]["scenario-0"]) == ["scenario_data", "episode-0", "aggregate"]


def test_postprocess_report_json_form(trainer, tmp_path):
    report = {"s\u00e9\U0001d11e": {"nan": math.nan, "inf": math.inf, "-inf": -np.float32("inf"), "small": 1e-05,
                                    "big": 1e16, "one": np.float64(1.0), "i": 3, "flags": [True, False, None],
                                    "q": 'a"b\\c\n', "third": 1 / 3, "f32": np.float32(0.5), "i64": np.int64(-4),
                                    "b": np.bool_(True), "pair": (1, np.float64("nan")), "arr": np.array([1.5, 2])}}
    trainer.benchmark = lambda agent, config: report
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "benchmark.json").write_text("old content that is longer than the new one" * 20)
    trainer.postprocess(agent_with(), PostProcessingConfig(benchmark=BenchmarkConfig()))
    raw = (tmp_path / "out" / "benchmark.json").read_bytes()
    # strict JSON: no NaN or Infinity tokens, NumPy values as plain ones, every digit kept
    assert raw == (b'{"s\\u00e9\\ud834\\udd1e": {"nan": null, "inf": null, "-inf": null, "small": 1e-05, '
                   b'"big": 1e+16, "one": 1.0, "i": 3, "flags": [true, false, null], "q": "a\\"b\\\\c\\n", '
                   b'"third": 0.3333333333333333, "f32": 0.5, "i64": -4, "b": true, "pair": [1, null], '
                   b'"arr": [1.5, 2.0]}}')
    json.loads(raw, parse_constant=lambda token: pytest.fail(f"non-standard token {token}"))
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["benchmark.json"]


def test_postprocess_without_video_name_still_records(trainer, tmp_path, caplog):
    trainer.sim_mgr = FakeSimMgr(done_at=2)
    with caplog.at_level(logging.INFO, LOG):
        trainer.postprocess(agent_with(), PostProcessingConfig(record=RecordConfig(avi_file_name=None)))
    assert len(trainer.sim_mgr.clients) == 1 and trainer.sim_mgr.clients[0].steps == 2
    assert not any(m.startswith("Writing video file to ") for _, m in messages(caplog))
    assert list((tmp_path / "out").iterdir()) == []


@pytest.mark.parametrize("frames", [[], None])
def test_postprocess_recording_failure_is_contained(trainer, tmp_path, caplog, capsys, frames):
    trainer.record = lambda agent, config: frames
    config = PostProcessingConfig(record=RecordConfig(), benchmark=BenchmarkConfig())
    trainer.sim_mgr = FakeSimMgr(done_at=1)
    with caplog.at_level(logging.INFO, LOG):
        trainer.postprocess(agent_with(), config)
    lines = messages(caplog)
    at = lines.index(("ERROR", "Error during recording"))
    assert lines[at - 1] == ("INFO", f"Writing video file to {tmp_path}/out/episode.avi")
    assert lines[at + 1][0] == "ERROR"
    assert lines[at + 2:] == [("INFO", f"Writing the benchmark report to {tmp_path}/out/benchmark.json"),
                              ("INFO", "Postprocessing done")]
    assert not (tmp_path / "out" / "episode.avi").exists()
    assert (tmp_path / "out" / "benchmark.json").exists()
    assert ("IndexError: " if frames == [] else "TypeError: ") in capsys.readouterr().err


def test_postprocess_failures_are_logged_with_message_and_trace(trainer, tmp_path, caplog, capsys):
    def record(agent, config):
        raise RuntimeError("simulator went away")

    def benchmark(agent, config):
        raise ValueError("no report")

    trainer.record, trainer.benchmark = record, benchmark
    with caplog.at_level(logging.INFO, LOG):
        trainer.postprocess(agent_with(), PostProcessingConfig(record=RecordConfig(), benchmark=BenchmarkConfig()))
    assert messages(caplog) == [
        ("INFO", "Postprocessing the agent..."),
        ("ERROR", "Error during recording"), ("ERROR", "simulator went away"),
        ("ERROR", "Error during benchmarking"), ("ERROR", "no report"),
        ("INFO", "Postprocessing done")]
    err = capsys.readouterr().err
    assert "RuntimeError: simulator went away" in err and "ValueError: no report" in err


def test_postprocess_interrupt_is_not_contained(trainer):
    def record(agent, config):
        raise KeyboardInterrupt

    trainer.record = record
    with pytest.raises(KeyboardInterrupt):
        trainer.postprocess(agent_with(), PostProcessingConfig(record=RecordConfig()))


def test_postprocess_file_in_place_of_the_directory(trainer, tmp_path, caplog):
    (tmp_path / "out").write_text("not a directory")
    trainer.sim_mgr = FakeSimMgr(done_at=1)
    with caplog.at_level(logging.INFO, LOG):
        trainer.postprocess(agent_with(), PostProcessingConfig(record=RecordConfig(), benchmark=BenchmarkConfig()))
    lines = messages(caplog)
    # neither product can be written; both failures are reported, the run goes on
    assert ("ERROR", "Error during recording") in lines and ("ERROR", "Error during benchmarking") in lines
    assert (tmp_path / "out").read_text() == "not a directory"
    assert lines[-1] == ("INFO", "Postprocessing done")


def test_postprocess_paths_are_concatenated_unchanged(trainer, tmp_path, caplog):
    trainer.config.active_working_directory = str(tmp_path / "out") + "/"
    trainer.sim_mgr = FakeSimMgr(done_at=1)
    config = PostProcessingConfig(record=RecordConfig(avi_file_name="v.avi"), benchmark=BenchmarkConfig())
    with caplog.at_level(logging.INFO, LOG):
        trainer.postprocess(agent_with(), config)
    assert ("INFO", f"Writing video file to {tmp_path}/out//v.avi") in messages(caplog)
    assert ("INFO", f"Writing the benchmark report to {tmp_path}/out//benchmark.json") in messages(caplog)
    assert (tmp_path / "out" / "v.avi").stat().st_size > 0 and (tmp_path / "out" / "benchmark.json").exists()


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")  # the spread of infinities
def test_a_report_with_nan_states_is_strict_json(trainer, tmp_path):
    """NaN and infinite state values, a NumPy integer action: the file parses
    with a strict reader, and the aggregate of a NaN key is null, not NaN."""
    def teacher(obs, action):
        return {**teacher_dict(obs, action), "state": {"t": obs["t"], "gap": math.nan, "far": -math.inf},
                "action": np.int64(action), "reward": np.float32(0.25)}

    trainer.teacher = teacher
    trainer.sim_mgr = FakeSimMgr(done_at=2)
    trainer.postprocess(agent_with(), PostProcessingConfig(benchmark=BenchmarkConfig()))
    text = (tmp_path / "out" / "benchmark.json").read_text()
    report = json.loads(text, parse_constant=lambda token: pytest.fail(f"non-standard token {token}"))
    entry = report["walk"]["scenario-0"]
    assert entry["episode-0"][0] == {"state": {"t": 0.0, "gap": None, "far": None}, "action": 0,
                                     "teacher_reward": 0.25, "teacher_success": False, "teacher_terminal": False}
    assert entry["aggregate"]["mean"] == {"t": 1.0, "gap": None, "far": None}


@pytest.mark.parametrize("fault", ["unrepresentable", "write", "rename"])
def test_postprocess_failed_report_keeps_the_previous_one(trainer, tmp_path, caplog, monkeypatch, fault):
    import builtins
    import os

    out = tmp_path / "out"
    out.mkdir()
    (out / "benchmark.json").write_text('{"previous": true}')
    report = {"walk": {"ok": 1, "bad": object()}} if fault == "unrepresentable" else {"walk": {"ok": 1}}
    trainer.benchmark = lambda agent, config: report
    if fault == "write":
        real_open = builtins.open

        class DiskFull:
            def __init__(self, f):
                self.f = f

            def write(self, text):
                self.f.write(text[:5])
                raise OSError(28, "No space left on device")

            def close(self):
                self.f.close()

        monkeypatch.setattr(builtins, "open", lambda *a, **k: DiskFull(real_open(*a, **k)))
    elif fault == "rename":
        monkeypatch.setattr(os, "replace", lambda *a: (_ for _ in ()).throw(PermissionError("read-only")))
    with caplog.at_level(logging.INFO, LOG):
        trainer.postprocess(agent_with(), PostProcessingConfig(benchmark=BenchmarkConfig()))
    monkeypatch.undo()
    assert ("ERROR", "Error during benchmarking") in messages(caplog)
    # the old report is whole and no partial file is left beside it
    assert (out / "benchmark.json").read_text() == '{"previous": true}'
    assert [p.name for p in out.iterdir()] == ["benchmark.json"]


def test_postprocess_failed_video_leaves_no_file(trainer, tmp_path, caplog):
    good = np.zeros((6, 8, 3), np.uint8)
    trainer.record = lambda agent, config: [good, good, "not a frame"]
    with caplog.at_level(logging.INFO, LOG):
        trainer.postprocess(agent_with(), PostProcessingConfig(record=RecordConfig()))
    assert ("ERROR", "Error during recording") in messages(caplog)
    assert list((tmp_path / "out").iterdir()) == []


def test_postprocess_video_frames_of_another_size_are_scaled(trainer, tmp_path):
    frames = [np.full((6, 8, 3), 50, np.uint8), np.full((12, 16, 3), 150, np.uint8), np.full((6, 8, 3), 250, np.uint8)]
    trainer.record = lambda agent, config: frames
    trainer.postprocess(agent_with(), PostProcessingConfig(record=RecordConfig()))
    video = cv2.VideoCapture(str(tmp_path / "out" / "episode.avi"))
    try:
        assert video.get(cv2.CAP_PROP_FRAME_COUNT) == 3
        means = []
        while True:
            ok, frame = video.read()
            if not ok:
                break
            assert frame.shape == (6, 8, 3)
            means.append(frame.mean())
        assert [round(m / 50) for m in means] == [1, 3, 5]
    finally:
        video.release()


def test_postprocess_video_writer_that_cannot_open_is_reported(trainer, tmp_path, caplog):
    trainer.record = lambda agent, config: [np.zeros((6, 8, 3), np.uint8)]
    # an extension that names no container the writer knows
    config = PostProcessingConfig(record=RecordConfig(avi_file_name="v.unknown"))
    with caplog.at_level(logging.INFO, LOG):
        trainer.postprocess(agent_with(), config)
    lines = messages(caplog)
    at = lines.index(("ERROR", "Error during recording"))
    assert lines[at + 1] == ("ERROR", f"Could not open a video writer for {tmp_path}/out/v.unknown")
