import copy
import pickle
import string
from collections import OrderedDict

import cloudpickle
import gymnasium as gym
import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import Sensor

S = orvanta_spaces


# ---------------------------------------------------------------------------
# fixtures
# ---------------------------------------------------------------------------

def nested_dict():
    # Reverse alphabetical on purpose: gymnasium would sort these.
    return S.Dict(
        {
            "zeta": S.Box(-1.0, 1.0, (2,)),
            "yaw": S.Discrete(3),
            "mid": S.Dict({"y": S.MultiDiscrete([2, 3]), "b": S.MultiBinary(2)}),
            "alpha": S.Tuple([S.Discrete(2, start=1), S.Box(0.0, 5.0, (2, 2))]),
        }
    )


ALL_SPACES = {
    "box": lambda: S.Box(-np.inf, np.inf, (3,)),
    "box_int": lambda: S.Box(0, 10, (2, 2), np.int64),
    "discrete": lambda: S.Discrete(4),
    "discrete_start": lambda: S.Discrete(3, start=-1),
    "multi_discrete": lambda: S.MultiDiscrete([3, 2, 4]),
    "multi_binary": lambda: S.MultiBinary(5),
    "text": lambda: S.Text(20),
    "tuple": lambda: S.Tuple([S.Discrete(2), S.Box(0, 1, (1,))]),
    "dict": nested_dict,
}

FLATTENABLE = [k for k in ALL_SPACES if k != "text"]


# ---------------------------------------------------------------------------
# class structure and Dict behaviour
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("name", list(ALL_SPACES))
def test_every_space_is_both_sdk_and_gymnasium(name):
    space = ALL_SPACES[name]()
    gym_cls = getattr(gym.spaces, type(space).__name__)
    assert isinstance(space, S.Space) and isinstance(space, gym_cls)
    assert type(space).__mro__.index(S.Space) < type(space).__mro__.index(gym_cls)


def test_dict_keeps_insertion_order_everywhere():
    d = nested_dict()
    keys = ["zeta", "yaw", "mid", "alpha"]
    assert list(d) == list(d.keys()) == list(d.spaces) == keys
    assert [k for k, _ in d.items()] == keys
    assert list(d.sample()) == keys
    assert list(d["mid"].sample()) == ["y", "b"]

    d["beta"] = S.Discrete(2)  # new key goes last
    d["yaw"] = S.Discrete(9)  # existing key stays in place
    assert list(d) == keys + ["beta"]
    assert d["yaw"].n == 9

    for copied in (pickle.loads(pickle.dumps(d)), copy.deepcopy(d), cloudpickle.loads(cloudpickle.dumps(d))):
        assert list(copied) == keys + ["beta"]
        assert copied == d


def test_dict_equality_counts_key_order():
    # Order fixes the flat layout, so reordered Dicts are different spaces.
    ab = S.Dict([("a", S.Discrete(2)), ("b", S.Box(0, 1, (1,)))])
    ba = S.Dict([("b", S.Box(0, 1, (1,))), ("a", S.Discrete(2))])
    assert ab == S.Dict([("a", S.Discrete(2)), ("b", S.Box(0, 1, (1,)))])
    assert ab != ba
    assert ab != S.Dict([("a", S.Discrete(3)), ("b", S.Box(0, 1, (1,)))])


def test_dict_key_views_work_for_any_key_type():
    d = S.Dict({1: S.Discrete(2), "x": S.Discrete(2)})
    assert 1 in d.keys() and "x" in d.keys() and 2 not in d.keys()
    assert list(d.values()) == [S.Discrete(2), S.Discrete(2)]


def test_dict_accepts_pairs_and_keeps_gymnasium_order_on_conversion():
    assert list(S.Dict([("b", S.Discrete(2)), ("a", S.Discrete(2))])) == ["b", "a"]
    g = gym.spaces.Dict(OrderedDict([("b", gym.spaces.Discrete(2)), ("a", gym.spaces.Discrete(2))]))
    assert list(S.from_gym(g)) == ["b", "a"]


