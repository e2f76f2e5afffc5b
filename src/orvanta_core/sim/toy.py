"""Small reference simulators for tests, examples and benchmarks.

- ``GridReach``: one agent on an N x N grid walks to a target (``Discrete(4)``).
- ``PointReach``: the same with continuous moves (``Box(-1, 1, (2,))``).
- ``TeamReach``: several agents on one grid, everything keyed by agent id.

Initialisation values (``env_init``), all optional:

==========================  ===============================================
``size``                    grid side N (default 5, at least 2)
``max_steps``               steps before ``truncated`` (default 50; null:
                            no step limit, never truncated)
``seed``                    seed of the random starts and targets
``action_mask``             ``info["action_mask"]``: int8 (4,), 0 for moves
                            into a wall (``GridReach``, ``TeamReach``)
``render``                  initial render mode: "rgb_array" (default),
                            "text", "none" (``get_render`` gives None) or
                            "error" (``get_render`` fails)
``fail_on_step``            k: step k of every episode fails (1-based)
``fail_on_reset``           k: the k-th reset since configuration fails
``out_of_range_on_step``    k: on step k of an episode "position" lies
                            outside its bounds
``extra_sensor``            true: sensors carry an "extra" data point that
                            the sensor space does not have
``step_delay_s``            x: every step sleeps x seconds first
``agents``                  (``TeamReach``) the agent ids of a set
any other key with an int   (``TeamReach``) a population entry with that
                            many members: ids "<entry>-1" ... "<entry>-k"
==========================  ===============================================

Scenario (a JSON object, applied from the next reset): ``{"target": [x, y],
"start": [x, y]}``, either key optional; ``TeamReach`` also takes
``"agents": {id: {"target": ..., "start": ...}}`` for per-agent values.
A cell or a coordinate may be a draw, made anew for every episode:
``{"choice": [[0, 0], [4, 4]]}`` or ``[{"uniform": [0, 4]}, 2]``; ``"seed"``
(an int) seeds the draws (otherwise ``env_init["seed"]`` does). In a run,
each environment draws its own sequence from the seed (``place_seed``).

What they refuse: ``set_scenario`` refuses a scenario that is not an object
of those keys, or with a cell (or any cell its draws can give) outside the
grid (``ValueError`` naming the value); ``reset`` refuses an episode whose
start and target of one agent coincide, both given by the scenario (a draw
can make them so: ``{"start": [2, 2], "target": [{"uniform": [1, 3]}, 2]}``
fails about one reset in three), with a ``ValueError`` naming the agent, the
cell and the episode's draw. A start or target the scenario leaves out is
never drawn on the other.
"""

from __future__ import annotations

import math
import time
from typing import Any, Optional

import numpy as np

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.sim import Simulator
from orvanta_core.utils import logger_util

__all__ = ["GridReach", "PointReach", "TeamReach"]

logger = logger_util.get_logger(__name__)

FRAME_SIZE = 64
# up, down, left, right
_MOVES = np.array([[0, 1], [0, -1], [-1, 0], [1, 0]], dtype=np.int64)
_COMMON_OPTIONS = frozenset({
    "size", "max_steps", "seed", "action_mask", "render", "fail_on_step", "fail_on_reset",
    "out_of_range_on_step", "extra_sensor", "step_delay_s"})
_RENDER_OPTIONS = ("rgb_array", "text", "none", "error")


def _draw_of(value: Any) -> Optional[tuple]:
    """(kind, argument) of a scenario draw, else None."""
    if isinstance(value, dict) and len(value) == 1:
        kind, arg = next(iter(value.items()))
        if kind in ("uniform", "choice"):
            return kind, arg
    return None


class InjectedFault(RuntimeError):
    """A failure requested through ``env_init``."""


def _opt_int(env_init: dict, key: str, default: Optional[int], minimum: int = 0) -> Optional[int]:
    value = env_init.get(key, default)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"env_init[{key!r}] must be an int, got {value!r}")
    if value < minimum:
        raise ValueError(f"env_init[{key!r}] must be at least {minimum}, got {value}")
    return int(value)


def _opt_float(env_init: dict, key: str, default: float) -> float:
    value = env_init.get(key, default)
    if isinstance(value, bool) or not isinstance(value, (int, float, np.number)) or not math.isfinite(value) or value < 0:
        raise ValueError(f"env_init[{key!r}] must be a non-negative number, got {value!r}")
    return float(value)


