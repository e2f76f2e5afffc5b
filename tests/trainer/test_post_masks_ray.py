"""The benchmark and the recording run the trained policy as it trained: with
the simulator's action mask. A driver script, run as a user runs it (a Ray of
its own, a GridReach simulator with masks), trains a walker for a cycle, then
gives its checkpoint a policy that prefers a move into the wall beside the
start, and benchmarks and records it."""
import json
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import run_driver  # noqa: E402

pytestmark = pytest.mark.ray

DRIVER = """
import json, os, pickle
import new_user_agents as agents
from orvanta_core.agent import Scenario
from orvanta_core.config import BenchmarkConfig, RecordConfig
from orvanta_core.utils.async_util import async_to_sync
from orvanta_train.trainer.trainer import Trainer

# Start on the left wall, the target two cells below on it.
agents.SCENARIOS[:] = [{"start": [0, 2], "target": [0, 0]}]
agent = agents.walker("checkpoints")
trainer = Trainer({"env": {"simulator": agents.GRID, "init": {**agents.INIT, "action_mask": True}},
                   "trainer": {"custom_modules": ["new_user_agents"]},
                   "active_working_directory": os.path.abspath("run")})
try:
    trainer.train(agent, 1)
    # Whatever it sees, the policy likes left best (into the wall), then down.
    path = os.path.join("checkpoints", "reach", "policies", "default_policy", "policy_state.pkl")
    with open(path, "rb") as f:
        state = pickle.load(f)
    state["weights"]["pi.net.mlp.0.weight"][:] = 0.0
    state["weights"]["pi.net.mlp.0.bias"][:] = [0.0, 5.0, 10.0, 0.0]  # up, down, left, right
    with open(path, "wb") as f:
        pickle.dump(state, f)
    report = trainer.benchmark(agent, BenchmarkConfig(num_episodes_per_scenario=1))
    # The recording's own episode, from the same start.
    frames = async_to_sync(trainer._inference_episode_record)(
        agent, agent.get_top_skill(), RecordConfig(max_frames=20), Scenario.from_json(agents.SCENARIOS[0]))
finally:
    trainer.close()
steps = report["reach"]["scenario-0"]["episode-0"]
print("RESULT " + json.dumps({"actions": [s["action"] for s in steps[:-1]], "frames": len(frames)}))
"""


def test_the_benchmark_and_the_recording_keep_to_the_simulators_action_mask(tmp_path):
    done = run_driver(tmp_path, DRIVER, timeout=400)
    (line,) = [x for x in done.stdout.splitlines() if x.startswith("RESULT ")]
    result = json.loads(line[len("RESULT "):])
    # Left is masked along the wall: down twice reaches the target. Without
    # the mask the walker presses on the wall until the simulator's step limit.
    assert result == {"actions": [1, 1], "frames": 2}, done.stderr[-3000:]
