"""The Python-side profiler object that the native core registers."""

from __future__ import annotations

import os
import time
from typing import Any, Dict, Optional

DEFAULT_DB_PATH = os.path.join(".mavu", "db.sqlite3")


_CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def new_trace_id() -> str:
    """A fresh trace id: "trc_" and a ULID (48 bits of milliseconds, 80 random
    bits, Crockford base-32), the same form the native core makes."""
    value = (time.time_ns() // 1_000_000) << 80 | int.from_bytes(os.urandom(10), "big")
    chars = []
    for _ in range(26):
        chars.append(_CROCKFORD[value & 31])
        value >>= 5
    return "trc_" + "".join(reversed(chars))


class Profiler:
    """Holds what registration reads: the configuration, where traces go, and
    the identity of the trace. After `register_profiler(profiler)` its
    `native_profiler` attribute is the native state that records."""

    def __init__(
        self,
        *,
        config: Optional[Dict[str, Any]] = None,
        db_path: "os.PathLike[str] | str" = DEFAULT_DB_PATH,
        one_trace_per_test: bool = False,
        trace_id: Optional[str] = None,
        source: str = "script",
    ) -> None:
        self.config: Dict[str, Any] = dict(config or {})
        self.db_path = db_path
        self.one_trace_per_test = one_trace_per_test
        self.trace_id = trace_id if trace_id is not None else new_trace_id()
        self.source = source
        self.native_profiler: Any = None

    def __call__(self, *args: Any) -> None:
        # Registration requires a callable; the native profile function does
        # the work, so calling the object itself does nothing.
        return None
