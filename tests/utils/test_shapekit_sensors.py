"""Enriched sensor spaces, space inference, the per-step sensor mapping, the
filters and the array/tensor conversions of shapekit."""
import asyncio
import collections
import inspect
import subprocess
import sys
import textwrap
import warnings
from types import SimpleNamespace

import numpy as np
import pytest
import torch

import orvanta_core.spaces as orvanta_spaces
import orvanta_train.drive_units as drive_units
from orvanta_core.agent import Controller, Perceptor, Sensor, SkillController
from orvanta_train.drive_units.drive_steer import SkillControllerProcessor
from orvanta_train.utils import shapekit as sk

INF = np.inf


def run(coro):
    return asyncio.run(coro)


# --- test doubles -------------------------------------------------------------------


class CountingSpace(orvanta_spaces.Dict):
    """A simulator sensor space that counts its samples and conversions."""

    def __init__(self, spaces):
        super().__init__(spaces)
        self.samples = 0
        self.conversions = 0
        self.sample_requests = []

    def sample(self, mask=None):
        self.samples += 1
        return super().sample(mask)

    def convert_to_orvanta_space(self, sensors):
        self.conversions += 1
        return super().convert_to_orvanta_space(sensors)

    def get_sample_as_orvanta_sensors(self, values, sensors):
        self.sample_requests.append(values)
        self.returned = super().get_sample_as_orvanta_sensors(values, sensors)
        return self.returned


def box(*shape):
    return orvanta_spaces.Box(-1.0, 1.0, shape)


class FixedPerceptor(Perceptor):
    """Returns a fixed output and records what it was handed."""

    def __init__(self, name, output):
        super().__init__(name)
        self.output = output
        self.seen = []

    async def perceive(self, sensor_space, values):
        await asyncio.sleep(0)
        self.seen.append(dict(values) if isinstance(values, dict) else values)
        self.last_mapping = values
        return self.output


class LearnedStub:
    """The processor surface of a learned skill: name, action space, _execute."""

    def __init__(self, name, action_space=None, output=None, log=None, error=None):
        self.name, self.action_space, self.output = name, action_space, output
        self.log = log if log is not None else []
        self.error = error

    def get_skill_name(self):
        self.log.append(("name", self.name))
        return self.name

    def get_action_space(self):
        self.log.append(("action_space", self.name))
        return self.action_space

    async def _execute(self, sim_sensors, sim_action_mask=None, explore=False, is_coordinated=False,
                       previous_action=None, return_as_teacher_dict=False):
        self.log.append(("execute", self.name, sim_sensors, sim_action_mask, explore, is_coordinated,
                         previous_action, return_as_teacher_dict))
        await asyncio.sleep(0)
        if self.error is not None:
            raise self.error
        return self.output


class Steer(Controller):
    """A controller whose output is a mapping read off the raw values."""

    async def compute_action(self, sensors, previous_action):
        return collections.OrderedDict(
            [("turn", np.asarray(sensors["a"], np.float64).reshape(-1)[:1].reshape(())),
             ("grid", np.zeros((2, 3)))])


class LoggedController(SkillControllerProcessor):
    """The real controller processor, with its calls recorded."""

    def __init__(self, name, log):
        super().__init__(SimpleNamespace(skill=SkillController(name, controller=Steer), name=None))
        self.log = log

    async def _execute(self, sim_sensors, *args, **kwargs):
        self.log.append(("execute", self.context.skill.get_name(), sim_sensors, args, kwargs))
        return await super()._execute(sim_sensors, *args, **kwargs)

    def get_skill_name(self):
        name = super().get_skill_name()
        self.log.append(("name", name))
        return name


@pytest.fixture(autouse=True)
def selector_controller_class(monkeypatch):
    # The space builder imports both controller classes by name; the selector
    # controller's module may not be built in this tree yet.
    try:
        drive_units.SkillSelectorControllerProcessor
    except ImportError:
        class SkillSelectorControllerProcessor(SkillControllerProcessor):
            pass

        monkeypatch.setitem(vars(drive_units), "SkillSelectorControllerProcessor",
                            SkillSelectorControllerProcessor)


def assert_box(space, shape):
    assert type(space) is orvanta_spaces.Box
    assert space.shape == shape
    assert np.all(space.low == -INF) and np.all(space.high == INF)


# --- space inference ------------------------------------------------------------------


@pytest.mark.parametrize("value, shape", [
    (7, (1,)),
    (0.5, (1,)),
    (True, (1,)),
    (np.float32(1.5), (1,)),
    (np.int64(2), (1,)),
    (np.array(3.0), (1,)),
    (np.zeros((0,)), (0,)),
    (np.zeros((5,), np.int8), (5,)),
    # The whole shape, so the space holds every element the mapping delivers.
    (np.zeros((3, 4)), (3, 4)),
    (np.zeros((1, 5), np.float32), (1, 5)),
    ([np.zeros(4), np.zeros(9)], (4,)),
    ([1, "text", None], (3,)),
    ([np.float64(1.0), np.float64(2.0)], (2,)),
])
def test_inferred_box(value, shape):
    assert_box(sk._convert_value_to_gym_space(value), shape)


