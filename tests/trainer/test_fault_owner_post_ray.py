"""Whose fault a failure is, one step off the common roads, as a user meets
it with real Ray, RLlib and simulator processes (a driver script per case):
an action the simulator refuses that is no member of its space as the
teacher gave it is the teacher's; a simulator that replaced one gone bad
meets the fault itself before the scenario is blamed, while a scenario that
fails always still halts in the cycle that first meets it; and post-processing
takes a new simulator for one that dies while starting, as training does,
naming a scenario that still cannot run and keeping the others."""
import json
import os
import re
import sys

import cv2
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import grid_reach_driver, run_case  # noqa: E402

pytestmark = pytest.mark.ray


RUN = grid_reach_driver("""
class Teacher(example.ReachTeacher):
    async def compute_success_criteria(self, obs, action):
        # "always": every step succeeds, and the curriculum moves on.
        return True if case.get("success") == "always" else await super().compute_success_criteria(obs, action)

    async def transform_action(self, obs, action):
        return case["action"] if "action" in case else action


example.ReachTeacher = Teacher
agent = example.build_agent(training_cycles=case["cycles"], train_batch_size=128)
""", after_training="""
if case.get("post"):
    from orvanta_core.config import PostProcessingConfig
    # Armed now: the simulators post-processing starts meet the fault, training's did not.
    with open(os.path.join(os.environ["ORVANTA_TEST_ARM_DIR"], "armed"), "w") as f:
        f.write(str(case.get("arm", 1)))
    trainer.postprocess(agent, PostProcessingConfig(**case["post"]))
""", working_directory="run")

TRACEBACKS = ("Traceback", "actor_manager", "taking actor", "Trying to restart sub-environment")


def run(work, case):
    arm = work / "arm"
    arm.mkdir(parents=True, exist_ok=True)
    # RLlib's lines for a runner that Ray's memory monitor killed (the machine
    # short of memory) are the runner-loss road's, not the fault's: `own` leaves them out.
    code, log, result, own = run_case(work, RUN, case, env_vars={"ORVANTA_TEST_ARM_DIR": str(arm)})
    return code, log, result.get("error"), result.get("cycles", []), own


def lines_with(log, level, pattern):
    return [line for line in log.splitlines() if level in line and re.search(pattern, line)]


def the_teacher_is_named(work, code, log, error, cycles):
    assert error, log[-6000:]
    said = "\n".join(error)
    assert re.search(r"`transform_action` of skill 'reach' returned 2\.5 at step \d+; expected an action of the "
                     r"simulator's action space \(Discrete\(4\)\), and the simulator refused it", said), said
    assert "change the scenario or the simulator" not in log + said, log[-6000:]
    assert "in a row" not in said, said


def it_trains_its_cycles(work, code, log, error, cycles):
    assert code == 0 and error is None, (error, log[-6000:])
    assert [c["done"] for c in cycles] == [True] * 3, (cycles, log[-6000:])
    bad = (work / "bad" / "bad").read_text()
    replacement = (work / "bad" / "refused").read_text()  # its first reset was refused
    assert replacement != bad
    replaced = lines_with(log, "WARNING", re.escape(repr(bad)) + " refused 20 resets in a row")
    assert len(replaced) == 1 and "the environment goes on with simulator" in replaced[0], log[-6000:]
    assert not lines_with(log, "ERROR", "scenario"), log[-6000:]


def it_halts_in_the_cycle_that_first_meets_it(work, code, log, error, cycles):
    assert error, log[-6000:]
    halt = lines_with(log, "ERROR", r"scenario 2 of 2")
    assert len(halt) == 1, log[-6000:]
    # 20 on the first simulator, then 20 on the one that replaced it.
    assert re.search(r"refused 40 resets in a row on scenario 2 of 2 .*, on 2 simulators "
                     r"\(the last: ValueError: scenario start and target of 'agent' coincide", halt[0]), halt
    moved = next(i for i, c in enumerate(cycles) if c["scenario"] >= 1)
    assert not [c for c in cycles[moved + 1:] if c["done"]], cycles


