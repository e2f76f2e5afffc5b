// SkillSelectorProcessor: the processor of a selector whose choice among its
// child skills is a learned policy. The choice itself is a learned skill (the
// base SkillProcessor supplies observation, teacher step and policy); this
// class adds the child processors, runs the chosen one, and replaces the
// action mask by the product of the selector mask and the teacher's mask.
#include "hook_checks.hpp"
#include "orvanta/bridge.hpp"
#include "selector_children.hpp"

namespace py = pybind11;
using orvanta::raise_plain;
using orvanta::task;
using orvanta::truthy;

namespace {

py::handle SkillSelectorProcessor;  // the finished class, for calls to its base
py::handle SkillSelector;
py::handle SkillProcessorContext;
py::handle orvanta_spaces;
py::handle shapekit;
py::handle maskednet;
py::handle telemetry_historian;
py::handle numpy;
py::handle logger;  // the module's

py::object base(py::handle self) { return orvanta::super(SkillSelectorProcessor, self); }

// --- construction and initialisation ---------------------------------------------

void ssp_init(py::object self, py::object context) {
    // The learned constructor needs an action space; the SDK gives a selector
    // a default Discrete(n), so this holds before the replacement below.
    orvanta::super(SkillSelectorProcessor, self).attr("__init__")(context);
    py::object skill = context.attr("skill");
    if (!py::isinstance(skill, SkillSelector))
        raise_plain("SkillSelectorProcessor must be used with a SkillSelector, " +
                    orvanta::str(skill.attr("get_name")()) + ", " + orvanta::str(py::type::of(skill)));
    py::object agent = context.attr("agent");
    py::object sim_sensor_space = self.attr("sim_sensor_space");
    // Children see the simulator through the selector.
    for (py::handle name : skill.attr("get_children")())
        agent.attr("get_node_by_name")(name).attr("set_sim_sensor_space")(sim_sensor_space);
    py::object action_space = orvanta_spaces.attr("Discrete")(py::len(skill.attr("get_children")()));
    self.attr("action_space") = action_space;
    skill.attr("set_action_space")(action_space);
    self.attr("child_drive_units") = py::list();
    // A population member keeps the policy the learned constructor found
    // under its member name; looking it up by the bare skill name would pick
    // another member's policy (or none).
    if (!truthy(context.attr("is_training")) && !truthy(context.attr("is_validating")) &&
        !truthy(context.attr("is_coordinated_population")))
        self.attr("model") = maskednet.attr("create_model_from_skill")(skill);
}

task<void> ssp_init_coro(py::object self) {
    py::object init_call = base(self).attr("init")();
    co_await std::move(init_call);
    co_await selector_children::build(self, SkillProcessorContext);
}

// --- reset ------------------------------------------------------------------------

task<void> reset(py::object self) {
    co_await selector_children::reset(self);
    py::object reset_call = base(self).attr(ORVANTA_ID(reset))();
    co_await std::move(reset_call);
    // A new episode starts the selector mask afresh (a fixed-order selector
    // begins with its first child again).
    self.attr(ORVANTA_ID(previous_action)) = py::none();
}

// --- the decision -------------------------------------------------------------------

task<py::object> process_action(py::object self, py::object sim_sensors, py::object orvanta_obs, py::object action,
                                py::object sim_action_mask, py::object unsquash_action) {
    py::object process_action_call = base(self).attr(ORVANTA_ID(process_action))(
        sim_sensors, orvanta_obs, action, sim_action_mask, py::arg("unsquash_action") = unsquash_action);
    py::object position = co_await std::move(process_action_call);
    // Indexed as it is: any integer type works, a float does not. A choice
    // that names no child is the teacher's fault, said so.
    hook_checks::refuse_choice(self, position);
    py::object child = self.attr(ORVANTA_ID(child_drive_units))[position];
    py::object execute_call = child.attr(ORVANTA_ID(_execute))(
        sim_sensors, sim_action_mask, py::arg("explore") = false, py::arg("is_coordinated") = false,
        py::arg("previous_action") = position);
    py::object result = co_await std::move(execute_call);
    co_return py::make_tuple(result, position);
}

task<py::object> execute_coro(py::object self, py::object sim_sensors, py::object sim_action_mask,
                              py::object /*explore*/, py::object /*is_coordinated*/, py::object /*previous_action*/,
                              py::object return_as_teacher_dict) {
    // The previous action that a caller keeps is of another kind (a parent's
    // position, the chosen child's action, a team's mapping); the mask and
    // the teacher's judgement need this selector's own last choice, which
    // training hands to `step` as well.
    py::object previous = py::getattr(self, ORVANTA_ID(previous_action), py::none());
    bool as_dict = truthy(return_as_teacher_dict);
    // The selector's policy chooses greedily; its process_action runs the chosen child.
    py::object execute_call = base(self).attr(ORVANTA_ID(_execute))(
        sim_sensors, sim_action_mask, py::arg("explore") = false, py::arg("is_coordinated") = false,
        py::arg("previous_action") = previous, py::arg("return_as_teacher_dict") = return_as_teacher_dict);
    py::object outcome = co_await std::move(execute_call);
    py::object decision = as_dict ? py::object(outcome[ORVANTA_ID(action)]) : outcome;
    py::object position = selector_children::to_position(decision);
    if (truthy(self.attr(ORVANTA_ID(context)).attr(ORVANTA_ID(for_skill_group)))) co_return position;

    py::object child_result;
    if (py::isinstance<py::tuple>(decision)) {
        // The chosen child has acted once for this decision already; running
        // it again would advance its teacher and controller state twice.
        child_result = decision[py::int_(0)];
    } else {
        // A process_action that returned a bare position ran no child.
        py::object child = self.attr(ORVANTA_ID(child_drive_units))[position];
        py::object execute_call = child.attr(ORVANTA_ID(_execute))(
            sim_sensors, sim_action_mask, py::arg("explore") = false, py::arg("is_coordinated") = false,
            py::arg("previous_action") = position);
        child_result = co_await std::move(execute_call);
    }
    if (as_dict) {
        outcome[ORVANTA_ID(action)] = child_result;
        co_return outcome;
    }
    co_return child_result;
}

// --- sensors and masks -------------------------------------------------------------

task<py::object> process_sim_sensors(py::object self, py::object obs, py::object sim_action_mask,
                                     py::object previous_action) {
    py::object process_sim_sensors_call =
        base(self).attr(ORVANTA_ID(process_sim_sensors))(obs, sim_action_mask, previous_action);
    py::object processed = co_await std::move(process_sim_sensors_call);
    py::object rl_obs = processed[py::int_(0)];
    py::object orvanta_obs = processed[py::int_(1)];
    py::object compute_action_mask_call =
        self.attr(ORVANTA_ID(compute_action_mask))(orvanta_obs, sim_action_mask, previous_action);
    rl_obs[ORVANTA_ID(action_mask)] = co_await std::move(compute_action_mask_call);
    co_return py::make_tuple(rl_obs, orvanta_obs);
}

// The simulator's mask is the children's business, not the selector's.
task<py::object> compute_action_mask(py::object self, py::object orvanta_obs, py::object /*sim_action_mask*/,
                                     py::object previous_action) {
    py::object context = self.attr(ORVANTA_ID(context));
    py::object selector_mask =
        shapekit.attr(ORVANTA_ID(compute_selector_action_mask))(previous_action, context.attr(ORVANTA_ID(skill)));
    py::object compute_action_mask_call =
        self.attr(ORVANTA_ID(teacher)).attr(ORVANTA_ID(compute_action_mask))(orvanta_obs, previous_action);
    py::object teacher_mask = co_await orvanta::maybe_await(std::move(compute_action_mask_call));
    hook_checks::check_mask(teacher_mask, "compute_action_mask", self, false);
    py::object no_mask = self.attr(ORVANTA_ID(no_action_mask));
    // An int8 array of one entry per child, as a skill's teacher's mask is taken.
    teacher_mask = hook_checks::check_teacher_mask(teacher_mask, no_mask, "compute_action_mask", self);
    hook_checks::warn_if_forbids_every_action(teacher_mask, "compute_action_mask", self, logger);
    if (teacher_mask.is_none()) teacher_mask = no_mask;
    selector_mask = shapekit.attr(ORVANTA_ID(make_np_array))(selector_mask, py::arg("dtype") = numpy.attr("int8"));
    py::object combined = shapekit.attr(ORVANTA_ID(combine_masks))(selector_mask, teacher_mask);

    ORVANTA_TEXT(category, "base-skill-env");
    ORVANTA_TEXT(step_mask, "step-mask");
    orvanta::telemetry::sink(category, step_mask,
                             {{ORVANTA_ID(teacher_mask), teacher_mask},
                              {ORVANTA_ID(selector_mask), selector_mask},
                              {ORVANTA_ID(combined_mask), combined}});
    co_return combined;
}

// --- accessors ----------------------------------------------------------------------

py::object get_skill_name(py::object self) { return self.attr("context").attr("skill").attr("get_name")(); }
py::object get_action_space(py::object self) {
    return self.attr("context").attr("skill").attr("get_action_space")();
}
py::object get_skill_sensor_space(py::object self) { return self.attr("observation_space"); }
py::object get_teacher(py::object self) { return self.attr("teacher"); }
py::object get_skill(py::object self) { return self.attr("context").attr("skill"); }

}  // namespace

