"""Training that tells the truth, on the example agent with real Ray, RLlib and
simulator processes: a simulator fault is survived by a new simulator (one
killed, hung, failing a step or answering NaN in the middle of an episode, with
one and with four environments per runner, and a runner lost), a fault that
persists halts the run (and the README's main job exits non-zero) with the
fault itself as the cause, the previous checkpoint untouched and no simulator
left, and training stops once the curriculum is complete."""
import hashlib
import json
import os
import pickle
import re
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from tutor_helpers import GRID_SIM, run_config, start_manager, stop_manager  # noqa: E402

import orvanta_train  # noqa: E402
from orvanta_core.agent import SkillTeacher  # noqa: E402
from orvanta_core.telemetry import telemetry_historian  # noqa: E402
from orvanta_train.trainer.make_tutor import make_tutor  # noqa: E402

pytestmark = pytest.mark.ray

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
SIM_TESTS = ROOT / "tests" / "sim"
SRC = Path(orvanta_train.__file__).resolve().parents[1]
HALT = "An error occurred during training, halting..."

sys.path.insert(0, str(EXAMPLES))
import grid_reach_agent  # noqa: E402
import grid_reach_agent.agent as example  # noqa: E402

INIT = {"size": example.GRID_SIZE, "max_steps": example.MAX_STEPS}


@pytest.fixture(scope="module")
def example_by_value():
    """The runners of the session's Ray cannot import the example: send it by value."""
    import ray.cloudpickle

    modules = [grid_reach_agent, example, sys.modules[__name__]]
    for module in modules:
        ray.cloudpickle.register_pickle_by_value(module)
    yield
    for module in modules:
        ray.cloudpickle.unregister_pickle_by_value(module)


@pytest.fixture
def cycle_records(monkeypatch):
    """The data of the skill's cycle records, as the driver sends them."""
    sent = []
    real = telemetry_historian.sink

    def sink(**kw):
        if kw.get("category_sub") == "skill-training-cycle":
            sent.append(kw["data"])
        return real(**kw)

    monkeypatch.setattr(telemetry_historian, "sink", sink)
    return sent


def journal(work_dir):
    path = Path(work_dir) / "simulators" / "manager.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def left_running(work_dir, wait_s=10.0):
    """Simulators this run's manager started that still run."""
    pids = [e["pid"] for e in journal(work_dir) if e["event"] == "ready"]
    deadline = time.monotonic() + wait_s
    while any(pid_alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.1)
    return [p for p in pids if pid_alive(p)]


def train_example(ray, work_dir, init, cycles, teacher=None, batch=200):
    """The example skill trained by its skill trainer on `init`'s simulators."""
    manager, _ = start_manager(ray, GRID_SIM, init, work_dir)
    from unittest import mock

    with mock.patch.object(example, "ReachTeacher", teacher or example.ReachTeacher):
        agent = example.build_agent(training_cycles=cycles, train_batch_size=batch)
    skill = agent.get_node_by_name("reach")
    skill.set_checkpoint_directory(str(Path(work_dir) / "checkpoints" / "reach"))
    trainer = make_tutor(agent, skill, run_config(GRID_SIM, init, work_dir))
    try:
        trainer.train()
    finally:
        stop_manager(ray, manager)
    return trainer, skill


class TenStepEpisodes(example.ReachTeacher):
    """The example's teacher, with episodes of at most ten steps (the processor
    makes a new teacher for every episode)."""

    steps = 0

    async def compute_termination(self, obs, action):
        self.steps += 1
        return self.steps >= 10


