/*
 * Builds Python classes from C++ by collecting class-body entries, annotations and held-back
 * methods in a class_builder, then creating the class with types.new_class in finish, which also
 * binds it on the scope module. Each method becomes one of three things. It is an instancemethod
 * around the pybind11 function, a coroutine_function wrapper, or, when python_functions is on, a
 * real Python function made by a small Python template that is compiled once per process.
 * Validators and abstract methods always take the Python-function form. All builder calls must
 * come before finish, because finish reads body_, annotations_ and methods_ once.
 */
#include "orvanta/classes.hpp"

#include <pybind11/eval.h>

#include <cstring>

#include "orvanta/helpers.hpp"

namespace orvanta {

namespace {
// The one piece of Python source in the bridge: the forwarding template.
constexpr const char *forwarder_source = R"PY(
import inspect as _inspect

_P = _inspect.Parameter


def _signature(params):
    out, kind = [], _P.POSITIONAL_OR_KEYWORD
    for p in params:
        if p == "*":
            kind = _P.KEYWORD_ONLY
        elif p.startswith("**"):
            out.append(_P(p[2:], _P.VAR_KEYWORD))
        elif p.startswith("*"):
            out.append(_P(p[1:], _P.VAR_POSITIONAL))
            kind = _P.KEYWORD_ONLY
        else:
            out.append(_P(p, kind))
    return _inspect.Signature(out)


def forwarder(impl, name, qualname, module, doc, is_async, params):
    if is_async:
        async def f(*args, **kwargs):
            return await impl(*args, **kwargs)
    else:
        def f(*args, **kwargs):
            return impl(*args, **kwargs)
    f.__name__ = name
    f.__qualname__ = qualname
    f.__module__ = module
    f.__doc__ = doc
    f.__signature__ = _signature(params)
    return f
)PY";

// Executes the template once per process under the GIL and keeps the forwarder factory for the
// process lifetime. The helper functions report the exec namespace's __name__ as their module.
py::handle forwarder_factory() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
    return store
        .call_once_and_store_result([] {
            py::dict g;
            g["__name__"] = "orvanta_bridge";
            py::exec(forwarder_source, g);
            return py::object(g["forwarder"]);
        })
        .get_stored();
}
}  // namespace

py::object python_forwarder(py::object impl, const std::string &name, const std::string &qualname,
                            py::object module, bool is_async, const std::vector<std::string> &params) {
    py::list ps;
    for (auto &p : params) ps.append(p);
    // The forwarder carries impl's docstring, or None when impl has none, so help() on the method
    // still shows the C++ docstring.
    py::object doc = py::getattr(impl, "__doc__", py::none());
    return forwarder_factory()(impl, name, qualname, module, doc, is_async, ps);
}

class_builder::class_builder(py::module_ scope, const char *name, py::tuple bases, py::dict kwds)
    : scope_(std::move(scope)), name_(name), bases_(std::move(bases)), kwds_(std::move(kwds)) {
    module_name_ = scope_.attr("__name__");
}

const char *class_builder::callable_name(const char *name) {
    // pybind11 treats functions with these names as its own constructors.
    if (!std::strcmp(name, "__init__")) return "init";
    if (!std::strcmp(name, "__setstate__")) return "setstate";
    return name;
}

py::object class_builder::wrap(const char *builtin, py::object f) {
    return py::module_::import("builtins").attr(builtin)(f);
}

class_builder &class_builder::attr(const char *name, py::object value) { return add_entry(name, value, true); }

class_builder &class_builder::field(const char *name, py::object annotation) {
    annotations_[py::str(name)] = annotation;
    return *this;
}

class_builder &class_builder::field(const char *name, py::object annotation, py::object default_value) {
    annotations_[py::str(name)] = annotation;
    body_[py::str(name)] = default_value;
    return *this;
}

