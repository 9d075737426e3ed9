"""A tiny project: shapes, grouped with a dependency and written as JSON."""

from sampleapp.core import main

__all__ = ["main"]
