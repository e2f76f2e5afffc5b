"""Recording and benchmarking end an episode where the simulator ends it, on
its truncation (its step limit) as on its termination: a user's script trains
with post-processing on, with a real `Trainer` and its own Ray, on a simulator
that refuses any step after the end and on MountainCar-v0 served by the
gymnasium host (a 200-step limit)."""
import json
import os
import sys

import cv2
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import run_driver  # noqa: E402

pytestmark = pytest.mark.ray

SCRIPT = """
import flow_agents
from orvanta_train.trainer.trainer import Trainer

simulator, agent_name = sys.argv[1], sys.argv[2]
init = {"size": 5, "max_steps": 6, "seed": 3} if agent_name == "walker" else {"seed": 1}
agent = (flow_agents.walker("checkpoints", scenarios=[{"start": [0, 0], "target": [4, 4]}])
         if agent_name == "walker" else flow_agents.climber("checkpoints"))
trainer = Trainer({
    "env": {"simulator": simulator, "init": init},
    "trainer": {"custom_modules": ["flow_agents"]},
    "active_working_directory": "run",
    "post_processing": {"record": {"max_frames": 300, "avi_file_name": "episode.avi"},
                        "benchmark": {"num_episodes_per_scenario": 2, "file_name": "benchmark.json"}},
})
try:
    trainer.train(agent, 1)
finally:
    trainer.close()
"""


# The walk from (0, 0) to (4, 4) takes 8 moves, more than the 6-step limit; an
# untrained car never climbs the hill within its 200 steps.
@pytest.mark.parametrize("simulator, agent, limit", [
    ("flow_agents:StrictGridReach", "walker", 6),
    ("gym:MountainCar-v0", "climber", 200),
], ids=["strict grid", "gymnasium MountainCar"])
def test_recorded_and_benchmarked_episodes_end_at_the_simulators_limit(tmp_path, simulator, agent, limit):
    done = run_driver(tmp_path, SCRIPT, simulator, agent)
    assert "Error during" not in done.stderr and "Postprocessing done" in done.stderr, done.stderr[-4000:]

    video = cv2.VideoCapture(str(tmp_path / "run" / "episode.avi"))
    try:
        assert int(video.get(cv2.CAP_PROP_FRAME_COUNT)) == limit
    finally:
        video.release()

    report = json.loads((tmp_path / "run" / "benchmark.json").read_text())
    (skill,) = report.values()
    episodes = [v for k, v in skill["scenario-0"].items() if k.startswith("episode-")]
    # every step, then the state the last one led to (it takes no action)
    assert [len(e) for e in episodes] == [limit + 1] * 2
    assert all(e[-1]["action"] is None and all(s["action"] is not None for s in e[:-1]) for e in episodes)
    if agent == "walker":
        # the step count, an array, in its JSON text
        assert [e[-1]["state"]["steps"] for e in episodes] == [f"[{limit}.]"] * 2
