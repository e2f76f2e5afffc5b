// The checks run before training (see precheck.hpp).
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eval.h>

#include "precheck.hpp"
#include "../checkpoint/checkpoint_holds.hpp"
#include "../checkpoint/checkpoint_spaces.hpp"
#include "../drive_units/hook_checks.hpp"
#include "../env/env_faults.hpp"

namespace precheck {

namespace {

using orvanta::task;
using orvanta::truthy;

py::handle g_module;  // the trainer module; set once at import, never released

py::object mod(const char *name) { return g_module.attr(name); }
void log_at(const char *level, const std::string &msg) { mod("logger").attr(level)(msg); }
std::string text(py::handle o) { return orvanta::str(o); }

// `a, b = value`, with the interpreter's messages.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    if (!py::isinstance<py::iterable>(value)) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    std::vector<py::object> items;
    for (py::handle item : py::iter(value)) {
        if (items.size() == 2) {
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            throw py::error_already_set();
        }
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zu)", items.size());
        throw py::error_already_set();
    }
    return {items[0], items[1]};
}

// --- the agent's code on Ray's workers -------------------------------------------------------

// Runs on a Ray worker: loads the agent as the environment runners get it.
// Defined as __main__'s so that it travels by value (this package is not what
// is being tested).
const char *const LOAD_AGENT = R"(
def load_agent(blob):
    import pickle
    try:
        pickle.loads(blob)
    except Exception as e:
        return (type(e).__name__, str(e), getattr(e, "name", None))
    return None
)";

// The agent's classes (teachers, coaches, controllers, perceptors, sensor
// functions) travel to the environment runners by reference to their
// modules: a module the workers cannot import (a package on this script's
// sys.path only, not in `trainer.custom_modules`) would fail every runner as
// it is built. Loaded once on a worker before the pre-check, the agent's
// failure is refused here, naming the module and the way to ship it.
// "Agent 'walker'", or for an agent object without a name (a stand-in of
// the caller's own) its class and module, so the refusal still names where
// the agent's code comes from.
std::string agent_label(py::handle agent) {
    py::object name = py::getattr(agent, "name", py::none());
    if (!name.is_none()) return "Agent '" + text(name) + "'";
    py::handle type = py::type::handle_of(agent);
    return "The agent (class '" + text(py::getattr(type, "__qualname__", type.attr("__name__"))) +
           "' of module '" + text(py::getattr(type, "__module__", py::str("?"))) + "')";
}

void check_agent_on_workers(py::object self, py::object agent) {
    py::object ray = mod("ray");
    if (!truthy(ray.attr("is_initialized")())) return;
    py::bytes blob;
    try {
        blob = py::module_::import("ray.cloudpickle").attr("dumps")(agent);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        throw py::value_error(agent_label(agent) + " cannot be sent to Ray's workers: " +
                              orvanta::type_name(e.value()) + ": " + text(e.value()) +
                              ". Its teachers, coaches, controllers, perceptors and sensor functions must be "
                              "picklable (defined at the top level of a module).");
    }
    py::dict globals;
    globals["__builtins__"] = py::module_::import("builtins");
    globals["__name__"] = "__main__";
    py::exec(LOAD_AGENT, globals);
    py::object probe = ray.attr("remote")(py::arg("num_cpus") = 0)(globals["load_agent"]);
    py::object failure;
    try {
        failure = ray.attr("get")(probe.attr("remote")(blob), py::arg("timeout") = PROBE_TIMEOUT_S);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        log_at("warning", "Could not load the agent on a Ray worker to check that its code imports there (" +
                              text(e.value()) + "); going on");
        return;
    }
    if (failure.is_none()) return;
    py::tuple found = failure;
    std::string message = agent_label(agent) +
                          " cannot be loaded by Ray's workers, where its skills train: " + text(found[0]) + ": " +
                          text(found[1]) + ".";
    py::list shipped(self.attr("config").attr("trainer").attr("custom_modules"));
    if (!found[2].is_none()) {
        std::string missing = text(found[2]);
        std::string top = missing.substr(0, missing.find('.'));
        py::object here = py::module_::import("sys").attr("modules").attr("get")(top);
        py::object file = here.is_none() ? py::none() : py::getattr(here, "__file__", py::none());
        message += " The agent's code comes from module '" + missing + "'" +
                   (file.is_none() ? std::string() : " (here: " + text(file) + ")") +
                   ", which the workers cannot import: name its package '" + top +
                   "' in the configuration's `trainer.custom_modules` (now " + text(shipped) +
                   "), which ships it to every worker, or install it where the workers run.";
    } else {
        message += " The workers load the agent's teachers, coaches, controllers, perceptors and sensor functions "
                   "from their modules: ship the packages they come from with `trainer.custom_modules` (now " +
                   text(shipped) + ").";
    }
    throw py::value_error(message);
}