def test_a_reset_the_simulator_refuses_once_is_asked_again_and_said_with_its_cycle(ray_local, example_by_value,
                                                                                   tmp_path, cycle_records, caplog):
    """The simulator's own error on a reset that passes: the reset is asked
    again (the simulator draws anew) and the run trains on, saying it once
    in the cycle that met it, rather than halting or restarting
    sub-environments."""
    with caplog.at_level("WARNING", logger="orvanta_train.trainer.tutor_core"):
        train_example(ray_local, tmp_path, dict(INIT, fail_on_reset=3), cycles=2, teacher=TenStepEpisodes)
    assert all(d["result"] is not None for d in cycle_records) and len(cycle_records) == 2
    said = [r.getMessage() for r in caplog.records if "the simulator refused" in r.getMessage()]
    assert len(said) == 1, said
    assert re.search(r"\] Cycle 1/2: scenario 1 of \d+ \(.*\): the simulator refused 1 of \d+ resets \(InjectedFault: "
                     r"injected failure on reset 3\); each was asked again$", said[0]), said
    # The environments' first simulators only: no new environment was built for the fault.
    created = [e["sim_id"] for e in journal(tmp_path) if e["event"] == "created"]
    assert len(created) <= 3, created


class AlwaysSucceeds(SkillTeacher):
    """Every step is a success, so every episode lasts one step and the
    curriculum moves on after 101 of them."""

    async def compute_success_criteria(self, obs, action):
        return True

    async def compute_reward(self, obs, action, sim_reward):
        return 1.0


def test_training_stops_after_the_cycle_in_which_the_curriculum_completes(ray_local, example_by_value, tmp_path,
                                                                        cycle_records, caplog):
    with caplog.at_level("INFO", logger="orvanta_train.trainer.tutor_core"):
        trainer, skill = train_example(ray_local, tmp_path, INIT, cycles=10, teacher=AlwaysSucceeds)

    # 200 one-step episodes a cycle: the runner's skill moves one scenario a
    # cycle, and masters the last in the cycle after it reached it.
    last = len(skill.get_scenarios()) - 1
    assert last >= 1
    expected = [(cycle, min(cycle + 1, last), cycle == last) for cycle in range(last + 1)]
    assert [(r["cycle"], r["scenario_idx"], r["is_done"]) for r in cycle_records] == expected
    assert f"[Skill][reach] has trained for {last + 1} cycles and has mastered every scenario!" in caplog.messages
    assert skill.is_done_training() and skill.get_scenarios_current_idx() == last
    assert (tmp_path / "checkpoints" / "reach" / "algorithm_state.pkl").exists()


# --- the README's main job -------------------------------------------------------------------

# Replaces a piece of the example, then runs the main job as the README does.
# Classes defined here are sent to the runners by value.
MAIN_JOB = """
import runpy, sys
sys.path[:0] = [{src!r}, {examples!r}]
import grid_reach_agent
import grid_reach_agent.agent as example

SIMULATORS = {{
    "reset": ("faulty_sims:FailsEveryReset", {{}}),
    # From an episode's first step: an episode the policy ends in one step
    # would end well and break the row.
    "step": ("faulty_sims:Faults", {{"faults": "raise", "fault_from_sim": 2, "fault_from_step": 1}}),
    "nan": ("faulty_sims:Faults", {{"faults": "nan", "fault_from_sim": 2}}),
}}
if {fault!r} in SIMULATORS:
    base = example.build_trainer_config
    simulator, init = SIMULATORS[{fault!r}]

    def build_trainer_config(**env_init):
        config = base(**env_init, **init)
        config.env.simulator = simulator
        return config

    grid_reach_agent.build_trainer_config = build_trainer_config
else:
    # In RLlib's runners only: a teacher that fails in every episode of the
    # pre-check stops the run before training.
    class FifthStepTeacher(example.ReachTeacher):
        steps = 0

        async def compute_reward(self, obs, action, sim_reward):
            import ray

            self.steps += 1
            if (self.steps == 5 and ray.get_runtime_context().worker.mode == ray.WORKER_MODE
                and ray.get_runtime_context().get_actor_id() is not None):
                raise RuntimeError("the teacher lost track on its fifth step")
            return await super().compute_reward(obs, action, sim_reward)

    example.ReachTeacher = FifthStepTeacher

sys.argv = ["train_grid_reach.py", "--cycles", "2"]
runpy.run_path({script!r}, run_name="__main__")
"""