def test_membership_tests_keys_with_str_and_contains_otherwise():
    d = S.Dict({"name": S.Text(10), "inner": S.Dict({"k": S.Discrete(2)}), "n": S.Discrete(3)})
    assert "name" in d and "inner" in d
    assert "missing" not in d
    good = {"name": "abc", "inner": {"k": 1}, "n": 2}
    assert good in d and d.contains(good)
    # nested Dict.contains uses `in` on the sub-space with a dict value
    assert {"name": "abc", "inner": {"k": 5}, "n": 2} not in d
    assert {"name": "abc", "inner": {"k": 1}} not in d  # key sets must match
    # a str value inside a Text sub-space is still a membership test
    assert gym.spaces.Tuple([S.Text(5)]).contains(("abc",))


def test_samples_are_plain_containers():
    d = nested_dict()
    s = d.sample()
    assert type(s) is dict and type(s["mid"]) is dict
    assert type(s["alpha"]) is tuple
    assert s in d
    masked = S.Dict({"a": S.Discrete(3)}).sample(mask={"a": np.array([0, 1, 0], np.int8)})
    assert type(masked) is dict and masked == {"a": 1}


def test_sub_space_access_returns_sdk_spaces():
    md = S.MultiDiscrete([3, 5])
    assert isinstance(md[1], S.Discrete) and md[1].n == 5
    assert isinstance(S.MultiDiscrete([[2, 3], [4, 5]])[0], S.MultiDiscrete)
    t = S.Tuple([gym.spaces.Discrete(2), gym.spaces.Dict({"x": gym.spaces.Box(0, 1, (1,))})])
    assert isinstance(t[0], S.Discrete) and isinstance(t[1], S.Dict) and isinstance(t[1]["x"], S.Box)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: S.Dict({"a": gym.spaces.Discrete(3)}), S.Discrete),
        (lambda: S.Dict({"a": gym.spaces.Dict({"b": gym.spaces.MultiBinary(2)})}), S.Dict),
        (lambda: S.Tuple([gym.spaces.Text(4)]), S.Text),
    ],
)
def test_gymnasium_sub_spaces_are_converted(make, expected):
    space = make()
    sub = space["a"] if isinstance(space, S.Dict) else space[0]
    assert type(sub) is expected


def test_setitem_converts_and_rejects_non_spaces():
    d = S.Dict()
    d["a"] = gym.spaces.Box(0, 1, (2,))
    assert type(d["a"]) is S.Box
    with pytest.raises(TypeError, match=r"'b'.*got int"):
        d["b"] = 3
    with pytest.raises(TypeError, match=r"'c'.*got str"):
        S.Dict({"c": "Box"})


def test_box_defaults_match_what_inference_builds():
    b = S.Box(low=-np.inf, high=np.inf, shape=(4,))
    assert b.dtype == np.float32 and b.shape == (4,)
    assert np.all(b.low == -np.inf)


def test_text_takes_sensor_strings():
    t = S.Text(max_length=100000)
    assert t.min_length == 0
    assert "" in t and "pos: (1, 2)\n" in t and string.printable in t


@pytest.mark.parametrize(
    "name, size",
    [("box", 3), ("box_int", 4), ("discrete", 4), ("multi_discrete", 9), ("multi_binary", 5),
     ("text", 20), ("tuple", 3), ("dict", 2 + 3 + (5 + 2) + (2 + 4))],
)
def test_size(name, size):
    assert ALL_SPACES[name]().size == size


# ---------------------------------------------------------------------------
# flattening
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("name", FLATTENABLE)
def test_flatten_sample_matches_flatten_and_gymnasium(name):
    space = ALL_SPACES[name]()
    flat_space = space.flatten()
    assert isinstance(flat_space, S.Box) and flat_space.dtype == np.float32
    for _ in range(5):
        sample = space.sample()
        flat = space.flatten_sample(sample)
        assert flat.dtype == np.float32 and flat.shape == (flat_space.shape[0],) == (space.size,)
        assert flat in flat_space
        np.testing.assert_allclose(flat, gym.spaces.utils.flatten(space, sample).astype(np.float32))


