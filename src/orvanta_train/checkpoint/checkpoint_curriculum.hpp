// What a checkpoint keeps of its skill's curriculum: the scenario the skill had
// reached and whether it had mastered every one, for the scenarios it was saved
// with, and what shaped that training (shaping_record.py, beside this file): mastery holds only
// while that is the same. A file of its own beside RLlib's, written into the save's staging
// directory (so it is replaced with the rest of the checkpoint or not at all);
// RLlib, the loader and older runs read the checkpoint as before. A new
// process that resumes from the checkpoint goes on from that scenario.
//
// Header-only: the skill trainers and the base are separate extension modules.
#pragma once

#include <climits>
#include <string>
#include <vector>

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

// What shapes the policy `trainer` (a skill trainer) learns, as the record
// keeps it.
inline py::object shaping_of(py::handle trainer) {
    return ORVANTA_IMPORT("orvanta_train.checkpoint.shaping_record", "shaping")(
        trainer.attr("skill"), py::getattr(trainer, "trainer_config", py::none()));
}

// Writes the record of `skill` into the checkpoint directory `directory` (the
// save's staging one); `cycles` is the number of training cycles the
// algorithm holds, `shaping` what shaped them (shaping_of). What fails to
// write fails the save.
inline void write(const std::string &directory, py::handle skill, py::handle cycles, py::handle shaping) {
    py::dict record;
    record["shaping"] = shaping;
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
    // What shaped the training then and differs now, named (matching, when
    // asked with the shaping of now); mastery holds only when it is empty.
    std::vector<std::string> differs;
};

// `shaping`: what shapes the training now (shaping_of), or None not to compare it.
inline reading read(const std::string &directory, py::handle skill, py::handle shaping = py::none()) {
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
        // By value: scenarios respelt ([3.0, 3.0] for [3, 3]) are the same.
        py::handle same = ORVANTA_IMPORT("orvanta_train.checkpoint.shaping_record", "same_value");
        const bool fits = r.scenario >= 0 && (r.scenario < r.count || (r.count == 0 && r.scenario == 0));
        r.what = orvanta::truthy(same(scenarios, json_fn("loads")(scenarios_text(skill)))) && fits ? reading::matching
                                                                                                 : reading::changed;
        if (r.what == reading::matching && !shaping.is_none())
            for (py::handle d : ORVANTA_IMPORT("orvanta_train.checkpoint.shaping_record", "differences")(
                     record.attr("get")("shaping"), shaping))
                r.differs.push_back(orvanta::str(d));
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        r.what = reading::unreadable;
        r.fault = orvanta::type_name(e.value()) + ": " + orvanta::str(e.value());
    }
    return r;
}

// Moves `skill` forward (never back) to the scenario the checkpoint in
// `directory` records, and to mastery when it records that and nothing that
// shaped it differs (`shaping`, as for read), when the skill's scenarios are
// those recorded; the reading either way.
inline reading take(const std::string &directory, py::handle skill, py::handle shaping = py::none()) {
    reading r = read(directory, skill, shaping);
    if (r.what != reading::matching) return r;
    for (long at = skill.attr("get_scenarios_current_idx")().cast<long>(); at < r.scenario;) {
        skill.attr("move_to_next_scenario")();
        const long next = skill.attr("get_scenarios_current_idx")().cast<long>();
        if (next == at) break;  // the last scenario
        at = next;
    }
    if (r.mastered && r.differs.empty() && !orvanta::truthy(skill.attr("is_done_training")()) &&
        skill.attr("get_scenarios_current_idx")().cast<long>() + 1 >= scenario_count(skill))
        skill.attr("move_to_next_scenario")();  // past the last: mastered
    return r;
}

// --- the count of cycles ----------------------------------------------------------------

// The cycles an algorithm holds, as RLlib counts them and a checkpoint keeps
// them (its `iteration`); -1 when it has no such count.
inline long long algo_cycles(py::handle algo) {
    py::object it = algo.is_none() ? py::none() : py::getattr(algo, "iteration", py::none());
    return PyLong_Check(it.ptr()) && !PyBool_Check(it.ptr()) ? it.cast<long long>() : -1;
}

// The cycles the checkpoint a trainer resumed from held (`cycles_before`, set
// by the training); 0 for a training from scratch.
inline long long cycles_before(py::handle trainer) {
    py::object b = py::getattr(trainer, "cycles_before", py::none());
    return PyLong_Check(b.ptr()) && !PyBool_Check(b.ptr()) ? b.cast<long long>() : 0;
}

// Cycle `k` of this call's `n` (counted from 1) as the lines that name it say
// it: "k/N" while it is also the checkpoint's count, else with that count
// first, the one a halt, a rerun's "it holds" line and a checkpoint agree on:
// "T (k/N of this run)", or for a progress line (`progress`) "cycle T, k/N of
// this run". `completed`: the algorithm's count already holds the cycle;
// otherwise it failed, and is the one after the last the checkpoint holds
// (RLlib also counts an attempt whose result was refused after training).
inline std::string cycle_label(py::handle trainer, long long k, py::handle n, bool completed, bool progress) {
    const std::string of_run = std::to_string(k) + "/" + orvanta::str(n);
    long long total = k;
    const long long held = algo_cycles(py::getattr(trainer, "algo", py::none()));
    py::object saved = py::getattr(trainer, "saved_cycle", py::none());
    if (!completed) {
        const long long base = saved.is_none() ? cycles_before(trainer)
                                               : py::reinterpret_borrow<py::tuple>(saved)[0].cast<long long>();
        if (__builtin_add_overflow(base, 1LL, &total)) total = k;
    } else if (held >= 0) {
        total = held;
    } else if (__builtin_add_overflow(cycles_before(trainer), k, &total)) {
        total = k;
    }
    if (total == k) return of_run;
    if (progress) return "cycle " + std::to_string(total) + ", " + of_run + " of this run";
    return std::to_string(total) + " (" + of_run + " of this run)";
}

// The entries of `differs` as one text: "a, b and c".
inline std::string named(const std::vector<std::string> &differs) {
    std::string out;
    for (size_t i = 0; i < differs.size(); ++i)
        out += (i == 0 ? "" : i + 1 == differs.size() ? " and " : ", ") + differs[i];
    return out;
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
        if (r.mastered && !r.differs.empty())
            return "the curriculum goes on from " + where + ": the skill had mastered every scenario, but " +
                   named(r.differs);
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
