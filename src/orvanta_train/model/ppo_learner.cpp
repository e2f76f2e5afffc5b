// The PPO learner of the package's skills: RLlib's PPOTorchLearner with a
// lighter update loop.
//
// For every minibatch RLlib slices the train batch's SampleBatch and
// concatenates the pieces (a copy of every column, through tree walks), and
// its Adam steps one parameter tensor at a time. With the skills' small
// networks each costs about as much as the forward pass. Here a minibatch is
// made of views of the converted batch's columns, cut at the same places and
// in the same order as RLlib's cyclic iterator (a copy only where it wraps
// around the batch's end), handed to the update as plain mappings, and Adam
// takes torch's fused step. Everything else
// (loss, gradients, results and their reduction) is RLlib's. Updates RLlib
// slices by sequence (recurrent modules, batches with sequence lengths),
// updates from episodes and updates without minibatches keep RLlib's loop.
#include "orvanta/bridge.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

py::handle LearnerCls;
py::handle SEQ_LENS;

#define TORCH(name) ORVANTA_IMPORT("torch", #name)

// --- optimizer ---------------------------------------------------------------------------

bool fused_adam_takes(py::handle params) {
    py::list devices = ORVANTA_IMPORT("torch.utils._foreach_utils", "_get_fused_kernels_supported_devices")();
    for (py::handle p : params) {
        if (!orvanta::truthy(TORCH(is_floating_point)(p))) return false;
        if (!devices.contains(p.attr("device").attr("type"))) return false;
    }
    return true;
}

// RLlib's optimizer (Adam on the module's parameters, at the configured
// learning rate or schedule), stepped by torch's fused kernel where every
// parameter allows it.
py::object configure_optimizers_for_module(py::object self, py::object module_id, py::object config,
                                           py::object hps) {
    py::object base = orvanta::super(LearnerCls, self).attr("configure_optimizers_for_module");
    if (!hps.is_none() || config.is_none())
        return base(module_id, py::arg("config") = config, py::arg("hps") = hps);
    py::object params = self.attr("get_parameters")(self.attr("_module")[module_id]);
    if (!fused_adam_takes(params)) return base(module_id, py::arg("config") = config);
    py::object optimizer = TORCH(optim).attr("Adam")(params, py::arg("fused") = true);
    self.attr("register_optimizer")(py::arg("module_id") = module_id, py::arg("optimizer") = optimizer,
                                    py::arg("params") = params, py::arg("lr_or_lr_schedule") = config.attr("lr"));
    return py::none();
}

// Optimizer state saved by RLlib's own learner (or an earlier version) holds
// Adam groups without the fused step; loading it would switch the step back
// to the per-tensor one for good, through every later save and resume.
py::object set_optimizer_state(py::object self, py::object state) {
    py::object result = orvanta::super(LearnerCls, self).attr("set_optimizer_state")(state);
    for (py::handle optimizer : self.attr("_named_optimizers").attr("values")()) {
        if (!py::isinstance(optimizer, TORCH(optim).attr("Adam"))) continue;
        for (py::handle group : optimizer.attr("param_groups")) {
            if (orvanta::truthy(group.attr("get")("differentiable")) || !fused_adam_takes(group["params"])) continue;
            group["foreach"] = py::bool_(false);
            group["fused"] = py::bool_(true);
        }
    }
    return result;
}

// --- minibatches -------------------------------------------------------------------------

using pieces_t = std::vector<std::pair<Py_ssize_t, Py_ssize_t>>;

py::object cut_leaf(py::handle leaf, const pieces_t &pieces) {
    auto part = [&](const std::pair<Py_ssize_t, Py_ssize_t> &p) {
        py::object s = py::reinterpret_steal<py::object>(
            PySlice_New(py::int_(p.first).ptr(), py::int_(p.second).ptr(), nullptr));
        if (!s) throw py::error_already_set();
        return leaf[s];
    };
    if (pieces.size() == 1) return part(pieces[0]);
    py::list parts;
    for (const auto &p : pieces) parts.append(part(p));
    if (py::isinstance(leaf, TORCH(Tensor))) return TORCH(cat)(parts);
    return ORVANTA_IMPORT("numpy", "concatenate")(parts);
}

