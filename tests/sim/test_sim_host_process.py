"""Lifecycle of the host process: how it starts and every way it ends."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from simtest_util import HostProcess, child_env, pid_alive


@pytest.mark.parametrize("how", ["SIGTERM", "SIGINT", "stdin EOF"])
def test_host_exits_cleanly(how):
    host = HostProcess("orvanta_core.sim.toy:GridReach")
    try:
        if how == "stdin EOF":
            host.proc.stdin.close()
        else:
            host.proc.send_signal(getattr(signal, how))
        assert host.proc.wait(10) == 0
        assert host.proc.stdout.read() == b""  # the listening line was the only output
    finally:
        host.stop()


def test_host_stops_even_while_a_step_blocks():
    host = HostProcess("orvanta_core.sim.toy:GridReach")
    try:
        import asyncio
        from orvanta_core.networking.client import make
        client = make("r", "s", "c", host.address, {"step_delay_s": 60.0}, None)

        async def start_slow_step():
            await client.reset()
            client_task = asyncio.ensure_future(client.step(0))
            await asyncio.sleep(0.5)
            host.proc.send_signal(signal.SIGTERM)
            with pytest.raises(ConnectionError):
                await client_task

        asyncio.new_event_loop().run_until_complete(start_slow_step())
        assert host.proc.wait(20) == 0
    finally:
        host.stop()


def test_host_dies_with_its_parent():
    """The parent is killed outright; the host sees stdin EOF and exits."""
    parent_code = textwrap.dedent("""
        import subprocess, sys, time
        p = subprocess.Popen([sys.executable, "-m", "orvanta_core.sim.serve",
                              "--simulator", "orvanta_core.sim.toy:GridReach"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        p.stdout.readline()
        print(p.pid, flush=True)
        time.sleep(600)
    """)
    parent = subprocess.Popen([sys.executable, "-c", parent_code], stdout=subprocess.PIPE,
                              env=child_env())
    host_pid = int(parent.stdout.readline())
    assert pid_alive(host_pid)
    parent.kill()
    parent.wait()
    parent.stdout.close()
    deadline_checks = 100
    while pid_alive(host_pid) and deadline_checks:
        deadline_checks -= 1
        time.sleep(0.1)
    alive = pid_alive(host_pid)
    if alive:
        os.kill(host_pid, signal.SIGKILL)
    assert not alive


@pytest.mark.parametrize("args, fragment", [
    (["--simulator", "orvanta_core.sim.toy:GridReach", "--host", "0.0.0.0"], "loopback only"),
    (["--simulator", "orvanta_core.sim.toy:NoSuchSim"], "NoSuchSim"),
    (["--simulator", "no_such_module:Sim"], "no_such_module"),
    (["--simulator", "GridReach"], "module:Class"),
    (["--simulator", "gym:NoSuchEnv-v0"], "unknown gymnasium environment"),
    (["--simulator", "orvanta_core.sim.serve:SimulatorHost"], "is not a Simulator class"),
    (["--simulator", "orvanta_core.sim.serve:LISTENING_PREFIX"], "is not a Simulator class"),
    (["--simulator", "orvanta_core.sim.toy:GridReach.nothing"], "has no 'GridReach.nothing'"),
])
def test_host_refuses_bad_start_arguments(args, fragment):
    result = subprocess.run([sys.executable, "-m", "orvanta_core.sim.serve", *args],
                            stdin=subprocess.DEVNULL, capture_output=True, env=child_env(),
                            timeout=60)
    assert result.returncode == 1
    assert result.stdout == b""
    assert fragment in result.stderr.decode()
    if "loopback" not in fragment:
        assert "cannot start simulator" in result.stderr.decode()


def test_a_simulator_that_prints_never_blocks_on_a_pipe_left_unread(tmp_path):
    """The host's stdout is a pipe whose reader takes the listening line and
    never reads again (as the simulator manager does): a simulator printing
    2,000 characters a step would fill it in 33 steps. Its prints go where
    the host's stderr goes."""
    import asyncio

    from chatty_sims import LINE
    from orvanta_core.networking.client import make

    log = tmp_path / "sim.log"
    with open(log, "wb") as err:
        proc = subprocess.Popen([sys.executable, "-m", "orvanta_core.sim.serve", "--simulator", "chatty_sims:Chatty"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, env=child_env())
    try:
        line = proc.stdout.readline().decode()
        assert line.startswith("ORVANTA_SIM_LISTENING "), line
        client = make("r", "s", "c", f"127.0.0.1:{int(line.split()[1])}", {"max_steps": None}, None)
        client.request_timeout_s = 20.0

        async def steps():
            await client.reset()
            for _ in range(200):
                # The walker reaches a target that lies its way: a new episode.
                if (await client.step(0))[2]:
                    await client.reset()
            await client.close()

        asyncio.new_event_loop().run_until_complete(steps())
        assert log.read_text().count(LINE) == 200
        assert proc.stdout.read(1) == b""  # nothing but the listening line ever came this way
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(10)
        proc.stdin.close()
        proc.stdout.close()
