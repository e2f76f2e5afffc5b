"""SkillTrainerCoordinatedSet end to end: two child skills trained as the agents
of one multi-agent environment on the toy team simulator; checkpoint, restore
and ONNX export of each child's policy, and the packaged set acting as in
training."""
import logging
import os
import re
import sys

import numpy as np
import onnxruntime
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from tutor_helpers import (  # noqa: E402
    EPISODE_STEPS,
    TEAM_SIM,
    ReachTeacher,
    TeamCoach,
    grid_sensors,
    helpers_by_value,  # noqa: F401  (fixture)
    messages,
    run_config,
    small_options,
    start_manager,
    stop_manager,
)

from orvanta_core.agent import Agent, Skill, SkillCoordinatedSet  # noqa: E402
from orvanta_train.trainer.make_tutor import make_tutor  # noqa: E402
from orvanta_train.trainer.tutor_team import SkillTrainerCoordinatedSet  # noqa: E402

pytestmark = pytest.mark.ray

INIT = {"agents": ["a", "b"], "size": 4, "max_steps": 50, "action_mask": True, "seed": 5}


@pytest.fixture(scope="module")
def manager(ray_local, helpers_by_value, tmp_path_factory):
    handle, _ = start_manager(ray_local, TEAM_SIM, INIT, tmp_path_factory.mktemp("sims"))
    yield handle
    stop_manager(ray_local, handle)


class MirrorTeacher(ReachTeacher):
    """Its skill's moves reach the simulator mirrored: up for down, left for right."""

    async def transform_action(self, obs, action):
        return int(action) ^ 1


def greedy(model, obs):
    """The policy's own greedy choice for one agent's observation."""
    import torch

    if hasattr(model, "compute_single_action"):
        return int(model.compute_single_action(obs, explore=False)[0])
    batch = {"obs": {key: torch.as_tensor(np.asarray(obs[key], np.float32))[None]
                     for key in ("observation", "action_mask")}}
    with torch.no_grad():
        return int(torch.argmax(model._forward_inference(batch)["action_dist_inputs"][0]))


def assert_one_action_chain(agent, team):
    """The trained set, built for training and packaged, sends the simulator the
    same action for the same observation, step after step of an episode."""
    from orvanta_core.sim.toy import TeamReach
    from orvanta_core.utils.async_util import async_to_sync
    from orvanta_train.config.drive_scope import SkillProcessorContext
    from orvanta_train.drive_units import make_drive_unit

    sim = TeamReach()
    sim.configure(INIT)
    team.set_sim_sensor_space(sim.sensor_space())
    team.set_action_space(sim.action_space())

    def build(is_training):
        return async_to_sync(make_drive_unit)(SkillProcessorContext(
            agent=agent, skill=team, is_training=is_training, is_validating=False))

    in_training, packaged = build(True), build(False)
    sensors, _ = sim.reset()
    async_to_sync(in_training.reset)()
    async_to_sync(packaged.reset)()
    obs, unfiltered = async_to_sync(in_training.process_sim_sensors)(sensors)
    previous = None
    for _ in range(EPISODE_STEPS):
        # Training: RLlib's per-agent choices go through process_action.
        chosen = {n: greedy(packaged.drive_units[n].model, obs[n]) for n in ("a", "b")}
        sent = async_to_sync(in_training.process_action)(sensors, unfiltered, chosen)
        # After packaging: the same policies run on the same sensors.
        assert async_to_sync(packaged._execute)(sensors, previous_action=previous) == sent
        assert sent == {n: chosen[n] ^ 1 for n in chosen}  # the teachers' mirror, in both modes
        previous = sent
        sensors, reward, terminated, truncated, _ = sim.step(sent)
        # The simulator's masks stay out of both sides' observations.
        obs, unfiltered, *_ = async_to_sync(in_training.step)(sensors, reward, terminated, truncated, {}, sent)
        if terminated or truncated:
            break


def test_train_save_restore_and_export(manager, tmp_path, caplog):
    directory = str(tmp_path / "team")
    kids = [Skill(n, teacher=MirrorTeacher, checkpoint_directory=directory) for n in ("a", "b")]
    team = SkillCoordinatedSet("team", skills=kids, coach=TeamCoach, scenarios=[{"target": [3, 3]}],
                               skill_config=small_options(cycles=2), checkpoint_directory=directory)
    agent = Agent("squad", sensors=grid_sensors(), nodes=[*kids, team], top_skill="team")
    config = run_config(TEAM_SIM, INIT, tmp_path)
    trainer = make_tutor(agent, team, config)
    assert type(trainer) is SkillTrainerCoordinatedSet
    log = "orvanta_train.trainer.tutor_team"

    with caplog.at_level(logging.INFO):
        trainer.train()
    try:
        lines = [m for _, m in messages(caplog, log)]
        rewards = [m for m in lines if " Training (" in m]
        # One line per child and finished cycle, labelled by the child's name.
        assert {m.split("]")[1] for m in rewards} <= {"[a", "[b"} and rewards
        assert all(m.startswith("[SkillCoordinatedSet][") for m in rewards)
        # Rounded as a single skill's line: RLlib's means have every digit.
        number = r"-?\d+\.\d{3}"
        assert all(re.fullmatch(rf"\[SkillCoordinatedSet\]\[[ab]\] Training \([12]/2\): \u0394t: \d+\.\d\ds \| "
                                rf"Reward Mean: {number} \| Max: {number} \| Min: {number} \| "
                                r"Episode Count: \d+ \| Length Mean: \d+\.\d\d", m) for m in rewards), rewards
        assert (tmp_path / "team" / "policies" / "a").is_dir() and (tmp_path / "team" / "policies" / "b").is_dir()

        trainer.export_to_onnx()
        for name in ("a", "b"):
            session = onnxruntime.InferenceSession(str(tmp_path / "team" / "policies" / name / f"{name}.onnx"))
            width = session.get_inputs()[0].shape[1]
            out = session.run(None, {"observation": np.zeros((2, width), np.float32),
                                     "action_mask": np.array([[1, 0, 0, 0], [0, 0, 0, 1]], np.float32)})[0]
            assert list(out.argmax(axis=1)) == [0, 3]
        weights = trainer.algo.learner_group.get_weights(["b"])["b"]
    finally:
        trainer.algo.stop()
    assert_one_action_chain(agent, team)

    again = SkillTrainerCoordinatedSet(agent, team, config)
    caplog.clear()
    with caplog.at_level(logging.INFO):
        algo = again.create_or_restore_ray_algo()
    try:
        lines = [m for _, m in messages(caplog, log)]
        assert lines[0] == f"Checkpoint exists {directory}" and len(lines) == 2
        assert lines[1].startswith("[SkillCoordinatedSet][team] Found checkpoint, continuing training: "
                                   "it holds 2 cycles; ")
        restored = algo.learner_group.get_weights(["b"])["b"]
        assert all(np.allclose(weights[k], restored[k]) for k in weights)
    finally:
        algo.stop()
