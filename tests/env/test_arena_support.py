"""Agents, teachers, a simulator manager on the session's Ray and small doubles
shared by the EnvOrvanta tests (no tests here)."""
import time

import numpy as np
import pytest

from orvanta_core.utils.async_util import async_to_sync

import orvanta_core.spaces as orvanta_spaces
from orvanta_core import settings
from orvanta_core.agent import Agent, Controller, Sensor, Skill, SkillController, SkillSelector, SkillTeacher
from orvanta_core.config import ClientConfig, TrainerConfig
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.env import arena
from orvanta_train.env.arena_pool import SimMgrActor

SCENARIO = {"target": [3, 3], "start": [0, 0]}


# --- teachers and controllers --------------------------------------------------------

class ScriptedTeacher(SkillTeacher):
    """Verdicts by the simulator's step count (the "steps" sensor), or from a
    script of (success, terminated) pairs consumed one judgement at a time.

    Class-level state, so every instance the processor makes at reset shares it;
    `teacher_class` gives each test its own subclass.
    """

    success_at = ()       # step counts at which success is reported
    terminate_at = ()     # step counts at which termination is reported
    script = None         # list of (success, terminated); overrides the above
    reward = None         # None: the simulator's reward
    judged = None         # the transformed sensors of every judgement
    actions = None        # (obs, action) of every transform_action

    async def compute_reward(self, obs, action, sim_reward):
        return sim_reward if self.reward is None else self.reward

    def _verdict(self, obs):
        cls = type(self)
        if cls.script is not None:
            return cls.script[len(cls.judged) - 1]
        steps = int(obs["steps"][0])
        return steps in cls.success_at, steps in cls.terminate_at

    async def compute_success_criteria(self, obs, action):
        type(self).judged.append(obs)
        return self._verdict(obs)[0]

    async def compute_termination(self, obs, action):
        return self._verdict(obs)[1]

    async def transform_action(self, obs, action):
        type(self).actions.append((obs, action))
        return action


def teacher_class(**attrs):
    return type("Teacher", (ScriptedTeacher,), {"judged": [], "actions": [], **attrs})


class RightWalker(Controller):
    """Always steps right; records the sensors it acted on."""

    seen = []
    fail_first = None  # an exception raised by the first call only

    async def compute_action(self, sensors, previous_action):
        cls = type(self)
        cls.seen.append(sensors)
        if cls.fail_first is not None:
            err, cls.fail_first = cls.fail_first, None
            raise err
        return 3


def walker_class(**attrs):
    return type("Walker", (RightWalker,), {"seen": [], **attrs})


# --- agents ---------------------------------------------------------------------------

def sensors():
    return [Sensor("position"), Sensor("target"), Sensor("steps")]


def single_agent(teacher=None, *, scenarios=(SCENARIO,), **skill_kw):
    skill = Skill("reach", teacher=teacher or teacher_class(), scenarios=list(scenarios), **skill_kw)
    return Agent("walker", sensors=sensors(), nodes=[skill], top_skill="reach"), skill


def warmup_agent(teacher, walkers, *, scenarios=(SCENARIO,)):
    """A selector whose last child, "reach", needs a warm-up by its older
    siblings, the controllers in `walkers` (name -> controller class)."""
    older = [SkillController(name, controller=cls) for name, cls in walkers.items()]
    skill = Skill("reach", teacher=teacher, scenarios=list(scenarios), needs_warmup=True)
    pick = SkillSelector("pick", children=[*walkers, "reach"], impl=teacher_class())
    agent = Agent("walker", sensors=sensors(), nodes=[*older, skill, pick], top_skill="pick")
    return agent, skill


def client_config(agent, skill, init=None, **fields):
    trainer = TrainerConfig.model_validate({"env": {"init": {"size": 5, "seed": 1, **(init or {})}}})
    values = dict(id="env-test", max_steps=40, agent=agent, skill=skill, trainer=trainer,
                  historian_moniker=settings.ORVANTA_HISTORIAN_MONIKER,
                  historian_topic=settings.ORVANTA_HISTORIAN_TOPIC)
    values.update(fields)
    return ClientConfig(**values)


