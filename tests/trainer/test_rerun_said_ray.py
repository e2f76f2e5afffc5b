"""What a user is told around a rerun is what the rerun does, each case a
driver script run as a user runs it (a Ray of its own, GridReach simulators),
some run again in the same directory: a halt and its rerun count cycles as
the checkpoint does; a mastered skill whose teacher changed trains again,
saying so, and is left alone once the same (its scenarios respelt as floats);
the loader says an empty place, or one of the user's files only, holds no
checkpoint yet; a folder named like an entry the save writes is refused before
Ray starts, once; and a benchmark of one checkpoint, with a drawn unseeded
scenario and a seeded env.init, writes the same report each time."""
import json
import os
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import run_driver  # noqa: E402

pytestmark = pytest.mark.ray

# argv[1]: {"cycles", "teacher" ("never": never succeeds, and raises in its
# reward once the driver has seen cycle "halt_after"; "module": lib/my_teachers,
# always succeeds), "floats" (the scenarios respelt as floats), "scenarios",
# "init" (added to env.init), "action" ("train", "package", "benchmark",
# "train+benchmark")}. What the run ended with goes to result.json.
DRIVER = """
import json, logging, os, sys
sys.path.insert(0, os.path.abspath("lib"))
import new_user_agents as agents
from orvanta_core.config import BenchmarkConfig
from orvanta_train.trainer.trainer import Trainer

case = json.loads(sys.argv[1])
MARK = os.path.abspath("halt.mark")
os.environ["ORVANTA_TEST_HALT_MARK"] = MARK  # reaches the environment runners through Ray's processes


class Never(agents.WalkTeacher):
    async def compute_success_criteria(self, obs, action):
        return False

    async def compute_reward(self, obs, action, sim_reward):
        if os.path.exists(os.environ.get("ORVANTA_TEST_HALT_MARK", "")):
            raise RuntimeError("the reward server is down")
        return await super().compute_reward(obs, action, sim_reward)


class ArmHalt(logging.Handler):
    # Once cycle `halt_after` has completed, every later cycle fails.
    def emit(self, record):
        cycle = f"{case['halt_after']}/{case['cycles']})"
        if cycle in record.getMessage() and ("Training (" in record.getMessage() or "No episode" in record.getMessage()):
            open(MARK, "w").close()


if "halt_after" in case:
    logging.getLogger("orvanta_train.trainer.tutor_unit").addHandler(ArmHalt())
modules = ["new_user_agents"]
if case.get("teacher") == "module":
    import my_teachers
    teacher = my_teachers.Teacher
    modules.append("my_teachers")
else:
    teacher = Never if case.get("teacher") == "never" else agents.WalkTeacher
scenarios = case.get("scenarios", agents.SCENARIOS)
if case.get("floats"):
    scenarios = [{"target": [float(v) for v in s["target"]]} for s in scenarios]
agents.SCENARIOS[:] = scenarios
agent = agents.walker("checkpoints", teacher=teacher)
config = {"env": {"simulator": agents.GRID, "init": {**agents.INIT, **case.get("init", {})}},
          "trainer": {"custom_modules": modules}, "active_working_directory": os.path.abspath("run")}
action = case.get("action", "train")
if action == "train+benchmark":
    config["post_processing"] = {"benchmark": {"num_episodes_per_scenario": 1, "file_name": "report.json"}}
trainer = Trainer(config)
error = None
ray_started = None
try:
    if action.startswith("train"):
        trainer.train(agent, case["cycles"])
    elif action == "package":
        trainer.package(agent)
    else:
        report = trainer.benchmark(agent, BenchmarkConfig(num_episodes_per_scenario=1))
        with open(os.path.join("run", "report.json"), "w") as f:
            json.dump(report, f)
except Exception as e:
    import ray
    # The run's halting error, what it names as its cause, and the error it halted on.
    chain = [e] + [x for x in (e.__cause__, e.__context__) if x is not None]
    error = {"type": type(e).__name__, "text": "\\n".join(str(x) for x in chain)}
    ray_started = ray.is_initialized()
finally:
    trainer.close()
with open("result.json", "w") as f:
    json.dump({"error": error, "ray": ray_started}, f)
"""

# Always succeeds: the curriculum moves on every cycle, and the skill masters
# its two scenarios within a few. Its reward is the code that changes.
TEACHERS = """
from new_user_agents import WalkTeacher


class Teacher(WalkTeacher):
    async def compute_success_criteria(self, obs, action):
        return True

    async def compute_reward(self, obs, action, sim_reward):
        return {reward}
"""

# Three scenarios alike, each drawing its target, with no seed of their own.
DRAWN = [{"target": [{"uniform": [0, 2]}, {"uniform": [0, 2]}]}] * 3

PLACE = "{place}"  # the skill's checkpoint place, in expected texts

