"""Action masks, observation flattening and action unsquashing of shapekit."""
import warnings

import numpy as np
import pytest
import torch
from ray.rllib.utils.nested_dict import NestedDict

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import SkillSelector, SkillTeacher
from orvanta_train.utils import shapekit


def i8(*values):
    return np.array(values, np.int8)


def assert_int8(result, expected):
    assert isinstance(result, np.ndarray) and result.dtype == np.int8
    np.testing.assert_array_equal(result, expected)


# --- combine_masks -----------------------------------------------------------


@pytest.mark.parametrize(
    "mask1, mask2, expected",
    [
        (i8(1, 0, 1), i8(1, 1, 0), [1, 0, 0]),
        (np.array([1, 0, 1]), [1, 1, 0], [1, 0, 0]),  # int64 array and a plain list
        (np.array([True, False, True]), np.array([True, True, False]), [1, 0, 0]),
        (i8(1, 0, 1), 1, [1, 0, 1]),  # broadcasting
        (i8(1, 1), np.array([[1, 0], [0, 1]], np.int8), [[1, 0], [0, 1]]),
    ],
    ids=["int8", "int-and-list", "bool", "scalar", "broadcast"],
)
def test_combine_arrays_in_int8(mask1, mask2, expected):
    assert_int8(shapekit.combine_masks(mask1, mask2), expected)


def test_combine_float_arrays_refuses_the_int8_cast():
    with pytest.raises(TypeError, match="Cannot cast"):
        shapekit.combine_masks(np.ones(2), np.ones(2))


def test_combine_tensors_follows_torch_promotion():
    out = shapekit.combine_masks(torch.tensor([1, 0, 1]), torch.tensor([1.0, 1.0, 0.0]))
    assert out.dtype == torch.float32
    assert out.tolist() == [1.0, 0.0, 0.0]


def test_combine_nested_keeps_first_key_order_and_returns_tuples():
    mask1 = {"move": (i8(1, 1), [i8(0, 1)]), "fire": i8(1, 0)}
    mask2 = {"fire": i8(1, 1), "move": [i8(1, 0), (i8(1, 1),)]}
    out = shapekit.combine_masks(mask1, mask2)
    assert type(out) is dict and list(out) == ["move", "fire"]
    move = out["move"]
    assert type(move) is tuple and type(move[1]) is tuple
    assert_int8(move[0], [1, 0])
    assert_int8(move[1][0], [0, 1])
    assert_int8(out["fire"], [1, 0])
    assert mask1["move"][0].tolist() == [1, 1]  # arguments untouched


def test_combine_empty_lists_give_empty_tuple():
    assert shapekit.combine_masks([], []) == ()


@pytest.mark.parametrize(
    "mask1, mask2, message",
    [
        (
            {"a": i8(1), "b": i8(1)},
            {"a": i8(1), "c": i8(1)},
            "Cannot combine masks with different keys: dict_keys(['a', 'b']) and dict_keys(['a', 'c'])",
        ),
        ([i8(1), i8(1)], (i8(1), i8(1), i8(1)), "Cannot combine masks with different lengths: 2 and 3"),
        ([1, 0], [1, 1], "Unsupported mask type: <class 'int'>"),
        (None, i8(1), "Unsupported mask type: <class 'NoneType'>"),
        ({"a": (i8(1), 5)}, {"a": (i8(1), 5)}, "Unsupported mask type: <class 'int'>"),  # at depth
        (
            NestedDict({"a": i8(1)}),
            NestedDict({"a": i8(1)}),
            "Unsupported mask type: <class 'ray.rllib.utils.nested_dict.NestedDict'>",
        ),
    ],
    ids=["keys", "lengths", "numbers", "none", "nested-number", "nested-dict"],
)
def test_combine_errors(mask1, mask2, message):
    with pytest.raises(ValueError) as err:
        shapekit.combine_masks(mask1, mask2)
    assert str(err.value) == message


def test_combine_mapping_with_non_mapping_fails_on_keys():
    with pytest.raises(AttributeError, match="keys"):
        shapekit.combine_masks({"a": i8(1)}, [i8(1)])


