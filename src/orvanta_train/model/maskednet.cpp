// The action-masking PPO module of learned skills, and the loader of a
// trained skill's policy.
//
// The observation carries "observation" (what the networks see) and
// "action_mask" (1 keeps an action-distribution input, 0 forbids it). The
// constructor builds the networks on "observation" alone; every forward pass
// takes the mask out of the batch first and adds log(mask), floored at
// FLOAT_MIN, to the logits afterwards.
#include "orvanta/bridge.hpp"
#include "../checkpoint/checkpoint_earlier.hpp"
#include "../checkpoint/checkpoint_place.hpp"
#include "../checkpoint/checkpoint_spaces.hpp"
#include "../checkpoint/checkpoint_swap.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using orvanta::str;

// Set once when the module loads and kept for the life of the process.
py::handle ActionMaskRLMBase;
py::handle PPOTorchRLModule;
py::handle ppo_forward_inference, ppo_forward_train, ppo_forward_exploration;
py::handle OBS, STATE_IN, ACTION_DIST_INPUTS, FLOAT_MIN;
py::handle key_observation, key_action_mask;
py::handle TorchCategorical, SamplingCategorical, TrainingCategorical;
py::handle key_training;
py::handle TorchActionMaskCls;
py::handle rlm_forward_exploration, rlm_forward_inference, rlm_forward_train;  // RLModule's spec-checked entries

#define TORCH(name) ORVANTA_IMPORT("torch", #name)
#define SHAPEKIT(name) ORVANTA_IMPORT("orvanta_train.utils.shapekit", #name)
#define NESTED_DICT ORVANTA_IMPORT("ray.rllib.utils.nested_dict", "NestedDict")
#define SAMPLE_BATCH ORVANTA_IMPORT("ray.rllib.policy.sample_batch", "SampleBatch")

