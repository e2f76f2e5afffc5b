"""SDK spaces.

Every class here is a gymnasium space (so RLlib's catalog, its environment
checker and its multi-agent checks accept it) with the extra operations the
skill processors need: flattening, batching, action masks and reshaping of
simulator values.

Import this module as ``import orvanta_core.spaces as orvanta_spaces``.
"""
from __future__ import annotations

import string
import sys
from collections.abc import Mapping, Sequence
from typing import Any

import gymnasium
import numpy as np

__all__ = [
    "Space",
    "Box",
    "Discrete",
    "MultiDiscrete",
    "MultiBinary",
    "Text",
    "Tuple",
    "Dict",
    "convert_to_orvanta_space",
    "describe_space",
    "from_gym",
]

_gs = gymnasium.spaces


def _is_tensor(x: Any) -> bool:
    # Only look at torch when something already imported it: a tensor cannot
    # exist otherwise, and importing torch here would cost seconds.
    torch = sys.modules.get("torch")
    return torch is not None and isinstance(x, torch.Tensor)


def _join(path: str, key: Any) -> str:
    return str(key) if not path else f"{path}.{key}"


def _label(path: str) -> str:
    return path or "value"


def _expand_any(x: Any) -> Any:
    if _is_tensor(x):
        return x.unsqueeze(0)
    if isinstance(x, Mapping):
        return {k: _expand_any(v) for k, v in x.items()}
    if isinstance(x, tuple):
        return tuple(_expand_any(v) for v in x)
    return np.expand_dims(np.asarray(x), 0)


def _unbatch_any(x: Any) -> Any:
    if isinstance(x, Mapping):
        return {k: _unbatch_any(v) for k, v in x.items()}
    if isinstance(x, tuple):
        return tuple(_unbatch_any(v) for v in x)
    if _is_tensor(x) or isinstance(x, np.ndarray):
        if x.ndim < 1:
            raise ValueError("sample has no batch dimension")
        return x[0]
    if isinstance(x, list):
        return _unbatch_any(np.asarray(x))
    raise ValueError("sample has no batch dimension")


def _one_hot(index: int, n: int, path: str, start: int = 0) -> np.ndarray:
    pos = index - start
    if not 0 <= pos < n:
        raise ValueError(
            f"flatten_sample: '{_label(path)}' value {index} is outside "
            f"[{start}, {start + n})"
        )
    out = np.zeros((n,), np.float32)
    out[pos] = 1.0
    return out


def _single_int(v: Any, path: str, what: str) -> int:
    arr = np.asarray(v).reshape(-1)
    if arr.size != 1:
        raise ValueError(f"{what}: '{_label(path)}' has {arr.size} values, space expects 1")
    return int(arr[0])


def _mask_box(width: int) -> "Box":
    return Box(0, 1, (int(width),), np.int8)


class Space(_gs.Space):
    """Base of every SDK space. Adds operations only: no constructor, no state."""

    # -- width in the flat vector ------------------------------------------------
    @property
    def size(self) -> int:
        raise NotImplementedError(f"{type(self).__name__} has no flat size")

    # -- flattening -----------------------------------------------------------------
    def flatten(self) -> "Box":
        """A new float32 Box as wide as this space's flat value."""
        self._check_flattenable("")
        return Box(-np.inf, np.inf, (self.size,), np.float32)

    def _check_flattenable(self, path: str) -> None:
        pass

    def flatten_sample(self, sample: Any) -> np.ndarray:
        """The value as a 1-D float32 array of length ``flatten().shape[0]``."""
        parts: list[np.ndarray] = []
        self._flatten_into(sample, "", parts)
        if not parts:
            return np.zeros((0,), np.float32)
        if len(parts) == 1:
            return parts[0]
        return np.concatenate(parts)

    def _flatten_into(self, value: Any, path: str, out: list) -> None:
        raise NotImplementedError(f"{type(self).__name__} cannot be flattened")

    # -- batching -------------------------------------------------------------------
    def expand_dims_of_batch(self, x: Any) -> Any:
        """``x`` with a leading batch axis of length 1 (a new object)."""
        return _expand_any(x)

    def unbatch_sample(self, x: Any) -> Any:
        """``x`` without its leading batch axis.

        Raises ``ValueError("sample has no batch dimension")`` for a 0-d value.
        """
        return _unbatch_any(x)

    # -- action masks -----------------------------------------------------------------
    def get_action_mask_space(self) -> "Space":
        """The space of action masks for this action space (a new object)."""
        raise ValueError(f"{type(self).__name__} action spaces take no action mask")

    def get_no_action_mask(self) -> Any:
        """A new all-ones int8 mask of the mask shape."""
        return _ones_of(self.get_action_mask_space())

    def has_only_discrete_subspaces(self) -> bool:
        return False

    # -- simulator values -------------------------------------------------------------
    def reshape(self, values: Any) -> Any:
        """Simulator values brought into this space's shapes and dtypes."""
        return self._reshape(values, "")

    def _reshape(self, values: Any, path: str) -> Any:
        return values


