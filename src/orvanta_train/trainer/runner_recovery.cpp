// Runner recovery (see runner_recovery.hpp).
#include <algorithm>
#include <string>
#include <vector>

#include "runner_recovery.hpp"

#include "../env/env_faults.hpp"

namespace runner_recovery {

namespace {

using orvanta::raise;
using orvanta::truthy;

py::handle g_module;  // the module whose logger the lines go to; set once at import

void log_warning(const std::string &msg) { g_module.attr("logger").attr("warning")(msg); }
std::string text(py::handle o) { return orvanta::str(o); }

std::string joined(const std::vector<long> &ids) {
    std::string out;
    for (long id : ids) out += (out.empty() ? "" : ", ") + std::to_string(id);
    return out;
}

std::string joined(py::handle ids) {
    std::vector<long> v;
    for (py::handle id : ids) v.push_back(id.cast<long>());
    return joined(v);
}

}  // namespace

// --- errors -----------------------------------------------------------------------

// What an attempt's error says went wrong, out of Ray's and RLlib's wrappers:
// a remote task's own error (Ray's `cause`) and the fault behind a refused
// environment replacement (EnvironmentNotReplaced's `fault`, set by the
// environment factory). `from_env` tells whether it is such a fault: one of a simulator
// or of the skill's code.
py::object unwrap_error(py::handle error, bool &from_env) {
    py::handle ray_task_error = ORVANTA_IMPORT("ray.exceptions", "RayTaskError");
    py::object e = py::reinterpret_borrow<py::object>(error);
    for (int depth = 0; depth < 8; ++depth) {
        py::object inner = env_faults::environment_fault_of(e);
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


// --- runners out of service ----------------------------------------------------------

namespace {

// The remote runners RLlib has taken out of service.
py::list runners_out_of_service(py::handle workers) {
    py::list failed;
    py::object healthy = py::set(workers.attr("healthy_worker_ids")());
    for (long id = 1, n = workers.attr("num_remote_workers")().cast<long>(); id <= n; ++id)
        if (!healthy.contains(py::int_(id))) failed.append(py::int_(id));
    return failed;
}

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

}  // namespace

long runners_restored(py::handle algo) {
    py::object workers = py::getattr(algo, "workers", py::none());
    if (workers.is_none() || !py::hasattr(workers, "num_remote_worker_restarts")) return 0;
    return workers.attr("num_remote_worker_restarts")().cast<long>();
}

long runners_out(py::handle algo) {
    py::object workers = py::getattr(algo, "workers", py::none());
    if (workers.is_none() || !py::hasattr(workers, "healthy_worker_ids")) return 0;
    return static_cast<long>(py::len(runners_out_of_service(workers)));
}

// --- Ray's record of the runners -----------------------------------------------------

namespace {

// One runner's actor as Ray's control store records it.
struct runner_record {
    long id = 0;
    long restarts = 0;      // processes lost and rebuilt
    std::string state;      // ALIVE, RESTARTING, PENDING_CREATION, DEAD
    std::string death;      // why Ray ended it for good
    bool has_worker = false;  // a worker process holds it (Ray clears it while it waits for one)
};

// The records of every remote runner, by runner id; empty where Ray cannot say.
std::vector<runner_record> runner_records(py::handle workers) {
    std::vector<runner_record> records;
    try {
        py::object manager = workers.attr("_WorkerSet__worker_manager");
        py::handle record_of = ORVANTA_IMPORT("orvanta_train.utils.ray_records", "actor_record");
        for (auto item : py::dict(manager.attr("actors")())) {
            py::object info = record_of(item.second.attr("_actor_id").attr("hex")());
            runner_record r;
            r.id = item.first.cast<long>();
            r.restarts = info.attr("restarts").cast<long>();
            r.state = text(info.attr("state"));
            r.death = text(info.attr("death"));
            r.has_worker = truthy(info.attr("has_worker"));
            records.push_back(r);
        }
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        records.clear();
    }
    return records;
}

// How often the runners were lost in this algorithm's life: every process Ray
// rebuilt (a runner lost again before it was back in service counts again) and
// every runner Ray ended for good; never less than RLlib's own count (those it
// restored, and those out of service now).
long runners_lost(py::handle workers, long out) {
    long counted = 0;
    for (const runner_record &r : runner_records(workers)) counted += r.restarts + (r.state == "DEAD" ? 1 : 0);
    long rllib = workers.attr("num_remote_worker_restarts")().cast<long>() + out;
    return std::max(counted, rllib);
}

// The runners (by id) that cannot come back: Ray ended them for good.
std::vector<long> ended_runners(const std::vector<runner_record> &records, py::handle ids) {
    std::vector<long> ended;
    for (py::handle id : ids)
        for (const runner_record &r : records)
            if (r.id == id.cast<long>() && r.state == "DEAD") ended.push_back(r.id);
    return ended;
}

}  // namespace

void name_ended_runners(py::handle algo, const std::string &prefix) {
    py::object workers = py::getattr(algo, "workers", py::none());
    if (workers.is_none() || !py::hasattr(workers, "healthy_worker_ids")) return;
    py::list out = runners_out_of_service(workers);
    if (py::len(out) == 0) return;
    py::object named = py::getattr(algo, "orvanta_runners_ended", py::none());
    if (named.is_none()) {
        named = py::set();
        py::setattr(algo, "orvanta_runners_ended", named);
    }
    const std::vector<runner_record> records = runner_records(workers);
    for (long id : ended_runners(records, out)) {
        if (named.contains(py::int_(id))) continue;
        named.attr("add")(py::int_(id));
        std::string why;
        for (const runner_record &r : records)
            if (r.id == id) why = r.death;
        const long total = workers.attr("num_remote_workers")().cast<long>();
        const long sampling = workers.attr("num_healthy_remote_workers")().cast<long>();
        log_warning(prefix + "] Environment runner " + std::to_string(id) +
                    " can no longer be brought back (Ray ended its actor" + (why.empty() ? "" : ": " + why) +
                    "); " + std::to_string(sampling) + " of " + std::to_string(total) +
                    " environment runners still sample");
    }
}

// --- runners no node can place ------------------------------------------------------

namespace {

// What one runner asks of a node, as RLlib requests its actor.
py::dict runner_resources(py::handle algo) {
    py::object cfg = algo.attr("config");
    py::dict asks;
    py::object cpus = py::getattr(cfg, "num_cpus_per_worker", py::none());
    py::object gpus = py::getattr(cfg, "num_gpus_per_worker", py::none());
    if (!cpus.is_none() && cpus.cast<double>() > 0) asks["CPU"] = cpus;
    if (!gpus.is_none() && gpus.cast<double>() > 0) asks["GPU"] = gpus;
    py::object custom = py::getattr(cfg, "custom_resources_per_worker", py::none());
    if (!custom.is_none() && truthy(custom))
        for (auto item : py::dict(custom)) asks[item.first] = item.second;
    return asks;
}

// "2.0 CPU, 1 GPU"
std::string resources_text(py::dict asks) {
    std::string out;
    for (auto item : asks) {
        // 2.0 reads "2", 0.5 stays "0.5".
        const double v = item.second.cast<double>();
        py::object shown = v == static_cast<double>(static_cast<long long>(v))
                               ? py::object(py::int_(static_cast<long long>(v)))
                               : py::reinterpret_borrow<py::object>(item.second);
        out += (out.empty() ? "" : ", ") + text(shown) + " " + text(item.first);
    }
    return out.empty() ? "no resources" : out;
}

// A runner seen waiting for a node this long is taken as one that cannot be
// placed (a node's resources come free a moment after its actors end).
constexpr double kUnplacedS = 5.0;

// The runners named as waiting for a node, each once while it waits.
py::set named_unplaced(py::handle algo) {
    py::object named = py::getattr(algo, "orvanta_runners_unplaced", py::none());
    if (named.is_none()) {
        named = py::set();
        py::setattr(algo, "orvanta_runners_unplaced", named);
    }
    return named;
}

// Whether runners asking `asks` wait for a node: none has it free, and
// requests of that shape are queued until one has. Not where a node merely
// has none free: Ray gives a rebuilt runner its resources back before its
// new process is up (seconds on a busy machine), and that runner waits for
// no node. False where Ray cannot say (no runner is then taken for one that
// cannot be placed).
bool lacks_room(py::dict asks) {
    try {
        return ORVANTA_IMPORT("orvanta_train.utils.ray_records", "nodes_with_free")(asks).cast<long>() == 0 &&
               ORVANTA_IMPORT("orvanta_train.utils.ray_records", "requests_waiting_for_room")(asks).cast<long>() > 0;
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return false;
    }
}

// A runner of this run that waits for a worker: Ray rebuilds or builds its
// actor, and no node has granted it a worker process yet.
bool waits_for_worker(const runner_record &r) {
    return r.state != "DEAD" && r.state != "ALIVE" && !r.state.empty() && !r.has_worker;
}

// The runners (by id) among `ids` that wait for a node: this run's runner
// actors that wait for a worker while no live node has what a runner asks
// free and requests like theirs are queued for it.
std::vector<long> unplaced_runners(const std::vector<runner_record> &records, py::handle ids, py::dict asks) {
    std::vector<long> down;
    for (py::handle id : ids)
        for (const runner_record &r : records)
            if (r.id == id.cast<long>() && waits_for_worker(r)) down.push_back(r.id);
    if (down.empty() || !lacks_room(asks)) return {};
    return down;
}

}  // namespace

// --- restoring runners before a retry --------------------------------------------------

namespace {

// Runs `_<name>` of tutor_hooks (runner_scenario) in the runners `ids` (None:
// every runner in service) with the driver's state and the scenario of the
// driver's skill; what each returned.
py::list sync_with_driver(py::handle algo, py::handle workers, const char *name, py::handle ids) {
    py::object callbacks = py::getattr(algo, "callbacks", py::none());
    py::object skill = callbacks.is_none() ? py::none() : py::getattr(callbacks, "driver_skill", py::none());
    py::object index = skill.is_none() ? py::object(py::int_(0)) : skill.attr("get_scenarios_current_idx")();
    py::object state = py::module_::import("ray").attr("put")(workers.attr("local_worker")().attr("get_state")());
    py::object sync = ORVANTA_IMPORT("functools", "partial")(
        py::module_::import("orvanta_train.trainer.tutor_hooks").attr(name), py::arg("state") = state,
        py::arg("index") = index);
    return workers.attr("foreach_worker")(
        sync, py::arg("local_worker") = false, py::arg("healthy_only") = true, py::arg("remote_worker_ids") = ids,
        py::arg("timeout_seconds") = py::getattr(algo.attr("config"), "worker_restore_timeout_s", py::none()));
}

// The restarts of each runner (Ray's count) when it last took the driver's
// state: a runner Ray rebuilt since has not.
py::dict synced_restarts(py::handle algo) {
    py::object known = py::getattr(algo, "orvanta_runner_restarts", py::none());
    if (known.is_none()) {
        known = py::dict();
        py::setattr(algo, "orvanta_runner_restarts", known);
    }
    return known;
}

void note_synced(py::handle algo, const std::vector<runner_record> &records, py::handle ids) {
    py::dict known = synced_restarts(algo);
    py::set wanted;
    for (py::handle id : ids) wanted.add(id);
    for (const runner_record &r : records)
        if (wanted.contains(py::int_(r.id))) known[py::int_(r.id)] = py::int_(r.restarts);
}

// In the driver: every runner in service takes the driver's state (as RLlib's
// restore sets it) and scenario. A runner that cannot is taken out of service
// by RLlib, and the retry samples without it.
void sync_runners(py::handle algo, py::handle workers, const std::string &prefix) {
    py::object local = workers.attr("local_worker")();
    if (local.is_none() || workers.attr("num_healthy_remote_workers")().cast<long>() == 0) return;
    const std::vector<runner_record> records = runner_records(workers);
    try {
        sync_with_driver(algo, workers, "_sync_runner", py::none());
        note_synced(algo, records, workers.attr("healthy_worker_ids")());
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        log_warning(prefix + "] Could not set the driver's state on every environment runner before the retry: " +
                    orvanta::type_name(e.value()) + ": " + text(e.value()));
    }
}

}  // namespace

// Before a retry: every runner RLlib took out of service (its sampling failed,
// or its process died) is recreated and restored, so that the retry samples
// afresh instead of failing at once on an empty batch. RLlib restores runners
// itself only after an iteration that succeeded, and only those that answer
// at that moment: a restart takes seconds (a new process, environments and
// simulators), so this waits for them, up to RLlib's health-probe time-out,
// or until the wait shows that those left cannot come back (Ray ended them,
// or no node has what a runner asks) while others can sample. Then every
// runner in service takes the driver's state and scenario again: one Ray
// rebuilt while this waited was never out of service. Raises when none is
// back: a retry could not sample.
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
    const py::dict asks = runner_resources(algo);
    log_warning(prefix + "] Waiting up to " + text(limit) + " s for environment runner(s) " + joined(failed) +
                " (out of service; Ray recreates them) to be back in service before the retry");
    std::string error;
    py::list left = failed;
    std::vector<long> ended, unplaced;
    double unplaced_since = -1;
    while (true) {
        try {
            algo.attr("restore_workers")(workers);
        } catch (py::error_already_set &e) {
            orvanta::rethrow_unless_ordinary(e);
            error = orvanta::type_name(e.value()) + ": " + text(e.value());
        }
        left = runners_out_of_service(workers);
        if (py::len(left) == 0) break;
        const double now = monotonic().cast<double>();
        if (now >= deadline) break;
        // With the simulator manager gone for good no runner's environments can
        // get a simulator: the wait ends, and the attempt with the manager's loss.
        py::object manager_lost = ORVANTA_IMPORT("orvanta_train.env.arena_pool", "lost_manager_in")(py::none(), algo);
        if (!manager_lost.is_none()) {
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(manager_lost.ptr())), manager_lost.ptr());
            throw py::error_already_set();
        }
        const std::vector<runner_record> records = runner_records(workers);
        ended = ended_runners(records, left);
        unplaced = unplaced_runners(records, left, asks);
        if (unplaced.empty()) {
            unplaced_since = -1;
        } else if (unplaced_since < 0) {
            unplaced_since = now;
            py::set named = named_unplaced(algo);
            std::vector<long> unnamed;
            for (long id : unplaced)
                if (!named.contains(py::int_(id))) unnamed.push_back(id), named.add(py::int_(id));
            if (!unnamed.empty())
                log_warning(prefix + "] Environment runner(s) " + joined(unnamed) + " wait for a node: none has " +
                            resources_text(asks) + " free for it");
        }
        const bool placeable_left = ended.size() + (unplaced_since >= 0 && now - unplaced_since >= kUnplacedS
                                                         ? unplaced.size()
                                                         : 0) <
                                    static_cast<size_t>(py::len(left));
        if (!placeable_left) break;  // none of those left can come back
        sleep(0.25);
    }
    const std::string elapsed = text(orvanta::round(py::float_(monotonic().cast<double>() - start), 1));
    const long total = workers.attr("num_remote_workers")().cast<long>();
    const long healthy = workers.attr("num_healthy_remote_workers")().cast<long>();
    if (py::len(left) == 0) {
        log_warning(prefix + "] Environment runner(s) " + joined(failed) + " recreated and back in service after " +
                    elapsed + " s");
    } else {
        std::string why;
        if (!ended.empty()) why += "; runner(s) " + joined(ended) + " can no longer be brought back (Ray ended them)";
        if (!unplaced.empty() && unplaced_since >= 0)
            why += "; no node has " + resources_text(asks) + " free for runner(s) " + joined(unplaced);
        std::string message = prefix + "] Environment runner(s) " + joined(left) +
                              " could not be brought back into service " +
                              (why.empty() ? "within " + text(limit) + " s" : "after " + elapsed + " s" + why) +
                              (error.empty() ? "" : ": " + error);
        if (healthy == 0) {
            py::object halt = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(message);
            if (!unplaced.empty() && unplaced_since >= 0)
                halt.attr("placement") = "no node has " + resources_text(asks) + " free for runner(s) " +
                                         joined(unplaced);
            PyErr_SetObject(PyExc_RuntimeError, halt.ptr());
            throw py::error_already_set();
        }
        log_warning(message + "; the retry samples with the " + std::to_string(healthy) + " of " +
                    std::to_string(total) + " in service");
    }
    sync_runners(algo, workers, prefix);
}

