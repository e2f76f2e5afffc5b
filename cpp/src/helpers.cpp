/*
 * Small bridges between pybind11 and the CPython API: raising Python exceptions from C++,
 * rendering values for messages, calling builtins, and finding the function that an init guard
 * wraps. Each helper that gets a failure result from the C API throws py::error_already_set, so
 * the pending Python error travels up as a C++ exception.
 */
#include "orvanta/helpers.hpp"

#include <unordered_map>

namespace orvanta {

void check_exact_type(py::handle obj, py::handle type, const char *name) {
    // Only exact type identity passes, so an instance of a subclass is rejected, unlike with
    // isinstance.
    if (reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == type.ptr()) return;
    // The %.200s conversions cap the argument name and both type names at 200 bytes each in the
    // message.
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 reinterpret_cast<PyTypeObject *>(type.ptr())->tp_name, Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
}

void raise(py::handle type, const std::string &message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

std::string quoted(py::handle value) {
    constexpr py::ssize_t kQuoted = 200;
    py::str text(value);
    const py::ssize_t length = py::len(text);
    // Text longer than 200 characters is cut to its first 200 and tagged with the full length: a
    // 500-character str() gives 200 characters, then "... (500 characters)".
    if (length <= kQuoted) return text.cast<std::string>();
    return py::str(text[py::slice(0, kQuoted, 1)]).cast<std::string>() + "... (" + std::to_string(length) +
           " characters)";
}

std::string type_name(py::handle o) {
    PyTypeObject *type = Py_TYPE(o.ptr());
    // Static, non-heap types report their own tp_name directly.
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return type->tp_name;
    static constexpr const char *kFaultKinds = "orvanta_train.env.env_faults";
    py::tuple mro = py::reinterpret_borrow<py::tuple>(type->tp_mro);
    // Walks the MRO starting from the type itself and returns the first class whose __module__ is
    // not the fault module; a missing or non-str __module__ also ends the walk.
    for (py::handle cls : mro) {
        py::object module = py::getattr(cls, "__module__", py::none());
        if (!py::isinstance<py::str>(module) || module.cast<std::string>() != kFaultKinds)
            return reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_name;
    }
    // Reached only when every class in the MRO comes from that module.
    return type->tp_name;
}

std::string format(py::handle value, const char *spec) {
    PyObject *r = PyObject_Format(value.ptr(), py::str(spec).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r).cast<std::string>();
}

py::object round(py::handle value, int ndigits) {
    return py::module_::import("builtins").attr("round")(value, ndigits);
}

PyObject *intern(const char *s) {
    PyObject *r = PyUnicode_InternFromString(s);
    if (!r) throw py::error_already_set();
    return r;  // deliberately never released
}

// Same as calling super(cls, self) in Python, returned as an owned object.
py::object super(py::handle cls, py::handle self) {
    PyObject *r = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type), cls.ptr(), self.ptr(),
                                               nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object method_past_init_guard(py::handle self, py::handle name) {
    PyObject *attr = PyObject_GetAttr(self.ptr(), name.ptr());
    if (!attr) throw py::error_already_set();
    py::object bound = py::reinterpret_steal<py::object>(attr);
    // Only methods bound to this very instance are examined; anything else is returned exactly as
    // looked up.
    if (!PyMethod_Check(attr) || PyMethod_GET_SELF(attr) != self.ptr()) return bound;
    // Guard function -> the function it guards (null: not a guard). Both are
    // held for the life of the process, so an address is never reused.
    static std::unordered_map<PyObject *, PyObject *> guarded;
    PyObject *fn = PyMethod_GET_FUNCTION(attr);
    auto it = guarded.find(fn);
    // On the first sight of a function, decide once whether it is a guard and cache the answer,
    // including a negative one.
    if (it == guarded.end()) {
        PyObject *inner = nullptr;
        PyObject *mark = PyObject_GetAttrString(fn, "__orvanta_init_guard__");
        if (!mark) {
            // A missing marker means the function is not a guard; any other lookup error
            // propagates.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
        } else if (mark == Py_True) {
            inner = PyObject_GetAttrString(fn, "__wrapped__");
            if (!inner) {
                Py_DECREF(mark);
                throw py::error_already_set();
            }
        }
        Py_XDECREF(mark);
        // The cache keeps this reference, and inner's reference from GetAttrString, for good.
        Py_INCREF(fn);
        it = guarded.emplace(fn, inner).first;
    }
    if (!it->second) return bound;
    // Rebinds the wrapped function to self, so the caller gets the method without the guard.
    PyObject *method = PyMethod_New(it->second, self.ptr());
    if (!method) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(method);
}

}  // namespace orvanta
