import asyncio
import json
import logging
import warnings

import pytest
from pydantic import ValidationError

from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher
from orvanta_core.config import TrainerConfig, TrainerTargetEnum
from orvanta_core.trainer import TrainerBase


def make_trainer_class(calls, fail_in=None):
    # Built like the compiled trainer: type() over the base.
    async def init_cluster(self, trainer_custom_modules=None, trainer_custom_deps=None):
        calls.append(("init_cluster", trainer_custom_modules, trainer_custom_deps))
        if fail_in == "init_cluster":
            raise RuntimeError("ray down")

    def _init_sim_mgr(self, config):
        calls.append(("_init_sim_mgr", config))
        return "sim-mgr-handle"

    def _init_arena_factory(self, actor_sim_mgr):
        calls.append(("_init_arena_factory", actor_sim_mgr))
        return "env-mgr"

    return type("Trainer", (TrainerBase,), {
        "init_cluster": init_cluster, "_init_sim_mgr": _init_sim_mgr,
        "_init_arena_factory": _init_arena_factory})


@pytest.mark.parametrize("config, unknown", [
    ({"enviroment": {"simulator": "gym:CartPole-v1"}}, ["enviroment"]),
    ({"env": {"simulatr": "gym:CartPole-v1", "init": {"any": 1}}}, ["env.simulatr"]),
    ({"trainer": {"dependencies": [{"type": "pip", "url": "x"}, {"type": "pip", "url": "y", "hash": 1}]}},
     ["trainer.dependencies.1.hash"]),
    ({"post_processing": {"record": {"max_frame": 3}, "benchmark": None, "video": {}}},
     ["post_processing.record.max_frame", "post_processing.video"]),
    ({"target": {"type": "local"}, "env": {"init": {"whatever": {"deep": 1}}}}, []),
])
def test_unknown_configuration_keys_are_warned_about_one_by_one(caplog, config, unknown):
    with caplog.at_level(logging.WARNING, "orvanta_core.trainer"):
        TrainerBase(config)
    warned = [r.getMessage() for r in caplog.records if r.name == "orvanta_core.trainer"]
    assert [m.split("'")[1] for m in warned] == unknown
    if unknown == ["enviroment"]:
        assert warned == ["Unknown key 'enviroment' in the trainer configuration is ignored "
                          "(known here: target, env, trainer, post_processing, active_working_directory)"]


@pytest.fixture
def settings_read_again(monkeypatch):
    """The simulator settings as the process's environment has them once the test is done."""
    from orvanta_core import settings

    monkeypatch.setattr(settings, "_unknown_limits_warned", set())
    yield settings
    monkeypatch.undo()
    settings.read_sim_settings()


# Set in os.environ by the script, after the package was imported: taken (or
# refused, or warned about once) when the trainer is built.
@pytest.mark.parametrize("environ, read, refused", [
    ({"ORVANTA_SIM_MAX_REPLY_BYTES": "100", "ORVANTA_SIM_REQUEST_TIMEOUT_S": "7"},
     {"ORVANTA_SIM_MAX_REPLY_BYTES": 100, "ORVANTA_SIM_REQUEST_TIMEOUT_S": 7.0}, None),
    ({"ORVANTA_SIM_MAX_REQUEST_VALUES": "1_000"}, {"ORVANTA_SIM_MAX_REQUEST_VALUES": 1000}, None),
    ({"ORVANTA_SIM_MAX_REPLY_BYTES": "lots"}, {}, "ORVANTA_SIM_MAX_REPLY_BYTES must be a whole number above 0"),
])
def test_simulator_settings_set_after_import_are_read_when_the_trainer_is_built(
        settings_read_again, monkeypatch, environ, read, refused):
    settings = settings_read_again
    for name, value in environ.items():
        monkeypatch.setenv(name, value)
    if refused:
        before = settings.frame_limits()
        with pytest.raises(ValueError, match=refused):
            TrainerBase({})
        assert settings.frame_limits() == before
        return
    TrainerBase({})
    for name, value in read.items():
        assert getattr(settings, name) == value
    assert settings.frame_limits()["ORVANTA_SIM_MAX_REPLY_BYTES"] == read.get("ORVANTA_SIM_MAX_REPLY_BYTES", 2 ** 26)


