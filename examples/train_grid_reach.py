"""Train the bundled example agent on the bundled GridReach simulator.

    python examples/train_grid_reach.py [--cycles N]
"""
import argparse
import importlib.util
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cycles", type=int, default=3, help="training cycles per skill")
    args = ap.parse_args()

    from grid_reach_agent.agent import build_agent

    agent = build_agent()
    if importlib.util.find_spec("orvanta_train.trainer.trainer") is None:
        print(
            "The trainer is not part of this build yet. Once it is, this command trains "
            f"the skills of agent {agent.name!r} in the order {agent.get_training_order()!r} "
            f"for {args.cycles} cycle(s) each on the GridReach simulator, then records a video "
            "and writes a benchmark report."
        )
        return 0
    from orvanta_train.trainer.trainer import Trainer

    trainer = Trainer({})
    try:
        trainer.train(agent, args.cycles)
    finally:
        trainer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
