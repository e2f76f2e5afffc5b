import contextlib
import json
import warnings

import numpy as np
import pydantic
import pytest

from orvanta_train.config.stride_data import (
    CoordinatedTeacherStepData,
    NdArray,
    TeacherStepData,
    nd_array_custom_before_validator,
    nd_array_custom_serializer,
)

KEYS = ["state", "action", "teacher_reward", "teacher_success", "teacher_terminal"]


@contextlib.contextmanager
def no_warnings():
    # Recorded, not raised: pydantic would swallow a raised warning as a failed union member.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
    assert [str(w.message) for w in caught] == []


def dump_json(record):
    # Serializer warnings would mean a value went through the wrong member of a union.
    with no_warnings():
        dumped = record.model_dump(mode="json")
        assert json.loads(record.model_dump_json()) == dumped
    return dumped


def parse_array(text, dtype):
    words = text.replace("[", " ").replace("]", " ").split()
    if dtype == bool:
        return np.array([w == "True" for w in words])
    return np.array(words, dtype=dtype)


@pytest.mark.parametrize("cls", [TeacherStepData, CoordinatedTeacherStepData])
def test_empty_record_dumps_all_fields_as_none(cls):
    dumped = dump_json(cls())
    assert list(dumped) == KEYS
    assert all(v is None for v in dumped.values())


@pytest.mark.parametrize(
    "action, expected",
    [
        (2, 2),
        (2.5, 2.5),
        ((1, 2), [1, 2]),
        ({"a": 1}, {"a": 1}),
        (np.array([1, 2, 3]), "[1 2 3]"),
        # Arrays and NumPy scalars nested in mapping and tuple actions (Dict / Tuple space samples).
        ((np.int64(1), np.array([0.5, 1.5])), [1, "[0.5 1.5]"]),
        (
            {"move": np.array([1, 2]), "grip": (np.array([True]), 3), "aim": [np.float32(0.5)]},
            {"move": "[1 2]", "grip": ["[ True]", 3], "aim": [0.5]},
        ),
    ],
)
def test_action_dumps_in_json_mode(action, expected):
    record = TeacherStepData(action=action, teacher_reward=1, teacher_success=True, teacher_terminal=False)
    assert dump_json(record) == dict(
        state=None, action=expected, teacher_reward=1.0, teacher_success=True, teacher_terminal=False
    )


def test_arrays_are_held_as_passed_and_dumped_as_text_in_every_mode():
    action = np.array([1, 2, 3])
    position = np.array([0.25, 0.5], dtype=np.float32)
    heading = np.array([1.5], dtype=np.float32)  # one element: must stay an array, not become a float
    with no_warnings():
        record = TeacherStepData(
            state={"position": position, "heading": heading, "speed": 3, "angle": np.float32(0.5)}, action=action
        )
    assert record.action is action
    assert record.state["position"] is position and record.state["heading"] is heading
    assert record.state["speed"] == 3.0 and type(record.state["speed"]) is float
    assert type(record.state["angle"]) is float
    for dumped in (record.model_dump(), dump_json(record)):
        assert dumped["action"] == "[1 2 3]"
        assert dumped["state"] == {"position": "[0.25 0.5 ]", "heading": "[1.5]", "speed": 3.0, "angle": 0.5}
    nested = TeacherStepData(action={"a": np.zeros(2)})
    assert nested.model_dump()["action"] == {"a": "[0. 0.]"}
    assert type(nested.action["a"]) is np.ndarray  # the record itself is not changed by a dump


def test_coordinated_record_dumps_per_agent():
    a, b = np.array([1, 2]), np.array([[0.5], [1.0]])
    record = CoordinatedTeacherStepData(
        state={"red-1": {"position": np.array([1.0]), "speed": 2.0}},
        action={"red-1": a, "red-2": b, "blue-1": 4, "blue-2": (np.array([3]), 1)},
        teacher_reward={"red-1": 1, "red-2": 0.5},
        teacher_success={"red-1": "true", "red-2": 0},
        teacher_terminal={"red-1": False},
    )
    assert record.action["red-1"] is a and record.action["red-2"] is b
    assert dump_json(record) == dict(
        state={"red-1": {"position": "[1.]", "speed": 2.0}},
        action={"red-1": "[1 2]", "red-2": "[[0.5]\n [1. ]]", "blue-1": 4, "blue-2": ["[3]", 1]},
        teacher_reward={"red-1": 1.0, "red-2": 0.5},
        teacher_success={"red-1": True, "red-2": False},
        teacher_terminal={"red-1": False},
    )


def test_unknown_keywords_are_ignored():
    record = TeacherStepData(teacher_terminated=True, action=1)
    assert record.teacher_terminal is None
    assert not hasattr(record, "teacher_terminated")
    assert list(dump_json(record)) == KEYS
    with pytest.raises(TypeError):
        TeacherStepData({"action": 1})


