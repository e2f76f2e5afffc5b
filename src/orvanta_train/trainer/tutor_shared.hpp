// Pieces the three skill trainers (tutor_unit, tutor_team, tutor_swarm) share:
// what a trainer module imports, the methods every trainer defines (as real
// Python functions), the environment configuration mapping, the option
// keywords handed to RLlib's builder, the coordinated algorithm, the checkpoint
// restore, the ONNX export and the coordinated reward lines.
//
// Header-only: each trainer is its own extension module.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "orvanta/bridge.hpp"
#include "../checkpoint/checkpoint_curriculum.hpp"
#include "../checkpoint/checkpoint_place.hpp"
#include "../checkpoint/checkpoint_swap.hpp"

namespace tutor {
namespace py = pybind11;

using orvanta::raise;
using orvanta::truthy;
inline std::string text(py::handle o) { return orvanta::str(o); }
inline std::string class_name(py::handle o) { return py::type::handle_of(o).attr("__name__").cast<std::string>(); }

// A module of this module's own package, `relative` being ".<name>".
inline py::object import_sibling(py::module_ &m, const char *relative) {
    py::object package = py::str(m.attr("__name__")).attr("rpartition")(".")[py::int_(0)];
    return py::module_::import("importlib").attr("import_module")(relative, package);
}

// "[<skill class>][<skill name>]"
inline std::string skill_prefix(py::handle skill) {
    return "[" + class_name(skill) + "][" + text(skill.attr("get_name")()) + "]";
}

// --- the trainer module ---------------------------------------------------------

// What a trainer module keeps from its import on (handles, never released).
struct trainer_module {
    py::handle module;        // the extension module
    py::handle cls;           // the trainer class, once defined
    py::handle base;          // SkillTrainerBase
    py::handle module_class;  // the action-masking RL module
    py::handle callbacks;     // OrvantaCallbacks
    py::handle recipe;        // coordinated trainers: OrvantaPPOConfig
    py::handle policy_spec;   // coordinated trainers: RLlib's PolicySpec

    // The module's logger, read on each use.
    py::object logger() const { return module.attr("logger"); }
};

// Gives `m` its logger and takes what every trainer uses; the ONNX converter
// is imported now, so a trainer that cannot export fails at import.
inline void load(trainer_module &t, py::module_ &m) {
    t.module = m;
    m.attr("logger") = py::module_::import("orvanta_core.utils.logger_util").attr("get_logger")(m.attr("__name__"));
    t.base = py::object(py::module_::import("orvanta_train.trainer.tutor_core").attr("SkillTrainerBase")).release();
    t.module_class =
        py::object(py::module_::import("orvanta_train.model.maskednet").attr("TorchActionMask")).release();
    t.callbacks =
        py::object(py::module_::import("orvanta_train.trainer.tutor_hooks").attr("OrvantaCallbacks")).release();
    py::module_::import("orvanta_train.trainer.graph_export");
}

// What the coordinated trainers add.
inline void load_coordinated(trainer_module &t, py::module_ &m) {
    load(t, m);
    // The recipe is a sibling of this package: without it the trainer is unusable.
    t.recipe = py::object(import_sibling(m, ".tutor_recipe").attr("OrvantaPPOConfig")).release();
    t.policy_spec = py::object(py::module_::import("ray.rllib.policy.policy").attr("PolicySpec")).release();
    py::module_::import("orvanta_core.utils.async_util");
}

// --- methods ------------------------------------------------------------------

// Every method is a real Python function forwarding to the C++ code: RLlib
// pickles the bound curriculum and policy-mapping functions, with the trainer,
// into every environment runner, and a bound pybind11 function does not pickle.
struct methods {
    orvanta::class_builder &b;
    py::handle base;  // the class whose methods `def_override` replaces

