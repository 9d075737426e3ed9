"""Return records of frames that exceptions leave: each says that it raised,
with the exception's type and message, on every interpreter, whatever way
the exception took (caught by a caller, through C code, out of a thread,
thrown into a generator, closed, awaited)."""

from __future__ import annotations

import gc
import importlib.util
import json
import os
import subprocess
import sys
import threading

import msgspec
import pytest

from conftest import records_of
from mavu import _mavu, serialize

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "samples")
PROGRAM_FILE = os.path.join(SAMPLES, "raising_program.py")


def load_program():
    module_spec = importlib.util.spec_from_file_location("raising_program", PROGRAM_FILE)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


program = load_program()

pytestmark = pytest.mark.usefixtures("no_profile_left")

# What the interpreter lets a profiler see differs: from 3.12 on a monitoring
# tool of mavu's own sees every exception that leaves a frame; before, the
# exception is seen where it next reaches Python code, so one that C code
# swallows (hasattr, close() after a finally, a task's outermost coroutine)
# is recorded as raised, its type unknown.
EVERY_EXCEPTION_SEEN = sys.version_info >= (3, 12)
UNKNOWN = ("raised", None, None)
ZERO = ("raised", "ZeroDivisionError", "division by zero")


def recorded(fn, *, lightweight=False, make_profiler):
    profiler = make_profiler({"threading": True, "lightweight_repr": lightweight})
    # Before 3.12 a collection that runs Python code (a finalizer, say) in
    # the instant between a frame's exit and the exception's arrival in the
    # next frame comes first, and the exception is recorded unnamed; the
    # suite leaves garbage enough for that to happen now and then.
    gc.disable()
    _mavu.register_profiler(profiler)
    try:
        fn()
    except Exception:
        pass  # the scenario's own: what the records say of it is the test
    finally:
        _mavu.register_noop_profiler()
        gc.enable()
    return serialize.loads(profiler.native_profiler.build_trace())


def program_returns(document):
    """(function, arg) of every return record of the program's frames, the
    main thread's first."""
    return [
        (r["co_name"], r["arg"])
        for r in records_of(document)
        if r.get("type") == "frame" and r["event"] == "return" and r["path"].rsplit(":", 1)[0].endswith("raising_program.py")
    ]


def is_raised(value):
    return isinstance(value, dict) and value.get("$mavu") == "raised"


def exits_by_exception(document):
    return [(name, (arg["how"], arg["type"], arg["message"])) for name, arg in program_returns(document) if is_raised(arg)]


def run_except_star():
    namespace = {"__name__": "raising_program"}
    exec(compile(program.EXCEPTION_GROUP_SOURCE, PROGRAM_FILE, "exec"), namespace)
    namespace["leaves_a_group"]()


def closed_generator_exits():
    # 3.13 closes a generator suspended outside any try block without
    # running it again: there is no resumption to record.
    return [] if sys.version_info >= (3, 13) else [("plain", ("closed", "GeneratorExit", ""))]


CANCELLED = ("thrown", "asyncio.exceptions.CancelledError", "")

