"""What users keep in a skill's checkpoint place beside the checkpoint (logs,
datasets, notes, a serving process loading the model from a shared volume)
stays where they put it, whatever runs beside the saves: real saving, loading
and writing processes, a real pid namespace, a real mount, real RLlib
checkpoints (two versions of one trained skill, saved in turn)."""
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from tutor_helpers import (  # noqa: E402
    GRID_SIM,
    ReachTeacher,
    grid_sensors,
    helpers_by_value,  # noqa: F401  (fixture)
    run_config,
    small_options,
    start_manager,
    stop_manager,
)

from orvanta_core.agent import Agent, Skill, SkillTeacher  # noqa: E402
from orvanta_train.model import maskednet  # noqa: E402
from orvanta_train.trainer import tutor_core  # noqa: E402
from orvanta_train.trainer.make_tutor import make_tutor  # noqa: E402

pytestmark = pytest.mark.ray

SRC = Path(tutor_core.__file__).resolve().parents[2]
GRID_INIT = {"size": 4, "max_steps": 50, "action_mask": True, "seed": 3}
# What a save writes in the place; the package's own hidden entries start with ".orvanta.".
SAVED = {"rllib_checkpoint.json", "algorithm_state.pkl", "policies", "learner", "orvanta_spaces.pkl",
         "orvanta_curriculum.json"}
NAMESPACE = ["unshare", "--user", "--map-root-user"]

# Saves the skill "reach" into the place under argv[1] (its parent directory)
# argv[3] times (-1: until the file $SAVER_STOP exists): each save writes one
# of two real RLlib checkpoints (argv[2]), in turn, as an algorithm's save
# would, and the package's records, numbered by the save (`iteration`).
# SAVER_STALL=1: every save stops in its middle (once RLlib's files are
# written, while the save walks the old checkpoint), says "STALLED" and waits
# to be killed; SAVER_STALL=<path>: waits there until that file exists.
SAVER = textwrap.dedent("""
    import json, os, shutil, sys, time
    from types import SimpleNamespace
    from orvanta_core.agent import Skill, SkillTeacher
    from orvanta_train.trainer.tutor_core import SkillTrainerBase

    parent, sources, saves = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3])
    first = int(sys.argv[4]) if len(sys.argv) > 4 else 0

    class Copying:
        def __init__(self):
            self.iteration = first

        def get_policy(self):
            return SimpleNamespace(get_weights=lambda: {"w": [0.0]})

        def save(self, checkpoint_dir):
            self.iteration += 1
            shutil.copytree(sources[self.iteration % 2], checkpoint_dir,
                            ignore=shutil.ignore_patterns(".orvanta.*", "orvanta_curriculum.json"))

    if os.environ.get("SAVER_STALL"):
        real_walk = os.walk

        def walk(top, *args, **kwargs):
            levels = real_walk(top, *args, **kwargs)
            level = next(levels, None)
            if level is None:
                return
            yield level
            print("STALLED", os.getpid(), flush=True)
            go_on = os.environ["SAVER_STALL"]
            for _ in range(6000):
                if go_on != "1" and os.path.exists(go_on):
                    break
                time.sleep(0.1)
            yield from levels

        os.walk = walk

    class Trainer(SkillTrainerBase):
        def create_or_restore_ray_algo(self): pass
        def export(self): self.export_algo()
        def export_to_onnx(self): pass

    skill = Skill("reach", teacher=SkillTeacher, checkpoint_directory=parent)
    t = Trainer(None, skill, None)
    t.algo = Copying()
    stop = os.environ.get("SAVER_STOP")
    done = 0
    while done != saves and not (stop and os.path.exists(stop)):
        t.export()
        done += 1
        print("SAVED", t.algo.iteration, flush=True)
""")

# Loads the skill "reach" of the place under argv[1] with the inference loader,
# again and again for argv[2] seconds (at least once), and says what the loads gave.
LOADER = textwrap.dedent("""
    import hashlib, json, os, sys, time
    import numpy as np
    from orvanta_core.agent import Skill, SkillTeacher
    from orvanta_train.model import maskednet

    def digest(policy):
        weights, h = policy.get_weights(), hashlib.sha256()
        for key in sorted(weights):
            h.update(key.encode())
            h.update(np.asarray(weights[key]).tobytes())
        return h.hexdigest()

    skill = Skill("reach", teacher=SkillTeacher, checkpoint_directory=sys.argv[1])
    end, digests, errors = time.monotonic() + float(sys.argv[2]), [], []
    while True:  # at least once
        try:
            digests.append(digest(maskednet.create_model_from_skill(skill)))
        except Exception as e:
            errors.append(f"{type(e).__name__}: {e}")
        if time.monotonic() >= end:
            break
    print("RESULT", json.dumps({"digests": sorted(set(digests)), "loads": len(digests), "errors": errors[:3],
                                "failed": len(errors), "pid": os.getpid()}), flush=True)
""")

