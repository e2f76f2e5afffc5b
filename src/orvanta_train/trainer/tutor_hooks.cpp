// OrvantaCallbacks: the RLlib callbacks of every algorithm the skill trainers
// build. RLlib makes one instance in the driver and one in each environment
// runner; each forwards step counts to the shared named MetricsActor and, in
// the driver, training and evaluation results to the telemetry historian, and
// moves recreated runners to the driver's scenario (runner_scenario). In the
// runners they also refuse a batch whose columns disagree in length.
//
// No hook waits on the actor: every remote call is submitted and its result
// reference dropped, so counting never slows sampling down. Nor is the actor
// called per episode: Ray's state server keeps a record of every actor call,
// so a runner adds up its episodes' steps and sends them once per sample.
//
// OrvantaRolloutWorker: RLlib's rollout worker, whose state can be set again
// while it samples without breaking the episodes it is in, and which does not
// sample after Ray rebuilt its process until the driver has set its state.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "orvanta/bridge.hpp"
#include "runner_scenario.hpp"

namespace py = pybind11;

namespace {

py::handle OrvantaCallbacks;
py::handle OrvantaRolloutWorker;
py::handle RunnerNotRestored;
py::handle g_module;  // this module; set once at import

py::object runner_logger() { return g_module.attr("logger"); }

py::handle metrics_actor_cls() { return ORVANTA_IMPORT("orvanta_train.actor.tally_hub", "MetricsActor"); }
py::handle default_callbacks_cls() { return ORVANTA_IMPORT("ray.rllib.algorithms.callbacks", "DefaultCallbacks"); }
py::handle override_marker() { return ORVANTA_IMPORT("ray.rllib.utils.annotations", "override"); }
py::handle telemetry_historian() { return ORVANTA_IMPORT("orvanta_core.telemetry", "telemetry_historian"); }

// Submits `handle.<method>.remote(args...)` and drops the result reference.
template <class... Args>
void send(py::handle hub, py::handle method, Args &&...args) {
    hub.attr(method).attr(ORVANTA_ID(remote))(std::forward<Args>(args)...);
}

void sink_result(const char *category_sub, py::handle result) {
    py::dict data;
    data["result"] = result;  // RLlib's mapping itself, not a copy
    telemetry_historian().attr(ORVANTA_ID(sink))(py::arg("category") = "training_result",
                                                py::arg("category_sub") = category_sub, py::arg("data") = data);
}

// Agent steps of a finished episode. The old-stack episode (EpisodeV2) keeps
// them in `total_agent_steps`; the episodes of the new env runners
// (SingleAgentEpisode, MultiAgentEpisode) have no such attribute and report
// them through `agent_steps()` instead.
py::object episode_agent_steps(py::handle episode) {
    PyObject *steps = PyObject_GetAttr(episode.ptr(), ORVANTA_ID(total_agent_steps).ptr());
    if (steps) return py::reinterpret_steal<py::object>(steps);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyObject *counter = PyObject_GetAttr(episode.ptr(), ORVANTA_ID(agent_steps).ptr());
    if (!counter) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        orvanta::raise(PyExc_TypeError,
                       "Argument 'episode' has incorrect type (expected an episode with 'total_agent_steps' or "
                       "'agent_steps()', or the exception of a failed sub-environment, got " +
                           orvanta::type_name(episode) + ")");
    }
    return py::reinterpret_steal<py::object>(counter)();
}

// --- batches whose columns disagree -------------------------------------------------

// Columns that hold one row per sequence, not per step.
bool per_sequence(const std::string &column) {
    return column == "seq_lens" || column.rfind("state_in", 0) == 0 || column.rfind("state_out", 0) == 0;
}

