"""Two runs of the same program or test, side by side: where they part
ways first, and what else differs.

The runs are walked together, thread by thread (the main threads, then the
others in the order they started), call by call in the order things
happened: a call's function and arguments when it began, then the calls it
made, then how it ended (its return value, or the exception that left it).
Where the calls made under one call differ (another function, a call more
or less), the two sequences are lined up by function name and the walk goes
on with the calls that line up, so that one extra call does not make
everything after it differ.

Values that differ from run to run whatever the program does are not
compared: object ids and addresses (``0x7f...`` in texts, the ids of
objects stored in the short form), ``datetime`` values, trace ids, and the
records' own times, frame ids and thread ids. Times are compared per
function, as a summary; they never make two runs differ.
"""

from __future__ import annotations

import difflib
import re
from typing import Any, Dict, List, Optional, Sequence, Tuple

from mavu.aggregates import FunctionStats, Profile, aggregate
from mavu.calls import CallSource
from mavu.render import render_arguments, render_value, to_json

__all__ = [
    "CALL",
    "ARGUMENTS",
    "OUTCOME",
    "Change",
    "Comparison",
    "Divergence",
    "comparable",
    "compare",
]

#: Kinds of divergence.
CALL = "call"  # another function called, or a call on one side only
ARGUMENTS = "arguments"
OUTCOME = "outcome"  # another return value, or an exception instead

#: How far a function's time must move to be reported: by this factor ...
SLOWER_FACTOR = 1.5
#: ... and by at least this share of the longer run's time ...
SLOWER_SHARE = 0.05
#: ... and by at least this many seconds.
SLOWER_FLOOR = 1e-3

# Process-specific pieces of text: addresses and trace ids.
_ADDRESS = re.compile(r"0x[0-9a-fA-F]{4,}")
_TRACE_ID = re.compile(r"trc_[0-9A-Za-z]{26}")
_MASK = "…"
# Types whose value is the moment it was taken.
_MOMENT_TYPES = ("datetime.datetime", "datetime")


def comparable(value: Any) -> Any:
    """A decoded value with what differs between runs anyway masked, fit to
    compare with ``==``."""
    if isinstance(value, str):
        if "0x" in value:
            value = _ADDRESS.sub("0x" + _MASK, value)
        if "trc_" in value:
            value = _TRACE_ID.sub("trc_" + _MASK, value)
        return value
    if isinstance(value, float):
        return "nan" if value != value else value
    if isinstance(value, list):
        return [comparable(item) for item in value]
    if isinstance(value, dict):
        kind = value.get("$mavu")
        if kind == "objref":
            return {"$mavu": "objref", "type": value.get("type")}
        if kind == "text" and value.get("type") in _MOMENT_TYPES:
            return {"$mavu": "text", "type": value.get("type")}
        return {key: comparable(item) for key, item in value.items()}
    return value


class Side:
    """One run's side of a divergence: the call (None where this run made
    no call there) and where it was."""

    def __init__(self, source: CallSource, call: Optional[int], parent: Optional[int]) -> None:
        self.call = call
        self.function = source.name(call) if call is not None else None
        self.location = source.location(call) if call is not None else None
        anchor = call if call is not None else parent
        self.path = [source.name(step) for step in source.path(anchor)] if anchor is not None else []
        self.arguments = source.arguments(call) if call is not None else None
        self.status, self.value = source.outcome(call) if call is not None else (None, None)

    def as_json(self) -> Dict[str, Any]:
        return {
            "call": self.call,
            "function": self.function,
            "location": self.location,
            "path": self.path,
            "arguments": to_json(self.arguments),
            "status": self.status,
            "value": to_json(self.value),
            # As the command line shows them.
            "shown_arguments": render_arguments(self.arguments, 200) if self.call is not None else None,
            "shown_outcome": self.outcome_text() if self.call is not None else None,
        }

    def describe(self, kind: str, width: int = 200) -> str:
        """One line: the call, and what it differs in."""
        if self.call is None:
            return "no call here"
        text = "{}({})".format(self.function, render_arguments(self.arguments, width))
        if kind == OUTCOME or kind == CALL:
            text += " " + self.outcome_text(width)
        return text

    def outcome_text(self, width: int = 200) -> str:
        """How the call ended: "returned 4", "raised ...", "did not
        return"."""
        if self.status == "returned" or self.status == "entered-before":
            return "returned {}".format(render_value(self.value, width))
        if self.status == "unfinished":
            return "did not return"
        return "{}{}".format(self.status, "" if self.value is None else " " + render_value(self.value, width))


