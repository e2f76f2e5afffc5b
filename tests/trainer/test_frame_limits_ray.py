"""Values over the simulator protocol's frame limits in a run, with a real
simulator manager and simulator processes: an `env.init` or a scenario over
the request limit stops the run in the pre-check, naming it, its size, the
limit and the setting, in log lines of a readable length; with the setting
raised in the driver, its simulators take it. The trainer runs in this
process on the session's Ray (its start-up joins it), and is never closed
here, which would shut the session's Ray down."""
import logging

import pytest

from orvanta_core import settings
from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher
from orvanta_train.trainer import trainer as trainer_module

pytestmark = pytest.mark.ray

MAP = [0.5] * 300_000  # 300,000 JSON values: over the request limit of 262144
ENV_INIT = {"size": 6, "seed": 3, "max_steps": 30}


@pytest.fixture
def trainers(ray_local, tmp_path):
    made = []

    def make(env_init):
        trainer = trainer_module.Trainer({
            "env": {"simulator": "orvanta_core.sim.toy:GridReach", "init": env_init},
            "active_working_directory": str(tmp_path)})
        trained = []

        async def train_execute(agent, cycles):  # the pre-check passed: no training here
            trained.append(agent.get_name())

        trainer._train_execute = train_execute
        made.append(trainer)
        return trainer, trained

    yield make
    for trainer in made:
        if trainer.sim_mgr is not None:
            ray_local.get(trainer.sim_mgr.stop_all.remote())
            ray_local.kill(trainer.sim_mgr)


def walker(tmp_path, scenarios=None):
    skill = Skill("reach", teacher=SkillTeacher, scenarios=scenarios, checkpoint_directory=str(tmp_path / "reach"))
    return Agent("walker", sensors=[Sensor("position"), Sensor("target"), Sensor("steps")], nodes=[skill],
                 top_skill="reach")


def longest_line(caplog) -> int:
    return max(len(line) for record in caplog.records for line in record.getMessage().splitlines())


def test_an_env_init_over_the_request_limit_stops_the_run_naming_it(trainers, tmp_path, caplog):
    trainer, trained = trainers(dict(ENV_INIT, grid=MAP))
    caplog.set_level(logging.INFO)
    with pytest.raises(Exception) as err:
        trainer.train(walker(tmp_path), 1)
    assert "hello: env.init is too large for the request limit: " in str(err.value)
    assert str(err.value).endswith(f"over the limit of {2 ** 18} JSON values (the setting "
                                   "ORVANTA_SIM_MAX_REQUEST_VALUES raises it); not sent")
    assert trained == []
    assert longest_line(caplog) < 1000


def test_an_env_init_within_a_raised_limit_reaches_the_simulators(trainers, tmp_path, monkeypatch):
    # ORVANTA_SIM_MAX_REQUEST_VALUES=400000 in the driver's environment, read
    # when the trainer is built (the value is restored afterwards).
    monkeypatch.setattr(settings, "ORVANTA_SIM_MAX_REQUEST_VALUES", settings.ORVANTA_SIM_MAX_REQUEST_VALUES)
    monkeypatch.setenv("ORVANTA_SIM_MAX_REQUEST_VALUES", "400000")
    trainer, trained = trainers(dict(ENV_INIT, grid=MAP))
    trainer.train(walker(tmp_path), 1)
    assert trained == ["walker"]


# the second scenario -> what the refusal says of it
SCENARIOS = {
    "over the request limit": ({"target": [2, 2], "grid": MAP},
                               "Cannot send scenario 2 of 2 ({'target': [2, 2], 'grid': [0.5, 0.5, ",
                               "to the simulator: FrameTooLarge: set_scenario: the scenario is too large for the "
                               "request limit: "),
    "refused by the simulator": ({"target": [2, 2], "note": "x" * 100_000},
                                 "The simulator refused scenario 2 of 2 ({'target': [2, 2], 'note': 'xxx",
                                 "ValueError: scenario has unknown keys ['note']"),
}


@pytest.mark.parametrize("scenario, opening, cause", SCENARIOS.values(), ids=list(SCENARIOS))
def test_a_large_scenario_is_named_by_its_place_and_quoted_short(trainers, tmp_path, caplog, scenario, opening,
                                                                cause):
    trainer, trained = trainers(ENV_INIT)
    caplog.set_level(logging.INFO)
    with pytest.raises(trainer_module.EnvValidationError) as err:
        trainer.train(walker(tmp_path, [{"target": [1, 1]}, scenario]), 1)
    (error,) = err.value.errors
    assert str(error).startswith(opening)
    assert f"characters)) of skill 'reach'" in str(error) and cause in str(error)
    assert trained == []
    assert longest_line(caplog) < 1000
