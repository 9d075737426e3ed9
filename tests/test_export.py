"""``mavu traces export``: each format parsed back and checked against the
stored records: every call present once, calls matched with returns,
nesting as recorded."""

from __future__ import annotations

import base64
import io
import json
import math
import subprocess
import sys
from collections import defaultdict

import pytest

from mavu import db, export, serialize
from mavu.render import to_json
from viewer_samples import decoded_records, frame_calls, shown_name, record_partial, record_samples


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    found = record_samples(tmp_path_factory.mktemp("shop"))
    record_partial(found.db_path)
    return found


def exported(samples, trace_id, fmt, **options):
    out = io.StringIO()
    documents = db.load_trace(samples.db_path, trace_id)
    export.write(documents, fmt, out, source_roots=[str(samples.project)], **options)
    return json.loads(out.getvalue())


def call_tree_facts(samples, trace_id):
    """From the raw records: call records by frame id, their returns, and
    each call's parent frame id (its call site)."""
    records = decoded_records(samples.db_path, trace_id)
    calls = frame_calls(records)
    returns = {r["frame_id"]: r for _, r in records if r.get("type") == "frame" and r["event"] == "return"}
    parents = {
        frame_id: (call["user_code_call_site"] or {}).get("call_frame_id") for frame_id, call in calls.items()
    }
    return records, calls, returns, parents


# ---------------------------------------------------------------------------
# Chrome trace events (Perfetto, chrome://tracing)


