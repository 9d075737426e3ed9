"""Reading stored traces: the call-tree model shared by the command line,
the exports and the web viewer, and the ``mavu traces`` commands.

A trace id may have been saved several times (each save drains what was
recorded since the previous one), so a trace is the concatenation of all its
documents, in save order, thread by thread. Records are decoded lazily: the
document is read once with typed ``msgspec`` structs that keep "arg" and
"locals" as raw MessagePack slices, and a value is decoded only when it is
shown.

What the tree makes of the records:

* a "call" opens a node, the "return" with the same frame id closes it;
* a "return" whose call was not recorded (the function inside which the
  recording started) becomes a node that encloses everything its thread
  recorded before it;
* calls still open when the records end stay open ("did not return");
* plugin records (tests, logs, queries, ...) sit among the calls, inside the
  innermost open call; a plugin's call and return records (same frame id)
  make one span;
* a generator appears once per resumption; resumptions are marked;
* a propagating exception makes its frame "return" None. Where the records
  show it, the node is marked as raised: the frame stopped on a ``raise``
  line, or on the line of a call that raised.
"""

from __future__ import annotations

import argparse
import datetime
import functools
import json
import linecache
import math
import os
import re
import sys
import time
from typing import Any, Callable, Dict, Iterable, Iterator, List, NoReturn, Optional, Sequence, Tuple, Union

import msgspec

from mavu import db as _db
from mavu import serialize

__all__ = [
    "Node",
    "PluginEvent",
    "ThreadTrack",
    "TraceModel",
    "TraceBrief",
    "add_subcommands",
    "brief_of",
    "build_model",
    "load_model",
    "main",
    "render_value",
    "resolve_trace_id",
    "to_json",
]

PROG = "mavu"
NIL = b"\xc0"


# ---------------------------------------------------------------------------
# Decoding documents


class _Record(msgspec.Struct):
    """The fields of a record that the tree needs; values stay encoded."""

    path: Any = None
    co_name: Any = None
    qualname: Any = None
    event: Any = None
    frame_id: Any = None
    arg: msgspec.Raw = msgspec.Raw()
    locals: msgspec.Raw = msgspec.Raw()
    thread: Any = None
    thread_native_id: Any = None
    timestamp: Any = None
    type: Any = None
    user_code_call_site: Any = None


class _Document(msgspec.Struct):
    command_line_args: Any = None
    current_commit_sha: Any = None
    frames: Dict[Any, List[_Record]] = {}
    frames_of_interest: List[_Record] = []
    main_thread_id: Any = None
    meta: Any = None
    timestamp: Any = None
    trace_id: Any = None


class _RawDocument(msgspec.Struct):
    """The same document with each record kept whole, for plugin records
    (whose keys are the plugin's own) and the JSON export."""

    frames: Dict[Any, List[msgspec.Raw]] = {}
    frames_of_interest: List[msgspec.Raw] = []
    command_line_args: Any = None
    current_commit_sha: Any = None
    main_thread_id: Any = None
    meta: Any = None
    timestamp: Any = None
    trace_id: Any = None


class _BriefRecord(msgspec.Struct):
    event: Any = None
    frame_id: Any = None
    timestamp: Any = None
    type: Any = None
    thread: Any = None
    thread_native_id: Any = None
    test_id: Any = None
    outcome: Any = None


class _BriefDocument(msgspec.Struct):
    command_line_args: Any = None
    frames: Dict[Any, List[_BriefRecord]] = {}
    frames_of_interest: List[_BriefRecord] = []
    meta: Any = None
    timestamp: Any = None


def _number(value: Any) -> Optional[float]:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    value = float(value)
    return value if math.isfinite(value) else None


def _text(value: Any) -> Optional[str]:
    return value if isinstance(value, str) else None


def decode_value(raw: Any) -> Any:
    """An encoded value ("arg", "locals", a plugin record) as plain Python
    values; undecodable bytes become an error marker instead of raising."""
    data = bytes(raw)
    if not data:
        return None
    try:
        return serialize.loads(data)
    except ValueError as error:
        return {"$mavu": "error", "type": "?", "error": "ValueError", "message": "undecodable value: {}".format(error)}


# ---------------------------------------------------------------------------
# The model


class PluginEvent:
    """One plugin record, or a plugin's call and return records as a span."""

    __slots__ = ("index", "thread", "record", "end_record", "start", "end", "node", "paired")

    def __init__(self, index: int, thread: "ThreadTrack", record: Dict[str, Any], node: Optional["Node"]) -> None:
        self.index = index
        self.thread = thread
        self.record = record
        self.end_record: Optional[Dict[str, Any]] = None
        self.start = _number(record.get("timestamp"))
        self.end: Optional[float] = None
        self.node = node
        #: Whether a plugin returned record with the same frame id closed it.
        self.paired = False

    @property
    def type(self) -> str:
        value = self.record.get("type")
        return value if isinstance(value, str) else str(value)

    @property
    def subtype(self) -> Optional[str]:
        return _text(self.record.get("subtype"))

    @property
    def fields(self) -> Dict[str, Any]:
        """The plugin's own keys (start and end records merged)."""
        merged = {k: v for k, v in self.record.items() if k not in _PLUGIN_COMMON_KEYS}
        if self.end_record is not None:
            for key, value in self.end_record.items():
                if key not in _PLUGIN_COMMON_KEYS:
                    merged[key] = value
        return merged

    @property
    def call_site_line(self) -> Optional[int]:
        site = self.record.get("user_code_call_site")
        if isinstance(site, dict) and isinstance(site.get("line_number"), int):
            return site["line_number"]
        return None

    @property
    def duration(self) -> Optional[float]:
        if self.start is None or self.end is None:
            return None
        return max(0.0, self.end - self.start)

    def label(self) -> str:
        """A one-line description: the plugin's main text field."""
        fields = self.fields
        kind = self.type if not self.subtype else "{}/{}".format(self.type, self.subtype)
        if self.type == "log":
            text = "{} {}: {}".format(
                fields.get("level", "?"), fields.get("logger", "?"), _plain(fields.get("message", ""))
            )
            return "{} {}".format(kind, text)
        main = plugin_main_text(fields)
        if main is not None:
            label = "{} {}".format(kind, main)
        else:
            label = kind
        outcome = fields.get("outcome")
        if isinstance(outcome, str):
            label += " [{}]".format(outcome)
        return label


_PLUGIN_COMMON_KEYS = ("frame_id", "timestamp", "thread", "thread_native_id", "user_code_call_site", "type", "subtype")

# Which field names a plugin record's main text: the query, the URL, ...
_MAIN_TEXT_KEYS = ("sql", "query", "statement", "url", "path", "route", "method", "command", "test_id", "message", "name")


def _plain(value: Any) -> str:
    return value if isinstance(value, str) else render_value(value, 200)


def plugin_main_text(fields: Dict[str, Any]) -> Optional[str]:
    """The text that identifies what a plugin record is about (for grouping
    and for spotting repeated queries), or None."""
    for key in _MAIN_TEXT_KEYS:
        value = fields.get(key)
        if value is not None:
            text = _plain(value)
            if key == "method" and isinstance(fields.get("url"), str):
                continue
            return text
    return None


