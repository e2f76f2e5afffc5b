// Probes of the C++ bridge, exercised from tests/bridge.
#include <stdexcept>

#include "orvanta/bridge.hpp"

namespace py = pybind11;
using orvanta::task;

namespace {

// Returns the coroutine object of asyncio.sleep(s) without awaiting it; with s = 0, awaiting it
// yields to the event loop exactly once, so each caller below truly suspends.
py::object asyncio_sleep(double s) { return ORVANTA_IMPORT("asyncio", "sleep")(s); }

task<py::object> add_after_sleep(py::object a, py::object b) {
    // The zero sleep makes the task suspend and resume before it produces a + b, so the result is
    // delivered on a later step rather than at the first send.
    co_await asyncio_sleep(0);
    co_return py::object(a + b);
}

task<py::object> await_value(py::object awaitable) { co_return co_await std::move(awaitable); }

// Each pass sleeps and then appends (tag, i), so two sleepers run together interleave their
// entries in log; n <= 0 appends nothing and never suspends.
task<void> sleeper(int n, double dt, py::list log, py::object tag) {
    for (int i = 0; i < n; ++i) {
        co_await asyncio_sleep(dt);
        log.append(py::make_tuple(tag, i));
    }
}

// Records what reached the frame, then lets it continue upwards.
task<py::object> observe(py::object awaitable, py::list log) {
    try {
        co_return co_await std::move(awaitable);
    } catch (py::error_already_set &e) {
        // The class name comes from the type of the pending exception value, so a failing
        // ValueError appends "ValueError".
        log.append(py::str(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(e.value().ptr())))
                               .attr("__name__")));
        // A bare throw passes the same error_already_set upward, so the caller sees the original
        // exception object.
        throw;
    }
}

// Catches only what `except Exception` would.
task<py::object> catch_ordinary(py::object awaitable) {
    try {
        co_await std::move(awaitable);
    } catch (py::error_already_set &e) {
        // For example, a ValueError("x") gives ("caught", "ValueError", "x"), while an exception
        // outside Exception, such as asyncio.CancelledError, is raised again from here.
        orvanta::rethrow_unless_ordinary(e);
        co_return py::make_tuple("caught", py::handle(reinterpret_cast<PyObject *>(Py_TYPE(e.value().ptr())))
                                               .attr("__name__"),
                                 py::str(e.value()));
    }
    // Reached only when the awaitable completes normally; its result is dropped.
    co_return py::str("not raised");
}

task<py::object> raise_cpp(std::string kind) {
    co_await asyncio_sleep(0);
    // Each throw comes after the sleep, so the failure surfaces on resumption, not when the task
    // is created; any other kind completes with None.
    if (kind == "runtime") throw std::runtime_error("runtime failure");
    if (kind == "invalid") throw std::invalid_argument("invalid argument");
    if (kind == "value") throw py::value_error("value failure");
    if (kind == "key") throw py::key_error("missing");
    co_return py::none();
}

task<int> nested_inner(int depth) {
    if (depth == 0) {
        co_await asyncio_sleep(0);
        co_return 0;
    }
    // Each level awaits the one below, and only depth 0 suspends. For depth 3 the levels return 0,
    // 1, 2, 3, so the result equals the depth.
    int below = co_await nested_inner(depth - 1);
    co_return below + 1;
}

task<int> nested(int depth) { co_return co_await nested_inner(depth); }

task<py::object> nested_raise_inner(int depth) {
    if (depth == 0) {
        co_await asyncio_sleep(0);
        throw py::value_error("deep failure");
    }
    // The ValueError raised at depth 0 passes unchanged through every enclosing co_await.
    co_return co_await nested_raise_inner(depth - 1);
}

// C++ awaits a Python coroutine function that itself awaits C++ coroutines.
task<py::object> call_python(py::object async_fn, py::object arg) { co_return co_await async_fn(arg); }

// Awaits `factory()` n times; for leak checks.
task<py::object> await_many(py::object factory, int n) {
    py::object last = py::none();
    // Each call to factory yields a fresh awaitable; if n <= 0 the result stays None.
    for (int i = 0; i < n; ++i) last = co_await factory();
    co_return last;
}

task<py::object> await_cpp_many(int n) {
    int total = 0;
    // nested_inner(0) always yields 0, so the total is 0; the loop only repeats creating,
    // suspending and finishing C++ tasks.
    for (int i = 0; i < n; ++i) total += co_await nested_inner(0);
    co_return py::int_(total);
}

