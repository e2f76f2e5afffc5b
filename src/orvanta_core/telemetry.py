"""Telemetry historian: one JSON-lines file per process and source.

A moniker ``file://<absolute dir>`` puts records in
``<dir>/<run_id>/<source>-<pid>.jsonl``, so every process of a run writes
under one run directory. Nothing is opened until the first record is sunk.

Record: ``{"ts", "run_id", "source", "topic", "pid", "category",
"category_sub", "data"}``. Data encoding never raises; I/O errors do.
The output is strict JSON: non-finite floats are written as the strings
"NaN", "Infinity" and "-Infinity".

Records are written in batches of whole lines: they are flushed by
``flush()`` (environments call it at each episode end), on ``close()``, at
process exit, and never later than a second after they were sunk. Opening the
file happens at the first record, so an unusable location raises there.
"""

from __future__ import annotations

import atexit
import enum
import hashlib
import json
import math
import os
import re
import threading
import time
import types
from collections.abc import Mapping
from typing import Any, Optional

import numpy as np
from pydantic import BaseModel

from orvanta_core import settings
from orvanta_core.utils import logger_util

__all__ = ["TelemetryHistorian", "telemetry_historian", "encode_data"]

logger = logger_util.get_logger(__name__)

DRIVER_SOURCE = "sdk-driver"
_MAX_DEPTH = 32
_UNSAFE_COMPONENT = re.compile(r"[^A-Za-z0-9._-]")
# Longest run id or source kept whole in a path; room is left for "-<pid>.jsonl".
_MAX_COMPONENT = 200
_FUNCTION_TYPES = (
    types.FunctionType,
    types.BuiltinFunctionType,
    types.MethodType,
    types.BuiltinMethodType,
    types.MethodWrapperType,
    types.WrapperDescriptorType,
    types.MethodDescriptorType,
    types.ClassMethodDescriptorType,
)


# --------------------------------------------------------------------------
# Data encoding
# --------------------------------------------------------------------------

def _safe_repr(value: Any) -> str:
    try:
        return repr(value)
    except Exception:  # a broken __repr__ must not lose the record; an interrupt still stops the run
        return f"<unrepresentable {type(value).__module__}.{type(value).__qualname__}>"


def _qualified_name(obj: Any) -> str:
    module = getattr(obj, "__module__", None)
    qualname = getattr(obj, "__qualname__", None) or getattr(obj, "__name__", None)
    if qualname is None:
        return _safe_repr(obj)
    return f"{module}.{qualname}" if module else str(qualname)


def _encode_float(x: float) -> Any:
    if math.isfinite(x):
        return x
    if math.isnan(x):
        return "NaN"
    return "Infinity" if x > 0 else "-Infinity"


def _encode_key(key: Any) -> str:
    if isinstance(key, str):
        return key
    if isinstance(key, enum.Enum):
        return str(key.value)
    if key is None or isinstance(key, (bool, int, float)):
        return str(key)
    return _safe_repr(key)


def _is_tensor_like(value: Any) -> bool:
    # torch is not imported here; tensors are recognised by their surface.
    return (type(value).__module__.startswith("torch")
            and hasattr(value, "detach") and hasattr(value, "cpu"))


def encode_data(value: Any, _depth: int = 0) -> Any:
    """Turn ``value`` into something ``json.dumps`` writes as strict JSON.

    Never raises: values without a JSON form become their ``repr``.
    """
    try:
        return _encode(value, _depth)
    except RecursionError:
        return _safe_repr(value)
    except Exception:
        return _safe_repr(value)


