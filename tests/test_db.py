"""Trace storage: mavu.db against real SQLite files in tmp_path."""

from __future__ import annotations

import datetime
import multiprocessing
import os
import sqlite3
import stat
import tempfile
import threading
import time

import msgpack
import pytest

import stores
from mavu import db

SHA = "0123456789abcdef0123456789abcdef01234567"


def record(n: int, thread_id: int = 100) -> dict:
    """A frame record shaped like the profiler's (the storage never looks
    inside it)."""
    return {
        "path": "app.py:{}".format(n),
        "co_name": "f",
        "qualname": "f",
        "event": "call",
        "frame_id": "frm_{:026d}".format(n),
        "arg": None,
        "locals": {"n": n},
        "thread": "MainThread",
        "thread_native_id": thread_id,
        "timestamp": 1700000000.5 + n,
        "type": "frame",
        "user_code_call_site": None,
    }


def make_document(
    trace_id: str = "trc_one",
    *,
    frames_of_interest=(),
    frames=None,
    source: str = "tests",
    timestamp: float = 1700000000.25,
    commit_sha=SHA,
    version: str = "0.1.0",
) -> bytes:
    """A trace document with the profiler's eight keys in the profiler's
    order."""
    return msgpack.packb(
        {
            "command_line_args": ["prog.py", "--flag"],
            "current_commit_sha": commit_sha,
            "frames": {} if frames is None else frames,
            "frames_of_interest": list(frames_of_interest),
            "main_thread_id": 100,
            "meta": {"version": version, "source": source, "use_frame_boundaries": True},
            "timestamp": timestamp,
            "trace_id": trace_id,
        }
    )


def save(path, trace_id="trc_one", document=None, **kwargs):
    if document is None:
        document = make_document(trace_id)
    return db.save_trace_in_sqlite(str(path), trace_id, timeout=5, msgpack=document, **kwargs)


def set_saved_at(path, row_id, when):
    """Move a row's save time, to test time filters without sleeping."""
    stores.execute(str(path), "UPDATE traces SET saved_at = ? WHERE row_id = ?", (when, row_id))


def row_count(path) -> int:
    return stores.execute(str(path), "SELECT count(*) FROM traces")[0][0]


@pytest.fixture(autouse=True)
def temporary_kept_folder(monkeypatch):
    """Documents of failed saves that cannot be kept beside the database go
    to a folder of this test, not the shared temporary folder. Its parent is
    writable by everyone (some tests save as an unprivileged user), so the
    saving user makes the folder itself, as in the real temporary folder."""
    parent = tempfile.mkdtemp(prefix="mavu-kept-")
    os.chmod(parent, 0o1777)
    folder = os.path.join(parent, "kept")
    monkeypatch.setattr(db, "_temporary_kept_folder", lambda: folder)
    yield folder
    for root, dirs, files in os.walk(parent, topdown=False):
        for name in files:
            os.unlink(os.path.join(root, name))
        for name in dirs:
            os.rmdir(os.path.join(root, name))
    os.rmdir(parent)


@pytest.fixture
def db_path(tmp_path):
    # Two missing folder levels: the first save has to create them.
    return tmp_path / "state" / "mavu" / "traces.db"


# ---------------------------------------------------------------------------
# Round trips and the listing columns


@pytest.mark.parametrize(
    "foi, frames, expect_foi, expect_frames, expect_threads",
    [
        # empty containers: the 0x90 array and 0x80 map
        ([], {}, 0, 0, 0),
        ([record(1), record(2), record(3)], {}, 3, 0, 0),
        # several threads; an empty thread list still counts as a thread
        ([record(1)], {200: [record(2, 200), record(3, 200)], 300: [], 400: [record(4, 400)]}, 1, 3, 3),
        # 16-bit array header and a 16-bit map header (more than 15 threads)
        ([record(i) for i in range(300)], {t: [1] for t in range(20)}, 300, 20, 20),
        # 32-bit array header
        ([0] * 70000, {7: [0] * 65536}, 70000, 65536, 1),
    ],
    ids=["empty", "main-only", "threads", "array16-map16", "array32"],
)
def test_round_trip_keeps_bytes_and_fills_listing_columns(
    store, foi, frames, expect_foi, expect_frames, expect_threads
):
    document = make_document("trc_rt", frames_of_interest=foi, frames=frames)
    before = time.time()
    row_id = save(store, "trc_rt", document)
    after = time.time()

    assert db.load_trace(store, "trc_rt") == [document]
    assert db.load_trace_row(store, row_id) == document
    [info] = db.list_traces(store)
    assert info == db.TraceInfo(
        row_id=row_id,
        trace_id="trc_rt",
        save_seq=1,
        saved_at=info.saved_at,
        source="tests",
        timestamp=1700000000.25,
        byte_size=len(document),
        frames_of_interest_count=expect_foi,
        frames_count=expect_frames,
        thread_count=expect_threads,
        version="0.1.0",
        commit_sha=SHA,
        metadata=None,
    )
    assert before <= info.saved_at <= after