def replaced_in_post_processing(log):
    # One line per simulator that could not start, naming it and the one taken next; no section lost.
    assert "Error during" not in log and "Postprocessing done" in log, log[-6000:]
    lines = lines_with(log, "WARNING", r"Simulator 'sim-\d+' could not start .*exited with code 4 before listening")
    assert lines, log[-6000:]
    return lines


def the_report_keeps_its_episodes(work, code, log, error, cycles):
    assert code == 0 and error is None, (error, log[-6000:])
    assert len(replaced_in_post_processing(log)) == 1
    report = json.loads((work / "run" / "bench.json").read_text())["reach"]
    assert list(report) == ["scenario-0", "scenario-1"]
    for entry in report.values():
        assert "error" not in entry, entry
        assert [key for key in entry if key.startswith("episode-")] == ["episode-0", "episode-1"], entry


def the_scenario_that_cannot_run_is_named(work, code, log, error, cycles):
    assert code == 0 and error is None, (error, log[-6000:])
    assert len(replaced_in_post_processing(log)) == 3
    report = json.loads((work / "run" / "bench.json").read_text())["reach"]
    first, second = report["scenario-0"], report["scenario-1"]
    assert first["error"].startswith("Scenario 1 of 2 ({'target': [2, 2]}) of skill 'reach' could not be "
                                     "benchmarked: "), first
    assert "exited with code 4 before listening" in first["error"], first
    assert not [key for key in first if key.startswith("episode-")], first
    assert "error" not in second and [key for key in second if key.startswith("episode-")] == ["episode-0",
                                                                                               "episode-1"]


def the_video_is_written(work, code, log, error, cycles):
    assert code == 0 and error is None, (error, log[-6000:])
    assert len(replaced_in_post_processing(log)) == 1
    video = cv2.VideoCapture(str(work / "run" / "walk.avi"))
    try:
        assert int(video.get(cv2.CAP_PROP_FRAME_COUNT)) > 0
    finally:
        video.release()


ARMED = "faulty_sims:ExitsAtStartWhenArmed"
BENCH = {"benchmark": {"num_episodes_per_scenario": 2, "file_name": "bench.json"}}
TWO = [{"target": [2, 2]}, {"target": [3, 1]}]

# case -> (what the run is given, how to judge it)
CASES = {
    "a teacher giving 2.5 on Discrete(4)": (
        {"scenarios": [{"target": [2, 2]}], "cycles": 2, "action": 2.5}, the_teacher_is_named),
    "a simulator gone bad once on its resets, whose replacement refuses its first reset": (
        {"scenarios": [{"target": [2, 2]}], "cycles": 3, "simulator": "faulty_sims:GoesBadOnReset",
         "init": {"bad_dir": "bad", "bad_after_resets": 10}}, it_trains_its_cycles),
    "a scenario refusing every reset, on one environment": (
        {"scenarios": [{"target": [3, 3]}, {"start": [2, 2], "target": [2, 2]}], "cycles": 6, "success": "always"},
        it_halts_in_the_cycle_that_first_meets_it),
    "the first simulator started for the benchmark dies before it listens": (
        {"scenarios": TWO, "cycles": 1, "simulator": ARMED, "post": BENCH}, the_report_keeps_its_episodes),
    "three simulators started for the benchmark die before they listen": (
        {"scenarios": TWO, "cycles": 1, "simulator": ARMED, "post": BENCH, "arm": 3},
        the_scenario_that_cannot_run_is_named),
    "the first simulator started for the recording dies before it listens": (
        {"scenarios": TWO, "cycles": 1, "simulator": ARMED,
         "post": {"record": {"max_frames": 20, "avi_file_name": "walk.avi"}}}, the_video_is_written),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_fault_is_laid_where_it_belongs(tmp_path, case):
    given, judge = CASES[case]
    work = tmp_path / "work"
    code, log, error, cycles, own = run(work, given)
    judge(work, code, log, error, cycles)
    if "action" not in given:
        for word in TRACEBACKS:
            assert word not in own, (word, own[-6000:])
