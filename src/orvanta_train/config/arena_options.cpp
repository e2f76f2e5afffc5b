// The typed form of an environment's configuration: EnvConfigBase, and
// EnvConfig, the same record built from one configuration mapping.
#include <string>

#include "orvanta/bridge.hpp"

namespace py = pybind11;

namespace {

py::handle EnvConfig;  // set once at import; never released

[[noreturn]] void type_error(const std::string &message) { throw py::type_error(message); }

// EnvConfig.__init__(self, config={}): the record of EnvConfigBase built from
// the entries of `config`. Arguments are checked here, with Python's own
// messages, because the class exposes a plain forwarding function.
void env_config_init(py::args args, py::kwargs kwargs) {
    const std::string who = "EnvConfig.__init__()";
    if (args.size() < 1) type_error(who + " missing 1 required positional argument: 'self'");
    if (args.size() > 2)
        type_error(who + " takes from 1 to 2 positional arguments but " + std::to_string(args.size()) +
                   " were given");
    py::object self = args[0];
    py::object config;
    if (args.size() == 2) config = args[1];
    for (auto [key, value] : kwargs) {
        std::string name = py::str(key);
        if (name != "config") type_error(who + " got an unexpected keyword argument '" + name + "'");
        if (config) type_error(who + " got multiple values for argument 'config'");
        config = py::reinterpret_borrow<py::object>(value);
    }
    // A fresh plain mapping each time: TypeError for None or anything dict()
    // cannot read, and for non-string keys, as ** would raise.
    py::dict entries = config ? py::dict(ORVANTA_IMPORT("builtins", "dict")(config)) : py::dict();
    for (auto item : entries)
        if (!py::isinstance<py::str>(item.first)) type_error("keywords must be strings");
    orvanta::super(EnvConfig, self).attr("__init__")(**entries);
}

}  // namespace

PYBIND11_MODULE(arena_options, m) {
    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    py::module_ pydantic = py::module_::import("pydantic");
    py::object ClientConfig = py::module_::import("orvanta_core.config").attr("ClientConfig");

    py::object base;
    {
        orvanta::class_builder b(m, "EnvConfigBase", py::make_tuple(pydantic.attr("BaseModel")));
        b.attr("model_config", pydantic.attr("ConfigDict")(py::arg("arbitrary_types_allowed") = true))
            .field("orvanta", ClientConfig, py::none())
            .field("render", typing.attr("Optional")[builtins.attr("str")], py::none());
        base = b.finish();
    }
    {
        orvanta::class_builder b(m, "EnvConfig", py::make_tuple(base));
        b.python_functions().def("__init__", &env_config_init);
        py::object cls = b.finish();
        // What inspect (and pydantic's class signature) report: (self, config={}).
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object positional = Parameter.attr("POSITIONAL_OR_KEYWORD");
        py::list params;
        params.append(Parameter("self", positional));
        params.append(Parameter("config", positional, py::arg("default") = py::dict()));
        cls.attr("__dict__")["__init__"].attr("__signature__") = inspect.attr("Signature")(params);
        EnvConfig = cls.release();
    }
}
