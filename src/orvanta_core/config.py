"""Configuration records of the SDK (pydantic 2).

Shared rules:
- unknown keys are ignored, each with a warning that names its dotted path
  (a misspelt option would otherwise keep its default in silence);
- no ``validate_assignment``: training code assigns RLlib's ``NotProvided``
  marker to learning options and updates ``env.init`` in place;
- nested record instances are kept as they were passed (no revalidation);
- every record builds from an empty mapping, pickles and deep-copies.
"""

from __future__ import annotations

import contextlib
import contextvars
import enum
import os
import re
from typing import Annotated, Any, Iterator, Literal, Optional, Union, get_args

from pydantic import BaseModel, ConfigDict, Field, field_validator, model_validator

__all__ = [
    "TrainerTargetEnum",
    "TrainerConfigDependencyType",
    "TrainerConfigDependency",
    "KubernetesJobConfig",
    "TargetConfig",
    "TrainerEnvConfig",
    "RayConfig",
    "TrainerRuntimeConfig",
    "RecordConfig",
    "BenchmarkConfig",
    "PostProcessingConfig",
    "TrainerConfig",
    "ResourcesConfig",
    "LearningConfig",
    "ModelConfig",
    "SkillConfig",
    "ClientConfig",
    "unknown_keys",
    "warn_unknown_keys",
    "unknown_keys_warned",
]

# True while a record's mapping is being validated whose unknown keys were
# already warned about, nested records' included (with their whole path).
_unknown_keys_warned: contextvars.ContextVar[bool] = contextvars.ContextVar("_unknown_keys_warned", default=False)


class _Record(BaseModel):
    model_config = ConfigDict(extra="ignore")

    @model_validator(mode="wrap")
    @classmethod
    def _warn_unknown_keys(cls, data: Any, handler: Any) -> Any:
        if _unknown_keys_warned.get() or not isinstance(data, dict):
            return handler(data)
        warn_unknown_keys(cls, data, cls.__name__)
        with unknown_keys_warned():
            return handler(data)


class _NameLookupStrEnum(enum.StrEnum):
    """A StrEnum whose text form is its value; member names are accepted too,
    in any case, when parsing (``"LOCAL"`` finds ``LOCAL``)."""

    @classmethod
    def _missing_(cls, value: object):
        if isinstance(value, str):
            key = value.strip()
            for member in cls:
                if key.lower() in (member.value, member.name.lower()):
                    return member
        return None


# --------------------------------------------------------------------------
# Trainer target and dependencies
# --------------------------------------------------------------------------

class TrainerTargetEnum(_NameLookupStrEnum):
    LOCAL = "local"
    DOCKER = "docker"
    KUBERNETES = "kubernetes"
    KUBERNETES_JOB = "kubernetes_job"
    ORVANTA = "orvanta"


class TrainerConfigDependencyType(_NameLookupStrEnum):
    PIP = "pip"
    WHEEL = "wheel"


# A pip option after a requirement on the same line.
_REQUIREMENT_OPTION = re.compile(r"\s-")
_FILE_NAME_FORBIDDEN = re.compile(r"[/\\\x00]")
_DOTTED_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$")
_IMPORT_REF = re.compile(
    r"^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*:[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$"
)


def _plain_file_name(field: str, value: Optional[str]) -> Optional[str]:
    # Output files are joined onto the working directory; a name carrying a
    # directory part ("../x", "/etc/x") would write outside it.
    if value is None:
        return None
    if value in ("", ".", "..") or _FILE_NAME_FORBIDDEN.search(value):
        raise ValueError(
            f"{field} must be a plain file name without directory parts, got {value!r}")
    return value


# pydantic's messages show the input of a failed field; a requirement URL may
# carry credentials, so the records that hold one show only our own messages,
# which redact them.
_HIDE_INPUT = ConfigDict(extra="ignore", hide_input_in_errors=True)


class TrainerConfigDependency(_Record):
    """One dependency installed on the cluster's workers."""

    model_config = _HIDE_INPUT

    type: TrainerConfigDependencyType
    url: str

    @field_validator("url")
    @classmethod
    def _check_url(cls, v: str) -> str:
        # The text becomes one line of a pip requirements list: refuse what
        # would turn it into an option (e.g. "--index-url …"), give it options
        # of its own ("pkg --global-option=…", "pkg --config-settings …") or
        # extra lines. Messages never show a URL's credentials.
        from orvanta_core.utils.logger_util import redact_credentials
        if not v.strip():
            raise ValueError("url must not be empty")
        if v.lstrip().startswith("-"):
            raise ValueError(f"url must be a requirement, not a pip option: {redact_credentials(repr(v))}")
        if any(c in v for c in "\r\n\x00"):
            raise ValueError(f"url must be a single line: {redact_credentials(repr(v))}")
        if _REQUIREMENT_OPTION.search(v):
            raise ValueError("url must be a requirement without pip options: "
                             f"{redact_credentials(repr(v))}")
        return v


