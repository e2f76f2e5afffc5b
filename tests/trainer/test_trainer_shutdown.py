"""close(), is_running() and the interrupt handler, against a journaling Ray and
simulator manager. The Ray-backed shutdown is in test_trainer_ray.py."""
import asyncio
import logging
import os
import re
import sys
import time
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_trainer_support import (  # noqa: E402,F401
    _Remote,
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


GONE = "its raylet, pid 4242, has exited with status 0"


@pytest.mark.parametrize("gone_when, held, said", [
    ("before the close", "saved", "skill 'alpha' was saved from what the driver held: the checkpoint in '.*' holds "
                                  "3 cycles"),
    ("while the manager stops", "saved", "skill 'alpha' was saved from what the driver held: the checkpoint in "
                                         "'.*' holds 3 cycles"),
    ("before the close", "export fails", "skill 'alpha' was not saved: no checkpoint was saved in '.*'"),
    ("before the close", "none", "no skill was in training"),
])
def test_a_close_after_ray_is_gone_skips_the_manager_and_says_what_was_kept(
        env, trainer_mod, monkeypatch, caplog, gone_when, held, said):
    """A stop of the driver's whole process group ends Ray's processes with
    it. The close still saves from the driver's state, gives the simulator
    manager up (gone with Ray, its calls would wait on without end), says in
    one line what the checkpoint holds and shuts Ray's client down."""
    capture_all(caplog)
    monkeypatch.setattr(trainer_mod, "ray_gone", lambda: GONE if gone_when == "before the close"
                        or "stop_all" in env.journal else "")
    trainer = env.make(skill_trainer=held != "none",
                       export_error=ValueError("weights not finite") if held == "export fails" else None)
    if held == "saved":
        def export():
            env.journal.add("export", "alpha")
            trainer.trainer.saved_cycle = (3, 3, None)
        trainer.trainer.export = export

    def stop_all():
        env.journal.add("stop_all")
        return asyncio.sleep(3600)  # a manager Ray retries calls to until it is back

    trainer.sim_mgr.stop_all = _Remote(stop_all)
    started = time.monotonic()
    trainer.close()
    assert time.monotonic() - started < 5
    kept = [("export", "alpha"), ("stop", "alpha")] if held != "none" else []
    manager = ["stop_all"] if gone_when == "while the manager stops" else []
    assert env.journal == kept + manager + ["ray.shutdown"]
    warned = lines(caplog, logging.WARNING)
    assert len(warned) == 1 and re.fullmatch(f"Ray was gone when the trainer closed \\({GONE}\\); {said}", warned[0]), warned
    assert "- Simulators: Stopped" not in lines(caplog) and lines(caplog)[-1] == "- Ray: Stopped"
    assert (trainer.trainer, trainer.sim_mgr, trainer._is_initialized) == (None, None, False)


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