def _uniform(bound: np.ndarray):
    """The one value every element of `bound` has, or None."""
    flat = bound.reshape(-1)
    if flat.size and (flat == flat[0]).all():
        return flat[0]
    return None


def _ones_of(mask_space: Space) -> Any:
    if isinstance(mask_space, Dict):
        return {k: _ones_of(s) for k, s in mask_space.spaces.items()}
    if isinstance(mask_space, Tuple):
        return tuple(_ones_of(s) for s in mask_space.spaces)
    return np.ones(mask_space.shape, np.int8)


class _ArraySpace(Space):
    """Spaces whose samples are arrays flattened element by element."""

    @property
    def size(self) -> int:
        # Asked on every step; the shape never changes.
        size = self.__dict__.get("_flat_size")
        if size is None:
            size = self.__dict__["_flat_size"] = int(np.prod(self.shape, dtype=np.int64))
        return size

    def _flatten_into(self, value, path, out):
        arr = np.asarray(value, np.float32).reshape(-1)
        if arr.size != self.size:
            raise ValueError(
                f"flatten_sample: '{_label(path)}' has {arr.size} values, "
                f"space expects {self.size}"
            )
        out.append(arr)

    def _reshape(self, values, path):
        if type(values) is np.ndarray and values.shape == self.shape and values.dtype == self.dtype:
            return values
        arr = np.asarray(values, self.dtype)
        if arr.size != self.size:
            raise ValueError(
                f"reshape: {_label(path)} has size {arr.size}, space expects {self.size}"
            )
        return arr.reshape(self.shape)


class Box(_ArraySpace, _gs.Box):
    def __init__(self, low, high, shape=None, dtype=np.float32, seed=None):
        _gs.Box.__init__(self, low, high, shape=shape, dtype=dtype, seed=seed)

    def contains(self, x) -> bool:
        """gymnasium's answer, in one pass over the bounds for the arrays the
        processors pass (the rest take gymnasium's own path)."""
        if type(x) is not np.ndarray or x.shape != self.shape or x.size == 0:
            return _gs.Box.contains(self, x)
        bounds = self.__dict__.get("_bounds_cache")
        if bounds is None or bounds[0] is not self.low or bounds[1] is not self.high:
            bounds = self.__dict__["_bounds_cache"] = (self.low, self.high, _uniform(self.low), _uniform(self.high), {})
        low, high, lo, hi, castable = bounds
        ok = castable.get(x.dtype)
        if ok is None:
            ok = castable[x.dtype] = bool(np.can_cast(x.dtype, self.dtype))
        if not ok:
            return False
        # A NaN compares false either way, so it is outside, as in gymnasium.
        if lo is not None and hi is not None:
            return bool(x.min() >= lo and x.max() <= hi)
        return bool((x >= low).all() and (x <= high).all())

    def get_action_mask_space(self):
        # PPO's diagonal Gaussian takes a mean and a log-std per dimension.
        return _mask_box(2 * self.size)


class Discrete(Space, _gs.Discrete):
    def __init__(self, n, seed=None, start=0):
        _gs.Discrete.__init__(self, n, seed=seed, start=start)

    @property
    def size(self) -> int:
        return int(self.n)

    def _flatten_into(self, value, path, out):
        out.append(
            _one_hot(_single_int(value, path, "flatten_sample"), int(self.n), path, int(self.start))
        )

    def get_action_mask_space(self):
        return _mask_box(self.n)

    def has_only_discrete_subspaces(self):
        return True

    def _reshape(self, values, path):
        arr = np.asarray(values).reshape(-1)
        if arr.size == 0:
            raise ValueError(f"reshape: {_label(path)} has size 0, space expects 1")
        return np.int64(arr[0])


