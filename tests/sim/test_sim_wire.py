import asyncio
import base64
import json
import math
import struct

import numpy as np
import pytest

from orvanta_core.networking import wire


def roundtrip(value):
    # Through the real byte form, as on the wire.
    return wire.decode(wire.loads(wire.dumps(wire.encode(value))))


DTYPES = [np.float32, np.float64, np.int8, np.int64, np.bool_, np.uint8]
SHAPES = [(), (3,), (2, 3), (0,)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", SHAPES)
def test_array_keeps_dtype_shape_and_values(dtype, shape):
    a = (np.arange(int(np.prod(shape))) % 3).astype(dtype).reshape(shape)
    out = roundtrip(a)
    assert type(out) is np.ndarray
    assert out.dtype == a.dtype and out.shape == a.shape
    np.testing.assert_array_equal(out, a)
    out[...] = 1 if out.size else 0  # decoded arrays are writable, like local ones


def test_array_edge_layouts():
    big_endian = np.arange(4, dtype=">i4")
    fortran = np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3))
    strided = np.arange(10, dtype=np.int16)[::3]
    for a in (big_endian, fortran, strided):
        out = roundtrip(a)
        assert out.dtype == a.dtype and out.shape == a.shape
        np.testing.assert_array_equal(out, a)


@pytest.mark.parametrize("scalar", [
    np.float32(1.5), np.float64(-2.25), np.int8(-3), np.int64(2**40), np.uint8(255),
    np.bool_(True), np.float32(np.nan)])
def test_numpy_scalars_keep_their_exact_type(scalar):
    out = roundtrip(scalar)
    assert type(out) is type(scalar)
    assert out == scalar or (np.isnan(out) and np.isnan(scalar))


def test_containers_keep_types_and_order():
    value = {
        "z": (1, (2.5, "x"), [None, True]),
        "a": {"b": [1, 2], "nested": ({"t": ()},)},
        "nan": float("nan"), "inf": float("inf"), "-inf": float("-inf"),
        "__tuple__": 1,  # looks like a tag, but is the only key of no dict here
        "only": {"__nd__": [1, 2]},  # a user dict whose single key looks like a tag
        "unicode": "héllo ✓",
    }
    out = roundtrip(value)
    assert list(out) == list(value)
    assert out["z"] == (1, (2.5, "x"), [None, True]) and type(out["z"][1]) is tuple
    assert out["a"] == {"b": [1, 2], "nested": ({"t": ()},)}
    assert math.isnan(out["nan"]) and out["inf"] == math.inf and out["-inf"] == -math.inf
    assert out["only"] == {"__nd__": [1, 2]}
    assert out["unicode"] == "héllo ✓"
    assert type(out["a"]) is dict


def test_scenario_objects_travel_as_their_json_value():
    class Scenario:
        def to_json(self):
            return {"target": [1, 2], "level": 3}

    class TextScenario:
        def to_json(self):
            return json.dumps({"start": [0, 0]})

    assert roundtrip({"scenario": Scenario()}) == {"scenario": {"target": [1, 2], "level": 3}}
    assert roundtrip(TextScenario()) == {"start": [0, 0]}


def test_sdk_scenario_roundtrip():
    agent = pytest.importorskip("orvanta_core.agent")
    scenario = agent.Scenario({"target": [3, 4], "start": (0, 1)})
    assert roundtrip(scenario) == {"target": [3, 4], "start": (0, 1)}


def test_torch_tensor_becomes_array():
    torch = pytest.importorskip("torch")
    out = roundtrip(torch.tensor([[1.0, 2.0]], requires_grad=True))
    assert out.dtype == np.float32 and out.shape == (1, 2)


def test_enum_values_are_sent_as_plain_values():
    from orvanta_core.networking.sim_status import SimStatus
    out = roundtrip({SimStatus.READY: SimStatus.STOPPED})
    assert out == {"ready": "stopped"} and type(out["ready"]) is str


@pytest.mark.parametrize("value, fragment", [
    ({1: "a"}, "key 1 is int"),
    ({"a": {(1, 2): 0}}, "key (1, 2) is tuple"),
    (np.array([1, "x"], dtype=object), "dtype object"),
    (np.zeros(2, dtype=[("a", "i4")]), "dtype"),
    ({"f": lambda: 0}, "value['f']"),
    ([object()], "value[0]"),
    ({1, 2}, "set"),
    (b"bytes", "bytes"),
])
def test_encode_refuses_what_cannot_cross(value, fragment):
    with pytest.raises(TypeError) as info:
        wire.encode(value)
    assert fragment in str(info.value)


def _nd(dtype, shape, data: bytes):
    return {"__nd__": {"dtype": dtype, "shape": shape, "data": base64.b64encode(data).decode()}}


@pytest.mark.parametrize("tree", [
    _nd("|O", [1], b"\0" * 8),           # object pointers from the peer: never
    _nd("|V8", [1], b"\0" * 8),
    _nd("<f4", [3], b"\0" * 8),          # wrong byte count
    _nd("<f4", [-1], b""),
    _nd("not-a-dtype", [1], b"\0"),
    {"__nd__": {"dtype": "<f4", "shape": [1], "data": "***"}},
    {"__np__": {"dtype": "<f8", "data": base64.b64encode(b"\0" * 4).decode()}},
    {"__tuple__": "abc"},
    {"__pickle__": "gASV"},              # unknown tags are refused, not interpreted
    {"__dict__": [1]},
])
def test_decode_refuses_malformed_or_dangerous_trees(tree):
    with pytest.raises(wire.FrameError):
        wire.decode(tree)


def _reader(data: bytes) -> asyncio.StreamReader:
    reader = asyncio.StreamReader()
    reader.feed_data(data)
    reader.feed_eof()
    return reader


def test_frames(run):
    async def go():
        frame = wire.pack({"id": 1, "op": "ping"})
        assert await wire.read_frame(_reader(frame)) == {"id": 1, "op": "ping"}
        with pytest.raises(wire.FrameTooLarge):
            await wire.read_frame(_reader(struct.pack(">I", wire.MAX_FRAME_SIZE + 1)))
        with pytest.raises(wire.FrameError):
            await wire.read_frame(_reader(struct.pack(">I", 3) + b"\xff{]"))
        with pytest.raises(asyncio.IncompleteReadError):
            await wire.read_frame(_reader(struct.pack(">I", 10) + b"{}"))
    run(go())
    with pytest.raises(wire.FrameTooLarge):
        wire.pack({"data": "x" * 100}, max_size=50)
