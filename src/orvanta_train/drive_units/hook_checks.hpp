// What a teacher's or coach's hook gives back, checked where the processor
// receives it: a hook that raises, or returns a value of the wrong kind, is
// a fault of the skill's code, and the error says which hook of which skill
// and what it returned. Left unchecked, a reward of None fails far away, in
// RLlib's sums ("unsupported operand type(s) for +=: 'float' and 'NoneType'").
//
// Header-only: each processor is its own extension module.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include <pybind11/numpy.h>

#include "orvanta/bridge.hpp"

namespace hook_checks {
namespace py = pybind11;

// Every check takes the processor whose hook it was (`unit`): its context
// names the skill, looked up only when something is wrong.

// The processor's skill name, as the messages show it.
inline py::str skill_name(py::handle unit) {
    try {
        return py::str(unit.attr("context").attr("skill").attr("get_name")());
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
    }
    return py::str("?");
}

// "`compute_reward` of skill 'reach'", or "`compute_reward` of the coach of skill 'team'".
inline std::string hook_text(const char *hook, py::handle unit, bool coach) {
    std::string text = "`";
    text.append(hook).append("` of ").append(coach ? "the coach of " : "").append("skill '");
    return text.append(skill_name(unit).cast<std::string>()).append("'");
}

// The value as the message shows it: its repr, cut short.
inline std::string value_text(py::handle value) {
    std::string text;
    try {
        text = orvanta::repr(value);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return "a " + orvanta::type_name(value);
    }
    constexpr std::size_t kLimit = 200;
    if (text.size() > kLimit) text = text.substr(0, kLimit) + "...";
    return text;
}

// An error raised inside a hook keeps its type and text (callers may rely on
// them); a note names the hook and the skill wherever its trace is shown.
inline void note_raised(py::error_already_set &e, const char *hook, py::handle unit, bool coach) {
    if (!e.matches(PyExc_Exception)) return;  // an interrupt or a cancellation is no fault of the hook
    py::object value = py::reinterpret_borrow<py::object>(e.value());
    py::str note("Raised in " + hook_text(hook, unit, coach));
    py::object notes = py::getattr(value, "__notes__", py::none());
    if (PyList_Check(notes.ptr()) && notes.contains(note)) return;
    value.attr("add_note")(note);
}

// A TypeError naming the hook, the skill, the value and what was expected;
// `cause` (if any) is why the value would not do.
[[noreturn]] inline void refuse(const char *hook, py::handle unit, bool coach, py::handle value,
                                const std::string &expected, py::handle cause = py::handle()) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_TypeError)(
        hook_text(hook, unit, coach) + " returned " + value_text(value) + "; expected " + expected);
    if (cause) PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
    PyErr_SetObject(PyExc_TypeError, error.ptr());
    throw py::error_already_set();
}

inline bool is_tensor(py::handle value) {
    int tensor = PyObject_IsInstance(value.ptr(), ORVANTA_IMPORT("torch", "Tensor").ptr());
    if (tensor < 0) throw py::error_already_set();
    return tensor != 0;
}

// A reward: a real number, as RLlib adds it up.
inline bool is_real_number(py::handle value) {
    PyObject *o = value.ptr();
    if (PyFloat_Check(o) || PyLong_Check(o)) return true;
    if (o == Py_None || PyUnicode_Check(o) || PyBytes_Check(o) || PyDict_Check(o) || PyList_Check(o) ||
        PyTuple_Check(o) || PyComplex_Check(o))
        return false;
    // NumPy's integers and floats, fractions and the like.
    int real = PyObject_IsInstance(o, ORVANTA_IMPORT("numbers", "Real").ptr());
    if (real < 0) throw py::error_already_set();
    if (real) return true;
    // NumPy booleans, and arrays or tensors of one real number.
    py::object dtype = py::getattr(value, "dtype", py::none());
    if (dtype.is_none()) return false;
    if (is_tensor(value))
        return !orvanta::truthy(value.attr("is_complex")()) && value.attr("numel")().cast<py::ssize_t>() == 1;
    py::object kind = py::getattr(dtype, "kind", py::none());
    py::object size = py::getattr(value, "size", py::none());
    if (!PyUnicode_Check(kind.ptr()) || !PyLong_Check(size.ptr())) return false;
    const std::string k = kind.cast<std::string>();
    return (k == "b" || k == "i" || k == "u" || k == "f") && size.cast<py::ssize_t>() == 1;
}

