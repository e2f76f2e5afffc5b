"""What a checkpoint records of how its skill was trained, as a user meets it
over reruns of one script (a Ray of its own, GridReach simulators): a teacher
shipped as compiled code only is the same code in every process; a constant
or a helper of the teacher's package that changes trains a mastered skill
again, naming its module; a value given in env.init is in none of the
package's own files of the checkpoint, and a changed one is named by its key."""
import json
import os
import py_compile
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import run_driver  # noqa: E402

pytestmark = pytest.mark.ray

# argv[1]: {"teacher": the package of class Teacher under lib/, "cycles", "init" (added to env.init)}.
DRIVER = """
import importlib, json, os, sys
sys.path.insert(0, os.path.abspath("lib"))
import new_user_agents as agents
from orvanta_train.trainer.trainer import Trainer

case = json.loads(sys.argv[1])
agent = agents.walker("checkpoints", teacher=importlib.import_module(case["teacher"]).Teacher)
config = {"env": {"simulator": agents.GRID, "init": {**agents.INIT, **case.get("init", {})}},
          "trainer": {"custom_modules": ["new_user_agents", case["teacher"]]},
          "active_working_directory": os.path.abspath("run")}
trainer = Trainer(config)
try:
    trainer.train(agent, case["cycles"])
finally:
    trainer.close()
"""

# Always succeeds, so the skill masters its two scenarios within a few cycles.
# Its reward comes through a comprehension, a constant of its module and a
# helper of another module of its package.
TEACHER = """
from new_user_agents import WalkTeacher

from .tuning import bonus

K = {k}


class Teacher(WalkTeacher):
    async def compute_success_criteria(self, obs, action):
        return True

    async def compute_reward(self, obs, action, sim_reward):
        return sum([K * w for w in (1.0, 0.5)]) + bonus()
"""

HELPER = """
def bonus():
    return {bonus}
"""

MASTERED = "has mastered every scenario!"
NOT_AGAIN = "[Skill][reach] mastered every scenario in its checkpoint: not trained again"
AGAIN = "[Skill][reach] mastered every scenario in its checkpoint, but {}: trained again"
LICENCE = "LK-7f3a-91c2-SECRET"

# Each run: what the teacher's package holds ("pyc": shipped compiled only), the
# env.init it adds, and what its log says.
CASES = {
    "a teacher shipped compiled, with a comprehension, rerun": [
        ({"k": 0.02, "bonus": 0.0, "pyc": True}, {}, [MASTERED]),
        ({"k": 0.02, "bonus": 0.0, "pyc": True}, {}, [NOT_AGAIN]),
    ],
    "a constant of the teacher's module, then a helper of its package, changed": [
        ({"k": 0.02, "bonus": 0.0}, {}, [MASTERED]),
        ({"k": 0.2, "bonus": 0.0}, {}, [AGAIN.format("the code of the module my_teachers changed"), MASTERED]),
        ({"k": 0.2, "bonus": 0.1}, {}, [AGAIN.format("the code of the module my_teachers.tuning changed"), MASTERED]),
        ({"k": 0.2, "bonus": 0.1}, {}, [NOT_AGAIN]),
    ],
    "a licence key in env.init, then another": [
        ({"k": 0.02, "bonus": 0.0}, {"licence": LICENCE}, [MASTERED]),
        ({"k": 0.02, "bonus": 0.0}, {"licence": LICENCE + "-2"},
         [AGAIN.format("env.init changed (env.init.licence)"), MASTERED]),
        ({"k": 0.02, "bonus": 0.0}, {"licence": LICENCE + "-2"}, [NOT_AGAIN]),
    ],
}

# RLlib pickles the algorithm's config, env config included, into its own state.
RLLIB_PICKLES = {"algorithm_state.pkl", "policy_state.pkl"}


def write_teachers(lib, k, bonus, pyc=False):
    package = lib / "my_teachers"
    if package.exists():
        for f in package.rglob("*"):
            if f.is_file():
                f.unlink()
    package.mkdir(parents=True, exist_ok=True)
    for name, text in (("__init__", TEACHER.format(k=k)), ("tuning", HELPER.format(bonus=bonus))):
        source = package / f"{name}.py"
        source.write_text(textwrap.dedent(text))
        if pyc:
            # As a package shipped without its sources: the compiled modules in their place.
            py_compile.compile(str(source), cfile=str(package / f"{name}.pyc"), doraise=True)
            source.unlink()


@pytest.mark.parametrize("runs", CASES.values(), ids=CASES)
def test_what_a_checkpoint_records_of_its_training_holds_over_reruns(tmp_path, runs):
    work = tmp_path / "work"
    for teachers, init, said in runs:
        write_teachers(work / "lib", **teachers)
        done = run_driver(work, DRIVER, json.dumps({"teacher": "my_teachers", "cycles": 10, "init": init}),
                          timeout=600)
        log = done.stdout + done.stderr
        for text in said:
            assert text in log, (text, log[-6000:])
        if said == [NOT_AGAIN]:
            assert "Training (" not in log and "in its checkpoint, but" not in log, log[-6000:]
    place = work / "checkpoints" / "reach"
    holding = {str(f.relative_to(place)) for f in place.rglob("*")
               if f.is_file() and LICENCE.encode() in f.read_bytes()}
    assert {os.path.basename(f) for f in holding} <= RLLIB_PICKLES, holding
    assert (place / "orvanta_curriculum.json").is_file()
