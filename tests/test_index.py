"""The call index: the same calls, tree and times as the call model, records
found again by their place, a time line that drops no call, folded runs,
and the index kept in the database beside its trace."""

from __future__ import annotations

import math
import sqlite3

import pytest

import stores

from mavu import db
from mavu.aggregates import aggregate, flame_graph
from mavu.calls import ModelCalls
from mavu import index as call_index
from mavu.model import Node, build_model
from mavu.sources import source_roots_for
from viewer_samples import frame_record, record_partial, record_samples, stored_document


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    found = record_samples(tmp_path_factory.mktemp("shop"))
    record_partial(found.db_path)
    return found


def plugin_record(kind, frame_id, at, thread=7, **fields):
    return dict(
        {"type": kind, "frame_id": frame_id, "timestamp": at, "thread": "MainThread" if thread == 7 else "T{}".format(thread), "thread_native_id": thread},
        **fields,
    )


def tricky_documents():
    """Three documents of one trace: calls entered before the recording
    (twice, one around the other) with a plugin event they enclose, a call
    whose return is in a later document, a generator resumed on a later
    line, a child whose clock runs past its parent's return, a call that
    never returns, and a second thread."""
    first = [
        frame_record("call", "frm_a", 1.0, "early", line=3),
        frame_record("return", "frm_a", 2.0, "early", line=4),
        plugin_record("log", "frm_log", 2.2, message="before all"),
        # Returns whose calls were not recorded: each encloses what came before.
        frame_record("return", "frm_x", 2.5, "started_inside", line=9),
        frame_record("return", "frm_y", 2.6, "outermost", line=20),
        frame_record("call", "frm_g1", 3.0, "gen", line=30),
        frame_record("return", "frm_g1", 3.1, "gen", line=31),
        frame_record("call", "frm_long", 4.0, "long", line=40),
        frame_record("call", "frm_in", 4.5, "inner", line=50, caller="frm_long"),
    ]
    second = [
        frame_record("return", "frm_in", 9.0, "inner", line=51, caller="frm_long"),
        frame_record("call", "frm_sql", 5.0, "query", line=60, caller="frm_long"),
        plugin_record("sql", "frm_p", 5.1, sql="SELECT 1", params=[1]),
        plugin_record("sql_end", "frm_p", 5.2, duration=0.1),
        frame_record("return", "frm_sql", 5.3, "query", line=61, caller="frm_long"),
        frame_record("return", "frm_long", 8.0, "long", line=41),
        # Resumed where it was left (its yield), after the call began on 30.
        frame_record("call", "frm_g2", 8.5, "gen", line=31),
    ]
    third = [
        frame_record("return", "frm_g2", 8.6, "gen", line=33),
        frame_record("call", "frm_open", 10.0, "never_returns", line=70),
        frame_record("call", "frm_deep", 10.5, "deeper", line=80, caller="frm_open"),
    ]
    other = {8: [frame_record("call", "frm_t", 2.0, "work", line=90, thread=8), frame_record("return", "frm_t", 6.0, "work", line=91, thread=8)]}
    return [stored_document("trc_TRICKY", first), stored_document("trc_TRICKY", second, other), stored_document("trc_TRICKY", third)]


@pytest.fixture(scope="module")
def tricky(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("tricky") / "t.sqlite3")
    for document in tricky_documents():
        db.save_trace_in_sqlite(path, "trc_TRICKY", timeout=5, msgpack=document)
    return path


def item_numbers(items):
    return [item.index if isinstance(item, Node) else -1 - item.index for item in items]


def traces_of(samples, tricky):
    return [
        (samples.db_path, samples.plugin_id),
        (samples.db_path, samples.run_id),
        (samples.db_path, "trc_PARTIAL"),
        (tricky, "trc_TRICKY"),
    ]


