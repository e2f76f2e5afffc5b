"""SkillTrainerBase logic: the cycle loop, the training step, unset options,
the curriculum, copy-back and checkpoint export, on scripted algorithms."""
import copy
import functools
import itertools
import json
import logging
import os
import pickle
import signal
import subprocess
import sys
import time
from pathlib import Path
from types import SimpleNamespace

import cloudpickle
import pytest

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import Agent, Controller, Sensor, Skill, SkillController, SkillSelector, SkillTeacher
from orvanta_core.config import LearningConfig, ResourcesConfig, TrainerConfig
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.env.env_faults import EnvironmentNotReplaced, ScenarioLost, ScenarioRefused
from orvanta_train.checkpoint import shaping_record
from orvanta_train.trainer import tutor_core
from orvanta_train.trainer.tutor_core import SkillTrainerBase

LOGGER = "orvanta_train.trainer.tutor_core"


# --- scripted collaborators ----------------------------------------------------------

def make_result(**extra):
    return {
        "episode_reward_mean": 1.5,
        "config": {
            "env_config": {"orvanta": {"skill": "heavy"}},
            "env_task_fn": print,
            "torch_compile_learner_what_to_compile": "forward_train",
            "policy_mapping_fn": print,
            "callbacks": object,
            "gamma": 0.99,
        },
        **extra,
    }


class ScriptedEnv:
    """An environment as the driver reads and moves it: its copy of the skill
    and its success counter."""

    def __init__(self, skill):
        self.arena_options_orvanta = SimpleNamespace(skill=skill)
        self.success_counter = 7

    def move_to_scenario(self, index):
        skill = self.arena_options_orvanta.skill
        was = skill.get_scenarios_current_idx()
        while skill.get_scenarios_current_idx() < min(index, len(skill.get_scenarios()) - 1):
            skill.move_to_next_scenario()
        return skill.get_scenarios_current_idx() > was

    def reset_success_rate(self):
        self.success_counter = 0


class ScriptedRunners:
    """RLlib's set of runners as the copy-back reads it: `env_skills[0]` holds the
    skills of the local worker's environments, each further list a runner's.
    `asked` records the runners (by id) asked for their first environment's."""

    def __init__(self, env_skills):
        self.env_skills = [list(s) for s in env_skills]
        self.asked = []
        self.envs = {}  # by id of the skill copy

    def _env(self, skill):
        return self.envs.setdefault(id(skill), ScriptedEnv(skill))

    def _runner(self, skills):
        envs = [self._env(s) for s in skills]
        return SimpleNamespace(async_env=SimpleNamespace(get_sub_environments=lambda: envs) if envs else None,
                               foreach_env=lambda fn: [fn(env) for env in envs])

    def foreach_env(self, fn):
        return [[fn(self._env(s)) for s in runner] for runner in self.env_skills]

    def local_worker(self):
        return self._runner(self.env_skills[0]) if self.env_skills else None

    def healthy_worker_ids(self):
        return list(range(1, len(self.env_skills)))

    def num_remote_workers(self):
        return max(0, len(self.env_skills) - 1)

    num_healthy_remote_workers = num_remote_workers

    def foreach_worker(self, fn, *, local_worker=True, healthy_only=False, remote_worker_ids=None, **_):
        assert healthy_only
        if remote_worker_ids is None:
            remote_worker_ids = self.healthy_worker_ids()
        self.asked += remote_worker_ids
        return ([fn(self.local_worker())] if local_worker else []) + [
            fn(self._runner(self.env_skills[i])) for i in remote_worker_ids]


class ScriptedAlgo:
    """Runs `script` entries in turn on train(): an exception is raised, a
    callable is called (its value returned), anything else returned; once the
    script is used up every call returns a fresh result."""

    def __init__(self, script=(), env_skills=((),), weights=None):
        self.script = list(script)
        self.train_calls = 0
        self.saved = []
        self.stops = 0
        self.weights = {"w": [0.5, -1.0]} if weights is None else weights
        self.workers = ScriptedRunners(env_skills)

    def train(self):
        self.train_calls += 1
        step = self.script.pop(0) if self.script else make_result
        if isinstance(step, BaseException):
            raise step
        return step() if callable(step) else step

    def stop(self):
        self.stops += 1

    def get_policy(self):
        return SimpleNamespace(get_weights=lambda: self.weights)

    def save(self, checkpoint_dir):
        """Writes a checkpoint that tells which save made it."""
        os.makedirs(checkpoint_dir)
        with open(os.path.join(checkpoint_dir, "state"), "w") as f:
            f.write(str(len(self.saved)))
        self.saved.append(checkpoint_dir)
        return SimpleNamespace(checkpoint=SimpleNamespace(path=checkpoint_dir))


class ScriptedTrainer(SkillTrainerBase):
    def __init__(self, agent, skill, config, algo_factory=ScriptedAlgo):
        super().__init__(agent, skill, config)
        self.algo_factory = algo_factory
        self.builds = 0
        self.exports = 0
        self.reward_lines = []

    def create_or_restore_ray_algo(self):
        self.builds += 1
        return self.algo_factory()

    def export(self):
        self.exports += 1
        self.export_algo()

    def _print_reward_skill(self, train_results, skill_type, skill_name, cycle_total, cycle_curr, time_taken):
        self.reward_lines.append((train_results, skill_type, skill_name, cycle_total, cycle_curr, time_taken))


class Steer(Controller):
    async def compute_action(self, sensors, previous_action):
        return 0


def build_agent(tmp_path, *, scenarios=({"level": 0}, {"level": 1}), **skill_kw):
    skill = Skill("nav", teacher=SkillTeacher, scenarios=list(scenarios),
                  checkpoint_directory=str(tmp_path / "ckpt"), **skill_kw)
    steer = SkillController("steer", controller=Steer)
    chooser = SkillSelector("chooser", children=["nav", "steer"], impl=Steer)
    agent = Agent("walker", sensors=[Sensor("x")], nodes=[skill, steer, chooser], top_skill="chooser")
    return agent, skill


@pytest.fixture
def agent_skill(tmp_path):
    return build_agent(tmp_path)


@pytest.fixture
def records(monkeypatch):
    sunk = []
    monkeypatch.setattr(telemetry_historian, "sink", lambda **kw: sunk.append(kw))
    return sunk


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def own(place):
    """The package's own hidden entries in a checkpoint place."""
    return sorted(n for n in os.listdir(place) if n.startswith(".orvanta."))


def mine(place):
    """Every other entry of a checkpoint place."""
    return sorted(n for n in os.listdir(place) if not n.startswith(".orvanta."))


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


def master_every_scenario(skill):
    """As the curriculum masters a skill: past its last scenario."""
    while not skill.is_done_training():
        skill.move_to_next_scenario()


def trainer_with(agent_skill, script=(), **kw):
    agent, skill = agent_skill
    algo = ScriptedAlgo(script, **kw)
    return ScriptedTrainer(agent, skill, TrainerConfig(), algo_factory=lambda: algo), algo


# --- construction ----------------------------------------------------------------

def test_construction_sets_fields_in_order_and_copies_the_skill_options(agent_skill):
    agent, skill = agent_skill
    cfg = TrainerConfig()
    t = SkillTrainerBase(agent, skill, cfg)
    assert list(vars(t)) == ["skill", "agent", "config", "train_step_running", "trainer_config",
                             "is_running", "stop_signal", "algo", "episode_reward_means", "train_error", "saved_cycle"]
    assert t.skill is skill and t.agent is agent and t.trainer_config is cfg
    assert t.config == skill.skill_config and t.config is not skill.skill_config
    assert t.config.resources is not skill.skill_config.resources
    assert (t.train_step_running, t.is_running, t.stop_signal, t.algo, t.episode_reward_means) == (
        False, False, False, None, [])
    # Declared abstract but not enforced: the base's versions do nothing.
    for name in ("create_or_restore_ray_algo", "export", "export_to_onnx"):
        assert getattr(SkillTrainerBase, name).__isabstractmethod__
        assert getattr(t, name)() is None


def test_construction_fails_on_a_skill_without_options_after_setting_skill_and_agent():
    t = SkillTrainerBase.__new__(SkillTrainerBase)
    with pytest.raises(AttributeError, match="skill_config"):
        t.__init__("agent", object(), None)
    assert t.agent == "agent" and "config" not in vars(t)


def test_stop_only_sets_the_flag_and_may_repeat(agent_skill):
    t = SkillTrainerBase(*agent_skill, None)
    assert t.stop() is None and t.stop() is None
    assert t.stop_signal is True and t.is_running is False and t.algo is None


# --- the cycle loop -------------------------------------------------------------------

@pytest.mark.parametrize("option, argument, expected", [
    (5, 100, 5),          # the skill's option wins
    (None, 7, 7),
    (10, None, 10),
    (None, "default", 1000),
])
def test_cycle_count_comes_from_the_option_or_the_argument(agent_skill, records, log, option, argument, expected):
    agent, skill = agent_skill
    skill.skill_config.learning.training_cycles = option
    t, algo = trainer_with(agent_skill)
    assert (t.train() if argument == "default" else t.train(argument)) is None
    assert algo.train_calls == expected
    assert [r["data"]["cycle"] for r in records] == list(range(expected))
    assert {r["data"]["cycle_total"] for r in records} == {expected}
    assert f"[nav] Training Skill for {expected} cycles..." in lines(log, logging.INFO)
    assert t.exports == 1 and t.is_running is False


@pytest.mark.parametrize("option, argument, error, message", [
    (None, True, TypeError, "Argument 'training_cycles' has incorrect type (expected int, got bool)"),
    (5, 10.0, TypeError, "Argument 'training_cycles' has incorrect type (expected int, got float)"),
    (True, 10, TypeError, "expected int, got bool"),
    (5.0, 10, TypeError, "expected int, got float"),
    # No count at all is refused before the algorithm is built.
    (None, None, TypeError, "training_cycles"),
    # Counts the loop cannot count, from either source.
    (None, 2**63, ValueError, "[Skill][nav] Training cycle count out of range: 9223372036854775808 from the "
                              "argument 'training_cycles' (expected at most 9223372036854775807)"),
    (-2**70, 3, ValueError, "out of range: -1180591620717411303424 from the option learning.training_cycles"),
])
def test_wrong_cycle_counts_fail_before_the_algorithm_is_built(agent_skill, records, option, argument, error,
                                                               message):
    agent, skill = agent_skill
    skill.skill_config.learning.training_cycles = option
    t, algo = trainer_with(agent_skill)
    with pytest.raises(error) as err:
        t.train(argument)
    assert message in str(err.value)
    assert t.builds == 0 and t.algo is None and records == [] and t.exports == 0


