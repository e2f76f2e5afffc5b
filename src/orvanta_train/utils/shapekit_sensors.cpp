#include "shapekit.hpp"

namespace shapekit {

void register_sensors(py::module_ &m) {}

}  // namespace shapekit