// Before every attempt: a runner whose process Ray rebuilt while it was idle
// (a kill, Ray's memory monitor) is still in RLlib's service, as no call of it
// failed, and refuses to sample until it has the driver's state
// (OrvantaRolloutWorker): the attempt would sample without it, or, with no
// other runner, without samples at all. The runners Ray's records show
// rebuilt since they last took the driver's state take it (and the scenario)
// now, once Ray has built them; one that waits for a node is left to RLlib's
// fault tolerance.
void restore_rebuilt_runners(py::handle algo, const std::string &prefix) {
    py::object workers = py::getattr(algo, "workers", py::none());
    if (workers.is_none() || !py::hasattr(workers, "healthy_worker_ids")) return;
    std::vector<runner_record> records = runner_records(workers);
    if (records.empty() || workers.attr("local_worker")().is_none()) return;
    py::dict known = synced_restarts(algo);
    py::object healthy = py::set(workers.attr("healthy_worker_ids")());
    // Those Ray is still building are waited for, within RLlib's probe time,
    // unless they wait for a node that none has room for.
    py::handle monotonic = ORVANTA_IMPORT("time", "monotonic");
    const double start = monotonic().cast<double>();
    const double limit = py::getattr(algo.attr("config"), "worker_health_probe_timeout_s", py::int_(60)).cast<double>();
    double no_worker_since = -1;
    py::list rebuilt;
    while (true) {
        rebuilt = py::list();
        bool building = false, all_without_worker = true;
        for (const runner_record &r : records) {
            py::int_ id(r.id);
            const long synced = known.contains(id) ? py::int_(known[id]).cast<long>() : 0;
            if (r.restarts <= synced || !healthy.contains(id) || r.state == "DEAD") continue;
            if (r.state == "ALIVE") {
                rebuilt.append(id);
            } else {
                building = true;
                all_without_worker = all_without_worker && waits_for_worker(r);
            }
        }
        const double now = monotonic().cast<double>();
        if (!building || now - start >= limit) break;
        if (!all_without_worker) {
            no_worker_since = -1;
        } else if (no_worker_since < 0) {
            no_worker_since = now;
        } else if (now - no_worker_since >= kUnplacedS && lacks_room(runner_resources(algo))) {
            break;  // no node has room for them: the cycle goes on without them
        }
        ORVANTA_IMPORT("time", "sleep")(0.25);
        records = runner_records(workers);
    }
    if (py::len(rebuilt) == 0) return;
    std::vector<long> restored;
    try {
        // Each answers (its id, whether it lacked the driver's state): one that
        // RLlib restored itself already had it.
        for (py::handle answer : sync_with_driver(algo, workers, "_sync_rebuilt_runner", rebuilt)) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(answer);
            if (truthy(pair[1])) restored.push_back(pair[0].cast<long>());
        }
        note_synced(algo, records, rebuilt);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        log_warning(prefix + "] Could not set the driver's state on the environment runner(s) " + joined(rebuilt) +
                    " that Ray rebuilt: " + orvanta::type_name(e.value()) + ": " + text(e.value()));
        return;
    }
    if (!restored.empty())
        log_warning(prefix + "] Environment runner(s) " + joined(restored) +
                    " rebuilt by Ray (their processes were lost while idle) took the driver's state and scenario "
                    "before the next cycle samples");
}

