"""The action-masking RL module and the trained-policy loader (no Ray needed)."""
import json
import os
import pickle
from pathlib import Path

import numpy as np
import pytest
import torch
from ray.rllib.algorithms.ppo.ppo_catalog import PPOCatalog
from ray.rllib.algorithms.ppo.torch.ppo_torch_rl_module import PPOTorchRLModule
from ray.rllib.core.rl_module.rl_module import RLModuleConfig
from ray.rllib.policy.policy import Policy
from ray.rllib.policy.sample_batch import SampleBatch
from ray.rllib.utils.nested_dict import NestedDict
from ray.rllib.utils.torch_utils import FLOAT_MIN

import orvanta_core.spaces as orvanta_spaces
from orvanta_train.model import maskednet

OBS, LOGITS = SampleBatch.OBS, SampleBatch.ACTION_DIST_INPUTS
BOX = orvanta_spaces.Box(-1, 1, (6,))
MASKED = float(np.float32(FLOAT_MIN))  # FLOAT_MIN as a float32 logit


def make_config(observation_space, action_space=None):
    return RLModuleConfig(
        observation_space=observation_space,
        action_space=action_space or orvanta_spaces.Discrete(4),
        model_config_dict={"fcnet_hiddens": [8]},
        catalog_class=PPOCatalog,
    )


def mask_space(width=4):
    return orvanta_spaces.Box(0, 1, (width,), np.int8)


@pytest.fixture(scope="module")
def module():
    torch.manual_seed(0)
    space = orvanta_spaces.Dict({"observation": BOX, "action_mask": mask_space()})
    return maskednet.TorchActionMask(make_config(space))


def raw_logits(module, observation):
    """The unmasked PPO logits for `observation`."""
    return PPOTorchRLModule._forward_inference(module, {OBS: observation})[LOGITS]


# --- construction -------------------------------------------------------------


def test_class_layout():
    assert maskednet.TorchActionMask.__bases__ == (maskednet.ActionMaskRLMBase, PPOTorchRLModule)
    assert maskednet.TorchActionMask.__module__ == "orvanta_train.model.maskednet"


@pytest.mark.parametrize(
    "space",
    [
        orvanta_spaces.Dict({"observation": BOX, "action_mask": mask_space(), "extra": BOX}),
        {"action_mask": mask_space(), "observation": BOX},  # a plain mapping
        BOX,  # wrapped and unwrapped again
    ],
    ids=["dict-space", "mapping", "box"],
)
def test_networks_see_only_the_observation(space):
    config = make_config(space)
    module = maskednet.TorchActionMask(config)
    assert config.observation_space is BOX  # the caller's config, rewritten in place
    out = module.forward_inference({OBS: {"observation": torch.zeros(2, 6), "action_mask": torch.ones(2, 4)}})
    assert out[LOGITS].shape == (2, 4)


def test_mapping_without_observation_fails_before_the_base_constructor():
    config = make_config({"action_mask": mask_space()})
    with pytest.raises(KeyError, match="observation"):
        maskednet.TorchActionMask(config)
    assert isinstance(config.observation_space, orvanta_spaces.Dict)  # rewritten by the first step


# --- masked forward pass -------------------------------------------------------


def test_ones_keep_logits_and_zeros_add_float_min(module):
    observation = torch.randn(3, 6)
    mask = torch.tensor([[1, 0, 1, 1], [0, 1, 1, 1], [1, 1, 1, 1]], dtype=torch.float32)
    expected = raw_logits(module, observation)
    for forward in (module.forward_inference, module.forward_exploration, module.forward_train):
        logits = forward({OBS: {"observation": observation, "action_mask": mask}})[LOGITS]
        torch.testing.assert_close(logits[mask == 1], expected[mask == 1])
        torch.testing.assert_close(logits[mask == 0], expected[mask == 0] + FLOAT_MIN)


def literal_mask_term(mask):
    return torch.clamp(torch.log(mask), min=FLOAT_MIN)


BINARY = [[1, 0, 1], [0, 0, 1]]


