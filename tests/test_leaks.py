"""Registering, recording, building and dropping a profiler leaves nothing
behind: no references, no memory, no frames.

On a debug interpreter (`sys.gettotalrefcount`) the check counts references
and allocated blocks the way CPython's own `-R` option does; on a release
interpreter it watches traced Python memory and the resident set size. The
default cycle counts are small; `MAVU_STRESS=1` or `-m slow` adds the run
of 10,000 cycles."""

from __future__ import annotations

import array
import gc
import os
import sys
import threading
import weakref

import pytest

from mavu import _mavu

from conftest import FakeProfiler

STRESS = os.environ.get("MAVU_STRESS") == "1"
DEBUG_BUILD = hasattr(sys, "gettotalrefcount")
# AddressSanitizer keeps freed memory in quarantine, so the resident set
# grows whatever the program does.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def workload(payload):
    # Locals of several kinds, each call recorded at its call and return.
    items = [payload, len(payload), {"k": payload[:8]}]
    return items


def thread_body(payload, calls):
    for _ in range(calls):
        workload(payload)


def fails(payload):
    raise ValueError(payload[:8])


def suspended():
    try:
        yield 1
    finally:
        pass


def raising_body(payload, calls):
    # Frames that exceptions leave: caught by a caller, thrown into a
    # generator, and a generator closed.
    for _ in range(calls):
        try:
            fails(payload)
        except ValueError:
            pass
        thrown = suspended()
        next(thrown)
        try:
            thrown.throw(KeyError(payload[:8]))
        except KeyError:
            pass
        closed = suspended()
        next(closed)
        closed.close()
        workload(payload)


BODIES = {"returns": thread_body, "exceptions": raising_body}
body = thread_body


def one_cycle(calls=20, threads=2):
    profiler = FakeProfiler({"threading": True})
    _mavu.register_profiler(profiler)
    try:
        payload = "x" * 1024
        workers = [threading.Thread(target=body, args=(payload, calls)) for _ in range(threads)]
        for w in workers:
            w.start()
        body(payload, calls)
        for w in workers:
            w.join(60)
        assert not any(w.is_alive() for w in workers)
    finally:
        _mavu.register_noop_profiler()
        threading.setprofile(None)
    document = profiler.native_profiler.build_trace()
    assert len(document) > calls * 1024
    del profiler, document


def settle():
    for _ in range(3):
        gc.collect()
    # The interpreter's attribute cache keeps a reference to each name it
    # was last looked up with, up to a few thousand: names made on the fly
    # (getattr with a built string) stay allocated until their slot is
    # reused, which reads as slow, bounded growth. CPython's -R clears it too.
    sys._clear_type_cache()


def counts_over_cycles():
    """As CPython's -R: warm up, then the growth of the total reference
    count and of the allocated blocks over each of several runs."""
    warmups, runs, per_run = 4, 8, 3
    # The deltas are kept as machine integers: a list of int objects would
    # itself hold one new reference and block per stored delta.
    ref_deltas = array.array("q", bytes(8 * runs))
    block_deltas = array.array("q", bytes(8 * runs))
    for _ in range(warmups):
        one_cycle()
    for run in range(runs):
        settle()
        refs_before, blocks_before = sys.gettotalrefcount(), sys.getallocatedblocks()
        for _ in range(per_run):
            one_cycle()
        settle()
        ref_deltas[run] = sys.gettotalrefcount() - refs_before
        block_deltas[run] = sys.getallocatedblocks() - blocks_before
    print("refcount deltas", list(ref_deltas), "block deltas", list(block_deltas))
    return list(ref_deltas), list(block_deltas)


def plugin_on_workload():
    # Its call and process run at each event of workload, and its records
    # are built as dicts and encoded: the plugin phase's Python objects.
    return [
        {
            "co_names": ["workload"],
            "path_fragment": "test_leaks",
            "call_type": "work_call",
            "return_type": "work_return",
            "call": lambda frame, event, arg, context: True,
            "process": lambda frame, event, arg, context: {"event_seen": event},
        }
    ]


@pytest.fixture(params=["no plugins", "a plugin on the workload"])
def plugins(request, monkeypatch):
    import mavu.plugins

    if request.param != "no plugins":
        definitions = plugin_on_workload()
        monkeypatch.setattr(mavu.plugins, "load_plugin_data", lambda config: definitions)


@pytest.fixture(params=list(BODIES))
def recorded_body(request, monkeypatch):
    monkeypatch.setattr(sys.modules[__name__], "body", BODIES[request.param])


@pytest.mark.skipif(not DEBUG_BUILD, reason="needs a debug interpreter (sys.gettotalrefcount)")
@pytest.mark.usefixtures("recorded_body")
def test_allocated_blocks_do_not_grow(plugins):
    _, block_deltas = counts_over_cycles()
    # A leak is growth in every run.
    assert not all(d > 0 for d in block_deltas), "memory blocks leak: %r" % block_deltas


