"""mavu.trace(), enable() and disable(): what gets recorded, when it is
saved, and how nesting and threads combine. Traces are read back from the
SQLite database."""

from __future__ import annotations

import asyncio
import os
import sys
import threading

import pytest

import mavu
from mavu import _mavu, db
from mavu.config import ConfigError
from mavu.profiler import RecordingError

from conftest import decode_document, records_of


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """An empty working directory (it is its own project root), so the
    default database is <tmp>/.mavu/db.sqlite3. Fails the test if it left a
    recording open or a profile function installed."""
    monkeypatch.chdir(tmp_path)
    yield tmp_path
    left_open = mavu.current_trace_id()
    profile = sys.getprofile()
    if left_open is not None:
        from mavu import profiler

        profiler._session = None
    sys.setprofile(None)
    threading.setprofile(None)
    assert left_open is None, "a recording was left open"
    assert profile is None, "a profile function was left installed"


def default_db(workdir):
    return str(workdir / ".mavu" / "db.sqlite3")


def stored(db_path):
    """{trace_id: [decoded documents]} of every trace in the database."""
    result = {}
    for info in db.list_traces(db_path):
        result[info.trace_id] = [decode_document(d) for d in db.load_trace(db_path, info.trace_id)]
    return result


def only_trace(db_path, trace_id):
    traces = stored(db_path)
    assert list(traces) == [trace_id]
    (document,) = traces[trace_id]
    return document


def frames(document, name=None):
    out = [r for r in records_of(document) if r.get("type") == "frame"]
    return [r for r in out if r["co_name"] == name] if name else out


def double(x):
    return x * 2


def triple(x):
    return x * 3


def test_with_block_records_its_calls_and_saves_one_trace(workdir):
    double(1)
    with mavu.trace() as trace_id:
        assert mavu.current_trace_id() == trace_id
        double(5)
    triple(7)
    assert mavu.current_trace_id() is None
    document = only_trace(default_db(workdir), trace_id)
    assert document["trace_id"] == trace_id
    assert document["meta"]["source"] == "api"
    calls = frames(document, "double")
    assert [(r["event"], r["locals"]["x"]) for r in calls] == [("call", 5), ("return", 5)]
    assert calls[1]["arg"] == 10
    assert frames(document, "triple") == []
    # mavu's own code (the context manager's exit, settings, storage) is
    # never part of a trace.
    package_dir = os.path.dirname(os.path.abspath(mavu.__file__)) + os.sep
    files = [os.path.abspath(r["path"].rsplit(":", 1)[0]) for r in frames(document)]
    assert not [f for f in files if f.startswith(package_dir)], files


