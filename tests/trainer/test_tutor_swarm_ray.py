"""SkillTrainerCoordinatedPopulation end to end: the members of two population
entries trained by one policy per entry on the toy team simulator."""
import logging
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from tutor_helpers import (  # noqa: E402
    TEAM_SIM,
    ReachTeacher,
    TeamCoach,
    grid_sensors,
    helpers_by_value,  # noqa: F401  (fixture)
    messages,
    run_config,
    small_options,
    start_manager,
    stop_manager,
)

from orvanta_core.agent import Agent, PopulationEntry, Skill, SkillCoordinatedPopulation  # noqa: E402
from orvanta_core.telemetry import telemetry_historian  # noqa: E402
from orvanta_train.trainer.make_tutor import make_tutor  # noqa: E402
from orvanta_train.trainer.tutor_swarm import SkillTrainerCoordinatedPopulation  # noqa: E402

pytestmark = pytest.mark.ray

INIT = {"size": 4, "max_steps": 50, "action_mask": True, "seed": 7}


@pytest.fixture(scope="module")
def manager(ray_local, helpers_by_value, tmp_path_factory):
    handle, _ = start_manager(ray_local, TEAM_SIM, INIT, tmp_path_factory.mktemp("sims"))
    yield handle
    stop_manager(ray_local, handle)


def test_members_train_with_their_entry_policy_and_resume(manager, tmp_path, caplog):
    entries = [PopulationEntry("x", Skill("x_skill", teacher=ReachTeacher), 2),
               PopulationEntry("y", Skill("y_skill", teacher=ReachTeacher), 1)]
    swarm = SkillCoordinatedPopulation("swarm", entries=entries, coach=TeamCoach,
                                       skill_config=small_options(batch=600, cycles=2),
                                       checkpoint_directory=str(tmp_path / "swarm"))
    agent = Agent("hive", sensors=grid_sensors(), nodes=[e.get_skill() for e in entries] + [swarm],
                  top_skill="swarm")
    config = run_config(TEAM_SIM, INIT, tmp_path)
    trainer = make_tutor(agent, swarm, config)
    assert type(trainer) is SkillTrainerCoordinatedPopulation

    with caplog.at_level(logging.INFO):
        trainer.train()
    try:
        weights = trainer.algo.learner_group.get_weights(["y"])["y"]  # as saved at the end of training
        assert trainer.policies_to_train == ["x", "y"]
        algo_config = trainer.algo.config
        assert algo_config.train_batch_size_per_learner == 200
        # Every member's experience went to its own entry's policy.
        records = [r for r in telemetry_historian.read_records(telemetry_historian.path)
                   if r["category_sub"] == "skill-training-cycle" and r["data"]["name"] == "swarm"]
        assert set(records[-1]["data"]["result"]["info"]["learner"]) >= {"x", "y"}
        # The algorithm was released once exported: no runner is left.
        assert trainer.algo.workers.num_remote_workers() == 0
        assert (tmp_path / "swarm" / "policies" / "x").is_dir()
        rewards = [m for _, m in messages(caplog, "orvanta_train.trainer.tutor_swarm") if " Training (" in m]
        assert rewards and all(m.split("]")[1:3] in (["[swarm", "[x"], ["[swarm", "[y"]) for m in rewards)
    finally:
        trainer.algo.stop()

    again = SkillTrainerCoordinatedPopulation(agent, swarm, config)
    algo = again.create_or_restore_ray_algo()
    try:
        restored = algo.learner_group.get_weights(["y"])["y"]
        assert all(np.allclose(weights[k], restored[k]) for k in weights)
    finally:
        algo.stop()
