"""What is a lost simulator and what is not, as a user meets it: the example
agent trained by Trainer(...).train in a script of its own, with real Ray,
RLlib and simulator processes. An error of the user's code while the
environment is built is named at once, with no simulator taken for lost; a
simulator lost on a curriculum move in the middle of an episode is replaced,
the episode ends as lost (not on the new simulator's "reset must be called
before step") and training goes on."""
import json
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import EXAMPLES, SIM_TESTS, SRC, run_driver  # noqa: E402

pytestmark = pytest.mark.ray

CYCLES = 4

RUN = f"""
import json, os, sys, time
sys.path.insert(0, {str(EXAMPLES)!r})
import grid_reach_agent.agent as example
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.trainer.trainer import Trainer

case = json.loads(sys.argv[1])
ARM_DIR = os.path.abspath("arm")
os.makedirs(ARM_DIR)
# Many scenarios, so the curriculum keeps moving.
example.SCENARIOS = [{{"target": [x, y]}} for x in range(1, 4) for y in range(1, 4)]


class Teacher(example.ReachTeacher):
    # Each episode (a teacher of its own) succeeds on its 5th step, and only
    # then ends: 110 successes in a runner's 552 steps of a cycle, so the
    # curriculum moves after every cycle, and each of the first 4 cycles
    # ends in the middle of an episode (552 * k is no multiple of 5).
    steps = 0

    async def compute_success_criteria(self, obs, action):
        self.steps += 1
        return self.steps == 5


class ReadsItsTable(Teacher):
    def __init__(self):
        with open(os.path.abspath("reach_table.npz"), "rb") as f:
            self.table = f.read()


example.ReachTeacher = ReadsItsTable if case["teacher"] == "reads a missing file" else Teacher
agent = example.build_agent(training_cycles={CYCLES}, train_batch_size=1104)
agent.get_node_by_name("reach").skill_config.resources.workers = 2
init = case.get("init", {{}})
if init:
    init["arm_dir"] = ARM_DIR
config = example.build_trainer_config(**init).model_dump()
if case.get("simulator"):
    config["env"]["simulator"] = case["simulator"]
config["active_working_directory"] = os.path.abspath("run")
real_sink = telemetry_historian.sink


def sink(**kw):
    # Armed once the first cycle is done: the next curriculum move strikes.
    if kw.get("category_sub") == "skill-training-cycle":
        open(os.path.join(ARM_DIR, "armed"), "w").close()
    return real_sink(**kw)


telemetry_historian.sink = sink
trainer = Trainer(config)
started = time.monotonic()
try:
    trainer.train(agent, {CYCLES})
    print("TRAINED")
finally:
    print("SECONDS", round(time.monotonic() - started, 1))
    trainer.close()
"""

# case -> (what the run is given, whether it trains, lines the log holds, lines it never holds)
CASES = {
    "a teacher's missing file": (
        {"teacher": "reads a missing file"}, False,
        ["FileNotFoundError: [Errno 2] No such file or directory", "reach_table.npz"],
        ["was lost", "taking another"]),
    "a simulator lost on a curriculum move mid-episode": (
        {"teacher": "always succeeds", "simulator": "faulty_sims:FailsOnScenarioEndless",
         "init": {"fault": "exit", "strike_on": "move"}}, True,
        ["was lost during 'set_scenario'"],
        ["reset must be called before step", "retry counter", "runners were lost"]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_only_the_simulators_own_losses_are_losses(tmp_path, case):
    given, trains, said, unsaid = CASES[case]
    work = tmp_path / "work"
    done = run_driver(work, RUN, json.dumps(given), timeout=900, check=False,
                      env_vars={"PYTHONPATH": os.pathsep.join([str(SIM_TESTS), str(SRC)]), "RAY_ADDRESS": "local"})
    log = done.stdout + done.stderr
    (tmp_path / "out.txt").write_text(log)
    assert ("TRAINED" in done.stdout) is trains and (done.returncode == 0) is trains, log[-6000:]
    for line in said:
        assert line in log, (line, log[-6000:])
    for line in unsaid:
        assert line not in log, (line, log[-6000:])
    simulators = sorted(p.name for p in (work / "run" / "simulators").rglob("sim-*.log"))
    seconds = float(done.stdout.split("SECONDS")[1].split()[0])
    print(f"{case}: {seconds} s, {len(simulators)} simulators started")
    if not trains:
        # The pre-check's one environment, its one simulator: none started for nothing.
        assert len(simulators) == 1, simulators
