"""A lost environment runner, with real Ray, RLlib and simulator processes: the
example skill trains with two runners, one of which is SIGKILLed in the middle
of a cycle. Its simulators are stopped within seconds (no more simulators run
than configured), and the runner RLlib builds in its place samples the skill's
current scenario, not the first."""
import os
import signal
import sys
import time
from pathlib import Path
from unittest import mock

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from tutor_helpers import GRID_SIM, run_config, start_manager, stop_manager  # noqa: E402

from orvanta_core.agent import SkillTeacher  # noqa: E402
from orvanta_core.telemetry import telemetry_historian  # noqa: E402
from orvanta_train.trainer.make_tutor import make_tutor  # noqa: E402

pytestmark = pytest.mark.ray

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))
import grid_reach_agent  # noqa: E402
import grid_reach_agent.agent as example  # noqa: E402

RUNNERS = 2


@pytest.fixture(scope="module")
def by_value():
    """The runners of the session's Ray cannot import the example or this module."""
    import ray.cloudpickle

    modules = [grid_reach_agent, example, sys.modules[__name__]]
    for module in modules:
        ray.cloudpickle.register_pickle_by_value(module)
    yield
    for module in modules:
        ray.cloudpickle.unregister_pickle_by_value(module)


# Enough scenarios for the new runner to sample some cycles before the last.
SCENARIOS = [{"target": [i % example.GRID_SIZE, (2 * i + 1) % example.GRID_SIZE]} for i in range(8)]


class SucceedsThenDies(SkillTeacher):
    """Every step succeeds: one-step episodes, of which each runner samples more
    than 100 a cycle, so it moves on a scenario every cycle. Once the driver has left the
    marker, the first runner to see it kills its own process."""

    marker_dir = None

    async def compute_success_criteria(self, obs, action):
        return True

    async def compute_reward(self, obs, action, sim_reward):
        if os.path.exists(os.path.join(self.marker_dir, "kill")):
            try:
                os.close(os.open(os.path.join(self.marker_dir, "killed"), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            except FileExistsError:
                pass
            else:
                os.kill(os.getpid(), signal.SIGKILL)
        return 1.0


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def test_a_lost_runner_leaves_no_simulator_and_its_successor_trains_on_the_current_scenario(
        ray_local, by_value, tmp_path, monkeypatch):
    ray = ray_local
    SucceedsThenDies.marker_dir = str(tmp_path)
    manager, _ = start_manager(ray, GRID_SIM, {"size": example.GRID_SIZE, "max_steps": example.MAX_STEPS}, tmp_path)
    with mock.patch.object(example, "ReachTeacher", SucceedsThenDies), \
            mock.patch.object(example, "SCENARIOS", SCENARIOS):
        agent = example.build_agent(training_cycles=len(SCENARIOS) + 2, train_batch_size=400)
    skill = agent.get_node_by_name("reach")
    skill.skill_config.resources.workers = RUNNERS
    skill.set_checkpoint_directory(str(tmp_path / "checkpoints" / "reach"))
    tutor = make_tutor(agent, skill, run_config(GRID_SIM, {"size": example.GRID_SIZE}, tmp_path))

    def alive():
        return [s["sim_id"] for s in ray.get(manager.list_sims.remote()) if s["pid"] and pid_alive(s["pid"])]

    def scenarios_sampled():
        """The scenario of every environment of the runners in service."""
        per_runner = tutor.algo.workers.foreach_worker(
            lambda runner: runner.foreach_env(type(tutor).get_progress_from_env), local_worker=False,
            healthy_only=True)
        return sorted(idx for envs in per_runner for idx, _ in envs)

    cycles = []  # (driver's scenario, the scenarios in service, simulators alive, killed yet)
    real_sink = telemetry_historian.sink

    def sink(**kw):
        if kw.get("category_sub") == "skill-training-cycle":
            running = alive()
            deadline = time.monotonic() + 20.0  # a lost runner's simulators go within seconds (2 busy cores)
            while len(running) > RUNNERS and time.monotonic() < deadline:
                time.sleep(0.2)
                running = alive()
            cycles.append((kw["data"]["scenario_idx"], scenarios_sampled(), running,
                           (tmp_path / "killed").exists()))
            if kw["data"]["scenario_idx"] >= 1:
                (tmp_path / "kill").touch()
        return real_sink(**kw)

    monkeypatch.setattr(telemetry_historian, "sink", sink)
    try:
        tutor.train()
    finally:
        stop_manager(ray, manager)

    assert skill.is_done_training() and (tmp_path / "killed").exists(), cycles
    # The new runner came into service and sampled at least one cycle.
    after = [c for c in cycles if c[3]]
    back = [i for i, c in enumerate(after) if len(c[1]) == RUNNERS]
    assert back and back[0] < len(after) - 1, cycles
    # No runner in service samples a scenario the driver had already left
    # (the driver takes the furthest runner's; the others follow on their own).
    assert all(min(now[1]) >= before[0] for before, now in zip(cycles, cycles[1:])), cycles
    # A few seconds after a runner is lost, no more simulators run than
    # configured, and every environment in service has its own. (RLlib's probe
    # of a runner fails while Ray rebuilds it: on a busy machine the new
    # runner may start its simulator a cycle before it is back in service.)
    assert all(len(c[1]) <= len(c[2]) <= RUNNERS for c in cycles), cycles
