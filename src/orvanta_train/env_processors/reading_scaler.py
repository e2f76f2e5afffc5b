"""Running normaliser of an observation vector."""

from __future__ import annotations

from typing import Any

import numpy as np

__all__ = ["NormalizeSensor"]


class NormalizeSensor:
    """Welford running mean and variance over vectors of ``sensor_space.shape``.

    ``update`` takes one sample of that shape or a batch of them (leading
    axis); ``normalize`` returns float32 values clipped to ``[-clip, clip]``.
    """

    _EPS = 1e-8

    def __init__(self, *, sensor_space: Any) -> None:
        shape = getattr(sensor_space, "shape", None)
        if shape is None:
            raise TypeError(
                f"NormalizeSensor: sensor_space must be a space with a shape, got {type(sensor_space).__name__}")
        self.sensor_space = sensor_space
        self.shape = tuple(int(d) for d in shape)
        self.count = 0
        self.mean = np.zeros(self.shape, dtype=np.float64)
        self._m2 = np.zeros(self.shape, dtype=np.float64)

    @property
    def var(self) -> np.ndarray:
        if self.count < 2:
            return np.ones(self.shape, dtype=np.float64)
        return self._m2 / self.count

    def _as_batch(self, x: Any) -> np.ndarray:
        a = np.asarray(x, dtype=np.float32)
        if a.shape == self.shape:
            return a.reshape((1,) + self.shape)
        if a.shape[1:] == self.shape:
            return a
        raise ValueError(f"NormalizeSensor: value of shape {a.shape} does not fit shape {self.shape}")

    def update(self, x: Any) -> None:
        batch = self._as_batch(x).astype(np.float64)
        n = batch.shape[0]
        if n == 0:
            return
        b_mean = batch.mean(axis=0)
        b_m2 = ((batch - b_mean) ** 2).sum(axis=0)
        total = self.count + n
        delta = b_mean - self.mean
        # Chan et al.'s merge of two Welford accumulators.
        self.mean = self.mean + delta * (n / total)
        self._m2 = self._m2 + b_m2 + delta ** 2 * (self.count * n / total)
        self.count = total

    def normalize(self, x: Any, clip: float = 10.0) -> np.ndarray:
        a = np.asarray(x, dtype=np.float32)
        if a.shape != self.shape and a.shape[1:] != self.shape:
            raise ValueError(f"NormalizeSensor: value of shape {a.shape} does not fit shape {self.shape}")
        out = (a - self.mean) / np.sqrt(self.var + self._EPS)
        return np.clip(out, -clip, clip).astype(np.float32)

    def __call__(self, x: Any) -> np.ndarray:
        self.update(x)
        return self.normalize(x)
