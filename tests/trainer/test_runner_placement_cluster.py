"""Lost runners that no node can take, on a Ray cluster of several nodes
(ray.cluster_utils.Cluster on this machine, the driver joining by address as a
Kubernetes job does): runners of 2 CPUs on worker nodes of 2 CPUs, the nodes
under them removed after cycle 2. With a spare node left, the next cycle
samples with the runner recreated there and names the other, which has no
node; with none left, the run halts naming what a runner asks.

With runners of 1 CPU on three nodes of 1 CPU and one runner's node removed,
the other two fill every batch, the package names the runner left waiting
and what it waits for, and no cycle waits for it.

The run is a driver script in a subprocess, which owns the cluster: the
session's own Ray stays untouched."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import orvanta_train

pytestmark = [pytest.mark.ray, pytest.mark.alone]  # a cluster of several nodes

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
SRC = Path(orvanta_train.__file__).resolve().parents[1]

CYCLES = 5

DRIVER = """
import json, os, sys, time
sys.path[:0] = [{src!r}, {examples!r}]
from ray.cluster_utils import Cluster
from ray._private import utils as ray_utils

cluster = Cluster(initialize_head=True, head_node_args={{"num_cpus": 1}})
if ray_utils.read_ray_address() == cluster.address:
    ray_utils.reset_ray_address()
nodes = []

import logging
import ray
from grid_reach_agent import build_agent, build_trainer_config
from orvanta_core.config import ResourcesConfig
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.trainer.trainer import Trainer

CYCLES = {cycles}
agent = build_agent(training_cycles=CYCLES, train_batch_size=200)
agent.get_node_by_name("reach").skill_config.resources = ResourcesConfig(
    workers={workers}, num_cpus_per_worker={cpus}, custom_resources_per_worker={{"runner_node": 1}})
config = build_trainer_config().model_dump()
config["active_working_directory"] = os.getcwd()
config["target"] = {{"type": "kubernetes_job", "kubernetes_job": {{"namespace": "cluster-test"}}}}
config["trainer"] = {{"ray": {{"address": cluster.address}}, "custom_modules": ["grid_reach_agent"]}}
trainer = Trainer(config)
cycles, seen = [], {{"probes": []}}
real_sink = telemetry_historian.sink

# How long each of RLlib's restores of the runners (its probe of those out of
# service among them) took, by the cycle it followed.
from ray.rllib.algorithms.algorithm import Algorithm
real_restore = Algorithm.restore_workers


def restore_workers(self, workers):
    start = time.monotonic()
    try:
        return real_restore(self, workers)
    finally:
        seen["probes"].append([len(cycles), time.monotonic() - start])


Algorithm.restore_workers = restore_workers


def runner_nodes(algo):
    return set(algo.workers.foreach_worker(lambda w: __import__("ray").get_runtime_context().get_node_id(),
                                           local_worker=False))


def sink(**kw):
    if kw.get("category_sub") == "skill-training-cycle":
        result = kw["data"]["result"]
        cycles.append([None if result is None else result["num_env_steps_sampled_this_iter"], time.monotonic()])
        if len(cycles) == 2:
            # The nodes under the runners go.
            algo = trainer.trainer.algo
            under = runner_nodes(algo) if {remove!r} == "all" else set(algo.workers.foreach_worker(
                lambda w: __import__("ray").get_runtime_context().get_node_id(), local_worker=False,
                remote_worker_ids=[2]))
            ids = {{n["RayletSocketName"]: n["NodeID"] for n in ray.nodes()}}
            gone = [n for n in nodes if ids[n._raylet_socket_name] in under]
            seen["removed"] = len(gone)
            for node in gone:
                cluster.remove_node(node)
    return real_sink(**kw)


telemetry_historian.sink = sink


class AddNodes(logging.Handler):
    # The worker nodes join once the driver has (it joins through the head,
    # the only node then: the loss of the node it joined through would end it).
    def emit(self, record):
        if record.getMessage() == "Cluster: Initialized" and not nodes:
            nodes.extend(cluster.add_node(num_cpus={cpus}, resources={{"runner_node": 1}}) for _ in range({nodes}))


logging.getLogger("orvanta_train.trainer.trainer").addHandler(AddNodes())
try:
    trainer.train(agent, CYCLES)
finally:
    trainer.close()
    with open("result.json", "w") as f:
        json.dump(dict(seen, cycles=cycles), f)
    cluster.shutdown()
"""


def run_driver(tmp_path, nodes, workers=2, cpus=2, remove="all", cycles=CYCLES):
    script = tmp_path / "driver.py"
    script.write_text(textwrap.dedent(DRIVER.format(src=str(SRC), examples=str(EXAMPLES), cycles=cycles,
                                                    nodes=nodes, workers=workers, cpus=cpus, remove=remove)))
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "RAY_ADDRESS")}
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=600)
    result = json.loads((tmp_path / "result.json").read_text()) if (tmp_path / "result.json").exists() else None
    return proc.returncode, proc.stdout + proc.stderr, result


def test_the_cycle_goes_on_with_the_runner_a_spare_node_takes(tmp_path):
    code, out, result = run_driver(tmp_path, nodes=3)
    assert code == 0, out[-8000:]
    assert result["removed"] == 2
    # The runner rebuilt on the spare node took the driver's state before the
    # cycle sampled, so no attempt went without samples; the other is named
    # once, with what it waits for.
    assert "retry counter" not in out, out[-8000:]
    assert "rebuilt by Ray (their processes were lost while idle) took the driver's state" in out, out[-8000:]
    named = [line for line in out.splitlines() if "wait for a node" in line]
    assert len(named) == 1 and "none has 2 CPU, 1 runner_node free for it" in named[0], named
    # Every cycle trained, without the 60 s wait for the runner no node can take.
    steps = [c[0] for c in result["cycles"]]
    assert len(steps) == CYCLES and all(s is not None and s >= 200 for s in steps), result
    assert result["cycles"][2][1] - result["cycles"][1][1] < 45, result


def test_a_run_whose_runners_no_node_can_take_halts_naming_what_they_ask(tmp_path):
    code, out, result = run_driver(tmp_path, nodes=2)
    assert code != 0, out[-8000:]
    assert result["removed"] == 2
    line = next(line for line in out.splitlines()
                if f"Training cycle 3/{CYCLES} could not be completed after 3 attempts" in line)
    assert "no node has 2 CPU, 1 runner_node free for runner(s) 1, 2" in line, line


def test_a_runner_no_node_can_place_is_named_once_and_slows_no_cycle(tmp_path):
    cycles = 12
    code, out, result = run_driver(tmp_path, nodes=3, workers=3, cpus=1, remove="runner 2", cycles=cycles)
    assert code == 0, out[-8000:]
    assert result["removed"] == 1
    # The other two fill every batch; the package says once which runner waits, for what.
    steps = [c[0] for c in result["cycles"]]
    assert len(steps) == cycles and all(s is not None and s >= 200 for s in steps), result
    named = [line for line in out.splitlines() if "wait for a node" in line]
    assert len(named) == 1, named
    assert "Environment runner(s) 2 wait for a node: none has 1 CPU, 1 runner_node free for it" in named[0], named
    assert "retry counter" not in out, out[-8000:]
    # RLlib's restore after each cycle does not wait for the runner it cannot reach.
    after = [seconds for cycle, seconds in result["probes"] if cycle >= 4]
    assert after and max(after) < 2.0, result["probes"]
