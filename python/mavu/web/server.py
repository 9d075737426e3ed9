"""``mavu serve``: a local web viewer for the trace database.

The standard library's ``ThreadingHTTPServer`` serves the page (plain
HTML, CSS and JavaScript from ``static/``) and a JSON API the page reads:

``/api/traces``                       a page of the trace list, filtered (ETag)
``/api/trace/ID``                     facts, threads and plugin groups
``/api/trace/ID/items``               a page of a call's (or a thread's) items,
                                      runs of one function folded
``/api/trace/ID/node/N``              one call: values, location, call site
``/api/trace/ID/path/N``              what revealing a call in the tree needs
``/api/trace/ID/timeline``            a thread's calls at one zoom, depth by depth
``/api/trace/ID/range``               what a stretch of time holds, by function
``/api/trace/ID/search``              calls whose name or values contain a text
``/api/trace/ID/stats``               per-function figures (``thread``: one thread)
``/api/trace/ID/stats/calls``         one function's calls, callers and callees
``/api/trace/ID/flame``               the merged flame graph's blocks
``/api/trace/ID/flame/N``             the calls behind block N
``/api/trace/ID/compare``             the comparison with the previous run of the
                                      same test, request or command (``with``:
                                      another trace instead)
``/api/trace/ID/plugins``             plugin records by number
``/api/trace/ID/sql``                 the SQL queries, with duplicates and
                                      similar queries grouped

A trace is read through its call index (:mod:`mavu.index`), made once and
kept in the database: the server holds the index of the few traces open
and reads the records of the calls it shows, a stored document at a time.

Traces hold whatever the recorded program had in its variables, so the
server treats them as hostile and as secret: it binds to 127.0.0.1 unless
told otherwise, answers only to requests addressed to a host it knows (so a
web page cannot reach it through DNS rebinding, even when it serves beyond
this machine), refuses API requests that a browser marks as sent by another
site, serves GET only, serves static files from a fixed list read at start,
and sends a Content-Security-Policy that forbids inline scripts. The page
builds its DOM with ``textContent`` only, and shows control and
bidirectional characters of recorded text escaped.
"""

from __future__ import annotations

import collections
import ctypes
import ctypes.util
import gc
import heapq
import json
import linecache
import math
import os
import re
import socket
import threading
import time
import urllib.parse
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

from mavu import db
from mavu.aggregates import FlameGraph, Profile, aggregate, flame_graph
from mavu.catalog import BriefCache, ListFilter, TraceLookupError, list_briefs, list_page, list_tag, previous_run, recording_place, resolve_trace_id
from mavu.diff import compare
from mavu.documents import decode_value, is_task_stack, text
from mavu.index import CLASS_BODY, HAS_CALL, HAS_RETURN, MODULE, NO_RECORD, RAISED, RESUMED, CallIndex, IndexCalls, RecordStore, index_trace
from mavu.model import PluginEvent, describe_raised, split_path
from mavu.render import plugin_label, render_arguments, render_value, to_json
from mavu.sources import find_source, source_line
from mavu.web import DEFAULT_PORT

__all__ = [
    "DEFAULT_PORT",
    "EDITORS",
    "ServeError",
    "TraceView",
    "ViewerServer",
    "ViewerState",
    "editor_template",
    "is_loopback",
    "make_server",
]

STATIC_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
LOOPBACK_NAMES = ("127.0.0.1", "localhost", "::1")

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".ico": "image/x-icon",
}

# No inline script or style, no plugins, no framing, requests to this
# server only.
CSP = (
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
)

PAGE_SIZE = 200
# Calls kept per flame graph block, to list when it is clicked.
FLAME_CALLS = 200
MAX_PAGE = 5000
PREVIEW_WIDTH = 80
#: Rows of the trace list per page.
LIST_PAGE = 100
#: Plugin event groups listed in a trace's header (the largest first).
HEADER_GROUPS = 500
#: Bytes of decompressed documents an open trace keeps for the next reads.
STORE_BUDGET = 24 << 20

#: Links that open a recorded file in an editor: a template with {path}
#: (absolute, URL-quoted) and {line}.
EDITORS = {
    "vscode": "vscode://file{path}:{line}",
    "pycharm": "pycharm://open?file={path}&line={line}",
}


def editor_template(value: Optional[str]) -> Optional[str]:
    """The link template that ``--editor`` names: ``vscode``, ``pycharm``,
    ``none``, or a template of its own with ``{path}`` (and ``{line}``) in
    a URL of a scheme that is not a script's."""
    if value is None:
        return EDITORS["vscode"]
    if value == "none":
        return None
    if value in EDITORS:
        return EDITORS[value]
    scheme = re.match(r"^([a-zA-Z][a-zA-Z0-9+.-]*):", value)
    if "{path}" not in value or scheme is None or scheme.group(1).lower() in ("javascript", "data", "vbscript", "file"):
        raise ServeError(
            "--editor {!r}: give vscode, pycharm, none, or a URL template with {{path}} and {{line}}, "
            "such as 'idea://open?file={{path}}&line={{line}}'".format(value)
        )
    try:
        value.format(path="/x", line=1)
    except (KeyError, IndexError, ValueError):
        raise ServeError("--editor {!r}: only {{path}} and {{line}} may be filled in".format(value)) from None
    return value


# ---------------------------------------------------------------------------
# Traces as the page sees them


