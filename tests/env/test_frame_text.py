"""The text an end-of-episode record carries for a frame: byte for byte
NumPy's `array2string(frame, separator=",")`, laid out natively for bool and
integer arrays under the default print options, by NumPy for everything else."""
import re

import numpy as np
import pytest

from orvanta_train.env.arena import frame_text

RNG_SEED = 20261214


def numpy_text(x):
    return np.array2string(x, separator=",")


@pytest.fixture
def numpy_layouts(monkeypatch):
    """Counts how often NumPy's own layout runs (it does for every array it formats)."""
    arrayprint = np.core.arrayprint
    real = arrayprint._formatArray
    calls = []

    def spy(*args, **kwargs):
        calls.append(args[0].shape)
        return real(*args, **kwargs)

    monkeypatch.setattr(arrayprint, "_formatArray", spy)
    return calls


def rand(shape, dtype=np.uint8, low=None, high=None):
    rng = np.random.default_rng(RNG_SEED)
    if dtype == np.bool_:
        return rng.random(shape) < 0.5
    info = np.iinfo(dtype)
    low = info.min if low is None else low
    high = info.max if high is None else high
    return rng.integers(low, high, size=shape, dtype=dtype, endpoint=True)


def unaligned_int32(n):
    buf = np.arange(4 * n + 1, dtype=np.uint8).tobytes()
    x = np.frombuffer(buf, dtype=np.int32, count=n, offset=1)
    assert not x.flags.aligned
    return x


def widest_in_the_middle():
    # Summarised: the width comes from the shown corners, not the hidden middle.
    x = np.arange(2000, dtype=np.int64)
    x[1000] = -10**15
    return x


FAST = {
    "1d-short": lambda: np.arange(5, dtype=np.uint8),
    "1d-single": lambda: np.array([7], dtype=np.int32),
    "1d-wraps": lambda: np.arange(100, dtype=np.int64),
    "1d-summarised": lambda: np.arange(5000, dtype=np.int32),
    "2d-wide-rows": lambda: rand((4, 40), np.int16, -1000, 1000),
    "2d-one-wide-word-per-line": lambda: rand((3, 5), np.int64),
    "frame-64x64x3": lambda: rand((64, 64, 3)),
    "4d-small": lambda: rand((2, 3, 4, 5), np.int32, -50, 50),
    "4d-summarised": lambda: rand((8, 8, 8, 3)),
    "6d": lambda: rand((2, 1, 3, 2, 1, 2), np.int8),
    # So deep that one word passes the line width: it must not wrap away from "[".
    "32d-wide-words": lambda: np.array([np.iinfo(np.int64).min, 1, 2]).reshape((1,) * 31 + (3,)),
    "1xN": lambda: rand((1, 30)),
    "1xN-summarised": lambda: rand((1, 2000)),
    "Nx1": lambda: rand((30, 1)),
    "Nx1-summarised": lambda: rand((2000, 1)),
    "size-999": lambda: np.arange(999, dtype=np.int16),
    "size-1000": lambda: np.arange(1000, dtype=np.int16).reshape(10, 100),
    "size-1001": lambda: np.arange(1001, dtype=np.int16),
    "size-1001-2d": lambda: np.arange(1001, dtype=np.int16).reshape(11, 91),
    "axis-of-6-kept": lambda: rand((6, 200)),
    "axis-of-7-summarised": lambda: rand((7, 200)),
    "axes-6-and-7": lambda: rand((6, 7, 30)),
    "bool": lambda: rand((5, 5), np.bool_),
    "bool-wraps": lambda: rand((40,), np.bool_),
    "bool-summarised": lambda: rand((40, 40), np.bool_),
    "int8-negative": lambda: np.arange(-128, 128, dtype=np.int8).reshape(16, 16),
    "int8-all-negative": lambda: np.array([-1, -100, -5], dtype=np.int8),
    "int64-extremes": lambda: np.array([np.iinfo(np.int64).min, 0, np.iinfo(np.int64).max]),
    "uint64-max": lambda: np.array([[0, 2**64 - 1], [1, 2**63]], dtype=np.uint64),
    "uint16": lambda: rand((3, 30), np.uint16),
    "uint32": lambda: rand((1200,), np.uint32),
    "widest-hidden": widest_in_the_middle,
    "transposed": lambda: rand((64, 64, 3)).transpose(2, 0, 1),
    "transposed-2d": lambda: rand((5, 40), np.int32, -9, 9).T,
    "stepped": lambda: rand((64, 64, 3))[::2, ::-3, 1:],
    "reversed-summarised": lambda: np.arange(3000, dtype=np.int64)[::-1],
    "fortran": lambda: np.asfortranarray(rand((20, 60), np.int16)),
    "broadcast-zero-strides": lambda: np.broadcast_to(np.arange(4, dtype=np.uint8), (300, 4)),
    "unaligned": lambda: unaligned_int32(50),
}