class Node:
    """One call: its call record and its return record (either may be
    missing), and what happened inside it, in order."""

    __slots__ = (
        "index",
        "thread",
        "parent",
        "depth",
        "call",
        "ret",
        "items",
        "start",
        "end",
        "raised",
        "resumed",
        "descendants",
    )

    def __init__(self, index: int, thread: "ThreadTrack", parent: Optional["Node"], call: Optional[_Record]) -> None:
        self.index = index
        self.thread = thread
        self.parent = parent
        self.depth = 0
        self.call = call
        self.ret: Optional[_Record] = None
        #: Child nodes and plugin events, in the order they were recorded.
        self.items: List[Union["Node", PluginEvent]] = []
        self.start = _number(call.timestamp) if call is not None else None
        self.end: Optional[float] = None
        self.raised = False
        self.resumed = False
        self.descendants = 0

    # -- identity ---------------------------------------------------------

    @property
    def record(self) -> _Record:
        return self.call if self.call is not None else self.ret  # type: ignore[return-value]

    @property
    def co_name(self) -> str:
        return _text(self.record.co_name) or "?"

    @property
    def qualname(self) -> Optional[str]:
        return _text(self.record.qualname)

    @property
    def name(self) -> str:
        """The qualified name, without the ``__main__.`` of scripts."""
        name = self.qualname or self.co_name
        if name.startswith("__main__."):
            name = name[len("__main__.") :]
        return name

    @property
    def frame_id(self) -> Optional[str]:
        return _text(self.record.frame_id)

    @property
    def file(self) -> str:
        return _split_path(self.record.path)[0]

    @property
    def call_line(self) -> Optional[int]:
        return _split_path(self.call.path)[1] if self.call is not None else None

    @property
    def return_line(self) -> Optional[int]:
        return _split_path(self.ret.path)[1] if self.ret is not None else None

    @property
    def location(self) -> str:
        """``file:line`` where the call began (or, without a call record,
        where it returned)."""
        path = self.record.path
        return path if isinstance(path, str) else "?"

    @property
    def call_site(self) -> Optional[Dict[str, Any]]:
        site = self.record.user_code_call_site
        return site if isinstance(site, dict) else None

    @property
    def is_module(self) -> bool:
        return self.co_name == "<module>"

    # -- state ------------------------------------------------------------

    @property
    def status(self) -> str:
        """"returned", "raised", "unfinished" (no return recorded) or
        "entered-before" (no call recorded)."""
        if self.call is None:
            return "entered-before"
        if self.ret is None:
            return "unfinished"
        return "raised" if self.raised else "returned"

    @property
    def returns_none(self) -> bool:
        return self.ret is not None and bytes(self.ret.arg) in (NIL, b"")

    @property
    def duration(self) -> Optional[float]:
        if self.start is None or self.end is None:
            return None
        return max(0.0, self.end - self.start)

    @property
    def children(self) -> List["Node"]:
        return [item for item in self.items if isinstance(item, Node)]

    # -- values -----------------------------------------------------------

    def arguments(self) -> Any:
        """The locals at the call: the arguments."""
        return decode_value(self.call.locals) if self.call is not None else None

    def return_value(self) -> Any:
        return decode_value(self.ret.arg) if self.ret is not None else None

    def final_locals(self) -> Any:
        return decode_value(self.ret.locals) if self.ret is not None else None


class ThreadTrack:
    """One thread's calls."""

    __slots__ = ("key", "name", "native_id", "is_main", "items", "start", "end", "node_count", "plugin_count", "records")

    def __init__(self, key: Any, name: str, native_id: Optional[int]) -> None:
        self.key = key
        self.name = name
        self.native_id = native_id
        self.is_main = False
        self.items: List[Union[Node, PluginEvent]] = []
        self.start: Optional[float] = None
        self.end: Optional[float] = None
        self.node_count = 0
        self.plugin_count = 0
        self.records: List[Tuple[_Record, msgspec.Raw]] = []

    @property
    def roots(self) -> List[Node]:
        return [item for item in self.items if isinstance(item, Node)]

    @property
    def label(self) -> str:
        return "{} ({}{})".format(
            self.name,
            "main, " if self.is_main else "",
            self.native_id if self.native_id is not None else "no native id",
        )

    @property
    def duration(self) -> float:
        if self.start is None or self.end is None:
            return 0.0
        return self.end - self.start


class TraceModel:
    """A trace: its facts, its threads, every node and plugin event."""

    def __init__(self) -> None:
        self.trace_id: Optional[str] = None
        self.command_line_args: List[str] = []
        self.commit_sha: Optional[str] = None
        self.version: Optional[str] = None
        self.source: Optional[str] = None
        self.timestamp: Optional[float] = None
        self.main_thread_id: Optional[int] = None
        self.documents = 0
        self.threads: List[ThreadTrack] = []
        self.nodes: List[Node] = []
        self.plugins: List[PluginEvent] = []
        self.start: Optional[float] = None
        self.end: Optional[float] = None
        #: Folders that relative recorded paths are tried against.
        self.source_roots: List[str] = []

    @property
    def duration(self) -> float:
        if self.start is None or self.end is None:
            return 0.0
        return self.end - self.start

    def source_line(self, file: str, line: Optional[int]) -> Optional[str]:
        return source_line(file, line, self.source_roots)

    def raise_statement(self, node: "Node") -> Optional[str]:
        """The ``raise`` line a raising call stopped on, when readable."""
        if node.status != "raised":
            return None
        text = self.source_line(node.file, node.return_line)
        return text.strip() if text and _RAISE_LINE.match(text) else None

    def thread(self, key: Any) -> Optional[ThreadTrack]:
        for track in self.threads:
            if str(track.key) == str(key):
                return track
        return None

    def node(self, index: int) -> Node:
        return self.nodes[index]


@functools.lru_cache(maxsize=1 << 16)
def _split_path_text(path: str) -> Tuple[str, Optional[int]]:
    file, sep, line = path.rpartition(":")
    if sep and line.isdigit():
        return file, int(line)
    return path, None


def _split_path(path: Any) -> Tuple[str, Optional[int]]:
    # A trace repeats the same few "file:line" texts many times.
    if isinstance(path, str):
        return _split_path_text(path)
    if not isinstance(path, str):
        return "?", None
    file, sep, line = path.rpartition(":")
    if sep and line.isdigit():
        return file, int(line)
    return path, None


def _thread_key(record: _Record) -> Any:
    native = record.thread_native_id
    if isinstance(native, int) and not isinstance(native, bool):
        return native
    return "name:{}".format(record.thread if isinstance(record.thread, str) else "?")


def _decode_document(document: bytes, doc_type: Any, record_type: Any) -> Any:
    """``document`` as ``doc_type``. A record that is not a plain map (the
    lightweight form stores a plugin record of many keys as a cut map) is
    read from what it holds instead of failing the whole document."""
    try:
        return msgspec.msgpack.decode(document, type=doc_type)
    except msgspec.ValidationError:
        pass
    raw = msgspec.msgpack.decode(document, type=_RawDocument)
    decoder = msgspec.msgpack.Decoder(record_type)

    def records(raws: List[msgspec.Raw]) -> List[Any]:
        out = []
        for record_raw in raws:
            try:
                out.append(decoder.decode(record_raw))
            except msgspec.ValidationError:
                out.append(_record_from_value(decode_value(record_raw), record_type))
        return out

    header = {name: getattr(raw, name) for name in doc_type.__struct_fields__ if name not in ("frames", "frames_of_interest")}
    return doc_type(
        frames={key: records(raws) for key, raws in raw.frames.items()},
        frames_of_interest=records(raw.frames_of_interest),
        **header,
    )


def _record_from_value(value: Any, record_type: Any) -> Any:
    if isinstance(value, dict) and value.get("$mavu") == "truncated":
        value = value.get("value")
    if not isinstance(value, dict):
        return record_type()
    # A frame record's "arg" and "locals" stay encoded and are never cut:
    # only a plugin record gets here.
    fields = {key: item for key, item in value.items() if key in record_type.__struct_fields__ and key not in ("arg", "locals")}
    return record_type(**fields)


