"""Registration of a profiler, the module's functions and class, the threading
hook, internal faults, the once-per-process initialisation, and the lifetime
of the per-thread state."""

from __future__ import annotations

import faulthandler
import gc
import inspect
import logging
import os
import sys
import threading
import typing
import weakref

import pytest

import mavu.plugins
from conftest import FakeProfiler, decode_document, records_of
from stand_ins import install_serializer
from mavu import _mavu
from mavu import _mavu_testing as T

try:
    import numpy
except ImportError:  # no wheels for some interpreters
    numpy = None

needs_numpy = pytest.mark.skipif(numpy is None, reason="numpy is not installed")
JOIN_TIMEOUT = 20


@pytest.fixture(autouse=True)
def clean_profile_state():
    # Tests start threads and wait on events; a hang dumps every stack and
    # ends the run instead of blocking it.
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
    _mavu.register_noop_profiler()
    threading.setprofile(None)
    sys.setprofile(None)


@pytest.fixture(autouse=True)
def serializer(monkeypatch):
    install_serializer(monkeypatch)


@pytest.fixture
def mavu_warnings():
    """Records of the logger "mavu"."""
    records: typing.List[logging.LogRecord] = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append(record)

    handler = Collect(logging.WARNING)
    logger = logging.getLogger("mavu")
    logger.addHandler(handler)
    try:
        yield records
    finally:
        logger.removeHandler(handler)


def spy_profile(frame, event, arg):
    return None


def work(n):
    return n + 1


def threading_hook():
    getprofile = getattr(threading, "getprofile", None)  # 3.10+
    return getprofile() if getprofile else threading._profile_hook  # type: ignore[attr-defined]


def run_thread(target, *args, name=None):
    thread = threading.Thread(target=target, args=args, name=name)
    thread.start()
    thread.join(JOIN_TIMEOUT)
    assert not thread.is_alive()
    return thread


def is_internal_fault(error: BaseException) -> bool:
    return isinstance(error, BaseException) and not isinstance(error, Exception)


# --- the module and its class ------------------------------------------------


def test_module_shape():
    assert _mavu.__doc__ in ("", None)
    public = [n for n in vars(_mavu) if not n.startswith("__")]
    assert sorted(public) == ["register_noop_profiler", "register_profiler"]


def test_text_signatures(make_profiler):
    profiler = make_profiler()
    _mavu.register_profiler(profiler)
    _mavu.register_noop_profiler()
    native = profiler.native_profiler
    assert type(native).__module__ == "mavu._mavu" and type(native).__name__ == "MavuProfiler"
    assert str(inspect.signature(_mavu.register_profiler)) == "(profiler)"
    assert str(inspect.signature(_mavu.register_noop_profiler)) == "()"
    assert str(inspect.signature(native.build_trace)) == "()"
    assert str(inspect.signature(native.save_request_in_db)) == "()"
    assert str(inspect.signature(native.register_threading_profiler)) == "(_frame, _event, _arg)"
    cls = type(native)
    assert str(inspect.signature(cls.register_threading_profiler)) == "(self, /, _frame, _event, _arg)"
    assert cls.register_threading_profiler.__text_signature__ == "($self, _frame, _event, _arg)"
    assert cls.build_trace.__text_signature__ == "($self)"
    assert cls.save_request_in_db.__text_signature__ == "($self)"
    assert _mavu.register_profiler.__text_signature__ == "(profiler)"
    # The doc string is the signature line only.
    for fn in (_mavu.register_profiler, _mavu.register_noop_profiler, cls.build_trace,
               cls.save_request_in_db, cls.register_threading_profiler):
        assert fn.__doc__ is None, fn


def test_class_has_no_constructor(make_profiler):
    profiler = make_profiler()
    _mavu.register_profiler(profiler)
    _mavu.register_noop_profiler()
    with pytest.raises(TypeError, match="^No constructor defined$"):
        type(profiler.native_profiler)()


