"""The skills' PPO learner against RLlib's: same minibatches, same updates, same results."""
import copy

import numpy as np
import pytest
import torch

import orvanta_core.spaces as orvanta_spaces
from orvanta_train.model import maskednet
from orvanta_train.model.ppo_learner import OrvantaPPOLearner

pytest.importorskip("ray")

from ray.rllib.algorithms.ppo.torch.ppo_torch_learner import PPOTorchLearner  # noqa: E402
from ray.rllib.policy.sample_batch import MultiAgentBatch, SampleBatch  # noqa: E402

N_ACTIONS = 4
OBS_SPACE = orvanta_spaces.Dict({
    "observation": orvanta_spaces.Box(-1, 1, (3,)),
    "action_mask": orvanta_spaces.Box(0, 1, (N_ACTIONS,), np.int8),
})
ACT_SPACE = orvanta_spaces.Discrete(N_ACTIONS)


def build(learner_class, **training):
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec

    config = (
        PPOConfig()
        .experimental(_enable_new_api_stack=True, _disable_preprocessor_api=True)
        .framework("torch")
        .training(learner_class=learner_class, model={"fcnet_hiddens": [8]}, **training)
        .rl_module(rl_module_spec=SingleAgentRLModuleSpec(module_class=maskednet.TorchActionMask,
                                                          model_config_dict={"fcnet_hiddens": [8]}))
    )
    torch.manual_seed(3)
    return config.build_learner(spaces={"default_policy": (OBS_SPACE, ACT_SPACE)})


def train_batch(n, seed=0):
    rng = np.random.default_rng(seed)
    mask = (rng.random((n, N_ACTIONS)) < 0.7).astype(np.int8)
    mask[:, 0] = 1
    # What the module gave when sampling: masked logits, an allowed action.
    logits = np.where(mask == 1, rng.normal(size=(n, N_ACTIONS)), np.finfo(np.float32).min).astype(np.float32)
    actions = np.zeros(n, np.int64)
    return MultiAgentBatch({"default_policy": SampleBatch({
        "obs": {"observation": rng.uniform(-1, 1, (n, 3)).astype(np.float32), "action_mask": mask},
        "actions": actions,
        "action_dist_inputs": logits,
        "action_logp": torch.log_softmax(torch.from_numpy(logits), -1)[:, 0].numpy(),
        "advantages": rng.normal(size=n).astype(np.float32),
        "value_targets": rng.normal(size=n).astype(np.float32),
        "vf_preds": rng.normal(size=n).astype(np.float32),
        "infos": np.array([{} for _ in range(n)], dtype=object),
    })}, env_steps=n)


def fuse(learner):
    # The reference learner steps Adam like the skills' one, so the loops
    # alone are compared.
    for optimizer in learner._named_optimizers.values():
        for group in optimizer.param_groups:
            group["fused"], group["foreach"] = True, False


def weights(learner):
    return {k: v.detach().clone() for k, v in learner.module["default_policy"].state_dict().items()}


def assert_same_results(a, b):
    import tree

    assert tree.flatten_with_path(a) and [p for p, _ in tree.flatten_with_path(a)] == \
        [p for p, _ in tree.flatten_with_path(b)]
    for (_, x), (_, y) in zip(tree.flatten_with_path(a), tree.flatten_with_path(b)):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize(
    "n, minibatch, iters",
    [(50, 16, 3), (50, 50, 2), (10, 16, 2), (64, 32, 1), (7, None, 2)],
    ids=["wraps-around", "whole-batch", "minibatch-above-batch", "even", "no-minibatches"],
)
def test_updates_match_rllibs_loop(n, minibatch, iters):
    mine, rllib = build(OrvantaPPOLearner), build(PPOTorchLearner)
    fuse(rllib)
    for k, v in weights(mine).items():
        assert torch.equal(v, weights(rllib)[k])
    for seed in range(2):
        batch = train_batch(n, seed)
        for reduce_fn in (None, "default"):
            kw = {} if reduce_fn == "default" else {"reduce_fn": None}
            got = mine.update_from_batch(copy.deepcopy(batch), minibatch_size=minibatch, num_iters=iters, **kw)
            want = rllib.update_from_batch(copy.deepcopy(batch), minibatch_size=minibatch, num_iters=iters, **kw)
            assert_same_results(got, want)
    for k, v in weights(mine).items():
        assert torch.equal(v, weights(rllib)[k]), k


def test_adam_is_fused_and_keeps_rllibs_learning_rate():
    learner = build(OrvantaPPOLearner, lr=3e-3)
    (optimizer,) = learner._named_optimizers.values()
    assert isinstance(optimizer, torch.optim.Adam)
    assert all(g["fused"] and g["lr"] == pytest.approx(3e-3) for g in optimizer.param_groups)
    # Its state goes through RLlib's save and load.
    learner.update_from_batch(train_batch(20), minibatch_size=8, num_iters=1)
    state = learner.get_optimizer_state()
    other = build(OrvantaPPOLearner, lr=3e-3)
    other.set_optimizer_state(state)
    for a, b in zip(optimizer.state.values(), next(iter(other._named_optimizers.values())).state.values()):
        assert all(torch.equal(a[k], b[k]) for k in a)
    # State saved by RLlib's own learner resumes with the fused step.
    rllib = build(PPOTorchLearner, lr=3e-3)
    rllib.update_from_batch(train_batch(20), minibatch_size=8, num_iters=1)
    saved = rllib.get_optimizer_state()
    resumed = build(OrvantaPPOLearner, lr=3e-3)
    resumed.set_optimizer_state(saved)
    (adam,) = resumed._named_optimizers.values()
    assert all(g["fused"] and not g["foreach"] for g in adam.param_groups)
    (want,) = saved.values()
    assert [s["exp_avg"].tolist() for s in adam.state_dict()["state"].values()] == \
        [s["exp_avg"].tolist() for s in want["state"].values()]
    before = weights(resumed)
    resumed.update_from_batch(train_batch(20, seed=1), minibatch_size=8, num_iters=1)
    assert all(torch.isfinite(v).all() for v in weights(resumed).values())
    assert any(not torch.equal(v, before[k]) for k, v in weights(resumed).items())


def test_errors_stay_rllibs():
    learner = build(OrvantaPPOLearner)
    with pytest.raises(ValueError, match="num_iters"):
        learner.update_from_batch(train_batch(8), minibatch_size=4, num_iters=0)
    unknown = MultiAgentBatch({"stranger": train_batch(8).policy_batches["default_policy"]}, env_steps=8)
    with pytest.raises(ValueError, match="not in the learner"):
        learner.update_from_batch(unknown, minibatch_size=4, num_iters=1)
