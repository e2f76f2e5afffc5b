// The scenario sync of environment runners: a runner that RLlib recreated, or
// one the driver restores before a retry, takes the driver's scenario (and
// state). The runner side, compiled into tutor_hooks, which registers these
// functions under their Python names (`_take_scenario`, ...): the driver calls
// them through that module by name (they pickle by reference).
#pragma once

#include "orvanta/bridge.hpp"

namespace runner_scenario {
namespace py = pybind11;

// `_take_scenario_env`, `_take_scenario`, `_sync_runner`, `_sync_rebuilt_runner`.
void take_scenario_env(py::object env, long index);
void take_scenario(py::object runner, py::object index);
void sync_runner(py::object runner, py::object state, py::object index);
py::tuple sync_rebuilt_runner(py::object runner, py::object state, py::object index);

// The RLlib hook: recreated runners take the driver's scenario.
void on_workers_recreated(py::object self, py::object algorithm, py::object worker_set, py::object worker_ids,
                          py::object is_evaluation, py::kwargs);

}  // namespace runner_scenario
