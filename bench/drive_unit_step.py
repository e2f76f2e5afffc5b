"""Cost of one training-mode step of a `SkillProcessor` (`process_action` + `step`)
against a plain-Python rendering of the same processor operations, measured in
the same run.

Agent: 32 scalar sensors, a Discrete(4) action, a teacher whose hooks are the
SDK's trivial defaults. Both processors call the same shapekit functions, SDK
spaces and init guards, so the ratio is that of the processor layer itself.
The telemetry sink is a no-op for the main figure (the historian's file
writes would otherwise dominate both sides); a second figure keeps the real
historian writing to a temporary directory.
Target: ratio (C++ / Python) <= 1.5.
Run: PYTHONPATH=src python bench/drive_unit_step.py
"""

import asyncio
import statistics
import sys
import time

import numpy as np

import orvanta_core.spaces as orvanta_spaces
from bench_platform_utils import run_with_historian_dir, telemetry_sink_off
from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher
from orvanta_core.telemetry import telemetry_historian
from orvanta_core.utils.init_util import ensure_cls_is_initialized
from orvanta_train.config.drive_scope import SkillProcessorContext
from orvanta_train.drive_units import make_drive_unit
from orvanta_train.utils import shapekit

N_SENSORS = 32
ROUNDS = 7
STEPS = 2000
TARGET = 1.5


# --- the same operations in plain Python ------------------------------------------------

@ensure_cls_is_initialized
class PySkillProcessor:
    """The training-road operations of the processor, written in Python."""

    def __init__(self, twin):
        # Share every derived space and list with the compiled processor.
        for name in ("context", "teacher", "sim_sensor_space", "action_space", "no_action_mask",
                     "filter_keys", "filtered_orvanta_sensor_space", "skill_group_drive_units",
                     "post_skill_group_drive_unit", "done"):
            setattr(self, name, getattr(twin, name))
        self._is_initialized = True

    async def process_sim_sensors(self, sensors, sim_action_mask=None, previous_action=None):
        agent = self.context.agent
        values = await shapekit.convert_sim_sensors_to_orvanta_sensors(
            sensors, self.sim_sensor_space, agent.sensors, agent.perceptors, self.skill_group_drive_units)
        orvanta_obs = await self.teacher.transform_sensors(values, None)
        filtered = shapekit.filter_sample(orvanta_obs, self.filter_keys)
        obs = {"observation": filtered}
        obs["action_mask"] = await self.compute_action_mask(orvanta_obs, sim_action_mask, previous_action)
        obs["observation"] = self.filtered_orvanta_sensor_space.flatten_sample(filtered)
        return obs, orvanta_obs

    async def compute_action_mask(self, orvanta_obs, sim_action_mask, previous_action):
        teacher_mask = await self.teacher.compute_action_mask(orvanta_obs, previous_action)
        if self.context.skill.has_custom_action_space():
            sim_action_mask = self.no_action_mask
        if teacher_mask is None:
            teacher_mask = self.no_action_mask
        if sim_action_mask is None:
            sim_action_mask = self.no_action_mask
        combined = shapekit.combine_masks(teacher_mask, sim_action_mask)
        telemetry_historian.sink(category="base-skill-env", category_sub="step-mask",
                                 data={"teacher_mask": teacher_mask, "sim_action_mask": sim_action_mask,
                                       "combined_mask": combined})
        return combined

    async def step(self, sim_sensors, sim_reward, _sim_terminated, _truncated, info, action):
        telemetry_historian.sink(category="base-skill-env", category_sub="step",
                                 data={"sim_sensors": sim_sensors})
        obs, orvanta_obs = await self.process_sim_sensors(sim_sensors, info.get("action_mask"), action)
        teacher = self.teacher
        reward = await teacher.compute_reward(orvanta_obs, action, sim_reward)
        success = await teacher.compute_success_criteria(orvanta_obs, action)
        terminated = await teacher.compute_termination(orvanta_obs, action)
        truncated = success if success else terminated
        telemetry_historian.sink(category="base-skill-env", category_sub="step",
                                 data={"orvanta_obs": orvanta_obs, "sensors_filtered": obs,
                                       "teacher_success": success, "teacher_reward": reward,
                                       "teacher_terminated": terminated, "truncated": truncated})
        return obs, orvanta_obs, reward, success, terminated, truncated

    async def process_action(self, sim_sensors, orvanta_obs, action, sim_action_mask=None, unsquash_action=False):
        if unsquash_action:
            action = shapekit.unsquash_action(action, self.action_space)
        processed = await self.teacher.transform_action(orvanta_obs, action)
        self.previous_action = processed
        if not self.context.for_skill_group and self.post_skill_group_drive_unit is not None:
            await self.post_skill_group_drive_unit._execute(sim_sensors, sim_action_mask,
                                                            previous_action=processed)
        return processed


