"""The simulator's own errors as an environment meets them and as the driver
judges them over every environment: a row on one simulator takes a new
simulator, which must meet the row itself before it persists; the driver finds a row spread over
environments that none of them would."""
import pickle

import pytest

from orvanta_train.env.own_errors import (
    IN_A_ROW,
    NEW_SIMULATOR,
    PASSES,
    PERSISTS,
    OwnErrors,
    ScenarioRows,
    ScenarioTally,
)


def meet(own, n, sim="sim-1", index=0, on_reset=False):
    """`n` errors of `sim` on scenario `index`; the verdicts, in order."""
    return [own.met(index, sim, RuntimeError("diverged"), "RuntimeError: diverged", on_reset, "scenario 1 of 1",
                    {"target": [2, 2]}) for _ in range(n)]


def test_a_row_on_one_simulator_takes_a_new_one_and_persists_once_the_new_one_meets_it_itself():
    own = OwnErrors()
    verdicts = meet(own, IN_A_ROW)
    assert verdicts == [PASSES] * (IN_A_ROW - 1) + [NEW_SIMULATOR]
    # The row goes on with the new simulator, which must meet it as often itself.
    assert meet(own, IN_A_ROW, sim="sim-2") == [PASSES] * (IN_A_ROW - 1) + [PERSISTS]
    assert (own.row, own.row_simulators) == (2 * IN_A_ROW, ["sim-1", "sim-2"])


def test_a_new_simulators_stray_error_after_one_gone_bad_is_its_own():
    own = OwnErrors()
    meet(own, IN_A_ROW)  # sim-1 gone bad
    assert meet(own, 1, sim="sim-2") == [PASSES]
    own.ended_well(0)
    # Afresh: should sim-2 go bad later, it is replaced as sim-1 was.
    assert meet(own, IN_A_ROW, sim="sim-2")[-1] == NEW_SIMULATOR


@pytest.mark.parametrize("between", ["ended well", "scenario changed"])
def test_an_episode_that_ends_well_or_another_scenario_starts_the_row_afresh(between):
    own = OwnErrors()
    meet(own, IN_A_ROW - 1)
    if between == "ended well":
        own.ended_well(0)
    else:
        own.clear_row()
    assert meet(own, IN_A_ROW - 1, sim="sim-2") == [PASSES] * (IN_A_ROW - 1)
    assert own.row_simulators == ["sim-2"]


def test_a_row_begun_on_a_simulator_already_replaced_waits_for_the_one_in_use():
    # The row's simulator was lost (and replaced by the road) before it reached
    # the row: the one in use has met one error, its own, so nothing is replaced;
    # once it meets the row itself it is, and the next to meet it persists.
    own = OwnErrors()
    meet(own, IN_A_ROW - 1, sim="sim-1")
    assert meet(own, IN_A_ROW, sim="sim-2") == [PASSES] * (IN_A_ROW - 1) + [NEW_SIMULATOR]
    assert meet(own, IN_A_ROW, sim="sim-3")[-1] == PERSISTS
    assert own.row_simulators == ["sim-1", "sim-2", "sim-3"]


def test_the_tallies_count_per_scenario_and_cross_to_the_driver_as_plain_values():
    own = OwnErrors()
    own.reset_asked(1, refused=False)
    own.ended_well(1)
    own.reset_asked(0, refused=True)
    meet(own, 1, on_reset=True)
    own.reset_asked(0, refused=False)
    meet(own, 1)
    taken = pickle.loads(pickle.dumps(own.take()))
    assert own.tallies == {} and own.row == 2  # the row stays with the environment
    first, second = taken[0], taken[1]
    assert (first.resets, first.refused, first.episodes, first.failed, first.ended_well) == (2, 1, 1, 1, 0)
    assert (first.last_refusal, first.last_failure, first.simulators) == (
        "RuntimeError: diverged", "RuntimeError: diverged", ["sim-1"])
    assert (second.resets, second.episodes, second.ended_well, second.errors) == (1, 1, 1, 0)


def env_tally(failed, sim, ended_well=0, index=0):
    own = OwnErrors()
    for _ in range(ended_well):
        own.reset_asked(index, refused=False)
        own.ended_well(index)
    for _ in range(failed):
        own.reset_asked(index, refused=False)
        meet(own, 1, sim=sim, index=index)
    return own.take()


def test_the_driver_finds_a_scenario_every_environment_fails_on_though_none_met_a_row():
    # 2 runners x 4 environments, 16 failing episodes each in one attempt.
    rows = ScenarioRows()
    index, row = rows.judge([env_tally(16, f"sim-{i}") for i in range(8)])
    assert (index, row.errors, row.failed, len(row.simulators), row.which) == (0, 128, 128, 8, "scenario 1 of 1")
    assert row.last_failure == "RuntimeError: diverged" and not row.last_on_reset


@pytest.mark.parametrize("attempts, persists", [
    # One simulator gone bad among working ones: never the scenario's.
    ([[env_tally(30, "sim-1"), env_tally(0, "sim-2", ended_well=5)]], False),
    # A row on one simulator alone: a new one may not meet it.
    ([[env_tally(IN_A_ROW + 5, "sim-1")]], False),
    # Rows too short within an attempt add up over attempts...
    ([[env_tally(6, "sim-1"), env_tally(6, "sim-2")], [env_tally(6, "sim-1"), env_tally(6, "sim-2")]], True),
    # ...unless an episode on the scenario ends well in between.
    ([[env_tally(6, "sim-1"), env_tally(6, "sim-2")], [env_tally(1, "sim-1", ended_well=1)],
      [env_tally(6, "sim-1"), env_tally(6, "sim-2")]], False),
    # Errors on another scenario are a row of their own.
    ([[env_tally(10, "sim-1"), env_tally(10, "sim-2", index=1)]], False),
    # Environments without tallies (another kind, a runner's local one) count for nothing.
    ([[None, {}, env_tally(10, "sim-1"), env_tally(10, "sim-2")]], True),
])
def test_the_driver_judges_each_scenario_over_every_environment_and_attempt(attempts, persists):
    rows = ScenarioRows()
    verdicts = [rows.judge(taken) for taken in attempts]
    assert all(v is None for v in verdicts[:-1])
    assert (verdicts[-1] is not None) == persists, verdicts


def test_a_tally_sums_keep_the_last_error_and_every_simulator_once():
    a, b = ScenarioTally(), ScenarioTally()
    a.failed, a.simulators, a.last_failure = 2, ["s1"], "first"
    b.refused, b.simulators, b.last_refusal, b.last, b.last_on_reset = 1, ["s1", "s2"], "refused", "e", True
    a.add(b)
    assert (a.errors, a.simulators, a.last_failure, a.last_refusal, a.last, a.last_on_reset) == (
        3, ["s1", "s2"], "first", "refused", "e", True)
