"""Distributions of a test's own, built and installed with pip as a user
installs them, offline: from a wheel built from their folder, from the
folder itself, or by name from a folder of wheels, as from an index (pip
records no direct URL for those)."""
import subprocess
import sys
import tempfile
from pathlib import Path

PYPROJECT = """
[build-system]
requires = ["setuptools"]
build-backend = "setuptools.build_meta"

[project]
name = "{name}"
version = "1"

[tool.setuptools.packages.find]
include = ["{top}*"]
namespaces = true
"""

OFFLINE = ["--no-deps", "--no-index", "--no-build-isolation", "--no-cache-dir"]


def pip(*args):
    done = subprocess.run([sys.executable, "-m", "pip", "--disable-pip-version-check", "-q", *map(str, args)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]


def install(work, module, text, source, name=None, target=None):
    """Installs a distribution (`name`, by default after `module`) holding
    the package `module` (a namespace's too: "acme.tools"), whose
    ``__init__.py`` is `text`, from a project folder made under `work`: from
    a wheel built from it (`source` "wheel"), from the folder ("folder") or by
    name from a folder of wheels ("index"). Into `target` (``pip install
    --target``), else into this Python's environment, over any installed."""
    project = Path(tempfile.mkdtemp(prefix="project-", dir=work))
    package = project.joinpath(*module.split("."))
    package.mkdir(parents=True)
    (package / "__init__.py").write_text(text)
    name = name or module.replace(".", "-")
    (project / "pyproject.toml").write_text(PYPROJECT.format(name=name, top=module.split(".")[0]))
    into = ["--target", target] if target else ["--force-reinstall"]
    if source == "folder":
        pip("install", *OFFLINE, *into, project)
        return
    pip("wheel", *OFFLINE, "-w", project / "wheels", project)
    wheel = [next((project / "wheels").glob("*.whl"))] if source == "wheel" else ["--find-links", project / "wheels",
                                                                                  name]
    pip("install", *OFFLINE, *into, *wheel)
