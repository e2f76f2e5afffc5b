"""SkillTrainerCoordinatedSet: one policy per child skill in one multi-agent
PPO configuration; its restore, reward lines and ONNX export."""
import json
import logging
import os
import sys

import pytest
from ray.rllib.core.rl_module.marl_module import MultiAgentRLModuleSpec
from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec
from ray.rllib.policy.policy import PolicySpec
from ray.rllib.utils.from_config import NotProvided

sys.path.insert(0, os.path.dirname(__file__))
from tutor_helpers import (  # noqa: E402
    FakeAlgo,
    builder,  # noqa: F401  (fixture)
    coordinated_set,
    masked_policy,
    messages,
    population,
    trainer_config,
)

from orvanta_core.config import SkillConfig  # noqa: E402
from orvanta_train.model.maskednet import TorchActionMask  # noqa: E402
from orvanta_train.trainer.make_tutor import make_tutor  # noqa: E402
from orvanta_train.trainer.tutor_core import SkillTrainerBase  # noqa: E402
from orvanta_train.trainer.tutor_hooks import OrvantaCallbacks  # noqa: E402
from orvanta_train.trainer.tutor_recipe import OrvantaPPOConfig  # noqa: E402
from orvanta_train.trainer.tutor_team import SkillTrainerCoordinatedSet  # noqa: E402

LOG = "orvanta_train.trainer.tutor_team"


def make_trainer(names=("a", "b", "c"), **kw):
    team, agent = coordinated_set(names, **kw)
    return SkillTrainerCoordinatedSet(agent, team, trainer_config())


class LooseSet:
    """A set as the trainer reads it, for shapes the SDK itself refuses
    (repeated child names, no children)."""

    def __init__(self, names, checkpoint_directory=None):
        self.skill_config = SkillConfig()
        self._children = [type("Child", (), {"get_name": lambda self, n=n: n})() for n in names]
        self._dir = checkpoint_directory

    def get_skills(self):
        return list(self._children)

    def get_skill_names(self):
        return [c.get_name() for c in self._children]

    def get_name(self):
        return "loose"

    def get_checkpoint_directory(self):
        return self._dir


@pytest.fixture
def trainer(tmp_path):
    return make_trainer(checkpoint_directory=str(tmp_path / "none-yet"))


def test_constructor_is_the_base_one(trainer):
    assert isinstance(trainer, SkillTrainerBase)
    assert trainer.algo is None and not trainer.is_running
    assert trainer.config == trainer.skill.skill_config


def test_builder_chain_policies_and_module(builder):
    trainer = make_trainer(skill_config={"model": {"fc_layers": [24]}})
    trainer.skill.skill_config.learning.train_batch_size = 3000
    algo = trainer.create_or_restore_ray_algo()

    assert isinstance(algo.config, OrvantaPPOConfig)
    assert builder.order == [
        "rollouts", "experimental", "resources", "training", "multi_agent",
        "rl_module", "environment", "framework", "callbacks", "build",
    ]
    training = builder.kwargs("training")
    assert list(training) == ["gamma", "train_batch_size_per_learner", "grad_clip", "grad_clip_by", "lr", "model",
                              "learner_class"]
    assert training["learner_class"].__name__ == "OrvantaPPOLearner"
    assert training["train_batch_size_per_learner"] == 3000
    assert list(training["model"].items()) == [("_disable_preprocessor_api", True), ("fcnet_hiddens", [24])]

    multi = builder.kwargs("multi_agent")
    assert list(multi["policies"]) == ["a", "b", "c"]
    assert all(spec == PolicySpec() for spec in multi["policies"].values())
    assert len({id(spec) for spec in multi["policies"].values()}) == 3
    assert multi["policies_to_train"] == ["a", "b", "c"] and type(multi["policies_to_train"]) is list
    mapping = multi["policy_mapping_fn"]
    assert mapping.__self__ is trainer and mapping("a", None) == "a"
    assert not hasattr(trainer, "policies_to_train")

    spec = builder.kwargs("rl_module")["rl_module_spec"]
    assert type(spec) is MultiAgentRLModuleSpec and type(spec.module_specs) is SingleAgentRLModuleSpec
    assert spec.module_specs.module_class is TorchActionMask
    assert list(spec.module_specs.model_config_dict.items()) == [
        ("fcnet_hiddens", [24]), ("_disable_preprocessor_api", True)
    ]

    env = builder.kwargs("environment")
    assert env["env"] == "orvanta" and env["env_task_fn"].__self__ is trainer
    entry = env["env_config"]["orvanta"]
    assert list(entry) == [
        "skill", "id", "agent", "historian_moniker", "historian_topic", "sim_request_timeout_s", "sim_frame_limits",
        "trainer"
    ]
    assert entry["skill"] is trainer.skill
    assert builder.args("framework") == ("torch",) and builder.args("callbacks") == (OrvantaCallbacks,)
    assert algo.config.train_batch_size_per_learner == 3000 and algo.config.is_multi_agent()