    py::object forwarder(const char *name, py::cpp_function impl, std::vector<std::string> params) {
        return orvanta::python_forwarder(std::move(impl), name, b.qualname(name), b.module_name(), false,
                                         std::move(params));
    }
    methods &def(const char *name, py::cpp_function impl, std::vector<std::string> params) {
        b.attr(name, forwarder(name, std::move(impl), std::move(params)));
        return *this;
    }
    // RLlib's `override` marker: fails at import when the base lacks the method.
    methods &def_override(const char *name, py::cpp_function impl, std::vector<std::string> params) {
        py::object fn = forwarder(name, std::move(impl), std::move(params));
        b.attr(name, ORVANTA_IMPORT("ray.rllib.utils.annotations", "override")(base)(fn));
        return *this;
    }

    // --- the methods every trainer has

    // __init__(self, agent, skill, config): the base's, through super() of the module's class.
    methods &def_init(const trainer_module &t) {
        const trainer_module *module = &t;
        auto init = [module](py::object self, py::object agent, py::object skill, py::object config) {
            orvanta::super(module->cls, self).attr("__init__")(agent, skill, config);
        };
        return def("__init__",
                   py::cpp_function(init, py::name("init"), py::arg("self"), py::arg("agent"), py::arg("skill"),
                                    py::arg("config")),
                   {"self", "agent", "skill", "config"});
    }
    methods &def_create(py::object (*create)(py::object self)) {
        return def("create_or_restore_ray_algo",
                   py::cpp_function(create, py::name("create_or_restore_ray_algo"), py::arg("self")), {"self"});
    }
    methods &def_reward_line(void (*print)(py::object self, py::object train_results, py::object skill_type,
                                           py::object skill_name, py::object cycle_total, py::object cycle_curr,
                                           py::object time_taken)) {
        using py::arg;
        return def("_print_reward_skill",
                   py::cpp_function(print, py::name("_print_reward_skill"), arg("self"), arg("train_results"),
                                    arg("skill_type"), arg("skill_name"), arg("cycle_total"), arg("cycle_curr"),
                                    arg("time_taken")),
                   {"self", "train_results", "skill_type", "skill_name", "cycle_total", "cycle_curr", "time_taken"});
    }
    // export (the checkpoint, through the base's export_algo) and export_to_onnx.
    methods &def_exports(void (*export_to_onnx)(py::handle self)) {
        auto export_ = [](py::object self) { self.attr("export_algo")(); };
        def_override("export", py::cpp_function(export_, py::name("export"), py::arg("self")), {"self"});
        return def_override("export_to_onnx",
                            py::cpp_function(export_to_onnx, py::name("export_to_onnx"), py::arg("self")), {"self"});
    }
};

// --- argument checks -------------------------------------------------------------

// A value that converts to a real number (an int included).
inline void check_real(py::handle obj, const char *name) {
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("Argument '") + name + "' has incorrect type (expected float, got " +
                                   orvanta::type_name(obj) + ")");
    }
}

inline void check_reward_args(py::handle skill_type, py::handle skill_name, py::handle cycle_total,
                              py::handle cycle_curr, py::handle time_taken) {
    orvanta::check_exact_str(skill_type, "skill_type");
    orvanta::check_exact_str(skill_name, "skill_name");
    orvanta::check_exact_int(cycle_total, "cycle_total");
    orvanta::check_exact_int(cycle_curr, "cycle_curr");
    check_real(time_taken, "time_taken");
}

// --- algorithm configuration -------------------------------------------------------

// Deep copies of the skill's own resource and learning options, with the unset
// values RLlib should default replaced, stored in the trainer's `config`.
inline void take_options(py::handle self, py::handle process) {
    py::object options = self.attr("skill").attr("skill_config");
    py::object config = self.attr("config");
    config.attr("resources") = process(options.attr("resources").attr("model_copy")(py::arg("deep") = true));
    config.attr("learning") = process(options.attr("learning").attr("model_copy")(py::arg("deep") = true));
}

