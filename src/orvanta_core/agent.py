"""Agent model: the skill tree a user writes and the hooks they override.

An :class:`Agent` holds sensors, perceptors and a set of named nodes. Nodes
refer to one another by name (selector children) or by object (coordinated
sets, population entries, skill groups); every node referred to is also a
node of the agent, so ``get_node_by_name`` finds it.

Everything here travels pickled inside RLlib's environment configuration and
is deep-copied by RLlib, so objects keep plain data only (no locks, sockets or
open files). Implementations (teachers, coaches, controllers) are stored as
classes and instantiated on demand.
"""
from __future__ import annotations

import copy
import hashlib
import inspect
import os
import random
from collections.abc import Callable, Iterable, Mapping
from typing import Any, Optional

import gymnasium

from orvanta_core import spaces as orvanta_spaces

__all__ = [
    "Agent",
    "SkillNode",
    "Skill",
    "SkillSelector",
    "SkillController",
    "SkillCoordinatedSet",
    "SkillPopulation",
    "SkillCoordinatedPopulation",
    "PopulationEntry",
    "SkillGroup",
    "Sensor",
    "Perceptor",
    "Scenario",
    "SkillTeacher",
    "SkillCoach",
    "Controller",
]


def _type_name(value: Any) -> str:
    if isinstance(value, type):
        return f"class {value.__name__}"
    return type(value).__name__


def _require_str(owner: str, field: str, value: Any, *, allow_empty: bool = False) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{owner}: '{field}' must be a str, got {_type_name(value)} ({value!r})")
    if not value and not allow_empty:
        raise ValueError(f"{owner}: '{field}' must not be empty")
    return value


