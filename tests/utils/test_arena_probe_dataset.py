"""validate_dataset: one type, and one array shape, per key of a dataset; the
verdict lists every mismatch as a ValueError, in the order found."""
import collections
import copy
import types

import numpy as np
import pytest

from orvanta_train.utils.arena_probe import validate_dataset


def texts(verdict):
    valid, errors = verdict
    assert type(valid) is bool and type(errors) is list
    assert all(type(e) is ValueError for e in errors)
    assert valid == (errors == [])
    return [str(e) for e in errors]


def type_msg(key, expected, value):
    return (f"Type Mismatch, Expected '{key}'='{expected}' (type: '{type(expected)}'), "
            f"got: '{key}'='{value}' (type: '{type(value)}')")


def shape_msg(key, expected, value):
    return (f"Shape Mismatch, Expected '{key}'='{expected}' (shape: '{expected.shape}'), "
            f"got: '{key}'='{value}' (shape: '{value.shape}')")


A3, B3 = np.zeros(3, np.float32), np.arange(3, dtype=np.int64)
A4 = np.zeros(4)


@pytest.mark.parametrize("dataset", [
    {},
    {"a": [], "b": []},
    {"a": [None, None]},
    {"a": [1, 2, 3], "b": ["x", "y"], "c": [True, False]},
    {"a": [A3, B3, np.ones(3)]},                          # contents and element types do not count
    {"a": [np.float32(1), np.float32(2)]},
    {"a": [(1, 2), (1, 2, 3)]},                           # only arrays have a shape that counts
    {"a": [None, {"x": 1}, {"x": 2.5}]},                  # first entry None: judged as plain values
    {"m": [{"p": A3, "q": 1}, {"p": B3, "q": 2}]},
    {"t": ({"x": 1}, {"x": 2})},                          # a tuple is a series too
], ids=lambda d: repr(d)[:60])
def test_consistent_datasets_are_valid(dataset):
    assert texts(validate_dataset(dataset)) == []


@pytest.mark.parametrize("series, expected", [
    # The reference is the first entry that is not None and stays so after a mismatch.
    ([None, 1, 2.5, "x"], [type_msg("k", 1, 2.5), type_msg("k", 1, "x")]),
    ([1, "a", 2.5, 3], [type_msg("k", 1, "a"), type_msg("k", 1, 2.5)]),
    ([True, 1], [type_msg("k", True, 1)]),
    ([1.0, np.float64(2.0)], [type_msg("k", 1.0, np.float64(2.0))]),
    ([np.int64(1), 1], [type_msg("k", np.int64(1), 1)]),
    ([A3, A4], [shape_msg("k", A3, A4)]),
    ([A3, np.zeros((3, 1))], [shape_msg("k", A3, np.zeros((3, 1)))]),
    # A type mismatch is not also a shape mismatch.
    ([A3, [0, 0, 0, 0], A4], [type_msg("k", A3, [0, 0, 0, 0]), shape_msg("k", A3, A4)]),
], ids=["none-int-float-text", "reference-stays", "bool-int", "float-np.float64", "np.int64-int",
        "shape", "rank", "type-then-shape"])
def test_plain_series_mismatches(series, expected):
    assert texts(validate_dataset({"k": series})) == expected


def test_messages_use_default_formatting_of_keys_and_values():
    big = np.arange(2000.0)
    key = ("obs", 1)
    assert texts(validate_dataset({key: [big, big[:5]]})) == [
        f"Shape Mismatch, Expected '{key}'='{big}' (shape: '(2000,)'), got: '{key}'='{big[:5]}' (shape: '(5,)')"]


def test_keys_are_judged_in_dataset_order():
    dataset = {"z": [1, "a"], "a": [1.0, 2], "m": [2, None, 3.0]}
    assert texts(validate_dataset(dataset)) == [
        type_msg("z", 1, "a"), type_msg("a", 1.0, 2), type_msg("m", 2, 3.0)]


# --- mappings ------------------------------------------------------------------------------------