@pytest.mark.parametrize("value", ["abc", "", np.str_("label")])
def test_text_is_inferred_for_plain_and_numpy_strings(value):
    space = sk._convert_value_to_gym_space(value=value)
    assert type(space) is orvanta_spaces.Text
    assert space.max_length == 100000


def test_mappings_become_dicts_in_their_own_order():
    inner = collections.OrderedDict([("z", np.zeros((2, 3))), ("a", "s")])
    inner.move_to_end("z")
    space = sk._convert_value_to_gym_space({"n": 1, "m": inner})
    assert type(space) is orvanta_spaces.Dict
    assert list(space.spaces) == ["n", "m"]
    assert list(space["m"].spaces) == ["a", "z"]
    assert_box(space["n"], (1,))
    assert_box(space["m"]["z"], (2, 3))
    assert type(space["m"]["a"]) is orvanta_spaces.Text
    assert sk._convert_value_to_gym_space({}).spaces == {}


@pytest.mark.parametrize("value, error, message", [
    ([], ValueError, "Cannot convert empty list to gym space!"),
    ({"ok": 1, "bad": []}, ValueError, "Cannot convert empty list to gym space!"),
    ((1, 2), NotImplementedError, "Unable to convert value ((1, 2)) to gym space!, got type <class 'tuple'>"),
    (["a", "b"], NotImplementedError,
     "Unable to convert value (['a', 'b']) to gym space!, got type <class 'list'>"),
    ([[1, 2]], NotImplementedError, None),
    ([{"a": 1}], NotImplementedError, None),
    ([np.float32(1.0)], NotImplementedError, None),
    (None, NotImplementedError, "Unable to convert value (None) to gym space!, got type <class 'NoneType'>"),
    (torch.zeros(2), NotImplementedError, None),
    ({"deep": {"x": None}}, NotImplementedError, None),
    ([np.array(1.0)], TypeError, None),
])
def test_uninferable_values(value, error, message):
    with pytest.raises(error) as info:
        sk._convert_value_to_gym_space(value)
    if message is not None:
        assert str(info.value) == message


# --- value shaping ----------------------------------------------------------------------


@pytest.mark.parametrize("value, dtype, shape", [
    (3.5, np.float32, (1,)),
    (True, np.float32, (1,)),
    (np.float32(2.0), np.float32, (1,)),
    (np.array(4, np.int64), np.int64, (1,)),
    ([1, 2, 3], np.float32, (1, 3)),
    ((1.0, 2.0), np.float32, (1, 2)),
])
def test_sensor_value_gets_at_least_one_dimension(value, dtype, shape):
    out = sk._convert_sensor_to_numpy_array(value)
    assert out.dtype == dtype and out.shape == shape
    assert np.all(out.reshape(-1) == np.asarray(value, np.float64).reshape(-1))


def test_sensor_value_keeps_arrays_strings_and_rebuilds_mappings():
    arr = np.zeros((2, 2))
    text = "hello"
    nested = collections.OrderedDict([("b", arr), ("a", {"c": np.array(1, np.int8), "s": text})])
    out = sk._convert_sensor_to_numpy_array(nested)
    assert type(out) is dict and type(out["a"]) is dict
    assert list(out) == ["b", "a"]
    assert out["b"] is arr and out["a"]["s"] is text
    assert out["a"]["c"].shape == (1,) and out["a"]["c"].dtype == np.int8
    assert nested["a"]["c"].shape == ()  # the input is left alone


def test_give_np_arrays_dimensions_widens_in_place():
    in_list = np.array(1.0)
    sensors = {"a": np.array(2, np.int64), "n": {"b": np.array(3.0, np.float32)}, "l": [in_list],
               "s": "x", "v": np.zeros(2), "k": 5}
    nested = sensors["n"]
    out = sk.give_np_arrays_dimensions(sensors)
    assert out is sensors and out["n"] is nested
    assert out["a"].shape == (1,) and out["a"].dtype == np.int64 and out["a"][0] == 2
    assert out["n"]["b"].shape == (1,) and out["n"]["b"].dtype == np.float32
    assert out["l"][0] is in_list and in_list.shape == ()
    assert out["k"] == 5 and out["v"].shape == (2,)


@pytest.mark.parametrize("make", [
    lambda: collections.OrderedDict(a=np.array(1.0)),
    lambda: {"a": np.array(1.0), "n": collections.OrderedDict(b=np.array(2.0))},
])
def test_give_np_arrays_dimensions_rejects_dict_subclasses_after_the_walk(make):
    sensors = make()
    with pytest.raises(TypeError, match=r"^Expected dict, got collections\.OrderedDict$"):
        sk.give_np_arrays_dimensions(sensors)
    assert sensors["a"].shape == (1,)


def test_give_np_arrays_dimensions_of_none():
    with pytest.raises(AttributeError):
        sk.give_np_arrays_dimensions(None)


# --- array and tensor conversion --------------------------------------------------------


def converted_with_warnings(convert, value):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = convert(value)
    return out, [(w.category, str(w.message)) for w in caught]