// The rows `pieces` of a column: nested mappings, tuples and lists are cut
// leaf by leaf, as RLlib's slicing maps over a column's structure.
py::object cut(py::handle value, const pieces_t &pieces, int depth = 0) {
    if (depth > 64) throw py::value_error("column nested too deeply");
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) out[item.first] = cut(item.second, pieces, depth + 1);
        return out;
    }
    if (PyTuple_CheckExact(value.ptr()) || PyList_CheckExact(value.ptr())) {
        py::list out;
        for (py::handle v : value) out.append(cut(v, pieces, depth + 1));
        return PyTuple_CheckExact(value.ptr()) ? py::object(py::tuple(out)) : py::object(out);
    }
    return cut_leaf(value, pieces);
}

struct module_rows {
    py::object id;
    py::object batch;  // the converted SampleBatch
    Py_ssize_t size = 0;
    Py_ssize_t start = 0;
    long covered = 0;
};

// Whether RLlib's own loop must run: anything but minibatches of a batch
// whose modules are all known, not recurrent, without sequence lengths and
// not empty (RLlib raises its errors for the rest).
bool needs_rllib_loop(py::handle self, py::handle batch, py::handle episodes, py::handle minibatch_size,
                      py::handle num_iters) {
    if (batch.is_none() || !episodes.is_none() || !orvanta::truthy(minibatch_size)) return true;
    if (!py::isinstance<py::int_>(num_iters) || num_iters.cast<long>() < 1) return true;
    if (!self.attr("_learner_connector").is_none()) return true;
    if (orvanta::truthy(self.attr("config").attr("uses_new_env_runners"))) return true;
    py::object modules = self.attr("module");
    py::object known = modules.attr("keys")();
    for (auto item : py::reinterpret_borrow<py::dict>(batch.attr("policy_batches"))) {
        if (!known.contains(item.first)) return true;
        if (orvanta::truthy(modules[item.first].attr("is_stateful")())) return true;
        if (!item.second.attr("get")(SEQ_LENS).is_none()) return true;
        if (py::len(item.second) == 0) return true;
    }
    return false;
}

