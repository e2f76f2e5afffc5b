"""SkillTrainer: the algorithm configuration, restore, reward line and export
of one learned skill (the RLlib builder runs for real; only `build` is held)."""
import json
import logging
import os
import pickle
import re
import sys

import numpy as np
import onnxruntime
import pytest
from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec
from ray.rllib.utils.from_config import NotProvided

sys.path.insert(0, os.path.dirname(__file__))
from tutor_helpers import (  # noqa: E402
    FakeAlgo,
    builder,  # noqa: F401  (fixture)
    masked_policy,
    messages,
    single_skill,
    trainer_config,
)

from orvanta_core import settings  # noqa: E402
from orvanta_core.agent import SkillSelector  # noqa: E402
from orvanta_train.env.arena_factory import vectorize_worker_envs  # noqa: E402
from orvanta_train.model.maskednet import TorchActionMask  # noqa: E402
from orvanta_train.model.ppo_learner import OrvantaPPOLearner  # noqa: E402
from orvanta_train.checkpoint import shaping_record  # noqa: E402
from orvanta_train.trainer.tutor_core import SkillTrainerBase  # noqa: E402
from orvanta_train.trainer.tutor_hooks import OrvantaCallbacks  # noqa: E402
from orvanta_train.trainer.tutor_unit import SkillTrainer  # noqa: E402

LOG = "orvanta_train.trainer.tutor_unit"


def rollouts_take_sample_timeout():
    import inspect

    from ray.rllib.algorithms.algorithm_config import AlgorithmConfig

    return "sample_timeout_s" in inspect.signature(AlgorithmConfig.rollouts).parameters


def make_trainer(**skill_kw):
    skill, agent = single_skill(**skill_kw)
    return SkillTrainer(agent, skill, trainer_config())


@pytest.fixture
def trainer(tmp_path):
    return make_trainer(checkpoint_directory=str(tmp_path / "none-yet"))


# --- construction ----------------------------------------------------------------------


def test_constructor_is_the_base_one_by_position_or_keyword():
    skill, agent = single_skill()
    config = trainer_config()
    for t in (SkillTrainer(agent, skill, config), SkillTrainer(agent=agent, skill=skill, config=config)):
        assert isinstance(t, SkillTrainerBase)
        assert (t.agent, t.skill, t.trainer_config, t.algo, t.is_running) == (agent, skill, config, None, False)
        assert t.config is not skill.skill_config and t.config == skill.skill_config


# --- algorithm configuration -------------------------------------------------------------


def test_builder_chain_order_keywords_and_resulting_config(builder):
    trainer = make_trainer(skill_config={"model": {"fc_layers": [32, 16]}})
    r = trainer.skill.skill_config.resources
    r.workers, r.envs_per_worker, r.learner_workers = 1, 2, 0
    trainer.skill.skill_config.learning.gamma = 0.9
    # The model options are those the trainer copied when it was made.
    trainer.skill.skill_config.model.fc_layers = [7]

    algo = trainer.create_or_restore_ray_algo()

    assert algo is builder.algos[0]
    assert builder.order == [
        "experimental", "rollouts", "resources", "training", "rl_module",
        "environment", "framework", "callbacks", "build",
    ]
    assert builder.kwargs("experimental") == {"_disable_preprocessor_api": True, "_enable_new_api_stack": True}
    rollouts = builder.kwargs("rollouts")
    assert (rollouts["num_rollout_workers"], rollouts["num_envs_per_worker"], rollouts["remote_worker_envs"]) == (
        1, 2, False)
    # The sample timeout goes only to an RLlib whose builder takes it (2.10's has none).
    assert ("sample_timeout_s" in rollouts) == rollouts_take_sample_timeout()
    training = builder.kwargs("training")
    assert list(training) == ["gamma", "train_batch_size", "grad_clip", "grad_clip_by", "lr", "model", "learner_class"]
    assert training["learner_class"] is OrvantaPPOLearner
    assert list(training["model"].items()) == [("_disable_preprocessor_api", True), ("fcnet_hiddens", [32, 16])]
    spec = builder.kwargs("rl_module")["rl_module_spec"]
    assert type(spec) is SingleAgentRLModuleSpec
    assert spec.module_class is TorchActionMask and spec.model_config_dict == {"fcnet_hiddens": [32, 16]}
    env = builder.kwargs("environment")
    assert env["env"] == "orvanta"
    task_fn = env["env_task_fn"]
    assert task_fn.__self__ is trainer and task_fn.__func__ is SkillTrainer.curriculum_fn_callback
    assert builder.args("framework") == ("torch",) and builder.args("callbacks") == (OrvantaCallbacks,)

    c = algo.config
    assert (c.num_rollout_workers, c.num_envs_per_worker) == (1, 2)
    # Two environments per worker step together.
    assert c.custom_vector_env is vectorize_worker_envs
    assert (c.gamma, c.train_batch_size, c.framework_str, c.callbacks_class) == (0.9, 4000, "torch", OrvantaCallbacks)
    assert c.env == "orvanta" and c._enable_new_api_stack and c._disable_preprocessor_api
    # Simulator faults: a failed sub-environment is rebuilt (with a new
    # simulator), and no checker spends its resets; a runner's error reaches
    # the driver rather than being swallowed by recreating the runner.
    assert (c.restart_failed_sub_environments, c.disable_env_checking, c.recreate_failed_workers) == (
        True, True, False)


