"""ONNX export of a trained skill's policy.

The exported graph takes the two entries of the RL observation layout as
separate inputs, "observation" (float32, batch x observation width) and
"action_mask" (float32, batch x number of action-distribution inputs, 1 =
allowed), and returns "action_dist_inputs": the policy's inference logits
with forbidden entries pushed to the lowest float, exactly as the
action-masking module masks them. A policy whose observation has no mask
exports the "observation" input only.

The masking is written here with plain tensor operations instead of running
the action-masking module's own masked pass: that pass reads the mask's
values on the host to take a fast road, which a trace would freeze into the
graph as a constant mask.
"""

from __future__ import annotations

import os
import stat
import warnings
from typing import Any, Callable

import gymnasium
import torch

from orvanta_core.utils import logger_util

__all__ = ["export_policy_and_skill_to_onnx", "OPSET_VERSION"]

logger = logger_util.get_logger(__name__)

OPSET_VERSION = 17
_MASK_MODULE = "orvanta_train.model.maskednet"
_OBS = "obs"
_LOGITS = "action_dist_inputs"


def _float_min() -> float:
    from ray.rllib.utils.torch_utils import FLOAT_MIN

    return float(FLOAT_MIN)


def _unmasked_inference(module: torch.nn.Module) -> Callable[[dict], dict]:
    """The inference pass of the module's network, without the masking layer
    the action-masking module puts in front of it."""
    for klass in type(module).__mro__:
        fn = vars(klass).get("_forward_inference")
        if fn is not None and getattr(klass, "__module__", None) != _MASK_MODULE:
            return fn.__get__(module, type(module))
    raise TypeError(
        f"Cannot export policy module of type {type(module).__name__}: "
        "it has no inference pass (_forward_inference)"
    )


class _PolicyGraph(torch.nn.Module):
    """What ONNX sees: (observation[, action_mask]) -> masked logits."""

    def __init__(self, module: torch.nn.Module, with_mask: bool) -> None:
        super().__init__()
        self.module = module
        self.with_mask = with_mask
        self._infer = _unmasked_inference(module)
        self._low = _float_min()

    def forward(self, observation: torch.Tensor, action_mask: torch.Tensor | None = None):
        logits = self._infer({_OBS: observation})[_LOGITS]
        if not self.with_mask:
            return logits
        mask = action_mask.to(logits.dtype)
        masked = logits + torch.clamp(torch.log(mask), min=self._low)
        # A row that allows nothing keeps its plain logits, as the module does.
        allowed = torch.sum(mask, dim=-1, keepdim=True) > 0
        return torch.where(allowed, masked, logits)


def _space_entry(space: Any, key: str) -> Any:
    try:
        return space[key]
    except (KeyError, TypeError, IndexError, AttributeError):
        return None


def _input_widths(policy: Any) -> tuple[int, int | None]:
    space = policy.observation_space
    if isinstance(space, gymnasium.spaces.Dict):
        observation = _space_entry(space, "observation")
        mask = _space_entry(space, "action_mask")
        if observation is None:
            raise ValueError(
                "Cannot export policy to ONNX: its observation space has no 'observation' "
                f"entry (got keys {list(space.keys())})"
            )
        return gymnasium.spaces.flatdim(observation), (
            gymnasium.spaces.flatdim(mask) if mask is not None else None
        )
    return gymnasium.spaces.flatdim(space), None


def _create_regular(path: str):
    """``path`` open for writing, never through a link: one planted there
    would have the export write over the file it names."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                     0o644)
    except OSError as err:
        if os.path.islink(path) or (os.path.lexists(path) and not os.path.isfile(path)):
            raise OSError(f"Cannot write '{path}': it is not a regular file "
                          f"({'a symbolic link' if os.path.islink(path) else 'a directory or a device'})") from None
        raise err
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise OSError(f"Cannot write '{path}': it is not a regular file")
    return os.fdopen(fd, "wb")


def _export(policy: Any, path: str) -> None:
    module = getattr(policy, "model", None)
    if not isinstance(module, torch.nn.Module):
        raise TypeError(
            "Cannot export policy to ONNX: policy.model must be a torch RL module, "
            f"got {type(module).__name__}"
        )
    obs_dim, mask_dim = _input_widths(policy)
    graph = _PolicyGraph(module, with_mask=mask_dim is not None)
    try:
        device = next(module.parameters()).device
    except StopIteration:
        device = torch.device("cpu")
    args: tuple = (torch.zeros(1, obs_dim, dtype=torch.float32, device=device),)
    names = ["observation"]
    if mask_dim is not None:
        args += (torch.ones(1, mask_dim, dtype=torch.float32, device=device),)
        names.append("action_mask")
    dynamic_axes = {name: {0: "batch"} for name in names + [_LOGITS]}
    with warnings.catch_warnings(), torch.no_grad():
        # The trace runs RLlib's shape checks on concrete values; their
        # warnings say nothing about the exported graph.
        warnings.simplefilter("ignore", torch.jit.TracerWarning)
        warnings.simplefilter("ignore", DeprecationWarning)
        with _create_regular(path) as f:
            torch.onnx.export(
                graph,
                args,
                f,
                input_names=names,
                output_names=[_LOGITS],
                dynamic_axes=dynamic_axes,
                opset_version=OPSET_VERSION,
                dynamo=False,
            )


async def export_policy_and_skill_to_onnx(policy: Any, skill: Any, agent: Any) -> str:
    """Write the policy of ``skill`` as ``<checkpoint dir>/<skill name>.onnx``
    and return that path."""
    directory = skill.get_checkpoint_directory()
    name = skill.get_name()
    if not directory:
        raise ValueError(
            f"Cannot export skill '{name}' to ONNX: it has no checkpoint directory "
            f"(got {directory!r})"
        )
    os.makedirs(directory, exist_ok=True)
    path = f"{directory}/{name}.onnx"
    logger.info(f"Exporting skill '{name}' policy to ONNX '{path}'")
    _export(policy, path)
    return path
