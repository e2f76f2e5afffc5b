"""The record of what shaped a skill's training, taken in processes of their
own as reruns take it: the same code digests the same in every process (also
without its source), the code a teacher reaches through its package is
covered and named by module, and env.init is recorded by digest only."""
import json
import os
import py_compile
import shutil
import subprocess
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import pip_installs  # noqa: E402
from driver_runs import PATHS, run_driver  # noqa: E402

from orvanta_train.checkpoint import shaping_record  # noqa: E402

# argv[1]: how the teacher is defined: "exec" (built with exec, no source),
# "module" (the module TEACHER, pkg.teachers by default, under lib/, as
# written there: .py or .pyc only) or "script" (in this script, whose text is
# given on stdin); argv[2]: env.init as JSON; argv[3], when given:
# env.simulator. site/, when there, is on the path after lib/; the folder
# INSTALLED names (lib or site) is where installed packages are
# (site-packages). Prints the record.
RECORD = """
import importlib, json, os, sys
sys.path[:0] = [os.path.abspath("lib")] + ([os.path.abspath("site")] if os.path.isdir("site") else [])
from orvanta_core.agent import Skill
from orvanta_core.config import TrainerConfig
from orvanta_train.checkpoint import shaping_record
from orvanta_train.checkpoint.shaping_record import shaping

if os.environ.get("INSTALLED"):
    installed = shaping_record._installed_roots()
    shaping_record._installed_roots = lambda: (*installed, os.path.realpath(os.environ["INSTALLED"]))

how = sys.argv[1]
if how == "exec":
    space = {"__name__": "built"}
    exec(open("teacher.txt").read(), space)
    Teacher = space["Teacher"]
elif how == "module":
    Teacher = importlib.import_module(os.environ.get("TEACHER", "pkg.teachers")).Teacher
else:
    K = float(os.environ.get("K", "0.02"))
    CYCLES = int(os.environ.get("CYCLES", "10"))  # the run's own, which no teacher reads

    from orvanta_core.agent import SkillTeacher

    class Teacher(SkillTeacher):
        async def compute_reward(self, obs, action, sim_reward):
            return sum([K * w for w in (1.0, 0.5)])

skill = Skill("reach", teacher=Teacher, scenarios=[{"target": [2, 2]}])
simulator = sys.argv[3] if len(sys.argv) > 3 else "orvanta_core.sim.toy:GridReach"
config = TrainerConfig(env={"simulator": simulator, "init": json.loads(sys.argv[2])})
print("RECORD", json.dumps(shaping(skill, config)))
"""

# Nested code of every kind, and a constant set of strings (ordered by the
# process's string hashes).
TEACHER = """
from orvanta_core.agent import SkillTeacher
{imports}
K = {k}


class Teacher(SkillTeacher):
    MODES = frozenset({{"walk", "run", "crawl"}})

    async def compute_reward(self, obs, action, sim_reward):
        scale = lambda v: v * K
        def inner(v):
            return v + {extra}
        return sum([scale(inner(w)) for w in (1.0, 0.5)]) + (action in {{"left", "right", "up"}}){helped}
"""


def record(work, how, init=None, env=None, stdin=False, simulator=None):
    """The record a new process takes (with `env` added to its environment:
    its PYTHONHASHSEED, say), from a script file or fed on `stdin`."""
    sim = [simulator] if simulator else []
    if stdin:
        # Python holds no source for a script fed on stdin.
        done = subprocess.run([sys.executable, "-", how, json.dumps(init or {}), *sim], cwd=work, capture_output=True,
                              text=True, input=PATHS + textwrap.dedent(RECORD), timeout=120,
                              env={**{k: v for k, v in os.environ.items() if k != "PYTHONPATH"}, **(env or {})})
        assert done.returncode == 0, done.stderr[-3000:]
    else:
        done = run_driver(work, RECORD, how, json.dumps(init or {}), *sim, timeout=120, env_vars=env)
    return json.loads(done.stdout.split("RECORD", 1)[1])


