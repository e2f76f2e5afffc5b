"""The bundled grid simulator, writing down each episode's target with its
process and its environment's place (to the file ORVANTA_TEST_SEEN names)."""
import json
import os

from orvanta_core.sim.toy import GridReach


class RecordingGrid(GridReach):
    def reset(self):
        sensors, info = super().reset()
        path = os.environ.get("ORVANTA_TEST_SEEN")
        if path:
            place = getattr(self, "draw_place", None)
            place = None if place is None else list(place)
            with open(path, "a") as f:
                f.write(json.dumps([os.getpid(), place, sensors["target"].astype(int).tolist()]) + "\n")
        return sensors, info