def _require_bool(owner: str, field: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{owner}: '{field}' must be a bool, got {_type_name(value)} ({value!r})")
    return value


def _require_subclass(owner: str, field: str, value: Any, base: type, *, exclude: type | None = None) -> type:
    if not isinstance(value, type):
        raise TypeError(
            f"{owner}: '{field}' must be a {base.__name__} subclass (the class itself, "
            f"not an instance), got {_type_name(value)}"
        )
    if not issubclass(value, base):
        raise TypeError(f"{owner}: '{field}' must be a {base.__name__} subclass, got {_type_name(value)}")
    if exclude is not None and issubclass(value, exclude):
        raise TypeError(
            f"{owner}: '{field}' must not be a {exclude.__name__} subclass, got {_type_name(value)}"
        )
    return value


def _coerce_space(owner: str, field: str, space: Any):
    if space is None:
        return None
    if not isinstance(space, gymnasium.spaces.Space):
        raise TypeError(f"{owner}: '{field}' must be a space or None, got {_type_name(space)}")
    return orvanta_spaces.from_gym(space)


def _node_name(owner: str, field: str, value: Any) -> str:
    if isinstance(value, SkillNode):
        return value.get_name()
    return _require_str(owner, field, value)


# ---------------------------------------------------------------------------
# user hooks
# ---------------------------------------------------------------------------

async def _answer(value):
    """A hook's answer: awaited when the hook is a coroutine, as it is otherwise."""
    return await value if inspect.isawaitable(value) else value


class SkillTeacher:
    """Training-time logic of a learned skill. Override the hooks you need.

    Built with no arguments. Every hook, ``filtered_sensor_space`` included,
    is awaited: write hooks as ``async def``. A hook written as a plain
    ``def`` works too; what it returns is taken as its answer.
    """

    async def transform_sensors(self, sensors, action):
        """The observation the skill sees; must return exactly a ``dict``."""
        return sensors

    async def compute_action_mask(self, obs, previous_action):
        """An int8 mask of the action-mask shape, or None for no mask."""
        return None

    async def compute_reward(self, obs, action, sim_reward):
        """The reward of the step; the simulator's own by default."""
        return sim_reward

    async def compute_success_criteria(self, obs, action):
        """Whether the step reached the skill's goal (a bool).

        A success ends the episode and counts one success for the
        curriculum: once an environment's successes, less its failures,
        exceed 100 in a scenario, it moves on to the next one. A success
        counts only when ``compute_termination`` is False on the same step:
        a step judged both counts as a failure. So keep termination for
        failures, and leave it False on the step that succeeds; the success
        ends the episode by itself. None is taken as False.
        """
        return False

    async def compute_termination(self, obs, action):
        """Whether the episode ends as a failure (a bool).

        True ends the episode and counts one failure for the curriculum
        (its success count falls by one, not below 0), also on a step that
        ``compute_success_criteria`` judges a success: such a step is no
        success. Return True only where the skill has failed (fallen, out
        of bounds), never on the step that reaches the goal. An episode also
        ends, counting neither, where the simulator ends it. None is taken
        as False.
        """
        return False

    async def transform_action(self, obs, action):
        """The simulator action for the skill's action."""
        return action

    async def filtered_sensor_space(self):
        """None, empty, or a list of sensor names; None or empty means every sensor."""
        return None

    async def is_compute_done(self, obs, action):
        success = await _answer(self.compute_success_criteria(obs, action))
        terminated = await _answer(self.compute_termination(obs, action))
        return bool(success or terminated)


class SkillCoach:
    """Training-time logic of a coordinated skill (set or population).

    Every hook is awaited, as a teacher's are; a plain ``def`` works too.

    Only the coach's ``compute_success_criteria`` counts for the team's
    curriculum: the members' teachers' successes do not, and this default
    returns False, so a coordinated skill under ``SkillCoach`` as it is never
    leaves its first scenario (the run warns once when its members' teachers
    report successes the coach never counts). Override it to say when the
    team has succeeded; it gets every member's sensors, keyed by agent id.
    """

    async def transform_action(self, sensors, actions):
        return actions

    async def compute_reward(self, multi_sensors, action, multi_reward):
        """Added to every agent's reward."""
        return 0.0

    async def compute_success_criteria(self, sensors, action):
        """Whether the team has succeeded: the only success that moves a
        coordinated skill through its scenarios. False unless overridden."""
        return False

    async def is_compute_done(self, sensors, action):
        return False

    # Validation asks a coach the teacher questions as well.
    async def transform_sensors(self, sensors, action):
        return sensors

    async def compute_action_mask(self, obs, previous_action):
        return None

    async def compute_termination(self, obs, action):
        return False


class Controller(SkillTeacher):
    """A hand-written (never trained) policy.

    A controller receives the simulator's sensor values as the simulator sends
    them (shaped to its sensor space), keyed by the simulator's own names: not
    the agent's ``Sensor`` names, ``fn``/``source`` mappings or perceptor
    outputs. Inside a coordinated set or population it gets its own agent's
    values. ``transform_sensors`` may reshape them; the result is what
    ``compute_action`` gets. The trainer's pre-check runs every controller of
    a skill's tree on the sensors of each validation step, so a controller
    that reads a value the simulator does not send stops the run before any
    training.
    """

    async def compute_action(self, sensors, previous_action):
        """The controller's output. For a controller-driven selector: the child
        position (an int), or a tuple with the position at index 1."""
        raise NotImplementedError(f"{type(self).__name__}.compute_action is not implemented")


# ---------------------------------------------------------------------------
# sensors, perceptors, scenarios
# ---------------------------------------------------------------------------

class Sensor:
    """A named reading. Without ``fn`` it is the simulator data point ``source``
    (default: ``name``); with ``fn`` its value is ``fn(raw simulator values)``."""

    def __init__(self, name: str, *, fn: Optional[Callable[[Any], Any]] = None, source: Optional[str] = None):
        owner = f"Sensor {name!r}"
        self.name = _require_str(owner, "name", name)
        if fn is not None and not callable(fn):
            raise TypeError(f"{owner}: 'fn' must be callable or None, got {_type_name(fn)}")
        self.fn = fn
        self.source = name if source is None else _require_str(owner, "source", source)

    def has_lambda(self) -> bool:
        return self.fn is not None

    def sense(self, raw):
        if self.fn is None:
            return raw[self.source]
        return self.fn(raw)

    def __repr__(self) -> str:
        if self.fn is not None:
            return f"Sensor({self.name!r}, fn={getattr(self.fn, '__name__', self.fn)!s})"
        if self.source != self.name:
            return f"Sensor({self.name!r}, source={self.source!r})"
        return f"Sensor({self.name!r})"


class Perceptor:
    """Derives extra readings from the simulator's values. Subclass it.

    ``perceive`` is called with the simulator sensor space and either a raw
    sample of that space or the mapping of sensor values built so far; an
    implementation should cope with both.
    """

    def __init__(self, name: str):
        self.name = _require_str(f"{type(self).__name__}", "name", name)

    def get_name(self) -> str:
        return self.name

    async def perceive(self, sensor_space, values) -> dict:
        raise NotImplementedError(f"{type(self).__name__}.perceive is not implemented")

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.name!r})"


def _is_draw(value: Any) -> bool:
    return isinstance(value, Mapping) and len(value) == 1 and next(iter(value)) in ("uniform", "choice")


def _holds_draw(value: Any) -> bool:
    if _is_draw(value):
        return True
    if isinstance(value, Mapping):
        return any(_holds_draw(v) for v in value.values())
    if isinstance(value, list):
        return any(_holds_draw(v) for v in value)
    return False


