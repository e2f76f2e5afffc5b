// The records an environment writes when an episode ends: the episode's last
// frame (as a short text, frame_text.hpp), "episode_end", then a flush, to
// the telemetry historian, made while RLlib's end-of-episode work runs.
// Compiled into arena, whose EnvOrvanta methods these are.
#pragma once

#include "orvanta/bridge.hpp"

namespace episode_records {
namespace py = pybind11;

// The logger of the environment's module; set once at import.
void bind(py::handle logger);

// _episode_end_records: the records of the episode that ended with `obs`.
orvanta::task<void> records(py::object env, py::object obs);

// _end_episode: the records made now, or left to the environment's next call.
orvanta::task<void> end(py::object env, py::object obs);

// _settle_episode_end: waits for the records still being made, if any.
orvanta::task<void> settle(py::object env);

// get_and_send_frame_to_historian: the ended episode's last frame, recorded.
orvanta::task<void> send_frame(py::object env);

}  // namespace episode_records