// The rows of every leaf of `value` (a column, or a nested column such as a
// dict observation), by dotted path; leaves without a length are skipped.
void leaf_rows(py::handle value, const std::string &path, std::vector<std::pair<std::string, long>> &out) {
    if (PyDict_Check(value.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(value))
            leaf_rows(item.second, path + "." + orvanta::str(item.first), out);
        return;
    }
    if (PyTuple_Check(value.ptr())) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(value);
        for (size_t i = 0; i < t.size(); ++i) leaf_rows(t[i], path + "[" + std::to_string(i) + "]", out);
        return;
    }
    py::object shape = py::getattr(value, "shape", py::none());
    if (!shape.is_none()) {
        if (py::len(shape) == 0) return;  // a scalar: no rows
        out.emplace_back(path, py::reinterpret_borrow<py::tuple>(shape)[0].cast<long>());
        return;
    }
    if (PyList_Check(value.ptr())) out.emplace_back(path, static_cast<long>(PyList_GET_SIZE(value.ptr())));
}

// Raises a ValueError naming the columns of one policy's batch whose rows
// differ from the rest (the most common count): such a batch would reach the
// learner misaligned, rows of one step paired with another's.
void check_columns(py::handle batch, const std::string &where) {
    std::vector<std::pair<std::string, long>> rows;
    for (auto item : py::reinterpret_borrow<py::dict>(batch)) {
        std::string column = orvanta::str(item.first);
        if (!per_sequence(column)) leaf_rows(item.second, column, rows);
    }
    std::map<long, int> counts;
    for (auto &r : rows) ++counts[r.second];
    if (counts.size() <= 1) return;
    long common = 0;
    int most = 0;
    for (auto &[n, k] : counts)
        if (k > most) common = n, most = k;
    auto rows_text = [](long n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); };
    std::string odd;
    for (auto &r : rows)
        if (r.second != common) odd += (odd.empty() ? "" : ", ") + r.first + " (" + rows_text(r.second) + ")";
    orvanta::raise(PyExc_ValueError, "Refusing a sample batch " + where + " whose columns disagree in length: " +
                                         odd + " against " + rows_text(common) +
                                         " in every other column. An episode was recorded with steps missing "
                                         "from some columns; it must not reach the learner.");
}

// A SampleBatch, or a MultiAgentBatch policy by policy (the new env runners'
// episodes are not batches yet).
void check_batch(py::handle samples, const std::string &where) {
    py::object policies = py::getattr(samples, "policy_batches", py::none());
    if (policies.is_none()) {
        if (PyDict_Check(samples.ptr())) check_columns(samples, where);
        return;
    }
    for (auto item : py::reinterpret_borrow<py::dict>(policies))
        check_columns(item.second, where + " for policy '" + orvanta::str(item.first) + "'");
}

// --- construction ---------------------------------------------------------------

void callbacks_init(py::object self) {
    orvanta::super(OrvantaCallbacks, self).attr("__init__")();
    self.attr("tally_hub") = metrics_actor_cls().attr("get_or_create")();
    self.attr("episode_steps") = py::int_(0);
}

// Sends the steps of the episodes ended since the last call, if any.
void send_episode_steps(py::handle self) {
    py::object pending = py::getattr(self, "episode_steps", py::int_(0));
    if (!orvanta::truthy(pending)) return;
    self.attr("episode_steps") = py::int_(0);
    send(self.attr(ORVANTA_ID(tally_hub)), ORVANTA_ID(add_steps_collected), pending);
}

// --- hooks ----------------------------------------------------------------------------

void on_algorithm_init(py::object self, py::object algorithm, py::kwargs) {
    py::object hub = self.attr(ORVANTA_ID(tally_hub));
    // One process's calls reach the actor in order: the full reset lands
    // before the new target.
    send(hub, ORVANTA_ID(reset));
    // The batch as RLlib counts it: per learner (times the learners) where
    // the coordinated trainers set that, else the total.
    send(hub, ORVANTA_ID(set_steps_to_collect), algorithm.attr("config").attr("total_train_batch_size"));
}

void on_episode_end(py::object self, py::object episode, py::object /*worker*/, py::object /*env_runner*/,
                    py::object /*base_env*/, py::object /*env*/, py::object /*policies*/, py::object /*rl_module*/,
                    py::object env_index, py::kwargs) {
    orvanta::check_exact_int(env_index, "env_index");
    // A sub-environment that failed mid-episode: RLlib hands over its error in
    // place of the episode, whose steps it drops from the batch. None count.
    if (PyExceptionInstance_Check(episode.ptr())) return;
    py::object steps = episode_agent_steps(episode);
    self.attr("episode_steps") = py::getattr(self, "episode_steps", py::int_(0)) + steps;
}