def test_children_model_options_play_no_part(builder):
    trainer = make_trainer(skill_config={"model": {"fc_layers": [5]}})
    for child in trainer.skill.get_skills():
        child.skill_config.model.fc_layers = [99, 99]
    trainer.create_or_restore_ray_algo()
    assert builder.kwargs("training")["model"]["fcnet_hiddens"] == [5]
    assert builder.kwargs("rl_module")["rl_module_spec"].module_specs.model_config_dict["fcnet_hiddens"] == [5]


@pytest.mark.parametrize(
    "names, policies",
    [(["x", "y", "x"], ["x", "y"]), ([], [])],
    ids=["repeated-name", "no-children"],
)
def test_policy_set_of_unusual_sets(builder, names, policies):
    skill = LooseSet(names)
    trainer = SkillTrainerCoordinatedSet(None, skill, trainer_config())
    trainer.create_or_restore_ray_algo()
    multi = builder.kwargs("multi_agent")
    assert list(multi["policies"]) == policies and multi["policies_to_train"] == policies


@pytest.mark.parametrize(
    "section, field, value, step, keyword, expected",
    [
        ("resources", "rollout_fragment_length", None, "rollouts", "rollout_fragment_length", "auto"),
        ("resources", "rollout_fragment_length", 0, "rollouts", "rollout_fragment_length", "auto"),
        ("resources", "rollout_fragment_length", 200, "rollouts", "rollout_fragment_length", 200),
        ("resources", "num_gpus", 2, "resources", "num_gpus", 2),
        ("resources", "num_cpus_per_worker", 2, "resources", "num_cpus_per_worker", 2),
        ("resources", "num_gpus_per_worker", None, "resources", "num_gpus_per_worker", None),
        ("learning", "train_batch_size", None, "training", "train_batch_size_per_learner", NotProvided),
        ("learning", "gamma", None, "training", "gamma", NotProvided),
        ("learning", "grad_clip", 0, "training", "grad_clip", 0),
    ],
)
def test_option_values_as_rllib_receives_them(trainer, builder, section, field, value, step, keyword, expected):
    setattr(getattr(trainer.skill.skill_config, section), field, value)
    trainer.create_or_restore_ray_algo()
    got = builder.kwargs(step)[keyword]
    assert got is expected if expected in (None, NotProvided) else got == expected
    # The skill's own options keep their values, unset ones included.
    assert getattr(getattr(trainer.skill.skill_config, section), field) == value


def test_every_call_takes_fresh_copies(trainer, builder):
    first = trainer.create_or_restore_ray_algo()
    trainer.skill.skill_config.learning.train_batch_size = 200
    second = trainer.create_or_restore_ray_algo()
    assert first is not second
    assert [kw["train_batch_size_per_learner"] for n, _, kw in builder.calls if n == "training"] == [4000, 200]
    assert trainer.config.learning.train_batch_size == 200
    assert trainer.skill.skill_config.learning.gamma is None


# --- restore ------------------------------------------------------------------------------

PREFIX = "[SkillCoordinatedSet][team] "


