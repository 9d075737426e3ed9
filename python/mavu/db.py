"""Trace storage: one SQLite database holding every saved trace document,
or a PostgreSQL database that several machines share.

The native profiler hands each finished trace document (one MessagePack map,
as bytes) to :func:`save_trace_in_sqlite`, or, while it records, as a list of
parts to the background writer (``mavu.writer``), which stores them through
:func:`save_trace_parts`.  A document is stored compressed (zstd, level 1) as
a BLOB, one row per save, and given back by the readers exactly as it was
built.  Rows written before compression came (schema version 1) hold the
document itself and are read as they are.  The same trace id may legitimately be saved several
times (for example a profiler that saves, keeps running and saves again), so
the trace id is not a key: each row has its own autoincrement ``row_id`` and a
``save_seq`` numbering the saves of one trace id from 1.  Nothing is ever
overwritten.

Beside the BLOB, each row keeps a few columns for listing traces without
touching the documents; they are taken from the document by a streaming scan
of its top-level map that skips over the records instead of decoding them
(or, for a document in parts, from the facts that the profiler counted while
building it).

Why zstd level 1 and no table of repeated values: on the documents of a real
test suite (boltons), level 1 shrinks them 20 to 160 times at 0.6 to 2 GB/s;
values that recur byte for byte were 0 to 62 % of their large values, so a
value table would save less than the compression already does, and a long
window (zstd's long-distance matching) made them smaller on one document in
eight, at a third of the speed.

Several versions of mavu may share a database: the schema version is in
``PRAGMA user_version``, migrations only add, and a version that finds a
newer schema refuses the database with :class:`NotATraceDatabaseError`
instead of misreading it.

Saves go through one connection per database and process, kept open between
saves: opening a connection costs little, but closing the last one makes
SQLite copy the whole write-ahead log into the database file, which for a
multi-megabyte document is a second write of the document.  Kept open, the
log is copied by SQLite's own automatic checkpoints, a few saves at a time,
and when the process exits.  Each save re-checks that the file is still the
one the connection opened; a forked child never touches its parent's
connection.  The other functions open a short-lived connection each.  The
module is safe to use from several threads and from several processes at once
(parallel test workers writing one database).  Writers take the write lock up
front (``BEGIN IMMEDIATE``) and wait for it up to the busy time-out.

A ``db_path`` that is a ``postgresql://`` URL stores the same rows in a
PostgreSQL database (``mavu.postgres`` holds what differs: connecting,
the schema and its version, URLs shown without passwords).  There every
function of a process shares one kept connection per database, since a
connection to a server costs round trips and a server process; the saves
of one trace id take turns under an advisory lock, as SQLite's writers do
under its write lock; a deletion leaves the freed space to the server's
autovacuum.

A save that fails because the database cannot be used (locked beyond the
busy time-out, not writable, disk full, damaged file) loses nothing: the
:class:`StorageError` carries the document, and the document is also kept in
a file (``unsaved/`` beside the database, or in the temporary folder), named
in the error and in a warning; :func:`save_kept_trace` stores it later.
"""

from __future__ import annotations

import _thread
import atexit
import dataclasses
import errno
import datetime
import io
import json
import logging
import os
import sqlite3
import stat
import sys
import tempfile
import threading
import urllib.parse
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Tuple, Union

import msgpack

from mavu import clock, postgres

__all__ = [
    "SCHEMA_VERSION",
    "DatabaseSummary",
    "DatabaseLockedError",
    "DatabaseMissingError",
    "InvalidTraceDocumentError",
    "NotATraceDatabaseError",
    "StorageError",
    "TraceInfo",
    "TraceNotFoundError",
    "copy_traces",
    "database_exists",
    "database_summary",
    "describe",
    "location",
    "delete_traces",
    "list_traces",
    "load_trace",
    "load_trace_index",
    "load_trace_row",
    "prune",
    "retain",
    "RetentionResult",
    "save_trace_parts",
    "save_kept_trace",
    "save_trace_in_sqlite",
    "save_trace_index",
    "set_trace_metadata",
    "trace_info",
    "unsaved_folder",
]

PathArg = Union[str, "os.PathLike[str]"]
TimeArg = Union[float, int, datetime.datetime]

_logger = logging.getLogger("mavu")


# ---------------------------------------------------------------------------
# Errors


class StorageError(Exception):
    """A trace database could not be used.  ``path`` names the database.

    When SQLite (or the operating system) reported the failure, the original
    exception is kept as ``__cause__``.

    Raised by a save that could not store its document, it also carries what
    a retry needs: ``trace_id``, ``document`` (the bytes) and ``kept_path``,
    the file holding a copy of the document (``None`` when none could be
    written; the message then says why).
    """

    def __init__(self, path: Optional[PathArg], message: str) -> None:
        self.path = describe(path) if path is not None else None
        if self.path is not None:
            message = "trace database {!r}: {}".format(self.path, message)
        super().__init__(message)
        self.trace_id: Optional[str] = None
        self.document: Optional[bytes] = None
        self.kept_path: Optional[str] = None


class DatabaseMissingError(StorageError):
    """A reader was pointed at a database file that does not exist."""


class DatabaseLockedError(StorageError):
    """Another connection held the database longer than the busy time-out."""


class NotATraceDatabaseError(StorageError):
    """The file is not a SQLite database, is damaged, belongs to another
    program, or was written by a newer version of this package."""


class InvalidTraceDocumentError(StorageError, ValueError):
    """The bytes given to save are not a trace document."""


class TraceNotFoundError(StorageError, LookupError):
    """No stored document matches the requested row."""


# ---------------------------------------------------------------------------
# Schema

#: Schema version written to ``PRAGMA user_version``.
SCHEMA_VERSION = 3

# MIGRATIONS[n] takes a database from schema version n to n + 1.  A new
# database runs all of them in order, an older one only those it lacks, so a
# schema change is always a new entry appended here, never an edit of an old
# one.
MIGRATIONS: List[Tuple[str, ...]] = [
    # 0 -> 1: the first layout.
    (
        """
        CREATE TABLE traces (
            row_id INTEGER PRIMARY KEY AUTOINCREMENT,
            trace_id TEXT NOT NULL,
            save_seq INTEGER NOT NULL,
            saved_at REAL NOT NULL,
            source TEXT,
            timestamp REAL,
            byte_size INTEGER NOT NULL,
            frames_of_interest_count INTEGER NOT NULL,
            frames_count INTEGER NOT NULL,
            thread_count INTEGER NOT NULL,
            version TEXT,
            commit_sha TEXT,
            metadata TEXT,
            document BLOB NOT NULL
        )
        """,
        "CREATE UNIQUE INDEX traces_by_trace_id ON traces (trace_id, save_seq)",
        "CREATE INDEX traces_by_saved_at ON traces (saved_at)",
    ),
    # 1 -> 2: compressed documents. "encoding" says how "document" holds the
    # document: NULL for the bytes themselves, "zstd" for one zstd frame of
    # them; "stored_size" is the BLOB's length (NULL: byte_size).
    (
        "ALTER TABLE traces ADD COLUMN encoding TEXT",
        "ALTER TABLE traces ADD COLUMN stored_size INTEGER",
    ),
    # 2 -> 3: what a reader derived from a trace's documents and keeps, so
    # that it is not derived again (the viewer's call index): one row per
    # trace, "covers" naming the document rows it was made from ("1,2,5"),
    # "format" the reader's layout of "data". Deleting any document of a
    # trace deletes its row.
    (
        """
        CREATE TABLE trace_index (
            trace_id TEXT PRIMARY KEY,
            format INTEGER NOT NULL,
            covers TEXT NOT NULL,
            made_at REAL NOT NULL,
            data BLOB NOT NULL
        )
        """,
        """
        CREATE TRIGGER trace_index_follows_documents AFTER DELETE ON traces
        BEGIN
            DELETE FROM trace_index WHERE trace_id = OLD.trace_id;
        END
        """,
    ),
]

