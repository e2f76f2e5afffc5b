"""Wire format of the ``tcp-json`` simulator protocol (version 1).

A frame is a 4-byte unsigned big-endian length followed by that many bytes of
UTF-8 JSON. Values that JSON cannot carry (tuples, NumPy arrays and scalars,
tensors, scenarios) are tagged objects with one ``"__tag__"`` key; see
``encode``. Decoding only ever builds plain containers, numbers, strings and
NumPy arrays/scalars of plain (non-object) dtypes: nothing on the wire can
name a class or a callable, so a peer cannot make the other side run code.
"""

from __future__ import annotations

import asyncio
import binascii
import json
import math
import struct
import sys
from typing import Any, Optional

import numpy as np

__all__ = [
    "PROTOCOL",
    "VERSION",
    "MAX_FRAME_SIZE",
    "MAX_REQUEST_SIZE",
    "MAX_REPLY_SIZE",
    "MAX_ELEMENTS",
    "MAX_REQUEST_ELEMENTS",
    "FrameError",
    "FrameTooLarge",
    "LIMIT_SETTINGS",
    "over_limit",
    "encode",
    "decode",
    "dumps",
    "loads",
    "pack",
    "read_frame",
    "write_frame",
]

PROTOCOL = "tcp-json"
VERSION = 1
#: Largest frame body the protocol allows (256 MiB): no setting raises a
#: limit past it.
MAX_FRAME_SIZE = 256 * 1024 * 1024
#: Default limits of each direction (``orvanta_core.settings`` reads the
#: settings that raise them). Requests carry actions, scenarios and the
#: simulator's configuration, usually small; replies carry observations and
#: frames: room for a 4K RGBA frame in base64.
MAX_REQUEST_SIZE = 4 * 1024 * 1024
MAX_REPLY_SIZE = 64 * 1024 * 1024
#: Most JSON values (containers and items) one reply, or one request, may
#: hold. JSON makes an object of some 50 bytes from 3 bytes of ``[],``: the
#: count bounds what a frame costs its reader before it is parsed. Arrays
#: cross as base64 and count as one value.
MAX_ELEMENTS = 2 ** 21
MAX_REQUEST_ELEMENTS = 2 ** 18
#: The setting that raises each limit, by direction and unit.
LIMIT_SETTINGS = {
    ("request", "bytes"): "ORVANTA_SIM_MAX_REQUEST_BYTES",
    ("request", "JSON values"): "ORVANTA_SIM_MAX_REQUEST_VALUES",
    ("reply", "bytes"): "ORVANTA_SIM_MAX_REPLY_BYTES",
    ("reply", "JSON values"): "ORVANTA_SIM_MAX_REPLY_VALUES",
}
#: What makes a request or a reply large, by op, as a refusal names it.
REQUEST_CONTENT = {"hello": "env.init", "set_scenario": "the scenario", "step": "the action"}
REPLY_CONTENT = {"reset": "the observation of a reset", "step": "the observation of a step",
                 "get_render": "the frame", "get_render_text": "the frame"}
#: Most dimensions of an array on the wire (NumPy's own limit).
MAX_NDIM = 32

_HEADER = struct.Struct(">I")

TAG_TUPLE = "__tuple__"
TAG_ND = "__nd__"
TAG_NP = "__np__"
TAG_SCENARIO = "__scenario__"
TAG_DICT = "__dict__"
_TAGS = frozenset({TAG_TUPLE, TAG_ND, TAG_NP, TAG_SCENARIO, TAG_DICT})


def _tag_like(key: str) -> bool:
    # A user dict whose one key has this shape would read back as a tag: wrap it.
    return len(key) > 4 and key[:2] == "__" and key[-2:] == "__"


# Array kinds that are plain bytes: bool, ints, floats, complex, timedelta,
# datetime, fixed-width byte and unicode strings. Object ("O") arrays hold
# pointers and void ("V") arrays may hold objects: neither crosses the wire.
_PLAIN_KINDS = frozenset("biufcmMSU")
_MAX_DEPTH = 256


class FrameError(ValueError):
    """A frame or message that does not follow the protocol."""


class FrameTooLarge(FrameError):
    """A frame over a limit: ``size`` of them against ``limit``, in ``unit``
    ("bytes", or "JSON values" for a frame read whole). A frame whose header
    announced too many bytes leaves the stream out of step."""

    def __init__(self, message: str, size: int = 0, limit: int = 0, unit: str = "bytes") -> None:
        super().__init__(message)
        self.size, self.limit, self.unit = size, limit, unit

    def __reduce__(self):
        return (type(self), (str(self), self.size, self.limit, self.unit))