# --- compute_selector_action_mask --------------------------------------------


class _Teacher(SkillTeacher):
    pass


def selector(n=3, fixed_order=True, repeat=False):
    return SkillSelector("chooser", children=[f"c{i}" for i in range(n)], impl=_Teacher,
                         fixed_order=fixed_order, repeat=repeat)


@pytest.mark.parametrize(
    "n, repeat, previous, expected",
    [
        (3, False, None, [1, 0, 0]),
        (3, False, 0, [1, 1, 0]),
        (3, False, 1, [0, 1, 1]),
        (3, False, np.int64(1), [0, 1, 1]),  # an index straight from a policy action
        (3, False, 2, [0, 0, 1]),
        (3, True, 2, [1, 0, 1]),
        (3, False, -1, [0, 0, 1]),  # list indexing from the end; successor 0
        (3, True, -1, [1, 0, 1]),
        (1, False, None, [1]),
        (1, False, 0, [1]),
        (1, True, 0, [1]),
    ],
)
def test_fixed_order_selector_allows_last_and_next_child(n, repeat, previous, expected):
    assert_int8(shapekit.compute_selector_action_mask(previous, selector(n, True, repeat)), expected)


@pytest.mark.parametrize("previous", [None, 0, 2, 7])
def test_free_order_selector_allows_every_child(previous):
    out = shapekit.compute_selector_action_mask(previous, selector(3, fixed_order=False, repeat=True))
    assert out == [1, 1, 1] and type(out) is list


class _FakeSelector:
    """Only what the selector mask reads, with call counts."""

    def __init__(self, children, fixed_order=True, repeat=False):
        self.children, self.fixed, self.repeat, self.repeat_asked = children, fixed_order, repeat, 0

    def get_children(self):
        return iter(self.children)

    def is_fixed_order(self):
        return self.fixed

    def is_repeat(self):
        self.repeat_asked += 1
        return self.repeat


def test_repeat_is_asked_only_after_the_last_child():
    skill = _FakeSelector(["a", "b", "c"], repeat=True)
    for previous in (None, 0, 1):
        shapekit.compute_selector_action_mask(previous, skill)
    assert skill.repeat_asked == 0
    shapekit.compute_selector_action_mask(2, skill)
    assert skill.repeat_asked == 1


@pytest.mark.parametrize(
    "skill, previous",
    [(selector(3), 3), (_FakeSelector([]), None), (_FakeSelector([]), 0)],
    ids=["past-the-end", "no-children", "no-children-previous"],
)
def test_fixed_order_index_errors(skill, previous):
    with pytest.raises(IndexError):
        shapekit.compute_selector_action_mask(previous, skill)


def test_free_order_without_children_is_empty():
    assert shapekit.compute_selector_action_mask(None, _FakeSelector([], fixed_order=False)) == []


# --- mask_all_zero -----------------------------------------------------------


@pytest.mark.parametrize(
    "mask, expected",
    [
        (np.zeros(3), True),
        (i8(0, 1), False),
        (np.array([]), True),
        (torch.zeros(2, 3), True),
        (torch.tensor([[0.0, 0.0], [0.0, 1.0]]), False),
        ({"a": np.zeros(2), "b": i8(0)}, True),
        ((np.zeros(2), i8(1)), False),
        ({}, True),
        ([], True),
        ((), True),
        ((i8(1), 5), False),  # stops before the number
        (NestedDict({"a": {"b": np.zeros(2)}, "c": torch.zeros(1)}), True),
        (NestedDict({"a": {"b": np.zeros(2)}, "c": torch.ones(1)}), False),
    ],
)
def test_mask_all_zero(mask, expected):
    assert shapekit.mask_all_zero(mask) is expected


@pytest.mark.parametrize(
    "mask, type_text",
    [([0, 0], "<class 'int'>"), ((np.zeros(2), 5), "<class 'int'>"), (None, "<class 'NoneType'>")],
)
def test_mask_all_zero_rejects_unsupported_kinds(mask, type_text):
    with pytest.raises(ValueError) as err:
        shapekit.mask_all_zero(mask)
    assert str(err.value) == "Unsupported mask type: " + type_text


