// What saves of an earlier version left beside a place (see
// checkpoint_earlier.hpp).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "checkpoint_earlier.hpp"
#include "checkpoint_place.hpp"

namespace checkpoint_place {

namespace {

// Reads the record whole and returns one entry per line, as a name relative to the staging
// sibling; a record that cannot be opened gives an empty list, empty lines are skipped, and only
// lines ended by a newline are returned.
std::vector<std::string> recorded_moves(const std::string &moves) {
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
long sibling_pid(const std::string &entry, const std::string &prefix) {
    // An entry without the prefix gives 0, which callers skip as "no pid".
    if (entry.compare(0, prefix.size(), prefix) != 0) return 0;
    try {
        // std::stol reads the leading digits: ".ckpt.carrying-4321" with prefix ".ckpt.carrying-"
        // gives 4321; no digits at all throws and gives 0.
        return std::stol(entry.substr(prefix.size()));
    } catch (const std::exception &) {
        return 0;
    }
}

}  // namespace

std::string sibling(const std::string &target, const std::string &tag) {
    py::object parent = os_path("dirname")(target);
    py::object base = os_path("basename")(target);
    // For "/runs/ckpt" and tag "hold" this gives "/runs/.ckpt.hold", joined by Python's os.path.
    return py::str(os_path("join")(parent, "." + orvanta::str(base) + "." + tag)).cast<std::string>();
}

std::string previous_of(const std::string &target) { return sibling(target, "previous"); }
std::string staging_of(const std::string &target, long pid) {
    // For pid 42 beside "/runs/ckpt": "/runs/.ckpt.saving-42".
    return sibling(target, "saving-" + std::to_string(pid));
}
std::string moves_of(const std::string &target, long pid) {
    return sibling(target, "carrying-" + std::to_string(pid));
}

void take_back_previous(const std::string &target) {
    const std::string previous = previous_of(target);
    // Nothing to take back when a checkpoint is already in place or no previous directory is
    // there; the rename's result is not checked.
    if (identity_of(target).present || !orvanta::truthy(os_path("isdir")(previous))) return;
    ::rename(previous.c_str(), target.c_str());  // another process may have done it meanwhile
}

std::vector<std::string> earlier_siblings(const std::string &target) {
    std::vector<std::string> names;
    py::object parent = os_path("dirname")(target);
    // A missing parent means nothing was left, so the list stays empty.
    if (!orvanta::truthy(os_path("isdir")(parent))) return names;
    const std::string base = orvanta::str(os_path("basename")(target));
    const std::string carrying = "." + base + ".carrying-", saving = "." + base + ".saving-";
    for (py::handle entry : os_fn("listdir")(parent)) {
        std::string e = orvanta::str(entry);
        // Matched by prefix alone, so record and staging entries of every pid come back together.
        if (e.compare(0, carrying.size(), carrying) == 0 || e.compare(0, saving.size(), saving) == 0)
            names.push_back(e);
    }
    return names;
}

void put_back_earlier(const std::string &target, std::vector<std::string> &said) {
    const std::vector<std::string> names = earlier_siblings(target);
    if (names.empty()) return;
    py::object parent = os_path("dirname")(target);
    const std::string base = orvanta::str(os_path("basename")(target));
    const std::string carrying = "." + base + ".carrying-", saving = "." + base + ".saving-";
    for (const std::string &e : names) {
        long pid = sibling_pid(e, carrying);
        // Only records drive the moves; staging entries give 0 against the carrying prefix and are
        // handled in the second loop.
        if (pid <= 0) continue;
        const std::string staging = staging_of(target, pid), record = moves_of(target, pid);
        bool whole = true;
        for (const std::string &rel : recorded_moves(record)) {
            const std::string from = in(staging, rel);
            if (!identity_of(from).present) continue;  // put back already, or never moved
            std::string to = in(target, rel);
            // The user's entry keeps the name; the carried folder comes back under the name
            // free_name gives.
            if (identity_of(to).present) to = free_name(to);
            os_fn("makedirs")(os_path("dirname")(to), py::arg("exist_ok") = true);
            // A move that fails leaves that folder in staging and marks the record as not whole.
            if (move_noreplace(from, to) != 0) {
                whole = false;
                said.push_back("The folder '" + rel + "' that an interrupted save left in '" + staging +
                               "' could not be put back into '" + target + "': " + std::strerror(errno) +
                               "; it stays there");
                continue;
            }
            // A changed destination means the name was taken, so the log says where the folder
            // went.
            if (to != in(target, rel))
                said.push_back("The folder '" + rel + "' that an interrupted save had set aside is back in '" +
                               target + "' as '" + orvanta::str(os_path("relpath")(to, target)) +
                               "': a new '" + rel + "' had taken its name");
        }
        // The record is kept while any folder stays in staging, so a later recovery tries again
        // and the second loop leaves that staging sibling alone.
        if (!whole) continue;
        ::unlink(record.c_str());
    }
    // A staging sibling without its record holds nothing of the user's (a
    // file there is a link or a copy of one still in the checkpoint).
    for (const std::string &e : names) {
        // Staging siblings whose record is gone (all moved back, or none ever written) are removed
        // whole; one whose record remains is kept.
        long pid = sibling_pid(e, saving);
        if (pid > 0 && !identity_of(moves_of(target, pid)).present)
            remove_tree(py::str(os_path("join")(parent, e)).cast<std::string>());
    }
}

}  // namespace checkpoint_place