// --- the skills' environments -----------------------------------------------------------------

// An environment of `skill` as the factory builds them for RLlib, on a new
// simulator from the manager; in validation mode, so a selector steps with
// random simulator actions rather than children that are not trained yet.
py::object make_validation_env(py::object self, py::object agent, py::object skill) {
    py::object settings = mod("settings");
    py::object config = self.attr("config");
    py::dict entry;
    entry["skill"] = skill;
    entry["id"] = config.attr("env").attr("name");
    entry["agent"] = agent;
    entry["validate_env"] = true;
    entry["historian_moniker"] = settings.attr("ORVANTA_HISTORIAN_MONIKER");
    entry["historian_topic"] = settings.attr("ORVANTA_HISTORIAN_TOPIC");
    entry["sim_request_timeout_s"] = settings.attr("ORVANTA_SIM_REQUEST_TIMEOUT_S");
    entry["sim_frame_limits"] = settings.attr("frame_limits")();
    entry["trainer"] = config;
    py::dict env_context;
    env_context["orvanta"] = entry;
    py::object env = self.attr("arena_factory").attr("create_env")(env_context);
    // The environment learned the simulator's spaces on its own copies of the
    // skill and agent; the driver's take them over (the skill's checkpoint
    // records the agent's, which a later run gives its controllers).
    py::object built = py::getattr(env, "arena_options_orvanta", py::none());
    if (built.is_none()) return env;
    skill.attr("update")(built.attr("skill"));
    py::object sensors = built.attr("agent").attr("get_sim_sensor_space")();
    if (!sensors.is_none()) agent.attr("set_sim_sensor_space")(sensors);
    return env;
}

// What the validation environment said once for its copy of `skill` (a
// hook's action the simulator took outside its space, say) is said for the
// driver's skill too, whose copies the environment runners get: not again.
void keep_said_once(py::handle env, py::handle skill) {
    py::object built = py::getattr(env, "arena_options_orvanta", py::none());
    py::object copy = built.is_none() ? py::none() : py::getattr(built, "skill", py::none());
    if (copy.is_none() || copy.is(skill)) return;
    for (const char *mark : hook_checks::kSaidOnceMarks)
        if (PyObject_HasAttrString(copy.ptr(), mark)) skill.attr(mark) = copy.attr(mark);
}

// Closes the environment and stops its simulator; failures are logged, so
// they never hide the verdict or the error of the validation itself.
task<void> release_validation_env(py::object self, py::object env) {
    std::string failure;
    try {
        // The last episode's records are finished on this loop first: the
        // blocking close runs on another one, while this one waits for it.
        py::object settle = py::getattr(env, "_settle_episode_end", py::none());
        if (!settle.is_none()) co_await settle();
        env.attr("close")();
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        failure = "closing it failed (" + orvanta::type_name(e.value()) + ": " + text(e.value()) + ")";
    }
    try {
        py::object sim_mgr = self.attr("sim_mgr");
        if (!sim_mgr.is_none()) {
            py::object stop_call = sim_mgr.attr("stop").attr("remote")(env.attr("sim_id"));
            co_await std::move(stop_call);
        }
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        if (!failure.empty()) failure += "; ";
        failure += "stopping its simulator failed (" + orvanta::type_name(e.value()) + ": " + text(e.value()) + ")";
    }
    if (!failure.empty()) log_at("warning", "Validation environment: " + failure);
}

