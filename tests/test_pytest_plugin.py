"""``pytest --mavu``: real pytest runs of a sample project in subprocesses,
their traces read back from SQLite."""

from __future__ import annotations

import os
import re
import shutil
import sqlite3
import subprocess
import sys
import time
from typing import Any, Dict, List

import pytest

from samples.websites.traces import Stored, stored

SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "samples", "pytest_project")

# Every test of the sample, in the order it runs, with its outcome.
OUTCOMES = {
    "test_sample.py::test_passes": "passed",
    "test_sample.py::test_parametrized[1]": "passed",
    "test_sample.py::test_parametrized[2]": "passed",
    "test_sample.py::test_fails": "failed",
    "test_sample.py::test_skipped": "skipped",
    "test_sample.py::test_setup_error": "error",
    "test_sample.py::test_expected_failure": "xfailed",
    "test_sample.py::test_in_a_thread": "passed",
    "test_sample.py::test_records_with_mavu_itself": "passed",
    "test_sample.py::test_after_own_recording": "passed",
    "test_sample.py::test_secret_fails": "failed",
}
SUMMARY = re.compile(r"^mavu: (\d+) traces? stored in (.+)$", re.MULTILINE)


@pytest.fixture
def project(tmp_path) -> str:
    target = str(tmp_path / "project")
    shutil.copytree(SAMPLE, target)
    return target


