// Whether the simulator's sensors lie in its sensor space: the answer of the
// space's `contains`, reached without NumPy's per-call overhead for the usual
// case (a Dict of Boxes holding small numeric arrays), which every step asks.
// Whatever this does not handle itself goes to the space's own `in`.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <utility>

#include "orvanta/bridge.hpp"

namespace space_check {
namespace py = pybind11;
using orvanta::truthy;

enum class verdict { out, in, undecided };

// An element read as a double: exact for every dtype taken here.
inline bool read_double(const char *p, char kind, py::ssize_t size, double &out) {
    switch (kind) {
        case 'f':
            if (size == 4) { out = *reinterpret_cast<const float *>(p); return true; }
            if (size == 8) { out = *reinterpret_cast<const double *>(p); return true; }
            return false;
        case 'b':
            out = *reinterpret_cast<const bool *>(p) ? 1.0 : 0.0;
            return true;
        case 'i':
            if (size == 1) { out = *reinterpret_cast<const int8_t *>(p); return true; }
            if (size == 2) { out = *reinterpret_cast<const int16_t *>(p); return true; }
            if (size == 4) { out = *reinterpret_cast<const int32_t *>(p); return true; }
            if (size == 8) { out = static_cast<double>(*reinterpret_cast<const int64_t *>(p)); return true; }
            return false;
        case 'u':
            if (size == 1) { out = *reinterpret_cast<const uint8_t *>(p); return true; }
            if (size == 2) { out = *reinterpret_cast<const uint16_t *>(p); return true; }
            if (size == 4) { out = *reinterpret_cast<const uint32_t *>(p); return true; }
            if (size == 8) { out = static_cast<double>(*reinterpret_cast<const uint64_t *>(p)); return true; }
            return false;
        default:
            return false;
    }
}

// Doubles compare as NumPy compares the pair, except two 64-bit integer
// dtypes (NumPy compares those exactly) and half floats.
inline bool comparable(char kind, py::ssize_t size) {
    return (kind == 'f' && (size == 4 || size == 8)) || kind == 'b' || kind == 'i' || kind == 'u';
}

inline bool exact_int64(char kind, py::ssize_t size) { return (kind == 'i' || kind == 'u') && size == 8; }

// np.can_cast(from, to), asked once per pair of dtypes.
inline bool can_cast(const py::dtype &from, const py::dtype &to) {
    static std::map<std::pair<int, int>, bool> known;
    auto key = std::make_pair(from.num(), to.num());
    auto it = known.find(key);
    if (it != known.end()) return it->second;
    bool ok = truthy(ORVANTA_IMPORT("numpy", "can_cast")(from, to));
    known.emplace(key, ok);
    return ok;
}

// A Box of the SDK (not a subclass that may answer otherwise) and an exact
// ndarray of its shape: gymnasium's answer, computed here.
inline verdict box(py::handle space, py::handle x) {
    static py::handle Box = ORVANTA_IMPORT("orvanta_core.spaces", "Box");
    static py::handle ndarray = ORVANTA_IMPORT("numpy", "ndarray");
    if (Py_TYPE(space.ptr()) != reinterpret_cast<PyTypeObject *>(Box.ptr())) return verdict::undecided;
    if (Py_TYPE(x.ptr()) != reinterpret_cast<PyTypeObject *>(ndarray.ptr())) return verdict::undecided;
    py::array a = py::reinterpret_borrow<py::array>(x);
    py::object low_obj = space.attr("low"), high_obj = space.attr("high");
    if (Py_TYPE(low_obj.ptr()) != reinterpret_cast<PyTypeObject *>(ndarray.ptr()) ||
        Py_TYPE(high_obj.ptr()) != reinterpret_cast<PyTypeObject *>(ndarray.ptr()))
        return verdict::undecided;
    py::array low = py::reinterpret_borrow<py::array>(low_obj), high = py::reinterpret_borrow<py::array>(high_obj);
    const py::ssize_t n = a.size();
    if (n == 0 || a.ndim() != low.ndim() || low.size() != n || high.size() != n) return verdict::undecided;
    for (py::ssize_t d = 0; d < a.ndim(); ++d)
        if (a.shape(d) != low.shape(d) || a.shape(d) != high.shape(d)) return verdict::undecided;
    const auto c_style = py::array::c_style;
    if (!(a.flags() & c_style) || !(low.flags() & c_style) || !(high.flags() & c_style)) return verdict::undecided;
    const char xk = a.dtype().kind(), lk = low.dtype().kind(), hk = high.dtype().kind();
    const py::ssize_t xs = a.itemsize(), ls = low.itemsize(), hs = high.itemsize();
    if (!comparable(xk, xs) || !comparable(lk, ls) || !comparable(hk, hs)) return verdict::undecided;
    if (exact_int64(xk, xs) && (exact_int64(lk, ls) || exact_int64(hk, hs))) return verdict::undecided;
    // The shape matched: what decides now is the dtype, then every element.
    if (!can_cast(a.dtype(), py::reinterpret_borrow<py::dtype>(space.attr("dtype")))) return verdict::out;
    const char *xp = static_cast<const char *>(a.data());
    const char *lp = static_cast<const char *>(low.data());
    const char *hp = static_cast<const char *>(high.data());
    for (py::ssize_t i = 0; i < n; ++i) {
        double v, lo, hi;
        read_double(xp + i * xs, xk, xs, v);
        read_double(lp + i * ls, lk, ls, lo);
        read_double(hp + i * hs, hk, hs, hi);
        if (!(v >= lo && v <= hi)) return verdict::out;  // NaN is outside, as in NumPy
    }
    return verdict::in;
}

// `x in space`.
inline bool contains(py::handle space, py::handle x) {
    static py::handle Dict = ORVANTA_IMPORT("orvanta_core.spaces", "Dict");
    if (Py_TYPE(space.ptr()) == reinterpret_cast<PyTypeObject *>(Dict.ptr())) {
        // gymnasium's Dict.contains: a dict with the same keys, each value in its space.
        py::object spaces = space.attr("spaces");
        if (!PyDict_Check(x.ptr()) || !PyDict_CheckExact(spaces.ptr())) return truthy(space.attr("contains")(x));
        if (PyDict_Size(x.ptr()) != PyDict_Size(spaces.ptr())) return false;
        PyObject *key, *sub;
        Py_ssize_t pos = 0;
        while (PyDict_Next(spaces.ptr(), &pos, &key, &sub)) {
            int has = PyDict_Contains(x.ptr(), key);
            if (has < 0) throw py::error_already_set();
            if (!has) return false;
        }
        pos = 0;
        while (PyDict_Next(spaces.ptr(), &pos, &key, &sub)) {
            PyObject *value = PyDict_GetItemWithError(x.ptr(), key);
            if (!value) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            verdict v = box(sub, value);
            if (v == verdict::undecided) {
                int r = PySequence_Contains(sub, value);
                if (r < 0) throw py::error_already_set();
                v = r ? verdict::in : verdict::out;
            }
            if (v == verdict::out) return false;
        }
        return true;
    }
    verdict v = box(space, x);
    if (v != verdict::undecided) return v == verdict::in;
    return truthy(space.attr("contains")(x));
}

}  // namespace space_check
