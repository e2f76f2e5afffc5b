"""Splitting an agent's sensors into simulator-read and computed ones."""
from __future__ import annotations

__all__ = ["get_unmapped_sensors", "get_mapped_sensors"]


def get_unmapped_sensors(sensors) -> list:
    """The sensors read straight from the simulator (no mapping function), in order."""
    return [s for s in sensors if not s.has_lambda()]


def get_mapped_sensors(sensors) -> list:
    """The sensors that compute their value with a mapping function, in order."""
    return [s for s in sensors if s.has_lambda()]
