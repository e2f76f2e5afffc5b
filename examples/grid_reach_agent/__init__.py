"""Example agent for the bundled ``GridReach`` simulator.

``build_agent()`` returns the agent; ``build_trainer_config()`` the trainer
configuration that runs it against ``orvanta_core.sim.toy:GridReach``.
"""

from .agent import build_agent, build_trainer_config

__all__ = ["build_agent", "build_trainer_config"]
