// Runner recovery (see runner_recovery.hpp).
#include "runner_recovery.hpp"

namespace runner_recovery {

namespace {

using orvanta::raise;

py::handle g_module;  // the module whose logger the lines go to; set once at import

void log_warning(const std::string &msg) { g_module.attr("logger").attr("warning")(msg); }
std::string text(py::handle o) { return orvanta::str(o); }

}  // namespace

// What an attempt's error says went wrong, out of Ray's and RLlib's wrappers:
// a remote task's own error (Ray's `cause`) and the fault behind a refused
// environment replacement (`environment_fault`, set by the environment
// factory). `from_env` tells whether it is such a fault: one of a simulator
// or of the skill's code.
py::object unwrap_error(py::handle error, bool &from_env) {
    py::handle ray_task_error = ORVANTA_IMPORT("ray.exceptions", "RayTaskError");
    py::object e = py::reinterpret_borrow<py::object>(error);
    for (int depth = 0; depth < 8; ++depth) {
        py::object inner = py::getattr(e, "environment_fault", py::none());
        if (PyExceptionInstance_Check(inner.ptr())) {
            from_env = true;
        } else if (py::isinstance(e, ray_task_error)) {
            inner = py::getattr(e, "cause", py::none());
        }
        if (!PyExceptionInstance_Check(inner.ptr())) break;
        e = inner;
    }
    return e;
}


namespace {

// Run in a runner RLlib took out of service: when its sampling failed (its
// sampler's generator has ended and cannot sample again), ends the runner's
// process, as RLlib's own recreation does; Ray restarts it (RLlib gives its
// runners restarts) with a new sampler, environment and simulator. A runner
// whose process died is already a new one by the time this reaches it, and
// is left alone.
void exit_failed_runner(py::object runner) {
    py::object sampler = py::getattr(runner, "sampler", py::none());
    py::object generator = sampler.is_none() ? py::none() : py::getattr(sampler, "_env_runner", py::none());
    if (!generator.is_none()) {
        py::object state = ORVANTA_IMPORT("inspect", "getgeneratorstate")(generator);
        if (!state.equal(ORVANTA_IMPORT("inspect", "GEN_CLOSED"))) return;
    }
    py::module_::import("sys").attr("exit")(1);
}

// The remote runners RLlib has taken out of service.
py::list runners_out_of_service(py::handle workers) {
    py::list failed;
    py::object healthy = py::set(workers.attr("healthy_worker_ids")());
    for (long id = 1, n = workers.attr("num_remote_workers")().cast<long>(); id <= n; ++id)
        if (!healthy.contains(py::int_(id))) failed.append(py::int_(id));
    return failed;
}

}  // namespace

// Before a retry: every runner RLlib took out of service (its sampling failed,
// or its process died) is recreated and restored, so that the retry samples
// afresh instead of failing at once on an empty batch. RLlib restores runners
// itself only after an iteration that succeeded, and only those that answer
// at that moment: a restart takes seconds (a new process, environments and
// simulators), so this waits for them, up to RLlib's health-probe time-out.
// Raises when none is back by then: a retry could not sample.
void restore_runners(py::handle algo, const std::string &prefix) {
    py::object workers = py::getattr(algo, "workers", py::none());
    if (workers.is_none() || !py::hasattr(algo, "restore_workers")) return;
    py::list failed = runners_out_of_service(workers);
    if (py::len(failed) == 0) return;
    try {
        // Actor calls run in order: whatever follows reaches the new process.
        workers.attr("foreach_worker")(g_module.attr("_exit_failed_runner"), py::arg("local_worker") = false,
                                       py::arg("healthy_only") = false, py::arg("remote_worker_ids") = failed,
                                       py::arg("timeout_seconds") = 10);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);  // they exited, as asked
    }
    py::handle monotonic = ORVANTA_IMPORT("time", "monotonic");
    py::handle sleep = ORVANTA_IMPORT("time", "sleep");
    py::object limit = py::getattr(algo.attr("config"), "worker_health_probe_timeout_s", py::int_(60));
    const double start = monotonic().cast<double>();
    const double deadline = start + limit.cast<double>();
    std::string error;
    py::list left = failed;
    while (true) {
        try {
            algo.attr("restore_workers")(workers);
        } catch (py::error_already_set &e) {
            orvanta::rethrow_unless_ordinary(e);
            error = orvanta::type_name(e.value()) + ": " + text(e.value());
        }
        left = runners_out_of_service(workers);
        if (py::len(left) == 0 || monotonic().cast<double>() >= deadline) break;
        sleep(0.25);
    }
    auto joined = [](py::handle ids) {
        std::string out;
        for (py::handle id : ids) out += (out.empty() ? "" : ", ") + text(id);
        return out;
    };
    const std::string ids = joined(failed);
    const std::string elapsed = text(orvanta::round(py::float_(monotonic().cast<double>() - start), 1));
    if (py::len(left) == 0) {
        log_warning(prefix + "] Environment runner(s) " + ids + " recreated and back in service after " + elapsed +
                    " s");
        return;
    }
    std::string message = prefix + "] Environment runner(s) " + joined(left) +
                          " could not be brought back into service within " + text(limit) + " s" +
                          (error.empty() ? "" : ": " + error);
    if (workers.attr("num_healthy_remote_workers")().cast<long>() == 0) raise(PyExc_RuntimeError, message);
    log_warning(message + "; the retry samples with the others");
}

