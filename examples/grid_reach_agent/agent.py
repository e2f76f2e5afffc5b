"""A walker that learns to reach a target cell on an N x N grid.

- sensors: "position" and "target" read from the simulator, and "offset"
  (target - position) computed from them;
- perceptor: "distance", the number of moves left (Manhattan distance);
- one learned skill, "reach", taught by ``ReachTeacher`` over three scenarios:
  the centre from random starts, a corner from random starts, then random
  starts and targets;
- moves into a wall are masked (the simulator's ``action_mask``), and an
  episode that has not reached the target ends at the simulator's step limit.

Everything the workers need lives in this package (shipped to them by name
through ``custom_modules``), so the sensor function and the classes pickle
by reference.
"""
from __future__ import annotations

import numpy as np

from orvanta_core.agent import Agent, Perceptor, Sensor, Skill, SkillTeacher
from orvanta_core.config import (
    LearningConfig,
    ModelConfig,
    ResourcesConfig,
    SkillConfig,
    TrainerConfig,
)

SIMULATOR = "orvanta_core.sim.toy:GridReach"
GRID_SIZE = 5
MAX_STEPS = 30

# Short walks in every direction first (to the centre), then long ones (to
# the corners). The last scenario is the whole task. No scenario may favour a
# direction: training stops soon after the last one is reached, too soon to
# unlearn a bias (a walk from one corner to the other, say, teaches only "up
# and right", and the walker would then go right of a target just below it).
CORNERS = [[0, 0], [0, GRID_SIZE - 1], [GRID_SIZE - 1, 0], [GRID_SIZE - 1, GRID_SIZE - 1]]
SCENARIOS = [
    {"target": [GRID_SIZE // 2, GRID_SIZE // 2]},
    {"target": {"choice": CORNERS}},
    {},
]


def offset(raw) -> np.ndarray:
    """Where the target lies, seen from the walker."""
    return np.asarray(raw["target"], np.float32) - np.asarray(raw["position"], np.float32)


class DistancePerceptor(Perceptor):
    """Moves left to the target.

    Reads "position" and "target", which are both simulator data points and
    sensor names, so it works on a raw simulator sample as well as on the
    sensor values built so far.
    """

    def __init__(self):
        super().__init__("distance")

    async def perceive(self, sensor_space, values) -> dict:
        d = np.abs(np.asarray(values["target"], np.float32) - np.asarray(values["position"], np.float32))
        return {"distance": np.float32(d.sum())}


class ReachTeacher(SkillTeacher):
    """Shapes the simulator's reward by the distance still to go."""

    async def filtered_sensor_space(self):
        # The policy sees where to go and how far, not the absolute cells.
        return ["offset", "distance"]

    async def compute_reward(self, obs, action, sim_reward):
        distance = float(np.asarray(obs["distance"]).reshape(-1)[0])
        return float(sim_reward) - 0.02 * distance / GRID_SIZE

    async def compute_success_criteria(self, obs, action):
        return float(np.asarray(obs["distance"]).reshape(-1)[0]) == 0.0

    async def compute_termination(self, obs, action):
        return False


def build_agent(*, training_cycles: int = 20, train_batch_size: int = 400, learning_rate: float = 1e-3) -> Agent:
    """The example agent. With the defaults it masters its scenarios in about
    eight cycles (under half a minute of training on 2 cores); training stops
    there."""
    reach = Skill(
        "reach",
        teacher=ReachTeacher,
        scenarios=SCENARIOS,
        skill_config=SkillConfig(
            resources=ResourcesConfig(workers=1, envs_per_worker=1, num_cpus_per_worker=0),
            learning=LearningConfig(training_cycles=training_cycles, train_batch_size=train_batch_size,
                                    learning_rate=learning_rate),
            model=ModelConfig(fc_layers=[64, 64]),
        ),
    )
    return Agent(
        "grid_reach",
        sensors=[Sensor("position"), Sensor("target"), Sensor("offset", fn=offset)],
        perceptors=[DistancePerceptor()],
        nodes=[reach],
        top_skill="reach",
    )


def build_trainer_config(**env_init) -> TrainerConfig:
    """Trainer configuration for a local run against the bundled simulator."""
    init = {"size": GRID_SIZE, "max_steps": MAX_STEPS, "action_mask": True}
    init.update(env_init)
    return TrainerConfig.model_validate(
        {
            "env": {"name": "grid-reach", "init": init, "simulator": SIMULATOR},
            "trainer": {"custom_modules": ["grid_reach_agent"]},
        }
    )
