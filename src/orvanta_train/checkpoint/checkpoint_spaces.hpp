// The spaces a checkpoint keeps, and where a skill's policy was saved.
//
// RLlib keeps each policy's spaces, but not the simulator's sensor space the
// skill's processor is built from: the checkpoint keeps the spaces of the
// skill, of its members and of the agent beside RLlib's files, so a process
// that has never connected a simulator can still run the skill.
//
// Apart from the place: a restore without a simulator finds the checkpoint of
// each node (`find_policy`) and reads the spaces kept there.
#pragma once

#include <string>

#include "orvanta/bridge.hpp"

namespace checkpoint_place {
namespace py = pybind11;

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
policy_place find_policy(py::handle skill, bool population_member, py::handle member);

constexpr const char *SPACES_FILE = "orvanta_spaces.pkl";

// The members of a coordinated set or of a population; none for another skill.
py::list members_of(py::handle skill);

// Spaces the skill lacks (a run that restored and saved again without ever
// connecting a simulator) are kept from the checkpoint at `previous`.
void write_spaces(const std::string &directory, py::handle skill, py::handle agent, const std::string &previous);

// What `write_spaces` kept in `directory`; None when it holds nothing. A file
// that cannot be read back as such a record is refused, naming it.
py::object read_spaces(const std::string &directory);

// Gives every node of `agent` that lacks a space the one its checkpoint keeps,
// and the agent its simulator sensor space, as a connected simulator would.
void restore_spaces(py::handle agent);

}  // namespace checkpoint_place
