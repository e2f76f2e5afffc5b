"""The wire with other peers, against real host processes: a second client
(a viewer) that sends the documented hello to a simulator in use, a host that
knows only the documented hello fields, and frames over the limits, refused
naming what was too large and the setting that raises the limit, or passed
with the setting raised on both ends."""
import pickle
import subprocess
import sys

import numpy as np
import pytest
from simtest_util import child_env

from orvanta_core import settings
from orvanta_core.networking.client import SimulatorError, make

UP = 0
ENV_INIT = {"size": 7, "seed": 5, "max_steps": 40}
# Drawn anew every episode, from the seed and the environment's place.
DRAWN = {"target": {"choice": [[6, 6], [5, 6], [6, 5]]}, "start": [{"uniform": [0, 2]}, 0]}
PLACE = [1, 0, 0, 0]


def trainer_client(host):
    """The client of an environment: its place goes with the hello."""
    return make("run-1", "sim-0001", "orvanta", host.address, ENV_INIT, None, place=PLACE)


def episodes(run, client, count=4, viewer=None):
    """The start and target of `count` episodes, each stepped three times;
    `viewer` connects in the middle of the second."""
    async def go():
        seen = []
        await client.set_scenario(DRAWN)
        for episode in range(count):
            sensors, _ = await client.reset()
            seen.append((sensors["position"].tolist(), sensors["target"].tolist()))
            await client.step(UP)
            if viewer is not None and episode == 1:
                await viewer()
            for steps in (2, 3):
                sensors, *_ = await client.step(UP)
                assert sensors["steps"][0] == steps  # the same episode goes on
        return seen
    return run(go())


@pytest.mark.parametrize("env_init", [ENV_INIT, dict(reversed(ENV_INIT.items()))],
                         ids=["same env_init", "its keys in another order"])
def test_a_second_clients_documented_hello_leaves_the_episode_and_its_draws(start_host, run, env_init):
    alone = episodes(run, trainer_client(start_host()))
    host = start_host()

    async def viewer():
        # The documented hello: no place. A viewer looks at the frame.
        other = make("run-1", "sim-0001", "viewer", host.address, env_init, None)
        assert isinstance(await other.get_render(), np.ndarray)
        await other.close()

    watched = episodes(run, trainer_client(host), viewer=viewer)
    assert watched == alone
    assert len(set(map(str, alone))) > 1  # the draws vary: the comparison shows them


def test_a_host_that_knows_only_the_documented_hello_serves_this_client(start_host, run):
    host = start_host(module="earlier_host")
    client = trainer_client(host)

    async def go():
        await client.set_scenario({"start": [0, 0], "target": [0, 3]})
        sensors, _ = await client.reset()
        for _ in range(3):
            sensors, reward, terminated, truncated, _ = await client.step(UP)
        return sensors, terminated, client.spec
    sensors, terminated, spec = run(go())
    assert sensors["position"].tolist() == [0, 3] and terminated
    assert spec["simulator"] == "GridReach"
    assert host.alive()


# What makes the reset's reply large: 2.2 million JSON values (a list), or
# 51 MB of image (an array, 68 MB in base64).
LARGE = {
    "values": ({"values": 2_200_000}, "ORVANTA_SIM_MAX_REPLY_VALUES", 3_000_000),
    "bytes": ({"image_bytes": 51_000_000}, "ORVANTA_SIM_MAX_REPLY_BYTES", 96 * 1024 * 1024),
}


@pytest.mark.parametrize("kind", list(LARGE))
def test_an_observation_over_the_reply_limit_is_refused_naming_the_setting(start_host, run, monkeypatch, kind):
    env_init, setting, raised = LARGE[kind]

    def reset(host):
        client = make("run-1", "sim-0001", "orvanta", host.address, env_init, None)
        return run(client.reset())[0]["large"]

    # The host's own limit: it sends an error in place of the reply.
    with pytest.raises(SimulatorError) as refused:
        reset(start_host("faulty_sims:LargeObservation"))
    assert refused.value.error_type == "FrameTooLarge"
    assert refused.value.error_message.startswith("reset: the observation of a reset is too large for the reply "
                                                  "limit: ")
    assert f"(the setting {setting} raises it)" in refused.value.error_message
    # Raised on the host only: the client refuses to read it, naming the same setting.
    raised_host = start_host("faulty_sims:LargeObservation", **{setting: str(raised)})
    with pytest.raises(SimulatorError) as unread:
        reset(raised_host)
    assert unread.value.error_type == "FrameTooLarge"
    assert f"(the setting {setting} raises it); not read" in unread.value.error_message
    # Raised on both ends: it passes whole.
    monkeypatch.setattr(settings, setting, raised)
    large = reset(raised_host)
    assert np.asarray(large).size == next(iter(env_init.values()))


HUGE_INIT = {"size": 5, "grid": [0.5] * 300_000}


