"""Faults of the skill's own code in a training run, with real Ray, RLlib and
simulator processes: a teacher hook that returns a value of the wrong kind
halts the run naming the hook, the skill and the value, and a skill none of
whose validation episodes gets past a failing step is stopped by the
pre-check before anything trains. The trainer runs in this process on the
session's Ray (its start-up joins it), and is never closed here, which would
shut the session's Ray down."""
import sys
import traceback

import pytest
import ray

from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher
from orvanta_core.config import LearningConfig, ResourcesConfig, SkillConfig
from orvanta_train.trainer import trainer as trainer_module

pytestmark = pytest.mark.ray

HALT = "An error occurred during training, halting..."
NO_REWARD = ("`compute_reward` of skill 'reach' returned None; expected a real number (an int, a float, "
             "a NumPy number, or an array or tensor of one number)")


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


def walker(teacher, tmp_path):
    skill = Skill("reach", teacher=teacher, checkpoint_directory=str(tmp_path / "reach"),
                  skill_config=SkillConfig(
                      resources=ResourcesConfig(workers=1, envs_per_worker=1, num_cpus_per_worker=0),
                      learning=LearningConfig(training_cycles=1, train_batch_size=200)))
    return Agent("walker", sensors=[Sensor("position"), Sensor("target"), Sensor("steps")], nodes=[skill],
                 top_skill="reach")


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
    return ray.get_runtime_context().get_actor_id() is not None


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


# How every validation episode fails -> what the errors name.
EVERY_EPISODE_FAILS = {
    "the simulator's step": (SkillTeacher, {"fail_on_step": 2},
                             "ended at step 2: the step failed (SimulatorError: InjectedFault: injected failure on "
                             "step 2)"),
    "a teacher hook": (NoReward, {}, f"ended at step 1: the step failed (TypeError: {NO_REWARD})"),
}


@pytest.mark.parametrize("teacher, init, failure", EVERY_EPISODE_FAILS.values(), ids=EVERY_EPISODE_FAILS)
def test_a_skill_that_cannot_finish_a_step_does_not_start_training(trainers, tmp_path, monkeypatch, caplog,
                                                                  teacher, init, failure):
    trained = []
    monkeypatch.setattr(trainer_module, "make_tutor", lambda *args: trained.append(args))
    trainer = trainers(**init)
    with pytest.raises(trainer_module.EnvValidationError) as err:
        trainer.train(walker(teacher, tmp_path), 1)
    expected = [f"Validation episode {i} {failure}" for i in (1, 2, 3)]
    assert [str(e) for e in err.value.errors] == expected
    assert str(err.value) == ("Environment validation failed for reach (3 error(s)); training does not start:\n" +
                              "\n".join(f"- {e}" for e in expected))
    assert f"- [reach] {expected[0]}" in caplog.text
    assert trained == [] and trainer.trainer is None
    assert ray.get(trainer.sim_mgr.list_sims.remote()) == []
