import os
import tempfile

# Telemetry of test runs goes to a scratch directory, not the working tree.
# Set before any test imports the SDK settings, which read it once.
os.environ.setdefault(
    "ORVANTA_HISTORIAN_MONIKER", "file://" + tempfile.mkdtemp(prefix="orvanta-telemetry-")
)

import pytest


@pytest.fixture(scope="session")
def ray_local():
    """One local Ray for the whole session (starting Ray costs seconds)."""
    import ray

    started = not ray.is_initialized()
    if started:
        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    yield ray
    if started:
        ray.shutdown()