@pytest.mark.skipif(not DEBUG_BUILD, reason="needs a debug interpreter (sys.gettotalrefcount)")
def test_extension_keeps_the_interpreters_reference_totals():
    # Compiled with a release interpreter's configuration header, the
    # native code would change reference counts without the totals: each
    # reference that the interpreter hands out and the extension gives back
    # would look leaked, and the counts below would measure nothing.
    from mavu import _mavu_testing

    assert _mavu_testing.counts_references()


@pytest.mark.skipif(not DEBUG_BUILD, reason="needs a debug interpreter (sys.gettotalrefcount)")
@pytest.mark.usefixtures("recorded_body")
def test_reference_count_does_not_grow(plugins):
    ref_deltas, _ = counts_over_cycles()
    assert not all(d > 0 for d in ref_deltas), "references leak: %r" % ref_deltas


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_growth(cycles):
    """Traced Python memory and resident set size after 10 cycles and after
    `cycles`; a leaked 1 KiB local per record would add megabytes."""
    import tracemalloc

    for _ in range(10):
        one_cycle()
    settle()
    tracemalloc.start()
    try:
        traced_before = tracemalloc.get_traced_memory()[0]
        rss_before = rss_bytes()
        for _ in range(cycles - 10):
            one_cycle()
        settle()
        traced_after = tracemalloc.get_traced_memory()[0]
        rss_after = rss_bytes()
    finally:
        tracemalloc.stop()
    return traced_after - traced_before, rss_after - rss_before


def assert_memory_flat(cycles):
    traced, rss = memory_growth(cycles)
    print("cycles", cycles, "traced growth", traced, "rss growth", rss)
    # Each cycle records about 250 records with 1 KiB locals; keeping one
    # cycle's buffers would grow by more than 100 KiB per cycle.
    assert traced < 256 * 1024, "traced Python memory grew by %d bytes over %d cycles" % (traced, cycles)
    if not SANITIZED:
        assert rss < 8 * 1024 * 1024, "resident set grew by %d bytes over %d cycles" % (rss, cycles)


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident set size from /proc")
def test_memory_stays_flat_over_cycles():
    # The short form; the 10,000-cycle run is the slow variant below.
    cycles = 150
    assert_memory_flat(cycles)


@pytest.mark.slow
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident set size from /proc")
def test_memory_stays_flat_over_ten_thousand_cycles(request):
    # About 20 s on a release build; deselected by -m "not slow".
    if not (STRESS or "slow" in (request.config.option.markexpr or "")):
        pytest.skip("long run: set MAVU_STRESS=1 or run with -m slow")
    cycles = 10_000
    assert_memory_flat(cycles)


class Canary:
    pass


def stop_inside(keep_profiler=None):
    # Recording stops while this frame runs, so its return is never seen
    # and its entry stays on the thread's call-frame stack.
    canary = Canary()
    held = keep_profiler
    _mavu.register_noop_profiler()
    return weakref.ref(canary)


@pytest.mark.parametrize("where", ["main thread", "worker thread", "frame refers to the profiler"])
def test_frames_left_on_the_call_stack_are_released_with_the_profiler(where):
    profiler = FakeProfiler({"threading": True})
    refs = []
    _mavu.register_profiler(profiler)
    try:
        if where == "worker thread":
            t = threading.Thread(target=lambda: refs.append(stop_inside()))
            t.start()
            t.join(60)
            assert not t.is_alive()
            _mavu.register_noop_profiler()
        elif where == "main thread":
            refs.append(stop_inside())
        else:
            # A cycle through the frame: its locals hold the profiler.
            refs.append(stop_inside(profiler.native_profiler))
    finally:
        _mavu.register_noop_profiler()
        threading.setprofile(None)
    settle()
    if where != "worker thread":
        # The premise: the call-frame stack keeps the unfinished frame
        # alive (a finished thread's stack goes with the thread).
        assert refs[0]() is not None
    del profiler
    # Before 3.11 the name search of the recorded call read this frame's
    # locals, which leaves a snapshot dict on the frame that still holds the
    # deleted name until the snapshot is taken again.
    sys._getframe().f_locals
    settle()
    assert refs[0]() is None, "a frame kept on the call-frame stack was not released"


def catches_then_stops(keep_profiler):
    # An exception is thrown in, and recording stops before the frame
    # returns: what the thread noted about that exception (the frame and
    # the exception) stays with the profiler.
    canary = Canary()
    held = keep_profiler
    try:
        yield None
    except ValueError:
        _mavu.register_noop_profiler()
        yield weakref.ref(canary)


def test_exceptions_noted_are_released_with_the_profiler():
    profiler = FakeProfiler({"threading": False})
    _mavu.register_profiler(profiler)
    try:
        generator = catches_then_stops(profiler.native_profiler)
        next(generator)
        canary = generator.throw(ValueError("thrown in"))
    finally:
        _mavu.register_noop_profiler()
    # A cycle: the generator's frame holds the profiler, which holds the frame.
    del profiler, generator
    # Before 3.11 a recorded frame's locals snapshot still holds the deleted
    # names until the snapshot is taken again.
    sys._getframe().f_locals
    settle()
    assert canary() is None, "a frame noted with a thrown exception was not released"
