// Action masks, observation flattening, action unsquashing, mask application
// and logits unpacking.
//
// Nested calls go through the module-level names (`combine_masks`,
// `mask_all_zero`, ...), so a replaced module attribute is seen at every depth.
#include "shapekit.hpp"

#include <pybind11/numpy.h>

namespace shapekit {
namespace {

using orvanta::str;

// Set once by register_masks before any function below can be called from Python; module_fn reads
// every recursive call's target from it.
py::handle g_module;  // this module; it lives for the whole process

// Looks the name up on each call, so a missing attribute raises AttributeError at that point
// rather than at registration.
py::object module_fn(const char *name) { return g_module.attr(name); }

// PyObject_IsInstance returns -1 with a Python error set (a failing __instancecheck__, for one);
// that error is rethrown instead of being read as "not an instance".
bool is_instance(py::handle x, py::handle cls) {
    int r = PyObject_IsInstance(x.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool is_ndarray(py::handle x) { return py::isinstance<py::array>(x); }
bool is_tensor(py::handle x) { return is_instance(x, ORVANTA_IMPORT("torch", "Tensor")); }
bool is_nested_dict(py::handle x) { return is_instance(x, ORVANTA_IMPORT("ray.rllib.utils.nested_dict", "NestedDict")); }
// PyDict_Check also accepts subclasses, so an OrderedDict takes the dict branches below.
bool is_dict(py::handle x) { return PyDict_Check(x.ptr()); }
// Lists, tuples and their subclasses only; other iterables fall through to the "Unsupported"
// errors.
bool is_sequence(py::handle x) { return PyList_Check(x.ptr()) || PyTuple_Check(x.ptr()); }

// Marked noreturn, so the functions below can end on it without a return statement.
[[noreturn]] void raise_value_error(const std::string &msg) { throw py::value_error(msg); }
// The text of the exact type, e.g. "<class 'list'>", used in every error message here.
std::string type_text(py::handle x) { return str(py::type::handle_of(x)); }

#define NP(name) ORVANTA_IMPORT("numpy", #name)
#define TORCH(name) ORVANTA_IMPORT("torch", #name)
#define SPACE(name) ORVANTA_IMPORT("orvanta_core.spaces", #name)
#define GYM_SPACE(name) ORVANTA_IMPORT("gymnasium.spaces", #name)

// ---------------------------------------------------------------------------
// Mask combination, selector masks, all-zero test

py::object combine_masks(py::object mask1, py::object mask2) {
    // The kind is chosen by mask1 alone; mask2 is taken to have the same layout. Arrays multiply
    // entry by entry into int8: [1,0,1] and [1,1,0] give [1,0,0].
    if (is_ndarray(mask1)) return NP(multiply)(mask1, mask2, py::arg("dtype") = NP(int8));
    if (is_tensor(mask1)) return TORCH(mul)(mask1, mask2);
    if (is_dict(mask1)) {
        py::object keys1 = mask1.attr("keys")();
        py::object keys2 = mask2.attr("keys")();
        // Key sets are compared without order; the result follows mask1's key order.
        if (!py::set(keys1).equal(py::set(keys2)))
            raise_value_error("Cannot combine masks with different keys: " + str(keys1) + " and " + str(keys2));
        py::object combine = module_fn("combine_masks");
        py::dict out;
        for (auto key : keys1) out[key] = combine(mask1[key], mask2[key]);
        return out;
    }
    // A list and a tuple combine alike, and the result is always a tuple.
    if (is_sequence(mask1)) {
        size_t n1 = py::len(mask1), n2 = py::len(mask2);
        if (n1 != n2)
            raise_value_error("Cannot combine masks with different lengths: " + std::to_string(n1) + " and " +
                              std::to_string(n2));
        py::object combine = module_fn("combine_masks");
        py::tuple out(n1);
        for (size_t i = 0; i < n1; ++i) {
            py::int_ idx(i);
            out[i] = combine(mask1[idx], mask2[idx]);
        }
        return out;
    }
    raise_value_error("Unsupported mask type: " + type_text(mask1));
}

// Children are counted by iterating, so get_children may return any iterable. A selector without
// fixed order allows every child and returns a plain list, not an int8 array.
py::object compute_selector_action_mask(py::object previous_action, py::object skill) {
    Py_ssize_t n = 0;
    for (auto child : skill.attr("get_children")()) {
        (void)child;
        ++n;
    }
    if (!py::bool_(skill.attr("is_fixed_order")())) {
        py::list all(n);
        for (Py_ssize_t i = 0; i < n; ++i) all[i] = py::int_(1);
        return all;
    }
    // Fixed order: only the previous child and the one after it are allowed. With 3 children,
    // previous 1 gives [0,1,1]; previous 2 wraps to 0, giving [1,0,1] when is_repeat holds and
    // [0,0,1] otherwise.
    py::list mask(n);
    for (Py_ssize_t i = 0; i < n; ++i) mask[i] = py::int_(0);
    py::int_ one(1), zero(0);
    // Item assignment through Python keeps list semantics: negative indices
    // count from the end, out-of-range ones raise IndexError.
    auto set = [&](py::handle index) {
        if (PyObject_SetItem(mask.ptr(), index.ptr(), one.ptr()) < 0) throw py::error_already_set();
    };
    // No previous action starts the order at child 0; with no children this raises IndexError.
    if (previous_action.is_none()) {
        set(zero);
    } else {
        set(previous_action);
        py::object succ = py::reinterpret_steal<py::object>(PyNumber_Add(previous_action.ptr(), one.ptr()));
        if (!succ) throw py::error_already_set();
        py::object count = py::int_(n);
        // With no children and a previous action, the remainder by zero raises ZeroDivisionError.
        py::object next = py::reinterpret_steal<py::object>(PyNumber_Remainder(succ.ptr(), count.ptr()));
        if (!next) throw py::error_already_set();
        int at_start = PyObject_RichCompareBool(next.ptr(), zero.ptr(), Py_EQ);
        if (at_start < 0) throw py::error_already_set();
        if (!at_start)
            set(next);
        else if (py::bool_(skill.attr("is_repeat")()))
            set(zero);
    }
    return NP(array)(mask, py::arg("dtype") = NP(int8));
}

// True when no entry anywhere in the nested mask is nonzero; an empty mapping or sequence counts
// as all zero.
bool mask_all_zero(py::object action_mask) {
    if (is_ndarray(action_mask)) return !py::bool_(NP(any)(action_mask));
    if (is_dict(action_mask) || is_nested_dict(action_mask)) {
        py::object all_zero = module_fn("mask_all_zero");
        for (auto item : action_mask.attr("items")()) {
            // Only the value of each (key, value) pair is tested.
            if (!py::bool_(all_zero(item.cast<py::tuple>()[1]))) return false;
        }
        return true;
    }
    if (is_sequence(action_mask)) {
        py::object all_zero = module_fn("mask_all_zero");
        for (auto sub : action_mask) {
            if (!py::bool_(all_zero(sub))) return false;
        }
        return true;
    }
    if (is_tensor(action_mask)) return !py::bool_(TORCH(any)(action_mask));
    raise_value_error("Unsupported mask type: " + type_text(action_mask));
}

// ---------------------------------------------------------------------------
// Flattening of nested arrays and tensors

bool is_flat_mapping(py::handle x) { return is_dict(x) || is_nested_dict(x); }

// The pieces of a container, each flattened by the module function `fn`.
py::list flatten_pieces(py::handle object, const char *fn_name) {
    // Mappings are walked in key order, anything else by plain iteration; each piece is flattened
    // by the named module function, so nested containers recurse.
    py::object fn = module_fn(fn_name);
    py::list pieces;
    if (is_flat_mapping(object)) {
        for (auto key : object.attr("keys")()) pieces.append(fn(object[key]));
    } else {
        for (auto item : object) pieces.append(fn(item));
    }
    return pieces;
}

[[noreturn]] void unsupported_object(py::handle x) { raise_value_error("Unsupported object type: " + type_text(x)); }

py::object flatten_object_batch(py::object object) {
    // Dimension 0 is kept as the batch and the rest flattened: pieces of shape (B,2,3) and (B,4)
    // become (B,6) and (B,4), then (B,10) after the concatenation along dim 1.
    if (is_ndarray(object)) return TORCH(flatten)(TORCH(from_numpy)(object), py::arg("start_dim") = 1);
    if (is_tensor(object)) return TORCH(flatten)(object, py::arg("start_dim") = 1);
    if (is_flat_mapping(object) || is_sequence(object))
        return TORCH(cat)(flatten_pieces(object, "flatten_object_batch"), py::arg("dim") = 1);
    unsupported_object(object);
}

py::object flatten_object_torch(py::object object) {
    // Every dimension is flattened: a (2,3) tensor beside a (4,) array gives 6 + 4 = 10 entries in
    // one 1-D tensor.
    if (is_ndarray(object)) return TORCH(flatten)(TORCH(from_numpy)(object));
    if (is_tensor(object)) return TORCH(flatten)(object);
    if (is_flat_mapping(object) || is_sequence(object))
        return TORCH(cat)(flatten_pieces(object, "flatten_object_torch"), py::arg("dim") = 0);
    unsupported_object(object);
}

py::object flatten_object_numpy(py::object object) {
    // A bare array comes back with its shape; inside a container, concatenate with axis None
    // flattens each piece.
    if (is_ndarray(object)) return object;
    if (is_tensor(object)) return TORCH(flatten)(object).attr("detach")().attr("numpy")();
    if (is_flat_mapping(object) || is_sequence(object))
        return NP(concatenate)(flatten_pieces(object, "flatten_object_numpy"), py::arg("axis") = py::none());
    unsupported_object(object);
}

// The sub-space of a mapping entry: taken from `space` by the entry's key when
// the space holds that key, so tuples nested in mappings still meet their own
// `spaces`; otherwise the entry's value, as before.
py::object entry_space(py::handle space, py::handle key, py::handle value) {
    // The default of None keeps spaces without a `spaces` attribute out of the first test.
    py::object spaces = py::getattr(space, "spaces", py::none());
    if (is_dict(spaces) && spaces.contains(key)) return spaces[key];
    if (is_dict(space) && py::reinterpret_borrow<py::dict>(space).contains(key)) return space[key];
    return py::reinterpret_borrow<py::object>(value);
}

// Flattens x into one 1-D array, guided by `space`; a value that is neither an array, a dict nor a
// tuple gives None.
py::object flatten_unknown(py::object space, py::object x) {
    if (is_ndarray(x)) return x.attr("flatten")();
    if (is_dict(x)) {
        py::object fn = module_fn("_flatten_unknown");
        py::list pieces;
        for (auto item : x.attr("items")()) {
            py::tuple kv = item.cast<py::tuple>();
            py::object key = kv[0];
            // Pieces follow x's own key order, each flattened with its entry's sub-space.
            pieces.append(fn(entry_space(space, key, kv[1]), x[key]));
        }
        // NumPy raises ValueError when there are no pieces, as for an empty dict.
        return NP(concatenate)(pieces);
    }
    if (PyTuple_Check(x.ptr())) {
        py::object fn = module_fn("_flatten_unknown");
        py::list pieces;
        // A tuple needs a space with `spaces`; entries are paired with sub-spaces until the
        // shorter runs out.
        py::iterator sub = py::iter(space.attr("spaces"));
        for (auto item : x) {
            if (sub == py::iterator::sentinel()) break;
            pieces.append(fn(*sub, item));
            ++sub;
        }
        return NP(concatenate)(pieces);
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Action unsquashing

// A float box leaf: stretched from [-1, 1] onto [low, high], then clipped.
// Dimensions with an infinite bound have no range to stretch onto (the formula
// gives NaN there), so they keep the policy's value, clipped to whatever bound
// is finite.
py::object unsquash_float(py::object a, py::object low, py::object high) {
    // Example: low 0, high 10, action 0.5 gives 0 + 1.5 * 10 / 2 = 7.5; action 1.2 gives 11,
    // clipped to 10.
    py::object finite = NP(logical_and)(NP(isfinite)(low), NP(isfinite)(high));
    if (py::bool_(NP(all)(finite))) {
        py::object r = low + (a + py::float_(1.0)) * (high - low) / py::float_(2.0);
        return NP(clip)(r, low, high);
    }
    py::object unbounded = NP(logical_not)(finite);
    // Infinite bounds are set to zero only for the arithmetic, so no inf - inf appears; np.where
    // then drops those stretched values.
    py::object safe_low = NP(where)(unbounded, NP(zeros_like)(low), low);
    py::object safe_high = NP(where)(unbounded, NP(zeros_like)(high), high);
    py::object stretched = safe_low + (a + py::float_(1.0)) * (safe_high - safe_low) / py::float_(2.0);
    // With low 0 and high +inf, an action of -3 is kept and then clipped to 0.
    py::object r = NP(where)(finite, stretched, a);
    // np.where can promote the dtype when the action's differs; the result is cast back to the
    // stretched dtype, without a copy when it already matches.
    r = r.attr("astype")(stretched.attr("dtype"), py::arg("copy") = false);
    return NP(clip)(r, low, high);
}

// The leaf function of unsquash_action: non-Box leaves pass as they are.
py::object map_leaf(py::object a, py::object s) {
    if (!is_instance(s, SPACE(Box))) return a;
    py::object dtype = s.attr("dtype");
    // Only float32 and float64 boxes are stretched; other float widths fall through unchanged.
    if (dtype.equal(NP(float32)) || dtype.equal(NP(float64)))
        return unsquash_float(a, s.attr("low"), s.attr("high"));
    if (py::bool_(NP(issubdtype)(dtype, NP(integer)))) {
        // Shifted by the lower bound and kept inside the box: a policy index
        // past the range must not leave the action space.
        py::object low = s.attr("low");
        // Example: low 2, high 5, action 4 gives 6, clipped to 5.
        return NP(clip)(low + a, low, s.attr("high"));
    }
    return a;
}

py::handle map_fn() {
    // Builds the Python callable around map_leaf once per process; the GIL-safe once-store keeps
    // concurrent first calls from building it twice.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
    return store
        .call_once_and_store_result(
            [] { return py::object(py::cpp_function(&map_leaf, py::name("map_"), py::arg("a"), py::arg("s"))); })
        .get_stored();
}

py::object unsquash_action(py::object action, py::object action_space_struct) {
    // Tuple spaces recurse part by part, stopping at the shorter of action and space, and always
    // give a tuple.
    if (is_instance(action_space_struct, SPACE(Tuple))) {
        py::object fn = module_fn("unsquash_action");
        py::list out;
        py::iterator sub = py::iter(action_space_struct);
        for (auto item : action) {
            if (sub == py::iterator::sentinel()) break;
            out.append(fn(item, *sub));
            ++sub;
        }
        return py::tuple(out);
    }
    // Discrete and MultiDiscrete actions are already valid indices, so they return untouched.
    if (is_instance(action_space_struct, SPACE(MultiDiscrete)) || is_instance(action_space_struct, SPACE(Discrete)))
        return action;
    // tree.map_structure pairs each action leaf with the matching leaf of action_space_struct and
    // applies map_leaf.
    return ORVANTA_IMPORT("tree", "map_structure")(map_fn(), action, action_space_struct);
}

py::dict unsquash_action_batch(py::object action_batch, py::object action_space_struct) {
    py::object fn = module_fn("unsquash_action");
    py::dict out;
    for (auto key : action_batch.attr("keys")()) {
        py::list actions;
        // Each element must offer .numpy() (a tensor, for one), and action_space_struct must be
        // indexable by the batch's keys.
        for (auto element : action_batch[key]) actions.append(fn(element.attr("numpy")(), action_space_struct[key]));
        out[key] = actions;
    }
    return out;
}


// ---------------------------------------------------------------------------
// Mask application and action-fit tests

bool is_leaf(py::handle x) { return is_ndarray(x) || is_tensor(x); }
bool is_mapping_kind(py::handle x) { return is_dict(x) || is_nested_dict(x); }

// Pairs of different exact types that are masked as they are; any other pair
// of different types is first cast to arrays.
bool same_kind(py::handle logits, py::handle mask) {
    // Matching exact types pass. So do a dict beside a NestedDict, a list beside a tuple, and an
    // array beside a tensor; a list beside an array is cast.
    if (Py_TYPE(logits.ptr()) == Py_TYPE(mask.ptr())) return true;
    return (is_mapping_kind(logits) && is_mapping_kind(mask)) || (is_sequence(logits) && is_sequence(mask)) ||
           (is_leaf(logits) && is_leaf(mask));
}

std::string cast_failure(py::handle logits, py::handle mask, const std::string &error) {
    // A backslash, a newline and a 33-space indent break the long message over lines.
    const std::string wrap = "\\\n" + std::string(33, ' ');
    return "Cannot apply mask of type " + type_text(mask) + " to logits of type " + wrap + type_text(logits) +
           " -- " + str(mask) + " -- " + str(logits) + ". Tried to cast both to " + wrap +
           "np.ndarray and failed with error: " + error;
}

// ln(mask), in the mask's own kind. Forbidden entries give exactly -inf (no
// finite floor), so NumPy's divide-by-zero warning is expected and silenced.
// Integer and boolean arrays take at least float32: NumPy would compute the
// logarithm of an int8 mask in float16.
py::object mask_log(py::handle mask) {
    // Tensors take torch.log directly, with no errstate or dtype widening.
    if (is_tensor(mask)) return TORCH(log)(mask);
    py::object dtype = mask.attr("dtype");
    // An int8 or bool mask widens to float32; a float64 mask stays float64.
    py::object kwargs_dtype = py::bool_(NP(issubdtype)(dtype, NP(floating)))
                                  ? dtype
                                  : NP(result_type)(dtype, NP(float32));
    // Entered and left by hand so NumPy's error state is restored whether np.log succeeds or
    // raises.
    py::object errstate = NP(errstate)(py::arg("divide") = "ignore");
    errstate.attr("__enter__")();
    py::object out;
    try {
        out = NP(log)(mask, py::arg("dtype") = kwargs_dtype);
    } catch (...) {
        errstate.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    errstate.attr("__exit__")(py::none(), py::none(), py::none());
    return out;
}

// Adds ln(mask) to the logits: allowed entries stay as they are and forbidden ones become -inf, so
// logits [2.0, 1.5] with mask [1, 0] give [2.0, -inf].
py::object apply_mask(py::object logits, py::object action_mask) {
    // A NestedDict mask is turned into a plain dict and the whole call starts again through the
    // module function.
    if (is_nested_dict(action_mask)) return module_fn("apply_mask")(logits, action_mask.attr("asdict")());

    if (!same_kind(logits, action_mask)) {
        try {
            // Logits become float32 and the mask int8 before the retry.
            logits = make_np_array(logits, NP(float32));
            action_mask = make_np_array(action_mask, NP(int8));
            // A mapping, tuple or string keeps its kind through the cast, so a
            // pair that still differs in kind would be cast again without end.
            if (!same_kind(logits, action_mask)) {
                // Names whichever value the cast left as something other than an array.
                py::handle kept = is_ndarray(logits) ? action_mask : logits;
                throw py::type_error(type_text(kept) + " does not cast to np.ndarray");
            }
            return module_fn("apply_mask")(logits, action_mask);
        } catch (py::error_already_set &e) {
            // Python errors that the helper does not rethrow, nested ones included, become a
            // single ValueError naming both values as far as they were cast.
            orvanta::rethrow_unless_ordinary(e);
            raise_value_error(cast_failure(logits, action_mask, str(e.value())));
        } catch (py::builtin_exception &e) {
            raise_value_error(cast_failure(logits, action_mask, e.what()));
        }
    }

    if (is_leaf(action_mask)) {
        py::object mask_shape = action_mask.attr("shape");
        py::object logits_shape = logits.attr("shape");
        // Shapes must match exactly; no broadcasting is allowed.
        if (mask_shape.not_equal(logits_shape))
            raise_value_error("Action mask shape (" + str(mask_shape) + ") does not match logits shape (" +
                              str(logits_shape) + ")");
        py::object log_mask = mask_log(action_mask);
        // An array beside a tensor: the sum is a tensor.
        if (is_ndarray(logits) && is_tensor(log_mask)) return TORCH(as_tensor)(logits) + log_mask;
        if (is_tensor(logits) && is_ndarray(log_mask)) return logits + TORCH(as_tensor)(log_mask);
        return logits + log_mask;
    }
    if (is_dict(action_mask)) {
        py::object mask_keys = action_mask.attr("keys")();
        py::object logits_keys = logits.attr("keys")();
        // Keys are compared as sets; the result follows the mask's key order.
        if (!py::set(mask_keys).equal(py::set(logits_keys)))
            raise_value_error("Action mask keys (" + str(mask_keys) + ") do not match logits keys (" +
                              str(logits_keys) + ")");
        py::object apply = module_fn("apply_mask");
        py::dict out;
        for (auto key : mask_keys) out[key] = apply(logits[key], action_mask[key]);
        return out;
    }
    if (is_sequence(action_mask)) {
        size_t n_mask = py::len(action_mask), n_logits = py::len(logits);
        if (n_mask != n_logits)
            raise_value_error("Action mask shape (" + std::to_string(n_mask) + ") does not match logits shape (" +
                              std::to_string(n_logits) + ")");
        py::object apply = module_fn("apply_mask");
        py::list out(n_mask);
        for (size_t i = 0; i < n_mask; ++i) {
            py::int_ idx(i);
            out[i] = apply(logits[idx], action_mask[idx]);
        }
        // A tuple mask gives a tuple and a list mask gives a list.
        if (PyTuple_Check(action_mask.ptr())) return py::tuple(out);
        return out;
    }
    raise_value_error("Unsupported mask type: " + type_text(action_mask));
}

bool truth(py::handle x) {
    // A Python error from truth testing propagates, such as the ValueError of a multi-entry NumPy
    // array.
    int r = PyObject_IsTrue(x.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object action_fits_mask(py::object action, py::object action_mask, py::object action_space) {
    // Box and MultiBinary masks restrict no action, so any action fits.
    if (is_instance(action_space, SPACE(Box)) || is_instance(action_space, SPACE(MultiBinary)))
        return py::bool_(true);
    // Each element is tested against the mask and sub-space at its position; the first misfit
    // gives False.
    if (is_instance(action_space, SPACE(MultiDiscrete))) {
        py::object fits = module_fn("action_fits_mask");
        size_t i = 0;
        for (auto element : action) {
            py::int_ idx(i++);
            if (!truth(fits(element, action_mask[idx], action_space[idx]))) return py::bool_(false);
        }
        return py::bool_(true);
    }
    if (is_instance(action_space, SPACE(Discrete))) {
        // The action is made an int to index the mask; only an entry equal to 1 fits, so an entry
        // of 2 does not, and the comparison's own result is returned, e.g. numpy.bool_ for array
        // entries.
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Long(action.ptr()));
        if (!index) throw py::error_already_set();
        py::object entry = action_mask[index];
        py::object one = py::int_(1);
        py::object eq = py::reinterpret_steal<py::object>(PyObject_RichCompare(entry.ptr(), one.ptr(), Py_EQ));
        if (!eq) throw py::error_already_set();
        return eq;
    }
    if (is_instance(action_space, SPACE(Tuple))) {
        py::object fits = module_fn("action_fits_mask");
        py::iterator a = py::iter(action), m = py::iter(action_mask), s = py::iter(action_space);
        // Stops at the shortest of action, mask and space; parts past that are not tested.
        while (a != py::iterator::sentinel() && m != py::iterator::sentinel() && s != py::iterator::sentinel()) {
            if (!truth(fits(*a, *m, *s))) return py::bool_(false);
            ++a, ++m, ++s;
        }
        return py::bool_(true);
    }
    if (is_instance(action_space, SPACE(Dict))) {
        py::object fits = module_fn("action_fits_mask");
        // Walks the space's keys; a key missing from action or mask raises KeyError.
        for (auto key : action_space) {
            if (!truth(fits(action[key], action_mask[key], action_space[key]))) return py::bool_(false);
        }
        return py::bool_(true);
    }
    PyErr_SetString(PyExc_NotImplementedError,
                    ("Space of type '" + type_text(action_space) + "' is not supported").c_str());
    throw py::error_already_set();
}

// A random action of `action_space` among those `action_mask` (the mask of
// its mask space) allows, as the masked policy reads it: an entry above 0
// allows its action, and a discrete part whose mask allows nothing, or does
// not fit, is masked by nothing. Composite spaces part by part; a Box's mask
// (over its distribution's inputs) and a MultiBinary's restrict no action.
// Told by gymnasium's classes, which the SDK's derive from: a multi-agent
// environment's spaces of each agent may be gymnasium's own.
py::object sample_allowed(py::object action_space, py::object action_mask) {
    if (action_mask.is_none()) return action_space.attr("sample")();
    py::object sample = module_fn("sample_allowed");
    // A key the mask lacks samples its part with no mask.
    if (is_instance(action_space, GYM_SPACE(Dict)) && is_dict(action_mask)) {
        py::dict out;
        for (auto key : action_space) {
            PyObject *sub = PyDict_GetItemWithError(action_mask.ptr(), key.ptr());
            if (!sub && PyErr_Occurred()) throw py::error_already_set();
            out[key] = sample(action_space[key], sub ? py::reinterpret_borrow<py::object>(sub) : py::none());
        }
        return out;
    }
    if (is_instance(action_space, GYM_SPACE(Tuple)) && is_sequence(action_mask)) {
        py::tuple spaces(action_space.attr("spaces"));
        // A mask whose length differs from the tuple's parts leaves the whole tuple unmasked.
        if (py::len(action_mask) != spaces.size()) return action_space.attr("sample")();
        py::tuple out(spaces.size());
        for (size_t i = 0; i < spaces.size(); ++i) out[i] = sample(spaces[i], action_mask[py::int_(i)]);
        return out;
    }
    const bool discrete = is_instance(action_space, GYM_SPACE(Discrete));
    if (!discrete && !is_instance(action_space, GYM_SPACE(MultiDiscrete))) return action_space.attr("sample")();
    py::object allowed;
    try {
        // Any entry above 0 allows its action: [0.5, 0, 2] gives [1, 0, 1]. A mask that cannot
        // become an array leaves the draw unmasked.
        allowed = NP(greater)(NP(asarray)(action_mask), 0).attr("reshape")(-1).attr("astype")(NP(int8));
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return action_space.attr("sample")();
    }
    // One that allows every action draws as no mask does (the same random sequence).
    if (truth(allowed.attr("all")())) return action_space.attr("sample")();
    auto masked = [&](py::handle part, Py_ssize_t n) -> py::object {
        // A part of the wrong length, or one that allows nothing, becomes all ones, so it
        // restricts nothing.
        if (static_cast<Py_ssize_t>(py::len(part)) != n || !truth(part.attr("any")())) return NP(ones)(n, NP(int8));
        return py::reinterpret_borrow<py::object>(part);
    };
    if (discrete) {
        const Py_ssize_t n = action_space.attr("n").cast<Py_ssize_t>();
        if (static_cast<Py_ssize_t>(py::len(allowed)) != n) return action_space.attr("sample")();
        // Example: Discrete(3) with mask [0, 0, 1] always draws 2.
        return action_space.attr("sample")(py::arg("mask") = masked(allowed, n));
    }
    // A MultiDiscrete mask holds the entries of each part in turn.
    py::object nvec = action_space.attr("nvec");
    // nvec must be one-dimensional and its sum must equal the flattened mask's length; otherwise
    // the draw is unmasked.
    if (py::len(nvec.attr("shape")) != 1 || !NP(sum)(nvec).equal(py::int_(py::len(allowed))))
        return action_space.attr("sample")();
    py::list parts;
    Py_ssize_t offset = 0;
    for (auto nv : nvec) {
        const Py_ssize_t n = nv.cast<Py_ssize_t>();
        // With nvec [3, 2] and mask [1,0,0, 0,0], the parts are [1,0,0] and, since the second
        // allows nothing, ones(2).
        parts.append(masked(allowed[py::slice(offset, offset + n, 1)], n));
        offset += n;
    }
    return action_space.attr("sample")(py::arg("mask") = py::tuple(parts));
}

// ---------------------------------------------------------------------------
// Logits unpacking

py::object last_axis_slice(py::handle logits, Py_ssize_t start, Py_ssize_t stop) {
    // logits[..., start:stop], valid for both arrays and tensors.
    py::tuple index = py::make_tuple(py::ellipsis(), py::slice(start, stop, 1));
    return logits[index];
}

// The element count of a sub-space's own shape, or -1 when it has none (a
// composite space's shape is None).
Py_ssize_t shape_count(py::handle shape) {
    if (shape.is_none()) return -1;
    Py_ssize_t n = 1;
    // A shape (2, 3) counts 6; an empty shape () counts 1.
    for (auto d : shape) n *= d.cast<Py_ssize_t>();
    return n;
}

// Splits a flat last axis of logits into the layout of `space`; logits that already have that
// layout come back as they are.
py::object unpack_logits(py::object logits, py::object space) {
    bool is_dict_space = is_instance(space, SPACE(Dict));
    bool is_tuple_space = !is_dict_space && is_instance(space, SPACE(Tuple));
    if (is_dict_space || is_tuple_space) {
        if (is_tuple_space && (PyList_Check(logits.ptr()) || PyTuple_Check(logits.ptr()))) return logits;
        if (is_dict_space && is_dict(logits)) return logits;

        py::list lead;
        py::object shape = logits.attr("shape");
        size_t n = py::len(shape);
        // Every axis but the last is kept as a leading dimension of each part.
        for (size_t i = 0; i + 1 < n; ++i) lead.append(shape[py::int_(i)]);

        py::object unpack = module_fn("unpack_logits");
        Py_ssize_t offset = 0;
        // A part keeps the sub-space's own shape where that shape holds its
        // width (a Box, a MultiBinary); otherwise it keeps the width: the
        // logits of a Discrete or MultiDiscrete space are wider than its
        // value, and a composite one is split again along that axis.
        auto part_of = [&](py::handle sub) {
            // `size` is the width the sub-space takes on the last axis.
            Py_ssize_t size = sub.attr("size").cast<Py_ssize_t>();
            py::object part = last_axis_slice(logits, offset, offset + size);
            offset += size;
            py::list target;
            for (auto d : lead) target.append(d);
            py::object sub_shape = sub.attr("shape");
            // A Box of shape (2, 3) and size 6 is reshaped to (..., 2, 3). A sub-space of shape ()
            // and size 4 keeps (..., 4), since its count of 1 differs from 4.
            if (shape_count(sub_shape) == size) {
                for (auto d : sub_shape) target.append(d);
            } else {
                target.append(py::int_(size));
            }
            // torch.reshape is used, so the logits are expected to be a tensor here.
            return unpack(TORCH(reshape)(part, target), sub);
        };
        if (is_tuple_space) {
            py::list out;
            for (auto sub : space.attr("spaces")) out.append(part_of(sub));
            return out;
        }
        // The result follows the order of space.spaces.
        py::object out = ORVANTA_IMPORT("collections", "OrderedDict")();
        for (auto item : space.attr("spaces").attr("items")()) {
            py::tuple kv = item.cast<py::tuple>();
            out[kv[0]] = part_of(kv[1]);
        }
        return out;
    }
    if (is_instance(space, SPACE(MultiDiscrete))) {
        py::list out;
        Py_ssize_t offset = 0;
        // Example: nvec [3, 2] on logits (B, 5) gives slices (B, 3) and (B, 2), with no reshaping.
        for (auto nv : space.attr("nvec")) {
            Py_ssize_t width = nv.cast<Py_ssize_t>();
            out.append(last_axis_slice(logits, offset, offset + width));
            offset += width;
        }
        return out;
    }
    // Any other space returns the logits unchanged.
    return logits;
}

}  // namespace

void register_masks(py::module_ &m) {
    // Must be set before any registered function runs, since every recursive call resolves its
    // target through this module.
    g_module = m;

    m.def("combine_masks", &combine_masks, py::arg("mask1"), py::arg("mask2"));
    m.def("compute_selector_action_mask", &compute_selector_action_mask, py::arg("previous_action"),
          py::arg("skill"));
    m.def("mask_all_zero", &mask_all_zero, py::arg("action_mask"));

    m.def("flatten_object_batch", &flatten_object_batch, py::arg("object"));
    m.def("flatten_object_torch", &flatten_object_torch, py::arg("object"));
    m.def("flatten_object_numpy", &flatten_object_numpy, py::arg("object"));
    // Registered under this name because flatten_unknown's recursion looks it up by exactly this
    // name.
    m.def("_flatten_unknown", &flatten_unknown, py::arg("space"), py::arg("x"));

    m.def("unsquash_action", &unsquash_action, py::arg("action"), py::arg("action_space_struct"));
    m.def("unsquash_action_batch", &unsquash_action_batch, py::arg("action_batch"), py::arg("action_space_struct"));

    m.def("action_fits_mask", &action_fits_mask, py::arg("action"), py::arg("action_mask"), py::arg("action_space"));
    m.def("apply_mask", &apply_mask, py::arg("logits"), py::arg("action_mask"));
    m.def("sample_allowed", &sample_allowed, py::arg("action_space"), py::arg("action_mask"));
    m.def("unpack_logits", &unpack_logits, py::arg("logits"), py::arg("space"));
}

}  // namespace shapekit
