"""Cost of the C++ bridge against plain Python, measured side by side.

    python bench/bridge.py [--n 200000]
"""
import argparse
import asyncio
import time

from orvanta_train._bridge_tests import bridge_probe as bp


def best_of(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


async def finished():
    return 1


async def py_await_many(factory, n):
    last = None
    for _ in range(n):
        last = await factory()
    return last


async def py_trivial():
    return 1


async def py_trivial_many(n):
    total = 0
    for _ in range(n):
        total += await py_trivial()
    return total


class PyGreeter:
    def __init__(self, name):
        self.name = name

    def salutation(self):
        return "Hello"


def calls(obj, n):
    f = obj.salutation
    for _ in range(n):
        f()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=200_000)
    n = ap.parse_args().n
    rows = []

    cpp = best_of(lambda: asyncio.run(bp.await_many(finished, n)))
    py = best_of(lambda: asyncio.run(py_await_many(finished, n)))
    rows.append(("await finished Python coroutine: C++ vs Python", cpp, py))

    cpp = best_of(lambda: asyncio.run(bp.trivial_many(n)))
    py = best_of(lambda: asyncio.run(py_trivial_many(n)))
    rows.append(("await coroutine of own kind: C++->C++ vs Py->Py", cpp, py))

    cpp = best_of(lambda: calls(bp.Greeter("a"), n))
    py = best_of(lambda: calls(PyGreeter("a"), n))
    rows.append(("method call: C++-built class vs Python class", cpp, py))

    print(f"{'operation':52s} {'C++ ns':>9s} {'Py ns':>9s} {'ratio':>7s}")
    for name, c, p in rows:
        print(f"{name:52s} {c / n * 1e9:9.1f} {p / n * 1e9:9.1f} {c / p:7.2f}")


if __name__ == "__main__":
    main()
