"""Simulators that misbehave in ways the toy fault switches cannot express.

Loaded by host processes started from the tests (this directory is put on
their PYTHONPATH).
"""

import os
import signal
import time

import numpy as np

from orvanta_core.sim.toy import GridReach, TeamReach


def claim(path) -> bool:
    """Creates the marker file `path`; False when another process has."""
    try:
        os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        return False
    return True


class Unencodable(GridReach):
    """``step`` returns an info value the codec refuses; ``reset`` is fine."""

    def step(self, action):
        sensors, reward, terminated, truncated, _ = super().step(action)
        return sensors, reward, terminated, truncated, {"handle": object()}


class ObjectArraySensors(GridReach):
    def reset(self):
        sensors, info = super().reset()
        sensors["position"] = np.array([1, "x"], dtype=object)
        return sensors, info


class NeverListens(GridReach):
    """Hangs in its constructor, so the host never prints its port."""

    def __init__(self):
        time.sleep(3600)


class DiesOnStep(GridReach):
    """The process vanishes on the second step (a crash mid-episode)."""

    def step(self, action):
        if self.steps >= 1:
            os._exit(3)
        return super().step(action)


class ExitsAtOnce(GridReach):
    def __init__(self):
        raise SystemExit(4)


class FailsEveryReset(GridReach):
    """Serves its spaces, then fails every reset (a simulator that never recovers)."""

    def reset(self):
        raise RuntimeError("no scene loaded")


class Faults(GridReach):
    """Simulators that misbehave in the middle of an episode.

    ``faults``: what goes wrong, in order, comma-separated: "kill" (the
    process is SIGKILLed), "stop" (SIGSTOPped: it hangs past any request
    time-out), "raise" (the step fails) or "nan" (the step's reward is NaN).
    With ``fault_dir``, each strikes once in the whole run: the simulator that
    strikes leaves a marker file there. A simulator strikes on a step from
    step ``fault_from_step`` (2) of an episode on: for the first fault once it has taken
    ``fault_after_steps`` steps, for the others once it has finished an
    episode (faults in a row would persist), and only when its id counts at
    least ``fault_from_sim`` (the run's pre-check uses the first). Without
    ``fault_dir`` the first fault strikes on every such step: a fault that
    persists (with ``fault_from_step`` 1, in every episode: none ends in a
    step first).
    """

    extra_options = frozenset({"faults", "fault_dir", "fault_after_steps", "fault_from_sim", "fault_from_step"})

    def configure(self, env_init: dict) -> None:
        super().configure(env_init)
        e = self.env_init
        self.faults = [f for f in str(e.get("faults", "raise")).split(",") if f]
        self.fault_dir = e.get("fault_dir")
        self.fault_after_steps = int(e.get("fault_after_steps", 0))
        self.fault_from_sim = int(e.get("fault_from_sim", 0))
        self.fault_from_step = int(e.get("fault_from_step", 2))
        self.total_steps = 0

    def _markers(self):
        return [os.path.join(self.fault_dir, f"{i}-{fault}") for i, fault in enumerate(self.faults)]

    def _strike(self):
        """The fault to strike with now, or None."""
        number = int(str(self.sim_id).rsplit("-", 1)[-1]) if self.sim_id else 0
        if number < self.fault_from_sim or self.steps + 1 < self.fault_from_step:
            return None
        if self.fault_dir is None:
            return self.faults[0] if self.total_steps > self.fault_after_steps else None
        for index, marker in enumerate(self._markers()):
            if os.path.exists(marker):
                continue
            if (self.total_steps <= self.fault_after_steps) if index == 0 else self.resets < 2:
                return None
            return self.faults[index] if claim(marker) else None
        return None

    def step(self, action):
        self.total_steps += 1
        fault = self._strike()
        if fault == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        if fault == "stop":
            os.kill(os.getpid(), signal.SIGSTOP)
        if fault == "raise":
            raise RuntimeError(f"the simulator lost its scene on step {self.steps + 1}")
        if fault == "nan":
            sensors, _, terminated, truncated, info = super().step(action)
            return sensors, float("nan"), terminated, truncated, info
        return super().step(action)