def test_mastery_in_cycle_3_ends_the_loop(agent_skill, records, log):
    agent, skill = agent_skill

    def master():
        master_every_scenario(skill)
        return make_result()

    t, algo = trainer_with(agent_skill, [make_result(), make_result(), make_result(), master])
    t.train(10)
    assert algo.train_calls == 4
    data = [r["data"] for r in records]
    assert [d["cycle"] for d in data] == [0, 1, 2, 3]
    assert [d["is_done"] for d in data] == [False, False, False, True]
    assert list(data[0]) == ["name", "is_done", "cycle", "cycle_total", "result", "scenario_idx"]
    assert {r["category"] for r in records} == {"agent"}
    assert {r["category_sub"] for r in records} == {"skill-training-cycle"}
    assert data[0]["name"] == "nav" and data[0]["scenario_idx"] == 0
    assert "[Skill][nav] has trained for 4 cycles and has mastered every scenario!" in lines(log, logging.INFO)
    assert not any("has not mastered" in m for m in lines(log))
    assert t.is_running is False and t.exports == 1
    # Exported, then released before the next skill starts.
    assert algo.saved and algo.stops == 1


def test_a_cycle_that_cannot_complete_fails_training_and_keeps_the_completed_cycles(agent_skill, records, log):
    agent, skill = agent_skill
    fail = RuntimeError("sim went away")
    # The first failure of the cycle is its cause; the later ones are its consequences.
    t, algo = trainer_with(agent_skill, [make_result(), make_result(), fail, ValueError("batch empty"),
                                         ValueError("batch empty")])
    with pytest.raises(Exception) as err:
        t.train(6)
    place = skill.get_checkpoint_directory()
    assert type(err.value) is Exception and str(err.value) == (
        f"[Skill][nav] Training cycle 3/6 could not be completed after 3 attempts (the checkpoint in '{place}' holds "
        "2 cycles): RuntimeError: sim went away; run the same script again to resume from cycle 3")
    assert err.value.__cause__ is fail
    data = [r["data"] for r in records]
    assert [d["cycle"] for d in data] == [0, 1, 2]
    assert data[2]["result"] is None and data[1]["result"]["episode_reward_mean"] == 1.5
    assert "Training cycle could not be completed, aborting training..." in lines(log, logging.WARNING)
    assert not any("has not mastered" in m for m in lines(log))
    # Not marked done, not exported, runners released; the checkpoint holds
    # the state after the second cycle, saved once it completed.
    assert skill.done_training is False and t.exports == 0 and len(algo.saved) == 2 and algo.stops == 1
    assert (Path(place) / "state").read_text() == "1" and t.saved_cycle == (2, 2, 6)
    assert t.train_error is err.value
    # Nor is the failed attempt's state saved later (the shutdown exports the
    # trainer it still holds).
    t.export()
    assert len(algo.saved) == 2
    assert lines(log, logging.WARNING)[-1] == (
        "[Skill][nav] Not saving the state of the failed training (" + str(err.value) + "): the checkpoint in "
        f"'{place}' holds 2 cycles")


def test_an_interrupt_after_a_failed_attempt_keeps_the_completed_cycles_and_says_so(agent_skill, log):
    # The retry of cycle 2 (its runners rebuilt) is where the Ctrl-C lands: no
    # failed training, and the failed attempt's state is not saved.
    agent, skill = agent_skill
    t, algo = trainer_with(agent_skill, [make_result(), RuntimeError("runner lost"), KeyboardInterrupt()])
    with pytest.raises(KeyboardInterrupt):
        t.train(6)
    t.export()
    place = skill.get_checkpoint_directory()
    assert len(algo.saved) == 1 and (Path(place) / "state").read_text() == "0"
    assert lines(log, logging.WARNING)[-1] == (
        "[Skill][nav] Not saving the state of the cycle the interrupt stopped after a failed attempt (runner lost): "
        f"the checkpoint in '{place}' holds 1 cycle")
    assert not any("failed training" in m for m in lines(log))


@pytest.mark.parametrize("case, cycles, saves, held", [
    # Every completed cycle but the last is saved; the export that ends the training saves the last.
    ("runs out", 4, 4, (3, 3, 4)),
    ("mastered in the third", 10, 3, (2, 2, 10)),
    ("stopped in the third", 10, 3, (2, 2, 10)),
    ("one cycle", 1, 1, None),
])
def test_each_completed_cycle_is_saved(agent_skill, records, log, case, cycles, saves, held):
    agent, skill = agent_skill
    holder = {}

    def third():
        if case.startswith("mastered"):
            master_every_scenario(skill)
        elif case.startswith("stopped"):
            holder["trainer"].stop()
        return make_result()

    t, algo = trainer_with(agent_skill, [make_result(), make_result(), third])
    holder["trainer"] = t
    t.train(cycles)
    assert len(algo.saved) == saves and t.exports == 1 and t.saved_cycle == held
    # The saves after the cycles log at debug level; the export's line is the one at info.
    assert [m for m in lines(log, logging.INFO) if m.startswith("Saving")] == [
        f"Saving skill 'nav' checkpoint to '{skill.get_checkpoint_directory()}'"]


class SwallowingSave(ScriptedAlgo):
    """Its `at`-th save is where Ctrl-C lands, and code on the way swallows
    the KeyboardInterrupt; the save then succeeds."""

    def __init__(self, at, signum=signal.SIGINT):
        super().__init__()
        self.at = at
        self.signum = signum

    def save(self, checkpoint_dir):
        if len(self.saved) + 1 == self.at:
            try:
                os.kill(os.getpid(), self.signum)
                for _ in range(10**6):
                    pass
            except KeyboardInterrupt:
                pass
        return super().save(checkpoint_dir)


@pytest.mark.parametrize("handler, at, stopped, signum", [
    # The save after cycle 2: nothing trains past it.
    ("python's", 2, True, signal.SIGINT),
    ("python's", 2, True, signal.SIGTERM),
    # The export that ends the training: the run goes on to no next skill.
    ("python's", 4, True, signal.SIGINT),
    # A handler of the script's own decides what Ctrl-C means, and so what
    # SIGTERM means: in a save as outside one.
    ("the script's", 2, False, signal.SIGINT),
    ("the script's", 2, False, signal.SIGTERM),
])
def test_an_interrupt_a_save_swallowed_stops_the_training_once_the_save_is_whole(agent_skill, records, log, handler,
                                                                                 at, stopped, signum):
    from orvanta_train.utils import stop_requests

    agent, skill = agent_skill
    algo = SwallowingSave(at, signum)
    t = ScriptedTrainer(agent, skill, TrainerConfig(), algo_factory=lambda: algo)
    heard = []
    before = signal.signal(signal.SIGINT, signal.default_int_handler if handler == "python's"
                           else lambda signum, frame: heard.append(signum))
    term_before = signal.getsignal(signal.SIGTERM)
    stop_requests.hold_sigterm()  # as the trainer holds it while it trains
    try:
        if stopped:
            with pytest.raises(KeyboardInterrupt):
                t.train(4)
        else:
            t.train(4)
        # Ctrl-C is handled as before once the saves are over.
        assert (signal.getsignal(signal.SIGINT) is signal.default_int_handler) == (handler == "python's")
        assert len(algo.saved) == (at if stopped else 4)
    finally:
        stop_requests.give_back_sigterm()
        stop_requests.settle()
        signal.signal(signal.SIGINT, before)
        signal.signal(signal.SIGTERM, term_before)
    assert algo.train_calls == (min(at, 4) if stopped else 4) and t.train_error is None
    assert heard == ([] if handler == "python's" else [signum])
    # The save the interrupt landed in is whole.
    assert (Path(skill.get_checkpoint_directory()) / "state").read_text() == str(len(algo.saved) - 1)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_stop_a_finalizer_dropped_during_a_cycle_stops_the_run_after_its_save(agent_skill, records, log, signum):
    """Ctrl-C or SIGTERM received inside a __del__ while cycle 2 trains: Python
    prints the KeyboardInterrupt as ignored and drops it; the run (watched, as
    Trainer.train watches it) stops after that cycle's save all the same."""
    from orvanta_train.utils import stop_requests

    class Dies:
        def __del__(self):
            os.kill(os.getpid(), signum)
            for _ in range(10**7):
                pass

    def cycle_with_a_finalizer():
        Dies()
        return make_result()

    t, algo = trainer_with(agent_skill, [make_result(), cycle_with_a_finalizer])
    before = signal.signal(signal.SIGINT, signal.default_int_handler), signal.getsignal(signal.SIGTERM)
    stop_requests.watch()
    try:
        stop_requests.hold_sigterm()
        with pytest.raises(KeyboardInterrupt):
            t.train(5)
    finally:
        stop_requests.unwatch()
        stop_requests.give_back_sigterm()
        stop_requests.settle()
        signal.signal(signal.SIGINT, before[0])
        signal.signal(signal.SIGTERM, before[1])
    assert algo.train_calls == 2 and len(algo.saved) == 2 and t.train_error is None


def test_weights_that_turn_non_finite_halt_with_the_previous_cycle_saved(agent_skill, records, log):
    agent, skill = agent_skill
    t, algo = trainer_with(agent_skill)

    def poisoned():
        algo.weights = {"w": [float("nan")]}
        return make_result()

    algo.script = [make_result(), poisoned]
    with pytest.raises(ValueError, match=r"Not saving the checkpoint: the weight 'default_policy/w' is not finite"):
        t.train(5)
    assert len(algo.saved) == 1 and t.saved_cycle == (1, 1, 5)
    assert lines(log, logging.WARNING)[-1] == (
        f"[Skill][nav] Training halted: the checkpoint in '{skill.get_checkpoint_directory()}' holds 1 cycle; "
        "run the same script again to resume from cycle 2")


class ResumedAlgo(ScriptedAlgo):
    """Restored from a checkpoint of `before` cycles: RLlib's count goes on
    from it with each iteration that completes."""

    def __init__(self, script, before):
        super().__init__(script)
        self.iteration = before

    def train(self):
        result = super().train()
        self.iteration += 1
        return result


