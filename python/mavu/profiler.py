"""Recording from Python: the profiler object that the native core
registers, and the public API around it (``trace()``, ``enable()``,
``disable()``).

How recordings behave (the README says the same for users):

* One recording at a time per process. A ``trace()`` block, ``enable()``
  or ``mavu run`` that starts while a recording is open joins it: no new
  trace, no new settings (its own keyword arguments are not applied), the
  same trace id. The recording is saved once, when the last participant
  leaves: the last ``trace()`` block to end, in any thread, or
  ``disable()``.
* A ``trace()`` block entered in an asyncio task while no recording is open
  starts a recording of that task: it records the task and the tasks it
  starts (each as a stack of its own), not the other tasks that the event
  loop runs meanwhile, and it is saved when the block ends. Blocks entered
  in those tasks join it; blocks in unrelated tasks start their own.
* A participant records its own thread. When a block is entered in a thread
  that is not recording yet, that thread starts recording into the open
  recording and stops when its last block there ends. With ``threading``
  on, threads started through ``threading`` while the recording is open
  record too, from their start to their end.
* ``enable()`` while ``enable()`` is in force raises :class:`RecordingError`;
  so does ``disable()`` without ``enable()``, and ``disable()`` from another
  thread while the enabling thread still runs (a thread's profile function
  can only be changed from that thread). A recording left enabled is saved
  when the interpreter exits.
* Registration replaces the thread's profile function. When a thread stops
  recording, a profile function set with ``sys.setprofile()`` is put back;
  one installed from C (``cProfile`` before Python 3.12, another native
  profiler) cannot be put back and stays removed. The ``threading`` module's
  profile hook is put back when the recording ends.
* Threads that started recording through the ``threading`` hook and are
  still running when the recording ends keep their profile function until
  they end; what they record after the save is not stored.
* A save that the database refuses (locked beyond the busy time-out, not
  writable, disk full, damaged) raises :class:`mavu.db.StorageError` once
  the recording is closed. The recording is not lost: the error carries the
  document and names the file that keeps a copy, which
  ``mavu.db.save_kept_trace`` stores later.
* While it records, the native core hands a document to
  :meth:`Profiler.store_trace_parts` each time ``buffer_mb / 4`` of records
  wait in memory (and at the end of each test, and of the recording); the
  background writer (:mod:`mavu.writer`) stores them as further documents of
  the same trace, so memory stays flat however long the recording runs.

Everything here runs while recording is active in the calling thread, so it
must stay in a file that the native frame filter never records.
"""

from __future__ import annotations

import atexit
import contextvars
import dataclasses
import functools
import inspect
import os
import sys
import threading as _threading
from typing import Any, Callable, Dict, Iterable, List, Optional, Set, TypeVar

from mavu import clock
from mavu.config import DEFAULT_DB_PATH, apply_serializer_settings, find_project_root, load_config, validate
from mavu.config_errors import unknown_key
from mavu.isolation import keep_out_of_fake_file_systems

__all__ = [
    "DEFAULT_DB_PATH",
    "Profiler",
    "RecordedCounts",
    "RecordingError",
    "SavedTrace",
    "Trace",
    "current_trace_id",
    "disable",
    "enable",
    "new_trace_id",
    "trace",
]

_CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"

F = TypeVar("F", bound=Callable[..., Any])