HALTED = [
    ({"cycles": 10, "teacher": "never", "halt_after": 7},
     {"error": ["[Skill][reach] Training cycle 8/10 could not be completed after 3 attempts (the checkpoint in "
                f"'{PLACE}' holds 7 cycles): ",
                "the reward server is down", "; run the same script again to resume from cycle 8"]}),
    ({"cycles": 3, "teacher": "never"},
     {"log": ["[Skill][reach] Found checkpoint, continuing training: it holds 7 cycles; ",
              "[reach] Training Skill for 3 cycles on top of the checkpoint's 7 (cycles 8 to 10)...",
              "(cycle 8, 1/3 of this run)", "(cycle 9, 2/3 of this run)", "(cycle 10, 3/3 of this run)",
              "[Skill][reach][WARNING] has trained for 3 cycles (10 in all) but has not mastered every scenario!"],
      "absent": ["Training (1/3)", "(1/3)"]}),
]

MASTERED = [
    ({"cycles": 10, "teacher": "module", "reward": 1.0}, {"log": ["has mastered every scenario!"]}),
    ({"cycles": 10, "teacher": "module", "reward": 2.0},
     {"log": ["[Skill][reach] mastered every scenario in its checkpoint, but the code of the teacher "
              "my_teachers.Teacher changed: trained again", "has mastered every scenario!"],
      "absent": ["not trained again"]}),
    ({"cycles": 10, "teacher": "module", "reward": 2.0, "floats": True},
     {"log": ["[Skill][reach] mastered every scenario in its checkpoint: not trained again. To train it anyway, "
              f"move its checkpoint directory '{PLACE}' away (or give the skill another checkpoint_directory)"],
      "absent": ["Training (", "Saving skill"]}),
]

CASES = {
    "halted in cycle 8, then rerun": HALTED,
    "mastered, its teacher changed, then respelt": MASTERED,
    "the loader on an empty place": [
        ({"action": "package", "entries": []},
         {"error": [f"No checkpoint of skill 'reach' in '{PLACE}' yet (the directory is empty): train the skill "
                    "first"], "type": "FileNotFoundError"})],
    "the loader on a place of the user's files": [
        ({"action": "package", "entries": ["notes.txt", "logs/"]},
         {"error": [f"No checkpoint of skill 'reach' in '{PLACE}' yet (the directory holds only other files: "
                    "logs, notes.txt)"], "type": "FileNotFoundError"})],
    "a folder named like the curriculum record": [
        ({"cycles": 1, "entries": ["orvanta_curriculum.json/"]},
         {"error": [f"[Skill][reach] Cannot train into the checkpoint in '{PLACE}': '{PLACE}/orvanta_curriculum.json' "
                    "is a directory of the user's where the checkpoint keeps its file 'orvanta_curriculum.json'; "
                    "rename it or move it out of"], "type": "IsADirectoryError", "ray": False, "once": True})],
    "a benchmark of one checkpoint, run twice": [
        ({"cycles": 1, "scenarios": DRAWN, "init": {"seed": 11}, "action": "train+benchmark"}, {"report": "keep"}),
        ({"scenarios": DRAWN, "init": {"seed": 11}, "action": "benchmark"}, {"report": "same"}),
    ],
}


@pytest.mark.parametrize("runs", CASES.values(), ids=CASES)
def test_what_a_rerun_is_told_is_what_it_does(tmp_path, runs):
    work = tmp_path / "work"
    place = str(work / "checkpoints" / "reach")
    (work / "lib" / "my_teachers").mkdir(parents=True)
    report = None
    for case, expected in runs:
        if "entries" in case:
            (work / "checkpoints" / "reach").mkdir(parents=True, exist_ok=True)
        for entry in case.get("entries", ()):
            path = work / "checkpoints" / "reach" / entry.rstrip("/")
            path.parent.mkdir(parents=True, exist_ok=True)
            path.mkdir() if entry.endswith("/") else path.write_text("the user's\n")
        if "reward" in case:
            (work / "lib" / "my_teachers" / "__init__.py").write_text(
                textwrap.dedent(TEACHERS).format(reward=case["reward"]))
        (work / "halt.mark").unlink(missing_ok=True)
        done = run_driver(work, DRIVER, json.dumps(case), timeout=600)
        log = done.stdout + done.stderr
        result = json.loads((work / "result.json").read_text())
        error = result["error"]
        if "error" in expected:
            assert error is not None, log[-6000:]
            for text in expected["error"]:
                assert text.format(place=place) in error["text"], (text, error["text"])
        else:
            assert error is None, (error, log[-6000:])
        if "type" in expected:
            assert error["type"] == expected["type"], error
        if "ray" in expected:
            assert result["ray"] is expected["ray"], error
            assert "Cluster: Initializing" not in log
        if expected.get("once"):
            said = expected["error"][0].format(place=place)
            assert log.count(said) <= 1, log[-6000:]
        for text in expected.get("log", ()):
            assert text.format(place=place) in log, (text, log[-6000:])
        for text in expected.get("absent", ()):
            assert text not in log, (text, log[-6000:])
        if expected.get("report"):
            written = json.loads((work / "run" / "report.json").read_text())
            if expected["report"] == "same":
                assert written == report
            report = written