@pytest.mark.parametrize("before, script, halt, left", [
    # Halted in this run's third cycle: the checkpoint holds the two before it
    # on top of the twelve it was resumed from.
    (12, [make_result()] * 2 + [RuntimeError("gone")] * 3,
     "Training cycle 15 (3/5 of this run) could not be completed after 3 attempts (the checkpoint in '{place}' holds "
     "14 cycles (2 of them from this run)): RuntimeError: gone; run the same script again to resume from cycle 15",
     14),
    # Halted in its first: the checkpoint it was resumed from is left, with its count.
    (12, [RuntimeError("gone")] * 3,
     "Training cycle 13 (1/5 of this run) could not be completed after 3 attempts (the checkpoint in '{place}' is "
     "left as it was, with its 12 cycles): RuntimeError: gone; run the same script again to resume from cycle 13",
     12),
    # From scratch, both counts are one.
    (0, [make_result()] * 7 + [RuntimeError("gone")] * 3,
     "Training cycle 8/10 could not be completed after 3 attempts (the checkpoint in '{place}' holds 7 cycles): "
     "RuntimeError: gone; run the same script again to resume from cycle 8", 7),
])
def test_a_halt_and_its_rerun_count_cycles_as_the_checkpoint_does(agent_skill, records, log, before, script, halt,
                                                                   left):
    agent, skill = agent_skill
    place = write_checkpoint(skill, record=None) if before else tutor_core.skill_checkpoint_directory(skill)
    algo = ResumedAlgo(script, before)
    t = ScriptedTrainer(agent, skill, TrainerConfig(), algo_factory=lambda: algo)
    cycles = 5 if before else 10
    with pytest.raises(Exception) as err:
        t.train(cycles)
    assert str(err.value) == "[Skill][nav] " + halt.format(place=place)
    started = [m for m in lines(log, logging.INFO) if m.startswith("[nav] Training Skill")]
    assert started == ([f"[nav] Training Skill for 5 cycles on top of the checkpoint's {before} (cycles "
                        f"{before + 1} to {before + 5})..."] if before else ["[nav] Training Skill for 10 cycles..."])
    # What the checkpoint holds is what a rerun's "it holds" line will say.
    assert algo.iteration == left and (t.saved_cycle or (before,))[0] == left


def runner_error(error):
    """`error` as the driver gets it from a runner: Ray's wrapper of the remote task's error."""
    from ray.exceptions import RayTaskError

    return RayTaskError("RolloutWorker.apply", "Traceback (most recent call last): ...", error).as_instanceof_cause()


def refusal(fault):
    """The environment factory's refusal of a replacement, with the fault behind it."""
    error = EnvironmentNotReplaced("[nav] Not replacing the failed environment: its simulators failed 3 times in "
                                   f"a row, last: {type(fault).__name__}: {fault}")
    error.fault = fault
    return error


NAN = ValueError("Non-finite reward from the simulator: nan (skill 'nav', episode 4, step 3)")
EMPTY = ValueError("The batch for module_id default_policy is empty! This will create an infinite loop ...")


@pytest.mark.parametrize("attempts, cause", [
    # A simulator's fault, behind the refusal, behind Ray's wrapper.
    ([runner_error(refusal(NAN)), EMPTY, EMPTY], NAN),
    # A runner lost first (an empty batch), the simulator's fault in the retry.
    ([EMPTY, runner_error(refusal(NAN)), EMPTY], NAN),
    # No fault of a simulator or of the skill: the first error, out of Ray's wrapper.
    ([runner_error(KeyError("policy")), EMPTY, EMPTY], "KeyError"),
    ([EMPTY, EMPTY, EMPTY], EMPTY),
], ids=["refusal", "after a lost runner", "other runner error", "no runner error"])
def test_a_failed_cycle_names_the_first_fault_as_its_cause(agent_skill, records, log, attempts, cause):
    t, algo = trainer_with(agent_skill, attempts)
    with pytest.raises(Exception) as err:
        t.train(1)
    root = err.value.__cause__
    if cause == "KeyError":
        assert type(root) is KeyError and root.args == ("policy",)
    else:
        assert root is cause
    assert err.value.root_cause is root
    place = tutor_core.skill_checkpoint_directory(agent_skill[1])
    assert str(err.value) == (f"[Skill][nav] Training cycle 1/1 could not be completed after 3 attempts (no "
                              f"checkpoint was saved in '{place}'): {type(root).__name__}: {root}")


class OneRunnerAlgo(ScriptedAlgo):
    """A scripted algorithm with one remote runner, which RLlib takes out of
    service when an attempt fails; RLlib's restore brings it back on the
    `back_on`-th probe (never when None)."""

    def __init__(self, script, back_on):
        super().__init__(script)
        self.config = SimpleNamespace(worker_health_probe_timeout_s=0.5)
        self.healthy, self.back_on, self.probes, self.exits = {1}, back_on, 0, []
        self.workers.healthy_worker_ids = lambda: sorted(self.healthy)
        self.workers.num_remote_workers = lambda: 1
        self.workers.num_healthy_remote_workers = lambda: len(self.healthy)
        self.workers.foreach_worker = self._foreach_worker

    def _foreach_worker(self, fn, **kw):
        # Asked to exit when its sampler has failed; the copy-back (a partial
        # of the first environment's skill) finds no environment.
        if not isinstance(fn, functools.partial):
            self.exits.append(kw["remote_worker_ids"])
        return []

    def restore_workers(self, workers):
        self.probes += 1
        if self.probes == self.back_on:
            self.healthy = {1}

    def train(self):
        try:
            return super().train()
        except Exception:
            self.healthy = set()
            raise


def test_a_retry_waits_for_the_lost_runner(agent_skill, records, log):
    agent, skill = agent_skill
    algo = OneRunnerAlgo([RuntimeError("runner lost")], back_on=3)
    t = ScriptedTrainer(agent, skill, TrainerConfig(), algo_factory=lambda: algo)
    t.train(1)
    # Recreated (asked to exit when its sampler has failed) and waited for: the retry trained.
    assert algo.exits == [[1]] and algo.probes == 3 and algo.train_calls == 2
    assert any(m.startswith("[Skill][nav] Environment runner(s) 1 recreated and back in service after ")
               for m in lines(log, logging.WARNING))


def test_a_retry_without_a_runner_fails_without_sampling(agent_skill, records, log):
    agent, skill = agent_skill
    lost = RuntimeError("runner lost")
    algo = OneRunnerAlgo([lost], back_on=None)
    t = ScriptedTrainer(agent, skill, TrainerConfig(), algo_factory=lambda: algo)
    with pytest.raises(Exception) as err:
        t.train(1)
    assert algo.train_calls == 1  # no retry sampled on an empty set of runners
    retries = [m for m in lines(log, logging.WARNING) if "retry counter" in m]
    assert [m.endswith(f"retry counter {i} / 3") for i, m in enumerate(retries)] == [True] * 3
    assert all("Environment runner(s) 1 could not be brought back into service within 0.5 s" in m
               for m in retries[1:])
    assert err.value.__cause__ is lost


def test_runner_progress_reaches_the_driver_skill(agent_skill, records, log, tmp_path):
    """The curriculum moves the runners' copies; the driver's skill follows the
    most advanced environment, the environments behind follow it (counting
    their successes afresh), it never moves back, and stops on mastery."""
    agent, skill = agent_skill
    behind, ahead = copy.deepcopy(skill), copy.deepcopy(skill)
    seen = []

    def cycle(*moves):
        def step():
            seen.append(behind.get_scenarios_current_idx())
            for copy_ in moves:
                copy_.move_to_next_scenario()
            return make_result()
        return step

    # Cycle 0: nothing moves. Cycle 1: one environment reaches scenario 1;
    # the other is moved there. Cycle 3: the leader masters the last one.
    t, algo = trainer_with(agent_skill, [cycle(), cycle(ahead), cycle(), cycle(ahead)],
                           env_skills=[[], [behind], [ahead]])
    t.train(10)
    data = [r["data"] for r in records]
    assert [(d["scenario_idx"], d["is_done"]) for d in data] == [(0, False), (1, False), (1, False), (1, True)]
    assert seen == [0, 0, 1, 1]
    assert [algo.workers._env(s).success_counter for s in (behind, ahead)] == [0, 7]
    assert skill.get_scenarios_current_idx() == 1 and skill.is_done_training()
    assert "[Skill][nav] has trained for 4 cycles and has mastered every scenario!" in lines(log, logging.INFO)
    assert algo.train_calls == 4 and t.exports == 1

    # A new algorithm whose environments start over does not move the skill back.
    agent, skill = build_agent(tmp_path)
    skill.move_to_next_scenario()
    fresh = copy.deepcopy(behind)
    fresh._scenario_idx = 0
    t2, _ = trainer_with((agent, skill), [make_result()], env_skills=[[fresh]])
    t2.train(1)
    assert skill.get_scenarios_current_idx() == 1


@pytest.mark.parametrize("weights, bad", [
    ({"w": [0.0, float("nan")]}, "default_policy/w"),
    ({"a": [1.0], "b": [[float("-inf")]]}, "default_policy/b"),
])
def test_non_finite_weights_are_never_exported(agent_skill, records, log, weights, bad):
    agent, skill = agent_skill
    t, algo = trainer_with(agent_skill, weights=weights)
    with pytest.raises(ValueError) as err:
        t.train(1)
    assert str(err.value) == (f"[Skill][nav] Not saving the checkpoint: the weight '{bad}' is not finite; the "
                              f"checkpoint in '{skill.get_checkpoint_directory()}' is left as it was")
    assert algo.saved == [] and algo.stops == 1 and t.train_error is err.value


@pytest.mark.parametrize("cycles", [0, -3])
def test_no_cycles_still_export_and_mark_the_skill_done(agent_skill, records, log, cycles):
    agent, skill = agent_skill
    t, algo = trainer_with(agent_skill)
    t.train(cycles)
    assert algo.train_calls == 0 and records == []
    assert f"[Skill][nav][WARNING] has trained for {cycles} cycles but has not mastered every scenario!" in lines(log)
    assert skill.done_training is True and t.exports == 1


def test_a_skill_that_ran_out_of_cycles_trains_its_cycles_again(agent_skill, records, log):
    """The mark of a training that ran out of cycles is no mastery: trained
    again (a notebook, a loop of rounds), the skill gets its cycles."""
    agent, skill = agent_skill
    for round_ in range(2):
        t, algo = trainer_with(agent_skill)
        t.train(3)
        assert algo.train_calls == 3 and skill.done_training is True and not skill.is_done_training()
    assert [r["data"]["is_done"] for r in records] == [False] * 6
    assert not any("has mastered" in m for m in lines(log))
    assert lines(log).count("[Skill][nav][WARNING] has trained for 3 cycles but has not mastered every scenario!") == 2


def test_a_skill_done_before_training_runs_one_cycle_and_logs_no_warning(agent_skill, records, log):
    agent, skill = agent_skill
    master_every_scenario(skill)
    t, algo = trainer_with(agent_skill)
    t.train(5)
    assert algo.train_calls == 1 and len(records) == 1
    assert "[Skill][nav] has trained for 1 cycles and has mastered every scenario!" in lines(log)
    assert not any("has not mastered" in m for m in lines(log))


def write_checkpoint(skill, shaped=None, **record):
    """A checkpoint of `skill` whose curriculum record says it mastered its
    scenarios, trained as it would be now, but for `record`'s changes (None:
    no record at all) and what `shaped` changes in the record of its training."""
    place = Path(tutor_core.skill_checkpoint_directory(skill))
    place.mkdir(parents=True)
    (place / "rllib_checkpoint.json").write_text("{}")
    if record.get("record", True) is not None:
        shaping = shaping_record.shaping(skill, TrainerConfig())
        if shaped:
            shaped(shaping)
        (place / "orvanta_curriculum.json").write_text(json.dumps(dict(
            {"skill": skill.get_name(), "scenarios": skill.get_scenarios(), "scenario": len(skill.get_scenarios()) - 1,
             "mastered": True, "cycles": 9, "shaping": shaping}, **record)))
    return place


