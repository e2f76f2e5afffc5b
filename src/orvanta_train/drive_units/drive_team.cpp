// SkillCoordinatedSetProcessor: the processor of a coordinated set. It owns one
// child processor per child skill, keyed by the child's skill name (that
// agent's identity in the multi-agent environment); the rest of its behaviour
// is the coordinated processors' (coordinated.hpp).
#include "coordinated.hpp"

namespace py = pybind11;
using orvanta::task;

namespace {

py::handle SkillCoordinatedSet;  // kept for the life of the process

// --- construction ---------------------------------------------------------------

void set_init(py::object self, py::object context) {
    coordinated::construct(self, context, SkillCoordinatedSet,
                           "SkillCoordinatedProcessor must be used with a SkillCoordinated");
}

// --- initialisation ---------------------------------------------------------------

// One child per child skill, with this processor's flags.
py::list child_contexts(py::handle context) {
    py::list contexts;
    for (py::handle child_skill : context.attr("skill").attr("get_skills")())
        contexts.append(coordinated::SkillProcessorContext(
            py::arg("agent") = context.attr("agent"), py::arg("skill") = child_skill,
            py::arg("is_training") = context.attr("is_training"),
            py::arg("is_validating") = context.attr("is_validating")));
    return contexts;
}

task<void> set_init_coro(py::object self) {
    co_await coordinated::build_children(self, &child_contexts, "get_skill_name");
}

// --- accessors ----------------------------------------------------------------

// What each agent's policy chooses, by agent name: a learned child's own
// action space (its share of the set's), a selector child's choice among its
// children. Built anew on each call.
py::object get_action_space(py::object self) { return coordinated::spaces_of_children(self, "get_action_space"); }

}  // namespace

PYBIND11_MODULE(drive_team, m) {
    coordinated::import_neighbours(m);
    SkillCoordinatedSet = py::object(py::module_::import("orvanta_core.agent").attr("SkillCoordinatedSet")).release();
    m.attr("SkillCoordinatedSetProcessor") = coordinated::define_class(
        m, {"SkillCoordinatedSetProcessor", &set_init, &set_init_coro, &get_action_space, "unsquash_actions"});
}
