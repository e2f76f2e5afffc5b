// The holds of the checkpoint places (see checkpoint_holds.hpp).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checkpoint_holds.hpp"
#include "checkpoint_curriculum.hpp"
#include "checkpoint_earlier.hpp"
#include "checkpoint_place.hpp"
#include "checkpoint_spaces.hpp"
#include "checkpoint_swap.hpp"

namespace checkpoint_holds {

namespace {

using orvanta::raise;
using orvanta::truthy;

std::string text(py::handle o) { return orvanta::str(o); }

using checkpoint_place::class_name;
using checkpoint_place::skill_prefix;

struct held_place {
    std::string hold;               // the hold file beside the checkpoint
    int fd;                         // open, with the lock on it
    std::vector<std::string> made;  // directories made for it, deepest first
};
// This process's holds, until the run ends. Each module linking this library
// has a copy of its own: holds are taken and released through tutor_core's.
std::vector<held_place> g_held;

// What the hold of another process says of it: "<pid> (<command>)".
std::string holder_of(int fd) {
    std::string content;
    char buffer[512];
    ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    if (n > 0) content.assign(buffer, static_cast<size_t>(n));
    size_t eol = content.find('\n');
    std::string pid = content.substr(0, eol);
    std::string command = eol == std::string::npos ? "" : content.substr(eol + 1);
    while (!command.empty() && command.back() == '\n') command.pop_back();
    if (pid.empty()) return "another process";
    return "process " + pid + (command.empty() ? "" : " (" + command + ")");
}

// Raises the OSError subclass that `err` maps to, with `message`.
[[noreturn]] void raise_os(int err, const std::string &message) {
    py::object probe = py::reinterpret_borrow<py::object>(PyExc_OSError)(err, std::strerror(err));
    raise(py::type::handle_of(probe), message);
}

// Creates, writes and removes a file in `directory`: the only sure test of
// whether a save can write there (permission bits say nothing to root, nor of
// a read-only mount or an immutable directory). Only the holder of the place
// probes, so one of that name is what a hold killed while probing left.
int write_probe(const std::string &directory, const std::string &name) {
    const std::string path = directory + "/" + name;
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int err = ::write(fd, "ok\n", 3) == 3 ? 0 : (errno ? errno : EIO);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (::unlink(path.c_str()) != 0 && err == 0) err = errno;
    return err;
}

void release_held(std::vector<held_place> &held) {
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        struct stat ours, there;
        if (::fstat(it->fd, &ours) == 0 && ::lstat(it->hold.c_str(), &there) == 0 && ours.st_ino == there.st_ino &&
            ours.st_dev == there.st_dev)
            ::unlink(it->hold.c_str());
        ::close(it->fd);
        for (const std::string &dir : it->made)
            if (::rmdir(dir.c_str()) != 0) break;  // no longer empty
    }
    held.clear();
}

// Takes the hold of one place for this process: refused while another live
// process holds it; a hold whose process has ended holds nothing (the lock
// goes with the process), and is taken over. Refused too when the place
// cannot be made or written.
held_place take_hold(const std::string &prefix, const std::string &place, const std::string &target) {
    held_place h{checkpoint_place::sibling(target, "hold"), -1,
                 checkpoint_place::missing_directories(checkpoint_place::os_path("dirname")(target))};
    const std::string parent = text(checkpoint_place::os_path("dirname")(target));
    bool locked = false;
    auto refuse = [&](PyObject *type, int err, const std::string &why) {
        if (locked) ::unlink(h.hold.c_str());
        if (h.fd >= 0) ::close(h.fd);
        for (const std::string &dir : h.made)
            if (::rmdir(dir.c_str()) != 0) break;
        const std::string message = prefix + "] Cannot train into the checkpoint in '" + place + "': " + why;
        if (type) raise(type, message);
        raise_os(err, message);
    };
    auto unwritable = [&](int err, const std::string &where) {
        refuse(nullptr, err, "nothing can be written in '" + where + "' (" + std::strerror(err) + ")");
    };
    for (size_t i = h.made.size(); i-- > 0;) {
        if (::mkdir(h.made[i].c_str(), 0777) == 0) continue;
        int err = errno;
        const std::string dir = h.made[i];
        if (err == EEXIST) {  // made meanwhile by someone else: not ours to remove
            h.made.erase(h.made.begin() + static_cast<long>(i));
            continue;
        }
        h.made.erase(h.made.begin(), h.made.begin() + static_cast<long>(i) + 1);  // only those made stay
        refuse(nullptr, err, "the directory '" + dir + "' cannot be created (" + std::strerror(err) + ")");
    }
    try {
        checkpoint_place::flush_made(h.made);  // the place's parents stay once a save is in them
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        refuse(nullptr, EIO, "the directories made for it cannot be flushed to the disk (" + text(e.value()) + ")");
    }
    for (int attempt = 0;; ++attempt) {
        std::string refused;
        h.fd = checkpoint_place::open_regular(h.hold, O_RDWR | O_CREAT, refused);
        if (h.fd < 0 && !refused.empty())
            // A link would have the hold write its record into the file it names.
            refuse(PyExc_OSError, 0,
                   "its hold '" + h.hold + "' is not a regular file (" + refused +
                       "). Remove it, or give this skill another checkpoint directory.");
        if (h.fd < 0) unwritable(errno, parent);
        if (::flock(h.fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            if (err != EWOULDBLOCK)
                refuse(nullptr, err, "locking '" + h.hold + "' failed (" + std::strerror(err) + ")");
            refuse(PyExc_RuntimeError, 0,
                   holder_of(h.fd) + " is training into it (its hold is '" + h.hold +
                       "'). Wait for that run to end, or give this skill another checkpoint directory.");
        }
        // The holder before us may have removed the file between our open and lock.
        struct stat ours, there;
        if (::fstat(h.fd, &ours) == 0 && ::lstat(h.hold.c_str(), &there) == 0 && ours.st_ino == there.st_ino &&
            ours.st_dev == there.st_dev) {
            locked = true;
            break;
        }
        ::close(h.fd);
        h.fd = -1;
        if (attempt == 10) refuse(PyExc_RuntimeError, 0, "its hold '" + h.hold + "' keeps being replaced");
    }
    // A hold file left by an ended run opens even where nothing new can be made.
    const std::string tag = "." + text(checkpoint_place::os_path("basename")(target)) + ".probe";
    if (int err = write_probe(parent, tag)) unwritable(err, parent);
    py::object sys = py::module_::import("sys");
    const std::string record = std::to_string(::getpid()) + "\n" +
                               text(checkpoint_place::os_path("basename")(sys.attr("executable"))) + " " +
                               text(py::str(" ").attr("join")(sys.attr("argv"))) + "\n";
    if (::ftruncate(h.fd, 0) != 0 || ::pwrite(h.fd, record.data(), record.size(), 0) != (ssize_t)record.size())
        unwritable(errno ? errno : EIO, parent);
    if (truthy(checkpoint_place::os_path("isdir")(target)))
        if (int err = write_probe(target, tag)) unwritable(err, target);
    return h;
}

// Why `name` cannot be a single path component; empty when it can.
std::string path_component_fault(py::handle name) {
    if (!py::isinstance<py::str>(name)) return "it is not a string but " + orvanta::type_name(name);
    const std::string n = name.cast<std::string>();
    if (n.empty()) return "it is empty";
    if (n == "." || n == "..") return "it is '" + n + "'";
    if (n.find('/') != std::string::npos || n.find('\\') != std::string::npos) return "it holds a path separator";
    if (n.find('\0') != std::string::npos) return "it holds a NUL character";
    return "";
}

void check_component(py::handle agent, const std::string &what, py::handle name) {
    std::string fault = path_component_fault(name);
    if (!fault.empty())
        raise(PyExc_ValueError, "Agent '" + text(agent.attr("get_name")()) + "': the name " + orvanta::repr(name) +
                                    " of " + what + " cannot name a checkpoint directory: " + fault);
}

// The entries a save writes into a place, and whether each is a folder: RLlib's
// and the package's records (checkpoint_spaces.hpp, checkpoint_curriculum.hpp).
struct written_entry {
    const char *name;
    bool folder;
};
constexpr written_entry WRITTEN[] = {
    {checkpoint_place::DESCRIPTION_FILE, false}, {"algorithm_state.pkl", false}, {"policies", true},
    {"learner", true}, {checkpoint_place::SPACES_FILE, false}, {checkpoint_curriculum::RECORD_FILE, false},
};

// The package's own hidden entries, as a save writes them: taken by an entry
// of another kind, they would stop a save as the visible ones do.
constexpr written_entry OWN[] = {
    {checkpoint_place::LOCK_FILE, false},    {checkpoint_place::SWAP_FILE, false},
    {checkpoint_place::SWAP_DRAFT, false},   {checkpoint_place::STAGING_DIR, true},
    {checkpoint_place::REPLACED_DIR, true},
};

// An entry of the user's in `target` where a save writes one of another kind
// (an `orvanta_curriculum.json/` folder, a file `policies`, a link) would stop
// the first save, after a whole cycle has trained: refused now, naming it.
void refuse_taken_entries(const std::string &prefix, const std::string &place, const std::string &target,
                          const written_entry *written, size_t count) {
    for (const written_entry &e : std::vector<written_entry>(written, written + count)) {
        const std::string path = checkpoint_place::in(target, e.name);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (!S_ISLNK(st.st_mode) && S_ISDIR(st.st_mode) == e.folder) continue;
        PyObject *type = S_ISLNK(st.st_mode)  ? PyExc_FileExistsError
                         : S_ISDIR(st.st_mode) ? PyExc_IsADirectoryError
                                               : PyExc_NotADirectoryError;
        raise(type, prefix + "] Cannot train into the checkpoint in '" + place + "': '" + path + "' is " +
                        checkpoint_place::kind_named(st.st_mode) + " of the user's where the checkpoint keeps its " +
                        (e.folder ? "folder" : "file") + " '" + e.name + "'; rename it or move it out of '" + target +
                        "', and run again");
    }
}

bool inside(const std::string &inner, const std::string &outer) {
    if (inner == outer) return true;
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           (outer.back() == '/' || inner[outer.size()] == '/');
}

}  // namespace

// The nodes that keep a checkpoint of their own: every learned node but the
// members of a coordinated set or population, whose policies live in the
// coordinated skill's checkpoint.
py::list saving_nodes(py::handle agent) {
    py::handle skill_node = ORVANTA_IMPORT("orvanta_core.agent", "SkillNode");
    py::list nodes;
    py::set members;
    for (py::handle node : agent.attr("get_nodes")()) {
        if (!py::isinstance(node, skill_node)) continue;
        nodes.append(node);
        for (py::handle member : checkpoint_place::members_of(node)) members.add(member.attr("get_name")());
    }
    py::list saving;
    for (py::handle node : nodes)
        if (!truthy(node.attr("is_controller")()) && !members.contains(node.attr("get_name")())) saving.append(node);
    return saving;
}

// A save replaces its checkpoint directory whole: a checkpoint inside another
// would go with the outer one's next save.
void check_nested(py::handle agent) {
    struct place_of {
        py::object node;
        std::string place, real;
    };
    std::vector<place_of> places;
    py::handle realpath = ORVANTA_IMPORT("os.path", "realpath");
    for (py::handle node : saving_nodes(agent)) {
        py::str place = checkpoint_place::location(node);
        places.push_back({py::reinterpret_borrow<py::object>(node), text(place), text(realpath(place))});
    }
    for (const place_of &outer : places)
        for (const place_of &inner : places) {
            if (&inner == &outer || !inside(inner.real, outer.real)) continue;
            raise(PyExc_ValueError, "Agent '" + text(agent.attr("get_name")()) + "': the checkpoint of " +
                                        skill_prefix(inner.node) + "] in '" + inner.place +
                                        "' lies inside the checkpoint of " + skill_prefix(outer.node) + "] in '" +
                                        outer.place + "', which each save of '" +
                                        text(outer.node.attr("get_name")()) +
                                        "' replaces whole. Give one of them a checkpoint directory outside the "
                                        "other's.");
        }
}

// Refuses, before anything is started, names that would leave the checkpoint
// directory (every node and population entry becomes a path component) and
// checkpoint places that a file already takes. Nested places are the
// training's concern alone (check_nested): reading them loses nothing.
void check_paths(py::handle agent) {
    py::handle population = ORVANTA_IMPORT("orvanta_core.agent", "SkillPopulation");
    py::handle skill_node = ORVANTA_IMPORT("orvanta_core.agent", "SkillNode");
    py::list nodes;
    for (py::handle node : agent.attr("get_nodes")())
        if (py::isinstance(node, skill_node)) nodes.append(node);
    for (py::handle node : nodes) {
        py::object name = node.attr("get_name")();
        check_component(agent, class_name(node), name);
        if (!py::isinstance(node, population)) continue;
        for (py::handle entry : node.attr("get_skills")())
            check_component(agent, "a population entry of " + class_name(node) + " '" + text(name) + "'",
                            entry.attr("get_name")());
    }
    py::handle exists = ORVANTA_IMPORT("os.path", "exists");
    py::handle isdir = ORVANTA_IMPORT("os.path", "isdir");
    py::handle dirname = ORVANTA_IMPORT("os.path", "dirname");
    for (py::handle node : nodes) {
        if (truthy(node.attr("is_controller")())) continue;  // nothing to save
        py::object place = checkpoint_place::location(node);
        // The nearest part of the path that exists must be a directory.
        py::object part = place;
        while (!truthy(exists(part)) && !dirname(part).equal(part)) part = dirname(part);
        if (truthy(exists(part)) && !truthy(isdir(part)))
            raise(PyExc_NotADirectoryError, "[" + class_name(node) + "][" + text(node.attr("get_name")()) +
                                                 "] Cannot keep the checkpoint in '" + text(place) + "': '" +
                                                 text(part) + "' exists and is not a directory");
    }
}

// Before a run starts anything: every checkpoint place it trains into can be
// made and written, holds a checkpoint or nothing at all, and is held by this
// process until the run ends, so a second run cannot train into it meanwhile.
void hold(py::handle agent, py::handle saving) {
    py::set trained;
    for (py::handle batch : agent.attr("get_training_order")())
        for (py::handle name : batch) trained.add(name);
    py::handle realpath = ORVANTA_IMPORT("os.path", "realpath");
    std::vector<held_place> taken;
    try {
        for (py::handle node : saving) {
            if (!trained.contains(node.attr("get_name")())) continue;
            const std::string place = text(checkpoint_place::location(node));
            const std::string target = text(realpath(place));
            const std::string prefix = skill_prefix(node);
            const std::string hold = checkpoint_place::sibling(target, "hold");
            auto held = [&](const held_place &h) { return h.hold == hold; };
            if (std::none_of(g_held.begin(), g_held.end(), held) && std::none_of(taken.begin(), taken.end(), held))
                taken.push_back(take_hold(prefix, place, target));
            refuse_taken_entries(prefix, place, target, OWN, std::size(OWN));  // before recovery reads or makes them
            checkpoint_place::recover(target);
            // A place that holds a user's files but no checkpoint is trained
            // into from scratch (the saves carry the files); one whose RLlib
            // description cannot be read is a damaged checkpoint, which that
            // would replace.
            std::string damage = checkpoint_place::unreadable_description(target);
            if (!damage.empty())
                raise(PyExc_ValueError, prefix + "] Cannot train into '" + place + "': its checkpoint looks damaged, '" +
                                            target + "/" + checkpoint_place::DESCRIPTION_FILE +
                                            "' cannot be read (" + damage +
                                            "); training would start from scratch and replace it. Restore that "
                                            "file, or move the checkpoint away.");
            refuse_taken_entries(prefix, place, target, WRITTEN, std::size(WRITTEN));
        }
    } catch (...) {
        release_held(taken);
        throw;
    }
    g_held.insert(g_held.end(), taken.begin(), taken.end());
}

void release() { release_held(g_held); }

}  // namespace checkpoint_holds
