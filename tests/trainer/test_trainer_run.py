"""The training run: Kubernetes hand-over, start-up, the pre-check, job statuses,
skill-by-skill training with its telemetry and simulator clean-up, and
post-processing. Start-up, skill trainers and simulators are doubles here;
test_trainer_ray.py runs the real thing."""
import logging
import os
import sys
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_trainer_support import (  # noqa: E402,F401
    FakeEnvFactory,
    FakeRay,
    FakeSimMgr,
    FakeSkillTrainer,
    Journal,
    JournaledAgent,
    capture_all,
    lines,
    status_file,
    statuses,
    trainer_mod,
)

from orvanta_core.agent import Agent, Sensor, Skill, SkillSelector, SkillTeacher  # noqa: E402
from orvanta_core.telemetry import telemetry_historian  # noqa: E402

HALT = "An error occurred during training, halting..."
PRECHECK_OK = ["    - Implementation: OK", "Train - PreChecks: OK"]
PRECHECK_EVENTS = ("env", "validate", "close", "stop")


def validating(*names):
    return [f"    - Validating the environment of '{n}'..." for n in names]


def training_part(journal):
    """The journal after the pre-check."""
    last = max(i for i, e in enumerate(journal) if e[0] in PRECHECK_EVENTS)
    return journal[last + 1:]


@pytest.fixture
def run(trainer_mod, monkeypatch, tmp_path):
    """A Trainer whose start-up, pre-check, skill trainers and post-processing
    are journaled doubles. `run.make(target)` builds it."""
    journal = Journal()
    state = types.SimpleNamespace(journal=journal, verdict=(True, []), verdicts={}, train_errors={}, stop_error=None,
                                  post_error=None, trainers=[], factory=FakeEnvFactory(journal))

    async def validate_env(env):
        name = env.skill.get_name()
        journal.add("validate", name)
        verdict = state.verdicts.get(name, state.verdict)
        if isinstance(verdict, BaseException):
            raise verdict
        return verdict

    def make_tutor(agent, skill, config):
        journal.add("make_tutor", skill.get_name())
        t = FakeSkillTrainer(journal, skill, train_error=state.train_errors.get(skill.get_name()))
        state.trainers.append(t)
        return t

    monkeypatch.setattr(trainer_mod, "validate_env", validate_env)
    monkeypatch.setattr(trainer_mod, "make_tutor", make_tutor)
    # No Ray behind these runs, also when an earlier test of this process left
    # one running (nor may closing a trainer here shut that one down).
    state.ray = FakeRay(journal, initialized=False)
    monkeypatch.setattr(trainer_mod, "ray", state.ray)
    real_sink = telemetry_historian.sink
    monkeypatch.setattr(telemetry_historian, "sink", lambda **kw: (journal.add("sink", kw["data"]["name"]),
                                                                    real_sink(**kw)))

    class Trainer(trainer_mod.Trainer):
        async def init(self, agent, train_cycles):
            journal.add("init", train_cycles)
            self.sim_mgr = FakeSimMgr(journal, state.stop_error)
            self.arena_factory = state.factory
            self._is_initialized = True

        def postprocess(self, agent, postprocess_config):
            journal.add("postprocess", postprocess_config)
            if state.post_error is not None:
                raise state.post_error

    def make(target="local"):
        return Trainer({"target": {"type": target}, "active_working_directory": str(tmp_path)})

    state.make = make
    return state


