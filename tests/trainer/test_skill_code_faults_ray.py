"""Faults of the skill's own code in a training run, with real Ray, RLlib and
simulator processes: a teacher hook that returns a value of the wrong kind
halts the run naming the hook, the skill and the value; a non-finite first
observation halts it naming the sensor; and a skill none of whose validation
episodes gets past a failing step is stopped by the pre-check before
anything trains. Values the checks accept (rewards of one number in an array
or tensor or spelled as text, hooks written as plain functions) train. The trainer runs in this process on the
session's Ray (its start-up joins it), and is never closed here, which would
shut the session's Ray down."""
import asyncio
import re
import sys
import traceback

import numpy as np
import pytest
import ray
import torch

from orvanta_core.agent import Agent, Controller, Sensor, Skill, SkillController, SkillSelector, SkillTeacher
from orvanta_core.config import LearningConfig, ResourcesConfig, SkillConfig
from orvanta_train.trainer import trainer as trainer_module

pytestmark = pytest.mark.ray

HALT = "An error occurred during training, halting..."
NO_REWARD = ("`compute_reward` of skill 'reach' returned None; expected a real number (an int, a float, "
             "a NumPy number, an array or tensor of one number, or text that spells a number)")


@pytest.fixture(scope="module")
def by_value():
    """The runners of the session's Ray cannot import this module: its teachers go by value."""
    import ray.cloudpickle

    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
    yield
    ray.cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


@pytest.fixture
def trainers(ray_local, tmp_path):
    made = []

    def make(**init):
        trainer = trainer_module.Trainer({
            "env": {"init": {"size": 5, "seed": 3, "max_steps": 30, **init}},
            "active_working_directory": str(tmp_path)})
        made.append(trainer)
        return trainer

    yield make
    for trainer in made:
        if trainer.sim_mgr is not None:
            ray_local.get(trainer.sim_mgr.stop_all.remote())
            ray_local.kill(trainer.sim_mgr)


def walker(teacher, tmp_path, *extra_sensors):
    skill = Skill("reach", teacher=teacher, checkpoint_directory=str(tmp_path / "reach"),
                  skill_config=SkillConfig(
                      resources=ResourcesConfig(workers=1, envs_per_worker=1, num_cpus_per_worker=0),
                      learning=LearningConfig(training_cycles=1, train_batch_size=200)))
    return Agent("walker", sensors=[Sensor("position"), Sensor("target"), Sensor("steps"), *extra_sensors],
                 nodes=[skill], top_skill="reach")


def chain_text(error):
    """An error and every error it was raised from or during, as a traceback
    shows them (type, text and notes)."""
    texts, seen = [], set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        texts.extend(traceback.format_exception_only(type(error), error))
        error = error.__cause__ or error.__context__
    return "\n".join(texts)


def in_runner():
    """True in RLlib's runners (actors); the pre-check's episodes run in the driver."""
    return (ray.get_runtime_context().worker.mode == ray.WORKER_MODE
            and ray.get_runtime_context().get_actor_id() is not None)


class NoRewardInTraining(SkillTeacher):
    async def compute_reward(self, obs, action, sim_reward):
        return None if in_runner() else sim_reward


class LostInTraining(SkillTeacher):
    async def compute_termination(self, obs, action):
        if in_runner():
            raise KeyError("distance")
        return False


@pytest.mark.parametrize("teacher, named", [
    (NoRewardInTraining, [NO_REWARD]),
    (LostInTraining, ["KeyError: 'distance'", "Raised in `compute_termination` of skill 'reach'"]),
], ids=["returns None", "raises"])
def test_a_faulty_teacher_hook_halts_training_naming_the_hook(trainers, tmp_path, by_value, teacher, named):
    trainer = trainers()
    with pytest.raises(Exception) as err:
        trainer.train(walker(teacher, tmp_path), 1)
    assert str(err.value) == HALT
    # However RLlib wraps it on the way, the hook's own error is in the text.
    text = chain_text(err.value)
    assert all(part in text for part in named), text[-3000:]
    assert not (tmp_path / "reach").exists()  # nothing trained is saved


class NoReward(SkillTeacher):
    async def compute_reward(self, obs, action, sim_reward):
        return None


