import inspect

import pydantic
import pytest

from orvanta_core.config import ClientConfig
from orvanta_train.config.arena_options import EnvConfig, EnvConfigBase


@pytest.mark.parametrize("make", [lambda: EnvConfig(), lambda: EnvConfig({}), lambda: EnvConfig(config={})])
def test_empty_config_leaves_both_fields_none(make):
    record = make()
    assert isinstance(record, EnvConfigBase)
    assert (record.orvanta, record.render) == (None, None)


def test_entries_become_fields_and_objects_are_kept():
    client = ClientConfig(id="sim-1", max_steps=200)
    mapping = {"orvanta": client, "render": "rgb_array", "num_envs": 4}
    record = EnvConfig(mapping)
    assert record.orvanta is client
    assert record.render == "rgb_array"
    assert not hasattr(record, "num_envs")
    assert dict(record) == dict(EnvConfigBase(**mapping))
    assert mapping == {"orvanta": client, "render": "rgb_array", "num_envs": 4}


def test_mapping_for_orvanta_is_validated_as_client_config():
    record = EnvConfig({"orvanta": {"id": 0, "validate_env": "true"}, "render": None})
    assert isinstance(record.orvanta, ClientConfig)
    assert (record.orvanta.id, record.orvanta.validate_env, record.render) == (0, True, None)


def test_config_accepts_any_mapping_or_pairs():
    class Settings(dict):
        pass

    assert EnvConfig(Settings(render="human")).render == "human"
    assert EnvConfig([("render", "human")]).render == "human"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None,), {}, "not iterable"),
        ((5,), {}, "not iterable"),
        (({1: "human"},), {}, "keywords must be strings"),
        (({}, {}), {}, "positional arguments"),
        ((), {"render": "human"}, "unexpected keyword argument 'render'"),
        (({},), {"config": {}}, "multiple values for argument 'config'"),
    ],
)
def test_unusable_arguments_raise_type_error(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        EnvConfig(*args, **kwargs)


@pytest.mark.parametrize(
    "mapping, bad_fields",
    [
        ({"orvanta": None}, {"orvanta"}),
        ({"orvanta": "127.0.0.1:5000"}, {"orvanta"}),
        ({"render": 1}, {"render"}),
        ({"orvanta": {"max_steps": "many"}, "render": ["human"]}, {"orvanta", "render"}),
    ],
)
def test_wrong_values_raise_validation_error(mapping, bad_fields):
    for make in (lambda: EnvConfig(mapping), lambda: EnvConfigBase(**mapping)):
        with pytest.raises(pydantic.ValidationError) as info:
            make()
        assert {e["loc"][0] for e in info.value.errors()} == bad_fields


def test_signature_and_subclassing():
    assert str(inspect.signature(EnvConfig)) == "(config={}) -> None"
    assert list(EnvConfig.model_fields) == ["orvanta", "render"]

    class Rendered(EnvConfig):
        def __init__(self, config=None):
            super().__init__({"render": "human", **(config or {})})

    assert Rendered().render == "human"
    assert Rendered({"render": "none"}).render == "none"
