"""Where a trace's time went, per function: calls, total time, self time,
mean and longest call; who called each function and what it called; and
the merged flame graph (every distinct call path, with its time).

Everything here reads calls through :class:`mavu.calls.CallSource`, in one
pass over each thread's calls depth first, keeping nothing per call beyond
the stack of open calls (and, when asked, call numbers to list later).

A function is its qualified name and its file. Its *total* is the time
spent inside it: a call made while the same function is already running
further up the stack (recursion) adds to its calls and self time, not to
its total, so the total never counts a stretch of time twice. *Self* is
the time spent in the function's own code, outside the calls it made that
were recorded. *Mean* and *max* are over the span of each call.
"""

from __future__ import annotations

from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

from mavu.calls import CallSource

__all__ = ["CallEdge", "FlameBlock", "FlameGraph", "FunctionStats", "Profile", "SORT_KEYS", "aggregate", "flame_graph"]

#: Ways to order the table: the key of each, largest first (a name A to Z).
SORT_KEYS = ("self", "total", "calls", "mean", "max", "name")

FunctionKey = Tuple[str, str]


class FunctionStats:
    """One function's figures over the calls read."""

    __slots__ = ("function", "file", "calls", "total", "self_time", "max", "span_sum", "call_ids", "callees", "open")

    def __init__(self, function: str, file: str) -> None:
        self.function = function
        self.file = file
        self.calls = 0
        self.total = 0.0
        self.self_time = 0.0
        self.max = 0.0
        #: The spans of all calls added up (recursive ones too): for the mean.
        self.span_sum = 0.0
        #: Call numbers, in the order read, when they were kept.
        self.call_ids: List[int] = []
        #: Its calls of each function, by that function's figures.
        self.callees: Dict["FunctionStats", "CallEdge"] = {}
        # How many of its calls are open while the calls are read (more
        # than one while it recurses).
        self.open = 0

    @property
    def key(self) -> FunctionKey:
        return (self.function, self.file)

    @property
    def mean(self) -> float:
        return self.span_sum / self.calls if self.calls else 0.0

    def sort_value(self, key: str) -> Any:
        if key == "self":
            return self.self_time
        if key == "name":
            return self.function
        return getattr(self, key)

    def as_json(self) -> Dict[str, Any]:
        return {
            "function": self.function,
            "file": self.file,
            "calls": self.calls,
            "total": self.total,
            "self": self.self_time,
            "mean": self.mean,
            "max": self.max,
        }


class CallEdge:
    """Calls of ``callee`` made directly by ``caller`` (None: calls at the
    top of a thread)."""

    __slots__ = ("caller", "callee", "calls", "total", "self_time")

    def __init__(self, caller: Optional[FunctionKey], callee: FunctionKey) -> None:
        self.caller = caller
        self.callee = callee
        self.calls = 0
        #: Time inside these calls, counted once where the callee recursed.
        self.total = 0.0
        self.self_time = 0.0


class Profile:
    """Per-function figures of a trace (or some of its threads)."""

    def __init__(self) -> None:
        self.functions: Dict[FunctionKey, FunctionStats] = {}
        self.edges: Dict[Tuple[Optional[FunctionKey], FunctionKey], CallEdge] = {}
        #: Calls read, and the time the threads' top-level calls span.
        self.calls = 0
        self.total = 0.0

    def table(self, sort: str = "self") -> List[FunctionStats]:
        """The functions, largest first by ``sort`` (one of
        :data:`SORT_KEYS`; "name" sorts A to Z)."""
        if sort not in SORT_KEYS:
            raise ValueError("cannot sort by {!r}; choose one of {}".format(sort, ", ".join(SORT_KEYS)))
        rows = list(self.functions.values())
        if sort == "name":
            rows.sort(key=lambda stats: (stats.function, stats.file))
        else:
            rows.sort(key=lambda stats: (-stats.sort_value(sort), stats.function, stats.file))
        return rows

    def find(self, name: str) -> List[FunctionStats]:
        """The functions ``name`` names: those whose qualified name is
        ``name``; failing that, those whose name ends in ``.name``;
        failing that, those whose name contains it."""
        every = list(self.functions.values())
        for test in (
            lambda stats: stats.function == name,
            lambda stats: stats.function.endswith("." + name),
            lambda stats: name in stats.function,
        ):
            found = [stats for stats in every if test(stats)]
            if found:
                return sorted(found, key=lambda stats: (-stats.self_time, stats.function, stats.file))
        return []

    def callers(self, key: FunctionKey) -> List[CallEdge]:
        """Who called the function, most time first."""
        found = [edge for edge in self.edges.values() if edge.callee == key]
        return sorted(found, key=lambda edge: (-edge.total, -edge.calls))

    def callees(self, key: FunctionKey) -> List[CallEdge]:
        """What the function called, most time first."""
        found = [edge for edge in self.edges.values() if edge.caller == key]
        return sorted(found, key=lambda edge: (-edge.total, -edge.calls))


