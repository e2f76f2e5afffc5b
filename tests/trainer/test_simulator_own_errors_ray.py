"""A simulator's own errors (a reset it refuses for the episode's draw, a
step it answers with an error) as a user meets them, with real Ray, RLlib
and simulator processes: one that comes now and then is counted and said
once per scenario and cycle, and training goes on; one that persists on a
scenario halts the run once, naming the scenario and what to change, with no
Ray traceback and no runner rebuilt. A team's simulator lost during a step
is said in one WARNING, as a single skill's is."""
import os
import re
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import grid_reach_driver, run_case  # noqa: E402

pytestmark = pytest.mark.ray


# The README's draw: a start equal to the target is refused, one reset in three.
DRAW = {"start": [2, 2], "target": [{"uniform": [1, 3]}, 2]}
# A draw that can only give the start.
ALWAYS = {"start": [2, 2], "target": [{"uniform": [2, 2]}, 2]}

RUN = grid_reach_driver("""
class Teacher(example.ReachTeacher):
    # Every step succeeds: the curriculum moves once an environment has
    # counted 100 successes.
    async def compute_success_criteria(self, obs, action):
        return True


example.ReachTeacher = Teacher
agent = example.build_agent(training_cycles=case["cycles"], train_batch_size=128)
agent.get_node_by_name("reach").skill_config.resources.workers = case["workers"]
""")

TEAM = f"""
import json, os, sys
from coordinated_agents import trainer_config, team_agent

with open("driver.pid", "w") as f:
    f.write(str(os.getpid()))

config = trainer_config("team", os.getcwd())
config["env"]["simulator"] = "faulty_sims:TeamKilledOnce"
os.makedirs("kill", exist_ok=True)
config["env"]["init"].update({{"kill_dir": os.path.abspath("kill"), "kill_after_steps": 30, "kill_from_sim": 1}})
agent = team_agent(os.path.abspath("checkpoints/team"))
from orvanta_train.trainer.trainer import Trainer
trainer = Trainer(config)
try:
    trainer.train(agent, 4)
    print("TRAINED")
finally:
    trainer.close()
"""

TRACEBACKS = ("Traceback", "actor_manager", "taking actor", "Trying to restart sub-environment",
              "multi_agent_env.py")


def run(tmp_path, case, body=RUN):
    # RLlib's lines for a runner that Ray's memory monitor killed (the machine
    # short of memory) are the runner-loss road's, not the fault's: `own` leaves them out.
    _, log, result, own = run_case(tmp_path / "work", body, case)
    print(f"{len(log.splitlines())} log lines, {sum('Traceback' in line for line in log.splitlines())} tracebacks")
    return log, result, own


def warnings_of(log, pattern):
    return [line for line in log.splitlines() if "WARNING" in line and re.search(pattern, line)]


# case -> (what the run is given, the warning it says per cycle where the error passes)
PASSING = {
    "a draw refused now and then": (
        {"scenarios": [{"target": [3, 3]}, DRAW, {"target": [1, 1]}], "workers": 2, "cycles": 10},
        r"scenario 2 of 3 \(.*\): the simulator refused (\d+) of (\d+) resets \(ValueError: scenario start and "
        r"target of 'agent' coincide: \[2.*this episode's draw.*\); each was drawn again"),
    "a step failing now and then": (
        {"scenarios": [{"target": [3, 3]}, {"target": [2, 2]}, {"target": [1, 1]}], "workers": 2, "cycles": 10,
         "simulator": "faulty_sims:DivergesOnScenario", "init": {"diverge_target": [2, 2], "diverge_every": 9}},
        r"scenario 2 of 3 \(.*\): the simulator's step failed in (\d+) of (\d+) episodes \(RuntimeError: solver "
        r"diverged on this map\); each of them ended there"),
}


@pytest.mark.parametrize("case", list(PASSING))
def test_a_simulator_error_that_passes_is_counted_once_per_cycle_and_training_goes_on(tmp_path, case):
    given, said = PASSING[case]
    log, result, own = run(tmp_path, given)
    assert result.get("error") is None, log[-6000:]
    # Past the scenario that errs now and then.
    assert max(c["scenario"] for c in result["cycles"]) >= 2 or "mastered every scenario" in log, result["cycles"]
    lines = warnings_of(log, said)
    assert lines, log[-6000:]
    for line in lines:
        failed, of = map(int, re.search(said, line).groups())
        assert 0 < failed <= of, line
    # Once per cycle: never two lines of one cycle for the scenario.
    per_cycle = [re.search(r"Cycle (\d+)/", line).group(1) for line in lines]
    assert len(per_cycle) == len(set(per_cycle)), lines
    for word in TRACEBACKS:
        assert word not in own, (word, own[-6000:])


# case -> (what the run is given, what the halt names)
PERSISTING = {
    "a draw refused on every retry, 2 runners": (
        {"scenarios": [{"target": [3, 3]}, ALWAYS, {"target": [1, 1]}], "workers": 2, "cycles": 10},
        ["scenario 2 of 3", "'reach'", "coincide", "the scenario's draw ranges or the simulator"]),
    "a draw refused on every retry, 3 runners": (
        {"scenarios": [{"target": [3, 3]}, ALWAYS, {"target": [1, 1]}], "workers": 3, "cycles": 10},
        ["scenario 2 of 3", "'reach'", "coincide", "the scenario's draw ranges or the simulator"]),
    "a step failing on every episode of a scenario": (
        {"scenarios": [{"target": [3, 3]}, {"target": [2, 2]}], "workers": 2, "cycles": 10,
         "simulator": "faulty_sims:DivergesOnScenario", "init": {"diverge_target": [2, 2]}},
        ["scenario 2 of 2", "'reach'", "RuntimeError: solver diverged on this map", "{'target': [2, 2]}",
         "the scenario or the simulator"]),
}


@pytest.mark.parametrize("case", list(PERSISTING))
def test_a_simulator_error_that_persists_on_a_scenario_halts_once_naming_what_to_change(tmp_path, case):
    given, named = PERSISTING[case]
    log, result, own = run(tmp_path, given)
    assert result.get("error"), log[-6000:]
    error = "\n".join(result["error"])
    for words in named:
        assert words in error, (words, error)
    # Within the cycle that met it: no cycle completed on scenario 2 (the
    # record of the cycle that moves there names it already).
    moved = next(i for i, c in enumerate(result["cycles"]) if c["scenario"] >= 1)
    assert not [c for c in result["cycles"][moved + 1:] if c["done"]], result["cycles"]
    # A rerun would meet it again: never told to run again as if it resumed.
    assert "run the same script again" not in error and "run the same script again" not in log, error
    # Said once, at ERROR, by the package; no Ray traceback, no runner rebuilt.
    assert len([line for line in log.splitlines() if "ERROR" in line and "scenario 2 of" in line]) == 1, log[-6000:]
    for word in TRACEBACKS:
        assert word not in own, (word, own[-6000:])


def test_a_team_simulator_lost_during_a_step_is_said_in_one_warning(tmp_path):
    log, _, own = run(tmp_path, {}, body=TEAM)
    assert "TRAINED" in log, log[-6000:]
    assert (tmp_path / "work" / "kill" / "killed").exists()
    lost = [line for line in log.splitlines() if "WARNING" in line and "was lost" in line]
    assert len(lost) == 1, log[-6000:]
    for word in TRACEBACKS:
        assert word not in own, (word, own[-6000:])
