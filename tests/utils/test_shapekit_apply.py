"""Mask application, action-fit tests and logits unpacking of shapekit."""
import math
from collections import OrderedDict

import numpy as np
import pytest
import torch
from ray.rllib.policy.sample_batch import SampleBatch
from ray.rllib.utils.nested_dict import NestedDict
from ray.rllib.utils.torch_utils import FLOAT_MIN

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.spaces import Box, Dict, Discrete, MultiBinary, MultiDiscrete, Text, Tuple
from orvanta_train.model import maskednet
from orvanta_train.utils import shapekit

INF = float("inf")


# --- apply_mask: leaves ---------------------------------------------------------


@pytest.mark.parametrize(
    "logits, mask, expected",
    [
        (torch.tensor([0.5, 1.0, 2.0]), torch.tensor([1, 2, 0]), [0.5, 1.0 + math.log(2), -INF]),
        (np.array([0.5, 1.0, 2.0], np.float32), np.array([1, 2, 0], np.int8), [0.5, 1.0 + math.log(2), -INF]),
        (torch.zeros(2, 2), torch.zeros(2, 2), [[-INF, -INF], [-INF, -INF]]),  # no all-zero bypass
        (np.zeros(2, np.float32), np.array([True, False]), [0.0, -INF]),
    ],
    ids=["tensor", "array", "all-zero-tensor", "bool-array"],
)
def test_leaf_adds_the_log_of_the_mask(logits, mask, expected):
    out = shapekit.apply_mask(logits, mask)
    assert type(out) is type(logits)
    np.testing.assert_allclose(np.asarray(out, np.float64), expected, rtol=1e-6)
    assert not isinstance(logits, np.ndarray) or out.dtype == np.float32  # an int8 mask keeps float32 logits


def test_leaf_shapes_must_be_equal_even_where_they_broadcast():
    with pytest.raises(ValueError) as err:
        shapekit.apply_mask(torch.zeros(2, 3), torch.ones(3))
    assert str(err.value) == (
        "Action mask shape (torch.Size([3])) does not match logits shape (torch.Size([2, 3]))"
    )


def test_array_beside_tensor_gives_a_tensor():
    out = shapekit.apply_mask(np.zeros(2, np.float32), torch.tensor([1.0, 0.0]))
    assert isinstance(out, torch.Tensor) and out.tolist() == [0.0, -INF]


# --- apply_mask: structures ------------------------------------------------------


def test_structure_follows_the_mask():
    logits = {"move": (np.zeros(2, np.float32), [0.5, 1.5]), "fire": torch.zeros(2)}
    mask = OrderedDict(
        fire=torch.tensor([0, 1]),
        move=[np.array([1, 0], np.int8), (1, 0)],
    )
    out = shapekit.apply_mask(logits, NestedDict(mask))
    assert type(out) is dict and list(out) == ["fire", "move"]
    assert out["fire"].tolist() == [-INF, 0.0]
    move = out["move"]
    assert type(move) is list and type(move[1]) is tuple
    assert move[0].tolist() == [0.0, -INF]
    # A plain float beside a plain int is cast to arrays and masked as such.
    assert [float(v) for v in move[1]] == [0.5, -INF]


@pytest.mark.parametrize("logits, mask", [((), []), ([], ()), ({}, {})])
def test_empty_structures(logits, mask):
    out = shapekit.apply_mask(logits, mask)
    assert out == type(mask)() and type(out) is (dict if isinstance(mask, dict) else type(mask))


CAST = "Cannot apply mask of type "
WRAP = "\\\n" + " " * 33


@pytest.mark.parametrize(
    "logits, mask, message",
    [
        ({"a": torch.zeros(1)}, {"b": torch.ones(1)},
         "Action mask keys (dict_keys(['b'])) do not match logits keys (dict_keys(['a']))"),
        ((torch.zeros(1),), [torch.ones(1), torch.ones(1)], "Action mask shape (2) does not match logits shape (1)"),
        (1, 2, "Unsupported mask type: <class 'int'>"),
        ("a", "b", "Unsupported mask type: <class 'str'>"),
        ({"a": 1.0}, np.ones(1), CAST),  # a mapping never becomes an array
        ((1.0,), 1, CAST),
        ("a", 1, CAST),
        ([1.0, 2.0], np.ones(3), CAST),  # cast, then the shapes differ
        (["x"], np.ones(1), CAST),  # the cast itself fails
    ],
    ids=["keys", "length", "ints", "strings", "mapping-vs-array", "tuple-vs-int", "string-vs-int", "cast-shape",
         "cast-error"],
)
def test_apply_mask_errors(logits, mask, message):
    with pytest.raises(ValueError) as err:
        shapekit.apply_mask(logits, mask)
    assert str(err.value).startswith(message)


