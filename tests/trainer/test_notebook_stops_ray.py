"""Stops of a notebook cell, in a real Jupyter kernel: a cell
`try: trainer.train(agent, 20) / finally: trainer.close()` interrupted as
the notebook's stop button does (the kernel's whole process group gets
SIGINT), once or twice, the second also as the trainer closes.

The cell raises KeyboardInterrupt, the stop is said once, Ray's processes are
gone when the cell ends, and the next cell in the same kernel trains on from
the checkpoint with a Ray of its own."""
import json
import os
import queue
import re
import shutil
import signal
import sys
import tempfile
import textwrap
import threading
import time

import psutil
import pytest
from jupyter_client import KernelManager
from jupyter_client.kernelspec import KernelSpecManager

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import EXAMPLES, SRC  # noqa: E402

pytestmark = pytest.mark.ray

CYCLE_LINE = re.compile(r"\] (?:Training|No episode results for) \((?:cycle (\d+), )?(\d+)/\d+")
# The package's lines for a stop: the first, which the training says, and a
# second, said as such or by the close it lands in.
FIRST_STOP_LINES = re.compile(r"Interrupted \(KeyboardInterrupt\)[^\n]*")
AGAIN_LINES = re.compile(r"Interrupted again[^\n]*|Interrupted while (?:the trainer closes|stopping the trainer)[^\n]*")

# Ray's lines that a notebook's run of the package must not cause.
RAY_CHATTER = [r"Failed to connect to GCS", r"SIGTERM handler is not set because current thread is not the main thread",
               r"WARNING runtime_context\.py:\d+"]

CELL_SETUP = """
import os
from grid_reach_agent import build_agent, build_trainer_config
from orvanta_train.trainer.trainer import Trainer

cfg = build_trainer_config().model_dump()
cfg["active_working_directory"] = os.getcwd()
agent = build_agent(training_cycles=20, train_batch_size=200)
trainer = Trainer(cfg)
"""
CELL_TRAIN = """
try:
    trainer.train(agent, 20)
finally:
    trainer.close()
"""
CELL_PROBE = """
import ray
print("RAY INITIALIZED", ray.is_initialized())
"""
CELL_TRAIN_ON = """
agent = build_agent(training_cycles=1, train_batch_size=200)
trainer2 = Trainer(cfg)
try:
    trainer2.train(agent, 1)
finally:
    trainer2.close()
"""