class Divergence:
    """A place where the two runs part ways."""

    def __init__(self, kind: str, thread: str, a: Side, b: Side, at: float = 0.0) -> None:
        self.kind = kind
        self.thread = thread
        self.a = a
        self.b = b
        #: When it happened, in seconds from the start of its run (A's,
        #: where A made the call): the threads' divergences are put in this
        #: order.
        self.at = at

    @property
    def function(self) -> str:
        return (self.a.function if self.a.call is not None else self.b.function) or "?"

    @property
    def changed(self) -> List[str]:
        """For other arguments: the names of those that differ."""
        a, b = self.a.arguments, self.b.arguments
        if self.kind != ARGUMENTS or not isinstance(a, dict) or not isinstance(b, dict):
            return []
        names = list(a) + [name for name in b if name not in a]
        return [name for name in names if name not in a or name not in b or comparable(a[name]) != comparable(b[name])]

    @property
    def summary(self) -> str:
        if self.kind == CALL:
            if self.a.call is None or self.b.call is None:
                present = self.a if self.a.call is not None else self.b
                return "a call of {} in only one run".format(present.function)
            return "{} called instead of {}".format(self.b.function, self.a.function)
        if self.kind == ARGUMENTS:
            return "other arguments to {}".format(self.a.function)
        if self.a.status != self.b.status:
            return "{} {} in one run, {} in the other".format(self.a.function, self.a.status, self.b.status)
        return "another {} by {}".format("return value" if self.a.status == "returned" else "outcome", self.a.function)

    def as_json(self) -> Dict[str, Any]:
        return {
            "kind": self.kind,
            "summary": self.summary,
            "thread": self.thread,
            "at": self.at,
            "changed": self.changed,
            "a": self.a.as_json(),
            "b": self.b.as_json(),
        }


class Change:
    """One function's figures in both runs (None where a run never called
    it)."""

    def __init__(self, function: str, file: str, a: Optional[FunctionStats], b: Optional[FunctionStats]) -> None:
        self.function = function
        self.file = file
        self.a = a
        self.b = b

    @property
    def calls(self) -> Tuple[int, int]:
        return (self.a.calls if self.a else 0, self.b.calls if self.b else 0)

    @property
    def totals(self) -> Tuple[float, float]:
        return (self.a.total if self.a else 0.0, self.b.total if self.b else 0.0)

    def as_json(self) -> Dict[str, Any]:
        (calls_a, calls_b), (total_a, total_b) = self.calls, self.totals
        return {
            "function": self.function,
            "file": self.file,
            "calls": [calls_a, calls_b],
            "total": [total_a, total_b],
            "self": [self.a.self_time if self.a else 0.0, self.b.self_time if self.b else 0.0],
        }


