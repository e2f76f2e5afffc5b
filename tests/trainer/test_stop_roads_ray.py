"""A stop that reaches train() by a road other than a Ctrl-C in a plain
script's training: a cell run by a running event loop (train() trains on a
helper thread), a SIGTERM received inside a finalizer (Python prints the
KeyboardInterrupt as ignored and drops it), a SIGTERM while Ray starts (the
trainer's own or the script's) or in the pre-check, a second Ctrl-C while the
trainer closes. Each stops the run as an interrupt, says what it is, keeps one
whole checkpoint, and the next run resumes with the count the interrupted run
printed.

A stop that lands in the close itself (a second one while Ray shuts down,
Ray's processes gone with the first; a SIGTERM after train() returned; a
second Ctrl-C in a cell that closes in its `finally`) lets the close finish:
close() returns, one line says it, nothing of Ray is left running.

Every case is a driver script that signals itself at a chosen log line, then
a second script that trains one cycle on from the checkpoint."""
import json
import os
import re
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from driver_runs import EXAMPLES, run_driver  # noqa: E402

pytestmark = pytest.mark.ray

DRIVER = f"""
import asyncio, json, logging, os, re, signal, sys, threading, time
sys.path.insert(0, {str(EXAMPLES)!r})
from grid_reach_agent import build_agent, build_trainer_config
from orvanta_train.trainer.trainer import Trainer

CASE, CYCLES = sys.argv[1], int(sys.argv[2])
if CASE == "ray gone":
    os.setpgid(0, 0)  # a group of its own, with the Ray it starts, as a service runs it
CYCLE_LINE = re.compile(r"\\] (?:Training|No episode results for) \\((?:cycle (\\d+), )?(\\d+)/\\d+")
printed = []  # the cycle counts the cycle lines name, as they come
last_stop = [time.monotonic()]  # when the last stop was sent
left = []  # Ray's own processes of this driver still running after the close


def stop(signum, group=False):
    last_stop[0] = time.monotonic()
    if group:  # the driver's own group (a service manager's stop), never the test's
        assert os.getpgrp() == os.getpid()
        os.killpg(os.getpgrp(), signum)
    else:
        os.kill(os.getpid(), signum)
    for _ in range(10**7):  # the handler runs in this frame
        pass


def stop_later(signum, delay):
    # As a user's key press comes: from outside the code that runs.
    def send():
        last_stop[0] = time.monotonic()
        os.kill(os.getpid(), signum)
    threading.Timer(delay, send).start()


def ray_left():
    import psutil
    return sorted(p.name() for p in psutil.Process().children(recursive=True)
                  if p.status() != psutil.STATUS_ZOMBIE and re.search("gcs_server|raylet", p.name()))


class Dies:
    # Python prints an exception raised here as "Exception ignored" and drops it.
    def __del__(self):
        stop(signal.SIGTERM)


ACTS = {{
    "cell": (2, lambda: os.kill(os.getpid(), signal.SIGINT)),  # from the training thread
    "asyncio.run": (2, lambda: os.kill(os.getpid(), signal.SIGINT)),
    "finalizer": (1, lambda: Dies()),
    "closing": (2, lambda: stop(signal.SIGINT)),
    "cell, twice": (2, lambda: (stop_later(signal.SIGINT, 0), stop_later(signal.SIGINT, 0.4))),
    "cell, again at the close": (2, lambda: stop_later(signal.SIGINT, 0)),
}}


class Watch(logging.Handler):
    def emit(self, record):
        found = CYCLE_LINE.search(record.getMessage())
        if not found:
            return
        printed.append(int(found.group(1) or found.group(2)))
        at, act = ACTS.get(CASE, (0, None))
        if len(printed) == at:
            act()


class Again(logging.Handler):
    # A second Ctrl-C while the trainer closes; a SIGTERM as the trainer joins the script's Ray.
    def emit(self, record):
        if CASE == "closing" and record.getMessage() == "Gracefully stopping the trainer...":
            stop(signal.SIGINT)
        if CASE == "the script's ray" and record.getMessage() == "Cluster: Initializing...":
            stop(signal.SIGTERM)
        # A stop in the close: after train() returned; a second one as the
        # close starts in a cell; a second one as Ray shuts down, the first
        # sent to the whole process group (Ray's processes end with it).
        if (CASE in ("in the close", "cell, again at the close") and record.getMessage() == "Closing the trainer..."
                and not closing_stopped):
            closing_stopped.append(True)
            stop(signal.SIGTERM) if CASE == "in the close" else stop_later(signal.SIGINT, 0)
        if CASE == "ray gone" and record.getMessage().startswith("Saving skill") and not closing_stopped:
            closing_stopped.append(True)
            stop(signal.SIGTERM, group=True)
        if CASE == "ray gone" and record.getMessage().startswith("Ray was gone when the trainer closed"):
            stop_later(signal.SIGINT, 0.05)


closing_stopped = []  # the stop aimed at the close was sent


logging.getLogger("orvanta_train").addHandler(Watch())
logging.getLogger("orvanta_train").addHandler(Again())
if CASE in ("pre-check", "cell in the pre-check"):
    from orvanta_train.trainer import trainer as trainer_module
    real_validate = trainer_module.validate_env

    async def validate_env(env, *args, **kwargs):
        stop(signal.SIGTERM) if CASE == "pre-check" else stop_later(signal.SIGINT, 0)
        return await real_validate(env, *args, **kwargs)

    trainer_module.validate_env = validate_env
if CASE == "ray start":
    from ray._private.node import Node
    real_start = Node.start_ray_processes

    def start_ray_processes(self, *args, **kwargs):
        stop(signal.SIGTERM)
        return real_start(self, *args, **kwargs)

    Node.start_ray_processes = start_ray_processes

if CASE == "the script's ray":
    import grid_reach_agent, orvanta_api, orvanta_core, orvanta_train, ray
    ray.init(num_cpus=4, include_dashboard=False, runtime_env={{"py_modules": [
        m.__path__[0] for m in (grid_reach_agent, orvanta_core, orvanta_train, orvanta_api)]}})

cfg = build_trainer_config().model_dump()
cfg["active_working_directory"] = os.getcwd()
agent = build_agent(training_cycles=CYCLES, train_batch_size=200)
trainer = Trainer(cfg)


async def cell():
    if not CASE.startswith("cell,"):
        trainer.train(agent, CYCLES)
        return
    try:
        trainer.train(agent, CYCLES)
    finally:
        trainer.close()
        left[:] = ray_left()


outcome = "returned"
try:
    if CASE.startswith("cell"):
        asyncio.new_event_loop().run_until_complete(cell())
    elif CASE == "asyncio.run":
        asyncio.run(cell())
    else:
        trainer.train(agent, CYCLES)
except KeyboardInterrupt:
    outcome = "interrupted"
at_control = len(printed)
time.sleep(4 if CASE in ("cell", "asyncio.run") else 0)  # a cycle or more, had the training gone on
later = len(printed)
threads = sorted(t.name for t in threading.enumerate() if t.name.startswith("orvanta-async") and t.is_alive())
try:
    trainer.close()
except KeyboardInterrupt:
    print("CLOSE INTERRUPTED", flush=True)
closed = time.monotonic() - last_stop[0]
if not CASE.startswith("cell,"):
    left[:] = ray_left()
print("AFTER CLOSE", flush=True)
with open("result.json", "w") as f:
    json.dump(dict(outcome=outcome, printed=printed, at_control=at_control, later=later,
                   sigint=repr(signal.getsignal(signal.SIGINT)), left=left, closed=closed), f)
"""

