"""``mavu serve``: a local web viewer for the trace database.

The standard library's ``ThreadingHTTPServer`` serves the page (plain
HTML, CSS and JavaScript from ``static/``) and a JSON API the page reads:

``/api/traces``                       the trace list (the page polls it)
``/api/trace/ID``                     facts, threads and plugin groups
``/api/trace/ID/items``               a page of a call's (or a thread's) children
``/api/trace/ID/node/N``              one call: values, location, call site
``/api/trace/ID/timeline``            the calls of a thread wide enough to draw
``/api/trace/ID/search``              calls whose name or values contain a text
``/api/trace/ID/stats``               per-function figures (``thread``: one thread)
``/api/trace/ID/stats/calls``         one function's calls, callers and callees
``/api/trace/ID/flame``               the merged flame graph's blocks
``/api/trace/ID/flame/N``             the calls behind block N
``/api/trace/ID/compare``             the comparison with the previous run of the
                                      same test, request or command (``with``:
                                      another trace instead)

Traces hold whatever the recorded program had in its variables, so the
server treats them as hostile and as secret: it binds to 127.0.0.1 unless
told otherwise, checks the Host header (so a web page cannot reach it
through DNS rebinding), serves GET only, serves static files from a fixed
list read at start, and sends a Content-Security-Policy that forbids inline
scripts. The page builds its DOM with ``textContent`` only.
"""

from __future__ import annotations

import collections
import json
import math
import os
import socket
import threading
import time
import urllib.parse
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Dict, List, Optional, Tuple, Union

from mavu import db
from mavu.aggregates import FlameGraph, Profile, aggregate, flame_graph
from mavu.calls import ModelCalls
from mavu.catalog import BriefCache, TraceLookupError, list_briefs, previous_run, recording_place, resolve_trace_id
from mavu.diff import compare
from mavu.model import Node, PluginEvent, TraceModel, build_model
from mavu.render import plugin_label, plugin_main_text, render_arguments, render_value, to_json
from mavu.web import DEFAULT_PORT

__all__ = ["DEFAULT_PORT", "ServeError", "TraceView", "ViewerServer", "ViewerState", "is_loopback", "make_server"]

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


# ---------------------------------------------------------------------------
# Traces as the page sees them


