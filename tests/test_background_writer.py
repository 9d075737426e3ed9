"""Recordings written out while they run, end to end: each program runs in a
child interpreter, records into a real database through the background
writer, and its trace is read back as the viewer reads it.

What must hold: memory stays flat however long a recording runs; the
documents of one trace are read back together, every call once; nothing is
lost at exit, after fork, or when the database refuses the documents (each
is kept in a file, and can be stored later)."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

from mavu import db, model

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 180
# AddressSanitizer holds freed memory back for a while instead of reusing
# it, so there the resident size says nothing about what a recording holds.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_program(tmp_path, body: str, *args: str, **env: str) -> "subprocess.CompletedProcess[str]":
    script = tmp_path / "program.py"
    script.write_text(textwrap.dedent(
        """
        import faulthandler, json, os, sys
        faulthandler.dump_traceback_later({timeout}, exit=True)
        import mavu

        def work(n, payload):
            return n

        def busy(count, payload):
            for n in range(count):
                work(n, payload)
        """
    ).format(timeout=TIMEOUT - 30) + textwrap.dedent(body))
    env = dict(os.environ, PYTHONPATH=TESTS_DIR, **env)
    done = subprocess.run([sys.executable, str(script), *args], cwd=str(tmp_path), capture_output=True,
                          text=True, timeout=TIMEOUT, env=env)
    assert done.returncode == 0, done.stderr[-4000:]
    return done


def work_calls(db_path, trace_id):
    """The calls of work() in the trace, as the viewer's model has them."""
    trace_model = model.build_model(db.load_trace(str(db_path), trace_id))
    return [node for node in trace_model.nodes if node.name.endswith("work")], trace_model


def test_memory_stays_flat_over_a_long_recording(tmp_path):
    # About 400 MB of records through a buffer of 8 MB: the resident size
    # after the first fifth may grow by little more than the buffer, while
    # a recording that kept its records would grow by all of them.
    done = run_program(tmp_path, """
        def rss_mb():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
        payload = "p" * 1500
        samples = []
        # The payload whole in every record (the default string limit is 1000).
        with mavu.trace(db_path="traces.sqlite3", buffer_mb=8, max_trace_mb=0,
                        serializer={"max_string_length": 2000}) as trace_id:
            for step in range(10):
                busy(12_000, payload)
                samples.append(rss_mb())
        print(json.dumps({"trace_id": trace_id, "rss": samples}))
        """)
    result = json.loads(done.stdout.strip().splitlines()[-1])
    rss = result["rss"]
    infos = db.trace_info(str(tmp_path / "traces.sqlite3"), result["trace_id"])
    recorded_mb = sum(info.byte_size for info in infos) / 2**20
    assert recorded_mb > 300
    assert len(infos) > 100  # written out as it went
    if not SANITIZED:
        assert max(rss[2:]) - rss[1] < 40, rss


def test_mavu_run_stays_flat_up_to_its_closing_summary(tmp_path):
    # The line `mavu run` prints at the end counts what the trace holds:
    # read back all at once, 300 MB of records would take more memory than
    # the recording itself did. Peak RSS of the whole process, summary
    # included.
    program = tmp_path / "long.py"
    program.write_text(textwrap.dedent(
        """
        def work(n, payload):
            return n

        payload = "p" * 1500
        for n in range(120_000):
            work(n, payload)
        """
    ))
    done = run_program(tmp_path, """
        import resource
        from mavu.__main__ import main
        status = main(["run", "--db", "traces.sqlite3", "--config", "buffer_mb=8",
                       "--config", "max_trace_mb=0",
                       "--config", "serializer.max_string_length=2000", sys.argv[1]])
        print(json.dumps({"status": status,
                          "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
        """, str(program))
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["status"] == 0
    assert ": 120001 calls in 1 thread" in done.stderr, done.stderr[-2000:]
    path = str(tmp_path / "traces.sqlite3")
    rows = db.trace_info(path, db.list_traces(path)[0].trace_id)
    recorded_mb = sum(info.byte_size for info in rows) / 2**20
    assert recorded_mb > 300
    if not SANITIZED:
        assert result["peak_mb"] < 150, result


