// The holds of the checkpoint places a run trains into: a lock file beside
// each place, taken before the run starts anything and kept until it ends, so
// that a second run cannot train into the same place meanwhile.
#pragma once

#include "orvanta/bridge.hpp"

namespace checkpoint_holds {
namespace py = pybind11;

// Every place of `saving` (the agent's nodes that keep a checkpoint of their
// own) that the agent trains is made, checked and held by this process.
void hold(py::handle agent, py::handle saving);

// Lets go of every place this process holds.
void release();

}  // namespace checkpoint_holds
