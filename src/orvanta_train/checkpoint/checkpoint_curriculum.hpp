// What a checkpoint keeps of its skill's curriculum: the scenario the skill had
// reached and whether it had mastered every one, for the scenarios it was saved
// with. A file of its own beside RLlib's, written into the save's staging
// directory (so it is replaced with the rest of the checkpoint or not at all);
// RLlib, the loader and older runs read the checkpoint as before. A new
// process that resumes from the checkpoint goes on from that scenario.
//
// Header-only: the skill trainers and the base are separate extension modules.
#pragma once

#include <string>

#include "orvanta/bridge.hpp"
#include "checkpoint_place.hpp"

namespace checkpoint_curriculum {
namespace py = pybind11;

constexpr const char *RECORD_FILE = "orvanta_curriculum.json";

inline py::object json_fn(const char *name) { return py::module_::import("json").attr(name); }

// The skill's scenarios as the record compares them: JSON text with sorted
// keys (a value JSON cannot hold as its text, as it would be written).
inline std::string scenarios_text(py::handle skill) {
    return json_fn("dumps")(skill.attr("get_scenarios")(), py::arg("sort_keys") = true,
                            py::arg("default") = py::module_::import("builtins").attr("repr"))
        .cast<std::string>();
}

inline long scenario_count(py::handle skill) { return static_cast<long>(py::len(skill.attr("get_scenarios")())); }

// Writes the record of `skill` into the checkpoint directory `directory` (the
// save's staging one); `cycles` is the number of training cycles the
// algorithm holds. What fails to write fails the save.
inline void write(const std::string &directory, py::handle skill, py::handle cycles) {
    py::dict record;
    record["skill"] = skill.attr("get_name")();
    record["scenarios"] = json_fn("loads")(scenarios_text(skill));
    record["scenario"] = skill.attr("get_scenarios_current_idx")();
    record["mastered"] = py::bool_(orvanta::truthy(skill.attr("is_done_training")()));
    record["cycles"] = PyLong_Check(cycles.ptr()) ? py::reinterpret_borrow<py::object>(cycles) : py::none();
    py::object text = json_fn("dumps")(record, py::arg("indent") = 1, py::arg("sort_keys") = true);
    py::object path = py::module_::import("os.path").attr("join")(directory, RECORD_FILE);
    py::object f = py::module_::import("builtins").attr("open")(path, "w");
    try {
        f.attr("write")(text);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

// What the checkpoint in a directory records for a skill.
struct reading {
    enum kind { absent, unreadable, changed, matching } what = absent;
    long scenario = 0;     // the scenario reached (matching, changed)
    long count = 0;        // the scenarios recorded (changed)
    bool mastered = false; // every scenario mastered (matching)
    py::object cycles = py::none();
    std::string fault;     // why it cannot be read (unreadable)
};

inline reading read(const std::string &directory, py::handle skill) {
    reading r;
    py::object path = py::module_::import("os.path").attr("join")(directory, RECORD_FILE);
    if (!orvanta::truthy(py::module_::import("os.path").attr("isfile")(path))) return r;
    try {
        py::object record = checkpoint_place::load_json(path);
        if (!PyDict_Check(record.ptr())) {
            r.what = reading::unreadable;
            r.fault = "it holds " + orvanta::type_name(record) + ", not a JSON object";
            return r;
        }
        py::object scenarios = record.attr("get")("scenarios");
        py::object scenario = record.attr("get")("scenario");
        if (!PyList_Check(scenarios.ptr()) || !PyLong_CheckExact(scenario.ptr())) {
            r.what = reading::unreadable;
            r.fault = "it lacks the scenarios or the scenario reached";
            return r;
        }
        r.scenario = scenario.cast<long>();
        r.count = static_cast<long>(py::len(scenarios));
        r.mastered = orvanta::truthy(record.attr("get")("mastered", false));
        r.cycles = record.attr("get")("cycles");
        const std::string recorded =
            json_fn("dumps")(scenarios, py::arg("sort_keys") = true).cast<std::string>();
        const bool fits = r.scenario >= 0 && (r.scenario < r.count || (r.count == 0 && r.scenario == 0));
        r.what = recorded == scenarios_text(skill) && fits ? reading::matching : reading::changed;
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        r.what = reading::unreadable;
        r.fault = orvanta::type_name(e.value()) + ": " + orvanta::str(e.value());
    }
    return r;
}

// Moves `skill` forward (never back) to the scenario the checkpoint in
// `directory` records, and to mastery when it records that, when the skill's
// scenarios are those recorded; the reading either way.
inline reading take(const std::string &directory, py::handle skill) {
    reading r = read(directory, skill);
    if (r.what != reading::matching) return r;
    for (long at = skill.attr("get_scenarios_current_idx")().cast<long>(); at < r.scenario;) {
        skill.attr("move_to_next_scenario")();
        const long next = skill.attr("get_scenarios_current_idx")().cast<long>();
        if (next == at) break;  // the last scenario
        at = next;
    }
    if (r.mastered && !orvanta::truthy(skill.attr("is_done_training")()) &&
        skill.attr("get_scenarios_current_idx")().cast<long>() + 1 >= scenario_count(skill))
        skill.attr("move_to_next_scenario")();  // past the last: mastered
    return r;
}

// "scenario k of n", counted from 1.
inline std::string scenario_text(long index, long count) {
    return "scenario " + std::to_string(index + 1) + " of " + std::to_string(count);
}

// Where the resumed curriculum of `skill` goes on from, and why not from the
// checkpoint's scenario when it does not: the end of the resume line.
inline std::string resumed(const reading &r, py::handle skill) {
    const long count = scenario_count(skill);
    if (count == 0) return "the skill has no scenarios";
    const long at = skill.attr("get_scenarios_current_idx")().cast<long>();
    const std::string where = scenario_text(at, count);
    if (r.what == reading::matching) {
        if (orvanta::truthy(skill.attr("is_done_training")()))
            return "the skill has mastered every scenario (" + where + ")";
        return "the curriculum goes on from " + where;
    }
    std::string why;
    if (r.what == reading::absent)
        why = "the checkpoint records no scenario (it was saved by an earlier version)";
    else if (r.what == reading::unreadable)
        why = "the checkpoint's record of the curriculum ('" + std::string(RECORD_FILE) + "') cannot be read (" +
              r.fault + ")";
    else
        why = "the skill's scenarios are not those the checkpoint was saved with (it had reached " +
              scenario_text(r.scenario, r.count) + ")";
    return "the curriculum starts at " + where + ": " + why;
}

}  // namespace checkpoint_curriculum