def test_writing_out_adds_little_to_the_programs_own_memory(tmp_path):
    # Test suites check their own memory with tracemalloc (more-itertools
    # does). Documents written out in the middle of such a check must not
    # show in it as set-up (the compressor's module and tables) or as large
    # buffers: only the compressed document itself, briefly.
    done = run_program(tmp_path, """
        import tracemalloc
        with mavu.trace(db_path="traces.sqlite3", buffer_mb=1) as trace_id:
            busy(10, "x")
            tracemalloc.start()
            busy(20_000, "y" * 40)
            mavu.writer.drain()
            retained, peak = tracemalloc.get_traced_memory()
            tracemalloc.stop()
        print(json.dumps({"trace_id": trace_id, "retained": retained, "peak": peak}))
        """)
    result = json.loads(done.stdout.strip().splitlines()[-1])
    # Written out during the check, more than once.
    assert len(db.trace_info(str(tmp_path / "traces.sqlite3"), result["trace_id"])) > 3
    assert result["retained"] < 32 * 1024, result
    assert result["peak"] < 128 * 1024, result


def test_documents_of_one_trace_are_read_back_together(tmp_path, store):
    done = run_program(tmp_path, """
        with mavu.trace(db_path=sys.argv[1], buffer_mb=1) as trace_id:
            busy(20_000, "q" * 100)
        print(trace_id)
        """, store)
    trace_id = done.stdout.split()[-1]
    path = store
    infos = db.trace_info(str(path), trace_id)
    assert len(infos) > 10
    assert [info.save_seq for info in infos] == list(range(1, len(infos) + 1))
    assert len(db.load_trace(str(path), trace_id)) == len(infos)
    calls, model = work_calls(path, trace_id)
    assert len(calls) == 20_000 and all(node.ret is not None for node in calls)
    assert model.documents == len(infos)


def test_nothing_is_lost_at_exit(tmp_path, store):
    # enable() left open: the exit saves the rest after what was written
    # out already.
    done = run_program(tmp_path, """
        trace_id = mavu.enable(db_path=sys.argv[1], buffer_mb=1)
        busy(20_000, "r" * 100)
        print(trace_id)
        """, store)
    trace_id = done.stdout.split()[-1]
    calls, _ = work_calls(store, trace_id)
    assert len(calls) == 20_000


def test_a_document_queued_at_exit_is_stored(tmp_path):
    # The program ends right after handing a document to the writer.
    done = run_program(tmp_path, """
        from mavu import _mavu, profiler
        p = profiler.Profiler(config={"buffer_mb": 1}, db_path="traces.sqlite3")
        _mavu.register_profiler(p)
        busy(3_000, "s" * 100)
        _mavu.register_noop_profiler()
        job = p.native_profiler.store_trace()
        print(p.trace_id, job.done())
        """)
    trace_id, done_at_exit = done.stdout.split()[-2:]
    calls, _ = work_calls(tmp_path / "traces.sqlite3", trace_id)
    assert len(calls) == 3_000
    assert done_at_exit in ("True", "False")


def test_a_fork_writes_nothing_twice_and_loses_nothing(tmp_path, store):
    # The parent forks while documents are on their way; the child records
    # on its own and ends. The parent's calls are all stored, once each.
    done = run_program(tmp_path, """
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads on 3.12+
        from mavu import writer
        with mavu.trace(db_path=sys.argv[1], buffer_mb=1) as trace_id:
            busy(10_000, "t" * 100)
            pid = os.fork()
            if pid == 0:
                busy(100, "child")
                writer.drain()  # the parent's documents are not the child's to wait for
                os._exit(0)
            busy(10_000, "t" * 100)
            _, status = os.waitpid(pid, 0)
        print(trace_id, status)
        """, store)
    trace_id, status = done.stdout.split()[-2:]
    assert status == "0"
    calls, _ = work_calls(store, trace_id)
    parents = [node for node in calls if node.call.frame_id]
    frame_ids = [node.call.frame_id for node in parents]
    assert len(frame_ids) == len(set(frame_ids)) >= 20_000