def test_cast_failure_message_shows_both_sides_as_cast():
    with pytest.raises(ValueError) as err:
        shapekit.apply_mask([1.0, 2.0], np.ones(3))
    text = str(err.value)
    assert text.startswith(
        f"Cannot apply mask of type <class 'numpy.ndarray'> to logits of type {WRAP}<class 'numpy.ndarray'>"
        " -- [1 1 1] -- [1. 2.]. Tried to cast both to "
        f"{WRAP}np.ndarray and failed with error: Action mask shape ((3,)) does not match logits shape ((2,))"
    )


# --- apply_mask beside the policy network's own masking --------------------------


@pytest.mark.parametrize(
    "mask",
    [[[1, 0, 1], [0, 1, 1]], [[0, 0, 0], [0, 0, 0]]],
    ids=["some-forbidden", "all-zero"],
)
def test_apply_mask_against_the_network_masking(mask):
    """The two differ only where the mask is zero: the network floors the log
    at FLOAT_MIN and leaves an all-zero mask unapplied; apply_mask does
    neither."""
    logits = torch.tensor([[0.5, -1.0, 2.0], [3.0, 0.25, -0.5]])
    mask = torch.tensor(mask, dtype=torch.float32)
    batch = {SampleBatch.OBS: {"observation": torch.ones(2, 1), "action_mask": mask}}
    network = maskednet.mask_forward_fn_torch(lambda _batch: {SampleBatch.ACTION_DIST_INPUTS: logits}, batch)
    network = network[SampleBatch.ACTION_DIST_INPUTS]
    applied = shapekit.apply_mask(logits, mask)

    allowed = mask == 1
    torch.testing.assert_close(applied[allowed], network[allowed])
    assert torch.all(applied[~allowed] == -INF)
    if allowed.any():
        torch.testing.assert_close(network[~allowed], logits[~allowed] + FLOAT_MIN)
    else:
        torch.testing.assert_close(network, logits)


# --- action_fits_mask --------------------------------------------------------------


@pytest.mark.parametrize(
    "action, mask, space, expected",
    [
        (np.array([0.3]), np.zeros(1), Box(0, 1, (1,)), True),
        (np.array([1, 0]), [0, 0], MultiBinary(2), True),
        (2.0, [0, 0, 1], Discrete(3), True),
        (1, [0, 0, 1], Discrete(3), False),
        (1, np.array([0, 1, 0], np.int8), Discrete(3), True),
        ([2, 0], [[0, 0, 1], [1, 0]], MultiDiscrete([3, 2]), True),
        ([2, 1], [[0, 0, 1], [1, 0]], MultiDiscrete([3, 2]), False),
        ([], [], MultiDiscrete([3, 2]), True),
        ((1,), ([0, 1], [0]), Tuple([Discrete(2), Discrete(1)]), True),  # only the leading elements
        ((1, 0), ([0, 1], [0]), Tuple([Discrete(2), Discrete(1)]), False),
        ({"a": 1, "b": 0, "extra": 9}, {"a": [0, 1], "b": [1]}, Dict({"a": Discrete(2), "b": Discrete(1)}), True),
        ({"a": (0, [1]), "b": 0}, {"a": ([1], [[0, 0]]), "b": [1]},
         Dict({"a": Tuple([Discrete(1), MultiDiscrete([2])]), "b": Discrete(1)}), False),
    ],
    ids=["box", "multibinary", "discrete-float", "discrete-forbidden", "discrete-array-mask", "multidiscrete",
         "multidiscrete-forbidden", "multidiscrete-empty", "tuple-short", "tuple-forbidden", "dict", "nested"],
)
def test_action_fits_mask(action, mask, space, expected):
    assert bool(shapekit.action_fits_mask(action, mask, space)) is expected


