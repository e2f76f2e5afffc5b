"""How xdist's workers get the files, as scripts/test runs them (--dist
loadgroup): --file-order reaches them, and the files of long independent
cases spread over them. A small suite with the test suite's own conftest, run
by pytest with xdist workers."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Each file logs its name as its first test runs. The file with the most tests
# would go first were xdist left to order files by their number of tests.
QUICK = "def test_{i}():\n    pass\n"
SLOW = "import pytest\n\n@pytest.mark.ray\ndef test_{i}():\n    pass\n"
FILES = {"test_a_two_slow.py": (SLOW, 2), "test_b_many_quick.py": (QUICK, 5), "test_c_one_slow.py": (SLOW, 1)}

LOG = """
import os

def pytest_runtest_setup(item):
    with open(os.environ["ORDER_LOG"], "a") as f:
        f.write(item.nodeid.split("::")[0] + " " + os.environ["PYTEST_XDIST_WORKER"] + "\\n")
"""


def run_suite(tmp_path, files, *args, workers=1, test_pass="shared"):
    """The lines logged as each test starts: its file's path and its worker."""
    tree = tmp_path / "suite"
    tree.mkdir()
    (tree / "conftest.py").write_text((ROOT / "tests" / "conftest.py").read_text() + LOG)
    for name, (body, count) in files.items():
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_text("\n".join(body.format(i=i) for i in range(count)))
    log = tmp_path / "order.log"
    env = dict(os.environ, ORDER_LOG=str(log), ORVANTA_TEST_PASS=test_pass)
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-c", str(ROOT / "pyproject.toml"),
                           "--rootdir", str(tree), "-n", str(workers), "--dist", "loadgroup", str(tree), *args],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return [line.split() for line in log.read_text().splitlines()]


def run_order(tmp_path, *args):
    files = []
    for name, _ in run_suite(tmp_path, FILES, *args):
        name = os.path.basename(name)
        if not files or files[-1] != name:
            files.append(name)
    return files


def shuffled(seed):
    import random

    files = list(FILES)
    random.Random(seed).shuffle(files)
    return files


@pytest.mark.parametrize("args, expected", [
    (("--file-order=reversed",), ["test_c_one_slow.py", "test_b_many_quick.py", "test_a_two_slow.py"]),
    (("--file-order=shuffled:7",), shuffled(7)),
], ids=["reversed", "shuffled"])
def test_workers_get_the_files_in_the_suites_order_not_by_their_number_of_tests(tmp_path, args, expected):
    assert run_order(tmp_path, *args) == expected


# The kill sweeps' file: each case takes a while and needs nothing of the others.
SPREAD = {"tests/trainer/test_place_copies.py": ("import time\n\ndef test_{i}():\n    time.sleep(1)\n", 4),
          "test_a_few.py": (QUICK, 3), "test_b_few.py": (QUICK, 3)}


def test_the_cases_of_a_file_of_long_independent_ones_spread_over_the_workers_and_go_first(tmp_path):
    ran = run_suite(tmp_path, SPREAD, workers=2)
    workers = {}
    for path, worker in ran:
        workers.setdefault(path, set()).add(worker)
    assert workers["tests/trainer/test_place_copies.py"] == {"gw0", "gw1"}
    # Every other file stays on one worker, so its module fixtures are built once.
    assert len(workers["test_a_few.py"]) == len(workers["test_b_few.py"]) == 1
    first = {worker: next(path for path, w in ran if w == worker) for worker in ("gw0", "gw1")}
    assert set(first.values()) == {"tests/trainer/test_place_copies.py"}