_ZSTD = "zstd"
# Level 1: the measured best of size for speed on trace documents (see the
# module's docstring).
_ZSTD_LEVEL = 1
_compressors = threading.local()


def _zstd() -> Any:
    import zstandard

    return zstandard


def _compressor() -> Any:
    # A compressor is not safe to share between threads; one per thread is
    # reused, since making one allocates its tables.
    compressor = getattr(_compressors, "compressor", None)
    if compressor is None:
        compressor = _compressors.compressor = _zstd().ZstdCompressor(level=_ZSTD_LEVEL)
    return compressor


def prepare_to_save() -> None:
    """Import the compressor and make the calling thread's one now. A
    recording writes documents while the program runs, and what the first
    save would set up (the module, its tables) would otherwise be allocated
    in the middle of the program, where its own memory checks see it.
    Whatever fails here is left for the save itself to report."""
    try:
        _compressor()
    except Exception:
        pass


# The compressed output grows in pieces of this size. A stream's default
# buffer (128 KiB, taken from the interpreter's allocator) would show as
# that much more memory in a program that measures its own while a document
# is written out.
_COMPRESSED_PIECE = 16 << 10


def _compress_parts(parts: Iterable[Any], size: int) -> bytes:
    """One zstd frame of the concatenated ``parts`` (any objects with the
    buffer protocol), ``size`` bytes in all.  The compressor works without
    the interpreter lock, a part at a time."""
    chunker = _compressor().chunker(size=size, chunk_size=_COMPRESSED_PIECE)
    out: List[bytes] = []
    for part in parts:
        out.extend(chunker.compress(part))
    out.extend(chunker.finish())
    return b"".join(out)


# Documents at least this large are compressed in a thread of their own while
# the caller's thread checks them: the compressor gives up the interpreter
# lock, the check keeps it, so the two take the time of the longer one.
_COMPRESS_ALONGSIDE = 4 << 20


def _compress_alongside(document: bytes) -> Callable[[], bytes]:
    """Starts compressing ``document``; the function returned waits for the
    result (and raises what the compression raised)."""
    if len(document) < _COMPRESS_ALONGSIDE:
        blob = _compress_parts([document], len(document))
        return lambda: blob
    done = _thread.allocate_lock()
    done.acquire()
    result: List[Any] = []

    def work() -> None:
        try:
            result.append(_compress_parts([document], len(document)))
        except BaseException as error:
            result.append(error)
        finally:
            done.release()

    try:
        # Not a threading.Thread: the threading module's profile hook would
        # make a recording record it.
        _thread.start_new_thread(work, ())
    except RuntimeError:  # no new threads at interpreter shutdown
        work()

    def wait() -> bytes:
        done.acquire()
        if isinstance(result[0], BaseException):
            raise result[0]
        return result[0]

    return wait


def _stored_document(blob: Any, encoding: Optional[str], path: str) -> bytes:
    if encoding is None:
        return bytes(blob)
    if encoding == _ZSTD:
        return _zstd().ZstdDecompressor().decompress(blob)
    raise NotATraceDatabaseError(
        path, "a document is stored as {!r}, which this mavu cannot read; upgrade mavu".format(encoding)
    )

# Set once when the file is created, before the first table: the page size
# cannot change later in WAL mode.  A commit writes each page it touches
# whole to the log (the row's, two indexes', the id counter's), so a test's
# document, a few KB once compressed, is saved twice as fast with 16 KiB
# pages as with 64 KiB (348 against 173 us, bench_db.py); multi-megabyte
# documents are saved as fast with either.  Incremental auto-vacuum lets
# deletions give space back to the file system.
_NEW_DATABASE_PRAGMAS = (
    "PRAGMA page_size = 16384",
    "PRAGMA auto_vacuum = INCREMENTAL",
)

# WAL keeps readers and writers from blocking each other.  NORMAL sync in WAL
# mode cannot corrupt the database; a power cut may lose the last saves only.
_CONNECTION_PRAGMAS = (
    "PRAGMA synchronous = NORMAL",
    "PRAGMA foreign_keys = ON",
)

_INFO_COLUMNS = (
    "row_id, trace_id, save_seq, saved_at, source, timestamp, byte_size, "
    "frames_of_interest_count, frames_count, thread_count, version, "
    "commit_sha, metadata"
)


@dataclasses.dataclass(frozen=True)
class TraceInfo:
    """One stored document, without its bytes."""

    row_id: int
    trace_id: str
    #: 1 for the first save of this trace id, 2 for the second, ...
    save_seq: int
    #: When the document was stored (seconds since the epoch).
    saved_at: float
    source: Optional[str]
    #: The document's own "timestamp": when its profiler was created.
    timestamp: Optional[float]
    byte_size: int
    frames_of_interest_count: int
    #: Records of all threads in the document's "frames" map.
    frames_count: int
    thread_count: int
    version: Optional[str]
    commit_sha: Optional[str]
    #: Extra fields such as a test's node id and outcome, or None.
    metadata: Optional[Dict[str, Any]]


@dataclasses.dataclass(frozen=True)
class DatabaseSummary:
    #: Distinct trace ids.
    trace_count: int
    #: Stored documents (rows); larger than trace_count when ids were saved
    #: more than once.
    document_count: int
    #: Bytes of all stored documents.
    total_bytes: int
    #: Size of the database file itself, without its -wal and -shm files.
    file_size: int
    #: Size of the -wal file, 0 when there is none.
    wal_size: int
    #: Bytes the stored documents take in the database (compressed).
    stored_bytes: int = 0


@dataclasses.dataclass(frozen=True)
class RetentionResult:
    """What :func:`retain` deleted."""

    #: Whole traces deleted, oldest first.
    trace_ids: Tuple[str, ...]
    #: Documents (rows) deleted.
    documents: int
    #: Stored (compressed) bytes they took.
    stored_bytes: int

    @property
    def traces(self) -> int:
        return len(self.trace_ids)


# ---------------------------------------------------------------------------
# Reading the document's top-level map


@dataclasses.dataclass
class _DocumentFacts:
    source: Optional[str] = None
    timestamp: Optional[float] = None
    frames_of_interest_count: int = 0
    frames_count: int = 0
    thread_count: int = 0
    version: Optional[str] = None
    commit_sha: Optional[str] = None


_REQUIRED_KEYS = ("frames", "frames_of_interest")


def _container_length(data: bytes, pos: int, want_map: bool) -> int:
    """Element count of the array (or map) header at ``data[pos]``.

    Reading the header ourselves lets one ``skip()`` pass over a whole record
    list in C, instead of one Python call per record.
    """
    if pos >= len(data):
        raise ValueError("document ends early")
    first = data[pos]
    fix_base, short_code, long_code = (0x80, 0xDE, 0xDF) if want_map else (0x90, 0xDC, 0xDD)
    if fix_base <= first <= fix_base + 0x0F:
        return first - fix_base
    if first == short_code:
        return int.from_bytes(data[pos + 1 : pos + 3], "big")
    if first == long_code:
        return int.from_bytes(data[pos + 1 : pos + 5], "big")
    raise ValueError("expected a MessagePack {}".format("map" if want_map else "array"))