// After an attempt: names, once while it waits, each runner of this run that
// has waited for a node for a while (Ray rebuilds its actor, and no live node
// has what a runner asks free), with the resources it waits for; the others
// sample on without it.
void name_unplaced_runners(py::handle algo, const std::string &prefix) {
    py::object workers = py::getattr(algo, "workers", py::none());
    if (workers.is_none() || !py::hasattr(workers, "healthy_worker_ids")) return;
    const std::vector<runner_record> records = runner_records(workers);
    if (records.empty()) return;
    py::object since = py::getattr(algo, "orvanta_runners_waiting", py::none());
    if (since.is_none()) {
        since = py::dict();
        py::setattr(algo, "orvanta_runners_waiting", since);
    }
    py::set named = named_unplaced(algo);
    const double now = ORVANTA_IMPORT("time", "monotonic")().cast<double>();
    std::vector<long> due;
    for (const runner_record &r : records) {
        py::int_ id(r.id);
        if (!waits_for_worker(r)) {
            since.attr("pop")(id, py::none());  // back on a worker: a later wait is named again
            named.attr("discard")(id);
            continue;
        }
        if (!since.contains(id)) since[id] = py::float_(now);
        if (!named.contains(id) && now - since[id].cast<double>() >= kUnplacedS) due.push_back(r.id);
    }
    if (due.empty()) return;
    const py::dict asks = runner_resources(algo);
    if (!lacks_room(asks)) return;
    for (long id : due) named.add(py::int_(id));
    log_warning(prefix + "] Environment runner(s) " + joined(due) + " wait for a node: none has " +
                resources_text(asks) + " free for it; " +
                std::to_string(workers.attr("num_healthy_remote_workers")().cast<long>()) + " of " +
                std::to_string(workers.attr("num_remote_workers")().cast<long>()) +
                " environment runners sample without it");
}