@pytest.mark.parametrize("which", ["plugins", "run", "partial", "tricky"])
def test_index_agrees_with_the_model(samples, tricky, which):
    path, trace_id = dict(zip(["plugins", "run", "partial", "tricky"], traces_of(samples, tricky)))[which]
    roots = source_roots_for(path)
    model = build_model(db.load_trace(path, trace_id), roots)
    index = call_index.index_trace(path, trace_id, keep=False)
    assert (index.calls, index.plugin_events) == (len(model.nodes), len(model.plugins)) == (model.contents.calls, model.contents.plugin_events)
    for node in model.nodes:
        number = node.index
        assert (
            index.name(number),
            index.location(number),
            index.status(number),
            index.depth[number],
            index.parent_of(number),
            index.span(number),
            index.descendants[number],
            bool(index.flags[number] & call_index.RESUMED),
            index.duration_of(number),
            index.recorded_start(number),
            index.thread_of(number).key,
        ) == (
            node.name,
            node.location,
            node.status,
            node.depth,
            node.parent.index if node.parent is not None else None,
            (node.span_start, node.span_end),
            node.descendants,
            node.resumed,
            node.duration,
            node.start,
            str(node.thread.key),
        ), node.name
        assert list(index.list_items(number)) == item_numbers(node.items)
    assert [(t.key, t.name, t.main, t.calls, t.start, t.end) for t in index.threads] == [
        (str(t.key), t.name, t.is_main, t.calls, t.start, t.end) for t in model.threads
    ]
    for thread, track in zip(index.threads, model.threads):
        assert list(index.list_items(thread.list_number)) == item_numbers(track.items)
        assert thread.depth == max((n.depth + 1 for n in model.nodes if n.thread is track), default=0)
    for event in model.plugins:
        assert index.labels[event.index] == _label(event)
        node = index.p_node[event.index]
        assert (None if node < 0 else node) == (event.node.index if event.node is not None else None)


def raised(how, kind="ValueError", message="bad"):
    """A return record's value when an exception left the frame."""
    import msgpack

    return msgpack.ExtType(18, msgpack.packb([how, kind, message]))


def ended(record, value):
    return dict(record, arg=value)


def test_how_a_call_ended_comes_from_its_return_record(tmp_path):
    """An exception that left a call is read from the call's return record,
    whether its return is in the call's document or a later one, and
    whatever source line the frame stopped on (none is readable here)."""
    import msgpack

    first = [
        frame_record("call", "frm_none", 1.0, "returns_none", line=3),
        frame_record("return", "frm_none", 1.1, "returns_none", line=4),
        frame_record("call", "frm_ext", 1.2, "returns_ext", line=5),
        ended(frame_record("return", "frm_ext", 1.3, "returns_ext", line=6), msgpack.ExtType(3, b"\x91\x01")),
        frame_record("call", "frm_boom", 2.0, "boom", line=10),
        ended(frame_record("return", "frm_boom", 2.1, "boom", line=11), raised("raised")),
        frame_record("call", "frm_thrown", 3.0, "gen", line=20),
        ended(frame_record("return", "frm_thrown", 3.1, "gen", line=21), raised("thrown", "KeyError", "'k'")),
        frame_record("call", "frm_closed", 4.0, "gen2", line=30),
        ended(frame_record("return", "frm_closed", 4.1, "gen2", line=31), raised("closed", "GeneratorExit", None)),
        frame_record("call", "frm_later", 5.0, "later", line=40),
    ]
    second = [ended(frame_record("return", "frm_later", 6.0, "later", line=41), raised("raised", "OSError", "gone"))]
    path = str(tmp_path / "t.sqlite3")
    for records in (first, second):
        db.save_trace_in_sqlite(path, "trc_RAISED", timeout=5, msgpack=stored_document("trc_RAISED", records))
    index = call_index.index_trace(path, "trc_RAISED", keep=False)
    model = build_model(db.load_trace(path, "trc_RAISED"))
    statuses = {index.name(n): index.status(n) for n in range(index.calls)}
    assert statuses == {
        "returns_none": "returned",
        "returns_ext": "returned",
        "boom": "raised",
        "gen": "thrown",
        "gen2": "closed",
        "later": "raised",
    }
    assert statuses == {node.name: node.status for node in model.nodes}
    calls = call_index.IndexCalls(index, call_index.RecordStore(path, index))
    for node in model.nodes:
        assert calls.outcome(node.index) == (node.status, node.return_value())


