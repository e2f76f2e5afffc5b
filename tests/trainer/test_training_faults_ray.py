"""Training that tells the truth, on the example agent with real Ray, RLlib and
simulator processes: a simulator fault is survived by a new simulator, a fault
that persists halts the run (and the README's main job exits non-zero) with
the previous checkpoint untouched and no simulator left, and training stops
once the curriculum is complete."""
import hashlib
import json
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from tutor_helpers import GRID_SIM, run_config, start_manager, stop_manager  # noqa: E402

import orvanta_train  # noqa: E402
from orvanta_core.agent import SkillTeacher  # noqa: E402
from orvanta_core.telemetry import telemetry_historian  # noqa: E402
from orvanta_train.trainer.make_tutor import make_tutor  # noqa: E402

pytestmark = pytest.mark.ray

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
SIM_TESTS = ROOT / "tests" / "sim"
SRC = Path(orvanta_train.__file__).resolve().parents[1]
HALT = "An error occurred during training, halting..."

sys.path.insert(0, str(EXAMPLES))
import grid_reach_agent  # noqa: E402
import grid_reach_agent.agent as example  # noqa: E402

INIT = {"size": example.GRID_SIZE, "max_steps": example.MAX_STEPS}


@pytest.fixture(scope="module")
def example_by_value():
    """The runners of the session's Ray cannot import the example: send it by value."""
    import ray.cloudpickle

    modules = [grid_reach_agent, example, sys.modules[__name__]]
    for module in modules:
        ray.cloudpickle.register_pickle_by_value(module)
    yield
    for module in modules:
        ray.cloudpickle.unregister_pickle_by_value(module)


@pytest.fixture
def cycle_records(monkeypatch):
    """The data of the skill's cycle records, as the driver sends them."""
    sent = []
    real = telemetry_historian.sink

    def sink(**kw):
        if kw.get("category_sub") == "skill-training-cycle":
            sent.append(kw["data"])
        return real(**kw)

    monkeypatch.setattr(telemetry_historian, "sink", sink)
    return sent


def journal(work_dir):
    path = Path(work_dir) / "simulators" / "manager.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def left_running(work_dir, wait_s=10.0):
    """Simulators this run's manager started that still run."""
    pids = [e["pid"] for e in journal(work_dir) if e["event"] == "ready"]
    deadline = time.monotonic() + wait_s
    while any(pid_alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.1)
    return [p for p in pids if pid_alive(p)]


def train_example(ray, work_dir, init, cycles, teacher=None, batch=200):
    """The example skill trained by its skill trainer on `init`'s simulators."""
    manager, _ = start_manager(ray, GRID_SIM, init, work_dir)
    from unittest import mock

    with mock.patch.object(example, "ReachTeacher", teacher or example.ReachTeacher):
        agent = example.build_agent(training_cycles=cycles, train_batch_size=batch)
    skill = agent.get_node_by_name("reach")
    skill.set_checkpoint_directory(str(Path(work_dir) / "checkpoints" / "reach"))
    trainer = make_tutor(agent, skill, run_config(GRID_SIM, init, work_dir))
    try:
        trainer.train()
    finally:
        stop_manager(ray, manager)
    return trainer, skill


class TenStepEpisodes(example.ReachTeacher):
    """The example's teacher, with episodes of at most ten steps (the processor
    makes a new teacher for every episode)."""

    steps = 0

    async def compute_termination(self, obs, action):
        self.steps += 1
        return self.steps >= 10


def test_a_simulator_that_fails_its_third_reset_is_replaced_and_training_finishes(ray_local, example_by_value,
                                                                                  tmp_path, cycle_records):
    trainer, skill = train_example(ray_local, tmp_path, dict(INIT, fail_on_reset=3), cycles=2,
                                   teacher=TenStepEpisodes)

    results = [d["result"] for d in cycle_records]
    assert len(results) == 2 and all(r is not None for r in results)
    assert all(r["num_env_steps_sampled"] > 0 for r in results)
    # Each simulator served two episodes; its third reset failed, and a new
    # environment got a new simulator (one environment: 400 steps, 40 episodes).
    created = [e["sim_id"] for e in journal(tmp_path) if e["event"] == "created"]
    assert len(created) >= 5
    assert (tmp_path / "checkpoints" / "reach" / "algorithm_state.pkl").exists()
    assert trainer.train_error is None and skill.done_training is True