def build_model(documents: Sequence[bytes], source_roots: Sequence[str] = ()) -> TraceModel:
    """The call tree of one trace from its documents, in save order.
    ``source_roots``: folders to find recorded source files in (besides the
    working directory), to tell where an exception was raised."""
    model = TraceModel()
    model.source_roots = list(source_roots)
    tracks: Dict[Any, ThreadTrack] = {}
    for document in documents:
        model.documents += 1
        typed = _decode_document(document, _Document, _Record)
        raw = msgspec.msgpack.decode(document, type=_RawDocument)
        model.trace_id = _text(typed.trace_id) or model.trace_id
        if isinstance(typed.command_line_args, list):
            model.command_line_args = [str(arg) for arg in typed.command_line_args]
        model.commit_sha = _text(typed.current_commit_sha) or model.commit_sha
        if isinstance(typed.meta, dict):
            model.version = _text(typed.meta.get("version")) or model.version
            model.source = _text(typed.meta.get("source")) or model.source
        if model.timestamp is None:
            model.timestamp = _number(typed.timestamp)
        if isinstance(typed.main_thread_id, int):
            model.main_thread_id = typed.main_thread_id
        lists = [(typed.frames_of_interest, raw.frames_of_interest)]
        for key, records in typed.frames.items():
            lists.append((records, raw.frames.get(key, [])))
        for records, raws in lists:
            for record, record_raw in zip(records, raws):
                key = _thread_key(record)
                track = tracks.get(key)
                if track is None:
                    native = key if isinstance(key, int) else None
                    track = tracks[key] = ThreadTrack(key, _text(record.thread) or "?", native)
                track.records.append((record, record_raw))
    for track in tracks.values():
        track.is_main = track.native_id is not None and track.native_id == model.main_thread_id
        _build_thread(model, track)
        track.records = []
    model.threads = sorted(
        tracks.values(), key=lambda t: (not t.is_main, t.start if t.start is not None else math.inf, str(t.key))
    )
    if not any(t.is_main for t in model.threads) and model.threads and model.main_thread_id is None:
        # Recorded without per-thread lists: the first thread is the one
        # that started the recording.
        model.threads[0].is_main = True
    starts = [t.start for t in model.threads if t.start is not None]
    ends = [t.end for t in model.threads if t.end is not None]
    model.start = min(starts) if starts else None
    model.end = max(ends) if ends else None
    _finish(model)
    return model


def _build_thread(model: TraceModel, track: ThreadTrack) -> None:
    stack: List[Node] = []
    open_plugins: Dict[Any, PluginEvent] = {}
    first: Optional[float] = None
    last: Optional[float] = None

    def container() -> List[Union[Node, PluginEvent]]:
        return stack[-1].items if stack else track.items

    for record, record_raw in track.records:
        stamp = _number(record.timestamp)
        if stamp is not None:
            first = stamp if first is None else min(first, stamp)
            last = stamp if last is None else max(last, stamp)
        if record.type == "frame":
            if record.event == "call":
                node = Node(len(model.nodes), track, stack[-1] if stack else None, record)
                model.nodes.append(node)
                container().append(node)
                stack.append(node)
                continue
            if record.event != "return":
                continue
            match = None
            if record.frame_id is not None:
                for position in range(len(stack) - 1, -1, -1):
                    if stack[position].call.frame_id == record.frame_id:  # type: ignore[union-attr]
                        match = position
                        break
            if match is not None:
                # Anything opened above the match never returned.
                del stack[match + 1 :]
                node = stack.pop()
                node.ret = record
                node.end = stamp
                continue
            node = Node(len(model.nodes), track, stack[-1] if stack else None, None)
            node.ret = record
            node.end = stamp
            model.nodes.append(node)
            if stack:
                stack[-1].items.append(node)
            else:
                # The call happened before recording began, so everything
                # this thread recorded so far ran inside it.
                node.items = track.items
                for item in node.items:
                    if isinstance(item, Node):
                        item.parent = node
                    elif item.node is None:
                        item.node = node
                track.items = [node]
            continue
        plugin_record = decode_value(record_raw)
        if isinstance(plugin_record, dict) and plugin_record.get("$mavu") == "truncated":
            # The lightweight form cuts every map at its item limit, the
            # record itself included: what it kept is still the record.
            kept = plugin_record.get("value")
            if isinstance(kept, dict):
                plugin_record = dict(kept, truncated_keys=plugin_record.get("more"))
        if not isinstance(plugin_record, dict):
            plugin_record = {"type": str(record.type), "value": plugin_record}
        key = plugin_record.get("frame_id")
        opened = open_plugins.pop(key, None) if isinstance(key, str) else None
        if opened is not None:
            opened.end_record = plugin_record
            opened.end = stamp
            opened.paired = True
            continue
        event = PluginEvent(len(model.plugins), track, plugin_record, stack[-1] if stack else None)
        model.plugins.append(event)
        track.plugin_count += 1
        container().append(event)
        if isinstance(key, str):
            open_plugins[key] = event
    track.start = first
    track.end = last


def _finish(model: TraceModel) -> None:
    """Depths, descendant counts, start times of calls entered before the
    recording, resumed generators and raised exceptions."""
    first_lines: Dict[Tuple[str, str], int] = {}
    code_keys: Dict[int, Tuple[str, str]] = {}
    for node in model.nodes:
        call = node.call
        if call is None:
            continue
        file, line = _split_path(call.path)
        if line is not None:
            key = (file, call.qualname if isinstance(call.qualname, str) else str(call.co_name))
            code_keys[node.index] = key
            known = first_lines.get(key)
            if known is None or line < known:
                first_lines[key] = line
    for track in model.threads:
        track.node_count = 0
        roots = track.roots
        stack: List[Tuple[Node, Optional[List[Node]]]] = [(root, None) for root in reversed(roots)]
        for root in roots:
            root.depth = 0
            root.parent = None
        while stack:
            node, children = stack.pop()
            if children is None:
                track.node_count += 1
                children = [item for item in node.items if isinstance(item, Node)]
                stack.append((node, children))
                depth = node.depth + 1
                for child in reversed(children):
                    child.depth = depth
                    child.parent = node
                    stack.append((child, None))
                continue
            # Post-order: children are complete.
            descendants = len(children)
            for child in children:
                descendants += child.descendants
            node.descendants = descendants
            if node.start is None:
                starts = [c.start for c in children if c.start is not None]
                starts += [p.start for p in node.items if isinstance(p, PluginEvent) and p.start is not None]
                node.start = min(starts) if starts else node.end
            key = code_keys.get(node.index)
            if key is not None and _split_path(node.call.path)[1] > first_lines[key]:  # type: ignore[union-attr, operator]
                node.resumed = True
            if node.ret is not None and node.returns_none:
                node.raised = _infers_raise(node, children, model.source_roots)


_RAISE_LINE = re.compile(r"\s*raise\b")


def source_line(file: str, line: Optional[int], roots: Sequence[str] = ()) -> Optional[str]:
    """A line of a recorded Python file, when the file is readable from
    here. Recorded paths are relative to the recording's working directory,
    so relative ones are tried below each of ``roots`` too."""
    if line is None or line <= 0 or not file.endswith(".py"):
        return None
    candidates = [file]
    if not os.path.isabs(file):
        candidates += [os.path.join(root, file) for root in roots]
    for candidate in candidates:
        if os.path.isfile(candidate):
            text = linecache.getline(candidate, line)
            return text.rstrip("\n") if text else None
    return None


def source_roots_for(db_path: str) -> List[str]:
    """Where a database's recordings probably ran: the project root when the
    database sits in its ``.mavu`` folder, and the database's own folder."""
    folder = os.path.dirname(os.path.abspath(db_path))
    roots = []
    if os.path.basename(folder) == ".mavu":
        roots.append(os.path.dirname(folder))
    roots.append(folder)
    return roots


def _infers_raise(node: Node, children: List[Node], roots: Sequence[str]) -> bool:
    if node.ret is None or not node.returns_none:
        return False
    line = node.return_line
    text = source_line(node.file, line, roots)
    if text is not None and _RAISE_LINE.match(text):
        return True
    # Stopped on the line of its last call, which raised: it propagated.
    if children:
        last = children[-1]
        site = last.call_site
        if last.raised and site is not None and site.get("line_number") == line:
            return True
    return False


def walk(items: Iterable[Union[Node, PluginEvent]]) -> Iterator[Union[Node, PluginEvent]]:
    """Nodes and plugin events depth first, in recorded order."""
    stack = [iter(items)]
    while stack:
        item = next(stack[-1], None)
        if item is None:
            stack.pop()
            continue
        yield item
        if isinstance(item, Node) and item.items:
            stack.append(iter(item.items))


# ---------------------------------------------------------------------------
# Loading from the database


class CommandError(Exception):
    """Reported as one line ``mavu: error: ...``, exit status 2."""


