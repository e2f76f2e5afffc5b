"""Whose fault a simulator's own error is when it persists, as a user meets
it with real Ray, RLlib and simulator processes: one simulator gone bad is
replaced and the run trains on; a scenario on which every step fails halts
the run in the cycle that first meets it, whatever the runners and
environments, with no cycle completed on it and the halt said once."""
import os
import re
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import grid_reach_driver, run_case  # noqa: E402

pytestmark = pytest.mark.ray


RUN = grid_reach_driver("""
if case.get("every_step_succeeds"):
    class Teacher(example.ReachTeacher):
        # The curriculum moves once an environment has counted 100 successes.
        async def compute_success_criteria(self, obs, action):
            return True

    example.ReachTeacher = Teacher
agent = example.build_agent(training_cycles=case["cycles"], train_batch_size=128)
resources = agent.get_node_by_name("reach").skill_config.resources
resources.workers = case["workers"]
resources.envs_per_worker = case["envs"]
resources.remote_worker_envs = case.get("remote", False)
""")

# Words of RLlib's when an error reaches it from an environment or a runner.
TRACEBACKS = ("actor_manager", "taking actor", "Trying to restart sub-environment", "multi_agent_env.py")


def run(tmp_path, case):
    # A runner that Ray's memory monitor killed (the machine short of memory,
    # whoever held it) is lost and recovered whatever the simulators do: its
    # lines are the runner-loss road's, not this error's; `own` leaves them out.
    code, log, result, own = run_case(tmp_path / "work", RUN, case)
    return code, log, result.get("cycles", []), own


# The second scenario's every step fails; the first trains.
FAILING = {"scenarios": [{"target": [3, 3]}, {"target": [2, 2]}], "every_step_succeeds": True, "cycles": 16,
           "simulator": "faulty_sims:DivergesOnScenario", "init": {"diverge_target": [2, 2]}}

# case -> what the run is given, and whether it halts on the scenario
CASES = {
    "the first simulator gone bad at its 50th step": (
        {"scenarios": [{"target": [2, 2]}], "workers": 1, "envs": 1, "cycles": 3,
         "simulator": "faulty_sims:GoesBad", "init": {"bad_dir": "bad", "bad_after_steps": 50}}, False),
    "a scenario failing every step, 2 runners x 4 environments": (dict(FAILING, workers=2, envs=4), True),
    "a scenario failing every step, 2 runners x 4 remote environments": (
        dict(FAILING, workers=2, envs=4, remote=True), True),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_persisting_simulator_error_is_laid_on_the_simulator_or_the_scenario(tmp_path, case):
    given, halts = CASES[case]
    code, log, cycles, own = run(tmp_path, given)
    errors = [line for line in log.splitlines() if "ERROR" in line]
    if not halts:
        assert code == 0, log[-6000:]
        assert [c["done"] for c in cycles] == [True] * given["cycles"], (cycles, log[-6000:])
        bad = (tmp_path / "work" / "bad" / "bad").read_text()
        # The bad simulator was let go of, saying why, and a new one took over.
        replaced = [line for line in log.splitlines() if "WARNING" in line and bad in line
                    and "the environment goes on with simulator" in line]
        assert len(replaced) == 1, log[-6000:]
        assert "the physics engine died" in replaced[0], replaced
        assert not [line for line in errors if "scenario" in line], log[-6000:]
    else:
        assert code != 0, log[-6000:]
        halt = [line for line in errors if "scenario 2 of 2" in line]
        # Said once, at ERROR, naming the scenario, the simulator's error and
        # on how many simulators it came.
        assert len(halt) == 1, log[-6000:]
        assert "RuntimeError: solver diverged on this map" in halt[0], halt
        assert "{'target': [2, 2]}" in halt[0] and "'reach'" in halt[0], halt
        assert re.search(r"on ([2-9]|\d\d+) simulators", halt[0]), halt
        # Within the cycle that first met it: none completed on scenario 2
        # (the record of the cycle that moves there names it already).
        moved = next(i for i, c in enumerate(cycles) if c["scenario"] >= 1)
        assert not [c for c in cycles[moved + 1:] if c["done"]], cycles
    for word in TRACEBACKS:
        assert word not in own, (word, own[-6000:])
