"""Coaches, agents and fake children shared by the coordinated-processor tests."""
import asyncio

import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces
import orvanta_train.drive_units as drive_units_pkg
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

from drive_unit_helpers import sim_space, sim_values, teacher_class


class RecordingCoach(SkillCoach):
    """Records every hook call in the class's `log`; answers from class attributes.

    `coach_class` makes subclasses with their own log, so a test sees the
    calls of every coach instance that `reset` creates.
    """

    log: list = []
    reward = 0.0
    success = False
    done = False
    action_offset = None  # transform_action adds it to every agent's action

    async def transform_action(self, sensors, actions):
        self.log.append(("transform_action", sensors, actions))
        if self.action_offset is None:
            return actions
        return {name: action + self.action_offset for name, action in actions.items()}

    async def compute_reward(self, multi_sensors, action, multi_reward):
        self.log.append(("compute_reward", multi_sensors, action, dict(multi_reward)))
        return self.reward

    async def compute_success_criteria(self, sensors, action):
        self.log.append(("compute_success_criteria", sensors, action))
        return self.success

    async def is_compute_done(self, sensors, action):
        self.log.append(("is_compute_done", sensors, action))
        return self.done

    @classmethod
    def hooks(cls, name=None):
        return [c for c in cls.log if name is None or c[0] == name]


def coach_class(**attrs):
    return type("Coach", (RecordingCoach,), {"log": [], **attrs})


def child_skill(name, teacher=None, action_space=None):
    return Skill(name, teacher=teacher or teacher_class(),
                 action_space=orvanta_spaces.Discrete(4) if action_space is None else action_space,
                 sim_sensor_space=sim_space())


def team_agent(children=("scout", "runner"), coach=None, teachers=None, action_spaces=None, name="team"):
    """An agent whose top skill is a coordinated set of learned skills."""
    teachers = teachers or {}
    action_spaces = action_spaces or {}
    skills = [child_skill(c, teachers.get(c), action_spaces.get(c)) for c in children]
    team = SkillCoordinatedSet(name, skills=skills, coach=coach or coach_class())
    agent = Agent("agent", sensors=[Sensor("position"), Sensor("target")], nodes=[team], top_skill=name)
    return agent, team


def population_agent(entries=(("runner", 2), ("chaser", 1)), coach=None, teachers=None, action_spaces=None,
                     name="swarm"):
    """An agent whose top skill is a coordinated population; entry e runs the skill "<e>_skill"."""
    teachers = teachers or {}
    action_spaces = action_spaces or {}
    pop_entries = [PopulationEntry(e, child_skill(f"{e}_skill", teachers.get(e), action_spaces.get(e)), n)
                   for e, n in entries]
    pop = SkillCoordinatedPopulation(name, entries=pop_entries, coach=coach or coach_class())
    agent = Agent("agent", sensors=[Sensor("position"), Sensor("target")], nodes=[pop], top_skill=name)
    return agent, pop


def member_names(entries=(("runner", 2), ("chaser", 1))):
    return [f"{e}-{k}" for e, n in entries for k in range(1, n + 1)]


def per_agent(names, **kw):
    return {n: sim_values(**kw) for n in names}


class FakeChild:
    """A child processor that records its calls and answers from attributes."""

    def __init__(self, context, key=None, log=None):
        self.context = context
        self.key = key if key is not None else (context.name or context.skill.get_name())
        self.calls = []
        self.log = [] if log is None else log  # shared by siblings: the order of their calls
        self.step_result = None   # None: a six-tuple built from the arguments
        self.output = None        # _execute's plain result; None: "act-<key>"

    def _record(self, op, *args):
        self.calls.append((op, *args))
        self.log.append((self.key, op))

    def get_skill_name(self):
        return self.key

    def get_name(self):
        return self.key

    def get_skill_sensor_space(self):
        return orvanta_spaces.Dict({"observation": orvanta_spaces.Box(0, 1, (2,))})

    def get_action_space(self):
        return orvanta_spaces.Discrete(3)

    async def reset(self):
        self._record("reset")
        await asyncio.sleep(0)
        self._record("reset done")

    async def process_sim_sensors(self, sensors, sim_action_mask=None, previous_action=None):
        self._record("process_sim_sensors", sensors, sim_action_mask, previous_action)
        return f"obs-{self.key}", f"unfiltered-{self.key}"

    async def step(self, *args):
        self._record("step", *args)
        if self.step_result is not None:
            return self.step_result
        return f"obs-{self.key}", f"unfiltered-{self.key}", 1.0, True, True, True

    async def _execute(self, sim_sensors, sim_action_mask=None, explore=False, is_coordinated=False,
                       previous_action=None, return_as_teacher_dict=False):
        self._record("_execute", sim_sensors, sim_action_mask, explore, is_coordinated, previous_action,
                     return_as_teacher_dict)
        action = self.output if self.output is not None else f"act-{self.key}"
        if return_as_teacher_dict:
            return {"state": f"state-{self.key}", "raw_action": "raw", "action": action, "reward": 0.5,
                    "success": False, "terminated": True}
        return action