# --- sample_allowed ----------------------------------------------------------

D = orvanta_spaces.Discrete


def drawn(sample):
    """A sample as a hashable value: composite samples part by part."""
    if isinstance(sample, dict):
        return tuple((key, drawn(value)) for key, value in sample.items())
    if isinstance(sample, (tuple, np.ndarray)) and np.ndim(sample) > 0:
        return tuple(drawn(value) for value in sample)
    return int(sample)


# The actions a mask allows, as the masked policy reads it (an entry above 0
# allows); a discrete part whose mask allows nothing or does not fit is masked
# by nothing.
@pytest.mark.parametrize("space, mask, actions", [
    (D(4), i8(0, 0, 1, 0), {2}),
    (D(4), i8(0, 1, 1, 0), {1, 2}),
    (D(4), np.array([0.0, 1.0, 0.0, 0.0]), {1}),
    (D(4, start=1), i8(0, 0, 0, 1), {4}),
    (D(4), i8(0, 0, 0, 0), {0, 1, 2, 3}),
    (D(4), i8(1, 1, 1), {0, 1, 2, 3}),
    (D(4), None, {0, 1, 2, 3}),
    (orvanta_spaces.MultiDiscrete([2, 3]), i8(0, 1, 0, 0, 1), {(1, 2)}),
    (orvanta_spaces.MultiDiscrete([2, 3]), i8(0, 1, 0, 0, 0), {(1, 0), (1, 1), (1, 2)}),
    (orvanta_spaces.Dict({"a": D(2), "b": D(3)}), {"a": i8(1, 0), "b": i8(0, 1, 1)},
     {(("a", 0), ("b", 1)), (("a", 0), ("b", 2))}),
    (orvanta_spaces.Tuple([D(2), D(3)]), (i8(0, 1), i8(1, 0, 0)), {(1, 0)}),
], ids=["one", "two", "float", "start", "none-allowed", "misfit", "no-mask", "multi", "multi-part-none",
        "dict", "tuple"])
def test_sample_allowed_draws_only_and_every_allowed_action(space, mask, actions):
    space.seed(0)
    samples = [shapekit.sample_allowed(space, mask) for _ in range(200)]
    assert all(space.contains(sample) for sample in samples)
    assert {drawn(sample) for sample in samples} == actions


# A mask that allows every action draws what the space draws unmasked: a
# skill without a mask keeps its sequence of random actions.
@pytest.mark.parametrize("space, mask", [(D(4), i8(1, 1, 1, 1)), (orvanta_spaces.MultiDiscrete([2, 3]), np.ones(5))])
def test_sample_allowed_with_every_action_allowed_draws_as_the_space_does(space, mask):
    space.seed(3)
    masked = [drawn(shapekit.sample_allowed(space, mask)) for _ in range(20)]
    space.seed(3)
    assert masked == [drawn(space.sample()) for _ in range(20)]


def test_sample_allowed_leaves_a_box_to_its_space():
    space = orvanta_spaces.Box(-1.0, 1.0, (2,))
    assert space.contains(shapekit.sample_allowed(space, i8(0, 0, 0, 0)))


# --- flattening --------------------------------------------------------------


def test_flatten_batch_keeps_rows_and_orders_leaves():
    a = torch.arange(8.0).reshape(4, 2)
    b = np.arange(24.0).reshape(4, 3, 2)
    out = shapekit.flatten_object_batch({"a": a, "b": b})
    assert out.shape == (4, 8)
    for row in range(4):
        assert out[row].tolist() == a[row].tolist() + b[row].reshape(-1).tolist()


