"""Nothing is lost, doubled or reordered when many threads record while
another thread keeps building traces.

The default size is small enough for every run of the suite; the full size
runs with `MAVU_STRESS=1` or `-m slow`."""

from __future__ import annotations

import os
import sys
import threading

import msgpack
import pytest

from mavu import _mavu

from conftest import FakeProfiler

STRESS = os.environ.get("MAVU_STRESS") == "1"
JOIN_TIMEOUT = 600


def unit(thread_index, step):
    # The locals identify the call in the record.
    label = (thread_index, step)
    return label


def worker(thread_index, calls, start):
    start.wait(JOIN_TIMEOUT)
    for step in range(calls):
        unit(thread_index, step)


def run_round(threads, calls):
    """One recording: `threads` workers each make `calls` calls while a
    builder thread drains the buffers. Returns every document in build
    order."""
    documents = []
    profiler = FakeProfiler({"threading": True})
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    _mavu.register_profiler(profiler)
    native = profiler.native_profiler
    stop = threading.Event()
    start = threading.Event()

    def builder():
        while not stop.is_set():
            documents.append(native.build_trace())

    try:
        workers = [threading.Thread(target=worker, args=(t, calls, start)) for t in range(threads)]
        drain = threading.Thread(target=builder)
        drain.start()
        for w in workers:
            w.start()
        start.set()
        for w in workers:
            w.join(JOIN_TIMEOUT)
        hung = [w for w in workers if w.is_alive()]
        stop.set()
        drain.join(JOIN_TIMEOUT)
        assert not hung and not drain.is_alive(), "a thread did not finish"
    finally:
        _mavu.register_noop_profiler()
        threading.setprofile(None)
        sys.setswitchinterval(old_interval)
    documents.append(native.build_trace())
    return [msgpack.unpackb(d, raw=False, strict_map_key=False) for d in documents]


def check_round(documents, threads, calls):
    # Per worker: its unit records in the order the documents hold them.
    seen = {t: [] for t in range(threads)}
    for doc in documents:
        lists = [doc["frames_of_interest"]] + list(doc["frames"].values())
        for records in lists:
            for r in records:
                if r.get("type") != "frame" or r["co_name"] != "unit":
                    continue
                thread_index, step = r["locals"]["thread_index"], r["locals"]["step"]
                seen[thread_index].append((r["event"], step, r["frame_id"], r["thread_native_id"]))
    for t, events in seen.items():
        assert len(events) == 2 * calls, "thread %d: %d records, expected %d" % (t, len(events), 2 * calls)
        native_ids = {e[3] for e in events}
        assert len(native_ids) == 1, "thread %d's records name several threads" % t
        ids = set()
        for step in range(calls):
            call, ret = events[2 * step], events[2 * step + 1]
            assert call[:2] == ("call", step), (t, step, call)
            assert ret[:2] == ("return", step), (t, step, ret)
            assert call[2] is not None and call[2] == ret[2], (t, step, call, ret)
            ids.add(call[2])
        assert len(ids) == calls, "thread %d reused a frame id" % t


@pytest.mark.parametrize("round_number", range(3))
def test_every_record_appears_once_in_order_while_traces_are_built(round_number):
    threads, calls = 8, (20_000 if STRESS else 2_000)
    documents = run_round(threads, calls)
    check_round(documents, threads, calls)


@pytest.mark.slow
@pytest.mark.parametrize("round_number", range(3))
def test_every_record_appears_once_full_size(round_number, request):
    if not (STRESS or "slow" in (request.config.option.markexpr or "")):
        pytest.skip("full size: set MAVU_STRESS=1 or run with -m slow")
    threads, calls = 8, 20_000
    documents = run_round(threads, calls)
    check_round(documents, threads, calls)