def test_a_full_run_trains_every_skill_in_order_then_post_processes(run, caplog, status_file):
    capture_all(caplog)
    journal = run.journal
    agent = JournaledAgent(journal, [["alpha", "beta"], ["gamma"]])
    trainer = run.make()

    assert trainer.train(agent, 7) is None

    # every skill's batch is checked before anything starts
    assert journal[:4] == [("resolve", "alpha"), ("resolve", "beta"), ("resolve", "gamma"), ("init", 7)]
    # every skill's environment is validated and released before any training
    before = journal[4:journal.index(("make_tutor", "alpha")) - 1]
    assert before == [event for name in ("alpha", "beta", "gamma") for event in (
        ("resolve", name), ("env", name), ("validate", name), ("close", name), ("stop", f"sim-{name}"))]
    (context,) = {id(c): c for c in run.factory.contexts[:1]}.values()
    entry = context["orvanta"]
    assert entry["validate_env"] is True and entry["agent"] is agent and entry["trainer"] is trainer.config
    assert training_part(journal) == [
        ("resolve", "alpha"), ("make_tutor", "alpha"), ("train", "alpha", 7), ("sink", "alpha"),
        "stop_all", "stop_all done",
        ("resolve", "beta"), ("make_tutor", "beta"), ("train", "beta", 7), ("sink", "beta"),
        "stop_all", "stop_all done",
        ("resolve", "gamma"), ("make_tutor", "gamma"), ("train", "gamma", 7), ("sink", "gamma"),
        "stop_all", "stop_all done",
        ("postprocess", trainer.config.post_processing),
    ]
    assert lines(caplog) == validating("alpha", "beta", "gamma") + PRECHECK_OK + [
        "Training the agent...",
        "Training batch: alpha, beta",
        "[Skill][alpha] Initializing Training for Skill",
        "[Skill][beta] Initializing Training for Skill",
        "Training batch: gamma",
        "[Skill][gamma] Initializing Training for Skill",
        "Training Done, Cleaning up resources...",
    ]
    assert [m for m in caplog.messages if "Start Training" in m] == ["==== Start Training ===="]
    assert trainer.trainer is None
    # A local run never talks to the controller service.
    assert statuses(status_file) == []

    telemetry_historian.flush()
    records = [r for r in telemetry_historian.read_records(telemetry_historian.path)
               if r["category_sub"] == "skill-training"][-3:]
    assert [(r["category"], r["data"]) for r in records] == [
        ("agent", {"name": n, "type": "orvanta_core.agent.Skill", "is_done": True}) for n in ("alpha", "beta", "gamma")]


def test_the_skill_record_carries_the_class_itself(run, trainer_mod, monkeypatch):
    sent = []
    monkeypatch.setattr(telemetry_historian, "sink", lambda **kw: sent.append(kw))
    selector = SkillSelector("balance", children=["x"], impl=SkillTeacher)
    agent = JournaledAgent(run.journal, [["balance"]], nodes={"balance": selector})
    run.make().train(agent)
    assert sent == [{"category": "agent", "category_sub": "skill-training",
                     "data": {"name": "balance", "type": SkillSelector, "is_done": True}}]
    assert ("train", "balance", 100) in run.journal  # the default cycle count


@pytest.mark.parametrize("children, warned", [(["walk"], True), (["walk", "run"], False)])
def test_the_pre_check_warns_of_a_selector_with_one_child(run, caplog, children, warned):
    capture_all(caplog)
    nodes = [Skill(name, teacher=SkillTeacher) for name in children]
    selector = SkillSelector("pick", children=children, impl=SkillTeacher)
    run.make().train(Agent("walker", sensors=[Sensor("x")], nodes=[*nodes, selector], top_skill="pick"), 1)
    said = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and "one child" in r.getMessage()]
    assert said == (["SkillSelector 'pick' has one child ('walk'): every decision picks it, so the selector learns "
                     "nothing. Give it two or more children, or put 'walk' in its place."] if warned else [])


def test_kubernetes_job_reports_started_before_training_and_done_after_post_processing(
        run, monkeypatch, status_file):
    from orvanta_api.controller import ControllerService

    original = ControllerService.send_status
    services = []

    async def send_status(self, status):
        services.append(self)
        run.journal.add("status", str(status))
        await original(self, status)

    monkeypatch.setattr(ControllerService, "send_status", send_status)
    trainer = run.make("kubernetes_job")
    trainer.train(JournaledAgent(run.journal, [["alpha"]]), 2)
    events = [e if isinstance(e, str) or e[0] == "status" else e[0] for e in run.journal]
    assert events == ["resolve", "init", "resolve", *PRECHECK_EVENTS, ("status", "started"), "resolve", "make_tutor", "train", "sink",
                      "stop_all", "stop_all done", "postprocess", ("status", "done")]
    assert statuses(status_file) == ["started", "done"]
    assert services[0] is not services[1]  # a new service object per report


def test_hand_over_to_kubernetes_starts_nothing(run, caplog, status_file, tmp_path):
    capture_all(caplog)
    trainer = run.make("kubernetes")
    assert trainer.train(JournaledAgent(run.journal, [["alpha"]]), 3) is None
    assert lines(caplog) == [
        "Job was submitted on Kubernetes, stopping the local trainer and handing over to the Kubernetes "
        "controller. Check the `kubectl` output for more information."]
    # only the batch check, before the hand-over
    assert run.journal == [("resolve", "alpha")] and statuses(status_file) == []
    assert (tmp_path / "job-submission.json").exists()  # what the SDK base did


