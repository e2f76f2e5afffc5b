// EnvMgr: registers the environment "orvanta" with Ray Tune and builds, for every
// environment RLlib asks for, an EnvOrvanta (or EnvOrvantaMultiAgent for coordinated
// skills) around a simulator of its own.
//
// The methods are real Python functions: Ray Tune pickles the bound creator, and
// its function must pickle by reference in every process.
#include <algorithm>
#include <string>
#include <utility>

#include "env_faults.hpp"
#include "orvanta/bridge.hpp"
#include "sim_road.hpp"

namespace py = pybind11;
using orvanta::task;
using orvanta::truthy;

namespace {

py::handle logger;
py::handle ClientConfig;
py::handle SimStatus;
py::handle SkillCoordinatedSet;
py::handle SkillCoordinatedPopulation;
py::handle module;  // the environment classes are read from it on each call

// --- construction -----------------------------------------------------------------

void mgr_init(py::object self, py::object run_id, py::object actor_sim_mgr) {
    self.attr("run_id") = run_id;
    self.attr("arena_pool") = actor_sim_mgr;
    py::object registry = py::module_::import("ray.tune.registry");
    // The factory built last in a process owns the name.
    registry.attr("_unregister_all")();
    registry.attr("register_env")("orvanta", self.attr("create_env"));
}

// --- environment creation -------------------------------------------------------------

// After a failed build: the environment lets go of its simulator through its
// own road (closes the client it made, reports the simulator disconnected and
// stops it); one that failed before it held the manager has no client, and its
// simulator is stopped here. Nothing here may hide the build's own error, so
// its failures are only logged.
void release_failed_build(py::handle env, py::handle arena_pool, py::handle sim_id) {
    if (py::hasattr(env, "arena_pool") && py::hasattr(env, "sim_id")) {
        try {
            ORVANTA_IMPORT("orvanta_core.utils.async_util", "async_to_sync")(env.attr("_close_async"))();
        } catch (py::error_already_set &e) {
            orvanta::rethrow_unless_ordinary(e);
            logger.attr("warning")("Could not close the client of a failed environment: " + orvanta::str(e.value()));
        }
        return;
    }
    try {
        arena_pool.attr("sim_set_status").attr("remote")(sim_id, SimStatus.attr("SIM_CLIENT_DISCONNECTED"));
        py::object stopping = arena_pool.attr("stop").attr("remote")(sim_id);
        ORVANTA_IMPORT("ray", "get")(stopping, py::arg("timeout") = sim_road::kSimulatorStopWaitS);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        logger.attr("warning")("Could not stop simulator " + orvanta::str(sim_id) + ": " + orvanta::type_name(e.value()) +
                               ": " + orvanta::str(e.value()));
    }
}

// A manager that Ray could not bring back leaves no environment a simulator:
// its loss, naming its node, is what the build fails with (the trainer halts on
// it), not the call that met it. Other errors are left to the caller.
void raise_if_manager_lost(py::error_already_set &e) {
    py::object lost = ORVANTA_IMPORT("orvanta_train.env.arena_pool", "manager_lost")(e.value());
    if (lost.is_none()) return;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(lost.ptr())), lost.ptr());
    throw py::error_already_set();
}

// --- replacing failed environments ------------------------------------------------------

using env_faults::kFaultsInARow;

// RLlib replaces an environment whose reset or step failed with a new one, at
// the same place (runner, vector index), for as long as they fail. The
// replacement of an environment whose simulators failed kFaultsInARow times in
// a row, or whose skill code failed (a new simulator would not mend it), is
// refused instead: the fault then fails the runner's sampling and reaches the
// trainer, cause and all. The place then starts afresh for the next attempt.
// A place belongs to one skill: the pre-check builds every skill's environment
// at the driver's (0, 0), and one skill's faults say nothing of the next's.
py::tuple place_of(py::handle env_context, py::handle skill) {
    return py::make_tuple(skill.attr("get_name")(), py::getattr(env_context, "worker_index", py::int_(0)),
                          py::getattr(env_context, "vector_index", py::int_(0)));
}