class Comparison:
    """The outcome of comparing run A with run B."""

    def __init__(self) -> None:
        #: Every divergence found, in the order the walk met them; the first
        #: is where the runs part ways.
        self.divergences: List[Divergence] = []
        self.counts: Dict[str, int] = {"only_in_a": 0, "only_in_b": 0, ARGUMENTS: 0, OUTCOME: 0}
        #: The same counts per function, for the calls that differ.
        self.by_function: Dict[str, Dict[str, int]] = {}
        self.compared = 0
        #: Functions called a different number of times.
        self.call_counts: List[Change] = []
        #: Functions whose total time moved by a meaningful margin.
        self.slower: List[Change] = []
        self.faster: List[Change] = []
        self.threads = (0, 0)
        self.durations = (0.0, 0.0)

    @property
    def differ(self) -> bool:
        return bool(self.divergences)

    @property
    def first(self) -> Optional[Divergence]:
        return self.divergences[0] if self.divergences else None

    def count(self, function: str, kind: str, number: int = 1) -> None:
        self.counts[kind] += number
        counts = self.by_function.get(function)
        if counts is None:
            counts = self.by_function[function] = {"only_in_a": 0, "only_in_b": 0, ARGUMENTS: 0, OUTCOME: 0}
        counts[kind] += number

    def functions_that_differ(self) -> List[Tuple[str, Dict[str, int]]]:
        """(function, its counts), most differing calls first."""
        return sorted(self.by_function.items(), key=lambda item: (-sum(item[1].values()), item[0]))

    def as_json(self, limit: int = 50) -> Dict[str, Any]:
        return {
            "differ": self.differ,
            "first": self.first.as_json() if self.first else None,
            "compared_calls": self.compared,
            "counts": dict(self.counts),
            "by_function": [dict(counts, function=name) for name, counts in self.functions_that_differ()[:limit]],
            "threads": list(self.threads),
            "durations": list(self.durations),
            "call_counts": [change.as_json() for change in self.call_counts[:limit]],
            "slower": [change.as_json() for change in self.slower[:limit]],
            "faster": [change.as_json() for change in self.faster[:limit]],
        }


class _Walk:
    """The side-by-side walk of two runs."""

    def __init__(self, a: CallSource, b: CallSource, comparison: Comparison, keep: int) -> None:
        self.a = a
        self.b = b
        self.comparison = comparison
        self.keep = keep
        #: The divergences of the thread being walked.
        self.found: List[Divergence] = []
        self.a_origin = _origin(a)
        self.b_origin = _origin(b)

    def note(self, kind: str, thread: str, a_call: Optional[int], b_call: Optional[int], a_parent: Optional[int] = None, b_parent: Optional[int] = None) -> None:
        found = self.found
        if len(found) >= self.keep:
            return
        if a_call is not None:
            at = self.a.span(a_call)[1 if kind == OUTCOME else 0] - self.a_origin
        elif b_call is not None:
            at = self.b.span(b_call)[0] - self.b_origin
        else:
            at = 0.0
        found.append(Divergence(kind, thread, Side(self.a, a_call, a_parent), Side(self.b, b_call, b_parent), at))

    def count_subtrees(self, source: CallSource, calls: Sequence[int], kind: str) -> None:
        stack = list(calls)
        while stack:
            call = stack.pop()
            self.comparison.count(source.name(call), kind)
            stack.extend(source.children(call))

    def same_arguments(self, a_call: int, b_call: int) -> bool:
        if self.a.encoded_arguments(a_call) == self.b.encoded_arguments(b_call):
            return True
        return comparable(self.a.arguments(a_call)) == comparable(self.b.arguments(b_call))

    def same_outcome(self, a_call: int, b_call: int) -> bool:
        if self.a.encoded_outcome(a_call) == self.b.encoded_outcome(b_call):
            return True
        a_status, a_value = self.a.outcome(a_call)
        b_status, b_value = self.b.outcome(b_call)
        return a_status == b_status and comparable(a_value) == comparable(b_value)

    def run(self, thread: str, a_calls: Sequence[int], b_calls: Sequence[int]) -> None:
        """Compare two threads' calls depth first, in the order things
        happened, without recursing in Python (call trees can be deep)."""
        # Work items, the next one last:
        #   ("pair", a, b): two calls that line up: their start;
        #   ("end", a, b): their ends, once the calls under them are done;
        #   ("gap", a_calls, b_calls, a_parent, b_parent): calls that do not
        #   line up.
        self.found = []
        work: List[Tuple[Any, ...]] = list(reversed(self.line_up(a_calls, b_calls, None, None)))
        comparison = self.comparison
        while work:
            item = work.pop()
            kind = item[0]
            if kind == "pair":
                _, a_call, b_call = item
                comparison.compared += 1
                if not self.same_arguments(a_call, b_call):
                    comparison.count(self.a.name(a_call), ARGUMENTS)
                    self.note(ARGUMENTS, thread, a_call, b_call)
                work.append(("end", a_call, b_call))
                work.extend(reversed(self.line_up(self.a.children(a_call), self.b.children(b_call), a_call, b_call)))
            elif kind == "end":
                _, a_call, b_call = item
                if not self.same_outcome(a_call, b_call):
                    comparison.count(self.a.name(a_call), OUTCOME)
                    self.note(OUTCOME, thread, a_call, b_call)
            else:
                _, a_gap, b_gap, a_up, b_up = item
                self.count_subtrees(self.a, a_gap, "only_in_a")
                self.count_subtrees(self.b, b_gap, "only_in_b")
                self.note(CALL, thread, a_gap[0] if a_gap else None, b_gap[0] if b_gap else None, a_up, b_up)
        comparison.divergences.extend(self.found)

    def line_up(self, a_list: Sequence[int], b_list: Sequence[int], a_up: Optional[int], b_up: Optional[int]) -> List[Tuple[Any, ...]]:
        """The work for two sequences of calls, in order: pairs where the
        calls line up, gaps where they do not.

        Calls line up by function and stored arguments first (so that a
        loop that ran once less loses the right iteration), then, among
        what is left, by function alone (the same call with other
        arguments)."""
        a_names = [self.a.name(call) for call in a_list]
        b_names = [self.b.name(call) for call in b_list]
        if a_names == b_names:
            return [("pair", a_call, b_call) for a_call, b_call in zip(a_list, b_list)]
        a_keys = [(name, self.a.encoded_arguments(call)) for name, call in zip(a_names, a_list)]
        b_keys = [(name, self.b.encoded_arguments(call)) for name, call in zip(b_names, b_list)]
        out: List[Tuple[Any, ...]] = []
        for tag, a_low, a_high, b_low, b_high in _opcodes(a_keys, b_keys):
            if tag == "equal":
                out.extend(("pair", a_list[i], b_list[j]) for i, j in zip(range(a_low, a_high), range(b_low, b_high)))
                continue
            for inner, a_from, a_to, b_from, b_to in _opcodes(a_names[a_low:a_high], b_names[b_low:b_high]):
                a_part = a_list[a_low + a_from : a_low + a_to]
                b_part = b_list[b_low + b_from : b_low + b_to]
                if inner == "equal":
                    out.extend(("pair", a_call, b_call) for a_call, b_call in zip(a_part, b_part))
                else:
                    out.append(("gap", list(a_part), list(b_part), a_up, b_up))
        return out