def _scan_document(data: bytes) -> _DocumentFacts:
    """Check that ``data`` is one complete trace document and read the facts
    kept in the listing columns.

    Records are skipped, not decoded, but skipping still walks their
    structure, so truncated or malformed records are caught here.
    """
    # A file-like source keeps the unpacker's buffer small for big documents
    # (feeding the whole document would copy it, and trips max_buffer_size).
    unpacker = msgpack.Unpacker(
        io.BytesIO(data),
        read_size=1 << 20,
        raw=False,
        strict_map_key=False,
    )
    facts = _DocumentFacts()
    seen = set()
    entries = _container_length(data, 0, want_map=True)
    unpacker.read_map_header()
    for _ in range(entries):
        key = unpacker.unpack()
        if not isinstance(key, str):
            raise ValueError("document key {!r} is not a string".format(key))
        if key in seen:
            raise ValueError("document key {!r} appears twice".format(key))
        seen.add(key)
        if key == "frames_of_interest":
            facts.frames_of_interest_count = _container_length(data, unpacker.tell(), want_map=False)
            unpacker.skip()
        elif key == "frames":
            threads = _container_length(data, unpacker.tell(), want_map=True)
            unpacker.read_map_header()
            facts.thread_count = threads
            for _ in range(threads):
                unpacker.skip()  # the thread id
                facts.frames_count += _container_length(data, unpacker.tell(), want_map=False)
                unpacker.skip()
        elif key == "meta":
            meta = unpacker.unpack()
            if not isinstance(meta, dict):
                raise ValueError('"meta" is not a map')
            facts.source = _optional(meta.get("source"), str, '"meta" "source"')
            facts.version = _optional(meta.get("version"), str, '"meta" "version"')
        elif key == "timestamp":
            value = unpacker.unpack()
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise ValueError('"timestamp" is not a number')
            facts.timestamp = float(value)
        elif key == "current_commit_sha":
            facts.commit_sha = _optional(unpacker.unpack(), str, '"current_commit_sha"')
        else:
            unpacker.skip()
    missing = [key for key in _REQUIRED_KEYS if key not in seen]
    if missing:
        raise ValueError("document has no {}".format(", ".join(repr(k) for k in missing)))
    if unpacker.tell() != len(data):
        raise ValueError("extra bytes after the document")
    return facts


def _optional(value: Any, kind: type, what: str) -> Any:
    if value is not None and not isinstance(value, kind):
        raise ValueError("{} is not a {}".format(what, kind.__name__))
    return value


# ---------------------------------------------------------------------------
# Connections


def database_exists(db_path: PathArg) -> bool:
    """Whether the database file exists; a PostgreSQL database is taken to
    exist (whether the server is there shows when it is used)."""
    return postgres.is_url(db_path) or os.path.exists(os.fspath(db_path))


def location(db_path: PathArg) -> str:
    """The absolute path of a database file; a PostgreSQL URL as it is."""
    return _database_path(db_path)


def describe(db_path: PathArg) -> str:
    """``db_path`` as errors and logs show it: a PostgreSQL URL without its
    password."""
    path = db_path if isinstance(db_path, str) else os.fspath(db_path)
    return postgres.redact(path) if postgres.is_url(path) else path


def _database_path(db_path: PathArg) -> str:
    if postgres.is_url(db_path):
        return db_path  # type: ignore[return-value]
    if isinstance(db_path, bytes) or not isinstance(db_path, (str, os.PathLike)):
        raise TypeError("db_path must be a str or os.PathLike, not {}".format(type(db_path).__name__))
    path = db_path if isinstance(db_path, str) else os.fspath(db_path)
    if not isinstance(path, str):
        raise TypeError("db_path must be a text path")
    if not path:
        raise ValueError("db_path must not be empty")
    return os.path.abspath(path)


def _check_timeout(timeout: Any) -> float:
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError("timeout must be a number of seconds, not {}".format(type(timeout).__name__))
    if not timeout >= 0:
        raise ValueError("timeout must be 0 or more seconds, got {!r}".format(timeout))
    return float(timeout)


def _make_private_dirs(folder: str) -> None:
    """Create ``folder`` and missing parents, each readable by us alone.

    ``os.makedirs`` applies its mode to the last folder only, so each level
    is made here.
    """
    missing = []
    current = folder
    while not os.path.isdir(current):
        missing.append(current)
        parent = os.path.dirname(current)
        if parent == current:
            break
        current = parent
    for path in reversed(missing):
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            if not os.path.isdir(path):
                raise
            continue  # another process made it first; its mode is its own
        os.chmod(path, 0o700)  # the umask may have removed bits we need