def default_db_path() -> str:
    from mavu.config import ConfigError, load_config

    try:
        return os.fspath(load_config()["db_path"])
    except ConfigError as error:
        raise CommandError(str(error)) from error


def resolve_trace_id(db_path: str, ref: str) -> str:
    """The trace id that ``ref`` names: a whole id, a unique prefix (with or
    without "trc_", any case), or "last" for the latest saved trace."""
    rows = _db.list_traces(db_path)
    if not rows:
        raise CommandError("no traces stored in {}".format(db_path))
    if ref == "last":
        return rows[0].trace_id
    ids: List[str] = []
    for row in rows:
        if row.trace_id not in ids:
            ids.append(row.trace_id)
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
        raise CommandError("no trace matches {!r} in {}".format(ref, db_path))
    shown = ", ".join(matches[:3]) + (", ..." if len(matches) > 3 else "")
    raise CommandError("{!r} matches {} traces ({}); give more of the id".format(ref, len(matches), shown))


def load_model(db_path: str, trace_id: str) -> TraceModel:
    documents = _db.load_trace(db_path, trace_id)
    if not documents:
        raise CommandError("no trace {} in {}".format(trace_id, db_path))
    return build_model(documents, source_roots_for(db_path))


# ---------------------------------------------------------------------------
# Listing: a quick look at each trace without building its tree


class TraceBrief:
    """What ``mavu traces list`` shows about one trace id."""

    def __init__(self, trace_id: str) -> None:
        self.trace_id = trace_id
        self.row_ids: List[int] = []
        self.saved_at: float = 0.0
        self.source: Optional[str] = None
        self.command_line_args: List[str] = []
        self.test_ids: List[str] = []
        self.outcomes: List[str] = []
        self.calls = 0
        self.plugin_records = 0
        self.threads = 0
        self.start: Optional[float] = None
        self.end: Optional[float] = None
        self.byte_size = 0
        self.version: Optional[str] = None
        self.commit_sha: Optional[str] = None
        self.metadata: Dict[str, Any] = {}
        self.plugin_frame_ids: set = set()

    @property
    def duration(self) -> float:
        if self.start is None or self.end is None:
            return 0.0
        return self.end - self.start

    @property
    def test_id(self) -> Optional[str]:
        for key in ("nodeid", "test_id"):
            if isinstance(self.metadata.get(key), str):
                return self.metadata[key]
        if not self.test_ids:
            return None
        more = len(self.test_ids) - 1
        return self.test_ids[0] + (" (+{} more)".format(more) if more else "")

    @property
    def outcome(self) -> Optional[str]:
        if isinstance(self.metadata.get("outcome"), str):
            return self.metadata["outcome"]
        if not self.outcomes:
            return None
        if len(set(self.outcomes)) == 1:
            return self.outcomes[0]
        counts: Dict[str, int] = {}
        for outcome in self.outcomes:
            counts[outcome] = counts.get(outcome, 0) + 1
        return ", ".join("{} {}".format(n, name) for name, n in sorted(counts.items()))

    @property
    def what(self) -> str:
        """The test id, or the source and the command line."""
        test = self.test_id
        if test is not None:
            return test
        command = " ".join(self.command_line_args)
        return "{} {}".format(self.source or "?", command).strip()

    def as_json(self) -> Dict[str, Any]:
        return {
            "trace_id": self.trace_id,
            "saved_at": self.saved_at,
            "saved_at_iso": _iso(self.saved_at),
            "source": self.source,
            "command_line_args": self.command_line_args,
            "test_id": self.test_id,
            "outcome": self.outcome,
            "calls": self.calls,
            "plugin_records": self.plugin_records,
            "threads": self.threads,
            "start": self.start,
            "duration": self.duration,
            "saves": len(self.row_ids),
            "row_ids": self.row_ids,
            "byte_size": self.byte_size,
            "version": self.version,
            "commit_sha": self.commit_sha,
            "metadata": self.metadata,
        }


def _iso(stamp: Optional[float]) -> Optional[str]:
    if stamp is None:
        return None
    return datetime.datetime.fromtimestamp(stamp).astimezone().isoformat(timespec="seconds")


def _add_document_to_brief(brief: TraceBrief, document: bytes) -> None:
    doc = _decode_document(document, _BriefDocument, _BriefRecord)
    if isinstance(doc.command_line_args, list):
        brief.command_line_args = [str(arg) for arg in doc.command_line_args]
    threads = set()
    for records in [doc.frames_of_interest] + list(doc.frames.values()):
        for record in records:
            threads.add(record.thread_native_id if record.thread_native_id is not None else record.thread)
            stamp = _number(record.timestamp)
            if stamp is not None:
                brief.start = stamp if brief.start is None else min(brief.start, stamp)
                brief.end = stamp if brief.end is None else max(brief.end, stamp)
            if record.type == "frame":
                if record.event == "call" or (record.event == "return" and record.frame_id is None):
                    brief.calls += 1
                continue
            if record.type == "start_test" and isinstance(record.test_id, str):
                brief.test_ids.append(record.test_id)
            elif record.type == "end_test":
                if isinstance(record.outcome, str):
                    brief.outcomes.append(record.outcome)
                # A test whose start is in an earlier, dropped segment.
                if isinstance(record.test_id, str) and record.test_id not in brief.test_ids:
                    brief.test_ids.append(record.test_id)
            # A plugin's call and return records (same frame id) are one
            # event, as in the tree.
            if isinstance(record.frame_id, str):
                if record.frame_id in brief.plugin_frame_ids:
                    brief.plugin_frame_ids.discard(record.frame_id)
                    continue
                brief.plugin_frame_ids.add(record.frame_id)
            brief.plugin_records += 1
    brief.threads = max(brief.threads, len(threads))


def brief_of(infos: Sequence[_db.TraceInfo], documents: Sequence[bytes]) -> TraceBrief:
    """A trace's listing facts from its rows (any order) and documents (save
    order)."""
    ordered = sorted(infos, key=lambda info: info.save_seq)
    brief = TraceBrief(ordered[0].trace_id)
    for info in ordered:
        brief.row_ids.append(info.row_id)
        brief.saved_at = max(brief.saved_at, info.saved_at)
        brief.source = info.source or brief.source
        brief.byte_size += info.byte_size
        brief.version = info.version or brief.version
        brief.commit_sha = info.commit_sha or brief.commit_sha
        if info.metadata:
            brief.metadata.update(info.metadata)
    for document in documents:
        _add_document_to_brief(brief, document)
    return brief


def group_rows(rows: Sequence[_db.TraceInfo]) -> List[List[_db.TraceInfo]]:
    """Rows grouped by trace id, the trace saved most recently first."""
    groups: Dict[str, List[_db.TraceInfo]] = {}
    for row in rows:  # newest first
        groups.setdefault(row.trace_id, []).append(row)
    return list(groups.values())


class BriefCache:
    """Briefs by the row ids they were made from (stored documents never
    change), so the web viewer's polling reads each document once."""

    def __init__(self) -> None:
        self._briefs: Dict[Tuple[int, ...], TraceBrief] = {}

    def get(self, db_path: str, rows: Sequence[_db.TraceInfo]) -> TraceBrief:
        key = tuple(sorted(row.row_id for row in rows))
        brief = self._briefs.get(key)
        if brief is None:
            ordered = sorted(rows, key=lambda info: info.save_seq)
            documents = [_db.load_trace_row(db_path, row.row_id) for row in ordered]
            brief = self._briefs[key] = brief_of(ordered, documents)
        # Metadata can be set after the save.
        brief.metadata = {}
        for row in rows:
            if row.metadata:
                brief.metadata.update(row.metadata)
        return brief

    def forget_others(self, keep: Iterable[Tuple[int, ...]]) -> None:
        wanted = set(keep)
        for key in list(self._briefs):
            if key not in wanted:
                del self._briefs[key]


