"""The soak's simulator: GridReach that fails on a scenario change when armed.

The soak arms it by dropping a file named "<seq>-<road>-<how>" into
``env_init["arm_dir"]``: the next simulator that takes a scenario on that road
claims the file (a rename into "struck/", so only one strikes) and fails
before it answers:

- road "move": a scenario that replaces one it already had (an environment
  moving on, or a recreated runner taken to the driver's scenario);
- road "first": the first scenario of a new simulator (a new environment, or
  one that replaced a failed simulator);
- how "exit": the process exits (the connection closes); "hang": it stops
  itself (SIGSTOP), so the request times out.

The soak puts bench/ on its path; the trainer ships this package to the
runners and the simulator hosts, as it does a user's simulator package.
"""

import os
import signal

from orvanta_core.sim.toy import GridReach

ROADS = ("move", "first")
HOWS = ("exit", "hang")


class ScenarioFaults(GridReach):
    extra_options = frozenset({"arm_dir"})

    def configure(self, env_init: dict) -> None:
        super().configure(env_init)
        self.arm_dir = self.env_init.get("arm_dir")

    def set_scenario(self, scenario) -> None:
        previous = self.scenario
        road = "first" if previous is None else "move" if scenario != previous else None
        if road is not None and self.arm_dir:
            self._strike(road)
        super().set_scenario(scenario)

    def _strike(self, road: str) -> None:
        try:
            armed = sorted(os.listdir(self.arm_dir))
        except OSError:
            return
        for name in armed:
            parts = name.split("-")
            if len(parts) != 3 or parts[1] != road or parts[2] not in HOWS:
                continue
            struck = os.path.join(self.arm_dir, "struck", f"{name}-{self.sim_id}-{os.getpid()}")
            try:
                os.rename(os.path.join(self.arm_dir, name), struck)
            except OSError:  # another simulator claimed it
                continue
            if parts[2] == "exit":
                os._exit(5)
            os.kill(os.getpid(), signal.SIGSTOP)
            return
