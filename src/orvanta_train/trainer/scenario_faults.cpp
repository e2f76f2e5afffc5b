// Scenario faults in the driver (see scenario_faults.hpp).
#include "scenario_faults.hpp"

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

// Failed attempts on one scenario (simulators lost on it as often as the
// environment's road allows) that halt the training.
constexpr long SCENARIO_LOSSES = 3;

bool is_scenario_fault(py::handle e) {
    return py::hasattr(e, "scenario_refused") || py::hasattr(e, "scenario_lost");
}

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
        py::object next = py::getattr(e, "environment_fault", py::none());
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
                  const halt_fn &halt) {
    py::list faults;
    if (!error.is_none()) {
        py::object carried = scenario_fault_in(error);
        if (!carried.is_none()) faults.append(carried);
    }
    try {
        py::object per_runner =
            algo.attr("workers").attr("foreach_env")(g_module.attr("_take_scenario_fault"));
        for (py::handle envs : per_runner)
            for (py::handle fault : envs)
                if (!fault.is_none()) faults.append(fault);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        g_module.attr("logger").attr("warning")(prefix + "] Could not read the scenario faults of the environments: " + text(e.value()));
    }
    if (py::len(faults) == 0) return py::none();
    py::handle failure = error.is_none() ? py::handle(faults[0]) : error;
    for (py::handle fault : faults)
        if (py::hasattr(fault, "scenario_refused")) halt(fault, failure);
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
        py::object cause = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
            text(first) + " (in " + std::to_string(count) + " attempts)");
        cause.attr("scenario_lost") = true;
        cause.attr("scenario_index") = index;
        halt(cause, failure);
    }
    return first;
}

void register_driver(py::module_ &m) {
    g_module = m;
    m.attr("_take_scenario_fault") = orvanta::python_forwarder(
        py::cpp_function(&take_scenario_fault, py::name("_take_scenario_fault"), py::arg("env")),
        "_take_scenario_fault", "_take_scenario_fault", m.attr("__name__"), false, {"env"});
}

}  // namespace scenario_faults