# Writes a file per step into the folder argv[1] until the file argv[2] exists,
# as a logger would; says how many it wrote and what failed.
WRITER = textwrap.dedent("""
    import json, os, sys, time
    folder, stop = sys.argv[1], sys.argv[2]
    written, errors = 0, []
    while not os.path.exists(stop):
        try:
            with open(os.path.join(folder, f"step-{written:06d}.txt"), "x") as f:
                f.write(str(written))
            written += 1
        except OSError as e:
            errors.append(f"{type(e).__name__}: {e}")
            time.sleep(0.001)
    print("RESULT", json.dumps({"written": written, "errors": errors[:3], "failed": len(errors)}), flush=True)
""")

# Deletes the file argv[1] again and again until the file argv[2] exists, as a
# user clearing what looks like a stale lock would; says how often it did.
DELETER = textwrap.dedent("""
    import json, os, sys, time
    path, stop = sys.argv[1], sys.argv[2]
    deleted = 0
    while not os.path.exists(stop):
        try:
            os.unlink(path)
            deleted += 1
        except FileNotFoundError:
            pass
        time.sleep(0.002)
    print("RESULT", json.dumps({"deleted": deleted}), flush=True)
""")


def digest(policy):
    weights, h = policy.get_weights(), hashlib.sha256()
    for key in sorted(weights):
        h.update(key.encode())
        h.update(np.asarray(weights[key]).tobytes())
    return h.hexdigest()


def reach_agent(directory):
    skill = Skill("reach", teacher=ReachTeacher, scenarios=[{"target": [3, 3]}],
                  skill_config=small_options(cycles=1), checkpoint_directory=str(directory))
    return Agent("walker", sensors=grid_sensors(), nodes=[skill], top_skill="reach"), skill


def train_once(directory, config):
    agent, skill = reach_agent(directory)
    tutor = make_tutor(agent, skill, config)
    try:
        tutor.train()
    finally:
        if tutor.algo is not None:
            tutor.algo.stop()


@pytest.fixture(scope="module")
def versions(ray_local, helpers_by_value, tmp_path_factory):  # noqa: F811
    """Two real checkpoints of the skill "reach" (one cycle, then a second one
    resumed from it), and the digest of the policy each holds."""
    work = tmp_path_factory.mktemp("versions")
    manager, _ = start_manager(ray_local, GRID_SIM, GRID_INIT, work / "sims")
    config = run_config(GRID_SIM, GRID_INIT, work)
    try:
        train_once(work / "ck", config)
        shutil.copytree(work / "ck" / "reach", work / "a" / "reach")
        train_once(work / "ck", config)
        shutil.copytree(work / "ck" / "reach", work / "b" / "reach")
    finally:
        stop_manager(ray_local, manager)
    sources = [str(work / "a" / "reach"), str(work / "b" / "reach")]
    digests = [loaded(work / v) for v in ("a", "b")]
    assert digests[0] != digests[1]
    return sources, digests


def env(**extra):
    return dict(os.environ, PYTHONPATH=str(SRC), **extra)