class TraceView:
    """One trace for the API: its index, and its records read back as they
    are shown."""

    def __init__(self, trace_id: str, index: CallIndex, store: RecordStore, source_roots: Sequence[str], editor: Optional[str]) -> None:
        self.trace_id = trace_id
        self.index = index
        self.store = store
        self.roots = list(source_roots)
        self.editor = editor
        self.origin = index.start if index.start is not None else 0.0
        self._lock = threading.Lock()
        self._runs: "collections.OrderedDict[Tuple[int, int], Dict[str, Any]]" = collections.OrderedDict()
        self._sql: Optional[List[Dict[str, Any]]] = None
        self._thread_plugins: Optional[Dict[int, List[int]]] = None
        self.calls = IndexCalls(index, store)
        # Made when first asked for, once (several requests may ask at once).
        self._analysis_lock = threading.Lock()
        self._profiles: Dict[Optional[str], Profile] = {}
        self._flame: Optional[FlameGraph] = None

    # -- analyses ------------------------------------------------------------

    def _thread_key(self, thread: Optional[str]) -> Optional[str]:
        if thread is None:
            return None
        found = self.index.thread(thread)
        if found is None:
            raise NotFound("no thread {!r} in this trace".format(thread))
        return found.key

    def profile(self, thread: Optional[str]) -> Profile:
        """Per-function figures of one thread (None: all)."""
        key = self._thread_key(thread)
        with self._analysis_lock:
            found = self._profiles.get(key)
            if found is None:
                # Without each function's call numbers: the index finds a
                # function's calls when they are asked for.
                found = self._profiles[key] = aggregate(self.calls, None if key is None else [key])
        return found

    def flame(self) -> FlameGraph:
        with self._analysis_lock:
            if self._flame is None:
                self._flame = flame_graph(self.calls, keep_calls=FLAME_CALLS)
            return self._flame

    def stats_json(self, thread: Optional[str]) -> Dict[str, Any]:
        profile = self.profile(thread)
        functions = []
        for number, stats in enumerate(profile.table("self")):
            row = stats.as_json()
            row["key"] = number
            functions.append(row)
        return {"calls": profile.calls, "total": profile.total, "functions": functions}

    def _longest(self, calls: Iterable[int], limit: int) -> List[Dict[str, Any]]:
        span_start = self.index.span_start  # type: ignore[attr-defined]
        span_end = self.index.span_end  # type: ignore[attr-defined]
        chosen = heapq.nlargest(limit, calls, key=lambda call: span_end[call] - span_start[call])
        # Read in the order the records are stored, so that each stored
        # document is decompressed once however the calls are spread.
        summaries = {call: self.call_summary(call) for call in sorted(chosen, key=self._first_place)}
        return [dict(summaries[call], total=span_end[call] - span_start[call]) for call in chosen]

    def _first_place(self, call: int) -> int:
        where = self.index.call_record[call]  # type: ignore[attr-defined]
        return where if where != NO_RECORD else self.index.ret_record[call]  # type: ignore[attr-defined]

    def function_calls(self, thread: Optional[str], function: str, file: str, limit: int) -> Dict[str, Any]:
        """One function's longest calls, its callers and its callees."""
        profile = self.profile(thread)
        stats = profile.functions.get((function, file))
        if stats is None:
            raise NotFound("no function {!r} in {!r} in this trace".format(function, file))
        index = self.index
        key = self._thread_key(thread)
        wanted_thread = index.thread_number(key) if key is not None else None
        call_thread = index.call_thread  # type: ignore[attr-defined]
        named = index.calls_with("name_id", [number for number, name in enumerate(index.names) if name == function])
        calls = [
            call for call in named if index.file(call) == file and (wanted_thread is None or call_thread[call] == wanted_thread)
        ]

        def edge(item: Any, key: Any) -> Dict[str, Any]:
            return {
                "function": key[0] if key is not None else None,
                "file": key[1] if key is not None else None,
                "calls": item.calls,
                "total": item.total,
                "self": item.self_time,
            }

        return {
            "function": stats.as_json(),
            "calls": self._longest(calls, limit),
            "more": max(0, len(calls) - limit),
            "callers": [edge(item, item.caller) for item in profile.callers(stats.key)],
            "callees": [edge(item, item.callee) for item in profile.callees(stats.key)],
        }

    def flame_json(self, width: int) -> Dict[str, Any]:
        graph = self.flame()
        longest = max((root.total for root in graph.roots), default=0.0)
        shown = graph.as_json(min_total=longest / max(width, 1))
        shown["origin"] = self.origin
        return shown

    def block_calls(self, number: int, limit: int) -> Dict[str, Any]:
        graph = self.flame()
        if not 0 <= number < len(graph.blocks):
            raise NotFound("no block {} in this flame graph".format(number))
        block = graph.blocks[number]
        listed = self._longest(block.call_ids, limit)
        return {
            "function": block.function,
            "calls": block.calls,
            "total": block.total,
            "listed": listed,
            "more": max(0, block.calls - len(listed)),
        }

    def close(self) -> None:
        self.store.clear()
        with self._analysis_lock:
            self._profiles.clear()
            self._flame = None

    def rel(self, stamp: Optional[float]) -> Optional[float]:
        return None if stamp is None or stamp != stamp else stamp - self.origin

    # -- records ---------------------------------------------------------------

    def _arguments(self, call: int) -> Any:
        record = self.store.frame(self.index.call_record[call])  # type: ignore[attr-defined]
        return _decoded(record.locals) if record is not None else None

    def _return_record(self, call: int) -> Any:
        return self.store.frame(self.index.ret_record[call])  # type: ignore[attr-defined]

    def _first_record(self, call: int) -> Any:
        return self.store.frame(self._first_place(call))

    def plugin_event(self, number: int) -> PluginEvent:
        """Plugin event ``number`` with its records decoded."""
        index = self.index
        record = self.store.value(index.p_record[number])  # type: ignore[attr-defined]
        if isinstance(record, dict) and record.get("$mavu") == "truncated" and isinstance(record.get("value"), dict):
            record = dict(record["value"], truncated_keys=record.get("more"))
        if not isinstance(record, dict):
            record = {"type": index.plugin_types[number][0], "value": record}
        event = PluginEvent(number, None, record, None)  # type: ignore[arg-type]
        end = self.store.value(index.p_end_record[number])  # type: ignore[attr-defined]
        if isinstance(end, dict) and end.get("$mavu") == "truncated" and isinstance(end.get("value"), dict):
            end = dict(end["value"], truncated_keys=end.get("more"))
        if isinstance(end, dict):
            event.end_record = end
            event.end = index.p_end[number] if index.p_end[number] == index.p_end[number] else None  # type: ignore[attr-defined]
            event.paired = True
        return event

    # -- JSON shapes -------------------------------------------------------------

    def call_summary(self, call: int, with_values: bool = True) -> Dict[str, Any]:
        index = self.index
        flags = index.flags[call]  # type: ignore[attr-defined]
        status = index.status(call)
        # A module's or a class statement's body: no arguments, nothing returned worth showing.
        module = bool(flags & (MODULE | CLASS_BODY))
        summary: Dict[str, Any] = {
            "kind": "call",
            "id": call,
            "name": index.name(call),
            "location": index.location(call),
            "start": self.rel(index.recorded_start(call)),
            "duration": index.duration_of(call),
            "status": status,
            "resumed": bool(flags & RESUMED),
            "items": index.item_count(call),
            "descendants": index.descendants[call],  # type: ignore[attr-defined]
            "depth": index.depth[call],  # type: ignore[attr-defined]
            "module": module,
        }
        if not with_values:
            return summary
        if flags & HAS_CALL and not module:
            summary["args"] = render_arguments(self._arguments(call), 40)
        if flags & HAS_RETURN and not module and status != "raised":
            record = self._return_record(call)
            summary["ret"] = render_value(_decoded(record.arg), PREVIEW_WIDTH)
        if status == "raised":
            statement = describe_raised(_decoded(self._return_record(call).arg))
            if statement:
                summary["raise_line"] = statement
        return summary

    def plugin_row(self, number: int) -> Dict[str, Any]:
        """A plugin event as a row of the tree, without its fields."""
        index = self.index
        kind, subtype = index.plugin_types[number]
        start = index.p_start[number]  # type: ignore[attr-defined]
        end = index.p_end[number]  # type: ignore[attr-defined]
        group = index.groups[index.p_group[number]]  # type: ignore[attr-defined]
        return {
            "kind": "plugin",
            "id": number,
            "type": kind,
            "subtype": subtype,
            "label": index.labels[number],
            "start": self.rel(start),
            "duration": max(0.0, end - start) if start == start and end == end else None,
            "node": _or_none(index.p_node[number]),  # type: ignore[attr-defined]
            "repeats": group[3],
        }

    def plugin_json(self, number: int) -> Dict[str, Any]:
        """A plugin event with its fields and where it happened."""
        index = self.index
        event = self.plugin_event(number)
        row = self.plugin_row(number)
        node = row["node"]
        line = event.call_site_line
        row.update(
            {
                "label": plugin_label(event),
                "text": index.groups[index.p_group[number]][2],  # type: ignore[attr-defined]
                "thread": index.threads[index.p_thread[number]].key,  # type: ignore[attr-defined]
                "node_name": index.name(node) if node is not None else None,
                "call_site": "{}:{}".format(index.file(node), line) if node is not None and line is not None else None,
                "fields": to_json(event.fields),
            }
        )
        return row

    def header(self) -> Dict[str, Any]:
        index = self.index
        facts = index.facts
        threads = []
        for thread in index.threads:
            threads.append(
                {
                    "key": thread.key,
                    "name": thread.name,
                    "native_id": thread.native_id,
                    "main": thread.main,
                    "task": is_task_stack(thread.name, thread.native_id),
                    "label": thread.label,
                    "calls": thread.calls,
                    "plugin_records": thread.plugin_events,
                    "start": self.rel(thread.start),
                    "end": self.rel(thread.end),
                    "depth": max(thread.depth, 1),
                    "items": index.item_count(thread.list_number),
                    "rows": index.folded(thread.list_number).rows,
                    "pauses": [[self.rel(start), length] for start, length in thread.pauses[:2000]],
                    "capped_at": self.rel(thread.capped_at),
                }
            )
        order = sorted(range(len(index.groups)), key=lambda n: -index.groups[n][3])[:HEADER_GROUPS]
        groups = []
        members: Dict[int, List[int]] = {number: [] for number in order}
        for event, group in enumerate(index.p_group):  # type: ignore[attr-defined]
            found = members.get(group)
            if found is not None and len(found) < 100:
                found.append(event)
        for number in sorted(order):
            kind, subtype, main, count, total = index.groups[number]
            groups.append({"type": kind, "subtype": subtype, "text": main, "count": count, "total_duration": total, "ids": members[number]})
        return {
            "trace_id": self.trace_id,
            "source": facts.get("source"),
            "command_line_args": facts.get("command_line_args") or [],
            "commit_sha": facts.get("commit_sha"),
            "version": facts.get("version"),
            "start_epoch": index.start,
            "duration": index.duration,
            "calls": facts.get("calls", index.calls),
            # Plugin events: a start and end record of one frame count once.
            "plugin_records": facts.get("plugin_events", index.plugin_events),
            "saves": facts.get("documents"),
            "threads": threads,
            "plugin_groups": groups,
            "plugin_group_count": len(index.groups),
            "sql_queries": sum(1 for kind, subtype in index.plugin_types if _is_sql(kind, subtype)),
            "test_ids": facts.get("test_ids") or [],
            "outcomes": facts.get("outcomes") or [],
            "failures": self._failures(),
        }

    def _failures(self, limit: int = 20) -> List[Dict[str, Any]]:
        """Why the trace's tests failed, as their end records say (the
        first ``limit``)."""
        found: List[Dict[str, Any]] = []
        index = self.index
        for number, (kind, _) in enumerate(index.plugin_types):
            if kind != "start_test":
                continue
            end = self.store.value(index.p_end_record[number])  # type: ignore[attr-defined]
            failure = end.get("failure") if isinstance(end, dict) else None
            if not isinstance(failure, dict):
                continue
            found.append(
                {
                    "event": number,
                    "test_id": text(end.get("test_id")),
                    "outcome": text(end.get("outcome")),
                    "when": text(failure.get("when")),
                    "exception_type": text(failure.get("exception_type")),
                    "message": _long_text(failure.get("message")),
                    "traceback": _long_text(failure.get("traceback")),
                }
            )
            if len(found) >= limit:
                break
        return found

    def node_detail(self, call: int, with_source: bool) -> Dict[str, Any]:
        index = self.index
        detail = self.call_summary(call)
        first = self._first_record(call)
        ret = self._return_record(call)
        flags = index.flags[call]  # type: ignore[attr-defined]
        file = index.file(call)
        call_line = index.file_and_line(call)[1] if flags & HAS_CALL else None
        return_line = split_path(ret.path)[1] if ret is not None else None
        thread = index.thread_of(call)
        detail.update(
            {
                "qualname": text(first.qualname),
                "co_name": text(first.co_name) or "?",
                "frame_id": text(first.frame_id),
                "file": file,
                "call_line": call_line,
                "return_line": return_line,
                "end": self.rel(index.recorded_end(call)),
                "thread": thread.key,
                "thread_name": thread.name,
                "has_call": bool(flags & HAS_CALL),
                "has_return": ret is not None,
                "arguments": to_json(self._arguments(call)) if flags & HAS_CALL else None,
                "return_value": to_json(_decoded(ret.arg)) if ret is not None else None,
                "locals": to_json(_decoded(ret.locals)) if ret is not None else None,
                "ancestors": [{"id": number, "name": index.name(number)} for number in index.ancestors(call)],
            }
        )
        site = first.user_code_call_site
        if isinstance(site, dict):
            caller = index.parent_of(call)
            caller_record = self._first_record(caller) if caller is not None else None
            detail["call_site"] = {
                "frame_id": site.get("call_frame_id"),
                "line": site.get("line_number"),
                "node": caller if caller_record is not None and text(caller_record.frame_id) == site.get("call_frame_id") else None,
                "name": index.name(caller) if caller is not None else None,
                "file": index.file(caller) if caller is not None else None,
            }
        plugins = [-1 - item for item in index.list_items(call) if item < 0]
        detail["plugins"] = [self.plugin_json(number) for number in plugins[:200]]
        detail["plugins_total"] = len(plugins)
        if with_source:
            detail["source"] = self.source(file, call_line, return_line)
            found = find_source(file, self.roots)
            if found is not None and self.editor is not None:
                detail["editor_url"] = self.editor.format(
                    path=urllib.parse.quote(found.replace(os.sep, "/") if found.startswith("/") else "/" + found.replace(os.sep, "/"), safe="/:"),
                    line=return_line or call_line or 1,
                )
        return detail

    def source(self, file: str, call_line: Optional[int], return_line: Optional[int]) -> Optional[Dict[str, Any]]:
        line = return_line if return_line is not None else call_line
        if line is None:
            return None
        first = max(1, call_line if call_line and 0 < line - call_line < 12 else line - 4)
        last = line + 3
        lines = []
        for number in range(first, last + 1):
            shown = source_line(file, number, self.roots)
            if shown is None:
                if number <= line:
                    return None  # the file is not here (or has changed length)
                break
            lines.append({"line": number, "text": shown})
        return {"file": file, "highlight": line, "lines": lines}

    # -- the tree ---------------------------------------------------------------

    def list_number(self, node: Optional[int], thread_key: Optional[str]) -> int:
        if node is not None:
            return node
        thread = self.index.thread(thread_key)
        if thread is None:
            raise NotFound("no thread {!r} in this trace".format(thread_key))
        return thread.list_number

    def _item_json(self, item: int) -> Dict[str, Any]:
        return self.call_summary(item) if item >= 0 else self.plugin_row(-1 - item)

    def _run_json(self, number: int, row: int, first: int, count: int) -> Dict[str, Any]:
        key = (number, row)
        with self._lock:
            found = self._runs.get(key)
        if found is not None:
            return found
        index = self.index
        items = index.list_items(number)[first : first + count]
        busy = 0.0
        raised = 0
        for call in items:
            busy += index.span_end[call] - index.span_start[call]  # type: ignore[attr-defined]
            if index.flags[call] & RAISED:  # type: ignore[attr-defined]
                raised += 1
        found = {
            "kind": "run",
            "row": row,
            "name": index.name(items[0]),
            "location": index.location(items[0]),
            "count": count,
            "first": items[0],
            "last": items[-1],
            "start": self.rel(index.span_start[items[0]]),  # type: ignore[attr-defined]
            "end": self.rel(index.span_end[items[-1]]),  # type: ignore[attr-defined]
            "busy": busy,
            "raised": raised,
            "descendants": sum(index.descendants[call] for call in items),  # type: ignore[attr-defined]
        }
        with self._lock:
            self._runs[key] = found
            while len(self._runs) > 1024:
                self._runs.popitem(last=False)
        return found

    def rows(self, number: int, offset: int, limit: int, run: Optional[int] = None) -> Dict[str, Any]:
        """A page of list ``number``: its rows (runs folded), or with
        ``run`` the calls of that run."""
        index = self.index
        folded = index.folded(number)
        if run is not None:
            if not 0 <= run < folded.rows or folded.row(run)[1] < 2:
                raise NotFound("no run of calls at row {} of this list".format(run))
            first, count = folded.row(run)
            items = index.list_items(number)[first + offset : first + min(count, offset + limit)]
            return {"total": count, "offset": offset, "items": [self._item_json(item) for item in items]}
        rows = []
        for row in range(offset, min(folded.rows, offset + limit)):
            first, count = folded.row(row)
            if count > 1:
                rows.append(self._run_json(number, row, first, count))
            else:
                rows.append(self._item_json(index.list_items(number)[first]))
        return {"total": folded.rows, "offset": offset, "items": rows}

    def path(self, call: int, around: int = 60) -> Dict[str, Any]:
        """What the page needs to show call ``call`` in the tree with one
        request: for each call from its thread's top level down, where it
        is among its parent's rows (and within a folded run), and the rows
        around the call itself."""
        index = self.index
        chain = index.ancestors(call)
        thread = index.thread_of(call)
        steps = []
        for position, number in enumerate(chain):
            owner = chain[position - 1] if position else thread.list_number
            folded = index.folded(owner)
            items = index.list_items(owner)
            at = _position(items, number, index)
            row = folded.row_of_item(at)
            first, count = folded.row(row)
            step: Dict[str, Any] = {
                "id": number,
                "list": "node:{}".format(owner) if position else "thread:{}".format(thread.key),
                "row": row,
                "rows": folded.rows,
                "item": self.call_summary(number, with_values=position == len(chain) - 1),
            }
            if count > 1:
                step["run"] = self._run_json(owner, row, first, count)
                step["run_index"] = at - first
            steps.append(step)
        last = steps[-1]
        owner = chain[-2] if len(chain) > 1 else thread.list_number
        if "run" in last:
            low = max(0, last["run_index"] - around)
            page = self.rows(owner, low, 2 * around, run=last["row"])
        else:
            low = max(0, last["row"] - around)
            page = self.rows(owner, low, 2 * around)
        return {"thread": thread.key, "steps": steps, "page": page}

    # -- time -------------------------------------------------------------------

    def timeline(self, thread_key: str, start: float, end: float, width: int) -> Dict[str, Any]:
        index = self.index
        thread = index.thread(thread_key)
        if thread is None:
            raise NotFound("no thread {!r} in this trace".format(thread_key))
        origin = self.origin
        levels = []
        names: Dict[int, str] = {}
        name_ids = index.name_id  # type: ignore[attr-defined]
        flags = index.flags  # type: ignore[attr-defined]
        for depth, starts, ends, calls, counts in index.timeline(thread, start + origin, end + origin, width):
            shown_names = []
            states = []
            for call in calls:
                name = name_ids[call]
                if name not in names:
                    names[name] = index.names[name]
                shown_names.append(name)
                flag = flags[call]
                states.append(1 if flag & RAISED else 2 if not flag & HAS_RETURN else 0)
            levels.append(
                {
                    "depth": depth,
                    "s": [round(value - origin, 9) for value in starts],
                    "e": [round(value - origin, 9) for value in ends],
                    "id": calls,
                    "n": counts,
                    "name": shown_names,
                    "state": states,
                }
            )
        marks = []
        number = index.thread_number(thread_key)
        for event in self._plugins_of(number if number is not None else -1):
            at = index.p_start[event]  # type: ignore[attr-defined]
            if at == at and start <= at - origin <= end:
                finish = index.p_end[event]  # type: ignore[attr-defined]
                marks.append(
                    {
                        "id": event,
                        "type": index.plugin_types[event][0],
                        "start": at - origin,
                        "duration": finish - at if finish == finish else None,
                        "label": index.labels[event][:120],
                    }
                )
                if len(marks) >= 2000:
                    break
        return {"thread": thread.key, "start": start, "end": end, "width": width, "levels": levels, "names": {str(k): v for k, v in names.items()}, "plugins": marks}

    def _plugins_of(self, thread_number: int) -> List[int]:
        with self._lock:
            if self._thread_plugins is None:
                found: Dict[int, List[int]] = {}
                for event, owner in enumerate(self.index.p_thread):  # type: ignore[attr-defined]
                    found.setdefault(owner, []).append(event)
                self._thread_plugins = found
            return self._thread_plugins.get(thread_number, [])

    def range_summary(self, start: float, end: float, thread_keys: Optional[Sequence[str]], budget: float = 2.0) -> Dict[str, Any]:
        """What runs between ``start`` and ``end`` (relative): per function,
        the calls that reach into it, their time within it, and their own
        time within it (less the calls they made)."""
        index = self.index
        low = start + self.origin
        high = end + self.origin
        threads = index.threads if not thread_keys else [t for t in (index.thread(key) for key in thread_keys) if t is not None]
        span_start = index.span_start  # type: ignore[attr-defined]
        span_end = index.span_end  # type: ignore[attr-defined]
        parent = index.parent  # type: ignore[attr-defined]
        name_ids = index.name_id  # type: ignore[attr-defined]
        deadline = time.monotonic() + budget
        within: Dict[int, float] = {}
        complete = True
        for thread in threads:
            for count, call in enumerate(index.calls_between(thread, low, high)):
                within[call] = min(span_end[call], high) - max(span_start[call], low)
                if count % 4096 == 0 and time.monotonic() > deadline:
                    complete = False
                    break
        own = dict(within)
        for call, spent in within.items():
            up = parent[call]
            if up >= 0 and up in own:
                own[up] -= spent
        functions: Dict[int, List[float]] = {}
        for call, spent in within.items():
            row = functions.get(name_ids[call])
            if row is None:
                row = functions[name_ids[call]] = [0, 0.0, 0.0]
            row[0] += 1
            row[1] += spent
            row[2] += max(own[call], 0.0)
        table = sorted(functions.items(), key=lambda item: -item[1][2])
        events = 0
        by_type: Dict[str, int] = {}
        for thread in threads:
            number = index.thread_number(thread.key)
            for event in self._plugins_of(number if number is not None else -1):
                at = index.p_start[event]  # type: ignore[attr-defined]
                if at == at and low <= at <= high:
                    events += 1
                    kind = index.plugin_types[event][0]
                    by_type[kind] = by_type.get(kind, 0) + 1
        return {
            "start": start,
            "end": end,
            "calls": len(within),
            "complete": complete,
            "functions": [
                {"name": index.names[name], "calls": int(row[0]), "time": row[1], "self": row[2]} for name, row in table[:200]
            ],
            "function_count": len(table),
            "plugin_records": events,
            "plugin_types": by_type,
        }

    # -- search -----------------------------------------------------------------

    def search(self, query: str, after: int, limit: int, budget: float = 1.0) -> Dict[str, Any]:
        """Calls whose name or location contains ``query`` (any case), and
        plugin records whose text does (the first ``limit`` of each, when
        ``after`` is 0), then calls whose values do: names are looked up in
        the index at once, values are read call by call, in the order they
        are stored, until ``limit`` hits or ``budget`` seconds; ``next``
        (for ``after``) says where the values' search goes on."""
        index = self.index
        needle = query.lower()
        names = set(index.name_ids_matching(needle))
        paths = set(index.path_ids_matching(needle))
        name_ids = index.name_id  # type: ignore[attr-defined]
        path_ids = index.path_id  # type: ignore[attr-defined]
        total = index.calls
        hits: List[Dict[str, Any]] = []
        named = 0
        if after <= 0 and (names or paths):
            matched = index.calls_with("name_id", names)
            if paths:
                matched = sorted(set(matched).union(index.calls_with("path_id", paths)))
            named = len(matched)
            for call in matched[:limit]:
                hit = self.call_summary(call)
                hit["match"] = "name" if name_ids[call] in names else "location"
                hits.append(hit)
        quick = _bytes_can_tell(needle)
        wanted = needle.encode("utf-8")
        # Names answer at once; with some found, the values are looked at
        # only briefly before answering ("search further" goes on).
        deadline = time.monotonic() + (budget / 4 if hits else budget)
        position = max(after, 0)
        found = 0
        order = index.storage_order() if position < total else ()
        while position < total and found < limit:
            call = order[position]
            position += 1
            if name_ids[call] not in names and path_ids[call] not in paths:
                where = self._value_match(call, needle, wanted, quick)
                if where is not None:
                    hit = self.call_summary(call)
                    hit["match"] = where
                    hits.append(hit)
                    found += 1
            if position % 64 == 0 and time.monotonic() > deadline:
                break
        plugins = []
        if after <= 0:
            for event in range(index.plugin_events):
                found = needle in index.labels[event].lower()
                if not found:
                    raw = self.store.raw(index.p_record[event])  # type: ignore[attr-defined]
                    end = self.store.raw(index.p_end_record[event])  # type: ignore[attr-defined]
                    found = (not quick) or any(r is not None and wanted in bytes(r).lower() for r in (raw, end))
                    if found:
                        found = needle in json.dumps(to_json(self.plugin_event(event).fields)).lower()
                if found:
                    plugins.append(self.plugin_json(event))
                    if len(plugins) >= limit:
                        break
        return {
            "query": query,
            "hits": hits,
            "named": named,
            "plugins": plugins,
            "next": position if position < total else None,
            "searched": position,
            "total": total,
        }

    def _value_match(self, call: int, needle: str, wanted: bytes, quick: bool) -> Optional[str]:
        index = self.index
        flags = index.flags[call]  # type: ignore[attr-defined]
        module = flags & MODULE
        store = self.store
        if flags & HAS_CALL and not module:
            raw = store.raw(index.call_record[call])  # type: ignore[attr-defined]
            if not quick or wanted in bytes(raw).lower():  # type: ignore[arg-type]
                record = store.frame(index.call_record[call])  # type: ignore[attr-defined]
                arguments = _decoded(record.locals)
                if isinstance(arguments, dict):
                    for name, value in arguments.items():
                        if needle in str(name).lower() or needle in render_value(value, 4000).lower():
                            return "argument {}".format(name)
        if flags & HAS_RETURN:
            raw = store.raw(index.ret_record[call])  # type: ignore[attr-defined]
            if not quick or wanted in bytes(raw).lower():  # type: ignore[arg-type]
                record = store.frame(index.ret_record[call])  # type: ignore[attr-defined]
                if not module and needle in render_value(_decoded(record.arg), 4000).lower():
                    return "return value"
                final = _decoded(record.locals)
                if isinstance(final, dict):
                    for name, value in final.items():
                        if needle in str(name).lower() or needle in render_value(value, 4000).lower():
                            return "local {}".format(name)
        return None

    # -- SQL ----------------------------------------------------------------------

    def sql(self) -> List[Dict[str, Any]]:
        """Every SQL query of the trace in the order they ran, with the
        calls that issued it, and which others are the same query with the
        same parameters (duplicates) or with other parameters (similar)."""
        with self._lock:
            if self._sql is not None:
                return self._sql
        index = self.index
        queries: List[Dict[str, Any]] = []
        for event in range(index.plugin_events):
            kind, subtype = index.plugin_types[event]
            if not _is_sql(kind, subtype):
                continue
            fields = self.plugin_event(event).fields
            statement = fields.get("sql")
            statement = statement if isinstance(statement, str) else render_value(statement, 2000)
            params = fields.get("params")
            if params is None and fields.get("param_sets") is not None:
                params = fields.get("param_sets")
            node = _or_none(index.p_node[event])  # type: ignore[attr-defined]
            start = index.p_start[event]  # type: ignore[attr-defined]
            end = index.p_end[event]  # type: ignore[attr-defined]
            duration = fields.get("duration")
            if not isinstance(duration, (int, float)) or isinstance(duration, bool):
                duration = end - start if start == start and end == end else None
            queries.append(
                {
                    "id": event,
                    "start": self.rel(start),
                    "duration": duration,
                    "sql": statement,
                    "params": to_json(params),
                    "rowcount": fields.get("rowcount") if isinstance(fields.get("rowcount"), int) else None,
                    "database": text(fields.get("database")),
                    "subtype": subtype,
                    "node": node,
                    "path": [index.name(number) for number in index.ancestors(node)] if node is not None else [],
                    "thread": index.threads[index.p_thread[event]].name,  # type: ignore[attr-defined]
                }
            )
        similar: Dict[str, List[int]] = {}
        duplicate: Dict[Tuple[str, str], List[int]] = {}
        for position, query in enumerate(queries):
            shape = " ".join(query["sql"].split())
            similar.setdefault(shape, []).append(position)
            duplicate.setdefault((shape, json.dumps(query["params"], sort_keys=True)), []).append(position)
        for number, members in enumerate(sorted((m for m in similar.values() if len(m) > 1), key=lambda m: m[0])):
            for position in members:
                queries[position]["similar"] = len(members)
                queries[position]["similar_group"] = number
        for number, members in enumerate(sorted((m for m in duplicate.values() if len(m) > 1), key=lambda m: m[0])):
            for position in members:
                queries[position]["duplicates"] = len(members)
                queries[position]["duplicate_group"] = number
        with self._lock:
            self._sql = queries
        return queries

    def sql_page(self, offset: int, limit: int, order: str) -> Dict[str, Any]:
        queries = self.sql()
        ordered = queries
        if order == "time":
            ordered = sorted(queries, key=lambda q: -(q["duration"] or 0.0))
        durations = [q["duration"] for q in queries if q["duration"] is not None]
        return {
            "total": len(queries),
            "offset": offset,
            "order": order,
            "total_duration": sum(durations),
            "longest": max(durations, default=0.0),
            "duplicates": sum(1 for q in queries if q.get("duplicates")),
            "similar": sum(1 for q in queries if q.get("similar")),
            "trace_duration": self.index.duration,
            "queries": ordered[offset : offset + limit],
        }