// The simulator faults in a row the new environment at `place` carries over,
// with the fault that began the row (None when there is none).
std::pair<long, py::object> inherited_faults(py::handle self, py::handle place, py::handle skill) {
    py::dict built = self.attr("_built");
    if (!built.contains(place)) return {0, py::none()};
    py::object previous = built[place];
    long count = py::getattr(previous, "fault_count", py::int_(0)).cast<long>();
    py::object first = py::getattr(previous, "fault_first", py::none());
    bool fatal = orvanta::truthy(py::getattr(previous, "fault_fatal", py::bool_(false)));
    // A reset the simulator refused is the scenario's fault: any new
    // environment would meet it (RLlib's own vectorisation, of multi-agent
    // environments, restarts on it).
    py::object refused = py::getattr(previous, "scenario_fault", py::none());
    const bool scenario = !refused.is_none() && env_faults::persists_on_scenario(refused);
    if (!fatal && !scenario && count < kFaultsInARow) return {count, count > 0 ? first : py::none()};
    PyDict_DelItem(built.ptr(), place.ptr());
    std::string cause = orvanta::str(py::getattr(previous, "fault_last", py::none()));
    std::string message = "[" + orvanta::str(skill.attr("get_name")()) + "] Not replacing the failed environment: " +
                          (scenario ? std::string("its scenario failed: ") + orvanta::str(refused)
                           : fatal  ? std::string("the skill's code failed: ") + cause
                                    : "its simulators failed " + std::to_string(count) + " times in a row, last: " +
                                         cause);
    // The error behind the refusal travels with it to the driver, which
    // names it as the cause of the failed training cycle.
    py::object fault = scenario ? refused : fatal ? py::getattr(previous, "fault_error", py::none()) : first;
    py::object error = env_faults::fault_of_kind("EnvironmentNotReplaced", message);
    if (!fault.is_none() && PyExceptionInstance_Check(fault.ptr())) error.attr("fault") = env_faults::sendable(fault);
    env_faults::raise_fault(error);
}

// Each environment's curriculum moves its own copy of the skill: the new
// environment at `place` goes on from the scenario the one it replaces had
// reached (the entry it is copied from keeps the scenario the runner began at).
// A remote sub-environment is rebuilt in a new actor, where this factory never
// built the one it replaces: its runner records what each reached in the
// context (`orvanta_reached`, by vector index; tutor_hooks.cpp).
void take_progress(py::handle self, py::handle place, py::handle skill, py::handle env_context) {
    long reached = -1;
    bool done = false;
    py::dict built = self.attr("_built");
    if (built.contains(place)) {
        py::object options = py::getattr(built[place], "arena_options_orvanta", py::none());
        py::object before = options.is_none() ? py::none() : py::getattr(options, "skill", py::none());
        if (!before.is_none()) {
            reached = before.attr("get_scenarios_current_idx")().cast<long>();
            done = truthy(before.attr("is_done_training")());
        }
    }
    py::object record = env_context.attr("get")("orvanta_reached", py::none());
    if (PyDict_Check(record.ptr())) {
        py::object at = record.attr("get")(py::getattr(env_context, "vector_index", py::int_(0)), py::none());
        if (!at.is_none()) {
            reached = std::max(reached, py::object(at[py::int_(0)]).cast<long>());
            done = done || truthy(at[py::int_(1)]);
        }
    }
    for (long at = skill.attr("get_scenarios_current_idx")().cast<long>(); at < reached;) {
        skill.attr("move_to_next_scenario")();
        const long next = skill.attr("get_scenarios_current_idx")().cast<long>();
        if (next == at) return;  // the last scenario
        at = next;
    }
    if (done && !truthy(skill.attr("is_done_training")())) skill.attr("move_to_next_scenario")();
}

// How often Ray rebuilt the actor this runs in (0 outside one): the
// environments of a rebuilt runner must not draw what the lost ones drew.
long actor_restarts() {
    static long restarts = -1;  // a process is one life of its actor
    if (restarts >= 0) return restarts;
    restarts = 0;
    try {
        restarts = ORVANTA_IMPORT("orvanta_train.utils.ray_records", "restarts_here")().cast<long>();
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);  // no record: taken as the first life
    }
    return restarts;
}

// The environment's place as its simulators' draws know it: runner, vector
// index, the runner's restarts, and the simulators this place had before (a
// replacement goes on where the one it replaces left off).
py::list draw_place(py::handle self, py::handle place, py::handle env_context) {
    long earlier = 0;
    py::dict built = self.attr("_built");
    if (built.contains(place)) {
        py::object before = py::getattr(built[place], "draw_place", py::none());
        if (PyList_Check(before.ptr()) && py::len(before) > 0)
            earlier = py::object(before[py::int_(py::len(before) - 1)]).cast<long>() + 1;
    }
    py::list out;
    out.append(py::getattr(env_context, "worker_index", py::int_(0)));
    out.append(py::getattr(env_context, "vector_index", py::int_(0)));
    out.append(py::int_(actor_restarts()));
    out.append(py::int_(earlier));
    return out;
}