@pytest.mark.parametrize(
    "value, shape",
    [
        ((torch.zeros(4, 1), torch.ones(4, 1)), (4, 2)),
        (torch.zeros(4, 2, 3), (4, 6)),
        (np.zeros((4, 5), np.float32), (4, 5)),
        ([np.zeros((2, 2)), [np.zeros((2, 1))]], (2, 3)),
        (NestedDict({"a": {"b": torch.zeros(3, 2)}, "c": torch.zeros(3, 4)}), (3, 6)),
    ],
    ids=["tuple", "tensor", "array", "list", "nested-dict"],
)
def test_flatten_batch_shapes(value, shape):
    assert tuple(shapekit.flatten_object_batch(value).shape) == shape


def test_flatten_depth_first_in_key_order():
    p, q, y = torch.full((2, 1), 1.0), torch.full((2, 2), 2.0), torch.full((2, 1), 3.0)
    value = {"x": ({"p": p, "q": q},), "y": y}
    assert shapekit.flatten_object_batch(value)[0].tolist() == [1.0, 2.0, 2.0, 3.0]
    assert shapekit.flatten_object_torch(value).tolist() == [1.0, 1.0, 2.0, 2.0, 2.0, 2.0, 3.0, 3.0]


@pytest.mark.parametrize("fn", ["flatten_object_batch", "flatten_object_torch", "flatten_object_numpy"])
@pytest.mark.parametrize("bad, type_text", [(3, "int"), ("s", "str"), (None, "NoneType")])
def test_flatten_rejects_other_leaves(fn, bad, type_text):
    with pytest.raises(ValueError) as err:
        getattr(shapekit, fn)({"ok": np.zeros((2, 1)), "bad": (bad,)})
    assert str(err.value) == f"Unsupported object type: <class '{type_text}'>"


@pytest.mark.parametrize("fn", ["flatten_object_batch", "flatten_object_torch", "flatten_object_numpy"])
def test_flatten_empty_container_fails_in_the_library(fn):
    with pytest.raises((RuntimeError, ValueError)):
        getattr(shapekit, fn)(())


def test_flatten_torch_shares_numpy_memory():
    arr = np.zeros((2, 3), np.float64)
    out = shapekit.flatten_object_torch(arr)
    assert out.dtype == torch.float64 and out.shape == (6,)
    out[4] = 7.0
    assert arr[1, 1] == 7.0


def test_flatten_numpy():
    arr = np.zeros((2, 3))
    assert shapekit.flatten_object_numpy(arr) is arr
    listed = shapekit.flatten_object_numpy([arr])
    assert listed.shape == (6,) and listed is not arr
    mixed = shapekit.flatten_object_numpy({"t": torch.ones(2, requires_grad=True), "a": np.zeros(3)})
    assert isinstance(mixed, np.ndarray) and mixed.tolist() == [1, 1, 0, 0, 0]


def test_flatten_unknown():
    box = orvanta_spaces.Box(0, 1, (2,))
    assert shapekit._flatten_unknown(box, [np.zeros(2)]) is None
    assert shapekit._flatten_unknown(box, 3.0) is None
    three = orvanta_spaces.Tuple([box, box, box])
    out = shapekit._flatten_unknown(three, (np.ones((1, 2)), np.zeros(2)))
    assert out.tolist() == [1, 1, 0, 0]
    # A tuple inside a mapping meets its own sub-space.
    space = orvanta_spaces.Dict({"pair": orvanta_spaces.Tuple([box, box]), "solo": box})
    value = {"pair": (np.ones(2), np.full(2, 2.0)), "solo": np.full((2, 1), 3.0)}
    assert shapekit._flatten_unknown(space, value).tolist() == [1, 1, 2, 2, 3, 3]


# --- unsquash_action ---------------------------------------------------------

Box = orvanta_spaces.Box