task<int> trivial() { co_return 1; }

task<py::object> trivial_many(int n) {
    long total = 0;
    // trivial completes without suspending, so the total equals n; n = 5 gives 5.
    for (int i = 0; i < n; ++i) total += co_await trivial();
    co_return py::int_(total);
}

task<py::object> return_tuple() { co_return py::make_tuple(1, "two", py::none()); }

task<py::object> raise_stop_iteration() {
    co_await asyncio_sleep(0);
    // error_already_set fetches the error set here and clears the indicator, so StopIteration
    // leaves the task as an ordinary C++ exception after one suspension.
    PyErr_SetString(PyExc_StopIteration, "leaked");
    throw py::error_already_set();
}

// Completes without suspending and returns v exactly as it was given.
task<py::object> finished_result(py::object v) { co_return v; }

// Exact-type checks happen at call time, before the coroutine exists.
py::object checked(py::object sensors, py::object mapping) {
    orvanta::check_exact_list(sensors, "sensors");
    orvanta::check_exact_dict(mapping, "mapping");
    return orvanta::to_python(finished_result(py::int_(py::len(sensors) + py::len(mapping))), "checked");
}

py::object sync_catch_ordinary(py::object fn) {
    try {
        return fn();
    } catch (py::error_already_set &e) {
        // Applies the same filter as catch_ordinary, but to a synchronous call.
        orvanta::rethrow_unless_ordinary(e);
        return py::str("caught");
    }
}

py::tuple text_forms(py::object x) {
    // Produces str, repr, format with ".3f", and round to 2 places; for 3.14159 the format gives
    // "3.142" and the round gives 3.14.
    return py::make_tuple(orvanta::str(x), orvanta::repr(x), orvanta::format(x, ".3f"), orvanta::round(x, 2));
}

// --- classes on Python bases ------------------------------------------------

py::handle Greeter;  // set once at import; never released

void greeter_init(py::object self, py::object name) { self.attr("name") = name; }
py::object greeter_salutation(py::object) { return py::str("Hello"); }
py::object greeter_greet(py::object self) {
    // Because salutation is looked up on self, a subclass override changes the greeting;
    // LoudGreeter yields "HELLO, world!!!" for the name "world".
    return py::str("{}, {}!").format(self.attr("salutation")(), self.attr("name"));
}
task<py::object> greeter_agreet(py::object self) {
    // Overrides may be plain or `async def`.
    py::object asalutation_call = self.attr("asalutation")();
    py::object s = co_await orvanta::maybe_await(std::move(asalutation_call));
    co_return py::str("{}, {}!").format(s, self.attr("name"));
}
task<py::object> greeter_asalutation(py::object self) {
    co_await asyncio_sleep(0);
    // Calls the synchronous salutation, so overriding only salutation also changes asalutation and
    // agreet.
    co_return self.attr("salutation")();
}

py::object shape_describe(py::object self) {
    // Takes the name from the instance's runtime type, so a subclass Square whose area is 4
    // describes itself as "Square with area 4".
    return py::str("{} with area {}").format(py::type::handle_of(self).attr("__name__"), self.attr("area")());
}

void registry_init_subclass(py::object cls, py::kwargs kwargs) {
    py::handle reg = py::module_::import("orvanta_train._bridge_tests.bridge_probe").attr("Registry");
    py::dict rest(kwargs);
    // Removes tag before forwarding, since object.__init_subclass__ rejects unknown keyword
    // arguments; class Foo(Registry) records "Foo", and tag="x" records "x".
    py::object tag = rest.attr("pop")("tag", cls.attr("__name__"));
    orvanta::super(reg, cls).attr("__init_subclass__")(**rest);
    // registered is one list held on Registry, shared by every subclass.
    reg.attr("registered").attr("append")(tag);
}

py::object config_check_count(py::object cls, py::object value) {
    // pydantic reports a ValueError raised in a validator as a ValidationError; count -1 gives
    // "count must be >= 0, got -1".
    if (value.cast<long long>() < 0) throw py::value_error("count must be >= 0, got " + orvanta::repr(value));
    return value;
}

py::object config_describe(py::object self) {
    return py::str("{}:{}").format(self.attr("name"), self.attr("count"));
}

