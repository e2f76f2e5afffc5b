"""The client against real host processes: connection rules and errors."""

import asyncio
import pickle
import socket
import threading

import cloudpickle
import numpy as np
import pytest

from orvanta_core import settings
from orvanta_core.networking.client import (Client, SimulatorError, SimulatorProtocolError,
                                            make)
from orvanta_core.utils.async_util import async_to_sync


def client_for(host, env_init=None, client_id="c-1"):
    return make("run-1", "sim-1", client_id, host.address, env_init, "tcp-json")


@pytest.mark.parametrize("kwargs, error", [
    ({"address": "localhost"}, ValueError),
    ({"address": "127.0.0.1:99999"}, ValueError),
    ({"address": ":80"}, ValueError),
    ({"address": None}, ValueError),
    ({"protocol": "grpc"}, ValueError),
    ({"env_init": {1: "a"}}, TypeError),
    ({"env_init": {"a": object()}}, TypeError),
    ({"env_init": [1]}, ValueError),
])
def test_make_refuses_bad_arguments(kwargs, error):
    args = {"run_id": "r", "sim_id": "s", "client_id": "c", "address": "127.0.0.1:5000",
            "env_init": {}, "protocol": None, **kwargs}
    with pytest.raises(error):
        make(*args.values())


def test_make_is_lazy_and_copies_env_init():
    env_init = {"size": [3]}
    client = make("r", "s", 0, "[::1]:5000", env_init, None)  # nothing listens there
    env_init["size"].append(4)
    assert client.env_init == {"size": [3]} and client.spec is None
    assert client.protocol == "tcp-json" and client.client_id == 0


def test_operations_on_one_loop_share_one_connection(host, run):
    client = client_for(host, {"size": 6, "action_mask": True, "seed": 3})

    async def go():
        desc = await client.sensor_space_info()
        assert [k for k, _ in desc["spaces"]] == ["position", "target", "steps"]
        assert client.spec["simulator"] == "GridReach" and client.spec["sim_id"] == "sim-1"
        assert (await client.action_space_info())["n"] == 4
        sensors, info = await client.reset()
        assert info["action_mask"].dtype == np.int8
        space = await client.action_space_sample()
        assert space is await client.action_space_sample()
        result = await client.step(space.sample())
        assert [type(v) for v in result] == [dict, float, bool, bool, dict]
        await client.set_scenario({"target": [0, 0], "start": [1, 0]})
        await client.set_render_mode("text")
        await client.reset()
        assert (await client.get_render()).splitlines()[-1] == "TA...."
        _, reward, terminated, _, _ = await client.step(2)
        assert terminated and reward == pytest.approx(0.99)
        await client.close()
        await client.close()  # idempotent
    run(go())
    assert client.connect_count == 1


def test_reconnects_on_another_loop_and_the_simulator_keeps_its_state(host):
    """Through async_to_sync: the thread's own loop, then the helper loop."""
    client = client_for(host, {"seed": 1})
    async_to_sync(client.reset)()
    async_to_sync(client.step)(0)

    async def inside_running_loop():
        # A loop runs here, so async_to_sync moves to its helper loop.
        return async_to_sync(client.step)(0)

    sensors = asyncio.new_event_loop().run_until_complete(inside_running_loop())[0]
    assert sensors["steps"][0] == 2 and client.connect_count == 2
    # Back on the thread's loop: the old connection was dropped, a new hello is sent.
    assert async_to_sync(client.step)(0)[0]["steps"][0] == 3
    assert client.connect_count == 3


def test_a_client_from_another_thread_and_closed_loop(host, run):
    client = client_for(host)
    loop = asyncio.new_event_loop()
    loop.run_until_complete(client.reset())
    loop.close()  # the connection's loop is gone
    errors = []

    def worker():
        try:
            asyncio.new_event_loop().run_until_complete(client.step(1))
        except BaseException as err:  # noqa: BLE001 - reported below
            errors.append(err)

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join(30)
    assert not errors and client.connect_count == 2


@pytest.mark.parametrize("dumps", [pickle.dumps, cloudpickle.dumps])
def test_pickled_client_reconnects_on_first_use(host, run, dumps):
    client = client_for(host, {"size": 4})
    run(client.reset())
    copy = pickle.loads(dumps(client))
    assert copy.spec == client.spec and copy.env_init == {"size": 4}
    assert copy.connect_count == 0
    assert run(copy.step(3))[0]["steps"][0] == 1
    assert copy.connect_count == 1