inline constexpr const char *kRewardExpected =
    "a real number (an int, a float, a NumPy number, an array or tensor of one number, or text that spells a "
    "number)";

// The reward as a Python float, the one kind every consumer takes: RLlib's
// sample batches (an array of one number makes their rewards column ragged),
// the driver's rounding of episode returns, the inference teacher dictionary.
// Text that spells a number is read as the interpreter's float() reads it.
inline py::object reward_value(py::handle value, const char *hook, py::handle unit, bool coach) {
    PyObject *o = value.ptr();
    if (PyFloat_CheckExact(o)) return py::reinterpret_borrow<py::object>(value);
    py::object number = py::reinterpret_borrow<py::object>(value);
    if (!PyUnicode_Check(o)) {  // text goes to float() as it is
        if (!is_real_number(value)) refuse(hook, unit, coach, value, kRewardExpected);
        // An array or tensor of one number (or a NumPy boolean): its number.
        if (!PyFloat_Check(o) && !PyLong_Check(o) && py::hasattr(value, "dtype")) number = value.attr("item")();
    }
    PyObject *f = PyNumber_Float(number.ptr());
    if (f) return py::reinterpret_steal<py::object>(f);
    py::error_already_set cause;
    if (!cause.matches(PyExc_Exception)) throw cause;
    refuse(hook, unit, coach, value,
           std::string(kRewardExpected) + " (" + orvanta::type_name(cause.value()) + ": " + orvanta::str(cause.value()) +
               ")",
           cause.value());
}

// A verdict (success, termination, done): any value with one truth value.
inline bool verdict(py::handle value, const char *hook, py::handle unit, bool coach) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth >= 0) return truth != 0;
    py::error_already_set cause;
    if (!cause.matches(PyExc_Exception)) throw cause;
    refuse(hook, unit, coach, value,
           "a verdict with one truth value, such as a bool (" + orvanta::type_name(cause.value()) + ": " +
               orvanta::str(cause.value()) + ")",
           cause.value());
}

// The transformed sensors: exactly a dict, as the observation is filtered from one.
inline void check_sensors(py::handle value, const char *hook, py::handle unit, bool coach) {
    if (!PyDict_CheckExact(value.ptr())) refuse(hook, unit, coach, value, "a dict of sensor values");
}

// A teacher's action mask: none, or what masks are combined from.
inline void check_mask(py::handle value, const char *hook, py::handle unit, bool coach) {
    PyObject *o = value.ptr();
    if (o == Py_None || PyDict_Check(o) || PyList_Check(o) || PyTuple_Check(o)) return;
    int array = PyObject_IsInstance(o, ORVANTA_IMPORT("numpy", "ndarray").ptr());
    if (array < 0) throw py::error_already_set();
    if (array || is_tensor(value)) return;
    refuse(hook, unit, coach, value, "None, or an int8 array, tensor, mapping or tuple of masks");
}

// --- action masks: the simulator's and the teacher's -------------------------------------

// Set on the error that refuses a simulator's action mask, so the pre-check
// reports it as the simulator's mask, not as a reset or step that failed.
inline constexpr const char *kSimMaskMark = "orvanta_sim_mask_misfit";