def numpy_float32(value):
    if isinstance(value, np.ndarray):
        return value.astype(np.float32)
    return np.array(value, dtype=np.float32)


FLOAT32_CASES = [
    3, 0, -7, 2**53 + 1, 2**70, 0.1, -0.0, 1e300, -1e300, float("nan"), float("inf"), True, False,
    np.float32(0.3), np.float64(1e-50), np.int64(2**62 + 1), np.uint8(200), np.bool_(True),
    np.array(2.5), np.arange(6, dtype=np.int64).reshape(2, 3), np.arange(4, dtype=np.uint64) + 2**63,
    np.array([-3, 120], np.int8), np.array([1, 2], np.uint16), np.array([2**31 - 1], np.int32),
    np.array([1.5, np.nan, -np.inf], np.float32), np.array([1.5], np.float16), np.array([1, 2], ">f8"),
    np.asfortranarray(np.arange(6.0).reshape(2, 3)), np.arange(10.0)[::2], np.zeros((0, 3), np.int8),
    np.array([1e300, 1.0]), np.array([np.nan, np.inf]), np.array(["1.5", "2"]), np.array([True, False]),
]


@pytest.mark.parametrize("value", FLOAT32_CASES)
def test_make_np_array_float32_matches_numpy(value):
    out, out_warnings = converted_with_warnings(sk.make_np_array, value)
    ref, ref_warnings = converted_with_warnings(numpy_float32, value)
    assert type(out) is np.ndarray and out.dtype == np.float32 and out.shape == ref.shape
    assert out.flags["C_CONTIGUOUS"] == ref.flags["C_CONTIGUOUS"]
    assert out.flags["F_CONTIGUOUS"] == ref.flags["F_CONTIGUOUS"]
    np.testing.assert_array_equal(out, ref)
    assert np.array_equal(np.signbit(out), np.signbit(ref))
    assert out_warnings == ref_warnings  # an overflow warns as NumPy's cast does
    if isinstance(value, np.ndarray):
        assert not np.shares_memory(out, value)


@pytest.mark.parametrize("value", FLOAT32_CASES)
def test_sensor_mapping_float32_matches_numpy(value):
    # The per-step mapping converts and widens in one pass: the result must be
    # what converting, then widening a 0-d array, gives.
    ref, ref_warnings = converted_with_warnings(numpy_float32, value)
    if ref.shape == ():
        ref = np.array([ref], dtype=ref.dtype)
    perceptor = FixedPerceptor("source", {"v": value, "nested": {"v": value}})
    convert = lambda v: run(sk.convert_sim_sensors_to_orvanta_sensors({}, sim_space(), [], [perceptor], []))
    out, out_warnings = converted_with_warnings(convert, value)
    for converted in (out["v"], out["nested"]["v"]):
        assert type(converted) is np.ndarray and converted.dtype == np.float32 and converted.shape == ref.shape
        np.testing.assert_array_equal(converted, ref)
    assert out_warnings == ref_warnings * 2
    if not isinstance(value, np.ndarray):
        single, single_warnings = converted_with_warnings(sk._convert_sensor_to_numpy_array, value)
        expected, expected_warnings = converted_with_warnings(lambda v: np.array([v], dtype=np.float32), value)
        assert single.dtype == np.float32 and single.shape == expected.shape == (1,)
        np.testing.assert_array_equal(single, expected)
        assert single_warnings == expected_warnings


@pytest.mark.parametrize("value, dtype, expected_dtype, shape", [
    (True, np.int8, np.int8, ()),
    ([1, 2], np.float32, np.float32, (2,)),
    ([[1, 2], [3, 4]], np.float32, np.float32, (2, 2)),
    ([], np.float32, np.float32, (0,)),
    (np.zeros(3, np.int8), np.float32, np.float32, (3,)),
    (np.zeros(3, np.float32), np.float64, np.float64, (3,)),
    (torch.ones(2, requires_grad=True), np.float32, np.float32, (2,)),
    (torch.tensor(3), np.int64, np.int64, ()),
])
def test_make_np_array_leaves(value, dtype, expected_dtype, shape):
    out = sk.make_np_array(value, dtype=dtype)
    assert out.dtype == expected_dtype and out.shape == shape


def test_make_np_array_copies_even_when_the_dtype_matches():
    arr = np.ones(3, np.float32)
    out = sk.make_np_array(arr)
    assert out is not arr and not np.shares_memory(out, arr)
    tensor = torch.ones(3)
    assert not np.shares_memory(sk.make_np_array(tensor), tensor.numpy())


def test_make_np_array_nesting_and_dtype_at_every_level():
    Pair = collections.namedtuple("Pair", "left right")
    text = "keep me"
    value = collections.OrderedDict([("z", {"mask": [1, 0, 1]}), ("t", Pair(np.array(1.0), (2, [3]))),
                                     ("s", text)])
    out = sk.make_np_array(value, np.int8)
    assert type(out) is dict and list(out) == ["z", "t", "s"]
    assert type(out["t"]) is tuple and type(out["t"][1]) is tuple
    assert out["z"]["mask"].dtype == np.int8 and out["z"]["mask"].shape == (3,)
    assert out["t"][0].dtype == np.int8 and out["t"][0].shape == ()
    assert out["t"][1][0].dtype == np.int8 and out["t"][1][1].shape == (1,)
    assert out["s"] is text
    assert sk.make_np_array(text) is text


