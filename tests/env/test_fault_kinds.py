"""The package's fault kinds reach the driver as themselves, and messages
name them by the built-in types they extend."""

import pickle

import cloudpickle
import pytest
from ray.exceptions import RayTaskError

from orvanta_train._bridge_tests import bridge_probe as bp
from orvanta_train.env.env_faults import (EnvironmentNotReplaced, PersistingScenarioError, ScenarioFault,
                                          ScenarioLost, ScenarioRefused, SimulatorFault, SimulatorLost,
                                          SimulatorsLost, SimulatorValueError)

KINDS = {
    "simulator lost": (SimulatorLost, Exception, ()),
    "non-finite from the simulator": (SimulatorValueError, ValueError, (SimulatorFault,)),
    "simulators lost": (SimulatorsLost, RuntimeError, (SimulatorFault,)),
    "scenario refused": (ScenarioRefused, RuntimeError, (ScenarioFault,)),
    "scenario lost": (ScenarioLost, RuntimeError, (ScenarioFault,)),
    "persisting on the scenario": (PersistingScenarioError, RuntimeError, (ScenarioRefused, SimulatorFault)),
    "environment not replaced": (EnvironmentNotReplaced, RuntimeError, ()),
}


@pytest.mark.parametrize("kind, base, also", KINDS.values(), ids=KINDS)
def test_a_fault_kind_is_named_as_its_base_type_and_crosses_pickling_as_itself(kind, base, also):
    error = kind("what failed")
    error.scenario_index = 2
    # `except <base>` catches it, and the package's messages name it as before.
    assert isinstance(error, (base, *also)) and bp.type_name(error) == base.__name__
    for dumps in (pickle.dumps, cloudpickle.dumps):  # Ray sends it with cloudpickle
        back = pickle.loads(dumps(error))
        assert type(back) is kind and str(back) == "what failed" and back.scenario_index == 2
    # Ray's copy of a runner's error is of the kind too.
    copy = RayTaskError("sample", "Traceback (most recent call last): ...", error).as_instanceof_cause()
    assert isinstance(copy, kind) and copy.scenario_index == 2


@pytest.mark.parametrize("value, name", [(RuntimeError("x"), "RuntimeError"), (KeyError("k"), "KeyError"),
                                         (type("Own", (ValueError,), {})("x"), "Own"), (2.0, "float")])
def test_other_types_are_named_as_they_are(value, name):
    assert bp.type_name(value) == name


def test_the_kinds_the_layers_decide_on_are_apart():
    lost, refused = ScenarioLost("lost"), ScenarioRefused("refused")
    persisting = PersistingScenarioError("persists")
    # A loss on a scenario is not its refusal, nor the simulator's own fault.
    assert not isinstance(lost, (ScenarioRefused, SimulatorFault))
    assert not isinstance(refused, (PersistingScenarioError, SimulatorFault))
    assert isinstance(persisting, ScenarioRefused) and isinstance(persisting, SimulatorFault)
    # A lost simulator is mended by a new one; it is no simulator fault the factory counts.
    assert not isinstance(SimulatorLost("gone"), (SimulatorFault, RuntimeError))
