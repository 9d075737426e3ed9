"""Stored trace documents: decoding them, and what a trace holds.

A trace id may have been saved several times (each save drains what was
recorded since the previous one), so a trace is the concatenation of all its
documents, in save order, thread by thread. Documents are read with typed
``msgspec`` structs: the fields a reader needs are decoded, "arg" and
"locals" stay raw MessagePack slices until a value is shown.

:class:`TraceContents` is the one place that says what a trace holds: how
many calls, plugin events and threads, its time span, its tests. The
listing, the ``mavu run`` summary line, ``mavu traces show``, the viewer and
the call model all take their numbers from it, and the model is built from
the verdicts its threads give record by record, so the tree and the counts
cannot disagree:

* a "call" record opens a call; the "return" with the same frame id closes
  it (calls opened above it never returned);
* a "return" whose call was not recorded (the function inside which the
  recording started) is a call of its own;
* a plugin record is one plugin event (a test, a query, a request, a log
  record); a plugin's records for the call and the return of one frame
  (``sql`` and ``sql_end``, ``start_test`` and ``end_test``: the same frame
  id) are ONE event.
"""

from __future__ import annotations

import math
import re
from typing import Any, Dict, Iterable, List, Optional, Tuple

import msgspec

from mavu import serialize

__all__ = [
    "CALL",
    "CallRecord",
    "CallSite",
    "IGNORED",
    "LONE_RETURN",
    "PLUGIN",
    "PLUGIN_END",
    "RECORDER",
    "RECORDER_TYPES",
    "RETURN",
    "DecodedDocument",
    "FrameRecord",
    "RawDocument",
    "RecordFacts",
    "ThreadContents",
    "TraceContents",
    "decode_document",
    "decode_value",
    "is_task_stack",
    "number",
    "text",
    "thread_key",
    "thread_label",
    "trace_contents",
]


# ---------------------------------------------------------------------------
# Records


class RecordFacts(msgspec.Struct):
    """What counting needs of any record, frame or plugin record; every
    other key is skipped unread."""

    type: Any = None
    event: Any = None
    frame_id: Any = None
    timestamp: Any = None
    thread: Any = None
    thread_native_id: Any = None
    # Keys of the pytest plugin's records.
    test_id: Any = None
    outcome: Any = None


class FrameRecord(RecordFacts):
    """What the call model needs of a record; values stay encoded."""

    path: Any = None
    co_name: Any = None
    qualname: Any = None
    arg: msgspec.Raw = msgspec.Raw()
    locals: msgspec.Raw = msgspec.Raw()
    user_code_call_site: Any = None


class CallSite(msgspec.Struct, gc=False):
    """A frame record's ``user_code_call_site``."""

    call_frame_id: Any = None
    line_number: Any = None


class CallRecord(msgspec.Struct, gc=False):
    """What an index of the calls needs of a record: the counting facts, a
    frame's names, place and call site, and a pause's length. Values stay
    encoded ("arg" tells a raised exception, "locals" a class body's
    namespace). Records are many and
    hold no containers that could refer back to them, so the garbage
    collector does not track them (decoding takes two thirds of the time)."""

    type: Any = None
    event: Any = None
    frame_id: Any = None
    timestamp: Any = None
    thread: Any = None
    thread_native_id: Any = None
    test_id: Any = None
    outcome: Any = None
    path: Any = None
    co_name: Any = None
    qualname: Any = None
    arg: msgspec.Raw = msgspec.Raw()
    locals: msgspec.Raw = msgspec.Raw()
    user_code_call_site: Optional[CallSite] = None
    duration: Any = None


class _Head(msgspec.Struct):
    command_line_args: Any = None
    current_commit_sha: Any = None
    main_thread_id: Any = None
    meta: Any = None
    timestamp: Any = None
    trace_id: Any = None


class _FactsDocument(_Head):
    frames: Dict[Any, List[RecordFacts]] = {}
    frames_of_interest: List[RecordFacts] = []


class _FrameDocument(_Head):
    frames: Dict[Any, List[FrameRecord]] = {}
    frames_of_interest: List[FrameRecord] = []