def test_flatten_sample_matches_rllib_preprocessor_in_space_order():
    from ray.rllib.models.preprocessors import get_preprocessor

    d = nested_dict()
    prep = get_preprocessor(d)(d)
    assert prep.shape == d.flatten().shape
    # RLlib walks its sub-preprocessors in the space's order, but re-sorts the
    # keys of any plain dict it is handed; OrderedDicts are read as given.
    # (The trainers turn RLlib's preprocessor API off for this reason.)
    def ordered(x):
        if isinstance(x, dict):
            return OrderedDict((k, ordered(v)) for k, v in x.items())
        return x

    for _ in range(5):
        sample = d.sample()
        np.testing.assert_allclose(prep.transform(ordered(sample)), d.flatten_sample(sample), rtol=1e-6)


def test_flatten_sample_ignores_extra_keys_and_accepts_scalar_forms_of_discrete():
    d = S.Dict({"k": S.Discrete(3), "v": S.Box(0, 1, (2,))})
    for k in (2, np.int64(2), np.array([2]), np.array(2.0, np.float32)):
        flat = d.flatten_sample({"k": k, "v": [0.5, 0.25], "extra": "ignored"})
        np.testing.assert_array_equal(flat, [0, 0, 1, 0.5, 0.25])


@pytest.mark.parametrize(
    "sample, error, message",
    [
        ({"k": 1, "v": np.zeros((1, 3))}, ValueError, "flatten_sample: 'v' has 3 values, space expects 2"),
        ({"k": 1}, KeyError, "'v'"),
        ({"k": 7, "v": [0, 0]}, ValueError, "'k' value 7 is outside"),
        ({"k": [1, 2], "v": [0, 0]}, ValueError, "'k' has 2 values"),
    ],
)
def test_flatten_sample_errors(sample, error, message):
    d = S.Dict({"k": S.Discrete(3), "v": S.Box(0, 1, (2,))})
    with pytest.raises(error, match=message):
        d.flatten_sample(sample)


def test_flatten_refuses_text_naming_the_entry():
    d = S.Dict({"ok": S.Box(0, 1, (1,)), "inner": S.Dict({"label": S.Text(10)})})
    with pytest.raises(ValueError, match=r"cannot flatten Text entry 'inner.label' into the observation"):
        d.flatten()
    with pytest.raises(ValueError, match="cannot flatten Text entry 'label'"):
        S.Dict({"label": S.Text(3)}).flatten_sample({"label": "x"})


# ---------------------------------------------------------------------------
# masks
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "space, shape",
    [
        (S.Discrete(5), (5,)),
        (S.MultiDiscrete([3, 2, 4]), (9,)),
        (S.Box(-1, 1, (3,)), (6,)),
        (S.MultiBinary(4), (4,)),
    ],
)
def test_mask_spaces_and_no_action_masks(space, shape):
    ms = space.get_action_mask_space()
    assert isinstance(ms, S.Box) and ms.shape == shape and ms.dtype == np.int8
    assert space.get_action_mask_space() is not ms
    m1, m2 = space.get_no_action_mask(), space.get_no_action_mask()
    assert m1.dtype == np.int8 and m1.shape == shape and np.all(m1 == 1)
    assert m1 in ms
    m1[0] = 0
    assert m2[0] == 1  # a new array every call


def test_composite_masks_keep_keys_and_order():
    d = S.Dict({"z": S.Discrete(2), "a": S.Tuple([S.Discrete(3), S.MultiDiscrete([2, 2])])})
    ms = d.get_action_mask_space()
    assert isinstance(ms, S.Dict) and list(ms) == ["z", "a"] and isinstance(ms["a"], S.Tuple)
    none = d.get_no_action_mask()
    assert type(none) is dict and type(none["a"]) is tuple
    assert none in ms
    assert [x.shape for x in (none["z"], *none["a"])] == [(2,), (3,), (4,)]