def other_teacher_code(shaping):
    shaping["teacher"]["code"] = "0" * 64


def other_learning(shaping):
    shaping["learning"]["gamma"] = 0.5


def other_model(shaping):
    shaping["model"]["fc_layers"] = [8]


def other_env_init(shaping):
    shaping["env_init_digests"]["size"] = "0" * 64


def landed(shaping):
    # As the version before recorded it: env.init's values, no modules.
    shaping.pop("modules")
    shaping["env_init"] = {k: 1 for k in shaping.pop("env_init_digests") or {}}


def respelt(shaping):
    # The same values as JSON spells them otherwise: the same training.
    shaping["model"]["fc_layers"] = [float(n) for n in shaping["model"]["fc_layers"]]
    shaping["learning"]["train_batch_size"] = float(shaping["learning"]["train_batch_size"])


@pytest.mark.parametrize("record, shaped, changed", [
    ({}, None, None),
    ({"mastered": False}, None, ""),
    # More scenarios, or other ones, than the checkpoint was saved with.
    ({"scenarios": [{"level": 0}], "scenario": 0}, None, ""),
    ({"scenarios": [{"level": 0}, {"level": 2}]}, None, ""),
    # The same scenarios and options spelt with floats: the same training.
    ({"scenarios": [{"level": 0.0}, {"level": 1.0}]}, respelt, None),
    # What shaped the mastered policy differs now: trained again, saying what.
    ({}, other_teacher_code, "the code of the teacher orvanta_core.agent.SkillTeacher changed"),
    ({}, other_learning, "the learning options changed (learning.gamma)"),
    ({}, lambda s: (other_model(s), other_env_init(s)),
     "the model options changed (model.fc_layers) and env.init changed (env.init.size)"),
    ({"shaping": None}, None, "its checkpoint does not record how it was trained (saved by an earlier version)"),
    ({}, landed, "its checkpoint does not record the code of the modules its teacher uses (saved by an earlier version)"),
], ids=["mastered these scenarios", "not mastered", "fewer scenarios then", "other scenarios then",
        "respelt as floats", "teacher's code", "learning option", "model and env.init", "earlier version",
        "earlier version, no modules"])
def test_a_skill_whose_checkpoint_records_mastery_as_trained_now_is_not_trained_again(agent_skill, records, log,
                                                                                      record, shaped, changed):
    agent, skill = agent_skill
    place = write_checkpoint(skill, shaped, **record)
    t, algo = trainer_with(agent_skill)
    t.train(3)
    said = [m for m in lines(log, logging.INFO) if "mastered every scenario in its checkpoint" in m]
    if changed is None:
        # Nothing built, trained or saved; the skill is mastered as its checkpoint has it.
        assert said == [f"[Skill][nav] mastered every scenario in its checkpoint: not trained again. To train it "
                        f"anyway, move its checkpoint directory '{place}' away (or give the skill another "
                        "checkpoint_directory)"]
        assert t.builds == 0 and t.algo is None and records == [] and t.exports == 0
        assert skill.is_done_training() and not any("has not mastered" in m for m in lines(log))
    else:
        assert t.builds == 1 and algo.train_calls == 3
        assert said == ([f"[Skill][nav] mastered every scenario in its checkpoint, but {changed}: trained again"]
                        if changed else [])
        # A changed training goes on from the last scenario, not from mastery.
        assert not skill.is_done_training()


@pytest.mark.parametrize("checkpoint, cause, ending", [
    ("saved", RuntimeError("licence server busy, try again"),
     "holds 1 cycle): RuntimeError: licence server busy, try again; run the same script again to resume from "
     "cycle 2"),
    ("saved", RuntimeError("Licence server busy. Try again."),
     "RuntimeError: Licence server busy. Try again. Run the same script again to resume from cycle 2."),
    # An error with no text names its kind: the message never ends on an empty field.
    ("saved", RuntimeError(""), "holds 1 cycle): RuntimeError (with no message); run the same script again to "
                                "resume from cycle 2"),
    ("earlier", RuntimeError("gone"), "is left as it was): RuntimeError: gone; run the same script again to resume "
                                      "from that checkpoint"),
    ("none", RuntimeError("gone"), "): RuntimeError: gone"),
])
def test_a_halted_training_says_what_resumes_it(agent_skill, records, log, checkpoint, cause, ending):
    agent, skill = agent_skill
    if checkpoint == "earlier":
        write_checkpoint(skill, record=None)
    script = ([make_result()] if checkpoint == "saved" else []) + [cause] * 3
    t, algo = trainer_with(agent_skill, script)
    with pytest.raises(Exception) as err:
        t.train(5)
    assert str(err.value).endswith(ending), str(err.value)
    assert ("un the same script again" in str(err.value)) is (checkpoint != "none")


# Steps judged a success by the teacher, without and with a termination, that
# the environment counts in each cycle -> the cycle whose end warns (None: no warning).
SUCCESS_TALLIES = {
    "every success ends its episode": ([(0, 0), (0, 4), (0, 9), (0, 2)], 2),
    "successes without a termination": ([(3, 0), (0, 4), (0, 9), (0, 2)], None),
    "both kinds in the first cycle with successes": ([(0, 0), (1, 6), (0, 2), (0, 2)], None),
    "no success": ([(0, 0)] * 4, None),
}


@pytest.mark.parametrize("tallies, warned_in", SUCCESS_TALLIES.values(), ids=SUCCESS_TALLIES)
def test_a_teacher_whose_successes_all_end_their_episodes_is_told_once(agent_skill, records, log, tallies, warned_in):
    agent, skill = agent_skill
    env = SimpleNamespace(arena_options_orvanta=SimpleNamespace(skill=skill), success_steps=0,
                          terminated_success_steps=0)

    def counted(alone, ended):
        env.success_steps += alone
        env.terminated_success_steps += ended
        return make_result()

    t, algo = trainer_with(agent_skill, [functools.partial(counted, *tally) for tally in tallies])
    algo.workers.foreach_env = lambda fn: [[fn(env)]]
    t.train(len(tallies))
    told = [m for m in lines(log, logging.WARNING) if "compute_termination" in m]
    if warned_in is None:
        assert told == []
    else:
        assert told == [f"[Skill][nav] Cycle {warned_in}/4: every success of the teacher (SkillTeacher, 4 steps) "
                        "came with a termination, which counts as a failure for the curriculum: the skill does not "
                        "move on from scenario 1 of 2. A success ends the episode by itself: return False from "
                        "compute_termination on the steps that succeed, and keep it for failures."]


def test_stop_before_train_builds_but_runs_no_cycle(agent_skill, records, log):
    agent, skill = agent_skill
    t, algo = trainer_with(agent_skill)
    t.stop()
    t.train(5)
    assert t.builds == 1 and t.algo is algo and algo.train_calls == 0 and records == []
    assert "[nav] Training Skill for 5 cycles..." in lines(log, logging.INFO)
    assert lines(log, logging.WARNING) == [
        "[Skill][nav][WARNING] has trained for 5 cycles but has not mastered every scenario!",
        "[Skill][nav] training for 'nav' was stopped",
    ]
    assert t.is_running is False and t.exports == 1
    # Nothing clears the flag: a second train builds again and runs nothing.
    t.train(5)
    assert t.builds == 2 and algo.train_calls == 0 and records == [] and t.exports == 2


def test_stop_during_a_cycle_takes_effect_at_the_next_boundary(agent_skill, records, log):
    holder = {}

    def stop_now():
        holder["trainer"].stop()
        return make_result()

    t, algo = trainer_with(agent_skill, [make_result()] * 7 + [stop_now])
    holder["trainer"] = t
    t.train(20)
    assert algo.train_calls == 8
    assert [r["data"]["cycle"] for r in records] == list(range(8))
    assert records[-1]["data"]["result"] is not None
    assert lines(log, logging.WARNING)[-1] == "[Skill][nav] training for 'nav' was stopped"
    assert t.exports == 1 and t.is_running is False


def test_an_error_from_a_train_step_leaves_train_at_once(agent_skill, records, log):
    t, algo = trainer_with(agent_skill, [make_result(), None])
    with pytest.raises(Exception, match=r"^\[Skill\]\[nav\] Training result is None, something happened during"):
        t.train(5)
    assert len(records) == 1 and t.is_running is True and t.algo is algo and t.exports == 0
    assert not any("was stopped" in m for m in lines(log))


class KeptFaultsAlgo(ScriptedAlgo):
    """After each train(), its environment keeps the next fault of `faults`
    (None: none), as the task function leaves it for the driver to read."""

    def __init__(self, faults):
        super().__init__(env_skills=((None,),))
        self.faults = list(faults)
        self.kept = None
        self.workers.foreach_env = self._foreach_env

    def train(self):
        self.kept = self.faults.pop(0) if self.faults else None
        return super().train()

    def _foreach_env(self, fn):
        if fn.__name__ not in ("_take_scenario_fault", "_take_simulator_errors"):
            return [[]]
        env = SimpleNamespace(scenario_fault=self.kept)
        self.kept = None
        return [[fn(env)]]


def scenario_fault(kind, index=1):
    fault = {"refused": ScenarioRefused, "lost": ScenarioLost}[kind](f"The {kind} scenario {index}")
    fault.scenario_index = index
    return fault


@pytest.mark.parametrize("faults, halted_in, cause", [
    # A refusal halts at once, in the cycle whose attempt met it. A rerun
    # would meet the scenario's fault again: none is offered.
    ([None, scenario_fault("refused")], 2, "The refused scenario 1"),
    # Losses fail attempts; a cycle that completes between them does not
    # clear their count: the third halts.
    ([scenario_fault("lost"), None, scenario_fault("lost"), scenario_fault("lost")], 2,
     "The lost scenario 1 (in 3 attempts); change the scenario or the simulator"),
])
def test_a_scenario_fault_an_environment_kept_fails_the_attempt_or_halts(agent_skill, records, log, faults,
                                                                          halted_in, cause):
    agent, skill = agent_skill
    algo = KeptFaultsAlgo(faults)
    t = ScriptedTrainer(agent, skill, TrainerConfig(), algo_factory=lambda: algo)
    place = os.path.join(skill.get_checkpoint_directory(), "nav")
    with pytest.raises(Exception) as err:
        t.train(5)
    halted = err.value.__context__ or err.value
    assert str(halted) == (f"[Skill][nav] Training cycle {halted_in}/5 could not be completed (the checkpoint in "
                           f"'{place}' holds 1 cycle): {cause}")
    assert str(halted.root_cause) == cause
    assert algo.train_calls == len(faults)
    lost = [m for m in lines(log) if "An error occurred while training: The lost scenario 1 - retry counter" in m]
    assert len(lost) == sum(1 for f in faults[:-1] if f is not None)


