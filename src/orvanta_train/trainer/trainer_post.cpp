// Recording, benchmarking and post-processing of a packaged agent.
//
// Each operation runs the agent as packaged for inference (the processor tree
// of `_package`, every mode flag false) against a simulator of its own from
// the simulator manager. The episode owns that simulator: when it ends, also
// on an error, its client is closed and the manager stops the process, so a
// benchmark of many episodes keeps one simulator alive at a time.
#include <cctype>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "trainer.hpp"
#include "../env/env_faults.hpp"
#include "../env/sim_road.hpp"
#include "../precheck/precheck.hpp"

namespace trainer_module {
namespace {

using orvanta::task;

py::handle module_name;  // the trainer module's __name__, for its logger

// The module logger, read on each use so a replaced `logger` is honoured.
py::object logger() {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains(module_name)) {
        py::object m = modules[module_name];
        if (py::hasattr(m, "logger")) return m.attr("logger");
    }
    return ORVANTA_IMPORT("orvanta_core.utils.logger_util", "get_logger")(module_name);
}
void log_info(const std::string &msg) { logger().attr("info")(msg); }
void log_error(const std::string &msg) { logger().attr("error")(msg); }
void log_warning(const std::string &msg) { logger().attr("warning")(msg); }

using orvanta::truthy;
using orvanta::unpack;

bool less_than(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Raises `exc_type(message)` as if raised while `context` was being handled.
[[noreturn]] void raise_in_context(py::handle exc_type, const std::string &message, py::object context) {
    py::object exc = py::reinterpret_borrow<py::object>(exc_type)(message);
    if (context) exc.attr("__context__") = context;
    PyErr_SetObject(exc_type.ptr(), exc.ptr());
    throw py::error_already_set();
}

// A simulator step's five values (sensors, reward, terminated, truncated,
// info) end the episode on a termination or a truncation alike: a simulator
// may refuse any step after its own end, its step limit included.
bool episode_over(const std::vector<py::object> &step) { return truthy(step[2]) || truthy(step[3]); }

// The action mask a single-agent simulator gives in a reset's or step's info,
// as training hands it to the skill; None for none. The policy learnt with
// it: acting without it, the greedy choice may be a move it forbids, which
// training never judged (a walker pressing on a wall to the step limit).
py::object sim_action_mask(py::handle info) {
    if (!PyDict_Check(info.ptr())) return py::none();
    PyObject *mask = PyDict_GetItemWithError(info.ptr(), ORVANTA_ID(action_mask).ptr());
    if (!mask && PyErr_Occurred()) throw py::error_already_set();
    return mask ? py::reinterpret_borrow<py::object>(mask) : py::none();
}

py::object run_sync(py::object coroutine_function) {
    return ORVANTA_IMPORT("orvanta_core.utils.async_util", "async_to_sync")(coroutine_function);
}

// ---------------------------------------------------------------- simulators

std::string error_text(py::handle error);

// As many simulators as an episode takes in all, as a training environment
// takes for a request (arena.cpp).
constexpr int kSimulatorTries = 3;

py::handle not_started_type() { return ORVANTA_IMPORT("orvanta_train.env.arena_pool", "SimulatorNotStarted"); }

// A simulator that could not start, or was lost (gone or hung) during the
// episode: a new one may serve, as in training.
bool simulator_lost(py::handle error) { return is_instance(error, not_started_type()) || sim_road::is_lost(error); }

// "Simulator 'sim-0005' could not start (...)", "Simulator 'sim-0005' was lost (...)".
std::string lost_words(py::handle error, py::handle sim_id) {
    if (is_instance(error, not_started_type()))
        return "Simulator " + orvanta::repr(error.attr("sim_id")) + " could not start (" +
               orvanta::str(error.attr("reason")) + ")";
    return "Simulator " + orvanta::repr(sim_id) + " was lost (" + error_text(error) + ")";
}

// An episode on the simulator of `client`, with the arguments `args`.
using episode_fn = task<py::object> (*)(py::object client, py::tuple args);

// Runs `episode(client, args)` on a new simulator of the manager and hands
// the simulator back, also on an error. A simulator that cannot start, or is
// lost during the episode, is replaced and the episode runs again from its
// start on the new one, kSimulatorTries simulators in all; then the
// simulators' fault (SimulatorsLost) is raised. `what` names the episode in
// the lines.
task<py::object> on_a_simulator(py::object self, py::object protocol, std::string what, episode_fn episode,
                                py::tuple args) {
    std::string first;
    for (int tries = 1;; ++tries) {
        py::object sim_id = py::none(), client;
        std::optional<py::error_already_set> lost;
        try {
            py::object create = self.attr("sim_mgr").attr("create_with_client").attr("remote");
            // (No temporaries of a conditional inside the co_await: GCC may destroy them twice.)
            py::object request;
            if (protocol.is_none())
                request = create();
            else
                request = create(py::arg("protocol") = protocol);
            py::object created = co_await std::move(request);
            std::vector<py::object> pair = unpack(created, 2);
            sim_id = pair[0];
            client = pair[1];
        } catch (py::error_already_set &e) {
            if (!simulator_lost(e.value())) throw;
            lost = std::move(e);
        }
        if (!lost) {
            py::object result;
            std::optional<py::error_already_set> failure;  // re-raised once the simulator is released
            try {
                result = co_await episode(client, args);
            } catch (py::error_already_set &e) {
                failure = std::move(e);
            }
            auto release_simulator_task = precheck::release_simulator(self, sim_id, client, "of the episode");
            co_await std::move(release_simulator_task);
            if (!failure) co_return result;
            if (!simulator_lost(failure->value())) throw *failure;
            lost = std::move(failure);
        }
        const std::string said = lost_words(lost->value(), sim_id);
        if (tries == kSimulatorTries) {
            py::object fault = env_faults::fault_of_kind(
                "SimulatorsLost", first + ", and " + std::to_string(kSimulatorTries - 1) +
                                      " new simulators were lost too, the last: " + said);
            PyException_SetCause(fault.ptr(), py::reinterpret_borrow<py::object>(lost->value()).release().ptr());
            env_faults::raise_fault(fault);
        }
        if (first.empty()) first = said;
        log_warning(said + "; " + what + " runs again from its start on a new simulator (" + std::to_string(tries) +
                    " / " + std::to_string(kSimulatorTries) + ")");
    }
}

// ---------------------------------------------------------------- recording

py::object record(py::object self, py::object agent, py::object record_config) {
    py::object skill = agent.attr("get_top_skill")();
    return run_sync(self.attr("_inference_episode_record"))(py::arg("agent") = agent, py::arg("skill") = skill,
                                                              py::arg("record_config") = record_config);
}

// Hands an episode's simulator back: the client's connection is closed and the
// manager stops the process. Failures are logged, not raised, so they never
// hide how the episode itself ended.
task<py::object> record_frames(py::object self, py::object processor, py::object client, py::object record_config,
                               py::object scenario);

task<py::object> record_on(py::object client, py::tuple args);

task<py::object> inference_episode_record(py::object self, py::object agent, py::object skill,
                                          py::object record_config, py::object scenario) {
    if (record_config.is_none()) record_config = ORVANTA_IMPORT("orvanta_core.config", "RecordConfig")();
    if (!truthy(self.attr("_is_initialized"))) {
        py::object init_call = self.attr("init")(agent, 1);
        co_await std::move(init_call);
    }

    py::object package_call = self.attr("_package")(agent, skill);
    py::object processor = co_await std::move(package_call);
    py::object protocol = self.attr("config").attr("target").attr("protocol");
    auto on_a_simulator_task = on_a_simulator(self, protocol, "the recorded episode", &record_on,
                                              py::make_tuple(self, processor, record_config, scenario));
    co_return co_await std::move(on_a_simulator_task);
}

task<py::object> record_on(py::object client, py::tuple args) {
    auto record_frames_task = record_frames(args[0], args[1], client, args[2], args[3]);
    co_return co_await std::move(record_frames_task);
}

task<py::object> record_frames(py::object self, py::object processor, py::object client, py::object record_config,
                               py::object scenario) {
    py::list frames;
    if (!scenario.is_none()) {
        py::object set_scenario_call = client.attr("set_scenario")(scenario);
        co_await std::move(set_scenario_call);
    }
    py::object reset_call = client.attr("reset")();
    py::object reset_result = co_await std::move(reset_call);
    std::vector<py::object> reset = unpack(reset_result, 2);
    py::object obs = reset[0];
    py::object mask = sim_action_mask(reset[1]);

    // A simulator that cannot render is told apart before any step is made.
    py::object render_error;
    try {
        py::object get_render_call = client.attr("get_render")();
        co_await std::move(get_render_call);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        render_error = e.value();
    }
    if (render_error) {
        log_error("The simulator does not support rendering, ensure the `get_render` method is implemented and "
                  "returns either a numpy array or a string.");
        raise_in_context(PyExc_AttributeError, "The simulator does not support rendering", render_error);
    }

    py::object get_render_call = client.attr("get_render")();
    py::object render = co_await std::move(get_render_call);
    py::object frame = self.attr("create_frame_from_obs")(render);
    if (!is_instance(frame, ORVANTA_IMPORT("numpy", "ndarray"))) {
        log_error("Frame is not a numpy array, got " + orvanta::str(py::type::of(frame)));
        co_return py::none();
    }
    py::tuple shape = frame.attr("shape");
    if (shape.size() != 3) {
        std::string msg = "Frame shape is not valid, expected 3 dimensions, got " + std::to_string(shape.size());
        log_error(msg);
        PyErr_SetString(PyExc_ValueError, msg.c_str());
        throw py::error_already_set();
    }
    log_info("- Frame Height: " + orvanta::str(shape[0]));
    log_info("- Frame Width: " + orvanta::str(shape[1]));

    py::object max_frames = record_config.attr("max_frames");
    bool is_done = false;
    while (!is_done && less_than(py::int_(frames.size()), max_frames)) {
        py::object execute_call = processor.attr(ORVANTA_ID(_execute))(obs, mask, py::arg("explore") = true);
        py::object action = co_await std::move(execute_call);
        py::object stepped;
        try {
            py::object step_call = client.attr(ORVANTA_ID(step))(action);
            stepped = co_await std::move(step_call);
        } catch (py::error_already_set &e) {
            // The simulator's own error ends the recording: its fault, said
            // with its step (the road that got there is no news to the user).
            if (!env_faults::is_own_error(e)) throw;
            const std::string step_text = std::to_string(frames.size() + 1);
            const std::string own_text = env_faults::own_error_text(e.value());
            py::object fault = env_faults::fault_of_kind(
                "SimulatorFault", "the simulator failed step " + step_text + " of the recorded episode (" + own_text + ")");
            PyException_SetCause(fault.ptr(), py::reinterpret_borrow<py::object>(e.value()).release().ptr());
            env_faults::raise_fault(fault);
        }
        std::vector<py::object> result = unpack(stepped, 5);
        obs = result[0];
        mask = sim_action_mask(result[4]);
        is_done = episode_over(result);
        py::object get_render_call = client.attr(ORVANTA_ID(get_render))();
        py::object render = co_await std::move(get_render_call);
        frames.append(self.attr(ORVANTA_ID(create_frame_from_obs))(render));
    }
    co_return frames;
}

// Grey frames and frames with an alpha channel become colour frames too, so
// that every recorded frame can go into a colour video.
py::object create_frame_from_obs(py::object self, py::object obs) {
    if (PyUnicode_Check(obs.ptr())) {
        py::object image = ORVANTA_IMPORT("numpy", "zeros")(py::make_tuple(480, 640, 3),
                                                            py::arg("dtype") = ORVANTA_IMPORT("numpy", "uint8"));
        py::handle put_text = ORVANTA_IMPORT("cv2", "putText");
        py::handle font = ORVANTA_IMPORT("cv2", "FONT_HERSHEY_SIMPLEX");
        py::tuple white = py::make_tuple(255, 255, 255);
        int i = 0;
        for (py::handle line : obs.attr("split")("\n")) {
            put_text(image, line, py::make_tuple(10, 50 + 20 * i), font, 0.5, white, 1);
            ++i;
        }
        return image;
    }
    if (is_instance(obs, ORVANTA_IMPORT("numpy", "ndarray"))) {
        py::tuple shape = obs.attr("shape");
        py::handle code = ORVANTA_IMPORT("cv2", "COLOR_RGB2BGR");
        if (shape.size() == 2 || (shape.size() == 3 && shape[2].cast<long>() == 1))
            code = ORVANTA_IMPORT("cv2", "COLOR_GRAY2BGR");
        else if (shape.size() == 3 && shape[2].cast<long>() == 4)
            code = ORVANTA_IMPORT("cv2", "COLOR_RGBA2BGR");
        return ORVANTA_IMPORT("cv2", "cvtColor")(obs, code);
    }
    return obs;
}

// ---------------------------------------------------------------- benchmarking

// The seed of the run's draws: env.init's "seed", as the bundled simulators
// take it; None when there is none.
py::object run_draw_seed(py::handle self) {
    py::object config = py::getattr(self, "config", py::none());
    py::object env = config.is_none() ? py::none() : py::getattr(config, "env", py::none());
    py::object init = env.is_none() ? py::none() : py::getattr(env, "init", py::none());
    if (!PyDict_Check(init.ptr())) return py::none();
    return init.attr("get")("seed");
}

// An error as a report or a line says it: the simulator's own already names
// its kind ("ValueError: ...").
std::string error_text(py::handle error) {
    if (is_instance(error, ORVANTA_IMPORT("orvanta_core.networking.client", "SimulatorError")) ||
        env_faults::is_scenario_fault(error))
        return orvanta::str(error);
    return orvanta::type_name(error) + ": " + orvanta::str(error);
}

// A failure of an episode that is the simulator's, or its scenario's (a
// start refused in a row, a simulator lost, a step it failed): the scenario
// is named in the report with it, and the others are benchmarked still. The
// skill's own code failing fails the benchmark, with its traceback.
bool fails_scenario_only(py::handle error) {
    return env_faults::is_simulator_fault(error) || env_faults::is_scenario_fault(error);
}

py::object benchmark(py::object self, py::object agent, py::object benchmark_config) {
    py::dict skill_benchmark_dict;
    py::object top_skill = agent.attr("get_top_skill")();
    py::dict skill_entry;
    skill_benchmark_dict[top_skill.attr("get_name")()] = skill_entry;

    py::handle Scenario = ORVANTA_IMPORT("orvanta_core.agent", "Scenario");
    py::list scenarios, described;
    for (py::handle description : top_skill.attr("get_scenarios")()) {
        scenarios.append(Scenario.attr("from_json")(description));
        described.append(scenarios[scenarios.size() - 1].attr("to_json")());
    }
    // Each draw fixed from the scenario's own seed, else from the run's
    // (env.init's "seed") and the scenario's position: a seeded run writes the
    // same report every time. A draw the simulator refuses is replaced by the
    // next of the same sequence (`draw_again`), in the scenario's first episode.
    py::object run_seed = run_draw_seed(self);
    for (size_t at = 0; at < scenarios.size(); ++at)
        scenarios[at].attr("convert_to_constant")(run_seed, py::int_(at));
    const size_t count = scenarios.size();
    if (scenarios.size() == 0) scenarios.append(py::none());
    const std::string skill_name = orvanta::repr(top_skill.attr("get_name")());

    py::module_ np = py::module_::import("numpy");
    py::object to_float = py::module_::import("builtins").attr("float");
    py::object episodes = py::module_::import("builtins").attr("range")(benchmark_config.attr("num_episodes_per_scenario"));
    py::object run_episode = run_sync(self.attr("_inference_episode_benchmark"));

    size_t index = 0;
    // State keys whose values have no statistics (a coordinated skill's state
    // is a mapping per member), said once for the whole benchmark.
    py::list without_statistics;
    for (py::handle slot : scenarios) {
        const std::string which =
            slot.is_none() ? "the skill " + skill_name
                           : "scenario " + std::to_string(index + 1) + " of " + std::to_string(count) + " (" +
                                 orvanta::quoted(described[index]) + ") of skill " + skill_name;
        py::dict aggregate_state;
        py::dict episode_entries;
        py::list refused;  // the draws refused and drawn again, in order
        py::object failure;

        for (py::handle j : episodes) {
            // Each episode draws from a place of its own, as each training
            // environment does: a simulator configured with a seed would
            // otherwise start every episode of the scenario alike.
            py::list place;
            place.append(py::int_(index));
            place.append(j);
            py::object episode_data;
            try {
                episode_data = run_episode(py::arg("agent") = agent, py::arg("skill") = top_skill,
                                           py::arg("benchmark_config") = benchmark_config,
                                           py::arg("scenario") = slot, py::arg("place") = place,
                                           py::arg("refused") = refused,
                                           py::arg("draw_again") = py::bool_(episode_entries.size() == 0));
            } catch (py::error_already_set &e) {
                orvanta::rethrow_unless_ordinary(e);
                if (!fails_scenario_only(e.value())) throw;
                std::string named = which;
                named[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(named[0])));
                failure = py::str(named + " could not be benchmarked: " +
                                  (env_faults::is_scenario_fault(e.value())
                                       ? orvanta::str(e.value())
                                       : "its episode-" + orvanta::str(j) + " failed (" + error_text(e.value()) + ")"));
                break;  // the scenario ends at its first such failure
            }
            py::list json_data;
            for (py::handle step : episode_data) json_data.append(step.attr("model_dump")(py::arg("mode") = "json"));
            for (py::handle step : episode_data) {
                for (auto item : py::reinterpret_borrow<py::object>(step.attr("state")).attr("items")()) {
                    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                    if (!aggregate_state.contains(pair[0])) aggregate_state[pair[0]] = py::list();
                    aggregate_state[pair[0]].attr("append")(pair[1]);
                }
            }
            episode_entries[py::str("episode-" + orvanta::str(j))] = json_data;
        }

        // The draw the episodes ran on (the last tried, when none could start).
        py::object scenario_data = slot.is_none() ? py::object(py::str("")) : slot.attr("to_json")();
        if (py::len(refused) > 0) {
            py::dict last = refused[py::len(refused) - 1];
            log_info("Benchmark of " + which + ": the simulator refused " +
                     (py::len(refused) == 1 ? "the draw " + orvanta::quoted(last["scenario_data"])
                                            : std::to_string(py::len(refused)) + " draws (the last: " +
                                                  orvanta::quoted(last["scenario_data"]) + ")") +
                     " (" + orvanta::str(last["error"]) + "); " +
                     (failure ? std::string("no draw of its sequence could start")
                              : "drawn again from its sequence: " + orvanta::quoted(scenario_data)) +
                     ". The report keeps what was refused under 'refused_draws'");
        }
        if (failure) log_warning(orvanta::str(failure) + ". The report names it under 'error'");

        py::dict scenario_entry;
        skill_entry[py::str("scenario-" + std::to_string(index))] = scenario_entry;
        scenario_entry["scenario_data"] = scenario_data;
        if (py::len(refused) > 0) scenario_entry["refused_draws"] = refused;
        if (failure) scenario_entry["error"] = failure;
        for (auto item : episode_entries) scenario_entry[item.first] = item.second;

        py::dict means, medians, std_devs, maxima, minima;
        for (auto item : aggregate_state) {
            py::object key = py::reinterpret_borrow<py::object>(item.first);
            py::object values = py::reinterpret_borrow<py::object>(item.second);
            bool mappings = false;
            for (py::handle v : values) mappings = mappings || PyDict_Check(v.ptr());
            if (mappings) {
                if (!without_statistics.contains(key)) without_statistics.append(key);
                continue;
            }
            try {
                means[key] = np.attr("mean")(values).attr("astype")(to_float);
                medians[key] = np.attr("median")(values).attr("astype")(to_float);
                std_devs[key] = np.attr("std")(values).attr("astype")(to_float);
                minima[key] = np.attr("min")(values).attr("astype")(to_float);
                maxima[key] = np.attr("max")(values).attr("astype")(to_float);
            } catch (py::error_already_set &e) {
                orvanta::rethrow_unless_ordinary(e);
                if (!without_statistics.contains(key)) without_statistics.append(key);
            }
        }
        py::dict aggregate;
        aggregate["mean"] = means;
        aggregate["medians"] = medians;
        aggregate["std_dev"] = std_devs;
        aggregate["max"] = maxima;
        aggregate["min"] = minima;
        scenario_entry["aggregate"] = aggregate;
        ++index;
    }
    if (py::len(without_statistics) > 0)
        log_info("Benchmark: no statistics in 'aggregate' for the state values " + orvanta::str(without_statistics) +
                 ", which are not numbers (a coordinated skill's state holds a mapping per member); each episode's "
                 "steps in the report keep them");
    return skill_benchmark_dict;
}

constexpr int MAX_STEPS = 1000;

task<py::object> benchmark_steps(py::object processor, py::object client, py::object step_data_cls,
                                 py::object scenario, py::object refused, bool draw_again);

task<py::object> benchmark_on(py::object client, py::tuple args);

// `place`: where the episode stands in its benchmark ([scenario slot,
// episode number]), which the simulator's seeded draws take as the place of a
// training environment; None for none. `refused`: a list to which each draw
// the simulator refused and that was drawn again is added (None: not kept);
// `draw_again`: whether a refused draw is replaced by the next of the
// scenario's sequence (the slot's first episode) or asked again as it is.
task<py::object> inference_episode_benchmark(py::object self, py::object agent, py::object skill,
                                             py::object benchmark_config, py::object scenario, py::object place,
                                             py::object refused, py::object draw_again) {
    if (!truthy(self.attr("_is_initialized"))) {
        py::object init_call = self.attr("init")(agent, 1);
        co_await std::move(init_call);
    }

    py::handle step_data_cls = ORVANTA_IMPORT("orvanta_train.config.stride_data", "TeacherStepData");
    if (is_instance(skill, ORVANTA_IMPORT("orvanta_core.agent", "SkillCoordinatedSet")) ||
        is_instance(skill, ORVANTA_IMPORT("orvanta_core.agent", "SkillCoordinatedPopulation")))
        step_data_cls = ORVANTA_IMPORT("orvanta_train.config.stride_data", "CoordinatedTeacherStepData");

    py::object package_call = self.attr("_package")(agent, skill);
    py::object processor = co_await std::move(package_call);
    std::string what = "the benchmark's episode";
    if (!place.is_none() && py::len(place) == 2)
        what = "the benchmark's episode-" + orvanta::str(place[py::int_(1)]) + " of scenario " +
               std::to_string(py::cast<long>(place[py::int_(0)]) + 1);
    auto on_a_simulator_task =
        on_a_simulator(self, py::none(), what, &benchmark_on,
                       py::make_tuple(processor, step_data_cls, scenario, refused, draw_again, place));
    co_return co_await std::move(on_a_simulator_task);
}

task<py::object> benchmark_on(py::object client, py::tuple args) {
    // Sent in the hello, as the client connects (a client that has no place keeps none).
    py::object place = args[5];
    if (!place.is_none() && py::hasattr(client, "place")) client.attr("place") = place;
    auto benchmark_steps_task = benchmark_steps(args[0], client, args[1], args[2], args[3], truthy(args[4]));
    co_return co_await std::move(benchmark_steps_task);
}

// Starts the episode (the scenario set, then the reset) and gives the reset's
// observation and info. A start the simulator refuses with an error of its own (a
// draw it cannot start from, such as a start on the target) is asked again,
// as training asks a refused reset again: with the scenario's next draw when
// `draw_again` (the refused one noted in `refused`), else as it is. Refused
// as many times in a row as training takes for a persisting error
// (own_errors.IN_A_ROW), it is the scenario's fault.
task<std::vector<py::object>> start_episode(py::object client, py::object scenario, py::object refused,
                                            bool draw_again) {
    bool drawn_anew = false;
    const long in_a_row = py::module_::import("orvanta_train.env.own_errors").attr("IN_A_ROW").cast<long>();
    for (long tries = 1;; ++tries) {
        std::optional<py::error_already_set> refusal;
        try {
            if (!scenario.is_none()) {
                py::object set_scenario_call = client.attr("set_scenario")(scenario);
                co_await std::move(set_scenario_call);
            }
            py::object reset_call = client.attr("reset")();
            py::object reset_result = co_await std::move(reset_call);
            co_return unpack(reset_result, 2);
        } catch (py::error_already_set &e) {
            if (!env_faults::is_own_error(e)) throw;
            refusal = std::move(e);
        }
        const std::string said = orvanta::str(refusal->value());
        if (tries >= in_a_row) {
            py::object fault = env_faults::fault_of_kind(
                "PersistingScenarioError",
                "the simulator refused " + std::to_string(tries) + " starts in a row" +
                    (drawn_anew ? ", each drawn anew" : "") + " (the last: " + said + "): change " +
                    (drawn_anew ? "the scenario's draw ranges" : "the scenario") +
                    " or the simulator so that its episodes can start");
            py::object cause = refusal->value();
            fault.attr("cause") = env_faults::sendable(cause);
            PyException_SetCause(fault.ptr(), cause.release().ptr());
            env_faults::raise_fault(fault);
        }
        if (!draw_again || scenario.is_none() || !py::hasattr(scenario, "draw_again")) continue;
        py::object tried = scenario.attr("to_json")();
        if (!truthy(scenario.attr("draw_again")())) continue;  // no draw in it: asked as it is
        drawn_anew = true;
        if (!refused.is_none()) {
            py::dict entry;
            entry["scenario_data"] = tried;
            entry["error"] = said;
            refused.attr("append")(entry);
        }
    }
}

task<py::object> benchmark_steps(py::object processor, py::object client, py::object step_data_cls,
                                 py::object scenario, py::object refused, bool draw_again) {
    std::vector<py::object> start = co_await start_episode(client, scenario, refused, draw_again);
    py::object obs = start[0];
    py::object mask = sim_action_mask(start[1]);

    int frame_count = 0;
    py::list episode_data;
    bool is_done = false;
    py::object prev_action = py::none();
    while (!is_done && frame_count < MAX_STEPS) {
        py::object execute_call = processor.attr(ORVANTA_ID(_execute))(
            obs, mask, py::arg("explore") = false, py::arg("previous_action") = prev_action,
            py::arg("return_as_teacher_dict") = true);
        py::object teacher_state = co_await std::move(execute_call);
        py::object action = teacher_state[ORVANTA_ID(action)];
        episode_data.append(step_data_cls(py::arg("state") = teacher_state[ORVANTA_ID(state)],
                                          py::arg("action") = action,
                                          py::arg("teacher_reward") = teacher_state[ORVANTA_ID(reward)],
                                          py::arg("teacher_success") = teacher_state[ORVANTA_ID(success)],
                                          py::arg("teacher_terminal") = teacher_state[ORVANTA_ID(terminated)]));
        ++frame_count;
        py::object step_call = client.attr(ORVANTA_ID(step))(action);
        py::object stepped = co_await std::move(step_call);
        std::vector<py::object> result = unpack(stepped, 5);
        obs = result[0];
        mask = sim_action_mask(result[4]);
        is_done = episode_over(result);
        prev_action = action;
    }

    // The state the last action led to: without it an episode that reaches its
    // goal would show the teacher's verdict on the state before, never success.
    // No action is taken from it, so the record has none.
    py::object execute_call = processor.attr(ORVANTA_ID(_execute))(
        obs, mask, py::arg("explore") = false, py::arg("previous_action") = prev_action,
        py::arg("return_as_teacher_dict") = true);
    py::object teacher_state = co_await std::move(execute_call);
    episode_data.append(step_data_cls(py::arg("state") = teacher_state[ORVANTA_ID(state)],
                                      py::arg("teacher_reward") = teacher_state[ORVANTA_ID(reward)],
                                      py::arg("teacher_success") = teacher_state[ORVANTA_ID(success)],
                                      py::arg("teacher_terminal") = teacher_state[ORVANTA_ID(terminated)]));
    co_return episode_data;
}

// ---------------------------------------------------------------- post-processing

// A failed section is logged and its trace printed; the run goes on.
void report_section_failure(const char *message, py::object error) {
    log_error(message);
    log_error(orvanta::str(error));
    py::module_::import("traceback").attr("print_exception")(error);
}

// A product is written beside its final path, under a hidden name that keeps
// the file's extension (the video container is chosen by it), and renamed over
// the final path once complete: a failed write leaves the previous file whole
// and no partial one behind.
std::string partial_path(const std::string &dir, const std::string &name) {
    py::module_ os = py::module_::import("os");
    const std::string path = dir + "/.partial-" + orvanta::str(os.attr("getpid")()) + "-" + name;
    // What lies there already goes first: a link planted at that name would
    // have the writer follow it. Removing a link leaves the file it names.
    if (truthy(os.attr("path").attr("lexists")(path))) os.attr("remove")(path);
    return path;
}

void remove_quietly(const std::string &path) {
    py::module_ os = py::module_::import("os");
    if (!truthy(os.attr("path").attr("lexists")(path))) return;
    try {
        os.attr("remove")(path);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
    }
}

// Writes `frames` to `path`; errors name `shown`, the path the user asked for.
void write_frames(const std::string &path, const std::string &shown, py::list frames);

void write_video(const std::string &dir, const std::string &name, py::list frames) {
    const std::string path = dir + "/" + name;
    if (frames.size() == 0) {
        // As indexing the missing first frame would fail, before any file exists.
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw py::error_already_set();
    }
    const std::string partial = partial_path(dir, name);
    try {
        write_frames(partial, path, frames);
        py::module_::import("os").attr("replace")(partial, path);
    } catch (...) {
        remove_quietly(partial);
        throw;
    }
}

void write_frames(const std::string &path, const std::string &shown, py::list frames) {
    py::module_ cv2 = py::module_::import("cv2");
    py::tuple shape = frames[0].attr("shape");
    py::object width = shape[1], height = shape[0];
    py::tuple size = py::make_tuple(width, height);
    py::object fourcc = cv2.attr("VideoWriter_fourcc")("M", "J", "P", "G");
    py::object writer = cv2.attr("VideoWriter")(path, fourcc, 24.0, size);
    // An unopened writer drops every frame without a word; say so instead.
    if (!truthy(writer.attr("isOpened")())) {
        std::string msg = "Could not open a video writer for " + shown;
        PyErr_SetString(PyExc_OSError, msg.c_str());
        throw py::error_already_set();
    }
    try {
        for (py::handle frame : frames) {
            py::object f = py::reinterpret_borrow<py::object>(frame);
            py::tuple fshape = f.attr("shape");
            // The container holds one frame size; others are scaled to it.
            if (fshape.size() >= 2 && (!py::object(fshape[0]).equal(height) || !py::object(fshape[1]).equal(width)))
                f = cv2.attr("resize")(f, size);
            writer.attr("write")(f);
        }
    } catch (...) {
        writer.attr("release")();
        throw;
    }
    writer.attr("release")();
}

// The report as strict JSON values: NaN and the infinities become null (JSON
// has no token for them), NumPy scalars and arrays plain numbers and lists,
// tuples lists. Anything else is left for the JSON writer to refuse.
py::object strict_json(py::handle v) {
    if (v.is_none() || PyBool_Check(v.ptr()) || PyUnicode_CheckExact(v.ptr()) || PyLong_CheckExact(v.ptr())) {
        return py::reinterpret_borrow<py::object>(v);
    }
    if (PyFloat_Check(v.ptr())) {  // np.float64 too
        double d = PyFloat_AsDouble(v.ptr());
        if (!std::isfinite(d)) return py::none();
        return py::float_(d);
    }
    if (py::isinstance(v, ORVANTA_IMPORT("numpy", "generic"))) return strict_json(v.attr("item")());
    if (py::isinstance(v, ORVANTA_IMPORT("numpy", "ndarray"))) return strict_json(v.attr("tolist")());
    if (PyUnicode_Check(v.ptr())) return py::str(v);
    if (PyLong_Check(v.ptr())) return py::reinterpret_steal<py::object>(PyNumber_Long(v.ptr()));
    if (PyDict_Check(v.ptr())) {
        py::dict out;
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(v)) {
            py::object k = py::isinstance(key, ORVANTA_IMPORT("numpy", "generic"))
                               ? py::object(key.attr("item")())
                               : py::reinterpret_borrow<py::object>(key);
            out[k] = strict_json(item);
        }
        return out;
    }
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        py::list out;
        for (py::handle item : v) out.append(strict_json(item));
        return out;
    }
    return py::reinterpret_borrow<py::object>(v);
}