class MultiDiscrete(Space, _gs.MultiDiscrete):
    def __init__(self, nvec, dtype=np.int64, seed=None):
        _gs.MultiDiscrete.__init__(self, nvec, dtype=dtype, seed=seed)

    @property
    def size(self) -> int:
        return int(np.sum(self.nvec))

    def __getitem__(self, index):
        nvec = self.nvec[index]
        if nvec.ndim == 0:
            sub = Discrete(int(nvec))
        else:
            sub = MultiDiscrete(nvec, self.dtype)
        sub.np_random.bit_generator.state = self.np_random.bit_generator.state
        return sub

    def _flatten_into(self, value, path, out):
        arr = np.asarray(value).reshape(-1)
        nvec = self.nvec.reshape(-1)
        if arr.size != nvec.size:
            raise ValueError(
                f"flatten_sample: '{_label(path)}' has {arr.size} values, "
                f"space expects {nvec.size}"
            )
        for i, (v, n) in enumerate(zip(arr, nvec)):
            out.append(_one_hot(int(v), int(n), _join(path, i)))

    def get_action_mask_space(self):
        return _mask_box(self.size)

    def has_only_discrete_subspaces(self):
        return True

    def _reshape(self, values, path):
        arr = np.asarray(values, self.dtype)
        if arr.size != self.nvec.size:
            raise ValueError(
                f"reshape: {_label(path)} has size {arr.size}, space expects {self.nvec.size}"
            )
        return arr.reshape(self.nvec.shape)


class MultiBinary(_ArraySpace, _gs.MultiBinary):
    def __init__(self, n, seed=None):
        _gs.MultiBinary.__init__(self, n, seed=seed)

    def get_action_mask_space(self):
        # RLlib's PPO has no distribution for MultiBinary actions; the mask is
        # still well defined (one element per bit).
        return _mask_box(self.size)

    def has_only_discrete_subspaces(self):
        return True


class Text(Space, _gs.Text):
    def __init__(self, max_length, *, min_length=0, charset=string.printable, seed=None):
        _gs.Text.__init__(self, max_length, min_length=min_length, charset=charset, seed=seed)

    @property
    def size(self) -> int:
        return int(self.max_length)

    def _check_flattenable(self, path):
        raise ValueError(f"cannot flatten Text entry '{_label(path)}' into the observation")

    def _flatten_into(self, value, path, out):
        self._check_flattenable(path)

    def get_action_mask_space(self):
        raise ValueError("Text action spaces take no action mask")


class Tuple(Space, _gs.Tuple):
    def __init__(self, spaces, seed=None):
        subs = tuple(from_gym(s) for s in spaces)
        _gs.Tuple.__init__(self, subs, seed=seed)

    @property
    def size(self) -> int:
        return sum(s.size for s in self.spaces)

    def _check_flattenable(self, path):
        for i, s in enumerate(self.spaces):
            s._check_flattenable(_join(path, i))

    def _flatten_into(self, value, path, out):
        if len(value) != len(self.spaces):
            raise ValueError(
                f"flatten_sample: '{_label(path)}' has {len(value)} elements, "
                f"space expects {len(self.spaces)}"
            )
        for i, (s, v) in enumerate(zip(self.spaces, value)):
            s._flatten_into(v, _join(path, i), out)

    def expand_dims_of_batch(self, x):
        if isinstance(x, (tuple, list)) and len(x) == len(self.spaces):
            return tuple(s.expand_dims_of_batch(v) for s, v in zip(self.spaces, x))
        return _expand_any(x)

    def unbatch_sample(self, x):
        if isinstance(x, (tuple, list)) and len(x) == len(self.spaces):
            return tuple(s.unbatch_sample(v) for s, v in zip(self.spaces, x))
        return _unbatch_any(x)

    def get_action_mask_space(self):
        return Tuple([s.get_action_mask_space() for s in self.spaces])

    def has_only_discrete_subspaces(self):
        return all(s.has_only_discrete_subspaces() for s in self.spaces)

    def _reshape(self, values, path):
        values = tuple(values)
        if len(values) != len(self.spaces):
            raise ValueError(
                f"reshape: {_label(path)} has {len(values)} elements, "
                f"space expects {len(self.spaces)}"
            )
        return tuple(s._reshape(v, _join(path, i)) for i, (s, v) in enumerate(zip(self.spaces, values)))


