// SkillSelectorControllerProcessor: the processor of a selector whose choice
// among its child skills is made by a programmed controller. The controller
// processor base yields the choice; this class builds the children and runs
// the chosen one. It adds no sensor processing, masks, rewards or telemetry.
#include "orvanta/bridge.hpp"
#include "selector_children.hpp"

namespace py = pybind11;
using orvanta::task;
using orvanta::truthy;

namespace {

py::handle SkillSelectorControllerProcessor;  // the finished class, for calls to its base
py::handle SkillProcessorContext;

py::object base(py::handle self) { return orvanta::super(SkillSelectorControllerProcessor, self); }

// --- construction and initialisation ---------------------------------------------

void sscp_init(py::object self, py::object context) {
    base(self).attr("__init__")(context);
    self.attr("child_drive_units") = py::list();
}

task<void> sscp_init_coro(py::object self) {
    py::object init_call = base(self).attr("init")();
    co_await std::move(init_call);
    co_await selector_children::build(self, SkillProcessorContext);
}

// --- per episode and per decision ---------------------------------------------------

task<void> reset(py::object self) {
    py::object reset_call = base(self).attr(ORVANTA_ID(reset))();
    co_await std::move(reset_call);
    co_await selector_children::reset(self);
}

task<py::object> execute_coro(py::object self, py::object sim_sensors, py::object sim_action_mask,
                              py::object explore, py::object is_coordinated, py::object previous_action,
                              py::object return_as_teacher_dict) {
    // The controller never explores; the caller's explore is for the child.
    py::object choice_call = base(self).attr(ORVANTA_ID(_execute))(
        sim_sensors, sim_action_mask, py::arg("explore") = false, py::arg("is_coordinated") = is_coordinated,
        py::arg("previous_action") = previous_action, py::arg("return_as_teacher_dict") = return_as_teacher_dict);
    py::object choice = co_await std::move(choice_call);
    bool as_dict = truthy(return_as_teacher_dict);
    py::object position;
    if (as_dict) {
        position = selector_children::to_position(choice[ORVANTA_ID(action)]);
        choice[ORVANTA_ID(action)] = position;
    } else {
        position = choice = selector_children::to_position(choice);
    }
    if (truthy(self.attr(ORVANTA_ID(context)).attr(ORVANTA_ID(for_skill_group)))) co_return choice;

    py::object child = self.attr(ORVANTA_ID(child_drive_units))[position];
    py::object child_call = child.attr(ORVANTA_ID(_execute))(
        sim_sensors, sim_action_mask, explore, py::arg("return_as_teacher_dict") = return_as_teacher_dict);
    py::object result = co_await std::move(child_call);
    if (as_dict) {
        choice[ORVANTA_ID(action)] = result[ORVANTA_ID(action)];
        co_return choice;
    }
    co_return result;
}

// --- criteria -----------------------------------------------------------------------

// A selector's controller judges nothing: these replace the base's criteria.
py::object compute_success_criteria(py::object, py::object, py::object) { return py::none(); }
py::object compute_termination(py::object, py::object, py::object) { return py::none(); }

// Success decides unless it holds; then termination does. A criterion may be
// plain or a coroutine (a subclass's), so each value is awaited only when it can be.
task<py::object> is_compute_done(py::object self, py::object obs, py::object action) {
    py::object compute_success_criteria_call = self.attr("compute_success_criteria")(obs, action);
    py::object success = co_await orvanta::maybe_await(std::move(compute_success_criteria_call));
    if (!truthy(success)) co_return success;
    py::object compute_termination_call = self.attr("compute_termination")(obs, action);
    co_return co_await orvanta::maybe_await(std::move(compute_termination_call));
}

}  // namespace

PYBIND11_MODULE(drive_pilot, m) {
    py::object logger_util = py::module_::import("orvanta_core.utils.logger_util");
    py::object ensure_is_initialized =
        py::module_::import("orvanta_core.utils.init_util").attr("ensure_is_initialized");
    py::object SkillControllerProcessor =
        py::module_::import("orvanta_train.drive_units.drive_steer").attr("SkillControllerProcessor");
    py::module_::import("orvanta_train.drive_units.drive_core").attr("SkillProcessorBase");
    SkillProcessorContext =
        py::object(py::module_::import("orvanta_train.config.drive_scope").attr("SkillProcessorContext")).release();
    m.attr("logger") = logger_util.attr("get_logger")(m.attr("__name__"));

    py::object mod_name = m.attr("__name__");
    const char *cls_name = "SkillSelectorControllerProcessor";
    auto q = [&](const char *member) { return std::string(cls_name) + "." + member; };
    auto guarded = [&](py::object fn) { return ensure_is_initialized(fn); };
    // The guard is a Python function, so it binds; the C++ function inside need not.
    auto plain = [&](auto f, const char *name) -> py::object {
        return py::cpp_function(f, py::name(name), py::arg("self"), py::arg("obs"), py::arg("action"));
    };

    orvanta::class_builder b(m, cls_name, py::make_tuple(SkillControllerProcessor));
    b.def("__init__", &sscp_init, py::arg("self"), py::arg("context"))
        .def_async("init", &sscp_init_coro, py::arg("self"))
        .attr("reset", guarded(orvanta::async_function(&reset, "reset", q("reset").c_str(), mod_name,
                                                      py::arg("self"))))
        .attr("_execute",
              guarded(orvanta::async_function(&execute_coro, "_execute", q("_execute").c_str(), mod_name,
                                              py::arg("self"), py::arg("sim_sensors"),
                                              py::arg("sim_action_mask") = py::none(), py::arg("explore") = false,
                                              py::arg("is_coordinated") = true,
                                              py::arg("previous_action") = py::none(),
                                              py::arg("return_as_teacher_dict") = false)))
        .attr("compute_success_criteria", guarded(plain(&compute_success_criteria, "compute_success_criteria")))
        .attr("compute_termination", guarded(plain(&compute_termination, "compute_termination")))
        .attr("is_compute_done",
              guarded(orvanta::async_function(&is_compute_done, "is_compute_done", q("is_compute_done").c_str(),
                                              mod_name, py::arg("self"), py::arg("obs"), py::arg("action"))));
    SkillSelectorControllerProcessor = b.finish().release();
}