class Kernel:
    """A Python kernel started as a notebook starts it (its own process
    group), in `work`; its cells and their output as the notebook shows them
    in `work`/cells.txt, what it writes outside its cells in `work`/kernel.out."""

    def __init__(self, work, env):
        specs = work / "kernels" / "orvanta"
        specs.mkdir(parents=True)
        (specs / "kernel.json").write_text(json.dumps({
            "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
            "display_name": "orvanta", "language": "python"}))
        self.manager = KernelManager(kernel_name="orvanta", connection_file=str(work / "connection.json"),
                                     kernel_spec_manager=KernelSpecManager(kernel_dirs=[str(work / "kernels")]))
        self.cells_file = work / "cells.txt"
        self.out_file = open(work / "kernel.out", "w")
        self.manager.start_kernel(cwd=str(work), env=env, stdout=self.out_file, stderr=self.out_file)
        self.pid = self.manager.provisioner.process.pid
        self.pgid = os.getpgid(self.pid)
        self.client = self.manager.client()
        try:
            self.client.start_channels()
            self.client.wait_for_ready(timeout=60)
        except BaseException:
            self.shut_down()
            raise

    def run(self, code, deadline, on_output=lambda text: None):
        """Runs `code` as a cell; (its reply's content, its output). `on_output`
        gets the output so far each time more comes."""
        msg_id = self.client.execute(textwrap.dedent(code))
        text = ""
        while True:
            left = deadline - time.monotonic()
            assert left > 0, f"the cell did not finish in time:\n{text[-6000:]}"
            try:
                msg = self.client.get_iopub_msg(timeout=min(left, 5))
            except queue.Empty:
                continue
            if msg["parent_header"].get("msg_id") != msg_id:
                continue
            kind, content = msg["msg_type"], msg["content"]
            if kind == "stream":
                text += content["text"]
                on_output(text)
            elif kind == "error":
                text += "\n".join(content["traceback"]) + "\n"
            elif kind == "status" and content["execution_state"] == "idle":
                break
        with open(self.cells_file, "a") as f:  # kept for a look at a failed case
            f.write(f"--- In:\n{textwrap.dedent(code).strip()}\n--- Out:\n{text}\n")
        while True:
            reply = self.client.get_shell_msg(timeout=max(1, deadline - time.monotonic()))
            if reply["parent_header"].get("msg_id") == msg_id:
                return reply["content"], text

    def ray_left(self):
        """Ray's own processes still running among the kernel's descendants."""
        left = []
        for p in psutil.Process(self.pid).children(recursive=True):
            try:
                if p.status() != psutil.STATUS_ZOMBIE and re.search("gcs_server|raylet", p.name()):
                    left.append(p.name())
            except psutil.NoSuchProcess:
                pass
        return sorted(left)

    def shut_down(self):
        try:
            self.client.stop_channels()
            self.manager.shutdown_kernel(now=True)
        finally:
            try:
                os.killpg(self.pgid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.out_file.close()


@pytest.fixture
def kernel(tmp_path):
    # Ray's sockets live under RAY_TMPDIR, whose path must stay short.
    ray_tmp = tempfile.mkdtemp(prefix="orvanta-nb-")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(PYTHONPATH=os.pathsep.join([str(SRC), str(EXAMPLES)]), RAY_TMPDIR=ray_tmp,
               IPYTHONDIR=str(tmp_path / "ipython"), JUPYTER_RUNTIME_DIR=str(tmp_path / "runtime"))
    try:
        k = Kernel(tmp_path, env)
        k.ray_tmp = ray_tmp
        yield k
        k.shut_down()
    finally:
        shutil.rmtree(ray_tmp, ignore_errors=True)


def ray_sessions(ray_tmp):
    place = os.path.join(ray_tmp, "ray")
    return sorted(n for n in os.listdir(place) if n.startswith("session_2")) if os.path.isdir(place) else []


class Interrupts:
    """Interrupts the kernel as its output goes: `first` s after the 2nd cycle
    line, then (`again`) so many seconds later or at "Closing the trainer"."""

    def __init__(self, kernel, first, again):
        self.kernel, self.first, self.again = kernel, first, again
        self.sent = 0
        self.printed = []
        self.lock = threading.Lock()

    def send(self):
        with self.lock:
            self.sent += 1
        self.kernel.manager.interrupt_kernel()

    def __call__(self, text):
        self.printed = [int(m.group(1) or m.group(2)) for m in CYCLE_LINE.finditer(text)]
        if not hasattr(self, "timers") and len(self.printed) >= 2:
            self.timers = [threading.Timer(self.first, self.send)]
            if isinstance(self.again, float):
                self.timers.append(threading.Timer(self.first + self.again, self.send))
            for timer in self.timers:
                timer.start()
        elif self.sent == 1 and self.again == "at the close" and "Closing the trainer" in text:
            self.again = None
            self.send()


# Each case: when the first interrupt comes after the 2nd cycle line, and when a second does.
CASES = {"once": (0, None), "twice": (0, 0.4), "twice, mid-cycle": (0.3, 0.4), "again at the close": (0, "at the close")}


@pytest.mark.timeout(600)
@pytest.mark.parametrize("case", CASES)
def test_an_interrupted_cell_raises_leaves_no_ray_and_the_next_cell_trains_on(kernel, tmp_path, case):
    first, again = CASES[case]
    deadline = time.monotonic() + 540
    reply, _ = kernel.run(CELL_SETUP, deadline)
    assert reply["status"] == "ok", reply

    interrupts = Interrupts(kernel, first, again)
    reply, text = kernel.run(CELL_TRAIN, deadline, interrupts)
    assert interrupts.sent == (1 if again is None else 2), (interrupts.sent, text[-6000:])
    assert reply["status"] == "error" and reply["ename"] == "KeyboardInterrupt", (reply, text[-6000:])
    assert kernel.ray_left() == [], text[-6000:]
    probe, probed = kernel.run(CELL_PROBE, deadline)
    assert "RAY INITIALIZED False" in probed, (probe, probed)

    # Each stop is said once: the first as the training's, a second as "again" or the close's.
    assert len(FIRST_STOP_LINES.findall(text)) == 1, (FIRST_STOP_LINES.findall(text), text[-6000:])
    assert len(AGAIN_LINES.findall(text)) == (0 if again is None else 1), (AGAIN_LINES.findall(text), text[-6000:])

    place = tmp_path / "checkpoints" / "reach"
    held = json.loads((place / "orvanta_curriculum.json").read_text())["cycles"]
    if again is None:
        assert held == interrupts.printed[-1], (held, interrupts.printed, text[-6000:])
    else:  # a save the second stop cut short leaves the last whole one
        assert 1 <= held <= interrupts.printed[-1], (held, interrupts.printed, text[-6000:])
    assert sorted(p.name for p in place.iterdir() if p.name.startswith(".orvanta.s")) == []
    assert len(ray_sessions(kernel.ray_tmp)) == 1

    reply, text_on = kernel.run(CELL_TRAIN_ON, deadline)
    assert reply["status"] == "ok", (reply, text_on[-6000:])
    found = re.search(r"Found checkpoint, continuing training: it holds (\d+) cycle", text_on)
    assert found and int(found.group(1)) == held, text_on[-6000:]
    assert len(ray_sessions(kernel.ray_tmp)) == 2, text_on[-6000:]  # a Ray of its own, not the old one
    assert kernel.ray_left() == []

    # Ray's lines that the package's use of it causes, in the cells or outside them.
    everything = text + text_on + (tmp_path / "kernel.out").read_text()
    said = [line for line in RAY_CHATTER if re.search(line, everything)]
    assert said == [], (said, everything[-6000:])