// --- batch and minibatch ------------------------------------------------------------

// PPO updates from minibatches of RLlib's own size (the skills' options have
// none); RLlib refuses a learner's batch below it only once the algorithm is
// built, naming keys the skill's options do not have.
inline long ppo_minibatch_size() {
    static const long size = [] {
        py::object ppo = ORVANTA_IMPORT("ray.rllib.algorithms.ppo", "PPOConfig")();
        py::object per_learner = ppo.attr("mini_batch_size_per_learner");
        return (truthy(per_learner) ? per_learner : py::object(ppo.attr("sgd_minibatch_size"))).cast<long>();
    }();
    return size;
}

// How many members share a skill's batch: a population's total member count
// (each learner batch is its share), else 1.
inline long batch_members(py::handle skill) {
    if (!py::isinstance(skill, ORVANTA_IMPORT("orvanta_core.agent", "SkillCoordinatedPopulation"))) return 1;
    long members = 0;
    for (py::handle entry : skill.attr("get_skills")()) members += entry.attr("get_amount")().cast<long>();
    return members;
}

// Refuses a skill whose train_batch_size (or a member's share of it) is below
// PPO's minibatch, naming the least batch that works. An unset batch is
// RLlib's default, and a population without members is refused by its trainer.
inline void check_batch_fits_minibatch(py::handle skill) {
    py::object batch = skill.attr("skill_config").attr("learning").attr("train_batch_size");
    const long members = batch_members(skill);
    if (batch.is_none() || members < 1) return;
    const long size = batch.cast<long>(), minibatch = ppo_minibatch_size();
    const long share = size / members;
    if (share >= minibatch) return;
    std::string message = skill_prefix(skill) + " train_batch_size " + std::to_string(size);
    if (members > 1)
        message += " is split among its " + std::to_string(members) + " members, " + std::to_string(share) +
                   " samples each, fewer than";
    else
        message += " is fewer samples than";
    message += " PPO's minibatch of " + std::to_string(minibatch) +
               ": set the skill's train_batch_size to at least " + std::to_string(minibatch * members);
    raise(PyExc_ValueError, message);
}

// What every environment this trainer's algorithm creates is built from.
inline py::dict env_config(py::handle self) {
    py::module_ settings = py::module_::import("orvanta_core.settings");
    py::dict entry;
    entry["skill"] = self.attr("skill");
    entry["id"] = self.attr("trainer_config").attr("env").attr("name");
    entry["agent"] = self.attr("agent");
    entry["historian_moniker"] = settings.attr("ORVANTA_HISTORIAN_MONIKER");
    entry["historian_topic"] = settings.attr("ORVANTA_HISTORIAN_TOPIC");
    entry["sim_request_timeout_s"] = settings.attr("ORVANTA_SIM_REQUEST_TIMEOUT_S");
    entry["sim_frame_limits"] = settings.attr("frame_limits")();
    entry["trainer"] = self.attr("trainer_config");
    py::dict mapping;
    mapping["orvanta"] = entry;
    return mapping;
}

inline py::object call(py::handle config, const char *step, py::dict kwargs) {
    return config.attr(step)(**kwargs);
}

// RLlib 2.10's `rollouts` has no sample timeout (its runners are waited on
// without one); later releases take the keyword.
inline bool rollouts_take_sample_timeout() {
    static const bool takes = [] {
        py::object rollouts =
            py::module_::import("ray.rllib.algorithms.algorithm_config").attr("AlgorithmConfig").attr("rollouts");
        py::object params = py::module_::import("inspect").attr("signature")(rollouts).attr("parameters");
        return params.contains("sample_timeout_s");
    }();
    return takes;
}