void counter_init(py::object self, py::object start) { self.attr("value") = start; }
py::object counter_incr(py::object self, py::object n) {
    // Reads, adds and stores the new total, then returns it: start 1 followed by incr(2) gives 3.
    self.attr("value") = py::object(self.attr("value")) + n;
    return self.attr("value");
}
task<py::object> counter_aget(py::object self) {
    co_await asyncio_sleep(0);
    co_return self.attr("value");
}

}  // namespace

PYBIND11_MODULE(bridge_probe, m) {
    orvanta::def_async(m, "add_after_sleep", &add_after_sleep);
    orvanta::def_async(m, "await_value", &await_value);
    orvanta::def_async(m, "sleeper", &sleeper);
    orvanta::def_async(m, "observe", &observe);
    orvanta::def_async(m, "catch_ordinary", &catch_ordinary);
    orvanta::def_async(m, "raise_cpp", &raise_cpp);
    orvanta::def_async(m, "nested", &nested);
    // The Python name nested_raise is bound directly to the recursive inner coroutine, with no
    // outer wrapper.
    orvanta::def_async(m, "nested_raise", &nested_raise_inner);
    orvanta::def_async(m, "call_python", &call_python);
    orvanta::def_async(m, "await_many", &await_many);
    orvanta::def_async(m, "await_cpp_many", &await_cpp_many);
    orvanta::def_async(m, "trivial_many", &trivial_many);
    orvanta::def_async(m, "return_tuple", &return_tuple);
    orvanta::def_async(m, "raise_stop_iteration", &raise_stop_iteration);
    orvanta::def_async(m, "finished_result", &finished_result);
    m.def("checked", &checked, py::arg("sensors"), py::arg("mapping"));
    m.def("sync_catch_ordinary", &sync_catch_ordinary);
    m.def("text_forms", &text_forms);
    m.def("type_name", [](py::object o) { return orvanta::type_name(o); });
    m.def("telemetry_encode", [](py::object value) { return orvanta::telemetry::encode(value); });
    m.def("telemetry_keeps_records", &orvanta::telemetry::keeps_records);
    m.def("telemetry_sink_fields", [](py::object category, py::object sub, py::object a, py::object b) {
        ORVANTA_TEXT(first, "a");
        ORVANTA_TEXT(second, "b");
        // The sink receives two fields, "a" and "b", paired with the values passed in.
        orvanta::telemetry::sink(category, sub, {{first, a}, {second, b}});
    });

    {
        orvanta::class_builder b(m, "Greeter");
        b.def("__init__", &greeter_init, py::arg("self"), py::arg("name"))
            .def("salutation", &greeter_salutation)
            .def("greet", &greeter_greet)
            .def_async("agreet", &greeter_agreet)
            .def_async("asalutation", &greeter_asalutation);
        // release() moves the class reference into the global handle, so the class is kept alive
        // for the life of the process.
        Greeter = b.finish().release();
    }
    {
        py::object abc = py::module_::import("abc");
        // Using ABC as the base gives the class ABCMeta as its metaclass.
        orvanta::class_builder b(m, "Shape", py::make_tuple(abc.attr("ABC")));
        b.def_abstract("area").def("describe", &shape_describe);
        b.finish();
    }
    {
        orvanta::class_builder b(m, "Registry");
        b.attr("registered", py::list()).def_classmethod("__init_subclass__", &registry_init_subclass);
        b.finish();
    }
    {
        py::object pydantic = py::module_::import("pydantic");
        py::object typing = py::module_::import("typing");
        orvanta::class_builder b(m, "Config", py::make_tuple(pydantic.attr("BaseModel")));
        // Declares name as required, payload defaulting to None, and count defaulting to 0; the
        // "after" validator runs on count once pydantic has parsed it.
        b.attach_methods_after()
            .attr("model_config", pydantic.attr("ConfigDict")(py::arg("arbitrary_types_allowed") = true))
            .field("name", py::module_::import("builtins").attr("str"))
            .field("payload", typing.attr("Any"), py::none())
            .field("count", py::module_::import("builtins").attr("int"), py::int_(0))
            .validator("check_count", {"count"}, "after", &config_check_count, {"cls", "value"})
            .def("describe", &config_describe);
        b.finish();
    }
    {
        orvanta::class_builder b(m, "Counter");
        // Makes the methods real Python functions, as MetricsActor needs them to be for Ray.
        b.python_functions()
            .def("__init__", &counter_init)
            .def("incr", &counter_incr)
            .def_async("aget", &counter_aget);
        b.finish();
    }
}
