import copy
import pickle

import cloudpickle
import pytest
from pydantic import ValidationError

from orvanta_core import config as C
from orvanta_core.agent import Agent, Sensor, Skill, SkillTeacher

ALL_RECORDS = [
    C.TrainerConfig, C.TargetConfig, C.KubernetesJobConfig, C.TrainerEnvConfig,
    C.TrainerRuntimeConfig, C.RayConfig, C.PostProcessingConfig, C.RecordConfig,
    C.BenchmarkConfig, C.SkillConfig, C.ResourcesConfig, C.LearningConfig,
    C.ModelConfig, C.ClientConfig,
]


@pytest.mark.parametrize("record", ALL_RECORDS, ids=lambda r: r.__name__)
def test_every_record_builds_from_empty_mapping_and_copies(record):
    obj = record.model_validate({})
    assert obj == record()
    assert pickle.loads(pickle.dumps(obj)) == obj
    assert copy.deepcopy(obj) == obj


def test_defaults_that_callers_depend_on():
    t = C.TrainerConfig.model_validate({})
    assert t.target.type is C.TrainerTargetEnum.LOCAL
    assert t.target.protocol == "tcp-json"
    assert t.target.kubernetes_job.namespace == "orvanta"
    assert (t.env.name, t.env.init, t.env.simulator) == ("orvanta-sim", {}, "orvanta_core.sim.toy:GridReach")
    assert t.env.warmup_max_steps == 1000
    assert t.trainer.dependencies is None and t.trainer.custom_modules == []
    assert t.post_processing.record is None and t.post_processing.benchmark is None
    assert t.active_working_directory == "."
    s = C.SkillConfig()
    # 0: the trainers also pass it as num_gpus; int: the population trainer divides it.
    assert s.resources.num_cpus_per_worker == 0
    assert s.learning.train_batch_size == 4000 and isinstance(s.learning.train_batch_size, int)
    assert s.model.fc_layers == [64, 64]
    assert (C.RecordConfig().max_frames, C.RecordConfig().avi_file_name) == (300, "episode.avi")
    assert (C.BenchmarkConfig().num_episodes_per_scenario, C.BenchmarkConfig().file_name) == (1, "benchmark.json")


def test_mutable_defaults_are_not_shared():
    a, b = C.TrainerConfig(), C.TrainerConfig()
    a.env.init["entry"] = 3  # the multi-agent environment updates it in place
    assert b.env.init == {}
    x, y = C.ModelConfig(), C.ModelConfig()
    x.fc_layers.append(8)
    assert y.fc_layers == [64, 64]


@pytest.mark.parametrize("record, data, loc", [
    (C.TrainerConfig, {"target": {"type": "cloud"}}, ("target", "type")),
    (C.TrainerConfig, {"env": {"start_timeout_s": 0}}, ("env", "start_timeout_s")),
    (C.TrainerConfig, {"env": {"warmup_max_steps": 0}}, ("env", "warmup_max_steps")),
    (C.TrainerConfig, {"env": {"simulator": "no_colon_here"}}, ("env", "simulator")),
    (C.TrainerConfig, {"env": {"init": ["not", "a", "dict"]}}, ("env", "init")),
    (C.TrainerConfig, {"trainer": {"dependencies": [{"type": "conda", "url": "x"}]}},
     ("trainer", "dependencies", 0, "type")),
    (C.TrainerConfig, {"trainer": {"dependencies": [{"type": "pip", "url": "--index-url http://x"}]}},
     ("trainer", "dependencies", 0, "url")),
    (C.TrainerConfig, {"trainer": {"dependencies": [{"type": "pip", "url": "ok\n--extra-index-url x"}]}},
     ("trainer", "dependencies", 0, "url")),
    # options of a single requirement
    (C.TrainerConfig, {"trainer": {"dependencies": [{"type": "pip", "url": "pkg --global-option=build_ext"}]}},
     ("trainer", "dependencies", 0, "url")),
    (C.TrainerConfig, {"trainer": {"dependencies": [{"type": "pip", "url": "pkg @ https://h/p.tar.gz --config-settings a=b"}]}},
     ("trainer", "dependencies", 0, "url")),
    (C.TrainerConfig, {"trainer": {"dependencies": [{"type": "pip", "url": "pkg\t-C a=b"}]}},
     ("trainer", "dependencies", 0, "url")),
    (C.TrainerConfig, {"trainer": {"custom_modules": ["my pkg"]}}, ("trainer", "custom_modules")),
    (C.TrainerConfig, {"post_processing": {"record": {"avi_file_name": "../../x.avi"}}},
     ("post_processing", "record", "avi_file_name")),
    (C.TrainerConfig, {"post_processing": {"benchmark": {"file_name": "/etc/passwd"}}},
     ("post_processing", "benchmark", "file_name")),
    (C.TrainerConfig, {"active_working_directory": ""}, ("active_working_directory",)),
    (C.ResourcesConfig, {"workers": -1}, ("workers",)),
    (C.ResourcesConfig, {"workers": "many"}, ("workers",)),
    (C.ResourcesConfig, {"envs_per_worker": 0}, ("envs_per_worker",)),
    (C.ResourcesConfig, {"sample_timeout_s": 0}, ("sample_timeout_s",)),
    (C.LearningConfig, {"gamma": 1.5}, ("gamma",)),
    (C.LearningConfig, {"train_batch_size": 0}, ("train_batch_size",)),
    (C.LearningConfig, {"grad_clip_by": "sideways"}, ("grad_clip_by",)),
    (C.ModelConfig, {"fc_layers": [64, 0]}, ("fc_layers", 1)),
    (C.RecordConfig, {"max_frames": -1}, ("max_frames",)),
    (C.BenchmarkConfig, {"num_episodes_per_scenario": "two"}, ("num_episodes_per_scenario",)),
    (C.ClientConfig, {"skill": "walk"}, ("skill",)),
    (C.ClientConfig, {"agent": object()}, ("agent",)),
    (C.ClientConfig, {"trainer": {"target": {"type": 7}}}, ("trainer", "target", "type")),
])
def test_bad_values_name_the_field(record, data, loc):
    with pytest.raises(ValidationError) as info:
        record.model_validate(data)
    assert [tuple(e["loc"]) for e in info.value.errors()] == [loc]