@pytest.fixture
def fake_factory(monkeypatch):
    """Replaces the package factory with one that builds FakeChild processors.

    Returns a record: `contexts` (in call order), `events` (start/end of each
    build), `children` (built, in completion order), `log` (every child call,
    in order), `fail` (a key whose build raises) and `keys` (context index ->
    key, to force duplicate keys).
    """
    state = {"contexts": [], "events": [], "children": [], "fail": None, "keys": {}, "log": []}

    async def make_drive_unit(context):
        i = len(state["contexts"])
        state["contexts"].append(context)
        child = FakeChild(context, state["keys"].get(i), state["log"])
        state["events"].append(("start", child.key))
        await asyncio.sleep(0)
        if child.key == state["fail"]:
            raise RuntimeError(f"cannot build {child.key}")
        state["events"].append(("end", child.key))
        state["children"].append(child)
        return child

    monkeypatch.setattr(drive_units_pkg, "make_drive_unit", make_drive_unit)
    return state


def mask(*bits):
    return np.array(bits, np.int8)


# --- the TeamReach simulator on loopback -------------------------------------------------

class ReachTeacher(SkillTeacher):
    """Pays minus the distance to the target; done (and successful) on the target."""

    async def compute_reward(self, obs, action, sim_reward):
        return -float(np.abs(obs["position"] - obs["target"]).sum())

    async def compute_termination(self, obs, action):
        return bool(np.array_equal(obs["position"], obs["target"]))

    async def compute_success_criteria(self, obs, action):
        return await self.compute_termination(obs, action)


def reached(sensors):
    return {name: bool(np.array_equal(s["position"], s["target"])) for name, s in sensors.items()}


class ReachCoach(SkillCoach):
    """Hands the simulator plain ints; pays 0.25 per agent; done when every agent arrived."""

    async def transform_action(self, sensors, actions):
        return {name: int(action) for name, action in actions.items()}

    async def compute_reward(self, multi_sensors, action, multi_reward):
        return 0.25 * len(multi_reward)

    async def compute_success_criteria(self, sensors, action):
        return all(reached(sensors).values())

    async def is_compute_done(self, sensors, action):
        return all(reached(sensors).values())


def toward_target(sensors):
    """The grid move (up, down, left, right) that brings an agent closer to its target."""
    dx, dy = np.asarray(sensors["target"]) - np.asarray(sensors["position"])
    if dx > 0:
        return 3
    if dx < 0:
        return 2
    return 0 if dy >= 0 else 1


class SimDriver:
    """A simulator client driven synchronously, as the environments drive theirs."""

    def __init__(self, address, env_init, client_id):
        from orvanta_core.networking.client import make
        from orvanta_core.utils.async_util import async_to_sync

        self.sync = async_to_sync
        self.client = make("coordinated-test", "sim-1", client_id, address, env_init, None)

    def spaces(self):
        sensors = orvanta_spaces.convert_to_orvanta_space(self.sync(self.client.sensor_space_info)())
        actions = orvanta_spaces.convert_to_orvanta_space(self.sync(self.client.action_space_info)())
        return sensors, actions

    def reset(self):
        return self.sync(self.client.reset)()

    def step(self, action):
        return self.sync(self.client.step)(action)

    def set_scenario(self, scenario):
        self.sync(self.client.set_scenario)(scenario)

    def close(self):
        self.sync(self.client.close)()


def sim_driver(address, env_init, request):
    """A SimDriver for one test, named after it; closed afterwards."""
    driver = SimDriver(address, env_init, request.node.name)
    yield driver
    driver.close()


def fresh_module(observation_space, action_space, seed):
    """A newly built, untrained action-masking RL module for one skill."""
    import torch
    from ray.rllib.algorithms.ppo.ppo_catalog import PPOCatalog
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec

    from orvanta_train.model import maskednet

    torch.manual_seed(seed)
    return SingleAgentRLModuleSpec(
        module_class=maskednet.TorchActionMask, observation_space=observation_space, action_space=action_space,
        model_config_dict={"fcnet_hiddens": [16]}, catalog_class=PPOCatalog).build()


def greedy_action(module, obs):
    """The module's own greedy choice for one agent's RL observation."""
    import torch

    batch = {"obs": {"observation": torch.as_tensor(np.asarray(obs["observation"], np.float32))[None],
                     "action_mask": torch.as_tensor(np.asarray(obs["action_mask"], np.float32))[None]}}
    with torch.no_grad():
        logits = module._forward_inference(batch)["action_dist_inputs"][0]
    return int(torch.argmax(logits))


