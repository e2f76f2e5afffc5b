"""SkillProcessor inference: `_execute` with both kinds of model, and `execute`."""
import numpy as np
import pytest
import torch

import orvanta_core.spaces as orvanta_spaces

from drive_unit_helpers import FakePolicy, build, make_agent, sim_values, teacher_class

D = orvanta_spaces.Discrete
BOX = orvanta_spaces.Box(0.0, 10.0, (2,))


def inference(run, loader, teacher=None, model=None, **agent_kw):
    if model is not None:
        loader["model"] = model
    agent, skill = make_agent(teacher or teacher_class(), **agent_kw)
    return run(build(agent, skill, is_training=False))


# --- the policy kind (the loader's result) ---------------------------------------------

def test_one_sensor_pass_serves_judgement_and_policy(run, loader, telemetry):
    teacher = teacher_class(mask=np.array([1, 1, 0, 1], np.int8), reward=3, terminated=True)
    proc = inference(run, loader, teacher, model=FakePolicy(1))
    teacher.log.clear()
    sim_mask = np.array([0, 1, 1, 1], np.int8)
    result = run(proc._execute(sim_values(), sim_mask, previous_action=2, return_as_teacher_dict=True))

    names = [c[0] for c in teacher.hooks()]
    assert names == ["transform_sensors", "compute_action_mask", "compute_reward", "compute_success_criteria",
                     "compute_termination", "transform_action"]
    assert [r["category_sub"] for r in telemetry] == ["step", "step-mask", "step"]
    # the previous action reaches the mask and the judgement
    _, _, previous = teacher.hooks("compute_action_mask")[0]
    assert previous == 2 and teacher.hooks("compute_reward")[0][2:] == (2, 0.0)
    # the policy sees the observation with the simulator's mask
    ((obs, explore),) = loader["model"].calls
    np.testing.assert_array_equal(obs["action_mask"], [0, 1, 0, 1])
    assert explore is False
    assert telemetry[2]["data"]["sensors_filtered"] is obs

    assert list(result) == ["state", "raw_action", "action", "reward", "success", "terminated"]
    assert result["state"] is teacher.hooks("transform_sensors")[0][1]
    assert (result["raw_action"], result["action"], result["reward"], result["success"], result["terminated"]) == (
        1, 1, 3.0, False, True)
    assert type(result["reward"]) is float
    assert proc.is_done() is True and proc.previous_action == 1


@pytest.mark.parametrize("space, explore, expected", [
    (D(4), True, False),
    (orvanta_spaces.MultiDiscrete([2, 3]), True, False),
    (BOX, True, True),
    (BOX, False, False),
    (orvanta_spaces.Dict({"a": D(2), "b": D(3)}), True, False),
    (orvanta_spaces.Dict({"a": D(2), "b": orvanta_spaces.Box(-1, 1, (1,))}), True, True),
    (orvanta_spaces.Tuple([D(2), D(2)]), True, False),
])
def test_explore_is_turned_off_for_discrete_spaces(run, loader, space, explore, expected):
    proc = inference(run, loader, model=FakePolicy(space.sample()), action_space=space)
    run(proc._execute(sim_values(), explore=explore))
    assert loader["model"].calls[0][1] is expected


def test_policy_action_is_unsquashed_and_used_as_returned(run, loader):
    raw = np.array([0.0, 3.0], np.float32)
    teacher = teacher_class()
    proc = inference(run, loader, teacher, model=FakePolicy(raw), action_space=BOX)
    result = run(proc._execute(sim_values(), return_as_teacher_dict=True))
    assert result["raw_action"] is raw
    np.testing.assert_allclose(result["action"], [5.0, 10.0])
    assert teacher.hooks("transform_action")[0][2] is result["action"]


def test_plain_result_is_the_processed_action(run, loader):
    proc = inference(run, loader, teacher_class(action_offset=10), model=FakePolicy(3))
    assert run(proc._execute(sim_values())) == 13


@pytest.mark.parametrize("reward, expected", [(1, 1.0), (np.float32(0.5), 0.5), (np.array([2.5]), 2.5), ("2.5", 2.5),
                                              (" -1e-1 ", -0.1)])
def test_reward_becomes_a_float(run, loader, reward, expected):
    proc = inference(run, loader, teacher_class(reward=reward), model=FakePolicy(0))
    value = run(proc._execute(sim_values(), return_as_teacher_dict=True))["reward"]
    assert type(value) is float and value == expected


