"""The calls of a trace as the analyses read them (per-function statistics,
flame graphs, comparing two runs): a small interface over calls, kept apart
from how the calls are held, so that the analyses run on the call model in
memory today and on any other store of calls that offers the same methods.

A call is named by a whole number (its number in the model). What an
analysis may ask of a :class:`CallSource`:

* :meth:`~CallSource.threads`: the threads, the main thread first;
* :meth:`~CallSource.rows`: one thread's calls depth first in recorded
  order, each as a :data:`CallRow` (number, depth, function, file, start,
  end, self time), so that a single pass over them sees every call's
  ancestors (the rows before it at smaller depths);
* :meth:`~CallSource.roots`, :meth:`~CallSource.children`,
  :meth:`~CallSource.name`, :meth:`~CallSource.parent`: the tree, for walking
  two runs side by side;
* :meth:`~CallSource.arguments`, :meth:`~CallSource.outcome`: the values,
  decoded, only for the calls that are compared.

Times are seconds on the thread's time line, nested: a call's span lies
within its parent's (see :attr:`mavu.model.Node.span_start`).
"""

from __future__ import annotations

from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

from mavu.model import Node, TraceModel

__all__ = ["CallRow", "CallSource", "ModelCalls", "ThreadRef"]


class ThreadRef(NamedTuple):
    key: str
    name: str
    main: bool
    native_id: Optional[int]


class CallRow(NamedTuple):
    """One call as :meth:`CallSource.rows` yields it."""

    call: int
    depth: int
    #: The function's qualified name, as shown.
    function: str
    #: The file the function's code is in.
    file: str
    start: float
    end: float
    #: The span less the spans of the calls it made.
    self_time: float


class CallSource:
    """The calls of one trace; see the module's description."""

    def threads(self) -> List[ThreadRef]:
        raise NotImplementedError

    def rows(self, thread: str) -> Iterator[CallRow]:
        raise NotImplementedError

    def roots(self, thread: str) -> Sequence[int]:
        raise NotImplementedError

    def children(self, call: int) -> Sequence[int]:
        raise NotImplementedError

    def parent(self, call: int) -> Optional[int]:
        raise NotImplementedError

    def name(self, call: int) -> str:
        raise NotImplementedError

    def location(self, call: int) -> str:
        """``file:line`` where the call began."""
        raise NotImplementedError

    def thread_of(self, call: int) -> str:
        raise NotImplementedError

    def span(self, call: int) -> Tuple[float, float]:
        raise NotImplementedError

    def arguments(self, call: int) -> Any:
        """The decoded arguments (the locals at the call), or None."""
        raise NotImplementedError

    def outcome(self, call: int) -> Tuple[str, Any]:
        """How the call ended and with what: ("returned", the decoded return
        value), ("raised", what the return record holds), ("unfinished",
        None) or ("entered-before", the return value)."""
        raise NotImplementedError

    def encoded_arguments(self, call: int) -> Any:
        """The arguments as stored, for a quick test of equality: equal
        means equal values (unequal means nothing)."""
        raise NotImplementedError

    def encoded_outcome(self, call: int) -> Any:
        """:meth:`outcome` as stored, for a quick test of equality."""
        raise NotImplementedError

    def path(self, call: int) -> List[int]:
        """The call and its ancestors, outermost first."""
        chain = []
        current: Optional[int] = call
        while current is not None:
            chain.append(current)
            current = self.parent(current)
        chain.reverse()
        return chain


class ModelCalls(CallSource):
    """The calls of a :class:`~mavu.model.TraceModel` built in memory."""

    def __init__(self, model: TraceModel) -> None:
        self.model = model
        self._nodes = model.nodes
        # Names repeat: each is worked out once per distinct recorded name.
        self._names: Dict[Any, str] = {}

    def _name(self, node: Node) -> str:
        record = node.call if node.call is not None else node.ret
        qualname = record.qualname  # type: ignore[union-attr]
        key = qualname if qualname.__class__ is str else (None, record.co_name)  # type: ignore[union-attr]
        name = self._names.get(key)
        if name is None:
            name = self._names[key] = node.name
        return name

    def threads(self) -> List[ThreadRef]:
        return [ThreadRef(str(track.key), track.name, track.is_main, track.native_id) for track in self.model.threads]

    def _track(self, thread: str) -> Any:
        track = self.model.thread(thread)
        if track is None:
            raise KeyError(thread)
        return track

    def rows(self, thread: str) -> Iterator[CallRow]:
        stack: List[Node] = list(reversed(self._track(thread).roots))
        # Files repeat too: each is worked out once per distinct path. Rows
        # go out as plain tuples (a CallRow's layout), which cost less to
        # make.
        files: Dict[Any, str] = {}
        name_of = self._name
        while stack:
            node = stack.pop()
            name = name_of(node)
            path = (node.call if node.call is not None else node.ret).path  # type: ignore[union-attr]
            file = files.get(path)
            if file is None:
                file = files[path] = node.file
            start = node.span_start
            end = node.span_end
            children = node.children
            spent = end - start
            if children:
                for child in children:
                    spent -= child.span_end - child.span_start
                stack.extend(reversed(children))
            yield (node.index, node.depth, name, file, start, end, spent if spent > 0.0 else 0.0)  # type: ignore[misc]

    def roots(self, thread: str) -> Sequence[int]:
        return [node.index for node in self._track(thread).roots]

    def children(self, call: int) -> Sequence[int]:
        return [child.index for child in self._nodes[call].children]

    def parent(self, call: int) -> Optional[int]:
        parent = self._nodes[call].parent
        return parent.index if parent is not None else None

    def name(self, call: int) -> str:
        return self._name(self._nodes[call])

    def location(self, call: int) -> str:
        return self._nodes[call].location

    def thread_of(self, call: int) -> str:
        return str(self._nodes[call].thread.key)

    def span(self, call: int) -> Tuple[float, float]:
        node = self._nodes[call]
        return node.span_start, node.span_end

    def arguments(self, call: int) -> Any:
        return self._nodes[call].arguments()

    def outcome(self, call: int) -> Tuple[str, Any]:
        status, _ = self._ending(call)
        return status, (None if status == "unfinished" else self._nodes[call].return_value())

    def encoded_arguments(self, call: int) -> Any:
        record = self._nodes[call].call
        return bytes(record.locals) if record is not None else None

    def encoded_outcome(self, call: int) -> Any:
        return self._ending(call)

    def _ending(self, call: int) -> Tuple[str, bytes]:
        # The one place that reads how a call ended: the node's status and
        # its return record's value (where an exception that left the call
        # is named, when the record names it).
        node = self._nodes[call]
        status = node.status
        return status, (bytes(node.ret.arg) if node.ret is not None and status != "unfinished" else b"")