CASES = {
    "caught by the caller": (program.caught_by_the_caller, [("by_division", ZERO)]),
    "re-raised": (program.reraises, [("by_division", ZERO), ("reraises", ZERO)]),
    "raise from": (program.wraps, [("by_division", ZERO), ("wraps", ("raised", "ValueError", "wrapped"))]),
    "finally raises another": (
        program.finally_raises,
        [("by_division", ZERO), ("finally_raises", ("raised", "RuntimeError", "in finally"))],
    ),
    "recursion": (lambda: program.recurse(30), [("recurse", ("raised", "KeyError", "'deep'"))] * 31),
    "called by sorted": (program.sorted_by_key, [("key", ZERO), ("sorted_by_key", ZERO)]),
    "called by map": (program.mapped, [("key", ZERO), ("mapped", ZERO)]),
    "unhandled in a thread": (
        program.in_a_thread,
        [
            ("by_index", ("raised", "IndexError", "list index out of range")),
            ("target", ("raised", "IndexError", "list index out of range")),
        ],
    ),
    "thrown into a generator": (
        program.thrown_into,
        [("plain", ("thrown", "ValueError", "thrown in")), ("thrown_into", ("raised", "ValueError", "thrown in"))],
    ),
    "thrown in, another raised": (
        program.thrown_and_replaced,
        [
            ("catches_and_raises", ("raised", "KeyError", "'instead'")),
            ("thrown_and_replaced", ("raised", "KeyError", "'instead'")),
        ],
    ),
    "body of a context manager": (
        program.body_raises,
        [("context", ("thrown", "KeyError", "'body'")), ("body_raises", ("raised", "KeyError", "'body'"))],
    ),
    "generator closed": (program.closed, closed_generator_exits()),
    "generator closed in a try block": (
        program.closed_in_try,
        [("guarded", ("closed", "GeneratorExit", "") if EVERY_EXCEPTION_SEEN else UNKNOWN)],
    ),
    "swallowed by hasattr": (
        program.swallowed_by_hasattr,
        [("__getattr__", ("raised", "AttributeError", "missing") if EVERY_EXCEPTION_SEEN else UNKNOWN)],
    ),
    "coroutine awaited": (program.coroutine_awaited, [("failing_coroutine", ("raised", "OSError", "async fail"))]),
    "task cancelled": (program.task_cancelled, [("sleeper", CANCELLED)]),
    "task failed": (
        program.task_failed,
        [("failing_coroutine", ("raised", "OSError", "async fail") if EVERY_EXCEPTION_SEEN else UNKNOWN)],
    ),
}
if sys.version_info >= (3, 11):
    CASES["except*"] = (run_except_star, [("leaves_a_group", ("raised", "ExceptionGroup", "several (1 sub-exception)"))])


@pytest.mark.parametrize("fn, expected", list(CASES.values()), ids=list(CASES))
def test_every_frame_an_exception_leaves_names_it(make_profiler, fn, expected):
    assert exits_by_exception(recorded(fn, make_profiler=make_profiler)) == expected


@pytest.mark.parametrize("lightweight", [False, True], ids=["full", "lightweight"])
@pytest.mark.parametrize(
    "fn, how_type_message",
    [
        (program.long_message, ("raised", "ValueError", {"$mavu": "truncated", "value": "x" * 500, "more": 100, "reason": "length"})),
        (program.unprintable, ("raised", "raising_program.Unprintable", "<unprintable>")),
        (program.surrogate, ("raised", "ValueError", "bad \\udcff byte")),
        (program.local_class, ("raised", "raising_program.local_class.<locals>.Custom", "inside")),
    ],
    ids=["cut at 500 characters", "str() raises", "lone surrogate", "class of a function"],
)
def test_type_and_message_in_both_forms(make_profiler, lightweight, fn, how_type_message):
    document = recorded(fn, lightweight=lightweight, make_profiler=make_profiler)
    assert exits_by_exception(document) == [(fn.__name__, how_type_message)]


@pytest.mark.parametrize("redact", [True, False], ids=["redacted", "redaction off"])
def test_secret_values_leave_the_message_as_they_leave_the_locals(make_profiler, redact):
    serialize.configure(redact=redact)
    try:
        document = recorded(program.quotes_a_secret, make_profiler=make_profiler)
    finally:
        serialize.reset_config()
    quoted = "<redacted>" if redact else "'tok-12345678'"
    message = "rejected " + quoted
    assert exits_by_exception(document) == [
        ("rejects", ("raised", "PermissionError", message)),
        ("quotes_a_secret", ("raised", "PermissionError", message)),
    ]