def aggregate(source: CallSource, threads: Optional[Iterable[str]] = None, *, keep_calls: bool = False) -> Profile:
    """Per-function figures of the calls of ``threads`` (thread keys; all
    threads when None). ``keep_calls``: note each function's call numbers."""
    profile = Profile()
    functions = profile.functions
    keys = [thread.key for thread in source.threads()] if threads is None else list(threads)
    # Calls at the top of a thread, by function.
    top: Dict[FunctionStats, CallEdge] = {}
    # The figures of each function name read so far (most names belong to
    # one file: checked, and looked up by name and file when not).
    known: Dict[str, FunctionStats] = {}
    calls = 0
    total = 0.0
    for thread in keys:
        # The figures of the function of each open call, outermost first.
        stack: List[FunctionStats] = []
        for call, depth, function, file, start, end, self_time in source.rows(thread):
            while len(stack) > depth:
                stack.pop().open -= 1
            stats = known.get(function)
            if stats is None or stats.file != file:
                stats = functions.get((function, file))
                if stats is None:
                    stats = functions[(function, file)] = FunctionStats(function, file)
                known[function] = stats
            span = end - start
            calls += 1
            stats.calls += 1
            stats.self_time += self_time
            stats.span_sum += span
            if span > stats.max:
                stats.max = span
            outermost = not stats.open
            if outermost:
                stats.total += span
            stats.open += 1
            if keep_calls:
                stats.call_ids.append(call)
            if stack:
                edges = stack[-1].callees
            else:
                edges = top
                total += span
            edge = edges.get(stats)
            if edge is None:
                edge = edges[stats] = CallEdge(stack[-1].key if stack else None, stats.key)
            edge.calls += 1
            edge.self_time += self_time
            if outermost:
                edge.total += span
            stack.append(stats)
        for stats in stack:
            stats.open = 0
    profile.calls = calls
    profile.total = total
    for edge in top.values():
        profile.edges[(None, edge.callee)] = edge
    for stats in functions.values():
        for edge in stats.callees.values():
            profile.edges[(edge.caller, edge.callee)] = edge
    return profile


# ---------------------------------------------------------------------------
# Flame graph


class FlameBlock:
    """The calls made along one call path: a block of the flame graph."""

    __slots__ = ("number", "parent", "function", "file", "depth", "calls", "total", "self_time", "first_start", "call_ids", "children")

    def __init__(self, number: int, parent: Optional["FlameBlock"], function: str, file: str, depth: int) -> None:
        self.number = number
        self.parent = parent
        self.function = function
        self.file = file
        self.depth = depth
        self.calls = 0
        self.total = 0.0
        self.self_time = 0.0
        #: When the first of its calls began: the time-ordered view puts
        #: blocks in this order.
        self.first_start = float("inf")
        #: The first call numbers (up to the graph's ``keep_calls``).
        self.call_ids: List[int] = []
        self.children: Dict[Any, "FlameBlock"] = {}


class FlameGraph:
    """Every distinct call path of a trace's threads as a tree of blocks;
    the roots are the threads."""

    def __init__(self) -> None:
        self.blocks: List[FlameBlock] = []
        self.roots: List[FlameBlock] = []

    def block(self, parent: Optional[FlameBlock], function: str, file: str) -> FlameBlock:
        block = FlameBlock(len(self.blocks), parent, function, file, parent.depth + 1 if parent is not None else 0)
        self.blocks.append(block)
        if parent is not None:
            # By name; a second function of that name (from another file)
            # by name and file.
            parent.children[function if function not in parent.children else (function, file)] = block
        else:
            self.roots.append(block)
        return block

    def as_json(self, min_total: float = 0.0) -> Dict[str, Any]:
        """Blocks at least ``min_total`` long (and every thread), parents
        before their children, each with its parent's number."""
        shown = []
        stack = list(reversed(self.roots))
        while stack:
            block = stack.pop()
            shown.append(
                {
                    "id": block.number,
                    "parent": block.parent.number if block.parent is not None else None,
                    "function": block.function,
                    "file": block.file,
                    "depth": block.depth,
                    "calls": block.calls,
                    "total": block.total,
                    "self": block.self_time,
                    "first_start": block.first_start if block.calls else None,
                }
            )
            for child in sorted(block.children.values(), key=lambda child: child.first_start, reverse=True):
                if child.total >= min_total:
                    stack.append(child)
        return {"blocks": shown, "count": len(self.blocks)}


def flame_graph(source: CallSource, threads: Optional[Sequence[str]] = None, *, keep_calls: int = 1000) -> FlameGraph:
    """The merged flame graph of ``threads`` (all when None): one root per
    thread, and below it one block per distinct path of functions, holding
    the calls made along that path. A block's total is the spans of its
    calls, so a block is never wider than its parent."""
    graph = FlameGraph()
    wanted = set(threads) if threads is not None else None
    for thread in source.threads():
        if wanted is not None and thread.key not in wanted:
            continue
        root = graph.block(None, thread.name, "")
        path: List[FlameBlock] = [root]
        for call, depth, function, file, start, end, self_time in source.rows(thread.key):
            if len(path) > depth + 1:
                del path[depth + 1 :]
            parent = path[-1]
            block = parent.children.get(function)
            if block is None or block.file != file:
                block = parent.children.get((function, file))
                if block is None:
                    block = graph.block(parent, function, file)
            span = end - start
            block.calls += 1
            block.total += span
            block.self_time += self_time
            if start < block.first_start:
                block.first_start = start
            if len(block.call_ids) < keep_calls:
                block.call_ids.append(call)
            path.append(block)
            if depth == 0:
                root.total += span
                if start < root.first_start:
                    root.first_start = start
        root.calls = sum(child.calls for child in root.children.values())
    return graph
