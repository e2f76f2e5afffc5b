#include "orvanta/bridge.hpp"

namespace py = pybind11;

PYBIND11_MODULE(drive_unit, m) {}
