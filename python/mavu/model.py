"""The call model of a trace: every call as a node in its thread's tree,
with the plugin events among them, built from the stored documents.

The records are paired by :class:`mavu.documents.TraceContents` (which
return closes which call, which plugin record ends which event); this module
turns its verdicts into the tree, so the tree holds exactly the calls and
plugin events that every count of the trace names. What the tree adds:

* a return whose call was not recorded (the function inside which the
  recording started) encloses everything its thread recorded before it;
* calls still open when the records end stay open ("did not return");
* plugin events sit among the calls, inside the innermost open call;
* a generator appears once per resumption; resumptions are marked;
* a frame that an exception left has the "raised" value as its return
  record's "arg" (the exception's type and message, when known): its node
  is "raised", or "thrown" when the exception had been thrown into the
  generator or coroutine, or "closed" for a generator's close();
* times that nest: each call's span lies within its parent's, so self and
  total times add up (see :attr:`Node.span_start`).

Values are decoded only when asked for (:meth:`Node.arguments`, ...).
"""

from __future__ import annotations

import functools
import math
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

import msgspec

from mavu import serialize
from mavu.documents import (
    LONE_RETURN,
    PLUGIN_END,
    RECORDER_TYPES,
    RETURN,
    FrameRecord,
    ThreadContents,
    TraceContents,
    decode_document,
    decode_value,
    number,
    text,
    thread_key,
    thread_label,
)
from mavu.sources import source_line

__all__ = ["Node", "PluginEvent", "ThreadTrack", "TraceModel", "build_model", "describe_raised", "split_path", "walk"]


# The keys that every plugin record has beside the plugin's own.
PLUGIN_COMMON_KEYS = ("frame_id", "timestamp", "thread", "thread_native_id", "user_code_call_site", "type", "subtype")