def saver(parent, sources, saves, *, first=0, prefix=(), **extra):
    return subprocess.Popen([*prefix, sys.executable, "-c", SAVER, str(parent), json.dumps(sources), str(saves),
                             str(first)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env(**extra))


def finished(proc, timeout=240):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def result(out):
    return json.loads(out.split("RESULT ", 1)[1])


def stalled_pid(proc):
    """The pid (as this process sees it) of a saver that says it stalled; the
    saver runs as `proc` or as its only child (in a pid namespace of its own)."""
    line = proc.stdout.readline()
    assert line.startswith("STALLED"), line + proc.stderr.read()[-3000:]
    children = Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()
    return int(children[0]) if children else proc.pid


def kill_stalled(proc):
    os.kill(stalled_pid(proc), signal.SIGKILL)
    proc.wait(30)
    proc.stdout.close()
    proc.stderr.close()


def users(place, folders=40):
    """The user's things in a place: folders of logs, a loose note, a link."""
    for i in range(folders):
        (place / f"user-{i:02d}").mkdir(parents=True)
        (place / f"user-{i:02d}" / "log.txt").write_text(f"log {i}")
    (place / "notes.txt").write_text("mine")
    (place / "latest").symlink_to("user-00/log.txt")


def user_tree(place):
    """Every entry of the place that a save does not write, with its content."""
    out = {}
    for root, dirs, files in os.walk(place):
        rel = os.path.relpath(root, place)
        if rel == ".":
            dirs[:] = [d for d in dirs if d not in SAVED and not d.startswith(".orvanta.")]
            files = [f for f in files if f not in SAVED and not f.startswith(".orvanta.")]
        for name in dirs + files:
            path = os.path.join(root, name)
            key = os.path.normpath(os.path.join(rel, name))
            out[key] = ("link", os.readlink(path)) if os.path.islink(path) else (
                ("dir",) if os.path.isdir(path) else ("file", Path(path).read_text()))
    return out


def loaded(parent):
    skill = Skill("reach", teacher=SkillTeacher, checkpoint_directory=str(parent))
    return digest(maskednet.create_model_from_skill(skill))


def record(place):
    return json.loads((place / "orvanta_curriculum.json").read_text())


# --- the cases ---------------------------------------------------------------------------------

def loader_in_another_pid_namespace(tmp_path, sources, digests):
    """A serving process in another container loads the model while training
    saves: once in the middle of a save, then for seconds beside saves in a loop."""
    parent, place = tmp_path / "ck", tmp_path / "ck" / "reach"
    assert finished(saver(parent, sources, 1))[0] == 0
    users(place)
    before = user_tree(place)
    go_on = tmp_path / "go-on"
    stalled = saver(parent, sources, 1, first=1, SAVER_STALL=str(go_on))
    stalled_pid(stalled)
    once = subprocess.run([*NAMESPACE, "--pid", "--fork", "--mount-proc", sys.executable, "-c", LOADER,
                           str(parent), "0.01"], capture_output=True, text=True, timeout=240, env=env())
    go_on.touch()
    assert finished(stalled)[0] == 0
    assert once.returncode == 0 and result(once.stdout)["digests"] == [digests[1]], once.stderr[-3000:]
    assert user_tree(place) == before and record(place)["cycles"] == 2
    stop = tmp_path / "stop"
    saving = saver(parent, sources, -1, SAVER_STOP=str(stop))
    loading = subprocess.run([*NAMESPACE, "--pid", "--fork", "--mount-proc", sys.executable, "-c", LOADER,
                              str(parent), "6"], capture_output=True, text=True, timeout=240, env=env())
    stop.touch()
    code, out, err = finished(saving)
    assert code == 0, err[-3000:]
    assert loading.returncode == 0, loading.stderr[-3000:]
    loads = result(loading.stdout)
    assert loads["pid"] == 1  # in a pid namespace of its own
    assert loads["failed"] == 0 and loads["loads"] > 0, loads
    assert set(loads["digests"]) <= set(digests)
    assert out.count("SAVED") > 2
    return before


def folder_made_again_after_a_killed_save(tmp_path, sources, digests):
    """The user's program starts again after a save was killed in its middle
    and writes into its "logs" again, making it if need be."""
    parent, place = tmp_path / "ck", tmp_path / "ck" / "reach"
    assert finished(saver(parent, sources, 1))[0] == 0
    users(place, folders=3)
    (place / "logs").mkdir()
    (place / "logs" / "run-1.txt").write_text("first run")
    kill_stalled(saver(parent, sources, 1, first=1, SAVER_STALL="1"))
    (place / "logs").mkdir(exist_ok=True)
    (place / "logs" / "run-2.txt").write_text("second run")
    before = user_tree(place)
    assert loaded(parent) == digests[1]  # the checkpoint of the first save, whole
    assert finished(saver(parent, sources, 1, first=1))[0] == 0
    assert loaded(parent) == digests[0] and record(place)["cycles"] == 2
    return before


def pid_of_a_killed_save_taken_by_a_live_process(tmp_path, sources, digests):
    """A save killed in its middle in a pid namespace, where it was process 1:
    that pid is a live process here (init) for as long as the machine runs."""
    parent, place = tmp_path / "ck", tmp_path / "ck" / "reach"
    assert finished(saver(parent, sources, 1))[0] == 0
    users(place, folders=3)
    before = user_tree(place)
    proc = saver(parent, sources, 1, first=1, prefix=[*NAMESPACE, "--pid", "--fork"], SAVER_STALL="1")
    kill_stalled(proc)
    assert user_tree(place) == before and loaded(parent) == digests[1]
    assert finished(saver(parent, sources, 1, first=1))[0] == 0
    assert loaded(parent) == digests[0] and record(place)["cycles"] == 2
    return before


def folder_named_like_a_file_the_save_writes(tmp_path, sources, digests):
    """The save stops before anything changes, naming the folder and the fix."""
    parent, place = tmp_path / "ck", tmp_path / "ck" / "reach"
    assert finished(saver(parent, sources, 1))[0] == 0
    (place / "orvanta_curriculum.json").unlink()  # as an earlier version left the checkpoint
    (place / "orvanta_curriculum.json").mkdir()
    (place / "orvanta_curriculum.json" / "plan.txt").write_text("mine")
    users(place, folders=3)
    before = user_tree(place)
    checkpoint = {p: (place / p).read_bytes() for p in ("rllib_checkpoint.json", "orvanta_spaces.pkl")}
    code, _, err = finished(saver(parent, sources, 1, first=1))
    assert code != 0
    assert (f"IsADirectoryError: [Skill][reach] The save into '{place}' failed: '{place}/orvanta_curriculum.json' "
            "is a directory of the user's where the checkpoint keeps its file 'orvanta_curriculum.json'; rename it "
            f"or move it out of '{place}', and the next save goes ahead; the checkpoint there is left as it was"
            ) in err
    assert {p: (place / p).read_bytes() for p in checkpoint} == checkpoint
    assert (place / "orvanta_curriculum.json" / "plan.txt").read_text() == "mine"
    assert loaded(parent) == digests[1]
    return before


def program_writing_into_a_folder_of_the_place(tmp_path, sources, digests):
    """A logger writes a file per step into "<place>/logs" while training saves."""
    parent, place = tmp_path / "ck", tmp_path / "ck" / "reach"
    assert finished(saver(parent, sources, 1))[0] == 0
    (place / "logs").mkdir()
    stop = tmp_path / "stop"
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(place / "logs"), str(stop)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    code, out, err = finished(saver(parent, sources, 100))
    stop.touch()
    _, written, werr = finished(writer)
    assert code == 0, err[-3000:]
    wrote = result(written)
    assert wrote["failed"] == 0 and wrote["written"] > 0, (wrote, werr[-2000:])
    assert sorted(os.listdir(place / "logs")) == [f"step-{i:06d}.txt" for i in range(wrote["written"])]
    assert out.count("SAVED") == 100
    return user_tree(place)


def mount_point_in_the_place(tmp_path, sources, digests):
    """A dataset mounted at "<place>/dataset": the saves of one process, all of
    them, run in the mount namespace that holds the mount."""
    parent, place = tmp_path / "ck", tmp_path / "ck" / "reach"
    assert finished(saver(parent, sources, 1))[0] == 0
    users(place, folders=3)
    before = user_tree(place)
    (place / "dataset").mkdir()
    check = ("import json, os, sys; d = sys.argv[1]; print('RESULT', json.dumps({'mount': os.path.ismount(d), "
             "'files': {f: open(os.path.join(d, f)).read() for f in sorted(os.listdir(d))}}))")
    script = textwrap.dedent(f"""
        set -e
        mount -t tmpfs dataset {place}/dataset
        for i in 1 2 3; do echo "sample $i" > {place}/dataset/sample-$i.txt; done
        {sys.executable} -c "$SAVER" {parent} '{json.dumps(sources)}' 4 1
        {sys.executable} -c "$CHECK" {place}/dataset
    """)
    done = subprocess.run([*NAMESPACE, "--mount", "sh", "-c", script], capture_output=True, text=True,
                          timeout=240, env=env(SAVER=SAVER, CHECK=check))
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-3000:]
    assert done.stdout.count("SAVED") == 4
    assert result(done.stdout) == {"mount": True, "files": {f"sample-{i}.txt": f"sample {i}\n" for i in (1, 2, 3)}}
    assert os.listdir(place / "dataset") == []  # the mount was the namespace's own
    assert loaded(parent) == digests[1] and record(place)["cycles"] == 5
    return before | {"dataset": ("dir",)}