@pytest.mark.parametrize(
    "setup, error, expected",
    [
        ("missing", None, [("INFO", PREFIX + "No checkpoint in '{path}'. Starting from scratch.")]),
        ("empty", None, [("INFO", PREFIX + "No checkpoint in '{path}'. Starting from scratch.")]),
        ("dir", None, [("INFO", "Checkpoint exists {path}"), ("INFO", PREFIX + "Found checkpoint, continuing training: the skill has no scenarios")]),
    ],
)
def test_restore(tmp_path, builder, caplog, setup, error, expected):
    path = tmp_path / "ck" / "team"  # the set's name added to its directory, as the export does
    if setup != "missing":
        path.mkdir(parents=True)
    if setup == "dir":
        (path / "rllib_checkpoint.json").write_text("{}")
    trainer = make_trainer(checkpoint_directory=str(tmp_path / "ck"))
    with caplog.at_level(logging.DEBUG):
        algo = trainer.create_or_restore_ray_algo()
    assert algo is builder.algos[0]
    assert algo.restored == ([str(path)] if setup == "dir" else [])
    assert messages(caplog, LOG) == [(lvl, msg.format(path=path)) for lvl, msg in expected]


@pytest.mark.parametrize("kind", ["set", "population"])
def test_a_coordinated_skill_resumes_at_the_scenario_its_checkpoint_records(tmp_path, builder, kind):
    """What a save records (the scenario reached, mastery) is what a resume of
    a set or a population takes, its environments built there."""
    scenarios = [{"target": [0, 0]}, {"target": [1, 1]}]
    make = coordinated_set if kind == "set" else population
    skill, agent = make(scenarios=scenarios, checkpoint_directory=str(tmp_path))
    skill.move_to_next_scenario()
    skill.move_to_next_scenario()  # past the last: mastered
    saver = make_tutor(agent, skill, trainer_config())
    saver.algo = SavingAlgo()
    saver.export_algo()
    place = tmp_path / skill.get_name()
    assert json.loads((place / "orvanta_curriculum.json").read_text())["scenario"] == 1

    again, agent = make(scenarios=scenarios, checkpoint_directory=str(tmp_path))
    resumed = make_tutor(agent, again, trainer_config())
    resumed.create_or_restore_ray_algo()
    assert (again.get_scenarios_current_idx(), again.is_done_training()) == (1, True)
    built_with = builder.kwargs("environment")["env_config"]["orvanta"]["skill"]
    assert built_with is again


class SavingAlgo:
    """Saves an RLlib description and nothing else; finite weights."""

    iteration = 4

    def save(self, checkpoint_dir):
        os.makedirs(checkpoint_dir)
        with open(os.path.join(checkpoint_dir, "rllib_checkpoint.json"), "w") as f:
            f.write("{}")

    def get_policy(self):
        return type("Policy", (), {"get_weights": lambda self: {"w": [0.0]}})()


def test_restore_failure_raises(tmp_path, builder):
    (tmp_path / "team").mkdir()
    (tmp_path / "team" / "rllib_checkpoint.json").write_text("{}")
    trainer = make_trainer(checkpoint_directory=str(tmp_path / "team"))
    builder.restore_error = OSError("bad")
    with pytest.raises(RuntimeError, match=r"Could not restore the checkpoint in '.*team' \(OSError: bad\)"):
        trainer.create_or_restore_ray_algo()
    assert builder.algos[0].stopped


# --- reward lines -------------------------------------------------------------------------------


def report(trainer, caplog, result, skill_name="team", time_taken=12.346):
    with caplog.at_level(logging.INFO):
        trainer._print_reward_skill(result, "SkillCoordinatedSet", skill_name, 1000, 2, time_taken)
    return [m for _, m in messages(caplog, LOG)]


def test_reward_line_as_documented(caplog):
    trainer = make_trainer(["striker"])
    lines = report(trainer, caplog, {
        "policy_reward_mean": {"striker": 1.2345678},
        "policy_reward_max": {"striker": 2.5},
        "policy_reward_min": {"striker": -0.75},
        "episodes_this_iter": 12,
        "episode_len_mean": 187.33333333333334,
    })
    # Rounded as the single skill's line is.
    assert lines == [
        "[SkillCoordinatedSet][striker] Training (3/1000): \u0394t: 12.35s | Reward Mean: 1.235 | Max: 2.500"
        " | Min: -0.750 | Episode Count: 12 | Length Mean: 187.33"
    ]