# A reward that is no number is the teacher's fault, named as in training,
# before the policy acts.
@pytest.mark.parametrize("reward", ["lots", b"2.5"])
@pytest.mark.parametrize("as_dict", [False, True])
def test_a_reward_that_is_no_number_fails_before_the_action(run, loader, as_dict, reward):
    teacher = teacher_class(reward=reward, terminated=True)
    proc = inference(run, loader, teacher, model=FakePolicy(0))
    with pytest.raises(TypeError, match=f"^`compute_reward` of skill 'reach' returned {reward!r}; expected a real"):
        run(proc._execute(sim_values(), return_as_teacher_dict=as_dict))
    assert proc.is_done() is False and teacher.hooks("transform_action") == []


# A simulator's mask that does not fit the action space is refused, never
# broadcast ([1] would allow every action, [0] forbid every one) or left to
# NumPy's "operands could not be broadcast"; one that fits passes as it is.
@pytest.mark.parametrize("space, sim_mask, holds, takes", [
    (D(4), np.array([1, 1, 0], np.int8), "3 entries", "Discrete(4) takes a mask of 4 entries"),
    (D(4), np.array([1], np.int8), "1 entry", "a mask of 4 entries"),
    (D(4), [0], "1 entry", "a mask of 4 entries"),
    (D(4), np.ones((2, 2), np.int8), "a mask of shape (2, 2)", "a mask of shape (4,)"),
    (orvanta_spaces.Dict({"a": D(2), "b": D(3)}), {"a": np.ones(2, np.int8), "b": np.ones(2, np.int8)},
     "2 entries at ['b']", "a mask of 3 entries at ['b']"),
    (orvanta_spaces.Dict({"a": D(2), "b": D(3)}), np.ones(5, np.int8), "a numpy.ndarray",
     "a mapping of masks by the keys ['a', 'b']"),
    (D(4), [1, 0, 1, 1], None, None),
])
def test_a_simulator_mask_that_does_not_fit_the_action_space_is_refused(run, loader, space, sim_mask, holds, takes):
    proc = inference(run, loader, model=FakePolicy(space.sample()), action_space=space)
    if holds is None:
        run(proc._execute(sim_values(), sim_mask))
        np.testing.assert_array_equal(loader["model"].calls[0][0]["action_mask"], sim_mask)
        return
    with pytest.raises(ValueError) as err:
        proc.execute(sim_values(), sim_action_mask=sim_mask)
    text = str(err.value)
    assert text.startswith(f"Skill 'reach': the simulator's info key 'action_mask' holds {holds}, but the action "
                           f"space "), text
    assert takes in text and "broadcast" not in text and loader["model"].calls == []


@pytest.mark.parametrize("mask, holds", [(np.array([1, 1, 0], np.int8), "3 entries"), ([1], "1 entry")])
def test_a_teacher_mask_that_does_not_fit_the_action_space_is_the_hooks_fault(run, loader, mask, holds):
    proc = inference(run, loader, teacher_class(mask=mask), model=FakePolicy(0))
    with pytest.raises(TypeError) as err:
        run(proc._execute(sim_values()))
    assert str(err.value).startswith("`compute_action_mask` of skill 'reach' returned ")
    assert str(err.value).endswith(f"; expected a mask of 4 entries, as the action space Discrete(4) takes (it "
                                   f"holds {holds})")


# A mask's entries are ones and zeros of any number type, or booleans: each
# such mask is taken as the int8 mask it stands for, the teacher's and the
# simulator's alike, and combined as one.
@pytest.mark.parametrize("mask", [
    np.array([0.0, 1.0, 1.0, 1.0]),                # what np.ones(4) and np.zeros(4) give
    [0.0, 1, 1.0, 1],                              # a JSON list
    np.array([False, True, True, True]),
    np.array([0, 1, 1, 1], np.uint64),
    np.array([0, 1, 1, 1], np.float16),
    np.array([[0], [1], [1], [1]], np.int8)[:, 0],  # int8, not contiguous
])
@pytest.mark.parametrize("whose", ["simulator", "teacher"])
def test_a_mask_of_ones_and_zeros_of_any_number_type_is_taken_as_int8(run, loader, mask, whose):
    other = np.array([1, 1, 0, 1], np.int8)
    teacher_mask, sim_mask = (mask, other) if whose == "teacher" else (other, mask)
    proc = inference(run, loader, teacher_class(mask=teacher_mask), model=FakePolicy(1))
    assert run(proc._execute(sim_values(), sim_mask)) == 1
    given = loader["model"].calls[0][0]["action_mask"]
    assert given.dtype == np.int8 and given.tolist() == [0, 1, 0, 1]


