"""The trace document: everything recorded since the last build in one
MessagePack map of 8 entries, and its hand-over to the storage function."""

from __future__ import annotations

import struct
import sys
import threading
import types

import msgpack
import pytest

import mavu.db
import mavu.git
import mavu.version
from mavu import _mavu
from mavu import _mavu_testing as t


pytestmark = pytest.mark.usefixtures("no_profile_left")


@pytest.fixture
def facts(monkeypatch):
    """Fixed process facts, so that documents can be written out byte by byte."""
    monkeypatch.setattr(sys, "argv", ["prog", "-x"])
    monkeypatch.setattr(mavu.git, "COMMIT_SHA", "0123abcd")


@pytest.fixture
def registered(make_profiler):
    """registered(config=None, **attrs): a native profiler that recorded
    nothing (registered and stopped at once)."""

    def make(config=None, **attrs):
        profiler = make_profiler(config, **attrs)
        _mavu.register_profiler(profiler)
        _mavu.register_noop_profiler()
        return profiler.native_profiler

    return make


def work(x):
    return x + 1


def record_work(native, *values):
    native.register_threading_profiler(None, None, None)
    try:
        for v in values:
            work(v)
    finally:
        _mavu.register_noop_profiler()


def decode(document):
    return msgpack.unpackb(document, raw=False, strict_map_key=False)


def work_args(document):
    return [r["locals"]["x"] for r in decode(document)["frames_of_interest"]
            if r.get("co_name") == "work" and r["event"] == "call"]


def test_empty_document_byte_for_byte(registered, facts):
    try:
        t.set_clock(1234, 500_000_000)
        native = registered(trace_id="trc_FIXED", source="unit")
    finally:
        t.reset_clock()
    expected = b"".join([
        b"\x88",
        b"\xb1command_line_args", b"\x92\xa4prog\xa2-x",
        b"\xb2current_commit_sha", b"\xa80123abcd",
        b"\xa6frames", b"\x80",
        b"\xb2frames_of_interest", b"\x90",
        b"\xaemain_thread_id", msgpack.packb(threading.main_thread().native_id),
        b"\xa4meta", b"\x83",
        b"\xa7version", msgpack.packb(mavu.version.__version__),
        b"\xa6source", b"\xa4unit",
        b"\xb4use_frame_boundaries", b"\xc3",
        b"\xa9timestamp", b"\xcb", struct.pack(">d", 1234.5),
        b"\xa8trace_id", b"\xa9trc_FIXED",
    ])
    first = native.build_trace()
    assert first == expected
    # Nothing happened in between: the same trace id and construction time.
    assert native.build_trace() == expected


class NoNativeId:
    name = "MainThread"


@pytest.mark.parametrize(
    "absent, key",
    [("commit", b"\xb2current_commit_sha"), ("main_thread", b"\xaemain_thread_id")],
)
def test_absent_values_are_nil(registered, monkeypatch, absent, key):
    if absent == "commit":
        monkeypatch.setattr(mavu.git, "COMMIT_SHA", None)
    else:
        monkeypatch.setattr(threading, "main_thread", NoNativeId)
    document = registered().build_trace()
    assert document.count(key) == 1
    assert document[document.index(key) + len(key)] == 0xC0


def test_records_go_into_exactly_one_document(registered):
    native = registered()
    record_work(native, 1, 2)
    first = native.build_trace()
    record_work(native, 3)
    second = native.build_trace()
    third = native.build_trace()
    assert work_args(first) == [1, 2]
    assert work_args(second) == [3]
    assert work_args(third) == []
    assert decode(first)["trace_id"] == decode(third)["trace_id"]
    assert decode(first)["timestamp"] == decode(third)["timestamp"]


@pytest.mark.parametrize(
    "target, value, error",
    [
        ("argv", ["a", 1], TypeError),
        ("argv", "a", TypeError),
        ("argv", 5, TypeError),
        ("argv", ["\ud800"], UnicodeEncodeError),
        ("version", 1, TypeError),
        ("commit", 5, TypeError),
        ("commit", b"0123", TypeError),
    ],
)
def test_unusable_process_facts_fail_and_keep_the_records(registered, monkeypatch, target, value, error):
    native = registered()
    record_work(native, 1)
    with monkeypatch.context() as m:
        owner, name = {"argv": (sys, "argv"), "version": (mavu.version, "__version__"),
                       "commit": (mavu.git, "COMMIT_SHA")}[target]
        m.setattr(owner, name, value)
        with pytest.raises(error):
            native.build_trace()
    assert work_args(native.build_trace()) == [1]


@pytest.mark.parametrize("missing", ["mavu.git", "mavu.version"])
def test_unimportable_module_fails_the_build(registered, monkeypatch, missing):
    native = registered()
    record_work(native, 1)
    with monkeypatch.context() as m:
        m.setitem(sys.modules, missing, None)
        with pytest.raises(ImportError):
            native.build_trace()
    assert work_args(native.build_trace()) == [1]


