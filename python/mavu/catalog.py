"""The traces in a database, for readers: a trace named by a prefix of its
id, each trace's listing facts, and a trace's call model.

A trace's rows (one per save) are read through :mod:`mavu.db`; what a trace
holds is counted by :mod:`mavu.documents`, once per document: a trace that
is still being saved, document by document, is only counted for its new
documents when it is listed again.
"""

from __future__ import annotations

import re
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

from mavu import db
from mavu.documents import TraceContents, trace_contents
from mavu.model import TraceModel, build_model
from mavu.render import format_iso_time, plural
from mavu.sources import source_roots_for

__all__ = [
    "BriefCache",
    "TraceBrief",
    "TraceLookupError",
    "brief_of",
    "group_rows",
    "list_briefs",
    "load_model",
    "previous_run",
    "recording_place",
    "resolve_trace_id",
]


class TraceLookupError(LookupError):
    """No trace, or more than one, answers to what the user named."""


_BACK_FROM_LAST = re.compile(r"^last~(\d+)$")


def resolve_trace_id(db_path: str, ref: str) -> str:
    """The trace id that ``ref`` names: a whole id, a unique prefix (with or
    without "trc_", any case), "last" for the latest saved trace, or
    "last~N" for the Nth trace saved before it ("last~1": the one before)."""
    rows = db.list_traces(db_path)
    if not rows:
        raise TraceLookupError("no traces stored in {}".format(db.describe(db_path)))
    if ref == "last":
        return rows[0].trace_id
    ids = [group[0].trace_id for group in group_rows(rows)]
    back = _BACK_FROM_LAST.match(ref)
    if back is not None:
        steps = int(back.group(1))
        if steps >= len(ids):
            raise TraceLookupError(
                "{!r}: {} holds {}, so the earliest is last~{}".format(ref, db.describe(db_path), plural(len(ids), "trace"), len(ids) - 1)
            )
        return ids[steps]
    if ref in ids:
        return ref
    wanted = ref.upper()
    matches = [
        tid
        for tid in ids
        if wanted
        and (tid.upper().startswith(wanted) or (tid.startswith("trc_") and tid[4:].upper().startswith(wanted)))
    ]
    if len(matches) == 1:
        return matches[0]
    if not matches:
        raise TraceLookupError("no trace matches {!r} in {}".format(ref, db.describe(db_path)))
    shown = ", ".join(matches[:3]) + (", ..." if len(matches) > 3 else "")
    raise TraceLookupError("{!r} matches {} traces ({}); give more of the id".format(ref, len(matches), shown))


def load_model(db_path: str, trace_id: str) -> TraceModel:
    """The call model of a stored trace (every save of it)."""
    documents = db.load_trace(db_path, trace_id)
    if not documents:
        raise TraceLookupError("no trace {} in {}".format(trace_id, db.describe(db_path)))
    roots, stopped_at = recording_place(db_path, trace_id)
    return build_model(documents, roots, stopped_at=stopped_at)


def recording_place(db_path: str, trace_id: str) -> Tuple[List[str], Optional[float]]:
    """What a reader needs besides a trace's documents, from the facts its
    rows were stored with (see :func:`mavu.sources.source_roots_for`): the
    folders its recorded paths are relative to, and when the recording
    stopped (None for traces stored without it)."""
    recorded: Dict[str, Any] = {}
    for info in sorted(db.trace_info(db_path, trace_id), key=lambda info: info.save_seq):
        if info.metadata:
            recorded.update(info.metadata)
    stopped_at = recorded.get("stopped_at")
    if not isinstance(stopped_at, (int, float)) or isinstance(stopped_at, bool):
        stopped_at = None
    return source_roots_for(db_path, recorded), stopped_at


# ---------------------------------------------------------------------------
# Listing