#: Past this many pairs of calls to weigh, the calls between the common
#: start and end of two sequences are taken as differing whole, rather than
#: lined up (which can cost that many steps).
MAX_MATCHING = 10 ** 8


def _opcodes(a: Sequence[Any], b: Sequence[Any]) -> List[Tuple[str, int, int, int, int]]:
    """How ``b`` differs from ``a``, as difflib's opcodes."""
    # Runs mostly differ in a few places: what they share at the start and
    # the end is found in one pass, and only the rest is lined up.
    head = 0
    limit = min(len(a), len(b))
    while head < limit and a[head] == b[head]:
        head += 1
    tail = 0
    while tail < limit - head and a[len(a) - 1 - tail] == b[len(b) - 1 - tail]:
        tail += 1
    a_mid, b_mid = a[head : len(a) - tail], b[head : len(b) - tail]
    out: List[Tuple[str, int, int, int, int]] = []
    if head:
        out.append(("equal", 0, head, 0, head))
    if a_mid and b_mid and len(a_mid) * len(b_mid) <= MAX_MATCHING:
        for tag, a_low, a_high, b_low, b_high in difflib.SequenceMatcher(None, a_mid, b_mid, autojunk=False).get_opcodes():
            out.append((tag, a_low + head, a_high + head, b_low + head, b_high + head))
    elif a_mid or b_mid:
        out.append(("replace", head, len(a) - tail, head, len(b) - tail))
    if tail:
        out.append(("equal", len(a) - tail, len(a), len(b) - tail, len(b)))
    return out


def _origin(source: CallSource) -> float:
    """When the run's first recorded call began."""
    starts = [source.span(calls[0])[0] for calls in (source.roots(thread.key) for thread in source.threads()) if calls]
    return min(starts) if starts else 0.0


