"""The Trainer against real Ray, RLlib and simulators.

Each run is a driver script in a subprocess: the Trainer shuts Ray down when it
closes, which must not end the session's Ray that other tests share.

- local target: the example agent trained end to end for one cycle, the
  packaged tree run on a simulator's real sensors, and an interrupt that
  closes everything;
- the example script interrupted in the middle of training;
- Kubernetes job: the driver joins the session's Ray by address and reports
  the job's statuses.
"""
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

pytestmark = pytest.mark.ray

import orvanta_train

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import SIGINT_AT_DEFAULT  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
# Where the package under test lives: the source tree with modules built in
# place, or site-packages when it is installed.
SRC = Path(orvanta_train.__file__).resolve().parents[1]

# Imports come from sys.path, not PYTHONPATH: Ray workers then find the
# packages only through the runtime environment the trainer ships.
PRELUDE = f"""
import json, os, sys
sys.path[:0] = [{str(SRC)!r}, {str(EXAMPLES)!r}]
import ray
from grid_reach_agent import build_agent, build_trainer_config
from orvanta_core.telemetry import telemetry_historian
from orvanta_core.utils.async_util import async_to_sync
from orvanta_train.trainer.trainer import Trainer

def dump(**values):
    with open("result.json", "w") as f:
        json.dump(values, f, default=str)

def config(**extra):
    cfg = build_trainer_config().model_dump()
    cfg["active_working_directory"] = os.getcwd()
    cfg.update(extra)
    return cfg
"""