def test_a_second_train_replaces_the_algorithm(agent_skill, records):
    agent, skill = agent_skill
    t = ScriptedTrainer(agent, skill, TrainerConfig())
    t.train(1)
    first = t.algo
    t.train(1)
    assert t.algo is not first and t.builds == 2 and t.exports == 2


def test_copy_back_reaches_the_driver_skill_and_the_controllers(agent_skill, records):
    agent, skill = agent_skill
    space = orvanta_spaces.Dict({"x": orvanta_spaces.Box(-1.0, 1.0, (3,))})
    runner_copy = copy.deepcopy(skill)
    runner_copy.set_sim_sensor_space(space)
    other = copy.deepcopy(skill)
    # The first runner (the local one) holds no environment.
    t, algo = trainer_with(agent_skill, env_skills=[[], [runner_copy, other]])
    t.train(1)
    assert skill.get_sim_sensor_space() == space
    assert agent.get_node_by_name("steer").get_sim_sensor_space() == space
    assert agent.get_node_by_name("chooser").get_sim_sensor_space() == space


# --- the training step ------------------------------------------------------------------

STEP_ARGS = ("Skill", "nav", 10, 2)


@pytest.fixture
def bare(agent_skill):
    agent, skill = agent_skill
    return ScriptedTrainer(agent, skill, TrainerConfig())


@pytest.mark.parametrize("index, value, name, expected", [
    (0, None, "skill_type", "str"),
    (1, type("Name", (str,), {})("nav"), "skill_name", "str"),
    (2, 10.0, "cycle_total", "int"),
    (3, True, "cycle_curr", "int"),
])
@pytest.mark.parametrize("operation", ["train_step", "_print_reward", "_print_reward_skill"])
def test_step_arguments_are_checked_first(agent_skill, index, value, name, expected, operation):
    agent, skill = agent_skill
    t = SkillTrainerBase(agent, skill, None)
    t.stop()  # the check comes before the stop test
    args = list(STEP_ARGS)
    args[index] = value
    call = {"train_step": lambda: t.train_step(ScriptedAlgo(), *args),
            "_print_reward": lambda: t._print_reward({}, *args, 1.0),
            "_print_reward_skill": lambda: t._print_reward_skill({}, *args, 1.0)}[operation]
    with pytest.raises(TypeError, match=fr"Argument '{name}' has incorrect type \(expected {expected}, got "):
        call()


@pytest.mark.parametrize("operation", ["_print_reward", "_print_reward_skill"])
def test_time_taken_must_be_a_real_number(agent_skill, operation):
    t = SkillTrainerBase(*agent_skill, None)
    getattr(t, operation)({}, *STEP_ARGS, 3)  # an int is accepted
    with pytest.raises(TypeError, match=r"Argument 'time_taken' has incorrect type \(expected float, got str\)"):
        getattr(t, operation)({}, *STEP_ARGS, "3")


def test_a_stopped_trainer_returns_an_empty_mapping_and_touches_nothing(bare, log):
    bare.stop()
    algo = ScriptedAlgo()
    first, second = bare.train_step(algo, *STEP_ARGS), bare.train_step(algo, *STEP_ARGS)
    assert first == {} and first is not second
    assert algo.train_calls == 0 and bare.train_step_running is False and lines(log) == []


def test_a_failed_attempt_is_logged_and_retried(bare, log, monkeypatch):
    # Log records read the clock too; after the start it stands still.
    clock = itertools.chain([100.0], itertools.repeat(112.34567))
    monkeypatch.setattr(time, "time", lambda: next(clock))
    algo = ScriptedAlgo([ValueError("socket closed"), make_result()])
    result = bare.train_step(algo, *STEP_ARGS)
    assert result["episode_reward_mean"] == 1.5 and algo.train_calls == 2
    assert lines(log) == ["[Skill][nav] An error occurred while training: socket closed - retry counter 0 / 3"]
    # The duration spans both attempts and reaches the hook rounded.
    assert bare.reward_lines == [(result, "Skill", "nav", 10, 2, 12.346)]
    assert bare.train_step_running is False


def test_three_failures_give_none_and_leave_the_step_marked_running(bare, log):
    before = bare.skill.skill_config.model_copy(deep=True)
    algo = ScriptedAlgo([RuntimeError("a"), RuntimeError("b"), RuntimeError("c"), make_result()])
    assert bare.train_step(algo, *STEP_ARGS) is None
    assert algo.train_calls == 3
    assert lines(log) == [
        "[Skill][nav] An error occurred while training: a - retry counter 0 / 3",
        "[Skill][nav] An error occurred while training: b - retry counter 1 / 3",
        "[Skill][nav] An error occurred while training: c - retry counter 2 / 3",
        "[Skill][nav] Could not train after 3 retries",
    ]
    assert bare.train_step_running is True and bare.reward_lines == []
    assert bare.skill.skill_config == before


def test_missing_samples_grow_the_skill_sample_timeout(bare, log):
    res = bare.skill.skill_config.resources
    res.sample_timeout_s, res.sample_timeout_s_max, res.rollout_fragment_length = 30, 600, 50
    errors = [RuntimeError("No samples returned from remote workers after 30s"),
              RuntimeError("worker: No state found in `state` for connector piece"),
              RuntimeError("No samples returned from remote workers")]
    assert bare.train_step(ScriptedAlgo(errors), *STEP_ARGS) is None
    grow = [m for m in lines(log) if "Cannot get sim samples" in m]
    assert grow == [
        "[Skill][nav] Cannot get sim samples quickly enough (rollout_fragment_length=50, sample_timeout_s=30). "
        "Increasing the `trainer.sample_timeout_s`: 30 -> 33.0",
        "[Skill][nav] Cannot get sim samples quickly enough (rollout_fragment_length=50, sample_timeout_s=33.0). "
        "Increasing the `trainer.sample_timeout_s`: 33.0 -> 36.3",
        "[Skill][nav] Cannot get sim samples quickly enough (rollout_fragment_length=50, sample_timeout_s=36.3). "
        "Increasing the `trainer.sample_timeout_s`: 36.3 -> 39.93",
    ]
    assert lines(log)[-1] == "[Skill][nav] Could not train after 3 retries"
    # The skill's own options grow, not the trainer's copy.
    assert res.sample_timeout_s == 39.93 and bare.config.resources.sample_timeout_s == 60.0


@pytest.mark.parametrize("limit, raises", [(35, True), (36.3, False)])
def test_a_timeout_grown_past_its_maximum_stops_the_step(bare, limit, raises):
    res = bare.skill.skill_config.resources
    res.sample_timeout_s, res.sample_timeout_s_max = 33.0, limit
    algo = ScriptedAlgo([RuntimeError("No samples returned from remote workers"), make_result()])
    if raises:
        with pytest.raises(Exception) as err:
            bare.train_step(algo, *STEP_ARGS)
        assert str(err.value) == (
            "[Skill][nav] Cannot get sim samples quickly enough (rollout_fragment_length=None, "
            "sample_timeout_s=36.3). Current sample timeout exceeds maximum specified value, either increase it "
            "through `trainer.sample_timeout_s` and `trainer.sample_timeout_s_max` or reduce the samples gathered "
            "through `trainer.rollout_fragment_length` and retry")
        assert algo.train_calls == 1
    else:
        assert bare.train_step(algo, *STEP_ARGS) is not None and algo.train_calls == 2
    assert res.sample_timeout_s == 36.3


def test_an_unset_sample_timeout_is_not_grown(bare, log):
    bare.skill.skill_config.resources.sample_timeout_s = None
    algo = ScriptedAlgo([RuntimeError("No samples returned from remote workers"), make_result()])
    assert bare.train_step(algo, *STEP_ARGS) is not None
    assert not any("Cannot get sim samples" in m for m in lines(log))


def test_a_none_result_raises_after_clearing_the_running_flag(bare):
    with pytest.raises(Exception, match="Training result is None") as err:
        bare.train_step(ScriptedAlgo([None]), *STEP_ARGS)
    assert type(err.value) is Exception
    assert bare.train_step_running is False and bare.reward_lines == []


def test_the_returned_copy_blanks_six_config_entries(bare):
    original = make_result()
    result = bare.train_step(ScriptedAlgo([original]), *STEP_ARGS)
    assert type(result) is dict and result is not original
    cfg = result["config"]
    for key in ("env_config", "env_task_fn", "torch_compile_learner_what_to_compile", "sample_collector",
                "policy_mapping_fn", "callbacks"):
        assert key in cfg and cfg[key] is None
    assert cfg["gamma"] == 0.99
    # Only the top level is copied: the nested mapping is shared.
    assert original["config"] is cfg
    assert bare.reward_lines[0][0] is result


@pytest.mark.parametrize("result, error", [
    ({"episode_reward_mean": 1.0}, KeyError),
    ({"config": ("frozen",)}, TypeError),
])
def test_a_result_that_cannot_be_blanked_fails_the_step(bare, result, error):
    with pytest.raises(error):
        bare.train_step(ScriptedAlgo([result]), *STEP_ARGS)
    assert bare.train_step_running is False and bare.reward_lines == []


def test_a_result_copy_that_is_not_a_dict_fails_after_the_reward_line(bare):
    class Result(dict):
        pass

    with pytest.raises(TypeError, match="Result"):
        bare.train_step(ScriptedAlgo([Result(make_result())]), *STEP_ARGS)
    assert len(bare.reward_lines) == 1


def test_an_interrupt_from_training_is_not_retried(bare):
    algo = ScriptedAlgo([KeyboardInterrupt(), make_result()])
    with pytest.raises(KeyboardInterrupt):
        bare.train_step(algo, *STEP_ARGS)
    assert algo.train_calls == 1 and bare.train_step_running is True


def test_print_reward_rounds_to_three_places_and_ignores_the_hook_result(bare):
    assert bare._print_reward({"r": 1}, *STEP_ARGS, 12.34567) is None
    assert bare._print_reward({"r": 1}, *STEP_ARGS, 0.0625) is None   # an exact tie goes to even
    assert [line[-1] for line in bare.reward_lines] == [12.346, 0.062]


# --- reward trend ------------------------------------------------------------------