class FailsOnScenario(GridReach):
    """Fails once in the whole run, when armed, on a ``set_scenario``.

    ``arm_dir``: the run arms it by writing ``armed`` there; the simulator
    that strikes leaves ``struck`` (naming itself), so only one does.
    ``fault``: "exit" (the process ends) or "hang" (it SIGSTOPs itself, past
    any request time-out). ``strike_on``: "move", a later scenario of any
    simulator (the curriculum moving it); "sync", a later scenario of a
    simulator connected after arming (a recreated runner's, given the driver's
    scenario); "first", the first scenario of a simulator connected after
    arming (a new runner's).
    """

    extra_options = frozenset({"arm_dir", "fault", "strike_on"})

    def configure(self, env_init: dict) -> None:
        super().configure(env_init)
        e = self.env_init
        self.arm_dir = e.get("arm_dir")
        self.fault = e.get("fault", "exit")
        self.strike_on = e.get("strike_on", "move")
        self.born_armed = bool(self.arm_dir) and os.path.exists(os.path.join(self.arm_dir, "armed"))
        self.scenarios_taken = 0

    def _strikes(self) -> bool:
        if not self.arm_dir or not os.path.exists(os.path.join(self.arm_dir, "armed")):
            return False
        first = self.scenarios_taken == 1
        if self.strike_on == "move" and first or self.strike_on != "move" and not self.born_armed:
            return False
        if self.strike_on == "first" and not first or self.strike_on == "sync" and first:
            return False
        try:
            fd = os.open(os.path.join(self.arm_dir, "struck"), os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            return False
        os.write(fd, f"{self.sim_id} {self.fault} on scenario {self.scenarios_taken}".encode())
        os.close(fd)
        return True

    def set_scenario(self, scenario):
        self.scenarios_taken += 1
        if self._strikes():
            if self.fault == "hang":
                os.kill(os.getpid(), signal.SIGSTOP)
            else:
                os._exit(3)
        return super().set_scenario(scenario)


class ExitsOnceAtStart(GridReach):
    """The first simulator of the run exits before it listens (a marker in
    the directory ``ORVANTA_TEST_ONCE_DIR`` names it); the others serve."""

    def __init__(self):
        once = os.environ.get("ORVANTA_TEST_ONCE_DIR")
        if once:
            try:
                os.close(os.open(os.path.join(once, "start"), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            except FileExistsError:
                pass
            else:
                os._exit(4)
        super().__init__()


# Reply bodies no simulator should send, each built from the honest reply.
def _nested(depth):
    return "[" * depth + "]" * depth


def _hostile_body(kind: str, request_id: int, honest: bytes) -> bytes:
    import json

    from orvanta_core.networking import wire

    result = json.loads(honest)["result"]  # [sensors, reward, terminated, truncated, info]
    if kind == "id true":
        return json.dumps({"id": True, "ok": True, "result": result}).encode()
    if kind == "amplifying":
        # 9 MiB of "[]," : three million empty lists to whoever parses it.
        return b'{"id":%d,"ok":true,"result":[' % request_id + b"[]," * 3_000_000 + b"[]]}"
    if kind == "deep nesting":
        return b'{"id":%d,"ok":true,"result":' % request_id + json.dumps(result[:4]).encode()[:-1] \
            + b"," + _nested(900).encode() + b"]}"
    if kind == "huge dims":
        result[0]["position"] = {wire.TAG_ND: {"dtype": "<f4", "shape": [2 ** 62, 0], "data": ""}}
    elif kind == "too many dims":
        result[0]["position"] = {wire.TAG_ND: {"dtype": "<f4", "shape": [1] * 33, "data": "AAAAAA=="}}
    elif kind == "reward text":
        result[1] = "abc"
    elif kind == "reward null":
        result[1] = None
    elif kind == "reward 401 digits":
        return b'{"id":%d,"ok":true,"result":[%s,%s,false,false,{}]}' % (
            request_id, json.dumps(result[0]).encode(), b"9" * 401)
    elif kind == "flag text":
        result[2] = "false"
    elif kind == "dtype size":
        result[0]["position"] = {wire.TAG_ND: {"dtype": "<U999999999", "shape": [0], "data": ""}}
    else:
        raise ValueError(f"unknown hostile reply {kind!r}")
    return json.dumps({"id": request_id, "ok": True, "result": result}).encode()


class HostileReplies(GridReach):
    """Its host answers every step from the second on with a reply no
    simulator should send (``hostile``: which, see ``_hostile_body``; "id
    true" answers the hello); the host's own encoder would not write it, so
    the frame is rewritten on its way out."""

    extra_options = frozenset({"hostile"})

    def configure(self, env_init: dict) -> None:
        super().configure(env_init)
        self.hostile = self.env_init.get("hostile")
        from orvanta_core.networking import wire
        if not hasattr(wire, "_honest_pack"):
            wire._honest_pack = wire.pack
        HostileReplies._next = "id true" if self.hostile == "id true" else None

        def pack(message, max_size=None, max_elements=None):
            frame = wire._honest_pack(message, max_size, max_elements)
            kind, HostileReplies._next = HostileReplies._next, None
            if kind is None or not (isinstance(message, dict) and message.get("ok") is True):
                return frame
            body = _hostile_body(kind, message["id"], frame[4:])
            return len(body).to_bytes(4, "big") + body

        wire.pack = pack

    def step(self, action):
        result = super().step(action)
        if self.steps >= 2:
            HostileReplies._next = self.hostile
        return result


class ResetsOnStep(GridReach):
    """The process vanishes on the second step, its connections reset rather
    than closed (a crash the kernel answers with RST, as when a request was
    left unread)."""

    def step(self, action):
        if self.steps >= 1:
            import socket
            import struct

            for fd in os.listdir("/proc/self/fd"):
                try:
                    sock = socket.socket(fileno=int(fd))
                except OSError:
                    continue
                try:
                    if sock.type == socket.SOCK_STREAM:
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
                finally:
                    sock.detach()
            os._exit(3)
        return super().step(action)


class DiesOnResetOnce(GridReach):
    """Once armed (``arm_dir`` holds ``armed``), the first simulator to be
    reset ends its process there; it leaves ``struck`` so no other does."""

    extra_options = frozenset({"arm_dir"})

    def configure(self, env_init: dict) -> None:
        super().configure(env_init)
        self.arm_dir = self.env_init.get("arm_dir")

    def reset(self):
        if self.arm_dir and os.path.exists(os.path.join(self.arm_dir, "armed")):
            try:
                os.close(os.open(os.path.join(self.arm_dir, "struck"), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            except FileExistsError:
                pass
            else:
                os._exit(3)
        return super().reset()


class FailsOnScenarioEndless(FailsOnScenario):
    """FailsOnScenario whose episodes never end by themselves (reaching the
    target does not end them): the teacher alone decides their length."""

    def _end_step(self):
        _, truncated = super()._end_step()
        self.done = False
        return False, truncated


class PickyOnScenario(GridReach):
    """Fails on every ``set_scenario`` whose target is ``picky_target`` (one
    target, or a list of them).

    ``picky``: "refuse" (answers with its own error) or "exit" (the process
    ends). Only simulators whose id counts at least ``picky_from_sim`` fail
    (the run's pre-check uses the first). With ``picky_dir``, each simulator
    appends a line "<sim id> <pid>" to ``started`` there when it is
    configured, and each strike a line "<time> <sim id>" to ``struck``.
    """

    extra_options = frozenset({"picky", "picky_target", "picky_from_sim", "picky_dir"})

    def configure(self, env_init: dict) -> None:
        super().configure(env_init)
        e = self.env_init
        self.picky = e.get("picky", "refuse")
        target = list(e.get("picky_target", [2, 2]))
        # One target, or a list of them.
        self.picky_targets = [list(t) for t in target] if target and isinstance(target[0], list) else [target]
        self.picky_from_sim = int(e.get("picky_from_sim", 0))
        self.picky_dir = e.get("picky_dir")
        self._note("started", f"{self.sim_id} {os.getpid()}")

    def _note(self, name, line):
        if self.picky_dir:
            with open(os.path.join(self.picky_dir, name), "a") as f:
                f.write(line + "\n")

    def set_scenario(self, scenario):
        number = int(str(self.sim_id).rsplit("-", 1)[-1]) if self.sim_id else 0
        if number >= self.picky_from_sim and list((scenario or {}).get("target", [])) in self.picky_targets:
            self._note("struck", f"{time.time()} {self.sim_id}")
            if self.picky == "exit":
                os._exit(3)
            raise ValueError("Picky refuses this scenario")
        return super().set_scenario(scenario)


class LargeObservation(GridReach):
    """Its resets carry one large data point "large": ``values`` zeros in a
    list (as many JSON values), or ``image_bytes`` bytes of an array."""

    extra_options = frozenset({"values", "image_bytes"})

    def reset(self):
        sensors, info = super().reset()
        if "values" in self.env_init:
            sensors["large"] = [0] * self.env_init["values"]
        else:
            sensors["large"] = np.zeros(self.env_init["image_bytes"], np.uint8)
        return sensors, info


class DivergesOnScenario(GridReach):
    """Answers every ``step`` on a scenario whose target is
    ``diverge_target`` with its own error (``RuntimeError``), while it stays
    alive and answers everything else; with ``diverge_every`` k, only every
    k-th step there fails."""

    extra_options = frozenset({"diverge_target", "diverge_every"})

    def configure(self, env_init: dict) -> None:
        super().configure(env_init)
        self.diverge_target = list(self.env_init.get("diverge_target", [2, 2]))
        self.diverge_every = int(self.env_init.get("diverge_every", 1))
        self.diverge_count = 0

    def step(self, action):
        if list((self.scenario or {}).get("target", [])) == self.diverge_target:
            self.diverge_count += 1
            if self.diverge_count % self.diverge_every == 0:
                raise RuntimeError("solver diverged on this map")
        return super().step(action)


class TeamKilledOnce(TeamReach):
    """A team simulator that SIGKILLs itself on one step of the run, past
    ``kill_after_steps`` steps of its own: the first simulator to get there
    claims the marker in ``kill_dir``; only simulators whose id counts at
    least ``kill_from_sim`` strike (the pre-check uses the first)."""

    extra_options = TeamReach.extra_options | frozenset({"kill_dir", "kill_after_steps", "kill_from_sim"})

    def _is_population_entry(self, key, value) -> bool:
        return key not in self.extra_options and super()._is_population_entry(key, value)

    def configure(self, env_init: dict) -> None:
        super().configure(env_init)
        self.kill_dir = self.env_init.get("kill_dir")
        self.kill_after_steps = int(self.env_init.get("kill_after_steps", 20))
        self.kill_from_sim = int(self.env_init.get("kill_from_sim", 1))
        self.total_steps = 0

    def step(self, action):
        self.total_steps += 1
        number = int(str(self.sim_id).rsplit("-", 1)[-1]) if self.sim_id else 0
        if self.kill_dir and number >= self.kill_from_sim and self.total_steps > self.kill_after_steps \
                and claim(os.path.join(self.kill_dir, "killed")):
            os.kill(os.getpid(), signal.SIGKILL)
        return super().step(action)


class GoesBad(GridReach):
    """One simulator of the run goes bad: its engine dies once it has taken
    ``bad_after_steps`` steps, and from then on it lives and answers every
    step with its own error (``RuntimeError``); every other simulator works.
    The first simulator to get there whose id counts at least
    ``bad_from_sim`` (the run's pre-check uses sim-0001) claims ``bad`` in
    ``bad_dir``, naming itself."""

    extra_options = frozenset({"bad_dir", "bad_after_steps", "bad_from_sim"})

    def configure(self, env_init: dict) -> None:
        super().configure(env_init)
        e = self.env_init
        self.bad_dir = e.get("bad_dir")
        self.bad_after_steps = int(e.get("bad_after_steps", 50))
        self.bad_from_sim = int(e.get("bad_from_sim", 2))
        self.total_steps = 0
        self.gone_bad = False

    def step(self, action):
        self.total_steps += 1
        number = int(str(self.sim_id).rsplit("-", 1)[-1]) if self.sim_id else 0
        if not self.gone_bad and self.bad_dir and number >= self.bad_from_sim \
                and self.total_steps >= self.bad_after_steps:
            path = os.path.join(self.bad_dir, "bad")
            if claim(path):
                with open(path, "w") as f:
                    f.write(str(self.sim_id))
                self.gone_bad = True
        if self.gone_bad:
            raise RuntimeError("the physics engine died")
        return super().step(action)


class RaisesProtocolError(GridReach):
    """Every ``protocol_error_every``-th step fails with an error of its own
    whose class is named like a host's: the standard library's XML-RPC
    ``ProtocolError`` (a remote solver it asks, say)."""

    extra_options = frozenset({"protocol_error_every"})

    def configure(self, env_init: dict) -> None:
        super().configure(env_init)
        self.protocol_error_every = int(self.env_init.get("protocol_error_every", 10))
        self.total_steps = 0

    def step(self, action):
        import xmlrpc.client

        self.total_steps += 1
        if self.total_steps % self.protocol_error_every == 0:
            raise xmlrpc.client.ProtocolError("solver.local/step", 503, "solver busy", {})
        return super().step(action)


class FailsWhileWarming(GridReach):
    """Step ``warm_step`` of each of its first ``warm_episodes`` episodes
    fails with its own error; later episodes run well."""

    extra_options = frozenset({"warm_episodes", "warm_step"})

    def configure(self, env_init: dict) -> None:
        super().configure(env_init)
        self.warm_episodes = int(self.env_init.get("warm_episodes", 6))
        self.warm_step = int(self.env_init.get("warm_step", 2))

    def step(self, action):
        if self.resets <= self.warm_episodes and self.steps + 1 == self.warm_step:
            self.steps += 1
            raise RuntimeError(f"still warming up (episode {self.resets})")
        return super().step(action)


class MaskOfLength(GridReach):
    """Its info's ``action_mask`` has ``mask_length`` entries, each
    ``mask_value``, whatever its 4 actions."""

    extra_options = frozenset({"mask_length", "mask_value"})

    def configure(self, env_init: dict) -> None:
        super().configure(env_init)
        self.mask_length = int(self.env_init.get("mask_length", 3))
        self.mask_value = int(self.env_init.get("mask_value", 1))

    def _info(self) -> dict:
        return {"action_mask": np.full(self.mask_length, self.mask_value, dtype=np.int8)}


class GoesBadOnReset(GridReach):
    """One simulator of the run goes bad at its ``bad_after_resets``-th
    reset: from then on it lives and refuses every reset with its own error.
    The simulator that replaces it (any started after it) refuses its first
    reset only, once in the run; every other simulator works. The first
    simulator to get there whose id counts at least ``bad_from_sim`` (the
    run's pre-check uses sim-0001) claims ``bad`` in ``bad_dir``, naming
    itself."""

    extra_options = frozenset({"bad_dir", "bad_after_resets", "bad_from_sim"})

    def configure(self, env_init: dict) -> None:
        super().configure(env_init)
        e = self.env_init
        self.bad_dir = e.get("bad_dir")
        self.bad_after_resets = int(e.get("bad_after_resets", 10))
        self.bad_from_sim = int(e.get("bad_from_sim", 2))
        self.gone_bad = False

    def _number(self, sim_id) -> int:
        return int(str(sim_id).rsplit("-", 1)[-1]) if sim_id else 0

    def reset(self):
        number = self._number(self.sim_id)
        bad = os.path.join(self.bad_dir, "bad") if self.bad_dir else None
        if bad and not self.gone_bad and number >= self.bad_from_sim and self.resets + 1 >= self.bad_after_resets \
                and claim(bad):
            with open(bad, "w") as f:
                f.write(str(self.sim_id))
            self.gone_bad = True
        if self.gone_bad:
            self.resets += 1
            raise RuntimeError("the physics engine died")
        if bad and os.path.exists(bad):
            with open(bad) as f:
                gone = self._number(f.read().strip())
            if gone and number > gone and claim(os.path.join(self.bad_dir, "refused")):
                with open(os.path.join(self.bad_dir, "refused"), "w") as f:
                    f.write(str(self.sim_id))
                self.resets += 1
                raise RuntimeError("the map is still loading")
        return super().reset()


class ExitsAtStartWhenArmed(GridReach):
    """Serves until armed: once the directory ``ORVANTA_TEST_ARM_DIR`` holds
    ``armed`` (a count N, 1 when empty), the next N simulators to start
    exit before they listen (each claims ``struck-<k>`` there); the others
    serve."""

    def __init__(self):
        arm = os.environ.get("ORVANTA_TEST_ARM_DIR")
        armed = os.path.join(arm, "armed") if arm else None
        if armed and os.path.exists(armed):
            with open(armed) as f:
                count = int(f.read().strip() or 1)
            for k in range(1, count + 1):
                if claim(os.path.join(arm, f"struck-{k}")):
                    os._exit(4)
        super().__init__()
