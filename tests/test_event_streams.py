"""The event streams the interpreter really produces (generators, coroutines,
exceptions, deep recursion, profile functions swapped by the program) are
recorded consistently, and the program behaves exactly as without the
profiler."""

from __future__ import annotations

import asyncio
import gc
import os
import subprocess
import sys
import textwrap
import weakref
from collections import Counter

import pytest

from mavu import _mavu

from conftest import records_of

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


pytestmark = pytest.mark.usefixtures("no_profile_left")


def frames(document, *names):
    return [r for r in records_of(document) if r.get("type") == "frame" and (not names or r["co_name"] in names)]


def assert_paired(records):
    """Every recorded call has exactly one return with its id, after it."""
    by_id = {}
    for r in records:
        by_id.setdefault(r["frame_id"], []).append(r["event"])
    for frame_id, events in by_id.items():
        assert frame_id is not None
        assert events == ["call", "return"], (frame_id, events)


# --- generators --------------------------------------------------------------


def echo():
    received = []
    try:
        while True:
            try:
                value = yield len(received)
                received.append(value)
            except KeyError as e:
                received.append("thrown:%s" % e.args[0])
    finally:
        received.append("closed")


def drive_generators(out):
    g = echo()
    out.append(next(g))
    out.append(g.send("a"))
    out.append(g.throw(KeyError("k")))
    g.close()
    unfinished = echo()
    next(unfinished)
    del unfinished  # finalised by the collector while suspended
    gc.collect()


def test_generator_send_throw_close_and_collection(record):
    out = []
    doc = record(drive_generators, out)
    assert out == [0, 1, 2]
    echo_records = frames(doc, "echo")
    # Each resume is a call and each suspension or end a return: four
    # resumes of the first generator, its start and its finalisation by the
    # collector (which Pythons before 3.11 do not report as an event).
    counts = Counter(r["event"] for r in echo_records)
    assert counts["call"] == counts["return"]
    assert counts["call"] == (5 if sys.version_info < (3, 11) else 6)
    assert_paired(echo_records)


# --- coroutines and asyncio -----------------------------------------------------


async def leaf(n):
    await asyncio.sleep(0)
    return n * 2


async def gather_leaves():
    results = await asyncio.gather(*(leaf(n) for n in range(5)))
    task = asyncio.ensure_future(leaf(10))
    return results + [await task]


def run_asyncio(out):
    out.extend(asyncio.run(gather_leaves()))


def test_asyncio_tasks(record):
    out = []
    doc = record(run_asyncio, out)
    assert out == [0, 2, 4, 6, 8, 20]
    leaf_records = frames(doc, "leaf")
    assert_paired(leaf_records)
    # Six coroutines, each resumed twice (start, after the sleep).
    assert Counter(r["event"] for r in leaf_records) == {"call": 12, "return": 12}


# --- exceptions ----------------------------------------------------------------------


def raiser(value):
    raise ValueError(value)


def after_unwinding():
    return "child"


def unwind_through_library():
    import json

    try:
        # json's own frames (not recorded) lie between this frame and the
        # raising hook.
        json.loads('{"a": 1}', object_hook=raiser)
    except ValueError:
        pass
    try:
        raiser(1)
    except ValueError:
        pass
    return after_unwinding()


def test_exceptions_unwinding_keep_the_call_site_right(record):
    doc = record(unwind_through_library)
    outer = [r for r in frames(doc, "unwind_through_library") if r["event"] == "call"]
    child = [r for r in frames(doc, "after_unwinding") if r["event"] == "call"]
    assert len(outer) == 1 and len(child) == 1
    # The unwound frames are off the stack: the child's caller is the outer frame.
    assert child[0]["user_code_call_site"]["call_frame_id"] == outer[0]["frame_id"]
    assert_paired(frames(doc, "raiser", "after_unwinding", "unwind_through_library"))


@pytest.mark.skipif(sys.version_info < (3, 11), reason="except* needs Python 3.11")
def test_except_star(record):
    namespace = {"raiser": raiser}
    exec(
        textwrap.dedent(
            """
            def grouped(out):
                try:
                    try:
                        raiser(1)
                    except ValueError as e:
                        raise ExceptionGroup("g", [e, KeyError(2)])
                except* ValueError as values:
                    out.append(len(values.exceptions))
                except* KeyError as keys:
                    out.append(len(keys.exceptions))
            """
        ),
        namespace,
    )
    out = []
    doc = record(namespace["grouped"], out)
    assert out == [1, 1]
    assert_paired(frames(doc, "raiser", "grouped"))


# --- recursion ------------------------------------------------------------------------


def recurse(depth):
    if depth == 0:
        return 0
    return recurse(depth - 1) + 1


