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
#include <functional>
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
// old checkpoint only once RLlib has written all of it (and `complete` has
// added to it); a process killed meanwhile leaves the old checkpoint whole.
// Returns `target`.
inline py::str save(py::handle algo, const std::string &place,
                    const std::function<void(const std::string &)> &complete = {}) {
    // A link is followed: the directory it names is the one replaced.
    const std::string target = orvanta::truthy(os_path("islink")(place))
                                   ? py::str(os_path("realpath")(place)).cast<std::string>()
                                   : place;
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
        if (complete) complete(staging);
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
    return py::str(place);
}

// --- where a skill's policy is -------------------------------------------------------------

// The entry a population member belongs to: its name without the last "-<k>".
inline py::str entry_of(py::handle member) {
    py::tuple parts = py::str(member).attr("rpartition")("-");
    return py::str(orvanta::truthy(parts[1]) ? parts[0] : parts[2]);
}

// Where a skill's policy was saved. A child of a coordinated set, or the skill
// of a population entry, was trained inside the coordinated skill's algorithm,
// under the child's name or the entry's; anything else under its own name.
struct policy_place {
    py::str directory;
    py::object policy_id;      // the coordinated policy id; None for a skill of its own
    py::object owner;          // the coordinated skill; None for a skill of its own
};

// `population_member`: the skill runs as a member of a population, named
// `member` ("<entry>-<k>"; None: any entry of that skill).
inline policy_place find_policy(py::handle skill, bool population_member, py::handle member) {
    py::object agent = py::getattr(skill, "get_agent", py::none());
    if (!agent.is_none()) agent = agent();
    if (!agent.is_none()) {
        py::module_ sdk = py::module_::import("orvanta_core.agent");
        for (py::handle node : agent.attr("get_nodes")()) {
            if (population_member && py::isinstance(node, sdk.attr("SkillPopulation"))) {
                for (py::handle entry : node.attr("get_skills")()) {
                    py::object entry_name = entry.attr("get_name")();
                    if (entry.attr("get_skill")().is(skill) && (member.is_none() || entry_name.equal(entry_of(member))))
                        return {location(node), entry_name, py::reinterpret_borrow<py::object>(node)};
                }
            } else if (!population_member && py::isinstance(node, sdk.attr("SkillCoordinatedSet"))) {
                for (py::handle child : node.attr("get_skills")())
                    if (child.is(skill))
                        return {location(node), skill.attr("get_name")(), py::reinterpret_borrow<py::object>(node)};
            }
        }
    }
    return {location(skill), py::none(), py::none()};
}

// --- the spaces a checkpoint keeps -----------------------------------------------------------

// RLlib keeps each policy's spaces, but not the simulator's sensor space the
// skill's processor is built from: the checkpoint keeps the spaces of the
// skill, of its members and of the agent beside RLlib's files, so a process
// that has never connected a simulator can still run the skill.
constexpr const char *SPACES_FILE = "orvanta_spaces.pkl";

inline py::list members_of(py::handle skill) {
    py::module_ sdk = py::module_::import("orvanta_core.agent");
    py::list members;
    if (py::isinstance(skill, sdk.attr("SkillCoordinatedSet")))
        for (py::handle child : skill.attr("get_skills")()) members.append(child);
    if (py::isinstance(skill, sdk.attr("SkillPopulation")))
        for (py::handle entry : skill.attr("get_skills")()) members.append(entry.attr("get_skill")());
    return members;
}

inline py::object read_spaces(const std::string &directory);

// Spaces the skill lacks (a run that restored and saved again without ever
// connecting a simulator) are kept from the checkpoint at `previous`.
inline void write_spaces(const std::string &directory, py::handle skill, py::handle agent,
                         const std::string &previous) {
    py::object before = read_spaces(previous);
    auto kept = [&](py::handle value, py::handle name, const char *key) -> py::object {
        if (!value.is_none() || before.is_none()) return py::reinterpret_borrow<py::object>(value);
        if (name.is_none()) return before["agent"];
        py::dict node = before["nodes"].attr("get")(name, py::dict());
        return node.attr("get")(key, py::none());
    };
    py::dict nodes;
    py::list all;
    all.append(skill);
    for (py::handle m : members_of(skill)) all.append(m);
    for (py::handle node : all) {
        py::dict spaces;
        py::object name = node.attr("get_name")();
        spaces["sim_sensor_space"] = kept(node.attr("get_sim_sensor_space")(), name, "sim_sensor_space");
        spaces["action_space"] = kept(node.attr("get_action_space")(), name, "action_space");
        nodes[name] = spaces;
    }
    py::dict record;
    record["agent"] = kept(agent.is_none() ? py::none() : py::object(agent.attr("get_sim_sensor_space")()),
                           py::none(), "");
    record["nodes"] = nodes;
    py::object path = os_path("join")(directory, SPACES_FILE);
    py::object f = py::module_::import("builtins").attr("open")(path, "wb");
    try {
        py::module_::import("pickle").attr("dump")(record, f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

// What `write_spaces` kept in `directory`; None when it holds nothing.
inline py::object read_spaces(const std::string &directory) {
    py::object path = os_path("join")(directory, SPACES_FILE);
    if (!orvanta::truthy(os_path("isfile")(path))) return py::none();
    py::object f = py::module_::import("builtins").attr("open")(path, "rb");
    py::object record;
    try {
        record = py::module_::import("pickle").attr("load")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return record;
}

// Gives every node of `agent` that lacks a space the one its checkpoint keeps,
// and the agent its simulator sensor space, as a connected simulator would.
inline void restore_spaces(py::handle agent) {
    py::module_ sdk = py::module_::import("orvanta_core.agent");
    for (py::handle node : agent.attr("get_nodes")()) {
        if (!py::isinstance(node, sdk.attr("SkillNode")) || orvanta::truthy(node.attr("is_controller")())) continue;
        bool no_action = node.attr("get_action_space")().is_none();
        bool no_sensors = node.attr("get_sim_sensor_space")().is_none();
        if (!no_action && !no_sensors) continue;
        policy_place place = find_policy(node, false, py::none());
        if (place.owner.is_none()) place = find_policy(node, true, py::none());
        py::object record = read_spaces(place.directory.cast<std::string>());
        if (record.is_none()) continue;
        py::dict kept = record["nodes"].attr("get")(node.attr("get_name")(), py::dict());
        py::object sensors = kept.attr("get")("sim_sensor_space", py::none());
        py::object actions = kept.attr("get")("action_space", py::none());
        if (agent.attr("get_sim_sensor_space")().is_none() && !record["agent"].is_none())
            agent.attr("set_sim_sensor_space")(record["agent"]);
        if (node.attr("get_sim_sensor_space")().is_none() && !sensors.is_none())
            node.attr("set_sim_sensor_space")(sensors);
        if (no_action && !actions.is_none()) node.attr("set_action_space")(actions);
    }
}

}  // namespace checkpoint_place
