import sys
from pathlib import Path

# The helpers module sits beside this file (the test directory is no package).
sys.path.insert(0, str(Path(__file__).resolve().parent))
from drive_unit_helpers import loader, run, telemetry  # noqa: E402,F401  (fixtures)
