// Python's own `a, b, ... = value` for C++ callers, with the interpreter's
// error messages.
#pragma once

#include <cstddef>
#include <vector>

#include <pybind11/pybind11.h>

namespace orvanta {
namespace py = pybind11;

// Returns exactly n new references in order, or raises with the interpreter's own unpacking
// messages. An n of 0 accepts only empty input.
inline std::vector<py::object> unpack(py::handle value, std::size_t n) {
    std::vector<py::object> out;
    out.reserve(n);
    // Tuples and lists (what simulators and processors answer) without an iterator.
    if (PyTuple_CheckExact(value.ptr()) || PyList_CheckExact(value.ptr())) {
        py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
        std::size_t size = py::len(seq);
        // Unpacking 3 from (1, 2) raises "not enough values to unpack (expected 3, got 2)". A
        // 4-item tuple raises the too-many message, which gives no count of what was found.
        if (size < n) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, size);
            throw py::error_already_set();
        }
        if (size > n) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
            throw py::error_already_set();
        }
        for (std::size_t i = 0; i < n; ++i) out.push_back(seq[i]);
        return out;
    }
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only a TypeError from iter() is reworded into "cannot unpack non-iterable"; any other
        // error raised by __iter__ propagates unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    // The loop pulls n+1 times. The extra pull proves the iterator is exhausted, so an iterator
    // holding more than n items has one item beyond n consumed before the error is raised.
    for (std::size_t i = 0; i <= n; ++i) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            // A null from PyIter_Next means either exhaustion or an error raised inside the
            // iterator, and that error takes precedence.
            if (PyErr_Occurred()) throw py::error_already_set();
            if (i < n) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
                throw py::error_already_set();
            }
            return out;
        }
        if (i == n) {
            Py_DECREF(item);
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    return out;
}

}  // namespace orvanta
