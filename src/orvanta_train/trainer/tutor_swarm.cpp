// SkillTrainerCoordinatedPopulation: trains a coordinated population. Every
// entry of the population has one PPO policy, named after the entry and shared
// by its members, whose agent ids are "<entry>-<k>".
#include "orvanta/bridge.hpp"
#include "tutor_shared.hpp"

namespace py = pybind11;
using tutor::text;

namespace {

py::handle g_module;                         // this module; set once at import, never released
py::handle SkillTrainerCoordinatedPopulation;  // the class as created
py::handle TorchActionMask, OrvantaCallbacks, OrvantaPPOConfig, PolicySpec, NotProvided;

py::object logger() { return g_module.attr("logger"); }

// --- construction -------------------------------------------------------------------

void trainer_init(py::object self, py::object agent, py::object skill, py::object config) {
    orvanta::super(SkillTrainerCoordinatedPopulation, self).attr("__init__")(agent, skill, config);
}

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
    py::object process =
        py::module_::import("orvanta_train.trainer.tutor_core").attr("process_not_provided_values");
    tutor::take_options(self, process);
    py::object config = self.attr("config");
    py::object r = config.attr("resources");
    py::object l = config.attr("learning");
    py::object m = config.attr("model");
    py::object skill = self.attr("skill");

    py::object total_skills = py::int_(0);
    py::dict policies;
    for (auto entry : skill.attr("get_skills")()) {
        total_skills = total_skills + entry.attr("get_amount")();
        policies[entry.attr("get_name")()] = PolicySpec();
    }
    py::list to_train;
    for (auto key : policies) to_train.append(key.first);
    self.attr("policies_to_train") = to_train;

    py::dict training;
    training["gamma"] = l.attr("gamma");
    training["train_batch_size_per_learner"] = batch_per_learner(skill, l.attr("train_batch_size"), total_skills);
    training["grad_clip"] = l.attr("grad_clip");
    training["grad_clip_by"] = l.attr("grad_clip_by");
    training["model"] = tutor::training_model(m);

    py::dict multi_agent;
    multi_agent["policies"] = policies;
    multi_agent["policies_to_train"] = self.attr("policies_to_train");
    multi_agent["policy_mapping_fn"] = self.attr("policy_map_fn");

    py::dict rl_module;
    rl_module["rl_module_spec"] = tutor::coordinated_module_spec(TorchActionMask, m);

    py::object c = OrvantaPPOConfig();
    c = tutor::call(c, "rollouts", tutor::rollouts_kwargs(r));
    c = tutor::call(c, "experimental", tutor::experimental_kwargs());
    c = tutor::call(c, "resources", tutor::resources_kwargs(r));
    c = tutor::call(c, "training", training);
    c = tutor::call(c, "multi_agent", multi_agent);
    c = tutor::call(c, "rl_module", rl_module);
    c = tutor::call(c, "environment", tutor::environment_kwargs(self));
    c = c.attr("framework")("torch");
    c = c.attr("callbacks")(OrvantaCallbacks);
    py::object algo = c.attr("build")();

    tutor::restore(algo, skill, logger(), true);
    return algo;
}

// --- policy mapping (run by RLlib in the environment runners) ---------------------------

// A member "<entry>-<k>" acts with its entry's policy; an id whose front names
// no entry falls back to the first policy.
py::object policy_map_fn(py::object self, py::object agent_id, py::object, py::kwargs) {
    py::object policies = self.attr("policies_to_train");
    py::object prefix = agent_id.attr("split")("-")[py::int_(0)];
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
    tutor::print_coordinated_rewards(logger(), train_results, skill_type, cycle_total, cycle_curr, time_taken, sizing,
                                     entries, [](py::handle entry) { return text(entry.attr("get_name")()); });
}

// --- export --------------------------------------------------------------------------

void export_(py::object self) { self.attr("export_algo")(); }

void export_to_onnx(py::object self) { tutor::export_listed_to_onnx(self); }

}  // namespace

PYBIND11_MODULE(tutor_swarm, m) {
    g_module = m;
    m.attr("logger") = py::module_::import("orvanta_core.utils.logger_util").attr("get_logger")(m.attr("__name__"));
    py::object base = py::module_::import("orvanta_train.trainer.tutor_core").attr("SkillTrainerBase");
    TorchActionMask = py::object(py::module_::import("orvanta_train.model.maskednet").attr("TorchActionMask")).release();
    OrvantaCallbacks =
        py::object(py::module_::import("orvanta_train.trainer.tutor_hooks").attr("OrvantaCallbacks")).release();
    // The recipe is a sibling of this package: without it the trainer is unusable.
    OrvantaPPOConfig = py::object(tutor::import_sibling(m, ".tutor_recipe").attr("OrvantaPPOConfig")).release();
    PolicySpec = py::object(py::module_::import("ray.rllib.policy.policy").attr("PolicySpec")).release();
    NotProvided = py::object(py::module_::import("ray.rllib.utils.from_config").attr("NotProvided")).release();
    py::module_::import("orvanta_train.trainer.graph_export");
    py::module_::import("orvanta_core.utils.async_util");

    orvanta::class_builder b(m, "SkillTrainerCoordinatedPopulation", py::make_tuple(base));
    tutor::methods d{b, base};
    using py::arg;
    d.def("__init__",
          py::cpp_function(&trainer_init, py::name("init"), arg("self"), arg("agent"), arg("skill"), arg("config")),
          {"self", "agent", "skill", "config"})
        .def("create_or_restore_ray_algo",
             py::cpp_function(&create_or_restore_ray_algo, py::name("create_or_restore_ray_algo"), arg("self")),
             {"self"})
        .def("policy_map_fn",
             py::cpp_function(&policy_map_fn, py::name("policy_map_fn"), arg("self"), arg("agent_id"), arg("episode")),
             {"self", "agent_id", "episode", "**kwargs"})
        .def("_print_reward_skill",
             py::cpp_function(&print_reward_skill, py::name("_print_reward_skill"), arg("self"), arg("train_results"),
                              arg("skill_type"), arg("skill_name"), arg("cycle_total"), arg("cycle_curr"),
                              arg("time_taken")),
             {"self", "train_results", "skill_type", "skill_name", "cycle_total", "cycle_curr", "time_taken"})
        .def_override("export", py::cpp_function(&export_, py::name("export"), arg("self")), {"self"})
        .def_override("export_to_onnx", py::cpp_function(&export_to_onnx, py::name("export_to_onnx"), arg("self")),
                      {"self"});
    SkillTrainerCoordinatedPopulation = b.finish().release();
}