@pytest.mark.parametrize("record, data", [
    (C.RecordConfig, {"max_frames": 0, "avi_file_name": None}),
    (C.BenchmarkConfig, {"num_episodes_per_scenario": 0}),
    (C.ResourcesConfig, {"rollout_fragment_length": 0, "workers": 0}),
    (C.TrainerConfig, {"trainer": {"dependencies": [{"type": "pip", "url": "numpy >= 1.26"}]}}),
    (C.TrainerConfig, {"unknown": 1, "env": {"also_unknown": 2}}),
])
def test_edge_values_are_accepted(record, data):
    record.model_validate(data)


def test_enums_text_form_is_value_and_names_are_accepted():
    t = C.TrainerTargetEnum.KUBERNETES_JOB
    assert str(t) == "kubernetes_job" and f"- Target: '{t}'" == "- Target: 'kubernetes_job'"
    assert t == "kubernetes_job"
    assert C.TrainerConfig.model_validate({"target": {"type": "KUBERNETES"}}).target.type \
        is C.TrainerTargetEnum.KUBERNETES
    assert C.TrainerConfigDependencyType("WHEEL") is C.TrainerConfigDependencyType.WHEEL
    assert [m.value for m in C.TrainerTargetEnum] == ["local", "docker", "kubernetes", "kubernetes_job", "orvanta"]
    assert pickle.loads(pickle.dumps(t)) is t


def test_assignment_is_not_validated():
    # Training code assigns RLlib's NotProvided marker (a class) to learning options.
    class NotProvided:
        pass

    learning = C.LearningConfig()
    learning.gamma = NotProvided
    assert learning.gamma is NotProvided


def test_nested_instances_are_kept_as_passed():
    pp = C.PostProcessingConfig(record=C.RecordConfig())
    t = C.TrainerConfig(post_processing=pp)
    assert t.post_processing is pp
    assert C.TrainerConfig.model_validate(t) is t


def test_skill_config_deep_copy_is_independent():
    s = C.SkillConfig.model_validate({"learning": {"gamma": 0.9}, "model": {"fc_layers": [8]}})
    d = s.model_copy(deep=True)
    d.model.fc_layers.append(4)
    d.resources.workers = 5
    assert s.model.fc_layers == [8] and s.resources.workers == 1
    assert d.learning.gamma == 0.9


class _Teacher(SkillTeacher):
    pass


@pytest.fixture()
def agent_and_skill():
    skill = Skill("reach", teacher=_Teacher)
    agent = Agent("bot", sensors=[Sensor("position")], nodes=[skill], top_skill="reach")
    return agent, skill