# Any other value is refused wherever a mask enters, naming the simulator's
# info key or the teacher's hook and the values the mask holds.
@pytest.mark.parametrize("space, mask, holds", [
    (D(4), np.array([1, -1, 1, 1]), "the values [-1, 1]"),
    (D(4), np.array([0.5, 0.5, 0.0, 0.5]), "the values [0.0, 0.5]"),
    (D(4), np.array([2, 1, 1, 1], np.int8), "the values [1, 2]"),
    (D(4), torch.tensor([1, -1, 1, 1]), "the values [-1, 1]"),
    (D(4), np.array([1.0, np.nan, 1.0, 1.0]), "the values [1.0, nan]"),
    (D(4), ["1", "0", "1", "1"], "the values ['0', '1'] (of dtype <U1)"),
    (orvanta_spaces.Dict({"a": D(2), "b": D(3)}), {"a": np.ones(2), "b": [1, 1, 3]}, "the values [1, 3] at ['b']"),
])
def test_a_mask_holding_other_values_than_ones_and_zeros_is_refused_naming_them(run, loader, space, mask, holds):
    proc = inference(run, loader, model=FakePolicy(space.sample()), action_space=space)
    with pytest.raises(ValueError) as err:
        proc.execute(sim_values(), sim_action_mask=mask)
    assert str(err.value) == (
        f"Skill 'reach': the simulator's info key 'action_mask' holds {holds}, but a mask holds 1 for an action it "
        f"allows and 0 for one it forbids (of any number type, or booleans). Give such a mask in the simulator's "
        f"info, or none to allow every action.")

    proc = inference(run, loader, teacher_class(mask=mask), model=FakePolicy(space.sample()), action_space=space)
    with pytest.raises(TypeError) as err:
        proc.execute(sim_values())
    assert str(err.value).startswith("`compute_action_mask` of skill 'reach' returned ")
    assert str(err.value).endswith(f"; expected a mask of 1 for an action it allows and 0 for one it forbids, of "
                                   f"any number type or booleans (it holds {holds})")
    assert loader["model"].calls == []


def test_no_action_from_the_policy(run, loader):
    teacher = teacher_class(terminated=True)
    proc = inference(run, loader, teacher, model=FakePolicy(None))
    with pytest.raises(Exception) as err:
        run(proc._execute(sim_values()))
    obs = loader["model"].calls[0][0]
    assert type(err.value) is Exception
    assert str(err.value) == f"raw_action is None {obs} reach"
    assert proc.is_done() is False and teacher.hooks("transform_action") == []


def test_a_training_processor_has_no_model(run):
    agent, skill = make_agent()
    proc = run(build(agent, skill))
    with pytest.raises(AttributeError, match="model"):
        run(proc._execute(sim_values()))


def test_blocking_execute(run, loader):
    proc = inference(run, loader, teacher_class(terminated=True), model=FakePolicy(2))
    assert proc.execute(sim_values()) == 2
    assert proc.execute(sim_values(), return_as_teacher_dict=True)["action"] == 2
    assert loader["model"].calls[0][1] is False


@pytest.mark.parametrize("entry", ["_execute", "execute"])
def test_sensors_without_one_the_skill_needs_are_refused_naming_it(run, loader, entry):
    proc = inference(run, loader, model=FakePolicy(2))
    given = {k: v for k, v in sim_values().items() if k != "target"}
    with pytest.raises((KeyError, ValueError)) as err:
        run(proc._execute(given)) if entry == "_execute" else proc.execute(given)
    said = err.value.args[0]
    assert "Skill 'reach'" in said and "'target'" in said and "['position', 'steps']" in said, said
    # The coroutine keeps the error type of the lookup that failed.
    assert type(err.value) is (KeyError if entry == "_execute" else ValueError)


# --- the RL-module kind ----------------------------------------------------------------

def rl_module(agent_space, action_space, cls=None):
    from ray.rllib.algorithms.ppo.ppo_catalog import PPOCatalog
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec

    from orvanta_train.model import maskednet

    torch.manual_seed(0)
    spec = SingleAgentRLModuleSpec(module_class=cls or maskednet.TorchActionMask, observation_space=agent_space,
                                   action_space=action_space, model_config_dict={"fcnet_hiddens": [8]},
                                   catalog_class=PPOCatalog)
    return spec.build()


