// Where a skill's checkpoint lives, and how it gets there. The export, the
// restore of every skill trainer and the inference loader all ask `location`,
// so a second run reads exactly what the first one saved.
//
// Header-only: the trainers and the model module are separate extension modules.
#pragma once

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <unistd.h>
#include <sys/syscall.h>

#include "orvanta/bridge.hpp"

namespace checkpoint_place {
namespace py = pybind11;

inline py::object os_path(const char *name) { return py::module_::import("os.path").attr(name); }
inline py::object os_fn(const char *name) { return py::module_::import("os").attr(name); }

// D with its trailing separators dropped ("/" itself stays).
inline py::object strip_trailing(py::object d) {
    py::object stripped = d.attr("rstrip")(os_fn("sep"));
    py::object alt = py::module_::import("os").attr("altsep");
    if (!alt.is_none()) stripped = stripped.attr("rstrip")(alt);
    return orvanta::truthy(stripped) ? stripped : d;
}

// The checkpoint directory of a skill that holds directory `directory` and is
// named `name`: D itself when its last path component is the name, else D/N;
// no directory at all gives N under the working directory.
inline py::str location_of(py::handle directory, py::handle name) {
    py::str n(name);
    if (directory.is_none() || !orvanta::truthy(directory)) return py::str(os_path("abspath")(n));
    py::object d = strip_trailing(os_fn("fspath")(directory));
    if (os_path("basename")(d).equal(n)) return py::str(d);
    return py::str(os_path("join")(d, n));
}

inline py::str location(py::handle skill) {
    return location_of(skill.attr("get_checkpoint_directory")(), skill.attr("get_name")());
}

// --- atomic save -------------------------------------------------------------------------

inline std::string sibling(const std::string &target, const std::string &tag) {
    py::object parent = os_path("dirname")(target);
    py::object base = os_path("basename")(target);
    return py::str(os_path("join")(parent, "." + orvanta::str(base) + "." + tag)).cast<std::string>();
}

// The copy kept aside while a checkpoint is replaced without an atomic exchange.
inline std::string previous_of(const std::string &target) { return sibling(target, "previous"); }

// A replacement cut short between its two renames leaves the old checkpoint
// aside and none in place: put it back.
inline void recover(const std::string &target) {
    std::string previous = previous_of(target);
    bool has_target = orvanta::truthy(os_path("lexists")(target));
    if (!has_target && orvanta::truthy(os_path("isdir")(previous))) os_fn("rename")(previous, target);
}

inline bool pid_alive(long pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

// Temporary siblings of saves whose process is gone: never checkpoints, only debris.
inline void clear_abandoned(const std::string &target) {
    py::object parent = os_path("dirname")(target);
    std::string prefix = "." + orvanta::str(os_path("basename")(target)) + ".saving-";
    if (!orvanta::truthy(os_path("isdir")(parent))) return;
    py::object rmtree = py::module_::import("shutil").attr("rmtree");
    for (py::handle entry : os_fn("listdir")(parent)) {
        std::string e = orvanta::str(entry);
        if (e.compare(0, prefix.size(), prefix) != 0) continue;
        long pid = 0;
        try {
            pid = std::stol(e.substr(prefix.size()));
        } catch (const std::exception &) {
            pid = 0;
        }
        if (!pid_alive(pid)) rmtree(os_path("join")(parent, entry), py::arg("ignore_errors") = true);
    }
}

// Swaps two directory entries in one step; false when the file system cannot.
inline bool exchange(const std::string &a, const std::string &b) {
#if defined(SYS_renameat2)
    constexpr unsigned RENAME_EXCHANGE_FLAG = 1u << 1;
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE_FLAG) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, b.c_str());
    throw py::error_already_set();
#else
    (void)a;
    (void)b;
    return false;
#endif
}

// Saves `algo` into `target` through a temporary sibling that replaces the
// old checkpoint only once RLlib has written all of it; a process killed
// meanwhile leaves the old checkpoint whole. Returns `target`.
inline py::str save(py::handle algo, const std::string &target) {
    py::object parent = os_path("dirname")(target);
    if (orvanta::truthy(os_path("exists")(target)) && !orvanta::truthy(os_path("isdir")(target)))
        orvanta::raise(PyExc_NotADirectoryError,
                       "Cannot save the checkpoint: '" + target + "' exists and is not a directory");
    os_fn("makedirs")(parent, py::arg("exist_ok") = true);
    recover(target);
    clear_abandoned(target);

    const std::string staging = sibling(target, "saving-" + std::to_string(::getpid()));
    py::object rmtree = py::module_::import("shutil").attr("rmtree");
    if (orvanta::truthy(os_path("lexists")(staging))) rmtree(staging);
    try {
        algo.attr("save")(py::arg("checkpoint_dir") = staging);
    } catch (...) {
        rmtree(staging, py::arg("ignore_errors") = true);
        throw;
    }
    if (!orvanta::truthy(os_path("isdir")(target))) {
        os_fn("rename")(staging, target);
    } else if (exchange(staging, target)) {
        rmtree(staging, py::arg("ignore_errors") = true);  // now the old checkpoint
    } else {
        const std::string previous = previous_of(target);
        if (orvanta::truthy(os_path("lexists")(previous))) rmtree(previous);
        os_fn("rename")(target, previous);
        os_fn("rename")(staging, target);
        rmtree(previous, py::arg("ignore_errors") = true);
    }
    return py::str(target);
}

}  // namespace checkpoint_place