def test_make_np_array_hands_strings_in_lists_to_numpy():
    with pytest.raises(ValueError):
        sk.make_np_array(["a", "b"])


@pytest.mark.filterwarnings("ignore:To copy construct from a tensor")
def test_make_tensor_keeps_lists_and_tuples():
    value = {"l": [np.zeros(2), np.ones(3)], "t": (np.zeros(1, np.int64), 2.5)}
    out = sk.make_tensor(value)
    assert type(out) is dict and type(out["l"]) is list and type(out["t"]) is tuple
    for t in (*out["l"], *out["t"]):
        assert isinstance(t, torch.Tensor) and t.dtype == torch.float32
    assert out["t"][1].shape == () and out["t"][1].item() == 2.5
    arr = np.zeros(2)
    converted = sk.make_tensor(arr, dtype=torch.int64)
    assert converted.dtype == torch.int64
    converted += 1
    assert arr[0] == 0
    source = torch.zeros(2)
    copied = sk.make_tensor(source)
    copied += 1
    assert source[0] == 0
    assert sk.make_tensor([]) == [] and sk.make_tensor(()) == () and sk.make_tensor({}) == {}
    with pytest.raises((TypeError, ValueError, RuntimeError)):
        sk.make_tensor({"ok": np.zeros(1), "bad": "text"})


# --- filters -------------------------------------------------------------------------


def test_filter_space_keeps_space_order_and_subspaces():
    a, b, c = box(1), box(2), box(3)
    space = orvanta_spaces.Dict({"b": b, "a": a, "c": c})
    out = sk.filter_space(space, ["c", "a", "x", "a"])
    assert type(out) is orvanta_spaces.Dict and out is not space
    assert list(out.spaces) == ["a", "c"] and out["a"] is a and out["c"] is c
    assert list(space.spaces) == ["b", "a", "c"]
    assert sk.filter_space(space, []).spaces == {}


def test_filter_sample_keeps_sample_order_and_values():
    value = np.zeros(2)
    sample = {"b": 1, "a": value, "c": "s"}
    out = sk.filter_sample(sample, ["c", "a", "x"])
    assert list(out) == ["a", "c"] and out["a"] is value and out is not sample
    assert list(sample) == ["b", "a", "c"]


@pytest.mark.parametrize("call, message", [
    (lambda: sk.filter_sample(collections.OrderedDict(a=1), ["a"]),
     "Argument 'sample' has incorrect type (expected dict, got collections.OrderedDict)"),
    (lambda: sk.filter_sample(None, ("a",)), "Argument 'sample' has incorrect type (expected dict, got NoneType)"),
    (lambda: sk.filter_sample({"a": 1}, ("a",)), "Argument 'keys' has incorrect type (expected list, got tuple)"),
    (lambda: sk.filter_space(orvanta_spaces.Dict({}), None),
     "Argument 'keys' has incorrect type (expected list, got NoneType)"),
])
def test_filters_take_exact_types(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_filter_space_needs_a_mapping_of_spaces():
    with pytest.raises(AttributeError):
        sk.filter_space(SimpleNamespace(spaces=None), [])


# --- exact list arguments of the coroutines --------------------------------------------


class ListSubclass(list):
    pass


def never_called():
    return SimpleNamespace(sample=pytest.fail, convert_to_orvanta_space=pytest.fail,
                           get_sample_as_orvanta_sensors=pytest.fail)


@pytest.mark.parametrize("call, name, got", [
    (lambda s: sk.get_orvanta_space_info(s, (), [], []), "sensors", "tuple"),
    (lambda s: sk.get_orvanta_space_info(s, [], ListSubclass(), None), "perceptors", "ListSubclass"),
    (lambda s: sk.get_orvanta_space_info(sensor_space_spec=s, sensors=[], perceptors=[], drive_units=None),
     "drive_units", "NoneType"),
    (lambda s: sk._get_perceptor_space((), s), "perceptors", "tuple"),
    (lambda s: sk.convert_sim_sensors_to_orvanta_sensors({}, s, None, (), []), "agent_sensors", "NoneType"),
    (lambda s: sk.convert_sim_sensors_to_orvanta_sensors({}, s, [], (), None), "perceptors", "tuple"),
])
def test_coroutines_check_lists_when_called(call, name, got):
    with pytest.raises(TypeError) as info:
        call(never_called())  # raised by the call itself: no coroutine to await
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected list, got {got})"


def test_coroutine_functions_look_like_async_def():
    for fn in (sk.get_orvanta_space_info, sk._get_perceptor_space, sk.convert_sim_sensors_to_orvanta_sensors):
        assert inspect.iscoroutinefunction(fn)
    coro = sk._get_perceptor_space([], never_called())
    assert asyncio.iscoroutine(coro)
    assert run(coro) == {}


