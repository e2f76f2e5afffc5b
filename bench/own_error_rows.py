"""How often the simulator's own-error rule halts a run that should train:
a draw the simulator refuses at random (3 resets in 4 by default), every
accepted reset an episode that ends well. Each environment meets runs of
refusals between acceptances, a run of L refusals with probability
p^L (1 - p); only runs of at least IN_A_ROW refusals can replace a simulator
or halt. Those runs are fed, refusal by refusal, to the environment's own
rule (``OwnErrors``, the new simulator taken on NEW_SIMULATOR), and side by
side to the rule before it (the row persisted once 20 were met on two
simulators, so a replacement's first refusal halted). Prints, for each rule,
the halts per million resets and the expected cycles between false halts at
``--resets-per-cycle`` resets (asked and refused) a cycle, with the exact
figure beside the measured one. The default is what the example's walker
asked on such a draw (the target drawn from [2, 2] three times in four, on
its start [2, 2]): 1,446 resets a cycle of 400 steps over 60 cycles.
Run: PYTHONPATH=src python bench/own_error_rows.py [--refusal 0.75] [--resets 4e8]
     [--resets-per-cycle 1446] [--seed 0]
"""

import argparse
import time

import numpy as np

from orvanta_train.env.own_errors import IN_A_ROW, NEW_SIMULATOR, PERSISTS, OwnErrors


def earlier_rule_halts(length):
    """The rule before: a run of `length` refusals halts once it reaches
    IN_A_ROW + 1 (the replacement's first refusal made two simulators)."""
    return length >= IN_A_ROW + 1


def own_rule_halts(own, length):
    """Feeds a run of `length` refusals to `own`, a new simulator on
    NEW_SIMULATOR; whether it persisted. The run's acceptance clears it."""
    sim = 0
    try:
        for _ in range(length):
            verdict = own.met(0, f"sim-{sim}", None, "refused", True, "scenario 1 of 1", {})
            if verdict == NEW_SIMULATOR:
                sim += 1
            elif verdict == PERSISTS:
                return True
        return False
    finally:
        own.ended_well(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--refusal", type=float, default=0.75)
    parser.add_argument("--resets", type=float, default=4e8, help="resets asked, refused or not")
    parser.add_argument("--resets-per-cycle", type=float, default=1446.0)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    p, total = args.refusal, int(args.resets)
    rng = np.random.default_rng(args.seed)
    started = time.perf_counter()
    asked = runs = long_runs = 0
    halts = {"earlier rule": 0, "this rule": 0}
    own = OwnErrors()
    while asked < total:
        # Refusals before each acceptance: numpy's geometric counts the trials to a success.
        lengths = rng.geometric(1.0 - p, size=min(10_000_000, max(1, int((total - asked) * (1.0 - p)) + 1))) - 1
        asked += int(lengths.sum()) + lengths.size
        runs += lengths.size
        for length in lengths[lengths >= IN_A_ROW].tolist():
            long_runs += 1
            halts["earlier rule"] += earlier_rule_halts(length)
            halts["this rule"] += own_rule_halts(own, length)
    print(f"refusal {p}, {asked:,} resets, {runs:,} episodes, {long_runs:,} runs of {IN_A_ROW} or more refusals "
          f"(a simulator replaced), {time.perf_counter() - started:.1f} s")
    exact = {"earlier rule": (1 - p) * p ** (IN_A_ROW + 1), "this rule": (1 - p) * p ** (2 * IN_A_ROW)}
    for name, count in halts.items():
        rate = count / asked
        cycles = args.resets_per_cycle * rate
        print(f"{name}: {count:,} halts, {rate * 1e6:.3f} per million resets (exact {exact[name] * 1e6:.3f}); "
              f"at {args.resets_per_cycle:.0f} resets a cycle, one false halt in "
              f"{(1 / cycles) if cycles else float('inf'):,.0f} cycles "
              f"(exact {1 / (args.resets_per_cycle * exact[name]):,.0f})")


if __name__ == "__main__":
    main()