def _paired_threads(a: CallSource, b: CallSource) -> List[Tuple[Optional[Any], Optional[Any]]]:
    """The threads of both runs, paired: main with main, then the others in
    the order they started; a run with more threads pairs the rest with
    None."""
    a_threads = sorted(a.threads(), key=lambda thread: not thread.main)
    b_threads = sorted(b.threads(), key=lambda thread: not thread.main)
    pairs: List[Tuple[Optional[Any], Optional[Any]]] = []
    for position in range(max(len(a_threads), len(b_threads))):
        pairs.append(
            (
                a_threads[position] if position < len(a_threads) else None,
                b_threads[position] if position < len(b_threads) else None,
            )
        )
    return pairs


def _moved(a: Optional[FunctionStats], b: Optional[FunctionStats], longest: float) -> int:
    """1 when the function got meaningfully slower from A to B, -1 faster,
    else 0."""
    before = a.total if a is not None else 0.0
    after = b.total if b is not None else 0.0
    change = after - before
    if abs(change) < max(SLOWER_FLOOR, SLOWER_SHARE * longest):
        return 0
    low, high = min(before, after), max(before, after)
    if high < low * SLOWER_FACTOR:
        return 0
    return 1 if change > 0 else -1


def compare(a: CallSource, b: CallSource, *, keep: int = 100) -> Comparison:
    """Compare run ``a`` with run ``b``; keep the first ``keep``
    divergences (every one is counted)."""
    comparison = Comparison()
    walk = _Walk(a, b, comparison, keep)
    for a_thread, b_thread in _paired_threads(a, b):
        name = (a_thread or b_thread).name  # type: ignore[union-attr]
        a_roots = a.roots(a_thread.key) if a_thread is not None else []
        b_roots = b.roots(b_thread.key) if b_thread is not None else []
        walk.run(name, a_roots, b_roots)
    # The threads ran at once: their divergences in the order they happened
    # (within a thread, the walk's order is that order).
    comparison.divergences.sort(key=lambda divergence: divergence.at)
    del comparison.divergences[keep:]
    profile_a, profile_b = aggregate(a), aggregate(b)
    comparison.threads = (len(a.threads()), len(b.threads()))
    comparison.durations = (profile_a.total, profile_b.total)
    _compare_functions(comparison, profile_a, profile_b)
    return comparison


def _by_name(profile: Profile) -> Dict[str, FunctionStats]:
    """A profile's figures by function name alone: the same program run from
    another folder has its functions in other files."""
    merged: Dict[str, FunctionStats] = {}
    for stats in profile.functions.values():
        found = merged.get(stats.function)
        if found is None:
            merged[stats.function] = stats
            continue
        combined = FunctionStats(stats.function, found.file if found.file == stats.file else "")
        for other in (found, stats):
            combined.calls += other.calls
            combined.total += other.total
            combined.self_time += other.self_time
            combined.span_sum += other.span_sum
            combined.max = max(combined.max, other.max)
        merged[stats.function] = combined
    return merged


def _compare_functions(comparison: Comparison, profile_a: Profile, profile_b: Profile) -> None:
    longest = max(profile_a.total, profile_b.total)
    a_functions, b_functions = _by_name(profile_a), _by_name(profile_b)
    names = list(a_functions)
    names.extend(name for name in b_functions if name not in a_functions)
    for name in names:
        a, b = a_functions.get(name), b_functions.get(name)
        change = Change(name, (a or b).file, a, b)  # type: ignore[union-attr]
        calls_a, calls_b = change.calls
        if calls_a != calls_b:
            comparison.call_counts.append(change)
        moved = _moved(change.a, change.b, longest)
        if moved > 0:
            comparison.slower.append(change)
        elif moved < 0:
            comparison.faster.append(change)
    comparison.call_counts.sort(key=lambda change: (-abs(change.calls[1] - change.calls[0]), change.function))
    comparison.slower.sort(key=lambda change: (change.totals[0] - change.totals[1], change.function))
    comparison.faster.sort(key=lambda change: (change.totals[1] - change.totals[0], change.function))
