import copy
import logging
import os
import re
import subprocess
import sys
import types
import warnings

import pytest

from orvanta_core import settings
from orvanta_core.utils import debug_util, logger_util, plugin_util, warnings_util

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "src"))


def run_python(code, **env):
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("ORVANTA_")}
    full_env.update(PYTHONPATH=SRC, **env)
    return subprocess.run([sys.executable, "-c", code], env=full_env, check=True,
                          capture_output=True, text=True, timeout=120)


# -- settings --------------------------------------------------------------------

def test_settings_defaults_in_a_fresh_process(tmp_path):
    out = run_python("from orvanta_core import settings as s\n"
                     "print(s.RUN_ID); print(s.ORVANTA_HISTORIAN_MONIKER); print(s.ORVANTA_HISTORIAN_TOPIC)\n"
                     "print(s.ORVANTA_LOG_LEVEL, s.ORVANTA_SIM_CONNECT_TIMEOUT_S, s.ORVANTA_SIM_REQUEST_TIMEOUT_S)",
                     ).stdout.splitlines()
    assert re.fullmatch(r"run-\d{8}-\d{6}-[0-9a-f]{6}", out[0])
    assert out[1] == "file://" + os.path.abspath("telemetry")
    assert out[2:] == ["orvanta-training", "INFO 10.0 120.0"]


def test_settings_read_environment():
    out = run_python("from orvanta_core import settings as s\n"
                     "print(s.RUN_ID, s.ORVANTA_HISTORIAN_MONIKER, s.ORVANTA_LOG_LEVEL)",
                     ORVANTA_RUN_ID="run-x", ORVANTA_HISTORIAN_MONIKER="file:///tmp/t",
                     ORVANTA_LOG_LEVEL="debug").stdout.split()
    assert out == ["run-x", "file:///tmp/t", "DEBUG"]


# -- logger_util ------------------------------------------------------------------

def test_package_logger_gets_one_stderr_handler_and_propagates(caplog):
    log = logger_util.get_logger("orvanta_train.some.module")
    logger_util.get_logger("orvanta_train.other")
    pkg = logging.getLogger("orvanta_train")
    own = [h for h in pkg.handlers if isinstance(h, logger_util._StderrHandler)]
    assert len(own) == 1
    assert own[0].formatter._fmt == "%(asctime)s %(levelname)s %(name)s | %(message)s"
    assert pkg.level == logger_util.get_level() == logging.INFO
    assert log.propagate
    with caplog.at_level(logging.INFO):
        log.info("exact text")
    assert "exact text" in caplog.messages


def test_print_error_logs_type_message_and_own_traceback(caplog):
    log = logger_util.get_logger("orvanta_core.test_print_error")

    def fail():
        raise ValueError("bad value")

    try:
        fail()
    except ValueError as e:
        err = e
    with caplog.at_level(logging.ERROR):
        logger_util.print_error(log, err)
    rec = caplog.records[-1]
    assert rec.getMessage() == "ValueError: bad value"
    assert rec.exc_info[1] is err and "fail" in caplog.text


def test_handler_writes_to_current_stderr():
    out = run_python("from orvanta_core.utils import logger_util\n"
                     "logger_util.get_logger('orvanta_core.x').info('to stderr')")
    assert re.search(r"INFO orvanta_core\.x \| to stderr", out.stderr)


# -- warnings_util ------------------------------------------------------------------

def test_apply_is_idempotent_and_filters_dependency_noise():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings_util.apply()
        count = len(warnings.filters)
        warnings_util.apply()
        assert len(warnings.filters) == count
        warnings.warn_explicit("old api", DeprecationWarning, "x.py", 1, module="ray.rllib.core")
        warnings.warn_explicit("old api", DeprecationWarning, "x.py", 1, module="gymnasium")
        warnings.warn_explicit("Box bound precision lowered by casting to float32", UserWarning,
                               "x.py", 1, module="gymnasium.spaces.box")
        warnings.warn_explicit("mine", DeprecationWarning, "x.py", 1, module="rayleigh")
        warnings.warn_explicit("other", UserWarning, "x.py", 1, module="gymnasium.spaces.box")
    assert sorted(str(w.message) for w in caught) == ["mine", "other"]


# -- debug_util ------------------------------------------------------------------------

@pytest.mark.parametrize("installed, version, is_dev", [
    ({}, "Not installed", False),
    ({"orvanta": "1.2.0.dev3"}, "1.2.0.dev3", True),
    ({"orvanta": "1.2.0"}, "1.2.0", False),
    ({"orvanta-dev": "0.1"}, "Not installed", True),
])
def test_version_and_dev_flag(monkeypatch, installed, version, is_dev):
    from importlib import metadata

    def fake_version(name):
        if name in installed:
            return installed[name]
        raise metadata.PackageNotFoundError(name)

    monkeypatch.setattr(debug_util.metadata, "version", fake_version)
    assert debug_util.get_orvanta_version() == version
    assert debug_util.get_is_dev() is is_dev


# -- plugin_util ------------------------------------------------------------------------

def test_fake_deepcopy_makes_modules_survive_deepcopy():
    mod = types.ModuleType("orvanta_fake_plugin")
    with pytest.raises(TypeError):
        copy.deepcopy({"py_modules": [mod]})
    assert plugin_util.fake_deepcopy_module_with_override(mod) is mod
    plugin_util.fake_deepcopy_module_with_override(mod)  # idempotent
    runtime_env = {"py_modules": [mod, types.ModuleType("orvanta_other_plugin")]}
    plugin_util.fake_deepcopy_module_with_override(runtime_env["py_modules"][1])
    copied = copy.deepcopy(runtime_env)
    assert copied["py_modules"][0] is mod and copied["py_modules"][1] is runtime_env["py_modules"][1]
    with pytest.raises(TypeError):
        plugin_util.fake_deepcopy_module_with_override("orvanta_core")
