import asyncio
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from orvanta_core.utils import async_util
from orvanta_core.utils.async_util import async_to_sync, get_thread_loop

WATCHDOG_S = 60  # a deadlock guard, not a speed check


def run_guarded(fn):
    """Run ``fn`` in a worker thread; a hang fails the test instead of the run."""
    box = {}

    def target():
        try:
            box["value"] = fn()
        except BaseException as err:
            box["error"] = err

    t = threading.Thread(target=target, daemon=True)
    t.start()
    t.join(WATCHDOG_S)
    if t.is_alive():
        pytest.fail("async_to_sync deadlocked")
    if "error" in box:
        raise box["error"]
    return box["value"]


# -- calling contexts --------------------------------------------------------

def ctx_no_loop(call):
    return call()


def ctx_running_loop(call):
    async def main():
        return call()
    return asyncio.run(main())


def ctx_helper_thread(call):
    # The call is made by a coroutine that itself runs on the helper loop.
    async def on_helper():
        assert threading.current_thread().name == "orvanta-async-helper"
        return call()

    async def main():
        return async_to_sync(on_helper)()
    return asyncio.run(main())


def ctx_nested_twice(call):
    # helper loop -> temporary thread's running loop -> call: the helper loop is
    # blocked by its own caller, so the innermost call must not go to it.
    async def inner():
        return call()

    async def on_helper():
        return async_to_sync(inner)()

    async def main():
        return async_to_sync(on_helper)()
    return asyncio.run(main())


CONTEXTS = {
    "no-loop": ctx_no_loop,
    "running-loop": ctx_running_loop,
    "helper-thread": ctx_helper_thread,
    "nested-twice": ctx_nested_twice,
}


# -- payloads ------------------------------------------------------------------

class SuspendingAwaitable:
    """A non-coroutine awaitable shaped like a C++ one: ``__await__`` returns an
    iterator with send/throw that suspends (yields None) before finishing."""

    def __init__(self, value, suspensions=3):
        self.value = value
        self.left = suspensions

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, _):
        if self.left:
            self.left -= 1
            return None
        raise StopIteration(self.value)

    def throw(self, typ, val=None, tb=None):
        raise val if val is not None else typ


class Boom(Exception):
    pass


BOOM = Boom("simulator went away")


async def coro_value(x):
    await asyncio.sleep(0)
    return ("coro", x)


async def coro_raising(x):
    await asyncio.sleep(0)
    raise BOOM


def done_c_future(x):
    # asyncio's C Future: an awaitable implemented in C that is no coroutine.
    loop = asyncio.new_event_loop()
    fut = loop.create_future()
    fut.set_result(("future", x))
    loop.close()
    return fut


PLAIN_RESULT = ["not", "awaitable"]

PAYLOADS = {
    "coroutine": (coro_value, ("coro", 7)),
    "custom-awaitable": (lambda x: SuspendingAwaitable(("custom", x)), ("custom", 7)),
    "c-future": (done_c_future, ("future", 7)),
    "plain-callable": (lambda x: PLAIN_RESULT, PLAIN_RESULT),
    "raising-coroutine": (coro_raising, BOOM),
}


def test_c_future_payload_is_really_c_implemented():
    fut = done_c_future(1)
    assert type(fut).__module__ == "_asyncio"
    assert not asyncio.iscoroutine(fut)


@pytest.mark.parametrize("payload", list(PAYLOADS))
@pytest.mark.parametrize("context", list(CONTEXTS))
def test_async_to_sync_table(context, payload):
    fn, expected = PAYLOADS[payload]
    call = lambda: async_to_sync(fn)(7)  # noqa: E731
    if isinstance(expected, BaseException):
        with pytest.raises(Boom) as info:
            run_guarded(lambda: CONTEXTS[context](call))
        assert info.value is expected  # propagated unchanged, not wrapped
    else:
        result = run_guarded(lambda: CONTEXTS[context](call))
        assert result == expected
        if payload == "plain-callable":
            assert result is PLAIN_RESULT