def driver(tmp_path, body, **popen):
    script = tmp_path / "driver.py"
    script.write_text(PRELUDE + textwrap.dedent(body))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.Popen([sys.executable, str(script)], cwd=tmp_path, env=env,
                            **{"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "text": True, **popen})


def finish(proc, timeout=240):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"driver did not finish:\n{err[-4000:]}")
    return out, err


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def wait_gone(pids, limit_s=20):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline and any(alive(p) for p in pids):
        time.sleep(0.2)
    return [p for p in pids if alive(p)]


def descendants(pid):
    parents = {}
    for entry in Path("/proc").iterdir():
        try:
            # "pid (name) state ppid ...": the name may hold spaces and parentheses.
            stat = (entry / "stat").read_text()
            parents[int(entry.name)] = int(stat[stat.rindex(")") + 2:].split()[1])
        except (ValueError, OSError):
            pass
    found, todo = [], [pid]
    while todo:
        of = todo.pop()
        children = [p for p, parent in parents.items() if parent == of]
        found += children
        todo += children
    return found


def journal(tmp_path):
    path = tmp_path / "simulators" / "manager.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()]


LOCAL_RUN = """
agent = build_agent(training_cycles=1, train_batch_size=200)
trainer = Trainer(config())
trainer.train(agent, 50)  # the skill's own option (1 cycle) wins

reach = agent.get_node_by_name("reach")
telemetry_historian.flush()
records = [r for r in telemetry_historian.read_records(telemetry_historian.path)
           if r["category_sub"] == "skill-training"]
after_training = ray.get(trainer.sim_mgr.list_sims.remote())

# The packaged agent on a simulator's real sensors.
tree = trainer.package(agent)
_, client = ray.get(trainer.sim_mgr.create_with_client.remote())
obs, _ = async_to_sync(client.reset)()
actions = []
for _ in range(5):
    action = tree.execute(obs)
    actions.append(int(action))
    obs, _, terminated, _, _ = async_to_sync(client.step)(action)
    if terminated:  # a skill that learnt fast may arrive early
        obs, _ = async_to_sync(client.reset)()
live = [s["pid"] for s in ray.get(trainer.sim_mgr.list_sims.remote())]

# Where the Ray this driver started listens: its own processes only.
import psutil
listening = set()
for p in [psutil.Process(), *psutil.Process().children(recursive=True)]:
    try:
        listening |= {c.laddr.ip for c in p.connections(kind="inet") if c.status == psutil.CONN_LISTEN}
    except psutil.Error:
        pass

dump(running=trainer.is_running(), trainer=trainer.trainer, records=records, after_training=after_training,
     checkpoint=reach.get_checkpoint_directory(), tree=type(tree).__name__, actions=actions,
     live=live, ray_pid=os.getpid(), listening=sorted(listening))

import signal, time
signal.signal(signal.SIGINT, trainer._handle_signal_interrupt)
print("READY", flush=True)
time.sleep(120)
print("NOT INTERRUPTED", flush=True)
"""


def test_local_run_trains_packages_and_closes_on_interrupt(tmp_path):
    proc = driver(tmp_path, LOCAL_RUN)
    try:
        line = proc.stdout.readline()
        while line and line.strip() != "READY":
            line = proc.stdout.readline()
        if not line:
            out, err = finish(proc)
            pytest.fail(f"driver failed before READY:\n{err[-6000:]}")
        result = json.loads((tmp_path / "result.json").read_text())
        proc.send_signal(signal.SIGINT)
        out, err = finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()

    assert proc.returncode == 0, err[-4000:]
    assert "NOT INTERRUPTED" not in out

    # Training: started, pre-checked, trained, recorded, simulators stopped afterwards.
    for line in ["Cluster: Initializing...", "- Target: 'local'",
                 "- Loading Modules: ['grid_reach_agent', 'orvanta_core', 'orvanta_train', 'orvanta_api']",
                 "- Loading Dependencies: '[]'", "Cluster: Initialized", "    - Implementation: OK",
                 "Train - PreChecks: OK", "Training batch: reach", "[Skill][reach] Initializing Training for Skill",
                 "(1/1)"]:
        assert line in err, line
    assert result["running"] is True and result["trainer"] is None
    # The local Ray serves this machine only.
    assert result["listening"] and {ip.removeprefix("::ffff:") for ip in result["listening"]} == {"127.0.0.1"}
    assert [(r["category"], r["data"]) for r in result["records"]] == [
        ("agent", {"name": "reach", "type": "orvanta_core.agent.Skill", "is_done": True})]
    assert result["after_training"] == []
    assert os.path.exists(os.path.join(result["checkpoint"], "algorithm_state.pkl"))

    # The packaged tree ran the trained policy: moves of GridReach.
    assert result["tree"] == "SkillProcessor"
    assert len(result["actions"]) == 5 and set(result["actions"]) <= {0, 1, 2, 3}

    # The interrupt closed everything: the simulators it held and Ray.
    assert "\nInterrupt caught, cleaning up..." in err and "Closing the trainer..." in err
    assert wait_gone(result["live"]) == []
    events = journal(tmp_path)
    stopped = {e["sim_id"] for e in events if e["event"] == "stopped"}
    assert {e["sim_id"] for e in events if e["event"] == "ready"} <= stopped


JOB_RUN = """
from orvanta_train.trainer import trainer as trainer_module

joined = []
real_init = ray.init

def init(**kwargs):
    # Ray replaces the shipped modules by their package URIs: names first.
    joined.append(dict(kwargs, modules=[m.__name__ for m in kwargs["runtime_env"]["py_modules"]]))
    return real_init(**kwargs)

ray.init = init
agent = build_agent(training_cycles=1, train_batch_size=200)
trainer = Trainer(config(target={"type": "kubernetes_job", "kubernetes_job": {"namespace": "orvanta-job-test"}},
                         trainer={"ray": {"address": ADDRESS}, "custom_modules": ["grid_reach_agent"]}))
trainer.train(agent, 1)
namespace = ray.get_runtime_context().namespace
cluster = ray.get_runtime_context().gcs_address
trainer.close()
dump(kwargs={k: v for k, v in joined[0].items() if k not in ("runtime_env", "modules")},
     pip=joined[0]["runtime_env"]["pip"], modules=joined[0]["modules"],
     namespace=namespace, cluster=cluster, running=trainer.is_running(), initialized=trainer._is_initialized)
"""


def test_kubernetes_job_joins_an_existing_ray_and_reports_its_statuses(ray_local, tmp_path):
    address = ray_local.get_runtime_context().gcs_address
    proc = driver(tmp_path, f"ADDRESS = {address!r}\n" + JOB_RUN)
    out, err = finish(proc)
    assert proc.returncode == 0, err[-6000:]
    result = json.loads((tmp_path / "result.json").read_text())

    assert result["kwargs"]["address"] == address and result["kwargs"]["namespace"] == "orvanta-job-test"
    assert "ignore_reinit_error" not in result["kwargs"] and result["kwargs"]["log_to_driver"] is True
    # The package travels as modules: no pip environment, no package index.
    assert result["modules"] == ["grid_reach_agent", "orvanta_core", "orvanta_train", "orvanta_api"]
    assert result["pip"] is None
    assert result["namespace"] == "orvanta-job-test" and result["cluster"] == address
    assert "    - Target: 'kubernetes_job'" in err and "(1/1)" in err  # the cycle's reward line

    statuses = [json.loads(line)["status"] for line in (tmp_path / "job-status.jsonl").read_text().splitlines()]
    assert statuses == ["started", "done", "stopped"]
    assert result["running"] is False and result["initialized"] is False
    # The session's own Ray is untouched by the job's shutdown.
    assert ray_local.is_initialized() and ray_local.cluster_resources().get("CPU") == 2.0


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_example_script_stops_cleanly_when_interrupted_during_training(tmp_path, stop):
    """The README's job: an interrupt (Ctrl-C, or the SIGTERM of a process
    manager) in the middle of training saves the skill, stops the simulators
    and Ray, and exits with status 0."""
    env = dict(os.environ, PYTHONPATH=str(SRC))
    proc = subprocess.Popen([*SIGINT_AT_DEFAULT, str(EXAMPLES / "train_grid_reach.py"), "--cycles", "200"],
                            cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    log = []
    try:
        for line in proc.stdout:
            log.append(line)
            if "] Training (1/200)" in line or "No episode results for (1/200)" in line:
                break
        assert proc.poll() is None, "".join(log[-50:])
        # Ray's own processes and the simulators, started under the driver.
        started = descendants(proc.pid)
        proc.send_signal(stop)
        out, _ = finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
    text = "".join(log) + out

    assert proc.returncode == 0, text[-4000:]
    assert "Interrupted: saving what the skill has learnt and cleaning up..." in text, text[-6000:]
    tail = text[text.index("Interrupted: saving what the skill has learnt"):]
    assert "Gracefully stopping the trainer..." in tail, text[-6000:]
    assert f"Saving skill 'reach' checkpoint to '{tmp_path / 'checkpoints' / 'reach'}'" in tail, text[-6000:]
    assert (tmp_path / "checkpoints" / "reach" / "algorithm_state.pkl").exists()
    # The save says what it holds, as the next run will count it.
    record = json.loads((tmp_path / "checkpoints" / "reach" / "orvanta_curriculum.json").read_text())
    assert (f"Skill 'reach' saved: the checkpoint in '{tmp_path / 'checkpoints' / 'reach'}' holds "
            f"{record['cycles']} cycle") in tail, text[-6000:]
    # The script goes on to its closing lines; nothing failed while it closed.
    assert f"Checkpoint: {tmp_path / 'checkpoints' / 'reach'}\n" in tail, text[-6000:]
    assert f"Outputs: {tmp_path / 'grid_reach_run'}\n" in tail, text[-6000:]
    assert "Traceback" not in tail and "Error" not in tail, tail[-6000:]
    assert "SIGTERM received" not in text  # Ray's own handler never ran
    assert started and wait_gone(started) == []
    events = journal(tmp_path / "grid_reach_run")
    pids = [e["pid"] for e in events if e["event"] == "ready"]
    assert pids and wait_gone(pids) == []
    # Every environment closed before its simulator was stopped: the runner
    # was ended first, so none lost its simulator while it sampled.
    for sim_id in {e["sim_id"] for e in events if e["event"] == "ready"}:
        mine = [e["status"] for e in events if e["sim_id"] == sim_id and e["event"] in ("status", "stopped")]
        assert mine[-2:] == ["sim_client_disconnected", "stopped"], (sim_id, mine)


# A signal (SIGNAL) sent from inside the save that follows cycle 2 (over the
# checkpoint of cycle 1), at a chosen point (WHERE); the script handles the
# interrupt as the example does.
IN_THE_SAVE = """
import gc, signal, sys, threading
from orvanta_train.checkpoint import shaping_record

armed = [False]

def stop():
    armed[0] = False
    sys.setprofile(None)
    os.kill(os.getpid(), getattr(signal, SIGNAL))

def at_close(frame, event, arg):
    # CPython's rmtree, interrupted in its os.close, closes again: EBADF.
    if armed[0] and event == "c_return" and getattr(arg, "__name__", "") == "close" \\
            and frame.f_code.co_name == "_rmtree_safe_fd":
        stop()

def swallow():
    try:
        stop()
        for _ in range(10**6):
            pass
    except KeyboardInterrupt:
        pass

def ignored():
    # The interrupt lands in a generator's clean-up: Python prints it as
    # "Exception ignored" and goes on.
    def rows():
        try:
            yield 1
        finally:
            stop()
            for _ in range(10**6):
                pass
    gen = rows()
    next(gen)
    del gen
    gc.collect()

real_shaping = shaping_record.shaping

def swallowing(skill, trainer_config):
    # Code on the way that swallows the interrupt, then fails on what it left
    # unset ("swallowed", "ignored") or goes on as if nothing happened ("succeeds").
    if armed[0] and WHERE in ("swallowed", "ignored", "succeeds"):
        record = None
        (ignored if WHERE == "ignored" else swallow)()
        if WHERE != "succeeds":
            return record.keys()
    return real_shaping(skill, trainer_config)

shaping_record.shaping = swallowing
from ray.rllib.algorithms.algorithm import Algorithm
real_save = Algorithm.save

def save(self, *args, **kwargs):
    if not WHERE_DONE and self.iteration == 2:
        armed[0] = True
        if WHERE == "rmtree":
            sys.setprofile(at_close)
        WHERE_DONE.append(WHERE)
    return real_save(self, *args, **kwargs)

WHERE_DONE = []
Algorithm.save = save
agent = build_agent(training_cycles=5, train_batch_size=200)
trainer = Trainer(config())
interrupted = False
try:
    trainer.train(agent, 5)
except KeyboardInterrupt:
    interrupted = True
finally:
    trainer.close()
dump(interrupted=interrupted, armed=WHERE_DONE, sigint=repr(signal.getsignal(signal.SIGINT)))
"""


@pytest.mark.parametrize("where, signum", [
    ("rmtree", "SIGTERM"), ("swallowed", "SIGTERM"), ("ignored", "SIGINT"),
    ("succeeds", "SIGTERM"), ("succeeds", "SIGINT"),
])
def test_an_interrupt_inside_the_save_stops_the_run_as_an_interrupt(tmp_path, where, signum):
    """SIGTERM or Ctrl-C landing inside the save after a cycle, where the save
    then fails on something else (CPython's rmtree closing a closed
    descriptor, code that swallowed the KeyboardInterrupt or printed it as
    ignored) or swallows it and succeeds: the run stops as interrupted after
    the save, and the close saves the skill whole; neither a save failure
    hiding the stop nor a run that trains on."""
    proc = driver(tmp_path, f"WHERE = {where!r}\nSIGNAL = {signum!r}\n" + IN_THE_SAVE)
    out, err = finish(proc)
    assert proc.returncode == 0, err[-6000:]
    result = json.loads((tmp_path / "result.json").read_text())
    assert result["interrupted"] is True and result["armed"] == [where], err[-6000:]
    # Python's own Ctrl-C handling is back once the run is over.
    assert result["sigint"] == repr(signal.default_int_handler), result
    assert "failed" not in err and "Not saving the checkpoint again" not in err, err[-6000:]
    place = tmp_path / "checkpoints" / "reach"
    assert f"Saving skill 'reach' checkpoint to '{place}'" in err, err[-6000:]
    record = json.loads((place / "orvanta_curriculum.json").read_text())
    assert record["cycles"] >= 1 and isinstance(record["shaping"], dict)
    if where == "succeeds":
        # Nothing trained past the save the interrupt landed in.
        assert record["cycles"] == 2 and "Training (3/5)" not in err, err[-6000:]
    assert sorted(p.name for p in place.iterdir() if p.name.startswith(".orvanta.s")) == []


# The script as a service runs it: a stop reaches its whole process group.
GROUP_STOP = """
agent = build_agent(training_cycles=CYCLES, train_batch_size=200)
trainer = Trainer(config())
try:
    trainer.train(agent, CYCLES)
except KeyboardInterrupt:
    print("INTERRUPTED", flush=True)
finally:
    trainer.close()
print("AFTER CLOSE", flush=True)
"""


@pytest.mark.parametrize("delay_s", [0.0, 1.0], ids=["at-the-line", "in-the-next-cycle"])
def test_a_stop_of_the_whole_process_group_closes_and_returns_to_the_script(tmp_path, delay_s):
    """SIGTERM to the driver's process group (a service manager's stop) ends
    Ray's own processes with the driver: the close finds Ray gone, saves what
    the driver holds, says so in one line and returns to the script, which
    ends with status 0; nothing is left running, and the next run resumes
    with the count the stopped one gave."""
    proc = driver(tmp_path, "CYCLES = 200\n" + GROUP_STOP, stderr=subprocess.STDOUT, start_new_session=True)
    log = []
    try:
        for line in proc.stdout:
            log.append(line)
            if "] Training (1/200)" in line or "No episode results for (1/200)" in line:
                break
        assert proc.poll() is None, "".join(log[-50:])
        started = descendants(proc.pid)
        time.sleep(delay_s)
        stopped_at = time.monotonic()
        os.killpg(proc.pid, signal.SIGTERM)
        out, _ = finish(proc, timeout=120)
        took = time.monotonic() - stopped_at
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
    text = "".join(log) + out
    assert proc.returncode == 0 and "AFTER CLOSE" in out, text[-6000:]
    assert "INTERRUPTED" in out and took < 30, (took, text[-6000:])
    assert "Failed to connect to GCS" not in text and "Traceback" not in out, text[-6000:]
    place = tmp_path / "checkpoints" / "reach"
    said = [line for line in out.splitlines() if "Ray was gone when the trainer closed" in line]
    assert len(said) == 1, out[-6000:]
    held = re.search(f"the checkpoint in '{re.escape(str(place))}' holds (\\d+) cycles?", said[0])
    assert held, said[0]
    # Ray's processes, the simulator manager and its simulators end too.
    sims = [e["pid"] for e in journal(tmp_path) if e["event"] == "ready"]
    assert sims and wait_gone(started + sims) == []
    # One whole checkpoint, which the next run resumes from.
    assert sorted(p.name for p in place.iterdir() if p.name.startswith(".orvanta.s")) == []
    record = json.loads((place / "orvanta_curriculum.json").read_text())
    assert record["cycles"] == int(held[1]) >= 1, record
    rerun = driver(tmp_path, "CYCLES = 1\n" + GROUP_STOP)
    out, err = finish(rerun)
    assert rerun.returncode == 0, err[-6000:]
    assert f"Found checkpoint, continuing training: it holds {held[1]} cycle" in err, err[-6000:]


DOWN_FIRST = """
import signal

def mine(signum, frame):
    pass

signal.signal(signal.SIGTERM, mine)
agent = build_agent(training_cycles=1, train_batch_size=200)
trainer = Trainer(config())
trainer.train(agent, 1)
during = signal.getsignal(signal.SIGTERM) is mine
ray.shutdown()  # the script's own, before the trainer's close
trainer.close()
dump(during=during, after=signal.getsignal(signal.SIGTERM) is mine)
"""


def test_the_scripts_sigterm_handler_is_given_back_when_it_shut_ray_down_first(tmp_path):
    proc = driver(tmp_path, DOWN_FIRST)
    out, err = finish(proc)
    assert proc.returncode == 0, err[-4000:]
    result = json.loads((tmp_path / "result.json").read_text())
    assert result == {"during": False, "after": True}


# Ray's start-up picks some ports at random before it sets the dashboard
# agent's fixed port aside; here its first pick is that port.
PORT_PICKED_TWICE = """
import ray._private.node as node
from ray._private import ray_constants

picks = []
real_pick = node.Node._get_unused_port

def pick(self, allocated_ports=None):
    picks.append(1)
    if len(picks) == 1:
        return ray_constants.DEFAULT_DASHBOARD_AGENT_LISTEN_PORT
    return real_pick(self, allocated_ports)

node.Node._get_unused_port = pick
trainer = Trainer(config())
async_to_sync(trainer.init_cluster)()
up = ray.is_initialized()
shipped = ray.get(ray.remote(lambda: __import__("orvanta_train").__file__).remote())
trainer.close()
dump(up=up, shipped=shipped, gone=ray.is_initialized())
"""


def test_a_ray_start_that_gave_one_port_to_two_services_is_made_again(tmp_path):
    proc = driver(tmp_path, PORT_PICKED_TWICE)
    out, err = finish(proc)
    assert proc.returncode == 0, err[-6000:]
    result = json.loads((tmp_path / "result.json").read_text())
    assert result["up"] is True and result["gone"] is False
    assert "runtime_resources" in result["shipped"]  # the workers have the shipped modules
    assert "Ray picked port 52365 for two of its services; starting it again" in err
    assert "ValueError" not in err


# --- a Ray the user started before the trainer -----------------------------------------------------

PRESTARTED_HERE = """
import ast
ray.init(num_cpus=1, include_dashboard=False)  # e.g. to cap the CPUs
address = ray.get_runtime_context().gcs_address
agent = build_agent(training_cycles=1, train_batch_size=200)
trainer = Trainer(config())
try:
    trainer.train(agent, 1)
    message = None
except Exception as err:
    message = str(err)
refused_ray = ray.is_initialized() and ray.get_runtime_context().gcs_address == address

# What the message says to do is enough.
advised = message[message.index("runtime_env=") + len("runtime_env="):message.rindex(")")]
ray.shutdown()
ray.init(num_cpus=1, include_dashboard=False, runtime_env=ast.literal_eval(advised))
import grid_reach_agent
async_to_sync(trainer.init_cluster)([grid_reach_agent])
dump(message=message, refused_ray=refused_ray, runtime_env=ast.literal_eval(advised),
     same_ray=ray.get_runtime_context().runtime_env.get("py_modules") is not None)
ray.shutdown()
"""


def test_a_ray_started_here_without_the_modules_stops_the_run_with_what_to_do(tmp_path):
    proc = driver(tmp_path, PRESTARTED_HERE)
    out, err = finish(proc)
    assert proc.returncode == 0, err[-6000:]
    result = json.loads((tmp_path / "result.json").read_text())
    message = result["message"]
    # The workers of that Ray import the installed copy of the package, or
    # nothing for the example agent: never what the driver runs.
    assert message.startswith("Ray was started before the trainer without what its workers need: [")
    assert "'grid_reach_agent'" in message and "ModuleNotFoundError" in message
    assert result["refused_ray"] is True  # the user's Ray is left alone
    assert [os.path.basename(p) for p in result["runtime_env"]["py_modules"]] == [
        "grid_reach_agent", "orvanta_core", "orvanta_train", "orvanta_api"]
    assert "[reach]" not in err  # nothing trained
    assert result["same_ray"] is True


PRESTARTED_JOINED = """
ray.init(address=ADDRESS, namespace="joined-early")
agent = build_agent(training_cycles=1, train_batch_size=200)
trainer = Trainer(config())
trainer.train(agent, 1)
namespace = ray.get_runtime_context().namespace
cluster = ray.get_runtime_context().gcs_address
trainer.close()
dump(namespace=namespace, cluster=cluster)
"""


def test_a_cluster_joined_before_the_trainer_is_joined_again_with_the_modules(ray_local, tmp_path):
    address = ray_local.get_runtime_context().gcs_address
    proc = driver(tmp_path, f"ADDRESS = {address!r}\n" + PRESTARTED_JOINED)
    out, err = finish(proc)
    assert proc.returncode == 0, err[-6000:]
    result = json.loads((tmp_path / "result.json").read_text())
    assert ("Ray was joined before the trainer without what its workers need (['grid_reach_agent']); "
            f"joining its cluster at {address} again with them") in err
    assert result == {"namespace": "joined-early", "cluster": address}
    assert "(1/1)" in err
    assert ray_local.is_initialized() and ray_local.cluster_resources().get("CPU") == 2.0
