"""Plugin records: what a watched call or return adds to the trace, their
frame ids, the plugins' callables, and failures that cost one record and
one warning."""

from __future__ import annotations

import collections.abc
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import types
from typing import Any, Dict, Iterator, List

import pytest

from plugin_helpers import (  # noqa: F401  (fixtures)
    BASE_KEYS,
    definition,
    frame_records,
    mavu_warnings,
    plugin_records,
    serializer,
    summary,
    use_plugins,
)

HERE = "test_plugin_records.py"
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def caller_line() -> int:
    return sys._getframe(1).f_lineno


def watched(line: int) -> int:
    return line * 2


WATCHED_RETURN_LINE = watched.__code__.co_firstlineno + 1


def call_watched() -> int:
    return watched(caller_line())


def recursive(n: int) -> int:
    return n if n == 0 else recursive(n - 1)


def twice() -> None:
    watched(0)
    watched(0)


LIBRARY_SOURCE = "def libfunc(x):\n    return x + 1\n"
LIBRARY_FILE = "/x/site-packages/libmod.py"
library: Dict[str, Any] = {}
exec(compile(LIBRARY_SOURCE, LIBRARY_FILE, "exec"), library)


def call_library() -> int:
    return library["libfunc"](caller_line())


def test_call_and_return_records(use_plugins, record):
    use_plugins([definition(["watched"], HERE)])
    records = record(call_watched)["frames_of_interest"]
    assert summary(records) == [
        "call_watched:call",
        "caller_line:call",
        "caller_line:return",
        "plugin_call",
        "watched:call",
        "watched:return",
        "plugin_return",
        "call_watched:return",
    ]
    call, ret = plugin_records(records)
    [outer_call, _] = frame_records(records, "call_watched")
    frame_call, frame_return = frame_records(records, "watched")

    assert list(call) == BASE_KEYS and list(ret) == BASE_KEYS
    assert (call["type"], ret["type"]) == ("plugin_call", "plugin_return")
    assert call["frame_id"] == ret["frame_id"]
    assert call["frame_id"].startswith("frm_") and len(call["frame_id"]) == 30
    assert call["frame_id"] != frame_call["frame_id"]
    assert call["thread"] == threading.current_thread().name
    assert call["thread_native_id"] == threading.get_native_id()
    assert isinstance(call["timestamp"], float)
    # The plugin phase runs before the frame record is written.
    assert call["timestamp"] <= frame_call["timestamp"] <= ret["timestamp"] <= frame_return["timestamp"]
    assert abs(call["timestamp"] - time.time()) < 60
    # At the call the innermost recorded frame encloses it; at the return the
    # returning frame itself was recorded.
    line = frame_records(records, "caller_line")[1]["arg"]
    assert call["user_code_call_site"] == {"call_frame_id": outer_call["frame_id"], "line_number": line}
    assert ret["user_code_call_site"] == {
        "call_frame_id": frame_call["frame_id"],
        "line_number": WATCHED_RETURN_LINE,
    }


def test_library_frame_gets_plugin_records_without_frame_records(use_plugins, record):
    use_plugins([definition(["libfunc"], "site-packages/libmod.py")])
    records = record(call_library)["frames_of_interest"]
    assert summary(records) == [
        "call_library:call",
        "caller_line:call",
        "caller_line:return",
        "plugin_call",
        "plugin_return",
        "call_library:return",
    ]
    call, ret = plugin_records(records)
    [outer, _] = frame_records(records, "call_library")
    line = frame_records(records, "caller_line")[1]["arg"]
    assert call["frame_id"] == ret["frame_id"]
    # The library frame is not on the stack: both records point at the
    # recorded caller, at the line of the call.
    expected_site = {"call_frame_id": outer["frame_id"], "line_number": line}
    assert call["user_code_call_site"] == ret["user_code_call_site"] == expected_site


def test_call_without_recorded_enclosing_frame_has_no_call_site(use_plugins, make_profiler, serializer):
    from conftest import decode_document
    from mavu import _mavu

    use_plugins([definition(["libfunc"], "site-packages/libmod.py", events=["call"])])
    profiler = make_profiler()
    _mavu.register_profiler(profiler)
    try:
        # Registration happened inside this function, so no frame of this
        # thread is on the call-frame stack.
        library["libfunc"](1)
    finally:
        _mavu.register_noop_profiler()
    [rec] = plugin_records(decode_document(profiler.native_profiler.build_trace())["frames_of_interest"])
    assert rec["user_code_call_site"] is None


def test_recursion_gives_each_level_its_own_id(use_plugins, record):
    use_plugins([definition(["recursive"], HERE)])
    records = plugin_records(record(recursive, 3)["frames_of_interest"])
    calls = [r["frame_id"] for r in records if r["type"] == "plugin_call"]
    returns = [r["frame_id"] for r in records if r["type"] == "plugin_return"]
    assert [r["type"] for r in records] == ["plugin_call"] * 4 + ["plugin_return"] * 4
    assert len(set(calls)) == 4
    assert returns == calls[::-1]