def write_package(lib, k=0.02, extra=1, bonus=0.0, helped=True, pyc=False, notes="x = 1", imports="", name="pkg"):
    package = lib / name
    package.mkdir(parents=True, exist_ok=True)
    for f in package.glob("*.py*"):
        f.unlink()
    files = {
        "__init__": "",
        "teachers": TEACHER.format(k=k, extra=extra, imports=("from .tuning import bonus" if helped else "") + imports,
                                   helped=" + bonus()" if helped else ""),
        "tuning": f"def bonus():\n    return {bonus}\n\n\nBONUS = {bonus}\n",
        "notes": notes + "\n",  # in the package, imported by no teacher
    }
    for name, text in files.items():
        source = package / f"{name}.py"
        source.write_text(textwrap.dedent(text))
        if pyc:
            py_compile.compile(str(source), cfile=str(package / f"{name}.pyc"), doraise=True)
            source.unlink()


@pytest.mark.parametrize("how", ["exec", "module .pyc", "script on stdin"])
def test_the_same_code_without_its_source_digests_the_same_in_every_process(tmp_path, how):
    write_package(tmp_path / "lib", pyc=True)
    (tmp_path / "teacher.txt").write_text(textwrap.dedent(TEACHER.format(k=0.02, extra=1, imports="", helped="")))
    kind, stdin = how.split()[0], how == "script on stdin"
    taken = [record(tmp_path, kind, env={"PYTHONHASHSEED": seed}, stdin=stdin) for seed in ("1", "2")]
    assert taken[0] == taken[1]
    assert shaping_record.differences(taken[0], taken[1]) == []
    # Other code is told apart all the same: a constant of the comprehension's
    # inner function.
    write_package(tmp_path / "lib", extra=2, pyc=True)
    (tmp_path / "teacher.txt").write_text(textwrap.dedent(TEACHER.format(k=0.02, extra=2, imports="", helped="")))
    other = record(tmp_path, kind, env={"PYTHONHASHSEED": "1", "K": "0.2"}, stdin=stdin)
    assert shaping_record.differences(taken[0], other) != []


@pytest.mark.parametrize("change, said", [
    ({}, []),
    # Code of the package no teacher imports, and the script's own values.
    ({"notes": "x = 2"}, []),
    ({"k": 0.2}, ["the code of the module pkg.teachers changed"]),
    ({"bonus": 0.1}, ["the code of the module pkg.tuning changed"]),
    ({"k": 0.2, "bonus": 0.1}, ["the code of the modules pkg.teachers and pkg.tuning changed"]),
    # The teacher's own code: named as the teacher, its module not again.
    ({"extra": 2}, ["the code of the teacher pkg.teachers.Teacher changed"]),
    ({"extra": 2, "bonus": 0.1}, ["the code of the teacher pkg.teachers.Teacher changed",
                                  "the code of the module pkg.tuning changed"]),
    ({"helped": False}, ["the code of the teacher pkg.teachers.Teacher changed",
                         "the code of the module pkg.tuning changed"]),
])
def test_code_the_teacher_reaches_through_its_package_is_named_when_it_changes(tmp_path, change, said):
    write_package(tmp_path / "lib")
    before = record(tmp_path, "module")
    assert set(before["modules"]) == {"pkg.teachers", "pkg.tuning"}  # never the SDK, the stdlib or NumPy
    write_package(tmp_path / "lib", **change)
    after = record(tmp_path, "module")
    assert shaping_record.differences(before, after) == said


def write_third_party(lib, scale):
    """A package of someone else's that the teacher imports (NumPy, say)."""
    (lib / "thirdparty").mkdir(parents=True, exist_ok=True)
    (lib / "thirdparty" / "__init__.py").write_text(f"SCALE = {scale}\n")