py::object update_from_batch_or_episodes(py::object self, py::object batch, py::object episodes,
                                         py::object reduce_fn, py::object minibatch_size, py::object num_iters) {
    auto rllib_loop = [&] {
        return orvanta::super(LearnerCls, self)
            .attr("_update_from_batch_or_episodes")(py::arg("batch") = batch, py::arg("episodes") = episodes,
                                                    py::arg("reduce_fn") = reduce_fn,
                                                    py::arg("minibatch_size") = minibatch_size,
                                                    py::arg("num_iters") = num_iters);
    };
    if (needs_rllib_loop(self, batch, episodes, minibatch_size, num_iters)) return rllib_loop();
    self.attr("_check_is_built")();
    py::object policy_batches = batch.attr("policy_batches");
    for (py::handle id : py::list(policy_batches.attr("keys")()))
        if (!orvanta::truthy(self.attr("should_module_be_updated")(id, batch))) policy_batches.attr("__delitem__")(id);
    if (py::len(policy_batches) == 0) return rllib_loop();  // nothing left to update: as RLlib has it
    py::object converted = self.attr("_convert_batch_type")(batch);
    const Py_ssize_t env_steps = py::len(converted);
    const Py_ssize_t size = minibatch_size.cast<Py_ssize_t>();
    const long iters = num_iters.cast<long>();

    std::vector<module_rows> rows;
    for (auto item : py::reinterpret_borrow<py::dict>(converted.attr("policy_batches"))) {
        module_rows r;
        r.id = py::reinterpret_borrow<py::object>(item.first);
        r.batch = py::reinterpret_borrow<py::object>(item.second);
        r.size = py::len(item.second);
        rows.push_back(std::move(r));
    }

    py::handle SampleBatch = ORVANTA_IMPORT("ray.rllib.policy.sample_batch", "SampleBatch");
    py::handle MultiAgentBatch = ORVANTA_IMPORT("ray.rllib.policy.sample_batch", "MultiAgentBatch");
    py::handle defaultdict = ORVANTA_IMPORT("collections", "defaultdict");
    py::handle dict_type = reinterpret_cast<PyObject *>(&PyDict_Type);
    py::object update = self.attr("_update");
    py::object compile_results = self.attr("compile_results");
    py::object check_result = self.attr("_check_result");

    auto least_covered = [&] {
        long least = rows[0].covered;
        for (const auto &r : rows) least = std::min(least, r.covered);
        return least;
    };
    py::list results;
    while (least_covered() < iters) {
        py::dict minibatch, plain;
        for (auto &r : rows) {
            // RLlib's cyclic iterator: take rows up to the batch's end as long
            // as the rest of the minibatch reaches it, then the remainder.
            pieces_t pieces;
            Py_ssize_t s = r.start, n = size;
            while (n >= r.size - s) {
                pieces.emplace_back(s, r.size);
                n -= r.size - s;
                s = 0;
                ++r.covered;
            }
            const Py_ssize_t e = s + n;
            if (e > s) pieces.emplace_back(s, e);
            py::dict columns;
            for (auto item : py::reinterpret_borrow<py::dict>(r.batch)) columns[item.first] = cut(item.second, pieces);
            minibatch[r.id] = SampleBatch(columns);
            plain[r.id] = columns;
            r.start = e;
        }
        py::object tensors = MultiAgentBatch(minibatch, env_steps);
        // The update reads the columns as plain mappings: RLlib's forward and
        // loss take them as they take its NestedDict, which costs a walk over
        // every column at each level it passes through.
        py::tuple out = update(plain);
        py::object result = compile_results(py::arg("batch") = tensors, py::arg("fwd_out") = out[0],
                                            py::arg("loss_per_module") = out[1],
                                            py::arg("metrics_per_module") = defaultdict(dict_type, **out[2]));
        check_result(result);
        results.append(result);
    }
    if (results.size() == 1) return results[0];
    if (reduce_fn.is_none()) return results;
    return reduce_fn(results);
}

}  // namespace

PYBIND11_MODULE(ppo_learner, m) {
    SEQ_LENS = py::module_::import("ray.rllib.policy.sample_batch")
                   .attr("SampleBatch")
                   .attr("SEQ_LENS")
                   .cast<py::object>()
                   .release();
    py::object PPOTorchLearner =
        py::module_::import("ray.rllib.algorithms.ppo.torch.ppo_torch_learner").attr("PPOTorchLearner");
    py::object reduce_mean = py::module_::import("ray.rllib.core.learner.reduce_result_dict_fn")
                                 .attr("_reduce_mean_results");
    orvanta::class_builder learner(m, "OrvantaPPOLearner", py::make_tuple(PPOTorchLearner));
    learner
        .def("configure_optimizers_for_module", &configure_optimizers_for_module, py::arg("self"),
             py::arg("module_id"), py::arg("config") = py::none(), py::arg("hps") = py::none())
        .def("set_optimizer_state", &set_optimizer_state, py::arg("self"), py::arg("state"))
        .def("_update_from_batch_or_episodes", &update_from_batch_or_episodes, py::arg("self"), py::kw_only(),
             py::arg("batch") = py::none(), py::arg("episodes") = py::none(), py::arg("reduce_fn") = reduce_mean,
             py::arg("minibatch_size") = py::none(), py::arg("num_iters") = 1);
    LearnerCls = learner.finish().release();
}