@pytest.mark.parametrize(
    "mask",
    [
        torch.tensor(BINARY, dtype=torch.bool),
        torch.tensor(BINARY, dtype=torch.int8),
        torch.tensor(BINARY, dtype=torch.uint8),
        torch.tensor(BINARY, dtype=torch.int32),
        torch.tensor(BINARY, dtype=torch.int64),
        torch.tensor(BINARY, dtype=torch.float32),
        torch.tensor(BINARY, dtype=torch.float64),
        torch.tensor(BINARY, dtype=torch.float16),
        torch.tensor([[1, 0], [0, 0], [1, 1]], dtype=torch.int8).T,  # not contiguous
        torch.tensor(BINARY, dtype=torch.float32, requires_grad=True),
        torch.tensor([[0.5, 0.0, 2.0], [1.0, -0.0, 1.0]]),  # not only zeros and ones
        torch.tensor([[1.0, float("nan"), 0.0], [1.0, 1.0, 1.0]]),
        torch.ones(2, 3, dtype=torch.int8),
        torch.ones(2, 3, dtype=torch.float64),  # widens the logits
        torch.ones(1, 3, dtype=torch.bool),  # broadcast over the rows
    ],
    ids=["bool", "int8", "uint8", "int32", "int64", "float32", "float64", "float16", "strided", "grad", "weights",
         "nan", "all-allowed", "all-allowed-float64", "all-allowed-broadcast"],
)
def test_mask_term_is_clamped_log_for_every_dtype(mask):
    logits = torch.tensor([[0.5, -1.0, 2.0], [3.0, 0.25, -0.5]])
    forward = RecordingForward(logits)
    batch = {OBS: {"observation": torch.ones(2, 1), "action_mask": mask}}
    try:
        expected = logits + literal_mask_term(mask)
    except RuntimeError as literal_error:  # float16 cannot hold FLOAT_MIN
        with pytest.raises(RuntimeError, match=str(literal_error)):
            maskednet.mask_forward_fn_torch(forward, batch)
        return
    out = maskednet.mask_forward_fn_torch(forward, batch)
    assert out[LOGITS].dtype == expected.dtype
    torch.testing.assert_close(out[LOGITS], expected, rtol=0, atol=0, equal_nan=True)


def test_all_zero_batch_passes_through_but_one_allowed_action_masks_every_row(module):
    observation = torch.randn(2, 6)
    expected = raw_logits(module, observation)
    unmasked = module.forward_inference({OBS: {"observation": observation, "action_mask": torch.zeros(2, 4)}})
    torch.testing.assert_close(unmasked[LOGITS], expected)
    partly = torch.tensor([[0.0, 0, 0, 0], [0, 0, 1, 0]])
    logits = module.forward_inference({OBS: {"observation": observation, "action_mask": partly}})[LOGITS]
    torch.testing.assert_close(logits[0], expected[0] + FLOAT_MIN)  # its own all-zero row is masked too
    torch.testing.assert_close(logits[1, 2], expected[1, 2])


def test_all_allowed_skips_the_mask_and_keeps_the_logits_object():
    logits = torch.tensor([[0.5, -1.0, 2.0], [3.0, 0.25, -0.5]])
    forward = RecordingForward(logits)
    for mask in (torch.ones(2, 3, dtype=torch.int8), torch.ones(2, 3)):
        out = maskednet.mask_forward_fn_torch(forward, {OBS: {"observation": torch.ones(2, 1), "action_mask": mask}})
        assert out[LOGITS] is logits
    one_masked = torch.ones(2, 3, dtype=torch.int8)
    one_masked[1, 2] = 0
    out = maskednet.mask_forward_fn_torch(forward, {OBS: {"observation": torch.ones(2, 1), "action_mask": one_masked}})
    assert out[LOGITS][1, 2] == logits[1, 2] + FLOAT_MIN


class RecordingForward:
    """A forward pass with fixed logits that records what it was given."""

    def __init__(self, logits):
        self.logits, self.calls = logits, []
        self.extra = object()

    def __call__(self, batch, **kwargs):
        self.calls.append((batch[OBS], kwargs))
        return {LOGITS: self.logits, "extra": self.extra}


def test_output_is_the_forward_passs_own_mapping():
    forward = RecordingForward(torch.zeros(1, 3))
    observation = torch.ones(1, 2)
    out = maskednet.mask_forward_fn_torch(
        forward, {OBS: {"observation": observation, "action_mask": torch.tensor([[1.0, 0.0, 1.0]])}}, temp=2
    )
    assert forward.calls == [(observation, {"temp": 2})]  # bare observation, keywords passed on
    assert out["extra"] is forward.extra and out[LOGITS] is not forward.logits
    assert forward.logits.tolist() == [[0.0, 0.0, 0.0]]  # logits not modified in place
    assert out[LOGITS].tolist() == [[0.0, MASKED, 0.0]]