def test_a_caught_exception_is_let_go_and_the_next_one_named_afresh(make_profiler):
    # An exception that leaves many frames is named once; that must not keep
    # it alive once caught (programs check that nothing refers to it), and
    # a later exception at the same address must not take its name.
    caught = []
    document = recorded(lambda: caught.extend(program.catches_each(50)), make_profiler=make_profiler)
    assert [[type(r).__name__ for r in refs if type(r).__module__.startswith("mavu")] for refs in caught] == [[]] * 50
    assert exits_by_exception(document) == [("fails", ("raised", "ValueError", "boom {}".format(n))) for n in range(50)]


def test_a_returned_exception_is_a_value(make_profiler):
    [(name, arg)] = program_returns(recorded(program.returns_an_exception, make_profiler=make_profiler))
    assert (name, arg["$mavu"], arg["type"]) == ("returns_an_exception", "exception", "ValueError")


def test_a_tracer_of_the_thread_keeps_its_events(make_profiler):
    # A debugger or coverage tracing the thread sees exactly what it sees
    # without a recording, and the exceptions are named all the same.
    def run_traced(fn):
        seen = []

        def tracer(frame, event, arg):
            if frame.f_code.co_filename == PROGRAM_FILE:
                seen.append((event, frame.f_code.co_name, type(arg[1]).__name__ if event == "exception" else None))
            return tracer

        sys.settrace(tracer)
        try:
            fn()
        finally:
            sys.settrace(None)
        return seen

    def scenario():
        try:
            program.reraises()
        except ZeroDivisionError:
            pass
        with pytest.raises(ValueError):
            program.thrown_into()
        program.swallowed_by_hasattr()
        program.nothing()

    alone = run_traced(scenario)
    under_recording = []
    document = recorded(lambda: under_recording.extend(run_traced(scenario)), make_profiler=make_profiler)
    assert under_recording == alone
    assert ("exception", "reraises", "ZeroDivisionError") in alone
    # Swallowed by hasattr before 3.12: no signal names it, with the tracer
    # there or not, and the record says no more than that it raised.
    assert exits_by_exception(document) == [
        ("by_division", ZERO),
        ("reraises", ZERO),
        ("plain", ("thrown", "ValueError", "thrown in")),
        ("thrown_into", ("raised", "ValueError", "thrown in")),
        ("__getattr__", ("raised", "AttributeError", "missing") if EVERY_EXCEPTION_SEEN else UNKNOWN),
    ]
    # A return of None stays one where the tracer's line events mark the
    # return instruction (3.12 tells returns and unwinds apart by it).
    assert program_returns(document)[-1] == ("nothing", None)


@pytest.mark.skipif(not EVERY_EXCEPTION_SEEN, reason="sys.monitoring arrived in 3.12")
def test_monitoring_tool_leaves_debuggers_and_coverage_their_ids(make_profiler):
    recorded(program.caught_by_the_caller, make_profiler=make_profiler)
    tools = [sys.monitoring.get_tool(tool) for tool in range(6)]
    assert tools.count("mavu") == 1 and "mavu" not in tools[:2]


NO_FREE_TOOL = r"""
import importlib.util, json, sys
sys.path.insert(0, {tests!r})
for tool in range(6):
    if sys.monitoring.get_tool(tool) is None:
        sys.monitoring.use_tool_id(tool, "another tool")
from conftest import FakeProfiler
from mavu import _mavu, serialize
module_spec = importlib.util.spec_from_file_location("raising_program", {program!r})
program = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(program)
profiler = FakeProfiler()
_mavu.register_profiler(profiler)
program.caught_by_the_caller()
program.plain_result = list(program.plain())
_mavu.register_noop_profiler()
document = serialize.loads(profiler.native_profiler.build_trace())
print(json.dumps([(r["co_name"], r["arg"]) for r in document["frames_of_interest"]
                  if r.get("type") == "frame" and r["event"] == "return" and "raising_program" in r["path"]]))
"""


