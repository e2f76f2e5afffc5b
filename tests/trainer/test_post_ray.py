"""Recording, benchmarking and post-processing against real simulators: a
briefly trained skill packaged for inference, simulators started by a real
simulator manager on local Ray (GridReach in its rgb_array and text modes, and
CartPole served from gymnasium), the video read back with OpenCV and the
report read back as JSON."""
import json
import logging
import sys

import cv2
import numpy as np
import pytest

from orvanta_core.agent import Agent, Perceptor, Sensor, Skill, SkillTeacher
from orvanta_core.config import BenchmarkConfig, PostProcessingConfig, RecordConfig, TrainerConfig
from orvanta_train.trainer.trainer import Trainer

pytestmark = pytest.mark.ray

LOG = "orvanta_train.trainer.trainer"
GRID = "orvanta_core.sim.toy:GridReach"
CART = "orvanta_core.sim.gym_host:CartPole"
GRID_INIT = {"size": 4, "max_steps": 20, "seed": 5}
GRID_SCENARIOS = [{"start": [0, 0], "target": [3, 3]}, {"start": [3, 0], "target": [0, 3]}]
SMALL = {
    "resources": {"workers": 1, "num_cpus_per_worker": 0, "learner_workers": 0},
    "learning": {"train_batch_size": 200, "training_cycles": 1},
    "model": {"fc_layers": [16]},
}


class Distance(Perceptor):
    def __init__(self):
        super().__init__("distance")

    async def perceive(self, sensor_space, values):
        gap = np.asarray(values["target"], np.float32) - np.asarray(values["position"], np.float32)
        return {"distance": np.float32(np.abs(gap).sum())}


class GridTeacher(SkillTeacher):
    async def transform_sensors(self, sensors, action):
        # a plain number, so the report holds it as one
        return {**sensors, "distance": float(np.asarray(sensors["distance"]).reshape(-1)[0])}

    async def filtered_sensor_space(self):
        return ["position", "target", "distance"]

    async def compute_reward(self, obs, action, sim_reward):
        return float(sim_reward) - 0.05 * float(obs["distance"])

    async def compute_success_criteria(self, obs, action):
        return float(obs["distance"]) == 0.0

    async def compute_termination(self, obs, action):
        return float(np.asarray(obs["steps"]).reshape(-1)[0]) >= 15


class CartTeacher(SkillTeacher):
    async def compute_termination(self, obs, action):
        return abs(float(np.asarray(obs["observation"]).reshape(-1)[2])) > 0.2


def trainer_config(simulator, init, work_dir, **extra):
    return {"env": {"simulator": simulator, "init": dict(init)}, "active_working_directory": str(work_dir), **extra}


def train_briefly(agent, skill, config):
    """One short training cycle, so the skill has a checkpoint to run from."""
    import ray

    from orvanta_train.env.arena_factory import EnvMgr
    from orvanta_train.env.arena_pool import SimMgrActor
    from orvanta_train.trainer.make_tutor import make_tutor

    manager = SimMgrActor.create_actor(config)
    EnvMgr("run-post-tests", manager)
    tutor = make_tutor(agent, skill, config)
    try:
        tutor.train(1)
    finally:
        if tutor.algo is not None:
            tutor.algo.stop()
        ray.get(manager.stop_all.remote())
        ray.kill(manager)


@pytest.fixture(scope="module")
def by_value():
    """The teachers above live in a module the environment runners cannot import."""
    import ray.cloudpickle

    module = sys.modules[__name__]
    ray.cloudpickle.register_pickle_by_value(module)
    yield
    ray.cloudpickle.unregister_pickle_by_value(module)


@pytest.fixture(scope="module")
def grid_agent(ray_local, by_value, tmp_path_factory):
    work = tmp_path_factory.mktemp("grid-train")
    skill = Skill("reach", teacher=GridTeacher, scenarios=GRID_SCENARIOS, skill_config=SMALL,
                  checkpoint_directory=str(work / "reach"))
    agent = Agent("walker", sensors=[Sensor("position"), Sensor("target"), Sensor("steps")],
                  perceptors=[Distance()], nodes=[skill], top_skill="reach")
    train_briefly(agent, skill, TrainerConfig.model_validate(trainer_config(GRID, GRID_INIT, work)))
    return agent


@pytest.fixture(scope="module")
def cart_agent(ray_local, by_value, tmp_path_factory):
    work = tmp_path_factory.mktemp("cart-train")
    skill = Skill("balance", teacher=CartTeacher, skill_config=SMALL, checkpoint_directory=str(work / "balance"))
    agent = Agent("cart", sensors=[Sensor("observation")], nodes=[skill], top_skill="balance")
    train_briefly(agent, skill, TrainerConfig.model_validate(trainer_config(CART, {"seed": 1}, work)))
    return agent


@pytest.fixture
def make_trainer(ray_local, tmp_path):
    """Trainers whose simulator manager is a real actor, started here rather
    than through a cluster start-up (Ray already runs for the session)."""
    from orvanta_train.env.arena_pool import SimMgrActor

    made = []

    def make(simulator, init, out="out"):
        trainer = Trainer(trainer_config(simulator, init, tmp_path / out))
        trainer.sim_mgr = SimMgrActor.create_actor(trainer.config)
        trainer._is_initialized = True
        made.append(trainer.sim_mgr)
        return trainer

    yield make
    for manager in made:
        ray_local.get(manager.stop_all.remote())
        ray_local.kill(manager)


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOG]


