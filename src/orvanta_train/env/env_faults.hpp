// Faults at the environment, shared by the single- and multi-agent
// environments (header-only, as each is its own module):
// - non-finite values (NaN, infinities) stop at the environment: a learner fed
//   one diverges, and the weights it writes are lost;
// - a failed reset or step is noted on the environment, for the factory that
//   decides whether a new environment (and simulator) may replace it;
// - the package's faults by kind (their classes are in env_faults.py): raised
//   here, and told apart here for every layer that decides on them.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "orvanta/bridge.hpp"

namespace env_faults {
namespace py = pybind11;

// Elements of a buffer are read in C order; the first that is not finite
// goes to `bad` (for a complex element, its non-finite part).
template <class T>
bool scan_as(const char *data, Py_ssize_t n, int parts, double &bad) {
    const T *v = reinterpret_cast<const T *>(data);
    for (Py_ssize_t i = 0; i < n * parts; ++i)
        if (!std::isfinite(v[i])) return bad = static_cast<double>(v[i]), true;
    return false;
}

// IEEE half precision: all exponent bits set is an infinity (no mantissa) or a NaN.
inline bool scan_half(const char *data, Py_ssize_t n, double &bad) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::uint16_t h;
        std::memcpy(&h, data + 2 * i, 2);
        if ((h & 0x7c00u) != 0x7c00u) continue;
        bad = (h & 0x03ffu) ? std::nan("") : ((h & 0x8000u) ? -INFINITY : INFINITY);
        return true;
    }
    return false;
}

inline bool find(py::handle value, std::string &path, double &bad);

// A buffer of `format` (after its byte-order mark): true when the format is
// one read here, with `found` telling whether a non-finite element was seen.
// Objects (arrays of arrays) are looked into one by one.
inline bool scan(const Py_buffer &view, bool &found, double &bad) {
    const char *format = view.format ? view.format : "B";
    while (*format && std::strchr("@=<>!", *format)) ++format;
    const char *data = static_cast<const char *>(view.buf);
    const Py_ssize_t n = view.itemsize ? view.len / view.itemsize : 0;
    const bool native = !view.format || !std::strchr("<>!", view.format[0]) ||
                        (view.format[0] == '<') == (std::endian::native == std::endian::little);
    std::string f(format);
    if (f.size() == 1 && std::strchr("bBhHiIlLqQnN?cx", f[0])) return found = false, true;  // no floating number
    if (!native) return false;  // let NumPy read it
    if (f == "d" && view.itemsize == sizeof(double)) return found = scan_as<double>(data, n, 1, bad), true;
    if (f == "f" && view.itemsize == sizeof(float)) return found = scan_as<float>(data, n, 1, bad), true;
    if (f == "e" && view.itemsize == 2) return found = scan_half(data, n, bad), true;
    if (f == "g" && view.itemsize == sizeof(long double))
        return found = scan_as<long double>(data, n, 1, bad), true;
    if (f == "Zd" && view.itemsize == 2 * sizeof(double)) return found = scan_as<double>(data, n, 2, bad), true;
    if (f == "Zf" && view.itemsize == 2 * sizeof(float)) return found = scan_as<float>(data, n, 2, bad), true;
    if (f == "Zg" && view.itemsize == 2 * sizeof(long double))
        return found = scan_as<long double>(data, n, 2, bad), true;
    if (f == "O" && view.itemsize == sizeof(PyObject *)) {
        PyObject *const *items = reinterpret_cast<PyObject *const *>(data);
        std::string inner;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (items[i] && find(py::handle(items[i]), inner, bad)) return found = true, true;
        return found = false, true;
    }
    return false;  // structured, half-complex, byte-swapped...: NumPy reads it
}

// What no plain buffer shows: NumPy reads it (strided, structured or
// byte-swapped arrays), field by field or element by element where needed.
inline bool find_in_array(py::handle value, double &bad) {
    py::object numpy = py::module_::import("numpy");
    py::object array;
    try {
        array = numpy.attr("asarray")(value);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return false;  // no array NumPy can read: no number of a kind it knows
    }
    py::object dtype = array.attr("dtype");
    py::object names = dtype.attr("names");
    std::string inner;
    if (!names.is_none()) {
        for (py::handle name : names)
            if (find(array[name], inner, bad)) return true;
        return false;
    }
    if (dtype.attr("kind").cast<std::string>() == "O") {
        for (py::handle item : array.attr("flat"))
            if (find(item, inner, bad)) return true;
        return false;
    }
    if (!orvanta::truthy(numpy.attr("issubdtype")(dtype, numpy.attr("inexact")))) return false;
    py::object finite = numpy.attr("isfinite")(array);
    if (orvanta::truthy(finite.attr("all")())) return false;
    py::object first = array.attr("flat")[numpy.attr("argmin")(finite)];
    return find(first.attr("item")(), inner, bad);
}

