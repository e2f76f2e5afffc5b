"""SkillSelectorProcessor: choosing a child in training (`process_action`) and outside it (`_execute`)."""
import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.agent import Skill, SkillSelector

from drive_unit_helpers import FakePolicy, build, sim_space, sim_values, teacher_class
from selector_helpers import controller_class, fake_children, new_context, selector_agent


class NextPolicy(FakePolicy):
    """Moves on whenever its mask lets it: of two allowed neighbours it takes the later one."""

    def __init__(self):
        super().__init__(None)

    def compute_single_action(self, obs, explore=None):
        self.calls.append((obs, explore))
        mask = np.asarray(obs["action_mask"])
        allowed = [int(i) for i in np.flatnonzero(mask)]
        later = [i for i in allowed if len(allowed) > 1 and mask[i - 1]]
        return (later or allowed)[0], [], {}


def inference_selector(run, loader, model=None, teacher=None, flags=None, **selector_kw):
    loader["model"] = FakePolicy(1) if model is None else model
    agent, sel, _ = selector_agent(teacher or teacher_class(), **selector_kw)
    return run(build(agent, sel, is_training=False, **(flags or {})))


# --- training: process_action -------------------------------------------------------------

@pytest.mark.parametrize("action, child", [(2, 2), (np.int64(0), 0), (-1, 2)])
def test_process_action_runs_the_chosen_child_once(run, loader, action, child):
    agent, sel, _ = selector_agent()
    proc = run(build(agent, sel))
    children = fake_children(proc)
    sensors, sim_mask = sim_values(), np.ones(4, np.int8)
    result = run(proc.process_action(sensors, {"o": 1}, action, sim_mask))

    assert result == (f"c{child}-action", action) and type(result) is tuple
    assert [len(c.calls) for c in children] == [int(i == child) for i in range(3)]
    args, kwargs = children[child].calls[0]
    assert args[0] is sensors and args[1] is sim_mask
    assert kwargs == {"explore": False, "is_coordinated": False, "previous_action": action}
    assert proc.previous_action == action
    assert proc.teacher.hooks("transform_action") == [("transform_action", {"o": 1}, action)]


@pytest.mark.parametrize("action, error", [(1.0, TypeError), (3, IndexError), (None, TypeError)])
def test_process_action_refuses_what_is_no_child_position(run, loader, action, error):
    agent, sel, _ = selector_agent()
    proc = run(build(agent, sel))
    fake_children(proc)
    with pytest.raises(error) as err:
        run(proc.process_action(sim_values(), {}, action))
    # The kind of error the list gives, naming whose choice it was (no step:
    # the environment adds it).
    assert str(err.value) == (f"`transform_action` of skill 'sel' returned {action!r}; expected the position of one "
                              "of its 3 children ('c0', 'c1', 'c2'): an integer from 0 to 2")
    assert type(err.value.__cause__) is error and err.value.refused_choice == action


def test_process_action_on_real_children(run, loader):
    """The child's simulator action comes from its own policy and teacher."""
    agent, sel, _ = selector_agent()
    proc = run(build(agent, sel))
    loader["model"].action = 2  # every child's policy answers 2
    assert run(proc.process_action(sim_values(), {}, 1)) == (2 + 20, 1)


# --- outside training: _execute ----------------------------------------------------------------

def test_execute_runs_the_chosen_child_once(run, loader):
    proc = inference_selector(run, loader, FakePolicy(1))
    children = fake_children(proc)
    sensors, sim_mask = sim_values(), np.ones(4, np.int8)
    assert run(proc._execute(sensors, sim_mask, explore=True, is_coordinated=True)) == "c1-action"
    assert [len(c.calls) for c in children] == [0, 1, 0]
    args, kwargs = children[1].calls[0]
    assert args[0] is sensors and args[1] is sim_mask
    assert kwargs == {"explore": False, "is_coordinated": False, "previous_action": 1}
    # the selector's own policy chose greedily
    assert loader["model"].calls[0][1] is False


def test_execute_teacher_dict_carries_the_childs_action(run, loader):
    teacher = teacher_class(reward=2, success=True, terminated=True)
    proc = inference_selector(run, loader, FakePolicy(2), teacher)
    fake_children(proc)
    result = run(proc._execute(sim_values(), return_as_teacher_dict=True))
    assert list(result) == ["state", "raw_action", "action", "reward", "success", "terminated"]
    assert result["action"] == "c2-action" and result["raw_action"] == 2
    assert (result["reward"], result["success"], result["terminated"]) == (2.0, True, True)
    assert result["state"] is teacher.hooks("transform_sensors")[-1][1]
    assert proc.is_done() is True


@pytest.mark.parametrize("as_dict", [False, True])
def test_execute_for_a_skill_group_returns_the_position(run, loader, as_dict):
    proc = inference_selector(run, loader, FakePolicy(np.int64(2)), flags={"for_skill_group": True})
    children = fake_children(proc)
    result = run(proc._execute(sim_values(), return_as_teacher_dict=as_dict))
    assert result == 2 and type(result) is int
    # the chosen child acted inside the selector's step; its result is not used
    assert [len(c.calls) for c in children] == [0, 0, 1]


def test_execute_on_real_children(run, loader):
    proc = inference_selector(run, loader, FakePolicy(0))
    assert run(proc._execute(sim_values())) == 0 + 10  # c0's policy answers 0 too, its teacher adds 10
    assert proc.execute(sim_values(), return_as_teacher_dict=True)["action"] == 10


