"""validate_env's episode loop on a stand-in environment: what is recorded per
reset and step, how reset and step failures end the run or the episode, the
step limit, and which failures pass through. The real environments are
exercised in test_arena_probe_ray.py."""
import asyncio
import collections
import inspect
import logging
import re

import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import Skill, SkillTeacher
from orvanta_train.env.arena import EnvOrvanta
from orvanta_train.utils import arena_probe
from orvanta_train.utils.arena_probe import validate_env

TEACHER_SERIES = ["teacher_reward", "teacher_action_mask", "teacher_success_criteria", "teacher_termination",
                  "teacher_transformed_sensors", "teacher_action", "teacher_done"]
HOOKS = ["compute_reward", "compute_action_mask", "compute_success_criteria", "compute_termination",
         "transform_sensors", "transform_action", "is_compute_done"]


class Boom(LookupError):
    pass


class Sampler:
    def __init__(self, env):
        self.env = env
        self.drawn = 0

    def sample(self):
        if self.env.explode == "sample":
            raise Boom("boom")
        self.drawn += 1
        return f"act{self.drawn}"


class Teacher:
    """Answers every hook with the environment's next value of that series."""

    def __init__(self, env):
        self.env = env
        self.calls = []

    async def _answer(self, hook, series, *args):
        await asyncio.sleep(0)
        self.calls.append((hook, args))
        if self.env.explode == hook:
            raise Boom("boom")
        return self.env.value(series)

    async def compute_reward(self, sensors, action, reward):
        return await self._answer("compute_reward", "teacher_reward", sensors, action, reward)

    async def compute_action_mask(self, sensors, action):
        return await self._answer("compute_action_mask", "teacher_action_mask", sensors, action)

    async def compute_success_criteria(self, sensors, action):
        return await self._answer("compute_success_criteria", "teacher_success_criteria", sensors, action)

    async def compute_termination(self, sensors, action):
        return await self._answer("compute_termination", "teacher_termination", sensors, action)

    async def transform_sensors(self, sensors, action):
        return await self._answer("transform_sensors", "teacher_transformed_sensors", sensors, action)

    async def transform_action(self, sensors, action):
        return await self._answer("transform_action", "teacher_action", sensors, action)

    async def is_compute_done(self, sensors, action):
        return await self._answer("is_compute_done", "teacher_done", sensors, action)


class Episodes:
    """A stand-in environment.

    Recorded values are texts "E.S" (episode, step; step 0 is the reset),
    except the very first value of each series, which is the int 0: every
    later entry is then one type mismatch, so the verdict's errors spell out
    what was recorded, in order. With `consistent` every value is 1. The
    truncated flag is `truncated(step)`, never truncating by default.
    """

    def __init__(self, done_at=None, done=None, fail_resets=(), fail_steps=(), info=None, consistent=False,
                 explode=None, reset_result=None, step_result=None, truncated=lambda step: False):
        self.done_at, self.done, self.truncated = done_at, done, truncated
        self.fail_resets, self.fail_steps = fail_resets, fail_steps
        self.info, self.consistent, self.explode = info, consistent, explode
        self.reset_result, self.step_result = reset_result, step_result
        self.action_space = Sampler(self)
        self.teacher = Teacher(self)
        self.firsts = set()
        self.episode = self.step_no = 0
        self.resets, self.steps = 0, []
        self.teacher_fetches = self.reads = 0
        self._prev = None

    def value(self, series):
        if self.consistent:
            return 1
        if series not in self.firsts:
            self.firsts.add(series)
            return 0
        return f"{self.episode}.{self.step_no}"

    async def _reset(self, *, seed=None, options=None):
        await asyncio.sleep(0)
        self.resets += 1
        self.episode += 1
        self.step_no = 0
        if self.episode in self.fail_resets:
            raise self.fail_resets[self.episode]
        self._prev = ("sensors", self.episode, 0)
        if self.reset_result is not None:
            return self.reset_result
        return self.value("obs"), {"action_mask": "from the reset: not recorded"}

    async def _step(self, action):
        await asyncio.sleep(0)
        self.step_no += 1
        self.steps.append((self.episode, self.step_no, action))
        if (self.episode, self.step_no) in self.fail_steps:
            raise self.fail_steps[(self.episode, self.step_no)]
        if self.step_result is not None:
            return self.step_result
        self._prev = ("sensors", self.episode, self.step_no)
        if self.done is not None:
            done = self.done(self.step_no)
        else:
            done = self.done_at is not None and self.step_no >= self.done_at
        info = self.info(self) if self.info else {}
        return self.value("obs"), self.value("reward"), done, self.truncated(self.step_no), info

    @property
    def prev_orvanta_obs(self):
        if self.explode == "prev_orvanta_obs":
            raise Boom("boom")
        self.reads += 1
        return self._prev

    def get_teacher(self):
        if self.explode == "get_teacher":
            raise Boom("boom")
        self.teacher_fetches += 1
        return self.teacher