class Scenario:
    """One training scenario: a JSON object handed to the simulator.

    A value of the form ``{"uniform": [lo, hi]}`` (integer bounds draw an
    integer, both bounds included) or ``{"choice": [...]}`` stands for a random
    draw. In training the scenario reaches the simulator as written, draws
    included: the bundled simulators (``orvanta_core.sim``) draw such values
    anew for every episode, from the scenario's ``"seed"`` where it gives one;
    a simulator of your own receives them unresolved and resolves them itself
    (``draw`` does it). The benchmark fixes the draws once per scenario
    (``convert_to_constant``: from the scenario's ``"seed"``, else from
    ``env.init``'s ``"seed"`` and the scenario's position) and sends the
    constant scenario.
    """

    def __init__(self, data: Optional[Mapping] = None):
        if data is None:
            data = {}
        if not isinstance(data, Mapping):
            raise TypeError(f"Scenario: the description must be a mapping, got {_type_name(data)}")
        self._data = copy.deepcopy(dict(data))

    @classmethod
    def from_json(cls, d: Mapping) -> "Scenario":
        return cls(d)

    def to_json(self) -> dict:
        return copy.deepcopy(self._data)

    def convert_to_constant(self, seed: Any = None, position: Any = None) -> None:
        """Fix every draw once. Drawn from the scenario's own ``"seed"`` where
        it gives one; else from ``seed`` (the run's, ``env.init``'s) and the
        scenario's ``position`` in its list, so the same run configuration
        fixes the same constants each time and two scenarios alike still draw
        their own; unseeded when neither gives a seed. ``draw_again`` goes on
        with the same sequence."""
        own = self._data.get("seed")
        if own is not None:
            rng = random.Random(own)
        elif seed is not None:
            digest = hashlib.sha256(repr(("scenario", seed, position)).encode()).digest()
            rng = random.Random(int.from_bytes(digest[:8], "big"))
        else:
            rng = random.Random()
        described = self._data
        self._data = self.draw(rng)
        self._redraw = (described, rng)

    def draw_again(self) -> bool:
        """After ``convert_to_constant``: replaces the constants by the next
        draw of the same sequence (for a draw a simulator refused), so a
        seeded scenario draws the same constants, in the same order, each
        time. False, and nothing changed, when the description holds no draw
        or was never converted."""
        redraw = getattr(self, "_redraw", None)
        if redraw is None or not _holds_draw(redraw[0]):
            return False
        described, rng = redraw
        self._data = Scenario(described).draw(rng)
        return True

    def draw(self, rng: Optional[random.Random] = None) -> dict:
        """A constant copy of the description: every draw resolved with
        ``rng`` (a ``random.Random``; a fresh unseeded one when None)."""
        if rng is None:
            rng = random.Random()
        return {k: self._fix(v, rng, k) for k, v in self._data.items()}

    def _check_draws(self) -> None:
        """Refuses (ValueError naming the value) a malformed draw anywhere in
        the description, also in the options of a choice that a draw might
        not choose."""
        for k, v in self._data.items():
            self._check(v, k)

    @classmethod
    def _check(cls, value: Any, path: str) -> None:
        if _is_draw(value):
            kind, arg = next(iter(value.items()))
            if kind == "choice":
                if not isinstance(arg, list) or not arg:
                    raise ValueError(f"Scenario: '{path}' choice needs a non-empty list, got {arg!r}")
                for i, option in enumerate(arg):
                    cls._check(option, f"{path}.choice[{i}]")
            elif not isinstance(arg, list) or len(arg) != 2:
                raise ValueError(f"Scenario: '{path}' uniform needs [low, high], got {arg!r}")
        elif isinstance(value, Mapping):
            for k, v in value.items():
                cls._check(v, f"{path}.{k}")
        elif isinstance(value, list):
            for i, v in enumerate(value):
                cls._check(v, f"{path}[{i}]")

    @classmethod
    def _fix(cls, value: Any, rng: random.Random, path: str) -> Any:
        if _is_draw(value):
            kind, arg = next(iter(value.items()))
            if kind == "choice":
                if not isinstance(arg, list) or not arg:
                    raise ValueError(f"Scenario: '{path}' choice needs a non-empty list, got {arg!r}")
                # What was chosen may hold draws of its own.
                index = rng.randrange(len(arg))
                return cls._fix(arg[index], rng, f"{path}.choice[{index}]")
            if not isinstance(arg, list) or len(arg) != 2:
                raise ValueError(f"Scenario: '{path}' uniform needs [low, high], got {arg!r}")
            lo, hi = arg
            # Integer bounds draw an integer (grid positions, counts), inclusive.
            if isinstance(lo, int) and isinstance(hi, int) and not isinstance(lo, bool) and not isinstance(hi, bool):
                return rng.randint(min(lo, hi), max(lo, hi))
            return rng.uniform(float(lo), float(hi))
        if isinstance(value, Mapping):
            return {k: cls._fix(v, rng, f"{path}.{k}") for k, v in value.items()}
        if isinstance(value, list):
            return [cls._fix(v, rng, f"{path}[{i}]") for i, v in enumerate(value)]
        return value

    def __eq__(self, other: Any) -> bool:
        if not isinstance(other, Scenario):
            return NotImplemented
        return self._data == other._data

    __hash__ = None  # mutable (convert_to_constant)

    def __bool__(self) -> bool:
        return True

    def __repr__(self) -> str:
        return f"Scenario({self._data!r})"


# ---------------------------------------------------------------------------
# nodes
# ---------------------------------------------------------------------------