def _create_private_file(path: str) -> None:
    """Create an empty database file readable by its owner only, unless it
    exists.  SQLite gives the -wal and -shm files the database's mode."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except FileExistsError:
        return
    try:
        os.fchmod(fd, 0o600)  # the umask may have removed our own bits
    finally:
        os.close(fd)


def _uri(path: str, mode: str) -> str:
    return "file:{}?mode={}".format(urllib.parse.quote(path), mode)


def _is_database_error(error: BaseException) -> bool:
    if isinstance(error, (sqlite3.Error, OSError)):
        return True
    # No psycopg error can exist before psycopg is imported.
    psycopg = sys.modules.get("psycopg")
    return psycopg is not None and isinstance(error, psycopg.Error)


def _wrap_postgres(url: str, error: BaseException, doing: str) -> StorageError:
    text = postgres.redact(" ".join(str(error).split()))
    if isinstance(error, ImportError):
        return StorageError(url, "cannot {}: {}".format(doing, text))
    kind = postgres.kind_of(error)
    if kind == "permission":
        return StorageError(url, "cannot {}: permission denied ({})".format(doing, text))
    if kind == "timeout":
        return DatabaseLockedError(url, "cannot {}: waited beyond the time-out ({})".format(doing, text))
    if kind == "unreachable":
        return StorageError(url, "cannot {}: the server is unreachable or went away ({})".format(doing, text))
    return StorageError(url, "cannot {}: {}".format(doing, text))


def _wrap(path: str, error: BaseException, doing: str) -> StorageError:
    """Turn a sqlite3, psycopg or OS error into the matching StorageError."""
    if postgres.is_url(path):
        return _wrap_postgres(path, error, doing)
    text = str(error)
    lowered = text.lower()
    if os.path.isdir(path):
        return StorageError(path, "cannot {}: the path is a directory".format(doing))
    if isinstance(error, sqlite3.OperationalError) and (
        "locked" in lowered or "busy" in lowered
    ):
        return DatabaseLockedError(
            path, "cannot {}: the database stayed locked by another connection "
            "beyond the busy time-out ({})".format(doing, text)
        )
    if isinstance(error, sqlite3.DatabaseError) and (
        "not a database" in lowered or "malformed" in lowered or "corrupt" in lowered
    ):
        return NotATraceDatabaseError(
            path, "cannot {}: the file is not a usable SQLite database ({})".format(doing, text)
        )
    if "readonly" in lowered or "read-only" in lowered or isinstance(error, PermissionError):
        return StorageError(path, "cannot {}: not writable ({})".format(doing, text))
    return StorageError(path, "cannot {}: {}".format(doing, text))


class _Connection:
    """Context manager: one sqlite3 connection, closed on exit, with every
    sqlite3/OS error turned into a StorageError naming the path."""

    def __init__(self, path: str, timeout: float, create: bool, doing: str) -> None:
        self.path = path
        self.timeout = timeout
        self.create = create
        self.doing = doing
        self.conn: Optional[sqlite3.Connection] = None

    def __enter__(self) -> sqlite3.Connection:
        try:
            self.conn = self._open()
            return self.conn
        except StorageError:
            self._close()
            raise
        except Exception as error:
            self._close()
            if isinstance(error, ImportError) or _is_database_error(error):
                raise _wrap(self.path, error, self.doing) from error
            raise

    def __exit__(self, kind: Any, error: Any, traceback: Any) -> None:
        self._close()
        if error is not None and _is_database_error(error) and not isinstance(error, StorageError):
            raise _wrap(self.path, error, self.doing) from error

    def _close(self) -> None:
        if self.conn is not None:
            conn, self.conn = self.conn, None
            try:
                conn.close()
            except Exception:
                pass

    def _open(self) -> Any:
        path = self.path
        if postgres.is_url(path):
            self.conn = postgres.connect(path, self.timeout)
            _ensure_schema(self.conn, path)
            return self.conn
        if self.create:
            _make_private_dirs(os.path.dirname(path))
            _create_private_file(path)
        elif not os.path.exists(path):
            raise DatabaseMissingError(path, "cannot {}: no such file".format(self.doing))
        # mode=rw never creates a file, so SQLite cannot make one with
        # default permissions behind our back.
        conn = sqlite3.connect(
            _uri(path, "rw"),
            uri=True,
            timeout=self.timeout,
            isolation_level=None,  # transactions are explicit below
            check_same_thread=False,
        )
        self.conn = conn
        new_database = os.path.getsize(path) == 0
        if new_database:
            # Setting up an empty file holds no trace yet, so its rollback
            # journal need not reach the disk (a dozen syncs); saves run
            # with the connection's own setting below.
            conn.execute("PRAGMA synchronous = OFF")
            for pragma in _NEW_DATABASE_PRAGMAS:
                conn.execute(pragma)
        mode = conn.execute("PRAGMA journal_mode = WAL").fetchone()[0]
        if str(mode).lower() != "wal":
            raise StorageError(path, "cannot switch the database to WAL mode (got {!r})".format(mode))
        for pragma in _CONNECTION_PRAGMAS:
            conn.execute(pragma)
        _ensure_schema(conn, path)
        return conn


def _ensure_postgres_schema(conn: postgres.PostgresConnection, url: str) -> None:
    version = postgres.current_version(conn)
    if version == SCHEMA_VERSION:
        return
    # Anything else is looked at again under the migration lock: another
    # process may be creating the tables right now.
    if version is not None and version > SCHEMA_VERSION:
        raise NotATraceDatabaseError(
            url, "schema version {} is newer than this mavu understands ({}); "
            "upgrade mavu".format(version, SCHEMA_VERSION)
        )
    try:
        version = postgres.migrate(conn, SCHEMA_VERSION)
    except ValueError as error:
        raise NotATraceDatabaseError(url, str(error)) from None
    if version > SCHEMA_VERSION:
        raise NotATraceDatabaseError(
            url, "schema version {} is newer than this mavu understands ({}); "
            "upgrade mavu".format(version, SCHEMA_VERSION)
        )


def _ensure_schema(conn: Any, path: str) -> None:
    if postgres.is_url(path):
        _ensure_postgres_schema(conn, path)
        return
    version = conn.execute("PRAGMA user_version").fetchone()[0]
    if version == SCHEMA_VERSION:
        return
    if version > SCHEMA_VERSION:
        raise NotATraceDatabaseError(
            path, "schema version {} is newer than this mavu understands ({}); "
            "upgrade mavu".format(version, SCHEMA_VERSION)
        )
    # Re-read under the write lock: another process may be migrating too.
    conn.execute("BEGIN IMMEDIATE")
    try:
        version = conn.execute("PRAGMA user_version").fetchone()[0]
        if version == 0:
            tables = conn.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]
            if tables:
                raise NotATraceDatabaseError(path, "the file is a SQLite database of another program")
        for step in range(version, SCHEMA_VERSION):
            for statement in MIGRATIONS[step]:
                conn.execute(statement)
        # PRAGMA takes no parameters; the value is our own integer.
        conn.execute("PRAGMA user_version = {:d}".format(max(version, SCHEMA_VERSION)))
        conn.execute("COMMIT")
    except BaseException:
        if conn.in_transaction:
            conn.execute("ROLLBACK")
        raise


def _open_reader(db_path: PathArg, timeout: float, doing: str) -> Any:
    path = _database_path(db_path)
    if postgres.is_url(path):
        # A connection to a server costs a round trip or several (TLS, a
        # password) and a server process: every use of a database shares the
        # one that saves keep (a viewer reads hundreds of rows in a row).
        return _WriterConnection(path, timeout, doing)
    return _Connection(path, timeout, create=False, doing=doing)


# ---------------------------------------------------------------------------
# The connection that saves use, one per database and process


def _file_identity(path: str) -> Optional[Tuple[int, int]]:
    try:
        info = os.stat(path)
    except OSError:
        return None
    return (info.st_dev, info.st_ino)


def _busy_timeout_ms(timeout: float) -> int:
    return min(int(timeout * 1000), 2**31 - 1)


class _Writer:
    """An open connection to one database, kept between saves.  ``lock``
    makes the threads of this process take turns with it."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.lock = threading.Lock()
        self.conn: Optional[sqlite3.Connection] = None
        self.identity: Optional[Tuple[int, int]] = None
        self.timeout = 0.0

    def connection(self, timeout: float, doing: str) -> Any:
        if postgres.is_url(self.path):
            return self._postgres_connection(timeout, doing)
        if self.conn is not None and _file_identity(self.path) != self.identity:
            # The file was deleted or replaced since: writing through this
            # connection would store into a file that nobody can open.
            self.close()
        if self.conn is None:
            opener = _Connection(self.path, timeout, create=True, doing=doing)
            conn = opener.__enter__()
            opener.conn = None  # the connection is ours now
            self.conn, self.identity, self.timeout = conn, _file_identity(self.path), timeout
        else:
            if timeout != self.timeout:
                self.conn.execute("PRAGMA busy_timeout = {:d}".format(_busy_timeout_ms(timeout)))
                self.timeout = timeout
            # Another process may have upgraded the database since.
            _ensure_schema(self.conn, self.path)
        return self.conn

    def _postgres_connection(self, timeout: float, doing: str) -> Any:
        if self.conn is not None and not self.conn.broken:
            try:
                # Also tells whether the server is still there: it may have
                # restarted since the last save.
                _ensure_schema(self.conn, self.path)
                if timeout != self.timeout:
                    postgres.set_timeout(self.conn, timeout)
                    self.timeout = timeout
                return self.conn
            except StorageError:
                raise
            except Exception:
                pass  # a new connection below; its failure is the one reported
        self.close()
        opener = _Connection(self.path, timeout, create=True, doing=doing)
        self.conn = opener.__enter__()
        opener.conn = None  # the connection is ours now
        self.timeout = timeout
        return self.conn

    def close(self) -> None:
        conn, self.conn = self.conn, None
        if conn is not None:
            try:
                conn.close()
            except Exception:
                pass


# A few databases at most: a process normally saves to one, and each kept
# connection holds three open files and a page cache.
_MAX_WRITERS = 4
_writers: Dict[str, _Writer] = {}  # least recently used first
_writers_lock = threading.Lock()
# Connections a forked child inherited: never used, never closed (closing
# one would act on the parent's locks and files), only kept referenced.
_inherited: List[sqlite3.Connection] = []


def _writer_for(path: str) -> _Writer:
    with _writers_lock:
        writer = _writers.pop(path, None) or _Writer(path)
        _writers[path] = writer
        evicted = []
        while len(_writers) > _MAX_WRITERS:
            oldest = next(iter(_writers))
            evicted.append(_writers.pop(oldest))
    for old in evicted:
        with old.lock:
            old.close()
    return writer


class _WriterConnection:
    """Context manager: the kept connection of ``path``, for this thread
    alone while inside, with sqlite3/OS errors turned into StorageErrors.
    After a failure the connection is closed; the next save opens a new one,
    so a damaged file or a full disk is looked at afresh."""

    def __init__(self, path: str, timeout: float, doing: str) -> None:
        self.path = path
        self.timeout = timeout
        self.doing = doing
        self.writer = _writer_for(path)

    def __enter__(self) -> Any:
        self.writer.lock.acquire()
        try:
            return self.writer.connection(self.timeout, self.doing)
        except BaseException as error:
            self.writer.close()
            self.writer.lock.release()
            if _is_database_error(error) and not isinstance(error, StorageError):
                raise _wrap(self.path, error, self.doing) from error
            raise

    def __exit__(self, kind: Any, error: Any, traceback: Any) -> None:
        try:
            if kind is not None:
                self.writer.close()
        finally:
            self.writer.lock.release()
        if error is not None and _is_database_error(error) and not isinstance(error, StorageError):
            raise _wrap(self.path, error, self.doing) from error


def _close_writers() -> None:
    with _writers_lock:
        writers = list(_writers.values())
        _writers.clear()
    for writer in writers:
        with writer.lock:
            writer.close()