def _encode(value: Any, depth: int) -> Any:
    if depth > _MAX_DEPTH:
        return _safe_repr(value)
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, enum.Enum):  # before int/float: IntEnum, StrEnum
        return encode_data(value.value, depth + 1)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return _encode_float(float(value))
    if isinstance(value, type) or isinstance(value, _FUNCTION_TYPES):
        return _qualified_name(value)

    if isinstance(value, np.ndarray):
        if value.dtype.kind in "biu" or (value.dtype.kind == "f" and np.isfinite(value).all()):
            return value.tolist()
        return encode_data(value.tolist(), depth + 1)
    if isinstance(value, np.generic):
        return encode_data(value.item(), depth + 1)
    if _is_tensor_like(value):
        return encode_data(value.detach().cpu().numpy(), depth + 1)

    if isinstance(value, Mapping):
        return {_encode_key(k): encode_data(v, depth + 1) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [encode_data(v, depth + 1) for v in value]
    if isinstance(value, (set, frozenset)):
        items = [encode_data(v, depth + 1) for v in value]
        try:
            return sorted(items)
        except TypeError:
            return items

    if isinstance(value, BaseModel):
        try:
            return encode_data(value.model_dump(mode="json"), depth + 1)
        except Exception:
            return _safe_repr(value)
    return _safe_repr(value)


# --------------------------------------------------------------------------
# Historian
# --------------------------------------------------------------------------

def _path_component(text: Any, fallback: str) -> str:
    # Run ids and sources become directory and file names; keep them to one
    # harmless path component whatever they contain.
    s = _UNSAFE_COMPONENT.sub("_", str(text)) if text is not None else ""
    if s in ("", ".", ".."):
        return fallback
    if len(s) > _MAX_COMPONENT:
        # A file name holds 255 bytes: the start of a long id and a digest of all of it.
        s = s[:_MAX_COMPONENT - 17] + "-" + hashlib.sha256(s.encode()).hexdigest()[:16]
    return s


def _dir_of_moniker(moniker: Optional[str]) -> Optional[str]:
    if isinstance(moniker, str) and moniker.startswith("file://"):
        path = os.path.expanduser(moniker[len("file://"):])  # "file://~/t": the user's home
        if os.path.isabs(path):
            return os.path.normpath(path)
    return None


#: Monikers that switch telemetry off: ``sink`` then returns at once.
OFF_MONIKERS = ("off", "none")

#: Longest time a record waits in memory before it is written.
FLUSH_INTERVAL_S = 0.5
#: Pending text that is written at once, whatever the time.
_MAX_PENDING_CHARS = 1 << 20
#: A flusher thread with nothing to write for this long ends.
_FLUSHER_IDLE_S = 10.0


class TelemetryHistorian:
    """Per-process writer of telemetry records (use ``telemetry_historian``)."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._run_id: Optional[str] = None
        self._moniker: Optional[str] = None
        self._topic: Optional[str] = None
        self._source: Optional[str] = None
        self._enabled = False
        self._file = None
        self._file_path: Optional[str] = None
        self._file_pid: Optional[int] = None
        self._warned_monikers: set[str] = set()
        # Lines sunk and not yet written; they belong to the file open at the
        # time (a switch of files writes them first).
        self._pending: list[str] = []
        self._pending_chars = 0
        # One flusher thread writes what waits longer than FLUSH_INTERVAL_S;
        # `_wake` is set while records wait for it.
        self._flusher: Optional[threading.Thread] = None
        self._wake = threading.Event()
        self._envelope_key: Optional[tuple] = None
        self._envelope = ""

    # The singleton travels inside objects that get pickled; it holds a lock
    # and a file, so it unpickles as the receiving process's own singleton.
    def __reduce__(self):
        if self is telemetry_historian:
            return (_get_singleton, ())
        return (TelemetryHistorian, ())

    def __deepcopy__(self, memo):
        return self

    @property
    def enabled(self) -> bool:
        return self._enabled

    def enable(self, *, run_id: Any, moniker_mqtt: Optional[str], topic: Optional[str],
               source: Any) -> None:
        """Set this process's run id, moniker, topic and source.

        None means "not given": the settings' values (and source
        "sdk-driver") are used for it.
        """
        with self._lock:
            self._run_id = None if run_id is None else str(run_id)
            self._moniker = moniker_mqtt
            self._topic = topic
            self._source = None if source is None else str(source)
            self._enabled = True
            # Only an open file can need switching (and an off moniker has no path to warn about).
            if self._file is not None and self._target_path() != self._file_path:
                self._close_file()

    @property
    def keeps_records(self) -> bool:
        """False when the moniker switches telemetry off: nothing need be built."""
        return not self._is_off()

    def save_state(self) -> tuple:
        """What ``enable`` set, for ``restore_state``: an environment built in
        the driver (the trainer's pre-check) enables it as a worker's."""
        with self._lock:
            return (self._run_id, self._moniker, self._topic, self._source, self._enabled)

    def restore_state(self, state: tuple) -> None:
        with self._lock:
            self._run_id, self._moniker, self._topic, self._source, self._enabled = state
            if self._file is not None and self._target_path() != self._file_path:
                self._close_file()

    def sink(self, *, category: Any, category_sub: Any, data: Any) -> None:
        """Append one record; works without ``enable``."""
        if self._is_off():
            return
        record = {
            "ts": time.time(),
            "run_id": None,
            "source": None,
            "topic": None,
            "pid": os.getpid(),
            "category": encode_data(category),
            "category_sub": encode_data(category_sub),
            "data": encode_data(data),
        }
        with self._lock:
            record["run_id"] = self._effective_run_id()
            record["source"] = self._effective_source()
            record["topic"] = self._effective_topic()
            self._append(json.dumps(record, allow_nan=False) + "\n")

    def sink_encoded(self, category: str, category_sub: str, data: str) -> None:
        """``sink`` for a record whose three parts are already strict JSON text
        (the package's compiled modules encode them)."""
        if self._is_off():
            return
        ts = repr(time.time())
        with self._lock:
            self._append(f'{{"ts": {ts}, {self._current_envelope()}, "category": {category}, '
                         f'"category_sub": {category_sub}, "data": {data}}}\n')

    def flush(self) -> None:
        """Write every pending record now."""
        with self._lock:
            self._write_pending()

    @property
    def path(self) -> str:
        """The file that records of this process go to."""
        with self._lock:
            if self._file is not None and self._file_pid == os.getpid():
                return self._file_path  # type: ignore[return-value]
            return self._target_path()

    @staticmethod
    def read_records(path: str) -> list[dict]:
        """The decoded records of one historian file."""
        records = []
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line:
                    records.append(json.loads(line))
        return records

    def close(self) -> None:
        with self._lock:
            self._close_file()

    # -- batching (callers hold the lock) -------------------------------------

    def _append(self, line: str) -> None:
        self._open_file()  # an unusable location raises at the record, not later
        self._pending.append(line)
        self._pending_chars += len(line)
        if self._pending_chars >= _MAX_PENDING_CHARS:
            self._write_pending()
        elif not self._wake.is_set():
            self._wake_flusher()

    def _wake_flusher(self) -> None:
        # A thread that lives while records keep coming: starting one per
        # batch costs more than the records themselves.
        flusher = self._flusher
        if flusher is None or not flusher.is_alive():
            flusher = threading.Thread(target=self._flush_loop, name="orvanta-telemetry-flush", daemon=True)
            self._flusher = flusher
            self._wake.set()
            flusher.start()
        else:
            self._wake.set()

    def _write_pending(self) -> None:
        if not self._pending:
            return
        f = self._open_file()
        f.write("".join(self._pending))
        f.flush()
        # Only once written: a failed write keeps them for the next flush.
        self._pending.clear()
        self._pending_chars = 0

    def _flush_loop(self) -> None:
        me = threading.current_thread()
        wake = self._wake
        while True:
            # Idle for a while: the thread ends, the next record starts another.
            woken = wake.wait(_FLUSHER_IDLE_S)
            if woken:
                time.sleep(FLUSH_INTERVAL_S)
            with self._lock:
                if self._flusher is not me or wake is not self._wake:
                    return  # replaced after a fork or a close
                if not woken:
                    if not wake.is_set():
                        self._flusher = None
                        return
                    continue
                # Records sunk from here on wake the thread again.
                wake.clear()
                try:
                    self._write_pending()
                except Exception as err:
                    # Kept: the next flush, close or record raises it to a caller.
                    logger.warning("Telemetry records could not be written to %s yet: %s", self._file_path, err)

    def _flush_at_exit(self) -> None:
        try:
            with self._lock:
                if self._file_pid == os.getpid():
                    self._close_file()
        except Exception as err:
            logger.warning("Telemetry records could not be written at exit: %s", err)

    def _current_envelope(self) -> str:
        run_id, source, topic = self._effective_run_id(), self._effective_source(), self._effective_topic()
        pid = _pid
        key = (run_id, source, topic, pid)
        if key != self._envelope_key:
            self._envelope = (f'"run_id": {json.dumps(run_id)}, "source": {json.dumps(source)}, '
                              f'"topic": {json.dumps(topic)}, "pid": {pid}')
            self._envelope_key = key
        return self._envelope

    # -- internals (callers hold the lock) ----------------------------------

    def _effective_run_id(self) -> str:
        return self._run_id if self._run_id is not None else settings.RUN_ID

    def _effective_topic(self) -> str:
        return self._topic if self._topic is not None else settings.ORVANTA_HISTORIAN_TOPIC

    def _is_off(self) -> bool:
        moniker = self._moniker if self._moniker is not None else settings.ORVANTA_HISTORIAN_MONIKER
        return isinstance(moniker, str) and moniker.strip().lower() in OFF_MONIKERS

    def _effective_source(self) -> str:
        return self._source if self._source is not None else DRIVER_SOURCE

    def _base_dir(self) -> str:
        moniker = self._moniker if self._moniker is not None else settings.ORVANTA_HISTORIAN_MONIKER
        directory = _dir_of_moniker(moniker)
        if directory is not None:
            return directory
        fallback = _dir_of_moniker(settings.ORVANTA_HISTORIAN_MONIKER) or os.path.abspath("./telemetry")
        if moniker not in self._warned_monikers:
            self._warned_monikers.add(moniker)
            logger.warning("Telemetry moniker %r is not a file:// URI of an absolute directory; "
                           "writing to %s instead", moniker, fallback)
        return fallback

    def _target_path(self) -> str:
        run_dir = _path_component(self._effective_run_id(), "run")
        source = _path_component(self._effective_source(), DRIVER_SOURCE)
        return os.path.join(self._base_dir(), run_dir, f"{source}-{os.getpid()}.jsonl")

    def _open_file(self):
        pid = _pid
        if self._file is not None and self._file_pid == pid:
            return self._file
        if self._file is not None:
            # Inherited through fork: the file belongs to the parent's pid.
            # Its buffer is empty (batches are flushed whole), so just drop it.
            self._file = None
        path = self._target_path()
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self._file = open(path, "a", encoding="utf-8")
        self._file_path = path
        self._file_pid = pid
        return self._file

    def _close_file(self) -> None:
        if self._flusher is not None:
            self._flusher = None
            self._wake.set()  # the thread sees it was replaced and ends
            self._wake = threading.Event()
        if self._pending and (self._file is None or self._file_pid == os.getpid()):
            self._write_pending()
        f, self._file = self._file, None
        if f is not None and self._file_pid == os.getpid():
            f.close()

    def _after_fork(self) -> None:
        # Pending lines are the parent's to write; its timer did not come along.
        self._lock = threading.Lock()
        self._pending = []
        self._pending_chars = 0
        self._flusher = None
        self._wake = threading.Event()


telemetry_historian = TelemetryHistorian()

# This process's id, kept current across forks: records ask for it often.
_pid = os.getpid()


def _note_fork() -> None:
    global _pid
    _pid = os.getpid()


def _get_singleton() -> TelemetryHistorian:
    return telemetry_historian


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_note_fork)
    os.register_at_fork(after_in_child=telemetry_historian._after_fork)
atexit.register(telemetry_historian._flush_at_exit)
