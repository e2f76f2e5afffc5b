"""SkillTrainerCoordinatedPopulation: one policy per population entry, the
batch shared out over the members, the member-to-policy mapping, reward lines
and ONNX export."""
import logging
import os
import pickle
import sys

import pytest
from ray.rllib.utils.from_config import NotProvided

sys.path.insert(0, os.path.dirname(__file__))
from tutor_helpers import (  # noqa: E402
    FakeAlgo,
    builder,  # noqa: F401  (fixture)
    masked_policy,
    messages,
    population,
    trainer_config,
)

from orvanta_core.config import SkillConfig  # noqa: E402
from orvanta_train.trainer.tutor_core import SkillTrainerBase  # noqa: E402
from orvanta_train.trainer.tutor_recipe import OrvantaPPOConfig  # noqa: E402
from orvanta_train.trainer.tutor_swarm import SkillTrainerCoordinatedPopulation  # noqa: E402

LOG = "orvanta_train.trainer.tutor_swarm"


class Entry:
    """A population entry as the trainer reads it; unlike the SDK's it may
    repeat a name and has a checkpoint directory of its own (for ONNX)."""

    def __init__(self, name, amount, checkpoint_directory=None):
        self.name, self.amount, self.dir = name, amount, checkpoint_directory

    def get_name(self):
        return self.name

    def get_amount(self):
        return self.amount

    def get_checkpoint_directory(self):
        return self.dir


class LoosePopulation:
    def __init__(self, entries, checkpoint_directory=None):
        self.skill_config = SkillConfig()
        self.entries = entries
        self.dir = checkpoint_directory

    def get_skills(self):
        return list(self.entries)

    def get_name(self):
        return "loose"

    def get_checkpoint_directory(self):
        return self.dir


def make_trainer(amounts=(("A", 2), ("B", 1)), **kw):
    pop, agent = population(amounts, **kw)
    return SkillTrainerCoordinatedPopulation(agent, pop, trainer_config())


def loose_trainer(*entries, directory=None):
    return SkillTrainerCoordinatedPopulation(None, LoosePopulation(list(entries), directory), trainer_config())


def test_constructor_is_the_base_one():
    trainer = make_trainer()
    assert isinstance(trainer, SkillTrainerBase) and trainer.algo is None
    assert not hasattr(trainer, "policies_to_train")


@pytest.mark.parametrize(
    "amounts, batch, per_learner, policies",
    [
        ((("A", 2), ("B", 1)), 4000, 1333, ["A", "B"]),
        ((("solo", 4),), 4000, 1000, ["solo"]),
        ((("A", 3), ("idle", 0)), 1000, 333, ["A", "idle"]),
    ],
)
def test_policies_and_per_learner_batch(builder, amounts, batch, per_learner, policies):
    trainer = make_trainer(amounts)
    trainer.skill.skill_config.learning.train_batch_size = batch
    algo = trainer.create_or_restore_ray_algo()
    assert isinstance(algo.config, OrvantaPPOConfig)
    assert builder.order == [
        "rollouts", "experimental", "resources", "training", "multi_agent",
        "rl_module", "environment", "framework", "callbacks", "build",
    ]
    training = builder.kwargs("training")
    assert training["train_batch_size_per_learner"] == per_learner
    assert type(training["train_batch_size_per_learner"]) is int and "train_batch_size" not in training
    multi = builder.kwargs("multi_agent")
    assert list(multi["policies"]) == policies
    assert trainer.policies_to_train == policies and multi["policies_to_train"] is trainer.policies_to_train
    mapping = multi["policy_mapping_fn"]
    assert mapping.__self__ is trainer and mapping.__func__ is SkillTrainerCoordinatedPopulation.policy_map_fn
    assert builder.kwargs("environment")["env_config"]["orvanta"]["skill"] is trainer.skill


def test_repeated_entry_names_share_a_policy_and_all_members_count(builder):
    trainer = loose_trainer(Entry("A", 2), Entry("B", 1), Entry("A", 1))
    trainer.skill.skill_config.learning.train_batch_size = 4000
    trainer.create_or_restore_ray_algo()
    assert list(builder.kwargs("multi_agent")["policies"]) == ["A", "B"]
    assert builder.kwargs("training")["train_batch_size_per_learner"] == 1000


def test_unset_batch_reaches_rllib_as_not_provided(builder):
    trainer = make_trainer()
    trainer.skill.skill_config.learning.train_batch_size = None
    trainer.create_or_restore_ray_algo()
    assert builder.kwargs("training")["train_batch_size_per_learner"] is NotProvided
    assert trainer.skill.skill_config.learning.train_batch_size is None


@pytest.mark.parametrize("entries", [[Entry("A", 0), Entry("B", 0)], []], ids=["all-idle", "no-entries"])
def test_population_without_members_is_refused_before_build(builder, entries):
    trainer = loose_trainer(*entries)
    with pytest.raises(ValueError, match=r"\[LoosePopulation\]\[loose\] Cannot train a population without members"):
        trainer.create_or_restore_ray_algo()
    assert "build" not in builder.order
    assert trainer.policies_to_train == [e.get_name() for e in entries]