def test_class_bodies_and_calls_running_when_the_recording_stopped(tmp_path):
    """A class statement's body is told from a function by the names its
    namespace holds; a call still running when the recording stopped lasts
    until then, as in the model."""
    records = [
        frame_record("call", "frm_cls", 1.0, "Inventory", line=3),
        dict(frame_record("return", "frm_cls", 1.1, "Inventory", line=9), locals={"__module__": "app", "__qualname__": "Inventory"}),
        frame_record("call", "frm_fn", 1.2, "looks_alike", line=10),
        # A function's locals may hold one of the two names, not a class's namespace.
        dict(frame_record("return", "frm_fn", 1.3, "looks_alike", line=11), locals={"__qualname__": 3, "__module__": "x"}),
        frame_record("call", "frm_open", 2.0, "still_running", line=20),
    ]
    path = str(tmp_path / "t.sqlite3")
    db.save_trace_in_sqlite(path, "trc_BODY", timeout=5, msgpack=stored_document("trc_BODY", records))
    index = call_index.index_trace(path, "trc_BODY", stopped_at=5.0, keep=False)
    model = build_model(db.load_trace(path, "trc_BODY"), stopped_at=5.0)
    by_name = {index.name(n): n for n in range(index.calls)}
    assert [name for name, n in by_name.items() if index.flags[n] & call_index.CLASS_BODY] == ["Inventory"]
    assert [node.name for node in model.nodes if node.is_class_body] == ["Inventory"]
    assert index.span(by_name["still_running"]) == (2.0, 5.0) == (model.nodes[2].span_start, model.nodes[2].span_end)
    assert call_index.build_index(db.load_trace(path, "trc_BODY")).span(by_name["still_running"]) == (2.0, 2.0)


def _label(event):
    from mavu.render import plugin_label

    return plugin_label(event)[:300]


def test_tricky_shapes_as_expected(tricky):
    """What the model and the index agree on in the tricky trace, spelled
    out: the agreement alone would not catch a shared mistake."""
    index = call_index.index_trace(tricky, "trc_TRICKY", keep=False)
    by_name = {index.name(n): n for n in range(index.calls)}
    outermost, inside, early = by_name["outermost"], by_name["started_inside"], by_name["early"]
    assert index.parent_of(inside) == outermost and index.parent_of(early) == inside
    assert index.status(outermost) == "entered-before" and index.recorded_start(outermost) == 1.0
    # The log record before both lone returns moved inside them.
    main = index.threads[0]
    assert list(index.list_items(main.list_number))[0] == outermost
    assert index.list_items(inside)[1] < 0
    assert index.status(by_name["never_returns"]) == "unfinished" and index.span(by_name["deeper"]) == (10.5, 10.5)
    # inner's clock ran past long's return: cut at long's end.
    assert index.span(by_name["inner"]) == (4.5, 8.0) and index.duration_of(by_name["inner"]) == 4.5
    resumed = [n for n in range(index.calls) if index.name(n) == "gen" and index.flags[n] & call_index.RESUMED]
    assert len(resumed) == 1 and index.recorded_start(resumed[0]) == 8.5
    (sql,) = [n for n in range(index.plugin_events) if index.plugin_types[n][0] == "sql"]
    assert (index.p_start[sql], index.p_end[sql], index.labels[sql]) == (5.1, 5.2, "sql SELECT 1")
    assert [t.name for t in index.threads] == ["MainThread", "T8"]


def test_records_are_found_again_by_their_place(tricky, samples):
    for path, trace_id in ((tricky, "trc_TRICKY"), (samples.db_path, samples.plugin_id)):
        index = call_index.index_trace(path, trace_id, keep=False)
        model = build_model(db.load_trace(path, trace_id))
        # A budget of one byte keeps a single document: every read across a
        # document boundary reads it again.
        store = call_index.RecordStore(path, index, budget=1)
        for node in model.nodes:
            for mine, theirs in ((index.call_record[node.index], node.call), (index.ret_record[node.index], node.ret)):
                read = store.frame(mine)
                if theirs is None:
                    assert read is None
                else:
                    assert (read.frame_id, read.event, read.timestamp, bytes(read.locals)) == (theirs.frame_id, theirs.event, theirs.timestamp, bytes(theirs.locals))
        for event in model.plugins:
            assert store.value(index.p_record[event.index]) == event.record
            end = store.value(index.p_end_record[event.index])
            assert end == event.end_record


def many_calls_document(count=10000):
    """One call holding ``count`` calls a microsecond long and a microsecond
    apart, then a wide one."""
    records = [frame_record("call", "frm_top", 0.0, "top")]
    for n in range(count):
        at = 0.001 + n * 2e-6
        records += [frame_record("call", "frm_{}".format(n), at, "tiny", caller="frm_top"), frame_record("return", "frm_{}".format(n), at + 1e-6, "tiny", caller="frm_top")]
    records += [frame_record("call", "frm_wide", 0.5, "wide", caller="frm_top"), frame_record("return", "frm_wide", 0.9, "wide", caller="frm_top")]
    records.append(frame_record("return", "frm_top", 1.0, "top"))
    return stored_document("trc_MANY", records)


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("many") / "t.sqlite3")
    db.save_trace_in_sqlite(path, "trc_MANY", timeout=5, msgpack=many_calls_document())
    return call_index.index_trace(path, "trc_MANY", keep=False)


