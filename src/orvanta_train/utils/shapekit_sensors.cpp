// Enriched sensor spaces, space inference from sample values, the per-step
// mapping of raw simulator values into the enriched sensor values, and the
// tensor/array conversions they rest on.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "shapekit.hpp"

namespace shapekit {

using orvanta::raise_plain;
using orvanta::task;

namespace {

// --- cached platform names -----------------------------------------------------

py::handle np_array_fn() { return ORVANTA_IMPORT("numpy", "array"); }
py::handle np_float32_scalar() { return ORVANTA_IMPORT("numpy", "float32"); }
py::handle torch_tensor_fn() { return ORVANTA_IMPORT("torch", "tensor"); }
py::handle torch_tensor_type() { return ORVANTA_IMPORT("torch", "Tensor"); }
py::handle ordered_dict_type() { return ORVANTA_IMPORT("collections", "OrderedDict"); }
py::handle space_dict() { return ORVANTA_IMPORT("orvanta_core.spaces", "Dict"); }
py::handle space_box() { return ORVANTA_IMPORT("orvanta_core.spaces", "Box"); }
py::handle space_text() { return ORVANTA_IMPORT("orvanta_core.spaces", "Text"); }
// The module object: its functions are looked up at every call, so a patched
// sensor_util is honoured.
py::handle sensor_util() { return ORVANTA_IMPORT("orvanta_core.utils", "sensor_util"); }

// The operations call each other through the module's names, as module-level
// functions do, so a replaced attribute is what runs. While a name still holds
// the module's own function the C++ is called directly.
struct module_function {
    const char *text;
    PyObject *name = nullptr;      // interned
    PyObject *original = nullptr;  // kept for the life of the process
};
// The module's `__dict__`, set as the last step of register_sensors. While it is null, replacement
// reports no replacement and every operation calls its C++ directly.
PyObject *g_module_dict = nullptr;
// The six module names whose replacement is checked before each internal call; register_sensors
// records each one's original function after binding it.
module_function MAKE_NP_ARRAY{"make_np_array"}, MAKE_TENSOR{"make_tensor"},
    CONVERT_SENSOR{"_convert_sensor_to_numpy_array"}, CONVERT_VALUE{"_convert_value_to_gym_space"},
    GIVE_DIMENSIONS{"give_np_arrays_dimensions"}, PERCEPTOR_SPACE{"_get_perceptor_space"};

// The replacement of `f`, or nothing while the module's own function is in place.
py::object replacement(const module_function &f) {
    // An entry that has not been remembered, or a module not yet registered, counts as unreplaced.
    if (g_module_dict == nullptr || f.name == nullptr) return {};
    // A null result with no error set means the name was deleted from the module; the C++ version
    // then runs.
    PyObject *current = PyDict_GetItemWithError(g_module_dict, f.name);
    if (current == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return {};
    }
    // Identity decides it: any other object bound to the name, even a wrapper around the same
    // function, counts as a replacement.
    if (current == f.original) return {};
    // Borrowed from the dict, so a new reference is taken in case the call rebinds the name while
    // it runs.
    return py::reinterpret_borrow<py::object>(current);
}

// Reads `m.attr(f.text)`, so it must run after the name is bound. The released reference is never
// dropped, so the stored address cannot be reused by another object and the identity test in
// replacement stays sound.
void remember(py::module_ &m, module_function &f) {
    f.name = orvanta::intern(f.text);
    f.original = py::object(m.attr(f.text)).release().ptr();
}

// Accepts dict and its subclasses such as OrderedDict. Other mapping types fall through to the
// non-mapping branches.
bool is_mapping(py::handle x) { return PyDict_Check(x.ptr()); }
bool is_exact_dict(py::handle x) { return PyDict_CheckExact(x.ptr()); }
// Includes ndarray subclasses; is_exact_ndarray excludes them.
bool is_ndarray(py::handle x) { return py::detail::npy_api::get().PyArray_Check_(x.ptr()); }
bool is_exact_ndarray(py::handle x) {
    return Py_TYPE(x.ptr()) == py::detail::npy_api::get().PyArray_Type_;
}
// Reads `nd` straight from the array struct, so callers must have checked is_ndarray first.
int ndim_of(py::handle arr) { return py::detail::array_proxy(arr.ptr())->nd; }

// The entries of a mapping in its own order: a plain dict directly, anything
// else through items() (an OrderedDict's order lives in its own links).
std::vector<std::pair<py::object, py::object>> entries_of(py::handle mapping) {
    std::vector<std::pair<py::object, py::object>> out;
    // Only an exact dict is walked with PyDict_Next. A subclass may override items(), so it goes
    // through items() below.
    if (is_exact_dict(mapping)) {
        auto d = py::reinterpret_borrow<py::dict>(mapping);
        out.reserve(d.size());
        for (auto kv : d)
            out.emplace_back(py::reinterpret_borrow<py::object>(kv.first),
                             py::reinterpret_borrow<py::object>(kv.second));
        return out;
    }
    for (py::handle item : mapping.attr("items")()) {
        // Unpacked like `for key, value in mapping.items()`.
        py::tuple kv = PyTuple_Check(item.ptr()) ? py::reinterpret_borrow<py::tuple>(item)
                                                 : py::tuple(py::reinterpret_borrow<py::object>(item));
        if (kv.size() != 2) {
            orvanta::raise(PyExc_ValueError, kv.size() < 2 ? "not enough values to unpack (expected 2)"
                                                           : "too many values to unpack (expected 2)");
        }
        out.emplace_back(kv[0], kv[1]);
    }
    return out;
}

// Deeply nested or self-containing values end in RecursionError, as they would
// in the interpreter, rather than in a stack overflow.
struct recursion_guard {
    // Counts against the interpreter's recursion limit, and `where` is appended to the
    // RecursionError message. When Enter fails the constructor throws, so the destructor never
    // calls Leave without a matching Enter.
    explicit recursion_guard(const char *where) {
        if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
    }
    ~recursion_guard() { Py_LeaveRecursiveCall(); }
    // A copy would call Py_LeaveRecursiveCall a second time for one Enter.
    recursion_guard(const recursion_guard &) = delete;
    recursion_guard &operator=(const recursion_guard &) = delete;
};

// For C-API calls that return a negative value with a Python exception already set.
void check_status(int status) {
    if (status < 0) throw py::error_already_set();
}

// --- one-element and float32 arrays without a round trip through Python ----------

py::array new_array(py::dtype dt, const std::vector<py::ssize_t> &shape) { return py::array(std::move(dt), shape); }

// A new C-ordered float32 array, straight from NumPy's allocator.
py::object new_float32(int nd, const py::ssize_t *dims) {
    // Descriptor for native float32. PyArray_NewFromDescr takes over this reference, so it is not
    // released here.
    auto &api = py::detail::npy_api::get();
    PyObject *descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_FLOAT_);
    if (!descr) throw py::error_already_set();
    // Null strides give C order and null data lets NumPy allocate. The contents are uninitialised,
    // so callers must write every element.
    PyObject *arr = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, nd, dims, nullptr, nullptr, 0, nullptr);
    if (!arr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(arr);
}

// Assumes a float32 array built by new_float32, whose data is one contiguous run of floats.
float *float32_data(py::handle arr) { return reinterpret_cast<float *>(py::detail::array_proxy(arr.ptr())->data); }

// With one_element the array has nd 1 and dims {1}, giving shape (1,). Otherwise nd is 0, the dims
// are ignored and the array is 0-d. Either way it holds exactly the one element written below.
py::object float32_array(float v, bool one_element) {
    const py::ssize_t one = 1;
    py::object a = new_float32(one_element ? 1 : 0, &one);
    *float32_data(a) = v;
    return a;
}

// Only the kinds bool, signed int, unsigned int and float are handled by the C loops. Complex,
// object, string and datetime arrays are left to NumPy.
bool simple_kind(py::handle arr) {
    char kind = py::detail::array_descriptor_proxy(py::detail::array_proxy(arr.ptr())->descr)->kind;
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

bool c_contiguous(py::handle arr) {
    return (py::detail::array_proxy(arr.ptr())->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0;
}

// np.array([value], dtype=value.dtype) for a 0-d array: shape (1,), same element
// and dtype.
py::object widen_0d(py::handle value) {
    // For an exact array of a simple kind, one item of `itemsize` bytes is copied into a new (1,)
    // array of the same dtype, so byte order and value are kept unchanged.
    if (is_exact_ndarray(value) && simple_kind(value)) {
        py::array src = py::reinterpret_borrow<py::array>(value);
        py::array out = new_array(src.dtype(), {1});
        std::memcpy(out.mutable_data(), src.data(), static_cast<size_t>(src.itemsize()));
        return out;
    }
    // Other arrays, such as subclasses or object and string dtypes, are wrapped in a one-element
    // list and handed to NumPy with their own dtype.
    py::list one;
    one.append(value);
    return np_array_fn()(one, py::arg("dtype") = value.attr("dtype"));
}

py::object widen_if_0d(py::object value) {
    // Only 0-d arrays, subclasses included, are widened; scalars and arrays with at least one
    // dimension pass unchanged.
    if (is_ndarray(value) && ndim_of(value) == 0) return widen_0d(value);
    return value;
}

// A plain static_cast: large integers round to the nearest float, for example 16777217 becomes
// 16777216.0f.
template <class T>
void cast_loop(const void *src, float *dst, size_t n) {
    const T *in = static_cast<const T *>(src);
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(in[i]);
}

// astype(np.float32) of a C-contiguous, aligned, native-order array of a
// common element type, as NumPy's C casts do it. False when NumPy must decide.
bool cast_to_float32(const py::array &src, float *dst) {
    auto *descr = py::detail::array_descriptor_proxy(py::detail::array_proxy(src.ptr())->descr);
    // '=' is native order and '|' means byte order does not apply. Explicitly swapped data goes to
    // NumPy.
    if (descr->byteorder != '=' && descr->byteorder != '|') return false;
    // Unaligned data cannot be read through typed pointers, so NumPy casts it instead.
    if ((py::detail::array_proxy(src.ptr())->flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) == 0) return false;
    // The caller has checked C-contiguity, so the `n` items lie in one run at `data`.
    const size_t n = static_cast<size_t>(src.size());
    const void *data = src.data();
    const char kind = descr->kind;
    const py::ssize_t size = src.itemsize();
    if (kind == 'f' && size == 4) {
        // float32 to float32 is a byte copy.
        std::memcpy(dst, data, n * sizeof(float));
    } else if (kind == 'f' && size == 8) {
        const double *in = static_cast<const double *>(data);
        for (size_t i = 0; i < n; ++i) {
            // Finite doubles beyond float range, such as 1e39, stop the loop so NumPy redoes the
            // whole cast and warns about the overflow. NaN and infinities convert directly. The
            // partly written output is overwritten by that cast.
            if (std::isfinite(in[i]) && std::fabs(in[i]) > FLT_MAX) return false;
            dst[i] = static_cast<float>(in[i]);
        }
    } else if (kind == 'b' && size == 1) {
        const unsigned char *in = static_cast<const unsigned char *>(data);
        // Any nonzero byte counts as True.
        for (size_t i = 0; i < n; ++i) dst[i] = in[i] != 0 ? 1.0f : 0.0f;
    } else if (kind == 'i' && size == 1) {
        cast_loop<std::int8_t>(data, dst, n);
    } else if (kind == 'i' && size == 2) {
        cast_loop<std::int16_t>(data, dst, n);
    } else if (kind == 'i' && size == 4) {
        cast_loop<std::int32_t>(data, dst, n);
    } else if (kind == 'i' && size == 8) {
        cast_loop<std::int64_t>(data, dst, n);
    } else if (kind == 'u' && size == 1) {
        cast_loop<std::uint8_t>(data, dst, n);
    } else if (kind == 'u' && size == 2) {
        cast_loop<std::uint16_t>(data, dst, n);
    } else if (kind == 'u' && size == 4) {
        cast_loop<std::uint32_t>(data, dst, n);
    } else if (kind == 'u' && size == 8) {
        cast_loop<std::uint64_t>(data, dst, n);
    } else {
        // Sizes not listed above, such as float16 or long double, and any other kind return false
        // so NumPy casts.
        return false;
    }
    return true;
}

// np.array(x, dtype=np.float32) (or x.astype(np.float32)) for the values a
// simulator sends most: Python and NumPy floats, ints, booleans and plain
// numeric arrays. Returns a null object when the general path must decide;
// `one_element` asks for shape (1,) instead of a 0-d result.
py::object float32_fast(py::handle x, bool one_element) {
    PyObject *p = x.ptr();
    auto &api = py::detail::npy_api::get();
    // Exact ndarrays only. Subclasses return null and are handled by astype in to_np.
    if (Py_TYPE(p) == api.PyArray_Type_) {
        // Other element kinds and non-contiguous layouts return null.
        if (!simple_kind(x) || !c_contiguous(x)) return {};
        py::array src = py::reinterpret_borrow<py::array>(x);
        std::vector<py::ssize_t> shape(src.shape(), src.shape() + src.ndim());
        // Only a 0-d array grows a dimension: np.array(3) with one_element becomes array([3.],
        // dtype=float32). Arrays with one or more dimensions keep their shape.
        if (one_element && shape.empty()) shape.push_back(1);
        py::object out = new_float32(static_cast<int>(shape.size()), shape.data());
        // NumPy's own cast when the loop below cannot match it exactly (other
        // element types, byte orders, or a float64 overflow that NumPy warns about).
        if (!cast_to_float32(src, float32_data(out)))
            check_status(api.PyArray_CopyInto_(out.ptr(), src.ptr()));
        return out;
    }
    // True gives 1.0 and False gives 0.0. PyLong_CheckExact below would not match a bool anyway.
    if (PyBool_Check(p)) return float32_array(p == Py_True ? 1.0f : 0.0f, one_element);
    // PyFloat_Check also matches float subclasses, which include np.float64.
    if (PyFloat_Check(p)) {
        double d = PyFloat_AS_DOUBLE(p);
        // Out-of-range values take NumPy's own path, which warns about the overflow.
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return {};
        return float32_array(static_cast<float>(d), one_element);
    }
    // Exact ints only. int subclasses such as IntEnum members go through NumPy.
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        // Up to 2^53 an int converts to double exactly, so the only rounding is the later
        // double-to-float step. Larger magnitudes, or ints too big for long long, return null.
        if (overflow != 0 || v > (1LL << 53) || v < -(1LL << 53)) return {};
        return float32_array(static_cast<float>(static_cast<double>(v)), one_element);
    }
    // Exact np.float32 scalars are read directly. Other NumPy scalar types, apart from float64,
    // return null.
    if (Py_TYPE(p) == reinterpret_cast<PyTypeObject *>(np_float32_scalar().ptr())) {
        float v = 0.0f;
        api.PyArray_ScalarAsCtype_(p, &v);
        return float32_array(v, one_element);
    }
    return {};
}

// make_np_array; with `widen`, a 0-d result that sits in a mapping reached
// from the top through mappings only gets shape (1,), as the per-step mapping
// does after converting (tuples are not entered by that step).
py::object to_np(py::handle x, py::handle dtype, bool widen, py::handle nested);

// One element of a nesting: through the module's (replaced) name when there is one.
py::object to_np_element(py::handle x, py::handle dtype, bool widen, py::handle nested) {
    // `nested` is set only when make_np_array has been replaced. The replacement receives just
    // `dtype`, so `widen` does not reach it.
    if (nested) return nested(x, py::arg("dtype") = dtype);
    return to_np(x, dtype, widen, nested);
}

py::object to_np(py::handle x, py::handle dtype, bool widen, py::handle nested) {
    recursion_guard guard(" in make_np_array");
    // An identity test: only the np.float32 type object itself takes the fast paths.
    // np.dtype('float32') or the string 'float32' takes the general path.
    const bool f32 = dtype.is(np_float32_scalar());
    if (f32) {
        // `widen` doubles as one_element, so a scalar at the top or inside dicts comes back with
        // shape (1,).
        py::object fast = float32_fast(x, widen);
        if (fast) return fast;
    }
    if (is_ndarray(x)) {
        // Covers arrays the fast path declined: subclasses, non-contiguous or unusual dtypes, and
        // any dtype other than np.float32.
        py::object r = x.attr("astype")(dtype);
        return widen ? widen_if_0d(std::move(r)) : r;
    }
    // A dict or dict subclass is rebuilt as a plain dict in its own entry order.
    if (is_mapping(x)) {
        py::dict out;
        for (auto &kv : entries_of(x)) out[kv.first] = to_np_element(kv.second, dtype, widen, nested);
        return out;
    }
    if (PyTuple_Check(x.ptr())) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(x);
        py::tuple out(t.size());
        // Inside a tuple `widen` is false for that whole subtree, so a dict nested in a tuple is
        // not widened either.
        for (size_t i = 0; i < t.size(); ++i) out[i] = to_np_element(t[i], dtype, false, nested);
        return out;
    }
    // A list becomes one array rather than being converted element by element; for example [1,
    // 2.5] gives shape (2,).
    if (PyList_Check(x.ptr())) return np_array_fn()(x, py::arg("dtype") = dtype);
    if (py::isinstance(x, torch_tensor_type())) {
        py::object r = x.attr("detach")().attr("numpy")().attr("astype")(dtype);
        return widen ? widen_if_0d(std::move(r)) : r;
    }
    // Strings are returned as the same object, unconverted.
    if (PyUnicode_Check(x.ptr())) return py::reinterpret_borrow<py::object>(x);
    // Anything else goes to np.array; a NumPy int scalar, for example, becomes a 0-d array and is
    // widened only when asked.
    py::object r = np_array_fn()(x, py::arg("dtype") = dtype);
    return widen ? widen_if_0d(std::move(r)) : r;
}

// --- the value-shaping steps of the sensor mapping ---------------------------------

py::object convert_sensor_to_numpy_array(py::handle sensor) {
    // Produces the per-step value of one mapped sensor; get_orvanta_space_info runs the same
    // conversion on a sample so that spaces match values.
    recursion_guard guard(" in _convert_sensor_to_numpy_array");
    // Mappings are rebuilt as plain dicts, recursively.
    if (is_mapping(sensor)) {
        py::dict out;
        for (auto &kv : entries_of(sensor)) out[kv.first] = convert_sensor_to_numpy_array(kv.second);
        return out;
    }
    if (is_ndarray(sensor)) {
        // Non-0-d arrays come back as the same object with their own dtype. Only 0-d arrays are
        // copied, to shape (1,).
        if (ndim_of(sensor) == 0) return widen_0d(sensor);
        return py::reinterpret_borrow<py::object>(sensor);
    }
    if (PyUnicode_Check(sensor.ptr())) return py::reinterpret_borrow<py::object>(sensor);
    // Scalars get shape (1,) float32 from the fast path when it applies.
    py::object fast = float32_fast(sensor, true);
    if (fast) return fast;
    py::list one;
    one.append(sensor);
    // Wrapping in a list adds a leading dimension: a scalar becomes shape (1,), and a list sensor
    // [1, 2] becomes shape (1, 2).
    return np_array_fn()(one, py::arg("dtype") = np_float32_scalar());
}

py::object call_convert_sensor(py::handle sensor) {
    // A replaced _convert_sensor_to_numpy_array is called with just the sensor value.
    if (py::object f = replacement(CONVERT_SENSOR)) return f(sensor);
    return convert_sensor_to_numpy_array(sensor);
}

// Works in place: a 0-d array at any mapping depth is replaced by its (1,) copy, and the same
// object is returned.
py::object give_np_arrays_dimensions(py::object sensors) {
    recursion_guard guard(" in give_np_arrays_dimensions");
    if (is_exact_dict(sensors)) {
        // Replacing the value of an existing key does not disturb PyDict_Next.
        auto d = py::reinterpret_borrow<py::dict>(sensors);
        // Only existing keys are assigned, so the dict's size and order stay fixed during the
        // walk.
        for (auto kv : d) {
            py::handle value = kv.second;
            // Nested mappings are handled by the same function, so a nested dict subclass also
            // ends in the TypeError below.
            if (is_mapping(value)) {
                d[kv.first] = give_np_arrays_dimensions(py::reinterpret_borrow<py::object>(value));
            } else if (is_ndarray(value) && ndim_of(value) == 0) {
                d[kv.first] = widen_0d(value);
            }
        }
        return sensors;
    }
    for (auto &kv : entries_of(sensors)) {
        if (is_mapping(kv.second)) {
            sensors[kv.first] = give_np_arrays_dimensions(kv.second);
        } else if (is_ndarray(kv.second) && ndim_of(kv.second) == 0) {
            sensors[kv.first] = widen_0d(kv.second);
        }
    }
    // Only a plain dict is a valid set of sensor values; by now the walk has
    // already changed the mapping.
    orvanta::raise(PyExc_TypeError, "Expected dict, got " + orvanta::type_name(sensors).substr(0, 200));
}

py::object call_give_dimensions(py::object sensors) {
    // A replaced give_np_arrays_dimensions receives the working dict and its result is returned as
    // is.
    if (py::object f = replacement(GIVE_DIMENSIONS)) return f(sensors);
    return give_np_arrays_dimensions(std::move(sensors));
}

// A skill-group output that is a dict subclass (an OrderedDict from dm-tree or
// logits unpacking), at any depth, becomes a plain dict with the same entries,
// so the sensor values stay plain mappings. Plain dicts keep their identity.
py::object plain_mappings(py::object value) {
    // The guard names the coroutine, because errors from here surface through it.
    recursion_guard guard(" in convert_sim_sensors_to_orvanta_sensors");
    // Non-mappings, including tuples and arrays, are returned untouched, so dict subclasses inside
    // a tuple remain.
    if (!is_mapping(value)) return value;
    if (is_exact_dict(value)) {
        auto d = py::reinterpret_borrow<py::dict>(value);
        // A plain dict is fixed in place; a value is reassigned only when the recursion returned a
        // different object.
        for (auto kv : d) {
            if (!is_mapping(kv.second)) continue;
            py::object nested = py::reinterpret_borrow<py::object>(kv.second);
            py::object plain = plain_mappings(nested);
            if (!plain.is(nested)) d[kv.first] = plain;
        }
        return value;
    }
    // A subclass is copied into a new plain dict whose values are converted recursively.
    py::dict out;
    for (auto &kv : entries_of(value)) out[kv.first] = plain_mappings(kv.second);
    return out;
}

// --- space inference --------------------------------------------------------------

py::object unbounded_box(py::tuple shape) {
    // Both bounds are Python floats, -inf and +inf.
    double inf = HUGE_VAL;
    return space_box()(py::arg("low") = py::float_(-inf), py::arg("high") = py::float_(inf),
                       py::arg("shape") = std::move(shape));
}

// A one-dimensional shape (n,).
py::object unbounded_box(py::ssize_t n) { return unbounded_box(py::make_tuple(n)); }

bool defined_in_numpy(py::handle value) {
    // Types without `__module__` fall back to "". The test is a substring match, so any module
    // whose name contains "numpy" qualifies.
    py::object module = py::getattr(py::type::handle_of(value), "__module__", py::str(""));
    return orvanta::str(module).find("numpy") != std::string::npos;
}

// PyLong_Check also accepts bool.
bool is_primitive(py::handle value) { return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()); }

