// SkillProcessorBase: the interface every skill processor implements, the
// blocking `execute`, and the wiring of the processors of skill groups.
#include "orvanta/bridge.hpp"

namespace py = pybind11;
using orvanta::task;
using orvanta::truthy;

namespace {

// Raised when an abstract coroutine is run (not when it is created).
[[noreturn]] void not_implemented() {
    // Raises NotImplementedError with no message by setting the Python error and throwing
    // error_already_set, which pybind11 passes back to Python unchanged; inside a coroutine body
    // this happens only once the coroutine is run.
    py::set_error(PyExc_NotImplementedError, py::none());
    throw py::error_already_set();
}

// --- construction ---------------------------------------------------------------

void base_init(py::object self, py::object context) {
    // Teacher and both spaces start as None; until something else assigns them, the accessors
    // below return None.
    self.attr("context") = context;
    self.attr("teacher") = py::none();
    self.attr("observation_space") = py::none();
    self.attr("orvanta_sensor_space") = py::none();
}

// --- skill-group wiring ---------------------------------------------------------

// A group partner runs in inference mode, except for a validating processor:
// the pre-check validates every skill before any is trained, so there the
// partner acts without a policy, which may not be trained yet.
py::object group_context(py::object agent, py::object skill, bool validating) {
    // The context class is imported on each call. for_skill_group is set to true, so the partner's
    // own init returns before doing any group wiring of its own.
    py::object ctx_cls = py::module_::import("orvanta_train.config.drive_scope").attr("SkillProcessorContext");
    return ctx_cls(py::arg("agent") = agent, py::arg("skill") = skill, py::arg("is_training") = false,
                   py::arg("is_validating") = validating, py::arg("for_skill_group") = true);
}

// Shared by the wiring loop and the accessors, so a skill is always compared by its skill's name
// and never by the context's name override.
py::object skill_name(py::object context) { return context.attr("skill").attr("get_name")(); }

// Marked abstract at registration even though it has a body, so subclasses must define init; they
// reach this wiring through super, as the selector processors do.
task<void> base_init_coro(py::object self) {
    // Looked up on every run: the package initialiser is loaded after this module.
    py::object make_drive_unit = py::module_::import("orvanta_train.drive_units").attr("make_drive_unit");
    py::object context = self.attr("context");
    // Both fields are set on every init, before the early return, so a group partner also has an
    // empty list and no post unit.
    self.attr("skill_group_drive_units") = py::list();
    self.attr("post_skill_group_drive_unit") = py::none();
    // A group partner wires nothing itself, so wiring reaches one level deep.
    if (truthy(context.attr("for_skill_group"))) co_return;

    // A validating processor passes the flag on to the partners it builds, and those partners are
    // then built without a trained policy.
    const bool validating = truthy(context.attr("is_validating"));
    // The skill that follows this one in a group takes its step after this
    // skill's action, which only inference needs: training and validation
    // leave it out, so a skill trains before the skills that follow it.
    const bool inference = !truthy(context.attr("is_training")) && !validating;
    py::object agent = context.attr("agent");
    py::object groups = agent.attr("skill_groups");
    // Each group is checked on both counts. The iterator moves on before the awaits, so the group
    // in hand stays valid while a partner is being built.
    py::iterator it = py::iter(groups);
    while (it != py::iterator::sentinel()) {
        py::object group = py::reinterpret_borrow<py::object>(*it);
        ++it;
        py::object second = group.attr("get_second_skill")();
        // This skill is the second of the group, so the first skill's processor joins the list.
        // For example, groups (A,B) and (C,B) give skill B the list [unit A, unit C], one unit per
        // group that names it second.
        if (second.attr("get_name")().equal(skill_name(context))) {
            py::object first_name = group.attr("get_first_skill")().attr("get_name")();
            py::object node = agent.attr("get_node_by_name")(first_name);
            auto make_drive_unit_task = make_drive_unit(group_context(agent, node, validating));
            py::object unit = co_await std::move(make_drive_unit_task);
            self.attr("skill_group_drive_units").attr("append")(unit);
        }
        // Only in inference, when this skill is the first of the group, a processor for the second
        // skill is built. If several groups name this skill first, the last one left here is the
        // one kept.
        if (inference && group.attr("get_first_skill")().attr("get_name")().equal(skill_name(context))) {
            auto make_drive_unit_task = make_drive_unit(group_context(agent, second, false));
            py::object unit = co_await std::move(make_drive_unit_task);
            // The post unit gets this processor's own list object, not a copy, so units appended
            // by later groups are seen by it as well.
            unit.attr("set_skill_group_drive_units")(self.attr("skill_group_drive_units"));
            self.attr("post_skill_group_drive_unit") = unit;
        }
    }
}

// --- abstract operations ----------------------------------------------------------

task<py::object> abstract_reset(py::object) {
    // The co_return is never reached; it is there so the function is a coroutine and fails only
    // when awaited.
    not_implemented();
    co_return py::none();
}

// Gives a plain NotImplementedError when a subclass has not defined it, just like the other
// abstract operations.
task<py::object> abstract_is_compute_done(py::object) {
    not_implemented();
    co_return py::none();
}

// The seven parameters match the _execute signature registered below, so argument binding succeeds
// before the error is raised.
task<py::object> abstract_execute(py::object, py::object, py::object, py::object, py::object, py::object,
                                  py::object) {
    not_implemented();
    co_return py::none();
}

task<py::object> abstract_process_action(py::object, py::object, py::object, py::object, py::object,
                                         py::object) {
    not_implemented();
    co_return py::none();
}

// --- accessors ----------------------------------------------------------------

py::object get_name(py::object self) {
    // A name set on the context takes precedence. With context.name None, the skill's own
    // get_name() is returned.
    py::object context = self.attr("context");
    py::object name = context.attr("name");
    if (!name.is_none()) return name;
    return skill_name(context);
}

py::object get_skill_name(py::object self) { return skill_name(self.attr("context")); }
py::object get_skill_sensor_space(py::object self) { return self.attr("observation_space"); }
py::object get_orvanta_sensor_space(py::object self) { return self.attr("orvanta_sensor_space"); }
py::object get_teacher(py::object self) { return self.attr("teacher"); }
py::object get_skill(py::object self) { return self.attr("context").attr("skill"); }
py::object get_action_space(py::object self) {
    return self.attr("context").attr("skill").attr("get_action_space")();
}

// Replaces the list reference. The caller's list is stored as it is, so both sides share it.
void set_skill_group_drive_units(py::object self, py::object units) { self.attr("skill_group_drive_units") = units; }

// --- blocking entry -------------------------------------------------------------

// Sensors handed to `execute` by hand must be keyed as the simulator keys
// them: a key the processor's sensor space has and `obs` lacks is refused
// naming both sides (deep in the pipeline it would be a bare KeyError).
void check_sensor_keys(py::handle self, py::handle obs) {
    // The check is skipped when there is no sim_sensor_space, when it has no spaces, or when obs
    // is not a dict.
    py::object space = py::getattr(self, "sim_sensor_space", py::none());
    py::object spaces = space.is_none() ? py::none() : py::getattr(space, "spaces", py::none());
    if (spaces.is_none() || !PyDict_Check(obs.ptr())) return;
    // Only missing keys are refused; extra keys in obs pass. With spaces keyed speed and heading,
    // and obs {'speed': 1}, missing becomes ['heading'] and the ValueError lists all three views.
    py::list expected(spaces), missing;
    for (py::handle key : expected) {
        // PyDict_Contains returns -1 when the lookup itself fails (an unhashable key, say), and
        // that pending Python error is rethrown.
        int has = PyDict_Contains(obs.ptr(), key.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) missing.append(key);
    }
    if (py::len(missing) == 0) return;
    py::object skill = self.attr("context").attr("skill");
    throw py::value_error("Skill '" + orvanta::str(skill.attr("get_name")()) + "': the sensors given to execute lack " +
                          orvanta::str(missing) + "; it expects the simulator's sensors " + orvanta::str(expected) +
                          " and was given " + orvanta::str(py::list(py::reinterpret_borrow<py::object>(obs))) +
                          ". Pass the simulator's sensor values keyed as the simulator names them.");
}

// Runs this object's `_execute` on a new event loop made for this one call.
py::object execute(py::object self, py::object obs, py::object sim_action_mask, py::object explore,
                   py::object previous_action, py::object return_as_teacher_dict) {
    // Runs before any loop is made, so a bad sensor dict leaves nothing to close.
    check_sensor_keys(self, obs);
    // A fresh loop on every call, closed on both the success path and the failure path; it is
    // never installed as the thread's current loop.
    py::object loop = py::module_::import("asyncio").attr("new_event_loop")();
    py::object coro;
    try {
        // is_coordinated is not passed, so the override's own default applies (True in the
        // abstract signature below).
        coro = self.attr("_execute")(obs, sim_action_mask, py::arg("explore") = explore,
                                     py::arg("previous_action") = previous_action,
                                     py::arg("return_as_teacher_dict") = return_as_teacher_dict);
        // Blocks until _execute finishes. Its exception goes to the catch, which closes the
        // coroutine and the loop before rethrowing.
        py::object result = loop.attr("run_until_complete")(coro);
        loop.attr("close")();
        return result;
    } catch (...) {
        // A loop already running in this thread refuses to start: the
        // coroutine never ran, so close it rather than leave it unawaited.
        if (coro && py::hasattr(coro, "close")) coro.attr("close")();
        // The loop is closed on failure as well, so each call leaves no open loop behind whatever
        // the outcome.
        loop.attr("close")();
        throw;
    }
}

}  // namespace

