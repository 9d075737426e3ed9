"""The call index of a trace: every call and plugin event of it in a few
flat arrays, made once from the stored documents and kept in the database
beside them, so that a reader can show a trace of millions of calls without
holding its records.

What the index holds per call: its thread, parent and depth, its name and
``file:line``, its recorded start and end and its span on the thread's time
line (nested in its parent's, as in :mod:`mavu.model`), how it ended, how
many calls lie below it, and where its call and return records lie: which
stored document of the trace (a "part", decompressed alone), which record
list in it and which place in that list. Per thread and per depth, the calls
in time order (for the timeline), and per call and thread the items (calls
and plugin events) in recorded order. Values stay in the documents:
:class:`RecordStore` reads the records of one call when they are shown.

The index is built by the same rules as the call model: the records are
paired by :class:`mavu.documents.TraceContents`, the one counter of what a
trace holds, and calls and plugin events are numbered as the model numbers
its nodes and events, so a call's number is the same in both.

Building reads one document at a time, so the memory it takes is the
index's own (about 120 bytes per call) and one document's records.
"""

from __future__ import annotations

import array
import bisect
import collections
import math
import sys
import threading
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

import msgspec
import zstandard

from mavu import db, serialize
from mavu.calls import CallSource, ThreadRef
from mavu.documents import (
    LONE_RETURN,
    PLUGIN_END,
    RECORDER_TYPES,
    RETURN,
    CallRecord,
    FrameRecord,
    RawDocument,
    ThreadContents,
    TraceContents,
    decode_document,
    decode_value,
    number,
    text,
    thread_label,
)
from mavu.model import PluginEvent, is_resumption, note_left, plugin_record_fields, split_path, thread_span
from mavu.render import plugin_label, plugin_main_text

__all__ = [
    "LAYOUT",
    "CallIndex",
    "IndexCalls",
    "IndexedThread",
    "RecordStore",
    "build_index",
    "index_trace",
]

#: The layout of a kept index; an index kept in another layout is made again.
#: 3: how a call ended is read from its return record's "raised" value.
#: 4: class bodies are marked; calls running when the recording stopped
#: last until then.
#: 5: in a trace the size cap stopped, calls still open end at the cap.
LAYOUT = 5

# Per-call flags.
HAS_CALL = 1
HAS_RETURN = 2
#: An exception left the call (its return record holds the "raised" value).
RAISED = 4
RESUMED = 8
MODULE = 16
#: With RAISED: the exception was thrown into the generator or coroutine.
THROWN = 32
#: With RAISED: a generator's close().
CLOSED = 64
#: A class statement's body: its return record's locals name the
#: namespace's __module__ and __qualname__ (a function would have to assign
#: both itself).
CLASS_BODY = 128

#: Where a record that is not there is.
NO_RECORD = 0xFFFFFFFFFFFFFFFF

#: Runs of at least this many consecutive calls of one function among the
#: same parent's items are shown folded (``mid x100,000``).
FOLD_RUN = 5

_NAN = float("nan")
# The first byte of every MessagePack extension value: only these can hold
# the "raised" value, so most returns are told apart by one byte.
_EXT_HEADERS = frozenset((0xC7, 0xC8, 0xC9, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8))
_HOW_FLAGS = {"thrown": RAISED | THROWN, "closed": RAISED | CLOSED}


def _body_flags(record: Any) -> int:
    """CLASS_BODY when the returning frame ran a class statement's body, as
    the model tells it; else 0."""
    co_name = record.co_name
    if co_name.__class__ is str and co_name.startswith("<"):
        return 0
    raw = bytes(record.locals)
    if b"__qualname__" not in raw or b"__module__" not in raw:
        return 0
    names = decode_value(raw)
    return CLASS_BODY if isinstance(names, dict) and isinstance(names.get("__qualname__"), str) and "__module__" in names else 0


def _ending_flags(arg: Any) -> int:
    """RAISED (with THROWN or CLOSED) when a return record's value says an
    exception left the frame, as the model reads it; else 0."""
    if not len(arg) or memoryview(arg)[0] not in _EXT_HEADERS or serialize.ext_code(arg) != serialize.EXT_RAISED:
        return 0
    raised = decode_value(arg)
    if not isinstance(raised, dict):
        return 0
    return _HOW_FLAGS.get(raised.get("how"), RAISED)  # type: ignore[arg-type]


class IndexedThread:
    """One thread of an indexed trace."""

    __slots__ = (
        "key",
        "name",
        "native_id",
        "main",
        "start",
        "end",
        "calls",
        "plugin_events",
        "depth",
        "first",
        "last",
        "list_number",
        "pauses",
        "capped_at",
        "levels",
    )

    def __init__(self) -> None:
        self.key = ""
        self.name = "?"
        self.native_id: Optional[int] = None
        self.main = False
        self.start: Optional[float] = None
        self.end: Optional[float] = None
        self.calls = 0
        self.plugin_events = 0
        #: The deepest call's depth plus one.
        self.depth = 0
        #: The thread's calls are numbered first .. last - 1.
        self.first = 0
        self.last = 0
        #: The number of the thread's list of top-level items.
        self.list_number = 0
        #: Where the recorder paused this thread: (start, length).
        self.pauses: List[Tuple[float, float]] = []
        #: When the trace reached its size cap in this thread, if it did.
        self.capped_at: Optional[float] = None
        #: Offsets into the index's level arrays, one per depth and one more.
        self.levels: List[int] = [0]

    @property
    def label(self) -> str:
        return thread_label(self.name, self.main, self.native_id)

    def as_state(self) -> Dict[str, Any]:
        return {name: getattr(self, name) for name in self.__slots__}

    @classmethod
    def from_state(cls, state: Dict[str, Any]) -> "IndexedThread":
        thread = cls()
        for name in cls.__slots__:
            setattr(thread, name, state[name])
        thread.pauses = [tuple(pause) for pause in thread.pauses]  # type: ignore[misc]
        return thread


# Arrays of the index, by name: their type codes.
_CALL_ARRAYS = {
    "parent": "i",
    "depth": "i",
    "call_thread": "H",
    "name_id": "I",
    "path_id": "I",
    "flags": "B",
    "rec_start": "d",  # recorded start (NaN: none)
    "rec_end": "d",  # recorded end (NaN: none)
    "span_start": "d",
    "span_end": "d",
    "descendants": "I",
    # Where the call and return records are: a place (a record list of a
    # stored document, see CallIndex.places) times 2**32 plus the position
    # in it; NO_RECORD where there is none.
    "call_record": "Q",
    "ret_record": "Q",
}
_PLUGIN_ARRAYS = {
    "p_thread": "H",
    "p_node": "i",
    "p_start": "d",
    "p_end": "d",
    "p_group": "I",
    "p_record": "Q",
    "p_end_record": "Q",
}
_OTHER_ARRAYS = {
    # Items of every list: calls as their number, plugin events as -1 - number.
    "item_offsets": "q",
    "items": "i",
    # Calls by thread and depth in time order, and their span starts.
    "level_calls": "i",
    "level_starts": "d",
}
_ALL_ARRAYS = dict(_CALL_ARRAYS, **_PLUGIN_ARRAYS, **_OTHER_ARRAYS)