def test_text_has_no_mask():
    with pytest.raises(ValueError):
        S.Text(5).get_action_mask_space()
    with pytest.raises(ValueError):
        S.Dict({"t": S.Text(5)}).get_no_action_mask()


def _ppo_module(action_space):
    from ray.rllib.algorithms.ppo.ppo_catalog import PPOCatalog
    from ray.rllib.algorithms.ppo.torch.ppo_torch_rl_module import PPOTorchRLModule
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec

    spec = SingleAgentRLModuleSpec(
        module_class=PPOTorchRLModule,
        observation_space=S.Box(-1, 1, (3,)),
        action_space=action_space,
        model_config_dict={"fcnet_hiddens": [8]},
        catalog_class=PPOCatalog,
    )
    return spec.build()


def _flat_mask(mask):
    # keys() order, as the masking module flattens a nested mask
    if isinstance(mask, dict):
        return np.concatenate([_flat_mask(v) for v in mask.values()])
    if isinstance(mask, tuple):
        return np.concatenate([_flat_mask(v) for v in mask])
    return np.asarray(mask).reshape(-1)


@pytest.mark.ray
@pytest.mark.parametrize(
    "space",
    [
        S.Discrete(5),
        S.MultiDiscrete([3, 2, 4]),
        S.Box(-1, 1, (4,)),
        S.Dict({"a": S.Box(-1, 1, (2,)), "b": S.Discrete(3)}),
        S.Tuple([S.Discrete(2), S.MultiDiscrete([2, 3])]),
        S.Dict({"a": S.Dict({"b": S.Discrete(4), "y": S.Discrete(2)}), "z": S.Discrete(3)}),
    ],
    ids=["discrete", "multi_discrete", "box", "dict", "tuple", "nested_dict"],
)
def test_mask_width_equals_ppo_logits_width(space):
    import torch
    from ray.rllib.policy.sample_batch import SampleBatch

    module = _ppo_module(space)
    out = module.forward_inference({SampleBatch.OBS: torch.zeros((2, 3))})
    logits = out[SampleBatch.ACTION_DIST_INPUTS]
    assert _flat_mask(space.get_no_action_mask()).shape == (logits.shape[-1],)
    assert space.get_action_mask_space().size == logits.shape[-1]


@pytest.mark.ray
def test_flattened_dict_mask_lines_up_with_ppo_distribution():
    # With keys in sorted order the keys() flattening of a Dict mask hits the
    # logits of the same sub-action (RLlib orders the logits by sorted key).
    import torch
    from ray.rllib.policy.sample_batch import SampleBatch
    from ray.rllib.utils.torch_utils import FLOAT_MIN

    space = S.Dict({"a": S.Discrete(4), "b": S.MultiDiscrete([3, 2])})
    module = _ppo_module(space)
    logits = module.forward_inference({SampleBatch.OBS: torch.randn((64, 3))})[SampleBatch.ACTION_DIST_INPUTS]
    mask = space.get_no_action_mask()
    mask["a"][:] = [0, 0, 1, 0]
    mask["b"][:] = [0, 1, 0, 1, 0]
    flat = torch.as_tensor(_flat_mask(mask), dtype=torch.float32)
    masked = logits + torch.clamp(torch.log(flat), min=FLOAT_MIN)
    dist = module.get_inference_action_dist_cls().from_logits(masked)
    for _ in range(5):
        act = dist.sample()
        assert torch.all(act["a"] == 2)
        assert torch.all(act["b"][:, 0] == 1) and torch.all(act["b"][:, 1] == 0)


# ---------------------------------------------------------------------------
# batching
# ---------------------------------------------------------------------------