def test_document_without_commit_is_stored_with_null_commit(store):
    save(store, "trc_nc", make_document("trc_nc", commit_sha=None))
    [info] = db.list_traces(store)
    assert info.commit_sha is None


def test_records_are_skipped_not_decoded(store):
    # A str with invalid UTF-8 inside a record: decoding the records would
    # reject it, skipping them does not.  Records are opaque to storage.
    bad_text_record = b"\xa2\xff\xfe"
    document = make_document("trc_raw", frames_of_interest=[0])
    document = document.replace(b"\xb2frames_of_interest\x91\x00", b"\xb2frames_of_interest\x91" + bad_text_record)
    save(store, "trc_raw", document)
    assert db.load_trace(store, "trc_raw") == [document]
    assert db.list_traces(store)[0].frames_of_interest_count == 1


def test_same_trace_id_saved_twice_keeps_both_in_order(store):
    first = make_document("trc_dup", frames_of_interest=[record(1)])
    second = make_document("trc_dup", frames_of_interest=[record(2), record(3)])
    row_1 = save(store, "trc_dup", first)
    row_other = save(store, "trc_other")
    row_2 = save(store, "trc_dup", second)

    assert db.load_trace(store, "trc_dup") == [first, second]
    listed = db.list_traces(store)
    assert [(i.row_id, i.trace_id, i.save_seq) for i in listed] == [
        (row_2, "trc_dup", 2),
        (row_other, "trc_other", 1),
        (row_1, "trc_dup", 1),
    ]
    assert [i.trace_id for i in db.trace_info(store, "trc_dup")] == ["trc_dup", "trc_dup"]
    assert db.load_trace(store, "trc_missing") == []


def test_new_database_schema_and_modes(db_path):
    save(db_path)
    conn = sqlite3.connect(str(db_path))
    try:
        assert conn.execute("PRAGMA user_version").fetchone()[0] == db.SCHEMA_VERSION
        assert conn.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        column_types = {row[1]: row[2] for row in conn.execute("PRAGMA table_info(traces)")}
        assert column_types["document"] == "BLOB"
        stored = conn.execute("SELECT typeof(document) FROM traces").fetchone()[0]
        assert stored == "blob"
    finally:
        conn.close()


# ---------------------------------------------------------------------------
# Extra metadata


def test_metadata_at_save_and_merged_later(store):
    save(store, "trc_test", metadata={"nodeid": "tests/test_a.py::test_x"})
    save(store, "trc_test")
    save(store, "trc_else")

    updated = db.set_trace_metadata(store, "trc_test", outcome="failed", duration=0.5)

    assert updated == 2
    by_seq = {i.save_seq: i.metadata for i in db.trace_info(store, "trc_test")}
    assert by_seq == {
        1: {"nodeid": "tests/test_a.py::test_x", "outcome": "failed", "duration": 0.5},
        2: {"outcome": "failed", "duration": 0.5},
    }
    assert db.trace_info(store, "trc_else")[0].metadata is None
    assert db.set_trace_metadata(store, "trc_nobody", outcome="passed") == 0


def test_metadata_that_is_not_json_is_refused_before_writing(db_path):
    with pytest.raises(TypeError):
        save(db_path, "trc_bad", metadata={"when": datetime.datetime.now()})
    assert not db_path.exists()

    save(db_path, "trc_ok", metadata={"outcome": "passed"})
    with pytest.raises(TypeError):
        db.set_trace_metadata(db_path, "trc_ok", outcome=object())
    assert db.trace_info(db_path, "trc_ok")[0].metadata == {"outcome": "passed"}


# ---------------------------------------------------------------------------
# Files and permissions


