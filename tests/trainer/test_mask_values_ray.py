"""Action masks of the values users give, each through a driver script with a
Ray of its own and a GridReach simulator of its own, as the user runs it: a
mask that holds anything but ones and zeros is refused before training,
naming the simulator's info key or the teacher's hook and the values it
holds; ones and zeros of another number type train, benchmark, record and
execute as int8 ones do; and a simulator that refuses the moves its mask
forbids never meets one from the pre-check."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import HERE, SRC, driver_result  # noqa: E402

pytestmark = pytest.mark.ray

DRIVER = """
import json, os, sys
import numpy as np
import mask_value_agents as agents
from driver_runs import error_chain, trainings_started
from orvanta_core.config import BenchmarkConfig, RecordConfig
from orvanta_train.trainer.trainer import Trainer

case = json.loads(sys.argv[1])
started = trainings_started()
agent = agents.walker("checkpoints", getattr(agents, case["teacher"]))
trainer = Trainer({"env": {"simulator": "mask_value_agents:" + case["simulator"], "init": agents.INIT},
                   "trainer": {"custom_modules": ["mask_value_agents", "new_user_agents"]},
                   "active_working_directory": os.getcwd()})
result = {"error": None}
try:
    try:
        trainer.train(agent, 1)
        if case.get("after_training"):
            # The trained walker on its own simulator, and on the mask of the
            # simulator's kind given by hand: from the corner, right or up.
            report = trainer.benchmark(agent, BenchmarkConfig(num_episodes_per_scenario=1))
            result["benchmark"] = report["reach"]["scenario-0"]
            result["frames"] = len(trainer.record(agent, RecordConfig(max_frames=20)))
            sensors = {"position": np.zeros(2, np.float32), "target": np.full(2, 2.0, np.float32),
                       "steps": np.zeros(1, np.float32)}
            mask = np.array(case["after_training"], dtype=case["mask_dtype"])
            result["action"] = int(trainer.package(agent).execute(sensors, sim_action_mask=mask))
    except Exception as e:
        result["error"] = "\\n".join(error_chain(e))
finally:
    trainer.close()
result["started"] = len(started)
with open("result.json", "w") as f:
    json.dump(result, f)
"""


def run(tmp_path, case):
    return driver_result(tmp_path / "work", DRIVER, case, HERE, SRC)


SIMULATOR_KEY = "Skill 'reach': the simulator's info key 'action_mask' holds the values "
WHAT_A_MASK_HOLDS = "1 for an action it allows and 0 for one it forbids"

# case -> (what the driver runs, what the error names; None: it trains)
CASES = {
    "a simulator's mask forbidding with -1": (
        {"simulator": "ForbidsWithMinusOne", "teacher": "WalkTeacher"},
        ["Validation episode 1, at the reset from simulator 'mask_value_agents:ForbidsWithMinusOne'",
         SIMULATOR_KEY + "[-1, 1]", WHAT_A_MASK_HOLDS]),
    "a simulator's mask allowing with 0.5": (
        {"simulator": "AllowsWithAHalf", "teacher": "WalkTeacher"},
        ["from simulator 'mask_value_agents:AllowsWithAHalf'", SIMULATOR_KEY + "[0.0, 0.5]", WHAT_A_MASK_HOLDS]),
    "a teacher's mask forbidding with -1": (
        {"simulator": "GridReach", "teacher": "MinusOneMaskTeacher"},
        ["`compute_action_mask` of skill 'reach' returned array([ 1, -1,  1,  1])", "[-1, 1]", WHAT_A_MASK_HOLDS]),
    "float64 ones and zeros from the simulator and the teacher": (
        {"simulator": "Float64Mask", "teacher": "Float64MaskTeacher", "after_training": [1, 0, 0, 1],
         "mask_dtype": "float64"},
        None),
    "a simulator that refuses every move but one its mask allows": (
        {"simulator": "RefusesForbiddenMoves", "teacher": "WalkTeacher", "after_training": [True, False, False, True],
         "mask_dtype": "bool"},
        None),
}


@pytest.mark.parametrize("case, names", CASES.values(), ids=list(CASES))
def test_a_mask_is_taken_or_refused_by_its_values(tmp_path, case, names):
    result, log = run(tmp_path, case)
    if names is not None:
        text = result["error"]
        assert text, log[-6000:]
        for name in names:
            assert name in text, (name, text)
        assert "UFuncTypeError" not in text and "An error occurred during training" not in text, text
        assert result["started"] == 0, log[-6000:]
        return
    assert result["error"] is None, result["error"] + log[-6000:]
    assert result["started"] == 1, log[-6000:]
    # The pre-check drove no move the mask forbids, and training sent none.
    assert "the simulator's step failed" not in log and "the step failed" not in log, log[-6000:]
    assert "is forbidden here" not in log, log[-6000:]
    benchmark = result["benchmark"]
    assert "error" not in benchmark and benchmark["episode-0"], benchmark
    assert result["frames"] > 0
    assert result["action"] in (0, 3)