class CallIndex:
    """The calls and plugin events of one trace; see the module's
    description. Lists of items are numbered: call ``n``'s items are list
    ``n``, thread ``t``'s top-level items list ``calls + t``."""

    def __init__(self) -> None:
        self.trace_id: Optional[str] = None
        #: Stored document rows the index was made from, in save order; a
        #: record's part is a position in this list.
        self.row_ids: List[int] = []
        #: Record lists of the documents: (part, list number in the part),
        #: the part being a position in row_ids.
        self.places: List[Tuple[int, int]] = []
        self.facts: Dict[str, Any] = {}
        #: In the order the model shows them: the main thread first.
        self.threads: List[IndexedThread] = []
        self.names: List[str] = []
        self.paths: List[str] = []
        #: Plugin event groups: [type, subtype, main text, count, total duration].
        self.groups: List[List[Any]] = []
        #: Each plugin event's label.
        self.labels: List[str] = []
        #: Each plugin event's type and subtype.
        self.plugin_types: List[Tuple[str, Optional[str]]] = []
        for name, code in _ALL_ARRAYS.items():
            setattr(self, name, array.array(code))
        self._thread_by_key: Dict[str, int] = {}
        self._files: Dict[int, Tuple[str, Optional[int]]] = {}
        self._folds: "collections.OrderedDict[Tuple[int, int], Any]" = collections.OrderedDict()
        self._fold_lock = threading.Lock()
        self._grouped: Dict[str, Tuple[Any, Any]] = {}

    # -- sizes and facts ------------------------------------------------------

    @property
    def calls(self) -> int:
        return len(self.parent)  # type: ignore[attr-defined]

    @property
    def plugin_events(self) -> int:
        return len(self.p_thread)  # type: ignore[attr-defined]

    @property
    def start(self) -> Optional[float]:
        return self.facts.get("start")

    @property
    def duration(self) -> float:
        return float(self.facts.get("duration") or 0.0)

    def nbytes(self) -> int:
        """Memory the arrays take."""
        return sum(getattr(self, name).itemsize * len(getattr(self, name)) for name in _ALL_ARRAYS)

    def thread(self, key: Any) -> Optional[IndexedThread]:
        number = self._thread_by_key.get(str(key))
        return self.threads[number] if number is not None else None

    def thread_number(self, key: Any) -> Optional[int]:
        return self._thread_by_key.get(str(key))

    # -- one call -------------------------------------------------------------

    def name(self, call: int) -> str:
        return self.names[self.name_id[call]]  # type: ignore[attr-defined]

    def location(self, call: int) -> str:
        return self.paths[self.path_id[call]]  # type: ignore[attr-defined]

    def file_and_line(self, call: int) -> Tuple[str, Optional[int]]:
        path_id = self.path_id[call]  # type: ignore[attr-defined]
        found = self._files.get(path_id)
        if found is None:
            found = self._files[path_id] = split_path(self.paths[path_id])
        return found

    def file(self, call: int) -> str:
        return self.file_and_line(call)[0]

    def status(self, call: int) -> str:
        flags = self.flags[call]  # type: ignore[attr-defined]
        if not flags & HAS_CALL:
            return "entered-before"
        if not flags & HAS_RETURN:
            return "unfinished"
        if flags & RAISED:
            return "thrown" if flags & THROWN else "closed" if flags & CLOSED else "raised"
        return "returned"

    def recorded_start(self, call: int) -> Optional[float]:
        value = self.rec_start[call]  # type: ignore[attr-defined]
        return None if value != value else value

    def recorded_end(self, call: int) -> Optional[float]:
        value = self.rec_end[call]  # type: ignore[attr-defined]
        return None if value != value else value

    def duration_of(self, call: int) -> Optional[float]:
        """As recorded: None when the call or its return is missing."""
        start = self.rec_start[call]  # type: ignore[attr-defined]
        end = self.rec_end[call]  # type: ignore[attr-defined]
        if start != start or end != end:
            return None
        return max(0.0, end - start)

    def span(self, call: int) -> Tuple[float, float]:
        return self.span_start[call], self.span_end[call]  # type: ignore[attr-defined]

    def thread_of(self, call: int) -> IndexedThread:
        return self.threads[self.call_thread[call]]  # type: ignore[attr-defined]

    def parent_of(self, call: int) -> Optional[int]:
        parent = self.parent[call]  # type: ignore[attr-defined]
        return None if parent < 0 else parent

    def ancestors(self, call: int) -> List[int]:
        """The call and the calls it ran in, outermost first."""
        chain = []
        current = call
        parents = self.parent  # type: ignore[attr-defined]
        while current >= 0:
            chain.append(current)
            current = parents[current]
        chain.reverse()
        return chain

    # -- lists of items ---------------------------------------------------------

    def list_of_call(self, call: int) -> int:
        return call

    def list_of_thread(self, thread: IndexedThread) -> int:
        return thread.list_number

    def list_items(self, number: int) -> Any:
        """The items of list ``number``: calls as their numbers, plugin events
        as -1 - their number."""
        offsets = self.item_offsets  # type: ignore[attr-defined]
        return self.items[offsets[number] : offsets[number + 1]]  # type: ignore[attr-defined]

    def item_count(self, number: int) -> int:
        offsets = self.item_offsets  # type: ignore[attr-defined]
        return offsets[number + 1] - offsets[number]

    def children(self, call: int) -> List[int]:
        return [item for item in self.list_items(call) if item >= 0]

    def list_owner(self, call: int) -> int:
        """The list that call ``call`` is an item of."""
        parent = self.parent[call]  # type: ignore[attr-defined]
        return parent if parent >= 0 else self.threads[self.call_thread[call]].list_number  # type: ignore[attr-defined]

    def plugin_list_owner(self, event: int) -> int:
        node = self.p_node[event]  # type: ignore[attr-defined]
        return node if node >= 0 else self.threads[self.p_thread[event]].list_number  # type: ignore[attr-defined]

    def folded(self, number: int) -> "Folded":
        """List ``number`` with its runs of one function's calls folded."""
        key = (id(self), number)
        with self._fold_lock:
            found = self._folds.get(key)
            if found is not None:
                self._folds.move_to_end(key)
                return found
        found = Folded(self, number)
        with self._fold_lock:
            self._folds[key] = found
            # A handful of large lists is what a viewer looks at: keep the
            # folds of the last 256 lists opened.
            while len(self._folds) > 256:
                self._folds.popitem(last=False)
        return found

    # -- the time line ------------------------------------------------------------

    def timeline(
        self,
        thread: IndexedThread,
        start: float,
        end: float,
        width: int,
        depths: Optional[Tuple[int, int]] = None,
    ) -> List[Tuple[int, List[float], List[float], List[int], List[int]]]:
        """What a ``width``-pixel view of ``thread`` from ``start`` to ``end``
        (absolute times) shows at each depth: (depth, starts, ends, calls,
        counts). A call a pixel wide or more is one entry (count 1, its
        number); calls narrower than a pixel that lie less than a pixel apart
        are merged into one block (count n > 1, the first call's number), so
        every call shows at every zoom, and a view costs about one step per
        pixel and depth, however many calls it covers."""
        span = max(end - start, 1e-12)
        pixel = span / max(width, 1)
        out = []
        level_calls = self.level_calls  # type: ignore[attr-defined]
        level_starts = self.level_starts  # type: ignore[attr-defined]
        span_end = self.span_end  # type: ignore[attr-defined]
        low_depth, high_depth = depths if depths is not None else (0, thread.depth)
        for depth in range(max(low_depth, 0), min(high_depth, thread.depth)):
            position, last = self._level_window(thread, depth, start, end)
            starts: List[float] = []
            ends: List[float] = []
            calls: List[int] = []
            counts: List[int] = []
            while position < last:
                call = level_calls[position]
                low = level_starts[position]
                high = span_end[call]
                if high - low >= pixel:
                    starts.append(low)
                    ends.append(high)
                    calls.append(call)
                    counts.append(1)
                    position += 1
                    continue
                # A block: the calls that start in the pixel this one ends in
                # (all but the last end there too), then on while the next
                # call is narrow and less than a pixel away.
                block_end = high
                taken = position
                while True:
                    column_end = start + (math.floor((block_end - start) / pixel) + 1) * pixel
                    following = bisect.bisect_left(level_starts, column_end, taken + 1, last)
                    if following > taken + 1:
                        final = level_calls[following - 1]
                        if span_end[final] - level_starts[following - 1] >= pixel:
                            taken = following - 2  # a wide call is shown as itself
                            break
                        block_end = max(block_end, span_end[final])
                        taken = following - 1
                    if following >= last:
                        break
                    next_start = level_starts[following]
                    if next_start - block_end >= pixel:
                        break
                    next_call = level_calls[following]
                    if span_end[next_call] - next_start >= pixel:
                        break
                    block_end = max(block_end, span_end[next_call])
                    taken = following
                starts.append(low)
                ends.append(block_end)
                calls.append(call)
                counts.append(taken - position + 1)
                position = taken + 1
            if calls:
                out.append((depth, starts, ends, calls, counts))
        return out

    def calls_between(self, thread: IndexedThread, start: float, end: float) -> Iterator[int]:
        """The calls of ``thread`` whose spans reach into [start, end], depth
        by depth."""
        level_calls = self.level_calls  # type: ignore[attr-defined]
        for depth in range(thread.depth):
            position, stop = self._level_window(thread, depth, start, end)
            for at in range(position, stop):
                yield level_calls[at]

    def _level_window(self, thread: IndexedThread, depth: int, start: float, end: float) -> Tuple[int, int]:
        """The positions in ``thread``'s level ``depth`` of the calls whose
        spans reach into [start, end]: from the first that may reach into it
        to before the first that starts after it."""
        level_calls = self.level_calls  # type: ignore[attr-defined]
        level_starts = self.level_starts  # type: ignore[attr-defined]
        first = thread.levels[depth]
        last = thread.levels[depth + 1]
        position = bisect.bisect_right(level_starts, start, first, last) - 1
        if position < first:
            position = first
        elif self.span_end[level_calls[position]] < start:  # type: ignore[attr-defined]
            position += 1
        return position, bisect.bisect_right(level_starts, end, position, last)

    # -- names ----------------------------------------------------------------

    def name_ids_matching(self, needle: str) -> List[int]:
        lowered = needle.lower()
        return [number for number, name in enumerate(self.names) if lowered in name.lower()]

    def path_ids_matching(self, needle: str) -> List[int]:
        lowered = needle.lower()
        return [number for number, path in enumerate(self.paths) if lowered in path.lower()]

    def calls_with(self, field: str, wanted: Iterable[int]) -> List[int]:
        """The calls whose ``field`` ("name_id" or "path_id") is one of
        ``wanted``, in order. The calls are grouped by that field once (two
        passes over the calls), so that each look-up after costs what it
        finds."""
        size = len(self.names if field == "name_id" else self.paths)
        offsets, calls = self._grouping(field, lambda: getattr(self, field), size)
        found: List[int] = []
        for value in wanted:
            found.extend(calls[offsets[value] : offsets[value + 1]])
        found.sort()
        return found

    def storage_order(self) -> Any:
        """Every call, in the order their first records are stored: a pass
        over the calls in this order reads each stored document about once
        (in call order, a thread's calls are spread over the documents that
        the other threads filled meanwhile)."""

        def places() -> Iterator[int]:
            for first, then in zip(self.call_record, self.ret_record):  # type: ignore[attr-defined]
                yield (first if first != NO_RECORD else then) >> 32

        return self._grouping("storage", places, len(self.places))[1]

    def _grouping(self, key: str, values: Callable[[], Iterable[int]], size: int) -> Tuple[Any, Any]:
        """The calls grouped by a value below ``size`` (a counting sort,
        made once): (offsets of each value's calls, the calls)."""
        with self._fold_lock:
            grouped = self._grouped.get(key)
        if grouped is not None:
            return grouped
        offsets = array.array("q", bytes(8 * (size + 1)))
        for value in values():
            offsets[value + 1] += 1
        for number in range(size):
            offsets[number + 1] += offsets[number]
        filled = array.array("q", offsets)
        calls = array.array("i", bytes(4 * self.calls))
        for call, value in enumerate(values()):
            calls[filled[value]] = call
            filled[value] += 1
        grouped = (offsets, calls)
        with self._fold_lock:
            self._grouped[key] = grouped
        return grouped

    # -- kept form ------------------------------------------------------------

    def to_bytes(self) -> bytes:
        """The index as one zstd frame: the length of a MessagePack head
        (8 bytes), the head (facts, tables, and each array's name, type and
        length), then the arrays' bytes. Compressed an array at a time, so
        no copy of the whole index is made."""
        arrays = [(name, getattr(self, name)) for name in _ALL_ARRAYS]
        head = msgspec.msgpack.encode(
            {
                "trace_id": self.trace_id,
                "row_ids": self.row_ids,
                "places": [list(place) for place in self.places],
                "facts": self.facts,
                "threads": [thread.as_state() for thread in self.threads],
                "names": self.names,
                "paths": self.paths,
                "groups": self.groups,
                "labels": self.labels,
                "plugin_types": [list(pair) for pair in self.plugin_types],
                "byteorder": sys.byteorder,
                "arrays": [[name, values.typecode, len(values)] for name, values in arrays],
            }
        )
        stream = zstandard.ZstdCompressor(level=1).compressobj()
        out = [stream.compress(len(head).to_bytes(8, "little")), stream.compress(head)]
        for _, values in arrays:
            if len(values):
                out.append(stream.compress(memoryview(values).cast("B")))
        out.append(stream.flush())
        return b"".join(out)

    @classmethod
    def from_bytes(cls, blob: bytes) -> "CallIndex":
        reader = zstandard.ZstdDecompressor().stream_reader(blob)

        def read(size: int) -> bytes:
            parts = []
            while size > 0:
                chunk = reader.read(size)
                if not chunk:
                    raise ValueError("the kept index ends early")
                parts.append(chunk)
                size -= len(chunk)
            return b"".join(parts)

        size = int.from_bytes(read(8), "little")
        if size > len(blob) * 64 + (1 << 20):
            raise ValueError("the kept index is not in this layout")
        state = msgspec.msgpack.decode(read(size))
        index = cls()
        index.trace_id = state["trace_id"]
        index.row_ids = list(state["row_ids"])
        index.places = [(place[0], place[1]) for place in state["places"]]
        index.facts = state["facts"]
        index.threads = [IndexedThread.from_state(thread) for thread in state["threads"]]
        index.names = state["names"]
        index.paths = state["paths"]
        index.groups = state["groups"]
        index.labels = state["labels"]
        index.plugin_types = [(pair[0], pair[1]) for pair in state["plugin_types"]]
        swap = state["byteorder"] != sys.byteorder
        stored = {name: (code, count) for name, code, count in state["arrays"]}
        for name, code in _ALL_ARRAYS.items():
            stored_code, count = stored[name]
            values = array.array(code)
            if stored_code != code:
                raise ValueError("the kept index has another layout")
            values.frombytes(read(count * values.itemsize))
            if swap:
                values.byteswap()
            setattr(index, name, values)
        index._thread_by_key = {thread.key: number for number, thread in enumerate(index.threads)}
        return index


