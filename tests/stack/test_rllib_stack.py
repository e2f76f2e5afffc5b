"""The pinned stack trains and restores with the RLlib API the trainers use."""
import numpy as np
import pytest

pytestmark = pytest.mark.ray


def test_ppo_new_api_stack_trains_and_restores(tmp_path, ray_local):
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.policy.policy import Policy

    config = (
        PPOConfig()
        .environment("CartPole-v1")
        .framework("torch")
        .experimental(_enable_new_api_stack=True)
        .rollouts(num_rollout_workers=1)
        .resources(num_learner_workers=0)
        .training(train_batch_size_per_learner=500, sgd_minibatch_size=125, num_sgd_iter=3)
    )
    algo = config.build()
    try:
        for _ in range(2):
            result = algo.train()
        assert result["num_env_steps_sampled"] >= 1000
        algo.save(str(tmp_path))
    finally:
        algo.stop()
    policies = Policy.from_checkpoint(str(tmp_path))
    action, _, _ = policies["default_policy"].compute_single_action(np.zeros(4, np.float32))
    assert action in (0, 1)
