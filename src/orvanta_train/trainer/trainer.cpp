// Trainer: the users' entry point. Brings Ray up for the configured target (with
// the modules and pip requirements the workers need), starts the simulator
// manager and the environment factory, trains the agent's skills one after
// another, packages an agent as an executable processor tree and shuts
// everything down again. The close lives in trainer_close.cpp; recording,
// benchmarking and post-processing in trainer_post.cpp; the checks run before
// training in ../precheck/precheck.cpp.
//
// Collaborators are imported when the module loads and kept as module
// attributes; they are read from the module on each use, as a Python module's
// globals would be.
#include <map>
#include <memory>
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eval.h>

#include "trainer.hpp"
#include "../checkpoint/checkpoint_holds.hpp"
#include "../checkpoint/checkpoint_spaces.hpp"
#include "../precheck/precheck.hpp"
#include "../env/env_faults.hpp"
#include "../utils/stop_requests.hpp"

namespace py = pybind11;

namespace trainer_module {

using orvanta::task;

py::handle g_module;        // this module; set once at import, never released
py::handle g_trainer_cls;   // the Trainer class, for super()

const char *const MODEL_NAME = "orvanta_action_masking_model";

// --- small helpers ------------------------------------------------------------------

py::object mod(const char *name) { return g_module.attr(name); }
py::object tutor_core_fn(const char *name) {
    return py::module_::import("orvanta_train.trainer.tutor_core").attr(name);
}
py::object logger() { return mod("logger"); }
void log_at(const char *level, const std::string &msg) { logger().attr(level)(msg); }

using orvanta::truthy;
std::string text(py::handle o) { return orvanta::str(o); }
std::string class_name(py::handle o) { return py::type::handle_of(o).attr("__name__").cast<std::string>(); }

using orvanta::raise_plain;

py::object target_enum(const char *member) { return mod("TrainerTargetEnum").attr(member); }
bool target_is(py::handle type, const char *member) { return type.equal(target_enum(member)); }
bool is_kubernetes_job(py::handle type) { return !type.is_none() && target_is(type, "KUBERNETES_JOB"); }

// A synchronous call of one of our coroutine methods, through the SDK helper
// (which also copes with a loop already running in this thread).
py::object run_sync(py::object coroutine_fn) { return mod("async_util").attr("async_to_sync")(coroutine_fn); }

void ray_init(py::kwargs kwargs);

void register_model() {
    mod("ModelCatalog").attr("register_custom_model")(MODEL_NAME, mod("TorchActionMask"));
}

// The caught error as Python's `except ... as err` gives it: with its traceback.
py::object caught(const py::error_already_set &e) {
    py::object err = e.value();
    auto own = py::reinterpret_steal<py::object>(PyException_GetTraceback(err.ptr()));
    if (!own && e.trace()) PyException_SetTraceback(err.ptr(), e.trace().ptr());
    return err;
}

// --- construction ---------------------------------------------------------------------

void trainer_init(py::object self, py::object config) {
    orvanta::check_exact_dict(config, "config");
    orvanta::super(g_trainer_cls, self).attr("__init__")(config);
    self.attr("trainer") = py::none();
}

// --- cluster runtime environment --------------------------------------------------------

const char *const PACKAGE_MODULES[] = {"orvanta", "orvanta_core", "orvanta_train", "orvanta_cli", "orvanta_api"};

// Whether `path` lies in the interpreter's own library or installed packages:
// every node has those, so they are never shipped.
bool in_installed_environment(const std::string &path) {
    py::object os_path = py::module_::import("os.path");
    std::string real = text(os_path.attr("realpath")(path));
    py::dict paths = py::module_::import("sysconfig").attr("get_paths")();
    py::list roots;
    for (const char *key : {"stdlib", "platstdlib", "purelib", "platlib"})
        if (paths.contains(key)) roots.append(paths[key]);
    for (py::handle dir : py::module_::import("site").attr("getsitepackages")()) roots.append(dir);
    std::string sep = text(py::module_::import("os").attr("sep"));
    for (py::handle root : roots) {
        std::string r = text(os_path.attr("realpath")(root));
        if (real == r || real.rfind(r + sep, 0) == 0) return true;
    }
    return false;
}

// The package that holds the configured simulator class, when it must travel
// with the run: not for gymnasium ids, packages already in `shipped`, or code
// of the installed environment. A module that cannot be imported here is left
// to the nodes; a single-file module cannot travel (Ray ships packages).
py::object simulator_package(py::object config, const py::list &shipped) {
    std::string ref = text(config.attr("env").attr("simulator"));
    size_t colon = ref.find(':');
    if (ref.rfind("gym:", 0) == 0 || colon == std::string::npos) return py::none();
    std::string top = ref.substr(0, std::min(ref.find('.'), colon));
    for (py::handle entry : shipped)
        if (text(entry.attr("__name__")) == top) return py::none();
    py::object module;
    try {
        module = mod("importlib").attr("import_module")(top);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        log_at("debug", "Simulator package '" + top + "' is not importable here; the nodes must provide it");
        return py::none();
    }
    if (!py::hasattr(module, "__path__")) {
        py::object file = py::getattr(module, "__file__", py::none());
        if (!file.is_none() && !in_installed_environment(text(file)))
            log_at("warning", "Simulator module '" + top + "' is a single file, which Ray cannot ship: make it a "
                              "package (a directory with __init__.py) or install it on every node");
        return py::none();
    }
    py::list path = py::list(module.attr("__path__"));
    if (py::len(path) != 1 || in_installed_environment(text(path[0]))) return py::none();
    return module;
}

py::tuple init_cluster_gen_deps(py::object self, py::object trainer_custom_modules) {
    py::object config = self.attr("config");
    if (config.is_none()) return py::make_tuple(py::list(), py::list());

    py::list deps_pip, deps_custom;
    if (!trainer_custom_modules.is_none())
        for (py::handle entry : py::iter(trainer_custom_modules)) deps_custom.append(entry);

    py::object dependencies = config.attr("trainer").attr("dependencies");
    if (!dependencies.is_none()) {
        py::object pip = mod("TrainerConfigDependencyType").attr("PIP");
        for (py::handle dep : py::iter(dependencies)) {
            py::object type = dep.attr("type");
            if (!type.equal(pip)) raise_plain("Unknown dependency type='" + text(type) + "'!");
            deps_pip.append(dep.attr("url"));
        }
    }

    py::object type = config.attr("target").attr("type");
    if (target_is(type, "KUBERNETES")) {
        // Handed to the Kubernetes controller, whose image brings this package;
        // only the SDK is installed there, pinned to the driver's version when
        // that is known.
        py::object debug_util = mod("debug_util");
        std::string version = text(debug_util.attr("get_orvanta_version")());
        bool has_version = version != "Not installed";
        bool is_dev = truthy(debug_util.attr("get_is_dev")());
        if (has_version) {
            deps_pip.append(py::str((is_dev ? "orvanta-dev==" : "orvanta==") + version));
        } else if (is_dev) {
            log_at("warning",
                   "Orvanta is not installed, adding the latest development version as we couldn't infer the version");
            deps_pip.append(py::str("orvanta-dev"));
        } else {
            log_at("warning", "Orvanta is not installed, adding the latest version as we couldn't infer the version");
            deps_pip.append(py::str("orvanta"));
        }
    } else {
        // The package travels with the run (its built extension modules too), so
        // the nodes need Ray and the pinned stack only: no package index, no
        // pip environment.
        py::object import_module = mod("importlib").attr("import_module");
        for (const char *name : PACKAGE_MODULES) {
            try {
                deps_custom.append(import_module(name));
            } catch (py::error_already_set &e) {
                orvanta::rethrow_unless_ordinary(e);  // absent packages are simply not shipped
            }
        }
        py::object simulator = simulator_package(config, deps_custom);
        if (!simulator.is_none()) deps_custom.append(simulator);
    }
    return py::make_tuple(deps_pip, deps_custom);
}

// Whether the driver's environment already meets `requirement` (a pip
// requirement text); the distributions whose extras it names are checked
// through their own requirements. Texts pip alone understands (URLs, options,
// paths) are never met here.
bool requirement_met(py::handle requirement, py::set &seen) {
    try {
        py::object req = ORVANTA_IMPORT("packaging.requirements", "Requirement")(requirement);
        py::object marker = req.attr("marker");
        if (!marker.is_none() && !truthy(marker.attr("evaluate")())) return true;  // not for this platform
        if (!req.attr("url").is_none()) return false;
        py::object name = req.attr("name");
        py::object version = ORVANTA_IMPORT("importlib.metadata", "version")(name);
        if (!truthy(req.attr("specifier").attr("contains")(version, py::arg("prereleases") = true))) return false;
        for (py::handle extra : req.attr("extras")) {
            py::str key = py::str(name) + py::str("[") + py::str(extra) + py::str("]");
            if (seen.contains(key)) continue;
            seen.add(key);
            py::object needs = ORVANTA_IMPORT("importlib.metadata", "requires")(name);
            if (needs.is_none()) continue;
            for (py::handle dep_text : needs) {
                py::object dep = ORVANTA_IMPORT("packaging.requirements", "Requirement")(dep_text);
                py::object dep_marker = dep.attr("marker");
                py::dict with_extra;
                with_extra["extra"] = extra;
                if (dep_marker.is_none() || !truthy(dep_marker.attr("evaluate")(with_extra))) continue;
                dep.attr("marker") = py::none();
                if (!requirement_met(py::str(dep), seen)) return false;
            }
        }
        return true;
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return false;
    }
}

// `deps_pip` without the requirements the driver's environment meets, which
// are taken as met on every node: Ray would otherwise build a pip environment
// for them (which needs virtualenv and a package index). The dropped ones go
// to `met`.
py::list drop_installed_requirements(const py::list &deps_pip, py::list &met) {
    py::list kept;
    for (py::handle requirement : deps_pip) {
        py::set seen;
        (requirement_met(requirement, seen) ? met : kept).append(requirement);
    }
    return kept;
}

// --- cluster start-up ---------------------------------------------------------------------

// Steps shared by both ways of starting Ray: the dependency lists, their log lines
// and the module copy guard. Returns Ray's runtime environment.
py::dict prepare_runtime_env(py::object self, py::object trainer_custom_modules, py::object trainer_custom_deps,
                             const std::string &indent) {
    py::tuple deps = self.attr("init_cluster_gen_deps")(trainer_custom_modules);
    py::list deps_pip = deps[0];
    py::list deps_custom = deps[1];
    if (!trainer_custom_deps.is_none())
        for (py::handle dep : py::iter(trainer_custom_deps)) deps_pip.append(dep);
    py::list installed;
    deps_pip = drop_installed_requirements(deps_pip, installed);

    py::list module_names;
    for (py::handle entry : deps_custom) module_names.append(entry.attr("__name__"));

    log_at("info", indent + "- Target: '" + text(self.attr("config").attr("target").attr("type")) + "'");
    log_at("info", indent + "- Loading Modules: " + orvanta::repr(module_names));
    // Requirement URLs may carry credentials; the log shows them redacted, Ray gets them whole.
    py::object redact = mod("logger_util").attr("redact_credentials");
    log_at("info", indent + "- Loading Dependencies: '" + text(redact(py::repr(deps_pip))) + "'");
    if (py::len(installed) > 0)
        log_at("info", indent + "- Already installed, not shipped: " + text(redact(py::repr(installed))));

    py::object fake_deepcopy = mod("fake_deepcopy_module_with_override");
    for (py::handle entry : deps_custom) fake_deepcopy(entry);

    // Ray is never handed an empty list.
    py::dict runtime_env;
    runtime_env["py_modules"] = py::len(deps_custom) > 0 ? py::object(deps_custom) : py::none();
    runtime_env["pip"] = py::len(deps_pip) > 0 ? py::object(deps_pip) : py::none();
    return runtime_env;
}

// --- a Ray started before the trainer ------------------------------------------------------

// Runs on every node of a Ray the trainer did not start: where each module
// would be imported from there. Defined as __main__'s so that it travels by
// value (the nodes may lack this package; that is what it finds out).
const char *const FIND_MODULES = R"(
def find_modules(names):
    import importlib.util, os
    found = {}
    for name in names:
        try:
            spec = importlib.util.find_spec(name)
        except Exception:
            spec = None
        found[name] = os.path.realpath(spec.origin) if spec is not None and spec.origin else None
    return found
)";

