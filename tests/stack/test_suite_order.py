"""--file-order reaches xdist's workers: a small suite with the test suite's
own conftest, run by pytest with one xdist worker, so that the order the
worker receives the files in is the order they run in."""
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
    name = os.path.basename(str(item.fspath))
    with open(os.environ["ORDER_LOG"], "a") as f:
        f.write(name + "\\n")
"""


def run_order(tmp_path, *args, test_pass="shared"):
    tree = tmp_path / "suite"
    tree.mkdir()
    (tree / "conftest.py").write_text((ROOT / "tests" / "conftest.py").read_text() + LOG)
    for name, (body, count) in FILES.items():
        (tree / name).write_text("\n".join(body.format(i=i) for i in range(count)))
    log = tmp_path / "order.log"
    env = dict(os.environ, ORDER_LOG=str(log), ORVANTA_TEST_PASS=test_pass)
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-c", str(ROOT / "pyproject.toml"),
                           "--rootdir", str(tree), "-n", "1", "--dist", "loadfile", str(tree), *args],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    files = []
    for name in log.read_text().split():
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
