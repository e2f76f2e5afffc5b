"""Lost environment runners, with real Ray, RLlib and simulator processes: the
example agent trained by Trainer(...).train with two runners, whose processes
are SIGKILLed mid-cycle (and a simulator mid-episode), trains every cycle on
its first attempt; a teacher that fails once costs one attempt, named by its
own error; runners lost again and again halt the run saying so."""
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

import orvanta_train

pytestmark = pytest.mark.ray

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
HERE = Path(__file__).resolve().parent
SRC = Path(orvanta_train.__file__).resolve().parents[1]
HALT = "An error occurred during training, halting..."

# Errors of a batch built from a half-recorded episode.
MALFORMED = ["could not be broadcast together", "must match the size of tensor", "same number of dimensions",
             "Refusing a sample batch"]

# The README's example, two runners, trained by Trainer(...).train(agent, N);
# after the cycles named in FAULTS, runner 1 SIGKILLs its own process at its
# first step of the next cycle, or the driver SIGKILLs a simulator's shortly
# into it. Writes what each cycle saw to result.json.
JOB = """
import json, os, signal, sys, threading, time
sys.path[:0] = [{src!r}, {examples!r}, {here!r}]
import grid_reach_agent.agent as example
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.trainer.trainer import Trainer

FAULTS = {faults!r}
CYCLES = {cycles}
TEACHER_FAILS_ONCE = {teacher_fails_once!r}
HERE = os.getcwd()


from sim_processes import simulators


def once(name):
    # Whether this process is the first of the run to claim `name`.
    try:
        os.close(os.open(os.path.join(HERE, name), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        return False
    return True


class Teacher(example.ReachTeacher):
    async def compute_reward(self, obs, action, sim_reward):
        import ray

        if (ray.get_runtime_context().worker.mode == ray.WORKER_MODE
            and ray.get_runtime_context().get_actor_id() is not None):
            from ray.rllib.evaluation.rollout_worker import get_global_worker

            # Runner 1, armed by the driver ("arm-<k>"), dies on its first step
            # after, as it samples: a kill timed by the driver's clock may land
            # once it has sent its part of the batch on a busy machine.
            armed = [int(f[4:]) for f in os.listdir(HERE) if f.startswith("arm-")]
            if armed and get_global_worker().worker_index == 1 and once(f"killed-{{max(armed)}}"):
                with open(os.path.join(HERE, f"killed-{{max(armed)}}"), "w") as f:
                    f.write(str(os.getpid()))
                os.kill(os.getpid(), signal.SIGKILL)
            # Once in the whole run, on the first step after the driver wrote the go-ahead.
            if TEACHER_FAILS_ONCE and os.path.exists(os.path.join(HERE, "go")) and once("struck"):
                raise RuntimeError("the teacher lost track once")
        return await super().compute_reward(obs, action, sim_reward)


example.ReachTeacher = Teacher

agent = example.build_agent(training_cycles=CYCLES, train_batch_size={batch})
resources = agent.get_node_by_name("reach").skill_config.resources
resources.workers = 2
resources.envs_per_worker = {envs}
config = example.build_trainer_config().model_dump()
config["active_working_directory"] = os.getcwd()
trainer = Trainer(config)

cycles, simulator_kills, lost = [], [], []
pending = [tuple(f) for f in FAULTS]
arms = 0


def in_service(algo):
    return 1 in algo.workers.healthy_worker_ids()


def wait_until_rebuilt(algo):
    # Ray rebuilds a killed runner in the background, which on a busy machine
    # may take longer than a few cycles; RLlib brings it back into service at
    # the end of the first cycle it answers in. The driver waits for it here,
    # between cycles, as a faster machine would have it back.
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        if algo.workers.foreach_worker(lambda w: w.worker_index, local_worker=False, healthy_only=False,
                                       remote_worker_ids=[1], timeout_seconds=10):
            return
        time.sleep(0.5)


def strike(kind):
    global arms
    if kind == "runner":
        open(os.path.join(HERE, f"arm-{{arms}}"), "w").close()
        arms += 1
        return
    def kill():
        # Into the next cycle, as it samples.
        time.sleep(0.2)
        target = (simulators() or [None])[0]
        if target is not None:
            os.kill(target, signal.SIGKILL)
            simulator_kills.append([kind, target])
    threading.Thread(target=kill, daemon=True).start()


def runner_kills():
    kills = []
    for k in range(arms):
        try:
            with open(os.path.join(HERE, f"killed-{{k}}")) as f:
                kills.append(["runner", int(f.read())])
        except (OSError, ValueError):
            pass
    return kills


real_sink = telemetry_historian.sink


def sink(**kw):
    if kw.get("category_sub") == "skill-training-cycle":
        data = kw["data"]
        result = data["result"]
        n = data["cycle"] + 1
        algo = trainer.trainer.algo
        if not in_service(algo):
            wait_until_rebuilt(algo)
        entry = {{"steps": None if result is None else result["num_env_steps_sampled_this_iter"],
                 "scenario": data["scenario_idx"], "simulators": len(simulators())}}
        if n == CYCLES:
            # Each runner's environments' scenarios, by the runner's index.
            entry["runner_scenarios"] = dict(algo.workers.foreach_worker(
                lambda w: (w.worker_index, w.foreach_env(
                    lambda env: env.arena_options_orvanta.skill.get_scenarios_current_idx())), local_worker=False))
        cycles.append(entry)
        # A runner's fault waits for a cycle with runner 1 in service, so that
        # it samples in the next.
        for fault in [f for f in pending if f[1] <= n]:
            kind = fault[0]
            if kind == "runner" and not in_service(algo):
                continue
            pending.remove(fault)
            if kind == "runner":
                lost.append(data["scenario_idx"])
            strike(kind)
        if TEACHER_FAILS_ONCE and n == 2:
            open(os.path.join(HERE, "go"), "w").close()
    return real_sink(**kw)


telemetry_historian.sink = sink
try:
    trainer.train(agent, CYCLES)
finally:
    trainer.close()
    deadline = time.monotonic() + 30
    while simulators() and time.monotonic() < deadline:
        time.sleep(0.2)
    with open("result.json", "w") as f:
        json.dump({{"cycles": cycles, "kills": runner_kills() + simulator_kills,
                   "driver_scenario_at_runner_loss": lost, "simulators_after_close": len(simulators())}}, f)
"""