def run(env):
    return asyncio.run(validate_env(env))


def recorded(verdict):
    """Series name -> the entries recorded after its first (see Episodes)."""
    out = collections.defaultdict(list)
    for error in verdict[1]:
        m = re.fullmatch(r"Type Mismatch, Expected '(\w+)'='0' \(type: '<class 'int'>'\), "
                         r"got: '\1'='([^']*)' \(type: '<class 'str'>'\)", str(error))
        assert m, str(error)
        out[m[1]].append(m[2])
    return dict(out)


def entries(*episodes):
    """The "E.S" texts of the given (episode, first step, last step) ranges."""
    return [f"{e}.{s}" for e, first, last in episodes for s in range(first, last + 1)]


# --- recording ----------------------------------------------------------------------------------

def test_three_episodes_are_recorded_in_order_and_merged():
    env = Episodes(done_at=2)
    verdict = run(env)
    assert verdict[0] is False
    got = recorded(verdict)
    # "obs": the reset's value, then one per step; the very first is the reference.
    assert got.pop("obs") == entries((1, 1, 2), (2, 0, 2), (3, 0, 2))
    step_series = entries((1, 2, 2), (2, 1, 2), (3, 1, 2))
    assert got == {name: step_series for name in ["reward", *TEACHER_SERIES]}
    assert env.resets == 3 and [(e, s) for e, s, _ in env.steps] == [(e, s) for e in (1, 2, 3) for s in (1, 2)]

    # Per step, in order: every hook once, with the sensors of that step, the
    # step's action and (for the reward) the step's reward. Teacher and
    # sensors are fetched anew at every step.
    assert [hook for hook, _ in env.teacher.calls] == HOOKS * 6
    for (episode, step, action), calls in zip(env.steps, zip(*[iter(env.teacher.calls)] * 7)):
        sensors = ("sensors", episode, step)
        reward = 0 if (episode, step) == (1, 1) else f"{episode}.{step}"
        assert calls[0] == ("compute_reward", (sensors, action, reward))
        assert all(args == (sensors, action) for _, args in calls[1:])
    assert env.teacher_fetches == env.reads == 6


def test_a_consistent_environment_is_valid():
    assert run(Episodes(done_at=3, consistent=True)) == (True, [])


class Halfhearted(SkillTeacher):
    pass


class NoneSuccesses(Episodes):
    """Three consistent episodes of two steps whose success verdicts are `answers`, in turn."""

    def __init__(self, answers):
        super().__init__(done_at=2, consistent=True)
        self.answers = iter(answers)
        self.skill = Skill("reach", teacher=Halfhearted)

    def value(self, series):
        return next(self.answers) if series == "teacher_success_criteria" else 1


@pytest.mark.parametrize("answers, said", [
    ([None] * 6, "returned None on 6 of 6 validation steps, "),
    ([None, False] * 3, "returned None on 3 of 6 validation steps (a bool on the others), "),
    ([False] * 6, None),
    ([True, False] * 3, None),
])
def test_a_success_of_none_is_warned_about_once_naming_the_hook(caplog, answers, said):
    with caplog.at_level(logging.WARNING, logger="orvanta_train.utils.arena_probe"):
        assert run(NoneSuccesses(answers)) == (True, [])
    warned = [r.getMessage() for r in caplog.records if "None" in r.getMessage()]
    if said is None:
        assert warned == []
    else:
        assert warned == [f"Skill 'reach': compute_success_criteria of Halfhearted {said}which counts as no success "
                          "on each of them. Return True or False on every step."]