def test_created_files_and_folders_are_private(tmp_path):
    old_umask = os.umask(0)  # a permissive umask must not leak into our modes
    try:
        path = tmp_path / "a" / "b" / "traces.db"
        save(path, "trc_1")
        # A second connection keeps the -wal and -shm files alive while we
        # save again, so their modes can be checked too.
        holder = sqlite3.connect(str(path))
        holder.execute("SELECT count(*) FROM traces").fetchone()
        save(path, "trc_2")
        modes = {
            name: stat.S_IMODE(os.stat(str(path) + suffix).st_mode)
            for name, suffix in (("db", ""), ("wal", "-wal"), ("shm", "-shm"))
        }
        holder.close()
    finally:
        os.umask(old_umask)
    assert modes == {"db": 0o600, "wal": 0o600, "shm": 0o600}
    assert stat.S_IMODE(os.stat(str(tmp_path / "a")).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(str(tmp_path / "a" / "b")).st_mode) == 0o700


def test_existing_folder_and_file_modes_are_left_alone(tmp_path):
    os.chmod(str(tmp_path), 0o755)
    path = tmp_path / "traces.db"
    save(path, "trc_1")
    os.chmod(str(path), 0o640)
    save(path, "trc_2")
    assert stat.S_IMODE(os.stat(str(tmp_path)).st_mode) == 0o755
    assert stat.S_IMODE(os.stat(str(path)).st_mode) == 0o640


# ---------------------------------------------------------------------------
# Errors


def test_folder_path_is_refused_with_the_path_named(tmp_path):
    folder = tmp_path / "a_folder"
    folder.mkdir()
    with pytest.raises(db.StorageError) as caught:
        save(folder)
    assert str(folder) in str(caught.value)
    assert "directory" in str(caught.value)
    assert isinstance(caught.value.__cause__, sqlite3.Error)
    assert list(folder.iterdir()) == []


@pytest.mark.parametrize(
    "content",
    [b"this is not a database, just text\n" * 200, b"SQLite format 3\x00" + b"\xff" * 4000],
    ids=["text", "damaged-header"],
)
def test_corrupt_file_is_refused_and_left_unchanged(tmp_path, content):
    path = tmp_path / "traces.db"
    path.write_bytes(content)
    with pytest.raises(db.NotATraceDatabaseError) as caught:
        save(path)
    assert str(path) in str(caught.value)
    assert isinstance(caught.value.__cause__, sqlite3.DatabaseError)
    assert path.read_bytes() == content
    with pytest.raises(db.NotATraceDatabaseError):
        db.list_traces(path)


def test_database_of_another_program_is_refused(tmp_path):
    path = tmp_path / "other.db"
    conn = sqlite3.connect(str(path))
    conn.execute("CREATE TABLE invoices (id INTEGER)")
    conn.commit()
    conn.close()
    with pytest.raises(db.NotATraceDatabaseError, match="another program"):
        save(path)
    conn = sqlite3.connect(str(path))
    tables = [row[0] for row in conn.execute("SELECT name FROM sqlite_master")]
    conn.close()
    assert tables == ["invoices"]


def _save_as_nobody(path: str, queue) -> None:
    os.setgid(65534)
    os.setuid(65534)
    try:
        save(path)
    except db.StorageError as error:
        queue.put(("StorageError", str(error), type(error.__cause__).__name__))
    except BaseException as error:  # report anything else to the parent
        queue.put((type(error).__name__, str(error), None))
    else:
        queue.put(("saved", "", None))


# The background writer's thread, which recordings of earlier tests started,
# makes Python 3.12+ warn about any fork; these children only save.
FORK_WITH_THREADS = pytest.mark.filterwarnings(
    "ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")


@FORK_WITH_THREADS
@pytest.mark.parametrize("target", ["new-file", "new-subfolder"])
def test_unwritable_folder_gives_storage_error(target):
    # Root ignores permission bits, so as root the save runs in a child
    # process that has dropped to an unprivileged user.
    folder = tempfile.mkdtemp(prefix="mavu-ro-")
    try:
        os.chmod(folder, 0o555)
        path = os.path.join(folder, "traces.db" if target == "new-file" else "sub/traces.db")
        if os.geteuid() != 0:
            with pytest.raises(db.StorageError) as caught:
                save(path)
            outcome = ("StorageError", str(caught.value), type(caught.value.__cause__).__name__)
        else:
            context = multiprocessing.get_context("fork")
            queue = context.Queue()
            child = context.Process(target=_save_as_nobody, args=(path, queue))
            child.start()
            outcome = queue.get(timeout=60)
            child.join(60)
        kind, message, cause = outcome
        assert kind == "StorageError", outcome
        assert path in message or os.path.dirname(path) in message
        assert cause in ("PermissionError", "OperationalError")
        assert not os.path.exists(path)
    finally:
        os.chmod(folder, 0o755)
        for root, dirs, files in os.walk(folder, topdown=False):
            for name in files:
                os.unlink(os.path.join(root, name))
            for name in dirs:
                os.rmdir(os.path.join(root, name))
        os.rmdir(folder)


