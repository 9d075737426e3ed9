"""Frame records of real programs: one record per recorded call and return,
with its 12 entries in order, ids that pair calls with returns, and call sites
that point at the enclosing recorded call."""

from __future__ import annotations

import importlib.util
import os
import threading
import time

import msgpack
import pytest

import mavu.serialize
from mavu import _mavu
from mavu import _mavu_testing as t

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "samples")
PROGRAM_FILE = os.path.join(SAMPLES, "recorded_program.py")

RECORD_KEYS = [
    "path", "co_name", "qualname", "event", "frame_id", "arg", "locals",
    "thread", "thread_native_id", "timestamp", "type", "user_code_call_site",
]


def load_program(name="recorded_program"):
    module_spec = importlib.util.spec_from_file_location(name, PROGRAM_FILE)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


program = load_program()
line_of = program.line_of


pytestmark = pytest.mark.usefixtures("no_profile_left")


def frames_of(records, *names):
    return [r for r in records if r.get("type") == "frame" and r["co_name"] in names]


def events(records):
    return [(r["co_name"], r["event"]) for r in records]


def raw_records(document_bytes):
    """frames_of_interest with every map as a list of pairs, to see key order."""
    doc = msgpack.unpackb(document_bytes, raw=False, strict_map_key=False, object_pairs_hook=list)
    return dict(doc)["frames_of_interest"]


def record_raw(make_profiler, fn, *args, config=None):
    profiler = make_profiler(config)
    _mavu.register_profiler(profiler)
    try:
        fn(*args)
    finally:
        _mavu.register_noop_profiler()
    return profiler.native_profiler.build_trace()


# --- the record itself ------------------------------------------------------


def test_record_has_the_twelve_keys_in_order(make_profiler):
    records = raw_records(record_raw(make_profiler, program.outer, 1))
    assert records, "nothing was recorded"
    for pairs in records:
        assert [k for k, _ in pairs] == RECORD_KEYS


def test_call_and_return_records_of_one_function(make_profiler, monkeypatch):
    monkeypatch.chdir(SAMPLES)
    before = time.time()
    doc = msgpack.unpackb(record_raw(make_profiler, program.inner, 21), raw=False, strict_map_key=False)
    after = time.time()
    call, ret = frames_of(doc["frames_of_interest"], "inner")

    assert call["event"] == "call" and ret["event"] == "return"
    assert call["path"] == "recorded_program.py:%d" % program.inner.__code__.co_firstlineno
    assert ret["path"] == "recorded_program.py:%d" % (program.inner.__code__.co_firstlineno + 1)
    assert call["co_name"] == ret["co_name"] == "inner"
    assert call["qualname"] == ret["qualname"] == "recorded_program.inner"
    assert call["frame_id"] == ret["frame_id"]
    assert call["frame_id"].startswith("frm_") and len(call["frame_id"]) == 30
    assert call["arg"] is None and ret["arg"] == 42
    assert call["locals"] == ret["locals"] == {"x": 21}
    main = threading.main_thread()
    for r in (call, ret):
        assert r["thread"] == main.name
        assert r["thread_native_id"] == main.native_id
        assert r["type"] == "frame"
        assert type(r["timestamp"]) is float
        assert before <= r["timestamp"] <= after
        assert r["user_code_call_site"] is None  # the outermost recorded call
    assert call["timestamp"] <= ret["timestamp"]


def test_locals_at_call_are_the_arguments(record):
    records = record(program.outer, 1)["frames_of_interest"]
    call, ret = frames_of(records, "outer")
    assert call["locals"] == {"a": 1}
    assert ret["locals"] == {"a": 1, "b": 2, "c": 4}
    assert ret["arg"] == 4


def test_method_qualname_names_its_class(record):
    records = record(program.greets)["frames_of_interest"]
    (call, _ret) = frames_of(records, "greet")
    assert call["qualname"] == "recorded_program.Greeter.greet"


# --- call sites --------------------------------------------------------------


def test_call_site_is_the_enclosing_call_and_the_line_in_progress(record):
    records = record(program.outer, 1)["frames_of_interest"]
    outer_call, outer_ret = frames_of(records, "outer")
    inner_call, inner_ret = frames_of(records, "inner")
    expected = {"call_frame_id": outer_call["frame_id"], "line_number": line_of("outer calls inner")}
    assert inner_call["user_code_call_site"] == expected
    assert inner_ret["user_code_call_site"] == expected
    assert outer_call["user_code_call_site"] is None
    assert outer_ret["user_code_call_site"] is None


def test_call_site_skips_library_frames(record):
    # copy.deepcopy is library code: the call site of __deepcopy__ is the
    # user's line that called into the library.
    records = record(program.copies)["frames_of_interest"]
    (copies_call, _) = frames_of(records, "copies")
    hook_call = frames_of(records, "__deepcopy__")[0]
    assert hook_call["user_code_call_site"] == {
        "call_frame_id": copies_call["frame_id"],
        "line_number": line_of("user code calls into the library"),
    }
    assert not any("copy.py" in r["path"] for r in records)


def test_recursion_gives_each_level_its_own_id(record):
    records = frames_of(record(program.factorial, 3)["frames_of_interest"], "factorial")
    assert [r["event"] for r in records] == ["call"] * 3 + ["return"] * 3
    calls, returns = records[:3], records[3:]
    ids = [r["frame_id"] for r in calls]
    assert len(set(ids)) == 3
    assert [r["frame_id"] for r in returns] == ids[::-1]
    assert [r["arg"] for r in returns] == [1, 2, 6]
    assert [r["locals"]["n"] for r in calls] == [3, 2, 1]
    line = line_of("factorial recurses")
    assert calls[0]["user_code_call_site"] is None
    for caller, callee in zip(calls, calls[1:]):
        assert callee["user_code_call_site"] == {"call_frame_id": caller["frame_id"], "line_number": line}


def test_generator_resumptions_are_separate_calls(record):
    records = record(program.advance_three)["frames_of_interest"]
    gen = frames_of(records, "countdown")
    assert [r["event"] for r in gen] == ["call", "return"] * 3
    call_ids = [r["frame_id"] for r in gen[0::2]]
    assert len(set(call_ids)) == 3
    for call, ret in zip(gen[0::2], gen[1::2]):
        assert ret["frame_id"] == call["frame_id"]
    assert [r["arg"] for r in gen[1::2]] == [2, 1, None]
    (driver, _) = frames_of(records, "advance_three")
    assert gen[4]["user_code_call_site"] == {
        "call_frame_id": driver["frame_id"],
        "line_number": line_of("the third resumption ends the generator"),
    }


def test_exception_that_propagates_is_named_by_the_return(record):
    records = record(program.catches)["frames_of_interest"]
    assert events(frames_of(records, "fails", "catches")) == [
        ("catches", "call"), ("fails", "call"), ("fails", "return"), ("catches", "return"),
    ]
    fails_call, fails_ret = frames_of(records, "fails")
    assert mavu.serialize.loads(msgpack.packb(fails_ret["arg"])) == {
        "$mavu": "raised", "how": "raised", "type": "recorded_program.Failure", "message": "expected",
    }
    assert fails_ret["frame_id"] == fails_call["frame_id"]
    assert frames_of(records, "catches")[1]["arg"] == "caught"


def registers_here(profiler):
    _mavu.register_profiler(profiler)
    return "registered inside"


def test_return_of_the_registering_function_has_no_frame_id(make_profiler):
    profiler = make_profiler()
    registers_here(profiler)
    _mavu.register_noop_profiler()
    records = profiler.native_profiler.build_trace()
    doc = msgpack.unpackb(records, raw=False, strict_map_key=False)
    (ret,) = frames_of(doc["frames_of_interest"], "registers_here")
    assert ret["event"] == "return"
    assert ret["frame_id"] is None
    assert ret["arg"] == "registered inside"
    assert ret["user_code_call_site"] is None


@pytest.fixture
def fail_for(monkeypatch):
    """fail_for(value): the serializer raises ValueError for `value` itself
    and for any dict that holds it; everything else is encoded normally."""
    real = mavu.serialize.dump_msgpack

    def install(value):
        def dump(v):
            if v is value or (isinstance(v, dict) and any(x is value for x in v.values())):
                raise ValueError("cannot encode this one")
            return real(v)

        monkeypatch.setattr(mavu.serialize, "dump_msgpack", dump)

    return install