# --- enriched sensor space ---------------------------------------------------------------


def sim_space():
    return CountingSpace({"a": box(1), "b": box(3), "img": box(2, 2)})


def test_enriched_space_entries_order_and_sources():
    sim = sim_space()
    log = []
    action_space = orvanta_spaces.Discrete(3)
    perceptor = FixedPerceptor("eyes", {"p": 1.0, "q": np.zeros((3, 4))})
    sensors = [
        Sensor("m_list", fn=lambda raw: [1.0, 2.0, 3.0]),
        Sensor("a"),
        Sensor("m_grid", fn=lambda raw: raw["img"] * 2),
        Sensor("b"),
    ]
    units = [LearnedStub("walk", action_space, log=log), LoggedController("steer", log)]
    space = run(sk.get_orvanta_space_info(sim, sensors, [perceptor], units))

    assert type(space) is orvanta_spaces.Dict
    assert list(space.spaces) == ["a", "b", "m_list", "m_grid", "p", "q", "walk", "steer"]
    assert space["a"] is sim["a"] and space["b"] is sim["b"]
    assert_box(space["m_list"], (1, 3))
    assert_box(space["m_grid"], (2, 2))
    assert_box(space["p"], (1,))
    assert_box(space["q"], (3, 4))
    assert space["walk"] is action_space
    assert list(space["steer"].spaces) == ["turn", "grid"]
    assert_box(space["steer"]["turn"], (1,))
    assert_box(space["steer"]["grid"], (2, 3))

    # One sample per mapped sensor, perceptor and controller; none for the learned skill.
    assert sim.samples == 4 and sim.conversions == 1
    assert set(perceptor.seen[0]) == {"a", "b", "img"}
    assert [entry[:2] for entry in log] == [("action_space", "walk"), ("name", "walk"),
                                           ("execute", "steer"), ("name", "steer")]
    execute = log[2]
    assert set(execute[2]) == {"a", "b", "img"} and execute[3:] == ((), {})


def test_enriched_space_takes_selector_controllers_by_their_registered_class(monkeypatch):
    class Picker(LearnedStub):
        pass

    monkeypatch.setitem(vars(drive_units), "SkillSelectorControllerProcessor", Picker)
    sim = sim_space()
    log = []
    picker = Picker("pick", action_space=orvanta_spaces.Discrete(4), output=(None, 2), log=log)
    with pytest.raises(NotImplementedError, match=r"Unable to convert value \(\(None, 2\)\)"):
        run(sk.get_orvanta_space_info(sim, [], [], [picker]))
    picker.output = 2
    space = run(sk.get_orvanta_space_info(sim, [], [], [picker]))
    assert_box(space["pick"], (1,))
    # Inferred from one awaited output; its action space is never asked for.
    assert [entry[0] for entry in log] == ["execute", "execute", "name"] and sim.samples == 2


def test_enriched_space_describes_the_mapped_values():
    # The flattened observation must have exactly the width its space declares.
    sim = sim_space()
    sensors = [Sensor("a"), Sensor("m_list", fn=lambda raw: list(raw["b"])),
               Sensor("m_grid", fn=lambda raw: raw["img"]), Sensor("m_one", fn=lambda raw: float(raw["a"][0]))]
    perceptors = [FixedPerceptor("eyes", {"q": np.ones((3, 4)), "r": [1, 2], "z": np.array(5)})]
    units = [LoggedController("steer", [])]
    space = run(sk.get_orvanta_space_info(sim, sensors, perceptors, units))
    values = run(sk.convert_sim_sensors_to_orvanta_sensors(sim.sample(), sim, sensors, perceptors, units))
    assert list(values) == list(space.spaces)
    flat = space.flatten_sample(values)
    assert flat.shape == space.flatten().shape == (1 + 3 + 4 + 1 + 12 + 2 + 1 + 1 + 6,)


def test_enriched_space_empty_inputs_sample_nothing(monkeypatch):
    sim = sim_space()
    monkeypatch.setitem(sys.modules, "orvanta_train.drive_units", None)  # importing it would fail
    space = run(sk.get_orvanta_space_info(sim, [], [], []))
    assert type(space) is orvanta_spaces.Dict and space.spaces == {}
    assert sim.samples == 0 and sim.conversions == 0


def test_enriched_space_of_unmapped_sensors_is_the_sdk_result():
    sim = sim_space()
    results = []
    convert = sim.convert_to_orvanta_space
    sim.convert_to_orvanta_space = lambda sensors: results.append(convert(sensors)) or results[-1]
    space = run(sk.get_orvanta_space_info(sim, [Sensor("b"), Sensor("a")], [], []))
    assert space is results[0] and list(space.spaces) == ["b", "a"]


def test_enriched_space_only_mapped_sensors_start_empty():
    sim = sim_space()
    space = run(sk.get_orvanta_space_info(sim, [Sensor("m", fn=lambda raw: "label")], [], []))
    assert sim.conversions == 0 and list(space.spaces) == ["m"]
    assert type(space["m"]) is orvanta_spaces.Text