def test_expand_and_unbatch_round_trip_numpy_and_nested():
    d = S.Dict({"a": S.Box(0, 1, (2,)), "t": S.Tuple([S.Discrete(3), S.Box(0, 1, (1,))])})
    x = {"a": np.array([0.1, 0.2]), "t": (np.int64(2), np.array([0.5]))}
    batched = d.expand_dims_of_batch(x)
    assert batched["a"].shape == (1, 2) and batched["t"][0].shape == (1,) and batched["t"][1].shape == (1, 1)
    back = d.unbatch_sample(batched)
    assert type(back) is dict and type(back["t"]) is tuple
    np.testing.assert_array_equal(back["a"], x["a"])
    assert back["t"][0] == 2
    assert x["a"].shape == (2,)  # the input is not changed


def test_expand_and_unbatch_torch():
    import torch

    b = S.Box(-1, 1, (3,))
    t = torch.arange(3.0)
    batched = b.expand_dims_of_batch(t)
    assert isinstance(batched, torch.Tensor) and tuple(batched.shape) == (1, 3)
    assert torch.equal(b.unbatch_sample(batched), t)


@pytest.mark.parametrize("value", [np.float32(1.0), 3, 2.5, np.array(4)])
def test_unbatch_without_batch_dimension_raises(value):
    with pytest.raises(ValueError, match="^sample has no batch dimension$"):
        S.Discrete(5).unbatch_sample(value)


def test_discrete_action_unbatched_twice_as_the_processor_does():
    # A sampled discrete action of one row, turned into float32 numpy: the
    # first unbatch gives the scalar, the second raises and is swallowed.
    d = S.Discrete(4)
    raw = np.array([3.0], np.float32)
    once = d.unbatch_sample(raw)
    assert once == 3
    with pytest.raises(ValueError, match="no batch dimension"):
        d.unbatch_sample(once)


@pytest.mark.parametrize(
    "space, expected",
    [
        (S.Discrete(2), True),
        (S.MultiDiscrete([2, 2]), True),
        (S.MultiBinary(3), True),
        (S.Box(0, 1, (1,)), False),
        (S.Text(3), False),
        (S.Dict({}), True),
        (S.Tuple([]), True),
        (S.Dict({"a": S.Discrete(2), "b": S.Tuple([S.MultiDiscrete([2])])}), True),
        (S.Dict({"a": S.Discrete(2), "b": S.Box(0, 1, (1,))}), False),
    ],
)
def test_has_only_discrete_subspaces(space, expected):
    assert space.has_only_discrete_subspaces() is expected


# ---------------------------------------------------------------------------
# reshape of simulator values
# ---------------------------------------------------------------------------

def test_reshape_brings_values_into_shape_and_dtype():
    d = S.Dict(
        {
            "pos": S.Box(0, 10, (2, 2)),
            "cell": S.Discrete(5),
            "bits": S.MultiBinary(3),
            "md": S.MultiDiscrete([2, 3]),
            "pair": S.Tuple([S.Discrete(2), S.Box(0, 1, (1,))]),
        }
    )
    raw = {"pos": [1, 2, 3, 4], "cell": [3], "bits": [1, 0, 1], "md": [1, 2], "pair": [1, 0.5]}
    out = d.reshape(raw)
    assert type(out) is dict and out is not raw
    assert out["pos"].shape == (2, 2) and out["pos"].dtype == np.float32
    assert type(out["cell"]) is np.int64 and out["cell"] == 3
    assert type(out["pair"]) is tuple and out["pair"][1].shape == (1,)
    assert out in d
    assert raw["pos"] == [1, 2, 3, 4]


def test_reshape_keeps_an_array_already_in_shape_and_dtype():
    box = S.Box(0, 10, (2, 2))
    ready = np.ones((2, 2), np.float32)
    assert box.reshape(ready) is ready
    for other in (np.ones((2, 2), np.float64), np.ones(4, np.float32)):
        out = box.reshape(other)
        assert out is not other and out.shape == (2, 2) and out.dtype == np.float32


