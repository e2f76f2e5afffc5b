"""OrvantaCallbacks hooks: what each sends to the metrics actor and the historian."""
import collections
import sys
import time
from types import SimpleNamespace

import numpy as np
import pytest

from orvanta_core.telemetry import TelemetryHistorian, telemetry_historian
from orvanta_train.actor.tally_hub import MetricsActor
from orvanta_train.trainer.tutor_hooks import OrvantaCallbacks

ray = pytest.importorskip("ray")
pytestmark = pytest.mark.ray


@pytest.fixture
def no_actor(fresh_metrics_actor):
    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
    yield


def actor_values(self):
    return dict(self.metrics._values), self.config.log_every_x_steps


def state(handle):
    return ray.get(handle.__ray_call__.remote(actor_values))


class Journal:
    """Records, in one list, the remote calls a hook submits and the telemetry it sinks."""

    def __init__(self):
        self.entries = []

    def method(self, name):
        def remote(*args, **kwargs):
            self.entries.append((name, args))
            return object()  # a reference nobody reads
        return SimpleNamespace(remote=remote)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return self.method(name)

    def sink(self, **kwargs):
        self.entries.append(("sink", kwargs))


@pytest.fixture
def hooks(ray_local, monkeypatch):
    """Callbacks whose actor handle and historian write into one journal."""
    journal = Journal()
    cb = OrvantaCallbacks()
    cb.tally_hub = journal
    monkeypatch.setattr(telemetry_historian, "sink", journal.sink)
    return cb, journal


def algorithm(batch=321, per_learner=None, learners=0):
    """An algorithm as the hooks see it: RLlib's own configuration."""
    from ray.rllib.algorithms.ppo import PPOConfig

    config = PPOConfig().training(train_batch_size=batch).resources(num_learner_workers=learners)
    if per_learner is not None:
        config = config.training(train_batch_size_per_learner=per_learner)
    return SimpleNamespace(config=config)


# --- construction -----------------------------------------------------------------


def test_instances_share_the_named_actor_created_by_the_first(no_actor):
    from ray.rllib.algorithms.callbacks import DefaultCallbacks

    first = OrvantaCallbacks()
    assert isinstance(first, DefaultCallbacks)
    second = OrvantaCallbacks()
    assert first.tally_hub._actor_id == second.tally_hub._actor_id
    assert ray.get_actor("MetricsActor")._actor_id == first.tally_hub._actor_id
    assert state(first.tally_hub)[1] == 1000  # created with the default configuration

    @ray.remote(num_cpus=0)
    def elsewhere():
        from orvanta_train.trainer.tutor_hooks import OrvantaCallbacks as Callbacks

        return Callbacks().tally_hub._actor_id.hex()

    assert ray.get(elsewhere.remote()) == first.tally_hub._actor_id.hex()


def test_constructor_takes_no_arguments(ray_local):
    with pytest.raises(TypeError):
        OrvantaCallbacks({"on_episode_end": print})


# --- hooks, through the journal -----------------------------------------------------------


@pytest.mark.parametrize("settings, target", [
    ({"batch": 321}, 321),
    # The coordinated trainers size the batch per learner.
    ({"batch": 321, "per_learner": 100}, 100),
    ({"batch": 321, "per_learner": 100, "learners": 3}, 300),
])
def test_algorithm_init_resets_everything_then_sets_the_target(hooks, settings, target):
    cb, journal = hooks
    assert cb.on_algorithm_init(algorithm=algorithm(**settings), unknown="ignored") is None
    assert journal.entries == [("reset", ()), ("set_steps_to_collect", (target,))]


def test_algorithm_init_without_batch_size_has_sent_the_reset(hooks):
    cb, journal = hooks
    with pytest.raises(AttributeError):
        cb.on_algorithm_init(algorithm=SimpleNamespace(config=SimpleNamespace()))
    assert journal.entries == [("reset", ())]


