"""Text for the terminal of what the analyses find: the per-function table,
one function's callers and callees, and the comparison of two runs."""

from __future__ import annotations

from typing import Any, List, Optional, Sequence, Tuple

from mavu.aggregates import CallEdge, FunctionStats, Profile
from mavu.diff import CALL, Comparison, Divergence, Side
from mavu.render import format_duration, plural
from mavu.terminal import Style

__all__ = ["comparison_text", "function_text", "table_text"]

_NAME_WIDTH = 56


def _cut(text: str, width: int) -> str:
    return text if len(text) <= width else text[: width - 1] + "…"


def _more(count: int, noun: str) -> str:
    return "… {} more {}{}".format(count, noun, "" if count == 1 else "s")


def _percent(part: float, whole: float) -> str:
    return "{:.1f}%".format(100.0 * part / whole) if whole > 0 else "-"


def _grid(rows: Sequence[Sequence[str]], right: Sequence[int], style: Style, indent: str = "") -> List[str]:
    """Rows as aligned columns; the first row is the heading."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = []
    for number, row in enumerate(rows):
        cells = [cell.rjust(widths[i]) if i in right else cell.ljust(widths[i]) for i, cell in enumerate(row)]
        line = indent + "  ".join(cells).rstrip()
        lines.append(style(line, "bold") if number == 0 else line)
    return lines


def table_text(profile: Profile, rows: Sequence[FunctionStats], style: Style, *, shown_of: Optional[int] = None) -> List[str]:
    """The per-function table: one line per function in ``rows``."""
    if not rows:
        return ["(no calls)"]
    grid: List[Tuple[str, ...]] = [("FUNCTION", "CALLS", "TOTAL", "SELF", "SELF %", "MEAN", "MAX", "FILE")]
    for stats in rows:
        grid.append(
            (
                _cut(stats.function, _NAME_WIDTH),
                str(stats.calls),
                format_duration(stats.total),
                format_duration(stats.self_time),
                _percent(stats.self_time, profile.total),
                format_duration(stats.mean),
                format_duration(stats.max),
                stats.file,
            )
        )
    lines = _grid(grid, (1, 2, 3, 4, 5, 6), style)
    hidden = (shown_of if shown_of is not None else len(profile.functions)) - len(rows)
    if hidden > 0:
        lines.append(style(_more(hidden, "function"), "dim"))
    return lines


def _edge_rows(edges: Sequence[CallEdge], other: str, heading: str, style: Style) -> List[str]:
    if not edges:
        return []
    grid: List[Tuple[str, ...]] = [("CALLS", "TOTAL", "SELF", heading)]
    for edge in edges:
        key = getattr(edge, other)
        grid.append(
            (
                str(edge.calls),
                format_duration(edge.total),
                format_duration(edge.self_time),
                "(top of the thread)" if key is None else "{}  {}".format(key[0], style(key[1], "dim")),
            )
        )
    return _grid(grid, (0, 1, 2), style, indent="  ")


def function_text(profile: Profile, stats: FunctionStats, style: Style) -> List[str]:
    """One function's figures, who called it and what it called."""
    lines = [
        "{}  {}".format(style(stats.function, "bold"), style(stats.file, "dim")),
        "  {}: total {}, self {}, mean {}, max {}".format(
            plural(stats.calls, "call"),
            format_duration(stats.total),
            format_duration(stats.self_time),
            format_duration(stats.mean),
            format_duration(stats.max),
        ),
        "",
        style("Called by", "bold"),
    ]
    callers = profile.callers(stats.key)
    lines.extend(_edge_rows(callers, "caller", "CALLER", style) or ["  (nothing recorded)"])
    lines.append("")
    lines.append(style("Calls", "bold"))
    lines.extend(_edge_rows(profile.callees(stats.key), "callee", "CALLEE", style) or ["  (no recorded calls)"])
    return lines


# ---------------------------------------------------------------------------
# Two runs


def _side_lines(label: str, side: Side, kind: str, style: Style, width: int) -> List[str]:
    path = " → ".join(side.path) if side.path else "(top of the thread)"
    if side.call is None:
        return [
            "  {}  {}".format(style(label, "bold"), style("no call here", "yellow")),
            "     under {}".format(path),
        ]
    return [
        "  {}  {}".format(style(label, "bold"), side.describe(kind, width)),
        "     at {}  {}".format(side.location, style("path: " + path, "dim")),
    ]