// The agents of the simulator started as the run's configuration says (the
// simulator a packaged agent meets): the ids it announces, or, when it
// announces none, the keys its sensor and action spaces both have (a
// multi-agent simulator keys both by agent; one that does not has no agent
// a member could be). `from_spaces` tells which.
struct simulator_agents {
    py::object ids = py::none();
    bool from_spaces = false;
};

// The keys of a space that is a Dict; none for any other space.
py::list dict_keys_of(py::handle description) {
    py::object space = ORVANTA_IMPORT("orvanta_core.spaces", "convert_to_orvanta_space")(description);
    if (!py::isinstance(space, ORVANTA_IMPORT("gymnasium.spaces", "Dict"))) return py::list();
    return py::list(space.attr("spaces"));
}

task<simulator_agents> announced_agent_ids(py::object self) {
    py::object sim_mgr = self.attr("sim_mgr");
    py::object create_with_client_call = sim_mgr.attr("create_with_client").attr("remote")();
    py::object created = co_await std::move(create_with_client_call);
    auto [sim_id, client] = unpack_pair(created);
    simulator_agents found;
    std::optional<py::error_already_set> failure;
    try {
        py::object sensor_space_info_call = client.attr("sensor_space_info")();  // its hello brings the simulator's spec
        py::object sensors = co_await std::move(sensor_space_info_call);
        py::object spec = client.attr("spec");
        if (PyDict_Check(spec.ptr())) found.ids = spec.attr("get")("agent_ids", py::none());
        if (found.ids.is_none()) {
            py::object action_space_info_call = client.attr("action_space_info")();
            py::object actions = co_await std::move(action_space_info_call);
            py::list sensor_keys = dict_keys_of(sensors), action_keys = dict_keys_of(actions), both;
            for (py::handle k : sensor_keys)
                if (action_keys.contains(k)) both.append(k);
            found.ids = both;
            found.from_spaces = true;
        }
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        failure = std::move(e);
    }
    auto release_simulator_task = release_simulator(self, sim_id, client, "asked for its agents");
    co_await std::move(release_simulator_task);
    if (failure) throw *failure;
    co_return found;
}

bool is_coordinated(py::handle skill) {
    return py::isinstance(skill, mod("SkillCoordinatedSet")) || py::isinstance(skill, mod("SkillPopulation"));
}

// A coordinated skill's members act as the simulator's agents, one each, by
// agent id: other names train nothing the simulator knows, or leave agents
// without actions.
task<std::optional<std::string>> members_unlike_agents(py::object self, py::object skill) {
    simulator_agents announced = co_await announced_agent_ids(self);
    if (announced.ids.is_none()) co_return std::nullopt;  // a simulator that could not say
    py::list agents(announced.ids), members(skill.attr("get_skill_names")());
    py::list no_member, no_agent;
    for (py::handle a : agents)
        if (!members.contains(a)) no_member.append(a);
    for (py::handle m : members)
        if (!agents.contains(m)) no_agent.append(m);
    if (py::len(no_member) == 0 && py::len(no_agent) == 0) co_return std::nullopt;
    const bool population = py::isinstance(skill, mod("SkillPopulation"));
    std::string what;
    if (py::len(no_member)) what = "no member for " + text(no_member);
    if (py::len(no_agent)) what += std::string(what.empty() ? "" : "; ") + "no agent for " + text(no_agent);
    std::string message = std::string(population ? "Population '" : "Coordinated set '") +
                          text(skill.attr("get_name")()) + "': its members " + text(members) +
                          " are not the simulator's agents " + text(agents) +
                          (announced.from_spaces ? " (it announces no agent ids: its agents are the keys of its "
                                                   "sensor and action spaces)"
                                                 : "") +
                          " (" + what + "). ";
    if (population)
        message += "Each agent of the simulator needs one member named as its agent id; an entry of amount k has "
                   "the members '<entry>-1' ... '<entry>-k'. Give every entry as many members as the simulator has "
                   "agents of its name, or configure the simulator's agents (`env.init`) for these entries.";
    else
        message += "Each agent of the simulator needs one member skill named as its agent id. Name the members "
                   "after the simulator's agents, or configure the simulator's agents (`env.init`) for them.";
    co_return message;
}