@pytest.mark.parametrize("env_index", [0, 3, -1])
def test_episodes_are_counted_once_per_sample_not_per_episode(hooks, env_index):
    """Ray's state server keeps a record of every actor call: the episodes'
    steps go to the actor together, at the sample's end, then the count restarts."""
    cb, journal = hooks
    for steps in (42, 8, 50):
        cb.on_episode_end(episode=SimpleNamespace(total_agent_steps=steps), env_index=env_index, worker="w",
                          env_runner="r", base_env="b", env="e", policies={}, rl_module="m", anything_else=1)
    assert journal.entries == []
    cb.on_sample_end(samples=[])
    assert journal.entries == [("add_steps_collected", (100,)), ("reset", ("steps_collected",))]
    journal.entries.clear()
    cb.on_episode_end(episode=SimpleNamespace(total_agent_steps=7), env_index=env_index)
    cb.on_sample_end(samples=[])  # the next sample counts its own episodes only
    assert journal.entries == [("add_steps_collected", (7,)), ("reset", ("steps_collected",))]


def test_episode_end_counts_new_stack_episodes(hooks):
    # The env runners of the new stack hand over episodes without
    # `total_agent_steps`; their agent steps come from `agent_steps()`.
    from ray.rllib.env.single_agent_episode import SingleAgentEpisode

    cb, journal = hooks
    episode = SingleAgentEpisode()
    episode.add_env_reset(observation=0)
    for step in range(3):
        episode.add_env_step(observation=step + 1, action=0, reward=1.0)
    episode.add_env_step(observation=9, action=1, reward=0.0, terminated=True)
    cb.on_episode_end(episode=episode, env_index=0)
    cb.on_sample_end(samples=[])
    assert journal.entries == [("add_steps_collected", (4,)), ("reset", ("steps_collected",))]


@pytest.mark.parametrize("error", [
    RuntimeError("the simulator lost its scene"),
    ValueError("Non-finite reward from the simulator: nan (skill 'reach', episode 4, step 3)"),
    TimeoutError("simulator 'sim-0002' did not answer 'step' within 3.0 s"),
])
def test_episode_end_of_a_failed_sub_environment_counts_nothing(hooks, error):
    # RLlib hands the error of a sub-environment that failed mid-episode in
    # place of the episode, and drops that episode's steps.
    cb, journal = hooks
    assert cb.on_episode_end(episode=error, env_index=2, worker="w", base_env="b", policies={}) is None
    cb.on_sample_end(samples=[])
    assert journal.entries == [("reset", ("steps_collected",))]


def test_episode_end_lets_other_episode_errors_through(hooks):
    class Broken:
        @property
        def total_agent_steps(self):
            raise RuntimeError("episode lost")

        def agent_steps(self):
            return 1

    cb, journal = hooks
    with pytest.raises(RuntimeError, match="episode lost"):
        cb.on_episode_end(episode=Broken(), env_index=0)
    with pytest.raises(TypeError) as info:
        cb.on_episode_end(episode=object(), env_index=0)
    assert str(info.value) == ("Argument 'episode' has incorrect type (expected an episode with "
                               "'total_agent_steps' or 'agent_steps()', or the exception of a failed "
                               "sub-environment, got object)")
    assert journal.entries == []


@pytest.mark.parametrize("env_index, type_name", [
    (True, "bool"), (None, "NoneType"), (np.int64(0), "numpy.int64"), (0.0, "float")])
def test_episode_end_refuses_non_int_env_index(hooks, env_index, type_name):
    cb, journal = hooks
    with pytest.raises(TypeError) as info:
        cb.on_episode_end(episode=SimpleNamespace(total_agent_steps=5), env_index=env_index)
    assert str(info.value) == f"Argument 'env_index' has incorrect type (expected int, got {type_name})"
    assert journal.entries == []


@pytest.mark.parametrize("kwargs", [
    {"samples": [], "worker": "rollout worker"},   # old and hybrid stack
    {"samples": [], "env_runner": "env runner"},   # new env runners
])
def test_sample_end_restarts_the_count(hooks, kwargs):
    cb, journal = hooks
    cb.on_sample_end(**kwargs, extra=True)
    assert journal.entries == [("reset", ("steps_collected",))]


def sample_batch(rows=4, **short):
    """A batch as RLlib's PPO postprocessing leaves it (dict observations of
    the action-masking module), with the columns in `short` cut to their rows."""
    from ray.rllib.policy.sample_batch import SampleBatch

    columns = {
        "obs": {"observation": np.zeros((rows, 3), np.float32), "action_mask": np.ones((rows, 4), np.float32)},
        "actions": np.zeros(rows, np.int64), "rewards": np.zeros(rows, np.float32),
        "action_logp": np.zeros(rows, np.float32), "vf_preds": np.zeros(rows, np.float32),
        "advantages": np.zeros(rows, np.float32), "infos": [{}] * rows,
    }
    for path, n in short.items():
        *outer, leaf = path.split("__")
        holder = columns[outer[0]] if outer else columns
        holder[leaf] = holder[leaf][:n]
    return SampleBatch(columns)


