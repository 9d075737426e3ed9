"""Processes forked or spawned while threads record: children finish, record
their own events into their own state, and make ids of their own.

Each scenario runs in a child interpreter under a hard time limit, since a
lock left held across fork would hang it for ever."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
HANG_AFTER = int(os.environ.get("MAVU_HANG_AFTER", "60"))

PRELUDE = textwrap.dedent(
    """
    import faulthandler, json, multiprocessing, os, signal, sys, threading, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads on 3.12+
    faulthandler.dump_traceback_later({hang_after}, exit=True)
    sys.path.insert(0, {tests_dir!r})
    from plugin_helpers import install_serializer
    install_serializer()
    from mavu import _mavu
    from conftest import FakeProfiler, decode_document, records_of

    def busy(n):
        # Called by the recording threads around the fork.
        total = n
        return total

    def marker(who):
        # The child's own event.
        return who

    def frame_ids(document, name):
        return [r["frame_id"] for r in records_of(document)
                if r.get("type") == "frame" and r["co_name"] == name]

    def bound_child():
        # faulthandler's timer cannot be re-armed after fork (it waits for
        # its watchdog thread, which the child does not have): an alarm
        # dumps the stacks and then ends the child.
        faulthandler.register(signal.SIGALRM, all_threads=True, chain=True)
        signal.alarm({hang_after})

    def child_work(profiler):
        # Runs in a child: records its own calls, builds, reports.
        bound_child()
        for i in range(20):
            marker("child")
        _mavu.register_noop_profiler()
        doc = decode_document(profiler.native_profiler.build_trace())
        return {{"marker_ids": frame_ids(doc, "marker"), "busy_ids": frame_ids(doc, "busy")}}

    stop = threading.Event()
    def recorder():
        # Bounded, so that a parent waiting for a hung child cannot fill
        # its memory with records.
        for _ in range(20000):
            if stop.is_set():
                break
            busy(1)
            time.sleep(0)

    profiler = FakeProfiler({{"threading": True}})
    _mavu.register_profiler(profiler)
    threads = [threading.Thread(target=recorder) for _ in range(3)]
    for t in threads:
        t.start()
    time.sleep(0.05)
    """
)

FINISH = textwrap.dedent(
    """
    stop.set()
    for t in threads:
        t.join(30)
    for i in range(20):
        marker("parent")
    _mavu.register_noop_profiler()
    threading.setprofile(None)
    doc = decode_document(profiler.native_profiler.build_trace())
    print(json.dumps({"alive": [t.name for t in threads if t.is_alive()], "children": children,
                      "parent_ids": frame_ids(doc, "marker") + frame_ids(doc, "busy")}))
    """
)

SCENARIOS = {
    "os.fork": """
        children = []
        for _ in range(5):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                os.write(w, json.dumps(child_work(profiler)).encode())
                os._exit(0)
            os.close(w)
            with os.fdopen(r) as f:
                out = f.read()
            _, status = os.waitpid(pid, 0)
            children.append({"status": status, **json.loads(out)})
    """,
    "multiprocessing fork": """
        def target(queue):
            queue.put(child_work(profiler))
        ctx = multiprocessing.get_context("fork")
        children = []
        for _ in range(3):
            queue = ctx.Queue()
            p = ctx.Process(target=target, args=(queue,))
            p.start()
            result = queue.get(timeout=60)
            p.join(60)
            children.append({"status": p.exitcode, **result})
    """,
    "multiprocessing spawn": """
        import spawn_child
        # The spawned child must not run this script again as its main
        # module: without a file name it imports only spawn_child.
        del sys.modules["__main__"].__file__
        ctx = multiprocessing.get_context("spawn")
        children = []
        for _ in range(2):
            queue = ctx.Queue()
            p = ctx.Process(target=spawn_child.target, args=(queue,))
            p.start()
            result = queue.get(timeout=120)
            p.join(60)
            children.append({"status": p.exitcode, **result})
    """,
}

SPAWN_CHILD = textwrap.dedent(
    """
    import faulthandler, sys
    sys.path.insert(0, {tests_dir!r})

    def marker(who):
        return who

    def target(queue):
        import signal
        faulthandler.register(signal.SIGALRM, all_threads=True, chain=True)
        signal.alarm({hang_after})
        from plugin_helpers import install_serializer
        install_serializer()
        from mavu import _mavu
        from conftest import FakeProfiler, decode_document, records_of
        profiler = FakeProfiler({{"threading": True}})
        _mavu.register_profiler(profiler)
        for i in range(20):
            marker("child")
        _mavu.register_noop_profiler()
        doc = decode_document(profiler.native_profiler.build_trace())
        ids = [r["frame_id"] for r in records_of(doc) if r.get("type") == "frame" and r["co_name"] == "marker"]
        queue.put({{"marker_ids": ids, "busy_ids": []}})
    """
)


@pytest.mark.parametrize("mode", sorted(SCENARIOS))
def test_children_record_on_their_own(tmp_path, mode):
    (tmp_path / "spawn_child.py").write_text(SPAWN_CHILD.format(hang_after=HANG_AFTER, tests_dir=TESTS_DIR))
    script = tmp_path / "scenario.py"
    script.write_text(
        PRELUDE.format(hang_after=HANG_AFTER, tests_dir=TESTS_DIR) + textwrap.dedent(SCENARIOS[mode]) + FINISH
    )
    done = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, timeout=HANG_AFTER + 120, cwd=str(tmp_path)
    )
    assert done.returncode == 0, done.stderr[-4000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["alive"] == []
    parent_ids = set(result["parent_ids"])
    assert len(parent_ids) >= 40  # 20 marker calls, each a call and a return
    seen_in_children = set()
    for child in result["children"]:
        assert child["status"] == 0
        # Every call of the child and its return: 20 pairs.
        assert len(child["marker_ids"]) == 40
        # Only ids the child made itself: its buffers also hold what the
        # parent had recorded before the fork.
        ids = set(child["marker_ids"])
        assert not ids & parent_ids, "a child made ids its parent also made"
        assert not ids & seen_in_children, "two children made the same ids"
        seen_in_children |= ids
