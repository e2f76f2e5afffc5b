"""Any gymnasium environment as a simulator.

Start it with ``python -m orvanta_core.sim.serve --simulator gym:<env id>``
(e.g. ``gym:CartPole-v1``), or name one of the classes below
(``orvanta_core.sim.gym_host:CartPole``, ``MountainCar``, ``Acrobot``,
``Pendulum``) where a ``module:Class`` reference is required, as in the
training configuration's ``env.simulator``. The environment keeps its own spaces, rewards,
terminations and truncations; a non-``Dict`` observation is served as the
one data point ``"observation"`` of a ``Dict`` sensor space, since simulator
sensors are named data points.

Initialisation values (``env_init``), all optional:

- ``max_steps``: the episode step limit (gymnasium's ``max_episode_steps``);
- ``seed``: seed of the environment's sequence of episodes (its first reset);
- ``make_kwargs``: keyword arguments for ``gymnasium.make``.

Scenario (applied from the next reset): ``{"seed": int, "options": {...}}``,
passed to the environment's ``reset``: the seed starts the sequence of
episodes (in place of ``env_init``'s), the options go to every reset. An
option may be a draw (``{"uniform": [lo, hi]}``, ``{"choice": [...]}``), made
anew for every episode from the scenario's seed. In a run, each environment
starts its own sequence from the seed (see ``Simulator.place_seed``).
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.sim import Simulator
from orvanta_core.utils import logger_util

__all__ = ["GymSimulator", "SENSOR_KEY", "CartPole", "MountainCar", "Acrobot", "Pendulum"]

logger = logger_util.get_logger(__name__)

SENSOR_KEY = "observation"
_OPTIONS = frozenset({"max_steps", "seed", "make_kwargs"})


class GymSimulator(Simulator):
    """Serves ``gymnasium.make(env_id)``; see the module docstring."""

    def __init__(self, env_id: str) -> None:
        import gymnasium
        if not isinstance(env_id, str) or not env_id:
            raise ValueError(f"gymnasium environment id must be a non-empty text, got {env_id!r}")
        try:
            gymnasium.spec(env_id)
        except Exception as err:
            raise ValueError(f"unknown gymnasium environment {env_id!r}: {err}") from None
        self.env_id = env_id
        self.name = env_id
        self.env = None
        super().__init__()
        self.configure({})

    # ------------------------------------------------------------ set-up

    def configure(self, env_init: dict) -> None:
        super().configure(env_init)
        import gymnasium
        e = self.env_init
        unknown = sorted(set(e) - _OPTIONS)
        if unknown:
            logger.warning("%s ignores unknown env_init keys %s", self.env_id, unknown)
        max_steps = e.get("max_steps")
        if max_steps is not None and (isinstance(max_steps, bool) or not isinstance(max_steps, int)
                                      or max_steps < 1):
            raise ValueError(f"env_init['max_steps'] must be a positive int, got {max_steps!r}")
        seed = e.get("seed")
        if seed is not None and (isinstance(seed, bool) or not isinstance(seed, int)):
            raise ValueError(f"env_init['seed'] must be an int, got {seed!r}")
        make_kwargs = e.get("make_kwargs") or {}
        if not isinstance(make_kwargs, dict):
            raise ValueError(f"env_init['make_kwargs'] must be an object, got {make_kwargs!r}")
        kwargs = dict(make_kwargs)
        if max_steps is not None:
            kwargs["max_episode_steps"] = max_steps
        probe = gymnasium.make(self.env_id, **kwargs)
        can_render = "rgb_array" in probe.metadata.get("render_modes", [])
        probe.close()
        # Frames are drawn only when asked for, so the mode costs nothing per step.
        env = gymnasium.make(self.env_id, render_mode="rgb_array" if can_render else None, **kwargs)
        modes = ["rgb_array"] if can_render else []
        if self.env is not None:
            self.env.close()
        self.env = env
        self.render_modes = tuple(modes)
        self.render_mode = "rgb_array" if "rgb_array" in modes else None
        self._seeded = None  # the seed (and place) the environment's sequence started from
        self._obs_is_dict = isinstance(env.observation_space, gymnasium.spaces.Dict)
        self._sensor_space = self._make_sensor_space(env.observation_space)
        self._action_space = orvanta_spaces.from_gym(env.action_space)
        discrete = isinstance(self._action_space, orvanta_spaces.Discrete)
        self._discrete_n = int(self._action_space.n) if discrete else None
        self._discrete_start = int(self._action_space.start) if discrete else 0
        self._started = False

    def _make_sensor_space(self, observation_space):
        space = orvanta_spaces.from_gym(observation_space)
        if isinstance(space, orvanta_spaces.Dict):
            return space
        return orvanta_spaces.Dict({SENSOR_KEY: space})

    def max_episode_steps(self) -> Optional[int]:
        spec = self.env.spec
        return None if spec is None else spec.max_episode_steps

    def sensor_space(self):
        return self._sensor_space

    def action_space(self):
        return self._action_space

    # ------------------------------------------------------------ episodes

    def set_scenario(self, scenario: Any) -> None:
        if scenario is not None:
            if not isinstance(scenario, dict) or not set(scenario) <= {"seed", "options"}:
                raise ValueError(f"{self.env_id} scenario must be an object with 'seed' and/or "
                                 f"'options', got {scenario!r}")
            seed = scenario.get("seed")
            if seed is not None and (isinstance(seed, bool) or not isinstance(seed, int)):
                raise ValueError(f"scenario 'seed' must be an int, got {seed!r}")
            self.check_draws(scenario)
        super().set_scenario(scenario)

    def _sensors(self, obs: Any) -> dict:
        if self._obs_is_dict:
            return dict(obs)
        return {SENSOR_KEY: obs}

    def reset(self) -> tuple:
        seed, options = self.env_init.get("seed"), None
        scenario = self.episode_scenario()
        if isinstance(scenario, dict):
            if scenario.get("seed") is not None:
                seed = scenario["seed"]
            options = scenario.get("options")
        # A seed starts the environment's sequence of episodes once; the
        # resets after it go on from there (seeding each would start every
        # episode in the same state).
        key = (seed, self.draw_place)
        if seed is None or key == self._seeded:
            seed = None
        else:
            self._seeded = key
            seed = self.place_seed(seed)
        obs, info = self.env.reset(seed=seed, options=options)
        self._started = True
        return self._sensors(obs), dict(info)

    def _action(self, action: Any) -> Any:
        space = self._action_space
        if type(action) is int and self._discrete_n is not None:  # the common case, kept cheap
            if not 0 <= action - self._discrete_start < self._discrete_n:
                raise ValueError(f"{self.env_id}: action {action!r} is outside the action space {space}")
            return action
        try:
            if isinstance(space, orvanta_spaces.Discrete):
                arr = np.asarray(action).reshape(-1)
                if arr.size != 1 or not np.issubdtype(arr.dtype, np.integer):
                    raise ValueError
                value = int(arr[0])
            elif isinstance(space, (orvanta_spaces.Box, orvanta_spaces.MultiDiscrete,
                                    orvanta_spaces.MultiBinary)):
                value = np.asarray(action, dtype=space.dtype).reshape(space.shape)
            else:
                value = action
        except (TypeError, ValueError):
            raise ValueError(f"{self.env_id}: action {action!r} does not fit the action space "
                             f"{space}") from None
        if isinstance(space, orvanta_spaces.Discrete) and not space.contains(value):
            raise ValueError(f"{self.env_id}: action {action!r} is outside the action space {space}")
        return value

    def step(self, action: Any) -> tuple:
        if not self._started:
            raise RuntimeError(f"{self.env_id}: reset must be called before step")
        obs, reward, terminated, truncated, info = self.env.step(self._action(action))
        return self._sensors(obs), float(reward), bool(terminated), bool(truncated), dict(info)

    # ------------------------------------------------------------ rendering

    def render(self) -> Any:
        if self.render_mode is None or not self._started:
            return None
        from gymnasium.error import DependencyNotInstalled
        try:
            return self.env.render()
        except DependencyNotInstalled:
            from orvanta_core.sim.classic_frames import frame_for
            try:
                draw = frame_for(self.env.unwrapped)
            except KeyError:
                raise RuntimeError(f"{self.env_id} needs pygame to render 'rgb_array' frames "
                                   "(pip install pygame)") from None
            return draw(self.env.unwrapped)

    def close(self) -> None:
        if self.env is not None:
            self.env.close()


class CartPole(GymSimulator):
    """``CartPole-v1``, importable as ``orvanta_core.sim.gym_host:CartPole``."""

    def __init__(self) -> None:
        super().__init__("CartPole-v1")


class MountainCar(GymSimulator):
    """``MountainCar-v0``."""

    def __init__(self) -> None:
        super().__init__("MountainCar-v0")


class Acrobot(GymSimulator):
    """``Acrobot-v1``."""

    def __init__(self) -> None:
        super().__init__("Acrobot-v1")


class Pendulum(GymSimulator):
    """``Pendulum-v1``."""

    def __init__(self) -> None:
        super().__init__("Pendulum-v1")
