// The trainer's close: the skill in training saved and stopped, its runners
// before their simulators, the simulators, Ray; with the roads for a Ray gone
// before the close (a stop sent to the driver's whole process group) and for
// an interrupt that comes again while it closes.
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
task<std::string> stop_simulators(py::object sim_mgr) {
    py::object asyncio = py::module_::import("asyncio");
    py::object stopping = asyncio.attr("ensure_future")(sim_mgr.attr("stop_all").attr("remote")());
    while (true) {
        py::tuple waited = co_await asyncio.attr("wait")(py::make_tuple(stopping), py::arg("timeout") = kRayLookEveryS);
        if (py::len(waited[0]) > 0) break;
        std::string gone = ray_gone();
        if (!gone.empty()) {
            stopping.attr("cancel")();
            co_await asyncio.attr("wait")(py::make_tuple(stopping), py::arg("timeout") = kRayLookEveryS);
            co_return gone;
        }
    }
    stopping.attr("result")();
    co_return std::string();
}

}  // namespace

py::object is_running(py::object) { return mod("ray").attr("is_initialized")(); }

py::object trainer_close(py::object self) { return run_sync(self.attr("_close"))(); }

task<void> close_coro(py::object self) {
    log_at("info", "Closing the trainer...");
    if (!truthy(self.attr("is_running")())) {
        precheck::tutor_core_fn("release_checkpoint_places")();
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

    // The skill is saved from the driver's own state, Ray or not; what was
    // saved is said below when Ray was found gone.
    std::string gone = ray_gone();
    py::object trainer = self.attr("trainer");
    bool saved = false;
    if (!trainer.is_none()) {
        try {
            log_at("info", "Gracefully stopping the trainer...");
            py::object saved_before = py::getattr(trainer, "saved_cycle", py::none());
            try {
                trainer.attr("export")();  // saved before the loop is told to stop
                py::object saved_now = py::getattr(trainer, "saved_cycle", py::none());
                saved = !saved_now.is_none() && !saved_now.is(saved_before);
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
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            stop_requests::fn("settle")();
            std::string held = "its checkpoint is as the last whole save left it";
            try {
                held = text(precheck::tutor_core_fn("checkpoint_held")(trainer));
            } catch (py::error_already_set &other) {
                orvanta::rethrow_unless_ordinary(other);
            }
            log_at("warning", "Interrupted again while stopping the trainer: " + held +
                                  "; stopping the simulators and Ray without waiting for the skill");
        }
        self.attr("trainer") = py::none();
    }
    precheck::tutor_core_fn("release_checkpoint_places")();  // nothing more is saved

    py::object sim_mgr = self.attr("sim_mgr");
    if (!sim_mgr.is_none()) {
        if (gone.empty()) gone = ray_gone();
        if (gone.empty()) {
            try {
                gone = co_await stop_simulators(sim_mgr);
            } catch (py::error_already_set &e) {
                orvanta::rethrow_unless_ordinary(e);  // a manager already gone has nothing left to stop
            }
        }
        if (gone.empty()) {
            log_at("debug", "- Simulators: Stopped");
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
                   text(precheck::tutor_core_fn("checkpoint_held")(trainer));
        log_at("warning", "Ray was gone when the trainer closed (" + gone + "); " + kept);
    }

    mod("ray").attr("shutdown")();
    give_back_sigterm();
    log_at("debug", "- Ray: Stopped");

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
