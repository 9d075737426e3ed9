"""Loading the plugin table at registration: which definitions load, what
they turn into, and how bad ones end the registration."""

from __future__ import annotations

import sys
from typing import Any, Dict, List

import pytest

import mavu.plugins
from conftest import decode_document
from mavu import _mavu
from plugin_helpers import (  # noqa: F401  (fixtures)
    definition,
    plugin_records,
    serializer,
    use_plugins,
)

HERE = "test_plugin_table.py"


def a() -> int:
    return 1


def b() -> int:
    return 2


def c() -> int:
    return 3


def run_abc() -> None:
    a()
    b()
    c()


def tagging_process(tag: str):
    def process(frame, event, arg, context):
        return {"tag": tag}

    return process


def counting_process(frame, event, arg, context):
    context["n"] = context.get("n", 0) + 1
    return {"n": context["n"], "context_id": id(context)}


class DictSubclass(dict):
    pass


class ListSubclass(list):
    pass


def short(records: List[Dict[str, Any]]) -> List[str]:
    """type and the watched function's tag of each plugin record."""
    return ["{}:{}".format(r["type"], r.get("tag", "-")) for r in plugin_records(records)]


# Each case: the definitions registration loads, and the plugin records that
# calling a(), b(), c() then produces (type:tag), in stored order.
ACCEPTED = {
    "empty list": ([], []),
    "two names in one definition": (
        [definition(["a", "c"], HERE, call_type="on", return_type="off", process=tagging_process("x"))],
        ["on:x", "off:x", "on:x", "off:x"],
    ),
    "a str as co_names is taken letter by letter": (
        [definition("ab", HERE, call_type="on", events=["call"], process=tagging_process("s"))],
        ["on:s", "on:s"],
    ),
    "two definitions on one name, table order": (
        [
            definition(["b"], HERE, call_type="first", events=["call"], process=tagging_process("1")),
            definition(["b"], HERE, call_type="second", events=["call"], process=tagging_process("2")),
        ],
        ["first:1", "second:2"],
    ),
    "empty path fragment matches every file": (
        [definition(["c"], "", call_type="on", events=["call"])],
        ["on:-"],
    ),
    "fragment of another file matches nothing": (
        [definition(["a", "b", "c"], "/elsewhere/views.py", events=["call"])],
        [],
    ),
    "events as a tuple": (
        [definition(["a"], HERE, return_type="off", events=("return",))],
        ["off:-"],
    ),
    "call and process given as None load as absent": (
        [definition(["a"], HERE, call=None, process=None, build_context=None, events=None, call_type="on")],
        ["on:-", "plugin_return:-"],
    ),
    "dict subclass definition in a list subclass": (
        ListSubclass([DictSubclass(definition(["b"], HERE, events=["call"], process=tagging_process("d")))]),
        ["plugin_call:d"],
    ),
    "co_names from a generator": (
        [definition((n for n in ["a", "b"]), HERE, events=["call"], process=tagging_process("g"))],
        ["plugin_call:g", "plugin_call:g"],
    ),
    "empty co_names needs no other key": ([{"co_names": []}], []),
}


@pytest.mark.parametrize("definitions, expected", list(ACCEPTED.values()), ids=list(ACCEPTED))
def test_accepted_definitions_produce_their_records(use_plugins, record, definitions, expected):
    use_plugins(definitions)
    doc = record(run_abc)
    assert short(doc["frames_of_interest"]) == expected


def test_names_of_one_definition_share_its_context(use_plugins, record):
    use_plugins([definition(["a", "b"], HERE, events=["call"], process=counting_process)])
    records = plugin_records(record(run_abc)["frames_of_interest"])
    assert [r["n"] for r in records] == [1, 2]
    assert records[0]["context_id"] == records[1]["context_id"]


def test_each_definition_has_its_own_context(use_plugins, record):
    use_plugins([definition(["a"], HERE, events=["call"], process=counting_process) for _ in range(2)])
    records = plugin_records(record(run_abc)["frames_of_interest"])
    assert [r["n"] for r in records] == [1, 1]
    assert records[0]["context_id"] != records[1]["context_id"]