def lock_file_deleted_while_runs_save(tmp_path, sources, digests):
    """The place's lock file deleted again and again while two runs save into
    the place and a serving process loads from it: the saves still run one at
    a time, and every load reads one whole checkpoint."""
    parent, place = tmp_path / "ck", tmp_path / "ck" / "reach"
    assert finished(saver(parent, sources, 1))[0] == 0
    users(place, folders=3)
    before = user_tree(place)
    stop = tmp_path / "stop"
    savers = [saver(parent, sources, -1, SAVER_STOP=str(stop)) for _ in range(2)]
    deleter = subprocess.Popen([sys.executable, "-c", DELETER, str(place / ".orvanta.lock"), str(stop)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    loading = subprocess.run([sys.executable, "-c", LOADER, str(parent), "8"], capture_output=True, text=True,
                             timeout=240, env=env())
    stop.touch()
    for proc in savers:
        code, out, err = finished(proc)
        assert code == 0, err[-3000:]
        assert out.count("SAVED") > 1
    assert result(finished(deleter)[1])["deleted"] > 10
    assert loading.returncode == 0, loading.stderr[-3000:]
    loads = result(loading.stdout)
    assert loads["failed"] == 0 and loads["loads"] > 0, loads
    assert set(loads["digests"]) <= set(digests)
    # The next save makes the lock again.
    assert finished(saver(parent, sources, 1, first=record(place)["cycles"]))[0] == 0
    return before


CASES = {
    "a loader in another pid namespace": loader_in_another_pid_namespace,
    "a folder made again after a killed save": folder_made_again_after_a_killed_save,
    "the pid of a killed save taken by a live process": pid_of_a_killed_save_taken_by_a_live_process,
    "a folder named like a file the save writes": folder_named_like_a_file_the_save_writes,
    "a program writing into a folder of the place": program_writing_into_a_folder_of_the_place,
    "a mount point in the place": mount_point_in_the_place,
    "a lock file deleted while runs save": lock_file_deleted_while_runs_save,
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_every_user_file_stays_where_the_user_put_it(tmp_path, versions, case):
    sources, digests = versions
    before = case(tmp_path, sources, digests)
    place = tmp_path / "ck" / "reach"
    assert user_tree(place) == before
    # Nothing of a save is left beside the place, nor inside it but its lock.
    assert os.listdir(tmp_path / "ck") == ["reach"]
    assert sorted(n for n in os.listdir(place) if n.startswith(".")) == [".orvanta.lock"]


def test_random_kills_during_saves_leave_a_loadable_checkpoint_and_every_user_file(tmp_path, versions):
    """A saver killed at a random moment of its saves, again and again: each
    time the loader reads the checkpoint of the last save or of the one cut
    short, whole, and every user file is in place; the next save goes on."""
    sources, digests = versions
    parent, place = tmp_path / "ck", tmp_path / "ck" / "reach"
    assert finished(saver(parent, sources, 1))[0] == 0
    users(place)
    before = user_tree(place)
    rng = random.Random(51)
    agent, _ = reach_agent(parent)
    saved = 1
    cut_short = {False: 0, True: 0}  # kills whose save was taken back, or taken forward
    for _ in range(20):
        proc = saver(parent, sources, -1, first=saved, SAVER_STOP=str(tmp_path / "never"))
        assert proc.stdout.readline().startswith("SAVED")  # it saved once: now kill it anywhere in the next saves
        time.sleep(rng.uniform(0, 0.4))
        proc.send_signal(signal.SIGKILL)
        proc.wait(30)
        out = proc.stdout.read()
        proc.stdout.close()
        proc.stderr.close()
        last = saved + 1 + out.count("SAVED")  # the last save that completed
        beside = loaded(parent)  # before anything completes or rolls back the one cut short
        assert user_tree(place) == before
        # A training run taking the place over ends the save cut short: the
        # checkpoint is then the last save's or the cut-short one's, and the
        # very one the loader read.
        tutor_core.hold_checkpoint_places(agent)
        tutor_core.release_checkpoint_places()
        saved = record(place)["cycles"]
        assert saved in (last, last + 1) and loaded(parent) == beside == digests[saved % 2]
        assert user_tree(place) == before
        cut_short[saved == last + 1] += 1
    assert finished(saver(parent, sources, 1, first=saved))[0] == 0
    assert record(place)["cycles"] == saved + 1 and loaded(parent) == digests[(saved + 1) % 2]
    assert user_tree(place) == before
    assert sorted(n for n in os.listdir(place) if n.startswith(".")) == [".orvanta.lock"]
    print("kills whose save was taken back / forward:", cut_short[False], cut_short[True])
