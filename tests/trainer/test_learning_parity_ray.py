"""What a skill learns from its samples is what plain RLlib PPO learns: with the
same episode starts, RLlib's seed and the same settings, a skill whose teacher
passes the simulator's reward and ends nothing trains step for step as plain
PPO on the same gymnasium environment. Anything the package puts between the
simulator and the learner (sensor mapping and flattening, the mask, the masked
module, its distributions, the learner's minibatch loop and optimizer) that
changed a sample, a logit or an update would show here."""
import os
import sys

import gymnasium as gym
import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from tutor_helpers import run_config, small_options, start_manager, stop_manager  # noqa: E402

from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher  # noqa: E402
from orvanta_train.trainer.make_tutor import make_tutor  # noqa: E402

pytestmark = pytest.mark.ray

SEED = 11
CARTPOLE = "orvanta_core.sim.gym_host:CartPole"


class PlacedCartPole(gym.Env):
    """The gymnasium host's CartPole in the runner's own process, at a package
    environment's place: the same sequence of episode starts as that
    environment's simulator. RLlib resets an environment built from a class
    once before its seeding reset (the package's environment has no such
    reset), so the seeding reset starts the sequence, as the package's first
    reset does; the seed's value is not used, as in the package."""

    def __init__(self, config):
        from orvanta_core.sim.gym_host import CartPole

        self.sim = CartPole()
        self.sim.draw_place = tuple(config["place"])
        self.sim.configure({"seed": config["seed"]})
        self.observation_space = self.sim.env.observation_space
        self.action_space = self.sim.env.action_space

    def reset(self, *, seed=None, options=None):
        if seed is not None:
            self.sim._seeded = None
        sensors, info = self.sim.reset()
        return sensors["observation"], info

    def step(self, action):
        sensors, reward, terminated, truncated, info = self.sim.step(int(action))
        return sensors["observation"], reward, terminated, truncated, info


@pytest.fixture
def parity_by_value():
    """Runners cannot import this module: PlacedCartPole travels by value."""
    import ray.cloudpickle

    module = sys.modules[__name__]
    ray.cloudpickle.register_pickle_by_value(module)
    yield
    ray.cloudpickle.unregister_pickle_by_value(module)


def plain_ppo(pkg, env_config):
    """Plain PPO with the package's built settings `pkg`, on PlacedCartPole."""
    from ray.rllib.algorithms.ppo import PPOConfig

    return (
        PPOConfig()
        .experimental(_enable_new_api_stack=True, _disable_preprocessor_api=True)
        .rollouts(num_rollout_workers=pkg.num_rollout_workers, num_envs_per_worker=pkg.num_envs_per_worker,
                  rollout_fragment_length=pkg.rollout_fragment_length)
        .resources(num_learner_workers=pkg.num_learner_workers, num_cpus_per_worker=pkg.num_cpus_per_worker)
        .training(gamma=pkg.gamma, lr=pkg.lr, train_batch_size=pkg.train_batch_size,
                  sgd_minibatch_size=pkg.sgd_minibatch_size, num_sgd_iter=pkg.num_sgd_iter,
                  grad_clip=pkg.grad_clip, grad_clip_by=pkg.grad_clip_by,
                  model={"fcnet_hiddens": list(pkg.model["fcnet_hiddens"]), "vf_share_layers": True})
        # The package's environments skip RLlib's checker, whose resets would
        # take the first episode starts.
        .environment(env=PlacedCartPole, env_config=env_config, disable_env_checking=True)
        .framework("torch")
        .debugging(seed=SEED)
        .build()
    )


def weights(algo):
    module = algo.learner_group._learner.module["default_policy"]
    return {k: v.detach().clone() for k, v in module.state_dict().items()}


def test_a_skill_trains_step_for_step_as_plain_ppo(ray_local, tmp_path, monkeypatch, parity_by_value):
    from ray.rllib.algorithms.ppo import PPOConfig

    build = PPOConfig.build

    def seeded_build(self, *args, **kwargs):
        return build(self.debugging(seed=SEED), *args, **kwargs)

    monkeypatch.setattr(PPOConfig, "build", seeded_build)
    init = {"seed": SEED}
    manager, _ = start_manager(ray_local, CARTPOLE, init, tmp_path / "sims")
    skill = Skill("balance", teacher=SkillTeacher, skill_config=small_options(batch=200, fc=(32, 32)),
                  checkpoint_directory=str(tmp_path / "balance"))
    agent = Agent("cartpole", sensors=[Sensor("observation")], nodes=[skill], top_skill="balance")
    algo = plain = None
    try:
        algo = make_tutor(agent, skill, run_config(CARTPOLE, init, tmp_path)).create_or_restore_ray_algo()
        [place] = [p for envs in algo.workers.foreach_env(lambda env: env.draw_place) for p in envs]
        monkeypatch.setattr(PPOConfig, "build", build)
        plain = plain_ppo(algo.config, {"seed": SEED, "place": list(place)})
        before = weights(algo)
        assert all(np.array_equal(before[k], v) for k, v in weights(plain).items())
        for _ in range(3):
            ours, theirs = algo.train(), plain.train()
            # The same episodes, so the same observations, actions and rewards...
            assert ours["hist_stats"]["episode_lengths"] == theirs["hist_stats"]["episode_lengths"]
            assert ours["num_env_steps_sampled"] == theirs["num_env_steps_sampled"]
            # ... and the same update from them (the optimizers' kernels may
            # round differently in the last bits).
            a, b = weights(algo), weights(plain)
            assert set(a) == set(b)
            for k in a:
                np.testing.assert_allclose(a[k], b[k], rtol=0, atol=1e-5, err_msg=k)
        assert any(not np.array_equal(before[k], a[k]) for k in a), "nothing was learned"
    finally:
        for each in (algo, plain):
            if each is not None:
                each.stop()
        stop_manager(ray_local, manager)