def run_job(tmp_path, faults=(), envs=1, cycles=8, batch=200, teacher_fails_once=False, timeout=600):
    script = tmp_path / "job.py"
    script.write_text(JOB.format(src=str(SRC), examples=str(EXAMPLES), here=str(HERE), faults=list(faults), cycles=cycles,
                                 envs=envs, batch=batch, teacher_fails_once=teacher_fails_once))
    env = dict(os.environ, RAY_ADDRESS="local")
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=timeout)
    out = proc.stdout + proc.stderr
    result = json.loads((tmp_path / "result.json").read_text()) if (tmp_path / "result.json").exists() else None
    return proc.returncode, out, result


RUNNER_TWICE = [("runner", 2), ("runner", 5)]
SIMULATOR_ONCE = [("simulator", 3)]


@pytest.mark.parametrize("envs", [1, 4], ids=["1 env", "4 envs"])
@pytest.mark.parametrize("faults", [RUNNER_TWICE, SIMULATOR_ONCE], ids=["runner killed twice", "simulator killed"])
def test_every_cycle_trains_on_its_first_attempt_through_lost_processes(tmp_path, faults, envs):
    code, out, result = run_job(tmp_path, faults=faults, envs=envs)
    assert code == 0, out[-6000:]

    # Every fault struck (the runner killed is the one recreated after the first kill).
    assert sorted(kind for kind, _ in result["kills"]) == sorted(kind for kind, _ in faults), out[-4000:]
    if faults is RUNNER_TWICE:
        assert out.count("Ray error, taking actor 1 out of service") == 2, out[-6000:]
        # The episode figures are said to leave out the lost runner's episodes
        # in the cycle it was lost in, not again in the one that restored it.
        named = [line for line in out.splitlines() if "environment runner(s) lost during it" in line]
        assert len(named) == 2, named
    # Every cycle completed with a full batch, each on its first attempt.
    assert [c["steps"] is not None and c["steps"] >= 200 for c in result["cycles"]] == [True] * 8
    assert "retry counter" not in out, out[-6000:]
    for error in MALFORMED:
        assert error not in out, out[-6000:]

    configured = 2 * envs
    # A lost runner's simulators are stopped: no more alive than configured.
    assert result["cycles"][-1]["simulators"] <= configured, result["cycles"]
    if faults is RUNNER_TWICE:
        # Runner 1, recreated, is on no scenario before the driver's when it was lost.
        assert min(result["cycles"][-1]["runner_scenarios"]["1"]) >= max(result["driver_scenario_at_runner_loss"])
    assert result["simulators_after_close"] == 0