@pytest.mark.parametrize("learning_rate", [None, 0.003])
def test_the_learning_rate_option_reaches_rllib(builder, learning_rate):
    from ray.rllib.algorithms.ppo import PPOConfig

    trainer = make_trainer()
    trainer.skill.skill_config.learning.learning_rate = learning_rate
    algo = trainer.create_or_restore_ray_algo()
    assert algo.config.lr == (PPOConfig().lr if learning_rate is None else learning_rate)


def test_environment_configuration_mapping(trainer, builder, monkeypatch):
    monkeypatch.setattr(settings, "ORVANTA_HISTORIAN_MONIKER", "file:///tmp/elsewhere")
    trainer.create_or_restore_ray_algo()
    mapping = builder.kwargs("environment")["env_config"]
    assert list(mapping) == ["orvanta"]
    entry = mapping["orvanta"]
    assert list(entry) == [
        "skill", "id", "agent", "historian_moniker", "historian_topic", "sim_request_timeout_s", "sim_frame_limits",
        "trainer"
    ]
    assert entry["skill"] is trainer.skill and entry["agent"] is trainer.agent
    assert entry["trainer"] is trainer.trainer_config
    assert entry["id"] == trainer.trainer_config.env.name
    # Read when the algorithm is built, not when the module was loaded.
    assert entry["historian_moniker"] == "file:///tmp/elsewhere"
    assert entry["historian_topic"] == settings.ORVANTA_HISTORIAN_TOPIC


@pytest.mark.parametrize("fragment, expected", [(None, "auto"), (0, "auto"), (200, 200)])
def test_rollout_fragment_length(trainer, builder, fragment, expected):
    trainer.skill.skill_config.resources.rollout_fragment_length = fragment
    trainer.create_or_restore_ray_algo()
    assert builder.kwargs("rollouts")["rollout_fragment_length"] == expected


@pytest.mark.parametrize("gpus", [None, 0.5])
def test_resources_pass_the_gpu_option_as_num_gpus_and_none_unchanged(trainer, builder, gpus):
    r = trainer.skill.skill_config.resources
    r.num_cpus_per_worker, r.num_gpus_per_worker, r.num_gpus_per_learner_worker, r.num_gpus = 2, 0, None, gpus
    r.custom_resources_per_worker = {"sim_node": 0.5}
    trainer.create_or_restore_ray_algo()
    expected = {
        "num_learner_workers": 0,
        "num_gpus_per_learner_worker": None,
        "num_gpus_per_worker": 0,
        "num_cpus_per_worker": 2,
        "num_cpus_per_learner_worker": 1,
        "custom_resources_per_worker": {"sim_node": 0.5},
    }
    if gpus is not None:  # unset: RLlib keeps its own default
        expected["num_gpus"] = gpus
    assert builder.kwargs("resources") == expected
    assert builder.algos[0].config.num_gpus == (gpus or 0)


def test_unset_options_reach_rllib_as_not_provided_and_skill_is_untouched(trainer, builder):
    learning = trainer.skill.skill_config.learning
    assert learning.gamma is None and learning.grad_clip is None
    trainer.create_or_restore_ray_algo()
    training = builder.kwargs("training")
    assert training["gamma"] is NotProvided and training["grad_clip"] is NotProvided
    assert builder.algos[0].config.gamma == 0.99  # RLlib's own default kept
    # Only the trainer's copy holds the marker.
    assert learning.gamma is None and trainer.skill.skill_config.learning is learning
    assert trainer.config.learning.gamma is NotProvided
    assert trainer.config.learning is not learning