py::object find_modules_fn() {
    py::dict globals;
    globals["__builtins__"] = py::module_::import("builtins");
    globals["__name__"] = "__main__";
    py::exec(FIND_MODULES, globals);
    return globals["find_modules"];
}

// What the running Ray's workers lack of `runtime_env`: the names of shipped
// packages that its job did not ship and that some node imports from
// elsewhere than the driver does (or not at all), then the pip requirements
// its job did not install.
py::list what_workers_lack(py::object ray, py::dict runtime_env) {
    py::list lacking;
    py::object job_env = ray.attr("get_runtime_context")().attr("runtime_env");
    py::object job_modules = job_env.attr("get")("py_modules");
    py::list shipped_uris = job_modules.is_none() ? py::list() : py::list(job_modules);
    py::object realpath = py::module_::import("os.path").attr("realpath");

    py::list names;
    py::dict driver_origin;
    py::object modules = runtime_env["py_modules"];
    if (!modules.is_none()) {
        py::object uri_for = py::module_::import("ray._private.runtime_env.packaging").attr("get_uri_for_directory");
        py::object by_value = py::getattr(py::module_::import("ray.cloudpickle.cloudpickle"),
                                          "_is_registered_pickle_by_value", py::none());
        for (py::handle module : modules) {
            if (!py::hasattr(module, "__path__") || !py::hasattr(module, "__file__")) continue;
            // Its code travels inside what is pickled: the workers never import it.
            if (!by_value.is_none() && truthy(by_value(module))) continue;
            py::list path(module.attr("__path__"));
            if (py::len(path) != 1 || shipped_uris.contains(uri_for(path[0]))) continue;
            names.append(module.attr("__name__"));
            driver_origin[module.attr("__name__")] = realpath(module.attr("__file__"));
        }
    }
    if (py::len(names) > 0) {
        py::object probe = ray.attr("remote")(py::arg("num_cpus") = 0)(find_modules_fn());
        py::handle affinity = ORVANTA_IMPORT("ray.util.scheduling_strategies", "NodeAffinitySchedulingStrategy");
        py::list refs;
        for (py::handle node : ray.attr("nodes")()) {
            if (!truthy(node[py::str("Alive")])) continue;
            py::object placed = probe.attr("options")(
                py::arg("scheduling_strategy") = affinity(node[py::str("NodeID")], py::arg("soft") = false));
            refs.append(placed.attr("remote")(names));
        }
        py::list found;
        try {
            found = ray.attr("get")(refs, py::arg("timeout") = precheck::PROBE_TIMEOUT_S);
        } catch (py::error_already_set &e) {
            orvanta::rethrow_unless_ordinary(e);
            log_at("warning", "Could not ask every node of the running Ray which modules it has (" +
                                  text(e.value()) + "); going on as if it had them");
        }
        for (py::handle name : names)
            for (py::handle on_node : found)
                if (!on_node[name].equal(driver_origin[name])) {
                    lacking.append(name);
                    break;
                }
    }

    py::object pip = runtime_env["pip"];
    if (!pip.is_none()) {
        py::object job_pip = job_env.attr("get")("pip");
        if (py::isinstance<py::dict>(job_pip)) job_pip = job_pip.attr("get")("packages");
        py::list installed = job_pip.is_none() ? py::list() : py::list(job_pip);
        for (py::handle requirement : pip)
            if (!installed.contains(requirement)) lacking.append(requirement);
    }
    return lacking;
}

