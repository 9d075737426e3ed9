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
from viewer_samples import decoded_records, frame_calls, shown_name, record_partial, record_samples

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


def request(viewer, path, method="GET", host=None):
    """(status, headers, body bytes); ``host`` overrides the Host header."""
    connection = http.client.HTTPConnection("127.0.0.1", viewer.port, timeout=TIMEOUT)
    try:
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        connection.putheader("Host", host if host is not None else "127.0.0.1:{}".format(viewer.port))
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
    shop = listed["traces"][1]
    calls = len(frame_calls(decoded_records(samples.db_path, samples.plugin_id)))
    assert (shop["source"], shop["calls"], shop["plugin_records"], shop["threads"]) == ("shop", calls, 5, 2)


def test_trace_list_follows_new_traces(samples, tmp_path):
    path = str(tmp_path / "growing.sqlite3")
    running, thread = start(path)
    try:
        first = get_json(running, "/api/traces")
        assert first["missing"] is True and first["traces"] == []
        shutil.copy(samples.db_path, path)
        second = get_json(running, "/api/traces")
        assert len(second["traces"]) == 3 and second["version"] != first["version"]
        record_partial(path, "trc_LATER")
        third = get_json(running, "/api/traces")
        assert third["traces"][0]["trace_id"] == "trc_LATER" and third["version"] != second["version"]
        db.delete_traces(path, ["trc_LATER"])
        assert [t["trace_id"] for t in get_json(running, "/api/traces")["traces"]] == [t["trace_id"] for t in second["traces"]]
    finally:
        stop(running, thread)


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
    assert [step["id"] for step in node["ancestors"]] == [main, number]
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
    paged = get_json(viewer, "/api/trace/{}/search?q=a&limit=2".format(samples.plugin_id))
    assert len(paged["hits"]) == 2 and paged["next"] is not None
    rest = get_json(viewer, "/api/trace/{}/search?q=a&after={}".format(samples.plugin_id, paged["next"]))
    assert not {hit["id"] for hit in rest["hits"]} & {hit["id"] for hit in paged["hits"]}


def test_timeline_leaves_out_what_a_pixel_cannot_show(viewer, samples):
    head = get_json(viewer, "/api/trace/" + samples.plugin_id)
    main = head["threads"][0]
    url = "/api/trace/{}/timeline?thread={}&start=0&end={}&width={}"
    wide = get_json(viewer, url.format(samples.plugin_id, main["key"], head["duration"], 100000))
    narrow = get_json(viewer, url.format(samples.plugin_id, main["key"], head["duration"], 3))
    # The server draws at most 20,000 pixels: every call at least one such
    # pixel wide is there (how many that is depends on the machine's speed).
    pixel = head["duration"] / 20000
    assert 1 <= len(wide["spans"]) <= main["calls"]
    assert all(span["end"] - span["start"] >= pixel for span in wide["spans"])
    assert 1 <= len(narrow["spans"]) < len(wide["spans"])
    assert narrow["spans"][0]["name"] == "main"
    spans = {span["id"]: span for span in wide["spans"]}
    for span in wide["spans"]:
        assert span["start"] <= span["end"]
    assert {p["type"] for p in wide["plugins"]} == {"query", "log"}
    assert len(spans) == len(wide["spans"])


def test_plugin_records_endpoint(viewer, samples):
    head = get_json(viewer, "/api/trace/" + samples.plugin_id)
    (group,) = [g for g in head["plugin_groups"] if g["count"] == 2]
    plugins = get_json(viewer, "/api/trace/{}/plugins?ids={}".format(samples.plugin_id, ",".join(map(str, group["ids"]))))["plugins"]
    assert [p["fields"]["sql"] for p in plugins] == ["SELECT price FROM products WHERE name = ?"] * 2
    assert [p["repeats"] for p in plugins] == [2, 2]
    assert [p["node_name"] for p in plugins] == ["price_of", "price_of"]