def _forget_writers_in_child() -> None:
    global _writers_lock
    # Another thread of the parent may have held these locks at the fork.
    _writers_lock = threading.Lock()
    for writer in _writers.values():
        if writer.conn is not None:
            _inherited.append(writer.conn)
            writer.conn = None
    _writers.clear()


def _abandon_inherited_at_exit() -> None:
    # At exit the interpreter would free, and so close, the inherited
    # connections; one extra reference each keeps them from being freed.
    if _inherited:
        import ctypes

        for conn in _inherited:
            ctypes.pythonapi.Py_IncRef(ctypes.py_object(conn))


atexit.register(_close_writers)
atexit.register(_abandon_inherited_at_exit)
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_writers_in_child)


class _Transaction:
    """``BEGIN IMMEDIATE`` ... ``COMMIT``, rolled back on any exception."""

    def __init__(self, conn: Any) -> None:
        self.conn = conn

    def __enter__(self) -> Any:
        # PostgreSQL takes row locks as it goes; the numbering of a trace's
        # saves takes a lock of its own (see _insert).
        self.conn.execute("BEGIN IMMEDIATE" if isinstance(self.conn, sqlite3.Connection) else "BEGIN")
        return self.conn

    def __exit__(self, kind: Any, error: Any, traceback: Any) -> None:
        if kind is None:
            self.conn.execute("COMMIT")
        elif self.conn.in_transaction:
            try:
                self.conn.execute("ROLLBACK")
            except Exception:
                pass  # the original error is the one worth reporting


# ---------------------------------------------------------------------------
# Writing


def _encode_metadata(fields: Mapping[str, Any]) -> str:
    if not isinstance(fields, Mapping):
        raise TypeError("metadata must be a mapping, not {}".format(type(fields).__name__))
    for key in fields:
        if not isinstance(key, str):
            raise TypeError("metadata keys must be str, got {!r}".format(key))
    try:
        return json.dumps(dict(fields), sort_keys=True, allow_nan=False)
    except (TypeError, ValueError) as error:
        raise TypeError("metadata must be JSON-serialisable: {}".format(error)) from error


def save_trace_in_sqlite(
    db_path: PathArg,
    trace_id: str,
    *,
    timeout: Union[int, float],
    msgpack: bytes,
    metadata: Optional[Mapping[str, Any]] = None,
) -> int:
    """Store one trace document and return its row id.

    ``msgpack`` is the document (bytes, one MessagePack map); it is stored
    unchanged.  A second save with the same ``trace_id`` adds a row with the
    next ``save_seq``; earlier rows are kept.  ``timeout`` is the busy
    time-out in seconds.  ``metadata`` (JSON-serialisable mapping) fills the
    extra-metadata column when the caller already knows it; it can also be
    added later with :func:`set_trace_metadata`.

    The database, its folders and its schema are created on first use.  The
    document is checked before anything is written: non-bytes raise
    ``TypeError``, bytes that are not a trace document raise
    :class:`InvalidTraceDocumentError`.

    When the database cannot take the document (another :class:`StorageError`),
    nothing already stored is touched and the document is not lost: the error
    carries it (``document``, ``trace_id``) and names the file that keeps a
    copy (``kept_path``), which :func:`save_kept_trace` can store later.
    """
    return _save(db_path, trace_id, timeout, msgpack, metadata, kept_path=None)


def _save(
    db_path: PathArg,
    trace_id: str,
    timeout: Union[int, float],
    document: bytes,
    metadata: Optional[Mapping[str, Any]],
    kept_path: Optional[str],
    place: Optional[int] = None,
) -> int:
    if not isinstance(document, bytes):
        raise TypeError("msgpack must be bytes, not {}".format(type(document).__name__))
    if not isinstance(trace_id, str):
        raise TypeError("trace_id must be str, not {}".format(type(trace_id).__name__))
    if not trace_id:
        raise ValueError("trace_id must not be empty")
    busy_timeout = _check_timeout(timeout)
    metadata_text = _encode_metadata(metadata) if metadata is not None else None
    path = _database_path(db_path)
    compressed = _compress_alongside(document)
    try:
        facts = _scan_document(document)
    except Exception as error:
        raise InvalidTraceDocumentError(
            path, "trace {!r} is not a trace document: {}".format(trace_id, error)
        ) from error
    finally:
        blob = compressed()

    try:
        row_id = _insert(path, busy_timeout, trace_id, blob, len(document), facts, metadata_text, place)
    except StorageError as error:
        _keep_unsaved(error, path, trace_id, document, metadata_text, kept_path)
        raise
    return row_id


def save_trace_parts(
    db_path: PathArg,
    trace_id: str,
    parts: List[Any],
    facts: Mapping[str, Any],
    *,
    timeout: Union[int, float],
    metadata: Optional[Mapping[str, Any]] = None,
    warn: bool = True,
) -> int:
    """Store one trace document given as ``parts`` (objects with the buffer
    protocol that make the document when joined, as the native profiler
    hands it over) and return its row id.

    ``facts`` are the listing columns that the profiler counted while it
    built the document ("byte_size", "source", "timestamp",
    "frames_of_interest_count", "frames_count", "thread_count", "version",
    "commit_sha"), so the document is not scanned; "number", if there, is
    the document's place among those of its trace that the profiler handed
    over (1 for the first).  Failures are those of
    :func:`save_trace_in_sqlite`, and so is the kept copy of the document,
    which :func:`save_kept_trace` puts back at that place; ``warn=False``
    leaves the warning about it to the caller.
    """
    if not isinstance(trace_id, str) or not trace_id:
        raise TypeError("trace_id must be a non-empty str")
    busy_timeout = _check_timeout(timeout)
    metadata_text = _encode_metadata(metadata) if metadata is not None else None
    path = _database_path(db_path)
    size = int(facts["byte_size"])
    listing = _DocumentFacts(
        source=facts.get("source"),
        timestamp=facts.get("timestamp"),
        frames_of_interest_count=int(facts.get("frames_of_interest_count", 0)),
        frames_count=int(facts.get("frames_count", 0)),
        thread_count=int(facts.get("thread_count", 0)),
        version=facts.get("version"),
        commit_sha=facts.get("commit_sha"),
    )
    number = facts.get("number")
    try:
        blob = _compress_parts(parts, size)
        return _insert(path, busy_timeout, trace_id, blob, size, listing, metadata_text)
    except StorageError as error:
        _keep_unsaved(error, path, trace_id, b"".join(parts), metadata_text, None, warn, number)
        raise
    except Exception as fault:
        # A fault of ours, or a test's stand-in for a function the save
        # calls: the document is kept all the same.
        error = StorageError(path, "{}: {}".format(type(fault).__name__, fault))
        _keep_unsaved(error, path, trace_id, b"".join(parts), metadata_text, None, warn, number)
        raise error from fault


def _insert(
    path: str,
    busy_timeout: float,
    trace_id: str,
    blob: bytes,
    byte_size: int,
    facts: _DocumentFacts,
    metadata_text: Optional[str],
    place: Optional[int] = None,
) -> int:
    """Insert the row; ``place`` is the save number it should have had
    (a kept document stored after those saved since), else it is the
    trace's next."""
    with _WriterConnection(path, busy_timeout, "save trace {!r}".format(trace_id)) as conn:
        with _Transaction(conn):
            _lock_trace_id(conn, trace_id)
            # Under the write lock, so no other writer can take the same
            # number.  (An INSERT ... SELECT from the same table would stage
            # the whole document in a temporary table: a second copy.)
            (last_seq,) = conn.execute(
                "SELECT COALESCE(MAX(save_seq), 0) FROM traces WHERE trace_id = ?",
                (trace_id,),
            ).fetchone()
            seq = last_seq + 1
            if place is not None and 0 < place <= last_seq:
                _make_room(conn, trace_id, place)
                seq = place
            row_id = _insert_row(
                conn,
                (
                    trace_id,
                    seq,
                    clock.wall_time(),
                    facts.source,
                    facts.timestamp,
                    byte_size,
                    facts.frames_of_interest_count,
                    facts.frames_count,
                    facts.thread_count,
                    facts.version,
                    facts.commit_sha,
                    metadata_text,
                    blob,
                    _ZSTD,
                    len(blob),
                ),
            )
    return row_id


