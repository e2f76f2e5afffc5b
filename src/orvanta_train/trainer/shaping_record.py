"""What shaped a skill's training, as its checkpoint records it beside the
curriculum: the teacher (or coach) with its code, the members' teachers of a
coordinated skill, the model and learning options, the simulator and its
``env.init``. A checkpoint that records mastery is taken as mastered only while
all of it is the same; values are compared as values, so ``3`` and ``3.0`` are
one number whatever the JSON spelt.
"""

from __future__ import annotations

import hashlib
import inspect
import json
import math
from typing import Any, Optional

__all__ = ["shaping", "differences", "same_value"]

# Options that say how long or where to train, not what is learnt.
_NOT_SHAPING = frozenset({"training_cycles"})


def _class_code(cls: type) -> str:
    """A digest of the code of ``cls`` and of its own bases (the SDK's bases
    left out): the source where Python can find it, else the compiled code of
    each function the classes define."""
    digest = hashlib.sha256()
    for klass in cls.__mro__:
        module = getattr(klass, "__module__", "") or ""
        if klass is object or module == "builtins" or module.split(".")[0] == "orvanta_core":
            continue
        digest.update(f"{module}.{klass.__qualname__}\n".encode())
        try:
            digest.update(inspect.getsource(klass).encode())
            continue
        except (OSError, TypeError):
            pass
        for name in sorted(vars(klass)):
            value = inspect.unwrap(vars(klass)[name]) if callable(vars(klass)[name]) else vars(klass)[name]
            code = getattr(getattr(value, "__func__", value), "__code__", None)
            if code is None:
                digest.update(f"{name}={value!r}\n".encode())
                continue
            digest.update(f"{name}:".encode() + code.co_code + repr((code.co_consts, code.co_names)).encode())
    return digest.hexdigest()


def _impl(node: Any) -> Optional[dict]:
    cls = node.get_impl_cls() if hasattr(node, "get_impl_cls") else None
    if not isinstance(cls, type):
        return None
    return {"class": f"{cls.__module__}.{cls.__qualname__}", "code": _class_code(cls)}


def _as_json(value: Any) -> Any:
    return json.loads(json.dumps(value, sort_keys=True, default=repr))


def _options(record: Any) -> Any:
    if record is None:
        return None
    dumped = record.model_dump(mode="json")
    return {k: v for k, v in dumped.items() if k not in _NOT_SHAPING}


def shaping(skill: Any, trainer_config: Any) -> dict:
    """The record of what shapes the learned policy of ``skill`` trained
    under ``trainer_config`` (a ``TrainerConfig``), as JSON values."""
    config = getattr(skill, "skill_config", None)
    members = {}
    for member in (skill.get_skills() if hasattr(skill, "get_skills") else []):
        node = member.get_skill() if hasattr(member, "get_skill") else member
        members[member.get_name()] = _impl(node)
    env = getattr(trainer_config, "env", None)
    return _as_json({
        "teacher": _impl(skill),
        "members": members,
        "model": _options(getattr(config, "model", None)),
        "learning": _options(getattr(config, "learning", None)),
        "simulator": getattr(env, "simulator", None),
        "env_init": getattr(env, "init", None),
    })


def same_value(a: Any, b: Any) -> bool:
    """JSON values equal as values: numbers by their value (a flag is no
    number), containers item by item."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
            return True
        return a == b
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same_value(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


# What each entry of the record is called in a message.
_NAMES = {
    "teacher": "the teacher",
    "members": "the members' teachers",
    "model": "the model options",
    "learning": "the learning options",
    "simulator": "the simulator",
    "env_init": "env.init",
}
_PREFIX = {"model": "model.", "learning": "learning.", "env_init": "env.init."}


def differences(recorded: Any, current: dict) -> list:
    """What differs between the recorded shaping and ``current``, each said
    as a clause for a message ("the code of the teacher m.T changed"); a
    record without one (a checkpoint of an earlier version) is said as such."""
    if not isinstance(recorded, dict):
        return ["its checkpoint does not record how it was trained (saved by an earlier version)"]
    found = []
    for key, name in _NAMES.items():
        old, new = recorded.get(key), current.get(key)
        if same_value(old, new):
            continue
        if key in _PREFIX and isinstance(old, dict) and isinstance(new, dict):
            keys = sorted(k for k in old.keys() | new.keys()
                          if k not in old or k not in new or not same_value(old[k], new[k]))
            found.append(f"{name} changed ({', '.join(_PREFIX[key] + k for k in keys)})")
        elif key == "teacher" and isinstance(old, dict) and isinstance(new, dict):
            if old.get("class") != new.get("class"):
                found.append(f"the teacher changed ({old.get('class')} then, {new.get('class')} now)")
            else:
                found.append(f"the code of the teacher {new.get('class')} changed")
        elif key == "members" and isinstance(old, dict) and isinstance(new, dict):
            names = sorted(k for k in old.keys() | new.keys() if not same_value(old.get(k), new.get(k)))
            found.append(f"{name} changed ({', '.join(names)})")
        elif key == "simulator":
            found.append(f"the simulator changed ({old!r} then, {new!r} now)")
        else:
            found.append(f"{name} changed")
    return found