inline py::dict rollouts_kwargs(py::handle r) {
    py::dict kw;
    // RLlib's rollout worker, whose state may be set again while it samples.
    kw["env_runner_cls"] = ORVANTA_IMPORT("orvanta_train.trainer.tutor_hooks", "OrvantaRolloutWorker");
    kw["num_rollout_workers"] = r.attr("workers");
    kw["num_envs_per_worker"] = r.attr("envs_per_worker");
    kw["remote_worker_envs"] = r.attr("remote_worker_envs");
    if (rollouts_take_sample_timeout()) kw["sample_timeout_s"] = r.attr("sample_timeout_s");
    py::object fragment = r.attr("rollout_fragment_length");
    kw["rollout_fragment_length"] = truthy(fragment) ? fragment : py::str("auto");
    return kw;
}

inline py::dict experimental_kwargs() {
    py::dict kw;
    kw["_disable_preprocessor_api"] = true;
    kw["_enable_new_api_stack"] = true;
    return kw;
}

inline py::dict resources_kwargs(py::handle r) {
    py::dict kw;
    kw["num_learner_workers"] = r.attr("learner_workers");
    // The local learner's GPUs; unset leaves RLlib's default.
    py::object gpus = py::getattr(r, "num_gpus", py::none());
    if (!gpus.is_none()) kw["num_gpus"] = gpus;
    kw["num_gpus_per_learner_worker"] = r.attr("num_gpus_per_learner_worker");
    kw["num_gpus_per_worker"] = r.attr("num_gpus_per_worker");
    kw["num_cpus_per_worker"] = r.attr("num_cpus_per_worker");
    kw["num_cpus_per_learner_worker"] = r.attr("num_cpus_per_learner_worker");
    kw["custom_resources_per_worker"] = py::dict(r.attr("custom_resources_per_worker"));
    return kw;
}

// The `model` mapping of `training`.
inline py::dict training_model(py::handle m) {
    py::dict model;
    model["_disable_preprocessor_api"] = true;
    model["fcnet_hiddens"] = m.attr("fc_layers");
    return model;
}

// The `training` keywords from the learning (`l`) and model (`m`) options;
// `batch_key` names the batch size RLlib is given.
inline py::dict training_kwargs(py::handle l, py::handle m, const char *batch_key, py::handle batch_size) {
    py::dict training;
    training["gamma"] = l.attr("gamma");
    training[batch_key] = batch_size;
    training["grad_clip"] = l.attr("grad_clip");
    training["grad_clip_by"] = l.attr("grad_clip_by");
    // Unset: NotProvided, so RLlib keeps its own default.
    training["lr"] = l.attr("learning_rate");
    training["model"] = training_model(m);
    // RLlib's PPO learner with a lighter minibatch loop and a fused Adam.
    training["learner_class"] = ORVANTA_IMPORT("orvanta_train.model.ppo_learner", "OrvantaPPOLearner");
    return training;
}

inline py::dict environment_kwargs(py::handle self) {
    py::dict kw;
    kw["env"] = "orvanta";
    kw["env_config"] = env_config(self);
    kw["env_task_fn"] = self.attr("curriculum_fn_callback");
    // RLlib's checker would spend two resets and a step of every new
    // simulator, the first and every one a restart brings; the run's
    // pre-check validates the environment once.
    kw["disable_env_checking"] = true;
    return kw;
}

// Simulator faults are survived with RLlib's own machinery: a sub-environment
// that fails is closed and built anew (a new simulator through the factory).
// The factory refuses a replacement after faults that persist, and that error
// then fails the runner's sampling and reaches the driver with its cause. A
// runner whose process dies is restarted by Ray (RLlib gives its actors
// restarts) and restored by RLlib once the others have completed the
// iteration, or by the trainer's retry when none was left to sample. RLlib's
// `recreate_failed_workers` stays off: it would make a runner exit on any
// error and hand the driver an empty batch instead of the cause.
inline py::dict fault_tolerance_kwargs() {
    py::dict kw;
    kw["restart_failed_sub_environments"] = true;
    return kw;
}

