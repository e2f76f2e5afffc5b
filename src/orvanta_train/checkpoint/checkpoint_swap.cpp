// The swap of a save's entries, its recovery, and reading beside it (see
// checkpoint_swap.hpp).
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>
#include <unistd.h>
#include <dirent.h>
#include <sys/stat.h>

#include "checkpoint_swap.hpp"
#include "checkpoint_earlier.hpp"
#include "checkpoint_place.hpp"

namespace checkpoint_place {

namespace {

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
constexpr const char *MARK_DRAFT = ".orvanta.save-draft";

struct shape {
    std::string kind;                                     // "file", "folder", "link", "other"
    long long size = -1;                                  // a file's
    std::vector<std::pair<std::string, long long>> files;  // a folder's that the save wrote
};

// The shape of the entry at `path`; `skip`: files of a folder that are not
// the save's own (relative to the folder).
shape shape_of(const std::string &path, const std::vector<std::string> &skip = {}) {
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
bool fits(const shape &s, const std::string &path) {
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

// `text` as the whole content of the regular file `path`, flushed to the disk.
void write_text(const std::string &path, const std::string &text) {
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
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        raise_errno(err, path);
    }
    ::close(fd);
}

// `text` written whole under the draft name `draft`, then renamed to `path`:
// a kill leaves the file as it was or with all of `text`, never empty.
void write_named(const std::string &path, const std::string &draft, const std::string &text) {
    write_text(draft, text);
    if (::rename(draft.c_str(), path.c_str()) != 0) raise_errno(errno, path);
}

// The mark of the save a folder of the swap belongs to.
void write_mark(const std::string &folder, const std::string &save) {
    write_named(in(folder, SAVE_MARK), in(folder, MARK_DRAFT), save);
}

// The identifier of the save a folder of the swap belongs to; empty when it has none.
std::string mark_of(const std::string &folder) {
    std::FILE *f = std::fopen(in(folder, SAVE_MARK).c_str(), "r");
    if (!f) return "";
    char buffer[64] = {};
    size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    return std::string(buffer, n);
}

// A folder of the swap that holds no entry (or is not there): whatever its
// mark says, it stands for nothing that a record must account for.
bool bare(const std::string &folder) {
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    return entries(folder).empty();
}

// Flushes the file or folder at `path` to the disk; a file system that
// cannot flush a folder (EINVAL) has nothing more to give.
void sync_path(const std::string &path, bool folder) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
    if (fd < 0) raise_errno(errno, path);
    if (::fsync(fd) != 0 && errno != EINVAL) {
        int err = errno;
        ::close(fd);
        raise_errno(err, path);
    }
    ::close(fd);
}

// Every file and folder under the folder `path`, and the folder, flushed
// (a link is flushed with the folder that names it).
void sync_tree(const std::string &path) {
    DIR *dir = ::opendir(path.c_str());
    if (!dir) raise_errno(errno, path);
    std::vector<std::pair<std::string, bool>> inside;
    while (struct dirent *d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (::lstat(in(path, name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) inside.emplace_back(in(path, name), S_ISDIR(st.st_mode));
    }
    ::closedir(dir);
    for (const auto &[at, folder] : inside) folder ? sync_tree(at) : sync_path(at, false);
    sync_path(path, true);
}

bool is_folder(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

py::object shape_json(const shape &s) {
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
shape shape_from(py::handle j) {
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
void write_record(const std::string &target, const swap_record &record) {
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
    write_named(in(target, SWAP_FILE), in(target, SWAP_DRAFT),
                py::module_::import("json").attr("dumps")(content).cast<std::string>());
}

// What the record of a swap in `target` is: none, read into `record`, or
// there but unreadable (empty, cut short, a folder...), `why` saying so.
enum class record_state { none, read, unreadable };

record_state read_record(const std::string &target, swap_record &record, std::string &why) {
    const std::string path = in(target, SWAP_FILE);
    if (!identity_of(path).present) return record_state::none;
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
        return record_state::read;
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        why = orvanta::type_name(e.value()) + ": " + orvanta::str(e.value());
    } catch (const py::cast_error &e) {
        why = e.what();
    }
    record = swap_record{};
    return record_state::unreadable;
}

// The swap under way told from its folders alone, its record lost or
// unreadable: the staging folder was whole before any record was named, and
// holds the new entries not yet placed; an entry set aside was replaced by
// the new one of its name, in the place. Only the way forward is known then.
// Empty when `record` now holds that swap; else why it cannot be told.
std::string told_from_folders(const std::string &target, swap_record &record) {
    const std::string staging = in(target, STAGING_DIR), replaced = in(target, REPLACED_DIR);
    record = swap_record{};
    const bool staged = !bare(staging), aside = !bare(replaced);
    if (!staged && !aside) return "";  // nothing under way
    record.save = mark_of(staged ? staging : replaced);
    if (staged && record.save.empty()) return "'" + staging + "' bears no mark of the save it belongs to";
    if (staged && aside && mark_of(replaced) != record.save)
        return "'" + replaced + "' belongs to another save than '" + staging + "'";
    std::vector<std::string> names = staged ? entries(staging) : std::vector<std::string>{};
    if (aside)
        for (const std::string &name : entries(replaced))
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string in_staging = in(staging, name), set_aside = in(replaced, name), placed = in(target, name);
        const bool is_staged = identity_of(in_staging).present, is_aside = identity_of(set_aside).present,
                   is_placed = identity_of(placed).present;
        if (is_staged && is_aside && is_placed)
            return "'" + placed + "' is there besides the entries of that name in both of its folders";
        if (!is_staged && !is_placed)
            return "the new entry '" + name + "' is neither in '" + STAGING_DIR + "' nor in the place";
        swap_entry e;
        e.name = name;
        e.fresh = shape_of(is_staged ? in_staging : placed);
        const std::string old = is_aside ? set_aside : is_staged && is_placed ? placed : "";
        e.had_old = !old.empty();
        if (e.had_old) e.old = shape_of(old);
        record.entries.push_back(e);
    }
    return "";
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

whereabouts locate(const std::string &target, const swap_record &record) {
    whereabouts w;
    const std::string staging = in(target, STAGING_DIR), replaced = in(target, REPLACED_DIR);
    if (record.format == 2) {
        // A folder that holds no entry is bare whatever its mark says (a swap
        // cut short before it was marked, or one ending).
        for (const std::string &folder : {staging, replaced})
            if (identity_of(folder).present && !bare(folder) && mark_of(folder) != record.save) {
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
std::string undecided(const std::string &target, const std::string &why) {
    return "Cannot tell which checkpoint '" + target + "' holds: a save was cut short there, and " + why +
           ". Nothing was changed. Let a training run or a save on the machine that wrote it recover the place "
           "where it was saved, or restore the place from a copy taken while no save ran; or, once the entries "
           "of the checkpoint you want are in place (the new ones are in '" + STAGING_DIR + "', those they replace "
           "in '" + REPLACED_DIR + "'), remove '" + in(target, SWAP_FILE) + "', '" + in(target, STAGING_DIR) +
           "' and '" + in(target, REPLACED_DIR) + "'";
}

// Each new entry into the place, the one it replaces set aside; entries
// already swapped are passed over, so a swap cut short goes on from where it was.
void run_forward(const std::string &target, const swap_record &record, const whereabouts &w) {
    const std::string staging = in(target, STAGING_DIR), replaced = in(target, REPLACED_DIR);
    if (::mkdir(replaced.c_str(), 0755) != 0 && errno != EEXIST) raise_errno(errno, replaced);
    if (!record.save.empty() && mark_of(replaced) != record.save) write_mark(replaced, record.save);
    // The folder with its mark, and the record's name, on the disk before any entry moves.
    sync_path(replaced, true);
    sync_path(target, true);
    for (size_t i = 0; i < record.entries.size(); ++i) {
        const std::string place = in(target, record.entries[i].name);
        if (w.fresh[i] == place) continue;
        if (w.old[i] == place) move_or_raise(place, in(replaced, record.entries[i].name));
        move_or_raise(w.fresh[i], place);
    }
    sync_path(replaced, true);  // what was set aside, with the place after it
}

// Each new entry back into the staging folder, the old one into its place.
void run_back(const std::string &target, const swap_record &record, const whereabouts &w) {
    const std::string staging = in(target, STAGING_DIR), replaced = in(target, REPLACED_DIR);
    for (size_t i = record.entries.size(); i-- > 0;) {
        const std::string place = in(target, record.entries[i].name);
        if (w.fresh[i] == place) move_or_raise(place, in(staging, record.entries[i].name));
        if (!w.old[i].empty() && w.old[i] != place) move_or_raise(w.old[i], place);
    }
}

// --- what the swap set aside ---------------------------------------------------------------

// `from` moved to LEFT_OUT_DIR/`rel` in the place; the path it has there
// (relative to that folder), or `from` itself when it could not be moved.
std::string leave_out(const std::string &target, const std::string &from, const std::string &rel) {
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
void keep_set_aside(const std::string &target, const swap_record &record, std::vector<std::string> &left,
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
void keep_staged(const std::string &target, const swap_record &record, std::vector<std::string> &left) {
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

// The swap's record and folders go once the place holds one checkpoint whole:
// the folder that holds no entry first, then the record, then the other, so
// that no record is missing while both folders hold entries.
void end_swap(const std::string &target) {
    const std::string staging = in(target, STAGING_DIR), replaced = in(target, REPLACED_DIR);
    const bool back = !bare(staging);
    remove_tree(back ? replaced : staging);
    ::unlink(in(target, SWAP_FILE).c_str());
    remove_tree(back ? staging : replaced);
}

// Whether a swap is under way in `target`, with its record in `record`: the
// one read or, when it is lost or cannot be read, the one told from the
// swap's folders. Folders holding entries are never left to go without a
// record: when they cannot tell the swap, `refused` is raised, nothing changed.
// `unread` says why the record was told from the folders, when it was.
bool swap_under_way(const std::string &target, swap_record &record, PyObject *refused, std::string &unread) {
    std::string why;
    const record_state state = read_record(target, record, why);
    if (state == record_state::read) return true;
    // No record: a save cut short before its swap, or a swap that ended,
    // leaves no set-aside folder beside staged entries; else it was lost.
    if (state == record_state::none && (!is_folder(in(target, REPLACED_DIR)) || bare(in(target, STAGING_DIR))))
        return false;
    unread = state == record_state::none ? "its record '" + in(target, SWAP_FILE) + "' is missing"
                                         : "its record '" + in(target, SWAP_FILE) + "' cannot be read (" + why + ")";
    const std::string untold = told_from_folders(target, record);
    if (!untold.empty()) orvanta::raise(refused, undecided(target, unread + ", and " + untold));
    return !record.entries.empty() || state == record_state::unreadable;
}

}  // namespace

// --- a save's swap -------------------------------------------------------------------------

void swap_in(const std::string &target, const std::vector<std::string> &written, place_lock &lock,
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
    write_mark(staging, record.save);
    sync_tree(staging);  // what the record names is on the disk before it is named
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
                sync_path(target, true);
                end_swap(target);
            }
        } catch (py::error_already_set &) {
            // The record stays: the next save or restore ends the swap.
        }
        lock.drop_swap();
        throw;
    }
    sync_path(target, true);  // the renames on the disk before the record goes
    end_swap(target);
    lock.drop_swap();
}

// --- recovery ------------------------------------------------------------------------------

namespace {

std::string joined(const std::vector<std::string> &paths) {
    std::string out;
    for (const std::string &p : paths) out += (out.empty() ? "" : ", ") + p;
    return out;
}

}  // namespace

void log_lines(const std::vector<std::string> &said) {
    if (said.empty()) return;
    py::object logger = py::module_::import("logging").attr("getLogger")("orvanta_train.trainer.tutor_core");
    for (const std::string &line : said) logger.attr("warning")(line);
}

void recover_held(const std::string &target, place_lock &lock) {
    swap_record record;
    std::vector<std::string> said;
    std::string unread;
    if (swap_under_way(target, record, PyExc_RuntimeError, unread)) {
        const whereabouts w = locate(target, record);
        if (!w.why.empty()) orvanta::raise(PyExc_RuntimeError, undecided(target, w.why));
        lock.take_swap();
        std::vector<std::string> left;
        try {
            // One line says what the place holds now, and why.
            const bool first = std::none_of(record.entries.begin(), record.entries.end(),
                                            [](const swap_entry &e) { return e.had_old; });
            const std::string ended =
                record.entries.empty() ? ""
                : w.forward            ? " forward: the checkpoint there is the one that save wrote"
                : first ? " back: '" + target + "' holds no checkpoint, as before that save (its first)"
                        : " back: the checkpoint there is the one that save was replacing";
            if (!unread.empty()) {
                const std::string path = in(target, SWAP_FILE);
                if (is_folder(path) && ::rmdir(path.c_str()) != 0) raise_errno(errno, path);
                write_record(target, record);
                said.push_back("A save was cut short in '" + target + "', and " + unread +
                               "; its swap was told from what '" + STAGING_DIR + "' and '" + REPLACED_DIR +
                               "' hold, and ended" + ended);
            } else {
                said.push_back("A save into '" + target + "' was cut short while it swapped the checkpoint's "
                               "entries; the swap was ended" + ended);
            }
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
            sync_path(target, true);
        } catch (...) {
            lock.drop_swap();
            throw;
        }
        end_swap(target);
        lock.drop_swap();
        if (!left.empty())
            said.push_back("A save cut short in '" + target + "' had set aside what the checkpoint there no longer "
                           "holds; kept in '" + in(target, LEFT_OUT_DIR) + "': " + joined(left));
    } else if (!bare(in(target, STAGING_DIR))) {
        said.push_back("A save into '" + target + "' was cut short before it changed the checkpoint there: what it "
                       "had written ('" + in(target, STAGING_DIR) + "') is removed, the place is as it was before it");
    }
    remove_tree(in(target, REPLACED_DIR));
    remove_tree(in(target, STAGING_DIR));
    ::unlink(in(target, SWAP_DRAFT).c_str());
    put_back_earlier(target, said);
    log_lines(said);
}

void recover(const std::string &target) {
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

namespace {

// `read` run on the checkpoint in `target` as it is, or, when a save was cut
// short there, on a folder of links to the entries of the checkpoint its swap
// leads to, wherever they lie now: one checkpoint whole, and nothing moved. A
// place whose entries the record does not account for holds no checkpoint
// that can be shown whole.
py::object read_as_saved(const std::string &target, const std::function<py::object(const std::string &)> &read) {
    swap_record record;
    std::string unread;
    if (!swap_under_way(target, record, PyExc_FileNotFoundError, unread) || record.entries.empty())
        return read(target);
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

}  // namespace

py::object read_whole(const std::string &target, const std::function<py::object(const std::string &)> &read) {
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

}  // namespace checkpoint_place