_ROW_COLUMNS = (
    "trace_id, save_seq, saved_at, source, timestamp, byte_size, "
    "frames_of_interest_count, frames_count, thread_count, "
    "version, commit_sha, metadata, document, encoding, stored_size"
)
_INSERT_ROW = "INSERT INTO traces ({}) VALUES ({})".format(_ROW_COLUMNS, ", ".join("?" * 15))


def _lock_trace_id(conn: Any, trace_id: str) -> None:
    """In PostgreSQL, make the writers of one trace id take turns until the
    transaction ends, so that no two take the same save number.  (SQLite's
    ``BEGIN IMMEDIATE`` already lets one writer in at a time.)"""
    if not isinstance(conn, sqlite3.Connection):
        conn.execute("SELECT pg_advisory_xact_lock(hashtext(?))", (trace_id,))


def _make_room(conn: Any, trace_id: str, place: int) -> None:
    """Move the saves of ``trace_id`` from number ``place`` on one up.  Through
    negative numbers: both databases check the unique (trace id, number)
    index row by row, so a plain ``+ 1`` could collide with the next row."""
    conn.execute(
        "UPDATE traces SET save_seq = -(save_seq + 1) WHERE trace_id = ? AND save_seq >= ?", (trace_id, place)
    )
    conn.execute("UPDATE traces SET save_seq = -save_seq WHERE trace_id = ? AND save_seq < 0", (trace_id,))


def _insert_row(conn: Any, values: Tuple[Any, ...]) -> int:
    if isinstance(conn, sqlite3.Connection):
        return int(conn.execute(_INSERT_ROW, values).lastrowid)
    return int(conn.execute(_INSERT_ROW + " RETURNING row_id", values).fetchone()[0])


# ---------------------------------------------------------------------------
# Documents that could not be saved

_KEPT_SUFFIX = ".msgpack"


def _kept_folders(db_path: str) -> List[str]:
    """Where a document that could not be saved is kept, first choice first:
    beside the database, where its owner will look, else the temporary
    folder, for a database folder that is unwritable or full.  A
    PostgreSQL database has no folder: its documents go to the private
    temporary folder, the same for every project."""
    if postgres.is_url(db_path):
        return [_temporary_kept_folder()]
    return [os.path.join(os.path.dirname(db_path), "unsaved"), _temporary_kept_folder()]


def unsaved_folder(db_path: PathArg) -> str:
    """The first place where a save into ``db_path`` that failed keeps its
    document (``unsaved/`` beside a database file)."""
    return _kept_folders(_database_path(db_path))[0]


def _temporary_kept_folder() -> str:
    user = os.getuid() if hasattr(os, "getuid") else "user"
    return os.path.join(tempfile.gettempdir(), "mavu-unsaved-{}".format(user))


def _write_private_file(path: str, content: bytes) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as out:
        out.write(content)
        out.flush()
        os.fsync(out.fileno())


def _check_private_folder(folder: str) -> None:
    """Refuse a folder that another user could read or swap: the temporary
    folder is shared, and a name there may have been made by someone else
    (or be a link into their folder) before this process came."""
    if not hasattr(os, "getuid"):
        return
    info = os.lstat(folder)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid() or info.st_mode & 0o077:
        raise PermissionError(
            errno.EACCES, "not a private folder of this user (owner {}, mode {:o})".format(
                info.st_uid, stat.S_IMODE(info.st_mode)), folder)


def _write_kept_file(
    folder: str, trace_id: str, document: bytes, metadata_text: Optional[str], number: Optional[int] = None
) -> str:
    """Write ``document`` into a new file of ``folder``, and the metadata
    that the save was given, if any, beside it (same name and ".json")."""
    _make_private_dirs(folder)
    if folder == _temporary_kept_folder():
        _check_private_folder(folder)
    # The trace id, quoted so that any id makes a file name and can be read
    # back, then the time and process that make the name unique, and the
    # document's number in its trace, if known.
    stem = "{}.{}-{}".format(urllib.parse.quote(trace_id, safe=""), clock.wall_time_ns(), os.getpid())
    if number is not None:
        stem += "-{:d}".format(number)
    final = os.path.join(folder, stem + _KEPT_SUFFIX)
    partial = os.path.join(folder, stem + ".partial")
    sidecar = final + ".json"
    try:
        if metadata_text is not None:
            _write_private_file(sidecar, metadata_text.encode("utf-8"))
        _write_private_file(partial, document)
        # Renamed only when complete: a full disk leaves no half document
        # that looks whole.
        os.rename(partial, final)
    except BaseException:
        for leftover in (partial, sidecar):
            try:
                os.unlink(leftover)
            except OSError:
                pass
        raise
    return final


def _keep_unsaved(
    error: StorageError,
    db_path: str,
    trace_id: str,
    document: bytes,
    metadata_text: Optional[str],
    kept_path: Optional[str],
    warn: bool = True,
    number: Optional[int] = None,
) -> None:
    """Give a failed save's error the document, and keep a copy in a file
    unless one exists (``kept_path``)."""
    error.trace_id = trace_id
    error.document = document
    reasons = []
    if kept_path is not None:
        error.kept_path = kept_path
    else:
        for folder in _kept_folders(db_path):
            try:
                error.kept_path = _write_kept_file(folder, trace_id, document, metadata_text, number)
                break
            except OSError as failure:
                reasons.append("{}: {}".format(folder, failure.strerror or failure))
    if error.kept_path is not None:
        note = "the document is kept in {} (store it later with mavu.db.save_kept_trace)".format(
            error.kept_path
        )
    else:
        note = "the document could not be kept in a file either ({})".format("; ".join(reasons))
    if warn:
        _logger.warning("mavu: trace %s could not be saved in %s; %s", trace_id, describe(db_path), note)
    error.args = ("{}; {}".format(error.args[0], note),) + tuple(error.args[1:])


def _kept_name(kept_path: str) -> Tuple[str, Optional[int]]:
    """The trace id and the document's number in it (None if unknown) that
    a kept file's name holds."""
    name = os.path.basename(kept_path)
    quoted, dot, stamp = name[: -len(_KEPT_SUFFIX)].rpartition(".")
    if not name.endswith(_KEPT_SUFFIX) or not dot or not quoted or not stamp:
        raise ValueError("{!r} is not a file kept by a failed save".format(kept_path))
    fields = stamp.split("-")
    number = int(fields[2]) if len(fields) == 3 and fields[2].isdigit() else None
    return urllib.parse.unquote(quoted), number


def save_kept_trace(db_path: PathArg, kept_path: PathArg, *, timeout: Union[int, float] = 60) -> int:
    """Store a document that a failed save kept in ``kept_path`` (the error's
    ``kept_path``) under its trace id, with the metadata that save was given,
    delete the file, and return the row id.  If this save fails too, the
    file stays and the error names it.

    A document written out while its trace went on goes back to its place
    among the trace's documents (the readers join them in that order), as
    long as the kept documents of one trace are stored in the order they
    were kept, as ``mavu traces import`` does."""
    kept = os.fspath(kept_path)
    trace_id, number = _kept_name(kept)
    with open(kept, "rb") as source:
        document = source.read()
    sidecar = kept + ".json"
    metadata = None
    if os.path.exists(sidecar):
        with open(sidecar, "r", encoding="utf-8") as source:
            metadata = _decode_metadata(source.read())
    row_id = _save(db_path, trace_id, timeout, document, metadata, kept_path=kept, place=number)
    for done in (kept, sidecar):
        try:
            os.unlink(done)
        except FileNotFoundError:
            pass
    return row_id


