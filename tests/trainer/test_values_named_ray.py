"""A value named where it enters, as a user meets it with real Ray, RLlib and
simulator processes (a driver script per case, a simulator of its own per
case): a teacher's action outside the simulator's space is the teacher's the
first time it is seen (refused: its TypeError; taken: one WARNING, and the
simulator's later errors stay its own); a damaged RLlib description of a
checkpoint is named with advice when the agent is packaged; a simulator's
own error in a recording is one ERROR line naming it and its step."""
import json
import os
import re
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import EXAMPLES, SRC, run_driver, skip_if_ended_for_memory  # noqa: E402

pytestmark = pytest.mark.ray

# Each case's simulator, a subclass of the bundled GridReach.
SIMS = """
import numpy as np
from orvanta_core.sim.toy import GridReach


class IntegerMoves(GridReach):
    \"\"\"Takes only integer moves, as GridReach does.\"\"\"


class RoundsDown(GridReach):
    \"\"\"Takes any number, rounded down, and fails one step in 50 of its own.\"\"\"

    calls = 0

    def step(self, action):
        self.calls += 1
        if self.calls % 50 == 0:
            raise RuntimeError("solver hiccup")
        return super().step(int(np.floor(float(action))))


class HiccupUnlessTold(GridReach):
    \"\"\"Fails the third step of an episode on no scenario of the skill's,
    from a far corner (the recording's: training sets a scenario first).\"\"\"

    told = False

    def set_scenario(self, scenario):
        self.told = True
        super().set_scenario(scenario)

    def reset(self):
        if not self.told:
            GridReach.set_scenario(self, {"start": [0, 0], "target": [4, 4]})
        self.episode_steps = 0
        return super().reset()

    def step(self, action):
        self.episode_steps += 1
        if not self.told and self.episode_steps == 3:
            raise RuntimeError("solver hiccup")
        return super().step(action)
"""

RUN = f"""
import json, os, sys
sys.path.insert(0, {str(EXAMPLES)!r})
import numpy as np
import grid_reach_agent.agent as example
from orvanta_core.config import PostProcessingConfig
from orvanta_train.trainer.trainer import Trainer

case = json.loads(sys.argv[1])
with open("driver.pid", "w") as f:
    f.write(str(os.getpid()))
example.SCENARIOS = [{{"target": [2, 2]}}]
ACTIONS = {{"float32 2.0": np.float32(2.0), "2.5": 2.5}}


class Teacher(example.ReachTeacher):
    async def transform_action(self, obs, action):
        return ACTIONS[case["action"]] if "action" in case else action


example.ReachTeacher = Teacher
agent = example.build_agent(training_cycles=case["cycles"], train_batch_size=128)
config = example.build_trainer_config().model_dump()
config["env"]["simulator"] = "value_sims:" + case["simulator"]
config["active_working_directory"] = os.path.abspath("run")
trainer = Trainer(config)
result = {{"error": None, "packaged": []}}


def said(e):
    return {{"type": type(e).__name__, "text": str(e)}}


try:
    trainer.train(agent, case["cycles"])
    if case.get("post"):
        trainer.postprocess(agent, PostProcessingConfig(**case["post"]))
    for relative in case.get("damage", []):
        # Each file in turn zeroed (its length kept), packaged, then put back.
        path = os.path.join("checkpoints", "reach", relative)
        with open(path, "rb") as f:
            kept = f.read()
        with open(path, "wb") as f:
            f.write(bytes(len(kept)))
        try:
            trainer.package(agent)
            result["packaged"].append(None)
        except Exception as e:
            result["packaged"].append(said(e))
        with open(path, "wb") as f:
            f.write(kept)
    if case.get("damage"):
        trainer.package(agent)  # whole again
except Exception as e:
    result["error"] = said(e)
finally:
    trainer.close()
    with open("result.json", "w") as f:
        json.dump(result, f)
"""


def run(work, case):
    (work / "lib").mkdir(parents=True, exist_ok=True)
    (work / "lib" / "value_sims.py").write_text(textwrap.dedent(SIMS))
    done = run_driver(work, RUN, json.dumps(case), timeout=900, check=False,
                      env_vars={"PYTHONPATH": os.pathsep.join([str(work / "lib"), str(SRC)]),
                                "RAY_ADDRESS": "local"})
    log = done.stdout + done.stderr
    (work / "out.txt").write_text(log)
    skip_if_ended_for_memory(log, work)
    assert (work / "result.json").exists(), log[-6000:]
    return done.returncode, log, json.loads((work / "result.json").read_text())


