// Records of one benchmark step (TeacherStepData, CoordinatedTeacherStepData)
// and the array field type NdArray, which keeps arrays as given and dumps them
// as text.
#include <algorithm>
#include <climits>
#include <vector>

#include "orvanta/bridge.hpp"

namespace py = pybind11;

namespace {

py::handle ndarray() { return ORVANTA_IMPORT("numpy", "ndarray"); }

bool is_ndarray(py::handle x) { return py::isinstance(x, ndarray()); }

// str(x), except that an array is never summarised and its floats keep every
// digit: NumPy elides arrays above its print threshold with "..." and rounds
// floats to its print precision, both of which would lose values in the
// report. Every other print option in force still applies.
py::object array_text(py::handle x) {
    if (is_ndarray(x) && x.attr("ndim").cast<long>() > 0 &&
        py::type::handle_of(x).attr("__str__").is(ndarray().attr("__str__"))) {
        // What ndarray.__str__ does for n-d arrays, with the threshold lifted.
        return ORVANTA_IMPORT("numpy", "array2string")(x, py::arg("separator") = " ", py::arg("prefix") = "",
                                                       py::arg("threshold") = py::int_(PY_SSIZE_T_MAX),
                                                       py::arg("floatmode") = "unique");
    }
    return py::str(x);
}

// A NumPy scalar action is its plain value: a Discrete space samples NumPy
// integers, which the union would otherwise take as floats.
py::object action_before_validator(py::object x) {
    if (py::isinstance(x, ORVANTA_IMPORT("numpy", "generic"))) return x.attr("item")();
    return x;
}

py::object nd_array_custom_before_validator(py::object x) { return x; }

py::object nd_array_custom_serializer(py::object x) {
    if (py::isinstance<py::str>(x)) return x;
    return array_text(x);
}

// The serializer NdArray carries. Inside a union, pydantic offers a value to
// each member's serializer in turn; refusing non-arrays lets integers, tuples
// and None reach their own members instead of all becoming text.
py::object nd_array_field_serializer(py::object x) {
    if (!is_ndarray(x)) {
        py::set_error(ORVANTA_IMPORT("pydantic_core", "PydanticSerializationUnexpectedValue"),
                      "Expected `numpy.ndarray` - serialized value may not be as expected");
        throw py::error_already_set();
    }
    return nd_array_custom_serializer(std::move(x));
}

// Arrays and NumPy scalars are no JSON values. Inside a mapping or tuple action
// arrays become their text, as at the top, and NumPy scalars plain numbers.
// Containers without such values are returned as they are; a container met
// again inside itself is left alone for pydantic to report as a cycle.
py::object plain_values(py::handle v, std::vector<PyObject *> &path) {
    if (is_ndarray(v)) return nd_array_custom_serializer(py::reinterpret_borrow<py::object>(v));
    if (py::isinstance(v, ORVANTA_IMPORT("numpy", "generic"))) return v.attr("item")();
    bool is_dict = py::isinstance<py::dict>(v), is_list = py::isinstance<py::list>(v);
    if (!is_dict && !is_list && !py::isinstance<py::tuple>(v)) return py::reinterpret_borrow<py::object>(v);
    if (std::find(path.begin(), path.end(), v.ptr()) != path.end()) return py::reinterpret_borrow<py::object>(v);
    path.push_back(v.ptr());
    py::object result = py::reinterpret_borrow<py::object>(v);
    if (is_dict) {
        py::dict out;
        bool changed = false;
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(v)) {
            py::object p = plain_values(item, path);
            changed |= !p.is(item);
            out[key] = p;
        }
        if (changed) result = out;
    } else {
        py::list out;
        bool changed = false;
        for (py::handle item : v) {
            py::object p = plain_values(item, path);
            changed |= !p.is(item);
            out.append(p);
        }
        if (changed) result = is_list ? py::object(out) : py::object(py::tuple(out));
    }
    path.pop_back();
    return result;
}

