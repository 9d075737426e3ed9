"""What a trace holds is counted once: ``mavu run``'s summary line,
``mavu traces list`` (table and JSON), ``mavu traces show`` and the web
viewer name the same numbers, and a query's start and end records (``sql``
and ``sql_end``, one frame id) are one plugin event."""

from __future__ import annotations

import json
import re
import subprocess
import sys
import textwrap

import msgpack
import pytest

from mavu import db
from mavu.__main__ import main
from mavu.documents import trace_contents
from mavu.web.server import ViewerState
from viewer_samples import frame_record, stored_document

pytest.importorskip("sqlalchemy")

PROGRAM = '''\
import logging
import threading

import sqlalchemy as sa

import mavu

engine = sa.create_engine("sqlite://")


def query(n):
    with engine.connect() as connection:
        return connection.execute(sa.text("SELECT :n"), {"n": n}).scalar()


def in_a_thread():
    # Joins the recording, so that this thread is recorded even when the
    # program's threads are not: then its records share the main thread's list.
    with mavu.trace():
        return query(3)


def main():
    worker = threading.Thread(target=in_a_thread, name="worker")
    worker.start()
    worker.join()
    logging.getLogger("app").warning("queried %s", [query(1), query(2)])


main()
'''

RUN_LINE = re.compile(
    r"^mavu: trace (\S+) saved to (.+): (\d+) calls? in (\d+) threads?, (\d+) plugin events?, (\S+ \S+)$", re.M
)
SHOW_FACTS = re.compile(r"(\d+) calls? · (\d+) plugin events? · (\d+) threads? · (\S+ \S+)")


def stored_facts(db_path, trace_id):
    """Calls, plugin events and threads counted from the raw records,
    without mavu's reader: every call record, plus every return whose call
    is missing; a plugin record unless its frame id came before."""
    records = []
    for document in db.load_trace(db_path, trace_id):
        decoded = msgpack.unpackb(document, raw=False, strict_map_key=False)
        records += decoded["frames_of_interest"]
        for thread_records in decoded["frames"].values():
            records += thread_records
    frames = [r for r in records if r["type"] == "frame"]
    called = {r["frame_id"] for r in frames if r["event"] == "call"}
    calls = len(called) + sum(1 for r in frames if r["event"] == "return" and r["frame_id"] not in called)
    plugin_ids = [r["frame_id"] for r in records if r["type"] != "frame"]
    queries = {r["frame_id"] for r in records if r["type"] in ("sql", "sql_end")}
    return calls, len(set(plugin_ids)), len({r["thread_native_id"] for r in records}), len(queries), len(plugin_ids)


