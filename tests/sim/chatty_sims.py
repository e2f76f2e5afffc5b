"""Simulators of a user's own that write to their stdout.

Loaded by host processes started from the tests (this directory is put on
their PYTHONPATH).
"""

from orvanta_core.sim.toy import GridReach

#: What ``Chatty`` prints at every step, 2,000 characters with the line's end.
LINE = "chatty " + "x" * 1992


class Chatty(GridReach):
    """GridReach that prints a line of 2,000 characters at every step, as a
    user's simulator printing its state would (64 KiB fill a pipe in 33 steps)."""

    def step(self, action):
        print(LINE)
        return super().step(action)
