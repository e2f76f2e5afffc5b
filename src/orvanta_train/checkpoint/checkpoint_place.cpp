// The place of a skill's checkpoint and its entries (see checkpoint_place.hpp).
#include <cerrno>
#include <fcntl.h>
#include <algorithm>
#include <string>
#include <vector>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "checkpoint_place.hpp"

namespace checkpoint_place {

namespace {

// D with its trailing separators dropped ("/" itself stays).
py::object strip_trailing(py::object d) {
    // Both the platform's separator and, where it has one, the alternate separator are stripped,
    // so "runs\walk\" on Windows loses its trailing separator too.
    py::object stripped = d.attr("rstrip")(os_fn("sep"));
    py::object alt = py::module_::import("os").attr("altsep");
    if (!alt.is_none()) stripped = stripped.attr("rstrip")(alt);
    // When stripping leaves nothing (D was "/" or "//"), D is returned unchanged, so a root never
    // turns into an empty path.
    return orvanta::truthy(stripped) ? stripped : d;
}

// The checkpoint directory of a skill that holds directory `directory` and is
// named `name`: D itself when its last path component is the name, else D/N;
// no directory at all gives N under the working directory.
py::str location_of(py::handle directory, py::handle name) {
    py::str n(name);
    // An absent or empty directory puts the checkpoint at abspath(N), e.g. "walk" under /home/u
    // becomes "/home/u/walk".
    if (directory.is_none() || !orvanta::truthy(directory)) return py::str(os_path("abspath")(n));
    py::object d = strip_trailing(os_fn("fspath")(directory));
    // The name is compared after stripping: "runs/walk/" with name "walk" gives "runs/walk", while
    // "runs" gives "runs/walk".
    if (os_path("basename")(d).equal(n)) return py::str(d);
    return py::str(os_path("join")(d, n));
}

// What a path that should name a regular file names instead ("a symbolic
// link", "a directory"...); empty for a regular file.
std::string kind_of(mode_t mode) {
    if (S_ISREG(mode)) return "";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    // Whatever is left, a character or block device, is reported as a device.
    return "a device";
}

}  // namespace

bool empty_directory(const std::string &path) {
    if (!orvanta::truthy(os_path("isdir")(path))) return false;
    // Any entry without the ".orvanta." prefix makes the directory non-empty, so a place holding
    // only the lock still counts as empty.
    for (py::handle entry : os_fn("listdir")(path))
        if (orvanta::str(entry).rfind(".orvanta.", 0) != 0) return false;
    return true;
}

bool holds_checkpoint(const std::string &path) {
    py::object join = os_path("join");
    // lexists also counts a dangling link with one of these names, so such a directory is still
    // treated as holding a checkpoint.
    for (const char *name : {DESCRIPTION_FILE, "algorithm_state.pkl", "algorithm_state.msgpck"})
        if (orvanta::truthy(os_path("lexists")(join(path, name)))) return true;
    return false;
}

py::object load_json(py::handle file) {
    py::object f = py::module_::import("builtins").attr("open")(file, "r");
    py::object content;
    // The file is closed on both paths, and the original parse or read error is rethrown
    // unchanged.
    try {
        content = py::module_::import("json").attr("load")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return content;
}

std::string unreadable_description(const std::string &path) {
    py::object file = os_path("join")(path, DESCRIPTION_FILE);
    // Because lexists is used, a dangling link gets past this check; its open then fails and the
    // OSError text becomes the reason.
    if (!orvanta::truthy(os_path("lexists")(file))) return "";
    try {
        py::object content = load_json(file);
        // A valid JSON value of another kind, a list for instance, is reported by its type name.
        if (!PyDict_Check(content.ptr())) return "it holds " + orvanta::type_name(content) + ", not a JSON object";
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        // Errors that rethrow_unless_ordinary lets by become the reason as "<type>: <message>".
        return orvanta::type_name(e.value()) + ": " + orvanta::str(e.value());
    }
    return "";
}

std::vector<std::string> policy_ids(const std::string &path) {
    std::vector<std::string> ids;
    py::object file = os_path("join")(path, DESCRIPTION_FILE);
    if (!orvanta::truthy(os_path("isfile")(file))) return ids;
    try {
        py::object content = load_json(file);
        // A description that is not an object, or whose "policy_ids" is not a list, yields no ids.
        // Items in the list that are not strings are skipped.
        if (!PyDict_Check(content.ptr())) return ids;
        py::object listed = content.attr("get")("policy_ids");
        if (!PyList_Check(listed.ptr())) return ids;
        for (py::handle id : listed)
            if (PyUnicode_Check(id.ptr())) ids.push_back(orvanta::str(id));
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        // Ids gathered before the error are dropped, so the caller sees an empty list and falls
        // back to the "policies" folder.
        ids.clear();
    }
    return ids;
}

bool damaged_bytes(py::handle error) {
    for (py::handle kind : {ORVANTA_IMPORT("builtins", "EOFError"), ORVANTA_IMPORT("pickle", "UnpicklingError")}) {
        int is = PyObject_IsInstance(error.ptr(), kind.ptr());
        // A result of -1 means the isinstance check itself raised; that pending Python error is
        // thrown on.
        if (is < 0) throw py::error_already_set();
        if (is) return true;
    }
    return false;
}

std::optional<damaged_file> damaged_state_file(const std::string &path) {
    // The algorithm's state comes first, and the checkpoint's own folder is the first description
    // checked, matching the order the header promises.
    std::vector<std::string> files = {in(path, "algorithm_state.pkl")};
    std::vector<std::string> described = {path};
    std::vector<std::string> ids = policy_ids(path);
    const std::string policies = in(path, "policies");
    // The folder listing is used only when the description names no policy ids.
    if (ids.empty() && orvanta::truthy(os_path("isdir")(policies))) ids = entries(policies);
    for (const std::string &id : ids)
        // A listed id that is no single folder name would lead out of the checkpoint.
        if (!id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos) {
            described.push_back(in(policies, id));
            files.push_back(in(in(policies, id), "policy_state.pkl"));
        }
    // RLlib's descriptions first: each is read before the state beside it.
    for (const std::string &dir : described) {
        const std::string why = unreadable_description(dir);
        if (!why.empty()) return damaged_file{in(dir, DESCRIPTION_FILE), why};
    }
    py::handle load = ORVANTA_IMPORT("pickle", "load");
    for (const std::string &file : files) {
        // A state file that is absent is not counted as damaged and is skipped.
        if (!orvanta::truthy(os_path("isfile")(file))) continue;
        py::object f;
        try {
            f = py::module_::import("builtins").attr("open")(file, "rb");
            load(f);
            f.attr("close")();
        } catch (py::error_already_set &e) {
            // f is still null when open itself raised, so only a file that was opened is closed.
            if (f) f.attr("close")();
            orvanta::rethrow_unless_ordinary(e);
            // Errors such as a failed import do not name the file; the scan moves on to the next
            // one.
            if (damaged_bytes(e.value()))
                return damaged_file{file, class_name(e.value()) + ": " + orvanta::str(e.value())};
        }
    }
    return std::nullopt;
}

std::string damaged_file_advice(const std::string &directory) {
    return "Restore that file from a copy of the checkpoint, or move the checkpoint directory '" + directory +
           "' away and train the skill afresh";
}

std::vector<std::string> entries(const std::string &path) {
    std::vector<std::string> found;
    for (py::handle entry : os_fn("listdir")(path))
        if (orvanta::str(entry).rfind(".orvanta.", 0) != 0) found.push_back(orvanta::str(entry));
    // Names are sorted by byte order, so the result does not depend on the order listdir returns
    // them in.
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> missing_directories(py::handle directory) {
    std::vector<std::string> missing;
    // An absent or empty directory would create nothing.
    if (directory.is_none() || !orvanta::truthy(directory)) return missing;
    py::object part = strip_trailing(os_fn("fspath")(directory));
    // Walks upward until an existing entry is reached: for "a/b/c" where only "a" exists, the
    // result is ["a/b/c", "a/b"].
    while (!orvanta::truthy(os_path("lexists")(part))) {
        missing.push_back(orvanta::str(part));
        py::object up = os_path("dirname")(part);
        // dirname of "/" is "/", and dirname of a bare relative name is "". Either one ends the
        // walk, so for a relative path whose top is missing the top is included.
        if (up.equal(part) || !orvanta::truthy(up)) break;
        part = up;
    }
    return missing;
}

void flush_made(const std::vector<std::string> &made) {
    for (const std::string &dir : made) {
        const size_t slash = dir.find_last_of('/');
        // The parent is "." for "x", "/" for "/x", and "a" for "a/b".
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        int fd = ::open(parent.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
        if (fd < 0) {
            if (errno == EACCES || errno == EPERM) continue;
            raise_errno(errno, parent);
        }
        // EINVAL, which some file systems return when asked to fsync a directory, is tolerated.
        if (::fsync(fd) != 0 && errno != EINVAL) {
            // errno is saved first because close may overwrite it.
            int err = errno;
            ::close(fd);
            raise_errno(err, parent);
        }
        ::close(fd);
    }
}

std::string class_name(py::handle o) { return py::type::handle_of(o).attr("__name__").cast<std::string>(); }

std::string skill_prefix(py::handle skill) {
    return "[" + class_name(skill) + "][" + orvanta::str(skill.attr("get_name")());
}

py::str location(py::handle skill) {
    return location_of(skill.attr("get_checkpoint_directory")(), skill.attr("get_name")());
}

int open_regular(const std::string &path, int flags, std::string &refused) {
    // O_NOFOLLOW makes a link fail with ELOOP. O_NONBLOCK keeps a named pipe with no reader from
    // blocking the open; it fails with ENXIO instead.
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        struct stat st;
        // lstat is used only to name what is there. If lstat fails, `refused` stays untouched and
        // errno alone explains the failure.
        if ((err == ELOOP || err == EISDIR || err == ENXIO) && ::lstat(path.c_str(), &st) == 0)
            refused = kind_of(st.st_mode);
        // errno is restored, since lstat may have changed it.
        errno = err;
        return -1;
    }
    struct stat st;
    // This catches entries that open accepts but that are not regular files, such as a device. If
    // fstat fails, the descriptor is returned as it is.
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        refused = kind_of(st.st_mode);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string kind_named(mode_t mode) {
    if (S_ISREG(mode)) return "a file";
    return kind_of(mode);
}

[[noreturn]] void raise_errno(int err, const std::string &path) {
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

int move_noreplace(const std::string &from, const std::string &to) {
#if defined(SYS_renameat2)
    constexpr unsigned RENAME_NOREPLACE_FLAG = 1u << 0;
    // The value 1 is renameat2's no-replace flag, defined here so that no header has to provide
    // it.
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE_FLAG) == 0) return 0;
    // These codes mean the kernel or file system lacks renameat2; the code then falls back to
    // lstat and rename.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
#endif
    struct stat st;
    // An entry of any kind at `to`, including a dangling link, gives EEXIST.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void move_or_raise(const std::string &from, const std::string &to) {
    if (int err = move_noreplace(from, to)) raise_errno(err, to);
}

void remove_tree(const std::string &path) {
    struct stat st;
    // A path where nothing exists returns without calling rmtree. ignore_errors then leaves any
    // failure during removal unreported.
    if (::lstat(path.c_str(), &st) != 0) return;
    py::module_::import("shutil").attr("rmtree")(path, py::arg("ignore_errors") = true);
}

identity identity_of(const std::string &path) {
    struct stat st;
    // A failed lstat, for any reason, gives an identity that is not present.
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {true, static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino)};
}
bool is(const identity &a, const identity &b) {
    // Two absent identities never compare equal.
    return a.present && b.present && a.dev == b.dev && a.ino == b.ino;
}

std::string free_name(const std::string &path, const std::string &tag) {
    std::string candidate = path + "." + tag;
    // If "ck.recovered" is taken, the next tries are "ck.recovered-2", then "-3", and so on.
    // Because the check uses lstat, a dangling link counts as taken.
    for (int k = 2; identity_of(candidate).present; ++k) candidate = path + "." + tag + "-" + std::to_string(k);
    return candidate;
}

}  // namespace checkpoint_place