// Where the agent's training order trains skill `name` in this run (its place
// among every skill the order trains, batch after batch); -1 when it does not.
int training_position(py::handle agent, const std::string &name) {
    int position = 0;
    for (py::handle batch : py::iter(agent.attr("get_training_order")()))
        for (py::handle n : py::iter(batch)) {
            if (text(n) == name) return position;
            ++position;
        }
    return -1;
}

// The first skill of a group hands its output to the skill it feeds, so its
// processor is built with that skill's environment and needs the action space
// its own training (or checkpoint) gives it. One with a checkpoint that the
// order trains only after the skill it feeds is the earlier run's to that
// skill, and is retrained afterwards: said in a warning.
std::optional<std::string> untrained_group_first_skill(py::handle agent, py::handle skill) {
    py::object name = skill.attr("get_name")();
    // An agent that is not the SDK's may have no groups.
    for (py::handle group : py::getattr(agent, "skill_groups", py::tuple())) {
        if (!group.attr("get_second_skill")().attr("get_name")().equal(name)) continue;
        py::object first = agent.attr("get_node_by_name")(group.attr("get_first_skill")().attr("get_name")());
        if (!py::isinstance(first, mod("Skill")) || truthy(first.attr("is_controller")())) continue;
        std::string first_name = text(first.attr("get_name")());
        const int first_at = training_position(agent, first_name);
        const bool trained_later = first_at > training_position(agent, text(name));
        // Trained by an earlier run, it acts with what its checkpoint keeps.
        if (first.attr("get_action_space")().is_none()) checkpoint_place::restore_spaces(agent);
        if (!first.attr("get_action_space")().is_none()) {
            if (trained_later)
                log_at("warning", "Skill '" + text(name) + "' reads the output of skill '" + first_name + "' (" +
                                      text(py::repr(group)) + "), which the agent's training order trains after it: '" +
                                      text(name) + "' trains against the '" + first_name +
                                      "' of the earlier run (its checkpoint), which this run retrains afterwards. Put '" +
                                      first_name + "' in a batch of the agent's `training_order` before '" + text(name) +
                                      "' to train '" + text(name) + "' against the '" + first_name +
                                      "' this run trains.");
            continue;
        }
        return "Skill '" + text(name) + "' reads the output of skill '" + first_name + "' (" + text(py::repr(group)) +
               "), so '" + first_name + "' must be trained first: it has no checkpoint, and the agent's training "
               "order " + (first_at >= 0 ? "trains it after '" + text(name) + "'" : std::string("does not train it")) +
               ". Put '" + first_name + "' in a batch of the agent's `training_order` before '" + text(name) +
               "' (without a `training_order`, the default order trains a group's first skill before the skill "
               "it feeds).";
    }
    return std::nullopt;
}

// What keeps `skill` from training as its agent defines it, found before its
// environment is built (which could not be).
task<std::optional<std::string>> refusal_of(py::object self, py::object agent, py::object skill) {
    if (auto refusal = untrained_group_first_skill(agent, skill)) co_return refusal;
    if (is_coordinated(skill)) co_return co_await members_unlike_agents(self, skill);
    co_return std::nullopt;
}

// What makes two findings of the pre-check one inconsistency: the kind, the
// key and the types (shapes, keys) on both sides of a mismatch, without the
// values, which differ from step to step; any other finding is its text.
std::string inconsistency_of(const std::string &message) {
    const std::string got = ", got: ";
    size_t split = message.find(got);
    size_t named = message.find("'=");
    if (split == std::string::npos || named == std::string::npos || named > split) return message;
    auto kind_of = [](const std::string &side) {
        size_t at = std::string::npos;
        for (const char *what : {" (type: '", " (shape: '", " (keys: '"}) {
            size_t found = side.rfind(what);
            if (found != std::string::npos && (at == std::string::npos || found > at)) at = found;
        }
        return at == std::string::npos ? side : side.substr(at);
    };
    return message.substr(0, named) + kind_of(message.substr(0, split)) + got + kind_of(message.substr(split));
}