@pytest.mark.parametrize(
    "cls, kwargs, bad_field",
    [
        (TeacherStepData, dict(state={1: 1.0}), "state"),
        (TeacherStepData, dict(state={"x": "far"}), "state"),
        (TeacherStepData, dict(state=[1.0]), "state"),
        (TeacherStepData, dict(action="left"), "action"),
        (TeacherStepData, dict(action=None), "action"),
        (TeacherStepData, dict(teacher_reward="high"), "teacher_reward"),
        (TeacherStepData, dict(teacher_success="maybe"), "teacher_success"),
        (TeacherStepData, dict(teacher_terminal=None), "teacher_terminal"),
        (CoordinatedTeacherStepData, dict(state={"a": 1.0}), "state"),
        (CoordinatedTeacherStepData, dict(action=np.array([1])), "action"),
        (CoordinatedTeacherStepData, dict(teacher_reward={"a": "x"}), "teacher_reward"),
        (CoordinatedTeacherStepData, dict(teacher_success=True), "teacher_success"),
    ],
)
def test_wrong_field_types_raise_validation_error(cls, kwargs, bad_field):
    with pytest.raises(pydantic.ValidationError) as info:
        cls(**kwargs)
    assert {e["loc"][0] for e in info.value.errors()} == {bad_field}


@pytest.mark.parametrize(
    "array",
    [
        np.array([1, 2, 3]),
        np.array([[0.125, -2.0], [3.5, 1e-9]]),
        np.array([True, False]),
        np.array([], dtype=np.float32),
        np.array(7.25),
        np.array(["a", "bc"]),
        np.arange(24).reshape(2, 3, 4),
    ],
    ids=["int", "float-2d", "bool", "empty", "0d", "str", "3d"],
)
def test_text_form_is_numpys_printed_form(array):
    assert nd_array_custom_serializer(array) == str(array)
    # A print precision in force never rounds the values away.
    with np.printoptions(precision=2, suppress=True):
        text = nd_array_custom_serializer(array)
    if array.ndim and array.dtype.kind in "biuf":
        np.testing.assert_array_equal(parse_array(text, array.dtype).reshape(array.shape), array)


@pytest.mark.parametrize("values", [[0.123456789, 1 / 3], [1e-12, 2.5e20], [np.pi]])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_float_array_text_keeps_every_digit(values, dtype):
    array = np.array(values, dtype)
    text = dump_json(TeacherStepData(state={"x": array}, action=array))
    for dumped in (text["state"]["x"], text["action"]):
        np.testing.assert_array_equal(parse_array(dumped, dtype), array)


@pytest.mark.parametrize("action, expected", [
    (np.int64(3), 3), (np.int32(0), 0), (np.uint8(7), 7), (np.float32(0.5), 0.5),
])
def test_numpy_scalar_action_keeps_its_kind(action, expected):
    """A Discrete action sampled by NumPy stays an integer in the report."""
    record = TeacherStepData(action=action)
    assert type(record.action) is type(expected) and record.action == expected
    assert json.dumps(dump_json(record)["action"]) == json.dumps(expected)


@pytest.mark.parametrize(
    "array",
    [np.arange(2000), np.arange(3000, dtype=np.float64).reshape(60, 50) / 4, np.arange(1001) % 2 == 0],
    ids=["int-2000", "float-60x50", "bool-1001"],
)
def test_large_arrays_are_written_whole(array):
    text = dump_json(TeacherStepData(action=array))["action"]
    assert "..." not in text
    assert text.count("[") == text.count("]")
    np.testing.assert_array_equal(parse_array(text, array.dtype).reshape(array.shape), array)
    # Other print options in force still apply.
    with np.printoptions(sign="+"):
        assert nd_array_custom_serializer(np.full(1500, 0.25)).count("+0.25") == 1500


def test_custom_functions():
    assert nd_array_custom_serializer("[1 2]") == "[1 2]"
    assert nd_array_custom_serializer(7) == "7"
    assert nd_array_custom_serializer(x=(1, 2)) == "(1, 2)"
    obj = object()
    assert nd_array_custom_before_validator(obj) is obj
    assert nd_array_custom_before_validator(x=obj) is obj
    for fn in (nd_array_custom_serializer, nd_array_custom_before_validator):
        with pytest.raises(TypeError):
            fn()
        with pytest.raises(TypeError):
            fn(1, 2)


def test_ndarray_type_in_a_model_of_its_own():
    class Frame(pydantic.BaseModel):
        model_config = pydantic.ConfigDict(arbitrary_types_allowed=True)
        pixels: NdArray

    pixels = np.zeros((2, 2), dtype=np.uint8)
    frame = Frame(pixels=pixels)
    assert frame.pixels is pixels
    assert dump_json(frame) == {"pixels": "[[0 0]\n [0 0]]"}
    with pytest.raises(pydantic.ValidationError, match="pixels"):
        Frame(pixels=[[0, 0]])


def test_cyclic_action_is_a_serialization_error_not_a_crash():
    loop = [1]
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference"):
        TeacherStepData(action=(np.zeros(1), loop)).model_dump_json()