def _decoded(raw: Any) -> Any:
    return decode_value(raw)


def _long_text(value: Any, limit: int = 4000) -> Optional[str]:
    """A recorded text, its start when long (or what was kept of a text cut
    short when it was recorded)."""
    if value is None:
        return None
    return value[:limit] if isinstance(value, str) else render_value(value, limit)


def _or_none(value: int) -> Optional[int]:
    return None if value < 0 else value


def _is_sql(kind: str, subtype: Optional[str]) -> bool:
    return kind == "sql" or subtype == "sql"


def _position(items: Any, wanted: int, index: CallIndex) -> int:
    """Where call ``wanted`` is among ``items`` (calls are numbered in
    recorded order, and so are a list's items: a binary search)."""
    low, high = 0, len(items)
    while low < high:
        middle = (low + high) // 2
        item = items[middle]
        if item < 0:
            # A plugin event: find a call near it to compare with.
            probe = middle
            while probe < high and items[probe] < 0:
                probe += 1
            if probe == high:
                high = middle
                continue
            item = items[probe]
            if item == wanted:
                return probe
            if item < wanted:
                low = probe + 1
            else:
                high = middle
            continue
        if item == wanted:
            return middle
        if item < wanted:
            low = middle + 1
        else:
            high = middle
    # Items out of order (a call entered before the recording encloses
    # earlier ones): look at each.
    for position, item in enumerate(items):
        if item == wanted:
            return position
    raise NotFound("call {} is not where its parent says".format(wanted))


