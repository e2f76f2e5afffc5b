// EnvOrvantaMultiAgent: the RLlib environment of a coordinated set or population.
// All agents act in one simulator; RLlib sees one agent per child skill (set) or
// per member (population), and every value crosses as a mapping by agent id.
// Connection, spaces, warm-up, scenarios, rendering and closing are EnvOrvanta's;
// the step's request to the simulator takes EnvOrvanta's road (sim_road.hpp).
#include <string>
#include <vector>

#include "../drive_units/hook_checks.hpp"
#include "env_faults.hpp"
#include "orvanta/bridge.hpp"
#include "sim_road.hpp"

namespace py = pybind11;
using orvanta::task;
using orvanta::truthy;

namespace {

py::handle EnvOrvantaMultiAgent;  // the class as created; for super()
py::handle SkillCoordinatedPopulation;
py::handle telemetry_historian;

// Unpacks a result that must hold exactly `n` values (ValueError otherwise, as Python's
// own unpacking would say).
std::vector<py::object> unpack(py::handle result, size_t n) {
    std::vector<py::object> out;
    out.reserve(n);
    py::iterator it = py::iter(result);
    while (it != py::iterator::sentinel()) {
        if (out.size() == n) {
            orvanta::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        }
        out.push_back(py::reinterpret_borrow<py::object>(*it));
        ++it;
    }
    if (out.size() < n) {
        orvanta::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                             std::to_string(out.size()) + ")");
    }
    return out;
}

// A verdict mapping with Python bools for values, as RLlib wants them, whatever
// the coach's verdicts are made of.
py::dict as_bools(py::handle verdicts) {
    py::dict out;
    for (py::handle item : verdicts.attr("items")()) out[item[py::int_(0)]] = py::bool_(truthy(item[py::int_(1)]));
    return out;
}

// --- construction -----------------------------------------------------------------

void ma_init(py::object self, py::object run_id, py::object sim_mgr, py::object sim_id,
             py::object arena_options_orvanta) {
    py::object skill = arena_options_orvanta.attr("skill");
    self.attr("skill") = skill;
    // A population's simulator learns the size of every entry from its initialisation
    // values, which the client sends when the base constructor connects.
    if (py::isinstance(skill, SkillCoordinatedPopulation)) {
        py::dict counts;
        for (py::handle entry : skill.attr("get_skills")()) counts[entry.attr("get_name")()] = entry.attr("get_amount")();
        arena_options_orvanta.attr("trainer").attr("env").attr("init").attr("update")(counts);
    }
    py::set agent_ids;
    for (py::handle name : skill.attr("get_skill_names")()) agent_ids.add(name);
    // Before the base constructor, which blocks until the environment is initialised.
    self.attr("_agent_ids") = agent_ids;
    orvanta::super(EnvOrvantaMultiAgent, self).attr("__init__")(run_id, sim_mgr, sim_id, arena_options_orvanta);
    // Whether the spaces map agent ids to the agents' own spaces: RLlib's
    // environment checker would find out as it runs, and it does not run.
    self.attr("_obs_space_in_preferred_format") = self.attr("_check_if_obs_space_maps_agent_id_to_sub_space")();
    self.attr("_action_space_in_preferred_format") =
        self.attr("_check_if_action_space_maps_agent_id_to_sub_space")();
}

py::object get_skill(py::object self) { return self.attr("skill"); }

// --- reset --------------------------------------------------------------------------

task<py::object> ma_reset(py::object self, py::object seed, py::object options) {
    py::object base_reset = orvanta::super(EnvOrvantaMultiAgent, self).attr("_reset");
    py::object base_reset_call = base_reset(py::arg("seed") = seed, py::arg("options") = options);
    py::object result = co_await std::move(base_reset_call);
    std::vector<py::object> pair = unpack(result, 2);
    // RLlib wants infos by agent id; the simulator's own info is dropped.
    py::dict infos;
    for (py::handle agent_id : self.attr("_agent_ids")) infos[agent_id] = py::dict();
    ORVANTA_TEXT(all, "__all__");
    infos[all] = py::dict();
    self.attr(ORVANTA_ID(_last_obs)) = pair[0];
    co_return py::make_tuple(pair[0], infos);
}

// --- step ---------------------------------------------------------------------------

