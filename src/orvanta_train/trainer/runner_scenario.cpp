// The scenario sync of environment runners (see runner_scenario.hpp).
#include "runner_scenario.hpp"

namespace runner_scenario {

// Run in a recreated runner: its environments were built from the skill as it
// was when the algorithm was built (the first scenario); they move to the
// driver's scenario `index`. An environment already there (one that stayed,
// or was further on) keeps its simulator's scenario and episodes. The
// environment moves its copy of the skill once its simulator took the
// scenario, and keeps a failure for the driver; an environment that is not
// ours is left as it is. One that moved counts its successes afresh, as the
// curriculum's move does: those it had were on the scenario it left.
void take_scenario_env(py::object env, long index) {
    if (py::hasattr(env, "move_to_scenario") && orvanta::truthy(env.attr("move_to_scenario")(index)))
        env.attr("reset_success_rate")();
}

void take_scenario(py::object runner, py::object index) {
    orvanta::check_exact_int(index, "index");
    // A function that pickles: a remote sub-environment runs it in its actor.
    runner.attr("foreach_env")(ORVANTA_IMPORT("functools", "partial")(
        py::module_::import("orvanta_train.trainer.tutor_hooks").attr("_take_scenario_env"),
        py::arg("index") = index));
}

// Run in each runner in service before a retry: the driver's state (`state`,
// a reference to it), and then its scenario `index`.
void sync_runner(py::object runner, py::object state, py::object index) {
    orvanta::check_exact_int(index, "index");
    runner.attr("set_state")(py::module_::import("ray").attr("get")(state));
    take_scenario(runner, index);
}

// Run in a runner the driver found rebuilt by Ray: unless it has taken the
// driver's state since (RLlib restored it), it takes the state and scenario.
// (its id, whether it took them).
py::tuple sync_rebuilt_runner(py::object runner, py::object state, py::object index) {
    py::object known = py::getattr(runner, "needs_driver_state", py::none());
    const bool needs = known.is_none() || orvanta::truthy(known);
    if (needs) sync_runner(runner, state, index);
    return py::make_tuple(runner.attr("worker_index"), needs);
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

}  // namespace runner_scenario
