"""The clocks mavu reads while it records, taken when mavu is imported.

A test that freezes time (freezegun) replaces ``time.time`` and the other
clocks, in the ``time`` module and in every module that refers to them, for
all threads. mavu reads the clock while such a test runs: the writer thread
stamps each document it stores, the plugins time requests and queries.
Through the fakes it stamped documents with the frozen time, and moved a
frozen clock that ticks on each reading (``auto_tick_seconds``) under the
test. Held as attributes of an object, the clocks are not among what such
fakes replace. (Fakes that patch the interpreter's C functions, such as
time-machine, reach every caller; the native core reads the system's clock
itself.)
"""

from __future__ import annotations

import time

__all__ = ["monotonic", "perf_counter", "wall_time", "wall_time_ns"]


class _Clocks:
    __slots__ = ("time", "time_ns", "monotonic", "perf_counter")

    def __init__(self) -> None:
        self.time = time.time
        self.time_ns = time.time_ns
        self.monotonic = time.monotonic
        self.perf_counter = time.perf_counter


_REAL = _Clocks()


def wall_time() -> float:
    """Seconds since the epoch, as ``time.time()``."""
    return _REAL.time()


def wall_time_ns() -> int:
    return _REAL.time_ns()


def monotonic() -> float:
    return _REAL.monotonic()


def perf_counter() -> float:
    return _REAL.perf_counter()