@pytest.mark.parametrize("short, named", [
    ({"action_logp": 3}, "action_logp (3 rows)"),
    ({"vf_preds": 0, "advantages": 0}, "vf_preds (0 rows), advantages (0 rows)"),
    ({"obs__action_mask": 3}, "obs.action_mask (3 rows)"),
    ({"infos": 3}, "infos (3 rows)"),
], ids=["one column", "two columns", "inside the observation", "a list column"])
def test_a_batch_whose_columns_disagree_is_refused_naming_them(hooks, short, named):
    from ray.rllib.policy.sample_batch import MultiAgentBatch

    cb, journal = hooks
    with pytest.raises(ValueError) as info:
        cb.on_postprocess_trajectory(worker=None, episode=SimpleNamespace(episode_id=7), agent_id="agent0",
                                     policy_id="default_policy", policies={}, postprocessed_batch=sample_batch(**short),
                                     original_batches={})
    assert str(info.value).startswith(f"Refusing a sample batch of episode 7 (agent agent0) whose columns disagree "
                                      f"in length: {named} against 4 rows in every other column.")
    with pytest.raises(ValueError, match=r"for policy 'default_policy' whose columns disagree in length: "
                                         + named.replace("(", r"\(").replace(")", r"\)")):
        cb.on_sample_end(worker=None, samples=MultiAgentBatch({"default_policy": sample_batch(**short)}, 4))


def test_a_batch_whose_columns_agree_passes(hooks):
    from ray.rllib.policy.sample_batch import MultiAgentBatch

    cb, journal = hooks
    batch = sample_batch()
    # Columns of one row per sequence are not steps.
    batch["seq_lens"] = np.array([4])
    batch["state_in_0"] = np.zeros((1, 8), np.float32)
    cb.on_postprocess_trajectory(worker=None, episode=SimpleNamespace(episode_id=7), agent_id="agent0",
                                 policy_id="default_policy", policies={}, postprocessed_batch=batch,
                                 original_batches={})
    cb.on_sample_end(worker=None, samples=MultiAgentBatch({"default_policy": batch}, 4))
    assert journal.entries == [("reset", ("steps_collected",))]


def test_train_result_sinks_then_restarts_the_count(hooks):
    cb, journal = hooks
    result = {"training_iteration": 3, "info": {"learner": {}}}
    cb.on_train_result(algorithm=None, result=result, extra=1)
    (sink, record), reset = journal.entries
    assert sink == "sink"
    assert record == {"category": "training_result", "category_sub": "training_result",
                      "data": {"result": result}}
    assert record["data"]["result"] is result  # passed as it is, not copied
    assert reset == ("reset", ("steps_collected",))


def test_evaluate_end_sinks_and_touches_no_metric(hooks):
    cb, journal = hooks
    metrics = {"evaluation": {"episode_reward_mean": 1.5}}
    cb.on_evaluate_end(algorithm=None, evaluation_metrics=metrics)
    assert journal.entries == [("sink", {"category": "training_result", "category_sub": "evaluation_metrics",
                                         "data": {"result": metrics}})]
    assert journal.entries[0][1]["data"]["result"] is metrics


@pytest.mark.parametrize("hook, name", [("on_train_result", "result"), ("on_evaluate_end", "evaluation_metrics")])
@pytest.mark.parametrize("value, type_name", [
    (collections.OrderedDict(a=1), "collections.OrderedDict"), (None, "NoneType"), ([("a", 1)], "list")])
def test_results_must_be_plain_dicts(hooks, hook, name, value, type_name):
    cb, journal = hooks
    with pytest.raises(TypeError) as info:
        getattr(cb, hook)(algorithm=None, **{name: value})
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected dict, got {type_name})"
    assert journal.entries == []  # no record, no restart


