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
    import mavu.writer

    mavu.writer.drain()  # requests are stored by the background writer
    if not mavu.db.database_exists(str(db_path)):
        return []
    out = []
    for info in reversed(mavu.db.list_traces(db_path)):
        out.append(Stored(info, serialize.loads(mavu.db.load_trace_row(db_path, info.row_id))))
    return out


def raw_database_bytes(db_path: Any) -> bytes:
    """The database file and its write-ahead log, as stored on disk, and
    every stored document as it was before it was compressed (the files
    alone hold the documents compressed, where no text can be found)."""
    data = b""
    for suffix in ("", "-wal"):
        path = str(db_path) + suffix
        if os.path.exists(path):
            with open(path, "rb") as handle:
                data += handle.read()
    return data + stored_documents_bytes(db_path)


def stored_documents_bytes(db_path: Any) -> bytes:
    """Every document stored in ``db_path``, uncompressed, joined."""
    import mavu.writer
    from mavu import db

    mavu.writer.drain()
    if not os.path.exists(str(db_path)):
        return b""
    trace_ids = {info.trace_id for info in db.list_traces(str(db_path))}
    return b"".join(doc for trace_id in sorted(trace_ids) for doc in db.load_trace(str(db_path), trace_id))


def is_redacted(value: Any) -> bool:
    return isinstance(value, dict) and value.get("$mavu") == "redacted"