def _divergence_lines(divergence: Divergence, style: Style, width: int) -> List[str]:
    lines = ["{} (thread {})".format(style(divergence.summary, "red" if divergence.kind != CALL else "yellow"), divergence.thread)]
    lines.extend(_side_lines("A", divergence.a, divergence.kind, style, width))
    lines.extend(_side_lines("B", divergence.b, divergence.kind, style, width))
    return lines


def _change_line(change: Any, what: str) -> str:
    if what == "calls":
        before, after = change.calls
        return "  {}  {} → {} ({:+d})".format(change.function, before, after, after - before)
    before, after = change.totals
    factor = "×{:.1f}".format(after / before) if before > 0 and after > 0 else ("new" if before == 0 else "gone")
    return "  {}  {} → {} ({})".format(change.function, format_duration(before), format_duration(after), factor)


def comparison_text(comparison: Comparison, names: Tuple[str, str], style: Style, *, limit: int = 10, width: int = 120) -> List[str]:
    """The comparison of runs A and B (``names``: how each is called)."""
    lines = [
        "{}  {}".format(style("A", "bold"), names[0]),
        "{}  {}".format(style("B", "bold"), names[1]),
        "",
    ]
    first = comparison.first
    if first is None:
        lines.append(
            style("No difference", "green")
            + " in {} compared calls: the same calls, arguments, return values and exceptions.".format(comparison.compared)
        )
    else:
        lines.append("{} {} (thread {})".format(style("First difference:", "bold"), first.summary, first.thread))
        lines.extend(_divergence_lines(first, style, width)[1:])
        if first.changed:
            lines.append("  {} {}".format(style("differs in:", "bold"), ", ".join(first.changed)))
        counts = comparison.counts
        others = []
        if counts["only_in_a"] or counts["only_in_b"]:
            others.append("{} only in A, {} only in B".format(plural(counts["only_in_a"], "call"), plural(counts["only_in_b"], "call")))
        if counts["arguments"]:
            others.append("{} with other arguments".format(plural(counts["arguments"], "call")))
        if counts["outcome"]:
            others.append("{} with another return value or exception".format(plural(counts["outcome"], "call")))
        lines.append("")
        lines.append(style("In all:", "bold") + " " + "; ".join(others) + " ({} calls compared)".format(comparison.compared))
        differing = comparison.functions_that_differ()
        if differing:
            lines.append("")
            grid: List[Tuple[str, ...]] = [("FUNCTION", "ONLY IN A", "ONLY IN B", "ARGUMENTS", "OUTCOME")]
            for function, counts in differing[:limit]:
                grid.append(
                    (
                        _cut(function, _NAME_WIDTH),
                        str(counts["only_in_a"] or ""),
                        str(counts["only_in_b"] or ""),
                        str(counts["arguments"] or ""),
                        str(counts["outcome"] or ""),
                    )
                )
            lines.extend(_grid(grid, (1, 2, 3, 4), style, indent="  "))
            if len(differing) > limit:
                lines.append(style("  " + _more(len(differing) - limit, "function"), "dim"))
    if comparison.threads[0] != comparison.threads[1]:
        lines.append("")
        lines.append("Threads: {} in A, {} in B".format(comparison.threads[0], comparison.threads[1]))
    for title, changes, what in (
        ("Called more or less often:", comparison.call_counts, "calls"),
        ("Slower:", comparison.slower, "time"),
        ("Faster:", comparison.faster, "time"),
    ):
        if changes:
            lines.append("")
            lines.append(style(title, "bold"))
            lines.extend(_change_line(change, what) for change in changes[:limit])
            if len(changes) > limit:
                lines.append(style("  " + _more(len(changes) - limit, "function"), "dim"))
    lines.append("")
    lines.append(
        style(
            "Time: {} in A, {} in B (times never count as a difference)".format(
                format_duration(comparison.durations[0]), format_duration(comparison.durations[1])
            ),
            "dim",
        )
    )
    return lines