py::object action_serializer(py::object value, py::object handler) {
    if (py::isinstance<py::dict>(value) || py::isinstance<py::tuple>(value)) {
        std::vector<PyObject *> path;
        return handler(plain_values(value, path));
    }
    return handler(value);
}

}  // namespace

PYBIND11_MODULE(stride_data, m) {
    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    py::module_ pydantic = py::module_::import("pydantic");
    py::object Annotated = typing.attr("Annotated");
    py::object Union = typing.attr("Union");
    py::object Dict = typing.attr("Dict");
    py::object str_ = builtins.attr("str");

    // Docstrings carry the signatures, so inspect (and pydantic) can read them.
    py::options options;
    options.disable_function_signatures();
    m.def("nd_array_custom_before_validator", &nd_array_custom_before_validator, py::arg("x"),
          "nd_array_custom_before_validator(x)\n--\n\nReturns x unchanged; runs before NdArray's instance test.");
    m.def("nd_array_custom_serializer", &nd_array_custom_serializer, py::arg("x"),
          "nd_array_custom_serializer(x)\n--\n\nThe text form of x: x itself when it is a string, otherwise str(x); "
          "arrays are written whole, never summarised.");
    py::cpp_function field_serializer(&nd_array_field_serializer, py::name("nd_array_field_serializer"), py::arg("x"),
                                      "nd_array_field_serializer(x)\n--\n\n");
    py::cpp_function nested_serializer(&action_serializer, py::name("action_serializer"), py::arg("value"),
                                       py::arg("handler"), "action_serializer(value, handler)\n--\n\n");

    py::object NdArray = Annotated[py::make_tuple(
        ndarray(), pydantic.attr("BeforeValidator")(m.attr("nd_array_custom_before_validator")),
        pydantic.attr("PlainSerializer")(field_serializer, py::arg("return_type") = str_))];
    m.attr("NdArray") = NdArray;

    // Benchmark states hold array-valued sensors besides plain numbers. Arrays
    // are tried first, so they are kept as given and never offered to float
    // (which would convert one-element arrays, with a NumPy deprecation warning).
    py::object StateValue = Annotated[py::make_tuple(
        Union[py::make_tuple(NdArray, builtins.attr("float"))],
        pydantic.attr("Field")(py::arg("union_mode") = "left_to_right"))];
    py::cpp_function action_scalar(&action_before_validator, py::name("action_before_validator"), py::arg("x"),
                                   "action_before_validator(x)\n--\n\n");
    py::object Action = Annotated[py::make_tuple(
        Union[py::make_tuple(NdArray, builtins.attr("int"), builtins.attr("float"), builtins.attr("dict"),
                             builtins.attr("tuple"))],
        pydantic.attr("BeforeValidator")(action_scalar), pydantic.attr("WrapSerializer")(nested_serializer))];
    auto mapping = [&](py::object value) { return Dict[py::make_tuple(str_, value)]; };
    py::object config = pydantic.attr("ConfigDict")(py::arg("arbitrary_types_allowed") = true);
    py::object base = pydantic.attr("BaseModel");

    {
        orvanta::class_builder b(m, "TeacherStepData", py::make_tuple(base));
        b.attr("model_config", config)
            .field("state", mapping(StateValue), py::none())
            .field("action", Action, py::none())
            .field("teacher_reward", builtins.attr("float"), py::none())
            .field("teacher_success", builtins.attr("bool"), py::none())
            .field("teacher_terminal", builtins.attr("bool"), py::none());
        b.finish();
    }
    {
        orvanta::class_builder b(m, "CoordinatedTeacherStepData", py::make_tuple(base));
        b.attr("model_config", config)
            .field("state", mapping(mapping(StateValue)), py::none())
            .field("action", mapping(Action), py::none())
            .field("teacher_reward", mapping(builtins.attr("float")), py::none())
            .field("teacher_success", mapping(builtins.attr("bool")), py::none())
            .field("teacher_terminal", mapping(builtins.attr("bool")), py::none());
        b.finish();
    }
}
