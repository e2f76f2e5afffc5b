"""A skill whose train batch (a population member's share of it) is smaller
than PPO's minibatch is refused before anything trains, with the skill, its
`train_batch_size`, the members it is split among and the least batch that
works; RLlib would refuse it only after the pre-check, naming its own keys."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import run_driver  # noqa: E402
from flow_agents import crew, options, walker  # noqa: E402

from orvanta_core.agent import Agent, Skill, SkillSelector, SkillTeacher  # noqa: E402
from orvanta_train.trainer.make_tutor import check_batch_sizes  # noqa: E402

POPULATION = ("[SkillCoordinatedPopulation][team] train_batch_size {} is split among its 3 members, {} samples each, "
              "fewer than PPO's minibatch of 128: set the skill's train_batch_size to at least 384")
SINGLE = ("[Skill][reach] train_batch_size {} is fewer samples than PPO's minibatch of 128: set the skill's "
          "train_batch_size to at least 128")


@pytest.mark.parametrize("make, batch, refusal", [
    (lambda d: crew(d, 240), 240, POPULATION.format(240, 80)),
    (lambda d: crew(d, 383), 383, POPULATION.format(383, 127)),
    (lambda d: crew(d, 384), 384, None),       # 128 for each member
    (lambda d: crew(d, None), None, None),     # unset: RLlib's own batch
    (lambda d: walker(d, batch=127), 127, SINGLE.format(127)),
    (lambda d: walker(d, batch=128), 128, None),
])
def test_the_batch_is_checked_against_the_minibatch(tmp_path, make, batch, refusal):
    agent = make(tmp_path)
    if refusal is None:
        check_batch_sizes(agent)
    else:
        with pytest.raises(ValueError) as refused:
            check_batch_sizes(agent)
        assert str(refused.value) == refusal


def test_every_skill_of_the_training_order_is_checked(tmp_path):
    # the selector trains last, after its child: its batch is refused before the child trains
    reach = Skill("reach", teacher=SkillTeacher, skill_config=options(4000), checkpoint_directory=str(tmp_path / "r"))
    top = SkillSelector("choose", children=["reach"], impl=SkillTeacher, skill_config=options(64),
                        checkpoint_directory=str(tmp_path / "choose"))
    agent = Agent("chooser", sensors=[], nodes=[reach, top], top_skill="choose")
    with pytest.raises(ValueError, match=r"^\[SkillSelector\]\[choose\] train_batch_size 64 "):
        check_batch_sizes(agent)


SCRIPT = """
import ray
import flow_agents
from orvanta_train.trainer.trainer import Trainer

if sys.argv[1] == "population":
    agent, simulator = flow_agents.crew("checkpoints", 240), "orvanta_core.sim.toy:TeamReach"
    init = {"lead": 1, "crew": 2, "size": 4}
else:
    agent, simulator, init = flow_agents.walker("checkpoints", batch=100), "orvanta_core.sim.toy:GridReach", {}
trainer = Trainer({"env": {"simulator": simulator, "init": init}, "trainer": {"custom_modules": ["flow_agents"]}})
try:
    trainer.train(agent, 1)
except ValueError as e:
    print("refused:", e)
print("ray started:", ray.is_initialized())
trainer.close()
"""


@pytest.mark.ray
@pytest.mark.parametrize("kind, refusal", [("population", POPULATION.format(240, 80)),
                                           ("single", SINGLE.format(100))])
def test_a_run_with_too_small_a_batch_is_refused_before_it_starts(tmp_path, kind, refusal):
    done = run_driver(tmp_path, SCRIPT, kind)
    assert done.stdout.splitlines()[-2:] == [f"refused: {refusal}", "ray started: False"], done.stderr[-4000:]
    assert not (tmp_path / "checkpoints").exists()