class PluginEvent:
    """One plugin event: a plugin record, or a plugin's records of the call
    and the return of one frame."""

    __slots__ = ("index", "thread", "record", "end_record", "start", "end", "node", "paired")

    def __init__(self, index: int, thread: "ThreadTrack", record: Dict[str, Any], node: Optional["Node"]) -> None:
        self.index = index
        self.thread = thread
        self.record = record
        self.end_record: Optional[Dict[str, Any]] = None
        self.start = number(record.get("timestamp"))
        self.end: Optional[float] = None
        #: The call it happened in.
        self.node = node
        #: Whether a plugin record with the same frame id closed it.
        self.paired = False

    @property
    def type(self) -> str:
        value = self.record.get("type")
        return value if isinstance(value, str) else str(value)

    @property
    def subtype(self) -> Optional[str]:
        return text(self.record.get("subtype"))

    @property
    def frame_id(self) -> Optional[str]:
        return text(self.record.get("frame_id"))

    @property
    def fields(self) -> Dict[str, Any]:
        """The plugin's own keys (start and end records merged)."""
        merged = {k: v for k, v in self.record.items() if k not in PLUGIN_COMMON_KEYS}
        if self.end_record is not None:
            for key, value in self.end_record.items():
                if key not in PLUGIN_COMMON_KEYS:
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

    @property
    def span(self) -> Tuple[float, Optional[float]]:
        """Start and end (None for a single record) within the span of the
        call it happened in."""
        if self.node is not None:
            low, high = self.node.span_start, self.node.span_end
        else:
            low, high = (self.thread.start or 0.0, self.thread.end or 0.0)
        start = self.start if self.start is not None else low
        start = min(max(start, low), high)
        if self.end is None:
            return start, None
        return start, min(max(self.end, start), high)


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
        "children",
        "start",
        "end",
        "span_start",
        "span_end",
        "raised",
        "resumed",
        "descendants",
    )

    def __init__(self, index: int, thread: "ThreadTrack", parent: Optional["Node"], call: Optional[FrameRecord]) -> None:
        self.index = index
        self.thread = thread
        self.parent = parent
        self.depth = 0
        self.call = call
        self.ret: Optional[FrameRecord] = None
        #: Child nodes and plugin events, in the order they were recorded.
        self.items: List[Union["Node", PluginEvent]] = []
        #: The child nodes alone.
        self.children: Sequence["Node"] = ()
        #: The recorded times (None where not recorded).
        self.start = number(call.timestamp) if call is not None else None
        self.end: Optional[float] = None
        #: Where the call lies on its thread's time line: within its
        #: parent's span; a call that did not return ends with its
        #: parent (or its thread's last record).
        self.span_start = 0.0
        self.span_end = 0.0
        #: The return record's "raised" value, when an exception left the frame.
        self.raised: Optional[Dict[str, Any]] = None
        self.resumed = False
        #: Calls below this one, at any depth.
        self.descendants = 0

    # -- identity ---------------------------------------------------------

    @property
    def record(self) -> FrameRecord:
        return self.call if self.call is not None else self.ret  # type: ignore[return-value]

    @property
    def co_name(self) -> str:
        return text(self.record.co_name) or "?"

    @property
    def qualname(self) -> Optional[str]:
        return text(self.record.qualname)

    @property
    def name(self) -> str:
        """The qualified name, without the ``__main__.`` of scripts."""
        name = self.qualname or self.co_name
        if name.startswith("__main__."):
            name = name[len("__main__.") :]
        return name

    @property
    def frame_id(self) -> Optional[str]:
        return text(self.record.frame_id)

    @property
    def file(self) -> str:
        return split_path(self.record.path)[0]

    @property
    def call_line(self) -> Optional[int]:
        return split_path(self.call.path)[1] if self.call is not None else None

    @property
    def return_line(self) -> Optional[int]:
        return split_path(self.ret.path)[1] if self.ret is not None else None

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

    @property
    def is_class_body(self) -> bool:
        """A ``class`` statement's body: the compiler's first statements
        name the namespace's ``__module__`` and ``__qualname__``, which the
        return record's locals hold (a function would have to assign both
        names itself)."""
        if self.ret is None or self.co_name.startswith("<"):
            return False
        raw = bytes(self.ret.locals)
        if b"__qualname__" not in raw or b"__module__" not in raw:
            return False
        names = self.final_locals()
        return isinstance(names, dict) and isinstance(names.get("__qualname__"), str) and "__module__" in names

    @property
    def is_body(self) -> bool:
        """A module's or a class's body: it runs to fill a namespace, takes
        no arguments and returns nothing worth showing."""
        return self.is_module or self.is_class_body

    # -- outcome and times --------------------------------------------------

    @property
    def status(self) -> str:
        """"returned", "raised", "thrown" (left by an exception thrown into
        the generator), "closed" (a generator's close()), "unfinished" (no
        return recorded) or "entered-before" (no call recorded)."""
        if self.call is None:
            return "entered-before"
        if self.ret is None:
            return "unfinished"
        if self.raised is not None:
            how = self.raised.get("how")
            return how if how in ("thrown", "closed") else "raised"
        return "returned"

    @property
    def raised_text(self) -> Optional[str]:
        """``Type: message`` of the exception that left the call, as its
        return record names it; None when it names none."""
        return describe_raised(self.raised)

    @property
    def duration(self) -> Optional[float]:
        """As recorded: None when the call or its return is missing."""
        if self.start is None or self.end is None:
            return None
        return max(0.0, self.end - self.start)

    @property
    def total_time(self) -> float:
        """The call's span, itself and everything it called."""
        return self.span_end - self.span_start

    @property
    def self_time(self) -> float:
        """The call's span less its children's."""
        return max(0.0, self.total_time - sum(child.total_time for child in self.children))

    # -- values -----------------------------------------------------------

    def arguments(self) -> Any:
        """The locals at the call: the arguments."""
        return decode_value(self.call.locals) if self.call is not None else None

    def return_value(self) -> Any:
        return decode_value(self.ret.arg) if self.ret is not None else None

    def final_locals(self) -> Any:
        return decode_value(self.ret.locals) if self.ret is not None else None


class ThreadTrack:
    """One thread's calls and plugin events, in recorded order."""

    __slots__ = ("contents", "is_main", "items", "pending", "recorder_records")

    def __init__(self, contents: ThreadContents) -> None:
        #: The thread's counts and time span.
        self.contents = contents
        self.is_main = False
        self.items: List[Union[Node, PluginEvent]] = []
        # The thread's records while the model is built.
        self.pending: List[Tuple[FrameRecord, msgspec.Raw]] = []
        #: The recorder's own records of this thread (pauses, the cap), decoded.
        self.recorder_records: List[Dict[str, Any]] = []

    @property
    def key(self) -> Any:
        return self.contents.key

    @property
    def name(self) -> str:
        return self.contents.name

    @property
    def native_id(self) -> Optional[int]:
        return self.contents.native_id

    @property
    def start(self) -> Optional[float]:
        return self.contents.start

    @property
    def end(self) -> Optional[float]:
        return self.contents.end

    @property
    def calls(self) -> int:
        return self.contents.calls

    @property
    def plugin_events(self) -> int:
        return self.contents.plugin_events

    @property
    def roots(self) -> List[Node]:
        return [item for item in self.items if isinstance(item, Node)]

    @property
    def label(self) -> str:
        return thread_label(self.name, self.is_main, self.native_id)

    @property
    def duration(self) -> float:
        return self.contents.duration