py::object create_env(py::object self, py::object env_context, py::object make_env_wrapper_func) {
    // Every environment of one algorithm is built from the same entry; worker and
    // vector indexes play no part. Each environment gets its own copy of the
    // entry's objects (one deep copy, so its skill stays a node of its agent):
    // the curriculum moves each environment's skill on its own, and RLlib hands
    // a runner's sub-environments one configuration, its objects uncopied.
    py::object entry = ORVANTA_IMPORT("copy", "deepcopy")(env_context.attr("get")("orvanta", py::dict()));
    py::object config = ClientConfig.attr("model_validate")(entry);
    if (!py::hasattr(self, "_built")) self.attr("_built") = py::dict();
    py::tuple place = place_of(env_context, config.attr("skill"));
    auto [carried, first_fault] = inherited_faults(self, place, config.attr("skill"));
    take_progress(self, place, config.attr("skill"), env_context);
    py::list simulator_place = draw_place(self, place, env_context);

    py::object skill = config.attr("skill");
    bool coordinated = py::isinstance(skill, SkillCoordinatedSet) || py::isinstance(skill, SkillCoordinatedPopulation);
    py::object env_cls = module.attr(coordinated ? "EnvOrvantaMultiAgent" : "EnvOrvanta");

    py::object trainer = config.attr("trainer");
    std::string line = "Creating Environment (type='" + orvanta::str(env_cls.attr("__name__")) + "', protocol='" +
                       orvanta::str(trainer.attr("target").attr("protocol")) + "', env_init='" +
                       orvanta::str(trainer.attr("env").attr("init")) + "')";
    logger.attr("debug")(line);

    // Only the id is waited for; the environment waits for the simulator to be ready.
    // The simulator listens on loopback, so it is started on this process's node.
    // It serves this process: a runner that dies never closes its environments,
    // so the manager stops the simulator once this process has ended.
    py::object arena_pool = self.attr("arena_pool");
    py::object node_id = ORVANTA_IMPORT("ray", "get_runtime_context")().attr("get_node_id")();
    py::object owner = ORVANTA_IMPORT("orvanta_train.env.arena_pool", "this_process")();
    py::object sim_id;
    try {
        sim_id = ORVANTA_IMPORT("ray", "get")(
            arena_pool.attr("create").attr("remote")(py::arg("node_id") = node_id, py::arg("owner") = owner));
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        raise_if_manager_lost(e);
        throw;
    }
    self.attr("sim_id") = sim_id;
    if (sim_id.is_none()) {
        py::set_error(PyExc_AssertionError, py::none());
        throw py::error_already_set();
    }

    // Made without initialising, so that a build that fails half-way still
    // leaves the client it connected within reach.
    py::object env = env_cls.attr("__new__")(env_cls);
    try {
        env.attr("draw_place") = simulator_place;  // read as it connects
        env.attr("__init__")(self.attr("run_id"), arena_pool, sim_id, config);
        env.attr("fault_count") = py::int_(carried);
        if (!first_fault.is_none()) env.attr("fault_first") = first_fault;
        // RLlib's vectorisation, until the package's takes it (vec_init).
        env.attr("_rllib_vectorised") = true;
        self.attr("_built")[place] = env;
        if (!make_env_wrapper_func.is_none()) env = make_env_wrapper_func(env);
    } catch (py::error_already_set &e) {
        release_failed_build(env, arena_pool, sim_id);
        raise_if_manager_lost(e);
        throw;
    }

    // Not waited for: the manager records it when it gets to it. The
    // environment's simulator: the one it was given, or the one that
    // replaced it while it connected.
    sim_id = py::getattr(env, "sim_id", sim_id);
    self.attr("sim_id") = sim_id;
    arena_pool.attr("sim_set_status").attr("remote")(sim_id, SimStatus.attr("SIM_CLIENT_CONNECTED"));
    return env;
}