RECURSION_SCRIPT = textwrap.dedent(
    """
    import faulthandler, sys
    faulthandler.dump_traceback_later(60, exit=True)
    sys.path.insert(0, {tests_dir!r})
    from plugin_helpers import install_serializer
    install_serializer()
    from mavu import _mavu
    from conftest import FakeProfiler

    def recurse(depth):
        if depth == 0:
            return 0
        return recurse(depth - 1) + 1

    out = []
    _mavu.register_profiler(FakeProfiler({{}}))
    try:
        recurse(10 ** 6)
    except RecursionError:
        out.append("recursion error")
    out.append(recurse(10))
    _mavu.register_noop_profiler()
    print(out)
    """
)


def test_recursion_error_reaches_the_program(tmp_path):
    # In a child process: an interpreter abort must fail the test, not
    # end the test run.
    script = tmp_path / "recursion.py"
    script.write_text(RECURSION_SCRIPT.format(tests_dir=TESTS_DIR))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().splitlines()[-1] == "['recursion error', 10]"


def test_ten_thousand_frames_deep(record):
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(12_000)
    out = []
    try:
        doc = record(lambda: out.append(recurse(10_000)))
    finally:
        sys.setrecursionlimit(old)
    assert out == [10_000]
    recs = frames(doc, "recurse")
    assert Counter(r["event"] for r in recs) == {"call": 10_001, "return": 10_001}
    assert_paired(recs)
    calls = {r["locals"]["depth"]: r for r in recs if r["event"] == "call"}
    # Each frame's call site is its caller, all the way down.
    for depth in (0, 5_000, 9_999):
        assert calls[depth]["user_code_call_site"]["call_frame_id"] == calls[depth + 1]["frame_id"]


# --- profile functions changed by the program ------------------------------------------


def not_recorded():
    return 1


def switches_off():
    sys.setprofile(None)
    return not_recorded()


def test_program_removes_the_profile_function_mid_call(record):
    doc = record(switches_off)
    assert not frames(doc, "not_recorded")
    assert [r["event"] for r in frames(doc, "switches_off")] == ["call"]


def registers_while_running(profiler, out):
    _mavu.register_profiler(profiler)
    out.append(not_recorded())
    _mavu.register_noop_profiler()
    return out


def test_registration_inside_a_running_function(make_profiler):
    profiler = make_profiler({})
    out = []
    registers_while_running(profiler, out)
    assert out == [1]
    from conftest import decode_document

    doc = decode_document(profiler.native_profiler.build_trace())
    assert_paired(frames(doc, "not_recorded"))
    # The running function's return has no recorded call: no id to repeat.
    assert [r["frame_id"] for r in frames(doc, "registers_while_running")] == []


DAEMON_SCRIPT = textwrap.dedent(
    """
    import faulthandler, sys, threading, time
    faulthandler.dump_traceback_later(60, exit=True)
    sys.path.insert(0, {tests_dir!r})
    from plugin_helpers import install_serializer
    install_serializer()
    import mavu.serialize
    mavu.serialize._use_implementation({encoder!r})
    from mavu import _mavu
    from conftest import FakeProfiler

    def spin(n):
        local = [n]
        return local

    def loop():
        while True:
            spin(1)

    profiler = FakeProfiler({{"threading": True}})
    _mavu.register_profiler(profiler)
    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.02)
    """
)


# A daemon thread that wants the interpreter lock back during shutdown is
# ended on the spot, unwinding the native frames of an event it is in. With
# the Python encoder nearly every event runs Python code, so most exits
# happen there; the native encoder makes that rare.
@pytest.mark.parametrize("encoder, runs", [("native", 15), ("python", 8)])
def test_daemon_threads_still_recording_at_exit(tmp_path, encoder, runs):
    script = tmp_path / "daemons.py"
    script.write_text(DAEMON_SCRIPT.format(tests_dir=TESTS_DIR, encoder=encoder))
    for _ in range(runs):
        done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr[-3000:]
        assert "Fatal Python error" not in done.stderr


# --- the program's own behaviour -------------------------------------------------


def closure_writes():
    count = 0

    def bump():
        nonlocal count
        count += 1
        return count

    bump()
    bump()
    return count


def weakref_callbacks(out):
    class Thing:
        pass

    thing = Thing()
    ref = weakref.ref(thing, lambda r: out.append("called"))
    del thing
    return ref() is None


def takes(arg):
    return arg is not None


@pytest.mark.parametrize("threading_on", [False, True])
def test_program_behaviour_unchanged(record, threading_on):
    out = []
    argument = object()
    before = sys.getrefcount(argument)
    results = []

    def program():
        results.append(closure_writes())
        results.append(weakref_callbacks(out))
        for _ in range(5):
            takes(argument)

    doc = record(program, config={"threading": threading_on})
    del doc
    gc.collect()
    assert results == [2, True]
    assert out == ["called"]
    assert sys.getrefcount(argument) == before