class RawDocument(_Head):
    """A document with each record kept whole: for plugin records (whose
    keys are the plugin's own) and the JSON export."""

    frames: Dict[Any, List[msgspec.Raw]] = {}
    frames_of_interest: List[msgspec.Raw] = []


class _CallDocument(_Head):
    frames: Dict[Any, List[CallRecord]] = {}
    frames_of_interest: List[CallRecord] = []


_DOCUMENT_TYPES = {RecordFacts: _FactsDocument, FrameRecord: _FrameDocument, CallRecord: _CallDocument}


class DecodedDocument:
    """One stored document: its head and its record lists, the main
    thread's ``frames_of_interest`` first, then each thread's list."""

    __slots__ = ("head", "lists")

    def __init__(self, head: _Head, lists: List[Tuple[List[Any], Optional[List[msgspec.Raw]]]]) -> None:
        self.head = head
        #: (records, the same records undecoded, or None).
        self.lists = lists

    @property
    def trace_id(self) -> Optional[str]:
        return text(self.head.trace_id)

    @property
    def meta(self) -> Dict[str, Any]:
        return self.head.meta if isinstance(self.head.meta, dict) else {}

    @property
    def command_line_args(self) -> Optional[List[str]]:
        args = self.head.command_line_args
        return [str(arg) for arg in args] if isinstance(args, list) else None


def number(value: Any) -> Optional[float]:
    """A finite number as float, else None."""
    if value.__class__ is float:  # nearly every timestamp
        return value if value - value == 0.0 else None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        value = float(value)
    except OverflowError:
        return None
    return value if math.isfinite(value) else None


def text(value: Any) -> Optional[str]:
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


def thread_key(record: RecordFacts) -> Any:
    """Which thread a record belongs to: its native id, or its name when the
    interpreter gave none."""
    native = record.thread_native_id
    if isinstance(native, int) and not isinstance(native, bool):
        return native
    return "name:{}".format(record.thread if isinstance(record.thread, str) else "?")


# An asyncio task's or a greenlet's own call stack within a thread is
# recorded under a name of its own, "Task-3 (thread MainThread)", without a
# native id.
_TASK_STACK_NAME = re.compile(r".+ \(thread .*\)\Z", re.DOTALL)


def is_task_stack(name: Any, native_id: Any) -> bool:
    """Whether a "thread" of a trace is the call stack of an asyncio task or
    a greenlet within a thread, rather than a thread."""
    return native_id is None and isinstance(name, str) and _TASK_STACK_NAME.match(name) is not None


def thread_label(name: str, main: bool, native_id: Optional[int]) -> str:
    """How a thread is named in listings: "MainThread (main, 4242)"; a
    task's stack by its name alone, which says its thread."""
    if is_task_stack(name, native_id):
        return name
    return "{} ({}{})".format(name, "main, " if main else "", native_id if native_id is not None else "no native id")


def decode_document(data: bytes, record_type: Any = RecordFacts, *, with_raw: bool = False) -> DecodedDocument:
    """``data`` with its records as ``record_type`` (:class:`RecordFacts`,
    :class:`FrameRecord` or :class:`CallRecord`); ``with_raw``: each
    record's bytes beside it.

    A record that is not a plain map (the lightweight form stores a plugin
    record of many keys as a cut map) is read from what it holds instead of
    failing the whole document."""
    document_type = _DOCUMENT_TYPES[record_type]
    raw: Optional[RawDocument] = None
    try:
        typed = msgspec.msgpack.decode(data, type=document_type)
    except msgspec.ValidationError:
        raw = msgspec.msgpack.decode(data, type=RawDocument)
        typed = _decode_leniently(raw, document_type, record_type)
    if with_raw and raw is None:
        raw = msgspec.msgpack.decode(data, type=RawDocument)
    lists: List[Tuple[List[Any], Optional[List[msgspec.Raw]]]] = [
        (typed.frames_of_interest, raw.frames_of_interest if raw is not None and with_raw else None)
    ]
    for key, records in typed.frames.items():
        lists.append((records, raw.frames.get(key, []) if raw is not None and with_raw else None))
    return DecodedDocument(typed, lists)