def test_train_result_keeps_the_count_when_the_sink_fails(hooks, monkeypatch):
    cb, journal = hooks

    def failing_sink(**kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(telemetry_historian, "sink", failing_sink)
    with pytest.raises(OSError, match="disk full"):
        cb.on_train_result(algorithm=None, result={})
    assert journal.entries == []


@pytest.mark.parametrize("hook, kwargs", [
    ("on_algorithm_init", {"algorithm": algorithm()}),
    ("on_episode_end", {"episode": SimpleNamespace(total_agent_steps=1), "env_index": 0}),
    ("on_sample_end", {"samples": []}),
    ("on_evaluate_end", {"algorithm": None, "evaluation_metrics": {}}),
    ("on_train_result", {"algorithm": None, "result": {}}),
])
def test_hooks_are_keyword_only(hooks, hook, kwargs):
    cb, journal = hooks
    first, value = next(iter(kwargs.items()))
    rest = {k: v for k, v in kwargs.items() if k != first}
    with pytest.raises(TypeError):
        getattr(cb, hook)(value, **rest)       # positional
    with pytest.raises(TypeError):
        getattr(cb, hook)(**rest)              # a required one missing (or the extra positional above)
    assert journal.entries == []


# --- against the real actor and historian -------------------------------------------------


def log_every_step(self):
    """Runs inside the actor: a progress line per collection, each kept."""
    import logging

    lines = self.probe_lines = []

    class Kept(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())

    self.config.log_every_x_steps = 1
    self.logger.addHandler(Kept())


def progress_lines(self):
    return [line.split(" | ")[0] for line in self.probe_lines]


def test_hooks_drive_the_real_actor(no_actor):
    cb = OrvantaCallbacks()
    hub = cb.tally_hub
    hub.add_steps_collected.remote(999)      # left over from an earlier skill
    cb.on_algorithm_init(algorithm=algorithm(50))
    ray.get(hub.__ray_call__.remote(log_every_step))
    for _ in range(2):
        cb.on_episode_end(episode=SimpleNamespace(total_agent_steps=20), env_index=0)
    values, _ = state(hub)
    # The full reset came first, so the new target holds; the episodes are not sent yet.
    assert values["steps_to_collect"] == 50 and "steps_collected" not in values

    cb.on_sample_end(samples=[])
    values, _ = state(hub)
    assert "steps_collected" not in values and values["steps_collected_\u0394t"] == 0
    cb.on_episode_end(episode=SimpleNamespace(total_agent_steps=55), env_index=0)
    cb.on_sample_end(samples=[])
    assert ray.get(hub.__ray_call__.remote(progress_lines)) == [
        "Gathering Experience: 40 / 50", "Gathering Experience: 55 / 50"]
    assert "steps_collected" not in state(hub)[0]


def test_train_result_reaches_the_historian_file(ray_local):
    cb = OrvantaCallbacks()
    marker = f"iteration-{time.time_ns()}"
    cb.on_train_result(algorithm=None, result={"marker": marker, "episode_reward_mean": float("nan")})
    cb.on_evaluate_end(algorithm=None, evaluation_metrics={"marker": marker})
    def ours(record):
        result = record["data"].get("result") if isinstance(record["data"], dict) else None
        return isinstance(result, dict) and result.get("marker") == marker

    telemetry_historian.flush()
    records = [r for r in TelemetryHistorian.read_records(telemetry_historian.path) if ours(r)]
    assert [(r["category"], r["category_sub"]) for r in records] == [
        ("training_result", "training_result"), ("training_result", "evaluation_metrics")]
    assert records[0]["data"]["result"]["episode_reward_mean"] == "NaN"


def test_the_runner_s_batch_summary_alone_ignores_overflow():
    """A runner summarizes its first batch: logits masked at FLOAT_MIN overflow
    float32 in its means. That summary is made without NumPy's warning (and
    says what RLlib's does); every other mean still warns."""
    import warnings

    from ray.rllib.evaluation import rollout_worker
    from ray.rllib.utils.debug import summarize
    from ray.rllib.utils.torch_utils import FLOAT_MIN

    batch = {"action_dist_inputs": np.full((400, 4), FLOAT_MIN, np.float32), "rewards": np.ones(400, np.float32)}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        said = rollout_worker.summarize(batch)
    with np.errstate(over="ignore"):
        assert said == summarize(batch)
    with pytest.warns(RuntimeWarning, match="overflow encountered"):
        summarize(batch)
    with pytest.warns(RuntimeWarning, match="overflow encountered"):
        np.mean(batch["action_dist_inputs"])
