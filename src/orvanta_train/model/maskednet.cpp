#include "orvanta/bridge.hpp"

namespace py = pybind11;

PYBIND11_MODULE(maskednet, m) {}