class Dict(Space, _gs.Dict):
    """A dict space that keeps its keys in insertion order.

    ``key in d`` with a ``str`` tests the keys; any other value is a
    membership test of the space (gymnasium's ``contains``).
    """

    def __init__(self, spaces=None, seed=None, **spaces_kwargs):
        if spaces is None:
            items = []
        elif isinstance(spaces, Mapping):
            items = list(spaces.items())
        elif isinstance(spaces, Sequence) and not isinstance(spaces, (str, bytes)):
            items = [tuple(p) for p in spaces]
        else:
            raise TypeError(
                f"Dict spaces must be a mapping or a sequence of (key, space) pairs, "
                f"got {type(spaces).__name__}"
            )
        keys = {k for k, _ in items}
        for k, s in spaces_kwargs.items():
            if k in keys:
                raise ValueError(f"Dict space keyword '{k}' already exists in the spaces dictionary.")
            items.append((k, s))
        items = [(k, _coerce_entry(k, s)) for k, s in items]
        # A list of pairs keeps gymnasium from sorting the keys.
        _gs.Dict.__init__(self, items, seed=seed)
        self.spaces = dict(items)

    @property
    def size(self) -> int:
        return sum(s.size for s in self.spaces.values())

    def __contains__(self, x):
        if isinstance(x, str):
            return x in self.spaces
        return self.contains(x)

    def __setitem__(self, key, value):
        self.spaces[key] = _coerce_entry(key, value)

    # Views straight from the mapping: membership in keys() works for any key
    # type, not only str.
    def keys(self):
        return self.spaces.keys()

    def values(self):
        return self.spaces.values()

    def items(self):
        return self.spaces.items()

    def __eq__(self, other):
        # Order counts: it fixes the layout of flattened values and masks.
        return isinstance(other, _gs.Dict) and list(self.spaces.items()) == list(other.spaces.items())

    def sample(self, mask=None):
        if mask is not None:
            if not isinstance(mask, dict) or mask.keys() != self.spaces.keys():
                raise ValueError(
                    f"Dict.sample mask must be a dict with the keys {list(self.spaces)}, "
                    f"got {mask!r}"
                )
            return {k: s.sample(mask[k]) for k, s in self.spaces.items()}
        return {k: s.sample() for k, s in self.spaces.items()}

    # -- flattening -----------------------------------------------------------------
    def _check_flattenable(self, path):
        for k, s in self.spaces.items():
            s._check_flattenable(_join(path, k))

    def _flatten_into(self, value, path, out):
        for k, s in self.spaces.items():
            try:
                v = value[k]
            except KeyError:
                raise KeyError(f"flatten_sample: sample has no entry '{_join(path, k)}'") from None
            s._flatten_into(v, _join(path, k), out)

    # -- batching -------------------------------------------------------------------
    def expand_dims_of_batch(self, x):
        if isinstance(x, Mapping):
            return {
                k: (self.spaces[k].expand_dims_of_batch(v) if k in self.spaces else _expand_any(v))
                for k, v in x.items()
            }
        return _expand_any(x)

    def unbatch_sample(self, x):
        if isinstance(x, Mapping):
            return {
                k: (self.spaces[k].unbatch_sample(v) if k in self.spaces else _unbatch_any(v))
                for k, v in x.items()
            }
        return _unbatch_any(x)

    # -- masks ------------------------------------------------------------------------
    def get_action_mask_space(self):
        return Dict([(k, s.get_action_mask_space()) for k, s in self.spaces.items()])

    def has_only_discrete_subspaces(self):
        return all(s.has_only_discrete_subspaces() for s in self.spaces.values())

    # -- simulator values -------------------------------------------------------------
    def _reshape(self, values, path):
        if not isinstance(values, Mapping):
            raise TypeError(
                f"reshape: {_label(path)} must be a mapping, got {type(values).__name__}"
            )
        out = {}
        for k, s in self.spaces.items():
            if k in values:
                out[k] = s._reshape(values[k], _join(path, k))
        # Unknown keys stay: the range check then fails and ends the episode.
        for k, v in values.items():
            if k not in self.spaces:
                out[k] = v
        return out

    # -- simulator sensor space ---------------------------------------------------------
    def convert_to_orvanta_space(self, sensors) -> "Dict":
        """A new Dict ``{sensor.name: space of its data point}`` in sensor order."""
        out = Dict()
        for s in sensors:
            key = getattr(s, "source", None) or s.name
            if key not in self.spaces:
                raise KeyError(
                    f"simulator sensor space has no data point '{key}' for sensor '{s.name}'"
                )
            out.spaces[s.name] = self.spaces[key]
        return out

    def get_sample_as_orvanta_sensors(self, values, sensors) -> dict:
        """A new plain dict ``{sensor.name: values[source]}``; values are not copied."""
        return {s.name: values[getattr(s, "source", None) or s.name] for s in sensors}


def _coerce_entry(key, space):
    if not isinstance(space, _gs.Space):
        raise TypeError(
            f"Dict space entry '{key}' must be a space, got {type(space).__name__}"
        )
    return from_gym(space)