def lines_with(log, level, pattern):
    return [line for line in log.splitlines() if level in line and re.search(pattern, line)]


def the_teacher_s_whole_float_is_refused_before_training(work, code, log, result):
    error = result["error"]
    assert error is not None, log[-6000:]
    assert re.search(r"`transform_action` of skill 'reach' returned 2\.0 at step 1; expected an action of the "
                     r"simulator's action space \(Discrete\(4\)\), and the simulator refused it \(ValueError: action "
                     r"of 'agent' must be one of 0, 1, 2, 3, got 2\.0\)", error["text"]), error
    assert "change the scenario or the simulator" not in log + error["text"], log[-6000:]
    assert "Initializing Training for Skill" not in log, log[-6000:]


def the_teacher_is_warned_once_and_training_goes_on(work, code, log, result):
    assert code == 0 and result["error"] is None, (result, log[-6000:])
    warned = lines_with(log, "WARNING", r"`transform_action` of skill 'reach' returned 2\.5")
    assert len(warned) == 1, log[-6000:]
    assert "Discrete(4)" in warned[0] and "the simulator took it" in warned[0], warned
    # The simulator's own errors met in training stay its own.
    assert "refused it" not in log and "Raised in" not in log, log[-6000:]
    assert lines_with(log, "WARNING", r"step failed in \d+ of \d+ episodes .*solver hiccup"), log[-6000:]
    assert (work / "checkpoints" / "reach" / "rllib_checkpoint.json").exists()


def each_zeroed_description_is_named_with_advice(work, code, log, result):
    assert code == 0 and result["error"] is None, (result, log[-6000:])
    place = str(work / "checkpoints" / "reach")
    files = [os.path.join(place, "rllib_checkpoint.json"),
             os.path.join(place, "policies", "default_policy", "rllib_checkpoint.json")]
    assert len(result["packaged"]) == len(files), result
    for file, error in zip(files, result["packaged"]):
        assert error is not None, result
        assert error["text"] == (
            f"Cannot read the checkpoint in '{place}': '{file}' is damaged "
            "(JSONDecodeError: Expecting value: line 1 column 1 (char 0)). Restore that file from a copy of the "
            f"checkpoint, or move the checkpoint directory '{place}' away and train the skill afresh."), error


def the_recording_s_simulator_error_is_one_error_line(work, code, log, result):
    assert code == 0 and result["error"] is None, (result, log[-6000:])
    errors = lines_with(log, "ERROR", "")
    assert len(errors) == 1, log[-6000:]
    assert re.search(r"Not recording a video: the simulator failed step 3 of the recorded episode \(RuntimeError: "
                     r"solver hiccup\)", errors[0]), errors
    assert "Traceback" not in log and "Error during recording" not in log, log[-6000:]
    assert not (work / "run" / "walk.avi").exists()
    assert "Postprocessing done" in log


# case -> (what the run is given, how to judge it)
CASES = {
    "a teacher's np.float32(2.0) on Discrete(4)": (
        {"cycles": 1, "action": "float32 2.0", "simulator": "IntegerMoves"},
        the_teacher_s_whole_float_is_refused_before_training),
    "a teacher's 2.5, taken rounded down by a simulator that fails 1 step in 50": (
        {"cycles": 2, "action": "2.5", "simulator": "RoundsDown"}, the_teacher_is_warned_once_and_training_goes_on),
    "packaging with a zeroed rllib_checkpoint.json": (
        {"cycles": 1, "simulator": "IntegerMoves",
         "damage": ["rllib_checkpoint.json", "policies/default_policy/rllib_checkpoint.json"]},
        each_zeroed_description_is_named_with_advice),
    "a recording whose simulator fails a step of its own": (
        {"cycles": 1, "simulator": "HiccupUnlessTold",
         "post": {"record": {"max_frames": 20, "avi_file_name": "walk.avi"}}},
        the_recording_s_simulator_error_is_one_error_line),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_value_is_named_where_it_enters(tmp_path, case):
    given, judge = CASES[case]
    work = tmp_path / "work"
    code, log, result = run(work, given)
    judge(work, code, log, result)
