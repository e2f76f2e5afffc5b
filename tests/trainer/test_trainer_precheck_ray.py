"""The pre-check against a real simulator manager and simulators: an
environment per skill validated before anything is trained. The trainer runs
in this process on the session's Ray (its start-up joins it), and is never
closed here, which would shut the session's Ray down."""
import numpy as np
import pytest

from orvanta_core.agent import (Agent, Controller, Perceptor, Sensor, Skill, SkillController, SkillGroup,
                                SkillTeacher)
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.trainer import trainer as trainer_module

pytestmark = pytest.mark.ray


class SwitchingSuccess(SkillTeacher):
    """Success as a plain bool for two steps, then as a NumPy bool."""

    async def compute_success_criteria(self, obs, action):
        arrived = bool(np.all(obs["position"] == obs["target"]))
        return arrived if int(obs["steps"][0]) <= 2 else np.bool_(arrived)


@pytest.fixture
def trainers(ray_local, tmp_path):
    made = []

    def make(simulator="orvanta_core.sim.toy:GridReach"):
        trainer = trainer_module.Trainer({
            "env": {"simulator": simulator, "init": {"size": 6, "seed": 3, "max_steps": 30}},
            "active_working_directory": str(tmp_path)})
        made.append(trainer)
        return trainer

    yield make
    for trainer in made:
        if trainer.sim_mgr is not None:
            ray_local.get(trainer.sim_mgr.stop_all.remote())
            ray_local.kill(trainer.sim_mgr)


def walker(teacher, tmp_path):
    skill = Skill("reach", teacher=teacher, checkpoint_directory=str(tmp_path / "reach"))
    return Agent("walker", sensors=[Sensor("position"), Sensor("target"), Sensor("steps")], nodes=[skill],
                 top_skill="reach")


def test_a_teacher_whose_types_change_stops_the_run_before_training(trainers, tmp_path, monkeypatch, caplog):
    trained = []
    monkeypatch.setattr(trainer_module, "make_tutor", lambda *args: trained.append(args))
    telemetry_before = telemetry_historian.save_state()
    trainer = trainers()
    with pytest.raises(trainer_module.EnvValidationError) as err:
        trainer.train(walker(SwitchingSuccess, tmp_path), 1)
    errors = err.value.errors
    assert errors and all(isinstance(e, ValueError) for e in errors)
    # the teacher's flag, and the episode end the environment takes from it
    assert {str(e).split("'")[1] for e in errors} <= {"teacher_success_criteria", "done"}
    # One inconsistency, named once with the number of steps it was seen in.
    success = [e for e in errors if "'teacher_success_criteria'" in str(e)]
    assert len(success) == 1 and success[0].steps > 1
    assert "(type: '<class 'bool'>'), got: 'teacher_success_criteria'=" in str(success[0])
    assert str(success[0]).endswith(f"(type: '<class 'numpy.bool_'>') (seen in {success[0].steps} steps)")
    assert len({str(e).split("'")[1] for e in errors}) == len(errors)
    assert "- [reach] Type Mismatch, Expected 'teacher_success_criteria'" in caplog.text
    assert "Dropping the end-of-episode records" not in caplog.text
    assert trained == [] and trainer.trainer is None
    # the validation environment's simulator is stopped; the driver's telemetry is its own again
    assert ray_get(trainer.sim_mgr.list_sims.remote()) == []
    assert telemetry_historian.save_state() == telemetry_before


class East(Controller):
    async def compute_action(self, sensors, previous_action):
        return 3


class ReadsTheHint(SkillTeacher):
    async def filtered_sensor_space(self):
        return ["position", "target", "hint"]


@pytest.mark.parametrize("teacher, warned", [(SkillTeacher, True), (ReadsTheHint, False)])
def test_a_group_output_the_teacher_does_not_name_is_warned_about_once(trainers, tmp_path, monkeypatch, caplog,
                                                                       teacher, warned):
    monkeypatch.setattr(trainer_module, "make_tutor", lambda *args: None)
    monkeypatch.setattr(trainer_module.Trainer, "_train_execute", lambda *args: _nothing())
    monkeypatch.setattr(trainer_module.Trainer, "postprocess", lambda *args: None)
    hint = SkillController("hint", controller=East)
    walk = Skill("walk", teacher=teacher, checkpoint_directory=str(tmp_path / "walk"))
    agent = Agent("walker", sensors=[Sensor("position"), Sensor("target"), Sensor("steps")], nodes=[hint, walk],
                  top_skill="walk", skill_groups=[SkillGroup(hint, walk)])
    trainers().train(agent, 1)
    lines = [r.getMessage() for r in caplog.records if "reaches no observation" in r.getMessage()]
    assert lines == ([
        "Skill 'walk' is fed the output of skill 'hint' (its skill group), but its teacher's filtered_sensor_space "
        "does not name 'hint' (returning None takes the agent's sensors only), so that output reaches no "
        "observation: add 'hint' to the names filtered_sensor_space returns to let it in."] if warned else [])


async def _nothing():
    return None


class Distance(Perceptor):
    def __init__(self):
        super().__init__("distance")

    # The agent has no sensors to read: the output stands alone.
    async def perceive(self, sensor_space, values):
        return {"distance": np.float32(len(values))}


class KeepsTheDistance(SkillTeacher):
    async def filtered_sensor_space(self):
        return ["distance"]


@pytest.mark.parametrize("teacher, error", [
    # No filter and no sensor: nothing reaches the observation.
    (SkillTeacher, "Skill 'reach': its observation is empty: its teacher's filtered_sensor_space names nothing, "
                   "which takes the agent's sensors only, and the agent has none; the names there are ['distance']."),
    (KeepsTheDistance, None),  # a perceptor output, named
])
def test_a_skill_observing_only_a_perceptor_must_name_it(trainers, tmp_path, monkeypatch, teacher, error):
    monkeypatch.setattr(trainer_module, "make_tutor", lambda *args: None)
    monkeypatch.setattr(trainer_module.Trainer, "_train_execute", lambda *args: _nothing())
    monkeypatch.setattr(trainer_module.Trainer, "postprocess", lambda *args: None)
    skill = Skill("reach", teacher=teacher, checkpoint_directory=str(tmp_path / "reach"))
    agent = Agent("walker", sensors=[], perceptors=[Distance()], nodes=[skill], top_skill="reach")
    if error is None:
        trainers().train(agent, 1)
        return
    with pytest.raises(trainer_module.EnvValidationError) as err:
        trainers().train(agent, 1)
    assert [str(e).split(" Return names")[0] for e in err.value.errors] == [error]


@pytest.mark.parametrize("simulator, cause", [
    ("my_missing_sims.grid:Walker", "cannot be imported: ModuleNotFoundError: No module named 'my_missing_sims'"),
    ("orvanta_core.sim.toy:GridReech", "does not resolve: module 'orvanta_core.sim.toy' has no 'GridReech' "
                                       "(its Simulator classes: ['GridReach', 'PointReach', 'TeamReach'])"),
])
def test_a_simulator_that_cannot_start_is_named_before_anything_starts(trainers, tmp_path, monkeypatch, simulator,
                                                                        cause):
    monkeypatch.setattr(trainer_module, "make_tutor", lambda *args: pytest.fail("trained"))
    trainer = trainers(simulator)
    with pytest.raises(ValueError) as err:
        trainer.train(walker(SkillTeacher, tmp_path), 1)
    # What the user reads first names the reference that does not resolve.
    assert str(err.value).startswith(f"The configuration's env.simulator {simulator!r} {cause}.")
    assert trainer.sim_mgr is None


def ray_get(ref):
    import ray

    return ray.get(ref)