@pytest.mark.parametrize("change, said", [
    ({"k": 0.2}, ["the code of the module pkg.teachers changed"]),
    ({"bonus": 0.1}, ["the code of the module pkg.tuning changed"]),
    ({"scale": 3}, []),
])
def test_a_teacher_package_installed_as_a_package_is_digested_and_its_third_party_imports_are_not(tmp_path, change,
                                                                                                  said):
    installed = {"INSTALLED": "lib"}
    write_third_party(tmp_path / "lib", 2)
    write_package(tmp_path / "lib", imports="\nimport thirdparty")
    before = record(tmp_path, "module", env=installed)
    assert set(before["modules"]) == {"pkg.teachers", "pkg.tuning"}
    write_third_party(tmp_path / "lib", change.pop("scale", 2))
    write_package(tmp_path / "lib", imports="\nimport thirdparty", **change)
    assert shaping_record.differences(before, record(tmp_path, "module", env=installed)) == said


@pytest.mark.parametrize("installed", [{}, {"INSTALLED": "lib"}], ids=["lib on the path", "lib installed"])
def test_installed_libraries_in_the_namespace_of_the_teachers_package_are_left_out(tmp_path, installed):
    # google is a namespace the installed protobuf shares.
    write_package(tmp_path / "lib", name="google/myteam",
                  imports="\nimport google.protobuf.message\nfrom google.protobuf import json_format")
    taken = record(tmp_path, "module", env={"TEACHER": "google.myteam.teachers", **installed})
    assert set(taken["modules"]) == {"google.myteam.teachers", "google.myteam.tuning"}


def install(work, module, source, bonus):
    """Installs a distribution holding the package `module` (its BONUS =
    `bonus`) with pip into work/site, anew."""
    shutil.rmtree(work / "site", ignore_errors=True)
    pip_installs.install(work, module, f"BONUS = {bonus}\n", source, target=work / "site")


@pytest.mark.parametrize("helper, source, installed, recorded", [
    # Someone else's, in the namespace of the teacher's package (acme.team).
    ("acme.tools", "index", {"INSTALLED": "site"}, False),
    ("acme.tools", "index", {}, False),
    # The user's own, installed from their files.
    ("acme.tools", "wheel", {"INSTALLED": "site"}, True),
    ("acme_rewards", "wheel", {"INSTALLED": "site"}, True),
    ("acme_rewards", "folder", {"INSTALLED": "site"}, True),
    ("acme_rewards", "wheel", {}, True),
], ids=["namespaced from an index", "namespaced from an index into a target folder", "namespaced from a wheel",
        "from a wheel", "from a folder", "from a wheel into a target folder"])
def test_an_installed_distribution_is_the_users_where_pip_installed_it_from_their_files(tmp_path, helper, source,
                                                                                       installed, recorded):
    env = {"TEACHER": "acme.team.teachers", **installed}
    write_package(tmp_path / "lib", name="acme/team", imports=f"\nimport {helper}")
    install(tmp_path, helper, source, 0.0)
    before = record(tmp_path, "module", env=env)
    assert set(before["modules"]) == {"acme.team.teachers", "acme.team.tuning"} | ({helper} if recorded else set())
    install(tmp_path, helper, source, 0.5)
    said = [f"the code of the module {helper} changed"] if recorded else []
    assert shaping_record.differences(before, record(tmp_path, "module", env=env)) == said


SIMULATOR = """
from orvanta_core.sim.toy import GridReach
from {helper} import BONUS


class Walker(GridReach):
    def step(self, action):
        obs, reward, terminated, truncated, info = super().step(action)
        return obs, reward + BONUS, terminated, truncated, info
"""


def write_simulator(lib, bonus=0.0, helper="sims.rewards"):
    (lib / "sims").mkdir(parents=True, exist_ok=True)
    (lib / "sims" / "__init__.py").write_text("")
    (lib / "sims" / "walkers.py").write_text(textwrap.dedent(SIMULATOR.format(helper=helper)))
    (lib / "sims" / "rewards.py").write_text(f"BONUS = {bonus}\n")


def earlier(record):
    """`record` as the version before kept it: no simulator code."""
    return {k: v for k, v in record.items() if k != "simulator_modules"}


