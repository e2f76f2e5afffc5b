// What the coordinated processors (drive_team for a set, drive_swarm for a
// population) share. Each owns one child processor per agent, keyed by the
// agent's id in the multi-agent environment, runs every child on its agent's
// share of the per-agent values, and lets the skill's coach transform the
// joint action and settle the shared reward, success and termination,
// reported under "__all__". The two differ in how children are built and how
// the action space is reported; those stay in their own modules.
//
// Header-only: each processor is its own extension module.
#pragma once

#include <string>
#include <utility>

#include "hook_checks.hpp"
#include "orvanta/bridge.hpp"

namespace coordinated {
namespace py = pybind11;
using orvanta::task;
using orvanta::truthy;

// Set by the including module at import (import_neighbours); never released.
inline py::handle SkillProcessorBase;  // from drive_core
inline py::handle SkillProcessorContext;
inline py::handle orvanta_spaces;
inline py::handle telemetry_historian;
inline py::handle SkillSelector;

inline void import_neighbours(py::module_ &m) {
    orvanta_spaces = py::module_::import("orvanta_core.spaces").release();
    telemetry_historian =
        py::object(py::module_::import("orvanta_core.telemetry").attr("telemetry_historian")).release();
    SkillProcessorBase =
        py::object(py::module_::import("orvanta_train.drive_units.drive_core").attr("SkillProcessorBase")).release();
    SkillProcessorContext =
        py::object(py::module_::import("orvanta_train.config.drive_scope").attr("SkillProcessorContext")).release();
    SkillSelector = py::object(py::module_::import("orvanta_core.agent").attr("SkillSelector")).release();
    m.attr("logger") = py::module_::import("orvanta_core.utils.logger_util").attr("get_logger")(m.attr("__name__"));
}

// The (name, child) pairs as they stand now: a loop that awaits between
// children must not walk a mapping that a rerun of init may replace.
inline py::list units_of(py::handle self) {
    return py::list(self.attr(ORVANTA_ID(drive_units)).attr(ORVANTA_ID(items))());
}

inline py::object gather(const py::list &pending) { return ORVANTA_IMPORT("asyncio", "gather")(*pending); }

// Coroutines that were made but will never be awaited: closed, so no
// "never awaited" warning outlives a failure.
inline void close_all(const py::list &pending) {
    for (py::handle coro : pending)
        if (py::hasattr(coro, "close")) coro.attr("close")();
}

inline py::object new_coach(py::handle skill) { return skill.attr(ORVANTA_ID(get_impl_cls))()(); }

// a + b with the interpreter's own addition (numbers, arrays, tensors alike).
inline py::object add(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The six values of a child's step result, or the interpreter's unpacking error.
inline py::tuple six_values(py::object result) {
    py::tuple values(result);  // any iterable, as unpacking accepts
    const size_t n = values.size();
    if (n > 6) throw py::value_error("too many values to unpack (expected 6)");
    if (n < 6) throw py::value_error("not enough values to unpack (expected 6, got " + std::to_string(n) + ")");
    return values;
}

inline bool is_mapping(py::handle o) {
    if (PyDict_Check(o.ptr())) return true;
    int r = PyObject_IsInstance(o.ptr(), ORVANTA_IMPORT("collections.abc", "Mapping").ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// An agent's own simulator action mask: its entry when the mask is a mapping
// by agent id (None when it has none), else the one mask shared by all.
inline py::object agent_mask(py::handle mask, py::handle name) {
    if (mask.is_none() || !is_mapping(mask)) return py::reinterpret_borrow<py::object>(mask);
    int has = PySequence_Contains(mask.ptr(), name.ptr());
    if (has < 0) throw py::error_already_set();
    return has ? py::object(mask[name]) : py::object(py::none());
}

// A child's share of the simulator's info. Multi-agent simulators key their
// info by agent id, and a child looks its "action_mask" up at the top of what
// it is given: its own entry when the info holds one, else the info as it is,
// with a per-agent "action_mask" narrowed to the child's own.
inline py::object agent_info(py::handle info, py::handle name) {
    if (is_mapping(info)) {
        int has = PySequence_Contains(info.ptr(), name.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) {
            py::object entry = info[name];
            if (is_mapping(entry)) return entry;
        }
        py::object mask = info.attr("get")("action_mask", py::none());
        if (!mask.is_none() && is_mapping(mask)) {
            py::dict own;  // a copy: the simulator's info stays as it came
            own.attr("update")(info);
            own["action_mask"] = agent_mask(mask, name);
            return own;
        }
    }
    return py::reinterpret_borrow<py::object>(info);
}

// An agent's entry of a per-agent mapping, or None when it has none.
inline py::object agent_entry(py::handle mapping, py::handle name) {
    return mapping.attr("get")(name);
}

// --- construction ---------------------------------------------------------------

// The base's construction, a check that the skill is of `kind` (refused with
// `refusal`, the skill's name and its type), and a first coach.
inline void construct(py::handle self, py::handle context, py::handle kind, const std::string &refusal) {
    SkillProcessorBase.attr("__init__")(self, context);
    py::object skill = context.attr("skill");
    if (!py::isinstance(skill, kind)) {
        // A skill's name for the message; an object without one (None, say) is written as it is.
        std::string name = py::hasattr(skill, "get_name") ? orvanta::str(skill.attr("get_name")()) : orvanta::str(skill);
        orvanta::raise_plain(refusal + ", " + name + ", " + orvanta::str(py::type::of(skill)));
    }
    self.attr("coach") = new_coach(skill);
    self.attr("drive_units") = py::dict();
    self.attr("_choices") = py::dict();
}

// --- initialisation ---------------------------------------------------------------

// Builds one child for each of the contexts `child_contexts` makes from this
// processor's context, all together, and keys each by `key_method` of the child.
inline task<void> build_children(py::object self, py::list (*child_contexts)(py::handle context),
                                 const char *key_method) {
    // Looked up on every run: the package initialiser is loaded after this module.
    py::object make_drive_unit = py::module_::import("orvanta_train.drive_units").attr("make_drive_unit");
    py::object context = self.attr("context");
    self.attr("drive_units") = py::dict();
    py::list pending;
    try {
        for (py::handle child_context : child_contexts(context)) pending.append(make_drive_unit(child_context));
    } catch (...) {
        close_all(pending);
        if (py::hasattr(self, "_is_initialized")) self.attr("_is_initialized") = false;
        throw;
    }
    py::object children;
    try {
        // Built together; results come back in the order the builds were started.
        children = co_await gather(pending);
    } catch (py::error_already_set &) {
        // A failed rebuild must not leave an earlier run's flag claiming a
        // processor whose children are gone.
        if (py::hasattr(self, "_is_initialized")) self.attr("_is_initialized") = false;
        throw;
    }
    py::dict drive_units;
    for (py::handle child : children) drive_units[child.attr(key_method)()] = child;
    self.attr("drive_units") = drive_units;
    self.attr("_is_initialized") = true;
}

// --- per episode -------------------------------------------------------------------

inline task<void> reset(py::object self) {
    self.attr(ORVANTA_ID(coach)) = new_coach(self.attr(ORVANTA_ID(context)).attr(ORVANTA_ID(skill)));
    self.attr(ORVANTA_ID(_choices)) = py::dict();
    py::list pending;
    try {
        for (auto item : py::reinterpret_borrow<py::dict>(self.attr(ORVANTA_ID(drive_units))))
            pending.append(item.second.attr(ORVANTA_ID(reset))());
    } catch (...) {
        close_all(pending);
        throw;
    }
    co_await gather(pending);
}

// --- actions ----------------------------------------------------------------------

// A child that chooses among children of its own (a selector) acts through
// the child it chose: its process_action gives that child's action and the
// choice, as a pair.
inline bool chooses(py::handle child) {
    py::object context = py::getattr(child, ORVANTA_ID(context), py::none());
    if (context.is_none()) return false;
    return py::isinstance(context.attr(ORVANTA_ID(skill)), SkillSelector);
}

// The coach's joint action for the simulator.
inline task<py::object> coach_action(py::object self, py::object sim_sensors, py::object actions) {
    py::object processed;
    try {
        py::object transform_action_call =
            self.attr(ORVANTA_ID(coach)).attr(ORVANTA_ID(transform_action))(sim_sensors, actions);
        processed = co_await orvanta::maybe_await(std::move(transform_action_call));
    } catch (py::error_already_set &e) {
        hook_checks::note_raised(e, "transform_action", self, true);
        throw;
    }
    co_return processed;
}

// The one action chain of training: each child turns its agent's policy
// action into its simulator action as it does when it runs its own policy
// (its teacher's transform_action; a selector runs the child it chose), then
// the coach transforms the joint action, seeing the raw simulator sensors as
// it does in _execute. RLlib has already put each action into its agent's
// bounds, so no child unsquashes.
inline task<py::object> process_action(py::object self, py::object sim_sensors, py::object orvanta_obs,
                                       py::object action, py::object sim_action_mask, py::object unsquash) {
    py::dict actions, choices;
    for (py::handle item : units_of(self)) {
        py::object name = item[py::int_(0)];
        py::object child = item[py::int_(1)];
        py::object process_action_call = child.attr(ORVANTA_ID(process_action))(
            sim_sensors[name], orvanta_obs[name], action[name], sim_action_mask, false);
        py::object out = co_await std::move(process_action_call);
        if (chooses(child)) {
            actions[name] = out[py::int_(0)];
            choices[name] = out[py::int_(1)];
        } else {
            actions[name] = out;
        }
    }
    // What each selector chose: the previous action its next judgement and
    // mask are about (its step), as in a selector's own environment.
    self.attr(ORVANTA_ID(_choices)) = choices;
    co_return co_await coach_action(self, sim_sensors, actions);
}

inline py::object execute(py::object self, py::object obs, py::object sim_action_mask) {
    return SkillProcessorBase.attr("execute")(self, obs, sim_action_mask);
}

inline task<py::object> execute_coro(py::object self, py::object sim_sensors, py::object sim_action_mask,
                                     py::object explore, py::object is_coordinated, py::object previous_action,
                                     py::object return_as_teacher_dict) {
    static const py::handle keys[] = {ORVANTA_ID(state), ORVANTA_ID(action), ORVANTA_ID(reward),
                                      ORVANTA_ID(terminated), ORVANTA_ID(success)};
    const bool as_teacher_dict = truthy(return_as_teacher_dict);
    py::dict teacher_dict;
    if (as_teacher_dict)
        for (py::handle key : keys) teacher_dict[key] = py::dict();
    py::dict actions;
    py::list units = units_of(self);
    // None before the first decision; a mapping holds an entry per agent.
    const bool by_agent = is_mapping(previous_action);
    for (py::handle item : units) {
        py::object name = item[py::int_(0)];
        py::object child = item[py::int_(1)];
        // Every child runs as a coordinated child, whatever this call was
        // told, and sees its own agent's previous action, as its step does
        // in training.
        py::object own_previous = by_agent ? agent_entry(previous_action, name) : previous_action;
        py::object execute_call = child.attr(ORVANTA_ID(_execute))(
            sim_sensors[name], agent_mask(sim_action_mask, name), explore, py::arg("is_coordinated") = true,
            py::arg("previous_action") = own_previous, py::arg("return_as_teacher_dict") = return_as_teacher_dict);
        py::object output = co_await std::move(execute_call);
        if (as_teacher_dict) {
            for (py::handle key : keys) teacher_dict[key].cast<py::dict>()[name] = output[key];
            actions[name] = output[ORVANTA_ID(action)];
        } else {
            actions[name] = output;
        }
    }
    py::object processed = co_await coach_action(self, sim_sensors, actions);
    if (as_teacher_dict) {
        teacher_dict[ORVANTA_ID(action)] = processed;
        co_return teacher_dict;
    }
    co_return processed;
}

// --- accessors ----------------------------------------------------------------

inline py::object get_skill_name(py::object self) { return self.attr("context").attr("skill").attr("get_name")(); }

// Built anew on each call: `method` of every child, by agent name.
inline py::object spaces_of_children(py::handle self, const char *method) {
    py::dict spaces;
    for (auto item : py::reinterpret_borrow<py::dict>(self.attr("drive_units")))
        spaces[item.first] = item.second.attr(method)();
    return orvanta_spaces.attr("Dict")(spaces);
}

inline py::object get_skill_sensor_space(py::object self) { return spaces_of_children(self, "get_skill_sensor_space"); }
inline py::object get_teacher(py::object self) { return self.attr("coach"); }
inline py::object get_skill(py::object self) { return self.attr("context").attr("skill"); }

// --- sensors and the team step ---------------------------------------------------------

inline task<py::object> process_sim_sensors(py::object self, py::object sensors, py::object sim_action_mask,
                                            py::object previous_action) {
    py::dict sensors_dict, unfiltered_sensors_dict;
    for (py::handle item : units_of(self)) {
        py::object name = item[py::int_(0)];
        py::object process_sim_sensors_call = item[py::int_(1)].attr(ORVANTA_ID(process_sim_sensors))(
            sensors[name], agent_mask(sim_action_mask, name), previous_action);
        py::object result = co_await std::move(process_sim_sensors_call);
        sensors_dict[name] = result[py::int_(0)];
        unfiltered_sensors_dict[name] = result[py::int_(1)];
    }
    co_return py::make_tuple(sensors_dict, unfiltered_sensors_dict);
}

inline task<py::object> step(py::object self, py::object sim_sensors, py::object sim_reward,
                             py::object sim_terminated, py::object truncated, py::object info, py::object action) {
    ORVANTA_TEXT(all, "__all__");
    ORVANTA_TEXT(category, "base-skill-env");
    ORVANTA_TEXT(category_sub, "step");
    py::dict multi_sensors, multi_unfiltered_sensors, multi_reward, multi_success, multi_terminated, multi_truncated;
    // A judgement before any action (a warm-up's first): no action for anyone.
    if (action.is_none()) {
        py::dict none_by_agent;
        for (py::handle item : units_of(self)) none_by_agent[item[py::int_(0)]] = py::none();
        action = none_by_agent;
    }
    // Team-wide entries first, so "__all__" leads its mapping.
    multi_truncated[all] = false;
    multi_success[all] = true;
    multi_terminated[all] = false;

    bool member_succeeded = false;
    for (py::handle item : units_of(self)) {
        py::object name = item[py::int_(0)];
        py::object agent_sensors = sim_sensors[name];  // looked up before the action
        py::object agent_action = action[name];
        // A selector's previous action is its choice, not the action of the
        // child it chose.
        py::object choices = py::getattr(self, ORVANTA_ID(_choices), py::none());
        if (!choices.is_none() && choices.contains(name)) agent_action = choices[name];
        py::object step_call = item[py::int_(1)].attr(ORVANTA_ID(step))(
            agent_sensors, sim_reward, sim_terminated, truncated, agent_info(info, name), agent_action);
        py::object stepped = co_await std::move(step_call);
        py::tuple result = six_values(stepped);
        multi_sensors[name] = result[0];
        multi_unfiltered_sensors[name] = result[1];
        multi_reward[name] = result[2];
        if (truthy(result[3])) member_succeeded = true;
        // Success and termination are the coach's, for the whole team.
        multi_success[name] = false;
        multi_terminated[name] = false;
        multi_truncated[name] = false;
    }

    py::object coach = self.attr(ORVANTA_ID(coach));
    py::object coach_reward, team_success, done;
    try {
        py::object compute_reward_call = coach.attr(ORVANTA_ID(compute_reward))(multi_sensors, action, multi_reward);
        coach_reward = co_await orvanta::maybe_await(std::move(compute_reward_call));
    } catch (py::error_already_set &e) {
        hook_checks::note_raised(e, "compute_reward", self, true);
        throw;
    }
    // Added to every agent's reward.
    coach_reward = hook_checks::reward_value(coach_reward, "compute_reward", self, true);
    for (auto item : multi_reward) multi_reward[item.first] = add(item.second, coach_reward);
    const char *hook = "compute_success_criteria";
    try {
        py::object compute_success_criteria_call =
            coach.attr(ORVANTA_ID(compute_success_criteria))(sim_sensors, action);
        team_success = co_await orvanta::maybe_await(std::move(compute_success_criteria_call));
        hook = "is_compute_done";
        py::object is_compute_done_call = coach.attr(ORVANTA_ID(is_compute_done))(sim_sensors, action);
        done = co_await orvanta::maybe_await(std::move(is_compute_done_call));
    } catch (py::error_already_set &e) {
        hook_checks::note_raised(e, hook, self, true);
        throw;
    }
    hook_checks::verdict(team_success, "compute_success_criteria", self, true);
    multi_success[all] = team_success;
    // Steps the members' teachers and the coach judged a success, for the
    // trainer to tell a coach that never counts one (the curriculum's only
    // measure) from a team that has not succeeded yet.
    if (member_succeeded)
        self.attr("member_success_steps") = py::getattr(self, "member_success_steps", py::int_(0)) + py::int_(1);
    if (truthy(team_success))
        self.attr("coach_success_steps") = py::getattr(self, "coach_success_steps", py::int_(0)) + py::int_(1);
    multi_terminated[all] = hook_checks::verdict(done, "is_compute_done", self, true) ? done : sim_terminated;
    if (truthy(multi_terminated[all]))
        for (auto item : multi_terminated) multi_terminated[item.first] = true;
    multi_truncated[all] = false;

    py::dict data;
    data[ORVANTA_ID(multi_sensors)] = multi_sensors;
    data[ORVANTA_ID(multi_unfiltered_sensors)] = multi_unfiltered_sensors;
    data[ORVANTA_ID(multi_reward)] = multi_reward;
    data[ORVANTA_ID(multi_success)] = multi_success;
    data[ORVANTA_ID(multi_terminated)] = multi_terminated;
    py::dict kw;
    kw[ORVANTA_ID(category)] = category;
    kw[ORVANTA_ID(category_sub)] = category_sub;
    kw[ORVANTA_ID(data)] = data;
    telemetry_historian.attr(ORVANTA_ID(sink))(**kw);

    co_return py::make_tuple(multi_sensors, multi_unfiltered_sensors, multi_reward, multi_success, multi_terminated,
                             multi_truncated);
}

// --- the class -----------------------------------------------------------------------

// What tells the two processors apart.
struct kind {
    const char *class_name;
    void (*init)(py::object self, py::object context);
    task<void> (*init_coro)(py::object self);
    py::object (*get_action_space)(py::object self);
    const char *unsquash_arg;  // the name process_action gives its unsquash flag
};

// Defines the processor class on `m` and returns it as the initialisation
// decorator leaves it (the class itself), which is what the module offers.
inline py::object define_class(py::module_ &m, const kind &k) {
    py::object SkillCoach = py::module_::import("orvanta_core.agent").attr("SkillCoach");
    py::object ensure_cls_is_initialized =
        py::module_::import("orvanta_core.utils.init_util").attr("ensure_cls_is_initialized");
    orvanta::class_builder b(m, k.class_name, py::make_tuple(SkillProcessorBase));
    b.field("coach", SkillCoach)
        .def("__init__", k.init, py::arg("self"), py::arg("context"))
        .def_async("init", k.init_coro, py::arg("self"))
        .def_async("reset", &reset, py::arg("self"))
        .def_async("process_action", &process_action, py::arg("self"), py::arg("sim_sensors"),
                   py::arg("orvanta_obs"), py::arg("action"), py::arg("sim_action_mask") = py::none(),
                   py::arg(k.unsquash_arg) = true)
        .def("execute", &execute, py::arg("self"), py::arg("obs"), py::arg("sim_action_mask") = py::none())
        .def_async("_execute", &execute_coro, py::arg("self"), py::arg("sim_sensors"),
                   py::arg("sim_action_mask") = py::none(), py::arg("explore") = false,
                   py::arg("is_coordinated") = true, py::arg("previous_action") = py::none(),
                   py::arg("return_as_teacher_dict") = false)
        .def("get_skill_name", &get_skill_name, py::arg("self"))
        .def("get_action_space", k.get_action_space, py::arg("self"))
        .def("get_skill_sensor_space", &get_skill_sensor_space, py::arg("self"))
        .def_async("process_sim_sensors", &process_sim_sensors, py::arg("self"), py::arg("sensors"),
                   py::arg("sim_action_mask") = py::none(), py::arg("previous_action") = py::none())
        .def_async("step", &step, py::arg("self"), py::arg("sim_sensors"), py::arg("sim_reward"),
                   py::arg("sim_terminated"), py::arg("truncated"), py::arg("info"), py::arg("action"))
        .def("get_teacher", &get_teacher, py::arg("self"))
        .def("get_skill", &get_skill, py::arg("self"));
    return ensure_cls_is_initialized(b.finish());
}

}  // namespace coordinated
