"""A run whose driver is SIGKILLed in the middle of its curriculum, run again as
a user runs it: the new process resumes from the checkpoint and goes on from
the scenario the checkpoint records (the first when the scenarios changed);
and the environments of one seeded run each draw their own episodes, a
replaced simulator going on without repeating its environment's."""
import json
import os
import signal
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import PATHS, run_driver  # noqa: E402

pytestmark = pytest.mark.ray

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

# Each scenario its own target, so an episode shows the scenario it is on.
TARGETS = [[0, 0], [1, 1], [2, 2], [3, 3], [4, 4], [0, 4]]

# The example agent with a teacher whose episodes last one step: an
# environment samples about 400 of them a cycle, so the curriculum moves on one
# scenario a cycle. Each episode's target is appended to `seen` (argv[2]) with
# the process and the teacher (one per environment) it was seen by.
CURRICULUM = f"""
import json, os, sys
sys.path.insert(0, {str(EXAMPLES)!r})
import grid_reach_agent.agent as example
from orvanta_core.agent import SkillTeacher
from orvanta_train.trainer.trainer import Trainer

SEEN = os.path.abspath(sys.argv[2])


class Recording(SkillTeacher):
    async def compute_success_criteria(self, obs, action):
        with open(SEEN, "a") as f:
            f.write(json.dumps([os.getpid(), id(self), [int(v) for v in obs["target"]]]) + "\\n")
        return True

    async def compute_reward(self, obs, action, sim_reward):
        return 1.0


targets = json.loads(sys.argv[3])
example.ReachTeacher = Recording
example.SCENARIOS[:] = [{{"target": t}} for t in targets]
agent = example.build_agent(training_cycles=int(sys.argv[1]), train_batch_size=400)
config = example.build_trainer_config().model_dump()
config["active_working_directory"] = os.path.abspath("run")
print("DRIVER", os.getpid(), flush=True)
trainer = Trainer(config)
try:
    trainer.train(agent, int(sys.argv[1]))
finally:
    trainer.close()
"""


def seen_by_runners(path, driver):
    """The targets of the episodes the environment runners saw, in order (the
    driver's own are the pre-check's)."""
    lines = [json.loads(line) for line in Path(path).read_text().splitlines() if line.strip()]
    return [target for pid, _, target in lines if pid != driver]