def test_without_mask_the_output_is_untouched():
    forward = RecordingForward(torch.zeros(1, 3))
    observation = torch.ones(1, 2)
    out = maskednet.mask_forward_fn_torch(forward, {OBS: {"observation": observation}})
    assert out[LOGITS] is forward.logits
    assert forward.calls[0][0] is observation


def nested_mask(kind, rows):
    a = torch.tensor([[1.0, 0.0]] * rows)
    b = np.array([[[0, 1]]] * rows, np.float32)  # (rows, 1, 2): flattened per row
    if kind == "dict":
        return {"a": a, "b": b}
    if kind == "tuple":
        return (a, b)
    return NestedDict({"a": a, "b": b})


@pytest.mark.parametrize("kind", ["dict", "tuple", "nested-dict"])
def test_nested_masks_are_flattened_to_the_logits_shape(kind):
    forward = RecordingForward(torch.zeros(2, 2, 2))
    out = maskednet.mask_forward_fn_torch(forward, {OBS: {"observation": torch.ones(2, 1), "action_mask": nested_mask(kind, 2)}})
    assert out[LOGITS].shape == (2, 2, 2)
    assert out[LOGITS][0].tolist() == [[0.0, MASKED], [MASKED, 0.0]]


def test_nested_mask_with_a_wrong_count_fails_in_reshape():
    forward = RecordingForward(torch.zeros(2, 3))
    with pytest.raises(RuntimeError, match="shape"):
        maskednet.mask_forward_fn_torch(forward, {OBS: {"observation": torch.ones(2, 1), "action_mask": nested_mask("dict", 2)}})


def test_nested_mask_on_a_multidiscrete_module():
    space = orvanta_spaces.Dict(
        {"observation": BOX, "action_mask": orvanta_spaces.Dict({"a": mask_space(2), "b": mask_space(3)})}
    )
    module = maskednet.TorchActionMask(make_config(space, orvanta_spaces.MultiDiscrete([2, 3])))
    observation = torch.randn(2, 6)
    mask = {"a": torch.tensor([[1.0, 0.0]] * 2), "b": torch.tensor([[0.0, 1.0, 1.0]] * 2)}
    logits = module.forward_exploration({OBS: {"observation": observation, "action_mask": mask}})[LOGITS]
    expected = raw_logits(module, observation)
    torch.testing.assert_close(logits[:, [0, 3, 4]], expected[:, [0, 3, 4]])
    torch.testing.assert_close(logits[:, [1, 2]], expected[:, [1, 2]] + FLOAT_MIN)


@pytest.mark.parametrize("mask", [[torch.ones(1, 3)], np.ones((1, 3), np.float32)], ids=["list", "array"])
def test_list_and_array_masks_are_not_flattened(mask):
    forward = RecordingForward(torch.zeros(1, 3))
    with pytest.raises(TypeError):  # torch.log refuses them
        maskednet.mask_forward_fn_torch(forward, {OBS: {"observation": torch.ones(1, 1), "action_mask": mask}})
    zero = [torch.zeros(1, 3)] if isinstance(mask, list) else np.zeros((1, 3))
    out = maskednet.mask_forward_fn_torch(forward, {OBS: {"observation": torch.ones(1, 1), "action_mask": zero}})
    assert out[LOGITS] is forward.logits


def test_mask_without_observation_fails_before_the_forward_pass():
    forward = RecordingForward(torch.zeros(1, 3))
    obs = {"action_mask": torch.ones(1, 3)}
    batch = {OBS: obs}
    with pytest.raises(KeyError, match="observation"):
        maskednet.mask_forward_fn_torch(forward, batch)
    assert forward.calls == [] and batch[OBS] is obs


def as_batch(kind, obs):
    if kind == "dict":
        return {OBS: obs, "t": torch.zeros(2)}
    if kind == "nested-dict":
        return NestedDict({OBS: obs, "t": torch.zeros(2)})
    return SampleBatch({OBS: obs, "t": torch.zeros(2)})


@pytest.mark.parametrize("kind", ["dict", "nested-dict", "sample-batch"])
def test_one_batch_serves_several_forward_passes(module, kind):
    observation = torch.randn(2, 6)
    batch = as_batch(kind, {"observation": observation, "action_mask": torch.tensor([[1.0, 0, 0, 1]] * 2)})
    first = module.forward_inference(batch)[LOGITS]
    second = module.forward_exploration(batch)[LOGITS]
    torch.testing.assert_close(first, second)
    assert first[0, 1] < -1e38
    assert "action_mask" in batch[OBS]  # the caller's batch keeps its observation mapping


