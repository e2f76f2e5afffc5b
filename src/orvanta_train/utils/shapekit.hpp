// Internal interface between the parts of the shapekit module.
#pragma once

#include "orvanta/bridge.hpp"

namespace shapekit {
namespace py = pybind11;

// Sensor spaces, space inference, sensor value mapping, tensor/array conversion.
void register_sensors(py::module_ &m);
// Action masks, observation flattening, action unsquashing.
void register_masks(py::module_ &m);

}  // namespace shapekit
