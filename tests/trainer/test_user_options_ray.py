"""Options a user gives, taken as documented in a script of its own with a local
Ray and the bundled simulator: scenario draws, a recording of no frames, paths
in the user's home, and a request time-out too short for the simulator."""
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import run_driver  # noqa: E402

pytestmark = pytest.mark.ray

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

RUN = f"""
import json, os, sys
sys.path.insert(0, {str(EXAMPLES)!r})
import grid_reach_agent.agent as example
from orvanta_train.trainer.trainer import Trainer

case = json.loads(sys.argv[1])
example.SCENARIOS[:] = case.get("scenarios", example.SCENARIOS)
if "checkpoint_directory" in case:
    import functools
    example.Skill = functools.partial(example.Skill, checkpoint_directory=case["checkpoint_directory"])
agent = example.build_agent(training_cycles=1, train_batch_size=200)
config = example.build_trainer_config().model_dump()
config["active_working_directory"] = case.get("work", os.path.abspath("run"))
config["post_processing"] = case.get("post_processing", {{}})
trainer = Trainer(config)
try:
    trainer.train(agent, 1)
finally:
    trainer.close()
print("CHECKPOINT", agent.get_node_by_name("reach").get_checkpoint_directory())
"""


def run(tmp_path, case, **kw):
    import json

    done = run_driver(tmp_path / "work", RUN, json.dumps(case), timeout=600, **kw)
    return done, done.stdout + done.stderr


def test_scenario_draws_train_and_a_recording_of_no_frames_says_so(tmp_path):
    """The bundled simulator draws the scenario's values per episode (the
    pre-check and training take them); max_frames 0 writes no video and says
    so once, and the benchmark still runs."""
    scenarios = [{"target": {"choice": [[0, 0], [4, 4]]}},
                 {"start": [{"uniform": [0, 4]}, 0], "target": [2, 2], "seed": 5}]
    done, log = run(tmp_path, {"scenarios": scenarios, "post_processing": {
        "record": {"max_frames": 0, "avi_file_name": "none.avi"},
        "benchmark": {"num_episodes_per_scenario": 1, "file_name": "bench.json"}}})
    assert "[Skill][reach][WARNING] has trained for 1 cycles" in log, log[-4000:]
    assert "must be [x, y]" not in log and "IndexError" not in log and "Error during" not in log
    assert log.count("Not recording a video: post_processing.record.max_frames is 0 (no frames)") == 1
    out = tmp_path / "work" / "run"
    assert not (out / "none.avi").exists() and (out / "bench.json").exists()


def test_paths_in_the_users_home(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    done, log = run(tmp_path, {"checkpoint_directory": "~/walk_ckpt", "work": "~/orv_w",
                               "post_processing": {"benchmark": {"file_name": "bench.json"}}},
                    env_vars={"HOME": str(home), "ORVANTA_HISTORIAN_MONIKER": "file://~/tel"})
    assert f"CHECKPOINT {home}/walk_ckpt/reach" in done.stdout, log[-4000:]
    assert (home / "walk_ckpt" / "reach" / "algorithm_state.pkl").exists()
    assert (home / "orv_w" / "bench.json").exists()
    assert list((home / "tel").glob("*/sdk-driver-*.jsonl"))
    # Nothing named "~" in the directory the script ran in.
    assert not list((tmp_path / "work").rglob("~*"))


def test_a_request_time_out_too_short_for_the_first_ping_is_named(tmp_path):
    done, log = run(tmp_path, {}, env_vars={"ORVANTA_SIM_REQUEST_TIMEOUT_S": "1e-9"}, check=False)
    assert done.returncode != 0
    assert ("did not answer a ping within 1e-09 s, the request time-out (ORVANTA_SIM_REQUEST_TIMEOUT_S)"
            in log), log[-4000:]
    assert "timed out after 60.0 s" not in log
    # Named at once: a new simulator would meet the same time-out.
    assert "was lost while connecting" not in log, log[-4000:]
    assert len(list((tmp_path / "work" / "run" / "simulators").rglob("sim-*.log"))) == 1
