// Small helpers shared by every module: argument checks, exception filtering,
// Python's own text forms, interned names and cached imports.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvanta {
namespace py = pybind11;

// Raises TypeError "Argument '<name>' has incorrect type (expected <type>, got
// <type of obj>)" unless type(obj) is exactly `type` (None and subclasses fail).
void check_exact_type(py::handle obj, py::handle type, const char *name);
inline void check_exact_list(py::handle obj, const char *name) {
    check_exact_type(obj, reinterpret_cast<PyObject *>(&PyList_Type), name);
}
inline void check_exact_dict(py::handle obj, const char *name) {
    check_exact_type(obj, reinterpret_cast<PyObject *>(&PyDict_Type), name);
}
inline void check_exact_int(py::handle obj, const char *name) {
    check_exact_type(obj, reinterpret_cast<PyObject *>(&PyLong_Type), name);
}
inline void check_exact_str(py::handle obj, const char *name) {
    check_exact_type(obj, reinterpret_cast<PyObject *>(&PyUnicode_Type), name);
}

// Python truth of any object (errors of __bool__/__len__ propagate).
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Raises `type(message)`, e.g. raise(PyExc_ValueError, "..."); a plain
// exception whose message is the whole diagnosis is raise_plain(message).
[[noreturn]] void raise(py::handle type, const std::string &message);
[[noreturn]] inline void raise_plain(const std::string &message) { raise(PyExc_Exception, message); }

// `except Exception` semantics: KeyboardInterrupt, SystemExit, GeneratorExit
// and asyncio.CancelledError (BaseException subclasses) are not ordinary.
inline bool is_ordinary(const py::error_already_set &e) { return e.matches(PyExc_Exception); }
// Use inside `catch (py::error_already_set &e)`: lets non-ordinary errors pass.
inline void rethrow_unless_ordinary(const py::error_already_set &e) {
    if (!is_ordinary(e)) throw;
}

// Text forms through Python itself, so messages read as Python would write them.
inline std::string str(py::handle o) { return py::str(o).cast<std::string>(); }
inline std::string repr(py::handle o) { return py::repr(o).cast<std::string>(); }
// The package's fault kinds (orvanta_train.env.env_faults) are named by the
// built-in type they extend, as its messages and README name them.
std::string type_name(py::handle o);
// `value` as a message quotes it: cut to a readable length (a scenario may
// hold a map of a million cells), saying how long it was.
std::string quoted(py::handle value);
std::string format(py::handle value, const char *spec);
py::object round(py::handle value, int ndigits);

// A process-lifetime interned string, for hot attribute look-ups.
PyObject *intern(const char *s);
#define ORVANTA_ID(name)                                                 \
    ([]() -> ::pybind11::handle {                                        \
        static PyObject *id_ = ::orvanta::intern(#name);                 \
        return ::pybind11::handle(id_);                                  \
    }())

// A process-lifetime interned text bound to a local name: ORVANTA_TEXT(all, "__all__").
#define ORVANTA_TEXT(var, text) static const ::pybind11::handle var(::orvanta::intern(text))

// `getattr(module, name)`, imported once and kept for the life of the process
// (static py::objects would be released after the interpreter is gone).
#define ORVANTA_IMPORT(module, name)                                                        \
    ([]() -> ::pybind11::handle {                                                           \
        PYBIND11_CONSTINIT static ::pybind11::gil_safe_call_once_and_store<::pybind11::object> s_; \
        return s_                                                                           \
            .call_once_and_store_result(                                                    \
                [] { return ::pybind11::module_::import(module).attr(name); })              \
            .get_stored();                                                                  \
    }())

// super(cls, self): never super(type(self), self), which recurses in subclasses.
py::object super(py::handle cls, py::handle self);

// `self.<name>`, for a call made from inside an operation of `self` that has
// already passed its init guard (init_util's ensure_cls_is_initialized): a
// method that is only that guard around another function comes back as that
// function bound to `self`, so the check is not made again; anything else
// (a subclass's override, an instance attribute) comes back as it is.
py::object method_past_init_guard(py::handle self, py::handle name);

}  // namespace orvanta
