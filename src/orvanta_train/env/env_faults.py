"""The package's faults, by kind: what a failure was (a simulator lost, a
fault of the simulator, of one scenario, an environment the factory would not
replace), which each layer tells apart with ``isinstance``. env_faults.hpp
raises them and holds the classification the environments and the driver
share.

Messages name an error by its kind, and the README's lines name the built-in
kind each of these extends ("RuntimeError: ..."): orvanta::type_name names
them so."""


class SimulatorLost(Exception):
    """A simulator gone or hung while the environment's road asked it
    something: a new simulator mends it."""


class SimulatorFault(Exception):
    """A fault of the simulator, not of the skill's code: the factory counts
    it, and a new simulator may mend it. Mixed into the types below."""


class SimulatorValueError(SimulatorFault, ValueError):
    """A non-finite value the simulator sent."""


class SimulatorsLost(SimulatorFault, RuntimeError):
    """A simulator lost, and each new one the environment's road took too."""


class ScenarioFault(RuntimeError):
    """A fault of one scenario, which a new simulator or a rerun would meet
    as well: ``scenario_index`` (0-based, -1 for none of the skill's) and,
    where known, ``scenario`` (its JSON value)."""


class ScenarioRefused(ScenarioFault):
    """The simulator refused the scenario: the training halts at once."""


class ScenarioLost(ScenarioFault):
    """Simulators were lost on the scenario as often as the road allows: the
    attempt fails, and losses on one scenario in several attempts halt."""


class PersistingScenarioError(ScenarioRefused, SimulatorFault):
    """The simulator's own error, met in a row on the scenario: a new
    environment would meet it too, so the factory builds none. ``cause``
    carries the simulator's error across pickling, which drops
    ``__cause__``."""


class EnvironmentNotReplaced(RuntimeError):
    """The factory's refusal to replace a failed environment; ``fault`` is
    the failure behind it (None when there is none)."""

    fault = None
