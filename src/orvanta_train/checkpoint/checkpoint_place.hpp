// Where a skill's checkpoint lives, and how it gets there. The export, the
// restore of every skill trainer and the inference loader all ask `location`,
// so a second run reads exactly what the first one saved.
//
// The checkpoint, folder by folder: checkpoint_place.hpp (this file) writes,
// swaps, recovers and reads a place; checkpoint_save.cpp is a trainer's save
// (the spaces and the curriculum recorded with it, the messages of a halted
// run); checkpoint_curriculum.hpp is that record; checkpoint_holds.cpp checks
// and holds the places of a run.
//
// What a save writes: RLlib's entries and the package's records, staged in
// `.orvanta.saving` inside the place, then each given its name with one rename
// (the entry it replaces set aside in `.orvanta.replaced`), under the place's
// lock `.orvanta.lock` and the record `.orvanta.swap`. A kill at any moment
// leaves the old checkpoint or the new one whole: the next save, restore or
// hold of the place completes a swap whose new entries are all there, or
// rolls it back, and clears the staging, wherever the place is by then (the
// record names entries by what a copy keeps); one whose entries the record
// does not account for is refused and left as it is. A reader meanwhile
// reads one of the two whole and moves nothing. Entries the save does not
// write are the user's and are never moved, linked, copied or deleted; what
// the entries it replaces hold that the new ones lack joins them, or is kept
// in `orvanta_left_out`.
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
#include <sys/file.h>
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
// The package's own hidden entries (its lock, say) do not count.
inline bool empty_directory(const std::string &path) {
    if (!orvanta::truthy(os_path("isdir")(path))) return false;
    for (py::handle entry : os_fn("listdir")(path))
        if (orvanta::str(entry).rfind(".orvanta.", 0) != 0) return false;
    return true;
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

// The names in directory `path` but the package's own, sorted.
inline std::vector<std::string> entries(const std::string &path) {
    std::vector<std::string> found;
    for (py::handle entry : os_fn("listdir")(path))
        if (orvanta::str(entry).rfind(".orvanta.", 0) != 0) found.push_back(orvanta::str(entry));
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

inline std::string class_name(py::handle o) { return py::type::handle_of(o).attr("__name__").cast<std::string>(); }

// "[<skill class>][<skill name>" : the messages about a skill's checkpoint go on with "]".
inline std::string skill_prefix(py::handle skill) {
    return "[" + class_name(skill) + "][" + orvanta::str(skill.attr("get_name")());
}

inline py::str location(py::handle skill) {
    return location_of(skill.attr("get_checkpoint_directory")(), skill.attr("get_name")());
}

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

// --- the place's own entries ---------------------------------------------------------------

// A save writes the new checkpoint into a staging folder inside the place, then
// gives each entry it wrote (RLlib's files and the package's records, a
// handful) its place with one rename. Everything else in the place is the
// user's: a save never moves, links, copies or deletes it.
//
// The package's own hidden entries in the place, all named ".orvanta.<...>":
constexpr const char *LOCK_FILE = ".orvanta.lock";        // kept: the place's lock
constexpr const char *STAGING_DIR = ".orvanta.saving";    // the new entries, until the swap
constexpr const char *REPLACED_DIR = ".orvanta.replaced"; // the old entries, after the swap
constexpr const char *SWAP_FILE = ".orvanta.swap";        // the record of a swap under way
constexpr const char *SWAP_DRAFT = ".orvanta.swap-draft";

inline bool own_entry(const std::string &name) { return name.rfind(".orvanta.", 0) == 0; }

inline std::string in(const std::string &directory, const std::string &name) { return directory + "/" + name; }

[[noreturn]] inline void raise_errno(int err, const std::string &path) {
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

// Moves `from` to `to`, never over an entry already at `to` (rename(2) would
// replace a file there, or an empty folder).
inline int move_noreplace(const std::string &from, const std::string &to) {
#if defined(SYS_renameat2)
    constexpr unsigned RENAME_NOREPLACE_FLAG = 1u << 0;
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE_FLAG) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
#endif
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

inline void move_or_raise(const std::string &from, const std::string &to) {
    if (int err = move_noreplace(from, to)) raise_errno(err, to);
}

inline void remove_tree(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    py::module_::import("shutil").attr("rmtree")(path, py::arg("ignore_errors") = true);
}

// --- the place's lock ----------------------------------------------------------------------

// Ranges of the lock file, locked as open file description locks (like flock,
// they go with the process, whatever its pid namespace or host; unlike flock,
// a file can carry several). A save, and a recovery, hold SAVE for their whole
// run; a swap holds GATE and SWAP; a reader passes GATE and holds SWAP shared
// while it reads: a swap waits for the readers under way, and new readers wait
// for the swap instead of keeping it waiting.
//
// A lock file deleted (or replaced) by hand locks nothing for those who open
// the new one. Saves also exclude each other with a lock on the place's
// directory, which no file deleted in it lets go of; a swap locks the file it
// opened and the one the path names now, made again if need be; a reader
// checks after taking its lock, and after reading, that its file is still the
// one the path names, and reads again when it is not.
constexpr off_t SAVE_BYTE = 0, GATE_BYTE = 1, SWAP_BYTE = 2;

// Whether `fd` is the file `path` names.
inline bool names(int fd, const std::string &path) {
    struct stat ours, there;
    return ::fstat(fd, &ours) == 0 && ::lstat(path.c_str(), &there) == 0 && ours.st_dev == there.st_dev &&
           ours.st_ino == there.st_ino;
}

class place_lock {
  public:
    // The lock of the place `target`; a writer makes it when it is missing.
    place_lock(const std::string &target, bool writer) : target_(target), path_(in(target, LOCK_FILE)) {
        if (writer) {
            fd_ = open_writable();
        } else {
            fd_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        error_ = fd_ < 0 ? errno : 0;
    }
    ~place_lock() {
        for (int fd : more_) ::close(fd);
        if (fd_ >= 0) ::close(fd_);  // lets go of every range
        if (dir_fd_ >= 0) ::close(dir_fd_);
    }
    place_lock(const place_lock &) = delete;
    place_lock &operator=(const place_lock &) = delete;

    bool opened() const { return fd_ >= 0; }
    int error() const { return error_; }
    const std::string &path() const { return path_; }
    void require() const {
        if (fd_ < 0) raise_errno(error_, path_);
    }
    // Whether the file locked is the one the path names (it was not deleted or replaced).
    bool current() const { return names(fd_, path_); }

    // A save's or a recovery's: SAVE, and the place's directory.
    void take_save() {
        dir_fd_ = ::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Where directories take no flock (NFS emulates it with write locks), the file alone excludes.
        if (dir_fd_ >= 0 && ::flock(dir_fd_, LOCK_EX | LOCK_NB) != 0) {
            for (int err = errno; err == EWOULDBLOCK || err == EINTR;) {
                int rc;
                {
                    py::gil_scoped_release released;
                    rc = ::flock(dir_fd_, LOCK_EX);
                    err = rc == 0 ? 0 : errno;
                }
                if (rc == 0) break;
                if (err == EINTR && PyErr_CheckSignals() != 0) throw py::error_already_set();
            }
        }
        take(fd_, SAVE_BYTE, true);
    }

    // A swap's: GATE and SWAP on the file it opened and on the one the path
    // names now, made again when it was deleted.
    void take_swap() {
        take(fd_, GATE_BYTE, true);
        take(fd_, SWAP_BYTE, true);
        for (int last = fd_; !names(last, path_);) {
            last = open_writable();
            if (last < 0) raise_errno(errno, path_);
            more_.push_back(last);
            take(last, GATE_BYTE, true);
            take(last, SWAP_BYTE, true);
        }
    }
    void drop_swap() {
        for (int fd : more_) ::close(fd);
        more_.clear();
        drop(SWAP_BYTE);
        drop(GATE_BYTE);
        if (!there(path_)) {  // deleted meanwhile: readers lock again
            int fd = open_writable();
            if (fd >= 0) ::close(fd);
        }
    }

    // Waits for the range, shared or exclusive.
    void take(off_t byte, bool exclusive) { take(fd_, byte, exclusive); }
    void drop(off_t byte) {
        struct flock fl {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = byte;
        fl.l_len = 1;
        ::fcntl(fd_, F_OFD_SETLK, &fl);
    }

  private:
    static bool there(const std::string &path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }
    int open_writable() {
        std::string refused;
        int fd = open_regular(path_, O_RDWR | O_CREAT, refused);
        if (fd < 0 && !refused.empty())
            orvanta::raise(PyExc_OSError, "Cannot lock the checkpoint: '" + path_ + "' is " + refused +
                                              ", not a regular file. Remove it: the package keeps its lock there");
        return fd;
    }
    void take(int fd, off_t byte, bool exclusive) {
        struct flock fl {};
        fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = byte;
        fl.l_len = 1;
        // Free (the usual case): taken without letting go of the GIL, which
        // the threads of a Ray driver would keep for milliseconds.
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) raise_errno(errno, path_);
        for (;;) {
            int rc, err;
            {
                py::gil_scoped_release released;
                rc = ::fcntl(fd, F_OFD_SETLKW, &fl);
                err = errno;
            }
            if (rc == 0) return;
            if (err != EINTR) raise_errno(err, path_);
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }

    std::string target_, path_;
    int fd_ = -1, dir_fd_ = -1;
    std::vector<int> more_;  // the files a swap locked besides its own
    int error_ = 0;
};

// --- the record of a swap ------------------------------------------------------------------

// The record names each entry of the swap, the new save's and the one it
// replaces, by what goes with it wherever the place is copied, moved or
// restored: its kind, a file's size, the files of a folder that the save wrote
// with their sizes. Where each lies follows from the steps of the swap (an
// entry leaves the staging folder only for the place, and the place only for
// the folder of set-aside entries), and both folders carry the identifier of
// the save in their SAVE_MARK. Records of earlier versions name entries by
// inode, which only the place they were saved in keeps.
constexpr const char *SAVE_MARK = ".orvanta.save";

struct identity {
    bool present = false;
    long long dev = 0, ino = 0;
};
inline identity identity_of(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {true, static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino)};
}
inline bool is(const identity &a, const identity &b) {
    return a.present && b.present && a.dev == b.dev && a.ino == b.ino;
}

struct shape {
    std::string kind;                                     // "file", "folder", "link", "other"
    long long size = -1;                                  // a file's
    std::vector<std::pair<std::string, long long>> files;  // a folder's that the save wrote
};

// The shape of the entry at `path`; `skip`: files of a folder that are not
// the save's own (relative to the folder).
inline shape shape_of(const std::string &path, const std::vector<std::string> &skip = {}) {
    shape s;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return s;
    s.kind = S_ISREG(st.st_mode) ? "file" : S_ISDIR(st.st_mode) ? "folder" : S_ISLNK(st.st_mode) ? "link" : "other";
    if (S_ISREG(st.st_mode)) s.size = static_cast<long long>(st.st_size);
    if (!S_ISDIR(st.st_mode)) return s;
    for (py::handle level : os_fn("walk")(path)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(level);
        for (py::handle f : t[2]) {
            const std::string file = orvanta::str(os_path("join")(t[0], f));
            const std::string rel = orvanta::str(os_path("relpath")(file, path));
            struct stat fs;
            if (std::find(skip.begin(), skip.end(), rel) != skip.end() || ::lstat(file.c_str(), &fs) != 0 ||
                !S_ISREG(fs.st_mode))
                continue;
            s.files.emplace_back(rel, static_cast<long long>(fs.st_size));
        }
    }
    std::sort(s.files.begin(), s.files.end());
    return s;
}

// Whether the entry at `path` is one of shape `s` (a folder may hold more).
inline bool fits(const shape &s, const std::string &path) {
    const shape now = shape_of(path);
    if (now.kind != s.kind || now.size != s.size) return false;
    for (const auto &f : s.files)
        if (!std::binary_search(now.files.begin(), now.files.end(), f)) return false;
    return true;
}

struct swap_entry {
    std::string name;
    bool had_old = false;  // the save replaces an entry of that name
    shape fresh, old;      // the new save's entry; the one it replaces
    identity fresh_inode, old_inode;  // in an earlier version's record
};
struct swap_record {
    int format = 2;        // 1: an earlier version's, by inode
    std::string save;      // the save's identifier, in SAVE_MARK of its folders
    bool forward = true;   // false: the swap failed and goes back
    std::vector<swap_entry> entries;
};

// `text` as the whole content of the regular file `path`.
inline void write_text(const std::string &path, const std::string &text) {
    std::string refused;
    int fd = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, refused);
    if (fd < 0) raise_errno(refused.empty() ? errno : EEXIST, path);
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            raise_errno(err, path);
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// The identifier of the save a folder of the swap belongs to; empty when it has none.
inline std::string mark_of(const std::string &folder) {
    std::FILE *f = std::fopen(in(folder, SAVE_MARK).c_str(), "r");
    if (!f) return "";
    char buffer[64] = {};
    size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    return std::string(buffer, n);
}

inline py::object shape_json(const shape &s) {
    py::dict out;
    out["kind"] = s.kind;
    if (s.kind == "file") out["size"] = s.size;
    if (s.kind == "folder") {
        py::list files;
        for (const auto &f : s.files) files.append(py::make_tuple(f.first, f.second));
        out["files"] = files;
    }
    return out;
}
inline shape shape_from(py::handle j) {
    shape s;
    s.kind = j["kind"].cast<std::string>();
    if (s.kind == "file") s.size = j["size"].cast<long long>();
    if (s.kind == "folder")
        for (py::handle f : j["files"]) {
            py::tuple pair = py::tuple(py::reinterpret_borrow<py::object>(f));
            s.files.emplace_back(pair[0].cast<std::string>(), pair[1].cast<long long>());
        }
    std::sort(s.files.begin(), s.files.end());
    return s;
}

// Written whole under a draft name, then renamed: a record is never half there.
inline void write_record(const std::string &target, const swap_record &record) {
    py::list entries;
    for (const swap_entry &e : record.entries) {
        py::dict item;
        item["name"] = e.name;
        item["fresh"] = shape_json(e.fresh);
        item["old"] = e.had_old ? shape_json(e.old) : py::object(py::none());
        entries.append(item);
    }
    py::dict content;
    content["format"] = 2;
    content["save"] = record.save;
    content["direction"] = record.forward ? "forward" : "back";
    content["entries"] = entries;
    const std::string draft = in(target, SWAP_DRAFT);
    write_text(draft, py::module_::import("json").attr("dumps")(content).cast<std::string>());
    if (::rename(draft.c_str(), in(target, SWAP_FILE).c_str()) != 0) raise_errno(errno, in(target, SWAP_FILE));
}

// The record of a swap in `target`; false when there is none.
inline bool read_record(const std::string &target, swap_record &record) {
    const std::string path = in(target, SWAP_FILE);
    if (!identity_of(path).present) return false;
    try {
        py::object content = load_json(py::str(path));
        record.forward = content["direction"].cast<std::string>() == "forward";
        record.format = PyDict_Check(content.ptr()) && content.contains("format") ? content["format"].cast<int>() : 1;
        if (record.format != 1 && record.format != 2)
            throw py::value_error("format " + std::to_string(record.format) + ", of a later version");
        if (record.format == 2) record.save = content["save"].cast<std::string>();
        for (py::handle item : content["entries"]) {
            swap_entry entry;
            if (record.format == 2) {
                entry.name = item["name"].cast<std::string>();
                entry.fresh = shape_from(item["fresh"]);
                entry.had_old = !py::object(item["old"]).is_none();
                if (entry.had_old) entry.old = shape_from(item["old"]);
            } else {
                py::list e = py::reinterpret_borrow<py::list>(item);
                entry.name = e[0].cast<std::string>();
                py::tuple fresh = py::tuple(e[1]);
                entry.fresh_inode = {true, fresh[0].cast<long long>(), fresh[1].cast<long long>()};
                if (!py::object(e[2]).is_none()) {
                    py::tuple old = py::tuple(e[2]);
                    entry.old_inode = {true, old[0].cast<long long>(), old[1].cast<long long>()};
                    entry.had_old = true;
                }
            }
            if (entry.name.empty() || entry.name.find('/') != std::string::npos || own_entry(entry.name))
                throw py::value_error("not an entry of the checkpoint: " + entry.name);
            record.entries.push_back(entry);
        }
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        orvanta::raise(PyExc_ValueError, "Cannot read the record of a save cut short in '" + path + "' (" +
                                             orvanta::type_name(e.value()) + ": " + orvanta::str(e.value()) +
                                             "). Remove it, and check the checkpoint's files in '" + target + "'");
    } catch (const py::cast_error &e) {
        orvanta::raise(PyExc_ValueError, "Cannot read the record of a save cut short in '" + path + "' (" +
                                             e.what() + "). Remove it, and check the checkpoint's files in '" +
                                             target + "'");
    }
    return true;
}

// Where the entries of a swap lie now: each new one (empty: lost) and the one
// it replaced (empty: none, or lost); `why` says what the place holds that the
// record does not account for, when it does.
struct whereabouts {
    std::vector<std::string> fresh, old;
    bool forward = true;  // the swap can still end with the new checkpoint whole
    bool back = true;     // ... or with the old one
    std::string why;
};

inline whereabouts locate(const std::string &target, const swap_record &record) {
    whereabouts w;
    const std::string staging = in(target, STAGING_DIR), replaced = in(target, REPLACED_DIR);
    if (record.format == 2) {
        // The set-aside folder of a swap cut short before it was marked holds nothing.
        const bool bare = orvanta::truthy(os_path("isdir")(replaced)) && entries(replaced).empty() &&
                          !identity_of(in(replaced, SAVE_MARK)).present;
        for (const std::string &folder : {staging, replaced})
            if (identity_of(folder).present && mark_of(folder) != record.save && !(folder == replaced && bare)) {
                w.why = "'" + folder + "' belongs to another save than the record '" + in(target, SWAP_FILE) + "'";
                return w;
            }
    }
    for (const swap_entry &e : record.entries) {
        const std::string staged = in(staging, e.name), aside = in(replaced, e.name), placed = in(target, e.name);
        std::string fresh, old;
        if (record.format == 1) {
            const identity now = identity_of(placed);
            fresh = is(now, e.fresh_inode) ? placed : is(identity_of(staged), e.fresh_inode) ? staged : "";
            old = is(now, e.old_inode) ? placed : is(identity_of(aside), e.old_inode) ? aside : "";
            if (now.present && fresh != placed && old != placed) {
                w.why = "'" + placed + "' is neither the entry that save wrote nor the one it replaced (its record, "
                        "of an earlier version, names them by inode, which only the place they were saved in keeps)";
                return w;
            }
        } else {
            const bool is_staged = identity_of(staged).present, is_placed = identity_of(placed).present,
                       is_aside = identity_of(aside).present;
            const std::string unlisted = is_staged && is_placed && (is_aside || !e.had_old) ? placed
                                         : is_aside && !e.had_old                            ? aside
                                                                                             : "";
            if (!unlisted.empty()) {
                w.why = "'" + unlisted + "' is an entry its record does not list";
                return w;
            }
            fresh = is_staged ? staged : is_placed ? placed : "";
            old = is_staged && is_placed ? placed : is_aside ? aside : "";
            for (const auto &[at, expected, what] : {std::make_tuple(fresh, &e.fresh, "that save wrote"),
                                                     std::make_tuple(old, &e.old, "it replaced")})
                if (!at.empty() && !fits(*expected, at)) {
                    w.why = "'" + at + "' is not the entry " + what + " (its kind, size or files differ)";
                    return w;
                }
        }
        if (fresh.empty()) w.forward = false;
        if (e.had_old && old.empty()) w.back = false;
        w.fresh.push_back(fresh);
        w.old.push_back(old);
    }
    if (!record.forward) w.forward = false;
    if (!w.forward && !w.back) w.why = "neither every entry that save wrote nor every one it replaced is there";
    return w;
}

// Why a place holding what a record of a swap does not account for is left
// as it is, and what to do.
inline std::string undecided(const std::string &target, const std::string &why) {
    return "Cannot tell which checkpoint '" + target + "' holds: a save was cut short there, and " + why +
           ". Nothing was changed. Let a training run or a save on the machine that wrote it recover the place "
           "where it was saved, or restore the place from a copy taken while no save ran; or, once the entries "
           "you want are in place (the new ones are in '" + STAGING_DIR + "', those they replace in '" +
           REPLACED_DIR + "'), remove '" + in(target, SWAP_FILE) + "'";
}

// Each new entry into the place, the one it replaces set aside; entries
// already swapped are passed over, so a swap cut short goes on from where it was.
inline void run_forward(const std::string &target, const swap_record &record, const whereabouts &w) {
    const std::string staging = in(target, STAGING_DIR), replaced = in(target, REPLACED_DIR);
    if (::mkdir(replaced.c_str(), 0755) != 0 && errno != EEXIST) raise_errno(errno, replaced);
    if (!record.save.empty() && mark_of(replaced) != record.save) write_text(in(replaced, SAVE_MARK), record.save);
    for (size_t i = 0; i < record.entries.size(); ++i) {
        const std::string place = in(target, record.entries[i].name);
        if (w.fresh[i] == place) continue;
        if (w.old[i] == place) move_or_raise(place, in(replaced, record.entries[i].name));
        move_or_raise(w.fresh[i], place);
    }
}

// Each new entry back into the staging folder, the old one into its place.
inline void run_back(const std::string &target, const swap_record &record, const whereabouts &w) {
    const std::string staging = in(target, STAGING_DIR), replaced = in(target, REPLACED_DIR);
    for (size_t i = record.entries.size(); i-- > 0;) {
        const std::string place = in(target, record.entries[i].name);
        if (w.fresh[i] == place) move_or_raise(place, in(staging, record.entries[i].name));
        if (!w.old[i].empty() && w.old[i] != place) move_or_raise(w.old[i], place);
    }
}

// --- what the swap set aside ---------------------------------------------------------------

// Where a save keeps what it set aside and cannot place (a dropped policy's
// folder, say): a folder of the place's that no save writes.
constexpr const char *LEFT_OUT_DIR = "orvanta_left_out";

// The first of "<path>.<tag>", "<path>.<tag>-2"... that names nothing.
inline std::string free_name(const std::string &path, const std::string &tag = "recovered") {
    std::string candidate = path + "." + tag;
    for (int k = 2; identity_of(candidate).present; ++k) candidate = path + "." + tag + "-" + std::to_string(k);
    return candidate;
}

// `from` moved to LEFT_OUT_DIR/`rel` in the place; the path it has there
// (relative to that folder), or `from` itself when it could not be moved.
inline std::string leave_out(const std::string &target, const std::string &from, const std::string &rel) {
    const std::string kept = in(target, LEFT_OUT_DIR);
    std::string to = in(kept, rel);
    os_fn("makedirs")(os_path("dirname")(to), py::arg("exist_ok") = true);
    if (identity_of(to).present) to = free_name(to, "earlier");
    if (move_noreplace(from, to) != 0) return from;
    return orvanta::str(os_path("relpath")(to, kept));
}

// After a swap went forward: what the folders it set aside hold that the new
// ones lack (a file written into "policies" after the save had linked that
// folder's files, say) joins the new folder, and a file of the user's given
// a new content by a rename there meanwhile (an ONNX export) replaces the
// older link; what cannot join (the folder of a policy the new checkpoint no
// longer has, a folder where the save wrote a file) is left out into
// LEFT_OUT_DIR, named in `left`. Only the old checkpoint's own files, replaced
// by the new ones, stay behind to be deleted.
inline void keep_set_aside(const std::string &target, const swap_record &record, std::vector<std::string> &left,
                           std::vector<std::string> *joined = nullptr) {
    const std::string replaced = in(target, REPLACED_DIR);
    const std::vector<std::string> had = policy_ids(replaced);
    std::function<void(const swap_entry &, const std::string &)> walk = [&](const swap_entry &e,
                                                                            const std::string &rel) {
        for (py::handle entry : os_fn("listdir")(in(replaced, rel))) {
            const std::string name = orvanta::str(entry), r = in(rel, name);
            const std::string from = in(replaced, r), to = in(target, r);
            struct stat f, t;
            if (::lstat(from.c_str(), &f) != 0) continue;
            const bool there = ::lstat(to.c_str(), &t) == 0;
            if (S_ISDIR(f.st_mode) && there && S_ISDIR(t.st_mode)) {
                walk(e, r);
            } else if (S_ISDIR(f.st_mode) && (there || ((rel == "policies" || rel == "learner/module_state") &&
                                                        std::find(had.begin(), had.end(), name) != had.end()))) {
                left.push_back(leave_out(target, from, r));
            } else if (!there) {
                if (move_noreplace(from, to) != 0) left.push_back(leave_out(target, from, r));
                else if (joined) joined->push_back(r);
            } else if (record.format == 2 && !S_ISDIR(t.st_mode) && f.st_ino != t.st_ino &&
                       std::none_of(e.fresh.files.begin(), e.fresh.files.end(),
                                    [&](const auto &own) { return own.first == r.substr(e.name.size() + 1); }) &&
                       (f.st_mtim.tv_sec > t.st_mtim.tv_sec ||
                        (f.st_mtim.tv_sec == t.st_mtim.tv_sec && f.st_mtim.tv_nsec > t.st_mtim.tv_nsec))) {
                ::rename(from.c_str(), to.c_str());  // not the save's own, and newer than the one carried
            }
        }
    };
    for (const swap_entry &e : record.entries) {
        struct stat old_st, new_st;
        if (::lstat(in(replaced, e.name).c_str(), &old_st) == 0 && S_ISDIR(old_st.st_mode) &&
            ::lstat(in(target, e.name).c_str(), &new_st) == 0 && S_ISDIR(new_st.st_mode))
            walk(e, e.name);
    }
}

// After a swap went back: a file written into one of its new folders while it
// was in place, which the save did not write, joins the old folder.
inline void keep_staged(const std::string &target, const swap_record &record, std::vector<std::string> &left) {
    const std::string staging = in(target, STAGING_DIR);
    for (const swap_entry &e : record.entries) {
        const std::string top = in(staging, e.name);
        if (record.format != 2 || e.fresh.kind != "folder" || !orvanta::truthy(os_path("isdir")(top)) ||
            orvanta::truthy(os_path("islink")(top)))
            continue;
        for (py::handle level : os_fn("walk")(top)) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(level);
            for (py::handle f : t[2]) {
                const std::string from = orvanta::str(os_path("join")(t[0], f));
                const std::string rel = orvanta::str(os_path("relpath")(from, top));
                const auto saved = std::find_if(e.fresh.files.begin(), e.fresh.files.end(),
                                                [&](const auto &file) { return file.first == rel; });
                const std::string to = in(in(target, e.name), rel);
                if (saved != e.fresh.files.end() || identity_of(to).present) continue;
                try {
                    os_fn("makedirs")(os_path("dirname")(to), py::arg("exist_ok") = true);
                } catch (py::error_already_set &err) {
                    orvanta::rethrow_unless_ordinary(err);
                }
                if (move_noreplace(from, to) != 0) left.push_back(leave_out(target, from, in(e.name, rel)));
            }
        }
    }
}

// The swap's record and folders go once the place holds one checkpoint whole.
inline void finish_swap(const std::string &target) {
    ::unlink(in(target, SWAP_FILE).c_str());
    remove_tree(in(target, REPLACED_DIR));
    remove_tree(in(target, STAGING_DIR));
}

// --- leftovers of earlier versions ---------------------------------------------------------

inline std::string sibling(const std::string &target, const std::string &tag) {
    py::object parent = os_path("dirname")(target);
    py::object base = os_path("basename")(target);
    return py::str(os_path("join")(parent, "." + orvanta::str(base) + "." + tag)).cast<std::string>();
}

// Earlier versions replaced the checkpoint whole through these siblings, and
// carried the user's folders into the new one, listing them in a record.
inline std::string previous_of(const std::string &target) { return sibling(target, "previous"); }
inline std::string staging_of(const std::string &target, long pid) {
    return sibling(target, "saving-" + std::to_string(pid));
}
inline std::string moves_of(const std::string &target, long pid) {
    return sibling(target, "carrying-" + std::to_string(pid));
}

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

// The pid in the name of a save's sibling "<prefix><pid>"; 0 when it is none.
inline long sibling_pid(const std::string &entry, const std::string &prefix) {
    if (entry.compare(0, prefix.size(), prefix) != 0) return 0;
    try {
        return std::stol(entry.substr(prefix.size()));
    } catch (const std::exception &) {
        return 0;
    }
}

// An earlier version's save cut short between its two renames left the whole
// old checkpoint aside and none in place.
inline void take_back_previous(const std::string &target) {
    const std::string previous = previous_of(target);
    if (identity_of(target).present || !orvanta::truthy(os_path("isdir")(previous))) return;
    ::rename(previous.c_str(), target.c_str());  // another process may have done it meanwhile
}

// The entries beside `target` that an earlier version's saves left: their
// staging siblings ".<name>.saving-<pid>" and records ".<name>.carrying-<pid>".
inline std::vector<std::string> earlier_siblings(const std::string &target) {
    std::vector<std::string> names;
    py::object parent = os_path("dirname")(target);
    if (!orvanta::truthy(os_path("isdir")(parent))) return names;
    const std::string base = orvanta::str(os_path("basename")(target));
    const std::string carrying = "." + base + ".carrying-", saving = "." + base + ".saving-";
    for (py::handle entry : os_fn("listdir")(parent)) {
        std::string e = orvanta::str(entry);
        if (e.compare(0, carrying.size(), carrying) == 0 || e.compare(0, saving.size(), saving) == 0)
            names.push_back(e);
    }
    return names;
}

// Puts back into the place each folder an earlier version's save cut short had
// moved into its staging sibling; one whose name the user has taken again
// meanwhile comes back beside it, as "<name>.recovered". Nothing there is
// deleted while it holds a folder of the user's. Lines for the log in `said`.
inline void put_back_earlier(const std::string &target, std::vector<std::string> &said) {
    const std::vector<std::string> names = earlier_siblings(target);
    if (names.empty()) return;
    py::object parent = os_path("dirname")(target);
    const std::string base = orvanta::str(os_path("basename")(target));
    const std::string carrying = "." + base + ".carrying-", saving = "." + base + ".saving-";
    for (const std::string &e : names) {
        long pid = sibling_pid(e, carrying);
        if (pid <= 0) continue;
        const std::string staging = staging_of(target, pid), record = moves_of(target, pid);
        bool whole = true;
        for (const std::string &rel : recorded_moves(record)) {
            const std::string from = in(staging, rel);
            if (!identity_of(from).present) continue;  // put back already, or never moved
            std::string to = in(target, rel);
            if (identity_of(to).present) to = free_name(to);
            os_fn("makedirs")(os_path("dirname")(to), py::arg("exist_ok") = true);
            if (move_noreplace(from, to) != 0) {
                whole = false;
                said.push_back("The folder '" + rel + "' that an interrupted save left in '" + staging +
                               "' could not be put back into '" + target + "': " + std::strerror(errno) +
                               "; it stays there");
                continue;
            }
            if (to != in(target, rel))
                said.push_back("The folder '" + rel + "' that an interrupted save had set aside is back in '" +
                               target + "' as '" + orvanta::str(os_path("relpath")(to, target)) +
                               "': a new '" + rel + "' had taken its name");
        }
        if (!whole) continue;
        ::unlink(record.c_str());
    }
    // A staging sibling without its record holds nothing of the user's (a
    // file there is a link or a copy of one still in the checkpoint).
    for (const std::string &e : names) {
        long pid = sibling_pid(e, saving);
        if (pid > 0 && !identity_of(moves_of(target, pid)).present)
            remove_tree(py::str(os_path("join")(parent, e)).cast<std::string>());
    }
}

// --- recovery ------------------------------------------------------------------------------

inline void log_lines(const std::vector<std::string> &said) {
    if (said.empty()) return;
    py::object logger = py::module_::import("logging").attr("getLogger")("orvanta_train.trainer.tutor_core");
    for (const std::string &line : said) logger.attr("warning")(line);
}

inline std::string joined(const std::vector<std::string> &paths) {
    std::string out;
    for (const std::string &p : paths) out += (out.empty() ? "" : ", ") + p;
    return out;
}

// With SAVE held: ends a swap whose save was cut short (forward when every new
// entry is there, else back), clears the staging a save cut short before its
// swap left, and puts back what earlier versions' saves had set aside. A place
// whose entries its record does not account for is refused, changed in nothing.
inline void recover_held(const std::string &target, place_lock &lock) {
    swap_record record;
    std::vector<std::string> said;
    if (read_record(target, record)) {
        const whereabouts w = locate(target, record);
        if (!w.why.empty()) orvanta::raise(PyExc_RuntimeError, undecided(target, w.why));
        lock.take_swap();
        std::vector<std::string> left;
        try {
            if (w.forward) {
                run_forward(target, record, w);
                keep_set_aside(target, record, left);
            } else {
                if (record.forward) {
                    record.forward = false;
                    write_record(target, record);
                }
                run_back(target, record, w);
                keep_staged(target, record, left);
            }
        } catch (...) {
            lock.drop_swap();
            throw;
        }
        ::unlink(in(target, SWAP_FILE).c_str());
        lock.drop_swap();
        if (!left.empty())
            said.push_back("A save cut short in '" + target + "' had set aside what the checkpoint there no longer "
                           "holds; kept in '" + in(target, LEFT_OUT_DIR) + "': " + joined(left));
    }
    finish_swap(target);
    ::unlink(in(target, SWAP_DRAFT).c_str());
    put_back_earlier(target, said);
    log_lines(said);
}

// What a save cut short left in the place `target` is taken back to one whole
// checkpoint, once no save is running there (the place's lock says so, never a
// pid). For the trainers' restore; a loader reads through `read_whole`.
inline void recover(const std::string &target) {
    take_back_previous(target);
    if (!orvanta::truthy(os_path("isdir")(target))) return;
    bool own = false;
    for (const char *name : {SWAP_FILE, SWAP_DRAFT, STAGING_DIR, REPLACED_DIR})
        if (identity_of(in(target, name)).present) own = true;
    if (!own && earlier_siblings(target).empty()) return;
    place_lock lock(target, true);
    if (!lock.opened()) return;  // a place this process cannot write: left to a process that can
    lock.take_save();
    recover_held(target, lock);
}

// --- reading beside a save -----------------------------------------------------------------

// `read` run on the checkpoint in `target` as it is, or, when a save was cut
// short there, on a folder of links to the entries of the checkpoint its swap
// leads to, wherever they lie now: one checkpoint whole, and nothing moved. A
// place whose entries the record does not account for holds no checkpoint
// that can be shown whole.
inline py::object read_as_saved(const std::string &target, const std::function<py::object(const std::string &)> &read) {
    swap_record record;
    if (!read_record(target, record)) return read(target);
    const whereabouts w = locate(target, record);
    if (!w.why.empty()) orvanta::raise(PyExc_FileNotFoundError, undecided(target, w.why));
    std::string view = py::module_::import("tempfile").attr("mkdtemp")(py::arg("prefix") = "orvanta-checkpoint-")
                           .cast<std::string>();
    py::object out;
    try {
        for (size_t i = 0; i < record.entries.size(); ++i) {
            const std::string &at = w.forward ? w.fresh[i] : w.old[i];
            if (!at.empty()) os_fn("symlink")(at, in(view, record.entries[i].name));
        }
        out = read(view);
    } catch (...) {
        remove_tree(view);
        throw;
    }
    remove_tree(view);
    return out;
}

// Runs `read` on the checkpoint in `target` as a save left it whole: a swap
// under way is waited for, and one whose save was cut short is read where its
// entries lie now. Moves nothing, deletes nothing in the place.
inline py::object read_whole(const std::string &target, const std::function<py::object(const std::string &)> &read) {
    for (int waited = 0;;) {
        place_lock lock(target, false);
        if (lock.opened()) {
            lock.take(GATE_BYTE, false);
            lock.take(SWAP_BYTE, false);
            lock.drop(GATE_BYTE);
            if (!lock.current()) continue;  // deleted or replaced: a swap locks the new one
        } else if (lock.error() == ENOENT && identity_of(in(target, SWAP_FILE)).present && waited++ < 40) {
            // No lock but a record: its lock was deleted while a save swaps
            // (it makes the lock again when it ends), or the save was cut short.
            py::module_::import("time").attr("sleep")(0.05);
            continue;
        }
        // The lock lost meanwhile (deleted, replaced, or made by a save that
        // started): what was read may be half a swap's, and is read again.
        auto lost = [&] {
            return lock.opened() ? !lock.current() : lock.error() == ENOENT && identity_of(lock.path()).present;
        };
        try {
            py::object out = read_as_saved(target, read);
            if (!lost()) return out;
        } catch (py::error_already_set &e) {
            orvanta::rethrow_unless_ordinary(e);
            if (!lost()) throw;
        }
    }
}

// --- the save ------------------------------------------------------------------------------

// Paths, relative to the checkpoint, of the files inside the entries a save
// writes that it carried over from the old checkpoint, and those it left out.
struct carried_files {
    std::vector<std::string> carried;
    std::vector<std::string> left;
    std::vector<std::string> left_out;  // where the save kept them, in LEFT_OUT_DIR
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

// What an entry is, for a message: "a directory", "a symbolic link", "a file"...
inline std::string kind_named(mode_t mode) {
    if (S_ISREG(mode)) return "a file";
    return kind_of(mode);
}

// Each entry the save wrote must replace an entry of the same kind: a folder
// of the user's named like a file the checkpoint keeps (or a file, or a link,
// named like one of its folders) stops the save before the place changes.
inline void refuse_taken_names(const std::string &target, const std::string &staging,
                               const std::vector<std::string> &written) {
    for (const std::string &name : written) {
        struct stat old_st, new_st;
        if (::lstat(in(target, name).c_str(), &old_st) != 0 || ::lstat(in(staging, name).c_str(), &new_st) != 0)
            continue;
        const bool same_kind = !S_ISLNK(old_st.st_mode) && S_ISDIR(old_st.st_mode) == S_ISDIR(new_st.st_mode);
        if (same_kind) continue;
        PyObject *type = S_ISLNK(old_st.st_mode)    ? PyExc_FileExistsError
                         : S_ISDIR(old_st.st_mode) ? PyExc_IsADirectoryError
                                                   : PyExc_NotADirectoryError;
        orvanta::raise(type, "'" + in(target, name) + "' is " + kind_named(old_st.st_mode) +
                                 " of the user's where the checkpoint keeps its " +
                                 (S_ISDIR(new_st.st_mode) ? "folder" : "file") + " '" + name +
                                 "'; rename it or move it out of '" + target + "', and the next save goes ahead");
    }
}

// Inside the entries the save wrote (RLlib's folders "policies", "learner"):
// every file of the old entry that the new one lacks (an ONNX model beside its
// policy, a note of the user's) is linked into the new one, so a save never
// loses it; only what the save wrote at the same path replaces the old. The
// one exception is the folder of a policy, or of its learner module, that the
// old checkpoint had and the new one no longer has (a dropped policy's state
// would be read as a policy again; a module's is stale weights): its files are
// left out and reported.
inline carried_files carry_inside(const std::string &target, const std::string &staging,
                                  const std::vector<std::string> &written) {
    carried_files out;
    const std::vector<std::string> had = policy_ids(target);
    py::object join = os_path("join");
    py::object lexists = os_path("lexists");
    py::object islink = os_path("islink");
    py::object isdir = os_path("isdir");
    for (const std::string &top : written) {
        const std::string old_top = in(target, top);
        if (!orvanta::truthy(isdir(old_top)) || orvanta::truthy(islink(old_top)) ||
            !orvanta::truthy(isdir(in(staging, top))))
            continue;
        for (py::handle level : os_fn("walk")(old_top)) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(level);
            const std::string root = orvanta::str(t[0]);
            const std::string rel = orvanta::str(os_path("relpath")(root, target));
            py::list dirs = py::reinterpret_borrow<py::list>(t[1]);
            py::list descend;
            for (py::handle d : dirs) {
                const std::string name = orvanta::str(d);
                const std::string r = rel + "/" + name;
                const std::string from = orvanta::str(join(root, name));
                const std::string to = in(staging, r);
                if ((rel == "policies" || rel == "learner/module_state") && !orvanta::truthy(isdir(to)) &&
                    std::find(had.begin(), had.end(), name) != had.end()) {
                    for (py::handle inner : os_fn("walk")(from)) {
                        py::tuple u = py::reinterpret_borrow<py::tuple>(inner);
                        for (py::handle f : u[2])
                            out.left.push_back(orvanta::str(os_path("relpath")(join(u[0], f), target)));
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
                const std::string r = rel + "/" + orvanta::str(f);
                const std::string to = in(staging, r);
                if (orvanta::truthy(lexists(to))) continue;  // the save wrote it
                carry_entry(orvanta::str(join(root, f)), to);
                out.carried.push_back(r);
            }
        }
    }
    return out;
}

// Gives each entry the save staged its place, under the record of the swap:
// a save cut short at any moment leaves the old checkpoint or the new one
// whole, which the next save or restore completes, and a reader beside it
// reads one of the two. A swap that fails goes back, leaving the old one.
inline void swap_in(const std::string &target, const std::vector<std::string> &written, place_lock &lock,
                    carried_files &kept) {
    const std::string staging = in(target, STAGING_DIR);
    swap_record record;
    record.save = os_fn("urandom")(8).attr("hex")().cast<std::string>();
    whereabouts w;
    for (const std::string &name : written) {
        swap_entry e;
        e.name = name;
        std::vector<std::string> linked;  // the old entry's files carried into it: not the save's own
        for (const std::string &path : kept.carried)
            if (path.rfind(name + "/", 0) == 0) linked.push_back(path.substr(name.size() + 1));
        e.fresh = shape_of(in(staging, name), linked);
        e.had_old = identity_of(in(target, name)).present;
        if (e.had_old) {
            e.old = shape_of(in(target, name));
            e.old.files.clear();  // the user may add files to it, or delete some, meanwhile
        }
        record.entries.push_back(e);
        w.fresh.push_back(in(staging, name));
        w.old.push_back(e.had_old ? in(target, name) : "");
    }
    write_text(in(staging, SAVE_MARK), record.save);
    lock.take_swap();
    try {
        write_record(target, record);
    } catch (...) {
        ::unlink(in(target, SWAP_DRAFT).c_str());
        lock.drop_swap();
        throw;
    }
    try {
        run_forward(target, record, w);
        keep_set_aside(target, record, kept.left_out, &kept.carried);
    } catch (...) {
        try {
            record.forward = false;
            write_record(target, record);
            const whereabouts now = locate(target, record);
            if (now.why.empty() && now.back) {
                run_back(target, record, now);
                keep_staged(target, record, kept.left_out);
                ::unlink(in(target, SWAP_FILE).c_str());
            }
        } catch (py::error_already_set &) {
            // The record stays: the next save or restore ends the swap.
        }
        lock.drop_swap();
        throw;
    }
    ::unlink(in(target, SWAP_FILE).c_str());
    lock.drop_swap();
}

// Saves `algo` into the place `place` (a link is followed: the directory it
// names is the place): RLlib writes the new checkpoint into the staging
// folder, `complete` adds the package's records to it, and its entries then
// replace the old checkpoint's of the same names. Entries it does not write
// are never touched. Returns `place`.
inline py::str save(py::handle algo, const std::string &place,
                    const std::function<void(const std::string &)> &complete = {},
                    carried_files *carried = nullptr) {
    const std::string target = orvanta::truthy(os_path("islink")(place))
                                   ? py::str(os_path("realpath")(place)).cast<std::string>()
                                   : place;
    if (orvanta::truthy(os_path("exists")(target)) && !orvanta::truthy(os_path("isdir")(target)))
        orvanta::raise(PyExc_NotADirectoryError,
                       "Cannot save the checkpoint: '" + target + "' exists and is not a directory");
    take_back_previous(target);
    const bool made = !identity_of(target).present;
    os_fn("makedirs")(target, py::arg("exist_ok") = true);
    place_lock lock(target, true);
    lock.require();
    lock.take_save();  // a save of another process into this place ends first
    recover_held(target, lock);
    // An earlier version's save cut short after its swap left the checkpoint
    // it replaced beside the place, which now holds a newer one whole.
    const std::string previous = previous_of(target);
    if (holds_checkpoint(target) && orvanta::truthy(os_path("isdir")(previous)) &&
        !orvanta::truthy(os_path("islink")(previous))) {
        remove_tree(previous);
        log_lines({"Removed '" + previous + "', the checkpoint an earlier version's save cut short had set aside: '" +
                   target + "' holds a newer one whole"});
    }

    const std::string staging = in(target, STAGING_DIR);
    std::vector<std::string> written;
    try {
        algo.attr("save")(py::arg("checkpoint_dir") = staging);
        if (complete) complete(staging);
        for (py::handle entry : os_fn("listdir")(staging))
            if (!own_entry(orvanta::str(entry))) written.push_back(orvanta::str(entry));
        std::sort(written.begin(), written.end());
        refuse_taken_names(target, staging, written);
        carried_files kept = carry_inside(target, staging, written);
        swap_in(target, written, lock, kept);
        if (carried) *carried = std::move(kept);
    } catch (...) {
        if (!identity_of(in(target, SWAP_FILE)).present) {  // else the record leads the next save or restore
            remove_tree(in(target, REPLACED_DIR));
            remove_tree(staging);
        }
        if (made) {  // a first save that failed leaves no place behind
            ::unlink(lock.path().c_str());
            ::rmdir(target.c_str());
        }
        throw;
    }
    remove_tree(in(target, REPLACED_DIR));
    remove_tree(staging);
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
        // Read as a loader reads, beside a save that may be running.
        py::object record = read_whole(place.directory.cast<std::string>(),
                                       [](const std::string &d) { return read_spaces(d); });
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
