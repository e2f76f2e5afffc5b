"""Agents a new user writes around a team, for driver scripts with a Ray of
their own: coordinated skills whose members are not the simulator's agents, a
skill group whose first skill is outside the top skill's tree, a faulty
controller under a learned selector, and controllers whose hooks are plain
functions. A package, so the trainer ships it to the
Ray workers through ``custom_modules``."""
import os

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
from orvanta_core.sim.toy import TeamReach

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


class SilentTeamReach(TeamReach):
    """TeamReach that announces no agent ids; its spaces are still keyed by agent."""

    def agent_ids(self):
        return None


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


def controller_member_agent(checkpoints, population=False):
    """A set (red, green) or population (entries red x1, green x1) whose
    member 'green' is a controller."""
    red, green = Skill("red_skill" if population else "red", teacher=WalkTeacher), \
        SkillController("green_skill" if population else "green", controller=AlongX)
    if population:
        team = SkillCoordinatedPopulation("team", entries=[PopulationEntry("red", red, 1),
                                                           PopulationEntry("green", green, 1)],
                                          coach=TeamCoach, scenarios=SCENARIOS, skill_config=options(600),
                                          checkpoint_directory=f"{checkpoints}/team")
    else:
        team = SkillCoordinatedSet("team", skills=[red, green], coach=TeamCoach, scenarios=SCENARIOS,
                                   skill_config=options(), checkpoint_directory=f"{checkpoints}/team")
    return Agent("mixed", sensors=sensors(), nodes=[red, green, team], top_skill="team")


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


# Every hook of a controller as the processors call it; the class Plain_<hook>
# has that hook as a plain def, the others as coroutines (Plain_None: all
# coroutines, Plain_all: all plain). Each call is noted in the file named by
# TEAM_FLOWS_HOOK_LOG, from whichever process runs the controller.
def _note(hook, kind):
    path = os.environ.get("TEAM_FLOWS_HOOK_LOG")
    if path:
        with open(path, "a") as f:
            f.write(f"{hook} {kind} {os.getpid()}\n")


def _toward(sensors):
    gap = np.asarray(sensors["target"]).reshape(-1) - np.asarray(sensors["position"]).reshape(-1)
    if gap[0]:
        return RIGHT if gap[0] > 0 else LEFT
    return UP if gap[1] > 0 else DOWN


CONTROLLER_HOOKS = {
    "transform_sensors": lambda self, sensors, action: {**sensors, "transformed": True},
    # Reads what transform_sensors made: an answer left unawaited fails here.
    "compute_action": lambda self, sensors, previous: _toward(sensors) if sensors["transformed"] else None,
    "compute_termination": lambda self, obs, action: False,
    "compute_reward": lambda self, obs, action, sim_reward: 0.0,
    "compute_success_criteria": lambda self, obs, action: False,
}


def _hook(hook, body, plain):
    if plain:
        def run(self, *args):
            _note(hook, "plain")
            return body(self, *args)
    else:
        async def run(self, *args):
            _note(hook, "async")
            return body(self, *args)
    run.__name__ = hook
    return run


def _plain_controller(plain, name=None, bodies=CONTROLLER_HOOKS):
    name = name or f"Plain_{plain}"
    hooks = {hook: _hook(hook, body, plain in (hook, "all")) for hook, body in bodies.items()}
    cls = type(name, (Controller,), {**hooks, "__module__": __name__, "__qualname__": name})
    globals()[name] = cls
    return cls


PLAIN_CONTROLLERS = [_plain_controller(plain) for plain in (None, *CONTROLLER_HOOKS, "all")]
# A selector's controller chooses a child by position.
PlainSteer = _plain_controller("all", "PlainSteer", {
    **CONTROLLER_HOOKS,
    "compute_action": lambda self, sensors, previous: int(_toward(sensors) in (LEFT, RIGHT)) if sensors["transformed"]
    else None})


def plain_controller_agent(checkpoints):
    """A learned selector over a controller per hook written as a plain def,
    and a controller-driven selector ('steer') whose controller's hooks are
    all plain defs."""
    controllers = [SkillController(cls.__name__.lower(), controller=cls) for cls in PLAIN_CONTROLLERS]
    steer = SkillSelector("steer", children=["plain_none", "plain_all"], impl=PlainSteer)
    top = SkillSelector("top", children=[c.get_name() for c in controllers] + ["steer"], impl=WalkTeacher,
                        scenarios=SCENARIOS, skill_config=options(), checkpoint_directory=f"{checkpoints}/top")
    return Agent("plain", sensors=sensors(), nodes=[*controllers, steer, top], top_skill="top")


def walk_agent(checkpoints):
    """One learned skill on the masked grid, as the example agent is."""
    walk = learned("walk", WalkTeacher, checkpoints)
    return Agent("walker", sensors=sensors(), nodes=[walk], top_skill="walk")


# flow: (agent builder, simulator, initialisation values beside COMMON_INIT)
FLOWS = {
    "population": (population_agent, TEAM, {"lead": 1, "crew": 3}),
    "set": (set_agent, TEAM, {"agents": ["red", "green"]}),
    "set-silent": (set_agent, "team_flows:SilentTeamReach", {"agents": ["red", "green"]}),
    "set-on-grid": (set_agent, GRID, {}),
    "set-controller": (controller_member_agent, TEAM, {"agents": ["red", "green"]}),
    "population-controller": (lambda checkpoints: controller_member_agent(checkpoints, True), TEAM,
                              {"red": 1, "green": 1}),
    "walk": (walk_agent, GRID, {}),
    "group": (group_agent, GRID, {}),
    "group-late": (lambda checkpoints: group_agent(checkpoints, [["mover"], ["hint"]]), GRID, {}),
    "group-without-hint": (lambda checkpoints: group_agent(checkpoints, [["mover"]]), GRID, {}),
    "controller": (controller_agent, GRID, {}),
    "plain-controllers": (plain_controller_agent, GRID, {}),
}


def trainer_config(flow, work_dir):
    _, simulator, init = FLOWS[flow]
    return {"env": {"simulator": simulator, "init": {**init, **COMMON_INIT}},
            "trainer": {"custom_modules": ["team_flows"]},
            "active_working_directory": work_dir}
