"""MetricsActor as a plain class: counting, wrap, timing, progress lines, refusals."""
import logging
import math
import time

import numpy as np
import pytest

from orvanta_core.metrics import Metrics, MetricsConfig
from orvanta_train.actor.tally_hub import MetricsActor

LOGGER = "orvanta_train.actor.tally_hub"
DT, ST = "steps_collected_\u0394t", "steps_collected_\u03a3t"


class Clock:
    """Stands in for time.time, so intervals are exact."""

    def __init__(self, now=1000.0):
        self.now = now

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(time, "time", c)
    return c


@pytest.fixture
def lines(caplog):
    """Progress lines written so far (a callable, read after the actions)."""
    caplog.set_level(logging.INFO, logger=LOGGER)
    return lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER]


def make(threshold=1000, target=None):
    actor = MetricsActor({"log_every_x_steps": threshold})
    if target is not None:
        actor.set_steps_to_collect(target)
    return actor


def stored(actor, name, default=None):
    return actor.metrics.get_metric(name, default)


@pytest.mark.parametrize("config, threshold", [
    (None, 1000),
    ({"log_every_x_steps": 5}, 5),
    (MetricsConfig(log_every_x_steps=7), 7),
])
def test_constructor(config, threshold):
    actor = MetricsActor(config)
    assert actor.logger.name == LOGGER
    assert isinstance(actor.config, MetricsConfig) and actor.config.log_every_x_steps == threshold
    assert actor.config is not config  # a record of its own: dividing it leaves the caller's alone
    assert isinstance(actor.metrics, Metrics)
    assert actor.log_previous_steps == 0
    assert MetricsActor().config.log_every_x_steps == 1000


@pytest.mark.parametrize("target, adds, count_after", [
    (100, [99], 99),           # one below the target: no wrap
    (100, [60, 40], 0),        # reaching it exactly wraps
    (100, [150], 0),           # overshooting wraps too
    (None, [3000, 3000], 6000),  # no target: grows without wrapping
    (0, [3000, 3000], 6000),
    (-5, [10], 10),
    (100, [2.9], 2),           # fraction dropped
    (100, [50, -20], 30),      # a negative value lowers the count
    (100, [-2.9], -2),         # towards zero
])
def test_count_and_wrap(clock, target, adds, count_after):
    actor = make(target=target)
    for n in adds:
        actor.add_steps_collected(n)
    assert stored(actor, "steps_collected") == count_after


@pytest.mark.parametrize("value, error", [("many", ValueError), (None, TypeError), (float("nan"), ValueError)])
def test_add_steps_refuses_non_numbers_and_adds_nothing(clock, value, error):
    actor = make(target=100)
    actor.add_steps_collected(10)
    with pytest.raises(error):
        actor.add_steps_collected(value)
    assert stored(actor, "steps_collected") == 10


def test_wrap_line_shows_pre_wrap_count_then_lines_follow_the_restarted_count(clock, lines):
    actor = make(threshold=1000, target=4000)
    actor.add_steps_collected(4100)
    assert lines()[-1].startswith("Gathering Experience: 4100 / 4000 | ")
    assert stored(actor, "steps_collected") == 0
    assert actor.log_previous_steps == 0  # the baseline restarts with the count

    actor.add_steps_collected(999)
    assert len(lines()) == 1
    actor.add_steps_collected(1)  # 1000 above the restarted count
    assert len(lines()) == 2 and lines()[-1].startswith("Gathering Experience: 1000 / 4000 | ")
    assert actor.log_previous_steps == 1000


def test_lines_are_throttled_by_the_threshold(clock, lines):
    actor = make(threshold=100, target=10_000)
    for _ in range(7):
        actor.add_steps_collected(40)  # counts 40, 80, 120, 160, 200, 240, 280
    assert [l.split("|")[0] for l in lines()] == [
        "Gathering Experience:   120 / 10000 ", "Gathering Experience:   240 / 10000 "]
    assert actor.log_previous_steps == 240


def test_wrap_without_a_line_keeps_the_baseline_at_zero(clock, lines):
    actor = make(threshold=1000, target=500)
    actor.add_steps_collected(600)  # wraps; 600 is below the threshold, so no line
    assert lines() == [] and actor.log_previous_steps == 0
    actor.add_steps_collected(499)
    actor.add_steps_collected(499)  # 998: wraps again, still no line
    assert lines() == []


