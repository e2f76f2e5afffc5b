// SkillCoordinatedPopulationProcessor: the processor of a coordinated
// population. Every population of the skill is run as several identical
// agents, its members, named "<population>-<k>" with k counted from 1; the
// member name is that agent's key in every per-agent mapping. Apart from how
// members are built and how the action space is reported, this behaves as the
// coordinated-set processor of drive_team (a sibling class, not a base; the
// shared behaviour is in coordinated.hpp).
#include <string>

#include "coordinated.hpp"

namespace py = pybind11;
using orvanta::task;

namespace {

py::handle SkillCoordinatedPopulation;  // kept for the life of the process

// --- construction ---------------------------------------------------------------

void population_init(py::object self, py::object context) {
    coordinated::construct(self, context, SkillCoordinatedPopulation,
                           "SkillCoordinatedPopulationProcessor must be used with a SkillCoordinatedPopulation");
}

// --- initialisation ---------------------------------------------------------------

// A population's member count as an int; anything else is refused by name.
py::ssize_t member_count(py::handle population) {
    py::object amount = population.attr("get_amount")();
    PyObject *index = PyNumber_Index(amount.ptr());
    if (!index) {
        PyErr_Clear();
        throw py::type_error("SkillCoordinatedPopulationProcessor: population " +
                             orvanta::repr(population.attr("get_name")()) +
                             " must give its member count (get_amount()) as an int, got " +
                             orvanta::type_name(amount) + " " + orvanta::repr(amount));
    }
    py::ssize_t n = PyLong_AsSsize_t(index);
    Py_DECREF(index);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// One member per count of every population, named "<population>-<k>".
py::list member_contexts(py::handle context) {
    py::list contexts;
    for (py::handle population : context.attr("skill").attr("get_skills")()) {
        const py::ssize_t amount = member_count(population);
        for (py::ssize_t k = 1; k <= amount; ++k) {
            py::str member_name(orvanta::str(population.attr("get_name")()) + "-" + std::to_string(k));
            contexts.append(coordinated::SkillProcessorContext(
                py::arg("agent") = context.attr("agent"), py::arg("skill") = population.attr("get_skill")(),
                py::arg("is_training") = context.attr("is_training"),
                py::arg("is_validating") = context.attr("is_validating"),
                py::arg("is_coordinated_population") = true, py::arg("name") = member_name));
        }
    }
    return contexts;
}

task<void> population_init_coro(py::object self) {
    co_await coordinated::build_children(self, &member_contexts, "get_name");
}

// --- accessors ----------------------------------------------------------------

// Built anew on each call from the members; the population's own action
// space is not consulted.
py::object get_action_space(py::object self) { return coordinated::spaces_of_children(self, "get_action_space"); }

}  // namespace

PYBIND11_MODULE(drive_swarm, m) {
    coordinated::import_neighbours(m);
    SkillCoordinatedPopulation =
        py::object(py::module_::import("orvanta_core.agent").attr("SkillCoordinatedPopulation")).release();
    m.attr("SkillCoordinatedPopulationProcessor") =
        coordinated::define_class(m, {"SkillCoordinatedPopulationProcessor", &population_init,
                                      &population_init_coro, &get_action_space, "unsquash_action"});
}
