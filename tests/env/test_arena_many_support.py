"""Agents, simulators and small doubles shared by the multi-agent environment and
factory tests (no tests here)."""
import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from orvanta_core.agent import (
    Agent,
    PopulationEntry,
    Sensor,
    Skill,
    SkillCoach,
    SkillCoordinatedPopulation,
    SkillCoordinatedSet,
    SkillSelector,
    SkillTeacher,
)
from orvanta_core.config import ClientConfig, TrainerConfig

SRC = Path(__file__).resolve().parents[2] / "src"
TEAM_SIM = "orvanta_core.sim.toy:TeamReach"
GRID_SIM = "orvanta_core.sim.toy:GridReach"


# --- agents ---------------------------------------------------------------------------

class ReachTeacher(SkillTeacher):
    async def compute_termination(self, obs, action):
        return bool(np.array_equal(obs["position"], obs["target"]))


class TeamCoach(SkillCoach):
    """The team is done when every walker stands on its target."""

    async def is_compute_done(self, sensors, action):
        return all(np.array_equal(s["position"], s["target"]) for s in sensors.values())


class FirstMoveCoach(TeamCoach):
    """Counts, in its process, the moves that walk into a wall of a grid of side
    `size` (actions up, down, left, right): those of the first step of episodes,
    and those of any step."""

    size = 4
    first_moves = 0
    into_walls = 0
    moves = 0
    any_into_walls = 0

    async def transform_action(self, obs, action):
        # `obs` holds the simulator sensors the policy's masks were made from.
        cls = type(self)
        first = not getattr(self, "moved", False)
        self.moved = True
        for aid, move in action.items():
            x, y = obs[aid]["position"]
            dx, dy = ((0, 1), (0, -1), (-1, 0), (1, 0))[int(move)]
            wall = not (0 <= x + dx < cls.size and 0 <= y + dy < cls.size)
            cls.moves += 1
            cls.any_into_walls += wall
            if first:
                cls.first_moves += 1
                cls.into_walls += wall
        return action


def sensors():
    return [Sensor("position"), Sensor("target"), Sensor("steps")]


def team_agent(children=("a", "b"), coach=None, **set_kw):
    kids = [Skill(name, teacher=ReachTeacher) for name in children]
    team = SkillCoordinatedSet("team", skills=kids, coach=coach or TeamCoach, **set_kw)
    return Agent("squad", sensors=sensors(), nodes=[*kids, team], top_skill="team"), team


def population_agent(counts=(("x", 3), ("y", 2)), **pop_kw):
    entries = [PopulationEntry(name, Skill(f"{name}-skill", teacher=ReachTeacher), n) for name, n in counts]
    pop = SkillCoordinatedPopulation("swarm", entries=entries, coach=TeamCoach, **pop_kw)
    nodes = [e.get_skill() for e in entries] + [pop]
    return Agent("hive", sensors=sensors(), nodes=nodes, top_skill="swarm"), pop


def single_agent():
    skill = Skill("reach", teacher=ReachTeacher)
    return Agent("walker", sensors=sensors(), nodes=[skill], top_skill="reach"), skill


def selector_agent():
    kids = [Skill(name, teacher=ReachTeacher) for name in ("up", "down")]
    sel = SkillSelector("pick", children=["up", "down"], impl=ReachTeacher)
    return Agent("chooser", sensors=sensors(), nodes=[*kids, sel], top_skill="pick"), sel


def trainer_config(init=None, simulator=TEAM_SIM, work_dir=None):
    data = {"env": {"simulator": simulator, "init": dict(init or {})}}
    if work_dir is not None:
        data["active_working_directory"] = str(work_dir)
    return TrainerConfig.model_validate(data)


def orvanta_entry(agent, skill, trainer, **extra):
    """The "orvanta" entry of an environment configuration mapping."""
    return {"id": "orvanta-sim", "skill": skill, "agent": agent, "trainer": trainer,
            "historian_moniker": None, "historian_topic": None, **extra}


def client_config(agent, skill, trainer):
    return ClientConfig.model_validate(orvanta_entry(agent, skill, trainer))


# --- simulators and a manager double ----------------------------------------------------

class SimHost:
    """A simulator host process on loopback, stopped by its own pid."""

    def __init__(self, simulator: str):
        env = dict(os.environ, PYTHONPATH=str(SRC))
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "orvanta_core.sim.serve", "--simulator", simulator],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("ORVANTA_SIM_LISTENING "), f"simulator did not start: {line!r}"
        self.address = f"127.0.0.1:{int(line.split()[1])}"

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def children_of(pid):
    """Pids of the live processes whose parent is `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid and fields[0] != "Z":
                out.append(int(entry))
    return out


@pytest.fixture(scope="module")
def team_host():
    host = SimHost(TEAM_SIM)
    yield host
    host.stop()


class _Reply:
    """Awaitable like an object reference; no warning when nobody awaits it."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self.value
        yield


class _Remote:
    """`method.remote(...)`: records the call and returns an awaitable of the answer."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def remote(self, *args):
        self.calls.append(args)
        return _Reply(self.answer(*args))


class FakeSimMgr:
    """Hands every environment the address of one simulator; records status reports
    and stop requests (the shared simulator is not stopped)."""

    def __init__(self, address):
        self.sim_get_address = _Remote(lambda sim_id: address)
        self.sim_set_status = _Remote(lambda sim_id, status: None)
        self.stop = _Remote(lambda sim_id: True)


class RecordingSink:
    """Stands in for the historian's `sink`; keeps (category, category_sub, data)."""

    def __init__(self):
        self.records = []

    def __call__(self, *, category, category_sub, data):
        self.records.append((category, category_sub, data))

    def episode_ends(self):
        """(category, category_sub) of the end-of-episode records, in order."""
        return [(c, s) for c, s, _ in self.records if s in ("end_frame", "episode_end")]


@pytest.fixture
def sink(monkeypatch):
    from orvanta_core.telemetry import telemetry_historian

    recorder = RecordingSink()
    monkeypatch.setattr(telemetry_historian, "sink", recorder)
    return recorder
