"""Storage faults: a full disk, a save that fails midway, a database damaged
after rows were saved, a database locked beyond the busy time-out. Each gives
a StorageError naming the database, leaves the database consistent with
every earlier save readable, and keeps the document of the failed save."""

from __future__ import annotations

import multiprocessing
import os
import resource
import signal
import sqlite3
import subprocess
import sys

import msgpack
import pytest

import mavu
from mavu import db
from test_db import make_document, record, save, temporary_kept_folder  # noqa: F401 (fixture)


def integrity(path) -> str:
    conn = sqlite3.connect(str(path))
    try:
        return conn.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        conn.close()


def big_document(trace_id: str, megabytes: float) -> bytes:
    # Random locals: stored documents are compressed, and only bytes that
    # do not compress keep the document this large in the database.
    count = int(megabytes * 1e6 / 1200)
    records = [dict(record(i), locals={"noise": os.urandom(1024)}) for i in range(count)]
    return make_document(trace_id, frames_of_interest=records)


def check_earlier_saves_intact(path, earlier):
    assert integrity(path) == "ok"
    for trace_id, document in earlier.items():
        assert db.load_trace(path, trace_id) == [document]
    assert {info.trace_id for info in db.list_traces(path)} == set(earlier)


# ---------------------------------------------------------------------------
# A full disk