void on_sample_end(py::object self, py::object /*env_runner*/, py::object samples, py::object /*worker*/,
                   py::kwargs) {
    // One process's calls reach the actor in order: the sample's steps are
    // counted (and logged) before the count restarts.
    send_episode_steps(self);
    send(self.attr(ORVANTA_ID(tally_hub)), ORVANTA_ID(reset), "steps_collected");
    if (!samples.is_none()) check_batch(samples, "sampled by this environment runner");
}

// Each episode's piece, as postprocessing (advantages) leaves it, before it
// joins the runner's batch.
void on_postprocess_trajectory(py::object /*self*/, py::object /*worker*/, py::object episode, py::object agent_id,
                               py::object /*policy_id*/, py::object /*policies*/, py::object postprocessed_batch,
                               py::object /*original_batches*/, py::kwargs) {
    check_batch(postprocessed_batch, "of episode " + orvanta::str(py::getattr(episode, "episode_id", py::none())) +
                                         " (agent " + orvanta::str(agent_id) + ")");
}

void on_evaluate_end(py::object /*self*/, py::object /*algorithm*/, py::object evaluation_metrics, py::kwargs) {
    orvanta::check_exact_dict(evaluation_metrics, "evaluation_metrics");
    sink_result("evaluation_metrics", evaluation_metrics);
}

void on_train_result(py::object self, py::object /*algorithm*/, py::object result, py::kwargs) {
    orvanta::check_exact_dict(result, "result");
    sink_result("training_result", result);
    send(self.attr(ORVANTA_ID(tally_hub)), ORVANTA_ID(reset), "steps_collected");
}

// --- the rollout worker -------------------------------------------------------------

// RLlib sets a recreated runner's state from the driver's when it brings it
// back into service, and again after the next training iteration (its record
// of restored runners keeps the runner it just restored). Setting the state
// replaces the policy's connectors, and with them the last action and model
// outputs (value, log-probability) of every episode the runner is in: each
// such episode's next step would be recorded without them, one row short in
// those columns. Once the runner samples, its own connectors stay.
void runner_set_state(py::object self, py::object state) {
    // From now on this process samples with the driver's state.
    self.attr("needs_driver_state") = false;
    py::object sampler = py::getattr(self, "sampler", py::none());
    py::object runner = sampler.is_none() ? py::none() : py::getattr(sampler, "_env_runner_obj", py::none());
    py::object episodes = runner.is_none() ? py::none() : py::getattr(runner, "_active_episodes", py::none());
    py::object base = orvanta::super(OrvantaRolloutWorker, self);
    if (episodes.is_none() || !orvanta::truthy(episodes)) {
        base.attr("set_state")(state);
        return;
    }
    py::list kept;
    for (auto item : py::dict(self.attr("policy_map").attr("cache"))) {
        py::object policy = py::reinterpret_borrow<py::object>(item.second);
        kept.append(py::make_tuple(policy, policy.attr("agent_connectors"), policy.attr("action_connectors")));
    }
    base.attr("set_state")(state);
    for (py::handle entry : kept) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
        t[0].attr("agent_connectors") = t[1];
        t[0].attr("action_connectors") = t[2];
    }
}

// --- sub-environments that are actors of their own (remote_worker_envs) -------------------

// Where a runner keeps the scenario progress of its remote sub-environments
// (vector index -> (index, done)), in the context their actors are built
// with: a restarted one (a new actor, in a new process) reads it there and
// goes on from the scenario it had reached. The environment factory reads it.
constexpr const char *kReachedKey = "orvanta_reached";

// The scenario progress of an environment of this package; None for another.
py::object env_progress(py::handle env) {
    py::object options = py::getattr(env, "arena_options_orvanta", py::none());
    py::object skill = options.is_none() ? py::none() : py::getattr(options, "skill", py::none());
    if (skill.is_none()) return py::none();
    return py::make_tuple(skill.attr("get_scenarios_current_idx")(), skill.attr("is_done_training")());
}