// "1 entry", "3 entries".
inline std::string entries_text(py::ssize_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

// What an action mask holds where it is no mask of the action space's
// (`no_mask`, its all-ones mask), and what that takes there; both empty when
// it is one. Masks are combined element by element: NumPy would broadcast a
// mask of one entry over every action ([1] allowing all, [0] none), and fail
// on any other length naming neither the simulator nor the mask. `values`:
// the shape fits, the entries are not all ones and zeros.
struct mask_misfit {
    std::string holds, takes;
    bool values = false;
};

// Whether two NumPy arrays have one shape: the common case, told without
// leaving C.
inline bool same_array_shape(py::handle mask, py::handle no_mask) {
    if (!py::isinstance<py::array>(mask) || !py::isinstance<py::array>(no_mask)) return false;
    auto a = py::reinterpret_borrow<py::array>(mask), b = py::reinterpret_borrow<py::array>(no_mask);
    return a.ndim() == b.ndim() && std::equal(a.shape(), a.shape() + a.ndim(), b.shape());
}

// Whether every entry of the C-contiguous int8 array `a` is 0 or 1: the
// common mask, told without leaving C.
inline bool ones_and_zeros(const py::array &a) {
    const auto *p = static_cast<const std::int8_t *>(a.data());
    for (py::ssize_t i = 0, n = a.size(); i < n; ++i)
        if (p[i] != 0 && p[i] != 1) return false;
    return true;
}

// "the values [-1, 1]": the distinct values of the array `a`, cut short.
inline std::string values_text(py::handle a) {
    py::object seen;
    try {
        seen = ORVANTA_IMPORT("numpy", "unique")(a).attr("tolist")();
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);  // values that do not sort (objects of several kinds)
        seen = a.attr("tolist")();
    }
    return "the values " + value_text(seen);
}

// The mask leaf `mask`, of the shape of `no_mask`'s, as the int8 array it is
// trained with (`taken`): its entries ones and zeros of any number type, or
// booleans. Empty when it is one, else what it holds.
inline std::string leaf_values(py::handle mask, py::object &taken) {
    if (py::isinstance<py::array>(mask)) {
        auto a = py::reinterpret_borrow<py::array>(mask);
        if (a.dtype().kind() == 'i' && a.itemsize() == 1 && (a.flags() & py::array::c_style) && ones_and_zeros(a)) {
            taken = a;
            return "";
        }
    }
    const bool tensor = is_tensor(mask);
    py::object a;
    try {
        a = ORVANTA_IMPORT("numpy", "asarray")(tensor ? mask.attr("detach")().attr("cpu")()
                                                      : py::reinterpret_borrow<py::object>(mask));
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return "a " + orvanta::type_name(mask) + " that is no array of numbers";
    }
    const char kind = a.attr("dtype").attr("kind").cast<std::string>()[0];
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
        if (kind == 'b' || orvanta::truthy(a.attr("__eq__")(0).attr("__or__")(a.attr("__eq__")(1)).attr("all")())) {
            // A tensor stays one: tensor masks combine as tensors.
            taken = tensor ? mask.attr("to")(ORVANTA_IMPORT("torch", "int8"))
                           : a.attr("astype")(ORVANTA_IMPORT("numpy", "int8"));
            return "";
        }
        return values_text(a);
    }
    return values_text(a) + " (of dtype " + orvanta::str(a.attr("dtype")) + ")";
}

