// SkillTrainerBase: the training loop of one skill. Cycles with retries and
// sample-timeout growth, stop handling, one telemetry record per cycle, the
// reward-line hook, the curriculum task function and policy mapping handed to
// RLlib, the copy-back of the skill from the environment runners, and the
// export. Subclasses build the algorithm and export it. Lost runners are
// brought back by runner_recovery; what a scenario fault means is
// scenario_faults'; the save and the places a run trains into are
// ../checkpoint's (checkpoint_save, checkpoint_holds).
//
// Every method is a real Python function (a forwarder to the C++ code): RLlib
// pickles the bound task and mapping functions, with the trainer they are bound
// to, into every environment runner, and a bound pybind11 function cannot be
// pickled.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "orvanta/bridge.hpp"
#include "../checkpoint/checkpoint_curriculum.hpp"
#include "../checkpoint/checkpoint_place.hpp"
#include "../checkpoint/checkpoint_spaces.hpp"
#include "../checkpoint/checkpoint_holds.hpp"
#include "../checkpoint/checkpoint_save.hpp"
#include "runner_recovery.hpp"
#include "scenario_faults.hpp"
#include "../env/env_faults.hpp"

namespace py = pybind11;
using orvanta::truthy;
using runner_recovery::name_lost_runners;
using runner_recovery::restore_runners;
using runner_recovery::unwrap_error;

namespace {

// The bridge's, in place of the C library's raise(int).
using orvanta::raise;

constexpr long MAX_RETRIES = 3;
constexpr long VERY_NEGATIVE_REWARD = -1000;

const char *const NO_SAMPLES = "No samples returned from remote workers";
const char *const NO_STATE = "No state found in";

py::handle g_module;  // this module; set once at import, never released

// --- small helpers ----------------------------------------------------------------

// The module's logger, read on each use so a replaced `logger` is honoured.
py::object logger() { return g_module.attr("logger"); }
void log_info(const std::string &msg) { logger().attr("info")(msg); }
void log_warning(const std::string &msg) { logger().attr("warning")(msg); }

std::string text(py::handle o) { return orvanta::str(o); }
std::string class_name(py::handle o) {
    return py::type::handle_of(o).attr("__name__").cast<std::string>();
}

// A value that converts to a real number (an int included); anything else is
// refused with the message of the exact-type checks.
double check_real(py::handle obj, const char *name) {
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("Argument '") + name + "' has incorrect type (expected float, got " +
                                   orvanta::type_name(obj) + ")");
    }
    return v;
}

void check_step_args(py::handle skill_type, py::handle skill_name, py::handle cycle_total, py::handle cycle_curr) {
    orvanta::check_exact_str(skill_type, "skill_type");
    orvanta::check_exact_str(skill_name, "skill_name");
    orvanta::check_exact_int(cycle_total, "cycle_total");
    orvanta::check_exact_int(cycle_curr, "cycle_curr");
}

// "[<skill class>][<skill name>" : the messages go on with "]".
std::string skill_prefix(py::handle skill) {
    return "[" + class_name(skill) + "][" + text(skill.attr("get_name")());
}

py::object wall_clock() { return py::module_::import("time").attr("time")(); }

py::object not_provided() {
    return py::reinterpret_borrow<py::object>(ORVANTA_IMPORT("ray.rllib.utils.from_config", "NotProvided"));
}

// Options RLlib's builder should keep at its own default when unset.
py::object replace_unset(py::object cfg, const std::vector<const char *> &keys) {
    for (const char *key : keys) {
        py::object value;
        try {
            value = cfg.attr(key);
        } catch (py::error_already_set &e) {
            orvanta::rethrow_unless_ordinary(e);
            continue;
        }
        if (value.is_none()) py::setattr(cfg, key, not_provided());
    }
    return cfg;
}

// --- module function ----------------------------------------------------------------

// The coordinated trainers also hand RLlib a per-learner batch size.
py::object process_not_provided_values_fn(py::object cfg) {
    return replace_unset(cfg, {"train_batch_size", "replay_buffer_size", "grad_clip", "grad_clip_by",
                               "train_batch_size_per_learner", "learning_rate", "gamma"});
}

// --- construction -----------------------------------------------------------------

void trainer_init(py::object self, py::object agent, py::object skill, py::object config) {
    self.attr("skill") = skill;
    self.attr("agent") = agent;
    self.attr("config") = self.attr("skill").attr("skill_config").attr("model_copy")(py::arg("deep") = true);
    self.attr("train_step_running") = false;
    self.attr("trainer_config") = config;
    self.attr("is_running") = false;
    self.attr("stop_signal") = false;
    self.attr("algo") = py::none();
    self.attr("episode_reward_means") = py::list();
    self.attr("train_error") = py::none();
    self.attr("saved_cycle") = py::none();
}

// Copies of the trainer (the ones RLlib ships with the bound task and mapping
// functions, and its deep copies of the configuration) leave the algorithm
// behind: an Algorithm cannot be rebuilt from its pickled state, and nothing in
// a copy reads it.
py::object trainer_getstate(py::object self) {
    py::dict state = py::dict(self.attr("__dict__")).attr("copy")();
    if (state.contains("algo")) state["algo"] = py::none();
    if (state.contains("train_error")) state["train_error"] = py::none();
    return state;
}

// --- curriculum and policy mapping (run by RLlib in the environment runners) ----------

// Moves the environment to the next scenario once it has succeeded often
// enough; past the last, the skill is mastered. RLlib runs it inside its own
// foreach_env, where an error would take the runner out of service: the
// environment moves only once its simulator took the scenario, and keeps any
// failure for the driver (`scenario_fault`). The environment's own scenario
// is returned, so RLlib's set_task never runs.
py::object curriculum_fn_callback(py::object, py::object, py::object task_settable_env, py::object) {
    py::object env = task_settable_env;
    try {
        logger().attr("debug")("Checking if we move to the next scenario? (success rate: " +
                               text(env.attr("get_success_rate")()) + ")");
        if (env.attr("get_success_rate")() > py::int_(100)) {
            py::object skill = env.attr("arena_options_orvanta").attr("skill");
            const long next = skill.attr("get_scenarios_current_idx")().cast<long>() + 1;
            if (next >= static_cast<long>(py::len(skill.attr("get_scenarios")()))) {
                skill.attr("move_to_next_scenario")();  // past the last: mastered
                env.attr("reset_success_rate")();
            } else if (!py::hasattr(env, "move_to_scenario")) {
                // Another kind of environment: RLlib sets the returned task on it.
                skill.attr("move_to_next_scenario")();
                env.attr("reset_success_rate")();
                return skill.attr("get_current_scenario")();
            } else if (truthy(env.attr("move_to_scenario")(next))) {
                env.attr("reset_success_rate")();
            }
        }
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        py::setattr(env, "scenario_fault", e.value());
    }
    return env.attr("get_task")();
}