def _coerce_skill_config(owner: str, value: Any):
    from orvanta_core.config import SkillConfig, unknown_keys_warned, warn_unknown_keys

    if value is None:
        return SkillConfig()
    if isinstance(value, SkillConfig):
        return value
    if isinstance(value, Mapping):
        value = dict(value)
        warn_unknown_keys(SkillConfig, value, f"the skill_config of {owner}")
        with unknown_keys_warned():
            return SkillConfig.model_validate(value)
    raise TypeError(f"{owner}: 'skill_config' must be a SkillConfig, a mapping or None, got {_type_name(value)}")


class SkillNode:
    """What every node of the skill tree has: a name, an implementation class,
    scenarios, options and the spaces the environment learns."""

    _impl_field = "impl"
    _impl_base: type = object
    _mastered = False  # nodes pickled before mastery was kept apart from done_training

    def __init__(
        self,
        name: str,
        *,
        impl: type,
        scenarios: Optional[Iterable[Mapping]] = None,
        skill_config: Any = None,
        checkpoint_directory: Optional[str | os.PathLike] = None,
        action_space=None,
        sim_sensor_space=None,
        custom_action_space: bool = False,
        custom_sensor_space: bool = False,
        needs_warmup: bool = False,
    ):
        kind = type(self).__name__
        owner = f"{kind} {name!r}"
        self._name = _require_str(kind, "name", name)
        self._impl = self._check_impl(owner, impl)

        if scenarios is None:
            scenarios = []
        if isinstance(scenarios, (str, bytes, Mapping)) or not isinstance(scenarios, Iterable):
            raise TypeError(f"{owner}: 'scenarios' must be a list of mappings or None, got {_type_name(scenarios)}")
        scenarios = list(scenarios)
        for i, s in enumerate(scenarios):
            if not isinstance(s, Mapping):
                raise TypeError(f"{owner}: 'scenarios[{i}]' must be a mapping, got {_type_name(s)}")
        self._scenarios: list = scenarios
        # Created once so that get_current_scenario() gives the same object.
        self._scenario_objs = [Scenario.from_json(s) for s in scenarios]
        self._scenario_idx = 0
        # Two things: `done_training` marks a training that ended (a trainer
        # sets it when the cycles run out), mastery is the curriculum's
        # completion, which is what is_done_training() answers. A skill trained
        # again in the same process must not take the mark for mastery.
        self.done_training = False
        self._mastered = False

        self.skill_config = _coerce_skill_config(owner, skill_config)

        if checkpoint_directory is None:
            checkpoint_directory = os.path.join("checkpoints", name)
        elif not isinstance(checkpoint_directory, (str, os.PathLike)):
            raise TypeError(
                f"{owner}: 'checkpoint_directory' must be a path or None, got {_type_name(checkpoint_directory)}"
            )
        # Absolute now: Ray workers run in another working directory. "~" is
        # the user's home, as the shell would take it.
        self._checkpoint_directory: Optional[str] = os.path.abspath(
            os.path.expanduser(os.fspath(checkpoint_directory)))

        self._action_space = _coerce_space(owner, "action_space", action_space)
        self._sim_sensor_space = _coerce_space(owner, "sim_sensor_space", sim_sensor_space)
        self._custom_action_space = _require_bool(owner, "custom_action_space", custom_action_space)
        self._custom_sensor_space = _require_bool(owner, "custom_sensor_space", custom_sensor_space)
        self.needs_warmup = _require_bool(owner, "needs_warmup", needs_warmup)
        self._agent: Optional[Agent] = None

    def _check_impl(self, owner: str, impl: Any) -> type:
        return _require_subclass(owner, self._impl_field, impl, self._impl_base)

    # -- identity -----------------------------------------------------------------
    def get_name(self) -> str:
        return self._name

    def get_impl_cls(self) -> type:
        return self._impl

    def get_impl_cls_instance(self):
        return self._impl()

    def is_controller(self) -> bool:
        return issubclass(self._impl, Controller)

    def get_agent(self) -> Optional["Agent"]:
        return self._agent

    # -- spaces -------------------------------------------------------------------
    def get_sim_sensor_space(self):
        if self._sim_sensor_space is not None:
            return self._sim_sensor_space
        if self._agent is not None:
            return self._agent.get_sim_sensor_space()
        return None

    def set_sim_sensor_space(self, space) -> None:
        self._sim_sensor_space = _coerce_space(repr(self), "sim_sensor_space", space)

    def get_action_space(self):
        return self._action_space

    def set_action_space(self, space) -> None:
        self._action_space = _coerce_space(repr(self), "action_space", space)

    def has_custom_sensor_space(self) -> bool:
        return self._custom_sensor_space

    def has_custom_action_space(self) -> bool:
        return self._custom_action_space

    def update(self, other: Optional["SkillNode"]) -> None:
        """Take over the spaces that ``other`` (a copy of this node from an
        environment runner) has learned. Spaces ``other`` lacks are kept."""
        if other is None:
            return
        if not isinstance(other, SkillNode):
            raise TypeError(f"{self!r}.update: expected a SkillNode or None, got {_type_name(other)}")
        if other._sim_sensor_space is not None:
            self.set_sim_sensor_space(other._sim_sensor_space)
        if other._action_space is not None:
            self.set_action_space(other._action_space)

    # -- checkpoints ----------------------------------------------------------------
    def get_checkpoint_directory(self) -> Optional[str]:
        return self._checkpoint_directory

    def set_checkpoint_directory(self, path: Optional[str]) -> None:
        # Stored as given, but for a leading "~" (the user's home).
        if isinstance(path, str) and path.startswith("~"):
            path = os.path.expanduser(path)
        self._checkpoint_directory = path

    # -- scenarios --------------------------------------------------------------------
    def get_scenarios(self) -> list:
        return self._scenarios

    def get_current_scenario(self) -> Optional[Scenario]:
        if not self._scenario_objs:
            return None
        return self._scenario_objs[self._scenario_idx]

    def move_to_next_scenario(self) -> None:
        if self._scenario_idx + 1 < len(self._scenario_objs):
            self._scenario_idx += 1
        else:
            self._mastered = True
            self.done_training = True

    def get_scenarios_current_idx(self) -> int:
        return self._scenario_idx

    def is_done_training(self) -> bool:
        """True once the skill has mastered every scenario (the curriculum
        moved past the last one). The writable ``done_training`` also marks a
        training that ran out of cycles; that mark is not mastery."""
        return self._mastered

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._name!r})"


