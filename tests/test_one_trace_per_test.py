"""One trace per test: "start_test" records begin a new trace and "end_test"
records save it, when the profiler keeps one trace per test; elsewhere they
are records like any other."""

from __future__ import annotations

import re
from typing import Any, Dict, List

import pytest

import mavu.db
from conftest import decode_document
from plugin_helpers import (  # noqa: F401  (fixtures)
    definition,
    mavu_warnings,
    serializer,
    summary,
    use_plugins,
)

HERE = "test_one_trace_per_test.py"
TRACE_ID = re.compile(r"^trc_[0-9A-HJKMNP-TV-Z]{26}$")

# Real definitions, as a framework plugin would give them: begin() starts a
# test at its call, finish() ends it at its return, switch() ends one test
# and starts the next within one call.
BEGIN = definition(["begin"], HERE, call_type="start_test", events=["call"])
FINISH = definition(["finish"], HERE, return_type="end_test", events=["return"])
SWITCH_END = definition(["switch"], HERE, call_type="end_test", events=["call"])
SWITCH_START = definition(["switch"], HERE, call_type="start_test", events=["call"])


def begin() -> str:
    return "begin"


def finish() -> str:
    return "finish"


def switch() -> str:
    return "switch"


def work(n: int) -> int:
    return n


@pytest.fixture
def saves(monkeypatch) -> List[Dict[str, Any]]:
    """Every call of the storage function, with the document decoded."""
    calls: List[Dict[str, Any]] = []

    def save_trace_in_sqlite(*args: Any, **kwargs: Any) -> None:
        calls.append({"args": args, "kwargs": kwargs, "doc": decode_document(kwargs["msgpack"])})

    monkeypatch.setattr(mavu.db, "save_trace_in_sqlite", save_trace_in_sqlite)
    return calls


def ordered_twice() -> None:
    work(1)


@pytest.mark.parametrize("one_trace_per_test", [False, True])
def test_plugin_records_surround_the_frame_record(use_plugins, record, saves, one_trace_per_test):
    use_plugins(
        [
            definition(["work"], HERE, call_type="p1", return_type="p1"),
            definition(["work"], HERE, call_type="p2", return_type="p2"),
        ]
    )
    doc = record(ordered_twice, one_trace_per_test=one_trace_per_test)
    assert summary(doc["frames_of_interest"]) == [
        "ordered_twice:call",
        "p1",
        "p2",
        "work:call",
        "work:return",
        "p2",
        "p1",
        "ordered_twice:return",
    ]
    assert saves == []


def start_in_the_middle() -> None:
    work(1)
    begin()
    work(2)


def test_start_test_empties_the_buffers_and_makes_a_new_trace_id(use_plugins, record, saves):
    use_plugins([BEGIN])
    doc = record(start_in_the_middle, one_trace_per_test=True)
    assert TRACE_ID.match(doc["trace_id"]) and doc["trace_id"] != "trc_TEST"
    # What came before the marker is gone; the marker's record opens the
    # new trace, followed by its frame's record.
    assert summary(doc["frames_of_interest"]) == [
        "start_test",
        "begin:call",
        "begin:return",
        "work:call",
        "work:return",
        "start_in_the_middle:return",
    ]
    assert saves == []


def test_records_before_a_start_marker_in_its_batch_are_dropped(use_plugins, record, saves):
    use_plugins([definition(["switch"], HERE, call_type="before_start", events=["call"]), SWITCH_START])
    doc = record(switch_in_the_middle, one_trace_per_test=True)
    assert summary(doc["frames_of_interest"]) == [
        "start_test",
        "switch:call",
        "switch:return",
        "work:call",
        "work:return",
        "switch_in_the_middle:return",
    ]


def test_start_test_empties_every_thread_buffer(use_plugins, record, saves):
    import threading

    def other_thread_then_begin() -> None:
        t = threading.Thread(target=work, args=(5,))
        t.start()
        t.join()
        begin()

    use_plugins([BEGIN])
    doc = record(other_thread_then_begin, one_trace_per_test=True, config={"threading": True})
    assert doc["frames"] == {}
    assert summary(doc["frames_of_interest"])[:3] == ["start_test", "begin:call", "begin:return"]


def end_in_the_middle() -> None:
    work(1)
    finish()
    work(2)


