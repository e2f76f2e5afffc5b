"""The Trainer on a Ray cluster of several nodes (ray.cluster_utils.Cluster on
this machine): a head and two worker nodes, environment runners placed on the
worker nodes by a custom resource, the driver joining by address as a
Kubernetes job does.

The run is a driver script in a subprocess, which owns the cluster: the
session's own Ray stays untouched. The nodes start without PYTHONPATH, so the
agent's package and the simulator's package reach them only as shipped modules.
"""
import json
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

pytestmark = [pytest.mark.ray, pytest.mark.alone]  # a cluster of several nodes

import orvanta_train

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
SRC = Path(orvanta_train.__file__).resolve().parents[1]

CYCLES = 3

DRIVER = """
import json, os, signal, sys, threading, time, logging
sys.path[:0] = [{src!r}, {examples!r}, os.getcwd()]
import ray
from ray._private import ray_constants
from ray.cluster_utils import Cluster

from ray._private import utils as ray_utils
cluster = Cluster(initialize_head=True, head_node_args={{"num_cpus": 1}})
# Cluster names itself the machine's current cluster; no other Ray on this
# machine should find it that way.
if ray_utils.read_ray_address() == cluster.address:
    ray_utils.reset_ray_address()
workers = [cluster.add_node(num_cpus=1, resources={{"sim_node": 1}}) for _ in range(2)]

from grid_reach_agent import build_agent, build_trainer_config
from orvanta_core.config import ResourcesConfig
from orvanta_train.trainer.trainer import Trainer

CYCLES = {cycles}
HOW = {how!r}  # how the worker node is lost: "removed", or "raylet killed" (SIGKILL)
agent = build_agent(training_cycles=CYCLES, train_batch_size=200)
agent.get_node_by_name("reach").skill_config.resources = ResourcesConfig(
    workers=2, num_cpus_per_worker=0, custom_resources_per_worker={{"sim_node": 1}})
config = build_trainer_config().model_dump()
config["env"]["simulator"] = "nodesim:Sim"  # a package only this directory has
config["active_working_directory"] = os.getcwd()
config["target"] = {{"type": "kubernetes_job", "kubernetes_job": {{"namespace": "cluster-test"}}}}
config["trainer"] = {{"ray": {{"address": cluster.address}}, "custom_modules": ["grid_reach_agent"]}}


def parent(pid):
    try:
        with open(f"/proc/{{pid}}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def journal():
    with open(os.path.join("simulators", "manager.jsonl")) as f:
        return [json.loads(line) for line in f]


nodes = [cluster.head_node] + workers
raylets = {{n.all_processes[ray_constants.PROCESS_TYPE_RAYLET][0].process.pid: n._raylet_socket_name
           for n in nodes}}
first_cycle = threading.Event()
seen = {{}}


class FirstCycle(logging.Handler):
    def emit(self, record):
        if f"(1/{{CYCLES}})" in record.getMessage():
            first_cycle.set()


def node_of(pid):
    # The raylet above a process names its node.
    while pid and pid not in raylets:
        pid = parent(pid)
    return raylets.get(pid)


def kill_one_worker_node():
    first_cycle.wait()
    ids = {{n["RayletSocketName"]: n["NodeID"] for n in ray.nodes()}}
    seen["nodes"] = {{"head": ids[cluster.head_node._raylet_socket_name],
                     "workers": [ids[w._raylet_socket_name] for w in workers]}}
    # The pre-check's simulator (for an environment in the driver) is stopped
    # before training starts; the runners' are the others.
    events = journal()
    seen["prechecked"] = sorted({{e["sim_id"] for e in events if e["event"] == "stopped"}})
    ready = [e for e in events if e["event"] == "ready" and e["sim_id"] not in seen["prechecked"]]
    seen["placed"] = {{e["sim_id"]: ids.get(node_of(e["pid"])) for e in ready}}
    seen["helpers"] = sorted({{parent(e["pid"]) for e in ready}})
    # Not the node the driver joined through (its loss would end the driver).
    joined = ray._private.worker._global_node._raylet_socket_name
    gone = next(w for w in workers if w._raylet_socket_name != joined)
    seen["removed"] = ids[gone._raylet_socket_name]
    removed_at = time.monotonic()
    if HOW == "removed":
        cluster.remove_node(gone)
    else:
        # Ray finds out only when the node misses its health checks.
        os.kill(gone.all_processes[ray_constants.PROCESS_TYPE_RAYLET][0].process.pid, signal.SIGKILL)
    # The node took its simulators with it.
    on_it = [e["pid"] for e in ready if e.get("node_id") == seen["removed"]]
    deadline = time.monotonic() + (20 if HOW == "removed" else 40)
    while time.monotonic() < deadline and any(alive(p) for p in on_it):
        time.sleep(0.2)
    seen["left_on_removed"] = [p for p in on_it if alive(p)]
    # The manager records them as lost, with the node, and counts them out.
    lost_on_it = {{e["sim_id"] for e in ready if e.get("node_id") == seen["removed"]}}
    while time.monotonic() < deadline + 20 and not lost_on_it <= {{
            e["sim_id"] for e in journal() if e["event"] == "lost"}}:
        time.sleep(0.2)
    seen["lost_after_s"] = time.monotonic() - removed_at
    seen["sims_after_loss"] = ray.get(trainer.sim_mgr.list_sims.remote(), timeout=30)


def kill_and_record():
    try:
        kill_one_worker_node()
    except Exception as err:
        seen["killer_error"] = repr(err)


logging.getLogger().addHandler(FirstCycle())
killer = threading.Thread(target=kill_and_record, daemon=True)
killer.start()

trainer = Trainer(config)
trainer.train(agent, CYCLES)
killer.join(60)
trainer.close()
events = journal()
pids = [e["pid"] for e in events if e["event"] == "ready"] + seen.get("helpers", [])
deadline = time.monotonic() + 20
while time.monotonic() < deadline and any(alive(p) for p in pids):
    time.sleep(0.2)
with open("result.json", "w") as f:
    json.dump(dict(seen, events=events, left_after_close=[p for p in pids if alive(p)],
                   running=trainer.is_running()), f)
cluster.shutdown()
"""


