"""A trained coordinated set or population is packaged, run, recorded and
benchmarked by a process that did not train it: the user's second script, with
the agent definition and the checkpoint alone. Training and the second script
are driver subprocesses, each with its own local Ray."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import orvanta_train

sys.path.insert(0, str(Path(__file__).resolve().parent))
from coordinated_agents import KINDS  # noqa: E402

pytestmark = pytest.mark.ray

HERE = Path(__file__).resolve().parent
SRC = Path(orvanta_train.__file__).resolve().parents[1]

PRELUDE = f"""
import json, os, sys
sys.path[:0] = [{str(SRC)!r}, {str(HERE)!r}]
import ray
from coordinated_agents import KINDS, trainer_config
from orvanta_train.trainer.trainer import Trainer

kind, checkpoints = sys.argv[1], sys.argv[2]
build, sim_agents, alone = KINDS[kind]
agent = build(checkpoints)
trainer = Trainer(trainer_config(kind, os.getcwd()))
"""

TRAIN = """
trainer.train(agent, 1)
"""

SECOND_SCRIPT = """
from orvanta_core.config import BenchmarkConfig, RecordConfig
from orvanta_core.utils.async_util import async_to_sync

# Packaging needs no cluster and no simulator.
trees = {str(name): type(trainer.package(agent, name)).__name__ for name in [None, *alone]}
ray_for_packaging = ray.is_initialized()

frames = trainer.record(agent, RecordConfig(max_frames=6))

tree = trainer.package(agent)
_, client = ray.get(trainer.sim_mgr.create_with_client.remote())
obs, _ = async_to_sync(client.reset)()
# A member skill packaged on its own acts on its own agent's sensors.
member_actions = {name: int(trainer.package(agent, name).execute(obs[agent_id]))
                  for name, agent_id in alone.items() if agent_id is not None}
actions = []
for _ in range(12):
    action = tree.execute(obs)
    actions.append({k: int(v) for k, v in action.items()})
    obs, _, terminated, _, _ = async_to_sync(client.step)(action)
    if terminated:
        break

report = trainer.benchmark(agent, BenchmarkConfig(num_episodes_per_scenario=1))
episode = report[agent.get_top_skill().get_name()]["scenario-0"]["episode-0"]
trainer.close()
with open("result.json", "w") as f:
    json.dump({"trees": trees, "ray_for_packaging": ray_for_packaging, "frames": [list(x.shape) for x in frames],
               "actions": actions, "member_actions": member_actions,
               "benchmarked": [sorted(s["action"]) for s in episode[:-1]]}, f)
"""


def run_driver(work, body, kind, checkpoints):
    script = work / "driver.py"
    script.write_text(PRELUDE + textwrap.dedent(body))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    try:
        done = subprocess.run([sys.executable, str(script), kind, str(checkpoints)], cwd=work, env=env,
                              capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"driver did not finish:\n{(e.stderr or '')[-4000:]}")
    assert done.returncode == 0, done.stderr[-4000:]


@pytest.mark.parametrize("kind, members, classes", [
    ("team", ["a", "b"], {"None": "SkillCoordinatedSetProcessor", "team": "SkillCoordinatedSetProcessor",
                          "a": "SkillProcessor"}),
    # a population member packaged alone runs its entry's policy from the population's checkpoint
    ("swarm", ["x-1", "x-2", "y-1"], {"None": "SkillCoordinatedPopulationProcessor",
                                      "swarm": "SkillCoordinatedPopulationProcessor", "x_skill": "SkillProcessor"}),
])
def test_a_fresh_process_packages_records_and_benchmarks_a_trained_coordinated_skill(tmp_path, kind, members,
                                                                                      classes):
    checkpoints = tmp_path / "checkpoints"
    (tmp_path / "training").mkdir()
    (tmp_path / "second").mkdir()
    run_driver(tmp_path / "training", TRAIN, kind, checkpoints)
    assert (checkpoints / kind / "orvanta_spaces.pkl").is_file()

    run_driver(tmp_path / "second", SECOND_SCRIPT, kind, checkpoints)
    result = json.loads((tmp_path / "second" / "result.json").read_text())
    assert result["trees"] == classes
    assert result["ray_for_packaging"] is False
    assert 1 <= len(result["frames"]) <= 6 and all(len(shape) == 3 for shape in result["frames"])
    # Every simulator agent gets a move from its own member's policy.
    assert result["actions"] and all(sorted(a) == members and set(a.values()) <= {0, 1, 2, 3}
                                     for a in result["actions"])
    assert result["benchmarked"] and all(a == members for a in result["benchmarked"])
    assert set(result["member_actions"]) == {n for n, a in KINDS[kind][2].items() if a is not None}
    assert set(result["member_actions"].values()) <= {0, 1, 2, 3}