def test_reward_trend_runs_the_t_test_from_the_21st_value(bare, log, monkeypatch):
    import scipy.stats

    calls = []
    real = scipy.stats.ttest_1samp
    monkeypatch.setattr(scipy.stats, "ttest_1samp", lambda *a, **k: calls.append((a, k)) or real(*a, **k))
    for v in range(1, 21):
        bare.process_reward_mean(v)
    assert calls == []
    bare.process_reward_mean(21)
    (sample, popmean), kwargs = calls[0]
    assert list(sample) == [float(v) for v in range(12, 22)] and popmean == pytest.approx(6.0) and kwargs == {}
    assert lines(log) == []  # clearly improving
    assert bare.episode_reward_means == [float(v) for v in range(1, 22)]


@pytest.mark.filterwarnings("ignore:Precision loss occurred")
@pytest.mark.parametrize("values, warning", [
    ([5.0, 4.0, 6.0, 5.5, 4.5] * 5, "Mean reward is not improving, consider a different reward function"),
    ([3.0] * 21, None),  # all equal: the p-value is not a number
])
def test_reward_trend_warns_when_rewards_stall(bare, log, values, warning):
    for v in values:
        bare.process_reward_mean(v)
    assert lines(log) == ([warning] * (len(values) - 20) if warning else [])


@pytest.mark.parametrize("mean, warns", [(-1000, True), (-1000.5, True), (-999.9, False)])
def test_very_negative_rewards_warn(bare, log, mean, warns):
    bare.process_reward_mean(mean)
    assert lines(log) == (["Mean reward is very negative, consider a different reward function"] if warns else [])


def test_reward_mean_must_be_a_real_number(bare):
    with pytest.raises(TypeError, match=r"Argument 'mean' has incorrect type \(expected float, got NoneType\)"):
        bare.process_reward_mean(None)
    assert bare.episode_reward_means == []


# --- unset option values --------------------------------------------------------------

def test_unset_learning_options_become_not_provided(bare):
    from ray.rllib.utils.from_config import NotProvided

    cfg = LearningConfig(gamma=None, train_batch_size=4000, grad_clip=0, train_batch_size_per_learner=None)
    assert bare.process_not_provided_values(cfg=cfg) is cfg
    assert cfg.gamma is NotProvided and cfg.learning_rate is NotProvided and cfg.grad_clip_by is NotProvided
    assert cfg.train_batch_size == 4000 and cfg.grad_clip == 0
    assert cfg.train_batch_size_per_learner is None and cfg.training_cycles is None  # not in the method's list
    assert tutor_core.process_not_provided_values(cfg) is cfg
    assert cfg.train_batch_size_per_learner is NotProvided and cfg.training_cycles is None
    snapshot = dict(vars(cfg))
    tutor_core.process_not_provided_values(cfg)
    bare.process_not_provided_values(cfg)
    assert vars(cfg) == snapshot


@pytest.mark.parametrize("operation", ["method", "function"])
def test_records_without_the_options_are_returned_unchanged(bare, operation):
    fn = bare.process_not_provided_values if operation == "method" else tutor_core.process_not_provided_values
    res = ResourcesConfig(rollout_fragment_length=None)
    assert fn(res) is res and res == ResourcesConfig(rollout_fragment_length=None)

    class Broken:
        @property
        def gamma(self):
            raise RuntimeError("unreadable")

    broken = Broken()
    assert fn(broken) is broken


# --- curriculum and policy mapping ------------------------------------------------------

class CountingEnv:
    def __init__(self, counter, skill):
        self.success_counter = counter
        self.reads = 0
        self.arena_options_orvanta = SimpleNamespace(skill=skill)

    def get_success_rate(self):
        self.reads += 1
        return self.success_counter

    def reset_success_rate(self):
        self.success_counter = 0

    def get_task(self):
        return self.arena_options_orvanta.skill.get_current_scenario()

    def move_to_scenario(self, index):
        # A simulator that takes every scenario.
        skill = self.arena_options_orvanta.skill
        while skill.get_scenarios_current_idx() < index:
            skill.move_to_next_scenario()
        return True


class RefusingEnv(CountingEnv):
    """The environment's simulator does not take the next scenario: the
    environment keeps the fault (``refused``) or its move fails outright."""

    def __init__(self, counter, skill, fails):
        super().__init__(counter, skill)
        self.fails = fails
        self.scenario_fault = None

    def move_to_scenario(self, index):
        if self.fails:
            raise RuntimeError("the environment's move failed")
        self.scenario_fault = RuntimeError("The simulator refused scenario 1")
        return False


@pytest.mark.parametrize("fails", [False, True])
def test_a_scenario_move_that_fails_leaves_the_environment_and_its_skill_where_they_were(agent_skill, fails):
    agent, skill = agent_skill
    t = SkillTrainerBase(agent, skill, None)
    env = RefusingEnv(150, skill, fails)
    # Nothing reaches RLlib: the environment's own scenario comes back, so
    # RLlib sets no task, and the fault waits on the environment.
    assert t.curriculum_fn_callback(None, env, None) is skill.get_current_scenario()
    assert skill.get_scenarios_current_idx() == 0 and env.success_counter == 150
    assert str(env.scenario_fault) == ("the environment's move failed" if fails else "The simulator refused scenario 1")


@pytest.mark.parametrize("counter, moves", [(0, False), (100, False), (101, True), (250, True)])
def test_curriculum_moves_on_after_more_than_100_successes(agent_skill, caplog, counter, moves):
    caplog.set_level(logging.INFO, logger=LOGGER)  # debug off: the counter is read twice anyway
    agent, skill = agent_skill
    t = SkillTrainerBase(agent, skill, None)
    env = CountingEnv(counter, skill)
    scenario = t.curriculum_fn_callback(None, env, None)
    assert env.reads == 2
    assert skill.get_scenarios_current_idx() == (1 if moves else 0)
    assert env.success_counter == (0 if moves else counter)
    assert scenario is skill.get_current_scenario() and scenario.to_json() == {"level": 1 if moves else 0}
    assert t.curriculum_fn_callback(train_results={}, task_settable_env=env, env_ctx=None) is scenario


def test_curriculum_logs_the_counter_at_debug_level(agent_skill, log):
    t = SkillTrainerBase(*agent_skill, None)
    t.curriculum_fn_callback({}, CountingEnv(7, agent_skill[1]), None)
    assert lines(log, logging.DEBUG) == ["Checking if we move to the next scenario? (success rate: 7)"]


@pytest.mark.parametrize("agent_id", ["arm", "unknown-policy", 3, None])
def test_policy_mapping_returns_the_agent_id(agent_skill, agent_id):
    t = SkillTrainerBase(*agent_skill, None)
    assert t.policy_map_fn(agent_id, object(), worker="w", extra=1) is agent_id
    assert t.policy_map_fn(agent_id=agent_id, episode=None) is agent_id


# --- copy-back and export -----------------------------------------------------------

@pytest.mark.parametrize("runners, expected, asked", [
    ([[], ["a", "b"]], "a", [1]),
    ([["c"], ["a"]], "c", []),
    ([[], [], ["d", "e"], ["f"]], "d", [1, 2]),
    ([[], []], None, [1]),
    ([], None, []),
])
def test_the_first_environment_found_gives_the_skill_and_no_other_is_fetched(bare, runners, expected, asked):
    algo = SimpleNamespace(workers=ScriptedRunners(runners))
    assert bare.get_skill_from_workers(algo) == expected
    assert algo.workers.asked == asked
    assert SkillTrainerBase.get_skill_from_env(SimpleNamespace(arena_options_orvanta=SimpleNamespace(skill="s"))) == "s"


def test_no_environment_anywhere_leaves_the_skill_as_it_was(bare):
    bare.algo = ScriptedAlgo(env_skills=[[], []])
    bare.update_skill_from_algo(bare.algo, bare.skill)
    assert bare.skill.get_sim_sensor_space() is None


@pytest.mark.parametrize("name, directory, expected", [
    ("drive", "runs/ckpt", "runs/ckpt/drive"),
    ("drive", "runs/drive", "runs/drive"),              # the last component names the skill
    ("drive", "runs/drive/", "runs/drive"),
    ("nav", "runs/navigation", "runs/navigation/nav"),  # a name inside a component is no match
    ("walk", "runs/run_walk", "runs/run_walk/walk"),
    ("nav", "runs/ckpt/", "runs/ckpt/nav"),             # no doubled separator
    ("nav", "runs/Nav", "runs/Nav/nav"),                # case-sensitive
])
def test_one_checkpoint_place_for_export_and_lookup(tmp_path, log, name, directory, expected):
    skill = Skill(name, teacher=SkillTeacher, checkpoint_directory=tmp_path / directory)
    if directory.endswith("/"):
        skill.set_checkpoint_directory(str(tmp_path / directory) + "/")
    target = str(tmp_path / expected)
    assert tutor_core.skill_checkpoint_directory(skill) == target
    t = ScriptedTrainer(None, skill, None)
    t.algo = ScriptedAlgo()
    t.export_algo()
    t.export_algo()
    assert skill.get_checkpoint_directory() == target
    assert tutor_core.skill_checkpoint_directory(skill) == target  # the stored place maps to itself
    assert lines(log) == [f"Saving skill '{name}' checkpoint to '{target}'"] * 2
    # Each save was staged inside the place, and its entries then replaced the old ones.
    assert t.algo.saved == [os.path.join(target, ".orvanta.saving")] * 2
    assert open(os.path.join(target, "state")).read() == "1"
    assert sorted(os.listdir(os.path.dirname(target))) == [os.path.basename(target)]
    assert own(target) == [".orvanta.lock"]


def test_export_without_an_algorithm_does_nothing(bare, log):
    before = bare.skill.get_checkpoint_directory()
    assert bare.export_algo() is None
    assert bare.skill.get_checkpoint_directory() == before and lines(log) == []


@pytest.mark.parametrize("directory", [None, ""])
def test_export_without_a_directory_saves_under_the_working_directory(tmp_path, monkeypatch, directory):
    monkeypatch.chdir(tmp_path)
    skill = Skill("nav", teacher=SkillTeacher)
    skill.set_checkpoint_directory(directory)
    t = ScriptedTrainer(None, skill, None)
    t.algo = ScriptedAlgo()
    t.export_algo()
    assert os.path.isfile(tmp_path / "nav" / "state") and skill.get_checkpoint_directory() == str(tmp_path / "nav")


class FailingSave(ScriptedAlgo):
    def __init__(self, error=OSError("disk full")):
        super().__init__()
        self.error = error

    def save(self, checkpoint_dir):
        os.makedirs(checkpoint_dir)
        open(os.path.join(checkpoint_dir, "half"), "w").close()
        raise self.error


