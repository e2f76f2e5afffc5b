// Internal interface between the sources of the trainer module (trainer.cpp,
// trainer_post.cpp).
#pragma once

#include "orvanta/bridge.hpp"

namespace trainer_module {
namespace py = pybind11;

// Adds recording, benchmarking and post-processing (record, benchmark,
// postprocess and their helpers) to the Trainer class being built.
void add_post_processing(orvanta::class_builder &b);

}  // namespace trainer_module
