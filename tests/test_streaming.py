"""Records written out while recording: with "buffer_mb" set, the native core
hands a document to the registered object's store_trace_parts each time a
quarter of it waits in memory, in parts that make the document when joined;
"max_trace_mb" caps a trace with one marker record and one warning; where
the recorder paused, a "pause" record says so."""

from __future__ import annotations

import re
import threading
import time
from typing import Any, Dict, List, Tuple

import pytest

from conftest import FakeProfiler, decode_document, records_of
from mavu import _mavu
from mavu.pauses import Pauses, active_duration
from plugin_helpers import definition, mavu_warnings, serializer, use_plugins  # noqa: F401 (fixtures)

HERE = "test_streaming.py"
MB = 1 << 20


class StoringProfiler(FakeProfiler):
    """Keeps what the native core hands over: each document joined from its
    parts, its facts and whether it was the last of its trace."""

    def __init__(self, config: Dict[str, Any], **attrs: Any) -> None:
        super().__init__(config, **attrs)
        self.stored: List[Tuple[str, bytes, Dict[str, Any], bool]] = []
        self.part_types: List[str] = []

    def store_trace_parts(self, trace_id: str, parts: List[Any], facts: Dict[str, Any], final: bool) -> str:
        self.part_types.extend(type(part).__name__ for part in parts)
        self.stored.append((trace_id, b"".join(bytes(part) for part in parts), facts, final))
        return "stored"


def work(n: int, payload: Any) -> int:
    return n


def busy(count: int, payload: Any) -> None:
    for n in range(count):
        work(n, payload)


PAYLOAD = "x" * 400  # each record carries it in its locals


@pytest.fixture
def recording(no_profile_left, serializer):
    def run(config: Dict[str, Any], count: int, **attrs: Any) -> StoringProfiler:
        profiler = StoringProfiler(config, **attrs)
        _mavu.register_profiler(profiler)
        try:
            busy(count, PAYLOAD)
        finally:
            _mavu.register_noop_profiler()
        return profiler

    return run


def frames_named(records: List[Dict[str, Any]], name: str) -> List[Dict[str, Any]]:
    return [r for r in records if r.get("type") == "frame" and r["co_name"] == name]


def test_documents_are_handed_over_as_the_buffer_fills(recording):
    profiler = recording({"buffer_mb": 1}, 6000)  # about 6 MB of records
    profiler.native_profiler.store_trace()

    documents = [decode_document(document) for _, document, _, _ in profiler.stored]
    assert len(documents) >= 10
    assert [final for *_, final in profiler.stored] == [False] * (len(documents) - 1) + [True]
    assert {trace_id for trace_id, *_ in profiler.stored} == {"trc_TEST"}
    # The chunks themselves are handed over, as buffers, not copies.
    assert "RecordChunk" in profiler.part_types
    for (_, document, facts, _), decoded in zip(profiler.stored, documents):
        assert decoded["trace_id"] == "trc_TEST"
        records = decoded["frames_of_interest"]
        assert facts["byte_size"] == len(document)
        assert facts["frames_of_interest_count"] == len(records)
        assert facts["calls"] == sum(1 for r in records if r.get("event") == "call")
        assert facts["plugin_records"] == 0  # pause records are the recorder's own
        # Every document but the last is about a quarter of the buffer.
    assert all(0.25 * MB <= len(d) < 0.3 * MB for _, d, _, final in profiler.stored if not final)

    # Joined in save order, the documents hold every call and return once,
    # in order: nothing lost, nothing twice.
    joined = [r for d in documents for r in d["frames_of_interest"]]
    calls = frames_named(joined, "work")
    assert [r["locals"]["n"] for r in calls if r["event"] == "call"] == list(range(6000))
    assert [r["event"] for r in calls] == ["call", "return"] * 6000
    assert len({r["frame_id"] for r in calls}) == 6000


