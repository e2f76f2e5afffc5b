"""Agents, teachers, fakes and fixtures shared by the processor tests."""
import asyncio

import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import Agent, Perceptor, Sensor, Skill, SkillTeacher
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.config.drive_scope import SkillProcessorContext
from orvanta_train.model import maskednet


def sim_space():
    return orvanta_spaces.Dict({
        "position": orvanta_spaces.Box(0, 4, (2,)),
        "target": orvanta_spaces.Box(0, 4, (2,)),
        "steps": orvanta_spaces.Box(0, np.inf, (1,)),
    })


def sim_values(x=1.0, y=2.0, steps=0.0):
    return {
        "position": np.array([x, y], np.float32),
        "target": np.array([3.0, 3.0], np.float32),
        "steps": np.array([steps], np.float32),
    }


class RecordingTeacher(SkillTeacher):
    """Records every hook call in the class's `log`; answers from class attributes.

    Subclasses made by `teacher_class` get their own log, so one test sees
    the calls of every instance that `reset` creates.
    """

    log: list = []
    keys = None          # filtered_sensor_space()
    mask = None          # compute_action_mask()
    reward = None        # None: the simulator's reward
    success = False
    terminated = False
    action_offset = None  # transform_action adds it when set
    extra = None         # transform_sensors adds these entries

    async def transform_sensors(self, sensors, action):
        self.log.append(("transform_sensors", sensors, action))
        if self.extra:
            return {**sensors, **self.extra}
        return sensors

    async def compute_action_mask(self, obs, previous_action):
        self.log.append(("compute_action_mask", obs, previous_action))
        return self.mask

    async def compute_reward(self, obs, action, sim_reward):
        self.log.append(("compute_reward", obs, action, sim_reward))
        return sim_reward if self.reward is None else self.reward

    async def compute_success_criteria(self, obs, action):
        self.log.append(("compute_success_criteria", obs, action))
        return self.success

    async def compute_termination(self, obs, action):
        self.log.append(("compute_termination", obs, action))
        return self.terminated

    async def transform_action(self, obs, action):
        self.log.append(("transform_action", obs, action))
        return action if self.action_offset is None else action + self.action_offset

    async def filtered_sensor_space(self):
        self.log.append(("filtered_sensor_space",))
        return self.keys

    @classmethod
    def hooks(cls, name=None):
        return [c for c in cls.log if name is None or c[0] == name]


def teacher_class(**attrs):
    return type("Teacher", (RecordingTeacher,), {"log": [], **attrs})


class Doubler(Perceptor):
    async def perceive(self, sensor_space, values):
        return {"doubled": np.asarray(values["position"], np.float32) * 2}


def make_agent(teacher=None, *, action_space=None, sensors=("position", "target"), perceptors=(),
               nodes=(), groups=(), name="reach", **node_kw):
    teacher = teacher or teacher_class()
    skill = Skill(name, teacher=teacher,
                  action_space=orvanta_spaces.Discrete(4) if action_space is None else action_space,
                  sim_sensor_space=sim_space(), **node_kw)
    agent = Agent("agent", sensors=[Sensor(s) for s in sensors], perceptors=list(perceptors),
                  nodes=[skill, *nodes], top_skill=name, skill_groups=list(groups))
    return agent, skill


def context(agent, skill, **flags):
    return SkillProcessorContext(agent=agent, skill=skill, **flags)


async def build(agent, skill, **flags):
    from orvanta_train.drive_units import make_drive_unit
    return await make_drive_unit(context(agent, skill, **flags))


class FakePolicy:
    """A policy of the older interface: answers `action`, records the calls."""

    def __init__(self, action):
        self.action = action
        self.calls = []

    def compute_single_action(self, obs, explore=None):
        self.calls.append((obs, explore))
        return self.action, [], {}


@pytest.fixture
def telemetry(monkeypatch):
    """The records sent to the telemetry historian, in order."""
    records = []
    monkeypatch.setattr(telemetry_historian, "sink", lambda **kw: records.append(kw))
    return records


@pytest.fixture
def loader(monkeypatch):
    """Replaces the policy loader; returns the list of its calls and a setter for the model."""
    state = {"model": FakePolicy(1), "calls": []}

    def create_model_from_skill(skill, is_coordinated_population=False, name=None):
        state["calls"].append((skill, is_coordinated_population))
        return state["model"]

    monkeypatch.setattr(maskednet, "create_model_from_skill", create_model_from_skill, raising=False)
    return state


@pytest.fixture
def run():
    """Runs a coroutine on a fresh loop."""
    return asyncio.run