@pytest.mark.parametrize("sensors, perceptors, units, message", [
    ([Sensor("a"), Sensor("a", fn=lambda raw: 1.0)], [], [],
     "Sensor a already exists in the orvanta_space dictionary!"),
    ([Sensor("m", fn=lambda raw: 1.0), Sensor("m", fn=lambda raw: 2.0)], [], [],
     "Sensor m already exists in the orvanta_space dictionary!"),
    ([Sensor("a")], [FixedPerceptor("eyes", {"a": 1.0})], [],
     "Perceptor a already exists in the orvanta_space dictionary!"),
    ([Sensor("a")], [], [LearnedStub("a", orvanta_spaces.Discrete(2))],
     "Skill group a already exists in the orvanta_space dictionary!"),
    ([], [FixedPerceptor("eyes", {"p": 1.0})], [LoggedController("p", [])],
     "Skill group p already exists in the orvanta_space dictionary!"),
    ([], [], [LearnedStub("g", orvanta_spaces.Discrete(2)), LearnedStub("g", orvanta_spaces.Discrete(3))],
     "Skill group g already exists in the orvanta_space dictionary!"),
])
def test_enriched_space_duplicate_names(sensors, perceptors, units, message):
    with pytest.raises(Exception) as info:
        run(sk.get_orvanta_space_info(sim_space(), sensors, perceptors, units))
    assert type(info.value) is Exception and str(info.value) == message


def test_perceptor_space_repeated_key_names_the_later_perceptor():
    first = FixedPerceptor("first", {"p": 1.0})
    second = FixedPerceptor("second", {"x": 2.0, "p": 3.0})
    with pytest.raises(Exception) as info:
        run(sk._get_perceptor_space([first, second], sim_space()))
    collected = {"p": orvanta_spaces.Box(-INF, INF, (1,)), "x": orvanta_spaces.Box(-INF, INF, (1,))}
    assert str(info.value) == ("Perceptor second has a key p that already exists in the sensor space "
                               f"dictionary! {collected}")


def test_perceptor_without_a_mapping():
    with pytest.raises(AttributeError):
        run(sk.get_orvanta_space_info(sim_space(), [], [FixedPerceptor("eyes", None)], []))


def test_missing_controller_class_is_an_import_error(monkeypatch):
    monkeypatch.delitem(vars(drive_units), "SkillSelectorControllerProcessor", raising=False)
    monkeypatch.setattr(drive_units, "__getattr__", lambda name: (_ for _ in ()).throw(AttributeError(name)))
    message = "^cannot import name 'Skill(Selector)?ControllerProcessor' from 'orvanta_train.drive_units'$"
    with pytest.raises(ImportError, match=message):
        run(sk.get_orvanta_space_info(sim_space(), [], [], [LearnedStub("g", orvanta_spaces.Discrete(2))]))


# --- mapping raw simulator values ---------------------------------------------------------


def mapping_fixture():
    sim = CountingSpace({"a": box(1), "b": box(3), "label": orvanta_spaces.Text(10)})
    log = []
    sensors = [
        Sensor("a"), Sensor("b"), Sensor("label"),
        Sensor("m_num", fn=lambda raw: 3.5),
        Sensor("m_int", fn=lambda raw: np.array(4, np.int64)),
        Sensor("m_list", fn=lambda raw: [1, 2, 3]),
        Sensor("m_text", fn=lambda raw: "text"),
    ]

    class Reader(FixedPerceptor):
        async def perceive(self, sensor_space, values):
            await super().perceive(sensor_space, values)
            return {"seen_p1": values["p1"]}

    perceptors = [FixedPerceptor("p1", {"p1": [1, 2, 3], "p_num": 2, "p_map": {"x": 1.0}}), Reader("p2", None)]
    float_out = np.zeros(2)
    units = [
        LearnedStub("g_int", output=2, log=log),
        LearnedStub("g_0d", output=np.array(7, np.int64), log=log),
        LearnedStub("g_vec", output=float_out, log=log),
        LoggedController("g_ctrl", log),
    ]
    raw = {"a": 0.25, "b": [1.0, 2.0, 3.0], "label": "door"}
    return SimpleNamespace(sim=sim, sensors=sensors, perceptors=perceptors, units=units, raw=raw, log=log,
                           float_out=float_out)