class Skill(SkillNode):
    """A learned skill, trained with a :class:`SkillTeacher`."""

    _impl_field = "teacher"
    _impl_base = SkillTeacher

    def __init__(self, name: str, *, teacher: type, **node_kw):
        SkillNode.__init__(self, name, impl=teacher, **node_kw)

    def _check_impl(self, owner, impl):
        # A controller is not trained; SkillController is its node.
        return _require_subclass(owner, self._impl_field, impl, self._impl_base, exclude=Controller)


class SkillSelector(Skill):
    """Chooses one child skill per decision. ``impl`` is a teacher (learned) or
    a :class:`Controller` (controller-driven)."""

    _impl_field = "impl"

    def __init__(self, name: str, *, children, impl: type, fixed_order: bool = False, repeat: bool = False, **node_kw):
        owner = f"SkillSelector {name!r}"
        if isinstance(children, (str, bytes)) or not isinstance(children, Iterable):
            raise TypeError(f"{owner}: 'children' must be a list of skill names, got {_type_name(children)}")
        self._children = [_node_name(owner, f"children[{i}]", c) for i, c in enumerate(children)]
        if not self._children:
            raise ValueError(f"{owner}: 'children' must not be empty")
        self._fixed_order = _require_bool(owner, "fixed_order", fixed_order)
        self._repeat = _require_bool(owner, "repeat", repeat)
        SkillNode.__init__(self, name, impl=impl, **node_kw)

    def _check_impl(self, owner, impl):
        return _require_subclass(owner, self._impl_field, impl, SkillTeacher)

    def get_children(self) -> list:
        return list(self._children)

    def is_fixed_order(self) -> bool:
        return self._fixed_order

    def is_repeat(self) -> bool:
        return self._repeat

    def get_action_space(self):
        if self._action_space is not None:
            return self._action_space
        # One default object, so repeated calls give the same space.
        default = self.__dict__.get("_default_action_space")
        if default is None:
            default = self._default_action_space = orvanta_spaces.Discrete(len(self._children))
        return default


class SkillController(SkillNode):
    """A hand-written skill; never trained."""

    _impl_field = "controller"
    _impl_base = Controller

    def __init__(self, name: str, *, controller: type, **node_kw):
        SkillNode.__init__(self, name, impl=controller, **node_kw)


def _sub_space(space, key):
    if isinstance(space, orvanta_spaces.Dict) and key in space.spaces:
        return space.spaces[key]
    return None


class SkillCoordinatedSet(Skill):
    """Several skills trained together, one agent each, under a :class:`SkillCoach`.

    Its simulator exchanges mappings keyed by the children's names.
    """

    _impl_field = "coach"
    _impl_base = SkillCoach

    def __init__(self, name: str, *, skills, coach: type, **node_kw):
        owner = f"SkillCoordinatedSet {name!r}"
        if isinstance(skills, (str, bytes)) or not isinstance(skills, Iterable):
            raise TypeError(f"{owner}: 'skills' must be a list of skills, got {_type_name(skills)}")
        skills = list(skills)
        for i, s in enumerate(skills):
            if not isinstance(s, SkillNode):
                raise TypeError(f"{owner}: 'skills[{i}]' must be a skill node, got {_type_name(s)}")
        names = [s.get_name() for s in skills]
        dup = {n for n in names if names.count(n) > 1}
        if dup:
            raise ValueError(f"{owner}: 'skills' repeats the names {sorted(dup)}")
        if not skills:
            raise ValueError(f"{owner}: 'skills' must not be empty")
        self._skills = skills
        SkillNode.__init__(self, name, impl=coach, **node_kw)

    def _check_impl(self, owner, impl):
        return _require_subclass(owner, self._impl_field, impl, self._impl_base)

    def get_skills(self) -> list:
        return list(self._skills)

    def get_skill_names(self) -> list:
        return [s.get_name() for s in self._skills]

    def set_sim_sensor_space(self, space) -> None:
        SkillNode.set_sim_sensor_space(self, space)
        for s in self._skills:
            sub = _sub_space(self._sim_sensor_space, s.get_name())
            if sub is not None:
                s.set_sim_sensor_space(sub)

    def set_action_space(self, space) -> None:
        SkillNode.set_action_space(self, space)
        for s in self._skills:
            sub = _sub_space(self._action_space, s.get_name())
            if sub is not None:
                s.set_action_space(sub)

    def update(self, other) -> None:
        SkillNode.update(self, other)
        if isinstance(other, SkillCoordinatedSet):
            theirs = {s.get_name(): s for s in other._skills}
            for s in self._skills:
                if s.get_name() in theirs:
                    s.update(theirs[s.get_name()])


