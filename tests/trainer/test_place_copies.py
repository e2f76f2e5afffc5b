"""A checkpoint place left by a save cut short, recovered where it was saved
or somewhere else: copied with `cp -a`, moved to another file system,
restored on another host; killed at any of its system calls; its record lost.
Real processes: a stand-in saver (each entry it writes tagged with its save
number) killed by strace at a chosen call, and a training run's hold of the
place recovering it, itself killed so too."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher
from orvanta_train.model import maskednet
from orvanta_train.trainer import tutor_core

SRC = Path(tutor_core.__file__).resolve().parents[2]
SAVED = ["algorithm_state.pkl", "learner", "orvanta_curriculum.json", "orvanta_spaces.pkl", "policies",
         "rllib_checkpoint.json"]

# Saves the skill "reach" into the place under argv[1] once, as save number
# argv[2]: every file RLlib would write holds "save <k>", and the package's
# record of the curriculum counts k cycles.
SAVER = textwrap.dedent("""
    import json, os, sys
    from types import SimpleNamespace
    from orvanta_core.agent import Skill, SkillTeacher
    from orvanta_train.trainer.tutor_core import SkillTrainerBase

    parent, k = sys.argv[1], int(sys.argv[2])
    tag = f"save {k}"

    def write(path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    class Tagged:
        iteration = k

        def get_policy(self):
            return SimpleNamespace(get_weights=lambda: {"w": [0.0]})

        def save(self, checkpoint_dir):
            write(f"{checkpoint_dir}/rllib_checkpoint.json",
                  json.dumps({"type": "Algorithm", "policy_ids": ["default_policy"], "tag": tag}))
            write(f"{checkpoint_dir}/algorithm_state.pkl", tag)
            write(f"{checkpoint_dir}/policies/default_policy/policy_state.pkl", tag)
            write(f"{checkpoint_dir}/learner/module_state/default_policy/module_state.pt", tag)

    class Trainer(SkillTrainerBase):
        def create_or_restore_ray_algo(self): pass
        def export(self): self.export_algo()
        def export_to_onnx(self): pass

    t = Trainer(None, Skill("reach", teacher=SkillTeacher, checkpoint_directory=parent), None)
    t.algo = Tagged()
    t.export()
    print("SAVED", k, flush=True)
""")
# The renames of one save over a whole checkpoint: each of the six entries
# set aside, then given its place.
RENAMES = 12


def env(**extra):
    return dict(os.environ, PYTHONPATH=str(SRC), **extra)


def save(parent, k, prefix=(), **extra):
    return subprocess.run([*prefix, sys.executable, "-c", SAVER, str(parent), str(k)], capture_output=True,
                          text=True, timeout=240, env=env(**extra))


def killed_at_rename(parent, k, n):
    """Save k into the place, killed as it enters its n-th rename."""
    strace = ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=renameat2",
              "-e", f"inject=renameat2:signal=KILL:when={n}"]
    done = save(parent, k, prefix=strace)
    assert "SAVED" not in done.stdout, f"the save went through its {n}th rename: {done.stderr[-2000:]}"


def tags(place):
    """What each entry the saves write holds: its save's number, None when it
    is missing, "mixed" for a folder holding files of two saves."""
    out = {}
    for name in SAVED:
        path = place / name
        if name == "orvanta_curriculum.json":
            out[name] = json.loads(path.read_text())["cycles"] if path.exists() else None
        elif name == "orvanta_spaces.pkl":
            continue  # the same in every save
        elif name == "rllib_checkpoint.json":
            out[name] = int(json.loads(path.read_text())["tag"].split()[1]) if path.exists() else None
        elif path.is_dir():
            found = {int(p.read_text().split()[1]) for p in path.rglob("*") if p.is_file() and
                     p.read_text().startswith("save ")}
            out[name] = found.pop() if len(found) == 1 else "mixed"
        else:
            out[name] = int(path.read_text().split()[1]) if path.exists() else None
    return out


def whole(place):
    """The save whose checkpoint the place holds whole; None when it holds a mix."""
    found = set(tags(place).values())
    return found.pop() if len(found) == 1 and None not in found else None


def listing(root):
    """Every path under `root` with what it is, for a before/after comparison."""
    out = {}
    for path in sorted(Path(root).rglob("*")):
        out[str(path.relative_to(root))] = "dir" if path.is_dir() else path.read_bytes()
    return out


def hold(parent):
    """A training run's hold of the place, let go at once: it recovers the place."""
    agent = Agent("walker", sensors=[Sensor("x")],
                  nodes=[Skill("reach", teacher=SkillTeacher, checkpoint_directory=str(parent))], top_skill="reach")
    try:
        tutor_core.hold_checkpoint_places(agent)
    finally:
        tutor_core.release_checkpoint_places()


@pytest.fixture(scope="module")
def elsewhere():
    """A directory on another file system than the tests' (another device number), if the machine has one."""
    base = Path(os.environ.get("TMPDIR", "/tmp"))
    for candidate in (Path("/dev/shm"), Path("/run")):
        if candidate.is_dir() and os.access(candidate, os.W_OK) and os.stat(candidate).st_dev != os.stat(
                base).st_dev:
            made = candidate / f"orvanta-copies-{os.getpid()}"
            made.mkdir()
            yield made
            shutil.rmtree(made, ignore_errors=True)
            return
    yield None


def where(tmp_path, elsewhere, how):
    """Where the place under ck/ ends up to be recovered."""
    if how == "in place":
        return tmp_path / "ck"
    if how == "cp -a":
        subprocess.run(["cp", "-a", str(tmp_path / "ck"), str(tmp_path / "copy")], check=True, timeout=120)
        return tmp_path / "copy"
    if how == "a tar backup restored":
        subprocess.run(["tar", "-C", str(tmp_path), "-cf", str(tmp_path / "backup.tar"), "ck"], check=True,
                       timeout=120)
        (tmp_path / "restored").mkdir()
        subprocess.run(["tar", "-C", str(tmp_path / "restored"), "-xf", str(tmp_path / "backup.tar")], check=True,
                       timeout=120)
        return tmp_path / "restored" / "ck"
    if elsewhere is None:
        pytest.skip("no second file system to copy to")
    target = elsewhere / tmp_path.name
    subprocess.run(["cp", "-a", str(tmp_path / "ck"), str(target)], check=True, timeout=120)
    return target


pytestmark = pytest.mark.skipif(shutil.which("strace") is None, reason="strace kills the saver at a chosen rename")


@pytest.mark.parametrize("how", ["in place", "cp -a", "another file system", "a tar backup restored"])
@pytest.mark.parametrize("n", range(1, RENAMES + 1))
def test_a_save_killed_at_each_rename_is_recovered_whole_wherever_the_place_is(tmp_path, elsewhere, how, n):
    parent = tmp_path / "ck"
    assert "SAVED 1" in save(parent, 1).stdout
    killed_at_rename(parent, 2, n)
    copy = where(tmp_path, elsewhere, how)
    hold(copy)
    place = copy / "reach"
    assert whole(place) in (1, 2), tags(place)
    assert sorted(p for p in os.listdir(place) if p.startswith(".")) == [".orvanta.lock"]
    # The next save there goes on from it.
    assert "SAVED 3" in save(copy, 3).stdout
    assert whole(place) == 3


# --- a record of an earlier version -------------------------------------------------------------

def as_earlier_version(place):
    """The record of the swap under way rewritten as an earlier version wrote it:
    each entry by its inode, the folders without the save's mark."""
    record = json.loads((place / ".orvanta.swap").read_text())
    if "format" not in record:
        return  # written by one
    staging, replaced = place / ".orvanta.saving", place / ".orvanta.replaced"
    entries = []
    for e in record["entries"]:
        name = e["name"]
        fresh = staging / name if os.path.lexists(staging / name) else place / name
        old = (place / name if os.path.lexists(staging / name) and os.path.lexists(place / name)
               else replaced / name if os.path.lexists(replaced / name) else None)
        inode = lambda p: [os.lstat(p).st_dev, os.lstat(p).st_ino]  # noqa: E731
        entries.append([name, inode(fresh), inode(old) if old else None])
    for folder in (staging, replaced):
        if (folder / ".orvanta.save").exists():
            (folder / ".orvanta.save").unlink()
    (place / ".orvanta.swap").write_text(json.dumps({"direction": record["direction"], "entries": entries}))


def staging_of_another_save(place):
    """Two backups taken at different times, merged: the record of one save
    beside the staging folder of another."""
    (place / ".orvanta.saving" / ".orvanta.save").write_text("0123456789abcdef")


def entry_changed_since_the_record(place):
    """A staged entry that is not the one the save wrote (its size differs)."""
    (place / ".orvanta.saving" / "rllib_checkpoint.json").write_text("{}")


@pytest.mark.parametrize("make, why", [
    (as_earlier_version, "'{place}/algorithm_state.pkl' is neither the entry that save wrote nor the one it "
                         "replaced (its record, of an earlier version, names them by inode, which only the place "
                         "they were saved in keeps)"),
    (staging_of_another_save, "'{place}/.orvanta.saving' belongs to another save than the record "
                              "'{place}/.orvanta.swap'"),
    (entry_changed_since_the_record, "'{place}/.orvanta.saving/rllib_checkpoint.json' is not the entry that save "
                                     "wrote (its kind, size or files differ)"),
], ids=["a record of an earlier version", "a staging folder of another save", "an entry changed since"])
def test_a_copy_its_record_does_not_account_for_is_left_as_it_is(tmp_path, make, why):
    parent = tmp_path / "ck"
    assert "SAVED 1" in save(parent, 1).stdout
    killed_at_rename(parent, 2, 3)
    make(parent / "reach")
    subprocess.run(["cp", "-a", str(parent), str(tmp_path / "copy")], check=True, timeout=120)
    before = listing(tmp_path / "copy")
    with pytest.raises(RuntimeError) as refused:
        hold(tmp_path / "copy")
    place = tmp_path / "copy" / "reach"
    assert str(refused.value) == (
        f"Cannot tell which checkpoint '{place}' holds: a save was cut short there, and {why.format(place=place)}. "
        "Nothing was changed. Let a training run or a save on the machine that wrote it recover the place where "
        "it was saved, or restore the place from a copy taken while no save ran; or, once the entries of the "
        "checkpoint you want are in place (the new ones are in '.orvanta.saving', those they replace in "
        f"'.orvanta.replaced'), remove '{place}/.orvanta.swap', '{place}/.orvanta.saving' and "
        f"'{place}/.orvanta.replaced'")
    assert listing(tmp_path / "copy") == before
    # A loader finds no checkpoint it can show whole there, and says why.
    with pytest.raises(FileNotFoundError) as unread:
        maskednet.create_model_from_skill(Skill("reach", teacher=SkillTeacher, checkpoint_directory=str(
            tmp_path / "copy")))
    assert str(unread.value) == str(refused.value)
    # A save there refuses too, before anything changes.
    refused_save = save(tmp_path / "copy", 3)
    assert "SAVED" not in refused_save.stdout and "Cannot tell which checkpoint" in refused_save.stderr
    assert listing(tmp_path / "copy") == before


@pytest.mark.parametrize("n", [3, 6, 10])
def test_a_record_of_an_earlier_version_is_still_recovered_where_it_was_saved(tmp_path, n):
    parent = tmp_path / "ck"
    assert "SAVED 1" in save(parent, 1).stdout
    killed_at_rename(parent, 2, n)
    as_earlier_version(parent / "reach")
    hold(parent)
    assert whole(parent / "reach") == 2
    assert sorted(p for p in os.listdir(parent / "reach") if p.startswith(".")) == [".orvanta.lock"]


# --- files written into the checkpoint's folders during a save ----------------------------------

MINE = {"policies/notes.txt": "note", "policies/default_policy/reach.onnx": "model", "learner/mine.txt": "mine"}


def paused_at_rename(parent, k, n, pause=3.0):
    """Save k into the place, held for `pause` seconds as it enters its n-th rename."""
    strace = ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=renameat2",
              "-e", f"inject=renameat2:delay_enter={int(pause * 1e6)}:when={n}"]
    return subprocess.Popen([*strace, sys.executable, "-c", SAVER, str(parent), str(k)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env())


EXPORTED = "policies/default_policy/export.onnx"  # there before the save, exported again during it


def write_mine(place):
    """The user's files written where the folders are now, and the model
    exported again (a new file renamed over the old one); those written."""
    written = {}
    for rel, text in MINE.items():
        try:
            (place / rel).write_text(text)
            written[rel] = text
        except FileNotFoundError:
            pass  # the folder is being swapped
    try:
        (place / (EXPORTED + ".part")).write_text("model 2")
        os.replace(place / (EXPORTED + ".part"), place / EXPORTED)
        written[EXPORTED] = "model 2"
    except FileNotFoundError:
        pass
    return written


@pytest.mark.parametrize("then", ["the save goes on", "the save is killed"])
@pytest.mark.parametrize("n", [1, 3, 9, 10, 12])
def test_files_written_into_the_checkpoints_folders_during_a_save_are_kept(tmp_path, then, n):
    parent, place = tmp_path / "ck", tmp_path / "ck" / "reach"
    assert "SAVED 1" in save(parent, 1).stdout
    (place / EXPORTED).write_text("model 1")
    proc = paused_at_rename(parent, 2, n)
    deadline = time.monotonic() + 240
    while not (place / ".orvanta.swap").exists():  # the old folders' files are linked into the new ones
        assert proc.poll() is None and time.monotonic() < deadline, proc.stderr.read()[-3000:]
        time.sleep(0.01)
    time.sleep(0.5)  # the renames before the n-th are done
    written = write_mine(place)
    assert written
    if then == "the save is killed":
        child = int(Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()[0])
        os.kill(child, signal.SIGKILL)
    out, err = proc.communicate(timeout=240)
    if then == "the save goes on":
        assert "SAVED 2" in out, err[-3000:]
    else:
        hold(parent)
    assert whole(place) in (1, 2)
    assert {rel: (place / rel).read_text() for rel in written if (place / rel).exists()} == written
    assert sorted(p for p in os.listdir(place) if p.startswith(".")) == [".orvanta.lock"]


# --- what a save leaves out, and an earlier version's leftover -----------------------------------

def test_a_stale_checkpoint_an_earlier_version_set_aside_goes_with_the_next_save(tmp_path):
    parent = tmp_path / "ck"
    assert "SAVED 1" in save(parent, 1).stdout
    shutil.copytree(parent / "reach", parent / ".reach.previous")  # an earlier version's save cut short
    done = save(parent, 2)
    assert "SAVED 2" in done.stdout
    assert f"Removed '{parent}/.reach.previous', the checkpoint an earlier version's save cut short had set " \
           f"aside: '{parent}/reach' holds a newer one whole" in done.stderr
    assert os.listdir(parent) == ["reach"] and whole(parent / "reach") == 2


# --- a save killed at any call that changes the place --------------------------------------------

# The calls a save makes that change what the place holds (an `openat` only
# when it creates); a kill at any other call leaves the place as a kill at
# the next of these does.
CHANGING = ["write", "openat", "mkdir", "rename", "renameat2", "link", "linkat", "symlink", "unlink", "unlinkat",
            "rmdir"]
GROUPS = [["write"], ["openat"], ["mkdir", "link", "linkat", "symlink"], ["rename", "renameat2"],
          ["unlink", "unlinkat", "rmdir"]]

# A hold of the place in a process of its own, to be killed while it recovers the place.
HOLDER = textwrap.dedent("""
    import sys
    from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher
    from orvanta_train.trainer import tutor_core

    agent = Agent("walker", sensors=[Sensor("x")],
                  nodes=[Skill("reach", teacher=SkillTeacher, checkpoint_directory=sys.argv[1])], top_skill="reach")
    try:
        tutor_core.hold_checkpoint_places(agent)
    finally:
        tutor_core.release_checkpoint_places()
    print("HELD", flush=True)
""")


def strace_save(parent, k, *options):
    return save(parent, k, prefix=["strace", "-f", "-qq", "-y", *options])


def strace_hold(parent, *options):
    return subprocess.run(["strace", "-f", "-qq", "-y", *options, sys.executable, "-c", HOLDER, str(parent)],
                          capture_output=True, text=True, timeout=240, env=env())


def snapshot(parent, kept):
    """`reset`, which puts the folder `parent` back as it is now (kept in `kept`)."""
    subprocess.run(["cp", "-a", str(parent), str(kept)], check=True, timeout=120)

    def reset():
        shutil.rmtree(parent, ignore_errors=True)
        subprocess.run(["cp", "-a", str(kept), str(parent)], check=True, timeout=120)
    return reset


def changing_calls(parent, run, reset, log):
    """strace's options that count only the calls `run(*options)` makes on the
    paths it touches under `parent`, and each such call that changes the
    place: (name, its number among those of its name, the line). `parent` is
    reset after each run."""
    run("-o", str(log), "-e", "trace=" + ",".join(CHANGING))
    paths = sorted(set(re.findall(rf'["<]({re.escape(str(parent))}/[^"<>]*)[">]', log.read_text())))
    on = [option for path in paths for option in ("-P", path)]
    reset()
    run("-o", str(log), *on, "-e", "trace=" + ",".join(CHANGING))
    reset()
    counted, calls = {}, []
    for line in log.read_text().splitlines():
        found = re.match(r"(\d+) +(\w+)\(", line)
        if not found:
            continue
        pid, name = found.groups()
        counted[pid, name] = counted.get((pid, name), 0) + 1
        if name != "openat" or "O_CREAT" in line:
            calls.append((name, counted[pid, name], line))
    assert len({pid for pid, _ in counted}) == 1, "strace counts each process's calls apart"
    return on, calls


def killed_at(run, on, name, n, line, done):
    out = run("-o", os.devnull, *on, "-e", f"trace={name}", "-e", f"inject={name}:signal=KILL:when={n}")
    assert done not in out.stdout, f"not killed at {line}"


def only(mine):
    """The listing of a place that holds the user's files `mine` and nothing else."""
    out = {rel: text.encode() for rel, text in mine.items()}
    out.update({str(up): "dir" for rel in mine for up in Path(rel).parents[:-1]})
    return out


def held(place, mine):
    """What the place holds: the number of the save it holds whole, 0 when it
    holds nothing of a save's; either with the user's files `mine` as they
    were, beside no entry but the lock. Else what it holds, told."""
    hidden = sorted(p for p in os.listdir(place) if p.startswith(".")) if place.exists() else []
    files = {rel: text for rel, text in listing(place).items() if not rel.startswith(".")}
    if hidden in ([], [".orvanta.lock"]) and files == only(mine):
        return 0
    k = whole(place)
    if hidden == [".orvanta.lock"] and k is not None and {rel: files.get(rel) for rel in only(mine)} == only(mine) \
            and {rel.split("/")[0] for rel in files} <= {*SAVED, *(rel.split("/")[0] for rel in mine)}:
        return k
    return f"tags {tags(place)}, hidden {hidden}, entries {sorted({rel.split('/')[0] for rel in files})}"


def lands(parent, k, mine):
    """Whether save k lands whole in the place, the user's files kept."""
    done = save(parent, k)
    return "SAVED" in done.stdout and held(parent / "reach", mine) == k or done.stderr[-1500:]


# What the place holds before the save that is killed: the save whose
# checkpoint it holds (0: none), and the user's files there.
# No Ray starts in these sweeps: the first saves' and the recoveries' take
# minutes, and go with the slower tests.
SLOWER = pytest.mark.ray
BEFORE = {
    "over a checkpoint": (1, {"policies/notes.txt": "mine"}),  # carried into each new save: a link
    "a first save into nothing": (0, {}),
    "a first save beside the user's files": (0, {"policies/notes.txt": "mine", "notes.txt": "mine too"}),
}


def place_with(base, before, mine):
    """The folder `base`/ck with the place "reach" in it holding save `before` (0: none) and the user's files."""
    parent = base / "ck"
    parent.mkdir()
    if before:
        assert f"SAVED {before}" in save(parent, before).stdout
    for rel, text in mine.items():
        (parent / "reach" / rel).parent.mkdir(parents=True, exist_ok=True)
        (parent / "reach" / rel).write_text(text)
    return parent


def sweep(s, run, done):
    """`run(*options)` killed at each of the calls `s.calls` in turn, the place
    reset before each: then a hold finds one whole version (or none of a
    save's entries, where there was none before), and a save lands whole."""
    k = s.before + 1
    failed = []
    for name, n, line in s.calls:
        s.reset()
        killed_at(run, s.on, name, n, line, done)
        try:
            hold(s.parent)
            now = held(s.parent / "reach", s.mine)
            landed = lands(s.parent, k + 1, s.mine)
        except Exception as e:  # noqa: BLE001 - every call's outcome is reported
            failed.append(f"{line}\n    -> {type(e).__name__}: {e}")
            continue
        if now not in (s.before, k) or landed is not True:
            failed.append(f"{line}\n    -> held: {now}; save {k + 1} whole: {landed}")
    assert not failed, "\n".join(failed)


@pytest.fixture(scope="module", params=[pytest.param(case, marks=[SLOWER] if BEFORE[case][0] == 0 else [])
                                        for case in BEFORE])
def save_calls(request, tmp_path_factory):
    """A save traced into a place (reset to what it held before by `reset`):
    strace's options that count its calls there, and each that changes it."""
    before, mine = BEFORE[request.param]
    base = tmp_path_factory.mktemp("calls")
    parent = place_with(base, before, mine)
    reset = snapshot(parent, base / "before")

    def run(*options):
        done = strace_save(parent, before + 1, *options)
        assert f"SAVED {before + 1}" in done.stdout, done.stderr[-3000:]
        return done
    on, calls = changing_calls(parent, run, reset, base / "trace")
    return SimpleNamespace(parent=parent, reset=reset, on=on, calls=calls, before=before, mine=mine)


@pytest.mark.parametrize("names", GROUPS, ids=lambda names: "/".join(names))
def test_a_save_killed_at_any_call_is_recovered_whole_and_the_next_save_lands(save_calls, names):
    s = save_calls
    sweep(SimpleNamespace(**{**vars(s), "calls": [c for c in s.calls if c[0] in names]}),
          lambda *o: strace_save(s.parent, s.before + 1, *o), "SAVED")


# --- a recovery killed at any call that changes the place ----------------------------------------

def record_emptied(place):
    (place / ".orvanta.swap").write_text("")


def turned_back(place):
    """The record as a save whose swap failed rewrites it before it goes back."""
    record = json.loads((place / ".orvanta.swap").read_text())
    (place / ".orvanta.swap").write_text(json.dumps({**record, "direction": "back"}))


# Saves cut short mid-swap: (the save the place held, the save killed at its
# n-th rename of an entry, what is done to the place then). At the first
# rename its record is named and nothing has moved; at an even one an entry
# is set aside and the new one not yet in its place.
CUT_SHORT = {
    "record named, nothing moved": (1, 1, None),
    "first entry set aside": (1, 2, None),
    "half swapped": (1, 7, None),
    "last entry set aside": (1, 12, None),
    "half swapped, record emptied": (1, 7, record_emptied),
    "half swapped, going back": (1, 7, turned_back),
    "a first save half placed": (0, 3, None),
}


@pytest.fixture(scope="module", params=list(CUT_SHORT))
def recovery_calls(request, tmp_path_factory):
    """A hold traced recovering a place where a save was cut short (reset to
    that place by `reset`): strace's options that count its calls there, and
    each that changes it."""
    before, n, then = CUT_SHORT[request.param]
    mine = BEFORE["over a checkpoint" if before else "a first save beside the user's files"][1]
    base = tmp_path_factory.mktemp("recovery")
    parent = place_with(base, before, mine)
    killed_at_rename(parent, before + 1, n)
    if then:
        then(parent / "reach")
    reset = snapshot(parent, base / "cut short")

    def run(*options):
        done = strace_hold(parent, *options)
        assert "HELD" in done.stdout, done.stderr[-3000:]
        return done
    on, calls = changing_calls(parent, run, reset, base / "trace")
    return SimpleNamespace(parent=parent, reset=reset, on=on, calls=calls, before=before, mine=mine)


@SLOWER
def test_a_recovery_killed_at_any_call_is_recovered_whole_and_the_next_save_lands(recovery_calls):
    sweep(recovery_calls, lambda *o: strace_hold(recovery_calls.parent, *o), "HELD")


# --- a record lost or unreadable ----------------------------------------------------------------

def emptied(record):
    record.write_text("")


def cut_short(record):
    record.write_text(record.read_text()[:60])


def made_a_folder(record):
    record.unlink()
    record.mkdir()


def removed(record):
    record.unlink()


@pytest.mark.parametrize("damage", [emptied, cut_short, made_a_folder, removed])
@pytest.mark.parametrize("n", [1, 2, 3, 8, 12])
def test_a_swap_whose_record_is_lost_is_told_from_its_folders(tmp_path, damage, n):
    """A swap cut short at its n-th rename, its record then damaged (a power
    cut, a disk error, a user who removed it): ended from what its folders
    hold, never by deleting them."""
    parent, place = tmp_path / "ck", tmp_path / "ck" / "reach"
    assert "SAVED 1" in save(parent, 1).stdout
    killed_at_rename(parent, 2, n)
    damage(place / ".orvanta.swap")
    if damage is made_a_folder:  # refused by name before anything reads it; the advice followed
        with pytest.raises(IsADirectoryError, match="rename it or move it out of"):
            hold(parent)
        (place / ".orvanta.swap").rename(tmp_path / "moved")
    hold(parent)
    assert whole(place) in (1, 2), tags(place)
    assert sorted(p for p in os.listdir(place) if p.startswith(".")) == [".orvanta.lock"]
    assert "SAVED 3" in save(parent, 3).stdout
    assert whole(place) == 3


@pytest.mark.parametrize("damage", [emptied, removed])
@pytest.mark.parametrize("n", [1, 3, 6])
def test_a_first_save_whose_record_is_lost_lands_whole(tmp_path, damage, n):
    """A place holding only the user's files: no entry is set aside, so the
    set-aside folder stays bare while new entries are placed."""
    parent, place = tmp_path / "ck", tmp_path / "ck" / "reach"
    place.mkdir(parents=True)
    (place / "notes.txt").write_text("mine")
    killed_at_rename(parent, 1, n)
    damage(place / ".orvanta.swap")
    hold(parent)
    assert whole(place) == 1, tags(place)
    assert sorted(os.listdir(place)) == sorted([".orvanta.lock", "notes.txt", *SAVED])


def test_a_lost_record_its_folders_cannot_tell_is_refused_and_the_advice_leaves_one_version(tmp_path):
    parent, place = tmp_path / "ck", tmp_path / "ck" / "reach"
    assert "SAVED 1" in save(parent, 1).stdout
    killed_at_rename(parent, 2, 6)
    emptied(place / ".orvanta.swap")
    staging_of_another_save(place)
    before = listing(parent)
    with pytest.raises(RuntimeError) as refused:
        hold(parent)
    assert str(refused.value) == (
        f"Cannot tell which checkpoint '{place}' holds: a save was cut short there, and its record "
        f"'{place}/.orvanta.swap' cannot be read (JSONDecodeError: Expecting value: line 1 column 1 (char 0)), "
        f"and '{place}/.orvanta.replaced' belongs to another save than '{place}/.orvanta.saving'. Nothing was "
        "changed. Let a training run or a save on the machine that wrote it recover the place where it was saved, "
        "or restore the place from a copy taken while no save ran; or, once the entries of the checkpoint you "
        "want are in place (the new ones are in '.orvanta.saving', those they replace in '.orvanta.replaced'), "
        f"remove '{place}/.orvanta.swap', '{place}/.orvanta.saving' and '{place}/.orvanta.replaced'")
    assert listing(parent) == before  # both halves still there
    with pytest.raises(FileNotFoundError) as unread:
        maskednet.create_model_from_skill(Skill("reach", teacher=SkillTeacher, checkpoint_directory=str(parent)))
    assert str(unread.value) == str(refused.value) and listing(parent) == before
    # The advice, word for word: the entries replaced back in place, then the three removed.
    for entry in os.listdir(place / ".orvanta.replaced"):
        if not entry.startswith("."):
            shutil.rmtree(place / entry) if (place / entry).is_dir() else (place / entry).unlink(missing_ok=True)
            (place / ".orvanta.replaced" / entry).rename(place / entry)
    (place / ".orvanta.swap").unlink()
    shutil.rmtree(place / ".orvanta.saving")
    shutil.rmtree(place / ".orvanta.replaced")
    hold(parent)
    assert whole(place) == 1
    assert "SAVED 3" in save(parent, 3).stdout and whole(place) == 3


# --- what a save flushes ------------------------------------------------------------------------

def test_a_save_flushes_what_its_record_names_before_naming_it_and_the_place_after_its_swap(tmp_path):
    parent, place = tmp_path / "ck", tmp_path / "ck" / "reach"
    assert "SAVED 1" in save(parent, 1).stdout
    log = tmp_path / "trace"
    assert "SAVED 2" in strace_save(parent, 2, "-o", str(log), "-e",
                                    "trace=fsync,fdatasync,rename,renameat2,unlink").stdout
    calls = [line.split(None, 1)[1] for line in log.read_text().splitlines() if str(place) in line]
    named = calls.index(f'rename("{place}/.orvanta.swap-draft", "{place}/.orvanta.swap") = 0')
    flushed = {re.match(r"f(?:data)?sync\(\d+<([^>]*)>", c).group(1) for c in calls[:named] if "sync(" in c}
    staged = {f"{place}/.orvanta.saving/{p.relative_to(place)}" for p in place.rglob("*")
              if not p.relative_to(place).parts[0].startswith(".")}
    assert staged - flushed == set() and f"{place}/.orvanta.swap-draft" in flushed
    assert f"{place}/.orvanta.saving" in flushed
    calls = [re.sub(r"^fsync\(\d+", "fsync(5", c) for c in calls]
    first = min(i for i, c in enumerate(calls) if c.startswith("renameat2("))
    last = max(i for i, c in enumerate(calls) if c.startswith("renameat2("))
    gone = calls.index(f'unlink("{place}/.orvanta.swap") = 0')
    # The record's name and the set-aside folder with its mark before any entry moves ...
    assert {f"fsync(5<{place}>) = 0", f"fsync(5<{place}/.orvanta.replaced>) = 0"} <= set(calls[named:first])
    # ... and the place and what was set aside after the last.
    assert {f"fsync(5<{place}>) = 0", f"fsync(5<{place}/.orvanta.replaced>) = 0"} <= set(calls[last:gone])


# A first save into a place whose parents are missing, in a process of its own:
# argv[3] "hold" holds the place first, as a training run does (the hold makes the parents).
HELD_SAVER = textwrap.dedent("""
    import sys
    from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher
    from orvanta_train.trainer import tutor_core

    if sys.argv[3:] == ["hold"]:
        tutor_core.hold_checkpoint_places(Agent(
            "walker", sensors=[Sensor("x")],
            nodes=[Skill("reach", teacher=SkillTeacher, checkpoint_directory=sys.argv[1])], top_skill="reach"))
""") + SAVER


@pytest.mark.parametrize("how", ["a save alone", "a run's hold, then its save"])
def test_a_first_save_flushes_the_folders_it_made_into_those_they_were_made_in(tmp_path, how):
    parent = tmp_path / "ck" / "deeper"
    place = parent / "reach"
    log = tmp_path / "trace"
    done = subprocess.run(["strace", "-f", "-qq", "-y", "-o", str(log), "-e", "trace=fsync,mkdir,unlink",
                           sys.executable, "-c", HELD_SAVER, str(parent), "1", *(["hold"] if "hold" in how else [])],
                          capture_output=True, text=True, timeout=240, env=env())
    assert "SAVED 1" in done.stdout, done.stderr[-3000:]
    calls = [re.sub(r"^fsync\(\d+", "fsync(5", line.split(None, 1)[1]) for line in log.read_text().splitlines()
             if str(tmp_path) in line]
    gone = calls.index(f'unlink("{place}/.orvanta.swap") = 0')
    for made in (tmp_path / "ck", parent, place):
        at = calls.index(f'mkdir("{made}", 0777) = 0')
        assert f"fsync(5<{made.parent}>) = 0" in calls[at:gone], (made, calls[at:gone])


# --- a rerun says what it did with a save cut short ---------------------------------------------

def killed_before_its_swap(parent, k):
    """Save k into the place, killed as it marks its staging folder, before its swap."""
    draft = parent / "reach" / ".orvanta.saving" / ".orvanta.save-draft"
    done = save(parent, k, prefix=["strace", "-f", "-qq", "-o", os.devnull, "-P", str(draft), "-e", "trace=rename",
                                   "-e", "inject=rename:signal=KILL:when=1"])
    assert "SAVED" not in done.stdout, done.stderr[-2000:]


FORWARD = "the swap was ended forward: the checkpoint there is the one that save wrote"


# (the save the place held, how the next was cut short, what is done to the
# place then, what the hold that recovers it says, the save it holds then).
SAID = {
    "mid-swap": (1, 7, None, "A save into '{place}' was cut short while it swapped the checkpoint's entries; " + FORWARD,
                 2),
    "mid-swap, going back": (1, 7, turned_back, "A save into '{place}' was cut short while it swapped the checkpoint's "
                             "entries; the swap was ended back: the checkpoint there is the one that save was "
                             "replacing", 1),
    "a first save, going back": (0, 3, turned_back, "the swap was ended back: '{place}' holds no checkpoint, as before "
                                 "that save (its first)", 0),
    "mid-swap, its record emptied": (1, 7, record_emptied, "its swap was told from what '.orvanta.saving' and "
                                     "'.orvanta.replaced' hold, and ended forward: the checkpoint there is the one "
                                     "that save wrote", 2),
    "before its swap": (1, None, None, "A save into '{place}' was cut short before it changed the checkpoint there: "
                        "what it had written ('{place}/.orvanta.saving') is removed, the place is as it was before it",
                        1),
}


@pytest.mark.parametrize("case", SAID)
def test_a_rerun_that_ends_a_save_cut_short_says_so_in_one_line(tmp_path, case):
    before, n, then, said, now = SAID[case]
    parent, place = tmp_path / "ck", tmp_path / "ck" / "reach"
    place_with(tmp_path, before, {})
    if n is None:
        killed_before_its_swap(parent, before + 1)
    else:
        killed_at_rename(parent, before + 1, n)
    if then:
        then(place)
    done = subprocess.run([sys.executable, "-c", HOLDER, str(parent)], capture_output=True, text=True, timeout=240,
                          env=env())
    assert "HELD" in done.stdout, done.stderr[-3000:]
    lines = [line for line in done.stderr.splitlines() if "cut short" in line]
    assert len(lines) == 1 and said.format(place=place) in lines[0], done.stderr[-3000:]
    assert held(place, {}) == now