def test_client_config_keeps_objects_and_ids(agent_and_skill):
    agent, skill = agent_and_skill
    trainer = C.TrainerConfig()
    c = C.ClientConfig.model_validate({"id": 0, "skill": skill, "agent": agent, "trainer": trainer,
                                       "historian_moniker": "file:///tmp/t", "extra": 1})
    assert c.id == 0 and type(c.id) is int
    assert c.skill is skill and c.agent is agent and c.trainer is trainer
    # In-place updates by the multi-agent environment reach the environment's record.
    trainer.env.init["team"] = 2
    assert c.trainer.env.init == {"team": 2}
    assert C.ClientConfig.model_validate({"id": ""}).id == ""
    assert C.ClientConfig.model_validate({}).trainer is None


def test_client_config_survives_cloudpickle_and_deepcopy(agent_and_skill):
    agent, skill = agent_and_skill
    c = C.ClientConfig(id="sim", skill=skill, agent=agent, trainer=C.TrainerConfig())
    for clone in (cloudpickle.loads(cloudpickle.dumps(c)), copy.deepcopy(c)):
        assert clone.skill.get_name() == "reach"
        assert clone.agent.get_node_by_name("reach") is clone.skill
        assert clone.trainer == c.trainer


@pytest.mark.parametrize("ref", ["orvanta_core.sim.toy:GridReach", "gym:CartPole-v1", "gym:Pendulum-v1"])
def test_simulator_reference_forms(ref):
    assert C.TrainerConfig.model_validate({"env": {"simulator": ref}}).env.simulator == ref


@pytest.mark.parametrize("url", ["https://bob:hunter2@h/p.whl --config-settings a=b", "-e git+https://bob:hunter2@h/r.git",
                                 "https://bob:hunter2@h/p.whl\n"])
def test_a_refused_requirement_never_shows_its_credentials(url):
    with pytest.raises(ValidationError) as info:
        C.TrainerConfig.model_validate({"trainer": {"dependencies": [{"type": "pip", "url": url}]}})
    assert "hunter2" not in str(info.value) and "https://***@h/" in str(info.value)


# A misspelt option keeps its default: each unknown key is warned about with its
# whole path, once, however the record is built.
@pytest.mark.parametrize("build, warned", [
    (lambda: C.LearningConfig(trainig_cycles=1, learnig_rate=0.1),
     [("trainig_cycles", "LearningConfig"), ("learnig_rate", "LearningConfig")]),
    (lambda: C.SkillConfig(learning={"trainig_cycles": 1}, resources={"worker": 2}, modle={}),
     [("learning.trainig_cycles", "SkillConfig"), ("resources.worker", "SkillConfig"), ("modle", "SkillConfig")]),
    # A nested record built first warns as itself, and only then.
    (lambda: C.SkillConfig(learning=C.LearningConfig(gama=0.9), model=C.ModelConfig(fc_layers=[8])),
     [("gama", "LearningConfig")]),
    (lambda: C.ModelConfig.model_validate({"fc_layer": [8]}), [("fc_layer", "ModelConfig")]),
    (lambda: Skill("reach", teacher=_Teacher, skill_config={"learning": {"learnig_rate": 0.1}}),
     [("learning.learnig_rate", "the skill_config of Skill 'reach'")]),
    (lambda: C.PostProcessingConfig(record={"max_frame": 3}), [("record.max_frame", "PostProcessingConfig")]),
    (lambda: C.SkillConfig(learning={"training_cycles": 1, "learning_rate": 0.1}, model={"fc_layers": [4]}), []),
], ids=["learning", "skill-mapping", "nested-record", "model", "skill-node", "post-processing", "all-known"])
def test_unknown_option_keys_are_warned_about_one_by_one(caplog, build, warned):
    with caplog.at_level("WARNING", "orvanta_core.config"):
        built = build()
        # Copies and pickles are not validated again: nothing more is said.
        copy.deepcopy(built), pickle.loads(pickle.dumps(built))
    messages = [r.getMessage() for r in caplog.records if r.name == "orvanta_core.config"]
    assert [(m.split("'")[1], m.split(" in ", 1)[1].split(" is ignored")[0]) for m in messages] == warned


def test_an_unknown_option_key_is_named_with_what_is_known_there(caplog):
    with caplog.at_level("WARNING", "orvanta_core.config"):
        config = C.SkillConfig.model_validate({"learning": {"trainig_cycles": 1}})
    assert config.learning.training_cycles is None
    assert [r.getMessage() for r in caplog.records] == [
        "Unknown key 'learning.trainig_cycles' in SkillConfig is ignored (known here: training_cycles, gamma, "
        "train_batch_size, train_batch_size_per_learner, grad_clip, grad_clip_by, learning_rate, replay_buffer_size)"]
