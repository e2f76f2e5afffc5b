"""The PPO algorithm configuration of the coordinated skill trainers.

A plain subclass of RLlib's ``PPOConfig``: the trainers build it without
arguments and chain RLlib's own builder calls on it. It is pickled by
reference with the algorithm configuration, so it must import cleanly in
the driver, in environment runners and in learners (no side effects here).
"""

from __future__ import annotations

from ray.rllib.algorithms.ppo import PPOConfig

__all__ = ["OrvantaPPOConfig"]


class OrvantaPPOConfig(PPOConfig):
    """RLlib's PPO configuration, unchanged."""
