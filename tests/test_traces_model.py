"""The trace model read back from stored traces."""

import importlib.util
import logging
import sys

import pytest

import mavu
from mavu import index as call_index
from mavu.catalog import list_briefs, load_model
from mavu.model import build_model
from viewer_samples import frame_record, stored_document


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


def test_times_nest_and_calls_are_found_by_frame_id():
    """Each call's span lies within its parent's (a child whose clock ran
    past its parent's return is cut there, a call that never returned ends
    with its thread), so self times add up to the total; a call site's frame
    id names the calling node."""
    records = [
        frame_record("call", "frm_A", 0.0, "outer"),
        frame_record("call", "frm_B", 1.0, "inner", caller="frm_A"),
        frame_record("return", "frm_B", 3.0, "inner", caller="frm_A"),
        frame_record("call", "frm_C", 4.0, "late", caller="frm_A"),
        frame_record("return", "frm_C", 10.5, "late", caller="frm_A"),
        frame_record("return", "frm_A", 10.0, "outer"),
        frame_record("call", "frm_D", 11.0, "open"),
        frame_record("call", "frm_E", 11.5, "open_inner", caller="frm_D"),
        frame_record("call", "frm_W", 2.0, "work", thread=8),
        frame_record("return", "frm_W", 12.0, "work", thread=8),
    ]
    model = build_model([stored_document("trc_TIMES", records[:8], {8: records[8:]})])
    node = model.node_by_frame_id
    outer, inner, late, still_open, open_inner = (node(f) for f in ("frm_A", "frm_B", "frm_C", "frm_D", "frm_E"))
    assert [c.name for c in outer.children] == ["inner", "late"] and inner.children == ()
    assert (late.span_start, late.span_end, late.duration) == (4.0, 10.0, 6.5)
    assert (outer.total_time, outer.self_time) == (10.0, 10.0 - 2.0 - 6.0)
    assert (inner.self_time, late.self_time) == (2.0, 6.0)
    # Neither returned: they end with the main thread's last record.
    assert (still_open.span_end, still_open.duration, open_inner.total_time) == (11.5, None, 0.0)
    assert still_open.self_time == 0.5
    assert node("frm_W").thread.name == "T8" and node("frm_W").total_time == 10.0
    assert [model.caller(n) for n in (inner, late, open_inner, outer)] == [outer, outer, still_open, None]
    assert node("frm_NONE") is None
    assert (model.contents.calls, model.contents.thread_count) == (len(model.nodes), len(model.threads)) == (6, 2)


RAISING = '''
def divide(n):
    return 1 / n


def numbers():
    try:
        yield 1
    finally:
        pass


def run():
    try:
        divide(0)
    except ZeroDivisionError:
        pass
    thrown = numbers()
    next(thrown)
    try:
        thrown.throw(KeyError("thrown in"))
    except KeyError:
        pass
    closed = numbers()
    next(closed)
    closed.close()
'''


def record_module_run(tmp_path, name, text):
    """Imports ``text`` as module ``name`` from a file and records its
    run(): the module's source file, the database and the trace id."""
    source = tmp_path / (name + ".py")
    source.write_text(text)
    loader = importlib.util.spec_from_file_location(name, str(source))
    module = importlib.util.module_from_spec(loader)
    loader.loader.exec_module(module)
    db = str(tmp_path / "t.sqlite3")
    with mavu.trace(db_path=db, threading=False) as trace_id:
        module.run()
    return source, db, trace_id


def test_outcome_comes_from_the_records_not_the_sources(tmp_path, monkeypatch):
    source, db, trace_id = record_module_run(tmp_path, "raising", RAISING)
    # The model reads nothing from the sources: they may be gone.
    source.unlink()
    monkeypatch.chdir(tmp_path)
    model = load_model(db, trace_id)
    nodes = [(n.name.split(".")[-1], n.status, n.raised_text) for n in model.nodes if n.call is not None]
    assert ("divide", "raised", "ZeroDivisionError: division by zero") in nodes
    generators = [entry for entry in nodes if entry[0] == "numbers"]
    # Each generator's first resumption yields; the second ends it. Before
    # 3.12 the GeneratorExit of a close() that ran a finally block is
    # swallowed by close() itself, out of sight: raised, exception unknown.
    closed = ("numbers", "closed", "GeneratorExit") if sys.version_info >= (3, 12) else ("numbers", "raised", None)
    assert generators == [
        ("numbers", "returned", None),
        ("numbers", "thrown", "KeyError: 'thrown in'"),
        ("numbers", "returned", None),
        closed,
    ]


SAME_NAMES = '''
class Box:
    @property
    def size(self):
        return 1

    @size.setter
    def size(self, value):
        pass


def squares(limit):
    for n in range(limit):
        yield n * n


def run():
    box = Box()
    box.size = box.size + 1
    firsts = [n for n in range(2)]
    seconds = [n + 1 for n in firsts]
    for _ in range(2):
        list(squares(2))
    return seconds
'''


def test_only_generators_read_as_resumed(tmp_path, monkeypatch):
    # Code of one name in one file that begins on a later line is not a
    # resumption: a property's setter, a second comprehension (a frame of
    # its own before 3.12). A generator resumes where it was left.
    _, db, trace_id = record_module_run(tmp_path, "same_names", SAME_NAMES)
    model = load_model(db, trace_id)
    calls = [(n.name.split(".")[-1], n.resumed) for n in model.nodes if n.call is not None]
    assert calls[0] == ("run", False)
    comprehensions = [("<listcomp>", False)] * 2 if sys.version_info < (3, 12) else []
    # Each squares(2): started, resumed after each of its two yields.
    assert calls[1:] == [("size", False), ("size", False)] + comprehensions + [
        ("squares", False), ("squares", True), ("squares", True)
    ] * 2
    index = call_index.index_trace(db, trace_id, keep=False)
    assert [bool(index.flags[n] & call_index.RESUMED) for n in range(index.calls)] == [n.resumed for n in model.nodes]
