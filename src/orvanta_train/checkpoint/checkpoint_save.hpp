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
// An interrupt (Ctrl-C, or SIGTERM) that lands in the save stops the run as
// an interrupt even where code on the way swallowed it: a save it left
// failing raises it in place of the failure; after one that succeeded,
// `stop_if_interrupted` raises it where the training may stop (a save during
// the trainer's close is not stopped again). See utils/stop_requests.hpp.
void save(py::handle trainer, bool quiet, py::handle logger);

// Raises KeyboardInterrupt when a stop was requested since the run began and
// swallowed on the way (in the last save, in a finalizer...), or made by
// the thread that waits for the run.
void stop_if_interrupted(py::handle trainer);

// What the skill's checkpoint holds after this run's saves: "the checkpoint
// in '<place>' holds 12 cycles", "... is left as it was"...
std::string held(py::handle trainer);

// `message` of a halted training, ended with what resumes it.
std::string halting_message(py::handle trainer, const std::string &message);

// Whether the checkpoint of the trainer's skill records that it mastered its
// very scenarios, trained as it would be now; the skill is then moved past
// the last. A mastered record whose training differs sets `changed`, naming
// what differs.
bool mastered(py::handle trainer, std::string &changed);

}  // namespace checkpoint_save