// Run inside the actor of a remote sub-environment: RLlib's wrapper actors
// hold the environment as `env`. The environment's progress comes back with
// the answer.
py::object in_env_actor(py::object wrapper, py::object func, py::tuple args) {
    py::object env = wrapper.attr("env");
    py::object value = func(env, *args);
    return py::make_tuple(value, env_progress(env));
}

// `func(env, *extra(i))` for every sub-environment; a remote one runs it in its
// own actor, through the environment's own operations, so everything that
// reads or moves an environment (the skill copy-back, the scenario progress,
// RLlib's curriculum task and its get_task/set_task, a recreated runner's
// scenario) reaches it as it reaches a local one. RLlib itself would hand the
// function the actor handle. With `count`, the first `count` of them only.
template <class Extra>
py::list each_env(py::object self, py::object func, Extra extra, size_t count = SIZE_MAX) {
    py::object async_env = py::getattr(self, "async_env", py::none());
    py::list out;
    if (async_env.is_none()) return out;
    py::list envs(async_env.attr("get_sub_environments")());
    if (py::len(envs) == 0) {
        out.append(func(async_env, *extra(-1)));
        return out;
    }
    py::handle handle_cls = ORVANTA_IMPORT("ray.actor", "ActorHandle");
    py::handle call = ORVANTA_IMPORT("orvanta_train.trainer.tutor_hooks", "_in_env_actor");
    std::vector<std::pair<size_t, py::object>> pending;
    for (size_t i = 0; i < envs.size() && i < count; ++i) {
        py::tuple args = extra(static_cast<long>(i));
        if (py::isinstance(envs[i], handle_cls)) {
            pending.emplace_back(i, envs[i].attr("__ray_call__").attr("remote")(call, func, args));
            out.append(py::none());
        } else {
            out.append(func(envs[i], *args));
        }
    }
    if (!pending.empty()) {
        py::list refs;
        for (auto &p : pending) refs.append(p.second);
        py::list values(ORVANTA_IMPORT("ray", "get")(refs));
        py::object context = py::getattr(self, "env_context", py::none());
        py::object reached = context.is_none() ? py::none() : context.attr("setdefault")(kReachedKey, py::dict());
        for (size_t k = 0; k < pending.size(); ++k) {
            py::tuple answer = values[k];
            out[pending[k].first] = answer[0];
            if (!answer[1].is_none() && PyDict_Check(reached.ptr())) reached[py::int_(pending[k].first)] = answer[1];
        }
    }
    return out;
}

py::list runner_foreach_env(py::object self, py::object func) {
    return each_env(self, func, [](long) { return py::tuple(); });
}

py::list runner_foreach_env_with_context(py::object self, py::object func) {
    py::object ctx = self.attr("env_context");
    return each_env(self, func, [&](long i) {
        return py::make_tuple(i < 0 ? ctx : ctx.attr("copy_with_overrides")(py::arg("vector_index") = i));
    });
}

// Run in a runner: `func` of its first environment; None when it has none.
// The skill copy-back takes one environment's copy of the skill, not every one's.
py::object first_env_value(py::object runner, py::object func) {
    py::list values = each_env(runner, func, [](long) { return py::tuple(); }, 1);
    return py::len(values) == 0 ? py::none() : py::object(values[0]);
}

// A runner whose process Ray rebuilt (a kill, a lost node, Ray's memory
// monitor) holds the weights and scenario it was built with, not the
// driver's. When it died between two calls no call failed, so RLlib never
// took it out of service and will not restore it: it refuses to sample until
// the driver has set its state. The refusal is an actor error, as the lost
// process's would have been: RLlib takes the runner out of service, fills the
// batch from the others, and restores it (its state, the driver's scenario).
bool needs_driver_state(py::handle self) {
    py::object known = py::getattr(self, "needs_driver_state", py::none());
    if (!known.is_none()) return orvanta::truthy(known);
    const bool rebuilt = py::getattr(self, "worker_index", py::int_(0)).cast<long>() > 0 &&
                         orvanta::truthy(ORVANTA_IMPORT("orvanta_train.utils.ray_records", "rebuilt_here")());
    self.attr("needs_driver_state") = rebuilt;
    return rebuilt;
}