py::object policy_map_fn(py::object, py::object agent_id, py::object, py::kwargs) { return agent_id; }

// --- reward lines -----------------------------------------------------------------

void print_reward_skill(py::object, py::object, py::object skill_type, py::object skill_name,
                        py::object cycle_total, py::object cycle_curr, py::object time_taken) {
    check_step_args(skill_type, skill_name, cycle_total, cycle_curr);
    check_real(time_taken, "time_taken");
}

void print_reward(py::object self, py::object train_results, py::object skill_type, py::object skill_name,
                  py::object cycle_total, py::object cycle_curr, py::object time_taken) {
    check_step_args(skill_type, skill_name, cycle_total, cycle_curr);
    py::object rounded = orvanta::round(py::float_(check_real(time_taken, "time_taken")), 3);
    self.attr("_print_reward_skill")(train_results, skill_type, skill_name, cycle_total, cycle_curr, rounded);
}

// --- training step ------------------------------------------------------------------

// Grows the skill's own sample timeout by 10% after a sampling time-out. The
// running algorithm keeps its value; the next one built from the skill gets it.
void grow_sample_timeout(py::object self, const std::string &prefix) {
    py::object res = self.attr("skill").attr("skill_config").attr("resources");
    py::object current = res.attr("sample_timeout_s");
    if (current.is_none()) return;  // no timeout set: nothing to grow
    py::object grown = orvanta::round(current * py::float_(1.1), 3);
    log_warning(prefix + "] Cannot get sim samples quickly enough (rollout_fragment_length=" +
                text(res.attr("rollout_fragment_length")) + ", sample_timeout_s=" + text(current) +
                "). Increasing the `trainer.sample_timeout_s`: " + text(current) + " -> " + text(grown));
    res.attr("sample_timeout_s") = grown;
    py::object limit = res.attr("sample_timeout_s_max");
    if (!limit.is_none() && grown > limit) {
        raise(PyExc_Exception,
              prefix + "] Cannot get sim samples quickly enough (rollout_fragment_length=" +
                  text(res.attr("rollout_fragment_length")) + ", sample_timeout_s=" +
                  text(res.attr("sample_timeout_s")) +
                  "). Current sample timeout exceeds maximum specified value, either increase it through "
                  "`trainer.sample_timeout_s` and `trainer.sample_timeout_s_max` or reduce the samples gathered "
                  "through `trainer.rollout_fragment_length` and retry");
    }
}

// The cause of a failed cycle, from the errors of its attempts in order: the
// first fault of a simulator or of the skill's code, else the first error.
// Later attempts may only see the consequences of the first (a runner
// without samples, say). Runners lost attempt after attempt: the last
// attempt's count says how often.
py::object root_cause(py::list errors) {
    py::object first, lost;
    for (py::handle error : errors) {
        bool from_env = false;
        py::object root = unwrap_error(error, from_env);
        if (from_env) return root;
        if (!first) first = root;
        if (py::hasattr(root, "runners_lost")) lost = root;
    }
    if (first && lost && py::hasattr(first, "runners_lost")) return lost;
    return first ? first : py::none();
}

// The text of `cause` for the end of a message: its own, or, when it has
// none, its kind and that it said nothing (never an empty field).
std::string cause_text(py::handle cause, bool with_type) {
    const std::string said = text(cause);
    if (said.find_first_not_of(" \t\r\n") == std::string::npos)
        return orvanta::type_name(cause) + " (with no message)";
    return with_type ? orvanta::type_name(cause) + ": " + said : said;
}

// Halts the training in cycle `cycle_curr` for `cause`, keeping the last
// completed cycle; `failure`, the attempt's error, is the chained cause.
[[noreturn]] void halt_training(py::handle self, py::handle cause, py::handle failure, const std::string &prefix,
                                py::handle cycle_total, py::handle cycle_curr) {
    const std::string held = checkpoint_save::held(self);
    const std::string message =
        prefix + "] Training cycle " +
        checkpoint_curriculum::cycle_label(self, cycle_curr.cast<long long>() + 1, cycle_total, false, false) +
        " could not be completed (" + held + "): " + cause_text(cause, false);
    // A scenario's fault would meet a rerun as it met this run: its own text
    // says what to change, and no rerun is offered.
    const bool scenario = env_faults::is_scenario_fault(cause);
    py::object error = py::reinterpret_borrow<py::object>(PyExc_Exception)(
        scenario ? message : checkpoint_save::halting_message(self, message));
    error.attr("checkpoint_held") = held;
    error.attr("root_cause") = cause;  // what the run's halting error names as its cause
    self.attr("train_error") = cause;
    PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(failure).release().ptr());
    PyErr_SetObject(PyExc_Exception, error.ptr());
    throw py::error_already_set();
}

// An attempt that failed because the simulator manager is gone for good (Ray
// could not bring it back): no environment can get a simulator, so no later
// attempt could sample. The training halts at once, naming the manager and
// its node, with the last completed cycle kept.
void halt_if_manager_lost(py::handle self, py::handle algo, py::handle failure, const std::string &prefix,
                          py::handle cycle_total, py::handle cycle_curr) {
    py::object lost = ORVANTA_IMPORT("orvanta_train.env.arena_pool", "lost_manager_in")(failure, algo);
    if (lost.is_none()) return;
    halt_training(self, lost, failure, prefix, cycle_total, cycle_curr);
}