def test_end_test_saves_the_trace_up_to_its_record(use_plugins, record, saves, make_profiler):
    use_plugins([FINISH])
    doc = record(end_in_the_middle, one_trace_per_test=True, db_path="/tmp/where/traces.db")
    [save] = saves
    assert save["args"] == ("/tmp/where/traces.db", "trc_TEST")
    assert list(save["kwargs"]) == ["timeout", "msgpack"]
    assert save["kwargs"]["timeout"] == 60 and isinstance(save["kwargs"]["msgpack"], bytes)
    assert save["doc"]["trace_id"] == "trc_TEST"
    # At the return the frame's record is stored first, then the marker.
    assert summary(save["doc"]["frames_of_interest"]) == [
        "end_in_the_middle:call",
        "work:call",
        "work:return",
        "finish:call",
        "finish:return",
        "end_test",
    ]
    # The save drained the buffers; later records wait for the next trace.
    assert summary(doc["frames_of_interest"]) == ["work:call", "work:return", "end_in_the_middle:return"]
    assert doc["trace_id"] == "trc_TEST"


def two_tests() -> None:
    for n in (1, 2):
        begin()
        work(n)
        finish()


def test_each_test_is_saved_under_its_own_trace_id(use_plugins, record, saves):
    use_plugins([BEGIN, FINISH])
    record(two_tests, one_trace_per_test=True)
    ids = [save["args"][1] for save in saves]
    assert len(ids) == 2 and len(set(ids)) == 2
    assert all(TRACE_ID.match(i) and i != "trc_TEST" for i in ids)
    for save, n in zip(saves, (1, 2)):
        assert save["doc"]["trace_id"] == save["args"][1]
        records = save["doc"]["frames_of_interest"]
        assert summary(records) == [
            "start_test",
            "begin:call",
            "begin:return",
            "work:call",
            "work:return",
            "finish:call",
            "finish:return",
            "end_test",
        ]
        assert records[3]["arg"] is None and records[4]["arg"] == n


def switch_in_the_middle() -> None:
    work(1)
    switch()
    work(2)


def test_end_then_start_in_one_batch(use_plugins, record, saves):
    use_plugins([SWITCH_END, SWITCH_START])
    doc = record(switch_in_the_middle, one_trace_per_test=True)
    [save] = saves
    assert save["args"][1] == "trc_TEST"
    assert summary(save["doc"]["frames_of_interest"]) == [
        "switch_in_the_middle:call",
        "work:call",
        "work:return",
        "end_test",
    ]
    # No record is used twice or lost: the start marker and the frame
    # record of the same event open the new trace.
    assert TRACE_ID.match(doc["trace_id"]) and doc["trace_id"] != "trc_TEST"
    assert summary(doc["frames_of_interest"]) == [
        "start_test",
        "switch:call",
        "switch:return",
        "work:call",
        "work:return",
        "switch_in_the_middle:return",
    ]


def test_failed_save_is_one_warning_and_drops_the_rest_of_the_batch(
    use_plugins, record, monkeypatch, mavu_warnings
):
    def failing_save(*args: Any, **kwargs: Any) -> None:
        raise RuntimeError("disk full")

    monkeypatch.setattr(mavu.db, "save_trace_in_sqlite", failing_save)
    use_plugins([SWITCH_END, definition(["switch"], HERE, call_type="after_end", events=["call"])])
    doc = record(switch_in_the_middle, one_trace_per_test=True)

    [warning] = mavu_warnings
    assert isinstance(warning.exc_info[1], RuntimeError) and str(warning.exc_info[1]) == "disk full"
    assert warning.args[1:3] == ("switch", "call")
    # The failed save took what it had built; "after_end" and the frame's call
    # record came after the marker and are dropped; recording goes on.
    assert summary(doc["frames_of_interest"]) == [
        "switch:return",
        "work:call",
        "work:return",
        "switch_in_the_middle:return",
    ]
    assert doc["trace_id"] == "trc_TEST"


def test_markers_are_plain_records_without_one_trace_per_test(use_plugins, record, saves):
    use_plugins([BEGIN, FINISH, SWITCH_END, SWITCH_START])
    doc = record(two_tests, one_trace_per_test=False)
    assert saves == []
    assert doc["trace_id"] == "trc_TEST"
    assert summary(doc["frames_of_interest"]).count("start_test") == 2
    assert summary(doc["frames_of_interest"]).count("end_test") == 2
    assert summary(doc["frames_of_interest"])[:2] == ["two_tests:call", "start_test"]


def test_traces_reach_sqlite(use_plugins, record, tmp_path):
    db_path = tmp_path / "traces.sqlite3"
    use_plugins([BEGIN, FINISH])
    record(two_tests, one_trace_per_test=True, db_path=str(db_path), source="pytest")
    infos = mavu.db.list_traces(str(db_path))
    assert len(infos) == 2 and len({info.trace_id for info in infos}) == 2
    for info in infos:
        [stored] = mavu.db.load_trace(str(db_path), info.trace_id)
        document = decode_document(stored)
        assert document["trace_id"] == info.trace_id
        assert document["meta"]["source"] == "pytest"
        kinds = summary(document["frames_of_interest"])
        assert kinds[0] == "start_test" and kinds[-1] == "end_test"
