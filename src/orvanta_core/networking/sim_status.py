"""Statuses of a simulator as the simulator manager records them."""

from __future__ import annotations

import enum

__all__ = ["SimStatus"]


class SimStatus(enum.StrEnum):
    """``SIM_CLIENT_CONNECTED``/``SIM_CLIENT_DISCONNECTED`` are reported by the
    environments; the others are the manager's own lifecycle states."""

    SIM_CLIENT_CONNECTED = "sim_client_connected"
    SIM_CLIENT_DISCONNECTED = "sim_client_disconnected"
    STARTING = "starting"
    READY = "ready"
    STOPPED = "stopped"
    FAILED = "failed"
