"""Checkpoints that outlive their run, with real RLlib checkpoints: a second run
of the same agent definition continues from the first run's weights, a process
killed inside a save leaves the older checkpoint restorable, a fresh process
packages and runs a trained skill from its definition and checkpoint alone,
and a trained coordinated set is packaged, run and benchmarked."""
import hashlib
import json
import logging
import os
import pickle
import shutil
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import SIGINT_AT_DEFAULT  # noqa: E402
from tutor_helpers import (  # noqa: E402
    GRID_SIM,
    TEAM_SIM,
    ReachTeacher,
    TeamCoach,
    grid_sensors,
    helpers_by_value,  # noqa: F401  (fixture)
    run_config,
    small_options,
    start_manager,
    stop_manager,
)

from orvanta_core.agent import Agent, Skill, SkillCoordinatedSet  # noqa: E402
from orvanta_core.config import BenchmarkConfig, RecordConfig  # noqa: E402
from orvanta_core.utils.async_util import async_to_sync  # noqa: E402
from orvanta_train.trainer import tutor_core  # noqa: E402
from orvanta_train.trainer.make_tutor import make_tutor  # noqa: E402
from orvanta_train.trainer.trainer import Trainer  # noqa: E402

pytestmark = pytest.mark.ray

# Where the package is imported from (the sources with their built modules, or
# the installed copy), so subprocesses load the same one.
SRC = Path(tutor_core.__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
GRID_INIT = {"size": 4, "max_steps": 50, "action_mask": True, "seed": 3}
TEAM_INIT = {"agents": ["a", "b"], "size": 4, "max_steps": 50, "action_mask": True, "seed": 5}


def reach_agent(shared):
    """The agent definition a training script holds: the same in every run."""
    skill = Skill("reach", teacher=ReachTeacher, scenarios=[{"target": [3, 3]}],
                  skill_config=small_options(cycles=1), checkpoint_directory=str(shared))
    return Agent("walker", sensors=grid_sensors(), nodes=[skill], top_skill="reach"), skill


def weights_of(algo):
    return algo.get_policy().get_weights()


def same(a, b):
    return a.keys() == b.keys() and all(np.allclose(a[k], b[k]) for k in a)


@pytest.fixture(scope="module")
def trained(ray_local, helpers_by_value, tmp_path_factory):  # noqa: F811
    """One cycle of the grid skill into a shared directory that does not name it."""
    work = tmp_path_factory.mktemp("grid")
    manager, _ = start_manager(ray_local, GRID_SIM, GRID_INIT, work / "sims")
    agent, skill = reach_agent(work / "shared")
    config = run_config(GRID_SIM, GRID_INIT, work)
    tutor = make_tutor(agent, skill, config)
    try:
        tutor.train()
        saved = weights_of(tutor.algo)
    finally:
        if tutor.algo is not None:
            tutor.algo.stop()
    yield work, config, saved
    stop_manager(ray_local, manager)


def test_a_second_run_of_the_same_definition_continues_from_the_first(trained, caplog):
    work, config, saved = trained
    place = work / "shared" / "reach"
    assert (place / "rllib_checkpoint.json").exists() and (place / "orvanta_spaces.pkl").exists()
    assert sorted(os.listdir(work / "shared")) == ["reach"]  # no temporary siblings left

    agent, skill = reach_agent(work / "shared")  # as a new process builds it
    assert skill.get_checkpoint_directory() == str(work / "shared")
    again = make_tutor(agent, skill, config)
    algo = again.create_or_restore_ray_algo()
    try:
        assert same(weights_of(algo), saved)
    finally:
        algo.stop()


KILLED_SAVE = textwrap.dedent("""
    import os, sys, time
    from types import SimpleNamespace
    from orvanta_core.agent import Skill, SkillTeacher
    from orvanta_train.trainer.tutor_core import SkillTrainerBase

    class Stuck:
        def get_policy(self):  # finite weights: the save goes ahead
            return SimpleNamespace(get_weights=lambda: {"w": [0.0]})

        def save(self, checkpoint_dir):
            os.makedirs(checkpoint_dir)
            with open(os.path.join(checkpoint_dir, "rllib_checkpoint.json"), "w") as f:
                f.write("{half")
            print("SAVING", flush=True)
            time.sleep(60)

    class Trainer(SkillTrainerBase):
        def create_or_restore_ray_algo(self): pass
        def export(self): self.export_algo()
        def export_to_onnx(self): pass

    skill = Skill("reach", teacher=SkillTeacher, checkpoint_directory=sys.argv[1])
    t = Trainer(None, skill, None)
    t.algo = Stuck()
    t.export()
""")


def test_a_process_killed_inside_a_save_leaves_the_older_checkpoint(trained):
    work, config, saved = trained
    place = work / "shared" / "reach"
    before = {p.name: p.stat().st_mtime_ns for p in place.iterdir() if not p.name.startswith(".orvanta.")}
    proc = subprocess.Popen([sys.executable, "-c", KILLED_SAVE, str(work / "shared")], stdout=subprocess.PIPE,
                            text=True, env=dict(os.environ, PYTHONPATH=str(SRC)))
    try:
        assert proc.stdout.readline().strip() == "SAVING"
        proc.send_signal(signal.SIGKILL)
        proc.wait(30)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.stdout.close()
    assert os.listdir(work / "shared") == ["reach"]
    assert (place / ".orvanta.saving" / "rllib_checkpoint.json").is_file()  # half-written, staged, never read
    assert {p.name: p.stat().st_mtime_ns for p in place.iterdir() if not p.name.startswith(".orvanta.")} == before

    agent, skill = reach_agent(work / "shared")
    algo = make_tutor(agent, skill, config).create_or_restore_ray_algo()
    try:
        assert same(weights_of(algo), saved)
        tutor = make_tutor(agent, skill, config)
        tutor.algo = algo
        tutor.export()  # the next save clears what the dead one left
        assert os.listdir(work / "shared") == ["reach"]
        assert sorted(n for n in os.listdir(place) if n.startswith(".")) == [".orvanta.lock"]
    finally:
        algo.stop()


FRESH_PROCESS = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[3])
    import ray
    from tutor_helpers import ReachTeacher, grid_sensors
    from orvanta_core.agent import Agent, Skill
    from orvanta_core.networking.client import make
    from orvanta_core.utils.async_util import async_to_sync
    from orvanta_train.trainer.trainer import Trainer

    skill = Skill("reach", teacher=ReachTeacher, checkpoint_directory=sys.argv[1])
    agent = Agent("walker", sensors=grid_sensors(), nodes=[skill], top_skill="reach")
    tree = Trainer().package(agent)
    client = make("fresh", "sim-1", "walker", sys.argv[2], json.loads(sys.argv[4]), None)
    async_to_sync(client.set_scenario)({"target": [3, 3]})
    obs, _ = async_to_sync(client.reset)()
    actions = []
    for _ in range(8):
        action = tree.execute(obs)
        actions.append(int(action))
        obs, _, terminated, _, _ = async_to_sync(client.step)(action)
        if terminated:
            break
    async_to_sync(client.close)()
    print("RESULT", json.dumps({"actions": actions, "ray": ray.is_initialized()}))