def test_an_env_init_over_the_request_limit_is_refused_naming_env_init(start_host, run, monkeypatch):
    def hello(host, limits=None):
        client = make("run-1", "sim-0001", "orvanta", host.address, HUGE_INIT, None)
        client.frame_limits = limits
        return run(client.sensor_space_info())

    host = start_host()
    # This end's own limit: nothing is sent.
    with pytest.raises(SimulatorError) as refused:
        hello(host)
    assert refused.value.error_type == "FrameTooLarge"
    message = refused.value.error_message
    assert message.startswith("hello: env.init is too large for the request limit: ")
    assert message.endswith(f"over the limit of {2 ** 18} JSON values (the setting ORVANTA_SIM_MAX_REQUEST_VALUES "
                            "raises it); not sent")
    # Raised on the client only (as the environment's configuration carries it):
    # the host's refusal, named as its own, not as a reply to another request.
    limits = {"ORVANTA_SIM_MAX_REQUEST_VALUES": 400_000}
    with pytest.raises(SimulatorError) as not_taken:
        hello(host, limits)
    assert not_taken.value.error_type == "FrameTooLarge"
    assert not_taken.value.error_message.startswith(
        "hello: the simulator did not take the request: the request is too large for the request limit")
    assert "ORVANTA_SIM_MAX_REQUEST_VALUES" in not_taken.value.error_message
    # Raised on both ends: the simulator is configured with it.
    raised = start_host(**{"ORVANTA_SIM_MAX_REQUEST_VALUES": "400000"})
    assert hello(raised, limits)["type"] == "dict"
    assert host.alive() and raised.alive()


@pytest.mark.parametrize("name, value, expected", [
    ("ORVANTA_SIM_MAX_REPLY_BYTES", "100000000", "100000000"),
    ("ORVANTA_SIM_MAX_REQUEST_VALUES", "1_000_000", "1000000"),
    ("ORVANTA_SIM_MAX_REPLY_BYTES", "300000000",
     "ORVANTA_SIM_MAX_REPLY_BYTES must be a whole number above 0 and at most 268435456, the protocol's largest "
     "frame, got '300000000'"),
    ("ORVANTA_SIM_MAX_REQUEST_VALUES", "lots",
     "ORVANTA_SIM_MAX_REQUEST_VALUES must be a whole number above 0, got 'lots'"),
    ("ORVANTA_SIM_MAX_REQUEST_BYTES", "0",
     "ORVANTA_SIM_MAX_REQUEST_BYTES must be a whole number above 0 and at most 268435456, the protocol's largest "
     "frame, got '0'"),
])
def test_a_frame_limit_setting_is_read_or_refused_naming_it(name, value, expected):
    script = f"from orvanta_core import settings; print(settings.{name})"
    proc = subprocess.run([sys.executable, "-c", script], env=child_env(**{name: value}), capture_output=True,
                          text=True, timeout=60)
    assert expected in (proc.stdout if proc.returncode == 0 else proc.stderr)


@pytest.mark.parametrize("settings, warned", [
    # A misspelt limit keeps its default: said once, naming the nearest setting.
    ({"ORVANTA_SIM_MAX_REPLY_BYTE": "100000000"}, [("ORVANTA_SIM_MAX_REPLY_BYTE", "ORVANTA_SIM_MAX_REPLY_BYTES")]),
    ({"ORVANTA_SIM_MAX_REQEST_VALUES": "9", "ORVANTA_SIM_MAX_REPLY_BYTES": "100000000"},
     [("ORVANTA_SIM_MAX_REQEST_VALUES", "ORVANTA_SIM_MAX_REQUEST_VALUES")]),
    ({"ORVANTA_SIM_MAX_REPLY_BYTES": "100000000"}, []),
    # A process Ray started inherits the driver's environment: the driver said it.
    ({"ORVANTA_SIM_MAX_REPLY_BYTE": "100000000", "RAY_RAYLET_PID": "1"}, []),
])
def test_a_misspelt_frame_limit_is_warned_once_naming_the_nearest(settings, warned):
    script = "import warnings; warnings.simplefilter('default'); import orvanta_core.settings, orvanta_core.networking"
    env = {k: v for k, v in child_env(**settings).items()
           if k not in ("RAY_RAYLET_PID",) or k in settings}
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = [line for line in proc.stderr.splitlines() if "Unknown setting" in line]
    assert len(lines) == len(warned), proc.stderr
    for line, (unknown, nearest) in zip(lines, warned):
        assert f"Unknown setting {unknown} is ignored" in line and f"did you mean {nearest}?" in line, line


# what is asked -> (host module, simulator and its env_init, what is asked, the error's type, its mark)
ERROR_MARKS = {
    "the simulator's own error, named like a host's": (
        "orvanta_core.sim.serve", "faulty_sims:RaisesProtocolError", {"protocol_error_every": 1},
        ("step", {"action": UP}), "ProtocolError", True),
    "the simulator's reset refused": (
        "orvanta_core.sim.serve", "orvanta_core.sim.toy:GridReach", {"fail_on_reset": 1},
        ("reset", {}), "InjectedFault", True),
    "an op the host does not know": (
        "orvanta_core.sim.serve", "orvanta_core.sim.toy:GridReach", {}, ("teleport", {}), "UnknownOp", False),
    "arguments the op does not take": (
        "orvanta_core.sim.serve", "orvanta_core.sim.toy:GridReach", {}, ("reset", {"seed": 1}), "TypeError", False),
    "a host that marks none": (
        "earlier_host", "faulty_sims:RaisesProtocolError", {"protocol_error_every": 1},
        ("step", {"action": UP}), "ProtocolError", None),
}


@pytest.mark.parametrize("module, simulator, env_init, asked, error_type, own", ERROR_MARKS.values(),
                         ids=ERROR_MARKS)
def test_the_host_marks_the_errors_its_simulators_code_raised(start_host, run, module, simulator, env_init,
                                                              asked, error_type, own):
    host = start_host(simulator, module=module)
    client = make("run-1", "sim-0001", "orvanta", host.address, env_init, None)

    async def go():
        if asked[0] == "step":
            await client.reset()
        return await client._request(*asked)

    with pytest.raises(SimulatorError) as err:
        run(go())
    assert (err.value.error_type, err.value.own) == (error_type, own)
    assert pickle.loads(pickle.dumps(err.value)).own is own  # as Ray sends it from a runner
    assert host.alive()
