"""Every warm-up try has a bound: the episode step limit of the environment's
configuration, else the simulator's own, else the warm-up's cap (the trainer
configuration's env.warmup_max_steps), so a teacher that never succeeds on a
simulator without a step limit fails its tries instead of running for ever.
Real simulators."""
import logging
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_arena_support import (  # noqa: E402,F401  (fixtures)
    Spy,
    make_env,
    manager,
    new_sim,
    teacher_class,
    walker_class,
    warmup_agent,
)

from orvanta_core.config import TrainerConfig  # noqa: E402

pytestmark = pytest.mark.ray

LOGGER = "orvanta_train.env.arena"
# The walker steps right along the bottom wall, the target is out of its reach.
SCENE = {"start": [0, 0], "target": [4, 4]}
CAPPED = ("The skill was not warmed up within {} simulator steps, the cap of one warm-up try where neither the "
          "configuration nor the simulator gives an episode step limit (the trainer configuration's "
          "env.warmup_max_steps)")


def never_warm_env(make_env, sim_max_steps, max_steps, cap=None):
    agent, skill = warmup_agent(teacher_class(), {"walk": walker_class()}, scenarios=[SCENE])
    env_config = {"init": {"size": 5, "seed": 1, "max_steps": sim_max_steps}}
    if cap is not None:
        env_config["warmup_max_steps"] = cap
    return make_env(agent, skill, max_steps=max_steps, trainer=TrainerConfig.model_validate({"env": env_config}))


# (the simulator's step limit, the configuration's, the cap) -> (steps per try, failure)
BOUNDS = {
    "no limit: the cap": (None, None, 7, 7, CAPPED.format(7)),
    "the simulator's limit before the cap": (12, None, 7, 12, "The simulator truncated the episode during the warm-up"),
    "the configuration's limit before the cap": (None, 5, 7, 5,
                                                 "The skill was not warmed up within the episode step limit (5 steps)"),
}


@pytest.mark.parametrize("sim_max_steps, max_steps, cap, steps, failure", BOUNDS.values(), ids=BOUNDS)
def test_a_warmup_try_is_bounded(make_env, caplog, sim_max_steps, max_steps, cap, steps, failure):
    env = never_warm_env(make_env, sim_max_steps, max_steps, cap)
    stepped = Spy(env.client, "step")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        with pytest.raises(Exception, match="^Failed to warmup the skill after 10 retries$"):
            env.reset()
    warnings = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]
    assert warnings == [f"Failed to warmup the skill: {failure}, retrying... {i} / 10" for i in range(10)]
    assert len(stepped.calls) == 10 * steps


def test_the_default_cap_bounds_a_simulator_without_a_step_limit(make_env, caplog):
    env = never_warm_env(make_env, None, None)
    stepped = Spy(env.client, "step")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        with pytest.raises(Exception, match="^Failed to warmup the skill after 10 retries$"):
            env.reset()
    assert CAPPED.format(1000) in caplog.text
    assert len(stepped.calls) == 10 * 1000
