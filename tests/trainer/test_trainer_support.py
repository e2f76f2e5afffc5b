"""Doubles shared by the Trainer tests (no tests here): a Ray stand-in for the
cluster calls, a simulator-manager handle, skill trainers and an agent whose
calls are journaled, so the order of what the trainer does can be checked."""
import logging

import pytest

import orvanta_api.controller as controller_mod
from orvanta_api.controller import ControllerService
from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher

LOGGER = "orvanta_train.trainer.trainer"
GIB = 1024 ** 3


@pytest.fixture
def trainer_mod():
    import orvanta_train.trainer.trainer as mod

    return mod


def lines(caplog, level=None):
    """The trainer module's log lines, optionally of one level only."""
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


class Journal(list):
    def add(self, *event):
        self.append(event[0] if len(event) == 1 else event)


class FakeRay:
    """The Ray calls the trainer makes, journaled; no cluster behind it."""

    def __init__(self, journal, resources=None, nodes=1, initialized=True):
        self.journal = journal
        self.resources = dict(resources or {"CPU": 2.0, "memory": 16 * GIB})
        self.node_count = nodes
        self.initialized = initialized
        self.init_kwargs = []
        self.shutdown_error = None

    def init(self, *args, **kwargs):
        assert not args, "ray.init is called with keywords only"
        self.journal.add("ray.init")
        self.init_kwargs.append(kwargs)
        self.initialized = True

    def is_initialized(self):
        return self.initialized

    def shutdown(self):
        self.journal.add("ray.shutdown")
        if self.shutdown_error is not None:
            raise self.shutdown_error
        self.initialized = False

    def cluster_resources(self):
        return dict(self.resources)

    def nodes(self):
        return [{"NodeID": str(i)} for i in range(self.node_count)]


class _Remote:
    def __init__(self, fn):
        self.remote = fn


class FakeSimMgr:
    """A simulator-manager handle: `stop_all.remote()` gives an awaitable."""

    def __init__(self, journal, stop_error=None):
        self.journal = journal
        self.stop_error = stop_error

        async def stopped():
            self.journal.add("stop_all done")
            if self.stop_error is not None:
                raise self.stop_error
            return 0

        def stop_all():
            self.journal.add("stop_all")
            return stopped()

        self.stop_all = _Remote(stop_all)
        self.terminate = _Remote(lambda: self.journal.add("terminate"))

        async def stopped_one(sim_id):
            self.journal.add("stop", sim_id)
            return True

        self.stop = _Remote(stopped_one)


class FakeEnv:
    """What the pre-check builds for a skill: closing it is journaled."""

    def __init__(self, journal, skill):
        self.journal = journal
        self.skill = skill
        self.sim_id = f"sim-{skill.get_name()}"

    def close(self):
        self.journal.add("close", self.skill.get_name())


class FakeEnvFactory:
    def __init__(self, journal, create_error=None):
        self.journal = journal
        self.create_error = create_error
        self.contexts = []

    def create_env(self, env_context):
        self.contexts.append(env_context)
        skill = env_context["orvanta"]["skill"]
        self.journal.add("env", skill.get_name())
        if self.create_error is not None:
            raise self.create_error
        return FakeEnv(self.journal, skill)


class FakeSkillTrainer:
    def __init__(self, journal, skill, train_error=None, export_error=None):
        self.journal = journal
        self.skill = skill
        self.train_error = train_error
        self.export_error = export_error
        self.stop_signal = False

    def train(self, training_cycles=1000):
        self.journal.add("train", self.skill.get_name(), training_cycles)
        if self.train_error is not None:
            raise self.train_error

    def export(self):
        self.journal.add("export", self.skill.get_name())
        if self.export_error is not None:
            raise self.export_error

    def stop(self):
        self.journal.add("stop", self.skill.get_name())
        self.stop_signal = True


class JournaledAgent:
    """An agent whose training order is given and whose look-ups are journaled."""

    def __init__(self, journal, order, nodes=None):
        self.journal = journal
        self.order = order
        self.nodes = nodes or {}

    def get_training_order(self):
        return [list(b) for b in self.order]

    def get_nodes(self):
        return list(self.nodes.values())

    def get_name(self):
        return "journaled"

    def get_node_by_name(self, name):
        self.journal.add("resolve", name)
        node = self.nodes.get(name)
        return node if node is not None else Skill(name, teacher=SkillTeacher)


def sdk_agent(*names, top=None):
    skills = [Skill(n, teacher=SkillTeacher) for n in names]
    return Agent("walker", sensors=[Sensor("x")], nodes=skills, top_skill=top or names[0])


@pytest.fixture
def status_file(tmp_path, monkeypatch):
    """Job statuses of this test: (file, statuses sent before the test)."""
    path = tmp_path / "job-status.jsonl"
    monkeypatch.setattr(controller_mod, "STATUS_FILE", str(path))
    return path, len(ControllerService.sent)


def statuses(status_file):
    import json

    path, _ = status_file
    if not path.exists():
        return []
    return [json.loads(line)["status"] for line in path.read_text().splitlines()]


def capture_all(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog
