"""Qualified names in frame records: co_qualname joined to the module name
where code objects have it (3.11+); before, a search of the frame's
surroundings (the caller's locals, self, cls, a class body's namespace, the
module's globals)."""

from __future__ import annotations

import _thread
import functools
import importlib
import json
import logging
import operator
import subprocess
import sys
import textwrap

import pytest

from mavu import _mavu

from conftest import decode_document, records_of

HAS_CO_QUALNAME = sys.version_info >= (3, 11)


def frames(document):
    return [r for r in records_of(document) if r.get("type") == "frame"]


def qualnames(document, co_name):
    """The qualified names of every record of `co_name`; there is at least
    one record."""
    found = [r["qualname"] for r in frames(document) if r["co_name"] == co_name]
    assert found, "no record of %s" % co_name
    return set(found)


LIBRARY = '''
def helper():
    return 1


def outer():
    def inner():
        return 2

    return inner()


class Shape:
    def __init__(self, side):
        self.side = side

    def area(self):
        return self.side * self.side

    @property
    def size(self):
        return self.side

    @size.setter
    def size(self, value):
        self.side = value

    @classmethod
    def unit(cls):
        return cls(1)

    @staticmethod
    def make(side):
        return side


class Meta(type):
    def describe(cls):
        return cls.__name__


class WithMeta(metaclass=Meta):
    pass


def takes_cls(cls):
    return cls


def free(self):
    return self


def make_class():
    class Local:
        class Inner:
            pass

    return Local


def total():
    return sum(n for n in range(3))


twice = lambda x: x * 2  # noqa: E731
'''

CALLERS = '''
import qn_lib


def call_helper():
    return qn_lib.helper()


def call_outer():
    return qn_lib.outer()


def call_area():
    return qn_lib.Shape(2).area()


def call_size():
    return qn_lib.Shape(2).size


def set_size():
    shape = qn_lib.Shape(2)
    shape.size = 3


def call_unit():
    return qn_lib.Shape.unit()


def call_make():
    return qn_lib.Shape.make(3)


def call_describe():
    return qn_lib.WithMeta.describe()


def call_takes_cls():
    return qn_lib.takes_cls(3)


def call_free():
    return qn_lib.free(object())


def call_make_class():
    return qn_lib.make_class()


def call_total():
    return qn_lib.total()


def call_twice():
    return qn_lib.twice(2)


def shadowing_local():
    helper = 5
    return qn_lib.helper() + helper
'''


@pytest.fixture(scope="module")
def modules(tmp_path_factory):
    """qn_lib (what is called) and qn_use (its callers), two real modules."""
    folder = tmp_path_factory.mktemp("qualname_modules")
    (folder / "qn_lib.py").write_text(LIBRARY)
    (folder / "qn_use.py").write_text(CALLERS)
    sys.path.insert(0, str(folder))
    try:
        yield importlib.import_module("qn_lib"), importlib.import_module("qn_use")
    finally:
        sys.path.remove(str(folder))
        sys.modules.pop("qn_lib", None)
        sys.modules.pop("qn_use", None)


SAME = object()

# (function of qn_use that runs, co_name of the frame, name on 3.8-3.10,
#  name on 3.11+ when it differs)
CASES = [
    # Found in qn_lib's globals, the caller being in qn_use.
    ("call_helper", "helper", "qn_lib.helper", SAME),
    ("call_helper", "call_helper", "qn_use.call_helper", SAME),
    # Found in the enclosing function's locals.
    ("call_outer", "inner", "qn_lib.outer.<locals>.inner", SAME),
    # Found through self.
    ("call_area", "area", "qn_lib.Shape.area", SAME),
    ("call_area", "__init__", "qn_lib.Shape.__init__", SAME),
    # A property's getter, and its setter named through the property too.
    ("call_size", "size", "qn_lib.Shape.size", SAME),
    ("set_size", "size", "qn_lib.Shape.size", SAME),
    # Found through cls: a classmethod, a metaclass method.
    ("call_unit", "unit", "qn_lib.Shape.unit", SAME),
    ("call_describe", "describe", "qn_lib.Meta.describe", SAME),
    # cls that is not a class: on to the globals.
    ("call_takes_cls", "takes_cls", "qn_lib.takes_cls", SAME),
    # A class body run by a call (at its call event too).
    ("call_make_class", "Local", "qn_lib.make_class.<locals>.Local", SAME),
    ("call_make_class", "Inner", "qn_lib.make_class.<locals>.Local.Inner", SAME),
    # Where the search cannot tell: nothing before co_qualname.
    ("call_make", "make", None, "qn_lib.Shape.make"),
    ("call_free", "free", None, "qn_lib.free"),  # self has no attribute "free"
    ("call_total", "<genexpr>", None, "qn_lib.total.<locals>.<genexpr>"),
    ("call_twice", "<lambda>", None, "qn_lib.<lambda>"),
    # The caller's unrelated local of the same name decides, and an int has
    # no __module__.
    ("shadowing_local", "helper", None, "qn_lib.helper"),
]


@pytest.mark.parametrize("scenario, co_name, old, new", CASES, ids=["%s-%s" % c[:2] for c in CASES])
def test_qualified_names(record, modules, scenario, co_name, old, new):
    _, callers = modules
    document = record(getattr(callers, scenario))
    expected = (old if new is SAME else new) if HAS_CO_QUALNAME else old
    assert qualnames(document, co_name) == {expected}


