"""Loggers of the SDK and of the training package."""

from __future__ import annotations

import logging
import re
import sys
import threading

from orvanta_core import settings

LOG_FORMAT = "%(asctime)s %(levelname)s %(name)s | %(message)s"

# Top-level packages whose logger gets the one stderr handler.
_ROOTS = frozenset({"orvanta_core", "orvanta_train", "orvanta_api"})
_configured: set[str] = set()
_lock = threading.Lock()


class _StderrHandler(logging.StreamHandler):
    """Marker class, so a second configuration (e.g. after a module reload)
    recognises the handler it already added."""

    def __init__(self) -> None:
        super().__init__(sys.stderr)

    # Resolve sys.stderr on each emit: pytest and Ray swap it out.
    @property
    def stream(self):  # type: ignore[override]
        return sys.stderr

    @stream.setter
    def stream(self, value) -> None:  # the base __init__ assigns it
        pass


# The user-information part of a URL ("https://user:password@host/...").
_URL_CREDENTIALS = re.compile(r"(?<=://)[^/\s]*@")


def redact_credentials(text: str) -> str:
    """``text`` with the credentials of every URL in it replaced by ``***``,
    for log lines and messages (pip requirements may carry tokens)."""
    return _URL_CREDENTIALS.sub("***@", text)


def get_level() -> int:
    """The configured level as a ``logging`` integer."""
    level = logging.getLevelName(settings.ORVANTA_LOG_LEVEL)
    return level if isinstance(level, int) else logging.INFO


def _configure_root(root: str) -> None:
    with _lock:
        if root in _configured:
            return
        logger = logging.getLogger(root)
        if not any(isinstance(h, _StderrHandler) for h in logger.handlers):
            handler = _StderrHandler()
            handler.setFormatter(logging.Formatter(LOG_FORMAT))
            logger.addHandler(handler)
        logger.setLevel(get_level())
        # propagate stays True: callers' log capture (pytest's caplog) sees records.
        _configured.add(root)


def get_logger(name: str) -> logging.Logger:
    """``logging.getLogger(name)``; the package's top logger is set up once."""
    if not isinstance(name, str):
        raise TypeError(f"get_logger: name must be str, got {type(name).__name__}")
    root = name.split(".", 1)[0]
    if root in _ROOTS:
        _configure_root(root)
    return logging.getLogger(name)


def print_error(logger: logging.Logger, err: BaseException) -> None:
    """Log ``err`` at error level with its own traceback."""
    logger.error(f"{type(err).__name__}: {err}",
                 exc_info=(type(err), err, err.__traceback__))