def test_processors_of_one_name_keep_separate_frame_ids(use_plugins, record):
    # One definition naming "a" twice files two processors under "a"; each
    # remembers the id of its own call record.
    use_plugins([definition(["a", "a"], HERE, process=tagging_process("x"))])
    records = plugin_records(record(a)["frames_of_interest"])
    assert [r["type"] for r in records] == ["plugin_call", "plugin_call", "plugin_return", "plugin_return"]
    first_call, second_call, second_return, first_return = records  # a return stores in reverse
    assert first_call["frame_id"] != second_call["frame_id"]
    assert first_return["frame_id"] == first_call["frame_id"]
    assert second_return["frame_id"] == second_call["frame_id"]


def test_build_context_runs_once_per_definition_with_the_config(use_plugins, make_profiler):
    seen = []

    def build_context(config):
        seen.append(config)
        return {}

    config = {"marker": object()}
    use_plugins([{"co_names": [], "build_context": build_context}, definition(["a", "b"], HERE, build_context=build_context)])
    _mavu.register_profiler(make_profiler(config))
    _mavu.register_noop_profiler()
    assert len(seen) == 2 and all(c is config for c in seen)


def test_build_context_result_is_the_context(use_plugins, record):
    made = DictSubclass(greeting="hello")

    def process(frame, event, arg, context):
        return {"same": context is made, "greeting": context["greeting"]}

    use_plugins([definition(["a"], HERE, events=["call"], build_context=lambda config: made, process=process)])
    [rec] = plugin_records(record(a)["frames_of_interest"])
    assert rec["same"] is True and rec["greeting"] == "hello"


def test_table_is_fixed_at_registration(use_plugins, make_profiler):
    definitions = [definition(["a"], HERE, call_type="before", events=["call"])]
    use_plugins(definitions)
    profiler = make_profiler()
    _mavu.register_profiler(profiler)
    definitions[0]["call_type"] = "after"
    definitions.append(definition(["b"], HERE, events=["call"]))
    run_abc()
    _mavu.register_noop_profiler()
    doc = decode_document(profiler.native_profiler.build_trace())
    assert [r["type"] for r in plugin_records(doc["frames_of_interest"])] == ["before"]


def test_walk_stops_at_the_current_length_of_the_list(use_plugins, record):
    definitions: List[Dict[str, Any]] = []

    def shrink(config):
        definitions.pop()
        return {}

    definitions.extend(
        [
            definition(["a"], HERE, call_type="kept", events=["call"], build_context=shrink),
            definition(["b"], HERE, call_type="removed", events=["call"]),
        ]
    )
    use_plugins(definitions)
    assert [r["type"] for r in plugin_records(record(run_abc)["frames_of_interest"])] == ["kept"]