class_builder &class_builder::add_entry(const char *name, py::object value, bool in_body) {
    // attr and field entries always go into the body. Methods, static methods, class methods and
    // properties go there too unless attach_after_ is set; in that case they are kept in methods_
    // and set on the finished class in the order they were added.
    if (in_body || !attach_after_)
        body_[py::str(name)] = value;
    else
        methods_.emplace_back(name, value);
    return *this;
}

class_builder &class_builder::add_method(const char *name, py::object impl, bool is_async) {
    std::string q = qualname(name);
    py::object m;
    // With python_functions on, the result is a Python function with the signature (self, *args,
    // **kwargs). An async method without it becomes a coroutine_function. Anything else becomes an
    // instancemethod, so the pybind11 function binds self when looked up on an instance.
    if (python_functions_) {
        m = python_forwarder(impl, name, q, module_name_, is_async, {"self", "*args", "**kwargs"});
    } else if (is_async) {
        m = coroutine_function(impl, py::str(name), py::str(q), module_name_);
    } else {
        // PyInstanceMethod_New returns a new reference, which the next lines steal.
        PyObject *im = PyInstanceMethod_New(impl.ptr());
        if (!im) throw py::error_already_set();
        m = py::reinterpret_steal<py::object>(im);
    }
    return add_entry(name, m, false);
}

class_builder &class_builder::add_validator(const char *name, std::vector<std::string> fields, const char *mode,
                                            py::object impl, std::vector<std::string> params) {
    // Validators ignore attach_after_ and always go into the body, because pydantic's
    // field_validator must be seen while the class is being created. They are real Python
    // functions because pydantic chooses between the (cls, value) and (cls, value, info) call
    // forms by reading the signature.
    py::object fn = python_forwarder(impl, name, qualname(name), module_name_, false, params);
    py::tuple names(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) names[i] = py::str(fields[i]);
    py::object decorator =
        py::module_::import("pydantic").attr("field_validator")(*names, py::arg("mode") = mode);
    body_[py::str(name)] = decorator(fn);
    return *this;
}

class_builder &class_builder::def_abstract(const char *name) {
    std::string q = qualname(name);
    py::cpp_function impl(
        [q](py::args, py::kwargs) -> py::object {
            // This runs only if the method is reached despite abstractmethod, for example through
            // super(). The message names the qualified member, such as "Policy.act is abstract".
            PyErr_Format(PyExc_NotImplementedError, "%s is abstract", q.c_str());
            throw py::error_already_set();
        },
        py::name(name));
    py::object fn = python_forwarder(impl, name, q, module_name_, false, {"self", "*args", "**kwargs"});
    body_[py::str(name)] = py::module_::import("abc").attr("abstractmethod")(fn);
    return *this;
}

py::object class_builder::finish() {
    py::dict body;
    body["__module__"] = module_name_;
    body["__qualname__"] = py::str(name_);
    // __annotations__ is set only when a field was declared. body_ is copied afterwards, so an
    // attr named __module__ or __qualname__ overrides these defaults.
    if (py::len(annotations_)) body["__annotations__"] = annotations_;
    for (auto item : body_) body[item.first] = item.second;
    // The callback copies the prepared entries into the namespace the metaclass's __prepare__
    // returned, so the metaclass and __init_subclass__ see an ordinary class body.
    py::cpp_function exec_body([body](py::object ns) { ns.attr("update")(body); }, py::name("exec_body"));
    py::object cls = py::module_::import("types").attr("new_class")(py::str(name_), bases_, kwds_, exec_body);
    // Held-back entries are set only after the metaclass has run, so it never sees them as body
    // entries.
    for (auto &[n, v] : methods_) py::setattr(cls, n.c_str(), v);
    scope_.attr(name_.c_str()) = cls;
    return cls;
}

py::object ray_remote(py::handle cls, py::dict options) {
    py::object remote = py::module_::import("ray").attr("remote");
    // With options, ray.remote(**options) returns a decorator that is then applied to the class.
    // Without options, ray.remote is applied to the class directly.
    if (py::len(options)) return remote(**options)(cls);
    return remote(cls);
}

}  // namespace orvanta
