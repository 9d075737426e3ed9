"""Call trees written out as trace documents, for the tests of the
per-function statistics, the flame graph and the comparison of two runs:
every time and value is chosen, so every figure can be checked exactly."""

from __future__ import annotations

import itertools
from typing import Any, Dict, List, Optional, Sequence, Tuple

from mavu import db
from mavu.calls import ModelCalls
from mavu.model import build_model
from viewer_samples import frame_record, stored_document

_ids = itertools.count()


class Call:
    """A call of ``name`` from ``start`` to ``end`` (None: it did not
    return) with ``args`` as its locals and ``ret`` as its return value."""

    def __init__(self, name: str, start: float, end: Optional[float], *children: "Call", args: Any = None, ret: Any = None, line: int = 1) -> None:
        self.name = name
        self.start = start
        self.end = end
        self.children = children
        self.args = args
        self.ret = ret
        self.line = line


def records(calls: Sequence[Call], thread: int = 7) -> List[Dict[str, Any]]:
    """The call and return records of ``calls``, in the order a thread
    writes them (without recursing: some trees are deep)."""
    out: List[Dict[str, Any]] = []
    # (call, its caller's frame id, frame id once opened)
    work: List[Tuple[Call, Optional[str], Optional[str]]] = [(call, None, None) for call in reversed(calls)]
    while work:
        call, caller, opened_as = work.pop()
        if opened_as is not None:
            if call.end is not None:
                closed = frame_record("return", opened_as, call.end, call.name, line=call.line + 1, caller=caller, thread=thread)
                closed["arg"] = call.ret
                out.append(closed)
            continue
        frame_id = "frm_{:06d}".format(next(_ids))
        opened = frame_record("call", frame_id, call.start, call.name, line=call.line, caller=caller, thread=thread)
        opened["locals"] = call.args
        out.append(opened)
        work.append((call, caller, frame_id))
        work.extend((child, frame_id, None) for child in reversed(call.children))
    return out


def document(trace_id: str, main: Sequence[Call], others: Optional[Dict[int, Sequence[Call]]] = None) -> bytes:
    """A trace document: ``main`` on the main thread (7), ``others`` by
    thread id."""
    return stored_document(trace_id, records(main), {thread: records(calls, thread) for thread, calls in (others or {}).items()})


def source(main: Sequence[Call], others: Optional[Dict[int, Sequence[Call]]] = None) -> ModelCalls:
    """The calls of a trace holding these trees, read through the model."""
    return ModelCalls(build_model([document("trc_SAMPLE", main, others)]))


def store(db_path: str, trace_id: str, main: Sequence[Call], others: Optional[Dict[int, Sequence[Call]]] = None, metadata: Optional[Dict[str, Any]] = None) -> str:
    db.save_trace_in_sqlite(db_path, trace_id, timeout=10, msgpack=document(trace_id, main, others), metadata=metadata)
    return trace_id


def chain(name: str, depth: int, start: float = 0.0) -> Call:
    """``name`` calling itself ``depth`` times, each call 1 s longer than
    the one it makes."""
    inner: Tuple[Call, ...] = ()
    for level in range(depth, 0, -1):
        inner = (Call(name, start + level, start + 2 * depth - level + 1, *inner),)
    return Call(name, start, start + 2 * depth + 1, *inner)