def test_a_misspelt_frame_limit_set_after_import_is_warned_once(settings_read_again, monkeypatch):
    monkeypatch.setenv("ORVANTA_SIM_MAX_REPLY_BYTE", "100")
    with pytest.warns(UserWarning) as warned:
        TrainerBase({})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        TrainerBase({})  # said once
    (line,) = [str(w.message) for w in warned if "Unknown setting" in str(w.message)]
    assert line.startswith("Unknown setting ORVANTA_SIM_MAX_REPLY_BYTE is ignored")
    assert line.endswith("did you mean ORVANTA_SIM_MAX_REPLY_BYTES?")


def test_constructor_validates_mapping_and_starts_uninitialised():
    t = TrainerBase({"target": {"type": "docker"}})
    assert isinstance(t.config, TrainerConfig) and t.config.target.type is TrainerTargetEnum.DOCKER
    assert (t.sim_mgr, t.arena_factory, t._is_initialized) == (None, None, False)
    assert TrainerBase({}).config == TrainerConfig()
    with pytest.raises(ValidationError):
        TrainerBase({"env": {"start_timeout_s": -1}})


def test_init_runs_subclass_steps_in_order():
    calls = []
    t = make_trainer_class(calls)({"trainer": {"custom_modules": ["json", "os.path"]}})
    asyncio.run(t.init(agent=None, train_cycles=1))
    import json as json_mod
    import os.path as path_mod
    assert calls == [("init_cluster", [json_mod, path_mod], None),
                     ("_init_sim_mgr", t.config),
                     ("_init_arena_factory", "sim-mgr-handle")]
    assert calls[1][1] is t.config
    assert (t.sim_mgr, t.arena_factory, t._is_initialized) == ("sim-mgr-handle", "env-mgr", True)


def test_init_without_custom_modules_passes_none():
    calls = []
    asyncio.run(make_trainer_class(calls)({}).init(None, 1))
    assert calls[0] == ("init_cluster", None, None)


@pytest.mark.parametrize("config, fail_in, error", [
    ({}, "init_cluster", RuntimeError),
    ({"trainer": {"custom_modules": ["no_such_module_xyz"]}}, None, ModuleNotFoundError),
])
def test_init_errors_propagate_and_leave_it_uninitialised(config, fail_in, error):
    calls = []
    t = make_trainer_class(calls, fail_in)(config)
    with pytest.raises(error):
        asyncio.run(t.init(None, 1))
    assert t._is_initialized is False and t.sim_mgr is None
    assert [c[0] for c in calls] == (["init_cluster"] if fail_in else [])


@pytest.mark.parametrize("name, is_coro", [
    ("init_cluster", True), ("_train", True), ("_init_sim_mgr", False),
    ("_init_arena_factory", False), ("package", False), ("train", False)])
def test_base_declares_steps_as_not_implemented(name, is_coro):
    t = TrainerBase({})
    method = getattr(t, name)
    args = [None] if name in ("_init_sim_mgr", "_init_arena_factory") else []
    with pytest.raises(NotImplementedError):
        result = method(*args)
        if is_coro:
            asyncio.run(result)


class _Teacher(SkillTeacher):
    pass


def test_handle_kubernetes_writes_submission_only_for_kubernetes(tmp_path, caplog):
    agent = Agent("bot", sensors=[Sensor("x")], nodes=[Skill("s", teacher=_Teacher)], top_skill="s")
    out = tmp_path / "out"
    t = TrainerBase({"target": {"type": "kubernetes"}, "active_working_directory": str(out),
                     "env": {"init": {"odd": object()}}})
    with caplog.at_level(logging.INFO, logger="orvanta_core.trainer"):
        assert asyncio.run(t.handle_kubernetes(agent, 12)) is True
    sub = json.loads((out / "job-submission.json").read_text())
    assert (sub["agent"], sub["train_cycles"]) == ("bot", 12)
    assert sub["config"]["target"]["type"] == "kubernetes"
    assert "object object" in sub["config"]["env"]["init"]["odd"]  # odd values encoded, not raised
    assert len([r for r in caplog.records if r.name == "orvanta_core.trainer"]) == 1


@pytest.mark.parametrize("target", [t for t in TrainerTargetEnum if t != TrainerTargetEnum.KUBERNETES])
def test_handle_kubernetes_is_false_for_other_targets(tmp_path, target):
    t = TrainerBase({"target": {"type": target.value}, "active_working_directory": str(tmp_path)})
    assert asyncio.run(t.handle_kubernetes(None, 1)) is False
    assert list(tmp_path.iterdir()) == []


def test_print_log_line(caplog):
    with caplog.at_level(logging.INFO, logger="orvanta_core.trainer"):
        assert TrainerBase({}).print_log_line("Start Training") is None
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "orvanta_core.trainer"] == [
        (logging.INFO, "==== Start Training ====")]
