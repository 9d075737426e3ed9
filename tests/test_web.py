"""``mavu serve``: the JSON API, the security rules, and the page in a real
(headless) browser."""

from __future__ import annotations

import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from mavu import db
from mavu.web import server as web
from viewer_samples import (
    SNEAKY_KEY,
    SNEAKY_NAME,
    SNEAKY_VALUE,
    big_documents,
    decoded_records,
    frame_calls,
    frame_record,
    plugin_record,
    record_partial,
    record_samples,
    shown_name,
    stored_document,
)

TIMEOUT = 30


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    found = record_samples(tmp_path_factory.mktemp("shop"))
    record_partial(found.db_path)
    return found


def start(db_path, **options):
    viewer = web.make_server(db_path, port=0, **options)
    thread = threading.Thread(target=viewer.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    return viewer, thread


def stop(viewer, thread):
    viewer.shutdown()
    viewer.server_close()
    thread.join(TIMEOUT)
    assert not thread.is_alive()


@pytest.fixture(scope="module")
def viewer(samples):
    running, thread = start(samples.db_path)
    yield running
    stop(running, thread)


def request(viewer, path, method="GET", host=None, headers=()):
    """(status, headers, body bytes); ``host`` overrides the Host header."""
    connection = http.client.HTTPConnection("127.0.0.1", viewer.port, timeout=TIMEOUT)
    try:
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        connection.putheader("Host", host if host is not None else "127.0.0.1:{}".format(viewer.port))
        for name, value in headers:
            connection.putheader(name, value)
        connection.endheaders()
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        connection.close()


def get_json(viewer, path):
    status, headers, body = request(viewer, path)
    assert status == 200, body
    assert headers["content-type"] == "application/json; charset=utf-8"
    return json.loads(body)


def node_id(viewer, trace_id, name):
    """The number of the first call named ``name``, found by search."""
    found = get_json(viewer, "/api/trace/{}/search?q={}".format(trace_id, name))
    return [hit["id"] for hit in found["hits"] if hit["name"] == name][0]


# ---------------------------------------------------------------------------
# The API


def test_trace_list(viewer, samples):
    listed = get_json(viewer, "/api/traces")
    assert listed["db"] == os.path.abspath(samples.db_path)
    assert [t["trace_id"] for t in listed["traces"]] == ["trc_PARTIAL", samples.plugin_id, samples.run_id]
    assert (listed["total"], listed["offset"]) == (3, 0)
    # Counted in the background: a poll shortly after has the counts.
    deadline = time.monotonic() + TIMEOUT
    while not all(t["counted"] for t in listed["traces"]) and time.monotonic() < deadline:
        time.sleep(0.05)
        listed = get_json(viewer, "/api/traces")
    shop = listed["traces"][1]
    calls = len(frame_calls(decoded_records(samples.db_path, samples.plugin_id)))
    assert (shop["source"], shop["calls"], shop["plugin_records"], shop["threads"]) == ("shop", calls, 5, 2)
    assert (shop["kind"], listed["traces"][2]["what"]) == ("program", "run app.py")


def poll(viewer, path, tag):
    """(status, ETag, body) of a poll that sends ``tag`` back."""
    status, headers, body = request(viewer, path, headers=[("If-None-Match", tag)] if tag else [])
    return status, headers.get("etag"), json.loads(body) if body else None


def test_trace_list_is_sent_again_only_when_it_changed(samples, tmp_path):
    path = str(tmp_path / "growing.sqlite3")
    running, thread = start(path)
    try:
        status, missing, body = poll(running, "/api/traces", None)
        assert status == 200 and body["missing"] is True and body["traces"] == []
        assert poll(running, "/api/traces", missing)[0] == 304
        shutil.copy(samples.db_path, path)
        status, tag, body = poll(running, "/api/traces", missing)
        assert status == 200 and len(body["traces"]) == 3 and tag != missing
        # Unchanged (once the background counts are in): nothing is sent.
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            status, tag, body = poll(running, "/api/traces", tag)
            if status == 304:
                break
        assert status == 304 and body is None
        record_partial(path, "trc_LATER")
        status, later, body = poll(running, "/api/traces", tag)
        assert status == 200 and body["traces"][0]["trace_id"] == "trc_LATER" and later != tag
        # Metadata set after the save changes the list too.
        db.set_trace_metadata(path, "trc_LATER", outcome="failed")
        status, _, body = poll(running, "/api/traces", later)
        assert status == 200 and body["traces"][0]["outcome"] == "failed"
        db.delete_traces(path, ["trc_LATER"])
        assert [t["trace_id"] for t in get_json(running, "/api/traces")["traces"]] == ["trc_PARTIAL", samples.plugin_id, samples.run_id]
    finally:
        stop(running, thread)


@pytest.fixture(scope="module")
def crowded(tmp_path_factory):
    """520 traces: 300 requests (every tenth answered 500, every seventh
    404, paths under /api/ and /admin/), 220 tests (every fourth failed)."""
    path = str(tmp_path_factory.mktemp("crowded") / "t.sqlite3")
    for n in range(520):
        trace_id = "trc_C{:04d}".format(n)
        document = stored_document(trace_id, [frame_record("call", "f", 1.0, "handler"), frame_record("return", "f", 2.0, "handler")])
        if n < 300:
            status = 500 if n % 10 == 0 else 404 if n % 7 == 0 else 200
            metadata = {"method": "POST" if n % 3 == 0 else "GET", "path": ("/admin/" if n % 2 else "/api/") + str(n), "status": status}
        else:
            metadata = {"nodeid": "tests/test_{}.py::test_it".format(n), "outcome": "failed" if n % 4 == 0 else "passed"}
        db.save_trace_in_sqlite(path, trace_id, timeout=30, msgpack=document, metadata=metadata)
    db._close_writers()
    return path


def expected_ids(predicate):
    # Newest first: the highest numbers.
    return ["trc_C{:04d}".format(n) for n in reversed(range(520)) if predicate(n)]


def is_request(n):
    return n < 300


def status_of(n):
    return 500 if n % 10 == 0 else 404 if n % 7 == 0 else 200


@pytest.mark.parametrize(
    "query, predicate",
    [
        ("", lambda n: True),
        ("status=5xx", lambda n: is_request(n) and status_of(n) == 500),
        ("status=404,5xx", lambda n: is_request(n) and status_of(n) in (404, 500)),
        ("status=400-499&method=post", lambda n: is_request(n) and status_of(n) == 404 and n % 3 == 0),
        ("path=/api/", lambda n: is_request(n) and n % 2 == 0),
        ("path=/admin/1*", lambda n: is_request(n) and n % 2 == 1 and str(n).startswith("1")),
        ("outcome=failed", lambda n: not is_request(n) and n % 4 == 0),
        ("q=test_51", lambda n: not is_request(n) and str(n).startswith("51")),
    ],
)
def test_trace_list_filters_and_pages_past_500(crowded, query, predicate):
    running, thread = start(crowded)
    try:
        wanted = expected_ids(predicate)
        seen = []
        offset = 0
        while True:
            page = get_json(running, "/api/traces?{}&offset={}&limit=200".format(query, offset))
            assert page["total"] == len(wanted)
            seen += [t["trace_id"] for t in page["traces"]]
            offset += 200
            if offset >= page["total"]:
                break
        assert seen == wanted
        first = get_json(running, "/api/traces?" + query)["traces"]
        for entry in first:
            if entry["kind"] == "request":
                assert entry["what"] == "{} {}".format(entry["method"], entry["path"]) and isinstance(entry["status"], int)
            else:
                assert entry["kind"] == "test" and entry["outcome"] in ("passed", "failed")
    finally:
        stop(running, thread)


@pytest.mark.parametrize("query", ["status=6xx", "status=abc", "status=499-400"])
def test_trace_list_refuses_a_filter_it_cannot_read(viewer, query):
    status, _, body = request(viewer, "/api/traces?" + query)
    assert status == 400 and "status" in json.loads(body)["error"]


def test_trace_header_and_threads(viewer, samples):
    head = get_json(viewer, "/api/trace/" + samples.plugin_id[:-4])
    assert head["trace_id"] == samples.plugin_id
    assert [(t["name"], t["main"]) for t in head["threads"]] == [("MainThread", True), ("pricer", False)]
    calls = len(frame_calls(decoded_records(samples.db_path, samples.plugin_id)))
    assert sum(t["calls"] for t in head["threads"]) == head["calls"] == calls
    groups = {(g["type"], g["text"]): g["count"] for g in head["plugin_groups"]}
    assert groups[("query", "SELECT price FROM products WHERE name = ?")] == 2
    assert groups[("query", "SELECT * FROM users WHERE id = ?")] == 1


def test_items_page_through_the_tree(viewer, samples):
    records = decoded_records(samples.db_path, samples.plugin_id)
    calls = frame_calls(records)
    head = get_json(viewer, "/api/trace/" + samples.plugin_id)
    seen = {}
    pending = [("thread", t["key"]) for t in head["threads"]]
    while pending:
        kind, key = pending.pop()
        offset, total = 0, None
        while total is None or offset < total:
            page = get_json(viewer, "/api/trace/{}/items?{}={}&offset={}&limit=3".format(samples.plugin_id, kind, key, offset))
            total = page["total"]
            assert page["offset"] == offset and len(page["items"]) <= 3
            for item in page["items"]:
                assert item["kind"] in ("call", "plugin")  # no run of five calls of one function here
                if item["kind"] == "call":
                    seen[item["id"]] = item
                    if item["items"]:
                        pending.append(("node", item["id"]))
            offset += len(page["items"])
    assert len(seen) == len(calls)
    assert sorted(item["name"] for item in seen.values()) == sorted(
        shown_name(r) for r in calls.values()
    )


def test_node_details(viewer, samples):
    number = node_id(viewer, samples.plugin_id, "load_user")
    status, headers, body = request(viewer, "/api/trace/{}/node/{}".format(samples.plugin_id, number))
    assert status == 200
    # The markup in the recorded value never appears raw in the response.
    assert b"<script" not in body and b"<img" not in body
    node = json.loads(body)
    assert node["arguments"] == {"user_id": 7}
    assert node["return_value"]["note"] == "<script>window.__pwned = 1</script><img src=x onerror=window.__pwned=2>"
    assert node["locals"]["rows"] == [["row", 7]]
    assert (node["location"], node["return_line"], node["status"]) == ("app.py:39", 42, "returned")
    main = node_id(viewer, samples.plugin_id, "main")
    assert node["call_site"] == {"frame_id": node["call_site"]["frame_id"], "line": 67, "node": main, "name": "main", "file": "app.py"}
    assert [(step["id"], step["name"]) for step in node["ancestors"]] == [(main, "main"), (number, "load_user")]
    assert node["editor_url"] == "vscode://file{}:42".format(os.path.join(str(samples.project), "app.py"))
    assert node["source"]["highlight"] == 42
    assert [line["text"].strip() for line in node["source"]["lines"]][:2] == ["def load_user(user_id):", 'rows = fakedb.execute("SELECT * FROM users WHERE id = ?", (user_id,))']
    assert [p["type"] for p in node["plugins"]] == ["query"]
    refuse = get_json(viewer, "/api/trace/{}/node/{}".format(samples.plugin_id, node_id(viewer, samples.plugin_id, "refuse")))
    assert refuse["status"] == "raised" and refuse["raise_line"] == "ValueError: empty cart"


def test_search_by_name_and_value(viewer, samples):
    by_value = get_json(viewer, "/api/trace/{}/search?q=PEAR".format(samples.plugin_id))
    matched = {(hit["name"], hit["match"]) for hit in by_value["hits"]}
    assert ("price_of", "argument name") in matched
    assert ("Cart.add", "argument name") in matched
    by_name = get_json(viewer, "/api/trace/{}/search?q=checkout".format(samples.plugin_id))
    assert [hit["name"] for hit in by_name["hits"]] == ["checkout", "checkout"]
    assert [p["label"] for p in by_name["plugins"]] == ["log WARNING shop: checkout failed: empty cart"]
    # Names first, all at once; values a page at a time.
    named = get_json(viewer, "/api/trace/{}/search?q=a&limit=2".format(samples.plugin_id))
    assert len(named["hits"]) == 2 and named["named"] > 2 and {hit["match"] for hit in named["hits"]} == {"name"}
    paged = get_json(viewer, "/api/trace/{}/search?q=pear&limit=1".format(samples.plugin_id))
    assert len(paged["hits"]) == 1 and paged["next"] is not None
    rest = get_json(viewer, "/api/trace/{}/search?q=pear&after={}".format(samples.plugin_id, paged["next"]))
    assert rest["hits"] and not {hit["id"] for hit in rest["hits"]} & {hit["id"] for hit in paged["hits"]}


@pytest.mark.parametrize("width", [3, 100, 20000])
def test_timeline_holds_every_call_at_every_width(viewer, samples, width):
    head = get_json(viewer, "/api/trace/" + samples.plugin_id)
    for thread in head["threads"]:
        shown = get_json(viewer, "/api/trace/{}/timeline?thread={}&start=0&end={}&width={}".format(samples.plugin_id, thread["key"], head["duration"], width))
        # Every call is in one entry: a call, or a block of calls narrower than a pixel.
        assert sum(sum(level["n"]) for level in shown["levels"]) == thread["calls"]
        assert sorted(level["depth"] for level in shown["levels"]) == list(range(thread["depth"]))
        for level in shown["levels"]:
            assert level["s"] == sorted(level["s"]) and all(s <= e for s, e in zip(level["s"], level["e"]))
            assert all(str(name) in shown["names"] for name in level["name"])
    main = get_json(viewer, "/api/trace/{}/timeline?thread={}&start=0&end={}&width=20000".format(samples.plugin_id, head["threads"][0]["key"], head["duration"]))
    assert main["names"][str(main["levels"][0]["name"][0])] == "main"
    assert {p["type"] for p in main["plugins"]} == {"query", "log"}


def test_plugin_records_endpoint(viewer, samples):
    head = get_json(viewer, "/api/trace/" + samples.plugin_id)
    (group,) = [g for g in head["plugin_groups"] if g["count"] == 2]
    plugins = get_json(viewer, "/api/trace/{}/plugins?ids={}".format(samples.plugin_id, ",".join(map(str, group["ids"]))))["plugins"]
    assert [p["fields"]["sql"] for p in plugins] == ["SELECT price FROM products WHERE name = ?"] * 2
    assert [p["repeats"] for p in plugins] == [2, 2]
    assert [p["node_name"] for p in plugins] == ["price_of", "price_of"]


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """The trace of big_documents() in a database of its own: a call with
    100,000 calls of one function, a recursion 300 deep, SQL queries."""
    path = str(tmp_path_factory.mktemp("big") / "t.sqlite3")
    for document in big_documents():
        db.save_trace_in_sqlite(path, "trc_BIG", timeout=30, msgpack=document)
    db._close_writers()
    return path


@pytest.fixture(scope="module")
def big_viewer(big):
    running, thread = start(big)
    yield running
    stop(running, thread)


def calls_named(viewer, name):
    found = get_json(viewer, "/api/trace/trc_BIG/search?q={}&limit=500".format(name))
    return [hit["id"] for hit in found["hits"] if hit["name"] == name and hit["match"] == "name"]


def test_runs_of_one_function_are_folded(big_viewer):
    (many,) = calls_named(big_viewer, "many")
    rows = get_json(big_viewer, "/api/trace/trc_BIG/items?node={}".format(many))
    (run,) = rows["items"]
    assert rows["total"] == 1 and (run["kind"], run["name"], run["count"]) == ("run", "mid", 100000)
    assert run["last"] - run["first"] == 99999 and run["busy"] == pytest.approx(100000e-6, rel=1e-3)
    members = get_json(big_viewer, "/api/trace/trc_BIG/items?node={}&run=0&offset=99990&limit=50".format(many))
    assert members["total"] == 100000 and [m["id"] for m in members["items"]] == list(range(run["last"] - 9, run["last"] + 1))
    assert all(m["kind"] == "call" and m["name"] == "mid" for m in members["items"])


@pytest.mark.parametrize("which", ["past-the-5000th-sibling", "300-deep", "first"])
def test_reveal_says_in_one_request_where_a_call_is(big_viewer, which):
    (many,) = calls_named(big_viewer, "many")
    deep = calls_named(big_viewer, "deep")
    run = get_json(big_viewer, "/api/trace/trc_BIG/items?node={}".format(many))["items"][0]
    target = {"past-the-5000th-sibling": run["first"] + 87654, "300-deep": deep[-1], "first": run["first"] - 1}[which]
    found = get_json(big_viewer, "/api/trace/trc_BIG/path/{}".format(target))
    steps = found["steps"]
    assert steps[-1]["id"] == target and steps[-1]["item"]["id"] == target
    head = get_json(big_viewer, "/api/trace/trc_BIG")
    assert found["thread"] == head["threads"][0]["key"]
    # Each step is where the rows of its parent's list say it is.
    for step in steps:
        kind, _, key = step["list"].partition(":")
        row = get_json(big_viewer, "/api/trace/trc_BIG/items?{}={}&offset={}&limit=1".format(kind, key, step["row"]))
        assert row["total"] == step["rows"]
        (shown,) = row["items"]
        if "run" in step:
            assert shown["kind"] == "run" and shown["first"] + step["run_index"] == step["id"]
        else:
            assert shown["id"] == step["id"]
    page = found["page"]
    assert target in [item["id"] for item in page["items"]]
    assert len(steps) == {"past-the-5000th-sibling": 3, "300-deep": 301, "first": 2}[which]


def test_range_summary_by_function(big_viewer):
    head = get_json(big_viewer, "/api/trace/trc_BIG")
    run = get_json(big_viewer, "/api/trace/trc_BIG/items?node={}".format(calls_named(big_viewer, "many")[0]))["items"][0]
    # The stretch of the mid calls: 100,000 of them, a microsecond each,
    # inside many and main.
    main = head["threads"][0]["key"]
    summary = get_json(big_viewer, "/api/trace/trc_BIG/range?start={}&end={}&threads={}".format(run["start"], run["end"], main))
    functions = {f["name"]: f for f in summary["functions"]}
    assert summary["calls"] == 100002 and summary["complete"]
    # The other thread's call ran meanwhile.
    both = get_json(big_viewer, "/api/trace/trc_BIG/range?start={}&end={}".format(run["start"], run["end"]))
    assert both["calls"] == 100003 and "work" in {f["name"] for f in both["functions"]}
    assert functions["mid"]["calls"] == 100000 and functions["mid"]["self"] == pytest.approx(0.1, rel=1e-3)
    assert functions["many"]["time"] == pytest.approx(run["end"] - run["start"], rel=1e-6)
    assert functions["many"]["self"] == pytest.approx(run["end"] - run["start"] - 0.1, rel=1e-2)
    whole = get_json(big_viewer, "/api/trace/trc_BIG/range?start=0&end={}".format(head["duration"]))
    assert whole["calls"] == head["calls"] and whole["plugin_types"] == {"request": 1, "sql": 4, "log": 1}
    only_other = get_json(big_viewer, "/api/trace/trc_BIG/range?start=0&end={}&threads=8".format(head["duration"]))
    assert [f["name"] for f in only_other["functions"]] == ["work"]


def test_sql_panel_groups_duplicates_and_similar_queries(big_viewer):
    panel = get_json(big_viewer, "/api/trace/trc_BIG/sql")
    queries = panel["queries"]
    assert [q["sql"] for q in queries] == ["SELECT * FROM items WHERE id = ?"] * 3 + ["UPDATE items SET price = %s WHERE id = %s"]
    assert [q["params"] for q in queries] == [[1], [2], [1], [5, 1]]
    assert [q.get("duplicates") for q in queries] == [2, None, 2, None]
    assert [q.get("similar") for q in queries] == [3, 3, 3, None]
    assert queries[0]["duplicate_group"] == queries[2]["duplicate_group"]
    assert all(q["path"] == ["main", "queries"] for q in queries)
    assert [q["duration"] for q in queries] == pytest.approx([1e-3, 2e-3, 3e-3, 4e-3])
    assert (panel["total"], panel["duplicates"], panel["similar"]) == (4, 2, 3)
    slowest = get_json(big_viewer, "/api/trace/trc_BIG/sql?order=time")["queries"]
    assert [q["params"] for q in slowest] == [[5, 1], [1], [2], [1]]
    head = get_json(big_viewer, "/api/trace/trc_BIG")
    assert head["sql_queries"] == 4


def test_a_request_is_labelled_by_method_path_and_query(big_viewer):
    head = get_json(big_viewer, "/api/trace/trc_BIG")
    (request_group,) = [g for g in head["plugin_groups"] if g["type"] == "request"]
    assert request_group["text"] == "GET /items/?q=1&page=2"
    (record,) = get_json(big_viewer, "/api/trace/trc_BIG/plugins?ids={}".format(request_group["ids"][0]))["plugins"]
    assert record["label"] == "request GET /items/?q=1&page=2"


def test_an_evicted_trace_lets_go_of_its_records(samples, big):
    state = web.ViewerState(big, allow_remote=False, cached_traces=1)
    view = state.view("trc_BIG")
    view.node_detail(0, with_source=False)
    assert view.store._held > 0
    other = web.ViewerState(samples.db_path, allow_remote=False, cached_traces=1)
    first = other.view(samples.plugin_id)
    other.view(samples.run_id)
    assert list(other.views) == [samples.run_id] and first.store._held == 0
    state.forget()
    assert not state.views and view.store._held == 0


@pytest.mark.parametrize(
    "path, status",
    [
        ("/api/trace/trc_NOPE", 404),
        ("/api/trace/{plugin}/node/99999", 404),
        ("/api/trace/{plugin}/node/abc", 400),
        ("/api/trace/{plugin}/items?thread=nope", 404),
        ("/api/trace/{plugin}/search?q=", 400),
        ("/api/trace/{plugin}/timeline?thread=1&start=nan", 400),
        ("/api/trace/{plugin}/timeline?thread=nope", 404),
        ("/api/trace/{plugin}/path/99999", 404),
        ("/api/trace/{plugin}/items?node=0&run=3", 404),
        ("/api/trace/{plugin}/sql?order=random", 400),
        ("/api/trace/{plugin}/stats?thread=nope", 404),
        ("/api/trace/{plugin}/stats/calls?function=main", 400),
        ("/api/trace/{plugin}/stats/calls?function=nope&file=app.py", 404),
        ("/api/trace/{plugin}/flame/abc", 400),
        ("/api/trace/{plugin}/flame/99999", 404),
        ("/api/trace/{plugin}/compare?with=trc_NOPE", 404),
        ("/api/nothing", 404),
        ("/elsewhere", 404),
    ],
)
def test_api_errors_are_json(viewer, samples, path, status):
    got, headers, body = request(viewer, path.format(plugin=samples.plugin_id))
    assert got == status
    assert headers["content-type"] == "application/json; charset=utf-8"
    assert "error" in json.loads(body)


def test_function_table_and_one_functions_calls(viewer, samples):
    records = decoded_records(samples.db_path, samples.plugin_id)
    calls = frame_calls(records)
    table = get_json(viewer, "/api/trace/{}/stats".format(samples.plugin_id))
    counted = {}
    for record in calls.values():
        counted[shown_name(record)] = counted.get(shown_name(record), 0) + 1
    assert {row["function"]: row["calls"] for row in table["functions"]} == counted
    assert table["calls"] == len(calls)
    selfs = [row["self"] for row in table["functions"]]
    assert selfs == sorted(selfs, reverse=True)
    assert sum(selfs) == pytest.approx(table["total"])

    head = get_json(viewer, "/api/trace/" + samples.plugin_id)
    pricer = [t for t in head["threads"] if t["name"] == "pricer"][0]
    one = get_json(viewer, "/api/trace/{}/stats?thread={}".format(samples.plugin_id, pricer["key"]))
    in_pricer = {shown_name(r) for thread, r in records if thread == pricer["native_id"] and r.get("type") == "frame" and r["event"] == "call"}
    assert {"background", "price_of", "Cart.add"} <= in_pricer
    assert {row["function"] for row in one["functions"]} == in_pricer

    price = get_json(viewer, "/api/trace/{}/stats/calls?function=price_of&file=app.py".format(samples.plugin_id))
    assert price["function"]["calls"] == 2 and price["more"] == 0
    assert sorted(call["args"] for call in price["calls"]) == ["name='apple'", "name='pear'"]
    assert [call["total"] for call in price["calls"]] == sorted((call["total"] for call in price["calls"]), reverse=True)
    assert [(edge["function"], edge["calls"]) for edge in price["callers"]] == [("background", 2)]
    assert [edge["function"] for edge in price["callees"]] == ["fakedb.execute"]
    # One thread's calls of it: all of them in the thread that ran them, none elsewhere.
    mine = get_json(viewer, "/api/trace/{}/stats/calls?function=price_of&file=app.py&thread={}".format(samples.plugin_id, pricer["key"]))
    assert sorted(call["id"] for call in mine["calls"]) == sorted(call["id"] for call in price["calls"])
    main = [t for t in head["threads"] if t["main"]][0]
    got, _, _ = request(viewer, "/api/trace/{}/stats/calls?function=price_of&file=app.py&thread={}".format(samples.plugin_id, main["key"]))
    assert got == 404


def test_flame_graph_blocks_and_their_calls(viewer, samples):
    graph = get_json(viewer, "/api/trace/{}/flame?width=20000".format(samples.plugin_id))
    blocks = {block["id"]: block for block in graph["blocks"]}
    roots = [block for block in graph["blocks"] if block["parent"] is None]
    assert [block["function"] for block in roots] == ["MainThread", "pricer"]
    for block in graph["blocks"]:
        if block["parent"] is not None:
            parent = blocks[block["parent"]]
            assert block["depth"] == parent["depth"] + 1 and block["total"] <= parent["total"] + 1e-9
    (price,) = [block for block in graph["blocks"] if block["function"] == "price_of"]
    assert blocks[price["parent"]]["function"] == "background" and price["calls"] == 2
    behind = get_json(viewer, "/api/trace/{}/flame/{}".format(samples.plugin_id, price["id"]))
    assert [call["name"] for call in behind["listed"]] == ["price_of", "price_of"]
    # A narrow drawing leaves out blocks it cannot show.
    narrow = get_json(viewer, "/api/trace/{}/flame?width=3".format(samples.plugin_id))
    assert len(narrow["blocks"]) < len(graph["blocks"]) and narrow["count"] == graph["count"]


def test_compare_with_the_previous_run(tmp_path):
    from analysis_samples import Call, store

    path = str(tmp_path / "runs.sqlite3")
    test = {"nodeid": "tests/test_shop.py::test_price"}
    store(path, "trc_01BBBBBBBBBBBBBBBBBBBBBBB1", [Call("main", 0.0, 9.0, Call("price", 1.0, 2.0, args={"name": "pear"}, ret=4))], metadata=test)
    store(path, "trc_01BBBBBBBBBBBBBBBBBBBBBBB2", [Call("main", 0.0, 9.0, Call("price", 1.0, 2.0, args={"name": "pear"}, ret=5))], metadata=test)
    running, thread = start(path)
    try:
        found = get_json(running, "/api/trace/trc_01BBBBBBBBBBBBBBBBBBBBBBB2/compare")
        assert (found["a"], found["b"]) == ("trc_01BBBBBBBBBBBBBBBBBBBBBBB1", "trc_01BBBBBBBBBBBBBBBBBBBBBBB2")
        first = found["comparison"]["first"]
        assert (first["kind"], first["a"]["shown_outcome"], first["b"]["shown_outcome"]) == ("outcome", "returned 4", "returned 5")
        assert first["b"]["shown_arguments"] == "name='pear'"
        assert get_json(running, "/api/trace/trc_01BBBBBBBBBBBBBBBBBBBBBBB1/compare") == {"a": None, "b": "trc_01BBBBBBBBBBBBBBBBBBBBBBB1", "comparison": None}
        chosen = get_json(running, "/api/trace/trc_01BBBBBBBBBBBBBBBBBBBBBBB1/compare?with=trc_01BBBBBBBBBBBBBBBBBBBBBBB1")
        assert chosen["comparison"]["differ"] is False
    finally:
        stop(running, thread)


# ---------------------------------------------------------------------------
# Security


def test_pages_forbid_inline_scripts(viewer):
    status, headers, body = request(viewer, "/")
    assert status == 200 and headers["content-type"] == "text/html; charset=utf-8"
    policy = headers["content-security-policy"]
    assert "script-src 'self'" in policy and "unsafe-inline" not in policy
    assert "default-src 'none'" in policy
    assert headers["x-content-type-options"] == "nosniff"
    scripts = re.findall(rb"<script[^>]*>", body)
    assert scripts == [b'<script src="/static/{}" defer>'.replace(b"{}", name) for name in (b"app.js", b"stats.js", b"compare.js")]
    # The page itself has no inline script or handler to allow.
    assert body.count(b"</script>") == len(scripts) and b" on" not in body.lower().replace(b" one", b"")
    for name in ("app.js", "stats.js", "compare.js"):
        status, _, script = request(viewer, "/static/" + name)
        assert status == 200
        text = script.decode()
        assert "innerHTML" not in text.replace("innerHTML is never", "") and "insertAdjacentHTML" not in text
        assert "eval(" not in text and "outerHTML" not in text


@pytest.mark.parametrize(
    "host, allowed",
    [
        ("127.0.0.1:{port}", True),
        ("localhost:{port}", True),
        ("LOCALHOST:{port}", True),
        ("127.0.0.1", True),
        ("evil.example:{port}", False),
        ("127.0.0.1.evil.example:{port}", False),
        ("localhost:1", False),
        ("", False),
    ],
)
def test_host_header_is_checked(viewer, host, allowed):
    status, _, _ = request(viewer, "/api/traces", host=host.format(port=viewer.port))
    assert status == (200 if allowed else 403)


@pytest.mark.parametrize(
    "options, host, allowed",
    [
        # Serving beyond this machine keeps the check: a rebinding name is refused.
        ({"allow_remote": True}, "evil.example:{port}", False),
        ({"allow_remote": True}, "127.0.0.1:{port}", True),
        ({"allow_remote": True, "allowed_hosts": ["viewer.example"]}, "viewer.example:{port}", True),
        ({"allow_remote": True, "allowed_hosts": ["viewer.example"]}, "VIEWER.example", True),
        ({"allow_remote": True, "allowed_hosts": ["viewer.example"]}, "viewer.example:1", False),
        ({"allow_remote": True, "allowed_hosts": ["viewer.example"]}, "other.viewer.example:{port}", False),
        ({"allowed_hosts": ["[::1]"]}, "[::1]:{port}", True),
    ],
)
def test_hosts_answered_are_an_allow_list(samples, options, host, allowed):
    running, thread = start(samples.db_path, **options)
    try:
        status, _, body = request(running, "/api/traces", host=host.format(port=running.port))
        assert status == (200 if allowed else 403)
        if not allowed:
            assert "--allowed-host" in json.loads(body)["error"]
    finally:
        stop(running, thread)


def test_remote_mode_keeps_source_and_editor_links_here(samples):
    running, thread = start(samples.db_path, allow_remote=True)
    try:
        number = node_id(running, samples.plugin_id, "load_user")
        # Source files and paths stay on this machine when others can connect.
        node = get_json(running, "/api/trace/{}/node/{}".format(samples.plugin_id, number))
        assert "source" not in node and "editor_url" not in node
    finally:
        stop(running, thread)


@pytest.mark.parametrize(
    "name, allowed",
    [("viewer.example", True), ("10.0.0.7", True), ("::1", True), ("http://viewer.example", False), ("viewer.example:80", False), ("a b", False), ("", False)],
)
def test_allowed_host_names_are_checked(samples, name, allowed):
    if allowed:
        running = web.make_server(samples.db_path, port=0, allowed_hosts=[name])
        running.server_close()
    else:
        with pytest.raises(web.ServeError, match="--allowed-host"):
            web.make_server(samples.db_path, port=0, allowed_hosts=[name])


@pytest.mark.parametrize(
    "site, status",
    [("cross-site", 403), ("CROSS-SITE", 403), ("same-origin", 200), ("same-site", 200), ("none", 200), (None, 200)],
)
def test_api_refuses_requests_sent_by_other_sites(viewer, samples, site, status):
    headers = [("Sec-Fetch-Site", site)] if site else []
    # Refused before the trace is even opened.
    got, _, body = request(viewer, "/api/trace/" + samples.plugin_id, headers=headers)
    assert got == status, body
    # The page itself may be linked to from anywhere.
    assert request(viewer, "/", headers=headers)[0] == 200


@pytest.mark.parametrize(
    "editor, expected",
    [
        (None, "vscode://file{path}:42"),
        ("pycharm", "pycharm://open?file={path}&line=42"),
        ("idea://open?file={path}&line={line}", "idea://open?file={path}&line=42"),
        ("none", None),
    ],
)
def test_editor_links(samples, editor, expected):
    running, thread = start(samples.db_path, editor=editor)
    try:
        number = node_id(running, samples.plugin_id, "load_user")
        node = get_json(running, "/api/trace/{}/node/{}".format(samples.plugin_id, number))
        path = os.path.join(str(samples.project), "app.py")
        assert node.get("editor_url") == (expected.format(path=path) if expected else None)
    finally:
        stop(running, thread)


@pytest.mark.parametrize("editor", ["javascript:alert({path})", "data:text/html,{path}", "vscode://file", "x://{path}{other}", "file://{path}"])
def test_editor_templates_that_are_refused(samples, editor):
    with pytest.raises(web.ServeError, match="--editor"):
        web.make_server(samples.db_path, port=0, editor=editor)


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"])
def test_only_get_is_served(viewer, method):
    status, headers, _ = request(viewer, "/api/traces", method=method)
    assert status == 405 and headers["allow"] == "GET"


@pytest.mark.parametrize(
    "path",
    [
        "/static/../server.py",
        "/static/%2e%2e/server.py",
        "/static/..%2fserver.py",
        "/static//etc/passwd",
        "/static/../../../../etc/passwd",
        "/static/",
        "/static/app.js/..",
        "/../python/mavu/web/server.py",
    ],
)
def test_static_paths_cannot_leave_the_folder(viewer, path):
    status, _, body = request(viewer, path)
    assert status == 404
    assert b"import" not in body and b"root:" not in body


def test_static_files_with_their_types(viewer):
    expected = {"/static/app.js": "text/javascript; charset=utf-8", "/static/style.css": "text/css; charset=utf-8", "/favicon.ico": "image/svg+xml"}
    for path, kind in expected.items():
        status, headers, body = request(viewer, path)
        assert status == 200 and headers["content-type"] == kind and body


def test_refuses_other_addresses_without_allow_remote(samples):
    with pytest.raises(web.ServeError, match="--allow-remote"):
        web.make_server(samples.db_path, host="0.0.0.0", port=0)


# ---------------------------------------------------------------------------
# The command


def test_serve_command(samples):
    process = subprocess.Popen(
        [sys.executable, "-m", "mavu", "serve", "--port", "0", "--db", samples.db_path],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        # A test run started in the background passes SIGINT on ignored.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        line = process.stdout.readline()
        assert line.startswith("mavu: viewing {} at http://127.0.0.1:".format(samples.db_path))
        port = int(line.rsplit(":", 1)[1].strip().rstrip("/"))

        class Running:
            pass

        running = Running()
        running.port = port
        assert [t["trace_id"] for t in get_json(running, "/api/traces")["traces"]][-1] == samples.run_id
    finally:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(TIMEOUT)
    assert process.returncode == 0


def test_serve_refuses_a_remote_address(samples):
    done = subprocess.run(
        [sys.executable, "-m", "mavu", "serve", "--host", "0.0.0.0", "--db", samples.db_path],
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )
    assert done.returncode == 2
    assert done.stderr.startswith("mavu: error: refusing to serve on 0.0.0.0") and done.stderr.count("\n") == 1


# ---------------------------------------------------------------------------
# In a browser


CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def _browser_missing():
    if CHROMIUM is None:
        return "chromium is not installed (apt-get install chromium)"
    try:
        import playwright.sync_api  # noqa: F401
    except ImportError:
        return "playwright is not installed (pip install playwright; no browser download needed)"
    return None


needs_browser = [pytest.mark.browser, pytest.mark.skipif(_browser_missing() is not None, reason=str(_browser_missing()))]


@pytest.fixture(scope="module")
def browser():
    if _browser_missing() is not None:
        pytest.skip(str(_browser_missing()))
    from playwright.sync_api import sync_playwright

    with sync_playwright() as driver:
        launched = driver.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"], timeout=TIMEOUT * 1000)
        try:
            yield launched
        finally:
            launched.close()


@pytest.fixture
def page(browser, request):
    """A fresh page; it fails the test on any script error or console error,
    and keeps a screenshot when MAVU_KEEP_SCREENSHOTS is set."""
    opened = browser.new_page(viewport={"width": 1440, "height": 1000})
    opened.set_default_timeout(TIMEOUT * 1000)
    problems = []
    opened.on("pageerror", lambda error: problems.append(str(error)))
    opened.on("console", lambda message: problems.append(message.text) if message.type == "error" else None)
    yield opened
    if os.environ.get("MAVU_KEEP_SCREENSHOTS"):
        folder = Path(__file__).parent / "artifacts"
        folder.mkdir(exist_ok=True)
        opened.screenshot(path=str(folder / "{}.png".format(request.node.name.replace("/", "_"))), full_page=True)
    opened.close()
    assert problems == []


def requests_to(page, part):
    """The API requests the page sends whose path contains ``part``, from now on."""
    seen = []
    page.on("request", lambda sent: seen.append(sent.url) if part in sent.url else None)
    return seen


def expect(locator):
    from playwright.sync_api import expect as playwright_expect

    return playwright_expect(locator)


@pytest.mark.browser
def test_viewer_in_a_browser(viewer, samples, page):
    page.goto(viewer.url)

    # The list, newest first; open the plugin trace.
    rows = page.locator("table.traces tbody tr")
    rows.first.wait_for()
    assert rows.count() == 3
    assert rows.nth(1).locator("td.id").inner_text() == samples.plugin_id
    rows.nth(1).click()

    # Clicking a row selects it and does not open it; the toggle opens it.
    main = page.locator(".row[data-node]", has_text="main").first
    main.click()
    page.locator("#details h2", has_text="main").wait_for()
    expect(main).to_have_attribute("aria-selected", "true")
    assert main.get_attribute("aria-expanded") == "false"
    assert page.locator(".row[data-node]", has_text="load_user").count() == 0
    main.locator(".toggle").click()
    page.locator(".row[data-node]", has_text="load_user").click()
    expect(page.locator(".row[data-node]", has_text="main").first).to_have_attribute("aria-expanded", "true")
    details = page.locator("#details")
    details.locator("h2", has_text="load_user").wait_for()
    details.locator("#d-locals").wait_for()
    assert details.locator('#d-args tr[data-name="user_id"] td.value').inner_text() == "7"
    note = details.locator("#d-return .kv-row", has_text="'note'")
    assert note.inner_text() == "'note': '<script>window.__pwned = 1</script><img src=x onerror=window.__pwned=2>'"
    # Text, not markup: nothing ran, no element was made from it.
    assert page.evaluate("window.__pwned") is None
    assert page.locator("#app script, #app img").count() == 0
    assert details.locator("a.editor").get_attribute("href").startswith("vscode://file/")

    # A call of another thread.
    pricer = page.locator(".row[data-thread]", has_text="pricer")
    if pricer.get_attribute("aria-expanded") == "false":
        pricer.locator(".toggle").click()
    page.locator(".row[data-node]", has_text="background").locator(".toggle").click()
    page.locator(".row[data-node]", has_text="price_of").first.click()
    details.locator("h2", has_text="price_of").wait_for()
    assert details.locator('#d-args tr[data-name="name"] td.value').inner_text() == "'apple'"

    # Search by value reveals the call in the tree.
    page.fill(".search input", "pear")
    page.locator(".results .res", has_text="Cart.add").first.click()
    page.locator(".row.selected", has_text="Cart.add").wait_for()
    details.locator("h2", has_text="Cart.add").wait_for()
    assert details.locator('#d-args tr[data-name="name"] td.value').inner_text() == "'pear'"


@pytest.mark.browser
def test_a_plugin_group_shows_its_record_not_the_enclosing_call(viewer, samples, page):
    page.goto("{}#/trace/{}".format(viewer.url, samples.plugin_id))
    page.locator(".row[data-node]").first.wait_for()
    page.locator(".tabs button", has_text="Plugin records (5)").click()
    flagged = page.locator("#plugin-view .prow", has_text="SELECT price FROM products")
    assert flagged.locator(".badge.repeat").inner_text() == "×2"
    flagged.click()
    details = page.locator("#details")
    details.locator("#d-fields").wait_for()
    # The call was revealed in the tree meanwhile; its details never replace the record's.
    page.locator(".row.selected", has_text="price_of").wait_for()
    page.wait_for_timeout(500)
    assert details.locator("h2").inner_text() == "query/sql SELECT price FROM products WHERE name = ?"
    assert details.locator("#d-fields").count() == 1 and details.locator("#d-args").count() == 0


def open_big(viewer, page):
    page.goto("{}#/trace/trc_BIG".format(viewer.url))
    page.locator(".row[data-node]", has_text="main").wait_for()


@pytest.mark.browser
def test_tree_of_a_big_trace(big_viewer, page):
    open_big(big_viewer, page)
    tree = page.locator("#tree")
    assert tree.get_attribute("role") == "tree"
    main = page.locator(".row[data-node]", has_text="main")
    main.locator(".toggle").click()
    page.locator(".row[data-node]", has_text="many").locator(".toggle").click()
    # 100,000 calls of mid fold into one row, which opens into a list that
    # only draws what is in view.
    run = page.locator(".row.run")
    assert run.locator(".fn").inner_text() == "mid" and run.locator(".badge").inner_text() == "×100,000"
    run.locator(".toggle").click()
    page.locator(".row[data-node]", has_text="mid(").first.wait_for()
    assert page.locator("#tree .row").count() < 100
    tree.evaluate("t => { t.scrollTop = t.scrollHeight; }")
    page.locator(".row[data-node]", has_text="queries").wait_for()
    last = page.locator(".row[data-node]", has_text="mid(").last
    assert last.get_attribute("aria-posinset") == "100000" and last.get_attribute("aria-setsize") == "100000"

    # The keyboard: up and down move, left goes back to the caller,
    # right opens; the details follow.
    tree.evaluate("t => { t.scrollTop = 0; }")
    page.locator(".row[data-node]", has_text="many").click()
    page.locator("#details h2", has_text="many").wait_for()
    tree.focus()
    many = page.locator(".row[data-node]", has_text="many")
    page.keyboard.press("ArrowLeft")  # many is open: it closes
    expect(many).to_have_attribute("aria-expanded", "false")
    page.keyboard.press("ArrowLeft")  # back to main
    page.locator("#details h2", has_text="main").wait_for()
    expect(page.locator(".row.focused")).to_have_attribute("aria-level", "2")
    assert page.locator(".row.focused").get_attribute("id") == tree.get_attribute("aria-activedescendant")
    page.keyboard.press("ArrowDown")
    page.keyboard.press("ArrowRight")  # opens many again
    expect(many).to_have_attribute("aria-expanded", "true")
    page.keyboard.press("ArrowDown")
    page.locator("#details h2", has_text="mid ×100,000").wait_for()


@pytest.mark.browser
@pytest.mark.parametrize("which", ["past-the-5000th-sibling", "300-deep"])
def test_reveal_any_call_in_one_request(big_viewer, page, which):
    deep = calls_named(big_viewer, "deep")
    (many,) = calls_named(big_viewer, "many")
    first = get_json(big_viewer, "/api/trace/trc_BIG/items?node={}".format(many))["items"][0]["first"]
    target = first + 87654 if which == "past-the-5000th-sibling" else deep[-1]
    open_big(big_viewer, page)
    paths = requests_to(page, "/path/")
    nodes = requests_to(page, "/node/")
    page.evaluate("location.hash = '#/trace/trc_BIG/call/{}'".format(target))
    row = page.locator(".row.selected[data-node='{}']".format(target))
    row.wait_for()
    page.locator("#details h2", has_text="mid" if which != "300-deep" else "deep").wait_for()
    assert len(paths) == 1 and len(nodes) == 1
    # In view, in the tree and in the window.
    box = row.bounding_box()
    tree_box = page.locator("#tree").bounding_box()
    assert tree_box["y"] <= box["y"] and box["y"] + box["height"] <= tree_box["y"] + tree_box["height"]
    assert 48 <= box["y"] and box["y"] + box["height"] <= 1000  # below the bar at the top
    if which == "300-deep":
        assert page.locator("#details .facts", has_text="Depth").inner_text().split("Depth")[1].split()[0] == "300"
        # Indentation stops growing: the row starts where a row 14 deep does, and says how deep it is.
        assert row.locator(".deep").inner_text() == "↳300"
        assert row.evaluate("r => parseFloat(r.style.paddingLeft)") <= 6 + 14 * 14


@pytest.mark.browser
def test_timeline_of_a_big_trace(big_viewer, page):
    open_big(big_viewer, page)
    card = page.locator(".timeline")
    lanes = page.locator(".lane")
    lanes.first.locator("canvas").wait_for()
    # Every depth can be reached: the main thread's calls go 301 deep and its lane scrolls.
    main_lane = lanes.first
    assert "301 deep" in main_lane.locator(".lane-label").inner_text()
    body = main_lane.locator(".lane-body")
    assert body.evaluate("b => b.scrollHeight > b.clientHeight + 100")
    # Every call is in the data the page draws from.
    overview = page.evaluate(
        """() => fetch('/api/trace/trc_BIG/timeline?thread=7&start=0&end=' + 1 + '&width=5000').then(r => r.json())"""
    )
    counts = {level["depth"]: sum(level["n"]) for level in overview["levels"]}
    # Depth 1: many, the first deep, queries and the sneaky one; depth 2:
    # the 100,000 mid calls and the second deep.
    assert counts[1] == 4 and counts[2] == 100001 and sorted(counts) == list(range(301))

    # Keyboard zoom and pan change the view at once.
    card.focus()
    start, end = map(float, (card.get_attribute("data-view") or "0,0").split(",")) if card.get_attribute("data-view") else (None, None)
    page.keyboard.press("+")
    zoomed = [float(x) for x in card.get_attribute("data-view").split(",")]
    page.keyboard.press("ArrowRight")
    panned = [float(x) for x in card.get_attribute("data-view").split(",")]
    assert zoomed[1] - zoomed[0] == pytest.approx(panned[1] - panned[0]) and panned[0] > zoomed[0]
    page.keyboard.press("0")
    reset = [float(x) for x in card.get_attribute("data-view").split(",")]
    assert reset[0] == 0 and reset[1] - reset[0] > zoomed[1] - zoomed[0]

    # A stretch selected with shift-drag is summed up by function.
    canvas = main_lane.locator("canvas")
    box = canvas.bounding_box()
    page.keyboard.down("Shift")
    page.mouse.move(box["x"] + 5, box["y"] + 20)
    page.mouse.down()
    page.mouse.move(box["x"] + box["width"] * 0.5, box["y"] + 20, steps=5)
    page.mouse.up()
    page.keyboard.up("Shift")
    summary = page.locator("#range-summary")
    summary.locator("table").wait_for()
    assert "mid" in summary.locator("tbody").inner_text()

    # Threads can be put in another order and hidden.
    assert [lane.get_attribute("data-thread") for lane in lanes.all()] == ["7", "8"]
    main_lane.locator("button[title='move down']").click()
    assert [lane.get_attribute("data-thread") for lane in page.locator(".lane").all()] == ["8", "7"]
    page.locator(".lane[data-thread='8'] button[title='hide this thread']").click()
    assert page.locator(".lane[data-thread='8']").is_hidden()
    page.locator(".hidden-lanes button", has_text="show T8").click()
    assert page.locator(".lane[data-thread='8']").is_visible()


@pytest.mark.browser
def test_sql_panel(big_viewer, page):
    open_big(big_viewer, page)
    page.locator(".tabs button", has_text="Plugin records").click()
    rows = page.locator(".sql-row")
    rows.first.wait_for()
    assert rows.count() == 4
    assert "4 queries" in page.locator("#sql-summary").inner_text()
    assert rows.first.locator(".sql-path").inner_text().startswith("main\n›\nqueries") or "main" in rows.first.locator(".sql-path").inner_text()
    assert rows.nth(0).locator(".badge.dup").inner_text() == "duplicated ×2"
    assert rows.nth(1).locator(".badge.similar").inner_text() == "similar ×3"
    # A badge shows its group only.
    rows.nth(0).locator(".badge.dup").click()
    assert page.locator(".sql-row").count() == 2
    page.locator("button", has_text="Show all").click()
    assert page.locator(".sql-row").count() == 4
    # Opened: the statement formatted, with its parameters in place.
    rows.nth(3).click()
    text = rows.nth(3).locator(".sql-text")
    assert [line.inner_text() for line in text.locator(".sql-line").all()] == ["UPDATE items", "SET price = 5", "WHERE id = 1"]
    assert text.locator(".param").all_inner_texts() == ["5", "1"]
    page.locator("button", has_text="Slowest first").click()
    page.locator("button", has_text="In the order they ran").wait_for()
    assert page.locator(".sql-row .sql-short").first.inner_text().startswith("UPDATE")


@pytest.mark.browser
def test_a_failed_tests_trace_says_why(tmp_path, page):
    """The reason a test failed, from its end record, heads its trace: the
    message line by line, recorded characters escaped, the traceback
    folded; a test that passed shows none."""
    path = str(tmp_path / "t.sqlite3")
    failure = {
        "exception_type": "AssertionError",
        "message": "assert 27.0 == 26.0\n +  where 27.0 = total({})".format(SNEAKY_NAME),
        "traceback": '  File "t.py", line 12, in test_discount\n    assert total() == 26.0\n',
        "when": "call",
    }
    for trace_id, ended in (("trc_FAILED", dict(outcome="failed", failure=failure)), ("trc_PASSED", dict(outcome="passed"))):
        records = [
            plugin_record("start_test", "frm_t", 1.0, test_id="t.py::test_discount"),
            frame_record("call", "frm_f", 1.1, "test_discount"),
            # The test asks its app through a test client: still a test's trace.
            plugin_record("request", "frm_f", 1.15, method="GET", path="/cart"),
            frame_record("return", "frm_f", 1.2, "test_discount"),
            plugin_record("end_test", "frm_t", 1.3, test_id="t.py::test_discount", **ended),
        ]
        db.save_trace_in_sqlite(path, trace_id, timeout=5, msgpack=stored_document(trace_id, records))
    running, thread = start(path)
    try:
        head = get_json(running, "/api/trace/trc_FAILED")
        assert [(f["test_id"], f["outcome"], f["when"], f["exception_type"], f["message"]) for f in head["failures"]] == [
            ("t.py::test_discount", "failed", "call", "AssertionError", failure["message"])
        ]
        assert get_json(running, "/api/trace/trc_PASSED")["failures"] == []
        page.goto(running.url + "#/trace/trc_FAILED")
        box = page.locator(".trace-head .failure")
        box.wait_for()
        title = page.locator(".trace-head .command")
        assert (title.locator(".source-tag").inner_text(), title.locator(".mono").inner_text()) == (
            "test", "t.py::test_discount")
        assert box.locator(".failure-type").inner_text() == "AssertionError"
        assert box.locator(".failure-message").inner_text() == "assert 27.0 == 26.0\n +  where 27.0 = total(evil\\u202egnp.exe)"
        assert not box.locator(".failure-traceback pre").is_visible()
        box.locator(".failure-traceback summary").click()
        assert box.locator(".failure-traceback pre").inner_text().startswith('  File "t.py", line 12')
        page.goto(running.url + "#/trace/trc_PASSED")
        page.locator(".row[data-node]").first.wait_for()
        assert page.locator(".failure").count() == 0
    finally:
        stop(running, thread)


@pytest.mark.browser
def test_recorded_text_is_shown_with_control_characters_escaped(big_viewer, page):
    open_big(big_viewer, page)
    page.locator(".row[data-node]", has_text="main").locator(".toggle").click()
    sneaky = page.locator(".row[data-node]", has_text="evil")
    sneaky.click()
    page.locator("#details #d-args, #details .facts").first.wait_for()
    shown_name = "evil\\u202egnp.exe"
    assert sneaky.locator(".fn").inner_text() == shown_name
    assert page.locator("#details h2").inner_text() == shown_name
    sneaky.locator(".toggle").click()
    log = page.locator(".row.plugin", has_text="WARNING")
    assert log.inner_text().endswith("line\\u001bone\\u2066two")
    # A key, in the record's fields.
    log.click()
    page.locator("#d-fields td.name", has_text="user").wait_for()
    assert "user\\u202edi" in page.locator("#d-fields").inner_text()
    body = page.evaluate("document.body.innerText")
    assert SNEAKY_NAME not in body and SNEAKY_VALUE not in body and SNEAKY_KEY not in body
    assert not any(ch in body for ch in "\u202e\u2066\x1b")


@pytest.mark.browser
def test_list_shows_requests_and_tests_and_pages(crowded, page):
    running, thread = start(crowded)
    try:
        page.goto(running.url)
        rows = page.locator("table.traces tbody tr")
        rows.first.wait_for()
        assert page.locator("#trace-count").inner_text() == "520 traces"
        assert rows.count() == 100
        test_row = page.locator("tr[data-trace='trc_C0519']")
        assert test_row.locator(".what .source-tag").inner_text() == "test" and test_row.locator(".what .mono").inner_text() == "tests/test_519.py::test_it"
        assert test_row.locator(".result").inner_text() == "passed"
        page.locator(".pager button", has_text="Older").click()
        page.locator("tr[data-trace='trc_C0419']").wait_for()
        for _ in range(4):
            page.locator(".pager button", has_text="Older").click()
        page.locator("tr[data-trace='trc_C0019']").wait_for()
        assert page.locator(".pager .pages").inner_text() == "501–520 of 520"
        request_row = page.locator("tr[data-trace='trc_C0010']")
        assert (request_row.locator(".what .method").inner_text(), request_row.locator(".what .mono").inner_text()) == ("GET", "/api/10")
        assert request_row.locator(".result").inner_text() == "500"
        page.select_option("select[data-filter='status']", "5xx")
        page.locator("#trace-count", has_text="30 traces match").wait_for()
        assert "status=5xx" in page.url
        page.select_option("select[data-filter='status']", "4xx")
        page.fill("input[data-filter='path']", "/admin/")
        wanted = expected_ids(lambda n: is_request(n) and status_of(n) == 404 and n % 2 == 1)
        page.locator("#trace-count", has_text="{} traces match".format(len(wanted))).wait_for()
        assert [row.get_attribute("data-trace") for row in rows.all()] == wanted
        assert all(row.locator(".what .mono").inner_text().startswith("/admin/") for row in rows.all())
        page.locator("#clear-filters").click()
        page.locator("#trace-count", has_text="520 traces").wait_for()
        assert page.locator("select[data-filter='status']").input_value() == ""
        # Back in the history: the list and its controls follow the address.
        page.go_back()
        page.locator("#trace-count", has_text="{} traces match".format(len(wanted))).wait_for()
        assert page.locator("select[data-filter='status']").input_value() == "4xx"
        assert page.locator("input[data-filter='path']").input_value() == "/admin/"
    finally:
        stop(running, thread)


@pytest.mark.browser
@pytest.mark.parametrize("width", [1280, 1440])
def test_pages_fit_the_window(viewer, crowded, samples, page, width):
    page.set_viewport_size({"width": width, "height": 900})
    running, thread = start(crowded)
    try:
        page.goto(running.url)
        page.locator("table.traces tbody tr").first.wait_for()
        card = page.locator(".list-card").bounding_box()
        table = page.locator("table.traces").bounding_box()
        assert table["width"] <= card["width"] and card["x"] + card["width"] <= width
        # No header is cut short.
        assert page.evaluate("[...document.querySelectorAll('table.traces th')].every(th => th.scrollWidth <= th.clientWidth)")
    finally:
        stop(running, thread)
    page.goto("{}#/trace/{}".format(viewer.url, samples.plugin_id))
    page.locator(".row[data-node]").first.wait_for()
    assert page.evaluate("document.documentElement.scrollWidth") <= width


@pytest.mark.browser
@pytest.mark.skipif(_browser_missing() is not None, reason=str(_browser_missing()))
def test_functions_flame_graph_and_comparison_in_a_browser(viewer, samples, tmp_path, browser):
    from analysis_samples import Call, store

    # Two runs of one test for the comparison: the second raises where the
    # first returned, so the two sides show different outcomes.
    path = str(tmp_path / "runs.sqlite3")
    test = {"nodeid": "tests/test_shop.py::test_price"}
    store(path, "trc_01CCCCCCCCCCCCCCCCCCCCCCC1", [Call("main", 0.0, 9.0, Call("price", 1.0, 2.0, args={"name": "pear"}, ret=4))], metadata=test)
    store(path, "trc_01CCCCCCCCCCCCCCCCCCCCCCC2", [Call("main", 0.0, 9.0, Call("price", 1.0, None, args={"name": "<b>pear</b>"}))], metadata=test)
    runs, runs_thread = start(path)
    problems = []
    page = browser.new_page(viewport={"width": 1280, "height": 900})
    try:
        page.set_default_timeout(TIMEOUT * 1000)
        page.on("pageerror", lambda error: problems.append(str(error)))
        page.on("console", lambda message: problems.append(message.text) if message.type == "error" else None)
        page.goto(viewer.url + "#/trace/" + samples.plugin_id)

        # The table, sorted by self time; a click on a heading sorts by it.
        page.locator(".tabs button", has_text="Functions").click()
        rows = page.locator("tr.fn-row")
        rows.first.wait_for()
        calls = get_json(viewer, "/api/trace/{}/stats".format(samples.plugin_id))["functions"]
        assert rows.count() == len(calls)
        assert rows.first.get_attribute("data-function") == calls[0]["function"]
        page.locator("table.functions th", has_text="Calls").click()
        most = max(calls, key=lambda row: row["calls"])["calls"]
        assert rows.first.locator("td").nth(1).inner_text() == str(most)
        page.locator("table.functions th", has_text="Function").click()
        names = [rows.nth(i).get_attribute("data-function") for i in range(rows.count())]
        assert names == sorted(names) and names != [row["function"] for row in calls]

        # A row lists its calls; a call opens in the tree and details.
        page.locator("tr.fn-row[data-function='price_of']").click()
        lines = page.locator(".fn-detail .call-line")
        lines.first.wait_for()
        assert lines.count() == 2
        assert page.locator(".fn-detail .edges", has_text="Called by").locator(".fn").inner_text() == "background"
        lines.filter(has_text="pear").click()
        details = page.locator("#details")
        details.locator("h2", has_text="price_of").wait_for()
        assert details.locator('#d-args tr[data-name="name"] td.value').inner_text() == "'pear'"
        assert page.locator(".row.selected", has_text="price_of").is_visible()

        # The flame graph: a block lists the calls behind it.
        page.locator(".tabs button", has_text="Flame graph").click()
        canvas = page.locator("canvas.flame")
        canvas.wait_for()
        page.wait_for_function("document.querySelector('canvas.flame').clientHeight > 40")
        box = canvas.bounding_box()
        # Row 0 is the threads, row 1 the top-level calls: <module>... the main thread's first block.
        page.mouse.click(box["x"] + 5, box["y"] + 18 + 9)
        listed = page.locator(".flame-calls .call-line")
        listed.first.wait_for()
        first_name = listed.first.locator(".fn").inner_text()
        assert page.locator(".flame-calls h4").text_content().startswith(first_name + " · 1 call on this path")
        page.locator(".tabs.small button", has_text="Time order").click()
        assert page.locator(".tabs.small button.on").inner_text() == "Time order"
        listed.first.click()
        details.locator("h2", has_text=first_name).wait_for()

        # The comparison with the previous run of the same test. Its
        # script arrives late here: the page must wait for it before
        # laying out the trace's tabs.
        def late(route):
            time.sleep(0.5)
            route.continue_()

        page.route("**/static/compare.js", late)
        page.goto(runs.url + "#/trace/trc_01CCCCCCCCCCCCCCCCCCCCCCC2")
        page.locator(".tabs button", has_text="Compare").click(timeout=5000)
        first = page.locator(".cmp-first")
        first.wait_for()
        assert first.locator("h3").inner_text().startswith("First difference: other arguments to price")
        assert page.locator(".cmp-changed").inner_text() == "differs in: name"
        sides = page.locator(".cmp-side")
        assert "price(name='pear')" in sides.nth(0).inner_text()
        assert "price(name='<b>pear</b>')" in sides.nth(1).inner_text()
        assert page.locator(".cmp-side b").count() == 0  # text, not markup
        # B is this trace: its call opens here.
        sides.nth(1).locator(".cmp-call a").click()
        details.locator("h2", has_text="price").wait_for()
        # A is the previous run: its link leads to that trace.
        assert sides.nth(0).locator(".cmp-call a").get_attribute("href").startswith("#/trace/trc_01CCCCCCCCCCCCCCCCCCCCCCC1/call/")
        shot = tmp_path / "compare.png"
        page.locator(".tabs button", has_text="Compare").click()
        page.screenshot(path=str(shot), full_page=True)
        if os.environ.get("MAVU_KEEP_SCREENSHOTS"):
            keep = Path(__file__).parent / "artifacts" / "compare.png"
            keep.parent.mkdir(exist_ok=True)
            shutil.copy(shot, keep)
    finally:
        page.close()
        stop(runs, runs_thread)
    assert problems == []