# Enough cycles that a run that goes on past the stop shows it.
CYCLES = 8


def holds_line(err):
    found = re.search(r"Found checkpoint, continuing training: it holds (\d+) cycle", err)
    return int(found.group(1)) if found else 0


# The stops that land in the close, each with the cycles its run trains.
CLOSE_STOPS = {"ray gone": 1, "in the close": 1, "cell, twice": CYCLES, "cell, again at the close": CYCLES}


@pytest.mark.parametrize("case", ["cell", "asyncio.run", "finalizer", "ray start", "the script's ray", "pre-check",
                                  "cell in the pre-check", "closing", *CLOSE_STOPS])
def test_a_stop_by_any_road_ends_the_run_as_an_interrupt_and_keeps_a_whole_checkpoint(tmp_path, case):
    done = run_driver(tmp_path, DRIVER, case, CLOSE_STOPS.get(case, CYCLES), check=False)
    err = done.stderr
    assert done.returncode == 0, err[-6000:]
    assert "AFTER CLOSE" in done.stdout, err[-6000:]
    result = json.loads((tmp_path / "result.json").read_text())
    if case in CLOSE_STOPS:
        check_a_stop_in_the_close(case, done, result, tmp_path)
        return
    assert result["outcome"] == "interrupted", (result, err[-6000:])
    printed = result["printed"]
    held = printed[-1] if printed else 0  # what the checkpoint holds, as the run said
    if case in ("cell", "asyncio.run"):
        # The cycle under way may end; nothing trains once the cell has control.
        assert 2 <= result["at_control"] <= 3 and result["later"] == result["at_control"], (result, err[-6000:])
    elif case == "finalizer":
        assert printed == [1], (result, err[-6000:])
    elif case == "closing":
        # The first Ctrl-C lands before cycle 2's save, the second in the close's:
        # said, the last whole save kept, and the close still releases everything.
        assert printed == [1, 2] and "CLOSE INTERRUPTED" not in done.stdout, (result, err[-6000:])
        held = 1
        place = tmp_path / "checkpoints" / "reach"
        assert (f"Interrupted again while stopping the trainer: the checkpoint in '{place}' holds 1 cycle; "
                "stopping the simulators and Ray without waiting for the skill") in err, err[-6000:]
    else:
        assert printed == [] and "Cluster: Initializing..." in err, (result, err[-6000:])
        if case == "cell in the pre-check":  # no cycle is under way there
            assert ("Interrupted (KeyboardInterrupt): the run stops at its next step on its own thread; the "
                    "interrupt is raised here once it has stopped") in err, err[-6000:]
        # An interrupt says nothing of the skill's implementation.
        assert "Implementation: NOK" not in err and "could not be validated" not in err, err[-6000:]
    # Ray's own SIGTERM handlers never ran.
    assert "SIGTERM received" not in err and "SystemExit" not in err and "Traceback" not in err.split("Closing the trainer...")[-1], err[-6000:]
    # Ctrl-C is Python's own again once the run is over.
    assert result["sigint"] == "<built-in function default_int_handler>", result

    place = tmp_path / "checkpoints" / "reach"
    if held:
        record = json.loads((place / "orvanta_curriculum.json").read_text())
        assert record["cycles"] == held, (record, err[-6000:])
    assert not place.exists() or sorted(p.name for p in place.iterdir() if p.name.startswith(".orvanta.s")) == []

    rerun = run_driver(tmp_path, DRIVER, "rerun", 1, check=False)
    assert rerun.returncode == 0, rerun.stderr[-6000:]
    assert holds_line(rerun.stderr) == held, rerun.stderr[-6000:]