py::object runner_sample(py::object self, py::kwargs kwargs) {
    if (needs_driver_state(self)) {
        const std::string message =
            "Environment runner " + orvanta::str(self.attr("worker_index")) +
            " was rebuilt by Ray (its process was lost) and has not been given the driver's state: it does not "
            "sample with the weights and scenario it was built with, and waits for the driver to restore it";
        runner_logger().attr("warning")(message);
        PyErr_SetObject(RunnerNotRestored.ptr(), RunnerNotRestored(message).ptr());
        throw py::error_already_set();
    }
    return orvanta::super(OrvantaRolloutWorker, self).attr("sample")(**kwargs);
}

// The refusal, an actor error (RLlib's fault tolerance takes those for a lost
// runner) with its own message; pickled by reference with its message.
void not_restored_init(py::object self, py::object message) {
    orvanta::super(RunnerNotRestored, self).attr("__init__")();
    self.attr("error_msg") = message;
    self.attr("args") = py::make_tuple(message);
}

// RLlib summarizes a runner's first batch (`summarize` in RolloutWorker.sample,
// made whether or not its log line is shown) with the mean of every column:
// the logits the masking module sets to FLOAT_MIN overflow float32 there, and
// NumPy's warning about that figure reached the user's log. The runner's
// summaries are made with overflow ignored; the batch itself is untouched.
py::handle rllib_summarize;

py::object summarize_quietly(py::object batch) {
    py::object quiet = ORVANTA_IMPORT("numpy", "errstate")(py::arg("over") = "ignore");
    quiet.attr("__enter__")();
    py::object summary;
    try {
        summary = rllib_summarize(batch);
    } catch (...) {
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    return summary;
}

void quiet_runner_summaries(py::handle rollout_worker_module) {
    py::handle summarize = ORVANTA_IMPORT("ray.rllib.utils.debug", "summarize");
    // Already quiet, or not RLlib's own: left as it is.
    if (py::object(rollout_worker_module.attr("summarize")).ptr() != summarize.ptr()) return;
    rllib_summarize = summarize;
    rollout_worker_module.attr("summarize") =
        py::cpp_function(&summarize_quietly, py::name("summarize"), py::arg("obj"));
}

}  // namespace