def test_each_hand_over_is_marked_as_a_pause(recording):
    profiler = recording({"buffer_mb": 1}, 3000)
    profiler.native_profiler.store_trace()
    joined = [r for _, d, _, _ in profiler.stored for r in decode_document(d)["frames_of_interest"]]
    pauses = [r for r in joined if r.get("type") == "pause"]
    assert len(pauses) == len(profiler.stored) - 1
    for pause in pauses:
        assert set(pause) == {"type", "timestamp", "duration", "thread", "thread_native_id"}
        assert 0 < pause["duration"] < 1
        assert pause["thread"] == threading.current_thread().name
    # A pause comes right after the records of the event it happened in,
    # and starts after that event's timestamp.
    for before, pause in zip(joined, joined[1:]):
        if pause.get("type") == "pause":
            assert before.get("type") == "frame" and before["timestamp"] <= pause["timestamp"]


def test_without_buffer_setting_records_wait_for_the_build(recording):
    profiler = recording({}, 3000)
    assert profiler.stored == []
    records = decode_document(profiler.native_profiler.build_trace())["frames_of_interest"]
    assert len(frames_named(records, "work")) == 6000


class SlowStorage(StoringProfiler):
    """Lets documents go only after a while, as a busy writer does."""

    HOLD = 0.05

    def store_trace_parts(self, trace_id: str, parts: List[Any], facts: Dict[str, Any], final: bool) -> str:
        threading.Timer(self.HOLD, parts.clear).start()
        self.stored.append((trace_id, b"", facts, final))
        return "queued"


def test_recorder_waits_for_the_storage_when_memory_is_used_up(no_profile_left, serializer):
    profiler = SlowStorage({"buffer_mb": 1})
    _mavu.register_profiler(profiler)
    try:
        busy(8000, PAYLOAD)  # about 8 MB through a buffer of 1 MB
    finally:
        _mavu.register_noop_profiler()
    time.sleep(SlowStorage.HOLD * 3)
    records = decode_document(profiler.native_profiler.build_trace())["frames_of_interest"]
    # Documents went out, and the program waited for them to come back:
    # the waits are pauses as long as the storage held them, which the
    # hand-overs alone never are.
    assert len(profiler.stored) >= 20
    waits = [r["duration"] for r in records if r.get("type") == "pause"]
    assert max(waits) >= SlowStorage.HOLD / 2


# ---------------------------------------------------------------------------
# The cap


def test_a_trace_past_its_cap_stops_with_one_marker_and_one_warning(recording, mavu_warnings):
    profiler = recording({"buffer_mb": 4, "max_trace_mb": 1}, 6000)
    profiler.native_profiler.store_trace()
    documents = [decode_document(d) for _, d, _, _ in profiler.stored]
    joined = [r for d in documents for r in d["frames_of_interest"]]

    markers = [r for r in joined if r.get("type") == "trace_capped"]
    assert len(markers) == 1
    marker = markers[0]
    assert (marker["max_trace_bytes"], marker["thread"]) == (MB, threading.current_thread().name)
    assert marker["recorded_bytes"] > MB
    # Nothing was recorded after it, though the loop went on.
    assert joined.index(marker) == len(joined) - 1 or all(
        r.get("type") == "pause" for r in joined[joined.index(marker) + 1 :])
    calls = [r["locals"]["n"] for r in frames_named(joined, "work") if r["event"] == "call"]
    assert calls == list(range(len(calls))) and 500 < len(calls) < 6000
    stored = sum(len(d) for _, d, _, _ in profiler.stored)
    assert stored < 1.1 * MB

    warnings = [r.getMessage() for r in mavu_warnings]
    assert len(warnings) == 1
    assert re.search(r"trace trc_TEST reached its cap of 1 MB .*max_trace_mb.*recording stopped", warnings[0])


BEGIN = definition(["begin_test"], HERE, call_type="start_test", events=["call"])
FINISH = definition(["finish_test"], HERE, return_type="end_test", events=["return"])


def begin_test() -> None:
    return None


def finish_test() -> None:
    return None


