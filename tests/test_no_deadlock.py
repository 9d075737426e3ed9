"""Plugin code and serializers that give up the interpreter lock, wait for
other profiled threads, build traces or run the garbage collector never hang
the profiled program.

Each scenario runs in a child process; faulthandler ends a hung child and
prints every thread's stack, so the failure shows where it waits."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
HANG_AFTER = 60

PRELUDE = textwrap.dedent(
    """
    import faulthandler, gc, json, sys, threading, time
    faulthandler.dump_traceback_later({hang_after}, exit=True)
    sys.path.insert(0, {tests_dir!r})
    from plugin_helpers import definition, install_serializer
    install_serializer()
    import mavu.plugins, mavu.serialize
    from mavu import _mavu
    from conftest import FakeProfiler, decode_document, records_of

    ROUNDS = 40
    WAIT = 30
    profiler = None
    real_dump = mavu.serialize.dump_msgpack

    def ping(i):
        token = "ping"
        return i

    def pong(i):
        token = "pong"
        return i

    def run_pair(first, second):
        # Two profiled threads; each scenario makes one wait for the other.
        def loop(fn):
            for i in range(ROUNDS):
                fn(i)
        threads = [threading.Thread(target=loop, args=(fn,), name=fn.__name__) for fn in (first, second)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(WAIT * 4)
        return [t.name for t in threads if t.is_alive()]

    def finish(alive):
        _mavu.register_noop_profiler()
        threading.setprofile(None)
        records = records_of(decode_document(profiler.native_profiler.build_trace()))
        seen = {{}}
        for r in records:
            if r.get("type") == "frame" and r["co_name"] in ("ping", "pong"):
                key = r["co_name"] + ":" + r["event"]
                seen[key] = seen.get(key, 0) + 1
        print(json.dumps({{"alive": alive, "seen": seen}}))
    """
)

# Each scenario sets up plugins or the serializer, registers `profiler`
# with threading on and calls finish(run_pair(ping, pong)). The counts it
# expects in the last document: built traces taken mid-run drop records, so
# those scenarios say None.
SCENARIOS = {
    # Each thread's plugin waits, with the interpreter lock released, for
    # the other thread's plugin to have run.
    "plugins_wait_for_each_other": (
        """
        ping_seen = [threading.Event() for _ in range(ROUNDS)]
        pong_seen = [threading.Event() for _ in range(ROUNDS)]
        def process_ping(frame, event, arg, context):
            i = frame.f_locals["i"]
            ping_seen[i].set()
            assert pong_seen[i].wait(WAIT), "pong never reached its plugin"
            return {"i": i}
        def process_pong(frame, event, arg, context):
            i = frame.f_locals["i"]
            pong_seen[i].set()
            assert ping_seen[i].wait(WAIT), "ping never reached its plugin"
            return {"i": i}
        mavu.plugins.load_plugin_data = lambda config: [
            definition(["ping"], "", events=["call"], process=process_ping),
            definition(["pong"], "", events=["call"], process=process_pong),
        ]
        profiler = FakeProfiler({"threading": True})
        _mavu.register_profiler(profiler)
        finish(run_pair(ping, pong))
        """,
        True,
    ),
    # A plugin's filter sleeps, so the other thread runs meanwhile.
    "plugin_call_sleeps": (
        """
        def call(frame, event, arg, context):
            time.sleep(0.001)
            return True
        mavu.plugins.load_plugin_data = lambda config: [definition(["ping", "pong"], "", call=call)]
        profiler = FakeProfiler({"threading": True})
        _mavu.register_profiler(profiler)
        finish(run_pair(ping, pong))
        """,
        True,
    ),
    # The serializer of one thread waits at a barrier that only the other
    # thread's serializer can open.
    "serializers_meet_at_a_barrier": (
        """
        barrier = threading.Barrier(2)
        def dump(value):
            if isinstance(value, dict) and value.get("token") in ("ping", "pong"):
                barrier.wait(WAIT)
            return real_dump(value)
        mavu.serialize.dump_msgpack = dump
        profiler = FakeProfiler({"threading": True})
        _mavu.register_profiler(profiler)
        finish(run_pair(ping, pong))
        """,
        True,
    ),
    # Plugin code and the serializer build traces themselves, in the
    # middle of an event, while the other thread records.
    "build_inside_plugin_and_serializer": (
        """
        def process(frame, event, arg, context):
            profiler.native_profiler.build_trace()
            return {}
        def dump(value):
            if isinstance(value, dict) and "token" in value:
                profiler.native_profiler.build_trace()
            return real_dump(value)
        mavu.plugins.load_plugin_data = lambda config: [definition(["ping"], "", process=process)]
        mavu.serialize.dump_msgpack = dump
        profiler = FakeProfiler({"threading": True})
        _mavu.register_profiler(profiler)
        finish(run_pair(ping, pong))
        """,
        None,
    ),
    # Finalisers run the collector and profiled code from inside the
    # serializer and the plugin phase.
    "collector_runs_from_finalisers": (
        """
        class Cycle:
            def __init__(self):
                self.me = self
            def __del__(self):
                ping(-1)
                gc.collect()
        def process(frame, event, arg, context):
            Cycle()
            gc.collect()
            return {}
        def dump(value):
            Cycle()
            if isinstance(value, dict) and "token" in value:
                gc.collect()
            return real_dump(value)
        mavu.plugins.load_plugin_data = lambda config: [definition(["pong"], "", process=process)]
        mavu.serialize.dump_msgpack = dump
        profiler = FakeProfiler({"threading": True})
        _mavu.register_profiler(profiler)
        finish(run_pair(ping, pong))
        """,
        None,
    ),
}


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_scenario_finishes(tmp_path, name):
    body, complete = SCENARIOS[name]
    script = tmp_path / "scenario.py"
    script.write_text(PRELUDE.format(hang_after=HANG_AFTER, tests_dir=TESTS_DIR) + textwrap.dedent(body))
    done = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, timeout=HANG_AFTER + 60, cwd=str(tmp_path)
    )
    assert done.returncode == 0, done.stderr[-4000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["alive"] == []
    rounds = 40
    if complete:
        assert result["seen"] == {"ping:call": rounds, "ping:return": rounds, "pong:call": rounds, "pong:return": rounds}
    else:
        # Only the records since the last build are in the final document.
        assert set(result["seen"]) <= {"ping:call", "ping:return", "pong:call", "pong:return"}
    assert "Traceback" not in done.stderr, done.stderr[-4000:]
