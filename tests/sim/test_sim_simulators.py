"""Bundled simulators, driven through a host process and the client."""

import gymnasium
import numpy as np
import pytest

import orvanta_core.spaces as orvanta_spaces
from orvanta_core.networking.client import SimulatorError, make
from orvanta_core.sim.gym_host import GymSimulator
from orvanta_core.sim.toy import GridReach, PointReach, TeamReach

STEPS = 300


def client_for(host, env_init=None):
    return make("run-1", "sim-1", "c", host.address, env_init, None)


@pytest.mark.parametrize("simulator, env_init, frame_shape", [
    ("orvanta_core.sim.toy:GridReach", {"seed": 0, "action_mask": True}, (64, 64, 3)),
    ("orvanta_core.sim.toy:PointReach", {"seed": 0, "size": 8}, (64, 64, 3)),
    ("orvanta_core.sim.toy:TeamReach", {"seed": 0, "agents": ["scout", "runner"]}, (64, 64, 3)),
    ("orvanta_core.sim.toy:TeamReach", {"seed": 0, "wolves": 2, "sheep": 1, "action_mask": True},
     (64, 64, 3)),
    ("gym:CartPole-v1", {"seed": 0}, (400, 600, 3)),
    ("orvanta_core.sim.gym_host:MountainCar", {"seed": 0}, (400, 600, 3)),
    ("orvanta_core.sim.gym_host:Acrobot", {"seed": 0}, (500, 500, 3)),
    ("gym:Pendulum-v1", {"seed": 0}, (500, 500, 3)),
])
def test_episodes_with_sampled_actions(start_host, run, simulator, env_init, frame_shape):
    client = client_for(start_host(simulator), env_init)

    async def go():
        sensor_space = orvanta_spaces.convert_to_orvanta_space(await client.sensor_space_info())
        action_space = await client.action_space_sample()
        action_space.seed(0)
        spec = client.spec
        agent_ids = spec["agent_ids"]
        sensors, info = await client.reset()
        assert sensor_space.contains(sensors)
        frame = await client.get_render()
        assert frame.shape == frame_shape and frame.dtype == np.uint8
        episodes, total_reward, steps_in_episode = 0, 0.0, 0
        for _ in range(STEPS):
            sensors, reward, terminated, truncated, info = await client.step(action_space.sample())
            steps_in_episode += 1
            total_reward += reward
            assert sensor_space.contains(sensors), sensors
            if agent_ids:  # multi-agent: keyed by agent id, never a flat info
                assert list(sensors) == agent_ids
                assert info == {} or list(info) == agent_ids
            if "action_mask" in info:
                assert info["action_mask"].dtype == np.int8 and info["action_mask"].shape == (4,)
            if terminated or truncated:
                if truncated:
                    assert steps_in_episode == spec["max_episode_steps"]
                episodes += 1
                steps_in_episode = 0
                await client.reset()
        return episodes, total_reward, spec

    episodes, total_reward, spec = run(go())
    assert np.isfinite(total_reward)
    assert spec["multi_agent"] == (simulator.endswith("TeamReach"))


def test_team_ids_follow_env_init():
    team = TeamReach()
    team.configure({"wolves": 2, "size": 6, "sheep": 1})  # options are not entries
    assert team.agent_ids() == ["wolves-1", "wolves-2", "sheep-1"]
    team.configure({"agents": ["a", "b", "c"]})
    assert team.agent_ids() == ["a", "b", "c"]
    with pytest.raises(ValueError, match="repeated"):
        team.configure({"agents": ["a", "a"]})
    with pytest.raises(ValueError, match="at least 1 member"):
        team.configure({"wolves": 0})
    team.configure({"agents": ["a", "b"]})
    team.reset()
    with pytest.raises(ValueError, match=r"missing \['b'\], unknown \['z'\]"):
        team.step({"a": 0, "z": 1})


def test_scenarios_fix_start_and_target():
    sim = GridReach()
    sim.configure({"size": 4})
    sim.set_scenario({"target": [3, 0], "start": [1, 0]})
    sensors, _ = sim.reset()
    assert sensors["position"].tolist() == [1, 0] and sensors["target"].tolist() == [3, 0]
    sim.step(3)
    _, reward, terminated, truncated, _ = sim.step(3)
    assert terminated and not truncated and reward == pytest.approx(0.99)
    with pytest.raises(RuntimeError, match="call reset first"):
        sim.step(0)
    for bad in ({"target": [4, 0]}, {"target": [0.5, 0]}, {"goal": [0, 0]}, [1, 2], {"start": "x"}):
        with pytest.raises(ValueError):
            sim.set_scenario(bad)
    team = TeamReach()
    team.set_scenario({"target": [2, 2], "agents": {"agent-2": {"target": [0, 0]}}})
    sensors, _ = team.reset()
    assert sensors["agent-1"]["target"].tolist() == [2, 2]
    assert sensors["agent-2"]["target"].tolist() == [0, 0]
    point = PointReach()
    point.set_scenario({"target": [2.5, 1.0], "start": [0, 1.0]})
    point.reset()
    point.step([1.0, 0.0])
    assert point.step(np.array([5.0, 0.0], np.float32))[2]  # clipped moves still arrive