class TraceModel:
    """A trace: its facts, its threads, every node and plugin event."""

    def __init__(self) -> None:
        #: What the trace holds: its counts and time span.
        self.contents = TraceContents()
        self.trace_id: Optional[str] = None
        self.commit_sha: Optional[str] = None
        self.version: Optional[str] = None
        self.source: Optional[str] = None
        self.timestamp: Optional[float] = None
        self.main_thread_id: Optional[int] = None
        self.threads: List[ThreadTrack] = []
        #: Every call, numbered in recorded order per thread.
        self.nodes: List[Node] = []
        #: Every plugin event, numbered likewise.
        self.plugins: List[PluginEvent] = []
        #: Folders that relative recorded paths are tried against.
        self.source_roots: List[str] = []
        #: When the recording stopped (the trace's stored facts), if known.
        self.stopped_at: Optional[float] = None
        self._by_frame_id: Optional[Dict[str, Node]] = None

    @property
    def command_line_args(self) -> List[str]:
        return self.contents.command_line_args

    @property
    def documents(self) -> int:
        return self.contents.documents

    @property
    def start(self) -> Optional[float]:
        return self.contents.start

    @property
    def end(self) -> Optional[float]:
        return self.contents.end

    @property
    def duration(self) -> float:
        return self.contents.duration

    @property
    def cap(self) -> Optional[Dict[str, Any]]:
        """The recorder's record of the size cap that stopped this trace's
        recording, or None when it ran to its end: a call still open then
        may have returned later, unseen."""
        for track in self.threads:
            for record in track.recorder_records:
                if record.get("type") == "trace_capped":
                    return record
        return None

    def source_line(self, file: str, line: Optional[int]) -> Optional[str]:
        return source_line(file, line, self.source_roots)

    def thread(self, key: Any) -> Optional[ThreadTrack]:
        for track in self.threads:
            if str(track.key) == str(key):
                return track
        return None

    def node_by_frame_id(self, frame_id: str) -> Optional[Node]:
        """The call recorded with ``frame_id`` (a generator's resumptions
        each have their own), or None."""
        if self._by_frame_id is None:
            self._by_frame_id = {node.frame_id: node for node in self.nodes if node.frame_id is not None}  # type: ignore[misc]
        return self._by_frame_id.get(frame_id)

    def caller(self, node: Node) -> Optional[Node]:
        """The call that ``node``'s call site names, when it was recorded."""
        site = node.call_site
        frame_id = site.get("call_frame_id") if site is not None else None
        return self.node_by_frame_id(frame_id) if isinstance(frame_id, str) else None


@functools.lru_cache(maxsize=1 << 16)
def _split_path_text(path: str) -> Tuple[str, Optional[int]]:
    file, sep, line = path.rpartition(":")
    if sep and line.isdigit():
        return file, int(line)
    return path, None


def split_path(path: Any) -> Tuple[str, Optional[int]]:
    """A recorded ``file:line`` as (file, line)."""
    # A trace repeats the same few texts many times.
    if isinstance(path, str):
        return _split_path_text(path)
    return "?", None


def build_model(
    documents: Sequence[bytes], source_roots: Sequence[str] = (), stopped_at: Optional[float] = None
) -> TraceModel:
    """The call tree of one trace from its documents, in save order.
    ``source_roots``: folders to find recorded source files in (besides the
    working directory), to tell where an exception was raised.
    ``stopped_at``: when the recording stopped, if known; a call still
    running then ran at least until that moment."""
    model = TraceModel()
    model.source_roots = list(source_roots)
    model.stopped_at = stopped_at
    contents = model.contents
    tracks: Dict[Any, ThreadTrack] = {}
    for data in documents:
        document = decode_document(data, FrameRecord, with_raw=True)
        contents.note_head(document)
        head = document.head
        model.trace_id = document.trace_id or model.trace_id
        model.commit_sha = text(head.current_commit_sha) or model.commit_sha
        model.version = text(document.meta.get("version")) or model.version
        model.source = text(document.meta.get("source")) or model.source
        if model.timestamp is None:
            model.timestamp = number(head.timestamp)
        if isinstance(head.main_thread_id, int):
            model.main_thread_id = head.main_thread_id
        for records, raws in document.lists:
            last_key: Any = None
            pending: List[Tuple[FrameRecord, msgspec.Raw]] = []
            for record, record_raw in zip(records, raws):  # type: ignore[arg-type]
                native = record.thread_native_id
                key = native if native.__class__ is int else thread_key(record)
                if key != last_key or last_key is None:
                    track = tracks.get(key)
                    if track is None:
                        track = tracks[key] = ThreadTrack(contents.thread(record))
                    pending = track.pending
                    last_key = key
                pending.append((record, record_raw))
    for track in tracks.values():
        track.is_main = track.native_id is not None and track.native_id == model.main_thread_id
        _build_thread(model, track)
        track.pending = []
    model.threads = sorted(
        tracks.values(), key=lambda t: (not t.is_main, t.start if t.start is not None else math.inf, str(t.key))
    )
    if not any(t.is_main for t in model.threads) and model.threads and model.main_thread_id is None:
        # Recorded without per-thread lists: the first thread is the one
        # that started the recording.
        model.threads[0].is_main = True
    _finish(model)
    return model