// One RL module spec for every policy of a coordinated skill.
inline py::object coordinated_module_spec(py::handle module_class, py::handle m) {
    py::dict model;
    model["fcnet_hiddens"] = m.attr("fc_layers");
    model["_disable_preprocessor_api"] = true;
    py::object single = ORVANTA_IMPORT("ray.rllib.core.rl_module.rl_module", "SingleAgentRLModuleSpec")(
        py::arg("module_class") = module_class, py::arg("model_config_dict") = model);
    return ORVANTA_IMPORT("ray.rllib.core.rl_module.marl_module", "MultiAgentRLModuleSpec")(py::arg("module_specs") =
                                                                                              single);
}

// The skill's resource and learning options taken into `config`, with the
// unset values RLlib should default replaced by the base's rule.
inline void take_coordinated_options(py::handle self) {
    take_options(self, py::module_::import("orvanta_train.trainer.tutor_core").attr("process_not_provided_values"));
}

// --- restore -------------------------------------------------------------------------

// Before the algorithm is built: a checkpoint to resume from moves the skill
// of `trainer` to the scenario it records, so every environment is built
// there (past the last only when it was mastered trained as it is now).
inline void take_curriculum(py::handle trainer) {
    py::handle skill = trainer.attr("skill");
    const std::string dir = text(checkpoint_place::location(skill));
    checkpoint_place::recover(dir);
    if (!truthy(ORVANTA_IMPORT("os.path", "isdir")(dir)) || !checkpoint_place::holds_checkpoint(dir)) return;
    checkpoint_curriculum::take(dir, skill, checkpoint_curriculum::shaping_of(trainer));
}

// Resumes `algo` from the checkpoint of the skill of `trainer`, read where the
// export saves it. A checkpoint that is there but cannot be loaded stops the
// algorithm and raises: training from scratch would overwrite it at the next export.
inline void restore(py::handle algo, py::handle trainer, py::handle logger) {
    py::handle skill = trainer.attr("skill");
    py::str directory = checkpoint_place::location(skill);
    const std::string dir = text(directory);
    checkpoint_place::recover(dir);
    // An empty directory is a place made ready, not a checkpoint; one that
    // holds only a user's files too (the saves carry them).
    if (!truthy(ORVANTA_IMPORT("os.path", "exists")(directory)) || checkpoint_place::empty_directory(dir)) {
        logger.attr("info")(skill_prefix(skill) + " No checkpoint in '" + dir + "'. Starting from scratch.");
        return;
    }
    if (truthy(ORVANTA_IMPORT("os.path", "isdir")(directory)) && !checkpoint_place::holds_checkpoint(dir)) {
        std::string files;
        for (const std::string &name : checkpoint_place::entries(dir)) files += (files.empty() ? "" : ", ") + name;
        logger.attr("info")(skill_prefix(skill) + " No checkpoint in '" + dir + "', only files of its own (" + files +
                            "), which the checkpoint keeps. Starting from scratch.");
        return;
    }
    logger.attr("info")("Checkpoint exists " + dir);
    std::string error;
    try {
        if (!truthy(ORVANTA_IMPORT("os.path", "isdir")(directory)))
            raise(PyExc_NotADirectoryError, "it is not a directory");
        algo.attr("restore")(directory);
        // The cycles the checkpoint holds (RLlib's count, restored with it),
        // and the scenario the curriculum goes on from.
        const checkpoint_curriculum::reading curriculum =
            checkpoint_curriculum::read(dir, skill, checkpoint_curriculum::shaping_of(trainer));
        py::object cycles = py::getattr(algo, "iteration", py::none());
        if (!PyLong_Check(cycles.ptr())) cycles = curriculum.cycles;
        std::string holds;
        if (PyLong_Check(cycles.ptr()))
            holds = "it holds " + text(cycles) + (cycles.cast<long>() == 1 ? " cycle; " : " cycles; ");
        logger.attr("info")(skill_prefix(skill) + " Found checkpoint, continuing training: " + holds +
                            checkpoint_curriculum::resumed(curriculum, skill));
        return;
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        error = class_name(e.value()) + ": " + text(e.value());
    }
    try {
        algo.attr("stop")();
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
    }
    // A file that does not unpickle (emptied, cut short) is damaged: other
    // options would not read it either.
    std::optional<checkpoint_place::damaged_file> damaged;
    if (truthy(ORVANTA_IMPORT("os.path", "isdir")(directory))) damaged = checkpoint_place::damaged_state_file(dir);
    std::string message = skill_prefix(skill) + " Could not restore the checkpoint in '" + dir + "' (";
    if (damaged) {
        message += "'" + damaged->path + "' is damaged (" + damaged->fault + ")). " +
                   checkpoint_place::damaged_file_advice(dir) + ".";
    } else {
        message += error + "). Move it away to train from scratch, or train with the options it was saved with.";
    }
    raise(PyExc_RuntimeError, message);
}

