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
// and what the simulator's own errors were on each scenario (index -> counts,
// env_faults.hpp), both now cleared.
py::object take_simulator_errors(py::object env) {
    py::object tallies = py::getattr(env, "_own_errors", py::none());
    if (!tallies.is_none()) py::setattr(env, "_own_errors", py::dict());
    return py::make_tuple(take_scenario_fault(env), tallies);
}

// One line per scenario on which the simulator's own errors came and passed,
// summed over every environment and attempt.
void say_simulator_errors(py::handle self, py::list per_env, const std::string &prefix, const std::string &cycle) {
    std::map<long, std::vector<py::object>> sums;
    for (py::handle tallies : per_env) {
        if (!PyDict_Check(tallies.ptr())) continue;
        for (auto item : py::reinterpret_borrow<py::dict>(tallies)) {
            const long index = item.first.cast<long>();
            py::list tally = py::reinterpret_borrow<py::list>(item.second);
            auto &sum = sums[index];
            if (sum.empty())
                for (py::handle v : tally) sum.push_back(py::reinterpret_borrow<py::object>(v));
            else
                for (size_t i = 0; i < sum.size() && i < py::len(tally); ++i)
                    sum[i] = PyLong_Check(sum[i].ptr()) ? py::object(sum[i] + tally[i])
                             : tally[i].is_none()       ? sum[i]
                                                        : py::object(tally[i]);
        }
    }
    py::list scenarios(self.attr("skill").attr("get_scenarios")());
    for (auto &[index, sum] : sums) {
        if (sum.size() < 6) continue;
        const long resets = sum[0].cast<long>(), refused = sum[1].cast<long>();
        const long episodes = sum[2].cast<long>(), failed = sum[3].cast<long>();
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
                    " resets (" + text(sum[4]) + "); " + (drawn ? "each was drawn again" : "each was asked again");
        if (refused > 0 && failed > 0) line += "; ";
        if (failed > 0)
            line += "the simulator's step failed in " + std::to_string(failed) + " of " + std::to_string(episodes) +
                    " episodes (" + text(sum[5]) + "); each of them ended there";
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

// After an attempt: the faults of scenarios that the environments kept (set
// on them outside sampling: the curriculum, the sync of a recreated runner)
// and that the attempt's error carries. A scenario the simulator refused
// halts the training at once: it would refuse it again. One on which the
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
