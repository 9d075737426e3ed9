"""The terminal: colours, a writer that never fails on an encoding, and
the call tree that ``mavu traces show`` prints."""

from __future__ import annotations

import os
from typing import Any, List, Optional, Tuple, Union

from mavu.documents import is_task_stack
from mavu.model import Node, PluginEvent, ThreadTrack, TraceModel
from mavu.render import cap_text, format_duration, format_time, plural, plugin_label, render_arguments, render_value, threads_text

__all__ = ["SafeWriter", "Style", "TreePrinter", "use_colour"]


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
        contents = model.contents
        self.write(
            "{} {}".format(s("trace", "bold"), s(model.trace_id or "?", "bold", "cyan"))
        )
        facts = [
            "source {}".format(model.source or "?"),
            "command {}".format(" ".join(model.command_line_args) or "?"),
            "started {}".format(format_time(model.start if model.start is not None else model.timestamp)),
            plural(contents.calls, "call"),
            plural(contents.plugin_events, "plugin event"),
            threads_text(contents.thread_count, contents.task_count),
            format_duration(contents.duration),
        ]
        if model.commit_sha:
            facts.append("commit {}".format(model.commit_sha[:12]))
        if model.documents > 1:
            facts.append("{} saves".format(model.documents))
        self.write(s(" · ".join(facts), "dim"))
        cap = model.cap
        if cap is not None:
            self.write(s(cap_text(cap, model.start), "yellow"))

    def thread(self, track: ThreadTrack) -> None:
        s = self.style
        self.write("")
        self.write(
            "{}  {}".format(
                s(("task " if is_task_stack(track.name, track.native_id) else "thread ") + track.label, "bold", "blue"),
                s("{}, {}".format(plural(track.calls, "call"), format_duration(track.duration)), "dim"),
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
        if node.is_class_body:
            parts = [s("class ", "dim"), s(node.name, "bold")]
        elif node.is_module:
            pass
        elif node.call is not None:
            parts.append("(" + render_arguments(node.arguments(), self.value_width) + ")")
        else:
            parts.append("(?)")
        if node.resumed:
            parts.append(s(" (resumed)", "dim"))
        status = node.status
        if status == "raised":
            statement = node.raised_text
            detail = ": " + statement if statement else ""
            parts.append(" " + s("{} raised{}".format(self.cross, detail), "red"))
        elif status == "returned" and not node.is_body:
            parts.append(" {} {}".format(self.arrow, s(render_value(node.return_value(), self.value_width), "green")))
        elif status == "unfinished":
            stopped = self.model is not None and self.model.cap is not None
            parts.append(" " + s("(recording stopped)" if stopped else "(did not return)", "yellow"))
        elif status == "entered-before":
            parts.append(" {} {} {}".format(self.arrow, s(render_value(node.return_value(), self.value_width), "green"), s("(called before recording began)", "dim")))
        duration = node.duration
        timing = format_duration(duration) if duration is not None else "?"
        if status == "unfinished" and node.start is not None:
            # It ran at least until its span's end: its parent's, or when
            # the recording stopped.
            lower = format_duration(max(node.span_end - node.start, 0.0))
            timing = ("≥ " if self.arrow == "→" else ">= ") + lower
        parts.append("  " + s(timing, "yellow"))
        parts.append("  " + s(node.location, "dim"))
        return "".join(parts)

    def _plugin_line(self, event: PluginEvent) -> str:
        s = self.style
        text = "[{}]".format(plugin_label(event))
        if len(text) > self.value_width * 3:
            text = text[: self.value_width * 3 - 1] + self.ellipsis
        line = s(text, "magenta")
        if event.duration is not None:
            line += "  " + s(format_duration(event.duration), "yellow")
        site = event.call_site_line
        if site is not None and event.node is not None:
            line += "  " + s("{}:{}".format(event.node.file, site), "dim")
        return line