@pytest.fixture
def write_lock_holder(db_path):
    """A second connection that holds the write lock until released."""
    save(db_path, "trc_before")
    holder = sqlite3.connect(str(db_path), isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN IMMEDIATE")
    holder.execute("INSERT INTO traces (trace_id, save_seq, saved_at, byte_size, "
                   "frames_of_interest_count, frames_count, thread_count, document) "
                   "VALUES ('trc_holder', 1, 0, 0, 0, 0, 0, x'')")
    yield holder
    if holder.in_transaction:
        holder.execute("ROLLBACK")
    holder.close()


def test_locked_beyond_timeout_raises_and_writes_nothing(db_path, write_lock_holder):
    with pytest.raises(db.DatabaseLockedError) as caught:
        db.save_trace_in_sqlite(str(db_path), "trc_late", timeout=0, msgpack=make_document("trc_late"))
    assert str(db_path) in str(caught.value)
    assert isinstance(caught.value.__cause__, sqlite3.OperationalError)
    write_lock_holder.execute("ROLLBACK")
    assert [i.trace_id for i in db.list_traces(db_path)] == ["trc_before"]
    save(db_path, "trc_after")  # the database is still usable


def test_save_waits_for_a_lock_released_within_timeout(db_path, write_lock_holder):
    release = threading.Timer(0.3, lambda: write_lock_holder.execute("COMMIT"))
    release.start()
    try:
        db.save_trace_in_sqlite(str(db_path), "trc_waited", timeout=30, msgpack=make_document("trc_waited"))
    finally:
        release.join()
    assert {i.trace_id for i in db.list_traces(db_path)} == {"trc_before", "trc_holder", "trc_waited"}


def _truncated_record_document() -> bytes:
    document = make_document(frames_of_interest=[record(1), record(2)])
    # Claim three records where there are two: the next key is taken for
    # the third record and the rest of the map is out of step.
    return document.replace(b"\xb2frames_of_interest\x92", b"\xb2frames_of_interest\x93")


def _document_with(**changes) -> bytes:
    fields = msgpack.unpackb(make_document(), raw=False, strict_map_key=False)
    for key, value in changes.items():
        if value is KeyError:
            del fields[key]
        else:
            fields[key] = value
    return msgpack.packb(fields)


@pytest.mark.parametrize(
    "document",
    [
        b"",
        b"\xc1",
        msgpack.packb([1, 2, 3]),
        make_document()[:-3],
        make_document() + b"\x00",
        _truncated_record_document(),
        _document_with(frames=KeyError),
        _document_with(frames_of_interest=KeyError),
        _document_with(frames_of_interest={"a": 1}),
        _document_with(frames={1: "not a list"}),
        _document_with(meta=[1]),
        _document_with(meta={"source": 5, "version": "1"}),
        _document_with(timestamp="yesterday"),
        _document_with(current_commit_sha=12),
        msgpack.packb({1: 2, "frames": {}, "frames_of_interest": []}),
    ],
    ids=[
        "empty", "reserved-byte", "array", "truncated", "trailing-byte", "record-count-too-high",
        "no-frames", "no-frames-of-interest", "foi-not-array", "thread-not-array", "meta-not-map",
        "source-not-str", "timestamp-not-number", "commit-not-str", "non-str-key",
    ],
)
def test_undecodable_document_is_refused_before_writing(db_path, document):
    with pytest.raises(db.InvalidTraceDocumentError) as caught:
        save(db_path, "trc_bad", document)
    assert str(db_path) in str(caught.value)
    assert not db_path.exists()
    save(db_path, "trc_good")
    with pytest.raises(db.InvalidTraceDocumentError):
        save(db_path, "trc_bad", document)
    assert [i.trace_id for i in db.list_traces(db_path)] == ["trc_good"]


@pytest.mark.parametrize("document", ["text", bytearray(make_document()), memoryview(make_document()), None])
def test_document_that_is_not_bytes_is_a_type_error(db_path, document):
    with pytest.raises(TypeError):
        db.save_trace_in_sqlite(str(db_path), "trc_x", timeout=1, msgpack=document)
    assert not db_path.exists()


@pytest.mark.parametrize(
    "read",
    [
        lambda p: db.list_traces(p),
        lambda p: db.load_trace(p, "trc_x"),
        lambda p: db.load_trace_row(p, 1),
        lambda p: db.trace_info(p, "trc_x"),
        lambda p: db.delete_traces(p, ["trc_x"]),
        lambda p: db.prune(p, keep=1),
        lambda p: db.database_summary(p),
        lambda p: db.set_trace_metadata(p, "trc_x", outcome="passed"),
    ],
    ids=["list", "load", "load_row", "info", "delete", "prune", "summary", "set_metadata"],
)
def test_readers_on_missing_database_raise_and_create_nothing(db_path, read):
    with pytest.raises(db.DatabaseMissingError) as caught:
        read(db_path)
    assert str(db_path) in str(caught.value)
    assert not db_path.parent.exists()


def test_load_of_unknown_row_raises(store):
    save(store)
    with pytest.raises(db.TraceNotFoundError):
        db.load_trace_row(store, 999)


# ---------------------------------------------------------------------------
# Schema versions


def stored_row(path, row_id):
    return stores.execute(
        str(path), "SELECT document, encoding, stored_size, byte_size FROM traces WHERE row_id = ?", (row_id,)
    )[0]


def test_documents_are_stored_compressed_and_read_back_as_built(store):
    document = make_document("trc_z", frames_of_interest=[record(i) for i in range(3000)])
    row_id = save(store, "trc_z", document)

    blob, encoding, stored_size, byte_size = stored_row(store, row_id)
    assert encoding == "zstd"
    assert (stored_size, byte_size) == (len(blob), len(document))
    assert len(blob) * 10 < len(document)  # records repeat their keys and names
    assert db.load_trace(store, "trc_z") == [document]
    assert db.load_trace_row(store, row_id) == document
    summary = db.database_summary(store)
    assert (summary.total_bytes, summary.stored_bytes) == (len(document), len(blob))


def test_document_in_parts_is_stored_as_their_join(store):
    document = make_document("trc_p", frames_of_interest=[record(i) for i in range(500)])
    cut = [0, 7, 4000, 4001, len(document)]
    parts = [document[a:b] for a, b in zip(cut, cut[1:])]
    facts = {"byte_size": len(document), "source": "tests", "timestamp": 1.5, "frames_of_interest_count": 500,
             "frames_count": 0, "thread_count": 0, "version": "0.1.0", "commit_sha": None}
    row_id = db.save_trace_parts(str(store), "trc_p", [memoryview(p) for p in parts], facts, timeout=5,
                                 metadata={"outcome": "passed"})
    assert db.load_trace_row(store, row_id) == document
    [info] = db.list_traces(store)
    assert (info.byte_size, info.frames_of_interest_count, info.timestamp, info.metadata) == (
        len(document), 500, 1.5, {"outcome": "passed"})


@pytest.mark.parametrize("failing", [[3], [1], [5], [2, 4], [1, 2, 3, 4, 5]])
def test_kept_documents_of_a_trace_go_back_to_their_places(store, tmp_path, temporary_kept_folder, failing):
    # A trace written out in five documents, some of which could not be
    # saved; stored later, in the order they were kept, each is read where
    # it was made, so that no call is cut in two by a document after it.
    unusable = tmp_path / "a-file"
    unusable.write_text("not a folder")
    documents = [make_document("trc_k", frames_of_interest=[record(i)]) for i in range(5)]
    kept = []
    for number, document in enumerate(documents, 1):
        facts = {"byte_size": len(document), "number": number}
        if number in failing:
            with pytest.raises(db.StorageError) as caught:
                db.save_trace_parts(str(unusable / "traces.db"), "trc_k", [document], facts, timeout=5, warn=False)
            kept.append(caught.value.kept_path)
        else:
            db.save_trace_parts(str(store), "trc_k", [document], facts, timeout=5)
    for path in kept:
        db.save_kept_trace(store, path)
    assert db.load_trace(store, "trc_k") == documents
    assert [info.save_seq for info in db.trace_info(store, "trc_k")] == [1, 2, 3, 4, 5]


def make_first_layout_database(path, documents):
    """A database as mavu wrote it before documents were compressed: the
    first layout's statements, version 1, each document stored unchanged."""
    os.makedirs(os.path.dirname(str(path)), exist_ok=True)
    conn = sqlite3.connect(str(path), isolation_level=None)
    for pragma in db._NEW_DATABASE_PRAGMAS:
        conn.execute(pragma)
    conn.execute("PRAGMA journal_mode = WAL")
    for statement in db.MIGRATIONS[0]:
        conn.execute(statement)
    conn.execute("PRAGMA user_version = 1")
    for seq, (trace_id, document) in enumerate(documents, 1):
        conn.execute(
            "INSERT INTO traces (trace_id, save_seq, saved_at, source, timestamp, byte_size, "
            "frames_of_interest_count, frames_count, thread_count, version, commit_sha, metadata, document) "
            "VALUES (?, ?, ?, 'tests', 1.0, ?, 0, 0, 0, '0.1.0', NULL, NULL, ?)",
            (trace_id, seq, 1000.0 + seq, len(document), document),
        )
    conn.close()


def test_database_of_the_first_layout_stays_readable_and_takes_new_saves(db_path):
    old = make_document("trc_old", frames_of_interest=[record(1), record(2)])
    make_first_layout_database(db_path, [("trc_old", old)])
    assert db.load_trace(db_path, "trc_old") == [old]
    assert [i.trace_id for i in db.list_traces(db_path)] == ["trc_old"]

    new = make_document("trc_old", frames_of_interest=[record(3)])
    save(db_path, "trc_old", new)  # migrates, then stores compressed

    assert db.load_trace(db_path, "trc_old") == [old, new]
    conn = sqlite3.connect(str(db_path))
    try:
        assert conn.execute("PRAGMA user_version").fetchone()[0] == db.SCHEMA_VERSION
        assert conn.execute("SELECT encoding FROM traces ORDER BY save_seq").fetchall() == [(None,), ("zstd",)]
    finally:
        conn.close()
    assert db.database_summary(db_path).stored_bytes == len(old) + stored_row(db_path, 2)[2]


def test_mavu_of_the_first_layout_refuses_a_compressed_database(db_path, monkeypatch):
    save(db_path, "trc_new")
    db._close_writers()
    written = db.SCHEMA_VERSION
    # The code of the first layout, as the previous release has it.
    monkeypatch.setattr(db, "MIGRATIONS", db.MIGRATIONS[:1])
    monkeypatch.setattr(db, "SCHEMA_VERSION", 1)
    for read in (lambda: db.list_traces(db_path), lambda: db.load_trace(db_path, "trc_new"), lambda: save(db_path)):
        with pytest.raises(db.NotATraceDatabaseError, match="schema version {} is newer than this mavu understands".format(written)):
            read()


def test_document_in_an_unknown_encoding_is_refused_clearly(db_path):
    row_id = save(db_path, "trc_enc")
    conn = sqlite3.connect(str(db_path))
    with conn:
        conn.execute("UPDATE traces SET encoding = 'brotli' WHERE row_id = ?", (row_id,))
    conn.close()
    with pytest.raises(db.NotATraceDatabaseError, match="stored as 'brotli'.*upgrade mavu"):
        db.load_trace(db_path, "trc_enc")


def set_schema_version(store, version):
    if stores.is_url(store):
        stores.execute(store, "UPDATE mavu_schema SET version = ?", (version,))
    else:
        stores.execute(store, "PRAGMA user_version = {:d}".format(version))


def test_newer_schema_is_refused_untouched(store):
    save(store)
    set_schema_version(store, db.SCHEMA_VERSION + 1)
    with pytest.raises(db.NotATraceDatabaseError, match="newer"):
        save(store, "trc_new")
    with pytest.raises(db.NotATraceDatabaseError, match="newer"):
        db.list_traces(store)
    assert row_count(store) == 1


def test_older_schema_is_migrated_keeping_rows(db_path, monkeypatch):
    first = make_document("trc_old")
    save(db_path, "trc_old", first)
    # A future version that adds a column.
    monkeypatch.setattr(db, "MIGRATIONS", db.MIGRATIONS + [("ALTER TABLE traces ADD COLUMN note TEXT",)])
    monkeypatch.setattr(db, "SCHEMA_VERSION", db.SCHEMA_VERSION + 1)

    save(db_path, "trc_new")

    conn = sqlite3.connect(str(db_path))
    try:
        assert conn.execute("PRAGMA user_version").fetchone()[0] == db.SCHEMA_VERSION
        columns = [row[1] for row in conn.execute("PRAGMA table_info(traces)")]
    finally:
        conn.close()
    assert "note" in columns
    assert db.load_trace(db_path, "trc_old") == [first]


# ---------------------------------------------------------------------------
# Several processes writing one database


def _worker_saves(path: str, worker: int, count: int) -> None:
    for n in range(count):
        own = "trc_w{}_{}".format(worker, n)
        db.save_trace_in_sqlite(path, own, timeout=60, msgpack=make_document(own, frames_of_interest=[record(n)] * (n + 1)))
        shared = make_document("trc_shared", frames_of_interest=[worker, n])
        db.save_trace_in_sqlite(path, "trc_shared", timeout=60, msgpack=shared)


@FORK_WITH_THREADS
def test_concurrent_processes_lose_no_save(store):
    workers, count = 20, 4
    context = multiprocessing.get_context("fork")
    processes = [
        context.Process(target=_worker_saves, args=(str(store), w, count)) for w in range(workers)
    ]
    for process in processes:  # the database does not exist yet: all race to create it
        process.start()
    for process in processes:
        process.join(120)
    assert [p.exitcode for p in processes] == [0] * workers

    for w in range(workers):
        for n in range(count):
            own = "trc_w{}_{}".format(w, n)
            assert db.load_trace(store, own) == [make_document(own, frames_of_interest=[record(n)] * (n + 1))]
    shared = db.load_trace(store, "trc_shared")
    assert sorted(shared) == sorted(
        make_document("trc_shared", frames_of_interest=[w, n]) for w in range(workers) for n in range(count)
    )
    seqs = [i.save_seq for i in db.trace_info(store, "trc_shared")]
    assert seqs == list(range(1, workers * count + 1))
    # Each worker's own saves of the shared id stay in its save order.
    for w in range(workers):
        mine = [msgpack.unpackb(d)["frames_of_interest"][1] for d in shared if msgpack.unpackb(d)["frames_of_interest"][0] == w]
        assert mine == list(range(count))


# ---------------------------------------------------------------------------
# Listing filters, deleting and pruning


@pytest.fixture
def five_traces(store):
    """Traces a..e saved at 1000, 2000, ... 5000 s; 'b' saved twice (the
    second time at 6000), sources alternate."""
    rows = {}
    for index, name in enumerate("abcde"):
        source = "web" if index % 2 == 0 else "cli"
        rows[name] = save(store, name, make_document(name, source=source))
        set_saved_at(store, rows[name], 1000.0 * (index + 1))
    rows["b2"] = save(store, "b", make_document("b", source="cli"))
    set_saved_at(store, rows["b2"], 6000.0)
    return rows


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, ["b", "e", "d", "c", "b", "a"]),
        ({"limit": 2}, ["b", "e"]),
        ({"source": "web"}, ["e", "c", "a"]),
        ({"since": 2000.0, "until": 4000}, ["d", "c", "b"]),
        ({"since": datetime.datetime.fromtimestamp(4500.0)}, ["b", "e"]),
        ({"source": "cli", "until": 5000.0, "limit": 1}, ["d"]),
    ],
)
def test_list_filters(store, five_traces, kwargs, expected):
    assert [i.trace_id for i in db.list_traces(store, **kwargs)] == expected


