"""Run coroutines from synchronous code, whether or not a loop is running.

Rules (in order):

1. The function's result is not awaitable: return it as it is.
2. No loop runs in the calling thread: run the awaitable on this thread's
   persistent loop. The loop lives as long as the thread, so objects bound to
   it (e.g. a simulator client's streams opened during ``init``) stay usable
   by later calls from the same thread.
3. A loop runs in the calling thread: hand the awaitable to one process-wide
   helper thread with its own persistent loop and block until it is done.
   An interrupt of the wait (Ctrl-C) cancels the work and is raised at once;
   with ``on_interrupt`` given, it is handed to ``on_interrupt`` instead (to
   stop work that does not await, such as a training run), the wait goes on
   until the work has ended, and the interrupt is raised then: nothing of
   the work runs on once the caller has control.
4. The caller is the helper thread (or a thread this module started for a
   nested call): run on a fresh temporary thread and loop, then join. The
   helper loop is blocked by the caller, so submitting to it would deadlock.

``asyncio.run`` is not used: it refuses a running loop and closes its loop.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import inspect
import os
import threading
from typing import Any, Awaitable, Callable

__all__ = ["async_to_sync", "run_sync", "get_thread_loop", "on_thread_loop"]

_local = threading.local()
_helper_lock = threading.Lock()
_helper_loop: asyncio.AbstractEventLoop | None = None
_helper_thread: threading.Thread | None = None


class _LoopHolder:
    """Owns a thread's persistent loop; closes it when the thread's locals go.

    A forked child (Ray forks its workers) inherits the holder together with
    the loop's epoll and wake-up descriptors, which it shares with the parent:
    closing the loop there would unregister the parent's wake-ups, and running
    it would steal the parent's events. So a loop belongs to its process.
    """

    __slots__ = ("loop", "pid")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.pid = os.getpid()

    def __del__(self) -> None:
        loop = self.loop
        try:
            if self.pid == os.getpid() and not loop.is_running() and not loop.is_closed():
                loop.close()
        except Exception:
            pass


def get_thread_loop() -> asyncio.AbstractEventLoop:
    """The calling thread's persistent event loop, created on first use."""
    holder = getattr(_local, "holder", None)
    if holder is None or holder.pid != os.getpid() or holder.loop.is_closed():
        holder = _LoopHolder(asyncio.new_event_loop())
        _local.holder = holder
    return holder.loop


def on_thread_loop() -> bool:
    """Whether the loop running now is the calling thread's persistent loop:
    the loop that this thread's later blocking calls run on too."""
    holder = getattr(_local, "holder", None)
    return (holder is not None and holder.pid == os.getpid()
            and _running_loop() is holder.loop)


def _running_loop() -> asyncio.AbstractEventLoop | None:
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


async def _await(aw: Awaitable[Any]) -> Any:
    # A native coroutine around any awaitable: C-implemented awaitables
    # (``__await__`` returning an iterator with send/throw) then run on any
    # loop API that insists on coroutines.
    return await aw


def _get_helper_loop() -> asyncio.AbstractEventLoop:
    global _helper_loop, _helper_thread
    with _helper_lock:
        if (_helper_loop is None or _helper_thread is None
                or not _helper_thread.is_alive() or _helper_loop.is_closed()):
            loop = asyncio.new_event_loop()
            started = threading.Event()

            def run() -> None:
                _local.nested_worker = True
                asyncio.set_event_loop(loop)
                loop.call_soon(started.set)
                loop.run_forever()

            thread = threading.Thread(target=run, name="orvanta-async-helper", daemon=True)
            thread.start()
            started.wait()
            _helper_loop, _helper_thread = loop, thread
        return _helper_loop


async def _outcome(aw: Awaitable[Any]) -> tuple[bool, Any]:
    # A KeyboardInterrupt or SystemExit leaving a task breaks out of the loop
    # that runs it, which would leave the helper loop dead and the caller's
    # future never done: those are handed over as values.
    try:
        return True, await aw
    except (KeyboardInterrupt, SystemExit) as err:
        return False, err


def _result(outcome: tuple[bool, Any]) -> Any:
    ok, value = outcome
    if ok:
        return value
    try:
        raise value
    finally:
        del value


# Python runs signal handlers in the main thread only, between bytecodes; a
# signal the kernel hands to another thread (the helper's, say) leaves the
# handler pending while the main thread sleeps in a lock. Waiting in slices
# runs it within one slice, so a Ctrl-C reaches the caller as training goes on.
_WAIT_SLICE_S = 0.2