// An attempt that failed for want of runners to sample (RLlib then trains on an
// empty batch, or none came back into service) fails with an error that says
// how often the environment runners were lost: those RLlib brought back into
// service, and those out of service as the attempt ended. RLlib's error is its
// cause. Any other error is left as it is, and so is a fault of a simulator or
// of the skill's code, which takes its runner out of service but is what went
// wrong.
py::object name_lost_runners(py::handle algo, py::object error, const std::string &prefix) {
    py::object workers = py::getattr(algo, "workers", py::none());
    if (workers.is_none() || !py::hasattr(workers, "num_remote_worker_restarts")) return error;
    bool from_env = false;
    unwrap_error(error, from_env);
    if (from_env) return error;
    long total = workers.attr("num_remote_workers")().cast<long>();
    long healthy = workers.attr("num_healthy_remote_workers")().cast<long>();
    if (total == 0) return error;
    const std::string what = text(error);
    if (healthy > 0 && what.find("is empty!") == std::string::npos) return error;
    long out = total - healthy;
    long lost = workers.attr("num_remote_worker_restarts")().cast<long>() + out;
    if (lost == 0) return error;
    py::object named = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
        prefix + "] No samples to train on: the environment runners were lost " + std::to_string(lost) +
        (lost == 1 ? " time" : " times") + " in this skill's training, and " + std::to_string(out) + " of " +
        std::to_string(total) + " were out of service when the attempt ended");
    PyException_SetCause(named.ptr(), error.inc_ref().ptr());
    named.attr("runners_lost") = py::int_(lost);
    return named;
}


// --- the scenario sync -------------------------------------------------------------

namespace {

// Run in a recreated runner: its environments were built from the skill as it
// was when the algorithm was built (the first scenario); they move to the
// driver's scenario `index`. An environment without the skill (not ours) is
// left as it is.
void take_scenario_env(py::handle env, long index) {
    py::object options = py::getattr(env, "arena_options_orvanta", py::none());
    py::object skill = options.is_none() ? py::none() : py::getattr(options, "skill", py::none());
    if (skill.is_none()) return;
    for (long at = skill.attr("get_scenarios_current_idx")().cast<long>(); at < index;) {
        skill.attr("move_to_next_scenario")();
        long next = skill.attr("get_scenarios_current_idx")().cast<long>();
        if (next == at) break;  // the last scenario
        at = next;
    }
    if (py::hasattr(env, "set_task")) {
        py::object scenario = skill.attr("get_current_scenario")();
        if (!scenario.is_none()) env.attr("set_task")(scenario);
    }
}

void take_scenario(py::object runner, py::object index) {
    orvanta::check_exact_int(index, "index");
    const long at = index.cast<long>();
    runner.attr("foreach_env")(py::cpp_function([at](py::handle env) { take_scenario_env(env, at); }));
}

}  // namespace

// In the driver, after RLlib has recreated and restored runners (after an
// iteration, or before a retry): they take the scenario of the driver's skill
// (`driver_skill`, set by the skill trainer once the algorithm is built), as
// the runners that stayed have it. RLlib's own sync of the runner state holds
// the weights, not the environments' curriculum.
void on_workers_recreated(py::object self, py::object algorithm, py::object worker_set, py::object worker_ids,
                          py::object is_evaluation, py::kwargs) {
    py::object skill = py::getattr(self, "driver_skill", py::none());
    if (skill.is_none() || orvanta::truthy(is_evaluation) || py::len(worker_ids) == 0) return;
    py::object index = skill.attr("get_scenarios_current_idx")();
    if (index.cast<long>() <= 0) return;  // where a new runner starts anyway
    py::object take = ORVANTA_IMPORT("functools", "partial")(py::module_::import("orvanta_train.trainer.tutor_hooks")
                                                                  .attr("_take_scenario"),
                                                              py::arg("index") = index);
    // Bounded as RLlib bounds its own restore of these runners.
    py::object timeout = py::getattr(algorithm.attr("config"), "worker_restore_timeout_s", py::none());
    worker_set.attr("foreach_worker")(take, py::arg("local_worker") = false, py::arg("healthy_only") = false,
                                      py::arg("remote_worker_ids") = worker_ids,
                                      py::arg("timeout_seconds") = timeout);
}


void register_driver(py::module_ &m) {
    g_module = m;
    m.attr("_exit_failed_runner") = orvanta::python_forwarder(
        py::cpp_function(&exit_failed_runner, py::name("_exit_failed_runner"), py::arg("runner")),
        "_exit_failed_runner", "_exit_failed_runner", m.attr("__name__"), false, {"runner"});
}

void register_scenario_sync(py::module_ &m) {
    m.attr("_take_scenario") = orvanta::python_forwarder(
        py::cpp_function(&take_scenario, py::name("_take_scenario"), py::arg("runner"), py::arg("index")),
        "_take_scenario", "_take_scenario", m.attr("__name__"), false, {"runner", "index"});
}

}  // namespace runner_recovery
