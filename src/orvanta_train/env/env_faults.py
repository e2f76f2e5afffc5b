"""The package's faults, by kind: what a failure was (a simulator lost, a
fault of the simulator, of one scenario, an environment the factory would not
replace), which each layer tells apart with ``isinstance``. env_faults.hpp
raises them and holds the classification the environments and the driver
share.

Each is raised as the built-in type it stands for and reads as that type
(its name, module and qualified name), so ``except RuntimeError`` catches
what it caught, and every message and traceback that names an error's type
reads as it did. As that name would unpickle to the built-in type, an error
pickles through ``_rebuild`` by its kind's name here: it crosses Ray to the
driver as itself (and Ray's copy of a runner's error is an instance of it
too)."""

_KINDS: dict = {}


def _rebuild(kind: str, args: tuple, state: dict) -> BaseException:
    error = _KINDS[kind](*args)
    error.__dict__.update(state)
    return error


def _reduce(self):
    if type(self) is not _KINDS.get(self._kind):  # a subclass of a kind (Ray's copy): pickled as it was
        return BaseException.__reduce__(self)
    return _rebuild, (self._kind, self.args, dict(self.__dict__))


def _named_as(base: type):
    def name(cls: type) -> type:
        cls._kind = cls.__name__
        _KINDS[cls._kind] = cls
        cls.__reduce__ = _reduce
        cls.__name__ = cls.__qualname__ = base.__name__
        cls.__module__ = base.__module__
        return cls
    return name


@_named_as(Exception)
class SimulatorLost(Exception):
    """A simulator gone or hung while the environment's road asked it
    something: a new simulator mends it."""


class SimulatorFault(Exception):
    """A fault of the simulator, not of the skill's code: the factory counts
    it, and a new simulator may mend it. Mixed into the types below."""


@_named_as(ValueError)
class SimulatorValueError(SimulatorFault, ValueError):
    """A non-finite value the simulator sent."""


@_named_as(RuntimeError)
class SimulatorsLost(SimulatorFault, RuntimeError):
    """A simulator lost, and each new one the environment's road took too."""


@_named_as(RuntimeError)
class ScenarioFault(RuntimeError):
    """A fault of one scenario, which a new simulator or a rerun would meet
    as well: ``scenario_index`` (0-based, -1 for none of the skill's) and,
    where known, ``scenario`` (its JSON value)."""


@_named_as(RuntimeError)
class ScenarioRefused(ScenarioFault):
    """The simulator refused the scenario: the training halts at once."""


@_named_as(RuntimeError)
class ScenarioLost(ScenarioFault):
    """Simulators were lost on the scenario as often as the road allows: the
    attempt fails, and losses on one scenario in several attempts halt."""


@_named_as(RuntimeError)
class PersistingScenarioError(ScenarioRefused, SimulatorFault):
    """The simulator's own error, met in a row on the scenario: a new
    environment would meet it too, so the factory builds none. ``cause``
    carries the simulator's error across pickling, which drops
    ``__cause__``."""


@_named_as(RuntimeError)
class EnvironmentNotReplaced(RuntimeError):
    """The factory's refusal to replace a failed environment; ``fault`` is
    the failure behind it (None when there is none)."""

    fault = None
