"""Simulators served over the ``tcp-json`` protocol.

``Simulator`` is the base class a simulator implements; the host
(``python -m orvanta_core.sim.serve``) runs one instance per process and calls
its methods one at a time. Bundled simulators: ``orvanta_core.sim.toy``
(``GridReach``, ``PointReach``, ``TeamReach``) and
``orvanta_core.sim.gym_host`` (any gymnasium environment, named on the host's
command line as ``gym:<env id>``).
"""

from __future__ import annotations

import hashlib
import random
from typing import Any, Optional

__all__ = ["Simulator"]


class Simulator:
    """Base class of a simulator. All methods are synchronous.

    Subclasses implement ``sensor_space``, ``action_space``, ``reset``,
    ``step`` and usually ``render``; they may extend ``configure`` (call the
    base first), ``set_scenario`` and ``close``.
    """

    #: Name reported in ``spec()["simulator"]``; the class name when None.
    name: Optional[str] = None
    #: Render modes ``set_render_mode`` accepts (None, no rendering, is always accepted).
    render_modes: tuple = ("rgb_array",)
    multi_agent: bool = False

    def __init__(self) -> None:
        #: Filled in by the host from the hello (the manager's id for this process).
        self.sim_id: Any = None
        self.env_init: dict = {}
        self.scenario: Any = None
        #: Filled in by the host from the hello: the place of the environment
        #: this simulator serves (its runner, its index there, the runner's
        #: restarts, the simulators the place had before), which makes the
        #: seeded draws that environment's own; None: a simulator on its own.
        self.draw_place: Optional[tuple] = None
        self._draws: Optional[random.Random] = None
        self._draws_key: Any = None
        self.render_mode: Optional[str] = self.render_modes[0] if self.render_modes else None

    # -------------------------------------------------------------- set-up

    def configure(self, env_init: dict) -> None:
        """Apply initialisation values (called on the first hello, and again
        whenever a hello brings different ones)."""
        if env_init is None:
            env_init = {}
        if not isinstance(env_init, dict):
            raise TypeError(f"env_init must be a dict, got {type(env_init).__name__}")
        self.env_init = dict(env_init)

    def max_episode_steps(self) -> Optional[int]:
        return None

    def agent_ids(self) -> Optional[list]:
        """Agent ids of a multi-agent simulator, in order; None for a single agent."""
        return None

    def spec(self) -> dict:
        return {
            "sim_id": self.sim_id,
            "simulator": self.name or type(self).__name__,
            "max_episode_steps": self.max_episode_steps(),
            "render_modes": list(self.render_modes),
            "multi_agent": bool(self.multi_agent),
            "agent_ids": self.agent_ids(),
        }

    # -------------------------------------------------------------- spaces

    def sensor_space(self):
        """The SDK space of the sensors (a ``Dict``; keyed by agent id when multi-agent)."""
        raise NotImplementedError(f"{type(self).__name__}.sensor_space")

    def action_space(self):
        raise NotImplementedError(f"{type(self).__name__}.action_space")

    # -------------------------------------------------------------- episodes

    def reset(self) -> tuple:
        """``(sensors, info)``."""
        raise NotImplementedError(f"{type(self).__name__}.reset")

    def step(self, action: Any) -> tuple:
        """``(sensors, reward, terminated, truncated, info)``."""
        raise NotImplementedError(f"{type(self).__name__}.step")

    def set_scenario(self, scenario: Any) -> None:
        """Take a scenario (its JSON value); it applies from the next reset."""
        self.scenario = scenario

    def draw_seed(self) -> Optional[int]:
        """Seed of the scenario's draws when the scenario gives none (None:
        unseeded)."""
        return None

    def place_seed(self, seed: Optional[int]) -> Optional[int]:
        """``seed`` made this simulator's own: the environments of a run,
        configured with one seed, each draw their own reproducible sequence
        from it and their place (as RLlib seeds each environment), and a
        simulator that replaces another does not repeat its episodes. The seed
        itself without a place; None stays None (unseeded)."""
        place = getattr(self, "draw_place", None)
        if seed is None or place is None:
            return seed
        digest = hashlib.sha256(repr((int(seed), tuple(place))).encode()).digest()
        return int.from_bytes(digest[:8], "big")

    def _scenario_seed(self) -> Optional[int]:
        """The seed of the current scenario's draws: its ``"seed"`` where it
        gives one, else ``draw_seed()``."""
        seed = self.scenario.get("seed") if isinstance(self.scenario, dict) else None
        if isinstance(seed, bool) or not isinstance(seed, int):
            seed = self.draw_seed()
        return seed

    def episode_scenario(self) -> Any:
        """The scenario of an episode starting now: a scenario object's
        ``{"uniform": [lo, hi]}`` and ``{"choice": [...]}`` values drawn anew
        (from the scenario's ``"seed"`` where it gives one); anything else as
        set. Call it once per reset. The draws go on with one sequence for as
        long as the seed stays: a scenario set again does not start it over."""
        if not isinstance(self.scenario, dict):
            return self.scenario
        from orvanta_core.agent import Scenario

        key = (self._scenario_seed(), getattr(self, "draw_place", None))
        if getattr(self, "_draws", None) is None or self._draws_key != key:
            self._draws = random.Random(self.place_seed(key[0]))
            self._draws_key = key
        return Scenario(self.scenario).draw(self._draws)

    @staticmethod
    def check_draws(scenario: Any) -> None:
        """Refuses a scenario whose draws are malformed (ValueError naming the
        value), wherever they are, also among the options of a choice."""
        if isinstance(scenario, dict):
            from orvanta_core.agent import Scenario

            Scenario(scenario)._check_draws()

    # -------------------------------------------------------------- rendering

    def set_render_mode(self, mode: Optional[str]) -> None:
        if mode is not None and mode not in self.render_modes:
            raise ValueError(f"render mode {mode!r} is not supported by "
                             f"{self.name or type(self).__name__}; "
                             f"supported: {list(self.render_modes)}")
        self.render_mode = mode

    def render(self) -> Any:
        """The current frame: an (H, W, 3) uint8 RGB array, a text, or None."""
        raise NotImplementedError(f"{type(self).__name__} cannot render")

    def close(self) -> None:
        """Release resources; called once when the host shuts down."""
