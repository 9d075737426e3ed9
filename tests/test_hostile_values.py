"""Values that fight the serializer (raising, endlessly recursing, huge or
slow methods, objects that switch the profile function off) never reach the
profiled program as an exception, and Ctrl+C still interrupts it."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest


from conftest import records_of
from plugin_helpers import mavu_warnings  # noqa: F401  (fixture)

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


pytestmark = pytest.mark.usefixtures("no_profile_left")


class RaisingRepr:
    def __repr__(self):
        raise RuntimeError("repr refused")


class EndlessRepr:
    def __repr__(self):
        return repr(self)


class HugeRepr:
    def __repr__(self):
        return "x" * 3_000_000


class RaisingAttributes:
    def __getattribute__(self, name):
        raise RuntimeError("attribute %s refused" % name)


class EndlessAttributes:
    def __getattribute__(self, name):
        return getattr(self, name)


class SwitchesProfilingOff:
    def __getattribute__(self, name):
        sys.setprofile(None)
        return object.__getattribute__(self, name)

    def __repr__(self):
        sys.setprofile(None)
        return "switched"


class RaisingItems(dict):
    def __iter__(self):
        raise RuntimeError("iteration refused")

    def items(self):
        raise RuntimeError("items refused")


HOSTILE = {
    "raising repr": RaisingRepr,
    "endless repr": EndlessRepr,
    "huge repr": HugeRepr,
    "raising attributes": RaisingAttributes,
    "endless attributes": EndlessAttributes,
    "switches profiling off": SwitchesProfilingOff,
    "dict whose iteration raises": lambda: RaisingItems(a=1),
}


def holds(value):
    held = value
    return 7


@pytest.mark.parametrize("kind", sorted(HOSTILE))
@pytest.mark.parametrize("lightweight", [False, True])
def test_hostile_local_never_reaches_the_program(record, mavu_warnings, kind, lightweight):
    results = []

    def program():
        value = HOSTILE[kind]()
        results.append(holds(value))
        results.append(holds(1))

    doc = record(program, config={"lightweight_repr": lightweight})
    assert results == [7, 7]
    calls = [
        r
        for r in records_of(doc)
        if r.get("type") == "frame" and r["co_name"] == "holds" and r["event"] == "call"
        and r["locals"].get("value") != 1
    ]
    # Either the value got a record of some form, or the event was dropped
    # and said so: never silently lost.
    if kind != "switches profiling off" and len(calls) != 1:
        assert mavu_warnings, "an event was dropped without a warning"


SLOW_SCRIPT = textwrap.dedent(
    """
    import faulthandler, sys, time
    faulthandler.dump_traceback_later(60, exit=True)
    sys.path.insert(0, {tests_dir!r})
    from plugin_helpers import install_serializer
    install_serializer()
    from mavu import _mavu
    from conftest import FakeProfiler

    class Slow:
        def __getattribute__(self, name):
            time.sleep(0.2)
            return object.__getattribute__(self, name)
        def __repr__(self):
            time.sleep(0.2)
            return "slow"

    def holds(value):
        held = value
        return held

    _mavu.register_profiler(FakeProfiler({{}}))
    print("ready", flush=True)
    try:
        while True:
            holds(Slow())
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(3)
    """
)


def test_ctrl_c_interrupts_a_program_with_slow_values(tmp_path):
    script = tmp_path / "slow.py"
    script.write_text(SLOW_SCRIPT.format(tests_dir=TESTS_DIR))
    child = subprocess.Popen(
        [sys.executable, str(script)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        # A test run started in the background passes SIGINT on ignored.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(10)
    assert child.returncode == 3, err[-3000:]
    assert "interrupted" in out


class InterruptedText:
    """A module name whose first str() is interrupted: str() looks for
    pending signals before anything else, so Ctrl-C can land there even
    for a plain name."""

    def __init__(self):
        self.interrupted = False

    def __str__(self):
        if not self.interrupted:
            self.interrupted = True
            raise KeyboardInterrupt
        return "interrupted_module"


def calls_named(function):
    named = function  # found among its caller's locals by the name search
    return named()


def module_name_interrupted():
    namespace = {"__name__": InterruptedText()}
    # Compiled under this file's name: code of "<string>" is not recorded.
    exec(compile("def named():\n    return 1\n", __file__, "exec"), namespace)
    calls_named(namespace["named"])


class ArmedNamespace(dict):
    """A class body's namespace whose lookup of "target" is interrupted
    once armed."""

    armed = False

    def __getitem__(self, key):
        if ArmedNamespace.armed and key == "target":
            ArmedNamespace.armed = False
            raise KeyboardInterrupt
        return dict.__getitem__(self, key)


class WithArmedNamespace(type):
    @classmethod
    def __prepare__(mcs, name, bases):
        return ArmedNamespace()


def target():
    return 1


def arm():
    ArmedNamespace.armed = True


target_alias = target


def caller_namespace_interrupted():
    class Body(metaclass=WithArmedNamespace):
        arm()
        # Called by another name: only the name search asks for "target".
        result = target_alias()

    assert Body.result == 1


@pytest.fixture
def sigint_calls():
    calls = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: calls.append(signum))
    yield calls
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize(
    "program",
    [
        module_name_interrupted,
        pytest.param(
            caller_namespace_interrupted,
            marks=pytest.mark.skipif(
                sys.version_info >= (3, 11), reason="names come from the code object from 3.11 on, without a search"
            ),
        ),
    ],
)
def test_interrupt_while_naming_the_frame_reaches_the_program(record, sigint_calls, program):
    # The qualified name is best effort: a failure there only means "no
    # name". An interrupt is not a failure of the name, though: it must
    # reach the program's SIGINT handler once the event is over.
    record(program)
    for _ in range(1000):
        pass
    assert sigint_calls == [signal.SIGINT]