def test_delete_removes_every_document_of_the_ids(store, five_traces):
    assert db.delete_traces(store, ["b", "d", "nope"]) == 3
    assert [i.trace_id for i in db.list_traces(store)] == ["e", "c", "a"]
    with pytest.raises(TypeError):
        db.delete_traces(store, "a")  # a lone string is not a list of ids
    assert db.database_summary(store).trace_count == 3


@pytest.mark.parametrize(
    "keep, cutoff, deleted, remaining",
    [
        # 'b' was saved last, so it counts as the newest trace.
        (2, None, 3, {"b", "e"}),
        (0, None, 6, set()),
        (10, None, 0, {"a", "b", "c", "d", "e"}),
        # b's latest save is recent, so its old first save goes with it.
        (None, 3500.0, 2, {"b", "d", "e"}),
        (4, 4500.0, 3, {"b", "e"}),
    ],
)
def test_prune_deletes_whole_traces(store, five_traces, keep, cutoff, deleted, remaining):
    # The fixture's saves are at 1000..6000 s after the epoch; turn the
    # wanted cutoff into an age.
    older_than = None if cutoff is None else datetime.timedelta(seconds=time.time() - cutoff)
    assert db.prune(store, keep=keep, older_than=older_than) == deleted
    assert {i.trace_id for i in db.list_traces(store)} == remaining


