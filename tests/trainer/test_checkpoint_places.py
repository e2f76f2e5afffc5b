"""Where an agent's checkpoints may live, checked before a run starts anything:
nested places (refused for training only), places that hold a damaged
checkpoint, places that cannot be made or written, places another run is
training into (with two real processes), and a damaged record of spaces met
when packaging."""
import os
import pickle
import shutil
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from orvanta_core.agent import (
    Agent,
    Controller,
    PopulationEntry,
    Sensor,
    Skill,
    SkillCoach,
    SkillController,
    SkillCoordinatedPopulation,
    SkillCoordinatedSet,
    SkillSelector,
    SkillTeacher,
)
from orvanta_train.trainer import tutor_core
from orvanta_train.trainer.trainer import Trainer

SRC = Path(tutor_core.__file__).resolve().parents[2]


class Steer(Controller):
    async def compute_action(self, sensors, previous_action):
        return 0


class Journaled(Trainer):
    """A Trainer whose start-up (where Ray starts) is only recorded."""

    started = []

    async def init(self, agent, train_cycles):
        self.started.append(agent.get_name())
        raise SystemExit("past the checks")


@pytest.fixture
def run():
    Journaled.started = []
    yield Journaled
    tutor_core.release_checkpoint_places()


def walker(tmp_path, walk_dir="ck", reach_dir="ck"):
    reach = Skill("reach", teacher=SkillTeacher, checkpoint_directory=tmp_path / reach_dir)
    steer = SkillController("steer", controller=Steer)
    walk = SkillSelector("walk", children=["reach", "steer"], impl=SkillTeacher,
                         checkpoint_directory=tmp_path / walk_dir)
    return Agent("walker", sensors=[Sensor("x")], nodes=[reach, steer, walk], top_skill="walk")


# --- nested places ------------------------------------------------------------------------------

@pytest.mark.parametrize("walk_dir, reach_dir, inner, outer, saver", [
    # children train first: the selector's save would take the child's checkpoint with it
    ("ck", "ck/walk", "[Skill][reach] in '{t}/ck/walk/reach'", "[SkillSelector][walk] in '{t}/ck/walk'", "walk"),
    ("ck/walk", "ck/walk/deep/reach", "[Skill][reach] in '{t}/ck/walk/deep/reach'",
     "[SkillSelector][walk] in '{t}/ck/walk'", "walk"),
    ("ck/reach/walk", "ck", "[SkillSelector][walk] in '{t}/ck/reach/walk'", "[Skill][reach] in '{t}/ck/reach'",
     "reach"),
])
def test_a_checkpoint_inside_another_is_refused_before_training(tmp_path, run, walk_dir, reach_dir, inner, outer,
                                                                saver):
    """Packaging writes nothing: it reads nested places (test_checkpoints_ray)."""
    agent = walker(tmp_path, walk_dir, reach_dir)
    message = (f"Agent 'walker': the checkpoint of {inner} lies inside the checkpoint of {outer}, which each save "
               f"of '{saver}' replaces whole").format(t=tmp_path)
    with pytest.raises(ValueError) as training:
        run().train(agent, 1)
    assert str(training.value).startswith(message)
    assert run.started == [] and not (tmp_path / "ck").exists()


@pytest.mark.parametrize("reach_dir", ["ck/walkers", "ck/walk-old", "elsewhere"])
def test_places_side_by_side_pass(tmp_path, run, reach_dir):
    """A common prefix of text is no nesting."""
    with pytest.raises(SystemExit, match="past the checks"):
        run().train(walker(tmp_path, "ck/walk", reach_dir), 1)
    assert run.started == ["walker"]


def test_members_of_a_coordinated_skill_may_live_inside_its_place(tmp_path, run):
    """Their policies are saved in the coordinated skill's checkpoint; their own
    directory only passes the ONNX models through."""
    kids = [Skill(n, teacher=SkillTeacher, checkpoint_directory=tmp_path / "runs" / "team") for n in ("a", "b")]
    team = SkillCoordinatedSet("team", skills=kids, coach=SkillCoach, checkpoint_directory=tmp_path / "runs")
    crowd = SkillCoordinatedPopulation("crowd", entries=[PopulationEntry("red", kids[0], 2)], coach=SkillCoach,
                                       checkpoint_directory=tmp_path / "runs" / "team")
    agent = Agent("squad", sensors=[Sensor("x")], nodes=[*kids, team], top_skill="team")
    tutor_core.check_training_places(agent)
    # A population's place inside a set's is two checkpoints, one inside the other.
    nested = Agent("squad", sensors=[Sensor("x")], nodes=[*kids, team, crowd], top_skill="team")
    with pytest.raises(ValueError, match=r"checkpoint of \[SkillCoordinatedPopulation\]\[crowd\] in "
                                         r"'.*/runs/team/crowd' lies inside the checkpoint of "
                                         r"\[SkillCoordinatedSet\]\[team\]"):
        tutor_core.check_training_places(nested)


# --- what a place holds -----------------------------------------------------------------------

