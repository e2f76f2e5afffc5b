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
import shutil
import statistics
import sys
import tempfile
import time

from bench_platform_utils import stop_platform

HERE = os.path.dirname(os.path.abspath(__file__))
_PATHS = [HERE, os.path.join(os.path.dirname(HERE), "examples")]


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
    for name in ("runners", "envs", "repeats"):
        if getattr(args, name) < 1:
            ap.error(f"--{name} must be at least 1, got {getattr(args, name)}")
    return args


ARGS = parse_args() if __name__ == "__main__" else None
_TMP = tempfile.mkdtemp(prefix="skill-copy-back-") if ARGS is not None else None
for _p in reversed(_PATHS):
    if _p not in sys.path:
        sys.path.insert(0, _p)
if ARGS is not None:
    os.environ["PYTHONPATH"] = os.pathsep.join(
        dict.fromkeys(_PATHS + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    os.environ["ORVANTA_HISTORIAN_MONIKER"] = "off"
    os.environ.setdefault("ORVANTA_LOG_LEVEL", "WARNING")

import grid_reach_agent as example  # noqa: E402
import grid_reach_agent.agent as example_agent  # noqa: E402
from orvanta_core.utils.async_util import async_to_sync  # noqa: E402


def main() -> int:
    import ray
    import ray.cloudpickle
    from ray.rllib.models import ModelCatalog

    from orvanta_train.model.maskednet import TorchActionMask
    from orvanta_train.trainer.make_tutor import make_tutor
    from orvanta_train.trainer.trainer import Trainer

    args = ARGS
    ray.init(address="local", num_cpus=args.runners + 1, include_dashboard=False, log_to_driver=False)
    config = example.build_trainer_config().model_dump()
    config["active_working_directory"] = os.path.join(_TMP, "work")
    trainer = Trainer(config)
    trainer.sim_mgr = trainer._init_sim_mgr(trainer.config)
    trainer.arena_factory = trainer._init_arena_factory(trainer.sim_mgr)
    ModelCatalog.register_custom_model("orvanta_action_masking_model", TorchActionMask)
    algo = None
    try:
        if args.scenarios:
            size = example_agent.GRID_SIZE
            example_agent.SCENARIOS = [{"target": [i % size, (i // size) % size]} for i in range(args.scenarios)]
        agent = example.build_agent(training_cycles=1)
        async_to_sync(agent.init)()
        skill = agent.get_node_by_name("reach")
        skill.skill_config.resources.workers = args.runners
        skill.skill_config.resources.envs_per_worker = args.envs
        skill.set_checkpoint_directory(os.path.join(_TMP, "checkpoints"))
        tutor = make_tutor(agent, skill, trainer.config)
        algo = tutor.algo = tutor.create_or_restore_ray_algo()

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
    finally:
        stop_platform(algo, sim_mgr=trainer.sim_mgr)
        shutil.rmtree(_TMP, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
