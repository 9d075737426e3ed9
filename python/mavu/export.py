"""Writing traces in formats that other tools read.

* ``chrome`` / ``perfetto``: the Chrome trace-event JSON format, which
  Perfetto (ui.perfetto.dev) and ``chrome://tracing`` open. Each thread is a
  track; each call is a complete ("X") event whose args hold its arguments,
  return value, locals and source location; a plugin's call and return
  records make one slice, a lone plugin record an instant event.
* ``speedscope``: speedscope's file format, one evented profile per thread,
  for flame graphs.
* ``otlp``: OpenTelemetry spans as OTLP/JSON, one span per call, for Jaeger,
  Tempo and other OpenTelemetry backends (see :mod:`mavu.otlp`).
* ``json``: the trace document decoded (values through
  :func:`mavu.serialize.loads`), as JSON. A trace saved several times is
  merged: each thread's records in save order.

Everything is written to the stream event by event, never built as one
string, so a large trace costs memory for its model, not for its output.
"""

from __future__ import annotations

import json
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

import msgspec

from mavu.documents import RawDocument, decode_value
from mavu.model import Node, PluginEvent, TraceModel, build_model, walk
from mavu.otlp import write_otlp
from mavu.render import plugin_label, render_value, to_json
from mavu.version import __version__

__all__ = ["FORMATS", "Progress", "write", "write_chrome", "write_json", "write_speedscope"]

FORMATS = ("perfetto", "chrome", "speedscope", "otlp", "json")

SPEEDSCOPE_SCHEMA = "https://www.speedscope.app/file-format-schema.json"


class Progress:
    """A counter on stderr for exports that take a while: only on a
    terminal, only after the first half second, at most five times a
    second."""

    def __init__(self, stream: Any = None, *, delay: float = 0.5) -> None:
        self.stream = stream
        isatty = getattr(stream, "isatty", None)
        try:
            self.enabled = bool(isatty and isatty())
        except (OSError, ValueError):
            self.enabled = False
        self.started = time.monotonic()
        self.delay = delay
        self.shown_at = 0.0
        self.total = 0
        self.done = 0
        self.drawn = False

    def start(self, total: int) -> None:
        self.total = total
        self.done = 0

    def step(self, count: int = 1) -> None:
        self.done += count
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.started < self.delay or now - self.shown_at < 0.2:
            return
        self.shown_at = now
        percent = 100.0 * self.done / self.total if self.total else 100.0
        self.stream.write("\rexporting: {}/{} events ({:.0f}%)".format(self.done, self.total, percent))
        self.stream.flush()
        self.drawn = True

    def finish(self) -> None:
        if self.drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.drawn = False


def write(
    documents: Sequence[bytes],
    fmt: str,
    out: Any,
    *,
    progress: Optional[Progress] = None,
    value_width: int = 1000,
    source_roots: Sequence[str] = (),
    stopped_at: Optional[float] = None,
    title: Optional[str] = None,
) -> None:
    """Write a trace (its stored documents, in save order) as ``fmt``.
    ``source_roots``, ``stopped_at``: where to look for the recorded source
    files, when the recording stopped (see :func:`mavu.model.build_model`);
    ``title``: what the trace is (a test id, a command), for formats that
    name it."""
    progress = progress if progress is not None else Progress(None)
    try:
        if fmt in ("chrome", "perfetto"):
            write_chrome(build_model(documents, source_roots, stopped_at), out, progress=progress, value_width=value_width)
        elif fmt == "speedscope":
            write_speedscope(build_model(documents, source_roots, stopped_at), out, progress=progress)
        elif fmt == "otlp":
            write_otlp(build_model(documents, source_roots, stopped_at), out, name=title, progress=progress, value_width=value_width)
        elif fmt == "json":
            write_json(documents, out, progress=progress)
        else:
            raise ValueError("unknown export format {!r}; known: {}".format(fmt, ", ".join(FORMATS)))
    finally:
        progress.finish()


def _dump(value: Any) -> str:
    # allow_nan=False: NaN is not JSON; to_json has already replaced it.
    return json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))


# ---------------------------------------------------------------------------
# Chrome trace events


def _thread_ids(model: TraceModel) -> Dict[Any, int]:
    """A numeric tid per thread: its native id, or a made-up one."""
    tids: Dict[Any, int] = {}
    taken = {t.native_id for t in model.threads if t.native_id is not None}
    spare = 1
    for track in model.threads:
        if track.native_id is not None:
            tids[track.key] = track.native_id
        else:
            while spare in taken:
                spare += 1
            tids[track.key] = spare
            taken.add(spare)
    return tids