""")


def test_a_fresh_process_packages_and_runs_the_trained_skill(trained, simulator_host):
    work, _, _ = trained
    with simulator_host(GRID_SIM) as address:
        done = subprocess.run([sys.executable, "-c", FRESH_PROCESS, str(work / "shared"), address, str(HERE),
                               json.dumps(GRID_INIT)], capture_output=True, text=True, timeout=240,
                              env=dict(os.environ, PYTHONPATH=str(SRC)))
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    result = json.loads(done.stdout.split("RESULT ", 1)[1])
    assert result["actions"] and set(result["actions"]) <= {0, 1, 2, 3}
    assert result["ray"] is False  # packaging started no Ray of its own


def digest(directory):
    return {str(p.relative_to(directory)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(directory.rglob("*")) if p.is_file()}


def test_files_in_the_checkpoint_outlive_the_saves_of_a_resumed_run(trained, caplog):
    """The ONNX model the export leaves beside RLlib's files, a user's own
    files (a note among the learner's, a copy of the checkpoint kept at depth)
    are still there after the next save, which RLlib still restores. Only the
    note inside RLlib's folder is carried; the rest is never touched."""
    work, config, saved = trained
    place = work / "shared" / "reach"
    agent, skill = reach_agent(work / "shared")
    tutor = make_tutor(agent, skill, config)
    tutor.algo = tutor.create_or_restore_ray_algo()
    try:
        tutor.export()
        tutor.export_to_onnx()
        model = (place / "reach.onnx").read_bytes()
        (place / "notes.txt").write_text("mine")
        (place / "learner" / "my_note.txt").write_text("lr 1e-3 was better")
        backup = [p.name for p in place.iterdir()]
        for name in backup:
            (shutil.copytree if (place / name).is_dir() else shutil.copy2)(place / name, place / "best" / name)
        kept = digest(place / "best")
        assert {"rllib_checkpoint.json", "algorithm_state.pkl", "policies/default_policy/policy_state.pkl",
                "learner/learner_state.json"} <= set(kept)
        caplog.set_level(logging.INFO, logger="orvanta_train.trainer.tutor_core")
        tutor.export()  # as the resumed run's end does
    finally:
        tutor.algo.stop()
    assert (place / "reach.onnx").read_bytes() == model and (place / "notes.txt").read_text() == "mine"
    assert (place / "learner" / "my_note.txt").read_text() == "lr 1e-3 was better"
    assert digest(place / "best") == kept
    assert [m for m in caplog.messages if "Kept in the new checkpoint" in m] == [
        "[Skill][reach] Kept in the new checkpoint the files the save does not write: learner/my_note.txt"]
    assert not any("Left out" in m for m in caplog.messages)
    algo = make_tutor(*reach_agent(work / "shared"), config).create_or_restore_ray_algo()
    try:
        assert same(weights_of(algo), saved)
    finally:
        algo.stop()


def test_a_user_s_folders_under_policies_and_module_state_outlive_every_save(trained, caplog):
    """A place that holds only the user's files, a folder under "policies" and
    one under "learner/module_state" among them: none of them was ever a policy
    of a checkpoint there, so the first save and the next ones keep them, and
    the checkpoint still restores and packages."""
    work, config, _ = trained
    place = work / "mine" / "reach"
    user_files = {"notes.txt": "mine", "policies/other/x.txt": "not a policy",
                  "learner/module_state/scratch/y.txt": "not a module"}
    for name, content in user_files.items():
        (place / name).parent.mkdir(parents=True, exist_ok=True)
        (place / name).write_text(content)
    caplog.set_level(logging.INFO, logger="orvanta_train.trainer")
    for _ in range(2):  # training from scratch, then a resumed run
        agent, skill = reach_agent(work / "mine")
        tutor = make_tutor(agent, skill, config)
        try:
            tutor.train()
        finally:
            if tutor.algo is not None:
                tutor.algo.stop()
    assert any(f"No checkpoint in '{place}', only files of its own (learner, notes.txt, policies)" in m
               for m in caplog.messages)
    assert any("Found checkpoint, continuing training" in m for m in caplog.messages)
    assert not [m for m in caplog.messages if "Left out" in m]
    assert {name: (place / name).read_text() for name in user_files} == user_files
    assert (place / "policies" / "default_policy" / "policy_state.pkl").is_file()
    tree = Trainer().package(reach_agent(work / "mine")[0])
    assert int(tree.execute(tree_input(tree))) in range(4)


def tree_input(tree):
    """Sensors the packaged skill takes, drawn from its simulator sensor space."""
    return tree.get_skill().get_sim_sensor_space().sample()


def test_nested_places_are_packaged(trained):
    """Places one inside the other, as saves that replaced only RLlib's files
    could leave them: packaging reads each skill's own checkpoint."""
    work, _, saved = trained
    outer = work / "nested" / "reach"
    shutil.copytree(work / "shared" / "reach", outer, ignore=shutil.ignore_patterns("best"))
    inner = outer / "hop"  # the checkpoint of a second skill, inside the first one's
    shutil.copytree(outer, inner, ignore=shutil.ignore_patterns("hop"))
    spaces = pickle.loads((inner / "orvanta_spaces.pkl").read_bytes())
    spaces["nodes"] = {"hop": spaces["nodes"]["reach"]}
    (inner / "orvanta_spaces.pkl").write_bytes(pickle.dumps(spaces))

    reach = Skill("reach", teacher=ReachTeacher, checkpoint_directory=str(work / "nested"))
    hop = Skill("hop", teacher=ReachTeacher, checkpoint_directory=str(outer))
    agent = Agent("walker", sensors=grid_sensors(), nodes=[reach, hop], top_skill="reach")
    for name in ("reach", "hop"):
        tree = Trainer().package(agent, name)
        restored = {k: v.cpu().numpy() for k, v in tree.model.model.state_dict().items()}
        assert same(restored, saved), name


# --- a trained coordinated set -------------------------------------------------------------------

@pytest.fixture(scope="module")
def team(ray_local, helpers_by_value, tmp_path_factory):  # noqa: F811
    """A two-member set trained for one cycle; the children keep their own directories."""
    work = tmp_path_factory.mktemp("team")
    manager, _ = start_manager(ray_local, TEAM_SIM, TEAM_INIT, work / "sims")
    kids = [Skill(n, teacher=ReachTeacher, checkpoint_directory=str(work / "kids" / n)) for n in ("a", "b")]
    team = SkillCoordinatedSet("team", skills=kids, coach=TeamCoach, scenarios=[{"target": [3, 3]}],
                               skill_config=small_options(cycles=1), checkpoint_directory=str(work / "runs"))
    agent = Agent("squad", sensors=grid_sensors(), nodes=[*kids, team], top_skill="team")
    config = run_config(TEAM_SIM, TEAM_INIT, work)
    tutor = make_tutor(agent, team, config)
    try:
        tutor.train()
        weights = tutor.algo.learner_group.get_weights(["a", "b"])
        tutor.export_to_onnx()
        models = {n: (work / "runs" / "team" / "policies" / n / f"{n}.onnx").read_bytes() for n in ("a", "b")}
        tutor.export()  # a later save keeps them
    finally:
        if tutor.algo is not None:
            tutor.algo.stop()
    yield agent, config, weights, manager, models, work
    stop_manager(ray_local, manager)


def test_the_onnx_export_of_a_set_leaves_its_models_in_the_checkpoint_and_no_empty_directory(team):
    agent, config, weights, manager, models, work = team
    for name, model in models.items():
        assert (work / "runs" / "team" / "policies" / name / f"{name}.onnx").read_bytes() == model
    assert not (work / "kids").exists()  # the children's own directories: made by the converter, removed


def test_a_trained_set_is_packaged_run_and_benchmarked(team, tmp_path, simulator_host):
    agent, config, weights, manager, _, _ = team
    assert tutor_core.skill_checkpoint_directory(agent.get_node_by_name("team")).endswith("runs/team")

    tree = Trainer().package(agent)
    assert list(tree.drive_units) == ["a", "b"]
    for name in ("a", "b"):  # each child runs its own policy from the set's checkpoint
        module = tree.drive_units[name].model.model
        restored = {k: v.cpu().numpy() for k, v in module.state_dict().items()}
        assert same(restored, weights[name])

    with simulator_host(TEAM_SIM) as address:
        from orvanta_core.networking.client import make

        client = make("team-run", "sim-1", "squad", address, TEAM_INIT, None)
        obs, _ = async_to_sync(client.reset)()
        steps, terminated = 0, False
        while not terminated and steps < 12:
            actions = tree.execute(obs)
            assert set(actions) == {"a", "b"} and all(int(a) in range(4) for a in actions.values())
            obs, _, terminated, _, _ = async_to_sync(client.step)(actions)
            steps += 1
        async_to_sync(client.close)()
    assert steps >= 1

    trainer = Trainer({"env": {"simulator": TEAM_SIM, "init": TEAM_INIT},
                       "active_working_directory": str(tmp_path)})
    trainer.sim_mgr = manager
    trainer._is_initialized = True
    frames = trainer.record(agent, RecordConfig(max_frames=6))
    assert 1 <= len(frames) <= 6 and all(f.ndim == 3 for f in frames)
    report = trainer.benchmark(agent, BenchmarkConfig(num_episodes_per_scenario=1))
    episode = report["team"]["scenario-0"]["episode-0"]
    assert 2 <= len(episode) <= 1001 and json.loads(json.dumps(report)) == report  # the steps, then where they led
    assert all(set(step["action"]) == {"a", "b"} for step in episode[:-1]) and episode[-1]["action"] is None


# --- two runs into one place ---------------------------------------------------------------------

EXAMPLES = HERE.parents[1] / "examples"

SECOND_RUN = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import ray
    from grid_reach_agent import build_agent, build_trainer_config
    from orvanta_train.trainer.trainer import Trainer

    agent = build_agent(training_cycles=1, train_batch_size=200)
    try:
        Trainer(build_trainer_config().model_dump()).train(agent, 1)
    except RuntimeError as e:
        print("REFUSED", e, flush=True)
    print("RAY", ray.is_initialized(), flush=True)
""")


def test_a_second_run_into_the_checkpoint_of_a_training_run_is_refused_before_ray(tmp_path):
    """The README's job trains; the same agent started again beside it stops
    before its Ray starts, naming the place and the run that holds it. The first
    run's save at its interrupt is the last word, and then it lets go."""
    env = dict(os.environ, PYTHONPATH=str(SRC))
    first = subprocess.Popen([*SIGINT_AT_DEFAULT, str(EXAMPLES / "train_grid_reach.py"), "--cycles", "200"],
                             cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    log = []
    try:
        for line in first.stdout:
            log.append(line)
            if "] Training (1/200)" in line or "No episode results for (1/200)" in line:
                break
        assert first.poll() is None, "".join(log[-50:])
        second = subprocess.run([sys.executable, "-c", SECOND_RUN, str(EXAMPLES)], cwd=tmp_path, env=env,
                                capture_output=True, text=True, timeout=180)
        first.send_signal(signal.SIGINT)
        out, _ = first.communicate(timeout=240)
    finally:
        if first.poll() is None:
            first.kill()
            first.communicate()
    place = tmp_path / "checkpoints" / "reach"
    assert second.stdout.startswith(f"REFUSED [Skill][reach] Cannot train into the checkpoint in '{place}': "
                                    f"process {first.pid} ("), second.stdout + second.stderr[-3000:]
    assert "train_grid_reach.py --cycles 200) is training into it" in second.stdout
    assert second.stdout.endswith("RAY False\n") and "Cluster: Initializing..." not in second.stderr
    text = "".join(log) + out
    assert first.returncode == 0, text[-4000:]
    assert f"Saving skill 'reach' checkpoint to '{place}'" in text.split("Interrupt caught")[-1]
    assert sorted(os.listdir(tmp_path / "checkpoints")) == ["reach"]  # the hold let go after that save

