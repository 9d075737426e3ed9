"""The traces in a database, for readers: a trace named by a prefix of its
id, each trace's listing facts, and a trace's call model.

A trace's rows (one per save) are read through :mod:`mavu.db`; what a trace
holds is counted by :mod:`mavu.documents`, once per document: a trace that
is still being saved, document by document, is only counted for its new
documents when it is listed again.
"""

from __future__ import annotations

import collections
import copy
import fnmatch
import hashlib
import json
import re
import threading
from typing import Any, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple

from mavu import db
from mavu.documents import TraceContents, trace_contents
from mavu.model import TraceModel, build_model
from mavu.render import format_iso_time, plural
from mavu.sources import source_roots_for

__all__ = [
    "BriefCache",
    "ListFilter",
    "ListPage",
    "TraceBrief",
    "TraceLookupError",
    "brief_of",
    "group_rows",
    "list_briefs",
    "list_page",
    "list_tag",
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


def count_rows(
    db_path: str, rows: Iterable[db.TraceInfo], contents: Optional[TraceContents] = None
) -> TraceContents:
    """What the documents of ``rows`` (in save order) hold, read and counted
    one at a time: a long trace is hundreds of documents, too many to hold
    in memory at once. ``contents`` is continued when given."""
    contents = contents if contents is not None else TraceContents()
    for row in rows:
        trace_contents([db.load_trace_row(db_path, row.row_id)], contents)
    return contents


def count_stored_trace(db_path: str, trace_id: str) -> TraceContents:
    """What every save of a stored trace holds together."""
    rows = sorted(db.trace_info(db_path, trace_id), key=lambda info: info.save_seq)
    return count_rows(db_path, rows)


# ---------------------------------------------------------------------------
# Listing


class TraceBrief:
    """What a listing shows about one trace: its rows' facts and what its
    documents hold."""

    def __init__(self, rows: Sequence[db.TraceInfo], contents: Optional[TraceContents]) -> None:
        ordered = sorted(rows, key=lambda info: info.save_seq)
        self.rows = ordered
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
        #: What the documents hold; None while they are not counted yet
        #: (a listing that does not wait for them).
        self.contents = contents

    @property
    def counted(self) -> bool:
        return self.contents is not None

    @property
    def test_id(self) -> Optional[str]:
        for key in ("nodeid", "test_id"):
            if isinstance(self.metadata.get(key), str):
                return self.metadata[key]
        if self.contents is None:
            return None
        test_ids = self.contents.test_ids
        if not test_ids:
            return None
        more = len(test_ids) - 1
        return test_ids[0] + (" (+{} more)".format(more) if more else "")

    @property
    def outcome(self) -> Optional[str]:
        if isinstance(self.metadata.get("outcome"), str):
            return self.metadata["outcome"]
        if self.contents is None:
            return None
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
    def method(self) -> Optional[str]:
        value = self.metadata.get("method")
        return value if isinstance(value, str) else None

    @property
    def path(self) -> Optional[str]:
        value = self.metadata.get("path")
        return value if isinstance(value, str) else None

    @property
    def status(self) -> Optional[int]:
        value = self.metadata.get("status")
        return value if isinstance(value, int) and not isinstance(value, bool) else None

    @property
    def kind(self) -> str:
        """"request" (a web request's trace), "test" (a test's, or a run of
        tests) or "program"."""
        if self.method is not None or self.path is not None:
            return "request"
        if self.test_id is not None or (self.contents is not None and self.contents.outcomes):
            return "test"
        return "program"

    @property
    def run_key(self) -> Optional[Tuple[str, ...]]:
        """What makes two traces runs of the same thing: the test id, a
        request's method and path, or else the source and command line;
        None when the trace says none of these."""
        test = self.test_id
        if test is not None:
            return ("test", test)
        if self.method is not None and self.path is not None:
            return ("request", self.method, self.path)
        if self.contents is not None and self.contents.command_line_args:
            return ("command", self.source or "", " ".join(self.contents.command_line_args))
        return None

    @property
    def what(self) -> str:
        """The request, the test id, or the source and the command line."""
        if self.kind == "request":
            return "{} {}".format(self.method or "?", self.path or "?")
        test = self.test_id
        if test is not None:
            return test
        command = " ".join(self.contents.command_line_args) if self.contents is not None else ""
        return "{} {}".format(self.source or "?", command).strip()

    def as_json(self) -> Dict[str, Any]:
        contents = self.contents
        if contents is None:
            contents = _NOT_COUNTED
        return {
            "counted": self.counted,
            "trace_id": self.trace_id,
            "saved_at": self.saved_at,
            "saved_at_iso": format_iso_time(self.saved_at),
            "source": self.source,
            "command_line_args": contents.command_line_args,
            "kind": self.kind,
            "what": self.what,
            "test_id": self.test_id,
            "outcome": self.outcome,
            "method": self.method,
            "path": self.path,
            "status": self.status,
            "calls": contents.calls,
            # Plugin events: a start and end record of one frame count once.
            "plugin_records": contents.plugin_events,
            "threads": contents.thread_count,
            "tasks": contents.task_count,
            "start": contents.start,
            "duration": contents.duration,
            "saves": len(self.row_ids),
            "row_ids": self.row_ids,
            "byte_size": self.byte_size,
            "version": self.version,
            "commit_sha": self.commit_sha,
            "metadata": self.metadata,
        }


class _NotCounted:
    """What the JSON of a trace not counted yet shows for its counts."""

    calls = plugin_events = thread_count = task_count = start = duration = None
    command_line_args: List[str] = []


_NOT_COUNTED = _NotCounted()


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
    polling reads each document once. It keeps the ``size`` traces listed
    last."""

    def __init__(self, size: int = 5000) -> None:
        self._counted: "collections.OrderedDict[str, Tuple[Tuple[int, ...], TraceContents]]" = collections.OrderedDict()
        self.size = size
        #: How many times a trace was counted: a listing that changed.
        self.generation = 0
        self._lock = threading.Lock()

    def peek(self, rows: Sequence[db.TraceInfo]) -> Optional[TraceBrief]:
        """The trace's facts if it is counted as its rows are now, without
        reading anything; else None."""
        ordered = sorted(rows, key=lambda info: info.save_seq)
        row_ids = tuple(row.row_id for row in ordered)
        with self._lock:
            known = self._counted.get(ordered[0].trace_id)
        if known is None or known[0] != row_ids:
            return None
        return TraceBrief(ordered, known[1])

    def get(self, db_path: str, rows: Sequence[db.TraceInfo]) -> TraceBrief:
        ordered = sorted(rows, key=lambda info: info.save_seq)
        trace_id = ordered[0].trace_id
        row_ids = tuple(row.row_id for row in ordered)
        with self._lock:
            known = self._counted.get(trace_id)
        if known is not None and known[0] == row_ids:
            return TraceBrief(ordered, known[1])
        contents = TraceContents()
        new_rows = ordered
        if known is not None and row_ids[: len(known[0])] == known[0]:
            # Counted before the trace grew: the count goes on from there,
            # in a copy, so that a listing reading the old one meanwhile
            # does not see it half done.
            contents = copy.deepcopy(known[1])
            new_rows = ordered[len(known[0]) :]
        # A failed read leaves nothing half counted behind in the cache.
        count_rows(db_path, new_rows, contents)
        with self._lock:
            self._counted.pop(trace_id, None)
            self._counted[trace_id] = (row_ids, contents)
            self.generation += 1
            while len(self._counted) > self.size:
                self._counted.popitem(last=False)
        return TraceBrief(ordered, contents)

    def forget_others(self, keep: Iterable[str]) -> None:
        """Drop all but the traces ``keep`` names."""
        wanted = set(keep)
        with self._lock:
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
    return list_page(db_path, ListFilter(source=source), 0, limit or None, since=since, until=until, cache=cache).briefs


# ---------------------------------------------------------------------------
# Filters and pages

_STATUS_ITEM = re.compile(r"^\s*(?:([1-5])xx|(\d{3})(?:\s*-\s*(\d{3}))?)\s*$", re.IGNORECASE)


class ListFilter(NamedTuple):
    """Which traces a listing shows; every part that is given must match."""

    #: Test outcomes (passed, failed, error, ...): a trace matches when one of its tests had one.
    outcomes: Tuple[str, ...] = ()
    #: Response status ranges, inclusive.
    statuses: Tuple[Tuple[int, int], ...] = ()
    #: The start of a request's path, or a pattern with * and ?.
    path: Optional[str] = None
    method: Optional[str] = None
    source: Optional[str] = None
    #: Text anywhere in the id, the request, test or command, or the source (any case).
    text: Optional[str] = None

    @classmethod
    def from_texts(
        cls,
        *,
        outcome: Optional[str] = None,
        status: Optional[str] = None,
        path: Optional[str] = None,
        method: Optional[str] = None,
        source: Optional[str] = None,
        text: Optional[str] = None,
    ) -> "ListFilter":
        """A filter from what a user typed: outcomes and statuses separated
        by commas (``failed,error``; ``5xx``, ``404``, ``400-499``). Raises
        ValueError naming what cannot be read."""
        outcomes = tuple(part.strip().lower() for part in (outcome or "").split(",") if part.strip())
        statuses = []
        for part in (status or "").split(","):
            if not part.strip():
                continue
            match = _STATUS_ITEM.match(part)
            if match is None:
                raise ValueError("status {!r}: use a code (404), a class (5xx) or a range (400-499)".format(part.strip()))
            if match.group(1):
                low = int(match.group(1)) * 100
                statuses.append((low, low + 99))
            else:
                low = int(match.group(2))
                high = int(match.group(3)) if match.group(3) else low
                if high < low:
                    raise ValueError("status {!r}: the range ends before it starts".format(part.strip()))
                statuses.append((low, high))
        return cls(
            outcomes=outcomes,
            statuses=tuple(statuses),
            path=path or None,
            method=method.upper() if method else None,
            source=source or None,
            text=text.lower() if text else None,
        )

    @property
    def empty(self) -> bool:
        return not (self.outcomes or self.statuses or self.path or self.method or self.source or self.text)

    def decides_from_rows(self, rows: Sequence[db.TraceInfo]) -> Optional[bool]:
        """Whether a trace matches, from its rows alone; None when what its
        documents hold is needed too (a test outcome without metadata, the
        text of a command line)."""
        metadata: Dict[str, Any] = {}
        for row in sorted(rows, key=lambda info: info.save_seq):
            if row.metadata:
                metadata.update(row.metadata)
        if self.source is not None and not any(row.source == self.source for row in rows):
            return False
        if self.method is not None and str(metadata.get("method", "")).upper() != self.method:
            return False
        if self.path is not None:
            path = metadata.get("path")
            if not isinstance(path, str) or not _path_matches(self.path, path):
                return False
        if self.statuses:
            status = metadata.get("status")
            if not isinstance(status, int) or isinstance(status, bool) or not any(low <= status <= high for low, high in self.statuses):
                return False
        undecided = False
        if self.outcomes:
            outcome = metadata.get("outcome")
            if isinstance(outcome, str):
                if outcome.lower() not in self.outcomes:
                    return False
            else:
                undecided = True
        if self.text is not None:
            undecided = True
        return None if undecided else True

    def admits(self, brief: TraceBrief) -> bool:
        """Whether a trace matches, given what it holds."""
        if self.decides_from_rows(brief.rows) is False:
            return False
        if self.outcomes:
            outcome = brief.metadata.get("outcome")
            found = {outcome.lower()} if isinstance(outcome, str) else {o.lower() for o in brief.contents.outcomes}
            if not found & set(self.outcomes):
                return False
        if self.text is not None:
            seen = " ".join([brief.trace_id, brief.what, brief.source or ""]).lower()
            if self.text not in seen:
                return False
        return True


def _path_matches(wanted: str, path: str) -> bool:
    if any(c in wanted for c in "*?["):
        return fnmatch.fnmatchcase(path, wanted)
    return path.startswith(wanted)


class ListPage(NamedTuple):
    briefs: List[TraceBrief]
    #: Traces that match, on every page.
    total: int
    #: The rows of the page's traces left uncounted (see ``wait``).
    uncounted: List[List[db.TraceInfo]] = []


def list_page(
    db_path: str,
    wanted: ListFilter = ListFilter(),
    offset: int = 0,
    limit: Optional[int] = None,
    *,
    since: Optional[float] = None,
    until: Optional[float] = None,
    cache: Optional[BriefCache] = None,
    wait: bool = True,
) -> ListPage:
    """One page of the traces that ``wanted`` admits, the trace saved most
    recently first. Only what the page shows is counted, and what a filter
    cannot tell from the rows' metadata; with ``wait`` False, the page's
    traces that are not counted yet come uncounted (their rows in
    ``uncounted``), for a reader that counts them later."""
    rows = db.list_traces(db_path, source=wanted.source, since=since, until=until)
    cache = cache if cache is not None else BriefCache()
    matched: List[Tuple[List[db.TraceInfo], Optional[TraceBrief]]] = []
    for group in group_rows(rows):
        verdict = wanted.decides_from_rows(group)
        if verdict is False:
            continue
        brief = None
        if verdict is None:
            try:
                brief = cache.get(db_path, group)
            except db.TraceNotFoundError:
                continue  # deleted since it was listed
            if not wanted.admits(brief):
                continue
        matched.append((group, brief))
    chosen = matched[offset : offset + limit if limit is not None else None]
    briefs = []
    uncounted = []
    for group, brief in chosen:
        if brief is None and not wait:
            brief = cache.peek(group)
            if brief is None:
                uncounted.append(group)
                brief = TraceBrief(group, None)
        if brief is None:
            try:
                brief = cache.get(db_path, group)
            except db.TraceNotFoundError:
                continue
        briefs.append(brief)
    return ListPage(briefs, len(matched), uncounted)


def list_tag(rows: Sequence[db.TraceInfo], *extra: Any) -> str:
    """A short tag that changes when ``rows`` change: a trace saved,
    deleted, or given metadata (and when ``extra`` does)."""
    digest = hashlib.sha1(repr(extra).encode())
    for row in rows:
        digest.update("{}:{}\n".format(row.row_id, json.dumps(row.metadata, sort_keys=True)).encode())
    return digest.hexdigest()[:24]