// --- concurrent sub-environments ---------------------------------------------------------
//
// EnvOrvantaVector: RLlib's vectorisation of a rollout worker's environments,
// with the steps (and the first resets) of all sub-environments run together on
// the worker thread's event loop, so their simulator round trips overlap. Each
// sub-environment keeps its own simulator and has one call in flight at a time.
// Sub-environments are made, seeded, checked and restarted by the worker's own
// `make_sub_env_fn`, exactly as for RLlib's vectorisation.

py::handle VectorEnv;
py::handle VectorEnvWrapper;
py::handle EnvOrvantaVector;
py::handle vector_logger;

// Runs every awaitable in `coros` together; the results in order, exceptions
// (ordinary ones) in place of the results of those that raised.
task<py::object> gather(py::list coros) {
    py::object gathered = ORVANTA_IMPORT("asyncio", "gather")(*coros, py::arg("return_exceptions") = true);
    co_return co_await gathered;
}

py::object run_together(py::list coros) {
    py::object results = ORVANTA_IMPORT("orvanta_core.utils.async_util", "run_sync")(orvanta::to_python(gather(coros)));
    // Cancellation and interrupts are not results to hand on.
    for (py::handle r : results)
        if (PyExceptionInstance_Check(r.ptr()) && !PyObject_IsInstance(r.ptr(), PyExc_Exception)) {
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(r.ptr())), r.ptr());
            throw py::error_already_set();
        }
    return results;
}