# --- set-up -------------------------------------------------------------------------------

def build():
    names = [f"s{i}" for i in range(N_SENSORS)]
    space = orvanta_spaces.Dict({n: orvanta_spaces.Box(-10.0, 10.0, (1,)) for n in names})
    skill = Skill("bench", teacher=SkillTeacher, action_space=orvanta_spaces.Discrete(4), sim_sensor_space=space)
    agent = Agent("bench-agent", sensors=[Sensor(n) for n in names], nodes=[skill], top_skill="bench")
    context = SkillProcessorContext(agent=agent, skill=skill, is_training=True)
    cpp = asyncio.run(make_drive_unit(context))
    rng = np.random.default_rng(0)
    sensors = {n: np.float32(v) for n, v in zip(names, rng.uniform(-1, 1, N_SENSORS))}
    return cpp, PySkillProcessor(cpp), sensors


async def steps(proc, sensors, n):
    obs, orvanta_obs = await proc.process_sim_sensors(sensors, None)
    info = {}
    start = time.perf_counter()
    for _ in range(n):
        action = await proc.process_action(sensors, orvanta_obs, 1)
        obs, orvanta_obs, *_ = await proc.step(sensors, 0.0, False, False, info, action)
    return time.perf_counter() - start


def measure(cpp, py, sensors, loop):
    # Alternate the two in each round so drift hits both alike; keep the best round.
    times = {"cpp": [], "py": []}
    for _ in range(ROUNDS):
        for name, proc in (("cpp", cpp), ("py", py)):
            times[name].append(loop.run_until_complete(steps(proc, sensors, STEPS)) / STEPS * 1e6)
    return {k: (min(v), statistics.median(v)) for k, v in times.items()}


def check_same_results(cpp, py, sensors, loop):
    async def one(proc):
        action = await proc.process_action(sensors, {}, 1)
        return await proc.step(sensors, 0.25, False, False, {}, action)

    a, b = loop.run_until_complete(one(cpp)), loop.run_until_complete(one(py))
    np.testing.assert_array_equal(a[0]["observation"], b[0]["observation"])
    np.testing.assert_array_equal(a[0]["action_mask"], b[0]["action_mask"])
    assert a[2:] == b[2:]


def report(label, result):
    (cpp_best, cpp_med), (py_best, py_med) = result["cpp"], result["py"]
    ratio = cpp_best / py_best
    print(f"{label}: C++ {cpp_best:8.1f} us/step (median {cpp_med:.1f})   "
          f"Python {py_best:8.1f} us/step (median {py_med:.1f})   ratio {ratio:.2f}")
    return ratio


def main():
    # The historian's files of the last figure go to a directory of this run.
    return run_with_historian_dir(__doc__, "drive-unit-bench-", run)


def run():
    cpp, py, sensors = build()
    loop = asyncio.new_event_loop()
    try:
        with telemetry_sink_off():
            check_same_results(cpp, py, sensors, loop)
            ratio = report("telemetry off ", measure(cpp, py, sensors, loop))
        report("telemetry file", measure(cpp, py, sensors, loop))
    finally:
        loop.close()
        telemetry_historian.close()
    verdict = "within" if ratio <= TARGET else "OVER"
    print(f"{N_SENSORS} scalar sensors, process_action + step; ratio {ratio:.2f} is {verdict} the target {TARGET}")
    return 0 if ratio <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