def pytest_command(*args: str) -> List[str]:
    # An editable install of mavu, whose plugin pytest would rewrite, warns.
    return [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-W", "ignore::pytest.PytestAssertRewriteWarning"] + list(args)


def run_pytest(project: str, *args: str) -> "subprocess.CompletedProcess[str]":
    return subprocess.run(pytest_command(*args), cwd=project, capture_output=True, text=True, timeout=300)


def by_node_id(traces: List[Stored]) -> Dict[str, Stored]:
    return {t.info.metadata["nodeid"]: t for t in traces}


@pytest.mark.parametrize("options, ran", [([], len(OUTCOMES)), (["-x"], 4)], ids=["all", "-x"])
def test_one_trace_per_test_with_node_id_and_outcome(project, tmp_path, options, ran):
    db = str(tmp_path / "traces.sqlite3")
    done = run_pytest(project, "--mavu", "--mavu-db", db, *options)
    assert done.returncode == 1, done.stdout + done.stderr

    expected = dict(list(OUTCOMES.items())[:ran])
    [(count, where)] = SUMMARY.findall(done.stdout)
    assert (int(count), os.path.realpath(where)) == (ran, os.path.realpath(db))

    traces = stored(db)
    assert [(t.info.metadata["nodeid"], t.info.metadata["outcome"]) for t in traces] == list(expected.items())
    assert len({t.info.trace_id for t in traces}) == ran
    for trace in traces:
        node_id = trace.info.metadata["nodeid"]
        assert trace.info.source == "pytest" and trace.info.metadata["duration"] >= 0
        records = trace.document["frames_of_interest"]
        start, end = records[0], records[-1]
        assert (start["type"], start["test_id"]) == ("start_test", node_id)
        assert (end["type"], end["test_id"], end["outcome"]) == ("end_test", node_id, expected[node_id])
        # Its own test function, and no other test's.
        test_name = node_id.split("::")[1].split("[")[0]
        assert {f for f in trace.functions() if f.startswith("test_")} <= {test_name}

    tests = by_node_id(traces)
    assert {"answer", "test_passes", "double"} <= set(tests["test_sample.py::test_passes"].functions())
    assert "double" in tests["test_sample.py::test_fails"].functions()
    if ran == len(OUTCOMES):
        threaded = tests["test_sample.py::test_in_a_thread"]
        [worker_records] = threaded.document["frames"].values()
        assert "double" in [r.get("co_name") for r in worker_records]
        # A test that recorded on its own did not stop the run's recording.
        assert "double" in tests["test_sample.py::test_after_own_recording"].functions()


def test_under_xdist_the_workers_record_and_the_summary_counts_them_all(project, tmp_path):
    pytest.importorskip("xdist")
    db = str(tmp_path / "traces.sqlite3")
    done = run_pytest(project, "--mavu", "--mavu-db", db, "-n", "2")
    assert done.returncode == 1, done.stdout + done.stderr
    [(count, where)] = SUMMARY.findall(done.stdout)
    assert (int(count), os.path.realpath(where)) == (len(OUTCOMES), os.path.realpath(db))
    finals = {t.info.metadata["nodeid"]: t.info.metadata["outcome"] for t in stored(db) if t.info.metadata}
    assert finals == OUTCOMES


def test_a_failed_test_records_why(project, tmp_path):
    db = str(tmp_path / "traces.sqlite3")
    done = run_pytest(project, "--mavu", "--mavu-db", db, "-k", "passes or fails or setup_error")
    assert done.returncode == 1, done.stdout + done.stderr
    ends = {t.info.metadata["nodeid"]: t.document["frames_of_interest"][-1] for t in stored(db)}
    assert "failure" not in ends["test_sample.py::test_passes"]

    failed = ends["test_sample.py::test_fails"]["failure"]
    assert (failed["when"], failed["exception_type"]) == ("call", "AssertionError")
    # The assertion's text and pytest's explanation of it.
    assert failed["message"].startswith("assert 4 == 5") and "where 4 = double(2)" in failed["message"]
    # The test's own frames, none of pytest's.
    assert failed["traceback"].splitlines() == [
        '  File "test_sample.py", line 22, in test_fails',
        "    assert double(2) == 5",
    ]

    setup = ends["test_sample.py::test_setup_error"]["failure"]
    assert (setup["when"], setup["exception_type"], setup["message"]) == ("setup", "RuntimeError", "fixture broke")
    assert 'conftest.py", line 11' in setup["traceback"]

    # A secret's value is left out of the failure as it is out of the frames.
    secret = ends["test_sample.py::test_secret_fails"]["failure"]
    assert secret["message"].startswith("wrong password\nassert <redacted> == 'opensesame'")
    lines = secret["traceback"].splitlines()
    # Each frame's place and source line (3.13 marks the call below it).
    assert [lines[i + 1].strip() for i, line in enumerate(lines) if line.startswith("  File ")] == [
        "check_login(password)",
        'assert password == "opensesame", "wrong password"',
    ]
    [trace] = [t for t in stored(db) if t.info.metadata["nodeid"] == "test_sample.py::test_secret_fails"]
    raised = [r["arg"] for r in trace.records if r.get("type") == "frame" and r["event"] == "return"]
    assert [r["message"] for r in raised] == [secret["message"], secret["message"]]
    assert "hunter2" not in repr(ends["test_sample.py::test_secret_fails"])


def test_two_runs_at_once_share_one_database(tmp_path):
    db = str(tmp_path / "shared.sqlite3")
    projects = []
    for name in ("one", "two"):
        target = str(tmp_path / name)
        shutil.copytree(SAMPLE, target)
        projects.append(target)
    runs = [
        subprocess.Popen(
            pytest_command("--mavu", "--mavu-db", db), cwd=path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT
        )
        for path in projects
    ]
    outputs = [run.communicate(timeout=300)[0].decode() for run in runs]
    assert [run.returncode for run in runs] == [1, 1], outputs
    for output in outputs:
        assert [count for count, _ in SUMMARY.findall(output)] == [str(len(OUTCOMES))]

    traces = stored(db)
    assert len(traces) == 2 * len(OUTCOMES)
    for node_id, outcome in OUTCOMES.items():
        runs_of_test = [t for t in traces if t.info.metadata["nodeid"] == node_id]
        assert [t.info.metadata["outcome"] for t in runs_of_test] == [outcome, outcome]
        assert {start_id(t) for t in runs_of_test} == {node_id}
    with sqlite3.connect(db) as connection:
        assert connection.execute("PRAGMA integrity_check").fetchone() == ("ok",)


def start_id(trace: Stored) -> Any:
    return trace.document["frames_of_interest"][0]["test_id"]


def test_settings_come_from_the_project(project):
    with open(os.path.join(project, "pyproject.toml"), "w") as handle:
        handle.write('[tool.mavu]\ndb_path = "recorded/tests.sqlite3"\n')
    done = run_pytest(project, "--mavu", "-k", "test_passes or test_fails")
    assert done.returncode == 1, done.stdout + done.stderr
    db = os.path.join(project, "recorded", "tests.sqlite3")
    assert [(t.info.metadata["nodeid"], t.info.metadata["outcome"]) for t in stored(db)] == [
        ("test_sample.py::test_passes", "passed"),
        ("test_sample.py::test_fails", "failed"),
    ]
    assert SUMMARY.findall(done.stdout) == [("2", os.path.join("recorded", "tests.sqlite3"))]


def test_tests_whose_traces_cannot_be_stored_are_counted_apart(project):
    # A folder where the database should be: every save fails, and each
    # test's document is kept beside it for `mavu traces import`.
    os.mkdir(os.path.join(project, "not-a-database"))
    done = run_pytest(project, "--mavu", "--mavu-db", "not-a-database", "-k", "test_passes or test_fails")
    assert done.returncode == 1, done.stdout + done.stderr
    line = re.search(r"^mavu: (\d+) traces? stored in not-a-database; (\d+) could not be stored \((.+)\)$",
                     done.stdout, re.MULTILINE)
    assert line is not None and line.group(1, 2) == ("0", "2"), done.stdout + done.stderr
    kept = [name for name in os.listdir(os.path.join(project, "unsaved")) if name.endswith(".msgpack")]
    assert len(kept) == 2 and line.group(3).count(".msgpack") == 1


NOT_RECORDING = {
    "without --mavu": ([], "", "", 0),
    "--mavu-db alone": (["--mavu-db", "x.sqlite3"], "", "--mavu-db needs --mavu", 4),
    "bad setting": (["--mavu"], 'threading = "yes"\n', "threading", 4),
}


@pytest.mark.parametrize("options, setting, message, status", list(NOT_RECORDING.values()), ids=list(NOT_RECORDING))
def test_nothing_is_recorded_unless_asked(project, options, setting, message, status):
    with open(os.path.join(project, "pyproject.toml"), "w") as handle:
        handle.write('[tool.mavu]\ndb_path = "traces.sqlite3"\n' + setting)
    done = run_pytest(project, "-k", "test_passes", *options)
    assert done.returncode == status, done.stdout + done.stderr
    assert message in done.stderr
    assert SUMMARY.findall(done.stdout) == []
    assert not os.path.exists(os.path.join(project, "traces.sqlite3"))


FAKE_FILE_SYSTEM_TEST = """
import os
import time

from pyfakefs.fake_filesystem import OSType


def work(n):
    return [n] * 50


def test_in_a_fake_file_system(fs):
    fs.os = OSType.{emulated}
    for n in range(20000):
        work(n)
    # Documents were handed over as the buffer filled; the writer stores
    # them meanwhile, with the real os.
    time.sleep(1.0)
    # Nothing made the project's folder (where the database is) in here.
    assert not os.path.exists(os.path.dirname(os.path.abspath(__file__)))
"""


@pytest.mark.parametrize("emulated", ["LINUX", "WINDOWS"])
def test_a_fake_file_system_in_a_test_does_not_reach_the_storage(tmp_path, emulated):
    pytest.importorskip("pyfakefs")
    (tmp_path / "test_fake.py").write_text(FAKE_FILE_SYSTEM_TEST.replace("{emulated}", emulated))
    (tmp_path / ".mavu").mkdir()
    (tmp_path / ".mavu" / "config.toml").write_text("buffer_mb = 1\n")
    done = run_pytest(str(tmp_path), "--mavu")
    assert "1 passed" in done.stdout, done.stdout + done.stderr
    assert SUMMARY.search(done.stdout).group(1) == "1"
    traces = stored(str(tmp_path / ".mavu" / "db.sqlite3"))
    assert len(traces) > 4  # handed over while the test ran
    assert [t.info.metadata["nodeid"] for t in traces if t.info.metadata] == ["test_fake.py::test_in_a_fake_file_system"]
    assert "mavu" not in done.stderr


FROZEN_CLOCK_TEST = """
import datetime
import time

from freezegun import freeze_time


def work(n):
    return [n] * 50


def test_under_a_frozen_clock():
    with freeze_time("2020-01-14", auto_tick_seconds=1):
        for n in range(20000):
            work(n)
        # Documents were handed over as the buffer filled; the writer stores
        # them meanwhile, reading the real clock.
        time.sleep(1.0)
        # Each reading of the clock moves it a second: only these did.
        assert datetime.datetime.now() == datetime.datetime(2020, 1, 14, 0, 0, 0)
        assert time.time() == datetime.datetime(2020, 1, 14, 0, 0, 1, tzinfo=datetime.timezone.utc).timestamp()
"""


def test_a_frozen_clock_in_a_test_is_neither_read_nor_moved_by_the_storage(tmp_path):
    pytest.importorskip("freezegun")
    (tmp_path / "test_frozen.py").write_text(FROZEN_CLOCK_TEST)
    (tmp_path / ".mavu").mkdir()
    (tmp_path / ".mavu" / "config.toml").write_text("buffer_mb = 1\n")
    started = time.time()
    done = run_pytest(str(tmp_path), "--mavu")
    assert "1 passed" in done.stdout, done.stdout + done.stderr
    traces = stored(str(tmp_path / ".mavu" / "db.sqlite3"))
    assert len(traces) > 4  # handed over while the clock was frozen
    assert all(started <= t.info.saved_at <= time.time() for t in traces)


def test_old_traces_are_pruned_and_the_summary_says_so(project):
    # Inside the project: pytest takes the common folder of its arguments
    # (the option's value among them) for the root whose settings apply.
    db = os.path.join(project, "traces.sqlite3")
    limit = len(OUTCOMES) + 3
    os.makedirs(os.path.join(project, ".mavu"))
    with open(os.path.join(project, ".mavu", "config.toml"), "w") as config:
        config.write("max_traces = {}\n".format(limit))
    first = run_pytest(project, "--mavu", "--mavu-db", db)
    assert "; pruned the" not in first.stdout
    first_ids = {t.info.trace_id for t in stored(db)}

    second = run_pytest(project, "--mavu", "--mavu-db", db)

    [line] = [text for text in second.stdout.splitlines() if text.startswith("mavu: ")]
    assert re.fullmatch(
        r"mavu: {} traces stored in .+; pruned the {} oldest traces \(\d+\.\d MB\) to stay within "
        r"max_traces = {} and max_db_mb = 2048".format(len(OUTCOMES), len(OUTCOMES) - 3, limit),
        line,
    ), line
    remaining = {t.info.trace_id for t in stored(db)}
    assert len(remaining) == limit
    # The oldest went: what is left of the first run is its last three tests.
    assert len(remaining & first_ids) == 3