def test_a_teacher_that_fails_once_costs_one_attempt_named_by_its_error(tmp_path):
    code, out, result = run_job(tmp_path, envs=4, cycles=5, teacher_fails_once=True)
    assert code == 0, out[-6000:]
    assert (tmp_path / "struck").exists()

    # The attempt the teacher failed is retried on a recreated runner; it is
    # the only failed attempt, and its warning names the teacher's error.
    retries = [line for line in out.splitlines() if "retry counter" in line]
    assert len(retries) == 1 and retries[0].endswith("retry counter 0 / 3"), out[-6000:]
    assert "the teacher lost track once" in out[out.index("An error occurred while training"):]
    assert [c["steps"] is not None for c in result["cycles"]] == [True] * 5
    for error in MALFORMED:
        assert error not in out, out[-6000:]


# Every runner kills its own process a few steps into each attempt, so no
# attempt gets a sample: the run halts, and says its runners were lost.
LOSING_JOB = """
import os, signal, sys
sys.path[:0] = [{src!r}, {examples!r}]
import grid_reach_agent.agent as example
from orvanta_train.trainer.trainer import Trainer


class Teacher(example.ReachTeacher):
    # Steps are counted per process (the class itself comes anew with each
    # episode's copy of the skill).
    async def compute_reward(self, obs, action, sim_reward):
        import ray

        steps = int(os.environ.get("TEACHER_STEPS", "0")) + 1
        os.environ["TEACHER_STEPS"] = str(steps)
        if (steps == 20 and ray.get_runtime_context().worker.mode == ray.WORKER_MODE
            and ray.get_runtime_context().get_actor_id() is not None):
            os.kill(os.getpid(), signal.SIGKILL)
        return await super().compute_reward(obs, action, sim_reward)


example.ReachTeacher = Teacher
agent = example.build_agent(training_cycles=3, train_batch_size=400)
agent.get_node_by_name("reach").skill_config.resources.workers = 2
config = example.build_trainer_config().model_dump()
config["active_working_directory"] = os.getcwd()
trainer = Trainer(config)
try:
    trainer.train(agent, 3)
finally:
    trainer.close()
"""


def test_runners_lost_in_every_attempt_halt_the_run_saying_so(tmp_path):
    script = tmp_path / "job.py"
    script.write_text(LOSING_JOB.format(src=str(SRC), examples=str(EXAMPLES)))
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=dict(os.environ, RAY_ADDRESS="local"),
                          capture_output=True, text=True, timeout=600)
    out = proc.stdout + proc.stderr
    assert proc.returncode != 0, out[-6000:]
    assert f"Exception: {HALT}" in out, out[-6000:]
    line = next(line for line in out.splitlines()
                if "Exception: [Skill][reach] Training cycle 1/3 could not be completed after 3 attempts" in line)
    # Both runners were lost in each of the three attempts.
    assert "the environment runners were lost 6 times" in line, line
    assert "is empty!" not in line


# Runners that die in ways RLlib cannot see or count: armed by the driver after
# cycle 2 (a marker file), runner 1 SIGKILLs itself on its STEP_1st step and
# runner 2 on its STEP_2nd (each once in the run). Writes each cycle's steps to result.json.
HARD_JOB = """
import json, os, signal, sys
sys.path[:0] = [{src!r}, {examples!r}]
import grid_reach_agent.agent as example
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.trainer.trainer import Trainer

STEPS = {{1: {step_1!r}, 2: {step_2!r}}}
HERE = os.getcwd()


def once(name):
    try:
        os.close(os.open(os.path.join(HERE, name), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        return False
    return True


class Teacher(example.ReachTeacher):
    async def compute_reward(self, obs, action, sim_reward):
        import ray
        from ray.rllib.evaluation.rollout_worker import get_global_worker

        if (ray.get_runtime_context().worker.mode == ray.WORKER_MODE
            and ray.get_runtime_context().get_actor_id() is not None and os.path.exists(os.path.join(HERE, "go"))):
            index = get_global_worker().worker_index
            steps = int(os.environ.get("ARMED_STEPS", "0")) + 1
            os.environ["ARMED_STEPS"] = str(steps)
            if steps == STEPS.get(index) and once(f"killed-{{index}}"):
                os.kill(os.getpid(), signal.SIGKILL)
        return await super().compute_reward(obs, action, sim_reward)


example.ReachTeacher = Teacher
{extra}
agent = example.build_agent(training_cycles=5, train_batch_size=400)
agent.get_node_by_name("reach").skill_config.resources.workers = 2
config = example.build_trainer_config().model_dump()
config["active_working_directory"] = HERE
trainer = Trainer(config)
cycles = []
real_sink = telemetry_historian.sink


def sink(**kw):
    if kw.get("category_sub") == "skill-training-cycle":
        result = kw["data"]["result"]
        cycles.append(None if result is None else result["num_env_steps_sampled_this_iter"])
        if len(cycles) == 2:
            open(os.path.join(HERE, "go"), "w").close()
    return real_sink(**kw)


telemetry_historian.sink = sink
try:
    trainer.train(agent, 5)
finally:
    trainer.close()
    with open("result.json", "w") as f:
        json.dump({{"cycles": cycles}}, f)
"""


