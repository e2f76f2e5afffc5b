// EnvMgr: registers the environment "orvanta" with Ray Tune and builds, for every
// environment RLlib asks for, an EnvOrvanta (or EnvOrvantaMultiAgent for coordinated
// skills) around a simulator of its own.
//
// The methods are real Python functions: Ray Tune pickles the bound creator, and
// its function must pickle by reference in every process.
#include <string>

#include "orvanta/bridge.hpp"

namespace py = pybind11;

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

py::object create_env(py::object self, py::object env_context, py::object make_env_wrapper_func) {
    // Every environment of one algorithm is built from the same entry; worker and
    // vector indexes play no part.
    py::object entry = env_context.attr("get")("orvanta", py::dict());
    py::object config = ClientConfig.attr("model_validate")(entry);

    py::object skill = config.attr("skill");
    bool coordinated = py::isinstance(skill, SkillCoordinatedSet) || py::isinstance(skill, SkillCoordinatedPopulation);
    py::object env_cls = module.attr(coordinated ? "EnvOrvantaMultiAgent" : "EnvOrvanta");

    py::object trainer = config.attr("trainer");
    std::string line = "Creating Environment (type='" + orvanta::str(env_cls.attr("__name__")) + "', protocol='" +
                       orvanta::str(trainer.attr("target").attr("protocol")) + "', env_init='" +
                       orvanta::str(trainer.attr("env").attr("init")) + "')";
    logger.attr("debug")(line);

    // Only the id is waited for; the environment waits for the simulator to be ready.
    py::object arena_pool = self.attr("arena_pool");
    py::object sim_id = ORVANTA_IMPORT("ray", "get")(arena_pool.attr("create").attr("remote")());
    self.attr("sim_id") = sim_id;
    if (sim_id.is_none()) {
        py::set_error(PyExc_AssertionError, py::none());
        throw py::error_already_set();
    }

    py::object env = env_cls(self.attr("run_id"), arena_pool, sim_id, config);
    if (!make_env_wrapper_func.is_none()) env = make_env_wrapper_func(env);

    // Not waited for: the manager records it when it gets to it.
    arena_pool.attr("sim_set_status").attr("remote")(sim_id, SimStatus.attr("SIM_CLIENT_CONNECTED"));
    return env;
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
}
