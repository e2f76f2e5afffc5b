"""What shaped a skill's training is compared wherever the user's code lives,
over reruns of one script as a user runs them (a Ray of its own, simulator
processes): a teacher package installed into site-packages, its constant
changed in the installed file, the user's own simulator module, its reward
changed, and a helper package of the user's installed from a wheel, changed,
each train a mastered skill again naming the module, while an upgraded library
in the namespace the teacher's package shares (google, beside protobuf) does
not; a large env.init is digested once per key in a run, whatever its number of
keys."""
import json
import os
import shutil
import sys
import sysconfig
import textwrap
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import pip_installs  # noqa: E402
from driver_runs import SRC, run_driver  # noqa: E402

pytestmark = pytest.mark.ray

# argv[1]: {"teacher": the module of class Teacher, "simulator", "cycles", "keys"
# (how many keys env.init holds)}. Prints how many env.init digests the run took.
DRIVER = """
import hashlib, importlib, json, os, sys
sys.path.insert(0, os.path.abspath("lib"))
import new_user_agents as agents
from orvanta_train.trainer.trainer import Trainer

slow = hashlib.pbkdf2_hmac
digests = []


def counted(*args, **kwargs):
    digests.append(1)
    return slow(*args, **kwargs)


hashlib.pbkdf2_hmac = counted
case = json.loads(sys.argv[1])
init = {**agents.INIT, **{f"option_{i}": i * 0.5 for i in range(case.get("keys", 3) - len(agents.INIT))}}
agent = agents.walker("checkpoints", teacher=importlib.import_module(case["teacher"]).Teacher)
config = {"env": {"simulator": case.get("simulator", agents.GRID), "init": init},
          "trainer": {"custom_modules": ["new_user_agents"]},
          "active_working_directory": os.path.abspath("run")}
trainer = Trainer(config)
try:
    trainer.train(agent, case["cycles"])
finally:
    trainer.close()
print("DIGESTS", len(digests))
"""

# Always succeeds, so the skill masters its two scenarios within a few cycles;
# its reward comes through a constant of its module and a BONUS of `imports`.
TEACHER = """
from new_user_agents import WalkTeacher
{imports}
K = {k}


class Teacher(WalkTeacher):
    async def compute_success_criteria(self, obs, action):
        return True

    async def compute_reward(self, obs, action, sim_reward):
        return K + BONUS + sim_reward
"""

# The user's own simulator: GridReach with a reward of its module's.
SIMULATOR = """
from orvanta_core.sim.toy import GridReach

BONUS = {bonus}


class Walker(GridReach):
    def step(self, action):
        obs, reward, terminated, truncated, info = super().step(action)
        return obs, reward + BONUS, terminated, truncated, info
"""

NEVER = """
from new_user_agents import WalkTeacher


class Teacher(WalkTeacher):
    async def compute_success_criteria(self, obs, action):
        return False
"""

MASTERED = "has mastered every scenario!"
NOT_AGAIN = "[Skill][reach] mastered every scenario in its checkpoint: not trained again"
AGAIN = "[Skill][reach] mastered every scenario in its checkpoint, but {}: trained again"


def write_module(folder, name, text):
    package = folder.joinpath(*name.split("."))
    shutil.rmtree(package, ignore_errors=True)
    package.mkdir(parents=True)
    (package / "__init__.py").write_text(textwrap.dedent(text))


PREFIX = "orvanta_test_teachers_"


@pytest.fixture
def installed():
    """Where a package is installed (the venv's site-packages, as `pip install .`
    puts it), and the name of one installed there for this test alone, removed after."""
    site = Path(sysconfig.get_paths()["purelib"])
    for left in site.glob(f"{PREFIX}*"):  # by a run killed before its teardown
        shutil.rmtree(left, ignore_errors=True)
    name = f"{PREFIX}{uuid.uuid4().hex[:8]}"
    yield site, name
    shutil.rmtree(site / name, ignore_errors=True)


DISTS = "orvanta_test_dists_"


@pytest.fixture
def distributions():
    """The name of a distribution pip installs into the venv for this test
    alone (by pip_installs.install, as itself or in the google namespace
    beside protobuf), removed after."""
    site = Path(sysconfig.get_paths()["purelib"])

    def remove():
        for left in [*site.glob(f"{DISTS}*"), *site.glob(f"google/{DISTS}*")]:
            shutil.rmtree(left, ignore_errors=True)
    remove()  # left by a run killed before its teardown
    yield f"{DISTS}{uuid.uuid4().hex[:8]}"
    remove()