# --------------------------------------------------------------------------- encode


class _Refused(Exception):
    """Raised inside the encoder; containers add their key while it unwinds,
    so the happy path builds no path objects."""

    def __init__(self, reason: str) -> None:
        self.reason = reason
        self.path: list = []


def _path_text(path) -> str:
    return "value" + "".join(f"[{p!r}]" for p in path)


def _check_dtype(dtype: np.dtype, what: str) -> None:
    if dtype.kind not in _PLAIN_KINDS or dtype.fields is not None:
        raise _Refused(f"{what} of dtype {dtype}: only bool, numeric, datetime and "
                       "fixed-width string dtypes cross the wire")


def _b64(data: bytes) -> str:
    return binascii.b2a_base64(data, newline=False).decode("ascii")


_SCALARS = frozenset({type(None), bool, int, float, str})


def _encode(v: Any, depth: int) -> Any:
    t = type(v)
    if t in _SCALARS:
        return v
    if depth > _MAX_DEPTH:
        raise _Refused(f"nesting deeper than {_MAX_DEPTH}")
    if t is dict:
        return _encode_dict(v, depth)
    if t is list:
        return _encode_items(v, depth)
    if t is tuple:
        return {TAG_TUPLE: _encode_items(v, depth)}
    if t is np.ndarray:
        _check_dtype(v.dtype, "array")
        return {TAG_ND: {"dtype": v.dtype.str, "shape": list(v.shape),
                         "data": _b64(v.tobytes(order="C"))}}
    if isinstance(v, np.generic):
        _check_dtype(v.dtype, "NumPy scalar")
        return {TAG_NP: {"dtype": v.dtype.str, "data": _b64(v.tobytes())}}
    # Subclasses of the JSON scalars (enum members such as StrEnum/IntEnum;
    # bool is final): their plain value.
    if isinstance(v, str):
        return str.__str__(v)
    if isinstance(v, int):
        return int(v)
    if isinstance(v, float):
        return float(v)
    torch = sys.modules.get("torch")
    if torch is not None and isinstance(v, torch.Tensor):
        return _encode(v.detach().cpu().numpy(), depth)
    if isinstance(v, np.ndarray):  # ndarray subclasses (e.g. np.matrix): as plain arrays
        return _encode(np.asarray(v), depth)
    to_json = getattr(v, "to_json", None)
    if callable(to_json) and not isinstance(v, type):
        value = to_json()
        if isinstance(value, (str, bytes)):
            value = json.loads(value)
        return {TAG_SCENARIO: _encode(value, depth + 1)}
    if isinstance(v, dict):
        return _encode_dict(v, depth)
    raise _Refused(f"type {t.__module__}.{t.__qualname__} is not supported")


def _encode_items(items, depth: int) -> list:
    out = []
    append = out.append
    for i, x in enumerate(items):
        if type(x) in _SCALARS:
            append(x)
            continue
        try:
            append(_encode(x, depth + 1))
        except _Refused as err:
            err.path.append(i)
            raise
    return out


def _encode_dict(v: dict, depth: int) -> dict:
    out = {}
    for k, x in v.items():
        if type(k) is not str:
            if isinstance(k, str):  # StrEnum keys: their value
                k = str.__str__(k)
            else:
                raise _Refused(f"dict key {k!r} is {type(k).__name__}, "
                               "only str keys cross the wire")
        if type(x) in _SCALARS:
            out[k] = x
            continue
        try:
            out[k] = _encode(x, depth + 1)
        except _Refused as err:
            err.path.append(k)
            raise
    if len(out) == 1 and _tag_like(next(iter(out))):
        return {TAG_DICT: out}
    return out


def encode(value: Any) -> Any:
    """``value`` as a tree of JSON values (see the module docstring).

    Raises ``TypeError`` naming the path and type of the first value that
    cannot be sent (dicts with non-str keys, object arrays, other objects).
    """
    try:
        return _encode(value, 0)
    except _Refused as err:
        raise TypeError(f"cannot encode {_path_text(reversed(err.path))} for the simulator "
                        f"protocol: {err.reason}") from None


# --------------------------------------------------------------------------- decode


def _decode_bytes(text: Any, what: str) -> bytes:
    if not isinstance(text, str):
        raise FrameError(f"{what}: data must be base64 text, got {type(text).__name__}")
    try:
        return binascii.a2b_base64(text, strict_mode=True)
    except (binascii.Error, ValueError) as err:
        raise FrameError(f"{what}: invalid base64 data ({err})") from None


