// Scenario faults: what the skill trainers decide in the driver about a
// scenario the simulator refused, or on which the simulators were lost. The
// environments keep such faults (the curriculum and the sync of a recreated
// runner set scenarios outside sampling); after each attempt the driver takes
// them, with the fault the attempt's error carries, and halts the training or
// fails the attempt. Lost runners are runner_recovery's.
//
// Compiled into tutor_core.
#pragma once

#include <functional>
#include <string>

#include "orvanta/bridge.hpp"

namespace scenario_faults {
namespace py = pybind11;

// Driver side (tutor_core): registers `_take_scenario_fault`, which RLlib runs
// in each environment, in `m`, whose logger the lines go to.
void register_driver(py::module_ &m);

// Halts the training for `cause`; `failure`, the attempt's error, is the
// chained cause. Never returns.
using halt_fn = std::function<void(py::handle cause, py::handle failure)>;

// After an attempt (`error`: its error, None when it trained): the fault that
// fails the attempt, None when it had no scenario fault; a fault that ends
// the training goes to `halt`.
// The simulator's own errors that passed in the attempt are kept for `say`.
py::object decide(py::handle trainer, py::handle algo, py::handle error, const std::string &prefix,
                  const std::string &cycle, const halt_fn &halt);

// At a cycle's end: the simulator's own errors that passed in its attempts,
// one line per scenario, headed by `cycle` ("Cycle 5/20").
void say(py::handle trainer, const std::string &prefix, const std::string &cycle);

}  // namespace scenario_faults
