"""Text for what the model holds: decoded values as short Python-like
text, plugin events as one line, durations, times and sizes. Every display
(the terminal tree, the exports, the web viewer) renders through here."""

from __future__ import annotations

import base64
import datetime
import math
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Optional, Tuple

if TYPE_CHECKING:
    from mavu.model import PluginEvent

__all__ = [
    "cap_text",
    "format_duration",
    "format_iso_time",
    "format_size",
    "format_time",
    "plural",
    "plugin_label",
    "plugin_main_text",
    "render_arguments",
    "render_value",
    "request_text",
    "to_json",
]


# ---------------------------------------------------------------------------
# Plugin events

# Which field names a plugin record's main text: the query, the URL, ...
_MAIN_TEXT_KEYS = ("sql", "query", "statement", "url", "path", "route", "method", "command", "test_id", "message", "name")


def _plain(value: Any) -> str:
    return value if isinstance(value, str) else render_value(value, 200)


def request_text(fields: Dict[str, Any]) -> Optional[str]:
    """``GET /items/?q=1`` for the fields of a request (a method and a
    path, and the query string if there is one), else None."""
    method, path = fields.get("method"), fields.get("path")
    if not isinstance(method, str) or not isinstance(path, str):
        return None
    query = fields.get("query")
    if isinstance(query, str) and query:
        return "{} {}?{}".format(method, path, query)
    return "{} {}".format(method, path)


def plugin_main_text(fields: Dict[str, Any]) -> Optional[str]:
    """The text that identifies what a plugin event is about (for grouping
    and for spotting repeated queries), or None."""
    if not isinstance(fields.get("sql"), str):
        request = request_text(fields)
        if request is not None:
            return request
    for key in _MAIN_TEXT_KEYS:
        value = fields.get(key)
        if value is not None:
            text = _plain(value)
            if key == "method" and isinstance(fields.get("url"), str):
                continue
            return text
    return None


def plugin_label(event: "PluginEvent") -> str:
    """A one-line description of a plugin event: its type and main text."""
    fields = event.fields
    kind = event.type if not event.subtype else "{}/{}".format(event.type, event.subtype)
    if event.type == "log":
        text = "{} {}: {}".format(fields.get("level", "?"), fields.get("logger", "?"), _plain(fields.get("message", "")))
        return "{} {}".format(kind, text)
    main = plugin_main_text(fields)
    label = "{} {}".format(kind, main) if main is not None else kind
    outcome = fields.get("outcome")
    if isinstance(outcome, str):
        label += " [{}]".format(outcome)
    status = fields.get("status")
    if isinstance(status, int) and not isinstance(status, bool) and request_text(fields) is not None:
        label += " [{}]".format(status)
    return label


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


def _add_left_out(truncated: Dict[str, Any], writer: _Writer) -> None:
    inner = truncated.get("value")
    if truncated.get("reason") == "items":
        unit = "items" if isinstance(inner, str) else "more"
    else:
        unit = "chars" if isinstance(inner, str) else "bytes" if isinstance(inner, bytes) else "more"
    writer.add("…(+{} {})".format(truncated.get("more"), unit))


def _render_marker(kind: str, value: Dict[str, Any], writer: _Writer, limit: int) -> None:
    type_name = _short_type(value.get("type"))
    if kind == "truncated":
        inner = value.get("value")
        _render(inner, writer, limit)
        _add_left_out(value, writer)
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
        cut = isinstance(text, dict) and text.get("$mavu") == "truncated" and isinstance(text.get("value"), str)
        # A repr is shown as the text it is, also when it was cut.
        shown = text.get("value") if cut else text
        if isinstance(shown, str):
            writer.add(shown[: limit + 1])
            if cut:
                _add_left_out(text, writer)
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
        attributes = value.get("attributes")
        if isinstance(attributes, dict) and attributes and "$mavu" not in attributes:
            writer.add(", ")
            _render_pairs(attributes.items(), writer, limit, keyword=True)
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
            return {"$mavu": "bin", "base64": base64.b64encode(bytes(value)).decode("ascii")}
        return {"$mavu": "bin", "repr": repr(bytes(value)), "length": len(value)}
    if isinstance(value, (list, tuple)):
        return [to_json(item, lossless=lossless) for item in value]
    if isinstance(value, dict):
        return {(key if isinstance(key, str) else str(key)): to_json(item, lossless=lossless) for key, item in value.items()}
    return repr(value)


# ---------------------------------------------------------------------------
# Durations, times and sizes


def plural(count: int, noun: str) -> str:
    """``1 call``, ``2 calls``."""
    return "{} {}{}".format(count, noun, "" if count == 1 else "s")


def threads_text(threads: int, tasks: int) -> str:
    """``2 threads``, or ``1 thread and 10 tasks`` when asyncio tasks or
    greenlets were recorded as call stacks of their own."""
    text = plural(threads, "thread")
    return "{} and {}".format(text, plural(tasks, "task")) if tasks else text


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


def format_iso_time(stamp: Optional[float]) -> Optional[str]:
    """A time as ISO 8601 in local time, to the second."""
    if stamp is None:
        return None
    return datetime.datetime.fromtimestamp(stamp).astimezone().isoformat(timespec="seconds")


def format_size(size: int) -> str:
    value = float(size)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if value < 1024 or unit == "GiB":
            return "{:.0f} {}".format(value, unit) if unit == "B" else "{:.1f} {}".format(value, unit)
        value /= 1024
    return str(size)


def cap_text(cap: Dict[str, Any], start: Optional[float]) -> str:
    """The line that says a trace's recording was stopped by its size cap,
    from the recorder's "trace_capped" record."""
    at = cap.get("timestamp")
    when = ""
    if isinstance(at, (int, float)) and start is not None:
        when = " at +" + format_duration(max(at - start, 0.0))
    limit = cap.get("max_trace_bytes")
    size = " of " + format_size(limit) if isinstance(limit, int) else ""
    return (
        "recording stopped{}: the trace reached its size cap{} (max_trace_bytes); "
        "calls still open then are marked (recording stopped)".format(when, size)
    )
