"""The simulator request time-out set where the run starts reaches every
environment runner: with real Ray, RLlib and simulator processes, a simulator
that hangs in the middle of an episode is replaced after the driver's
time-out, although the runners' own processes never saw the setting."""
import os
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from tutor_helpers import run_config  # noqa: E402

from orvanta_core import settings  # noqa: E402
from orvanta_train.trainer.make_tutor import make_tutor  # noqa: E402

pytestmark = pytest.mark.ray

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
import grid_reach_agent  # noqa: E402
import grid_reach_agent.agent as example  # noqa: E402

TIMEOUT_S = 2.0


@pytest.fixture
def example_by_value():
    import ray.cloudpickle

    for module in (grid_reach_agent, example):
        ray.cloudpickle.register_pickle_by_value(module)
    yield
    for module in (grid_reach_agent, example):
        ray.cloudpickle.unregister_pickle_by_value(module)


def test_a_hung_simulator_is_replaced_after_the_drivers_time_out(ray_local, example_by_value, tmp_path, monkeypatch):
    ray = ray_local
    from orvanta_train.env.arena_factory import EnvMgr
    from orvanta_train.env.arena_pool import SimMgrActor

    # As ORVANTA_SIM_REQUEST_TIMEOUT_S=2 in the driver's environment gives it;
    # the session's Ray (and so every runner) was started without it.
    monkeypatch.setattr(settings, "ORVANTA_SIM_REQUEST_TIMEOUT_S", TIMEOUT_S)
    init = {"size": example.GRID_SIZE, "faults": "stop", "fault_dir": str(tmp_path), "fault_after_steps": 30}
    config = run_config("faulty_sims:Faults", init, tmp_path)
    manager = (ray.remote(SimMgrActor)
               .options(num_cpus=0, runtime_env={"env_vars": {"PYTHONPATH": os.pathsep.join(
                   [str(ROOT / "src"), str(ROOT / "tests" / "sim")])}})
               .remote(config, run_id="run-timeout", work_dir=str(tmp_path)))
    EnvMgr("run-timeout", manager)
    agent = example.build_agent(training_cycles=2, train_batch_size=200)
    skill = agent.get_node_by_name("reach")
    skill.set_checkpoint_directory(str(tmp_path / "checkpoints" / "reach"))
    tutor = make_tutor(agent, skill, config)
    started = time.monotonic()
    try:
        tutor.train()
    finally:
        ray.get(manager.stop_all.remote())
        ray.kill(manager)
    took = time.monotonic() - started

    assert (tmp_path / "0-stop").exists() and tutor.train_error is None
    # The hang cost the driver's time-out: with the 120 s a runner has by
    # default, the hang alone would take longer than the whole run did.
    assert took < 120, took
    events = [line for line in (tmp_path / "simulators" / "manager.jsonl").read_text().splitlines()]
    assert sum('"event": "created"' in e for e in events) >= 2  # the hung one was replaced