class TraceBrief:
    """What a listing shows about one trace: its rows' facts and what its
    documents hold."""

    def __init__(self, rows: Sequence[db.TraceInfo], contents: TraceContents) -> None:
        ordered = sorted(rows, key=lambda info: info.save_seq)
        self.trace_id = ordered[0].trace_id
        self.row_ids = [info.row_id for info in ordered]
        self.saved_at = max(info.saved_at for info in ordered)
        self.source: Optional[str] = None
        self.version: Optional[str] = None
        self.commit_sha: Optional[str] = None
        self.byte_size = 0
        #: Extra fields (a test's node id and outcome, a request's path ...),
        #: which can be set after the save.
        self.metadata: Dict[str, Any] = {}
        for info in ordered:
            self.source = info.source or self.source
            self.version = info.version or self.version
            self.commit_sha = info.commit_sha or self.commit_sha
            self.byte_size += info.byte_size
            if info.metadata:
                self.metadata.update(info.metadata)
        self.contents = contents

    @property
    def test_id(self) -> Optional[str]:
        for key in ("nodeid", "test_id"):
            if isinstance(self.metadata.get(key), str):
                return self.metadata[key]
        test_ids = self.contents.test_ids
        if not test_ids:
            return None
        more = len(test_ids) - 1
        return test_ids[0] + (" (+{} more)".format(more) if more else "")

    @property
    def outcome(self) -> Optional[str]:
        if isinstance(self.metadata.get("outcome"), str):
            return self.metadata["outcome"]
        outcomes = self.contents.outcomes
        if not outcomes:
            return None
        if len(set(outcomes)) == 1:
            return outcomes[0]
        counts: Dict[str, int] = {}
        for outcome in outcomes:
            counts[outcome] = counts.get(outcome, 0) + 1
        return ", ".join("{} {}".format(n, name) for name, n in sorted(counts.items()))

    @property
    def run_key(self) -> Optional[Tuple[str, ...]]:
        """What makes two traces runs of the same thing: the test id, a
        request's method and path, or else the source and command line;
        None when the trace says none of these."""
        metadata = self.metadata
        test = self.test_id
        if test is not None:
            return ("test", test)
        if isinstance(metadata.get("method"), str) and isinstance(metadata.get("path"), str):
            return ("request", metadata["method"], metadata["path"])
        if self.contents.command_line_args:
            return ("command", self.source or "", " ".join(self.contents.command_line_args))
        return None

    @property
    def what(self) -> str:
        """The test id, or the source and the command line."""
        test = self.test_id
        if test is not None:
            return test
        command = " ".join(self.contents.command_line_args)
        return "{} {}".format(self.source or "?", command).strip()

    def as_json(self) -> Dict[str, Any]:
        contents = self.contents
        return {
            "trace_id": self.trace_id,
            "saved_at": self.saved_at,
            "saved_at_iso": format_iso_time(self.saved_at),
            "source": self.source,
            "command_line_args": contents.command_line_args,
            "test_id": self.test_id,
            "outcome": self.outcome,
            "calls": contents.calls,
            # Plugin events: a start and end record of one frame count once.
            "plugin_records": contents.plugin_events,
            "threads": contents.thread_count,
            "start": contents.start,
            "duration": contents.duration,
            "saves": len(self.row_ids),
            "row_ids": self.row_ids,
            "byte_size": self.byte_size,
            "version": self.version,
            "commit_sha": self.commit_sha,
            "metadata": self.metadata,
        }


def brief_of(rows: Sequence[db.TraceInfo], documents: Iterable[bytes]) -> TraceBrief:
    """A trace's listing facts from its rows (any order) and documents (save
    order)."""
    return TraceBrief(rows, trace_contents(documents))


def previous_run(briefs: Sequence[TraceBrief], trace_id: str) -> Optional[TraceBrief]:
    """The run of the same test, request or command saved before
    ``trace_id``, from ``briefs`` (newest first, as listed); None when
    there is none."""
    position = next((i for i, brief in enumerate(briefs) if brief.trace_id == trace_id), None)
    if position is None:
        return None
    key = briefs[position].run_key
    if key is None:
        return None
    for brief in briefs[position + 1 :]:
        if brief.run_key == key:
            return brief
    return None


def group_rows(rows: Sequence[db.TraceInfo]) -> List[List[db.TraceInfo]]:
    """Rows grouped by trace id, the trace saved most recently first."""
    groups: Dict[str, List[db.TraceInfo]] = {}
    for row in rows:  # newest first
        groups.setdefault(row.trace_id, []).append(row)
    return list(groups.values())


class BriefCache:
    """What each listed trace holds, kept between listings (stored documents
    never change; a trace gains documents at the end), so the web viewer's
    polling reads each document once."""

    def __init__(self) -> None:
        self._counted: Dict[str, Tuple[Tuple[int, ...], TraceContents]] = {}

    def get(self, db_path: str, rows: Sequence[db.TraceInfo]) -> TraceBrief:
        ordered = sorted(rows, key=lambda info: info.save_seq)
        trace_id = ordered[0].trace_id
        row_ids = tuple(row.row_id for row in ordered)
        known = self._counted.pop(trace_id, None)
        if known is not None and row_ids[: len(known[0])] == known[0]:
            contents = known[1]
            new_rows = ordered[len(known[0]) :]
        else:
            contents = TraceContents()
            new_rows = ordered
        # Read before counting, so that a failed read leaves nothing half
        # counted behind.
        documents = [db.load_trace_row(db_path, row.row_id) for row in new_rows]
        trace_contents(documents, contents)
        self._counted[trace_id] = (row_ids, contents)
        return TraceBrief(ordered, contents)

    def forget_others(self, keep: Iterable[str]) -> None:
        """Drop all but the traces ``keep`` names."""
        wanted = set(keep)
        for trace_id in list(self._counted):
            if trace_id not in wanted:
                del self._counted[trace_id]


def list_briefs(
    db_path: str,
    *,
    limit: Optional[int] = None,
    source: Optional[str] = None,
    since: Optional[float] = None,
    until: Optional[float] = None,
    cache: Optional[BriefCache] = None,
) -> List[TraceBrief]:
    """Listing facts of the stored traces, the trace saved most recently
    first; the filters are :func:`mavu.db.list_traces`'."""
    rows = db.list_traces(db_path, source=source, since=since, until=until)
    groups = group_rows(rows)
    if limit:
        groups = groups[:limit]
    cache = cache if cache is not None else BriefCache()
    briefs = []
    for group in groups:
        try:
            briefs.append(cache.get(db_path, group))
        except db.TraceNotFoundError:
            continue  # deleted since it was listed
    return briefs