def _values(value: Any, width: int) -> Any:
    """Event args: a dict of names to rendered values, or one rendering."""
    if isinstance(value, dict) and "$mavu" not in value:
        return {str(name): render_value(item, width) for name, item in value.items()}
    return render_value(value, width)


def _node_event(node: Node, origin: float, tid: int, width: int) -> Dict[str, Any]:
    start, end = node.span_start, node.span_end
    args: Dict[str, Any] = {"location": node.location, "status": node.status}
    if node.frame_id is not None:
        args["frame_id"] = node.frame_id
    if node.ret is not None and node.return_line is not None:
        args["returned_at"] = "{}:{}".format(node.file, node.return_line)
    site = node.call_site
    if site is not None:
        args["call_site"] = {"frame_id": site.get("call_frame_id"), "line": site.get("line_number")}
    if node.call is not None and not node.is_body:
        args["arguments"] = _values(node.arguments(), width)
    if node.ret is not None:
        if not node.is_body:
            args["return"] = render_value(node.return_value(), width)
        args["locals"] = _values(node.final_locals(), width)
    if node.resumed:
        args["resumed"] = True
    return {
        "name": node.name,
        "cat": "call",
        "ph": "X",
        "ts": _us(start - origin),
        "dur": _us(end - start),
        "pid": 1,
        "tid": tid,
        "args": args,
    }


def _plugin_event(event: PluginEvent, origin: float, tid: int, width: int) -> Dict[str, Any]:
    start, end = event.span
    args: Dict[str, Any] = {str(k): render_value(v, width) for k, v in event.fields.items()}
    args["plugin_type"] = event.type
    if event.subtype is not None:
        args["subtype"] = event.subtype
    if event.frame_id is not None:
        args["frame_id"] = event.frame_id
    if event.node is not None and event.call_site_line is not None:
        args["call_site"] = "{}:{}".format(event.node.file, event.call_site_line)
    record: Dict[str, Any] = {
        "name": plugin_label(event)[:200],
        "cat": "plugin," + event.type,
        "ts": _us(start - origin),
        "pid": 1,
        "tid": tid,
        "args": args,
    }
    if end is None:
        record["ph"] = "i"
        record["s"] = "t"
    else:
        record["ph"] = "X"
        record["dur"] = _us(end - start)
    return record


def _us(seconds: float) -> float:
    # Three decimals: nanoseconds, the clock's resolution.
    return round(seconds * 1e6, 3)


def write_chrome(model: TraceModel, out: Any, *, progress: Optional[Progress] = None, value_width: int = 1000) -> None:
    progress = progress if progress is not None else Progress(None)
    progress.start(len(model.nodes) + len(model.plugins))
    origin = model.start if model.start is not None else 0.0
    tids = _thread_ids(model)
    other = {
        "trace_id": model.trace_id,
        "source": model.source,
        "command_line_args": model.command_line_args,
        "commit_sha": model.commit_sha,
        "mavu_version": model.version,
        "exported_by": "mavu {}".format(__version__),
        "start_time_epoch_s": origin,
    }
    out.write('{"displayTimeUnit":"ms","otherData":' + _dump(to_json(other)) + ',"traceEvents":[\n')
    first = True

    def emit(event: Dict[str, Any]) -> None:
        nonlocal first
        out.write(("" if first else ",\n") + _dump(event))
        first = False

    emit({"name": "process_name", "ph": "M", "pid": 1, "tid": 0, "args": {"name": "mavu {}".format(model.trace_id or "trace")}})
    for order, track in enumerate(model.threads):
        tid = tids[track.key]
        emit({"name": "thread_name", "ph": "M", "pid": 1, "tid": tid, "args": {"name": track.name}})
        emit({"name": "thread_sort_index", "ph": "M", "pid": 1, "tid": tid, "args": {"sort_index": order}})
    for track in model.threads:
        tid = tids[track.key]
        for item in walk(track.items):
            if isinstance(item, Node):
                emit(_node_event(item, origin, tid, value_width))
            else:
                emit(_plugin_event(item, origin, tid, value_width))
            progress.step()
    out.write("\n]}\n")


# ---------------------------------------------------------------------------
# speedscope