# How every validation episode fails -> the one error (a pattern) that names it.
EVERY_EPISODE_FAILS = {
    # The simulator's own error, judged as training judges it: a row of them.
    # (On step 1: no episode can end well before it.)
    "the simulator's step": (SkillTeacher, {"fail_on_step": 1},
                             r"Validation episode 40 ended at step 1: the step failed \(RuntimeError: The simulator "
                             r"failed a step in 40 episodes in a row on .* of skill 'reach', on 2 simulators, none "
                             r"ending well between them \(the last: InjectedFault: injected failure on step 1\): "
                             r"change the scenario or the simulator\)"),
    "a teacher hook": (NoReward, {}, re.escape(f"Validation episode 1 ended at step 1: the step failed (TypeError: "
                                               f"{NO_REWARD}) (seen in 3 of 3 episodes)")),
}


@pytest.mark.parametrize("teacher, init, failure", EVERY_EPISODE_FAILS.values(), ids=EVERY_EPISODE_FAILS)
def test_a_skill_that_cannot_finish_a_step_does_not_start_training(trainers, tmp_path, monkeypatch, caplog,
                                                                  teacher, init, failure):
    trained = []
    monkeypatch.setattr(trainer_module, "make_tutor", lambda *args: trained.append(args))
    trainer = trainers(**init)
    with pytest.raises(trainer_module.EnvValidationError) as err:
        trainer.train(walker(teacher, tmp_path), 1)
    # One fault, said once (with the number of episodes it ended).
    assert len(err.value.errors) == 1 and re.fullmatch(failure, str(err.value.errors[0])), err.value.errors
    expected = str(err.value.errors[0])
    assert str(err.value) == ("Environment validation failed for reach (1 error(s)); training does not start:\n"
                              f"- {expected}")
    assert caplog.text.count("the step failed (") == 1 and f"- [reach] {expected}" in caplog.text
    assert trained == [] and trainer.trainer is None
    assert ray.get(trainer.sim_mgr.list_sims.remote()) == []


# --- hook values that must work, and values that must stop where they enter --------------------

def offset_sensor(make):
    """A sensor function whose value is `make(NaN)` on every episode's first step."""
    def offset(raw):
        return make(float("nan") if float(np.asarray(raw["steps"]).reshape(-1)[0]) == 0 else 0.5)

    return Sensor("offset", fn=offset)


FIRST_OBSERVATION_NAN = {
    "float32": lambda v: np.float32(v),
    "float16 array": lambda v: np.array([v], np.float16),
    "torch tensor": lambda v: torch.tensor([v]),
}


@pytest.mark.parametrize("make", FIRST_OBSERVATION_NAN.values(), ids=FIRST_OBSERVATION_NAN)
def test_a_non_finite_first_observation_stops_the_run_naming_the_sensor(trainers, tmp_path, by_value, make):
    trainer = trainers()
    # Every reset gives it, so the pre-check's first episode cannot start.
    with pytest.raises(trainer_module.EnvValidationError) as err:
        trainer.train(walker(SkillTeacher, tmp_path, offset_sensor(make)), 1)
    assert str(err.value).startswith("Environment validation failed for reach (1 error(s)); training does not start:")
    assert trainer.trainer is None
    text = chain_text(err.value)
    # Stopped at the environment, before any policy saw it.
    assert ("Non-finite value in sensor 'offset' from the sensor function of 'offset': nan (skill 'reach', episode "
            in text), text[-3000:]
    assert "step 0)" in text and "probability tensor" not in text
    assert not (tmp_path / "reach").exists()


class ArrayReward(SkillTeacher):
    async def compute_reward(self, obs, action, sim_reward):
        return np.array([sim_reward], np.float32)


class TensorReward(SkillTeacher):
    async def compute_reward(self, obs, action, sim_reward):
        return torch.tensor(sim_reward)


class TextReward(SkillTeacher):
    async def compute_reward(self, obs, action, sim_reward):
        return "2.5"


class PlainHooks(SkillTeacher):
    """Hooks written as plain functions, as the SDK's docstring allows."""

    def filtered_sensor_space(self):
        return ["position", "target"]

    def compute_reward(self, obs, action, sim_reward):
        return sim_reward

    def compute_termination(self, obs, action):
        return bool(np.array_equal(obs["position"], obs["target"]))