// The runtime environment with module paths in place of module objects, as a
// user would pass it to ray.init.
std::string runtime_env_text(const py::dict &runtime_env) {
    py::dict shown;
    py::object modules = runtime_env["py_modules"];
    if (!modules.is_none()) {
        py::list paths;
        for (py::handle module : modules)
            paths.append(py::hasattr(module, "__path__") ? py::list(module.attr("__path__"))[0]
                                                         : py::object(module.attr("__name__")));
        shown["py_modules"] = paths;
    }
    if (!runtime_env["pip"].is_none()) shown["pip"] = runtime_env["pip"];
    // The text ends up in logs: requirement URLs show no credentials.
    return text(mod("logger_util").attr("redact_credentials")(py::repr(shown)));
}

// A Ray that is already up keeps its own runtime environment: ray.init below
// would ignore the trainer's. When its workers lack what the trainer ships,
// a driver that joined a cluster joins it again with it; a Ray started in
// this process cannot be given it, so the run stops with what to do.
void check_running_ray(py::object ray, const py::dict &runtime_env) {
    py::list lacking = what_workers_lack(ray, runtime_env);
    if (py::len(lacking) == 0) return;
    std::string what = text(mod("logger_util").attr("redact_credentials")(py::repr(lacking)));
    py::object node = ray.attr("_private").attr("worker").attr("_global_node");
    if (!node.is_none() && !truthy(node.attr("head"))) {
        py::object context = ray.attr("get_runtime_context")();
        py::object address = context.attr("gcs_address");
        py::object ns = context.attr("namespace");
        log_at("warning", "Ray was joined before the trainer without what its workers need (" + what +
                              "); joining its cluster at " + text(address) + " again with them");
        ray.attr("shutdown")();
        py::kwargs joined;
        joined["address"] = address;
        joined["namespace"] = ns;
        joined["logging_level"] = mod("logger_util").attr("get_level")();
        joined["log_to_driver"] = true;
        joined["runtime_env"] = runtime_env;
        ray_init(joined);
        return;
    }
    raise_plain("Ray was started before the trainer without what its workers need: " + what +
                " (they would fail with ModuleNotFoundError, or run other copies). Start Ray with the trainer's "
                "runtime environment: ray.init(<your arguments>, runtime_env=" + runtime_env_text(runtime_env) +
                "), or let the trainer start Ray");
}