@pytest.fixture
def small_filesystem(tmp_path):
    """A 4 MB file system of its own (root only); skipped where it cannot be
    mounted."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    done = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(mount_point)],
        capture_output=True, timeout=30,
    )
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: {}".format(done.stderr.decode(errors="replace").strip()))
    try:
        yield mount_point
    finally:
        db._close_writers()  # no open files left on it
        subprocess.run(["umount", str(mount_point)], capture_output=True, timeout=30)


def test_full_disk_keeps_earlier_saves_and_the_document(small_filesystem, temporary_kept_folder, tmp_path):
    path = small_filesystem / "traces.db"
    earlier = {"trc_a": make_document("trc_a", frames_of_interest=[record(1)]),
               "trc_b": make_document("trc_b", frames_of_interest=[record(2), record(3)])}
    for trace_id, document in earlier.items():
        save(path, trace_id, document)
    too_big = big_document("trc_big", 6)

    with pytest.raises(db.StorageError) as caught:
        save(path, "trc_big", too_big)

    error = caught.value
    assert str(path) in str(error)
    assert isinstance(error.__cause__, sqlite3.Error)
    assert (error.trace_id, error.document) == ("trc_big", too_big)
    # The folder beside the database is on the full disk too: the copy went
    # to the temporary folder, and no partial copy stayed behind.
    assert os.path.dirname(error.kept_path) == temporary_kept_folder
    assert error.kept_path in str(error)
    with open(error.kept_path, "rb") as kept:
        assert kept.read() == too_big
    assert [name for name in os.listdir(small_filesystem) if "partial" in name] == []
    if (small_filesystem / "unsaved").exists():
        assert os.listdir(small_filesystem / "unsaved") == []
    check_earlier_saves_intact(path, earlier)

    # Once there is room (another database here), the kept copy is stored.
    roomy = tmp_path / "roomy.db"
    row_id = db.save_kept_trace(roomy, error.kept_path, timeout=5)
    assert db.load_trace_row(roomy, row_id) == too_big
    assert [info.trace_id for info in db.list_traces(roomy)] == ["trc_big"]
    assert not os.path.exists(error.kept_path)


def _save_with_file_size_limit(path: str, limit: int, document: bytes, queue) -> None:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG instead
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        save(path, "trc_big", document)
    except db.StorageError as error:
        queue.put(("StorageError", str(error), type(error.__cause__).__name__,
                   error.document == document, error.kept_path))
    except BaseException as error:
        queue.put((type(error).__name__, str(error), None, None, None))
    else:
        queue.put(("saved", "", None, None, None))


# Threads that earlier tests of the run left behind make Python 3.12+ warn
# about any fork; the children here only open a database.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")
def test_file_size_limit_midway_through_a_save(tmp_path, temporary_kept_folder):
    # A disk that fills while the document is being written, in any
    # environment: the save's process may not write files past 2 MB.
    path = tmp_path / "traces.db"
    earlier = {"trc_a": make_document("trc_a", frames_of_interest=[record(1)])}
    save(path, "trc_a", earlier["trc_a"])
    db._close_writers()  # the child opens its own connection
    document = big_document("trc_big", 5)
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_save_with_file_size_limit, args=(str(path), 2_000_000, document, queue))
    child.start()
    kind, message, cause, carried, kept_path = queue.get(timeout=60)
    child.join(60)
    assert kind == "StorageError", message
    assert str(path) in message
    assert cause in ("OperationalError", "DatabaseError", "OSError")
    assert carried
    # The copy is as large as the document: it could not be written either,
    # and the message says so.
    assert kept_path is None
    assert "could not be kept" in message
    assert os.listdir(temporary_kept_folder) == []
    check_earlier_saves_intact(path, earlier)
    save(path, "trc_after")  # the database still takes saves


# ---------------------------------------------------------------------------
# A database damaged after rows were saved


def _damage_pages_after_the_first(path) -> None:
    # The first page (header and schema) stays readable; the table and its
    # indexes behind it become garbage.
    db._close_writers()  # as when the process ended: everything is in the file
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        page = int.from_bytes(f.read(18)[16:], "big")  # the header's page size; 1 stands for 65536
        page = 65536 if page == 1 else page
        f.seek(page)
        f.write(b"\xa5" * (size - page))


def test_damaged_database_with_earlier_rows(tmp_path):
    path = tmp_path / "traces.db"
    for n in range(3):
        save(path, "trc_{}".format(n), make_document("trc_{}".format(n), frames_of_interest=[record(n)]))
    _damage_pages_after_the_first(path)
    damaged = path.read_bytes()
    document = make_document("trc_new", frames_of_interest=[record(9)])

    with pytest.raises(db.NotATraceDatabaseError) as caught:
        save(path, "trc_new", document)

    error = caught.value
    assert str(path) in str(error)
    assert isinstance(error.__cause__, sqlite3.DatabaseError)
    assert error.document == document
    assert os.path.dirname(error.kept_path) == str(tmp_path / "unsaved")
    with open(error.kept_path, "rb") as kept:
        assert kept.read() == document
    assert path.read_bytes() == damaged  # the failed save wrote nothing into it
    for read in (lambda: db.list_traces(path), lambda: db.load_trace(path, "trc_1")):
        with pytest.raises(db.NotATraceDatabaseError) as read_error:
            read()
        assert str(path) in str(read_error.value)


def test_database_replaced_while_the_connection_is_kept(tmp_path):
    # A save must never write through a connection to a file that was
    # deleted or replaced since the last save.
    path = tmp_path / "traces.db"
    save(path, "trc_old")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(str(path) + suffix):
            os.unlink(str(path) + suffix)
    save(path, "trc_new")
    assert [info.trace_id for info in db.list_traces(path)] == ["trc_new"]
    assert integrity(path) == "ok"


# ---------------------------------------------------------------------------
# Locked beyond the busy time-out, and storing the kept copy later


def test_locked_save_keeps_the_document_until_stored(tmp_path):
    path = tmp_path / "traces.db"
    save(path, "trc_before")
    holder = sqlite3.connect(str(path), isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    document = make_document("trc_late", frames_of_interest=[record(5)])
    try:
        with pytest.raises(db.DatabaseLockedError) as caught:
            db.save_trace_in_sqlite(str(path), "trc_late", timeout=0, msgpack=document)
        error = caught.value
        # A second attempt while still locked keeps the one copy, and says
        # where it is.
        with pytest.raises(db.DatabaseLockedError) as again:
            db.save_kept_trace(path, error.kept_path, timeout=0)
        assert again.value.kept_path == error.kept_path
        assert error.kept_path in str(again.value)
        assert os.listdir(tmp_path / "unsaved") == [os.path.basename(error.kept_path)]
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    db.save_kept_trace(path, error.kept_path, timeout=5)
    assert db.load_trace(path, "trc_late") == [document]
    assert os.listdir(tmp_path / "unsaved") == []
    check_earlier_saves_intact(path, {"trc_before": make_document("trc_before"),
                                      "trc_late": document})


@pytest.mark.parametrize(
    "trace_id, metadata",
    [
        ("trc_plain", None),
        ("odd/id with spaces.and.dots", {"nodeid": "tests/test_x.py::test_y", "outcome": "failed"}),
        ("trc_ü%2F", {"status": 500}),
    ],
)
def test_kept_copy_is_stored_under_its_own_trace_id_with_its_metadata(tmp_path, trace_id, metadata):
    bad = tmp_path / "not-a-db"
    bad.write_bytes(b"plain text, not SQLite " * 200)
    document = make_document(trace_id)
    with pytest.raises(db.NotATraceDatabaseError) as caught:
        db.save_trace_in_sqlite(str(bad), trace_id, timeout=5, msgpack=document, metadata=metadata)
    good = tmp_path / "good.db"
    db.save_kept_trace(good, caught.value.kept_path)
    assert db.load_trace(good, trace_id) == [document]
    assert [info.metadata for info in db.trace_info(good, trace_id)] == [metadata]
    assert os.listdir(tmp_path / "unsaved") == []


def test_a_file_that_no_save_kept_is_refused(tmp_path):
    stray = tmp_path / "notes.txt"
    stray.write_text("hello")
    with pytest.raises(ValueError, match="not a file kept"):
        db.save_kept_trace(tmp_path / "traces.db", stray)
    assert stray.exists()


# ---------------------------------------------------------------------------
# The companion's save paths: the recorded trace survives a failed save


def traced_work(n):
    return n * 2


def records_of(document: bytes):
    fields = msgpack.unpackb(document, raw=False, strict_map_key=False)
    return [r for r in fields["frames_of_interest"] if isinstance(r, dict) and r.get("type") == "frame"]


def test_trace_block_whose_save_fails_keeps_the_recording(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    bad = tmp_path / "not-a-db"
    bad.write_bytes(b"plain text, not SQLite " * 200)
    with pytest.raises(db.NotATraceDatabaseError) as caught:
        with mavu.trace(db_path=str(bad)) as trace_id:
            traced_work(21)
    error = caught.value
    assert error.trace_id == trace_id
    assert any(r["co_name"] == "traced_work" for r in records_of(error.document))
    assert mavu.current_trace_id() is None
    good = tmp_path / "good.db"
    db.save_kept_trace(good, error.kept_path)
    assert db.load_trace(good, trace_id) == [error.document]


def test_native_save_request_failure_carries_the_document(tmp_path):
    from mavu import _mavu
    from mavu.profiler import Profiler

    bad = tmp_path / "not-a-db"
    bad.write_bytes(b"plain text, not SQLite " * 200)
    profiler = Profiler(config={}, db_path=str(bad), source="tests")
    _mavu.register_profiler(profiler)
    try:
        traced_work(4)
    finally:
        _mavu.register_noop_profiler()
        sys.setprofile(None)
    with pytest.raises(db.NotATraceDatabaseError) as caught:
        profiler.native_profiler.save_request_in_db()
    error = caught.value
    assert error.trace_id == profiler.trace_id
    assert any(r["co_name"] == "traced_work" for r in records_of(error.document))
    with open(error.kept_path, "rb") as kept:
        assert kept.read() == error.document


# ---------------------------------------------------------------------------
# The connection kept between saves, across threads and forks


def _child_saves(path: str, queue) -> None:
    try:
        inherited = dict(db._writers)
        db.save_trace_in_sqlite(path, "trc_child", timeout=30, msgpack=make_document("trc_child"))
        queue.put(("saved", len(inherited)))
    except BaseException as error:
        queue.put((repr(error), None))


# Threads that earlier tests of the run left behind make Python 3.12+ warn
# about any fork; the children here only open a database.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")
def test_forked_child_opens_its_own_connection(tmp_path):
    path = tmp_path / "traces.db"
    save(path, "trc_parent_1")  # the parent now keeps a connection
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_child_saves, args=(str(path), queue))
    child.start()
    outcome = queue.get(timeout=60)
    child.join(60)
    assert outcome == ("saved", 0)
    save(path, "trc_parent_2")
    assert sorted(info.trace_id for info in db.list_traces(path)) == ["trc_child", "trc_parent_1", "trc_parent_2"]
    assert integrity(path) == "ok"


def test_threads_saving_at_once_lose_nothing(tmp_path):
    import threading

    path = tmp_path / "traces.db"
    errors = []

    def saves(worker):
        try:
            for n in range(10):
                trace_id = "trc_{}_{}".format(worker, n)
                save(path, trace_id, make_document(trace_id, frames_of_interest=[record(n)] * n))
        except BaseException as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=saves, args=(w,)) for w in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert errors == []
    for w in range(4):
        for n in range(10):
            trace_id = "trc_{}_{}".format(w, n)
            assert db.load_trace(path, trace_id) == [make_document(trace_id, frames_of_interest=[record(n)] * n)]


@pytest.mark.parametrize("unsafe", ["open_mode", "link_to_other_folder"])
def test_shared_temporary_folder_made_by_someone_else_is_not_used(tmp_path, monkeypatch, unsafe):
    # The fallback folder sits in the shared temporary folder, where another
    # user may have made the name first: a document (the program's data) is
    # never written into a folder that someone else can read or redirect.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    folder = tmp_path / "kept"
    if unsafe == "open_mode":
        folder.mkdir()
        os.chmod(folder, 0o777)
        looked_in = folder
    else:
        folder.symlink_to(elsewhere, target_is_directory=True)
        looked_in = elsewhere
    monkeypatch.setattr(db, "_temporary_kept_folder", lambda: str(folder))
    with pytest.raises(PermissionError, match="not a private folder"):
        db._write_kept_file(str(folder), "trc_x", make_document("trc_x"), None)
    assert os.listdir(looked_in) == []
