// Scenario faults in the driver (see scenario_faults.hpp).
#include "scenario_faults.hpp"

#include "../env/env_faults.hpp"

#include <map>
#include <vector>

namespace scenario_faults {

namespace {

py::handle g_module;  // tutor_core; set once at import, never released

std::string text(py::handle o) { return orvanta::str(o); }

// Run in each environment after an attempt: the scenario fault it kept, now
// cleared (None when there is none).
py::object take_scenario_fault(py::object env) {
    py::object fault = py::getattr(env, "scenario_fault", py::none());
    if (!fault.is_none()) py::setattr(env, "scenario_fault", py::none());
    return fault;
}

// Run in each environment after an attempt: its scenario fault (as above)
// and what the simulator's own errors were on each scenario (index ->
// ScenarioTally, own_errors.py), both now cleared. The errors they carry go
// to the driver as they pickle.
py::object take_simulator_errors(py::object env) {
    py::object own = py::getattr(env, "_own_errors", py::none());
    py::object tallies = own.is_none() ? py::object(py::none()) : own.attr("take")();
    if (PyDict_Check(tallies.ptr()))
        for (auto item : py::reinterpret_borrow<py::dict>(tallies)) {
            py::object last = py::getattr(item.second, "last", py::none());
            if (!last.is_none()) item.second.attr("last") = env_faults::sendable(last);
        }
    return py::make_tuple(take_scenario_fault(env), tallies);
}

// One line per scenario on which the simulator's own errors came and passed,
// summed over every environment and attempt.
void say_simulator_errors(py::handle self, py::list per_env, const std::string &prefix, const std::string &cycle) {
    py::handle ScenarioTally = ORVANTA_IMPORT("orvanta_train.env.own_errors", "ScenarioTally");
    std::map<long, py::object> sums;
    for (py::handle tallies : per_env) {
        if (!PyDict_Check(tallies.ptr())) continue;
        for (auto item : py::reinterpret_borrow<py::dict>(tallies)) {
            auto &sum = sums[item.first.cast<long>()];
            if (!sum) sum = ScenarioTally();
            sum.attr("add")(item.second);
        }
    }
    py::list scenarios(self.attr("skill").attr("get_scenarios")());
    for (auto &[index, sum] : sums) {
        const long resets = sum.attr("resets").cast<long>(), refused = sum.attr("refused").cast<long>();
        const long episodes = sum.attr("episodes").cast<long>(), failed = sum.attr("failed").cast<long>();
        if (refused == 0 && failed == 0) continue;
        std::string which = "a scenario that is none of the skill's";
        bool drawn = true;
        if (index >= 0 && index < static_cast<long>(py::len(scenarios))) {
            which = "scenario " + std::to_string(index + 1) + " of " + std::to_string(py::len(scenarios)) + " (" +
                    text(scenarios[index]) + ")";
            drawn = env_faults::has_draws(scenarios[index]);
        }
        std::string line = prefix + "] " + cycle + ": " + which + ": ";
        if (refused > 0)
            line += "the simulator refused " + std::to_string(refused) + " of " + std::to_string(resets) +
                    " resets (" + text(sum.attr("last_refusal")) + "); " +
                    (drawn ? "each was drawn again" : "each was asked again");
        if (refused > 0 && failed > 0) line += "; ";
        if (failed > 0)
            line += "the simulator's step failed in " + std::to_string(failed) + " of " + std::to_string(episodes) +
                    " episodes (" + text(sum.attr("last_failure")) + "); each of them ended there";
        g_module.attr("logger").attr("warning")(line);
    }
}

// Failed attempts on one scenario (simulators lost on it as often as the
// environment's road allows) that halt the training.
constexpr long SCENARIO_LOSSES = 3;

using env_faults::is_scenario_fault;

// A fault of a scenario that an attempt's error carries (a new environment
// whose first scenario failed), through Ray's and RLlib's wrappers and the
// chained causes; None when it carries none.
py::object scenario_fault_in(py::handle error) {
    py::object e = py::reinterpret_borrow<py::object>(error);
    for (int depth = 0; depth < 12 && PyExceptionInstance_Check(e.ptr()); ++depth) {
        if (is_scenario_fault(e)) {
            // Ray's copy of a runner's error takes its attributes and its
            // remote traceback as its text: the fault itself says what failed.
            py::object own = py::getattr(e, "cause", py::none());
            return PyExceptionInstance_Check(own.ptr()) && is_scenario_fault(own) ? own : e;
        }
        py::object next = env_faults::environment_fault_of(e);
        if (!PyExceptionInstance_Check(next.ptr())) next = py::getattr(e, "cause", py::none());
        if (!PyExceptionInstance_Check(next.ptr())) next = py::getattr(e, "__cause__", py::none());
        if (!PyExceptionInstance_Check(next.ptr())) next = py::getattr(e, "__context__", py::none());
        e = next;
    }
    return py::none();
}

}  // namespace

// The scenario whose simulator's own errors persist over every environment's
// episodes of the attempts so far (own_errors.py's ScenarioRows, kept on the
// trainer for the run): its fault, None when none persists.
py::object persisting_over_environments(py::handle self, py::list tallies) {
    py::object rows = py::getattr(self, "_own_error_rows", py::none());
    if (rows.is_none()) {
        rows = ORVANTA_IMPORT("orvanta_train.env.own_errors", "ScenarioRows")();
        py::setattr(self, "_own_error_rows", rows);
    }
    py::object judged = rows.attr("judge")(tallies);
    if (judged.is_none()) return py::none();
    py::object row = judged.attr("__getitem__")(1);
    py::object fault = env_faults::persisting_fault(
        row.attr("last"), orvanta::truthy(row.attr("last_on_reset")), row.attr("errors").cast<long>(),
        static_cast<long>(py::len(row.attr("simulators"))), text(row.attr("which")),
        judged.attr("__getitem__")(0).cast<long>(), row.attr("scenario"));
    return fault;
}

// After an attempt: the faults of scenarios that the environments kept (set
// on them outside sampling: the curriculum, the sync of a recreated runner;
// one that stopped on the simulator's own error persisting) and that the
// attempt's error carries, then the simulator's own errors of every
// environment judged together. A scenario the simulator refused, or on which
// its own error persists, halts the training at once: it would meet it again. One on which the
// simulators were lost fails the attempt (returned); the SCENARIO_LOSSES-th
// such attempt on one scenario halts the training: no attempt in between
// clears the count, as a runner still on the previous scenario samples well.
// None when the attempt had no such fault.
py::object decide(py::handle self, py::handle algo, py::handle error, const std::string &prefix,
                  const std::string &cycle, const halt_fn &halt) {
    py::list faults;
    py::list tallies;
    if (!error.is_none()) {
        py::object carried = scenario_fault_in(error);
        if (!carried.is_none()) faults.append(carried);
    }
    try {
        py::object per_runner =
            algo.attr("workers").attr("foreach_env")(g_module.attr("_take_simulator_errors"));
        for (py::handle envs : per_runner)
            for (py::handle taken : envs) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(taken);
                if (!pair[0].is_none()) faults.append(pair[0]);
                tallies.append(pair[1]);
            }
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        g_module.attr("logger").attr("warning")(prefix + "] Could not read the scenario faults of the environments: " + text(e.value()));
    }
    // Judged over every environment: each met the error too few times to say.
    bool refused = false;
    for (py::handle fault : faults) refused = refused || env_faults::is_scenario_refused(fault);
    if (!refused) {
        py::object persisting = persisting_over_environments(self, tallies);
        if (!persisting.is_none()) faults.append(persisting);
    }
    // A fault that persists is said by the halt alone.
    for (py::handle fault : faults)
        if (env_faults::is_scenario_refused(fault)) {
            // Pickled on its way from the runner: the simulator's error it
            // carries is its cause again.
            py::object own = py::getattr(fault, "cause", py::none());
            PyObject *had = PyException_GetCause(fault.ptr());  // a new reference, or NULL
            if (had)
                Py_DECREF(had);
            else if (PyExceptionInstance_Check(own.ptr()))
                PyException_SetCause(fault.ptr(), own.release().ptr());
            halt(fault, error.is_none() ? fault : error);
        }
    // Said once the cycle is over, whatever its attempts.
    py::object kept = py::getattr(self, "_simulator_errors", py::none());
    if (!PyList_Check(kept.ptr())) {
        kept = py::list();
        py::setattr(self, "_simulator_errors", kept);
    }
    kept.attr("extend")(tallies);
    if (py::len(faults) == 0) return py::none();
    py::handle failure = error.is_none() ? py::handle(faults[0]) : error;
    py::object first = faults[0];
    for (py::handle fault : faults)
        if (is_scenario_fault(fault)) {
            first = py::reinterpret_borrow<py::object>(fault);
            break;
        }
    if (!is_scenario_fault(first)) return first;  // not the simulator's: the attempt fails with it
    // Counted per scenario; scenarios the driver's skill has passed are done with.
    py::object counts = py::getattr(self, "scenario_losses", py::none());
    if (counts.is_none()) {
        counts = py::dict();
        py::setattr(self, "scenario_losses", counts);
    }
    const long reached = self.attr("skill").attr("get_scenarios_current_idx")().cast<long>();
    for (py::handle key : py::list(counts.attr("keys")())) {
        const long k = key.cast<long>();
        if (k >= 0 && k < reached) counts.attr("pop")(key);
    }
    py::object index = first.attr("scenario_index");
    const long count = counts.attr("get")(index, 0).cast<long>() + 1;
    counts[index] = py::int_(count);
    if (count >= SCENARIO_LOSSES) {
        py::object cause = env_faults::fault_of_kind(
            "ScenarioLost", text(first) + " (in " + std::to_string(count) + " attempts); change the scenario or the simulator");
        cause.attr("scenario_index") = index;
        halt(cause, failure);
    }
    return first;
}

void say(py::handle self, const std::string &prefix, const std::string &cycle) {
    py::object kept = py::getattr(self, "_simulator_errors", py::none());
    py::setattr(self, "_simulator_errors", py::list());
    if (PyList_Check(kept.ptr())) say_simulator_errors(self, py::reinterpret_borrow<py::list>(kept), prefix, cycle);
}

void register_driver(py::module_ &m) {
    g_module = m;
    m.attr("_take_simulator_errors") = orvanta::python_forwarder(
        py::cpp_function(&take_simulator_errors, py::name("_take_simulator_errors"), py::arg("env")),
        "_take_simulator_errors", "_take_simulator_errors", m.attr("__name__"), false, {"env"});
    m.attr("_take_scenario_fault") = orvanta::python_forwarder(
        py::cpp_function(&take_scenario_fault, py::name("_take_scenario_fault"), py::arg("env")),
        "_take_scenario_fault", "_take_scenario_fault", m.attr("__name__"), false, {"env"});
}

}  // namespace scenario_faults
