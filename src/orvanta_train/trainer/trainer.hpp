// Internal interface between the sources of the trainer module (trainer.cpp,
// trainer_post.cpp, ../precheck/precheck.cpp).
#pragma once

#include "orvanta/bridge.hpp"

namespace trainer_module {
namespace py = pybind11;

// Adds recording, benchmarking and post-processing (record, benchmark,
// postprocess and their helpers) to the Trainer class being built.
void add_post_processing(orvanta::class_builder &b);

// Closes `client` and has the manager stop simulator `sim_id`; what fails is
// logged as a warning about the simulator `of_what` (never raised).
orvanta::task<void> release_simulator(py::object self, py::object sim_id, py::object client, std::string of_what);

// How long a probe run on a Ray worker is waited for.
constexpr double PROBE_TIMEOUT_S = 120.0;

// A function of the tutor_core module, which keeps the checkpoint places.
py::object tutor_core_fn(const char *name);

}  // namespace trainer_module
