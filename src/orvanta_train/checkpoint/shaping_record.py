"""What shaped a skill's training, as its checkpoint records it beside the
curriculum: the teacher (or coach) with its code, the members' teachers of a
coordinated skill, the code of the modules of the user's own that those
teachers live in or import, the model and learning options, the simulator (a
class of the user's with the code of its modules, as a teacher's) and a
digest of each ``env.init`` value (never the value: a key or password given
to the simulator would be read by whoever the checkpoint is shared with). A
checkpoint that records mastery is taken as mastered only while all of it is
the same; values are compared as values, so ``3`` and ``3.0`` are one number
whatever the JSON spelt.

Every digest is the same for the same code or value in every process: code
Python holds no source for (compiled only, a notebook, ``exec``) is digested
from its code objects, nested ones included, never from a text that carries an
address or a set's order of the moment.
"""

from __future__ import annotations

import dis
import functools
import hashlib
import importlib
import importlib.metadata
import importlib.util
import inspect
import json
import math
import os
import re
import site
import sys
import sysconfig
import types
from typing import Any, Optional

from .digest_pool import _init_digests

__all__ = ["shaping", "differences", "same_value"]

# Options that say how long or where to train, not what is learnt.
_NOT_SHAPING = frozenset({"training_cycles"})

# The SDK and this package: their code is the platform's, not the agent's.
_PLATFORM = frozenset({"orvanta_core", "orvanta_api", "orvanta_train"})

_ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def _sha(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


def _stable(value: Any, path: frozenset = frozenset()) -> str:
    """``value`` as a text that is the same for the same value in every
    process: code by its code objects, sets in sorted order, an object's text
    without the address its default ``repr`` carries."""
    if value is None or isinstance(value, (bool, int, float, complex, str, bytes)) or value is Ellipsis:
        return f"{type(value).__name__}:{value!r}"
    if id(value) in path:
        return "<cycle>"
    inner = path | {id(value)}
    if isinstance(value, types.CodeType):
        return "code:" + _code_digest(value)
    if isinstance(value, (tuple, list)):
        return f"{type(value).__name__}(" + ",".join(_stable(v, inner) for v in value) + ")"
    if isinstance(value, (set, frozenset)):
        return f"{type(value).__name__}(" + ",".join(sorted(_stable(v, inner) for v in value)) + ")"
    if isinstance(value, dict):
        return "dict(" + ",".join(sorted(f"{_stable(k, inner)}={_stable(v, inner)}" for k, v in value.items())) + ")"
    if isinstance(value, (staticmethod, classmethod)):
        return f"{type(value).__name__}(" + _stable(value.__func__, inner) + ")"
    if isinstance(value, property):
        return "property(" + ",".join(_stable(f, inner) for f in (value.fget, value.fset, value.fdel)) + ")"
    if isinstance(value, functools.partial):
        return "partial(" + ",".join(_stable(v, inner) for v in (value.func, value.args, value.keywords)) + ")"
    if isinstance(value, types.FunctionType):
        return ("function:" + _code_digest(value.__code__) + _stable(value.__defaults__, inner)
                + _stable(value.__kwdefaults__, inner))
    if isinstance(value, types.MethodType):
        return "method:" + _stable(value.__func__, inner)
    if isinstance(value, type):
        return f"class:{value.__module__}.{value.__qualname__}"
    if isinstance(value, types.ModuleType):
        return f"module:{value.__name__}"
    try:
        text = repr(value)
    except Exception:  # noqa: BLE001 - an object whose repr fails is known by its type
        text = ""
    return f"{type(value).__module__}.{type(value).__qualname__}:" + _ADDRESS.sub("", text)


def _code_digest(code: types.CodeType) -> str:
    """A digest of what ``code`` does: its instructions, names and constants,
    the code objects among them (comprehensions, lambdas, inner functions)
    digested the same way; where it was compiled from left out."""
    return _sha("\n".join([
        code.co_name, repr((code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount, code.co_flags)),
        code.co_code.hex(), getattr(code, "co_exceptiontable", b"").hex(), repr(code.co_names), repr(code.co_varnames), repr(code.co_freevars),
        repr(code.co_cellvars), *(_stable(c) for c in code.co_consts)]))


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
        digest.update(_namespace_text(klass).encode())
    return digest.hexdigest()


def _namespace_text(klass: type) -> str:
    """The code of a class Python holds no source for, from what it defines:
    its functions' code, its values, the classes nested in it."""
    lines = []
    for name in sorted(vars(klass)):
        value = vars(klass)[name]
        if isinstance(value, type) and value.__qualname__.startswith(klass.__qualname__ + "."):
            lines.append(f"{name}=" + _namespace_text(value))
            continue
        lines.append(f"{name}=" + _stable(inspect.unwrap(value) if isinstance(value, types.FunctionType) else value))
    return "\n".join(lines)


# --- the modules of the user's own code ---------------------------------------------------


@functools.lru_cache(maxsize=None)
def _installed_roots() -> tuple:
    paths = sysconfig.get_paths()
    roots = [paths[k] for k in ("stdlib", "platstdlib", "purelib", "platlib") if k in paths]
    try:
        roots += site.getsitepackages()
    except AttributeError:  # a virtualenv's old site module
        pass
    return tuple(os.path.realpath(r) for r in roots)


def _under(real: str, places) -> bool:
    return any(real == place or real.startswith(place + os.sep) for place in places)


def _from_users_files(dist: Any) -> bool:
    """Whether pip installed ``dist`` from the user's own files (a local
    directory, editable or not, or a local wheel or archive), as its
    ``direct_url.json`` records; one from an index records none."""
    try:
        url = json.loads(dist.read_text("direct_url.json") or "{}").get("url")
    except (ValueError, AttributeError, OSError):  # unreadable: taken as from an index
        return False
    return isinstance(url, str) and url.startswith("file:")


@functools.lru_cache(maxsize=8)
def _distributed(path: tuple) -> tuple:
    """The files of the distributions installed on ``path`` (``sys.path``):
    those pip installed from the user's own files, and those an installer
    put where no installed root is (``pip install --target``). Taken once per
    ``sys.path``: only the few distributions either holds have their file
    lists read, and reading every one's would take seconds."""
    roots = _installed_roots()
    local, others = set(), set()
    for dist in importlib.metadata.distributions(path=list(path)):
        try:
            users = _from_users_files(dist)
            # Under an installed root, left out by it; a source tree's own
            # egg-info (``setup.py develop``) names no installer.
            if not users and (_under(os.path.realpath(dist.locate_file("")), roots)
                              or dist.read_text("INSTALLER") is None):
                continue
            (local if users else others).update(os.path.realpath(dist.locate_file(f)) for f in dist.files or ())
        except Exception:  # noqa: BLE001 - a damaged or foreign record: its files go by where they are
            continue
    return frozenset(local), frozenset(others)


def _own_places(classes: list) -> frozenset:
    """Where the package of each of ``classes`` is: the directory of the
    outermost regular package holding its module (a namespace package such
    as ``google`` is shared with installed libraries, so never), else its
    module's file."""
    places = set()
    for cls in classes:
        name = getattr(cls, "__module__", None) or ""
        file = getattr(sys.modules.get(name), "__file__", None)
        if not isinstance(file, str) or name.split(".")[0] in _PLATFORM:
            continue
        real = os.path.realpath(file)
        parts = name.split(".")
        for i in range(1, len(parts) + 1):
            package = sys.modules.get(".".join(parts[:i]))
            folders = list(getattr(package, "__path__", None) or ())
            if isinstance(getattr(package, "__file__", None), str) and len(folders) == 1:
                folder = os.path.realpath(folders[0])
                if _under(real, [folder]):
                    places.add(folder)
                    break
        else:
            places.add(real)
    return frozenset(places)


def _users(module: Any, own: frozenset = frozenset()) -> bool:
    """Whether ``module`` is the user's own code, by where its file comes
    from: under one of the places ``own`` (the packages that hold a teacher
    or the simulator: the user's, wherever they are installed), installed by
    pip from the user's own files, or anywhere no installer put it; never the
    SDK or this package, the standard library or a distribution from an
    index."""
    if not isinstance(module, types.ModuleType):
        return False
    name = getattr(module, "__name__", "") or ""
    top = name.split(".")[0]
    if top in _PLATFORM or top in sys.stdlib_module_names or top in sys.builtin_module_names:
        return False
    file = getattr(module, "__file__", None)
    if not isinstance(file, str):
        return name == "__main__" or getattr(module, "__spec__", None) is None
    real = os.path.realpath(file)
    if _under(real, own):
        return True
    local, others = _distributed(tuple(p for p in sys.path if isinstance(p, str)))
    if real in local:
        return True
    return real not in others and not _under(real, _installed_roots())


def _module_of(value: Any) -> Optional[types.ModuleType]:
    if isinstance(value, types.ModuleType):
        return value
    if isinstance(value, (type, types.FunctionType)):
        return sys.modules.get(getattr(value, "__module__", None) or "")
    return None


def _home(klass: type) -> Optional[types.ModuleType]:
    """The module ``klass`` was defined in; for one built where no module is
    (``exec`` into a dictionary of its own), a stand-in holding the globals
    its functions see."""
    name = getattr(klass, "__module__", None) or ""
    if name in sys.modules:
        return sys.modules[name]
    functions = _functions(klass)
    if not functions or name.split(".")[0] in _PLATFORM or name == "builtins":
        return None
    home = types.ModuleType(name)
    vars(home).update(functions[0].__globals__)
    home.__name__, home.__spec__, home.__loader__ = name, None, None
    return home


def _module_code(module: types.ModuleType) -> Optional[str]:
    """A digest of a module's code as its loader has it: the source, else the
    compiled code (a module shipped as ``.pyc`` only); None when there is
    neither (a script's, a notebook's or an ``exec``'s namespace)."""
    if module.__name__ == "__main__":
        return None
    spec = getattr(module, "__spec__", None)
    loader = getattr(spec, "loader", None) or getattr(module, "__loader__", None)
    name = getattr(spec, "name", None) or module.__name__
    for read, digest in (("get_source", lambda t: "source:" + _sha(t)),
                         ("get_code", lambda c: "code:" + _code_digest(c))):
        try:
            found = getattr(loader, read)(name)
        except Exception:  # noqa: BLE001 - a loader that cannot give it: try the next
            continue
        if found is not None:
            return digest(found)
    return None


def _code_names(code: types.CodeType) -> set:
    names = set(code.co_names)
    for c in code.co_consts:
        if isinstance(c, types.CodeType):
            names |= _code_names(c)
    return names


def _functions(value: Any) -> list:
    """The functions ``value`` (a function, or a class and what it defines) runs."""
    if isinstance(value, types.FunctionType):
        return [inspect.unwrap(value)]
    if isinstance(value, type):
        found = []
        for v in vars(value).values():
            v = getattr(v, "__func__", v)  # a static or class method's function
            if isinstance(v, property):
                found += [f for f in (v.fget, v.fset, v.fdel) if isinstance(f, types.FunctionType)]
            elif isinstance(v, types.FunctionType):
                found.append(inspect.unwrap(v))
            elif isinstance(v, type) and v.__qualname__.startswith(value.__qualname__ + "."):
                found += _functions(v)  # a class defined in it
        return found
    return []


def _modules(classes: list) -> dict:
    """The digest of each module of the user's own code that ``classes`` live
    in, and of those these modules import, by name. The package that holds
    one of ``classes`` is the user's even where it is installed (a wheel, a
    ``pip install .``), and so is a distribution pip installed from the
    user's own files; other installed packages the modules import are not,
    those under a namespace the user's package shares included.
    A module Python holds no code for (the script's, a notebook's) is
    digested from what the classes' code names in it: its values, and the
    code of its functions and classes."""
    digests: dict = {}
    namespaces: dict = {}  # name -> (module, its globals the code names)
    queue = []
    own = _own_places(classes)
    for cls in classes:
        for klass in cls.__mro__:
            module = _home(klass)
            if _users(module, own):
                queue.append(module)
                namespaces.setdefault(module.__name__, (module, set()))[1].update(
                    n for f in _functions(klass) for n in _code_names(f.__code__))
    seen = set()
    while queue:
        module = queue.pop()
        if module.__name__ in seen:
            continue
        seen.add(module.__name__)
        code = _module_code(module)
        if code is not None:
            digests[module.__name__] = code
            # A value taken from another module (``from .rewards import BONUS``)
            # is known by the module's imports, not by the value.
            values = list(vars(module).values()) + _imports(module, code)
        else:
            # Reached from another module, not as a teacher's home: every public name.
            names = namespaces[module.__name__][1] if module.__name__ in namespaces else {
                n for n in vars(module) if not n.startswith("_")}
            values = _named_values(module, names, digests)
        for value in values:
            found = _module_of(value)
            if found is not None and found is not module and _users(found, own):
                queue.append(found)
    return digests


_IMPORTS: dict = {}  # (a module's name, its digest) -> the names of the modules its code imports


def _imports(module: types.ModuleType, digest: str) -> list:
    """The modules (already imported) that the code of ``module`` imports,
    relative imports resolved."""
    ident = (module.__name__, digest)
    if ident not in _IMPORTS:
        spec = getattr(module, "__spec__", None)
        loader = getattr(spec, "loader", None) or getattr(module, "__loader__", None)
        names = set()
        try:
            todo = [loader.get_code(getattr(spec, "name", None) or module.__name__)]
        except Exception:  # noqa: BLE001 - a loader that cannot give it: its values alone
            todo = []
        package = getattr(module, "__package__", None) or ""
        while todo:
            code = todo.pop()
            if not isinstance(code, types.CodeType):
                continue
            consts = []
            for ins in dis.get_instructions(code):
                if ins.opname == "IMPORT_NAME" and len(consts) >= 2 and isinstance(consts[-2], int):
                    try:
                        names.add(importlib.util.resolve_name("." * consts[-2] + ins.argval, package)
                                  if consts[-2] else ins.argval)
                    except (ImportError, ValueError):
                        pass
                consts = consts + [ins.argval] if ins.opname == "LOAD_CONST" else []
            todo += [c for c in code.co_consts if isinstance(c, types.CodeType)]
        _IMPORTS[ident] = sorted(names)
    return [sys.modules[n] for n in _IMPORTS[ident] if isinstance(sys.modules.get(n), types.ModuleType)]


def _named_values(module: types.ModuleType, names: set, digests: dict) -> list:
    """Digests, into ``digests``, the globals of ``module`` that ``names``
    name, following the names their own code uses in it; the values taken."""
    namespace = vars(module)
    todo, done, lines, values = sorted(names), set(), [], []
    while todo:
        name = todo.pop()
        if name in done or name not in namespace or name.startswith("__"):
            continue
        done.add(name)
        value = namespace[name]
        values.append(value)
        if isinstance(value, (type, types.FunctionType)) and value.__module__ == module.__name__:
            for f in _functions(value):
                todo += sorted(_code_names(f.__code__) - done)
            text = _class_code(value) if isinstance(value, type) else _stable(value)
        else:
            text = _stable(value)
        lines.append(f"{name}={text}")
    digests[module.__name__] = "names:" + _sha("\n".join(sorted(lines)))
    return values


def _simulator_class(reference: Any) -> Optional[type]:
    """The class ``env.simulator`` names (``module:Class``), as the simulator
    host resolves it; None for a gymnasium id, or where it does not resolve."""
    if not isinstance(reference, str) or reference.startswith("gym:"):
        return None
    module, sep, attr = reference.partition(":")
    if not sep or not module or not attr:
        return None
    try:
        found: Any = importlib.import_module(module)
        for part in attr.split("."):
            found = getattr(found, part)
    except Exception:  # noqa: BLE001 - unresolved here: compared by its reference alone
        return None
    return found if isinstance(found, type) else None


def _impl_cls(node: Any) -> Optional[type]:
    cls = node.get_impl_cls() if hasattr(node, "get_impl_cls") else None
    return cls if isinstance(cls, type) else None


def _impl(cls: Optional[type]) -> Optional[dict]:
    if cls is None:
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
    teacher = _impl_cls(skill)
    classes = [teacher] if teacher is not None else []
    for member in (skill.get_skills() if hasattr(skill, "get_skills") else []):
        cls = _impl_cls(member.get_skill() if hasattr(member, "get_skill") else member)
        members[member.get_name()] = _impl(cls)
        classes += [cls] if cls is not None else []
    env = getattr(trainer_config, "env", None)
    simulator = _simulator_class(getattr(env, "simulator", None))
    return _as_json({
        "teacher": _impl(teacher),
        "members": members,
        "modules": _modules(classes),
        "model": _options(getattr(config, "model", None)),
        "learning": _options(getattr(config, "learning", None)),
        "simulator": getattr(env, "simulator", None),
        # The SDK's bundled simulators are the platform's: none of their modules.
        "simulator_modules": _modules([simulator]) if simulator is not None else {},
        "env_init_digests": _init_digests(_as_json(getattr(env, "init", None))),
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
    "modules": "the modules",
    "model": "the model options",
    "learning": "the learning options",
    "simulator": "the simulator",
    "simulator_modules": "the simulator's modules",
    "env_init_digests": "env.init",
}
_PREFIX = {"model": "model.", "learning": "learning.", "env_init_digests": "env.init."}


def _recorded(recorded: dict, key: str) -> Any:
    # A record of an earlier version holds env.init's values themselves:
    # compared by their digests, as a record keeps them now.
    if key == "env_init_digests" and key not in recorded and "env_init" in recorded:
        return _init_digests(recorded["env_init"])
    return recorded.get(key)


def _spoken(names: list) -> str:
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


def differences(recorded: Any, current: dict) -> list:
    """What differs between the recorded shaping and ``current``, each said
    as a clause for a message ("the code of the teacher m.T changed"); a
    record without one (a checkpoint of an earlier version) is said as such."""
    if not isinstance(recorded, dict):
        return ["its checkpoint does not record how it was trained (saved by an earlier version)"]
    found = []
    changed_classes = []  # whose code is named as changed: their modules go unsaid
    named_modules: list = []  # said under the teacher's: not again as the simulator's
    for key, name in _NAMES.items():
        old, new = _recorded(recorded, key), current.get(key)
        if same_value(old, new):
            continue
        if key == "simulator_modules" and key not in recorded:
            if new:  # the user's own simulator, not recorded then
                found.append("its checkpoint does not record the code of its simulator (saved by an earlier version)")
        elif key == "simulator_modules" and isinstance(old, dict) and isinstance(new, dict):
            names = sorted(k for k in old.keys() | new.keys() if not same_value(old.get(k), new.get(k))
                           and k not in named_modules)
            # Another simulator is named as such.
            if names and same_value(recorded.get("simulator"), current.get("simulator")):
                found.append(f"the code of the simulator module{'s' if len(names) > 1 else ''} {_spoken(names)} "
                             "changed")
        elif key == "modules" and key not in recorded:
            found.append("its checkpoint does not record the code of the modules its teacher uses (saved by an "
                         "earlier version)")
        elif key == "modules" and isinstance(old, dict) and isinstance(new, dict):
            named_modules = [k for k in old.keys() | new.keys() if not same_value(old.get(k), new.get(k))]
            names = sorted(k for k in named_modules if not any(c.rpartition(".")[0] == k for c in changed_classes))
            if names:
                found.append(f"the code of the module{'s' if len(names) > 1 else ''} {_spoken(names)} changed")
        elif key in _PREFIX and isinstance(old, dict) and isinstance(new, dict):
            keys = sorted(k for k in old.keys() | new.keys()
                          if k not in old or k not in new or not same_value(old[k], new[k]))
            found.append(f"{name} changed ({', '.join(_PREFIX[key] + k for k in keys)})")
        elif key == "teacher" and isinstance(old, dict) and isinstance(new, dict):
            changed_classes += [str(old.get("class")), str(new.get("class"))]
            if old.get("class") != new.get("class"):
                found.append(f"the teacher changed ({old.get('class')} then, {new.get('class')} now)")
            else:
                found.append(f"the code of the teacher {new.get('class')} changed")
        elif key == "members" and isinstance(old, dict) and isinstance(new, dict):
            names = sorted(k for k in old.keys() | new.keys() if not same_value(old.get(k), new.get(k)))
            changed_classes += [str(v.get("class")) for k in names for v in (old.get(k), new.get(k))
                                if isinstance(v, dict)]
            found.append(f"{name} changed ({', '.join(names)})")
        elif key == "simulator":
            found.append(f"the simulator changed ({old!r} then, {new!r} now)")
        else:
            found.append(f"{name} changed")
    return found