def test_names_while_a_module_is_imported(record, tmp_path, monkeypatch):
    """Module code and class bodies run by an import."""
    (tmp_path / "qn_fresh.py").write_text(textwrap.dedent('''
        class Outer:
            class Nested:
                pass

            def method(self):
                return 1


        Outer().method()
    '''))
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "qn_fresh", raising=False)
    document = record(importlib.import_module, "qn_fresh")
    sys.modules.pop("qn_fresh", None)
    assert qualnames(document, "<module>") == {"qn_fresh.<module>"}
    assert qualnames(document, "Outer") == {"qn_fresh.Outer"}
    assert qualnames(document, "Nested") == {"qn_fresh.Outer.Nested"}
    assert qualnames(document, "method") == {"qn_fresh.Outer.method"}


def test_main_script_module_code(tmp_path):
    """The main script's own top-level code, seen at its return; the
    record is read in an atexit handler, after the module code ended."""
    script = tmp_path / "main_script.py"
    script.write_text(textwrap.dedent('''
        import atexit, json, sys, types
        import msgpack
        from mavu import _mavu

        try:
            import mavu.serialize
        except ImportError:
            standin = types.ModuleType("mavu.serialize")
            standin.dump_msgpack = lambda value: msgpack.packb(value, default=repr)
            standin.dump_msgpack_lightweight_repr = standin.dump_msgpack
            sys.modules["mavu.serialize"] = standin


        class Profiler:
            config = {}
            db_path = "/nonexistent/main-script.sqlite3"
            one_trace_per_test = False
            trace_id = "trc_MAIN"
            source = "script"

            def __call__(self, *args):
                return None


        def work():
            return 1


        def report():
            _mavu.register_noop_profiler()
            document = msgpack.unpackb(profiler.native_profiler.build_trace(), raw=False)
            for r in document["frames_of_interest"]:
                if r.get("type") == "frame":
                    print(json.dumps([r["co_name"], r["event"], r["qualname"]]))


        atexit.register(report)
        profiler = Profiler()
        _mavu.register_profiler(profiler)
        work()
    '''))
    proc = subprocess.run(
        [sys.executable, str(script)], cwd=str(tmp_path), capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    records = [tuple(json.loads(line)) for line in proc.stdout.splitlines()]
    assert ("<module>", "return", "__main__.<module>") in records
    assert ("work", "call", "__main__.work") in records


def outermost_entry(register, profiler):
    register(profiler)


def test_thread_outermost_frame(make_profiler):
    """A thread's first frame has no caller: the search has nothing to start
    from. Registration happens inside it, so its return is its record."""
    profiler = make_profiler()
    done = _thread.allocate_lock()
    done.acquire()
    # Only C callables below the entry (partial, map, list): its f_back is
    # None, and done is released after its return event.
    entry = functools.partial(outermost_entry, _mavu.register_profiler, profiler)
    calls = map(operator.methodcaller("__call__"), [entry, done.release])
    _thread.start_new_thread(list, (calls,))
    assert done.acquire(timeout=30), "the thread did not finish"
    document = decode_document(profiler.native_profiler.build_trace())
    expected = __name__ + ".outermost_entry" if HAS_CO_QUALNAME else None
    records = [(r["event"], r["qualname"]) for r in frames(document) if r["co_name"] == "outermost_entry"]
    assert records == [("return", expected)]


@pytest.mark.parametrize("separate_locals", [True, False], ids=["function-in-locals", "function-in-globals"])
def test_exec_without_module_name(record, caplog, tmp_path, separate_locals):
    """Globals without "__name__" (exec with a dict of its own): Python gives
    such functions __module__ None, and the record names them without a
    module part; nothing fails and no event is lost. Before co_qualname the
    search finds a function kept in the globals only."""
    code = compile("def anonymous():\n    return 1\n", str(tmp_path / "anonymous.py"), "exec")
    exec_globals = {}
    namespace = {} if separate_locals else exec_globals
    exec(code, exec_globals, namespace)
    function = namespace["anonymous"]

    with caplog.at_level(logging.WARNING, logger="mavu"):
        document = record(function)
    assert [rec.getMessage() for rec in caplog.records if rec.name == "mavu"] == []
    records = [r for r in frames(document) if r["co_name"] == "anonymous"]
    expected = None if separate_locals and not HAS_CO_QUALNAME else "anonymous"
    assert [(r["event"], r["qualname"]) for r in records] == [("call", expected), ("return", expected)]


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text for this module name")


@pytest.mark.parametrize(
    "module_name, qualname, hook_calls",
    [
        (Unprintable(), "<unprintable Unprintable object>.named", 1),
        ("mod\udcffule", "mod\ufffdule.named", 0),
        # As a missing "__name__": Python's own __module__ is None then.
        (None, "named", 0),
        (42, "42.named", 0),
    ],
    ids=["str-raises", "lone-surrogate", "none", "int"],
)
def test_module_name_text(record, monkeypatch, tmp_path, module_name, qualname, hook_calls):
    """The module part is str() of whatever the module name is; a str()
    that raises goes to the unraisable hook once per name and leaves a
    placeholder, and the record is still written."""
    hooked = []
    monkeypatch.setattr(sys, "unraisablehook", hooked.append)
    namespace = {"__name__": module_name}
    exec(compile("def named():\n    return 1\n", str(tmp_path / "named.py"), "exec"), namespace)
    named = namespace["named"]

    document = record(named)
    records = [r for r in frames(document) if r["co_name"] == "named"]
    assert [(r["event"], r["qualname"]) for r in records] == [("call", qualname), ("return", qualname)]
    assert len(hooked) == hook_calls * len(records)
    for args in hooked:
        assert isinstance(args.exc_value, RuntimeError)
        assert args.object is module_name