ARGUMENT_ERRORS = [
    ("register()", "register_profiler() missing 1 required positional argument: 'profiler'"),
    ("register(p, p)", "register_profiler() takes 1 positional argument but 2 were given"),
    ("register(p, profiler=p)", "register_profiler() got multiple values for argument 'profiler'"),
    ("register(prof=p)", "register_profiler() got an unexpected keyword argument 'prof'"),
    ("register(p, extra=1)", "register_profiler() got an unexpected keyword argument 'extra'"),
    ("hook()", "MavuProfiler.register_threading_profiler() missing 3 required positional arguments: "
               "'_frame', '_event', and '_arg'"),
    ("hook(1)", "MavuProfiler.register_threading_profiler() missing 2 required positional arguments: "
                "'_event' and '_arg'"),
    ("hook(1, _event=2)", "MavuProfiler.register_threading_profiler() missing 1 required positional "
                          "argument: '_arg'"),
    ("hook(1, 2, 3, 4)", "MavuProfiler.register_threading_profiler() takes 3 positional arguments but 4 "
                         "were given"),
    ("hook(1, 2, 3, _frame=1)", "MavuProfiler.register_threading_profiler() got multiple values for "
                                "argument '_frame'"),
    ("hook(1, 2, 3, frame=1)", "MavuProfiler.register_threading_profiler() got an unexpected keyword "
                               "argument 'frame'"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS, ids=[c for c, _ in ARGUMENT_ERRORS])
def test_argument_errors(make_profiler, call, message):
    registered = make_profiler()
    _mavu.register_profiler(registered)
    _mavu.register_noop_profiler()
    namespace = {
        "register": _mavu.register_profiler,
        "hook": registered.native_profiler.register_threading_profiler,
        "p": make_profiler(),
    }
    sys.setprofile(spy_profile)
    with pytest.raises(TypeError) as info:
        eval(call, namespace)
    assert str(info.value) == message
    assert sys.getprofile() is spy_profile
    assert not hasattr(namespace["p"], "native_profiler")


def test_register_threading_profiler_by_keyword(make_profiler):
    profiler = make_profiler()
    _mavu.register_profiler(profiler)
    _mavu.register_noop_profiler()
    native = profiler.native_profiler
    assert native.register_threading_profiler(_frame=1, _event=2, _arg=3) is None
    assert sys.getprofile() is native


def test_register_noop_profiler_takes_no_arguments():
    with pytest.raises(TypeError, match=r"register_noop_profiler\(\) takes no arguments \(1 given\)"):
        _mavu.register_noop_profiler(1)


# --- registration outcomes ---------------------------------------------------


class NotCallable:
    """Complete but not callable; its configuration must not even be read."""

    reads = 0
    db_path = "x"
    one_trace_per_test = False
    trace_id = "trc_x"
    source = "tests"

    @property
    def config(self):
        NotCallable.reads += 1
        return {}


@pytest.mark.parametrize("profiler", [42, None, "profiler", NotCallable()], ids=["int", "None", "str", "object"])
def test_not_callable_installs_nothing(profiler):
    NotCallable.reads = 0
    sys.setprofile(spy_profile)
    with pytest.raises(TypeError, match="^profiler object is not callable$"):
        _mavu.register_profiler(profiler)
    assert sys.getprofile() is spy_profile
    assert NotCallable.reads == 0
    assert not hasattr(profiler, "native_profiler")


def test_registration_installs_the_callback_and_records(make_profiler):
    profiler = make_profiler()
    assert _mavu.register_profiler(profiler) is None
    native = profiler.native_profiler
    assert sys.getprofile() is native
    work(1)
    _mavu.register_noop_profiler()
    assert sys.getprofile() is None
    work(2)
    events = [(r["co_name"], r["event"], r["locals"]) for r in records_of(decode_document(native.build_trace()))]
    assert ("work", "call", {"n": 1}) in events
    assert ("work", "return", {"n": 1}) in events
    assert all(locals_ != {"n": 2} for _, _, locals_ in events)
    # The buffers were drained by the build; a stopped profiler still builds.
    assert decode_document(native.build_trace())["frames_of_interest"] == []


def test_second_registration_replaces_the_first(make_profiler):
    profiler = make_profiler()
    _mavu.register_profiler(profiler)
    first = profiler.native_profiler
    _mavu.register_profiler(profiler)
    second = profiler.native_profiler
    assert second is not first
    assert sys.getprofile() is second
    work(1)
    _mavu.register_noop_profiler()
    assert not any(r["co_name"] == "work" for r in records_of(decode_document(first.build_trace())))
    assert any(r["co_name"] == "work" for r in records_of(decode_document(second.build_trace())))


class SlotsProfiler:
    __slots__ = ("config", "db_path", "one_trace_per_test", "trace_id", "source")

    def __init__(self):
        self.config = {"threading": True}
        self.db_path = "x"
        self.one_trace_per_test = False
        self.trace_id = "trc_x"
        self.source = "tests"

    def __call__(self, *args):
        return None


class ReadOnlyProfiler(FakeProfiler):
    @property
    def native_profiler(self):
        return "read-only"


class RefusingProfiler(FakeProfiler):
    def __setattr__(self, name, value):
        if name == "native_profiler":
            raise PermissionError("not here")
        super().__setattr__(name, value)


@pytest.mark.parametrize(
    "make, error",
    [
        (SlotsProfiler, AttributeError),
        (lambda: ReadOnlyProfiler({"threading": True}), AttributeError),
        (lambda: RefusingProfiler({"threading": True}), PermissionError),
    ],
    ids=["slots", "property-without-setter", "setattr-raises"],
)
def test_native_profiler_that_cannot_be_set_installs_nothing(make, error):
    profiler = make()
    sys.setprofile(spy_profile)
    with pytest.raises(error):
        _mavu.register_profiler(profiler)
    assert sys.getprofile() is spy_profile
    assert threading_hook() is None


class ConfigFailsLater(FakeProfiler):
    """The configuration can be read once; the second read raises."""

    def __init__(self, config):
        self._config = config
        self.reads = 0
        super().__init__(config)

    @property
    def config(self):
        self.reads += 1
        if self.reads > 1:
            raise LookupError("config is gone")
        return self._config

    @config.setter
    def config(self, value):
        self._config = value


def test_config_read_failing_after_install_keeps_the_callback():
    profiler = ConfigFailsLater({"threading": True})
    with pytest.raises(LookupError, match="config is gone"):
        _mavu.register_profiler(profiler)
    _mavu_native = profiler.native_profiler
    installed = sys.getprofile()
    _mavu.register_noop_profiler()
    assert installed is _mavu_native
    assert profiler.reads == 2
    assert threading_hook() is None


def test_failing_threading_hook_keeps_the_callback(monkeypatch, make_profiler):
    def setprofile(func):
        raise RuntimeError("no hooks today")

    monkeypatch.setattr(threading, "setprofile", setprofile)
    profiler = make_profiler({"threading": True})
    with pytest.raises(RuntimeError, match="no hooks today"):
        _mavu.register_profiler(profiler)
    installed = sys.getprofile()
    _mavu.register_noop_profiler()
    assert installed is profiler.native_profiler


class MissingThreading(dict):
    def __missing__(self, key):
        if key == "threading":
            return True
        raise KeyError(key)


class RaisingThreading(dict):
    def __getitem__(self, key):
        if key == "threading":
            raise RuntimeError("threading cannot be read")
        return super().__getitem__(key)


HOOK_CONFIGS = [
    pytest.param({}, False, id="missing"),
    pytest.param({"threading": True}, True, id="True"),
    pytest.param({"threading": False}, False, id="False"),
    pytest.param({"threading": 1}, False, id="int-1"),
    pytest.param({"threading": "yes"}, False, id="str"),
    pytest.param("numpy-true", True, id="numpy-true", marks=needs_numpy),
    # The hook's flag is read with item access, so a dict subclass answers.
    pytest.param(MissingThreading(), True, id="subclass-missing"),
    pytest.param(RaisingThreading(), False, id="subclass-raises"),
]


@pytest.mark.parametrize("config, hooked", HOOK_CONFIGS)
def test_threading_hook(make_profiler, config, hooked):
    if config == "numpy-true":
        config = {"threading": numpy.bool_(True)}
    profiler = make_profiler(config)
    assert _mavu.register_profiler(profiler) is None
    hook = threading_hook()
    _mavu.register_noop_profiler()
    threading.setprofile(None)
    if hooked:
        assert hook == profiler.native_profiler.register_threading_profiler
        assert hook.__self__ is profiler.native_profiler
    else:
        assert hook is None


def test_thread_started_afterwards_records_after_its_first_event(make_profiler):
    profiler = make_profiler({"threading": True})
    seen = {}

    class Worker(threading.Thread):
        def run(self):
            seen["profile"] = sys.getprofile()
            work(1)

    _mavu.register_profiler(profiler)
    try:
        worker = Worker(name="worker-1")
        worker.start()
        worker.join(JOIN_TIMEOUT)
        assert not worker.is_alive()
    finally:
        _mavu.register_noop_profiler()
        threading.setprofile(None)
    native = profiler.native_profiler
    assert seen["profile"] is native
    document = decode_document(native.build_trace())
    own = document["frames"][worker.native_id]
    # From 3.12 on the first event the hook sees is the return from
    # sys.setprofile() itself, so the call of run() is recorded there.
    swallowed_run_call = sys.version_info < (3, 12)
    expected = [("work", "call"), ("work", "return"), ("run", "return")]
    if not swallowed_run_call:
        expected.insert(0, ("run", "call"))
    assert [(r["co_name"], r["event"]) for r in own] == expected
    assert {r["thread"] for r in own} == {"worker-1"}
    assert {r["thread_native_id"] for r in own} == {worker.native_id}
    assert not any(r["thread"] == "worker-1" for r in document["frames_of_interest"])


def test_without_threading_new_threads_are_not_profiled(make_profiler):
    profiler = make_profiler({})
    seen = {}

    def target():
        seen["profile"] = sys.getprofile()
        work(1)

    _mavu.register_profiler(profiler)
    try:
        run_thread(target)
    finally:
        _mavu.register_noop_profiler()
    assert seen["profile"] is None
    document = decode_document(profiler.native_profiler.build_trace())
    assert document["frames"] == {}
    assert not any(r["co_name"] in ("target", "work") for r in document["frames_of_interest"])


def test_register_threading_profiler_switches_the_calling_thread(make_profiler):
    profiler = make_profiler()
    _mavu.register_profiler(profiler)
    _mavu.register_noop_profiler()
    native = profiler.native_profiler
    work(0)  # not recorded
    assert native.register_threading_profiler(None, "call", None) is None
    assert sys.getprofile() is native
    work(1)
    _mavu.register_noop_profiler()
    calls = [r["locals"]["n"] for r in records_of(decode_document(native.build_trace())) if r["co_name"] == "work"]
    assert calls == [1, 1]


def pause_and_restore_profiling():
    """What a benchmark fixture does around its timed runs."""
    saved = sys.getprofile()
    sys.setprofile(None)
    work(0)
    sys.setprofile(saved)
    work(1)


def test_profiler_put_back_by_setprofile_records_again(make_profiler):
    # sys.getprofile() answers the native profiler; code that pauses
    # profiling puts that object back as a Python-level profile function.
    profiler = make_profiler()
    _mavu.register_profiler(profiler)
    native = profiler.native_profiler
    pause_and_restore_profiling()
    installed = sys.getprofile()
    work(2)
    _mavu.register_noop_profiler()
    assert installed is native
    calls = [r["locals"]["n"] for r in records_of(decode_document(native.build_trace())) if r["co_name"] == "work"]
    # The event that put it back is not recorded, as for a new thread: on
    # some versions that is the return from sys.setprofile, on others the
    # call of work(1).
    assert calls in ([1, 1, 2, 2], [1, 2, 2])
    with pytest.raises(TypeError, match=r"^MavuProfiler\(\) takes 3 positional arguments but 4 were given$"):
        native(1, 2, 3, 4)


# --- internal faults ---------------------------------------------------------


@pytest.mark.parametrize(
    "loader, message",
    [
        (lambda config: (), "load_plugin_data should return a list: 'tuple' object is not a list"),
        (lambda config: {"plugins": []}, "load_plugin_data should return a list: 'dict' object is not a list"),
        (lambda config: 1 / 0, "load_plugin_data should be callable: ZeroDivisionError: division by zero"),
        (None, "load_plugin_data should be callable: TypeError"),
    ],
    ids=["tuple", "dict", "raises", "not-callable"],
)
def test_internal_fault_is_a_base_exception_with_the_message(monkeypatch, make_profiler, loader, message):
    monkeypatch.setattr(mavu.plugins, "load_plugin_data", loader)
    profiler = make_profiler()
    sys.setprofile(spy_profile)
    caught_by_except_exception = False
    with pytest.raises(BaseException) as info:
        try:
            _mavu.register_profiler(profiler)
        except Exception:
            caught_by_except_exception = True
    assert not caught_by_except_exception
    assert is_internal_fault(info.value)
    assert str(info.value).startswith(message)
    assert sys.getprofile() is spy_profile
    assert not hasattr(profiler, "native_profiler")


@pytest.fixture
def clock_before_epoch():
    def set_clock():
        T.set_clock(-5, 0)

    try:
        yield set_clock
    finally:
        T.reset_clock()


def test_clock_before_epoch_fails_registration(make_profiler, clock_before_epoch):
    profiler = make_profiler()
    sys.setprofile(spy_profile)
    clock_before_epoch()
    with pytest.raises(BaseException) as info:
        _mavu.register_profiler(profiler)
    assert is_internal_fault(info.value)
    assert str(info.value) == "System time is before unix epoch"
    assert sys.getprofile() is spy_profile


def test_internal_fault_in_an_event_never_reaches_the_program(make_profiler, clock_before_epoch, mavu_warnings):
    profiler = make_profiler()
    _mavu.register_profiler(profiler)
    try:
        clock_before_epoch()
        result = work(41)
        T.reset_clock()
        work(1)
    finally:
        _mavu.register_noop_profiler()
    assert result == 42
    faults = [r for r in mavu_warnings if r.args[1] == "work" and r.exc_info]
    assert [r.args[2] for r in faults] == ["call", "return"]
    for r in faults:
        error = r.exc_info[1]
        assert is_internal_fault(error)
        assert str(error) == "System time is before unix epoch"
        assert r.args[3] == {"n": 41}
    # The profiler carries on once the clock is sane again.
    recorded = [r["locals"] for r in records_of(decode_document(profiler.native_profiler.build_trace()))
                if r["co_name"] == "work"]
    assert recorded == [{"n": 1}, {"n": 1}]


# --- once per process --------------------------------------------------------


def subinterpreter_runner():
    try:
        import _testcapi

        if hasattr(_testcapi, "run_in_subinterp"):
            return "legacy", _testcapi.run_in_subinterp
    except ImportError:
        pass
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            module = __import__(name)
        except ImportError:
            continue

        def run(code, module=module):
            interp = module.create()
            try:
                module.run_string(interp, code)
            finally:
                module.destroy(interp)
            return 0

        return "isolated", run
    return None, None


def test_second_initialisation_in_a_subinterpreter_fails():
    kind, run = subinterpreter_runner()
    if run is None:
        pytest.skip("this interpreter has no API to run a sub-interpreter")
    read_end, write_end = os.pipe()
    code = (
        "import os\n"
        "try:\n"
        "    import mavu._mavu\n"
        "    outcome = 'imported'\n"
        "except BaseException as e:\n"
        "    outcome = type(e).__name__ + ': ' + str(e)\n"
        "os.write(%d, outcome.encode())\n" % write_end
    )
    try:
        run(code)
    finally:
        os.close(write_end)
    try:
        outcome = os.read(read_end, 4096).decode()
    finally:
        os.close(read_end)
    assert outcome.startswith("ImportError: ")
    if kind == "legacy":
        assert "may only be initialized once per interpreter process" in outcome
    # The module of this interpreter still works.
    assert callable(_mavu.register_profiler)


# --- per-thread state --------------------------------------------------------


def native_of(profiler):
    return profiler.native_profiler


def test_ended_thread_gives_back_its_slot_and_frames(make_profiler):
    profiler = make_profiler({"threading": True})
    markers = []

    class Marker:
        pass

    def leave_frame_on_stack():
        marker = Marker()  # noqa: F841 - lives as long as this frame
        markers.append(weakref.ref(marker))
        # The return of this function is never seen: its frame stays on the
        # thread's call-frame stack.
        _mavu.register_noop_profiler()
        del marker

    _mavu.register_profiler(profiler)
    _mavu.register_noop_profiler()
    native = profiler.native_profiler
    assert T.live_slot_count(native) == 0
    thread = threading.Thread(target=leave_frame_on_stack)
    thread.start()
    thread.join(JOIN_TIMEOUT)
    assert not thread.is_alive()
    threading.setprofile(None)
    gc.collect()
    assert markers[0]() is None, "the ended thread's frame is still held"
    assert T.live_slot_count(native) == 0
    names = [r["co_name"] for r in records_of(decode_document(native.build_trace()))]
    assert names == ["leave_frame_on_stack"]


def test_many_short_threads_do_not_grow_the_slots(make_profiler):
    profiler = make_profiler({"threading": True})

    def short(tag):
        return tag.upper()

    _mavu.register_profiler(profiler)
    try:
        native = profiler.native_profiler
        counts = []
        for batch in range(10):
            threads = [threading.Thread(target=short, args=("t-%d-%d" % (batch, k),), name="t-%d-%d" % (batch, k))
                       for k in range(50)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(JOIN_TIMEOUT)
                assert not t.is_alive()
            counts.append(T.live_slot_count(native))
    finally:
        _mavu.register_noop_profiler()
        threading.setprofile(None)
    # At most the main thread keeps a slot.
    assert max(counts) <= 1, counts
    records = records_of(decode_document(native.build_trace()))
    shorts = [r for r in records if r["co_name"] == "short"]
    assert len(shorts) == 2 * 500
    # A thread never reports another (ended) thread's name.
    assert all(r["thread"] == r["locals"]["tag"] for r in shorts)


def test_released_profiler_gives_back_frames_of_this_thread(make_profiler):
    holder = [make_profiler()]

    def outer():
        _mavu.register_noop_profiler()
        frame = sys._getframe()
        before = sys.getrefcount(frame)
        holder.clear()
        gc.collect()
        return before - sys.getrefcount(frame)

    _mavu.register_profiler(holder[0])
    assert outer() == 1


def test_released_profiler_gives_back_frames_of_a_running_thread(make_profiler):
    holder = [make_profiler({"threading": True})]
    on_stack = threading.Event()
    released = threading.Event()
    counts = {}

    def held():
        _mavu.register_noop_profiler()  # the thread no longer refers to the profiler
        frame = sys._getframe()
        counts["before"] = sys.getrefcount(frame)
        on_stack.set()
        released.wait(JOIN_TIMEOUT)
        counts["after"] = sys.getrefcount(frame)

    _mavu.register_profiler(holder[0])
    thread = threading.Thread(target=held)
    thread.start()
    assert on_stack.wait(JOIN_TIMEOUT)
    _mavu.register_noop_profiler()
    threading.setprofile(None)
    holder.clear()
    gc.collect()
    released.set()
    thread.join(JOIN_TIMEOUT)
    assert not thread.is_alive()
    # The thread then ended with its slot already gone with the profiler.
    assert counts["before"] - counts["after"] == 1


class Marker:
    pass


def test_profiler_held_by_a_frame_on_its_own_stack_is_collected(make_profiler):
    # stop()'s frame stays on the call-frame stack (its return is never seen)
    # and its locals hold the profiler: a cycle through the native state.
    refs = []

    def stop(profiler):
        marker = Marker()
        refs.append(weakref.ref(marker))
        refs.append(weakref.ref(profiler))
        _mavu.register_noop_profiler()

    def run():
        profiler = make_profiler()
        _mavu.register_profiler(profiler)
        stop(profiler)

    run()
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_profiler_held_by_its_plugin_is_collected(monkeypatch, make_profiler):
    def registered_in_a_cycle():
        holder = []
        definition = {
            "co_names": ["never_called_function"],
            "path_fragment": "nowhere",
            "call_type": "begin",
            "return_type": "end",
            # The plugin table keeps this callable, which keeps the profiler.
            "call": lambda *args: bool(holder),
        }
        monkeypatch.setattr(mavu.plugins, "load_plugin_data", lambda config: [definition])
        profiler = make_profiler()
        _mavu.register_profiler(profiler)
        _mavu.register_noop_profiler()
        holder.append(profiler)
        return weakref.ref(profiler)

    ref = registered_in_a_cycle()
    monkeypatch.undo()
    gc.collect()
    assert ref() is None


def test_collection_while_recording_keeps_the_profiler_working(make_profiler):
    profiler = make_profiler({"threading": True})
    errors = []

    def churn(k):
        for i in range(50):
            work(i)
            if i % 10 == 0:
                gc.collect()

    _mavu.register_profiler(profiler)
    try:
        threads = [threading.Thread(target=churn, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        churn(-1)
        for t in threads:
            t.join(JOIN_TIMEOUT)
            if t.is_alive():
                errors.append(t)
    finally:
        _mavu.register_noop_profiler()
        threading.setprofile(None)
    assert not errors
    records = records_of(decode_document(profiler.native_profiler.build_trace()))
    assert sum(r["co_name"] == "work" for r in records) == 5 * 50 * 2