def set_stored_size(path, trace_id, size):
    stores.execute(str(path), "UPDATE traces SET stored_size = ? WHERE trace_id = ?", (size, trace_id))


@pytest.mark.parametrize(
    "limits, keep, gone, remaining",
    [
        # Oldest first: a, c, d, e, then b (saved last, so the newest).
        ({"max_traces": 3}, (), ("a", "c"), {"b", "d", "e"}),
        ({"max_traces": 0}, (), ("a", "c", "d", "e"), {"b"}),  # the newest trace always stays
        ({"max_traces": 3}, ("a",), ("c", "d"), {"a", "b", "e"}),  # a trace being recorded stays
        # Each document takes 100 bytes as stored; b has two.
        ({"max_bytes": 400}, (), ("a", "c"), {"b", "d", "e"}),
        ({"max_bytes": 10_000}, (), (), {"a", "b", "c", "d", "e"}),
        ({"max_traces": 4, "max_bytes": 300}, (), ("a", "c", "d"), {"b", "e"}),
        ({}, (), (), {"a", "b", "c", "d", "e"}),
    ],
)
def test_retention_deletes_the_oldest_whole_traces(store, five_traces, limits, keep, gone, remaining):
    for name in "abcde":
        set_stored_size(store, name, 100)
    result = db.retain(store, keep=keep, **limits)
    assert result.trace_ids == gone
    assert (result.documents, result.stored_bytes) == (len(gone), 100 * len(gone))
    assert {i.trace_id for i in db.list_traces(store)} == remaining