def check_a_stop_in_the_close(case, done, result, work):
    """The close finished: close() returned, nothing of Ray is left, the stop
    was said once, and the checkpoint is whole and resumed from."""
    err = done.stderr
    assert "CLOSE INTERRUPTED" not in done.stdout, err[-6000:]
    if case != "ray gone":  # the first stop there may land once the training is over
        assert result["outcome"] == ("returned" if case == "in the close" else "interrupted"), (result, err[-6000:])
    else:
        assert "Ray was gone when the trainer closed" in err, err[-6000:]
    assert result["left"] == [], (result, err[-6000:])
    # Neither a wait on a gone Ray nor one for what the close may skip.
    assert "Failed to connect to GCS" not in err and result["closed"] < 30, (result, err[-6000:])
    said = re.findall(r"Interrupted(?: again)? while (?:the trainer closes|stopping the trainer)[^\n]*", err)
    assert len(said) == 1, (said, err[-6000:])
    assert "Traceback" not in err.split("Closing the trainer...")[-1], err[-6000:]
    assert result["sigint"] == "<built-in function default_int_handler>", result

    place = work / "checkpoints" / "reach"
    record = place / "orvanta_curriculum.json"
    held = json.loads(record.read_text())["cycles"] if record.exists() else 0
    if case == "in the close":
        assert held == 1, err[-6000:]
    assert not place.exists() or sorted(p.name for p in place.iterdir() if p.name.startswith(".orvanta.s")) == []
    rerun = run_driver(work, DRIVER, "rerun", 1, check=False)
    assert rerun.returncode == 0, rerun.stderr[-6000:]
    assert holds_line(rerun.stderr) == held, rerun.stderr[-6000:]