@pytest.mark.parametrize("fmt", ["perfetto", "chrome"])
def test_chrome_events_hold_every_call_nested(samples, fmt):
    records, calls, returns, parents = call_tree_facts(samples, samples.plugin_id)
    data = exported(samples, samples.plugin_id, fmt)
    events = data["traceEvents"]
    assert data["otherData"]["trace_id"] == samples.plugin_id
    slices = [e for e in events if e["ph"] == "X" and e["cat"] == "call"]
    by_frame = {e["args"]["frame_id"]: e for e in slices}
    assert len(slices) == len(by_frame) == len(calls)
    assert set(by_frame) == set(calls)
    origin = min(r["timestamp"] for _, r in records)
    for frame_id, event in by_frame.items():
        call = calls[frame_id]
        assert event["name"] == shown_name(call)
        assert event["tid"] == call["thread_native_id"]
        assert event["args"]["location"] == call["path"]
        assert event["ts"] == pytest.approx((call["timestamp"] - origin) * 1e6, abs=0.01)
        assert event["dur"] == pytest.approx((returns[frame_id]["timestamp"] - call["timestamp"]) * 1e6, abs=0.01)
        parent = parents[frame_id]
        if parent is not None:
            outer = by_frame[parent]
            assert outer["tid"] == event["tid"]
            assert outer["ts"] <= event["ts"] and event["ts"] + event["dur"] <= outer["ts"] + outer["dur"] + 1e-6
    # Names of the thread tracks.
    names = {e["tid"]: e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
    assert sorted(names.values()) == ["MainThread", "pricer"]
    assert {e["tid"] for e in slices} == set(names)


def test_chrome_event_args_hold_values(samples):
    events = exported(samples, samples.plugin_id, "chrome")["traceEvents"]
    (load,) = [e for e in events if e.get("name") == "load_user"]
    assert load["args"]["arguments"] == {"user_id": "7"}
    assert load["args"]["return"].startswith("{'id': 7, 'name': 'ada', 'note': '<script>")
    assert load["args"]["locals"]["rows"] == "[['row', 7]]"
    assert load["args"]["status"] == "returned"
    (refuse,) = [e for e in events if e.get("name") == "refuse"]
    assert refuse["args"]["status"] == "raised"
    adds = [e for e in events if e.get("name") == "Cart.add"]
    assert [e["args"]["arguments"]["name"] for e in adds] == ["'apple'", "'pear'"]


def test_chrome_plugin_records_are_slices_and_instants(samples):
    records, calls, _, _ = call_tree_facts(samples, samples.plugin_id)
    events = exported(samples, samples.plugin_id, "chrome")["traceEvents"]
    plugin_events = [e for e in events if e.get("cat", "").startswith("plugin")]
    queries = [e for e in plugin_events if e["args"]["plugin_type"] == "query"]
    logs = [e for e in plugin_events if e["args"]["plugin_type"] == "log"]
    # A query's call and return records make one slice.
    assert [e["ph"] for e in queries] == ["X", "X", "X"]
    assert sorted(e["args"]["sql"] for e in queries) == sorted(
        ["'SELECT * FROM users WHERE id = ?'"] + ["'SELECT price FROM products WHERE name = ?'"] * 2
    )
    assert [(e["ph"], e["s"]) for e in logs] == [("i", "t"), ("i", "t")]
    assert [e["args"]["message"] for e in logs] == ["'checkout failed: empty cart'", "'total 12'"]
    # Each plugin record sits inside the call it happened in.
    slices = {e["args"]["frame_id"]: e for e in events if e.get("cat") == "call"}
    # The first record of each plugin event: its call site is the call the
    # event began in.
    plugin_records = {}
    for _, record in records:
        if record.get("type") not in (None, "frame"):
            plugin_records.setdefault(record["frame_id"], record)
    for event in plugin_events:
        record = plugin_records[event["args"]["frame_id"]]
        owner = slices[record["user_code_call_site"]["call_frame_id"]]
        end = event["ts"] + event.get("dur", 0)
        assert owner["ts"] <= event["ts"] and end <= owner["ts"] + owner["dur"] + 1e-6


def test_chrome_calls_without_a_return_or_a_call(samples):
    data = exported(samples, "trc_PARTIAL", "chrome")
    slices = {e["name"]: e for e in data["traceEvents"] if e.get("cat") == "call"}
    started = slices["viewer_samples._started_inside"]
    leaf = slices["viewer_samples._leaf"]
    assert started["args"]["status"] == "entered-before"
    assert started["ts"] <= leaf["ts"] and leaf["ts"] + leaf["dur"] <= started["ts"] + started["dur"] + 1e-6
    running = slices["viewer_samples._still_running"]
    inner = slices["viewer_samples._save_midway"]
    assert running["args"]["status"] == inner["args"]["status"] == "unfinished"
    # Open calls last to the thread's last record.
    last = max(e["ts"] + e.get("dur", 0) for e in slices.values())
    assert running["ts"] + running["dur"] == pytest.approx(last, abs=0.01)
    assert running["ts"] <= inner["ts"]


# ---------------------------------------------------------------------------
# speedscope


def test_speedscope_profiles_open_and_close_every_call(samples):
    records, calls, returns, parents = call_tree_facts(samples, samples.plugin_id)
    data = exported(samples, samples.plugin_id, "speedscope")
    assert data["$schema"] == export.SPEEDSCOPE_SCHEMA
    frames = data["shared"]["frames"]
    per_thread = defaultdict(list)
    for thread, record in records:
        if record.get("type") == "frame" and record["event"] == "call":
            per_thread[record["thread"]].append(record)
    assert sorted(p["name"].split(" (")[0] for p in data["profiles"]) == sorted(per_thread)
    for profile in data["profiles"]:
        assert profile["type"] == "evented" and profile["unit"] == "microseconds"
        thread_calls = per_thread[profile["name"].split(" (")[0]]
        stack = []
        opened = []
        last_at = profile["startValue"]
        for event in profile["events"]:
            assert event["at"] >= last_at
            last_at = event["at"]
            if event["type"] == "O":
                stack.append(event["frame"])
                opened.append(frames[event["frame"]]["name"])
            else:
                assert stack.pop() == event["frame"]
        assert stack == [] and last_at <= profile["endValue"] + 1e-6
        # Opened in call order, one per call.
        ordered = sorted(thread_calls, key=lambda r: r["timestamp"])
        assert opened == [shown_name(r) for r in ordered]


def test_speedscope_frames_carry_file_and_line(samples):
    data = exported(samples, samples.run_id, "speedscope")
    frames = {f["name"]: f for f in data["shared"]["frames"]}
    assert frames["load_user"] == {"name": "load_user", "file": "app.py", "line": 39}
    assert frames["<module>"]["file"] == "app.py"


# ---------------------------------------------------------------------------
# The decoded document


def test_json_is_the_decoded_document(samples):
    (document,) = db.load_trace(samples.db_path, samples.run_id)
    expected = to_json(serialize.loads(document), lossless=True)
    assert exported(samples, samples.run_id, "json") == expected


def test_json_merges_saves_and_keeps_bytes_and_nan(tmp_path):
    import msgspec

    path = str(tmp_path / "values.sqlite3")
    record = {
        "path": "x.py:1",
        "co_name": "f",
        "qualname": "f",
        "event": "call",
        "frame_id": "frm_1",
        "arg": None,
        "locals": {"data": b"\x00\xff", "ratio": math.nan, "big": math.inf},
        "thread": "T",
        "thread_native_id": 5,
        "timestamp": 1.5,
        "type": "frame",
        "user_code_call_site": None,
    }

    def document(records):
        return msgspec.msgpack.encode(
            {
                "command_line_args": ["x.py"],
                "current_commit_sha": None,
                "frames": {5: records},
                "frames_of_interest": [],
                "main_thread_id": 1,
                "meta": {"version": "0", "source": "tests", "use_frame_boundaries": True},
                "timestamp": 1.0,
                "trace_id": "trc_VALUES",
            }
        )

    returned = dict(record, event="return", arg=b"ok", locals={}, timestamp=2.0)
    db.save_trace_in_sqlite(path, "trc_VALUES", timeout=5, msgpack=document([record]))
    db.save_trace_in_sqlite(path, "trc_VALUES", timeout=5, msgpack=document([returned]))
    out = io.StringIO()
    export.write(db.load_trace(path, "trc_VALUES"), "json", out)
    data = json.loads(out.getvalue())
    assert data["saves"] == 2
    thread = data["frames"]["5"]
    assert [r["event"] for r in thread] == ["call", "return"]
    assert thread[0]["locals"] == {
        "data": {"$mavu": "bin", "base64": "AP8="},
        "ratio": {"$mavu": "float", "repr": "nan"},
        "big": {"$mavu": "float", "repr": "inf"},
    }
    assert thread[1]["arg"] == {"$mavu": "bin", "base64": "b2s="}
    # The Chrome export of the same trace is valid JSON too.
    out = io.StringIO()
    export.write(db.load_trace(path, "trc_VALUES"), "chrome", out)
    (call,) = [e for e in json.loads(out.getvalue())["traceEvents"] if e.get("cat") == "call"]
    assert call["args"]["arguments"] == {"data": "b'\\x00\\xff'", "ratio": "nan", "big": "inf"}
    assert call["dur"] == 500000.0


# ---------------------------------------------------------------------------
# Streaming and progress


class CountingStream:
    """Records the size of every write."""

    def __init__(self):
        self.sizes = []
        self.parts = []

    def write(self, text):
        self.sizes.append(len(text))
        self.parts.append(text)

    def text(self):
        return "".join(self.parts)


@pytest.fixture(scope="module")
def large_trace(tmp_path_factory):
    """A trace of 3000 calls, recorded by the native core."""
    from mavu import _mavu
    from viewer_samples import _Profiler

    path = str(tmp_path_factory.mktemp("large") / "large.sqlite3")
    profiler = _Profiler(path, "trc_LARGE")

    def leaf(number):
        return {"number": number, "text": "x" * 50}

    def work():
        for number in range(3000):
            leaf(number)

    _mavu.register_profiler(profiler)
    try:
        work()
    finally:
        _mavu.register_noop_profiler()
        sys.setprofile(None)
    profiler.native_profiler.save_request_in_db()
    return db.load_trace(path, "trc_LARGE")


@pytest.mark.parametrize("fmt", ["chrome", "speedscope", "otlp", "json"])
def test_exports_are_written_piece_by_piece(large_trace, fmt):
    out = CountingStream()
    export.write(large_trace, fmt, out)
    total = sum(out.sizes)
    assert len(out.sizes) > 3000
    assert max(out.sizes) < total / 100
    json.loads(out.text())


def test_progress_shows_on_a_terminal_only(large_trace):
    class Terminal(CountingStream):
        def __init__(self, tty):
            super().__init__()
            self.tty = tty

        def isatty(self):
            return self.tty

        def flush(self):
            pass

    for tty in (True, False):
        stream = Terminal(tty)
        progress = export.Progress(stream, delay=0.0)
        export.write(large_trace, "chrome", CountingStream(), progress=progress)
        shown = stream.text()
        if tty:
            assert "exporting: " in shown and "/3001 events" in shown
            assert shown.endswith("\r\x1b[K")  # the counter is wiped at the end
        else:
            assert shown == ""


def test_export_command_writes_a_file(samples, tmp_path):
    target = tmp_path / "trace.json"
    done = subprocess.run(
        [sys.executable, "-m", "mavu", "traces", "export", samples.run_id[:-3], "--format", "speedscope", "-o", str(target), "--db", samples.db_path],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == "mavu: wrote {} (speedscope) to {}\n".format(samples.run_id, target)
    assert json.loads(target.read_text())["name"] == samples.run_id
    # To standard output when no file is named; no progress off a terminal.
    done = subprocess.run(
        [sys.executable, "-m", "mavu", "traces", "export", "last", "--db", samples.db_path],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0 and done.stderr == ""
    assert json.loads(done.stdout)["otherData"]["trace_id"] == "trc_PARTIAL"


# ---------------------------------------------------------------------------
# OpenTelemetry (OTLP/JSON)


def otlp_request(text):
    """The export parsed by OpenTelemetry's message definitions. OTLP/JSON
    writes trace and span ids in hex where protobuf's JSON form has base64:
    turned back before parsing, as a collector does."""
    trace_pb2 = pytest.importorskip("opentelemetry.proto.collector.trace.v1.trace_service_pb2")
    from google.protobuf import json_format

    data = json.loads(text)
    for resource_spans in data["resourceSpans"]:
        for scope_spans in resource_spans["scopeSpans"]:
            for span in scope_spans["spans"]:
                for key in ("traceId", "spanId", "parentSpanId"):
                    if key in span:
                        span[key] = base64.b64encode(bytes.fromhex(span[key])).decode()
    return json_format.ParseDict(data, trace_pb2.ExportTraceServiceRequest())


def attributes(span):
    return {a.key: getattr(a.value, a.value.WhichOneof("value")) for a in span.attributes}


@pytest.mark.parametrize("which", ["run_id", "plugin_id"])
def test_otlp_spans_are_the_calls_nested_as_recorded(samples, which):
    trace_id = getattr(samples, which)
    out = io.StringIO()
    documents = db.load_trace(samples.db_path, trace_id)
    export.write(documents, "otlp", out, source_roots=[str(samples.project)], title="shop run")
    request = otlp_request(out.getvalue())
    (spans,) = [scope.spans for resource in request.resource_spans for scope in resource.scope_spans]
    _, calls, returns, parents = call_tree_facts(samples, trace_id)
    by_id = {span.span_id: span for span in spans}
    assert len(by_id) == len(spans) == len(calls) + 1
    (root,) = [span for span in spans if not span.parent_span_id]
    assert root.name == "shop run"
    assert {span.trace_id for span in spans} == {root.trace_id}
    # The trace id is the mavu trace id's own 128 bits.
    ulid = trace_id.split("_", 1)[1]
    assert int.from_bytes(root.trace_id, "big") == int("".join("{:05b}".format("0123456789ABCDEFGHJKMNPQRSTVWXYZ".index(c)) for c in ulid), 2)
    frame_span = {attributes(span).get("mavu.frame_id"): span for span in spans if span is not root}
    assert set(frame_span) == set(calls)
    for frame_id, span in frame_span.items():
        parent = parents[frame_id]
        expected_parent = frame_span[parent].span_id if parent in frame_span else root.span_id
        assert span.parent_span_id == expected_parent, shown_name(calls[frame_id])
        assert root.start_time_unix_nano <= span.start_time_unix_nano <= span.end_time_unix_nano <= root.end_time_unix_nano
        facts = attributes(span)
        assert facts["code.function"] == calls[frame_id]["co_name"]
        assert facts["code.filepath"] + ":" + str(facts["code.lineno"]) == calls[frame_id]["path"]
    # Arguments, return values and raised exceptions, as the viewer shows them.
    by_name = {span.name: span for span in frame_span.values()}
    assert attributes(by_name["load_user"])["mavu.arg.user_id"] == 7
    assert attributes(by_name["price_of"])["mavu.arg.name"] in ("apple", "pear")
    assert attributes(by_name["price_of"])["mavu.return"] in (3, 4)
    refuse = [span for span in frame_span.values() if span.name == "refuse"]
    assert refuse and all(span.status.code == 2 for span in refuse)
    assert refuse[0].status.message == "ValueError: empty cart"
    (exception,) = [event for event in refuse[0].events if event.name == "exception"]
    assert attributes(exception) == {"exception.type": "ValueError", "exception.message": "ValueError: empty cart"}
    # The exception left checkout() too; the second checkout() returned.
    failed = {span.name for span in frame_span.values() if span.status.code == 2}
    assert failed == {"refuse", "checkout"}
    assert sorted(span.status.code for span in frame_span.values() if span.name == "checkout") == [0, 2]


def test_otlp_plugin_records_are_events_of_their_call(samples):
    out = io.StringIO()
    export.write(db.load_trace(samples.db_path, samples.plugin_id), "otlp", out)
    request = otlp_request(out.getvalue())
    spans = [span for resource in request.resource_spans for scope in resource.scope_spans for span in scope.spans]
    queries = [
        (span.name, attributes(event)) for span in spans for event in span.events if attributes(event).get("mavu.plugin") == "query"
    ]
    assert {name for name, _ in queries} == {"load_user", "price_of"}
    assert {facts["mavu.sql"] for _, facts in queries} >= {"SELECT * FROM users WHERE id = ?"}
    logs = [attributes(event) for span in spans for event in span.events if attributes(event).get("mavu.plugin") == "log"]
    assert any("checkout failed: empty cart" in facts.get("mavu.message", "") for facts in logs)


def test_otlp_from_the_command_line(samples, tmp_path):
    target = tmp_path / "trace.otlp.json"
    done = subprocess.run(
        [sys.executable, "-m", "mavu", "traces", "export", samples.run_id, "--db", samples.db_path, "-f", "otlp", "-o", str(target)],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    request = otlp_request(target.read_text())
    (root,) = [span for r in request.resource_spans for s in r.scope_spans for span in s.spans if not span.parent_span_id]
    assert root.name == "run app.py"
