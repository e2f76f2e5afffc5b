"""In-memory metric store and its configuration record."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Optional, Union

from pydantic import BaseModel, ConfigDict, Field

__all__ = ["MetricsConfig", "Metrics"]


class MetricsConfig(BaseModel):
    # No validate_assignment: the metrics actor divides the threshold in place.
    model_config = ConfigDict(extra="ignore")

    log_every_x_steps: int = Field(default=1000, ge=0)

    @classmethod
    def create(cls, config: Union["MetricsConfig", Mapping, None]) -> "MetricsConfig":
        """A record from None (defaults), a record (copied) or a mapping."""
        if config is None:
            return cls()
        if isinstance(config, MetricsConfig):
            return config.model_copy()
        if isinstance(config, Mapping):
            return cls.model_validate(dict(config))
        raise TypeError(
            f"MetricsConfig.create: config must be a MetricsConfig, a mapping or None, "
            f"got {type(config).__name__}")


class Metrics:
    """Numbers by name. The configuration is accepted and not read."""

    def __init__(self, config: Union[MetricsConfig, Mapping, None] = None) -> None:
        self._values: dict[str, Any] = {}

    def add_value(self, name: str, amount: Any) -> Any:
        value = self._values.get(name, 0) + amount
        self._values[name] = value
        return value

    def get_metric(self, name: str, default: Any = None) -> Any:
        return self._values.get(name, default)

    def set_value(self, name: str, value: Any) -> None:
        self._values[name] = value

    def diff_value(self, name: str, value: Any, default: Any = None) -> Any:
        """``value`` minus the stored value, then store ``value``.

        With nothing stored the result is ``default``: differencing against 0
        would report the whole epoch time as the first interval.
        """
        if name in self._values:
            result = value - self._values[name]
        else:
            result = default
        self._values[name] = value
        return result

    def reset(self, name: Optional[str] = None) -> None:
        if name is None:
            self._values.clear()
        else:
            self._values.pop(name, None)

    def __repr__(self) -> str:
        return f"Metrics({self._values!r})"