// --- the coordinated algorithm ----------------------------------------------------------

// The PPO algorithm of a coordinated skill, resumed from its checkpoint:
// `policies` by name, `policies_to_train` trained, the trainer's policy
// mapping, and `batch_size` samples per learner.
inline py::object coordinated_algo(const trainer_module &t, py::handle self, py::dict policies,
                                   py::handle policies_to_train, py::handle batch_size) {
    py::object config = self.attr("config");
    py::object r = config.attr("resources");
    py::object l = config.attr("learning");
    py::object m = config.attr("model");

    py::dict training = training_kwargs(l, m, "train_batch_size_per_learner", batch_size);

    py::dict multi_agent;
    multi_agent["policies"] = policies;
    multi_agent["policies_to_train"] = policies_to_train;
    multi_agent["policy_mapping_fn"] = self.attr("policy_map_fn");

    py::dict rl_module;
    rl_module["rl_module_spec"] = coordinated_module_spec(t.module_class, m);

    py::object c = t.recipe();
    c = call(c, "rollouts", rollouts_kwargs(r));
    c = call(c, "experimental", experimental_kwargs());
    c = call(c, "resources", resources_kwargs(r));
    c = call(c, "training", training);
    c = call(c, "multi_agent", multi_agent);
    c = call(c, "rl_module", rl_module);
    c = call(c, "environment", environment_kwargs(self));
    c = call(c, "fault_tolerance", fault_tolerance_kwargs());
    c = c.attr("framework")("torch");
    c = c.attr("callbacks")(t.callbacks);
    take_curriculum(self);
    py::object algo = c.attr("build")();

    restore(algo, self, t.logger());
    return algo;
}

// --- ONNX export -------------------------------------------------------------------------

// Runs the converter to completion; it leaves "<D>/<N>.onnx" for the skill given.
inline void convert_to_onnx(py::handle policy, py::handle skill, py::handle agent) {
    py::handle to_sync = ORVANTA_IMPORT("orvanta_core.utils.async_util", "async_to_sync");
    py::handle convert = ORVANTA_IMPORT("orvanta_train.trainer.graph_export", "export_policy_and_skill_to_onnx");
    to_sync(convert)(policy, skill, agent);
}

