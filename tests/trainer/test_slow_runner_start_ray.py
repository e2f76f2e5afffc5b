"""A lost environment runner whose new process is slow to start (a busy
machine), with real Ray, RLlib and simulator processes, where the runners take
every CPU of the node: while Ray starts the new process, the node has the
runner's CPU taken for it, yet the runner waits for no node. The run neither
says it waits for a node nor halts for it, and RLlib brings it back into
service at the end of the first cycle after its process is up."""
import json
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import run_driver  # noqa: E402

pytestmark = pytest.mark.ray

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

# Imported by every Python process Ray starts for the driver's local Ray (it
# is on their PYTHONPATH): once the marker exists, a Ray worker process takes
# that many seconds to start.
SITE = """
import os, sys, time
_marker = os.environ.get("SLOW_START_MARKER")
if _marker and os.path.exists(_marker) and any(a.endswith("default_worker.py") for a in sys.argv):
    with open(_marker) as f:
        time.sleep(float(f.read()))
"""

# The example agent; after cycle 1 the driver makes worker starts slow and
# arms runner 1, which SIGKILLs its own process on its next step (once).
RUN = f"""
import json, os, signal, sys, time
sys.path.insert(0, {str(EXAMPLES)!r})
import grid_reach_agent.agent as example
from orvanta_core.telemetry import telemetry_historian
from orvanta_train.trainer.trainer import Trainer
from orvanta_train.utils.ray_records import actor_record

case = json.loads(sys.argv[1])
HERE = os.getcwd()


class Teacher(example.ReachTeacher):
    async def compute_reward(self, obs, action, sim_reward):
        import ray

        if (os.path.exists(os.path.join(HERE, "arm")) and ray.get_runtime_context().worker.mode == ray.WORKER_MODE
            and ray.get_runtime_context().get_actor_id() is not None):
            from ray.rllib.evaluation.rollout_worker import get_global_worker

            if get_global_worker().worker_index == 1:
                try:
                    os.close(os.open(os.path.join(HERE, "killed"), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
                except FileExistsError:
                    pass
                else:
                    os.kill(os.getpid(), signal.SIGKILL)
        return await super().compute_reward(obs, action, sim_reward)


example.ReachTeacher = Teacher
agent = example.build_agent(training_cycles=case["cycles"], train_batch_size=200)
resources = agent.get_node_by_name("reach").skill_config.resources
resources.workers = case["workers"]
resources.num_cpus_per_worker = 1
config = example.build_trainer_config().model_dump()
config["active_working_directory"] = HERE
trainer = Trainer(config)
cycles = []
real_sink = telemetry_historian.sink


def sink(**kw):
    if kw.get("category_sub") == "skill-training-cycle":
        algo = trainer.trainer.algo
        in_service = sorted(algo.workers.healthy_worker_ids())
        cycles.append({{"done": kw["data"]["result"] is not None, "in_service": in_service}})
        if len(cycles) >= 3 and 1 not in in_service:
            # RLlib's probe of a runner fails while Ray rebuilds it: once a
            # cycle has ended with it out of service (and its process still
            # starting), the next brings it back once its process is up.
            actor = algo.workers._WorkerSet__worker_manager.actors()[1]._actor_id.hex()
            deadline = time.monotonic() + 300
            while actor_record(actor).state != "ALIVE" and time.monotonic() < deadline:
                time.sleep(0.5)
        if len(cycles) == 1:
            with open(os.environ["SLOW_START_MARKER"], "w") as f:
                f.write(str(case["start_s"]))
            open(os.path.join(HERE, "arm"), "w").close()
    return real_sink(**kw)


telemetry_historian.sink = sink
try:
    trainer.train(agent, case["cycles"])
finally:
    trainer.close()
    with open("result.json", "w") as f:
        json.dump({{"cycles": cycles, "killed": os.path.exists("killed")}}, f)
"""


@pytest.mark.parametrize("workers", [1, 2], ids=["its only runner", "one of two runners"])
def test_a_runner_whose_process_starts_slowly_waits_for_no_node_and_comes_back(tmp_path, workers):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SITE)
    case = {"workers": workers, "cycles": 4, "start_s": 15}
    done = run_driver(tmp_path / "run", RUN, json.dumps(case), timeout=600, check=False,
                      env_vars={"PYTHONPATH": str(site), "SLOW_START_MARKER": str(tmp_path / "slow"),
                                "RAY_ADDRESS": "local", "RAY_OVERRIDE_RESOURCES": json.dumps({"CPU": workers})})
    out = done.stdout + done.stderr
    assert done.returncode == 0, out[-6000:]
    result = json.loads((tmp_path / "run" / "result.json").read_text())
    assert result["killed"], out[-6000:]
    assert "wait for a node" not in out and "no node has" not in out, out[-6000:]
    # Every cycle trained; the lost runner was back before the last ended
    # (the only one before the retry of the cycle it was lost in).
    every = list(range(1, workers + 1))
    assert [c["done"] for c in result["cycles"]] == [True] * 4, out[-6000:]
    assert result["cycles"][-1]["in_service"] == every, out[-6000:]
    if workers == 1:
        assert [c["in_service"] for c in result["cycles"]] == [every] * 4, out[-6000:]
