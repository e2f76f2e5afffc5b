// EnvOrvanta: the RLlib environment around one simulator (through the SDK's
// networking client) and the skill processor of the skill being trained.
// Observations, rewards, successes and terminations come from the skill's
// teacher; the scenario follows the trainers' curriculum through set_task.
//
// Every synchronous operation runs its coroutine to completion through the
// SDK's async_to_sync, looking the coroutine up on the instance so that a
// subclass's override (the multi-agent environment's _reset/_step) is what runs.
//
// Every request to the simulator goes through one road (sim_road.hpp, and
// the connection, replacement and release of simulators below): a simulator
// lost on the way is replaced with one that takes the environment's state.
// The records written at an episode's end are episode_records'.
#include <algorithm>
#include <cctype>
#include <string>
#include <optional>
#include <vector>

#include "../drive_units/hook_checks.hpp"
#include "env_faults.hpp"
#include "episode_records.hpp"
#include "frame_text.hpp"
#include "orvanta/bridge.hpp"
#include "sim_road.hpp"
#include "space_check.hpp"

namespace py = pybind11;
using orvanta::raise_plain;
using orvanta::task;
using orvanta::truthy;
using orvanta::unpack;
using sim_road::after_loss;

namespace {

py::handle EnvOrvanta;  // set once at import; never released
py::handle logger;
py::handle async_util;
py::handle telemetry_historian;
py::handle networking_client;  // orvanta_core.networking.client (make is looked up per call)
py::handle ClientConfig;
py::handle SimStatus;
py::handle SkillSelector;
py::handle SkillProcessorContext;
py::handle convert_to_orvanta_space;
py::handle gym_spaces;
py::handle this_module;  // make_drive_unit is read from here, so it can be replaced
py::handle OwnErrors;    // orvanta_train.env.own_errors

// async_to_sync(getattr(self, name)): the blocking form of a coroutine method.
py::object blocking(py::handle self, py::handle name) {
    return async_util.attr(ORVANTA_ID(async_to_sync))(self.attr(name));
}

void log_info(const std::string &text) { logger.attr(ORVANTA_ID(info))(text); }
void log_debug(const std::string &text) { logger.attr(ORVANTA_ID(debug))(text); }
void log_warning(const std::string &text) { logger.attr(ORVANTA_ID(warning))(text); }

// A coordinated processor answers with per-agent mappings; its team-wide
// verdict is the "__all__" entry.
py::object team_verdict(py::object verdict) {
    if (PyDict_Check(verdict.ptr())) {
        PyObject *all = PyDict_GetItemWithError(verdict.ptr(), ORVANTA_ID(__all__).ptr());
        if (all) return py::reinterpret_borrow<py::object>(all);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return verdict;
}

// --- construction and lifecycle --------------------------------------------------

void env_init(py::object self, py::object run_id, py::object arena_pool, py::object sim_id,
              py::object arena_options_orvanta) {
    orvanta::super(EnvOrvanta, self).attr("__init__")();
    if (arena_pool.is_none()) raise_plain("arena_pool is required");
    if (sim_id.is_none()) raise_plain("sim_id is required");
    if (arena_options_orvanta.is_none() || !py::isinstance(arena_options_orvanta, ClientConfig))
        raise_plain("arena_options_orvanta is required");

    self.attr("arena_pool") = arena_pool;
    self.attr("sim_id") = sim_id;
    self.attr("run_id") = run_id;
    self.attr("episode_number") = py::int_(0);
    self.attr("episode_step") = py::int_(0);
    self.attr("fault_count") = py::int_(0);
    self.attr("fault_fatal") = false;
    self.attr("fault_last") = py::none();
    self.attr("success_counter") = py::int_(0);
    // Steps the teacher judged a success, without and with a termination:
    // for the trainer to tell a teacher that ends its episodes on success
    // (whose successes the counter takes for failures) from one that has not
    // succeeded yet. Kept for the environment's life.
    self.attr("success_steps") = py::int_(0);
    self.attr("terminated_success_steps") = py::int_(0);
    self.attr("current_scenario") = py::none();
    self.attr("_scenario_asked") = py::none();
    self.attr("scenario_fault") = py::none();  // read and cleared by the driver
    // The simulator's own errors (own_errors.py): looked up at every step.
    self.attr("_own_errors") = OwnErrors();
    self.attr("_last_obs") = py::none();
    self.attr("scenarios_trained") = py::list();
    self.attr("_pending_episode_end") = py::none();  // looked up at every step
    self.attr("_episode_lost") = py::none();         // read by every step (sim_road.hpp)

    telemetry_historian.attr("enable")(py::arg("run_id") = run_id,
                                       py::arg("moniker_mqtt") = arena_options_orvanta.attr("historian_moniker"),
                                       py::arg("topic") = arena_options_orvanta.attr("historian_topic"),
                                       py::arg("source") = "sdk-rollout-worker-env-orvanta");

    self.attr("sim_sensor_space") = py::none();
    self.attr("sim_action_space") = py::none();
    self.attr("prev_orvanta_obs") = py::none();
    self.attr("prev_sim_sensors") = py::none();

    self.attr("arena_options_orvanta") = arena_options_orvanta;
    self.attr("agent") = arena_options_orvanta.attr("agent");
    self.attr("skill") = arena_options_orvanta.attr("skill");
    self.attr("validate_env") = arena_options_orvanta.attr("validate_env");

    blocking(self, ORVANTA_ID(init))();
}

py::object get_agent_ids(py::object self) {
    // Only the multi-agent environment sets agent ids; a single agent has none.
    return py::getattr(self, "_agent_ids", py::set());
}

// --- the road to the simulator: connecting, replacing, releasing ---------------------

// Simulators one connection may take: a simulator lost while it starts,
// connects or takes its first state is replaced, as often as this, before
// the environment gives up (a simulator that cannot start at all fails each).
constexpr int kSimulatorTries = 3;

// Raises `message` as a lost simulator (SimulatorLost: one that a new
// simulator mends).
[[noreturn]] void raise_lost(const std::string &message) {
    env_faults::raise_fault(env_faults::fault_of_kind("SimulatorLost", message));
}

// The environment's place in its run as its simulator's hello carries it
// (set by the factory: runner, vector index, runner restarts, simulators the
// place had before); None for an environment built elsewhere.
py::object simulator_place(py::handle self) {
    py::object place = py::getattr(self, "draw_place", py::none());
    return place.is_none() ? place : py::list(place);
}

// The address of the environment's simulator, from the manager.
task<py::object> simulator_address(py::object self) {
    py::object ref = self.attr("arena_pool").attr("sim_get_address").attr("remote")(self.attr("sim_id"));
    py::object sim_address = co_await std::move(ref);
    self.attr("sim_address") = sim_address;
    if (truthy(sim_address)) co_return sim_address;
    // The manager knows why (a simulator that could not start, an unknown
    // id); a manager that cannot say leaves the plain message.
    py::object cause = py::none();
    try {
        py::object ask = self.attr("arena_pool").attr("sim_get_error").attr("remote")(self.attr("sim_id"));
        cause = co_await std::move(ask);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
    }
    if (!truthy(cause)) raise_plain("sim_address is required: " + orvanta::str(sim_address));
    std::string said = orvanta::str(cause);
    // The host could not load the configured simulator: its account, which
    // names the reference, leads the message (no other simulator will start).
    std::string refused = py::module_::import("orvanta_core.sim.serve").attr("START_FAILED_PREFIX").cast<std::string>();
    if (said.rfind(refused, 0) == 0) {
        said[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(said[0])));
        raise_plain(said);
    }
    std::string message = "No simulator to connect to (sim_id " + orvanta::repr(self.attr("sim_id")) + "): " + said;
    // An id the manager never gave out is no simulator that was lost, and a
    // readiness ping the request time-out cut would be cut again on another.
    if (said == "unknown simulator id") raise_plain(message);
    std::string cut = ORVANTA_IMPORT("orvanta_train.env.arena_pool", "PING_CUT_BY_REQUEST_TIMEOUT").cast<std::string>();
    if (said.find(cut) != std::string::npos) raise_plain(message);
    // One that ended or hung before it listened: another may start.
    raise_lost(message);
}

// Lets go of the environment's simulator: its connection is closed, the
// manager records it disconnected and stops it. A replaced simulator is not
// waited for (a hung one takes the manager seconds to stop, and the
// environment goes on meanwhile); a closing environment waits, within
// bounds: a runner that exits right after closing could drop the request.
task<void> release_simulator(py::object self, bool closing) {
    py::object client = py::getattr(self, "client", py::none());
    // A replaced simulator's client goes (the road takes a new simulator
    // when it finds none); a closed environment keeps its closed client.
    if (!closing) self.attr("client") = py::none();
    std::optional<py::error_already_set> close_error;
    if (!client.is_none()) {
        try {
            py::object close_call = client.attr("close")();
            co_await std::move(close_call);
        } catch (py::error_already_set &e) {
            close_error = std::move(e);
        }
    }
    py::object arena_pool = self.attr("arena_pool");
    py::object sim_id = self.attr("sim_id");
    std::optional<std::string> stop_failure;
    try {
        // Not awaited: the manager records it when it gets to it.
        arena_pool.attr("sim_set_status").attr("remote")(sim_id, SimStatus.attr("SIM_CLIENT_DISCONNECTED"));
        py::object stopping = arena_pool.attr("stop").attr("remote")(sim_id);
        if (closing) {
            py::object wait_for_call = ORVANTA_IMPORT("asyncio", "wait_for")(stopping, sim_road::kSimulatorStopWaitS);
            co_await std::move(wait_for_call);
        }
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        stop_failure = orvanta::type_name(e.value()) + ": " + orvanta::str(e.value());
    }
    if (stop_failure) log_warning("Could not stop simulator " + orvanta::str(sim_id) + ": " + *stop_failure);
    if (close_error && closing) throw *close_error;
}

task<void> release_simulator_coro(py::object self) { co_await release_simulator(self, false); }

// A new simulator from the manager for this environment: on this process's
// node (it listens on loopback) and owned by this process, as the factory's.
task<void> take_new_simulator(py::object self) {
    py::object node_id = ORVANTA_IMPORT("ray", "get_runtime_context")().attr("get_node_id")();
    py::object owner = ORVANTA_IMPORT("orvanta_train.env.arena_pool", "this_process")();
    py::object ref = self.attr("arena_pool").attr("create").attr("remote")(py::arg("node_id") = node_id,
                                                                        py::arg("owner") = owner);
    py::object sim_id = co_await std::move(ref);
    if (sim_id.is_none()) raise_plain("The simulator manager gave no simulator to replace " +
                                      orvanta::repr(self.attr("sim_id")));
    self.attr("sim_id") = sim_id;
    // The new simulator draws on from where the place's earlier ones left off.
    py::object place = py::getattr(self, "draw_place", py::none());
    if (PyList_Check(place.ptr()) && py::len(place) > 0) {
        const py::ssize_t last = py::len(place) - 1;
        place[py::int_(last)] = py::object(place[py::int_(last)]) + py::int_(1);
    }
}

// The position of `scenario` among the skill's scenarios, or -1.
long scenario_index(py::handle self, py::handle scenario) {
    py::object skill = self.attr("arena_options_orvanta").attr("skill");
    py::object described = py::hasattr(scenario, "to_json") ? scenario.attr("to_json")()
                                                             : py::reinterpret_borrow<py::object>(scenario);
    long i = 0;
    for (py::handle entry : skill.attr("get_scenarios")()) {
        if (py::reinterpret_borrow<py::object>(entry).equal(described)) return i;
        ++i;
    }
    return -1;
}

// "scenario k of n (<value>) of skill '<name>'", counted from 1 as the
// curriculum's own lines count them; `index` and `described` get the
// scenario's 0-based index (-1 for none of the skill's) and JSON value.
std::string scenario_words(py::handle self, py::handle scenario, long &index, py::object &described) {
    index = scenario_index(self, scenario);
    described = py::hasattr(scenario, "to_json") ? scenario.attr("to_json")()
                                                 : py::reinterpret_borrow<py::object>(scenario);
    py::object skill_obj = self.attr("arena_options_orvanta").attr("skill");
    const std::string skill = orvanta::repr(skill_obj.attr("get_name")());
    return (index < 0 ? std::string("a scenario that is none of the skill's")
                      : "scenario " + std::to_string(index + 1) + " of " +
                            std::to_string(py::len(skill_obj.attr("get_scenarios")()))) +
           " (" + orvanta::quoted(described) + ") of skill " + skill;
}

// Raises the failure `e` of setting `scenario` as a fault of the scenario
// when it is one (env_faults::raise_scenario_fault), naming the skill, the
// scenario's index and value and the simulator's error. Anything else is
// raised as it is.
[[noreturn]] void raise_scenario_fault(py::handle self, py::handle scenario, py::error_already_set &e) {
    if (!env_faults::is_fault_of_scenario(e)) throw e;
    long index = -1;
    py::object described;
    const std::string which = scenario_words(self, scenario, index, described);
    env_faults::raise_scenario_fault(e, which, index, described);
}

// --- the simulator's own errors (own_errors.py) ---------------------------------------

// What own_errors.py answers an error with (PASSES, NEW_SIMULATOR, PERSISTS).
enum own_verdict : long { kPasses = 0, kNewSimulator = 1, kPersists = 2 };

py::object own_errors(py::handle self) { return self.attr(ORVANTA_ID(_own_errors)); }

// Whether the environment has stopped on a persisting error (training only).
bool stalled(py::handle self) { return !own_errors(self).attr(ORVANTA_ID(stalled)).is_none(); }

// Counts the simulator's own error `error` on the environment's scenario.
// One that persists on the environment's simulator alone leaves it to be
// replaced before the next reset (`renewal`, naming why); one that
// persists again on the new one is the scenario's fault: in training the
// environment stops on it (the driver halts), in validation it is raised.
// True when the environment stopped.
bool count_own_error(py::handle self, py::handle error, bool on_reset) {
    py::object own = own_errors(self);
    long index = -1;
    py::object described;
    const std::string which = scenario_words(self, self.attr("current_scenario"), index, described);
    const std::string text = env_faults::own_error_text(error);
    py::object sim = self.attr("sim_id");
    const long verdict = own.attr("met")(index, sim, error, text, on_reset, which, described).cast<long>();
    const long row = own.attr("row").cast<long>();
    if (verdict == kNewSimulator) {
        own.attr("renewal") = py::str(
            "Simulator " + orvanta::repr(sim) +
            (on_reset ? " refused " + std::to_string(row) + " resets in a row on "
                      : " failed a step in " + std::to_string(row) + " episodes in a row on ") +
            which + " (the last: " + text + ")");
        return false;
    }
    if (verdict != kPersists) return false;
    py::object fault = env_faults::persisting_fault(error, on_reset, row,
                                                    static_cast<long>(py::len(own.attr("row_simulators"))), which,
                                                    index, described);
    if (truthy(self.attr("validate_env"))) env_faults::raise_fault(fault);
    own.attr("stalled") = fault;
    self.attr("scenario_fault") = fault;  // for the driver, which halts on it
    return true;
}

// The observation RLlib gets from an environment that stopped: the last one
// it had, else one of the observation space, with every action allowed.
py::object standing_observation(py::object self) {
    py::object last = py::getattr(self, "_last_obs", py::none());
    if (!last.is_none()) return last;
    py::object obs = self.attr("observation_space").attr("sample")();
    auto allow_all = [](py::handle o) {
        if (!PyDict_Check(o.ptr())) return;
        PyObject *mask = PyDict_GetItemString(o.ptr(), "action_mask");
        if (mask) o[py::str("action_mask")] = ORVANTA_IMPORT("numpy", "ones_like")(py::handle(mask));
    };
    allow_all(obs);
    if (PyDict_Check(obs.ptr()))
        for (py::handle item : obs.attr("values")()) allow_all(item);
    return obs;
}

// A step that ends the episode where it stands: the last observation again,
// no reward, truncated. The multi-agent environment's is its own.
py::object stopped_step(py::object self) {
    return py::make_tuple(standing_observation(self), py::float_(0.0), py::bool_(false), py::bool_(true), py::dict());
}

// Connects a replacement simulator and gives it the environment's state:
// the spaces it serves must be those the environment was built on; then the
// render mode and the scenario the environment holds.
task<void> attach(py::object self) {
    py::object address = co_await simulator_address(self);
    py::object config = self.attr("arena_options_orvanta");
    py::object trainer = config.attr("trainer");
    py::object client = networking_client.attr("make")(self.attr("run_id"), self.attr("sim_id"), config.attr("id"),
                                                       address, trainer.attr("env").attr("init"),
                                                       trainer.attr("target").attr("protocol"));
    client.attr("request_timeout_s") = config.attr("sim_request_timeout_s");
    client.attr("frame_limits") = config.attr("sim_frame_limits");
    py::object place = simulator_place(self);
    if (!place.is_none()) client.attr("place") = place;  // sent in the hello, as the client connects
    self.attr("client") = client;
    self.attr("address") = address;
    py::object sensor_space_info_call = client.attr("sensor_space_info")();
    py::object sensor_info = co_await std::move(sensor_space_info_call);
    py::object action_space_info_call = client.attr("action_space_info")();
    py::object action_info = co_await std::move(action_space_info_call);
    py::object built_on = py::getattr(self, "_sim_space_infos", py::none());
    if (!built_on.is_none() && !built_on.equal(py::make_tuple(sensor_info, action_info)))
        raise_plain("Simulator " + orvanta::repr(self.attr("sim_id")) + " serves other spaces than the simulator "
                    "the environment was built on (sensors " + orvanta::str(sensor_info) + ", actions " +
                    orvanta::str(action_info) + "; expected " + orvanta::str(built_on) + ")");
    py::object render_mode = py::getattr(self, "render_mode", py::none());
    if (!render_mode.is_none()) {
        py::object set_render_mode_call = client.attr("set_render_mode")(render_mode);
        co_await std::move(set_render_mode_call);
    }
    // A scenario asked of the lost simulator: the replacement is asked it too.
    py::object scenario = py::getattr(self, "_scenario_asked", py::none());
    if (scenario.is_none()) scenario = self.attr("current_scenario");
    if (truthy(scenario)) {
        try {
            py::object set_scenario_call = client.attr("set_scenario")(scenario);
            co_await std::move(set_scenario_call);
        } catch (py::error_already_set &e) {
            if (!env_faults::is_refusal(e)) throw;
            raise_scenario_fault(self, scenario, e);
        }
    }
    // Not waited for: the manager records it when it gets to it.
    self.attr("arena_pool").attr("sim_set_status").attr("remote")(self.attr("sim_id"),
                                                                  SimStatus.attr("SIM_CLIENT_CONNECTED"));
}

std::string error_text(py::handle error) {
    return error.is_none() ? std::string("no connection") : orvanta::type_name(error) + ": " + orvanta::str(error);
}

// Where the lost simulator `sim_id` wrote what it printed, as the manager
// keeps it: " (its log: <path>)", or nothing when the manager cannot say.
task<std::string> log_of(py::object self, py::object sim_id) {
    try {
        py::object ref = self.attr("arena_pool").attr("sim_log_path").attr("remote")(sim_id);
        py::object path = co_await std::move(ref);
        if (!path.is_none()) co_return " (its log: " + orvanta::str(path) + ")";
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);  // a line without the log, rather than none
    }
    co_return std::string();
}

