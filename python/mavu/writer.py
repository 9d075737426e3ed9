"""The background writer: trace documents are compressed and stored from a
thread of its own, so that the program being recorded never waits for it
inside one of its calls.

The native profiler hands a document over as a list of parts (its record
chunks, without a copy) whenever its buffers fill, at the end of each test,
and at the end of a recording; :func:`submit` queues it and returns a
:class:`Job` at once. The writer thread takes jobs in the order they came and
stores each with :func:`mavu.db.save_trace_parts`; compressing and SQLite
both run without the interpreter lock, so the program goes on meanwhile.
The one exception is a small document handed over between two tests with
nothing queued before it: the caller stores it itself, which costs less
than waking the writer (see :func:`submit`).
When a job is done its parts are let go, and the profiler reuses their
memory for the next records.

The thread is started with ``_thread``, not ``threading``: the ``threading``
profile hook would otherwise make it record itself, and the program's exit
(which waits for ``threading`` threads) does not wait for it. Instead:

* :func:`drain` waits until every job submitted so far is done; the end of a
  recording waits for its own jobs (``Job.wait``), and an exit handler
  drains the queue, so nothing queued is lost when the interpreter exits.
* After ``fork`` the child starts with an empty queue and no writer: the
  documents queued before the fork are the parent's, which writes them.
* A job that fails is not retried: :func:`mavu.db.save_trace_parts` has kept
  its document in a file and warned on the logger "mavu"; the error is kept
  on the job for whoever waits for it.

This file is never recorded by the native frame filter.
"""

from __future__ import annotations

import _thread
import atexit
import logging
import os
import queue
from typing import Any, Dict, List, Mapping, Optional, Tuple

# Imported first, so that its exit handler (which closes the connections
# kept for saving) runs after this module's, which stores what is queued.
from mavu import clock, db

__all__ = ["Job", "drain", "start", "submit"]

_logger = logging.getLogger("mavu")


class Job:
    """One document on its way to its database."""

    __slots__ = ("db_path", "trace_id", "parts", "facts", "timeout", "metadata", "retention", "label",
                 "row_id", "error", "_done")

    def __init__(
        self,
        db_path: str,
        trace_id: str,
        parts: List[Any],
        facts: Mapping[str, Any],
        timeout: float,
        metadata: Optional[Mapping[str, Any]],
        retention: Optional[Tuple[Optional[int], Optional[int]]],
        label: Optional[str] = None,
    ) -> None:
        self.db_path = db_path
        self.label = label
        self.trace_id = trace_id
        self.parts: Optional[List[Any]] = parts
        self.facts = facts
        self.timeout = timeout
        self.metadata = metadata
        self.retention = retention
        #: Row of the stored document, once stored.
        self.row_id: Optional[int] = None
        #: Why the document could not be stored (a mavu.db.StorageError
        #: names the file that keeps it), or None.
        self.error: Optional[BaseException] = None
        self._done = _thread.allocate_lock()
        self._done.acquire()

    def done(self) -> bool:
        return not self._done.locked()

    def wait(self) -> Optional[int]:
        """Wait until the document is stored and return its row id; raise
        the error that kept it from being stored."""
        self._done.acquire()
        self._done.release()
        if self.error is not None:
            raise self.error
        return self.row_id

    def _finish(self) -> None:
        # The profiler reuses the chunks' memory once the parts go. The list
        # itself is emptied: the frames of a failed save's traceback, which
        # the job's error keeps, still refer to it.
        if self.parts is not None:
            del self.parts[:]
        self.parts = None
        self._done.release()


class _State:
    """The queue of one process, and whether its writer thread runs."""

    def __init__(self) -> None:
        self.lock = _thread.allocate_lock()
        self.jobs: "queue.SimpleQueue[Job]" = queue.SimpleQueue()
        self.pending: List[Job] = []  # submitted and not done, oldest first
        self.running = False
        self.pid = os.getpid()


_state = _State()
# Databases pruned recently by jobs that carry retention limits, and when.
_last_retention: Dict[str, float] = {}
_RETENTION_EVERY = 60.0
# Largest document that submit(between_calls=True) stores itself: about
# 1 ms of compressing and storing.
_AT_ONCE_BYTES = 256 * 1024