def run_hard_job(tmp_path, step_1, step_2, extra=""):
    script = tmp_path / "job.py"
    script.write_text(HARD_JOB.format(src=str(SRC), examples=str(EXAMPLES), step_1=step_1, step_2=step_2,
                                      extra=extra))
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=dict(os.environ, RAY_ADDRESS="local"),
                          capture_output=True, text=True, timeout=900)
    out = proc.stdout + proc.stderr
    result = json.loads((tmp_path / "result.json").read_text()) if (tmp_path / "result.json").exists() else None
    return proc.returncode, out, result


def test_a_batch_cut_short_by_the_last_runners_loss_is_not_trained_on(tmp_path):
    # Runner 1 dies in its first fragment of cycle 3, runner 2 in its second:
    # RLlib's sampling is left with runner 2's first fragment, half a batch.
    code, out, result = run_hard_job(tmp_path, step_1=20, step_2=300)
    assert code == 0, out[-6000:]
    assert (tmp_path / "killed-1").exists() and (tmp_path / "killed-2").exists()
    retries = [line for line in out.splitlines() if "retry counter" in line]
    assert len(retries) == 1, out[-6000:]
    assert "the attempt had sampled 200 of its 400 steps, not trained on" in retries[0], retries[0]
    # Every cycle trained on a full batch.
    assert result["cycles"] == [400] * 5, result


def test_every_runner_loss_is_counted_even_one_before_it_was_back_in_service(tmp_path):
    # Both runners die in cycle 3 and again in each attempt after it (their
    # processes, rebuilt, die at step 20 too); the first two processes Ray
    # rebuilds die again while being built, unseen by RLlib.
    script = tmp_path / "job.py"
    script.write_text(LOSING_JOB.format(src=str(SRC), examples=str(EXAMPLES)).replace(
        "example.ReachTeacher = Teacher", LOST_WHILE_BUILT + "\nexample.ReachTeacher = Teacher"))
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=dict(os.environ, RAY_ADDRESS="local"),
                          capture_output=True, text=True, timeout=900)
    out = proc.stdout + proc.stderr
    assert proc.returncode != 0, out[-6000:]
    line = next(line for line in out.splitlines()
                if "Exception: [Skill][reach] Training cycle 1/3 could not be completed after 3 attempts" in line)
    assert "the environment runners were lost 8 times" in line, line


# Two of the processes Ray rebuilds die while they are built (their
# configuration, with this perceptor, is unpickled then).
LOST_WHILE_BUILT = """
class Perceptor(example.DistancePerceptor):
    def __setstate__(self, state):
        self.__dict__.update(state)
        import ray

        context = ray.get_runtime_context()
        if (context.worker.mode == ray.WORKER_MODE
            and context.get_actor_id() is not None and context.was_current_actor_reconstructed):
            for k in range(2):
                try:
                    os.close(os.open(f"built-{k}", os.O_CREAT | os.O_EXCL | os.O_WRONLY))
                except FileExistsError:
                    continue
                os.kill(os.getpid(), signal.SIGKILL)


example.DistancePerceptor = Perceptor
"""


# Ray does not rebuild again an actor whose rebuilt process fails while it is
# built (its configuration, with this perceptor, is unpickled then).
BROKEN_REBUILD = """
class Perceptor(example.DistancePerceptor):
    def __setstate__(self, state):
        self.__dict__.update(state)
        import ray

        context = ray.get_runtime_context()
        if (context.worker.mode == ray.WORKER_MODE
            and context.get_actor_id() is not None and context.was_current_actor_reconstructed):
            raise RuntimeError("this runner cannot be built again")


example.DistancePerceptor = Perceptor
"""


def test_a_runner_that_cannot_be_brought_back_is_named_with_the_runners_still_sampling(tmp_path):
    code, out, result = run_hard_job(tmp_path, step_1=None, step_2=20, extra=BROKEN_REBUILD)
    assert code == 0, out[-6000:]
    named = [line for line in out.splitlines() if "can no longer be brought back" in line]
    assert len(named) == 1, out[-6000:]
    assert "Environment runner 2 can no longer be brought back" in named[0], named[0]
    assert named[0].endswith("1 of 2 environment runners still sample"), named[0]
    assert result["cycles"] == [400] * 5, result
