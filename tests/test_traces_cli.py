"""``mavu traces``: list, show, delete, prune and the database summary, on
traces recorded from a real program, checked against the stored records."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from mavu import db
from mavu import index as call_index
from mavu.__main__ import main
from mavu.catalog import list_briefs, load_model, resolve_trace_id
from mavu.cli.arguments import CommandError, parse_age, parse_moment
from mavu.terminal import Style, TreePrinter, use_colour
from viewer_samples import decoded_records, frame_calls, record_partial, record_samples

ANSI = re.compile(r"\x1b\[[0-9;]*m")


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    found = record_samples(tmp_path_factory.mktemp("shop"))
    record_partial(found.db_path)
    return found


@pytest.fixture
def fresh_db(samples, tmp_path):
    """A copy of the sample database that a test may change."""
    path = tmp_path / "copy.sqlite3"
    shutil.copy(samples.db_path, path)
    return str(path)


@pytest.fixture
def cli(capsys, monkeypatch, samples):
    """Runs ``mavu <args>`` in this process from the sample project (as a
    user would, so its source files are found); returns (status, stdout,
    stderr)."""
    monkeypatch.chdir(samples.project)
    monkeypatch.delenv("NO_COLOR", raising=False)

    def run(*args):
        status = main(list(args))
        out, err = capsys.readouterr()
        return status, out, err

    return run


def tree_lines(output):
    """(depth, text) of each call-tree line of ``mavu traces show``."""
    lines = []
    for line in ANSI.sub("", output).splitlines():
        match = re.match(r"^((?:[│|` ] {2}|   )*)(?:├─ |└─ |\|- |`- )(.*)$", line)
        if match:
            lines.append((len(match.group(1)) // 3, match.group(2)))
    return lines


# ---------------------------------------------------------------------------
# list


def test_list_json_matches_the_stored_records(cli, samples):
    status, out, err = cli("traces", "list", "--json")
    assert status == 0, err
    listed = json.loads(out)
    assert [entry["trace_id"] for entry in listed] == ["trc_PARTIAL", samples.plugin_id, samples.run_id]
    for entry in listed:
        records = decoded_records(samples.db_path, entry["trace_id"])
        calls = [r for _, r in records if r.get("type") == "frame" and r["event"] == "call"]
        entered_before = [r for _, r in records if r.get("type") == "frame" and r["event"] == "return" and r["frame_id"] is None]
        plugin_ids = {r["frame_id"] for _, r in records if r.get("type") != "frame"}
        stamps = [r["timestamp"] for _, r in records]
        assert entry["calls"] == len(calls) + len(entered_before)
        assert entry["plugin_records"] == len(plugin_ids)
        assert entry["duration"] == pytest.approx(max(stamps) - min(stamps))
        assert entry["threads"] == len({thread for thread, _ in records})
    by_id = {entry["trace_id"]: entry for entry in listed}
    assert by_id[samples.run_id]["source"] == "run"
    assert by_id[samples.run_id]["command_line_args"] == ["app.py"]
    # Three queries (each a call and a return record) and two log records.
    assert by_id[samples.plugin_id]["plugin_records"] == 5


def test_list_table_and_filters(cli, samples):
    status, out, _ = cli("traces", "list")
    assert status == 0
    lines = out.splitlines()
    assert lines[0].split()[:3] == ["ID", "SAVED", "SOURCE"]
    assert [line.split()[0] for line in lines[1:]] == ["trc_PARTIAL", samples.plugin_id, samples.run_id]
    assert "\x1b[" not in out  # not a terminal

    _, out, _ = cli("traces", "list", "--source", "run", "--json")
    assert [entry["trace_id"] for entry in json.loads(out)] == [samples.run_id]
    _, out, _ = cli("traces", "list", "--since", "2999-01-01", "--json")
    assert json.loads(out) == []
    _, out, _ = cli("traces", "list", "--until", "1h", "--json")
    assert json.loads(out) == []
    _, out, _ = cli("traces", "list", "--since", "1h", "-n", "1", "--json")
    assert [entry["trace_id"] for entry in json.loads(out)] == ["trc_PARTIAL"]


def test_list_shows_test_ids_and_outcomes(tmp_path, cli):
    """Traces made with the pytest plugin show the test, and its outcome
    from the end-of-test record or from metadata set afterwards."""
    path = str(tmp_path / "tests.sqlite3")
    import msgpack

    def record(test_id, outcome, frame_id):
        base = {"frame_id": frame_id, "timestamp": time.time(), "thread": "MainThread", "thread_native_id": 1, "user_code_call_site": None}
        return [
            msgpack.packb(dict(base, type="start_test", test_id=test_id)),
            msgpack.packb(dict(base, type="end_test", test_id=test_id, outcome=outcome)),
        ]

    def document(trace_id, records):
        return msgpack.packb(
            {
                "command_line_args": ["pytest"],
                "current_commit_sha": None,
                "frames": {},
                "frames_of_interest": [msgpack.unpackb(r) for r in records],
                "main_thread_id": 1,
                "meta": {"version": "0", "source": "pytest", "use_frame_boundaries": True},
                "timestamp": time.time(),
                "trace_id": trace_id,
            }
        )

    db.save_trace_in_sqlite(path, "trc_A", timeout=5, msgpack=document("trc_A", record("t.py::test_a", "failed", "frm_1")))
    db.save_trace_in_sqlite(path, "trc_B", timeout=5, msgpack=document("trc_B", record("t.py::test_b", "passed", "frm_2")))
    db.set_trace_metadata(path, "trc_B", outcome="error")
    status, out, _ = cli("traces", "list", "--db", path, "--json")
    assert status == 0
    listed = {entry["trace_id"]: entry for entry in json.loads(out)}
    assert (listed["trc_A"]["test_id"], listed["trc_A"]["outcome"]) == ("t.py::test_a", "failed")
    assert (listed["trc_B"]["test_id"], listed["trc_B"]["outcome"]) == ("t.py::test_b", "error")
    assert listed["trc_A"]["plugin_records"] == 1  # one test: start and end
    _, out, _ = cli("traces", "list", "--db", path)
    assert "t.py::test_a" in out and "failed" in out


@pytest.fixture
def web_and_tests(tmp_path):
    """Eight traces, oldest first: requests GET /api/a 200, POST /api/b 500,
    GET /admin/c 404, GET /api/d 503; tests t1 passed, t2 failed, t3 error,
    t4 failed."""
    from viewer_samples import frame_record, stored_document

    path = str(tmp_path / "mixed.sqlite3")
    rows = [
        {"method": "GET", "path": "/api/a", "status": 200},
        {"method": "POST", "path": "/api/b", "status": 500},
        {"method": "GET", "path": "/admin/c", "status": 404},
        {"method": "GET", "path": "/api/d", "status": 503},
        {"nodeid": "t.py::t1", "outcome": "passed"},
        {"nodeid": "t.py::t2", "outcome": "failed"},
        {"nodeid": "t.py::t3", "outcome": "error"},
        {"nodeid": "t.py::t4", "outcome": "failed"},
    ]
    for number, metadata in enumerate(rows):
        trace_id = "trc_M{}".format(number)
        document = stored_document(trace_id, [frame_record("call", "f", 1.0, "handler"), frame_record("return", "f", 2.0, "handler")])
        db.save_trace_in_sqlite(path, trace_id, timeout=5, msgpack=document, metadata=metadata)
    return path


@pytest.mark.parametrize(
    "options, expected",
    [
        (["--status", "5xx"], ["trc_M3", "trc_M1"]),
        (["--status", "404,200"], ["trc_M2", "trc_M0"]),
        (["--status", "500-503", "--method", "post"], ["trc_M1"]),
        (["--path", "/api"], ["trc_M3", "trc_M1", "trc_M0"]),
        (["--path", "/a*/c"], ["trc_M2"]),
        (["--outcome", "failed"], ["trc_M7", "trc_M5"]),
        (["--outcome", "failed,error"], ["trc_M7", "trc_M6", "trc_M5"]),
        (["--grep", "T2"], ["trc_M5"]),
        (["-n", "2", "--offset", "3"], ["trc_M4", "trc_M3"]),
    ],
)
def test_list_filters_web_and_test_traces(cli, web_and_tests, options, expected):
    status, out, err = cli("traces", "list", "--db", web_and_tests, "--json", *options)
    assert status == 0, err
    assert [entry["trace_id"] for entry in json.loads(out)] == expected


def test_list_table_shows_requests_and_pages(cli, web_and_tests):
    status, out, _ = cli("traces", "list", "--db", web_and_tests, "-n", "3")
    assert status == 0
    lines = out.splitlines()
    assert lines[0].split()[2:8] == ["SOURCE", "/", "TEST", "/", "REQUEST", "RESULT"]
    assert lines[1].split()[3:5] == ["t.py::t4", "failed"]
    assert out.rstrip().endswith("(1-3 of 8 traces; --offset 3 lists the next ones)")
    _, out, _ = cli("traces", "list", "--db", web_and_tests, "--status", "5xx")
    assert [line.split()[3:6] for line in out.splitlines()[1:]] == [["GET", "/api/d", "503"], ["POST", "/api/b", "500"]]
    _, out, _ = cli("traces", "list", "--db", web_and_tests, "--status", "418")
    assert out.startswith("no traces match in ")


@pytest.mark.parametrize("options", [["--status", "5x"], ["--status", "600-500"], ["--offset", "-1"]])
def test_list_refuses_filters_it_cannot_read(cli, web_and_tests, options):
    status, _, err = cli("traces", "list", "--db", web_and_tests, *options)
    assert status == 2 and err.startswith("mavu: error: ")


# ---------------------------------------------------------------------------
# show


def test_show_prints_every_call_nested_with_values(cli, samples):
    status, out, err = cli("traces", "show", samples.plugin_id, "--all", "--width", "200")
    assert status == 0, err
    lines = tree_lines(out)
    records = decoded_records(samples.db_path, samples.plugin_id)
    calls = frame_calls(records)
    # One tree line per recorded call, plus one per plugin event.
    plugin_events = {r["frame_id"] for _, r in records if r.get("type") != "frame"}
    assert len(lines) == len(calls) + len(plugin_events)

    def find(prefix):
        found = [(depth, text) for depth, text in lines if text.startswith(prefix)]
        assert found, "no line starts with {!r}".format(prefix)
        return found

    (main_depth, main_line), = find("main()")
    assert main_line.split("→")[1].split()[0] == "12"
    (load_depth, load_line), = find("load_user(user_id=7)")
    assert load_depth == main_depth + 1
    # The return value is shown as recorded, markup and all.
    assert "'note': '<script>window.__pwned = 1</script>" in load_line
    assert [depth for depth, _ in find("fakedb.execute(")] == [main_depth + 2] * 3
    assert [depth for depth, _ in find("price_of(name=")] == [1, 1]  # in the pricer thread
    (_, raising), = find("refuse(reason='empty cart')")
    assert "raised: ValueError: empty cart" in raising
    (_, propagating), = [entry for entry in find("checkout(cart=Cart(owner='nobody'")]
    assert "raised" in propagating and "→" not in propagating
    resumed = find("squares(limit=3")
    assert ["resumed" in text for _, text in resumed] == [False, True, True, True]
    assert [text.split("→ ")[1].split()[0] for _, text in resumed] == ["0", "1", "4", "None"]
    queries = find("[query/sql SELECT")
    assert len(queries) == 3
    assert find("[log WARNING shop: checkout failed: empty cart]")[0][0] == main_depth + 1
    assert "thread pricer" in out and "thread MainThread (main" in out


def test_show_marks_calls_outside_the_recording(cli):
    status, out, _ = cli("traces", "show", "PARTIAL", "--all")
    assert status == 0
    lines = tree_lines(out)
    texts = [text for _, text in lines]
    assert [depth for depth, _ in lines] == [0, 1, 0, 1]
    assert "_started_inside(?) → 'started inside' (called before recording began)" in texts[0]
    assert texts[1].startswith("viewer_samples._leaf(value=21) → 42")
    assert "(did not return)" in texts[2] and "(did not return)" in texts[3]


CAPPED_PROGRAM = """
import time

