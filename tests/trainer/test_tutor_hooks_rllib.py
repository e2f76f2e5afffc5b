"""OrvantaCallbacks inside a short real PPO run on CartPole-v1 (new API stack)."""
import logging
import sys
import time

import pytest

from orvanta_core.telemetry import TelemetryHistorian, telemetry_historian
from orvanta_train.actor.tally_hub import MetricsActor
from orvanta_train.trainer.tutor_hooks import OrvantaCallbacks

ray = pytest.importorskip("ray")
pytestmark = pytest.mark.ray

BATCH = 200


class _Lines(logging.Handler):
    def __init__(self, sink):
        super().__init__()
        self.sink = sink

    def emit(self, record):
        self.sink.append(record.getMessage())


class _RecordingStore:
    """Wraps the actor's store and notes every operation on it."""

    def __init__(self, store, calls):
        self._store, self._calls = store, calls

    def __getattr__(self, name):
        op = getattr(self._store, name)

        def noted(*args):
            self._calls.append((name,) + args)
            return op(*args)
        return noted


def install_probe(self):
    """Runs inside the actor: a line per collection, every line and store call kept."""
    self.probe_lines, self.probe_calls = [], []
    self.config.log_every_x_steps = 1
    self.logger.addHandler(_Lines(self.probe_lines))
    self.metrics = _RecordingStore(self.metrics, self.probe_calls)


def read_probe(self):
    return list(self.probe_lines), list(self.probe_calls)


@pytest.fixture
def probed_actor(fresh_metrics_actor):
    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
    handle = MetricsActor.get_or_create()
    ray.get(handle.__ray_call__.remote(install_probe))
    yield handle


def ppo_config(env_runner_cls=None):
    from ray.rllib.algorithms.ppo import PPOConfig

    rollouts = {"num_rollout_workers": 1}
    if env_runner_cls is not None:
        rollouts["env_runner_cls"] = env_runner_cls
    return (
        PPOConfig()
        .environment("CartPole-v1")
        .framework("torch")
        .experimental(_enable_new_api_stack=True, _disable_preprocessor_api=True)
        .rollouts(**rollouts)
        .resources(num_learner_workers=0, num_cpus_per_worker=0)
        .training(train_batch_size=BATCH, sgd_minibatch_size=100, num_sgd_iter=1,
                  model={"fcnet_hiddens": [16]})
        .debugging(seed=3)
        .callbacks(OrvantaCallbacks)
    )


def records_of_this_process(since):
    telemetry_historian.flush()
    path = telemetry_historian.path
    return [r for r in TelemetryHistorian.read_records(path)
            if r["category"] == "training_result" and r["ts"] >= since]


def check_counting(lines, calls, episodes):
    # The driver's instance cleared the actor and set the target first.
    assert calls[:2] == [("reset", None), ("set_value", "steps_to_collect", BATCH)]
    added = [c[2] for c in calls if c[:2] == ("add_value", "steps_collected")]
    assert added and all(isinstance(n, int) and n > 0 for n in added)
    # The episodes of a sample reach the actor together, not one call each
    # (Ray's state server keeps a record of every actor call).
    assert len(added) < episodes
    restarts = [c for c in calls if c == ("reset", "steps_collected")]
    assert len(restarts) >= 2  # sample end in the runner, train result in the driver
    assert lines and all(l.startswith("Gathering Experience: ") and f" / {BATCH} | " in l for l in lines)


def test_hybrid_stack_run_feeds_actor_and_historian(probed_actor):
    """The trainers' own layout: RL modules and learners, rollout workers, plus evaluation."""
    config = ppo_config().evaluation(evaluation_interval=1, evaluation_duration=1,
                                     evaluation_duration_unit="episodes", evaluation_num_workers=0)
    since = time.time()
    algo = config.build()
    try:
        results = [algo.train() for _ in range(2)]
    finally:
        algo.stop()

    check_counting(*ray.get(probed_actor.__ray_call__.remote(read_probe)),
                   sum(r["episodes_this_iter"] for r in results))

    records = records_of_this_process(since)
    training = [r["data"]["result"] for r in records if r["category_sub"] == "training_result"]
    evaluation = [r["data"]["result"] for r in records if r["category_sub"] == "evaluation_metrics"]
    assert [t["training_iteration"] for t in training] == [1, 2]
    assert training[-1]["episode_reward_mean"] == pytest.approx(results[-1]["episode_reward_mean"])
    assert len(evaluation) == 2 and all("evaluation" in e for e in evaluation)


def test_new_env_runner_run_feeds_actor_and_historian(probed_actor):
    """Episodes of the new env runners carry no `total_agent_steps`; counting still works."""
    from ray.rllib.env.single_agent_env_runner import SingleAgentEnvRunner

    since = time.time()
    algo = ppo_config(SingleAgentEnvRunner).build()
    try:
        result = algo.train()
    finally:
        algo.stop()

    lines, calls = ray.get(probed_actor.__ray_call__.remote(read_probe))
    check_counting(lines, calls, result["episodes_this_iter"])
    assert sum(c[2] for c in calls if c[:2] == ("add_value", "steps_collected")) <= result["num_env_steps_sampled"]

    training = [r["data"]["result"] for r in records_of_this_process(since)
                if r["category_sub"] == "training_result"]
    assert [t["training_iteration"] for t in training] == [1]