class Folded:
    """A list of items with its runs folded: row ``r`` is the items
    ``row_start[r]`` .. ``row_start[r] + row_length[r] - 1``, a run when
    longer than one."""

    __slots__ = ("index", "number", "row_start", "row_length", "total_items")

    def __init__(self, index: CallIndex, number: int) -> None:
        self.index = index
        self.number = number
        items = index.list_items(number)
        self.total_items = len(items)
        names = index.name_id  # type: ignore[attr-defined]
        row_start = array.array("i")
        row_length = array.array("i")
        position = 0
        count = len(items)
        folded_any = False
        while position < count:
            item = items[position]
            run = 1
            if item >= 0:
                name = names[item]
                while position + run < count:
                    following = items[position + run]
                    if following < 0 or names[following] != name:
                        break
                    run += 1
            if run >= FOLD_RUN:
                row_start.append(position)
                row_length.append(run)
                folded_any = True
                position += run
            else:
                for step in range(run):
                    row_start.append(position + step)
                    row_length.append(1)
                position += run
        if not folded_any:
            # Row r is item r: no table needed.
            row_start = row_length = None  # type: ignore[assignment]
        self.row_start = row_start
        self.row_length = row_length

    @property
    def rows(self) -> int:
        return self.total_items if self.row_start is None else len(self.row_start)

    def row(self, number: int) -> Tuple[int, int]:
        """(first item, how many) of row ``number``."""
        if self.row_start is None:
            return number, 1
        return self.row_start[number], self.row_length[number]

    def row_of_item(self, position: int) -> int:
        """The row that item ``position`` is in."""
        if self.row_start is None:
            return position
        return bisect.bisect_right(self.row_start, position) - 1