def test_an_episode_without_done_runs_1000_steps():
    env = Episodes(done=lambda step: False, consistent=True)
    assert run(env) == (True, [])
    per_episode = collections.Counter(e for e, _, _ in env.steps)
    assert per_episode == {1: 1000, 2: 1000, 3: 1000}


# The simulator is never stepped past a truncation; a coordinated environment
# answers it by agent, with the team's under "__all__".
@pytest.mark.parametrize("truncated, steps", [
    (lambda step: step >= 4, 4),
    (lambda step: {"a": step >= 1, "__all__": step >= 2}, 2),
    (lambda step: {"a": False, "__all__": False}, 1000),
])
def test_a_truncation_ends_the_episode(truncated, steps):
    env = Episodes(done=lambda step: False, consistent=True, truncated=truncated)
    assert run(env) == (True, [])
    assert collections.Counter(e for e, _, _ in env.steps) == {1: steps, 2: steps, 3: steps}


def test_sim_action_mask_comes_only_from_mapping_infos_that_hold_one():
    class Info(dict):
        pass

    def info(env):
        if env.step_no == 1:
            return ["action_mask"]
        if env.step_no == 2:
            return {"other": 1}
        mask = env.value("sim_action_mask")
        return {"action_mask": mask} if env.step_no == 3 else Info(action_mask=mask)

    got = recorded(run(Episodes(done_at=4, info=info)))
    assert got["sim_action_mask"] == entries((1, 4, 4), (2, 3, 4), (3, 3, 4))


class OneMoveAllowed(Episodes):
    """Each observation's mask allows one action of four alone, another at
    every step: a simulator that refuses the others fails the step."""

    def __init__(self):
        super().__init__(done_at=4, consistent=True)
        self.action_space = orvanta_spaces.Discrete(4)

    def observed(self):
        return {"observation": 1, "action_mask": np.eye(4, dtype=np.int8)[(self.episode + self.step_no) % 4]}

    async def _reset(self, *, seed=None, options=None):
        _, info = await super()._reset()
        return self.observed(), info

    async def _step(self, action):
        if not self.observed()["action_mask"][action]:
            raise ValueError(f"action {action} is forbidden")
        _, *rest = await super()._step(action)
        return (self.observed(), *rest)


def test_the_precheck_draws_only_actions_the_current_mask_allows():
    env = OneMoveAllowed()
    assert run(env) == (True, [])
    assert [action for _, _, action in env.steps] == [(e + s - 1) % 4 for e in (1, 2, 3) for s in (1, 2, 3, 4)]


def test_a_multi_agent_environment_draws_each_agents_action_within_its_own_mask():
    env = OneMoveAllowed()
    env.action_space_sample = lambda: (env.episode + env.step_no) % 4  # the environment's own masked draw
    assert run(env) == (True, [])
    assert [action for _, _, action in env.steps] == [(e + s - 1) % 4 for e in (1, 2, 3) for s in (1, 2, 3, 4)]


# A coordinated environment answers done by agent, with the team's verdict under "__all__".
@pytest.mark.parametrize("done, steps", [
    (lambda step: {"a": step >= 1, "b": False, "__all__": step >= 3}, 3),
    (lambda step: {"a": False}, 1),          # no team verdict: the mapping's own truth
    (lambda step: {"__all__": 0} if step < 2 else {"__all__": 1.0}, 2),
])
def test_a_done_mapping_ends_the_episode_by_its_all_entry(done, steps):
    env = Episodes(done=done, consistent=True)
    run(env)
    assert collections.Counter(e for e, _, _ in env.steps) == {1: steps, 2: steps, 3: steps}


