// The children of the selector processors (drive_chooser: a learned choice,
// drive_pilot: a programmed one): one processor per child skill, never for a
// skill group and never training, whatever the selector's own flags are; the
// selector runs the one its choice names. They run in inference mode, except
// under a validating selector: the pre-check validates a selector before its
// children are trained, so there they act without a policy.
//
// Header-only: each processor is its own extension module.
#pragma once

#include "orvanta/bridge.hpp"

namespace selector_children {
namespace py = pybind11;

// The pending constructions of the children, one per child name, in order.
inline py::list constructions(py::handle context, py::handle SkillProcessorContext) {
    // Looked up on every run: the package initialiser is loaded after this module.
    py::object make_drive_unit = py::module_::import("orvanta_train.drive_units").attr("make_drive_unit");
    py::object agent = context.attr("agent");
    const bool validating = orvanta::truthy(context.attr("is_validating"));
    py::list pending;
    try {
        for (py::handle name : context.attr("skill").attr("get_children")()) {
            py::object child = agent.attr("get_node_by_name")(name);
            pending.append(make_drive_unit(SkillProcessorContext(py::arg("agent") = agent, py::arg("skill") = child,
                                                                 py::arg("is_training") = false,
                                                                 py::arg("is_validating") = validating)));
        }
    } catch (...) {
        // Constructions already asked for never start; close them so none is left unawaited.
        for (py::handle p : pending)
            if (py::hasattr(p, "close")) p.attr("close")();
        throw;
    }
    return pending;
}

inline py::object gather(const py::list &pending) { return py::module_::import("asyncio").attr("gather")(*pending); }

// Builds the children, after the selector's own initialisation has run.
inline orvanta::task<void> build(py::object self, py::handle SkillProcessorContext) {
    try {
        py::list pending = constructions(self.attr("context"), SkillProcessorContext);
        // Results come back in child order; the first failure is raised and
        // the other constructions keep running.
        py::object children = co_await gather(pending);
        self.attr("child_drive_units") = py::list(children);
    } catch (...) {
        // The base marked the processor ready; without its children it cannot
        // act, so the guard must refuse it.
        self.attr("_is_initialized") = false;
        throw;
    }
    self.attr("_is_initialized") = true;
}

inline orvanta::task<void> reset(py::object self) {
    py::list pending;
    for (py::handle child : self.attr(ORVANTA_ID(child_drive_units))) pending.append(child.attr(ORVANTA_ID(reset))());
    co_await gather(pending);
}

// The child position in a selector's choice: element 1 of a pair, else the value.
inline py::object to_position(py::handle value) {
    py::object chosen = py::reinterpret_borrow<py::object>(value);
    if (py::isinstance<py::tuple>(value)) chosen = value[py::int_(1)];
    return py::int_(chosen);
}

}  // namespace selector_children