// A torch tensor of a floating or complex kind, read by torch (any device,
// bfloat16 included).
inline bool find_in_tensor(py::handle tensor, double &bad) {
    if (!orvanta::truthy(tensor.attr("is_floating_point")()) && !orvanta::truthy(tensor.attr("is_complex")()))
        return false;
    py::object values = tensor.attr("detach")();
    py::object finite = ORVANTA_IMPORT("torch", "isfinite")(values);
    if (orvanta::truthy(finite.attr("all")())) return false;
    py::object first = values.attr("reshape")(-1)[finite.attr("logical_not")().attr("reshape")(-1).attr("nonzero")()[
        py::make_tuple(0, 0)]];
    std::string inner;
    return find(first.attr("item")(), inner, bad);
}

inline bool is_tensor(PyObject *o) {
    // Only where torch is loaded: a value cannot be a tensor otherwise.
    PyObject *modules = PyImport_GetModuleDict();
    if (!PyDict_GetItemString(modules, "torch")) return false;
    return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(ORVANTA_IMPORT("torch", "Tensor").ptr()));
}

// The first non-finite number in `value` (a number, an array, a tensor, or
// mappings and sequences of them): true, with its path ("position",
// "a.position", "[2]") in `path` and the number in `bad`. Integers,
// booleans and text are finite.
inline bool find(py::handle value, std::string &path, double &bad) {
    PyObject *o = value.ptr();
    if (PyFloat_Check(o)) {
        double v = PyFloat_AS_DOUBLE(o);
        return std::isfinite(v) ? false : (bad = v, true);
    }
    if (PyLong_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o) || o == Py_None) return false;
    if (PyComplex_Check(o)) {
        Py_complex c = PyComplex_AsCComplex(o);
        if (!std::isfinite(c.real)) return bad = c.real, true;
        if (!std::isfinite(c.imag)) return bad = c.imag, true;
        return false;
    }
    // A container that holds itself would recurse without end.
    if (Py_EnterRecursiveCall(" while looking for non-finite values")) throw py::error_already_set();
    struct leave {
        ~leave() { Py_LeaveRecursiveCall(); }
    } guard;
    if (PyDict_Check(o)) {
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &key, &item)) {
            std::string inner;
            if (find(item, inner, bad)) {
                path = orvanta::str(key) + (inner.empty() || inner[0] == '[' ? "" : ".") + inner;
                return true;
            }
        }
        return false;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
        for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(o); i < n; ++i) {
            std::string inner;
            if (find(seq[i], inner, bad)) {
                path = "[" + std::to_string(i) + "]" + (inner.empty() || inner[0] == '[' ? "" : ".") + inner;
                return true;
            }
        }
        return false;
    }
    if (PyObject_CheckBuffer(o)) {  // NumPy arrays and scalars
        Py_buffer view;
        if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
            bool found = false;
            bool read = false;
            try {
                read = scan(view, found, bad);
            } catch (...) {
                PyBuffer_Release(&view);
                throw;
            }
            PyBuffer_Release(&view);
            if (read) return found;
        } else {
            PyErr_Clear();
        }
        return find_in_array(value, bad);
    }
    if (is_tensor(o)) return find_in_tensor(value, bad);
    return false;
}