@pytest.mark.parametrize(
    "start, end, width",
    [(0.0, 1.0, 1000), (0.0, 1.0, 50), (0.001, 0.003, 800), (0.0049, 0.0051, 300), (0.4, 1.0, 600), (0.0, 1.0, 100000)],
    ids=["whole", "narrow-canvas", "tiny-calls-wider-than-a-pixel", "a-few", "wide-call-and-gap", "finer-than-the-calls"],
)
def test_timeline_shows_every_call_at_every_zoom(many, start, end, width):
    thread = many.threads[0]
    pixel = (end - start) / width
    shown = many.timeline(thread, start, end, width)
    for depth, starts, ends, calls, counts in shown:
        in_view = [c for c in range(many.calls) if many.depth[c] == depth and many.span_end[c] >= start and many.span_start[c] <= end]
        # Every call in view lies in exactly one entry, in time order.
        covered = []
        for low, high, first, count in zip(starts, ends, calls, counts):
            members = [c for c in in_view if low <= many.span_start[c] and many.span_end[c] <= high]
            assert len(members) == count and members[0] == first
            if count > 1:
                assert all(many.span_end[c] - many.span_start[c] < pixel for c in members)
            covered += members
        assert covered == in_view
        # A call a pixel wide or more is drawn as itself.
        assert all(counts[calls.index(c)] == 1 for c in in_view if many.span_end[c] - many.span_start[c] >= pixel)
        assert len(calls) <= width + 2
    assert {depth for depth, *_ in shown} == {0, 1}


def test_runs_of_one_function_fold(tmp_path):
    records = [frame_record("call", "frm_top", 0.0, "top")]
    names = ["a"] + ["mid"] * 7 + ["b"] + ["mid"] * 3 + [None] + ["mid"] * 5
    at = 0.0
    for n, name in enumerate(names):
        at += 0.01
        if name is None:
            records.append(plugin_record("log", "frm_log", at, message="between"))
            continue
        records += [frame_record("call", "f{}".format(n), at, name, caller="frm_top"), frame_record("return", "f{}".format(n), at + 0.001, name, caller="frm_top")]
    records.append(frame_record("return", "frm_top", 1.0, "top"))
    path = str(tmp_path / "t.sqlite3")
    db.save_trace_in_sqlite(path, "trc_FOLD", timeout=5, msgpack=stored_document("trc_FOLD", records))
    index = call_index.index_trace(path, "trc_FOLD", keep=False)
    folded = index.folded(0)
    rows = [folded.row(r) for r in range(folded.rows)]
    assert rows == [(0, 1), (1, 7), (8, 1), (9, 1), (10, 1), (11, 1), (12, 1), (13, 5)]
    assert [folded.row_of_item(i) for i in (0, 1, 7, 8, 12, 13, 17)] == [0, 1, 1, 2, 6, 7, 7]
    # A list without runs needs no table: row n is item n.
    assert index.folded(index.threads[0].list_number).row_start is None


def table_rows(path):
    return [tuple(row) for row in stores.execute(path, "SELECT trace_id, covers FROM trace_index ORDER BY trace_id")]


def test_index_is_kept_used_made_again_and_dropped_with_its_trace(store, monkeypatch):
    path = store
    documents = tricky_documents()
    rows = [db.save_trace_in_sqlite(path, "trc_TRICKY", timeout=5, msgpack=d) for d in documents[:2]]
    db.save_trace_in_sqlite(path, "trc_OTHER", timeout=5, msgpack=stored_document("trc_OTHER", [frame_record("call", "frm_o", 1.0, "o")]))
    first = call_index.index_trace(path, "trc_TRICKY")
    assert table_rows(path) == [("trc_TRICKY", "{},{}".format(*rows))]

    made = []
    real = call_index.build_index
    monkeypatch.setattr(call_index, "build_index", lambda *args, **kw: made.append(1) or real(*args, **kw))
    again = call_index.index_trace(path, "trc_TRICKY")
    assert made == [] and again.calls == first.calls and list(again.span_end) == list(first.span_end)

    # The trace grows: the index is made again, with the new calls.
    rows.append(db.save_trace_in_sqlite(path, "trc_TRICKY", timeout=5, msgpack=documents[2]))
    grown = call_index.index_trace(path, "trc_TRICKY")
    assert made == [1] and grown.calls == first.calls + 2
    assert table_rows(path) == [("trc_TRICKY", ",".join(map(str, rows)))]

    db.delete_traces(path, ["trc_TRICKY"])
    assert table_rows(path) == []
    # Kept for a trace that has gone meanwhile: refused, nothing left behind.
    assert db.save_trace_index(path, "trc_TRICKY", rows, call_index.LAYOUT, b"x") is False
    assert table_rows(path) == []