def count_calls(frame, event, arg, context):
    context.setdefault("seen", []).append(event)
    return True


@pytest.mark.parametrize(
    "events, expected_types",
    [
        (["return"], ["plugin_return", "plugin_return"]),
        (["call"], ["plugin_call", "plugin_call"]),
        (["call", "return"], ["plugin_call", "plugin_return"] * 2),
        ([], []),
    ],
)
def test_events_filter(use_plugins, record, events, expected_types):
    contexts: List[Dict[str, Any]] = []

    def build_context(config):
        contexts.append({})
        return contexts[-1]

    use_plugins([definition(["watched"], HERE, events=events, call=count_calls, build_context=build_context)])
    records = plugin_records(record(twice)["frames_of_interest"])
    assert [r["type"] for r in records] == expected_types
    # The predicate runs before the events filter, for every event.
    assert contexts[0]["seen"] == ["call", "return", "call", "return"]
    if events == ["return"]:
        # No call record stored an id: every return gets a fresh one.
        assert records[0]["frame_id"] != records[1]["frame_id"]


def test_predicate_sees_frame_event_arg_and_context(use_plugins, record):
    seen = []
    context = {"mine": True}

    def call(frame, event, arg, ctx):
        seen.append((frame.f_code.co_name, type(event), event, arg, ctx is context))
        return event == "return"

    use_plugins([definition(["watched"], HERE, call=call, build_context=lambda config: context)])
    records = plugin_records(record(watched, 21)["frames_of_interest"])
    assert seen == [("watched", str, "call", None, True), ("watched", str, "return", 42, True)]
    assert [r["type"] for r in records] == ["plugin_return"]


def test_file_name_test_comes_before_any_python_call(use_plugins, record):
    called = []

    def spy(*args):
        called.append(args)
        return True

    use_plugins([definition(["watched"], "/not/this/file.py", call=spy, process=spy)])
    assert plugin_records(record(twice)["frames_of_interest"]) == []
    assert called == []


class ReadOnlyMapping(collections.abc.Mapping):
    def __init__(self, data: Dict[str, Any]) -> None:
        self._data = data

    def __getitem__(self, key: str) -> Any:
        return self._data[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._data)

    def __len__(self) -> int:
        return len(self._data)


class DictSubclass(dict):
    pass


MERGED = {"extra": 1, "frame_id": "frm_mine", "type": "renamed", "more": [1, 2]}


@pytest.mark.parametrize(
    "make",
    [dict, DictSubclass, ReadOnlyMapping, types.MappingProxyType],
    ids=["dict", "dict subclass", "Mapping", "mappingproxy"],
)
def test_process_result_is_merged_like_dict_update(use_plugins, record, make):
    use_plugins(
        [definition(["watched"], HERE, events=["call"], subtype="sub", process=lambda f, e, a, c: make(dict(MERGED)))]
    )
    [rec] = plugin_records(record(watched, 1)["frames_of_interest"])
    # Overwritten keys keep their place; new ones follow in the mapping's order.
    assert list(rec) == BASE_KEYS + ["subtype", "extra", "more"]
    assert rec["frame_id"] == "frm_mine"
    assert rec["type"] == "renamed"
    assert rec["subtype"] == "sub"
    assert (rec["extra"], rec["more"]) == (1, [1, 2])


def test_subtype_follows_type(use_plugins, record):
    use_plugins([definition(["watched"], HERE, subtype="query")])
    records = plugin_records(record(watched, 1)["frames_of_interest"])
    assert [list(r) for r in records] == [BASE_KEYS + ["subtype"]] * 2
    assert [r["subtype"] for r in records] == ["query", "query"]


def test_lightweight_repr_encodes_plugin_records(use_plugins, record, serializer, monkeypatch):
    plain = serializer.dump_msgpack

    def light(value):
        if isinstance(value, dict) and "user_code_call_site" in value:
            value = dict(value, encoder="lightweight")
        return plain(value)

    monkeypatch.setattr(serializer, "dump_msgpack_lightweight_repr", light)
    use_plugins([definition(["watched"], HERE, events=["call"])])
    [rec] = plugin_records(record(watched, 1, config={"lightweight_repr": True})["frames_of_interest"])
    assert rec["encoder"] == "lightweight"


# ---------------------------------------------------------------------------
# Failures: one warning, no record from the failing processor, the next
# processor still runs, and the frame's own records are untouched.


def on_call(outcome: Any, otherwise: Any = True):
    """A plugin callable that misbehaves at the call event only."""

    def fn(frame, event, arg, context):
        if event != "call":
            return otherwise
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    return fn