class PopulationEntry:
    """``amount`` agents of one skill inside a population; they are named
    ``<name>-1`` … ``<name>-<amount>``."""

    def __init__(self, name: str, skill: SkillNode, amount: int):
        owner = f"PopulationEntry {name!r}"
        self._name = _require_str("PopulationEntry", "name", name)
        if not isinstance(skill, SkillNode):
            raise TypeError(f"{owner}: 'skill' must be a skill node, got {_type_name(skill)}")
        if isinstance(amount, bool) or not isinstance(amount, int):
            raise TypeError(f"{owner}: 'amount' must be an int, got {_type_name(amount)} ({amount!r})")
        if amount < 0:
            raise ValueError(f"{owner}: 'amount' must be >= 0, got {amount}")
        self._skill = skill
        self._amount = amount

    def get_name(self) -> str:
        return self._name

    def get_skill(self) -> SkillNode:
        return self._skill

    def get_amount(self) -> int:
        return self._amount

    def get_member_names(self) -> list:
        return [f"{self._name}-{k}" for k in range(1, self._amount + 1)]

    # An entry stands for its skill where exports walk a population's skills.
    def get_checkpoint_directory(self):
        return self._skill.get_checkpoint_directory()

    def set_checkpoint_directory(self, path) -> None:
        self._skill.set_checkpoint_directory(path)

    def __repr__(self) -> str:
        return f"PopulationEntry({self._name!r}, {self._skill!r}, {self._amount})"


class SkillPopulation(Skill):
    """A population of agents drawn from entries (abstract; use
    :class:`SkillCoordinatedPopulation`)."""

    _impl_field = "coach"
    _impl_base = SkillCoach

    def __init__(self, name: str, *, entries, coach: type, **node_kw):
        if type(self) is SkillPopulation:
            raise TypeError("SkillPopulation is abstract; use SkillCoordinatedPopulation")
        owner = f"{type(self).__name__} {name!r}"
        if isinstance(entries, (str, bytes)) or not isinstance(entries, Iterable):
            raise TypeError(f"{owner}: 'entries' must be a list of PopulationEntry, got {_type_name(entries)}")
        entries = list(entries)
        for i, e in enumerate(entries):
            if not isinstance(e, PopulationEntry):
                raise TypeError(f"{owner}: 'entries[{i}]' must be a PopulationEntry, got {_type_name(e)}")
        names = [e.get_name() for e in entries]
        dup = {n for n in names if names.count(n) > 1}
        if dup:
            raise ValueError(f"{owner}: 'entries' repeats the names {sorted(dup)}")
        if not entries:
            raise ValueError(f"{owner}: 'entries' must not be empty")
        self._entries = entries
        SkillNode.__init__(self, name, impl=coach, **node_kw)

    def _check_impl(self, owner, impl):
        return _require_subclass(owner, self._impl_field, impl, self._impl_base)

    def get_skills(self) -> list:
        return list(self._entries)

    def get_skill_names(self) -> list:
        return [m for e in self._entries for m in e.get_member_names()]

    def set_sim_sensor_space(self, space) -> None:
        SkillNode.set_sim_sensor_space(self, space)
        for e in self._entries:
            sub = _sub_space(self._sim_sensor_space, f"{e.get_name()}-1")
            if sub is not None:
                e.get_skill().set_sim_sensor_space(sub)

    def set_action_space(self, space) -> None:
        SkillNode.set_action_space(self, space)
        for e in self._entries:
            sub = _sub_space(self._action_space, f"{e.get_name()}-1")
            if sub is not None:
                e.get_skill().set_action_space(sub)

    def update(self, other) -> None:
        SkillNode.update(self, other)
        if isinstance(other, SkillPopulation):
            theirs = {e.get_name(): e for e in other._entries}
            for e in self._entries:
                if e.get_name() in theirs:
                    e.get_skill().update(theirs[e.get_name()].get_skill())


class SkillCoordinatedPopulation(SkillPopulation):
    """A population whose members are trained together under a coach."""