task<py::object> ma_step_body(py::object self, py::object action) {
    // The last episode's records, if still being made (rarely: only the call
    // right after an episode's end).
    if (!self.attr("_pending_episode_end").is_none()) {
        py::object settle_episode_end_call = self.attr("_settle_episode_end")();
        co_await std::move(settle_episode_end_call);
    }
    ORVANTA_TEXT(all, "__all__");
    py::object drive_unit = self.attr(ORVANTA_ID(drive_unit));

    // The coach turns the team's actions into the simulator's action.
    py::object process_action_call = drive_unit.attr(ORVANTA_ID(process_action))(
        self.attr(ORVANTA_ID(prev_sim_sensors)), self.attr(ORVANTA_ID(prev_orvanta_obs)), action);
    py::object processed = co_await std::move(process_action_call);
    self.attr(ORVANTA_ID(prev_action)) = processed;

    // An action of the coach that is no action of the simulator's space is
    // judged by what the simulator does with it the first time (arena.cpp).
    py::object sim_result;
    py::object sim_action_space = self.attr("sim_action_space");
    const bool by_simulator = hook_checks::judged_by_simulator(drive_unit, processed, sim_action_space);
    const std::string where =
        "step " + std::to_string(py::getattr(self, "episode_step", py::int_(0)).cast<long>() + 1);
    try {
        sim_result = co_await sim_road::call(self, ORVANTA_ID(step), sim_road::after_loss::episode_lost, processed);
    } catch (py::error_already_set &e) {
        if (by_simulator && env_faults::is_own_error(e))
            hook_checks::refuse_action("transform_action", drive_unit, true, processed, sim_action_space, where,
                                       e.value());
        throw;
    }
    if (by_simulator)
        hook_checks::say_outside_taken("transform_action", drive_unit, true, processed, sim_action_space, where,
                                       ORVANTA_IMPORT("orvanta_train.env.arena", "logger"));
    std::vector<py::object> sim = unpack(sim_result, 5);
    py::object sim_sensors = self.attr(ORVANTA_ID(sim_sensor_space)).attr(ORVANTA_ID(reshape))(sim[0]);
    py::object &sim_reward = sim[1], &sim_terminated = sim[2], &sim_truncated = sim[3], &info = sim[4];
    self.attr("episode_step") = py::getattr(self, "episode_step", py::int_(0)) + py::int_(1);
    env_faults::refuse(sim_sensors, "sensor", "simulator", self, true);
    env_faults::refuse(sim_reward, "reward", "simulator", self, true);

    py::object step_call = drive_unit.attr(ORVANTA_ID(step))(sim_sensors, sim_reward, sim_terminated,
                                                            sim_truncated, info,
                                                            self.attr(ORVANTA_ID(prev_action)));
    py::object judged = co_await std::move(step_call);
    std::vector<py::object> verdict = unpack(judged, 6);
    py::object &obs = verdict[0], &orvanta_sensors = verdict[1], &reward = verdict[2];
    py::object &success = verdict[3], &terminated = verdict[4];
    env_faults::refuse(reward, "reward", "coach", self, false);
    env_faults::refuse(orvanta_sensors, "sensor", "coach", self, false);
    py::object truncated = verdict[5];

    // Team success counts up even when the team is also done; a team failure counts down, not below 0.
    if (truthy(success[all])) {
        py::object counter = self.attr(ORVANTA_ID(success_counter));
        self.attr(ORVANTA_ID(success_counter)) = counter + py::int_(1);
    } else if (truthy(terminated[all])) {
        py::object counter = self.attr(ORVANTA_ID(success_counter));
        counter = counter - py::int_(1);
        if (counter < py::int_(0)) counter = py::int_(0);
        self.attr(ORVANTA_ID(success_counter)) = counter;
    }

    self.attr(ORVANTA_ID(prev_orvanta_obs)) = orvanta_sensors;
    self.attr(ORVANTA_ID(prev_sim_sensors)) = sim_sensors;

    bool episode_over = truthy(terminated[all]);
    // A simulator that has cut the episode short only takes a reset next: end the
    // episode for RLlib as truncated when the team's verdicts have not ended it.
    if (!episode_over && !truthy(truncated[all]) && truthy(sim_truncated)) {
        py::dict cut;
        for (py::handle key : truncated) cut[key] = py::bool_(true);
        for (py::handle agent_id : self.attr("_agent_ids")) cut[agent_id] = py::bool_(true);
        cut[all] = py::bool_(true);
        truncated = cut;
    }
    if (episode_over || truthy(truncated[all])) {
        py::object end_episode_call = self.attr("_end_episode")(orvanta_sensors);
        co_await std::move(end_episode_call);
    }

    self.attr(ORVANTA_ID(_last_obs)) = obs;
    co_return py::make_tuple(obs, reward, as_bools(terminated), as_bools(truncated), info);
}

