"""Process helpers shared by the simulator tests."""

import os
import signal
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SRC = HERE.parents[1] / "src"
CHILD_PYTHONPATH = os.pathsep.join([str(SRC), str(HERE)])


def child_env(**settings: str) -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = CHILD_PYTHONPATH
    env.update(settings)
    return env


class HostProcess:
    """A simulator host started by a test; stopped by its own pid. ``module``:
    the host's module (another host speaking the protocol); ``settings``:
    environment variables of the host process."""

    def __init__(self, simulator: str, module: str = "orvanta_core.sim.serve", **settings: str):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", module, "--simulator", simulator],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=child_env(**settings))
        line = self.proc.stdout.readline().decode()
        assert line.startswith("ORVANTA_SIM_LISTENING "), f"host did not start: {line!r}"
        self.port = int(line.split()[1])
        self.address = f"127.0.0.1:{self.port}"

    def alive(self) -> bool:
        return self.proc.poll() is None

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream and not stream.closed:
                stream.close()


def children_of(pid: int) -> list:
    """Pids of the live processes whose parent is ``pid``."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        state, ppid = fields[0], int(fields[1])
        if ppid == pid and state != "Z":
            out.append(int(entry))
    return out


def pid_alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"
