"""The `mavu` command, driven as a user drives it: a child process, its exit
status, its output, and the trace it leaves in the database."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from mavu import db
from mavu.version import __version__

from conftest import decode_document, records_of

TIMEOUT = 120
SCRIPT = Path(sys.executable).parent / ("mavu.exe" if os.name == "nt" else "mavu")
SUMMARY = re.compile(
    r"^mavu: trace (trc_[0-9A-Z]{26}) saved to (.+): (\d+) calls? in (\d+) threads?, "
    r"(\d+) plugin events?, \d+\.\d+ (?:µs|ms|s|min)$",
    re.M,
)


def mavu_command(entry="script"):
    if entry == "script" and SCRIPT.exists():
        return [str(SCRIPT)]
    return [sys.executable, "-m", "mavu"]


def run(args, cwd, entry="script", **kwargs):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    return subprocess.run(
        mavu_command(entry) + list(args),
        cwd=str(cwd),
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        env=env,
        **kwargs,
    )


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))
    return path


def saved_trace(result, cwd):
    """The decoded document that the summary line names."""
    match = SUMMARY.search(result.stderr)
    assert match, result.stderr
    db_path = os.path.join(str(cwd), match.group(2))
    (document,) = db.load_trace(db_path, match.group(1))
    return decode_document(document)


def frames(document, name=None):
    out = [r for r in records_of(document) if r.get("type") == "frame"]
    return [r for r in out if r["co_name"] == name] if name else out


@pytest.fixture
def work(tmp_path):
    folder = tmp_path / "work"
    folder.mkdir()
    return folder


@pytest.mark.parametrize("entry", ["script", "module"])
def test_runs_script_as_python_would_and_stores_the_trace(work, entry):
    write(
        work / "app" / "greet.py",
        """
        import sys

        def greet(name):
            return "hello " + name

        print(greet(sys.argv[1]))
        print(sys.argv)
        print(sys.path[0])
        print(__name__, __file__)
        """,
    )
    result = run(["run", "app/greet.py", "world", "--db", "-x"], work, entry)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "hello world"
    assert lines[1] == str(["app/greet.py", "world", "--db", "-x"])
    assert lines[2] == os.path.realpath(str(work / "app"))
    assert lines[3].startswith("__main__ ") and lines[3].endswith("greet.py")
    # One summary line, nothing else from mavu.
    assert result.stderr.count("\n") == 1
    match = SUMMARY.search(result.stderr)
    assert match.group(2) == os.path.join(".mavu", "db.sqlite3")
    assert (match.group(3), match.group(4), match.group(5)) == ("2", "1", "0")  # <module> and greet
    document = saved_trace(result, work)
    assert document["meta"]["source"] == "run"
    assert document["command_line_args"] == ["app/greet.py", "world", "--db", "-x"]
    greet = frames(document, "greet")
    assert [(r["event"], r["qualname"]) for r in greet] == [("call", "__main__.greet"), ("return", "__main__.greet")]
    assert greet[0]["locals"] == {"name": "world"}
    assert greet[1]["arg"] == "hello world"
    # Neither mavu's runner nor runpy shows up.
    assert {r["co_name"] for r in frames(document)} == {"<module>", "greet"}


@pytest.mark.parametrize(
    "body, status, stderr_fragment",
    [
        ("pass", 0, None),
        ("import sys; sys.exit(3)", 3, None),
        ("raise SystemExit", 0, None),
        ("import sys; sys.exit('stopped: disk full')", 1, "stopped: disk full"),
        ("def fail(x):\n    raise ValueError('bad ' + x)\nfail('input')", 1, "ValueError: bad input"),
    ],
)
def test_exit_status_follows_the_program(work, body, status, stderr_fragment):
    write(work / "prog.py", body + "\n")
    result = run(["run", "prog.py"], work)
    assert result.returncode == status, result.stderr
    if stderr_fragment:
        assert stderr_fragment in result.stderr
    # The program's end is recorded whatever way it ended.
    assert frames(saved_trace(result, work), "<module>")


def test_traceback_starts_at_the_program(work):
    write(
        work / "prog.py",
        """
        def inner():
            raise KeyError("missing")

        def outer():
            inner()

        outer()
        """,
    )
    result = run(["run", "prog.py"], work)
    assert result.returncode == 1
    traceback_lines = [l for l in result.stderr.splitlines() if l.startswith("  File ")]
    assert [l.split(", in ")[-1] for l in traceback_lines] == ["<module>", "outer", "inner"]
    # The file as python names it: as given on 3.8, joined to the working
    # directory from 3.9 on.
    shown = "prog.py" if sys.version_info < (3, 9) else os.path.join(os.path.realpath(str(work)), "prog.py")
    assert all('"{}"'.format(shown) in l for l in traceback_lines), traceback_lines
    assert "KeyError: 'missing'" in result.stderr
    # The exception unwound through both functions: their returns are recorded.
    document = saved_trace(result, work)
    assert [r["event"] for r in frames(document, "inner")] == ["call", "return"]


def test_run_module_from_a_package(work):
    write(work / "tool" / "__init__.py", "")
    write(
        work / "tool" / "__main__.py",
        """
        import sys
        from tool.core import shout

        print(shout(sys.argv[1:]))
        print(sys.argv[0])
        print(sys.path[0])
        """,
    )
    write(work / "tool" / "core.py", "def shout(words):\n    return ' '.join(words).upper()\n")
    result = run(["run", "--no-threading", "-m", "tool", "a", "-m", "b"], work)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines == ["A -M B", str(work / "tool" / "__main__.py"), str(work)]
    document = saved_trace(result, work)
    shout = frames(document, "shout")
    assert [r["qualname"] for r in shout] == ["tool.core.shout"] * 2
    assert shout[1]["arg"] == "A -M B"
    # The trace says what was run, as typed after `python`, and the readers
    # show it so.
    assert document["command_line_args"] == ["-m", "tool", "a", "-m", "b"]
    listing = run(["traces", "list"], work)
    assert "run -m tool a -m b" in listing.stdout, listing.stdout
    shown = run(["traces", "show", "last"], work)
    assert "command -m tool a -m b" in shown.stdout, shown.stdout


THREADED = """
import threading