py::object train_step(py::object self, py::object algo, py::object skill_type, py::object skill_name,
                      py::object cycle_total, py::object cycle_curr) {
    check_step_args(skill_type, skill_name, cycle_total, cycle_curr);
    if (truthy(self.attr("stop_signal"))) return py::dict();

    self.attr("train_step_running") = true;
    py::object start = wall_clock();
    const std::string prefix = skill_prefix(self.attr("skill"));

    py::object result = py::none();
    py::list errors;  // of this cycle's attempts, in order
    long restored_before = 0, out_before = 0;
    auto halt = [&](py::handle cause, py::handle failure) {
        halt_training(self, cause, failure, prefix, cycle_total, cycle_curr);
    };
    // Named as the progress line names it ("Cycle 5, 1/2 of this run" in a resumed run).
    auto cycle_words = [&](bool completed) {
        const std::string label = checkpoint_curriculum::cycle_label(
            self, (cycle_curr + py::int_(1)).cast<long long>(), cycle_total, completed, true);
        return label.rfind("cycle ", 0) == 0 ? "C" + label.substr(1) : "Cycle " + label;
    };
    const std::string cycle = cycle_words(false);
    self.attr("_simulator_errors") = py::list();  // a halted cycle's are not said
    // The simulator's own errors in a row over every environment are this run's.
    if (cycle_curr.cast<long>() == 0) self.attr("_own_error_rows") = py::none();
    for (long retry_counter = 0; retry_counter < MAX_RETRIES; ++retry_counter) {
        std::string error;
        try {
            if (retry_counter > 0) restore_runners(algo, prefix);
            runner_recovery::restore_rebuilt_runners(algo, prefix);
            runner_recovery::refuse_short_batches(algo);
            runner_recovery::guard_runner_probes(algo);
            restored_before = runner_recovery::runners_restored(algo);
            out_before = runner_recovery::runners_out(algo);
            result = algo.attr("train")();
            py::object fault = scenario_faults::decide(self, algo, py::none(), prefix, cycle, halt);
            if (fault.is_none()) break;
            result = py::none();
            error = text(fault);
            errors.append(fault);
            self.attr("train_error") = root_cause(errors);
        } catch (py::error_already_set &e) {
            orvanta::rethrow_unless_ordinary(e);
            // A halt for a scenario fault ends the training here.
            if (py::hasattr(e.value(), "checkpoint_held")) throw;
            py::object failure = scenario_faults::decide(self, algo, e.value(), prefix, cycle, halt);
            if (failure.is_none()) failure = name_lost_runners(algo, e.value(), prefix);
            error = text(failure);
            errors.append(failure);
            self.attr("train_error") = root_cause(errors);
        }
        log_warning(prefix + "] An error occurred while training: " + error + " - retry counter " +
                    std::to_string(retry_counter) + " / " + std::to_string(MAX_RETRIES));
        halt_if_manager_lost(self, algo, errors[py::len(errors) - 1], prefix, cycle_total, cycle_curr);
        if (error.find(NO_SAMPLES) != std::string::npos || error.find(NO_STATE) != std::string::npos)
            grow_sample_timeout(self, prefix);
        if (retry_counter == MAX_RETRIES - 1) {
            scenario_faults::say(self, prefix, cycle_words(false));
            log_warning(prefix + "] Could not train after " + std::to_string(MAX_RETRIES) + " retries");
            return py::none();
        }
    }
    scenario_faults::say(self, prefix, cycle_words(true));
    self.attr("train_error") = py::none();

    py::object end = wall_clock();
    self.attr("train_step_running") = false;
    if (result.is_none()) raise(PyExc_Exception, prefix + "] Training result is None, something happened during training");

    // Callables and the environment configuration (skill, agent, options) make
    // the result heavy and unreadable in telemetry; blank them in the copy.
    py::object results = py::module_::import("copy").attr("copy")(result);
    py::object cfg = results[py::str("config")];
    for (const char *key : {"env_config", "env_task_fn", "torch_compile_learner_what_to_compile", "sample_collector",
                            "policy_mapping_fn", "callbacks"})
        cfg[py::str(key)] = py::none();

    // Runners lost during the attempt that trained took the episode figures
    // they held with them (RLlib collects them after the iteration): those out
    // of service now that were not before, and those lost and restored within
    // it. One lost in an earlier cycle and restored in this one is no loss of it.
    const long lost = std::max(0L, runner_recovery::runners_restored(algo) - restored_before +
                                       runner_recovery::runners_out(algo) - out_before);
    py::object episodes = results.attr("get")("episodes_this_iter", py::none());
    if (lost > 0 && !episodes.is_none() && episodes.cast<long>() == 0) {
        log_info("[" + text(skill_name) + "][" + text(skill_type) + "] Training (" +
                 checkpoint_curriculum::cycle_label(self, (cycle_curr + py::int_(1)).cast<long long>(), cycle_total,
                                                    true, true) +
                 "): \u0394t: " +
                 orvanta::format(end - start, ".2f") + "s | No episode figures: the episodes of this cycle (" +
                 text(results.attr("get")("num_env_steps_sampled_this_iter", py::str("?"))) +
                 " steps trained on) were lost with the " + std::to_string(lost) +
                 " environment runner(s) lost during it");
    } else {
        self.attr("_print_reward")(results, skill_type, skill_name, cycle_total, cycle_curr, end - start);
        if (lost > 0)
            log_info(prefix + "] The episode figures of cycle " +
                     checkpoint_curriculum::cycle_label(self, (cycle_curr + py::int_(1)).cast<long long>(),
                                                        cycle_total, true, false) +
                     " leave out any episodes of the " + std::to_string(lost) +
                     " environment runner(s) lost during it");
    }
    runner_recovery::name_ended_runners(algo, prefix);
    runner_recovery::name_unplaced_runners(algo, prefix);
    if (!PyDict_CheckExact(results.ptr()))
        raise(PyExc_TypeError, "Expected the training result copy to be a dict, got " + orvanta::type_name(results));
    return results;
}

// --- copy-back --------------------------------------------------------------------

py::object get_skill_from_env(py::object env) { return env.attr("arena_options_orvanta").attr("skill"); }

// Every environment holds a copy of the skill, each as large as the skill; the
// driver takes one: that of the first environment, of the local worker when it
// has environments, else of the first runner in service that answers.
py::object get_skill_from_workers(py::object self, py::object algo) {
    py::object workers = algo.attr("workers");
    py::object func = self.attr("get_skill_from_env");
    // Run in a runner, as its foreach_env reaches its environments.
    py::handle first_env_value = ORVANTA_IMPORT("orvanta_train.trainer.tutor_hooks", "_first_env_value");
    py::object local = workers.attr("local_worker")();
    if (!local.is_none()) {
        py::object skill = first_env_value(local, func);
        if (!skill.is_none()) return skill;
    }
    py::object fetch = ORVANTA_IMPORT("functools", "partial")(first_env_value, py::arg("func") = func);
    for (py::handle id : workers.attr("healthy_worker_ids")()) {
        py::list id_only;
        id_only.append(id);
        for (py::handle skill : workers.attr("foreach_worker")(fetch, py::arg("local_worker") = false,
                                                               py::arg("healthy_only") = true,
                                                               py::arg("remote_worker_ids") = id_only))
            if (!skill.is_none()) return py::reinterpret_borrow<py::object>(skill);
    }
    return py::none();
}

void stop(py::object self) { self.attr("stop_signal") = true; }

void update_skill_from_algo(py::object self, py::object, py::object skill) {
    py::object fetched = self.attr("get_skill_from_workers")(self.attr("algo"));
    skill.attr("update")(fetched);
}

// --- reward trend -------------------------------------------------------------------

