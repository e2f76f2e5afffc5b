#include "shapekit.hpp"

namespace shapekit {

void register_masks(py::module_ &m) {}

}  // namespace shapekit