@pytest.mark.parametrize("target", ["local", "kubernetes"])
def test_a_skill_that_contains_itself_is_refused_before_anything_starts(run, status_file, tmp_path, target):
    loop = SkillSelector("loop", children=["walk", "loop"], impl=SkillTeacher)
    agent = Agent("looper", sensors=[Sensor("x")], nodes=[loop, Skill("walk", teacher=SkillTeacher)],
                  top_skill="loop")
    trainer = run.make(target)
    with pytest.raises(ValueError, match=r"^Agent 'looper': skill 'loop' contains itself: loop -> loop$"):
        trainer.train(agent, 3)
    assert run.journal == [] and statuses(status_file) == []
    assert not (tmp_path / "job-submission.json").exists()  # not handed over either


@pytest.mark.parametrize("target", ["local", "kubernetes"])
def test_an_unknown_node_in_the_training_order_is_named_before_anything_starts(run, status_file, tmp_path, target):
    agent = Agent("walker", sensors=[Sensor("x")], nodes=[Skill("walk", teacher=SkillTeacher)], top_skill="walk",
                  training_order=[["wlak"]])
    with pytest.raises(ValueError, match=r"^Agent 'walker': 'training_order' names 'wlak', which is not a node of "
                                         r"the agent \(its nodes: \['walk'\]\)$"):
        run.make(target).train(agent, 3)
    assert run.journal == [] and statuses(status_file) == []


@pytest.mark.parametrize("target", ["local", "kubernetes"])
def test_names_that_cannot_be_checkpoint_paths_stop_the_run_before_anything_starts(run, tmp_path, target):
    bad = Skill("left/right", teacher=SkillTeacher, checkpoint_directory=tmp_path / "ck")
    agent = Agent("walker", sensors=[Sensor("x")], nodes=[bad], top_skill="left/right")
    with pytest.raises(ValueError, match="name 'left/right' of Skill cannot name a checkpoint directory"):
        run.make(target).train(agent, 3)
    assert run.journal == [] and not (tmp_path / "job-submission.json").exists()


@pytest.mark.parametrize("errors", [[ValueError("Type Mismatch, a"), ValueError("Shape Mismatch, b")], []])
def test_failed_pre_check_logs_raises_and_trains_nothing(run, trainer_mod, caplog, status_file, errors):
    capture_all(caplog)
    run.verdicts["beta"] = (False, errors)
    trainer = run.make("kubernetes_job")
    with pytest.raises(trainer_mod.EnvValidationError) as err:
        trainer.train(JournaledAgent(run.journal, [["alpha", "beta"], ["gamma"]]))
    assert isinstance(err.value, ValueError) and err.value.errors == errors
    assert str(err.value).startswith(f"Environment validation failed for beta ({len(errors)} error(s))")
    assert all(f"\n- {e}" in str(err.value) for e in errors)
    assert lines(caplog) == validating("alpha", "beta") + ["    - Implementation: NOK"] + [
        "- [beta] " + str(e) for e in errors] + validating("gamma")
    assert [r.levelname for r in caplog.records if r.getMessage().startswith("- ")] == ["ERROR"] * len(errors)
    # every environment is released; no skill is trained and the job is not reported started
    assert [e[1] for e in run.journal if e[0] == "close"] == ["alpha", "beta", "gamma"]
    assert not any(e[0] in ("make_tutor", "postprocess") for e in run.journal)
    assert statuses(status_file) == [] and trainer.trainer is None


def test_errors_of_several_skills_are_raised_together(run, trainer_mod):
    run.verdicts = {"alpha": (False, [ValueError("a1")]), "gamma": (False, [ValueError("g1"), ValueError("g2")])}
    with pytest.raises(trainer_mod.EnvValidationError) as err:
        run.make().train(JournaledAgent(run.journal, [["alpha", "beta"], ["gamma"]]))
    assert [str(e) for e in err.value.errors] == ["a1", "g1", "g2"]
    assert str(err.value).startswith("Environment validation failed for alpha, gamma (3 error(s))")


@pytest.mark.parametrize("fault", ["create", "validate"])
def test_an_environment_that_cannot_be_validated_stops_the_run(run, caplog, fault):
    capture_all(caplog)
    boom = RuntimeError("cannot start simulator 'x:Y': ModuleNotFoundError: No module named 'x'")
    if fault == "create":
        run.factory.create_error = boom
    else:
        run.verdicts["alpha"] = boom
    with pytest.raises(RuntimeError) as err:
        run.make().train(JournaledAgent(run.journal, [["alpha", "beta"]]))
    assert err.value is boom
    assert lines(caplog)[-2:] == ["    - Implementation: NOK",
                                  f"- [alpha] the environment could not be validated: RuntimeError: {boom}"]
    # a built environment is released all the same; nothing after it runs
    assert [e for e in run.journal if e[0] in ("close", "stop")] == (
        [] if fault == "create" else [("close", "alpha"), ("stop", "sim-alpha")])
    assert not any(e in (("env", "beta"), ("make_tutor", "alpha")) for e in run.journal)