void init_cluster_normal(py::object self, py::object trainer_custom_modules, py::object trainer_custom_deps) {
    py::dict runtime_env = prepare_runtime_env(self, trainer_custom_modules, trainer_custom_deps, "");
    py::object ray = mod("ray");
    if (truthy(ray.attr("is_initialized")())) check_running_ray(ray, runtime_env);
    // "local": start a Ray of our own; without it ray.init joins whatever cluster
    // /tmp/ray/ray_current_cluster names (the last `ray start` on this machine).
    // It serves this machine only: its services listen on loopback.
    py::kwargs local;
    local["address"] = "local";
    local["_node_ip_address"] = "127.0.0.1";
    local["logging_level"] = mod("logger_util").attr("get_level")();
    local["log_to_driver"] = true;
    local["ignore_reinit_error"] = true;
    // Workers with a runtime environment need Ray's agent for it, which comes up
    // after ray.init returns, and the raylet's tries at its port before then can
    // fail a worker or the raylet itself (see wait_for_runtime_env_agent). So the
    // job's environment is set up when its first worker needs it, not at once,
    // and that is after the agent listens.
    const bool needs_agent = !runtime_env["py_modules"].is_none() || !runtime_env["pip"].is_none();
    py::dict job_env = runtime_env;
    if (needs_agent) {
        job_env = runtime_env.attr("copy")();
        py::dict setup;
        setup["eager_install"] = false;
        job_env["config"] = setup;
    }
    local["runtime_env"] = job_env;
    ray_init(local);
    if (needs_agent && !truthy(ORVANTA_IMPORT("orvanta_train.utils.ray_records", "wait_for_runtime_env_agent")()))
        log_at("warning", "Ray's runtime environment agent did not take connections within a minute of Ray's "
                          "start: the first workers may fail to start");
}

void init_cluster_kubernetes(py::object self, py::object trainer_custom_modules, py::object trainer_custom_deps) {
    py::object config = self.attr("config");
    if (!target_is(config.attr("target").attr("type"), "KUBERNETES_JOB"))
        raise_plain("Kubernetes target can only be initialized in Kubernetes Job mode");
    py::dict runtime_env = prepare_runtime_env(self, trainer_custom_modules, trainer_custom_deps, "    ");
    py::kwargs joined;
    joined["address"] = config.attr("trainer").attr("ray").attr("address");
    joined["namespace"] = config.attr("target").attr("kubernetes_job").attr("namespace");
    joined["logging_level"] = mod("logger_util").attr("get_level")();
    joined["log_to_driver"] = true;
    joined["runtime_env"] = runtime_env;
    ray_init(joined);
}

// --- stop requests ---------------------------------------------------------------------------

// SIGTERM stops the run as Ctrl-C does from the first line of train() (or of
// a cluster's start-up) until the trainer closes: see utils/stop_requests.cpp.
void hold_sigterm() { stop_requests::fn("hold_sigterm")(); }
void give_back_sigterm() { stop_requests::fn("give_back_sigterm")(); }

// Whether this process holds a Ray, also one whose start-up an interrupt cut
// short (its processes run, though ray.is_initialized() says no).
bool holds_ray() {
    py::object ray = mod("ray");
    if (truthy(ray.attr("is_initialized")())) return true;
    py::object worker = py::getattr(py::getattr(ray, "_private", py::none()), "worker", py::none());
    return !py::getattr(worker, "_global_node", py::none()).is_none();
}

// ray.init, leaving SIGTERM to the trainer while Ray starts (and started
// again where Ray gave one port to two of its services); refused at once in a
// process forked after Ray was started, where it would wait for good.
// Off the main
// thread (a notebook's run trains on a thread of its own) Ray notes that it
// set no SIGTERM handler, which is as the trainer wants it: left unsaid.
// Once Ray is up, what of Ray's internals the package leans on is checked,
// and what no longer works with this Ray is said.
void ray_init(py::kwargs kwargs) {
    std::string forked = text(ORVANTA_IMPORT("orvanta_train.utils.ray_records", "forked_after_ray")());
    if (!forked.empty()) raise_plain("Ray cannot start here: " + forked);
    const bool held = truthy(stop_requests::fn("holds_sigterm")());
    py::object ray_logger = ORVANTA_IMPORT("logging", "getLogger")("ray._private.worker");
    py::object unsaid = py::cpp_function([](py::handle record) {
        return text(record.attr("getMessage")()).rfind("SIGTERM handler is not set because", 0) != 0;
    });
    if (held) ray_logger.attr("addFilter")(unsaid);
    try {
        stop_requests::fn("keeping_sigterm")(ORVANTA_IMPORT("orvanta_train.utils.ray_records", "start_ray"),
                                             mod("ray").attr("init"), **kwargs);
    } catch (...) {
        if (held) ray_logger.attr("removeFilter")(unsaid);
        throw;
    }
    if (held) ray_logger.attr("removeFilter")(unsaid);
    ORVANTA_IMPORT("orvanta_train.utils.ray_records", "note_ray_started")();
    py::object mine = held ? stop_requests::fn("sigterm_as_interrupt") : py::none();
    for (py::handle line : ORVANTA_IMPORT("orvanta_train.utils.ray_records", "changed_internals")(mine))
        log_at("warning", text(line));
}