def test_retention_of_a_missing_database_deletes_nothing(tmp_path):
    assert db.retain(tmp_path / "none.db", max_traces=1).traces == 0
    assert not (tmp_path / "none.db").exists()


@pytest.mark.parametrize("delete", [
    lambda path: db.delete_traces(path, ["trc_{}".format(i) for i in range(39)]),
    lambda path: db.prune(path, keep=1),
    lambda path: db.retain(path, max_traces=1),
], ids=["delete_traces", "prune", "retain"])
def test_deleting_traces_gives_their_space_back_to_the_disk(db_path, delete):
    # 40 traces of 256 KB that do not compress; all but the newest go.
    for i in range(40):
        save(db_path, "trc_{}".format(i), make_document("trc_{}".format(i), frames_of_interest=[os.urandom(256 << 10)]))
    def on_disk():
        return sum(os.path.getsize(str(db_path) + end) for end in ("", "-wal") if os.path.exists(str(db_path) + end))

    assert on_disk() > 10 << 20
    delete(db_path)
    assert [info.trace_id for info in db.list_traces(db_path)] == ["trc_39"]
    assert on_disk() < 1 << 20


def test_prune_needs_a_criterion(store, five_traces):
    with pytest.raises(ValueError):
        db.prune(store)
    assert row_count(store) == 6


def test_summary_counts_and_sizes(store):
    big = make_document("trc_big", frames_of_interest=[record(i) for i in range(2000)])
    save(store, "trc_big", big)
    small = make_document("trc_small")
    save(store, "trc_small", small)
    save(store, "trc_small", small)
    summary = db.database_summary(store)
    assert (summary.trace_count, summary.document_count, summary.total_bytes) == (2, 3, len(big) + 2 * len(small))
    assert summary.file_size + summary.wal_size >= summary.stored_bytes > 0

    db.delete_traces(store, ["trc_big"])
    after = db.database_summary(store)
    assert (after.trace_count, after.document_count, after.total_bytes) == (1, 2, 2 * len(small))
    if stores.is_url(store):
        return  # PostgreSQL keeps freed space for its next rows
    # Freed pages go back to the file system (the saves may still be in the
    # write-ahead log, which the deletion copies into the file and empties).
    assert after.file_size + after.wal_size < summary.file_size + summary.wal_size
    assert after.wal_size == 0