def _build_thread(model: TraceModel, track: ThreadTrack) -> None:
    state = track.contents
    nodes = model.nodes
    open_calls = state.open_calls
    for record, record_raw in track.pending:
        if record.type == "frame":
            if record.event == "call":
                parent = open_calls[-1][1] if open_calls else None
                node = Node(len(nodes), track, parent, record)
                nodes.append(node)
                (parent.items if parent is not None else track.items).append(node)
                state.add(record, node)
                continue
            verdict, opened = state.add(record)
            if verdict == RETURN:
                opened.ret = record
                opened.end = number(record.timestamp)
            elif verdict == LONE_RETURN:
                _add_lone_return(model, track, state.innermost(), record)
            continue
        if record.type in RECORDER_TYPES:
            state.add(record)
            recorder_record = decode_value(record_raw)
            if isinstance(recorder_record, dict):
                track.recorder_records.append(recorder_record)
            continue
        plugin_record = plugin_record_fields(record_raw, record.type)
        parent = state.innermost()
        event = PluginEvent(len(model.plugins), track, plugin_record, parent)
        verdict, opened = state.add(record, event)
        if verdict == PLUGIN_END:
            opened.end_record = plugin_record
            opened.end = number(record.timestamp)
            opened.paired = True
            continue
        model.plugins.append(event)
        (parent.items if parent is not None else track.items).append(event)


def _add_lone_return(model: TraceModel, track: ThreadTrack, parent: Optional[Node], record: FrameRecord) -> None:
    node = Node(len(model.nodes), track, parent, None)
    node.ret = record
    node.end = number(record.timestamp)
    model.nodes.append(node)
    if parent is not None:
        parent.items.append(node)
        return
    # The call happened before recording began, so everything this thread
    # recorded so far ran inside it.
    node.items = track.items
    for item in node.items:
        if isinstance(item, Node):
            item.parent = node
        elif item.node is None:
            item.node = node
    track.items = [node]


def plugin_record_fields(raw: Any, record_type: Any) -> Dict[str, Any]:
    """A plugin record's fields, decoded from its encoded form ``raw``."""
    value = decode_value(raw)
    if isinstance(value, dict) and value.get("$mavu") == "truncated":
        # The lightweight form cuts every map at its item limit, the record
        # itself included: what it kept is still the record.
        kept = value.get("value")
        if isinstance(kept, dict):
            value = dict(kept, truncated_keys=value.get("more"))
    if not isinstance(value, dict):
        value = {"type": str(record_type), "value": value}
    return value


def note_left(left_at: Dict[Any, float], left: Any, began: Any, at: Optional[float]) -> None:
    """Notes a call that began on path ``began`` ("file:line") and returned
    on path ``left`` at time ``at``. Returning on another line than the one
    it began on is how a generator or coroutine is left at a yield or an
    await; ``left_at`` keeps, per path, the earliest such time."""
    if left == began or at is None:
        return
    known = left_at.get(left)
    if known is None or at < known:
        left_at[left] = at


def is_resumption(
    left_at: Dict[Tuple[Any, Optional[int]], float], file: Any, began: Optional[int], first_line: int, at: Optional[float]
) -> bool:
    """Whether a call that began on line ``began`` of ``file`` at time
    ``at`` resumed a generator or coroutine: it began past the first line
    of its code (``first_line``), on a line where a call was left earlier
    (``left_at`` by (file, line), see :func:`note_left`). Other code of the
    same name and file (a property's setter, a second comprehension in one
    function) begins on its own first line, where nothing was left."""
    if began is None or began <= first_line or at is None:
        return False
    left = left_at.get((file, began))
    return left is not None and left <= at