def set_trace_metadata(
    db_path: PathArg, trace_id: str, *, timeout: float = 60, **fields: Any
) -> int:
    """Merge ``fields`` into the extra metadata of every document stored
    under ``trace_id`` and return how many documents were updated.

    Keys already present are replaced, others kept.  Values must be
    JSON-serialisable.  Example: ``set_trace_metadata(db, tid,
    nodeid="tests/test_x.py::test_y", outcome="passed")``.
    """
    if not isinstance(trace_id, str):
        raise TypeError("trace_id must be str, not {}".format(type(trace_id).__name__))
    _encode_metadata(fields)  # fail before touching the database
    busy_timeout = _check_timeout(timeout)
    with _open_reader(db_path, busy_timeout, "set metadata of trace {!r}".format(trace_id)) as conn:
        with _Transaction(conn):
            rows = conn.execute(
                "SELECT row_id, metadata FROM traces WHERE trace_id = ?", (trace_id,)
            ).fetchall()
            for row_id, text in rows:
                merged = _decode_metadata(text) or {}
                merged.update(fields)
                conn.execute(
                    "UPDATE traces SET metadata = ? WHERE row_id = ?",
                    (_encode_metadata(merged), row_id),
                )
    return len(rows)


# ---------------------------------------------------------------------------
# Reading


def _decode_metadata(text: Optional[str]) -> Optional[Dict[str, Any]]:
    if text is None:
        return None
    value = json.loads(text)
    return value if isinstance(value, dict) else {"value": value}


def _epoch(value: TimeArg, name: str) -> float:
    if isinstance(value, datetime.datetime):
        return value.timestamp()
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("{} must be seconds since the epoch or a datetime".format(name))
    return float(value)


def _info(row: Tuple[Any, ...]) -> TraceInfo:
    values = list(row)
    values[-1] = _decode_metadata(values[-1])
    return TraceInfo(*values)


def list_traces(
    db_path: PathArg,
    *,
    limit: Optional[int] = None,
    source: Optional[str] = None,
    since: Optional[TimeArg] = None,
    until: Optional[TimeArg] = None,
    timeout: float = 60,
) -> List[TraceInfo]:
    """Stored documents, newest save first.

    ``since``/``until`` bound the save time (inclusive), as seconds since the
    epoch or a ``datetime``; ``source`` matches the document's source.
    """
    clauses = []
    params: List[Any] = []
    if source is not None:
        clauses.append("source = ?")
        params.append(source)
    if since is not None:
        clauses.append("saved_at >= ?")
        params.append(_epoch(since, "since"))
    if until is not None:
        clauses.append("saved_at <= ?")
        params.append(_epoch(until, "until"))
    sql = "SELECT {} FROM traces".format(_INFO_COLUMNS)
    if clauses:
        sql += " WHERE " + " AND ".join(clauses)
    # row_id follows commit order across processes; clocks may not.
    sql += " ORDER BY row_id DESC"
    if limit is not None:
        if isinstance(limit, bool) or not isinstance(limit, int) or limit < 0:
            raise ValueError("limit must be a non-negative int, got {!r}".format(limit))
        sql += " LIMIT ?"
        params.append(limit)
    with _open_reader(db_path, _check_timeout(timeout), "list traces") as conn:
        return [_info(row) for row in conn.execute(sql, params)]


def load_trace(db_path: PathArg, trace_id: str, *, timeout: float = 60) -> List[bytes]:
    """Every document stored under ``trace_id``, in save order; an empty
    list when there is none."""
    path = _database_path(db_path)
    with _open_reader(path, _check_timeout(timeout), "load trace {!r}".format(trace_id)) as conn:
        rows = conn.execute(
            "SELECT document, encoding FROM traces WHERE trace_id = ? ORDER BY save_seq",
            (trace_id,),
        ).fetchall()
    return [_stored_document(blob, encoding, path) for blob, encoding in rows]


def load_trace_row(db_path: PathArg, row_id: int, *, timeout: float = 60) -> bytes:
    """The document stored in row ``row_id``."""
    path = _database_path(db_path)
    with _open_reader(path, _check_timeout(timeout), "load row {!r}".format(row_id)) as conn:
        row = conn.execute("SELECT document, encoding FROM traces WHERE row_id = ?", (row_id,)).fetchone()
        if row is None:
            raise TraceNotFoundError(db_path, "no stored document with row id {!r}".format(row_id))
    return _stored_document(row[0], row[1], path)


def trace_info(db_path: PathArg, trace_id: str, *, timeout: float = 60) -> List[TraceInfo]:
    """Listing columns of every document stored under ``trace_id``, in save
    order."""
    with _open_reader(db_path, _check_timeout(timeout), "read trace {!r}".format(trace_id)) as conn:
        return [
            _info(row)
            for row in conn.execute(
                "SELECT {} FROM traces WHERE trace_id = ? ORDER BY save_seq".format(_INFO_COLUMNS),
                (trace_id,),
            )
        ]


def _covers(conn: Any, trace_id: str) -> str:
    rows = conn.execute("SELECT row_id FROM traces WHERE trace_id = ? ORDER BY save_seq", (trace_id,)).fetchall()
    return ",".join(str(row_id) for (row_id,) in rows)


_KEEP_INDEX = "INSERT OR REPLACE INTO trace_index (trace_id, format, covers, made_at, data) VALUES (?, ?, ?, ?, ?)"
_KEEP_INDEX_POSTGRES = (
    "INSERT INTO trace_index (trace_id, format, covers, made_at, data) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT (trace_id) DO UPDATE SET format = EXCLUDED.format, covers = EXCLUDED.covers, "
    "made_at = EXCLUDED.made_at, data = EXCLUDED.data"
)


def save_trace_index(
    db_path: PathArg, trace_id: str, row_ids: Iterable[int], layout: int, data: bytes, *, timeout: float = 60
) -> bool:
    """Keep ``data``, what a reader derived from the documents in rows
    ``row_ids`` (save order) of ``trace_id``, in its layout number ``layout``,
    replacing what was kept before.  Nothing is kept (and False returned)
    when the trace's rows are no longer exactly those: it was deleted or
    saved again meanwhile."""
    covers = ",".join(str(int(row_id)) for row_id in row_ids)
    with _open_reader(db_path, _check_timeout(timeout), "keep the index of trace {!r}".format(trace_id)) as conn:
        with _Transaction(conn):
            if _covers(conn, trace_id) != covers:
                return False
            conn.execute(
                _KEEP_INDEX if isinstance(conn, sqlite3.Connection) else _KEEP_INDEX_POSTGRES,
                (trace_id, int(layout), covers, clock.wall_time(), data),
            )
    return True


def load_trace_index(
    db_path: PathArg, trace_id: str, *, timeout: float = 60
) -> Optional[Tuple[int, List[int], bytes]]:
    """What :func:`save_trace_index` kept for ``trace_id``: (layout, the row
    ids it covers, data), or None when nothing is kept or the trace's rows
    have changed since."""
    with _open_reader(db_path, _check_timeout(timeout), "read the index of trace {!r}".format(trace_id)) as conn:
        row = conn.execute("SELECT format, covers, data FROM trace_index WHERE trace_id = ?", (trace_id,)).fetchone()
        if row is None or row[1] != _covers(conn, trace_id):
            return None
    return int(row[0]), [int(part) for part in row[1].split(",") if part], bytes(row[2])


def _release_free_pages(conn: Any) -> None:
    if not isinstance(conn, sqlite3.Connection):
        return  # PostgreSQL's autovacuum reuses the space
    # Each page is freed by a step of this statement, and execute() takes
    # only the first step of one that returns no columns; executescript()
    # runs it to its end.
    conn.executescript("PRAGMA incremental_vacuum")
    # The file shrinks when the log is copied into it, which a save's
    # connection, kept open, leaves to SQLite's automatic checkpoints; a
    # deletion is made to free space, so it copies the log now.
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall()


