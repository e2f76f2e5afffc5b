// The swap that gives a save's entries their place, the recovery of one cut
// short, and reading a place beside a save.
//
// What a save writes: RLlib's entries and the package's records, staged in
// `.orvanta.saving` inside the place, then each given its name with one rename
// (the entry it replaces set aside in `.orvanta.replaced`), under the place's
// lock `.orvanta.lock` and the record `.orvanta.swap`. A kill at any moment
// leaves the old checkpoint or the new one whole: the next save, restore or
// hold of the place completes a swap whose new entries are all there, or
// rolls it back, and clears the staging, wherever the place is by then (the
// record names entries by what a copy keeps); one whose entries the record
// does not account for is refused and left as it is. A record lost or
// unreadable (a power cut, a user) is told from the swap's folders, their
// marks and entries: folders that hold entries never go without a record
// that accounts for them. What the record names is flushed to the disk
// before it is named, and the place after the swap. A reader meanwhile
// reads one of the two whole and moves nothing. Entries the save does not
// write are the user's and are never moved, linked, copied or deleted; what
// the entries it replaces hold that the new ones lack joins them, or is kept
// in `orvanta_left_out`.
//
// Apart from the place and from the save that stages the entries
// (checkpoint_write.hpp): this is what keeps a checkpoint whole.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "orvanta/bridge.hpp"
#include "checkpoint_lock.hpp"

namespace checkpoint_place {
namespace py = pybind11;

// Where a save keeps what it set aside and cannot place (a dropped policy's
// folder, say): a folder of the place's that no save writes.
constexpr const char *LEFT_OUT_DIR = "orvanta_left_out";

// Paths, relative to the checkpoint, of the files inside the entries a save
// writes that it carried over from the old checkpoint, and those it left out.
struct carried_files {
    std::vector<std::string> carried;
    std::vector<std::string> left;
    std::vector<std::string> left_out;  // where the save kept them, in LEFT_OUT_DIR
};

// Gives each entry the save staged its place, under the record of the swap:
// a save cut short at any moment leaves the old checkpoint or the new one
// whole, which the next save or restore completes, and a reader beside it
// reads one of the two. A swap that fails goes back, leaving the old one.
void swap_in(const std::string &target, const std::vector<std::string> &written, place_lock &lock,
             carried_files &kept);

// Lines for the log, each a warning.
void log_lines(const std::vector<std::string> &said);

// With SAVE held: ends a swap whose save was cut short (forward when every new
// entry is there, else back), clears the staging a save cut short before its
// swap left, and puts back what earlier versions' saves had set aside. A place
// whose entries its record does not account for is refused, changed in nothing.
void recover_held(const std::string &target, place_lock &lock);

// What a save cut short left in the place `target` is taken back to one whole
// checkpoint, once no save is running there (the place's lock says so, never a
// pid). For the trainers' restore; a loader reads through `read_whole`.
void recover(const std::string &target);

// Runs `read` on the checkpoint in `target` as a save left it whole: a swap
// under way is waited for, and one whose save was cut short is read where its
// entries lie now. Moves nothing, deletes nothing in the place.
py::object read_whole(const std::string &target, const std::function<py::object(const std::string &)> &read);

}  // namespace checkpoint_place
