"""A viewer of the user's own watching the simulators of a training run, with
real Ray, RLlib and simulator processes: it connects to every simulator of
the run again and again while the algorithm trains, sends the documented
hello (the run's `env.init`, no place) and reads a frame. No episode breaks
and no runner is lost."""
import os
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from tutor_helpers import run_config, small_options, start_manager, stop_manager  # noqa: E402

from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher  # noqa: E402
from orvanta_core.networking.client import make  # noqa: E402
from orvanta_core.utils.async_util import async_to_sync  # noqa: E402
from orvanta_train.trainer.make_tutor import make_tutor  # noqa: E402

pytestmark = pytest.mark.ray

SIMULATOR = "orvanta_core.sim.gym_host:CartPole"
INIT = {"max_steps": 60, "seed": 3}


def watch(ray, manager, stop, looked):
    """Until `stop`: a documented hello and a frame of every simulator that serves."""
    while not stop.is_set():
        for sim in ray.get(manager.list_sims.remote()):
            if sim["address"] is None or sim["status"] in ("failed", "stopped"):
                continue
            viewer = make("viewer", sim["sim_id"], "viewer", sim["address"], INIT, None)
            try:
                async_to_sync(viewer.get_render)()
                looked.append(sim["sim_id"])
            except (OSError, RuntimeError):  # a simulator stopped meanwhile
                pass
            finally:
                async_to_sync(viewer.close)()
        stop.wait(0.02)


def test_a_viewer_of_every_simulator_breaks_no_episode(ray_local, tmp_path):
    manager, _ = start_manager(ray_local, SIMULATOR, INIT, tmp_path / "sims")
    skill = Skill("balance", teacher=SkillTeacher, skill_config=small_options(),
                  checkpoint_directory=str(tmp_path / "balance"))
    agent = Agent("poler", sensors=[Sensor("observation")], nodes=[skill], top_skill="balance")
    algo = make_tutor(agent, skill, run_config(SIMULATOR, INIT, tmp_path)).create_or_restore_ray_algo()
    stop, looked = threading.Event(), []
    viewer = threading.Thread(target=watch, args=(ray_local, manager, stop, looked), daemon=True)
    viewer.start()
    try:
        results = [algo.train() for _ in range(3)]
    finally:
        stop.set()
        viewer.join(30)
        algo.stop()
        stop_manager(ray_local, manager)
    assert len(looked) > 20  # the viewer looked all along
    for result in results:
        assert result["sampler_results"]["num_faulty_episodes"] == 0
        assert result["num_remote_worker_restarts"] == 0
    lengths = [n for result in results for n in result["hist_stats"]["episode_lengths"]]
    assert lengths and max(lengths) <= INIT["max_steps"]
