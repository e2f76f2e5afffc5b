"""The simulator's own errors (a reset it refuses, a step it answers with an
error) as one environment meets them (``OwnErrors``) and as the driver judges
them over every environment of a run (``ScenarioRows``).

Such an error is neither a lost simulator nor the skill code's fault: the
environment asks again (a reset) or ends the episode there (a step), and
counts it on its scenario. Errors come in a row until an episode on the
scenario ends well. ``IN_A_ROW`` of them met by one simulator
persist there; whose fault that is depends on what the row met before:

- the first simulator to meet it: it may be that instance gone bad (its
  engine died), so the environment takes a new simulator and the row goes on;
- a second one, itself ``IN_A_ROW`` times in a row: the scenario's fault,
  which a rerun would meet as well; the training halts on it. A new
  simulator's stray error after one gone bad is its own: the scenario is not
  blamed for the row its predecessor began.

Each environment's row decides for that environment. The driver sums what
every environment met on a scenario over an attempt (``ScenarioRows``): a
scenario on which no episode ended well anywhere is judged by the same rule
over all of its episodes, so a fault is found in the cycle that first meets
it however many environments share its episodes.

The environments' code (arena.cpp) asks; the messages are env_faults.hpp's.
Tallies cross from the runners to the driver pickled, as plain values."""

from __future__ import annotations

from typing import Any, Dict, Iterable, List, Optional, Tuple

__all__ = ["IN_A_ROW", "PASSES", "NEW_SIMULATOR", "PERSISTS", "ScenarioTally", "OwnErrors", "ScenarioRows"]

# Errors in a row on one scenario that persist. A draw refused one reset in
# three still meets this about once in 3.5 billion resets.
IN_A_ROW = 20

# What one more error means for the environment that met it.
PASSES, NEW_SIMULATOR, PERSISTS = 0, 1, 2


class ScenarioTally:
    """What was met on one scenario: resets asked and refused, episodes
    begun, failed (a step failed) and ended well, the last error of each
    kind (as the simulator said it), and the simulators that met an error.
    ``which`` and ``scenario`` name the scenario as the environment does
    (for the driver's lines); ``last``, the last error itself, and
    ``last_on_reset``, whether it came on a reset."""

    __slots__ = ("resets", "refused", "episodes", "failed", "ended_well", "last_refusal", "last_failure",
                 "last", "last_on_reset", "simulators", "which", "scenario")

    def __init__(self) -> None:
        self.resets = self.refused = self.episodes = self.failed = self.ended_well = 0
        self.last_refusal: Optional[str] = None
        self.last_failure: Optional[str] = None
        self.last: Any = None
        self.last_on_reset = False
        self.simulators: List[Any] = []
        self.which: Optional[str] = None
        self.scenario: Any = None

    @property
    def errors(self) -> int:
        return self.refused + self.failed

    def add(self, other: "ScenarioTally") -> "ScenarioTally":
        """Adds `other` (met after what this holds) to this; returns this."""
        for name in ("resets", "refused", "episodes", "failed", "ended_well"):
            setattr(self, name, getattr(self, name) + getattr(other, name))
        for name in ("last_refusal", "last_failure", "which", "scenario"):
            if getattr(other, name) is not None:
                setattr(self, name, getattr(other, name))
        if other.last is not None:
            self.last, self.last_on_reset = other.last, other.last_on_reset
        for sim in other.simulators:
            if sim not in self.simulators:
                self.simulators.append(sim)
        return self

    def __getstate__(self):
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state):
        for name in self.__slots__:
            setattr(self, name, state.get(name))

    def __repr__(self) -> str:
        return (f"ScenarioTally(resets={self.resets}, refused={self.refused}, episodes={self.episodes}, "
                f"failed={self.failed}, ended_well={self.ended_well}, simulators={self.simulators!r})")


