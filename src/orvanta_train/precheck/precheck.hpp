// What is checked before a training starts, in the order a run checks it:
//   of_agent   - the agent alone: its tree, its checkpoint paths and places,
//                its batch sizes and coordinated members (before Ray starts);
//   of_config  - the configuration's custom modules and simulator class;
//   run        - with Ray up: the agent loaded on a worker, then for each
//                skill its refusals (members against the simulator's agents,
//                a group's first skill untrained), a validation environment
//                driven by `validate_env` (arena_probe.cpp) and the scenarios
//                the simulator refuses.
// A check that fails raises, naming what to change; the run does not start.
#pragma once

#include <string>

#include "orvanta/bridge.hpp"

namespace precheck {
namespace py = pybind11;

// The trainer module: the checks read its collaborators (`validate_env`,
// `EnvValidationError`, its logger...) from it on each use.
void bind(py::handle trainer_module);

void of_agent(py::handle agent);
void of_config(py::handle config);
orvanta::task<void> run(py::object trainer, py::object agent);

// Shared with the trainer, which runs the same probes and simulators:

// How long a probe run on a Ray worker is waited for.
constexpr double PROBE_TIMEOUT_S = 120.0;

// Closes `client` and has the trainer's manager stop simulator `sim_id`; what
// fails is logged as a warning about the simulator `of_what` (never raised).
orvanta::task<void> release_simulator(py::object trainer, py::object sim_id, py::object client, std::string of_what);

}  // namespace precheck