void process_reward_mean(py::object self, py::object mean) {
    double value = check_real(mean, "mean");
    py::list means = self.attr("episode_reward_means");
    means.append(py::float_(value));
    if (value <= static_cast<double>(VERY_NEGATIVE_REWARD))
        log_warning("Mean reward is very negative, consider a different reward function");
    py::ssize_t n = py::len(means);
    if (n <= 20) return;
    py::object prior = py::list(means[py::slice(0, n - 10, 1)]);
    py::object recent = py::list(means[py::slice(n - 10, n, 1)]);
    py::object prior_mean = py::module_::import("numpy").attr("mean")(prior);
    py::tuple test = py::module_::import("scipy.stats").attr("ttest_1samp")(recent, prior_mean);
    py::object p_value = test[1];
    if (p_value > py::float_(0.05)) log_warning("Mean reward is not improving, consider a different reward function");
}

// --- abstract operations (not enforced: the base can be instantiated) -----------------

void abstract_noop(py::object) {}

// --- training loop ------------------------------------------------------------------

// The loop counts cycles in 64 bits; a larger count is refused up front, like
// a count of the wrong type, rather than once the algorithm is running.
py::object countable(py::handle skill, py::object cycles, const char *source) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(cycles.ptr(), &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0)
        raise(PyExc_ValueError, skill_prefix(skill) + "] Training cycle count out of range: " + text(cycles) + " from " +
                                    source + " (expected at most " + std::to_string(LLONG_MAX) + ")");
    return cycles;
}

py::object cycle_count(py::object self, py::object training_cycles) {
    if (!training_cycles.is_none()) orvanta::check_exact_int(training_cycles, "training_cycles");
    py::object skill = self.attr("skill");
    py::object option = skill.attr("skill_config").attr("learning").attr("training_cycles");
    if (option.is_none()) {
        // Refused before the algorithm is built: with no count the loop could
        // not start, and the algorithm's workers would be left running.
        if (training_cycles.is_none())
            raise(PyExc_TypeError, skill_prefix(skill) +
                                       "] No training cycle count: the argument 'training_cycles' is None and the "
                                       "option learning.training_cycles is unset (expected int)");
        return countable(skill, training_cycles, "the argument 'training_cycles'");
    }
    if (!PyLong_CheckExact(option.ptr()))
        raise(PyExc_TypeError, skill_prefix(skill) +
                                   "] Option learning.training_cycles has incorrect type (expected int, got " +
                                   orvanta::type_name(option) + ")");
    return countable(skill, option, "the option learning.training_cycles");
}

void inform_controllers(py::object self) {
    py::object agent = self.attr("agent");
    py::object skill = self.attr("skill");
    for (const char *collection : {"skills", "skill_selectors"}) {
        for (py::handle name : agent.attr(collection)) {
            py::object node = agent.attr("get_node_by_name")(name);
            if (truthy(node.attr("is_controller")())) node.attr("set_sim_sensor_space")(skill.attr("get_sim_sensor_space")());
        }
    }
}

// The scenario progress of the environments, as (index, done) pairs: run by
// RLlib in the environment runners.
py::object get_progress_from_env(py::object env) {
    py::object skill = env.attr("arena_options_orvanta").attr("skill");
    py::object unit = py::getattr(env, "drive_unit", py::none());
    // A coordinated skill's environment adds the steps its coach and its
    // members' teachers judged a success.
    if (!unit.is_none() && py::hasattr(unit, "coach"))
        return py::make_tuple(skill.attr("get_scenarios_current_idx")(), skill.attr("is_done_training")(),
                              py::getattr(unit, "coach_success_steps", py::int_(0)),
                              py::getattr(unit, "member_success_steps", py::int_(0)));
    return py::make_tuple(skill.attr("get_scenarios_current_idx")(), skill.attr("is_done_training")());
}

// Run after the driver's skill moved on: every environment behind it takes its
// scenario (`index`), so the next cycle samples the scenario in all of them,
// as it is recorded, and the simulator's own errors there are judged over
// all of its episodes. Environments sample unevenly (remote ones most of
// all) and so reach the curriculum's count in different cycles. One that
// cannot be moved keeps its fault for the driver, as the curriculum's do.
void move_environments_behind(py::handle self, py::handle algo, py::object index) {
    py::object take = ORVANTA_IMPORT("functools", "partial")(
        py::module_::import("orvanta_train.trainer.tutor_hooks").attr("_take_scenario"), py::arg("index") = index);
    py::object config = py::getattr(algo, "config", py::none());
    try {
        algo.attr("workers").attr("foreach_worker")(
            take, py::arg("local_worker") = true, py::arg("healthy_only") = true,
            py::arg("timeout_seconds") = py::getattr(config, "worker_restore_timeout_s", py::none()));
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        log_warning(skill_prefix(self.attr("skill")) + "] Could not move the environments to the scenario: " +
                    text(e.value()));
    }
}

// The curriculum moves the runners' copies of the skill; the driver's skill
// answers the mastery test and the telemetry, so it takes over the progress of
// the most advanced environment (the policy is one; environments only sample
// for it), and the environments behind follow it. It never moves back, e.g.
// to a recreated environment's first scenario.
// Each scenario it moves to is logged once, with the cycle (`cycle`, "k/N").
void update_progress_from_algo(py::object self, py::object algo, const std::string &cycle) {
    py::object per_runner;
    try {
        per_runner = algo.attr("workers").attr("foreach_env")(self.attr("get_progress_from_env"));
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        log_warning(skill_prefix(self.attr("skill")) + "] Could not read the scenario progress of the environments: " +
                    text(e.value()));
        return;
    }
    long best = -1;
    bool done = false;
    long coach_successes = 0, member_successes = 0;
    bool coordinated = false;
    for (py::handle envs : per_runner) {
        for (py::handle progress : envs) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(progress);
            best = std::max(best, pair[0].cast<long>());
            done = done || truthy(pair[1]);
            if (pair.size() == 4) {
                coordinated = true;
                coach_successes += pair[2].cast<long>();
                member_successes += pair[3].cast<long>();
            }
        }
    }
    if (coordinated) self.attr("success_steps") = py::make_tuple(coach_successes, member_successes);
    if (best < 0) return;  // no environment answered
    py::object skill = self.attr("skill");
    long idx = skill.attr("get_scenarios_current_idx")().cast<long>();
    const long was = idx;
    const long count = checkpoint_curriculum::scenario_count(skill);
    for (; idx < best; ++idx) {
        skill.attr("move_to_next_scenario")();
        const long now = skill.attr("get_scenarios_current_idx")().cast<long>();
        if (now == idx) break;  // the last scenario
        log_info(skill_prefix(skill) + "] Cycle " + cycle + ": the curriculum moves on to " +
                 checkpoint_curriculum::scenario_text(now, count));
    }
    // An environment that mastered the last scenario: the driver's skill
    // masters it the same way (moving past it), which is what its mastery
    // test answers; the `done_training` mark alone would not be mastery.
    if (done && !truthy(skill.attr("is_done_training")())) skill.attr("move_to_next_scenario")();
    if (!truthy(skill.attr("is_done_training")()) && skill.attr("get_scenarios_current_idx")().cast<long>() > was)
        move_environments_behind(self, algo, skill.attr("get_scenarios_current_idx")());
}