def test_thread_loop_persists_between_calls():
    # Objects bound to the loop of the first call (a client's streams) must be
    # usable by later calls from the same thread.
    async def make_future():
        fut = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_soon(fut.set_result, "kept")
        return fut

    async def await_it(fut):
        return await fut

    def scenario():
        fut = async_to_sync(make_future)()
        return async_to_sync(await_it)(fut), fut.get_loop() is get_thread_loop()

    assert run_guarded(scenario) == ("kept", True)


def test_running_loop_calls_share_one_helper_loop():
    async def loop_id():
        return id(asyncio.get_running_loop())

    async def main():
        return async_to_sync(loop_id)(), async_to_sync(loop_id)(), id(asyncio.get_running_loop())

    first, second, caller = run_guarded(lambda: asyncio.run(main()))
    assert first == second
    assert first != caller


def test_each_thread_has_its_own_loop():
    loops = []

    def grab():
        loops.append(get_thread_loop())
        return get_thread_loop()

    assert run_guarded(grab) is loops[0]  # stable within a thread
    run_guarded(grab)
    assert loops[0] is not loops[1]


def test_rejects_non_callable():
    with pytest.raises(TypeError, match="callable"):
        async_to_sync(42)


def test_exception_from_helper_keeps_traceback_origin():
    async def fail():
        raise KeyError("missing")

    async def main():
        return async_to_sync(fail)()

    with pytest.raises(KeyError) as info:
        run_guarded(lambda: asyncio.run(main()))
    assert any(frame.name == "fail" for frame in info.traceback)


