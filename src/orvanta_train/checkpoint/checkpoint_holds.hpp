// The checkpoint places a run trains into, checked and held before it starts
// anything: names that would leave a checkpoint directory and places inside
// another's are refused, and each place gets a lock file beside it, kept
// until the run ends, so that a second run cannot train into it meanwhile.
#pragma once

#include "orvanta/bridge.hpp"

namespace checkpoint_holds {
namespace py = pybind11;

// The nodes that keep a checkpoint of their own.
py::list saving_nodes(py::handle agent);

// Refuses names of nodes and population entries that cannot be a path
// component, and places that a file already takes.
void check_paths(py::handle agent);

// Refuses a checkpoint place that lies inside another's.
void check_nested(py::handle agent);

// Every place of `saving` (the agent's nodes that keep a checkpoint of their
// own) that the agent trains is made, checked and held by this process.
void hold(py::handle agent, py::handle saving);

// Lets go of every place this process holds.
void release();

}  // namespace checkpoint_holds
