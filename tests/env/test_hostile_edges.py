"""Hostile and careless peers at the edges, each against the real part: a host
whose replies no simulator should send (real host processes, a real
environment on a real simulator manager), clients that flood or starve a real
host process, and a hold file planted as a link."""
import asyncio
import os
import resource
import socket
import struct
import sys
import threading
import time
import tracemalloc
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests" / "sim"))
from simtest_util import CHILD_PYTHONPATH, HostProcess  # noqa: E402
from test_arena_support import single_agent, teacher_class  # noqa: E402

from orvanta_core.networking import client as sim_client  # noqa: E402
from orvanta_core.networking import wire  # noqa: E402
from orvanta_core.networking.client import SimulatorProtocolError  # noqa: E402

RIGHT = 3
HELLO = {"run_id": "r", "sim_id": "s", "client_id": "c", "env_init": {}, "protocol": "tcp-json", "version": 1}


def recv_exactly(s, size):
    data = bytearray()
    while len(data) < size:
        chunk = s.recv(size - len(data))
        if not chunk:
            raise EOFError(f"connection closed after {len(data)} of {size} bytes")
        data += chunk
    return bytes(data)


def recv_frame(s):
    (size,) = struct.unpack(">I", recv_exactly(s, 4))
    return wire.loads(recv_exactly(s, size))


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])


# --- replies the client cannot read ----------------------------------------------------------

# hostile reply (faulty_sims._hostile_body) -> what the error names
REPLIES = {
    "reward text": "the reward must be a number, got str 'abc'",
    "reward null": "the reward must be a number, got NoneType None",
    "reward 401 digits": "the reward must be a number, got int",
    "flag text": "terminated must be true or false, got str 'false'",
    "id true": "reply does not answer request",
    "huge dims": "array: shape (4611686018427387904, 0) cannot be made",
    "too many dims": "array: 33 dimensions, more than the 32 an array can have",
    "deep nesting": "nested",  # too deep to parse, or deeper than the codec's bound
    "dtype size": "dtype '<U999999999' is not allowed on the wire",
    "amplifying": f"over the limit of {wire.MAX_ELEMENTS} JSON values (the setting ORVANTA_SIM_MAX_REPLY_VALUES",
}


@pytest.fixture
def start_host():
    hosts = []

    def start(simulator="orvanta_core.sim.toy:GridReach"):
        hosts.append(HostProcess(simulator))
        return hosts[-1]

    yield start
    for host in hosts:
        host.stop()


@pytest.fixture
def run():
    loop = asyncio.new_event_loop()
    yield loop.run_until_complete
    loop.close()


@pytest.mark.parametrize("kind, named", list(REPLIES.items()), ids=list(REPLIES))
def test_a_reply_the_client_cannot_read_is_a_protocol_error_naming_it(start_host, run, kind, named):
    host = start_host("faulty_sims:HostileReplies")
    client = sim_client.make("r", "s", "c", host.address, {"size": 5, "seed": 1, "hostile": kind}, None)

    async def go():
        if kind == "id true":  # the answer to request 1, the hello
            with pytest.raises(SimulatorProtocolError) as err:
                await client.reset()
            return err.value
        await client.reset()
        await client.step(RIGHT)  # the first step is honest
        with pytest.raises(SimulatorProtocolError) as err:
            await client.step(RIGHT)
        return err.value

    error = run(go())
    assert error.error_message.startswith("hello: " if kind == "id true" else "step: ")
    assert named in error.error_message


# --- the same in a real environment ------------------------------------------------------------

@pytest.fixture(scope="module")
def hostile_manager(ray_local, tmp_path_factory):
    from orvanta_core.config import TrainerConfig
    from orvanta_train.env.arena_pool import SimMgrActor

    work_dir = str(tmp_path_factory.mktemp("hostile-sims"))
    config = TrainerConfig.model_validate({"env": {"simulator": "faulty_sims:HostileReplies"},
                                           "active_working_directory": work_dir})
    mgr = (ray_local.remote(SimMgrActor)
           .options(num_cpus=0, runtime_env={"env_vars": {"PYTHONPATH": CHILD_PYTHONPATH}})
           .remote(config, run_id="run-hostile", work_dir=work_dir))
    yield mgr
    ray_local.get(mgr.stop_all.remote())
    ray_local.kill(mgr)


