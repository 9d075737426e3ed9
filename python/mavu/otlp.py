"""A trace as OpenTelemetry spans, in the OTLP/JSON encoding that collectors
and backends (Jaeger, Tempo, an OpenTelemetry Collector's ``otlpjson``
input) read: one ``ExportTraceServiceRequest`` whose spans are the recorded
calls.

* One span per recorded call, nested as recorded, under one root span for
  the trace (named after the test, the request or the command). Its
  attributes follow OpenTelemetry's conventions where they have a name
  (``code.function``, ``code.filepath``, ``code.lineno``, ``thread.id``,
  ``thread.name``); the arguments, return value and the locals at return
  are ``mavu.arg.<name>``, ``mavu.return`` and ``mavu.local.<name>``,
  rendered as the viewer shows them (redacted as they were stored).
* A call that an exception left has an error status and an ``exception``
  event (``exception.type``, ``exception.message``).
* Plugin records (SQL queries, log lines, requests) are span events of the
  call they happened in, their fields as attributes.

The trace id is the mavu trace id's 128 bits; span ids count the calls.
Both are lowercase hex, as OTLP/JSON has them; 64-bit numbers are decimal
strings. Written to the stream a span at a time.
"""

from __future__ import annotations

import json
from typing import Any, Dict, Iterator, List, Optional, Sequence

from mavu.model import Node, PluginEvent, TraceModel, walk
from mavu.render import plugin_label, render_value
from mavu.version import __version__

__all__ = ["otlp_trace_id", "write_otlp"]

# SpanKind and StatusCode of the OTLP protocol.
SPAN_KIND_INTERNAL = 1
STATUS_CODE_ERROR = 2

_CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
_ROOT_SPAN = 1


def otlp_trace_id(trace_id: Optional[str]) -> str:
    """The 32 hex digits of a mavu trace id (``trc_`` and a 26-character
    ULID: 128 bits); a trace id of another form is hashed to 128 bits."""
    body = (trace_id or "").split("_", 1)[-1].upper()
    if len(body) == 26 and all(c in _CROCKFORD for c in body):
        value = 0
        for c in body:
            value = value * 32 + _CROCKFORD.index(c)
        if 0 < value < 1 << 128:
            return "{:032x}".format(value)
    import hashlib

    return hashlib.blake2b((trace_id or "").encode("utf-8"), digest_size=16).hexdigest()


def _span_id(number: int) -> str:
    return "{:016x}".format(number)


def _nanos(seconds: float) -> str:
    return str(int(round(seconds * 1e9)))


def _value(value: Any) -> Dict[str, Any]:
    if isinstance(value, bool):
        return {"boolValue": value}
    if isinstance(value, int) and -(1 << 63) <= value < 1 << 63:
        return {"intValue": str(value)}
    if isinstance(value, float) and value == value and value not in (float("inf"), float("-inf")):
        return {"doubleValue": value}
    return {"stringValue": value if isinstance(value, str) else str(value)}


def _attribute(key: str, value: Any) -> Dict[str, Any]:
    return {"key": key, "value": _value(value)}


def _recorded(key: str, value: Any, width: int) -> Dict[str, Any]:
    """A recorded value as an attribute: numbers, booleans and text as
    themselves (text cut at ``width``), anything else as the viewer shows it."""
    if isinstance(value, str):
        return _attribute(key, value if len(value) <= width else value[:width] + "…")
    if value is None or isinstance(value, (bool, int, float)):
        return _attribute(key, value if value is not None else "None")
    return _attribute(key, render_value(value, width))


def _named_values(prefix: str, values: Any, width: int) -> List[Dict[str, Any]]:
    if isinstance(values, dict) and "$mavu" not in values:
        return [_recorded(prefix + str(name), item, width) for name, item in values.items()]
    if values is None:
        return []
    return [_recorded(prefix.rstrip("."), values, width)]


def _trace_name(model: TraceModel, name: Optional[str]) -> str:
    if name:
        return name
    args = model.command_line_args
    if args:
        return " ".join(args)
    return "mavu trace {}".format(model.trace_id or "")