def test_error_replies_raise_and_keep_the_connection(start_host, run):
    host = start_host()
    client = client_for(host, {"fail_on_step": 2, "render": "error"})

    async def go():
        # Far from the target, so the episode cannot end before the injected fault.
        await client.set_scenario({"start": [0, 0], "target": [4, 4]})
        await client.reset()
        await client.step(0)
        with pytest.raises(SimulatorError) as info:
            await client.step(0)
        assert str(info.value) == "InjectedFault: injected failure on step 2"
        assert info.value.error_type == "InjectedFault"
        with pytest.raises(SimulatorError, match="^InjectedFault: injected render failure"):
            await client.get_render()
        with pytest.raises(SimulatorError, match="^ValueError: action of 'agent'"):
            await client.step(7)
        with pytest.raises(TypeError, match="cannot encode"):  # refused before sending
            await client.step(object())
        await client.step(0)
    run(go())
    assert client.connect_count == 1
    err = SimulatorError("X", "y")
    assert pickle.loads(pickle.dumps(err)).error_type == "X"


@pytest.mark.parametrize("message, text", [("licence server busy", "RuntimeError: licence server busy"),
                                           ("", "RuntimeError (with no message)"),
                                           ("  ", "RuntimeError (with no message)")])
def test_a_simulator_error_never_ends_on_an_empty_message(message, text):
    err = SimulatorError("RuntimeError", message)
    assert str(err) == text and err.error_message == message
    assert str(pickle.loads(pickle.dumps(err))) == text


@pytest.mark.parametrize("op, hello, expected", [
    ("launch", True, "^UnknownOp: unknown op 'launch'"),
    ("reset", False, "^HelloRequired: 'reset' before 'hello'"),
])
def test_protocol_error_replies_reach_the_caller(host, run, op, hello, expected):
    client = client_for(host)
    with pytest.raises(SimulatorError, match=expected):
        run(client._request(op, hello=hello))


def test_oversized_request_is_refused_before_sending(host, run, monkeypatch):
    client = client_for(host)

    async def go():
        await client.reset()
        monkeypatch.setattr(settings, "ORVANTA_SIM_MAX_REQUEST_BYTES", 1000)
        with pytest.raises(SimulatorProtocolError, match="^FrameTooLarge: set_scenario: the scenario is too large "
                                                         "for the request limit: .* over the limit of 1000 bytes"):
            await client.set_scenario({"target": [0, 0], "pad": "x" * 2000})
        monkeypatch.undo()
        await client.step(0)  # nothing half-sent: a fresh connection carries on
    run(go())


def test_unencodable_reply_is_a_simulator_error(start_host, run):
    client = client_for(start_host("faulty_sims:Unencodable"))

    async def go():
        await client.reset()
        with pytest.raises(SimulatorError, match="^TypeError: cannot encode"):
            await client.step(0)
    run(go())


def test_simulator_dying_mid_episode(start_host, run):
    host = start_host("faulty_sims:DiesOnStep")
    client = client_for(host)

    async def go():
        await client.reset()
        await client.step(0)
        with pytest.raises(ConnectionError):
            await client.step(0)
        # Once the host is gone, the next call reconnects and finds no one (before
        # it has exited, its listening socket may still take the connection).
        host.proc.wait(10)
        with pytest.raises(ConnectionRefusedError):
            await client.reset()
    run(go())
    assert host.proc.returncode == 3


def test_request_timeout_drops_the_connection_and_next_call_recovers(host, run, monkeypatch):
    client = client_for(host, {"step_delay_s": 1.0, "seed": 1})  # seed 1: no arrival in 3 steps

    async def go():
        await client.reset()
        monkeypatch.setattr(settings, "ORVANTA_SIM_REQUEST_TIMEOUT_S", 0.2)
        with pytest.raises(TimeoutError, match="did not answer 'step'"):
            await client.step(0)
        monkeypatch.setattr(settings, "ORVANTA_SIM_REQUEST_TIMEOUT_S", 30)
        sensors = (await client.step(0))[0]
        assert sensors["steps"][0] == 2  # the timed-out step still happened
    run(go())
    assert client.connect_count == 2


def test_a_reply_read_and_decoded_past_the_time_out_is_late(host, run, monkeypatch):
    """The client's own time-out (the driver's, carried to the runner) holds
    over the process setting, and counts the decoding of a large reply: it runs
    without a pause the timer could act in."""
    import time

    from orvanta_core.networking import client as client_module

    client = client_for(host)
    monkeypatch.setattr(settings, "ORVANTA_SIM_REQUEST_TIMEOUT_S", 30)
    client.request_timeout_s = 0.3
    real_decode = client_module.wire.decode

    def slow_decode(tree):
        time.sleep(0.5)  # as a reply of many megabytes takes
        return real_decode(tree)

    async def go():
        await client.sensor_space_info()  # connected: the hello is decoded in time
        monkeypatch.setattr(client_module.wire, "decode", slow_decode)
        with pytest.raises(TimeoutError, match=r"did not answer 'reset' within 0\.3 s"):
            await client.reset()
        monkeypatch.setattr(client_module.wire, "decode", real_decode)
        return await client.reset()

    sensors, _ = run(go())
    assert sensors["steps"][0] == 0
    assert pickle.loads(pickle.dumps(client)).request_timeout_s == 0.3


