"""Several environments of one rollout worker stepping together."""
import asyncio

import gymnasium as gym
import numpy as np
import pytest

from orvanta_train.env.arena import EnvOrvanta
from orvanta_train.env.arena_factory import EnvOrvantaVector


class Flight:
    """Calls in flight, over all environments and per environment."""

    def __init__(self):
        self.now, self.most, self.per_env = 0, 0, {}

    async def run(self, env, result):
        self.now += 1
        self.most = max(self.most, self.now)
        mine = self.per_env.setdefault(env.index, [0, 0])
        mine[0] += 1
        mine[1] = max(mine[1], mine[0])
        try:
            await asyncio.sleep(0.01)
        finally:
            self.now -= 1
            mine[0] -= 1
        if isinstance(result, BaseException):
            raise result
        return result


class FakeEnv(EnvOrvanta):
    """An environment of the package's own kind without a simulator: its
    coroutines only take turns on the loop, so their overlap shows."""

    def __init__(self, index, flight, fail_step=None):
        self.index, self.flight, self.fail_step = index, flight, fail_step
        self.observation_space = gym.spaces.Box(0, 10, (1,), np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self.steps, self.closed = [], False

    async def _reset(self, *, seed=None, options=None):
        return await self.flight.run(self, (np.array([self.index], np.float32), {"seed": seed}))

    async def _step(self, action):
        self.steps.append(action)
        outcome = self.fail_step if self.fail_step is not None else (
            np.array([self.index], np.float32), float(action), False, False, {})
        return await self.flight.run(self, outcome)

    def close(self):
        self.closed = True


@pytest.fixture
def make():
    made = []
    flight = Flight()

    def make_env(index, fail_step=None):
        env = FakeEnv(index, flight, fail_step)
        made.append(index)
        return env

    make_env.made, make_env.flight = made, flight
    return make_env


def test_steps_and_first_resets_overlap_but_never_within_one_environment(make):
    vec = EnvOrvantaVector(make, num_envs=3)
    obs, infos = vec.vector_reset(seeds=[1, 2, 3])
    assert [o.tolist() for o in obs] == [[0.0], [1.0], [2.0]] and [i["seed"] for i in infos] == [1, 2, 3]
    assert make.flight.most == 3
    for _ in range(2):
        obs, rewards, terminated, truncated, infos = vec.vector_step([1, 0, 1])
    assert rewards == [1.0, 0.0, 1.0] and terminated == [False] * 3 and infos == [{}] * 3
    assert [e.steps for e in vec.get_sub_environments()] == [[1, 1], [0, 0], [1, 1]]
    assert make.flight.most == 3 and all(most == 1 for _, most in make.flight.per_env.values())


@pytest.mark.parametrize("restart", [False, True])
def test_a_failing_environment_is_restarted_or_fails_the_step(make, restart):
    existing = [make(0), make(1, fail_step=ValueError("simulator gone")), make(2)]
    vec = EnvOrvantaVector(make, list(existing), 3, restart_failed_sub_environments=restart)
    if not restart:
        with pytest.raises(ValueError, match="simulator gone"):
            vec.vector_step([0, 0, 0])
        # The others finished their steps before the error surfaced.
        assert [len(e.steps) for e in existing] == [1, 1, 1] and make.flight.now == 0
        return
    obs, rewards, terminated, truncated, infos = vec.vector_step([0, 0, 0])
    assert isinstance(obs[1], ValueError) and (rewards[1], terminated[1], truncated[1], infos[1]) == (0.0, True, True, {})
    assert existing[1].closed and make.made == [0, 1, 2, 1]
    assert vec.get_sub_environments()[1] is not existing[1]
    assert rewards[0] == rewards[2] == 0.0 and not terminated[0]


def test_a_step_that_is_not_a_step_result_is_refused(make):
    vec = EnvOrvantaVector(make, [make(0)], 1)

    async def bad_step(action):
        return [1, 2, 3, 4, 5]

    vec.get_sub_environments()[0]._step = bad_step
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        vec.vector_step([0])