inline mask_misfit misfit_of(py::handle mask, py::handle no_mask, py::object &taken, const std::string &where = "") {
    const std::string at = where.empty() ? "" : " at " + where;
    if (PyDict_Check(no_mask.ptr())) {
        py::list keys(py::reinterpret_borrow<py::object>(no_mask));
        if (!PyDict_Check(mask.ptr()))
            return {"a " + orvanta::type_name(mask) + at, "a mapping of masks by the keys " + orvanta::repr(keys) + at};
        py::list given(py::reinterpret_borrow<py::object>(mask));
        if (!py::set(given).equal(py::set(keys)))
            return {"the keys " + orvanta::repr(given) + at, "the keys " + orvanta::repr(keys) + at};
        py::dict out;
        for (py::handle key : keys) {
            py::object entry;
            mask_misfit m = misfit_of(py::reinterpret_borrow<py::object>(mask)[key],
                                      py::reinterpret_borrow<py::object>(no_mask)[key], entry,
                                      where + "[" + orvanta::repr(key) + "]");
            if (!m.holds.empty()) return m;
            out[key] = entry;
        }
        taken = out;
        return {};
    }
    if (PyTuple_Check(no_mask.ptr())) {
        const py::ssize_t n = PyTuple_GET_SIZE(no_mask.ptr());
        if (!PyTuple_Check(mask.ptr()) && !PyList_Check(mask.ptr()))
            return {"a " + orvanta::type_name(mask) + at, "a tuple of " + std::to_string(n) + " masks" + at};
        const py::ssize_t given = py::len(mask);
        if (given != n)
            return {std::to_string(given) + " masks" + at, "a tuple of " + std::to_string(n) + " masks" + at};
        py::tuple out(n);
        for (py::ssize_t i = 0; i < n; ++i) {
            py::object entry;
            mask_misfit m = misfit_of(py::reinterpret_borrow<py::object>(mask)[py::int_(i)],
                                      py::reinterpret_borrow<py::object>(no_mask)[py::int_(i)], entry,
                                      where + "[" + std::to_string(i) + "]");
            if (!m.holds.empty()) return m;
            out[i] = entry;
        }
        taken = out;
        return {};
    }
    py::object want = py::getattr(no_mask, "shape", py::none());
    if (want.is_none()) {  // a mask of a kind this check does not know
        taken = py::reinterpret_borrow<py::object>(mask);
        return {};
    }
    if (!same_array_shape(mask, no_mask)) {
        py::object shape;
        try {
            shape = ORVANTA_IMPORT("numpy", "shape")(mask);
        } catch (py::error_already_set &e) {
            orvanta::rethrow_unless_ordinary(e);
            return {"a " + orvanta::type_name(mask) + " that is no array of 0s and 1s" + at,
                    "a mask of shape " + orvanta::str(want) + at};
        }
        int same = PyObject_RichCompareBool(shape.ptr(), want.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (!same) {
            if (py::len(shape) == 1 && py::len(want) == 1)
                return {entries_text(shape[py::int_(0)].cast<py::ssize_t>()) + at,
                        "a mask of " + entries_text(want[py::int_(0)].cast<py::ssize_t>()) + at};
            return {"a mask of shape " + orvanta::str(shape) + at, "a mask of shape " + orvanta::str(want) + at};
        }
    }
    std::string values = leaf_values(mask, taken);
    if (values.empty()) return {};
    return {values + at, "", true};
}

inline std::string action_space_text(py::handle unit) {
    py::object space = py::getattr(unit, "action_space", py::none());
    return space.is_none() ? "the action space" : "the action space " + orvanta::str(space);
}

// What a mask holds, as the messages say it.
inline constexpr const char *kMaskEntries = "1 for an action it allows and 0 for one it forbids";

// The simulator's action mask `mask` (the info's "action_mask") as it is
// trained with: `no_mask`'s structure (the mask of the action space of the
// processor `unit`), int8 entries. One that does not fit, or holds other
// values than ones and zeros, is refused: a ValueError naming the skill, the
// info key, what the mask holds and what a mask of the space holds.
inline py::object check_sim_mask(py::handle mask, py::handle no_mask, py::handle unit) {
    py::object taken;
    mask_misfit misfit = misfit_of(mask, no_mask, taken);
    if (misfit.holds.empty()) return taken;
    const std::string refusal =
        misfit.values ? std::string("a mask holds ") + kMaskEntries +
                            " (of any number type, or booleans). Give such a mask in the simulator's info"
                      : action_space_text(unit) + " takes " + misfit.takes +
                            " (one entry per action: 1 allows it, 0 forbids it). Give a mask of that shape in the "
                            "simulator's info";
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
        "Skill '" + skill_name(unit).cast<std::string>() + "': the simulator's info key 'action_mask' holds " +
        misfit.holds + ", but " + refusal + ", or none to allow every action.");
    error.attr(kSimMaskMark) = true;
    PyErr_SetObject(PyExc_ValueError, error.ptr());
    throw py::error_already_set();
}