// Takes a new simulator and attaches the environment to it: None, or the
// error with which it was lost as it attached (any other error is raised).
task<py::object> attach_new_simulator(py::object self) {
    co_await take_new_simulator(self);
    try {
        co_await attach(self);
    } catch (py::error_already_set &e) {
        if (!sim_road::is_lost(e)) throw;
        co_return py::reinterpret_borrow<py::object>(e.value());
    }
    co_return py::none();
}

// Replaces the simulator that was lost during `op` (`error`: why) with a new
// one that has the environment's state and, with `again`, makes the request
// again of it (what `again()` returns is returned). A replacement lost on the
// way (as it attaches, or on the request asked again) is replaced in turn,
// kSimulatorTries simulators in all.
task<py::object> replace_simulator(py::object self, py::object op, py::object error, py::object again) {
    // A simulator let go of by an earlier request (a step) is named by it.
    py::object during = py::getattr(self, "_lost_during", py::none());
    if (error.is_none() && !during.is_none()) {
        op = during[py::int_(0)];
        error = during[py::int_(1)];
    }
    self.attr("_lost_during") = py::none();
    py::object first_id = self.attr("sim_id");
    const std::string first = orvanta::repr(first_id);
    const std::string first_why = "during " + orvanta::repr(op) + " (" + error_text(error) + ")";
    // Outside a reset, the episode in progress (if any) stays with the lost
    // simulator; the reset's own request starts the next one.
    if (!py::str(op).equal(py::str("reset")))
        self.attr("_episode_lost") = py::str(first + ", " + first_why);
    std::string lost = first;
    py::object lost_id = first_id;
    std::string why = first_why;
    py::object last = py::none();
    for (int tries = 1; tries <= kSimulatorTries; ++tries) {
        // A simulator an earlier request let go of (no client) is released already.
        if (tries > 1 || !py::getattr(self, "client", py::none()).is_none()) co_await release_simulator(self, false);
        py::object failed = co_await attach_new_simulator(self);
        if (!failed.is_none()) {
            last = failed;
            continue;
        }
        const std::string lost_log = co_await log_of(self, lost_id);
        log_warning("Simulator " + lost + " was lost " + why + "; the environment goes on with simulator " +
                    orvanta::repr(self.attr("sim_id")) + lost_log);
        if (again.is_none()) co_return py::none();
        try {
            co_return co_await again();
        } catch (py::error_already_set &e) {
            if (!sim_road::is_lost(e)) throw;
            last = py::reinterpret_borrow<py::object>(e.value());
        }
        lost_id = self.attr("sim_id");
        lost = orvanta::repr(lost_id);
        why = "during " + orvanta::repr(op) + " (" + error_text(last) + ")";
    }
    py::object last_id = self.attr("sim_id");
    co_await release_simulator(self, false);
    const std::string last_log = co_await log_of(self, last_id);
    py::object failure = env_faults::fault_of_kind(
        "SimulatorsLost", "Simulator " + first + " was lost " + first_why + ", and " + std::to_string(kSimulatorTries) +
                              " new simulators were lost too, the last with " + error_text(last) + last_log);
    PyException_SetCause(failure.ptr(), last.inc_ref().ptr());
    env_faults::raise_fault(failure);
}