def _decode_leniently(raw: RawDocument, document_type: Any, record_type: Any) -> Any:
    decoder = msgspec.msgpack.Decoder(record_type)

    def records(raws: List[msgspec.Raw]) -> List[Any]:
        out = []
        for record_raw in raws:
            try:
                out.append(decoder.decode(record_raw))
            except msgspec.ValidationError:
                out.append(_record_from_value(decode_value(record_raw), record_type))
        return out

    head = {name: getattr(raw, name) for name in _Head.__struct_fields__}
    return document_type(
        frames={key: records(raws) for key, raws in raw.frames.items()},
        frames_of_interest=records(raw.frames_of_interest),
        **head,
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


# ---------------------------------------------------------------------------
# What a trace holds

#: Verdicts of :meth:`ThreadContents.add`: what a record does.
CALL = 1  # opens a call
RETURN = 2  # closes the call it names (and every call opened above it)
LONE_RETURN = 3  # a return whose call was not recorded: a call of its own
PLUGIN = 4  # a plugin event
PLUGIN_END = 5  # closes the plugin event of the same frame id
IGNORED = 6  # a frame record of another event
RECORDER = 7  # the recorder's own record: where it paused, or the cap that stopped the trace

#: Record types the recorder writes about itself; they are no plugin's.
RECORDER_TYPES = frozenset({"pause", "trace_capped"})

_NOTHING = object()


class ThreadContents:
    """One thread's share of a trace, counted record by record in the
    thread's order; it pairs returns with calls and plugin records with
    their start."""

    __slots__ = ("key", "name", "native_id", "calls", "plugin_events", "records", "start", "end", "open_calls", "_trace", "_open_plugins")

    def __init__(self, trace: "TraceContents", key: Any, name: str, native_id: Optional[int]) -> None:
        self.key = key
        self.name = name
        self.native_id = native_id
        self.calls = 0
        self.plugin_events = 0
        self.records = 0
        self.start: Optional[float] = None
        self.end: Optional[float] = None
        #: The calls that have not returned (so far): (frame id, the item
        #: given with the call), innermost last.
        self.open_calls: List[Tuple[Any, Any]] = []
        self._trace = trace
        self._open_plugins: Dict[str, Any] = {}

    @property
    def duration(self) -> float:
        if self.start is None or self.end is None:
            return 0.0
        return self.end - self.start

    @property
    def is_task_stack(self) -> bool:
        return is_task_stack(self.name, self.native_id)

    def innermost(self) -> Any:
        """What was given with the innermost open call, or None."""
        return self.open_calls[-1][1] if self.open_calls else None

    def add(self, record: RecordFacts, item: Any = None) -> Tuple[int, Any]:
        """Count ``record`` (the thread's next one). ``item`` is kept with a
        call or plugin event that the record opens and handed back when a
        later record closes it. Returns the verdict and, for RETURN and
        PLUGIN_END, the item of what it closes."""
        self.records += 1
        stamp = record.timestamp
        if stamp.__class__ is not float or stamp - stamp != 0.0:
            stamp = number(stamp)
        if stamp is not None:
            if self.end is None:
                self.start = self.end = stamp
            elif stamp >= self.end:
                self.end = stamp
            elif stamp < self.start:  # type: ignore[operator]
                self.start = stamp
        if record.type == "frame":
            event = record.event
            if event == "call":
                self.calls += 1
                self.open_calls.append((record.frame_id, item))
                return _CALLED
            if event != "return":
                return _IGNORED
            frame_id = record.frame_id
            if frame_id is not None:
                stack = self.open_calls
                for position in range(len(stack) - 1, -1, -1):
                    if stack[position][0] == frame_id:
                        opened = stack[position][1]
                        del stack[position:]
                        return RETURN, opened
            self.calls += 1
            return _LONE
        if record.type in RECORDER_TYPES:
            return _RECORDER
        self._trace.note_test(record)
        frame_id = record.frame_id
        if isinstance(frame_id, str):
            opened = self._open_plugins.pop(frame_id, _NOTHING)
            if opened is not _NOTHING:
                return PLUGIN_END, opened
            self._open_plugins[frame_id] = item
        self.plugin_events += 1
        return _PLUGGED


_CALLED = (CALL, None)
_LONE = (LONE_RETURN, None)
_PLUGGED = (PLUGIN, None)
_IGNORED = (IGNORED, None)
_RECORDER = (RECORDER, None)


class TraceContents:
    """What a trace holds, from its documents in save order: calls (a call
    and its return count once; a return without its call counts too),
    plugin events (a start and end pair of one frame counts once), threads,
    the time span of its records, and the tests it ran."""

    def __init__(self) -> None:
        self.documents = 0
        #: By thread key, in the order their first records were read.
        self.threads: Dict[Any, ThreadContents] = {}
        self.test_ids: List[str] = []
        self.outcomes: List[str] = []
        self.command_line_args: List[str] = []

    @property
    def calls(self) -> int:
        return sum(thread.calls for thread in self.threads.values())

    @property
    def plugin_events(self) -> int:
        return sum(thread.plugin_events for thread in self.threads.values())

    @property
    def records(self) -> int:
        return sum(thread.records for thread in self.threads.values())

    @property
    def thread_count(self) -> int:
        """Threads, not counting the call stacks of tasks within them."""
        return sum(1 for thread in self.threads.values() if not thread.is_task_stack)

    @property
    def task_count(self) -> int:
        """Asyncio tasks and greenlets recorded as call stacks of their own."""
        return sum(1 for thread in self.threads.values() if thread.is_task_stack)

    @property
    def start(self) -> Optional[float]:
        return min((t.start for t in self.threads.values() if t.start is not None), default=None)

    @property
    def end(self) -> Optional[float]:
        return max((t.end for t in self.threads.values() if t.end is not None), default=None)

    @property
    def duration(self) -> float:
        start, end = self.start, self.end
        if start is None or end is None:
            return 0.0
        return end - start

    def thread(self, record: RecordFacts) -> ThreadContents:
        """The thread ``record`` belongs to, made on its first record."""
        key = thread_key(record)
        found = self.threads.get(key)
        if found is None:
            native = key if isinstance(key, int) else None
            found = self.threads[key] = ThreadContents(self, key, text(record.thread) or "?", native)
        return found

    def add_document(self, document: DecodedDocument) -> None:
        """Count a document's head and every record of it."""
        self.note_head(document)
        threads = self.threads
        for records, _ in document.lists:
            last_key: Any = _NOTHING
            state: Optional[ThreadContents] = None
            for record in records:
                native = record.thread_native_id
                # Records of one list mostly share a thread.
                key = native if isinstance(native, int) and not isinstance(native, bool) else thread_key(record)
                if key != last_key or state is None:
                    state = threads.get(key)
                    if state is None:
                        state = self.thread(record)
                    last_key = key
                state.add(record)

    def note_head(self, document: DecodedDocument) -> None:
        """A document's facts beyond its records (the later save wins)."""
        self.documents += 1
        args = document.command_line_args
        if args is not None:
            self.command_line_args = args

    def note_test(self, record: RecordFacts) -> None:
        """Take the test id and outcome of a pytest plugin record."""
        kind = record.type
        if kind == "start_test":
            if isinstance(record.test_id, str):
                self.test_ids.append(record.test_id)
        elif kind == "end_test":
            if isinstance(record.outcome, str):
                self.outcomes.append(record.outcome)
            # A test whose start is in an earlier, dropped segment.
            if isinstance(record.test_id, str) and record.test_id not in self.test_ids:
                self.test_ids.append(record.test_id)


def trace_contents(documents: Iterable[bytes], contents: Optional[TraceContents] = None) -> TraceContents:
    """What the trace of ``documents`` (in save order) holds. Given
    ``contents`` (counted from the documents saved before these), it is
    continued: a trace that grows is counted once."""
    contents = contents if contents is not None else TraceContents()
    for data in documents:
        contents.add_document(decode_document(data))
    return contents

