"""close(), is_running() and the interrupt handler, against a journaling Ray and
simulator manager. The Ray-backed shutdown is in test_trainer_ray.py."""
import os
import sys
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_trainer_support import (  # noqa: E402,F401
    FakeRay,
    FakeSimMgr,
    FakeSkillTrainer,
    Journal,
    capture_all,
    lines,
    status_file,
    statuses,
    trainer_mod,
)

from orvanta_api.controller import ControllerService  # noqa: E402
from orvanta_core.agent import Skill, SkillTeacher  # noqa: E402

FULL_CLOSE = ["Closing the trainer...", "Gracefully stopping the trainer...", "- Simulators: Stopped",
              "- Sim Manager: Stopped", "- Ray: Stopped"]


@pytest.fixture
def env(trainer_mod, monkeypatch):
    journal = Journal()
    ray = FakeRay(journal)
    monkeypatch.setattr(trainer_mod, "ray", ray)

    def make(target="local", skill_trainer=True, sim_mgr=True, stop_error=None, export_error=None):
        t = trainer_mod.Trainer({"target": {"type": target}})
        if skill_trainer:
            t.trainer = FakeSkillTrainer(journal, Skill("alpha", teacher=SkillTeacher), export_error=export_error)
        if sim_mgr:
            t.sim_mgr = FakeSimMgr(journal, stop_error)
        t._is_initialized = True
        return t

    return types.SimpleNamespace(journal=journal, ray=ray, make=make)


def test_is_running_reflects_ray_alone(env):
    trainer = env.make()
    assert trainer.is_running() is True
    env.ray.initialized = False
    assert trainer.is_running() is False


def test_close_releases_everything_in_order(env, caplog, status_file):
    capture_all(caplog)
    trainer = env.make()
    assert trainer.close() is None
    assert env.journal == [("export", "alpha"), ("stop", "alpha"), "stop_all", "stop_all done", "terminate",
                           "ray.shutdown"]
    assert lines(caplog) == FULL_CLOSE
    assert (trainer.trainer, trainer.sim_mgr, trainer._is_initialized) == (None, None, False)
    assert statuses(status_file) == []  # only Kubernetes jobs report

    caplog.clear()
    trainer.close()  # a second close finds Ray down
    assert lines(caplog) == ["Closing the trainer..."] and env.journal.count("ray.shutdown") == 1


def test_close_without_ray_only_logs(env, caplog):
    capture_all(caplog)
    env.ray.initialized = False
    trainer = env.make()
    trainer.close()
    assert lines(caplog) == ["Closing the trainer..."] and env.journal == []
    assert trainer.trainer is not None and trainer.sim_mgr is not None and trainer._is_initialized is True


def test_close_with_ray_but_nothing_else(env, caplog, status_file):
    capture_all(caplog)
    trainer = env.make("kubernetes_job", skill_trainer=False, sim_mgr=False)
    trainer.close()
    assert lines(caplog) == ["Closing the trainer...", "- Sim Manager: Stopped", "- Ray: Stopped",
                             "- Kubernetes: Stopped"]
    assert env.journal == ["ray.shutdown"] and trainer._is_initialized is False
    assert statuses(status_file) == ["stopped"]


def test_kubernetes_job_reports_stopped_after_ray_is_down(env, monkeypatch, status_file):
    trainer = env.make("kubernetes_job")
    original = ControllerService.send_status

    async def send_status(self, status):
        env.journal.add("status", str(status))
        await original(self, status)

    monkeypatch.setattr(ControllerService, "send_status", send_status)
    trainer.close()
    assert env.journal[-2:] == ["ray.shutdown", ("status", "stopped")]
    assert statuses(status_file) == ["stopped"]


def test_a_gone_simulator_manager_does_not_stop_the_close(env, caplog):
    capture_all(caplog)
    trainer = env.make(stop_error=RuntimeError("actor died"))
    trainer.close()
    assert env.journal[-3:] == ["stop_all done", "terminate", "ray.shutdown"]
    assert lines(caplog) == FULL_CLOSE and trainer._is_initialized is False


def test_an_export_failure_is_logged_and_everything_is_still_released(env, caplog):
    capture_all(caplog)
    trainer = env.make(export_error=ValueError("weights not finite"))
    trainer.close()
    assert env.journal == [("export", "alpha"), ("stop", "alpha"), "stop_all", "stop_all done", "terminate",
                           "ray.shutdown"]
    assert "ValueError: weights not finite" in lines(caplog)
    assert (trainer.trainer, trainer.sim_mgr, trainer._is_initialized) == (None, None, False)


def test_a_failing_ray_shutdown_skips_the_report(env, status_file):
    env.ray.shutdown_error = RuntimeError("raylet gone")
    trainer = env.make("kubernetes_job")
    with pytest.raises(RuntimeError, match="raylet gone"):
        trainer.close()
    assert statuses(status_file) == [] and trainer._is_initialized is True
    assert trainer.sim_mgr is None and trainer.trainer is None


def test_a_failing_status_report_leaves_close_after_ray_is_down(env, monkeypatch, caplog, status_file):
    capture_all(caplog)

    async def refuse(self, status):
        raise ConnectionError("controller unreachable")

    monkeypatch.setattr(ControllerService, "send_status", refuse)
    trainer = env.make("kubernetes_job")
    with pytest.raises(ConnectionError):
        trainer.close()
    assert env.journal[-1] == "ray.shutdown"
    assert "- Kubernetes: Stopped" not in lines(caplog) and trainer._is_initialized is True


def test_an_unreadable_target_counts_as_none(env, status_file):
    trainer = env.make()
    trainer.config = None
    trainer.close()
    assert statuses(status_file) == [] and trainer._is_initialized is False


@pytest.mark.parametrize("ray_running", [True, False])
def test_interrupt_handler_closes_and_exits_with_zero(env, caplog, ray_running):
    capture_all(caplog)
    env.ray.initialized = ray_running
    trainer = env.make()
    with pytest.raises(SystemExit) as exit_:
        trainer._handle_signal_interrupt(2, None)
    assert exit_.value.code == 0
    expected = FULL_CLOSE if ray_running else ["Closing the trainer..."]
    assert lines(caplog) == ["\nInterrupt caught, cleaning up..."] + expected


def test_interrupt_handler_lets_a_close_error_through(env):
    env.ray.shutdown_error = OSError("raylet gone")
    trainer = env.make()
    with pytest.raises(OSError):
        trainer._handle_signal_interrupt(15, object())


def test_close_from_inside_a_running_loop(env):
    """A script may close from a coroutine (the SDK helper runs it aside)."""
    import asyncio

    trainer = env.make()

    async def main():
        trainer.close()

    asyncio.run(main())
    assert trainer._is_initialized is False and env.journal[-1] == "ray.shutdown"
