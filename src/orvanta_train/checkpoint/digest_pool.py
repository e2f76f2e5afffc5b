"""The slow digests of ``env.init``'s values that a checkpoint's record of
what shaped it keeps (never the values), taken on a small pool of threads of
the process: each value once per process, the first ones while Ray starts."""

from __future__ import annotations

import concurrent.futures
import hashlib
import json
import math
import os
import queue
import threading
from typing import Any


def _canonical(value: Any) -> Any:
    # One spelling per value, as same_value compares them: 3.0 is 3.
    if isinstance(value, float) and math.isfinite(value) and value.is_integer():
        return int(value)
    if isinstance(value, dict):
        return {k: _canonical(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_canonical(v) for v in value]
    return value


def _slow_digest(key: str, text: str) -> str:
    # Slow and salted by the key: a guessable value (a short password) is not
    # found again from its digest by trying candidates quickly.
    return hashlib.pbkdf2_hmac("sha256", text.encode("utf-8", "surrogatepass"),
                               b"orvanta env.init " + key.encode("utf-8", "surrogatepass"), 100_000).hex()


# Each value's slow digest, taken once per process however many keys env.init
# holds (the record is taken at every save): by the key and a fast digest of
# the value's text, so the values themselves are not kept. An entry is the
# digest once taken, the future one while a thread of the pool takes it.
_DIGESTS: dict = {}
_DIGESTS_LOCK = threading.Lock()
_QUEUE: "queue.SimpleQueue" = queue.SimpleQueue()
_WORKERS: list = []


def _pairs(init: Any) -> list:
    if not isinstance(init, dict):
        return [] if init is None else [("", json.dumps(_canonical(init), sort_keys=True))]
    return [(str(k), json.dumps(_canonical(v), sort_keys=True)) for k, v in init.items()]


def _digest_worker(tasks: "queue.SimpleQueue") -> None:
    while True:
        future, ident, text = tasks.get()
        try:
            digest, error = _slow_digest(ident[0], text), None
        except BaseException as e:  # noqa: BLE001 - handed to whoever waits for it
            digest, error = None, e
        # Recorded under the pool's lock, which a fork waits for: a child finds
        # each digest taken or not begun, never a future its threads held.
        with _DIGESTS_LOCK:
            if error is None:
                _DIGESTS[ident] = digest
            else:
                _DIGESTS.pop(ident, None)  # taken again when next asked
        if error is None:
            future.set_result(digest)
        else:
            future.set_exception(error)


def _digesting(pairs: list) -> list:
    """The future digest of each (key, text), started where not yet taken,
    side by side (hashlib lets go of the interpreter while it digests), on
    daemon threads: a process that ends does not wait for them."""
    futures = []
    with _DIGESTS_LOCK:
        for key, text in pairs:
            ident = (key, hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest())
            if ident not in _DIGESTS:
                if not _WORKERS:
                    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
                    for _ in range(max(1, min(4, cores or 1))):
                        worker = threading.Thread(target=_digest_worker, args=(_QUEUE,), name="orvanta-env-init-digest",
                                                  daemon=True)
                        worker.start()
                        _WORKERS.append(worker)
                _DIGESTS[ident] = concurrent.futures.Future()
                _QUEUE.put((_DIGESTS[ident], ident, text))
            found = _DIGESTS[ident]
            if isinstance(found, str):
                found = concurrent.futures.Future()
                found.set_result(_DIGESTS[ident])
            futures.append(found)
    return futures


def prime(init: Any) -> None:
    """Starts digesting ``env.init`` (a run's, as JSON values) in the
    background, so that the first save finds its digests taken."""
    try:
        _digesting(_pairs(json.loads(json.dumps(init, sort_keys=True, default=repr))))
    except Exception:  # noqa: BLE001 - the record takes them itself then
        pass


def _init_digests(init: Any) -> Any:
    """A digest of each value of ``env.init`` (JSON values), by its key; the
    values themselves are never recorded."""
    pairs = _pairs(init)
    digests = [f.result() for f in _digesting(pairs)]
    if not isinstance(init, dict):
        return None if init is None else digests[0]
    return {key: digest for (key, _), digest in zip(pairs, digests)}


def _reset_after_fork() -> None:
    # A forked child has none of the parent's threads: the pool starts anew,
    # and a digest the parent's threads had not finished is taken again.
    global _DIGESTS_LOCK, _QUEUE
    _DIGESTS_LOCK = threading.Lock()
    _QUEUE = queue.SimpleQueue()
    _WORKERS.clear()
    for ident in [i for i, d in _DIGESTS.items() if not isinstance(d, str)]:
        del _DIGESTS[ident]


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=lambda: _DIGESTS_LOCK.acquire(), after_in_parent=lambda: _DIGESTS_LOCK.release(),
                        after_in_child=_reset_after_fork)