task<void> init_cluster(py::object self, py::object trainer_custom_modules, py::object trainer_custom_deps) {
    hold_sigterm();
    log_at("info", "Cluster: Initializing...");
    py::object type = self.attr("config").attr("target").attr("type");
    if (target_is(type, "LOCAL") || target_is(type, "DOCKER")) {
        self.attr("init_cluster_normal")(trainer_custom_modules, trainer_custom_deps);
    } else if (target_is(type, "KUBERNETES_JOB")) {
        self.attr("init_cluster_kubernetes")(trainer_custom_modules, trainer_custom_deps);
    } else if (target_is(type, "KUBERNETES") || target_is(type, "ORVANTA")) {
        co_return;  // Ray is not ours to start for these targets
    } else {
        raise_plain("Unknown target type='" + text(type) + "'!");
    }

    register_model();

    py::object ray = mod("ray");
    py::object cluster_resources = ray.attr("cluster_resources")();
    // GiB truncated (not rounded) to two decimals.
    double memory = py::float_(cluster_resources[py::str("memory")]).cast<double>();
    py::float_ memory_gb(std::trunc(memory / 1024 / 1024 / 1024 * 100) / 100);
    if (!cluster_resources.contains(py::str("GPU"))) cluster_resources[py::str("GPU")] = py::int_(0);
    py::object cpu = cluster_resources[py::str("CPU")];
    py::object gpu = cluster_resources[py::str("GPU")];
    size_t nodes = py::len(ray.attr("nodes")());
    log_at("info", "- Resources: (CPU: " + text(cpu) + ", GPU: " + text(gpu) + ", Memory: " + text(memory_gb) +
                       ", Nodes: " + std::to_string(nodes) + ")");
    log_at("info", "Cluster: Initialized");
    co_return;
}

py::object init_sim_mgr(py::object, py::object config) { return mod("SimMgrActor").attr("create_actor")(config); }

py::object init_arena_factory(py::object, py::object actor_sim_mgr) {
    return mod("EnvMgr")(mod("settings").attr("RUN_ID"), actor_sim_mgr);
}

// --- packaging ------------------------------------------------------------------------------

// Names that become checkpoint paths are checked when an agent is handed over.
void check_agent_paths(py::handle agent) { checkpoint_holds::check_paths(agent); }

// Spaces no simulator has given this process are taken from the checkpoints.
void restore_agent_spaces(py::handle agent) { checkpoint_place::restore_spaces(agent); }

// `package` takes node names; a name that is none (a population member's agent
// id, say) is refused naming the ones it takes.
void check_packaged_name(py::handle agent, py::handle name) {
    py::list names;
    std::string member_of;
    py::handle population = ORVANTA_IMPORT("orvanta_core.agent", "SkillPopulation");
    for (py::handle node : agent.attr("get_nodes")()) {
        names.append(node.attr("get_name")());
        if (!py::isinstance(node, population)) continue;
        for (py::handle entry : node.attr("get_skills")()) {
            if (member_of.empty() && py::list(entry.attr("get_member_names")()).contains(name))
                member_of = "; '" + text(name) + "' is an agent id of the population '" + text(node.attr("get_name")()) +
                            "': package its member by its skill's name, '" +
                            text(entry.attr("get_skill")().attr("get_name")()) + "'";
        }
    }
    if (names.contains(name)) return;
    orvanta::raise(PyExc_KeyError, "package: agent '" + text(agent.attr("get_name")()) + "' has no node named " +
                                         text(py::repr(name)) + " (package takes node names: " +
                                         text(py::str(", ").attr("join")(names)) + ")" + member_of);
}

py::object package(py::object self, py::object agent, py::object skill) {
    return run_sync(self.attr("_package"))(agent, skill);
}

task<py::object> package_coro(py::object self, py::object agent, py::object skill) {
    check_agent_paths(agent);
    if (!truthy(agent.attr("is_initialized"))) {
        py::object init_call = agent.attr("init")();
        co_await std::move(init_call);
    }
    py::object node;
    if (skill.is_none()) {
        node = agent.attr("get_top_skill")();
    } else {
        // A skill node of any kind (a controller too) stands for the agent's
        // node of the same name.
        py::object name = py::isinstance(skill, mod("SkillNode")) ? skill.attr("get_name")() : skill;
        check_packaged_name(agent, name);
        node = agent.attr("get_node_by_name")(name);
    }
    restore_agent_spaces(agent);
    py::object create_executable_agent_call = self.attr("_create_executable_agent")(agent, node);
    py::object root = co_await std::move(create_executable_agent_call);
    co_return root;
}

task<py::object> create_executable_agent(py::object, py::object agent, py::object skill) {
    try {
        register_model();
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);  // inference works without the catalog entry
    }
    py::object root;
    try {
        py::object context = mod("SkillProcessorContext")(py::arg("agent") = agent, py::arg("skill") = skill,
                                                          py::arg("is_training") = false,
                                                          py::arg("is_validating") = false,
                                                          py::arg("for_skill_group") = false);
        py::object make_drive_unit_call = mod("make_drive_unit")(context);
        root = co_await std::move(make_drive_unit_call);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        log_at("error", text(e.value()));
        py::module_::import("traceback").attr("print_stack")(py::arg("file") = py::module_::import("sys").attr("stderr"));
        throw;
    }
    co_return root;
}