def list_briefs(
    db_path: str,
    *,
    limit: Optional[int] = None,
    source: Optional[str] = None,
    since: Optional[float] = None,
    until: Optional[float] = None,
    cache: Optional[BriefCache] = None,
) -> List[TraceBrief]:
    rows = _db.list_traces(db_path, source=source, since=since, until=until)
    groups = group_rows(rows)
    if limit:
        groups = groups[:limit]
    cache = cache if cache is not None else BriefCache()
    briefs = []
    for group in groups:
        try:
            briefs.append(cache.get(db_path, group))
        except _db.TraceNotFoundError:
            continue  # deleted since it was listed
    return briefs


# ---------------------------------------------------------------------------
# Values as text


class _Full(Exception):
    pass


class _Writer:
    __slots__ = ("parts", "size", "limit")

    def __init__(self, limit: int) -> None:
        self.parts: List[str] = []
        self.size = 0
        self.limit = limit

    def add(self, text: str) -> None:
        self.parts.append(text)
        self.size += len(text)
        if self.size > self.limit:
            raise _Full()


def render_value(value: Any, limit: int = 80) -> str:
    """A Python-like one-line rendering of a decoded value, at most
    ``limit`` characters (cut with "…")."""
    limit = max(limit, 4)
    writer = _Writer(limit)
    try:
        _render(value, writer, limit)
    except _Full:
        text = "".join(writer.parts)
        return text[: limit - 1] + "…"
    return "".join(writer.parts)


def _short_type(name: Any) -> str:
    if not isinstance(name, str):
        return "?"
    return name.rsplit(".", 1)[-1] if not name.endswith(">") else name


def _render_items(items: Iterable[Any], writer: _Writer, limit: int) -> None:
    for position, item in enumerate(items):
        if position:
            writer.add(", ")
        _render(item, writer, limit)


def _render_pairs(pairs: Iterable[Tuple[Any, Any]], writer: _Writer, limit: int, keyword: bool = False) -> None:
    for position, (key, item) in enumerate(pairs):
        if position:
            writer.add(", ")
        if keyword and isinstance(key, str):
            writer.add(key + "=")
        else:
            _render(key, writer, limit)
            writer.add(": ")
        _render(item, writer, limit)


def _render(value: Any, writer: _Writer, limit: int) -> None:
    if value is None or isinstance(value, (bool, int)):
        writer.add(repr(value))
    elif isinstance(value, float):
        writer.add(repr(value))
    elif isinstance(value, str):
        writer.add(repr(value[: limit + 1]))
    elif isinstance(value, (bytes, bytearray)):
        writer.add(repr(bytes(value[: limit + 1])))
    elif isinstance(value, list):
        writer.add("[")
        _render_items(value, writer, limit)
        writer.add("]")
    elif isinstance(value, dict):
        kind = value.get("$mavu")
        if isinstance(kind, str):
            _render_marker(kind, value, writer, limit)
        else:
            writer.add("{")
            _render_pairs(value.items(), writer, limit)
            writer.add("}")
    else:
        writer.add(repr(value)[: limit + 1])


def _render_marker(kind: str, value: Dict[str, Any], writer: _Writer, limit: int) -> None:
    type_name = _short_type(value.get("type"))
    if kind == "truncated":
        inner = value.get("value")
        more = value.get("more")
        unit = "chars" if isinstance(inner, str) else "bytes" if isinstance(inner, bytes) else "more"
        _render(inner, writer, limit)
        writer.add("…(+{} {})".format(more, unit))
    elif kind == "redacted":
        writer.add("<redacted>")
    elif kind == "cycle":
        writer.add("<cycle: {} {}>".format(type_name, value.get("path")))
    elif kind == "max_depth":
        length = value.get("length")
        writer.add("<{}{} …>".format(type_name, " of {}".format(length) if length is not None else ""))
    elif kind == "error":
        writer.add("<{} unreadable: {}: {}>".format(type_name, value.get("error"), value.get("message")))
    elif kind == "repr":
        text = value.get("repr")
        if isinstance(text, str):
            writer.add(text[: limit + 1])
        else:
            _render(text, writer, limit)
    elif kind == "object":
        writer.add(type_name + "(")
        attributes = value.get("attributes")
        if isinstance(attributes, dict) and "$mavu" not in attributes:
            _render_pairs(attributes.items(), writer, limit, keyword=True)
        elif attributes is not None:
            _render(attributes, writer, limit)
        writer.add(")")
    elif kind == "exception":
        writer.add(type_name + "(")
        message = value.get("message")
        _render(message if message is not None else "", writer, limit)
        writer.add(")")
    elif kind == "enum":
        writer.add("{}.{}".format(type_name, value.get("name")))
    elif kind == "text":
        writer.add("{}({})".format(type_name, _plain_text(value.get("text"))))
    elif kind == "ref":
        writer.add("<{} {}>".format(str(value.get("kind", "ref")).replace("_", " "), value.get("name")))
    elif kind == "typed":
        writer.add(type_name + "(")
        _render(value.get("value"), writer, limit)
        writer.add(")")
    elif kind == "set":
        items = value.get("items")
        if type_name != "set":
            writer.add(type_name + "(")
        if isinstance(items, list) and not items:
            writer.add("set()" if type_name == "set" else "")
        else:
            writer.add("{")
            if isinstance(items, list):
                _render_items(items, writer, limit)
            else:
                _render(items, writer, limit)
            writer.add("}")
        if type_name != "set":
            writer.add(")")
    elif kind == "map":
        items = value.get("items")
        if type_name != "dict":
            writer.add(type_name + "(")
        writer.add("{")
        if isinstance(items, list):
            _render_pairs(
                ((pair[0], pair[1]) if isinstance(pair, list) and len(pair) == 2 else (pair, None) for pair in items),
                writer,
                limit,
            )
        else:
            _render(items, writer, limit)
        writer.add("}")
        if type_name != "dict":
            writer.add(")")
    elif kind == "bigint":
        writer.add(_plain_text(value.get("text")))
    elif kind == "bytes":
        writer.add(type_name + "(")
        _render(value.get("data"), writer, limit)
        writer.add(")")
    elif kind == "objref":
        ident = value.get("id")
        writer.add("<{} at {}>".format(type_name, hex(ident) if isinstance(ident, int) else ident))
    elif kind == "unknown":
        writer.add("<unknown value, code {}>".format(value.get("code")))
    else:
        writer.add("<{}>".format(kind))


def _plain_text(value: Any) -> str:
    if isinstance(value, str):
        return value
    if isinstance(value, dict) and value.get("$mavu") == "truncated":
        return "{}…".format(_plain_text(value.get("value")))
    return str(value)


def render_arguments(arguments: Any, limit: int) -> str:
    """Call arguments as ``a=1, b='x'``, each value cut to ``limit``."""
    if isinstance(arguments, dict) and "$mavu" not in arguments:
        return ", ".join("{}={}".format(name, render_value(value, limit)) for name, value in arguments.items())
    if arguments is None:
        return ""
    return render_value(arguments, limit)


def to_json(value: Any, *, lossless: bool = False) -> Any:
    """A decoded value as JSON-compatible data: bytes become a
    ``{"$mavu": "bin"}`` marker (base64 when ``lossless``, else a repr),
    non-finite floats a ``{"$mavu": "float"}`` marker, map keys text."""
    if value is None or isinstance(value, (str, bool, int)):
        return value
    if isinstance(value, float):
        if math.isfinite(value):
            return value
        return {"$mavu": "float", "repr": repr(value)}
    if isinstance(value, (bytes, bytearray)):
        if lossless:
            import base64

            return {"$mavu": "bin", "base64": base64.b64encode(bytes(value)).decode("ascii")}
        return {"$mavu": "bin", "repr": repr(bytes(value)), "length": len(value)}
    if isinstance(value, (list, tuple)):
        return [to_json(item, lossless=lossless) for item in value]
    if isinstance(value, dict):
        return {(key if isinstance(key, str) else str(key)): to_json(item, lossless=lossless) for key, item in value.items()}
    return repr(value)


# ---------------------------------------------------------------------------
# Durations and times


def format_duration(seconds: Optional[float]) -> str:
    if seconds is None:
        return "?"
    if seconds < 1e-3:
        return "{:.1f} µs".format(seconds * 1e6)
    if seconds < 1:
        return "{:.2f} ms".format(seconds * 1e3)
    if seconds < 120:
        return "{:.2f} s".format(seconds)
    return "{:.1f} min".format(seconds / 60)


