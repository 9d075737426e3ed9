"""Reading stored traces back for the web tests."""

from __future__ import annotations

import os
from typing import Any, Dict, List, NamedTuple

import mavu.db
from mavu import serialize


class Stored(NamedTuple):
    info: Any  # mavu.db.TraceInfo
    document: Dict[str, Any]  # decoded with mavu.serialize.loads

    @property
    def records(self) -> List[Dict[str, Any]]:
        """The main thread's records, then every other thread's."""
        out = list(self.document["frames_of_interest"])
        for records in self.document["frames"].values():
            out.extend(records)
        return out

    def plugin_records(self) -> List[Dict[str, Any]]:
        return [r for r in self.records if r.get("type") != "frame"]

    def functions(self) -> List[str]:
        """co_name of every frame record's call, in order."""
        return [r["co_name"] for r in self.records if r.get("type") == "frame" and r["event"] == "call"]

    def of_type(self, *types: str) -> List[Dict[str, Any]]:
        return [r for r in self.records if r.get("type") in types]


def stored(db_path: Any) -> List[Stored]:
    """Every stored document, oldest save first."""
    if not os.path.exists(str(db_path)):
        return []
    out = []
    for info in reversed(mavu.db.list_traces(db_path)):
        out.append(Stored(info, serialize.loads(mavu.db.load_trace_row(db_path, info.row_id))))
    return out


def raw_database_bytes(db_path: Any) -> bytes:
    """The database file and its write-ahead log, as stored on disk."""
    data = b""
    for suffix in ("", "-wal"):
        path = str(db_path) + suffix
        if os.path.exists(path):
            with open(path, "rb") as handle:
                data += handle.read()
    return data


def is_redacted(value: Any) -> bool:
    return isinstance(value, dict) and value.get("$mavu") == "redacted"