// --- the training run -------------------------------------------------------------------------

// The thread that waits for a run trained on the helper thread (a loop runs
// in the caller's, as in a notebook's cell) was interrupted: the run stops
// as it would in a script, at its next check (in training, the end of the
// cycle under way), and only then is the interrupt raised to the caller.
// Interrupted `again` while it waits: said as such; the run stops no sooner
// (its thread cannot be cut short safely).
void interrupted_while_waiting(py::object self, py::object error, bool again) {
    stop_requests::fn("request")();
    const bool training = !py::getattr(self, "trainer", py::none()).is_none();
    const std::string stops = again ? " still stops" : " stops";
    log_at("warning", std::string(again ? "Interrupted again (" : "Interrupted (") + orvanta::type_name(error) +
                          "): " +
                          (training ? "the training" + stops + " at the end of the cycle under way"
                                    : "the run" + stops + " at its next step") +
                          " on its own thread; the interrupt is raised here once it has stopped");
}

// One kind of stop from the first line to the last: Ctrl-C and SIGTERM,
// wherever they land (a finalizer that drops the interrupt, Ray's start-up,
// the wait for a run on the helper thread), stop the run with
// KeyboardInterrupt at the next point that checks.
bool g_run_interrupted = false;

bool run_was_interrupted() { return g_run_interrupted; }

py::object train(py::object self, py::object agent, py::object train_cycles) {
    stop_requests::watch watch;
    g_run_interrupted = false;
    hold_sigterm();
    try {
        auto interrupts = std::make_shared<int>(0);
        py::object on_interrupt = py::cpp_function(
            [self, interrupts](py::object error) {
                interrupted_while_waiting(self, std::move(error), (*interrupts)++ > 0);
            },
            py::arg("error"));
        py::object result = mod("async_util").attr("async_to_sync")(self.attr("_train"), on_interrupt)(agent, train_cycles);
        stop_requests::raise_if_requested();  // a stop that came too late for a check inside
        if (!holds_ray()) give_back_sigterm();
        return result;
    } catch (py::error_already_set &e) {
        // Answered by this interrupt (or made moot by a failure).
        stop_requests::fn("settle")();
        g_run_interrupted = e.matches(PyExc_KeyboardInterrupt);
        if (!holds_ray()) give_back_sigterm();
        throw;
    }
}

py::object create_trainer(py::object, py::object agent, py::object skill, py::object config) {
    return mod("make_tutor")(agent, skill, config);
}

task<void> send_job_status(const char *status) {
    py::object service = mod("ControllerService")();
    py::object send_status_call = service.attr("send_status")(mod("JobStatusEnum").attr(status));
    co_await std::move(send_status_call);
}

task<void> train_execute(py::object self, py::object agent, py::object train_cycles) {
    log_at("info", "Training the agent...");
    py::object sink = mod("telemetry_historian").attr("sink");
    for (py::handle batch : py::iter(agent.attr("get_training_order")())) {
        log_at("info", "Training batch: " + text(py::str(", ").attr("join")(batch)));
        for (py::handle name : py::iter(batch)) {
            stop_requests::raise_if_requested();
            py::object skill = agent.attr("get_node_by_name")(name);
            log_at("info", "[" + class_name(skill) + "][" + text(name) + "] Initializing Training for Skill");
            self.attr("trainer") = self.attr("_create_trainer")(agent, skill, self.attr("config"));
            // Blocks this loop until the skill is trained; RLlib works in other processes.
            self.attr("trainer").attr("train")(train_cycles);

            py::dict data;
            data["name"] = skill.attr("get_name")();
            data["type"] = py::type::handle_of(skill);
            data["is_done"] = true;
            sink(py::arg("category") = "agent", py::arg("category_sub") = "skill-training", py::arg("data") = data);

            // The next skill gets fresh simulators; a manager that cannot stop
            // them now will at shutdown.
            try {
                py::object stop_all_call = self.attr("sim_mgr").attr("stop_all").attr("remote")();
                co_await std::move(stop_all_call);
            } catch (py::error_already_set &e) {
                orvanta::rethrow_unless_ordinary(e);
            }
        }
    }
    self.attr("trainer") = py::none();
    co_return;
}

// The cycle count is refused when the coroutine is made, not when it first runs.
py::object train_execute_entry(py::object self, py::object agent, py::object train_cycles) {
    orvanta::check_exact_int(train_cycles, "train_cycles");
    return orvanta::to_python(train_execute(std::move(self), std::move(agent), std::move(train_cycles)),
                              "_train_execute", "Trainer._train_execute");
}

task<void> train_held(py::object self, py::object agent, py::object train_cycles);

task<void> train_coro(py::object self, py::object agent, py::object train_cycles) {
    // Every name of the agent's tree and training order resolves, or the
    // agent names the one that does not (the checks below look nodes up).
    py::object agent_init = py::getattr(agent, "init", py::none());
    if (!agent_init.is_none() && !truthy(py::getattr(agent, "is_initialized", py::bool_(false))))
        co_await agent_init();
    // The agent's own faults, before anything starts, here or on a cluster.
    precheck::of_agent(agent);
    py::object handle_kubernetes_call = self.attr("handle_kubernetes")(agent, train_cycles);
    py::object handed_over = co_await std::move(handle_kubernetes_call);
    if (truthy(handed_over)) {
        log_at("warning",
               "Job was submitted on Kubernetes, stopping the local trainer and handing over to the Kubernetes "
               "controller. Check the `kubectl` output for more information.");
        co_return;
    }
    precheck::of_config(self.attr("config"));
    // env.init's digests (slow on purpose, one per key) are taken while Ray
    // starts, ready for the checkpoint's record.
    ORVANTA_IMPORT("orvanta_train.checkpoint.digest_pool", "prime")(
        py::getattr(py::getattr(self.attr("config"), "env", py::none()), "init", py::none()));
    // Before Ray starts: a run that cannot save, or whose checkpoints another
    // run is training into, would lose its work or that run's.
    tutor_core_fn("hold_checkpoint_places")(agent);
    std::exception_ptr failure;
    try {
        co_await train_held(self, agent, train_cycles);
    } catch (...) {
        failure = std::current_exception();
    }
    // A skill trainer still held is exported when the trainer closes: its
    // places stay held until then.
    if (!failure || self.attr("trainer").is_none()) tutor_core_fn("release_checkpoint_places")();
    if (failure) std::rethrow_exception(failure);
    co_return;
}