def thread_span(
    start: Optional[float], end: Optional[float], stopped_at: Optional[float], cap_at: Optional[float]
) -> Tuple[float, float]:
    """The span that a thread's calls lie within: from its first record to
    its last, or to the recording's stop while calls still ran, but never
    past the size cap, after which nothing was recorded."""
    thread_end = end if end is not None else 0.0
    if stopped_at is not None and stopped_at > thread_end:
        # Calls still running when the recording stopped ran until then.
        thread_end = stopped_at
    thread_start = start if start is not None else thread_end
    if cap_at is not None and cap_at < thread_end:
        # A call still open at the cap is known to have run until it, not beyond.
        thread_end = max(cap_at, thread_start)
    return thread_start, thread_end


def _finish(model: TraceModel) -> None:
    """Children, depths, spans, descendant counts, start times of calls
    entered before the recording, resumed generators, raised exceptions."""
    first_lines: Dict[Tuple[str, str], int] = {}
    code_keys: Dict[int, Tuple[str, str]] = {}
    left_at: Dict[Any, float] = {}
    for node in model.nodes:
        call = node.call
        if call is None:
            continue
        file, line = split_path(call.path)
        if line is not None:
            key = (file, call.qualname if isinstance(call.qualname, str) else str(call.co_name))
            code_keys[node.index] = key
            known = first_lines.get(key)
            if known is None or line < known:
                first_lines[key] = line
        if node.ret is not None:
            note_left(left_at, node.ret.path, call.path, number(node.ret.timestamp))
    left_lines = {split_path(path): at for path, at in left_at.items()}
    cap = model.cap
    cap_at = number(cap.get("timestamp")) if cap is not None else None
    for track in model.threads:
        thread_start, thread_end = thread_span(track.start, track.end, model.stopped_at, cap_at)
        roots = track.roots
        # (node, low, high): visit the node within its parent's span;
        # (node, None, None): its children are done.
        stack: List[Tuple[Node, Optional[float], Optional[float]]] = []
        for root in reversed(roots):
            root.depth = 0
            root.parent = None
            stack.append((root, thread_start, thread_end))
        while stack:
            node, low, high = stack.pop()
            if low is not None:
                children = [item for item in node.items if isinstance(item, Node)]
                if node.start is None:
                    node.start = _earliest(node)
                # The span lies within the parent's, so that tools which
                # nest slices by time see the tree as recorded.
                start = node.start if node.start is not None else low
                end = node.end if node.end is not None else high
                start = min(max(start, low), high)  # type: ignore[type-var]
                end = min(max(end, start), high)  # type: ignore[type-var]
                node.span_start = start
                node.span_end = end
                stack.append((node, None, None))
                if children:
                    node.children = children
                    depth = node.depth + 1
                    for child in reversed(children):
                        child.depth = depth
                        child.parent = node
                        stack.append((child, start, end))
                continue
            children = node.children
            descendants = len(children)
            for child in children:
                descendants += child.descendants
            node.descendants = descendants
            key = code_keys.get(node.index)
            if key is not None and node.call is not None:
                node.resumed = is_resumption(
                    left_lines, key[0], split_path(node.call.path)[1], first_lines[key], number(node.call.timestamp)
                )
            if node.ret is not None and serialize.ext_code(node.ret.arg) == serialize.EXT_RAISED:
                raised = decode_value(node.ret.arg)
                node.raised = raised if isinstance(raised, dict) else None


def describe_raised(raised: Any) -> Optional[str]:
    """``Type: message`` from a return record's decoded "raised" value;
    None when it names no exception type."""
    kind = raised.get("type") if isinstance(raised, dict) else None
    if not isinstance(kind, str):
        return None
    message = raised.get("message")
    if isinstance(message, dict) and message.get("$mavu") == "truncated":
        message = "{}... ({} more characters)".format(message.get("value"), message.get("more"))
    if message is not None and not isinstance(message, str):
        message = str(message)
    return "{}: {}".format(kind, message) if message else kind


def _earliest(node: Node) -> Optional[float]:
    """When a call entered before the recording began: what it holds began,
    or else it returned."""
    starts = []
    for item in node.items:
        start = item.start
        if start is None and isinstance(item, Node):
            start = _earliest(item)
        if start is not None:
            starts.append(start)
    return min(starts) if starts else node.end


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