// The teacher's mask (`hook` of the processor `unit`), taken and refused the
// same way: a mask that does not fit `no_mask` is the hook's fault. None stays None.
inline py::object check_teacher_mask(py::handle mask, py::handle no_mask, const char *hook, py::handle unit) {
    if (mask.is_none()) return py::none();
    py::object taken;
    mask_misfit misfit = misfit_of(mask, no_mask, taken);
    if (misfit.holds.empty()) return taken;
    if (misfit.values)
        refuse(hook, unit, false, mask,
               std::string("a mask of ") + kMaskEntries + ", of any number type or booleans (it holds " +
                   misfit.holds + ")");
    refuse(hook, unit, false, mask,
           misfit.takes + ", as " + action_space_text(unit) + " takes (it holds " + misfit.holds + ")");
}

// Whether `error` (or an error it was raised from) refuses a simulator's action mask.
inline bool refuses_sim_mask(py::handle error) {
    for (py::object e = py::reinterpret_borrow<py::object>(error); e && !e.is_none();
         e = py::getattr(e, "__cause__", py::none()))
        if (PyObject_HasAttrString(e.ptr(), kSimMaskMark)) return true;
    return false;
}

// Whether `given` is the value `converted` (what the space made of it) in
// another form: the same shape and, for integers and booleans, the same
// integers (a float is none, 2.0 included: Discrete(4) refuses it); a float
// of another precision is the same number. Mappings and tuples, entry by entry.
inline bool same_value(py::handle given, py::handle converted) {
    if (PyDict_Check(converted.ptr())) {
        if (!PyDict_Check(given.ptr()) || py::len(given) != py::len(converted)) return false;
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(converted)) {
            PyObject *entry = PyDict_GetItemWithError(given.ptr(), key.ptr());
            if (!entry) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            if (!same_value(entry, value)) return false;
        }
        return true;
    }
    if (PyTuple_Check(converted.ptr())) {
        if ((!PyTuple_Check(given.ptr()) && !PyList_Check(given.ptr())) || py::len(given) != py::len(converted))
            return false;
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(converted)); ++i)
            if (!same_value(given[py::int_(i)], converted[py::int_(i)])) return false;
        return true;
    }
    py::handle np = ORVANTA_IMPORT("numpy", "asarray");
    py::object made = np(converted);
    const std::string made_kind = made.attr("dtype").attr("kind").cast<std::string>();
    if (made_kind.find_first_of("biuf") == std::string::npos) return true;  // no number: the space judged it
    py::object as_given;
    try {
        as_given = np(given);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return false;
    }
    if (!as_given.attr("shape").equal(made.attr("shape"))) return false;
    const std::string kind = as_given.attr("dtype").attr("kind").cast<std::string>();
    if (kind.size() != 1 || std::string("biuf").find(kind[0]) == std::string::npos) return false;  // text, objects
    if (made_kind == "f") return true;
    if (kind == "f") return false;  // a float for an integer space, whole (2.0) or not: a simulator may refuse it
    return orvanta::truthy(ORVANTA_IMPORT("numpy", "array_equal")(as_given, made));
}

// Whether `action` is no action of `space` (the simulator's action space):
// None, or a value the space refuses as given and that is not one of its
// actions in another form either: it cannot be brought into the space's
// shapes and dtypes, is refused once brought, or changes kind or value on the
// way (2.0 or 2.5 made 2 for a Discrete space, [2] made 2, a (1, 2) array made
// (2,)). A float64 array for a float32 box is one of its actions. A space that
// cannot judge the value lays no fault on it.
inline bool outside_space(py::handle action, py::handle space) {
    if (action.is_none()) return true;
    if (space.is_none()) return false;
    try {
        if (orvanta::truthy(space.attr("contains")(action))) return false;
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return false;
    }
    try {
        py::object converted = space.attr("reshape")(action);
        return !orvanta::truthy(space.attr("contains")(converted)) || !same_value(action, converted);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return true;  // it cannot be brought into the space
    }
}

