import asyncio
import sys
from pathlib import Path

import pytest

# The helpers module sits beside this file (the test directory is no package).
sys.path.insert(0, str(Path(__file__).resolve().parent))
from simtest_util import HostProcess  # noqa: E402


@pytest.fixture
def start_host():
    hosts = []

    def start(simulator: str = "orvanta_core.sim.toy:GridReach", **options) -> HostProcess:
        host = HostProcess(simulator, **options)
        hosts.append(host)
        return host

    yield start
    for host in hosts:
        host.stop()


@pytest.fixture
def host(start_host) -> HostProcess:
    return start_host()


@pytest.fixture
def run():
    """Run a coroutine on a fresh loop (closed afterwards)."""
    loops = []

    def run(coro):
        loop = asyncio.new_event_loop()
        loops.append(loop)
        return loop.run_until_complete(coro)

    yield run
    for loop in loops:
        loop.close()