PYBIND11_MODULE(drive_core, m) {
    // Imported for its effect only, so the context module is loaded before the class is built.
    py::module_::import("orvanta_train.config.drive_scope");
    m.attr("logger") = py::module_::import("orvanta_core.utils.logger_util").attr("get_logger")(m.attr("__name__"));
    py::object abstractmethod = py::module_::import("abc").attr("abstractmethod");
    py::object mod_name = m.attr("__name__");
    // Each abstract member is wrapped with abc.abstractmethod, which marks it for any subclass
    // that uses the ABC machinery.
    auto abstract = [&](py::object fn) { return abstractmethod(fn); };

    // Built with no base classes given, unlike the selector processors, which name their processor
    // base.
    orvanta::class_builder b(m, "SkillProcessorBase");
    b.def("__init__", &base_init, py::arg("self"), py::arg("context"))
        .attr("init", abstract(orvanta::async_function(&base_init_coro, "init", "SkillProcessorBase.init", mod_name,
                                                       py::arg("self"))))
        .attr("reset", abstract(orvanta::async_function(&abstract_reset, "reset", "SkillProcessorBase.reset",
                                                        mod_name, py::arg("self"))))
        .attr("is_compute_done",
              abstract(orvanta::async_function(&abstract_is_compute_done, "is_compute_done",
                                               "SkillProcessorBase.is_compute_done", mod_name, py::arg("self"))))
        .def("get_name", &get_name, py::arg("self"))
        .def("get_skill_name", &get_skill_name, py::arg("self"))
        .def("execute", &execute, py::arg("self"), py::arg("obs"), py::arg("sim_action_mask") = py::none(),
             py::arg("explore") = false, py::arg("previous_action") = py::none(),
             py::arg("return_as_teacher_dict") = false,
             py::doc("Runs the skill on one step's simulator sensors and returns the simulator's action, on an "
                     "event loop of its own (from a running loop, await `_execute` with the same arguments).\n\n"
                     "obs: the simulator's sensor values, keyed as the simulator names them.\n"
                     "sim_action_mask: the action mask the simulator gives in its info (\"action_mask\"): one "
                     "entry per action, 1 allows it, 0 forbids it (of any number type, or booleans); None allows "
                     "every action. It is combined with the teacher's mask; one that does not fit the action space "
                     "(3 entries for 4 actions, say) or holds other values (-1, 0.5) is refused with a ValueError "
                     "naming it.\n"
                     "explore: sample the action from the policy's distribution (continuous actions only; discrete "
                     "ones take the most likely allowed action).\n"
                     "previous_action: the action of the step before, which the teacher's hooks see.\n"
                     "return_as_teacher_dict: return the step as the teacher judged it (state, raw_action, action, "
                     "reward, success, terminated) instead of the action alone."))
        .attr("_execute",
              abstract(orvanta::async_function(
                  &abstract_execute, "_execute", "SkillProcessorBase._execute", mod_name, py::arg("self"),
                  py::arg("sim_sensors"), py::arg("sim_action_mask") = py::none(), py::arg("explore") = false,
                  py::arg("is_coordinated") = true, py::arg("previous_action") = py::none(),
                  py::arg("return_as_teacher_dict") = false)))
        .def("set_skill_group_drive_units", &set_skill_group_drive_units, py::arg("self"),
             py::arg("skill_group_drive_units"))
        .def("get_skill_sensor_space", &get_skill_sensor_space, py::arg("self"))
        .def("get_orvanta_sensor_space", &get_orvanta_sensor_space, py::arg("self"))
        .def("get_teacher", &get_teacher, py::arg("self"))
        .def("get_skill", &get_skill, py::arg("self"))
        .def("get_action_space", &get_action_space, py::arg("self"))
        .attr("process_action",
              abstract(orvanta::async_function(&abstract_process_action, "process_action",
                                               "SkillProcessorBase.process_action", mod_name, py::arg("self"),
                                               py::arg("sim_sensors"), py::arg("orvanta_obs"), py::arg("action"),
                                               py::arg("sim_action_mask") = py::none(),
                                               py::arg("unsquash_action") = false)));
    b.finish();
}
