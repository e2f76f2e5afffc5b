"""Flows a new user meets around a team, each through a real `Trainer` in a
driver process with a Ray of its own: what the run trains, and what it says
when it must refuse before training."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import orvanta_train

pytestmark = pytest.mark.ray

HERE = Path(__file__).resolve().parent
SRC = Path(orvanta_train.__file__).resolve().parents[1]

DRIVER = """
import json, logging, os, sys
sys.path[:0] = [{src!r}, {here!r}]
from team_flows import FLOWS, trainer_config
from orvanta_train.trainer.trainer import Trainer

flow, checkpoints = sys.argv[1], sys.argv[2]
started = []

class Started(logging.Handler):
    def emit(self, record):
        text = record.getMessage()
        if text.endswith("Initializing Training for Skill"):
            started.append(text.split("][")[1].split("]")[0])

logging.getLogger("orvanta_train.trainer.trainer").addHandler(Started())
# Set before Ray starts, so its workers inherit it.
os.environ["TEAM_FLOWS_HOOK_LOG"] = os.path.abspath("hooks.log")
agent = FLOWS[flow][0](checkpoints)
trainer = Trainer(trainer_config(flow, os.getcwd()))
error = None
try:
    trainer.train(agent, 1)
except Exception as e:
    import ray
    error = {{"type": type(e).__name__, "text": str(e), "ray": ray.is_initialized(),
             "errors": [str(x) for x in getattr(e, "errors", [])]}}
finally:
    trainer.close()
saved = sorted(p for p in os.listdir(checkpoints) if os.path.isfile(os.path.join(checkpoints, p, "rllib_checkpoint.json"))) if os.path.isdir(checkpoints) else []
with open("result.json", "w") as f:
    json.dump({{"error": error, "started": started, "saved": saved, "pid": os.getpid()}}, f)
"""


def run_flow(tmp_path, flow):
    script = tmp_path / "driver.py"
    script.write_text(textwrap.dedent(DRIVER.format(src=str(SRC), here=str(HERE))))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    try:
        done = subprocess.run([sys.executable, str(script), flow, str(tmp_path / "checkpoints")], cwd=tmp_path,
                              env=env, capture_output=True, text=True, timeout=400)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"driver did not finish:\n{(e.stderr or '')[-4000:]}")
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads((tmp_path / "result.json").read_text()), done.stderr


@pytest.mark.parametrize("flow, members, agents, source", [
    ("population", "['lead-1', 'crew-1', 'crew-2']", "['lead-1', 'crew-1', 'crew-2', 'crew-3']", ""),
    ("set", "['red', 'blue']", "['red', 'green']", ""),
    # A simulator that announces no agent ids: its spaces' keys are its agents.
    ("set-silent", "['red', 'blue']", "['red', 'green']",
     " (it announces no agent ids: its agents are the keys of its sensor and action spaces)"),
    # A single-agent simulator: its spaces are not keyed by agent.
    ("set-on-grid", "['red', 'blue']", "[]",
     " (it announces no agent ids: its agents are the keys of its sensor and action spaces)"),
])
def test_a_team_unlike_its_simulator_is_refused_before_training(tmp_path, flow, members, agents, source):
    result, _ = run_flow(tmp_path, flow)
    error = result["error"]
    assert error is not None and error["type"] == "EnvValidationError"
    assert f"its members {members} are not the simulator's agents {agents}{source} (" in error["text"], error["text"]
    assert result["started"] == [] and result["saved"] == []


def test_a_group_whose_first_skill_is_outside_the_tree_trains_that_skill_first(tmp_path):
    result, _ = run_flow(tmp_path, "group")
    assert result["error"] is None, result["error"]
    assert result["started"] == ["hint", "mover"]
    assert result["saved"] == ["hint", "mover"]

    # A later run that trains 'mover' alone: 'hint' acts from its checkpoint.
    result, _ = run_flow(tmp_path, "group-without-hint")
    assert result["error"] is None, result["error"]
    assert result["started"] == ["mover"]


def test_a_training_order_that_retrains_a_group_s_first_skill_after_the_skill_it_feeds_warns(tmp_path):
    """Once 'hint' has a checkpoint, an order that trains it after 'mover' is
    taken: 'mover' trains against the earlier run's 'hint', and the run says so."""
    result, _ = run_flow(tmp_path, "group")
    assert result["error"] is None and result["saved"] == ["hint", "mover"], result["error"]

    result, log = run_flow(tmp_path, "group-late")
    assert result["error"] is None, result["error"]
    assert result["started"] == ["mover", "hint"]
    assert ("Skill 'mover' reads the output of skill 'hint' (SkillGroup('hint', 'mover')), which the agent's "
            "training order trains after it: 'mover' trains against the 'hint' of the earlier run (its checkpoint), "
            "which this run retrains afterwards.") in log, log[-4000:]
    assert log.count("which this run retrains afterwards") == 1


