"""The trace model read back from stored traces."""

import logging

import pytest

import mavu
from mavu.catalog import list_briefs, load_model


def log_from_user_code():
    logging.getLogger("app.model").warning("disk %s is full", "sda1")


@pytest.mark.parametrize("lightweight", [False, True], ids=["full", "lightweight"])
def test_plugin_records_keep_type_and_fields_in_both_forms(tmp_path, lightweight):
    # A log record has more keys than the lightweight form opens in one map,
    # so that form stores it cut: the model still reads it as a log record
    # of its frame, not as an opaque value.
    db = str(tmp_path / "t.sqlite3")
    with mavu.trace(db_path=db, threading=False, lightweight_repr=lightweight) as trace_id:
        log_from_user_code()
    model = load_model(db, trace_id)
    logs = [event for event in model.plugins if event.type == "log"]
    assert len(logs) == 1, [event.type for event in model.plugins]
    (log,) = logs
    assert log.start is not None and isinstance(log.record.get("frame_id"), str)
    assert log.node is not None and log.node.qualname.endswith("log_from_user_code")
    assert "disk sda1 is full" in str(log.fields)
    assert ("truncated_keys" in log.record) == lightweight


def test_listing_counts_a_lightweight_trace_with_cut_plugin_records(tmp_path):
    db = str(tmp_path / "t.sqlite3")
    with mavu.trace(db_path=db, threading=False, lightweight_repr=True) as trace_id:
        log_from_user_code()
        log_from_user_code()
    (brief,) = [b for b in list_briefs(db) if b.trace_id == trace_id]
    assert brief.contents.plugin_events == 2
    assert brief.contents.calls == 2
