"""A simulator's own episode end (its step limit: gymnasium's time limit, the
toy grid's `max_steps`) ends the training episodes RLlib collects, when the
teacher never ends them."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from tutor_helpers import (  # noqa: E402
    GRID_SIM,
    grid_sensors,
    run_config,
    small_options,
    start_manager,
    stop_manager,
)

from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher  # noqa: E402
from orvanta_train.trainer.make_tutor import make_tutor  # noqa: E402

pytestmark = pytest.mark.ray

LIMIT = 6

# simulator, its initialisation, sensors, scenarios: every episode outlasts the limit
# (a walk of 8 moves; a pole that falls after 8 steps at the soonest)
SIMULATORS = {
    "grid": (GRID_SIM, {"size": 5, "max_steps": LIMIT, "action_mask": True, "seed": 3}, grid_sensors,
             [{"start": [0, 0], "target": [4, 4]}]),
    "gymnasium CartPole": ("orvanta_core.sim.gym_host:CartPole", {"max_steps": LIMIT, "seed": 3},
                           lambda: [Sensor("observation")], None),
}


@pytest.mark.parametrize("simulator, init, sensors, scenarios", SIMULATORS.values(), ids=SIMULATORS)
def test_the_simulators_limit_ends_every_episode(ray_local, tmp_path, simulator, init, sensors, scenarios):
    manager, _ = start_manager(ray_local, simulator, init, tmp_path / "sims")
    # The teacher never ends an episode and never sees a success.
    skill = Skill("walk", teacher=SkillTeacher, scenarios=scenarios, skill_config=small_options(),
                  checkpoint_directory=str(tmp_path / "walk"))
    agent = Agent("walker", sensors=sensors(), nodes=[skill], top_skill="walk")
    algo = make_tutor(agent, skill, run_config(simulator, init, tmp_path)).create_or_restore_ray_algo()
    try:
        result = algo.train()
    finally:
        algo.stop()
        stop_manager(ray_local, manager)
    lengths = result["hist_stats"]["episode_lengths"]
    # 200 steps make 33 whole episodes, each stopped at the limit.
    assert len(lengths) >= 200 // LIMIT - 1 and set(lengths) == {LIMIT}