@pytest.mark.parametrize("flow, why", [
    ("group-late", "the agent's training order trains it after 'mover'"),
    ("group-without-hint", "the agent's training order does not train it"),
])
def test_a_training_order_that_trains_a_group_first_skill_too_late_is_refused_naming_it(tmp_path, flow, why):
    result, _ = run_flow(tmp_path, flow)
    error = result["error"]
    assert error is not None and error["type"] == "EnvValidationError"
    assert ("Skill 'mover' reads the output of skill 'hint' (SkillGroup('hint', 'mover')), so 'hint' must be "
            f"trained first: it has no checkpoint, and {why}. Put 'hint' in a batch of the agent's "
            "`training_order` before 'mover'") in error["text"], error["text"]
    assert result["started"] == [] and result["saved"] == []


def test_a_faulty_controller_under_a_learned_selector_stops_the_run_before_training(tmp_path):
    result, _ = run_flow(tmp_path, "controller")
    error = result["error"]
    assert error is not None and error["type"] == "EnvValidationError"
    assert "'steer'" in error["text"] and "KeyError: 'heading'" in error["text"], error["text"]
    assert result["started"] == [] and result["saved"] == []


def test_controllers_whose_hooks_are_plain_functions_pass_the_pre_check_and_train(tmp_path):
    """A controller per hook written as a plain def (and one with every hook
    plain, the controller of a controller-driven selector too), under a learned
    selector: the pre-check runs each as the processors do, and training runs them."""
    result, log = run_flow(tmp_path, "plain-controllers")
    assert result["error"] is None, log[-6000:]
    assert result["started"] == ["top"] and result["saved"] == ["top"]
    notes = [line.split() for line in (tmp_path / "hooks.log").read_text().splitlines()]
    pre_check = {(hook, kind) for hook, kind, pid in notes if int(pid) == result["pid"]}
    training = {(hook, kind) for hook, kind, pid in notes if int(pid) != result["pid"]}
    # Both kinds of every hook the pre-check and training call, in each.
    for hook in ("transform_sensors", "compute_action", "compute_termination"):
        for seen in (pre_check, training):
            assert {(hook, "plain"), (hook, "async")} <= seen, sorted(seen)


@pytest.mark.parametrize("flow, kind, member", [
    ("set-controller", "Coordinated set", "member 'green'"),
    ("population-controller", "Population", "entry 'green' (skill 'green_skill')"),
])
def test_a_controller_as_a_member_of_a_team_is_refused_before_ray_starts(tmp_path, flow, kind, member):
    result, _ = run_flow(tmp_path, flow)
    error = result["error"]
    assert error is not None and error["type"] == "ValueError", error
    assert error["text"].startswith(f"{kind} 'team': its {member} is a SkillController, but every member of a "
                                    "coordinated skill is an agent that learns a policy of its own"), error["text"]
    assert error["ray"] is False
    assert result["started"] == [] and result["saved"] == []


def test_the_runner_s_summary_of_its_first_batch_warns_of_no_overflow(tmp_path):
    """RLlib summarizes a runner's first batch (the mean of every column, the
    logits masked at the lowest float among them): no warning of that summary
    reaches the user's log."""
    result, log = run_flow(tmp_path, "walk")
    assert result["error"] is None and result["saved"] == ["walk"], log[-4000:]
    assert "RuntimeWarning" not in log and "overflow encountered" not in log, log[-4000:]
