// SkillTrainer: the trainer of one learned skill or selector. Builds the
// skill's PPO algorithm on the action-masking module and the "orvanta"
// environment, resumes it from the skill's checkpoint, reports rewards per
// cycle and exports the checkpoint and the policy's ONNX model.
#include "orvanta/bridge.hpp"
#include "tutor_shared.hpp"

namespace py = pybind11;
using tutor::text;

namespace {

tutor::trainer_module g;  // set once at import

// --- algorithm ------------------------------------------------------------------------

py::object create_or_restore_ray_algo(py::object self) {
    tutor::check_batch_fits_minibatch(self.attr("skill"));
    tutor::take_options(self, self.attr("process_not_provided_values"));
    py::object config = self.attr("config");
    py::object r = config.attr("resources");
    py::object l = config.attr("learning");
    py::object m = config.attr("model");

    py::dict training = tutor::training_kwargs(l, m, "train_batch_size", l.attr("train_batch_size"));

    py::dict module_model;
    module_model["fcnet_hiddens"] = m.attr("fc_layers");
    py::dict rl_module;
    rl_module["rl_module_spec"] = ORVANTA_IMPORT("ray.rllib.core.rl_module.rl_module", "SingleAgentRLModuleSpec")(
        py::arg("module_class") = g.module_class, py::arg("model_config_dict") = module_model);

    py::object c = ORVANTA_IMPORT("ray.rllib.algorithms.ppo", "PPOConfig")();
    c = tutor::call(c, "experimental", tutor::experimental_kwargs());
    c = tutor::call(c, "rollouts", tutor::rollouts_kwargs(r));
    c = tutor::call(c, "resources", tutor::resources_kwargs(r));
    c = tutor::call(c, "training", training);
    c = tutor::call(c, "rl_module", rl_module);
    c = tutor::call(c, "environment", tutor::environment_kwargs(self));
    c = tutor::call(c, "fault_tolerance", tutor::fault_tolerance_kwargs());
    c = c.attr("framework")("torch");
    c = c.attr("callbacks")(g.callbacks);
    // Several environments per worker step together (RLlib would step them
    // one after another), and every runner's environments fail as the
    // package decides (a lost step, a reset the simulator refuses) rather
    // than through RLlib's restarts; environments that are actors of their
    // own are RLlib's.
    if (!orvanta::truthy(r.attr("remote_worker_envs")))
        c.attr("custom_vector_env") =
            ORVANTA_IMPORT("orvanta_train.env.arena_factory", "vectorize_worker_envs");
    tutor::take_curriculum(self);
    py::object algo = c.attr("build")();

    tutor::restore(algo, self, g.logger());
    return algo;
}

// --- reward line ------------------------------------------------------------------------

void print_reward_skill(py::object self, py::object train_results, py::object skill_type, py::object skill_name,
                        py::object cycle_total, py::object cycle_curr, py::object time_taken) {
    tutor::check_reward_args(skill_type, skill_name, cycle_total, cycle_curr, time_taken);
    py::object get = train_results.attr("get");
    py::object history = get("hist_stats", py::dict()).attr("get")("episode_reward", py::list());
    const std::string cycle =
        checkpoint_curriculum::cycle_label(self, (cycle_curr + py::int_(1)).cast<long long>(), cycle_total, true, true);
    if (py::len(history) <= 1) {
        g.logger().attr("info")("[" + text(skill_type) + "][" + text(skill_name) + "] No episode results for (" +
                                cycle + "). No episodes terminated in this training cycle");
        return;
    }
    auto value = [&](const char *key) { return orvanta::round(get(key, py::int_(0)), 3); };
    py::object mean = value("episode_reward_mean");
    py::object min = value("episode_reward_min");
    py::object max = value("episode_reward_max");
    py::object count = value("episodes_this_iter");
    py::object length = value("episode_len_mean");
    g.logger().attr("info")("[" + text(skill_name) + "][" + text(skill_type) + "] Training (" + cycle +
                            "): \u0394t: " + orvanta::format(time_taken, ".2f") +
                            "s | Reward Mean: " + orvanta::format(mean, ".3f") +
                            " | Max: " + orvanta::format(max, ".3f") + " | Min: " + orvanta::format(min, ".3f") +
                            " | Episode Count: " + text(count) + " | Length Mean: " + orvanta::format(length, ".2f"));
}

// --- export --------------------------------------------------------------------------

// The converter leaves the model inside the checkpoint directory, beside
// RLlib's files, where it stays: "<D>/<N>.onnx".
void export_to_onnx(py::handle self) {
    py::object policy = self.attr("algo").attr("get_policy")();
    tutor::convert_to_onnx(policy, self.attr("skill"), self.attr("agent"));
}

}  // namespace

PYBIND11_MODULE(tutor_unit, m) {
    tutor::load(g, m);
    orvanta::class_builder b(m, "SkillTrainer", py::make_tuple(g.base));
    tutor::methods{b, g.base}
        .def_init(g)
        .def_create(&create_or_restore_ray_algo)
        .def_reward_line(&print_reward_skill)
        .def_exports(&export_to_onnx);
    g.cls = b.finish().release();
}