def test_timing_across_collections(clock, lines):
    actor = make(threshold=0, target=4000)
    actor.reset("steps_collected")              # stamps t = 1000.0
    clock.now += 0.0004                          # under half a millisecond
    actor.add_steps_collected(10)
    assert stored(actor, DT) == 0.0 and stored(actor, ST) == 0.0
    assert lines()[-1] == ("Gathering Experience:   10 / 4000 | \u0394t:     0.0s | \u03a3t:     0.0s"
                           " | steps/s:      0.0")

    clock.now += 1.2346
    actor.add_steps_collected(790)
    clock.now += 1.1114
    actor.add_steps_collected(0)
    assert stored(actor, DT) == 1.111 and stored(actor, ST) == pytest.approx(2.346)
    assert stored(actor, "steps_collected_t") == clock.now
    assert lines()[-1] == ("Gathering Experience:  800 / 4000 | \u0394t:   1.111s | \u03a3t:   2.346s"
                           " | steps/s:  341.006")


def test_first_collection_after_full_reset_has_no_interval(clock, lines):
    actor = make(threshold=0)
    actor.reset()
    actor.add_steps_collected(5)
    assert stored(actor, DT) == 0 and stored(actor, ST) == 0
    assert lines()[-1] == ("Gathering Experience: 5 / 0 | \u0394t:     0.0s | \u03a3t:     0.0s"
                           " | steps/s:      0.0")


BASE = "Gathering Experience: "


@pytest.mark.parametrize("args, expected", [
    ((4000, 800, 0.123, 2.345), " 800 / 4000 | \u0394t:   0.123s | \u03a3t:   2.345s | steps/s:  341.151"),
    ((0, 5, 0, 0), "5 / 0 | \u0394t:     0.0s | \u03a3t:     0.0s | steps/s:      0.0"),
    ((-5, 3, 1, 2), " 3 / -5 | \u0394t:     1.0s | \u03a3t:     2.0s | steps/s:      1.5"),
    ((10, 12345, 0.5, 0.5), "12345 / 10 | \u0394t:     0.5s | \u03a3t:     0.5s | steps/s:  24690.0"),
    # Long fields are written whole; tiny and huge floats in exponent form.
    ((4000, 4100, 1e-05, 123456.789),
     "4100 / 4000 | \u0394t:   1e-05s | \u03a3t: 123456.789s | steps/s:    0.033"),
    ((100, 100, 0.0001, 1e16), "100 / 100 | \u0394t:  0.0001s | \u03a3t:   1e+16s | steps/s:      0.0"),
    ((1, 1, 0.0, 3e6), "1 / 1 | \u0394t:     0.0s | \u03a3t: 3000000.0s | steps/s:      0.0"),
    ((100, 7, 0.0, 4e-06), "  7 / 100 | \u0394t:     0.0s | \u03a3t:   4e-06s | steps/s: 1750000.0"),
    # No positive time: the rate falls back (and rounds to 0.0).
    ((100, 50, -1.0, -2.0), " 50 / 100 | \u0394t:    -1.0s | \u03a3t:    -2.0s | steps/s:      0.0"),
    ((100, 50, math.nan, math.nan), " 50 / 100 | \u0394t:     nans | \u03a3t:     nans | steps/s:      0.0"),
    ((100, 50, np.float32(0.5), np.float64(2.0)), " 50 / 100 | \u0394t:     0.5s | \u03a3t:     2.0s | steps/s:     25.0"),
])
def test_print_line(lines, args, expected):
    make().print(*args)
    assert lines() == [BASE + expected]


def test_print_takes_names():
    # Parameters may be given by name.
    make().print(steps_to_collect=1, steps_collected=1, t_delta=0.0, t_sigma=0.0)


@pytest.mark.parametrize("args, error, message", [
    ((4000.0, 1, 0.0, 0.0), TypeError,
     "Argument 'steps_to_collect' has incorrect type (expected int, got float)"),
    ((True, 1, 0.0, 0.0), TypeError, "Argument 'steps_to_collect' has incorrect type (expected int, got bool)"),
    ((10, np.int64(1), 0.0, 0.0), TypeError,
     "Argument 'steps_collected' has incorrect type (expected int, got numpy.int64)"),
    ((10, None, 0.0, 0.0), TypeError, "Argument 'steps_collected' has incorrect type (expected int, got NoneType)"),
    ((10, 1, "0.1", 0.0), TypeError, "must be real number, not str"),
    ((10, 1, 0.0, None), TypeError, "must be real number, not NoneType"),
])
def test_print_refusals(lines, args, error, message):
    with pytest.raises(error) as info:
        make().print(*args)
    assert str(info.value) == message
    assert lines() == []


