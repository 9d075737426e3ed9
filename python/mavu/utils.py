"""Helpers of the command line that run around the user's program, while it
is being recorded; they live here because the native frame filter never
records this file."""

from __future__ import annotations

import os
import runpy
import threading
from types import TracebackType
from typing import Any, Dict, Optional

__all__ = [
    "check_db_path",
    "display_path",
    "is_lookup_error",
    "prune_note",
    "trim_traceback",
    "wait_for_threads",
]


def prune_note(config: Dict[str, Any], db_path: str, keep: Optional[str] = None) -> str:
    """Apply the retention settings (``max_traces``, ``max_db_mb``) to
    ``db_path``, never deleting trace ``keep``, and say in a few words what
    went, for the end of a summary line: "" when nothing did."""
    from mavu.config import retention_limits
    from mavu.db import StorageError, retain

    max_traces, max_bytes = retention_limits(config)
    try:
        result = retain(db_path, max_traces=max_traces, max_bytes=max_bytes, keep=[keep] if keep else (),
                        timeout=config.get("sqlite_busy_timeout", 60))
    except StorageError as error:
        return "; could not prune old traces: {}".format(error)
    if not result.traces:
        return ""
    limits = []
    if max_traces is not None:
        limits.append("max_traces = {}".format(max_traces))
    if max_bytes is not None:
        limits.append("max_db_mb = {}".format(max_bytes >> 20))
    return "; pruned the {} oldest trace{} ({:.1f} MB) to stay within {}".format(
        result.traces, "" if result.traces == 1 else "s", result.stored_bytes / 1e6, " and ".join(limits))


def display_path(path: str) -> str:
    """``path`` relative to the working directory when it lies below it."""
    try:
        relative = os.path.relpath(path)
    except ValueError:  # another drive on Windows
        return path
    return path if relative.startswith(os.pardir) else relative


def check_db_path(path: str) -> Optional[str]:
    """Why traces cannot be stored at ``path``, or ``None`` when they can.
    Checked before the program runs, so that a recording is not lost at the
    end."""
    from mavu.db import StorageError, database_summary

    if os.path.isdir(path):
        return "database path {} is a directory".format(path)
    if os.path.exists(path):
        if not os.access(path, os.R_OK | os.W_OK):
            return "database {} is not readable and writable".format(path)
        try:
            database_summary(path)
        except StorageError as error:
            return str(error)
        return None
    folder = os.path.dirname(os.path.abspath(path))
    while not os.path.exists(folder):
        folder = os.path.dirname(folder)
    if not os.path.isdir(folder):
        return "cannot create database {}: {} is not a folder".format(path, folder)
    if not os.access(folder, os.W_OK | os.X_OK):
        return "cannot create database {}: folder {} is not writable".format(path, folder)
    return None


def _code_file(name: str) -> str:
    return os.path.normcase(os.path.abspath(name)) if not name.startswith("<") else name


# runpy's frames carry "<frozen runpy>" where the interpreter freezes it
# (3.11+), its path elsewhere.
_RUNPY_FILE = _code_file(runpy.run_path.__code__.co_filename)
_RUNNER_FILES = {
    _RUNPY_FILE,
    _code_file(__file__),
    _code_file(os.path.join(os.path.dirname(__file__), "__main__.py")),
}


def _is_runner_frame(tb: TracebackType) -> bool:
    return _code_file(tb.tb_frame.f_code.co_filename) in _RUNNER_FILES


def trim_traceback(tb: Optional[TracebackType]) -> Optional[TracebackType]:
    """The traceback without its leading frames of mavu's runner and runpy,
    so that it starts at the user's program as under plain ``python``."""
    while tb is not None and _is_runner_frame(tb):
        tb = tb.tb_next
    return tb


def is_lookup_error(error: BaseException) -> bool:
    """Whether runpy raised ``error`` while looking for the program (no such
    module, a package without ``__main__``), before any of it ran."""
    if not isinstance(error, ImportError):
        return False
    tb = error.__traceback__
    if tb is None:
        return False
    while tb.tb_next is not None:
        tb = tb.tb_next
    return _code_file(tb.tb_frame.f_code.co_filename) == _RUNPY_FILE


def wait_for_threads() -> None:
    """Wait, as the interpreter does at exit, for the program's non-daemon
    threads (after the ``threading`` exit hooks, which shut executors down),
    so that they are recorded to their end."""
    shutdown = getattr(threading, "_shutdown", None)
    if shutdown is not None:
        # The interpreter's own wait; it is a no-op when called again at exit.
        shutdown()
        return
    current = threading.current_thread()
    while True:
        pending = [t for t in threading.enumerate() if t is not current and not t.daemon and t.is_alive()]
        if not pending:
            return
        for thread in pending:
            thread.join()