@pytest.mark.parametrize(
    "path, status",
    [
        ("/api/trace/trc_NOPE", 404),
        ("/api/trace/{plugin}/node/99999", 404),
        ("/api/trace/{plugin}/node/abc", 400),
        ("/api/trace/{plugin}/items?thread=nope", 404),
        ("/api/trace/{plugin}/search?q=", 400),
        ("/api/trace/{plugin}/timeline?thread=1&start=nan", 400),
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


def test_remote_mode_skips_the_host_check_and_source(samples):
    running, thread = start(samples.db_path, allow_remote=True)
    try:
        status, _, _ = request(running, "/api/traces", host="viewer.example:80")
        assert status == 200
        number = node_id(running, samples.plugin_id, "load_user")
        # Source files stay on this machine when others can connect.
        assert "source" not in get_json(running, "/api/trace/{}/node/{}".format(samples.plugin_id, number))
    finally:
        stop(running, thread)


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


@pytest.mark.browser
@pytest.mark.skipif(_browser_missing() is not None, reason=str(_browser_missing()))
def test_viewer_in_a_browser(viewer, samples, tmp_path):
    from playwright.sync_api import sync_playwright

    problems = []
    with sync_playwright() as driver:
        browser = driver.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"], timeout=TIMEOUT * 1000)
        try:
            page = browser.new_page(viewport={"width": 1440, "height": 1000})
            page.set_default_timeout(TIMEOUT * 1000)
            page.on("pageerror", lambda error: problems.append(str(error)))
            page.on("console", lambda message: problems.append(message.text) if message.type == "error" else None)
            page.goto(viewer.url)

            # The list, newest first; open the plugin trace.
            rows = page.locator("table.traces tbody tr")
            rows.first.wait_for()
            assert rows.count() == 3
            assert rows.nth(1).locator("td.id").inner_text() == samples.plugin_id
            rows.nth(1).click()

            # Expand main(), select load_user: its values show in the details.
            page.locator(".row[data-node]", has_text="main").first.click()
            page.locator(".row[data-node]", has_text="load_user").click()
            details = page.locator("#details")
            details.locator("h2", has_text="load_user").wait_for()
            details.locator("#d-locals").wait_for()
            assert details.locator("h2").inner_text() == "load_user"
            assert details.locator('#d-args tr[data-name="user_id"] td.value').inner_text() == "7"
            note = details.locator("#d-return .kv-row", has_text="'note'")
            assert note.inner_text() == "'note': '<script>window.__pwned = 1</script><img src=x onerror=window.__pwned=2>'"
            # Text, not markup: nothing ran, no element was made from it.
            assert page.evaluate("window.__pwned") is None
            assert page.locator("#app script, #app img").count() == 0

            # A call of another thread, opened from the timeline's data.
            page.locator(".row[data-node]", has_text="background").click()
            page.locator(".row[data-node]", has_text="price_of").first.click()
            details.locator("h2", has_text="price_of").wait_for()
            assert details.locator('#d-args tr[data-name="name"] td.value').inner_text() == "'apple'"

            # Search by value reveals the call in the tree.
            page.fill(".search input", "pear")
            page.locator(".results .res", has_text="Cart.add").first.click()
            page.locator(".row.selected", has_text="Cart.add").wait_for()
            details.locator("h2", has_text="Cart.add").wait_for()
            assert details.locator('#d-args tr[data-name="name"] td.value').inner_text() == "'pear'"

            # Repeated queries are flagged in the plugin view.
            page.locator(".tabs button", has_text="Plugin records (5)").click()
            flagged = page.locator("#plugin-view .prow", has_text="SELECT price FROM products")
            assert flagged.locator(".badge.repeat").inner_text() == "×2"

            page.locator(".tabs button", has_text="Calls").click()
            page.locator(".row[data-node]", has_text="load_user").click()
            details.locator("h2", has_text="load_user").wait_for()
            details.locator("#d-locals").wait_for()
            shot = tmp_path / "viewer.png"
            page.screenshot(path=str(shot), full_page=True)
            assert shot.stat().st_size > 10000
            if os.environ.get("MAVU_KEEP_SCREENSHOTS"):
                keep = Path(__file__).parent / "artifacts" / "viewer.png"
                keep.parent.mkdir(exist_ok=True)
                shutil.copy(shot, keep)
        finally:
            browser.close()
    assert problems == []


@pytest.mark.browser
@pytest.mark.skipif(_browser_missing() is not None, reason=str(_browser_missing()))
def test_functions_flame_graph_and_comparison_in_a_browser(viewer, samples, tmp_path):
    from playwright.sync_api import sync_playwright

    from analysis_samples import Call, store

    # Two runs of one test for the comparison: the second raises where the
    # first returned, so the two sides show different outcomes.
    path = str(tmp_path / "runs.sqlite3")
    test = {"nodeid": "tests/test_shop.py::test_price"}
    store(path, "trc_01CCCCCCCCCCCCCCCCCCCCCCC1", [Call("main", 0.0, 9.0, Call("price", 1.0, 2.0, args={"name": "pear"}, ret=4))], metadata=test)
    store(path, "trc_01CCCCCCCCCCCCCCCCCCCCCCC2", [Call("main", 0.0, 9.0, Call("price", 1.0, None, args={"name": "<b>pear</b>"}))], metadata=test)
    runs, runs_thread = start(path)
    problems = []
    try:
        with sync_playwright() as driver:
            browser = driver.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"], timeout=TIMEOUT * 1000)
            try:
                page = browser.new_page(viewport={"width": 1280, "height": 900})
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
                browser.close()
    finally:
        stop(runs, runs_thread)
    assert problems == []
