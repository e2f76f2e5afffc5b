// SkillTrainer: the trainer of one learned skill or selector. Builds the
// skill's PPO algorithm on the action-masking module and the "orvanta"
// environment, resumes it from the skill's checkpoint, reports rewards per
// cycle and exports the checkpoint and the policy's ONNX model.
#include "orvanta/bridge.hpp"
#include "tutor_shared.hpp"

namespace py = pybind11;
using tutor::text;

namespace {

py::handle g_module;       // this module; set once at import, never released
py::handle SkillTrainer;   // the class as created
py::handle TorchActionMask, OrvantaCallbacks;

py::object logger() { return g_module.attr("logger"); }

// --- construction -------------------------------------------------------------------

void trainer_init(py::object self, py::object agent, py::object skill, py::object config) {
    orvanta::super(SkillTrainer, self).attr("__init__")(agent, skill, config);
}

// --- algorithm ------------------------------------------------------------------------

py::object create_or_restore_ray_algo(py::object self) {
    tutor::take_options(self, self.attr("process_not_provided_values"));
    py::object config = self.attr("config");
    py::object r = config.attr("resources");
    py::object l = config.attr("learning");
    py::object m = config.attr("model");

    py::dict training;
    training["gamma"] = l.attr("gamma");
    training["train_batch_size"] = l.attr("train_batch_size");
    training["grad_clip"] = l.attr("grad_clip");
    training["grad_clip_by"] = l.attr("grad_clip_by");
    training["model"] = tutor::training_model(m);

    py::dict module_model;
    module_model["fcnet_hiddens"] = m.attr("fc_layers");
    py::dict rl_module;
    rl_module["rl_module_spec"] = ORVANTA_IMPORT("ray.rllib.core.rl_module.rl_module", "SingleAgentRLModuleSpec")(
        py::arg("module_class") = TorchActionMask, py::arg("model_config_dict") = module_model);

    py::object c = ORVANTA_IMPORT("ray.rllib.algorithms.ppo", "PPOConfig")();
    c = tutor::call(c, "experimental", tutor::experimental_kwargs());
    c = tutor::call(c, "rollouts", tutor::rollouts_kwargs(r));
    c = tutor::call(c, "resources", tutor::resources_kwargs(r));
    c = tutor::call(c, "training", training);
    c = tutor::call(c, "rl_module", rl_module);
    c = tutor::call(c, "environment", tutor::environment_kwargs(self));
    c = c.attr("framework")("torch");
    c = c.attr("callbacks")(OrvantaCallbacks);
    py::object algo = c.attr("build")();

    tutor::restore(algo, self.attr("skill"), logger(), false);
    return algo;
}

// --- reward line ------------------------------------------------------------------------

void print_reward_skill(py::object, py::object train_results, py::object skill_type, py::object skill_name,
                        py::object cycle_total, py::object cycle_curr, py::object time_taken) {
    tutor::check_reward_args(skill_type, skill_name, cycle_total, cycle_curr, time_taken);
    py::object get = train_results.attr("get");
    py::object history = get("hist_stats", py::dict()).attr("get")("episode_reward", py::list());
    const std::string cycle = text(cycle_curr + py::int_(1)) + "/" + text(cycle_total);
    if (py::len(history) <= 1) {
        logger().attr("info")("[" + text(skill_type) + "][" + text(skill_name) + "] No episode results for (" +
                              cycle + "). No episodes terminated in this training cycle");
        return;
    }
    auto value = [&](const char *key) { return orvanta::round(get(key, py::int_(0)), 3); };
    py::object mean = value("episode_reward_mean");
    py::object min = value("episode_reward_min");
    py::object max = value("episode_reward_max");
    py::object count = value("episodes_this_iter");
    py::object length = value("episode_len_mean");
    logger().attr("info")("[" + text(skill_name) + "][" + text(skill_type) + "] Training (" + cycle +
                          "): \u0394t: " + orvanta::format(time_taken, ".2f") +
                          "s | Reward Mean: " + orvanta::format(mean, ".3f") +
                          " | Max: " + orvanta::format(max, ".3f") + " | Min: " + orvanta::format(min, ".3f") +
                          " | Episode Count: " + text(count) + " | Length Mean: " + orvanta::format(length, ".2f"));
}

// --- export --------------------------------------------------------------------------

void export_(py::object self) { self.attr("export_algo")(); }

// The converter leaves the model inside the checkpoint directory, beside
// RLlib's files, where it stays: "<D>/<N>.onnx".
void export_to_onnx(py::object self) {
    py::object policy = self.attr("algo").attr("get_policy")();
    tutor::convert_to_onnx(policy, self.attr("skill"), self.attr("agent"));
}

}  // namespace

PYBIND11_MODULE(tutor_unit, m) {
    g_module = m;
    m.attr("logger") = py::module_::import("orvanta_core.utils.logger_util").attr("get_logger")(m.attr("__name__"));
    py::object base = py::module_::import("orvanta_train.trainer.tutor_core").attr("SkillTrainerBase");
    TorchActionMask = py::object(py::module_::import("orvanta_train.model.maskednet").attr("TorchActionMask")).release();
    OrvantaCallbacks = py::object(py::module_::import("orvanta_train.trainer.tutor_hooks").attr("OrvantaCallbacks")).release();
    py::module_::import("orvanta_train.trainer.graph_export");

    orvanta::class_builder b(m, "SkillTrainer", py::make_tuple(base));
    tutor::methods d{b, base};
    using py::arg;
    d.def("__init__",
          py::cpp_function(&trainer_init, py::name("init"), arg("self"), arg("agent"), arg("skill"), arg("config")),
          {"self", "agent", "skill", "config"})
        .def("create_or_restore_ray_algo",
             py::cpp_function(&create_or_restore_ray_algo, py::name("create_or_restore_ray_algo"), arg("self")),
             {"self"})
        .def("_print_reward_skill",
             py::cpp_function(&print_reward_skill, py::name("_print_reward_skill"), arg("self"), arg("train_results"),
                              arg("skill_type"), arg("skill_name"), arg("cycle_total"), arg("cycle_curr"),
                              arg("time_taken")),
             {"self", "train_results", "skill_type", "skill_name", "cycle_total", "cycle_curr", "time_taken"})
        .def_override("export", py::cpp_function(&export_, py::name("export"), arg("self")), {"self"})
        .def_override("export_to_onnx", py::cpp_function(&export_to_onnx, py::name("export_to_onnx"), arg("self")),
                      {"self"});
    SkillTrainer = b.finish().release();
}
