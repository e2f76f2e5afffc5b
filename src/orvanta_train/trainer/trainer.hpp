// Internal interface between the sources of the trainer module (trainer.cpp,
// trainer_close.cpp, trainer_post.cpp).
#pragma once

#include <string>

#include "orvanta/bridge.hpp"

namespace trainer_module {
namespace py = pybind11;

// Adds recording, benchmarking and post-processing (record, benchmark,
// postprocess and their helpers) to the Trainer class being built.
void add_post_processing(orvanta::class_builder &b);

// From trainer.cpp, for the close:

// The trainer module's attribute `name`, read on each use.
py::object mod(const char *name);
// A function of the tutor_core module, which keeps this run's holds of the checkpoint places.
py::object tutor_core_fn(const char *name);
void log_at(const char *level, const std::string &msg);
std::string text(py::handle o);
// The caught error as Python's `except ... as err` gives it: with its traceback.
py::object caught(const py::error_already_set &e);
// Whether this process holds a Ray, also one whose start-up an interrupt cut short.
bool holds_ray();
void give_back_sigterm();
// Whether the last train() ended on an interrupt.
bool run_was_interrupted();
bool is_kubernetes_job(py::handle type);
orvanta::task<void> send_job_status(const char *status);

// The close (trainer_close.cpp): Trainer.is_running, close, _close and
// _handle_signal_interrupt.
py::object is_running(py::object self);
py::object trainer_close(py::object self);
orvanta::task<void> close_coro(py::object self);
void handle_signal_interrupt(py::object self, py::object signal, py::object frame);

}  // namespace trainer_module