def format_time(stamp: Optional[float]) -> str:
    if stamp is None:
        return "?"
    return datetime.datetime.fromtimestamp(stamp).strftime("%Y-%m-%d %H:%M:%S")


_AGE = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*(s|sec|secs|m|min|mins|h|hr|hrs|d|day|days|w|week|weeks)?\s*$")
_AGE_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800}


def parse_age(text: str) -> float:
    """``30s``, ``15m``, ``2h``, ``7d``, ``2w`` (a bare number: seconds) as
    seconds."""
    match = _AGE.match(text)
    if not match:
        raise CommandError("cannot read {!r} as an age; use e.g. 30m, 12h, 7d or 2w".format(text))
    unit = (match.group(2) or "s")[0]
    return float(match.group(1)) * _AGE_UNITS[unit]


def parse_moment(text: str) -> float:
    """A point in time: an age back from now (``2h``) or a date or date and
    time (``2024-05-01``, ``2024-05-01T13:00``, local time unless it says
    otherwise)."""
    if _AGE.match(text):
        return time.time() - parse_age(text)
    try:
        moment = datetime.datetime.fromisoformat(text.strip().replace(" ", "T", 1))
    except ValueError:
        raise CommandError(
            "cannot read {!r} as a time; use an age (30m, 2h, 7d) or a date (2024-05-01 or 2024-05-01T13:00)".format(text)
        ) from None
    return moment.timestamp()


# ---------------------------------------------------------------------------
# Terminal output


class Style:
    """ANSI colour, or nothing."""

    CODES = {
        "bold": "1",
        "dim": "2",
        "red": "31",
        "green": "32",
        "yellow": "33",
        "blue": "34",
        "magenta": "35",
        "cyan": "36",
    }

    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled

    def __call__(self, text: str, *names: str) -> str:
        if not self.enabled or not names or not text:
            return text
        codes = ";".join(self.CODES[name] for name in names)
        return "\x1b[{}m{}\x1b[0m".format(codes, text)


def use_colour(choice: str, stream: Any) -> bool:
    if choice == "always":
        return True
    if choice == "never":
        return False
    if os.environ.get("NO_COLOR"):
        return False
    if os.environ.get("TERM") == "dumb":
        return False
    isatty = getattr(stream, "isatty", None)
    try:
        return bool(isatty and isatty())
    except (OSError, ValueError):
        return False


_ASCII_GLYPHS = str.maketrans({"·": "|", "µ": "u", "≥": ">=", "…": "...", "→": "->", "✗": "x", "├": "|", "└": "`", "│": "|", "─": "-"})


class SafeWriter:
    """Writes to ``stream``; text its encoding cannot hold is spelled in
    ASCII (µs as us, → as ->) and escaped beyond that, instead of failing."""

    def __init__(self, stream: Any) -> None:
        self.stream = stream
        self.encoding = getattr(stream, "encoding", None) or "utf-8"

    def write(self, text: str) -> None:
        try:
            self.stream.write(text)
        except UnicodeEncodeError:
            text = text.translate(_ASCII_GLYPHS)
            self.stream.write(text.encode(self.encoding, "backslashreplace").decode(self.encoding))

    def isatty(self) -> bool:
        isatty = getattr(self.stream, "isatty", None)
        try:
            return bool(isatty and isatty())
        except (OSError, ValueError):
            return False

    def flush(self) -> None:
        self.stream.flush()


def _tree_glyphs(stream: Any) -> Tuple[str, str, str, str]:
    """Branch, last branch, pipe and blank: box drawing where the output
    encoding has it."""
    encoding = getattr(stream, "encoding", None) or "ascii"
    try:
        "├─└│…→✗".encode(encoding)
    except (UnicodeEncodeError, LookupError):
        return "|- ", "`- ", "|  ", "   "
    return "├─ ", "└─ ", "│  ", "   "


class TreePrinter:
    """``mavu traces show``: the call tree of each thread."""

    def __init__(
        self,
        out: Any,
        style: Style,
        *,
        max_depth: Optional[int],
        max_items: Optional[int],
        value_width: int,
        show_locals: bool,
        show_plugins: bool = True,
    ) -> None:
        self.out = SafeWriter(out)
        self.style = style
        self.max_depth = max_depth
        self.max_items = max_items
        self.value_width = value_width
        self.show_locals = show_locals
        self.show_plugins = show_plugins
        self.branch, self.last_branch, self.pipe, self.blank = _tree_glyphs(out)
        self.arrow = "→" if self.branch.startswith("├") else "->"
        self.cross = "✗" if self.branch.startswith("├") else "x"
        self.ellipsis = "…" if self.branch.startswith("├") else "..."
        self.folded = False
        self.model: Optional[TraceModel] = None

    def write(self, line: str) -> None:
        self.out.write(line + "\n")

    def header(self, model: TraceModel, db_path: str) -> None:
        s = self.style
        self.model = model
        calls = len(model.nodes)
        self.write(
            "{} {}".format(s("trace", "bold"), s(model.trace_id or "?", "bold", "cyan"))
        )
        facts = [
            "source {}".format(model.source or "?"),
            "command {}".format(" ".join(model.command_line_args) or "?"),
            "started {}".format(format_time(model.start if model.start is not None else model.timestamp)),
            "{} call{}".format(calls, "" if calls == 1 else "s"),
            "{} plugin record{}".format(len(model.plugins), "" if len(model.plugins) == 1 else "s"),
            "{} thread{}".format(len(model.threads), "" if len(model.threads) == 1 else "s"),
            "{}".format(format_duration(model.duration)),
        ]
        if model.commit_sha:
            facts.append("commit {}".format(model.commit_sha[:12]))
        if model.documents > 1:
            facts.append("{} saves".format(model.documents))
        self.write(s(" · ".join(facts), "dim"))

    def thread(self, track: ThreadTrack) -> None:
        s = self.style
        self.write("")
        self.write(
            "{}  {}".format(
                s("thread " + track.label, "bold", "blue"),
                s("{} call{}, {}".format(track.node_count, "" if track.node_count == 1 else "s", format_duration(track.duration)), "dim"),
            )
        )
        self._items(track.items, "", 0)

    def _visible(self, items: List[Union[Node, PluginEvent]]) -> List[Union[Node, PluginEvent]]:
        return items if self.show_plugins else [item for item in items if isinstance(item, Node)]

    def _items(self, items: List[Union[Node, PluginEvent]], prefix: str, depth: int) -> None:
        items = self._visible(items)
        shown = items
        hidden = 0
        if self.max_items is not None and len(items) > self.max_items:
            shown = items[: self.max_items]
            hidden = len(items) - self.max_items
        for position, item in enumerate(shown):
            last = position == len(shown) - 1 and not hidden
            branch = self.last_branch if last else self.branch
            child_prefix = prefix + (self.blank if last else self.pipe)
            if isinstance(item, PluginEvent):
                self.write(prefix + branch + self._plugin_line(item))
                continue
            self.write(prefix + branch + self._node_line(item))
            if self.show_locals and item.ret is not None and not item.is_module:
                shown_locals = render_arguments(item.final_locals(), self.value_width) or "(none)"
                self.write(child_prefix + self.style("locals: " + shown_locals, "dim"))
            if item.items:
                if self.max_depth is not None and depth + 1 >= self.max_depth:
                    self.folded = True
                    below = item.descendants
                    self.write(
                        child_prefix
                        + self.last_branch
                        + self.style(
                            "{} {} call{} below (--depth {} shows more)".format(
                                self.ellipsis, below, "" if below == 1 else "s", depth + 2
                            ),
                            "dim",
                        )
                    )
                else:
                    self._items(item.items, child_prefix, depth + 1)
        if hidden:
            self.folded = True
            self.write(
                prefix
                + self.last_branch
                + self.style(
                    "{} {} more (--limit {} shows them)".format(self.ellipsis, hidden, len(items)), "dim"
                )
            )

    def _node_line(self, node: Node) -> str:
        s = self.style
        parts = [s(node.name, "bold")]
        if node.is_module:
            pass
        elif node.call is not None:
            parts.append("(" + render_arguments(node.arguments(), self.value_width) + ")")
        else:
            parts.append("(?)")
        if node.resumed:
            parts.append(s(" (resumed)", "dim"))
        status = node.status
        if status == "raised":
            statement = self.model.raise_statement(node) if self.model is not None else None
            detail = ": " + statement if statement else ""
            parts.append(" " + s("{} raised{}".format(self.cross, detail), "red"))
        elif status == "returned" and not node.is_module:
            parts.append(" {} {}".format(self.arrow, s(render_value(node.return_value(), self.value_width), "green")))
        elif status == "unfinished":
            parts.append(" " + s("(did not return)", "yellow"))
        elif status == "entered-before":
            parts.append(" {} {} {}".format(self.arrow, s(render_value(node.return_value(), self.value_width), "green"), s("(called before recording began)", "dim")))
        duration = node.duration
        timing = format_duration(duration) if duration is not None else "?"
        if status == "unfinished" and node.start is not None and node.thread.end is not None:
            timing = "≥ " + format_duration(node.thread.end - node.start) if self.arrow == "→" else ">= " + format_duration(node.thread.end - node.start)
        parts.append("  " + s(timing, "yellow"))
        parts.append("  " + s(node.location, "dim"))
        return "".join(parts)

    def _plugin_line(self, event: PluginEvent) -> str:
        s = self.style
        text = "[{}]".format(event.label())
        if len(text) > self.value_width * 3:
            text = text[: self.value_width * 3 - 1] + self.ellipsis
        line = s(text, "magenta")
        if event.duration is not None:
            line += "  " + s(format_duration(event.duration), "yellow")
        site = event.call_site_line
        if site is not None and event.node is not None:
            line += "  " + s("{}:{}".format(event.node.file, site), "dim")
        return line