// Replaces the environment's simulator, which alone met the simulator's own
// error in a row (`why`): it may be that instance gone bad (its engine died),
// which a new one mends. The row goes on with the new one: should it meet
// the error as often itself, the scenario is at fault (own_errors.py).
task<void> renew_simulator(py::object self, std::string why) {
    py::object gone = self.attr("sim_id");
    co_await release_simulator(self, false);
    py::object failed = co_await attach_new_simulator(self);
    const std::string gone_log = co_await log_of(self, gone);
    log_warning(why + "; the environment goes on with simulator " + orvanta::repr(self.attr("sim_id")) + gone_log);
    // One lost as it connected is replaced as the road replaces any.
    if (!failed.is_none()) {
        auto replace_simulator_task = replace_simulator(self, py::str("connect"), failed, py::none());
        co_await std::move(replace_simulator_task);
    }
}

// Connects the environment's first simulator and builds the processor; a
// simulator lost meanwhile is replaced (kSimulatorTries in all). The first
// scenario then goes through the road, which replaces a simulator lost there.
task<void> init_coro(py::object self) {
    for (int tries = 1;; ++tries) {
        std::optional<py::error_already_set> failed;
        try {
            py::object sim_address = co_await simulator_address(self);
            log_info("Initializing the Client Interface on address '" + orvanta::str(sim_address) + "'");
            py::object create_client_call =
                self.attr("_create_client")(self.attr("run_id"), self.attr("sim_id"), sim_address);
            py::object client = co_await std::move(create_client_call);
            self.attr("client") = client;
        } catch (py::error_already_set &e) {
            if (!sim_road::is_lost(e) || tries == kSimulatorTries) throw;
            failed = std::move(e);
        }
        if (!failed) break;
        py::object lost_id = self.attr("sim_id");
        const std::string lost_log = co_await log_of(self, lost_id);
        log_warning("Simulator " + orvanta::repr(lost_id) + " was lost while connecting (" +
                    error_text(failed->value()) + "); taking another (" + std::to_string(tries) + " / " +
                    std::to_string(kSimulatorTries) + ")" + lost_log);
        co_await release_simulator(self, false);
        co_await take_new_simulator(self);
    }

    log_info("Setting initial scenario");
    py::object scenario = self.attr("arena_options_orvanta").attr("skill").attr("get_current_scenario")();
    py::object set_scenario_async_call = self.attr("_set_scenario_async")(scenario);
    co_await std::move(set_scenario_async_call);
    log_info("Scenario set");
}