@pytest.mark.parametrize("which", ["call_fails_return_succeeds", "return_fails"])
def test_failed_event_leaves_the_call_sites_of_later_calls_intact(record, fail_for, which):
    # A call whose record fails is not on the stack; a return whose record
    # fails still takes its call off. Either way the next call's site is the
    # enclosing call.
    fail_for(program.MARKER)
    records = record(program.failing_then_sibling, getattr(program, which))["frames_of_interest"]
    (parent_call, parent_ret) = frames_of(records, "failing_then_sibling")
    probe_call, probe_ret = frames_of(records, "probe")
    expected = {"call_frame_id": parent_call["frame_id"], "line_number": line_of("the sibling call")}
    assert probe_call["user_code_call_site"] == expected
    assert probe_ret["user_code_call_site"] == expected
    assert parent_ret["frame_id"] == parent_call["frame_id"]
    failing = frames_of(records, which)
    assert [r["event"] for r in failing] == (["return"] if which == "call_fails_return_succeeds" else ["call"])


class NameRefusingGlobals(dict):
    """Module globals whose "__name__" cannot be read (through the mapping
    protocol, which the interpreter's own look-ups bypass) while "refuse"
    is set."""

    def __getitem__(self, key):
        if key == "__name__" and dict.get(self, "refuse"):
            raise RuntimeError("no name yet")
        return dict.__getitem__(self, key)


def test_return_of_unrecorded_call_never_takes_an_earlier_frames_id(make_profiler, tmp_path):
    # The module's name cannot be read at its call, so the call is not
    # recorded; the code lifts that before its return, which is recorded.
    # The same code run twice may reuse the frame's memory; the second
    # return must not borrow the first run's id.
    path = tmp_path / "unnamed_at_first.py"
    code = compile("refuse = False\nvalue = 1\n", str(path), "exec")
    profiler = make_profiler()
    _mavu.register_profiler(profiler)
    try:
        exec(code, NameRefusingGlobals(__name__="first"))
        exec(code, NameRefusingGlobals(__name__="second", refuse=True))
    finally:
        _mavu.register_noop_profiler()
    doc = msgpack.unpackb(profiler.native_profiler.build_trace(), raw=False, strict_map_key=False)
    module_records = [r for r in doc["frames_of_interest"] if r["co_name"] == "<module>"]
    assert events(module_records) == [("<module>", "call"), ("<module>", "return"), ("<module>", "return")]
    first_call, first_ret, second_ret = module_records
    assert first_ret["frame_id"] == first_call["frame_id"]
    assert second_ret["frame_id"] is None


# --- paths -------------------------------------------------------------------


@pytest.mark.parametrize(
    "filename, cwd, expected",
    [
        ("/srv/app/views.py", "/srv/app", "views.py"),
        ("/srv/app/pkg/views.py", "/srv/app", "pkg/views.py"),
        ("/srv/app/pkg/views.py", "/srv/app/", "pkg/views.py"),
        ("/srv/application/views.py", "/srv/app", "/srv/application/views.py"),
        ("/elsewhere/views.py", "/srv/app", "/elsewhere/views.py"),
        ("/srv/app/views.py", "/", "srv/app/views.py"),
        ("relative/views.py", "/", "relative/views.py"),
        ("relative/views.py", "/srv/app", "relative/views.py"),
        ("<string>", "/srv/app", "<string>"),
        ("/srv/app/views.py", None, "/srv/app/views.py"),
    ],
)
def test_relative_path(filename, cwd, expected):
    assert t.relative_path(filename, cwd) == expected


def inner_path(record):
    records = record(program.inner, 1)["frames_of_interest"]
    return frames_of(records, "inner")[0]["path"]


def test_path_follows_the_working_directory(record, monkeypatch, tmp_path):
    line = program.inner.__code__.co_firstlineno
    monkeypatch.chdir(SAMPLES)
    assert inner_path(record) == "recorded_program.py:%d" % line
    monkeypatch.chdir(os.path.dirname(SAMPLES))
    assert inner_path(record) == "samples/recorded_program.py:%d" % line
    monkeypatch.chdir(tmp_path)
    assert inner_path(record) == "%s:%d" % (PROGRAM_FILE, line)
    monkeypatch.chdir("/")
    assert inner_path(record) == "%s:%d" % (PROGRAM_FILE.lstrip("/"), line)