def test_reset_of_the_count_restarts_its_timing(clock):
    actor = make(threshold=0, target=4000)
    actor.add_steps_collected(30)
    clock.now = 2000.0
    actor.add_steps_collected(20)
    actor.reset("steps_collected")
    assert actor.log_previous_steps == 0
    assert stored(actor, "steps_collected") is None
    assert stored(actor, "steps_collected_t") == 2000.0
    assert stored(actor, DT) == 0 and stored(actor, ST) == 0
    assert stored(actor, "steps_to_collect") == 4000  # the target survives


@pytest.mark.parametrize("metric, cleared, count_after", [
    ("steps_to_collect", {"steps_to_collect"}, 5020),  # no target left: no wrap
    ("not_a_metric", set(), 0),
    (None, {"steps_to_collect", "steps_collected", "steps_collected_t", DT, ST}, 5000),
])
def test_reset_of_other_names(clock, metric, cleared, count_after):
    actor = make(threshold=0, target=4000)
    actor.add_steps_collected(10)
    clock.now += 5.0
    actor.add_steps_collected(10)
    before = {n: stored(actor, n) for n in ("steps_to_collect", "steps_collected", "steps_collected_t", DT, ST)}
    clock.now += 5.0
    actor.reset(metric)
    assert actor.log_previous_steps == 0
    for name, value in before.items():
        assert stored(actor, name) == (None if name in cleared else value), name
    # Without a target nothing wraps until one is set again.
    actor.add_steps_collected(5000)
    assert stored(actor, "steps_collected") == count_after


@pytest.mark.parametrize("call, message", [
    (lambda a: a.reset(1), "Argument 'metric' has incorrect type (expected str, got int)"),
    (lambda a: a.reset(b"steps_collected"), "Argument 'metric' has incorrect type (expected str, got bytes)"),
    (lambda a: a.set_steps_to_collect(True), "Argument 'value' has incorrect type (expected int, got bool)"),
    (lambda a: a.set_steps_to_collect(300.0), "Argument 'value' has incorrect type (expected int, got float)"),
    (lambda a: a.set_steps_to_collect(None), "Argument 'value' has incorrect type (expected int, got NoneType)"),
    (lambda a: a.divide_log_frequency(2.0), "Argument 'value' has incorrect type (expected int, got float)"),
    (lambda a: a.divide_log_frequency(np.int32(2)),
     "Argument 'value' has incorrect type (expected int, got numpy.int32)"),
])
def test_type_refusals_change_nothing(clock, call, message):
    actor = make(threshold=0, target=100)
    actor.add_steps_collected(40)
    snapshot = (repr(actor.metrics), actor.log_previous_steps, actor.config.log_every_x_steps)
    with pytest.raises(TypeError) as info:
        call(actor)
    assert str(info.value) == message
    assert (repr(actor.metrics), actor.log_previous_steps, actor.config.log_every_x_steps) == snapshot


def test_set_steps_to_collect_takes_effect_at_the_next_collection(clock):
    actor = make()
    actor.add_steps_collected(150)
    actor.set_steps_to_collect(100)  # already past it: nothing happens now
    assert stored(actor, "steps_collected") == 150
    actor.add_steps_collected(1)
    assert stored(actor, "steps_collected") == 0


@pytest.mark.parametrize("threshold, divisor, result", [(1000, 3, 333), (1000, 1, 1000), (1000, -3, -333),
                                                        (5, 10, 0)])
def test_divide_log_frequency(threshold, divisor, result):
    actor = make(threshold=threshold)
    assert actor.divide_log_frequency(divisor) == result
    assert actor.config.log_every_x_steps == result


def test_divide_log_frequency_by_zero_keeps_the_threshold():
    actor = make(threshold=1000)
    with pytest.raises(ZeroDivisionError):
        actor.divide_log_frequency(0)
    assert actor.config.log_every_x_steps == 1000


def test_wrong_argument_counts_are_type_errors():
    actor = make()
    with pytest.raises(TypeError):
        actor.add_steps_collected(1, 2)
    with pytest.raises(TypeError):
        actor.set_steps_to_collect()