def work(n):
    return n * 2

def main():
    t = threading.Thread(target=work, args=(21,), name="worker")
    t.start()
    t.join()

main()
"""


@pytest.mark.parametrize("option, recorded", [([], True), (["--no-threading"], False), (["--threading"], True)])
def test_threads_of_the_program(work, option, recorded):
    write(work / "threads.py", THREADED)
    if option == ["--threading"]:
        write(work / "pyproject.toml", "[tool.mavu]\nthreading = false\n")
    result = run(["run"] + option + ["threads.py"], work)
    assert result.returncode == 0, result.stderr
    document = saved_trace(result, work)
    worker = frames(document, "work")
    if recorded:
        assert [(r["event"], r["thread"]) for r in worker] == [("call", "worker"), ("return", "worker")]
        assert " in 2 threads" in result.stderr
    else:
        assert worker == []


def test_waits_for_threads_that_outlive_the_script(work):
    """Like python, mavu lets non-daemon threads finish after the script's
    last line, and records them to the end."""
    write(
        work / "late.py",
        """
        import threading, time

        def slow():
            time.sleep(0.3)
            return "done late"

        threading.Thread(target=slow).start()
        """,
    )
    result = run(["run", "late.py"], work)
    assert result.returncode == 0, result.stderr
    slow = frames(saved_trace(result, work), "slow")
    assert [r["event"] for r in slow] == ["call", "return"]
    assert slow[1]["arg"] == "done late"


def test_options_reach_the_recording(work):
    write(work / "vendor" / "lib" / "python3" / "dep.py", "def dep_fn():\n    return 1\n")
    write(work / "helpers" / "noisy.py", "def noisy():\n    return 2\n")
    write(
        work / "prog.py",
        """
        import sys
        sys.path[:0] = ["vendor/lib/python3", "helpers"]
        import dep, noisy

        class Box:
            def __init__(self):
                self.size = 3

        def show(box):
            return dep.dep_fn() + noisy.noisy() + box.size

        show(Box())
        """,
    )
    result = run(
        [
            "run",
            "--db",
            "traces/custom.db",
            "--include",
            "vendor/lib/python3",
            "--ignore",
            "helpers/",
            "--lightweight",
            "--config",
            "sqlite_busy_timeout=3",
            "prog.py",
        ],
        work,
    )
    assert result.returncode == 0, result.stderr
    assert SUMMARY.search(result.stderr).group(2) == os.path.join("traces", "custom.db")
    document = saved_trace(result, work)
    names = {r["co_name"] for r in frames(document)}
    assert "dep_fn" in names  # library-looking path, included on request
    assert "noisy" not in names  # ignored on request
    # Lightweight values: an instance is a reference, not its attributes.
    show_call = frames(document, "show")[0]
    box = show_call["locals"]["box"]
    assert getattr(box, "code", None) == 17, box


def test_config_override_replaces_file_setting(work):
    write(work / "pyproject.toml", '[tool.mavu]\ndb_path = "from-file.db"\n')
    write(work / "prog.py", "pass\n")
    result = run(["run", "prog.py"], work)
    assert SUMMARY.search(result.stderr).group(2) == "from-file.db"
    result = run(["run", "--config", "db_path=over.db", "prog.py"], work)
    assert SUMMARY.search(result.stderr).group(2) == "over.db"


@pytest.mark.parametrize(
    "args, files, fragment",
    [
        (["run", "missing.py"], {}, "can't open file 'missing.py'"),
        (["run", "-m", "no_such_module_here"], {}, "No module named no_such_module_here"),
        (["run", "-m", "pkg_without_main"], {"pkg_without_main/__init__.py": ""}, "cannot be directly executed"),
        (["run", "folder"], {"folder/helper.py": ""}, "can't find '__main__' module in"),
        (["run", "--frobnicate", "prog.py"], {}, "unrecognized arguments: --frobnicate"),
        (["run"], {}, "missing the script"),
        (["fly"], {}, "unknown command 'fly'"),
        (["run", "--config", "threading", "prog.py"], {}, "expected KEY=VALUE"),
        (["run", "--config", "treading=true", "prog.py"], {}, "did you mean 'threading'"),
        (
            ["run", "prog.py"],
            {"pyproject.toml": "[tool.mavu]\nsqlite_busy_timeout = 'long'\n"},
            "sqlite_busy_timeout = 'long' (str): expected a whole number",
        ),
        (["run", "prog.py"], {"pyproject.toml": "[tool.mavu\n"}, "not valid TOML"),
        (["run", "--config", "serializer.max_depth=0", "prog.py"], {}, "serializer.max_depth"),
        (["run", "--db", "adir", "prog.py"], {"adir/x": ""}, "is a directory"),
        (["run", "--db", "plain.txt", "prog.py"], {"plain.txt": "not a database " * 300}, "not a usable SQLite"),
        (["run", "--db", "afile/t.db", "prog.py"], {"afile": ""}, "is not a folder"),
    ],
)
def test_user_errors_are_one_line_and_status_2(work, args, files, fragment):
    write(work / "prog.py", "open('ran', 'w').close()\n")
    for name, text in files.items():
        write(work / name, text)
    result = run(args, work)
    assert result.returncode == 2, (result.stdout, result.stderr)
    assert result.stderr.startswith("mavu: error: ")
    assert result.stderr.count("\n") == 1, result.stderr
    assert fragment in result.stderr
    assert "Traceback" not in result.stderr
    assert not (work / "ran").exists()  # the program never started


@pytest.mark.parametrize("entry", ["script", "module"])
def test_version(work, entry):
    result = run(["--version"], work, entry)
    assert result.returncode == 0
    assert result.stdout == "mavu {}\n".format(__version__)


def test_help_texts(work):
    result = run(["run", "--help"], work)
    assert result.returncode == 0
    for option in ("--db", "--config", "--include", "--ignore", "--lightweight", "--no-threading", "-m module"):
        assert option in result.stdout
    assert run([], work).returncode == 2


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name == "nt", reason="POSIX signals")
def test_keyboard_interrupt_saves_and_exits_like_python(work):
    write(
        work / "prog.py",
        """
        def loop():
            raise KeyboardInterrupt

        loop()
        """,
    )
    result = run(["run", "prog.py"], work)
    assert result.returncode == -signal.SIGINT
    assert "KeyboardInterrupt" in result.stderr
    assert [r["event"] for r in frames(saved_trace(result, work), "loop")] == ["call", "return"]


def test_enable_without_disable_is_saved_at_exit(work):
    write(
        work / "prog.py",
        """
        import mavu

        def step(n):
            return n + 1

        print(mavu.enable(db_path="exit.db"))
        step(1)
        """,
    )
    result = subprocess.run(
        [sys.executable, "prog.py"], cwd=str(work), capture_output=True, text=True, timeout=TIMEOUT
    )
    assert result.returncode == 0, result.stderr
    trace_id = result.stdout.strip()
    (document,) = db.load_trace(str(work / "exit.db"), trace_id)
    steps = frames(decode_document(document), "step")
    assert [r["event"] for r in steps] == ["call", "return"]


def test_quick_start_sample_and_trace_printer(work):
    """The README's first command: record examples/sample.py, then print
    the stored trace as a call tree."""
    examples = Path(__file__).resolve().parent.parent / "examples"
    result = run(["run", str(examples / "sample.py")], work)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "items: 7, sum of squares: 14\n"
    assert " in 2 threads" in result.stderr
    shown = subprocess.run(
        [sys.executable, str(examples / "show_trace.py")],
        cwd=str(work),
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )
    assert shown.returncode == 0, shown.stderr
    trace_id = SUMMARY.search(result.stderr).group(1)
    lines = shown.stdout.splitlines()
    assert lines[0].startswith("trace " + trace_id)
    text = shown.stdout
    assert "\nthread MainThread\n" in text and "\nthread restocker\n" in text
    assert "    main() -> 7\n" in text
    assert "Inventory.add(self=Inventory(owner='corner shop', counts={}), name='apple', count=3) -> 3" in text
    assert "squares(limit=4) -> 0" in text
    assert "  restock(inventory=Inventory(" in text


def test_program_that_leaves_enable_open_is_saved_once_and_stops_recording(work):
    write(
        work / "prog.py",
        """
        import atexit, sys
        import mavu

        def step(n):
            return n + 1

        # Runs after mavu has saved the trace: nothing may record any more.
        atexit.register(lambda: print("profile at exit:", sys.getprofile()))
        print(mavu.enable(db_path="ignored.db"))
        step(1)
        """,
    )
    result = run(["run", "prog.py"], work)
    assert result.returncode == 0, result.stderr
    trace_id, at_exit = result.stdout.splitlines()
    assert at_exit == "profile at exit: None"
    # enable() joined the run's recording: one trace, in the run's database.
    assert SUMMARY.search(result.stderr).group(1) == trace_id
    assert [i.trace_id for i in db.list_traces(str(work / ".mavu" / "db.sqlite3"))] == [trace_id]
    assert not (work / "ignored.db").exists()
    assert [r["event"] for r in frames(saved_trace(result, work), "step")] == ["call", "return"]


def test_summary_line_says_when_old_traces_were_pruned(work):
    write(work / "prog.py", "def f():\n    return 1\nf()\n")
    first = run(["run", "--db", "t.db", "--config", "max_traces=1", "prog.py"], work)
    assert "; pruned the" not in first.stderr
    first_id = SUMMARY.search(first.stderr).group(1)

    second = run(["run", "--db", "t.db", "--config", "max_traces=1", "prog.py"], work)

    assert second.returncode == 0, second.stderr
    [line] = [text for text in second.stderr.splitlines() if text.startswith("mavu: trace")]
    assert line.endswith("; pruned the 1 oldest trace (0.0 MB) to stay within max_traces = 1 and max_db_mb = 2048")
    second_id = SUMMARY.search(line.split(";")[0]).group(1)
    assert [info.trace_id for info in db.list_traces(str(work / "t.db"))] == [second_id]
    assert first_id != second_id


@pytest.mark.parametrize(
    "options, database, status, command",
    [
        ([], ".mavu/db.sqlite3", 0, "mavu traces import"),
        (["--db", "traces/t.db"], "traces/t.db", 3, "mavu traces import --db traces/t.db"),
    ],
)
def test_a_failed_save_keeps_the_exit_status_and_the_document(work, options, database, status, command):
    # The program leaves something that is not a database where the trace
    # goes, after mavu checked the path.
    write(
        work / "prog.py",
        """
        import os, sys

        def work(n):
            return n * 2

        work(21)
        os.makedirs(os.path.dirname({database!r}), exist_ok=True)
        with open({database!r}, "wb") as handle:
            handle.write(b"not a database " * 300)
        sys.exit({status})
        """.format(database=database, status=status),
    )
    result = run(["run"] + options + ["prog.py"], work)
    assert result.returncode == status, result.stderr
    [line] = result.stderr.splitlines()
    assert line.startswith("mavu: trace trc_") and " could not be saved: " in line, line
    assert line.endswith("; to store it: " + command), line
    trace_id = line.split()[2]
    unsaved = work / os.path.dirname(database) / "unsaved"
    # The document, and beside it the facts it was to be stored with.
    [kept] = [path for path in unsaved.iterdir() if not path.name.endswith(".json")]
    assert kept.name.startswith(trace_id)
    assert json.loads((unsaved / (kept.name + ".json")).read_text())["cwd"] == os.path.realpath(str(work))

    os.remove(str(work / database))
    imported = run(command.split()[1:], work)
    assert imported.returncode == 0, imported.stderr
    assert imported.stdout.splitlines() == [
        "stored {} from {}: 2 calls in 1 thread".format(trace_id, os.path.relpath(str(kept), str(work))),
        "1 document stored in {}".format(database),
    ]
    assert not any(unsaved.iterdir())
    [stored] = db.load_trace(str(work / database), trace_id)
    [info] = db.trace_info(str(work / database), trace_id)
    assert info.metadata["cwd"] == os.path.realpath(str(work))
    assert [r["event"] for r in frames(decode_document(stored), "work")] == ["call", "return"]
    # Nothing left to import.
    again = run(command.split()[1:], work)
    assert again.returncode == 0 and again.stdout.startswith("no kept trace documents in ")


def test_import_names_what_it_cannot_store(work):
    write(work / "stray.msgpack", "not a document")
    result = run(["traces", "import", "stray.msgpack", "missing.msgpack"], work)
    assert result.returncode == 2
    assert result.stderr.splitlines()[0].startswith("mavu: error: cannot import stray.msgpack: ")
    assert result.stderr.splitlines()[1] == "mavu: error: cannot import missing.msgpack: No such file or directory"
    assert result.stdout == "0 documents stored in .mavu/db.sqlite3\n"
    assert (work / "stray.msgpack").exists()