# Letters, digits and the like stand in the stored bytes as they are shown;
# anything else (quotes, brackets, the words that show None, True and
# False, numbers) may be shown from something stored otherwise.
_PLAIN_TEXT = re.compile(r"^[\w .:/@-]*[^\W\d_][\w .:/@-]*$")
_SHOWN_NOT_STORED = ("none", "true", "false", "nan", "inf")


def _bytes_can_tell(needle: str) -> bool:
    """Whether a record's bytes not containing ``needle`` (lower case) means
    its shown values do not either."""
    if not _PLAIN_TEXT.match(needle):
        return False
    return not any(needle in word for word in _SHOWN_NOT_STORED)


class ServeError(Exception):
    """The viewer cannot serve as asked (an address it must not or cannot
    listen on, an editor link it cannot make)."""


class NotFound(Exception):
    pass


class BadRequest(Exception):
    pass


def _release_memory(collect: bool = True) -> None:
    """Give what the collector frees back to the system: the C library
    keeps freed memory for later unless asked."""
    if collect:
        # The source files shown are kept whole by linecache: they are read
        # again when needed.
        linecache.clearcache()
        gc.collect()
    if _malloc_trim is not None:
        _malloc_trim(0)


def _find_malloc_trim() -> Any:
    try:
        library = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        return library.malloc_trim
    except (OSError, AttributeError):
        return None


