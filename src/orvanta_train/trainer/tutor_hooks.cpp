// OrvantaCallbacks: the RLlib callbacks of every algorithm the skill trainers
// build. RLlib makes one instance in the driver and one in each environment
// runner; each forwards step counts to the shared named MetricsActor and, in
// the driver, training and evaluation results to the telemetry historian, and
// moves recreated runners to the driver's scenario.
//
// No hook waits on the actor: every remote call is submitted and its result
// reference dropped, so counting never slows sampling down.
#include "orvanta/bridge.hpp"

namespace py = pybind11;

namespace {

py::handle OrvantaCallbacks;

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

// --- construction ---------------------------------------------------------------

void callbacks_init(py::object self) {
    orvanta::super(OrvantaCallbacks, self).attr("__init__")();
    self.attr("tally_hub") = metrics_actor_cls().attr("get_or_create")();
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
    py::object hub = self.attr(ORVANTA_ID(tally_hub));
    send(hub, ORVANTA_ID(add_steps_collected), episode_agent_steps(episode));
}

void on_sample_end(py::object self, py::object /*env_runner*/, py::object /*samples*/, py::object /*worker*/,
                   py::kwargs) {
    send(self.attr(ORVANTA_ID(tally_hub)), ORVANTA_ID(reset), "steps_collected");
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

// --- runners built after training began ------------------------------------------------

// Run in a recreated runner: its environments were built from the skill as it
// was when the algorithm was built (the first scenario); they move to the
// driver's scenario `index`. An environment without the skill (not ours) is
// left as it is.
void take_scenario_env(py::handle env, long index) {
    py::object options = py::getattr(env, "arena_options_orvanta", py::none());
    py::object skill = options.is_none() ? py::none() : py::getattr(options, "skill", py::none());
    if (skill.is_none()) return;
    for (long at = skill.attr("get_scenarios_current_idx")().cast<long>(); at < index;) {
        skill.attr("move_to_next_scenario")();
        long next = skill.attr("get_scenarios_current_idx")().cast<long>();
        if (next == at) break;  // the last scenario
        at = next;
    }
    if (py::hasattr(env, "set_task")) {
        py::object scenario = skill.attr("get_current_scenario")();
        if (!scenario.is_none()) env.attr("set_task")(scenario);
    }
}

void take_scenario(py::object runner, py::object index) {
    orvanta::check_exact_int(index, "index");
    const long at = index.cast<long>();
    runner.attr("foreach_env")(py::cpp_function([at](py::handle env) { take_scenario_env(env, at); }));
}

// In the driver, after RLlib has recreated and restored runners (after an
// iteration, or before a retry): they take the scenario of the driver's skill
// (`driver_skill`, set by the skill trainer once the algorithm is built), as
// the runners that stayed have it. RLlib's own sync of the runner state holds
// the weights, not the environments' curriculum.
void on_workers_recreated(py::object self, py::object algorithm, py::object worker_set, py::object worker_ids,
                          py::object is_evaluation, py::kwargs) {
    py::object skill = py::getattr(self, "driver_skill", py::none());
    if (skill.is_none() || orvanta::truthy(is_evaluation) || py::len(worker_ids) == 0) return;
    py::object index = skill.attr("get_scenarios_current_idx")();
    if (index.cast<long>() <= 0) return;  // where a new runner starts anyway
    py::object take = ORVANTA_IMPORT("functools", "partial")(py::module_::import("orvanta_train.trainer.tutor_hooks")
                                                                  .attr("_take_scenario"),
                                                              py::arg("index") = index);
    // Bounded as RLlib bounds its own restore of these runners.
    py::object timeout = py::getattr(algorithm.attr("config"), "worker_restore_timeout_s", py::none());
    worker_set.attr("foreach_worker")(take, py::arg("local_worker") = false, py::arg("healthy_only") = false,
                                      py::arg("remote_worker_ids") = worker_ids,
                                      py::arg("timeout_seconds") = timeout);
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
        .def("on_evaluate_end", &on_evaluate_end, py::arg("self"), py::kw_only(), py::arg("algorithm"),
             py::arg("evaluation_metrics"))
        .def("on_train_result", &on_train_result, py::arg("self"), py::kw_only(), py::arg("algorithm"),
             py::arg("result"))
        .def("on_workers_recreated", &on_workers_recreated, py::arg("self"), py::kw_only(), py::arg("algorithm"),
             py::arg("worker_set"), py::arg("worker_ids"), py::arg("is_evaluation"));
    py::object cls = b.finish();

    // RLlib's override marker: fails the import if a hook name drifts from the base's.
    py::object marker = override_marker()(base);
    for (const char *hook :
         {"on_algorithm_init", "on_episode_end", "on_sample_end", "on_evaluate_end", "on_train_result",
          "on_workers_recreated"})
        marker(cls.attr(hook));
    OrvantaCallbacks = cls.release();
    m.attr("_take_scenario") = orvanta::python_forwarder(
        py::cpp_function(&take_scenario, py::name("_take_scenario"), py::arg("runner"), py::arg("index")),
        "_take_scenario", "_take_scenario", m.attr("__name__"), false, {"runner", "index"});
}
