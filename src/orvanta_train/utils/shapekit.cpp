// Space and mask utilities of skill processors and environments.
#include "shapekit.hpp"

PYBIND11_MODULE(shapekit, m) {
    shapekit::register_sensors(m);
    shapekit::register_masks(m);
}