inline std::string number_text(double v) { return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf"); }

// --- the package's faults, by kind --------------------------------------------------
//
// Each kind is a class of env_faults.py extending the built-in type it
// stands for (a RuntimeError, a ValueError...), so `except RuntimeError`
// catches it and messages name it so (orvanta::type_name); the layers
// between the environment and the driver tell them apart with these, through
// Ray's copy of a runner's error (an instance of its cause's class) as well.

#define ENV_FAULT(name) ORVANTA_IMPORT("orvanta_train.env.env_faults", name)

inline bool is_instance(py::handle error, py::handle type) {
    const int r = PyObject_IsInstance(error.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r > 0;
}

// A new error of the kind `name` (a class of env_faults.py) saying `message`.
inline py::object fault_of_kind(const char *name, const std::string &message) {
    py::handle cls = py::module_::import("orvanta_train.env.env_faults").attr(name);
    return py::reinterpret_borrow<py::object>(cls)(message);
}

[[noreturn]] inline void raise_fault(py::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// A simulator gone or hung, marked so by the road (SimulatorLost).
inline bool is_marked_lost(py::handle error) { return is_instance(error, ENV_FAULT("SimulatorLost")); }

// The simulator's fault rather than the skill code's (SimulatorFault): a
// non-finite value it sent, simulators lost as often as the road allows, an
// error of its own that persists on a scenario.
inline bool is_marked_simulator_fault(py::handle error) { return is_instance(error, ENV_FAULT("SimulatorFault")); }

// A fault of one scenario: refused (a simulator refuses it again) or lost on.
inline bool is_scenario_fault(py::handle error) { return is_instance(error, ENV_FAULT("ScenarioFault")); }
inline bool is_scenario_refused(py::handle error) { return is_instance(error, ENV_FAULT("ScenarioRefused")); }

// The simulator's own error that persists on the scenario: any new
// environment would meet it, so the factory builds none.
inline bool persists_on_scenario(py::handle error) { return is_instance(error, ENV_FAULT("PersistingScenarioError")); }

// The failure behind the factory's refusal to replace an environment
// (EnvironmentNotReplaced); None for any other error.
inline py::object environment_fault_of(py::handle error) {
    if (!is_instance(error, ENV_FAULT("EnvironmentNotReplaced"))) return py::none();
    return py::getattr(error, "fault", py::none());
}

// The simulator's refusal of a request (its SimulatorError).
inline bool is_refusal(const py::error_already_set &e) {
    return e.matches(ORVANTA_IMPORT("orvanta_core.networking.client", "SimulatorError"));
}

// Whether the failure `e` of setting a scenario is the scenario's fault: the
// simulator refused it, or the simulator's fault met while it was asked
// (simulators lost as often as the road allows).
inline bool is_fault_of_scenario(const py::error_already_set &e) {
    return is_refusal(e) || is_marked_simulator_fault(e.value());
}

// Raises the failure `e` of setting the scenario `which` (as the environment
// names it; `index`, `described`) as the scenario's fault: the simulator's
// refusal (ScenarioRefused: a simulator will refuse it again) or simulators
// lost on it (ScenarioLost), naming the simulator's error, which is its cause.
[[noreturn]] inline void raise_scenario_fault(const py::error_already_set &e, const std::string &which, long index,
                                              py::handle described) {
    py::object cause = py::reinterpret_borrow<py::object>(e.value());
    const bool refused = is_refusal(e);
    // Over a frame limit: the client did not send it, or the host could not read it.
    const bool too_large = refused && orvanta::str(py::getattr(cause, "error_type", py::str(""))) == "FrameTooLarge";
    const std::string message = too_large ? "Cannot send " + which + " to the simulator: " + orvanta::str(cause)
                                : refused ? "The simulator refused " + which + ": " + orvanta::str(cause) +
                                                "; change the scenario or the simulator"
                                          : "The simulators were lost on " + which + ": " + orvanta::str(cause);
    py::object error = fault_of_kind(refused ? "ScenarioRefused" : "ScenarioLost", message);
    error.attr("scenario_index") = py::int_(index);
    error.attr("scenario") = described;
    PyException_SetCause(error.ptr(), cause.release().ptr());
    raise_fault(error);
}

// A sensor with a function (`Sensor(name, fn=...)`) gets its value from that
// function, before the teacher's (or coach's) view of the sensors: when the
// value the function gave is already not finite, the function is its source.
// `path` names the value in the processed sensors (a team's: the member's
// agent id first). Empty when the function is not the source.
inline std::string sensor_function_of(py::handle env, const std::string &path) {
    try {
        py::object unit = py::getattr(env, "drive_unit", py::none());
        std::string rest = path;
        py::object members = py::getattr(unit, "drive_units", py::none());
        if (PyDict_Check(members.ptr())) {
            const std::size_t dot = rest.find('.');
            if (dot == std::string::npos) return "";
            PyObject *member = PyDict_GetItemString(members.ptr(), rest.substr(0, dot).c_str());
            if (!member) return "";
            unit = py::reinterpret_borrow<py::object>(member);
            rest = rest.substr(dot + 1);
        }
        const std::string key = rest.substr(0, rest.find_first_of(".["));
        bool has_function = false;
        for (py::handle sensor : py::getattr(py::getattr(env, "agent", py::none()), "sensors", py::list()))
            if (orvanta::str(sensor.attr("name")) == key && !py::getattr(sensor, "fn", py::none()).is_none())
                has_function = true;
        py::object values = py::getattr(unit, "sensor_values", py::none());
        if (!has_function || !PyDict_Check(values.ptr())) return "";
        PyObject *value = PyDict_GetItemString(values.ptr(), key.c_str());
        std::string inner;
        double bad = 0;
        if (value && find(py::handle(value), inner, bad)) return "sensor function of '" + key + "'";
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);  // the message keeps its plain source
    }
    return "";
}

// Raises a ValueError when `value` holds a non-finite number: "Non-finite
// <what> from the <source>: nan (skill 'reach', episode 2, step 7)", or with
// the sensor's name (and, for a sensor function's value, that function as its
// source). Errors of simulator values are SimulatorValueError, so the
// environment can tell a simulator fault from one of the skill's code.
inline void refuse(py::handle value, const char *what, const char *source, py::handle env, bool simulator) {
    std::string path;
    double bad = 0;
    if (!find(value, path, bad)) return;
    std::string where = " (skill '" + orvanta::str(env.attr("skill").attr("get_name")()) + "', episode " +
                        orvanta::str(env.attr("episode_number")) + ", step " +
                        orvanta::str(py::getattr(env, "episode_step", py::int_(0))) + ")";
    std::string from = source;
    if (!simulator && !path.empty() && std::strcmp(what, "sensor") == 0) {
        std::string function = sensor_function_of(env, path);
        if (!function.empty()) from = function;
    }
    std::string message = path.empty() ? std::string("Non-finite ") + what + " from the " + from + ": " +
                                              number_text(bad) + where
                                        : std::string("Non-finite value in ") + what + " '" + path + "' from the " +
                                              from + ": " + number_text(bad) + where;
    if (simulator) raise_fault(fault_of_kind("SimulatorValueError", message));
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

// `error`, or a stand-in with its type's name and text when it would not
// reach the driver (it must pickle and unpickle, as Ray sends it).
inline py::object sendable(py::handle error) {
    try {
        py::handle cloudpickle = ORVANTA_IMPORT("ray.cloudpickle", "dumps");
        ORVANTA_IMPORT("pickle", "loads")(cloudpickle(error));
        return py::reinterpret_borrow<py::object>(error);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(orvanta::type_name(error) + ": " +
                                                                      orvanta::str(error));
    }
}

// --- what a failure tells the factory ------------------------------------------------

// Simulator faults in a row (`fault_count`, cleared by an episode that ends
// without one), whether
// the skill's own code failed (`fault_fatal`: a new simulator would not mend
// it), the last fault (`fault_last`, as text; `fault_error`, the error) and the
// fault that began the row (`fault_first`): the factory names it as the cause
// when it refuses a replacement.
// Simulator faults in a row after which the factory decides on a new
// environment rather than the environment going on with a new simulator.
constexpr long kFaultsInARow = 3;

inline bool is_simulator_fault(py::handle error) {
    return is_instance(error, ORVANTA_IMPORT("orvanta_core.networking.client", "SimulatorError")) ||
           is_instance(error, PyExc_OSError) || is_instance(error, PyExc_EOFError) ||
           is_marked_simulator_fault(error);
}

inline void note_fault(py::handle env, py::handle error) {
    if (!is_instance(error, PyExc_Exception)) return;  // an interrupt is no fault
    if (is_simulator_fault(error)) {
        py::object count = py::getattr(env, "fault_count", py::int_(0));
        if (!orvanta::truthy(count)) env.attr("fault_first") = error;
        env.attr("fault_count") = count + py::int_(1);
    } else {
        env.attr("fault_fatal") = true;
    }
    env.attr("fault_last") = py::str(orvanta::type_name(error) + ": " + orvanta::str(error));
    env.attr("fault_error") = error;
}

inline void note_fault(py::handle env, const py::error_already_set &e) { note_fault(env, e.value()); }

inline void note_success(py::handle env) {
    static const py::handle zero = py::int_(0).release();
    env.attr("fault_count") = zero;
}

// --- the simulator's own errors ---------------------------------------------------------
//
// An error the simulator answers a reset or a step with (it raised: a draw it
// cannot start from, a solver that diverged) is neither a lost simulator nor
// the skill code's fault. In training the environment meets it itself,
// whatever vectorises it, so no exception reaches RLlib (whose actor manager
// would log a traceback per runner and rebuild runners that are alive): a
// refused reset is asked again (the simulator draws the scenario anew), a
// failed step ends its episode as truncated. Whose fault one that persists
// is, and when, is own_errors.py's; in validation the persisting error is
// raised, for the pre-check to judge.

// Error types the simulator host answers with on its own (a frame it could
// not read or send, a request out of order): not the simulator's verdict on
// anything. Read only for a host that does not mark its errors.
inline bool is_host_error_type(const std::string &type) {
    static const char *const kHostTypes[] = {"HelloRequired", "UnknownOp",    "ProtocolError",      "FrameTooLarge",
                                            "BufferLimit",   "FrameTimeout", "UnsupportedProtocol", "VersionMismatch"};
    for (const char *t : kHostTypes)
        if (type == t) return true;
    return false;
}

// An error the simulator itself answered with: as its host marks it (`own`),
// whatever its class is called; by its type's name where the host marks none.
inline bool is_own_error(py::handle error) {
    if (!is_instance(error, ORVANTA_IMPORT("orvanta_core.networking.client", "SimulatorError")) ||
        is_instance(error, ORVANTA_IMPORT("orvanta_core.networking.client", "SimulatorProtocolError")))
        return false;
    py::object own = py::getattr(error, "own", py::none());
    if (PyBool_Check(own.ptr())) return own.ptr() == Py_True;
    return !is_host_error_type(orvanta::str(py::getattr(error, "error_type", py::str(""))));
}

inline bool is_own_error(const py::error_already_set &e) { return is_own_error(e.value()); }

// Whether the scenario `described` (its JSON value) holds a draw, which the
// simulator makes anew for every episode.
inline bool has_draws(py::handle described) {
    if (orvanta::truthy(ORVANTA_IMPORT("orvanta_core.agent", "_is_draw")(described))) return true;
    if (PyDict_Check(described.ptr())) {
        for (py::handle value : described.attr("values")())
            if (has_draws(value)) return true;
    } else if (PyList_Check(described.ptr()) || PyTuple_Check(described.ptr())) {
        for (py::handle value : described)
            if (has_draws(value)) return true;
    }
    return false;
}

// The simulator's own error as it said it: its text already names its kind
// ("ValueError: ...").
inline std::string own_error_text(py::handle error) { return orvanta::str(error); }

// The simulator's own error `error` (the last of `count` in a row, none
// ending well between them, on `simulators` simulators; the last on a reset
// with `on_reset`) on the scenario `which` (as the environment names it;
// `index`, `described`): the scenario's fault (PersistingScenarioError), which
// a new simulator or a rerun would meet as well. It names the skill, the
// scenario (its draws as written) and the simulator's error (which, for the
// bundled simulators, names the episode's draw), and says what to change.
inline py::object persisting_fault(py::handle error, bool on_reset, long count, long simulators,
                                   const std::string &which, long index, py::handle described) {
    py::object cause = py::reinterpret_borrow<py::object>(error);
    const std::string row = std::to_string(count);
    const std::string on = ", on " + std::to_string(simulators) + " simulators";
    const bool drawn = has_draws(described);
    const std::string message =
        on_reset ? "The simulator refused " + row + " resets in a row on " + which +
                       (drawn ? ", each drawn anew" : "") + on + " (the last: " + own_error_text(cause) +
                       "): change " + (drawn ? "the scenario's draw ranges" : "the scenario") +
                       " or the simulator so that its episodes can start"
                 : "The simulator failed a step in " + row + " episodes in a row on " + which + on +
                       ", none ending well between them (the last: " + own_error_text(cause) +
                       "): change the scenario or the simulator";
    py::object fault = fault_of_kind("PersistingScenarioError", message);
    fault.attr("scenario_index") = py::int_(index);
    fault.attr("scenario") = described;
    // Crosses to the driver pickled, which leaves __cause__ behind.
    fault.attr("cause") = sendable(cause);
    PyException_SetCause(fault.ptr(), cause.release().ptr());
    return fault;
}

}  // namespace env_faults