def write_speedscope(model: TraceModel, out: Any, *, progress: Optional[Progress] = None) -> None:
    """Evented profiles, one per thread, times in microseconds from the
    trace's first record. Plugin records are left out: a flame graph shows
    calls."""
    progress = progress if progress is not None else Progress(None)
    progress.start(len(model.nodes))
    origin = model.start if model.start is not None else 0.0
    frames: Dict[Tuple[str, str, Optional[int]], int] = {}
    frame_list: List[Dict[str, Any]] = []

    def frame_index(node: Node) -> int:
        line = node.call_line if node.call_line is not None else node.return_line
        key = (node.name, node.file, line if not node.resumed else None)
        index = frames.get(key)
        if index is None:
            index = frames[key] = len(frame_list)
            frame: Dict[str, Any] = {"name": node.name, "file": node.file}
            if key[2] is not None:
                frame["line"] = key[2]
            frame_list.append(frame)
        return index

    out.write(
        '{"$schema":' + _dump(SPEEDSCOPE_SCHEMA)
        + ',"exporter":' + _dump("mavu {}".format(__version__))
        + ',"name":' + _dump(model.trace_id or "trace")
        + ',"activeProfileIndex":0,"profiles":['
    )
    for position, track in enumerate(model.threads):
        start = _us((track.start if track.start is not None else origin) - origin)
        end = _us((track.end if track.end is not None else origin) - origin)
        out.write(("," if position else "") + "\n")
        out.write(
            '{"type":"evented","name":' + _dump(track.label)
            + ',"unit":"microseconds","startValue":' + _dump(start)
            + ',"endValue":' + _dump(end) + ',"events":['
        )
        first = True
        last_at = start
        # Depth-first: open at a node's start, close after its children.
        stack: List[Tuple[Node, bool]] = [(root, False) for root in reversed(track.roots)]
        while stack:
            node, closing = stack.pop()
            if closing:
                at = max(_us(node.span_end - origin), last_at)
                kind = "C"
            else:
                at = max(_us(node.span_start - origin), last_at)
                kind = "O"
                stack.append((node, True))
                for child in reversed(node.children):
                    stack.append((child, False))
                progress.step()
            last_at = at
            out.write(("" if first else ",") + '{"type":"' + kind + '","frame":' + str(frame_index(node)) + ',"at":' + _dump(at) + "}")
            first = False
        out.write("]}")
    out.write('\n],"shared":{"frames":[')
    for position, frame in enumerate(frame_list):
        out.write(("," if position else "") + "\n" + _dump(frame))
    out.write("\n]}}\n")


# ---------------------------------------------------------------------------
# The decoded document


def write_json(documents: Sequence[bytes], out: Any, *, progress: Optional[Progress] = None) -> None:
    """The trace document with every value decoded, as JSON. Bytes are
    ``{"$mavu": "bin", "base64": ...}``, NaN and infinities
    ``{"$mavu": "float", "repr": ...}``; thread ids are keys as text."""
    progress = progress if progress is not None else Progress(None)
    raws = [msgspec.msgpack.decode(document, type=RawDocument) for document in documents]
    total = sum(len(raw.frames_of_interest) + sum(len(v) for v in raw.frames.values()) for raw in raws)
    progress.start(total)
    last = raws[-1]
    first_head = raws[0]

    def records(lists: List[List[msgspec.Raw]]) -> None:
        out.write("[")
        first = True
        for raw_list in lists:
            for raw in raw_list:
                out.write(("" if first else ",") + "\n" + _dump(to_json(decode_value(raw), lossless=True)))
                first = False
                progress.step()
        out.write("]")

    out.write("{")
    out.write('"command_line_args":' + _dump(to_json(last.command_line_args, lossless=True)))
    out.write(',"current_commit_sha":' + _dump(to_json(last.current_commit_sha, lossless=True)))
    out.write(',"frames":{')
    thread_keys: List[Any] = []
    for raw in raws:
        for key in raw.frames:
            if key not in thread_keys:
                thread_keys.append(key)
    for position, key in enumerate(thread_keys):
        out.write(("," if position else "") + "\n" + _dump(str(key)) + ":")
        records([raw.frames.get(key, []) for raw in raws])
    out.write('},"frames_of_interest":')
    records([raw.frames_of_interest for raw in raws])
    out.write(',"main_thread_id":' + _dump(to_json(last.main_thread_id, lossless=True)))
    out.write(',"meta":' + _dump(to_json(last.meta, lossless=True)))
    # The profiler's creation time: the first save's.
    out.write(',"timestamp":' + _dump(to_json(first_head.timestamp, lossless=True)))
    out.write(',"trace_id":' + _dump(to_json(last.trace_id, lossless=True)))
    if len(documents) > 1:
        out.write(',"saves":' + str(len(documents)))
    out.write("}\n")