class ExplodingMapping(ReadOnlyMapping):
    def __getitem__(self, key: str) -> Any:
        raise RuntimeError("cannot read " + key)


def failing_serializer(kind: str):
    def patch(serializer, monkeypatch):
        plain = serializer.dump_msgpack

        def dump(value):
            if isinstance(value, dict) and value.get("type") == "failing":
                if kind == "raise":
                    raise OverflowError("value too large")
                return "not bytes"
            return plain(value)

        monkeypatch.setattr(serializer, "dump_msgpack", dump)

    return patch


FAILURES = {
    "call raises": ({"call": on_call(ValueError("predicate broke"))}, None, ValueError, ["call"]),
    "call returns 1": ({"call": on_call(1)}, None, TypeError, ["call"]),
    "call returns 0": ({"call": on_call(0)}, None, TypeError, ["call"]),
    "call returns None": ({"call": on_call(None)}, None, TypeError, ["call"]),
    "call not callable": ({"call": "not callable"}, None, TypeError, ["call", "return"]),
    "process raises": ({"process": on_call(KeyError("missing"), {})}, None, KeyError, ["call"]),
    "process returns None": ({"process": on_call(None, {})}, None, TypeError, ["call"]),
    "process returns pairs": ({"process": on_call([("a", 1)], {})}, None, TypeError, ["call"]),
    "type becomes an int": ({"process": on_call({"type": 5}, {})}, None, TypeError, ["call"]),
    "merge raises": ({"process": on_call(ExplodingMapping({"k": 1}), {})}, None, RuntimeError, ["call"]),
    "serializer raises": ({}, failing_serializer("raise"), OverflowError, ["call"]),
    "serializer returns a str": ({}, failing_serializer("str"), TypeError, ["call"]),
}


@pytest.mark.parametrize("keys, patch, error, failing_events", list(FAILURES.values()), ids=list(FAILURES))
def test_failing_processor_gives_one_warning_and_no_record(
    use_plugins, record, mavu_warnings, serializer, monkeypatch, keys, patch, error, failing_events
):
    if patch is not None:
        patch(serializer, monkeypatch)
    failing = definition(["watched"], HERE, call_type="failing", return_type="failing_return", **keys)
    healthy = definition(["watched"], HERE, call_type="healthy", events=["call"])
    use_plugins([failing, healthy])
    records = record(watched, 1)["frames_of_interest"]

    assert [r["type"] for r in plugin_records(records)] == (
        ["healthy"] if "return" in failing_events else ["healthy", "failing_return"]
    )
    assert summary(frame_records(records, "watched")) == ["watched:call", "watched:return"]
    # One warning per failing event, each with the error and the event.
    assert [w.args[2] for w in mavu_warnings] == failing_events
    for warning in mavu_warnings:
        assert warning.levelname == "WARNING"
        assert isinstance(warning.exc_info[1], error)
        filename, name, event, frame_locals = warning.args
        assert filename.endswith(HERE) and name == "watched"
        assert frame_locals == {"line": 1}


def test_failing_mapping_check_goes_to_the_unraisable_hook(use_plugins, record, mavu_warnings, monkeypatch):
    class Unclassifiable:
        @property  # type: ignore[misc]
        def __class__(self):
            raise RuntimeError("no class today")

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    use_plugins([definition(["watched"], HERE, events=["call"], process=lambda f, e, a, c: Unclassifiable())])
    records = record(watched, 1)["frames_of_interest"]
    assert plugin_records(records) == []
    assert [type(u.exc_value) for u in unraisable] == [RuntimeError]
    [warning] = mavu_warnings
    assert isinstance(warning.exc_info[1], TypeError)
    assert "Mapping" in str(warning.exc_info[1])


def test_id_stored_at_a_call_survives_a_failed_record(use_plugins, record, mavu_warnings, serializer, monkeypatch):
    plain = serializer.dump_msgpack
    refused_ids = []

    def dump(value):
        if isinstance(value, dict) and value.get("type") == "plugin_call":
            refused_ids.append(value["frame_id"])
            raise ValueError("call record refused")
        return plain(value)

    monkeypatch.setattr(serializer, "dump_msgpack", dump)
    use_plugins([definition(["watched"], HERE)])
    records = plugin_records(record(twice)["frames_of_interest"])
    assert [r["type"] for r in records] == ["plugin_return", "plugin_return"]
    assert [r["frame_id"] for r in records] == refused_ids
    assert len(set(refused_ids)) == 2
    assert len(mavu_warnings) == 2


# ---------------------------------------------------------------------------
# Several threads in the plugin phase at once. Plugin code may give up the
# interpreter lock and may take Python locks that other profiled threads
# hold; a hang would stop the whole interpreter, so each script runs in a
# child process with a hard time limit.


