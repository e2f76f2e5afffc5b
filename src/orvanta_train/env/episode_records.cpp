// The records an environment writes when an episode ends (see episode_records.hpp).
#include <string>

#include "episode_records.hpp"
#include "frame_text.hpp"
#include "sim_road.hpp"

namespace episode_records {

namespace {

using orvanta::task;
using orvanta::truthy;
using sim_road::after_loss;

py::handle logger;  // set once at import; never released
py::handle async_util;
py::handle telemetry_historian;

bool is_unknown_op(py::error_already_set &e) {
    if (!e.matches(ORVANTA_IMPORT("orvanta_core.networking.client", "SimulatorError"))) return false;
    return py::str(py::getattr(e.value(), "error_type", py::none())).equal(py::str("UnknownOp"));
}

// The frame of the end-of-episode record. A host that makes the record's
// text itself sends a few hundred bytes instead of the whole frame (a
// 400x600 picture is a megabyte of base64, decoded on the runner at every
// episode end); a host or client without that operation sends the frame.
// The frame is the ended episode's: a simulator lost meanwhile has none to
// give, and the next request (a reset) replaces it.
task<py::object> fetch_record_frame(py::object self) {
    py::object client = self.attr(ORVANTA_ID(client));
    if (!truthy(py::getattr(self, "_frame_text_unsupported", py::bool_(false))) &&
        (client.is_none() || py::hasattr(client, "get_render_text"))) {
        try {
            co_return co_await sim_road::call(self, ORVANTA_ID(get_render_text), after_loss::left_to_next);
        } catch (py::error_already_set &e) {
            if (!is_unknown_op(e)) throw;
            self.attr("_frame_text_unsupported") = py::bool_(true);
        }
    }
    co_return co_await sim_road::call(self, ORVANTA_ID(get_render), after_loss::left_to_next);
}

}  // namespace

void bind(py::handle module_logger) {
    logger = module_logger;
    async_util = py::module_::import("orvanta_core.utils.async_util").release();
    telemetry_historian =
        py::object(py::module_::import("orvanta_core.telemetry").attr("telemetry_historian")).release();
}

task<void> send_frame(py::object self) {
    // Fetching and converting a frame costs far more than the record is worth
    // when nothing keeps it.
    if (!truthy(telemetry_historian.attr("keeps_records"))) co_return;
    py::object frame = py::none();
    try {
        frame = co_await fetch_record_frame(self);
    } catch (py::error_already_set &e) {
        // No frame is no reason to fail the step.
        orvanta::rethrow_unless_ordinary(e);
        frame = py::none();
    }
    if (frame.is_none()) co_return;
    // An ndarray goes as NumPy's default text, which summarises large arrays:
    // a glimpse for the telemetry; whole frames belong in the recording.
    frame = frame_text::record(frame);
    py::object category = py::str("f") + py::str(self.attr(ORVANTA_ID(episode_number)));
    ORVANTA_TEXT(end_frame, "end_frame");
    orvanta::telemetry::sink(category, end_frame, frame);
}

// The records of an ended episode: its last frame, then "episode_end", then a
// flush. Where the historian keeps records the frame request goes out now and
// its answer is read by the environment's next call (reset, as a rule):
// RLlib's end-of-episode work runs while the simulator renders, instead of
// the runner waiting for the frame. The records keep their order and come
// before anything the next episode records.
task<void> records(py::object self, py::object obs) {
    py::object get_and_send_frame_to_historian_call = self.attr(ORVANTA_ID(get_and_send_frame_to_historian))();
    co_await std::move(get_and_send_frame_to_historian_call);
    ORVANTA_TEXT(training, "Training");
    orvanta::telemetry::sink(training, ORVANTA_ID(episode_end), obs);
    orvanta::telemetry::flush();
}

// Only a step run by a blocking call on its thread's own loop (RLlib's
// runners, the vectorised environments) leaves the answer to the next call:
// that call runs on the same loop. A step awaited on any other loop makes
// the records before it returns.
task<void> end(py::object self, py::object obs) {
    // Without a historian that keeps records there is no frame to wait for.
    if (!truthy(telemetry_historian.attr("keeps_records")) || !truthy(async_util.attr("on_thread_loop")())) {
        co_await records(self, obs);
        co_return;
    }
    py::object made = self.attr("_episode_end_records")(obs);
    self.attr("_pending_episode_end") = ORVANTA_IMPORT("asyncio", "ensure_future")(made);
}

// Waits for the ended episode's records, if any are still being made. A
// failure to make them reaches the caller, as it reached the step before.
task<void> settle(py::object self) {
    py::object pending = py::getattr(self, "_pending_episode_end", py::none());
    if (pending.is_none()) co_return;
    self.attr("_pending_episode_end") = py::none();
    py::object running = ORVANTA_IMPORT("asyncio", "get_running_loop")();
    if (pending.attr("get_loop")().is(running)) {
        co_await pending;
        co_return;
    }
    // The episode ended in a call on another thread, whose loop does not run
    // while this call does.
    if (truthy(pending.attr("done")())) {
        if (!pending.attr("cancelled")().cast<bool>()) pending.attr("result")();
        co_return;
    }
    logger.attr(ORVANTA_ID(warning))("Dropping the end-of-episode records of episode " +
                                     orvanta::str(self.attr(ORVANTA_ID(episode_number))) +
                                     ": its last frame was asked for on another thread's event loop");
}

}  // namespace episode_records