def record_with_a_failing_save(tmp_path, db_path, setup=""):
    """Records 10,000 calls of work() into ``db_path``, written out while they
    run, after the lines ``setup``; what the save that failed says."""
    done = run_program(tmp_path, """
        from mavu import db
        {}
        try:
            with mavu.trace(db_path=sys.argv[1], buffer_mb=1) as trace_id:
                busy(10_000, "u" * 100)
        except db.StorageError as error:
            print(json.dumps({{"trace_id": trace_id, "kept": error.kept_path, "message": str(error)}}))
        """.format(textwrap.indent(textwrap.dedent(setup), " " * 8).strip()), str(db_path), TMPDIR=str(tmp_path))
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_documents_the_database_refuses_are_kept_and_can_be_stored_later(tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("not a folder")
    result = record_with_a_failing_save(tmp_path, blocker / "traces.sqlite3")
    # The folder beside the database cannot be made: the temporary folder.
    kept_folder = os.path.dirname(result["kept"])
    assert kept_folder.startswith(str(tmp_path)) and result["kept"] in result["message"]
    # Every document written out while recording, and the last; their
    # names sort in the order they were made.
    kept = sorted(os.path.join(kept_folder, name) for name in os.listdir(kept_folder) if name.endswith(".msgpack"))
    assert len(kept) > 5 and result["kept"] in kept
    good = tmp_path / "good.sqlite3"
    for path in kept:
        db.save_kept_trace(str(good), path)
    assert os.listdir(kept_folder) == []
    calls, _ = work_calls(good, result["trace_id"])
    assert len(calls) == 10_000


def test_a_fault_while_storing_keeps_the_document_and_the_writer_goes_on(tmp_path):
    # Not a refusal of the database: an exception of another kind, once.
    result = record_with_a_failing_save(tmp_path, tmp_path / "traces.sqlite3", """
        real_insert = db._insert
        def insert_failing_once(*args):
            db._insert = real_insert
            raise RuntimeError("a fault while storing")
        db._insert = insert_failing_once
        """)
    assert "RuntimeError: a fault while storing" in result["message"] and result["kept"] in result["message"]
    # The documents after it were stored; the kept one completes the trace,
    # back in its place: every call whole, in the order they were made.
    calls, _ = work_calls(tmp_path / "traces.sqlite3", result["trace_id"])
    assert 0 < len(calls) < 10_000
    db.save_kept_trace(str(tmp_path / "traces.sqlite3"), result["kept"])
    calls, _ = work_calls(tmp_path / "traces.sqlite3", result["trace_id"])
    assert [node.arguments()["n"] for node in calls] == list(range(10_000))
    assert all(node.call is not None and node.ret is not None for node in calls)


def test_a_small_last_document_is_stored_by_its_caller_only_when_nothing_is_queued(tmp_path):
    # Between tests a small document is stored at once by the calling thread;
    # it never overtakes a document of the same trace still queued, and a
    # large one still goes to the writer thread.
    import sqlite3

    from mavu import writer

    path = str(tmp_path / "db.sqlite3")

    def submit(trace_id, size, between_calls):
        document = msgpack_document(size)
        return writer.submit(path, trace_id, [document], {"byte_size": len(document)}, timeout=30,
                             between_calls=between_calls)

    first = submit("trc_at_once", 100, True)
    assert first.done() and first.wait() is not None

    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")  # the writer thread waits for this lock
    try:
        queued = submit("trc_ordered", 200, False)
        after = submit("trc_ordered", 300, True)
        large = submit("trc_large", writer._AT_ONCE_BYTES + 1, True)
        assert not (queued.done() or after.done() or large.done())
    finally:
        holder.execute("COMMIT")
        holder.close()
    writer.drain()
    assert [(info.save_seq, info.byte_size) for info in db.trace_info(path, "trc_ordered")] == [
        (1, len(msgpack_document(200))), (2, len(msgpack_document(300)))]
    assert large.wait() is not None


def msgpack_document(size):
    import msgpack

    return msgpack.packb({"frames_of_interest": [], "frames": {}, "padding": "x" * size})