# Each run: the teacher's constant, the simulator's bonus and the helper's
# (a distribution installed into the venv), and what its log says.
CASES = {
    "a teacher package installed into site-packages, its constant changed in the installed file": (
        "installed", [
            ({"k": 0.02, "bonus": 0.0}, [MASTERED]),
            ({"k": 0.2, "bonus": 0.0}, [AGAIN.format("the code of the module {teachers} changed"), MASTERED]),
            ({"k": 0.2, "bonus": 0.0}, [NOT_AGAIN]),
        ]),
    "the user's simulator module, its reward changed": (
        "lib", [
            ({"k": 0.02, "bonus": 0.0}, [MASTERED]),
            ({"k": 0.02, "bonus": 0.5}, [AGAIN.format("the code of the simulator module my_sims changed"),
                                         MASTERED]),
            ({"k": 0.02, "bonus": 0.5}, [NOT_AGAIN]),
        ]),
    "a teacher in the google namespace beside protobuf, a library of the namespace from an index upgraded": (
        "namespace", [
            ({"k": 0.02, "bonus": 0.0, "helper": 0.0}, [MASTERED]),
            ({"k": 0.02, "bonus": 0.0, "helper": 0.5}, [NOT_AGAIN]),
        ]),
    "a helper package of the user's installed from a local wheel, its reward changed": (
        "wheel", [
            ({"k": 0.02, "bonus": 0.0, "helper": 0.0}, [MASTERED]),
            ({"k": 0.02, "bonus": 0.0, "helper": 0.5}, [AGAIN.format("the code of the module {helper} changed"),
                                                        MASTERED]),
            ({"k": 0.02, "bonus": 0.0, "helper": 0.5}, [NOT_AGAIN]),
        ]),
}

# The modules each case's record holds: never protobuf or another library of
# the namespace.
RECORDED = {"installed": {"{teachers}", "new_user_agents"}, "lib": {"{teachers}", "new_user_agents"},
            "namespace": {"{teachers}", "new_user_agents"}, "wheel": {"{teachers}", "new_user_agents", "{helper}"}}


@pytest.mark.parametrize("where, runs", CASES.values(), ids=CASES)
def test_a_change_of_the_users_code_wherever_it_lives_trains_a_mastered_skill_again(tmp_path, installed,
                                                                                     distributions, where, runs):
    work = tmp_path / "work"
    site, name = installed
    teachers, folder = (name, site) if where == "installed" else ("my_teachers", work / "lib")
    helper, source, imports = None, None, "BONUS = 0.0"
    if where == "namespace":
        teachers, helper, source = f"google.{name}", f"google.{distributions}", "index"
        imports = f"from google.protobuf import message  # noqa: F401\nfrom {helper} import BONUS"
    elif where == "wheel":
        helper, source, imports = distributions, "wheel", f"from {distributions} import BONUS"
    # The simulator processes import the user's simulator as the driver does.
    paths = os.pathsep.join([str(work / "lib"), str(SRC)])
    for values, said in runs:
        write_module(folder, teachers, TEACHER.format(k=values["k"], imports=imports))
        write_module(work / "lib", "my_sims", SIMULATOR.format(bonus=values["bonus"]))
        if helper:
            work.mkdir(parents=True, exist_ok=True)
            pip_installs.install(work, helper, f"BONUS = {values['helper']}\n", source, name=distributions)
        case = {"teacher": teachers, "simulator": "my_sims:Walker", "cycles": 10}
        done = run_driver(work, DRIVER, json.dumps(case), timeout=600, env_vars={"PYTHONPATH": paths})
        log = done.stdout + done.stderr
        for text in said:
            assert text.format(teachers=teachers, helper=helper) in log, (text, log[-6000:])
        if said == [NOT_AGAIN]:
            assert "Training (" not in log and "in its checkpoint, but" not in log, log[-6000:]
    record = json.loads((work / "checkpoints" / "reach" / "orvanta_curriculum.json").read_text())["shaping"]
    assert set(record["modules"]) == {m.format(teachers=teachers, helper=helper) for m in RECORDED[where]}


@pytest.mark.parametrize("keys", [3, 300])
def test_each_env_init_key_is_digested_once_in_a_run_whatever_their_number(tmp_path, keys):
    # Never masters: a save after each of its cycles.
    write_module(tmp_path / "lib", "my_teachers", NEVER)
    done = run_driver(tmp_path, DRIVER, json.dumps({"teacher": "my_teachers", "cycles": 3, "keys": keys}),
                      timeout=600, env_vars={"PYTHONPATH": os.pathsep.join([str(tmp_path / "lib"), str(SRC)])})
    log = done.stdout + done.stderr
    assert log.count("Training (") == 3, log[-6000:]
    assert f"DIGESTS {keys}\n" in done.stdout, done.stdout[-2000:]
