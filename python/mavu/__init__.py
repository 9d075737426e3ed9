"""mavu: a tracing profiler and debugger for Python programs."""

from mavu.version import __version__

__all__ = ["__version__"]