# --- simulator manager and environments -------------------------------------------------

@pytest.fixture(scope="module")
def manager(ray_local, tmp_path_factory):
    config = TrainerConfig.model_validate(
        {"active_working_directory": str(tmp_path_factory.mktemp("arena-sims"))})
    mgr = SimMgrActor.create_actor(config)
    yield mgr
    ray_local.get(mgr.stop_all.remote())
    ray_local.kill(mgr)


@pytest.fixture
def new_sim(manager, ray_local):
    """The id of a fresh simulator of the module's manager."""
    return lambda: ray_local.get(manager.create.remote())


@pytest.fixture
def make_env(manager, new_sim):
    """Builds an EnvOrvanta on a fresh simulator; closes it afterwards."""
    envs = []

    def make(agent=None, skill=None, init=None, cls=None, **fields):
        if agent is None:
            agent, skill = single_agent()
        env = (cls or arena.EnvOrvanta)("run-test", manager, new_sim(), client_config(agent, skill, init, **fields))
        envs.append(env)
        return env

    yield make
    for env in envs:
        env.close()


@pytest.fixture
def records(monkeypatch):
    """The telemetry records sent, in order, as (category, category_sub, data)."""
    sent = []
    monkeypatch.setattr(telemetry_historian, "sink",
                        lambda **kw: sent.append((kw["category"], kw["category_sub"], kw["data"])))
    return sent


def settle(env):
    """Finishes the ended episode's records, which the environment's next call
    (reset, step, close) would otherwise finish."""
    async_to_sync(env._settle_episode_end)()


def env_records(records):
    """The records of the environment itself (not the processor's step records)."""
    return [r for r in records if r[0] != "base-skill-env"]


class Spy:
    """Wraps a coroutine method of an object; records the arguments of each call."""

    def __init__(self, obj, name, replacement=None):
        self.calls = []
        self.original = getattr(obj, name)
        self.replacement = replacement

        async def call(*args, **kwargs):
            self.calls.append((args, kwargs))
            if self.replacement is not None:
                return await self.replacement(*args, **kwargs)
            return await self.original(*args, **kwargs)

        setattr(obj, name, call)


class FakePool:
    """A simulator manager that answers every id with one address (for the
    checks that a real manager cannot produce, such as an empty address)."""

    class _Remote:
        def __init__(self, answer=None):
            self.answer = answer
            self.calls = []

        def remote(self, *args):
            self.calls.append(args)
            if self.answer is None:
                return None  # a report nobody waits for

            async def answer():
                if isinstance(self.answer, BaseException):
                    raise self.answer
                return self.answer

            return answer()

    def __init__(self, address, stop=True):
        self.sim_get_address = self._Remote(address)
        self.sim_set_status = self._Remote()
        self.stop = self._Remote(stop)


@pytest.fixture
def sim_address(manager, new_sim, ray_local):
    return ray_local.get(manager.sim_get_address.remote(new_sim()))


def sim_pid(ray, manager, sim_id, within=60.0):
    """The pid of a simulator process of `manager`, once it has one: the manager
    starts it in the background, so a simulator just created may have none yet."""
    deadline = time.monotonic() + within
    while True:
        [pid] = [s["pid"] for s in ray.get(manager.list_sims.remote()) if s["sim_id"] == sim_id]
        if pid is not None or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert pid is not None, f"simulator {sim_id} has no process after {within} s"
    return pid


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def grid_obs_space(n_actions=4):
    """position, target and steps, flattened; a mask per action."""
    return orvanta_spaces.Dict({"observation": orvanta_spaces.Box(-np.inf, np.inf, (5,)),
                                "action_mask": orvanta_spaces.Box(0, 1, (n_actions,), np.int8)})