def _decode_dtype(text: Any, what: str) -> np.dtype:
    if not isinstance(text, str) or len(text) > 32:
        raise FrameError(f"{what}: dtype must be a short text, got {text!r}")
    try:
        dtype = np.dtype(text)
    except (TypeError, ValueError):
        raise FrameError(f"{what}: unknown dtype {text!r}") from None
    if dtype.kind not in _PLAIN_KINDS or dtype.fields is not None or dtype.itemsize <= 0:
        # A size <= 0: no element of it exists (NumPy wraps sizes past 2 GiB to negative).
        raise FrameError(f"{what}: dtype {text!r} is not allowed on the wire")
    return dtype


def _decode_nd(spec: Any) -> np.ndarray:
    if type(spec) is not dict or len(spec) != 3 or not ("dtype" in spec and "shape" in spec
                                                          and "data" in spec):
        raise FrameError("array: expected the keys 'dtype', 'shape' and 'data'")
    dtype = _decode_dtype(spec["dtype"], "array")
    shape = spec["shape"]
    if not isinstance(shape, list) or not all(type(n) is int and n >= 0 for n in shape):
        raise FrameError(f"array: shape must be a list of non-negative ints, got {shape!r:.200}")
    if len(shape) > MAX_NDIM:
        raise FrameError(f"array: {len(shape)} dimensions, more than the {MAX_NDIM} an array can have")
    raw = _decode_bytes(spec["data"], "array")
    count = math.prod(shape)
    if len(raw) != count * dtype.itemsize:
        raise FrameError(f"array: {len(raw)} bytes of data for shape {tuple(shape)!r:.200} "
                         f"of {dtype} ({count * dtype.itemsize} expected)")
    try:
        # bytearray: the result owns writable memory, like any array built locally.
        return np.frombuffer(bytearray(raw), dtype=dtype, count=count).reshape(shape)
    except ValueError as err:  # an empty array whose other dimensions are too big
        raise FrameError(f"array: shape {tuple(shape)!r:.200} cannot be made: {err}") from None


def _decode_np(spec: Any) -> np.generic:
    if type(spec) is not dict or len(spec) != 2 or not ("dtype" in spec and "data" in spec):
        raise FrameError("NumPy scalar: expected the keys 'dtype' and 'data'")
    dtype = _decode_dtype(spec["dtype"], "NumPy scalar")
    raw = _decode_bytes(spec["data"], "NumPy scalar")
    if len(raw) != dtype.itemsize:
        raise FrameError(f"NumPy scalar: {len(raw)} bytes for {dtype} ({dtype.itemsize} expected)")
    return np.frombuffer(raw, dtype=dtype, count=1)[0]


def _decode(v: Any, depth: int) -> Any:
    t = type(v)
    if t is not list and t is not dict:
        return v
    if depth > _MAX_DEPTH:
        raise FrameError(f"message nested deeper than {_MAX_DEPTH}")
    if t is list:
        return [x if type(x) in _SCALARS else _decode(x, depth + 1) for x in v]
    if len(v) == 1:
        key = next(iter(v))
        if _tag_like(key):
            inner = v[key]
            if key == TAG_ND:
                return _decode_nd(inner)
            if key == TAG_TUPLE:
                if type(inner) is not list:
                    raise FrameError("tuple: expected a list")
                return tuple([x if type(x) in _SCALARS else _decode(x, depth + 1) for x in inner])
            if key == TAG_NP:
                return _decode_np(inner)
            if key == TAG_SCENARIO:
                return _decode(inner, depth + 1)
            if key == TAG_DICT:
                if type(inner) is not dict:
                    raise FrameError("wrapped dict: expected an object")
                return {k: x if type(x) in _SCALARS else _decode(x, depth + 1)
                        for k, x in inner.items()}
            raise FrameError(f"unknown tag {key!r}")
    return {k: x if type(x) in _SCALARS else _decode(x, depth + 1) for k, x in v.items()}


def decode(tree: Any) -> Any:
    """The inverse of ``encode``. Raises ``FrameError`` on malformed input."""
    return _decode(tree, 0)


# --------------------------------------------------------------------------- frames


def _no_default(o: Any) -> Any:
    raise TypeError(f"not an encoded message: {type(o).__name__}")