def _opt_bool(env_init: dict, key: str) -> bool:
    value = env_init.get(key, False)
    if not isinstance(value, (bool, np.bool_)):
        raise ValueError(f"env_init[{key!r}] must be true or false, got {value!r}")
    return bool(value)


class _ReachBase(Simulator):
    """Shared grid world: walkers (one per agent) that walk to their targets."""

    render_modes = ("rgb_array", "text")
    continuous = False
    extra_options: frozenset = frozenset()

    def __init__(self) -> None:
        super().__init__()
        self.configure({})

    # ------------------------------------------------------------ configuration

    def configure(self, env_init: dict) -> None:
        super().configure(env_init)
        e = self.env_init
        self.size = _opt_int(e, "size", 5, minimum=2)
        self.max_steps = _opt_int(e, "max_steps", 50, minimum=1)
        self.seed = _opt_int(e, "seed", None)
        self.mask_actions = _opt_bool(e, "action_mask")
        self.fail_on_step = _opt_int(e, "fail_on_step", None, minimum=1)
        self.fail_on_reset = _opt_int(e, "fail_on_reset", None, minimum=1)
        self.out_of_range_on_step = _opt_int(e, "out_of_range_on_step", None, minimum=1)
        self.extra_sensor = _opt_bool(e, "extra_sensor")
        self.step_delay_s = _opt_float(e, "step_delay_s", 0.0)
        render = e.get("render", "rgb_array")
        if render not in _RENDER_OPTIONS:
            raise ValueError(f"env_init['render'] must be one of {list(_RENDER_OPTIONS)}, got {render!r}")
        self.render_fault = render == "error"
        self.render_mode = None if render in ("none", "error") else render
        self.ids = self._agent_ids_from(e)
        unknown = [k for k in e if k not in _COMMON_OPTIONS | self.extra_options
                   and not self._is_population_entry(k, e[k])]
        if unknown:
            logger.warning("%s ignores unknown env_init keys %s", type(self).__name__, unknown)
        self._seed_starts()
        self.resets = 0
        self.steps = 0
        self.done = True
        self.started = False
        self.pos: dict = {}
        self.target: dict = {}
        self._episode = None  # the scenario of the episode under way, draws made

    def _seed_starts(self) -> None:
        # Each environment's own starts: seeded from its place, again when a
        # hello names another place (which does not reconfigure).
        self._starts_place = self.draw_place
        self.rng = np.random.default_rng(self.place_seed(self.seed))

    def _agent_ids_from(self, env_init: dict) -> list:
        return ["agent"]

    def _is_population_entry(self, key, value) -> bool:
        return False

    def max_episode_steps(self) -> Optional[int]:
        return self.max_steps

    # ------------------------------------------------------------ spaces

    def _agent_sensor_space(self) -> orvanta_spaces.Dict:
        hi = float(self.size - 1)
        return orvanta_spaces.Dict({
            "position": orvanta_spaces.Box(0.0, hi, (2,), np.float32),
            "target": orvanta_spaces.Box(0.0, hi, (2,), np.float32),
            "steps": orvanta_spaces.Box(0.0, np.inf, (1,), np.float32),
        })

    def _agent_action_space(self):
        if self.continuous:
            return orvanta_spaces.Box(-1.0, 1.0, (2,), np.float32)
        return orvanta_spaces.Discrete(4)

    # ------------------------------------------------------------ scenario

    def set_scenario(self, scenario: Any) -> None:
        if scenario is not None:
            self._check_scenario(scenario)
        super().set_scenario(scenario)

    def _check_scenario(self, scenario: Any) -> None:
        if not isinstance(scenario, dict):
            raise ValueError(f"scenario must be an object, got {type(scenario).__name__}")
        unknown = set(scenario) - {"target", "start", "agents", "seed"}
        if unknown:
            raise ValueError(f"scenario has unknown keys {sorted(unknown)}; "
                             "expected 'target', 'start', 'seed' (and 'agents' for teams)")
        seed = scenario.get("seed")
        if seed is not None and (isinstance(seed, bool) or not isinstance(seed, int)):
            raise ValueError(f"scenario['seed'] must be an int, got {seed!r}")
        self.check_draws(scenario)
        for key in ("target", "start"):
            if key in scenario:
                self._check_cell_spec(scenario[key], f"scenario[{key!r}]")
        if "agents" in scenario:
            per_agent = scenario["agents"]
            if not isinstance(per_agent, dict) or not set(per_agent) <= set(self.ids):
                raise ValueError(f"scenario['agents'] must map agent ids {self.ids} to "
                                 f"{{'target', 'start'}}, got {per_agent!r}")
            for aid, values in per_agent.items():
                if not isinstance(values, dict) or not set(values) <= {"target", "start"}:
                    raise ValueError(f"scenario['agents'][{aid!r}] must hold 'target'/'start'")
                for key, value in values.items():
                    self._check_cell_spec(value, f"scenario['agents'][{aid!r}][{key!r}]")

    def _check_cell_spec(self, value: Any, what: str) -> None:
        """A cell as a scenario may give it: [x, y], a choice of cells, or
        [x, y] whose coordinates are draws, draws within draws included. Every
        value a draw can give must be a cell of the grid."""
        draw = _draw_of(value)
        if draw is not None:
            kind, arg = draw
            if kind == "uniform":
                raise ValueError(f"{what} = {value!r}: a cell is drawn with 'choice' (of cells) or per "
                                 "coordinate, e.g. [{'uniform': [0, 4]}, {'uniform': [0, 4]}]")
            for i, option in enumerate(arg):
                self._check_cell_spec(option, f"{what}['choice'][{i}]")
            return
        if isinstance(value, list) and len(value) == 2 and any(_draw_of(c) for c in value):
            coordinates = [self._coordinate_outcomes(c, f"{what}[{i}]") for i, c in enumerate(value)]
            for x in coordinates[0]:
                for y in coordinates[1]:
                    self._cell([x, y], what)
            return
        self._cell(value, what)

    def _coordinate_outcomes(self, value: Any, what: str) -> list:
        """The values a coordinate can draw; a uniform range by its bounds."""
        draw = _draw_of(value)
        if draw is None:
            return [value]
        kind, arg = draw
        if kind == "choice":
            return [x for i, option in enumerate(arg)
                    for x in self._coordinate_outcomes(option, f"{what}['choice'][{i}]")]
        lo, hi = arg
        if not self.continuous and not all(isinstance(b, int) and not isinstance(b, bool) for b in (lo, hi)):
            raise ValueError(f"{what} = {value!r}: integer bounds draw a grid coordinate, "
                             f"got {lo!r} and {hi!r}")
        return [lo, hi]

    def _cell(self, value: Any, what: str) -> np.ndarray:
        try:
            arr = np.asarray(value)
        except ValueError:  # ragged, e.g. [[2, 3], 0]
            arr = np.empty(0)
        if arr.shape != (2,) or not np.issubdtype(arr.dtype, np.number):
            raise ValueError(f"{what} must be [x, y], got {value!r}")
        if np.any(arr < 0) or np.any(arr > self.size - 1):
            raise ValueError(f"{what} = {value!r} is outside the {self.size}x{self.size} grid")
        if not self.continuous and not np.all(arr == np.round(arr)):
            raise ValueError(f"{what} = {value!r} must name a grid cell (integers)")
        return arr.astype(np.float64)

    def draw_seed(self) -> Optional[int]:
        return self.seed

    def _scenario_value(self, aid: str, key: str) -> Optional[np.ndarray]:
        sc = self._episode
        if not isinstance(sc, dict):
            return None
        per_agent = (sc.get("agents") or {}).get(aid) or {}
        if key in per_agent:
            return self._cell(per_agent[key], key)
        if key in sc:
            return self._cell(sc[key], key)
        return None

    # ------------------------------------------------------------ episodes

    def _random_cell(self) -> np.ndarray:
        return self.rng.integers(0, self.size, size=2).astype(np.float64)

    def reset(self) -> tuple:
        self.resets += 1
        if self.fail_on_reset is not None and self.resets == self.fail_on_reset:
            raise InjectedFault(f"injected failure on reset {self.resets}")
        if self.draw_place != self._starts_place:
            self._seed_starts()
        self._episode = self.episode_scenario()
        for aid in self.ids:
            target = self._scenario_value(aid, "target")
            start = self._scenario_value(aid, "start")
            if target is None:
                target = self._random_cell()
            if start is None:
                start = self._random_cell()
                while np.array_equal(start, target):
                    start = self._random_cell()
            elif np.array_equal(start, target):
                drawn = "" if self._episode == self.scenario else f" (this episode's draw: {self._episode!r})"
                raise ValueError(f"scenario start and target of {aid!r} coincide: {start.tolist()}{drawn}")
            self.pos[aid], self.target[aid] = start, target
        self.steps = 0
        self.done = False
        self.started = True
        return self._observe(), self._info()

    def _move(self, aid: str, action: Any) -> np.ndarray:
        """The displacement an action asks for; checked before the step counts."""
        if self.continuous:
            try:
                move = np.asarray(action, dtype=np.float64).reshape(-1)
            except (TypeError, ValueError):
                move = np.empty(0)
            if move.shape != (2,) or not np.all(np.isfinite(move)):
                raise ValueError(f"action of {aid!r} must be 2 finite numbers, got {action!r}")
            return np.clip(move, -1.0, 1.0)
        try:
            index = np.asarray(action).reshape(-1)
            valid = index.size == 1 and np.issubdtype(index.dtype, np.integer)
            index = int(index[0]) if valid else -1
        except (TypeError, ValueError):
            index = -1
        if not 0 <= index < 4:
            raise ValueError(f"action of {aid!r} must be one of 0, 1, 2, 3, got {action!r}")
        return _MOVES[index]

    def _advance(self, aid: str, move: np.ndarray) -> float:
        """Move one walker; its reward for this step."""
        if self._reached(aid):
            return 0.0
        self.pos[aid] = np.clip(self.pos[aid] + move, 0, self.size - 1)
        return -0.01 + (1.0 if self._reached(aid) else 0.0)

    def _reached(self, aid: str) -> bool:
        if self.continuous:
            return float(np.linalg.norm(self.pos[aid] - self.target[aid])) <= 0.5
        return bool(np.array_equal(self.pos[aid], self.target[aid]))

    def _begin_step(self) -> None:
        if not self.started:
            raise RuntimeError(f"{type(self).__name__}: reset must be called before step")
        if self.done:
            raise RuntimeError(f"{type(self).__name__}: the episode has ended; call reset first")
        if self.step_delay_s:
            time.sleep(self.step_delay_s)
        self.steps += 1
        if self.fail_on_step is not None and self.steps == self.fail_on_step:
            raise InjectedFault(f"injected failure on step {self.steps}")

    def _end_step(self) -> tuple[bool, bool]:
        terminated = all(self._reached(aid) for aid in self.ids)
        truncated = not terminated and self.max_steps is not None and self.steps >= self.max_steps
        # Stepping on past a truncation stays possible, as with gymnasium's
        # TimeLimit; the training environment ends its episode there.
        self.done = terminated
        return terminated, truncated

    def _agent_sensors(self, aid: str) -> dict:
        position = self.pos[aid].astype(np.float32)
        if self.out_of_range_on_step is not None and self.steps == self.out_of_range_on_step:
            position = np.array([self.size + 10.0, -10.0], dtype=np.float32)
        sensors = {"position": position,
                   "target": self.target[aid].astype(np.float32),
                   "steps": np.array([self.steps], dtype=np.float32)}
        if self.extra_sensor:
            sensors["extra"] = np.zeros(1, dtype=np.float32)
        return sensors

    def _agent_mask(self, aid: str) -> np.ndarray:
        nxt = self.pos[aid] + _MOVES
        inside = np.all((nxt >= 0) & (nxt <= self.size - 1), axis=1)
        return inside.astype(np.int8)

    # ------------------------------------------------------------ rendering

    def render(self) -> Any:
        if self.render_fault:
            raise InjectedFault("injected render failure")
        if self.render_mode is None or not self.started:
            return None
        if self.render_mode == "text":
            return self._render_text()
        return self._render_rgb()

    def _cells(self):
        for aid in self.ids:
            yield np.rint(self.target[aid]).astype(int), np.rint(self.pos[aid]).astype(int)

    def _render_rgb(self) -> np.ndarray:
        n = self.size
        grid = np.full((n, n, 3), 235, dtype=np.uint8)
        for target, _ in self._cells():
            grid[n - 1 - target[1], target[0]] = (40, 170, 60)
        for _, pos in self._cells():
            grid[n - 1 - pos[1], pos[0]] = (40, 80, 220)
        index = np.arange(FRAME_SIZE) * n // FRAME_SIZE
        frame = grid[index][:, index]
        # Grid lines, so cells stay visible when the walker is on a border.
        edges = np.flatnonzero(np.diff(index)) + 1
        frame[edges, :, :] = 180
        frame[:, edges, :] = 180
        return np.ascontiguousarray(frame)

    def _render_text(self) -> str:
        n = self.size
        rows = [["."] * n for _ in range(n)]
        for target, _ in self._cells():
            rows[n - 1 - target[1]][target[0]] = "T"
        for _, pos in self._cells():
            rows[n - 1 - pos[1]][pos[0]] = "A"
        return "\n".join("".join(r) for r in rows)


