"""Processor of a programmed controller (a skill that is never trained)."""

from __future__ import annotations

import asyncio
import inspect
from typing import Any

from orvanta_core.utils import logger_util

logger = logger_util.get_logger(__name__)

__all__ = ["SkillControllerProcessor"]


async def _answer(value: Any) -> Any:
    """A hook's answer: awaited when the hook is a coroutine, as it is otherwise."""
    return await value if inspect.isawaitable(value) else value


class SkillControllerProcessor:
    """Runs a ``Controller``: sensors in, the controller's output out.

    Pure Python on purpose: the controller-driven selector processor derives
    from it (also when it is built in C++). It has no ``process_action``,
    ``process_sim_sensors`` or ``step``: a controller is never the trained
    skill of an environment.
    """

    def __init__(self, context: Any) -> None:
        self.context = context
        self.controller = context.skill.get_impl_cls_instance()
        self.teacher = self.controller
        self.observation_space = None
        self.skill_group_drive_units: list = []
        self.post_skill_group_drive_unit = None
        self.done = False

    async def init(self) -> None:
        self._is_initialized = True

    async def reset(self) -> None:
        self.controller = self.context.skill.get_impl_cls_instance()
        self.teacher = self.controller
        self.done = False

    async def _execute(self, sim_sensors: Any, sim_action_mask: Any = None, explore: bool = False,
                       is_coordinated: bool = True, previous_action: Any = None,
                       return_as_teacher_dict: bool = False) -> Any:
        controller = self.controller
        state = await _answer(controller.transform_sensors(sim_sensors, None))
        action = await _answer(controller.compute_action(state, previous_action))
        done = await _answer(controller.compute_termination(state, action))
        self.done = done
        if not return_as_teacher_dict:
            return action
        return {
            "state": state,
            "raw_action": action,
            "action": action,
            "reward": float(await _answer(controller.compute_reward(state, action, 0.0))),
            "success": await _answer(controller.compute_success_criteria(state, action)),
            "terminated": done,
        }

    def execute(self, obs: Any, sim_action_mask: Any = None, explore: bool = False,
                previous_action: Any = None, return_as_teacher_dict: bool = False) -> Any:
        """Blocking run of ``_execute`` on a new event loop for this call."""
        if asyncio._get_running_loop() is not None:
            # Refuse before the coroutine exists, so it never half-runs.
            raise RuntimeError("Cannot run the event loop while another loop is running")
        loop = asyncio.new_event_loop()
        try:
            return loop.run_until_complete(self._execute(
                obs, sim_action_mask, explore=explore, previous_action=previous_action,
                return_as_teacher_dict=return_as_teacher_dict))
        finally:
            loop.close()

    def get_name(self) -> str:
        name = getattr(self.context, "name", None)
        return name if name is not None else self.context.skill.get_name()

    def get_skill_name(self) -> str:
        return self.context.skill.get_name()

    def get_skill(self) -> Any:
        return self.context.skill

    def get_action_space(self) -> Any:
        return self.context.skill.get_action_space()

    def get_teacher(self) -> Any:
        return self.controller

    def get_skill_sensor_space(self) -> None:
        return None

    def get_orvanta_sensor_space(self) -> None:
        return None

    def set_skill_group_drive_units(self, units: list) -> None:
        self.skill_group_drive_units = units

    def compute_success_criteria(self, obs: Any, action: Any) -> None:
        return None

    def compute_termination(self, obs: Any, action: Any) -> None:
        return None

    async def is_compute_done(self, obs: Any = None, action: Any = None) -> bool:
        return False
