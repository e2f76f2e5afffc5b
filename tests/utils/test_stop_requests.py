"""The stop requests' unit on its own (no Ray): which handler's call counts as a
request, a request that a finalizer dropped still counted, the handlers given
back, and Ray's start-up kept off SIGTERM."""
import asyncio
import gc
import os
import signal
import sys

import pytest

from orvanta_train.utils import stop_requests


def land(signum):
    """Sends `signum` to this process; its handler runs in this frame."""
    os.kill(os.getpid(), signum)
    for _ in range(10**7):
        pass


@pytest.fixture
def handlers():
    """SIGINT and SIGTERM as a script has them, put back afterwards; the
    unit's watches and requests left settled."""
    before = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    stop_requests.give_back_sigterm()
    stop_requests.settle()
    signal.signal(signal.SIGINT, before[0])
    signal.signal(signal.SIGTERM, before[1])


class Dropper:
    """Python prints an exception raised in __del__ as "Exception ignored"."""

    def __init__(self, signum):
        self.signum = signum

    def __del__(self):
        land(self.signum)


def own_handler(raises):
    def handler(signum, frame):
        if raises:
            raise KeyboardInterrupt
    return handler


class Runner(asyncio.Runner):
    """asyncio.run's handler: cancels the main task, raises only the second time."""


@pytest.mark.parametrize("sigint, signum, stops", [
    ("python's", signal.SIGINT, True),
    ("python's", signal.SIGTERM, True),
    # SIG_IGN (a job started in the background) does not swallow a SIGTERM.
    ("ignored", signal.SIGTERM, True),
    # The script's own handler decides, inside a save or out: raising is a stop...
    ("the script's, raising", signal.SIGTERM, True),
    ("the script's, raising", signal.SIGINT, True),
    # ... returning is not.
    ("the script's, returning", signal.SIGTERM, False),
    ("the script's, returning", signal.SIGINT, False),
])
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_stop_a_finalizer_dropped_is_still_counted(handlers, sigint, signum, stops):
    handler = {"python's": signal.default_int_handler, "ignored": signal.SIG_IGN,
               "the script's, raising": own_handler(True), "the script's, returning": own_handler(False)}[sigint]
    signal.signal(signal.SIGINT, handler)
    stop_requests.watch()
    try:
        stop_requests.hold_sigterm()
        dropper = Dropper(signum)
        del dropper
        gc.collect()
        # The KeyboardInterrupt went nowhere (Python printed it as ignored).
        if stops:
            with pytest.raises(KeyboardInterrupt):
                stop_requests.raise_if_requested()
        # Answered once: the next check lets the run go on.
        stop_requests.raise_if_requested()
    finally:
        stop_requests.unwatch()
    # The script's handler is its own again once the watch ends.
    assert signal.getsignal(signal.SIGINT) is handler


def test_asyncio_runs_ctrl_c_is_a_stop_though_it_only_cancels(handlers):
    async def main():
        stop_requests.watch()
        try:
            land(signal.SIGINT)  # cancels this task, raising nothing
            with pytest.raises(KeyboardInterrupt):
                stop_requests.raise_if_requested()
        finally:
            stop_requests.unwatch()

    with Runner() as runner:
        with pytest.raises(KeyboardInterrupt):
            runner.run(main())


def test_a_request_before_the_run_is_not_the_runs(handlers):
    stop_requests.request()
    stop_requests.watch()
    try:
        stop_requests.raise_if_requested()  # no stop
        stop_requests.watch()  # a nested watch (the save's) starts nothing anew
        stop_requests.request()
        stop_requests.unwatch()
        with pytest.raises(KeyboardInterrupt):
            stop_requests.raise_if_requested()
    finally:
        stop_requests.unwatch()
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_a_sigterm_landing_where_there_are_no_builtins_still_interrupts(handlers):
    """The handler runs in whichever frame the signal lands in; a namedtuple's
    __new__, say, has no builtins, where an import raises KeyError."""
    stop_requests.hold_sigterm()
    code = "kill(pid, SIGTERM)\nn = 0\nwhile n < 10000000:\n    n = n + 1"
    with pytest.raises(KeyboardInterrupt):
        exec(code, {"__builtins__": {}, "kill": os.kill, "pid": os.getpid(), "SIGTERM": signal.SIGTERM})


def test_ray_starting_leaves_sigterm_to_the_run_and_it_is_given_back(handlers):
    ray_utils = pytest.importorskip("ray._private.utils")
    theirs = ray_utils.set_sigterm_handler

    def mine(signum, frame):
        pass

    signal.signal(signal.SIGTERM, mine)
    stop_requests.hold_sigterm()

    def init(**kwargs):
        # What ray.init and its node do first thing.
        ray_utils.set_sigterm_handler(lambda signum, frame: sys.exit(signum))
        return kwargs

    assert stop_requests.keeping_sigterm(init, address="local") == {"address": "local"}
    assert signal.getsignal(signal.SIGTERM) is stop_requests.sigterm_as_interrupt
    assert ray_utils.set_sigterm_handler is theirs
    stop_requests.give_back_sigterm()
    assert signal.getsignal(signal.SIGTERM) is mine
