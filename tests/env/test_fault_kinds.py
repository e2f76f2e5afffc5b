"""The package's fault kinds reach the driver as themselves and read as the
built-in types they stand for."""

import pickle
import traceback

import cloudpickle
import pytest
from ray.exceptions import RayTaskError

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
def test_a_fault_kind_reads_as_its_base_type_and_crosses_pickling_as_itself(kind, base, also):
    error = kind("what failed")
    error.scenario_index = 2
    # `except <base>` and every message naming the error's type read as before.
    assert isinstance(error, (base, *also)) and type(error).__name__ == base.__name__
    assert repr(error) == f"{base.__name__}('what failed')"
    assert traceback.format_exception_only(error) == [f"{base.__name__}: what failed\n"]
    for dumps in (pickle.dumps, cloudpickle.dumps):  # Ray sends it with cloudpickle
        back = pickle.loads(dumps(error))
        assert type(back) is kind and str(back) == "what failed" and back.scenario_index == 2
    # Ray's copy of a runner's error is of the kind too, named as before.
    copy = RayTaskError("sample", "Traceback (most recent call last): ...", error).as_instanceof_cause()
    assert isinstance(copy, kind) and type(copy).__name__ == f"RayTaskError({base.__name__})"
    assert copy.scenario_index == 2


def test_the_kinds_the_layers_decide_on_are_apart():
    lost, refused = ScenarioLost("lost"), ScenarioRefused("refused")
    persisting = PersistingScenarioError("persists")
    # A loss on a scenario is not its refusal, nor the simulator's own fault.
    assert not isinstance(lost, (ScenarioRefused, SimulatorFault))
    assert not isinstance(refused, (PersistingScenarioError, SimulatorFault))
    assert isinstance(persisting, ScenarioRefused) and isinstance(persisting, SimulatorFault)
    # A lost simulator is mended by a new one; it is no simulator fault the factory counts.
    assert not isinstance(SimulatorLost("gone"), (SimulatorFault, RuntimeError))
