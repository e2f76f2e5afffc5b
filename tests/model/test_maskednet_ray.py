"""TorchActionMask inside real RLlib: PPO training, checkpoints and the policy loader."""
import sys

import gymnasium as gym
import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import (Agent, PopulationEntry, Sensor, Skill, SkillCoach, SkillCoordinatedPopulation,
                                SkillCoordinatedSet, SkillTeacher)
from orvanta_train.model import maskednet

ray = pytest.importorskip("ray")
pytestmark = pytest.mark.ray

from ray.rllib.algorithms.callbacks import DefaultCallbacks  # noqa: E402
from ray.rllib.env.multi_agent_env import MultiAgentEnv  # noqa: E402

EPISODE = 20
N_ACTIONS = 4


class ChangingMaskEnv(gym.Env):
    """Reward 1 for the action the observation points at. Every step allows a new
    random subset of actions (the target always among them); a forbidden action
    is counted and costs 1."""

    def __init__(self, config=None):
        self.observation_space = orvanta_spaces.Dict(
            {
                "observation": orvanta_spaces.Box(-1, 1, (N_ACTIONS + 2,)),
                "action_mask": orvanta_spaces.Box(0, 1, (N_ACTIONS,), np.int8),
            }
        )
        self.action_space = orvanta_spaces.Discrete(N_ACTIONS)
        self.forbidden = 0

    def _observe(self):
        rng = self.np_random
        self.target = int(rng.integers(N_ACTIONS))
        self.mask = (rng.random(N_ACTIONS) < 0.5).astype(np.int8)
        self.mask[self.target] = 1
        obs = np.zeros(N_ACTIONS + 2, np.float32)
        obs[self.target] = 1.0
        obs[N_ACTIONS:] = rng.uniform(-1, 1, 2)
        return {"observation": obs, "action_mask": self.mask.copy()}

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.t, self.forbidden = 0, 0
        return self._observe(), {}

    def step(self, action):
        action, reward = int(action), 0.0
        if not self.mask[action]:
            self.forbidden += 1
            reward = -1.0
        elif action == self.target:
            reward = 1.0
        self.t += 1
        return self._observe(), reward, self.t >= EPISODE, False, {}


class ForbiddenCounter(DefaultCallbacks):
    def on_episode_end(self, *, worker, base_env, policies, episode, env_index=None, **kwargs):
        env = base_env.get_sub_environments()[env_index]
        episode.custom_metrics["forbidden"] = env.forbidden


class Team(MultiAgentEnv):
    """Two members of a population, each in its own changing-mask environment."""

    def __init__(self, config=None):
        super().__init__()
        self.envs = {"runner-1": ChangingMaskEnv(), "runner-2": ChangingMaskEnv()}
        self._agent_ids = set(self.envs)
        self.observation_space = self.envs["runner-1"].observation_space
        self.action_space = self.envs["runner-1"].action_space

    def reset(self, *, seed=None, options=None):
        return {k: e.reset(seed=seed)[0] for k, e in self.envs.items()}, {}

    def step(self, actions):
        obs, rew, term, trunc = {}, {}, {}, {}
        for k, a in actions.items():
            obs[k], rew[k], term[k], trunc[k], _ = self.envs[k].step(a)
        term["__all__"], trunc["__all__"] = all(term.values()), False
        return obs, rew, term, trunc, {}


class _Teacher(SkillTeacher):
    pass


@pytest.fixture(scope="module")
def local_ray(ray_local):
    import ray.cloudpickle

    # The environments above must reach the environment runner, which cannot
    # import this test module.
    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
    yield
    ray.cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


def base_config(env, model_hiddens):
    from ray.rllib.algorithms.ppo import PPOConfig

    return (
        PPOConfig()
        .environment(env)
        .framework("torch")
        .experimental(_enable_new_api_stack=True, _disable_preprocessor_api=True)
        .resources(num_learner_workers=0)
        .debugging(seed=7)
        .training(model={"_disable_preprocessor_api": True, "fcnet_hiddens": model_hiddens})
    )


def same_weights(a, b):
    wa, wb = a.get_weights(), b.get_weights()
    return wa.keys() == wb.keys() and all(np.array_equal(wa[k], wb[k]) for k in wa)


