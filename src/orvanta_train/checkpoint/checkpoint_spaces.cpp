// The spaces a checkpoint keeps, and where a skill's policy was saved (see
// checkpoint_spaces.hpp).
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "checkpoint_spaces.hpp"
#include "checkpoint_place.hpp"
#include "checkpoint_swap.hpp"

namespace checkpoint_place {

namespace {

// The entry a population member belongs to: its name without the last "-<k>".
py::str entry_of(py::handle member) {
    // rpartition splits at the last "-": "walker-3" gives ("walker", "-", "3") and the entry
    // "walker"; a name with no "-" gives ("", "", "walker"), so the whole name is kept.
    py::tuple parts = py::str(member).attr("rpartition")("-");
    return py::str(orvanta::truthy(parts[1]) ? parts[0] : parts[2]);
}

// A Python binary file open for writing at `path` (created or truncated),
// refused with an OSError naming `path` when it is not a regular file.
py::object create_regular(const std::string &path) {
    std::string refused;
    int fd = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, refused);
    if (fd < 0) {
        // errno is copied before any Python object is built, since those calls may change it.
        int err = errno;
        // An empty `refused` means open failed for an ordinary reason and the OSError carries
        // errno; otherwise the path exists but is something else, and the message names what it
        // is.
        py::object error = refused.empty()
                               ? py::reinterpret_borrow<py::object>(PyExc_OSError)(err, std::strerror(err), path)
                               : py::reinterpret_borrow<py::object>(PyExc_OSError)(
                                     "Cannot write '" + path + "': it is " + refused + ", not a regular file");
        PyErr_SetObject(PyExc_OSError, error.ptr());
        throw py::error_already_set();
    }
    // os.fdopen takes over the descriptor, so closing the returned file also closes `fd`.
    return os_fn("fdopen")(fd, "wb");
}

}  // namespace