// One policy per listed skill (set children, population entries), each moved
// beside its policy in the coordinated checkpoint, "<C>/policies/<N>/<N>.onnx".
inline void export_listed_to_onnx(py::handle self) {
    py::object skills = self.attr("skill").attr("get_skills")();
    orvanta::check_exact_list(skills, "skills");
    py::object algo = self.attr("algo");
    py::object agent = self.attr("agent");
    py::handle makedirs = ORVANTA_IMPORT("os", "makedirs");
    py::handle replace = ORVANTA_IMPORT("os", "replace");
    py::handle rmdir = ORVANTA_IMPORT("os", "rmdir");
    for (auto s : skills) {
        py::object policy = algo.attr("get_policy")(py::arg("policy_id") = s.attr("get_name")());
        // The converter writes into the listed skill's own directory, making it
        // if need be; what it makes goes again once the model has moved on.
        std::vector<std::string> made = checkpoint_place::missing_directories(s.attr("get_checkpoint_directory")());
        convert_to_onnx(policy, s, agent);
        std::string d = text(s.attr("get_checkpoint_directory")());
        std::string n = text(s.attr("get_name")());
        // Beside the policy, in the coordinated skill's checkpoint.
        std::string folder = text(checkpoint_place::location(self.attr("skill"))) + "/policies/" + n;
        makedirs(folder, py::arg("exist_ok") = true);
        replace(d + "/" + n + ".onnx", folder + "/" + n + ".onnx");
        for (const std::string &dir : made) {
            try {
                rmdir(dir);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
                break;  // something else lives there now
            }
        }
    }
}

// --- coordinated reward lines ------------------------------------------------------------

// A child's value in a per-policy statistic (a mapping by policy id); None
// where the statistic or the child's entry is missing.
inline py::object policy_value(py::handle stat, py::handle policy_id) {
    if (!PyDict_Check(stat.ptr()) && !py::hasattr(stat, "get")) return py::none();
    return stat.attr("get")(policy_id, py::none());
}

// A number as the single-skill reward line writes it: rounded to three decimals,
// then shown with `spec`; anything else (a missing value) in its plain form.
inline std::string line_number(py::handle value, const char *spec) {
    if (PyBool_Check(value.ptr()) ||
        !py::isinstance(value, py::module_::import("numbers").attr("Real")))
        return text(value);
    return orvanta::format(orvanta::round(value, 3), spec);
}

// One line per child, in the children's order, with RLlib's per-policy
// statistics looked up by policy id: `children` lists the children,
// `policy_id` gives a child's policy id and `label` the text shown for it.
// A set's children are skills, named as such; a population's entries are not,
// so with `tag_skill` each line names the coordinated skill before the entry,
// as the population's other lines do.
template <class PolicyId, class Label>
void print_coordinated_rewards(py::handle trainer, py::handle logger, py::handle train_results, py::handle skill_type,
                               py::handle cycle_total, py::handle cycle_curr, py::handle time_taken,
                               py::handle placeholder_source, py::handle children, PolicyId policy_id, Label label,
                               bool tag_skill) {
    py::list placeholder;
    for (py::ssize_t i = 0, n = py::len(placeholder_source); i < n; ++i) placeholder.append(py::none());
    py::object get = train_results.attr("get");
    py::object len_mean = get("episode_len_mean", placeholder);
    py::object count = get("episodes_this_iter", placeholder);
    py::object mins = get("policy_reward_min", py::none());
    py::object maxs = get("policy_reward_max", py::none());
    py::object means = get("policy_reward_mean", py::none());

    const std::string cycle = checkpoint_curriculum::cycle_label(
        trainer, (py::reinterpret_borrow<py::object>(cycle_curr) + py::int_(1)).cast<long long>(), cycle_total, true,
        true);
    const std::string tail = " | Episode Count: " + text(count) + " | Length Mean: " + line_number(len_mean, ".2f");
    std::string tag = "[" + text(skill_type) + "][";
    if (tag_skill) tag += text(trainer.attr("skill").attr("get_name")()) + "][";
    for (py::handle child : children) {
        py::object id = policy_id(child);
        std::string line = tag + label(child) + "] Training (" + cycle +
                           "): \u0394t: " + line_number(time_taken, ".2f") +
                           "s | Reward Mean: " + line_number(policy_value(means, id), ".3f") +
                           " | Max: " + line_number(policy_value(maxs, id), ".3f") +
                           " | Min: " + line_number(policy_value(mins, id), ".3f") + tail;
        logger.attr("info")(line);
    }
}

}  // namespace tutor
