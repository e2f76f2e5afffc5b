// SkillTrainerCoordinatedSet: trains the child skills of a coordinated set
// together, as the agents of one multi-agent environment, each with a PPO
// policy of its own named after the child.
#include "orvanta/bridge.hpp"
#include "tutor_shared.hpp"

namespace py = pybind11;
using tutor::text;

namespace {

tutor::trainer_module g;  // set once at import

// --- algorithm ------------------------------------------------------------------------

py::object create_or_restore_ray_algo(py::object self) {
    tutor::check_batch_fits_minibatch(self.attr("skill"));
    tutor::take_coordinated_options(self);
    // One policy per child, under the child's name (a repeated name keeps its
    // first place and the later policy spec).
    py::dict policies;
    for (auto child : self.attr("skill").attr("get_skills")()) policies[child.attr("get_name")()] = g.policy_spec();
    py::list to_train;
    for (auto key : policies) to_train.append(key.first);
    py::object batch_size = self.attr("config").attr("learning").attr("train_batch_size");
    return tutor::coordinated_algo(g, self, policies, to_train, batch_size);
}

// --- reward lines ------------------------------------------------------------------------

void print_reward_skill(py::object self, py::object train_results, py::object skill_type, py::object skill_name,
                        py::object cycle_total, py::object cycle_curr, py::object time_taken) {
    tutor::check_reward_args(skill_type, skill_name, cycle_total, cycle_curr, time_taken);
    py::object skill = self.attr("skill");
    py::object sizing = skill.attr("get_skill_names")();
    py::object children = skill.attr("get_skill_names")();
    auto name = [](py::handle child) { return py::reinterpret_borrow<py::object>(child); };
    tutor::print_coordinated_rewards(self, g.logger(), train_results, skill_type, cycle_total, cycle_curr, time_taken,
                                     sizing, children, name, [](py::handle child) { return text(child); }, false);
}

}  // namespace

PYBIND11_MODULE(tutor_team, m) {
    tutor::load_coordinated(g, m);
    orvanta::class_builder b(m, "SkillTrainerCoordinatedSet", py::make_tuple(g.base));
    tutor::methods{b, g.base}
        .def_init(g)
        .def_create(&create_or_restore_ray_algo)
        .def_reward_line(&print_reward_skill)
        .def_exports(&tutor::export_listed_to_onnx);
    g.cls = b.finish().release();
}