@pytest.mark.parametrize("space", [
    S.Box(0.0, 4.0, (2,)),
    S.Box(-np.inf, np.inf, (3,)),
    S.Box(0, 10, (2, 2), np.int64),
    S.Box(np.array([0.0, -1.0], np.float32), np.array([1.0, 1.0], np.float32)),
    S.Box(np.array([-np.inf, 0.0], np.float32), np.array([0.0, np.inf], np.float32)),
], ids=["uniform", "unbounded", "int", "per-element", "half-open"])
@pytest.mark.parametrize("value", [
    [0.0, 0.0], [4.0, 4.0], [4.0001, 0.0], [-1.0, 0.5], [np.nan, 0.0], [np.inf, -np.inf], [0.5, 1.0, 2.0],
    np.zeros((2, 2)), np.zeros(0), np.array([1, 2], np.int64), np.array([1, 2], np.int8), np.array([True, False]),
], ids=lambda v: repr(np.asarray(v).tolist()))
def test_box_contains_agrees_with_gymnasium(space, value):
    gym_box = gym.spaces.Box(space.low, space.high, space.shape, space.dtype)
    arr = np.asarray(value, np.float32) if isinstance(value, list) else value
    for x in (arr, arr.copy()):  # twice: the cached bounds answer the same
        assert space.contains(x) == gym_box.contains(x)


def test_reshape_unknown_key_passes_through_and_fails_contains():
    d = S.Dict({"a": S.Box(0, 1, (1,))})
    out = d.reshape({"a": 0.5, "extra": [1, 2]})
    assert out["extra"] == [1, 2]
    assert out not in d


@pytest.mark.parametrize(
    "space, raw, message",
    [
        (S.Dict({"a": S.Dict({"b": S.Box(0, 1, (3,))})}), {"a": {"b": [1, 2]}}, r"reshape: a\.b has size 2, space expects 3"),
        (S.Box(0, 1, (2,)), [1, 2, 3], "reshape: value has size 3, space expects 2"),
        (S.Dict({"a": S.Discrete(3)}), {"a": []}, "reshape: a has size 0"),
    ],
)
def test_reshape_errors_name_the_path(space, raw, message):
    with pytest.raises(ValueError, match=message):
        space.reshape(raw)


# ---------------------------------------------------------------------------
# descriptions
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("name", list(ALL_SPACES))
def test_describe_and_convert_round_trip(name):
    import json

    space = ALL_SPACES[name]()
    desc = describe_json = S.describe_space(space)
    # the description survives the wire's JSON (NaN/Infinity tokens allowed)
    describe_json = json.loads(json.dumps(desc, allow_nan=True))
    back = S.convert_to_orvanta_space(describe_json)
    assert type(back) is type(space)
    assert back == space
    assert S.describe_space(back) == desc
    if isinstance(space, S.Dict):
        assert list(back) == list(space)
        assert list(back["mid"]) == list(space["mid"])


def test_box_description_with_per_element_bounds():
    b = S.Box(np.array([0.0, -1.0]), np.array([1.0, np.inf]), dtype=np.float64)
    desc = S.describe_space(b)
    assert desc["low"] == [0.0, -1.0] and desc["high"] == [1.0, np.inf] and desc["dtype"] == "float64"
    assert S.convert_to_orvanta_space(desc) == b


@pytest.mark.parametrize(
    "gym_space",
    [gym.spaces.Discrete(3), gym.spaces.Dict({"b": gym.spaces.Box(0, 1, (2,))}), S.MultiBinary(2)],
)
def test_convert_accepts_spaces(gym_space):
    out = S.convert_to_orvanta_space(gym_space)
    assert isinstance(out, S.Space) and out == gym_space
    if isinstance(gym_space, S.Space):
        assert out is gym_space


@pytest.mark.parametrize(
    "desc, error",
    [
        ({"type": "graph"}, ValueError),
        ({"n": 3}, ValueError),
        ({"type": "discrete"}, ValueError),
        ("box", TypeError),
    ],
)
def test_convert_refuses_bad_descriptions(desc, error):
    with pytest.raises(error):
        S.convert_to_orvanta_space(desc)