# ---------------------------------------------------------------------------
# conversions
# ---------------------------------------------------------------------------

def from_gym(space) -> Space:
    """The SDK equivalent of a gymnasium space (recursively); SDK spaces pass as they are."""
    if isinstance(space, Space):
        return space
    if isinstance(space, _gs.Box):
        return Box(space.low, space.high, space.shape, space.dtype)
    if isinstance(space, _gs.Discrete):
        return Discrete(int(space.n), start=int(space.start))
    if isinstance(space, _gs.MultiDiscrete):
        return MultiDiscrete(space.nvec, space.dtype)
    if isinstance(space, _gs.MultiBinary):
        return MultiBinary(space.n)
    if isinstance(space, _gs.Text):
        return Text(space.max_length, min_length=space.min_length, charset=space.character_set)
    if isinstance(space, _gs.Tuple):
        return Tuple(space.spaces)
    if isinstance(space, _gs.Dict):
        return Dict(list(space.spaces.items()))
    raise TypeError(f"cannot convert {type(space).__name__} to an SDK space: {space!r}")


def _bound(arr: np.ndarray):
    flat = arr.reshape(-1)
    if flat.size and np.all(flat == flat[0]):
        return flat[0].item()
    return arr.tolist()


def describe_space(space) -> dict:
    """A JSON-ready description of a space (the inverse of ``convert_to_orvanta_space``)."""
    space = from_gym(space)
    if isinstance(space, Box):
        return {
            "type": "box",
            "low": _bound(space.low),
            "high": _bound(space.high),
            "shape": list(space.shape),
            "dtype": space.dtype.name,
        }
    if isinstance(space, Discrete):
        return {"type": "discrete", "n": int(space.n), "start": int(space.start)}
    if isinstance(space, MultiDiscrete):
        return {"type": "multi_discrete", "nvec": space.nvec.tolist(), "dtype": space.dtype.name}
    if isinstance(space, MultiBinary):
        n = space.n
        return {"type": "multi_binary", "n": int(n) if np.ndim(n) == 0 else list(n)}
    if isinstance(space, Text):
        return {"type": "text", "max_length": int(space.max_length), "min_length": int(space.min_length)}
    if isinstance(space, Tuple):
        return {"type": "tuple", "spaces": [describe_space(s) for s in space.spaces]}
    if isinstance(space, Dict):
        return {"type": "dict", "spaces": [[k, describe_space(s)] for k, s in space.spaces.items()]}
    raise TypeError(f"cannot describe {type(space).__name__}")


def _require(desc: Mapping, field: str):
    try:
        return desc[field]
    except KeyError:
        raise ValueError(
            f"space description of type '{desc.get('type')}' has no field '{field}': {desc!r}"
        ) from None


def convert_to_orvanta_space(description) -> Space:
    """An SDK space from a space description; gymnasium/SDK spaces are converted as they are."""
    if isinstance(description, _gs.Space):
        return from_gym(description)
    if not isinstance(description, Mapping):
        raise TypeError(
            f"space description must be a mapping or a space, got {type(description).__name__}"
        )
    kind = description.get("type")
    if kind == "box":
        dtype = np.dtype(description.get("dtype", "float32"))
        shape = tuple(int(d) for d in _require(description, "shape"))
        low = np.asarray(_require(description, "low"), dtype=np.float64)
        high = np.asarray(_require(description, "high"), dtype=np.float64)
        low, high = low.astype(dtype), high.astype(dtype)
        if low.ndim == 0:
            low = low.item()
        if high.ndim == 0:
            high = high.item()
        return Box(low, high, shape, dtype)
    if kind == "discrete":
        return Discrete(int(_require(description, "n")), start=int(description.get("start", 0)))
    if kind == "multi_discrete":
        return MultiDiscrete(
            np.asarray(_require(description, "nvec")), np.dtype(description.get("dtype", "int64"))
        )
    if kind == "multi_binary":
        n = _require(description, "n")
        return MultiBinary(n if isinstance(n, int) else list(n))
    if kind == "text":
        return Text(
            int(_require(description, "max_length")),
            min_length=int(description.get("min_length", 0)),
        )
    if kind == "tuple":
        return Tuple([convert_to_orvanta_space(d) for d in _require(description, "spaces")])
    if kind == "dict":
        entries = _require(description, "spaces")
        pairs = entries.items() if isinstance(entries, Mapping) else entries
        return Dict([(k, convert_to_orvanta_space(d)) for k, d in pairs])
    raise ValueError(f"unknown space description type {kind!r}: {description!r}")
