"""Plugin definitions: which framework calls become records of their own."""

from __future__ import annotations

from typing import Any, Dict, List


def load_plugin_data(config: Dict[str, Any]) -> List[Dict[str, Any]]:
    """The plugin definitions for a profiler with this configuration."""
    return []
