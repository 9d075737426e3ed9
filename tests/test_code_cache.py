"""What the profiler remembers per code object (the filter's verdict, whether
a plugin watches the name, the qualified name) never answers for another
profiler, another caller, another module name, another class state, or a
new code object at a freed one's address."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import threading
import types

import pytest

from mavu import _mavu

from conftest import decode_document, records_of
from plugin_helpers import definition, serializer, use_plugins  # noqa: F401  (fixtures)

LIBRARY = "/x/site-packages/libmod.py"
APP = "/home/u/proj/app/x.py"
MAKE = "/home/u/venvless/attr/_make.py"
HAS_CO_QUALNAME = sys.version_info >= (3, 11)


def filters(include=(), ignore=()):
    return {"filters": {"include_frames": list(include), "ignore_frames": list(ignore)}}


def compiled(filename, source, name, **namespace):
    namespace.setdefault("__name__", "generated")
    exec(compile(textwrap.dedent(source), filename, "exec"), namespace)
    return namespace[name]


def frames(document, co_name=None):
    return [r for r in records_of(document)
            if r.get("type") == "frame" and (co_name is None or r["co_name"] == co_name)]


# ------------------------------------------------------------------ verdicts

# One code object, profilers with different configurations one after the
# other; more of them than an entry keeps answers for.
CONFIG_SEQUENCES = [
    (LIBRARY, [({}, False), (filters(include=["site-packages/libmod"]), True), ({}, False)]),
    (LIBRARY, [(filters(include=["libmod"]), True), ({}, False), (filters(include=["libmod"]), True)]),
    (LIBRARY, [({}, False), (filters(include=["libmod"]), True), (filters(include=["x/"]), True),
               (filters(include=["nothing"]), False), ({}, False), (filters(include=["libmod"]), True)]),
    (APP, [({}, True), (filters(ignore=["proj/app"]), False), (filters(include=["/app/"], ignore=["proj/"]), True),
           (filters(ignore=["x.py"]), False), ({}, True)]),
]


@pytest.mark.parametrize("filename, sequence", CONFIG_SEQUENCES)
def test_verdict_follows_each_profilers_configuration(record, filename, sequence):
    target = compiled(filename, "def target():\n    return 1\n", "target")
    seen = []
    for config, _ in sequence:
        document = record(target, config=config)
        seen.append(len(frames(document, "target")) == 2)
    assert seen == [recorded for _, recorded in sequence]


def test_two_profilers_at_once_in_two_threads(make_profiler):
    """Two live profilers with opposite verdicts for the same code, their
    events interleaved: each keeps its own."""
    target = compiled(LIBRARY, "def target(i):\n    return i\n", "target")
    rounds = 300
    both_registered = threading.Barrier(2, timeout=30)
    profilers = {"rejects": make_profiler({}), "includes": make_profiler(filters(include=["libmod"]))}
    documents = {}
    errors = []

    def work(which):
        try:
            _mavu.register_profiler(profilers[which])
            try:
                both_registered.wait()
                for i in range(rounds):
                    target(i)
                    if i % 16 == 0:
                        # Lets the other thread run between events.
                        threading.Event().wait(0.0005)
            finally:
                _mavu.register_noop_profiler()
                sys.setprofile(None)
            documents[which] = decode_document(profilers[which].native_profiler.build_trace())
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(w,)) for w in profilers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert frames(documents["rejects"], "target") == []
    assert len(frames(documents["includes"], "target")) == 2 * rounds


@pytest.mark.parametrize("first, second", [(LIBRARY, APP), (APP, LIBRARY)])
def test_freed_code_objects_leave_no_verdict_behind(record, first, second):
    """New code objects compiled again and again, alternating between a
    rejected and a recorded file name: the allocator hands freed code
    objects' memory to new ones, which must not inherit their verdicts."""
    source = "def target():\n    return 1\n"
    addresses = set()
    reused = 0
    outcomes = []

    def run():
        nonlocal reused
        for i in range(200):
            filename = first if i % 2 == 0 else second
            namespace = {"__name__": "generated"}
            exec(compile(source, filename, "exec"), namespace)
            code = namespace["target"].__code__
            reused += id(code) in addresses
            addresses.add(id(code))
            namespace["target"]()
            outcomes.append(filename == APP)
            # The function and its globals form a cycle: broken here, so
            # that the code object is freed at once.
            namespace.clear()
            del namespace, code

    document = record(run)
    recorded = [r for r in frames(document, "target") if r["event"] == "call"]
    assert len(recorded) == outcomes.count(True)
    assert {r["path"].rsplit(":", 1)[0] for r in recorded} == {APP}
    if reused == 0 and "libasan" in os.environ.get("LD_PRELOAD", ""):
        # AddressSanitizer holds freed memory back, so no address comes
        # again; there it reports any read of a freed entry itself.
        pytest.skip("freed memory is not reused under AddressSanitizer")
    assert reused > 0, "no address was reused: the test did not exercise reuse"