@pytest.mark.parametrize("thread_count, header", [(15, b"\x8f"), (16, b"\xde\x00\x10")])
def test_frames_map_has_one_entry_per_thread(make_profiler, monkeypatch, thread_count, header):
    monkeypatch.setattr(sys, "argv", ["prog"])
    profiler = make_profiler({"threading": True})
    all_started = threading.Barrier(thread_count, timeout=60)

    def worker(i):
        work(i)
        all_started.wait()  # every thread alive at once: no native id reused

    _mavu.register_profiler(profiler)
    try:
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(thread_count)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(60)
    finally:
        _mavu.register_noop_profiler()
        threading.setprofile(None)
    assert not any(th.is_alive() for th in threads)
    document = profiler.native_profiler.build_trace()
    key = b"\xa6frames"
    assert document[document.index(key) + len(key):].startswith(header)
    frames = decode(document)["frames"]
    assert sorted(frames) == sorted(th.native_id for th in threads)
    for thread_id, records in frames.items():
        assert {r["thread_native_id"] for r in records} == {thread_id}


# --- saving ------------------------------------------------------------------


@pytest.fixture
def storage(monkeypatch):
    """Replaces mavu.db.save_trace_in_sqlite. `storage.calls` gets (args, list
    of keyword items in order) per call; `storage.result` is returned."""
    state = types.SimpleNamespace(calls=[], result=None)

    def save_trace_in_sqlite(*args, **kwargs):
        state.calls.append((args, list(kwargs.items())))
        return state.result

    monkeypatch.setattr(mavu.db, "save_trace_in_sqlite", save_trace_in_sqlite)
    return state


@pytest.mark.parametrize("returned", [None, 0, False, "ignored", 17])
def test_save_passes_path_id_timeout_and_document(registered, storage, returned):
    storage.result = returned
    native = registered(db_path="/tmp/some/db.sqlite3", trace_id="trc_SAVE")
    record_work(native, 5)
    assert native.save_request_in_db() is None
    (args, kwargs), = storage.calls
    assert args == ("/tmp/some/db.sqlite3", "trc_SAVE")
    assert [k for k, _ in kwargs] == ["timeout", "msgpack"]
    timeout, document = kwargs[0][1], kwargs[1][1]
    assert type(timeout) is int and timeout == 60
    assert type(document) is bytes and document[0] == 0x88
    assert decode(document)["trace_id"] == "trc_SAVE"
    assert work_args(document) == [5]
    assert work_args(native.build_trace()) == []


def test_two_saves_use_the_same_trace_id(registered, storage):
    native = registered()
    record_work(native, 1)
    native.save_request_in_db()
    record_work(native, 2)
    native.save_request_in_db()
    (first_args, first_kwargs), (second_args, second_kwargs) = storage.calls
    assert first_args[1] == second_args[1] == "trc_TEST"
    assert work_args(dict(first_kwargs)["msgpack"]) == [1]
    assert work_args(dict(second_kwargs)["msgpack"]) == [2]


def test_failing_storage_raises_unchanged_and_the_records_are_gone(registered, monkeypatch):
    raised = RuntimeError("disk full")

    def save_trace_in_sqlite(*args, **kwargs):
        raise raised

    monkeypatch.setattr(mavu.db, "save_trace_in_sqlite", save_trace_in_sqlite)
    native = registered()
    record_work(native, 1)
    with pytest.raises(RuntimeError) as info:
        native.save_request_in_db()
    assert info.value is raised
    assert work_args(native.build_trace()) == []


@pytest.mark.parametrize("breakage", ["no function", "no module"])
def test_unreachable_storage_raises(registered, monkeypatch, breakage):
    if breakage == "no function":
        monkeypatch.delattr(mavu.db, "save_trace_in_sqlite")
        error = AttributeError
    else:
        monkeypatch.setitem(sys.modules, "mavu.db", None)
        error = ImportError
    native = registered()
    record_work(native, 1)
    with pytest.raises(error):
        native.save_request_in_db()


def test_save_with_unbuildable_document_calls_nothing_and_keeps_records(registered, storage, monkeypatch):
    native = registered()
    record_work(native, 1)
    with monkeypatch.context() as m:
        m.setattr(sys, "argv", ["a", 1])
        with pytest.raises(TypeError):
            native.save_request_in_db()
    assert storage.calls == []
    assert work_args(native.build_trace()) == [1]


def test_saved_document_reads_back_from_sqlite(registered, monkeypatch, tmp_path):
    handed_over = []
    real_save = mavu.db.save_trace_in_sqlite

    def save_and_keep(db_path, trace_id, **kwargs):
        handed_over.append(kwargs["msgpack"])
        return real_save(db_path, trace_id, **kwargs)

    monkeypatch.setattr(mavu.db, "save_trace_in_sqlite", save_and_keep)
    db_path = str(tmp_path / "traces" / "db.sqlite3")
    native = registered(db_path=db_path, trace_id="trc_ROUNDTRIP")
    record_work(native, 7)
    native.save_request_in_db()
    record_work(native, 8)
    native.save_request_in_db()
    stored = mavu.db.load_trace(db_path, "trc_ROUNDTRIP")
    assert stored == handed_over
    assert [work_args(d) for d in stored] == [[7], [8]]
