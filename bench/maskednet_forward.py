"""Cost of action masking on top of a plain PPO module's forward pass.

Both modules have the same networks and weights (default PPO model, 64 observation
floats, 16 discrete actions) and run on the same batch of 256 observations; the
masked module also gets an int8 action mask. Calls alternate between the two
and the median per call is kept. Prints masked/plain ratios; the target is
at most 1.15 with plain-dict batches. No thresholds are asserted.

Run: PYTHONPATH=src python bench/maskednet_forward.py [--batch 256] [--calls 3000] [--threads N]
"""
import argparse
import time

import numpy as np
import torch
from ray.rllib.algorithms.ppo.ppo_catalog import PPOCatalog
from ray.rllib.algorithms.ppo.torch.ppo_torch_rl_module import PPOTorchRLModule
from ray.rllib.core.rl_module.rl_module import RLModuleConfig
from ray.rllib.policy.sample_batch import SampleBatch
from ray.rllib.utils.nested_dict import NestedDict

import orvanta_core.spaces as orvanta_spaces
from orvanta_train.model.maskednet import TorchActionMask

OBS_WIDTH, N_ACTIONS = 64, 16


def build(observation_space, cls):
    config = RLModuleConfig(
        observation_space=observation_space,
        action_space=orvanta_spaces.Discrete(N_ACTIONS),
        model_config_dict={},
        catalog_class=PPOCatalog,
    )
    return cls(config)


def compare(plain_fn, masked_fn, calls):
    """Median time per call of each, measured in alternating pairs so that load
    changes on the machine hit both alike."""
    for _ in range(20):  # warm-up
        plain_fn(), masked_fn()
    clock = time.perf_counter_ns
    plain, masked = np.empty(calls), np.empty(calls)
    for i in range(calls):
        first, second = (plain_fn, masked_fn) if i % 2 else (masked_fn, plain_fn)
        t0 = clock()
        first()
        t1 = clock()
        second()
        t2 = clock()
        a, b = (t1 - t0, t2 - t1) if i % 2 else (t2 - t1, t1 - t0)
        plain[i], masked[i] = a, b
    return np.median(plain) / 1e9, np.median(masked) / 1e9


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--batch", type=int, default=256)
    parser.add_argument("--calls", type=int, default=3000)
    parser.add_argument("--threads", type=int, default=0, help="torch threads (0: torch's default)")
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)

    torch.manual_seed(0)
    obs_box = orvanta_spaces.Box(-1, 1, (OBS_WIDTH,))
    plain = build(obs_box, PPOTorchRLModule)
    masked = build(
        orvanta_spaces.Dict(
            {"observation": obs_box, "action_mask": orvanta_spaces.Box(0, 1, (N_ACTIONS,), np.int8)}
        ),
        TorchActionMask,
    )
    masked.load_state_dict(plain.state_dict())

    rng = np.random.default_rng(0)
    observation = torch.from_numpy(rng.uniform(-1, 1, (args.batch, OBS_WIDTH)).astype(np.float32))
    mask_np = (rng.random((args.batch, N_ACTIONS)) < 0.7).astype(np.int8)
    mask_np[np.arange(args.batch), rng.integers(N_ACTIONS, size=args.batch)] = 1
    mask = torch.from_numpy(mask_np)

    containers = {
        "dict": lambda obs: {SampleBatch.OBS: obs},
        "NestedDict": lambda obs: NestedDict({SampleBatch.OBS: obs}),
        "SampleBatch": lambda obs: SampleBatch({SampleBatch.OBS: obs}),
    }
    print(f"torch threads: {torch.get_num_threads()}, batch {args.batch} x {OBS_WIDTH} floats, "
          f"{N_ACTIONS} actions, median of {args.calls} alternating calls")
    print(f"{'pass':<12}{'batch':<13}{'plain µs':>10}{'masked µs':>11}{'ratio':>8}")
    for name in ("inference", "exploration", "train"):
        for kind, make in containers.items():
            if kind != "dict" and name == "train":
                continue
            plain_batch = make(observation)
            masked_batch = make({"observation": observation, "action_mask": mask})
            plain_fn = getattr(plain, f"forward_{name}")
            masked_fn = getattr(masked, f"forward_{name}")
            grad = torch.enable_grad() if name == "train" else torch.no_grad()
            with grad:
                # Same networks, same weights: the outputs differ only by the mask.
                ref = plain_fn(plain_batch)[SampleBatch.ACTION_DIST_INPUTS]
                got = masked_fn(masked_batch)[SampleBatch.ACTION_DIST_INPUTS]
                torch.testing.assert_close(got[mask == 1], ref[mask == 1], rtol=1e-4, atol=1e-4)
                t_plain, t_masked = compare(lambda: plain_fn(plain_batch), lambda: masked_fn(masked_batch), args.calls)
            print(f"{name:<12}{kind:<13}{t_plain * 1e6:>10.1f}{t_masked * 1e6:>11.1f}{t_masked / t_plain:>8.3f}")


if __name__ == "__main__":
    main()