def read_video(path):
    video = cv2.VideoCapture(str(path))
    try:
        info = {"count": int(video.get(cv2.CAP_PROP_FRAME_COUNT)), "fps": video.get(cv2.CAP_PROP_FPS),
                "size": (int(video.get(cv2.CAP_PROP_FRAME_WIDTH)), int(video.get(cv2.CAP_PROP_FRAME_HEIGHT))),
                "fourcc": int(video.get(cv2.CAP_PROP_FOURCC)).to_bytes(4, "little")}
        frames = []
        while True:
            ok, frame = video.read()
            if not ok:
                break
            frames.append(frame)
        return info, frames
    finally:
        video.release()


# --- recording ---------------------------------------------------------------------------------

@pytest.mark.parametrize("render, shape", [("rgb_array", (64, 64, 3)), ("text", (480, 640, 3))])
def test_record_grid_reach_and_write_the_video(grid_agent, make_trainer, tmp_path, caplog, render, shape):
    trainer = make_trainer(GRID, {**GRID_INIT, "render": render})
    with caplog.at_level(logging.INFO, LOG):
        frames = trainer.record(grid_agent, RecordConfig(max_frames=12))
    assert 1 <= len(frames) <= 12
    assert all(isinstance(f, np.ndarray) and f.shape == shape and f.dtype == np.uint8 for f in frames)
    assert messages(caplog)[:2] == [("INFO", f"- Frame Height: {shape[0]}"), ("INFO", f"- Frame Width: {shape[1]}")]
    if render == "rgb_array":
        # the walker's blue (40, 80, 220) arrives in BGR order
        assert any(np.all(f == (220, 80, 40), axis=-1).any() for f in frames)
    else:
        assert all(f.any() for f in frames)

    # The same episode again (same seed, no exploration for a discrete skill) as a video.
    config = PostProcessingConfig(record=RecordConfig(max_frames=12, avi_file_name="walk.avi"))
    trainer.postprocess(grid_agent, config)
    info, video_frames = read_video(tmp_path / "out" / "walk.avi")
    assert info == {"count": len(frames), "fps": 24.0, "size": (shape[1], shape[0]), "fourcc": b"MJPG"}
    assert len(video_frames) == len(frames)
    # JPEG is lossy: frames come back close to what was recorded
    assert all(np.abs(v.astype(int) - f.astype(int)).mean() < 12 for v, f in zip(video_frames, frames))


def test_record_cartpole(cart_agent, make_trainer, tmp_path):
    trainer = make_trainer(CART, {"seed": 1})
    frames = trainer.record(cart_agent, RecordConfig(max_frames=25))
    assert 1 <= len(frames) <= 25
    assert {f.shape for f in frames} == {(400, 600, 3)}
    trainer.postprocess(cart_agent, PostProcessingConfig(record=RecordConfig(max_frames=25)))
    info, _ = read_video(tmp_path / "out" / "episode.avi")
    assert info["size"] == (600, 400) and info["fourcc"] == b"MJPG" and info["count"] == len(frames)


@pytest.mark.parametrize("render, error, line", [
    ("none", None, "Frame is not a numpy array, got <class 'NoneType'>"),
    ("error", AttributeError, "The simulator does not support rendering, ensure the `get_render` method is "
                              "implemented and returns either a numpy array or a string."),
])
def test_record_simulator_without_frames(grid_agent, make_trainer, caplog, render, error, line):
    trainer = make_trainer(GRID, {**GRID_INIT, "render": render})
    with caplog.at_level(logging.INFO, LOG):
        if error is None:
            assert trainer.record(grid_agent, RecordConfig()) is None
        else:
            with pytest.raises(error, match="^The simulator does not support rendering$"):
                trainer.record(grid_agent, RecordConfig())
    assert messages(caplog) == [("ERROR", line)]


# --- benchmarking and the report file --------------------------------------------------------