def test_positional_extras(module):
    def batch():
        return {OBS: {"observation": torch.ones(1, 6), "action_mask": torch.tensor([[1.0, 1, 0, 1]])}}

    expected = module._forward_train(batch())[LOGITS]
    torch.testing.assert_close(module._forward_train(batch(), "extra")[LOGITS], expected)
    torch.testing.assert_close(module._forward_exploration(batch(), "extra", None)[LOGITS], expected)
    with pytest.raises(TypeError):
        module._forward_inference(batch(), "extra")


# --- _check_batch ----------------------------------------------------------------

HINT = "{'action_mask': Box(0.0, 1.0, shape=(self.action_space.n,)),'observation': <observation_space>}"
NO_MASK = (
    "Action mask not found in observation. This model requires the environment to provide observations that "
    "include an action mask (i.e. an observation space of the Dict space type that looks as follows: \n" + HINT
)
NO_OBS = (
    "Observations not found in observation. This model requires the environment to provide observations that "
    "include a  (i.e. an observation space of the Dict space type that looks as follows: \n" + HINT
)


@pytest.mark.parametrize(
    "obs, message",
    [({}, NO_MASK), ({"observation": 1}, NO_MASK), ({"action_mask": 1}, NO_OBS), ({"action_mask": None, "observation": None}, None)],
    ids=["neither", "no-mask", "no-observation", "both"],
)
def test_check_batch(obs, message):
    if message is None:
        assert maskednet._check_batch({OBS: obs}) is None
        return
    with pytest.raises(ValueError) as err:
        maskednet._check_batch({OBS: obs})
    assert str(err.value) == message


# --- create_model_from_skill -----------------------------------------------------


class FakeSkill:
    """A skill outside any agent, whose checkpoint is `<directory>/<name>`
    (a policy's, as RLlib reads it: its state file)."""

    def __init__(self, name, directory):
        self.name, self.directory = name, str(directory)
        os.makedirs(os.path.join(self.directory, name), exist_ok=True)
        Path(self.directory, name, "policy_state.pkl").touch()

    def get_name(self):
        return self.name

    def get_checkpoint_directory(self):
        return self.directory


@pytest.fixture
def restores(monkeypatch):
    """Policy.from_checkpoint replaced by a recorder returning `restores.policies`."""

    class Recorder:
        policies: object = {}
        calls: list = []

    rec = Recorder()
    rec.calls = []

    def from_checkpoint(directory):
        rec.calls.append(directory)
        if isinstance(rec.policies, BaseException):
            raise rec.policies
        return dict(rec.policies)

    monkeypatch.setattr(Policy, "from_checkpoint", from_checkpoint)
    return rec


@pytest.mark.parametrize("policies, expected", [
    ({"default_policy": "D", "walker": "W"}, "W"),
    ({"default_policy": "D"}, "D"),  # a single-agent algorithm's one policy
])
def test_loader_takes_the_skill_name_then_the_default_policy(restores, tmp_path, policies, expected):
    restores.policies = policies
    assert maskednet.create_model_from_skill(FakeSkill("walker", tmp_path)) == expected
    assert restores.calls == [str(tmp_path / "walker")]  # where the export saves it, restored once


def test_loader_errors_name_what_is_missing(restores, tmp_path):
    restores.policies = {"other": "O"}
    with pytest.raises(KeyError, match=r"Neither policy 'walker' nor 'default_policy' .*\['other'\]"):
        maskednet.create_model_from_skill(FakeSkill("walker", tmp_path))
    restores.policies = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        maskednet.create_model_from_skill(FakeSkill("walker", tmp_path))
    restores.calls.clear()
    skill = FakeSkill("walker", tmp_path)
    skill.directory = str(tmp_path / "elsewhere")
    with pytest.raises(FileNotFoundError, match="No checkpoint of skill 'walker' in '.*elsewhere/walker'"):
        maskednet.create_model_from_skill(skill)
    assert restores.calls == []