@pytest.mark.parametrize(
    "agent_id, expected",
    [
        ("A-1", "A"), ("A-2", "A"), ("B-1", "B"), ("B", "B"),
        ("Z-1", "A"),            # unknown entry: the first policy
        ("red-team-1", "red-team"),  # the entry is the name up to its last "-"
        ("red-1", "red"),
        ("Red-1", "A"),          # case-sensitive
    ],
)
def test_policy_map_fn(agent_id, expected):
    trainer = loose_trainer()
    trainer.policies_to_train = ["A", "B", "red", "red-team"]
    assert trainer.policy_map_fn(agent_id, None) == expected
    assert trainer.policy_map_fn(agent_id=agent_id, episode=object(), worker="w", extra=1) == expected


def test_policy_map_fn_travels_with_its_trainer(builder):
    trainer = make_trainer()
    trainer.create_or_restore_ray_algo()
    mapping = pickle.loads(pickle.dumps(builder.kwargs("multi_agent")["policy_mapping_fn"]))
    assert [mapping(a, None) for a in ("A-1", "A-2", "B-1")] == ["A", "A", "B"]


def test_restore_of_the_population_checkpoint(tmp_path, builder, caplog):
    (tmp_path / "swarm").mkdir()
    (tmp_path / "swarm" / "rllib_checkpoint.json").write_text("{}")
    trainer = make_trainer(checkpoint_directory=str(tmp_path))
    with caplog.at_level(logging.INFO):
        algo = trainer.create_or_restore_ray_algo()
    assert algo.restored == [str(tmp_path / "swarm")]
    prefix = "[SkillCoordinatedPopulation][swarm] "
    assert messages(caplog, LOG) == [
        ("INFO", f"Checkpoint exists {tmp_path / 'swarm'}"),
        ("INFO", prefix + "Found checkpoint, continuing training: the skill has no scenarios"),
    ]


# --- reward lines ------------------------------------------------------------------------------


def report(trainer, caplog, result, skill_name="swarm"):
    with caplog.at_level(logging.INFO):
        trainer._print_reward_skill(result, "SkillCoordinatedPopulation", skill_name, 10, 0, 1.5)
    lines = [m for _, m in messages(caplog, LOG)]
    caplog.clear()
    return lines


def test_reward_lines_pair_entries_by_policy_id(caplog):
    trainer = loose_trainer(Entry("A", 1), Entry("A", 1), Entry("B", 1))
    result = {
        "policy_reward_mean": {"A": 1.0, "B": 2.0},
        "policy_reward_max": {"A": 3, "B": 4},
        "policy_reward_min": {"A": -1, "B": -2},
        "episodes_this_iter": 7,
        "episode_len_mean": 9.5,
    }
    lines = report(trainer, caplog, result)
    assert lines == [
        "[SkillCoordinatedPopulation][loose][A] Training (1/10): \u0394t: 1.50s | Reward Mean: 1.000 | Max: 3.000 | Min: -1.000"
        " | Episode Count: 7 | Length Mean: 9.50",
        "[SkillCoordinatedPopulation][loose][A] Training (1/10): \u0394t: 1.50s | Reward Mean: 1.000 | Max: 3.000 | Min: -1.000"
        " | Episode Count: 7 | Length Mean: 9.50",
        "[SkillCoordinatedPopulation][loose][B] Training (1/10): \u0394t: 1.50s | Reward Mean: 2.000 | Max: 4.000 | Min: -2.000"
        " | Episode Count: 7 | Length Mean: 9.50",
    ]
    assert report(trainer, caplog, result, skill_name="anything else") == lines


def test_reward_lines_with_missing_statistics_use_the_placeholder(caplog):
    lines = report(make_trainer(), caplog, {})
    assert lines == [
        f"[SkillCoordinatedPopulation][swarm][{name}] Training (1/10): \u0394t: 1.50s | Reward Mean: None | Max: None"
        " | Min: None | Episode Count: [None, None] | Length Mean: [None, None]"
        for name in ("A", "B")
    ]


# --- export ----------------------------------------------------------------------------------------


def test_export_to_onnx_one_model_per_entry(tmp_path):
    directory = str(tmp_path / "swarm")  # where the converter writes
    trainer = loose_trainer(Entry("A", 3, directory), Entry("B", 2, directory), directory=str(tmp_path / "loose"))
    trainer.algo = FakeAlgo(None, policies={"A": masked_policy(), "B": masked_policy()})
    trainer.export_to_onnx()
    assert trainer.algo.policy_lookups == ["A", "B"]
    assert sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*.onnx")) == [
        "loose/policies/A/A.onnx", "loose/policies/B/B.onnx"  # beside the policies in the checkpoint
    ]
    assert not (tmp_path / "swarm").exists()  # made by the converter, left empty, removed


def test_export_to_onnx_stops_at_the_first_failing_entry(tmp_path):
    trainer = loose_trainer(Entry("A", 1, str(tmp_path)), Entry("B", 1, None), Entry("C", 1, str(tmp_path)),
                            directory=str(tmp_path / "loose"))
    trainer.algo = FakeAlgo(None, policies={"A": masked_policy(), "B": masked_policy(), "C": masked_policy()})
    with pytest.raises(ValueError, match="'B'.*no checkpoint directory"):
        trainer.export_to_onnx()
    assert (tmp_path / "loose" / "policies" / "A" / "A.onnx").exists()
    assert trainer.algo.policy_lookups == ["A", "B"]