def test_benchmark_grid_reach_report(grid_agent, make_trainer, tmp_path, caplog):
    trainer = make_trainer(GRID, GRID_INIT)
    config = PostProcessingConfig(benchmark=BenchmarkConfig(num_episodes_per_scenario=2, file_name="bench.json"))
    with caplog.at_level(logging.INFO, LOG):
        trainer.postprocess(grid_agent, config)
    assert ("INFO", f"Writing the benchmark report to {tmp_path}/out/bench.json") in messages(caplog)
    assert not any(level == "ERROR" for level, _ in messages(caplog))
    text = (tmp_path / "out" / "bench.json").read_text()
    assert text.isascii() and "\n" not in text
    report = json.loads(text)

    assert list(report) == ["reach"] and list(report["reach"]) == ["scenario-0", "scenario-1"]
    for index, scenario in enumerate(GRID_SCENARIOS):
        entry = report["reach"][f"scenario-{index}"]
        assert list(entry) == ["scenario_data", "episode-0", "episode-1", "aggregate"]
        assert entry["scenario_data"] == scenario
        distances = []
        for episode in ("episode-0", "episode-1"):
            steps = entry[episode]
            assert 2 <= len(steps) <= GRID_INIT["max_steps"] + 1
            first = steps[0]
            assert list(first) == ["state", "action", "teacher_reward", "teacher_success", "teacher_terminal"]
            # the episode starts where the scenario puts the walker; arrays are written as their text
            assert first["state"]["position"] == str(np.array(scenario["start"], np.float32))
            assert first["state"]["target"] == str(np.array(scenario["target"], np.float32))
            assert [s["state"]["steps"] for s in steps[:3]] == [str(np.array([i], np.float32)) for i in range(min(3, len(steps)))]
            assert all(s["action"] in (0, 1, 2, 3) for s in steps[:-1])
            # the record of a step is taken before its action: never at the target yet ...
            assert all(s["teacher_success"] is False for s in steps[:-1])
            # ... and the last one holds the state the final action led to, without an action
            assert steps[-1]["action"] is None
            # ended by the simulator: at the target, which the teacher calls success, or at its step limit
            if steps[-1]["state"]["distance"] == 0.0:
                assert steps[-2]["state"]["distance"] == 1.0 and steps[-1]["teacher_success"] is True
            else:
                assert len(steps) == GRID_INIT["max_steps"] + 1
            distances += [s["state"]["distance"] for s in steps]
        aggregate = entry["aggregate"]
        assert list(aggregate) == ["mean", "medians", "std_dev", "max", "min"]
        assert list(aggregate["mean"]) == ["position", "target", "steps", "distance"]
        expected = {"mean": np.mean(distances), "medians": np.median(distances), "std_dev": np.std(distances),
                    "max": max(distances), "min": min(distances)}
        for stat, value in expected.items():
            assert aggregate[stat]["distance"] == pytest.approx(value, rel=1e-5)
        # array values count element by element
        target = scenario["target"]
        assert (aggregate["mean"]["target"], aggregate["std_dev"]["target"], aggregate["min"]["target"]) == (
            pytest.approx(np.mean(target)), pytest.approx(np.std(target)), min(target))


def test_benchmark_cartpole_episodes_end_with_the_simulator(cart_agent, make_trainer):
    trainer = make_trainer(CART, {"seed": 1})
    report = trainer.benchmark(cart_agent, BenchmarkConfig(num_episodes_per_scenario=1))
    entry = report["balance"]["scenario-0"]
    assert entry["scenario_data"] == ""
    steps = entry["episode-0"]
    # a briefly trained pole falls well before the step limit
    assert 2 <= len(steps) < 500
    assert {type(s["state"]["observation"]) for s in steps} == {str}
    assert set(entry["aggregate"]["mean"]) == {"observation"}
    assert json.loads(json.dumps(report)) == report


def test_benchmark_and_recording_leave_no_simulator_running(grid_agent, make_trainer, tmp_path):
    import psutil

    trainer = make_trainer(GRID, GRID_INIT)
    report = trainer.benchmark(grid_agent, BenchmarkConfig(num_episodes_per_scenario=3))
    assert [len(report["reach"][slot]) for slot in ("scenario-0", "scenario-1")] == [5, 5]
    trainer.record(grid_agent, RecordConfig(max_frames=5))

    import ray

    assert ray.get(trainer.sim_mgr.list_sims.remote()) == []
    journal = [json.loads(line) for line in (tmp_path / "out" / "simulators" / "manager.jsonl").read_text().splitlines()]
    pids = [event["pid"] for event in journal if event["event"] == "ready"]
    assert len(pids) == 7 and len([e for e in journal if e["event"] == "stopped"]) == 7
    assert [pid for pid in pids if psutil.pid_exists(pid) and psutil.Process(pid).status() != psutil.STATUS_ZOMBIE] == []


# --- an agent whose top skill is a controller --------------------------------------------------

def test_record_and_benchmark_an_agent_topped_by_a_controller(make_trainer, tmp_path):
    from orvanta_core.agent import Controller, SkillController

    class Toward(Controller):
        """East until the walker's column matches the target's, then north."""

        async def compute_action(self, sensors, previous_action):
            return 3 if sensors["position"][0] < sensors["target"][0] else 0

    steer = SkillController("steer", controller=Toward, scenarios=[{"start": [0, 0], "target": [2, 3]}])
    agent = Agent("walker", sensors=[Sensor("position"), Sensor("target"), Sensor("steps")], nodes=[steer],
                  top_skill="steer")
    trainer = make_trainer(GRID, GRID_INIT)
    frames = trainer.record(agent, RecordConfig(max_frames=12))
    assert 1 <= len(frames) <= 12 and all(f.shape == (64, 64, 3) for f in frames)

    report = trainer.benchmark(agent, BenchmarkConfig(num_episodes_per_scenario=1))
    steps = report["steer"]["scenario-0"]["episode-0"]
    # the controller's own walk to the target, then the state it arrived in
    assert [s["action"] for s in steps] == [3, 3, 0, 0, 0, None]