[[noreturn]] void reraise(py::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// A fault of the scenario (the simulator's own error on a reset): a new
// sub-environment would meet it again, so none is built; it fails the
// sampling and reaches the driver, which halts the training naming it.
using env_faults::is_scenario_fault;

// A step whose simulator was lost: the environment has let go of it already
// (`_lost_during`), and its next reset takes a new simulator and says so in
// one line; or the episode's simulator was replaced (said then) since its
// reset (`_episode_lost`), and the next reset starts on the new one. The
// episode ends as lost (RLlib drops it) without a new sub-environment,
// unless the environment's simulator faults have come kFaultsInARow times
// in a row: then the factory decides, as for any persistent fault.
bool lost_its_simulator(py::handle env, py::handle error) {
    // Let go of by this step, or replaced since the episode's reset.
    if (py::getattr(env, "_lost_during", py::none()).is_none() && py::getattr(env, "_episode_lost", py::none()).is_none())
        return false;
    const bool lost = sim_road::is_lost(error);
    return lost && py::getattr(env, "fault_count", py::int_(0)).cast<long>() < kFaultsInARow;
}

// Sub-environments that step through their coroutines; any other kind (a
// wrapped environment, say) is stepped on its own, as RLlib would.
bool steps_as_coroutine(py::handle env) {
    return py::isinstance(env, ORVANTA_IMPORT("orvanta_train.env.arena", "EnvOrvanta"));
}

void vec_init(py::object self, py::object make_env, py::object existing_envs, py::object num_envs,
              py::object restart_failed_sub_environments) {
    py::list envs = existing_envs.is_none() ? py::list() : py::list(existing_envs);
    const py::ssize_t n = num_envs.cast<py::ssize_t>();
    while (static_cast<py::ssize_t>(py::len(envs)) < n) envs.append(make_env(py::len(envs)));
    // Its environments end a lost step's episode through it (vec_step).
    for (py::handle env : envs)
        if (steps_as_coroutine(env)) py::setattr(env, "_rllib_vectorised", py::bool_(false));
    self.attr("envs") = envs;
    self.attr("make_env") = make_env;
    self.attr("restart_failed_sub_environments") = restart_failed_sub_environments;
    VectorEnv.attr("__init__")(self, envs[0].attr("observation_space"), envs[0].attr("action_space"), num_envs);
}

// The hook RLlib calls with a rollout worker's first environment (the
// worker's `custom_vector_env`, set by the trainers): the worker's
// sub-environments, made by its own factory, as a BaseEnv. A Python function
// of this module, so that configurations holding it pickle by reference.
py::object vectorize_worker_envs(py::object env) {
    py::object worker = ORVANTA_IMPORT("ray.rllib.evaluation.rollout_worker", "get_global_worker")();
    if (worker.is_none()) orvanta::raise_plain("vectorize_worker_envs runs while a rollout worker is built");
    py::object config = worker.attr("config");
    py::object vec = EnvOrvantaVector(worker.attr("make_sub_env_fn"), py::make_tuple(env),
                                      config.attr("num_envs_per_worker"),
                                      py::arg("restart_failed_sub_environments") =
                                          config.attr("restart_failed_sub_environments"));
    return VectorEnvWrapper(vec);
}

py::object vec_reset_at(py::object self, py::object index, py::object seed, py::object options) {
    if (index.is_none()) index = py::int_(0);
    py::object env = self.attr("envs")[index];
    try {
        return env.attr("reset")(py::arg("seed") = seed, py::arg("options") = options);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        if (!truthy(self.attr("restart_failed_sub_environments")) || is_scenario_fault(e.value())) throw;
        py::object error = e.value();
        vector_logger.attr("error")(e.value(), py::arg("exc_info") = e.value());
        self.attr("restart_at")(index);
        return py::make_tuple(error, py::dict());
    }
}

void vec_restart_at(py::object self, py::object index) {
    if (index.is_none()) index = py::int_(0);
    py::list envs = self.attr("envs");
    try {
        envs[index].attr("close")();
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        vector_logger.attr("warning")("Trying to close old and replaced sub-environment (at vector index=" +
                                      orvanta::str(index) + "), but closing resulted in error:\n" +
                                      orvanta::str(e.value()));
    }
    vector_logger.attr("warning")("Trying to restart sub-environment at index " + orvanta::str(index) + ".");
    envs[index] = self.attr("make_env")(index);
    if (steps_as_coroutine(envs[index])) py::setattr(envs[index], "_rllib_vectorised", py::bool_(false));
    vector_logger.attr("warning")("Sub-environment at index " + orvanta::str(index) + " restarted successfully.");
}

py::object vec_reset(py::object self, py::object seeds, py::object options) {
    py::list envs = self.attr("envs");
    const size_t n = py::len(envs);
    auto pick = [&](py::object list, size_t i) { return list.is_none() ? py::none() : py::object(list[py::int_(i)]); };
    py::list coros;
    bool together = true;
    for (size_t i = 0; i < n; ++i) together = together && steps_as_coroutine(envs[i]);
    py::list results;
    if (together) {
        for (size_t i = 0; i < n; ++i)
            coros.append(envs[i].attr("_reset")(py::arg("seed") = pick(seeds, i), py::arg("options") = pick(options, i)));
        results = run_together(coros);
    } else {
        for (size_t i = 0; i < n; ++i) results.append(py::none());
    }
    py::list obs, infos;
    for (size_t i = 0; i < n; ++i) {
        py::object r = results[i];
        if (!together || PyExceptionInstance_Check(r.ptr())) {
            if (together && (!truthy(self.attr("restart_failed_sub_environments")) || is_scenario_fault(r)))
                reraise(r);
            if (together) {
                vector_logger.attr("error")(r, py::arg("exc_info") = r);
                self.attr("restart_at")(i);
            }
            // Until a reset succeeds, as RLlib does.
            while (true) {
                r = self.attr("reset_at")(i, py::arg("seed") = pick(seeds, i), py::arg("options") = pick(options, i));
                if (!PyExceptionInstance_Check(py::object(r[py::int_(0)]).ptr())) break;
            }
        }
        auto pair = orvanta::unpack(r, 2);
        obs.append(pair[0]);
        infos.append(pair[1]);
    }
    return py::make_tuple(obs, infos);
}

py::object vec_step(py::object self, py::object actions) {
    py::list envs = self.attr("envs");
    const size_t n = py::len(envs);
    bool together = true;
    for (size_t i = 0; i < n; ++i) together = together && steps_as_coroutine(envs[i]);
    py::list results;
    if (together) {
        py::list coros;
        for (size_t i = 0; i < n; ++i) coros.append(envs[i].attr(ORVANTA_ID(_step))(actions[py::int_(i)]));
        results = run_together(coros);
    }
    py::list obs, rewards, terminateds, truncateds, infos;
    for (size_t i = 0; i < n; ++i) {
        py::object r;
        if (together) {
            r = results[i];
        } else {
            try {
                r = envs[i].attr("step")(actions[py::int_(i)]);
            } catch (py::error_already_set &e) {
                orvanta::rethrow_unless_ordinary(e);
                r = e.value();
            }
        }
        if (PyExceptionInstance_Check(r.ptr())) {
            if (!truthy(self.attr("restart_failed_sub_environments"))) reraise(r);
            if (!lost_its_simulator(envs[i], r)) {
                vector_logger.attr("error")(r, py::arg("exc_info") = r);
                self.attr("restart_at")(i);
            }
            r = py::make_tuple(r, py::float_(0.0), py::bool_(true), py::bool_(true), py::dict());
        } else if (!PyTuple_Check(r.ptr())) {
            PyErr_Format(PyExc_TypeError, "Expected tuple, got %s", Py_TYPE(r.ptr())->tp_name);
            throw py::error_already_set();
        }
        auto five = orvanta::unpack(r, 5);
        if (!PyDict_Check(five[4].ptr()))
            orvanta::raise(PyExc_ValueError, "Info should be a dict, got " + orvanta::str(five[4]) + " (" +
                                                 orvanta::str(py::type::handle_of(five[4])) + ")");
        obs.append(five[0]);
        rewards.append(five[1]);
        terminateds.append(five[2]);
        truncateds.append(five[3]);
        infos.append(five[4]);
    }
    return py::make_tuple(obs, rewards, terminateds, truncateds, infos);
}

py::object vec_sub_environments(py::object self) { return self.attr("envs"); }

py::object vec_render_at(py::object self, py::object index) {
    if (index.is_none()) index = py::int_(0);
    return self.attr("envs")[index].attr("render")();
}

}  // namespace

