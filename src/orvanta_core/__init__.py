"""Core SDK: spaces, agent model, simulator client, configuration and utilities.

Kept light on purpose: importing the package loads no submodule, starts no
Ray and opens no socket. Import the submodules by their own paths.
"""

__version__ = "0.1.0"
