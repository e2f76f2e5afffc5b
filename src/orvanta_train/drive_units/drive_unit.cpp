// SkillProcessor: the processor of one learned skill. It applies the skill's
// teacher to simulator sensors, builds the RL observation and action mask,
// judges steps, processes actions and, outside training, runs the trained
// policy itself. Per-step operations are reached through the object, so a
// subclass's overrides run inside the inherited ones.
#include <vector>

#include "hook_checks.hpp"
#include "orvanta/bridge.hpp"

namespace py = pybind11;
using orvanta::raise_plain;
using orvanta::task;
using orvanta::truthy;

namespace {

py::handle SkillProcessorBase;  // imported from drive_core
py::handle orvanta_spaces;      // modules, kept for the life of the process
py::handle maskednet;
py::handle shapekit;
py::handle NormalizeSensor;
py::handle logger;  // the module's

// A "base-skill-env" record; nothing is built when the historian keeps none.
void sink(py::handle category_sub, std::initializer_list<orvanta::telemetry::field> data) {
    ORVANTA_TEXT(category, "base-skill-env");
    orvanta::telemetry::sink(category, category_sub, data);
}

// --- construction and initialisation ---------------------------------------------

void sp_init(py::object self, py::object context) {
    // The base class's constructor runs first, before any of this class's fields are set.
    SkillProcessorBase.attr("__init__")(self, context);
    py::object skill = context.attr("skill");
    // Inference mode: neither training nor validating, so the processor runs
    // the trained policy itself.
    const bool inference = !truthy(context.attr("is_training")) && !truthy(context.attr("is_validating"));
    // Only an inference processor builds a model, so `model` exists only on processors that are
    // neither training nor validating; execute_coro's model branch relies on it.
    if (inference) {
        self.attr("model") = maskednet.attr("create_model_from_skill")(
            skill, py::arg("is_coordinated_population") = context.attr("is_coordinated_population"),
            py::arg("name") = context.attr("name"));
        // No simulator has given the skill its action space: the policy's is the same.
        py::object policy_space = py::getattr(self.attr("model"), "action_space", py::none());
        // The skill's space is filled in only when the skill has none and the model offers one. A
        // space the skill already has is never overwritten.
        if (skill.attr("get_action_space")().is_none() && !policy_space.is_none())
            skill.attr("set_action_space")(policy_space);
    }
    // Read before the action-space check, so the sensor space is on the object even when
    // construction then fails.
    self.attr("sim_sensor_space") = skill.attr("get_sim_sensor_space")();
    py::object action_space = skill.attr("get_action_space")();
    self.attr("action_space") = action_space;
    self.attr("orvanta_sensor_space") = py::none();
    // Raised after action_space has been stored as None. A caller that catches this error holds a
    // half-built processor.
    if (action_space.is_none())
        raise_plain(
            "Unable to make a DRL SkillProcessor without an action space. Please check to ensure the training order "
            "of the agent allows for this skill to be used at this point in time.");
    // This check is made only in inference mode. Training and validation may still lack the sensor
    // space at construction.
    if (inference && self.attr("sim_sensor_space").is_none())
        raise_plain("Unable to run skill '" + orvanta::str(skill.attr("get_name")()) +
                    "' without its simulator sensor space: no simulator has been connected in this process and its "
                    "checkpoint keeps none (checkpoints the trainer saves keep it). Connect a simulator first, or "
                    "give the skill the space with set_sim_sensor_space.");
    // The mask space and the all-allowed mask both come from the action space. no_action_mask is
    // the value compute_action_mask puts in place of a mask that is None or ignored.
    self.attr("action_mask_space") = action_space.attr("get_action_mask_space")();
    self.attr("no_action_mask") = action_space.attr("get_no_action_mask")();
    // A fresh teacher instance comes from the skill. reset replaces it in the same way, so a
    // teacher's state lasts for one episode.
    self.attr("teacher") = skill.attr("get_impl_cls_instance")();
    self.attr("filtered_orvanta_sensor_space") = py::none();
    self.attr("filter_keys") = py::list();
    self.attr("normalized_observation_processor") = py::none();
    // These fields start empty or false; init fills them.
    self.attr("done") = false;
}

task<void> sp_init_coro(py::object self) {
    try {
        // The base class's init is awaited to completion before any of the spaces below are
        // derived from the agent.
        py::object init_call = SkillProcessorBase.attr("init")(self);
        co_await std::move(init_call);
        py::object agent = self.attr("context").attr("agent");
        py::object get_orvanta_space_info_call = shapekit.attr("get_orvanta_space_info")(
            self.attr("sim_sensor_space"), agent.attr("sensors"), agent.attr("perceptors"),
            self.attr("skill_group_drive_units"));
        // The full sensor space combines simulator sensors, agent sensors, perceptors and
        // skill-group outputs. process_sim_sensors' conversion uses the same four inputs.
        self.attr("orvanta_sensor_space") = co_await std::move(get_orvanta_space_info_call);
        py::object keys;
        try {
            py::object filtered_sensor_space_call = self.attr("teacher").attr("filtered_sensor_space")();
            // The hook may be a plain function or a coroutine function. maybe_await gives its
            // value either way.
            keys = co_await orvanta::maybe_await(std::move(filtered_sensor_space_call));
        } catch (py::error_already_set &e) {
            // The failure is recorded against the named hook, then the same exception propagates
            // unchanged.
            hook_checks::note_raised(e, "filtered_sensor_space", self, false);
            throw;
        }
        // Both None and an empty collection fall back to the agent's sensor names. For example,
        // sensors "speed" and "yaw" give keys ["speed", "yaw"], and perceptor outputs are left
        // out.
        if (keys.is_none() || py::len(keys) == 0) {
            // Perceptor and skill-group outputs enter the observation only when named.
            py::list names;
            for (py::handle sensor : agent.attr("sensors")) names.append(sensor.attr("name"));
            keys = names;
        }
        // filter_keys is stored for process_sim_sensors, which filters each sample with the same
        // keys used to filter the space here.
        self.attr("filter_keys") = keys;
        py::object filtered = shapekit.attr("filter_space")(self.attr("orvanta_sensor_space"), keys);
        self.attr("filtered_orvanta_sensor_space") = filtered;
        py::dict spaces;
        // The RL observation is the flattened filtered space, so the policy sees one flat vector.
        // process_sim_sensors flattens each sample to match.
        spaces["observation"] = filtered.attr("flatten")();
        // Taken again: a subclass may have replaced action_space after construction.
        py::object mask_space = self.attr("action_space").attr("get_action_mask_space")();
        self.attr("action_mask_space") = mask_space;
        spaces["action_mask"] = mask_space;
        py::object observation_space = orvanta_spaces.attr("Dict")(spaces);
        self.attr("observation_space") = observation_space;
        self.attr("done") = false;
        // The normalizer is built from the flattened observation subspace, not the Dict, so it
        // matches the flattened sample.
        self.attr("normalized_observation_processor") =
            NormalizeSensor(py::arg("sensor_space") = observation_space["observation"]);
        // Last, so that a failure anywhere above leaves the processor unusable.
        self.attr("_is_initialized") = true;
    } catch (...) {
        // The flag is reset only if it already exists; a processor that never had the flag does
        // not gain one here.
        if (py::hasattr(self, "_is_initialized")) self.attr("_is_initialized") = false;
        throw;
    }
}

// --- accessors ----------------------------------------------------------------

py::object get_teacher(py::object self) { return self.attr("teacher"); }
// observation_space is first set by init, so this accessor is meaningful only after init.
py::object get_skill_sensor_space(py::object self) { return self.attr("observation_space"); }
py::object get_orvanta_sensor_space(py::object self) { return self.attr("orvanta_sensor_space"); }
py::object is_done(py::object self) { return self.attr("done"); }
// The name is the context's name. For a coordinated population member this is "<population>-<k>",
// which differs from get_skill_name.
py::object get_name(py::object self) { return self.attr("context").attr("name"); }
py::object get_skill(py::object self) { return self.attr("context").attr("skill"); }
py::object get_skill_name(py::object self) { return self.attr("context").attr("skill").attr("get_name")(); }
py::object get_action_space(py::object self) {
    return self.attr("context").attr("skill").attr("get_action_space")();
}

// --- sensors, masks, reset and the teacher step -----------------------------------

// A sensor the simulator's sensors lack surfaces as a bare KeyError deep in
// the conversion (a processor run through `_execute`, which `execute`'s own
// check does not guard): raised again as a KeyError naming the sensor, the
// skill and the sensors given. A KeyError of anything else (a sensor
// function, a perceptor) is left as it is.
void name_missing_sensor(py::error_already_set &e, py::handle self, py::handle sensors) {
    // Only a KeyError raised while the sensors are a real dict is considered; any other error
    // propagates as it was.
    if (!e.matches(PyExc_KeyError) || !PyDict_Check(sensors.ptr())) return;
    py::tuple args = py::reinterpret_borrow<py::tuple>(e.value().attr("args"));
    // Only a KeyError that carries exactly one argument, the missing key, is rewritten.
    if (args.size() != 1) return;
    // PyDict_Contains returns 1 when the key is present, 0 when absent and -1 on error. A present
    // key means the KeyError came from elsewhere.
    const int has = PyDict_Contains(sensors.ptr(), args[0].ptr());
    if (has != 0) {
        // When the membership test itself failed (for example, an unhashable key), its error is
        // cleared and the original KeyError propagates.
        if (has < 0) PyErr_Clear();
        return;
    }
    py::object skill = self.attr("context").attr("skill");
    py::object error = py::reinterpret_borrow<py::object>(PyExc_KeyError)(
        "Skill '" + orvanta::str(skill.attr("get_name")()) + "': the sensors given lack " + orvanta::repr(args[0]) +
        ", which it needs; it was given " + orvanta::str(py::list(py::reinterpret_borrow<py::object>(sensors))) +
        ". Pass the simulator's sensor values keyed as the simulator names them.");
    // PyException_SetCause steals a reference, so one is added first. The original error then
    // appears as __cause__.
    PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
    // The new error is made current, and error_already_set takes it, so the caller's `throw;`
    // after this call is never reached.
    PyErr_SetObject(PyExc_KeyError, error.ptr());
    throw py::error_already_set();
}

task<py::object> process_sim_sensors(py::object self, py::object sensors, py::object sim_action_mask,
                                     py::object previous_action) {
    py::object context = self.attr(ORVANTA_ID(context));
    py::object agent = context.attr(ORVANTA_ID(agent));
    py::object values;
    try {
        py::object conversion_call = shapekit.attr(ORVANTA_ID(convert_sim_sensors_to_orvanta_sensors))(
            sensors, self.attr(ORVANTA_ID(sim_sensor_space)), agent.attr(ORVANTA_ID(sensors)),
            agent.attr(ORVANTA_ID(perceptors)), self.attr(ORVANTA_ID(skill_group_drive_units)));
        // The conversion is awaited. A KeyError from it goes through name_missing_sensor before
        // rethrowing.
        values = co_await std::move(conversion_call);
    } catch (py::error_already_set &e) {
        name_missing_sensor(e, self, sensors);
        throw;
    }
    // Kept so the environment can tell a sensor function's non-finite value
    // from one the teacher's view made.
    self.attr(ORVANTA_ID(sensor_values)) = values;
    py::object orvanta_obs;
    try {
        py::object transform_sensors_call =
            self.attr(ORVANTA_ID(teacher)).attr(ORVANTA_ID(transform_sensors))(values, py::none());
        // The teacher receives the converted values and None as its second argument.
        orvanta_obs = co_await orvanta::maybe_await(std::move(transform_sensors_call));
    } catch (py::error_already_set &e) {
        hook_checks::note_raised(e, "transform_sensors", self, false);
        throw;
    }
    // The teacher's output is checked before anything filters or masks it.
    hook_checks::check_sensors(orvanta_obs, "transform_sensors", self, false);
    // Filtering uses filter_keys from init, and the result is kept unflattened for the mask hook's
    // use below.
    py::object filtered = shapekit.attr(ORVANTA_ID(filter_sample))(orvanta_obs, self.attr(ORVANTA_ID(filter_keys)));
    py::dict obs;
    obs[ORVANTA_ID(observation)] = filtered;
    // The call is made through the object, so a subclass's compute_action_mask runs. It is given
    // the unfiltered teacher view, not the filtered observation.
    py::object compute_action_mask_call = orvanta::method_past_init_guard(self, ORVANTA_ID(compute_action_mask))(
        orvanta_obs, sim_action_mask, previous_action);
    obs[ORVANTA_ID(action_mask)] = co_await std::move(compute_action_mask_call);
    // This replaces the unflattened value stored above with its flat form, which is what
    // observation_space["observation"] describes.
    obs[ORVANTA_ID(observation)] =
        self.attr(ORVANTA_ID(filtered_orvanta_sensor_space)).attr(ORVANTA_ID(flatten_sample))(filtered);
    // The tuple holds the RL observation dict and the full teacher view. step and execute_coro
    // index it as 0 and 1.
    co_return py::make_tuple(obs, orvanta_obs);
}

task<py::object> compute_action_mask(py::object self, py::object orvanta_obs, py::object sim_action_mask,
                                     py::object previous_action) {
    py::object teacher_mask;
    try {
        py::object compute_action_mask_call =
            self.attr(ORVANTA_ID(teacher)).attr(ORVANTA_ID(compute_action_mask))(orvanta_obs, previous_action);
        teacher_mask = co_await orvanta::maybe_await(std::move(compute_action_mask_call));
    } catch (py::error_already_set &e) {
        hook_checks::note_raised(e, "compute_action_mask", self, false);
        throw;
    }
    hook_checks::check_mask(teacher_mask, "compute_action_mask", self, false);
    py::object no_mask = self.attr(ORVANTA_ID(no_action_mask));
    // check_teacher_mask may return a replacement value, so its result, not the hook's, is used
    // from here on.
    teacher_mask = hook_checks::check_teacher_mask(teacher_mask, no_mask, "compute_action_mask", self);
    hook_checks::warn_if_forbids_every_action(teacher_mask, "compute_action_mask", self, logger);
    // For a skill with a custom action space, the simulator's mask is dropped in favour of the
    // all-allowed mask.
    if (truthy(self.attr(ORVANTA_ID(context)).attr(ORVANTA_ID(skill)).attr(ORVANTA_ID(has_custom_action_space))()))
        sim_action_mask = no_mask;
    // A None mask from either side stands for "all allowed". Only a non-None simulator mask is
    // checked.
    if (teacher_mask.is_none()) teacher_mask = no_mask;
    if (sim_action_mask.is_none()) sim_action_mask = no_mask;
    else sim_action_mask = hook_checks::check_sim_mask(sim_action_mask, no_mask, self);
    // Both masks are now concrete values of the mask space before combine_masks merges them.
    py::object combined = shapekit.attr(ORVANTA_ID(combine_masks))(teacher_mask, sim_action_mask);
    ORVANTA_TEXT(step_mask, "step-mask");
    // Each mask and their combination are recorded under "step-mask".
    sink(step_mask, {{ORVANTA_ID(teacher_mask), teacher_mask},
                     {ORVANTA_ID(sim_action_mask), sim_action_mask},
                     {ORVANTA_ID(combined_mask), combined}});
    co_return combined;
}

task<py::object> step(py::object self, py::object sim_sensors, py::object sim_reward, py::object _sim_terminated,
                      py::object _truncated, py::object info, py::object action) {
    ORVANTA_TEXT(step_text, "step");
    // The raw simulator sensors are recorded before any processing; the judged values are recorded
    // after the hooks.
    sink(step_text, {{ORVANTA_ID(sim_sensors), sim_sensors}});
    // The step's action is the previous action of the observation it leads to,
    // so a fixed-order selector's mask can move past its first child.
    py::object process_sim_sensors_call = orvanta::method_past_init_guard(self, ORVANTA_ID(process_sim_sensors))(
        sim_sensors, info.attr(ORVANTA_ID(get))(ORVANTA_ID(action_mask)), action);
    py::object processed = co_await std::move(process_sim_sensors_call);
    // Index 0 is the RL observation and index 1 is the unfiltered teacher view.
    py::object obs = processed[py::int_(0)];
    py::object orvanta_obs = processed[py::int_(1)];
    py::object teacher = self.attr(ORVANTA_ID(teacher));
    py::object reward, success, terminated;
    // `hook` tracks which hook is running, so a failure is noted against the right one. For
    // example, an error in compute_termination is reported under that name.
    const char *hook = "compute_reward";
    try {
        // Every hook is awaited; one written as a plain function gives its value.
        py::object compute_reward_call = teacher.attr(ORVANTA_ID(compute_reward))(orvanta_obs, action, sim_reward);
        reward = co_await orvanta::maybe_await(std::move(compute_reward_call));
        hook = "compute_success_criteria";
        py::object compute_success_criteria_call =
            teacher.attr(ORVANTA_ID(compute_success_criteria))(orvanta_obs, action);
        success = co_await orvanta::maybe_await(std::move(compute_success_criteria_call));
        hook = "compute_termination";
        py::object compute_termination_call = teacher.attr(ORVANTA_ID(compute_termination))(orvanta_obs, action);
        terminated = co_await orvanta::maybe_await(std::move(compute_termination_call));
    } catch (py::error_already_set &e) {
        hook_checks::note_raised(e, hook, self, false);
        throw;
    }
    // The reward is checked and may be replaced by reward_value's result.
    reward = hook_checks::reward_value(reward, "compute_reward", self, false);
    // truncated takes success's value when the success verdict holds, and otherwise takes
    // termination's value. For example, success True gives truncated True whatever termination
    // returned.
    py::object truncated = hook_checks::verdict(success, "compute_success_criteria", self, false) ? success : terminated;
    // Only the check is wanted here; the returned verdict is not used.
    hook_checks::verdict(terminated, "compute_termination", self, false);
    sink(step_text, {{ORVANTA_ID(orvanta_obs), orvanta_obs},
                     {ORVANTA_ID(sensors_filtered), obs},
                     {ORVANTA_ID(teacher_success), success},
                     {ORVANTA_ID(teacher_reward), reward},
                     {ORVANTA_ID(teacher_terminated), terminated},
                     {ORVANTA_ID(truncated), truncated}});
    // The six values are in the order obs, teacher view, reward, success, terminated, truncated;
    // execute_coro reads positions 0 to 4.
    co_return py::make_tuple(obs, orvanta_obs, reward, success, terminated, truncated);
}

task<void> reset(py::object self) {
    py::object context = self.attr(ORVANTA_ID(context));
    // Each episode gets a new teacher instance, so hook state from the previous episode does not
    // carry over.
    self.attr(ORVANTA_ID(teacher)) = context.attr(ORVANTA_ID(skill)).attr(ORVANTA_ID(get_impl_cls_instance))();
    self.attr(ORVANTA_ID(done)) = false;
    // The processors of this skill's groups start the episode with it (a
    // fixed-order selector at its first child). A group partner owns none.
    if (truthy(context.attr(ORVANTA_ID(for_skill_group)))) co_return;
    // The handles are copied into owned objects first, because an awaited reset could change the
    // list being iterated.
    std::vector<py::object> units;  // owned: the awaits below may change the group list
    for (py::handle unit : py::getattr(self, ORVANTA_ID(skill_group_drive_units), py::list()))
        units.push_back(py::reinterpret_borrow<py::object>(unit));
    // The post-group unit, when present, is reset after the group units, in that order, one await
    // at a time.
    py::object post = py::getattr(self, ORVANTA_ID(post_skill_group_drive_unit), py::none());
    if (!post.is_none()) units.push_back(post);
    for (py::object &unit : units) {
        py::object reset_call = unit.attr(ORVANTA_ID(reset))();
        co_await std::move(reset_call);
    }
}

// --- action processing and policy inference -----------------------------------------

task<py::object> process_action(py::object self, py::object sim_sensors, py::object orvanta_obs, py::object action,
                                py::object sim_action_mask, py::object unsquash_action) {
    py::object to_transform = action;
    // Unsquashing uses this processor's stored action_space, not the skill's current one.
    if (truthy(unsquash_action))
        to_transform = shapekit.attr(ORVANTA_ID(unsquash_action))(action, self.attr(ORVANTA_ID(action_space)));
    py::object processed;
    try {
        py::object transform_action_call =
            self.attr(ORVANTA_ID(teacher)).attr(ORVANTA_ID(transform_action))(orvanta_obs, to_transform);
        // The teacher receives the full teacher view and the action, unsquashed if requested.
        processed = co_await orvanta::maybe_await(std::move(transform_action_call));
    } catch (py::error_already_set &e) {
        hook_checks::note_raised(e, "transform_action", self, false);
        throw;
    }
    // None goes on as it is: a simulator may take it as "no action". One that
    // refuses it lays the fault on this hook (the environment names it).
    self.attr(ORVANTA_ID(previous_action)) = processed;
    // Only the processor that owns the group drives the post-group unit. A group partner never
    // does, so the chain stops after one level.
    if (!truthy(self.attr(ORVANTA_ID(context)).attr(ORVANTA_ID(for_skill_group)))) {
        py::object post = py::getattr(self, ORVANTA_ID(post_skill_group_drive_unit), py::none());
        if (!post.is_none()) {
            // The group's second skill takes its step on the same sensors, with
            // this action as its previous action; its result is not used.
            py::object execute_call = post.attr(ORVANTA_ID(_execute))(sim_sensors, sim_action_mask,
                                                                     py::arg("previous_action") = processed);
            co_await std::move(execute_call);
        }
    }
    co_return processed;
}

// The policy's sample as NumPy arrays: float32, except that discrete leaves
// keep their space's integer type (an index must reach the teacher as one).
py::object action_arrays(py::object value, py::object space) {
    py::object make_np_array = shapekit.attr(ORVANTA_ID(make_np_array));
    // Dict values are converted key by key. A key that the space does not define is converted with
    // the float default.
    if (py::isinstance(space, orvanta_spaces.attr("Dict")) && py::isinstance<py::dict>(value)) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            py::object key = py::reinterpret_borrow<py::object>(item.first);
            py::object sub = py::reinterpret_borrow<py::object>(item.second);
            out[key] = space.attr("spaces").contains(key) ? action_arrays(sub, space[key]) : make_np_array(sub);
        }
        return out;
    }
    if (py::isinstance(space, orvanta_spaces.attr("Tuple")) && py::isinstance<py::tuple>(value)) {
        py::tuple items = py::reinterpret_borrow<py::tuple>(value);
        py::tuple subspaces = py::tuple(space.attr("spaces"));
        // When the tuple and the space differ in length, the whole value is converted as one float
        // array instead of element by element.
        if (items.size() != subspaces.size()) return make_np_array(value);
        py::tuple out(items.size());
        for (size_t i = 0; i < items.size(); ++i) out[i] = action_arrays(items[i], subspaces[i]);
        return out;
    }
    if (py::isinstance(space, orvanta_spaces.attr("MultiDiscrete")) &&
        (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value))) {
        // RLlib samples a multi-discrete action as one batch of indices per
        // component: put the components side by side, batch first.
        py::list parts;
        for (py::handle part : value) parts.append(make_np_array(part, space.attr("dtype")));
        // For example, two components, each a batch of B indices, give an array of shape (B, 2),
        // converted to the space's dtype.
        return ORVANTA_IMPORT("numpy", "stack")(parts, py::arg("axis") = -1);
    }
    // A single discrete value, or a multi-discrete or multi-binary array already in one piece,
    // keeps the space's integer dtype.
    if (py::isinstance(space, orvanta_spaces.attr("Discrete")) ||
        py::isinstance(space, orvanta_spaces.attr("MultiDiscrete")) ||
        py::isinstance(space, orvanta_spaces.attr("MultiBinary")))
        return make_np_array(value, space.attr("dtype"));
    // Any other space (for example, a Box) falls back to the default float conversion.
    return make_np_array(value);
}

