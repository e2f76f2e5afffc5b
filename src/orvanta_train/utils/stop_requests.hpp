// The user's requests to stop a run (Ctrl-C, SIGTERM, an interrupt of the
// thread that waits for a run trained on a helper thread), and the signal
// handlers that count them. Their one home is the module
// orvanta_train.utils.stop_requests; the other modules (each an extension
// of its own) reach it through these calls.
//
// A request is counted by the handler, so one that code on the way swallowed
// (an "Exception ignored" in a finalizer, an `except` around a save) still
// stops the run at the next point that checks.
#pragma once

#include <pybind11/pybind11.h>

namespace stop_requests {
namespace py = pybind11;

inline py::object fn(const char *name) {
    return py::module_::import("orvanta_train.utils.stop_requests").attr(name);
}

// Stop requests counted so far in this process (never goes down).
inline long long count() { return fn("count")().cast<long long>(); }

// Raises KeyboardInterrupt when a request came since the outermost watch
// began (or since the last one this raised).
inline void raise_if_requested() { fn("raise_if_requested")(); }

// While alive, Ctrl-C is counted: the SIGINT handler runs wrapped (from the
// main thread; a nested watch changes nothing), and is given back when the
// outermost watch ends.
class watch {
  public:
    watch() { fn("watch")(); }
    ~watch() {
        try {
            fn("unwatch")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("stop_requests.unwatch");
        }
    }
    watch(const watch &) = delete;
    watch &operator=(const watch &) = delete;
};

}  // namespace stop_requests