@pytest.mark.parametrize(
    "space, action, expected",
    [
        (Box(-2, 2, (5,)), np.array([-1.0, 0.0, 1.0, 1.5, -3.0], np.float32), [-2, 0, 2, 2, -2]),
        (Box(0, 10, (1,), np.float64), np.array([0.0]), [5.0]),
        (Box(np.array([0.0, -3.0]), np.array([4.0, 1.0])), np.array([0.5, -0.5]), [3.0, -2.0]),
        # Integer boxes shift by low and stay inside [low, high].
        (Box(3, 5, (2,), np.int64), np.array([1, 0]), [4, 3]),
        (Box(3, 5, (2,), np.int64), np.array([4, 2]), [5, 5]),
        (Box(3, 5, (1,), np.int64), np.array([-2]), [3]),
        # Infinite bounds: unbounded dimensions keep the policy's value, bounded ones
        # are stretched, half-bounded ones are only held at their finite bound.
        (Box(-np.inf, np.inf, (3,)), np.array([3.5, -0.2, 40.0], np.float32), [3.5, -0.2, 40.0]),
        (
            Box(np.array([-np.inf, 0.0, -np.inf, 0.0]), np.array([np.inf, 10.0, 5.0, np.inf])),
            np.array([3.5, 0.0, -7.0, -0.5], np.float32),
            [3.5, 5.0, -7.0, 0.0],
        ),
        (Box(np.array([-np.inf, -2.0]), np.array([np.inf, 2.0])), 0.5, [0.5, 1.0]),
    ],
    ids=["float32", "float64", "per-dim", "int", "int-above", "int-below", "unbounded", "mixed", "scalar"],
)
def test_unsquash_box(space, action, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no invalid-value warnings from inf arithmetic
        out = shapekit.unsquash_action(action, space)
    assert not np.isnan(out).any()
    np.testing.assert_allclose(out, expected, rtol=1e-6)
    assert space.contains(np.asarray(out, space.dtype))


def test_unsquash_keeps_numpy_dtype():
    assert shapekit.unsquash_action(np.zeros(2, np.float32), Box(-1, 1, (2,))).dtype == np.float32
    assert shapekit.unsquash_action(np.zeros(2), Box(-1, 1, (2,))).dtype == np.float64
    unbounded = shapekit.unsquash_action(np.zeros(2, np.float32), Box(-np.inf, np.inf, (2,)))
    assert unbounded.dtype == np.float32


@pytest.mark.parametrize(
    "space",
    [
        Box(-1, 1, (2,), np.float16),
        Box(0, 1, (2,), np.bool_),
        orvanta_spaces.Discrete(3),
        orvanta_spaces.MultiDiscrete([2, 3]),
        orvanta_spaces.MultiBinary(2),
    ],
    ids=["float16", "bool", "discrete", "multidiscrete", "multibinary"],
)
def test_unsquash_passes_other_spaces_through(space):
    action = np.array([1, 0])
    assert shapekit.unsquash_action(action, space) is action


def test_unsquash_tuple_and_mapping():
    space = orvanta_spaces.Tuple([Box(0, 10, (1,)), orvanta_spaces.Discrete(3)])
    out = shapekit.unsquash_action([np.array([0.0], np.float32), 2], space)
    assert type(out) is tuple and len(out) == 2
    np.testing.assert_allclose(out[0], [5.0])
    assert out[1] == 2
    assert len(shapekit.unsquash_action((np.zeros(1), 1, 9), space)) == 2  # cut to the space

    spaces = {"steer": Box(-2, 2, (1,)), "gear": orvanta_spaces.Discrete(4)}
    out = shapekit.unsquash_action({"steer": np.array([0.5]), "gear": 3}, spaces)
    assert list(out) == ["steer", "gear"] and out["gear"] == 3
    np.testing.assert_allclose(out["steer"], [1.0])


def test_unsquash_batch():
    spaces = {"steer": Box(-2, 2, (1,))}
    out = shapekit.unsquash_action_batch({"idle": [], "steer": [torch.tensor([1.0]), torch.tensor([-1.0])]}, spaces)
    assert list(out) == ["idle", "steer"] and out["idle"] == []
    assert [type(a) for a in out["steer"]] == [np.ndarray, np.ndarray]
    assert [a.tolist() for a in out["steer"]] == [[2.0], [-2.0]]
    with pytest.raises(KeyError):
        shapekit.unsquash_action_batch({"gear": [torch.tensor([1.0])]}, spaces)