class _SpanWriter:
    def __init__(self, model: TraceModel, out: Any, width: int) -> None:
        self.model = model
        self.out = out
        self.width = width
        self.trace_id = otlp_trace_id(model.trace_id)
        self.first = True
        # Plugin events go to the span of the call they happened in.
        self.events: Dict[int, List[PluginEvent]] = {}

    def emit(self, span: Dict[str, Any]) -> None:
        self.out.write(("" if self.first else ",\n") + json.dumps(span, ensure_ascii=False, allow_nan=False, separators=(",", ":")))
        self.first = False

    def plugin_event(self, event: PluginEvent) -> Dict[str, Any]:
        start, end = event.span
        attributes = [_attribute("mavu.plugin", event.type)]
        if event.subtype is not None:
            attributes.append(_attribute("mavu.subtype", event.subtype))
        attributes += [_recorded("mavu." + str(key), value, self.width) for key, value in event.fields.items()]
        if end is not None:
            attributes.append(_attribute("mavu.duration_s", end - start))
        return {"timeUnixNano": _nanos(start), "name": plugin_label(event)[:200], "attributes": attributes}

    def call_span(self, node: Node, thread_attributes: List[Dict[str, Any]]) -> Dict[str, Any]:
        attributes = [
            _attribute("code.function", node.co_name),
            _attribute("code.namespace", node.qualname or node.name),
            _attribute("code.filepath", node.file),
        ]
        if node.call_line is not None or node.return_line is not None:
            attributes.append(_attribute("code.lineno", node.call_line if node.call_line is not None else node.return_line))
        attributes += thread_attributes
        attributes.append(_attribute("mavu.status", node.status))
        if node.frame_id is not None:
            attributes.append(_attribute("mavu.frame_id", node.frame_id))
        if node.call is not None and not node.is_body:
            attributes += _named_values("mavu.arg.", node.arguments(), self.width)
        status = node.status
        events: List[Dict[str, Any]] = []
        span_status: Dict[str, Any] = {}
        if node.ret is not None:
            if status == "returned" and not node.is_body:
                attributes.append(_recorded("mavu.return", node.return_value(), self.width))
            if not node.is_module:
                attributes += _named_values("mavu.local.", node.final_locals(), self.width)
        if status == "raised":
            raised = node.raised or {}
            span_status = {"code": STATUS_CODE_ERROR, "message": node.raised_text or "raised"}
            exception = [_attribute("exception.type", raised.get("type") if isinstance(raised.get("type"), str) else "unknown")]
            if node.raised_text:
                exception.append(_attribute("exception.message", node.raised_text))
            events.append({"timeUnixNano": _nanos(node.span_end), "name": "exception", "attributes": exception})
        elif status in ("thrown", "closed"):
            attributes.append(_attribute("mavu.left_by", node.raised_text or status))
        for event in self.events.pop(node.index, ()):
            events.append(self.plugin_event(event))
        parent = node.parent
        span: Dict[str, Any] = {
            "traceId": self.trace_id,
            "spanId": _span_id(node.index + 2),
            "parentSpanId": _span_id(parent.index + 2 if parent is not None else _ROOT_SPAN),
            "name": node.name,
            "kind": SPAN_KIND_INTERNAL,
            "startTimeUnixNano": _nanos(node.span_start),
            "endTimeUnixNano": _nanos(node.span_end),
            "attributes": attributes,
        }
        if events:
            events.sort(key=lambda e: int(e["timeUnixNano"]))
            span["events"] = events
        if span_status:
            span["status"] = span_status
        return span

    def spans(self) -> Iterator[Dict[str, Any]]:
        loose: List[PluginEvent] = []
        for event in self.model.plugins:
            if event.node is not None:
                self.events.setdefault(event.node.index, []).append(event)
            else:
                loose.append(event)
        for track in self.model.threads:
            thread_attributes = [_attribute("thread.name", track.name)]
            if track.native_id is not None:
                thread_attributes.append(_attribute("thread.id", track.native_id))
            for item in walk(track.items):
                if isinstance(item, Node):
                    yield self.call_span(item, thread_attributes)
        self.loose = loose


def write_otlp(
    model: TraceModel,
    out: Any,
    *,
    name: Optional[str] = None,
    resource: Sequence[Any] = (),
    progress: Any = None,
    value_width: int = 1000,
) -> None:
    """Write ``model`` as one OTLP/JSON ``ExportTraceServiceRequest``.
    ``name``: the root span's name (default: the command line);
    ``resource``: extra (key, value) resource attributes."""
    if progress is not None:
        progress.start(len(model.nodes))
    writer = _SpanWriter(model, out, value_width)
    start = model.start if model.start is not None else 0.0
    end = max(model.end if model.end is not None else start, model.stopped_at or start)
    resource_attributes = [
        _attribute("service.name", "mavu"),
        _attribute("telemetry.sdk.name", "mavu"),
        _attribute("telemetry.sdk.language", "python"),
        _attribute("telemetry.sdk.version", __version__),
    ]
    if model.command_line_args:
        resource_attributes.append({
            "key": "process.command_args",
            "value": {"arrayValue": {"values": [{"stringValue": arg} for arg in model.command_line_args]}},
        })
    resource_attributes += [_attribute(str(key), value) for key, value in resource]
    head = {"resource": {"attributes": resource_attributes}, "scope": {"name": "mavu", "version": __version__}}
    out.write('{"resourceSpans":[{"resource":' + json.dumps(head["resource"], ensure_ascii=False, separators=(",", ":")))
    out.write(',"scopeSpans":[{"scope":' + json.dumps(head["scope"], separators=(",", ":")) + ',"spans":[\n')
    for span in writer.spans():
        writer.emit(span)
        if progress is not None:
            progress.step()
    root_attributes = [_attribute("mavu.trace_id", model.trace_id or ""), _attribute("mavu.source", model.source or "")]
    if model.commit_sha:
        root_attributes.append(_attribute("vcs.ref.head.revision", model.commit_sha))
    root: Dict[str, Any] = {
        "traceId": writer.trace_id,
        "spanId": _span_id(_ROOT_SPAN),
        "name": _trace_name(model, name),
        "kind": SPAN_KIND_INTERNAL,
        "startTimeUnixNano": _nanos(start),
        "endTimeUnixNano": _nanos(end),
        "attributes": root_attributes,
    }
    if writer.loose:
        root["events"] = [writer.plugin_event(event) for event in writer.loose]
    writer.emit(root)
    out.write("\n]}]}]}\n")
