"""scripts/setup on a venv it has set up before: a current install is left
alone (nothing rebuilt, nothing replaced under a run that uses it), and
anything the package is built from that changed, appeared or went builds it
again. The script runs from a copy of this tree against a venv whose python
stands in for the real one, noting each call (a build, the stack's install,
the import check) instead of making it."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Notes each call; fails a build while fail-build exists; an import check
# fails while broken exists, until a build mends the install.
PYTHON = """#!/usr/bin/env bash
venv=$(cd "$(dirname "$0")/.." && pwd)
echo "$*" >> "$venv/calls"
case " $* " in
  *" --no-deps . "*) [ -e "$venv/fail-build" ] && exit 1; rm -f "$venv/broken" ;;
  *bridge_probe*) [ -e "$venv/broken" ] && exit 1 ;;
esac
exit 0
"""


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """A copy of what setup reads, with a venv that has the pinned stack,
    set up once: the package built, and found current the next time."""
    tree = tmp_path_factory.mktemp("built") / "tree"
    for name in ("src", "cpp", "scripts"):
        shutil.copytree(ROOT / name, tree / name, ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    for name in ("CMakeLists.txt", "pyproject.toml", "requirements.txt", "README.md"):
        shutil.copy(ROOT / name, tree / name)
    python = tree / "venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(PYTHON)
    python.chmod(0o755)
    shutil.copy(ROOT / "requirements.txt", tree / "venv" / ".orvanta-requirements")
    _, calls = setup(tree)
    assert len(builds(calls)) == 1, calls
    done, calls = setup(tree)
    assert builds(calls) == [] and "orvanta_train is current" in done.stdout, (calls, done.stdout)
    return tree


@pytest.fixture
def tree(built, tmp_path):
    """A copy of ``built`` of this test's own."""
    return Path(shutil.copytree(built, tmp_path / "tree", symlinks=True))


def setup(tree, check=True):
    """Runs the copy's scripts/setup; (the finished process, the calls it made)."""
    calls = tree / "venv" / "calls"
    calls.unlink(missing_ok=True)
    env = {k: v for k, v in os.environ.items() if k != "ORVANTA_VENV"}
    done = subprocess.run([str(tree / "scripts" / "setup")], cwd=tree, env=env, capture_output=True, text=True,
                          timeout=120)
    if check:
        assert done.returncode == 0, done.stdout + done.stderr
    return done, calls.read_text().splitlines() if calls.exists() else []


def builds(calls):
    return [c for c in calls if c.endswith("--no-deps .")]


def append(path, text):
    with open(path, "a") as f:
        f.write(text)


PY = "src/orvanta_train/env/arena_pool.py"
CPP = "src/orvanta_train/env/arena.cpp"

# what changes after a build -> whether the next setup builds again
CHANGES = {
    "nothing": (lambda t: None, False),
    "a Python source": (lambda t: append(t / PY, "\n# changed\n"), True),
    "a C++ source": (lambda t: append(t / CPP, "\n// changed\n"), True),
    "a shared C++ header": (lambda t: append(next((t / "cpp").rglob("*.hpp")), "\n// changed\n"), True),
    "a new module": (lambda t: (t / "src/orvanta_train/utils/new_module.py").write_text("X = 1\n"), True),
    "a deleted module": (lambda t: (t / PY).unlink(), True),
    "a renamed module": (lambda t: (t / PY).rename(t / PY.replace("arena_pool", "arena_pool2")), True),
    "CMakeLists.txt": (lambda t: append(t / "CMakeLists.txt", "\n# changed\n"), True),
    "pyproject.toml": (lambda t: append(t / "pyproject.toml", "\n# changed\n"), True),
    "the setup script": (lambda t: append(t / "scripts/setup", "\n# changed\n"), True),
    # Only its time: a checkout that rewrote a file as it was.
    "a source touched": (lambda t: os.utime(t / PY, (1, 1)), False),
    # Python's own caches beside the sources (a run from src/), and what the build does not read.
    "bytecode in src": (lambda t: (t / "src/orvanta_train/__pycache__").mkdir() or
                        (t / "src/orvanta_train/__pycache__/x.cpython-311.pyc").write_bytes(b"\0"), False),
    "the README": (lambda t: append(t / "README.md", "\nmore\n"), False),
}


@pytest.mark.parametrize("change", list(CHANGES))
def test_a_current_install_is_left_alone_and_a_changed_one_built_again(tree, change):
    make, rebuilds = CHANGES[change]
    make(tree)
    done, calls = setup(tree)
    assert len(builds(calls)) == int(rebuilds), (change, calls)
    assert not any("-r requirements.txt" in c for c in calls), calls


def test_changed_requirements_install_the_stack_and_build_again(tree):
    append(tree / "requirements.txt", "\n# changed\n")
    _, calls = setup(tree)
    assert any(c.endswith("install -q -r requirements.txt") for c in calls) and len(builds(calls)) == 1, calls
    assert setup(tree)[1] == ["-c import orvanta_train._bridge_tests.bridge_probe"]


def test_a_failed_build_leaves_no_stamp_that_says_current(tree):
    append(tree / PY, "\n# changed\n")
    (tree / "venv" / "fail-build").touch()
    done, calls = setup(tree, check=False)
    assert done.returncode != 0 and len(builds(calls)) == 1, calls
    (tree / "venv" / "fail-build").unlink()
    # Nothing changed since the failure: still built again.
    assert len(builds(setup(tree)[1])) == 1
    assert builds(setup(tree)[1]) == []


def test_an_install_that_no_longer_imports_is_built_again(tree):
    (tree / "venv" / "broken").touch()  # the package removed from the venv, say
    done, calls = setup(tree)
    assert len(builds(calls)) == 1, calls
    assert builds(setup(tree)[1]) == []