class AlwaysSucceeds(SkillTeacher):
    """Every step is a success, so every episode lasts one step and the
    curriculum moves on after 101 of them."""

    async def compute_success_criteria(self, obs, action):
        return True

    async def compute_reward(self, obs, action, sim_reward):
        return 1.0


def test_training_stops_after_the_cycle_in_which_the_curriculum_completes(ray_local, example_by_value, tmp_path,
                                                                        cycle_records, caplog):
    with caplog.at_level("INFO", logger="orvanta_train.trainer.tutor_core"):
        trainer, skill = train_example(ray_local, tmp_path, INIT, cycles=10, teacher=AlwaysSucceeds)

    # 200 one-step episodes a cycle: the runner's skill moves one scenario a
    # cycle, and masters the second (the last) in the second cycle.
    assert [(r["cycle"], r["scenario_idx"], r["is_done"]) for r in cycle_records] == [(0, 1, False), (1, 1, True)]
    assert "[Skill][reach] has trained for 2 cycles and has mastered every scenario!" in caplog.messages
    assert skill.is_done_training() and skill.get_scenarios_current_idx() == 1
    assert (tmp_path / "checkpoints" / "reach" / "algorithm_state.pkl").exists()


# --- the README's main job -------------------------------------------------------------------

# Replaces a piece of the example, then runs the main job as the README does.
# Classes defined here are sent to the runners by value.
MAIN_JOB = """
import runpy, sys
sys.path[:0] = [{src!r}, {examples!r}]
import grid_reach_agent
import grid_reach_agent.agent as example

if {fault!r} == "simulator":
    base = example.build_trainer_config

    def build_trainer_config(**env_init):
        config = base(**env_init)
        config.env.simulator = "faulty_sims:FailsEveryReset"
        return config

    grid_reach_agent.build_trainer_config = build_trainer_config
else:
    # In RLlib's runners only: a teacher that fails in every episode of the
    # pre-check stops the run before training.
    class FifthStepTeacher(example.ReachTeacher):
        steps = 0

        async def compute_reward(self, obs, action, sim_reward):
            import ray

            self.steps += 1
            if self.steps == 5 and ray.get_runtime_context().get_actor_id() is not None:
                raise RuntimeError("the teacher lost track on its fifth step")
            return await super().compute_reward(obs, action, sim_reward)

    example.ReachTeacher = FifthStepTeacher

sys.argv = ["train_grid_reach.py", "--cycles", "2"]
runpy.run_path({script!r}, run_name="__main__")
"""


def digest(directory):
    return {str(p.relative_to(directory)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(directory.rglob("*")) if p.is_file()}


@pytest.fixture(scope="module")
def good_checkpoint(ray_local, example_by_value, tmp_path_factory):
    """A checkpoint of the example skill from a training that went well."""
    work = tmp_path_factory.mktemp("good")
    train_example(ray_local, work, INIT, cycles=1)
    return work / "checkpoints" / "reach"


@pytest.mark.parametrize("fault, cause", [
    ("simulator", "RuntimeError: no scene loaded"),
    ("teacher", "RuntimeError: the teacher lost track on its fifth step"),
])
def test_a_persistent_fault_halts_the_main_job(good_checkpoint, tmp_path, fault, cause):
    import shutil

    checkpoint = tmp_path / "checkpoints" / "reach"
    shutil.copytree(good_checkpoint, checkpoint)
    before = digest(checkpoint)

    script = tmp_path / "main_job.py"
    script.write_text(MAIN_JOB.format(src=str(SRC), examples=str(EXAMPLES), fault=fault,
                                      script=str(EXAMPLES / "train_grid_reach.py")))
    # The simulator host finds the faulty simulator; the job starts a Ray of its own.
    env = dict(os.environ, PYTHONPATH=str(SIM_TESTS), RAY_ADDRESS="local")
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=600)
    out = proc.stdout + proc.stderr

    assert proc.returncode != 0, out[-4000:]
    assert f"Exception: {HALT}" in out, out[-4000:]
    # The cause, as the driver reports it: the failed cycle, with what failed
    # in the environment (not only in a runner's log).
    reported = out[out.index("orvanta_train.trainer.trainer | Exception: [Skill][reach] Training cycle 1/2 could "
                             "not be completed after 3 attempts: "):]
    assert cause in reported[:reported.index("Traceback")], reported[:4000]
    assert "Saving skill 'reach' checkpoint" not in out
    assert digest(checkpoint) == before
    assert left_running(tmp_path / "grid_reach_run") == []