class KubernetesJobConfig(_Record):
    namespace: str = "orvanta"


class TargetConfig(_Record):
    type: TrainerTargetEnum = TrainerTargetEnum.LOCAL
    protocol: str = "tcp-json"
    kubernetes_job: KubernetesJobConfig = Field(default_factory=KubernetesJobConfig)


# A gymnasium environment id served by the simulator host.
_GYM_REF = re.compile(r"^gym:[A-Za-z0-9_./-]+(-v\d+)?$")


class TrainerEnvConfig(_Record):
    """The simulator environment of a training run."""

    name: str = "orvanta-sim"
    init: dict[str, Any] = Field(default_factory=dict)
    simulator: str = "orvanta_core.sim.toy:GridReach"
    start_timeout_s: float = Field(default=60.0, gt=0)
    # The simulator steps one warm-up try may take where neither the
    # environment's configuration nor the simulator gives an episode step limit.
    warmup_max_steps: int = Field(default=1000, ge=1)

    @field_validator("simulator")
    @classmethod
    def _check_simulator(cls, v: str) -> str:
        if not (_IMPORT_REF.match(v) or _GYM_REF.match(v)):
            raise ValueError(
                "simulator must be '<module>:<Class>' (e.g. 'orvanta_core.sim.toy:GridReach') "
                f"or 'gym:<environment id>' (e.g. 'gym:CartPole-v1'), got {v!r}")
        return v


class RayConfig(_Record):
    address: Optional[str] = None


class TrainerRuntimeConfig(_Record):
    model_config = _HIDE_INPUT

    ray: RayConfig = Field(default_factory=RayConfig)
    dependencies: Optional[list[TrainerConfigDependency]] = None
    custom_modules: list[str] = Field(default_factory=list)

    @field_validator("custom_modules")
    @classmethod
    def _check_modules(cls, v: list[str]) -> list[str]:
        for name in v:
            if not _DOTTED_NAME.match(name):
                raise ValueError(f"custom_modules: {name!r} is not an importable module name")
        return v


# --------------------------------------------------------------------------
# Post-processing
# --------------------------------------------------------------------------

class RecordConfig(_Record):
    max_frames: int = Field(default=300, ge=0)
    avi_file_name: Optional[str] = "episode.avi"

    @field_validator("avi_file_name")
    @classmethod
    def _check_name(cls, v: Optional[str]) -> Optional[str]:
        return _plain_file_name("avi_file_name", v)


class BenchmarkConfig(_Record):
    num_episodes_per_scenario: int = Field(default=1, ge=0)
    file_name: str = "benchmark.json"

    @field_validator("file_name")
    @classmethod
    def _check_name(cls, v: str) -> str:
        return _plain_file_name("file_name", v)  # type: ignore[return-value]


class PostProcessingConfig(_Record):
    record: Optional[RecordConfig] = None
    benchmark: Optional[BenchmarkConfig] = None


class TrainerConfig(_Record):
    model_config = _HIDE_INPUT

    target: TargetConfig = Field(default_factory=TargetConfig)
    env: TrainerEnvConfig = Field(default_factory=TrainerEnvConfig)
    trainer: TrainerRuntimeConfig = Field(default_factory=TrainerRuntimeConfig)
    post_processing: PostProcessingConfig = Field(default_factory=PostProcessingConfig)
    active_working_directory: str = "."

    @field_validator("active_working_directory")
    @classmethod
    def _check_dir(cls, v: str) -> str:
        if not v or "\x00" in v:
            raise ValueError(f"active_working_directory must be a non-empty path, got {v!r}")
        # "~" is the user's home, as the shell would take it.
        return os.path.expanduser(v)


# --------------------------------------------------------------------------
# Per-skill options
# --------------------------------------------------------------------------

class ResourcesConfig(_Record):
    workers: int = Field(default=1, ge=0)
    envs_per_worker: int = Field(default=1, ge=1)
    remote_worker_envs: bool = False
    sample_timeout_s: float = Field(default=60.0, gt=0)
    sample_timeout_s_max: float = Field(default=600.0, gt=0)
    rollout_fragment_length: Optional[int] = Field(default=None, ge=0)
    learner_workers: int = Field(default=0, ge=0)
    # GPUs of the local learner (RLlib's num_gpus); None keeps RLlib's default.
    num_gpus: Optional[float] = Field(default=None, ge=0)
    num_cpus_per_worker: float = Field(default=0, ge=0)
    num_gpus_per_worker: float = Field(default=0, ge=0)
    num_gpus_per_learner_worker: float = Field(default=0, ge=0)
    num_cpus_per_learner_worker: float = Field(default=1, ge=0)
    # Ray custom resources each environment runner takes (e.g. one that only
    # the nodes meant for simulation offer).
    custom_resources_per_worker: dict[str, Annotated[float, Field(ge=0)]] = Field(default_factory=dict)