[[noreturn]] void raise_unconvertible(py::handle value) {
    std::string msg = "Unable to convert value (" + orvanta::str(value) + ") to gym space!, got type " +
                      orvanta::str(py::type::handle_of(value));
    orvanta::raise(PyExc_NotImplementedError, msg);
}

py::object convert_value_to_gym_space(py::handle value) {
    recursion_guard guard(" in _convert_value_to_gym_space");
    // A Dict space is built from the subspaces in the mapping's own order.
    if (is_mapping(value)) {
        py::dict spaces;
        for (auto &kv : entries_of(value)) spaces[kv.first] = convert_value_to_gym_space(kv.second);
        return space_dict()(spaces);
    }
    if (is_ndarray(value)) {
        // The whole shape: the mapped value is what the observation carries, so
        // a (3, 4) array needs twelve elements in its space.
        if (ndim_of(value) == 0) return unbounded_box(1);
        return unbounded_box(py::reinterpret_borrow<py::tuple>(value.attr("shape")));
    }
    // Before the NumPy-scalar test: a NumPy string scalar is text too.
    if (PyUnicode_Check(value.ptr())) return space_text()(py::arg("max_length") = 100000);
    // Any other NumPy-defined type, such as np.float32 or np.bool_, and any Python int, float or
    // bool gives shape (1,).
    if (defined_in_numpy(value) || is_primitive(value)) return unbounded_box(1);
    // A list's shape is taken from its first element only. [np.zeros(4), np.zeros(4)] gives Box
    // shape (4,), and [1.0, 2.0, 3.0] gives shape (3,).
    if (PyList_Check(value.ptr())) {
        py::list list = py::reinterpret_borrow<py::list>(value);
        if (list.empty()) {
            orvanta::raise(PyExc_ValueError, "Cannot convert empty list to gym space!");
        }
        py::object first = list[0];
        if (is_ndarray(first)) return unbounded_box(static_cast<py::ssize_t>(py::len(first)));
        if (is_primitive(first)) return unbounded_box(static_cast<py::ssize_t>(list.size()));
    }
    // A list whose first element is neither an array nor a number, and any other type, raises
    // NotImplementedError.
    raise_unconvertible(value);
}