// True when some leaf of `value` still has more dimensions than its space.
bool has_batch_dimension(py::object value, py::object space) {
    if (py::isinstance(space, orvanta_spaces.attr("Dict"))) {
        // A value whose structure does not match the space counts as having no batch dimension.
        if (!py::isinstance<py::dict>(value)) return false;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            py::object key = py::reinterpret_borrow<py::object>(item.first);
            // Only keys that the space defines are examined; the first leaf with an extra
            // dimension decides the result.
            if (space.attr("spaces").contains(key) &&
                has_batch_dimension(py::reinterpret_borrow<py::object>(item.second), space[key]))
                return true;
        }
        return false;
    }
    if (py::isinstance(space, orvanta_spaces.attr("Tuple"))) {
        if (!py::isinstance<py::tuple>(value)) return false;
        py::tuple items = py::reinterpret_borrow<py::tuple>(value);
        py::tuple subspaces = py::tuple(space.attr("spaces"));
        for (size_t i = 0; i < items.size() && i < subspaces.size(); ++i)
            if (has_batch_dimension(items[i], subspaces[i])) return true;
        return false;
    }
    // A space without a shape attribute cannot be compared, so it reports no batch dimension.
    py::object shape = py::getattr(space, "shape", py::none());
    if (shape.is_none()) return false;
    py::object ndim = ORVANTA_IMPORT("numpy", "ndim")(value);
    // For example, a space of shape (2,) and a value of shape (1, 2) give ndim 2 > 1, so the
    // function returns true.
    return ndim.cast<py::ssize_t>() > static_cast<py::ssize_t>(py::len(shape));
}