def test_index_that_the_database_refuses_is_served_from_memory(tricky, monkeypatch):
    def refuse(*args, **kwargs):
        raise db.StorageError(tricky, "cannot keep the index: not writable")

    monkeypatch.setattr(db, "save_trace_index", refuse)
    index = call_index.index_trace(tricky, "trc_TRICKY")
    assert index.calls == 11 and table_rows(tricky) == []


def test_kept_form_round_trips(tricky):
    index = call_index.index_trace(tricky, "trc_TRICKY", keep=False)
    again = call_index.CallIndex.from_bytes(index.to_bytes())
    for name in call_index._ALL_ARRAYS:
        assert list(getattr(again, name)) == list(getattr(index, name)) or all(
            math.isnan(a) and math.isnan(b) for a, b in zip(getattr(again, name), getattr(index, name)) if a != b
        ), name
    assert (again.names, again.paths, again.groups, again.labels, again.places) == (index.names, index.paths, index.groups, index.labels, index.places)
    assert [t.as_state() for t in again.threads] == [t.as_state() for t in index.threads]


def test_calls_for_analyses_go_depth_first_with_self_times(tricky, samples):
    for path, trace_id in ((tricky, "trc_TRICKY"), (samples.db_path, samples.plugin_id)):
        index = call_index.index_trace(path, trace_id, keep=False)
        calls = call_index.IndexCalls(index, call_index.RecordStore(path, index))
        model = build_model(db.load_trace(path, trace_id))
        assert [(t.key, t.main) for t in calls.threads()] == [(str(t.key), t.is_main) for t in model.threads]
        for track in model.threads:
            expected = [
                (n.index, n.depth, n.name, n.file, n.span_start, n.span_end, pytest.approx(n.self_time, abs=1e-12))
                for n in _depth_first(track.roots)
            ]
            assert list(calls.rows(str(track.key))) == expected
        # The analyses come out the same from the index as from the model.
        mine, theirs = aggregate(calls), aggregate(ModelCalls(model))
        assert [f.as_json() for f in mine.table("self")] == [f.as_json() for f in theirs.table("self")]
        assert flame_graph(calls).as_json() == flame_graph(ModelCalls(model)).as_json()
        for node in model.nodes:
            assert calls.arguments(node.index) == node.arguments()
            assert calls.outcome(node.index) == (node.status, None if node.status == "unfinished" else node.return_value())
            assert calls.path(node.index)[-1] == node.index and calls.parent(node.index) == (node.parent.index if node.parent else None)


def _depth_first(roots):
    stack = list(reversed(roots))
    while stack:
        node = stack.pop()
        yield node
        stack.extend(reversed(node.children))


def test_calls_are_found_by_name_and_place(tricky):
    index = call_index.index_trace(tricky, "trc_TRICKY", keep=False)
    gen = index.name_ids_matching("gen")
    assert index.calls_with("name_id", gen) == [n for n in range(index.calls) if index.name(n) == "gen"]
    places = index.path_ids_matching("app.py:4")
    assert index.calls_with("path_id", places) == [n for n in range(index.calls) if index.location(n).startswith("app.py:4")]
    assert index.calls_with("name_id", []) == []


def test_storage_order_follows_the_documents(tricky):
    index = call_index.index_trace(tricky, "trc_TRICKY", keep=False)
    order = list(index.storage_order())
    assert sorted(order) == list(range(index.calls))
    first_places = [
        (index.call_record[c] if index.call_record[c] != call_index.NO_RECORD else index.ret_record[c]) >> 32 for c in order
    ]
    assert first_places == sorted(first_places) and len(set(first_places)) > 2


@pytest.mark.parametrize(
    "kept",
    [b"", b"not zstd at all", b"\x28\xb5\x2f\xfd" + b"\x00" * 20],
    ids=["empty", "not-compressed", "broken-frame"],
)
def test_a_kept_index_that_cannot_be_read_is_made_again(tricky, kept):
    rows = [row.row_id for row in db.trace_info(tricky, "trc_TRICKY")]
    assert db.save_trace_index(tricky, "trc_TRICKY", rows, call_index.LAYOUT, kept)
    index = call_index.index_trace(tricky, "trc_TRICKY")
    assert index.calls == 11
    again = db.load_trace_index(tricky, "trc_TRICKY")
    assert again is not None and again[2] != kept
