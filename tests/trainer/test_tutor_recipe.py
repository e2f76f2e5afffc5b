"""OrvantaPPOConfig: RLlib's PPO configuration, usable wherever RLlib copies,
pickles or builds it."""
import pickle

from ray.rllib.algorithms.ppo import PPO, PPOConfig
from ray.rllib.policy.policy import PolicySpec
from ray.rllib.utils.from_config import NotProvided

from orvanta_train.trainer.tutor_recipe import OrvantaPPOConfig


def chained():
    return (
        OrvantaPPOConfig()
        .rollouts(num_rollout_workers=0, rollout_fragment_length="auto")
        .experimental(_disable_preprocessor_api=True, _enable_new_api_stack=True)
        .training(gamma=NotProvided, train_batch_size_per_learner=256, model={"fcnet_hiddens": [8]})
        .multi_agent(policies={"a": PolicySpec(), "b": PolicySpec()}, policy_mapping_fn=lambda agent_id, *a, **k: agent_id)
        .framework("torch")
    )


def test_is_plain_ppo_configuration_through_the_builder_chain():
    config = chained()
    assert type(config) is OrvantaPPOConfig and isinstance(config, PPOConfig)
    assert config.algo_class is PPO
    defaults = PPOConfig()
    assert (config.gamma, config.lr, config.sgd_minibatch_size) == (defaults.gamma, defaults.lr, defaults.sgd_minibatch_size)
    assert config.train_batch_size_per_learner == 256 and set(config.policies) == {"a", "b"}


def test_copies_and_pickles_keep_the_class():
    config = chained()
    config.policy_mapping_fn = None  # a lambda does not pickle with the standard pickler
    for copy in (config.copy(), pickle.loads(pickle.dumps(config))):
        assert type(copy) is OrvantaPPOConfig
        assert copy.train_batch_size_per_learner == 256
    assert b"orvanta_train.trainer.tutor_recipe" in pickle.dumps(config)
