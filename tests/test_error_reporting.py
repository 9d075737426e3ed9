"""Failures while recording an event never reach the profiled program: each
becomes one warning on the logger "mavu", with the event's context and the
exception, and recording goes on with the next event."""

from __future__ import annotations

import collections.abc
import logging
import signal
import subprocess
import sys
import textwrap
import threading

import msgpack
import pytest

import mavu.serialize
from mavu import _mavu
from plugin_helpers import definition, serializer, use_plugins  # noqa: F401 (fixtures)

FORMAT_TAIL = ["    co_filename: %s", "    co_name: %s", "    event: %s", "    frame locals: %s", ""]


pytestmark = pytest.mark.usefixtures("no_profile_left")


class Snapshot(logging.Handler):
    """Keeps each record with a copy of its locals argument as it was when
    logged (the frame's locals change afterwards)."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.seen = []

    def emit(self, record):
        try:
            snapshot = dict(record.args[3])
        except Exception:  # locals that cannot even be listed
            snapshot = None
        self.seen.append((record, snapshot))


@pytest.fixture
def mavu_log():
    logger = logging.getLogger("mavu")
    handler = Snapshot()
    logger.addHandler(handler)
    try:
        yield handler.seen
    finally:
        logger.removeHandler(handler)


class Token:
    pass


TOKEN = Token()


@pytest.fixture
def refuse_token(monkeypatch):
    """The serializer raises for TOKEN itself and encodes everything else; the
    exceptions raised are listed."""
    real = mavu.serialize.dump_msgpack
    raised = []

    def dump(value):
        if value is TOKEN:
            raised.append(ValueError("refused"))
            raise raised[-1]
        return real(value)

    monkeypatch.setattr(mavu.serialize, "dump_msgpack", dump)
    return raised


def hands_back(token):
    kept = token
    return kept


def before():
    return "before"


def after():
    return "after"


def program_run():
    before()
    hands_back(TOKEN)
    after()
    return "done"


def test_failing_value_gives_one_warning_and_recording_goes_on(record, refuse_token, mavu_log):
    result = []
    doc = record(lambda: result.append(program_run()))
    assert result == ["done"]  # the program ran undisturbed

    (warning, locals_then), = mavu_log
    assert warning.name == "mavu"
    assert warning.levelno == logging.WARNING
    assert warning.msg.startswith("Unexpected exception in ")
    assert warning.msg.split("\n")[1:] == FORMAT_TAIL
    assert warning.args[:3] == (__file__, "hands_back", "return")
    assert type(warning.args[2]) is str
    assert locals_then == {"token": TOKEN, "kept": TOKEN}
    assert warning.exc_info[1] is refuse_token[0]
    text = warning.getMessage()
    assert "    co_name: hands_back\n" in text and "    event: return\n" in text

    names = [(r["co_name"], r["event"]) for r in doc["frames_of_interest"] if r["co_name"] != "<lambda>"]
    # The return of hands_back is the one record missing.
    assert names == [
        ("program_run", "call"),
        ("before", "call"), ("before", "return"),
        ("hands_back", "call"),
        ("after", "call"), ("after", "return"),
        ("program_run", "return"),
    ]


def test_unconfigured_logging_prints_the_warning_on_stderr(tmp_path):
    script = tmp_path / "refusing_program.py"
    script.write_text(textwrap.dedent("""
        import mavu.serialize
        from mavu import _mavu

        class Profiler:
            config = {}
            db_path = "/nonexistent/db.sqlite3"
            one_trace_per_test = False
            trace_id = "trc_SUBPROCESS"
            source = "subprocess"

            def __call__(self, *args):
                return None

        real = mavu.serialize.dump_msgpack

        def dump(value):
            if isinstance(value, str) and value == "refuse me":
                raise ValueError("refused in a subprocess")
            return real(value)

        mavu.serialize.dump_msgpack = dump

        def hands_back():
            return "refuse me"

        _mavu.register_profiler(Profiler())
        result = hands_back()
        _mavu.register_noop_profiler()
        print("program finished:", result)
    """))
    done = subprocess.run([sys.executable, str(script)], cwd=str(tmp_path), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "program finished: refuse me\n"
    assert "Unexpected exception in " in done.stderr
    assert "    co_name: hands_back\n" in done.stderr
    assert "    event: return\n" in done.stderr
    assert "Traceback (most recent call last)" in done.stderr
    assert "ValueError: refused in a subprocess" in done.stderr
    assert done.stderr.count("Unexpected exception in ") == 1


# --- the handler never raises into the program ---------------------------------


class BadRepr:
    def __repr__(self):
        raise RuntimeError("repr refused")


class KeysRaise(collections.abc.Mapping):
    """A class namespace whose keys cannot be listed."""

    def __init__(self):
        self.data = {}

    def __getitem__(self, key):
        return self.data[key]

    def __setitem__(self, key, value):
        self.data[key] = value

    def __iter__(self):
        raise RuntimeError("no keys")

    def __len__(self):
        return len(self.data)

    def keys(self):
        raise RuntimeError("no keys")


class KeysRaiseMeta(type):
    @classmethod
    def __prepare__(mcs, name, bases):
        return KeysRaise()

    def __new__(mcs, name, bases, namespace):
        return super().__new__(mcs, name, bases, dict(namespace.data))


def local_with_bad_repr():
    value = BadRepr()
    return 1


def class_with_unlistable_namespace():
    class Unlistable(metaclass=KeysRaiseMeta):
        x = 1

    return Unlistable.x


def repr_serializer(monkeypatch):
    # A serializer that leans on repr() for anything unusual.
    monkeypatch.setattr(mavu.serialize, "dump_msgpack", lambda v: msgpack.packb(v, default=repr))


class FailingCurrentThread:
    """threading.current_thread() that raises for its first `failures` calls
    and answers normally afterwards (logging itself asks for the thread)."""

    def __init__(self, failures):
        self.real, self.failures = threading.current_thread, failures

    def __call__(self):
        if self.failures > 0:
            self.failures -= 1
            raise RuntimeError("no thread today")
        return self.real()


class NumberedThread:
    name = 5


@pytest.mark.parametrize(
    "program, setup, error",
    [
        # The warning's own "frame locals" line cannot be formatted either;
        # pytest's log capture turns that into an unraisable-hook warning.
        pytest.param(local_with_bad_repr, repr_serializer, RuntimeError,
                     marks=pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")),
        (class_with_unlistable_namespace, None, RuntimeError),
        (lambda: 1, lambda mp: mp.setattr(threading, "current_thread", FailingCurrentThread(1)), RuntimeError),
        (lambda: 1, lambda mp: mp.setattr(threading, "current_thread", NumberedThread), TypeError),
    ],
    ids=["repr-raises", "namespace-keys-raise", "current-thread-raises", "thread-name-not-str"],
)
def test_failures_inside_the_handler_stay_inside(make_profiler, monkeypatch, mavu_log, program, setup, error):
    if setup is not None:
        setup(monkeypatch)
    profiler = make_profiler()
    _mavu.register_profiler(profiler)
    try:
        result = program()
    finally:
        _mavu.register_noop_profiler()
    assert result == 1
    assert mavu_log, "the failure was not reported"
    assert all(isinstance(record.exc_info[1], error) for record, _ in mavu_log)


def test_thread_identity_is_retried_after_a_failure(make_profiler, monkeypatch, mavu_log):
    monkeypatch.setattr(threading, "current_thread", FailingCurrentThread(1))
    profiler = make_profiler()
    _mavu.register_profiler(profiler)
    try:
        before()
        after()
    finally:
        _mavu.register_noop_profiler()
    doc = msgpack.unpackb(profiler.native_profiler.build_trace(), raw=False, strict_map_key=False)
    name = threading.main_thread().name
    records = [(r["co_name"], r["event"], r["thread"], r["frame_id"] is None) for r in doc["frames_of_interest"]]
    # The failed call stored no frame id, so its return has none.
    assert records == [
        ("before", "return", name, True),
        ("after", "call", name, False),
        ("after", "return", name, False),
    ]
    assert [(rec.args[1], rec.args[2]) for rec, _ in mavu_log] == [("before", "call")]


def test_broken_logging_goes_to_the_unraisable_hook(record, refuse_token, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)

    def broken_warning(*args, **kwargs):
        raise OSError("log disk gone")

    monkeypatch.setattr(logging.getLogger("mavu"), "warning", broken_warning)
    result = []
    record(lambda: result.append(hands_back(TOKEN)))
    assert result == [TOKEN]
    # Both the event's own error and the failed report are shown.
    assert [type(s.exc_value) for s in seen] == [ValueError, OSError]
    assert seen[0].exc_value is refuse_token[0]


@pytest.fixture
def sigint_raises():
    # A test run started in the background inherits SIGINT ignored, and then
    # an interrupt raises nothing at all.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def assert_program_interrupted(record):
    """The program hands TOKEN to a recorded call, then loops: an interrupt
    raised during that event must stop it long before the loop ends."""
    steps = []

    def program():
        hands_back(TOKEN)
        for i in range(10000):
            steps.append(i)

    with pytest.raises(KeyboardInterrupt):
        record(program)
    assert len(steps) < 10000


def test_interrupt_during_an_event_reaches_the_program(record, monkeypatch, mavu_log, sigint_raises):
    # Ctrl-C often lands while the serializer runs inside the handler; the
    # KeyboardInterrupt must still stop the program, not become a warning.
    real = mavu.serialize.dump_msgpack
    interrupts = []

    def dump(value):
        if value is TOKEN and not interrupts:
            interrupts.append(KeyboardInterrupt())
            raise interrupts[-1]
        return real(value)

    monkeypatch.setattr(mavu.serialize, "dump_msgpack", dump)
    assert_program_interrupted(record)
    assert interrupts and mavu_log == []


class InterruptedLength(collections.abc.Sequence):
    """A serializer's result whose first len() is interrupted; reading it
    element by element still works."""

    def __init__(self, data):
        self.data = data
        self.fired = False

    def __len__(self):
        if not self.fired:
            self.fired = True
            raise KeyboardInterrupt
        return len(self.data)

    def __getitem__(self, index):
        return self.data[index]


class Unclassifiable:
    """A plugin result whose isinstance() check is interrupted."""

    @property  # type: ignore[misc]
    def __class__(self):
        raise KeyboardInterrupt


def interrupted_plugin_check(request, monkeypatch):
    request.getfixturevalue("use_plugins")([definition(["hands_back"], "test_error_reporting", events=["call"], process=lambda f, e, a, c: Unclassifiable())])


def interrupted_length(request, monkeypatch):
    real = mavu.serialize.dump_msgpack
    fired = []

    def dump(value):
        data = real(value)
        if value is TOKEN and not fired:
            fired.append(True)
            return InterruptedLength(list(data))
        return data

    monkeypatch.setattr(mavu.serialize, "dump_msgpack", dump)


@pytest.mark.parametrize("arrange", [interrupted_length, interrupted_plugin_check], ids=["serializer result's len()", "plugin result's Mapping check"])
def test_interrupt_in_a_step_whose_errors_are_not_reported_reaches_the_program(request, record, monkeypatch, sigint_raises, arrange):
    # These steps treat a failure as "no answer" (a length hint, a result
    # that is not a mapping); Ctrl-C landing there must still stop the program.
    arrange(request, monkeypatch)
    assert_program_interrupted(record)
