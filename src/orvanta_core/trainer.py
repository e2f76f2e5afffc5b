"""Base class of the training-run orchestrator.

The concrete trainer derives from ``TrainerBase`` and supplies the start-up
steps (``init_cluster``, ``_init_sim_mgr``, ``_init_arena_factory``) and the
run itself (``package``, ``train``, ``_train``). The base turns the
configuration mapping into a ``TrainerConfig``, runs the start-up in order and
decides about the hand-over to a Kubernetes controller.
"""

from __future__ import annotations

import importlib
import json
import os
import stat
from typing import Any, Optional

from orvanta_core import settings
from orvanta_core.config import TrainerConfig, TrainerTargetEnum, unknown_keys_warned, warn_unknown_keys
from orvanta_core.utils import logger_util

__all__ = ["TrainerBase", "JOB_SUBMISSION_FILE"]

logger = logger_util.get_logger(__name__)

#: Written into the working directory when a run is handed to Kubernetes.
JOB_SUBMISSION_FILE = "job-submission.json"


def _agent_name(agent: Any) -> Optional[str]:
    get_name = getattr(agent, "get_name", None)
    if callable(get_name):
        return get_name()
    return getattr(agent, "name", None)


def _config_as_json(config: TrainerConfig) -> Any:
    try:
        return config.model_dump(mode="json")
    except Exception:
        # env.init may hold values pydantic cannot serialise; keep the rest.
        from orvanta_core.telemetry import encode_data
        return encode_data(config.model_dump())



def open_regular(path: str, flags: int):
    """``path`` open for writing text (created, with ``flags``: O_TRUNC or
    O_APPEND), never through a link and only when it is a regular file: a
    link planted there would have the write land on the file it names."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | flags, 0o644)
    except OSError as err:
        if os.path.islink(path) or (os.path.lexists(path) and not os.path.isfile(path)):
            raise OSError(f"Cannot write '{path}': it is not a regular file") from err
        raise
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise OSError(f"Cannot write '{path}': it is not a regular file")
    return os.fdopen(fd, "w", encoding="utf-8")

class TrainerBase:
    """Configuration, start-up order and Kubernetes hand-over of a trainer."""

    def __init__(self, config: dict) -> None:
        # A script may set the simulator settings after importing the package.
        settings.read_sim_settings()
        warn_unknown_keys(TrainerConfig, config, "the trainer configuration", logger)
        with unknown_keys_warned():
            self.config: TrainerConfig = TrainerConfig.model_validate(config)
        self.sim_mgr = None
        self.arena_factory = None
        self._is_initialized = False

    async def init(self, agent: Any, train_cycles: Any) -> None:
        """Start the cluster, the simulator manager and the environment factory.

        Looked up through ``self`` so the subclass's steps run. Errors
        propagate; nothing done before them is undone.
        """
        modules = [importlib.import_module(name) for name in self.config.trainer.custom_modules]
        await self.init_cluster(trainer_custom_modules=modules or None, trainer_custom_deps=None)
        self.sim_mgr = self._init_sim_mgr(self.config)
        self.arena_factory = self._init_arena_factory(self.sim_mgr)
        self._is_initialized = True

    async def handle_kubernetes(self, agent: Any, train_cycles: Any) -> bool:
        """Hand the run to the Kubernetes controller when that is the target.

        The job description goes to ``<active_working_directory>/job-submission.json``;
        no cluster is contacted from here.
        """
        if self.config.target.type != TrainerTargetEnum.KUBERNETES:
            return False
        out_dir = self.config.active_working_directory
        os.makedirs(out_dir, exist_ok=True)
        path = os.path.join(out_dir, JOB_SUBMISSION_FILE)
        submission = {
            "agent": _agent_name(agent),
            "train_cycles": train_cycles,
            "namespace": self.config.target.kubernetes_job.namespace,
            "config": _config_as_json(self.config),
        }
        with open_regular(path, os.O_TRUNC) as f:
            json.dump(submission, f, indent=2, default=repr)
            f.write("\n")
        logger.info("Kubernetes job submission written to %s", os.path.abspath(path))
        return True

    def print_log_line(self, text: Any) -> None:
        logger.info(f"==== {text} ====")

    # -- supplied by the concrete trainer ----------------------------------

    async def init_cluster(self, trainer_custom_modules=None, trainer_custom_deps=None):
        raise NotImplementedError

    def _init_sim_mgr(self, config: TrainerConfig):
        raise NotImplementedError

    def _init_arena_factory(self, actor_sim_mgr):
        raise NotImplementedError

    def package(self, *args: Any, **kwargs: Any):
        raise NotImplementedError

    def train(self, *args: Any, **kwargs: Any):
        raise NotImplementedError

    async def _train(self, *args: Any, **kwargs: Any):
        raise NotImplementedError