def _wait_awake(fut: concurrent.futures.Future) -> None:
    while not fut.done():
        concurrent.futures.wait([fut], timeout=_WAIT_SLICE_S)


def _start_on_helper(aw: Awaitable[Any], fut: concurrent.futures.Future, held: list) -> None:
    # On the helper loop. The future turns running here, under its own lock:
    # a caller interrupted before that cancels it and the work never starts;
    # one interrupted after knows the work runs and can wait for it.
    if not fut.set_running_or_notify_cancel():
        return
    task = asyncio.ensure_future(_outcome(aw))
    held.append(task)

    def finish(t: asyncio.Future) -> None:
        if t.cancelled():
            fut.set_exception(concurrent.futures.CancelledError())
        elif t.exception() is not None:
            fut.set_exception(t.exception())
        else:
            fut.set_result(t.result())

    task.add_done_callback(finish)


def _cancel_held(held: list) -> None:
    for task in held:
        task.cancel()


def _run_on_helper(aw: Awaitable[Any], on_interrupt: Callable[[BaseException], Any] | None = None) -> Any:
    loop = _get_helper_loop()
    fut: concurrent.futures.Future = concurrent.futures.Future()
    held: list = []
    try:
        # Scheduled inside the try: an interrupt landing while the work is
        # handed over (the helper may start it and raise the Ctrl-C before
        # this thread gets back) is still seen below.
        loop.call_soon_threadsafe(_start_on_helper, aw, fut, held)
        _wait_awake(fut)
        return _result(fut.result())
    except BaseException as err:
        if fut.cancel():  # never started, and now never will
            if inspect.iscoroutine(aw):
                aw.close()
            raise
        if fut.done() or on_interrupt is None:
            # Interrupted while waiting (e.g. KeyboardInterrupt): don't leave
            # the work running unattended on the helper loop.
            loop.call_soon_threadsafe(_cancel_held, held)
            raise
        interrupt = err
    on_interrupt(interrupt)
    while not fut.done():
        try:
            _wait_awake(fut)
        except BaseException as again:  # interrupted again: told, and the work still waited for
            on_interrupt(again)
    ended = fut.exception()
    if ended is None and not fut.result()[0]:
        ended = fut.result()[1]
    if ended is not None and ended is not interrupt:
        interrupt.__context__ = ended
    try:
        raise interrupt
    finally:
        del interrupt, ended


def _run_on_temp_thread(aw: Awaitable[Any]) -> Any:
    outcome: dict[str, Any] = {}

    def run() -> None:
        _local.nested_worker = True
        loop = asyncio.new_event_loop()
        try:
            outcome["value"] = loop.run_until_complete(_await(aw))
        except BaseException as err:  # handed to the caller as it is
            outcome["error"] = err
        finally:
            try:
                loop.run_until_complete(loop.shutdown_asyncgens())
            finally:
                loop.close()

    thread = threading.Thread(target=run, name="orvanta-async-nested", daemon=True)
    thread.start()
    thread.join()
    if "error" in outcome:
        err = outcome.pop("error")
        try:
            raise err
        finally:
            del err
    return outcome.get("value")


def run_sync(aw: Awaitable[Any], on_interrupt: Callable[[BaseException], Any] | None = None) -> Any:
    """Run one awaitable to completion from synchronous code (rules 2-4)."""
    if _running_loop() is None:
        return get_thread_loop().run_until_complete(_await(aw))
    if getattr(_local, "nested_worker", False):
        return _run_on_temp_thread(aw)
    return _run_on_helper(aw, on_interrupt)


def async_to_sync(fn: Callable[..., Any],
                  on_interrupt: Callable[[BaseException], Any] | None = None) -> Callable[..., Any]:
    """Return a blocking callable that runs ``fn`` and awaits its result
    (``on_interrupt``: see rule 3)."""
    if not callable(fn):
        raise TypeError(f"async_to_sync expects a callable, got {type(fn).__name__}")

    def call(*args: Any, **kwargs: Any) -> Any:
        res = fn(*args, **kwargs)
        if not inspect.isawaitable(res):
            return res
        return run_sync(res, on_interrupt)

    try:
        functools.update_wrapper(call, fn)
    except (AttributeError, TypeError):  # some C callables refuse parts of it
        pass
    return call


def _reset_after_fork() -> None:
    # Threads do not survive fork; neither must references to their loops.
    global _helper_loop, _helper_thread, _local, _helper_lock
    _helper_loop = None
    _helper_thread = None
    _local = threading.local()
    _helper_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_reset_after_fork)
