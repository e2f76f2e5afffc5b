"""SkillTrainer end to end: a learned skill trained by RLlib on the registered
"orvanta" environment with a toy grid simulator, then saved, restored and
exported to ONNX."""
import logging
import os
import sys

import numpy as np
import onnxruntime
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from tutor_helpers import (  # noqa: E402
    GRID_SIM,
    ReachTeacher,
    grid_sensors,
    helpers_by_value,  # noqa: F401  (fixture)
    messages,
    run_config,
    small_options,
    start_manager,
    stop_manager,
)

from orvanta_core.agent import Agent, Skill  # noqa: E402
from orvanta_core.telemetry import telemetry_historian  # noqa: E402
from orvanta_train.trainer.make_tutor import make_tutor  # noqa: E402
from orvanta_train.trainer.tutor_unit import SkillTrainer  # noqa: E402

pytestmark = pytest.mark.ray

INIT = {"size": 4, "max_steps": 50, "action_mask": True, "seed": 3}
SCENARIOS = [{"target": [3, 3]}, {"target": [0, 3]}]


@pytest.fixture(scope="module")
def manager(ray_local, helpers_by_value, tmp_path_factory):
    handle, _ = start_manager(ray_local, GRID_SIM, INIT, tmp_path_factory.mktemp("sims"))
    yield handle
    stop_manager(ray_local, handle)


def reach_agent(checkpoints, cycles=None):
    skill = Skill("reach", teacher=ReachTeacher, scenarios=SCENARIOS,
                  skill_config=small_options(cycles=cycles), checkpoint_directory=str(checkpoints))
    return Agent("walker", sensors=grid_sensors(), nodes=[skill], top_skill="reach"), skill


@pytest.fixture
def torch_threads(monkeypatch):
    """The torch threads of each update of the learner in this process; the
    user's own setting is 3."""
    import torch

    from orvanta_train.model.ppo_learner import OrvantaPPOLearner

    seen = []
    update = OrvantaPPOLearner.update_from_batch

    def counted(self, *args, **kwargs):
        seen.append(torch.get_num_threads())
        return update(self, *args, **kwargs)

    monkeypatch.setattr(OrvantaPPOLearner, "update_from_batch", counted)
    before = torch.get_num_threads()
    torch.set_num_threads(3)
    yield seen
    torch.set_num_threads(before)


def test_train_save_restore_and_export(manager, tmp_path, caplog, torch_threads):
    import torch

    agent, skill = reach_agent(tmp_path / "reach", cycles=2)
    config = run_config(GRID_SIM, INIT, tmp_path)
    trainer = make_tutor(agent, skill, config)
    assert type(trainer) is SkillTrainer
    log = "orvanta_train.trainer.tutor_unit"

    with caplog.at_level(logging.INFO):
        trainer.train(50)  # the skill's own option (2 cycles) wins
    # The learner trained in this process on its one CPU, not on every core;
    # the user's setting is back.
    assert torch_threads and set(torch_threads) == {1}
    assert torch.get_num_threads() == 3
    try:
        lines = [m for _, m in messages(caplog, log)]
        assert lines[0] == f"[Skill][reach] No checkpoint in '{tmp_path / 'reach'}'. Starting from scratch."
        reward_lines = [m for m in lines if "Training (" in m or "No episode results" in m]
        assert len(reward_lines) == 2 and "(2/2)" in reward_lines[-1]
        # The environment's simulator sensor space reached the driver's skill.
        assert set(skill.get_sim_sensor_space().keys()) >= {"position", "target"}
        assert trainer.is_running is False and trainer.algo is not None
        # Saved into the skill's directory, which already holds its name.
        assert skill.get_checkpoint_directory() == str(tmp_path / "reach")
        assert (tmp_path / "reach" / "algorithm_state.pkl").exists()
        telemetry_historian.flush()
        records = [r for r in telemetry_historian.read_records(telemetry_historian.path)
                   if r["category_sub"] == "skill-training-cycle" and r["data"]["name"] == "reach"]
        assert [r["data"]["cycle"] for r in records[-2:]] == [0, 1]

        trainer.export_to_onnx()
        session = onnxruntime.InferenceSession(str(tmp_path / "reach" / "reach.onnx"))
        obs_width = session.get_inputs()[0].shape[1]
        mask = np.array([[0, 0, 1, 0]], np.float32)
        logits = session.run(None, {"observation": np.zeros((1, obs_width), np.float32), "action_mask": mask})[0]
        assert logits.shape == (1, 4) and logits.argmax() == 2
        weights = trainer.algo.get_policy().get_weights()
    finally:
        trainer.algo.stop()

    # A new trainer of the same skill resumes from the checkpoint.
    again = SkillTrainer(agent, skill, config)
    caplog.clear()
    with caplog.at_level(logging.INFO):
        algo = again.create_or_restore_ray_algo()
    try:
        lines = [m for _, m in messages(caplog, log)]
        assert lines[0] == f"Checkpoint exists {tmp_path / 'reach'}" and len(lines) == 2
        # RLlib's count of the cycles comes back with the checkpoint.
        assert lines[1].startswith("[Skill][reach] Found checkpoint, continuing training: it holds 2 cycles; ")
        restored = algo.get_policy().get_weights()
        assert all(np.allclose(weights[k], restored[k]) for k in weights)
    finally:
        algo.stop()

    # Training the same trainer again builds (and restores) a new algorithm; the
    # trainer, holding the old one, still travels to the environment runners.
    first = trainer.algo
    trainer.train()
    try:
        assert trainer.algo is not first and trainer.is_running is False
    finally:
        trainer.algo.stop()


def test_environments_of_a_worker_step_together_each_on_its_own_simulator(manager, tmp_path):
    options = small_options()
    options["resources"]["envs_per_worker"] = 2
    skill = Skill("reach", teacher=ReachTeacher, scenarios=SCENARIOS, skill_config=options,
                  checkpoint_directory=str(tmp_path / "reach"))
    agent = Agent("walker", sensors=grid_sensors(), nodes=[skill], top_skill="reach")
    algo = make_tutor(agent, skill, run_config(GRID_SIM, INIT, tmp_path)).create_or_restore_ray_algo()
    try:
        result = algo.train()
        assert result["num_env_steps_sampled_this_iter"] >= 200 and result["episodes_this_iter"] > 0
        (vector,) = algo.workers.foreach_worker(
            lambda w: (type(w.async_env.vector_env).__name__,
                       [(env.sim_id, env.episode_number) for env in w.async_env.get_sub_environments()]),
            local_worker=False)
        kind, envs = vector
        assert kind == "EnvOrvantaVector"
        assert len({sim for sim, _ in envs}) == 2 and all(episodes > 1 for _, episodes in envs)
    finally:
        algo.stop()