def test_reward_lines_pair_by_policy_id_and_show_a_child_without_statistics(trainer, caplog):
    lines = report(trainer, caplog, {
        "policy_reward_mean": {"c": 1, "a": 2.0},
        "policy_reward_max": {"c": 3, "a": 4},
        "policy_reward_min": {"c": 0, "a": 1},
        "episode_len_mean": 5,
    }, time_taken=12.0)
    tail = " | Episode Count: [None, None, None] | Length Mean: 5.00"
    assert lines == [
        "[SkillCoordinatedSet][a] Training (3/1000): \u0394t: 12.00s | Reward Mean: 2.000 | Max: 4.000 | Min: 1.000" + tail,
        "[SkillCoordinatedSet][b] Training (3/1000): \u0394t: 12.00s | Reward Mean: None | Max: None | Min: None" + tail,
        "[SkillCoordinatedSet][c] Training (3/1000): \u0394t: 12.00s | Reward Mean: 1.000 | Max: 3.000 | Min: 0.000" + tail,
    ]


@pytest.mark.parametrize("result", [
    {"policy_reward_mean": {}, "policy_reward_max": {}, "policy_reward_min": {}},  # no episode finished
    {},
])
def test_reward_lines_without_statistics(trainer, caplog, result):
    lines = report(trainer, caplog, result)
    assert [line.split("]")[1] for line in lines] == ["[a", "[b", "[c"]
    assert all("Reward Mean: None | Max: None | Min: None" in line for line in lines)


def test_reward_lines_refuse_wrong_types(trainer, caplog):
    with pytest.raises(TypeError, match="'cycle_curr'"):
        trainer._print_reward_skill({}, "SkillCoordinatedSet", "team", 10, False, 1.0)
    with pytest.raises(TypeError, match="'time_taken'"):
        trainer._print_reward_skill({}, "SkillCoordinatedSet", "team", 10, 0, None)
    assert messages(caplog, LOG) == []


# --- export ---------------------------------------------------------------------------------------


def test_export_to_onnx_moves_each_childs_model_into_its_policy_folder(tmp_path):
    trainer = make_trainer(["arm", "leg"], checkpoint_directory=str(tmp_path / "team"))
    for child in trainer.skill.get_skills():
        child.set_checkpoint_directory(str(tmp_path / "kids"))  # where the converter writes
    (tmp_path / "team" / "policies" / "arm").mkdir(parents=True)
    (tmp_path / "team" / "policies" / "arm" / "arm.onnx").write_text("stale")
    trainer.algo = FakeAlgo(None, policies={"arm": masked_policy(seed=1), "leg": masked_policy(seed=2)})

    assert trainer.export_to_onnx() is None

    assert trainer.algo.policy_lookups == ["arm", "leg"]
    for name in ("arm", "leg"):
        final = tmp_path / "team" / "policies" / name / f"{name}.onnx"
        assert final.stat().st_size > 100  # a real model replaced the stale file
    # The converter made the children's own directory; nothing is left in it.
    assert not (tmp_path / "kids").exists()


def test_export_to_onnx_keeps_a_childs_directory_that_was_there(tmp_path):
    trainer = make_trainer(["arm"], checkpoint_directory=str(tmp_path / "team"))
    (tmp_path / "kids" / "arm").mkdir(parents=True)
    trainer.skill.get_skills()[0].set_checkpoint_directory(str(tmp_path / "kids" / "arm") + "/")
    trainer.algo = FakeAlgo(None, policies={"arm": masked_policy(seed=1)})
    trainer.export_to_onnx()
    assert (tmp_path / "team" / "policies" / "arm" / "arm.onnx").exists()
    assert os.listdir(tmp_path / "kids" / "arm") == []


def test_export_to_onnx_of_a_set_without_children_does_nothing(tmp_path):
    trainer = SkillTrainerCoordinatedSet(None, LooseSet([]), trainer_config())
    trainer.algo = FakeAlgo(None)
    trainer.export_to_onnx()
    assert trainer.algo.policy_lookups == []


def test_export_to_onnx_refuses_a_skill_list_that_is_not_a_list():
    skill = LooseSet(["a"])
    skill.get_skills = lambda: tuple(skill._children)
    trainer = SkillTrainerCoordinatedSet(None, skill, trainer_config())
    trainer.algo = FakeAlgo(None)
    with pytest.raises(TypeError, match="'skills'.*expected list, got tuple"):
        trainer.export_to_onnx()
    assert trainer.algo.policy_lookups == []


def test_export_without_algorithm_does_nothing(tmp_path):
    trainer = make_trainer(checkpoint_directory=str(tmp_path / "ck"))
    trainer.export()
    assert not (tmp_path / "ck").exists()