class OwnErrors:
    """One environment's state of the simulator's own errors: its row (and
    the simulators that met it, the last the one meeting it now, whose own
    part of the row is ``own_row``; ``gone_bad``, those that met
    ``IN_A_ROW`` themselves), what it met on each scenario since the driver
    last took it (by scenario index, -1 for none of the skill's), why its
    simulator is to be replaced before the next reset (``renewal``, set by
    the environment on NEW_SIMULATOR), and the fault it stopped on
    (``stalled``: training only; the environment then asks its simulator
    nothing until the driver halts)."""

    __slots__ = ("row", "row_simulators", "own_row", "gone_bad", "tallies", "renewal", "stalled")

    def __init__(self) -> None:
        self.row = 0
        self.row_simulators: List[Any] = []
        self.own_row = 0
        self.gone_bad: List[Any] = []
        self.tallies: Dict[int, ScenarioTally] = {}
        self.renewal: Optional[str] = None
        self.stalled: Any = None

    def tally(self, index: int) -> ScenarioTally:
        found = self.tallies.get(index)
        if found is None:
            found = self.tallies[index] = ScenarioTally()
        return found

    def reset_asked(self, index: int, refused: bool) -> None:
        """A reset asked on scenario `index`; a reset not refused begins an episode."""
        tally = self.tally(index)
        tally.resets += 1
        if not refused:
            tally.episodes += 1

    def met(self, index: int, simulator: Any, error: Any, text: str, on_reset: bool, which: str,
            scenario: Any) -> int:
        """One more error (`error`, said as `text`) of `simulator` on
        scenario `index` (`which`, `scenario`: as the environment names it):
        NEW_SIMULATOR, when `simulator` is the first of the row to meet it
        ``IN_A_ROW`` times in a row itself; PERSISTS, when another of the
        row did so before it; else PASSES."""
        tally = self.tally(index)
        if on_reset:
            tally.refused += 1
            tally.last_refusal = text
        else:
            tally.failed += 1
            tally.last_failure = text
        tally.last, tally.last_on_reset = error, on_reset
        tally.which, tally.scenario = which, scenario
        if simulator not in tally.simulators:
            tally.simulators.append(simulator)
        self.row += 1
        # The simulator's own part of the row: its errors since another's.
        last = self.row_simulators[-1] if self.row_simulators else None
        self.own_row = self.own_row + 1 if last == simulator else 1
        if simulator in self.row_simulators:
            self.row_simulators.remove(simulator)
        self.row_simulators.append(simulator)
        if self.own_row != IN_A_ROW:
            return PASSES  # (past it, the simulator's replacement is under way)
        if self.gone_bad:
            return PERSISTS
        # Met by the simulator the environment has now: another may not meet it.
        self.gone_bad.append(simulator)
        return NEW_SIMULATOR

    def ended_well(self, index: int) -> None:
        """An episode on scenario `index` ended without an error of the simulator's own."""
        self.tally(index).ended_well += 1
        self.clear_row()

    def clear_row(self) -> None:
        """Errors in a row are counted on one scenario, until an episode ends well."""
        self.row = 0
        self.row_simulators = []
        self.own_row = 0
        self.gone_bad = []

    def take(self) -> Dict[int, ScenarioTally]:
        """What was met since the last take (by scenario index), now cleared."""
        taken, self.tallies = self.tallies, {}
        return taken


class ScenarioRows:
    """The driver's judgement of the simulator's own errors over every
    environment: after each attempt, what the environments met on each
    scenario is summed; a scenario on which an episode ended well anywhere
    starts its row afresh, and on one where none did the errors add to its
    row. A row of ``IN_A_ROW`` errors met on two or more simulators
    persists: the scenario's fault."""

    def __init__(self) -> None:
        self.rows: Dict[int, ScenarioTally] = {}

    def judge(self, taken: Iterable[Optional[Dict[int, ScenarioTally]]]) -> Optional[Tuple[int, ScenarioTally]]:
        """Adds an attempt's tallies (one mapping per environment; None for
        an environment that had none); (index, row) of a scenario whose
        error persists, else None."""
        sums: Dict[int, ScenarioTally] = {}
        for tallies in taken:
            for index, tally in (tallies or {}).items():
                if isinstance(tally, ScenarioTally):
                    sums.setdefault(index, ScenarioTally()).add(tally)
        persisting = None
        for index, tally in sums.items():
            if tally.ended_well:
                self.rows.pop(index, None)
                continue
            row = self.rows.setdefault(index, ScenarioTally()).add(tally)
            if persisting is None and row.errors >= IN_A_ROW and len(row.simulators) >= 2:
                persisting = (index, row)
        return persisting