@pytest.mark.parametrize("description, fault", [
    ("{half", "JSONDecodeError: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    ("", "JSONDecodeError: Expecting value: line 1 column 1 (char 0)"),
    ("[1, 2]", "it holds list, not a JSON object"),
    (None, "IsADirectoryError: [Errno 21] Is a directory: '{place}/rllib_checkpoint.json'"),
], ids=["cut short", "empty", "not an object", "a directory"])
def test_a_place_with_a_damaged_checkpoint_is_refused_before_training(tmp_path, run, description, fault):
    """Training from scratch would replace it at the first save."""
    place = tmp_path / "ck" / "reach"
    place.mkdir(parents=True)
    (place / "algorithm_state.pkl").write_text("state")
    if description is None:
        (place / "rllib_checkpoint.json").mkdir()
    else:
        (place / "rllib_checkpoint.json").write_text(description)
    before = sorted(os.listdir(place))
    with pytest.raises(ValueError) as err:
        run().train(walker(tmp_path, "runs"), 1)
    assert str(err.value) == (f"[Skill][reach] Cannot train into '{place}': its checkpoint looks damaged, "
                              f"'{place}/rllib_checkpoint.json' cannot be read ({fault.format(place=place)}); "
                              "training would start from scratch and replace it. Restore that file, or move the "
                              "checkpoint away.")
    assert run.started == [] and sorted(os.listdir(place)) == before
    assert sorted(os.listdir(place.parent)) == ["reach"]  # no hold left behind


@pytest.mark.parametrize("entry, kind, error, keeps", [
    ("orvanta_curriculum.json/", "a directory", IsADirectoryError, "file"),
    ("orvanta_spaces.pkl/", "a directory", IsADirectoryError, "file"),
    ("policies", "a file", NotADirectoryError, "folder"),
    ("learner", "a symbolic link", FileExistsError, "folder"),
    # The hidden entries a save writes too.
    (".orvanta.lock/", "a directory", IsADirectoryError, "file"),
    (".orvanta.swap/", "a directory", IsADirectoryError, "file"),
    (".orvanta.saving", "a file", NotADirectoryError, "folder"),
    (".orvanta.replaced", "a file", NotADirectoryError, "folder"),
])
def test_a_users_entry_named_like_one_the_save_writes_is_refused_before_training(tmp_path, run, entry, kind, error,
                                                                                 keeps):
    """The first save would refuse it after a whole cycle trained: said
    before Ray starts, once, with the fix."""
    place = tmp_path / "ck" / "reach"
    place.mkdir(parents=True)
    name = entry.rstrip("/")
    if entry.endswith("/"):
        (place / name).mkdir()
    elif kind == "a file":
        (place / name).write_text("mine")
    else:
        (tmp_path / "elsewhere").mkdir()
        (place / name).symlink_to(tmp_path / "elsewhere")
    before = sorted(os.listdir(place))
    with pytest.raises(error) as err:
        run().train(walker(tmp_path, "runs"), 1)
    assert str(err.value) == (f"[Skill][reach] Cannot train into the checkpoint in '{place}': '{place}/{name}' is "
                              f"{kind} of the user's where the checkpoint keeps its {keeps} '{name}'; rename it or "
                              f"move it out of '{place}', and run again")
    assert run.started == [] and sorted(os.listdir(place)) == before


@pytest.mark.parametrize("content", [
    {}, {"rllib_checkpoint.json": "{}", "notes.txt": "mine"}, {"algorithm_state.pkl": "x"},
    # A user's own files and no checkpoint: trained into from scratch, the files kept.
    {".gitkeep": ""}, {"notes.txt": "mine", "sub/": None},
    {"reach.onnx": "model", "orvanta_spaces.pkl": "spaces"},  # an export's leftovers, no RLlib checkpoint
])
def test_an_empty_place_a_checkpoint_or_a_users_files_pass(tmp_path, run, content):
    place = tmp_path / "ck" / "reach"
    place.mkdir(parents=True)
    for name, text in content.items():
        (place / name).mkdir() if name.endswith("/") else (place / name).write_text(text)
    before = sorted(os.listdir(place))
    with pytest.raises(SystemExit, match="past the checks"):
        run().train(walker(tmp_path, "runs"), 1)
    assert run.started == ["walker"] and sorted(os.listdir(place)) == before


# --- places that cannot be made or written ------------------------------------------------------

@pytest.fixture
def immutable():
    """`immutable(path)`: a directory nothing can be written in, root included."""
    marked = []

    def mark(path):
        path.mkdir(parents=True, exist_ok=True)
        if shutil.which("chattr") is None or subprocess.run(["chattr", "+i", str(path)], timeout=60).returncode != 0:
            pytest.skip("no immutable directories here (chattr +i)")
        marked.append(path)
        return path

    yield mark
    for path in marked:
        subprocess.run(["chattr", "-i", str(path)], check=True, timeout=60)


@pytest.mark.parametrize("case", ["read-only parent", "read-only checkpoint", "parent cannot be created"])
def test_a_place_that_cannot_be_made_or_written_is_refused_before_ray(tmp_path, run, immutable, case):
    if case == "read-only parent":
        directory = immutable(tmp_path / "ro")
        blocked, where = directory / "reach", f"nothing can be written in '{directory}'"
    elif case == "read-only checkpoint":
        (tmp_path / "ro" / "reach").mkdir(parents=True)
        (tmp_path / "ro" / "reach" / "rllib_checkpoint.json").write_text("{}")
        directory = tmp_path / "ro"
        blocked = immutable(directory / "reach")
        where = f"nothing can be written in '{blocked}'"
    else:
        directory = Path("/sys/no-such-place")  # no one, root included, makes directories here
        blocked, where = directory / "reach", f"the directory '{directory}' cannot be created"
    agent = walker(tmp_path, "runs", str(directory))
    with pytest.raises(OSError) as err:
        run().train(agent, 1)
    assert str(err.value).startswith(f"[Skill][reach] Cannot train into the checkpoint in '{blocked}': {where} (")
    assert run.started == []
    assert not (tmp_path / "runs").exists()  # the holds taken before were let go, with their directories


# --- two runs, one place ------------------------------------------------------------------------

RUN = textwrap.dedent("""
    import sys, time
    from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher
    from orvanta_train.trainer.trainer import Trainer

    class Run(Trainer):
        async def init(self, agent, train_cycles):  # where Ray would start
            print("PAST THE CHECKS", flush=True)
            if sys.argv[2] == "stay":
                time.sleep(120)
            raise SystemExit(0)

    skill = Skill("reach", teacher=SkillTeacher, checkpoint_directory=sys.argv[1])
    agent = Agent("walker", sensors=[Sensor("x")], nodes=[skill], top_skill="reach")
    try:
        Run().train(agent, 1)
    except RuntimeError as e:
        print("REFUSED", e, flush=True)
""")


def start(place, mode):
    return subprocess.Popen([sys.executable, "-c", RUN, str(place), mode], stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=str(SRC)))