PYBIND11_MODULE(tutor_hooks, m) {
    m.doc() = "RLlib callbacks that feed the metrics actor and the telemetry historian.";
    // All loaded now: anything missing fails this import, not the first hook.
    metrics_actor_cls();
    override_marker();
    telemetry_historian();
    py::handle base = default_callbacks_cls();

    const py::none none;
    orvanta::class_builder b(m, "OrvantaCallbacks", py::make_tuple(base));
    b.def("__init__", &callbacks_init, py::arg("self"))
        .def("on_algorithm_init", &on_algorithm_init, py::arg("self"), py::kw_only(), py::arg("algorithm"))
        .def("on_episode_end", &on_episode_end, py::arg("self"), py::kw_only(), py::arg("episode"),
             py::arg("worker") = none, py::arg("env_runner") = none, py::arg("base_env") = none,
             py::arg("env") = none, py::arg("policies") = none, py::arg("rl_module") = none, py::arg("env_index"))
        .def("on_sample_end", &on_sample_end, py::arg("self"), py::kw_only(), py::arg("env_runner") = none,
             py::arg("samples"), py::arg("worker") = none)
        .def("on_postprocess_trajectory", &on_postprocess_trajectory, py::arg("self"), py::kw_only(),
             py::arg("worker"), py::arg("episode"), py::arg("agent_id"), py::arg("policy_id"), py::arg("policies"),
             py::arg("postprocessed_batch"), py::arg("original_batches"))
        .def("on_evaluate_end", &on_evaluate_end, py::arg("self"), py::kw_only(), py::arg("algorithm"),
             py::arg("evaluation_metrics"))
        .def("on_train_result", &on_train_result, py::arg("self"), py::kw_only(), py::arg("algorithm"),
             py::arg("result"))
        .def("on_workers_recreated", &runner_scenario::on_workers_recreated, py::arg("self"), py::kw_only(), py::arg("algorithm"),
             py::arg("worker_set"), py::arg("worker_ids"), py::arg("is_evaluation"));
    py::object cls = b.finish();

    // RLlib's override marker: fails the import if a hook name drifts from the base's.
    py::object marker = override_marker()(base);
    for (const char *hook : {"on_algorithm_init", "on_episode_end", "on_sample_end", "on_postprocess_trajectory",
                             "on_evaluate_end", "on_train_result", "on_workers_recreated"})
        marker(cls.attr(hook));
    OrvantaCallbacks = cls.release();

    // The runners' side of the scenario sync (runner_scenario), which the driver
    // calls through this module by these names.
    m.attr("_take_scenario_env") = orvanta::python_forwarder(
        py::cpp_function(&runner_scenario::take_scenario_env, py::name("_take_scenario_env"), py::arg("env"),
                         py::arg("index")),
        "_take_scenario_env", "_take_scenario_env", m.attr("__name__"), false, {"env", "index"});
    m.attr("_take_scenario") = orvanta::python_forwarder(
        py::cpp_function(&runner_scenario::take_scenario, py::name("_take_scenario"), py::arg("runner"),
                         py::arg("index")),
        "_take_scenario", "_take_scenario", m.attr("__name__"), false, {"runner", "index"});
    m.attr("_sync_runner") = orvanta::python_forwarder(
        py::cpp_function(&runner_scenario::sync_runner, py::name("_sync_runner"), py::arg("runner"),
                         py::arg("state"), py::arg("index")),
        "_sync_runner", "_sync_runner", m.attr("__name__"), false, {"runner", "state", "index"});
    m.attr("_sync_rebuilt_runner") = orvanta::python_forwarder(
        py::cpp_function(&runner_scenario::sync_rebuilt_runner, py::name("_sync_rebuilt_runner"),
                         py::arg("runner"), py::arg("state"), py::arg("index")),
        "_sync_rebuilt_runner", "_sync_rebuilt_runner", m.attr("__name__"), false, {"runner", "state", "index"});

    orvanta::class_builder e(m, "RunnerNotRestored",
                             py::make_tuple(py::module_::import("ray.exceptions").attr("RayActorError")));
    e.def("__init__", &not_restored_init, py::arg("self"), py::arg("message"));
    RunnerNotRestored = e.finish().release();
    m.attr("logger") = py::module_::import("orvanta_core.utils.logger_util").attr("get_logger")(m.attr("__name__"));
    g_module = m;

    py::module_ rollout_worker_module = py::module_::import("ray.rllib.evaluation.rollout_worker");
    quiet_runner_summaries(rollout_worker_module);
    py::object rollout_worker = rollout_worker_module.attr("RolloutWorker");
    orvanta::class_builder w(m, "OrvantaRolloutWorker", py::make_tuple(rollout_worker));
    w.python_functions()
        .def("set_state", &runner_set_state, py::arg("self"), py::arg("state"))
        .def("sample", &runner_sample, py::arg("self"))
        .def("foreach_env", &runner_foreach_env, py::arg("self"), py::arg("func"))
        .def("foreach_env_with_context", &runner_foreach_env_with_context, py::arg("self"), py::arg("func"));
    py::object worker_cls = w.finish();
    for (const char *name : {"set_state", "sample", "foreach_env", "foreach_env_with_context"})
        override_marker()(rollout_worker)(worker_cls.attr(name));
    m.attr("_in_env_actor") = orvanta::python_forwarder(
        py::cpp_function(&in_env_actor, py::name("_in_env_actor"), py::arg("wrapper"), py::arg("func"),
                         py::arg("args")),
        "_in_env_actor", "_in_env_actor", m.attr("__name__"), false, {"wrapper", "func", "args"});
    m.attr("_first_env_value") = orvanta::python_forwarder(
        py::cpp_function(&first_env_value, py::name("_first_env_value"), py::arg("runner"), py::arg("func")),
        "_first_env_value", "_first_env_value", m.attr("__name__"), false, {"runner", "func"});
    OrvantaRolloutWorker = worker_cls.release();
}