def digest(directory):
    return {str(p.relative_to(directory)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(directory.rglob("*")) if p.is_file()}


@pytest.fixture(scope="module")
def good_checkpoint(ray_local, example_by_value, tmp_path_factory):
    """A checkpoint of the example skill from a training that went well."""
    work = tmp_path_factory.mktemp("good")
    train_example(ray_local, work, INIT, cycles=1)
    return work / "checkpoints" / "reach"


# A simulator whose every reset fails never gets here: the pre-check refuses
# it (tests/trainer/test_sim_process_edges_ray.py).
# A step the simulator fails in every episode is the scenario's fault, said
# in the attempt in which it persists (met in a row on two simulators); the
# others halt after the cycle's attempts.
@pytest.mark.parametrize("fault, cause, attempts", [
    ("step", r"orvanta_train\.env\.env_faults\.PersistingScenarioError: The simulator failed a step in \d+ "
             r"episodes in a row on scenario 1 of \d+ .*, on \d+ simulators, none ending well between them \(the "
             r"last: RuntimeError: the simulator lost its scene on step 1\): change the scenario or the simulator", ""),
    ("nan", r"ValueError: Non-finite reward from the simulator: nan \(skill 'reach', episode \d+, step \d+\)",
     " after 3 attempts"),
    ("teacher", "RuntimeError: the teacher lost track on its fifth step", " after 3 attempts"),
], ids=["step", "nan", "teacher"])
def test_a_persistent_fault_halts_the_main_job(good_checkpoint, tmp_path, fault, cause, attempts):
    import shutil

    checkpoint = tmp_path / "checkpoints" / "reach"
    shutil.copytree(good_checkpoint, checkpoint)
    before = digest(checkpoint)

    script = tmp_path / "main_job.py"
    script.write_text(MAIN_JOB.format(src=str(SRC), examples=str(EXAMPLES), fault=fault,
                                      script=str(EXAMPLES / "train_grid_reach.py")))
    # The simulator host finds the faulty simulator; the job starts a Ray of its own.
    env = dict(os.environ, PYTHONPATH=str(SIM_TESTS), RAY_ADDRESS="local")
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=600)
    out = proc.stdout + proc.stderr

    assert proc.returncode != 0, out[-4000:]
    assert f"Exception: {HALT}" in out, out[-4000:]
    # The cause, as the driver reports it: the failed cycle, with what failed
    # in the environment (not only in a runner's log).
    # No cycle completed: the earlier checkpoint is the one there, as it was,
    # and the cycle is counted on from those it holds.
    held = pickle.loads((checkpoint / "algorithm_state.pkl").read_bytes())["training_iteration"]
    reported = out[out.index(f"orvanta_train.trainer.trainer | Exception: [Skill][reach] Training cycle {held + 1} "
                             f"(1/2 of this run) could not be completed{attempts} (the checkpoint in "
                             f"'{checkpoint}' is left as it was, with its {held} cycle{'s' * (held != 1)}): "):]
    assert re.search(cause, reported[:reported.index("Traceback")]), reported[:4000]
    # The halting error's own cause is the fault itself, not Ray's or RLlib's wrappers of it.
    # (A note on the error may follow its line.)
    halting = re.search(r"(?m)^([^\n]*" + cause + r")\n(?:[^\n]+\n)*\nThe above exception was the direct cause of "
                        r"the following exception:\n\nTraceback[^\n]*\n(?:  [^\n]*\n)*Exception: " + re.escape(HALT),
                        out)
    assert halting, out[-4000:]
    assert "RayTaskError" not in halting.group(1) and "batch" not in halting.group(1)
    assert "Saving skill 'reach' checkpoint" not in out
    assert digest(checkpoint) == before
    assert left_running(tmp_path / "grid_reach_run") == []