def test_ppo_never_takes_a_forbidden_action_and_learns(local_ray, tmp_path):
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec

    config = (
        base_config(ChangingMaskEnv, [32])
        .rollouts(num_rollout_workers=1)
        .rl_module(
            rl_module_spec=SingleAgentRLModuleSpec(
                module_class=maskednet.TorchActionMask, model_config_dict={"fcnet_hiddens": [32]}
            )
        )
        .callbacks(ForbiddenCounter)
        .reporting(keep_per_episode_custom_metrics=True)
        .training(train_batch_size_per_learner=400, sgd_minibatch_size=100, num_sgd_iter=10, lr=1e-2)
    )
    algo = config.build()
    try:
        returns, forbidden, episode_steps = [], [], 0
        for _ in range(6):
            result = algo.train()
            returns.append(result["episode_reward_mean"])
            forbidden += result["custom_metrics"]["forbidden"]
            episode_steps += sum(result["hist_stats"]["episode_lengths"])
        sampled = result["num_env_steps_sampled"]
        assert episode_steps >= 0.9 * sampled  # the counts cover (nearly) every sampled step
        assert sum(forbidden) == 0, f"forbidden actions taken: {forbidden}"
        assert np.mean(returns[-2:]) > returns[0] + 1.0, returns

        # Sampling builds only the observation for the forward pass; the
        # training batch still carries the other columns.
        for views in algo.workers.foreach_worker(lambda w: {c: (v.used_for_compute_actions, v.used_for_training)
                                                            for c, v in w.get_policy().view_requirements.items()}):
            assert [c for c, (infer, _) in views.items() if infer] == ["obs"]
            assert all(views[c][1] for c in ("prev_actions", "rewards", "t", "eps_id"))

        algo.save(str(tmp_path / "mask_skill"))
        trained = algo.get_policy()
    finally:
        algo.stop()

    # A single-agent checkpoint holds "default_policy", whatever the skill is called;
    # the skill's name completes its directory, as the export does.
    policy = maskednet.create_model_from_skill(
        Skill("mask_skill", teacher=_Teacher, checkpoint_directory=str(tmp_path))
    )
    assert same_weights(policy, trained)
    env = ChangingMaskEnv()
    obs, _ = env.reset(seed=3)
    for _ in range(EPISODE):
        action, _, extra = policy.compute_single_action(obs, explore=True)
        assert obs["action_mask"][action] == 1
        obs, *_ = env.step(action)


def test_loader_finds_skill_and_member_policies(local_ray, tmp_path):
    from ray.rllib.core.rl_module.marl_module import MultiAgentRLModuleSpec
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec
    from ray.rllib.policy.policy import PolicySpec

    env = ChangingMaskEnv()
    spec = PolicySpec(observation_space=env.observation_space, action_space=env.action_space)
    config = (
        base_config(Team, [16])
        .rollouts(num_rollout_workers=0)
        .multi_agent(
            policies={"runner": spec, "mask_skill": spec},
            policy_mapping_fn=lambda agent_id, *args, **kwargs: "runner" if agent_id == "runner-1" else "mask_skill",
        )
        .rl_module(
            rl_module_spec=MultiAgentRLModuleSpec(
                module_specs=SingleAgentRLModuleSpec(
                    module_class=maskednet.TorchActionMask, model_config_dict={"fcnet_hiddens": [16]}
                )
            )
        )
        .training(train_batch_size_per_learner=200, sgd_minibatch_size=100, num_sgd_iter=1)
    )
    algo = config.build()
    try:
        algo.train()
        for place in ("team", "crowd"):
            algo.save(str(tmp_path / place))
        runner, named = algo.get_policy("runner"), algo.get_policy("mask_skill")
    finally:
        algo.stop()
    assert not same_weights(runner, named)

    # The same checkpoint as a coordinated set's (policies by child) and a
    # population's (policies by entry); the children hold no checkpoint of their own.
    kids = [Skill(n, teacher=_Teacher) for n in ("runner", "mask_skill")]
    team = SkillCoordinatedSet("team", skills=kids, coach=SkillCoach, checkpoint_directory=tmp_path)
    walker, scout = Skill("walker", teacher=_Teacher), Skill("scout_skill", teacher=_Teacher)
    crowd = SkillCoordinatedPopulation("crowd", coach=SkillCoach, checkpoint_directory=tmp_path / "crowd",
                                       entries=[PopulationEntry("runner", walker, 2), PopulationEntry("scout", scout, 1)])
    Agent("a", sensors=[Sensor("x")], nodes=[*kids, team, walker, scout, crowd], top_skill="team")

    assert same_weights(maskednet.create_model_from_skill(kids[1]), named)
    assert same_weights(maskednet.create_model_from_skill(kids[0]), runner)
    assert same_weights(maskednet.create_model_from_skill(walker, True, "runner-2"), runner)
    with pytest.raises(Exception, match=r"^Policy scout of skill 'scout_skill' not found in checkpoint .+crowd "):
        maskednet.create_model_from_skill(scout, True, "scout-1")