def test_mapping_values_order_and_types():
    f = mapping_fixture()
    out = run(sk.convert_sim_sensors_to_orvanta_sensors(f.raw, f.sim, f.sensors, f.perceptors, f.units))
    assert type(out) is dict
    assert list(out) == ["a", "b", "label", "m_num", "m_int", "m_list", "m_text", "p1", "p_num", "p_map",
                         "seen_p1", "g_int", "g_0d", "g_vec", "g_ctrl"]

    def check(value, shape, content):
        assert type(value) is np.ndarray and value.dtype == np.float32 and value.shape == shape
        np.testing.assert_array_equal(value, content)

    check(out["a"], (1,), [0.25])
    check(out["b"], (3,), [1, 2, 3])
    check(out["m_num"], (1,), [3.5])
    check(out["m_int"], (1,), [4])
    check(out["m_list"], (1, 3), [[1, 2, 3]])
    check(out["p1"], (3,), [1, 2, 3])
    check(out["p_num"], (1,), [2])
    check(out["p_map"]["x"], (1,), [1.0])
    check(out["seen_p1"], (3,), [1, 2, 3])
    assert out["label"] == "door" and out["m_text"] == "text"
    assert type(out["p_map"]) is dict

    # Skill-group outputs keep their own types; only 0-d arrays get a dimension.
    assert out["g_int"] == 2 and type(out["g_int"]) is int
    assert out["g_0d"].dtype == np.int64 and out["g_0d"].shape == (1,)
    assert out["g_vec"] is f.float_out
    ctrl = out["g_ctrl"]
    assert type(ctrl) is dict and list(ctrl) == ["turn", "grid"]
    assert ctrl["turn"].dtype == np.float64 and ctrl["turn"].shape == (1,) and ctrl["turn"][0] == 0.25


def test_mapping_hands_perceptors_the_live_mapping_unconverted():
    f = mapping_fixture()
    run(sk.convert_sim_sensors_to_orvanta_sensors(f.raw, f.sim, f.sensors, f.perceptors, f.units))
    first, second = f.perceptors
    # The very mapping the SDK returned, extended in place.
    assert first.last_mapping is second.last_mapping is f.sim.returned
    seen = first.seen[0]
    assert list(seen) == ["a", "b", "label", "m_num", "m_int", "m_list", "m_text"]
    assert seen["a"] == 0.25 and seen["b"] == [1.0, 2.0, 3.0]
    assert seen["m_int"].dtype == np.int64 and seen["m_list"].shape == (1, 3)
    assert second.seen[0]["p1"] == [1, 2, 3]  # the first perceptor's output, not converted


def test_mapping_runs_skill_groups_in_order_with_raw_values():
    f = mapping_fixture()
    raw = collections.OrderedDict(f.raw)
    raw.move_to_end("a")
    snapshot = dict(raw)
    out = run(sk.convert_sim_sensors_to_orvanta_sensors(raw, f.sim, f.sensors, f.perceptors, f.units))
    assert [entry[:2] for entry in f.log] == [
        ("execute", "g_int"), ("name", "g_int"), ("execute", "g_0d"), ("name", "g_0d"),
        ("execute", "g_vec"), ("name", "g_vec"), ("execute", "g_ctrl"), ("name", "g_ctrl")]
    handed = [entry[2] for entry in f.log if entry[0] == "execute"]
    assert all(type(h) is dict and list(h.items()) == list(snapshot.items()) for h in handed)
    assert all(h is handed[0] for h in handed) and handed[0] is f.sim.sample_requests[0]
    # _execute gets the raw values only: every other parameter at its default.
    assert f.log[0][3:] == (None, False, False, None, False)
    assert f.log[6][3:] == ((), {})
    assert type(raw) is collections.OrderedDict and dict(raw) == snapshot
    plain = run(sk.convert_sim_sensors_to_orvanta_sensors(dict(snapshot), f.sim, f.sensors, f.perceptors,
                                                          mapping_fixture().units))
    assert list(out) == list(plain)


def test_mapping_without_sources_is_empty():
    sim = sim_space()
    out = run(sk.convert_sim_sensors_to_orvanta_sensors({"a": 1.0}, sim, [], [], []))
    assert out == {} and type(out) is dict and sim.sample_requests == []


def test_mapping_of_mapped_sensors_only():
    sim = sim_space()
    raw = {"a": 1.0}
    out = run(sk.convert_sim_sensors_to_orvanta_sensors(
        raw, sim, [Sensor("twice", fn=lambda r: r["a"] * 2)], [], []))
    assert list(out) == ["twice"] and out["twice"].tolist() == [2.0] and sim.sample_requests == []


def test_mapped_sensor_replaces_unmapped_value_in_place():
    sim = sim_space()
    sensors = [Sensor("a"), Sensor("b"), Sensor("a", fn=lambda r: 9.0)]
    out = run(sk.convert_sim_sensors_to_orvanta_sensors({"a": 1.0, "b": [0, 0, 0]}, sim, sensors, [], []))
    assert list(out) == ["a", "b"] and out["a"].tolist() == [9.0]


def test_mapping_repeated_perceptor_key():
    sim = sim_space()
    perceptor = FixedPerceptor("eyes", {"new": 1.0, "a": 2.0, "late": 3.0})
    with pytest.raises(Exception) as info:
        run(sk.convert_sim_sensors_to_orvanta_sensors({"a": 0.5}, sim, [Sensor("a")], [perceptor], []))
    assert type(info.value) is Exception
    assert str(info.value) == "Perceptor eyes has a key a that already exists in the sensor space dictionary!"
    assert list(perceptor.last_mapping) == ["a", "new"]  # entries before the repeat are stored


