"""Agents of a new user's first scripts, for driver processes with a Ray of
their own: a walker whose teacher filters by a misspelt sensor name, and a
population of two walkers under the SDK's default coach. A package, so the
trainer ships it to the Ray workers through ``custom_modules``."""
import numpy as np

from orvanta_core.agent import (
    Agent,
    PopulationEntry,
    Sensor,
    Skill,
    SkillCoach,
    SkillCoordinatedPopulation,
    SkillTeacher,
)

GRID = "orvanta_core.sim.toy:GridReach"
TEAM = "orvanta_core.sim.toy:TeamReach"
INIT = {"size": 3, "max_steps": 12, "seed": 5}
SCENARIOS = [{"target": [2, 2]}, {"target": [0, 2]}]


def options(batch=200):
    return {"resources": {"workers": 1, "num_cpus_per_worker": 0, "learner_workers": 0},
            "learning": {"train_batch_size": batch},
            "model": {"fc_layers": [16]}}


def sensors():
    return [Sensor("position"), Sensor("target"), Sensor("steps")]


class WalkTeacher(SkillTeacher):
    async def compute_reward(self, obs, action, sim_reward):
        return -float(np.abs(np.asarray(obs["position"]) - np.asarray(obs["target"])).sum())

    async def compute_success_criteria(self, obs, action):
        return bool(np.array_equal(obs["position"], obs["target"]))


class MisspeltFilter(WalkTeacher):
    async def filtered_sensor_space(self):
        return ["positon"]


class HalfMisspeltFilter(WalkTeacher):
    async def filtered_sensor_space(self):
        return ["positon", "target"]


def walker(checkpoints, teacher=WalkTeacher):
    skill = Skill("reach", teacher=teacher, scenarios=SCENARIOS, skill_config=options(),
                  checkpoint_directory=f"{checkpoints}/reach")
    return Agent("walker", sensors=sensors(), nodes=[skill], top_skill="reach")


def default_coach_population(checkpoints):
    """Two walkers whose teachers see them arrive, under `SkillCoach` as it is."""
    entry = PopulationEntry("crew", Skill("crew_skill", teacher=WalkTeacher), 2)
    crowd = SkillCoordinatedPopulation("crowd", entries=[entry], coach=SkillCoach, scenarios=SCENARIOS,
                                       skill_config=options(400), checkpoint_directory=f"{checkpoints}/crowd")
    return Agent("crowd", sensors=sensors(), nodes=[entry.get_skill(), crowd], top_skill="crowd")