@pytest.mark.parametrize("error, kind, text", [
    (OSError("disk full"), OSError, "disk full"),
    (OSError(28, "No space left on device"), OSError, "[Errno 28] No space left on device"),
    (PermissionError(1, "Operation not permitted"), PermissionError, "[Errno 1] Operation not permitted"),
    # torch's writer on a full disk
    (RuntimeError("PytorchStreamWriter failed writing file data/0: file write failed"), RuntimeError,
     "RuntimeError: PytorchStreamWriter failed writing file data/0: file write failed"),
])
def test_a_failed_save_names_its_place_and_leaves_the_previous_checkpoint_and_no_debris(tmp_path, log, error, kind,
                                                                                        text):
    skill = Skill("nav", teacher=SkillTeacher, checkpoint_directory=tmp_path / "nav")
    t = ScriptedTrainer(None, skill, None)
    t.algo = ScriptedAlgo()
    t.export_algo()
    t.algo = FailingSave(error)
    with pytest.raises(kind) as err:
        t.export_algo()
    assert type(err.value) is kind and err.value.__cause__ is error
    assert str(err.value) == (f"[Skill][nav] The save into '{tmp_path}/nav' failed: {text}; the checkpoint there "
                              "is left as it was")
    assert os.listdir(tmp_path) == ["nav"] and mine(tmp_path / "nav") == ["orvanta_curriculum.json", "orvanta_spaces.pkl", "state"]
    assert own(tmp_path / "nav") == [".orvanta.lock"]
    # A trainer whose save failed does not try again at shutdown, nor call it a failed training.
    t.train_error = err.value
    t.export_algo()
    assert lines(log, logging.WARNING)[-1] == f"[Skill][nav] Not saving the checkpoint again: {err.value}"


def test_leftovers_of_an_interrupted_save_are_recovered_or_cleared(tmp_path):
    """A save killed between its renames leaves the old checkpoint aside; one
    killed while RLlib writes leaves a temporary sibling of a dead process."""
    (tmp_path / ".nav.previous").mkdir()
    (tmp_path / ".nav.previous" / "state").write_text("old")
    (tmp_path / ".nav.saving-999999999").mkdir()
    skill = Skill("nav", teacher=SkillTeacher, checkpoint_directory=tmp_path / "nav")
    t = ScriptedTrainer(None, skill, None)
    t.algo = ScriptedAlgo()
    t.export_algo()
    assert os.listdir(tmp_path) == ["nav"] and (tmp_path / "nav" / "state").read_text() == "0"


def test_a_linked_checkpoint_is_replaced_where_the_link_points(tmp_path):
    (tmp_path / "disk" / "nav").mkdir(parents=True)
    (tmp_path / "nav").symlink_to(tmp_path / "disk" / "nav")
    skill = Skill("nav", teacher=SkillTeacher, checkpoint_directory=tmp_path / "nav")
    t = ScriptedTrainer(None, skill, None)
    t.algo = ScriptedAlgo()
    t.export_algo()
    assert (tmp_path / "nav").is_symlink() and (tmp_path / "disk" / "nav" / "state").read_text() == "0"
    assert os.listdir(tmp_path / "disk") == ["nav"]


def test_a_checkpoint_place_taken_by_a_file_is_refused(tmp_path):
    (tmp_path / "nav").write_text("notes")
    skill = Skill("nav", teacher=SkillTeacher, checkpoint_directory=tmp_path / "nav")
    t = ScriptedTrainer(None, skill, None)
    t.algo = ScriptedAlgo()
    with pytest.raises(NotADirectoryError, match="exists and is not a directory"):
        t.export_algo()
    assert (tmp_path / "nav").read_text() == "notes" and t.algo.saved == []


class PoliciesAlgo(ScriptedAlgo):
    """Saves as RLlib does: its description and state, one directory per policy
    under "policies", and the learner's state."""

    def __init__(self, policies=("a", "b")):
        super().__init__()
        self.policies = policies

    def save(self, checkpoint_dir):
        result = super().save(checkpoint_dir)
        stamp = str(len(self.saved))
        (Path(checkpoint_dir) / "rllib_checkpoint.json").write_text(
            json.dumps({"type": "Algorithm", "stamp": stamp, "policy_ids": list(self.policies)}))
        (Path(checkpoint_dir) / "algorithm_state.pkl").write_text(stamp)
        for policy in self.policies:
            for part in (f"policies/{policy}", f"learner/module_state/{policy}"):
                (Path(checkpoint_dir) / part).mkdir(parents=True)
            for name in ("rllib_checkpoint.json", "policy_state.pkl"):
                (Path(checkpoint_dir) / "policies" / policy / name).write_text(stamp)
            (Path(checkpoint_dir) / "learner" / "module_state" / policy / "module_state.pt").write_text(stamp)
        return result


def saved_twice(tmp_path, log, before_second=lambda place: None, policies=("a", "b"), then=("a", "b")):
    skill = Skill("team", teacher=SkillTeacher, checkpoint_directory=tmp_path / "ck")
    t = ScriptedTrainer(None, skill, None)
    t.algo = PoliciesAlgo(policies)
    t.export_algo()
    place = tmp_path / "ck" / "team"
    before_second(place)
    t.algo.policies = then
    log.clear()
    t.export_algo()
    return place


def tree(place):
    return sorted(p.relative_to(place).as_posix() + ("/" if p.is_dir() else "") for p in place.rglob("*"))


def test_a_save_carries_the_files_it_does_not_write(tmp_path, log):
    """The ONNX models an export left, and a user's own files and links, outlive
    every later save; RLlib's files are the new save's. Only what lies inside
    an entry the save writes is carried (the model beside its policy): the
    rest is never touched."""
    def add_files(place):
        (place / "team.onnx").write_text("model")
        (place / "policies" / "a" / "a.onnx").write_text("model of a")
        (place / "notes").mkdir()
        (place / "notes" / "run.txt").write_text("mine")
        (place / "empty").mkdir()
        (place / "latest").symlink_to("notes/run.txt")

    place = saved_twice(tmp_path, log, add_files)
    assert (place / "team.onnx").read_text() == "model" and (place / "notes" / "run.txt").read_text() == "mine"
    assert (place / "policies" / "a" / "a.onnx").read_text() == "model of a"
    assert (place / "empty").is_dir() and os.readlink(place / "latest") == "notes/run.txt"
    assert (place / "state").read_text() == "1" and (place / "policies" / "a" / "policy_state.pkl").read_text() == "2"
    assert lines(log) == [f"Saving skill 'team' checkpoint to '{place}'",
                          "[Skill][team] Kept in the new checkpoint the files the save does not write: "
                          "policies/a/a.onnx"]
    assert os.listdir(tmp_path / "ck") == ["team"]


def test_a_folder_the_save_does_not_write_is_left_where_it_is(tmp_path, log):
    """However many files a user's folder holds, the save never touches it
    (the same folder, not a copy, stays); one inside a folder the save writes
    is carried over file by file."""
    folders = ("data", "policies/a/extra")

    def add_folders(place):
        for folder in folders:
            (place / folder / "deep").mkdir(parents=True)
            for i in range(50):
                (place / folder / "deep" / f"{i}.txt").write_text(str(i))
        add_folders.inodes = {f: os.stat(place / f).st_ino for f in folders}

    place = saved_twice(tmp_path, log, add_folders)
    assert os.stat(place / "data").st_ino == add_folders.inodes["data"]
    assert all((place / f / "deep" / f"{i}.txt").read_text() == str(i) for f in folders for i in range(50))
    assert (place / "state").read_text() == "1" and os.listdir(tmp_path / "ck") == ["team"]


def dead_pid():
    """The id of a process that has ended."""
    proc = subprocess.Popen([sys.executable, "-c", ""])
    proc.wait(60)
    return proc.pid


# What a save of an earlier version, killed while it carried the user's folders
# "data" and "policies/a/extra" over, leaves: (folders it had recorded, folders it had
# moved into its staging, how far it swapped the staging and the old checkpoint).
CUT_SHORT = {
    "before its first move": (["data"], [], None),
    "after one of two moves": (["data"], ["data"], None),
    "after every move": (["data", "policies/a/extra"], ["data", "policies/a/extra"], None),
    "after the swap": (["data", "policies/a/extra"], ["data", "policies/a/extra"], "exchanged"),
    "with the old checkpoint set aside": (["data", "policies/a/extra"], ["data", "policies/a/extra"], "set aside"),
}


@pytest.mark.parametrize("recorded, moved, swap", CUT_SHORT.values(), ids=CUT_SHORT.keys())
def test_a_save_killed_while_it_carries_folders_loses_none(tmp_path, log, recorded, moved, swap):
    """The next save finds every folder of the user's in the checkpoint, put
    back from where the killed save left it, and no debris beside it."""
    skill = Skill("team", teacher=SkillTeacher, checkpoint_directory=tmp_path / "ck")
    t = ScriptedTrainer(None, skill, None)
    t.algo = PoliciesAlgo(("a",))
    t.export_algo()
    place = tmp_path / "ck" / "team"
    for folder in ("data", "policies/a/extra"):
        (place / folder).mkdir()
        (place / folder / "x.txt").write_text(folder)
    pid = dead_pid()
    staging, previous = tmp_path / "ck" / f".team.saving-{pid}", tmp_path / "ck" / ".team.previous"
    PoliciesAlgo(("a",)).save(staging)
    (tmp_path / "ck" / f".team.carrying-{pid}").write_text("".join(f + "\n" for f in recorded))
    for folder in moved:
        os.rename(place / folder, staging / folder)
    if swap == "exchanged":
        os.rename(place, previous)
        os.rename(staging, place)
        os.rename(previous, staging)
    elif swap == "set aside":
        os.rename(place, previous)
    log.clear()
    t.export_algo()
    assert {f: (place / f / "x.txt").read_text() for f in ("data", "policies/a/extra")} == {
        "data": "data", "policies/a/extra": "policies/a/extra"}
    assert json.loads((place / "rllib_checkpoint.json").read_text())["stamp"] == "2"
    assert os.listdir(tmp_path / "ck") == ["team"]
    assert lines(log)[-1] == ("[Skill][team] Kept in the new checkpoint the files the save does not write: "
                              "policies/a/extra/x.txt")


@pytest.mark.parametrize("pid", [dead_pid, os.getpid], ids=["its process ended", "its pid is a live process"])
def test_a_folder_an_earlier_save_set_aside_comes_back_beside_one_made_again(tmp_path, log, pid):
    """The user's program made "data" again after an earlier version's save was
    killed holding the first one: both are kept, whoever has that save's pid now."""
    skill = Skill("team", teacher=SkillTeacher, checkpoint_directory=tmp_path / "ck")
    t = ScriptedTrainer(None, skill, None)
    t.algo = PoliciesAlgo(("a",))
    t.export_algo()
    place = tmp_path / "ck" / "team"
    pid = pid()
    staging = tmp_path / "ck" / f".team.saving-{pid}"
    PoliciesAlgo(("a",)).save(staging)
    (staging / "data").mkdir()
    (staging / "data" / "old.txt").write_text("first")
    (tmp_path / "ck" / f".team.carrying-{pid}").write_text("data\n")
    (place / "data").mkdir()
    (place / "data" / "new.txt").write_text("again")
    log.clear()
    t.export_algo()
    assert (place / "data" / "new.txt").read_text() == "again" and os.listdir(place / "data") == ["new.txt"]
    assert (place / "data.recovered" / "old.txt").read_text() == "first"
    assert os.listdir(tmp_path / "ck") == ["team"]
    assert lines(log, logging.WARNING) == [
        f"The folder 'data' that an interrupted save had set aside is back in '{place}' as 'data.recovered': "
        "a new 'data' had taken its name"]


