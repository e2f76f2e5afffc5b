"""End to end: the example agent trained for one short cycle by `Trainer.train`
on the bundled GridReach simulator, with post-processing on: the skill's
checkpoint, the recorded video and the benchmark report land on disk."""
import json
import logging
from pathlib import Path

import cv2
import pytest

pytestmark = pytest.mark.ray

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
LOG = "orvanta_train.trainer.trainer"


@pytest.fixture
def example(ray_local, tmp_path, monkeypatch):
    """The example package, importable here and sent by value to the workers
    (Ray already runs for the session, so the run's runtime environment does
    not reach them)."""
    import ray.cloudpickle

    monkeypatch.syspath_prepend(str(EXAMPLES))
    monkeypatch.chdir(tmp_path)  # the skill's checkpoint directory is relative to it
    import grid_reach_agent

    ray.cloudpickle.register_pickle_by_value(grid_reach_agent)
    yield grid_reach_agent
    ray.cloudpickle.unregister_pickle_by_value(grid_reach_agent)


def test_train_example_agent_then_record_and_benchmark(example, ray_local, tmp_path, caplog):
    from orvanta_train.trainer.trainer import Trainer

    agent = example.build_agent(training_cycles=1, train_batch_size=200)
    config = example.build_trainer_config().model_dump(mode="json")
    config["active_working_directory"] = str(tmp_path / "run")
    # The package travels by value here; the session's Ray has no runtime
    # environment to ship it in, which the trainer would refuse.
    config["trainer"]["custom_modules"] = []
    config["post_processing"] = {
        "record": {"max_frames": 20, "avi_file_name": "episode.avi"},
        "benchmark": {"num_episodes_per_scenario": 1, "file_name": "benchmark.json"},
    }
    trainer = Trainer(config)
    try:
        with caplog.at_level(logging.INFO, LOG):
            trainer.train(agent, 1)
    finally:
        # Not `close`: it would shut down the session's Ray.
        if trainer.sim_mgr is not None:
            ray_local.get(trainer.sim_mgr.stop_all.remote())
            ray_local.kill(trainer.sim_mgr)

    lines = [m for _, m in [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOG]]
    assert "Postprocessing done" in lines
    assert not any(r.levelno >= logging.ERROR for r in caplog.records if r.name == LOG)

    checkpoint = tmp_path / "checkpoints" / "reach"
    assert (checkpoint / "algorithm_state.pkl").exists() and (checkpoint / "rllib_checkpoint.json").exists()

    video = cv2.VideoCapture(str(tmp_path / "run" / "episode.avi"))
    try:
        assert int(video.get(cv2.CAP_PROP_FOURCC)).to_bytes(4, "little") == b"MJPG"
        assert (video.get(cv2.CAP_PROP_FRAME_WIDTH), video.get(cv2.CAP_PROP_FRAME_HEIGHT)) == (64, 64)
        assert 1 <= video.get(cv2.CAP_PROP_FRAME_COUNT) <= 20
        ok, frame = video.read()
        assert ok and frame.shape == (64, 64, 3)
    finally:
        video.release()

    report = json.loads((tmp_path / "run" / "benchmark.json").read_text())
    scenarios = agent.get_top_skill().get_scenarios()
    assert list(report) == ["reach"]
    assert list(report["reach"]) == [f"scenario-{i}" for i in range(len(scenarios))]
    for i, scenario in enumerate(scenarios):
        entry = report["reach"][f"scenario-{i}"]
        assert list(entry) == ["scenario_data", "episode-0", "aggregate"]
        target = scenario.get("target")
        if isinstance(target, dict):  # a draw: the report gives the draw the benchmark took
            assert entry["scenario_data"]["target"] in target["choice"] and list(entry["scenario_data"]) == ["target"]
        else:
            assert entry["scenario_data"] == scenario
        assert 2 <= len(entry["episode-0"]) <= 1001  # the steps and the state the last one led to
        assert set(entry["episode-0"][0]["state"]) >= {"position", "target", "distance"}
        assert set(entry["aggregate"]["mean"]) == set(entry["episode-0"][0]["state"])