// One error per inconsistency, in the order first seen: the first finding's
// text, with the number of validation steps it was seen in when more than one
// (also as its `steps`).
py::list merge_repeats(py::list found) {
    std::vector<std::string> order;
    std::map<std::string, std::pair<py::object, long>> seen;
    for (py::handle error : found) {
        std::string key = inconsistency_of(text(error));
        auto it = seen.find(key);
        if (it == seen.end()) {
            order.push_back(key);
            seen.emplace(key, std::make_pair(py::reinterpret_borrow<py::object>(error), 1L));
        } else {
            ++it->second.second;
        }
    }
    py::list merged;
    for (const std::string &key : order) {
        auto &[error, steps] = seen.at(key);
        py::object one = error;
        if (steps > 1) {
            // A mismatch is a value of one step; other findings are counted as such.
            const bool per_step = key != text(error);
            one = py::handle(PyExc_ValueError)(text(error) + " (seen " + (per_step ? "in " : "") +
                                               std::to_string(steps) + (per_step ? " steps)" : " times)"));
            one.attr("__cause__") = error;
        }
        one.attr("steps") = steps;
        merged.append(one);
    }
    return merged;
}

// Sets each of the skill's scenarios once on the validation environment's
// simulator (set only: no episode), the one it holds already aside: what the
// simulator refuses comes back as the refusal's text, naming the scenario's
// index, instead of halting the training when the curriculum gets there.
task<py::list> scenario_refusals(py::object env) {
    py::list refusals;
    // The environment's own copy of the skill; an environment of another kind is left out.
    py::object options = py::getattr(env, "arena_options_orvanta", py::none());
    py::object skill = options.is_none() ? py::none() : py::getattr(options, "skill", py::none());
    if (skill.is_none() || !py::hasattr(skill, "get_scenarios") || !py::hasattr(env, "_set_task_async"))
        co_return refusals;
    py::handle scenario_cls = ORVANTA_IMPORT("orvanta_core.agent", "Scenario");
    const long held = skill.attr("get_scenarios_current_idx")().cast<long>();
    long index = 0;
    for (py::handle described : skill.attr("get_scenarios")()) {
        if (index++ == held) continue;
        try {
            py::object set_task_async_call = env.attr("_set_task_async")(scenario_cls.attr("from_json")(described));
            co_await std::move(set_task_async_call);
        } catch (py::error_already_set &e) {
            orvanta::rethrow_unless_ordinary(e);
            if (!env_faults::is_scenario_refused(e.value())) throw;
            refusals.append(text(e.value()));
        }
    }
    co_return refusals;
}

// A learned selector with one child has nothing to choose: it trains, and
// learns nothing, without a word otherwise.
void warn_single_child(py::handle skill) {
    if (!py::isinstance(skill, ORVANTA_IMPORT("orvanta_core.agent", "SkillSelector")) ||
        truthy(skill.attr("is_controller")()))
        return;
    py::list children(skill.attr("get_children")());
    if (py::len(children) != 1) return;
    log_at("warning", "SkillSelector '" + text(skill.attr("get_name")()) + "' has one child (" +
                          orvanta::repr(children[0]) + "): every decision picks it, so the selector learns "
                          "nothing. Give it two or more children, or put '" + text(children[0]) +
                          "' in its place.");
}