def test_discrete_answer_is_the_masks_own_comparison():
    assert type(shapekit.action_fits_mask(1, np.array([0, 1]), Discrete(2))) is np.bool_
    assert shapekit.action_fits_mask(1, [0, 1], Discrete(2)) is True


def test_action_fits_mask_errors():
    with pytest.raises(NotImplementedError, match=r"^Space of type '<class 'orvanta_core.spaces.Text'>' is not supported$"):
        shapekit.action_fits_mask("a", [1], Text(3))
    with pytest.raises(KeyError, match="b"):
        shapekit.action_fits_mask({"a": 0}, {"a": [1], "b": [1]}, Dict({"a": Discrete(1), "b": Discrete(1)}))
    with pytest.raises(IndexError):
        shapekit.action_fits_mask(5, [1, 1], Discrete(2))


# --- unpack_logits -------------------------------------------------------------------

TWO_BOXES = Tuple([Box(0, 1, (2,)), Box(0, 1, (3,))])


@pytest.mark.parametrize("lead", [[4], [4, 3], []], ids=["batch", "batch-and-time", "none"])
def test_tuple_parts_keep_leading_dimensions(lead):
    logits = torch.arange(float(np.prod(lead + [5]))).reshape(lead + [5])
    first, second = shapekit.unpack_logits(logits, TWO_BOXES)
    assert first.shape == tuple(lead + [2]) and second.shape == tuple(lead + [3])
    torch.testing.assert_close(first, logits[..., :2])
    torch.testing.assert_close(second, logits[..., 2:])


def test_dict_parts_follow_the_spaces_order_and_shapes():
    space = Dict({"beta": Box(0, 1, (1,)), "alpha": Box(0, 1, (2, 2))})
    out = shapekit.unpack_logits(torch.arange(10.0).reshape(2, 5), space)
    assert type(out) is OrderedDict and list(out) == ["beta", "alpha"]
    assert out["beta"].tolist() == [[0.0], [5.0]]
    assert out["alpha"].shape == (2, 2, 2) and out["alpha"][1].tolist() == [[6.0, 7.0], [8.0, 9.0]]


def test_nested_and_discrete_sub_spaces_keep_their_width():
    space = Tuple([
        Discrete(3),
        Dict({"x": MultiDiscrete([2, 2]), "y": Tuple([Box(0, 1, (2,)), Discrete(2)])}),
    ])
    logits = torch.arange(22.0).reshape(2, 11)
    gear, rest = shapekit.unpack_logits(logits, space)
    assert gear.tolist() == [[0, 1, 2], [11, 12, 13]]
    assert [p.tolist() for p in rest["x"]] == [[[3, 4], [14, 15]], [[5, 6], [16, 17]]]
    box, choice = rest["y"]
    assert box.tolist() == [[7, 8], [18, 19]] and choice.tolist() == [[9, 10], [20, 21]]


@pytest.mark.parametrize(
    "width, widths",
    [(5, [3, 2]), (7, [3, 2]), (4, [3, 1])],
    ids=["exact", "extra-columns-ignored", "short-last-slice"],
)
def test_multidiscrete_slices(width, widths):
    logits = np.arange(2.0 * width).reshape(2, width)
    parts = shapekit.unpack_logits(logits, MultiDiscrete([3, 2]))
    assert [p.shape[-1] for p in parts] == widths
    np.testing.assert_array_equal(parts[0], logits[:, :3])


@pytest.mark.parametrize(
    "logits, space",
    [
        (torch.zeros(3), Box(0, 1, (3,))),
        (torch.zeros(3), Discrete(3)),
        ([torch.zeros(2)], TWO_BOXES),
        ((torch.zeros(2),), TWO_BOXES),
        ({"a": torch.zeros(1)}, Dict({"a": Box(0, 1, (1,))})),
    ],
    ids=["box", "discrete", "tuple-list", "tuple-tuple", "dict-mapping"],
)
def test_unpacked_or_plain_input_comes_back_as_is(logits, space):
    assert shapekit.unpack_logits(logits, space) is logits


def test_parts_running_short_fail_in_the_reshape():
    with pytest.raises(RuntimeError, match="invalid for input of size"):
        shapekit.unpack_logits(torch.zeros(2, 4), TWO_BOXES)
