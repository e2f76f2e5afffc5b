/*
 * Serialises Python values to JSON text in C++ and hands telemetry records to the Python historian
 * object. The encoder follows json.dumps for exact None, bools, str, float, int, str-keyed dicts,
 * lists, tuples, numpy arrays and numpy scalars. It passes any other value, and any container
 * nested past kMaxDepth, to Python's encode_data and then json.dumps. Both sink overloads first
 * check whether sink was set on the historian's instance dict. If it was, the raw data goes to
 * that sink as keyword arguments; otherwise nothing is written unless the historian keeps records,
 * and the JSON text goes to its sink_encoded.
 */
#include "orvanta/telemetry.hpp"

#include <cmath>
#include <cstdio>

#include "orvanta/helpers.hpp"

namespace orvanta::telemetry {
namespace {

// Python's encoder gives up on nesting deeper than this; values below it take
// the Python path, which writes their repr.
constexpr int kMaxDepth = 32;

py::handle historian() { return ORVANTA_IMPORT("orvanta_core.telemetry", "telemetry_historian"); }

// Appends JSON text to out while walking a value; callers read out once write returns.
struct encoder {
    std::string out;

    void fallback(py::handle v, int depth) {
        // Whatever this encoder does not write itself is written as Python
        // would: its encode_data, then json.dumps.
        py::object encoded = ORVANTA_IMPORT("orvanta_core.telemetry", "encode_data")(v, depth);
        // With allow_nan=False, json.dumps raises on any non-finite float left in the encoded
        // result.
        py::object text = ORVANTA_IMPORT("json", "dumps")(encoded, py::arg("allow_nan") = false);
        out += text.cast<std::string>();
    }

    void write_string(PyObject *s) {
        static const char hex[] = "0123456789abcdef";
        // Code points are read straight from the string's compact storage, whatever its character
        // width.
        const int kind = PyUnicode_KIND(s);
        const void *data = PyUnicode_DATA(s);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        auto u4 = [&](Py_UCS4 c) {
            char buf[6] = {'\\', 'u', hex[(c >> 12) & 15], hex[(c >> 8) & 15], hex[(c >> 4) & 15], hex[c & 15]};
            out.append(buf, 6);
        };
        out += '"';
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            // Printable ASCII is written as is, with only the double quote and backslash escaped.
            if (c >= 0x20 && c < 0x7f) {
                if (c == '"' || c == '\\') out += '\\';
                out += static_cast<char>(c);
                continue;
            }
            switch (c) {  // json.dumps's short escapes, then \uXXXX (ASCII only)
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c >= 0x10000) {
                        c -= 0x10000;
                        u4(0xd800 | (c >> 10));
                        u4(0xdc00 | (c & 0x3ff));
                    } else {
                        u4(c);
                    }
            }
        }
        out += '"';
    }

    void write_float(double x) {
        // Non-finite values are written as the quoted strings "NaN", "Infinity" and "-Infinity",
        // never as bare tokens.
        if (std::isnan(x)) {
            out += "\"NaN\"";
        } else if (std::isinf(x)) {
            out += x > 0 ? "\"Infinity\"" : "\"-Infinity\"";
        } else {
            // The 'r' mode gives repr's shortest round-trip digits, and ADD_DOT_0 keeps whole
            // values looking like floats, so 3.0 is written as 3.0, not 3.
            char *text = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!text) throw py::error_already_set();
            out += text;
            // The buffer comes from PyMem and has to be released with PyMem_Free.
            PyMem_Free(text);
        }
    }

    void write_int(PyObject *v) {
        int overflow = 0;
        // An int wider than 64 bits sets overflow instead of failing, and is then written through
        // str(), which handles any size.
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        // Since -1 is also a valid result, only a pending error marks a failure.
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) {
            // 24 bytes hold the longest long long, -9223372036854775808, plus the terminator.
            char buf[24];
            int len = std::snprintf(buf, sizeof buf, "%lld", x);
            out.append(buf, static_cast<size_t>(len));
        } else {
            out += py::str(v).cast<std::string>();
        }
    }

    void write(py::handle v, int depth) {
        PyObject *o = v.ptr();
        if (o == Py_None) {
            out += "null";
        } else if (o == Py_True) {
            out += "true";
        } else if (o == Py_False) {
            out += "false";
        } else if (PyUnicode_CheckExact(o)) {
            write_string(o);
        } else if (PyFloat_CheckExact(o)) {
            write_float(PyFloat_AS_DOUBLE(o));
        } else if (PyLong_CheckExact(o)) {
            write_int(o);
        } else if (depth > kMaxDepth) {
            fallback(v, depth);
        } else if (PyDict_CheckExact(o)) {
            write_dict(o, depth);
        } else if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
            out += '[';
            // Sizes and items read afresh: an element's encoding may run Python code.
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
                if (i) out += ", ";
                py::object held = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(o, i));
                write(held, depth + 1);
            }
            out += ']';
        } else if (PyObject_TypeCheck(o, ndarray_type())) {
            // Arrays are written as their nested lists, like Python's encoder.
            write(py::reinterpret_borrow<py::object>(v).attr("tolist")(), depth + 1);
        } else if (PyObject_TypeCheck(o, generic_type())) {
            // A numpy scalar becomes the matching Python scalar through item() and is then written
            // normally.
            write(py::reinterpret_borrow<py::object>(v).attr("item")(), depth + 1);
        } else {
            fallback(v, depth);
        }
    }

    void write_dict(PyObject *d, int depth) {
        // Keys other than str take Python's path for the whole mapping.
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // The first pass only inspects keys, so nothing has been appended when the whole dict is
        // handed to the fallback.
        while (PyDict_Next(d, &pos, &key, &value))
            if (!PyUnicode_CheckExact(key)) return fallback(d, depth);
        out += '{';
        // The second pass restarts the iteration from position zero.
        pos = 0;
        bool first = true;
        while (PyDict_Next(d, &pos, &key, &value)) {
            if (!first) out += ", ";
            first = false;
            write_string(key);
            out += ": ";
            // The value may run Python code (tolist, the fallback): hold it.
            py::object held = py::reinterpret_borrow<py::object>(value);
            write(held, depth + 1);
        }
        out += '}';
    }

    static PyTypeObject *ndarray_type() {
        return reinterpret_cast<PyTypeObject *>(ORVANTA_IMPORT("numpy", "ndarray").ptr());
    }
    static PyTypeObject *generic_type() {
        return reinterpret_cast<PyTypeObject *>(ORVANTA_IMPORT("numpy", "generic").ptr());
    }
};

