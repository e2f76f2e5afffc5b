// Classes defined in C++ on Python bases (RLlib, gymnasium, pydantic, SDK).
//
// The class is made with types.new_class, so metaclasses, __init_subclass__,
// abc and pydantic see an ordinary class body. Methods are pybind11 functions
// taking `self` first; state lives in the instance __dict__. Call overridable
// operations through `self.attr(...)` and bases through orvanta::super(cls, self).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "orvanta/coro.hpp"

namespace orvanta {
namespace py = pybind11;

// A real Python function that forwards to `impl` (Ray finds actor methods with
// inspect.isfunction; pydantic reads validator signatures). `params` names the
// parameters inspect reports ("self", "*args", "**kwargs", "*" for keyword-only).
py::object python_forwarder(py::object impl, const std::string &name, const std::string &qualname,
                            py::object module, bool is_async, const std::vector<std::string> &params);

class class_builder {
public:
    class_builder(py::module_ scope, const char *name, py::tuple bases = py::tuple(), py::dict kwds = py::dict());

    // Methods defined after this call become real Python functions
    // (needed for Ray actor classes and anything that inspects signatures).
    class_builder &python_functions(bool on = true) {
        python_functions_ = on;
        return *this;
    }
    // Set methods on the class after it is created (pydantic would take
    // entries of the class body for fields).
    class_builder &attach_methods_after(bool on = true) {
        attach_after_ = on;
        return *this;
    }

    // An entry of the class body.
    class_builder &attr(const char *name, py::object value);
    // An annotated field (pydantic, dataclasses), optionally with a default.
    class_builder &field(const char *name, py::object annotation);
    class_builder &field(const char *name, py::object annotation, py::object default_value);

    template <class F, class... Extra>
    class_builder &def(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function cf(std::forward<F>(f), py::name(callable_name(name)), extra...);
        return add_method(name, std::move(cf), false);
    }
    template <class F, class... Extra>
    class_builder &def_async(const char *name, F &&f, const Extra &...extra) {
        using traits = detail::fn_traits<std::remove_cvref_t<F>>;
        typename traits::ptr fp = f;
        std::string q = qualname(name);
        auto cf = detail::make_async_callable(fp, name, q.c_str(), extra...);
        return add_method(name, std::move(cf), true);
    }
    template <class F, class... Extra>
    class_builder &def_static(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
        return add_entry(name, wrap("staticmethod", cf), false);
    }
    template <class F, class... Extra>
    class_builder &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
        return add_entry(name, wrap("classmethod", cf), false);
    }
    template <class G>
    class_builder &def_property_readonly(const char *name, G &&getter) {
        py::cpp_function g(std::forward<G>(getter), py::name(name));
        return add_entry(name, wrap("property", g), false);
    }
    template <class G, class S>
    class_builder &def_property(const char *name, G &&getter, S &&setter) {
        py::cpp_function g(std::forward<G>(getter), py::name(name));
        py::cpp_function s(std::forward<S>(setter), py::name(name));
        return add_entry(name, py::module_::import("builtins").attr("property")(g, s), false);
    }
    // An abc.abstractmethod that raises NotImplementedError when reached anyway.
    class_builder &def_abstract(const char *name);
    // A pydantic field validator: `f(cls, value)` or `f(cls, value, info)`.
    template <class F>
    class_builder &validator(const char *name, std::vector<std::string> fields, const char *mode, F &&f,
                             std::vector<std::string> params = {"cls", "value", "info"}) {
        py::cpp_function cf(std::forward<F>(f), py::name(name));
        return add_validator(name, std::move(fields), mode, cf, std::move(params));
    }

    // Creates the class, sets it on the module and returns it.
    py::object finish();

    std::string qualname(const char *member) const { return name_ + "." + member; }
    py::object module_name() const { return module_name_; }

private:
    static const char *callable_name(const char *name);
    py::object wrap(const char *builtin, py::object f);
    class_builder &add_method(const char *name, py::object impl, bool is_async);
    class_builder &add_entry(const char *name, py::object value, bool in_body);
    class_builder &add_validator(const char *name, std::vector<std::string> fields, const char *mode,
                                 py::object impl, std::vector<std::string> params);

    py::module_ scope_;
    std::string name_;
    py::object module_name_;
    py::tuple bases_;
    py::dict kwds_;
    py::dict body_;
    py::dict annotations_;
    std::vector<std::pair<std::string, py::object>> methods_;
    bool python_functions_ = false;
    bool attach_after_ = false;
};

// ray.remote(**options)(cls), importing Ray only when called.
py::object ray_remote(py::handle cls, py::dict options = py::dict());

}  // namespace orvanta