@pytest.mark.parametrize("callers_in_order", [[MAKE, APP, MAKE], [APP, MAKE, APP]])
def test_verdict_that_depends_on_the_caller_is_not_kept(record, callers_in_order):
    """The attrs rule reads the caller: one code object is recorded or not
    depending on who calls it, at every call."""
    target = compiled(APP, "def target():\n    return 1\n", "target")
    callers = {
        f: compiled(f, "def via():\n    return target()\n", "via", target=target) for f in (MAKE, APP)
    }

    def run():
        for f in callers_in_order:
            callers[f]()

    document = record(run)
    calls = [r for r in frames(document) if r["event"] == "call" and r["co_name"] in ("via", "target")]
    # MAKE's own frame is recorded (its caller is this test), target below it is not.
    expected = []
    for f in callers_in_order:
        expected += ["via"] if f == MAKE else ["via", "target"]
    assert [r["co_name"] for r in calls] == expected


def test_plugin_watching_a_rejected_frame_still_runs(record, use_plugins, make_profiler):
    """The shortcut for rejected frames is per profiler: with a plugin for
    the name the plugin's records come, without it nothing does, for the
    same code objects."""
    watched = compiled(LIBRARY, "def execute(q):\n    return q\n", "execute")
    unwatched = compiled(LIBRARY, "def helper(q):\n    return q\n", "helper")

    def run():
        watched(1)
        unwatched(2)
        watched(3)

    use_plugins([])
    plain = records_of(record(run))
    use_plugins([definition(["execute"], "site-packages/libmod.py")])
    with_plugin = records_of(record(run))
    use_plugins([])
    plain_again = records_of(record(run))

    def kinds(records):
        return [r.get("type") for r in records if r.get("type") != "frame" or r["co_name"] != "run"]

    assert kinds(plain) == kinds(plain_again) == []
    assert kinds(with_plugin) == ["plugin_call", "plugin_return"] * 2


def test_verdicts_made_before_fork_hold_in_the_child(tmp_path):
    script = textwrap.dedent(
        """
        import os, sys, textwrap
        sys.path.insert(0, %r)
        from conftest import FakeProfiler, decode_document, records_of
        from plugin_helpers import install_serializer
        from mavu import _mavu
        install_serializer()
        ns = {"__name__": "generated"}
        exec(compile("def target():\\n    return 1\\n", %r, "exec"), ns)
        target = ns["target"]

        def count(config):
            p = FakeProfiler(config)
            _mavu.register_profiler(p)
            try:
                target()
            finally:
                _mavu.register_noop_profiler()
            doc = decode_document(p.native_profiler.build_trace())
            return sum(1 for r in records_of(doc) if r.get("co_name") == "target")

        include = {"filters": {"include_frames": ["libmod"], "ignore_frames": []}}
        before = (count({}), count(include))
        pid = os.fork()
        if pid == 0:
            ok = (count({}), count(include)) == before == (0, 2)
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        print(before, os.WEXITSTATUS(status))
        """
    ) % (os.path.dirname(os.path.abspath(__file__)), LIBRARY)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["(0,", "2)", "0"]


# ----------------------------------------------------------- qualified names

def test_module_code_named_by_each_runs_module_name(record):
    """One module-level code object run with globals of different names,
    and a __name__ changed in between: each record names the module of its
    own run."""
    code = compile("x = 1\n", APP, "exec")
    renamed = {"__name__": "second"}

    def run():
        exec(code, {"__name__": "first"})
        exec(code, renamed)
        exec(code, {"__name__": "first"})
        renamed["__name__"] = "third"
        exec(code, renamed)

    document = record(run)
    names = [r["qualname"] for r in frames(document, "<module>") if r["event"] == "call"]
    assert names == ["first.<module>", "second.<module>", "first.<module>", "third.<module>"]


