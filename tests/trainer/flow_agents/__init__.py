"""Agents and a simulator for driver scripts that run a user's flow with a
real `Trainer` and its own Ray. A package, so the trainer ships it to the Ray
workers and the simulator processes through ``custom_modules``."""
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
from orvanta_core.sim.toy import GridReach


class StrictGridReach(GridReach):
    """GridReach that refuses any step after the episode's end, its step
    limit included, as many simulators do."""

    def reset(self):
        self.over = False
        return super().reset()

    def step(self, action):
        if getattr(self, "over", False):
            raise RuntimeError("episode is over: reset first")
        result = super().step(action)
        self.over = result[2] or result[3]
        return result


def options(batch, **learning):
    return {"resources": {"workers": 1, "num_cpus_per_worker": 0, "learner_workers": 0},
            "learning": {"train_batch_size": batch, "training_cycles": 1, **learning},
            "model": {"fc_layers": [16]}}


def grid_sensors():
    return [Sensor("position"), Sensor("target"), Sensor("steps")]


class WalkTeacher(SkillTeacher):
    """Never ends an episode: only the simulator's step limit does."""

    async def compute_reward(self, obs, action, sim_reward):
        return -float(np.abs(np.asarray(obs["position"]) - np.asarray(obs["target"])).sum())


def walker(directory, teacher=WalkTeacher, scenarios=None, batch=200):
    skill = Skill("reach", teacher=teacher, scenarios=scenarios, skill_config=options(batch),
                  checkpoint_directory=f"{directory}/reach")
    return Agent("walker", sensors=grid_sensors(), nodes=[skill], top_skill="reach")


def climber(directory):
    """MountainCar-v0 served by the gymnasium host; the default teacher."""
    skill = Skill("climb", teacher=SkillTeacher, skill_config=options(200),
                  checkpoint_directory=f"{directory}/climb")
    return Agent("climber", sensors=[Sensor("observation")], nodes=[skill], top_skill="climb")


def in_runner():
    import ray

    return (ray.is_initialized() and ray.get_runtime_context().worker.mode == ray.WORKER_MODE
            and ray.get_runtime_context().get_actor_id() is not None)


class ForbiddingTeacher(WalkTeacher):
    """Forbids every move at the third step of every episode, only inside the
    environment runners (the pre-check in the driver never meets it)."""

    async def compute_action_mask(self, obs, action):
        if int(np.asarray(obs["steps"]).reshape(-1)[0]) == 3 and in_runner():
            return np.zeros(4, np.int8)
        return None


class CrewCoach(SkillCoach):
    async def is_compute_done(self, sensors, action):
        return all(np.array_equal(s["position"], s["target"]) for s in sensors.values())


def crew(directory, batch):
    """A population: entry "lead" with one member, "crew" with two."""
    entries = [PopulationEntry("lead", Skill("lead_skill", teacher=WalkTeacher), 1),
               PopulationEntry("crew", Skill("crew_skill", teacher=WalkTeacher), 2)]
    team = SkillCoordinatedPopulation("team", entries=entries, coach=CrewCoach, skill_config=options(batch),
                                      checkpoint_directory=f"{directory}/team")
    return Agent("crew", sensors=grid_sensors(), nodes=[e.get_skill() for e in entries] + [team],
                 top_skill="team")
