"""Trainer construction, the runtime environment shipped to Ray, and cluster
start-up per target. Ray itself is replaced by a journaling double here; the
Ray-backed runs are in test_trainer_ray.py."""
import copy
import logging
import os
import sys
import types
from collections import OrderedDict

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_trainer_support import GIB, FakeRay, Journal, lines, trainer_mod  # noqa: E402,F401

import orvanta_api  # noqa: E402
import orvanta_core  # noqa: E402
import orvanta_train  # noqa: E402
from orvanta_core.config import TrainerConfig, TrainerTargetEnum  # noqa: E402
from orvanta_core.utils import logger_util  # noqa: E402

SHIPPED = [orvanta_core, orvanta_train, orvanta_api]  # "orvanta" and "orvanta_cli" do not exist here


def make(trainer_mod, **config):
    return trainer_mod.Trainer(config)


# --- construction ------------------------------------------------------------------------

@pytest.mark.parametrize("config, got", [
    (None, "NoneType"),
    (OrderedDict(), "collections.OrderedDict"),
    (types.MappingProxyType({}), "mappingproxy"),
    ([("target", {})], "list"),
])
def test_constructor_refuses_anything_but_a_plain_dict(trainer_mod, config, got):
    with pytest.raises(TypeError) as err:
        trainer_mod.Trainer(config)
    assert str(err.value) == f"Argument 'config' has incorrect type (expected dict, got {got})"


def test_constructor_builds_the_configuration_and_holds_nothing_else(trainer_mod):
    default = trainer_mod.Trainer()
    assert isinstance(default.config, TrainerConfig) and default.config.target.type == TrainerTargetEnum.LOCAL
    assert (default.trainer, default.sim_mgr, default.arena_factory, default._is_initialized) == (None, None, None, False)

    docker = trainer_mod.Trainer({"target": {"type": "docker"}, "active_working_directory": "/tmp/x"})
    assert docker.config.target.type == TrainerTargetEnum.DOCKER
    assert docker.config.active_working_directory == "/tmp/x"
    assert isinstance(docker, orvanta_core.trainer.TrainerBase)


