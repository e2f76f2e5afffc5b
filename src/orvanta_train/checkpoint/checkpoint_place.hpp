// Where a skill's checkpoint lives, and the entries of that place. The export,
// the restore of every skill trainer and the inference loader all ask
// `location`, so a second run reads exactly what the first one saved.
//
// The checkpoint, folder by folder: checkpoint_place.hpp (this file) names the
// place and reads its entries, with the file steps the others share;
// checkpoint_lock.hpp is the place's lock; checkpoint_swap.hpp swaps a save's
// entries into the place, ends a swap cut short and reads beside one;
// checkpoint_write.hpp is a save into the place; checkpoint_earlier.hpp is what
// an earlier version's saves left beside it; checkpoint_spaces.hpp is the record
// of the skills' spaces and where a skill's policy was saved; checkpoint_save.cpp
// is a trainer's save (the spaces and the curriculum recorded with it, the
// messages of a halted run); checkpoint_curriculum.hpp is that record;
// checkpoint_holds.cpp checks and holds the places of a run.
//
// The units of the place (this one to checkpoint_spaces) make the static
// library orvanta_checkpoint, linked into each extension module that reads or
// writes a place: the trainers and the model module are separate modules.
#pragma once

#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "orvanta/bridge.hpp"

namespace checkpoint_place {
namespace py = pybind11;

inline py::object os_path(const char *name) { return py::module_::import("os.path").attr(name); }
inline py::object os_fn(const char *name) { return py::module_::import("os").attr(name); }

// A directory with nothing in it (not a link to one).
// The package's own hidden entries (its lock, say) do not count.
bool empty_directory(const std::string &path);

constexpr const char *DESCRIPTION_FILE = "rllib_checkpoint.json";

// A directory RLlib can take for a checkpoint: it holds RLlib's description or
// an algorithm's state.
bool holds_checkpoint(const std::string &path);

// The JSON content of `file`; what the file or the parse raises goes on.
py::object load_json(py::handle file);

// Why the RLlib description in `path` cannot be read (not a readable JSON
// object); empty when it can, or when there is none.
std::string unreadable_description(const std::string &path);

// The policies of the checkpoint in `path`, as RLlib's description lists them
// (RLlib takes every directory under "policies" for a policy, so the listing
// is no evidence); none when there is no checkpoint or no readable list.
std::vector<std::string> policy_ids(const std::string &path);

// A file of the checkpoint in `path` that cannot be read: an RLlib
// description that is no JSON object, or a state file that cannot be
// unpickled (an emptied or cut file); its path and why. Looked for only once
// reading the checkpoint failed, to name the file: RLlib's own error names none.
struct damaged_file {
    std::string path, fault;
};
// Whether `error`, raised by unpickling a file, says the file's bytes are
// damaged (cut short, emptied, overwritten), not that its content needs what
// this process lacks (a module that does not import, say).
bool damaged_bytes(py::handle error);

// RLlib's descriptions (the algorithm's, then each policy's: those the
// description lists, else the folders under "policies"), then the algorithm's
// state and each policy's, in that order; none when every one reads (the
// failure was something else).
std::optional<damaged_file> damaged_state_file(const std::string &path);

// What to do about a damaged file of the checkpoint in `directory`: the
// message's end, after "'<file>' is damaged (EOFError: ...). ".
std::string damaged_file_advice(const std::string &directory);

// The names in directory `path` but the package's own, sorted.
std::vector<std::string> entries(const std::string &path);

// The directories that making `directory` would create, deepest first.
std::vector<std::string> missing_directories(py::handle directory);

// Flushes to the disk the folder each of the directories `made` was created
// in, so that a power cut does not take them back; a folder this process may
// not read (nor flush) is passed over.
void flush_made(const std::vector<std::string> &made);

std::string class_name(py::handle o);

// "[<skill class>][<skill name>" : the messages about a skill's checkpoint go on with "]".
std::string skill_prefix(py::handle skill);

// The place of `skill`'s checkpoint, from its checkpoint directory and its name.
py::str location(py::handle skill);

// `path` opened for writing with `flags` (O_CREAT, O_TRUNC...), never through
// a link and only when it is a regular file: a link planted there would
// have the package write over the file it names. -1 with `refused` naming
// what the path is instead, or with errno set.
int open_regular(const std::string &path, int flags, std::string &refused);

// What an entry is, for a message: "a directory", "a symbolic link", "a file"...
std::string kind_named(mode_t mode);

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

[[noreturn]] void raise_errno(int err, const std::string &path);

// Moves `from` to `to`, never over an entry already at `to` (rename(2) would
// replace a file there, or an empty folder).
int move_noreplace(const std::string &from, const std::string &to);

void move_or_raise(const std::string &from, const std::string &to);

void remove_tree(const std::string &path);

// The file an entry is, by device and inode; not present when nothing is there.
struct identity {
    bool present = false;
    long long dev = 0, ino = 0;
};
identity identity_of(const std::string &path);
bool is(const identity &a, const identity &b);

// The first of "<path>.<tag>", "<path>.<tag>-2"... that names nothing.
std::string free_name(const std::string &path, const std::string &tag = "recovered");

}  // namespace checkpoint_place