@pytest.mark.parametrize("threading_option", ["--threading", "--no-threading"])
def test_run_list_show_and_viewer_count_alike(tmp_path, capsys, threading_option):
    (tmp_path / "pyproject.toml").write_text("[project]\nname = 'app'\n")
    (tmp_path / "app.py").write_text(textwrap.dedent(PROGRAM))
    done = subprocess.run(
        [sys.executable, "-m", "mavu", "run", threading_option, "app.py"],
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    ran = RUN_LINE.search(done.stderr)
    assert ran, done.stderr
    trace_id = ran.group(1)
    db_path = str(tmp_path / ran.group(2))
    calls, plugin_events, threads, queries, plugin_records = stored_facts(db_path, trace_id)
    # Three queries, each stored as a start and an end record, and a log
    # record: four plugin events out of seven records, in two threads.
    assert (queries, plugin_events, plugin_records, threads) == (3, 4, 7, 2)
    expected = (calls, threads, plugin_events)
    assert tuple(int(ran.group(i)) for i in (3, 4, 5)) == expected
    duration = ran.group(6)

    assert main(["traces", "list", "--db", db_path, "--json"]) == 0
    (listed,) = json.loads(capsys.readouterr().out)
    assert (listed["calls"], listed["threads"], listed["plugin_records"]) == expected
    assert main(["traces", "list", "--db", db_path]) == 0
    header, row = capsys.readouterr().out.splitlines()
    assert header.split()[-4:] == ["CALLS", "PLUGIN", "EVENTS", "DURATION"]
    assert row.split()[-4:] == [str(calls), str(plugin_events)] + duration.split()

    assert main(["traces", "show", trace_id, "--db", db_path, "--depth", "1"]) == 0
    shown = SHOW_FACTS.search(capsys.readouterr().out)
    assert shown, "no counts in the header"
    assert (int(shown.group(1)), int(shown.group(3)), int(shown.group(2)), shown.group(4)) == expected + (duration,)

    state = ViewerState(db_path, allow_remote=False)
    (entry,) = state.trace_list()["traces"]
    head = state.view(trace_id).header()
    for facts in (entry, head):
        assert (facts["calls"], facts["plugin_records"], facts["duration"]) == (calls, plugin_events, listed["duration"])
    assert len(head["threads"]) == entry["threads"] == threads
    assert sum(t["calls"] for t in head["threads"]) == calls
    assert sum(t["plugin_records"] for t in head["threads"]) == plugin_events
    assert sum(g["count"] for g in head["plugin_groups"]) == plugin_events


def test_a_trace_saved_in_parts_is_counted_across_them(tmp_path, monkeypatch):
    """A query whose end record is in the next save, and a call that returns
    there, count once; a listing that saw the first part counts the second
    on top."""

    def plugin(kind, at):
        return {"type": kind, "frame_id": "frm_Q", "timestamp": at, "sql": "SELECT 1", "thread": "MainThread", "thread_native_id": 7}

    first = stored_document("trc_PARTS", [frame_record("call", "frm_F", 10.0), plugin("sql", 10.5)])
    second = stored_document(
        "trc_PARTS", [plugin("sql_end", 11.0), frame_record("return", "frm_F", 12.0), frame_record("return", None, 13.0)]
    )
    path = str(tmp_path / "parts.sqlite3")
    state = ViewerState(path, allow_remote=False)
    read = []
    load_trace_row = db.load_trace_row
    monkeypatch.setattr(db, "load_trace_row", lambda path, row_id: read.append(row_id) or load_trace_row(path, row_id))
    first_row = db.save_trace_in_sqlite(path, "trc_PARTS", timeout=5, msgpack=first)
    (entry,) = state.trace_list()["traces"]
    assert (entry["calls"], entry["plugin_records"], entry["duration"]) == (1, 1, 0.5)
    second_row = db.save_trace_in_sqlite(path, "trc_PARTS", timeout=5, msgpack=second)
    (entry,) = state.trace_list()["traces"]
    assert read == [first_row, second_row]
    state.trace_list()
    assert read == [first_row, second_row]
    # f, and the return whose call came before the recording.
    assert (entry["calls"], entry["plugin_records"], entry["duration"], entry["saves"]) == (2, 1, 3.0, 2)
    whole = trace_contents([first, second])
    assert (whole.calls, whole.plugin_events, whole.duration) == (2, 1, 3.0)
    head = state.view("trc_PARTS").header()
    assert (head["calls"], head["plugin_records"], head["saves"]) == (2, 1, 2)


TASKS_PROGRAM = '''\
import asyncio


def work(n):
    return n * 2


async def step(n):
    await asyncio.sleep(0.001)
    return work(n)


async def main():
    return await asyncio.gather(*(step(n) for n in range(3)))


asyncio.run(main())
'''


def test_task_stacks_are_counted_apart_from_threads(tmp_path, capsys):
    # Each asyncio task is recorded as a call stack of its own within the
    # thread; the summary, the listing, show and the viewer count it as a
    # task, not as one more thread.
    (tmp_path / "pyproject.toml").write_text("[project]\nname = 'app'\n")
    (tmp_path / "app.py").write_text(TASKS_PROGRAM)
    done = subprocess.run(
        [sys.executable, "-m", "mavu", "run", "app.py"], cwd=str(tmp_path), capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    ran = re.search(r"^mavu: trace (\S+) saved to (.+): \d+ calls? in (.+), \d+ plugin events?", done.stderr, re.M)
    assert ran, done.stderr
    trace_id, db_path = ran.group(1), str(tmp_path / ran.group(2))
    records = []
    for document in db.load_trace(db_path, trace_id):
        decoded = msgpack.unpackb(document, raw=False, strict_map_key=False)
        records += decoded["frames_of_interest"] + [r for rs in decoded["frames"].values() for r in rs]
    stacks = {r["thread"] for r in records if r["thread_native_id"] is None}
    # The main coroutine's task and the three gathered ones.
    assert len(stacks) == 4 and all(name.endswith(" (thread MainThread)") for name in stacks)
    assert ran.group(3) == "1 thread and 4 tasks"

    assert main(["traces", "list", "--db", db_path, "--json"]) == 0
    (listed,) = json.loads(capsys.readouterr().out)
    assert (listed["threads"], listed["tasks"]) == (1, 4)
    assert main(["traces", "show", trace_id, "--db", db_path, "--depth", "1"]) == 0
    shown = capsys.readouterr().out
    assert " · 1 thread and 4 tasks · " in shown
    assert sorted(line.split("  ")[0] for line in shown.splitlines() if line.startswith("task ")) == sorted(
        "task " + name for name in stacks
    )
    head = ViewerState(db_path, allow_remote=False).view(trace_id).header()
    assert sorted(t["name"] for t in head["threads"] if t["task"]) == sorted(stacks)
    assert [t["name"] for t in head["threads"] if not t["task"]] == ["MainThread"]


@pytest.mark.parametrize(
    "name, native_id, task, label",
    [
        ("MainThread", 4242, False, "MainThread (4242)"),
        ("Task-3 (thread MainThread)", None, True, "Task-3 (thread MainThread)"),
        ("Greenlet-0 (thread worker (2))", None, True, "Greenlet-0 (thread worker (2))"),
        # A thread that happens to be named like a task has a native id.
        ("Task-3 (thread MainThread)", 7, False, "Task-3 (thread MainThread) (7)"),
        ("worker", None, False, "worker (no native id)"),
        (None, None, False, None),
    ],
)
def test_what_reads_as_a_task_stack(name, native_id, task, label):
    from mavu.documents import is_task_stack, thread_label

    assert is_task_stack(name, native_id) is task
    if label is not None:
        assert thread_label(name, False, native_id) == label