def with_module(run, loader, action_space, teacher=None, cls=None):
    """An inference processor whose model is a real action-masking RL module."""
    agent, skill = make_agent(teacher or teacher_class(), action_space=action_space)
    space = run(build(agent, skill)).get_skill_sensor_space()
    loader["model"] = rl_module(space, action_space, cls)
    return run(build(agent, skill, is_training=False))


def recording_module():
    from orvanta_train.model import maskednet

    class Recording(maskednet.TorchActionMask):
        passes = []

        def _forward_inference(self, batch, **kw):
            Recording.passes.append(("inference", batch["obs"]["observation"].shape,
                                     batch["obs"]["action_mask"].dtype))
            return super()._forward_inference(batch, **kw)

        def _forward_exploration(self, batch, **kw):
            Recording.passes.append(("exploration", batch["obs"]["observation"].shape,
                                     batch["obs"]["action_mask"].dtype))
            return super()._forward_exploration(batch, **kw)

    return Recording


@pytest.mark.parametrize("allowed", [0, 2, 3])
def test_discrete_actions_are_integers_inside_the_mask(run, loader, allowed):
    mask = np.zeros(4, np.int8)
    mask[allowed] = 1
    teacher = teacher_class(mask=mask)
    proc = with_module(run, loader, D(4), teacher)
    result = run(proc._execute(sim_values(), explore=True, return_as_teacher_dict=True))
    for value in (result["raw_action"], result["action"], teacher.hooks("transform_action")[0][2]):
        assert isinstance(value, (int, np.integer)) and value == allowed


def test_forward_pass_and_batch_follow_the_space(run, loader):
    cls = recording_module()
    cls.passes = []
    proc = with_module(run, loader, D(4), cls=cls)
    run(proc._execute(sim_values(), explore=True))
    proc_box = with_module(run, loader, BOX, cls=cls)
    run(proc_box._execute(sim_values(), explore=True))
    run(proc_box._execute(sim_values(), explore=False))
    assert cls.passes == [("inference", (1, 4), torch.float32), ("exploration", (1, 4), torch.float32),
                          ("inference", (1, 4), torch.float32)]


@pytest.mark.parametrize("is_coordinated", [False, True])
def test_box_actions_keep_every_element(run, loader, is_coordinated):
    proc = with_module(run, loader, BOX)
    result = run(proc._execute(sim_values(), explore=True, is_coordinated=is_coordinated,
                               return_as_teacher_dict=True))
    assert result["raw_action"].shape == (2,) and result["raw_action"].dtype == np.float32
    # the greedy action is the mean of the policy's distribution, unsquashed onto [0, 10]
    expected = np.clip(5.0 + 5.0 * result["raw_action"], 0.0, 10.0)
    np.testing.assert_allclose(result["action"], expected, rtol=1e-6)
    assert BOX.contains(result["action"].astype(np.float32))


def test_multi_discrete_actions_are_integer_vectors(run, loader):
    space = orvanta_spaces.MultiDiscrete([2, 3])
    proc = with_module(run, loader, space)
    action = run(proc._execute(sim_values()))
    assert action.shape == (2,) and np.issubdtype(action.dtype, np.integer) and space.contains(action)


def test_module_without_output(run, loader):
    from orvanta_train.model import maskednet

    class Silent(maskednet.TorchActionMask):
        def _forward_inference(self, batch, **kw):
            return None

    proc = with_module(run, loader, D(4), cls=Silent)
    with pytest.raises(Exception, match=r"^raw_action is None \{'observation': .* reach$"):
        run(proc._execute(sim_values()))
    assert proc.is_done() is False


@pytest.mark.parametrize("space", [
    orvanta_spaces.Dict({"a": D(2), "b": orvanta_spaces.Box(-1, 1, (2,))}),
    orvanta_spaces.Tuple([D(3), orvanta_spaces.Box(0, 1, (3,))]),
])
def test_composite_actions_keep_their_structure(run, loader, space):
    proc = with_module(run, loader, space)
    action = run(proc._execute(sim_values()))
    subspaces = list(space.spaces.values()) if isinstance(action, dict) else list(space.spaces)
    index, vector = list(action.values()) if isinstance(action, dict) else action
    assert isinstance(index, np.integer) and vector.shape == subspaces[1].shape
    assert subspaces[0].contains(int(index)) and subspaces[1].contains(vector)