// RLlib probes the runners out of service after every iteration (and each
// restore) with a ping, waiting up to worker_health_probe_timeout_s for them
// all to answer. A runner that waits for a node (none has room for it) cannot
// answer, and the probe would wait its whole time-out every cycle: such
// runners are left out of the probe until a node grants them a worker; the
// next probe after that brings them back. One whose new process is still
// starting is probed, and back in service as soon as it answers.
void guard_runner_probes(py::handle algo) {
    py::object workers = py::getattr(algo, "workers", py::none());
    if (workers.is_none() || !py::hasattr(workers, "probe_unhealthy_workers")) return;
    if (py::hasattr(workers, "orvanta_guards_probes")) return;
    py::object manager = py::getattr(workers, "_WorkerSet__worker_manager", py::none());
    if (manager.is_none() || !py::hasattr(manager, "actor_ids")) return;
    py::object probe = workers.attr("probe_unhealthy_workers");
    py::object all_ids = manager.attr("actor_ids");
    py::handle ref = workers;  // the probe lives on the set of runners it probes
    const py::dict asks = runner_resources(algo);
    py::cpp_function guarded([probe, all_ids, manager, ref, asks]() -> py::object {
        py::list out = runners_out_of_service(ref);
        py::set waiting;
        if (py::len(out) > 0)
            for (long id : unplaced_runners(runner_records(ref), out, asks)) waiting.add(py::int_(id));
        if (py::len(waiting) == 0) return probe();
        manager.attr("actor_ids") = py::cpp_function([all_ids, waiting]() {
            py::list ids;
            for (py::handle id : all_ids())
                if (!waiting.contains(id)) ids.append(id);
            return ids;
        });
        try {
            py::object restored = probe();
            py::delattr(manager, "actor_ids");
            return restored;
        } catch (...) {
            py::delattr(manager, "actor_ids");
            throw;
        }
    });
    workers.attr("probe_unhealthy_workers") = guarded;
    workers.attr("orvanta_guards_probes") = true;
}

