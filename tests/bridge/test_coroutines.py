"""C++ coroutines as asyncio sees them."""
import asyncio
import gc
import inspect
import sys
import traceback
import tracemalloc

import pytest

from orvanta_train._bridge_tests import bridge_probe as bp


def test_looks_like_async_def_and_checks_arguments_at_call_time():
    assert inspect.iscoroutinefunction(bp.add_after_sleep)
    assert asyncio.iscoroutinefunction(bp.add_after_sleep)
    coro = bp.add_after_sleep(1, 2)
    assert asyncio.iscoroutine(coro)
    assert asyncio.run(coro) == 3
    with pytest.raises(TypeError):
        bp.add_after_sleep(1)  # wrong arity fails before any coroutine exists


def test_runs_under_gather_create_task_and_wait_for():
    async def main():
        t = asyncio.create_task(bp.add_after_sleep("a", "b"))
        both = await asyncio.gather(bp.add_after_sleep(1, 1), bp.nested(5))
        waited = await asyncio.wait_for(bp.add_after_sleep(2, 2), timeout=5)
        return await t, both, waited

    assert asyncio.run(main()) == ("ab", [2, 5], 4)


def test_result_tuple_survives_send_protocol():
    coro = bp.return_tuple()
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == (1, "two", None)


def test_event_loop_is_not_blocked():
    log = []

    async def main():
        await asyncio.gather(bp.sleeper(10, 0.01, log, "a"), bp.sleeper(10, 0.01, log, "b"))

    asyncio.run(main())
    tags = [t for t, _ in log]
    # Interleaved, not one after the other.
    assert tags[:4].count("a") == 2 and tags[:4].count("b") == 2
    assert sorted(log) == sorted([(t, i) for t in "ab" for i in range(10)])


def test_cancellation_reaches_cpp_frame_as_cancelled_error():
    log = []

    async def main():
        task = asyncio.create_task(bp.observe(asyncio.sleep(10), log))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert log == ["CancelledError"]


def test_wait_for_timeout_cancels_cpp_frame():
    log = []

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(bp.observe(asyncio.sleep(10), log), timeout=0.01)

    asyncio.run(main())
    assert log == ["CancelledError"]


def test_python_exception_keeps_type_message_and_traceback():
    async def fails():
        await asyncio.sleep(0)
        raise KeyError("deep-python")

    log = []
    with pytest.raises(KeyError, match="deep-python") as info:
        asyncio.run(bp.observe(fails(), log))
    assert log == ["KeyError"]
    frames = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "fails" in frames


@pytest.mark.parametrize(
    "kind, exc, text",
    [
        ("runtime", RuntimeError, "runtime failure"),
        ("invalid", ValueError, "invalid argument"),
        ("value", ValueError, "value failure"),
        ("key", KeyError, "missing"),
    ],
)
def test_cpp_exceptions_are_translated(kind, exc, text):
    with pytest.raises(exc, match=text):
        asyncio.run(bp.raise_cpp(kind))


def test_nested_cpp_coroutines_propagate_results_and_errors():
    assert asyncio.run(bp.nested(200)) == 200
    with pytest.raises(ValueError, match="deep failure"):
        asyncio.run(bp.nested_raise(20))


def test_cpp_awaits_python_that_awaits_cpp():
    async def middle(x):
        return await bp.add_after_sleep(x, 10) * 2

    assert asyncio.run(bp.call_python(middle, 1)) == 22


def test_only_ordinary_exceptions_are_caught():
    async def raises(e):
        raise e

    assert asyncio.run(bp.catch_ordinary(raises(ValueError("v")))) == ("caught", "ValueError", "v")
    with pytest.raises(KeyboardInterrupt):
        asyncio.run(bp.catch_ordinary(raises(KeyboardInterrupt())))

    def interrupt():
        raise SystemExit(3)

    assert bp.sync_catch_ordinary(lambda: 1 / 0) == "caught"
    with pytest.raises(SystemExit):
        bp.sync_catch_ordinary(interrupt)


def test_stop_iteration_escaping_becomes_runtime_error():
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        asyncio.run(bp.raise_stop_iteration())
    assert isinstance(info.value.__cause__, StopIteration)


@pytest.mark.parametrize("value", [42, None, "text", object()])
def test_awaiting_a_non_awaitable_names_the_type(value):
    with pytest.raises(TypeError, match=f"object {type(value).__name__} can't be used in 'await' expression"):
        asyncio.run(bp.await_value(value))


def test_protocol_misuse():
    coro = bp.add_after_sleep(1, 2)
    with pytest.raises(TypeError, match="non-None"):
        coro.send(1)
    coro.close()
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    # throw() into a fresh coroutine raises without running it.
    coro = bp.add_after_sleep(1, 2)
    with pytest.raises(ValueError, match="x"):
        coro.throw(ValueError("x"))


class Pending:
    """Suspends once, then returns; records whether it was closed."""

    closed = False

    def __await__(self):
        try:
            yield "tick"
        except GeneratorExit:
            Pending.closed = True
            raise
        return "done"


def test_send_and_close_reach_a_suspended_frame():
    log = []
    coro = bp.observe(Pending(), log)
    assert coro.send(None) == "tick"
    assert coro.cr_await is not None
    coro.close()
    assert log == ["GeneratorExit"] and Pending.closed

    coro = bp.observe(Pending(), log)
    coro.send(None)
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == "done"


def test_never_awaited_warns():
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        bp.add_after_sleep(1, 2)
        gc.collect()


def test_no_growth_over_many_awaits():
    sentinel = object()

    async def finished():
        return sentinel

    async def main(n):
        await bp.await_many(finished, n)
        await bp.await_cpp_many(n)

    asyncio.run(main(1000))  # warm caches
    gc.collect()
    refs = sys.getrefcount(sentinel)
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    asyncio.run(main(100_000))
    gc.collect()
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    assert sys.getrefcount(sentinel) == refs
    assert after - before < 256 * 1024
