// A save into a checkpoint place: RLlib writes the new checkpoint into the
// staging folder inside the place, what the old entries hold that the new ones
// lack is carried over, and the swap (checkpoint_swap.hpp) gives each entry its
// place. Apart from the swap, which recovery and readers share; the trainer's
// side of a save, what it records and says, is checkpoint_save.cpp.
#pragma once

#include <functional>
#include <string>

#include "orvanta/bridge.hpp"
#include "checkpoint_swap.hpp"

namespace checkpoint_place {
namespace py = pybind11;

// Saves `algo` into the place `place` (a link is followed: the directory it
// names is the place): RLlib writes the new checkpoint into the staging
// folder, `complete` adds the package's records to it, and its entries then
// replace the old checkpoint's of the same names. Entries it does not write
// are never touched. Returns `place`.
py::str save(py::handle algo, const std::string &place,
             const std::function<void(const std::string &)> &complete = {},
             carried_files *carried = nullptr);

}  // namespace checkpoint_place