@pytest.mark.parametrize("env_init, check", [
    ({"fail_on_reset": 2}, "reset2"),
    ({"fail_on_step": 3}, "step3"),
    ({"out_of_range_on_step": 2}, "range2"),
    ({"extra_sensor": True}, "extra"),
    ({"render": "text"}, "text"),
    ({"render": "none"}, "none"),
    ({"render": "error"}, "error"),
    ({"max_steps": 3}, "truncate3"),
    ({"max_steps": None}, "no limit"),
    ({"action_mask": True, "size": 3}, "mask"),
    ({"step_delay_s": 0.01}, "delay"),
])
def test_fault_switches(env_init, check):
    sim = GridReach()
    sim.configure({"seed": 5, **env_init})
    space = sim.sensor_space()
    sim.set_scenario({"start": [0, 0], "target": [2, 2]})
    sensors, info = sim.reset()
    if check == "reset2":
        with pytest.raises(RuntimeError, match="injected failure on reset 2"):
            sim.reset()
        sim.reset()  # only the k-th fails
    elif check == "step3":
        sim.step(0), sim.step(3)
        with pytest.raises(RuntimeError, match="injected failure on step 3"):
            sim.step(0)
        sim.reset(), sim.step(0), sim.step(0)  # every episode's step 3, not the first ones
    elif check == "range2":
        assert space.contains(sim.step(0)[0])
        assert not space.contains(sim.step(0)[0])
        assert space.contains(sim.step(0)[0])
    elif check == "extra":
        assert "extra" in sensors and not space.contains(sensors)
    elif check == "text":
        assert sim.render().splitlines() == [".....", ".....", "..T..", ".....", "A...."]
    elif check == "none":
        assert sim.render() is None
    elif check == "error":
        with pytest.raises(RuntimeError, match="injected render failure"):
            sim.render()
    elif check == "truncate3":
        results = [sim.step(2) for _ in range(3)]  # into the wall: never arrives
        assert [r[3] for r in results] == [False, False, True] and not results[-1][2]
        assert sim.step(2)[3]  # stepping on past the limit stays truncated
        assert sim.spec()["max_episode_steps"] == 3
    elif check == "no limit":
        assert not any(sim.step(2)[3] for _ in range(200))
        assert sim.spec()["max_episode_steps"] is None
    elif check == "mask":
        assert info["action_mask"].tolist() == [1, 0, 0, 1]  # at (0, 0): up and right only
    elif check == "delay":
        sim.step(0)


@pytest.mark.parametrize("env_init, fragment", [
    ({"size": 1}, "size"),
    ({"max_steps": "3"}, "max_steps"),
    ({"fail_on_step": True}, "fail_on_step"),
    ({"render": "human"}, "render"),
    ({"step_delay_s": -1}, "step_delay_s"),
    ({"action_mask": 1}, "action_mask"),
])
def test_bad_env_init_names_the_field(env_init, fragment):
    with pytest.raises(ValueError, match=fragment):
        GridReach().configure(env_init)


def test_gym_simulator_matches_plain_gymnasium():
    """Same seed and actions: same observations, rewards and flags as the bare env."""
    sim = GymSimulator("Acrobot-v1")
    sim.configure({"seed": 42, "max_steps": 60})
    env = gymnasium.make("Acrobot-v1", max_episode_steps=60)
    sensors, _ = sim.reset()
    obs, _ = env.reset(seed=42)
    np.testing.assert_array_equal(sensors["observation"], obs)
    rng = np.random.default_rng(0)
    for _ in range(60):
        action = int(rng.integers(3))
        mine = sim.step(np.int64(action))
        theirs = env.step(action)
        np.testing.assert_array_equal(mine[0]["observation"], theirs[0])
        assert mine[1:4] == (float(theirs[1]), theirs[2], theirs[3])
    assert mine[3]  # truncated at the configured limit
    assert sim.spec()["max_episode_steps"] == 60


def test_gym_simulator_actions_and_scenarios():
    sim = GymSimulator("Pendulum-v1")
    assert isinstance(sim.action_space(), orvanta_spaces.Box)
    sim.set_scenario({"seed": 7})
    sim.reset()
    sim.step([0.5])
    sim.step(np.array(0.5, np.float32))
    with pytest.raises(ValueError, match="does not fit"):
        sim.step([1.0, 2.0])
    cart = GymSimulator("CartPole-v1")
    with pytest.raises(RuntimeError, match="reset must be called"):
        cart.step(0)
    cart.reset()
    with pytest.raises(ValueError):
        cart.step(2)
    with pytest.raises(ValueError):
        cart.step(0.5)
    with pytest.raises(ValueError, match="unknown gymnasium environment"):
        GymSimulator("NoSuchEnv-v9")
    with pytest.raises(ValueError, match="'options'"):
        cart.set_scenario({"level": 3})