_malloc_trim = _find_malloc_trim()


class ViewerState:
    """What the request threads share: the database path, summaries of
    listed traces, and the few traces open."""

    def __init__(
        self,
        db_path: str,
        *,
        allow_remote: bool,
        allowed_hosts: Iterable[str] = (),
        editor: Optional[str] = None,
        cached_traces: int = 3,
    ) -> None:
        self.db_path = db_path
        self.allow_remote = allow_remote
        self.allowed_hosts = [host.lower() for host in allowed_hosts]
        self.editor = editor
        self.briefs = BriefCache()
        self.lock = threading.Lock()
        self.views: "collections.OrderedDict[str, Tuple[Tuple[int, ...], TraceView]]" = collections.OrderedDict()
        self.cached_traces = cached_traces
        self.building: Dict[str, threading.Lock] = {}
        # Traces of a listing waiting to be counted, and the thread that counts them.
        self.counting: "collections.OrderedDict[str, List[db.TraceInfo]]" = collections.OrderedDict()
        self.counter: Optional[threading.Thread] = None

    def trace_list(self, wanted: ListFilter = ListFilter(), offset: int = 0, limit: int = LIST_PAGE, *, wait: bool = True) -> Dict[str, Any]:
        """A page of the list; with ``wait`` False, traces not counted yet
        come without their counts and are counted in the background."""
        if not db.database_exists(self.db_path):
            return {"db": db.describe(self.db_path), "missing": True, "traces": [], "total": 0, "offset": 0, "version": "missing"}
        page = list_page(self.db_path, wanted, offset, limit, cache=self.briefs, wait=wait)
        if page.uncounted:
            self._count_later(page.uncounted)
        return {
            "db": db.describe(self.db_path),
            "missing": False,
            "traces": [brief.as_json() for brief in page.briefs],
            "total": page.total,
            "offset": offset,
            "limit": limit,
        }

    def _count_later(self, groups: List[List[db.TraceInfo]]) -> None:
        """Count what the traces of ``groups`` hold in a thread of its own:
        the list is answered at once, and shows the counts when they are
        done (a trace of millions of calls takes seconds)."""
        with self.lock:
            for group in groups:
                trace_id = group[0].trace_id
                if trace_id not in self.counting:
                    self.counting[trace_id] = group
            if self.counter is not None and self.counter.is_alive():
                return
            self.counter = threading.Thread(target=self._counter, name="mavu-list-counter", daemon=True)
            self.counter.start()

    def _counter(self) -> None:
        while True:
            with self.lock:
                if not self.counting:
                    self.counter = None
                    return
                trace_id = next(iter(self.counting))
                group = self.counting[trace_id]
            try:
                self.briefs.get(self.db_path, group)
            except db.StorageError:
                pass  # deleted meanwhile, or the database is busy: the next listing asks again
            with self.lock:
                self.counting.pop(trace_id, None)

    def list_version(self, wanted: ListFilter, offset: int, limit: int) -> str:
        """A tag of what the list page would hold: it changes when a trace
        is saved, deleted or given metadata, or counted."""
        if not db.database_exists(self.db_path):
            return "missing"
        return list_tag(db.list_traces(self.db_path), wanted, offset, limit, self.briefs.generation)

    def comparison(self, trace_ref: str, other: Optional[str]) -> Dict[str, Any]:
        """The comparison of trace ``trace_ref`` (B) with ``other`` (A), or
        with the previous run of the same test, request or command."""
        view = self.view(trace_ref)
        if other is None:
            # The brief cache has a lock of its own: other requests go on
            # while the list is counted.
            briefs = list_briefs(self.db_path, limit=500, cache=self.briefs)
            found = previous_run(briefs, view.trace_id)
            if found is None:
                return {"b": view.trace_id, "a": None, "comparison": None}
            other = found.trace_id
        base = self.view(other)
        comparison = compare(base.calls, view.calls)
        return {"a": base.trace_id, "b": view.trace_id, "comparison": comparison.as_json()}

    def view(self, ref: str) -> TraceView:
        if not db.database_exists(self.db_path):
            raise NotFound("no trace database at {}".format(self.db_path))
        try:
            trace_id = resolve_trace_id(self.db_path, ref)
        except TraceLookupError as error:
            raise NotFound(str(error)) from None
        rows = db.trace_info(self.db_path, trace_id)
        key = tuple(row.row_id for row in rows)
        with self.lock:
            cached = self.views.get(trace_id)
            if cached is not None and cached[0] == key:
                self.views.move_to_end(trace_id)
                return cached[1]
            build_lock = self.building.setdefault(trace_id, threading.Lock())
        # One build per trace at a time; other traces are served meanwhile.
        with build_lock:
            with self.lock:
                cached = self.views.get(trace_id)
                if cached is not None and cached[0] == key:
                    return cached[1]
            if not key:
                raise NotFound("trace {} was deleted".format(trace_id))
            roots, stopped_at = recording_place(self.db_path, trace_id)
            try:
                index = index_trace(self.db_path, trace_id, stopped_at=stopped_at, background=True)
            except LookupError:
                raise NotFound("trace {} was deleted".format(trace_id)) from None
            view = TraceView(trace_id, index, RecordStore(self.db_path, index, budget=STORE_BUDGET), roots, self.editor)
            evicted = []
            with self.lock:
                old = self.views.pop(trace_id, None)
                if old is not None:
                    evicted.append(old[1])
                self.views[trace_id] = (tuple(index.row_ids), view)
                while len(self.views) > self.cached_traces:
                    evicted.append(self.views.popitem(last=False)[1][1])
        if evicted:
            _close_views(evicted)
            _release_memory()
        return view

    def forget(self) -> None:
        """Close every open trace and give its memory back."""
        with self.lock:
            views = [view for _, view in self.views.values()]
            self.views.clear()
        _close_views(views)
        _release_memory()


