// The text an end-of-episode record carries for a simulator frame: exactly
// NumPy's array2string(frame, separator=","). NumPy's formatter spends about
// 200 us of Python on a 64x64x3 frame it then summarises to a few corners; the
// common frames (boolean and integer arrays under the default print options)
// are laid out here instead, byte for byte as NumPy 1.x does, and everything
// else is left to NumPy.
#pragma once

#include <optional>
#include <string>

#include "orvanta/bridge.hpp"

namespace frame_text {
namespace py = pybind11;

// The text of an exact ndarray of bools or integers when NumPy's print options
// are the defaults; nothing for anything else.
std::optional<std::string> fast(py::handle frame);

// The record's payload: the array2string text of an ndarray (fast when it can
// be), any other frame as it is.
py::object record(py::handle frame);

}  // namespace frame_text
