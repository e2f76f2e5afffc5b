"""Train the bundled example agent on the bundled GridReach simulator.

    python examples/train_grid_reach.py [--cycles N]

Starts a local Ray, trains the skill "reach" until it has mastered its three
scenarios (about eight cycles) or for at most N cycles (progress goes to the
log), saves its checkpoint under checkpoints/reach, then records one episode
and benchmarks the trained agent. Outputs land in ./grid_reach_run.
"""
import argparse
import os
import sys

EXAMPLES = os.path.dirname(os.path.abspath(__file__))
# The agent package must import here; the trainer ships it to the Ray workers
# (it is listed in the configuration's custom_modules).
sys.path.insert(0, EXAMPLES)


def benchmark_summary(path: str) -> list[str]:
    """One line per scenario of the benchmark report: its episodes' lengths and
    how many ended on the target (the last entry of an episode is where it led)."""
    import json

    with open(path) as f:
        report = json.load(f)
    lines = []
    for skill, scenarios in report.items():
        for name, entry in scenarios.items():
            episodes = [steps for key, steps in entry.items() if key.startswith("episode-")]
            lengths = [len(steps) - 1 for steps in episodes]
            reached = sum(float(str(steps[-1]["state"]["distance"]).strip("[] ")) == 0.0 for steps in episodes)
            lines.append(f"  {skill} {name} {entry['scenario_data'] or '{}'}: steps per episode {lengths}, "
                         f"target reached in {reached} of {len(episodes)}")
    return lines


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cycles", type=int, default=20, help="training cycles per skill, at most (default 20)")
    args = ap.parse_args()
    if args.cycles < 1:
        ap.error(f"--cycles must be at least 1, got {args.cycles}")

    from grid_reach_agent import build_agent, build_trainer_config
    from orvanta_train.trainer.trainer import Trainer

    # The skill's own option fixes its cycle count; small batches (400 steps)
    # keep a cycle to seconds on two cores.
    agent = build_agent(training_cycles=args.cycles)
    config = build_trainer_config().model_dump()
    config["active_working_directory"] = os.path.abspath("grid_reach_run")
    config["post_processing"] = {
        "record": {"max_frames": 60, "avi_file_name": "grid_reach.avi"},
        "benchmark": {"num_episodes_per_scenario": 2, "file_name": "grid_reach_benchmark.json"},
    }
    os.makedirs(config["active_working_directory"], exist_ok=True)
    report = os.path.join(config["active_working_directory"], config["post_processing"]["benchmark"]["file_name"])
    if os.path.isfile(report):
        os.remove(report)  # an earlier run's, which the summary below must not show

    trainer = Trainer(config)
    try:
        trainer.train(agent, args.cycles)
    except KeyboardInterrupt:
        # Ctrl-C (or SIGTERM): the close below saves what the skill has learnt
        # and stops the simulators and Ray; the script then ends as usual, with
        # status 0. Handled here, once the interrupt has unwound the training,
        # not inside a signal handler: closing waits on Ray, which must not
        # happen in the middle of an interrupted Ray call.
        print("Interrupted: saving what the skill has learnt and cleaning up...", file=sys.stderr)
    finally:
        trainer.close()
    if os.path.isfile(report):
        print("Benchmark (no exploration):", *benchmark_summary(report), sep="\n")
    print(f"Checkpoint: {agent.get_node_by_name('reach').get_checkpoint_directory()}")
    print(f"Outputs: {config['active_working_directory']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
