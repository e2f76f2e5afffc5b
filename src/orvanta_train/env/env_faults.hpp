// Faults at the environment, shared by the single- and multi-agent
// environments (header-only, as each is its own module):
// - non-finite values (NaN, infinities) stop at the environment: a learner fed
//   one diverges, and the weights it writes are lost;
// - a failed reset or step is noted on the environment, for the factory that
//   decides whether a new environment (and simulator) may replace it.
#pragma once

#include <cmath>
#include <cstring>
#include <string>

#include "orvanta/bridge.hpp"

namespace env_faults {
namespace py = pybind11;

// Reads `n` elements of the floating-point `format` at `data` (C order);
// the first that is not finite goes to `bad`.
inline bool scan(const char *data, const char *format, Py_ssize_t n, double &bad) {
    while (*format && std::strchr("@=<>!", *format)) ++format;
    if (std::strcmp(format, "d") == 0) {
        const double *v = reinterpret_cast<const double *>(data);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!std::isfinite(v[i])) return bad = v[i], true;
    } else if (std::strcmp(format, "f") == 0) {
        const float *v = reinterpret_cast<const float *>(data);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!std::isfinite(v[i])) return bad = v[i], true;
    }
    return false;
}

// The first non-finite number in `value` (a number, an array, or mappings and
// sequences of them): true, with its path ("position", "a.position", "[2]")
// in `path` and the number in `bad`. Integers, booleans and text are finite.
inline bool find(py::handle value, std::string &path, double &bad) {
    PyObject *o = value.ptr();
    if (PyFloat_Check(o)) {
        double v = PyFloat_AS_DOUBLE(o);
        return std::isfinite(v) ? false : (bad = v, true);
    }
    if (PyLong_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o) || o == Py_None) return false;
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
            bool found = view.format && scan(static_cast<const char *>(view.buf), view.format,
                                             view.itemsize ? view.len / view.itemsize : 0, bad);
            PyBuffer_Release(&view);
            return found;
        }
        PyErr_Clear();  // strided: let NumPy look
        py::object numpy = py::module_::import("numpy");
        py::object array = numpy.attr("asarray")(value);
        if (!orvanta::truthy(numpy.attr("issubdtype")(array.attr("dtype"), numpy.attr("floating")))) return false;
        py::object finite = numpy.attr("isfinite")(array);
        if (orvanta::truthy(finite.attr("all")())) return false;
        bad = py::float_(array.attr("flat")[numpy.attr("argmin")(finite)]).cast<double>();
        return true;
    }
    return false;
}

inline std::string number_text(double v) { return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf"); }

// Raises a ValueError when `value` holds a non-finite number: "Non-finite
// <what> from the <source>: nan (skill 'reach', episode 2, step 7)", or with
// the sensor's name. Errors of simulator values say so in `simulator_fault`,
// so the environment can tell a simulator fault from one of the skill's code.
inline void refuse(py::handle value, const char *what, const char *source, py::handle env, bool simulator) {
    std::string path;
    double bad = 0;
    if (!find(value, path, bad)) return;
    std::string where = " (skill '" + orvanta::str(env.attr("skill").attr("get_name")()) + "', episode " +
                        orvanta::str(env.attr("episode_number")) + ", step " +
                        orvanta::str(py::getattr(env, "episode_step", py::int_(0))) + ")";
    std::string message = path.empty() ? std::string("Non-finite ") + what + " from the " + source + ": " +
                                              number_text(bad) + where
                                        : std::string("Non-finite value in ") + what + " '" + path + "' from the " +
                                              source + ": " + number_text(bad) + where;
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(message);
    error.attr("simulator_fault") = py::bool_(simulator);
    PyErr_SetObject(PyExc_ValueError, error.ptr());
    throw py::error_already_set();
}

// --- what a failure tells the factory ------------------------------------------------

// Simulator faults in a row (`fault_count`, cleared by any success), whether
// the skill's own code failed (`fault_fatal`: a new simulator would not mend
// it), and the last fault (`fault_last`).
inline bool is_simulator_fault(const py::error_already_set &e) {
    return e.matches(ORVANTA_IMPORT("orvanta_core.networking.client", "SimulatorError")) ||
           e.matches(PyExc_OSError) || e.matches(PyExc_EOFError) ||
           orvanta::truthy(py::getattr(e.value(), "simulator_fault", py::bool_(false)));
}

inline void note_fault(py::handle env, const py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) return;  // an interrupt is no fault
    if (is_simulator_fault(e))
        env.attr("fault_count") = py::getattr(env, "fault_count", py::int_(0)) + py::int_(1);
    else
        env.attr("fault_fatal") = true;
    env.attr("fault_last") = py::str(orvanta::type_name(e.value()) + ": " + orvanta::str(e.value()));
}

inline void note_success(py::handle env) {
    static const py::handle zero = py::int_(0).release();
    env.attr("fault_count") = zero;
}

}  // namespace env_faults
