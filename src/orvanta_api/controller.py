"""Job-status reporting: every status becomes one JSON line in ``STATUS_FILE``."""

from __future__ import annotations

import enum
import json
import os
import threading
import time
from typing import ClassVar

from orvanta_core.trainer import open_regular

__all__ = ["JobStatusEnum", "ControllerService", "STATUS_FILE"]

#: Where statuses are appended. A relative path is resolved against the
#: current directory when a status is sent; tests set an absolute path.
STATUS_FILE = "job-status.jsonl"

_write_lock = threading.Lock()


class JobStatusEnum(enum.StrEnum):
    STARTED = "started"
    DONE = "done"
    STOPPED = "stopped"
    FAILED = "failed"


class ControllerService:
    """Reports job statuses. Holds no address and no credentials."""

    #: Every status sent in this process, in order.
    sent: ClassVar[list[JobStatusEnum]] = []

    async def send_status(self, status: JobStatusEnum) -> None:
        if not isinstance(status, JobStatusEnum):
            raise TypeError(
                f"send_status: status must be a JobStatusEnum member, got {type(status).__name__} {status!r}")
        line = json.dumps({"ts": time.time(), "status": status.value, "pid": os.getpid()})
        path = os.path.abspath(STATUS_FILE)
        with _write_lock:
            with open_regular(path, os.O_APPEND) as f:  # never through a link planted there
                f.write(line + "\n")
            ControllerService.sent.append(status)