@pytest.mark.parametrize("files, said", [
    ([], "the directory is empty"),
    # The package's own hidden entries are no checkpoint either.
    ([".orvanta.lock"], "the directory is empty"),
    (["notes.txt", "logs/"], "the directory holds only other files: logs, notes.txt"),
])
def test_a_place_without_a_checkpoint_is_said_to_hold_none_yet(tmp_path, files, said):
    """An empty place, or one holding only a user's files, is a place that
    training takes as holding no checkpoint: the loader says so, as it does
    for a missing one, and RLlib is not asked to read it."""
    place = tmp_path / "walker"
    place.mkdir()
    for name in files:
        (place / name.rstrip("/")).mkdir() if name.endswith("/") else (place / name).write_text("x")
    skill = FakeSkill.__new__(FakeSkill)
    skill.name, skill.directory = "walker", str(tmp_path)
    with pytest.raises(FileNotFoundError) as err:
        maskednet.create_model_from_skill(skill)
    assert str(err.value) == (f"No checkpoint of skill 'walker' in '{place}' yet ({said}): train the skill first, "
                              "or set its checkpoint directory to where it was saved")


DESCRIBED = {"rllib_checkpoint.json": {"type": "Algorithm", "checkpoint_version": "1.1", "format": "cloudpickle",
                                       "policy_ids": ["default_policy"]},
             "policies/default_policy/rllib_checkpoint.json": {"type": "Policy", "checkpoint_version": "1.1",
                                                               "format": "cloudpickle"}}