@pytest.mark.parametrize("teacher", [ArrayReward, TensorReward, TextReward, PlainHooks],
                         ids=["reward array of one", "reward tensor", "text reward", "plain-function hooks"])
def test_hook_values_the_checks_accept_train(trainers, tmp_path, by_value, teacher):
    trainer = trainers()
    agent = walker(teacher, tmp_path)
    trainer.train(agent, 1)
    assert (tmp_path / "reach" / "rllib_checkpoint.json").exists()
    if teacher is TextReward:
        # Inference reads the text as a number too.
        tree = trainer.package(agent)
        sensors = {"position": np.zeros(2, np.float32), "target": np.full(2, 3.0, np.float32),
                   "steps": np.zeros(1, np.float32)}
        judged = asyncio.run(tree._execute(sensors, return_as_teacher_dict=True))
        assert judged["reward"] == 2.5 and type(judged["reward"]) is float


class NoAction(SkillTeacher):
    async def transform_action(self, obs, action):
        return None


class Rightwards(Controller):
    async def compute_action(self, sensors, previous_action):
        return 3


class Upwards(Controller):
    async def compute_action(self, sensors, previous_action):
        return 0


class ChoosesNoneLate(SkillTeacher):
    """Maps the choice on an episode's first step, then gives None (a branch without its return)."""

    async def transform_action(self, obs, action):
        self.steps = getattr(self, "steps", 0) + 1
        return action if self.steps == 1 else None


class ChoosesOutside(SkillTeacher):
    async def transform_action(self, obs, action):
        return 2


def chooser(teacher, tmp_path):
    """'pick' chooses between two controllers, far from its target (no episode ends early)."""
    pick = SkillSelector("pick", children=["right", "up"], impl=teacher, checkpoint_directory=str(tmp_path / "pick"),
                         scenarios=[{"start": [0, 0], "target": [4, 4]}],
                         skill_config=SkillConfig(
                             resources=ResourcesConfig(workers=1, envs_per_worker=1, num_cpus_per_worker=0),
                             learning=LearningConfig(training_cycles=1, train_batch_size=200)))
    return Agent("picker", sensors=[Sensor("position"), Sensor("target"), Sensor("steps")],
                 nodes=[SkillController("right", controller=Rightwards), SkillController("up", controller=Upwards),
                        pick], top_skill="pick")


CHILDREN = "expected the position of one of its 2 children ('right', 'up'): an integer from 0 to 1"
# The skill whose teacher gives an action the simulator or the selector cannot
# take -> the pre-check's one error.
NO_ACTION = {
    "learned skill, None": (
        lambda tmp_path: walker(NoAction, tmp_path),
        "Validation episode 1 ended at step 1: the step failed (TypeError: `transform_action` of skill 'reach' "
        "returned None at step 1; expected an action of the simulator's action space (Discrete(4)), and the "
        "simulator refused it (ValueError: action of 'agent' must be one of 0, 1, 2, 3, got None)) (seen in 3 of 3 "
        "episodes)"),
    "selector, None past its first step": (
        lambda tmp_path: chooser(ChoosesNoneLate, tmp_path),
        "Validation episode 1 ended at step 2: the step failed (TypeError: `transform_action` of skill 'pick' "
        f"returned None at step 2; {CHILDREN}) (seen in 3 of 3 episodes)"),
    "selector, outside its children": (
        lambda tmp_path: chooser(ChoosesOutside, tmp_path),
        "Validation episode 1 ended at step 1: the step failed (IndexError: `transform_action` of skill 'pick' "
        f"returned 2 at step 1; {CHILDREN}) (seen in 3 of 3 episodes)"),
}


@pytest.mark.parametrize("agent, expected", NO_ACTION.values(), ids=NO_ACTION)
def test_an_action_the_teacher_gives_that_cannot_be_taken_is_the_teachers_fault(trainers, tmp_path, monkeypatch,
                                                                                 agent, expected):
    monkeypatch.setattr(trainer_module, "make_tutor", lambda *args: pytest.fail("training started"))
    trainer = trainers()
    with pytest.raises(trainer_module.EnvValidationError) as err:
        trainer.train(agent(tmp_path), 1)
    errors = [str(e) for e in err.value.errors]
    assert errors == [expected], errors
    assert "change the scenario or the simulator" not in str(err.value)
