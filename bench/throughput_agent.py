"""The example agent's skill with episodes of one fixed length, for throughput
comparisons where both sides must do the same per-episode work.

The walker starts in one corner of a grid too large to cross within the
episode, so neither the simulator's arrival nor the teacher's success ever
ends an episode early; every episode ends after `EPISODE_STEPS` steps, on the
package's side by the teacher's termination and on the plain side by the
wrapper reading the same "steps" data point. Imported by name in Ray workers
(the benchmarks put this directory on their PYTHONPATH).
"""
from __future__ import annotations

import numpy as np

from grid_reach_agent.agent import DistancePerceptor, ReachTeacher, offset
from orvanta_core.agent import Agent, Sensor, Skill
from orvanta_core.config import LearningConfig, ModelConfig, ResourcesConfig, SkillConfig, TrainerConfig

SIMULATOR = "orvanta_core.sim.toy:GridReach"
GRID_SIZE = 12
EPISODE_STEPS = 10  # the "ten steps per episode"
SCENARIO = {"start": [0, 0], "target": [GRID_SIZE - 1, GRID_SIZE - 1]}
assert EPISODE_STEPS < 2 * (GRID_SIZE - 1), "the target must stay out of reach within an episode"


def reward(sim_reward, distance: float) -> float:
    """The example teacher's shaping, shared with the plain wrappers."""
    return float(sim_reward) - 0.02 * distance / GRID_SIZE


class FixedLengthTeacher(ReachTeacher):
    async def compute_reward(self, obs, action, sim_reward):
        return reward(sim_reward, float(np.asarray(obs["distance"]).reshape(-1)[0]))

    async def compute_success_criteria(self, obs, action):
        return False

    async def compute_termination(self, obs, action):
        return float(np.asarray(obs["steps"]).reshape(-1)[0]) >= EPISODE_STEPS


def build_agent(*, envs_per_worker: int = 1, training_cycles: int = 10, train_batch_size: int = 1000) -> Agent:
    reach = Skill(
        "reach",
        teacher=FixedLengthTeacher,
        scenarios=[SCENARIO],
        skill_config=SkillConfig(
            resources=ResourcesConfig(workers=1, envs_per_worker=envs_per_worker, num_cpus_per_worker=0),
            learning=LearningConfig(training_cycles=training_cycles, train_batch_size=train_batch_size),
            model=ModelConfig(fc_layers=[64, 64]),
        ),
    )
    return Agent(
        "grid_reach_fixed",
        sensors=[Sensor("position"), Sensor("target"), Sensor("offset", fn=offset), Sensor("steps")],
        perceptors=[DistancePerceptor()],
        nodes=[reach],
        top_skill="reach",
    )


def build_trainer_config(**env_init) -> TrainerConfig:
    # No simulator time limit: the episode length is the teacher's.
    init = {"size": GRID_SIZE, "max_steps": 10**9}
    init.update(env_init)
    return TrainerConfig.model_validate(
        {"env": {"name": "grid-reach-fixed", "init": init, "simulator": SIMULATOR},
         "trainer": {"custom_modules": ["grid_reach_agent", "throughput_agent"]}})