# ---------------------------------------------------------------------------
# The command line


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise CommandError("{} (see '{} --help')".format(message, self.prog))


def _add_db_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--db",
        metavar="PATH",
        dest="db_path",
        help="trace database (default: the project's, .mavu/db.sqlite3 unless configured)",
    )


def _db_path(options: argparse.Namespace) -> str:
    path = options.db_path or default_db_path()
    if not os.path.exists(path):
        raise CommandError("no trace database at {} (record a program with 'mavu run' first, or pass --db)".format(path))
    return path


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("{!r} is not a whole number".format(text)) from None
    if value < 0:
        raise argparse.ArgumentTypeError("{!r} is negative".format(text))
    return value


def add_subcommands(subparsers: Any) -> None:
    """Add ``mavu traces ...`` to an argparse subparsers object; each
    command's handler is its ``handler`` default."""
    traces = subparsers.add_parser(
        "traces",
        help="list, show, export and delete stored traces",
        description="List, show, export and delete the traces in the database.",
    )
    commands = traces.add_subparsers(dest="traces_command", metavar="<command>")
    commands.required = True

    listing = commands.add_parser("list", help="list stored traces, newest first", description="List stored traces, newest first.")
    _add_db_option(listing)
    listing.add_argument("--source", help="only traces recorded from this source (run, api, pytest, ...)")
    listing.add_argument("--since", metavar="TIME", help="only traces saved since TIME: an age (30m, 2h, 7d) or a date")
    listing.add_argument("--until", metavar="TIME", help="only traces saved until TIME")
    listing.add_argument("-n", "--limit", type=_positive_int, default=50, help="at most this many traces (default 50, 0: all)")
    listing.add_argument("--json", action="store_true", help="one JSON array, for scripts")
    listing.set_defaults(handler=_cmd_list)

    show = commands.add_parser("show", help="print a trace's call tree", description="Print the call tree of a trace, thread by thread.")
    show.add_argument("trace", metavar="ID", help="trace id, a unique prefix of one, or 'last'")
    _add_db_option(show)
    show.add_argument("--depth", type=_positive_int, default=12, help="fold calls nested deeper than this (default 12, 0: no limit)")
    show.add_argument("--limit", type=_positive_int, default=40, help="fold after this many calls under one call (default 40, 0: no limit)")
    show.add_argument("--all", action="store_true", help="fold nothing")
    show.add_argument("--thread", metavar="NAME", help="only this thread (name or native id)")
    show.add_argument("--width", type=_positive_int, default=60, help="characters per shown value (default 60)")
    show.add_argument("--locals", action="store_true", help="also print each call's locals when it returned")
    show.add_argument("--no-plugins", action="store_true", help="leave plugin records (tests, logs, queries) out")
    show.add_argument("--color", "--colour", choices=("auto", "always", "never"), default="auto", help="colour (default auto: on a terminal, unless NO_COLOR is set)")
    show.set_defaults(handler=_cmd_show)

    export = commands.add_parser(
        "export",
        help="write a trace for Perfetto, chrome://tracing, speedscope, or as JSON",
        description="Write a trace in a format other tools read: Chrome trace-event JSON (perfetto, chrome), speedscope's evented profiles (speedscope), or the decoded trace document (json).",
    )
    export.add_argument("trace", metavar="ID", help="trace id, a unique prefix of one, or 'last'")
    _add_db_option(export)
    export.add_argument("-f", "--format", choices=("perfetto", "chrome", "speedscope", "json"), default="perfetto")
    export.add_argument("-o", "--output", metavar="FILE", help="write here instead of to standard output")
    export.add_argument("--width", type=_positive_int, default=1000, help="characters per value in event arguments (default 1000)")
    export.set_defaults(handler=_cmd_export)

    delete = commands.add_parser("delete", help="delete traces", description="Delete traces (every save of each).")
    delete.add_argument("traces", metavar="ID", nargs="+", help="trace ids, unique prefixes, or 'last'")
    _add_db_option(delete)
    delete.set_defaults(handler=_cmd_delete)

    prune = commands.add_parser(
        "prune",
        help="delete old traces",
        description="Delete whole traces: all but the newest --keep N, and/or those older than --older-than AGE.",
    )
    _add_db_option(prune)
    prune.add_argument("--keep", type=_positive_int, metavar="N", help="keep only the N most recent traces")
    prune.add_argument("--older-than", metavar="AGE", help="delete traces last saved more than AGE ago (30m, 12h, 7d, 2w)")
    prune.add_argument("--dry-run", action="store_true", help="say what would go, delete nothing")
    prune.set_defaults(handler=_cmd_prune)

    for name in ("db", "summary"):
        summary = commands.add_parser(name, help="database size and counts" if name == "db" else "same as 'db'", description="Where the database is, how many traces it holds and how big it is.")
        _add_db_option(summary)
        summary.add_argument("--json", action="store_true", help="as JSON")
        summary.set_defaults(handler=_cmd_summary)


def _cmd_list(options: argparse.Namespace) -> int:
    path = _db_path(options)
    since = parse_moment(options.since) if options.since else None
    until = parse_moment(options.until) if options.until else None
    briefs = list_briefs(path, limit=options.limit or None, source=options.source, since=since, until=until)
    out = SafeWriter(sys.stdout)
    if options.json:
        json.dump([brief.as_json() for brief in briefs], out, indent=2)
        out.write("\n")
        return 0
    if not briefs:
        out.write("no traces{} in {}\n".format(" match" if (options.source or since or until) else "", path))
        return 0
    style = Style(use_colour("auto", out))
    rows = [("ID", "SAVED", "SOURCE / TEST", "OUTCOME", "CALLS", "PLUGIN", "DURATION")]
    for brief in briefs:
        what = brief.what
        if len(what) > 48:
            what = what[:47] + "…"
        rows.append(
            (
                brief.trace_id,
                format_time(brief.saved_at),
                what,
                brief.outcome or "-",
                str(brief.calls),
                str(brief.plugin_records),
                format_duration(brief.duration),
            )
        )
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    right = {4, 5, 6}
    for number, row in enumerate(rows):
        cells = [cell.rjust(widths[i]) if i in right else cell.ljust(widths[i]) for i, cell in enumerate(row)]
        if number == 0:
            cells = [style(cell, "bold") for cell in cells]
        else:
            outcome = row[3]
            colour = "red" if outcome in ("failed", "error") else "green" if outcome == "passed" else None
            if colour:
                cells[3] = style(cells[3], colour)
            cells[0] = style(cells[0], "cyan")
        out.write("  ".join(cells).rstrip() + "\n")
    return 0


