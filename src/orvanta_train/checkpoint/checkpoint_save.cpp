// A skill trainer's save (see checkpoint_save.hpp).
#include <algorithm>
#include <string>
#include <vector>

#include "checkpoint_save.hpp"
#include "checkpoint_curriculum.hpp"
#include "checkpoint_place.hpp"
#include "checkpoint_spaces.hpp"
#include "checkpoint_swap.hpp"
#include "checkpoint_write.hpp"
#include "../utils/stop_requests.hpp"

namespace checkpoint_save {

namespace {

using checkpoint_place::skill_prefix;
using orvanta::raise;
using orvanta::truthy;

std::string text(py::handle o) { return orvanta::str(o); }

// The first parameter of the algorithm's modules that holds a NaN or an
// infinity, as "<module>/<parameter>", or an empty text.
std::string first_non_finite_weight(py::handle algo) {
    py::object learners = py::getattr(algo, "learner_group", py::none());
    if (learners.is_none() && !py::hasattr(algo, "get_policy")) return "";  // nothing that holds weights
    py::object weights = learners.is_none() ? py::dict(py::make_tuple(py::make_tuple(
                                                  "default_policy", algo.attr("get_policy")().attr("get_weights")())))
                                            : learners.attr("get_weights")();
    py::object numpy = py::module_::import("numpy");
    for (py::handle module : weights.attr("items")()) {
        py::tuple m = py::reinterpret_borrow<py::tuple>(module);
        for (py::handle param : m[1].attr("items")()) {
            py::tuple p = py::reinterpret_borrow<py::tuple>(param);
            py::object value = p[1];
            if (py::hasattr(value, "detach")) value = value.attr("detach")().attr("cpu")().attr("numpy")();
            if (!truthy(numpy.attr("isfinite")(value).attr("all")())) return text(m[0]) + "/" + text(p[0]);
        }
    }
    return "";
}

// The KeyboardInterrupt an error was raised while handling (CPython's
// shutil.rmtree, interrupted in its os.close, fails closing again), or None.
py::object interrupt_behind(py::handle error) {
    py::object at = py::reinterpret_borrow<py::object>(error);
    for (int depth = 0; depth < 32 && !at.is_none(); ++depth) {
        if (PyErr_GivenExceptionMatches(at.ptr(), PyExc_KeyboardInterrupt)) return at;
        PyObject *next = PyException_GetContext(at.ptr());
        if (!next) next = PyException_GetCause(at.ptr());
        at = next ? py::reinterpret_steal<py::object>(next) : py::none();
    }
    return py::none();
}

// Paths for a log line: the first few, then how many more.
std::string listing(const std::vector<std::string> &paths) {
    constexpr size_t SHOWN = 20;
    std::string out;
    for (size_t i = 0; i < paths.size() && i < SHOWN; ++i) out += (i ? ", " : "") + paths[i];
    if (paths.size() > SHOWN) out += " and " + std::to_string(paths.size() - SHOWN) + " more";
    return out;
}

// The cycles the skill's checkpoint holds after this run's saves, as RLlib
// counts them (what a rerun's "it holds" line says); -1 when there is none
// or its count is unknown.
long long held_cycles(py::handle self) {
    py::object saved = py::getattr(self, "saved_cycle", py::none());
    if (!saved.is_none()) return py::reinterpret_borrow<py::tuple>(saved)[0].cast<long long>();
    py::handle skill = self.attr("skill");
    const std::string dir = text(checkpoint_place::location(skill));
    if (!checkpoint_place::holds_checkpoint(dir)) return -1;
    py::object before = py::getattr(self, "cycles_before", py::none());
    if (!PyLong_Check(before.ptr())) before = checkpoint_curriculum::read(dir, skill).cycles;  // not restored
    return PyLong_Check(before.ptr()) && !PyBool_Check(before.ptr()) ? before.cast<long long>() : -1;
}

std::string cycles_text(long long n) { return std::to_string(n) + (n == 1 ? " cycle" : " cycles"); }

}  // namespace

// What the skill's checkpoint holds after this run's saves, for the messages
// of a halted run: "holds 12 cycles (7 of them from this run)", or "is left as it was".
std::string held(py::handle self) {
    py::handle skill = self.attr("skill");
    const std::string place = text(checkpoint_place::location(skill));
    py::object saved = py::getattr(self, "saved_cycle", py::none());
    if (!saved.is_none()) {
        py::tuple cycle = py::reinterpret_borrow<py::tuple>(saved);
        const long long total = cycle[0].cast<long long>(), ours = cycle[1].cast<long long>();
        return "the checkpoint in '" + place + "' holds " + cycles_text(total) +
               (total == ours ? "" : " (" + std::to_string(ours) + " of them from this run)");
    }
    if (checkpoint_place::holds_checkpoint(place)) {
        const long long before = held_cycles(self);
        return "the checkpoint in '" + place + "' is left as it was" +
               (before >= 0 ? ", with its " + cycles_text(before) : "");
    }
    return "no checkpoint was saved in '" + place + "'";
}

// Every message of a halted training is made here: `message`, ended with
// what resumes the training when a checkpoint is kept (running the same
// script again restores it, Resuming in the README), counted as the
// checkpoint counts its cycles: the rerun's "it holds" line names that count
// and its first cycle is the next one.
std::string halting_message(py::handle self, const std::string &message) {
    std::string hint;
    const long long held = held_cycles(self);
    if (held >= 0)
        hint = "run the same script again to resume from cycle " + std::to_string(held + 1);
    else if (checkpoint_place::holds_checkpoint(text(checkpoint_place::location(self.attr("skill")))))
        hint = "run the same script again to resume from that checkpoint";
    if (hint.empty()) return message;
    const size_t end = message.find_last_not_of(" \t\r\n");
    const std::string body = end == std::string::npos ? message : message.substr(0, end + 1);
    if (!body.empty() && (body.back() == '.' || body.back() == '!' || body.back() == '?')) {
        hint[0] = 'R';
        return body + " " + hint + ".";
    }
    return body + "; " + hint;
}

// Saves the algorithm as the skill's checkpoint. `quiet`: a save after a
// completed cycle, whose lines go to the debug log.
void save(py::handle self, bool quiet, py::handle logger) {
    py::object algo = self.attr("algo");
    py::object skill = self.attr("skill");
    std::string bad = first_non_finite_weight(algo);
    if (!bad.empty())
        raise(PyExc_ValueError, skill_prefix(skill) + "] Not saving the checkpoint: the weight '" + bad +
                                    "' is not finite; the checkpoint in '" +
                                    text(skill.attr("get_checkpoint_directory")()) + "' is left as it was");
    py::str name(skill.attr("get_name")());
    py::str target = checkpoint_place::location(skill);
    if (!target.equal(skill.attr("get_checkpoint_directory")())) skill.attr("set_checkpoint_directory")(target);
    py::object agent = self.attr("agent");
    auto keep_spaces = [&](const std::string &staging) {
        try {
            checkpoint_place::write_spaces(staging, skill, agent, target.cast<std::string>());
        } catch (py::error_already_set &e) {
            // RLlib's checkpoint stands without them; only a fresh process needs them.
            orvanta::rethrow_unless_ordinary(e);
            logger.attr("warning")("[" + text(name) + "] The checkpoint keeps no spaces of the skill: " + text(e.value()));
        }
        // Not optional: missing, the old checkpoint's record would be carried
        // over and paired with the new weights.
        checkpoint_curriculum::write(staging, skill, py::getattr(algo, "iteration", py::none()),
                                     checkpoint_curriculum::shaping_of(self));
    };
    checkpoint_place::carried_files kept;
    py::str path;
    bool interrupted = false;
    try {
        // Ctrl-C is counted while the save runs, also when no run watches
        // (the close's save, a skill trainer used on its own).
        stop_requests::watch watch;
        const long long before = stop_requests::count();
        try {
            path = checkpoint_place::save(algo, target.cast<std::string>(), keep_spaces, &kept);
        } catch (py::error_already_set &) {
            interrupted = stop_requests::count() != before;
            throw;
        }
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        // An interrupt that landed in the save and left it failing on
        // something else stops the run as an interrupt does: the save is
        // rolled back, the last whole checkpoint stands.
        py::object interrupt = interrupt_behind(e.value());
        if (interrupt.is_none() && interrupted)
            interrupt = py::reinterpret_borrow<py::object>(PyExc_KeyboardInterrupt)();
        if (!interrupt.is_none()) {
            if (!interrupt.is(e.value())) PyException_SetContext(interrupt.ptr(), e.value().inc_ref().ptr());
            PyErr_SetObject(py::type::handle_of(interrupt).ptr(), interrupt.ptr());
            throw py::error_already_set();
        }
        // The save, not the training, failed (a full disk, say): said so,
        // naming the place. An OSError keeps its kind; torch's writer, for
        // one, reports a full disk as a RuntimeError.
        py::object cause = e.value();
        const bool os_error = e.matches(PyExc_OSError);
        const std::string message =
            skill_prefix(skill) + "] The save into '" + text(target) + "' failed: " +
            (os_error ? text(cause) : orvanta::type_name(cause) + ": " + text(cause)) +
            (truthy(ORVANTA_IMPORT("os.path", "isdir")(target)) ? "; the checkpoint there is left as it was" : "");
        py::object error = py::reinterpret_borrow<py::object>(os_error ? PyExc_OSError : PyExc_RuntimeError)(message);
        if (os_error) {
            try {
                error = py::type::handle_of(cause)(message);  // ENOSPC's OSError, EPERM's PermissionError, ...
            } catch (py::error_already_set &other) {
                orvanta::rethrow_unless_ordinary(other);  // a kind that takes other arguments: plain OSError
            }
        }
        error.attr("checkpoint_place") = target;
        PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
        PyErr_SetObject(py::type::handle_of(error).ptr(), error.ptr());
        throw py::error_already_set();
    }
    auto log = [&](const char *level, const std::string &line) { logger.attr(quiet ? "debug" : level)(line); };
    log("info", "Saving skill '" + text(name) + "' checkpoint to '" + text(path) + "'");
    std::sort(kept.carried.begin(), kept.carried.end());
    std::sort(kept.left.begin(), kept.left.end());
    if (!kept.carried.empty())
        log("info", skill_prefix(skill) + "] Kept in the new checkpoint the files the save does not write: " +
                        listing(kept.carried));
    std::sort(kept.left_out.begin(), kept.left_out.end());
    if (!kept.left.empty() || !kept.left_out.empty())
        logger.attr("warning")(skill_prefix(skill) + "] Left out of the new checkpoint, with the policies it no longer has: " +
                    listing(kept.left) + "; kept in '" + text(path) + "/" + checkpoint_place::LEFT_OUT_DIR + "': " +
                    listing(kept.left_out));
}

// One that the save swallowed and went on from is still counted.
void stop_if_interrupted(py::handle) { stop_requests::raise_if_requested(); }

// Whether the skill's checkpoint records that it mastered these very
// scenarios, trained as it would be now (its teacher and code, its model and
// learning options, the simulator and env.init); the skill is then moved past
// the last, as the checkpoint has it. Such a skill has nothing left to learn:
// a rerun of the script that trained it is not a reason to train and save it
// again. Other or more scenarios than those recorded train as before; a
// mastered record whose training differs now trains again, with `changed`
// naming what differs.
bool mastered(py::handle self, std::string &changed) {
    py::handle skill = self.attr("skill");
    const std::string dir = text(checkpoint_place::location(skill));
    checkpoint_place::recover(dir);
    if (!truthy(ORVANTA_IMPORT("os.path", "isdir")(dir)) || !checkpoint_place::holds_checkpoint(dir)) return false;
    const checkpoint_curriculum::reading record =
        checkpoint_curriculum::read(dir, skill, checkpoint_curriculum::shaping_of(self));
    if (record.what != checkpoint_curriculum::reading::matching || !record.mastered) return false;
    if (!record.differs.empty()) {
        changed = checkpoint_curriculum::named(record.differs);
        return false;
    }
    checkpoint_curriculum::take(dir, skill);
    return truthy(skill.attr("is_done_training")());
}

}  // namespace checkpoint_save