py::object call_convert_value(py::handle value) {
    // A replaced _convert_value_to_gym_space is used for every inferred space, from sensors,
    // perceptors and skill groups alike.
    if (py::object f = replacement(CONVERT_VALUE)) return f(value);
    return convert_value_to_gym_space(value);
}

// --- skill-group processors --------------------------------------------------------

// `from orvanta_train.drive_units import <name>`, at every call as the package
// offers the controller classes lazily.
py::object import_processor_class(py::handle package, const char *name) {
    // Attribute access may run the package's lazy loader. An AttributeError is reported as the
    // ImportError a from-import would raise, and other errors propagate.
    try {
        return package.attr(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    std::string msg = std::string("cannot import name '") + name + "' from '" +
                      orvanta::str(package.attr("__name__")) + "'";
    orvanta::raise(PyExc_ImportError, msg);
}

bool is_controller_processor(py::handle unit) {
    // The import runs on every call; after the first, Python serves the package from sys.modules.
    py::module_ package = py::module_::import("orvanta_train.drive_units");
    py::object controller = import_processor_class(package, "SkillControllerProcessor");
    py::object selector_controller = import_processor_class(package, "SkillSelectorControllerProcessor");
    // A unit that is an instance of either controller class, subclasses included, counts.
    return py::isinstance(unit, controller) || py::isinstance(unit, selector_controller);
}

// --- coroutines -------------------------------------------------------------------

task<py::object> get_perceptor_space(py::object perceptors, py::object sensor_space_spec) {
    py::dict spaces;
    py::list list = py::reinterpret_borrow<py::list>(perceptors);
    // Indexed like a for loop over the live list.
    for (size_t i = 0; i < list.size(); ++i) {
        py::object perceptor = list[i];
        // Each perceptor gets a freshly drawn sample from the spec.
        py::object sample = sensor_space_spec.attr("sample")();
        py::object perceive_call = perceptor.attr("perceive")(sensor_space_spec, sample);
        // The value returned by perceive is awaited before its keys are read.
        py::object output = co_await std::move(perceive_call);
        for (auto &kv : entries_of(output)) {
            // A key already produced by an earlier perceptor raises; the message includes the
            // spaces gathered so far.
            if (spaces.contains(kv.first))
                raise_plain("Perceptor " + orvanta::str(perceptor.attr("get_name")()) + " has a key " +
                            orvanta::str(kv.first) + " that already exists in the sensor space dictionary! " +
                            orvanta::str(spaces));
            spaces[kv.first] = call_convert_value(kv.second);
        }
    }
    co_return spaces;
}

bool space_has(py::handle space, py::handle name) {
    // Uses Python's `in` protocol on the space, raising on error.
    int r = PySequence_Contains(space.ptr(), name.ptr());
    check_status(r);
    return r == 1;
}

void space_set(py::handle space, py::handle name, py::handle value) {
    // Uses the target's own `__setitem__`, so it works for both Dict spaces and plain dicts.
    check_status(PyObject_SetItem(space.ptr(), name.ptr(), value.ptr()));
}

task<py::object> get_orvanta_space_info(py::object sensor_space_spec, py::object sensors, py::object perceptors,
                                        py::object drive_units) {
    // Starts empty; it is replaced outright when there are unmapped sensors.
    py::object space = space_dict()(py::dict());

    py::list unmapped, mapped;
    // Two passes over the sensors, so has_lambda is called twice per sensor. Unmapped sensors come
    // first and mapped ones keep their list order.
    for (py::handle s : sensors)
        if (!py::bool_(s.attr("has_lambda")())) unmapped.append(s);
    for (py::handle s : sensors)
        if (py::bool_(s.attr("has_lambda")())) mapped.append(s);

    // The spec builds the space for the unmapped sensors, and the later entries are added onto
    // that object.
    if (!unmapped.empty()) space = sensor_space_spec.attr("convert_to_orvanta_space")(unmapped);

    for (py::handle sensor : mapped) {
        py::object sample = sensor_space_spec.attr("sample")();
        // The same sense-then-convert sequence the per-step mapping uses, so a scalar sensor
        // yields a (1,) value and a (1,) Box.
        py::object value = call_convert_sensor(sensor.attr("sense")(sample));
        py::object name = sensor.attr("name");
        if (space_has(space, name))
            raise_plain("Sensor " + orvanta::str(name) + " already exists in the orvanta_space dictionary!");
        space_set(space, name, call_convert_value(value));
    }

    py::object perceptor_spaces;
    // A replaced _get_perceptor_space is called and its result awaited.
    if (py::object f = replacement(PERCEPTOR_SPACE))
        perceptor_spaces = co_await f(perceptors, sensor_space_spec);
    else
        perceptor_spaces = co_await get_perceptor_space(perceptors, sensor_space_spec);
    // Perceptor keys are added after all sensors; a name collision with a sensor raises.
    for (auto &kv : entries_of(perceptor_spaces)) {
        if (space_has(space, kv.first))
            raise_plain("Perceptor " + orvanta::str(kv.first) + " already exists in the orvanta_space dictionary!");
        space_set(space, kv.first, kv.second);
    }

    py::list units = py::reinterpret_borrow<py::list>(drive_units);
    for (size_t i = 0; i < units.size(); ++i) {
        py::object unit = units[i];
        py::object unit_space, name;
        // Controller processors are executed on a sample and their output's space inferred. Other
        // units report their action space directly.
        if (is_controller_processor(unit)) {
            py::object sample = sensor_space_spec.attr("sample")();
            py::object execute_call = unit.attr("_execute")(sample);
            py::object output = co_await std::move(execute_call);
            unit_space = call_convert_value(output);
            name = unit.attr("get_skill_name")();
        } else {
            unit_space = unit.attr("get_action_space")();
            name = unit.attr("get_skill_name")();
        }
        // A group output under an existing name would hide that entry.
        if (space_has(space, name))
            raise_plain("Skill group " + orvanta::str(name) + " already exists in the orvanta_space dictionary!");
        space_set(space, name, unit_space);
    }
    co_return space;
}

task<py::object> convert_sim_sensors_to_orvanta_sensors(py::object sim_sensors, py::object sim_sensors_spec,
                                                        py::object agent_sensors, py::object perceptors,
                                                        py::object drive_units) {
    // Only OrderedDict and its subclasses are flattened here. Other dict subclasses and plain
    // dicts pass unchanged.
    if (!is_exact_dict(sim_sensors) && py::isinstance(sim_sensors, ordered_dict_type()))
        // dict(...) through the type itself: it follows the OrderedDict's own order.
        sim_sensors = py::handle(reinterpret_cast<PyObject *>(&PyDict_Type))(sim_sensors);

    // Stays an empty dict when every agent sensor is mapped.
    py::object working = py::dict();
    // Fetched at each call, so a patched sensor_util is used.
    py::handle util = sensor_util();
    py::object unmapped = util.attr(ORVANTA_ID(get_unmapped_sensors))(agent_sensors);
    py::object mapped = util.attr(ORVANTA_ID(get_mapped_sensors))(agent_sensors);

    if (py::len(unmapped) > 0)
        working = sim_sensors_spec.attr(ORVANTA_ID(get_sample_as_orvanta_sensors))(sim_sensors, unmapped);

    for (py::handle sensor : mapped) {
        py::object value = call_convert_sensor(sensor.attr(ORVANTA_ID(sense))(sim_sensors));
        // There is no duplicate check here: a mapped sensor whose name matches an unmapped entry
        // replaces that entry.
        space_set(working, sensor.attr(ORVANTA_ID(name)), value);
    }

    py::list perceptor_list = py::reinterpret_borrow<py::list>(perceptors);
    for (size_t i = 0; i < perceptor_list.size(); ++i) {
        py::object perceptor = perceptor_list[i];
        // Perceptors receive the working dict, including earlier perceptors' outputs, rather than
        // the raw simulator values.
        py::object perceive_call = perceptor.attr(ORVANTA_ID(perceive))(sim_sensors_spec, working);
        py::object output = co_await std::move(perceive_call);
        for (auto &kv : entries_of(output)) {
            if (space_has(working, kv.first))
                raise_plain("Perceptor " + orvanta::str(perceptor.attr("get_name")()) + " has a key " +
                            orvanta::str(kv.first) + " that already exists in the sensor space dictionary!");
            space_set(working, kv.first, kv.second);
        }
    }

    // float32 conversion; single values get their one dimension in the same pass.
    if (py::object f = replacement(MAKE_NP_ARRAY))
        working = f(working);
    else
        working = to_np(working, np_float32_scalar(), true, py::handle());

    // drive_units may be any iterable and is consumed once; no list check is made for it.
    py::iterator units = py::iter(drive_units);
    while (units != py::iterator::sentinel()) {
        py::object unit = py::reinterpret_borrow<py::object>(*units);
        ++units;
        // Units run on the raw simulator values. Their outputs are added after the float32
        // conversion, so they are not cast; only dict subclasses in them are made plain.
        py::object execute_call = unit.attr(ORVANTA_ID(_execute))(sim_sensors);
        py::object output = co_await std::move(execute_call);
        py::object name = unit.attr(ORVANTA_ID(get_skill_name))();
        if (space_has(working, name))
            raise_plain("Skill group " + orvanta::str(name) + " already exists in the sensor space dictionary!");
        space_set(working, name, plain_mappings(std::move(output)));
    }

    // Widens any 0-d arrays still present, such as those in skill outputs. It requires the working
    // value to be a plain dict.
    co_return call_give_dimensions(std::move(working));
}

// --- filters -----------------------------------------------------------------------

bool list_has(py::handle keys, py::handle key) {
    // Membership uses equality through the `in` protocol.
    int r = PySequence_Contains(keys.ptr(), key.ptr());
    check_status(r);
    return r == 1;
}

py::object filter_space(py::object space, py::object keys) {
    orvanta::check_exact_list(keys, "keys");
    py::dict kept;
    // Entries keep the space's order, not the order of `keys`; keys absent from the space are
    // ignored.
    for (auto &kv : entries_of(space.attr("spaces")))
        if (list_has(keys, kv.first)) kept[kv.first] = kv.second;
    return space_dict()(kept);
}

py::object filter_sample(py::object sample, py::object keys) {
    // Only an exact dict is accepted. The result keeps the sample's order and the same value
    // objects.
    orvanta::check_exact_dict(sample, "sample");
    orvanta::check_exact_list(keys, "keys");
    py::dict kept;
    for (auto kv : py::reinterpret_borrow<py::dict>(sample))
        if (list_has(keys, kv.first)) kept[kv.first] = kv.second;
    return kept;
}

// --- Python entry points of the coroutines: the list checks run when called ----------

py::object get_perceptor_space_entry(py::object perceptors, py::object sensor_space_spec) {
    // Raises at call time, before any awaitable exists.
    orvanta::check_exact_list(perceptors, "perceptors");
    return orvanta::to_python(get_perceptor_space(std::move(perceptors), std::move(sensor_space_spec)),
                              "_get_perceptor_space");
}

py::object get_orvanta_space_info_entry(py::object sensor_space_spec, py::object sensors, py::object perceptors,
                                        py::object drive_units) {
    // sensor_space_spec is not checked.
    orvanta::check_exact_list(sensors, "sensors");
    orvanta::check_exact_list(perceptors, "perceptors");
    orvanta::check_exact_list(drive_units, "drive_units");
    return orvanta::to_python(get_orvanta_space_info(std::move(sensor_space_spec), std::move(sensors),
                                                     std::move(perceptors), std::move(drive_units)),
                              "get_orvanta_space_info");
}

py::object convert_sim_sensors_entry(py::object sim_sensors, py::object sim_sensors_spec, py::object agent_sensors,
                                     py::object perceptors, py::object drive_units) {
    // sim_sensors, sim_sensors_spec and drive_units are not checked.
    orvanta::check_exact_list(agent_sensors, "agent_sensors");
    orvanta::check_exact_list(perceptors, "perceptors");
    return orvanta::to_python(
        convert_sim_sensors_to_orvanta_sensors(std::move(sim_sensors), std::move(sim_sensors_spec),
                                               std::move(agent_sensors), std::move(perceptors),
                                               std::move(drive_units)),
        "convert_sim_sensors_to_orvanta_sensors");
}

void def_coroutine(py::module_ &m, const char *name, py::cpp_function entry) {
    m.attr(name) = orvanta::coroutine_function(entry, py::str(name), py::str(name), m.attr("__name__"));
}

}  // namespace

// --- shared with the rest of the module ------------------------------------------------

py::handle default_np_dtype() { return np_float32_scalar(); }
// Default dtype of make_tensor.
py::handle default_torch_dtype() { return ORVANTA_IMPORT("torch", "float32"); }

py::object make_np_array(py::handle x, py::handle dtype) {
    // The public form never widens. A replaced make_np_array, if any, handles the elements of
    // nested dicts and tuples.
    return to_np(x, dtype, false, replacement(MAKE_NP_ARRAY));
}

namespace {
py::object make_tensor_element(py::handle x, py::handle dtype, py::handle nested);

py::object make_tensor_impl(py::handle x, py::handle dtype, py::handle nested) {
    recursion_guard guard(" in make_tensor");
    if (is_ndarray(x)) return torch_tensor_fn()(x, py::arg("dtype") = dtype);
    if (is_mapping(x)) {
        py::dict out;
        for (auto &kv : entries_of(x)) out[kv.first] = make_tensor_element(kv.second, dtype, nested);
        return out;
    }
    if (PyTuple_Check(x.ptr())) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(x);
        py::tuple out(t.size());
        for (size_t i = 0; i < t.size(); ++i) out[i] = make_tensor_element(t[i], dtype, nested);
        return out;
    }
    // Unlike to_np, a list is converted element by element into a list of tensors, not stacked
    // into one tensor.
    if (PyList_Check(x.ptr())) {
        py::list l = py::reinterpret_borrow<py::list>(x);
        py::list out(l.size());
        for (size_t i = 0; i < l.size(); ++i) out[i] = make_tensor_element(l[i], dtype, nested);
        return out;
    }
    return torch_tensor_fn()(x, py::arg("dtype") = dtype);
}

py::object make_tensor_element(py::handle x, py::handle dtype, py::handle nested) {
    // Elements go through a replaced make_tensor when one is bound.
    if (nested) return nested(x, py::arg("dtype") = dtype);
    return make_tensor_impl(x, dtype, nested);
}
}  // namespace

