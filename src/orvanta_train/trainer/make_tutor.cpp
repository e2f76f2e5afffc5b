// make_tutor: the skill trainer that fits the kind of a skill. Coordinated
// kinds are tested first, so a coordinated skill that is also a `Skill` gets
// its coordinated trainer; selectors and plain skills share `SkillTrainer`.
#include "orvanta/bridge.hpp"
#include "tutor_shared.hpp"

namespace py = pybind11;

namespace {

// Set once when the module loads and kept for the life of the process.
py::handle SkillTrainer, SkillTrainerCoordinatedSet, SkillTrainerCoordinatedPopulation;
py::handle Skill, SkillSelector, SkillCoordinatedSet, SkillCoordinatedPopulation;

bool is_instance(py::handle x, py::handle cls) {
    int r = PyObject_IsInstance(x.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object make_tutor(py::object agent, py::object skill, py::object config) {
    if (is_instance(skill, SkillCoordinatedSet)) return SkillTrainerCoordinatedSet(agent, skill, config);
    if (is_instance(skill, SkillCoordinatedPopulation)) return SkillTrainerCoordinatedPopulation(agent, skill, config);
    if (is_instance(skill, SkillSelector) || is_instance(skill, Skill)) return SkillTrainer(agent, skill, config);
    std::string msg = "Could not create an algorithm structure, skill type: '" +
                      orvanta::str(py::type::handle_of(skill)) + "' is not supported for training.";
    orvanta::raise_plain(msg);
}

// Every skill the agent's training order names, refused before any trains
// when its batch is below PPO's minibatch.
void check_batch_sizes(py::object agent) {
    for (py::handle batch : agent.attr("get_training_order")())
        for (py::handle name : batch) {
            py::object skill = agent.attr("get_node_by_name")(name);
            if (is_instance(skill, Skill)) tutor::check_batch_fits_minibatch(skill);
        }
}

// Every member of a coordinated skill is an agent of its multi-agent
// environment that RLlib acts for with a policy of that member's own, trained
// on what the member's teacher makes of its sensors. A controller has neither
// teacher nor policy, so a team with one cannot be built: refused, naming it,
// before anything starts.
void check_coordinated_members(py::object agent) {
    py::object nodes = py::getattr(agent, "get_nodes", py::none());  // an agent that is not the SDK's may lack it
    if (nodes.is_none()) return;
    py::list trained;
    for (py::handle batch : agent.attr("get_training_order")())
        for (py::handle name : batch) trained.append(name);
    for (py::handle team : nodes()) {
        const bool population = is_instance(team, SkillCoordinatedPopulation);
        if (!population && !is_instance(team, SkillCoordinatedSet)) continue;
        py::object name = team.attr("get_name")();
        if (!trained.contains(name)) continue;
        for (py::handle entry : team.attr("get_skills")()) {
            py::object member = population ? entry.attr("get_skill")() : py::reinterpret_borrow<py::object>(entry);
            if (!orvanta::truthy(member.attr("is_controller")())) continue;
            const std::string member_name = orvanta::str(member.attr("get_name")());
            const std::string kind =
                is_instance(member, SkillSelector) ? "a SkillSelector driven by a controller" : "a SkillController";
            const std::string which =
                population ? "entry '" + orvanta::str(entry.attr("get_name")()) + "' (skill '" + member_name + "')"
                           : "member '" + member_name + "'";
            throw py::value_error(
                std::string(population ? "Population '" : "Coordinated set '") + orvanta::str(name) + "': its " +
                which + " is " + kind +
                ", but every member of a coordinated skill is an agent that learns a policy of its own in the "
                "team's training (RLlib acts for each agent with that policy, on what the member's teacher makes "
                "of its sensors), and a controller has no teacher and is never trained. Make '" + member_name +
                "' a `Skill` with a teacher, or configure the simulator (`env.init`) without that agent and leave "
                "it out of the team.");
        }
    }
}

// The import's failure as the user reads it: the exception's type and text.
std::string failure_text(const py::error_already_set &e) {
    return orvanta::type_name(e.value()) + ": " + orvanta::str(e.value());
}

// Every entry of `trainer.custom_modules` is a package this process imports
// and Ray ships to its workers; an entry that does not import, or a
// single-file module (Ray ships directories), is refused naming its key
// before Ray starts (where it would fail inside ray.init without its name).
void check_custom_modules(py::object config) {
    py::object import_module = py::module_::import("importlib").attr("import_module");
    py::list entries(config.attr("trainer").attr("custom_modules"));
    for (size_t i = 0; i < entries.size(); ++i) {
        py::object name = entries[i];
        const std::string key =
            "trainer.custom_modules[" + std::to_string(i) + "] '" + orvanta::str(name) + "'";
        py::object module;
        try {
            module = import_module(name);
        } catch (py::error_already_set &e) {
            orvanta::rethrow_unless_ordinary(e);
            throw py::value_error(
                "The configuration's " + key + " cannot be imported: " + failure_text(e) +
                ". Each entry is a package of the agent's code that the trainer imports here and ships to Ray's "
                "workers: make it importable from this script (its directory on sys.path, or installed), or "
                "remove the entry.");
        }
        if (py::hasattr(module, "__path__")) continue;
        py::object file = py::getattr(module, "__file__", py::none());
        throw py::value_error("The configuration's " + key + " is a single-file module" +
                              (file.is_none() ? std::string() : " (" + orvanta::str(file) + ")") +
                              ": entries must be packages (a directory with __init__.py), which Ray ships to its "
                              "workers. Move the module into a package and name the package in "
                              "`trainer.custom_modules`.");
    }
}

// The configured simulator class is resolved as the simulator host resolves
// it (`<module>:<Class>`, gymnasium ids aside) before Ray starts: a reference
// that does not resolve, or to no `Simulator`, is refused naming it.
void check_simulator_class(py::object config) {
    const std::string ref = orvanta::str(config.attr("env").attr("simulator"));
    if (ref.rfind("gym:", 0) == 0) return;
    const size_t colon = ref.find(':');
    if (colon == std::string::npos) return;  // the configuration's own validation names its form
    const std::string module_name = ref.substr(0, colon), attr = ref.substr(colon + 1);
    py::object simulator_base = py::module_::import("orvanta_core.sim").attr("Simulator");
    const std::string head = "The configuration's env.simulator '" + ref + "' ";
    const std::string form = " Give '<module>:<Class>' of a subclass of orvanta_core.sim.Simulator that this script "
                             "can import (or 'gym:<environment id>' for a gymnasium environment).";
    py::object module;
    try {
        module = py::module_::import("importlib").attr("import_module")(module_name);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        throw py::value_error(head + "cannot be imported: " + failure_text(e) + "." + form);
    }
    py::object target = module;
    size_t start = 0;
    while (true) {
        size_t dot = attr.find('.', start);
        std::string part = attr.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!py::hasattr(target, part.c_str())) {
            // The module's simulator classes, for a misspelt name.
            py::list classes;
            for (py::handle item : module.attr("__dict__").attr("items")()) {
                py::object value = item[py::int_(1)];
                if (orvanta::str(item[py::int_(0)]).rfind('_', 0) == 0) continue;  // its private bases
                if (PyType_Check(value.ptr()) && !value.is(simulator_base) &&
                    PyObject_IsSubclass(value.ptr(), simulator_base.ptr()) == 1)
                    classes.append(item[py::int_(0)]);
            }
            PyErr_Clear();
            std::string known = py::len(classes) ? " (its Simulator classes: " + orvanta::str(classes) + ")" : "";
            throw py::value_error(head + "does not resolve: module '" + module_name + "' has no '" + attr + "'" +
                                  known + "." + form);
        }
        target = target.attr(part.c_str());
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    int is_sub = PyType_Check(target.ptr()) ? PyObject_IsSubclass(target.ptr(), simulator_base.ptr()) : 0;
    if (is_sub < 0) throw py::error_already_set();
    if (!is_sub)
        throw py::value_error(head + "is " + orvanta::str(py::repr(target)) + ", not a subclass of "
                              "orvanta_core.sim.Simulator." + form);
}

py::handle keep(const char *module, const char *name) {
    return py::object(py::module_::import(module).attr(name)).release();
}

}  // namespace

PYBIND11_MODULE(make_tutor, m) {
    SkillTrainer = keep("orvanta_train.trainer.tutor_unit", "SkillTrainer");
    SkillTrainerCoordinatedSet = keep("orvanta_train.trainer.tutor_team", "SkillTrainerCoordinatedSet");
    SkillTrainerCoordinatedPopulation = keep("orvanta_train.trainer.tutor_swarm", "SkillTrainerCoordinatedPopulation");
    keep("orvanta_core.agent", "Agent");
    Skill = keep("orvanta_core.agent", "Skill");
    SkillSelector = keep("orvanta_core.agent", "SkillSelector");
    SkillCoordinatedSet = keep("orvanta_core.agent", "SkillCoordinatedSet");
    SkillCoordinatedPopulation = keep("orvanta_core.agent", "SkillCoordinatedPopulation");
    keep("orvanta_core.config", "TrainerConfig");

    m.def("make_tutor", &make_tutor, py::arg("agent"), py::arg("skill"), py::arg("config"),
          "The skill trainer for `skill`: coordinated set, coordinated population, or a single skill or selector.");
    m.def("check_batch_sizes", &check_batch_sizes, py::arg("agent"),
          "Refuses a skill of the training order whose train_batch_size (a population member's share of it) is "
          "below PPO's minibatch.");
    m.def("check_custom_modules", &check_custom_modules, py::arg("config"),
          "Refuses an entry of trainer.custom_modules that does not import here or is no package, naming its key.");
    m.def("check_simulator_class", &check_simulator_class, py::arg("config"),
          "Refuses an env.simulator reference that does not resolve here to a Simulator subclass, naming it.");
    m.def("check_coordinated_members", &check_coordinated_members, py::arg("agent"),
          "Refuses a coordinated skill of the training order that has a controller as a member.");
}