@pytest.mark.parametrize("name, make, kind, what", [
    ("orvanta_curriculum.json", lambda p: (p.mkdir(), (p / "mine.txt").write_text("mine")), IsADirectoryError,
     "a directory of the user's where the checkpoint keeps its file"),
    ("policies", lambda p: p.write_text("mine"), NotADirectoryError,
     "a file of the user's where the checkpoint keeps its folder"),
    ("algorithm_state.pkl", lambda p: p.symlink_to("elsewhere"), FileExistsError,
     "a symbolic link of the user's where the checkpoint keeps its file"),
])
def test_a_users_entry_named_like_one_the_save_writes_stops_it_before_anything_changes(tmp_path, log, name, make,
                                                                                       kind, what):
    place = tmp_path / "ck" / "team"
    place.mkdir(parents=True)
    make(place / name)
    (place / "notes.txt").write_text("mine")
    before = tree(place)
    skill = Skill("team", teacher=SkillTeacher, checkpoint_directory=tmp_path / "ck")
    t = ScriptedTrainer(None, skill, None)
    t.algo = PoliciesAlgo(("a",))
    with pytest.raises(kind) as err:
        t.export_algo()
    assert str(err.value) == (f"[Skill][team] The save into '{place}' failed: '{place}/{name}' is {what} '{name}'; "
                              f"rename it or move it out of '{place}', and the next save goes ahead; the checkpoint "
                              "there is left as it was")
    assert [p for p in tree(place) if not p.startswith(".orvanta.")] == before and own(place) == [".orvanta.lock"]


def test_a_policy_the_checkpoint_no_longer_has_is_not_carried(tmp_path, log):
    """RLlib takes every directory under "policies" for a policy: a dropped one
    would make the checkpoint unreadable; its learner module's weights are stale.
    Their folders are kept beside it, and named in a warning."""
    def add_files(place):
        (place / "policies" / "b" / "b.onnx").write_text("model of b")

    place = saved_twice(tmp_path, log, add_files, then=("a",))
    assert tree(place / "policies") == ["a/", "a/policy_state.pkl", "a/rllib_checkpoint.json"]
    assert tree(place / "learner") == ["module_state/", "module_state/a/", "module_state/a/module_state.pt"]
    assert (place / "orvanta_left_out" / "policies" / "b" / "b.onnx").read_text() == "model of b"
    assert tree(place / "orvanta_left_out") == [
        "learner/", "learner/module_state/", "learner/module_state/b/", "learner/module_state/b/module_state.pt",
        "policies/", "policies/b/", "policies/b/b.onnx", "policies/b/policy_state.pkl",
        "policies/b/rllib_checkpoint.json"]
    assert lines(log, logging.WARNING) == [
        "[Skill][team] Left out of the new checkpoint, with the policies it no longer has: "
        "learner/module_state/b/module_state.pt, policies/b/b.onnx, policies/b/policy_state.pkl, "
        f"policies/b/rllib_checkpoint.json; kept in '{place}/orvanta_left_out': learner/module_state/b, policies/b"]
    assert lines(log, logging.INFO) == [f"Saving skill 'team' checkpoint to '{place}'"]


@pytest.mark.parametrize("before, b_kept, left", [
    # No checkpoint in the place: every folder there is the user's.
    (lambda place: None, False, []),
    # A checkpoint that lists policies a and b: b's folders go, the user's 'other' stays.
    (lambda place: PoliciesAlgo(("a", "b")).save(place), False,
     ["learner/module_state/b/module_state.pt", "policies/b/policy_state.pkl", "policies/b/rllib_checkpoint.json"]),
    # A checkpoint whose description cannot be read: nothing is known to be a policy.
    (lambda place: (PoliciesAlgo(("a", "b")).save(place), (place / "rllib_checkpoint.json").write_text("{half")),
     True, []),
])
def test_only_the_folders_of_a_policy_the_replaced_checkpoint_had_are_left_out(tmp_path, log, before, b_kept, left):
    """A user's folder under "policies" or "learner/module_state" was never a
    policy there: the save keeps it, whatever the old checkpoint held."""
    place = tmp_path / "ck" / "team"
    before(place)
    for part in ("policies/other", "learner/module_state/other"):
        (place / part).mkdir(parents=True, exist_ok=True)
        (place / part / "x.txt").write_text("mine")
    skill = Skill("team", teacher=SkillTeacher, checkpoint_directory=tmp_path / "ck")
    t = ScriptedTrainer(None, skill, None)
    t.algo = PoliciesAlgo(("a",))
    log.clear()
    t.export_algo()
    assert (place / "policies" / "other" / "x.txt").read_text() == "mine"
    assert (place / "learner" / "module_state" / "other" / "x.txt").read_text() == "mine"
    # b's folder stays only where no description said it was a policy.
    assert (place / "policies" / "b").exists() == (b_kept)
    warned = lines(log, logging.WARNING)
    if left:
        assert warned == ["[Skill][team] Left out of the new checkpoint, with the policies it no longer has: " +
                          ", ".join(left) + f"; kept in '{place}/orvanta_left_out': learner/module_state/b, policies/b"]
    else:
        assert warned == []


def test_a_save_that_writes_every_file_carries_nothing(tmp_path, log):
    place = saved_twice(tmp_path, log)
    assert lines(log) == [f"Saving skill 'team' checkpoint to '{place}'"]
    assert "rllib_checkpoint.json" in os.listdir(place) and json.loads((place / "rllib_checkpoint.json").read_text())["stamp"] == "2"


def test_a_failed_save_keeps_the_files_of_the_old_checkpoint(tmp_path):
    skill = Skill("nav", teacher=SkillTeacher, checkpoint_directory=tmp_path / "nav")
    t = ScriptedTrainer(None, skill, None)
    t.algo = ScriptedAlgo()
    t.export_algo()
    (tmp_path / "nav" / "nav.onnx").write_text("model")
    t.algo = FailingSave()
    with pytest.raises(OSError, match="disk full"):
        t.export_algo()
    assert mine(tmp_path / "nav") == ["nav.onnx", "orvanta_curriculum.json", "orvanta_spaces.pkl", "state"]
    assert own(tmp_path / "nav") == [".orvanta.lock"]
    assert os.listdir(tmp_path) == ["nav"]


@pytest.mark.parametrize("damage", [b"\x80\x04\x95", pickle.dumps([1, 2])])
def test_a_save_over_a_damaged_record_of_spaces_writes_a_good_one(tmp_path, damage):
    skill = Skill("nav", teacher=SkillTeacher, checkpoint_directory=tmp_path / "nav")
    t = ScriptedTrainer(None, skill, None)
    t.algo = ScriptedAlgo()
    t.export_algo()
    (tmp_path / "nav" / "orvanta_spaces.pkl").write_bytes(damage)
    skill.set_sim_sensor_space(orvanta_spaces.Discrete(3))
    t.export_algo()
    with open(tmp_path / "nav" / "orvanta_spaces.pkl", "rb") as f:
        assert pickle.load(f)["nodes"]["nav"]["sim_sensor_space"] == orvanta_spaces.Discrete(3)


# --- copies that travel to the environment runners ----------------------------------------

def test_bound_functions_travel_without_the_algorithm(agent_skill):
    agent, skill = agent_skill
    t = ScriptedTrainer(agent, skill, TrainerConfig())
    t.algo = ScriptedAlgo()
    task_fn = pickle.loads(cloudpickle.dumps(t.curriculum_fn_callback))
    assert task_fn.__self__.algo is None and task_fn.__self__.skill.get_name() == "nav"
    assert task_fn(None, CountingEnv(101, skill), None).to_json() == {"level": 1}
    mapping = copy.deepcopy(t.policy_map_fn)
    assert mapping("arm", None) == "arm" and mapping.__self__.algo is None
    assert t.algo is not None


# --- names and places that become checkpoint paths -------------------------------------------

def agent_named(tmp_path, skill_name="nav", entry_name="red-team", **skill_kw):
    from orvanta_core.agent import PopulationEntry, SkillCoach, SkillCoordinatedPopulation

    skill = Skill(skill_name, teacher=SkillTeacher, checkpoint_directory=tmp_path / "runs", **skill_kw)
    walker = Skill("walker", teacher=SkillTeacher, checkpoint_directory=tmp_path / "runs")
    crowd = SkillCoordinatedPopulation("crowd", entries=[PopulationEntry(entry_name, walker, 2)], coach=SkillCoach,
                                       checkpoint_directory=tmp_path / "runs")
    return Agent("walker", sensors=[Sensor("x")], nodes=[skill, walker, crowd], top_skill=skill_name)


@pytest.mark.parametrize("skill_name, entry_name, message", [
    ("a/b", "red-team", "the name 'a/b' of Skill cannot name a checkpoint directory: it holds a path separator"),
    ("a\\b", "red-team", "the name 'a\\\\b' of Skill cannot name a checkpoint directory: it holds a path separator"),
    ("..", "red-team", "the name '..' of Skill cannot name a checkpoint directory: it is '..'"),
    (".", "red-team", "the name '.' of Skill cannot name a checkpoint directory: it is '.'"),
    ("nav", "../up", "the name '../up' of a population entry of SkillCoordinatedPopulation 'crowd' cannot name a "
                     "checkpoint directory: it holds a path separator"),
])
def test_names_that_would_leave_the_checkpoint_directory_are_refused(tmp_path, skill_name, entry_name, message):
    agent = agent_named(tmp_path, skill_name, entry_name)
    with pytest.raises(ValueError) as err:
        tutor_core.check_agent_paths(agent)
    assert str(err.value) == "Agent 'walker': " + message
    assert not (tmp_path / "runs").exists()


@pytest.mark.parametrize("file_at", ["runs/nav", "runs"])
def test_a_checkpoint_place_taken_by_a_file_is_refused_up_front(tmp_path, file_at):
    (tmp_path / file_at).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / file_at).write_text("notes")
    with pytest.raises(NotADirectoryError, match=rf"^\[Skill\]\[nav\] Cannot keep the checkpoint in "
                                                 rf"'{tmp_path}/runs/nav': '{tmp_path}/{file_at}' exists"):
        tutor_core.check_agent_paths(agent_named(tmp_path))


def test_names_that_are_single_components_pass(tmp_path):
    tutor_core.check_agent_paths(agent_named(tmp_path, "nav.v2", "red-team"))