class TraceView:
    """A built trace with what the API needs on top: plugin groups and
    positions of items in their parents."""

    def __init__(self, trace_id: str, model: TraceModel) -> None:
        self.trace_id = trace_id
        self.model = model
        self.origin = model.start if model.start is not None else 0.0
        self.groups = self._plugin_groups()
        # Per thread, computed once: the deepest call and the plugin events
        # in time order (the timeline asks for them on every zoom).
        self.depths: Dict[Any, int] = {}
        for node in model.nodes:
            key = node.thread.key
            self.depths[key] = max(self.depths.get(key, 0), node.depth + 1)
        self.thread_plugins: Dict[Any, List[PluginEvent]] = {}
        for event in model.plugins:
            self.thread_plugins.setdefault(event.thread.key, []).append(event)
        self.calls = ModelCalls(model)
        # Made when first asked for, once (several requests may ask at once).
        self._analysis_lock = threading.Lock()
        self._profiles: Dict[Optional[str], Profile] = {}
        self._flame: Optional[FlameGraph] = None

    # -- analyses ------------------------------------------------------------

    def profile(self, thread: Optional[str]) -> Profile:
        """Per-function figures of one thread (None: all), with each
        function's call numbers."""
        if thread is not None and self.model.thread(thread) is None:
            raise NotFound("no thread {!r} in this trace".format(thread))
        key = str(self.model.thread(thread).key) if thread is not None else None  # type: ignore[union-attr]
        with self._analysis_lock:
            found = self._profiles.get(key)
            if found is None:
                found = self._profiles[key] = aggregate(self.calls, None if key is None else [key], keep_calls=True)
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

    def function_calls(self, thread: Optional[str], function: str, file: str, limit: int) -> Dict[str, Any]:
        """One function's longest calls, its callers and its callees."""
        profile = self.profile(thread)
        stats = profile.functions.get((function, file))
        if stats is None:
            raise NotFound("no function {!r} in {!r} in this trace".format(function, file))
        nodes = [self.model.nodes[number] for number in stats.call_ids]
        nodes.sort(key=lambda node: -node.total_time)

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
            "calls": [dict(self.node_summary(node), total=node.total_time) for node in nodes[:limit]],
            "more": max(0, len(nodes) - limit),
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
        nodes = [self.model.nodes[call] for call in block.call_ids]
        nodes.sort(key=lambda node: -node.total_time)
        return {
            "function": block.function,
            "calls": block.calls,
            "total": block.total,
            "listed": [dict(self.node_summary(node), total=node.total_time) for node in nodes[:limit]],
            "more": max(0, block.calls - min(limit, len(nodes))),
        }

    def _plugin_groups(self) -> Dict[Tuple[str, Optional[str], Optional[str]], List[PluginEvent]]:
        groups: Dict[Tuple[str, Optional[str], Optional[str]], List[PluginEvent]] = collections.OrderedDict()
        for event in self.model.plugins:
            key = (event.type, event.subtype, plugin_main_text(event.fields))
            groups.setdefault(key, []).append(event)
        return groups

    def repeats(self, event: PluginEvent) -> int:
        return len(self.groups.get((event.type, event.subtype, plugin_main_text(event.fields)), ()))

    def rel(self, stamp: Optional[float]) -> Optional[float]:
        return None if stamp is None else stamp - self.origin

    # -- JSON shapes -------------------------------------------------------

    def item_json(self, item: Union[Node, PluginEvent]) -> Dict[str, Any]:
        if isinstance(item, Node):
            return self.node_summary(item)
        return self.plugin_json(item)

    def node_summary(self, node: Node) -> Dict[str, Any]:
        status = node.status
        summary: Dict[str, Any] = {
            "kind": "call",
            "id": node.index,
            "name": node.name,
            "location": node.location,
            "start": self.rel(node.start),
            "duration": node.duration,
            "status": status,
            "resumed": node.resumed,
            "items": len(node.items),
            "descendants": node.descendants,
            "depth": node.depth,
            "module": node.is_body,
        }
        if node.call is not None and not node.is_body:
            summary["args"] = render_arguments(node.arguments(), 40)
        if node.ret is not None and not node.is_body and status != "raised":
            summary["ret"] = render_value(node.return_value(), PREVIEW_WIDTH)
        if status == "raised":
            statement = node.raised_text
            if statement:
                summary["raise_line"] = statement
        return summary

    def plugin_json(self, event: PluginEvent) -> Dict[str, Any]:
        return {
            "kind": "plugin",
            "id": event.index,
            "type": event.type,
            "subtype": event.subtype,
            "label": plugin_label(event),
            "text": plugin_main_text(event.fields),
            "start": self.rel(event.start),
            "duration": event.duration,
            "thread": str(event.thread.key),
            "node": event.node.index if event.node is not None else None,
            "node_name": event.node.name if event.node is not None else None,
            "call_site": "{}:{}".format(event.node.file, event.call_site_line)
            if event.node is not None and event.call_site_line is not None
            else None,
            "fields": to_json(event.fields),
            "repeats": self.repeats(event),
        }

    def header(self) -> Dict[str, Any]:
        model = self.model
        threads = []
        for track in model.threads:
            threads.append(
                {
                    "key": str(track.key),
                    "name": track.name,
                    "native_id": track.native_id,
                    "main": track.is_main,
                    "label": track.label,
                    "calls": track.calls,
                    "plugin_records": track.plugin_events,
                    "start": self.rel(track.start),
                    "end": self.rel(track.end),
                    "depth": self.depths.get(track.key, 1),
                    "items": len(track.items),
                }
            )
        groups = []
        for (kind, subtype, text), events in self.groups.items():
            durations = [e.duration for e in events if e.duration is not None]
            groups.append(
                {
                    "type": kind,
                    "subtype": subtype,
                    "text": text,
                    "count": len(events),
                    "total_duration": sum(durations) if durations else None,
                    "ids": [e.index for e in events[:100]],
                }
            )
        return {
            "trace_id": self.trace_id,
            "source": model.source,
            "command_line_args": model.command_line_args,
            "commit_sha": model.commit_sha,
            "version": model.version,
            "start_epoch": model.start,
            "duration": model.duration,
            "calls": model.contents.calls,
            # Plugin events: a start and end record of one frame count once.
            "plugin_records": model.contents.plugin_events,
            "saves": model.documents,
            "threads": threads,
            "plugin_groups": groups,
        }

    def node_detail(self, node: Node, with_source: bool) -> Dict[str, Any]:
        detail = self.node_summary(node)
        detail.update(
            {
                "qualname": node.qualname,
                "co_name": node.co_name,
                "frame_id": node.frame_id,
                "file": node.file,
                "call_line": node.call_line,
                "return_line": node.return_line,
                "end": self.rel(node.end),
                "thread": str(node.thread.key),
                "thread_name": node.thread.name,
                "has_call": node.call is not None,
                "has_return": node.ret is not None,
                "arguments": to_json(node.arguments()) if node.call is not None else None,
                "return_value": to_json(node.return_value()) if node.ret is not None else None,
                "locals": to_json(node.final_locals()) if node.ret is not None else None,
                "ancestors": self.ancestors(node),
            }
        )
        site = node.call_site
        if site is not None:
            caller = node.parent
            detail["call_site"] = {
                "frame_id": site.get("call_frame_id"),
                "line": site.get("line_number"),
                "node": caller.index if caller is not None and caller.frame_id == site.get("call_frame_id") else None,
                "name": caller.name if caller is not None else None,
                "file": caller.file if caller is not None else None,
            }
        plugins = [item for item in node.items if isinstance(item, PluginEvent)]
        detail["plugins"] = [self.plugin_json(event) for event in plugins[:200]]
        if with_source:
            detail["source"] = self.source(node)
        return detail

    def ancestors(self, node: Node) -> List[Dict[str, Any]]:
        """Root first: each ancestor, and where each step sits among its
        parent's items (the page loads that far to reveal the node)."""
        chain = []
        current: Optional[Node] = node
        while current is not None:
            parent = current.parent
            siblings = parent.items if parent is not None else current.thread.items
            chain.append({"id": current.index, "position": _index_of(siblings, current)})
            current = parent
        chain.reverse()
        return chain

    def source(self, node: Node) -> Optional[Dict[str, Any]]:
        line = node.return_line if node.return_line is not None else node.call_line
        if line is None:
            return None
        first = max(1, (node.call_line or line) if node.call_line and 0 < line - node.call_line < 12 else line - 4)
        last = line + 3
        lines = []
        for number in range(first, last + 1):
            text = self.model.source_line(node.file, number)
            if text is None:
                if number <= line:
                    return None  # the file is not here (or has changed length)
                break
            lines.append({"line": number, "text": text})
        return {"file": node.file, "highlight": line, "lines": lines}

    def items_page(self, items: List[Union[Node, PluginEvent]], offset: int, limit: int) -> Dict[str, Any]:
        page = items[offset : offset + limit]
        return {"total": len(items), "offset": offset, "items": [self.item_json(item) for item in page]}

    def timeline(self, track_key: str, start: float, end: float, width: int) -> Dict[str, Any]:
        track = self.model.thread(track_key)
        if track is None:
            raise NotFound("no thread {!r} in this trace".format(track_key))
        span = max(end - start, 1e-9)
        # Calls narrower than a pixel are not drawn, nor anything below
        # them: that keeps a window of a huge trace to a few thousand spans.
        threshold = span / max(width, 1)
        spans: List[Dict[str, Any]] = []
        stack = list(reversed(track.roots))
        truncated = False
        while stack:
            node = stack.pop()
            low = node.span_start - self.origin
            high = node.span_end - self.origin
            if high < start or low > end or (high - low) < threshold:
                continue
            if len(spans) >= 4000:
                truncated = True
                break
            spans.append(
                {
                    "id": node.index,
                    "name": node.name,
                    "depth": node.depth,
                    "start": low,
                    "end": high,
                    "status": node.status,
                }
            )
            stack.extend(reversed(node.children))
        marks = []
        for item in self.thread_plugins.get(track.key, ()):
            if item.start is not None:
                at = item.start - self.origin
                if start <= at <= end and len(marks) < 2000:
                    marks.append({"id": item.index, "type": item.type, "start": at, "duration": item.duration, "label": plugin_label(item)[:120]})
        return {"thread": str(track.key), "start": start, "end": end, "spans": spans, "plugins": marks, "truncated": truncated}

    def search(self, query: str, after: int, limit: int, budget: float = 1.0) -> Dict[str, Any]:
        """Calls whose name, location or values contain ``query`` (any
        case), and plugin records whose text does, from node ``after`` on.
        Stops after ``limit`` hits or ``budget`` seconds; ``next`` says
        where to go on."""
        needle = query.lower()
        hits: List[Dict[str, Any]] = []
        deadline = time.monotonic() + budget
        nodes = self.model.nodes
        position = max(after, 0)
        while position < len(nodes):
            node = nodes[position]
            position += 1
            where = _node_match(node, needle)
            if where is not None:
                hit = self.node_summary(node)
                hit["match"] = where
                hits.append(hit)
                if len(hits) >= limit:
                    break
            if position % 64 == 0 and time.monotonic() > deadline:
                break
        plugins = []
        if after <= 0:
            for event in self.model.plugins:
                text = plugin_label(event).lower() + " " + json.dumps(to_json(event.fields)).lower()
                if needle in text:
                    plugins.append(self.plugin_json(event))
                    if len(plugins) >= limit:
                        break
        return {
            "query": query,
            "hits": hits,
            "plugins": plugins,
            "next": position if position < len(nodes) else None,
            "searched": position,
            "total": len(nodes),
        }


