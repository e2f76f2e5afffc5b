// A skill trainer's save: the checkpoint of its algorithm, with the spaces
// and the curriculum recorded beside RLlib's files, and what the messages of
// a halted run say the checkpoint holds.
#pragma once

#include <string>

#include "orvanta/bridge.hpp"

namespace checkpoint_save {
namespace py = pybind11;

// Saves the trainer's algorithm as its skill's checkpoint; a failed save is
// raised naming the place (its `checkpoint_place`). `quiet`: a save after a
// completed cycle, whose lines go to the debug log of `logger`.
void save(py::handle trainer, bool quiet, py::handle logger);

// What the skill's checkpoint holds after this run's saves: "the checkpoint
// in '<place>' holds cycle K/N", "... is left as it was"...
std::string held(py::handle trainer);

// `message` of a halted training, ended with what resumes it.
std::string halting_message(py::handle trainer, const std::string &message);

// Whether the skill's checkpoint records that it mastered its very
// scenarios; the skill is then moved past the last.
bool mastered(py::handle skill);

}  // namespace checkpoint_save
