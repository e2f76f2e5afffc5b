// What saves of an earlier version left beside a place: the checkpoint they
// replaced, set aside whole as ".<name>.previous", and, of a save cut short,
// its staging sibling ".<name>.saving-<pid>" with the record of the user's
// folders it carried there, ".<name>.carrying-<pid>". Apart: no save of this
// version makes them; recovery puts them back, and the loader still reads a
// checkpoint left aside so.
#pragma once

#include <string>
#include <vector>

namespace checkpoint_place {

// ".<name>.<tag>" beside the place `target` (the hold of a run is one too).
std::string sibling(const std::string &target, const std::string &tag);

// Earlier versions replaced the checkpoint whole through these siblings, and
// carried the user's folders into the new one, listing them in a record.
std::string previous_of(const std::string &target);
std::string staging_of(const std::string &target, long pid);
std::string moves_of(const std::string &target, long pid);

// An earlier version's save cut short between its two renames left the whole
// old checkpoint aside and none in place.
void take_back_previous(const std::string &target);

// The entries beside `target` that an earlier version's saves left: their
// staging siblings ".<name>.saving-<pid>" and records ".<name>.carrying-<pid>".
std::vector<std::string> earlier_siblings(const std::string &target);

// Puts back into the place each folder an earlier version's save cut short had
// moved into its staging sibling; one whose name the user has taken again
// meanwhile comes back beside it, as "<name>.recovered". Nothing there is
// deleted while it holds a folder of the user's. Lines for the log in `said`.
void put_back_earlier(const std::string &target, std::vector<std::string> &said);

}  // namespace checkpoint_place
