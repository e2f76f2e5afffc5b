"""Version information of the installed SDK distribution."""

from __future__ import annotations

from importlib import metadata

NOT_INSTALLED = "Not installed"


def get_orvanta_version() -> str:
    try:
        return metadata.version("orvanta")
    except metadata.PackageNotFoundError:
        return NOT_INSTALLED


def get_is_dev() -> bool:
    if ".dev" in get_orvanta_version():
        return True
    try:
        metadata.version("orvanta-dev")
    except metadata.PackageNotFoundError:
        return False
    return True
