"""Bytes and time of the skill copy-back, from every environment or from one.

After each cycle the driver's skill takes the spaces and progress its
environments learned (`update_skill_from_algo`). Every environment holds a
copy of the skill of its own, each as large as the skill. This bench trains
nothing: it builds the algorithm of the example skill "reach"
(examples/grid_reach_agent) on a local Ray, `--runners` runners of `--envs`
environments each, and then, side by side in the same run, fetches the skill
`--repeats` times both ways: every environment's copy (RLlib's
`foreach_env`, what the copy-back did) and the first environment's copy
(`get_skill_from_workers`, what it does). It prints the bytes that reach the
driver (the skills as Ray serializes them) and the median time of each.

Run: PYTHONPATH=src python bench/skill_copy_back.py [--runners 1] [--envs 4] [--repeats 10] [--scenarios N]
"""
import argparse
import os
import statistics
import sys
import time

from bench_platform_utils import LocalPlatform, put_on_path, refuse_below, set_up_process


def parse_args(argv=None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runners", type=int, default=1, help="environment runners (default 1)")
    ap.add_argument("--envs", type=int, default=4, help="environments per runner (default 4)")
    ap.add_argument("--repeats", type=int, default=10, help="fetches timed each way (default 10)")
    ap.add_argument("--scenarios", type=int, default=0,
                    help="scenarios of the skill, for a heavier skill (default: the example's own)")
    args = ap.parse_args(argv)
    if args.scenarios < 0:
        ap.error(f"--scenarios must not be negative, got {args.scenarios}")
    refuse_below(ap, args, 1, ("runners", "envs", "repeats"))
    return args


ARGS = parse_args() if __name__ == "__main__" else None
put_on_path()
_TMP = set_up_process("skill-copy-back-") if ARGS is not None else None

import grid_reach_agent as example  # noqa: E402
import grid_reach_agent.agent as example_agent  # noqa: E402
from orvanta_core.utils.async_util import async_to_sync  # noqa: E402


def main() -> int:
    import ray.cloudpickle

    args = ARGS
    with LocalPlatform(example.build_trainer_config(), _TMP, num_cpus=args.runners + 1) as platform:
        if args.scenarios:
            size = example_agent.GRID_SIZE
            example_agent.SCENARIOS = [{"target": [i % size, (i // size) % size]} for i in range(args.scenarios)]
        agent = example.build_agent(training_cycles=1)
        async_to_sync(agent.init)()
        skill = agent.get_node_by_name("reach")
        skill.skill_config.resources.workers = args.runners
        skill.skill_config.resources.envs_per_worker = args.envs
        skill.set_checkpoint_directory(os.path.join(_TMP, "checkpoints"))
        tutor, algo, _ = platform.build_skill_algo(agent, skill, update_skill=False)

        def every_env():
            return [s for envs in algo.workers.foreach_env(tutor.get_skill_from_env) for s in envs]

        def one_env():
            return [tutor.get_skill_from_workers(algo)]

        figures = {}
        for name, fetch in (("every environment's copy", every_env), ("the first environment's copy", one_env)):
            fetch()  # warm-up
            times = []
            for _ in range(args.repeats):
                start = time.perf_counter()
                skills = fetch()
                times.append(time.perf_counter() - start)
            size = sum(len(ray.cloudpickle.dumps(s)) for s in skills)
            figures[name] = (len(skills), size, statistics.median(times))
        print(f"{args.runners} runner(s) of {args.envs} environments, {len(skill.get_scenarios())} scenarios; "
              f"{args.repeats} fetches each way")
        for name, (count, size, median) in figures.items():
            print(f"{name}: {count} skill(s), {size / 1e3:.1f} kB to the driver, median {median * 1e3:.1f} ms")
        (_, before, t_before), (_, after, t_after) = figures.values()
        print(f"bytes: {after / before:.2f} of before; time: {t_after / t_before:.2f} of before")
    return 0


if __name__ == "__main__":
    sys.exit(main())