class SkillGroup:
    """Feeds the output of ``first`` into the sensors of ``second``.

    The output enters ``second``'s sensors under ``first``'s name, and reaches
    its observation only when the teacher of ``second`` names it: its
    ``filtered_sensor_space`` returns that name with the sensors it keeps
    (``["position", "target", "hint"]`` for a first skill ``"hint"``). With
    no filter, the observation takes the agent's sensors only, and the run
    warns once that the group's output reaches no observation.
    """

    def __init__(self, first: SkillNode, second: SkillNode):
        for field, v in (("first", first), ("second", second)):
            if not isinstance(v, SkillNode):
                raise TypeError(f"SkillGroup: '{field}' must be a skill node, got {_type_name(v)}")
        self._first = first
        self._second = second

    def get_first_skill(self) -> SkillNode:
        return self._first

    def get_second_skill(self) -> SkillNode:
        return self._second

    def __repr__(self) -> str:
        return f"SkillGroup({self._first.get_name()!r}, {self._second.get_name()!r})"


# ---------------------------------------------------------------------------
# agent
# ---------------------------------------------------------------------------

def _is_coordinated(node: SkillNode) -> bool:
    return isinstance(node, (SkillCoordinatedSet, SkillPopulation))


def _members(node: SkillNode) -> list:
    if isinstance(node, SkillCoordinatedSet):
        return node.get_skills()
    if isinstance(node, SkillPopulation):
        return [e.get_skill() for e in node.get_skills()]
    return []