def _close_views(views: List[TraceView]) -> None:
    """Close the views and drop them from the list: nothing here keeps them
    alive for the collection that follows."""
    while views:
        views.pop().close()


# ---------------------------------------------------------------------------
# HTTP


def _load_static() -> Dict[str, Tuple[bytes, str]]:
    """Every static file, read once: requests pick from this table by exact
    name, so no request path ever reaches the file system."""
    files: Dict[str, Tuple[bytes, str]] = {}
    for name in sorted(os.listdir(STATIC_DIR)):
        path = os.path.join(STATIC_DIR, name)
        kind = CONTENT_TYPES.get(os.path.splitext(name)[1])
        if kind is None or not os.path.isfile(path):
            continue
        with open(path, "rb") as handle:
            files[name] = (handle.read(), kind)
    return files


class ViewerServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address: Tuple[str, int], state: ViewerState, *, quiet: bool = True) -> None:
        self.state = state
        self.quiet = quiet
        self.static = _load_static()
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, ViewerHandler)
        bound = self.server_address[0]
        names = list(LOOPBACK_NAMES)
        if bound not in ("0.0.0.0", "::") and bound not in names:
            names.append(bound)
        self.host_names = [name.lower() for name in names] + [name for name in state.allowed_hosts if name not in names]

    @property
    def port(self) -> int:
        return int(self.server_address[1])

    @property
    def url(self) -> str:
        host = self.server_address[0]
        if ":" in host:
            host = "[{}]".format(host)
        return "http://{}:{}/".format(host, self.port)

    def host_allowed(self, host: Optional[str]) -> bool:
        """Whether a request with this Host header is addressed to us: a
        name from the allow-list (the bound address, the loopback names and
        --allowed-host), with this server's port or none."""
        if not host:
            return False
        host = host.strip().lower()
        if host.startswith("["):
            name, _, rest = host[1:].partition("]")
            port = rest[1:] if rest.startswith(":") else ("" if not rest else None)
        else:
            name, _, port = host.partition(":")
        if port is None or (port and port != str(self.port)):
            return False
        return name in self.host_names


