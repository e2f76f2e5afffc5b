"""Agents whose skills need other learned skills, trained from scratch by one
`Trainer.train` call on the bundled GridReach, then packaged in a fresh
process that runs an episode, records and benchmarks the agent:

- a learned selector over two learned skills (its children train first);
- a skill group whose second, learned skill reads the first one's output,
  for each kind of first skill.
"""
import json
import logging
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import composite_agents  # noqa: E402

from orvanta_train.trainer import tutor_core  # noqa: E402

pytestmark = pytest.mark.ray

SRC = Path(tutor_core.__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
LOG = "orvanta_train.trainer.trainer"


@pytest.fixture(scope="module")
def agents_by_value():
    """The teachers live in a module the environment runners cannot import."""
    import ray.cloudpickle

    ray.cloudpickle.register_pickle_by_value(composite_agents)
    yield composite_agents
    ray.cloudpickle.unregister_pickle_by_value(composite_agents)


def config(work):
    return {
        "env": {"name": "composite", "simulator": composite_agents.SIMULATOR, "init": dict(composite_agents.INIT)},
        "active_working_directory": str(work / "run"),
        # Ray already runs for the session: the classes travel by value instead.
        "trainer": {"custom_modules": []},
    }


def train_from_scratch(ray, agent, work, caplog):
    """One `train` call; what it logged at the trainer's logger."""
    from orvanta_train.trainer.trainer import Trainer

    trainer = Trainer(config(work))
    try:
        with caplog.at_level(logging.INFO, LOG):
            trainer.train(agent, 1)
    finally:
        # Not `close`: it would shut down the session's Ray.
        if trainer.sim_mgr is not None:
            ray.get(trainer.sim_mgr.stop_all.remote())
            ray.kill(trainer.sim_mgr)
    return [r for r in caplog.records if r.name == LOG]


# The agent rebuilt from its definition, packaged with no simulator connected,
# run for an episode on a simulator of the trainer's manager, then recorded and
# benchmarked.
FRESH_PROCESS = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import composite_agents
    from orvanta_core.config import BenchmarkConfig, RecordConfig
    from orvanta_core.utils.async_util import async_to_sync
    from orvanta_train.trainer.trainer import Trainer

    job = json.loads(sys.argv[2])
    build = getattr(composite_agents, job["build"])
    agent = build(*job["args"], job["checkpoints"])
    trainer = Trainer(job["config"])
    try:
        tree = trainer.package(agent)
        frames = trainer.record(agent, RecordConfig(max_frames=12))
        import ray
        _, client = ray.get(trainer.sim_mgr.create_with_client.remote())
        obs, _ = async_to_sync(client.reset)()
        actions, terminated = [], False
        while not terminated and len(actions) < 12:
            action = tree.execute(obs)
            actions.append(int(action))
            obs, _, terminated, _, _ = async_to_sync(client.step)(action)
        report = trainer.benchmark(agent, BenchmarkConfig(num_episodes_per_scenario=1))
    finally:
        trainer.close()
    print("RESULT", json.dumps({"tree": type(tree).__name__, "sensors": list(tree.get_orvanta_sensor_space().spaces),
                                "frames": len(frames), "actions": actions, "report": report}, default=str))
""")


def package_in_fresh_process(work, build, *args):
    job = {"build": build, "args": list(args), "checkpoints": str(work / "checkpoints"),
            "config": {**config(work), "trainer": {}}}
    done = subprocess.run([sys.executable, "-c", FRESH_PROCESS, str(HERE), json.dumps(job)], cwd=work,
                          capture_output=True, text=True, timeout=300, env=dict(os.environ, PYTHONPATH=str(SRC)))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-6000:]
    return json.loads(done.stdout.split("RESULT ", 1)[1])


def assert_ran(result, top, tree):
    assert result["tree"] == tree
    assert 1 <= result["frames"] <= 12
    assert result["actions"] and set(result["actions"]) <= {0, 1, 2, 3}
    episode = result["report"][top]["scenario-0"]["episode-0"]
    assert len(episode) >= 2  # the steps, then where they led


def assert_trained(records, work, names):
    assert not [r.getMessage() for r in records if r.levelno >= logging.ERROR]
    started = [r.getMessage() for r in records if r.getMessage().endswith("Initializing Training for Skill")]
    assert [m.split("][")[1].split("]")[0] for m in started] == names
    for name in names:
        assert (work / "checkpoints" / name / "rllib_checkpoint.json").exists(), name


def test_a_selector_over_learned_skills_trains_from_scratch_in_one_call(ray_local, agents_by_value, tmp_path,
                                                                       caplog):
    agent = composite_agents.selector_agent(tmp_path / "checkpoints")
    records = train_from_scratch(ray_local, agent, tmp_path, caplog)
    assert_trained(records, tmp_path, ["horiz", "vert", "pick"])

    result = package_in_fresh_process(tmp_path, "selector_agent")
    assert_ran(result, "pick", "SkillSelectorProcessor")


@pytest.mark.parametrize("kind", composite_agents.GROUP_KINDS)
def test_a_skill_group_with_a_learned_second_skill_trains_from_scratch_in_one_call(ray_local, agents_by_value,
                                                                                  tmp_path, caplog, kind):
    agent = composite_agents.group_agent(kind, tmp_path / "checkpoints")
    records = train_from_scratch(ray_local, agent, tmp_path, caplog)
    trained = [name for batch in agent.get_training_order() for name in batch]
    assert_trained(records, tmp_path, trained)

    result = package_in_fresh_process(tmp_path, "group_agent", kind)
    assert_ran(result, "hinted", "SkillProcessor")
    assert result["sensors"] == ["position", "target", "steps", "reach"]  # the first skill's output
