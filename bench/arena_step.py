"""Cost of `EnvOrvanta.step` against the raw simulator client's step on the same
simulator, measured side by side in one run; and against a plain-Python
rendering of the same step (processor, client, reshape, range check, counter).

Simulator: GridReach (10x10, no time limit) in its own process on loopback,
walking right and left along the bottom row, so no episode ends. Skill: the
SDK's default teacher on the position, target and steps sensors.
The environment needs a simulator manager only to learn the address and to
report its close; a small in-process stand-in does that here, so Ray is not
started. The telemetry sink is a no-op for the main figures (the historian's
file writes would otherwise dominate); the last line keeps the real historian
writing to a temporary directory.
Run: PYTHONPATH=src python bench/arena_step.py
"""

import statistics
import sys
import time

from bench_platform_utils import run_with_historian_dir, start_host, stop_process, telemetry_sink_off
from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher
from orvanta_core.config import ClientConfig, TrainerConfig
from orvanta_core.networking.client import make
from orvanta_core.telemetry import telemetry_historian
from orvanta_core.utils.async_util import async_to_sync
from orvanta_train.env.arena import EnvOrvanta

ROUNDS = 5
STEPS = 1000
ENV_INIT = {"size": 10, "max_steps": 10**9, "seed": 0}
SCENARIO = {"start": [0, 0], "target": [9, 9]}
ACTIONS = (3, 2)  # right, left


class Pool:
    """Answers the address of the one simulator; drops status reports and the
    stop request of the environment's close (the bench stops its simulator)."""

    class _Remote:
        def __init__(self, answer):
            self.answer = answer

        def remote(self, *args):
            async def answer():
                return self.answer

            return answer()

    def __init__(self, address):
        self.sim_get_address = self._Remote(address)
        self.stop = self._Remote(None)  # the close waits for it
        self.sim_set_status = type("_Drop", (), {"remote": staticmethod(lambda *a: None)})()


def build_env(address):
    skill = Skill("walk", teacher=SkillTeacher, scenarios=[SCENARIO])
    agent = Agent("bench", sensors=[Sensor("position"), Sensor("target"), Sensor("steps")], nodes=[skill],
                  top_skill="walk")
    trainer = TrainerConfig.model_validate({"env": {"init": ENV_INIT}})
    config = ClientConfig(id="bench-env", skill=skill, agent=agent, trainer=trainer)
    return EnvOrvanta("bench-run", Pool(address), "sim-bench", config)


class PyStep:
    """The environment's step written in plain Python, on the same processor and client."""

    def __init__(self, env):
        self.env = env

    async def _step(self, action):
        env = self.env
        sim_action = await env.drive_unit.process_action(env.prev_sim_sensors, env.prev_orvanta_obs, action,
                                                         unsquash_action=False)
        env.prev_action = sim_action
        sim_sensors, sim_reward, sim_terminated, sim_truncated, info = await env.client.step(sim_action)
        sim_sensors = env.sim_sensor_space.reshape(sim_sensors)
        in_range = env.check_sim_sensors(sim_sensors)
        obs, unfiltered, reward, success, terminated, _ = await env.drive_unit.step(
            sim_sensors, sim_reward, sim_terminated, sim_truncated, info, sim_action)
        done = terminated or success or sim_terminated or not in_range
        if success and not terminated:
            env.success_counter += 1
        elif terminated:
            env.success_counter = max(env.success_counter - 1, 0)
        env.prev_orvanta_obs, env.prev_sim_sensors = unfiltered, sim_sensors
        return obs, reward, done, False, info

    def step(self, action):
        return async_to_sync(self._step)(action)


def run_env(env, n):
    start = time.perf_counter()
    for i in range(n):
        result = env.step(ACTIONS[i & 1])
        if result[2]:
            raise RuntimeError("an episode ended during the benchmark")
    return time.perf_counter() - start


def run_client(client, n):
    step = client.step
    start = time.perf_counter()
    for i in range(n):
        async_to_sync(step)(ACTIONS[i & 1])
    return time.perf_counter() - start


def measure(env, py, client):
    runners = {"env": lambda: run_env(env, STEPS), "py": lambda: run_env(py, STEPS),
               "raw": lambda: run_client(client, STEPS)}
    times = {k: [] for k in runners}
    for _ in range(ROUNDS):  # interleaved, so drift hits all alike; keep the best round
        for name, run in runners.items():
            times[name].append(run() / STEPS * 1e6)
    return {k: (min(v), statistics.median(v)) for k, v in times.items()}


def report(label, t):
    (env_us, env_med), (py_us, _), (raw_us, raw_med) = t["env"], t["py"], t["raw"]
    print(f"{label}: EnvOrvanta.step {env_us:7.1f} us (median {env_med:.1f})   "
          f"raw client step {raw_us:7.1f} us (median {raw_med:.1f})   ratio {env_us / raw_us:.2f}   "
          f"Python step {py_us:7.1f} us   EnvOrvanta/Python {env_us / py_us:.2f}")


def main():
    # The historian's files of the last figure go to a directory of this run.
    return run_with_historian_dir(__doc__, "arena-bench-", run)


def run():
    proc, address = start_host("orvanta_core.sim.toy:GridReach")
    try:
        env = build_env(address)
        env.reset()
        # A second client on the same simulator (the host serves connections one
        # request at a time, and the steps below never overlap).
        client = make("bench-run", "sim-bench", "raw", address, ENV_INIT, None)
        with telemetry_sink_off():
            report("telemetry off ", measure(env, PyStep(env), client))
        report("telemetry file", measure(env, PyStep(env), client))
        async_to_sync(client.close)()
        env.close()
    finally:
        stop_process(proc)
        telemetry_historian.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