// Python's float(), so a NumPy scalar reward reaches the teacher dict as a plain float.
py::object to_float(py::object value) { return ORVANTA_IMPORT("builtins", "float")(value); }

// A sample of the action space; a discrete one keeps to the allowed actions
// of a flat mask when the mask allows any.
py::object random_action(py::object action_space, py::object mask) {
    // Only a Discrete space uses the mask. Every other space samples unmasked.
    if (py::isinstance(action_space, orvanta_spaces.attr("Discrete"))) {
        py::object np = py::module_::import("numpy");
        py::object flat = np.attr("asarray")(mask, np.attr("int8")).attr("reshape")(-1);
        // For example, with Discrete(3) and a mask [[0, 1, 1]], the mask flattens to [0, 1, 1] and
        // the sample is 1 or 2. An all-zero mask, or one of the wrong length, falls back to an
        // unmasked sample.
        if (py::len(flat) == py::int_(action_space.attr("n")).cast<size_t>() && truthy(flat.attr("any")()))
            return action_space.attr("sample")(py::arg("mask") = flat);
    }
    return action_space.attr("sample")();
}

task<py::object> execute_coro(py::object self, py::object sim_sensors, py::object sim_action_mask,
                              py::object explore, py::object is_coordinated, py::object previous_action,
                              py::object return_as_teacher_dict) {
    py::dict teacher_dict;
    // The stored action_space drives both the choice of exploration and the shape handling of the
    // sampled action.
    py::object action_space = self.attr(ORVANTA_ID(action_space));
    // Greedy actions for discrete action spaces.
    if (py::isinstance(action_space, orvanta_spaces.attr("Discrete")) ||
        py::isinstance(action_space, orvanta_spaces.attr("MultiDiscrete")))
        explore = py::bool_(false);
    // Composite spaces built only from discrete parts are also greedy; a mixed composite keeps the
    // caller's explore value.
    if ((py::isinstance(action_space, orvanta_spaces.attr("Dict")) ||
         py::isinstance(action_space, orvanta_spaces.attr("Tuple"))) &&
        truthy(action_space.attr("has_only_discrete_subspaces")()))
        explore = py::bool_(false);

    // One pass of the sensor pipeline serves both the judgement and the model:
    // the step sees the simulator's mask and the previous action, so its
    // observation is the one the model must see.
    py::dict info;
    info[ORVANTA_ID(action_mask)] = sim_action_mask;
    // The call goes through the object, so a subclass's step runs. It is given a simulator reward
    // of 0.0 and no termination, so the reward returned is the teacher's alone.
    py::object step_call = orvanta::method_past_init_guard(self, ORVANTA_ID(step))(
        sim_sensors, py::float_(0.0), py::bool_(false), py::bool_(false), info, previous_action);
    py::object judged = co_await std::move(step_call);
    py::object obs = judged[py::int_(0)];
    py::object state = judged[py::int_(1)];
    py::object reward = judged[py::int_(2)];
    py::object success = judged[py::int_(3)];
    py::object terminated = judged[py::int_(4)];

    // Validation is checked before any model use, because a validating processor never builds
    // `model`.
    if (truthy(self.attr(ORVANTA_ID(context)).attr(ORVANTA_ID(is_validating)))) {
        // A validating processor has no policy (its skill may not be trained
        // yet): it acts at random, as validation does, within its mask.
        py::object raw_action = random_action(action_space, obs[ORVANTA_ID(action_mask)]);
        py::object process_action_call = orvanta::method_past_init_guard(self, ORVANTA_ID(process_action))(
            sim_sensors, state, raw_action, sim_action_mask, py::arg("unsquash_action") = true);
        py::object action = co_await std::move(process_action_call);
        // done follows the teacher's termination verdict from this same step.
        self.attr(ORVANTA_ID(done)) = terminated;
        if (!truthy(return_as_teacher_dict)) co_return action;
        teacher_dict[ORVANTA_ID(state)] = state;
        teacher_dict[ORVANTA_ID(raw_action)] = raw_action;
        teacher_dict[ORVANTA_ID(action)] = action;
        teacher_dict[ORVANTA_ID(reward)] = to_float(reward);
        teacher_dict[ORVANTA_ID(success)] = success;
        teacher_dict[ORVANTA_ID(terminated)] = terminated;
        co_return teacher_dict;
    }

    // Both parts of the observation become tensors with a leading batch dimension of one, as the
    // model expects.
    py::object make_tensor = shapekit.attr(ORVANTA_ID(make_tensor));
    py::object observation_space = self.attr(ORVANTA_ID(observation_space));
    py::dict batch_obs;
    batch_obs[ORVANTA_ID(observation)] = observation_space[ORVANTA_ID(observation)].attr(
        ORVANTA_ID(expand_dims_of_batch))(make_tensor(obs[ORVANTA_ID(observation)]));
    batch_obs[ORVANTA_ID(action_mask)] = observation_space[ORVANTA_ID(action_mask)].attr(
        ORVANTA_ID(expand_dims_of_batch))(make_tensor(obs[ORVANTA_ID(action_mask)]));
    py::dict batch;
    batch[ORVANTA_ID(obs)] = batch_obs;

    py::object model = self.attr(ORVANTA_ID(model));
    py::object raw_action;
    auto raw_action_is_none = [&]() {
        raise_plain("raw_action is None " + orvanta::str(obs) + " " +
                        orvanta::str(self.attr(ORVANTA_ID(context)).attr(ORVANTA_ID(skill)).attr("get_name")()));
    };
    // A masked torch model is run directly. Any other model uses compute_single_action on the
    // unbatched observation.
    if (py::isinstance(model, maskednet.attr("TorchActionMask"))) {
        py::object outputs, dist_cls;
        if (truthy(explore)) {
            outputs = model.attr("_forward_exploration")(batch);
            dist_cls = model.attr("get_exploration_action_dist_cls")();
        } else {
            outputs = model.attr("_forward_inference")(batch);
            dist_cls = model.attr("get_inference_action_dist_cls")();
        }
        if (outputs.is_none()) raw_action_is_none();
        // The distribution is made deterministic before sampling, so even the exploration path
        // gives a fixed action for given logits.
        py::object dist = dist_cls.attr("from_logits")(outputs["action_dist_inputs"]).attr("to_deterministic")();
        raw_action = action_arrays(dist.attr("sample")(), action_space);
        // This first unbatch always runs and removes the batch of one added above.
        raw_action = action_space.attr(ORVANTA_ID(unbatch_sample))(raw_action);
        // A batch dimension left over (e.g. from a nested sample) goes too; an
        // action already in its space's shape is kept whole.
        if (!truthy(is_coordinated) && has_batch_dimension(raw_action, action_space)) {
            try {
                raw_action = action_space.attr(ORVANTA_ID(unbatch_sample))(raw_action);
            } catch (py::error_already_set &e) {
                // Errors that rethrow_unless_ordinary lets through leave the action as it was
                // after the first unbatch.
                orvanta::rethrow_unless_ordinary(e);
            }
        }
    } else {
        // The first element of compute_single_action's result is the action; the other elements
        // are ignored.
        raw_action = model.attr("compute_single_action")(obs, py::arg("explore") = explore)[py::int_(0)];
        if (raw_action.is_none()) raw_action_is_none();
    }

    // The model's action is unsquashed into the action space before the teacher transforms it, as
    // in the validating branch.
    py::object process_action_call = orvanta::method_past_init_guard(self, ORVANTA_ID(process_action))(
        sim_sensors, state, raw_action, sim_action_mask, py::arg("unsquash_action") = true);
    py::object action = co_await std::move(process_action_call);
    self.attr(ORVANTA_ID(done)) = terminated;
    teacher_dict[ORVANTA_ID(state)] = state;
    teacher_dict[ORVANTA_ID(raw_action)] = raw_action;
    teacher_dict[ORVANTA_ID(action)] = action;
    teacher_dict[ORVANTA_ID(reward)] = to_float(reward);
    teacher_dict[ORVANTA_ID(success)] = success;
    teacher_dict[ORVANTA_ID(terminated)] = terminated;
    // The dict is returned only on request; otherwise the caller gets the processed action alone.
    if (truthy(return_as_teacher_dict)) co_return teacher_dict;
    co_return action;
}

}  // namespace