def two_tests(first: int, second: int) -> None:
    begin_test()
    busy(first, PAYLOAD)
    finish_test()
    begin_test()
    busy(second, PAYLOAD)
    finish_test()


def test_with_one_trace_per_test_the_cap_is_per_test(use_plugins, no_profile_left, mavu_warnings):
    use_plugins([BEGIN, FINISH])
    profiler = StoringProfiler({"buffer_mb": 4, "max_trace_mb": 1}, one_trace_per_test=True)
    _mavu.register_profiler(profiler)
    try:
        two_tests(5000, 50)
    finally:
        _mavu.register_noop_profiler()

    finals = [(trace_id, decode_document(d)) for trace_id, d, _, final in profiler.stored if final]
    assert len(finals) == 2
    (first_id, first), (second_id, second) = finals
    assert first_id != second_id
    first_records = [r for trace_id, d, _, _ in profiler.stored if trace_id == first_id
                     for r in decode_document(d)["frames_of_interest"]]
    # The first test was capped, yet its end marker still closed its trace.
    assert [r["type"] for r in first_records if r["type"] in ("trace_capped", "end_test")] == [
        "trace_capped", "end_test"]
    # The next test records again, whole.
    types = [r["type"] for r in second["frames_of_interest"]]
    assert "trace_capped" not in types and types[0] == "start_test" and types[-1] == "end_test"
    assert len(frames_named(second["frames_of_interest"], "work")) == 100
    assert len(mavu_warnings) == 1


# ---------------------------------------------------------------------------
# Pauses, as a reader takes them out


@pytest.mark.parametrize(
    "start, end, pauses, expected",
    [
        (10.0, 20.0, [], 10.0),
        (10.0, 20.0, [(12.0, 1.0), (15.0, 2.5)], 6.5),  # both inside
        (10.0, 20.0, [(5.0, 1.0), (21.0, 1.0)], 10.0),  # before and after
        (10.0, 20.0, [(19.5, 1.0)], 10.0),  # ends after the call: another event's
        (10.0, 20.0, [(10.0, 10.0)], 0.0),  # the whole call
        (10.0, 10.0, [(10.0, 0.0)], 0.0),
    ],
)
def test_active_duration_takes_out_the_pauses_within_a_call(start, end, pauses, expected):
    assert active_duration(start, end, pauses) == pytest.approx(expected)
    assert active_duration(start, end, Pauses(reversed(pauses))) == pytest.approx(expected)


def test_summary_of_a_document_leaves_the_recorders_pauses_out(recording):
    from mavu.documents import trace_contents

    profiler = recording({"buffer_mb": 1}, 3000)
    profiler.native_profiler.store_trace()
    [last] = [d for _, d, _, final in profiler.stored if final]
    first = profiler.stored[0][1]
    assert b"pause" in last  # the last hand-over's pause went into the last document
    assert trace_contents([last]).plugin_events == 0
    assert trace_contents([first]).calls > 0


class RefusingStorage(StoringProfiler):
    def store_trace_parts(self, trace_id: str, parts: List[Any], facts: Dict[str, Any], final: bool) -> str:
        raise RuntimeError("storage is gone")


def test_a_failed_hand_over_is_a_warning_and_recording_goes_on(no_profile_left, serializer, mavu_warnings):
    profiler = RefusingStorage({"buffer_mb": 1})
    _mavu.register_profiler(profiler)
    try:
        busy(2000, PAYLOAD)  # several hand-overs' worth
    finally:
        _mavu.register_noop_profiler()
    failures = [r for r in mavu_warnings if r.exc_info and "storage is gone" in str(r.exc_info[1])]
    assert len(failures) >= 3
    assert "Unexpected exception in mavu._mavu" in failures[0].getMessage()
    # What came after the last failed hand-over is still there.
    records = decode_document(profiler.native_profiler.build_trace())["frames_of_interest"]
    assert frames_named(records, "work")[-1]["locals"]["n"] == 1999