// The whole document is encoded before the file is touched, then written to a
// partial file renamed over the old report.
void write_report(const std::string &dir, const std::string &name, py::object report) {
    py::object text = py::module_::import("json").attr("dumps")(strict_json(report), py::arg("allow_nan") = false);
    const std::string partial = partial_path(dir, name);
    try {
        py::object file = py::module_::import("builtins").attr("open")(partial, "w", py::arg("encoding") = "ascii");
        try {
            file.attr("write")(text);
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        py::module_::import("os").attr("replace")(partial, dir + "/" + name);
    } catch (...) {
        remove_quietly(partial);
        throw;
    }
}

void postprocess(py::object self, py::object agent, py::object postprocess_config) {
    log_info("Postprocessing the agent...");
    py::module_ os = py::module_::import("os");
    py::object directory = self.attr("config").attr("active_working_directory");
    if (!truthy(os.attr("path").attr("exists")(directory))) os.attr("makedirs")(directory);
    const std::string dir = orvanta::str(directory);

    py::object record_config = postprocess_config.attr("record");
    py::object benchmark_config = postprocess_config.attr("benchmark");

    // A recording of no frames would end in no video file: said once, and no
    // episode is run for it.
    if (!record_config.is_none() && py::object(record_config.attr("max_frames")).equal(py::int_(0))) {
        log_warning("Not recording a video: post_processing.record.max_frames is 0 (no frames)");
    } else if (!record_config.is_none()) {
        try {
            py::object frames = self.attr("record")(agent, record_config);
            py::object avi_file_name = record_config.attr("avi_file_name");
            if (!avi_file_name.is_none()) {
                std::string path = dir + "/" + orvanta::str(avi_file_name);
                log_info("Writing video file to " + path);
                if (frames.is_none()) {
                    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
                    throw py::error_already_set();
                }
                write_video(dir, orvanta::str(avi_file_name), py::list(frames));
            }
        } catch (py::error_already_set &e) {
            orvanta::rethrow_unless_ordinary(e);
            // Simulators that could not serve it, or the simulator's own
            // error, are no fault of the code: named, without a trace.
            if (env_faults::is_instance(e.value(), ENV_FAULT("SimulatorsLost")))
                log_error("Not recording a video: " + error_text(e.value()));
            else if (env_faults::is_marked_simulator_fault(e.value()))
                log_error("Not recording a video: " + orvanta::str(e.value()));
            else
                report_section_failure("Error during recording", e.value());
        }
    }

    if (!benchmark_config.is_none()) {
        try {
            py::object benchmark_json = self.attr("benchmark")(agent, benchmark_config);
            const std::string name = orvanta::str(benchmark_config.attr("file_name"));
            log_info("Writing the benchmark report to " + dir + "/" + name);
            write_report(dir, name, benchmark_json);
        } catch (py::error_already_set &e) {
            orvanta::rethrow_unless_ordinary(e);
            report_section_failure("Error during benchmarking", e.value());
        }
    }

    log_info("Postprocessing done");
}

}  // namespace