// A step that ends the team's episode where it stands: the last observation
// again, no reward, every agent truncated; each as a mapping by agent id.
py::object ma_stopped_step(py::object self) {
    ORVANTA_TEXT(all, "__all__");
    py::object obs = self.attr("_standing_observation")();
    py::dict rewards, terminateds, truncateds;
    for (py::handle agent_id : obs) {
        rewards[agent_id] = py::float_(0.0);
        terminateds[agent_id] = py::bool_(false);
        truncateds[agent_id] = py::bool_(true);
    }
    terminateds[all] = py::bool_(false);
    truncateds[all] = py::bool_(true);
    return py::make_tuple(obs, rewards, terminateds, truncateds, py::dict());
}

// A failed step is noted for the factory, and an episode that ends clears
// the count and the row of the simulator's own errors, as for the base
// environment. A step the simulator failed, or lost during it, ends the
// episode as the base environment decides (`_step_failed`, which ends it
// with `_stopped_step`), whichever vectorisation runs it.
task<py::object> ma_step(py::object self, py::object action) {
    if (!py::object(self.attr("_own_errors").attr("stalled")).is_none()) co_return ma_stopped_step(self);
    try {
        py::object result = co_await ma_step_body(self, action);
        py::tuple five = py::reinterpret_borrow<py::tuple>(result);
        py::str all("__all__");
        if (truthy(five[2].attr("get")(all)) || truthy(five[3].attr("get")(all))) self.attr("_ended_well")();
        co_return result;
    } catch (py::error_already_set &e) {
        py::object ended = self.attr("_step_failed")(e.value());
        if (ended.is_none()) throw;
        co_return ended;
    }
}

// --- random actions -------------------------------------------------------------------

// RLlib's random actions for a multi-agent environment (its environment check
// steps with one): each agent's own action space, kept to the mask of the
// agent's last observation, so no random action asks the simulator for a
// move it forbids. RLlib's check of a single-agent environment does the same
// with the observation's "action_mask".
py::object action_space_sample(py::object self, py::object agent_ids) {
    ORVANTA_TEXT(all, "__all__");
    if (agent_ids.is_none() || !truthy(agent_ids)) agent_ids = self.attr("get_agent_ids")();
    py::object space = self.attr("action_space");
    py::object last = py::getattr(self, ORVANTA_ID(_last_obs), py::none());
    py::dict actions;
    for (py::handle agent_id : agent_ids) {
        if (py::str(all).equal(agent_id)) continue;
        py::object mask = py::none();
        if (!last.is_none() && PyDict_Check(last.ptr())) {
            PyObject *obs = PyDict_GetItemWithError(last.ptr(), agent_id.ptr());
            if (!obs && PyErr_Occurred()) throw py::error_already_set();
            if (obs && PyDict_Check(obs)) {
                PyObject *m = PyDict_GetItemWithError(obs, ORVANTA_ID(action_mask).ptr());
                if (!m && PyErr_Occurred()) throw py::error_already_set();
                if (m) mask = py::reinterpret_borrow<py::object>(m);
            }
        }
        actions[agent_id] = ORVANTA_IMPORT("orvanta_train.utils.shapekit", "sample_allowed")(space[agent_id], mask);
    }
    return actions;
}

}  // namespace

PYBIND11_MODULE(arena_many, m) {
    py::module_::import("orvanta_core.utils.warnings_util").attr("apply")();

    py::object agent = py::module_::import("orvanta_core.agent");
    SkillCoordinatedPopulation = py::object(agent.attr("SkillCoordinatedPopulation")).release();
    telemetry_historian = py::object(py::module_::import("orvanta_core.telemetry").attr("telemetry_historian")).release();
    py::object EnvOrvanta = py::module_::import("orvanta_train.env.arena").attr("EnvOrvanta");
    py::object MultiAgentEnv = py::module_::import("ray.rllib.env.multi_agent_env").attr("MultiAgentEnv");

    orvanta::class_builder b(m, "EnvOrvantaMultiAgent", py::make_tuple(EnvOrvanta, MultiAgentEnv));
    b.def("__init__", &ma_init, py::arg("self"), py::arg("run_id"), py::arg("sim_mgr"), py::arg("sim_id"),
          py::arg("arena_options_orvanta"))
        .def("get_skill", &get_skill, py::arg("self"))
        .def_async("_reset", &ma_reset, py::arg("self"), py::kw_only(), py::arg("seed") = py::none(),
                   py::arg("options") = py::none())
        .def_async("_step", &ma_step, py::arg("self"), py::arg("action"))
        .def("_stopped_step", &ma_stopped_step, py::arg("self"))
        .def("action_space_sample", &action_space_sample, py::arg("self"), py::arg("agent_ids") = py::none());
    EnvOrvantaMultiAgent = b.finish().release();
}