// --- simulator connection and spaces ----------------------------------------------

task<void> build_processor(py::object self, py::object config, py::object client);

task<py::object> create_client(py::object self, py::object run_id, py::object sim_id, py::object address) {
    py::object config = self.attr("arena_options_orvanta");
    py::object protocol = config.attr("trainer").attr("target").attr("protocol");
    py::object client_id = config.attr("id");
    log_info("Creating a '" + orvanta::str(protocol) + "' Client Interface on address '" + orvanta::str(address) +
             "' (run_id: " + orvanta::str(run_id) + ", sim_id: " + orvanta::str(sim_id) +
             ", client_id: " + orvanta::str(client_id) + ")");
    if (client_id.is_none())
        raise_plain("arena_options_orvanta.id is required: " + orvanta::str(config));

    py::object client = networking_client.attr("make")(run_id, sim_id, client_id, address,
                                                       config.attr("trainer").attr("env").attr("init"), protocol);
    // The driver's time-out and frame limits: the settings of this runner's own process may differ.
    client.attr("request_timeout_s") = config.attr("sim_request_timeout_s");
    client.attr("frame_limits") = config.attr("sim_frame_limits");
    py::object place = simulator_place(self);
    if (!place.is_none()) client.attr("place") = place;  // sent in the hello, as the client connects
    // Kept at once, so that whoever cleans up after a failure below can close it.
    self.attr("client") = client;
    self.attr("address") = address;

    py::object sensor_space_info_call = client.attr("sensor_space_info")();
    py::object sensor_info = co_await std::move(sensor_space_info_call);
    self.attr("sim_sensor_space") = convert_to_orvanta_space(sensor_info);
    py::object action_space_info_call = client.attr("action_space_info")();
    py::object action_info = co_await std::move(action_space_info_call);
    self.attr("sim_action_space") = convert_to_orvanta_space(action_info);
    // A replacement simulator must serve the same spaces.
    self.attr("_sim_space_infos") = py::make_tuple(sensor_info, action_info);

    // What follows runs the user's code (the teacher's constructor, say):
    // whatever it raises is its own error, never a lost simulator.
    try {
        co_await build_processor(self, config, client);
    } catch (py::error_already_set &e) {
        sim_road::not_a_loss(e);
        throw;
    }
    co_return client;
}

task<void> build_processor(py::object self, py::object config, py::object client) {
    // The processor's constructor reads both spaces from the skill.
    self.attr("set_skill_sensor_space")(self.attr("sim_sensor_space"));
    py::object skill = self.attr("skill");
    if (py::isinstance(skill, SkillSelector)) {
        // A selector's action picks a child; the simulator's actions play no part.
        py::object children = skill.attr("get_children")();
        self.attr("set_action_space")(gym_spaces.attr("Discrete")(py::len(children)));
    } else {
        self.attr("set_action_space")(self.attr("sim_action_space"));
    }

    py::object context = SkillProcessorContext(py::arg("agent") = self.attr("agent"), py::arg("skill") = skill,
                                               py::arg("is_training") = true,
                                               py::arg("is_validating") = self.attr("validate_env"));
    py::object make_drive_unit_call = this_module.attr("make_drive_unit")(context);
    py::object drive_unit = co_await std::move(make_drive_unit_call);
    self.attr("drive_unit") = drive_unit;

    self.attr("observation_space") = drive_unit.attr("get_skill_sensor_space")();
    self.attr("action_space") = drive_unit.attr("get_action_space")();
    self.attr("spec") = client.attr("spec");
    self.attr("max_steps") = config.attr("max_steps");
}

// gymnasium's text form reads spec.id; the simulator's spec is a mapping, so
// name the environment by its simulator instead.
py::object env_str(py::object self) {
    py::object spec = py::getattr(self, "spec", py::none());
    if (spec.is_none() || py::hasattr(spec, "id")) return orvanta::super(EnvOrvanta, self).attr("__str__")();
    return py::str("<{}<{}>>").format(py::type::handle_of(self).attr("__name__"), self.attr("sim_id"));
}

py::object sensor_space_info(py::object self) { return self.attr("observation_space"); }
py::object action_space_info(py::object self) { return self.attr("action_space"); }

py::object get_success_rate(py::object self) {
    py::object counter = self.attr("success_counter");
    if (!counter.is_none() && !PyLong_Check(counter.ptr())) {
        PyErr_Format(PyExc_TypeError, "success_counter must be an int, got %s", Py_TYPE(counter.ptr())->tp_name);
        throw py::error_already_set();
    }
    return counter;
}

void reset_success_rate(py::object self) { self.attr("success_counter") = py::int_(0); }

py::object get_skill(py::object self) { return self.attr("skill"); }

void set_skill_sensor_space(py::object self, py::object sensor_space) {
    if (truthy(self.attr("skill").attr("has_custom_sensor_space")())) return;
    py::object config = self.attr("arena_options_orvanta");
    py::object skill = config.attr("skill");
    py::object agent = config.attr("agent");
    skill.attr("set_sim_sensor_space")(sensor_space);
    agent.attr("get_node_by_name")(skill.attr("get_name")()).attr("set_sim_sensor_space")(sensor_space);
    agent.attr("set_sim_sensor_space")(sensor_space);
}

void set_action_space(py::object self, py::object action_space) {
    if (truthy(self.attr("skill").attr("has_custom_action_space")())) return;
    py::object config = self.attr("arena_options_orvanta");
    py::object skill = config.attr("skill");
    skill.attr("set_action_space")(action_space);
    config.attr("agent").attr("get_node_by_name")(skill.attr("get_name")()).attr("set_action_space")(action_space);
    self.attr("action_space") = action_space;
}

py::object get_teacher(py::object self) { return self.attr("drive_unit").attr("get_teacher")(); }

py::object skill_needs_warmup(py::object self) {
    return self.attr("agent").attr("skill_needs_warmup")(self.attr("skill"));
}

// --- reset and warm-up ---------------------------------------------------------------

