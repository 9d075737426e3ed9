"""Where the recorder paused, and call durations without those pauses.

Now and then the native core cannot avoid pausing the program inside one of
its events: when it hands a full buffer of records to the background writer,
and when the memory for records (``buffer_mb``) is used up and it waits for
the writer to finish a document. It then stores a record of its own, among
the records of the thread that paused, right after the event it paused in::

    {"type": "pause", "timestamp": <start, seconds since the epoch>,
     "duration": <seconds>, "thread": <name>, "thread_native_id": <id or None>}

The pause lies between the timestamp of the record before it and the one
after it, in that thread, and it held up that thread only (the interpreter
lock is given up while waiting). So a call of that thread whose call record
is before the pause and whose return record is after it ran that much
shorter than its timestamps say; calls of other threads are not affected,
and neither is a call that ended before the pause began. A reader takes the
pauses of a thread and gives each call :func:`active_duration`.

This module is pure: no I/O, no decoding; any reader can use it.
"""

from __future__ import annotations

import bisect
from typing import Iterable, List, Sequence, Tuple

__all__ = ["Pauses", "active_duration"]

Pause = Tuple[float, float]  # (start, length) in seconds


class Pauses:
    """The pauses of one thread, ordered by start, for repeated lookups."""

    def __init__(self, pauses: Iterable[Pause] = ()) -> None:
        ordered = sorted((float(start), float(length)) for start, length in pauses if length > 0)
        self._starts: List[float] = [start for start, _ in ordered]
        # Running totals: _before[i] is the length of pauses[0:i].
        self._before: List[float] = [0.0]
        for _, length in ordered:
            self._before.append(self._before[-1] + length)
        self._ends: List[float] = [start + length for start, length in ordered]

    def __len__(self) -> int:
        return len(self._starts)

    def within(self, start: float, end: float) -> float:
        """Total length of the pauses that began at or after ``start`` and
        ended at or before ``end``."""
        if end <= start or not self._starts:
            return 0.0
        first = bisect.bisect_left(self._starts, start)
        # Pauses never overlap within one thread, so the ones that end by
        # ``end`` are a prefix of those that start after ``start``.
        last = bisect.bisect_right(self._ends, end, lo=first)
        return self._before[last] - self._before[first] if last > first else 0.0


def active_duration(start: float, end: float, pauses: "Pauses | Sequence[Pause]") -> float:
    """``end - start`` without the recorder's pauses in between (the pauses
    of the call's own thread)."""
    if not isinstance(pauses, Pauses):
        pauses = Pauses(pauses)
    return max(0.0, (end - start) - pauses.within(start, end))