def test_render_modes_are_checked(start_host, run):
    client = client_for(start_host("gym:MountainCar-v0"))

    async def go():
        await client.reset()
        with pytest.raises(SimulatorError, match="^ValueError: render mode 'human'"):
            await client.set_render_mode("human")
        await client.set_render_mode(None)
        assert await client.get_render() is None
        await client.set_render_mode("rgb_array")
        assert (await client.get_render()).shape == (400, 600, 3)
    run(go())


# --- scenario draws -----------------------------------------------------------------------

def grid_cells(sim, episodes, key):
    return [tuple(sim.reset()[0][key].tolist()) for _ in range(episodes)]


@pytest.mark.parametrize("scenario, key, allowed", [
    ({"target": {"choice": [[0, 0], [4, 4], [2, 2]]}}, "target", {(0, 0), (4, 4), (2, 2)}),
    ({"target": [{"uniform": [1, 3]}, 4]}, "target", {(x, 4) for x in (1, 2, 3)}),
    ({"start": [{"choice": [0, 4]}, {"uniform": [0, 1]}], "target": [2, 2]}, "position",
     {(x, y) for x in (0, 4) for y in (0, 1)}),
])
def test_grid_reach_draws_each_episode_anew(scenario, key, allowed):
    sim = GridReach()
    sim.configure({"size": 5})
    sim.set_scenario(scenario)
    drawn = grid_cells(sim, 60, key)
    # Every value the draw can give, and nothing else, over sixty episodes.
    assert set(drawn) == allowed


def test_a_scenario_seed_repeats_the_draws_and_its_absence_does_not():
    def draws(scenario, env_init=None):
        sim = GridReach()
        sim.configure(dict({"size": 5}, **(env_init or {})))
        sim.set_scenario(scenario)
        return grid_cells(sim, 20, "target")

    seeded = {"target": [{"uniform": [0, 4]}, {"uniform": [0, 4]}], "seed": 3}
    assert draws(seeded) == draws(seeded) and len(set(draws(seeded))) > 1
    assert draws(dict(seeded, seed=4)) != draws(seeded)
    # Without one, the simulator's own seed decides.
    unseeded = {"target": seeded["target"]}
    assert draws(unseeded, {"seed": 9}) == draws(unseeded, {"seed": 9})


def test_team_reach_and_gym_simulators_draw_per_episode():
    team = TeamReach()
    team.set_scenario({"target": [2, 2], "agents": {"agent-2": {"target": {"choice": [[0, 0], [4, 4]]}}}})
    targets = {tuple(team.reset()[0]["agent-2"]["target"].tolist()) for _ in range(30)}
    assert targets == {(0, 0), (4, 4)}
    cart = GymSimulator("CartPole-v1")
    # CartPole's reset options bound its random start state.
    cart.set_scenario({"seed": 1, "options": {"low": -0.01, "high": {"uniform": [0.011, 0.05]}}})
    starts = [cart.reset()[0]["observation"] for _ in range(10)]
    assert all(np.all(s <= 0.05) for s in starts)
    assert len({float(np.max(s)) for s in starts}) > 1  # the bound differs per episode, not only the seed's state


@pytest.mark.parametrize("bad, fragment", [
    ({"target": {"choice": []}}, "choice needs a non-empty list"),
    ({"target": {"uniform": [0, 4]}}, "a cell is drawn with 'choice'"),
    ({"target": [{"uniform": [0, 9]}, 0]}, "outside the 5x5 grid"),
    ({"target": [{"uniform": [0.0, 2.5]}, 0]}, "integer bounds draw a grid coordinate"),
    ({"target": {"choice": [[0, 0], [7, 0]]}}, "outside the 5x5 grid"),
    ({"target": [{"uniform": [1]}, 0]}, "uniform needs [low, high]"),
    ({"target": [1, 1], "seed": "x"}, "scenario['seed'] must be an int"),
    # What a choice may choose is checked whichever it chooses.
    ({"target": {"choice": [[1, 1], [{"uniform": [0]}, 2]]}}, "uniform needs [low, high]"),
    ({"target": {"choice": [[1, 1], [{"uniform": [0, 9]}, 2]]}}, "outside the 5x5 grid"),
    ({"target": [{"choice": [1, [2, 3]]}, 0]}, "must be [x, y]"),
    ({"target": [{"choice": [1, {"uniform": [3, 7]}]}, 0]}, "outside the 5x5 grid"),
])
def test_malformed_draws_are_refused_when_the_scenario_is_set(bad, fragment):
    sim = GridReach()
    sim.configure({"size": 5})
    with pytest.raises(ValueError) as err:
        sim.set_scenario(bad)
    assert fragment in str(err.value)