@pytest.mark.ray
@pytest.mark.parametrize("kind", ["reward text", "deep nesting", "huge dims", "amplifying"])
def test_a_hostile_reply_is_the_simulators_fault_and_its_simulator_is_replaced(hostile_manager, kind):
    from orvanta_core.config import TrainerConfig
    from orvanta_train.env.arena_factory import EnvMgr
    from ray.rllib.env.env_context import EnvContext

    factory = EnvMgr("run-hostile", hostile_manager)
    agent, skill = single_agent(teacher_class())
    trainer = TrainerConfig.model_validate({"env": {"init": {"size": 5, "seed": 1, "hostile": kind}}})
    context = EnvContext({"orvanta": {"id": "hostile", "agent": agent, "skill": skill, "trainer": trainer}},
                         worker_index=1, vector_index=0)
    env = factory.create_env(context)
    env.reset()
    env.step(RIGHT)
    tracemalloc.start()
    try:
        with pytest.raises(SimulatorProtocolError) as err:
            env.step(RIGHT)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert REPLIES[kind] in str(err.value)
    # The 9 MiB amplifying frame cost about 450 MiB to parse; refused, it costs its own bytes.
    assert peak < 48 * 2 ** 20, f"the client peaked at {peak / 2 ** 20:.0f} MiB"
    # Counted as the simulator's fault, not the skill's: RLlib's replacement gets a new simulator.
    assert (env.fault_count, env.fault_fatal) == (1, False)
    again = factory.create_env(context)
    assert again.sim_id != env.sim_id and again.fault_count == 1
    again.reset()
    for e in (env, again):
        e.close()


# --- hostile clients against a real host process -------------------------------------------------

def amplifying(port):
    """One request of 3.9 MiB of "[],": over a million empty lists to parse."""
    body = b'{"id":1,"op":"ping","args":{"x":[' + b"[]," * 1_300_000 + b"[]]}}"
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(struct.pack(">I", len(body)) + body)
        s.settimeout(30)
        return recv_frame(s)


def many(port, count, trickle):
    """`count` connections, each idle or inside a frame that never ends."""
    opened = []
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
        except OSError:
            break
        if trickle:
            s.sendall(struct.pack(">I", 1000) + b'{"id":')
        opened.append(s)
    if trickle:
        for s in opened:
            try:
                s.send(b" ")
            except OSError:
                pass
    return opened


CLIENT_FRAMES = {
    "amplifying": lambda port: [amplifying(port)],
    "trickling": lambda port: many(port, 100, trickle=True),
    "100 idle connections": lambda port: many(port, 100, trickle=False),
}


@pytest.mark.parametrize("attack", CLIENT_FRAMES.values(), ids=list(CLIENT_FRAMES))
def test_hostile_client_frames_leave_the_host_answering_a_ping(start_host, run, attack):
    host = start_host()
    # As few descriptors as a tight container gives: connections must not exhaust them.
    resource.prlimit(host.proc.pid, resource.RLIMIT_NOFILE, (64, 64))
    client = sim_client.make("r", "s", "c", host.address, {}, None)
    assert run(client.ping()) == "pong"
    before = peak_rss_kib(host.proc.pid)
    held = attack(host.port)
    try:
        # On a new connection, as the simulator manager's readiness check pings.
        fresh = sim_client.make("r", "s", "c", host.address, {}, None)
        fresh.request_timeout_s = 10.0
        assert run(fresh.ping()) == "pong"
        assert run(client.ping()) == "pong"  # the first, idle meanwhile, goes on
    finally:
        for s in held:
            if isinstance(s, socket.socket):
                s.close()
    grown = (peak_rss_kib(host.proc.pid) - before) / 1024
    assert grown < 64, f"the host grew by {grown:.0f} MiB"
    if attack is CLIENT_FRAMES["amplifying"]:
        (reply,) = held
        assert reply["error"]["type"] == "FrameTooLarge"
        assert f"over the limit of {wire.MAX_REQUEST_ELEMENTS} JSON values" in reply["error"]["message"]