@pytest.mark.parametrize("then, now, change, said", [
    ("sims.walkers:Walker", "sims.walkers:Walker", {}, []),
    ("sims.walkers:Walker", "sims.walkers:Walker", {"bonus": 0.5},
     ["the code of the simulator module sims.rewards changed"]),
    # A module the teacher and the simulator share is named once, as the teacher's.
    ("sims.walkers:Walker", "sims.walkers:Walker", {"helper": "pkg.tuning", "package": {"bonus": 0.5}},
     ["the code of the module pkg.tuning changed"]),
    ("sims.walkers:Walker", "orvanta_core.sim.toy:GridReach", {},
     ["the simulator changed ('sims.walkers:Walker' then, 'orvanta_core.sim.toy:GridReach' now)"]),
    # What the package cannot read is compared by its reference alone.
    ("gym:CartPole-v1", "gym:CartPole-v1", {"bonus": 0.5}, []),
    ("orvanta_core.sim.toy:GridReach", "orvanta_core.sim.toy:GridReach", {"earlier": True}, []),
    ("sims.walkers:Walker", "sims.walkers:Walker", {"earlier": True},
     ["its checkpoint does not record the code of its simulator (saved by an earlier version)"]),
], ids=["same", "reward changed", "shared with the teacher", "another simulator", "gym id", "bundled, earlier record",
        "own, earlier record"])
def test_the_users_own_simulator_is_digested_with_its_modules(tmp_path, then, now, change, said):
    helper = change.pop("helper", "sims.rewards")
    write_package(tmp_path / "lib")
    write_simulator(tmp_path / "lib", helper=helper)
    before = record(tmp_path, "module", simulator=then)
    if then.startswith("sims."):
        assert helper in before["simulator_modules"] and "sims.walkers" in before["simulator_modules"]
    else:
        assert before["simulator_modules"] == {}  # the SDK's, or none the package can read
    if change.pop("earlier", False):
        before = earlier(before)
    write_package(tmp_path / "lib", **change.pop("package", {}))
    write_simulator(tmp_path / "lib", helper=helper, **change)
    after = record(tmp_path, "module", simulator=now)
    assert shaping_record.differences(before, after) == said


@pytest.mark.parametrize("env, said", [
    ({"CYCLES": "20"}, []),
    ({"K": "0.2"}, ["the code of the module __main__ changed"]),
])
def test_a_teacher_of_the_script_itself_is_digested_from_what_it_names(tmp_path, env, said):
    before = record(tmp_path, "script")
    after = record(tmp_path, "script", env=env)
    assert list(before["modules"]) == ["__main__"]
    assert shaping_record.differences(before, after) == said


LICENCE = "LK-7f3a-91c2-SECRET"


def landed(record, init):
    """`record` as the version before kept it: env.init's values themselves."""
    old = {k: v for k, v in record.items() if k != "env_init_digests"}
    old["env_init"] = init
    return old


@pytest.mark.parametrize("then, now, said", [
    (lambda r: r, {"seed": 3, "licence": LICENCE}, []),
    (lambda r: r, {"seed": 3.0, "licence": LICENCE}, []),
    (lambda r: r, {"seed": 3, "licence": LICENCE + "2"}, ["env.init changed (env.init.licence)"]),
    (lambda r: r, {"seed": 3}, ["env.init changed (env.init.licence)"]),
    (lambda r: r, {"seed": 3, "licence": LICENCE, "size": 5}, ["env.init changed (env.init.size)"]),
    # Records of the version before, holding the values: compared by value still.
    (lambda r: landed(r, {"seed": 3.0, "licence": LICENCE}), {"seed": 3, "licence": LICENCE}, []),
    (lambda r: landed(r, {"seed": 4, "licence": LICENCE}), {"seed": 3, "licence": LICENCE},
     ["env.init changed (env.init.seed)"]),
    (lambda r: landed(r, None), {"seed": 3}, ["env.init changed"]),
], ids=["same", "respelt", "value changed", "key gone", "key added", "earlier record, same", "earlier record, changed",
        "earlier record, none then"])
def test_env_init_is_recorded_by_digest_and_a_changed_key_named(tmp_path, then, now, said):
    write_package(tmp_path / "lib")
    recorded = record(tmp_path, "module", {"seed": 3, "licence": LICENCE})
    assert LICENCE not in json.dumps(recorded) and "env_init" not in recorded
    current = record(tmp_path, "module", now)
    assert shaping_record.differences(then(recorded), current) == said
