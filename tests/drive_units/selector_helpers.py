"""Agents, controllers, fake children and a simulator for the selector processor tests."""
import asyncio

import pytest

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import Agent, Controller, Sensor, Skill, SkillSelector
from orvanta_train.config.drive_scope import SkillProcessorContext

from drive_unit_helpers import sim_space, teacher_class


def selector_agent(impl=None, *, children=3, child_teachers=None, child_nodes=None, sensor_space=None,
                   nodes=(), groups=(), top=None, **selector_kw):
    """An agent whose top skill is a selector `sel` over learned children `c0`, `c1`, ...

    Child `ci` answers `transform_action` with its action plus 10 * (i + 1), so
    the simulator action tells which child acted.
    """
    if child_nodes is None:
        teachers = child_teachers or [teacher_class(action_offset=10 * (i + 1)) for i in range(children)]
        child_nodes = [Skill(f"c{i}", teacher=t, action_space=orvanta_spaces.Discrete(4), sim_sensor_space=sim_space())
                       for i, t in enumerate(teachers)]
    selector = SkillSelector("sel", children=[c.get_name() for c in child_nodes], impl=impl or teacher_class(),
                             sim_sensor_space=sim_space() if sensor_space is None else sensor_space, **selector_kw)
    agent = Agent("agent", sensors=[Sensor("position"), Sensor("target")],
                  nodes=[selector, *child_nodes, *nodes], top_skill=top or "sel", skill_groups=list(groups))
    return agent, selector, child_nodes


class RecordingController(Controller):
    """Answers `choice` from `compute_action`; records what it was asked in the class's `log`."""

    choice = 0
    log: list = []

    async def transform_sensors(self, sensors, action):
        return {"position": sensors["position"]}

    async def compute_action(self, sensors, previous_action):
        self.log.append(("compute_action", previous_action))
        return self.choice


def controller_class(choice, **attrs):
    return type("Pick", (RecordingController,), {"choice": choice, "log": [], **attrs})


class FakeChild:
    """A child processor: records `_execute` and `reset`, answers `result`."""

    def __init__(self, name, result=None, events=None, fail_reset=None):
        self.name = name
        self.result = f"{name}-action" if result is None else result
        self.calls = []
        self.events = [] if events is None else events
        self.fail_reset = fail_reset

    async def _execute(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if kwargs.get("return_as_teacher_dict"):
            return {"state": self.name, "action": self.result, "reward": 1.0}
        return self.result

    async def reset(self):
        self.events.append(("reset start", self.name))
        await asyncio.sleep(0)
        if self.fail_reset:
            raise self.fail_reset
        self.events.append(("reset end", self.name))


def fake_children(proc, n=None, events=None, **kw):
    """Replaces the processor's children by `FakeChild`s; returns them."""
    n = len(proc.child_drive_units) if n is None else n
    proc.child_drive_units = [FakeChild(f"c{i}", events=events, **kw) for i in range(n)]
    return proc.child_drive_units


@pytest.fixture
def factory(monkeypatch):
    """Replaces `make_drive_unit` of the package; records each context and the order
    in which constructions start and end. `state["fail"]` maps a child name to an error."""
    import orvanta_train.drive_units as package

    state = {"contexts": [], "events": [], "fail": {}, "built": []}

    async def make_drive_unit(context):
        name = context.skill.get_name()
        state["contexts"].append(context)
        state["events"].append(("start", name))
        await asyncio.sleep(0)
        if name in state["fail"]:
            state["events"].append(("fail", name))
            raise state["fail"][name]
        state["events"].append(("end", name))
        child = FakeChild(name)
        state["built"].append(child)
        return child

    monkeypatch.setattr(package, "make_drive_unit", make_drive_unit)
    return state


def new_context(agent, skill, **flags):
    return SkillProcessorContext(agent=agent, skill=skill, **flags)


# --- a real simulator ------------------------------------------------------------------

GRID_INIT = {"size": 4, "max_steps": 12, "action_mask": True, "seed": 5}


@pytest.fixture(scope="module")
def grid_reach(simulator_host):
    """A GridReach host on loopback; yields its address."""
    with simulator_host("orvanta_core.sim.toy:GridReach") as address:
        yield address


def grid_client(address, client_id):
    from orvanta_core.networking.client import make

    return make("selector-test", "sim-1", client_id, address, GRID_INIT, None)


def grid_sensor_space(address):
    from orvanta_core.utils.async_util import async_to_sync

    client = grid_client(address, "space-reader")
    try:
        return orvanta_spaces.convert_to_orvanta_space(async_to_sync(client.sensor_space_info)())
    finally:
        async_to_sync(client.close)()