def test_every_call_builds_anew_from_the_skills_current_options(trainer, builder):
    first = trainer.create_or_restore_ray_algo()
    kept = trainer.config.resources
    trainer.skill.skill_config.resources.workers = 0
    second = trainer.create_or_restore_ray_algo()
    assert first is not second
    assert trainer.config.resources is not kept and trainer.config.resources.workers == 0
    assert builder.calls.count(("build", (), {})) == 2


# --- restore -----------------------------------------------------------------------------

PREFIX = "[Skill][balance] "


@pytest.mark.parametrize("directory, place", [
    ("runs", "runs/balance"),      # the export adds the name: the restore looks there too
    ("runs/balance", "runs/balance"),
])
def test_restore_reads_where_the_export_saves(tmp_path, builder, caplog, directory, place):
    (tmp_path / place).mkdir(parents=True)
    (tmp_path / place / "rllib_checkpoint.json").write_text("{}")
    trainer = make_trainer(checkpoint_directory=str(tmp_path / directory))
    with caplog.at_level(logging.INFO):
        algo = trainer.create_or_restore_ray_algo()
    assert algo.restored == [str(tmp_path / place)]
    assert messages(caplog, LOG) == [("INFO", f"Checkpoint exists {tmp_path / place}"),
                                     ("INFO", PREFIX + "Found checkpoint, continuing training: the skill has no "
                                                       "scenarios")]


SCENARIOS = [{"target": [0, 0]}, {"target": [1, 1]}, {"target": [2, 2], "speed": {"choice": [1, 2]}}]


def curriculum(**changes):
    return json.dumps(dict({"skill": "balance", "scenarios": SCENARIOS, "scenario": 1, "mastered": False,
                            "cycles": 7}, **changes))


@pytest.mark.parametrize("written, at, mastered, line", [
    (curriculum(), 1, False, "it holds 7 cycles; the curriculum goes on from scenario 2 of 3"),
    (lambda t: curriculum(scenario=2, mastered=True, shaping=shaping_record.shaping(t.skill, t.trainer_config)), 2,
     True, "it holds 7 cycles; the skill has mastered every scenario (scenario 3 of 3)"),
    # Mastered, but not trained as it would be now: it goes on from the last scenario.
    (curriculum(scenario=2, mastered=True), 2, False,
     "it holds 7 cycles; the curriculum goes on from scenario 3 of 3: the skill had mastered every scenario, but "
     "its checkpoint does not record how it was trained (saved by an earlier version)"),
    (curriculum(scenarios=SCENARIOS[:2]), 0, False,
     "it holds 7 cycles; the curriculum starts at scenario 1 of 3: the skill's scenarios are not those the "
     "checkpoint was saved with (it had reached scenario 2 of 2)"),
    (curriculum(scenarios=SCENARIOS[:2] + [{"target": [2, 2], "speed": {"choice": [1, 3]}}]), 0, False,
     "it holds 7 cycles; the curriculum starts at scenario 1 of 3: the skill's scenarios are not those the "
     "checkpoint was saved with (it had reached scenario 2 of 3)"),
    (None, 0, False, "the curriculum starts at scenario 1 of 3: the checkpoint records no scenario (it was saved "
                     "by an earlier version)"),
    ("{half", 0, False, "the curriculum starts at scenario 1 of 3: the checkpoint's record of the curriculum "
                        "('orvanta_curriculum.json') cannot be read (JSONDecodeError: "),
])
def test_a_resume_takes_the_scenario_its_checkpoint_records_for_the_same_scenarios(tmp_path, builder, caplog,
                                                                                  written, at, mastered, line):
    place = tmp_path / "balance"
    place.mkdir()
    (place / "rllib_checkpoint.json").write_text("{}")
    trainer = make_trainer(checkpoint_directory=str(place), scenarios=SCENARIOS)
    if written is not None:
        (place / "orvanta_curriculum.json").write_text(written(trainer) if callable(written) else written)
    with caplog.at_level(logging.INFO):
        trainer.create_or_restore_ray_algo()
    skill = trainer.skill
    assert (skill.get_scenarios_current_idx(), skill.is_done_training()) == (at, mastered)
    assert messages(caplog, LOG)[-1][1].startswith(PREFIX + "Found checkpoint, continuing training: " + line)