// The run, while this process holds the checkpoint places it trains into.
task<void> train_held(py::object self, py::object agent, py::object train_cycles) {
    py::object init_call = self.attr("init")(agent, train_cycles);
    co_await std::move(init_call);
    stop_requests::raise_if_requested();

    co_await precheck::run(self, agent);
    stop_requests::raise_if_requested();
    log_at("info", "    - Implementation: OK");
    log_at("info", "Train - PreChecks: OK");
    self.attr("print_log_line")("Start Training");

    if (is_kubernetes_job(self.attr("config").attr("target").attr("type"))) co_await send_job_status("STARTED");

    py::object failure;
    try {
        py::object train_execute_call = self.attr("_train_execute")(agent, train_cycles);
        co_await std::move(train_execute_call);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        failure = caught(e);
    }
    if (failure) {
        // A scenario's fault (a simulator's error that persists on it) says
        // all there is to say in its message; any other failure is logged
        // with the traceback that leads to it.
        py::object root = py::getattr(failure, "root_cause", py::none());
        if (env_faults::is_scenario_fault(root))
            log_at("error", orvanta::type_name(failure) + ": " + text(failure));
        else
            mod("logger_util").attr("print_error")(logger(), failure);
        // Its cause is what went wrong: for a failed training cycle, the first
        // fault of a simulator or of the skill's code (the cycle's error, logged
        // above, stays as its context).
        py::object halt = py::reinterpret_borrow<py::object>(PyExc_Exception)("An error occurred during training, halting...");
        py::object cause = py::getattr(failure, "root_cause", failure);
        PyException_SetCause(halt.ptr(), cause.release().ptr());
        PyException_SetContext(halt.ptr(), failure.release().ptr());
        PyErr_SetObject(PyExc_Exception, halt.ptr());
        throw py::error_already_set();
    }

    try {
        self.attr("postprocess")(agent, self.attr("config").attr("post_processing"));
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        mod("logger_util").attr("print_error")(logger(), caught(e));
        log_at("info", "An error occurred during post processing, halting...");
    }

    if (is_kubernetes_job(self.attr("config").attr("target").attr("type"))) co_await send_job_status("DONE");
    log_at("debug", "Training Done, Cleaning up resources...");
    co_return;
}

// --- module -------------------------------------------------------------------------------

void import_collaborators(py::module_ &m) {
    auto from = [&m](const char *module, const char *name) { m.attr(name) = py::module_::import(module).attr(name); };
    m.attr("ray") = py::module_::import("ray");
    m.attr("importlib") = py::module_::import("importlib");
    m.attr("settings") = py::module_::import("orvanta_core.settings");
    for (const char *name : {"logger_util", "async_util", "debug_util"})
        m.attr(name) = py::module_::import((std::string("orvanta_core.utils.") + name).c_str());
    from("orvanta_core.utils.plugin_util", "fake_deepcopy_module_with_override");
    from("orvanta_core.agent", "Skill");
    from("orvanta_core.agent", "SkillNode");
    from("orvanta_core.agent", "SkillCoordinatedSet");
    from("orvanta_core.agent", "SkillPopulation");
    from("orvanta_core.config", "TrainerTargetEnum");
    from("orvanta_core.config", "TrainerConfigDependencyType");
    from("orvanta_core.telemetry", "telemetry_historian");
    from("orvanta_core.trainer", "TrainerBase");
    from("orvanta_api.controller", "ControllerService");
    from("orvanta_api.controller", "JobStatusEnum");
    from("ray.rllib.models", "ModelCatalog");
    from("orvanta_train.config.drive_scope", "SkillProcessorContext");
    from("orvanta_train.config.stride_data", "TeacherStepData");
    from("orvanta_train.config.stride_data", "CoordinatedTeacherStepData");
    from("orvanta_train.model.maskednet", "TorchActionMask");
    from("orvanta_train.drive_units.drive_core", "SkillProcessorBase");
    from("orvanta_train.drive_units", "make_drive_unit");
    from("orvanta_train.drive_units", "check_skill_cycles");
    from("orvanta_train.env.arena_pool", "SimMgrActor");
    from("orvanta_train.env.arena_factory", "EnvMgr");
    from("orvanta_train.trainer.make_tutor", "make_tutor");
    from("orvanta_train.trainer.make_tutor", "check_batch_sizes");
    from("orvanta_train.trainer.make_tutor", "check_coordinated_members");
    from("orvanta_train.trainer.make_tutor", "check_custom_modules");
    from("orvanta_train.trainer.make_tutor", "check_simulator_class");
    from("orvanta_train.utils.arena_probe", "validate_env");
    from("orvanta_train.utils.ray_records", "ray_gone");
    m.attr("EnvValidationError") = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "orvanta_train.trainer.trainer.EnvValidationError",
        "The pre-check found that a skill cannot train as its agent defines it: values of its environment, "
        "teacher or controllers that change type or shape or fail, members that are not the simulator's agents, "
        "or a skill group whose first skill is not trained first; `errors` holds one ValueError per fault.",
        PyExc_ValueError, nullptr));
}


