"""Shared pieces of the skill-trainer tests: small agents, a recorder of the
RLlib builder chain and an algorithm double for the restore and export paths."""
import types

import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces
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
from orvanta_core.config import TrainerConfig

BUILDER_STEPS = (
    "experimental", "rollouts", "resources", "training", "multi_agent",
    "rl_module", "environment", "framework", "callbacks",
)


class Teacher(SkillTeacher):
    pass


class Coach(SkillCoach):
    pass


def agent_of(*nodes, top=None):
    return Agent(
        "agent", sensors=[Sensor("x")], nodes=list(nodes), top_skill=top or nodes[-1].get_name()
    )


def single_skill(name="balance", **kw):
    skill = Skill(name, teacher=Teacher, **kw)
    return skill, agent_of(skill)


def coordinated_set(names=("a", "b", "c"), **kw):
    children = [Skill(n, teacher=Teacher) for n in names]
    team = SkillCoordinatedSet("team", skills=children, coach=Coach, **kw)
    return team, agent_of(*children, team)


def population(amounts=(("A", 2), ("B", 1)), **kw):
    entries = [PopulationEntry(n, Skill(f"{n}_skill", teacher=Teacher), k) for n, k in amounts]
    pop = SkillCoordinatedPopulation("swarm", entries=entries, coach=Coach, **kw)
    return pop, agent_of(*[e.get_skill() for e in entries], pop)


class FakeAlgo:
    """What `build` returns in the builder tests: the configuration it was
    built from, the restores asked of it and, for ONNX, its policies."""

    def __init__(self, config, restore_error=None, policies=None):
        self.config = config
        self.restore_error = restore_error
        self.restored = []
        self.policies = policies or {}
        self.policy_lookups = []

    stopped = False

    def stop(self):
        self.stopped = True

    def restore(self, path):
        self.restored.append(path)
        if self.restore_error is not None:
            raise self.restore_error

    def get_policy(self, policy_id="default_policy"):
        self.policy_lookups.append(policy_id)
        return self.policies[policy_id]


class BuilderRecorder:
    """Records every builder call (name, args, kwargs) in order, runs RLlib's
    own builder, and returns a FakeAlgo from `build`."""

    def __init__(self):
        self.calls = []
        self.algos = []
        self.restore_error = None

    def kwargs(self, step):
        found = [kw for name, _, kw in self.calls if name == step]
        assert len(found) == 1, f"{step} called {len(found)} times"
        return found[0]

    def args(self, step):
        return next(a for name, a, _ in self.calls if name == step)

    @property
    def order(self):
        return [name for name, _, _ in self.calls]


@pytest.fixture
def builder(monkeypatch):
    from ray.rllib.algorithms.ppo import PPOConfig

    rec = BuilderRecorder()

    def spy(step):
        original = getattr(PPOConfig, step)

        def method(self, *args, **kwargs):
            rec.calls.append((step, args, kwargs))
            return original(self, *args, **kwargs)

        return method

    for step in BUILDER_STEPS:
        monkeypatch.setattr(PPOConfig, step, spy(step))

    def build(self, *args, **kwargs):
        rec.calls.append(("build", args, kwargs))
        algo = FakeAlgo(self, rec.restore_error)
        rec.algos.append(algo)
        return algo

    monkeypatch.setattr(PPOConfig, "build", build)
    return rec


def masked_policy(obs_dim=4, n_actions=3, seed=0):
    """A real action-masking RL module, as an RLlib policy presents it."""
    import torch
    from ray.rllib.algorithms.ppo.ppo_catalog import PPOCatalog
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec

    from orvanta_train.model.maskednet import TorchActionMask

    torch.manual_seed(seed)
    space = orvanta_spaces.Dict(
        {
            "observation": orvanta_spaces.Box(-1, 1, (obs_dim,)),
            "action_mask": orvanta_spaces.Box(0, 1, (n_actions,), np.int8),
        }
    )
    spec = SingleAgentRLModuleSpec(
        module_class=TorchActionMask,
        observation_space=space,
        action_space=orvanta_spaces.Discrete(n_actions),
        model_config_dict={"fcnet_hiddens": [8]},
        catalog_class=PPOCatalog,
    )
    return types.SimpleNamespace(model=spec.build(), observation_space=space)


def trainer_config():
    return TrainerConfig()


def messages(caplog, logger_name):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == logger_name]


# --- end-to-end training on a toy simulator ---------------------------------------------------

GRID_SIM = "orvanta_core.sim.toy:GridReach"
TEAM_SIM = "orvanta_core.sim.toy:TeamReach"


EPISODE_STEPS = 10  # the teacher ends episodes well before the simulator's limit


class ReachTeacher(SkillTeacher):
    """Success on the target, termination after EPISODE_STEPS steps; the reward
    pays getting closer."""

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


def grid_sensors():
    return [Sensor("position"), Sensor("target"), Sensor("steps")]


def small_options(batch=200, fc=(16,), cycles=None):
    """Options that train in seconds on two cores: one runner without a CPU of its own."""
    return {
        "resources": {"workers": 1, "num_cpus_per_worker": 0, "learner_workers": 0},
        "learning": {"train_batch_size": batch, "training_cycles": cycles},
        "model": {"fc_layers": list(fc)},
    }


def run_config(simulator, init, work_dir):
    return TrainerConfig.model_validate(
        {"env": {"simulator": simulator, "init": dict(init)}, "active_working_directory": str(work_dir)}
    )


@pytest.fixture(scope="module")
def helpers_by_value():
    """The teachers above live in a module the environment runners cannot import."""
    import sys

    import ray.cloudpickle

    module = sys.modules[__name__]
    ray.cloudpickle.register_pickle_by_value(module)
    yield
    ray.cloudpickle.unregister_pickle_by_value(module)


def start_manager(ray, simulator, init, work_dir):
    """A simulator manager and the "orvanta" environment factory bound to it."""
    from orvanta_train.env.arena_factory import EnvMgr
    from orvanta_train.env.arena_pool import SimMgrActor

    manager = SimMgrActor.create_actor(run_config(simulator, init, work_dir))
    factory = EnvMgr("run-tutor-tests", manager)
    return manager, factory


def stop_manager(ray, manager):
    ray.get(manager.stop_all.remote())
    ray.kill(manager)