void add_post_processing(orvanta::class_builder &b) {
    module_name = b.module_name().release();
    // One default record, made when the class is defined and shared by every call.
    py::object default_benchmark_config = py::module_::import("orvanta_core.config").attr("BenchmarkConfig")();

    b.def("record", &record, py::arg("self"), py::arg("agent"), py::arg("record_config"),
          py::doc("Runs one episode of the packaged agent on a new simulator and returns its frames (a list of "
                  "images, at most record_config.max_frames). Writes no file: postprocess writes the video."))
        .def_async("_inference_episode_record", &inference_episode_record, py::arg("self"), py::arg("agent"),
                   py::arg("skill") = py::none(), py::arg("record_config") = py::none(),
                   py::arg("scenario") = py::none())
        .def("create_frame_from_obs", &create_frame_from_obs, py::arg("self"), py::arg("obs"))
        .def("benchmark", &benchmark, py::arg("self"), py::arg("agent"), py::arg("benchmark_config"),
             py::doc("Runs the packaged agent for benchmark_config.num_episodes_per_scenario episodes per scenario "
                     "and returns the report (every step, and five statistics per state value). A scenario's draws "
                     "are fixed once, from its own \"seed\", else from env.init's and its position; a fixed draw "
                     "the simulator refuses is drawn again from the same sequence. A scenario the simulator cannot "
                     "run is named in its entry's \"error\". Writes no file: postprocess writes the report."))
        .def_async("_inference_episode_benchmark", &inference_episode_benchmark, py::arg("self"), py::arg("agent"),
                   py::arg("skill") = py::none(), py::arg("benchmark_config") = default_benchmark_config,
                   py::arg("scenario") = py::none(), py::arg("place") = py::none(),
                   py::arg("refused") = py::none(), py::arg("draw_again") = py::bool_(false))
        .def("postprocess", &postprocess, py::arg("self"), py::arg("agent"), py::arg("postprocess_config"));
}

}  // namespace trainer_module
