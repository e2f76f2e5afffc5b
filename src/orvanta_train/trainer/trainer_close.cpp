// The trainer's close: the skill in training saved and stopped, its runners
// before their simulators, the simulators, Ray; with the roads for a Ray gone
// before the close (a stop sent to the driver's whole process group) and for
// an interrupt that comes again while it closes.
#include <functional>
#include <string>

#include "trainer.hpp"
#include "../precheck/precheck.hpp"
#include "../utils/stop_requests.hpp"

namespace trainer_module {
namespace {

using orvanta::task;
using orvanta::truthy;

py::object logger() { return mod("logger"); }
py::object run_sync(py::object coroutine_fn) { return mod("async_util").attr("async_to_sync")(coroutine_fn); }

// Why the Ray this driver uses is gone, in a line ("" while it serves). A stop
// sent to the driver's whole process group (a service manager's) ends Ray's
// own processes with the driver: calls that wait on Ray then wait until Ray's
// client ends the process a minute later, with status 1.
std::string ray_gone() {
    try {
        return text(mod("ray_gone")());
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return "";
    }
}

constexpr double kRayLookEveryS = 0.5;

// The manager's stop of its simulators, waited for while Ray serves. A
// manager gone with Ray is brought back by nobody, and a call to it would
// wait on without end (Ray retries it until the manager is back); its
// simulators end with it (they watch its pipe). Returns why Ray is gone, when it went.
// A stop request ends the wait too (`stopped`): Ray's shutdown, next, ends
// the manager and with it its simulators.
task<std::string> stop_simulators(py::object sim_mgr, std::function<bool()> stopped) {
    py::object asyncio = py::module_::import("asyncio");
    py::object stopping = asyncio.attr("ensure_future")(sim_mgr.attr("stop_all").attr("remote")());
    while (true) {
        py::object wait_call = asyncio.attr("wait")(py::make_tuple(stopping), py::arg("timeout") = kRayLookEveryS);
        py::tuple waited = co_await std::move(wait_call);
        if (py::len(waited[0]) > 0) break;
        std::string gone = ray_gone();
        if (!gone.empty() || stopped()) {
            stopping.attr("cancel")();
            py::object last_wait_call =
                asyncio.attr("wait")(py::make_tuple(stopping), py::arg("timeout") = kRayLookEveryS);
            co_await std::move(last_wait_call);
            co_return gone;
        }
    }
    stopping.attr("result")();
    co_return std::string();
}

// A stop request (Ctrl-C; SIGTERM, which the trainer holds until it closes)
// that lands anywhere in the close lets it finish: Ray and the simulators
// are stopped all the same, so nothing of the run is left running, and
// close() returns. It is counted, not raised, by the handler below, which
// stands for the SIGINT handler while close() runs (from the main thread);
// the close then skips what it waits for. Only the skill's own save and stop,
// when the close runs on the thread the signal lands in (a script's), are
// cut short by it as by an interrupt (a save it cut short is rolled back).
unsigned long g_cut_short_thread = 0;  // that thread, while the skill is stopped; 0: none

void on_stop_while_closing(py::object, py::object) {
    stop_requests::fn("request")();
    if (g_cut_short_thread != 0 && g_cut_short_thread == PyThread_get_thread_ident()) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
}

// Holds the SIGINT handler of the close while alive (from the main thread).
class closing_stops {
  public:
    closing_stops() {
        py::object threading = py::module_::import("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        signal_ = py::module_::import("signal");
        before_ = signal_.attr("getsignal")(signal_.attr("SIGINT"));
        mine_ = py::cpp_function(&on_stop_while_closing, py::name("stop_while_closing"), py::arg("signum"),
                                 py::arg("frame"));
        signal_.attr("signal")(signal_.attr("SIGINT"), mine_);
    }
    ~closing_stops() {
        if (!mine_) return;
        try {
            // Set outside Python (None): Python's own stands for it.
            py::object back = before_.is_none() ? py::object(signal_.attr("default_int_handler")) : before_;
            if (signal_.attr("getsignal")(signal_.attr("SIGINT")).is(mine_)) signal_.attr("signal")(signal_.attr("SIGINT"), back);
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("Trainer.close");
        }
    }
    closing_stops(const closing_stops &) = delete;
    closing_stops &operator=(const closing_stops &) = delete;

  private:
    py::object signal_, before_, mine_;
};

}  // namespace

py::object is_running(py::object) { return mod("ray").attr("is_initialized")(); }

py::object trainer_close(py::object self) {
    closing_stops stops;
    return run_sync(self.attr("_close"))();
}

task<void> close_coro(py::object self) {
    const long long requests_before = stop_requests::count();
    log_at("info", "Closing the trainer...");
    if (!truthy(self.attr("is_running")())) {
        tutor_core_fn("release_checkpoint_places")();
        // A start-up an interrupt cut short leaves Ray's processes running.
        if (holds_ray()) {
            mod("ray").attr("shutdown")();
            log_at("debug", "- Ray: Stopped (its start-up was interrupted)");
        }
        // Ray may have been shut down by the script itself: the SIGTERM
        // handler it had before the trainer is its own again all the same.
        give_back_sigterm();
        co_return;
    }

    // A stop request that came since the close began is said once, and the
    // close goes on without waiting for what it may skip.
    bool said_stop = false;
    auto stopped = [&] {
        if (stop_requests::count() == requests_before) return false;
        if (!said_stop)
            log_at("warning", "Interrupted while the trainer closes: it finishes, stopping the simulators and Ray "
                              "without waiting for them");
        said_stop = true;
        return true;
    };

    // The skill is saved from the driver's own state, Ray or not; what was
    // saved is said below when Ray was found gone.
    std::string gone = ray_gone();
    py::object trainer = self.attr("trainer");
    bool saved = false;
    if (!trainer.is_none()) {
        g_cut_short_thread = PyThread_get_thread_ident();
        try {
            log_at("info", "Gracefully stopping the trainer...");
            py::object saved_before = py::getattr(trainer, "saved_cycle", py::none());
            try {
                trainer.attr("export")();  // saved before the loop is told to stop
                py::object saved_now = py::getattr(trainer, "saved_cycle", py::none());
                saved = !saved_now.is_none() && !saved_now.is(saved_before);
                if (saved)
                    log_at("info", "Skill '" + text(trainer.attr("skill").attr("get_name")()) + "' saved: " +
                                       text(tutor_core_fn("checkpoint_held")(trainer)));
            } catch (py::error_already_set &e) {
                // Refused (e.g. non-finite weights) or failed: the simulators and
                // Ray are still released.
                orvanta::rethrow_unless_ordinary(e);
                mod("logger_util").attr("print_error")(logger(), caught(e));
            }
            trainer.attr("stop")();
            // Its runners end before their simulators do: an interrupt leaves a
            // runner's sample running, which would lose its simulator mid-step
            // (and log the loss). Stopping them waits for that sample, then closes
            // their environments, which release their simulators. Runners gone
            // with Ray fail their calls within a second or so, which RLlib logs
            // as an error per runner: the line below says it once.
            py::object algo = py::getattr(trainer, "algo", py::none());
            if (!algo.is_none()) {
                py::object rllib_log = py::none();
                if (gone.empty()) gone = ray_gone();  // Ray's processes may have taken until the save was done
                if (!gone.empty()) {
                    rllib_log = py::module_::import("logging").attr("getLogger")("ray.rllib.utils.actor_manager");
                    if (truthy(rllib_log.attr("disabled"))) rllib_log = py::none();
                    else rllib_log.attr("disabled") = true;
                }
                try {
                    algo.attr("stop")();
                } catch (py::error_already_set &e) {
                    if (!rllib_log.is_none()) rllib_log.attr("disabled") = false;
                    orvanta::rethrow_unless_ordinary(e);
                    log_at("debug", "Could not stop the skill's algorithm: " + text(e.value()));
                }
                if (!rllib_log.is_none()) rllib_log.attr("disabled") = false;
            }
        } catch (py::error_already_set &e) {
            // Ctrl-C again while it closes: said, and what is left is
            // released without waiting on the skill (a save it cut short
            // was rolled back).
            g_cut_short_thread = 0;
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            stop_requests::fn("settle")();
            std::string held = "its checkpoint is as the last whole save left it";
            try {
                held = text(tutor_core_fn("checkpoint_held")(trainer));
            } catch (py::error_already_set &other) {
                orvanta::rethrow_unless_ordinary(other);
            }
            log_at("warning", std::string(run_was_interrupted() ? "Interrupted again" : "Interrupted") +
                                  " while stopping the trainer: " + held +
                                  "; stopping the simulators and Ray without waiting for the skill");
            said_stop = true;
        }
        g_cut_short_thread = 0;
        self.attr("trainer") = py::none();
    }
    tutor_core_fn("release_checkpoint_places")();  // nothing more is saved

    py::object sim_mgr = self.attr("sim_mgr");
    if (!sim_mgr.is_none()) {
        if (gone.empty()) gone = ray_gone();
        if (gone.empty() && !stopped()) {
            try {
                gone = co_await stop_simulators(sim_mgr, stopped);
            } catch (py::error_already_set &e) {
                orvanta::rethrow_unless_ordinary(e);  // a manager already gone has nothing left to stop
            }
        }
        if (gone.empty()) {
            if (!stopped()) log_at("debug", "- Simulators: Stopped");
            sim_mgr.attr("terminate").attr("remote")();  // not waited for: Ray goes down next
        }
        self.attr("sim_mgr") = py::none();
    }
    log_at("debug", "- Sim Manager: Stopped");
    if (!gone.empty()) {
        std::string kept = "no skill was in training";
        if (!trainer.is_none())
            kept = "skill '" + text(trainer.attr("skill").attr("get_name")()) + "' " +
                   (saved ? "was saved from what the driver held" : "was not saved") + ": " +
                   text(tutor_core_fn("checkpoint_held")(trainer));
        log_at("warning", "Ray was gone when the trainer closed (" + gone + "); " + kept);
    }

    mod("ray").attr("shutdown")();
    give_back_sigterm();
    log_at("debug", "- Ray: Stopped");
    stopped();  // one that landed in Ray's shutdown is said too

    py::object type = py::none();
    try {
        type = self.attr("config").attr("target").attr("type");
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
    }
    if (is_kubernetes_job(type)) {
        co_await send_job_status("STOPPED");
        log_at("debug", "- Kubernetes: Stopped");
    }
    self.attr("_is_initialized") = false;
    co_return;
}

void handle_signal_interrupt(py::object self, py::object, py::object) {
    log_at("info", "\nInterrupt caught, cleaning up...");
    run_sync(self.attr("close"))();
    py::module_::import("sys").attr("exit")(0);
}

}  // namespace trainer_module