# --- reset and step failures ----------------------------------------------------------------------

@pytest.mark.parametrize("make, said", [
    (lambda: Episodes(done_at=1, fail_resets={1: RuntimeError("down")}), "RuntimeError: down"),
    (lambda: Episodes(done_at=1, reset_result=("obs", {}, "third")),
     "ValueError: too many values to unpack (expected 2)"),
    (lambda: Episodes(done_at=1, reset_result=None, fail_resets={1: asyncio.TimeoutError()}), "TimeoutError: "),
], ids=["raises", "not-a-pair", "timeout"])
def test_a_failing_first_reset_is_a_verdict_error_naming_the_resets_error(make, said):
    """An environment that cannot start an episode cannot train: zero
    episodes are no pass."""
    env = make()
    valid, errors = run(env)
    assert valid is False
    assert [str(e) for e in errors] == [f"Validation episode 1 could not start: the reset failed ({said})"]
    assert type(errors[0]) is ValueError and errors[0].__cause__ is not None
    assert env.resets == 1 and env.steps == [] and env.teacher.calls == []


@pytest.mark.parametrize("env", [object(), None, EnvOrvanta], ids=["object", "none", "class"])
def test_an_argument_without_a_reset_gives_a_valid_empty_verdict(env):
    assert run(env) == (True, [])


def test_a_failing_second_reset_ends_validation_after_episode_1():
    env = Episodes(done_at=2, fail_resets={2: RuntimeError("down")})
    valid, errors = run(env)
    assert valid is False and str(errors[-1]) == "Validation episode 2 could not start: the reset failed " \
                                                 "(RuntimeError: down)"
    # Episode 1's record is judged all the same.
    got = recorded((valid, errors[:-1]))
    assert got["obs"] == entries((1, 1, 2)) and got["reward"] == entries((1, 2, 2))
    assert env.resets == 2 and len(env.steps) == 2


@pytest.mark.parametrize("failure", ["raises", "four-values"])
def test_a_failing_step_ends_only_its_episode(failure, caplog):
    if failure == "raises":
        env = Episodes(done_at=6, fail_steps={(1, 5): RuntimeError("sim lost")})
    else:
        env = Episodes(done_at=6)
        original = env._step

        async def step(action):
            result = await original(action)
            return result[:4] if (env.episode, env.step_no) == (1, 5) else result

        env._step = step
    with caplog.at_level(logging.WARNING, logger=arena_probe.__name__):
        got = recorded(run(env))
    # Episode 1 keeps the reset and its four good steps; episodes 2 and 3 run in full.
    assert got.pop("obs") == entries((1, 1, 4), (2, 0, 6), (3, 0, 6))
    assert got.pop("reward") == entries((1, 2, 4), (2, 1, 6), (3, 1, 6))
    assert got["teacher_done"] == entries((1, 2, 4), (2, 1, 6), (3, 1, 6))
    assert len(env.teacher.calls) == 7 * (4 + 6 + 6)
    expected = {"raises": "RuntimeError: sim lost",
                "four-values": "ValueError: not enough values to unpack (expected 5, got 4)"}[failure]
    assert [r.getMessage() for r in caplog.records if r.name == arena_probe.__name__] == [
        f"Validation episode 1 ended at step 5: the step failed ({expected})"]


def step_failures(verdict):
    return [e for e in verdict[1] if "the step failed" in str(e)]


# Which episodes' steps fail (episode -> step) -> whether the failures are verdict errors.
FAILING_EPISODES = {
    "every episode": ({1: 1, 2: 3, 3: 1}, True),
    "two of three": ({1: 1, 3: 2}, False),
    "every episode, after steps that passed": ({1: 5, 2: 5, 3: 5}, True),
}


