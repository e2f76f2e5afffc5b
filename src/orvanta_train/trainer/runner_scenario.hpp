// The scenario sync of environment runners: a runner that RLlib recreated, or
// one the driver restores before a retry, takes the driver's scenario (and
// state). The runner side, compiled into tutor_hooks, whose module the driver
// calls these functions through by name (they pickle by reference).
#pragma once

#include "orvanta/bridge.hpp"

namespace runner_scenario {
namespace py = pybind11;

// Registers `_take_scenario_env`, `_take_scenario`, `_sync_runner` and `_sync_rebuilt_runner` in `m`.
void register_scenario_sync(py::module_ &m);

// The RLlib hook: recreated runners take the driver's scenario.
void on_workers_recreated(py::object self, py::object algorithm, py::object worker_set, py::object worker_ids,
                          py::object is_evaluation, py::kwargs);

}  // namespace runner_scenario