def run_bounded(tmp_path, source: str, timeout: int) -> Dict[str, Any]:
    script = tmp_path / "script.py"
    script.write_text(source)
    done = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, timeout=timeout + 60, cwd=str(tmp_path)
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


DEADLOCK_SCRIPT = textwrap.dedent(
    """
    import faulthandler, json, os, sys, threading, time
    faulthandler.dump_traceback_later({timeout}, exit=True)
    sys.path.insert(0, {tests_dir!r})
    from plugin_helpers import definition, install_serializer, plugin_records
    install_serializer()
    import mavu.plugins
    from mavu import _mavu
    from conftest import FakeProfiler, decode_document, records_of

    THREADS, CALLS = 4, {calls}

    def watched(i):
        return i

    def call(frame, event, arg, context):
        time.sleep(0)
        return True

    def process(frame, event, arg, context):
        os.stat(context["path"])
        time.sleep(0)
        return {{"i": frame.f_locals["i"], "worker": threading.current_thread().name}}

    mavu.plugins.load_plugin_data = lambda config: [
        definition(["watched"], "", call=call, process=process, build_context=lambda c: {{"path": sys.executable}})
    ]

    def worker():
        for i in range(CALLS):
            watched(i)

    profiler = FakeProfiler({{"threading": True}})
    _mavu.register_profiler(profiler)
    threads = [threading.Thread(target=worker, name="w%d" % n) for n in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout={timeout})
    alive = [t.name for t in threads if t.is_alive()]
    _mavu.register_noop_profiler()
    threading.setprofile(None)
    records = plugin_records(records_of(decode_document(profiler.native_profiler.build_trace())))
    print(json.dumps({{"alive": alive, "records": [[r["worker"], r["type"], r["i"], r["frame_id"]] for r in records]}}))
    """
)


def test_threads_whose_plugin_code_releases_the_interpreter_lock(tmp_path):
    calls, timeout = 200, 60
    result = run_bounded(tmp_path, DEADLOCK_SCRIPT.format(timeout=timeout, tests_dir=TESTS_DIR, calls=calls), timeout)
    assert result["alive"] == []
    by_worker: Dict[str, List[Any]] = {}
    for worker, kind, i, frame_id in result["records"]:
        by_worker.setdefault(worker, []).append((kind, i, frame_id))
    assert sorted(by_worker) == ["w0", "w1", "w2", "w3"]
    for records in by_worker.values():
        assert [(kind, i) for kind, i, _ in records] == [
            (kind, i) for i in range(calls) for kind in ("plugin_call", "plugin_return")
        ]
        # Each return repeats the id of its call.
        assert all(records[k][2] == records[k + 1][2] for k in range(0, len(records), 2))


# One thread's plugin fails, and the warning needs a logging handler's lock;
# another thread holds that lock while its handler runs (profiled) Python
# code. Neither may wait for the other.
LOCK_ORDER_SCRIPT = textwrap.dedent(
    """
    import faulthandler, json, logging, sys, threading, time
    faulthandler.dump_traceback_later({timeout}, exit=True)
    sys.path.insert(0, {tests_dir!r})
    from plugin_helpers import definition, install_serializer
    install_serializer()
    import mavu.plugins
    from mavu import _mavu
    from conftest import FakeProfiler

    CALLS = {calls}

    def watched(i):
        return i

    def failing(frame, event, arg, context):
        raise ValueError("plugin broke")

    def helper():
        return None

    class PythonHandler(logging.Handler):
        def __init__(self):
            super().__init__()
            self.warnings = 0
            self.app = 0

        def emit(self, record):
            for _ in range(5):
                helper()
            time.sleep(0)
            if record.name == "mavu":
                self.warnings += 1
            else:
                self.app += 1

    mavu.plugins.load_plugin_data = lambda config: [definition(["watched"], "", events=["call"], process=failing)]
    handler = PythonHandler()
    logging.getLogger().addHandler(handler)

    def plugin_failures():
        for i in range(CALLS):
            watched(i)

    def app_logging():
        for i in range(CALLS):
            logging.getLogger("app").warning("message %d", i)

    profiler = FakeProfiler({{"threading": True}})
    _mavu.register_profiler(profiler)
    threads = [threading.Thread(target=plugin_failures), threading.Thread(target=app_logging)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout={timeout})
    _mavu.register_noop_profiler()
    threading.setprofile(None)
    print(json.dumps({{"alive": [t.is_alive() for t in threads], "warnings": handler.warnings, "app": handler.app}}))
    """
)


def test_plugin_warning_and_a_busy_logging_handler_in_two_threads(tmp_path):
    calls, timeout = 300, 60
    result = run_bounded(tmp_path, LOCK_ORDER_SCRIPT.format(timeout=timeout, tests_dir=TESTS_DIR, calls=calls), timeout)
    assert result == {"alive": [False, False], "warnings": calls, "app": calls}
