"""Whose fault a failure is, as a user meets it, with real Ray, RLlib and
simulator processes: an action the teacher gives that the simulator cannot
take is the teacher's; a simulator's own error is told by its host, whatever
its class is called; the pre-check judges a step that fails now and then as
training does; and each line about the simulator's errors names its cycle
and says a halt once."""
import os
import re
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import grid_reach_driver, run_case  # noqa: E402

pytestmark = pytest.mark.ray


RUN = grid_reach_driver("""
import numpy as np
actions = [0]


class Teacher(example.ReachTeacher):
    async def compute_success_criteria(self, obs, action):
        # "always": every step succeeds, and the curriculum moves on.
        return True if case.get("success") == "always" else await super().compute_success_criteria(obs, action)

    async def transform_action(self, obs, action):
        actions[0] += 1
        if case.get("none_after") and actions[0] > case["none_after"]:
            return  # a branch without its return
        return action


example.ReachTeacher = Teacher
agent = example.build_agent(training_cycles=case["cycles"], train_batch_size=128)
if case.get("selector"):
    # "reach" chooses between two controllers; its teacher's transform_action
    # maps the choice, the chosen controller gives the simulator's action.
    import ray
    from orvanta_core.agent import Agent, Controller, SkillController, SkillSelector

    def in_runner():
        return (ray.is_initialized() and ray.get_runtime_context().worker.mode == ray.WORKER_MODE
                and ray.get_runtime_context().get_actor_id() is not None)

    def late(value):
        # Past the 60th call in a runner (the pre-check's episodes run in the driver).
        if in_runner():
            actions[0] += 1
            if actions[0] > 60:
                return value
        return None

    class Along(Controller):
        axis = 0

        async def compute_action(self, sensors, previous_action):
            delta = np.asarray(sensors["target"]) - np.asarray(sensors["position"])
            move = (3 if delta[0] > 0 else 2) if self.axis == 0 else (0 if delta[1] > 0 else 1)
            if case["selector"] == "child gives None" and late(True) and self.axis == 1:
                return None
            return move

    class AlongY(Along):
        axis = 1

    class Chooser(example.ReachTeacher):
        async def transform_action(self, obs, action):
            wrong = {"None": (None,), "outside": (7,)}.get(case["selector"])
            if wrong and late(True):
                return wrong[0]
            # The child that moves along an axis still to walk.
            delta = np.asarray(obs["offset"]).reshape(-1)
            return 0 if delta[0] else 1

    reach = agent.get_node_by_name("reach")
    agent = Agent("grid_reach", sensors=agent.sensors, perceptors=agent.perceptors,
                  nodes=[SkillController("along_x", controller=Along), SkillController("along_y", controller=AlongY),
                         SkillSelector("reach", children=["along_x", "along_y"], impl=Chooser,
                                       scenarios=reach.get_scenarios(), skill_config=reach.skill_config)],
                  top_skill="reach")
agent.get_node_by_name("reach").skill_config.resources.workers = case["workers"]
""")

TRACEBACKS = ("Traceback", "actor_manager", "taking actor", "Trying to restart sub-environment")


def run(work, case):
    # RLlib's lines for a runner that Ray's memory monitor killed (the machine
    # short of memory) are the runner-loss road's, not the fault's: `own` leaves them out.
    _, log, result, own = run_case(work, RUN, case)
    return log, result.get("error"), own


def lines_with(log, level, pattern):
    return [line for line in log.splitlines() if level in line and re.search(pattern, line)]


def trains_with_one_warning_a_cycle(log, error, said):
    assert error is None, log[-6000:]
    lines = lines_with(log, "WARNING", said)
    assert lines, log[-6000:]
    cycles = [re.search(r"\] Cycle (\d+)", line).group(1) for line in lines]
    assert len(cycles) == len(set(cycles)), lines
    assert not lines_with(log, "ERROR", said), log[-6000:]


def a_teacher_action_of_none_is_the_teachers(log, error, _):
    assert error, log[-6000:]
    said = "\n".join(error)
    assert "`transform_action` of skill 'reach' returned None" in said, said
    assert re.search(r"returned None at step \d+; expected an action of the simulator's action space", said), said
    assert "change the scenario or the simulator" not in log + said, log[-6000:]


def a_selectors_wrong_action_is_its_code_fault(log, error, said):
    # Named with the hook, the skill (and the chosen child) and the step, as
    # the skill's code fault it is; never laid on the simulator or scenario.
    assert error, log[-6000:]
    text = "\n".join(error)
    assert re.search(said, text), text
    assert "change the scenario or the simulator" not in log + text, log[-6000:]
    assert "the simulator's step failed" not in log, log[-6000:]


