#include "orvanta/helpers.hpp"

namespace orvanta {

void check_exact_type(py::handle obj, py::handle type, const char *name) {
    if (reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == type.ptr()) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 reinterpret_cast<PyTypeObject *>(type.ptr())->tp_name, Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
}

void raise(py::handle type, const std::string &message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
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

py::object super(py::handle cls, py::handle self) {
    PyObject *r = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type), cls.ptr(), self.ptr(),
                                               nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace orvanta
