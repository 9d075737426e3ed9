"""Stand-ins for companion-package parts that the native core calls."""

from __future__ import annotations

import sys
import types
from typing import List, Optional

import msgpack


def install_serializer(monkeypatch, used: Optional[List[str]] = None) -> None:
    """Value serializers for recorded events, for the length of one test. The
    native bridge looks them up in sys.modules["mavu.serialize"] on every
    call; `used` receives "full" or "lightweight" per value."""

    def full(value):
        if used is not None:
            used.append("full")
        return msgpack.packb(value, default=repr)

    def lightweight(value):
        if used is not None:
            used.append("lightweight")
        return msgpack.packb(value, default=repr)

    module = sys.modules.get("mavu.serialize")
    if module is None:
        try:
            import mavu.serialize as module  # type: ignore[no-redef]
        except ImportError:
            module = types.ModuleType("mavu.serialize")
            monkeypatch.setitem(sys.modules, "mavu.serialize", module)
    monkeypatch.setattr(module, "dump_msgpack", full, raising=False)
    monkeypatch.setattr(module, "dump_msgpack_lightweight_repr", lightweight, raising=False)