# --- faults in the middle of an episode, survived ----------------------------------------------

SIM_FAULTS = ["kill", "stop", "raise", "nan"]

# The skill trained as a user does: Trainer(...).train(agent, cycles) on
# simulators that misbehave mid-episode, once each (tests/sim/faulty_sims.py).
SURVIVAL_JOB = """
import json, os, signal, sys
sys.path[:0] = [{src!r}, {examples!r}]
import grid_reach_agent.agent as example
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.trainer.trainer import Trainer

FAULT_DIR = {fault_dir!r}
SIM_FAULTS = {sim_faults!r}
KILL_RUNNER = {kill_runner!r}


class Teacher(example.ReachTeacher):
    # Once every simulator fault has struck, the runner's own process is
    # killed, once.
    async def compute_reward(self, obs, action, sim_reward):
        markers = [os.path.join(FAULT_DIR, f"{{i}}-{{f}}") for i, f in enumerate(SIM_FAULTS)]
        if KILL_RUNNER and all(os.path.exists(m) for m in markers):
            try:
                os.close(os.open(os.path.join(FAULT_DIR, "runner"), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            except FileExistsError:
                pass
            else:
                os.kill(os.getpid(), signal.SIGKILL)
        return await super().compute_reward(obs, action, sim_reward)


example.ReachTeacher = Teacher
agent = example.build_agent(training_cycles={cycles}, train_batch_size=200)
agent.get_node_by_name("reach").skill_config.resources.envs_per_worker = {envs}
config = example.build_trainer_config(faults=",".join(SIM_FAULTS), fault_dir=FAULT_DIR,
                                      fault_after_steps={after}, fault_from_sim=2).model_dump()
config["env"]["simulator"] = "faulty_sims:Faults"
config["active_working_directory"] = os.getcwd()

cycles = []
real_sink = telemetry_historian.sink

def sink(**kw):
    if kw.get("category_sub") == "skill-training-cycle":
        result = kw["data"]["result"]
        cycles.append(None if result is None else result["num_env_steps_sampled_this_iter"])
    return real_sink(**kw)

telemetry_historian.sink = sink
trainer = Trainer(config)
try:
    trainer.train(agent, {cycles})
finally:
    trainer.close()
with open("result.json", "w") as f:
    json.dump({{"cycles": cycles, "checkpoint": agent.get_node_by_name("reach").get_checkpoint_directory()}}, f)
"""


@pytest.mark.parametrize("envs, after, cycles, kill_runner", [
    # One environment (a cycle is 200 steps of its simulator): the faults
    # strike one after another from the middle of the first cycle, an
    # episode apart, then the runner dies.
    (1, 150, 3, True),
    # Four (each simulator takes 50 steps a cycle): the faults strike from
    # the second cycle on, in several simulators at once.
    (4, 60, 3, False),
], ids=["1 env", "4 envs"])
def test_training_survives_simulators_that_fail_mid_episode(tmp_path, envs, after, cycles, kill_runner):
    faults = tmp_path / "faults"
    faults.mkdir()
    script = tmp_path / "survival_job.py"
    script.write_text(SURVIVAL_JOB.format(src=str(SRC), examples=str(EXAMPLES), fault_dir=str(faults),
                                          sim_faults=SIM_FAULTS, kill_runner=kill_runner, envs=envs, after=after,
                                          cycles=cycles))
    # A hung simulator is given up on after 3 s.
    env = dict(os.environ, PYTHONPATH=str(SIM_TESTS), RAY_ADDRESS="local", ORVANTA_SIM_REQUEST_TIMEOUT_S="3")
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=600)
    out = proc.stdout + proc.stderr
    assert proc.returncode == 0, out[-6000:]

    # Every fault struck: a simulator killed, one hung past the time-out,
    # a step that failed, a NaN reward (and the runner's process killed).
    struck = sorted(p.name for p in faults.iterdir())
    assert struck == sorted([f"{i}-{f}" for i, f in enumerate(SIM_FAULTS)] + (["runner"] if kill_runner else []))
    # Every cycle completed with a full batch; the checkpoint was saved (the
    # export refuses weights that are not finite).
    result = json.loads((tmp_path / "result.json").read_text())
    assert len(result["cycles"]) == cycles and all(steps is not None and steps >= 200 for steps in result["cycles"])
    assert "Saving skill 'reach' checkpoint" in out
    assert os.path.exists(os.path.join(result["checkpoint"], "algorithm_state.pkl"))
    if kill_runner:
        assert "[Skill][reach] Environment runner(s) 1 recreated and back in service after" in out
    # No attempt failed, but the one that lost its runner; no retry failed.
    assert "has no attribute" not in out and "retry counter 1 / 3" not in out
    assert ("retry counter 0 / 3" in out) is kill_runner
    # A new simulator for each fault but the simulator's own error on a step,
    # which ends the episode on the simulator that said it (the pre-check's
    # first, then each environment's), and none left running.
    created = [e for e in journal(tmp_path) if e["event"] == "created"]
    assert len(created) >= 1 + envs + len(SIM_FAULTS) - 1 + (envs if kill_runner else 0)
    assert left_running(tmp_path) == []