@pytest.mark.parametrize("verdict, error, message", [
    ((True,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    ((True, [], "extra"), ValueError, "too many values to unpack (expected 2)"),
    (True, TypeError, "cannot unpack non-iterable bool object"),
])
def test_a_verdict_that_is_not_a_pair_fails_like_unpacking(run, verdict, error, message):
    run.verdict = verdict
    with pytest.raises(error) as err:
        run.make().train(JournaledAgent(run.journal, [["alpha"]]))
    assert str(err.value) == message and not any(e[0] == "make_tutor" for e in run.journal)


@pytest.mark.parametrize("cycles", [100.0, True, None, "5"])
def test_a_cycle_count_that_is_not_an_int_fails_the_run(run, caplog, status_file, cycles):
    capture_all(caplog)
    trainer = run.make("kubernetes_job")
    with pytest.raises(Exception) as err:
        trainer.train(JournaledAgent(run.journal, [["alpha"]]), cycles)
    assert type(err.value) is Exception and str(err.value) == HALT
    cause = err.value.__cause__
    assert type(cause) is TypeError and str(cause) == (
        f"Argument 'train_cycles' has incorrect type (expected int, got {type(cycles).__name__})")
    assert err.value.__context__ is cause
    assert "Training the agent..." not in lines(caplog)
    (error,) = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert error.getMessage() == f"TypeError: {cause}" and error.exc_info[1] is cause
    assert error.exc_info[2] is not None  # logged with the error's own traceback
    assert statuses(status_file) == ["started"]  # no done
    assert not any(e[0] == "postprocess" for e in run.journal)


def test_refusal_happens_when_the_coroutine_is_made(run):
    trainer = run.make()
    with pytest.raises(TypeError, match="train_cycles"):
        trainer._train_execute(JournaledAgent(run.journal, []), 1.5)


def test_empty_order_and_empty_batch(run, caplog, status_file):
    capture_all(caplog)
    trainer = run.make("kubernetes_job")
    trainer.train(JournaledAgent(run.journal, []), 1)
    assert "Training the agent..." in lines(caplog) and trainer.trainer is None
    assert statuses(status_file) == ["started", "done"] and run.journal[-1][0] == "postprocess"

    caplog.clear()
    trainer.train(JournaledAgent(run.journal, [[], ["alpha"]]), 1)
    assert lines(caplog)[4:6] == ["Training batch: ", "Training batch: alpha"]


def test_a_kind_that_cannot_be_trained_keeps_the_previous_trainer(run, trainer_mod, monkeypatch, caplog):
    """The real factory refuses the node; the run stops after the skills before it."""
    from orvanta_train.trainer.make_tutor import make_tutor as factory

    def make_tutor(agent, skill, config):
        if skill.get_name() == "alpha":
            return FakeSkillTrainer(run.journal, skill)
        return factory(agent, skill, config)

    monkeypatch.setattr(trainer_mod, "make_tutor", make_tutor)

    class Odd:
        def get_name(self):
            return "odd"

    capture_all(caplog)
    agent = JournaledAgent(run.journal, [["alpha", "odd", "beta"]], nodes={"odd": Odd()})
    trainer = run.make()
    with pytest.raises(Exception, match="^An error occurred during training, halting...$") as err:
        trainer.train(agent, 1)
    assert str(err.value.__context__).startswith("Could not create an algorithm structure, skill type: '")
    assert "[Odd][odd] Initializing Training for Skill" in lines(caplog)
    assert trainer.trainer.skill.get_name() == "alpha"
    assert ("resolve", "beta") not in training_part(run.journal)

    first = run.make()
    with pytest.raises(Exception):
        first.train(JournaledAgent(run.journal, [["odd"]], nodes={"odd": Odd()}), 1)
    assert first.trainer is None


def test_a_failing_skill_trainer_stays_with_the_trainer(run, status_file):
    run.train_errors["beta"] = RuntimeError("workers lost")
    trainer = run.make("kubernetes_job")
    with pytest.raises(Exception, match="halting") as err:
        trainer.train(JournaledAgent(run.journal, [["alpha"], ["beta"], ["gamma"]]), 1)
    assert str(err.value.__context__) == "workers lost"
    assert trainer.trainer is run.trainers[-1] and trainer.trainer.skill.get_name() == "beta"
    assert ("sink", "beta") not in run.journal and ("resolve", "gamma") not in training_part(run.journal)
    assert statuses(status_file) == ["started"]


def test_a_failed_run_holds_its_checkpoint_places_until_the_trainer_closes(run, tmp_path):
    """The skill trainer it keeps is exported when the trainer closes; no other
    run may train into its places before that."""
    skills = {n: Skill(n, teacher=SkillTeacher, checkpoint_directory=tmp_path / "ck") for n in ("alpha", "beta")}
    run.train_errors["beta"] = RuntimeError("workers lost")
    trainer = run.make()
    with pytest.raises(Exception, match="halting"):
        trainer.train(JournaledAgent(run.journal, [["alpha"], ["beta"]], nodes=skills), 1)
    assert sorted(os.listdir(tmp_path / "ck")) == [".alpha.hold", ".beta.hold"]
    trainer.close()
    assert not (tmp_path / "ck").exists()  # made for the holds, let go with them


def test_the_halting_error_is_caused_by_the_root_of_a_failed_cycle(run):
    root = ValueError("Non-finite reward from the simulator: nan (skill 'beta', episode 4, step 3)")
    cycle = Exception("[Skill][beta] Training cycle 1/1 could not be completed after 3 attempts: ValueError: "
                      + str(root))
    cycle.root_cause = root
    run.train_errors["beta"] = cycle
    with pytest.raises(Exception, match="^An error occurred during training, halting...$") as err:
        run.make().train(JournaledAgent(run.journal, [["alpha"], ["beta"]]), 1)
    assert err.value.__cause__ is root and err.value.__context__ is cycle


@pytest.mark.parametrize("sim_mgr", ["failing", None])
def test_simulator_stop_problems_are_ignored_silently(run, caplog, sim_mgr):
    capture_all(caplog)
    run.stop_error = RuntimeError("manager gone")
    trainer = run.make()
    if sim_mgr is None:
        async def init(agent, cycles):  # start-up that left no manager
            trainer.arena_factory = run.factory
            trainer._is_initialized = True
        trainer.init = init
    trainer.train(JournaledAgent(run.journal, [["alpha"], ["beta"]]), 1)
    assert ("train", "beta", 1) in run.journal
    assert not any(r.levelno >= logging.WARNING for r in caplog.records if r.name.startswith("orvanta_train"))


def test_post_processing_failure_is_logged_and_the_run_completes(run, caplog, status_file):
    capture_all(caplog)
    run.post_error = ValueError("no simulator")
    trainer = run.make("kubernetes_job")
    assert trainer.train(JournaledAgent(run.journal, [["alpha"]]), 1) is None
    assert lines(caplog)[-3:] == ["ValueError: no simulator", "An error occurred during post processing, halting...",
                                  "Training Done, Cleaning up resources..."]
    assert [r.levelname for r in caplog.records if r.name.endswith("trainer.trainer")][-3:] == ["ERROR", "INFO", "DEBUG"]
    assert statuses(status_file) == ["started", "done"]


def test_start_up_errors_pass_unchanged(run, status_file):
    trainer = run.make("kubernetes_job")
    boom = OSError("ray would not start")

    async def init(agent, cycles):
        raise boom
    trainer.init = init
    with pytest.raises(OSError) as err:
        trainer.train(JournaledAgent(run.journal, [["alpha"]]))
    assert err.value is boom and statuses(status_file) == []


def test_create_trainer_uses_the_factory(run, trainer_mod):
    trainer = run.make()
    skill = Skill("alpha", teacher=SkillTeacher)
    built = trainer._create_trainer(None, skill, trainer.config)
    assert isinstance(built, FakeSkillTrainer) and built.skill is skill


@pytest.mark.ray
def test_an_agent_without_a_name_that_the_workers_cannot_load_is_refused_naming_its_module(
        run, trainer_mod, monkeypatch, ray_local):
    """With Ray up, the agent is first loaded on a Ray worker. This one comes
    from a module on the test's sys.path only, and has no `name`: the
    refusal names its class and module, and nothing is validated or trained."""
    monkeypatch.setattr(trainer_mod, "ray", ray_local)
    with pytest.raises(ValueError) as err:
        run.make().train(JournaledAgent(run.journal, [["alpha"]]), 1)
    text = str(err.value)
    assert text.startswith("The agent (class 'JournaledAgent' of module 'test_trainer_support') "
                           "cannot be loaded by Ray's workers"), text
    assert "module 'test_trainer_support'" in text.split("workers, where its skills train")[1], text
    assert "trainer.custom_modules" in text
    assert not any(e[0] in ("validate", "make_tutor") for e in run.journal if isinstance(e, tuple))
    assert ray_local.is_initialized()