def test_exception_in_block_propagates_and_trace_is_saved(workdir):
    with pytest.raises(ZeroDivisionError):
        with mavu.trace(db_path="t.db") as trace_id:
            double(1 // 0 if double(2) else 0)
    document = only_trace(str(workdir / "t.db"), trace_id)
    assert [r["event"] for r in frames(document, "double")] == ["call", "return"]


@pytest.mark.parametrize("with_parentheses", [True, False])
def test_decorator_saves_one_trace_per_call(workdir, with_parentheses):
    def compute(x, y=1):
        """Adds."""
        return double(x) + y

    traced = mavu.trace()(compute) if with_parentheses else mavu.trace(compute)
    assert traced.__name__ == "compute" and traced.__doc__ == "Adds."
    assert traced(3, y=4) == 10
    assert traced(1) == 3
    traces = stored(default_db(workdir))
    assert len(traces) == 2
    returns = sorted(
        r["arg"] for docs in traces.values() for r in frames(docs[0], "compute") if r["event"] == "return"
    )
    assert returns == [3, 10]


def test_decorated_coroutine_records_its_body(workdir):
    @mavu.trace()
    async def fetch(n):
        await asyncio.sleep(0)
        return double(n)

    assert asyncio.run(fetch(21)) == 42
    (docs,) = stored(default_db(workdir)).values()
    assert [r["arg"] for r in frames(docs[0], "double") if r["event"] == "return"] == [42]


def test_generator_function_cannot_be_decorated(workdir):
    def numbers():
        yield 1

    with pytest.raises(TypeError, match="generator function"):
        mavu.trace()(numbers)


def test_nested_trace_joins_outer_and_ignores_its_own_settings(workdir):
    other_db = workdir / "other.db"
    with mavu.trace() as outer:
        double(1)
        with mavu.trace(db_path=str(other_db), threading=False) as inner:
            assert inner == outer
            double(2)
        # Leaving the inner block neither stops recording nor saves.
        assert not (workdir / ".mavu").exists()
        double(3)

        @mavu.trace()
        def decorated():
            return triple(4)

        decorated()
    assert not other_db.exists()
    document = only_trace(default_db(workdir), outer)
    assert [r["locals"]["x"] for r in frames(document, "double") if r["event"] == "call"] == [1, 2, 3]
    assert len(frames(document, "triple")) == 2


def test_enable_disable_round_trip_and_misuse(workdir):
    with pytest.raises(RecordingError, match="not in force"):
        mavu.disable()
    trace_id = mavu.enable(db_path="e.db")
    double(8)
    with pytest.raises(RecordingError, match="already in force"):
        mavu.enable()
    assert mavu.current_trace_id() == trace_id
    assert mavu.disable() == trace_id
    triple(1)
    document = only_trace(str(workdir / "e.db"), trace_id)
    assert [r["arg"] for r in frames(document, "double") if r["event"] == "return"] == [16]
    assert frames(document, "triple") == []
    with pytest.raises(RecordingError):
        mavu.disable()


def test_enable_inside_block_is_saved_when_the_block_ends(workdir):
    with mavu.trace() as trace_id:
        assert mavu.enable() == trace_id
        double(1)
        assert mavu.disable() == trace_id
        double(2)  # still inside the block: still recorded
        assert not (workdir / ".mavu").exists()
    document = only_trace(default_db(workdir), trace_id)
    assert len(frames(document, "double")) == 4


def test_disable_from_another_thread(workdir):
    """Refused while the enabling thread runs (only that thread can stop
    its own profile function); allowed once it has ended."""
    trace_id = mavu.enable(db_path="x.db")
    errors = []

    def try_disable():
        try:
            mavu.disable()
        except RecordingError as error:
            errors.append(str(error))

    thread = threading.Thread(target=try_disable)
    thread.start()
    thread.join(10)
    assert errors and "thread that called mavu.enable()" in errors[0]
    assert mavu.disable() == trace_id

    ids = []
    worker = threading.Thread(target=lambda: ids.append((mavu.enable(db_path="w.db"), double(6))))
    worker.start()
    worker.join(10)
    assert mavu.disable() == ids[0][0]
    document = only_trace(str(workdir / "w.db"), ids[0][0])
    assert [r["arg"] for r in frames(document, "double") if r["event"] == "return"] == [12]


@pytest.mark.parametrize("threading_on", [True, False])
def test_threads_started_inside_are_recorded_when_threading_is_on(workdir, threading_on):
    def worker():
        triple(2)

    with mavu.trace(threading=threading_on) as trace_id:
        thread = threading.Thread(target=worker, name="helper")
        thread.start()
        thread.join(10)
        double(1)
    document = only_trace(default_db(workdir), trace_id)
    assert [r["thread"] for r in frames(document, "double")] == ["MainThread"] * 2
    helper = frames(document, "triple")
    if threading_on:
        assert [r["thread"] for r in helper] == ["helper", "helper"]
        # Another thread's records are kept under its native id.
        assert list(document["frames"]) == [thread.native_id]
        assert all(r["thread"] == "MainThread" for r in document["frames_of_interest"])
    else:
        assert helper == []


def test_thread_recorded_through_threading_keeps_recording_after_its_own_block(workdir):
    def worker():
        triple(1)
        with mavu.trace():  # joins; this thread already records
            triple(2)
        triple(3)

    with mavu.trace(threading=True) as trace_id:
        thread = threading.Thread(target=worker)
        thread.start()
        thread.join(10)
    document = only_trace(default_db(workdir), trace_id)
    assert [r["locals"]["x"] for r in frames(document, "triple") if r["event"] == "call"] == [1, 2, 3]


def test_blocks_in_two_threads_share_one_trace_saved_by_the_last(workdir):
    main_entered = threading.Event()
    main_left = threading.Event()
    ids = {}

    def other():
        main_entered.wait(10)
        with mavu.trace() as trace_id:
            ids["other"] = trace_id
            triple(1)
            main_left.wait(10)
            # The first block has ended; its recording is still open here.
            assert not (workdir / ".mavu").exists()
            triple(2)

    thread = threading.Thread(target=other, name="other")
    thread.start()
    with mavu.trace(threading=False) as trace_id:
        main_entered.set()
        while "other" not in ids and thread.is_alive():
            thread.join(0.01)
        double(1)
    main_left.set()
    thread.join(10)
    assert ids["other"] == trace_id
    document = only_trace(default_db(workdir), trace_id)
    assert [r["locals"]["x"] for r in frames(document, "triple") if r["event"] == "call"] == [1, 2]
    assert {r["thread"] for r in frames(document, "triple")} == {"other"}
    assert len(frames(document, "double")) == 2


def test_previous_profile_functions_are_put_back(workdir):
    seen = []

    def user_profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "triple":
            seen.append(event)

    def hook(frame, event, arg):
        return None

    threading.setprofile(hook)
    sys.setprofile(user_profile)
    try:
        with mavu.trace(threading=True):
            assert sys.getprofile() is not user_profile
            triple(1)
        assert sys.getprofile() is user_profile
        triple(2)
    finally:
        sys.setprofile(None)
    hook_now = threading.getprofile() if hasattr(threading, "getprofile") else threading._profile_hook
    threading.setprofile(None)
    assert hook_now is hook
    assert seen == ["call"]  # the call made after the block, not the one inside


@pytest.mark.parametrize(
    "make, fragment",
    [
        (lambda: mavu.trace(threading="yes"), "threading = 'yes' (str): expected true or false"),
        (lambda: mavu.enable(sqlite_busy_timeout=-1), "sqlite_busy_timeout = -1"),
        (lambda: mavu.trace(filters={"include_frames": "app/"}), "filters.include_frames"),
        (lambda: mavu.trace(include="app/", ignore=[3]), "ignore = [3]"),
    ],
)
def test_bad_arguments_fail_before_anything_records(workdir, make, fragment):
    with pytest.raises(ConfigError) as caught:
        with make():
            pytest.fail("must not run")
    assert fragment in str(caught.value)
    assert sys.getprofile() is None and mavu.current_trace_id() is None


def test_settings_file_error_surfaces_on_entry(workdir):
    (workdir / "pyproject.toml").write_text("[tool.mavu]\nthreading = 2\n")
    tracer = mavu.trace()  # files are read when the recording starts
    with pytest.raises(ConfigError, match="pyproject.toml"):
        with tracer:
            pass
    assert sys.getprofile() is None


def test_save_failure_is_raised_and_recording_is_closed(workdir):
    (workdir / "not-a-db").write_text("plain text, not SQLite " * 200)
    with pytest.raises(db.StorageError):
        with mavu.trace(db_path="not-a-db"):
            double(1)
    assert mavu.current_trace_id() is None
    with mavu.trace(db_path="ok.db") as trace_id:
        pass
    assert list(stored(str(workdir / "ok.db"))) == [trace_id]


def test_a_block_inside_another_recording_hands_the_thread_back(tmp_path, make_profiler):
    # A recording that mavu.trace() did not start (a request's middleware, a
    # test run's plugin) goes on recording this thread after the block.
    outer = make_profiler({}, db_path=str(tmp_path / "outer.sqlite3"))
    _mavu.register_profiler(outer)
    try:
        with mavu.trace(db_path=str(tmp_path / "inner.sqlite3")):
            inner_work()
        after_block()
    finally:
        _mavu.register_noop_profiler()
    names = [r["co_name"] for r in records_of(decode_document(outer.native_profiler.build_trace()))
             if r.get("type") == "frame"]
    assert "after_block" in names
    assert "inner_work" not in names


def inner_work():
    return 1


def after_block():
    return 2