// --- attempts without samples ---------------------------------------------------------

// An attempt that failed for want of runners to sample (RLlib then trains on an
// empty batch, the batch fell short as the last runner was lost, or none came
// back into service) fails with an error that says how often the environment
// runners were lost. RLlib's error is its cause. Any other error is left as it
// is, and so is a fault of a simulator or of the skill's code, which takes its
// runner out of service but is what went wrong.
py::object name_lost_runners(py::handle algo, py::object error, const std::string &prefix) {
    py::object workers = py::getattr(algo, "workers", py::none());
    if (workers.is_none() || !py::hasattr(workers, "num_remote_worker_restarts")) return error;
    bool from_env = false;
    py::object root = unwrap_error(error, from_env);
    if (from_env) return error;
    long total = workers.attr("num_remote_workers")().cast<long>();
    long healthy = workers.attr("num_healthy_remote_workers")().cast<long>();
    if (total == 0) return error;
    const std::string what = text(error);
    py::object short_batch = py::getattr(root, "short_batch", py::none());
    py::object placement = py::getattr(root, "placement", py::none());
    if (healthy > 0 && what.find("is empty!") == std::string::npos && short_batch.is_none()) return error;
    long out = total - healthy;
    long lost = runners_lost(workers, out);
    if (lost == 0 && short_batch.is_none()) return error;
    py::object named = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
        prefix + "] No samples to train on: the environment runners were lost " + std::to_string(lost) +
        (lost == 1 ? " time" : " times") + " in this skill's training, and " + std::to_string(out) + " of " +
        std::to_string(total) + " were out of service when the attempt ended" +
        (short_batch.is_none() ? "" : "; the attempt had sampled " + text(short_batch) + " steps, not trained on") +
        (placement.is_none() ? "" : "; " + text(placement)));
    PyException_SetCause(named.ptr(), error.inc_ref().ptr());
    named.attr("runners_lost") = py::int_(lost);
    return named;
}

