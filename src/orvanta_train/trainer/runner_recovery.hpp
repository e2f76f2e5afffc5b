// Runner recovery: what the skill trainers do in the driver about environment
// runners that RLlib took out of service or Ray rebuilt: before a retry the
// lost runners are ended, recreated and restored; an attempt without samples
// for want of runners is named for them. Ray's records of the runners are
// read through orvanta_train.utils.ray_records; the runners' own side of the
// scenario sync is runner_scenario.
//
// Compiled into tutor_core.
#pragma once

#include <string>

#include "orvanta/bridge.hpp"

namespace runner_recovery {
namespace py = pybind11;

// What an attempt's error says went wrong, out of Ray's and RLlib's wrappers.
// `from_env` tells whether it is a fault of a simulator or of the skill's code.
py::object unwrap_error(py::handle error, bool &from_env);

// Driver side (tutor_core): registers `_exit_failed_runner` in `m`, whose
// logger the recovery's lines go to.
void register_driver(py::module_ &m);

// Before a retry: runners out of service are ended, recreated and restored, and
// every runner in service takes the driver's state and scenario again.
void restore_runners(py::handle algo, const std::string &prefix);

// Before every attempt: runners Ray rebuilt since they last took the driver's
// state take it, and its scenario, so that they sample.
void restore_rebuilt_runners(py::handle algo, const std::string &prefix);

// After an attempt: names, once while it waits, each runner that waits for a
// node, with the resources it asks.
void name_unplaced_runners(py::handle algo, const std::string &prefix);

// Leaves runners that wait for a node out of RLlib's probe of the runners out
// of service, which would wait for them every cycle.
void guard_runner_probes(py::handle algo);

// An attempt that failed for want of runners to sample: its error, named for them.
py::object name_lost_runners(py::handle algo, py::object error, const std::string &prefix);

// After an attempt: names, once each, the runners Ray ended for good (they can
// no longer be brought back), with the number still sampling.
void name_ended_runners(py::handle algo, const std::string &prefix);

// Refuses, before the learner sees it, a batch short of what a cycle samples
// (RLlib's sampling returns what it has once no runner is left in service).
void refuse_short_batches(py::handle algo);

// RLlib's count of the runners it restored, and of those out of service now.
long runners_restored(py::handle algo);
long runners_out(py::handle algo);

}  // namespace runner_recovery
