"""validate_env runs every controller of the validated skill's tree on the
sensors of each validation step, as the controller's processor would get them,
so a faulty controller is found before the skills around it train. A stand-in
environment with SDK agents; the real flow is in
tests/trainer/test_team_flows_ray.py."""
import asyncio

import pytest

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
from orvanta_train.utils.arena_probe import validate_env

SEEN = []  # (controller class, instance id, sensors, previous action) per call


class Reads(Controller):
    """Reads `position`, which every sensor mapping here has."""

    async def compute_action(self, sensors, previous_action):
        SEEN.append((type(self).__name__, id(self), sensors, previous_action))
        return int(sensors["position"]) + 1


class ReadsHeading(Controller):
    async def compute_action(self, sensors, previous_action):
        return sensors["heading"]


class Coach(SkillCoach):
    pass


class Stepper:
    """Two-step episodes over the given raw sensors; every recorded value consistent."""

    def __init__(self, agent, skill, sensors):
        self.agent, self.skill = agent, skill
        self.sensors = sensors
        self.prev_sim_sensors = None
        self.prev_orvanta_obs = {}
        self.steps = 0

        class Space:
            def sample(self):
                return 0

        self.action_space = Space()

    async def _reset(self, *, seed=None, options=None):
        self.steps = 0
        self.prev_sim_sensors = self.sensors(0)
        return 1, {}

    async def _step(self, action):
        self.steps += 1
        self.prev_sim_sensors = self.sensors(self.steps)
        return 1, 1.0, self.steps >= 2, False, {}

    def get_teacher(self):
        return SkillTeacher()


def at(step):
    return {"position": step, "target": 9}


def run(agent, skill, sensors=at):
    SEEN.clear()
    return asyncio.run(validate_env(Stepper(agent, agent.get_node_by_name(skill), sensors)))


def selector_tree(controller):
    """top (learned) > [steer (controller-driven) > [x (controller), walk], walk]."""
    nodes = [SkillController("x", controller=controller), Skill("walk", teacher=SkillTeacher),
             SkillSelector("steer", children=["x", "walk"], impl=controller),
             SkillSelector("top", children=["steer", "walk"], impl=SkillTeacher)]
    return Agent("a", sensors=[Sensor("position")], nodes=nodes, top_skill="top")


def team_tree(controller, population=False):
    """A set (members p, q) or population (entry p x2) whose member p is fed by controller 'hint'."""
    p, q = Skill("p", teacher=SkillTeacher), Skill("q", teacher=SkillTeacher)
    hint = SkillController("hint", controller=controller)
    if population:
        team = SkillCoordinatedPopulation("team", entries=[PopulationEntry("p", p, 2)], coach=Coach)
    else:
        team = SkillCoordinatedSet("team", skills=[p, q], coach=Coach)
    return Agent("t", sensors=[Sensor("position")], nodes=[p, q, hint, team], top_skill="team",
                 skill_groups=[SkillGroup(hint, p)])


@pytest.mark.parametrize("agent, skill, sensors, named", [
    (selector_tree(ReadsHeading), "top", at, ["steer (SkillSelector ReadsHeading, reached as top > steer)",
                                              "x (SkillController ReadsHeading, reached as top > steer > x)"]),
    (team_tree(ReadsHeading), "team", lambda s: {"p": at(s), "q": at(s)},
     ["hint (SkillController ReadsHeading, reached as team > p > hint (skill group))"]),
    (team_tree(ReadsHeading, population=True), "team", lambda s: {"p-1": at(s), "p-2": at(s)},
     ["hint (SkillController ReadsHeading, reached as team > p-1 > hint (skill group))",
      "hint (SkillController ReadsHeading, reached as team > p-2 > hint (skill group))"]),
])
def test_a_controller_that_reads_a_missing_sensor_is_an_error_naming_it(agent, skill, sensors, named):
    valid, errors = run(agent, skill, sensors)
    assert valid is False
    # Once per controller and place, at the first sensors it gets, with the cause chained.
    assert len(errors) == len(named)
    for error, name in zip(errors, named):
        controller, where = name.split(" ", 1)
        text = str(error)
        assert text.startswith(f"Controller '{controller}' {where} failed on the simulator's sensors in "
                               "validation episode 1 after the reset: KeyError: 'heading'.")
        assert "keyed by the simulator's names: ['position', 'target']" in text
        assert isinstance(error.__cause__, KeyError)


def test_controllers_run_on_every_step_with_their_own_agent_s_sensors_and_previous_action():
    valid, errors = run(team_tree(Reads), "team", lambda s: {"p": {"position": 10 + s}, "q": {"position": 20 + s}})
    assert (valid, errors) == (True, [])
    # Three episodes of a reset and two steps; p's sensors only; a new controller per episode,
    # which gets its own previous output.
    assert [(sensors, previous) for _, _, sensors, previous in SEEN] == [
        ({"position": 10}, None), ({"position": 11}, 11), ({"position": 12}, 12)] * 3
    assert len({instance for _, instance, _, _ in SEEN}) == 3


def test_the_validated_skill_s_own_group_controllers_are_left_to_its_environment():
    # Its environment runs them at every step already (a failure there ends the step).
    hint = SkillController("hint", controller=ReadsHeading)
    walk = Skill("walk", teacher=SkillTeacher)
    agent = Agent("g", sensors=[Sensor("position")], nodes=[hint, walk], top_skill="walk",
                  skill_groups=[SkillGroup(hint, walk)])
    assert run(agent, "walk") == (True, [])


# Every hook of a controller as a controller's processor calls it; each answer
# is one the next hook can read, so a hook whose answer was lost shows.
HOOK_BODIES = {
    "transform_sensors": lambda self, sensors, action: {**sensors, "transformed": True},
    "compute_action": lambda self, sensors, previous: (HOOKS_SEEN.append(sensors.get("transformed")),
                                                       int(sensors["position"]) + 1)[1],
    "compute_termination": lambda self, obs, action: HOOKS_SEEN.append(("terminated", action)) or False,
    "compute_reward": lambda self, obs, action, sim_reward: 0.5,
    "compute_success_criteria": lambda self, obs, action: False,
}
HOOKS_SEEN = []


def controller_with(plain_hook):
    """A controller whose hook `plain_hook` is a plain def; its other hooks are coroutines."""
    namespace = {}
    for hook, body in HOOK_BODIES.items():
        if hook == plain_hook:
            namespace[hook] = body
        else:
            namespace[hook] = (lambda body: lambda self, *args: _answered(body(self, *args)))(body)
    return type(f"Plain_{plain_hook}", (Controller,), namespace)


async def _answered(value):
    return value


@pytest.mark.parametrize("plain_hook", [None, *HOOK_BODIES])
@pytest.mark.parametrize("tree, skill, sensors", [
    (selector_tree, "top", at),
    (team_tree, "team", lambda s: {"p": at(s), "q": at(s)}),
])
def test_a_controller_hook_written_as_a_plain_def_is_called_as_its_processor_calls_it(tree, skill, sensors,
                                                                                       plain_hook):
    HOOKS_SEEN.clear()
    assert run(tree(controller_with(plain_hook)), skill, sensors) == (True, [])
    # Each step: the transformed sensors reach compute_action, its action reaches compute_termination.
    assert HOOKS_SEEN and HOOKS_SEEN[0] is True and ("terminated", 1) in HOOKS_SEEN
    assert all(seen is True for seen in HOOKS_SEEN if not isinstance(seen, tuple))