def _cmd_show(options: argparse.Namespace) -> int:
    path = _db_path(options)
    trace_id = resolve_trace_id(path, options.trace)
    model = load_model(path, trace_id)
    out = sys.stdout
    tracks = model.threads
    if options.thread:
        tracks = [t for t in tracks if t.name == options.thread or str(t.native_id) == options.thread]
        if not tracks:
            names = ", ".join(t.name for t in model.threads) or "none"
            raise CommandError("trace {} has no thread {!r} (threads: {})".format(trace_id, options.thread, names))
    printer = TreePrinter(
        out,
        Style(use_colour(options.color, out)),
        max_depth=None if options.all or options.depth == 0 else options.depth,
        max_items=None if options.all or options.limit == 0 else options.limit,
        value_width=max(options.width, 8),
        show_locals=options.locals,
        show_plugins=not options.no_plugins,
    )
    printer.header(model, path)
    for track in tracks:
        printer.thread(track)
    if not model.nodes and not model.plugins:
        out.write("\n(the trace holds no records)\n")
    return 0


def _cmd_export(options: argparse.Namespace) -> int:
    from mavu import export

    path = _db_path(options)
    trace_id = resolve_trace_id(path, options.trace)
    documents = _db.load_trace(path, trace_id)
    if not documents:
        raise CommandError("no trace {} in {}".format(trace_id, path))
    progress = export.Progress(sys.stderr)
    roots = source_roots_for(path)
    if options.output:
        try:
            stream = open(options.output, "w", encoding="utf-8", newline="\n")
        except OSError as error:
            raise CommandError("cannot write {}: {}".format(options.output, error.strerror or error)) from None
        try:
            export.write(documents, options.format, stream, progress=progress, value_width=options.width, source_roots=roots)
        except BaseException:
            stream.close()
            try:
                os.unlink(options.output)  # no half-written file left behind
            except OSError:
                pass
            raise
        stream.close()
        sys.stderr.write("{}: wrote {} ({}) to {}\n".format(PROG, trace_id, options.format, options.output))
    else:
        export.write(documents, options.format, sys.stdout, progress=progress, value_width=options.width, source_roots=roots)
        sys.stdout.flush()
    return 0


def _cmd_delete(options: argparse.Namespace) -> int:
    path = _db_path(options)
    ids = []
    for ref in options.traces:
        trace_id = resolve_trace_id(path, ref)
        if trace_id not in ids:
            ids.append(trace_id)
    deleted = _db.delete_traces(path, ids)
    sys.stdout.write(
        "deleted {} trace{} ({} stored document{})\n".format(
            len(ids), "" if len(ids) == 1 else "s", deleted, "" if deleted == 1 else "s"
        )
    )
    return 0


def _cmd_prune(options: argparse.Namespace) -> int:
    path = _db_path(options)
    if options.keep is None and options.older_than is None:
        raise CommandError("prune needs --keep N, --older-than AGE or both (see 'mavu traces prune --help')")
    age = parse_age(options.older_than) if options.older_than is not None else None
    if options.dry_run:
        cutoff = time.time() - age if age is not None else None
        doomed = []
        for rank, group in enumerate(group_rows(_db.list_traces(path))):
            last_saved = max(row.saved_at for row in group)
            if (options.keep is not None and rank >= options.keep) or (cutoff is not None and last_saved < cutoff):
                doomed.append(group[0].trace_id)
        for trace_id in doomed:
            sys.stdout.write("would delete {}\n".format(trace_id))
        sys.stdout.write("would delete {} trace{}\n".format(len(doomed), "" if len(doomed) == 1 else "s"))
        return 0
    before = _db.database_summary(path)
    deleted = _db.prune(path, keep=options.keep, older_than=age)
    after = _db.database_summary(path)
    sys.stdout.write(
        "deleted {} trace{} ({} stored document{}); {} left, file {} -> {}\n".format(
            before.trace_count - after.trace_count,
            "" if before.trace_count - after.trace_count == 1 else "s",
            deleted,
            "" if deleted == 1 else "s",
            after.trace_count,
            format_size(before.file_size + before.wal_size),
            format_size(after.file_size + after.wal_size),
        )
    )
    return 0


def format_size(size: int) -> str:
    value = float(size)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if value < 1024 or unit == "GiB":
            return "{:.0f} {}".format(value, unit) if unit == "B" else "{:.1f} {}".format(value, unit)
        value /= 1024
    return str(size)


def _cmd_summary(options: argparse.Namespace) -> int:
    path = _db_path(options)
    summary = _db.database_summary(path)
    rows = _db.list_traces(path)
    oldest = min((row.saved_at for row in rows), default=None)
    newest = max((row.saved_at for row in rows), default=None)
    if options.json:
        json.dump(
            {
                "path": os.path.abspath(path),
                "traces": summary.trace_count,
                "documents": summary.document_count,
                "stored_bytes": summary.total_bytes,
                "file_bytes": summary.file_size,
                "wal_bytes": summary.wal_size,
                "oldest_saved_at": oldest,
                "newest_saved_at": newest,
            },
            sys.stdout,
            indent=2,
        )
        sys.stdout.write("\n")
        return 0
    out = SafeWriter(sys.stdout)
    lines = [
        ("database", os.path.abspath(path)),
        ("traces", "{} ({} stored document{})".format(summary.trace_count, summary.document_count, "" if summary.document_count == 1 else "s")),
        ("trace data", format_size(summary.total_bytes)),
        ("file size", "{} (+ {} write-ahead log)".format(format_size(summary.file_size), format_size(summary.wal_size))),
        ("oldest", format_time(oldest) if oldest is not None else "-"),
        ("newest", format_time(newest) if newest is not None else "-"),
    ]
    for name, value in lines:
        out.write("{:<11} {}\n".format(name, value))
    if summary.trace_count:
        out.write("(make room with: mavu traces prune --keep N or --older-than 7d)\n")
    return 0


def build_parser() -> argparse.ArgumentParser:
    """``mavu traces ...`` and ``mavu serve``."""
    from mavu.web import server

    parser = _Parser(prog=PROG, add_help=True)
    subparsers = parser.add_subparsers(dest="command", metavar="<command>")
    add_subcommands(subparsers)
    server.add_subcommand(subparsers)
    # Nested parsers report their own errors in one line, too.
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            _one_line_errors(action)
    return parser


def _one_line_errors(action: Any) -> None:
    for sub in action.choices.values():
        sub.error = _make_error(sub)  # type: ignore[assignment]
        for inner in sub._actions:
            if isinstance(inner, argparse._SubParsersAction):
                _one_line_errors(inner)


def _make_error(parser: argparse.ArgumentParser) -> Callable[[str], NoReturn]:
    def error(message: str) -> NoReturn:
        raise CommandError("{} (see '{} --help')".format(message, parser.prog))

    return error


def main(argv: Sequence[str]) -> int:
    """Run ``mavu traces ...`` or ``mavu serve ...`` (``argv`` starts with
    the command); returns the exit status. Errors are one line on stderr
    and status 2."""
    try:
        parser = build_parser()
        options = parser.parse_args(list(argv))
        handler = getattr(options, "handler", None)
        if handler is None:
            raise CommandError("missing command (see 'mavu --help')")
        return int(handler(options) or 0)
    except CommandError as error:
        return _fail(str(error))
    except SystemExit as exit_request:  # --help
        return exit_request.code if isinstance(exit_request.code, int) else 0
    except _db.StorageError as error:
        return _fail(str(error))
    except BrokenPipeError:
        # The reader (head, less) went away: not an error of ours.
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return 0
    except KeyboardInterrupt:
        return 130


def _fail(message: str) -> int:
    sys.stderr.write("{}: error: {}\n".format(PROG, message))
    return 2