def test_from_gym_refuses_unsupported_spaces():
    with pytest.raises(TypeError, match="Graph"):
        S.from_gym(gym.spaces.Graph(node_space=gym.spaces.Discrete(2), edge_space=None))


# ---------------------------------------------------------------------------
# simulator sensor space
# ---------------------------------------------------------------------------

def test_sensor_space_conversion_follows_sensor_order_and_sources():
    sim = S.Dict({"pos": S.Box(0, 1, (2,)), "raw_speed": S.Box(0, 9, (1,)), "unused": S.Discrete(2)})
    sensors = [Sensor("speed", source="raw_speed"), Sensor("pos")]
    space = sim.convert_to_orvanta_space(sensors)
    assert isinstance(space, S.Dict) and space is not sim
    assert list(space) == ["speed", "pos"]
    assert space["speed"] == sim["raw_speed"]
    space["extra"] = S.Discrete(3)  # takes item assignment without touching sim
    assert "extra" in space and "extra" not in sim
    with pytest.raises(KeyError, match="simulator sensor space has no data point 'nope' for sensor 'x'"):
        sim.convert_to_orvanta_space([Sensor("x", source="nope")])


def test_sample_as_sensors_is_a_new_dict_sharing_values():
    sim = S.Dict({"pos": S.Box(0, 1, (2,)), "raw_speed": S.Box(0, 9, (1,))})
    sensors = [Sensor("speed", source="raw_speed"), Sensor("pos")]
    values = sim.sample()
    first = sim.get_sample_as_orvanta_sensors(values, sensors)
    second = sim.get_sample_as_orvanta_sensors(values, sensors)
    assert type(first) is dict and first is not second
    assert list(first) == ["speed", "pos"]
    assert first["pos"] is values["pos"]
    first["perceived"] = 1  # extended in place by the caller
    assert "perceived" not in second


def test_multi_agent_space_is_a_dict_by_agent_id():
    per_agent = S.Dict({"position": S.Box(0, 4, (2,))})
    ma = S.Dict({"e-1": per_agent, "e-2": copy.deepcopy(per_agent)})
    s = ma.sample()
    assert list(s) == ["e-1", "e-2"] and type(s["e-1"]) is dict
    assert s in ma
    assert S.convert_to_orvanta_space(S.describe_space(ma)) == ma


# ---------------------------------------------------------------------------
# RLlib acceptance
# ---------------------------------------------------------------------------

class _MaskedEnv(gym.Env):
    def __init__(self, config=None):
        self.inner = S.Dict({"pos": S.Box(0, 4, (2,)), "dir": S.Discrete(4), "md": S.MultiDiscrete([2, 2])})
        self.action_space = S.Discrete(4)
        self.observation_space = S.Dict(
            {"observation": self.inner.flatten(), "action_mask": self.action_space.get_action_mask_space()}
        )

    def _obs(self):
        return {
            "observation": self.inner.flatten_sample(self.inner.sample()),
            "action_mask": self.action_space.get_no_action_mask(),
        }

    def reset(self, *, seed=None, options=None):
        return self._obs(), {}

    def step(self, action):
        return self._obs(), 0.0, False, False, {}


class _RawDictEnv(_MaskedEnv):
    def __init__(self, config=None):
        super().__init__(config)
        self.observation_space = self.inner

    def _obs(self):
        return self.inner.sample()


@pytest.mark.ray
@pytest.mark.parametrize("env_cls", [_MaskedEnv, _RawDictEnv])
def test_rllib_env_checker_accepts_sdk_spaces(env_cls):
    from ray.rllib.utils.pre_checks.env import check_env

    check_env(env_cls())


@pytest.mark.parametrize("name", list(ALL_SPACES))
def test_spaces_survive_cloudpickle_and_deepcopy(name):
    space = ALL_SPACES[name]()
    for copied in (cloudpickle.loads(cloudpickle.dumps(space)), copy.deepcopy(space)):
        assert type(copied) is type(space) and copied == space
        assert copied.sample() in space