// Releases the algorithm's runners, environments and learners (and with the
// environments their simulators); a failure to do so is only logged.
void release_algo(py::handle algo, const std::string &prefix) {
    try {
        algo.attr("stop")();
        // RLlib's stop leaves remote learners running; a local one keeps the
        // weights readable (ONNX export, inspection).
        py::object learners = py::getattr(algo, "learner_group", py::none());
        if (!learners.is_none() && truthy(py::getattr(learners, "is_remote", py::bool_(false))))
            learners.attr("shutdown")();
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        log_warning(prefix + " Could not stop the algorithm: " + text(e.value()));
    }
}

// Cycles after which a coordinated skill whose coach has counted no success
// while its members' teachers did is told why its curriculum does not move.
constexpr long long COACH_HINT_CYCLES = 3;

// Only the coach's successes move a coordinated skill through its scenarios,
// and the SDK's coach counts none unless its hook is overridden: a coach that
// has counted none at all while the members' teachers report success is most
// likely that default, which the run would otherwise only show by never
// mastering a scenario.
void hint_silent_coach(py::object self, const std::string &prefix) {
    py::object steps = py::getattr(self, "success_steps", py::none());
    if (steps.is_none()) return;
    const long coach = steps[py::int_(0)].cast<long>(), members = steps[py::int_(1)].cast<long>();
    if (coach > 0 || members == 0) return;
    py::object skill = self.attr("skill");
    py::object coach_cls = py::getattr(skill, "get_impl_cls", py::none());
    std::string coach_name = coach_cls.is_none() ? "its coach" : text(coach_cls().attr("__name__"));
    log_warning(prefix + " The coach (" + coach_name + ") has counted no success in the skill's first cycles, while "
                "its members' teachers judged a success in " + std::to_string(members) +
                " steps: a coordinated skill moves on to its next scenario only on its coach's successes, and "
                "SkillCoach.compute_success_criteria returns False unless the coach overrides it. Override "
                "compute_success_criteria(sensors, action) in the coach (it gets every member's sensors) to say "
                "when the team has succeeded.");
}

// Run in each environment: the steps its teacher judged a success, without
// and with a termination; None for an environment that does not count them.
py::object success_tallies(py::object env) {
    py::object alone = py::getattr(env, "success_steps", py::none());
    py::object ended = py::getattr(env, "terminated_success_steps", py::none());
    if (!PyLong_Check(alone.ptr()) || !PyLong_Check(ended.ptr())) return py::none();
    return py::make_tuple(alone, ended);
}

// A success counts for the curriculum only without a termination on the same
// step (a step judged both counts as a failure), so a teacher that ends its
// episodes on success, as gym tasks do, never moves its skill on, and the
// run would show it only by never mastering a scenario. Told once, in the
// first cycle whose environments have counted successes, all of them with a
// termination; a success without one settles it the other way. Asked after
// each cycle until it is settled (`success_hint`).
void hint_success_with_termination(py::object self, const std::string &prefix, const std::string &cycle) {
    if (truthy(py::getattr(self, "success_hint", py::bool_(false)))) return;
    py::object skill = self.attr("skill");
    if (py::isinstance(skill, ORVANTA_IMPORT("orvanta_core.agent", "SkillCoordinatedSet")) ||
        py::isinstance(skill, ORVANTA_IMPORT("orvanta_core.agent", "SkillCoordinatedPopulation"))) {
        self.attr("success_hint") = true;  // the coach's successes move it (hint_silent_coach)
        return;
    }
    py::object per_runner;
    try {
        per_runner = self.attr("algo").attr("workers").attr("foreach_env")(g_module.attr("_success_tallies"));
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return;  // asked again after the next cycle
    }
    long long alone = 0, ended = 0;
    bool counted = false;
    for (py::handle envs : per_runner)
        for (py::handle tally : envs) {
            if (tally.is_none()) continue;
            counted = true;
            alone += tally[py::int_(0)].cast<long long>();
            ended += tally[py::int_(1)].cast<long long>();
        }
    if (!counted || alone > 0) {
        self.attr("success_hint") = true;
        return;
    }
    if (ended == 0) return;
    self.attr("success_hint") = true;
    py::object teacher = py::getattr(skill, "get_impl_cls", py::none());
    const std::string teacher_name = teacher.is_none() ? "" : text(teacher().attr("__name__")) + ", ";
    const long count = checkpoint_curriculum::scenario_count(skill);
    const std::string where =
        count > 0 ? " from " + checkpoint_curriculum::scenario_text(
                                   skill.attr("get_scenarios_current_idx")().cast<long>(), count)
                  : "";
    log_warning(prefix + " Cycle " + cycle + ": every success of the teacher (" + teacher_name +
                std::to_string(ended) + " steps) came with a termination, which counts as a failure for the "
                "curriculum: the skill does not move on" + where + ". A success ends the episode by itself: "
                "return False from compute_termination on the steps that succeed, and keep it for failures.");
}

// " (N in all)" after this run's count of cycles when the checkpoint it
// resumed from held some already: the count the algorithm (and so its next
// checkpoint) now has.
std::string in_all(py::handle self) {
    const long long before = checkpoint_curriculum::cycles_before(self);
    if (before <= 0) return "";
    const long long total = checkpoint_curriculum::algo_cycles(py::getattr(self, "algo", py::none()));
    if (total < 0) return "";
    return " (" + std::to_string(total) + " in all)";
}