@pytest.mark.parametrize("make", FAST.values(), ids=FAST.keys())
def test_text_is_numpys_without_numpy(make, numpy_layouts):
    x = make()
    text = frame_text(x)
    assert numpy_layouts == []  # laid out natively
    assert type(text) is str
    assert text == numpy_text(x)


def test_random_frames_match_numpy():
    rng = np.random.default_rng(RNG_SEED)
    dtypes = [np.bool_, np.uint8, np.int8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]
    for _ in range(400):
        ndim = int(rng.integers(1, 5))
        shape = tuple(int(n) for n in rng.integers(1, 12 if ndim > 2 else 60, size=ndim))
        dtype = dtypes[rng.integers(len(dtypes))]
        if dtype == np.bool_:
            x = rng.random(shape) < 0.5
        else:
            info = np.iinfo(dtype)
            span = int(rng.choice([9, 999, 2**40, info.max]))
            x = rng.integers(max(info.min, -span), min(info.max, span), size=shape, dtype=dtype, endpoint=True)
        if x.ndim > 1 and rng.random() < 0.3:
            x = x.T
        if rng.random() < 0.3:
            x = x[..., ::2]
        assert frame_text(x) == numpy_text(x), (x.shape, x.dtype)


class Sub(np.ndarray):
    pass


FALLBACK = {
    "float": lambda: rand((64, 64, 3)).astype(np.float32),
    "complex": lambda: np.array([1 + 2j, 3.5]),
    "strings": lambda: np.array(["a", "bc"]),
    "object": lambda: np.array([1, "x", None], dtype=object),
    "structured": lambda: np.zeros(3, dtype=[("a", np.int32), ("b", np.uint8)]),
    "datetime": lambda: np.array(["2026-12-14"], dtype="datetime64[D]"),
    "timedelta": lambda: np.array([1, 2], dtype="timedelta64[s]"),
    "0-d": lambda: np.array(5, dtype=np.int64),
    "big-endian": lambda: np.arange(30, dtype=">i4"),
    "subclass": lambda: np.arange(6, dtype=np.uint8).view(Sub),
}


@pytest.mark.parametrize("make", FALLBACK.values(), ids=FALLBACK.keys())
def test_other_arrays_get_numpys_text(make, numpy_layouts):
    x = make()
    assert frame_text(x) == numpy_text(x)
    assert numpy_layouts  # NumPy formatted it


def test_empty_array_gets_numpys_text():
    x = np.zeros((0, 3), dtype=np.uint8)
    assert frame_text(x) == numpy_text(x) == "[]"


def options_id(options):
    """The options as written, a function by its name: its address differs from
    one test process to the next, and side-by-side workers must agree on ids."""
    return re.sub(r"<function (\S+) at 0x[0-9a-f]+>", r"\1", repr(options))


@pytest.mark.parametrize("options", [
    {"threshold": 10},
    {"threshold": 1000.0},
    {"edgeitems": 1},
    {"linewidth": 20},
    {"formatter": {"int": hex}},
    {"formatter": {"bool": lambda b: "T" if b else "F"}},
    {"legacy": "1.13"},
    {"sign": "+"},
    {"precision": 3},
], ids=options_id)
@pytest.mark.parametrize("dtype", [np.int16, np.bool_])
def test_changed_print_options_get_numpys_text(options, dtype, numpy_layouts):
    x = rand((30, 50), dtype, -300, 300) if dtype != np.bool_ else rand((30, 50), dtype)
    with np.printoptions(**options):
        text = frame_text(x)
        assert numpy_layouts
        assert text == numpy_text(x)
    numpy_layouts.clear()
    # Back to the defaults, back to the native layout.
    text = frame_text(x)
    assert numpy_layouts == []
    assert text == numpy_text(x)


@pytest.mark.parametrize("frame", ["[[1, 2]]", None, [1, 2], b"\x00"], ids=repr)
def test_other_frames_go_as_they_are(frame):
    assert frame_text(frame) is frame
