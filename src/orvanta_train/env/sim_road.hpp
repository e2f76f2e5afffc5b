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
//   the request is made again of the new simulator, within the same bound
//   of simulators (one lost there is replaced in turn);
// - episode_lost: the episode lived in the lost simulator (a step): the
//   simulator is let go and the error raised, so the episode ends as a
//   failed one (RLlib builds a new environment in its place); a call after
//   it takes a new simulator first;
// - left_to_next: the ended episode's last frame, whose request runs on while
//   RLlib works between the environment's calls (its event loop idle, so its
//   time-out can strike a healthy simulator): the error is raised and
//   dropped by the caller, and the next request finds out whether the
//   simulator is lost.
// A simulator replaced outside a reset never held the running episode: the
// environment lets go of the episode as a lost step does, so its next step
// ends it as lost (and the next reset starts one on the new simulator).
// The fast path is the client's own call: no Python round trip is added.
#pragma once

#include <optional>

#include "env_faults.hpp"
#include "orvanta/bridge.hpp"

namespace sim_road {
namespace py = pybind11;

enum class after_loss { state_kept, ask_again, episode_lost, left_to_next };

// How long an environment that lets go of its simulator (closing, or a build
// that failed) waits for the manager to stop it (SIGTERM, then SIGKILL after 5 s).
constexpr double kSimulatorStopWaitS = 15.0;

// A simulator that is gone or hung, which a new one mends: its connection
// refused, reset or closed, a request past its time-out, or a socket's own
// failure (a plain OSError). An error the simulator answered with
// (SimulatorError) is the simulator's verdict on the request, and an error of
// the user's code (a file its teacher could not open, say) is that error:
// neither is a loss. An error marked as no loss (`not_a_loss`) is none; a
// SimulatorLost is one.
inline bool is_lost(py::handle error) {
    if (!py::getattr(error, "simulator_lost", py::none()).is_none()) return false;
    if (env_faults::is_marked_lost(error)) return true;
    auto is = [&](PyObject *type) {
        const int r = PyObject_IsInstance(error.ptr(), type);
        if (r < 0) throw py::error_already_set();
        return r > 0;
    };
    return is(PyExc_ConnectionError) || is(PyExc_TimeoutError) || is(PyExc_EOFError) ||
           Py_TYPE(error.ptr()) == reinterpret_cast<PyTypeObject *>(PyExc_OSError);
}

inline bool is_lost(const py::error_already_set &e) { return is_lost(e.value()); }

// Marks `e` as no loss of the simulator (an error of the user's code met
// while the road's requests are made).
inline void not_a_loss(const py::error_already_set &e) {
    if (PyObject_SetAttrString(e.value().ptr(), "simulator_lost", Py_False) < 0) PyErr_Clear();
}

// The episode's simulator was replaced since its reset (`lost`: which, and
// why): the episode cannot go on.
[[noreturn]] inline void raise_episode_lost(py::handle self, const std::string &lost) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ConnectionError)(
        "the simulator of this episode was lost (simulator " + lost + ") and replaced with simulator " +
        orvanta::repr(self.attr("sim_id")) + ", which never held the episode: the episode cannot go on; a reset "
        "starts the next one");
    PyErr_SetObject(PyExc_ConnectionError, error.ptr());
    throw py::error_already_set();
}

template <class... A>
orvanta::task<py::object> call(py::object self, py::handle op, after_loss then, A... args) {
    std::optional<py::error_already_set> lost;
    py::object client = self.attr(ORVANTA_ID(client));
    if (!client.is_none()) {
        if (then == after_loss::episode_lost) {
            py::object gone = py::getattr(self, ORVANTA_ID(_episode_lost), py::none());
            if (!gone.is_none()) raise_episode_lost(self, orvanta::str(gone));
        }
        try {
            py::object op_call = client.attr(op)(args...);
            co_return co_await std::move(op_call);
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
            py::object release_simulator_call = self.attr("_release_simulator")();
            co_await std::move(release_simulator_call);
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
    py::object again = py::none();
    if (then == after_loss::ask_again) {
        py::object name = py::reinterpret_borrow<py::object>(op);
        again = py::cpp_function([self, name, args...]() { return self.attr(ORVANTA_ID(client)).attr(name)(args...); });
    }
    py::object replace_simulator_call = self.attr("_replace_simulator")(op, cause, again);
    co_return co_await std::move(replace_simulator_call);
}

}  // namespace sim_road
