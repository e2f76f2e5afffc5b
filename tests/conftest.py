import contextlib
import faulthandler
import os
import sys
import tempfile

# The package's switches come from the tests, never from the user's shell (a
# user who turned telemetry off, or lengthened the simulator time-out, runs
# the same tests): every ORVANTA_* variable is cleared, but those of the test
# runner itself (scripts/test). A test that depends on a switch sets it, on
# the SDK settings or in the environment of the process it starts.
_RUNNER_SWITCHES = {"ORVANTA_TEST_PASS", "ORVANTA_TEST_WORKERS", "ORVANTA_VENV"}
for _name in [n for n in os.environ if n.startswith("ORVANTA_") and n not in _RUNNER_SWITCHES]:
    del os.environ[_name]
# Nor may a cluster the user's shell points Ray at take the tests' work.
os.environ.pop("RAY_ADDRESS", None)
# Telemetry of test runs goes to a scratch directory, not the working tree.
# Set before any test imports the SDK settings, which read it once.
os.environ["ORVANTA_HISTORIAN_MONIKER"] = "file://" + tempfile.mkdtemp(prefix="orvanta-telemetry-")

# The simulator protocol's frame limits are its defaults in every process of a
# test run, whatever the shell sets: tests that raise one set it themselves.
from orvanta_core.networking.wire import LIMIT_SETTINGS  # noqa: E402  (imports no settings)

for _limit in LIMIT_SETTINGS.values():
    os.environ.pop(_limit, None)

# Each test process (an xdist worker, or the single process of a serial run)
# keeps Ray's files in a directory of its own: session directories, sockets and
# "ray_current_cluster" (which a plain ray.init() follows and a cluster test
# writes) are never shared with Rays that other tests start beside it, nor with
# any other Ray on the machine. Drivers that tests start inherit it.
_RAY_TMPDIR = tempfile.mkdtemp(prefix="orvanta-ray-")
os.environ["RAY_TMPDIR"] = _RAY_TMPDIR

# Ray's workers import the test modules (`tests....`) whose functions and actors
# tests send them. Ray puts the driver's directory on their path only when the
# driver runs as a script, which an xdist worker does not; the processes a
# test's Ray starts inherit this instead.
_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (_ROOT, os.environ.get("PYTHONPATH")) if p)

import signal

# A run started in the background by a shell without job control
# ("scripts/test &" in a script, nohup) inherits SIGINT ignored, and so would
# every Python it starts: a Ctrl-C there never becomes a KeyboardInterrupt,
# which the tests of interrupts send. Ignoring is the shell's choice, not the
# user's script's: Python's own handler is put back for the run.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

import pytest


def pytest_addoption(parser):
    parser.addoption(
        "--file-order", default="", metavar="reversed|shuffled[:SEED]",
        help="run the test files in reversed or shuffled order (each file's tests keep theirs), "
             "to find tests whose result depends on the files run before them")


class _OrderToWorkers:
    """Gives xdist's workers the file order of the process that starts them."""

    def pytest_configure_node(self, node):
        node.workerinput["file_order"] = node.config.option.file_order


# The terminal's stderr, which the capture of a test's output leaves alone.
_stderr_fd = None


def pytest_configure(config):
    global _stderr_fd
    _stderr_fd = os.dup(sys.__stderr__.fileno())
    workerinput = getattr(config, "workerinput", None)
    if workerinput is not None:
        config.option.file_order = workerinput.get("file_order", config.option.file_order)
        return
    # A shuffle without a seed gets one here, in the process that starts the
    # run, which gives it to every xdist worker: they all collect the files in
    # the one order, printed in the header so that it can be run again.
    if config.option.file_order == "shuffled":
        import random

        config.option.file_order = f"shuffled:{random.randrange(10 ** 6)}"
    if config.pluginmanager.hasplugin("xdist"):
        config.pluginmanager.register(_OrderToWorkers())
        # xdist hands out files by their number of tests unless told not to,
        # which would undo the order --file-order asks for.
        if config.option.file_order:
            config.option.loadscopereorder = False


def _backstop_s(limit):
    return limit + 10 + limit / 10


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item):
    """A test past its time limit (pytest-timeout: `timeout` in pyproject.toml,
    or its marker) fails when SIGALRM reaches the test's thread. A thread stuck
    inside C code never runs the handler: a while later every thread's stack is
    printed and the process ends (under xdist, its worker "crashed while running"
    the test), so a hang still ends the run."""
    import pytest_timeout

    limit = pytest_timeout._get_item_settings(item).timeout
    if limit and _stderr_fd is not None:
        faulthandler.dump_traceback_later(_backstop_s(limit), exit=True, file=_stderr_fd)
    try:
        yield
    finally:
        if limit:
            faulthandler.cancel_dump_traceback_later()


def pytest_report_header(config):
    order = config.getoption("--file-order")
    return [f"file order: {order}"] if order else []


def _file_order(config, files):
    """`files` (lists of tests, one per file) in the order --file-order asks, or None."""
    import random

    order = config.getoption("--file-order")
    if not order:
        return None
    kind, _, seed = order.partition(":")
    if kind == "reversed" and not seed:
        return files[::-1]
    if kind == "shuffled":
        try:
            seed = int(seed)
        except ValueError:
            raise pytest.UsageError(f"--file-order: the seed must be an integer, got {seed!r}") from None
        shuffled = list(files)
        random.Random(seed).shuffle(shuffled)
        return shuffled
    raise pytest.UsageError(f"--file-order must be 'reversed' or 'shuffled[:SEED]', got {order!r}")


# Files whose cases are independent and each take minutes (the kill sweeps).
# scripts/test (xdist's --dist loadgroup) gives their cases to its workers one
# by one, and first; every other file goes to one worker whole, so that its
# module fixtures are built once, and the run ends on short files. A case of
# these files builds the module fixture it uses on each worker that runs one.
_SPREAD_FILES = {"tests/trainer/test_place_copies.py"}