// The hook of a processor that gives its skill's action: a controller's
// `compute_action`; a learned skill's (or a selector's) `transform_action`.
inline const char *action_hook(py::handle unit) {
    return py::hasattr(unit, "controller") && !py::hasattr(unit, "child_drive_units") ? "compute_action"
                                                                                       : "transform_action";
}

// The action `action` that `hook` gave and the simulator refused with its own
// error `refusal`, on the step `where` ("step 61 of episode 3"): when it is
// no action of the simulator's space `space`, the hook is at fault, not the
// simulator, and a TypeError says so (the refusal its cause). Returns when
// the action is one of the space's: the refusal is the simulator's own.
// `chooser`: the selector's processor that ran `unit` as its chosen child.
inline void refuse_action(const char *hook, py::handle unit, bool coach, py::handle action, py::handle space,
                          const std::string &where, py::handle refusal, py::handle chooser = py::handle()) {
    if (!outside_space(action, space)) return;
    std::string expected = "an action of the simulator's action space";
    if (!space.is_none()) expected += " (" + orvanta::str(space) + ")";
    std::string whose = hook_text(hook, unit, coach);
    if (chooser && !chooser.is(unit))
        whose += ", the child that selector '" + skill_name(chooser).cast<std::string>() + "' chose,";
    py::object error = py::reinterpret_borrow<py::object>(PyExc_TypeError)(
        whose + " returned " + value_text(action) + " at " + where + "; expected " + expected +
        ", and the simulator refused it (" + orvanta::str(refusal) + ")");
    PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(refusal).release().ptr());
    PyErr_SetObject(PyExc_TypeError, error.ptr());
    throw py::error_already_set();
}

// Whether the simulator took an action of `unit`'s hook that is no action of
// its space (then said, once for the skill): from then on its errors are its
// own, whatever the hook's actions. The mark travels with the skill to the
// environment runners built after it (the pre-check runs before them, and
// hands its environment's marks to the driver's skill: kSaidOnceMarks).
inline constexpr const char *kOutsideTakenMark = "_orvanta_took_action_outside_space";

// The marks on a skill of what was said once for it (above, and the mask
// that forbids every action, below).
inline constexpr const char *kSaidOnceMarks[] = {kOutsideTakenMark, "_warned_mask_forbids_every_action"};

// Where `unit`'s mark goes: its skill (a processor that has none keeps it itself).
inline py::object marked_for(py::handle unit) {
    py::object context = py::getattr(unit, "context", py::none());
    py::object skill = context.is_none() ? py::none() : py::getattr(context, "skill", py::none());
    return skill.is_none() ? py::reinterpret_borrow<py::object>(unit) : skill;
}

inline bool took_outside(py::handle unit) {
    return PyObject_HasAttrString(marked_for(unit).ptr(), kOutsideTakenMark) != 0;
}

// Whether the action `action` of `unit`'s hook, about to go to the simulator,
// is to be judged by what the simulator does with it: no action of the
// simulator's space `space`, the first the skill gives (None always is).
// Until one is taken, every action is asked; after, none but None.
inline bool judged_by_simulator(py::handle unit, py::handle action, py::handle space) {
    if (action.is_none()) return true;
    return !took_outside(unit) && outside_space(action, space);
}