// Every skill to be trained gets an environment that `validate_env` drives for
// a few random episodes; all inconsistencies found are logged and raised
// together, before any training starts.
task<void> validate_environments(py::object self, py::object agent) {
    py::list errors;
    py::list failed_skills;
    py::object historian = mod("telemetry_historian");
    py::object historian_state = historian.attr("save_state")();
    for (py::handle batch : py::iter(agent.attr("get_training_order")())) {
        for (py::handle name : py::iter(batch)) {
            py::object skill = agent.attr("get_node_by_name")(name);
            log_at("info", "    - Validating the environment of '" + text(name) + "'...");
            warn_single_child(skill);
            py::object env;
            py::object verdict;
            std::optional<std::string> refusal;
            std::optional<py::error_already_set> failure;
            py::list refused;
            try {
                refusal = co_await refusal_of(self, agent, skill);
                if (!refusal) {
                    env = make_validation_env(self, agent, skill);
                    py::object validate_env_call = mod("validate_env")(env);
                    verdict = co_await std::move(validate_env_call);
                    refused = co_await scenario_refusals(env);
                    keep_said_once(env, skill);
                }
            } catch (py::error_already_set &e) {
                failure = std::move(e);
            }
            if (env) co_await release_validation_env(self, env);
            historian.attr("restore_state")(historian_state);
            // An interrupt (or a cancellation) stops the run; it says nothing of the skill.
            if (failure && !orvanta::is_ordinary(*failure)) throw *failure;
            if (failure) {
                log_at("info", "    - Implementation: NOK");
                log_at("error", "- [" + text(name) + "] the environment could not be validated: " +
                                    orvanta::type_name(failure->value()) + ": " + text(failure->value()));
                throw *failure;
            }
            py::list found;
            if (refusal) {
                found.append(py::handle(PyExc_ValueError)(*refusal));
            } else {
                auto [is_valid, judged] = unpack_pair(verdict);
                if (truthy(is_valid) && py::len(refused) == 0) continue;
                if (!truthy(is_valid)) found = merge_repeats(py::list(judged));
                for (py::handle why : refused) found.append(py::handle(PyExc_ValueError)(why));
            }
            failed_skills.append(name);
            if (failed_skills.size() == 1) log_at("info", "    - Implementation: NOK");
            for (py::handle error : found) {
                errors.append(error);
                log_at("error", "- [" + text(name) + "] " + text(error));
            }
        }
    }
    if (failed_skills.size() == 0) co_return;
    std::string message = "Environment validation failed for " + text(py::str(", ").attr("join")(failed_skills)) +
                          " (" + std::to_string(errors.size()) + " error(s)); training does not start:";
    for (py::handle error : errors) message += "\n- " + text(error);
    py::object exc = mod("EnvValidationError")(message);
    exc.attr("errors") = errors;
    PyErr_SetObject(mod("EnvValidationError").ptr(), exc.ptr());
    throw py::error_already_set();
}

}  // namespace

void bind(py::handle trainer_module) { g_module = trainer_module; }

void of_agent(py::handle agent) {
    // A skill that contains itself could never be built: refused before
    // anything starts, here or on a cluster.
    mod("check_skill_cycles")(agent);
    checkpoint_holds::check_paths(agent);
    checkpoint_holds::check_nested(agent);
    mod("check_batch_sizes")(agent);
    mod("check_coordinated_members")(agent);
}

// What Ray's start and the simulators would fail on, named before they start.
void of_config(py::handle config) {
    mod("check_custom_modules")(config);
    mod("check_simulator_class")(config);
}

task<void> run(py::object trainer, py::object agent) {
    check_agent_on_workers(trainer, agent);
    co_await validate_environments(trainer, agent);
}

task<void> release_simulator(py::object trainer, py::object sim_id, py::object client, std::string of_what) {
    std::string failure;
    try {
        py::object close_call = client.attr("close")();
        co_await std::move(close_call);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        failure = "closing its client failed (" + orvanta::type_name(e.value()) + ": " + orvanta::str(e.value()) + ")";
    }
    try {
        py::object stop_call = trainer.attr("sim_mgr").attr("stop").attr("remote")(sim_id);
        co_await std::move(stop_call);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        if (!failure.empty()) failure += "; ";
        failure += "stopping it failed (" + orvanta::type_name(e.value()) + ": " + orvanta::str(e.value()) + ")";
    }
    if (!failure.empty())
        log_at("warning", "Simulator " + orvanta::str(sim_id) + " " + of_what + ": " + failure +
                              "; the manager stops it at shutdown");
}

}  // namespace precheck