@pytest.mark.parametrize("scenario, allowed", [
    ({"target": {"choice": [[1, 1], [{"uniform": [0, 4]}, 2]]}}, {(1, 1)} | {(x, 2) for x in range(5)}),
    ({"target": [{"choice": [1, {"uniform": [3, 4]}]}, 0]}, {(1, 0), (3, 0), (4, 0)}),
    ({"target": {"choice": [{"choice": [[0, 0], [4, 4]]}, [2, 2]]}}, {(0, 0), (4, 4), (2, 2)}),
])
def test_a_scenario_the_grid_accepts_draws_a_cell_every_episode(scenario, allowed):
    """The check and the draws agree: what is accepted never fails a reset."""
    sim = GridReach()
    sim.configure({"size": 5})
    sim.set_scenario(scenario)
    assert set(grid_cells(sim, 120, "target")) == allowed


# --- each environment's own sequence of episodes -----------------------------------------

UNIFORM_CELL = {"target": [{"uniform": [0, 4]}, {"uniform": [0, 4]}]}


def hosted_draws(start_host, run, env_init, place, scenarios, episodes=8, key="target",
                 simulator="orvanta_core.sim.toy:GridReach"):
    """What a fresh simulator process at `place` starts its episodes with, for
    each scenario set in turn (`episodes` resets after each)."""
    client = make("run-1", "sim-1", "c", start_host(simulator).address, env_init, None, place=place)

    async def go():
        drawn = []
        for scenario in scenarios:
            await client.set_scenario(scenario)
            for _ in range(episodes):
                sensors = (await client.reset())[0]
                drawn.append(tuple(np.asarray(sensors[key]).reshape(-1).tolist()))
        await client.close()
        return drawn
    return run(go())


@pytest.mark.parametrize("env_init, scenario", [
    ({"size": 5, "seed": 3}, UNIFORM_CELL),           # the simulator's seed
    ({"size": 5}, dict(UNIFORM_CELL, seed=3)),        # the scenario's
    ({"size": 5, "seed": 3}, {}),                     # random targets, no draw
])
def test_each_place_of_a_run_draws_its_own_sequence_again_and_again(start_host, run, env_init, scenario):
    first = hosted_draws(start_host, run, env_init, [1, 0, 0, 0], [scenario])
    assert hosted_draws(start_host, run, env_init, [1, 0, 0, 0], [scenario]) == first  # reproducible
    assert len(set(first)) > 1
    for other in ([1, 1, 0, 0], [2, 0, 0, 0], [1, 0, 0, 1], [1, 0, 1, 0]):  # vector, runner, replacements
        assert hosted_draws(start_host, run, env_init, other, [scenario]) != first, other


def test_a_scenario_set_again_goes_on_with_the_sequence(start_host, run):
    again = hosted_draws(start_host, run, {"size": 5, "seed": 3}, [1, 0, 0, 0], [UNIFORM_CELL, UNIFORM_CELL])
    assert again[8:] != again[:8]
    # A seed of its own starts its own sequence.
    seeded = hosted_draws(start_host, run, {"size": 5, "seed": 3}, [1, 0, 0, 0],
                          [UNIFORM_CELL, dict(UNIFORM_CELL, seed=11)])
    assert seeded[:8] == again[:8] and seeded[8:] != again[8:]


def test_a_gym_scenario_seed_starts_a_sequence_of_varied_episodes(start_host, run):
    scenario = {"seed": 1, "options": {"low": -0.05, "high": 0.05}}
    starts = hosted_draws(start_host, run, {}, [1, 0, 0, 0], [scenario], episodes=3, key="observation",
                          simulator="gym:CartPole-v1")
    assert len(set(starts)) == 3
    assert hosted_draws(start_host, run, {}, [1, 0, 0, 0], [scenario], episodes=3, key="observation",
                        simulator="gym:CartPole-v1") == starts
    assert hosted_draws(start_host, run, {}, [1, 1, 0, 0], [scenario], episodes=3, key="observation",
                        simulator="gym:CartPole-v1") != starts
    # A bare simulator (no place): the scenario's seed alone, still varied episodes.
    cart = GymSimulator("CartPole-v1")
    cart.set_scenario(scenario)
    assert len({tuple(cart.reset()[0]["observation"].tolist()) for _ in range(3)}) == 3


def test_a_place_that_is_no_list_of_integers_is_refused(host):
    with pytest.raises(TypeError, match="place"):
        make("run-1", "sim-1", "c", host.address, {}, None, place=["w", 1])