# Run in an interpreter of its own: a test process may hold Ray's threads, whose
# locks a child forked from it inherits mid-operation (its gc.collect() can
# finalize an actor handle and wait on one for good). Every wait is bounded, and
# a child that hangs prints where it stood.
FORKING = textwrap.dedent("""
    import asyncio, faulthandler, gc, os, signal, sys, threading, time, traceback
    from orvanta_core.utils import async_util

    CHILD_S = 30
    loop = async_util.get_thread_loop()
    pid = os.fork()
    if pid == 0:  # child: use a loop of its own, then drop the inherited holder
        faulthandler.dump_traceback_later(CHILD_S, exit=True)
        code = 0
        try:
            assert async_util.get_thread_loop() is not loop
            assert async_util.async_to_sync(asyncio.sleep)(0, "ok") == "ok"
            async_util._local.__dict__.clear()
            gc.collect()
        except BaseException:
            traceback.print_exc()
            code = 1
        os._exit(code)
    deadline = time.monotonic() + CHILD_S + 10
    while (status := os.waitpid(pid, os.WNOHANG))[0] == 0:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            sys.exit("the forked child did not end")
        time.sleep(0.02)
    assert os.waitstatus_to_exitcode(status[1]) == 0, "the forked child failed"

    async def woken_from_another_thread():
        fut = asyncio.get_running_loop().create_future()
        threading.Timer(0.05, lambda: loop.call_soon_threadsafe(fut.set_result, "woken")).start()
        start = loop.time()
        await asyncio.wait_for(fut, 5)
        return loop.time() - start

    print(async_util.async_to_sync(woken_from_another_thread)())
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_leaves_the_parents_loop_working():
    # Ray forks workers: a child dropping or using the inherited loop must not
    # take the parent's cross-thread wake-ups with it.
    try:
        done = subprocess.run([sys.executable, "-c", FORKING], capture_output=True, text=True, timeout=90)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the forking process did not end:\n{e.stderr or ''}")
    assert done.returncode == 0, done.stderr[-4000:]
    # A lost wake-up only resolves when the 5 s timer fires.
    assert float(done.stdout) < 2.5


def test_on_thread_loop_only_on_the_threads_own_loop():
    from orvanta_core.utils.async_util import on_thread_loop, run_sync

    async def where():
        return on_thread_loop()

    async def from_a_running_loop():
        return run_sync(where())  # handed to the helper thread's loop

    assert on_thread_loop() is False  # no loop runs
    assert run_sync(where()) is True
    fresh = asyncio.new_event_loop()
    try:
        assert fresh.run_until_complete(where()) is False
        assert fresh.run_until_complete(from_a_running_loop()) is False
    finally:
        fresh.close()


# -- an interrupt on the helper road ------------------------------------------

def test_an_interrupt_raised_by_work_on_the_helper_reaches_the_caller_and_the_helper_serves_on():
    async def interrupted():
        raise KeyboardInterrupt

    async def ping():
        return "pong"

    async def main():
        try:
            async_to_sync(interrupted)()
        except KeyboardInterrupt:
            return async_to_sync(ping)()

    assert run_guarded(lambda: asyncio.new_event_loop().run_until_complete(main())) == "pong"


def test_an_interrupted_wait_stops_work_that_does_not_await_and_raises_once_it_ended():
    """Ctrl-C while a cell's call waits for work on the helper thread that
    blocks its loop (a training run): `on_interrupt` is told, the work ends,
    and only then does the caller get the interrupt."""
    import signal
    import time

    stop, events = threading.Event(), []

    async def blocking():
        events.append("started")
        while not stop.wait(0.05):
            pass
        time.sleep(0.2)
        events.append("ended")

    def on_interrupt(err):
        events.append(type(err).__name__)
        stop.set()

    async def cell():
        async_to_sync(blocking, on_interrupt)()

    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            asyncio.new_event_loop().run_until_complete(cell())
        events.append("raised")
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, before)
    assert events == ["started", "KeyboardInterrupt", "ended", "raised"]


HANDED_ELSEWHERE = textwrap.dedent("""
    import asyncio, os, signal, threading
    from orvanta_core.utils.async_util import async_to_sync

    async def ping():
        return "pong"

    async def cell(fn, *args):
        return async_to_sync(fn, *args)()

    # The helper thread exists (SIGINT open to it) before the main thread
    # shuts SIGINT out: the kernel then hands the signal to the helper, and
    # Python's handler waits for the main thread to run bytecode.
    loop = asyncio.new_event_loop()
    assert loop.run_until_complete(cell(ping)) == "pong"
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    told = threading.Event()

    async def training():
        os.kill(os.getpid(), signal.SIGINT)
        return told.wait(30)  # the caller is told while the work still runs

    try:
        loop.run_until_complete(cell(training, lambda err: told.set()))
        print("NOT INTERRUPTED")
    except KeyboardInterrupt:
        print("INTERRUPTED", told.is_set())
""")


# The helper starts the work at once; its Ctrl-C lands while the caller is
# still handing the work over, before it waits on it.
LANDS_IN_THE_HAND_OVER = textwrap.dedent("""
    import asyncio, os, signal, threading
    from orvanta_core.utils import async_util
    from orvanta_core.utils.async_util import async_to_sync

    sent = threading.Event()
    told = threading.Event()
    helper_loop = async_util._get_helper_loop

    class SlowHandOver:
        def __init__(self, loop):
            self._loop = loop

        def call_soon_threadsafe(self, *args, **kwargs):
            handle = self._loop.call_soon_threadsafe(*args, **kwargs)
            sent.wait(30)
            return handle

        def __getattr__(self, name):
            return getattr(self._loop, name)

    async_util._get_helper_loop = lambda: SlowHandOver(helper_loop())

    async def training():
        os.kill(os.getpid(), signal.SIGINT)
        sent.set()
        return told.wait(30)

    async def cell(fn, *args):
        return async_to_sync(fn, *args)()

    try:
        asyncio.new_event_loop().run_until_complete(cell(training, lambda err: told.set()))
        print("NOT INTERRUPTED")
    except KeyboardInterrupt:
        print("INTERRUPTED", told.is_set())
""")


@pytest.mark.parametrize("script", [HANDED_ELSEWHERE, LANDS_IN_THE_HAND_OVER],
                         ids=["handed to the helper thread", "landing in the hand-over"])
def test_a_ctrl_c_while_the_helper_thread_works_reaches_the_waiting_caller_and_the_work(script):
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=90)
    assert done.stdout.strip() == "INTERRUPTED True", done.stdout + done.stderr