def work(n, payload):
    return n

def main():
    for n in range(20000):
        work(n, "x" * 400)
    time.sleep(0.5)

main()
"""


def test_a_capped_trace_says_where_its_recording_stopped(tmp_path, capsys):
    # The cap stops the recording inside the loop; main() goes on, unseen.
    (tmp_path / "capped.py").write_text(CAPPED_PROGRAM)
    db_path = str(tmp_path / "db.sqlite3")
    done = subprocess.run(
        [sys.executable, "-m", "mavu", "run", "--db", db_path, "--config", "max_trace_mb=1", "capped.py"],
        cwd=str(tmp_path), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    trace_id = json.loads(subprocess.run(
        [sys.executable, "-m", "mavu", "traces", "list", "--json", "--db", db_path],
        capture_output=True, text=True, timeout=60, check=True).stdout)[0]["trace_id"]

    assert main(["traces", "show", "--db", db_path, "--depth", "2", trace_id]) == 0
    out = ANSI.sub("", capsys.readouterr().out)
    assert re.search(r"recording stopped at \+[0-9.]+ m?s: the trace reached its size cap of 1\.0 MiB", out)
    (main_line,) = [text for _, text in tree_lines(out) if text.startswith("main(")]
    assert "(recording stopped)" in main_line and "did not return" not in out
    # main() is known to have run until the cap, not through its sleep.
    lower = re.search(r"≥ ([0-9.]+) (µs|ms|s)", main_line)
    assert lower and float(lower.group(1)) * {"µs": 1e-6, "ms": 1e-3, "s": 1.0}[lower.group(2)] < 0.5

    # The viewer's index ends main()'s span at the cap too.
    index = call_index.build_index(db.load_trace(db_path, trace_id))
    (main_call,) = [call for call in range(index.calls) if index.name(call) == "main"]
    (cap_at,) = [thread.capped_at for thread in index.threads if thread.capped_at is not None]
    assert index.status(main_call) == "unfinished" and index.span(main_call)[1] == cap_at


@pytest.mark.parametrize(
    "options, folded",
    [
        (["--depth", "1"], "calls below (--depth 2 shows more)"),
        (["--limit", "2"], "more (--limit"),
        (["--all"], None),
    ],
)
def test_show_folds_deep_and_long_parts(cli, samples, options, folded):
    _, out, _ = cli("traces", "show", samples.plugin_id, *options)
    everything = cli("traces", "show", samples.plugin_id, "--all")[1]
    if folded is None:
        assert "shows more" not in out and "shows them" not in out
        assert out == everything
    else:
        assert folded in out
        assert len(out.splitlines()) < len(everything.splitlines())


@pytest.mark.parametrize(
    "env, option, coloured",
    [({}, [], False), ({"NO_COLOR": "1"}, ["--color", "auto"], False), ({"NO_COLOR": "1"}, ["--color", "always"], True), ({}, ["--color", "never"], False)],
)
def test_show_colour_choice(cli, samples, monkeypatch, env, option, coloured):
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    _, out, _ = cli("traces", "show", samples.run_id, *option)
    assert ("\x1b[" in out) == coloured


def test_show_colours_a_terminal_unless_no_color(samples, monkeypatch):
    class Terminal:
        encoding = "utf-8"

        def __init__(self):
            self.parts = []

        def write(self, text):
            self.parts.append(text)

        def isatty(self):
            return True

    monkeypatch.delenv("NO_COLOR", raising=False)
    monkeypatch.setenv("TERM", "xterm")
    terminal = Terminal()
    assert use_colour("auto", terminal)
    monkeypatch.setenv("NO_COLOR", "1")
    assert not use_colour("auto", terminal)


def test_show_one_thread_and_locals(cli, samples):
    _, out, _ = cli("traces", "show", samples.plugin_id, "--thread", "pricer", "--locals", "--all")
    assert "thread pricer" in out and "MainThread" not in out.split("\n", 2)[2]
    assert "locals: name='apple'" in out
    status, _, err = cli("traces", "show", samples.plugin_id, "--thread", "nope")
    assert status == 2 and "no thread 'nope'" in err


def test_show_ascii_when_the_output_cannot_draw_boxes(samples, monkeypatch):
    model = load_model(samples.db_path, samples.run_id)
    import io

    out = io.TextIOWrapper(io.BytesIO(), encoding="ascii")
    printer = TreePrinter(out, Style(False), max_depth=None, max_items=None, value_width=40, show_locals=False)
    printer.header(model, samples.db_path)
    for track in model.threads:
        printer.thread(track)
    out.flush()
    text = out.buffer.getvalue().decode("ascii")
    assert "`- " in text and "->" in text


# ---------------------------------------------------------------------------
# trace ids


@pytest.mark.parametrize("form", ["whole", "prefix", "lower without trc_", "last"])
def test_trace_id_forms(cli, samples, form):
    trace_id = samples.plugin_id
    ref = {
        "whole": trace_id,
        "prefix": trace_id[:-3],
        "lower without trc_": trace_id[4:-2].lower(),
        "last": "last",
    }[form]
    expected = "trc_PARTIAL" if form == "last" else trace_id
    assert resolve_trace_id(samples.db_path, ref) == expected


@pytest.mark.parametrize(
    "args, message",
    [
        (["traces", "show", "trc_NOPE"], "no trace matches 'trc_NOPE'"),
        (["traces", "show", "trc_"], "matches 3 traces"),
        (["traces", "show", "last", "--db", "/nonexistent/x.sqlite3"], "no trace database at /nonexistent/x.sqlite3"),
        (["traces", "export", "last", "--format", "png"], "invalid choice: 'png'"),
        (["traces", "prune"], "prune needs --keep N, --older-than AGE or both"),
        (["traces", "list", "--since", "yesterday"], "cannot read 'yesterday' as a time"),
        (["traces"], "required"),
    ],
)
def test_errors_are_one_line_and_status_2(cli, args, message):
    status, out, err = cli(*args)
    assert status == 2
    assert err.startswith("mavu: error: ") and err.count("\n") == 1, err
    assert message in err


def test_errors_through_the_mavu_command(samples, tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "mavu", "traces", "show", "trc_NOPE", "--db", samples.db_path],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 2
    assert done.stderr == "mavu: error: no trace matches 'trc_NOPE' in {}\n".format(samples.db_path)
    done = subprocess.run(
        [sys.executable, "-m", "mavu", "traces", "list", "--db", str(tmp_path / "missing.sqlite3")],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 2 and "Traceback" not in done.stderr
    assert done.stderr.startswith("mavu: error: no trace database at ")


def test_default_database_is_the_projects(samples):
    done = subprocess.run(
        [sys.executable, "-m", "mavu", "traces", "list", "--json"],
        cwd=str(samples.project),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert samples.run_id in [entry["trace_id"] for entry in json.loads(done.stdout)]


# ---------------------------------------------------------------------------
# delete, prune, summary


def test_delete_by_prefix(cli, fresh_db, samples):
    status, out, _ = cli("traces", "delete", samples.run_id[:-4], "PARTIAL", "--db", fresh_db)
    assert status == 0
    assert out == "deleted 2 traces (2 stored documents)\n"
    assert [row.trace_id for row in db.list_traces(fresh_db)] == [samples.plugin_id]


def test_prune_keep_and_dry_run(cli, fresh_db, samples):
    status, out, _ = cli("traces", "prune", "--keep", "1", "--dry-run", "--db", fresh_db)
    assert status == 0
    assert out.splitlines() == ["would delete " + samples.plugin_id, "would delete " + samples.run_id, "would delete 2 traces"]
    assert len(db.list_traces(fresh_db)) == 3
    status, out, _ = cli("traces", "prune", "--keep", "1", "--db", fresh_db)
    assert status == 0 and out.startswith("deleted 2 traces (2 stored documents); 1 left")
    assert [row.trace_id for row in db.list_traces(fresh_db)] == ["trc_PARTIAL"]


def test_prune_older_than(cli, fresh_db):
    _, out, _ = cli("traces", "prune", "--older-than", "1h", "--db", fresh_db)
    assert out.startswith("deleted 0 traces")
    time.sleep(0.05)
    _, out, _ = cli("traces", "prune", "--older-than", "0s", "--db", fresh_db)
    assert out.startswith("deleted 3 traces")
    assert db.list_traces(fresh_db) == []


@pytest.mark.parametrize("name", ["db", "summary"])
def test_database_summary(cli, fresh_db, name):
    summary = db.database_summary(fresh_db)
    status, out, _ = cli("traces", name, "--db", fresh_db, "--json")
    assert status == 0
    facts = json.loads(out)
    assert facts["path"] == os.path.abspath(fresh_db)
    assert (facts["traces"], facts["documents"], facts["stored_bytes"]) == (3, 3, summary.total_bytes)
    assert facts["file_bytes"] == os.path.getsize(fresh_db)
    _, out, _ = cli("traces", name, "--db", fresh_db)
    assert "traces      3 (3 stored documents)" in out


def test_parse_moments_and_ages():
    assert parse_age("90") == 90
    assert parse_age("15m") == 900
    assert parse_age("2 days") == 172800
    assert parse_moment("2h") == pytest.approx(time.time() - 7200, abs=5)
    assert parse_moment("2024-05-01T13:00:00+00:00") == 1714568400
    with pytest.raises(CommandError):
        parse_age("soon")


def test_saved_twice_is_one_trace(tmp_path, samples):
    """Two saves of one trace id make one trace: the second save's calls
    continue the first's threads, a call opened in the first closes in the
    second."""
    path = str(tmp_path / "twice.sqlite3")
    from mavu import _mavu
    from viewer_samples import _Profiler

    profiler = _Profiler(path, "trc_TWICE")

    def second():
        return "two"

    def first():
        profiler.native_profiler.save_request_in_db()
        return second()

    def run():
        _mavu.register_profiler(profiler)
        first()
        _mavu.register_noop_profiler()
        profiler.native_profiler.save_request_in_db()

    try:
        run()
    finally:
        _mavu.register_noop_profiler()
        sys.setprofile(None)
    assert len(db.load_trace(path, "trc_TWICE")) == 2
    model = load_model(path, "trc_TWICE")
    assert model.documents == 2
    (first_node,) = [n for n in model.nodes if n.co_name == "first"]
    assert first_node.status == "returned" and first_node.return_value() == "two"
    assert [c.co_name for c in first_node.children] == ["second"]
    listed = list_briefs(path)
    assert len(listed) == 1 and listed[0].row_ids and len(listed[0].row_ids) == 2


def test_show_handles_a_broken_pipe(samples):
    """`mavu traces show ... | head` ends quietly."""
    command = "{} -m mavu traces show {} --all --db {} | head -n 2".format(
        sys.executable, samples.plugin_id, samples.db_path
    )
    done = subprocess.run(command, shell=True, capture_output=True, text=True, timeout=60)
    assert len(done.stdout.splitlines()) == 2
    assert "Traceback" not in done.stderr


@pytest.fixture(autouse=True)
def _no_stray_profiler():
    yield
    sys.setprofile(None)


def test_model_tree_matches_frame_ids(samples):
    """Every call record becomes one node, with its return, and its parent
    is the call its call site names."""
    records = decoded_records(samples.db_path, samples.plugin_id)
    calls = frame_calls(records)
    returns = {r["frame_id"]: r for _, r in records if r.get("type") == "frame" and r["event"] == "return"}
    model = load_model(samples.db_path, samples.plugin_id)
    by_frame = {node.frame_id: node for node in model.nodes}
    assert set(by_frame) == set(calls)
    for frame_id, node in by_frame.items():
        assert node.ret is not None and returns[frame_id]["timestamp"] == node.end
        site = calls[frame_id]["user_code_call_site"]
        if site is None:
            assert node.parent is None
        else:
            assert node.parent is by_frame[site["call_frame_id"]]
            assert node.depth == node.parent.depth + 1
    assert Path(samples.db_path).exists()