// The historian's `sink` when a caller replaced it on the instance; null otherwise.
py::object replaced_sink() {
    // Reads only the instance __dict__, so a sink defined on the class does not count as replaced.
    PyObject *dict = PyObject_GenericGetDict(historian().ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(dict);
    // The borrowed value is turned into an owned reference before held releases the dict.
    PyObject *sink = PyDict_GetItemWithError(dict, ORVANTA_ID(sink).ptr());
    if (!sink && PyErr_Occurred()) throw py::error_already_set();
    return sink ? py::reinterpret_borrow<py::object>(sink) : py::object();
}

bool historian_keeps() { return truthy(historian().attr(ORVANTA_ID(keeps_records))); }

void call_replaced(py::handle sink, py::handle category, py::handle category_sub, py::handle data) {
    py::dict kw;
    kw[ORVANTA_ID(category)] = category;
    kw[ORVANTA_ID(category_sub)] = category_sub;
    kw[ORVANTA_ID(data)] = data;
    sink(**kw);
}

void sink_encoded(py::handle category, py::handle category_sub, const std::string &data) {
    // Category and subcategory are JSON-encoded too, so a str category arrives wrapped in quotes.
    py::str c(encode(category)), s(encode(category_sub)), d(data);
    historian().attr(ORVANTA_ID(sink_encoded))(c, s, d);
}

}  // namespace

std::string encode(py::handle value) {
    encoder e;
    e.write(value, 0);
    return std::move(e.out);
}

bool keeps_records() {
    // When a sink has been replaced, records are taken whatever keeps_records says.
    if (replaced_sink()) return true;
    return historian_keeps();
}

void sink(py::handle category, py::handle category_sub, std::initializer_list<field> data) {
    if (py::object replaced = replaced_sink()) {
        py::dict d;
        // If a key repeats in the list, the dict keeps its last value.
        for (const field &f : data) d[f.key] = f.value;
        return call_replaced(replaced, category, category_sub, d);
    }
    // Nothing is encoded when the historian keeps no records.
    if (!historian_keeps()) return;
    encoder e;
    e.out += '{';
    bool first = true;
    for (const field &f : data) {
        if (!first) e.out += ", ";
        first = false;
        // Keys go straight to write_string without a type check, so each must be an exact str;
        // unlike the replaced-sink path, a repeated key is written once per occurrence.
        e.write_string(f.key.ptr());
        e.out += ": ";
        // Values start at depth 1, as if they sat inside a dict, so the depth limit matches
        // encoding an equivalent dict.
        e.write(f.value, 1);
    }
    e.out += '}';
    sink_encoded(category, category_sub, e.out);
}

void sink(py::handle category, py::handle category_sub, py::handle data) {
    // A replaced sink receives the data object as given, unencoded.
    if (py::object replaced = replaced_sink()) return call_replaced(replaced, category, category_sub, data);
    if (!historian_keeps()) return;
    sink_encoded(category, category_sub, encode(data));
}

void flush() { historian().attr(ORVANTA_ID(flush))(); }

}  // namespace orvanta::telemetry
