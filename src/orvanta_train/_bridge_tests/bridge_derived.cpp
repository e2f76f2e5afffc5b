// Subclasses a class of another extension module, as the deliverables do.
#include "orvanta/bridge.hpp"

namespace py = pybind11;

namespace {
py::handle LoudGreeter;  // set once at import; never released

py::object loud_salutation(py::object self) {
    return orvanta::super(LoudGreeter, self).attr("salutation")().attr("upper")();
}
py::object loud_greet(py::object self) {
    return py::object(orvanta::super(LoudGreeter, self).attr("greet")()) + py::str("!!");
}
}  // namespace

PYBIND11_MODULE(bridge_derived, m) {
    py::object greeter = py::module_::import("orvanta_train._bridge_tests.bridge_probe").attr("Greeter");
    orvanta::class_builder b(m, "LoudGreeter", py::make_tuple(greeter));
    b.def("salutation", &loud_salutation).def("greet", &loud_greet);
    LoudGreeter = b.finish().release();
}