// Nodes are searched in the order get_nodes gives them, and the first that holds `skill` decides
// the place; a skill with no agent, or held by no matching node, falls back to its own location.
policy_place find_policy(py::handle skill, bool population_member, py::handle member) {
    py::object agent = py::getattr(skill, "get_agent", py::none());
    if (!agent.is_none()) agent = agent();
    if (!agent.is_none()) {
        py::module_ sdk = py::module_::import("orvanta_core.agent");
        for (py::handle node : agent.attr("get_nodes")()) {
            // An entry matches on identity of its skill, and also on its name when `member` is
            // given: "runner-2" matches only the entry named "runner".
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
    // Callers tell a skill of its own by `owner` being None.
    return {location(skill), py::none(), py::none()};
}

py::list members_of(py::handle skill) {
    py::module_ sdk = py::module_::import("orvanta_core.agent");
    py::list members;
    if (py::isinstance(skill, sdk.attr("SkillCoordinatedSet")))
        for (py::handle child : skill.attr("get_skills")()) members.append(child);
    if (py::isinstance(skill, sdk.attr("SkillPopulation")))
        for (py::handle entry : skill.attr("get_skills")()) members.append(entry.attr("get_skill")());
    return members;
}

void write_spaces(const std::string &directory, py::handle skill, py::handle agent,
                  const std::string &previous) {
    py::object before = py::none();
    // A previous record that fails with an ordinary error leaves `before` as None, so nothing is
    // carried over from it.
    try {
        before = read_spaces(previous);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);  // damaged: the new record replaces it
    }
    // A space the node has wins; only a None space is taken from the earlier record, under the
    // node's name, or under "agent" when `name` is None. Example: a node "arm" with no action
    // space, and before["nodes"]["arm"]["action_space"] == X, gives X.
    auto kept = [&](py::handle value, py::handle name, const char *key) -> py::object {
        if (!value.is_none() || before.is_none()) return py::reinterpret_borrow<py::object>(value);
        if (name.is_none()) return before["agent"];
        py::dict node = before["nodes"].attr("get")(name, py::dict());
        return node.attr("get")(key, py::none());
    };
    py::dict nodes;
    py::list all;
    all.append(skill);
    // The skill comes first and its members follow, all keyed by name in `nodes`.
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
    // The file is truncated before pickling, so a dump that fails leaves a partial file, which
    // read_spaces refuses and the next write_spaces replaces.
    py::object f = create_regular(orvanta::str(path));
    try {
        py::module_::import("pickle").attr("dump")(record, f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

py::object read_spaces(const std::string &directory) {
    py::object path = os_path("join")(directory, SPACES_FILE);
    // A checkpoint without the file yields None, which callers take as nothing kept.
    if (!orvanta::truthy(os_path("isfile")(path))) return py::none();
    py::object f = py::module_::import("builtins").attr("open")(path, "rb");
    py::object record;
    std::string fault;
    py::object cause = py::none();
    try {
        record = py::module_::import("pickle").attr("load")(f);
    } catch (py::error_already_set &e) {
        // On failure the file is closed here, which is why the close below runs only when no fault
        // was recorded.
        f.attr("close")();
        orvanta::rethrow_unless_ordinary(e);
        fault = orvanta::type_name(e.value()) + ": " + orvanta::str(e.value());
        cause = e.value();
    }
    if (fault.empty()) f.attr("close")();
    if (fault.empty()) {
        // The shape checked is the one that restore_spaces and write_spaces index into: a dict
        // with "agent" and "nodes", where "nodes" maps names to dicts.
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
    // PyException_SetCause steals a reference, so one is added for it.
    if (!cause.is_none()) PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
    PyErr_SetObject(PyExc_ValueError, error.ptr());
    throw py::error_already_set();
}

void restore_spaces(py::handle agent) {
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
            // Controllers and objects that are not SkillNode are never given spaces.
            if (!py::isinstance(node, sdk.attr("SkillNode")) || orvanta::truthy(node.attr("is_controller")())) continue;
            bool no_action = node.attr("get_action_space")().is_none();
            bool no_sensors = node.attr("get_sim_sensor_space")().is_none();
            if (no_action || no_sensors)
                todo.push_back({py::reinterpret_borrow<py::object>(node), no_action, no_sensors});
        }
    } catch (...) {
        // The agent's space is put back even when listing the nodes fails, so the agent is not
        // left without it.
        agent.attr("set_sim_sensor_space")(agent_space);
        throw;
    }
    agent.attr("set_sim_sensor_space")(agent_space);
    for (const lacking &entry : todo) {
        const py::object &node = entry.node;
        bool no_action = entry.action, no_sensors = entry.sensors;
        // The place of a coordinated set is tried first, then that of any population entry;
        // find_policy falls back to the node's own location.
        policy_place place = find_policy(node, false, py::none());
        if (place.owner.is_none()) place = find_policy(node, true, py::none());
        // Read as a loader reads, beside a save that may be running.
        py::object record = read_whole(place.directory.cast<std::string>(),
                                       [](const std::string &d) { return read_spaces(d); });
        // None means the checkpoint kept no spaces, and the node is left as it is.
        if (record.is_none()) continue;
        py::dict kept = record["nodes"].attr("get")(node.attr("get_name")(), py::dict());
        py::object sensors = kept.attr("get")("sim_sensor_space", py::none());
        py::object actions = kept.attr("get")("action_space", py::none());
        // Only the first record that holds an agent space sets it, and only when the agent still
        // has none.
        if (agent.attr("get_sim_sensor_space")().is_none() && !record["agent"].is_none())
            agent.attr("set_sim_sensor_space")(record["agent"]);
        // Only spaces the node lacked when it was listed are filled; a space it already has is
        // never overwritten.
        if (no_sensors && !sensors.is_none()) node.attr("set_sim_sensor_space")(sensors);
        if (no_action && !actions.is_none()) node.attr("set_action_space")(actions);
    }
}

}  // namespace checkpoint_place
