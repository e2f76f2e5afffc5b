// SkillProcessorContext: the record every skill processor is built from.
#include "orvanta/bridge.hpp"

namespace py = pybind11;

PYBIND11_MODULE(drive_scope, m) {
    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    py::module_ pydantic = py::module_::import("pydantic");
    py::module_ agent = py::module_::import("orvanta_core.agent");
    py::object Optional = typing.attr("Optional");

    // SkillCoordinatedPopulation is what the SDK builds for a population; it is
    // listed by itself so the record keeps accepting it whatever the SDK's
    // class tree looks like.
    py::object skill_kinds = typing.attr("Union")[py::make_tuple(
        agent.attr("Skill"), agent.attr("SkillSelector"), agent.attr("SkillController"),
        agent.attr("SkillCoordinatedSet"), agent.attr("SkillPopulation"), agent.attr("SkillCoordinatedPopulation"))];

    orvanta::class_builder b(m, "SkillProcessorContext", py::make_tuple(pydantic.attr("BaseModel")));
    b.attr("model_config", pydantic.attr("ConfigDict")(py::arg("arbitrary_types_allowed") = true))
        .field("agent", Optional[agent.attr("Agent")], py::none())
        .field("skill", Optional[skill_kinds], py::none())
        .field("is_training", builtins.attr("bool"), py::bool_(true))
        .field("is_validating", builtins.attr("bool"), py::bool_(false))
        .field("for_skill_group", builtins.attr("bool"), py::bool_(false))
        .field("is_coordinated_population", builtins.attr("bool"), py::bool_(false))
        .field("name", Optional[builtins.attr("str")], py::none());
    b.finish();
}