PYBIND11_MODULE(drive_chooser, m) {
    orvanta_spaces = py::module_::import("orvanta_core.spaces").release();
    py::object logger_util = py::module_::import("orvanta_core.utils.logger_util");
    numpy = py::module_::import("numpy").release();
    SkillSelector = py::object(py::module_::import("orvanta_core.agent").attr("SkillSelector")).release();
    py::object ensure_cls_is_initialized =
        py::module_::import("orvanta_core.utils.init_util").attr("ensure_cls_is_initialized");
    telemetry_historian =
        py::object(py::module_::import("orvanta_core.telemetry").attr("telemetry_historian")).release();
    shapekit = py::module_::import("orvanta_train.utils.shapekit").release();
    // The loader is looked up on the module at each use, so a replaced one is honoured.
    maskednet = py::module_::import("orvanta_train.model.maskednet").release();
    maskednet.attr("create_model_from_skill");
    py::object SkillProcessor = py::module_::import("orvanta_train.drive_units.drive_unit").attr("SkillProcessor");
    SkillProcessorContext =
        py::object(py::module_::import("orvanta_train.config.drive_scope").attr("SkillProcessorContext")).release();
    m.attr("logger") = logger_util.attr("get_logger")(m.attr("__name__"));
    logger = m.attr("logger").cast<py::object>().release();

    orvanta::class_builder b(m, "SkillSelectorProcessor", py::make_tuple(SkillProcessor));
    b.def("__init__", &ssp_init, py::arg("self"), py::arg("context"))
        .def_async("init", &ssp_init_coro, py::arg("self"))
        .def_async("reset", &reset, py::arg("self"))
        .def_async("process_action", &process_action, py::arg("self"), py::arg("sim_sensors"),
                   py::arg("orvanta_obs"), py::arg("action"), py::arg("sim_action_mask") = py::none(),
                   py::arg("unsquash_action") = false)
        .def_async("_execute", &execute_coro, py::arg("self"), py::arg("sim_sensors"),
                   py::arg("sim_action_mask") = py::none(), py::arg("explore") = false,
                   py::arg("is_coordinated") = false, py::arg("previous_action") = py::none(),
                   py::arg("return_as_teacher_dict") = false)
        .def_async("process_sim_sensors", &process_sim_sensors, py::arg("self"), py::arg("obs"),
                   py::arg("sim_action_mask") = py::none(), py::arg("previous_action") = py::none())
        .def("get_skill_name", &get_skill_name, py::arg("self"))
        .def("get_action_space", &get_action_space, py::arg("self"))
        .def_async("compute_action_mask", &compute_action_mask, py::arg("self"), py::arg("orvanta_obs"),
                   py::arg("sim_action_mask"), py::arg("previous_action"))
        .def("get_skill_sensor_space", &get_skill_sensor_space, py::arg("self"))
        .def("get_teacher", &get_teacher, py::arg("self"))
        .def("get_skill", &get_skill, py::arg("self"));
    py::object cls = b.finish();
    SkillSelectorProcessor = cls.release();
    // The decorator returns the class itself; what it returns is what the module offers.
    m.attr("SkillSelectorProcessor") = ensure_cls_is_initialized(py::reinterpret_borrow<py::object>(SkillSelectorProcessor));
}
