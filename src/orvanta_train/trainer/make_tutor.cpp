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
    m.def("check_coordinated_members", &check_coordinated_members, py::arg("agent"),
          "Refuses a coordinated skill of the training order that has a controller as a member.");
}
