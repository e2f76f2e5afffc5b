"""ONNX export of a policy: real RLlib RL modules, files run by onnxruntime."""
import types

import numpy as np
import pytest
import torch

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import Skill, SkillTeacher
from orvanta_core.utils import async_util

onnxruntime = pytest.importorskip("onnxruntime")

from ray.rllib.algorithms.ppo.ppo_catalog import PPOCatalog  # noqa: E402
from ray.rllib.algorithms.ppo.torch.ppo_torch_rl_module import PPOTorchRLModule  # noqa: E402
from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec  # noqa: E402

from orvanta_train.trainer.graph_export import export_policy_and_skill_to_onnx  # noqa: E402

OBS_DIM, N_ACTIONS = 6, 4


class _Teacher(SkillTeacher):
    pass


def masked_space():
    return orvanta_spaces.Dict(
        {
            "observation": orvanta_spaces.Box(-1, 1, (OBS_DIM,)),
            "action_mask": orvanta_spaces.Box(0, 1, (N_ACTIONS,), np.int8),
        }
    )


def make_policy(module_class, obs_space):
    spec = SingleAgentRLModuleSpec(
        module_class=module_class,
        observation_space=obs_space,
        action_space=orvanta_spaces.Discrete(N_ACTIONS),
        model_config_dict={"fcnet_hiddens": [16, 16]},
        catalog_class=PPOCatalog,
    )
    # The exporter reads what an RLlib policy offers: the module and the spaces.
    return types.SimpleNamespace(model=spec.build(), observation_space=obs_space)


def export(policy, skill):
    return async_util.async_to_sync(export_policy_and_skill_to_onnx)(policy, skill, None)


def run_onnx(path, **inputs):
    session = onnxruntime.InferenceSession(path)
    return session.run(["action_dist_inputs"], inputs)[0]


@pytest.fixture
def masks():
    # A batch of 4 rows (not the export's batch of 1): one row allows nothing.
    return np.array([[1, 0, 1, 1], [0, 0, 0, 1], [1, 1, 1, 1], [0, 0, 0, 0]], np.float32)


def test_masked_module_file_matches_module_and_mask(tmp_path, masks):
    from orvanta_train.model.maskednet import TorchActionMask

    policy = make_policy(TorchActionMask, masked_space())
    skill = Skill("nav", teacher=_Teacher, checkpoint_directory=str(tmp_path / "ck" / "nav"))
    path = export(policy, skill)

    assert path == f"{tmp_path}/ck/nav/nav.onnx"
    session = onnxruntime.InferenceSession(path)
    assert [i.name for i in session.get_inputs()] == ["observation", "action_mask"]

    obs = np.random.default_rng(3).uniform(-1, 1, (4, OBS_DIM)).astype(np.float32)
    got = run_onnx(path, observation=obs, action_mask=masks)
    with torch.no_grad():
        want = policy.model.forward_inference(
            {"obs": {"observation": torch.from_numpy(obs[:3]), "action_mask": torch.from_numpy(masks[:3])}}
        )["action_dist_inputs"].numpy()
        plain = PPOTorchRLModule._forward_inference(policy.model, {"obs": torch.from_numpy(obs)})[
            "action_dist_inputs"
        ].numpy()
    np.testing.assert_allclose(got[:3], want[:3], rtol=1e-5, atol=1e-6)
    # Forbidden actions are pushed down; the allowed ones keep their logits.
    assert got[1].argmax() == 3 and (got[1, :3] < -1e30).all()
    # A row that allows nothing keeps its plain logits (the mask is not frozen in).
    np.testing.assert_allclose(got[3], plain[3], rtol=1e-5, atol=1e-6)


def test_module_without_mask_exports_observation_only(tmp_path):
    obs_space = orvanta_spaces.Box(-1, 1, (OBS_DIM,))
    policy = make_policy(PPOTorchRLModule, obs_space)
    skill = Skill("plain", teacher=_Teacher, checkpoint_directory=str(tmp_path))
    path = export(policy, skill)
    assert [i.name for i in onnxruntime.InferenceSession(path).get_inputs()] == ["observation"]
    obs = np.random.default_rng(0).uniform(-1, 1, (2, OBS_DIM)).astype(np.float32)
    with torch.no_grad():
        want = policy.model.forward_inference({"obs": torch.from_numpy(obs)})["action_dist_inputs"].numpy()
    np.testing.assert_allclose(run_onnx(path, observation=obs), want, rtol=1e-5, atol=1e-6)


def test_second_export_replaces_the_file(tmp_path):
    from orvanta_train.model.maskednet import TorchActionMask

    skill = Skill("nav", teacher=_Teacher, checkpoint_directory=str(tmp_path))
    obs = np.zeros((1, OBS_DIM), np.float32)
    mask = np.ones((1, N_ACTIONS), np.float32)
    first = run_onnx(export(make_policy(TorchActionMask, masked_space()), skill), observation=obs, action_mask=mask)
    torch.manual_seed(1234)
    other = make_policy(TorchActionMask, masked_space())
    second = run_onnx(export(other, skill), observation=obs, action_mask=mask)
    assert not np.allclose(first, second)


@pytest.mark.parametrize(
    "policy, directory, error, text",
    [
        (types.SimpleNamespace(model=object(), observation_space=masked_space()), "DIR", TypeError, "policy.model"),
        ("MASKED", None, ValueError, "skill 'nav' to ONNX: it has no checkpoint directory"),
        ("MASKED", "", ValueError, "skill 'nav' to ONNX: it has no checkpoint directory"),
    ],
)
def test_bad_input_is_refused_with_its_name(tmp_path, policy, directory, error, text):
    from orvanta_train.model.maskednet import TorchActionMask

    if policy == "MASKED":
        policy = make_policy(TorchActionMask, masked_space())
    skill = Skill("nav", teacher=_Teacher, checkpoint_directory="x")
    skill.set_checkpoint_directory(str(tmp_path) if directory == "DIR" else directory)
    with pytest.raises(error, match=text):
        export(policy, skill)
    assert not list(tmp_path.glob("*.onnx"))