PYBIND11_MODULE(arena_factory, m) {
    logger = py::object(py::module_::import("orvanta_core.utils.logger_util").attr("get_logger")(m.attr("__name__")))
                 .release();
    m.attr("logger") = logger;
    ClientConfig = py::object(py::module_::import("orvanta_core.config").attr("ClientConfig")).release();
    SimStatus = py::object(py::module_::import("orvanta_core.networking.sim_status").attr("SimStatus")).release();
    py::object agent = py::module_::import("orvanta_core.agent");
    SkillCoordinatedSet = py::object(agent.attr("SkillCoordinatedSet")).release();
    SkillCoordinatedPopulation = py::object(agent.attr("SkillCoordinatedPopulation")).release();
    module = m;
    m.attr("EnvOrvanta") = py::module_::import("orvanta_train.env.arena").attr("EnvOrvanta");
    m.attr("EnvOrvantaMultiAgent") = py::module_::import("orvanta_train.env.arena_many").attr("EnvOrvantaMultiAgent");
    py::module_::import("ray.tune.registry");

    orvanta::class_builder b(m, "EnvMgr");
    b.python_functions()
        .def("__init__", &mgr_init, py::arg("self"), py::arg("run_id"), py::arg("actor_sim_mgr"))
        .def("create_env", &create_env, py::arg("self"), py::arg("env_context"),
             py::arg("make_env_wrapper_func") = py::none());
    b.finish();

    py::object vector_env = py::module_::import("ray.rllib.env.vector_env");
    VectorEnv = py::object(vector_env.attr("VectorEnv")).release();
    VectorEnvWrapper = py::object(vector_env.attr("VectorEnvWrapper")).release();
    vector_logger = py::object(py::module_::import("orvanta_core.utils.logger_util")
                                   .attr("get_logger")(m.attr("__name__").cast<std::string>() + ".vector"))
                        .release();
    orvanta::class_builder v(m, "EnvOrvantaVector", py::make_tuple(VectorEnv));
    v.def("__init__", &vec_init, py::arg("self"), py::arg("make_env"), py::arg("existing_envs") = py::none(),
          py::arg("num_envs") = 1, py::kw_only(), py::arg("restart_failed_sub_environments") = false)
        .def("vector_reset", &vec_reset, py::arg("self"), py::kw_only(), py::arg("seeds") = py::none(),
             py::arg("options") = py::none())
        .def("reset_at", &vec_reset_at, py::arg("self"), py::arg("index") = py::none(), py::kw_only(),
             py::arg("seed") = py::none(), py::arg("options") = py::none())
        .def("restart_at", &vec_restart_at, py::arg("self"), py::arg("index") = py::none())
        .def("vector_step", &vec_step, py::arg("self"), py::arg("actions"))
        .def("get_sub_environments", &vec_sub_environments, py::arg("self"))
        .def("try_render_at", &vec_render_at, py::arg("self"), py::arg("index") = py::none());
    EnvOrvantaVector = v.finish().release();
    py::cpp_function hook(&vectorize_worker_envs, py::name("vectorize_worker_envs"), py::arg("env"));
    m.attr("vectorize_worker_envs") =
        orvanta::python_forwarder(hook, "vectorize_worker_envs", "vectorize_worker_envs", m.attr("__name__"), false,
                                  {"env"});
}
