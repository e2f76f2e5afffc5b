// The one road from an environment to its simulator, shared by the single-
// and multi-agent environments (header-only, as each is its own module).
// Every request to the simulator client goes through `call`; a simulator
// that is lost on the way (its process gone, its connection refused or
// reset, or hung past the request time-out) is replaced by the environment
// (`_replace_simulator`, arena.cpp) with a new one from the manager that
// takes the environment's own state (render mode, scenario). What the
// request then returns depends on what the simulator held:
// - state_kept: the request only set state the environment keeps (scenario,
//   render mode), so the new simulator already has it;
// - ask_again: nothing the episode needs (a reset, the spaces, a frame):
//   the request is made again of the new simulator;
// - episode_lost: the episode lived in the lost simulator (a step): the
//   simulator is let go and the error raised, so the episode ends as a
//   failed one (RLlib builds a new environment in its place); a call after
//   it takes a new simulator first;
// - left_to_next: the ended episode's last frame, whose request runs on while
//   RLlib works between the environment's calls (its event loop idle, so its
//   time-out can strike a healthy simulator): the error is raised and
//   dropped by the caller, and the next request finds out whether the
//   simulator is lost.
// The fast path is the client's own call: no Python round trip is added.
#pragma once

#include <optional>

#include "orvanta/bridge.hpp"

namespace sim_road {
namespace py = pybind11;

enum class after_loss { state_kept, ask_again, episode_lost, left_to_next };

// How long an environment that lets go of its simulator (closing, or a build
// that failed) waits for the manager to stop it (SIGTERM, then SIGKILL after 5 s).
constexpr double kSimulatorStopWaitS = 15.0;

// A simulator that is gone or hung, which a new one mends. An error the
// simulator answered with (SimulatorError) is the simulator's verdict on
// the request, not a loss.
inline bool is_lost(const py::error_already_set &e) {
    return e.matches(PyExc_OSError) || e.matches(PyExc_EOFError) ||
           orvanta::truthy(py::getattr(e.value(), "simulator_lost", py::bool_(false)));
}

template <class... A>
orvanta::task<py::object> call(py::object self, py::handle op, after_loss then, A... args) {
    std::optional<py::error_already_set> lost;
    py::object client = self.attr(ORVANTA_ID(client));
    if (!client.is_none()) {
        try {
            co_return co_await client.attr(op)(args...);
        } catch (py::error_already_set &e) {
            if (!is_lost(e)) throw;
            lost = std::move(e);
        }
    }
    if (then == after_loss::left_to_next && lost) throw *lost;
    if (then == after_loss::episode_lost || then == after_loss::left_to_next) {
        if (lost) {
            // Named by the request that replaces it.
            self.attr("_lost_during") = py::make_tuple(op, lost->value());
            co_await self.attr("_release_simulator")();
            throw *lost;
        }
        // Let go of by an earlier request: nothing is left of the episode.
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ConnectionError)(
            "the simulator of this episode was lost (simulator " + orvanta::repr(self.attr("sim_id")) +
            "): the episode cannot go on; a reset starts the next one on a new simulator");
        PyErr_SetObject(PyExc_ConnectionError, error.ptr());
        throw py::error_already_set();
    }
    py::object cause = lost ? py::reinterpret_borrow<py::object>(lost->value()) : py::object(py::none());
    co_await self.attr("_replace_simulator")(op, cause);
    if (then == after_loss::state_kept) co_return py::none();
    co_return co_await self.attr(ORVANTA_ID(client)).attr(op)(args...);
}

}  // namespace sim_road
