"""The example agent trained as a user trains it, in a script of its own with a
local Ray: in rounds with the same agent object, and with its environments as
actors of their own (remote_worker_envs)."""
import os
import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import run_driver  # noqa: E402

pytestmark = pytest.mark.ray

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

ROUNDS = f"""
import os, sys
sys.path.insert(0, {str(EXAMPLES)!r})
from grid_reach_agent import build_agent, build_trainer_config
from orvanta_train.trainer.trainer import Trainer

mode = sys.argv[1]
agent = build_agent(training_cycles=2)
config = build_trainer_config().model_dump()
config["active_working_directory"] = os.path.abspath("run")
if mode == "one trainer":
    trainer = Trainer(config)
    for _ in range(2):
        trainer.train(agent, 2)
    trainer.close()
else:
    for _ in range(2):
        trainer = Trainer(config)
        trainer.train(agent, 2)
        trainer.close()
skill = agent.get_node_by_name("reach")
print("RESULT", skill.get_scenarios_current_idx(), skill.is_done_training())
"""


def cycle_lines(log):
    return re.findall(r"\[reach\]\[Skill\] Training \(((?:cycle \d+, )?\d+/\d+(?: of this run)?)\)", log)


# Four cycles of 400 steps cannot master three scenarios of 101 successes each.
@pytest.mark.parametrize("mode", ["a new trainer per round", "one trainer"])
def test_a_skill_trained_again_in_the_same_process_trains_its_cycles(tmp_path, mode):
    done = run_driver(tmp_path, ROUNDS, mode, timeout=600)
    log = done.stdout + done.stderr
    # The second round resumes from the first's checkpoint: its cycles are
    # counted on from the two that checkpoint holds.
    assert cycle_lines(log) == ["1/2", "2/2", "cycle 3, 1/2 of this run", "cycle 4, 2/2 of this run"], log[-4000:]
    assert "has mastered every scenario" not in log
    assert "[Skill][reach][WARNING] has trained for 2 cycles but has not mastered every scenario!" in log
    assert "[Skill][reach][WARNING] has trained for 2 cycles (4 in all) but has not mastered every scenario!" in log
    assert "RESULT" in done.stdout and done.stdout.split("RESULT")[1].split()[1] == "False"


REMOTE_ENVS = f"""
import os, sys
sys.path.insert(0, {str(EXAMPLES)!r})
import grid_reach_agent.agent as example
from orvanta_core.agent import SkillTeacher
from orvanta_train.trainer.trainer import Trainer


class AlwaysSucceeds(SkillTeacher):
    # One-step episodes: the curriculum moves after 101 of them in an environment.
    async def compute_success_criteria(self, obs, action):
        return True

    async def compute_reward(self, obs, action, sim_reward):
        return 1.0


example.ReachTeacher = AlwaysSucceeds
agent = example.build_agent(training_cycles=8, train_batch_size=400)
skill = agent.get_node_by_name("reach")
skill.skill_config.resources.envs_per_worker = 2
skill.skill_config.resources.remote_worker_envs = True
config = example.build_trainer_config().model_dump()
config["active_working_directory"] = os.path.abspath("run")
trainer = Trainer(config)
try:
    trainer.train(agent, 8)
finally:
    trainer.close()
print("RESULT", skill.get_scenarios_current_idx(), skill.is_done_training(), skill.get_sim_sensor_space() is not None)
"""


def test_training_with_remote_environments_moves_their_scenarios(tmp_path):
    """Each environment is an actor of its own: the copy-back, the curriculum
    and the progress reads reach it there."""
    done = run_driver(tmp_path, REMOTE_ENVS, timeout=600)
    log = done.stdout + done.stderr
    assert "_RemoteSingleAgentEnv" in log, log[-4000:]  # the environments ran in actors of their own
    # Each environment samples about 200 one-step episodes a cycle: a scenario a
    # cycle, mastered in the cycle after the last was reached.
    assert "[Skill][reach] has trained for 3 cycles and has mastered every scenario!" in log, log[-4000:]
    assert done.stdout.split("RESULT")[1].split() == ["2", "True", "True"]
    assert (tmp_path / "checkpoints" / "reach" / "algorithm_state.pkl").exists()


FORKED = f"""
import multiprocessing, os, sys, time
sys.path.insert(0, {str(EXAMPLES)!r})
from grid_reach_agent import build_agent, build_trainer_config
from orvanta_train.trainer.trainer import Trainer

agent = build_agent(training_cycles=1)
config = build_trainer_config().model_dump()
config["active_working_directory"] = os.path.abspath("run")


def again():
    trainer = Trainer(config)
    started = time.monotonic()
    try:
        trainer.train(agent, 1)
        print("CHILD TRAINED", flush=True)
    except Exception as e:
        print(f"CHILD REFUSED after {{time.monotonic() - started:.1f}} s: {{e}}", flush=True)
    finally:
        trainer.close()


trainer = Trainer(config)
trainer.train(agent, 1)
trainer.close()
if sys.argv[1] == "os.fork":
    pid = os.fork()
    if pid == 0:
        try:
            again()
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
else:
    child = multiprocessing.get_context("fork").Process(target=again)
    child.start()
    child.join()
print("PARENT DONE", flush=True)
"""


@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
def test_a_child_forked_after_a_trained_run_is_told_at_once_it_cannot_start_ray(tmp_path, how):
    """Ray's client, set up in the parent, waits for good in a forked child's
    ray.init (its first call to the control store): the child's train() says
    so at once, and what to do, instead of waiting with it."""
    done = run_driver(tmp_path, FORKED, how, timeout=300)
    out = done.stdout
    assert "PARENT DONE" in out and "CHILD TRAINED" not in out, done.stderr[-4000:]
    refused = re.search(r"CHILD REFUSED after ([\d.]+) s: Ray cannot start here: this process was forked \(os\.fork, "
                        r"or multiprocessing's default start method 'fork'\) from process \d+ after that had started "
                        r"Ray.*get_context\('spawn'\)", out)
    assert refused and float(refused.group(1)) < 10, out[-3000:]