def submit(
    db_path: str,
    trace_id: str,
    parts: List[Any],
    facts: Mapping[str, Any],
    *,
    timeout: float = 60,
    metadata: Optional[Mapping[str, Any]] = None,
    retention: Optional[Tuple[Optional[int], Optional[int]]] = None,
    label: Optional[str] = None,
    between_calls: bool = False,
) -> Job:
    """Queue one document (``parts`` and the ``facts`` the profiler counted,
    see :func:`mavu.db.save_trace_parts`) for ``db_path`` and return its
    job. ``retention`` (most traces, most stored bytes; ``None`` for no
    limit) prunes the database's oldest traces after the document is stored,
    at most once a minute per database. ``label`` says what the document is
    ("the trace of GET /"), for the warning when it cannot be stored.

    ``between_calls`` says that the caller is outside the program's own calls
    (between two tests): a small document is then stored at once by the
    calling thread when nothing is queued before it. Handing it to the
    writer thread would cost more than storing it: the two threads pass the
    interpreter lock back and forth at each SQLite statement, about 0.5 ms
    per document, where storing a test's 30 KB takes 0.2 ms."""
    path = db_path if isinstance(db_path, str) else os.fspath(db_path)  # a test may have replaced os.fspath
    job = Job(path, trace_id, parts, facts, timeout, metadata, retention, label)
    state = _state
    at_once = between_calls and int(facts.get("byte_size", _AT_ONCE_BYTES + 1)) <= _AT_ONCE_BYTES
    with state.lock:
        # Only with nothing pending: the documents of one trace are stored
        # in the order they came.
        at_once = at_once and not state.pending
        state.pending.append(job)
    if at_once:
        _write(state, job)
        return job
    state.jobs.put(job)
    if not start():
        _write_queued(state)  # no new threads at interpreter shutdown: the caller writes
    return job


def start() -> bool:
    """Start the writer thread unless it runs; False when no thread can be
    started (at interpreter shutdown). Recordings call it before they begin,
    so that their first document does not pay for it."""
    state = _state
    with state.lock:
        if state.running:
            return True
        state.running = True
    try:
        db.prepare_to_save()
        _thread.start_new_thread(_run, (state,))
    except RuntimeError:
        with state.lock:
            state.running = False
        return False
    return True


def drain() -> None:
    """Wait until every document submitted so far is stored (or failed)."""
    state = _state
    with state.lock:
        waiting = list(state.pending)
    for job in waiting:
        job._done.acquire()
        job._done.release()


def _run(state: _State) -> None:
    db.prepare_to_save()
    while True:
        job = state.jobs.get()
        try:
            _write(state, job)
        except BaseException:  # noqa: S110  (said in _write if it could be; the writer goes on)
            pass


def _write_queued(state: _State) -> None:
    while True:
        try:
            job = state.jobs.get_nowait()
        except queue.Empty:
            return
        _write(state, job)


def _write(state: _State, job: Job) -> None:
    try:
        job.row_id = db.save_trace_parts(
            job.db_path, job.trace_id, job.parts or [], job.facts, timeout=job.timeout, metadata=job.metadata,
            warn=job.label is None,
        )
    except db.StorageError as error:
        job.error = error  # the document is kept in a file, and a warning says where
        if job.label is not None:
            _logger.warning("mavu: could not store %s: %s", job.label, error)
    except BaseException as error:  # a fault of ours must not end the writer
        job.error = error
        try:
            _logger.warning("mavu: trace %s could not be stored in %s: %s", job.trace_id, db.describe(job.db_path),
                            error)
        except BaseException:  # noqa: S110  (logging itself failed: the job's error still says it)
            pass
    finally:
        with state.lock:
            try:
                state.pending.remove(job)
            except ValueError:
                pass
        job._finish()
    if job.error is None and job.retention is not None:
        _retain(job)


def _retain(job: Job) -> None:
    now = clock.monotonic()
    last = _last_retention.get(job.db_path)
    if last is not None and now - last < _RETENTION_EVERY:
        return
    _last_retention[job.db_path] = now
    max_traces, max_bytes = job.retention or (None, None)
    try:
        result = db.retain(job.db_path, max_traces=max_traces, max_bytes=max_bytes, keep=[job.trace_id],
                           timeout=job.timeout)
    except Exception as error:
        _logger.warning("mavu: could not prune old traces in %s: %s", db.describe(job.db_path), error)
        return
    if result.traces:
        _logger.info("mavu: pruned the %d oldest traces (%.1f MB) from %s", result.traces,
                     result.stored_bytes / 1e6, db.describe(job.db_path))


def _forget_parent_jobs() -> None:
    # In a child after fork: the queue, its jobs and the writer thread are
    # the parent's. Waiting for one of them here returns at once, with no
    # row: the parent stores it.
    global _state
    old = _state
    _state = _State()
    for job in old.pending:
        job.parts = None
        if job._done.locked():
            job._done.release()


def _drain_at_exit() -> None:
    try:
        drain()
    except BaseException as error:  # the interpreter is going away; say why, don't raise
        _logger.warning("mavu: could not finish storing traces at exit: %s", error)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_parent_jobs)
atexit.register(_drain_at_exit)