class GridReach(_ReachBase):
    """One agent on an N x N grid; actions 0..3 move up, down, left, right."""

    def sensor_space(self):
        return self._agent_sensor_space()

    def action_space(self):
        return self._agent_action_space()

    def _observe(self) -> dict:
        return self._agent_sensors("agent")

    def _info(self) -> dict:
        if self.mask_actions and not self.continuous:
            return {"action_mask": self._agent_mask("agent")}
        return {}

    def step(self, action: Any) -> tuple:
        move = self._move("agent", action)
        self._begin_step()
        reward = self._advance("agent", move)
        terminated, truncated = self._end_step()
        return self._observe(), reward, terminated, truncated, self._info()


class PointReach(GridReach):
    """``GridReach`` with continuous moves: actions in ``Box(-1, 1, (2,))``;
    the target is reached within a distance of 0.5. No action mask."""

    continuous = True


class TeamReach(_ReachBase):
    """Several agents on one grid, each walking to its own target.

    Sensors, actions and per-agent info are keyed by agent id; the reward is
    the team's sum; the episode terminates when every agent has arrived (an
    agent that arrived stays put).
    """

    multi_agent = True
    extra_options = frozenset({"agents"})

    def _is_population_entry(self, key, value) -> bool:
        return (key not in _COMMON_OPTIONS and key != "agents"
                and isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)))

    def _agent_ids_from(self, env_init: dict) -> list:
        ids = []
        for key, value in env_init.items():
            if self._is_population_entry(key, value):
                if value < 1:
                    raise ValueError(f"population entry {key!r} must have at least 1 member, got {value}")
                ids.extend(f"{key}-{i}" for i in range(1, int(value) + 1))
        if ids:
            return ids
        agents = env_init.get("agents", ["agent-1", "agent-2"])
        if (not isinstance(agents, (list, tuple)) or not agents
                or not all(isinstance(a, str) and a for a in agents)):
            raise ValueError(f"env_init['agents'] must be a non-empty list of names, got {agents!r}")
        if len(set(agents)) != len(agents):
            raise ValueError(f"env_init['agents'] has repeated names: {agents!r}")
        return list(agents)

    def agent_ids(self) -> Optional[list]:
        return list(self.ids)

    def sensor_space(self):
        return orvanta_spaces.Dict({aid: self._agent_sensor_space() for aid in self.ids})

    def action_space(self):
        return orvanta_spaces.Dict({aid: self._agent_action_space() for aid in self.ids})

    def _observe(self) -> dict:
        return {aid: self._agent_sensors(aid) for aid in self.ids}

    def _info(self) -> dict:
        if self.mask_actions:
            return {aid: {"action_mask": self._agent_mask(aid)} for aid in self.ids}
        return {}

    def step(self, action: Any) -> tuple:
        if not isinstance(action, dict):
            raise ValueError(f"TeamReach action must map agent ids to actions, got {type(action).__name__}")
        missing = [aid for aid in self.ids if aid not in action]
        unknown = [aid for aid in action if aid not in self.ids]
        if missing or unknown:
            raise ValueError(f"TeamReach action keys must be the agent ids {self.ids}; "
                             f"missing {missing}, unknown {unknown}")
        moves = {aid: self._move(aid, action[aid]) for aid in self.ids}
        self._begin_step()
        reward = sum(self._advance(aid, moves[aid]) for aid in self.ids)
        terminated, truncated = self._end_step()
        return self._observe(), float(reward), terminated, truncated, self._info()