@pytest.mark.parametrize("empty_directory", [False, True])
def test_no_checkpoint_yet_starts_from_scratch(trainer, builder, caplog, empty_directory):
    """An empty directory is a place made ready for the checkpoint, not one."""
    if empty_directory:
        os.makedirs(trainer.skill.get_checkpoint_directory() + "/balance")
    with caplog.at_level(logging.INFO):
        algo = trainer.create_or_restore_ray_algo()
    assert algo.restored == []
    place = trainer.skill.get_checkpoint_directory() + "/balance"
    assert messages(caplog, LOG) == [("INFO", PREFIX + f"No checkpoint in '{place}'. Starting from scratch.")]


@pytest.mark.parametrize("as_file, error, cause", [
    (False, RuntimeError("corrupt checkpoint"), "RuntimeError: corrupt checkpoint"),
    (True, None, "NotADirectoryError: it is not a directory"),
])
def test_a_checkpoint_that_cannot_be_restored_stops_the_algorithm_and_raises(tmp_path, builder, as_file, error,
                                                                             cause):
    path = tmp_path / "balance"
    if as_file:
        path.write_text("x")
    else:
        path.mkdir()
        (path / "rllib_checkpoint.json").write_text("{}")
    trainer = make_trainer(checkpoint_directory=str(path))
    builder.restore_error = error
    with pytest.raises(RuntimeError, match=re.escape(
            f"{PREFIX}Could not restore the checkpoint in '{path}' ({cause}). Move it away")):
        trainer.create_or_restore_ray_algo()
    assert builder.algos[0].stopped  # no runners left behind


# A state file that does not unpickle, or a policy's description that is no
# JSON, is named, with what fits a damaged file (other options would not read
# it either).
@pytest.mark.parametrize("damaged, fault", [
    ("policies/default_policy/policy_state.pkl", "EOFError: Ran out of input"),
    ("algorithm_state.pkl", "UnpicklingError"),
    ("policies/default_policy/rllib_checkpoint.json", "JSONDecodeError: Expecting value"),
])
def test_a_damaged_checkpoint_file_is_named_when_the_restore_fails(tmp_path, builder, damaged, fault):
    path = tmp_path / "balance"
    (path / "policies" / "default_policy").mkdir(parents=True)
    (path / "rllib_checkpoint.json").write_text('{"policy_ids": ["default_policy"]}')
    for name in ("algorithm_state.pkl", "policies/default_policy/policy_state.pkl"):
        (path / name).write_bytes(pickle.dumps({"state": 1}))
    (path / damaged).write_bytes(b"" if fault.startswith("EOFError") else b"not a pickle")
    trainer = make_trainer(checkpoint_directory=str(path))
    builder.restore_error = EOFError("Ran out of input")
    with pytest.raises(RuntimeError) as err:
        trainer.create_or_restore_ray_algo()
    text = str(err.value)
    assert text.startswith(f"{PREFIX}Could not restore the checkpoint in '{path}' ('{path / damaged}' is damaged "
                           f"({fault}"), text
    assert text.endswith(f"Restore that file from a copy of the checkpoint, or move the checkpoint directory "
                         f"'{path}' away and train the skill afresh."), text
    assert "options it was saved with" not in text and builder.algos[0].stopped


def test_interrupt_during_restore_propagates(tmp_path, builder):
    (tmp_path / "balance").mkdir()
    (tmp_path / "balance" / "rllib_checkpoint.json").write_text("{}")
    trainer = make_trainer(checkpoint_directory=str(tmp_path))
    builder.restore_error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        trainer.create_or_restore_ray_algo()


def test_build_failure_propagates_with_options_already_replaced(trainer, monkeypatch):
    from ray.rllib.algorithms.ppo import PPOConfig

    def refuse(self):
        raise ValueError("no environment registered")

    monkeypatch.setattr(PPOConfig, "build", refuse)
    with pytest.raises(ValueError, match="no environment registered"):
        trainer.create_or_restore_ray_algo()
    assert trainer.config.learning.gamma is NotProvided


# --- reward line ----------------------------------------------------------------------------

