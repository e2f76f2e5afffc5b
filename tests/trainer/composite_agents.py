"""Agents whose skills depend on other learned skills, as a new user writes them
for the bundled GridReach: a learned selector over two learned walkers, and
skill groups whose second, learned skill reads the first one's output.

Imported by the tests and by the fresh processes that package what the tests
trained; the environment runners get the classes by value."""
import numpy as np

from orvanta_core.agent import (
    Agent,
    Controller,
    Sensor,
    Skill,
    SkillController,
    SkillGroup,
    SkillSelector,
    SkillTeacher,
)

SIMULATOR = "orvanta_core.sim.toy:GridReach"
INIT = {"size": 4, "max_steps": 50, "action_mask": True, "seed": 7}
SCENARIOS = [{"target": [3, 3]}]
EPISODE_STEPS = 8  # the teachers end episodes well before the simulator's limit

UP, DOWN, LEFT, RIGHT = range(4)


def first(value):
    return float(np.asarray(value).reshape(-1)[0])


class WalkTeacher(SkillTeacher):
    """Pays getting closer; succeeds on the target; ends after EPISODE_STEPS."""

    async def compute_reward(self, obs, action, sim_reward):
        return -float(np.abs(np.asarray(obs["position"]) - np.asarray(obs["target"])).sum())

    async def compute_success_criteria(self, obs, action):
        return bool(np.array_equal(obs["position"], obs["target"]))

    async def compute_termination(self, obs, action):
        return first(obs["steps"]) >= EPISODE_STEPS


class HorizTeacher(WalkTeacher):
    """Moves left or right only."""

    async def compute_action_mask(self, obs, previous_action):
        return np.array([0, 0, 1, 1], np.int8)


class VertTeacher(WalkTeacher):
    """Moves up or down only."""

    async def compute_action_mask(self, obs, previous_action):
        return np.array([1, 1, 0, 0], np.int8)


class HintedTeacher(WalkTeacher):
    """Sees the output of the group's first skill ("reach") beside the cells."""

    async def filtered_sensor_space(self):
        return ["position", "target", "reach"]


class TowardTarget(Controller):
    """Walks along the first axis on which it is not at the target yet."""

    async def compute_action(self, sensors, previous_action):
        delta = np.asarray(sensors["target"]) - np.asarray(sensors["position"])
        if delta[0]:
            return RIGHT if delta[0] > 0 else LEFT
        return UP if delta[1] > 0 else DOWN


class AlongX(Controller):
    async def compute_action(self, sensors, previous_action):
        return RIGHT if first(np.asarray(sensors["target"])[0] - np.asarray(sensors["position"])[0]) > 0 else LEFT


class AlongY(Controller):
    async def compute_action(self, sensors, previous_action):
        return UP if first(np.asarray(sensors["target"])[1] - np.asarray(sensors["position"])[1]) > 0 else DOWN


def sensors():
    return [Sensor("position"), Sensor("target"), Sensor("steps")]


def options(batch=200):
    """One short cycle on one runner without a CPU of its own."""
    return {
        "resources": {"workers": 1, "num_cpus_per_worker": 0, "learner_workers": 0},
        "learning": {"train_batch_size": batch, "training_cycles": 1},
        "model": {"fc_layers": [16]},
    }


def learned(name, teacher, checkpoints):
    return Skill(name, teacher=teacher, scenarios=SCENARIOS, skill_config=options(),
                 checkpoint_directory=str(checkpoints))


def selector_agent(checkpoints):
    """'pick' chooses between the learned walkers 'horiz' and 'vert'."""
    horiz = learned("horiz", HorizTeacher, checkpoints)
    vert = learned("vert", VertTeacher, checkpoints)
    pick = SkillSelector("pick", children=["horiz", "vert"], impl=WalkTeacher, scenarios=SCENARIOS,
                         skill_config=options(), checkpoint_directory=str(checkpoints))
    return Agent("picker", sensors=sensors(), nodes=[horiz, vert, pick], top_skill="pick")


GROUP_KINDS = ("controller", "selector", "learned")


def group_agent(kind, checkpoints):
    """A skill group ('reach', 'hinted'): 'reach' of the given kind, 'hinted'
    learned and reading 'reach' among its sensors."""
    nodes = []
    if kind == "controller":
        reach = SkillController("reach", controller=TowardTarget)
    elif kind == "selector":
        nodes = [SkillController("along_x", controller=AlongX), SkillController("along_y", controller=AlongY)]
        reach = SkillSelector("reach", children=["along_x", "along_y"], impl=WalkTeacher, scenarios=SCENARIOS,
                              skill_config=options(), checkpoint_directory=str(checkpoints))
    elif kind == "learned":
        reach = learned("reach", WalkTeacher, checkpoints)
    else:
        raise ValueError(f"unknown group kind {kind!r}")
    hinted = learned("hinted", HintedTeacher, checkpoints)
    order = [["hinted"]] if kind == "controller" else [["reach"], ["hinted"]]
    return Agent("grouped", sensors=sensors(), nodes=[*nodes, reach, hinted], top_skill="hinted",
                 skill_groups=[SkillGroup(reach, hinted)], training_order=order)