@pytest.mark.parametrize("series, expected", [
    # The first sub-key with errors ends the key: b is never looked at.
    ([{"a": 1, "b": 1}, {"a": "t", "b": "t"}], [type_msg("a", 1, "t")]),
    ([{"a": 1, "b": 1}, {"a": 2, "b": "t"}, {"a": 3, "b": 2.5}], [type_msg("b", 1, "t"), type_msg("b", 1, 2.5)]),
    # Nested mappings: the message names the innermost key only.
    ([{"agent": {"pos": A3}}, {"agent": {"pos": A4}}], [shape_msg("pos", A3, A4)]),
    ([{"x": {"y": {"z": 1}}}, {"x": {"y": {"z": False}}}], [type_msg("z", 1, False)]),
    # Sub-keys the first mapping lacks are not looked at.
    ([{"a": 1}, {"a": 2, "extra": "t"}], []),
], ids=["stops-at-first-bad-sub-key", "all-errors-of-that-sub-key", "nested-shape", "deeply-nested", "extra-key"])
def test_mapping_series_are_judged_per_sub_key(series, expected):
    assert texts(validate_dataset({"outer": series})) == expected


def test_mapping_subtypes_are_split_up_too():
    first = collections.OrderedDict(a=1)
    assert texts(validate_dataset({"k": [first, {"a": 2.0}]})) == [type_msg("a", 1, 2.0)]


# An entry that cannot be split like the first mapping is reported, not raised.
@pytest.mark.parametrize("series, expected", [
    ([{"a": 1}, None, {"a": 2}, None], []),
    ([{"a": 1}, None, {"a": "t"}], [type_msg("a", 1, "t")]),
    ([{"a": 1, "b": 2}, {"a": 1}],
     ["Key Mismatch, Expected 'k'='{'a': 1, 'b': 2}' (keys: '['a', 'b']'), got: 'k'='{'a': 1}' (keys: '['a']')"]),
    ([{"a": 1}, A3, [1]], [type_msg("k", {"a": 1}, A3), type_msg("k", {"a": 1}, [1])]),
    # Structure first: sub-values are not compared while entries do not fit.
    ([{"a": 1}, {"a": "t"}, 5], [type_msg("k", {"a": 1}, 5)]),
    ([{"a": 1}, types.MappingProxyType({"a": 2})], []),
], ids=["none-entries-skipped", "none-then-mismatch", "missing-sub-key", "not-a-mapping", "structure-first",
        "other-mapping-kind"])
def test_mapping_series_with_entries_of_another_shape(series, expected):
    assert texts(validate_dataset({"k": series})) == expected


def test_a_mapping_that_holds_itself_raises_recursion_error():
    loop = {}
    loop["self"] = loop
    with pytest.raises(RecursionError):
        validate_dataset({"k": [loop, loop]})


# --- arguments ---------------------------------------------------------------------------------

def test_dataset_is_left_unchanged():
    series = [{"a": A3, "b": None}, None, {"a": A4, "b": 1}, 1]
    dataset = {"k": series, "j": [1, "x"]}
    before = copy.deepcopy(dataset)
    validate_dataset(dataset=dataset)
    assert dataset.keys() == before.keys() and dataset["k"] is series and len(series) == 4
    assert repr(dataset) == repr(before)


@pytest.mark.parametrize("bad", [None, [("k", [1])], collections.OrderedDict(k=[1]),
                                 collections.defaultdict(list), types.MappingProxyType({})])
def test_only_a_plain_dict_is_a_dataset(bad):
    with pytest.raises(TypeError, match=rf"Argument 'dataset' has incorrect type \(expected dict, got (\w+\.)?{type(bad).__name__}\)"):
        validate_dataset(bad)


@pytest.mark.parametrize("series", ["abc", b"ab", 5, None, {"x": [1]}])
def test_a_series_must_be_a_list_of_values(series):
    with pytest.raises(TypeError, match=f"the series of key 'obs' must be a list of values, got {type(series).__name__}"):
        validate_dataset({"obs": series})


def test_other_iterables_are_series():
    assert texts(validate_dataset({"k": np.array([1, 2]), "j": iter([1, "x"])})) == [type_msg("j", 1, "x")]


def test_takes_exactly_one_argument():
    with pytest.raises(TypeError):
        validate_dataset()
    with pytest.raises(TypeError):
        validate_dataset({}, {})