// --- batches short of runners ---------------------------------------------------------

// RLlib's sampling returns what it has once no runner is left in service (a
// part of the batch, or less than a minibatch), and PPO trains on it. Such a
// batch is refused before the learner sees it: the attempt is one without
// samples, tried again once runners are back.
void refuse_short_batches(py::handle algo) {
    py::object learners = py::getattr(algo, "learner_group", py::none());
    py::object workers = py::getattr(algo, "workers", py::none());
    if (learners.is_none() || workers.is_none() || !py::hasattr(learners, "update_from_batch")) return;
    if (py::hasattr(learners, "orvanta_refuses_short_batches")) return;
    py::object update = learners.attr("update_from_batch");
    py::object cfg = algo.attr("config");
    py::cpp_function checked([update, workers, cfg](py::args args, py::kwargs kwargs) -> py::object {
        py::object batch = py::len(args) > 0 ? py::object(args[0])
                                             : (kwargs.contains("batch") ? py::object(kwargs["batch"]) : py::none());
        if (!batch.is_none() && workers.attr("num_remote_workers")().cast<long>() > 0) {
            const bool by_agents = text(py::getattr(cfg, "count_steps_by", py::str("env_steps"))) == "agent_steps";
            const long steps = batch.attr(by_agents ? "agent_steps" : "env_steps")().cast<long>();
            const long wanted = cfg.attr("total_train_batch_size").cast<long>();
            if (steps < wanted) {
                const std::string part = std::to_string(steps) + " of its " + std::to_string(wanted);
                py::object refused = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
                    "Not training on a batch of " + part + " steps: the environment runners were lost while it was "
                    "sampled (" + std::to_string(workers.attr("num_healthy_remote_workers")().cast<long>()) + " of " +
                    std::to_string(workers.attr("num_remote_workers")().cast<long>()) + " in service)");
                refused.attr("short_batch") = py::str(part);
                PyErr_SetObject(PyExc_RuntimeError, refused.ptr());
                throw py::error_already_set();
            }
        }
        return update(*args, **kwargs);
    });
    learners.attr("update_from_batch") = checked;
    learners.attr("orvanta_refuses_short_batches") = true;
}

// --- registration -------------------------------------------------------------------

void register_driver(py::module_ &m) {
    g_module = m;
    m.attr("_exit_failed_runner") = orvanta::python_forwarder(
        py::cpp_function(&exit_failed_runner, py::name("_exit_failed_runner"), py::arg("runner")),
        "_exit_failed_runner", "_exit_failed_runner", m.attr("__name__"), false, {"runner"});
}

}  // namespace runner_recovery