void run_cycles(py::object self, py::object cycles, const std::string &prefix) {
    py::object skill = self.attr("skill");
    const std::string kind = class_name(skill);
    py::object name = skill.attr("get_name")();
    py::handle sink = ORVANTA_IMPORT("orvanta_core.telemetry", "telemetry_historian");
    const long long n = cycles.cast<long long>();
    py::str kind_py(kind);
    for (long long i = 0; i < n; ++i) {
        if (truthy(self.attr("stop_signal"))) break;
        checkpoint_save::stop_if_interrupted(self);  // no cycle starts after a stop request
        py::int_ cycle(i);
        py::object result = self.attr("train_step")(self.attr("algo"), kind_py, name, cycles, cycle);
        const std::string done_label = checkpoint_curriculum::cycle_label(self, i + 1, cycles, true, false);
        if (!result.is_none() && !truthy(self.attr("stop_signal")))
            update_progress_from_algo(self, self.attr("algo"), done_label);
        if (!result.is_none() && i + 1 == std::min(n, COACH_HINT_CYCLES)) hint_silent_coach(self, prefix);
        if (!result.is_none()) hint_success_with_termination(self, prefix, done_label);

        py::dict data;
        data["name"] = name;
        data["is_done"] = skill.attr("is_done_training")();
        data["cycle"] = cycle;
        data["cycle_total"] = cycles;
        data["result"] = result;
        data["scenario_idx"] = skill.attr("get_scenarios_current_idx")();
        sink.attr("sink")(py::arg("category") = "agent", py::arg("category_sub") = "skill-training-cycle",
                          py::arg("data") = data);

        if (result.is_none()) {
            log_warning("Training cycle could not be completed, aborting training...");
            py::object cause = self.attr("train_error");
            const std::string held = checkpoint_save::held(self);
            std::string message = prefix + " Training cycle " +
                                  checkpoint_curriculum::cycle_label(self, i + 1, cycles, false, false) +
                                  " could not be completed after " + std::to_string(MAX_RETRIES) + " attempts (" +
                                  held + ")";
            if (!cause.is_none()) message += ": " + cause_text(cause, true);
            py::object error =
                py::reinterpret_borrow<py::object>(PyExc_Exception)(checkpoint_save::halting_message(self, message));
            error.attr("checkpoint_held") = held;
            if (!cause.is_none()) {
                PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
                // What the run's halting error names as its cause.
                error.attr("root_cause") = cause;
            }
            PyErr_SetObject(PyExc_Exception, error.ptr());
            throw py::error_already_set();
        }
        if (truthy(skill.attr("is_done_training")())) {
            log_info(prefix + " has trained for " + std::to_string(i + 1) + " cycles" + in_all(self) +
                     " and has mastered every scenario!");
            self.attr("is_running") = false;
            break;
        }
        // A run that halts later keeps this cycle; the last one is saved by the
        // export that ends the training.
        if (i + 1 < n && py::len(result) > 0 && !truthy(self.attr("stop_signal"))) {
            checkpoint_save::save(self, true, logger());
            // What the checkpoint holds, counted as it counts (RLlib's count,
            // restored with it), and how many of those this run added.
            const long long before = checkpoint_curriculum::cycles_before(self);
            long long held = checkpoint_curriculum::algo_cycles(self.attr("algo"));
            if (held < 0 && __builtin_add_overflow(before, i + 1, &held)) held = i + 1;
            self.attr("saved_cycle") = py::make_tuple(py::int_(held), py::int_(held - before), cycles);
            checkpoint_save::stop_if_interrupted(self);
        }
    }
}

// Torch threads of the learner that runs in this process (no remote learners):
// as many as RLlib gives it CPUs (the larger of the learner's and the
// algorithm's share, as RLlib reserves them), not torch's default of every
// core. With the skills' small networks the extra threads only spin-wait for
// each other, against the rollout workers and simulators on the same cores.
// 0 when the learners are remote (Ray sizes their pools).
int local_learner_threads(py::handle self) {
    py::object resources = self.attr("config").attr("resources");
    if (resources.attr("learner_workers").cast<long>() > 0) return 0;
    double cpus = std::max(resources.attr("num_cpus_per_learner_worker").cast<double>(), 1.0);
    return static_cast<int>(std::ceil(cpus));
}

void train_skill(py::object self, py::object cycles);

void train(py::object self, py::object training_cycles) {
    py::object cycles = cycle_count(self, training_cycles);
    const int threads = local_learner_threads(self);
    py::handle torch_threads = ORVANTA_IMPORT("torch", "get_num_threads");
    py::handle set_torch_threads = ORVANTA_IMPORT("torch", "set_num_threads");
    const int before = torch_threads().cast<int>();
    const bool adjusted = threads > 0 && threads != before;
    if (adjusted) set_torch_threads(threads);
    try {
        train_skill(self, cycles);
    } catch (...) {
        // The caller's own setting, whatever ended the training; the error
        // that did is the one that leaves.
        if (adjusted) {
            try {
                set_torch_threads(before);
            } catch (py::error_already_set &) {
            }
        }
        throw;
    }
    if (adjusted) set_torch_threads(before);
}


void train_skill(py::object self, py::object cycles) {
    py::object skill = self.attr("skill");
    const std::string kind = class_name(skill);
    py::object name = skill.attr("get_name")();
    const std::string name_text = text(name);
    const std::string prefix = "[" + kind + "][" + name_text + "]";

    self.attr("train_error") = py::none();
    self.attr("saved_cycle") = py::none();
    self.attr("cycles_before") = py::none();
    std::string changed;
    if (checkpoint_save::mastered(self, changed)) {
        log_info(prefix + " mastered every scenario in its checkpoint: not trained again. To train it anyway, move "
                          "its checkpoint directory '" + text(checkpoint_place::location(skill)) +
                 "' away (or give the skill another checkpoint_directory)");
        self.attr("is_running") = false;
        return;
    }
    if (!changed.empty())
        log_info(prefix + " mastered every scenario in its checkpoint, but " + changed + ": trained again");
    self.attr("algo") = self.attr("create_or_restore_ray_algo")();
    // The count the checkpoint it resumed from holds: the lines of this run
    // count on from it, as the checkpoint and a rerun do.
    const long long before = checkpoint_curriculum::algo_cycles(self.attr("algo"));
    self.attr("cycles_before") = before < 0 ? py::object(py::none()) : py::object(py::int_(before));
    self.attr("is_running") = true;
    // Runners RLlib recreates take their scenario from this skill.
    py::object callbacks = py::getattr(self.attr("algo"), "callbacks", py::none());
    if (!callbacks.is_none()) py::setattr(callbacks, "driver_skill", skill);
    try {
        self.attr("update_skill_from_algo")(self.attr("algo"), skill);
        inform_controllers(self);
        const long long before_now = checkpoint_curriculum::cycles_before(self);
        log_info("[" + name_text + "] Training " + kind + " for " + text(cycles) + " cycles" +
                 (before_now > 0 ? " on top of the checkpoint's " + std::to_string(before_now) + " (cycles " +
                                       std::to_string(before_now + 1) + " to " +
                                       text(py::int_(before_now) + cycles) + ")"
                                 : std::string()) +
                 "...");
        run_cycles(self, cycles, prefix);
    } catch (py::error_already_set &e) {
        // Training that failed is neither marked done nor exported (now or at
        // shutdown), and leaves no runner behind. An interrupt is no failure:
        // the shutdown exports what was learnt; one that lands after a failed
        // attempt of a cycle (while its runners are rebuilt, say) leaves that
        // attempt's error as the one the export names.
        py::object attempt = self.attr("train_error");
        if (e.matches(PyExc_KeyboardInterrupt) && !attempt.is_none()) py::setattr(attempt, "cycle_interrupted", py::bool_(true));
        orvanta::rethrow_unless_ordinary(e);
        self.attr("train_error") = e.value();
        if (!py::hasattr(e.value(), "checkpoint_held") && !py::hasattr(e.value(), "checkpoint_place"))
            log_warning(checkpoint_save::halting_message(self, prefix + " Training halted: " + checkpoint_save::held(self)));
        if (!self.attr("algo").is_none()) release_algo(self.attr("algo"), prefix);
        throw;
    }

    if (!truthy(skill.attr("is_done_training")())) {
        log_warning(prefix + "[WARNING] has trained for " + text(cycles) + " cycles" +
                    in_all(self) + " but has not mastered every scenario!");
        skill.attr("done_training") = true;
    }
    if (truthy(self.attr("stop_signal"))) {
        self.attr("is_running") = false;
        log_warning(prefix + " training for '" + name_text + "' was stopped");
    }
    self.attr("is_running") = false;
    try {
        self.attr("export")();
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        self.attr("train_error") = e.value();
        release_algo(self.attr("algo"), prefix);
        throw;
    }
    // Not on to the next skill when the user's interrupt landed in the save.
    checkpoint_save::stop_if_interrupted(self);
    // The next skill starts on free CPUs and without this skill's simulators.
    release_algo(self.attr("algo"), prefix);
}