class RaisingEq:
    """A key that collides with a str key's hash and fails to compare."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __hash__(self) -> int:
        return hash(self.text)

    def __eq__(self, other: object) -> bool:
        raise RuntimeError("no comparison")


def with_key(d: Dict[Any, Any], key: Any) -> Dict[Any, Any]:
    d[key] = 1
    return d


def raising_names():
    yield "a"
    raise ValueError("names exhausted badly")


def raise_lookup(config):
    raise LookupError("no context")


# Each case: what the loader gets, the exception type, and a piece of its
# message. Errors of the definitions are raised as they are.
REJECTED = {
    "element not a dict": ([["a"]], TypeError, "dict"),
    "co_names missing": ([{"path_fragment": HERE}], KeyError, "co_names"),
    "co_names not iterable": ([definition(5, HERE)], TypeError, "int"),
    "co_names iteration raises": ([definition(raising_names(), HERE)], ValueError, "names exhausted badly"),
    "a name not a str": ([definition(["a", 7], HERE)], TypeError, "int"),
    "build_context raises": ([definition(["a"], HERE, build_context=raise_lookup)], LookupError, "no context"),
    "build_context returns a list": ([definition(["a"], HERE, build_context=lambda c: [])], TypeError, "list"),
    "path_fragment missing": ([{"co_names": ["a"], "call_type": "x", "return_type": "y"}], KeyError, "path_fragment"),
    "call_type missing": ([{"co_names": ["a"], "path_fragment": "", "return_type": "y"}], KeyError, "call_type"),
    "return_type missing": ([{"co_names": ["a"], "path_fragment": "", "call_type": "x"}], KeyError, "return_type"),
    "path_fragment not a str": ([definition(["a"], b"bytes")], TypeError, "bytes"),
    "path_fragment not UTF-8": ([definition(["a"], "\udc80")], UnicodeEncodeError, "surrogate"),
    "call_type not a str": ([definition(["a"], HERE, call_type=5)], TypeError, "int"),
    "return_type not a str": ([definition(["a"], HERE, return_type=None)], TypeError, "NoneType"),
    "subtype None": ([definition(["a"], HERE, subtype=None)], TypeError, "NoneType"),
    "subtype not a str": ([definition(["a"], HERE, subtype=3)], TypeError, "int"),
    "events a str": ([definition(["a"], HERE, events="call")], TypeError, "str"),
    "events a set": ([definition(["a"], HERE, events={"call"})], TypeError, "set"),
    "events holding a non-str": ([definition(["a"], HERE, events=["call", 1])], TypeError, "int"),
    "a later definition is bad": (
        [definition(["a"], HERE), definition(["b"], HERE, call_type=b"x")],
        TypeError,
        "bytes",
    ),
}


@pytest.mark.parametrize("definitions, error, fragment", list(REJECTED.values()), ids=list(REJECTED))
def test_rejected_definitions_end_registration(use_plugins, make_profiler, definitions, error, fragment):
    use_plugins(definitions)
    profiler = make_profiler()
    with pytest.raises(error) as caught:
        _mavu.register_profiler(profiler)
    assert fragment in str(caught.value)
    assert not hasattr(profiler, "native_profiler")
    assert sys.getprofile() is None


def delete_loader(monkeypatch):
    monkeypatch.delattr(mavu.plugins, "load_plugin_data")


def hide_package_module(monkeypatch):
    # A None entry makes the import fail with ImportError.
    monkeypatch.setitem(sys.modules, "mavu.plugins", None)


def loader_raises(monkeypatch):
    def load_plugin_data(config):
        raise ValueError("bad configuration")

    monkeypatch.setattr(mavu.plugins, "load_plugin_data", load_plugin_data)


# Broken promises of the companion package: internal faults, which derive
# from BaseException and carry a fixed message and then ": " and the cause.
FAULTS = {
    "package not importable": (hide_package_module, "mavu.plugins should always be importable: "),
    "loader missing": (delete_loader, "load_plugin_data should exist: AttributeError"),
    "loader raises": (loader_raises, "load_plugin_data should be callable: ValueError: bad configuration"),
    "loader not callable": (
        lambda mp: mp.setattr(mavu.plugins, "load_plugin_data", 42),
        "load_plugin_data should be callable: TypeError",
    ),
    "loader returns a tuple": (
        lambda mp: mp.setattr(mavu.plugins, "load_plugin_data", lambda config: (definition(["a"], HERE),)),
        "load_plugin_data should return a list: ",
    ),
    "optional key lookup raises": (
        lambda mp: mp.setattr(
            mavu.plugins,
            "load_plugin_data",
            lambda config: [with_key(definition(["a"], HERE), RaisingEq("build_context"))],
        ),
        "a string is always a valid dict key: RuntimeError: no comparison",
    ),
}


@pytest.mark.parametrize("breakage, message", list(FAULTS.values()), ids=list(FAULTS))
def test_broken_companion_package_is_an_internal_fault(monkeypatch, serializer, make_profiler, breakage, message):
    breakage(monkeypatch)
    profiler = make_profiler()
    with pytest.raises(BaseException) as caught:
        _mavu.register_profiler(profiler)
    assert not isinstance(caught.value, Exception)
    assert str(caught.value).startswith(message)
    assert not hasattr(profiler, "native_profiler")
    assert sys.getprofile() is None
