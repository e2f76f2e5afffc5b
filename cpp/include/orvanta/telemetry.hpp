// Telemetry records from compiled code: encoded here, in one pass, straight to
// the strict JSON the historian writes, and not built at all when the process's
// historian keeps no records.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace orvanta::telemetry {
namespace py = pybind11;

// The JSON text the historian writes for `value` (the same text as
// json.dumps(encode_data(value), allow_nan=False)); never raises for odd values.
std::string encode(py::handle value);

// True when a record sunk now would be kept: the historian is not switched off,
// or its `sink` was replaced on the instance (that replacement then decides).
bool keeps_records();

// One entry of a record's data mapping; `key` is a str (ORVANTA_ID).
struct field {
    py::handle key;
    py::handle value;
};

// Sinks {category, category_sub, data} to the process's historian. A `sink`
// replaced on the historian is called as before, with the data as a dict.
void sink(py::handle category, py::handle category_sub, std::initializer_list<field> data);
void sink(py::handle category, py::handle category_sub, py::handle data);

// Writes the historian's pending records now (episode ends).
void flush();

}  // namespace orvanta::telemetry