def test_mapping_skill_group_named_like_a_sensor_is_refused():
    sim = sim_space()
    unit = LearnedStub("a", output=1)
    with pytest.raises(Exception) as info:
        run(sk.convert_sim_sensors_to_orvanta_sensors({"a": 0.5}, sim, [Sensor("a")], [], [unit]))
    assert type(info.value) is Exception
    assert str(info.value) == "Skill group a already exists in the sensor space dictionary!"


def test_mapping_dict_subclass_outputs_become_plain_dicts():
    nested = collections.OrderedDict([("k", np.array(1.5))])
    output = {"outer": nested, "flat": np.array(2, np.int8)}
    units = [LearnedStub("od", output=collections.OrderedDict([("z", np.array(1.0)), ("y", 2)])),
             LearnedStub("nested", output=output)]
    out = run(sk.convert_sim_sensors_to_orvanta_sensors({}, sim_space(), [], [], units))
    assert type(out["od"]) is dict and list(out["od"]) == ["z", "y"] and out["od"]["z"].shape == (1,)
    assert out["nested"] is output and type(output["outer"]) is dict
    assert output["outer"]["k"].shape == (1,) and output["flat"].dtype == np.int8


def test_mapping_failing_skill_group_is_not_asked_its_name():
    log = []
    units = [LearnedStub("bad", log=log, error=RuntimeError("boom"))]
    with pytest.raises(RuntimeError, match="boom"):
        run(sk.convert_sim_sensors_to_orvanta_sensors({}, sim_space(), [], [], units))
    assert [entry[0] for entry in log] == ["execute"]


# --- load-time settings -------------------------------------------------------------------


def test_module_constants():
    assert sk.primitive_types == (int, float)
    assert sk.orvanta_spaces is orvanta_spaces


def test_loading_applies_the_warning_settings_after_ignoring_deprecations():
    script = textwrap.dedent("""
        import re, warnings
        warnings.resetwarnings()
        from orvanta_train.utils import shapekit
        filters = warnings.filters
        plain = [i for i, f in enumerate(filters)
                 if f[0] == "ignore" and f[1] is None and f[2] is DeprecationWarning and f[3] is None]
        sdk = [i for i, f in enumerate(filters)
               if f[0] == "ignore" and f[3] is not None and "gymnasium" in f[3].pattern]
        print(plain, sdk)
        assert plain and sdk and max(sdk) < plain[0], filters
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr


# --- calls between operations go through the module's names ------------------------------


def spy_on(monkeypatch, name):
    original = getattr(sk, name)
    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return original(*args, **kwargs)

    monkeypatch.setattr(sk, name, spy)
    return calls


def test_nested_conversions_call_the_module_function(monkeypatch):
    calls = spy_on(monkeypatch, "make_np_array")
    leaf = np.zeros(2)
    sk.make_np_array({"a": (leaf, [1])}, np.int8)
    assert [(type(a[0]).__name__, k) for a, k in calls] == [
        ("dict", {}), ("tuple", {"dtype": np.int8}), ("ndarray", {"dtype": np.int8}), ("list", {"dtype": np.int8})]
    assert calls[2][0][0] is leaf
    tensor_calls = spy_on(monkeypatch, "make_tensor")
    sk.make_tensor([np.zeros(1), (2.0,)])
    assert [k for _, k in tensor_calls] == [{}] + [{"dtype": torch.float32}] * 3


def test_mapping_and_space_builder_call_the_module_functions(monkeypatch):
    converted = spy_on(monkeypatch, "make_np_array")
    widened = spy_on(monkeypatch, "give_np_arrays_dimensions")
    shaped = spy_on(monkeypatch, "_convert_sensor_to_numpy_array")
    out = run(sk.convert_sim_sensors_to_orvanta_sensors(
        {"a": 1.0}, sim_space(), [Sensor("a"), Sensor("m", fn=lambda r: 2.0)], [], []))
    assert out["a"].shape == (1,) and out["a"].dtype == np.float32
    # The working mapping with one argument, then each entry with the dtype at its level.
    assert len(converted[0][0]) == 1 and converted[0][1] == {} and list(converted[0][0][0]) == ["a", "m"]
    assert [k for _, k in converted[1:]] == [{"dtype": np.float32}] * 2
    assert len(widened) == 1 and widened[0][0][0] is out
    assert [args for args, _ in shaped] == [(2.0,)]

    inferred = spy_on(monkeypatch, "_convert_value_to_gym_space")
    perceptor_spaces = spy_on(monkeypatch, "_get_perceptor_space")
    perceptors = [FixedPerceptor("eyes", {"p": 1.0})]
    run(sk.get_orvanta_space_info(sim_space(), [Sensor("m", fn=lambda r: 2.0)], perceptors, []))
    assert len(perceptor_spaces) == 1 and perceptor_spaces[0][0][0] is perceptors
    assert len(inferred) == 2 and len(shaped) == 2


@pytest.mark.parametrize("operation", [
    sk.make_np_array, sk.make_tensor, sk._convert_sensor_to_numpy_array, sk._convert_value_to_gym_space,
    sk.give_np_arrays_dimensions,
])
def test_self_containing_mapping_is_a_recursion_error(operation):
    looped = {}
    looped["self"] = looped
    with pytest.raises(RecursionError):
        operation(looped)