// The simulator took the action `action` of `hook` (see judged_by_simulator)
// on the step `where`: one WARNING naming the hook, the value and the space,
// and the skill is marked.
inline void say_outside_taken(const char *hook, py::handle unit, bool coach, py::handle action, py::handle space,
                              const std::string &where, py::handle logger) {
    if (action.is_none() || took_outside(unit)) return;
    marked_for(unit).attr(kOutsideTakenMark) = true;
    std::string of_space = "the simulator's action space";
    if (!space.is_none()) of_space += " (" + orvanta::str(space) + ")";
    logger.attr("warning")(hook_text(hook, unit, coach) + " returned " + value_text(action) + " at " + where +
                           ", which is no action of " + of_space +
                           "; the simulator took it, and training goes on. Return an action of that space: another "
                           "simulator may refuse it (said once for this skill)");
}

// A selector's choice, as its teacher's `transform_action` gave it: the
// position of one of its children, indexed as the selector indexes its list
// of them (an integer of any integer type; a negative one counts from the
// end). The index error of anything else, or none.
inline py::object choice_refusal(py::handle choice, py::ssize_t children) {
    py::list positions(children);
    for (py::ssize_t i = 0; i < children; ++i) positions[i] = py::int_(i);
    PyObject *at = PyObject_GetItem(positions.ptr(), choice.ptr());
    if (at) {
        Py_DECREF(at);
        return py::none();
    }
    py::error_already_set refusal;
    if (!refusal.matches(PyExc_Exception)) throw refusal;
    return py::reinterpret_borrow<py::object>(refusal.value());
}

// Refuses a selector's choice that names none of its children (see
// choice_refusal), made on the step `where` (none: a step the processor
// cannot tell): an error of the index error's own kind (TypeError for None,
// IndexError past the last child) naming the hook, the selector and the
// children it could have chosen, the index error its cause. The choice stays
// on the error (`refused_choice`) for a caller that knows the step.
inline void refuse_choice(py::handle selector, py::handle choice, const std::string &where = "") {
    py::list children = py::list(selector.attr("context").attr("skill").attr("get_children")());
    py::object refusal = choice_refusal(choice, py::len(children));
    if (refusal.is_none()) return;
    std::string names;
    for (py::handle child : children) names += (names.empty() ? "" : ", ") + orvanta::repr(child);
    const std::string last = std::to_string(static_cast<long long>(py::len(children)) - 1);
    const std::string message = hook_text("transform_action", selector, false) + " returned " +
                                value_text(choice) + (where.empty() ? "" : " at " + where) +
                                "; expected the position of one of its " + std::to_string(py::len(children)) +
                                " children (" + names + "): an integer from 0 to " + last;
    py::handle kind = PyErr_GivenExceptionMatches(refusal.ptr(), PyExc_IndexError) ? PyExc_IndexError : PyExc_TypeError;
    py::object error = py::reinterpret_borrow<py::object>(kind)(message);
    error.attr("refused_choice") = choice;
    PyException_SetCause(error.ptr(), refusal.release().ptr());
    PyErr_SetObject(kind.ptr(), error.ptr());
    throw py::error_already_set();
}

// A teacher's mask that forbids every action counts as no mask (every action
// allowed), as the policy applies it. That is said once per skill, the first
// time: the mark travels with the skill to the environment runners built after
// it (the pre-check runs before them), and their log lines reach the driver's
// log through Ray. A mask of a kind the test does not know is left alone.
inline void warn_if_forbids_every_action(py::handle mask, const char *hook, py::handle unit, py::handle logger) {
    if (mask.is_none()) return;
    py::object skill = unit.attr("context").attr("skill");
    ORVANTA_TEXT(mark, "_warned_mask_forbids_every_action");
    if (PyObject_HasAttr(skill.ptr(), mark.ptr())) return;
    try {
        if (!orvanta::truthy(ORVANTA_IMPORT("orvanta_train.utils.shapekit", "mask_all_zero")(mask))) return;
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return;
    }
    skill.attr(mark) = true;
    logger.attr("warning")(hook_text(hook, unit, false) +
                           " returned a mask that forbids every action; such a mask counts as no mask, so the "
                           "skill chooses among every action (said once for this skill)");
}

}  // namespace hook_checks