class Agent:
    """An agent: its sensors, perceptors and skill tree."""

    def __init__(
        self,
        name: str,
        *,
        sensors,
        perceptors=(),
        nodes,
        top_skill,
        skill_groups=(),
        training_order=None,
    ):
        owner = f"Agent {name!r}"
        self.name = _require_str("Agent", "name", name)
        self.sensors: list = self._typed_list(owner, "sensors", sensors, Sensor)
        self.perceptors: list = self._typed_list(owner, "perceptors", perceptors, Perceptor)
        names = [s.name for s in self.sensors]
        dup = sorted({n for n in names if names.count(n) > 1})
        if dup:
            raise ValueError(f"{owner}: 'sensors' repeats the names {dup}")

        given = self._typed_list(owner, "nodes", nodes, SkillNode)
        self._nodes: dict[str, SkillNode] = {}
        for node in given:
            self._add_node(owner, node)

        self._top_skill = _node_name(owner, "top_skill", top_skill)

        self.skill_groups: list = []
        if isinstance(skill_groups, (str, bytes)) or not isinstance(skill_groups, Iterable):
            raise TypeError(f"{owner}: 'skill_groups' must be a list, got {_type_name(skill_groups)}")
        for i, g in enumerate(skill_groups):
            self.skill_groups.append(self._resolve_group(owner, i, g))

        self._training_order = None if training_order is None else self._parse_order(owner, training_order)

        self.skills: list = [
            n for n, node in self._nodes.items()
            if not isinstance(node, SkillSelector) and not _is_coordinated(node)
        ]
        self.skill_selectors: list = [n for n, node in self._nodes.items() if isinstance(node, SkillSelector)]
        self._sim_sensor_space = None
        self.is_initialized = False

    # -- construction helpers -------------------------------------------------------
    @staticmethod
    def _typed_list(owner: str, field: str, value: Any, cls: type) -> list:
        if isinstance(value, (str, bytes, Mapping)) or not isinstance(value, Iterable):
            raise TypeError(f"{owner}: '{field}' must be a list of {cls.__name__}, got {_type_name(value)}")
        items = list(value)
        for i, v in enumerate(items):
            if not isinstance(v, cls):
                raise TypeError(f"{owner}: '{field}[{i}]' must be a {cls.__name__}, got {_type_name(v)}")
        return items

    def _add_node(self, owner: str, node: SkillNode) -> None:
        # Members of coordinated nodes are nodes of the agent too; add those
        # not listed, before their parent.
        for m in _members(node):
            if m.get_name() not in self._nodes:
                self._add_node(owner, m)
            elif self._nodes[m.get_name()] is not m:
                raise ValueError(
                    f"{owner}: {node!r} holds a different node named {m.get_name()!r} "
                    f"than the one in 'nodes'"
                )
        name = node.get_name()
        if name in self._nodes:
            if self._nodes[name] is node:
                return
            raise ValueError(f"{owner}: two nodes are named {name!r}")
        node._agent = self
        self._nodes[name] = node

    def _resolve_group(self, owner: str, i: int, g: Any) -> SkillGroup:
        if isinstance(g, SkillGroup):
            first, second = g.get_first_skill(), g.get_second_skill()
        elif isinstance(g, (tuple, list)) and len(g) == 2:
            first, second = g
        else:
            raise TypeError(
                f"{owner}: 'skill_groups[{i}]' must be a SkillGroup or a (first, second) pair, "
                f"got {_type_name(g)}"
            )
        resolved = []
        for field, v in (("first", first), ("second", second)):
            nm = _node_name(owner, f"skill_groups[{i}].{field}", v)
            if nm not in self._nodes:
                raise ValueError(f"{owner}: 'skill_groups[{i}]' names {nm!r}, which is not a node of the agent")
            if isinstance(v, SkillNode) and self._nodes[nm] is not v:
                raise ValueError(f"{owner}: 'skill_groups[{i}]' holds a node {nm!r} that is not the agent's")
            resolved.append(self._nodes[nm])
        return g if isinstance(g, SkillGroup) else SkillGroup(*resolved)

    @staticmethod
    def _parse_order(owner: str, order: Any) -> list:
        if isinstance(order, (str, bytes, Mapping)) or not isinstance(order, Iterable):
            raise TypeError(f"{owner}: 'training_order' must be a list of batches, got {_type_name(order)}")
        batches = []
        for i, batch in enumerate(order):
            if isinstance(batch, (str, SkillNode)):
                batch = [batch]
            if isinstance(batch, (bytes, Mapping)) or not isinstance(batch, Iterable):
                raise TypeError(
                    f"{owner}: 'training_order[{i}]' must be a name or a list of names, got {_type_name(batch)}"
                )
            batches.append([_node_name(owner, f"training_order[{i}]", n) for n in batch])
        return batches

    # -- tree -----------------------------------------------------------------------
    def get_name(self) -> str:
        return self.name

    def get_nodes(self) -> list:
        return list(self._nodes.values())

    def get_node_by_name(self, name: str) -> SkillNode:
        try:
            return self._nodes[name]
        except (KeyError, TypeError):
            raise KeyError(f"Agent '{self.name}' has no node named '{name}'") from None

    def get_top_skill(self) -> SkillNode:
        return self.get_node_by_name(self._top_skill)

    @staticmethod
    def _is_trainable(node: SkillNode) -> bool:
        return isinstance(node, Skill) and not node.is_controller()

    def _coordinated_members(self) -> set:
        return {m.get_name() for node in self._nodes.values() for m in _members(node)}

    def get_training_order(self) -> list:
        if self._training_order is not None:
            return [list(b) for b in self._training_order]
        order: list = []
        seen: set = set()
        inner = self._coordinated_members()

        def visit(name: str) -> None:
            if name in seen:
                return
            seen.add(name)
            node = self.get_node_by_name(name)
            # A skill reads the output of its groups' first skills: they train
            # before it, as a selector's children do.
            for g in self.skill_groups:
                if g.get_second_skill().get_name() == name:
                    visit(g.get_first_skill().get_name())
            if isinstance(node, SkillSelector):
                for child in node.get_children():
                    visit(child)
            if self._is_trainable(node) and name not in inner:
                order.append([name])

        visit(self._top_skill)
        return order

    def get_older_sibling_skills(self, skill) -> list:
        name = _node_name(f"Agent {self.name!r}", "skill", skill)
        for node in self._nodes.values():
            if isinstance(node, SkillSelector):
                children = node.get_children()
                if name in children:
                    return children[: children.index(name)]
        return []

    def skill_needs_warmup(self, skill) -> bool:
        node = skill if isinstance(skill, SkillNode) else self.get_node_by_name(skill)
        return bool(node.needs_warmup)

    def set_sim_sensor_space(self, space) -> None:
        self._sim_sensor_space = _coerce_space(f"Agent {self.name!r}", "sim_sensor_space", space)

    def get_sim_sensor_space(self):
        return self._sim_sensor_space

    # -- validation -------------------------------------------------------------------
    async def init(self) -> None:
        """Check that every name in the tree resolves. Idempotent."""
        owner = f"Agent {self.name!r}"
        if self._top_skill not in self._nodes:
            raise ValueError(f"{owner}: 'top_skill' names {self._top_skill!r}, which is not a node of the agent")
        for node in self._nodes.values():
            if node._agent is not self:
                node._agent = self
            if isinstance(node, SkillSelector):
                for child in node.get_children():
                    if child not in self._nodes:
                        raise ValueError(f"{owner}: selector {node.get_name()!r} has an unknown child {child!r}")
            for m in _members(node):
                if self._nodes.get(m.get_name()) is not m:
                    raise ValueError(
                        f"{owner}: {node!r} holds {m!r}, which is not the agent's node of that name"
                    )
        for g in self.skill_groups:
            for m in (g.get_first_skill(), g.get_second_skill()):
                if self._nodes.get(m.get_name()) is not m:
                    raise ValueError(f"{owner}: {g!r} holds {m!r}, which is not the agent's node of that name")
        if self._training_order is not None:
            for batch in self._training_order:
                for nm in batch:
                    if nm not in self._nodes:
                        raise ValueError(f"{owner}: 'training_order' names {nm!r}, which is not a node of the agent "
                                         f"(its nodes: {list(self._nodes)})")
                    if not self._is_trainable(self._nodes[nm]):
                        raise ValueError(
                            f"{owner}: 'training_order' names {nm!r}, a {type(self._nodes[nm]).__name__} "
                            f"that is not trained"
                        )
        self.is_initialized = True

    def __repr__(self) -> str:
        return f"Agent({self.name!r}, nodes={list(self._nodes)}, top_skill={self._top_skill!r})"