class LearningConfig(_Record):
    training_cycles: Optional[int] = Field(default=None, ge=0)
    gamma: Optional[float] = Field(default=None, ge=0, le=1)
    # An int by default: the population trainer divides it by the member count.
    train_batch_size: Optional[int] = Field(default=4000, ge=1)
    train_batch_size_per_learner: Optional[int] = Field(default=None, ge=1)
    grad_clip: Optional[float] = Field(default=None, ge=0)
    grad_clip_by: Optional[Literal["value", "norm", "global_norm"]] = None
    learning_rate: Optional[float] = Field(default=None, ge=0)
    replay_buffer_size: Optional[int] = Field(default=None, ge=0)


class ModelConfig(_Record):
    fc_layers: list[Annotated[int, Field(ge=1)]] = Field(default_factory=lambda: [64, 64])


class SkillConfig(_Record):
    resources: ResourcesConfig = Field(default_factory=ResourcesConfig)
    learning: LearningConfig = Field(default_factory=LearningConfig)
    model: ModelConfig = Field(default_factory=ModelConfig)


# --------------------------------------------------------------------------
# Environment record
# --------------------------------------------------------------------------

def _agent_classes():
    # Imported on use: the agent model imports this module for SkillConfig.
    from orvanta_core import agent as agent_mod
    return agent_mod.SkillNode, agent_mod.Agent


class ClientConfig(_Record):
    """What one environment needs; the keys of the environment configuration
    mapping's "orvanta" entry. Objects (skill, agent, trainer record) are kept
    as given, never copied, so in-place updates reach the environment."""

    model_config = ConfigDict(extra="ignore", arbitrary_types_allowed=True)

    # str or int, so that 0 stays an int (lax str would refuse it).
    id: Optional[Union[str, int]] = None
    max_steps: Optional[int] = None
    skill: Optional[Any] = None
    agent: Optional[Any] = None
    validate_env: bool = False
    historian_moniker: Optional[str] = None
    historian_topic: Optional[str] = None
    # The driver's simulator request time-out (None: this process's setting).
    sim_request_timeout_s: Optional[float] = None
    # The driver's frame limits by setting name (None: this process's settings).
    sim_frame_limits: Optional[dict] = None
    trainer: Optional[TrainerConfig] = None

    @field_validator("skill")
    @classmethod
    def _check_skill(cls, v: Any) -> Any:
        if v is not None:
            skill_node, _ = _agent_classes()
            if not isinstance(v, skill_node):
                raise ValueError(f"skill must be an SDK skill node, got {type(v).__qualname__}")
        return v

    @field_validator("agent")
    @classmethod
    def _check_agent(cls, v: Any) -> Any:
        if v is not None:
            _, agent_cls = _agent_classes()
            if not isinstance(v, agent_cls):
                raise ValueError(f"agent must be an SDK Agent, got {type(v).__qualname__}")
        return v


# --------------------------------------------------------------------------
# Unknown keys
# --------------------------------------------------------------------------

def _records_in(annotation: Any) -> list:
    """The record classes an annotation holds (``Optional[list[Rec]]`` -> [Rec])."""
    if isinstance(annotation, type) and issubclass(annotation, BaseModel):
        return [annotation]
    return [record for arg in get_args(annotation) for record in _records_in(arg)]


def unknown_keys(record: type, data: Any, prefix: str = "") -> list:
    """``(path, known names)`` for every key of the mapping ``data`` that
    ``record``, or a record nested in it, does not know; ``path`` is dotted
    ("env.simulatr"). Records ignore such keys, so a misspelt option would
    silently keep its default; the trainer warns about each one."""
    if not isinstance(data, dict):
        return []
    fields = {}
    for name, info in record.model_fields.items():
        fields[name] = info
        if info.alias:
            fields[info.alias] = info
    found = []
    for key, value in data.items():
        path = f"{prefix}{key}"
        info = fields.get(key)
        if info is None:
            found.append((path, list(record.model_fields)))
            continue
        for nested in _records_in(info.annotation):
            if isinstance(value, dict):
                found += unknown_keys(nested, value, path + ".")
            elif isinstance(value, list):
                for i, item in enumerate(value):
                    found += unknown_keys(nested, item, f"{path}.{i}.")
    return found


def warn_unknown_keys(record: type, data: Any, where: str, logger: Any = None) -> None:
    """One warning per unknown key of ``data`` (see ``unknown_keys``) to
    ``logger`` (this module's by default); ``where`` names the configuration in
    the message ("the trainer configuration")."""
    if logger is None:
        from orvanta_core.utils import logger_util
        logger = logger_util.get_logger(__name__)
    for path, known in unknown_keys(record, data):
        logger.warning(
            "Unknown key '%s' in %s is ignored (known here: %s)", path, where, ", ".join(known))


@contextlib.contextmanager
def unknown_keys_warned() -> Iterator[None]:
    """Records validated within do not warn about unknown keys: the caller has
    warned already, in its own words."""
    token = _unknown_keys_warned.set(True)
    try:
        yield
    finally:
        _unknown_keys_warned.reset(token)
