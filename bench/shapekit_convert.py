"""Cost of one per-step sensor mapping (`convert_sim_sensors_to_orvanta_sensors`)
against a plain-Python rendering of the same steps, measured in the same run.

Agent: 32 scalar sensors (24 read from the simulator, 8 computed by a mapping
function), 4 array sensors of 16 elements, one perceptor. Prints the ratio
(C++ / Python); no threshold is asserted.
Run: PYTHONPATH=src python bench/shapekit_convert.py
"""

import asyncio
import collections
import time

import numpy as np

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import Perceptor, Sensor
from orvanta_core.utils import sensor_util
from orvanta_train.utils import shapekit

ROUNDS = 5
CALLS = 4000


# --- the same steps in plain Python ----------------------------------------------------

def py_make_np_array(x, dtype=np.float32):
    if isinstance(x, np.ndarray):
        return x.astype(dtype)
    if isinstance(x, dict):
        return {k: py_make_np_array(v, dtype=dtype) for k, v in x.items()}
    if isinstance(x, tuple):
        return tuple(py_make_np_array(v, dtype=dtype) for v in x)
    if isinstance(x, list):
        return np.array(x, dtype=dtype)
    if isinstance(x, str):
        return x
    return np.array(x, dtype=dtype)


def py_convert_sensor_to_numpy_array(sensor):
    if isinstance(sensor, dict):
        return {k: py_convert_sensor_to_numpy_array(v) for k, v in sensor.items()}
    if isinstance(sensor, np.ndarray):
        return np.array([sensor], dtype=sensor.dtype) if len(sensor.shape) == 0 else sensor
    if isinstance(sensor, str):
        return sensor
    return np.array([sensor], dtype=np.float32)


def py_give_np_arrays_dimensions(sensors):
    for k, v in sensors.items():
        if isinstance(v, dict):
            sensors[k] = py_give_np_arrays_dimensions(v)
        elif isinstance(v, np.ndarray) and v.shape == ():
            sensors[k] = np.array([v], dtype=v.dtype)
    if type(sensors) is not dict:
        raise TypeError(f"Expected dict, got {type(sensors).__name__}")
    return sensors


async def py_convert(sim_sensors, sim_sensors_spec, agent_sensors, perceptors, drive_units):
    if isinstance(sim_sensors, collections.OrderedDict):
        sim_sensors = dict(sim_sensors)
    working = {}
    unmapped = sensor_util.get_unmapped_sensors(agent_sensors)
    mapped = sensor_util.get_mapped_sensors(agent_sensors)
    if len(unmapped) > 0:
        working = sim_sensors_spec.get_sample_as_orvanta_sensors(sim_sensors, unmapped)
    for sensor in mapped:
        working[sensor.name] = py_convert_sensor_to_numpy_array(sensor.sense(sim_sensors))
    for perceptor in perceptors:
        output = await perceptor.perceive(sim_sensors_spec, working)
        for key, value in output.items():
            if key in working:
                raise Exception(f"Perceptor {perceptor.get_name()} has a key {key} that already exists "
                                "in the sensor space dictionary!")
            working[key] = value
    working = py_make_np_array(working)
    for unit in drive_units:
        output = await unit._execute(sim_sensors)
        working[unit.get_skill_name()] = output
    return py_give_np_arrays_dimensions(working)


# --- the agent ---------------------------------------------------------------------------

class Distance(Perceptor):
    async def perceive(self, sensor_space, values):
        return {"distance": float(values["pos_0"]) - float(values["pos_1"])}


def make_agent():
    spaces = {f"pos_{i}": orvanta_spaces.Box(-10, 10, (1,)) for i in range(24)}
    spaces.update({f"lidar_{i}": orvanta_spaces.Box(0, 1, (16,)) for i in range(4)})
    sim_space = orvanta_spaces.Dict(spaces)
    sensors = [Sensor(f"pos_{i}") for i in range(24)]
    sensors += [Sensor(f"speed_{i}", fn=lambda raw, i=i: raw[f"pos_{i}"] * 0.5) for i in range(8)]
    sensors += [Sensor(f"lidar_{i}") for i in range(4)]
    rng = np.random.default_rng(0)
    raw = {f"pos_{i}": float(rng.uniform(-10, 10)) for i in range(24)}
    raw.update({f"lidar_{i}": rng.uniform(0, 1, 16) for i in range(4)})
    return raw, sim_space, sensors, [Distance("distance")]


async def per_call(fn, args):
    for _ in range(200):  # warm-up
        await fn(*args)
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(CALLS):
            await fn(*args)
        best = min(best, (time.perf_counter() - start) / CALLS)
    return best


async def main():
    raw, sim_space, sensors, perceptors = make_agent()
    args = (raw, sim_space, sensors, perceptors, [])
    cpp_out = await shapekit.convert_sim_sensors_to_orvanta_sensors(*args)
    py_out = await py_convert(*args)
    assert list(cpp_out) == list(py_out)
    for key in py_out:
        assert cpp_out[key].dtype == py_out[key].dtype and np.array_equal(cpp_out[key], py_out[key]), key

    python = await per_call(py_convert, args)
    cpp = await per_call(shapekit.convert_sim_sensors_to_orvanta_sensors, args)
    print(f"convert_sim_sensors_to_orvanta_sensors, {len(sensors)} sensors + 1 perceptor")
    print(f"  plain Python: {python * 1e6:8.1f} us/call")
    print(f"  shapekit:     {cpp * 1e6:8.1f} us/call")
    print(f"  ratio (shapekit / Python): {cpp / python:.2f}  (target <= 0.50)")


if __name__ == "__main__":
    asyncio.run(main())