def session_processes(sid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == sid and fields[0] != "Z":
                found.append(int(entry))
    return found


@pytest.fixture(scope="module")
def killed(tmp_path_factory):
    """The example trained until its checkpoint records the third scenario or
    later, then its driver SIGKILLed; the directory and the record left."""
    work = tmp_path_factory.mktemp("killed")
    script = work / "driver.py"
    script.write_text(PATHS + textwrap.dedent(CURRICULUM))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    record = work / "checkpoints" / "reach" / "orvanta_curriculum.json"
    with open(work / "out.txt", "w") as out:
        proc = subprocess.Popen([sys.executable, str(script), "20", "seen.jsonl", json.dumps(TARGETS)], cwd=work,
                                env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            deadline = time.monotonic() + 400
            while time.monotonic() < deadline and proc.poll() is None:
                try:
                    if json.loads(record.read_text())["scenario"] >= 2:
                        break
                except (OSError, ValueError, KeyError):
                    pass
                time.sleep(0.2)
            assert proc.poll() is None, (work / "out.txt").read_text()[-4000:]
            assert time.monotonic() < deadline, (work / "out.txt").read_text()[-4000:]
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            # What the driver started (its local Ray, the simulators) goes with it.
            for _ in range(100):
                left = session_processes(proc.pid)
                if not left:
                    break
                for pid in left:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                time.sleep(0.1)
    return work, json.loads(record.read_text())


def resume(killed, tmp_path, targets):
    work, record = killed
    shutil.copytree(work / "checkpoints", tmp_path / "checkpoints")
    done = run_driver(tmp_path, CURRICULUM, 2, "seen.jsonl", json.dumps(targets), timeout=600)
    log = done.stdout + done.stderr
    driver = int(done.stdout.split("DRIVER")[1].split()[0])
    return log, seen_by_runners(tmp_path / "seen.jsonl", driver), record


def test_a_resumed_run_goes_on_from_the_scenario_its_checkpoint_reached(killed, tmp_path):
    log, seen, record = resume(killed, tmp_path, TARGETS)
    reached = record["scenario"]
    assert 2 <= reached < len(TARGETS) - 1 and not record["mastered"], record
    assert (f"[Skill][reach] Found checkpoint, continuing training: it holds {record['cycles']} cycles; "
            f"the curriculum goes on from scenario {reached + 1} of {len(TARGETS)}") in log, log[-4000:]
    # The first cycle's episodes are on that scenario, none on an earlier one.
    assert seen[0] == TARGETS[reached], seen[:5]
    assert not [t for t in seen if TARGETS.index(t) < reached]
    # The curriculum shows each move, once, with its cycle.
    moves = [line.split("[Skill][reach] ")[1] for line in log.splitlines() if "the curriculum moves on" in line]
    # Each cycle named as the checkpoint counts it, on from the cycles it held.
    assert moves == [f"Cycle {record['cycles'] + k} ({k}/2 of this run): the curriculum moves on to scenario "
                     f"{reached + 1 + k} of {len(TARGETS)}" for k in (1, 2) if reached + 1 + k <= len(TARGETS)], \
        log[-4000:]


def test_a_run_with_other_scenarios_starts_at_the_first_and_says_why(killed, tmp_path):
    changed = [[4, 0]] + TARGETS
    log, seen, record = resume(killed, tmp_path, changed)
    assert ("[Skill][reach] Found checkpoint, continuing training: it holds "
            f"{record['cycles']} cycles; the curriculum starts at scenario 1 of {len(changed)}: the skill's scenarios "
            "are not those the checkpoint was saved with (it had reached scenario "
            f"{record['scenario'] + 1} of {len(TARGETS)})") in log, log[-4000:]
    assert seen[0] == changed[0], seen[:5]


# Two environments of one runner with one seed, drawing every episode's target
# (the simulator writes each down); once SEEN_BEFORE_KILL episodes have
# started, one of the two simulators is SIGKILLed, and its environment takes a
# new one.
DRAWS = f"""
import json, os, signal, sys, threading, time
sys.path.insert(0, {str(EXAMPLES)!r})
import grid_reach_agent.agent as example
from orvanta_core.agent import SkillTeacher
from orvanta_train.trainer.trainer import Trainer
from sim_processes import simulators

SEEN = os.path.abspath("seen.jsonl")
os.environ["ORVANTA_TEST_SEEN"] = SEEN  # reaches the simulators through Ray's processes
SEEN_BEFORE_KILL = 300


class AlwaysSucceeds(SkillTeacher):
    async def compute_success_criteria(self, obs, action):
        return True

    async def compute_reward(self, obs, action, sim_reward):
        return 1.0


def kill_one_simulator():
    while True:
        time.sleep(0.2)
        try:
            with open(SEEN) as f:
                seen = f.readlines()
        except OSError:
            continue
        if len(seen) >= SEEN_BEFORE_KILL:
            break
    victim = sorted(simulators())[-1]
    os.kill(victim, signal.SIGKILL)
    print("KILLED", victim, flush=True)


example.ReachTeacher = AlwaysSucceeds
example.SCENARIOS[:] = [{{"target": [{{"uniform": [0, 4]}}, {{"uniform": [0, 4]}}]}}]
agent = example.build_agent(training_cycles=3, train_batch_size=400)
agent.get_node_by_name("reach").skill_config.resources.envs_per_worker = 2
config = example.build_trainer_config(seed=7).model_dump()
config["env"]["simulator"] = "draw_sims:RecordingGrid"
config["trainer"]["custom_modules"].append("draw_sims")
config["active_working_directory"] = os.path.abspath("run")
threading.Thread(target=kill_one_simulator, daemon=True).start()
trainer = Trainer(config)
try:
    trainer.train(agent, 3)
finally:
    trainer.close()
"""

WINDOW = 8  # consecutive targets: 25**8 ways, so a window seen twice was drawn twice


def test_the_environments_of_a_seeded_run_draw_their_own_episodes(tmp_path):
    done = run_driver(tmp_path, DRAWS, timeout=600)
    log = done.stdout + done.stderr
    assert "KILLED" in done.stdout and "was lost" in log, log[-4000:]
    by_simulator = {}
    for pid, place, target in map(json.loads, (tmp_path / "seen.jsonl").read_text().splitlines()):
        by_simulator.setdefault((pid, tuple(place)), []).append(tuple(target))
    runners = {sim: targets for sim, targets in by_simulator.items() if sim[1][0] == 1}
    # The two environments of runner 1, and the replacement of one's simulator.
    assert len({sim[1][1] for sim in runners}) == 2 and len(runners) == 3, {s: len(t) for s, t in by_simulator.items()}
    assert all(len(targets) > WINDOW for targets in runners.values()), {s: len(t) for s, t in runners.items()}
    # No run of targets is drawn twice: not by two environments, nor by a
    # simulator that replaced one.
    windows = {}
    for sim, targets in by_simulator.items():
        for i in range(len(targets) - WINDOW + 1):
            windows.setdefault(tuple(targets[i:i + WINDOW]), []).append((sim, i))
    repeated = {w: places for w, places in windows.items() if len(places) > 1}
    assert not repeated, list(repeated.items())[:3]