// --- checkpoint export ----------------------------------------------------------------
void export_algo(py::object self) {
    py::object algo = self.attr("algo");
    if (algo.is_none()) return;
    py::object skill = self.attr("skill");
    // A failed training keeps the checkpoint of its last completed cycle (or
    // the earlier one): the failed attempt's state is never saved.
    py::object failure = py::getattr(self, "train_error", py::none());
    if (!failure.is_none()) {
        if (py::hasattr(failure, "checkpoint_place"))
            log_warning(skill_prefix(skill) + "] Not saving the checkpoint again: " + text(failure));
        else if (py::hasattr(failure, "cycle_interrupted"))
            log_warning(skill_prefix(skill) + "] Not saving the state of the cycle the interrupt stopped after a failed "
                        "attempt (" + text(failure) + "): " + checkpoint_save::held(self));
        else if (env_faults::is_scenario_fault(failure) ||
                 env_faults::is_scenario_fault(py::getattr(failure, "root_cause", py::none())))
            // The halt said the fault at ERROR already (the run's halting
            // error names it as its root cause).
            log_warning(skill_prefix(skill) + "] Not saving the state of the failed training (the halt above says "
                        "why): " + checkpoint_save::held(self));
        else
            log_warning(skill_prefix(skill) + "] Not saving the state of the failed training (" + text(failure) +
                        "): " + checkpoint_save::held(self));
        return;
    }
    checkpoint_save::save(self, false, logger());
    // What the checkpoint holds now, as the saves after each cycle record it
    // (an export after an interrupt saves the cycles trained since).
    const long long held = checkpoint_curriculum::algo_cycles(algo);
    if (held >= 0) {
        py::object saved = py::getattr(self, "saved_cycle", py::none());
        self.attr("saved_cycle") = py::make_tuple(
            py::int_(held), py::int_(held - checkpoint_curriculum::cycles_before(self)),
            saved.is_none() ? py::object(py::none()) : py::object(py::reinterpret_borrow<py::tuple>(saved)[2]));
    }
}

// What the skill's checkpoint holds after this run's saves, in a line.
py::str checkpoint_held(py::object trainer) { return py::str(checkpoint_save::held(trainer)); }

// The directory where `skill`'s checkpoint lives (see checkpoint_place.hpp).
py::object skill_checkpoint_directory(py::object skill) { return checkpoint_place::location(skill); }

// Spaces a process that never connected a simulator takes from the checkpoints.
void restore_agent_spaces(py::object agent) { checkpoint_place::restore_spaces(agent); }


// Names that would leave the checkpoint directory, or places a file takes (checkpoint_holds).
void check_agent_paths(py::object agent) { checkpoint_holds::check_paths(agent); }
void check_training_places(py::object agent) { checkpoint_holds::check_nested(agent); }

// Before a run starts anything, its checkpoint places are held (checkpoint_holds).
void hold_checkpoint_places(py::object agent) { checkpoint_holds::hold(agent, checkpoint_holds::saving_nodes(agent)); }
void release_checkpoint_places() { checkpoint_holds::release(); }

// --- unset option values (single-skill trainer) ------------------------------------

py::object process_not_provided_values_method(py::object, py::object cfg) {
    return replace_unset(cfg, {"train_batch_size", "replay_buffer_size", "grad_clip", "grad_clip_by",
                               "learning_rate", "gamma"});
}

// --- class assembly -----------------------------------------------------------------

struct methods {
    orvanta::class_builder &b;
    py::object abstractmethod = py::module_::import("abc").attr("abstractmethod");

    py::object forwarder(const char *name, py::cpp_function impl, std::vector<std::string> params) {
        return orvanta::python_forwarder(impl, name, b.qualname(name), b.module_name(), false, params);
    }
    methods &def(const char *name, py::cpp_function impl, std::vector<std::string> params) {
        b.attr(name, forwarder(name, std::move(impl), std::move(params)));
        return *this;
    }
    methods &def_abstract(const char *name, py::cpp_function impl) {
        b.attr(name, abstractmethod(forwarder(name, std::move(impl), {"self"})));
        return *this;
    }
    methods &def_static(const char *name, py::cpp_function impl, std::vector<std::string> params) {
        b.attr(name, py::module_::import("builtins").attr("staticmethod")(forwarder(name, std::move(impl), params)));
        return *this;
    }
};

}  // namespace