class ViewerHandler(BaseHTTPRequestHandler):
    server: ViewerServer
    server_version = "mavu"
    sys_version = ""
    protocol_version = "HTTP/1.1"

    # -- refused methods ---------------------------------------------------

    def _refuse_method(self) -> None:
        self._send_json({"error": "only GET is served"}, HTTPStatus.METHOD_NOT_ALLOWED, extra={"Allow": "GET"})

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_TRACE = do_CONNECT = _refuse_method

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base class's name
        if not self.server.quiet:
            super().log_message(format, *args)

    # -- responses ---------------------------------------------------------

    def _headers(self, status: int, content_type: Optional[str], length: int, extra: Optional[Dict[str, str]] = None) -> None:
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(length))
        self.send_header("Content-Security-Policy", CSP)
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("X-Frame-Options", "DENY")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("Cross-Origin-Resource-Policy", "same-origin")
        self.send_header("Cache-Control", "no-store")
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()

    def _send(self, body: bytes, content_type: str, status: int = 200, extra: Optional[Dict[str, str]] = None) -> None:
        self._headers(status, content_type, len(body), extra)
        self.wfile.write(body)

    def _send_json(self, value: Any, status: int = 200, extra: Optional[Dict[str, str]] = None) -> None:
        text_ = json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
        # "<" never occurs in JSON outside strings: escaped there, the body
        # cannot be read as markup even by a confused client.
        text_ = text_.replace("<", "\\u003c")
        self._send(text_.encode("utf-8"), "application/json; charset=utf-8", status, extra)

    def _error(self, status: int, message: str) -> None:
        self._send_json({"error": message}, status)

    # -- GET ---------------------------------------------------------------

    def do_GET(self) -> None:  # noqa: N802 - the base class's name
        if not self.server.host_allowed(self.headers.get("Host")):
            self._error(
                HTTPStatus.FORBIDDEN,
                "this viewer answers to {} only (add a name with --allowed-host)".format(", ".join(self.server.host_names)),
            )
            return
        parts = urllib.parse.urlsplit(self.path)
        path = parts.path
        query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        try:
            if path == "/" or path == "/index.html":
                self._static("index.html")
            elif path.startswith("/static/"):
                self._static(path[len("/static/") :])
            elif path == "/favicon.ico":
                self._static("favicon.svg")
            elif path.startswith("/api/"):
                # A page of another site may send requests here (it cannot
                # read the answers): refused before any work is done.
                if (self.headers.get("Sec-Fetch-Site") or "").strip().lower() == "cross-site":
                    self._error(HTTPStatus.FORBIDDEN, "requests from other sites are refused")
                    return
                started = time.monotonic()
                try:
                    self._api(path[len("/api/") :], query)
                finally:
                    # A long request (a search, a range, an index made)
                    # freed much: give it back now, not when the next needs it.
                    if time.monotonic() - started > 0.1:
                        _release_memory(collect=False)
            else:
                self._error(HTTPStatus.NOT_FOUND, "not found")
        except NotFound as error:
            self._error(HTTPStatus.NOT_FOUND, str(error))
        except BadRequest as error:
            self._error(HTTPStatus.BAD_REQUEST, str(error))
        except db.StorageError as error:
            self._error(HTTPStatus.SERVICE_UNAVAILABLE, str(error))
        except (BrokenPipeError, ConnectionResetError):
            pass
        except Exception as error:  # the viewer must keep serving
            self._error(HTTPStatus.INTERNAL_SERVER_ERROR, "{}: {}".format(type(error).__name__, error))

    def _static(self, name: str) -> None:
        entry = self.server.static.get(name)
        if entry is None:
            self._error(HTTPStatus.NOT_FOUND, "not found")
            return
        body, kind = entry
        self._send(body, kind)

    def _api(self, route: str, query: Dict[str, List[str]]) -> None:
        state = self.server.state
        pieces = [urllib.parse.unquote(piece) for piece in route.split("/")]
        if pieces == ["traces"]:
            self._trace_list(query)
            return
        if len(pieces) >= 2 and pieces[0] == "trace":
            view = state.view(pieces[1])
            rest = pieces[2:]
            if not rest:
                self._send_json(view.header())
            elif rest == ["items"]:
                self._send_json(self._items(view, query))
            elif len(rest) == 2 and rest[0] == "node":
                self._send_json(view.node_detail(_call(view, rest[1]), with_source=not state.allow_remote))
            elif len(rest) == 2 and rest[0] == "path":
                self._send_json(view.path(_call(view, rest[1])))
            elif rest == ["timeline"]:
                self._send_json(
                    view.timeline(
                        _text_arg(query, "thread"),
                        _float_arg(query, "start", 0.0),
                        _float_arg(query, "end", view.index.duration),
                        _int_arg(query, "width", 1000, 1, 20000),
                    )
                )
            elif rest == ["range"]:
                keys = [key for key in (_optional_arg(query, "threads") or "").split(",") if key]
                self._send_json(view.range_summary(_float_arg(query, "start", 0.0), _float_arg(query, "end", view.index.duration), keys))
            elif rest == ["plugins"]:
                self._send_json(self._plugins(view, query))
            elif rest == ["sql"]:
                order = _optional_arg(query, "order") or "order"
                if order not in ("order", "time"):
                    raise BadRequest("order is 'order' or 'time'")
                self._send_json(view.sql_page(_int_arg(query, "offset", 0, 0, 1 << 62), _int_arg(query, "limit", 500, 1, MAX_PAGE), order))
            elif rest == ["stats"]:
                self._send_json(view.stats_json(_optional_arg(query, "thread")))
            elif rest == ["stats", "calls"]:
                self._send_json(
                    view.function_calls(
                        _optional_arg(query, "thread"),
                        _text_arg(query, "function"),
                        _text_arg(query, "file"),
                        _int_arg(query, "limit", 100, 1, MAX_PAGE),
                    )
                )
            elif rest == ["flame"]:
                self._send_json(view.flame_json(_int_arg(query, "width", 2000, 1, 20000)))
            elif len(rest) == 2 and rest[0] == "flame":
                try:
                    number = int(rest[1])
                except ValueError:
                    raise BadRequest("a block is named by its number") from None
                self._send_json(view.block_calls(number, _int_arg(query, "limit", 100, 1, MAX_PAGE)))
            elif rest == ["compare"]:
                self._send_json(state.comparison(view.trace_id, _optional_arg(query, "with")))
            elif rest == ["search"]:
                text_ = _text_arg(query, "q")
                if not text_.strip():
                    raise BadRequest("an empty search")
                self._send_json(view.search(text_, _int_arg(query, "after", 0, 0, 1 << 62), _int_arg(query, "limit", 50, 1, 500)))
            else:
                raise NotFound("no such API path")
            return
        raise NotFound("no such API path")

    def _trace_list(self, query: Dict[str, List[str]]) -> None:
        state = self.server.state
        try:
            wanted = ListFilter.from_texts(
                outcome=_optional_arg(query, "outcome"),
                status=_optional_arg(query, "status"),
                path=_optional_arg(query, "path"),
                method=_optional_arg(query, "method"),
                source=_optional_arg(query, "source"),
                text=_optional_arg(query, "q"),
            )
        except ValueError as error:
            raise BadRequest(str(error)) from None
        offset = _int_arg(query, "offset", 0, 0, 1 << 62)
        limit = _int_arg(query, "limit", LIST_PAGE, 1, 1000)
        tag = '"{}"'.format(state.list_version(wanted, offset, limit))
        if tag in [value.strip() for value in (self.headers.get("If-None-Match") or "").split(",")]:
            self._headers(HTTPStatus.NOT_MODIFIED, None, 0, {"ETag": tag})
            return
        self._send_json(state.trace_list(wanted, offset, limit, wait=False), extra={"ETag": tag})

    def _items(self, view: TraceView, query: Dict[str, List[str]]) -> Dict[str, Any]:
        offset = _int_arg(query, "offset", 0, 0, 1 << 62)
        limit = _int_arg(query, "limit", PAGE_SIZE, 1, MAX_PAGE)
        node = _call(view, _text_arg(query, "node")) if "node" in query else None
        number = view.list_number(node, None if node is not None else _text_arg(query, "thread"))
        run = _int_arg(query, "run", -1, -1, 1 << 62) if "run" in query else None
        return view.rows(number, offset, limit, run)

    def _plugins(self, view: TraceView, query: Dict[str, List[str]]) -> Dict[str, Any]:
        total = view.index.plugin_events
        if "ids" in query:
            chosen = []
            for text_ in _text_arg(query, "ids").split(",")[:MAX_PAGE]:
                try:
                    number = int(text_)
                except ValueError:
                    raise BadRequest("ids are numbers separated by commas") from None
                if 0 <= number < total:
                    chosen.append(number)
            return {"total": total, "plugins": [view.plugin_json(number) for number in chosen]}
        offset = _int_arg(query, "offset", 0, 0, 1 << 62)
        limit = _int_arg(query, "limit", PAGE_SIZE, 1, MAX_PAGE)
        return {"total": total, "plugins": [view.plugin_json(number) for number in range(offset, min(total, offset + limit))]}


