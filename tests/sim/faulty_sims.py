"""Simulators that misbehave in ways the toy fault switches cannot express.

Loaded by host processes started from the tests (this directory is put on
their PYTHONPATH).
"""

import os
import time

import numpy as np

from orvanta_core.sim.toy import GridReach


class Unencodable(GridReach):
    """``step`` returns an info value the codec refuses; ``reset`` is fine."""

    def step(self, action):
        sensors, reward, terminated, truncated, _ = super().step(action)
        return sensors, reward, terminated, truncated, {"handle": object()}


class ObjectArraySensors(GridReach):
    def reset(self):
        sensors, info = super().reset()
        sensors["position"] = np.array([1, "x"], dtype=object)
        return sensors, info


class NeverListens(GridReach):
    """Hangs in its constructor, so the host never prints its port."""

    def __init__(self):
        time.sleep(3600)


class DiesOnStep(GridReach):
    """The process vanishes on the second step (a crash mid-episode)."""

    def step(self, action):
        if self.steps >= 1:
            os._exit(3)
        return super().step(action)


class ExitsAtOnce(GridReach):
    def __init__(self):
        raise SystemExit(4)


class FailsEveryReset(GridReach):
    """Serves its spaces, then fails every reset (a simulator that never recovers)."""

    def reset(self):
        raise RuntimeError("no scene loaded")
