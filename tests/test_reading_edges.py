"""What `mavu traces show` and the exports say about calls that are not
plain function calls (a module's and a class's body, a call still running
when the recording stopped), and how a trace finds its sources from a
folder other than the one it was recorded in."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from mavu import db
from mavu.catalog import load_model
from mavu.render import format_duration

MAVU = Path(sys.executable).with_name("mavu")
ANSI = re.compile(r"\x1b\[[0-9;]*m")

PROGRAM = """\
import sys
import threading
import time

import mavu


class Inventory:
    items = []

    def add(self, item):
        self.items.append(item)


def waiting(event):
    event.wait(5)


def divide(n):
    return 1 / n


def main():
    Inventory().add(3)
    try:
        divide(0)
    except ZeroDivisionError:
        pass


def record_a_waiting_thread(db_path):
    event = threading.Event()
    with mavu.trace(db_path=db_path):
        worker = threading.Thread(target=waiting, args=(event,), daemon=True)
        worker.start()
        time.sleep(0.05)
    event.set()
    worker.join()


if __name__ == "__main__":
    if len(sys.argv) > 1:
        record_a_waiting_thread(sys.argv[1])
    else:
        main()
"""


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """One program run by `mavu run` (a module, a class body, a raised
    call), and run by python to record with `mavu.trace()` a thread that is
    still waiting when the block ends."""
    project = tmp_path_factory.mktemp("project")
    (project / "pyproject.toml").write_text("[project]\nname = 'shop'\n")
    db_path = project / ".mavu" / "db.sqlite3"
    (project / "app").mkdir()
    (project / "app" / "prog.py").write_text(PROGRAM)
    for command in ([str(MAVU), "run", "app/prog.py"], [sys.executable, "app/prog.py", "inner.sqlite3"]):
        done = subprocess.run(command, cwd=str(project), capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
    return project, str(db_path), str(project / "inner.sqlite3")


def show(db_path, cwd):
    done = subprocess.run(
        [str(MAVU), "traces", "show", "last", "--db", db_path, "--depth", "5"],
        cwd=str(cwd), capture_output=True, text=True, timeout=60, env=dict(os.environ, NO_COLOR="1"),
    )
    assert done.returncode == 0, done.stderr
    return ANSI.sub("", done.stdout)


def test_bodies_are_shown_as_bodies(recorded):
    project, db_path, _ = recorded
    out = show(db_path, project)
    # A module stands at its first line, never at line 0.
    assert re.search(r"<module>\s+[\d.]+ \S+\s+app/prog\.py:1$", out, re.M), out
    # A class statement's body is no call that returned None.
    assert re.search(r"class Inventory\s+\S+ \S+\s+app/prog\.py:8$", out, re.M), out
    assert not re.search(r"─ Inventory\(", out), out
    # A plain call that returned None still says so.
    assert re.search(r"Inventory\.add\(self=.*item=3\) → None", out), out


def test_a_call_running_when_the_recording_stopped_ran_until_then(recorded):
    project, _, inner = recorded
    model = load_model(inner, db.list_traces(inner)[0].trace_id)
    (waiting,) = [node for node in model.nodes if node.co_name == "waiting"]
    assert waiting.status == "unfinished"
    assert model.stopped_at is not None and waiting.start is not None
    # It ran at least until the block ended, the moment the trace stored.
    assert waiting.span_end == model.stopped_at > waiting.start
    out = show(inner, project)
    shown = "≥ " + format_duration(model.stopped_at - waiting.start)
    assert re.search(r"waiting\(event=.*\) \(did not return\)\s+" + re.escape(shown) + r"\s", out), out


def test_sources_found_from_another_folder(recorded, tmp_path):
    project, db_path, _ = recorded
    # The database moved away from its project, read from elsewhere: the
    # trace's own facts still name the folder its paths are relative to.
    moved = tmp_path / "elsewhere" / "copy.sqlite3"
    moved.parent.mkdir()
    moved.write_bytes(Path(db_path).read_bytes())
    trace_id = db.list_traces(str(moved))[0].trace_id
    model = load_model(str(moved), trace_id)
    (divide,) = [node for node in model.nodes if node.co_name == "divide"]
    assert divide.status == "raised"
    assert model.source_line(divide.file, divide.return_line) == "    return 1 / n"
    assert model.source_roots[0] == os.path.realpath(str(project))
