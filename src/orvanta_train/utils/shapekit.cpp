// Space and mask utilities of skill processors and environments.
#include "shapekit.hpp"

namespace {
namespace py = pybind11;

// What the module loads, its constants and the process-wide warning settings,
// in this order, before any operation is defined.
void load(py::module_ &m) {
    py::module_ warnings = py::module_::import("warnings");
    m.attr("warnings") = warnings;
    m.attr("OrderedDict") = py::module_::import("collections").attr("OrderedDict");
    m.attr("np") = py::module_::import("numpy");
    m.attr("torch") = py::module_::import("torch");
    m.attr("gym") = py::module_::import("gymnasium");
    m.attr("tree") = py::module_::import("tree");
    m.attr("NestedDict") = py::module_::import("ray.rllib.utils.nested_dict").attr("NestedDict");
    py::module_ spaces = py::module_::import("orvanta_core.spaces");
    m.attr("orvanta_spaces") = spaces;
    py::module_ agent = py::module_::import("orvanta_core.agent");
    m.attr("Perceptor") = agent.attr("Perceptor");
    m.attr("Sensor") = agent.attr("Sensor");
    m.attr("SkillSelector") = agent.attr("SkillSelector");
    m.attr("sensor_util") = py::module_::import("orvanta_core.utils.sensor_util");
    py::module_ warnings_util = py::module_::import("orvanta_core.utils.warnings_util");
    m.attr("warnings_util") = warnings_util;

    py::module_ builtins = py::module_::import("builtins");
    m.attr("primitive_types") = py::make_tuple(builtins.attr("int"), builtins.attr("float"));
    m.attr("TypeOrvantaSpace") =
        py::module_::import("typing").attr("Dict")[py::make_tuple(builtins.attr("str"), spaces.attr("Space"))];

    // Deprecation noise is silenced for the whole process first; the SDK's
    // own settings then go in front of that filter.
    warnings.attr("filterwarnings")("ignore", py::arg("category") = builtins.attr("DeprecationWarning"));
    warnings_util.attr("apply")();
}

}  // namespace

PYBIND11_MODULE(shapekit, m) {
    load(m);
    shapekit::register_sensors(m);
    shapekit::register_masks(m);
}