def the_precheck_warns_and_training_runs(log, error, said):
    assert error is None, log[-6000:]
    assert "training does not start" not in log, log[-6000:]
    warned = lines_with(log, "WARNING", r"Validation of skill 'reach'.*" + said)
    assert len(warned) == 1, log[-6000:]
    assert lines_with(log, "INFO", r"Training \(2/2\)"), log[-6000:]


def the_halt_is_said_once(log, error, said):
    assert error, log[-6000:]
    assert said in "\n".join(error)
    assert len([line for line in log.splitlines() if said in line]) == 1, log[-6000:]
    assert lines_with(log, "WARNING", r"Not saving the state of the failed training"), log[-6000:]


# case -> (what the run is given, what to find, how to judge the run)
CASES = {
    "a teacher giving None past its 60th action": (
        {"scenarios": [{"target": [2, 2]}], "workers": 1, "cycles": 3, "none_after": 60},
        None, a_teacher_action_of_none_is_the_teachers),
    "a selector's teacher choosing None past its 60th action": (
        {"scenarios": [{"target": [2, 2]}], "workers": 1, "cycles": 3, "selector": "None"},
        r"`transform_action` of skill 'reach' returned None at step \d+; expected the position of one of its 2 "
        r"children", a_selectors_wrong_action_is_its_code_fault),
    "a selector's teacher choosing outside its children past its 60th action": (
        {"scenarios": [{"target": [2, 2]}], "workers": 1, "cycles": 3, "selector": "outside"},
        r"`transform_action` of skill 'reach' returned 7 at step \d+; expected the position of one of its 2 "
        r"children", a_selectors_wrong_action_is_its_code_fault),
    "a selector's chosen child giving None past its 60th action": (
        {"scenarios": [{"target": [2, 2]}], "workers": 1, "cycles": 3, "selector": "child gives None"},
        r"`compute_action` of skill 'along_y', the child that selector 'reach' chose, returned None at step \d+; "
        r"expected an action of the simulator's action space", a_selectors_wrong_action_is_its_code_fault),
    "a simulator's ProtocolError one step in 10": (
        {"scenarios": [{"target": [2, 2]}], "workers": 2, "cycles": 3,
         "simulator": "faulty_sims:RaisesProtocolError", "init": {"protocol_error_every": 10}},
        r"the simulator's step failed in \d+ of \d+ episodes \(ProtocolError: <ProtocolError for "
        r"solver.local/step: 503 solver busy>\)", trains_with_one_warning_a_cycle),
    "a step failing at step 2 of a simulator's first six episodes": (
        {"scenarios": [{"target": [2, 2]}], "workers": 1, "cycles": 2,
         "simulator": "faulty_sims:FailsWhileWarming", "init": {"warm_episodes": 6, "warm_step": 2}},
        # (up to 6: an episode that ends on its first step fails none)
        r"the simulator's step failed in [1-6] of \d+ episodes .*\(RuntimeError: still warming up",
        the_precheck_warns_and_training_runs),
    "a scenario failing every step": (
        {"scenarios": [{"target": [3, 3]}, {"target": [2, 2]}], "workers": 2, "cycles": 10, "success": "always",
         "simulator": "faulty_sims:DivergesOnScenario", "init": {"diverge_target": [2, 2]}},
        "none ending well between them", the_halt_is_said_once),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_fault_is_laid_where_it_belongs_and_said_once(tmp_path, case):
    given, said, judge = CASES[case]
    log, error, own = run(tmp_path / "work", given)
    judge(log, error, said)
    if given.get("none_after") or given.get("selector"):
        return  # the skill's code fault, raised in a runner as any of its faults is
    for word in TRACEBACKS:
        assert word not in own, (word, own[-6000:])


def test_a_resumed_runs_line_on_the_simulators_errors_names_its_cycle_as_the_progress_line_does(tmp_path):
    case = {"scenarios": [{"target": [2, 2]}], "workers": 1, "cycles": 2,
            "simulator": "faulty_sims:DivergesOnScenario", "init": {"diverge_target": [2, 2], "diverge_every": 20}}
    run(tmp_path / "work", case)
    log, error, _ = run(tmp_path / "work", case)
    assert error is None, log[-6000:]
    progress = [re.search(r"Training \((cycle \d+, \d+/2 of this run)\)", line)
                for line in lines_with(log, "INFO", r"Training \(")]
    assert progress and all(progress), log[-6000:]
    errors = lines_with(log, "WARNING", r"\] Cycle .*the simulator's step failed in")
    assert errors, log[-6000:]
    named = {m.group(1) for m in progress}
    for line in errors:
        label = re.search(r"\] Cycle (.*?): scenario", line).group(1)
        assert "cycle " + label in named, (line, named)