@pytest.mark.parametrize("value, expected", [
    (None, 120.0),
    ("7.5", 7.5),
    (" 30 ", 30.0),
    ("0", "ORVANTA_SIM_REQUEST_TIMEOUT_S must be a number of seconds above 0, got '0'"),
    ("-1", "ORVANTA_SIM_REQUEST_TIMEOUT_S must be a number of seconds above 0, got '-1'"),
    ("soon", "ORVANTA_SIM_REQUEST_TIMEOUT_S must be a number of seconds above 0, got 'soon'"),
    ("inf", "ORVANTA_SIM_REQUEST_TIMEOUT_S must be a number of seconds above 0, got 'inf'"),
])
def test_the_request_time_out_is_read_from_the_environment(value, expected):
    import os
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k != "ORVANTA_SIM_REQUEST_TIMEOUT_S"}
    if value is not None:
        env["ORVANTA_SIM_REQUEST_TIMEOUT_S"] = value
    proc = subprocess.run([sys.executable, "-c", "from orvanta_core import settings; "
                           "print(settings.ORVANTA_SIM_REQUEST_TIMEOUT_S)"],
                          env=env, capture_output=True, text=True, timeout=60)
    if isinstance(expected, float):
        assert proc.returncode == 0 and float(proc.stdout) == expected, proc.stderr
    else:
        assert proc.returncode != 0 and f"ValueError: {expected}" in proc.stderr


@pytest.fixture
def silent_server():
    """Accepts connections (via the backlog) and never answers."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)
    yield f"127.0.0.1:{sock.getsockname()[1]}"
    sock.close()


def test_a_peer_that_never_answers_times_out(silent_server, run, monkeypatch):
    monkeypatch.setattr(settings, "ORVANTA_SIM_REQUEST_TIMEOUT_S", 0.3)
    client = make("r", "s", "c", silent_server, {}, None)
    with pytest.raises(TimeoutError, match="'hello'"):
        run(client.reset())


@pytest.fixture
def lying_server():
    """Answers every request with the reply given by the test."""
    from orvanta_core.networking import wire
    replies = []
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(1)

    def serve():
        conn, _ = sock.accept()
        with conn:
            for reply in replies:
                header = conn.recv(4)
                if not header:
                    return
                size = int.from_bytes(header, "big")
                body = b""
                while len(body) < size:
                    body += conn.recv(size - len(body))
                conn.sendall(reply(wire.loads(body)["id"]))

    thread = threading.Thread(target=serve, daemon=True)
    yield f"127.0.0.1:{sock.getsockname()[1]}", replies, thread
    sock.close()


def _frame(message) -> bytes:
    from orvanta_core.networking import wire
    return wire.pack(message)


@pytest.mark.parametrize("bad_reply, fragment", [
    (lambda i: b"\x20\x00\x00\x00", "the observation of a reset is too large for the reply limit: 536870912 bytes"),
    (lambda i: b"\x00\x00\x00\x02[]", "does not answer request"),
    (lambda i: _frame({"id": i + 1, "ok": True, "result": 1}), "does not answer request"),
    (lambda i: _frame({"id": i, "ok": "yes"}), "malformed reply"),
    (lambda i: _frame({"id": i, "ok": True, "result": {"__nd__": {"dtype": "|O", "shape": [1],
                                                                   "data": "AAAAAAAAAAA="}}}),
     "malformed result"),
    (lambda i: _frame({"id": i, "ok": True, "result": [1, 2, 3]}), "expected [sensors, info]"),
])
def test_malformed_replies_raise_protocol_errors(lying_server, run, bad_reply, fragment):
    address, replies, thread = lying_server
    hello = lambda i: _frame({"id": i, "ok": True, "result": {"spec": {"simulator": "liar"}}})
    replies.extend([hello, bad_reply])
    thread.start()
    client = make("r", "s", "c", address, {}, None)
    with pytest.raises(SimulatorProtocolError, match=fragment.replace("[", r"\[")):
        run(client.reset())
    assert client.spec == {"simulator": "liar"}


def test_client_repr_and_state_have_no_transport(host, run):
    client = client_for(host)
    run(client.reset())
    state = client.__getstate__()
    assert set(state) == {"run_id", "sim_id", "client_id", "address", "env_init", "protocol", "spec",
                          "request_timeout_s", "place", "frame_limits"}
    assert "connected=True" in repr(client)
    assert isinstance(pickle.loads(pickle.dumps(client)), Client)


@pytest.mark.parametrize("render", ["rgb_array", "text", "none", "error"])
def test_render_text_is_the_text_of_the_frame(start_host, run, render):
    client = client_for(start_host(), {"render": render})

    async def go():
        await client.reset()
        try:
            frame = await client.get_render()
        except SimulatorError as err:
            with pytest.raises(SimulatorError) as again:
                await client.get_render_text()
            assert again.value.error_type == err.error_type
            return
        text = await client.get_render_text()
        assert text == (np.array2string(frame, separator=",") if isinstance(frame, np.ndarray) else frame)
    run(go())