def finished(proc):
    out, _ = proc.communicate(timeout=120)
    return out


def test_a_second_run_into_a_held_place_is_refused_and_a_dead_holder_holds_nothing(tmp_path):
    first = start(tmp_path / "ck", "stay")
    try:
        assert first.stdout.readline().strip() == "PAST THE CHECKS"
        second = finished(start(tmp_path / "ck", "leave"))
        assert second.startswith(f"REFUSED [Skill][reach] Cannot train into the checkpoint in '{tmp_path}/ck/reach': "
                                 f"process {first.pid} (python")
        assert "PAST THE CHECKS" not in second and f"its hold is '{tmp_path}/ck/.reach.hold'" in second
        first.send_signal(signal.SIGKILL)  # its hold stays on disk, and holds nothing
        first.wait(30)
    finally:
        if first.poll() is None:
            first.kill()
        first.stdout.close()
    assert (tmp_path / "ck" / ".reach.hold").exists()
    assert finished(start(tmp_path / "ck", "leave")) == "PAST THE CHECKS\n"
    assert os.listdir(tmp_path / "ck") == []  # the run that ended let go of its hold


def test_a_run_leaves_no_hold_nor_directory_behind(tmp_path, run):
    agent = walker(tmp_path, "runs")
    for _ in range(2):
        with pytest.raises(SystemExit):
            run().train(agent, 1)
    assert run.started == ["walker", "walker"]
    assert sorted(os.listdir(tmp_path)) == []  # holds let go when each run ended, with the directories made


# --- a damaged record of spaces ----------------------------------------------------------------

@pytest.mark.parametrize("damage, fault", [
    (lambda good: good[: len(good) // 2], "UnpicklingError: pickle data was truncated"),
    (lambda good: b"not a pickle at all", "UnpicklingError"),
    (lambda good: pickle.dumps(["agent", "nodes"]), "it holds list, not the record of the skills' spaces"),
    (lambda good: pickle.dumps({"agent": None, "nodes": {"reach": 3}}), "it holds dict, not the record"),
])
def test_packaging_from_a_damaged_record_of_spaces_names_the_file_and_the_checkpoint(tmp_path, damage, fault):
    place = tmp_path / "ck" / "reach"
    place.mkdir(parents=True)
    good = pickle.dumps({"agent": None, "nodes": {"reach": {"sim_sensor_space": None, "action_space": None}}})
    (place / "orvanta_spaces.pkl").write_bytes(damage(good))
    skill = Skill("reach", teacher=SkillTeacher, checkpoint_directory=tmp_path / "ck")
    agent = Agent("walker", sensors=[Sensor("x")], nodes=[skill], top_skill="reach")
    with pytest.raises(ValueError) as err:
        Trainer().package(agent)
    assert str(err.value).startswith(f"Cannot read the spaces kept by the checkpoint in '{place}': "
                                     f"'{place}/orvanta_spaces.pkl' is damaged ({fault}")