def run_training_episode(proc, sim, coach_reward_per_agent=0.25, masks=None):
    """Drives `proc` (built for training) through one episode the way the multi-agent
    environment does, checking every step against the simulator's own values.
    `masks`, a list, gets each step's action masks by agent."""
    import asyncio

    def sync(coro):
        return asyncio.run(coro)

    ids = list(proc.drive_units)
    obs_space = proc.get_skill_sensor_space()
    sync(proc.reset())
    sensors, info = sim.reset()
    assert list(sensors) == ids
    obs, unfiltered = sync(proc.process_sim_sensors(sensors, info.get("action_mask"), None))
    steps = 0
    while True:
        assert list(obs) == ids and list(unfiltered) == ids
        assert obs_space.contains(obs)
        for name in ids:
            np.testing.assert_array_equal(unfiltered[name]["position"], sensors[name]["position"])
            np.testing.assert_array_equal(obs[name]["observation"],
                                          np.concatenate([sensors[name]["position"], sensors[name]["target"]]))
        # The policy's stand-in walks every agent toward its target.
        actions = {name: np.int64(toward_target(unfiltered[name])) for name in ids}
        processed = sync(proc.process_action(sensors, unfiltered, actions))
        assert processed == {name: int(a) for name, a in actions.items()}
        assert all(type(a) is int for a in processed.values())
        sensors, sim_reward, sim_terminated, sim_truncated, info = sim.step(processed)
        steps += 1
        obs, unfiltered, rewards, success, terminated, truncated = sync(
            proc.step(sensors, sim_reward, sim_terminated, sim_truncated, info, processed))
        # The simulator's info is keyed by agent (or empty): each child masks its
        # actions with its own agent's entry (the teachers add no mask).
        for name in ids:
            expected = info[name]["action_mask"] if name in info else np.ones(4, np.int8)
            np.testing.assert_array_equal(obs[name]["action_mask"], expected)
        if masks is not None:
            masks.append({name: obs[name]["action_mask"] for name in ids})
        arrived = reached(sensors)
        all_arrived = all(arrived.values())
        assert list(rewards) == ids
        for name in ids:
            distance = float(np.abs(sensors[name]["position"] - sensors[name]["target"]).sum())
            assert rewards[name] == pytest.approx(-distance + coach_reward_per_agent * len(ids))
        assert list(success) == ["__all__", *ids] == list(terminated) == list(truncated)
        assert success["__all__"] is all_arrived and not any(success[n] for n in ids)
        assert terminated["__all__"] is (all_arrived or sim_terminated)
        assert all(terminated[n] is terminated["__all__"] for n in ids)
        assert not any(truncated.values())
        if terminated["__all__"] or sim_truncated:
            break
    assert all_arrived and sim_terminated, "the walkers should reach their targets within max_steps"
    return steps


def run_inference_episode(proc, sim, modules_by_agent, max_steps=10):
    """Runs `proc` (built for inference) on the simulator, comparing each decision
    with the fresh modules' own greedy choices."""
    import asyncio

    ids = list(proc.drive_units)
    sensors, info = sim.reset()
    previous = None
    for steps in range(1, max_steps + 1):
        teacher_dict = asyncio.run(proc._execute(sensors, None, previous_action=previous,
                                                 return_as_teacher_dict=True))
        assert list(teacher_dict) == ["state", "action", "reward", "terminated", "success"]
        assert all(list(teacher_dict[k]) == ids for k in teacher_dict)
        for name in ids:
            state = teacher_dict["state"][name]
            np.testing.assert_array_equal(state["position"], sensors[name]["position"])
            distance = float(np.abs(sensors[name]["position"] - sensors[name]["target"]).sum())
            assert type(teacher_dict["reward"][name]) is float
            assert teacher_dict["reward"][name] == pytest.approx(-distance)
            assert teacher_dict["terminated"][name] is teacher_dict["success"][name] is (distance == 0.0)
            child_obs, _ = asyncio.run(proc.drive_units[name].process_sim_sensors(sensors[name]))
            assert teacher_dict["action"][name] == greedy_action(modules_by_agent[name], child_obs)
        # The coach's transformation reaches the simulator: plain ints.
        assert all(type(a) is int for a in teacher_dict["action"].values())
        # The blocking entry makes the same (greedy) decision.
        assert proc.execute(sensors) == teacher_dict["action"]
        sensors, _, terminated, truncated, info = sim.step(teacher_dict["action"])
        previous = teacher_dict["action"]
        if terminated or truncated:
            break
    return steps