// A replaced make_tensor is used only for nested elements; the top level always runs here.
py::object make_tensor(py::handle x, py::handle dtype) { return make_tensor_impl(x, dtype, replacement(MAKE_TENSOR)); }

void register_sensors(py::module_ &m) {
    m.def("_convert_sensor_to_numpy_array",
          [](py::object sensor) { return convert_sensor_to_numpy_array(sensor); }, py::arg("sensor"));
    m.def("_convert_value_to_gym_space", [](py::object value) { return convert_value_to_gym_space(value); },
          py::arg("value"));
    def_coroutine(m, "_get_perceptor_space",
                  py::cpp_function(&get_perceptor_space_entry, py::name("_get_perceptor_space"),
                                   py::arg("perceptors"), py::arg("sensor_space_spec")));
    def_coroutine(m, "get_orvanta_space_info",
                  py::cpp_function(&get_orvanta_space_info_entry, py::name("get_orvanta_space_info"),
                                   py::arg("sensor_space_spec"), py::arg("sensors"), py::arg("perceptors"),
                                   py::arg("drive_units")));
    def_coroutine(m, "convert_sim_sensors_to_orvanta_sensors",
                  py::cpp_function(&convert_sim_sensors_entry, py::name("convert_sim_sensors_to_orvanta_sensors"),
                                   py::arg("sim_sensors"), py::arg("sim_sensors_spec"), py::arg("agent_sensors"),
                                   py::arg("perceptors"), py::arg("drive_units")));
    m.def("give_np_arrays_dimensions", &give_np_arrays_dimensions, py::arg("orvanta_sensors"));
    m.def("filter_space", &filter_space, py::arg("space"), py::arg("keys"));
    m.def("filter_sample", &filter_sample, py::arg("sample"), py::arg("keys"));
    m.def("make_tensor", [](py::object x, py::object dtype) { return make_tensor(x, dtype); }, py::arg("x"),
          py::arg("dtype") = py::reinterpret_borrow<py::object>(default_torch_dtype()));
    m.def("make_np_array", [](py::object x, py::object dtype) { return make_np_array(x, dtype); }, py::arg("x"),
          py::arg("dtype") = py::reinterpret_borrow<py::object>(default_np_dtype()));

    // Must follow the bindings above, since remember reads each newly bound function.
    for (module_function *f : {&MAKE_NP_ARRAY, &MAKE_TENSOR, &CONVERT_SENSOR, &CONVERT_VALUE, &GIVE_DIMENSIONS,
                               &PERCEPTOR_SPACE})
        remember(m, *f);
    // Set last: until this line, replacement reports no replacement for any name.
    g_module_dict = py::object(m.attr("__dict__")).release().ptr();
}

}  // namespace shapekit
