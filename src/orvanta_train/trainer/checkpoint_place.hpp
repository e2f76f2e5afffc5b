// Where a skill's checkpoint lives, and how it gets there. The export, the
// restore of every skill trainer and the inference loader all ask `location`,
// so a second run reads exactly what the first one saved.
//
// Header-only: the trainers and the model module are separate extension modules.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>
#include <unistd.h>
#include <sys/stat.h>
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

// A directory with nothing in it (not a link to one).
inline bool empty_directory(const std::string &path) {
    if (!orvanta::truthy(os_path("isdir")(path))) return false;
    return py::len(os_fn("listdir")(path)) == 0;
}

constexpr const char *DESCRIPTION_FILE = "rllib_checkpoint.json";

// A directory RLlib can take for a checkpoint: it holds RLlib's description or
// an algorithm's state.
inline bool holds_checkpoint(const std::string &path) {
    py::object join = os_path("join");
    for (const char *name : {DESCRIPTION_FILE, "algorithm_state.pkl", "algorithm_state.msgpck"})
        if (orvanta::truthy(os_path("lexists")(join(path, name)))) return true;
    return false;
}

// The JSON content of `file`; what the file or the parse raises goes on.
inline py::object load_json(py::handle file) {
    py::object f = py::module_::import("builtins").attr("open")(file, "r");
    py::object content;
    try {
        content = py::module_::import("json").attr("load")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return content;
}

// Why the RLlib description in `path` cannot be read (not a readable JSON
// object); empty when it can, or when there is none.
inline std::string unreadable_description(const std::string &path) {
    py::object file = os_path("join")(path, DESCRIPTION_FILE);
    if (!orvanta::truthy(os_path("lexists")(file))) return "";
    try {
        py::object content = load_json(file);
        if (!PyDict_Check(content.ptr())) return "it holds " + orvanta::type_name(content) + ", not a JSON object";
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return orvanta::type_name(e.value()) + ": " + orvanta::str(e.value());
    }
    return "";
}

// The policies of the checkpoint in `path`, as RLlib's description lists them
// (RLlib takes every directory under "policies" for a policy, so the listing
// is no evidence); none when there is no checkpoint or no readable list.
inline std::vector<std::string> policy_ids(const std::string &path) {
    std::vector<std::string> ids;
    py::object file = os_path("join")(path, DESCRIPTION_FILE);
    if (!orvanta::truthy(os_path("isfile")(file))) return ids;
    try {
        py::object content = load_json(file);
        if (!PyDict_Check(content.ptr())) return ids;
        py::object listed = content.attr("get")("policy_ids");
        if (!PyList_Check(listed.ptr())) return ids;
        for (py::handle id : listed)
            if (PyUnicode_Check(id.ptr())) ids.push_back(orvanta::str(id));
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        ids.clear();
    }
    return ids;
}

// The names in directory `path`, sorted.
inline std::vector<std::string> entries(const std::string &path) {
    std::vector<std::string> found;
    for (py::handle entry : os_fn("listdir")(path)) found.push_back(orvanta::str(entry));
    std::sort(found.begin(), found.end());
    return found;
}

// The directories that making `directory` would create, deepest first.
inline std::vector<std::string> missing_directories(py::handle directory) {
    std::vector<std::string> missing;
    if (directory.is_none() || !orvanta::truthy(directory)) return missing;
    py::object part = strip_trailing(os_fn("fspath")(directory));
    while (!orvanta::truthy(os_path("lexists")(part))) {
        missing.push_back(orvanta::str(part));
        py::object up = os_path("dirname")(part);
        if (up.equal(part) || !orvanta::truthy(up)) break;
        part = up;
    }
    return missing;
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

inline bool pid_alive(long pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

// The temporary sibling a save of process `pid` writes the new checkpoint
// into, and its record of the folders it moved there from the old checkpoint.
inline std::string staging_of(const std::string &target, long pid) {
    return sibling(target, "saving-" + std::to_string(pid));
}
inline std::string moves_of(const std::string &target, long pid) {
    return sibling(target, "carrying-" + std::to_string(pid));
}

// The folders, relative to the checkpoint, that the record `moves` names; a
// line cut short by a kill names no folder that was moved.
inline std::vector<std::string> recorded_moves(const std::string &moves) {
    std::vector<std::string> out;
    std::FILE *f = std::fopen(moves.c_str(), "r");
    if (!f) return out;
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        if (end > start) out.push_back(text.substr(start, end - start));
    return out;
}

// Puts back into the old checkpoint `target` every folder a save moved into
// its staging `staging` (as `moves` records) that `target` lacks: a save cut
// short before its swap leaves them there. Once the save has swapped, the
// folders are in `target`, the new checkpoint, and none moves. False when a
// folder could not be put back: the staging still holds it, and the record
// stays.
inline bool put_back(const std::string &target, const std::string &staging, const std::string &moves) {
    bool whole = true;
    for (const std::string &rel : recorded_moves(moves)) {
        const std::string from = staging + "/" + rel, to = target + "/" + rel;
        struct stat st;
        if (::lstat(from.c_str(), &st) != 0 || ::lstat(to.c_str(), &st) == 0) continue;
        if (::rename(from.c_str(), to.c_str()) != 0) whole = false;
    }
    if (whole) ::unlink(moves.c_str());
    return whole;
}

// The pid in the name of a save's sibling "<prefix><pid>"; 0 when it is none.
inline long sibling_pid(const std::string &entry, const std::string &prefix) {
    if (entry.compare(0, prefix.size(), prefix) != 0) return 0;
    try {
        return std::stol(entry.substr(prefix.size()));
    } catch (const std::exception &) {
        return 0;
    }
}

// A replacement cut short between its two renames leaves the old checkpoint
// aside and none in place: put it back; and a save cut short while it carried
// the user's folders over leaves them in its staging: put them back too.
inline void recover(const std::string &target) {
    std::string previous = previous_of(target);
    bool has_target = orvanta::truthy(os_path("lexists")(target));
    if (!has_target && orvanta::truthy(os_path("isdir")(previous))) os_fn("rename")(previous, target);
    py::object parent = os_path("dirname")(target);
    if (!orvanta::truthy(os_path("isdir")(parent)) || !orvanta::truthy(os_path("isdir")(target))) return;
    const std::string prefix = "." + orvanta::str(os_path("basename")(target)) + ".carrying-";
    for (py::handle entry : os_fn("listdir")(parent)) {
        long pid = sibling_pid(orvanta::str(entry), prefix);
        if (pid > 0 && !pid_alive(pid)) put_back(target, staging_of(target, pid), moves_of(target, pid));
    }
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
        long pid = sibling_pid(e, prefix);
        // One whose record of moved folders stays still holds a user's folder.
        if (!pid_alive(pid) && (pid <= 0 || !orvanta::truthy(os_path("lexists")(moves_of(target, pid)))))
            rmtree(os_path("join")(parent, entry), py::arg("ignore_errors") = true);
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

// --- what a save keeps of the old checkpoint ------------------------------------------------

// Paths, relative to the checkpoint, that a save carried over from the old
// checkpoint, and those it had to leave out.
struct carried_files {
    std::vector<std::string> carried;
    std::vector<std::string> left;
    // Folders the save did not write, carried whole (moved, not walked): their
    // files are not in `carried` until `list_folders` adds them.
    std::vector<std::string> folders;
};

// Adds to `kept.carried` the files and links inside the folders carried whole
// into the checkpoint `target`; for what is logged only, as it walks them.
inline void list_folders(const std::string &target, carried_files &kept) {
    py::object join = os_path("join");
    py::object islink = os_path("islink");
    for (const std::string &folder : kept.folders) {
        for (py::handle level : os_fn("walk")(join(target, folder))) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(level);
            const std::string rel = orvanta::str(os_path("relpath")(t[0], target));
            for (py::handle d : t[1])
                if (orvanta::truthy(islink(join(t[0], d)))) kept.carried.push_back(rel + "/" + orvanta::str(d));
            for (py::handle f : t[2]) kept.carried.push_back(rel + "/" + orvanta::str(f));
        }
    }
    kept.folders.clear();
}

// Writes the record of the folders a save moves out of the old checkpoint,
// each line before its move, so a save cut short at any moment can be undone
// (`put_back`).
class move_record {
  public:
    explicit move_record(std::string path) : path_(std::move(path)) {}
    ~move_record() {
        if (fd_ >= 0) ::close(fd_);
    }
    move_record(const move_record &) = delete;
    move_record &operator=(const move_record &) = delete;

    // Moves folder `from` to `to` (`rel` within the checkpoint) in one step;
    // false when the file system refuses (a folder without write permission
    // cannot be given a new parent, say): it is then carried file by file.
    bool move(const std::string &from, const std::string &to, const std::string &rel) {
        if (rel.find('\n') != std::string::npos) return false;
        if (fd_ < 0) {
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd_ < 0) {
                PyErr_SetFromErrnoWithFilename(PyExc_OSError, path_.c_str());
                throw py::error_already_set();
            }
        }
        const std::string line = rel + "\n";
        for (size_t done = 0; done < line.size();) {
            ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                PyErr_SetFromErrnoWithFilename(PyExc_OSError, path_.c_str());
                throw py::error_already_set();
            }
            done += static_cast<size_t>(n);
        }
        return ::rename(from.c_str(), to.c_str()) == 0;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// One entry of the old checkpoint given the same place in the new one: a link
// as a link, a file hard-linked (copied where the file system cannot link).
inline void carry_entry(const std::string &from, const std::string &to) {
    if (orvanta::truthy(os_path("islink")(from))) {
        os_fn("symlink")(os_fn("readlink")(from), to);
        return;
    }
    try {
        os_fn("link")(from, to);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::module_::import("shutil").attr("copy2")(from, to);
    }
}

// Puts into `staging` every file and directory of the old checkpoint `target`
// that the save did not write (the ONNX models, a user's own files, a copy of
// a checkpoint kept inside it), so a save never loses them: only what the new
// save wrote at the same path replaces the old. The one exception is the
// directory of a policy, or of its learner module, that the old checkpoint had
// and the new one no longer has (a dropped policy's state would be read as a
// policy again; a module's is stale weights): its files are left out and
// reported. Any other folder there is the user's, and is kept.
//
// A folder the save wrote nothing into is moved over whole, whatever it holds
// (`moves` records it first, see `put_back`), so the save's cost does not grow
// with the user's files in it; files beside the save's own are linked one by one.
inline carried_files carry_over(const std::string &target, const std::string &staging, move_record &moves) {
    carried_files out;
    const std::vector<std::string> had = policy_ids(target);
    py::object join = os_path("join");
    py::object lexists = os_path("lexists");
    py::object islink = os_path("islink");
    py::object isdir = os_path("isdir");
    auto relative = [](const std::string &rel, const std::string &name) {
        return rel.empty() ? name : rel + "/" + name;
    };
    for (py::handle level : os_fn("walk")(target)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(level);
        const std::string root = orvanta::str(t[0]);
        const std::string rel = root == target ? std::string() : orvanta::str(os_path("relpath")(root, target));
        py::list dirs = py::reinterpret_borrow<py::list>(t[1]);
        py::list descend;
        for (py::handle d : dirs) {
            const std::string name = orvanta::str(d);
            const std::string r = relative(rel, name);
            const std::string from = orvanta::str(join(root, name));
            const std::string to = orvanta::str(join(staging, r));
            if ((rel == "policies" || rel == "learner/module_state") && !orvanta::truthy(isdir(to)) &&
                std::find(had.begin(), had.end(), name) != had.end()) {
                for (py::handle inner : os_fn("walk")(from)) {
                    py::tuple u = py::reinterpret_borrow<py::tuple>(inner);
                    for (py::handle f : u[2]) {
                        out.left.push_back(orvanta::str(os_path("relpath")(join(u[0], f), target)));
                    }
                }
                continue;
            }
            if (orvanta::truthy(islink(from))) {
                if (!orvanta::truthy(lexists(to))) {
                    carry_entry(from, to);
                    out.carried.push_back(r);
                }
                continue;
            }
            if (!orvanta::truthy(lexists(to))) {
                if (moves.move(from, to, r)) {
                    out.folders.push_back(r);
                    continue;
                }
                os_fn("mkdir")(to);
            } else if (!orvanta::truthy(isdir(to))) {
                out.left.push_back(r + "/");  // the save wrote a file there
                continue;
            }
            descend.append(d);
        }
        dirs.attr("clear")();
        dirs.attr("extend")(descend);  // os.walk goes into these only
        for (py::handle f : t[2]) {
            const std::string name = orvanta::str(f);
            const std::string r = relative(rel, name);
            const std::string to = orvanta::str(join(staging, r));
            if (orvanta::truthy(lexists(to))) continue;  // the save wrote it
            carry_entry(orvanta::str(join(root, name)), to);
            out.carried.push_back(r);
        }
    }
    return out;
}

// Saves `algo` into `target` through a temporary sibling that replaces the
// old checkpoint only once RLlib has written all of it (and `complete` has
// added to it, and what the save does not write has been carried over from the
// old checkpoint); a process killed meanwhile leaves the old checkpoint whole.
// Returns `target`.
inline py::str save(py::handle algo, const std::string &place,
                    const std::function<void(const std::string &)> &complete = {},
                    carried_files *carried = nullptr) {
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

    const std::string staging = staging_of(target, ::getpid());
    const std::string moved = moves_of(target, ::getpid());
    py::object rmtree = py::module_::import("shutil").attr("rmtree");
    // An earlier save of this process that failed to put a folder back left it here.
    if (orvanta::truthy(os_path("lexists")(moved)) && !put_back(target, staging, moved))
        orvanta::raise(PyExc_OSError, "Cannot save the checkpoint: folders of '" + target + "' that an earlier save "
                                      "moved into '" + staging + "' cannot be put back (listed in '" + moved + "')");
    if (orvanta::truthy(os_path("lexists")(staging))) rmtree(staging);
    // A save that fails puts the folders it moved back into the old checkpoint,
    // and drops its staging once nothing of the user's is left in it.
    auto undo = [&] {
        if (put_back(target, staging, moved)) rmtree(staging, py::arg("ignore_errors") = true);
    };
    {
        move_record moves(moved);
        try {
            algo.attr("save")(py::arg("checkpoint_dir") = staging);
            if (complete) complete(staging);
            if (orvanta::truthy(os_path("isdir")(target))) {
                carried_files kept = carry_over(target, staging, moves);
                if (carried) *carried = std::move(kept);
            }
        } catch (...) {
            undo();
            throw;
        }
    }
    if (!orvanta::truthy(os_path("isdir")(target))) {
        os_fn("rename")(staging, target);
        return py::str(place);
    }
    std::string old = staging;  // where the old checkpoint is once swapped
    try {
        if (!exchange(staging, target)) {
            old = previous_of(target);
            if (orvanta::truthy(os_path("lexists")(old))) rmtree(old);
            os_fn("rename")(target, old);
            os_fn("rename")(staging, target);
        }
    } catch (...) {
        recover(target);
        undo();
        throw;
    }
    ::unlink(moved.c_str());  // the folders are in the new checkpoint
    rmtree(old, py::arg("ignore_errors") = true);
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

// What a path that should name a regular file names instead ("a symbolic
// link", "a directory"...); empty for a regular file.
inline std::string kind_of(mode_t mode) {
    if (S_ISREG(mode)) return "";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "a device";
}

// `path` opened for writing with `flags` (O_CREAT, O_TRUNC...), never through
// a link and only when it is a regular file: a link planted there would
// have the package write over the file it names. -1 with `refused` naming
// what the path is instead, or with errno set.
inline int open_regular(const std::string &path, int flags, std::string &refused) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        struct stat st;
        if ((err == ELOOP || err == EISDIR || err == ENXIO) && ::lstat(path.c_str(), &st) == 0)
            refused = kind_of(st.st_mode);
        errno = err;
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        refused = kind_of(st.st_mode);
        ::close(fd);
        return -1;
    }
    return fd;
}

// A Python binary file open for writing at `path` (created or truncated),
// refused with an OSError naming `path` when it is not a regular file.
inline py::object create_regular(const std::string &path) {
    std::string refused;
    int fd = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, refused);
    if (fd < 0) {
        int err = errno;
        py::object error = refused.empty()
                               ? py::reinterpret_borrow<py::object>(PyExc_OSError)(err, std::strerror(err), path)
                               : py::reinterpret_borrow<py::object>(PyExc_OSError)(
                                     "Cannot write '" + path + "': it is " + refused + ", not a regular file");
        PyErr_SetObject(PyExc_OSError, error.ptr());
        throw py::error_already_set();
    }
    return os_fn("fdopen")(fd, "wb");
}

// Spaces the skill lacks (a run that restored and saved again without ever
// connecting a simulator) are kept from the checkpoint at `previous`.
inline void write_spaces(const std::string &directory, py::handle skill, py::handle agent,
                         const std::string &previous) {
    py::object before = py::none();
    try {
        before = read_spaces(previous);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);  // damaged: the new record replaces it
    }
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
    py::object f = create_regular(orvanta::str(path));
    try {
        py::module_::import("pickle").attr("dump")(record, f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

// What `write_spaces` kept in `directory`; None when it holds nothing. A file
// that cannot be read back as such a record is refused, naming it.
inline py::object read_spaces(const std::string &directory) {
    py::object path = os_path("join")(directory, SPACES_FILE);
    if (!orvanta::truthy(os_path("isfile")(path))) return py::none();
    py::object f = py::module_::import("builtins").attr("open")(path, "rb");
    py::object record;
    std::string fault;
    py::object cause = py::none();
    try {
        record = py::module_::import("pickle").attr("load")(f);
    } catch (py::error_already_set &e) {
        f.attr("close")();
        orvanta::rethrow_unless_ordinary(e);
        fault = orvanta::type_name(e.value()) + ": " + orvanta::str(e.value());
        cause = e.value();
    }
    if (fault.empty()) f.attr("close")();
    if (fault.empty()) {
        bool shaped = PyDict_Check(record.ptr()) && record.contains("agent") && record.contains("nodes") &&
                      PyDict_Check(py::object(record["nodes"]).ptr());
        if (shaped) {
            for (py::handle node : py::object(record["nodes"]).attr("values")())
                if (!PyDict_Check(node.ptr())) shaped = false;
        }
        if (!shaped) fault = "it holds " + orvanta::type_name(record) + ", not the record of the skills' spaces";
    }
    if (fault.empty()) return record;
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
        "Cannot read the spaces kept by the checkpoint in '" + directory + "': '" + orvanta::str(path) +
        "' is damaged (" + fault + "). Train the skill again to rewrite it, or restore that file.");
    if (!cause.is_none()) PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
    PyErr_SetObject(PyExc_ValueError, error.ptr());
    throw py::error_already_set();
}

// Gives every node of `agent` that lacks a space the one its checkpoint keeps,
// and the agent its simulator sensor space, as a connected simulator would.
inline void restore_spaces(py::handle agent) {
    py::module_ sdk = py::module_::import("orvanta_core.agent");
    // A node without a sensor space of its own answers with the agent's: the
    // members of a set would pass for restored once the first node restored the
    // agent's (the whole team's) space. What each node lacks is looked at with
    // the agent's space set aside.
    struct lacking {
        py::object node;
        bool action, sensors;
    };
    std::vector<lacking> todo;
    py::object agent_space = agent.attr("get_sim_sensor_space")();
    agent.attr("set_sim_sensor_space")(py::none());
    try {
        for (py::handle node : agent.attr("get_nodes")()) {
            if (!py::isinstance(node, sdk.attr("SkillNode")) || orvanta::truthy(node.attr("is_controller")())) continue;
            bool no_action = node.attr("get_action_space")().is_none();
            bool no_sensors = node.attr("get_sim_sensor_space")().is_none();
            if (no_action || no_sensors)
                todo.push_back({py::reinterpret_borrow<py::object>(node), no_action, no_sensors});
        }
    } catch (...) {
        agent.attr("set_sim_sensor_space")(agent_space);
        throw;
    }
    agent.attr("set_sim_sensor_space")(agent_space);
    for (const lacking &entry : todo) {
        const py::object &node = entry.node;
        bool no_action = entry.action, no_sensors = entry.sensors;
        policy_place place = find_policy(node, false, py::none());
        if (place.owner.is_none()) place = find_policy(node, true, py::none());
        py::object record = read_spaces(place.directory.cast<std::string>());
        if (record.is_none()) continue;
        py::dict kept = record["nodes"].attr("get")(node.attr("get_name")(), py::dict());
        py::object sensors = kept.attr("get")("sim_sensor_space", py::none());
        py::object actions = kept.attr("get")("action_space", py::none());
        if (agent.attr("get_sim_sensor_space")().is_none() && !record["agent"].is_none())
            agent.attr("set_sim_sensor_space")(record["agent"]);
        if (no_sensors && !sensors.is_none()) node.attr("set_sim_sensor_space")(sensors);
        if (no_action && !actions.is_none()) node.attr("set_action_space")(actions);
    }
}

}  // namespace checkpoint_place