# ---------------------------------------------------------------------------
# Building


# What is kept of each call while the index is made: name and type code.
_BUILD_FIELDS = (
    ("parent", "i"),
    ("name", "I"),
    ("path", "I"),
    ("flags", "B"),
    ("start", "d"),
    ("end", "d"),
    ("call_record", "Q"),
    ("ret_record", "Q"),
)


class _ThreadBuild:
    """One thread's calls and plugin events while the index is made, in the
    thread's own numbering. The calls of the document being read are held in
    Python lists (appending to a list costs a quarter of appending to an
    array, and reading a document is a loop of appends); at the end of each
    document they move into arrays (``kept``), which hold a number in a
    fifth of the memory."""

    def __init__(self, contents: ThreadContents) -> None:
        self.contents = contents
        #: Calls moved into the arrays so far.
        self.base = 0
        self.kept = {name: array.array(code) for name, code in _BUILD_FIELDS}
        for name, _ in _BUILD_FIELDS:
            setattr(self, name, [])
        # Items in recorded order: calls as their number, plugin events as
        # -1 - their number.
        self.stream: List[int] = []
        self.kept_stream = array.array("i")
        # The items on the thread's top level so far.
        self.roots: List[int] = []
        self.events: List[PluginEvent] = []
        self.p_parent: List[int] = []
        self.p_record: List[int] = []
        self.p_end_record: List[int] = []
        self.pauses: List[Tuple[float, float]] = []
        self.capped_at: Optional[float] = None

    @property
    def calls(self) -> int:
        return self.base + len(self.parent)  # type: ignore[attr-defined]

    def flush(self) -> None:
        for name, _ in _BUILD_FIELDS:
            held = getattr(self, name)
            self.kept[name].fromlist(held)
            held.clear()
        self.kept_stream.fromlist(self.stream)
        self.stream.clear()
        self.base = len(self.kept["parent"])

    def set(self, name: str, call: int, value: Any) -> None:
        if call >= self.base:
            getattr(self, name)[call - self.base] = value
        else:
            self.kept[name][call] = value

    def get(self, name: str, call: int) -> Any:
        return getattr(self, name)[call - self.base] if call >= self.base else self.kept[name][call]

    def returned(self, call: int, record: Any, where: int) -> None:
        """The return of ``call``, read in a later document than its call
        (the lists of this document do not hold it)."""
        self.set("flags", call, self.get("flags", call) | HAS_RETURN | _ending_flags(record.arg) | _body_flags(record))
        self.set("end", call, _float_or_nan(record.timestamp))
        self.set("ret_record", call, where)


def _offset_into(target: Any, source: Any, offset: int) -> None:
    """Append ``source``'s numbers to ``target``, each non-negative one
    plus ``offset``, a slice at a time (a list of them all would take five
    times the memory)."""
    if offset == 0:
        target.extend(source)
        return
    for low in range(0, len(source), 1 << 16):
        target.fromlist([value + offset if value >= 0 else value for value in source[low : low + (1 << 16)]])