def test_unread_pipelined_requests_wait_until_the_client_reads(start_host):
    """3000 frame requests sent without reading: the host answers as fast as
    the client reads, not all at once into its own memory."""
    host = start_host()

    def call(op, request_id, args=None):
        return wire.pack({"id": request_id, "op": op, "args": args or {}})

    with socket.create_connection(("127.0.0.1", host.port)) as s:
        s.sendall(call("hello", 1, HELLO) + call("reset", 2))
        before = peak_rss_kib(host.proc.pid)
        count = 3000
        # Sent from a thread: the host may stop reading before all is sent.
        sending = threading.Thread(target=s.sendall,
                                   args=(b"".join(call("get_render", 3 + i) for i in range(count)),))
        sending.start()
        time.sleep(2.0)
        grown = (peak_rss_kib(host.proc.pid) - before) / 1024
        # All of them are answered once the client reads.
        s.settimeout(30)
        ids = []
        while len(ids) < count + 2:
            ids.append(recv_frame(s)["id"])
        sending.join(30)
        assert not sending.is_alive(), "the host stopped reading"
    assert ids == list(range(1, count + 3))
    assert grown < 6, f"the host grew by {grown:.1f} MiB"


# --- files the package writes, planted as links ------------------------------------------------------

def hold(tmp_path):
    from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher
    from orvanta_train.trainer import tutor_core

    skill = Skill("reach", teacher=SkillTeacher, checkpoint_directory=tmp_path / "ck" / "reach")
    agent = Agent("walker", sensors=[Sensor("x")], nodes=[skill], top_skill="reach")
    try:
        tutor_core.hold_checkpoint_places(agent)
    finally:
        tutor_core.release_checkpoint_places()


def job_description(tmp_path):
    from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher
    from orvanta_core.trainer import TrainerBase

    agent = Agent("bot", sensors=[Sensor("x")], nodes=[Skill("s", teacher=SkillTeacher)], top_skill="s")
    trainer = TrainerBase({"target": {"type": "kubernetes"}, "active_working_directory": str(tmp_path / "ck")})
    asyncio.run(trainer.handle_kubernetes(agent, 1))


def job_status(tmp_path):
    from orvanta_api.controller import ControllerService, JobStatusEnum

    cwd = os.getcwd()
    os.chdir(tmp_path / "ck")
    try:
        asyncio.run(ControllerService().send_status(JobStatusEnum.STARTED))
    finally:
        os.chdir(cwd)


def onnx_model(tmp_path):
    from orvanta_core.agent import Skill, SkillTeacher
    from orvanta_core.utils import async_util
    from orvanta_train.trainer.graph_export import export_policy_and_skill_to_onnx

    sys.path.insert(0, str(ROOT / "tests" / "trainer"))
    from test_graph_export import make_policy, masked_space
    from orvanta_train.model.maskednet import TorchActionMask

    skill = Skill("reach", teacher=SkillTeacher, checkpoint_directory=str(tmp_path / "ck"))
    policy = make_policy(TorchActionMask, masked_space())
    async_util.async_to_sync(export_policy_and_skill_to_onnx)(policy, skill, None)


# file planted as a link -> (what writes it, the message)
PLANTED = {
    ".reach.hold": (hold, "[Skill][reach] Cannot train into the checkpoint in '{t}/ck/reach': its hold "
                          "'{t}/ck/.reach.hold' is not a regular file (a symbolic link). Remove it, or give this "
                          "skill another checkpoint directory."),
    "job-submission.json": (job_description, "Cannot write '{t}/ck/job-submission.json': it is not a regular file"),
    "job-status.jsonl": (job_status, "Cannot write '{t}/ck/job-status.jsonl': it is not a regular file"),
    "reach.onnx": (onnx_model, "Cannot write '{t}/ck/reach.onnx': it is not a regular file (a symbolic link)"),
}


@pytest.mark.parametrize("name, writer, message", [(k, *v) for k, v in PLANTED.items()], ids=list(PLANTED))
def test_a_planted_link_is_refused_by_name_and_its_target_left_untouched(tmp_path, name, writer, message):
    precious = tmp_path / "precious.txt"
    precious.write_text("mine\n")
    (tmp_path / "ck").mkdir()
    (tmp_path / "ck" / name).symlink_to(precious)
    with pytest.raises(OSError) as err:
        writer(tmp_path)
    assert str(err.value) == message.format(t=tmp_path)
    assert precious.read_text() == "mine\n"
    assert (tmp_path / "ck" / name).is_symlink()