def delete_traces(db_path: PathArg, trace_ids: Iterable[str], *, timeout: float = 60) -> int:
    """Delete every document of the given trace ids; return how many
    documents were deleted."""
    if isinstance(trace_ids, (str, bytes)):
        raise TypeError("trace_ids must be a collection of ids, not a single string")
    ids = list(trace_ids)
    for trace_id in ids:
        if not isinstance(trace_id, str):
            raise TypeError("trace ids must be str, got {!r}".format(trace_id))
    with _open_reader(db_path, _check_timeout(timeout), "delete traces") as conn:
        deleted = 0
        with _Transaction(conn):
            for trace_id in ids:
                deleted += conn.execute("DELETE FROM traces WHERE trace_id = ?", (trace_id,)).rowcount
        _release_free_pages(conn)
    return deleted


def prune(
    db_path: PathArg,
    *,
    keep: Optional[int] = None,
    older_than: Optional[Union[float, datetime.timedelta]] = None,
    timeout: float = 60,
) -> int:
    """Delete whole traces (all documents of a trace id) and return how many
    documents were deleted.

    ``keep``: keep only the ``keep`` most recently saved traces.
    ``older_than``: delete traces whose latest save is older than this many
    seconds (or ``timedelta``).  With both, a trace goes when either says so.
    """
    if keep is None and older_than is None:
        raise ValueError("prune needs keep, older_than or both")
    if keep is not None and (isinstance(keep, bool) or not isinstance(keep, int) or keep < 0):
        raise ValueError("keep must be a non-negative int, got {!r}".format(keep))
    cutoff = None
    if older_than is not None:
        if isinstance(older_than, datetime.timedelta):
            age = older_than.total_seconds()
        elif isinstance(older_than, bool) or not isinstance(older_than, (int, float)):
            raise TypeError("older_than must be seconds or a timedelta")
        else:
            age = float(older_than)
        cutoff = clock.wall_time() - age
    with _open_reader(db_path, _check_timeout(timeout), "prune traces") as conn:
        with _Transaction(conn):
            # One row per trace id, newest trace first.
            traces = conn.execute(
                "SELECT trace_id, MAX(row_id), MAX(saved_at) FROM traces "
                "GROUP BY trace_id ORDER BY MAX(row_id) DESC"
            ).fetchall()
            doomed = [
                trace_id
                for rank, (trace_id, _, last_saved) in enumerate(traces)
                if (keep is not None and rank >= keep)
                or (cutoff is not None and last_saved < cutoff)
            ]
            deleted = 0
            for trace_id in doomed:
                deleted += conn.execute("DELETE FROM traces WHERE trace_id = ?", (trace_id,)).rowcount
        _release_free_pages(conn)
    return deleted


def database_summary(db_path: PathArg, *, timeout: float = 60) -> DatabaseSummary:
    """Counts and sizes of a trace database."""
    path = _database_path(db_path)
    with _open_reader(path, _check_timeout(timeout), "summarise") as conn:
        trace_count, document_count, total_bytes, stored_bytes = conn.execute(
            "SELECT COUNT(DISTINCT trace_id), COUNT(*), COALESCE(SUM(byte_size), 0), "
            "COALESCE(SUM(COALESCE(stored_size, byte_size)), 0) FROM traces"
        ).fetchone()
        if postgres.is_url(path):
            file_size = conn.execute("SELECT pg_total_relation_size('traces')").fetchone()[0]
            wal_size = 0
        else:
            file_size = os.stat(path).st_size
            try:
                wal_size = os.stat(path + "-wal").st_size
            except FileNotFoundError:
                wal_size = 0
    # PostgreSQL sums integers as numeric.
    return DatabaseSummary(
        int(trace_count), int(document_count), int(total_bytes), int(file_size), wal_size, int(stored_bytes)
    )


def retain(
    db_path: PathArg,
    *,
    max_traces: Optional[int] = None,
    max_bytes: Optional[int] = None,
    keep: Iterable[str] = (),
    timeout: float = 60,
) -> RetentionResult:
    """Delete the oldest whole traces until at most ``max_traces`` traces
    remain and their stored documents take at most ``max_bytes`` bytes
    (compressed, as stored); ``None`` sets no limit.  Traces named in
    ``keep`` (one being recorded right now) and the newest trace are never
    deleted.  Returns what went; a database that does not exist has nothing
    to delete."""
    for name, value in (("max_traces", max_traces), ("max_bytes", max_bytes)):
        if value is not None and (isinstance(value, bool) or not isinstance(value, int) or value < 0):
            raise ValueError("{} must be a non-negative int or None, got {!r}".format(name, value))
    kept = set(keep)
    path = _database_path(db_path)
    if max_traces is None and max_bytes is None or not postgres.is_url(path) and not os.path.exists(path):
        return RetentionResult((), 0, 0)
    with _open_reader(path, _check_timeout(timeout), "prune traces") as conn:
        with _Transaction(conn):
            # One row per trace id, newest trace first.
            traces = conn.execute(
                "SELECT trace_id, SUM(COALESCE(stored_size, byte_size)), COUNT(*) FROM traces "
                "GROUP BY trace_id ORDER BY MAX(row_id) DESC"
            ).fetchall()
            traces = [(trace_id, int(size), rows) for trace_id, size, rows in traces]
            total = sum(size for _, size, _ in traces)
            count = len(traces)
            doomed = []
            documents = stored = 0
            for trace_id, size, rows in reversed(traces[1:]):  # oldest first, never the newest
                over_count = max_traces is not None and count > max_traces
                over_size = max_bytes is not None and total > max_bytes
                if not (over_count or over_size):
                    break
                if trace_id in kept:
                    continue
                doomed.append(trace_id)
                documents += rows
                stored += size
                total -= size
                count -= 1
            for trace_id in doomed:
                conn.execute("DELETE FROM traces WHERE trace_id = ?", (trace_id,))
        if doomed:
            _release_free_pages(conn)
    return RetentionResult(tuple(doomed), documents, stored)


# ---------------------------------------------------------------------------
# Copying between databases


def copy_traces(
    from_db: PathArg, to_db: PathArg, trace_ids: Iterable[str], *, timeout: float = 60
) -> int:
    """Copy every document of the given trace ids from ``from_db`` to
    ``to_db`` (for example from a local SQLite file to a team's PostgreSQL
    database, or back) and return how many documents were copied.

    Documents keep their trace id, save number, save time and metadata, and
    are copied as stored, without decompressing them.  A document already
    in ``to_db`` (same trace id and save number) is not copied again, so a
    repeated copy adds nothing.  Each trace is copied in one transaction.
    """
    if isinstance(trace_ids, (str, bytes)):
        raise TypeError("trace_ids must be a collection of ids, not a single string")
    ids = list(dict.fromkeys(trace_ids))
    for trace_id in ids:
        if not isinstance(trace_id, str):
            raise TypeError("trace ids must be str, got {!r}".format(trace_id))
    busy_timeout = _check_timeout(timeout)
    source_path, target_path = _database_path(from_db), _database_path(to_db)
    if source_path == target_path:
        raise ValueError("cannot copy traces from a database into itself")
    copied = 0
    with _open_reader(source_path, busy_timeout, "read traces to copy") as source:
        for trace_id in ids:
            rows = source.execute(
                "SELECT {} FROM traces WHERE trace_id = ? ORDER BY save_seq".format(_ROW_COLUMNS), (trace_id,)
            ).fetchall()
            if not rows:
                continue
            with _WriterConnection(target_path, busy_timeout, "copy trace {!r}".format(trace_id)) as target:
                with _Transaction(target):
                    _lock_trace_id(target, trace_id)
                    present = {
                        seq for (seq,) in target.execute(
                            "SELECT save_seq FROM traces WHERE trace_id = ?", (trace_id,)
                        ).fetchall()
                    }
                    for row in rows:
                        if row[1] not in present:
                            _insert_row(target, tuple(bytes(value) if isinstance(value, memoryview) else value
                                                      for value in row))
                            copied += 1
    return copied