def _index_of(items: List[Any], wanted: Any) -> int:
    for position, item in enumerate(items):
        if item is wanted:
            return position
    return -1


def _node_match(node: Node, needle: str) -> Optional[str]:
    if needle in node.name.lower():
        return "name"
    if needle in node.location.lower():
        return "location"
    if node.call is not None and not node.is_module:
        arguments = node.arguments()
        if isinstance(arguments, dict):
            for name, value in arguments.items():
                if needle in name.lower() or needle in render_value(value, 4000).lower():
                    return "argument {}".format(name)
    if node.ret is not None:
        if not node.is_module and needle in render_value(node.return_value(), 4000).lower():
            return "return value"
        final = node.final_locals()
        if isinstance(final, dict):
            for name, value in final.items():
                if needle in name.lower() or needle in render_value(value, 4000).lower():
                    return "local {}".format(name)
    return None


class ServeError(Exception):
    """The viewer cannot serve as asked (an address it must not or cannot
    listen on)."""


class NotFound(Exception):
    pass


class BadRequest(Exception):
    pass


class ViewerState:
    """What the request threads share: the database path, summaries of
    listed traces, and a few built traces."""

    def __init__(self, db_path: str, *, allow_remote: bool, cached_traces: int = 3) -> None:
        self.db_path = db_path
        self.allow_remote = allow_remote
        self.briefs = BriefCache()
        self.lock = threading.Lock()
        self.views: "collections.OrderedDict[str, Tuple[Tuple[int, ...], TraceView]]" = collections.OrderedDict()
        self.cached_traces = cached_traces
        self.building: Dict[str, threading.Lock] = {}

    def trace_list(self) -> Dict[str, Any]:
        if not db.database_exists(self.db_path):
            return {"db": db.describe(self.db_path), "missing": True, "traces": [], "version": "missing"}
        with self.lock:
            briefs = list_briefs(self.db_path, limit=500, cache=self.briefs)
            self.briefs.forget_others(b.trace_id for b in briefs)
        version = "{}:{}".format(max((max(b.row_ids) for b in briefs), default=0), len(briefs))
        return {"db": db.describe(self.db_path), "missing": False, "traces": [b.as_json() for b in briefs], "version": version}

    def comparison(self, trace_ref: str, other: Optional[str]) -> Dict[str, Any]:
        """The comparison of trace ``trace_ref`` (B) with ``other`` (A), or
        with the previous run of the same test, request or command."""
        view = self.view(trace_ref)
        if other is None:
            with self.lock:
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
            documents = db.load_trace(self.db_path, trace_id)
            if not documents:
                raise NotFound("trace {} was deleted".format(trace_id))
            roots, stopped_at = recording_place(self.db_path, trace_id)
            view = TraceView(trace_id, build_model(documents, roots, stopped_at=stopped_at))
            with self.lock:
                self.views[trace_id] = (key, view)
                self.views.move_to_end(trace_id)
                while len(self.views) > self.cached_traces:
                    self.views.popitem(last=False)
        return view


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

    @property
    def port(self) -> int:
        return int(self.server_address[1])

    @property
    def url(self) -> str:
        host = self.server_address[0]
        if ":" in host:
            host = "[{}]".format(host)
        return "http://{}:{}/".format(host, self.port)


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

    def _headers(self, status: int, content_type: str, length: int, extra: Optional[Dict[str, str]] = None) -> None:
        self.send_response(status)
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
        text = json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
        # "<" never occurs in JSON outside strings: escaped there, the body
        # cannot be read as markup even by a confused client.
        text = text.replace("<", "\\u003c")
        self._send(text.encode("utf-8"), "application/json; charset=utf-8", status, extra)

    def _error(self, status: int, message: str) -> None:
        self._send_json({"error": message}, status)

    # -- GET ---------------------------------------------------------------

    def _host_allowed(self) -> bool:
        if self.server.state.allow_remote:
            return True
        host = self.headers.get("Host")
        if not host:
            return False
        host = host.strip().lower()
        port = str(self.server.port)
        for name in ("127.0.0.1", "localhost", "[::1]"):
            if host == name or host == "{}:{}".format(name, port):
                return True
        return False

    def do_GET(self) -> None:  # noqa: N802 - the base class's name
        if not self._host_allowed():
            self._error(HTTPStatus.FORBIDDEN, "this viewer answers to 127.0.0.1 and localhost only")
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
                self._api(path[len("/api/") :], query)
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
            self._send_json(state.trace_list())
            return
        if len(pieces) >= 2 and pieces[0] == "trace":
            view = state.view(pieces[1])
            rest = pieces[2:]
            if not rest:
                self._send_json(view.header())
            elif rest == ["items"]:
                self._send_json(self._items(view, query))
            elif len(rest) == 2 and rest[0] == "node":
                node = _node(view, rest[1])
                self._send_json(view.node_detail(node, with_source=not state.allow_remote))
            elif rest == ["timeline"]:
                self._send_json(
                    view.timeline(
                        _text_arg(query, "thread"),
                        _float_arg(query, "start", 0.0),
                        _float_arg(query, "end", view.model.duration),
                        _int_arg(query, "width", 1000, 1, 20000),
                    )
                )
            elif rest == ["plugins"]:
                self._send_json(self._plugins(view, query))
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
                text = _text_arg(query, "q")
                if not text.strip():
                    raise BadRequest("an empty search")
                self._send_json(view.search(text, _int_arg(query, "after", 0, 0, 1 << 62), _int_arg(query, "limit", 50, 1, 500)))
            else:
                raise NotFound("no such API path")
            return
        raise NotFound("no such API path")

    def _items(self, view: TraceView, query: Dict[str, List[str]]) -> Dict[str, Any]:
        offset = _int_arg(query, "offset", 0, 0, 1 << 62)
        limit = _int_arg(query, "limit", PAGE_SIZE, 1, MAX_PAGE)
        if "node" in query:
            node = _node(view, _text_arg(query, "node"))
            return view.items_page(node.items, offset, limit)
        track = view.model.thread(_text_arg(query, "thread"))
        if track is None:
            raise NotFound("no such thread")
        return view.items_page(track.items, offset, limit)


    def _plugins(self, view: TraceView, query: Dict[str, List[str]]) -> Dict[str, Any]:
        plugins = view.model.plugins
        if "ids" in query:
            chosen = []
            for text in _text_arg(query, "ids").split(",")[:MAX_PAGE]:
                try:
                    index = int(text)
                except ValueError:
                    raise BadRequest("ids are numbers separated by commas") from None
                if 0 <= index < len(plugins):
                    chosen.append(plugins[index])
            return {"total": len(plugins), "plugins": [view.plugin_json(event) for event in chosen]}
        offset = _int_arg(query, "offset", 0, 0, 1 << 62)
        limit = _int_arg(query, "limit", PAGE_SIZE, 1, MAX_PAGE)
        return {"total": len(plugins), "plugins": [view.plugin_json(event) for event in plugins[offset : offset + limit]]}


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


def _node(view: TraceView, text: str) -> Node:
    try:
        index = int(text)
    except ValueError:
        raise BadRequest("a call is named by its number") from None
    if not 0 <= index < len(view.model.nodes):
        raise NotFound("no call {} in this trace".format(index))
    return view.model.nodes[index]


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
    quiet: bool = True,
) -> ViewerServer:
    """A viewer server bound to ``host:port`` (port 0: any free port); call
    ``serve_forever()`` on it and ``shutdown()`` to stop."""
    if not is_loopback(host) and not allow_remote:
        raise ServeError(
            "refusing to serve on {}: traces hold the recorded programs' local variables; "
            "pass --allow-remote to serve beyond this machine".format(host)
        )
    if host == "localhost":
        host = "127.0.0.1"
    state = ViewerState(db.location(db_path), allow_remote=allow_remote)
    try:
        return ViewerServer((host, port), state, quiet=quiet)
    except OSError as error:
        raise ServeError("cannot listen on {}:{}: {}".format(host, port, error.strerror or error)) from None
