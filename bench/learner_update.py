"""Time of the skills' PPO learner update with one torch thread against torch's
default (a thread per allowed core), the two taking turns.

The learner that runs in the driver (no remote learners) trains with as many
torch threads as RLlib gives it CPUs. This bench shows what that buys: the
skills' learner (`OrvantaPPOLearner`, the example's [64, 64] layers, RLlib's
PPO defaults of 30 SGD iterations over minibatches of 128) updates on a train
batch of the given size, alternately with each thread count, after one warm-up
update each; the median time of an update is printed per thread count, with
its range. Pin it to cores with taskset to see a loaded machine's share
(`taskset -c 0-1 ...`); the threads' default follows the allowed cores.

Run: PYTHONPATH=src python bench/learner_update.py [--batch 400 2000] [--pairs 7] [--threads 1 N]
"""
import argparse
import os
import statistics
import time

import numpy as np
import torch
from ray.rllib.algorithms.ppo import PPOConfig
from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec
from ray.rllib.policy.sample_batch import MultiAgentBatch, SampleBatch

import orvanta_core.spaces as orvanta_spaces
from orvanta_train.model import maskednet
from orvanta_train.model.ppo_learner import OrvantaPPOLearner

OBS_WIDTH, N_ACTIONS, LAYERS = 6, 4, [64, 64]
MINIBATCH, SGD_ITERS = 128, 30


def build():
    observation = orvanta_spaces.Dict({
        "observation": orvanta_spaces.Box(-1, 1, (OBS_WIDTH,)),
        "action_mask": orvanta_spaces.Box(0, 1, (N_ACTIONS,), np.int8),
    })
    config = (
        PPOConfig()
        .experimental(_enable_new_api_stack=True, _disable_preprocessor_api=True)
        .framework("torch")
        .training(learner_class=OrvantaPPOLearner, model={"fcnet_hiddens": LAYERS})
        .rl_module(rl_module_spec=SingleAgentRLModuleSpec(module_class=maskednet.TorchActionMask,
                                                          model_config_dict={"fcnet_hiddens": LAYERS}))
    )
    return config.build_learner(spaces={"default_policy": (observation, orvanta_spaces.Discrete(N_ACTIONS))})


def train_batch(n, rng):
    mask = np.ones((n, N_ACTIONS), np.int8)
    logits = rng.normal(size=(n, N_ACTIONS)).astype(np.float32)
    actions = rng.integers(0, N_ACTIONS, n)
    return MultiAgentBatch({"default_policy": SampleBatch({
        "obs": {"observation": rng.uniform(-1, 1, (n, OBS_WIDTH)).astype(np.float32), "action_mask": mask},
        "actions": actions,
        "action_dist_inputs": logits,
        "action_logp": torch.log_softmax(torch.from_numpy(logits), -1)[torch.arange(n), actions].numpy(),
        "advantages": rng.normal(size=n).astype(np.float32),
        "value_targets": rng.normal(size=n).astype(np.float32),
        "vf_preds": rng.normal(size=n).astype(np.float32),
    })}, env_steps=n)


def update_time(learner, batch, threads):
    torch.set_num_threads(threads)
    start = time.perf_counter()
    learner.update_from_batch(batch, minibatch_size=MINIBATCH, num_iters=SGD_ITERS)
    return time.perf_counter() - start


def main():
    cores = len(os.sched_getaffinity(0))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--batch", type=int, nargs="+", default=[400, 2000], help="train batch sizes (default 400 2000)")
    ap.add_argument("--pairs", type=int, default=7, help="measured rounds per batch size (default 7)")
    ap.add_argument("--threads", type=int, nargs="+", default=sorted({1, cores}),
                    help=f"torch thread counts to compare (default 1 and the allowed cores, {cores})")
    args = ap.parse_args()
    default = torch.get_num_threads()
    print(f"allowed cores: {sorted(os.sched_getaffinity(0))}; torch's default threads here: {default}; "
          f"load average: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    learner = build()
    rng = np.random.default_rng(0)
    try:
        for n in args.batch:
            batch = train_batch(n, rng)
            for threads in args.threads:  # warm-up
                update_time(learner, batch, threads)
            times = {threads: [] for threads in args.threads}
            for i in range(args.pairs):
                order = args.threads if i % 2 == 0 else args.threads[::-1]
                for threads in order:
                    times[threads].append(update_time(learner, batch, threads))
            line = ", ".join(f"{threads} thread(s) {statistics.median(t):.3f} s ({min(t):.3f}-{max(t):.3f})"
                             for threads, t in times.items())
            print(f"batch {n}: update median {line}")
    finally:
        torch.set_num_threads(default)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
