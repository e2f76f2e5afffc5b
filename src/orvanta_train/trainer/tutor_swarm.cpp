// SkillTrainerCoordinatedPopulation: trains a coordinated population. Every
// entry of the population has one PPO policy, named after the entry and shared
// by its members, whose agent ids are "<entry>-<k>".
#include "orvanta/bridge.hpp"
#include "tutor_shared.hpp"

namespace py = pybind11;
using tutor::text;
using tutor::truthy;

namespace {

tutor::trainer_module g;  // set once at import
py::handle NotProvided;

// --- algorithm ------------------------------------------------------------------------

// The skill's batch, shared out over every member of the population.
py::object batch_per_learner(py::handle skill, py::handle train_batch_size, py::handle total_skills) {
    // No member would act, and the mapping would have no policy to fall back on.
    if (!tutor::truthy(total_skills))
        tutor::raise(PyExc_ValueError, tutor::skill_prefix(skill) +
                                           " Cannot train a population without members: its entries count " +
                                           text(total_skills) + " members in total");
    // Unset: RLlib keeps its own default, as for a coordinated set.
    if (train_batch_size.is(NotProvided)) return py::reinterpret_borrow<py::object>(NotProvided);
    PyObject *q = PyNumber_TrueDivide(train_batch_size.ptr(), total_skills.ptr());
    if (!q) throw py::error_already_set();
    py::object quotient = py::reinterpret_steal<py::object>(q);
    PyObject *i = PyNumber_Long(quotient.ptr());  // truncates toward zero
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(i);
}

py::object create_or_restore_ray_algo(py::object self) {
    tutor::check_batch_fits_minibatch(self.attr("skill"));
    tutor::take_coordinated_options(self);
    py::object skill = self.attr("skill");
    py::object total_skills = py::int_(0);
    py::dict policies;
    for (auto entry : skill.attr("get_skills")()) {
        total_skills = total_skills + entry.attr("get_amount")();
        policies[entry.attr("get_name")()] = g.policy_spec();
    }
    py::list to_train;
    for (auto key : policies) to_train.append(key.first);
    self.attr("policies_to_train") = to_train;
    py::object batch_size =
        batch_per_learner(skill, self.attr("config").attr("learning").attr("train_batch_size"), total_skills);
    return tutor::coordinated_algo(g, self, policies, self.attr("policies_to_train"), batch_size);
}

// --- policy mapping (run by RLlib in the environment runners) ---------------------------

// A member "<entry>-<k>" acts with its entry's policy (an entry's name may
// hold "-" itself); an id that names no entry falls back to the first policy.
py::object policy_map_fn(py::object self, py::object agent_id, py::object, py::kwargs) {
    py::object policies = self.attr("policies_to_train");
    py::tuple parts = agent_id.attr("rpartition")("-");
    py::object prefix = truthy(parts[1]) ? parts[0] : parts[2];
    for (auto policy : policies)
        if (py::reinterpret_borrow<py::object>(policy).equal(prefix)) return py::reinterpret_borrow<py::object>(policy);
    return policies[py::int_(0)];
}

// --- reward lines ------------------------------------------------------------------------

void print_reward_skill(py::object self, py::object train_results, py::object skill_type, py::object skill_name,
                        py::object cycle_total, py::object cycle_curr, py::object time_taken) {
    tutor::check_reward_args(skill_type, skill_name, cycle_total, cycle_curr, time_taken);
    py::object skill = self.attr("skill");
    py::object sizing = skill.attr("get_skills")();
    py::object entries = skill.attr("get_skills")();
    auto name = [](py::handle entry) { return py::object(entry.attr("get_name")()); };
    tutor::print_coordinated_rewards(self, g.logger(), train_results, skill_type, cycle_total, cycle_curr, time_taken,
                                     sizing, entries, name, [](py::handle entry) { return text(entry.attr("get_name")()); }, true);
}

}  // namespace

PYBIND11_MODULE(tutor_swarm, m) {
    tutor::load_coordinated(g, m);
    NotProvided = py::object(py::module_::import("ray.rllib.utils.from_config").attr("NotProvided")).release();
    orvanta::class_builder b(m, "SkillTrainerCoordinatedPopulation", py::make_tuple(g.base));
    using py::arg;
    tutor::methods{b, g.base}
        .def_init(g)
        .def_create(&create_or_restore_ray_algo)
        .def("policy_map_fn",
             py::cpp_function(&policy_map_fn, py::name("policy_map_fn"), arg("self"), arg("agent_id"), arg("episode")),
             {"self", "agent_id", "episode", "**kwargs"})
        .def_reward_line(&print_reward_skill)
        .def_exports(&tutor::export_listed_to_onnx);
    g.cls = b.finish().release();
}
