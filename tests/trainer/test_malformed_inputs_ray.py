"""Input a user's run gets wrong, each through a driver script with a Ray of
its own, as the user runs it: a simulator's action mask of the wrong length is
refused before training, naming the mask; a frame limit the script puts into
its environment after importing the package is taken when the trainer is
built; a damaged checkpoint file is named when packaging or resuming reads it."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import SIM_TESTS, SRC, driver_result  # noqa: E402

pytestmark = pytest.mark.ray

DRIVER = """
import json, os, sys
import new_user_agents as agents
from driver_runs import error_chain, trainings_started
from orvanta_train.trainer.trainer import Trainer

case = json.loads(sys.argv[1])
# Set by the script itself, after the package is imported.
os.environ.update(case.get("environ", {}))
started = trainings_started()
agent = agents.walker("checkpoints")
trainer = Trainer({"env": {"simulator": case.get("simulator", agents.GRID),
                           "init": {**agents.INIT, **case.get("init", {})}},
                   "trainer": {"custom_modules": ["new_user_agents"]},
                   "active_working_directory": os.getcwd()})
POLICY = os.path.join("checkpoints", "reach", "policies", "default_policy", "policy_state.pkl")
errors = []
try:
    for step in case["steps"]:
        try:
            if step == "train":
                trainer.train(agent, 1)
            elif step == "empty the policy file":
                open(POLICY, "w").close()
            elif step == "package":
                trainer.package(agent)
            errors.append(None)
        except Exception as e:
            errors.append(error_chain(e))
finally:
    trainer.close()
with open("result.json", "w") as f:
    json.dump({"errors": errors, "started": len(started), "policy": os.path.abspath(POLICY)}, f)
"""


def run(tmp_path, case):
    return driver_result(tmp_path / "work", DRIVER, case, SIM_TESTS, SRC)


def refused_before_training(result, log, names):
    (chain,) = result["errors"]
    assert chain, log[-6000:]
    text = "\n".join(chain)
    for name in names:
        assert name in text, (name, text)
    assert "could not be broadcast" not in text, text
    assert result["started"] == 0, log[-6000:]


MASK = "faulty_sims:MaskOfLength"
SIMULATOR_MASK = ["Validation episode 1, at the reset from simulator 'faulty_sims:MaskOfLength'",
                  "the simulator's info key 'action_mask' holds", "the action space Discrete(4) takes a mask of 4 "
                  "entries"]

# case -> (what the driver does, what the first error names)
CASES = {
    "a simulator's mask of 3 entries for 4 actions": (
        {"simulator": MASK, "init": {"mask_length": 3}, "steps": ["train"]},
        SIMULATOR_MASK + ["holds 3 entries"]),
    "a simulator's mask of 1 entry allowing every action": (
        {"simulator": MASK, "init": {"mask_length": 1, "mask_value": 1}, "steps": ["train"]},
        SIMULATOR_MASK + ["holds 1 entry,"]),
    "a simulator's mask of 1 entry forbidding every action": (
        {"simulator": MASK, "init": {"mask_length": 1, "mask_value": 0}, "steps": ["train"]},
        SIMULATOR_MASK + ["holds 1 entry,"]),
    "a reply limit the script sets after importing the package": (
        {"environ": {"ORVANTA_SIM_MAX_REPLY_BYTES": "100"}, "steps": ["train"]},
        ["ORVANTA_SIM_MAX_REPLY_BYTES", "over the limit of 100 bytes"]),
}


@pytest.mark.parametrize("case, names", CASES.values(), ids=list(CASES))
def test_a_malformed_input_is_refused_before_training_naming_it(tmp_path, case, names):
    result, log = run(tmp_path, case)
    refused_before_training(result, log, names)


def test_an_emptied_policy_file_is_named_by_packaging_and_by_the_resume(tmp_path):
    result, log = run(tmp_path, {"steps": ["train", "empty the policy file", "package", "train"]})
    trained, emptied, packaged, resumed = result["errors"]
    assert trained is None and emptied is None, log[-6000:]
    for chain in (packaged, resumed):
        assert chain, log[-6000:]
        text = "\n".join(chain)
        assert f"'{result['policy']}' is damaged (EOFError: Ran out of input)" in text, text
        assert "Restore that file from a copy of the checkpoint, or move the checkpoint directory" in text, text
        assert "options it was saved with" not in text, text