class _Builder:
    def __init__(self, stopped_at: Optional[float] = None) -> None:
        self.contents = TraceContents()
        self.stopped_at = stopped_at
        self.threads: Dict[Any, _ThreadBuild] = {}
        # Name ids by qualified name (when it is a text), and by (qualified
        # name, code name) otherwise.
        self.by_qualname: Dict[str, int] = {}
        self.names: Dict[Tuple[Any, Any], int] = {}
        self.name_list: List[str] = []
        #: What each name id's code is called for telling resumed generators.
        self.code_names: List[str] = []
        self.paths: Dict[Any, int] = {}
        self.path_list: List[str] = []
        self.places: List[Tuple[int, int]] = []
        #: For telling resumed generators: by path ("file:line"), the
        #: earliest time a call that began on another line returned there
        #: (as a generator does at a yield).
        self.left_at: Dict[Any, float] = {}
        self.facts: Dict[str, Any] = {"trace_id": None, "commit_sha": None, "version": None, "source": None, "timestamp": None, "main_thread_id": None}

    def name_id(self, record: Any) -> int:
        qualname = record.qualname
        key = (qualname, record.co_name)
        found = self.names.get(key)
        if found is None:
            name = text(qualname) or text(record.co_name) or "?"
            if name.startswith("__main__."):
                name = name[len("__main__.") :]
            found = self.names[key] = len(self.name_list)
            self.name_list.append(name)
            self.code_names.append(qualname if isinstance(qualname, str) else str(record.co_name))
        if qualname.__class__ is str and qualname:
            self.by_qualname[qualname] = found
        return found

    def path_id(self, path: Any) -> int:
        found = self.paths.get(path)
        if found is None:
            found = self.paths[path] = len(self.path_list)
            self.path_list.append(path if isinstance(path, str) else "?")
        return found

    def add_document(self, part: int, data: bytes) -> None:
        document = decode_document(data, CallRecord)
        contents = self.contents
        contents.note_head(document)
        head = document.head
        facts = self.facts
        facts["trace_id"] = document.trace_id or facts["trace_id"]
        facts["commit_sha"] = text(head.current_commit_sha) or facts["commit_sha"]
        facts["version"] = text(document.meta.get("version")) or facts["version"]
        facts["source"] = text(document.meta.get("source")) or facts["source"]
        if facts["timestamp"] is None:
            facts["timestamp"] = number(head.timestamp)
        if isinstance(head.main_thread_id, int):
            facts["main_thread_id"] = head.main_thread_id
        raw_lists: Optional[List[List[msgspec.Raw]]] = None
        threads = self.threads
        by_qualname = self.by_qualname
        paths = self.paths
        name_id = self.name_id
        path_id = self.path_id
        nan = _NAN
        ext_headers = _EXT_HEADERS
        left_at = self.left_at
        path_list = self.path_list
        for list_number, (records, _) in enumerate(document.lists):
            place = len(self.places) << 32
            self.places.append((part, list_number))
            last_key: Any = None
            build: Optional[_ThreadBuild] = None
            for at, record in enumerate(records):
                native = record.thread_native_id
                key = native if native.__class__ is int else _thread_key(record)
                if key != last_key or build is None:
                    build = threads.get(key)
                    if build is None:
                        build = threads[key] = _ThreadBuild(contents.thread(record))
                    last_key = key
                    state = build.contents
                    add = state.add
                    open_calls = state.open_calls
                    base = build.base
                    parents = build.parent
                    add_parent = parents.append
                    paths_held = build.path
                    add_name = build.name.append
                    add_path = paths_held.append
                    flags = build.flags
                    add_flags = flags.append
                    add_start = build.start.append
                    ends = build.end
                    add_end = ends.append
                    add_call_record = build.call_record.append
                    ret_records = build.ret_record
                    add_ret_record = ret_records.append
                    add_item = build.stream.append
                    roots = build.roots
                if record.type == "frame":
                    event = record.event
                    if event == "call":
                        call = base + len(parents)
                        parent = open_calls[-1][1] if open_calls else -1
                        add_parent(parent)
                        found = by_qualname.get(record.qualname)
                        add_name(found if found is not None else name_id(record))
                        found = paths.get(record.path)
                        add_path(found if found is not None else path_id(record.path))
                        add_flags(HAS_CALL | MODULE if record.co_name == "<module>" else HAS_CALL)
                        stamp = record.timestamp
                        add_start(stamp if stamp.__class__ is float else _float_or_nan(stamp))
                        add_end(nan)
                        add_call_record(place | at)
                        add_ret_record(NO_RECORD)
                        add_item(call)
                        if parent < 0:
                            roots.append(call)
                        add(record, call)
                        continue
                    verdict, opened = add(record)
                    if verdict == RETURN:
                        if opened < base:
                            build.returned(opened, record, place | at)
                            end_time = build.get("end", opened)
                            note_left(left_at, record.path, path_list[build.get("path", opened)], end_time if end_time == end_time else None)
                            continue
                        held = opened - base
                        stamp = record.timestamp
                        ends[held] = stamp if stamp.__class__ is float else _float_or_nan(stamp)
                        ret_records[held] = place | at
                        # As model.note_left, inline: one return in two is
                        # on another line than its call began on.
                        left = record.path
                        if left != path_list[paths_held[held]]:
                            stamp = ends[held]
                            if stamp == stamp:
                                known = left_at.get(left)
                                if known is None or stamp < known:
                                    left_at[left] = stamp
                        arg = record.arg
                        if len(arg) and memoryview(arg)[0] in ext_headers:
                            flags[held] |= HAS_RETURN | _ending_flags(arg) | _body_flags(record)
                        else:
                            flags[held] |= HAS_RETURN | _body_flags(record)
                    elif verdict == LONE_RETURN:
                        self._lone_return(build, record, place, at)
                    continue
                if record.type in RECORDER_TYPES:
                    add(record)
                    if record.type == "pause":
                        start = number(record.timestamp)
                        length = number(record.duration)
                        if start is not None and length is not None:
                            build.pauses.append((start, length))
                    elif build.capped_at is None:
                        build.capped_at = number(record.timestamp)
                    continue
                if raw_lists is None:
                    raw = msgspec.msgpack.decode(data, type=RawDocument)
                    raw_lists = [raw.frames_of_interest] + list(raw.frames.values())
                self._plugin_record(build, raw_lists[list_number][at], record, place, at)
        for build in threads.values():
            build.flush()

    def _lone_return(self, build: _ThreadBuild, record: Any, place: int, at: int) -> None:
        """A return whose call was not recorded: a call of its own, inside
        the innermost open call, or else around everything its thread
        recorded so far."""
        call = build.calls
        parent = build.contents.innermost()
        parent = parent if parent is not None else -1
        build.parent.append(parent)
        build.name.append(self.name_id(record))
        path = self.path_id(record.path)
        build.path.append(path)
        build.flags.append(HAS_RETURN | (MODULE if record.co_name == "<module>" else 0) | _ending_flags(record.arg) | _body_flags(record))
        build.start.append(_NAN)
        build.end.append(_float_or_nan(record.timestamp))
        build.call_record.append(NO_RECORD)
        build.ret_record.append(place | at)
        build.stream.append(call)
        if parent >= 0:
            return
        # The call began before the recording did, so everything its thread
        # recorded so far ran inside it.
        for item in build.roots:
            if item >= 0:
                build.set("parent", item, call)
            else:
                build.p_parent[-1 - item] = call
        build.roots = [call]

    def _plugin_record(self, build: _ThreadBuild, raw: msgspec.Raw, record: Any, place: int, at: int) -> None:
        value = plugin_record_fields(raw, record.type)
        state = build.contents
        parent = state.innermost()
        number_ = len(build.events)
        verdict, opened = state.add(record, number_)
        if verdict == PLUGIN_END:
            started = build.events[opened]
            started.end_record = value
            started.end = number(record.timestamp)
            started.paired = True
            build.p_end_record[opened] = place | at
            return
        build.events.append(PluginEvent(number_, None, value, None))  # type: ignore[arg-type]
        build.p_parent.append(parent if parent is not None else -1)
        build.p_record.append(place | at)
        build.p_end_record.append(NO_RECORD)
        build.stream.append(-1 - number_)
        if parent is None:
            build.roots.append(-1 - number_)

    # -- finishing ------------------------------------------------------------

    def finish(self) -> CallIndex:
        index = CallIndex()
        facts = self.facts
        contents = self.contents
        index.trace_id = facts["trace_id"]
        index.names = self.name_list
        index.paths = self.path_list
        index.places = self.places
        builds = list(self.threads.values())  # numbering order: first record seen
        main_id = facts["main_thread_id"]
        threads: List[IndexedThread] = []
        first_call = 0
        first_event = 0
        event_offsets: List[int] = []
        for build in builds:
            info = IndexedThread()
            state = build.contents
            info.key = str(state.key)
            info.name = state.name
            info.native_id = state.native_id
            info.main = state.native_id is not None and state.native_id == main_id
            info.start = state.start
            info.end = state.end
            info.calls = state.calls
            info.plugin_events = state.plugin_events
            info.first = first_call
            info.last = first_call + build.calls
            info.pauses = build.pauses
            info.capped_at = build.capped_at
            first_call = info.last
            event_offsets.append(first_event)
            first_event += len(build.events)
            threads.append(info)
        ordered = sorted(
            range(len(threads)),
            key=lambda n: (not threads[n].main, threads[n].start if threads[n].start is not None else math.inf, threads[n].key),
        )
        if ordered and not any(t.main for t in threads) and main_id is None:
            # Recorded without per-thread lists: the first thread is the one
            # that started the recording.
            threads[ordered[0]].main = True
        shown_at = {number_: position for position, number_ in enumerate(ordered)}
        index.threads = [threads[number_] for number_ in ordered]
        for position, info in enumerate(index.threads):
            info.list_number = first_call + position
        index._thread_by_key = {info.key: position for position, info in enumerate(index.threads)}

        # The threads' arrays joined, call and event numbers offset.
        for number_, build in enumerate(builds):
            call_offset = threads[number_].first
            event_offset = event_offsets[number_]
            kept = build.kept
            _offset_into(index.parent, kept.pop("parent"), call_offset)  # type: ignore[attr-defined]
            index.call_thread.extend(array.array("H", [shown_at[number_]]) * build.calls)  # type: ignore[attr-defined]
            for name, joined in (
                ("name", "name_id"),
                ("path", "path_id"),
                ("flags", "flags"),
                ("start", "rec_start"),
                ("end", "rec_end"),
                ("call_record", "call_record"),
                ("ret_record", "ret_record"),
            ):
                getattr(index, joined).extend(kept.pop(name))
            index.p_thread.extend(array.array("H", [shown_at[number_]]) * len(build.events))  # type: ignore[attr-defined]
            index.p_node.fromlist([p + call_offset if p >= 0 else -1 for p in build.p_parent])  # type: ignore[attr-defined]
            index.p_record.fromlist(build.p_record)  # type: ignore[attr-defined]
            index.p_end_record.fromlist(build.p_end_record)  # type: ignore[attr-defined]
            for event in build.events:
                index.p_start.append(_or_nan(event.start))  # type: ignore[attr-defined]
                index.p_end.append(_or_nan(event.end))  # type: ignore[attr-defined]
            stream = array.array("i")
            for low in range(0, len(build.kept_stream), 1 << 16):
                stream.fromlist(
                    [item + call_offset if item >= 0 else item - event_offset for item in build.kept_stream[low : low + (1 << 16)]]
                )
            build.kept_stream = stream
        self._items(index, builds, threads)
        self._plugins(index, builds)
        self.threads = {}
        self._shape(index)
        self._levels(index)
        index.row_ids = []
        index.facts = {
            "trace_id": facts["trace_id"],
            "commit_sha": facts["commit_sha"],
            "version": facts["version"],
            "source": facts["source"],
            "timestamp": facts["timestamp"],
            "command_line_args": contents.command_line_args,
            "documents": contents.documents,
            "calls": contents.calls,
            "plugin_events": contents.plugin_events,
            "records": contents.records,
            "start": contents.start,
            "end": contents.end,
            "duration": contents.duration,
            "test_ids": contents.test_ids,
            "outcomes": contents.outcomes,
        }
        return index

    def _items(self, index: CallIndex, builds: List[_ThreadBuild], threads: List[IndexedThread]) -> None:
        """Every list's items in recorded order: a counting sort of each
        thread's items (numbered across the trace now) by their list."""
        lists = index.calls + len(threads)
        parent = index.parent  # type: ignore[attr-defined]
        p_node = index.p_node  # type: ignore[attr-defined]
        counts = array.array("q", bytes(8 * (lists + 1)))

        def owners(number_: int, build: _ThreadBuild) -> Iterator[int]:
            own = threads[number_].list_number
            for item in build.kept_stream:
                owner = parent[item] if item >= 0 else p_node[-1 - item]
                yield owner if owner >= 0 else own

        for number_, build in enumerate(builds):
            for owner in owners(number_, build):
                counts[owner + 1] += 1
        total = 0
        for number_ in range(lists + 1):
            total += counts[number_]
            counts[number_] = total
        index.item_offsets = array.array("q", counts)  # type: ignore[attr-defined]
        filled = counts
        items = array.array("i", bytes(4 * total))
        for number_, build in enumerate(builds):
            for item, owner in zip(build.kept_stream, owners(number_, build)):
                items[filled[owner]] = item
                filled[owner] += 1
            build.kept_stream = array.array("i")
        index.items = items  # type: ignore[attr-defined]

    def _plugins(self, index: CallIndex, builds: List[_ThreadBuild]) -> None:
        groups: Dict[Tuple[str, Optional[str], Optional[str]], int] = {}
        group_rows: List[List[Any]] = []
        for build in builds:
            for event in build.events:
                fields = event.fields
                main = plugin_main_text(fields)
                key = (event.type, event.subtype, main)
                number_ = groups.get(key)
                if number_ is None:
                    number_ = groups[key] = len(group_rows)
                    group_rows.append([event.type, event.subtype, main, 0, None])
                row = group_rows[number_]
                row[3] += 1
                duration = event.duration
                if duration is not None:
                    row[4] = (row[4] or 0.0) + duration
                index.p_group.append(number_)  # type: ignore[attr-defined]
                index.labels.append(plugin_label(event)[:300])
                index.plugin_types.append((event.type, event.subtype))
            build.events = []
        index.groups = group_rows

    def _shape(self, index: CallIndex) -> None:
        """Depths, spans, descendant counts, starts of calls entered before
        the recording and resumed generators, as the model finds them: parents are visited before their calls, then calls
        before their parents."""
        calls = index.calls
        parent = index.parent  # type: ignore[attr-defined]
        flags = index.flags  # type: ignore[attr-defined]
        start = index.rec_start  # type: ignore[attr-defined]
        end = index.rec_end  # type: ignore[attr-defined]
        name_ids = index.name_id  # type: ignore[attr-defined]
        path_ids = index.path_id  # type: ignore[attr-defined]
        offsets = index.item_offsets  # type: ignore[attr-defined]
        items = index.items  # type: ignore[attr-defined]
        p_start = index.p_start  # type: ignore[attr-defined]
        paths = index.paths
        depth = array.array("i", bytes(4 * calls))
        span_start = array.array("d", bytes(8 * calls))
        span_end = array.array("d", bytes(8 * calls))
        descendants = array.array("I", bytes(4 * calls))

        # Resumed generators: calls that begin past the first line any call
        # of the same code began on (that depends on the path and name
        # alone, so it is found once per pair), on a line where an earlier
        # call returned without having begun there (model.is_resumption).
        width = len(self.name_list) + 1
        pairs = {path_ids[call] * width + name_ids[call] for call in range(calls) if flags[call] & HAS_CALL}
        first_lines: Dict[Tuple[str, str], int] = {}
        pair_code: Dict[int, Tuple[Tuple[str, str], int]] = {}
        for pair in pairs:
            file, line = split_path(paths[pair // width] if paths[pair // width] != "?" else None)
            if line is None:
                continue
            code = (file, self.code_names[pair % width])
            pair_code[pair] = (code, line)
            known = first_lines.get(code)
            if known is None or line < known:
                first_lines[code] = line
        left_lines = {split_path(path): at for path, at in self.left_at.items()}
        past_first = {pair: found for pair, found in pair_code.items() if found[1] > first_lines[found[0]]}

        def earliest(call: int) -> float:
            # When a call entered before the recording began: what it holds
            # began, or else it returned (NaN: neither is known).
            found = math.inf
            for item in items[offsets[call] : offsets[call + 1]]:
                if item >= 0:
                    value = start[item]
                    if value != value:
                        value = earliest(item)
                else:
                    value = p_start[-1 - item]
                if value == value and value < found:
                    found = value
            return end[call] if found == math.inf else found

        # Calls whose parent comes later (the calls a return without its call
        # encloses) wait for it: those parents go first, latest first.
        adopters = {parent[call] for call in range(calls) if parent[call] > call}
        # The size cap stops the whole trace's recording.
        capped = [thread.capped_at for thread in index.threads if thread.capped_at is not None]
        cap_at = min(capped) if capped else None
        for thread in index.threads:
            thread_start, thread_end = thread_span(thread.start, thread.end, self.stopped_at, cap_at)
            first, last = thread.first, thread.last
            mine = sorted((call for call in adopters if first <= call < last), reverse=True)
            order: Sequence[int] = range(first, last)
            if mine:
                taken = set(mine)
                order = mine + [call for call in range(first, last) if call not in taken]
            deepest = -1
            for call in order:
                up = parent[call]
                if up < 0:
                    low = thread_start
                    high = thread_end
                    level = 0
                else:
                    low = span_start[up]
                    high = span_end[up]
                    level = depth[up] + 1
                depth[call] = level
                if level > deepest:
                    deepest = level
                begin = start[call]
                if begin != begin:
                    begin = start[call] = earliest(call)
                    if begin != begin:
                        begin = low
                finish = end[call]
                if finish != finish:
                    finish = high
                if begin < low:
                    begin = low
                elif begin > high:
                    begin = high
                if finish > high:
                    finish = high
                if finish < begin:
                    finish = begin
                span_start[call] = begin
                span_end[call] = finish
            for call in reversed(order):
                flag = flags[call]
                if flag & HAS_CALL:
                    found = past_first.get(path_ids[call] * width + name_ids[call])
                    if found is not None and is_resumption(left_lines, found[0][0], found[1], first_lines[found[0]], start[call]):
                        flag |= RESUMED
                        flags[call] = flag
                up = parent[call]
                if up >= 0:
                    descendants[up] += descendants[call] + 1
            thread.depth = deepest + 1
        index.depth = depth  # type: ignore[attr-defined]
        index.span_start = span_start  # type: ignore[attr-defined]
        index.span_end = span_end  # type: ignore[attr-defined]
        index.descendants = descendants  # type: ignore[attr-defined]

    def _levels(self, index: CallIndex) -> None:
        """Per thread and depth, the calls in time order: a counting sort by
        depth keeps the calls' order, which is their start's but where a
        return without its call encloses what came before it."""
        depth = index.depth  # type: ignore[attr-defined]
        span_start = index.span_start  # type: ignore[attr-defined]
        level_calls = array.array("i", bytes(4 * index.calls))
        for thread in index.threads:
            counts = [0] * (thread.depth + 1)
            for call in range(thread.first, thread.last):
                counts[depth[call] + 1] += 1
            total = thread.first
            for level in range(thread.depth + 1):
                total += counts[level]
                counts[level] = total
            thread.levels = list(counts)
            for call in range(thread.first, thread.last):
                level = depth[call]
                level_calls[counts[level]] = call
                counts[level] += 1
            for level in range(thread.depth):
                low, high = thread.levels[level], thread.levels[level + 1]
                previous = -math.inf
                for at in range(low, high):
                    value = span_start[level_calls[at]]
                    if value < previous:
                        ordered = sorted(level_calls[low:high], key=span_start.__getitem__)
                        level_calls[low:high] = array.array("i", ordered)
                        break
                    previous = value
        index.level_calls = level_calls  # type: ignore[attr-defined]
        index.level_starts = array.array("d", bytes(8 * len(level_calls)))  # type: ignore[attr-defined]
        starts = index.level_starts  # type: ignore[attr-defined]
        for at in range(len(level_calls)):
            starts[at] = span_start[level_calls[at]]


def _thread_key(record: Any) -> Any:
    return "name:{}".format(record.thread if isinstance(record.thread, str) else "?")


def _float_or_nan(value: Any) -> float:
    found = number(value)
    return _NAN if found is None else found


def _or_nan(value: Optional[float]) -> float:
    return _NAN if value is None else value


def build_index(documents: Iterable[bytes], row_ids: Sequence[int] = (), stopped_at: Optional[float] = None) -> CallIndex:
    """The index of the trace whose documents (in save order) ``documents``
    gives, one at a time; ``row_ids``: the stored rows of the documents,
    which records' places refer to; ``stopped_at``: when the recording
    stopped, if known (a call still running then ran at least until then)."""
    builder = _Builder(stopped_at)
    for part, data in enumerate(documents):
        builder.add_document(part, data)
    index = builder.finish()
    index.row_ids = list(row_ids)
    return index


def _prefetched(db_path: str, row_ids: Sequence[int]) -> Iterator[bytes]:
    """The documents of ``row_ids`` in order, the next one read and
    decompressed in a thread of its own while the caller works on the
    current one (SQLite and zstd give up the interpreter lock)."""
    if not row_ids:
        return
    results: Dict[int, Any] = {}
    ready = [threading.Event() for _ in row_ids]

    def read(position: int) -> None:
        try:
            results[position] = db.load_trace_row(db_path, row_ids[position])
        except BaseException as error:  # handed to the caller
            results[position] = error
        ready[position].set()

    reader: Optional[threading.Thread] = None
    read(0)
    for position in range(len(row_ids)):
        if position + 1 < len(row_ids):
            reader = threading.Thread(target=read, args=(position + 1,), name="mavu-index-reader", daemon=True)
            reader.start()
        ready[position].wait()
        value = results.pop(position)
        if isinstance(value, BaseException):
            if reader is not None:
                reader.join()
            raise value
        yield value
        del value
    if reader is not None:
        reader.join()


def index_trace(
    db_path: str, trace_id: str, *, stopped_at: Optional[float] = None, keep: bool = True, background: bool = False
) -> CallIndex:
    """The index of a stored trace: the kept one when it was made from the
    trace's documents as they are, else one made now (and kept, when
    ``keep`` and the database takes it; with ``background``, by a thread
    of its own, after this returns)."""
    rows = db.trace_info(db_path, trace_id)
    row_ids = [row.row_id for row in rows]
    if not row_ids:
        raise LookupError("no trace {} in {}".format(trace_id, db.describe(db_path)))
    kept = db.load_trace_index(db_path, trace_id)
    if kept is not None and kept[0] == LAYOUT and kept[1] == row_ids:
        try:
            index = CallIndex.from_bytes(kept[2])
        except (ValueError, KeyError, TypeError, msgspec.DecodeError, zstandard.ZstdError):
            index = None  # not what this layout reads: made again
        if index is not None:
            index.row_ids = row_ids
            return index
    index = build_index(_prefetched(db_path, row_ids), row_ids, stopped_at)
    if keep and background:
        # The index does not change once made: it can be written out while
        # it is read.
        threading.Thread(target=_keep, args=(db_path, trace_id, index), name="mavu-index-keeper", daemon=True).start()
    elif keep:
        _keep(db_path, trace_id, index)
    return index


def _keep(db_path: str, trace_id: str, index: CallIndex) -> None:
    try:
        db.save_trace_index(db_path, trace_id, index.row_ids, LAYOUT, index.to_bytes(), timeout=5)
    except db.StorageError:
        pass  # a read-only or busy database: the index serves from memory


# ---------------------------------------------------------------------------
# Reading records back


class RecordStore:
    """The records of a trace read back by their place, a stored document
    at a time: the documents read last are kept (up to ``budget`` bytes) and
    each one's record lists are split once, without decoding the records."""

    def __init__(self, db_path: str, index: CallIndex, budget: int = 48 << 20) -> None:
        self.db_path = db_path
        self.row_ids = list(index.row_ids)
        self.places = index.places
        self.budget = budget
        self._parts: "collections.OrderedDict[int, Tuple[int, List[List[msgspec.Raw]]]]" = collections.OrderedDict()
        self._held = 0
        self._lock = threading.Lock()

    def _lists(self, part: int) -> List[List[msgspec.Raw]]:
        with self._lock:
            found = self._parts.get(part)
            if found is not None:
                self._parts.move_to_end(part)
                return found[1]
        data = db.load_trace_row(self.db_path, self.row_ids[part])
        raw = msgspec.msgpack.decode(data, type=RawDocument)
        lists = [raw.frames_of_interest] + list(raw.frames.values())
        with self._lock:
            if part not in self._parts:
                self._parts[part] = (len(data), lists)
                self._held += len(data)
                while self._held > self.budget and len(self._parts) > 1:
                    _, (size, _) = self._parts.popitem(last=False)
                    self._held -= size
        return lists

    def raw(self, where: int) -> Optional[msgspec.Raw]:
        """The bytes of the record ``where`` (a place times 2**32 plus a
        position) names, or None for NO_RECORD."""
        if where == NO_RECORD:
            return None
        part, list_number = self.places[where >> 32]
        return self._lists(part)[list_number][where & 0xFFFFFFFF]

    def frame(self, where: int) -> Any:
        """A frame record (values still encoded), or None."""
        raw = self.raw(where)
        return None if raw is None else _frame_decoder.decode(raw)

    def value(self, where: int) -> Any:
        """A record decoded whole, or None."""
        raw = self.raw(where)
        return None if raw is None else decode_value(raw)

    def clear(self) -> None:
        with self._lock:
            self._parts.clear()
            self._held = 0


_frame_decoder = msgspec.msgpack.Decoder(FrameRecord)


class IndexCalls(CallSource):
    """The calls of an indexed trace for the analyses (per-function
    statistics, flame graphs, comparing two runs), without a call model:
    the threads, each thread's calls depth first and the tree come from the
    index; the values of the calls an analysis looks at are read from the
    records.

    A call is named by its number, the same as the model's node number."""

    def __init__(self, index: CallIndex, store: RecordStore) -> None:
        self.index = index
        self.store = store

    def threads(self) -> List[ThreadRef]:
        """Each thread, the main one first."""
        return [ThreadRef(thread.key, thread.name, thread.main, thread.native_id) for thread in self.index.threads]

    def rows(self, thread: str) -> Iterator[Tuple[int, int, str, str, float, float, float]]:
        """One thread's calls depth first in recorded order, each as (call,
        depth, function, file, start, end, self time), times on the thread's
        time line (nested, see :attr:`mavu.model.Node.span_start`), self time
        the span less the spans of the calls it made."""
        index = self.index
        found = index.thread(thread)
        if found is None:
            raise KeyError(thread)
        offsets = index.item_offsets  # type: ignore[attr-defined]
        items = index.items  # type: ignore[attr-defined]
        depth = index.depth  # type: ignore[attr-defined]
        span_start = index.span_start  # type: ignore[attr-defined]
        span_end = index.span_end  # type: ignore[attr-defined]
        name_ids = index.name_id  # type: ignore[attr-defined]
        path_ids = index.path_id  # type: ignore[attr-defined]
        names = index.names
        # Files repeat: each is worked out once per distinct path.
        files: Dict[int, str] = {}
        stack = [item for item in reversed(index.list_items(found.list_number)) if item >= 0]
        pop = stack.pop
        while stack:
            call = pop()
            start = span_start[call]
            end = span_end[call]
            spent = end - start
            first = offsets[call]
            last = offsets[call + 1]
            if first != last:  # most calls make none
                children = [item for item in items[first:last] if item >= 0]
                for child in children:
                    spent -= span_end[child] - span_start[child]
                stack.extend(reversed(children))
            path_id = path_ids[call]
            file = files.get(path_id)
            if file is None:
                file = files[path_id] = index.file(call)
            yield (call, depth[call], names[name_ids[call]], file, start, end, spent if spent > 0.0 else 0.0)

    def roots(self, thread: str) -> List[int]:
        found = self.index.thread(thread)
        if found is None:
            raise KeyError(thread)
        return [item for item in self.index.list_items(found.list_number) if item >= 0]

    def children(self, call: int) -> List[int]:
        return self.index.children(call)

    def parent(self, call: int) -> Optional[int]:
        return self.index.parent_of(call)

    def name(self, call: int) -> str:
        return self.index.name(call)

    def location(self, call: int) -> str:
        return self.index.location(call)

    def thread_of(self, call: int) -> str:
        return self.index.thread_of(call).key

    def span(self, call: int) -> Tuple[float, float]:
        return self.index.span(call)

    def path(self, call: int) -> List[int]:
        """The call and its ancestors, outermost first."""
        return self.index.ancestors(call)

    def arguments(self, call: int) -> Any:
        """The decoded arguments (the locals at the call), or None."""
        record = self.store.frame(self.index.call_record[call])  # type: ignore[attr-defined]
        return decode_value(record.locals) if record is not None else None

    def outcome(self, call: int) -> Tuple[str, Any]:
        """How the call ended and with what: ("returned", the decoded return
        value), ("raised", what the return record holds), ("unfinished",
        None) or ("entered-before", the return value)."""
        status, _ = self._ending(call)
        if status == "unfinished":
            return status, None
        record = self.store.frame(self.index.ret_record[call])  # type: ignore[attr-defined]
        return status, decode_value(record.arg) if record is not None else None

    def encoded_arguments(self, call: int) -> Optional[bytes]:
        """The arguments as stored: equal bytes mean equal values."""
        record = self.store.frame(self.index.call_record[call])  # type: ignore[attr-defined]
        return bytes(record.locals) if record is not None else None

    def encoded_outcome(self, call: int) -> Tuple[str, bytes]:
        """:meth:`outcome` as stored, for a quick test of equality."""
        return self._ending(call)

    def _ending(self, call: int) -> Tuple[str, bytes]:
        status = self.index.status(call)
        if status == "unfinished":
            return status, b""
        record = self.store.frame(self.index.ret_record[call])  # type: ignore[attr-defined]
        return status, bytes(record.arg) if record is not None else b""
