// A save into a checkpoint place (see checkpoint_write.hpp).
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>
#include <sys/stat.h>

#include "checkpoint_write.hpp"
#include "checkpoint_earlier.hpp"
#include "checkpoint_lock.hpp"
#include "checkpoint_place.hpp"

namespace checkpoint_place {

namespace {

// One entry of the old checkpoint given the same place in the new one: a link
// as a link, a file hard-linked (copied where the file system cannot link).
void carry_entry(const std::string &from, const std::string &to) {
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

// Each entry the save wrote must replace an entry of the same kind: a folder
// of the user's named like a file the checkpoint keeps (or a file, or a link,
// named like one of its folders) stops the save before the place changes.
void refuse_taken_names(const std::string &target, const std::string &staging,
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
carried_files carry_inside(const std::string &target, const std::string &staging,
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

}  // namespace

py::str save(py::handle algo, const std::string &place, const std::function<void(const std::string &)> &complete,
             carried_files *carried) {
    const std::string target = orvanta::truthy(os_path("islink")(place))
                                   ? py::str(os_path("realpath")(place)).cast<std::string>()
                                   : place;
    if (orvanta::truthy(os_path("exists")(target)) && !orvanta::truthy(os_path("isdir")(target)))
        orvanta::raise(PyExc_NotADirectoryError,
                       "Cannot save the checkpoint: '" + target + "' exists and is not a directory");
    take_back_previous(target);
    const bool made = !identity_of(target).present;
    const std::vector<std::string> created = made ? missing_directories(py::str(target)) : std::vector<std::string>{};
    os_fn("makedirs")(target, py::arg("exist_ok") = true);
    flush_made(created);  // the place's name on the disk, as its entries will be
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

}  // namespace checkpoint_place
