// array2string(a, separator=",") for bool and integer arrays, following NumPy
// 1.26's arrayprint (_array2string, _formatArray, _extendLine, IntegerFormat,
// BoolFormat) with its default options: summarised to 3 edge items per axis
// above 1000 elements, lines of at most 75 characters, "[" then one more space
// of hanging indent per level.
#include "frame_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace frame_text {
namespace {

constexpr Py_ssize_t kThreshold = 1000;
constexpr Py_ssize_t kEdgeItems = 3;
constexpr Py_ssize_t kLineWidth = 75;
constexpr const char *kSummary = "...";

// NumPy 1.x keeps its print options in arrayprint._format_options, a dict that
// set_printoptions updates in place; anything else (a NumPy that keeps them
// elsewhere, any option changed) is NumPy's to format.
bool default_print_options() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> defaults_;
    const py::object &defaults = defaults_.call_once_and_store_result([] {
        py::dict d;
        d["edgeitems"] = kEdgeItems;
        d["threshold"] = kThreshold;
        d["floatmode"] = "maxprec";
        d["precision"] = 8;
        d["suppress"] = false;
        d["linewidth"] = kLineWidth;
        d["nanstr"] = "nan";
        d["infstr"] = "inf";
        d["sign"] = "-";
        d["formatter"] = py::none();
        d["legacy"] = py::module_::import("sys").attr("maxsize");  // legacy=False, as stored
        return py::object(std::move(d));
    }).get_stored();
    static const py::handle arrayprint = ORVANTA_IMPORT("numpy.core", "arrayprint");
    PyObject *raw = PyObject_GetAttrString(arrayprint.ptr(), "_format_options");
    if (!raw) {
        PyErr_Clear();
        return false;
    }
    py::object options = py::reinterpret_steal<py::object>(raw);
    if (!PyDict_CheckExact(raw) || PyDict_Size(raw) != PyDict_Size(defaults.ptr())) return false;
    PyObject *key, *expected;
    Py_ssize_t pos = 0;
    while (PyDict_Next(defaults.ptr(), &pos, &key, &expected)) {
        PyObject *value = PyDict_GetItemWithError(raw, key);
        if (!value) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        // Same type as well as equal: edgeitems=3.0 is not what NumPy slices with.
        if (Py_TYPE(value) != Py_TYPE(expected)) return false;
        int same = PyObject_RichCompareBool(value, expected, Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (!same) return false;
    }
    return true;
}

enum class Kind { boolean, signed_int, unsigned_int };

// The elements NumPy shows, in the order it shows them, and how it writes one.
struct Frame {
    Kind kind;
    int ndim;
    std::vector<std::vector<Py_ssize_t>> shown;  // per axis: the indices printed
    std::vector<bool> summarised;                // per axis: "..." between the edges
    std::vector<std::uint64_t> values;           // bit patterns; signed ones sign-extended
    std::size_t width = 0;                       // IntegerFormat's %{width}d
};

std::uint64_t read(const char *p, Kind kind, Py_ssize_t itemsize) {
    // memcpy: views need not be aligned.
    switch (itemsize) {
        case 1: {
            std::uint8_t v;
            std::memcpy(&v, p, 1);
            if (kind == Kind::boolean) return v != 0;
            return kind == Kind::signed_int ? std::uint64_t(std::int64_t(std::int8_t(v))) : v;
        }
        case 2: {
            std::uint16_t v;
            std::memcpy(&v, p, 2);
            return kind == Kind::signed_int ? std::uint64_t(std::int64_t(std::int16_t(v))) : v;
        }
        case 4: {
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            return kind == Kind::signed_int ? std::uint64_t(std::int64_t(std::int32_t(v))) : v;
        }
        default: {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            return v;
        }
    }
}

void gather(Frame &f, const char *p, const Py_ssize_t *strides, Py_ssize_t itemsize, int axis) {
    for (Py_ssize_t i : f.shown[axis]) {
        const char *q = p + i * strides[axis];
        if (axis + 1 == f.ndim)
            f.values.push_back(read(q, f.kind, itemsize));
        else
            gather(f, q, strides, itemsize, axis + 1);
    }
}

std::size_t digits(std::uint64_t v, Kind kind, char *buf) {
    auto r = kind == Kind::signed_int ? std::to_chars(buf, buf + 24, std::int64_t(v))
                                      : std::to_chars(buf, buf + 24, v);
    return std::size_t(r.ptr - buf);
}

// _formatArray's recurser, written straight into `out`. `hanging` is the width
// of the hanging indent (spaces) and `width` the line width at this level.
// NumPy builds each level's text with the indent on its first line too, then
// swaps that indent for "["; the parent has already written all but one of
// those columns, so `out` is always at the column NumPy counts.
class Layout {
public:
    Layout(const Frame &f) : f_(f) {}

    std::string text() {
        out_.reserve(f_.values.size() * (f_.width + 1) + 64);
        level(0, 1, kLineWidth);
        return std::move(out_);
    }

private:
    void word() {
        std::uint64_t v = f_.values[next_++];
        if (f_.kind == Kind::boolean) {
            out_ += v ? " True" : "False";
            return;
        }
        char buf[24];
        std::size_t n = digits(v, f_.kind, buf);
        out_.append(f_.width - n, ' ');
        out_.append(buf, n);
    }