@pytest.mark.parametrize("fail_at, errors", FAILING_EPISODES.values(), ids=FAILING_EPISODES)
def test_a_skill_whose_every_episode_ends_on_a_failed_step_is_not_valid(caplog, fail_at, errors):
    failures = {(episode, step): RuntimeError(f"sim lost at {episode}.{step}") for episode, step in fail_at.items()}
    env = Episodes(done_at=6, consistent=True, fail_steps=failures)
    with caplog.at_level(logging.WARNING, logger=arena_probe.__name__):
        verdict = run(env)
    texts = [f"Validation episode {e} ended at step {s}: the step failed (RuntimeError: sim lost at {e}.{s})"
             for e, s in fail_at.items()]
    # Warnings when the skill can still train; errors (logged by the caller) when it cannot.
    logged = [r.getMessage() for r in caplog.records if r.name == arena_probe.__name__]
    assert logged == ([] if errors else texts)
    assert env.resets == 3
    if errors:
        assert verdict[0] is False and [str(e) for e in verdict[1]] == texts
        assert all(type(e) is ValueError for e in verdict[1])
        assert [e.__cause__ for e in verdict[1]] == [failures[k] for k in fail_at.items()]
    else:
        assert verdict == (True, [])


def test_one_step_failure_of_every_episode_is_one_error_with_its_count_after_the_type_mismatches(caplog):
    failures = {(e, 3): RuntimeError("down") for e in (1, 2, 3)}
    env = Episodes(done_at=3, fail_steps=failures)
    with caplog.at_level(logging.WARNING, logger=arena_probe.__name__):
        verdict = run(env)
    assert verdict[0] is False
    assert [str(e).startswith("Validation episode") for e in verdict[1]] == [False] * (len(verdict[1]) - 1) + [True]
    assert str(verdict[1][-1]) == ("Validation episode 1 ended at step 3: the step failed (RuntimeError: down) "
                                   "(seen in 3 of 3 episodes)")
    assert verdict[1][-1].__cause__ is failures[(1, 3)]
    assert [r for r in caplog.records if r.name == arena_probe.__name__] == []


def test_an_episode_ended_by_a_failing_reset_is_not_counted():
    # Episode 1 ends on a failed step, then validation ends at the second reset.
    env = Episodes(done_at=2, consistent=True, fail_steps={(1, 1): RuntimeError("down")},
                   fail_resets={2: RuntimeError("gone")})
    assert [str(e) for e in step_failures(run(env))] == [
        "Validation episode 1 ended at step 1: the step failed (RuntimeError: down)"]
    env = Episodes(done_at=2, consistent=True, fail_resets={2: RuntimeError("gone")})
    assert [str(e) for e in run(env)[1]] == ["Validation episode 2 could not start: the reset failed "
                                             "(RuntimeError: gone)"]


# --- what passes through ------------------------------------------------------------------------

@pytest.mark.parametrize("where", ["sample", "get_teacher", "prev_orvanta_obs", "compute_reward",
                                   "transform_action", "is_compute_done"])
def test_failures_outside_reset_and_step_leave_validation(where):
    env = Episodes(done_at=2, explode=where)
    with pytest.raises(Boom, match="boom"):
        run(env)
    assert env.resets == 1


@pytest.mark.parametrize("at", ["reset", "step"])
@pytest.mark.parametrize("error", [asyncio.CancelledError, KeyboardInterrupt])
def test_cancellation_and_interrupts_are_not_swallowed(at, error):
    env = Episodes(done_at=2, fail_resets={1: error()} if at == "reset" else {},
                   fail_steps={(1, 1): error()} if at == "step" else {})
    with pytest.raises(error):
        run(env)


def test_a_teacher_hook_written_as_a_plain_function_is_taken_as_its_value():
    env = Episodes(done_at=1, consistent=True)
    env.teacher.compute_termination = lambda sensors, action: False
    assert run(env) == (True, [])


# --- the function -----------------------------------------------------------------------------------

def test_is_a_coroutine_function_of_one_argument():
    assert inspect.iscoroutinefunction(validate_env)
    assert validate_env.__annotations__["env"] is EnvOrvanta
    assert asyncio.run(validate_env(env=Episodes(done_at=1, consistent=True))) == (True, [])
    with pytest.raises(TypeError):
        validate_env()
    with pytest.raises(TypeError):
        validate_env(Episodes(), Episodes())