# --- what the checkpoint place keeps of a run ---------------------------------------------------

# The example skill trained as a user does, into a place that the case sets
# up; the disk fills up (or the parent turns immutable) once the run has
# taken its place and probed it, before Ray starts.
PLACE_JOB = """
import os, subprocess, sys
sys.path[:0] = [{src!r}, {examples!r}]
import grid_reach_agent.agent as example
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.trainer.trainer import Trainer

CASE, DIRECTORY, CYCLES = {case!r}, {directory!r}, {cycles!r}
MARKER = {marker!r}


class Teacher(example.ReachTeacher):
    # In the runners: once the driver has seen the second cycle, every episode fails.
    async def compute_reward(self, obs, action, sim_reward):
        if os.path.exists(MARKER):
            raise RuntimeError("the teacher lost track in the third cycle")
        return await super().compute_reward(obs, action, sim_reward)


class Run(Trainer):
    async def init(self, agent, train_cycles):
        if CASE == "full disk":
            fd = os.open(os.path.join(DIRECTORY, "filler"), os.O_CREAT | os.O_WRONLY)
            try:
                while True:
                    os.write(fd, bytes(65536))
            except OSError:
                pass
            os.close(fd)
        elif CASE == "immutable parent":
            subprocess.run(["chattr", "+i", DIRECTORY], check=True, timeout=60)
        return await super().init(agent, train_cycles)


real_sink = telemetry_historian.sink


def sink(**kw):
    if kw.get("category_sub") == "skill-training-cycle" and kw["data"]["cycle"] == 1:
        open(MARKER, "w").close()
    return real_sink(**kw)


telemetry_historian.sink = sink
example.ReachTeacher = Teacher
agent = example.build_agent(training_cycles=CYCLES, train_batch_size=200)
agent.get_node_by_name("reach").set_checkpoint_directory(DIRECTORY)
config = example.build_trainer_config().model_dump()
config["active_working_directory"] = os.getcwd()
trainer = Run(config)
try:
    trainer.train(agent, CYCLES)
finally:
    trainer.close()
"""


@pytest.fixture
def small_disk(tmp_path):
    """A 3 MB file system of its own (tmpfs), or else a directory that the job
    makes immutable: either way the saves fail, and nothing else does."""
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", str(disk)],
                      capture_output=True, timeout=60).returncode == 0:
        yield disk, "full disk"
        subprocess.run(["umount", "-l", str(disk)], check=True, timeout=60)
    else:
        if subprocess.run(["chattr", "-i", str(disk)], capture_output=True, timeout=60).returncode != 0:
            pytest.skip("neither a tmpfs can be mounted nor a directory made immutable here")
        yield disk, "immutable parent"
        subprocess.run(["chattr", "-i", str(disk)], check=True, timeout=60)