def new_trace_id() -> str:
    """A fresh trace id: "trc_" and a ULID (48 bits of milliseconds, 80 random
    bits, Crockford base-32), the same form the native core makes."""
    value = (clock.wall_time_ns() // 1_000_000) << 80 | int.from_bytes(os.urandom(10), "big")
    chars = []
    for _ in range(26):
        chars.append(_CROCKFORD[value & 31])
        value >>= 5
    return "trc_" + "".join(reversed(chars))


@dataclasses.dataclass(frozen=True)
class RecordedCounts:
    """What a trace holds, counted by the native core as records arrived."""

    #: Calls recorded (a call and its return count once).
    calls: int = 0
    #: Records made by plugins (tests, requests, queries, ...).
    plugin_records: int = 0
    #: Threads with at least one record.
    threads: int = 0


@dataclasses.dataclass(frozen=True)
class SavedTrace:
    """A trace as it was stored."""

    trace_id: str
    db_path: str
    #: Row of its last document in the database (see ``mavu.db.load_trace_row``).
    row_id: Optional[int]
    #: That document, when the trace was stored as one document built at
    #: the end; ``None`` when it was written out in parts while recording.
    document: Optional[bytes] = None
    #: What the whole trace holds, when it was written out in parts.
    counts: Optional[RecordedCounts] = None


class Profiler:
    """Holds what registration reads: the configuration, where traces go, and
    the identity of the trace. After `register_profiler(profiler)` its
    `native_profiler` attribute is the native state that records."""

    def __init__(
        self,
        *,
        config: Optional[Dict[str, Any]] = None,
        db_path: "os.PathLike[str] | str" = DEFAULT_DB_PATH,
        one_trace_per_test: bool = False,
        trace_id: Optional[str] = None,
        source: str = "script",
    ) -> None:
        self.config: Dict[str, Any] = dict(config or {})
        self.db_path = db_path
        self.one_trace_per_test = one_trace_per_test
        self.trace_id = trace_id if trace_id is not None else new_trace_id()
        self.source = source
        self.native_profiler: Any = None
        # Recorded paths are relative to the working directory: readers
        # started elsewhere find the sources through these.
        cwd = os.getcwd()
        self.recorded_in: Dict[str, Any] = {"cwd": cwd, "project_root": find_project_root(cwd)}
        # Documents handed to the writer and not yet known to be stored.
        self._jobs: List[Any] = []
        # Per trace id: calls, plugin records, thread keys.
        self._counts: Dict[str, List[Any]] = {}
        keep_out_of_fake_file_systems()
        if self.streams():
            # Here, not at the first document: importing what a document
            # needs (the writer, the commit, which reads .git, ~25 ms) and
            # starting the writer's thread would otherwise happen inside a
            # user call.
            import mavu.git  # noqa: F401
            import mavu.version  # noqa: F401
            from mavu import writer

            writer.start()

    @classmethod
    def from_config(cls, config: Dict[str, Any], *, source: str, **attrs: Any) -> "Profiler":
        """A profiler for settings made by :func:`mavu.config.load_config`."""
        return cls(config=config, db_path=config["db_path"], source=source, **attrs)

    def __call__(self, *args: Any) -> None:
        # Registration requires a callable; the native profile function does
        # the work, so calling the object itself does nothing.
        return None

    def _native(self) -> Any:
        if self.native_profiler is None:
            raise RecordingError("this profiler was never registered")
        return self.native_profiler

    def build_trace(self) -> bytes:
        """Everything recorded since the last build, as one trace document
        (while streaming: since the last document handed over)."""
        return self._native().build_trace()

    def streams(self) -> bool:
        """Whether the native core writes documents out while it records
        (the ``buffer_mb`` setting)."""
        return bool(self.config.get("buffer_mb"))

    # -- what the native core calls --------------------------------------

    #: Whether the last document of a trace is handed over outside the
    #: program's own calls (after a test), where storing it at once pauses
    #: nothing that is timed.
    final_between_calls = False

    def store_trace_parts(self, trace_id: str, parts: List[Any], facts: Dict[str, Any], final: bool) -> Any:
        """Store one document that the native core hands over: ``parts``
        joined make the document, ``facts`` are its listing columns and
        counts. ``final`` is true for the last document of a trace (the end
        of a test, of a request, of the recording). Queues it for the
        background writer and returns the :class:`mavu.writer.Job`; runs
        inside the program's events, so it only queues."""
        from mavu import writer

        # For pyfakefs loaded by the program after the start.
        keep_out_of_fake_file_systems()
        counts = self._counts.setdefault(trace_id, [0, 0, set(), 0])
        counts[0] += facts.get("calls", 0)
        counts[1] += facts.get("plugin_records", 0)
        counts[2].update(facts.get("thread_ids", ()))
        counts[3] += 1
        # Where a document that a failed save kept goes back among the others.
        facts["number"] = counts[3]
        # Inside the program's calls: os.fspath is not called for a str, the
        # usual case, since a test may have replaced it.
        db_path = self.db_path if isinstance(self.db_path, str) else os.fspath(self.db_path)
        job = writer.submit(
            db_path,
            trace_id,
            parts,
            facts,
            timeout=self.config.get("sqlite_busy_timeout", 60),
            metadata=self.final_metadata(trace_id) if final else None,
            retention=self.retention(),
            label=self.label(),
            between_calls=final and self.final_between_calls,
        )
        # Done and stored jobs need no more waiting for.
        self._jobs = [j for j in self._jobs if not j.done() or j.error is not None]
        self._jobs.append(job)
        return job

    def final_metadata(self, trace_id: str) -> Dict[str, Any]:
        """What the last document of a trace is stored with: where it was
        recorded, when the recording stopped, and :meth:`trace_metadata`."""
        metadata = dict(self.recorded_in, stopped_at=clock.wall_time())
        metadata.update(self.trace_metadata(trace_id) or {})
        return metadata

    def trace_metadata(self, trace_id: str) -> Optional[Dict[str, Any]]:
        """The metadata stored with the last document of a trace (a test's
        node id and outcome, a request's method and status); none here."""
        return None

    def label(self) -> Optional[str]:
        """What this profiler's documents are, for the warning when one
        cannot be stored ("the trace of GET /"); ``None``: the storage's own
        warning, which names the trace id."""
        return None

    def retention(self) -> Optional[Any]:
        """Limits (most traces, most stored bytes) for the writer to prune
        the database with after storing a document; none here: recordings
        that end prune once, at their end, and say so."""
        return None

    # -- the end of a recording --------------------------------------------

    def counts(self, trace_id: Optional[str] = None) -> RecordedCounts:
        """What the documents handed over for ``trace_id`` (default: this
        profiler's own trace id) hold."""
        calls, plugin_records, threads, _ = self._counts.get(trace_id or self.trace_id, (0, 0, (), 0))
        return RecordedCounts(calls, plugin_records, len(threads))

    def wait_stored(self) -> None:
        """Wait until every document handed to the writer is stored. Raises
        the first :class:`mavu.db.StorageError` met (its document is kept in
        a file, as for any failed save)."""
        jobs, self._jobs = self._jobs, []
        first: Optional[BaseException] = None
        for job in jobs:
            try:
                job.wait()
            except BaseException as error:
                if first is None:
                    first = error
        if first is not None:
            raise first

    def save(self) -> SavedTrace:
        """Store what is left of the trace in ``db_path``, after the
        documents written out while recording, and wait until all of them
        are stored.

        The records stored are no longer in the profiler: when storing
        fails, the :class:`mavu.db.StorageError` carries the document and
        the name of the file that keeps a copy of it."""
        db_path = os.fspath(self.db_path)
        if self.streams():
            job = self._native().store_trace()
            self.wait_stored()
            return SavedTrace(self.trace_id, db_path, job.row_id, None, self.counts())

        from mavu.db import save_trace_in_sqlite

        keep_out_of_fake_file_systems()
        document = self.build_trace()
        row_id = save_trace_in_sqlite(
            db_path,
            self.trace_id,
            timeout=self.config.get("sqlite_busy_timeout", 60),
            msgpack=document,
            metadata=self.final_metadata(self.trace_id),
        )
        return SavedTrace(self.trace_id, db_path, row_id, document)


class RecordingError(RuntimeError):
    """``enable()``/``disable()`` used out of turn."""


# ---------------------------------------------------------------------------
# The open recording


def _threading_hook() -> Any:
    getter = getattr(_threading, "getprofile", None)  # Python 3.10+
    return getter() if getter is not None else getattr(_threading, "_profile_hook", None)


def _stop_this_thread(previous: Any) -> None:
    from mavu import _mavu

    _mavu.register_noop_profiler()
    if _is_native_profiler(previous):
        # Another mavu recording had this thread (a request's middleware, a
        # test run's plugin): it records again from here on.
        previous.register_threading_profiler(None, "call", None)
        return
    # Otherwise only a Python-level profile function can be put back;
    # sys.getprofile() reports another C profiler's own object, which is not
    # a profile function.
    sys.setprofile(previous if callable(previous) else None)


def _is_native_profiler(obj: Any) -> bool:
    # The class is not exported by the native module; its name identifies it.
    kind = type(obj)
    return kind.__module__ == "mavu._mavu" and kind.__name__ == "MavuProfiler"


class _ThreadState:
    __slots__ = ("count", "installed", "previous")

    def __init__(self, installed: bool, previous: Any) -> None:
        self.count = 1
        self.installed = installed  # we installed the profile function
        self.previous = previous  # what sys.getprofile() said before


class _Session:
    def __init__(self, profiler: Profiler, previous_hook: Any, previous_serializer: Any) -> None:
        self.profiler = profiler
        self.native = profiler.native_profiler
        self.trace_id = profiler.trace_id
        self.previous_hook = previous_hook
        self.previous_serializer = previous_serializer
        self.threads: Dict[int, _ThreadState] = {}
        self.open = 0
        self.enable_entry: Optional[_Participation] = None
        self.finished = False
        # A recording of one asyncio task: how to let go of the task.
        self.task: Optional[_TaskBinding] = None

    def attach_this_thread(self) -> None:
        ident = _threading.get_ident()
        state = self.threads.get(ident)
        if state is not None:
            state.count += 1
            return
        current = sys.getprofile()
        # A thread started through the threading hook already records here
        # (its hook, then the native callback); leave it as it is.
        if current is self.native or getattr(current, "__self__", None) is self.native:
            self.threads[ident] = _ThreadState(False, None)
            return
        self.native.register_threading_profiler(None, "call", None)
        self.threads[ident] = _ThreadState(True, current)

    def finish(self, save: bool = True) -> Optional[SavedTrace]:
        self.finished = True
        if self.task is not None:
            self.task.release(self.native)
        _threading.setprofile(self.previous_hook)
        try:
            return self.profiler.save() if save else None
        finally:
            if self.previous_serializer is not None:
                from mavu import serialize

                serialize.configure(**self.previous_serializer)


class _Carrier:
    """The profile function that a thread runs for the task recordings in
    it. Each event goes to the recording its task names, whichever of them
    the thread runs; the thread's previous profile function comes back when
    the last of them ends."""

    __slots__ = ("native", "previous", "count")

    def __init__(self, native: Any, previous: Any) -> None:
        self.native = native
        self.previous = previous
        self.count = 1


class _TaskBinding:
    __slots__ = ("token", "session_token", "carrier")

    def __init__(self, token: Any, session_token: Any, carrier: Optional[_Carrier]) -> None:
        self.token = token  # of the native profiler's binding
        self.session_token = session_token  # of _task_session
        self.carrier = carrier  # None when another recorder carries the thread

    def release(self, native: Any) -> None:
        native.unbind_context(self.token)
        try:
            _task_session.reset(self.session_token)
        except ValueError:  # left from another context: that one keeps its value
            pass
        carrier = self.carrier
        if carrier is None:
            return
        carrier.count -= 1
        if carrier.count == 0:
            if getattr(_carriers, "carrier", None) is carrier:
                _carriers.carrier = None
            current = sys.getprofile()
            if current is carrier.native or getattr(current, "__self__", None) is carrier.native:
                _stop_this_thread(carrier.previous)


_carriers = _threading.local()
_task_session: "contextvars.ContextVar[Optional[_Session]]" = contextvars.ContextVar("mavu.task_session", default=None)


def _in_running_task() -> bool:
    asyncio = sys.modules.get("asyncio")
    if asyncio is None:
        return False
    try:
        return asyncio.current_task() is not None
    except RuntimeError:  # no running event loop
        return False


class _Participation:
    __slots__ = ("session", "thread_id", "thread")

    def __init__(self, session: _Session) -> None:
        self.session = session
        self.thread_id = _threading.get_ident()
        self.thread = _threading.current_thread()


_lock = _threading.RLock()
_session: Optional[_Session] = None


def _start_session(load: Callable[[], Dict[str, Any]], source: str) -> _Session:
    from mavu import _mavu

    # load() checks every setting, the plugins' and the serializer's too, so
    # a bad one never reaches registration, where the native core could only
    # report it as a broken plugin loader.
    config = load()
    profiler = Profiler.from_config(config, source=source)
    previous_serializer = apply_serializer_settings(config["serializer"])
    previous_hook = _threading_hook()
    previous_profile = sys.getprofile()
    try:
        _mavu.register_profiler(profiler)
    except BaseException:
        _stop_this_thread(previous_profile)
        _threading.setprofile(previous_hook)
        if previous_serializer is not None:
            from mavu import serialize

            serialize.configure(**previous_serializer)
        raise
    session = _Session(profiler, previous_hook, previous_serializer)
    session.threads[_threading.get_ident()] = _ThreadState(True, previous_profile)
    return session


def _start_task_session(load: Callable[[], Dict[str, Any]], source: str) -> _Session:
    from mavu import _mavu

    before = sys.getprofile()
    previous_hook = _threading_hook()
    session = _start_session(load, source)
    del session.threads[_threading.get_ident()]
    native = session.native
    carrier = getattr(_carriers, "carrier", None)
    if carrier is not None and (before is carrier.native or getattr(before, "__self__", None) is carrier.native):
        carrier.native.register_threading_profiler(None, "call", None)
        carrier.count += 1
    elif _is_native_profiler(before) or _is_native_profiler(getattr(before, "__self__", None)):
        # Another mavu recorder (a test run's, a request's) carries the
        # thread: it goes on recording what this task does not.
        _mavu.register_noop_profiler()
        (before if _is_native_profiler(before) else before.__self__).register_threading_profiler(None, "call", None)
        carrier = None
    else:
        carrier = _carriers.carrier = _Carrier(native, before)
    _threading.setprofile(previous_hook)
    session.task = _TaskBinding(native.bind_context(), _task_session.set(session), carrier)
    return session


def join_recording(load: Callable[[], Dict[str, Any]], source: str, in_task: bool = False) -> _Participation:
    """Enter the open recording, or start one with the settings ``load()``
    gives. The calling thread records from here on. ``in_task``: a block
    entered in an asyncio task with no recording open records that task."""
    global _session
    with _lock:
        if _session is None and in_task and _in_running_task():
            session = _task_session.get()
            if session is None or session.finished:
                session = _start_task_session(load, source)
            session.open += 1
            return _Participation(session)
        if _session is None:
            _session = _start_session(load, source)
        else:
            _session.attach_this_thread()
        _session.open += 1
        return _Participation(_session)


def leave_recording(part: _Participation, end_recording: bool = False, save: bool = True) -> Optional[SavedTrace]:
    """Leave the recording. The calling thread stops recording when this was
    its last participation; the recording ends when this was the last
    participation of all, or at once with ``end_recording``, and is then
    saved unless ``save`` is false. Returns what was saved, if anything."""
    global _session
    session = part.session
    stop_here = None
    with _lock:
        state = session.threads.get(part.thread_id)
        if state is not None:
            state.count -= 1
            if state.count == 0:
                del session.threads[part.thread_id]
                if state.installed and part.thread_id == _threading.get_ident():
                    stop_here = state
        session.open -= 1
        finish = not session.finished and (session.open == 0 or end_recording)
        if finish:
            session.finished = True
            session.enable_entry = None
            if _session is session:
                _session = None
            # Ended early (mavu run's program is over): this thread stops
            # even if its own enable() or blocks were never closed.
            state = session.threads.pop(_threading.get_ident(), None)
            if state is not None and state.installed:
                stop_here = state
    if stop_here is not None:
        _stop_this_thread(stop_here.previous)
    if finish:
        return session.finish(save)
    return None


def current_trace_id() -> Optional[str]:
    """The id of the open recording, or ``None``."""
    session = _task_session.get() if _session is None else _session
    return session.trace_id if session is not None and not session.finished else None


# ---------------------------------------------------------------------------
# Public API


# The keyword arguments of trace() and enable() beyond the settings.
_OWN_ARGUMENTS = ("include", "ignore", "source")


def _overrides(origin: str, unknown: Dict[str, Any], **given: Any) -> Dict[str, Any]:
    """The settings given as keyword arguments, checked. An argument that
    is no setting is a ConfigError too, naming the one meant."""
    if unknown:
        raise unknown_key(next(iter(unknown)), list(given) + list(_OWN_ARGUMENTS), origin)
    options = {key: value for key, value in given.items() if value is not None}
    return validate(options, origin)


class Trace:
    """Records the code inside a ``with`` block, or each call of a decorated
    function, and stores it as one trace. Made by :func:`trace`."""

    def __init__(
        self,
        overrides: Dict[str, Any],
        include: Iterable[str],
        ignore: Iterable[str],
        source: str,
        origin: str = "mavu.trace() argument",
    ) -> None:
        self._overrides = overrides
        self._include = list(include) if not isinstance(include, str) else [include]
        self._ignore = list(ignore) if not isinstance(ignore, str) else [ignore]
        self._source = source
        self._origin = origin
        # Participations per thread: one Trace object may be entered in
        # several threads, or re-entered (recursion) in one. Those entered
        # in asyncio tasks are kept per task, since the tasks of one thread
        # enter and leave their blocks in any order.
        self._local = _threading.local()
        self._in_tasks: "contextvars.ContextVar[tuple]" = contextvars.ContextVar("mavu.trace_blocks", default=())

    def _copy(self) -> "Trace":
        return Trace(self._overrides, self._include, self._ignore, self._source, self._origin)

    def _load(self) -> Dict[str, Any]:
        return load_config(
            overrides=self._overrides, origin=self._origin, include=self._include, ignore=self._ignore
        )

    def __enter__(self) -> str:
        part = join_recording(self._load, self._source, in_task=True)
        if _in_running_task():
            self._in_tasks.set(self._in_tasks.get() + (part,))
        else:
            self._local.__dict__.setdefault("stack", []).append(part)
        return part.session.trace_id

    def __exit__(self, *exc_info: Any) -> None:
        entered = self._in_tasks.get()
        if entered and _in_running_task():
            self._in_tasks.set(entered[:-1])
            leave_recording(entered[-1])
        else:
            leave_recording(self._local.stack.pop())

    def __call__(self, func: F) -> F:
        if inspect.isgeneratorfunction(func) or inspect.isasyncgenfunction(func):
            raise TypeError(
                "mavu.trace() cannot decorate the generator function {}: its body runs "
                "later, while it is iterated; put `with mavu.trace():` around the code "
                "that consumes it".format(getattr(func, "__qualname__", func))
            )
        if inspect.iscoroutinefunction(func):

            @functools.wraps(func)
            async def traced_coroutine(*args: Any, **kwargs: Any) -> Any:
                with self._copy():
                    return await func(*args, **kwargs)

            return traced_coroutine  # type: ignore[return-value]

        @functools.wraps(func)
        def traced(*args: Any, **kwargs: Any) -> Any:
            with self._copy():
                return func(*args, **kwargs)

        return traced  # type: ignore[return-value]


def trace(
    func: Optional[Callable[..., Any]] = None,
    *,
    db_path: "Optional[os.PathLike[str] | str]" = None,
    threading: Optional[bool] = None,
    lightweight_repr: Optional[bool] = None,
    sqlite_busy_timeout: Optional[int] = None,
    buffer_mb: Optional[int] = None,
    max_trace_mb: Optional[int] = None,
    max_traces: Optional[int] = None,
    max_db_mb: Optional[int] = None,
    filters: Optional[Dict[str, Any]] = None,
    plugins: Optional[Dict[str, Any]] = None,
    serializer: Optional[Dict[str, Any]] = None,
    include: Iterable[str] = (),
    ignore: Iterable[str] = (),
    source: str = "api",
    **unknown: Any,
) -> Any:
    """Record a block or a function and save it as one trace.

    ``with mavu.trace() as trace_id: ...`` records the block;
    ``@mavu.trace()`` (or ``@mavu.trace``) records each call of the
    function, a coroutine function's included. The trace is stored when the
    recording ends, in ``db_path`` (default: ``.mavu/db.sqlite3`` in the
    project root, or what the project's settings say).

    Keyword arguments override the project's settings (see
    :mod:`mavu.config`); ``include`` and ``ignore`` add texts to the
    include and ignore lists. Inside an open recording a ``trace()`` joins
    it and its arguments are not applied. A bad value, or an argument that
    is no setting, raises :class:`mavu.config.ConfigError` here; a bad
    setting in the project's files raises it when the recording starts,
    before anything is recorded.

    When the trace cannot be stored, the end of the recording raises
    :class:`mavu.db.StorageError`; its ``kept_path`` names a file holding the
    trace document (see :func:`mavu.db.save_kept_trace`).
    """
    overrides = _overrides(
        "mavu.trace() argument",
        unknown,
        db_path=db_path,
        threading=threading,
        lightweight_repr=lightweight_repr,
        sqlite_busy_timeout=sqlite_busy_timeout,
        buffer_mb=buffer_mb,
        max_trace_mb=max_trace_mb,
        max_traces=max_traces,
        max_db_mb=max_db_mb,
        filters=filters,
        plugins=plugins,
        serializer=serializer,
    )
    tracer = Trace(overrides, include, ignore, source)
    if func is not None:
        if not callable(func):
            raise TypeError("mavu.trace() takes keyword arguments, or the function to decorate")
        return tracer(func)
    return tracer


def enable(
    *,
    db_path: "Optional[os.PathLike[str] | str]" = None,
    threading: Optional[bool] = None,
    lightweight_repr: Optional[bool] = None,
    sqlite_busy_timeout: Optional[int] = None,
    buffer_mb: Optional[int] = None,
    max_trace_mb: Optional[int] = None,
    max_traces: Optional[int] = None,
    max_db_mb: Optional[int] = None,
    filters: Optional[Dict[str, Any]] = None,
    plugins: Optional[Dict[str, Any]] = None,
    serializer: Optional[Dict[str, Any]] = None,
    include: Iterable[str] = (),
    ignore: Iterable[str] = (),
    source: str = "api",
    **unknown: Any,
) -> str:
    """Start recording the calling thread (and, with ``threading``, the
    threads it starts) until :func:`disable`; return the trace id.

    Takes the keyword arguments of :func:`trace`. Inside an open recording
    it joins that one. Raises :class:`RecordingError` when ``enable()`` is
    already in force. A recording still enabled when the interpreter exits
    is saved then.
    """
    origin = "mavu.enable() argument"
    overrides = _overrides(
        origin,
        unknown,
        db_path=db_path,
        threading=threading,
        lightweight_repr=lightweight_repr,
        sqlite_busy_timeout=sqlite_busy_timeout,
        buffer_mb=buffer_mb,
        max_trace_mb=max_trace_mb,
        max_traces=max_traces,
        max_db_mb=max_db_mb,
        filters=filters,
        plugins=plugins,
        serializer=serializer,
    )
    tracer = Trace(overrides, include, ignore, source, origin)
    with _lock:
        if _session is not None and _session.enable_entry is not None:
            raise RecordingError(
                "mavu.enable() is already in force (trace {}); call mavu.disable() first".format(
                    _session.trace_id
                )
            )
        part = join_recording(tracer._load, source)
        part.session.enable_entry = part
    _save_at_exit_once()
    return part.session.trace_id


def disable() -> str:
    """Stop what :func:`enable` started and return the trace id. The trace
    is saved now, unless ``trace()`` blocks of the same recording are still
    open: then it is saved when the last of them ends.

    Must be called from the thread that called ``enable()``, unless that
    thread has ended; otherwise raises :class:`RecordingError`.
    """
    with _lock:
        session = _session
        part = session.enable_entry if session is not None else None
        if part is None:
            raise RecordingError("mavu.disable() called, but mavu.enable() is not in force")
        if part.thread_id != _threading.get_ident() and part.thread.is_alive():
            raise RecordingError(
                "mavu.disable() must be called in the thread that called mavu.enable() "
                "({!r}) while that thread runs".format(part.thread.name)
            )
        session.enable_entry = None
    leave_recording(part)
    return session.trace_id


_exit_hook_registered = False


def _save_at_exit_once() -> None:
    global _exit_hook_registered
    if not _exit_hook_registered:
        _exit_hook_registered = True
        atexit.register(_save_enabled_at_exit)


def _save_enabled_at_exit() -> None:
    with _lock:
        session = _session
        part = session.enable_entry if session is not None else None
        if part is None:
            return
        session.enable_entry = None
    try:
        leave_recording(part)
    except Exception as error:  # the interpreter is going away; say why, don't raise
        sys.stderr.write("mavu: error: could not save trace {}: {}\n".format(session.trace_id, error))
