"""Coordinated agents on the toy team simulator, for driver scripts: a set
(members "a" and "b") and a population (entries "x" x2 and "y" x1). A package,
so the trainer ships it to the Ray workers through ``custom_modules``."""
import numpy as np

from orvanta_core.agent import (
    Agent,
    PopulationEntry,
    Sensor,
    Skill,
    SkillCoach,
    SkillCoordinatedPopulation,
    SkillCoordinatedSet,
    SkillTeacher,
)

SIMULATOR = "orvanta_core.sim.toy:TeamReach"
COMMON_INIT = {"size": 4, "max_steps": 20, "action_mask": True, "seed": 5}
EPISODE_STEPS = 10


class ReachTeacher(SkillTeacher):
    async def compute_termination(self, obs, action):
        return int(np.asarray(obs["steps"]).reshape(-1)[0]) >= EPISODE_STEPS

    async def compute_reward(self, obs, action, sim_reward):
        return -float(np.abs(np.asarray(obs["position"]) - np.asarray(obs["target"])).sum())

    async def compute_success_criteria(self, obs, action):
        return bool(np.array_equal(obs["position"], obs["target"]))


class TeamCoach(SkillCoach):
    async def is_compute_done(self, sensors, action):
        return all(np.array_equal(s["position"], s["target"]) for s in sensors.values()) or any(
            int(np.asarray(s["steps"]).reshape(-1)[0]) >= EPISODE_STEPS for s in sensors.values())


def _options(batch):
    return {"resources": {"workers": 1, "num_cpus_per_worker": 0, "learner_workers": 0},
            "learning": {"train_batch_size": batch, "training_cycles": 1},
            "model": {"fc_layers": [16]}}


def _sensors():
    return [Sensor("position"), Sensor("target"), Sensor("steps")]


def team_agent(directory):
    """Members "a" and "b"; the set's checkpoint in `directory`."""
    kids = [Skill(n, teacher=ReachTeacher) for n in ("a", "b")]
    team = SkillCoordinatedSet("team", skills=kids, coach=TeamCoach, scenarios=[{"target": [3, 3]}],
                               skill_config=_options(200), checkpoint_directory=directory)
    return Agent("squad", sensors=_sensors(), nodes=[*kids, team], top_skill="team")


def swarm_agent(directory):
    """Entries "x" (2 members) and "y" (1); each member gets a third of the batch."""
    entries = [PopulationEntry("x", Skill("x_skill", teacher=ReachTeacher), 2),
               PopulationEntry("y", Skill("y_skill", teacher=ReachTeacher), 1)]
    swarm = SkillCoordinatedPopulation("swarm", entries=entries, coach=TeamCoach, scenarios=[{"target": [3, 3]}],
                                       skill_config=_options(600), checkpoint_directory=directory)
    return Agent("hive", sensors=_sensors(), nodes=[e.get_skill() for e in entries] + [swarm], top_skill="swarm")


# kind: (agent builder, simulator agents, the skills a user packages on their
# own, each with the simulator agent whose sensors a member skill reads)
KINDS = {
    "team": (team_agent, {"agents": ["a", "b"]}, {"team": None, "a": "a"}),
    "swarm": (swarm_agent, {"x": 2, "y": 1}, {"swarm": None, "x_skill": "x-2"}),
}


def trainer_config(kind, work_dir):
    return {"env": {"simulator": SIMULATOR, "init": {**KINDS[kind][1], **COMMON_INIT}},
            "trainer": {"custom_modules": ["coordinated_agents"]},
            "active_working_directory": work_dir}