def _spread_scheduling(config, log):
    from xdist.scheduler import LoadGroupScheduling

    class FilesAndSpreadCases(LoadGroupScheduling):
        """Groups as xdist_group marks say; any other test goes with its file,
        but for the cases of _SPREAD_FILES, which go alone and first."""

        ordered = False

        def _split_scope(self, nodeid):
            scope = super()._split_scope(nodeid)
            if scope != nodeid:
                return scope
            path = nodeid.split("::", 1)[0]
            return nodeid if path in _SPREAD_FILES else path

        def _assign_work_unit(self, node):
            # xdist queues the largest files first; a file order of --file-order stays.
            if not self.ordered and config.option.loadscopereorder:
                for scope in [s for s in self.workqueue if s.split("::", 1)[0] in _SPREAD_FILES][::-1]:
                    self.workqueue.move_to_end(scope, last=False)
            self.ordered = True
            super()._assign_work_unit(node)

        def remove_node(self, node):
            # A worker lost mid-test (a hang past its time limit, say) fails
            # that test; the rest of its work goes to the others, that test
            # not again (xdist would run it on each replacement in turn).
            workload = self.assigned_work.pop(node)
            crashed = next((nodeid for unit in workload.values() for nodeid, done in unit.items() if not done), None)
            if crashed is None:
                return None
            for scope, unit in workload.items():
                if crashed in unit:
                    unit[crashed] = True
                if not all(unit.values()):
                    self.workqueue[scope] = unit
            for other in self.assigned_work:
                self._reschedule(other)
            return crashed

    return FilesAndSpreadCases(config, log)


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    if config.getvalue("dist") == "loadgroup":
        return _spread_scheduling(config, log)
    return None


def pytest_collection_modifyitems(config, items):
    """scripts/test runs the tests marked `alone` in a pass of their own
    (ORVANTA_TEST_PASS=alone) and the others side by side (=shared)."""
    which = os.environ.get("ORVANTA_TEST_PASS")
    if which in ("alone", "shared"):
        keep, drop = [], []
        for item in items:
            (keep if (item.get_closest_marker("alone") is not None) == (which == "alone") else drop).append(item)
        if drop:
            config.hook.pytest_deselected(items=drop)
            items[:] = keep
    by_file = {}
    for item in items:
        by_file.setdefault(item.nodeid.split("::", 1)[0], []).append(item)
    files = _file_order(config, list(by_file.values()))
    if files is not None:
        items[:] = [item for tests in files for item in tests]


def pytest_sessionfinish(session, exitstatus):
    # Ray's logs stay for a run that failed; a passing run leaves nothing.
    if exitstatus == 0:
        import shutil

        shutil.rmtree(_RAY_TMPDIR, ignore_errors=True)


# A new local Ray, never one found through ray_current_cluster (a test cluster
# elsewhere on the machine writes that file).
_SESSION_RAY = dict(address="local", num_cpus=2, include_dashboard=False, log_to_driver=False)
_session_ray_up = []


@pytest.fixture(scope="session")
def ray_local():
    """One local Ray for the whole session (starting Ray costs seconds)."""
    import ray

    from orvanta_train.utils.ray_records import start_ray, wait_for_runtime_env_agent

    started = not ray.is_initialized()
    if started:
        start_ray(ray.init, **_SESSION_RAY)
        _session_ray_up.append(True)
        # Actors with a runtime environment of their own start at once.
        wait_for_runtime_env_agent()
    yield ray
    if started:
        _session_ray_up.clear()
        ray.shutdown()


@pytest.fixture(autouse=True)
def _session_ray_kept():
    """The session's Ray outlives every test: one that shuts it down (closing a
    trainer in this process, say) errs, and the Ray is started again, so the
    tests after it on this worker see what they would have seen alone."""
    yield
    if not _session_ray_up:
        return
    import ray

    if not ray.is_initialized():
        from orvanta_train.utils.ray_records import start_ray

        start_ray(ray.init, **_SESSION_RAY)
        pytest.fail("The test shut down the session's Ray (ray_local), which later tests use", pytrace=False)


def _kill_metrics_actor(ray):
    """Ends the named metrics actor (if any) and waits until its name is free."""
    import time

    try:
        handle = ray.get_actor("MetricsActor")
    except ValueError:
        return
    ray.kill(handle)
    for _ in range(400):
        try:
            ray.get_actor("MetricsActor")
        except ValueError:
            return
        time.sleep(0.025)
    raise RuntimeError("MetricsActor still registered after ray.kill")


@pytest.fixture
def fresh_metrics_actor(ray_local):
    """No "MetricsActor" before the test, and none left after it."""
    _kill_metrics_actor(ray_local)
    yield
    _kill_metrics_actor(ray_local)


@contextlib.contextmanager
def _simulator_host(simulator):
    """A simulator host ("module:Class") on loopback: its address; stopped on leaving."""
    import signal
    import subprocess
    import sys
    from pathlib import Path

    src = Path(__file__).resolve().parents[1] / "src"
    proc = subprocess.Popen(
        [sys.executable, "-m", "orvanta_core.sim.serve", "--simulator", simulator],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        env=dict(os.environ, PYTHONPATH=str(src)))
    try:
        line = proc.stdout.readline().decode()
        assert line.startswith("ORVANTA_SIM_LISTENING "), line
        yield f"127.0.0.1:{int(line.split()[1])}"
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdin.close()
        proc.stdout.close()


@pytest.fixture(scope="session")
def simulator_host():
    """`with simulator_host("module:Class") as address:` runs a simulator host for the block."""
    return _simulator_host