// A positive int step limit, or 0.
long positive_steps(py::handle limit) {
    if (limit.is_none() || !PyLong_Check(limit.ptr())) return 0;
    long n = PyLong_AsLong(limit.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n > 0 ? n : 0;
}

// The simulator steps one warm-up try may take where nothing gives an
// episode step limit, unless the trainer configuration says otherwise.
constexpr long kWarmupMaxSteps = 1000;

struct warmup_bound {
    long steps;   // the most simulator steps of one try
    bool capped;  // the warm-up's own cap, not an episode step limit
};

// The episode step limit of the configuration, else the simulator's own,
// else the warm-up's cap (the trainer configuration's env.warmup_max_steps):
// a teacher that never succeeds must not keep the reset (and RLlib's
// sampling) running for ever.
warmup_bound warmup_step_limit(py::handle self) {
    long n = positive_steps(py::getattr(self, "max_steps", py::none()));
    if (n == 0) {
        py::object spec = py::getattr(self, "spec", py::none());
        if (PyDict_Check(spec.ptr())) n = positive_steps(spec.attr("get")("max_episode_steps", py::none()));
    }
    if (n > 0) return {n, false};
    py::object trainer = py::getattr(self.attr("arena_options_orvanta"), "trainer", py::none());
    py::object env = trainer.is_none() ? py::none() : py::getattr(trainer, "env", py::none());
    long cap = env.is_none() ? 0 : positive_steps(py::getattr(env, "warmup_max_steps", py::none()));
    return {cap > 0 ? cap : kWarmupMaxSteps, true};
}

// Drives the simulator with the older siblings' processors until the trained
// skill's own processor reports its teacher's success. A try ends, and fails,
// on the teacher's or the simulator's termination, on the simulator's
// truncation and at its step bound (warmup_step_limit).
task<py::object> warmup(py::object self, py::object sim_sensors, py::object info) {
    py::object agent = self.attr("agent");
    py::object names = agent.attr("get_older_sibling_skills")(self.attr("skill"));
    py::object drive_unit = self.attr(ORVANTA_ID(drive_unit));
    py::object sim_sensor_space = self.attr(ORVANTA_ID(sim_sensor_space));
    const warmup_bound bound = warmup_step_limit(self);

    py::object teacher_success = py::bool_(false);
    py::object teacher_terminated = py::bool_(false);
    py::object sim_terminated = py::bool_(false);
    py::object sim_truncated = py::bool_(false);
    py::object previous_action = py::none();
    py::object zero_reward = py::float_(0.0);
    long steps = 0;

    for (py::handle name : names) {
        py::object sibling = agent.attr("get_node_by_name")(name);
        py::object context = SkillProcessorContext(py::arg("agent") = agent, py::arg("skill") = sibling,
                                                   py::arg("is_training") = false, py::arg("is_validating") = false,
                                                   py::arg("for_skill_group") = false);
        py::object make_drive_unit_call = this_module.attr("make_drive_unit")(context);
        py::object sibling_unit = co_await std::move(make_drive_unit_call);
        while (!truthy(teacher_success) && !truthy(teacher_terminated) && !truthy(sim_terminated) &&
               !truthy(sim_truncated) && steps < bound.steps) {
            // Judge the state the last action led to, then act on it.
            py::object step_call = drive_unit.attr(ORVANTA_ID(step))(sim_sensors, zero_reward, sim_terminated,
                                                                     sim_truncated, info, previous_action);
            py::object judged = co_await std::move(step_call);
            auto verdicts = unpack(judged, 6);
            teacher_success = team_verdict(verdicts[3]);
            teacher_terminated = team_verdict(verdicts[4]);

            py::object execute_call = sibling_unit.attr(ORVANTA_ID(_execute))(sim_sensors);
            py::object action = co_await std::move(execute_call);
            previous_action = action;

            py::object stepped = co_await sim_road::call(self, ORVANTA_ID(step), after_loss::episode_lost, action);
            ++steps;
            auto result = unpack(stepped, 5);
            // Shaped like every other simulator value the processors see.
            sim_sensors = sim_sensor_space.attr(ORVANTA_ID(reshape))(result[0]);
            sim_terminated = result[2];
            sim_truncated = result[3];
            info = result[4];
        }
        if (truthy(teacher_terminated) || truthy(sim_terminated))
            raise_plain("Skill processor terminated before the skill was warmed up");
        if (truthy(sim_truncated)) raise_plain("The simulator truncated the episode during the warm-up");
        if (!truthy(teacher_success) && bound.capped)
            raise_plain("The skill was not warmed up within " + std::to_string(bound.steps) +
                        " simulator steps, the cap of one warm-up try where neither the configuration nor the "
                        "simulator gives an episode step limit (the trainer configuration's env.warmup_max_steps)");
        if (!truthy(teacher_success))
            raise_plain("The skill was not warmed up within the episode step limit (" + std::to_string(bound.steps) +
                        " steps)");
    }
    co_return py::make_tuple(sim_sensors, info);
}

py::object check_sim_sensors(py::object self, py::object sim_sensors) {
    return py::bool_(space_check::contains(self.attr(ORVANTA_ID(sim_sensor_space)), sim_sensors));
}

constexpr int kWarmupTries = 10;

// The simulator's action mask in a reset's info. A multi-agent simulator keys
// its info by agent id, each agent's mask in its own entry: the first
// observation then takes every agent's own mask, as each step does.
py::object reset_action_mask(py::handle self, py::handle info) {
    py::object mask = info.attr(ORVANTA_ID(get))(ORVANTA_ID(action_mask), py::none());
    py::object agent_ids = py::getattr(self, "_agent_ids", py::none());
    if (!mask.is_none() || agent_ids.is_none() || !PyDict_Check(info.ptr())) return mask;
    py::dict by_agent;
    for (py::handle agent_id : agent_ids) {
        PyObject *entry = PyDict_GetItemWithError(info.ptr(), agent_id.ptr());
        if (!entry) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (!PyDict_Check(entry)) continue;
        PyObject *agent_mask = PyDict_GetItemWithError(entry, ORVANTA_ID(action_mask).ptr());
        if (agent_mask) by_agent[agent_id] = py::reinterpret_borrow<py::object>(agent_mask);
        else if (PyErr_Occurred()) throw py::error_already_set();
    }
    return by_agent.empty() ? mask : py::object(by_agent);
}

// Resets the simulator; its sensors (shaped by the sensor space) and its info.
// A reset the simulator refuses (its own error) is asked again: the
// simulator draws the scenario anew. In training, a refusal that persists
// stops the environment (`std::nullopt`; see own_errors.py). A simulator that
// alone met errors in a row is replaced first.
task<std::optional<std::vector<py::object>>> reset_simulator(py::object self) {
    py::object reset_result;
    py::object own = own_errors(self);
    while (true) {
        py::object renewal = own.attr("renewal");
        if (!renewal.is_none()) {
            own.attr("renewal") = py::none();
            auto renew_simulator_task = renew_simulator(self, renewal.cast<std::string>());
            co_await std::move(renew_simulator_task);
        }
        std::optional<py::error_already_set> refused;
        try {
            reset_result = co_await sim_road::call(self, ORVANTA_ID(reset), after_loss::ask_again);
        } catch (py::error_already_set &e) {
            if (!env_faults::is_own_error(e)) throw;
            refused = std::move(e);
        }
        own.attr("reset_asked")(scenario_index(self, self.attr("current_scenario")), py::bool_(refused.has_value()));
        if (!refused) break;
        if (count_own_error(self, refused->value(), true)) co_return std::nullopt;
    }
    // The episode now runs on the environment's simulator.
    self.attr(ORVANTA_ID(_episode_lost)) = py::none();
    auto pair = unpack(reset_result, 2);
    pair[0] = self.attr(ORVANTA_ID(sim_sensor_space)).attr(ORVANTA_ID(reshape))(pair[0]);
    env_faults::refuse(pair[0], "sensor", "simulator", self, true);
    co_return std::optional<std::vector<py::object>>(std::move(pair));
}

task<py::object> reset_body(py::object self, py::object seed, py::object options) {
    // RLlib's seed and options are accepted and not used.
    (void)seed;
    (void)options;
    co_await episode_records::settle(self);
    self.attr(ORVANTA_ID(episode_number)) = py::object(self.attr(ORVANTA_ID(episode_number))) + py::int_(1);

    self.attr("episode_step") = py::int_(0);
    auto reset = co_await reset_simulator(self);
    if (!reset) co_return py::make_tuple(standing_observation(self), py::dict());
    py::object sim_sensors = (*reset)[0];
    py::object info = (*reset)[1];

    // Validation judges the values of the skill's own steps, from wherever the
    // reset leaves the simulator: the older siblings that would warm it up
    // may not be trained yet (the pre-check runs before any training).
    if (!truthy(self.attr("validate_env")) && truthy(self.attr("skill_needs_warmup")())) {
        int failures = 0;
        std::optional<py::object> warmed;
        while (failures < kWarmupTries) {
            // A failed try leaves the simulator wherever it stopped (an ended
            // episode, even): every retry starts from a fresh reset.
            if (failures > 0) {
                reset = co_await reset_simulator(self);
                if (!reset) co_return py::make_tuple(standing_observation(self), py::dict());
                sim_sensors = (*reset)[0];
                info = (*reset)[1];
            }
            try {
                py::object warmup_call = self.attr("warmup")(sim_sensors, info);
                warmed = co_await std::move(warmup_call);
                break;
            } catch (py::error_already_set &e) {
                orvanta::rethrow_unless_ordinary(e);
                log_warning("Failed to warmup the skill: " + orvanta::str(e.value()) + ", retrying... " +
                            std::to_string(failures) + " / " + std::to_string(kWarmupTries));
                ++failures;
                py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
                py::module_::import("traceback")
                    .attr("print_exception")(e.type(), e.value(), trace,
                                             py::arg("file") = py::module_::import("sys").attr("stdout"));
            }
        }
        if (failures >= kWarmupTries) raise_plain("Failed to warmup the skill after 10 retries");
        auto w = unpack(*warmed, 2);
        sim_sensors = w[0];
        info = w[1];
    }

    py::object drive_unit = self.attr(ORVANTA_ID(drive_unit));
    py::object reset_call = drive_unit.attr(ORVANTA_ID(reset))();
    co_await std::move(reset_call);
    py::object process_sim_sensors_call = drive_unit.attr(ORVANTA_ID(process_sim_sensors))(
        sim_sensors, reset_action_mask(self, info), py::arg("previous_action") = py::none());
    py::object processed = co_await std::move(process_sim_sensors_call);
    auto obs = unpack(processed, 2);
    // The first observation is checked as every step's is: sensor functions
    // and transform_sensors make the reset's values as they make a step's.
    env_faults::refuse(obs[1], "sensor", py::hasattr(drive_unit, "coach") ? "coach" : "teacher", self, false);
    self.attr(ORVANTA_ID(prev_orvanta_obs)) = obs[1];
    self.attr(ORVANTA_ID(prev_sim_sensors)) = sim_sensors;
    self.attr(ORVANTA_ID(_last_obs)) = obs[0];
    co_return py::make_tuple(obs[0], info);
}

// A reset or step that fails is noted on the environment for the factory,
// which decides on its replacement (env_faults.hpp); an episode that ends
// without one clears the count (a simulator that fails a step of every
// episode resets well). The environment's vectorisation awaits these
// coroutines directly.
task<py::object> reset_coro(py::object self, py::object seed, py::object options) {
    if (stalled(self)) co_return py::make_tuple(standing_observation(self), py::dict());
    try {
        co_return co_await reset_body(self, seed, options);
    } catch (py::error_already_set &e) {
        env_faults::note_fault(self, e);
        throw;
    }
}

py::object env_reset(py::object self, py::object seed, py::object options) {
    return blocking(self, ORVANTA_ID(_reset))(py::arg("seed") = seed, py::arg("options") = options);
}

// --- step, episode end and rendering ---------------------------------------------------

py::object env_step(py::object self, py::object action) {
    py::object result = blocking(self, ORVANTA_ID(_step))(action);
    if (!result.is_none() && !PyTuple_Check(result.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected tuple, got %s", Py_TYPE(result.ptr())->tp_name);
        throw py::error_already_set();
    }
    return result;
}

py::object env_render(py::object self) { return blocking(self, ORVANTA_ID(_render_async))(); }

py::object get_task(py::object self) { return self.attr(ORVANTA_ID(current_scenario)); }

void set_render_mode(py::object self, py::object render_mode) {
    blocking(self, ORVANTA_ID(_set_render_mode_async))(render_mode);
}

// RLlib's task API, called inside its own foreach_env: a failure is kept for
// the driver (`scenario_fault`) instead of taking the runner out of service.
void set_task(py::object self, py::object scenario) {
    try {
        blocking(self, ORVANTA_ID(_set_task_async))(scenario);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        self.attr("scenario_fault") = e.value();
    }
}

py::object get_scenario(py::object self) { return blocking(self, ORVANTA_ID(_get_scenario_async))(); }

void set_scenario(py::object self, py::object scenario) {
    blocking(self, ORVANTA_ID(_set_scenario_async))(scenario);
}

void env_close(py::object self) {
    blocking(self, ORVANTA_ID(_close_async))();
    orvanta::telemetry::flush();
}

// A failed step that the environment ends the episode on itself, in
// training, rather than raise into RLlib: the simulator's own error (counted,
// see env_faults.hpp), and, where RLlib vectorises the environment (a team's,
// or sub-environments that are actors: `_rllib_vectorised`, set by the
// factory), a simulator lost during the step, which the next reset
// replaces, saying so, where RLlib would log a traceback and rebuild the
// environment (the package's own vectorisation ends a lost step's episode as
// lost, arena_factory.cpp). The step's five
// values, truncated; None when the error is to be raised. Every failure but
// the simulator's own error is noted for the factory first.
py::object step_failed(py::object self, py::object error) {
    if (!PyObject_IsInstance(error.ptr(), PyExc_Exception)) return py::none();
    const bool training = !truthy(self.attr("validate_env"));
    if (env_faults::is_own_error(error)) {
        // Counted alike in validation, which judges it by the same row (the
        // row's last is raised there as the scenario's fault).
        count_own_error(self, error, false);
        if (training) return self.attr("_stopped_step")();
    }
    env_faults::note_fault(self, error);
    if (!training || !truthy(py::getattr(self, "_rllib_vectorised", py::bool_(false))) || !sim_road::is_lost(error))
        return py::none();
    if (py::getattr(self, "_lost_during", py::none()).is_none() && py::getattr(self, "_episode_lost", py::none()).is_none())
        return py::none();
    // Lost as often as the factory bears: it decides on a new environment.
    if (py::getattr(self, "fault_count", py::int_(0)).cast<long>() >= env_faults::kFaultsInARow) return py::none();
    return self.attr("_stopped_step")();
}

// The step under way, as a message names it: "step 61" (of its episode;
// the same fault in several episodes reads alike).
std::string step_words(py::handle self) {
    return "step " + std::to_string(py::getattr(self, "episode_step", py::int_(0)).cast<long>() + 1);
}

// The child processor a selector's processor ran for the choice `position`
// (its teacher gave the action); the selector's own when it cannot be told.
py::object chosen_child(py::handle selector, py::handle position) {
    try {
        return py::reinterpret_borrow<py::object>(selector.attr("child_drive_units")[position]);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return py::reinterpret_borrow<py::object>(selector);
    }
}

task<py::object> step_body(py::object self, py::object action) {
    co_await episode_records::settle(self);
    py::object drive_unit = self.attr(ORVANTA_ID(drive_unit));

    // 1. The policy's action becomes a simulator action. The processor sees
    //    the sensors of the observation the policy chose from.
    py::object sim_action;
    py::object giver = drive_unit;  // the processor whose teacher gave the action; None for a sampled one
    if (py::isinstance(self.attr(ORVANTA_ID(skill)), SkillSelector)) {
        if (truthy(self.attr(ORVANTA_ID(validate_env)))) {
            py::object space =
                co_await sim_road::call(self, ORVANTA_ID(action_space_sample), after_loss::ask_again);
            sim_action = space.attr(ORVANTA_ID(sample))();
            self.attr(ORVANTA_ID(prev_action)) = sim_action;
            giver = py::none();
        } else {
            py::object chosen;
            try {
                py::object process_action_call = drive_unit.attr(ORVANTA_ID(process_action))(
                    self.attr(ORVANTA_ID(prev_sim_sensors)), self.attr(ORVANTA_ID(prev_orvanta_obs)), action);
                chosen = co_await std::move(process_action_call);
            } catch (py::error_already_set &e) {
                // A choice that names no child: said again with its step.
                if (e.matches(PyExc_Exception) && py::hasattr(e.value(), "refused_choice"))
                    hook_checks::refuse_choice(drive_unit, e.value().attr("refused_choice"), step_words(self));
                throw;
            }
            auto pair = unpack(chosen, 2);
            sim_action = pair[0];
            self.attr(ORVANTA_ID(prev_action)) = pair[1];
            giver = chosen_child(drive_unit, pair[1]);
        }
    } else {
        py::object process_action_call = drive_unit.attr(ORVANTA_ID(process_action))(
            self.attr(ORVANTA_ID(prev_sim_sensors)), self.attr(ORVANTA_ID(prev_orvanta_obs)), action,
            py::arg("unsquash_action") = false);
        sim_action = co_await std::move(process_action_call);
        self.attr(ORVANTA_ID(prev_action)) = sim_action;
    }

    // 2-4. Simulator step, shaped values, range check. An action of the
    //      skill's code that is no action of the simulator's space is judged
    //      by what the simulator does with it the first time: refused, the
    //      code's fault; taken, said once, and the simulator's later errors
    //      are its own.
    py::object stepped;
    py::object sim_action_space = self.attr("sim_action_space");
    const bool by_simulator =
        !giver.is_none() && hook_checks::judged_by_simulator(giver, sim_action, sim_action_space);
    try {
        stepped = co_await sim_road::call(self, ORVANTA_ID(step), after_loss::episode_lost, sim_action);
    } catch (py::error_already_set &e) {
        if (by_simulator && env_faults::is_own_error(e))
            hook_checks::refuse_action(hook_checks::action_hook(giver), giver, false, sim_action, sim_action_space,
                                       step_words(self), e.value(), drive_unit);
        throw;
    }
    if (by_simulator)
        hook_checks::say_outside_taken(hook_checks::action_hook(giver), giver, false, sim_action, sim_action_space,
                                       step_words(self), logger);
    auto sim = unpack(stepped, 5);
    py::object sim_sensors = self.attr(ORVANTA_ID(sim_sensor_space)).attr(ORVANTA_ID(reshape))(sim[0]);
    self.attr("episode_step") = py::getattr(self, "episode_step", py::int_(0)) + py::int_(1);
    env_faults::refuse(sim_sensors, "sensor", "simulator", self, true);
    env_faults::refuse(sim[1], "reward", "simulator", self, true);
    py::object sensors_in_range = self.attr(ORVANTA_ID(check_sim_sensors))(sim_sensors);

    // 5. The teacher judges.
    py::object step_call = drive_unit.attr(ORVANTA_ID(step))(sim_sensors, sim[1], sim[2], sim[3], sim[4],
                                                             self.attr(ORVANTA_ID(prev_action)));
    py::object judged = co_await std::move(step_call);
    auto verdict = unpack(judged, 6);
    py::object &orvanta_sensors_filtered = verdict[0];
    py::object &unfiltered_obs = verdict[1];
    py::object &teacher_reward = verdict[2];
    py::object &teacher_success = verdict[3];
    py::object &teacher_terminated = verdict[4];
    env_faults::refuse(teacher_reward, "reward", "teacher", self, false);
    env_faults::refuse(unfiltered_obs, "sensor", "teacher", self, false);
    py::object &sim_terminated = sim[2];

    // 6. The first true verdict ends the episode.
    bool terminated_by_teacher = truthy(teacher_terminated);
    bool success = truthy(teacher_success);
    py::object terminated;
    if (terminated_by_teacher)
        terminated = teacher_terminated;
    else if (success)
        terminated = teacher_success;
    else if (truthy(sim_terminated))
        terminated = sim_terminated;
    else
        terminated = py::bool_(!truthy(sensors_in_range));
    // The simulator's own end (a gymnasium time limit, say) ends the episode too
    // when nothing else did: stepping past it is undefined for the simulator and
    // trains a task other than the one it defines.
    py::object truncated = py::bool_(!truthy(terminated) && truthy(sim[3]));

    // 7. Success counter: up on success without termination, down (not below 0) on termination.
    if (success) {
        py::handle tally = terminated_by_teacher ? ORVANTA_ID(terminated_success_steps) : ORVANTA_ID(success_steps);
        self.attr(tally) = py::getattr(self, tally, py::int_(0)) + py::int_(1);
    }
    if (success && !terminated_by_teacher) {
        self.attr(ORVANTA_ID(success_counter)) = py::object(self.attr(ORVANTA_ID(success_counter))) + py::int_(1);
    } else if (terminated_by_teacher) {
        py::object counter = py::object(self.attr(ORVANTA_ID(success_counter))) - py::int_(1);
        self.attr(ORVANTA_ID(success_counter)) = counter > py::int_(0) ? counter : py::object(py::int_(0));
    }

    // 8. Remember what the next action is chosen from.
    self.attr(ORVANTA_ID(prev_orvanta_obs)) = unfiltered_obs;
    self.attr(ORVANTA_ID(prev_sim_sensors)) = sim_sensors;

    // 9. Episode end.
    if (truthy(terminated) || truthy(truncated)) co_await episode_records::end(self, unfiltered_obs);
    self.attr(ORVANTA_ID(_last_obs)) = orvanta_sensors_filtered;
    // RLlib wants Python bools, whatever the teacher's verdicts are made of.
    co_return py::make_tuple(orvanta_sensors_filtered, teacher_reward, py::bool_(truthy(terminated)), truncated,
                             sim[4]);
}

// An episode that ended without a failure: the factory's count of faults in
// a row and the row of the simulator's own errors start again.
void ended_well(py::object self) {
    env_faults::note_success(self);
    own_errors(self).attr("ended_well")(scenario_index(self, self.attr("current_scenario")));
}

task<py::object> step_coro(py::object self, py::object action) {
    if (stalled(self)) co_return stopped_step(self);
    try {
        py::object result = co_await step_body(self, action);
        py::tuple five = py::reinterpret_borrow<py::tuple>(result);
        if (truthy(five[2]) || truthy(five[3])) ended_well(self);
        co_return result;
    } catch (py::error_already_set &e) {
        py::object ended = step_failed(self, e.value());
        if (ended.is_none()) throw;
        co_return ended;
    }
}

task<void> close_coro(py::object self) {
    log_debug("Closing the Client Interface");
    // The last episode's records come first; failing to make them must not
    // keep the simulator from being released.
    try {
        co_await episode_records::settle(self);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        log_warning("Could not write the last episode's records: " + orvanta::type_name(e.value()) + ": " +
                    orvanta::str(e.value()));
    }
    // Simulators are never reused, so the one this environment has is
    // stopped now (a client that fails to close still leaves it to stop).
    log_debug("Detaching the Simulator and make it available again in the pool");
    co_await release_simulator(self, true);
}

// --- scenarios and tasks -------------------------------------------------------------

// Asks the simulator to take `scenario`; the environment holds it only once
// the simulator has. A simulator lost meanwhile is replaced with one asked
// the same (the road). A refusal, or the road's bound reached, is raised as
// a fault of the scenario, naming the skill, the scenario's index and value
// and the simulator's error: ScenarioRefused (a simulator will refuse it
// again) or ScenarioLost, with `scenario_index` and `scenario`.
task<void> ask_scenario(py::object self, py::object scenario) {
    co_await episode_records::settle(self);
    self.attr("_scenario_asked") = scenario;
    std::optional<py::error_already_set> failed;
    try {
        co_await sim_road::call(self, ORVANTA_ID(set_scenario), after_loss::state_kept, scenario);
    } catch (py::error_already_set &e) {
        self.attr("_scenario_asked") = py::none();
        orvanta::rethrow_unless_ordinary(e);
        failed = std::move(e);
    }
    if (!failed) {
        self.attr("_scenario_asked") = py::none();
        // Errors in a row are counted on one scenario.
        if (!scenario.equal(self.attr("current_scenario"))) own_errors(self).attr("clear_row")();
        self.attr("current_scenario") = scenario;
        co_return;
    }
    raise_scenario_fault(self, scenario, *failed);
}

task<py::object> set_scenario_coro(py::object self, py::object scenario) {
    if (!truthy(scenario)) {
        log_warning("We wanted to set a scenario but it was None. Ignoring.");
        co_return py::none();
    }
    co_await ask_scenario(self, scenario);
    py::object trained = self.attr("scenarios_trained");
    int known = PySequence_Contains(trained.ptr(), scenario.ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) trained.attr("append")(scenario);
    co_return py::none();
}

task<py::object> get_scenario_coro(py::object self) { co_return self.attr("current_scenario"); }

task<py::object> set_task_coro(py::object self, py::object scenario) {
    // A task function with nothing to say must not wipe the simulator's scenario.
    if (!truthy(scenario)) {
        log_warning("We wanted to set a task but it was None. Ignoring.");
        co_return py::none();
    }
    co_await ask_scenario(self, scenario);
    co_return py::none();
}

// Moves the environment and its copy of the skill to the skill's scenario
// `index` (its last, for an index past it); the copy moves once the
// simulator took the scenario. Run by RLlib inside its own foreach_env (the
// curriculum, the sync of a recreated runner), where any error would take
// the whole runner out of service: a failure is kept in `scenario_fault`,
// which the driver reads after the attempt and decides on. True when the
// environment moved.
bool move_to_scenario(py::object self, long index) {
    py::object skill = self.attr("arena_options_orvanta").attr("skill");
    const long was = skill.attr("get_scenarios_current_idx")().cast<long>();
    py::list scenarios(skill.attr("get_scenarios")());
    const long target = std::min<long>(index, static_cast<long>(py::len(scenarios)) - 1);
    if (target <= was) return false;
    py::object scenario = ORVANTA_IMPORT("orvanta_core.agent", "Scenario").attr("from_json")(scenarios[target]);
    try {
        blocking(self, ORVANTA_ID(_set_task_async))(scenario);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        self.attr("scenario_fault") = e.value();
        return false;
    }
    for (long at = was; at < target; ++at) skill.attr("move_to_next_scenario")();
    // The skill's own object, as a new environment of this skill holds it.
    self.attr("current_scenario") = skill.attr("get_current_scenario")();
    return true;
}

task<py::object> set_render_mode_coro(py::object self, py::object render_mode) {
    self.attr("render_mode") = render_mode;
    co_await episode_records::settle(self);
    co_return co_await sim_road::call(self, ORVANTA_ID(set_render_mode), after_loss::state_kept, render_mode);
}

task<py::object> render_coro(py::object self) {
    co_await episode_records::settle(self);
    co_return co_await sim_road::call(self, ORVANTA_ID(get_render), after_loss::ask_again);
}

}  // namespace

PYBIND11_MODULE(arena, m) {
    this_module = m;  // the module outlives every use of this handle
    OwnErrors = py::object(py::module_::import("orvanta_train.env.own_errors").attr("OwnErrors")).release();
    py::object logger_util = py::module_::import("orvanta_core.utils.logger_util");
    logger = logger_util.attr("get_logger")(m.attr("__name__")).release();
    py::module_::import("orvanta_core.utils.warnings_util").attr("apply")();
    m.attr("logger") = logger;
    episode_records::bind(logger);

    async_util = py::module_::import("orvanta_core.utils.async_util").release();
    networking_client = py::module_::import("orvanta_core.networking.client").release();
    ClientConfig = py::object(py::module_::import("orvanta_core.config").attr("ClientConfig")).release();
    SimStatus = py::object(py::module_::import("orvanta_core.networking.sim_status").attr("SimStatus")).release();
    telemetry_historian =
        py::object(py::module_::import("orvanta_core.telemetry").attr("telemetry_historian")).release();
    convert_to_orvanta_space =
        py::object(py::module_::import("orvanta_core.spaces").attr("convert_to_orvanta_space")).release();
    py::object agent_module = py::module_::import("orvanta_core.agent");
    SkillSelector = py::object(agent_module.attr("SkillSelector")).release();
    gym_spaces = py::module_::import("gymnasium.spaces").release();
    SkillProcessorContext =
        py::object(py::module_::import("orvanta_train.config.drive_scope").attr("SkillProcessorContext")).release();
    m.def("frame_text", &frame_text::record, py::arg("frame"),
          "What an end-of-episode record carries for `frame`: numpy.array2string(frame, separator=\",\") "
          "for an ndarray, the frame itself otherwise.");
    m.attr("make_drive_unit") = py::module_::import("orvanta_train.drive_units").attr("make_drive_unit");
    // The simulator manager's module loads here, as the environment's peer.
    py::module_::import("orvanta_train.env.arena_pool");
    py::object TaskSettableEnv = py::module_::import("ray.rllib.env.apis.task_settable_env").attr("TaskSettableEnv");

    orvanta::class_builder b(m, "EnvOrvanta", py::make_tuple(TaskSettableEnv));
    b.def("__init__", &env_init, py::arg("self"), py::arg("run_id"), py::arg("arena_pool"), py::arg("sim_id"),
          py::arg("arena_options_orvanta"))
        .def("get_agent_ids", &get_agent_ids, py::arg("self"))
        .def_async("init", &init_coro, py::arg("self"))
        .def_async("_create_client", &create_client, py::arg("self"), py::arg("run_id"), py::arg("sim_id"),
                   py::arg("address"))
        .def("__str__", &env_str, py::arg("self"))
        .def("sensor_space_info", &sensor_space_info, py::arg("self"))
        .def("action_space_info", &action_space_info, py::arg("self"))
        .def("get_success_rate", &get_success_rate, py::arg("self"))
        .def("reset_success_rate", &reset_success_rate, py::arg("self"))
        .def("get_skill", &get_skill, py::arg("self"))
        .def("set_skill_sensor_space", &set_skill_sensor_space, py::arg("self"), py::arg("sensor_space"))
        .def("set_action_space", &set_action_space, py::arg("self"), py::arg("action_space"))
        .def("get_teacher", &get_teacher, py::arg("self"))
        .def("skill_needs_warmup", &skill_needs_warmup, py::arg("self"))
        .def_async("warmup", &warmup, py::arg("self"), py::arg("sim_sensors"), py::arg("info"))
        .def("check_sim_sensors", &check_sim_sensors, py::arg("self"), py::arg("sim_sensors"))
        .def_async("_reset", &reset_coro, py::arg("self"), py::kw_only(), py::arg("seed") = py::none(),
                   py::arg("options") = py::none());
    {
        // gymnasium's checker reads reset's signature: give it a real one.
        py::cpp_function impl(&env_reset, py::name("reset"), py::arg("self"), py::kw_only(),
                              py::arg("seed") = py::none(), py::arg("options") = py::none());
        py::object fn = orvanta::python_forwarder(impl, "reset", b.qualname("reset"), b.module_name(), false,
                                                  {"self", "*", "seed", "options"});
        py::object inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        fn.attr("__signature__") = inspect.attr("Signature")(py::make_tuple(
            Parameter("self", Parameter.attr("POSITIONAL_OR_KEYWORD")),
            Parameter("seed", Parameter.attr("KEYWORD_ONLY"), py::arg("default") = py::none()),
            Parameter("options", Parameter.attr("KEYWORD_ONLY"), py::arg("default") = py::none())));
        b.attr("reset", fn);
    }
    b.def("step", &env_step, py::arg("self"), py::arg("action"))
        .def("render", &env_render, py::arg("self"))
        .def("get_task", &get_task, py::arg("self"))
        .def("set_render_mode", &set_render_mode, py::arg("self"), py::arg("render_mode"))
        .def("set_task", &set_task, py::arg("self"), py::arg("scenario"))
        .def("get_scenario", &get_scenario, py::arg("self"))
        .def("move_to_scenario", &move_to_scenario, py::arg("self"), py::arg("index"))
        .def("_step_failed", &step_failed, py::arg("self"), py::arg("error"))
        .def("_stopped_step", &stopped_step, py::arg("self"))
        .def("_standing_observation", &standing_observation, py::arg("self"))
        .def("_ended_well", &ended_well, py::arg("self"))
        .def("set_scenario", &set_scenario, py::arg("self"), py::arg("scenario"))
        .def("close", &env_close, py::arg("self"))
        .def_async("_step", &step_coro, py::arg("self"), py::arg("action"))
        .def_async("get_and_send_frame_to_historian", &episode_records::send_frame, py::arg("self"))
        .def_async("_episode_end_records", &episode_records::records, py::arg("self"), py::arg("obs"))
        .def_async("_end_episode", &episode_records::end, py::arg("self"), py::arg("obs"))
        .def_async("_settle_episode_end", &episode_records::settle, py::arg("self"))
        .def_async("_close_async", &close_coro, py::arg("self"))
        .def_async("_set_scenario_async", &set_scenario_coro, py::arg("self"), py::arg("scenario"))
        .def_async("_get_scenario_async", &get_scenario_coro, py::arg("self"))
        .def_async("_set_task_async", &set_task_coro, py::arg("self"), py::arg("scenario"))
        .def_async("_set_render_mode_async", &set_render_mode_coro, py::arg("self"), py::arg("render_mode"))
        .def_async("_render_async", &render_coro, py::arg("self"))
        .def_async("_replace_simulator", &replace_simulator, py::arg("self"), py::arg("op"), py::arg("error"),
                   py::arg("again") = py::none())
        .def_async("_release_simulator", &release_simulator_coro, py::arg("self"));
    EnvOrvanta = b.finish().release();
}