@pytest.mark.parametrize("how", ["removed", "raylet killed"])
def test_training_on_a_cluster_of_several_nodes_survives_losing_one(tmp_path, how):
    (tmp_path / "nodesim").mkdir()
    (tmp_path / "nodesim" / "__init__.py").write_text("from orvanta_core.sim.toy import GridReach as Sim\n")
    script = tmp_path / "driver.py"
    script.write_text(textwrap.dedent(DRIVER.format(src=str(SRC), examples=str(EXAMPLES), cycles=CYCLES, how=how)))
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "RAY_ADDRESS")}
    proc = subprocess.Popen([sys.executable, str(script)], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"driver did not finish:\n{err[-6000:]}")
    assert proc.returncode == 0, err[-8000:]
    result = json.loads((tmp_path / "result.json").read_text())

    # The package, the agent's and the simulator's packages travel; nothing for pip.
    assert ("    - Loading Modules: ['grid_reach_agent', 'orvanta_core', 'orvanta_train', 'orvanta_api', "
            "'nodesim']") in err
    assert "    - Loading Dependencies: '[]'" in err
    assert "Nodes: 3)" in err

    # Every simulator runs on the node of the runner that asked for it; the
    # runners sit on the worker nodes, one each, before the loss.
    events = result["events"]
    assert len(result["prechecked"]) == 1  # the one skill's validation environment
    runners = [e for e in events if e["sim_id"] not in result["prechecked"]]
    created = {e["sim_id"]: e["node_id"] for e in runners if e["event"] == "created"}
    ready = {e["sim_id"]: e for e in runners if e["event"] == "ready"}
    workers, head = result["nodes"]["workers"], result["nodes"]["head"]
    placed = result["placed"]
    assert sorted(placed.values()) == sorted(workers)
    for sim_id, node in placed.items():
        assert created[sim_id] == ready[sim_id]["node_id"] == node
        assert ready[sim_id]["address"].startswith("127.0.0.1:")
    assert head not in created.values()

    # Losing a worker node took its simulators with it, and training went on
    # to its last cycle on the other node.
    assert "killer_error" not in result
    assert result["removed"] in workers and result["left_on_removed"] == []
    assert f"Training ({CYCLES}/{CYCLES})" in err or f"No episode results for ({CYCLES}/{CYCLES})" in err
    assert "An error occurred during training" not in err

    # The removed node's simulators are recorded as lost, naming the node,
    # within seconds; the manager's list tells them from the live ones.
    lost = [e for e in events if e["event"] == "lost"]
    on_removed = {sim_id for sim_id, node in placed.items() if node == result["removed"]}
    assert on_removed and {e["sim_id"] for e in lost} == on_removed, events
    assert all(e["node_id"] == result["removed"] and e["status"] == "failed"
               and f"node {result['removed']} was lost" in e["reason"] for e in lost)
    # Ray's own detection of a killed node takes about 15 s of that.
    assert result["lost_after_s"] < (20 if how == "removed" else 45), result["lost_after_s"]
    listed = {s["sim_id"]: s for s in result["sims_after_loss"]}
    for sim_id in on_removed:
        assert listed[sim_id]["status"] == "failed" and result["removed"] in listed[sim_id]["error"]
    live = [s for s in listed.values() if s["status"] not in ("failed", "stopped")]
    assert all(s["node_id"] != result["removed"] for s in live) and live, listed

    # Closing left nothing running: simulators, and the helpers that held them.
    stopped = {e["sim_id"] for e in events if e["event"] == "stopped"}
    assert set(ready) <= stopped | on_removed and not stopped & on_removed
    assert result["left_after_close"] == [] and result["running"] is False