PYBIND11_MODULE(drive_unit, m) {
    // release() hands each module's reference to its global handle, so these objects stay alive
    // for the life of the process.
    orvanta_spaces = py::module_::import("orvanta_core.spaces").release();
    py::object logger_util = py::module_::import("orvanta_core.utils.logger_util");
    py::object SkillTeacher = py::module_::import("orvanta_core.agent").attr("SkillTeacher");
    py::object ensure_cls_is_initialized =
        py::module_::import("orvanta_core.utils.init_util").attr("ensure_cls_is_initialized");
    maskednet = py::module_::import("orvanta_train.model.maskednet").release();
    shapekit = py::module_::import("orvanta_train.utils.shapekit").release();
    NormalizeSensor = py::object(py::module_::import("orvanta_train.env_processors.reading_scaler").attr("NormalizeSensor")).release();
    // The base class is looked up at import time; it is both the Python base of SkillProcessor and
    // the target of the __init__ and init calls above.
    SkillProcessorBase = py::object(py::module_::import("orvanta_train.drive_units.drive_core").attr("SkillProcessorBase")).release();
    py::module_::import("orvanta_train.config.drive_scope").attr("SkillProcessorContext");
    m.attr("logger") = logger_util.attr("get_logger")(m.attr("__name__"));
    // The module's logger is kept in a handle for warn_if_forbids_every_action to use.
    logger = m.attr("logger").cast<py::object>().release();

    // The class is built with SkillProcessorBase as its only base.
    orvanta::class_builder b(m, "SkillProcessor", py::make_tuple(SkillProcessorBase));
    // The teacher field is declared with SkillTeacher as its type. Methods are registered with
    // Python-visible defaults, so process_action does not unsquash unless told to.
    b.field("teacher", SkillTeacher)
        .def("__init__", &sp_init, py::arg("self"), py::arg("context"))
        .def_async("init", &sp_init_coro, py::arg("self"))
        .def_async("process_sim_sensors", &process_sim_sensors, py::arg("self"), py::arg("sensors"),
                   py::arg("sim_action_mask") = py::none(), py::arg("previous_action") = py::none())
        .def_async("process_action", &process_action, py::arg("self"), py::arg("sim_sensors"),
                   py::arg("orvanta_obs"), py::arg("action"), py::arg("sim_action_mask") = py::none(),
                   py::arg("unsquash_action") = false)
        .def_async("reset", &reset, py::arg("self"))
        .def("is_done", &is_done, py::arg("self"))
        .def_async("_execute", &execute_coro, py::arg("self"), py::arg("sim_sensors"),
                   py::arg("sim_action_mask") = py::none(), py::arg("explore") = false,
                   py::arg("is_coordinated") = false, py::arg("previous_action") = py::none(),
                   py::arg("return_as_teacher_dict") = false)
        .def_async("step", &step, py::arg("self"), py::arg("sim_sensors"), py::arg("sim_reward"),
                   py::arg("_sim_terminated"), py::arg("_truncated"), py::arg("info"), py::arg("action"))
        .def("get_name", &get_name, py::arg("self"))
        .def("get_skill_name", &get_skill_name, py::arg("self"))
        .def("get_action_space", &get_action_space, py::arg("self"))
        .def_async("compute_action_mask", &compute_action_mask, py::arg("self"), py::arg("orvanta_obs"),
                   py::arg("sim_action_mask"), py::arg("previous_action"))
        .def("get_skill_sensor_space", &get_skill_sensor_space, py::arg("self"))
        .def("get_orvanta_sensor_space", &get_orvanta_sensor_space, py::arg("self"))
        .def("get_teacher", &get_teacher, py::arg("self"))
        .def("get_skill", &get_skill, py::arg("self"));
    // The decorator returns the class itself; what it returns is what the module offers.
    m.attr("SkillProcessor") = ensure_cls_is_initialized(b.finish());
}