FULL = {
    "hist_stats": {"episode_reward": [1.0, 2.0]},
    "episode_reward_mean": 1.2344,
    "episode_reward_max": 2,
    "episode_reward_min": -0.5,
    "episodes_this_iter": 12,
    "episode_len_mean": 2.3449,
}


@pytest.mark.parametrize(
    "result, cycle_curr, time_taken, line",
    [
        ({}, 2, 1.0, "[Skill][balance] No episode results for (3/1000). No episodes terminated in this training cycle"),
        ({"hist_stats": {}}, 0, 1.0, "[Skill][balance] No episode results for (1/1000). No episodes terminated in this training cycle"),
        ({"hist_stats": {"episode_reward": [5.0]}, "episode_reward_mean": 5.0}, 999, 1.0,
         "[Skill][balance] No episode results for (1000/1000). No episodes terminated in this training cycle"),
        (FULL, 2, 12.346,
         "[balance][Skill] Training (3/1000): \u0394t: 12.35s | Reward Mean: 1.234 | Max: 2.000 | Min: -0.500"
         " | Episode Count: 12 | Length Mean: 2.35"),
        ({"hist_stats": {"episode_reward": [0, 1]}}, 0, 3,
         "[balance][Skill] Training (1/1000): \u0394t: 3.00s | Reward Mean: 0.000 | Max: 0.000 | Min: 0.000"
         " | Episode Count: 0 | Length Mean: 0.00"),
    ],
)
def test_reward_line(trainer, caplog, result, cycle_curr, time_taken, line):
    with caplog.at_level(logging.INFO):
        assert trainer._print_reward_skill(result, "Skill", "balance", 1000, cycle_curr, time_taken) is None
    assert messages(caplog, LOG) == [("INFO", line)]


@pytest.mark.parametrize(
    "args, name",
    [
        ((b"Skill", "balance", 10, 0, 1.0), "skill_type"),
        (("Skill", None, 10, 0, 1.0), "skill_name"),
        (("Skill", "balance", 10.0, 0, 1.0), "cycle_total"),
        (("Skill", "balance", 10, True, 1.0), "cycle_curr"),
        (("Skill", "balance", 10, 0, "1.0"), "time_taken"),
    ],
)
def test_reward_line_refuses_wrong_types_before_logging(trainer, caplog, args, name):
    with caplog.at_level(logging.INFO), pytest.raises(TypeError, match=f"'{name}'"):
        trainer._print_reward_skill(FULL, *args)
    assert messages(caplog, LOG) == []


# --- export -----------------------------------------------------------------------------------


def test_export_without_algorithm_saves_nothing(tmp_path):
    trainer = make_trainer(checkpoint_directory=str(tmp_path / "ck"))
    assert trainer.export() is None
    assert not (tmp_path / "ck").exists()


def test_export_saves_through_export_algo(trainer):
    calls = []
    trainer.export_algo = lambda: calls.append("saved")
    trainer.export()
    assert calls == ["saved"]


def test_export_to_onnx_converts_the_default_policy_into_the_checkpoint_directory(tmp_path):
    trainer = make_trainer(name="nav", checkpoint_directory=str(tmp_path / "ck" / "nav"))
    policy = masked_policy()
    trainer.algo = FakeAlgo(None, policies={"default_policy": policy})
    assert trainer.export_to_onnx() is None
    assert trainer.algo.policy_lookups == ["default_policy"]
    path = tmp_path / "ck" / "nav" / "nav.onnx"
    out = onnxruntime.InferenceSession(str(path)).run(
        None, {"observation": np.zeros((1, 4), np.float32), "action_mask": np.array([[0, 1, 0]], np.float32)}
    )[0]
    assert out.argmax() == 1


def test_export_to_onnx_before_training_fails_at_policy_lookup(tmp_path):
    trainer = make_trainer(checkpoint_directory=str(tmp_path))
    with pytest.raises(AttributeError, match="get_policy"):
        trainer.export_to_onnx()
    assert list(tmp_path.iterdir()) == []


def test_selector_uses_the_same_trainer(builder):
    from tutor_helpers import Teacher, agent_of

    from orvanta_core.agent import Skill

    child = Skill("walk", teacher=Teacher)
    selector = SkillSelector("choose", children=["walk"], impl=Teacher)
    trainer = SkillTrainer(agent_of(child, selector), selector, trainer_config())
    trainer.create_or_restore_ray_algo()
    assert builder.kwargs("environment")["env_config"]["orvanta"]["skill"] is selector