bool is_instance(py::handle x, py::handle cls) {
    int r = PyObject_IsInstance(x.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// ---------------------------------------------------------------------------
// ActionMaskRLMBase

// Networks are built on the "observation" entry only: a Dict space (or a plain
// mapping) keeps just that entry; any other space passes through unchanged.
void base_init(py::object self, py::object config) {
    py::handle Dict = ORVANTA_IMPORT("orvanta_core.spaces", "Dict");
    if (PyDict_Check(config.attr("observation_space").ptr()))
        config.attr("observation_space") = Dict(config.attr("observation_space"));
    if (!is_instance(config.attr("observation_space"), Dict)) {
        py::dict wrapped;
        wrapped[key_observation] = config.attr("observation_space");
        config.attr("observation_space") = Dict(wrapped);
    }
    config.attr("observation_space") = config.attr("observation_space")[key_observation];
    orvanta::super(ActionMaskRLMBase, self).attr("__init__")(config);
}

// ---------------------------------------------------------------------------
// Masked forward pass

// A batch whose observation entry can be replaced without touching the
// caller's: a second forward pass on the same batch must still find the mask.
py::object shallow_copy(py::handle batch) {
    if (PyDict_CheckExact(batch.ptr())) {
        PyObject *c = PyDict_Copy(batch.ptr());
        if (!c) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(c);
    }
    if (is_instance(batch, NESTED_DICT)) {
        // Top-level entries only; a NestedDict built from NestedDict values
        // shares their storage, so nothing below the top is copied.
        py::list items;
        for (auto key : batch.attr("shallow_keys")()) items.append(py::make_tuple(key, batch[key]));
        return py::type::handle_of(batch)(items);
    }
    if (is_instance(batch, SAMPLE_BATCH))  // keeps its tensor interceptor, gets its own cache
        return batch.attr("copy")(py::arg("shallow") = true);
    return ORVANTA_IMPORT("copy", "copy")(batch);
}

bool is_nested_mask(py::handle mask) {
    return PyDict_Check(mask.ptr()) || PyTuple_Check(mask.ptr()) || is_instance(mask, NESTED_DICT);
}

// The masking term clamp(log(mask), FLOAT_MIN) of a mask of zeros and ones is
// exactly 0 where the mask is 1 and FLOAT_MIN where it is 0, and such a mask
// is all zero when it holds no 1. So a CPU tensor mask of zeros and ones (the
// usual kind) is read once here instead of going through torch's any, log and
// clamp: torch's log is slow on zeros, and right after the networks ran each
// small tensor operation costs several times what it costs alone. Any other
// mask takes the general road, with identical results.
struct binary_mask {
    bool applies = false;   // a CPU mask of zeros and ones
    bool all_zero = false;  // ... with no 1 anywhere
    bool all_one = false;   // ... with no 0 anywhere: every action allowed
    py::object inf_mask;    // the masking term, unless all zero or all one
    py::object term_dtype;  // the masking term's dtype
    py::object shape;       // the mask's shape
};

// Branch-free loops (random masks would mispredict every other branch) that
// the compiler can vectorise: one reduction telling whether every element is
// 0 or 1 and whether any is 1, then the fill.
template <class In, class Out>
void fill_binary(const void *data, py::ssize_t n, Out *out, bool &binary, bool &any_one, bool &any_zero) {
    const In *in = static_cast<const In *>(data);
    unsigned other = 0, one = 0, zero = 0;
    for (py::ssize_t i = 0; i < n; ++i) {
        const unsigned is_one = in[i] == In(1), is_zero = in[i] == In(0);
        other |= (is_one | is_zero) ^ 1u;
        one |= is_one;
        zero |= is_zero;
    }
    binary = !other;
    any_one = one;
    any_zero = zero;
    // An all-one mask adds zeros: its term is only made if it must be added.
    if (!binary || !any_one || !any_zero) return;
    const Out low = static_cast<Out>(FLOAT_MIN.cast<double>());
    for (py::ssize_t i = 0; i < n; ++i) out[i] = in[i] == In(1) ? Out(0) : low;
}

template <class Out>
bool fill_binary_any(const py::array &a, Out *out, bool &any_one, bool &any_zero) {
    const void *data = a.data();
    py::ssize_t n = a.size();
    char kind = a.dtype().kind();
    py::ssize_t size = a.itemsize();
    bool binary = false;
    if (kind == 'b') fill_binary<bool>(data, n, out, binary, any_one, any_zero);
    else if (kind == 'i' && size == 1) fill_binary<int8_t>(data, n, out, binary, any_one, any_zero);
    else if (kind == 'u' && size == 1) fill_binary<uint8_t>(data, n, out, binary, any_one, any_zero);
    else if (kind == 'i' && size == 4) fill_binary<int32_t>(data, n, out, binary, any_one, any_zero);
    else if (kind == 'i' && size == 8) fill_binary<int64_t>(data, n, out, binary, any_one, any_zero);
    else if (kind == 'f' && size == 4) fill_binary<float>(data, n, out, binary, any_one, any_zero);
    else if (kind == 'f' && size == 8) fill_binary<double>(data, n, out, binary, any_one, any_zero);
    return binary;
}

template <class Out>
void read_binary_into(const py::array &a, binary_mask &r) {
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
    py::array_t<Out> out(shape);
    bool any_one = false, any_zero = false;
    if (!fill_binary_any<Out>(a, out.mutable_data(), any_one, any_zero)) return;
    r.applies = true;
    r.all_zero = !any_one;
    r.all_one = !any_zero && a.size() > 0;
    r.term_dtype = py::reinterpret_borrow<py::object>(std::is_same_v<Out, double> ? TORCH(float64) : TORCH(float32));
    r.shape = py::tuple(py::cast(shape));
    if (!r.all_zero && !r.all_one) r.inf_mask = TORCH(from_numpy)(out);
}

// Adding an all-zero term changes nothing when it neither widens the logits'
// dtype nor broadcasts them to another shape: the logits are the result.
bool adding_zeros_is_a_no_op(const binary_mask &m, py::handle logits) {
    if (!is_instance(logits, TORCH(Tensor))) return false;
    if (!py::tuple(logits.attr("shape")).equal(m.shape)) return false;
    py::object dtype = logits.attr("dtype");
    return TORCH(promote_types)(dtype, m.term_dtype).equal(dtype);
}

binary_mask read_binary_mask(py::handle mask) {
    binary_mask r;
    if (py::bool_(mask.attr("requires_grad"))) return r;
    py::object arr;
    try {
        arr = mask.attr("numpy")();  // a view; refused off the CPU and for dtypes NumPy lacks
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return r;
    }
    py::array a = py::reinterpret_borrow<py::array>(arr);
    if (!(a.flags() & py::array::c_style)) return r;
    // torch.log keeps floating dtypes and turns every other one into the default dtype.
    char kind = a.dtype().kind();
    if (kind == 'f' && a.itemsize() == 8) {
        read_binary_into<double>(a, r);
    } else if (kind != 'f' || a.itemsize() == 4) {
        if (kind != 'f' && !TORCH(get_default_dtype)().equal(TORCH(float32))) return r;
        read_binary_into<float>(a, r);
    }
    return r;
}

// `run(work)` is the unmasked forward pass on a batch whose observation entry
// holds what the networks see.
template <class Run>
py::object masked_forward(Run &&run, py::object batch) {
    py::object obs = batch[OBS];
    if (!contains(obs, key_action_mask)) {
        py::object observation = obs[key_observation];
        py::object work = shallow_copy(batch);
        work[OBS] = observation;
        return run(work);
    }
    py::object action_mask = obs[key_action_mask];
    py::object observation = obs[key_observation];
    py::object work = shallow_copy(batch);
    work[OBS] = observation;

    binary_mask fast;
    if (is_instance(action_mask, TORCH(Tensor))) fast = read_binary_mask(action_mask);

    py::object outputs = run(work);
    py::object logits = outputs[ACTION_DIST_INPUTS];
    if (fast.applies) {
        if (fast.all_zero) return outputs;
        if (fast.all_one) {
            // Every action allowed: the term is all zero, so skip it.
            if (adding_zeros_is_a_no_op(fast, logits)) return outputs;
            fast.inf_mask = TORCH(zeros)(fast.shape, py::arg("dtype") = fast.term_dtype);
        }
        outputs[ACTION_DIST_INPUTS] = logits + fast.inf_mask;
        return outputs;
    }
    if (is_nested_mask(action_mask)) {
        py::object flat_mask = SHAPEKIT(flatten_object_batch)(action_mask);
        action_mask = TORCH(reshape)(flat_mask, py::arg("shape") = logits.attr("shape"));
    }
    if (py::bool_(SHAPEKIT(mask_all_zero)(action_mask))) return outputs;
    py::object inf_mask = TORCH(clamp)(TORCH(log)(action_mask), py::arg("min") = FLOAT_MIN);
    outputs[ACTION_DIST_INPUTS] = logits + inf_mask;
    return outputs;
}

py::object mask_forward_fn_torch(py::object forward_fn, py::object batch, py::kwargs kwargs) {
    return masked_forward([&](py::object work) { return forward_fn(work, **kwargs); }, batch);
}

py::object bound(py::handle fn, py::handle self) {
    PyObject *m = PyMethod_New(fn.ptr(), self.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// ---------------------------------------------------------------------------
// The networks' forward pass
//
// RLlib's PPO networks are MLPs inside four wrappers (the actor-critic
// encoder, the MLP encoder, the MLP, the heads), each a torch module called
// through Module.__call__ and RLlib's spec-checking decorators. On a sampled
// step's batch that machinery costs as much as the arithmetic. Where every
// wrapper is RLlib's own class with nothing attached (no hooks, no compiled
// call, no shape checks asked for) and the input has the shape the networks
// were built for, the layers run here in the same order through the same
// torch functions, so outputs and gradients are identical. Anything else
// takes RLlib's road, with its checks and errors.

enum class pass_kind { inference, exploration, train };

namespace net {

py::handle TorchActorCriticEncoder, TorchMLPEncoder, TorchMLPHead, TorchMLP, Sequential, Linear, Tanh, ReLU;
py::handle linear, tanh, relu, get_tracing_state, Tensor, VF_PREDS, module_globals;
py::handle k_modules, k_parameters, k_compiled, k_forward, k_config, k_expected_dtype, k_weight, k_bias, k_inplace,
    k_mlp, k_net, k_encoder, k_actor_encoder, k_critic_encoder, k_pi, k_vf, k_shared, k_always_check, k_input_dims,
    k_new_env_runners, k_model_config, k_dtype;
py::handle hook_keys[4], global_hook_keys[4];

// A borrowed entry of the object's instance dict, or null.
PyObject *own(PyObject *obj, py::handle key) {
    PyObject **dictptr = _PyObject_GetDictPtr(obj);
    if (!dictptr || !*dictptr) return nullptr;
    PyObject *v = PyDict_GetItemWithError(*dictptr, key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

bool empty_dict(PyObject *d) { return d && PyDict_Check(d) && PyDict_GET_SIZE(d) == 0; }

// Module.__call__ would go straight to this class's own forward.
bool plain(PyObject *m, py::handle type) {
    if (!m || Py_TYPE(m) != reinterpret_cast<PyTypeObject *>(type.ptr())) return false;
    // torch.compile sets the compiled call on the instance; the class holds None.
    PyObject *compiled = own(m, k_compiled);
    if (own(m, k_forward) || (compiled && compiled != Py_None)) return false;
    for (py::handle key : hook_keys)
        if (!empty_dict(own(m, key))) return false;
    return true;
}

PyObject *child(PyObject *m, py::handle name) {
    PyObject *modules = own(m, k_modules);
    if (!modules || !PyDict_Check(modules)) return nullptr;
    PyObject *c = PyDict_GetItemWithError(modules, name.ptr());
    if (!c && PyErr_Occurred()) throw py::error_already_set();
    return c;
}

// A plain RLlib model that checks shapes only when a call fails.
bool unchecked(PyObject *m, py::handle type) {
    if (!plain(m, type)) return false;
    PyObject *config = own(m, k_config);
    if (!config) return false;
    py::object always = py::reinterpret_borrow<py::object>(config).attr(k_always_check);
    return always.ptr() == Py_False;
}

bool globally_plain() {
    for (py::handle key : global_hook_keys) {
        PyObject *d = PyDict_GetItemWithError(module_globals.ptr(), key.ptr());
        if (!d && PyErr_Occurred()) throw py::error_already_set();
        if (!empty_dict(d)) return false;
    }
    return get_tracing_state().is_none();
}

// A 2-D tensor of the width `model` was built for (its "b, d" spec).
bool fits(PyObject *model, py::handle x) {
    if (!is_instance(x, Tensor)) return false;
    py::tuple shape = x.attr("shape");
    if (shape.size() != 2) return false;
    py::object dims = py::reinterpret_borrow<py::object>(own(model, k_config)).attr(k_input_dims);
    return py::len(dims) == 1 && equals(shape[1], py::tuple(dims)[0]);
}

std::optional<py::object> run_mlp(PyObject *mlp, py::object x) {
    if (!plain(mlp, TorchMLP)) return std::nullopt;
    PyObject *expected = own(mlp, k_expected_dtype);
    PyObject *seq = child(mlp, k_mlp);
    if (!expected || !plain(seq, Sequential)) return std::nullopt;
    if (py::object(x.attr(k_dtype)).ptr() != expected) x = x.attr("type")(py::handle(expected));
    PyObject *layers = own(seq, k_modules);
    if (!layers || !PyDict_Check(layers)) return std::nullopt;
    PyObject *key, *layer;
    Py_ssize_t pos = 0;
    while (PyDict_Next(layers, &pos, &key, &layer)) {
        if (plain(layer, Linear)) {
            PyObject *params = own(layer, k_parameters);
            PyObject *weight = params && PyDict_Check(params) ? PyDict_GetItemWithError(params, k_weight.ptr()) : nullptr;
            PyObject *bias = weight ? PyDict_GetItemWithError(params, k_bias.ptr()) : nullptr;
            if (!weight || !bias) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return std::nullopt;
            }
            x = linear(x, py::handle(weight), py::handle(bias));
        } else if (plain(layer, Tanh)) {
            x = tanh(x);
        } else if (plain(layer, ReLU) && own(layer, k_inplace) == Py_False) {
            x = relu(x);
        } else if (layer != Py_None) {
            x = py::handle(layer)(x);  // what Sequential does with any other layer
        } else {
            return std::nullopt;
        }
    }
    return x;
}

std::optional<py::object> run_part(PyObject *model, py::handle type, py::handle x) {
    if (!unchecked(model, type) || !fits(model, x)) return std::nullopt;
    return run_mlp(child(model, k_net), py::reinterpret_borrow<py::object>(x));
}

std::optional<py::object> forward(py::handle self, py::handle batch, pass_kind kind) {
    if (!globally_plain() || !contains(batch, OBS)) return std::nullopt;
    PyObject *encoder = child(self.ptr(), k_encoder);
    if (!unchecked(encoder, TorchActorCriticEncoder)) return std::nullopt;
    py::object obs = batch[OBS];
    PyObject *shared = py::reinterpret_borrow<py::object>(own(encoder, k_config)).attr(k_shared).ptr();
    std::optional<py::object> actor, critic;
    if (shared == Py_True) {
        actor = critic = run_part(child(encoder, k_encoder), TorchMLPEncoder, obs);
    } else if (shared == Py_False) {
        actor = run_part(child(encoder, k_actor_encoder), TorchMLPEncoder, obs);
        if (actor) critic = run_part(child(encoder, k_critic_encoder), TorchMLPEncoder, obs);
    }
    if (!actor || !critic) return std::nullopt;
    py::dict output;
    if (kind != pass_kind::inference) {
        std::optional<py::object> vf = run_part(child(self.ptr(), k_vf), TorchMLPHead, *critic);
        if (!vf) return std::nullopt;
        output[VF_PREDS] = vf->attr("squeeze")(-1);
    }
    std::optional<py::object> logits = run_part(child(self.ptr(), k_pi), TorchMLPHead, *actor);
    if (!logits) return std::nullopt;
    output[ACTION_DIST_INPUTS] = *logits;
    return py::object(std::move(output));
}

void init() {
    auto keep = [](py::object o) { return o.release(); };
    auto key = [](const char *k) {
        PyObject *s = PyUnicode_InternFromString(k);
        if (!s) throw py::error_already_set();
        return py::handle(s);
    };
    py::module_ enc = py::module_::import("ray.rllib.core.models.torch.encoder");
    TorchActorCriticEncoder = keep(enc.attr("TorchActorCriticEncoder"));
    TorchMLPEncoder = keep(enc.attr("TorchMLPEncoder"));
    TorchMLPHead = keep(py::module_::import("ray.rllib.core.models.torch.heads").attr("TorchMLPHead"));
    TorchMLP = keep(py::module_::import("ray.rllib.core.models.torch.primitives").attr("TorchMLP"));
    py::module_ nn = py::module_::import("torch.nn");
    Sequential = keep(nn.attr("Sequential"));
    Linear = keep(nn.attr("Linear"));
    Tanh = keep(nn.attr("Tanh"));
    ReLU = keep(nn.attr("ReLU"));
    py::module_ torch = py::module_::import("torch");
    linear = keep(py::module_::import("torch.nn.functional").attr("linear"));
    tanh = keep(torch.attr("tanh"));
    relu = keep(torch.attr("relu"));
    get_tracing_state = keep(torch.attr("_C").attr("_get_tracing_state"));
    Tensor = keep(torch.attr("Tensor"));
    VF_PREDS = keep(py::module_::import("ray.rllib.core.columns").attr("Columns").attr("VF_PREDS"));
    module_globals = keep(py::module_::import("torch.nn.modules.module").attr("__dict__"));
    k_modules = key("_modules"), k_parameters = key("_parameters"), k_compiled = key("_compiled_call_impl");
    k_forward = key("forward"), k_config = key("config"), k_expected_dtype = key("expected_input_dtype");
    k_weight = key("weight"), k_bias = key("bias"), k_inplace = key("inplace"), k_mlp = key("mlp");
    k_net = key("net"), k_encoder = key("encoder"), k_actor_encoder = key("actor_encoder");
    k_critic_encoder = key("critic_encoder"), k_pi = key("pi"), k_vf = key("vf"), k_shared = key("shared");
    k_always_check = key("always_check_shapes"), k_input_dims = key("input_dims");
    k_new_env_runners = key("uses_new_env_runners"), k_model_config = key("model_config_dict");
    k_dtype = key("dtype");
    const char *hooks[] = {"_backward_hooks", "_backward_pre_hooks", "_forward_hooks", "_forward_pre_hooks"};
    for (int i = 0; i < 4; ++i) {
        hook_keys[i] = key(hooks[i]);
        global_hook_keys[i] = key((std::string("_global") + hooks[i]).c_str());
    }
}

}  // namespace net

py::object masked_pass(py::handle self, py::handle rllib_pass, pass_kind kind, py::object batch, py::kwargs &kwargs) {
    return masked_forward(
        [&](py::object work) -> py::object {
            if (kwargs.empty())
                if (std::optional<py::object> direct = net::forward(self, work, kind)) return *direct;
            return bound(rllib_pass, self)(work, **kwargs);
        },
        batch);
}

py::object forward_inference(py::object self, py::object batch, py::kwargs kwargs) {
    return masked_pass(self, ppo_forward_inference, pass_kind::inference, batch, kwargs);
}
py::object forward_train(py::object self, py::object batch, py::args, py::kwargs kwargs) {
    return masked_pass(self, ppo_forward_train, pass_kind::train, batch, kwargs);
}
py::object forward_exploration(py::object self, py::object batch, py::args, py::kwargs kwargs) {
    // Under this flag RLlib's exploration pass is the module's inference pass
    // (its extra arguments dropped): taken here on the batch as given, since
    // RLlib's would hand it the batch already stripped of its mask.
    py::object model_config = self.attr("config").attr(net::k_model_config);
    if (orvanta::truthy(model_config.attr("get")(net::k_new_env_runners))) {
        py::kwargs none;
        return masked_pass(self, ppo_forward_inference, pass_kind::inference, batch, none);
    }
    return masked_pass(self, ppo_forward_exploration, pass_kind::exploration, batch, kwargs);
}

// ---------------------------------------------------------------------------
// Sampling distribution and mode switch
//
// RLlib's policy builds the exploration distribution once per sampled step
// and switches the module to eval mode before each one. Its categorical also
// builds a one-hot twin (only its rsample reads it) and torch validates both;
// torch's mode switch rewrites every submodule's flag through
// Module.__setattr__. Both cost more than the networks' forward pass on a
// single observation, so the module here does less of either, with results
// identical to RLlib's.

void sampling_categorical_init(py::object self, py::object logits, py::object probs) {
    if (logits.is_none() == probs.is_none())
        throw py::value_error("Exactly one out of `probs` and `logits` must be set!");
    self.attr("probs") = probs;
    self.attr("logits") = logits;
    // Sampling skips torch's argument checks: the logits were made by the
    // module and NaN ones still fail in torch's sampling. The loss's class
    // keeps them, so NaN logits in training fail as with RLlib's class.
    self.attr("_dist") = TORCH(distributions).attr("categorical").attr("Categorical")(
        py::arg("logits") = logits, py::arg("probs") = probs,
        py::arg("validate_args") = self.attr("validates_arguments"));
}

// The one-hot twin, built when first asked for (by rsample).
py::object sampling_categorical_one_hot(py::object self) {
    py::dict d = self.attr("__dict__");
    if (d.contains("_one_hot")) return d["_one_hot"];
    py::object one_hot = TORCH(distributions).attr("one_hot_categorical").attr("OneHotCategorical")(
        py::arg("logits") = self.attr("logits"), py::arg("probs") = self.attr("probs"));
    d["_one_hot"] = one_hot;
    return one_hot;
}

py::object sampling_categorical_from_logits(py::object cls, py::object logits, py::kwargs kwargs) {
    kwargs["logits"] = logits;
    return cls(**kwargs);
}

py::object exploration_dist_cls(py::object self) {
    py::object cls = self.attr("action_dist_cls");
    return cls.is(TorchCategorical) ? py::reinterpret_borrow<py::object>(SamplingCategorical) : cls;
}

py::object train_dist_cls(py::object self) {
    py::object cls = self.attr("action_dist_cls");
    return cls.is(TorchCategorical) ? py::reinterpret_borrow<py::object>(TrainingCategorical) : cls;
}

// Whether `module` and every submodule below it are already in `mode`. Reads
// the instance dicts torch keeps them in; anything unusual answers false and
// leaves the switch to torch.
bool all_in_mode(PyObject *module, PyObject *mode, int depth = 0) {
    if (depth > 64 || net::own(module, key_training) != mode) return false;
    PyObject *children = net::own(module, net::k_modules);
    if (!children || !PyDict_Check(children)) return false;
    PyObject *key, *child;
    Py_ssize_t pos = 0;
    while (PyDict_Next(children, &pos, &key, &child))
        if (child != Py_None && !all_in_mode(child, mode, depth + 1)) return false;
    return true;
}

py::object module_train(py::object self, py::object mode) {
    if ((mode.ptr() == Py_True || mode.ptr() == Py_False) && all_in_mode(self.ptr(), mode.ptr())) return self;
    return orvanta::super(TorchActionMaskCls, self).attr("train")(mode);
}

// RLlib checks every batch against the module's specs on the way in and out,
// which for this module means: the batch has an observation, the output has
// the distribution inputs (and, in training, the value predictions). The
// forward passes always make the latter, so only the former is looked at
// here; a batch without it goes through RLlib's checks and fails with their
// error.
py::object checked_or_direct(py::handle self, py::handle batch, py::kwargs &kwargs, py::handle checked,
                             const char *direct) {
    if (contains(batch, OBS)) return self.attr(direct)(batch, **kwargs);
    return checked(self, batch, **kwargs);
}

py::object public_forward_exploration(py::object self, py::object batch, py::kwargs kwargs) {
    return checked_or_direct(self, batch, kwargs, rlm_forward_exploration, "_forward_exploration");
}
py::object public_forward_inference(py::object self, py::object batch, py::kwargs kwargs) {
    return checked_or_direct(self, batch, kwargs, rlm_forward_inference, "_forward_inference");
}
py::object public_forward_train(py::object self, py::object batch, py::kwargs kwargs) {
    return checked_or_direct(self, batch, kwargs, rlm_forward_train, "_forward_train");
}

// RLlib's policy builds each view marked for computing actions from the
// episode's buffers at every sampled step: previous actions and rewards,
// episode, agent and time ids. The forward passes read the observation (and a
// recurrent state, were there one) and nothing else, so only those stay
// marked. Training still collects every column.
py::object update_view_requirements(py::object self, py::object defaults) {
    py::object views = orvanta::super(TorchActionMaskCls, self).attr("update_default_view_requirements")(defaults);
    for (auto item : views.attr("items")()) {
        py::tuple pair = item.cast<py::tuple>();
        if (equals(pair[0], OBS) || equals(pair[0], STATE_IN)) continue;
        pair[1].attr("used_for_compute_actions") = false;
    }
    return views;
}

constexpr const char *layout_hint =
    "{'action_mask': Box(0.0, 1.0, shape=(self.action_space.n,)),'observation': <observation_space>}";

void check_batch(py::object batch) {
    py::object obs = batch[OBS];
    if (!contains(obs, key_action_mask))
        throw py::value_error(std::string("Action mask not found in observation. This model requires the environment "
                                          "to provide observations that include an action mask (i.e. an observation "
                                          "space of the Dict space type that looks as follows: \n") +
                              layout_hint);
    if (!contains(obs, key_observation))
        throw py::value_error(std::string("Observations not found in observation. This model requires the environment "
                                          "to provide observations that include a  (i.e. an observation space of the "
                                          "Dict space type that looks as follows: \n") +
                              layout_hint);
}

// ---------------------------------------------------------------------------
// Trained-policy loader

// The policies of an algorithm checkpoint. Each policy is rebuilt with RLlib's
// plain callbacks: the training callbacks reach for the metrics actor, which
// would start a Ray of its own in a process that only runs the skill.
py::object read_policies(py::handle directory) {
    py::handle Policy = ORVANTA_IMPORT("ray.rllib.policy.policy", "Policy");
    py::handle checkpoint_info = ORVANTA_IMPORT("ray.rllib.utils.checkpoints", "get_checkpoint_info");
    py::object info;
    try {
        info = checkpoint_info(directory);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        return Policy.attr("from_checkpoint")(directory);  // RLlib's own error for what it cannot read
    }
    py::object version = info["checkpoint_version"];
    py::object v1 = ORVANTA_IMPORT("packaging.version", "Version")("1.0");
    int recent = PyObject_RichCompareBool(version.ptr(), v1.ptr(), Py_GE);
    if (recent < 0) throw py::error_already_set();
    bool rebuild = str(info["type"]) == "Algorithm" && !py::object(info["policy_ids"]).is_none() && recent;
    if (!rebuild) return Policy.attr("from_checkpoint")(directory);
    py::dict policies;
    py::handle join = ORVANTA_IMPORT("os.path", "join");
    // The policies the checkpoint lists; a folder of a user's own under
    // "policies" is none of them.
    py::list ids;
    for (const std::string &id : checkpoint_place::policy_ids(str(info["checkpoint_dir"]))) ids.append(py::str(id));
    if (py::len(ids) == 0) ids = py::list(info["policy_ids"]);
    // Each id names a folder under "policies": "..", "/" or an absolute id
    // would have the loader unpickle a file outside the checkpoint.
    for (py::handle id : ids) {
        const std::string name = PyUnicode_Check(id.ptr()) ? str(id) : std::string();
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos)
            orvanta::raise(PyExc_ValueError,
                           "Cannot restore the checkpoint in '" + str(info["checkpoint_dir"]) + "': it lists the policy " +
                               orvanta::repr(id) + " in " + checkpoint_place::DESCRIPTION_FILE +
                               ", which is not a single name of a folder under 'policies'");
    }
    for (py::handle id : ids) {
        py::object policy_info = checkpoint_info(join(info["checkpoint_dir"], "policies", id));
        if (str(policy_info.attr("get")("format", "cloudpickle")) != "cloudpickle")
            return Policy.attr("from_checkpoint")(directory);
        py::object f = py::module_::import("builtins").attr("open")(policy_info["state_file"], "rb");
        py::object state;
        try {
            state = py::module_::import("pickle").attr("load")(f);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        state["policy_spec"]["config"]["callbacks"] = ORVANTA_IMPORT("ray.rllib.algorithms.callbacks", "DefaultCallbacks");
        policies[id] = Policy.attr("from_state")(state);
    }
    return policies;
}

// The policies of the checkpoint in `directory`, as read_policies reads them.
// A file of it that cannot be read (an RLlib description that is no JSON
// object, a state file emptied or cut short) is named, with what to do, as a
// resume names it: RLlib's and pickle's own errors name no file.
py::object restore_policies(py::handle directory) {
    try {
        return read_policies(directory);
    } catch (py::error_already_set &e) {
        orvanta::rethrow_unless_ordinary(e);
        const std::string dir = str(directory);
        std::optional<checkpoint_place::damaged_file> damaged = checkpoint_place::damaged_state_file(dir);
        if (!damaged) throw;
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
            "Cannot read the checkpoint in '" + dir + "': '" + damaged->path + "' is damaged (" + damaged->fault +
            "). " + checkpoint_place::damaged_file_advice(dir) + ".");
        PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(e.value()).release().ptr());
        PyErr_SetObject(PyExc_ValueError, error.ptr());
        throw py::error_already_set();
    }
}

// Whether RLlib could take directory `d` for a checkpoint: an algorithm's (its
// description or state), a policy's, or one of the oldest format
// ("checkpoint-<n>"). Anything else, an empty place or one holding only a
// user's files, holds none yet.
bool rllib_readable(const std::string &d) {
    if (checkpoint_place::holds_checkpoint(d)) return true;
    py::handle isfile = ORVANTA_IMPORT("os.path", "isfile");
    for (const char *name : {"policy_state.pkl", "policy_state.msgpck"})
        if (orvanta::truthy(isfile(d + "/" + name))) return true;
    py::handle matches = ORVANTA_IMPORT("re", "match");
    for (const std::string &name : checkpoint_place::entries(d))
        if (!py::object(matches("checkpoint-\\d+", name)).is_none() && orvanta::truthy(isfile(d + "/" + name)))
            return true;
    return false;
}

// The ids a mapping of policies holds, for messages.
std::string ids_of(py::handle policies) { return orvanta::repr(py::list(policies.attr("keys")())); }

py::object create_model_from_skill(py::object skill, py::object is_coordinated_population, py::object name) {
    const bool population_member = py::bool_(is_coordinated_population);
    checkpoint_place::policy_place source = checkpoint_place::find_policy(skill, population_member, name);
    // A population's member skill run on its own acts with its entry's policy,
    // in the population's checkpoint, as a set's member does with its own.
    if (!population_member && source.owner.is_none()) {
        checkpoint_place::policy_place entry = checkpoint_place::find_policy(skill, true, py::none());
        if (!entry.owner.is_none()) source = entry;
    }
    const std::string directory = str(source.directory);
    const std::string skill_name = str(skill.attr("get_name")());
    // Read beside a save that may be running in another process, container or
    // host: the place's lock, not a pid, says whether one is; nothing is moved.
    std::string from = directory;
    if (!orvanta::truthy(ORVANTA_IMPORT("os.path", "isdir")(from)) &&
        orvanta::truthy(ORVANTA_IMPORT("os.path", "isdir")(checkpoint_place::previous_of(from))))
        from = checkpoint_place::previous_of(from);  // an earlier version's save cut short set it aside
    // A place made ready, or holding only the user's files, holds no
    // checkpoint yet, as training takes it: said so, not as a damaged one.
    auto none_yet = [&](const std::string &why) {
        orvanta::raise(PyExc_FileNotFoundError, "No checkpoint of skill '" + skill_name + "' in '" + directory + "'" +
                                                    why +
                                                    ": train the skill first, or set its checkpoint directory to "
                                                    "where it was saved");
    };
    if (!orvanta::truthy(ORVANTA_IMPORT("os.path", "isdir")(from))) none_yet("");
    py::object policies = checkpoint_place::read_whole(from, [&](const std::string &d) {
        if (!rllib_readable(d)) {
            const std::vector<std::string> files = checkpoint_place::entries(d);
            std::string listed;
            constexpr size_t SHOWN = 10;
            for (size_t i = 0; i < files.size() && i < SHOWN; ++i) listed += (i ? ", " : "") + files[i];
            if (files.size() > SHOWN) listed += " and " + std::to_string(files.size() - SHOWN) + " more";
            none_yet(files.empty() ? " yet (the directory is empty)"
                                   : " yet (the directory holds only other files: " + listed + ")");
        }
        return restore_policies(py::str(d));
    });
    if (!source.owner.is_none()) {
        if (policies.contains(source.policy_id)) return policies[source.policy_id];
        orvanta::raise_plain("Policy " + str(source.policy_id) + " of skill '" + skill_name +
                             "' not found in checkpoint " + directory + " (it holds " + ids_of(policies) + ").");
    }
    if (population_member) {
        // Not part of an agent's population: the first id that occurs in the
        // member's name wins.
        py::object member = name.is_none() ? skill.attr("get_name")() : name;
        for (auto item : policies.attr("items")()) {
            py::tuple pair = item.cast<py::tuple>();
            if (contains(member, pair[0])) return pair[1];
        }
        orvanta::raise_plain("Policy " + str(member) + " not found in checkpoint " + directory + ".");
    }
    // A single-agent algorithm keeps its policy under "default_policy".
    for (py::object id : {py::object(skill.attr("get_name")()), py::object(py::str("default_policy"))})
        if (policies.contains(id)) return policies[id];
    orvanta::raise(PyExc_KeyError, "Neither policy '" + skill_name + "' nor 'default_policy' in checkpoint " +
                                       directory + " (it holds " + ids_of(policies) + ")");
}

}  // namespace

PYBIND11_MODULE(maskednet, m) {
    py::module_::import("orvanta_train.utils.shapekit");
    py::object sample_batch = py::module_::import("ray.rllib.policy.sample_batch").attr("SampleBatch");
    OBS = py::object(sample_batch.attr("OBS")).release();
    ACTION_DIST_INPUTS = py::object(sample_batch.attr("ACTION_DIST_INPUTS")).release();
    STATE_IN = py::module_::import("ray.rllib.core.columns").attr("Columns").attr("STATE_IN").cast<py::object>().release();
    FLOAT_MIN = py::module_::import("ray.rllib.utils.torch_utils").attr("FLOAT_MIN").cast<py::object>().release();
    key_observation = py::str("observation").release();
    key_action_mask = py::str("action_mask").release();

    py::object RLModule = py::module_::import("ray.rllib.core.rl_module.rl_module").attr("RLModule");
    rlm_forward_exploration = RLModule.attr("forward_exploration").cast<py::object>().release();
    rlm_forward_inference = RLModule.attr("forward_inference").cast<py::object>().release();
    rlm_forward_train = RLModule.attr("forward_train").cast<py::object>().release();
    PPOTorchRLModule = py::module_::import("ray.rllib.algorithms.ppo.torch.ppo_torch_rl_module")
                           .attr("PPOTorchRLModule")
                           .cast<py::object>()
                           .release();
    ppo_forward_inference = PPOTorchRLModule.attr("_forward_inference").cast<py::object>().release();
    ppo_forward_train = PPOTorchRLModule.attr("_forward_train").cast<py::object>().release();
    ppo_forward_exploration = PPOTorchRLModule.attr("_forward_exploration").cast<py::object>().release();

    net::init();
    key_training = py::str("training").release();
    TorchCategorical = py::module_::import("ray.rllib.models.torch.torch_distributions")
                           .attr("TorchCategorical")
                           .cast<py::object>()
                           .release();
    orvanta::class_builder sc(m, "SamplingCategorical", py::make_tuple(TorchCategorical));
    sc.def("__init__", &sampling_categorical_init, py::arg("self"), py::arg("logits") = py::none(),
           py::arg("probs") = py::none())
        .def_property_readonly("one_hot", &sampling_categorical_one_hot)
        .def_classmethod("from_logits", &sampling_categorical_from_logits, py::arg("cls"), py::arg("logits"));
    sc.attr("validates_arguments", py::bool_(false));
    SamplingCategorical = sc.finish().release();
    orvanta::class_builder tc(m, "TrainingCategorical", py::make_tuple(SamplingCategorical));
    tc.attr("validates_arguments", py::bool_(true));
    TrainingCategorical = tc.finish().release();

    orvanta::class_builder base(m, "ActionMaskRLMBase", py::make_tuple(RLModule));
    base.def("__init__", &base_init, py::arg("self"), py::arg("config"));
    ActionMaskRLMBase = base.finish().release();

    orvanta::class_builder tam(m, "TorchActionMask", py::make_tuple(ActionMaskRLMBase, PPOTorchRLModule));
    tam.def("_forward_inference", &forward_inference, py::arg("self"), py::arg("batch"))
        .def("_forward_train", &forward_train, py::arg("self"), py::arg("batch"))
        .def("_forward_exploration", &forward_exploration, py::arg("self"), py::arg("batch"))
        .def("forward_exploration", &public_forward_exploration, py::arg("self"), py::arg("batch"))
        .def("forward_inference", &public_forward_inference, py::arg("self"), py::arg("batch"))
        .def("forward_train", &public_forward_train, py::arg("self"), py::arg("batch"))
        .def("get_exploration_action_dist_cls", &exploration_dist_cls, py::arg("self"))
        .def("get_train_action_dist_cls", &train_dist_cls, py::arg("self"))
        .def("update_default_view_requirements", &update_view_requirements, py::arg("self"), py::arg("defaults"))
        .def("train", &module_train, py::arg("self"), py::arg("mode") = true);
    TorchActionMaskCls = tam.finish().release();

    m.def("mask_forward_fn_torch", &mask_forward_fn_torch, py::arg("forward_fn"), py::arg("batch"));
    m.def("_check_batch", &check_batch, py::arg("batch"));
    m.def("create_model_from_skill", &create_model_from_skill, py::arg("skill"),
          py::arg("is_coordinated_population") = false, py::arg("name") = py::none());
}
