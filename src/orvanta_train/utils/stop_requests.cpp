// The user's requests to stop a run, and the handlers that count them (see
// stop_requests.hpp).
//
// The rule, whichever road a stop comes by: SIGTERM does what Ctrl-C does
// (the SIGINT handler runs in its place; SIG_IGN and SIG_DFL for SIGINT
// count as Python's own, which raises KeyboardInterrupt). A handler of
// Python's or asyncio.run's means stop, and is counted as it runs; a
// handler of the script's own decides itself: counted when it raises,
// not when it returns (the run then goes on, inside a save as outside).
//
// Handlers run inside whatever frame the signal lands in, whose builtins may
// be empty (a namedtuple's __new__ is one): they import nothing and use the
// modules taken when this module was loaded.
#include <csignal>
#include <string>

#include "orvanta/bridge.hpp"

namespace py = pybind11;

namespace {

py::handle g_signal;             // the signal module
py::handle g_default_int;        // signal.default_int_handler
py::handle g_runner_cls;         // asyncio.runners.Runner, whose handler cancels the run
py::handle g_threading;          // the threading module

long long g_requests = 0;        // counted so far
long long g_seen = 0;            // of those, raised to the run or older than its watch
int g_depth = 0;                 // watches open

// The SIGINT handler wrapped while a watch is open, and the wrapper.
py::object *g_sigint_before = nullptr;
py::object *g_sigint_mine = nullptr;
// The SIGTERM handler there before the run took it (None: not taken), and ours.
py::object *g_sigterm_before = nullptr;
py::object *g_sigterm_mine = nullptr;
// Python's own C-level SIGTERM action, as signal.signal set it for ours.
struct sigaction g_python_sigterm {};
bool g_have_python_sigterm = false;

bool in_main_thread() {
    return g_threading.attr("current_thread")().is(g_threading.attr("main_thread")());
}

// Whether `handler` means "stop": Python's own, or asyncio.run's (which
// cancels the task the run's caller waits in rather than raising).
bool means_stop(py::handle handler) {
    if (handler.is(g_default_int)) return true;
    // asyncio.run installs functools.partial(runner._on_sigint, main_task=...).
    py::object bound = py::getattr(handler, "func", py::reinterpret_borrow<py::object>(handler));
    py::object owner = py::getattr(bound, "__self__", py::none());
    return !owner.is_none() && PyObject_TypeCheck(owner.ptr(), (PyTypeObject *)g_runner_cls.ptr());
}

// Runs `handler` as the handler of `signum`, counting the request as the rule says.
void run_counted(py::handle handler, py::handle signum, py::handle frame) {
    const bool stop = means_stop(handler);
    if (stop) ++g_requests;
    try {
        handler(signum, frame);
    } catch (py::error_already_set &) {
        if (!stop) ++g_requests;
        throw;
    }
}

// The SIGINT handler as the script has it, seen through our wrapper;
// SIG_IGN, SIG_DFL and None (set outside Python) stand for Python's own.
py::object script_sigint() {
    py::object handler = g_signal.attr("getsignal")(g_signal.attr("SIGINT"));
    if (g_sigint_mine && handler.is(*g_sigint_mine)) handler = *g_sigint_before;
    if (!PyCallable_Check(handler.ptr())) handler = py::reinterpret_borrow<py::object>(g_default_int);
    return handler;
}

void on_sigterm(py::object signum, py::object frame) { run_counted(script_sigint(), signum, frame); }

// --- the module's functions ----------------------------------------------------------------

long long count() { return g_requests; }

void request() { ++g_requests; }

bool requested() { return g_requests > g_seen; }

void raise_if_requested() {
    if (g_requests <= g_seen) return;
    g_seen = g_requests;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

// Every request so far has been answered (the run stopped as interrupted).
void settle() { g_seen = g_requests; }

void watch() {
    if (g_depth > 0) {
        ++g_depth;
        return;
    }
    if (in_main_thread()) {
        py::object before = g_signal.attr("getsignal")(g_signal.attr("SIGINT"));
        if (PyCallable_Check(before.ptr())) {  // SIG_IGN or SIG_DFL: nothing runs to count
            py::object mine = py::cpp_function([before](py::object signum, py::object frame) {
                run_counted(before, signum, frame);
            });
            g_signal.attr("signal")(g_signal.attr("SIGINT"), mine);
            g_sigint_before = new py::object(before);
            g_sigint_mine = new py::object(mine);
        }
    }
    g_seen = g_requests;  // a request before the run is not this run's
    g_depth = 1;
}

void unwatch() {
    if (g_depth == 0 || --g_depth > 0) return;
    if (!g_sigint_mine) return;
    // Given back only from where it was taken, and only if nobody replaced ours meanwhile.
    if (!in_main_thread()) return;
    py::object mine = std::move(*g_sigint_mine), before = std::move(*g_sigint_before);
    delete g_sigint_mine;
    delete g_sigint_before;
    g_sigint_mine = g_sigint_before = nullptr;
    if (g_signal.attr("getsignal")(g_signal.attr("SIGINT")).is(mine)) g_signal.attr("signal")(g_signal.attr("SIGINT"), before);
}

// SIGTERM stops the run as Ctrl-C does, from now until give_back_sigterm:
// Ray's own handler (which ray.init sets) would kill its processes and exit
// with no checkpoint saved, or raise SystemExit where every other stop
// raises KeyboardInterrupt. From the main thread only (Python's rule).
void hold_sigterm() {
    if (!in_main_thread()) return;
    py::object current = g_signal.attr("getsignal")(g_signal.attr("SIGTERM"));
    if (current.is(*g_sigterm_mine)) {
        if (g_have_python_sigterm) sigaction(SIGTERM, &g_python_sigterm, nullptr);  // see keeping_sigterm
        return;
    }
    if (g_sigterm_before->is_none())
        *g_sigterm_before = current.is_none() ? py::object(g_signal.attr("SIG_DFL")) : current;  // None: set outside Python
    g_signal.attr("signal")(g_signal.attr("SIGTERM"), *g_sigterm_mine);
    g_have_python_sigterm = sigaction(SIGTERM, nullptr, &g_python_sigterm) == 0;
}

bool holds_sigterm() { return !g_sigterm_before->is_none(); }

// The SIGTERM handler that was there before hold_sigterm is back.
void give_back_sigterm() {
    if (g_sigterm_before->is_none() || !in_main_thread()) return;
    if (g_signal.attr("getsignal")(g_signal.attr("SIGTERM")).is(*g_sigterm_mine))
        g_signal.attr("signal")(g_signal.attr("SIGTERM"), *g_sigterm_before);
    *g_sigterm_before = py::none();
}

// `fn(*args, **kwargs)` (ray.init) with SIGTERM left to us while it runs:
// Ray sets its Python handlers through one function, which does nothing
// then; its core worker sets a C-level one (it prints "*** SIGTERM received"
// and raises the signal again, at times ending in SIGABRT), which Python's
// own C-level action replaces again afterwards, from any thread.
py::object keeping_sigterm(py::object fn, py::args args, py::kwargs kwargs) {
    if (g_sigterm_before->is_none()) return fn(*args, **kwargs);
    py::object utils = py::module_::import("ray._private.utils");
    py::object theirs = utils.attr("set_sigterm_handler");
    utils.attr("set_sigterm_handler") = py::cpp_function([](py::object) {});
    auto restore = [&] {
        utils.attr("set_sigterm_handler") = theirs;
        if (g_have_python_sigterm) sigaction(SIGTERM, &g_python_sigterm, nullptr);
    };
    try {
        py::object out = fn(*args, **kwargs);
        restore();
        return out;
    } catch (...) {
        restore();
        throw;
    }
}

}  // namespace

PYBIND11_MODULE(stop_requests, m) {
    m.doc() = "The user's requests to stop a run (Ctrl-C, SIGTERM) and the handlers that count them.";
    g_signal = py::module_::import("signal").release();
    g_default_int = py::object(g_signal.attr("default_int_handler")).release();
    g_runner_cls = py::object(py::module_::import("asyncio.runners").attr("Runner")).release();
    g_threading = py::module_::import("threading").release();
    g_sigterm_before = new py::object(py::none());
    g_sigterm_mine = new py::object(py::cpp_function(&on_sigterm, py::name("sigterm_as_interrupt"),
                                                     py::arg("signum"), py::arg("frame")));
    m.attr("sigterm_as_interrupt") = *g_sigterm_mine;
    m.def("count", &count, "Stop requests counted so far in this process.");
    m.def("request", &request, "Counts a stop request made otherwise than by a signal.");
    m.def("requested", &requested, "Whether a request came since the outermost watch began or the last one raised.");
    m.def("raise_if_requested", &raise_if_requested, "KeyboardInterrupt when requested().");
    m.def("settle", &settle, "Every request so far is answered.");
    m.def("watch", &watch, "Opens a watch: Ctrl-C is counted while one is open.");
    m.def("unwatch", &unwatch, "Closes a watch; the last one gives the SIGINT handler back.");
    m.def("hold_sigterm", &hold_sigterm, "SIGTERM stops as Ctrl-C does, until give_back_sigterm().");
    m.def("holds_sigterm", &holds_sigterm);
    m.def("give_back_sigterm", &give_back_sigterm, "Puts back the SIGTERM handler hold_sigterm() replaced.");
    m.def("keeping_sigterm", &keeping_sigterm, "Calls fn (ray.init) without letting Ray replace the SIGTERM handler.");
}
