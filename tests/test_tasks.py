"""Asyncio tasks and greenlets that share a thread: each request or trace()
block opened in a task holds that task's calls, and each task or greenlet
is a call stack of its own, never nested in another's."""

from __future__ import annotations

import asyncio
import sys
import threading
from typing import Any, Dict, List

import pytest

import mavu
import mavu.middleware
import mavu.writer
from mavu import db, serialize
from mavu.documents import trace_contents


@pytest.fixture
def db_path(tmp_path):
    yield str(tmp_path / "traces.sqlite3")
    assert mavu.current_trace_id() is None, "a recording was left open"
    assert sys.getprofile() is None, "a profile function was left installed"


def traces(db_path: str) -> Dict[str, List[Dict[str, Any]]]:
    """{trace id: its records, every list of every document}."""
    mavu.writer.drain()
    out = {}
    for info in db.list_traces(db_path):
        records = []
        for document in db.load_trace(db_path, info.trace_id):
            decoded = serialize.loads(document)
            records.extend(decoded["frames_of_interest"])
            for listed in decoded["frames"].values():
                records.extend(listed)
        out[info.trace_id] = records
    return out


def calls(records: List[Dict[str, Any]], name: str) -> List[Any]:
    return [r["locals"]["n"] for r in records if r.get("co_name") == name and r["event"] == "call"]


def lanes(db_path: str, trace_id: str) -> Dict[Any, Any]:
    """The trace's stacks as the readers see them, by thread key."""
    return trace_contents(db.load_trace(db_path, trace_id)).threads


def work(n):
    return n * 2


async def step(n):
    await asyncio.sleep(0.01)
    return work(n)


async def handle(n):
    # Two awaits: the other tasks run in between.
    await step(n)
    await step(n + 100)


async def asgi_app(scope, receive, send):
    await handle(int(scope["path"][1:]))
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b""})


def three_asgi_requests(db_path: str) -> None:
    app = mavu.middleware.MavuASGIMiddleware(asgi_app, db_path=db_path)

    async def receive():
        return {"type": "http.request", "body": b""}

    async def send(message):
        pass

    async def main():
        await asyncio.gather(
            *(app({"type": "http", "method": "GET", "path": "/%d" % n, "query_string": b""}, receive, send) for n in range(3))
        )

    asyncio.run(main())


def three_trace_blocks(db_path: str) -> None:
    async def traced(n):
        with mavu.trace(db_path=db_path):
            await handle(n)

    async def main():
        await asyncio.gather(*(traced(n) for n in range(3)))

    asyncio.run(main())


@pytest.mark.parametrize("run", [three_asgi_requests, three_trace_blocks], ids=["asgi", "trace_blocks"])
def test_concurrent_tasks_each_record_only_their_own_calls(db_path, run):
    run(db_path)
    stored = traces(db_path)
    assert len(stored) == 3
    seen = []
    for trace_id, records in stored.items():
        # A coroutine's record pairs are one per resumption.
        [n] = set(calls(records, "handle"))
        seen.append(n)
        assert calls(records, "handle") == [n] * 3
        assert sorted(calls(records, "step")) == [n, n, n + 100, n + 100]
        assert sorted(calls(records, "work")) == [n, n + 100]
        frames = [r for r in records if r.get("type") == "frame"]
        assert {r["thread"] for r in frames} == {"MainThread"}
        [lane] = lanes(db_path, trace_id).values()
        assert lane.native_id == threading.main_thread().native_id
        for name in ("handle", "step", "work"):
            returned = [r["frame_id"] for r in records if r.get("co_name") == name and r["event"] == "return"]
            assert sorted(returned) == sorted(r["frame_id"] for r in records if r.get("co_name") == name and r["event"] == "call")
    assert sorted(seen) == [0, 1, 2]
    assert sys.getprofile() is None


async def child(n):
    await asyncio.sleep(0)
    return work(n)