def _text_arg(query: Dict[str, List[str]], name: str) -> str:
    values = query.get(name)
    if not values:
        raise BadRequest("missing parameter {!r}".format(name))
    return values[0]


def _optional_arg(query: Dict[str, List[str]], name: str) -> Optional[str]:
    values = query.get(name)
    return values[0] if values and values[0] else None


def _int_arg(query: Dict[str, List[str]], name: str, default: int, low: int, high: int) -> int:
    values = query.get(name)
    if not values:
        return default
    try:
        value = int(values[0])
    except ValueError:
        raise BadRequest("parameter {!r} must be a whole number".format(name)) from None
    return min(max(value, low), high)


def _float_arg(query: Dict[str, List[str]], name: str, default: float) -> float:
    values = query.get(name)
    if not values:
        return default
    try:
        value = float(values[0])
    except ValueError:
        raise BadRequest("parameter {!r} must be a number".format(name)) from None
    if not math.isfinite(value):
        raise BadRequest("parameter {!r} must be finite".format(name))
    return value


def _call(view: TraceView, text_: str) -> int:
    try:
        number = int(text_)
    except ValueError:
        raise BadRequest("a call is named by its number") from None
    if not 0 <= number < view.index.calls:
        raise NotFound("no call {} in this trace".format(number))
    return number


# ---------------------------------------------------------------------------
# The server


def is_loopback(host: str) -> bool:
    return host in LOOPBACK_NAMES or host.startswith("127.")


def make_server(
    db_path: str,
    *,
    host: str = "127.0.0.1",
    port: int = DEFAULT_PORT,
    allow_remote: bool = False,
    allowed_hosts: Iterable[str] = (),
    editor: Optional[str] = None,
    quiet: bool = True,
) -> ViewerServer:
    """A viewer server bound to ``host:port`` (port 0: any free port); call
    ``serve_forever()`` on it and ``shutdown()`` to stop. It answers to
    requests addressed to the bound address, the loopback names and
    ``allowed_hosts``; ``editor`` is what ``--editor`` takes."""
    if not is_loopback(host) and not allow_remote:
        raise ServeError(
            "refusing to serve on {}: traces hold the recorded programs' local variables; "
            "pass --allow-remote to serve beyond this machine".format(host)
        )
    hosts = []
    for name in allowed_hosts:
        cleaned = name.strip().lower()
        if cleaned.startswith("[") and cleaned.endswith("]"):
            cleaned = cleaned[1:-1]
        if not cleaned or any(c in cleaned for c in "/ @?#[]") or ":" in cleaned and not _ipv6(cleaned):
            raise ServeError("--allowed-host {!r}: give a host name or address, without port or scheme".format(name))
        hosts.append(cleaned)
    template = editor_template(editor)
    if host == "localhost":
        host = "127.0.0.1"
    state = ViewerState(db.location(db_path), allow_remote=allow_remote, allowed_hosts=hosts, editor=template)
    try:
        return ViewerServer((host, port), state, quiet=quiet)
    except OSError as error:
        raise ServeError("cannot listen on {}:{}: {}".format(host, port, error.strerror or error)) from None


def _ipv6(text_: str) -> bool:
    try:
        socket.inet_pton(socket.AF_INET6, text_)
    except (OSError, ValueError):
        return False
    return True
