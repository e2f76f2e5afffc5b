// Pre-training check of a simulator environment: drive it for a few short
// episodes with random actions, record what the environment and the skill's
// teacher produce, and test that every recorded value keeps one type (and one
// array shape) per key. Inconsistencies, and the failed steps when every
// episode ended on one, come back as a list of ValueError objects, never
// raised, so the caller can log all of them at once. Every controller of the
// skill's tree also runs on the sensors of each validation step, so a
// controller that only acts once the skills around it are trained is judged
// before any of them trains. Imported as orvanta_train.utils.arena_probe.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "../drive_units/hook_checks.hpp"
#include "../env/env_faults.hpp"
#include "../env/sim_road.hpp"
#include "orvanta/bridge.hpp"

namespace py = pybind11;
using orvanta::task;
using orvanta::truthy;
using orvanta::unpack;

namespace {

py::handle logger;        // set once at import; never released
py::handle ndarray_type;  // numpy.ndarray
py::handle Mapping;       // collections.abc.Mapping
// Node kinds of the SDK, for the walk over a skill's tree.
py::handle SkillController, SkillSelector, SkillCoordinatedSet, SkillPopulation;

constexpr int kEpisodes = 3;
// Episodes run again because their simulator was lost under them (the
// environment replaced it): as in training, such an episode is dropped, and
// says nothing of the skill.
constexpr int kEpisodesLostToSimulators = 3;
constexpr int kMaxStepsPerEpisode = 1000;

// The series of an episode record, in the order they are judged. "obs" gets
// the reset's observation and one per step, "sim_action_mask" one per step
// whose info carries a mask, every other series one per step.
constexpr std::size_t kSeriesCount = 12;
constexpr std::array<const char *, kSeriesCount> kSeries = {
    "obs",
    "reward",
    "truncated",
    "done",
    "sim_action_mask",
    "teacher_reward",
    "teacher_action_mask",
    "teacher_success_criteria",
    "teacher_termination",
    "teacher_transformed_sensors",
    "teacher_action",
    "teacher_done",
};
enum Series : std::size_t {
    kObs,
    kReward,
    kTruncated,
    kDone,
    kSimActionMask,
    kTeacherReward,
    kTeacherActionMask,
    kTeacherSuccess,
    kTeacherTermination,
    kTeacherSensors,
    kTeacherAction,
    kTeacherDone,
};

void append(py::handle list, py::handle value) {
    if (PyList_Append(list.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::list judge_dataset(py::handle dataset);
py::object value_error(py::str message);
bool is_mapping(py::handle o);
py::list keys_of(py::handle mapping);

// The keys of a mapping, or what else the value is.
py::object keys_of_or_none(py::handle value) {
    if (is_mapping(value)) return keys_of(value);
    return py::str("a " + orvanta::type_name(value) + ", not a mapping");
}
py::tuple verdict_of(py::list errors);
void judge_series(py::handle key, py::handle series, py::list &errors);

// --- environment episodes -------------------------------------------------------------

// A coordinated environment answers `done` by agent; its team-wide verdict is
// the "__all__" entry (a non-empty mapping alone would always read as done).
bool episode_over(py::handle done) {
    if (PyDict_Check(done.ptr())) {
        static const py::handle all(orvanta::intern("__all__"));
        int has = PySequence_Contains(done.ptr(), all.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) return truthy(py::reinterpret_borrow<py::object>(done)[all]);
    }
    return truthy(done);
}


// --- the controllers of a skill's tree ---------------------------------------------------

// A controller of the tree, with the keys that lead from the environment's
// simulator sensors to the ones it is given (a member's agent id), and its
// state in the current episode.
struct ControllerProbe {
    py::object node;
    std::vector<py::object> keys;
    std::string where;  // how the tree reaches it, for the message
    py::object controller;
    py::object previous = py::none();
    bool failed = false;
};

bool runs_a_controller(py::handle node) {
    return py::isinstance(node, SkillController) ||
           (py::isinstance(node, SkillSelector) && truthy(node.attr("is_controller")()));
}

// Walks what the processor of `node` runs, as its parents hand it sensors: a
// selector's children get the selector's sensors, a member of a set or
// population its own agent's, the first skill of a group the sensors of the
// skill it feeds. A group's processor runs only itself, so the walk does not
// go below it.
void collect_controllers(py::handle agent, py::handle node, std::vector<py::object> keys, std::string where,
                         bool for_group, bool is_root, std::vector<ControllerProbe> &found,
                         std::vector<std::string> &seen) {
    if (Py_EnterRecursiveCall(" while walking a skill tree")) throw py::error_already_set();
    struct leave {
        ~leave() { Py_LeaveRecursiveCall(); }
    } guard;
    std::string key = orvanta::str(node.attr("get_name")());
    if (for_group) key.append("|group");
    for (const py::object &k : keys) key.append("|").append(orvanta::str(k));
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
    seen.push_back(key);

    if (!is_root && runs_a_controller(node))
        found.push_back({py::reinterpret_borrow<py::object>(node), keys, where, py::none()});
    if (for_group) return;
    if (py::isinstance(node, SkillCoordinatedSet)) {
        for (py::handle member : node.attr("get_skills")()) {
            auto inner = keys;
            inner.push_back(member.attr("get_name")());
            collect_controllers(agent, member, inner, where + " > " + orvanta::str(member.attr("get_name")()), false,
                                false, found, seen);
        }
        return;
    }
    if (py::isinstance(node, SkillPopulation)) {
        for (py::handle entry : node.attr("get_skills")()) {
            for (py::handle member : entry.attr("get_member_names")()) {
                auto inner = keys;
                inner.push_back(py::reinterpret_borrow<py::object>(member));
                collect_controllers(agent, entry.attr("get_skill")(), inner, where + " > " + orvanta::str(member),
                                    false, false, found, seen);
            }
        }
        return;
    }
    // The validated skill's own groups run at every step of its environment.
    if (!is_root && !runs_a_controller(node)) {
        for (py::handle group : agent.attr("skill_groups")) {
            if (!group.attr("get_second_skill")().attr("get_name")().equal(node.attr("get_name")())) continue;
            py::object first = agent.attr("get_node_by_name")(group.attr("get_first_skill")().attr("get_name")());
            collect_controllers(agent, first, keys,
                                where + " > " + orvanta::str(first.attr("get_name")()) + " (skill group)", true,
                                false, found, seen);
        }
    }
    if (py::isinstance(node, SkillSelector)) {
        for (py::handle child : node.attr("get_children")()) {
            py::object child_node = agent.attr("get_node_by_name")(child);
            collect_controllers(agent, child_node, keys, where + " > " + orvanta::str(child), false, false, found,
                                seen);
        }
    }
}

std::vector<ControllerProbe> controllers_of(py::handle env) {
    std::vector<ControllerProbe> found;
    py::object agent = py::getattr(env, "agent", py::none());
    py::object skill = py::getattr(env, "skill", py::none());
    if (agent.is_none() || skill.is_none() || !py::hasattr(agent, "skill_groups")) return found;
    std::vector<std::string> seen;
    collect_controllers(agent, skill, {}, orvanta::str(skill.attr("get_name")()), false, true, found, seen);
    return found;
}

// Each episode gets new controllers, as a controller's processor makes at its reset.
void renew_controllers(std::vector<ControllerProbe> &probes) {
    for (ControllerProbe &p : probes) {
        if (p.failed) continue;
        p.controller = p.node.attr("get_impl_cls_instance")();
        p.previous = py::none();
    }
}

// Runs every controller as its processor does (its own sensor transform, its
// action, its termination, each awaited only when it returns an awaitable) on the sensors it would get now; the first failure
// of each becomes an error naming it.
task<void> run_controllers(py::object env, std::vector<ControllerProbe> &probes, int episode, int step,
                           py::list &errors) {
    py::object sensors = py::getattr(env, "prev_sim_sensors", py::none());
    if (sensors.is_none()) co_return;
    for (ControllerProbe &p : probes) {
        if (p.failed) continue;
        py::object own = sensors;
        bool reachable = true;
        for (const py::object &k : p.keys) {
            // A member without sensors of its own is the agent-id check's to report.
            int has = is_mapping(own) ? PySequence_Contains(own.ptr(), k.ptr()) : 0;
            if (has < 0) throw py::error_already_set();
            if (!has) {
                reachable = false;
                break;
            }
            own = own[k];
        }
        if (!reachable) continue;
        py::object failure;
        try {
            // A hook may be a plain def: its answer is awaited only when it can be.
            py::object transform_sensors_call = p.controller.attr("transform_sensors")(own, py::none());
            py::object state = co_await orvanta::maybe_await(std::move(transform_sensors_call));
            py::object compute_action_call = p.controller.attr("compute_action")(state, p.previous);
            py::object action = co_await orvanta::maybe_await(std::move(compute_action_call));
            py::object compute_termination_call = p.controller.attr("compute_termination")(state, action);
            co_await orvanta::maybe_await(std::move(compute_termination_call));
            p.previous = action;
        } catch (py::error_already_set &e) {
            orvanta::rethrow_unless_ordinary(e);
            failure = py::reinterpret_borrow<py::object>(e.value());
        }
        if (!failure) continue;
        p.failed = true;
        std::string kind = orvanta::type_name(p.node);
        std::string text = "Controller '" + orvanta::str(p.node.attr("get_name")()) + "' (" + kind + " " +
                           orvanta::type_name(p.controller) + ", reached as " + p.where +
                           ") failed on the simulator's sensors in validation episode " + std::to_string(episode) +
                           (step == 0 ? " after the reset" : " at step " + std::to_string(step)) + ": " +
                           orvanta::type_name(failure) + ": " + orvanta::str(failure) +
                           ". A controller is given the simulator's sensor values as the simulator sends them";
        if (!p.keys.empty()) text += " (its own agent's)";
        text += ", keyed by the simulator's names: " + orvanta::str(keys_of_or_none(own));
        logger.attr(ORVANTA_ID(warning))(text);
        py::object error = value_error(py::str(text));
        PyException_SetCause(error.ptr(), failure.release().ptr());
        errors.append(error);
    }
}

// --- the teacher's sensor filter --------------------------------------------------------

// The processors whose teachers filter the observation: the environment's
// own, or each member of a coordinated skill (one per member skill).
std::vector<py::object> filtering_units(py::handle env) {
    std::vector<py::object> units;
    py::object unit = py::getattr(env, "drive_unit", py::none());
    if (unit.is_none()) return units;
    py::object members = py::getattr(unit, "drive_units", py::none());
    if (is_mapping(members)) {
        std::vector<std::string> seen;
        for (py::handle member : py::reinterpret_borrow<py::object>(members).attr("values")()) {
            std::string name = orvanta::str(member.attr("get_skill_name")());
            if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
            seen.push_back(name);
            units.push_back(py::reinterpret_borrow<py::object>(member));
        }
    } else {
        units.push_back(unit);
    }
    return units;
}

// A name of the teacher's `filtered_sensor_space` that is none of the skill's
// sensors, perceptor outputs or skill-group outputs selects nothing (the
// observation silently lacks it; when no name is there, the policy has no
// input at all and RLlib fails building it in every runner). Refused here,
// naming the skill, the names and those there are. A skill group's output
// that its filter leaves out is only warned about: the skill trains, blind to it.
py::list sensor_filter_errors(py::handle env) {
    py::list errors;
    for (const py::object &unit : filtering_units(env)) {
        py::object keys = py::getattr(unit, "filter_keys", py::none());
        py::object space = py::getattr(unit, "orvanta_sensor_space", py::none());
        if (keys.is_none() || space.is_none() || !py::hasattr(space, "spaces")) continue;
        py::list there(space.attr("spaces"));
        std::string skill = orvanta::str(unit.attr("get_skill_name")());
        py::list unknown;
        size_t known = 0;
        for (py::handle key : keys) {
            if (there.contains(key))
                ++known;
            else
                unknown.append(key);
        }
        if (py::len(unknown) > 0 || (known == 0 && py::len(there) > 0)) {
            std::string text;
            if (py::len(keys) == 0)
                // No names of its own: the agent's sensors, and it has none.
                text = "Skill '" + skill + "': its observation is empty: its teacher's filtered_sensor_space names "
                       "nothing, which takes the agent's sensors only, and the agent has none; the names there are " +
                       orvanta::str(there) + ".";
            else
                text = "Skill '" + skill + "': its teacher's filtered_sensor_space names " + orvanta::str(unknown) +
                       ", which " + (py::len(unknown) == 1 ? "is" : "are") +
                       " no sensor, perceptor output or skill-group output of the skill; the names there are " +
                       orvanta::str(there) + ".";
            if (known == 0 && py::len(keys) > 0)
                text += " The filter leaves the observation empty, so the skill's policy would have no input.";
            text += " Return names from that list (as the agent's Sensors, its perceptors' outputs and the first "
                    "skills of its skill groups are named), or None for every sensor of the agent.";
            errors.append(value_error(py::str(text)));
        }
        py::list group_units(py::getattr(unit, "skill_group_drive_units", py::list()));
        for (py::handle group : group_units) {
            py::object first = group.attr("get_skill_name")();
            if (py::len(unknown) == 0 && !keys.contains(first)) {
                std::string first_name = orvanta::str(first);
                logger.attr(ORVANTA_ID(warning))(
                    "Skill '" + skill + "' is fed the output of skill '" + first_name +
                    "' (its skill group), but its teacher's filtered_sensor_space does not name '" + first_name +
                    "' (returning None takes the agent's sensors only), so that output reaches no observation: add '" +
                    first_name + "' to the names filtered_sensor_space returns to let it in.");
            }
        }
    }
    return errors;
}

// --- what a failure says ---------------------------------------------------------------

// Where code outside the interpreter's own library, the installed packages
// and these packages raised `error` (the innermost such frame of its
// trace): "at <file>, line <n>", or nothing when none is (a simulator's
// error, raised by the client). A teacher's hook that raises is found so in
// the user's file, however deep the processor called it.
std::string raised_at(py::handle error) {
    py::object trace = py::getattr(error, "__traceback__", py::none());
    if (trace.is_none()) return "";
    py::object sysconfig = py::module_::import("sysconfig");
    std::vector<std::string> library;
    for (const char *name : {"stdlib", "platstdlib", "purelib", "platlib"}) {
        py::object path = sysconfig.attr("get_path")(name);
        if (!path.is_none()) library.push_back(orvanta::str(path));
    }
    for (const char *package : {"orvanta_core", "orvanta_train", "orvanta_api"}) {
        py::object spec = ORVANTA_IMPORT("importlib.util", "find_spec")(package);
        py::object places = spec.is_none() ? py::none() : py::getattr(spec, "submodule_search_locations", py::none());
        if (!places.is_none())
            for (py::handle place : places) library.push_back(orvanta::str(place));
    }
    py::object frames = ORVANTA_IMPORT("traceback", "extract_tb")(trace);
    std::string where;
    for (py::handle frame : frames) {
        const std::string file = orvanta::str(frame.attr("filename"));
        bool ours = file.empty() || file[0] == '<';
        for (const std::string &dir : library)
            if (!dir.empty() && file.rfind(dir, 0) == 0) ours = true;
        if (!ours) where = "at " + file + ", line " + orvanta::str(frame.attr("lineno"));
    }
    return where;
}

// The caught error with the trace it was raised with: the bridge between
// coroutines carries the trace beside the error, not on it.
py::object with_trace(const py::error_already_set &e) {
    py::object value = py::reinterpret_borrow<py::object>(e.value());
    if (e.trace() && py::getattr(value, "__traceback__", py::none()).is_none())
        PyException_SetTraceback(value.ptr(), e.trace().ptr());
    return value;
}

// An error as the pre-check names it: its type and text; for one a teacher's
// (or coach's) hook raised, the note the processor added (the hook and the
// skill) and where the user's code raised it.
std::string failure_text(py::handle error) {
    std::string text = orvanta::type_name(error) + ": " + orvanta::str(error);
    py::object notes = py::getattr(error, "__notes__", py::none());
    std::string said;
    if (PyList_Check(notes.ptr()))
        for (py::handle note : notes) {
            const std::string line = orvanta::str(note);
            if (line.rfind("Raised in ", 0) == 0) said += (said.empty() ? "" : "; ") + line;
        }
    if (said.empty()) return text;
    const std::string where = raised_at(error);
    return text + ". " + said + (where.empty() ? "" : ", " + where);
}

// A hook of the skill's teacher, asked again after the step; what it raises
// leaves validation, named as the processor names it ("Raised in
// `compute_reward` of skill 'reach'").
task<py::object> teacher_hook(py::object env, py::object teacher, const char *hook, py::tuple args) {
    try {
        py::object hook_call = teacher.attr(hook)(*args);
        co_return co_await orvanta::maybe_await(std::move(hook_call));
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        py::object unit = py::getattr(env, ORVANTA_ID(drive_unit), py::none());
        if (!unit.is_none()) hook_checks::note_raised(e, hook, unit, false);
        throw;
    }
}

// A selector's validation steps are the simulator's own (random) actions, its
// children untrained: its teacher's `transform_action`, asked here, is
// judged as training's step would judge the choice it maps (the position of
// a child), on step `step`. The error of a choice that names no child, or null.
py::object choice_failure(py::handle env, py::handle choice, int step) {
    py::object unit = py::getattr(env, ORVANTA_ID(drive_unit), py::none());
    if (unit.is_none() || !py::hasattr(unit, "child_drive_units") ||
        !py::isinstance(py::getattr(env, "skill", py::none()), SkillSelector))
        return py::object();
    try {
        hook_checks::refuse_choice(unit, choice, "step " + std::to_string(step));
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return with_trace(e);
    }
    return py::object();
}

// The simulator's action mask refused (by the processor, `refusal`) at step
// `step` of validation episode `episode` (0: its reset), naming the simulator.
py::object mask_error(py::handle env, py::object refusal, int episode, int step) {
    py::object config = py::getattr(env, "arena_options_orvanta", py::none());
    std::string simulator;
    try {
        simulator = " from simulator '" + orvanta::str(config.attr("trainer").attr("env").attr("simulator")) + "'";
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
    }
    py::object error = value_error(py::str(
        "Validation episode " + std::to_string(episode) + (step == 0 ? ", at the reset" : ", at step " + std::to_string(step)) +
        simulator + ": " + orvanta::str(refusal)));
    PyException_SetCause(error.ptr(), refusal.release().ptr());
    return error;
}

// A validation step that failed: the episode it ended and why.
struct StepFailure {
    int episode;
    int step;
    std::string why;
    py::object cause;
};

// One error per distinct failure, in the order first met: the first
// episode's text, with the number of episodes it ended when more than one
// (a step that fails the same way in every episode is one fault).
py::list merged_step_failures(std::vector<StepFailure> &failures, int episodes_run) {
    py::list merged;
    std::vector<bool> taken(failures.size(), false);
    for (size_t i = 0; i < failures.size(); ++i) {
        if (taken[i]) continue;
        int count = 0;
        for (size_t j = i; j < failures.size(); ++j)
            if (!taken[j] && failures[j].why == failures[i].why) {
                taken[j] = true;
                ++count;
            }
        std::string text = "Validation episode " + std::to_string(failures[i].episode) + " ended at step " +
                           std::to_string(failures[i].step) + ": the step failed (" + failures[i].why + ")";
        if (count > 1)
            text += " (seen in " + std::to_string(count) + " of " + std::to_string(episodes_run) + " episodes)";
        py::object error = value_error(py::str(text));
        PyException_SetCause(error.ptr(), failures[i].cause.release().ptr());
        merged.append(error);
    }
    return merged;
}

// A success verdict of None is taken as no success, and the judgement of
// the series skips it: a hook that answers None (a branch without a
// return, say) would train without a word. Said once, naming the hook,
// when it answered None on any validation step, also on every one.
void warn_none_successes(py::handle env, py::handle merged) {
    py::object successes = merged.attr("get")(kSeries[kTeacherSuccess], py::list());
    const py::ssize_t steps = py::len(successes);
    py::ssize_t nones = 0;
    for (py::handle verdict : successes)
        if (verdict.is_none()) ++nones;
    if (nones == 0) return;
    py::object skill = py::getattr(env, "skill", py::none());
    py::object teacher = skill.is_none() ? py::none() : py::getattr(skill, "get_impl_cls", py::none());
    const std::string owner = skill.is_none() ? std::string("The skill") : "Skill '" + orvanta::str(skill.attr("get_name")()) + "'";
    const std::string hook =
        teacher.is_none() ? std::string("compute_success_criteria")
                          : "compute_success_criteria of " + orvanta::str(teacher().attr("__name__"));
    const std::string others = nones == steps ? "" : " (a bool on the others)";
    logger.attr(ORVANTA_ID(warning))(owner + ": " + hook + " returned None on " + std::to_string(nones) + " of " +
                                     std::to_string(steps) + " validation steps" + others +
                                     ", which counts as no success on each of them. Return True or False on "
                                     "every step.");
}

// The simulator's own errors that came and passed, one line per scenario:
// resets it refused and accepted when asked again (each drawn anew), steps
// it failed (each ending its episode). Training meets them the same way, so
// they are said, not judged; one that persisted is judged above.
void warn_own_errors(py::handle env) {
    py::object own = py::getattr(env, "_own_errors", py::none());
    py::object tallies = own.is_none() ? py::object(py::none()) : py::getattr(own, "tallies", py::none());
    if (!PyDict_Check(tallies.ptr())) return;
    py::object skill = py::getattr(py::getattr(env, "arena_options_orvanta", py::none()), "skill", py::none());
    py::list scenarios = skill.is_none() ? py::list() : py::list(skill.attr("get_scenarios")());
    for (auto item : py::reinterpret_borrow<py::dict>(tallies)) {
        py::handle tally = item.second;  // own_errors.py's ScenarioTally
        const long refused = tally.attr("refused").cast<long>();
        const long failed = tally.attr("failed").cast<long>();
        if (refused == 0 && failed == 0) continue;
        const long index = item.first.cast<long>();
        const std::string which =
            index >= 0 && index < static_cast<long>(py::len(scenarios))
                ? "scenario " + std::to_string(index + 1) + " of " + std::to_string(py::len(scenarios)) + " (" +
                      orvanta::str(scenarios[index]) + ")"
                : std::string("the validated scenario");
        const std::string owner = "Validation of skill '" + orvanta::str(skill.attr("get_name")()) + "': ";
        if (refused > 0)
            logger.attr(ORVANTA_ID(warning))(owner + "the simulator refused " + std::to_string(refused) + " of " +
                                             orvanta::str(tally.attr("resets")) + " resets on " + which + " (" +
                                             orvanta::str(tally.attr("last_refusal")) +
                                             "); each was asked again and accepted. Training asks again the same way.");
        if (failed > 0)
            logger.attr(ORVANTA_ID(warning))(
                owner + "the simulator's step failed in " + std::to_string(failed) + " of " +
                orvanta::str(tally.attr("episodes")) + " episodes on " + which + " (" +
                orvanta::str(tally.attr("last_failure")) +
                "); each of them ended there and another ran. Training ends such episodes the same way.");
    }
}

// A random action that the mask of the environment's `observation` allows,
// as the policy's are: a simulator may refuse a move its mask forbids, and
// the policy never sends one. A multi-agent environment keeps each agent to
// the mask of its own last observation.
py::object allowed_action(py::handle env, py::handle observation) {
    py::object by_agent = py::getattr(env, "action_space_sample", py::none());
    if (!by_agent.is_none()) return by_agent();
    py::object mask = py::none();
    if (PyDict_Check(observation.ptr())) {
        PyObject *m = PyDict_GetItemWithError(observation.ptr(), ORVANTA_ID(action_mask).ptr());
        if (!m && PyErr_Occurred()) throw py::error_already_set();
        if (m) mask = py::reinterpret_borrow<py::object>(m);
    }
    return ORVANTA_IMPORT("orvanta_train.utils.shapekit", "sample_allowed")(env.attr(ORVANTA_ID(action_space)), mask);
}

task<py::object> validate_env(py::object env) {
    static const py::handle action_mask(orvanta::intern("action_mask"));
    py::dict objects;  // the merged record of every finished episode
    // Why each episode that ended on a failed step failed. A skill none of
    // whose episodes gets past a failing step cannot train: when every
    // episode ended so, those failures are verdict errors.
    std::vector<StepFailure> step_failures;
    bool every_episode_failed = true;
    std::vector<ControllerProbe> controllers = controllers_of(env);
    py::list controller_errors;
    py::list reset_errors;
    py::list persisting_errors;  // the simulator's own step error, met in a row (training's rule)
    int lost_to_simulators = 0;
    int episodes_run = 0;
    // A filter that selects names the skill lacks needs no episode to tell.
    py::list filter_errors = sensor_filter_errors(env);
    if (py::len(filter_errors) > 0) co_return verdict_of(filter_errors);

    int in_place = 0;  // episodes run in place of ones the simulator's own error ended
    for (int episode = 1; episode <= kEpisodes + in_place; ++episode) {
        std::array<py::list, kSeriesCount> series;  // this episode's record

        // The environment's own coroutines: `_reset` ignores its keyword-only
        // seed and options, `_step` returns the five values RLlib sees.
        py::object observation;
        py::object reset_failure;
        // An argument that offers no reset (no environment) gives nothing to judge.
        py::object reset = PyType_Check(env.ptr()) ? py::none() : py::getattr(env, ORVANTA_ID(_reset), py::none());
        if (reset.is_none()) break;
        try {
            py::object result = co_await reset();
            observation = std::move(unpack(result, 2)[0]);
        } catch (py::error_already_set &e) {
            orvanta::rethrow_unless_ordinary(e);
            reset_failure = with_trace(e);
        }
        // A simulator's action mask that does not fit the action space would
        // fail or be broadcast in every episode: the simulator's, said as such.
        if (reset_failure && hook_checks::refuses_sim_mask(reset_failure)) {
            reset_errors.append(mask_error(env, reset_failure, episode, 0));
            break;
        }
        // An episode that cannot start is one training cannot run either (a
        // simulator whose reset raises, or whose reply is over the limit):
        // a verdict error, and nothing more to record.
        if (reset_failure) {
            py::object error = value_error(py::str("Validation episode " + std::to_string(episode) +
                                                   " could not start: the reset failed (" +
                                                   failure_text(reset_failure) + ")"));
            PyException_SetCause(error.ptr(), reset_failure.release().ptr());
            reset_errors.append(error);
            break;
        }
        append(series[kObs], observation);
        renew_controllers(controllers);
        co_await run_controllers(env, controllers, episode, 0, controller_errors);

        // A truncation ends the episode as in training: the simulator is not
        // stepped past the end it declared.
        py::object done = py::bool_(false);
        py::object truncated = py::bool_(false);
        int steps = 0;
        bool ended_on_failure = false;
        bool ended_on_own_error = false;
        bool dropped = false;
        while (!episode_over(done) && !episode_over(truncated) && steps < kMaxStepsPerEpisode) {
            py::object action = allowed_action(env, observation);

            std::vector<py::object> stepped;
            std::optional<std::string> step_failure;
            py::object failure_value;
            bool simulator_lost = false;
            bool own_error = false;
            bool persisting = false;
            try {
                py::object step = env.attr(ORVANTA_ID(_step));
                py::object result = co_await step(action);
                stepped = unpack(result, 5);
            } catch (py::error_already_set &e) {
                orvanta::rethrow_unless_ordinary(e);
                failure_value = with_trace(e);
                step_failure = failure_text(failure_value);
                simulator_lost = sim_road::is_lost(e);
                own_error = env_faults::is_own_error(e);
                persisting = env_faults::persists_on_scenario(e.value());
            }
            if (step_failure && hook_checks::refuses_sim_mask(failure_value)) {
                persisting_errors.append(mask_error(env, failure_value, episode, steps + 1));
                ended_on_failure = true;
                break;
            }
            if (step_failure && own_error) {
                // The simulator's own error ends its episode, as in training,
                // counted by the environment (warn_own_errors) and judged by
                // training's rule: another episode runs in its place, and
                // only a row of them (raised as persisting) stops the run.
                ended_on_own_error = true;
                break;
            }
            if (step_failure && persisting) {
                py::object error = value_error(py::str("Validation episode " + std::to_string(episode) +
                                                       " ended at step " + std::to_string(steps + 1) +
                                                       ": the step failed (" + *step_failure + ")"));
                PyException_SetCause(error.ptr(), failure_value.release().ptr());
                persisting_errors.append(error);
                ended_on_failure = true;
                break;
            }
            if (step_failure && simulator_lost && lost_to_simulators < kEpisodesLostToSimulators) {
                // The environment takes a new simulator at the next reset.
                ++lost_to_simulators;
                logger.attr(ORVANTA_ID(warning))("Validation episode " + std::to_string(episode) +
                                                 " lost its simulator at step " + std::to_string(steps + 1) + " (" +
                                                 *step_failure + "); running it again on a new simulator");
                dropped = true;
                break;
            }
            if (step_failure) {
                // The episode keeps what it collected; the next one starts afresh.
                // A step that fails here will fail in training too: said once
                // per failure when validation ends.
                step_failures.push_back({episode, steps + 1, *step_failure, std::move(failure_value)});
                ended_on_failure = true;
                break;
            }

            py::object &reward = stepped[1];
            done = stepped[2];
            truncated = stepped[3];
            py::object &info = stepped[4];
            append(series[kObs], stepped[0]);
            observation = stepped[0];
            append(series[kReward], reward);
            append(series[kTruncated], stepped[3]);
            append(series[kDone], done);
            if (PyDict_Check(info.ptr())) {
                int has = PySequence_Contains(info.ptr(), action_mask.ptr());
                if (has < 0) throw py::error_already_set();
                if (has) append(series[kSimActionMask], info[action_mask]);
            }

            py::object teacher = env.attr(ORVANTA_ID(get_teacher))();
            py::object sensors = env.attr(ORVANTA_ID(prev_orvanta_obs));
            // The teacher's own answers on this step, each hook asked as the processor asks it.
            static constexpr std::array<std::pair<Series, const char *>, 7> kHooks = {{
                {kTeacherReward, "compute_reward"},
                {kTeacherActionMask, "compute_action_mask"},
                {kTeacherSuccess, "compute_success_criteria"},
                {kTeacherTermination, "compute_termination"},
                {kTeacherSensors, "transform_sensors"},
                {kTeacherAction, "transform_action"},
                {kTeacherDone, "is_compute_done"},
            }};
            py::object refused_choice;
            for (const auto &[at, hook] : kHooks) {
                py::tuple args = at == kTeacherReward ? py::tuple(py::make_tuple(sensors, action, reward))
                                                      : py::tuple(py::make_tuple(sensors, action));
                py::object answer = co_await teacher_hook(env, teacher, hook, args);
                if (at == kTeacherAction) refused_choice = choice_failure(env, answer, steps + 1);
                append(series[at], answer);
            }
            if (refused_choice) {
                // Training would fail this step the same way (the selector
                // runs the child its teacher's choice names).
                step_failures.push_back({episode, steps + 1, failure_text(refused_choice), refused_choice});
                ended_on_failure = true;
                break;
            }
            ++steps;
            co_await run_controllers(env, controllers, episode, steps, controller_errors);
        }

        if (dropped) {
            --episode;
            continue;
        }
        if (py::len(persisting_errors) > 0) break;
        if (ended_on_own_error) {
            // Its steps are judged with the others'; another episode takes its place.
            for (std::size_t i = 0; i < kSeriesCount; ++i)
                objects.attr("setdefault")(kSeries[i], py::list()).attr("extend")(series[i]);
            ++in_place;
            continue;
        }
        ++episodes_run;
        if (!ended_on_failure) every_episode_failed = false;
        for (std::size_t i = 0; i < kSeriesCount; ++i) {
            py::object merged = objects.attr("setdefault")(kSeries[i], py::list());
            merged.attr("extend")(series[i]);
        }
        logger.attr(ORVANTA_ID(debug))("Validation episode " + std::to_string(episode) + " ran " +
                                       std::to_string(steps) + " steps");
    }

    py::list errors = judge_dataset(objects);
    warn_none_successes(env, objects);
    if (py::len(reset_errors) == 0 && py::len(persisting_errors) == 0) warn_own_errors(env);
    // When every episode ended so, the skill cannot train: the failures are
    // verdict errors (logged by the caller); otherwise each is a warning.
    for (py::handle failure : merged_step_failures(step_failures, episodes_run)) {
        if (every_episode_failed)
            errors.append(failure);
        else
            logger.attr(ORVANTA_ID(warning))(py::str(failure));
    }
    for (py::handle failure : controller_errors) errors.append(failure);
    for (py::handle failure : reset_errors) errors.append(failure);
    for (py::handle failure : persisting_errors) errors.append(failure);
    co_return verdict_of(errors);
}

// --- dataset ------------------------------------------------------------------------------

py::tuple verdict_of(py::list errors) { return py::make_tuple(py::bool_(py::len(errors) == 0), errors); }

py::object value_error(py::str message) { return py::handle(PyExc_ValueError)(message); }

// Message templates are interned (a static py::object would be released after
// the interpreter is gone).
py::list keys_of(py::handle mapping) { return py::list(py::reinterpret_borrow<py::object>(mapping)); }

py::object type_mismatch(py::handle key, py::handle expected, py::handle value) {
    static const py::handle text =
        orvanta::intern("Type Mismatch, Expected '{}'='{}' (type: '{}'), got: '{}'='{}' (type: '{}')");
    return value_error(py::reinterpret_borrow<py::str>(text).format(key, expected, py::type::handle_of(expected), key, value,
                                   py::type::handle_of(value)));
}

py::object shape_mismatch(py::handle key, py::handle expected, py::handle value) {
    static const py::handle text =
        orvanta::intern("Shape Mismatch, Expected '{}'='{}' (shape: '{}'), got: '{}'='{}' (shape: '{}')");
    return value_error(py::reinterpret_borrow<py::str>(text).format(key, expected, expected.attr(ORVANTA_ID(shape)), key, value,
                                   value.attr(ORVANTA_ID(shape))));
}

// A mapping that lacks sub-keys of the series' first mapping.
py::object key_mismatch(py::handle key, py::handle expected, py::handle value) {
    static const py::handle text =
        orvanta::intern("Key Mismatch, Expected '{}'='{}' (keys: '{}'), got: '{}'='{}' (keys: '{}')");
    return value_error(py::reinterpret_borrow<py::str>(text).format(key, expected, keys_of(expected), key, value, keys_of(value)));
}

bool is_mapping(py::handle o) {
    if (PyDict_Check(o.ptr())) return true;
    int r = PyObject_IsInstance(o.ptr(), Mapping.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The entries of a series: a list or tuple as it is, another iterable as a
// new list. Texts and mappings are refused: they are values, not series.
py::sequence series_items(py::handle key, py::handle series) {
    if (PyList_Check(series.ptr()) || PyTuple_Check(series.ptr())) return py::reinterpret_borrow<py::sequence>(series);
    bool text = PyUnicode_Check(series.ptr()) || PyBytes_Check(series.ptr()) || PyByteArray_Check(series.ptr());
    if (!text && !is_mapping(series)) {
        if (PyObject *list = PySequence_List(series.ptr())) return py::reinterpret_steal<py::sequence>(list);
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    py::str message = py::str("the series of key '{}' must be a list of values, got {}")
                          .format(key, py::type::handle_of(series).attr("__name__"));
    orvanta::raise(PyExc_TypeError, orvanta::str(message));
}

bool is_none(py::handle o) { return o.ptr() == Py_None; }

// Every entry against the first one that is not None: the same type exactly,
// and for NumPy arrays the same shape.
void judge_plain(py::handle key, py::sequence items, py::list &errors) {
    py::handle reference;
    for (py::handle entry : items) {
        if (is_none(entry)) continue;
        if (!reference) {
            reference = entry;
            continue;
        }
        if (Py_TYPE(entry.ptr()) != Py_TYPE(reference.ptr())) {
            errors.append(type_mismatch(key, reference, entry));
            continue;
        }
        int is_array = PyObject_IsInstance(entry.ptr(), ndarray_type.ptr());
        if (is_array < 0) throw py::error_already_set();
        if (is_array) {
            py::object expected_shape = reference.attr(ORVANTA_ID(shape));
            py::object shape = entry.attr(ORVANTA_ID(shape));
            int same = PyObject_RichCompareBool(expected_shape.ptr(), shape.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (!same) errors.append(shape_mismatch(key, reference, entry));
        }
    }
}

// Mappings are judged sub-key by sub-key (those of the first entry, in its
// order); the first sub-key with errors ends the judgement of this key.
void judge_mappings(py::handle key, py::sequence items, py::list &errors) {
    py::handle first = items[0];
    py::list sub_keys = keys_of(first);

    // An entry that is no mapping, or lacks a sub-key, cannot be split up:
    // report it as it stands rather than fail on the lookup.
    py::list structure;
    const std::size_t n = py::len(items);
    for (std::size_t i = 1; i < n; ++i) {
        py::object entry = items[i];
        if (is_none(entry)) continue;
        if (!is_mapping(entry)) {
            structure.append(type_mismatch(key, first, entry));
            continue;
        }
        for (py::handle sub_key : sub_keys) {
            int has = PySequence_Contains(entry.ptr(), sub_key.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has) {
                structure.append(key_mismatch(key, first, entry));
                break;
            }
        }
    }
    if (py::len(structure) > 0) {
        for (py::handle e : structure) errors.append(e);
        return;
    }

    for (py::handle sub_key : sub_keys) {
        py::list sub_series;
        for (py::handle entry : items) {
            // None stays None in the sub-series, where it is skipped like any None.
            if (is_none(entry))
                sub_series.append(py::none());
            else
                sub_series.append(py::reinterpret_borrow<py::object>(entry)[sub_key]);
        }
        py::list sub_errors;
        judge_series(sub_key, sub_series, sub_errors);
        if (py::len(sub_errors) > 0) {
            for (py::handle e : sub_errors) errors.append(e);
            return;
        }
    }
}

void judge_series(py::handle key, py::handle series, py::list &errors) {
    // A mapping that holds itself would recurse without end.
    if (Py_EnterRecursiveCall(" while validating a dataset")) throw py::error_already_set();
    struct leave {
        ~leave() { Py_LeaveRecursiveCall(); }
    } guard;

    py::sequence items = series_items(key, series);
    if (py::len(items) == 0) return;
    if (PyDict_Check(py::handle(items[0]).ptr()))
        judge_mappings(key, items, errors);
    else
        judge_plain(key, items, errors);
}

py::list judge_dataset(py::handle dataset) {
    py::list errors;
    // A snapshot of the pairs: nothing judged may reorder what is walked.
    py::list pairs(py::reinterpret_borrow<py::dict>(dataset).attr("items")());
    for (py::handle pair : pairs) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        judge_series(kv[0], kv[1], errors);
    }
    return errors;
}

py::tuple validate_dataset(py::object dataset) {
    orvanta::check_exact_dict(dataset, "dataset");
    return verdict_of(judge_dataset(dataset));
}

}  // namespace

PYBIND11_MODULE(arena_probe, m) {
    // Only the module logger: the SDK's warning settings are left to the caller.
    logger = py::object(py::module_::import("orvanta_core.utils.logger_util").attr("get_logger")(m.attr("__name__")))
                 .release();
    m.attr("logger") = logger;
    ndarray_type = py::object(py::module_::import("numpy").attr("ndarray")).release();
    Mapping = py::object(py::module_::import("collections.abc").attr("Mapping")).release();
    py::module_ sdk = py::module_::import("orvanta_core.agent");
    SkillController = py::object(sdk.attr("SkillController")).release();
    SkillSelector = py::object(sdk.attr("SkillSelector")).release();
    SkillCoordinatedSet = py::object(sdk.attr("SkillCoordinatedSet")).release();
    SkillPopulation = py::object(sdk.attr("SkillPopulation")).release();
    py::object EnvOrvanta = py::module_::import("orvanta_train.env.arena").attr("EnvOrvanta");
    m.attr("EnvOrvanta") = EnvOrvanta;

    orvanta::def_async(m, "validate_env", &validate_env, py::arg("env"));
    py::dict annotations;
    annotations["env"] = EnvOrvanta;
    annotations["return"] = py::module_::import("builtins").attr("tuple");
    m.attr("validate_env").attr("__annotations__") = annotations;
    m.attr("validate_env").attr("__doc__") = py::str(
        "Drives `env` for 3 episodes (at most 1000 steps each) with random actions and judges what "
        "the environment and its teacher produced; returns (valid, errors). When every episode ends on a "
        "failed step, those failures are errors too. Every controller of the skill's tree runs on the sensors "
        "of each step as its processor would get them; the first failure of each is an error naming it.");

    m.def("validate_dataset", &validate_dataset, py::arg("dataset"),
          "Checks that every key of `dataset` (a dict of lists) keeps one type, and one array shape for "
          "NumPy arrays; returns (valid, errors), errors a list of ValueError.");
}