    // _extendLine: wraps before a word that would pass `limit`, unless the line
    // holds nothing but its indent. A wrapped line always ends with the
    // separator, so NumPy's rstrip has nothing to take.
    void extend(std::size_t &line, std::size_t len, std::size_t limit, std::size_t hanging) {
        if (line + len > limit && line > hanging) {
            out_ += '\n';
            out_.append(hanging, ' ');
            line = hanging;
        }
        line += len;
    }

    void level(int axis, std::size_t hanging, Py_ssize_t width) {
        const std::size_t count = f_.shown[axis].size();
        const std::size_t leading = f_.summarised[axis] ? count / 2 : count;
        out_ += '[';
        if (axis + 1 == f_.ndim) {
            const std::size_t word_len = f_.kind == Kind::boolean ? 5 : f_.width;
            const std::size_t limit = std::size_t(width - 1);  // room for "," or "]"
            std::size_t line = hanging;
            for (std::size_t k = 0; k < count; ++k) {
                if (k == leading && f_.summarised[axis]) {
                    extend(line, 3, limit, hanging);
                    out_ += kSummary;
                    out_ += ',';
                    line += 1;
                }
                extend(line, word_len, limit, hanging);
                word();
                if (k + 1 < count) {
                    out_ += ',';
                    line += 1;
                }
            }
        } else {
            const std::size_t newlines = std::size_t(f_.ndim - axis - 1);
            auto separate = [&] {
                out_ += ',';
                out_.append(newlines, '\n');
                out_.append(hanging, ' ');
            };
            for (std::size_t k = 0; k < count; ++k) {
                if (k == leading && f_.summarised[axis]) {
                    out_ += kSummary;
                    separate();
                }
                level(axis + 1, hanging + 1, width - 1);
                if (k + 1 < count) separate();
            }
        }
        out_ += ']';
    }

    const Frame &f_;
    std::string out_;
    std::size_t next_ = 0;
};

}  // namespace

std::optional<std::string> fast(py::handle frame) {
    static const py::handle ndarray = ORVANTA_IMPORT("numpy", "ndarray");
    // Subclasses format their own elements (masked arrays, matrices).
    if (Py_TYPE(frame.ptr()) != reinterpret_cast<PyTypeObject *>(ndarray.ptr())) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(frame);
    const int ndim = int(a.ndim());
    if (ndim < 1 || a.size() == 0) return std::nullopt;
    py::dtype dtype = a.dtype();
    const char order = dtype.byteorder();
    if (order != '=' && order != '|') return std::nullopt;
    const Py_ssize_t itemsize = dtype.itemsize();
    Frame f;
    switch (dtype.kind()) {
        case 'b': f.kind = Kind::boolean; break;
        case 'i': f.kind = Kind::signed_int; break;
        case 'u': f.kind = Kind::unsigned_int; break;
        default: return std::nullopt;
    }
    if (f.kind == Kind::boolean ? itemsize != 1 : (itemsize != 1 && itemsize != 2 && itemsize != 4 && itemsize != 8))
        return std::nullopt;
    if (!default_print_options()) return std::nullopt;

    const bool summarise = a.size() > kThreshold;
    f.ndim = ndim;
    f.shown.resize(std::size_t(ndim));
    f.summarised.resize(std::size_t(ndim));
    std::size_t shown_count = 1;
    for (int axis = 0; axis < ndim; ++axis) {
        const Py_ssize_t n = a.shape(axis);
        auto &idx = f.shown[std::size_t(axis)];
        f.summarised[std::size_t(axis)] = summarise && 2 * kEdgeItems < n;
        if (f.summarised[std::size_t(axis)]) {
            for (Py_ssize_t i = 0; i < kEdgeItems; ++i) idx.push_back(i);
            for (Py_ssize_t i = n - kEdgeItems; i < n; ++i) idx.push_back(i);
        } else {
            for (Py_ssize_t i = 0; i < n; ++i) idx.push_back(i);
        }
        shown_count *= idx.size();
    }
    f.values.reserve(shown_count);
    gather(f, static_cast<const char *>(a.data()), a.strides(), itemsize, 0);

    if (f.kind != Kind::boolean) {
        // IntegerFormat: as wide as the longest of the shown minimum and maximum.
        std::uint64_t lo = f.values[0], hi = f.values[0];
        for (std::uint64_t v : f.values) {
            if (f.kind == Kind::signed_int) {
                if (std::int64_t(v) < std::int64_t(lo)) lo = v;
                if (std::int64_t(v) > std::int64_t(hi)) hi = v;
            } else {
                if (v < lo) lo = v;
                if (v > hi) hi = v;
            }
        }
        char buf[24];
        f.width = std::max(digits(lo, f.kind, buf), digits(hi, f.kind, buf));
    }
    return Layout(f).text();
}

py::object record(py::handle frame) {
    static const py::handle ndarray = ORVANTA_IMPORT("numpy", "ndarray");
    if (!py::isinstance(frame, ndarray)) return py::reinterpret_borrow<py::object>(frame);
    if (auto text = fast(frame)) return py::str(*text);
    return ORVANTA_IMPORT("numpy", "array2string")(frame, py::arg("separator") = ",");
}

}  // namespace frame_text