@pytest.mark.parametrize("described", list(DESCRIBED))
@pytest.mark.parametrize("damage, fault", [
    ("zeroed", "JSONDecodeError: Expecting value: line 1 column 1 (char 0)"),
    ("cut short", "JSONDecodeError: Unterminated string starting at: line 1 column 2 (char 1)"),
    ("garbage", "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    ("no object", "it holds list, not a JSON object"),
], ids=["zeroed", "cut short", "garbage", "no object"])
def test_a_damaged_rllib_description_is_named_with_advice(tmp_path, described, damage, fault):
    place = tmp_path / "walker"
    (place / "policies" / "default_policy").mkdir(parents=True)
    for name, content in DESCRIBED.items():
        (place / name).write_text(json.dumps(content))
    for name in ("algorithm_state.pkl", "policies/default_policy/policy_state.pkl"):
        (place / name).write_bytes(pickle.dumps({}))
    whole = (place / described).read_bytes()
    (place / described).write_bytes({"zeroed": bytes(len(whole)), "cut short": whole[:5], "garbage": b"\xff\xfe{",
                                     "no object": b"[1, 2]"}[damage])
    skill = FakeSkill.__new__(FakeSkill)
    skill.name, skill.directory = "walker", str(tmp_path)
    with pytest.raises(ValueError) as err:
        maskednet.create_model_from_skill(skill)
    assert str(err.value) == (f"Cannot read the checkpoint in '{place}': '{place / described}' is damaged ({fault}). "
                              f"Restore that file from a copy of the checkpoint, or move the checkpoint directory "
                              f"'{place}' away and train the skill afresh.")


@pytest.mark.parametrize(
    "ids, name, expected",
    [
        (["alpha", "beta"], "team-beta-2", "beta"),
        (["alpha", "beta"], "alpha-beta-1", "alpha"),  # first id in mapping order wins
        (["runner-1-long", "runner"], "runner-1", "runner"),  # an id longer than the name never matches
    ],
)
def test_member_outside_an_agent_finds_the_id_in_its_name(restores, tmp_path, ids, name, expected):
    restores.policies = {i: f"policy:{i}" for i in ids}
    skill = FakeSkill("member_skill", tmp_path)
    for flag in (True, 1, "yes"):
        assert maskednet.create_model_from_skill(skill, flag, name) == f"policy:{expected}"


def test_population_member_without_policy(restores, tmp_path):
    restores.policies = {"default_policy": "D", "alpha": "A"}
    with pytest.raises(Exception) as err:
        maskednet.create_model_from_skill(FakeSkill("team-beta-1", tmp_path), is_coordinated_population=True)
    assert type(err.value) is Exception
    assert str(err.value) == f"Policy team-beta-1 not found in checkpoint {tmp_path / 'team-beta-1'}."


def coordinated_agent(tmp_path):
    from orvanta_core.agent import (Agent, PopulationEntry, Sensor, Skill, SkillCoach,
                                    SkillCoordinatedPopulation, SkillCoordinatedSet, SkillTeacher)

    kids = [Skill(n, teacher=SkillTeacher) for n in ("arm", "leg")]
    team = SkillCoordinatedSet("team", skills=kids, coach=SkillCoach, checkpoint_directory=tmp_path / "runs")
    walker = Skill("walker", teacher=SkillTeacher)
    crowd = SkillCoordinatedPopulation("crowd", entries=[PopulationEntry("red-team", walker, 2)], coach=SkillCoach,
                                       checkpoint_directory=tmp_path / "crowd")
    agent = Agent("a", sensors=[Sensor("x")], nodes=[*kids, team, walker, crowd], top_skill="team")
    for where in (tmp_path / "runs" / "team", tmp_path / "crowd"):
        where.mkdir(parents=True)
        (where / "policy_state.pkl").touch()
    return agent


@pytest.mark.parametrize("node, flag, name, directory, expected", [
    ("arm", False, None, "runs/team", "arm"),          # a set's child: its own id in the set's checkpoint
    ("walker", True, "red-team-2", "crowd", "red-team"),  # a member: its entry, the name up to its last "-"
])
def test_coordinated_children_load_from_the_coordinated_checkpoint(restores, tmp_path, node, flag, name,
                                                                   directory, expected):
    agent = coordinated_agent(tmp_path)
    restores.policies = {"arm": "A", "leg": "L", "red-team": "R", "red": "wrong"}
    policy = maskednet.create_model_from_skill(agent.get_node_by_name(node), flag, name)
    assert policy == restores.policies[expected]
    assert restores.calls == [str(tmp_path / directory)]


def test_coordinated_child_without_its_policy(restores, tmp_path):
    agent = coordinated_agent(tmp_path)
    restores.policies = {"leg": "L"}
    with pytest.raises(Exception, match=r"^Policy arm of skill 'arm' not found in checkpoint .*runs/team "
                                        r"\(it holds \['leg'\]\)\.$"):
        maskednet.create_model_from_skill(agent.get_node_by_name("arm"))


# --- sampling distribution and mode switch --------------------------------------


@pytest.mark.parametrize(
    "logits",
    [
        [[0.1, -2.0, 3.0, MASKED]],
        [[0.0, 0.0, 0.0, 0.0], [5.0, MASKED, MASKED, -1.0], [MASKED, 1.0, MASKED, MASKED]],
        torch.randn(64, 4).tolist(),
    ],
    ids=["one-row-masked", "rows", "random-batch"],
)
def test_sampling_and_training_distributions_match_rllibs_categorical(module, logits):
    from ray.rllib.models.torch.torch_distributions import TorchCategorical

    logits = torch.tensor(logits)
    sampling, training = module.get_exploration_action_dist_cls(), module.get_train_action_dist_cls()
    assert sampling is maskednet.SamplingCategorical and training is maskednet.TrainingCategorical
    assert issubclass(training, TorchCategorical)
    draws = {}
    for kind in (sampling, training, TorchCategorical):
        torch.manual_seed(7)
        dist = kind.from_logits(logits)
        actions = dist.sample(sample_shape=(200,))
        draws[kind] = (actions, dist.logp(actions), dist.entropy(), dist.to_deterministic().sample())
    for mine in (sampling, training):
        for a, b in zip(draws[mine], draws[TorchCategorical]):
            assert torch.equal(a, b)
    # What PPO's loss asks of them: log-probabilities, entropy and the KL from
    # the sampled distribution, with their gradients.
    grads = []
    for prev_cls, curr_cls in ((sampling, training), (TorchCategorical, TorchCategorical)):
        x = logits.clone().requires_grad_(True)
        curr, prev = curr_cls.from_logits(x), prev_cls.from_logits(logits.flip(-1))
        actions = torch.arange(len(logits)) % logits.shape[-1]
        loss = curr.logp(actions).sum() + curr.entropy().sum() + prev.kl(curr).sum()
        loss.backward()
        grads.append((loss.detach(), x.grad))
    for a, b in zip(*grads):  # NaN where a masked action meets an allowed one, on both sides
        torch.testing.assert_close(a, b, rtol=0, atol=0, equal_nan=True)
    assert module.get_inference_action_dist_cls() is TorchCategorical


def test_sampling_distribution_edges(module):
    cls = maskednet.SamplingCategorical
    with pytest.raises(ValueError, match="Exactly one"):
        cls()
    with pytest.raises(ValueError, match="Exactly one"):
        cls(logits=torch.zeros(1, 2), probs=torch.ones(1, 2))
    probs = cls(probs=torch.tensor([[0.0, 1.0]]))
    assert probs.sample().tolist() == [1]
    dist = cls.from_logits(torch.zeros(1, 3))
    assert dist.one_hot is dist.one_hot and dist.one_hot.sample().shape == (1, 3)
    # NaN logits (a diverged network) still stop sampling, and the loss's
    # class refuses them as RLlib's does.
    nan = torch.full((1, 3), float("nan"))
    with pytest.raises(RuntimeError):
        cls.from_logits(nan).sample()
    with pytest.raises(ValueError, match="logits"):
        maskednet.TrainingCategorical.from_logits(nan)


def test_mode_switch_reaches_every_submodule():
    space = orvanta_spaces.Dict({"observation": BOX, "action_mask": mask_space()})
    module = maskednet.TorchActionMask(make_config(space))
    children = list(module.modules())
    assert len(children) > 3
    for mode in (False, False, True, True, False):
        assert module.train(mode) is module
        assert [m.training for m in children] == [mode] * len(children)
    # One submodule switched on its own is switched back with the rest.
    children[-1].train(True)
    module.eval()
    assert not any(m.training for m in children)
    # A submodule added later is switched too.
    module.extra = torch.nn.Linear(2, 2)
    module.eval()
    assert not module.extra.training
    with pytest.raises(ValueError, match="boolean"):
        module.train("yes")


def test_forward_passes_check_for_an_observation_as_rllib_does(module):
    from ray.rllib.core.models.specs.checker import SpecCheckingError

    observation = torch.randn(2, 6)
    batch = {OBS: {"observation": observation, "action_mask": torch.tensor([[1, 1, 0, 1]] * 2, dtype=torch.int8)}}
    for forward in (module.forward_exploration, module.forward_inference, module.forward_train):
        logits = forward(batch)[LOGITS]
        torch.testing.assert_close(logits[:, 2], torch.full((2,), MASKED))
        with pytest.raises(SpecCheckingError):
            forward({"not_obs": observation})


# --- the networks' forward pass -------------------------------------------------

def networks(hiddens, activation="tanh", shared=True, head=()):
    torch.manual_seed(3)
    model = {"fcnet_hiddens": hiddens, "fcnet_activation": activation, "head_fcnet_hiddens": list(head)}
    if not shared:
        model["vf_share_layers"] = False
    config = RLModuleConfig(
        observation_space=orvanta_spaces.Dict({"observation": orvanta_spaces.Box(-1, 1, (6,)),
                                               "action_mask": mask_space()}),
        action_space=orvanta_spaces.Discrete(4), model_config_dict=model, catalog_class=PPOCatalog)
    return maskednet.TorchActionMask(config)


RLLIB_PASSES = {
    "_forward_inference": PPOTorchRLModule._forward_inference,
    "_forward_exploration": PPOTorchRLModule._forward_exploration,
    "_forward_train": PPOTorchRLModule._forward_train,
}


def both_roads(module, name, observation, mask):
    """The module's pass and RLlib's own pass masked the same way, each with
    the gradients of its outputs' sum."""
    results = []
    for run in (getattr(module, name),
                lambda b: maskednet.mask_forward_fn_torch(lambda w: RLLIB_PASSES[name](module, w), b)):
        module.zero_grad(set_to_none=True)
        out = run({OBS: {"observation": observation, "action_mask": mask}})
        total = sum(v.sum() for v in out.values() if v.requires_grad)
        if torch.is_tensor(total):
            total.backward()
        grads = {n: p.grad.clone() for n, p in module.named_parameters() if p.grad is not None}
        results.append(({k: v.detach() for k, v in out.items()}, grads))
    return results


@pytest.mark.parametrize("hiddens,activation,shared,head", [
    ([8], "tanh", True, ()), ([16, 8], "tanh", True, ()), ([8, 8], "relu", True, ()), ([8], "tanh", False, ()),
    ([8], "silu", True, ()), ([8], "relu", False, (5,)),
])
@pytest.mark.parametrize("rows", [1, 37])
def test_forward_passes_match_rllibs_outputs_and_gradients(hiddens, activation, shared, head, rows):
    module = networks(hiddens, activation, shared, head)
    observation = torch.randn(rows, 6)
    mask = (torch.rand(rows, 4) > 0.3).to(torch.int8)
    for name in RLLIB_PASSES:
        with torch.enable_grad():
            (mine, my_grads), (theirs, their_grads) = both_roads(module, name, observation, mask)
        assert list(mine) == list(theirs)
        for key in theirs:
            assert torch.equal(mine[key], theirs[key]), (name, key)
        assert my_grads.keys() == their_grads.keys()
        for key in their_grads:
            assert torch.equal(my_grads[key], their_grads[key]), (name, key)
    # Sampling runs without gradients, as RLlib's policy runs it.
    with torch.no_grad():
        out = module.forward_exploration({OBS: {"observation": observation, "action_mask": mask}})
    assert not out[LOGITS].requires_grad and out[SampleBatch.VF_PREDS].shape == (rows,)


def test_forward_passes_take_rllibs_road_for_what_they_do_not_know():
    from ray.rllib.core.models.specs.checker import SpecCheckingError
    from torch.nn.modules import module as torch_module

    module = networks([8])
    batch = {OBS: {"observation": torch.randn(3, 6), "action_mask": torch.ones(3, 4, dtype=torch.int8)}}
    expected = module._forward_train(batch)
    seen = []
    # Hooks on a layer, on a wrapper and on every module are still called.
    for target in (module.encoder.encoder.net.mlp[0], module.pi):
        handle = target.register_forward_hook(lambda m, i, o: seen.append(type(m).__name__))
        assert torch.equal(module._forward_train(batch)[LOGITS], expected[LOGITS])
        handle.remove()
    handle = torch_module.register_module_forward_hook(lambda m, i, o: seen.append("global"))
    module._forward_inference(batch)
    handle.remove()
    assert seen[:2] == ["Linear", "TorchMLPHead"] and "global" in seen
    # A layer RLlib did not build is called as Sequential would call it.
    module.pi.net.mlp.append(torch.nn.Softmax(dim=-1))
    probs = module._forward_inference({OBS: {"observation": batch[OBS]["observation"],
                                             "action_mask": batch[OBS]["action_mask"]}})[LOGITS]
    torch.testing.assert_close(probs.sum(-1), torch.ones(3))
    del module.pi.net.mlp[-1]
    # Inputs of another shape get RLlib's checks and errors.
    for observation in (torch.randn(3, 5), torch.randn(6)):
        with pytest.raises(SpecCheckingError):
            module._forward_train({OBS: {"observation": observation, "action_mask": torch.ones(4)}})
    # Doubles are cast as RLlib's MLP casts them.
    as_double = {OBS: {"observation": batch[OBS]["observation"].double(), "action_mask": batch[OBS]["action_mask"]}}
    assert torch.equal(module._forward_train(as_double)[LOGITS], expected[LOGITS])
    # RLlib's exploration pass is its inference pass under the new runners'
    # flag, masked on either road.
    module.config.model_config_dict["uses_new_env_runners"] = True
    masked = {OBS: {"observation": batch[OBS]["observation"], "action_mask": torch.tensor([[1, 1, 0, 1]] * 3)}}
    for hooked in (False, True):
        handle = module.pi.register_forward_hook(lambda m, i, o: None) if hooked else None
        out = module._forward_exploration(masked)
        if handle:
            handle.remove()
        assert list(out) == [LOGITS] and torch.equal(out[LOGITS][:, [0, 1, 3]], expected[LOGITS][:, [0, 1, 3]])
        torch.testing.assert_close(out[LOGITS][:, 2], torch.full((3,), MASKED))


class _Planted:
    """Unpickled, it leaves a marker: proof that the loader read the file."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.mkdir, (self.marker,))


@pytest.mark.parametrize("listed", ["../../../outside", "{tmp}/outside", "..", ""])
def test_a_policy_id_that_leads_outside_the_checkpoint_is_refused(tmp_path, listed):
    import json
    import pickle

    from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher

    outside = tmp_path / "outside"
    outside.mkdir()
    marker = tmp_path / "unpickled"
    (outside / "policy_state.pkl").write_bytes(pickle.dumps(_Planted(str(marker))))
    place = tmp_path / "ck" / "reach"
    place.mkdir(parents=True)
    policy_id = listed.format(tmp=tmp_path)
    (place / "rllib_checkpoint.json").write_text(json.dumps(
        {"type": "Algorithm", "checkpoint_version": "1.1", "format": "cloudpickle", "policy_ids": [policy_id]}))
    (place / "algorithm_state.pkl").write_bytes(pickle.dumps({}))
    (place / "policies").mkdir()
    skill = Skill("reach", teacher=SkillTeacher, checkpoint_directory=tmp_path / "ck")
    Agent("walker", sensors=[Sensor("x")], nodes=[skill], top_skill="reach")
    with pytest.raises(ValueError) as err:
        maskednet.create_model_from_skill(skill)
    assert str(err.value) == (f"Cannot restore the checkpoint in '{place}': it lists the policy {policy_id!r} in "
                              "rllib_checkpoint.json, which is not a single name of a folder under 'policies'")
    assert not marker.exists()