@pytest.mark.skipif(not HAS_CO_QUALNAME, reason="co_qualname")
def test_function_code_named_by_each_runs_module_name(record):
    f = compiled(APP, "class K:\n    def f(self):\n        return 1\n", "K").f
    code = f.__code__
    globals_a = {"__name__": "alpha"}
    as_a = types.FunctionType(code, globals_a)
    as_b = types.FunctionType(code, {"__name__": "beta"})

    def run():
        as_a(None)
        as_b(None)
        globals_a["__name__"] = "gamma"
        as_a(None)
        globals_a["__name__"] = 7
        as_a(None)

    document = record(run)
    names = [r["qualname"] for r in frames(document, "f") if r["event"] == "call"]
    assert names == ["alpha.K.f", "beta.K.f", "gamma.K.f", "7.K.f"]


METHODS = '''
class Base:
    def m(self):
        return 1

    @classmethod
    def c(cls):
        return 2


class Child(Base):
    def m(self):
        return super().m()


class Other:
    pass


def replacement(self):
    return 3
'''


@pytest.mark.skipif(HAS_CO_QUALNAME, reason="the search runs only without co_qualname")
def test_method_search_follows_class_changes(record):
    """Base.m's code named through getattr_static on `self` and `cls` while
    the class, the instance and the caller change."""
    ns = {"__name__": "mod"}
    exec(compile(METHODS, APP, "exec"), ns)
    Base, Child, Other = ns["Base"], ns["Child"], ns["Other"]
    base_m = Base.m
    base_c = Base.__dict__["c"].__func__
    obj = Base()

    def run():
        obj.m()                      # mod.Base.m
        obj.m()                      # again, from what was kept
        Child().m()                  # Base.m's code with a Child: mod.Child.m
        obj.m()                      # mod.Base.m
        obj.__dict__["m"] = ns["replacement"]
        base_m(obj)                  # the instance's own m: mod.replacement
        del obj.__dict__["m"]
        base_m(obj)                  # mod.Base.m
        Base.m = ns["replacement"]
        base_m(obj)                  # the class's new m: mod.replacement
        Base.m = base_m
        base_m(obj)                  # mod.Base.m
        Base.c()                     # mod.Base.c
        Base.c = classmethod(ns["replacement"])
        base_c(Base)                 # mod.replacement
        base_c(Other)                # Other has no c: no name
        Base.c = classmethod(base_c)
        base_c(Base)                 # mod.Base.c

    document = record(run)
    # A call record's line is the first line of its code.
    lines = {"%s:%d" % (APP, f.__code__.co_firstlineno) for f in (base_m, base_c)}
    names = [r["qualname"] for r in frames(document) if r["event"] == "call" and r["path"] in lines]
    assert names == [
        "mod.Base.m", "mod.Base.m", "mod.Child.m", "mod.Base.m", "mod.replacement", "mod.Base.m",
        "mod.replacement", "mod.Base.m", "mod.Base.c", "mod.replacement", None, "mod.Base.c",
    ]


@pytest.mark.skipif(HAS_CO_QUALNAME, reason="the search runs only without co_qualname")
def test_method_search_follows_a_metaclass_change(record):
    """getattr_static skips a class whose metaclass defines __dict__: a
    metaclass given such a base after the first event changes the answer,
    though the class itself is untouched."""
    ns = {"__name__": "mod"}
    exec(compile(textwrap.dedent('''
        class Meta(type):
            pass

        class Shadowing(type):
            __dict__ = property(lambda cls: {})

        class A(metaclass=Meta):
            def m(self):
                return 1
    '''), APP, "exec"), ns)
    a = ns["A"]()

    def run():
        a.m()
        a.m()
        ns["Meta"].__bases__ = (ns["Shadowing"],)
        a.m()

    document = record(run)
    names = [r["qualname"] for r in frames(document, "m") if r["event"] == "call"]
    # With the metaclass's __dict__ shadowed getattr_static finds nothing.
    assert names == ["mod.A.m", "mod.A.m", None]
