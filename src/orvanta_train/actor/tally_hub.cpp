// MetricsActor: one named Ray actor, shared by the driver and every environment
// runner, that counts the environment steps collected towards the current
// training batch and logs how experience gathering progresses.
//
// The class stays a plain class; it becomes an actor class only inside
// get_or_create. Its methods are real Python functions, since Ray exposes
// nothing else as remote methods.
#include <string>

#include "orvanta/bridge.hpp"

namespace py = pybind11;

namespace {

constexpr const char *kModuleName = "orvanta_train.actor.tally_hub";
constexpr const char *kActorName = "MetricsActor";

// Metric names, interned once: every collection touches most of them.
struct MetricNames {
    PyObject *collected;   // the count
    PyObject *to_collect;  // the target (0 or absent: none)
    PyObject *t;           // time stamp of the last collection
    PyObject *t_delta;     // seconds between the last two collections
    PyObject *t_sigma;     // seconds accumulated since the last restart
};
MetricNames names;

py::handle MetricsActor;  // the class itself, for ray.remote in get_or_create

py::handle metrics_config_cls() { return ORVANTA_IMPORT("orvanta_core.metrics", "MetricsConfig"); }
py::handle metrics_cls() { return ORVANTA_IMPORT("orvanta_core.metrics", "Metrics"); }

// Wall-clock seconds since the epoch. `time.time` is looked up on each call
// (one dict look-up) so the clock can be substituted where it is inspected.
py::object now() {
    static PyObject *time_module = [] { return py::module_::import("time").release().ptr(); }();
    return py::handle(time_module).attr(ORVANTA_ID(time))();
}

// int(value): drops any fraction towards zero, raises Python's own conversion error.
py::object to_int(py::handle value) {
    PyObject *r = PyNumber_Long(value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// round(value, 3): nearest multiple of 0.001 on the exact double, ties to even;
// an int stays the same int.
py::object round3(py::handle value) { return orvanta::round(value, 3); }

std::string pad_left(std::string text, size_t width) {
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

// Python's float repr: shortest round-trip form, always with a point or exponent.
std::string float_text(double value) { return orvanta::repr(py::float_(value)); }

double as_double(py::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// --- construction ---------------------------------------------------------------

void actor_init(py::object self, py::object config) {
    self.attr("logger") = ORVANTA_IMPORT("orvanta_core.utils.logger_util", "get_logger")(kModuleName);
    self.attr("config") = metrics_config_cls().attr("create")(config);
    // The store gets the argument as the caller gave it, not the record made of it.
    self.attr("metrics") = metrics_cls()(config);
    self.attr("log_previous_steps") = py::int_(0);
}

py::object get_or_create(py::object config) {
    if (config.is_none()) config = metrics_config_cls()();
    py::object actor_cls = orvanta::ray_remote(MetricsActor);
    // get_if_exists: the first caller in the cluster creates the actor with its
    // configuration; later callers attach to it and their configuration is unused.
    return actor_cls.attr("options")(py::arg("name") = kActorName, py::arg("get_if_exists") = true)
        .attr("remote")(config);
}

// --- remote operations --------------------------------------------------------------

py::object divide_log_frequency(py::object self, py::object value) {
    orvanta::check_exact_int(value, "value");
    py::object config = self.attr("config");
    py::object threshold = config.attr("log_every_x_steps");
    // True division, so a zero divisor raises before the threshold is touched.
    PyObject *q = PyNumber_TrueDivide(threshold.ptr(), value.ptr());
    if (!q) throw py::error_already_set();
    py::object divided = to_int(py::reinterpret_steal<py::object>(q));
    config.attr("log_every_x_steps") = divided;
    return divided;
}

void add_steps_collected(py::object self, py::object value) {
    py::object steps = to_int(value);
    py::object metrics = self.attr(ORVANTA_ID(metrics));

    py::object count = to_int(metrics.attr(ORVANTA_ID(add_value))(py::handle(names.collected), steps));
    py::object target = to_int(metrics.attr(ORVANTA_ID(get_metric))(py::handle(names.to_collect), 0));

    // Wrap at the target; the local count keeps its pre-wrap value for the line.
    bool wrapped = target > py::int_(0) && count >= target;
    if (wrapped) {
        metrics.attr(ORVANTA_ID(set_value))(py::handle(names.collected), 0);
        self.attr(ORVANTA_ID(log_previous_steps)) = py::int_(0);
    }

    py::object t = now();
    py::object t_delta = round3(metrics.attr(ORVANTA_ID(diff_value))(py::handle(names.t), t, 0));
    metrics.attr(ORVANTA_ID(set_value))(py::handle(names.t_delta), t_delta);
    py::object t_sigma = round3(metrics.attr(ORVANTA_ID(add_value))(py::handle(names.t_sigma), t_delta));

    py::object since_line = count - self.attr(ORVANTA_ID(log_previous_steps));
    if (since_line >= self.attr(ORVANTA_ID(config)).attr(ORVANTA_ID(log_every_x_steps))) {
        self.attr(ORVANTA_ID(print))(target, count, t_delta, t_sigma);
        // After a wrap the baseline stays with the restarted count, so lines go on.
        if (!wrapped) self.attr(ORVANTA_ID(log_previous_steps)) = count;
    }
}

void print_progress(py::object self, py::object steps_to_collect, py::object steps_collected, py::object t_delta,
                    py::object t_sigma) {
    orvanta::check_exact_int(steps_to_collect, "steps_to_collect");
    orvanta::check_exact_int(steps_collected, "steps_collected");
    double dt = as_double(t_delta);
    double sigma = as_double(t_sigma);

    py::object rate;
    if (sigma > 0.0) {
        PyObject *r = PyNumber_TrueDivide(steps_collected.ptr(), py::float_(sigma).ptr());
        if (!r) throw py::error_already_set();
        rate = py::reinterpret_steal<py::object>(r);
    } else {
        rate = py::float_(0.0001);  // 0, negative or NaN time: written as 0.0 once rounded
    }
    rate = round3(rate);

    std::string target_text = orvanta::str(steps_to_collect);
    std::string line = "Gathering Experience: ";
    line += pad_left(orvanta::str(steps_collected), target_text.size());
    line += " / ";
    line += target_text;
    line += " | \u0394t: ";
    line += pad_left(float_text(dt) + "s", 8);
    line += " | \u03a3t: ";
    line += pad_left(float_text(sigma) + "s", 8);
    line += " | steps/s: ";
    line += pad_left(orvanta::repr(rate), 8);
    self.attr("logger").attr("info")(py::str(line));
}

void set_steps_to_collect(py::object self, py::object value) {
    orvanta::check_exact_int(value, "value");
    self.attr("metrics").attr("set_value")(py::handle(names.to_collect), value);
}

void reset(py::object self, py::object metric) {
    if (!metric.is_none()) orvanta::check_exact_str(metric, "metric");
    self.attr("log_previous_steps") = py::int_(0);
    py::object metrics = self.attr("metrics");
    metrics.attr("reset")(metric);
    if (!metric.is_none() && metric.equal(py::handle(names.collected))) {
        // A restart of the count restarts its timing as well.
        metrics.attr("set_value")(py::handle(names.t), now());
        metrics.attr("set_value")(py::handle(names.t_delta), 0);
        metrics.attr("set_value")(py::handle(names.t_sigma), 0);
    }
}

}  // namespace

PYBIND11_MODULE(tally_hub, m) {
    m.doc() = "The named Ray actor that counts collected environment steps and logs progress.";
    py::module_::import("ray");
    // Loaded now, so a missing SDK module fails this import rather than the actor.
    metrics_config_cls();
    metrics_cls();
    ORVANTA_IMPORT("orvanta_core.utils.logger_util", "get_logger");

    names.collected = orvanta::intern("steps_collected");
    names.to_collect = orvanta::intern("steps_to_collect");
    names.t = orvanta::intern("steps_collected_t");
    names.t_delta = orvanta::intern("steps_collected_\u0394t");
    names.t_sigma = orvanta::intern("steps_collected_\u03a3t");

    orvanta::class_builder b(m, "MetricsActor");
    b.python_functions()
        .def("__init__", &actor_init, py::arg("self"), py::arg("config") = py::none())
        .def_static("get_or_create", &get_or_create, py::arg("config") = py::none())
        .def("divide_log_frequency", &divide_log_frequency, py::arg("self"), py::arg("value"))
        .def("add_steps_collected", &add_steps_collected, py::arg("self"), py::arg("value"))
        .def("print", &print_progress, py::arg("self"), py::arg("steps_to_collect"), py::arg("steps_collected"),
             py::arg("t_delta"), py::arg("t_sigma"))
        .def("set_steps_to_collect", &set_steps_to_collect, py::arg("self"), py::arg("value"))
        .def("reset", &reset, py::arg("self"), py::arg("metric") = py::none());
    MetricsActor = b.finish().release();
}
