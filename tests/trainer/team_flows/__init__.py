"""Agents a new user writes around a team, for driver scripts with a Ray of
their own: coordinated skills whose members are not the simulator's agents, a
skill group whose first skill is outside the top skill's tree, and a faulty
controller under a learned selector. A package, so the trainer ships it to the
Ray workers through ``custom_modules``."""
import numpy as np

from orvanta_core.agent import (
    Agent,
    Controller,
    PopulationEntry,
    Sensor,
    Skill,
    SkillCoach,
    SkillController,
    SkillCoordinatedPopulation,
    SkillCoordinatedSet,
    SkillGroup,
    SkillSelector,
    SkillTeacher,
)

GRID = "orvanta_core.sim.toy:GridReach"
TEAM = "orvanta_core.sim.toy:TeamReach"
COMMON_INIT = {"size": 4, "max_steps": 20, "action_mask": True, "seed": 5}
SCENARIOS = [{"target": [3, 3]}]
EPISODE_STEPS = 8
UP, DOWN, LEFT, RIGHT = range(4)


def first(value):
    return float(np.asarray(value).reshape(-1)[0])


class WalkTeacher(SkillTeacher):
    async def compute_reward(self, obs, action, sim_reward):
        return -float(np.abs(np.asarray(obs["position"]) - np.asarray(obs["target"])).sum())

    async def compute_success_criteria(self, obs, action):
        return bool(np.array_equal(obs["position"], obs["target"]))

    async def compute_termination(self, obs, action):
        return first(obs["steps"]) >= EPISODE_STEPS


class HintedTeacher(WalkTeacher):
    """Reads the output of the group's first skill, 'hint'."""

    async def filtered_sensor_space(self):
        return ["position", "target", "hint"]


class TeamCoach(SkillCoach):
    async def is_compute_done(self, sensors, action):
        return any(first(s["steps"]) >= EPISODE_STEPS for s in sensors.values())


class AlongX(Controller):
    async def compute_action(self, sensors, previous_action):
        return RIGHT if first(np.asarray(sensors["target"])[0] - np.asarray(sensors["position"])[0]) > 0 else LEFT


class AlongY(Controller):
    async def compute_action(self, sensors, previous_action):
        return UP if first(np.asarray(sensors["target"])[1] - np.asarray(sensors["position"])[1]) > 0 else DOWN


class ByHeading(Controller):
    """Reads a sensor GridReach does not have."""

    async def compute_action(self, sensors, previous_action):
        return 0 if first(sensors["heading"]) > 0 else 1


def options(batch=200):
    return {"resources": {"workers": 1, "num_cpus_per_worker": 0, "learner_workers": 0},
            "learning": {"train_batch_size": batch, "training_cycles": 1},
            "model": {"fc_layers": [16]}}


def sensors():
    return [Sensor("position"), Sensor("target"), Sensor("steps")]


def learned(name, teacher, checkpoints, **kw):
    return Skill(name, teacher=teacher, scenarios=SCENARIOS, skill_config=options(),
                 checkpoint_directory=f"{checkpoints}/{name}", **kw)


def population_agent(checkpoints):
    """Entries lead x1 and crew x2; the simulator is told crew 3."""
    entries = [PopulationEntry("lead", Skill("lead_skill", teacher=WalkTeacher), 1),
               PopulationEntry("crew", Skill("crew_skill", teacher=WalkTeacher), 2)]
    crowd = SkillCoordinatedPopulation("crowd", entries=entries, coach=TeamCoach, scenarios=SCENARIOS,
                                       skill_config=options(600), checkpoint_directory=f"{checkpoints}/crowd")
    return Agent("crowd", sensors=sensors(), nodes=[e.get_skill() for e in entries] + [crowd], top_skill="crowd")


def set_agent(checkpoints):
    """Members red and blue; the simulator's agents are red and green."""
    kids = [Skill(n, teacher=WalkTeacher) for n in ("red", "blue")]
    team = SkillCoordinatedSet("team", skills=kids, coach=TeamCoach, scenarios=SCENARIOS,
                               skill_config=options(), checkpoint_directory=f"{checkpoints}/team")
    return Agent("colours", sensors=sensors(), nodes=[*kids, team], top_skill="team")


def group_agent(checkpoints, training_order=None):
    """'hint' feeds 'mover' and is no node of the top skill's tree."""
    hint = learned("hint", WalkTeacher, checkpoints)
    mover = learned("mover", HintedTeacher, checkpoints)
    return Agent("hinted", sensors=sensors(), nodes=[hint, mover], top_skill="mover",
                 skill_groups=[SkillGroup(hint, mover)], training_order=training_order)


def controller_agent(checkpoints):
    """A learned selector over a controller-driven selector ('steer', whose
    controller reads a missing sensor) and a learned skill ('walk')."""
    steer = SkillSelector("steer", children=["along_x", "along_y"], impl=ByHeading)
    walk = learned("walk", WalkTeacher, checkpoints)
    top = SkillSelector("top", children=["steer", "walk"], impl=WalkTeacher, scenarios=SCENARIOS,
                        skill_config=options(), checkpoint_directory=f"{checkpoints}/top")
    nodes = [SkillController("along_x", controller=AlongX), SkillController("along_y", controller=AlongY),
             steer, walk, top]
    return Agent("steered", sensors=sensors(), nodes=nodes, top_skill="top")


# flow: (agent builder, simulator, initialisation values beside COMMON_INIT)
FLOWS = {
    "population": (population_agent, TEAM, {"lead": 1, "crew": 3}),
    "set": (set_agent, TEAM, {"agents": ["red", "green"]}),
    "group": (group_agent, GRID, {}),
    "group-late": (lambda checkpoints: group_agent(checkpoints, [["mover"], ["hint"]]), GRID, {}),
    "group-without-hint": (lambda checkpoints: group_agent(checkpoints, [["mover"]]), GRID, {}),
    "controller": (controller_agent, GRID, {}),
}


def trainer_config(flow, work_dir):
    _, simulator, init = FLOWS[flow]
    return {"env": {"simulator": simulator, "init": {**init, **COMMON_INIT}},
            "trainer": {"custom_modules": ["team_flows"]},
            "active_working_directory": work_dir}