PYBIND11_MODULE(tutor_core, m) {
    g_module = m;
    m.attr("logger") = py::module_::import("orvanta_core.utils.logger_util").attr("get_logger")(m.attr("__name__"));
    m.attr("VERY_NEGATIVE_REWARD") = VERY_NEGATIVE_REWARD;
    m.attr("MAX_RETRIES") = MAX_RETRIES;

    // Run by RLlib in the environment runners: `_exit_failed_runner`
    // (runner_recovery.cpp) and `_take_scenario_fault` (scenario_faults.cpp).
    runner_recovery::register_driver(m);
    scenario_faults::register_driver(m);
    m.attr("_success_tallies") = orvanta::python_forwarder(
        py::cpp_function(&success_tallies, py::name("_success_tallies"), py::arg("env")),
        "_success_tallies", "_success_tallies", m.attr("__name__"), false, {"env"});
    m.attr("process_not_provided_values") = orvanta::python_forwarder(
        py::cpp_function(&process_not_provided_values_fn, py::name("process_not_provided_values"), py::arg("cfg")),
        "process_not_provided_values", "process_not_provided_values", m.attr("__name__"), false, {"cfg"});

    m.attr("skill_checkpoint_directory") = orvanta::python_forwarder(
        py::cpp_function(&skill_checkpoint_directory, py::name("skill_checkpoint_directory"), py::arg("skill")),
        "skill_checkpoint_directory", "skill_checkpoint_directory", m.attr("__name__"), false, {"skill"});

    m.attr("check_agent_paths") = orvanta::python_forwarder(
        py::cpp_function(&check_agent_paths, py::name("check_agent_paths"), py::arg("agent")), "check_agent_paths",
        "check_agent_paths", m.attr("__name__"), false, {"agent"});

    m.attr("check_training_places") = orvanta::python_forwarder(
        py::cpp_function(&check_training_places, py::name("check_training_places"), py::arg("agent")),
        "check_training_places", "check_training_places", m.attr("__name__"), false, {"agent"});

    m.attr("hold_checkpoint_places") = orvanta::python_forwarder(
        py::cpp_function(&hold_checkpoint_places, py::name("hold_checkpoint_places"), py::arg("agent")),
        "hold_checkpoint_places", "hold_checkpoint_places", m.attr("__name__"), false, {"agent"});
    m.attr("release_checkpoint_places") = orvanta::python_forwarder(
        py::cpp_function(&release_checkpoint_places, py::name("release_checkpoint_places")),
        "release_checkpoint_places", "release_checkpoint_places", m.attr("__name__"), false, {});

    m.attr("checkpoint_held") = orvanta::python_forwarder(
        py::cpp_function(&checkpoint_held, py::name("checkpoint_held"), py::arg("trainer")),
        "checkpoint_held", "checkpoint_held", m.attr("__name__"), false, {"trainer"});

    m.attr("restore_agent_spaces") = orvanta::python_forwarder(
        py::cpp_function(&restore_agent_spaces, py::name("restore_agent_spaces"), py::arg("agent")),
        "restore_agent_spaces", "restore_agent_spaces", m.attr("__name__"), false, {"agent"});

    orvanta::class_builder b(m, "SkillTrainerBase");
    methods d{b};
    using py::arg;
    d.def("__init__", py::cpp_function(&trainer_init, py::name("init"), arg("self"), arg("agent"), arg("skill"), arg("config")),
          {"self", "agent", "skill", "config"})
        .def("__getstate__", py::cpp_function(&trainer_getstate, py::name("getstate"), arg("self")), {"self"})
        .def("curriculum_fn_callback",
             py::cpp_function(&curriculum_fn_callback, py::name("curriculum_fn_callback"), arg("self"),
                              arg("train_results"), arg("task_settable_env"), arg("env_ctx")),
             {"self", "train_results", "task_settable_env", "env_ctx"})
        .def("policy_map_fn",
             py::cpp_function(&policy_map_fn, py::name("policy_map_fn"), arg("self"), arg("agent_id"), arg("episode")),
             {"self", "agent_id", "episode", "**kwargs"})
        .def("_print_reward_skill",
             py::cpp_function(&print_reward_skill, py::name("_print_reward_skill"), arg("self"), arg("train_results"),
                              arg("skill_type"), arg("skill_name"), arg("cycle_total"), arg("cycle_curr"),
                              arg("time_taken")),
             {"self", "train_results", "skill_type", "skill_name", "cycle_total", "cycle_curr", "time_taken"})
        .def("_print_reward",
             py::cpp_function(&print_reward, py::name("_print_reward"), arg("self"), arg("train_results"),
                              arg("skill_type"), arg("skill_name"), arg("cycle_total"), arg("cycle_curr"),
                              arg("time_taken")),
             {"self", "train_results", "skill_type", "skill_name", "cycle_total", "cycle_curr", "time_taken"})
        .def("train_step",
             py::cpp_function(&train_step, py::name("train_step"), arg("self"), arg("algo"), arg("skill_type"),
                              arg("skill_name"), arg("cycle_total"), arg("cycle_curr")),
             {"self", "algo", "skill_type", "skill_name", "cycle_total", "cycle_curr"})
        .def_static("get_skill_from_env", py::cpp_function(&get_skill_from_env, py::name("get_skill_from_env"), arg("env")),
                    {"env"})
        .def_static("get_progress_from_env",
                    py::cpp_function(&get_progress_from_env, py::name("get_progress_from_env"), arg("env")), {"env"})
        .def("get_skill_from_workers",
             py::cpp_function(&get_skill_from_workers, py::name("get_skill_from_workers"), arg("self"), arg("algo")),
             {"self", "algo"})
        .def("stop", py::cpp_function(&stop, py::name("stop"), arg("self")), {"self"})
        .def("update_skill_from_algo",
             py::cpp_function(&update_skill_from_algo, py::name("update_skill_from_algo"), arg("self"), arg("algo"),
                              arg("skill")),
             {"self", "algo", "skill"})
        .def("process_reward_mean",
             py::cpp_function(&process_reward_mean, py::name("process_reward_mean"), arg("self"), arg("mean")),
             {"self", "mean"})
        .def_abstract("create_or_restore_ray_algo",
                      py::cpp_function(&abstract_noop, py::name("create_or_restore_ray_algo"), arg("self")))
        .def("train",
             py::cpp_function(&train, py::name("train"), arg("self"), arg("training_cycles") = py::int_(1000)),
             {"self", "training_cycles"})
        .def_abstract("export", py::cpp_function(&abstract_noop, py::name("export"), arg("self")))
        .def("export_algo", py::cpp_function(&export_algo, py::name("export_algo"), arg("self")), {"self"})
        .def_abstract("export_to_onnx", py::cpp_function(&abstract_noop, py::name("export_to_onnx"), arg("self")))
        .def("process_not_provided_values",
             py::cpp_function(&process_not_provided_values_method, py::name("process_not_provided_values"),
                              arg("self"), arg("cfg")),
             {"self", "cfg"});
    py::object cls = b.finish();

    // Show train's default in its signature (the forwarder's lists names only).
    py::object train_fn = cls.attr("train");
    py::object sig = py::module_::import("inspect").attr("signature")(train_fn);
    py::list params(sig.attr("parameters").attr("values")());
    params[1] = params[1].attr("replace")(py::arg("default") = 1000);
    train_fn.attr("__signature__") = sig.attr("replace")(py::arg("parameters") = params);
}
