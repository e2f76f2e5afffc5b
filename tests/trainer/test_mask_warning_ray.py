"""A teacher's mask that forbids every action is trained as no mask (its
written rule), and the user hears of it once: one warning naming the skill,
the first time, in the driver's log although it happens inside Ray's
environment runners."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import run_driver  # noqa: E402

pytestmark = pytest.mark.ray

WARNING = ("`compute_action_mask` of skill 'reach' returned a mask that forbids every action; such a mask counts as "
           "no mask, so the skill chooses among every action (said once for this skill)")

SCRIPT = """
import flow_agents
from orvanta_train.trainer.trainer import Trainer

agent = flow_agents.walker("checkpoints", teacher=flow_agents.ForbiddingTeacher)
trainer = Trainer({"env": {"simulator": "orvanta_core.sim.toy:GridReach", "init": {"size": 5, "max_steps": 8}},
                   "trainer": {"custom_modules": ["flow_agents"]}})
try:
    trainer.train(agent, 1)
finally:
    trainer.close()
"""


def test_a_mask_forbidding_every_action_is_warned_of_once_in_the_drivers_log(tmp_path):
    done = run_driver(tmp_path, SCRIPT)
    # Every episode of the cycle (200 steps of at most 8) reaches its third step.
    warned = [line for line in done.stderr.splitlines() if WARNING in line]
    assert len(warned) == 1, done.stderr[-4000:]
    # from the runner, forwarded by Ray ("(<actor> pid=<pid>) <line>")
    assert " pid=" in warned[0] and "WARNING orvanta_train.drive_units.drive_unit" in warned[0]
    assert "has trained for 1 cycles" in done.stderr or "Training (1/1)" in done.stderr, done.stderr[-4000:]
