"""A new user's first mistakes, each through `Trainer.train` in a driver
script with a Ray of its own, as the user runs it: every one is refused
before the first training cycle, naming the mistake and its fix; and a
population under the SDK's default coach is told why it does not move on."""
import json
import os
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import run_driver  # noqa: E402

pytestmark = pytest.mark.ray

DRIVER = """
import json, os, sys
sys.path.insert(0, os.path.abspath("lib"))
import new_user_agents as agents
from driver_runs import trainings_started
from orvanta_train.trainer.trainer import Trainer

case = json.loads(sys.argv[1])
started = trainings_started()
if case.get("agent") == "rp2":
    import rp2
    agent = agents.walker("checkpoints", teacher=rp2.Teacher)
elif case.get("agent") == "population":
    agent = agents.default_coach_population("checkpoints")
else:
    agent = agents.walker("checkpoints", teacher=getattr(agents, case.get("teacher", "WalkTeacher")))
trainer = Trainer({"env": {"simulator": case.get("simulator", agents.GRID), "init": {**agents.INIT, **case.get("init", {})}},
                   "trainer": {"custom_modules": case.get("custom_modules", ["new_user_agents"])},
                   "active_working_directory": os.getcwd()})
error = None
ray_started = None
try:
    trainer.train(agent, case.get("cycles", 1))
    if "execute" in case:
        sensors = dict(agent.get_sim_sensor_space().sample())
        for wrong, right in case["execute"].items():
            sensors[wrong] = sensors.pop(right)
        trainer.package(agent).execute(sensors)
except Exception as e:
    import ray
    error = {"type": type(e).__name__, "text": str(e)}
    ray_started = ray.is_initialized()
finally:
    trainer.close()
with open("result.json", "w") as f:
    json.dump({"error": error, "ray": ray_started, "started": started,
               "saved": os.path.isdir("checkpoints/reach") or os.path.isdir("checkpoints/crowd")}, f)
"""

# A package of the user's own, beside the script in lib/ (on the script's
# sys.path, not on the workers').
RP2 = """
from new_user_agents import WalkTeacher


class Teacher(WalkTeacher):
    pass
"""


def run(tmp_path, case):
    work = tmp_path / "work"
    (work / "lib" / "rp2").mkdir(parents=True)
    (work / "lib" / "rp2" / "__init__.py").write_text(textwrap.dedent(RP2))
    (work / "lib" / "broken_pkg").mkdir()
    (work / "lib" / "broken_pkg" / "__init__.py").write_text("import numpyy\n")
    (work / "lib" / "single_file.py").write_text("X = 1\n")
    done = run_driver(work, DRIVER, json.dumps(case), timeout=400)
    log = done.stdout + done.stderr
    return json.loads((work / "result.json").read_text()), log


@pytest.mark.parametrize("case, before_ray, names", [
    # A filter name that is no sensor of the agent: nothing would reach the observation.
    ({"teacher": "MisspeltFilter"}, False,
     ["Skill 'reach'", "'positon'", "['position', 'target', 'steps']", "filtered_sensor_space",
      "leaves the observation empty"]),
    # One misspelt name beside a right one: that sensor would be left out silently.
    ({"teacher": "HalfMisspeltFilter"}, False,
     ["Skill 'reach'", "'positon'", "['position', 'target', 'steps']", "filtered_sensor_space"]),
    # The agent's package is importable in the script only.
    ({"agent": "rp2"}, False, ["'rp2'", "trainer.custom_modules", "['new_user_agents']"]),
    # A custom module that fails to import.
    ({"custom_modules": ["new_user_agents", "broken_pkg"]}, True,
     ["trainer.custom_modules[1]", "'broken_pkg'", "No module named 'numpyy'"]),
    ({"custom_modules": ["new_user_agents", "not_a_pkg"]}, True,
     ["trainer.custom_modules[1]", "'not_a_pkg'", "No module named 'not_a_pkg'"]),
    # A single-file module where packages are shipped.
    ({"custom_modules": ["new_user_agents", "single_file"]}, True,
     ["trainer.custom_modules[1]", "'single_file'", "single_file.py", "must be packages"]),
    # A misspelt simulator class.
    ({"simulator": "orvanta_core.sim.toy:GridReech"}, True,
     ["env.simulator", "'orvanta_core.sim.toy:GridReech'", "has no 'GridReech'"]),
    # A class that is no simulator.
    ({"simulator": "orvanta_core.agent:Sensor"}, True,
     ["env.simulator", "'orvanta_core.agent:Sensor'", "orvanta_core.sim.Simulator"]),
])
def test_a_new_user_s_mistake_is_refused_before_training_naming_it(tmp_path, case, before_ray, names):
    result, log = run(tmp_path, case)
    error = result["error"]
    assert error is not None, log[-4000:]
    for name in names:
        assert name in error["text"], (name, error["text"])
    assert "RaySystemError" not in error["text"] and "__path__" not in error["text"]
    assert result["started"] == [] and not result["saved"]
    if before_ray:
        assert result["ray"] is False, error
        assert "Cluster: Initializing" not in log


def test_a_population_with_the_default_coach_is_told_why_it_does_not_move(tmp_path):
    result, log = run(tmp_path, {"agent": "population", "simulator": "orvanta_core.sim.toy:TeamReach",
                                 "init": {"crew": 2}, "cycles": 3})
    assert result["error"] is None, log[-6000:]
    assert "has not mastered every scenario" in log
    hint = [line for line in log.splitlines() if "SkillCoach.compute_success_criteria" in line]
    assert len(hint) == 1, log[-6000:]
    assert "[crowd]" in hint[0] and "members' teachers" in hint[0] and "returns False" in hint[0]


def test_a_packaged_agent_given_a_misspelt_sensor_names_the_sensor_it_expects(tmp_path):
    result, log = run(tmp_path, {"execute": {"positon": "position"}})
    error = result["error"]
    assert error is not None and error["type"] == "ValueError", log[-4000:]
    assert error["text"] == ("Skill 'reach': the sensors given to execute lack ['position']; it expects the "
                             "simulator's sensors ['position', 'target', 'steps'] and was given ['target', 'steps', "
                             "'positon']. Pass the simulator's sensor values keyed as the simulator names them.")
