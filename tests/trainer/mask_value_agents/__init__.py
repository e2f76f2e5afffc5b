"""Action masks as users give them: a GridReach simulator per kind of mask
(forbidding with -1, allowing with 0.5, the right mask as float64, one that
allows a single move and refuses any other), teachers whose own masks are
such values, and a walker trained on them (with new_user_agents' teacher and
options: that package goes beside it). A package, so the trainer ships it
(and the simulators) to the Ray workers through ``custom_modules``."""
import numpy as np

from new_user_agents import WalkTeacher, options, sensors
from orvanta_core.agent import Agent, Skill
from orvanta_core.sim.toy import GridReach

INIT = {"size": 3, "max_steps": 12, "seed": 5, "action_mask": True}
SCENARIOS = [{"target": [2, 2]}]
# GridReach's moves, by action: up, down, left, right.
MOVES = np.array([[0, 1], [0, -1], [-1, 0], [1, 0]])


class ForbidsWithMinusOne(GridReach):
    """A move into a wall is forbidden with -1, the others allowed with 1."""

    def _agent_mask(self, aid):
        return super()._agent_mask(aid) * 2 - 1


class AllowsWithAHalf(GridReach):
    """An allowed move is 0.5, a forbidden one 0."""

    def _agent_mask(self, aid):
        return super()._agent_mask(aid) * 0.5


class Float64Mask(GridReach):
    """The right mask, as float64 ones and zeros (what ``np.ones(4)`` is)."""

    def _agent_mask(self, aid):
        return super()._agent_mask(aid).astype(np.float64)


class RefusesForbiddenMoves(GridReach):
    """Allows one move alone, toward the target (across first, then up or
    down), and refuses any other: a simulator may, as the policy never sends
    a move its mask forbids."""

    def _agent_mask(self, aid):
        gap = self.target[aid] - self.pos[aid]
        toward = np.array([gap[0], 0.0]) if gap[0] else np.array([0.0, gap[1]])
        return (MOVES @ np.sign(toward) > 0).astype(np.int8)

    def step(self, action):
        if self.started and not self.done:
            index = int(np.asarray(action).reshape(-1)[0])
            if not self._agent_mask("agent")[index]:
                raise ValueError(f"move {index} is forbidden here; the mask allows {self._agent_mask('agent')}")
        return super().step(action)


class Float64MaskTeacher(WalkTeacher):
    """Allows every move, as float64 ones."""

    async def compute_action_mask(self, obs, previous_action):
        return np.ones(4)


class MinusOneMaskTeacher(WalkTeacher):
    """Forbids moving down with -1."""

    async def compute_action_mask(self, obs, previous_action):
        return np.array([1, -1, 1, 1])


def walker(checkpoints, teacher=WalkTeacher):
    skill = Skill("reach", teacher=teacher, scenarios=SCENARIOS, skill_config=options(),
                  checkpoint_directory=f"{checkpoints}/reach")
    return Agent("walker", sensors=sensors(), nodes=[skill], top_skill="reach")
