"""Cost of waiting for Ray's runtime environment agent at a trainer's start.

A Ray the trainer starts ships the package's modules as a runtime environment,
so every worker waits for Ray's runtime environment agent, and the trainer now
waits for it after ray.init (with the job's environment set up when the first
worker needs it). This bench times, in a process and a Ray of its own per run,
ray.init as the trainer calls it, then the first actor answering, both ways
alternately: "as before" (eager install, no wait) and "waiting" (the
package's wait_for_runtime_env_agent and eager_install off). Printed per run:
seconds to ray.init's return, to the wait's end and to the first answer; then
the medians per way.

Run from any directory against the installed package, one Ray at a time:
    python <repo>/bench/ray_agent_wait.py [--runs 5]
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys

RUN = r"""
import json, sys, time
import ray
import orvanta_core
from orvanta_train.utils.ray_records import wait_for_runtime_env_agent
waiting = sys.argv[1] == "waiting"
env = {"py_modules": [orvanta_core], "pip": None}
if waiting:
    env["config"] = {"eager_install": False}
start = time.monotonic()
ray.init(address="local", _node_ip_address="127.0.0.1", include_dashboard=False, log_to_driver=False,
         runtime_env=env, logging_level="ERROR")
up = time.monotonic() - start
if waiting:
    wait_for_runtime_env_agent()
waited = time.monotonic() - start

@ray.remote(num_cpus=0)
class First:
    def answer(self):
        return 1

actor = First.remote()
ray.get(actor.answer.remote())
print(json.dumps({"init_s": up, "wait_s": waited, "first_answer_s": time.monotonic() - start}))
ray.shutdown()
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    seen: dict = {"as before": [], "waiting": []}
    for run in range(args.runs):
        for way in seen:
            done = subprocess.run([sys.executable, "-c", RUN, way.split()[0]], capture_output=True, text=True,
                                  timeout=300)
            if done.returncode != 0:
                sys.exit(f"run {run + 1} ({way}) failed:\n{done.stderr[-2000:]}")
            figures = json.loads(done.stdout.strip().splitlines()[-1])
            seen[way].append(figures)
            print(f"run {run + 1} {way:9s}: ray.init {figures['init_s']:.2f} s, wait ends {figures['wait_s']:.2f} s, "
                  f"first answer {figures['first_answer_s']:.2f} s", flush=True)
    for way, runs in seen.items():
        print(f"median {way:9s}: ray.init {statistics.median(r['init_s'] for r in runs):.2f} s, "
              f"first answer {statistics.median(r['first_answer_s'] for r in runs):.2f} s")


if __name__ == "__main__":
    main()