# One C encoder for the process (json.dumps would build one per call). ASCII
# escapes: any str, lone surrogates included, encodes. No circular check: the
# tree comes from ``encode``, which builds it fresh and bounds its depth.
_c_make_encoder = getattr(json.encoder, "c_make_encoder", None)
if _c_make_encoder is not None:
    _c_iterencode = _c_make_encoder(None, _no_default, json.encoder.encode_basestring_ascii,
                                    None, ":", ",", False, False, True)

    def _json_encode(message: Any) -> str:
        return "".join(_c_iterencode(message, 0))
else:  # pragma: no cover - CPython always has the C accelerator
    _json_encode = json.JSONEncoder(allow_nan=True, separators=(",", ":"),
                                    default=_no_default).encode
_json_decode = json.JSONDecoder().decode


def dumps(message: Any) -> bytes:
    """JSON bytes of an already encoded message."""
    return _json_encode(message).encode("utf-8")


def count_elements(body: bytes) -> int:
    """An upper bound on the JSON values in ``body`` beyond the first: every
    value but the first of a container follows a comma, and every container
    opens with a bracket (those inside strings count too)."""
    return body.count(b",") + body.count(b"[") + body.count(b"{")


def _too_many_values(body: bytes, max_elements: int) -> Optional[FrameTooLarge]:
    if len(body) <= max_elements:  # each value past the first takes a byte at least
        return None
    count = count_elements(body)
    if count <= max_elements:
        return None
    return FrameTooLarge(f"frame of {len(body)} bytes holds more than {max_elements} JSON values "
                         f"({count} counted)", count, max_elements, "JSON values")


def loads(body: bytes, max_elements: Optional[int] = None) -> Any:
    """The JSON value of a frame body; ``FrameError`` if it is not valid UTF-8
    JSON, ``FrameTooLarge`` if it holds more than ``max_elements`` values
    (default ``MAX_ELEMENTS``), counted before anything is built."""
    too_many = _too_many_values(body, MAX_ELEMENTS if max_elements is None else max_elements)
    if too_many is not None:
        raise too_many
    try:
        return _json_decode(body.decode("utf-8"))
    except RecursionError:
        raise FrameError("frame nested too deeply to parse") from None
    except ValueError as err:
        # ValueError: bad UTF-8, bad JSON, or an integer over the interpreter's digit limit.
        raise FrameError(f"frame is not valid UTF-8 JSON: {err}") from None


def _too_large(size: int, max_size: int) -> FrameTooLarge:
    return FrameTooLarge(f"frame of {size} bytes exceeds the limit of {max_size} bytes", size, max_size)


def over_limit(err: "FrameTooLarge", direction: str, what: str) -> str:
    """The refusal of ``what`` (see ``REQUEST_CONTENT``), whose ``direction``
    ("request" or "reply") went over a limit: its size, the limit and the
    setting that raises it."""
    return (f"{what} is too large for the {direction} limit: {err.size} {err.unit}, over the limit of "
            f"{err.limit} {err.unit} (the setting {LIMIT_SETTINGS[direction, err.unit]} raises it)")


def pack(message: Any, max_size: Optional[int] = None, max_elements: Optional[int] = None) -> bytes:
    """A complete frame (header and body) for an encoded message;
    ``FrameTooLarge`` when its body is over ``max_size`` bytes (default
    ``MAX_FRAME_SIZE``) or, given ``max_elements``, holds more JSON values."""
    if max_size is None:
        max_size = MAX_FRAME_SIZE
    body = dumps(message)
    if len(body) > max_size:
        raise _too_large(len(body), max_size)
    if max_elements is not None:
        too_many = _too_many_values(body, max_elements)
        if too_many is not None:
            raise too_many
    return _HEADER.pack(len(body)) + body


async def read_frame(reader: asyncio.StreamReader, max_size: Optional[int] = None,
                     max_elements: Optional[int] = None) -> Any:
    """Read one frame and return its JSON value (not yet ``decode``d).

    Raises ``asyncio.IncompleteReadError`` when the stream ends (at a frame
    boundary its ``partial`` is empty), ``FrameTooLarge`` for an oversized
    frame (the stream is then out of step and must be closed) and
    ``FrameError`` for a body that is not JSON (``FrameTooLarge`` for one
    that holds too many values; the stream is in step after it).
    """
    if max_size is None:
        max_size = MAX_FRAME_SIZE
    header = await reader.readexactly(4)
    (size,) = _HEADER.unpack(header)
    if size > max_size:
        raise _too_large(size, max_size)
    return loads(await reader.readexactly(size), max_elements)


async def write_frame(writer: asyncio.StreamWriter, message: Any,
                      max_size: Optional[int] = None) -> None:
    """Write one frame holding an encoded message, and drain."""
    writer.write(pack(message, max_size))
    await writer.drain()