def run_place_job(tmp_path, case, directory, cycles):
    script = tmp_path / "place_job.py"
    script.write_text(PLACE_JOB.format(src=str(SRC), examples=str(EXAMPLES), case=case, directory=str(directory),
                                       cycles=cycles, marker=str(tmp_path / "halt-now")))
    env = dict(os.environ, PYTHONPATH=str(SIM_TESTS), RAY_ADDRESS="local")
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=600)
    return proc.returncode, proc.stdout + proc.stderr


def test_a_halted_run_keeps_its_last_completed_cycle(good_checkpoint, tmp_path):
    """Two cycles complete, the third fails in every attempt: the checkpoint
    holds the second (never the failed attempts' state), and the halting
    error says so."""
    place = tmp_path / "ck" / "reach"
    shutil.copytree(good_checkpoint, place)
    earlier = pickle.loads((place / "algorithm_state.pkl").read_bytes())["training_iteration"]
    code, out = run_place_job(tmp_path, "halt", tmp_path / "ck", 3)
    assert code != 0 and f"Exception: {HALT}" in out, out[-4000:]
    # Counted as the checkpoint counts: on from the cycles it was resumed from.
    assert (f"Exception: [Skill][reach] Training cycle {earlier + 3} (3/3 of this run) could not be completed after 3 "
            f"attempts (the checkpoint in '{place}' holds {earlier + 2} cycles (2 of them from this run)): ") in out, \
        out[-4000:]
    assert "the teacher lost track in the third cycle" in out
    assert "Saving skill 'reach' checkpoint" not in out  # the cycles' saves log at debug level
    assert f"[Skill][reach] Not saving the state of the failed training (" in out  # at close
    state = pickle.loads((place / "algorithm_state.pkl").read_bytes())
    assert state["training_iteration"] == earlier + 2  # resumed, then two cycles
    assert sorted(os.listdir(tmp_path / "ck")) == ["reach"]  # no save left half-done beside it
    assert left_running(tmp_path) == []


def test_a_save_that_fails_names_its_place_and_keeps_the_previous_checkpoint(good_checkpoint, tmp_path, small_disk):
    disk, case = small_disk
    place = disk / "reach"
    shutil.copytree(good_checkpoint, place)
    before = digest(place)
    code, out = run_place_job(tmp_path, case, disk, 1)
    assert code != 0 and f"Exception: {HALT}" in out, out[-4000:]
    errno = "[Errno 28] No space left on device" if case == "full disk" else "[Errno 1] Operation not permitted"
    failed = re.search(rf"(?:OSError|PermissionError): \[Skill\]\[reach\] The save into '{re.escape(str(place))}' failed: "
                       rf"{re.escape(errno)}[^\n]*; the checkpoint there is left as it was\n", out)
    assert failed, out[-4000:]
    assert "training failed" not in out
    assert f"[Skill][reach] Not saving the checkpoint again: [Skill][reach] The save into '{place}' failed" in out
    assert digest(place) == before
    assert left_running(tmp_path) == []


def test_a_place_holding_only_a_users_files_is_trained_into_from_scratch(tmp_path):
    place = tmp_path / "ck" / "reach"
    place.mkdir(parents=True)
    (place / ".gitkeep").write_text("")
    (place / "notes.txt").write_text("mine")
    code, out = run_place_job(tmp_path, "files", tmp_path / "ck", 1)
    assert code == 0, out[-4000:]
    assert (f"[Skill][reach] No checkpoint in '{place}', only files of its own (.gitkeep, notes.txt), which the "
            "checkpoint keeps. Starting from scratch.") in out
    # The user's files are never the save's: it leaves them where they are and names none of them.
    assert "Kept in the new checkpoint" not in out
    assert (place / "notes.txt").read_text() == "mine" and (place / ".gitkeep").exists()
    assert (place / "rllib_checkpoint.json").exists()