@pytest.mark.parametrize("repeat, positions", [
    (False, [0, 1, 2, 2, 2]),
    (True, [0, 1, 2, 0, 1]),
])
def test_fixed_order_selector_moves_on_from_its_own_last_choice(run, loader, telemetry, repeat, positions):
    """Each decision's mask follows the selector's own previous choice, whatever the caller
    keeps as its previous action; a reset starts from the first child again."""
    teacher = teacher_class()
    proc = inference_selector(run, loader, NextPolicy(), teacher, fixed_order=True, repeat=repeat)
    chosen = []
    previous = "an action of another kind"
    for _ in positions:
        previous = run(proc._execute(sim_values(), previous_action=previous))
        chosen.append(proc.previous_action)
    assert chosen == positions
    # the teacher judged each decision with the position that led to it
    assert [c[2] for c in teacher.hooks("compute_reward")] == [None, *positions[:-1]]
    run(proc.reset())
    run(proc._execute(sim_values(), previous_action=2))
    assert proc.previous_action == 0


def test_a_bare_position_from_process_action_still_runs_the_child(run, loader):
    from orvanta_train.drive_units.drive_chooser import SkillSelectorProcessor

    class BarePosition(SkillSelectorProcessor):
        async def process_action(self, sim_sensors, orvanta_obs, action, sim_action_mask=None,
                                 unsquash_action=False):
            return 1.0

    agent, sel, _ = selector_agent()
    proc = BarePosition(new_context(agent, sel, is_training=False))
    run(proc.init())
    children = fake_children(proc)
    assert run(proc._execute(sim_values())) == "c1-action"
    assert children[1].calls[0][1] == {"explore": False, "is_coordinated": False, "previous_action": 1}


@pytest.mark.parametrize("as_dict", [False, True])
def test_a_choice_that_is_no_position_fails(run, loader, as_dict):
    proc = inference_selector(run, loader, FakePolicy(5))
    fake_children(proc)
    with pytest.raises(IndexError):
        run(proc._execute(sim_values(), return_as_teacher_dict=as_dict))


def test_nested_selectors_run_each_leaf_once_per_decision(run, loader):
    """A selector child of a selector, and a controller-driven selector below it."""
    leaf_teachers = [teacher_class(action_offset=100 * (i + 1)) for i in range(3)]
    leaves = [Skill(f"leaf{i}", teacher=t, action_space=orvanta_spaces.Discrete(4), sim_sensor_space=sim_space())
              for i, t in enumerate(leaf_teachers)]
    inner = SkillSelector("inner", children=["leaf0", "leaf1"], impl=teacher_class(), sim_sensor_space=sim_space())
    pilot = SkillSelector("pilot", children=["leaf1", "leaf2"], impl=controller_class(1),
                          sim_sensor_space=sim_space())
    agent, sel, _ = selector_agent(child_nodes=[inner, pilot], nodes=leaves)
    loader["model"] = FakePolicy(1)  # every learned skill picks 1
    proc = run(build(agent, sel, is_training=False))
    run(proc.reset())

    assert run(proc._execute(sim_values())) == 1 + 300  # sel -> pilot -> leaf2
    assert [len(t.hooks("transform_action")) for t in leaf_teachers] == [0, 0, 1]
    proc.child_drive_units[0], proc.child_drive_units[1] = proc.child_drive_units[1], proc.child_drive_units[0]
    assert run(proc._execute(sim_values())) == 1 + 200  # sel -> inner -> leaf1
    assert [len(t.hooks("transform_action")) for t in leaf_teachers] == [0, 1, 1]


@pytest.mark.parametrize("impl, position, child_runs", [
    (teacher_class(), 2, [0, 0, 1]),      # learned: its child acts inside the selector's step
    (controller_class(1), 1, [0, 0, 0]),  # controller-driven: no child acts
])
def test_a_selector_feeds_its_choice_to_a_skill_group(run, loader, impl, position, child_runs):
    loader["model"] = FakePolicy(2)
    after = Skill("after", teacher=teacher_class(keys=["position", "sel"]), action_space=orvanta_spaces.Discrete(4),
                  sim_sensor_space=sim_space())
    agent, sel, _ = selector_agent(impl, nodes=[after], groups=[("sel", "after")])
    proc = run(build(agent, after))
    (group_unit,) = proc.skill_group_drive_units
    assert group_unit.context.for_skill_group is True and group_unit.get_skill() is sel
    children = fake_children(group_unit)
    obs, orvanta_obs = run(proc.process_sim_sensors(sim_values()))
    assert int(np.asarray(orvanta_obs["sel"]).reshape(-1)[0]) == position
    assert [len(c.calls) for c in children] == child_runs
    assert proc.get_skill_sensor_space().contains(obs)


@pytest.mark.parametrize("groups", [[("sel", "after")], [("after", "sel")]], ids=["feeds", "follows"])
def test_a_fixed_order_group_selector_starts_each_episode_at_its_first_child(run, loader, groups):
    loader["model"] = NextPolicy()
    after = Skill("after", teacher=teacher_class(keys=["position", "sel"] if groups[0][0] == "sel" else None),
                  action_space=orvanta_spaces.Discrete(4), sim_sensor_space=sim_space())
    agent, sel, _ = selector_agent(nodes=[after], groups=groups, fixed_order=True)
    # In inference mode, where the skill that follows in a group takes its steps.
    proc = run(build(agent, after, is_training=False))
    (group_unit,) = proc.skill_group_drive_units or [proc.post_skill_group_drive_unit]
    fake_children(group_unit)

    def episode(steps):
        run(proc.reset())
        chosen = []
        for _ in range(steps):
            _, orvanta_obs = run(proc.process_sim_sensors(sim_values()))
            run(proc.process_action(sim_values(), orvanta_obs, 0))
            chosen.append(int(np.asarray(group_unit.previous_action).reshape(-1)[0]))
        return chosen

    assert episode(3) == [0, 1, 2]
    assert episode(2) == [0, 1]  # reset with the skill it serves, not where it stopped
