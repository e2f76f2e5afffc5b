"""A simulator for the validation tests, served by the simulator manager
(`python -m orvanta_core.sim.serve --simulator test_arena_probe_sims:ShiftingMaskReach`)
with this directory on the simulator's PYTHONPATH (no tests here)."""
import numpy as np

from orvanta_core.sim.toy import GridReach


class ShiftingMaskReach(GridReach):
    """GridReach whose action mask (env_init "action_mask": true) changes from
    step "mask_from_step" on, as env_init "mask_as" says: "list" (a plain list
    instead of an array), "wide" (an array of another shape), "int64" (the
    same shape with another element type)."""

    extra_options = frozenset({"mask_as", "mask_from_step"})

    def configure(self, env_init: dict) -> None:
        super().configure(env_init)
        self.mask_as = self.env_init.get("mask_as")
        if self.mask_as not in (None, "list", "wide", "int64"):
            raise ValueError(f"env_init['mask_as'] must be 'list', 'wide' or 'int64', got {self.mask_as!r}")
        self.mask_from_step = int(self.env_init.get("mask_from_step", 2))

    def _info(self) -> dict:
        info = super()._info()
        if "action_mask" in info and self.mask_as and self.steps >= self.mask_from_step:
            mask = info["action_mask"]
            info["action_mask"] = {"list": lambda: mask.tolist(),
                                   "wide": lambda: np.ones((2, 2), np.int8),
                                   "int64": lambda: mask.astype(np.int64)}[self.mask_as]()
        return info


class WarmingReach(GridReach):
    """GridReach whose step 2 fails with its own error in each of its first
    six episodes (a simulator still warming up); later episodes run well."""

    def step(self, action):
        if self.resets <= 6 and self.steps == 1:
            self.steps += 1
            raise RuntimeError(f"still warming up (episode {self.resets})")
        return super().step(action)
