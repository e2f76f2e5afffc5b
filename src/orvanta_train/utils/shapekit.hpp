// Internal interface between the parts of the shapekit module.
#pragma once

#include "orvanta/bridge.hpp"

namespace shapekit {
namespace py = pybind11;

// Sensor spaces, space inference, sensor value mapping, tensor/array conversion.
void register_sensors(py::module_ &m);
// Action masks, observation flattening, action unsquashing, mask application
// and action-fit tests, logits unpacking.
void register_masks(py::module_ &m);

// --- tensor and array conversion (shapekit_sensors.cpp) ----------------------
// Both keep the nesting of mappings (rebuilt as plain dicts, key order kept)
// and tuples (rebuilt as plain tuples); `dtype` reaches every level. Results
// never share storage with `x`. Library errors propagate as
// py::error_already_set.

// make_np_array: arrays are copied with astype(dtype), lists become one array,
// tensors are detached and copied, strings are returned as they are, anything
// else becomes np.array(x, dtype=dtype) (a number gives a 0-d array).
py::object make_np_array(py::handle x, py::handle dtype);
// make_tensor: arrays and other leaves become torch.tensor(x, dtype=dtype);
// lists become lists of tensors (not stacked).
py::object make_tensor(py::handle x, py::handle dtype);

// The module defaults, taken once when the module loads: np.float32 and
// torch.float32 (dtype objects, not type numbers).
py::handle default_np_dtype();
py::handle default_torch_dtype();

}  // namespace shapekit