@pytest.mark.skipif(not EVERY_EXCEPTION_SEEN, reason="sys.monitoring arrived in 3.12")
def test_without_a_free_monitoring_tool_the_type_is_unknown():
    script = NO_FREE_TOOL.format(tests=os.path.dirname(os.path.abspath(__file__)), program=PROGRAM_FILE)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    returns = json.loads(done.stdout)
    # Raised, unnamed; and nothing that returned is taken for a raise.
    assert returns == [
        ["by_division", {"$mavu": "raised", "how": "raised", "type": None, "message": None}],
        ["caught_by_the_caller", "caught"],
        ["plain", 1],
        ["plain", 2],
        ["plain", None],
    ]


UNHANDLED = """
import mavu

def inner():
    raise KeyError("missing")

def outer():
    inner()

{start}
outer()
"""


@pytest.mark.parametrize("how", ["python with mavu.enable()", "mavu run"])
def test_unhandled_in_the_main_thread(tmp_path, how):
    script = tmp_path / "prog.py"
    db = str(tmp_path / "t.sqlite3")
    if how == "mavu run":
        script.write_text(UNHANDLED.format(start=""))
        command = [sys.executable, "-m", "mavu", "run", "--db", db, str(script)]
    else:
        script.write_text(UNHANDLED.format(start="mavu.enable(db_path={!r})".format(db)))
        command = [sys.executable, str(script)]
    done = subprocess.run(command, cwd=str(tmp_path), capture_output=True, text=True, timeout=120)
    assert done.returncode == 1 and "KeyError: 'missing'" in done.stderr, done.stderr
    from mavu import db as storage

    [info] = storage.list_traces(db)
    (document,) = storage.load_trace(db, info.trace_id)
    returns = [
        (r["co_name"], r["arg"])
        for r in records_of(serialize.loads(document))
        if r.get("type") == "frame" and r["event"] == "return" and r["path"].startswith("prog.py")
    ]
    missing = {"$mavu": "raised", "how": "raised", "type": "KeyError", "message": "'missing'"}
    assert returns == [("inner", missing), ("outer", missing), ("<module>", missing)]


@pytest.mark.parametrize(
    "encoded, code",
    [
        (msgspec.msgpack.encode(None), None),
        (msgspec.msgpack.encode([1, 2]), None),
        (msgspec.msgpack.encode(msgspec.msgpack.Ext(18, b"\x90")), 18),  # fixext 1
        (msgspec.msgpack.encode(msgspec.msgpack.Ext(18, b"\x93\xa6raised\xc0\xc0")), 18),  # ext 8
        (msgspec.msgpack.encode(msgspec.msgpack.Ext(5, b"\xa1x" * 200)), 5),  # ext 16
        (msgspec.msgpack.encode(msgspec.msgpack.Ext(-1, b"\x00" * 4)), -1),  # fixext 4, negative code
        (b"", None),
    ],
    ids=["nil", "array", "fixext", "ext8", "ext16", "negative", "empty"],
)
def test_extension_code_from_the_header(encoded, code):
    assert serialize.ext_code(encoded) == code


def test_loads_names_the_fields():
    encoded = msgspec.msgpack.encode(msgspec.msgpack.Ext(18, msgspec.msgpack.encode(["closed", "GeneratorExit", ""])))
    assert serialize.loads(encoded) == {"$mavu": "raised", "how": "closed", "type": "GeneratorExit", "message": ""}


def test_threads_keep_their_own_exceptions(make_profiler):
    # Exceptions raised at once in several threads are each named in their
    # own thread.
    barrier = threading.Barrier(4)

    def worker(n):
        barrier.wait()
        for _ in range(20):
            try:
                program.recurse(n)
            except KeyError:
                pass

    def run():
        threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    document = recorded(run, make_profiler=make_profiler)
    for records in document["frames"].values():
        recurse = [r["arg"] for r in records if r.get("type") == "frame" and r["event"] == "return" and r["co_name"] == "recurse"]
        assert recurse and all(arg == {"$mavu": "raised", "how": "raised", "type": "KeyError", "message": "'deep'"} for arg in recurse)