def test_child_task_is_its_own_stack_in_the_parent_trace(db_path):
    async def parent():
        with mavu.trace(db_path=db_path) as trace_id:
            spawned = asyncio.ensure_future(child(7))
            await asyncio.sleep(0)
            work(8)  # runs while the child waits
            await spawned
        return trace_id

    async def bystander():
        await asyncio.sleep(0)
        work(9)

    async def main():
        trace_id, _ = await asyncio.gather(parent(), bystander())
        return trace_id

    trace_id = asyncio.run(main())
    [records] = traces(db_path).values()
    assert calls(records, "work") == [8, 7]  # not the bystander's
    by_name = {lane.name: lane for lane in lanes(db_path, trace_id).values()}
    [child_lane] = [name for name in by_name if name != "MainThread"]
    assert child_lane.startswith("Task-") and child_lane.endswith(" (thread MainThread)")
    assert by_name[child_lane].native_id is None
    child_records = [r for r in records if r.get("thread") == child_lane]
    assert {r["co_name"] for r in child_records} == {"child", "work"}
    # The child's work is called from the child, never from the parent.
    child_frames = {r["frame_id"] for r in child_records if r["co_name"] == "child"}
    [child_work] = [r for r in child_records if r["co_name"] == "work" and r["event"] == "call"]
    assert child_work["user_code_call_site"]["call_frame_id"] in child_frames
    assert by_name[child_lane].open_calls == []


def test_tasks_inside_one_recording_are_separate_stacks(db_path):
    async def main():
        await asyncio.gather(*(handle(n) for n in range(3)))

    with mavu.trace(db_path=db_path) as trace_id:
        asyncio.run(main())
    [records] = traces(db_path).values()
    by_name = {lane.name: lane for lane in lanes(db_path, trace_id).values()}
    tasks = sorted(name for name in by_name if name != "MainThread")
    # gather makes one task per coroutine; asyncio.run's main task records nothing of its own.
    assert len(tasks) == 3
    handled = {}
    for name in tasks:
        lane = by_name[name]
        assert lane.open_calls == [] and lane.native_id is None
        [n] = set(calls([r for r in records if r.get("thread") == name], "handle"))
        handled[n] = name
        assert sorted(calls([r for r in records if r.get("thread") == name], "work")) == [n, n + 100]
    assert sorted(handled) == [0, 1, 2]


# ---------------------------------------------------------------------------
# Greenlets


def fetch(n):
    import gevent

    gevent.sleep(0.001)
    return n


def run_gevent() -> None:
    import gevent

    gevent.joinall([gevent.spawn(fetch, n) for n in range(10)])


def run_greenlets() -> None:
    import greenlet

    main = greenlet.getcurrent()

    def fetch_in(n):
        main.switch()  # suspended inside its call, like a greenlet waiting for I/O
        return n

    def start(n):
        return fetch_in(n)

    started = [greenlet.greenlet(start) for _ in range(10)]
    for n, g in enumerate(started):
        g.switch(n)
    for g in started:
        g.switch()


@pytest.mark.parametrize(
    "run, function", [(run_gevent, "fetch"), (run_greenlets, "fetch_in")], ids=["gevent", "greenlet"]
)
def test_each_greenlet_is_its_own_stack(db_path, run, function):
    pytest.importorskip("greenlet", reason="greenlet is not installed")
    if run is run_gevent:
        pytest.importorskip("gevent", reason="gevent is not installed")
    with mavu.trace(db_path=db_path) as trace_id:
        run()
    [records] = traces(db_path).values()
    fetched = [r for r in records if r.get("co_name") == function]
    assert sorted(r["locals"]["n"] for r in fetched if r["event"] == "call") == list(range(10))
    # No call of one greenlet is made from another's.
    fetch_ids = {r["frame_id"] for r in fetched}
    for record in fetched:
        site = record["user_code_call_site"]
        assert site is None or site["call_frame_id"] not in fetch_ids
    names = {r["thread"] for r in fetched}
    assert len(names) == 10 and all(name.endswith(" (thread MainThread)") for name in names)
    contents = trace_contents(db.load_trace(db_path, trace_id))
    for lane in contents.threads.values():
        assert lane.open_calls == [], lane.name
    # Every return pairs with its call: a lone return would count as a call of its own.
    assert contents.calls == sum(1 for r in records if r.get("type") == "frame" and r["event"] == "call")


def test_greenlet_hook_in_place_before_is_still_called(db_path):
    greenlet = pytest.importorskip("greenlet", reason="greenlet is not installed")
    seen = []

    def hook(event, args):
        seen.append(event)

    previous = greenlet.settrace(hook)
    try:
        with mavu.trace(db_path=db_path):
            run_greenlets()
        assert seen.count("switch") >= 20
    finally:
        greenlet.settrace(previous)