def test_path_follows_a_change_made_while_recording(record, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    doc = record(program.change_dir, SAMPLES)
    (probe_call, _) = frames_of(doc["frames_of_interest"], "probe")
    (change_call, _) = frames_of(doc["frames_of_interest"], "change_dir")
    assert change_call["path"].startswith(PROGRAM_FILE + ":")
    assert probe_call["path"] == "recorded_program.py:%d" % program.probe.__code__.co_firstlineno


def test_path_follows_a_change_made_by_another_thread(record, monkeypatch, tmp_path):
    # The other thread is not profiled, so only the change itself is seen.
    monkeypatch.chdir(tmp_path)

    def program_run():
        program.probe()
        assert program.run_in_thread(os.chdir, SAMPLES)
        program.probe()

    probes = frames_of(record(program_run)["frames_of_interest"], "probe")
    line = program.probe.__code__.co_firstlineno
    assert [r["path"] for r in probes if r["event"] == "call"] == [
        "%s:%d" % (PROGRAM_FILE, line),
        "recorded_program.py:%d" % line,
    ]


def test_code_compiled_from_a_string(record):
    code = compile("def generated(v):\n    return v\n", "<string>", "exec")
    namespace = {"__name__": "generated_module"}
    exec(code, namespace)
    doc = record(namespace["generated"], 5, config={"filters": {"include_frames": ["<string>"]}})
    call, ret = frames_of(doc["frames_of_interest"], "generated")
    assert call["path"] == "<string>:1"
    assert ret["path"] == "<string>:2"


# --- threads -----------------------------------------------------------------


def interleaved_steps(native_profiler_for_worker=None):
    """Main and worker take turns: main-1, worker-1, main-2, worker-2."""
    first_turn, second_turn, done = threading.Event(), threading.Event(), threading.Event()

    def worker():
        if native_profiler_for_worker is not None:
            native_profiler_for_worker().register_threading_profiler(None, None, None)
        program.ping_pong(first_turn, second_turn, done, ["worker-1", "worker-2"])

    thread = threading.Thread(target=worker, name="sample-worker")
    thread.start()
    program.step("main-1")
    first_turn.set()
    assert second_turn.wait(30)
    program.step("main-2")
    done.set()
    thread.join(30)
    assert not thread.is_alive()
    return thread.native_id


def test_threading_on_keeps_each_threads_records_apart(make_profiler):
    profiler = make_profiler({"threading": True})
    _mavu.register_profiler(profiler)
    try:
        worker_id = interleaved_steps()
    finally:
        _mavu.register_noop_profiler()
        threading.setprofile(None)
    doc = msgpack.unpackb(profiler.native_profiler.build_trace(), raw=False, strict_map_key=False)
    main_steps = frames_of(doc["frames_of_interest"], "step")
    assert [r["locals"]["label"] for r in main_steps if r["event"] == "call"] == ["main-1", "main-2"]
    assert list(doc["frames"]) == [worker_id]
    worker_steps = frames_of(doc["frames"][worker_id], "step")
    assert [r["locals"]["label"] for r in worker_steps if r["event"] == "call"] == ["worker-1", "worker-2"]
    for r in doc["frames"][worker_id]:
        assert r["thread"] == "sample-worker"
        assert r["thread_native_id"] == worker_id
    for r in main_steps:
        assert r["thread_native_id"] == threading.main_thread().native_id


def test_threading_off_interleaves_in_arrival_order(make_profiler):
    profiler = make_profiler({"threading": False})
    _mavu.register_profiler(profiler)
    try:
        worker_id = interleaved_steps(lambda: profiler.native_profiler)
    finally:
        _mavu.register_noop_profiler()
    doc = msgpack.unpackb(profiler.native_profiler.build_trace(), raw=False, strict_map_key=False)
    assert doc["frames"] == {}
    steps = [r for r in frames_of(doc["frames_of_interest"], "step") if r["event"] == "call"]
    assert [(r["locals"]["label"], r["thread_native_id"]) for r in steps] == [
        ("main-1", threading.main_thread().native_id),
        ("worker-1", worker_id),
        ("main-2", threading.main_thread().native_id),
        ("worker-2", worker_id),
    ]


def tick(i):
    return i


def ticker(count):
    for i in range(count):
        tick(i)


def test_no_record_lost_or_doubled_while_another_thread_builds(make_profiler):
    threads_n, calls_n = 4, 2000
    profiler = make_profiler({"threading": True})
    _mavu.register_profiler(profiler)
    native = profiler.native_profiler
    documents = []
    stop = threading.Event()

    def builder():
        while not stop.is_set():
            documents.append(native.build_trace())

    build_thread = threading.Thread(target=builder)
    workers = [threading.Thread(target=ticker, args=(calls_n,)) for _ in range(threads_n)]
    try:
        build_thread.start()
        for w in workers:
            w.start()
        for w in workers:
            w.join(120)
        stop.set()
        build_thread.join(120)
    finally:
        _mavu.register_noop_profiler()
        threading.setprofile(None)
    assert not any(w.is_alive() for w in workers) and not build_thread.is_alive()
    documents.append(native.build_trace())
    assert len(documents) > 2

    seen = {}
    for raw in documents:
        doc = msgpack.unpackb(raw, raw=False, strict_map_key=False)
        for thread_id, records in doc["frames"].items():
            for r in frames_of(records, "tick"):
                key = (thread_id, r["frame_id"], r["event"])
                seen[key] = seen.get(key, 0) + 1
    assert set(seen.values()) == {1}
    per_thread = {}
    for (thread_id, _, event), _n in seen.items():
        per_thread.setdefault(thread_id, []).append(event)
    assert sorted(per_thread) == sorted(w.native_id for w in workers)
    for events_of_thread in per_thread.values():
        assert events_of_thread.count("call") == calls_n
        assert events_of_thread.count("return") == calls_n


# --- module code and class bodies --------------------------------------------


def test_module_code_records_globals_without_builtins(record):
    loaded = []
    doc = record(lambda: loaded.append(load_program("recorded_program_again")))
    module_records = [r for r in doc["frames_of_interest"] if r["co_name"] == "<module>"]
    assert [r["event"] for r in module_records] == ["call", "return"]
    call, ret = module_records
    assert call["qualname"] == "recorded_program_again.<module>"
    assert call["path"].split(":")[0].endswith("recorded_program.py")
    assert call["locals"]["__name__"] == "recorded_program_again"
    assert "__builtins__" not in call["locals"]
    assert "__builtins__" not in ret["locals"]
    assert {"line_of", "outer", "Prepared"} <= set(ret["locals"])
    assert "__builtins__" in vars(loaded[0])


def test_class_bodies_record_their_names_as_a_plain_map(record):
    records = record(program.define_class)["frames_of_interest"]
    call, ret = frames_of(records, "Plain")
    assert type(call["locals"]) is dict and type(ret["locals"]) is dict
    assert ret["locals"]["__qualname__"] == "define_class.<locals>.Plain"
    assert ret["locals"]["attribute"] == 1
    assert "method" in ret["locals"]


def test_prepared_class_namespaces_record_their_names(record):
    records = record(program.define_prepared_classes)["frames_of_interest"]
    (_, mapping_ret) = frames_of(records, "WithMapping")
    (_, dict_ret) = frames_of(records, "WithDictSubclass")
    # Encoded as the same plain map as any other locals, whatever the
    # namespace's type.
    assert type(mapping_ret["locals"]) is dict and mapping_ret["locals"]["colour"] == "blue"
    assert type(dict_ret["locals"]) is dict and dict_ret["locals"]["shape"] == "round"


def test_function_locals_are_a_plain_map(record):
    # On 3.13 f_locals of a function is a proxy, not a dict.
    def with_closure():
        captured = 3

        def uses():
            return captured

        return uses()

    records = record(with_closure)["frames_of_interest"]
    (_, ret) = frames_of(records, "with_closure")
    assert type(ret["locals"]) is dict
    assert ret["locals"]["captured"] == 3


def test_removed_working_directory_keeps_whole_file_names(record, monkeypatch, tmp_path):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    line = program.inner.__code__.co_firstlineno
    assert inner_path(record) == "%s:%d" % (PROGRAM_FILE, line)
