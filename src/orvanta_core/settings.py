"""Process-wide SDK settings.

Values are computed once, when this module is first imported in a process;
the simulator settings are read again when a trainer is built
(``read_sim_settings``).
Only the SDK reads environment variables; the training package reads these
names instead.
"""

from __future__ import annotations

import math
import os
import secrets
from datetime import datetime, timezone
from typing import Optional

from orvanta_core.networking import wire as _wire


def _new_run_id() -> str:
    stamp = datetime.now(timezone.utc).strftime("%Y%m%d-%H%M%S")
    return f"run-{stamp}-{secrets.token_hex(3)}"


#: Identifier of this training run. Set ``ORVANTA_RUN_ID`` to share one id
#: between processes; otherwise each process makes its own (only the driver
#: reads it, environments get theirs from the simulator manager).
RUN_ID: str = os.environ.get("ORVANTA_RUN_ID") or _new_run_id()

#: Where telemetry goes: an absolute ``file://`` URI (``file://~/dir`` is in
#: the user's home), so that Ray workers, which run in another directory,
#: write under the same root; "off" (any case) turns telemetry off.
ORVANTA_HISTORIAN_MONIKER: str = (
    os.environ.get("ORVANTA_HISTORIAN_MONIKER")
    or "file://" + os.path.abspath("./telemetry")
)
if ORVANTA_HISTORIAN_MONIKER.startswith("file://~"):
    # Expanded here, so the workers this process starts get the same root.
    ORVANTA_HISTORIAN_MONIKER = "file://" + os.path.expanduser(ORVANTA_HISTORIAN_MONIKER[len("file://"):])

ORVANTA_HISTORIAN_TOPIC: str = "orvanta-training"

_LEVELS = ("CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG")
_env_level = os.environ.get("ORVANTA_LOG_LEVEL", "").strip().upper()
#: Level of the SDK and package loggers (a ``logging`` level name).
ORVANTA_LOG_LEVEL: str = _env_level if _env_level in _LEVELS else "INFO"



def _seconds(name: str, default: float) -> float:
    text = os.environ.get(name, "").strip()
    if not text:
        return default
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise ValueError(f"{name} must be a number of seconds above 0, got {text!r}")
    return value


#: Seconds allowed to open a simulator connection.
ORVANTA_SIM_CONNECT_TIMEOUT_S: float = 10.0
#: Seconds allowed for one simulator request, its reply read and decoded
#: (``ORVANTA_SIM_REQUEST_TIMEOUT_S``). The driver's value travels to every
#: environment with its configuration.
ORVANTA_SIM_REQUEST_TIMEOUT_S: float = _seconds("ORVANTA_SIM_REQUEST_TIMEOUT_S", 120.0)


def _frame_limit(name: str, default: int, ceiling: Optional[int] = None) -> int:
    text = os.environ.get(name, "").strip()
    if not text:
        return default
    try:
        value = int(text.replace("_", ""))
    except ValueError:
        value = 0
    if value <= 0 or (ceiling is not None and value > ceiling):
        most = "" if ceiling is None else f" and at most {ceiling}, the protocol's largest frame"
        raise ValueError(f"{name} must be a whole number above 0{most}, got {text!r}")
    return value


# Limits of the simulator protocol's frames (orvanta_core/networking/PROTOCOL.md):
# the client refuses to send a request or read a reply over them, the
# simulator host to read a request or send a reply over them, each naming the
# setting. The driver's values travel to every environment with its
# configuration and to every simulator host the simulator manager starts.

# Each limit's default and ceiling.
_LIMIT_BOUNDS = {
    "ORVANTA_SIM_MAX_REQUEST_BYTES": (_wire.MAX_REQUEST_SIZE, _wire.MAX_FRAME_SIZE),
    "ORVANTA_SIM_MAX_REQUEST_VALUES": (_wire.MAX_REQUEST_ELEMENTS, None),
    "ORVANTA_SIM_MAX_REPLY_BYTES": (_wire.MAX_REPLY_SIZE, _wire.MAX_FRAME_SIZE),
    "ORVANTA_SIM_MAX_REPLY_VALUES": (_wire.MAX_ELEMENTS, None),
}
#: Bytes of one request (the hello's ``env_init``, a scenario, an action).
ORVANTA_SIM_MAX_REQUEST_BYTES: int = _frame_limit(
    "ORVANTA_SIM_MAX_REQUEST_BYTES", *_LIMIT_BOUNDS["ORVANTA_SIM_MAX_REQUEST_BYTES"])
#: JSON values (containers and items; an array counts as one) of one request.
ORVANTA_SIM_MAX_REQUEST_VALUES: int = _frame_limit(
    "ORVANTA_SIM_MAX_REQUEST_VALUES", *_LIMIT_BOUNDS["ORVANTA_SIM_MAX_REQUEST_VALUES"])
#: Bytes of one reply (an observation, a frame).
ORVANTA_SIM_MAX_REPLY_BYTES: int = _frame_limit(
    "ORVANTA_SIM_MAX_REPLY_BYTES", *_LIMIT_BOUNDS["ORVANTA_SIM_MAX_REPLY_BYTES"])
#: JSON values of one reply.
ORVANTA_SIM_MAX_REPLY_VALUES: int = _frame_limit(
    "ORVANTA_SIM_MAX_REPLY_VALUES", *_LIMIT_BOUNDS["ORVANTA_SIM_MAX_REPLY_VALUES"])

#: The names of the frame limits above, in that order.
FRAME_LIMITS = tuple(_wire.LIMIT_SETTINGS.values())


_unknown_limits_warned: set = set()


def _warn_unknown_limits() -> None:
    """A misspelt frame limit (``..._REPLY_BYTE``) would keep its default in
    silence: warned once, naming the nearest setting. Once: by the process
    the user started (once per name, however often the settings are read),
    not again by each process Ray starts from it (its workers and simulator
    hosts inherit the environment)."""
    import difflib
    import warnings

    if "RAY_RAYLET_PID" in os.environ:
        return
    for name in sorted(os.environ):
        if not name.startswith("ORVANTA_SIM_MAX_") or name in FRAME_LIMITS or name in _unknown_limits_warned:
            continue
        _unknown_limits_warned.add(name)
        near = difflib.get_close_matches(name, FRAME_LIMITS, n=1, cutoff=0)
        hint = f"; did you mean {near[0]}?" if near else ""
        warnings.warn(f"Unknown setting {name} is ignored (the frame limits are {', '.join(FRAME_LIMITS)}){hint}",
                      UserWarning, stacklevel=2)


_warn_unknown_limits()


def read_sim_settings() -> None:
    """Reads the simulator settings again from this process's environment:
    ``ORVANTA_SIM_REQUEST_TIMEOUT_S`` and the frame limits, each checked as at
    import, and a misspelt frame limit warned about. A trainer calls it when
    it is built, so a script that sets them in ``os.environ`` after importing
    the package is heard (values read at import would keep the defaults in
    silence)."""
    timeout = _seconds("ORVANTA_SIM_REQUEST_TIMEOUT_S", 120.0)
    limits = {name: _frame_limit(name, *bounds) for name, bounds in _LIMIT_BOUNDS.items()}
    # Every value is checked before any is taken: a bad one changes nothing.
    module = globals()
    module["ORVANTA_SIM_REQUEST_TIMEOUT_S"] = timeout
    module.update(limits)
    _warn_unknown_limits()


def frame_limits() -> dict:
    """This process's frame limits, by setting name."""
    module = globals()
    return {name: module[name] for name in FRAME_LIMITS}