@pytest.mark.parametrize("call, message", [
    (lambda t: t.train(), "Trainer.train() missing 1 required positional argument: 'agent'"),
    (lambda t: t._init_sim_mgr(), "Trainer._init_sim_mgr() missing 1 required positional argument: 'config'"),
    (lambda t: t.init_cluster_normal(None, None, None),
     "Trainer.init_cluster_normal() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda t: t.init_cluster(modules=[]), "Trainer.init_cluster() got an unexpected keyword argument 'modules'"),
    (lambda t: t.close(now=True), "Trainer.close() got an unexpected keyword argument 'now'"),
    (lambda t: t._handle_signal_interrupt(2), "Trainer._handle_signal_interrupt() missing 1 required positional "
                                              "argument: 'frame'"),
])
def test_argument_errors_read_as_the_interpreter_writes_them(trainer_mod, call, message):
    with pytest.raises(TypeError) as err:
        call(trainer_mod.Trainer())
    assert str(err.value) == message


def test_operations_take_arguments_by_name_and_coroutines_stay_coroutines(trainer_mod):
    import inspect

    trainer = trainer_mod.Trainer(config={})
    mine = types.ModuleType("mine")
    assert trainer.init_cluster_gen_deps(trainer_custom_modules=[mine])[1][0] is mine
    for name in ("init_cluster", "_package", "_train_execute", "_train", "_create_executable_agent", "_close"):
        assert inspect.iscoroutinefunction(getattr(trainer, name)), name
    assert str(inspect.signature(trainer_mod.Trainer._train)) == "(self, agent, train_cycles=100)"


# --- runtime environment: init_cluster_gen_deps ---------------------------------------------

class FakeDebugUtil:
    def __init__(self, version, is_dev):
        self.version, self.is_dev, self.calls = version, is_dev, []

    def get_orvanta_version(self):
        self.calls.append("version")
        return self.version

    def get_is_dev(self):
        self.calls.append("is_dev")
        return self.is_dev


PIP_A = {"type": "pip", "url": "numpy<2"}
PIP_B = {"type": "pip", "url": "scipy==1.11"}
DEV_WARNING = "Orvanta is not installed, adding the latest development version as we couldn't infer the version"
REL_WARNING = "Orvanta is not installed, adding the latest version as we couldn't infer the version"


@pytest.mark.parametrize("deps, version, is_dev, pip, warning", [
    ([PIP_A, PIP_B], "1.2.3", False, ["numpy<2", "scipy==1.11", "orvanta==1.2.3"], None),
    (None, "1.3.0.dev1", True, ["orvanta-dev==1.3.0.dev1"], None),
    ([], "Not installed", True, ["orvanta-dev"], DEV_WARNING),
    ([PIP_A], "Not installed", 0, ["numpy<2", "orvanta"], REL_WARNING),
])
def test_kubernetes_hand_over_pins_the_sdk_and_ships_only_custom_modules(
        trainer_mod, monkeypatch, caplog, deps, version, is_dev, pip, warning):
    target = "kubernetes"
    debug = FakeDebugUtil(version, is_dev)
    monkeypatch.setattr(trainer_mod, "debug_util", debug)
    custom = (types.ModuleType("team_pkg"), types.ModuleType("more_pkg"))
    trainer = make(trainer_mod, target={"type": target}, trainer={"dependencies": deps})
    with caplog.at_level(logging.INFO):
        result = trainer.init_cluster_gen_deps(custom)
    assert result == (pip, list(custom))  # the tuple's entries come first, in order
    assert debug.calls == ["version", "is_dev"]
    assert lines(caplog) == ([warning] if warning else [])


@pytest.mark.parametrize("target", ["local", "docker", "kubernetes_job", "orvanta"])
def test_other_targets_ship_the_importable_platform_packages(trainer_mod, monkeypatch, caplog, target):
    debug = FakeDebugUtil("1.0", False)
    monkeypatch.setattr(trainer_mod, "debug_util", debug)
    mine = types.ModuleType("mine")
    trainer = make(trainer_mod, target={"type": target}, trainer={"dependencies": [PIP_B]})
    with caplog.at_level(logging.DEBUG):
        assert trainer.init_cluster_gen_deps([mine]) == (["scipy==1.11"], [mine, *SHIPPED])
        assert trainer.init_cluster_gen_deps() == (["scipy==1.11"], SHIPPED)
    assert debug.calls == [] and lines(caplog) == []


def test_package_import_failures_are_skipped_but_interrupts_are_not(trainer_mod, monkeypatch):
    real = trainer_mod.importlib.import_module
    failures = {"orvanta": RuntimeError("broken while loading"), "orvanta_cli": ModuleNotFoundError("orvanta_cli")}
    monkeypatch.setattr(trainer_mod, "importlib", types.SimpleNamespace(
        import_module=lambda name: (_ for _ in ()).throw(failures[name]) if name in failures else real(name)))
    trainer = make(trainer_mod)
    assert trainer.init_cluster_gen_deps() == ([], SHIPPED)

    failures["orvanta_train"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        trainer.init_cluster_gen_deps()


def test_no_configuration_ships_nothing(trainer_mod, monkeypatch):
    trainer = make(trainer_mod)
    trainer.config = None
    assert trainer.init_cluster_gen_deps([types.ModuleType("x")]) == ([], [])


def test_a_dependency_that_is_not_pip_is_refused(trainer_mod):
    trainer = make(trainer_mod, trainer={"dependencies": [PIP_A, {"type": "wheel", "url": "pkg.whl"}]})
    with pytest.raises(Exception) as err:
        trainer.init_cluster_gen_deps()
    assert type(err.value) is Exception and str(err.value) == "Unknown dependency type='wheel'!"


# --- cluster start-up ----------------------------------------------------------------------------

@pytest.fixture
def cluster(trainer_mod, monkeypatch):
    """A journaling Ray, model catalog and module copy guard in the trainer module."""
    journal = Journal()
    ray = FakeRay(journal, initialized=False)
    registered = []
    monkeypatch.setattr(trainer_mod, "ray", ray)
    monkeypatch.setattr(trainer_mod, "ModelCatalog", types.SimpleNamespace(
        register_custom_model=lambda *a, **k: (journal.add("register"), registered.append((a, k)))))
    real_guard = trainer_mod.fake_deepcopy_module_with_override

    def guard(module):
        journal.add("guard", module.__name__)
        return real_guard(module)

    monkeypatch.setattr(trainer_mod, "fake_deepcopy_module_with_override", guard)
    return types.SimpleNamespace(journal=journal, ray=ray, registered=registered)


def start(trainer, *args, **kwargs):
    from orvanta_core.utils.async_util import async_to_sync

    return async_to_sync(trainer.init_cluster)(*args, **kwargs)


# A Ray started by the trainer sets its job's environment up when the first
# worker needs it, once the runtime environment agent listens.
LATE_SETUP = {"eager_install": False}

@pytest.mark.parametrize("target", ["local", "docker"])
def test_local_and_docker_start_ray_with_the_runtime_environment(trainer_mod, cluster, caplog, target):
    trainer = make(trainer_mod, target={"type": target})
    with caplog.at_level(logging.INFO):
        assert start(trainer) is None

    assert lines(caplog) == [
        "Cluster: Initializing...",
        f"- Target: '{target}'",
        "- Loading Modules: ['orvanta_core', 'orvanta_train', 'orvanta_api']",
        "- Loading Dependencies: '[]'",
        "- Resources: (CPU: 2.0, GPU: 0, Memory: 16.0, Nodes: 1)",
        "Cluster: Initialized",
    ]
    (kwargs,) = cluster.ray.init_kwargs
    # a Ray of our own, listening on loopback only
    assert kwargs == {"address": "local", "_node_ip_address": "127.0.0.1", "logging_level": logger_util.get_level(),
                      "log_to_driver": True, "ignore_reinit_error": True,
                      "runtime_env": {"py_modules": SHIPPED, "pip": None, "config": LATE_SETUP}}
    assert list(kwargs["runtime_env"]) == ["py_modules", "pip", "config"]
    # Every shipped module survives a deep copy of the runtime environment, and
    # was guarded before Ray started.
    assert copy.deepcopy(kwargs["runtime_env"])["py_modules"][1] is orvanta_train
    assert cluster.journal == [("guard", "orvanta_core"), ("guard", "orvanta_train"), ("guard", "orvanta_api"),
                               "ray.init", "register"]
    assert cluster.registered == [(("orvanta_action_masking_model", trainer_mod.TorchActionMask), {})]


@pytest.mark.parametrize("url, shown", [
    ("git+https://alice:s3cr3t@git.example.com/team/pkg.git@v1", "git+https://***@git.example.com/team/pkg.git@v1"),
    ("https://ghp_tokenvalue@example.com/p.whl", "https://***@example.com/p.whl"),
    ("pkg @ https://u:p%40ss@host/pkg.tar.gz", "pkg @ https://***@host/pkg.tar.gz"),
    ("no-such-dist<2", "no-such-dist<2"),
])
def test_requirement_credentials_never_reach_the_log(trainer_mod, cluster, caplog, url, shown):
    trainer = make(trainer_mod, trainer={"dependencies": [{"type": "pip", "url": url}]})
    with caplog.at_level(logging.DEBUG):
        start(trainer, None, [url])
    assert f"- Loading Dependencies: '{[shown, shown]}'" in lines(caplog)
    if shown != url:
        assert not any(url.split("://")[1].split("@")[0] in r.getMessage() for r in caplog.records)
    # Ray gets them whole
    assert cluster.ray.init_kwargs[0]["runtime_env"]["pip"] == [url, url]


def test_custom_modules_and_requirements_follow_the_generated_ones(trainer_mod, cluster, caplog):
    trainer = make(trainer_mod, trainer={"dependencies": [{"type": "pip", "url": "numpy>=9"}]})
    mine = types.ModuleType("my_pkg")
    with caplog.at_level(logging.INFO):
        start(trainer, [mine], ["extra==1", "other"])
    assert lines(caplog)[2:4] == [
        "- Loading Modules: ['my_pkg', 'orvanta_core', 'orvanta_train', 'orvanta_api']",
        "- Loading Dependencies: '['numpy>=9', 'extra==1', 'other']'",
    ]
    assert cluster.ray.init_kwargs[0]["runtime_env"] == {"py_modules": [mine, *SHIPPED],
                                                        "pip": ["numpy>=9", "extra==1", "other"],
                                                        "config": LATE_SETUP}


@pytest.mark.parametrize("requirement, installed", [
    ("numpy<2", True),
    ("numpy>=2", False),
    ("NumPy == 1.26.*", True),                       # names and versions as pip reads them
    ("ray[rllib]==2.10.0", True),                    # the extra's own requirements are met too
    ("ray[rllib]==2.11.0", False),
    ("not-a-distribution-here", False),
    ("foo; python_version < '3'", True),             # not for this interpreter: pip skips it too
    ("pkg @ https://example.invalid/pkg.whl", False),  # URLs and VCS links are always shipped
    ("git+https://example.invalid/pkg.git", False),
])
def test_requirements_the_environment_meets_are_not_shipped(trainer_mod, cluster, caplog, requirement, installed):
    # Ray builds a pip environment for any "pip" entry (virtualenv and an index);
    # what the workers already import needs none.
    trainer = make(trainer_mod, trainer={"dependencies": [{"type": "pip", "url": "numpy>=9"}]})
    with caplog.at_level(logging.INFO):
        start(trainer, None, [requirement])
    shipped = ["numpy>=9"] + ([] if installed else [requirement])
    assert cluster.ray.init_kwargs[0]["runtime_env"]["pip"] == shipped
    assert lines(caplog)[3] == f"- Loading Dependencies: '{shipped!r}'"
    dropped = [line for line in lines(caplog) if line.startswith("- Already installed")]
    assert dropped == ([f"- Already installed, not shipped: {[requirement]!r}"] if installed else [])


# --- the simulator's package ---------------------------------------------------------------

@pytest.fixture
def user_code(tmp_path, monkeypatch):
    """A package and a single-file module of the user's own, importable here."""
    (tmp_path / "simpkg_u" / "inner").mkdir(parents=True)
    (tmp_path / "simpkg_u" / "__init__.py").write_text("")
    (tmp_path / "simpkg_u" / "inner" / "__init__.py").write_text("class Sim: pass\n")
    (tmp_path / "simfile_u.py").write_text("class Sim: pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield
    for name in [n for n in sys.modules if n.split(".")[0] in ("simpkg_u", "simfile_u")]:
        del sys.modules[name]


SINGLE_FILE = ("Simulator module 'simfile_u' is a single file, which Ray cannot ship: make it a package "
               "(a directory with __init__.py) or install it on every node")


@pytest.mark.parametrize("simulator, shipped, warning", [
    ("simpkg_u.inner:Sim", "simpkg_u", None),
    ("simpkg_u:Sim", "simpkg_u", None),
    ("simfile_u:Sim", None, SINGLE_FILE),
    ("orvanta_core.sim.toy:GridReach", None, None),               # travels with the package
    ("gym:CartPole-v1", None, None),
    ("gymnasium.envs.classic_control:CartPoleEnv", None, None),   # installed on every node
    ("missing_pkg_u.sims:Sim", None, None),                       # left to the nodes
])
@pytest.mark.parametrize("target", ["local", "kubernetes_job"])
def test_the_simulators_package_travels_unless_the_nodes_have_it(
        trainer_mod, user_code, caplog, simulator, shipped, warning, target):
    trainer = make(trainer_mod, target={"type": target}, env={"simulator": simulator})
    with caplog.at_level(logging.INFO):
        _, modules = trainer.init_cluster_gen_deps()
    assert [m.__name__ for m in modules] == ["orvanta_core", "orvanta_train", "orvanta_api"] + (
        [shipped] if shipped else [])
    assert lines(caplog, logging.WARNING) == ([warning] if warning else [])


def test_a_simulator_package_given_as_custom_module_travels_once(trainer_mod, user_code):
    import simpkg_u

    trainer = make(trainer_mod, env={"simulator": "simpkg_u.inner:Sim"})
    assert trainer.init_cluster_gen_deps([simpkg_u])[1] == [simpkg_u, *SHIPPED]


def test_empty_lists_are_never_handed_to_ray(trainer_mod, cluster, monkeypatch, caplog):
    trainer = make(trainer_mod)
    monkeypatch.setattr(trainer, "init_cluster_gen_deps", lambda mods=None: ([], []), raising=False)
    with caplog.at_level(logging.INFO):
        start(trainer, None, [])
    assert lines(caplog)[2:4] == ["- Loading Modules: []", "- Loading Dependencies: '[]'"]
    assert cluster.ray.init_kwargs[0]["runtime_env"] == {"py_modules": None, "pip": None}


# --- a Ray started before the trainer -------------------------------------------------------------

class RunningRay(FakeRay):
    """A Ray already up in the driver whose job shipped `job_env`; `head`: this
    process started it. Its nodes are never asked: every module is in the job."""

    def __init__(self, journal, job_env, head):
        super().__init__(journal, initialized=True)
        self.job_env = job_env
        self._private = types.SimpleNamespace(worker=types.SimpleNamespace(
            _global_node=types.SimpleNamespace(head=head)))

    def get_runtime_context(self):
        return types.SimpleNamespace(runtime_env=self.job_env, gcs_address="10.1.2.3:6379", namespace="team-b")

    def remote(self, *args, **kwargs):
        pytest.fail("nodes probed although the job ships every module")


def shipped_uris():
    from ray._private.runtime_env.packaging import get_uri_for_directory

    return [get_uri_for_directory(m.__path__[0]) for m in SHIPPED]


MISSING = "not-a-distribution-here==1"


@pytest.mark.parametrize("job_pip, head, outcome", [
    (None, True, "refused"),
    (["other==2"], True, "refused"),
    ({"packages": [MISSING], "pip_check": False}, True, "kept"),  # the form Ray normalises to
    ([MISSING], True, "kept"),
    (None, False, "joined again"),
])
def test_a_ray_already_up_keeps_its_job_only_when_it_has_what_the_trainer_ships(
        trainer_mod, cluster, monkeypatch, caplog, job_pip, head, outcome):
    running = RunningRay(cluster.journal, {"py_modules": shipped_uris(), "pip": job_pip}, head)
    monkeypatch.setattr(trainer_mod, "ray", running)
    trainer = make(trainer_mod)
    if outcome == "refused":
        with pytest.raises(Exception) as err:
            start(trainer, None, [MISSING])
        assert str(err.value) == (
            f"Ray was started before the trainer without what its workers need: ['{MISSING}'] (they would fail "
            "with ModuleNotFoundError, or run other copies). Start Ray with the trainer's runtime environment: "
            f"ray.init(<your arguments>, runtime_env={{'py_modules': {[m.__path__[0] for m in SHIPPED]!r}, "
            f"'pip': ['{MISSING}']}}), or let the trainer start Ray")
        assert "ray.init" not in cluster.journal
        return
    with caplog.at_level(logging.INFO):
        start(trainer, None, [MISSING])
    env = {"py_modules": SHIPPED, "pip": [MISSING]}
    normal = {"address": "local", "_node_ip_address": "127.0.0.1", "logging_level": logger_util.get_level(),
              "log_to_driver": True, "ignore_reinit_error": True, "runtime_env": dict(env, config=LATE_SETUP)}
    if outcome == "kept":
        assert running.init_kwargs == [normal] and "ray.shutdown" not in cluster.journal
    else:
        assert cluster.journal[-4:] == ["ray.shutdown", "ray.init", "ray.init", "register"]
        assert running.init_kwargs == [
            {"address": "10.1.2.3:6379", "namespace": "team-b", "logging_level": logger_util.get_level(),
             "log_to_driver": True, "runtime_env": env}, normal]
        assert lines(caplog, logging.WARNING) == [
            f"Ray was joined before the trainer without what its workers need (['{MISSING}']); joining its "
            "cluster at 10.1.2.3:6379 again with them"]


@pytest.mark.parametrize("head", [True, False])
def test_a_ray_already_up_is_told_of_requirements_without_their_credentials(
        trainer_mod, cluster, monkeypatch, caplog, head):
    running = RunningRay(cluster.journal, {"py_modules": shipped_uris(), "pip": None}, head)
    monkeypatch.setattr(trainer_mod, "ray", running)
    secret = "https://bob:hunter2@pkgs.example.com/p-1.0.whl"
    with caplog.at_level(logging.DEBUG):
        try:
            start(make(trainer_mod), None, [secret])
        except Exception as err:  # a Ray this script started: refused, with what to do
            assert head and "https://***@pkgs.example.com/p-1.0.whl" in str(err) and "hunter2" not in str(err)
        else:
            assert not head  # a joined cluster: joined again
    assert not any("hunter2" in r.getMessage() for r in caplog.records)
    assert all(kw["runtime_env"]["pip"] == [secret] for kw in running.init_kwargs)  # Ray gets it whole


@pytest.mark.parametrize("resources, nodes, expected", [
    ({"CPU": 8.0, "memory": 16 * GIB}, 1, "(CPU: 8.0, GPU: 0, Memory: 16.0, Nodes: 1)"),
    ({"CPU": 2.0, "GPU": 1.0, "memory": GIB - 1}, 3, "(CPU: 2.0, GPU: 1.0, Memory: 0.99, Nodes: 3)"),
    ({"CPU": 4.0, "memory": 15.539 * GIB}, 2, "(CPU: 4.0, GPU: 0, Memory: 15.53, Nodes: 2)"),  # truncated
    ({"CPU": 1, "memory": 0}, 1, "(CPU: 1, GPU: 0, Memory: 0.0, Nodes: 1)"),
])
def test_resource_line(trainer_mod, cluster, caplog, resources, nodes, expected):
    cluster.ray.resources, cluster.ray.node_count = resources, nodes
    with caplog.at_level(logging.INFO):
        start(make(trainer_mod))
    assert lines(caplog)[-2:] == ["- Resources: " + expected, "Cluster: Initialized"]


def test_a_resource_mapping_without_memory_fails_after_ray_started(trainer_mod, cluster, caplog):
    cluster.ray.resources = {"CPU": 2.0}
    with caplog.at_level(logging.INFO), pytest.raises(KeyError):
        start(make(trainer_mod))
    assert cluster.journal[-2:] == ["ray.init", "register"]
    assert "Cluster: Initialized" not in lines(caplog)


@pytest.mark.parametrize("target", ["kubernetes", "orvanta"])
def test_targets_whose_ray_is_not_ours_change_nothing(trainer_mod, cluster, caplog, target):
    with caplog.at_level(logging.INFO):
        start(make(trainer_mod, target={"type": target}))
    assert lines(caplog) == ["Cluster: Initializing..."]
    assert cluster.journal == []


def test_unknown_target_is_refused_before_ray_is_touched(trainer_mod, cluster, caplog):
    trainer = make(trainer_mod)
    trainer.config.target.type = "mars"
    with caplog.at_level(logging.INFO), pytest.raises(Exception) as err:
        start(trainer)
    assert type(err.value) is Exception and str(err.value) == "Unknown target type='mars'!"
    assert lines(caplog) == ["Cluster: Initializing..."] and cluster.journal == []


def test_a_module_without_a_name_stops_start_up_before_logging_or_ray(trainer_mod, cluster, caplog):
    with caplog.at_level(logging.INFO), pytest.raises(AttributeError):
        start(make(trainer_mod), [object()])
    assert lines(caplog) == ["Cluster: Initializing..."] and cluster.journal == []


def test_kubernetes_job_joins_the_configured_cluster_with_the_package_as_modules(
        trainer_mod, cluster, monkeypatch, caplog):
    # The nodes need no package index: the SDK is shipped, never pip-installed.
    monkeypatch.setattr(trainer_mod, "debug_util", FakeDebugUtil("2.0.1", False))
    trainer = make(trainer_mod, target={"type": "kubernetes_job", "kubernetes_job": {"namespace": "team-a"}},
                   trainer={"ray": {"address": "10.0.0.5:6379"}})
    mine = types.ModuleType("job_pkg")
    with caplog.at_level(logging.INFO):
        start(trainer, [mine])
    assert lines(caplog)[:4] == [
        "Cluster: Initializing...",
        "    - Target: 'kubernetes_job'",
        "    - Loading Modules: ['job_pkg', 'orvanta_core', 'orvanta_train', 'orvanta_api']",
        "    - Loading Dependencies: '[]'",
    ]
    (kwargs,) = cluster.ray.init_kwargs
    assert kwargs == {"address": "10.0.0.5:6379", "namespace": "team-a", "logging_level": logger_util.get_level(),
                      "log_to_driver": True, "runtime_env": {"py_modules": [mine, *SHIPPED], "pip": None}}
    assert cluster.journal[-2:] == ["ray.init", "register"]


def test_joining_a_kubernetes_cluster_outside_a_job_is_refused_at_once(trainer_mod, cluster, monkeypatch, caplog):
    trainer = make(trainer_mod)
    monkeypatch.setattr(trainer, "init_cluster_gen_deps", lambda *a: pytest.fail("deps generated"), raising=False)
    with caplog.at_level(logging.DEBUG), pytest.raises(Exception) as err:
        trainer.init_cluster_kubernetes()
    assert str(err.value) == "Kubernetes target can only be initialized in Kubernetes Job mode"
    assert lines(caplog) == [] and cluster.journal == []


def test_real_model_registration(trainer_mod, monkeypatch):
    from ray.rllib.models import ModelCatalog
    from ray.tune.registry import RLLIB_MODEL, _global_registry

    monkeypatch.setattr(trainer_mod, "ray", FakeRay(Journal(), initialized=False))
    start(make(trainer_mod))
    assert _global_registry.get(RLLIB_MODEL, "orvanta_action_masking_model") is trainer_mod.TorchActionMask
    assert trainer_mod.ModelCatalog is ModelCatalog


# --- simulator manager and environment factory -----------------------------------------------------

def test_sim_manager_is_created_from_the_given_configuration(trainer_mod, monkeypatch):
    made = []
    monkeypatch.setattr(trainer_mod, "SimMgrActor", types.SimpleNamespace(
        create_actor=lambda config: made.append(config) or "handle"))
    trainer = make(trainer_mod)
    other = TrainerConfig()
    assert trainer._init_sim_mgr(other) == "handle" and made[0] is other


def test_environment_factory_registers_orvanta_with_the_run_id(trainer_mod):
    from ray.tune.registry import ENV_CREATOR, _global_registry

    from orvanta_core import settings
    from orvanta_train.env.arena_factory import EnvMgr

    handle = object()
    factory = make(trainer_mod)._init_arena_factory(handle)
    assert type(factory) is EnvMgr
    assert factory.run_id == settings.RUN_ID and factory.arena_pool is handle
    assert _global_registry.contains(ENV_CREATOR, "orvanta")


@pytest.mark.parametrize("raised, seen", [
    ("KeyboardInterrupt", "KeyboardInterrupt"),
    ("SystemExit(15)", "SystemExit 15"),
    ("RuntimeError('no display')", "ImportError initialization failed"),
])
def test_an_interrupt_while_the_module_loads_is_raised_as_it_is(raised, seen):
    """Ctrl-C during `import` of the trainer (its imports of Ray and RLlib take
    seconds) is the interrupt, not "ImportError: initialization failed"."""
    import subprocess
    import textwrap

    src = os.path.dirname(os.path.dirname(orvanta_train.__file__))  # the package under test
    script = textwrap.dedent(f"""
        import sys, types
        sys.path.insert(0, {src!r})
        import orvanta_core.utils
        fake = types.ModuleType("orvanta_core.utils.warnings_util")
        def apply():
            raise {raised}
        fake.apply = apply
        sys.modules["orvanta_core.utils.warnings_util"] = fake
        try:
            import orvanta_train.trainer.trainer
        except BaseException as err:
            print(type(err).__name__, err)
    """)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == seen, done.stderr[-3000:]