// --- class assembly -----------------------------------------------------------------------

// Every method is a Python function with the operation's own signature, so a
// call with missing, surplus or unknown arguments fails with the interpreter's
// own message; it forwards positionally to the C++ implementation. Coroutine
// methods stay coroutine functions (the forwarder returns the coroutine).
struct methods {
    orvanta::class_builder &b;
    py::dict globals;

    py::object forwarder(const char *name, const std::string &params, const std::string &args, py::object impl) {
        // A closure per method: each forwarder keeps its own implementation.
        py::exec(py::str("def _make(_impl):\n    def " + std::string(name) + "(" + params +
                         "):\n        return _impl(" + args + ")\n    return " + name + "\n"),
                 globals);
        py::object fn = globals["_make"](impl);
        fn.attr("__qualname__") = py::str(b.qualname(name));
        fn.attr("__module__") = b.module_name();
        return fn;
    }
    template <class F>
    methods &def(const char *name, const std::string &params, const std::string &args, F &&f) {
        // pybind11 takes a function named __init__ for its own constructor protocol.
        const char *impl_name = std::string(name) == "__init__" ? "init" : name;
        b.attr(name, forwarder(name, params, args, py::cpp_function(std::forward<F>(f), py::name(impl_name))));
        return *this;
    }
    // `f` returns the coroutine object (checks made before it are made when called).
    methods &def_coroutine(const char *name, const std::string &params, const std::string &args, py::object impl) {
        py::object fn = forwarder(name, params, args, std::move(impl));
        py::object coro_fn = orvanta::coroutine_function(fn, py::str(name), py::str(b.qualname(name)), b.module_name());
        coro_fn.attr("__signature__") = py::module_::import("inspect").attr("signature")(fn);
        b.attr(name, coro_fn);
        return *this;
    }
    template <class R, class... A>
    methods &def_async(const char *name, const std::string &params, const std::string &args, task<R> (*f)(A...)) {
        std::string q = b.qualname(name);
        return def_coroutine(name, params, args, orvanta::detail::make_async_callable(f, name, q.c_str()));
    }
};

}  // namespace trainer_module

using namespace trainer_module;

PYBIND11_MODULE(trainer, m) {
    g_module = m;
    py::module_::import("orvanta_core.utils.warnings_util").attr("apply")();
    m.attr("logger") = py::module_::import("orvanta_core.utils.logger_util").attr("get_logger")(m.attr("__name__"));
    import_collaborators(m);
    precheck::bind(m);

    orvanta::class_builder b(m, "Trainer", py::make_tuple(m.attr("TrainerBase")));
    // Filled by the base's start-up; declared here without values.
    b.field("sim_mgr", py::module_::import("typing").attr("Any")).field("arena_factory", m.attr("EnvMgr"));

    methods d{b, py::dict()};
    d.globals["__builtins__"] = py::module_::import("builtins");
    // One mapping shared by every construction without a configuration; the base
    // only reads it.
    d.globals["_default_config"] = py::dict();

    const std::string deps = "self, trainer_custom_modules=None, trainer_custom_deps=None";
    const std::string deps_args = "self, trainer_custom_modules, trainer_custom_deps";
    d.def("__init__", "self, config=_default_config", "self, config", &trainer_init)
        .def_async("init_cluster", deps, deps_args, &init_cluster)
        .def("init_cluster_normal", deps, deps_args, &init_cluster_normal)
        .def("init_cluster_kubernetes", deps, deps_args, &init_cluster_kubernetes)
        .def("init_cluster_gen_deps", "self, trainer_custom_modules=None", "self, trainer_custom_modules",
             &init_cluster_gen_deps)
        .def("_init_sim_mgr", "self, config", "self, config", &init_sim_mgr)
        .def("_init_arena_factory", "self, actor_sim_mgr", "self, actor_sim_mgr", &init_arena_factory)
        .def("package", "self, agent, skill=None", "self, agent, skill", &package)
        .def_async("_package", "self, agent, skill=None", "self, agent, skill", &package_coro)
        .def("train", "self, agent, train_cycles=100", "self, agent, train_cycles", &train)
        .def_coroutine("_train_execute", "self, agent, train_cycles=100", "self, agent, train_cycles",
                       py::cpp_function(&train_execute_entry, py::name("_train_execute")))
        .def_async("_train", "self, agent, train_cycles=100", "self, agent, train_cycles", &train_coro)
        .def("_create_trainer", "self, agent, skill, config", "self, agent, skill, config", &create_trainer)
        .def_async("_create_executable_agent", "self, agent, skill", "self, agent, skill", &create_executable_agent)
        .def("is_running", "self", "self", &is_running)
        .def("close", "self", "self", &trainer_close)
        .def_async("_close", "self", "self", &close_coro)
        .def("_handle_signal_interrupt", "self, signal, frame", "self, signal, frame", &handle_signal_interrupt);

    trainer_module::add_post_processing(b);
    g_trainer_cls = b.finish().release();
    py::handle(g_trainer_cls).attr("package").attr("__doc__") = py::str(
        "Packages the trained agent as a tree of skill processors and returns its root: `skill` (a node or its "
        "name; the top skill when None) with every node below it, each learned skill running the policy of its "
        "checkpoint (a member of a set or population, the coordinated skill's). The root's "
        "`execute(sensors, sim_action_mask=None)` turns the simulator's sensor values into the simulator's action. "
        "A skill without a checkpoint, or with a damaged one, is named with what "
        "to do; a name that is no node of the agent is refused, naming the nodes.");
}
