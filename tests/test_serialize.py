"""Tests of mavu.serialize: the value encoder behind every trace record."""

from __future__ import annotations

import array
import collections
import dataclasses
import datetime
import decimal
import enum
import gc
import importlib.machinery
import math
import os
import pathlib
import re
import sys
import types
import uuid
import weakref

import msgpack
import pytest

from mavu import serialize
from mavu.serialize import loads

# Every test runs against the native encoder and the Python reference.
IMPLEMENTATIONS = ["python"] if serialize._native is None else ["native", "python"]


def dump_msgpack(value):
    return serialize.dump_msgpack(value)


def dump_msgpack_lightweight_repr(value):
    return serialize.dump_msgpack_lightweight_repr(value)


DUMPS = [dump_msgpack, dump_msgpack_lightweight_repr]


@pytest.fixture(autouse=True, params=IMPLEMENTATIONS)
def implementation(request):
    bound = (serialize.dump_msgpack, serialize.dump_msgpack_lightweight_repr)
    serialize._use_implementation(request.param)
    yield request.param
    serialize.dump_msgpack, serialize.dump_msgpack_lightweight_repr = bound


@pytest.fixture(autouse=True)
def default_config():
    serialize.reset_config()
    yield
    serialize.reset_config()


def unpack_one(data):
    """The single MessagePack value in ``data``; fails on anything left over."""
    assert type(data) is bytes
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(data)
    value = unpacker.unpack()
    assert unpacker.tell() == len(data), "bytes left after the first value"
    return value


def qualified(cls):
    return cls.__module__ + "." + cls.__qualname__


def ext(data):
    """(code, decoded payload) of an encoded extension value."""
    value = unpack_one(data) if type(data) is bytes else data
    assert isinstance(value, msgpack.ExtType), value
    return value.code, unpack_one(value.data)


# ---------------------------------------------------------------- plain data


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (False, False),
        (0, 0),
        (-1, -1),
        (2**63 - 1, 2**63 - 1),
        (-(2**63), -(2**63)),
        (2**64 - 1, 2**64 - 1),
        (1.5, 1.5),
        ("", ""),
        ("héllo wörld ✓", "héllo wörld ✓"),
        (b"\x00\xffraw", b"\x00\xffraw"),
        ([1, "a", None, [2.5]], [1, "a", None, [2.5]]),
        ((1, (2, 3)), [1, [2, 3]]),
        ({"a": [1, 2.5], "c": ()}, {"a": [1, 2.5], "c": []}),
        ({}, {}),
    ],
)
@pytest.mark.parametrize("dump", DUMPS)
def test_plain_values_are_plain_messagepack(dump, value, expected):
    decoded = unpack_one(dump(value))
    assert decoded == expected
    assert type(decoded) is type(expected)
    assert loads(dump(value)) == expected


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf"), -0.0])
def test_special_floats_round_trip_as_float64(value):
    data = dump_msgpack(value)
    assert data[0] == 0xCB
    decoded = unpack_one(data)
    if math.isnan(value):
        assert math.isnan(decoded)
    else:
        assert decoded == value and math.copysign(1, decoded) == math.copysign(1, value)


def test_plain_output_matches_a_plain_encoder_byte_for_byte():
    value = {"count": 3, "name": "alice", "items": [1, 2, (3, 4)], "opts": {"x": None}}
    assert dump_msgpack(value) == msgpack.packb(value, use_bin_type=True)


# ------------------------------------------------------------- special kinds


class Plain(object):
    def __init__(self):
        self.x = 1
        self.items = [1, 2]


class Slotted(object):
    __slots__ = ("a", "__hidden", "unset")

    def __init__(self):
        self.a = 1
        self.__hidden = 2


@dataclasses.dataclass
class Point:
    x: int
    y: int = 0


class Color(enum.Enum):
    RED = "r"


class Level(enum.IntEnum):
    HIGH = 3


class MyStr(str):
    pass


class MyInt(int):
    pass


class MyList(list):
    pass


Pair = collections.namedtuple("Pair", "left right")


def sample_function():
    pass


class AppError(Exception):
    pass


def app_error():
    err = AppError("failed", 42)
    err.code = "E1"
    return err


HERE = __name__


@pytest.mark.parametrize(
    "value, code, payload",
    [
        (2**64, serialize.EXT_BIGINT, ["int", str(2**64)]),
        (-(2**63) - 1, serialize.EXT_BIGINT, ["int", str(-(2**63) - 1)]),
        (MyInt(2**70), serialize.EXT_BIGINT, [HERE + ".MyInt", str(2**70)]),
        (bytearray(b"ab"), serialize.EXT_BYTES, ["bytearray", b"ab"]),
        (memoryview(b"mv"), serialize.EXT_BYTES, ["memoryview", b"mv"]),
        ({3}, serialize.EXT_SET, ["set", [3]]),
        (frozenset(), serialize.EXT_SET, ["frozenset", []]),
        ({1: "a", "k": 2}, serialize.EXT_MAP, ["dict", [[1, "a"], ["k", 2]]]),
        (datetime.datetime(2024, 5, 6, 7, 8, 9), serialize.EXT_TEXT, ["datetime.datetime", "2024-05-06T07:08:09"]),
        (datetime.date(2024, 5, 6), serialize.EXT_TEXT, ["datetime.date", "2024-05-06"]),
        (datetime.time(7, 8), serialize.EXT_TEXT, ["datetime.time", "07:08:00"]),
        (datetime.timedelta(seconds=90), serialize.EXT_TEXT, ["datetime.timedelta", "0:01:30"]),
        (decimal.Decimal("1.10"), serialize.EXT_TEXT, ["decimal.Decimal", "1.10"]),
        (uuid.UUID(int=1), serialize.EXT_TEXT, ["uuid.UUID", "00000000-0000-0000-0000-000000000001"]),
        (pathlib.PurePosixPath("/a/b"), serialize.EXT_TEXT, [qualified(pathlib.PurePosixPath), "/a/b"]),
        (1 + 2j, serialize.EXT_TEXT, ["complex", "(1+2j)"]),
        (Color.RED, serialize.EXT_ENUM, [HERE + ".Color", "RED", "r"]),
        (Level.HIGH, serialize.EXT_ENUM, [HERE + ".Level", "HIGH", 3]),
        (Plain(), serialize.EXT_OBJECT, [HERE + ".Plain", {"x": 1, "items": [1, 2]}, "object"]),
        (Slotted(), serialize.EXT_OBJECT, [HERE + ".Slotted", {"a": 1, "_Slotted__hidden": 2}, "object"]),
        (Point(1, 2), serialize.EXT_OBJECT, [HERE + ".Point", {"x": 1, "y": 2}, "dataclass"]),
        (Pair(1, "b"), serialize.EXT_OBJECT, [HERE + ".Pair", {"left": 1, "right": "b"}, "namedtuple"]),
        (app_error(), serialize.EXT_EXCEPTION, [HERE + ".AppError", ["failed", 42], "('failed', 42)", {"code": "E1"}]),
        (KeyError("k"), serialize.EXT_EXCEPTION, ["KeyError", ["k"], "'k'", {}]),
        (sample_function, serialize.EXT_REF, ["function", HERE + ".sample_function"]),
        (len, serialize.EXT_REF, ["builtin_function", "len"]),
        ([].append, serialize.EXT_REF, ["builtin_function", "list.append"]),
        (re.compile("x").match, serialize.EXT_REF, ["builtin_function", "re.Pattern.match"]),
        (os.path.join, serialize.EXT_REF, ["function", os.path.join.__module__ + ".join"]),
        (Plain().__init__, serialize.EXT_REF, ["method", HERE + ".Plain.__init__"]),
        (Plain, serialize.EXT_REF, ["class", HERE + ".Plain"]),
        (int, serialize.EXT_REF, ["class", "int"]),
        (Color, serialize.EXT_REF, ["class", HERE + ".Color"]),
        (math, serialize.EXT_REF, ["module", "math"]),
        (MyStr("s"), serialize.EXT_TYPED, [HERE + ".MyStr", "s"]),
        (MyInt(5), serialize.EXT_TYPED, [HERE + ".MyInt", 5]),
        (MyList([1, (2,)]), serialize.EXT_TYPED, [HERE + ".MyList", [1, [2]]]),
        (collections.OrderedDict(b=1), serialize.EXT_TYPED, ["collections.OrderedDict", {"b": 1}]),
        (collections.deque([1, 2]), serialize.EXT_TYPED, ["collections.deque", [1, 2]]),
        ({"a": 1, "b": [2]}.keys(), serialize.EXT_TYPED, ["dict_keys", ["a", "b"]]),
        ({"a": 1, "b": [2]}.values(), serialize.EXT_TYPED, ["dict_values", [1, [2]]]),
        ({"a": 1, "b": [2]}.items(), serialize.EXT_TYPED, ["dict_items", [["a", 1], ["b", [2]]]]),
        (types.MappingProxyType({"a": 1, 2: "b"}), serialize.EXT_MAP, ["mappingproxy", [["a", 1], [2, "b"]]]),
        (types.MappingProxyType({"a": [1]}), serialize.EXT_TYPED, ["mappingproxy", {"a": [1]}]),
        (
            collections.defaultdict(list, {1: []}),
            serialize.EXT_MAP,
            ["collections.defaultdict", [[1, []]]],
        ),
    ],
    ids=lambda v: type(v).__name__ if not isinstance(v, (int, list)) else None,
)
def test_special_kinds_have_their_documented_extension(value, code, payload):
    assert ext(dump_msgpack(value)) == (code, payload)


def test_repr_fallback_for_objects_without_attributes():
    class Opaque(object):
        __slots__ = ()

        def __repr__(self):
            return "<opaque thing>"

    assert ext(dump_msgpack(Opaque())) == (serialize.EXT_REPR, [qualified(Opaque), "<opaque thing>"])


@pytest.mark.parametrize("value", [iter([]), object(), type("NoRepr", (object,), {"__slots__": ()})()])
def test_object_whose_repr_is_objects_own_is_its_type_and_id(value):
    # The type and address that object.__repr__ would spell out, without
    # making the text.
    assert ext(dump_msgpack(value)) == (serialize.EXT_OBJREF, [serialize._type_name(type(value)), id(value)])


def test_loads_turns_extensions_into_dicts_naming_their_kind():
    value = {"when": datetime.date(2024, 1, 2), "point": Point(1, 2), "tags": {"a"}, "password": "x"}
    assert loads(dump_msgpack(value)) == {
        "when": {"$mavu": "text", "type": "datetime.date", "text": "2024-01-02"},
        "point": {
            "$mavu": "object",
            "type": HERE + ".Point",
            "attributes": {"x": 1, "y": 2},
            "flavour": "dataclass",
        },
        "tags": {"$mavu": "set", "type": "set", "items": ["a"]},
        "password": {"$mavu": "redacted"},
    }


def test_loads_rejects_malformed_data_and_keeps_unknown_extensions():
    with pytest.raises(ValueError):
        loads(b"\x92\x01")  # array of two with one element
    with pytest.raises(ValueError):
        loads(b"\x01\x02")  # trailing bytes
    unknown = msgpack.packb(msgpack.ExtType(99, b"\xc1\xff"))  # not MessagePack inside
    assert loads(unknown) == {"$mavu": "unknown", "code": 99, "data": b"\xc1\xff"}


def test_lone_surrogates_are_escaped_so_the_output_stays_valid_utf8():
    # raw=False in unpack_one: the reader insists on valid UTF-8.
    assert unpack_one(dump_msgpack({"text": "a\ud800b"})) == {"text": "a\\ud800b"}
    # An escaped key could clash with another key, so such a dict keeps its
    # keys apart as pairs.
    assert ext(dump_msgpack({"key\udfff": 1})) == (serialize.EXT_MAP, ["dict", [["key\\udfff", 1]]])
    assert unpack_one(dump_msgpack_lightweight_repr("x\ud800")) == "x\\ud800"


# ----------------------------------------------------------- hostile objects


class RaisingRepr(object):
    __slots__ = ()

    def __repr__(self):
        raise RuntimeError("repr exploded")


class RecursiveRepr(object):
    __slots__ = ()

    def __repr__(self):
        return repr(self)


class HugeRepr(object):
    __slots__ = ()

    def __repr__(self):
        return "x" * 1_000_000


def test_raising_repr_becomes_an_error_marker():
    assert ext(dump_msgpack(RaisingRepr())) == (
        serialize.EXT_ERROR,
        [HERE + ".RaisingRepr", "RuntimeError", "repr exploded"],
    )


def test_infinite_recursion_in_repr_becomes_an_error_marker():
    first, marker = unpack_one(dump_msgpack([1, RecursiveRepr()]))
    code, (type_name, error, _) = ext(marker)
    assert first == 1
    assert (code, type_name, error) == (serialize.EXT_ERROR, HERE + ".RecursiveRepr", "RecursionError")


def test_megabyte_repr_is_cut_with_the_count_left_out():
    limit = serialize.get_config()["max_string_length"]
    code, (type_name, text) = ext(dump_msgpack(HugeRepr()))
    assert code == serialize.EXT_REPR
    cut_code, (prefix, more, reason) = ext(text)
    assert cut_code == serialize.EXT_TRUNCATED
    assert prefix == "x" * limit and more == 1_000_000 - limit and reason == "length"


class Trap(object):
    """Every hook raises; the full form must still describe the object."""

    calls = []

    def __init__(self):
        self.payload = {"inner": 1}

    def _trap(self, *args):
        Trap.calls.append("called")
        raise RuntimeError("trap")

    __eq__ = __hash__ = __len__ = __iter__ = __bool__ = _trap

    @property
    def broken(self):
        Trap.calls.append("property")
        raise RuntimeError("property trap")

    def __getattr__(self, name):
        Trap.calls.append("getattr " + name)
        raise RuntimeError("getattr trap")


def test_object_with_raising_hooks_and_properties_is_walked_by_its_dict():
    Trap.calls = []
    code, (type_name, attrs, _) = ext(dump_msgpack(Trap()))
    assert (code, type_name, attrs) == (serialize.EXT_OBJECT, HERE + ".Trap", {"payload": {"inner": 1}})
    assert Trap.calls == []


def test_getattribute_that_raises_does_not_hide_the_attributes():
    class Guarded(object):
        def __init__(self):
            self.value = 7

        def __getattribute__(self, name):
            raise RuntimeError("no access")

    assert ext(dump_msgpack(Guarded()))[1][1] == {"value": 7}


def test_lying_class_attribute_does_not_change_the_type_name():
    class Liar(object):
        __slots__ = ()

        @property
        def __class__(self):
            raise RuntimeError("class trap")

        def __repr__(self):
            return "liar"

    assert ext(dump_msgpack(Liar()))[1][0].endswith(".Liar")


def test_container_subclass_with_raising_protocol_uses_the_base_type():
    class Sneaky(list):
        def __iter__(self):
            raise RuntimeError("iter trap")

        def __len__(self):
            raise RuntimeError("len trap")

        def __getitem__(self, i):
            raise RuntimeError("getitem trap")

    assert ext(dump_msgpack(Sneaky([1, 2]))) == (serialize.EXT_TYPED, [qualified(Sneaky), [1, 2]])


def test_failure_inside_one_value_marks_only_that_value():
    class BadDict(object):
        @property
        def __dict__(self):
            raise RuntimeError("dict trap")

    decoded = unpack_one(dump_msgpack({"ok": [1, 2], "bad": BadDict(), "also_ok": "x"}))
    assert decoded["ok"] == [1, 2] and decoded["also_ok"] == "x"
    assert ext(decoded["bad"])[0] == serialize.EXT_ERROR
    assert ext(decoded["bad"])[1][1:] == ["RuntimeError", "dict trap"]


def test_exception_whose_str_raises_keeps_type_and_args():
    class Unprintable(Exception):
        def __str__(self):
            raise ValueError("no str")

    code, (type_name, args, message, _) = ext(dump_msgpack(Unprintable("a")))
    assert (code, args) == (serialize.EXT_EXCEPTION, ["a"])
    assert ext(message)[1][1:] == ["ValueError", "no str"]


def test_unhashable_changing_key_inside_dict_is_encoded_without_calling_it():
    class Key(object):
        armed = False

        def __hash__(self):
            if Key.armed:
                raise RuntimeError("hash trap")
            return 1

    d = {Key(): "v"}
    Key.armed = True
    code, (type_name, pairs) = ext(dump_msgpack(d))
    assert (code, type_name) == (serialize.EXT_MAP, "dict")
    assert ext(pairs[0][0])[0] == serialize.EXT_OBJECT and pairs[0][1] == "v"


def test_value_changed_by_user_code_while_walked_still_gives_one_value():
    holder = {}

    class Mutator(object):
        __slots__ = ()

        def __repr__(self):
            for i in range(50):
                holder["k%d" % i] = i
            holder.clear()
            return "mutated"

    holder["a"] = Mutator()
    holder["b"] = [1]
    decoded = unpack_one(dump_msgpack(holder))
    assert ext(decoded["a"]) == (serialize.EXT_REPR, [qualified(Mutator), "mutated"])
    assert decoded["b"] == [1]


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
def test_interrupts_from_user_code_propagate(exc_type):
    class Interrupting(object):
        __slots__ = ()

        def __repr__(self):
            raise exc_type()

    with pytest.raises(exc_type):
        dump_msgpack({"x": Interrupting()})


def test_other_base_exceptions_from_user_code_become_markers():
    class Odd(BaseException):
        pass

    class Raiser(object):
        __slots__ = ()

        def __repr__(self):
            raise Odd("odd")

    code, (type_name, error, message) = ext(dump_msgpack(Raiser()))
    assert (code, error, message) == (serialize.EXT_ERROR, qualified(Odd), "odd")


# ------------------------------------------------------- the lightweight form


class Meta(type):
    def __hash__(cls):
        Watched.calls.append("metaclass hash")
        raise RuntimeError("meta trap")

    def __eq__(cls, other):
        Watched.calls.append("metaclass eq")
        raise RuntimeError("meta trap")


class Watched(object, metaclass=Meta):
    """Records any call of its own code."""

    calls = []

    def _record(self, *args):
        Watched.calls.append("hook")
        raise RuntimeError("called")

    __repr__ = __str__ = __len__ = __iter__ = __eq__ = __hash__ = __getattr__ = _record

    def __init__(self):
        object.__setattr__(self, "secret_value", 1)

    @property
    def prop(self):
        Watched.calls.append("property")
        return 1


class WatchedList(list):
    def __iter__(self):
        Watched.calls.append("list iter")
        return super().__iter__()

    def __len__(self):
        Watched.calls.append("list len")
        return 0


def test_lightweight_form_never_calls_user_code():
    Watched.calls = []
    w = Watched()
    value = {"obj": w, "in_list": [w, WatchedList([w])], "nested": {"deep": (w,)}}
    decoded = unpack_one(dump_msgpack_lightweight_repr(value))
    assert Watched.calls == []
    watched_name = HERE + ".Watched"
    assert ext(decoded["obj"]) == (serialize.EXT_OBJREF, [watched_name, id(w)])
    assert ext(decoded["in_list"][0]) == (serialize.EXT_OBJREF, [watched_name, id(w)])
    assert ext(decoded["in_list"][1])[1][0] == HERE + ".WatchedList"
    assert ext(decoded["nested"]["deep"]) == (serialize.EXT_MAX_DEPTH, ["tuple", 1])
    assert ext(unpack_one(dump_msgpack_lightweight_repr(Watched))) == (
        serialize.EXT_REF,
        ["class", watched_name],
    )
    assert Watched.calls == []


def test_lightweight_form_is_short():
    value = {"text": "y" * 1000, "numbers": list(range(100)), "big": 2**100}
    decoded = unpack_one(dump_msgpack_lightweight_repr(value))
    assert ext(decoded["text"]) == (serialize.EXT_TRUNCATED, ["y" * 200, 800, "length"])
    assert ext(decoded["numbers"]) == (serialize.EXT_TRUNCATED, [list(range(10)), 90, "items"])
    assert ext(decoded["big"]) == (serialize.EXT_BIGINT, ["int", str(2**100)])
    assert [unpack_one(dump_msgpack_lightweight_repr(v)) for v in (len, math)] == [
        msgpack.ExtType(serialize.EXT_REF, msgpack.packb(["builtin_function", "len"])),
        msgpack.ExtType(serialize.EXT_REF, msgpack.packb(["module", "math"])),
    ]


# ------------------------------------------------------ opened and compact


def with_attrs(**attrs):
    obj = Plain()
    obj.__dict__.clear()
    obj.__dict__.update(attrs)
    return obj


def cut(prefix, more):
    return msgpack.ExtType(serialize.EXT_TRUNCATED, msgpack.packb([prefix, more, "length"]))


def compact_of(obj, summary):
    return (serialize.EXT_OBJREF, [serialize._type_name(type(obj)), id(obj), summary])


@pytest.mark.parametrize(
    "attrs, summary",
    [
        ({"a": 1, "b": "xy", "c": None, "d": 2, "e": 3}, {"a": 1, "b": "xy", "d": 2}),
        ({"items": [1], "inner": Plain(), "n": 1.5, "flag": True}, {"n": 1.5, "flag": True}),
        ({"password": "p", "name": "abcdefgh", "big": 2**70}, {"name": cut("abcde", 3)}),
        ({"sub": MyStr("s"), "kéy": 1, "x" * 9: 2, "ok": "\ud800"}, {"ok": "\\ud800"}),
        ({}, {}),
    ],
    ids=["first three but None", "scalars only", "redacted, cut, bigint", "exact ASCII names", "none"],
)
def test_object_inside_an_opened_object_is_compact_with_a_summary(attrs, summary):
    serialize.configure(compact_attributes=3, compact_string_length=5, max_string_length=8)
    inner = with_attrs(**attrs)
    code, (_, outer_attrs, _) = ext(dump_msgpack(with_attrs(child=inner)))
    assert code == serialize.EXT_OBJECT
    assert ext(outer_attrs["child"]) == compact_of(inner, summary)


def test_compact_summary_of_slots_and_an_empty_one():
    serialize.configure(compact_attributes=2)
    slotted = Slotted()
    _, (_, attrs, _) = ext(dump_msgpack(with_attrs(s=slotted)))
    assert ext(attrs["s"]) == compact_of(slotted, {"a": 1, "_Slotted__hidden": 2})
    serialize.configure(compact_attributes=0)
    inner = with_attrs(x=1)
    _, (_, attrs, _) = ext(dump_msgpack(with_attrs(p=inner)))
    assert ext(attrs["p"]) == compact_of(inner, {})


@pytest.mark.parametrize("depth", [0, 1, 2, 3])
def test_max_object_depth_counts_the_opened_objects_around_a_value(depth):
    serialize.configure(max_object_depth=depth, max_depth=20)
    # Four objects, each reached from the one before through a container.
    chain = None
    for name in ("d", "c", "b", "a"):
        chain = with_attrs(name=name, next=[{"k": chain}])
    decoded = unpack_one(dump_msgpack({"chain": chain}))["chain"]
    names = []
    while True:
        code, payload = ext(decoded)
        if code != serialize.EXT_OBJECT:
            break
        names.append(payload[1]["name"])
        decoded = payload[1]["next"][0]["k"]
    assert names == ["a", "b", "c", "d"][:depth]
    assert code == serialize.EXT_OBJREF and payload[2] == {"name": "abcd"[depth]}


def test_containers_do_not_count_as_opened_objects():
    # Objects in a list are opened like a local of their own.
    users = [with_attrs(name="a"), with_attrs(name="b")]
    assert [ext(u)[0] for u in unpack_one(dump_msgpack({"users": users}))["users"]] == [serialize.EXT_OBJECT] * 2


def test_exceptions_count_as_opened_objects():
    inner = with_attrs(x=1)
    code, (_, args, _, _) = ext(dump_msgpack(AppError(inner)))
    assert code == serialize.EXT_EXCEPTION
    assert ext(args[0]) == compact_of(inner, {"x": 1})


def test_a_compact_object_needs_no_depth_and_is_no_cycle():
    serialize.configure(max_depth=2)
    node = with_attrs(name="n")
    node.me = node
    node.deep = [[node]]
    _, (_, attrs, _) = ext(dump_msgpack(node))
    assert ext(attrs["me"]) == compact_of(node, {"name": "n"})
    assert ext(attrs["deep"][0]) == (serialize.EXT_MAX_DEPTH, ["list", 1])


class NoisyDict(Plain):
    """Its __dict__ property and attribute hooks must not run for a summary."""

    calls = []

    @property
    def __dict__(self):
        NoisyDict.calls.append("__dict__")
        return {"fake": 1}

    def __getattribute__(self, name):
        NoisyDict.calls.append(name)
        return object.__getattribute__(self, name)


def test_compact_summary_reads_the_instance_dict_without_running_code():
    noisy = NoisyDict()
    NoisyDict.calls = []
    _, (_, attrs, _) = ext(dump_msgpack(with_attrs(n=noisy)))
    assert ext(attrs["n"]) == compact_of(noisy, {"x": 1})
    assert NoisyDict.calls == []


def defined_in(path, name="fake_lib_module", **namespace):
    """A class whose module (in sys.modules) has the file ``path``, or no
    file at all when it is None."""
    module = type(sys)(name)
    if path is not None:
        module.__file__ = path
    module.__dict__.update(namespace)
    sys.modules[name] = module
    cls = type("Thing", (object,), {"__module__": name})
    thing = cls()
    thing.value = 1
    return thing


@pytest.fixture
def fake_modules():
    before = set(sys.modules)
    yield
    for name in set(sys.modules) - before:
        del sys.modules[name]


@pytest.mark.parametrize(
    "path, namespace, library",
    [
        ("/usr/lib/python3.11/site-packages/lib_pkg/mod.py", {}, True),
        ("/root/.pyenv/versions/3.11.7/lib/python3.11/argparse.py", {}, True),
        ("/home/dev/venv/lib/python3.12/site-packages/pytest/runner.py", {}, True),
        (os.path.join(os.path.dirname(serialize.__file__), "profiler.py"), {}, True),
        ("/home/dev/project/mavu/profiler.py", {}, False),  # a user's folder called mavu
        ("<frozen importlib._bootstrap>", {}, True),
        ("/home/dev/project/app/models.py", {}, False),
        ("/home/dev/project/tests/test_models.py", {}, False),
        (None, {"__loader__": importlib.machinery.BuiltinImporter}, True),
        (None, {"__loader__": importlib.machinery.FrozenImporter}, True),
        (None, {}, False),
    ],
)
def test_objects_of_library_classes_are_compact_even_at_the_top(fake_modules, path, namespace, library):
    thing = defined_in(path, **namespace)
    code, payload = ext(dump_msgpack(thing))
    if library:
        assert (code, payload) == compact_of(thing, {"value": 1})
    else:
        assert code == serialize.EXT_OBJECT and payload[1] == {"value": 1}
    serialize.configure(open_library_objects=True)
    assert ext(dump_msgpack(thing))[0] == serialize.EXT_OBJECT


def test_classes_of_modules_that_are_not_loaded_or_run_as_main_are_the_users(fake_modules):
    gone = defined_in("/x/site-packages/gone.py", name="gone_module")
    del sys.modules["gone_module"]
    main_like = defined_in(None, name="__main__")  # the interactive interpreter's
    for thing in (gone, main_like):
        assert ext(dump_msgpack(thing))[0] == serialize.EXT_OBJECT


def test_a_library_object_in_the_standard_library_is_compact():
    import argparse

    namespace = argparse.Namespace(verbose=True, items=[1])
    decoded = unpack_one(dump_msgpack({"args": namespace}))
    assert ext(decoded["args"]) == compact_of(namespace, {"verbose": True})


def test_loads_names_the_summary_of_a_compact_object():
    inner = with_attrs(n=1)
    decoded = loads(dump_msgpack(with_attrs(child=inner)))["attributes"]["child"]
    assert decoded == {"$mavu": "objref", "type": HERE + ".Plain", "id": id(inner), "attributes": {"n": 1}}


# -------------------------------------------------------------------- cycles


def test_self_containing_containers_give_cycle_markers_naming_the_target():
    a = [1]
    a.append(a)
    assert ext(unpack_one(dump_msgpack(a))[1]) == (serialize.EXT_CYCLE, ["list", "$"])

    d = {"x": {"y": []}}
    d["x"]["y"].append(d["x"])
    inner = unpack_one(dump_msgpack(d))["x"]["y"][0]
    assert ext(inner) == (serialize.EXT_CYCLE, ["dict", "$['x']"])


def test_cycle_through_object_attributes_names_the_attribute_path():
    serialize.configure(max_object_depth=3, max_depth=8)  # objects inside objects opened
    parent = Plain()
    child = Plain()
    parent.items = [child]
    child.items = {"up": parent, "me": child}
    code, (_, attrs, _) = ext(dump_msgpack(parent))
    _, (_, child_attrs, _) = ext(attrs["items"][0])
    assert ext(child_attrs["items"]["up"]) == (serialize.EXT_CYCLE, [HERE + ".Plain", "$"])
    assert ext(child_attrs["items"]["me"]) == (serialize.EXT_CYCLE, [HERE + ".Plain", "$.items[0]"])


def test_shared_references_that_are_not_cycles_are_written_in_full():
    shared = [1, 2]
    assert unpack_one(dump_msgpack([shared, {"again": shared}])) == [[1, 2], {"again": [1, 2]}]


# -------------------------------------------------------------------- limits


def test_defaults():
    config = serialize.get_config()
    assert config == {
        "max_depth": 4,
        "max_items": 32,
        "max_string_length": 1000,
        "size_budget": 8192,
        "max_object_depth": 1,
        "open_library_objects": False,
        "compact_attributes": 2,
        "compact_string_length": 40,
        "object_max_items": 8,
        "redact": True,
        "redact_names": list(serialize.DEFAULT_REDACT_NAMES),
        "lightweight_max_depth": 2,
        "lightweight_max_items": 10,
        "lightweight_max_string_length": 200,
    }
    config["max_depth"] = 99
    assert serialize.get_config()["max_depth"] == 4


def test_depth_limit_replaces_deeper_containers_with_a_marker():
    serialize.configure(max_depth=2)
    decoded = unpack_one(dump_msgpack({"a": {"b": {"c": 1}}, "obj": Plain()}))
    assert ext(decoded["a"]["b"]) == (serialize.EXT_MAX_DEPTH, ["dict", 1])
    _, (_, attrs, _) = ext(decoded["obj"])
    assert ext(attrs["items"]) == (serialize.EXT_MAX_DEPTH, ["list", 2])


def test_default_depth_shows_four_levels():
    value = [[[["fourth", ["fifth"]]]]]
    decoded = unpack_one(dump_msgpack(value))
    for _ in range(3):
        decoded = decoded[0]
    assert decoded[0] == "fourth"
    assert ext(decoded[1]) == (serialize.EXT_MAX_DEPTH, ["list", 1])


@pytest.mark.parametrize(
    "value, kept",
    [
        (list(range(10)), [0, 1, 2]),
        (tuple(range(10)), [0, 1, 2]),
        ({"k%d" % i: i for i in range(10)}, {"k0": 0, "k1": 1, "k2": 2}),
    ],
)
def test_item_limit_cuts_collections_with_the_count_left_out(value, kept):
    serialize.configure(max_items=3)
    assert ext(dump_msgpack(value)) == (serialize.EXT_TRUNCATED, [kept, 7, "items"])


# The text type code; "u" is deprecated from 3.13 on.
TEXT_CODE = "w" if sys.version_info >= (3, 13) else "u"


@pytest.mark.parametrize(
    "value, shown",
    [
        (array.array("I", range(10)), "array('I', [0, 1, 2"),
        (array.array("d", [0.5] * 10), "array('d', [0.5, 0.5, 0.5"),
        (array.array(TEXT_CODE, "abcdefghij"), "array('%s', 'abc" % TEXT_CODE),
    ],
    ids=["ints", "floats", "text"],
)
def test_long_array_is_shown_by_its_first_items_without_its_whole_repr(value, shown):
    # A module-level table of thousands of entries sits in the locals of
    # every function that reads it: its repr is made from the kept items
    # only, and the rest is counted in items.
    serialize.configure(max_items=3)
    code, (type_name, text) = ext(dump_msgpack(value))
    assert (code, type_name) == (serialize.EXT_REPR, "array.array")
    assert ext(text) == (serialize.EXT_TRUNCATED, [shown, 7, "items"])
    short = array.array("I", [1, 2])
    assert ext(dump_msgpack(short)) == (serialize.EXT_REPR, ["array.array", "array('I', [1, 2])"])
    serialize.configure(max_items=0)
    assert ext(ext(dump_msgpack(value))[1][1]) == (serialize.EXT_TRUNCATED, [shown[:11], 10, "items"])


class SlottedBase(object):
    __slots__ = ("base",)


@pytest.mark.parametrize("how", ["the class", "an instance opened", "an instance compact"])
@pytest.mark.parametrize(
    "bases, namespace",
    [
        ((Plain,), {}),
        ((SlottedBase,), {"__slots__": ("own", "__hidden")}),
        ((SlottedBase,), {"__slots__": ("own", "__dict__")}),
    ],
    ids=["dict", "slots", "slots and dict"],
)
def test_a_class_the_program_let_go_is_not_kept_alive(how, bases, namespace):
    # A decorator that replaces the class it is given (attrs' slotted
    # classes) leaves the first class to the garbage collector, and tests
    # check that it went. A new class at a dead one's address gets its own
    # name and layout.
    for i in range(30):
        made = type("Made%d" % i, bases, dict(namespace))
        instance = made()
        instance.own = i
        value = {"the class": made, "an instance opened": instance, "an instance compact": with_attrs(inner=instance)}
        code, payload = ext(dump_msgpack(value[how]))
        if how == "an instance opened":
            assert (code, payload[0], payload[1]["own"]) == (serialize.EXT_OBJECT, HERE + ".Made%d" % i, i)
        else:
            assert HERE + ".Made%d" % i in repr(payload)
        gone = weakref.ref(made)
        del made, instance, value
        gc.collect()
        assert gone() is None


def test_a_compiled_pattern_is_written_by_its_repr_each_time():
    # The native encoder keeps the texts of the patterns it saw last: each
    # pattern must still get its own text, cut by the limits in force, also
    # when patterns die and new ones take their addresses.
    for i in range(300):
        pattern = re.compile("(?P<n%d>x{%d})" % (i, i) + "y" * (i % 7), re.IGNORECASE if i % 2 else 0)
        for _ in range(2):
            assert ext(dump_msgpack(pattern)) == (serialize.EXT_REPR, ["re.Pattern", repr(pattern)])
        re.purge()  # the re module's own cache would keep it alive
    serialize.configure(max_string_length=12)
    code, (type_name, text) = ext(dump_msgpack(pattern))
    assert ext(text) == (serialize.EXT_TRUNCATED, [repr(pattern)[:12], len(repr(pattern)) - 12, "length"])


@pytest.mark.parametrize(
    "view, type_name",
    [(dict.keys, "dict_keys"), (dict.values, "dict_values"), (dict.items, "dict_items"),
     (types.MappingProxyType, "mappingproxy")],
)
def test_dict_view_or_proxy_is_cut_at_the_item_limit_like_a_container(view, type_name):
    # Its repr would list every item of the dict.
    serialize.configure(max_items=2)
    code, (written_type, items) = ext(dump_msgpack(view({"k%d" % i: i for i in range(10)})))
    cut_code, (prefix, more, reason) = ext(items)
    assert (code, written_type, cut_code, len(prefix), more, reason) == (
        serialize.EXT_TYPED, type_name, serialize.EXT_TRUNCATED, 2, 8, "items")


def test_the_command_line_shows_a_cut_repr_as_its_text_and_what_was_left_out():
    from mavu.render import render_value

    serialize.configure(max_items=3)
    assert render_value(loads(dump_msgpack(array.array("I", range(10))))) == "array('I', [0, 1, 2…(+7 items)"
    serialize.configure(max_string_length=4)
    assert render_value(loads(dump_msgpack(HugeRepr()))) == "xxxx…(+999996 chars)"


def kept_items(value):
    """How many items (or attributes) a written container or object kept."""
    if isinstance(value, msgpack.ExtType):
        code, payload = ext(value)
        if code == serialize.EXT_TRUNCATED:
            return len(payload[0])
        if code == serialize.EXT_OBJECT:
            return kept_items(payload[1])
        if code == serialize.EXT_EXCEPTION:
            return kept_items(payload[1])
    return len(value)


@pytest.mark.parametrize(
    "settings, at_the_top, inside",
    [
        ({"max_items": 6, "object_max_items": 2}, 6, 2),
        ({"max_items": 6, "object_max_items": 9}, 6, 6),  # never more than max_items
        ({"max_items": 6, "object_max_items": 0}, 6, 0),
    ],
)
def test_containers_inside_an_opened_object_keep_fewer_items(settings, at_the_top, inside):
    # An object's containers are written at every event of its methods: they
    # are cut sooner than a local's, and so are the attributes of an object
    # opened inside another.
    serialize.configure(max_object_depth=2, **settings)
    shapes = {
        "list": list(range(10)),
        "dict": {"k%d" % i: i for i in range(10)},
        "set": set(range(10)),
        "object": with_attrs(**{"a%d" % i: i for i in range(10)}),
        "exception args": AppError(*range(10)),
    }
    owner = with_attrs(**shapes)
    decoded = unpack_one(dump_msgpack({"owner": owner, **shapes}))
    _, (_, owner_attrs, _) = ext(decoded["owner"])
    assert kept_items(owner_attrs) == min(len(shapes), at_the_top)
    for name in shapes:
        top = decoded[name]
        if name == "set":
            top, owner_attrs[name] = ext(top)[1][1], ext(owner_attrs[name])[1][1]
        assert (name, kept_items(top), kept_items(owner_attrs[name])) == (name, at_the_top, inside)


def test_item_limit_applies_inside_extensions():
    serialize.configure(max_items=2)
    code, (type_name, items) = ext(dump_msgpack(set(range(5))))
    cut_code, (prefix, more, reason) = ext(items)
    assert (code, cut_code, len(prefix), more, reason) == (serialize.EXT_SET, serialize.EXT_TRUNCATED, 2, 3, "items")
    obj = Plain()
    obj.z = 3
    _, (_, attrs, _) = ext(dump_msgpack(obj))
    assert ext(attrs) == (serialize.EXT_TRUNCATED, [{"x": 1, "items": [1, 2]}, 1, "items"])


@pytest.mark.parametrize(
    "value, prefix, more",
    [
        ("abcdefgh", "abcde", 3),
        ("ééééééé", "ééééé", 2),
        (b"12345678", b"12345", 3),
    ],
)
def test_string_limit_cuts_with_the_count_left_out(value, prefix, more):
    serialize.configure(max_string_length=5)
    assert ext(dump_msgpack(value)) == (serialize.EXT_TRUNCATED, [prefix, more, "length"])
    decoded = unpack_one(dump_msgpack({"n": [value, "ok"]}))
    assert ext(decoded["n"][0]) == (serialize.EXT_TRUNCATED, [prefix, more, "length"])
    assert decoded["n"][1] == "ok"


def test_size_budget_bounds_the_output_and_says_where_it_cut():
    serialize.configure(size_budget=2000)
    value = {"s%d" % i: "v" * 100 for i in range(100)}
    data = dump_msgpack(value)
    assert len(data) <= 2000 + 200
    code, (prefix, more, reason) = ext(data)
    assert code == serialize.EXT_TRUNCATED and reason == "budget"
    assert len(prefix) + more == 100 and len(prefix) >= 10


def test_a_value_whose_encoding_fits_the_budget_is_written_whole():
    # Nine bytes per item is the budget's estimate; the output is far less.
    serialize.configure(max_items=2000, size_budget=4000)
    value = {"zeros": [0] * 1500, "text": "t" * 900}
    assert unpack_one(dump_msgpack(value)) == value


def test_size_budget_stops_work_on_exploding_shared_structures():
    level = list(range(1000))
    for _ in range(4):
        level = [level] * 1000  # 10**15 leaves if walked in full
    data = dump_msgpack(level)
    assert len(data) <= serialize.get_config()["size_budget"] + 4096 + 32 * 1024
    unpack_one(data)


def test_careful_pass_agrees_with_the_fast_one_on_the_unaffected_parts():
    rest = {"name": "alice", "obj": Plain(), "items": [1, (2, 3)], "when": datetime.date(2020, 1, 1)}
    forced = dict(rest, big=2**80)  # an int beyond 64 bits needs the careful pass
    decoded = unpack_one(dump_msgpack(forced))
    assert ext(decoded.pop("big")) == (serialize.EXT_BIGINT, ["int", str(2**80)])
    assert decoded == unpack_one(dump_msgpack(rest))


def test_long_dict_key_makes_a_pair_map_with_a_cut_key():
    serialize.configure(max_string_length=4)
    code, (type_name, pairs) = ext(dump_msgpack({"abcdefgh": 1, "ok": 2}))
    assert (code, type_name) == (serialize.EXT_MAP, "dict")
    assert ext(pairs[0][0]) == (serialize.EXT_TRUNCATED, ["abcd", 4, "length"])
    assert pairs[0][1] == 1 and pairs[1] == ["ok", 2]


# ------------------------------------------------------------- configuration


@pytest.mark.parametrize(
    "options, error, key",
    [
        ({"max_depth": "3"}, TypeError, "max_depth"),
        ({"max_depth": 0}, ValueError, "max_depth"),
        ({"max_depth": 1000}, ValueError, "max_depth"),
        ({"max_items": True}, TypeError, "max_items"),
        ({"max_items": -1}, ValueError, "max_items"),
        ({"max_string_length": 2.5}, TypeError, "max_string_length"),
        ({"size_budget": 10}, ValueError, "size_budget"),
        ({"lightweight_max_items": None}, TypeError, "lightweight_max_items"),
        ({"redact": 1}, TypeError, "redact"),
        ({"redact_names": "password"}, TypeError, "redact_names"),
        ({"redact_names": ["ok", 3]}, TypeError, "redact_names"),
        ({"redact_names": ["--"]}, ValueError, "redact_names"),
        ({"add_redact_names": None}, TypeError, "add_redact_names"),
        ({"max_dept": 3}, TypeError, "max_dept"),
    ],
)
def test_configure_rejects_bad_values_naming_the_key(options, error, key):
    before = serialize.get_config()
    with pytest.raises(error, match=key):
        serialize.configure(lightweight_max_depth=1, **options)
    assert serialize.get_config() == before


def test_configure_changes_only_the_given_keys():
    serialize.configure(max_items=5, lightweight_max_string_length=3)
    config = serialize.get_config()
    assert (config["max_items"], config["lightweight_max_string_length"], config["max_depth"]) == (5, 3, 4)
    assert ext(dump_msgpack_lightweight_repr("abcdef")) == (serialize.EXT_TRUNCATED, ["abc", 3, "length"])


# ----------------------------------------------------------------- redaction


@pytest.mark.parametrize(
    "name",
    [
        "password", "db_password", "PASSWORD", "X-Api-Key", "apiKey", "APIKEY", "AUTH_TOKEN",
        "accessToken", "access_token", "refresh_token", "githubtoken", "csrftoken", "X-CSRFToken",
        "Set-Cookie", "cookies", "sessionId", "SESSIONID", "HTTP_AUTHORIZATION", "auth",
        "oauth", "secret_key", "client_secret", "private_key", "pwd", "passwd2", "tokens",
        "passwords", "aws_access_key_id", "credentials", "TO\u212aEN",
    ],
)
def test_names_that_are_redacted(name):
    assert serialize.is_redacted_name(name)
    assert unpack_one(dump_msgpack({name: "s3cr3t"}))[name] == msgpack.ExtType(serialize.EXT_REDACTED, b"\xc0")


@pytest.mark.parametrize(
    "name",
    ["author", "authority", "is_authenticated", "tokens_count", "tokenizer", "secretary",
     "name", "user_id", "cookiecutter", "keyword", "passage"],
)
def test_names_that_are_not_redacted(name):
    assert not serialize.is_redacted_name(name)
    assert unpack_one(dump_msgpack({name: "visible"}))[name] == "visible"


def test_redaction_reaches_nested_dicts_attributes_and_whole_containers():
    obj = Plain()
    obj.api_key = "k"
    value = {
        "user": {"name": "bob", "credentials": {"user": "bob", "pass": "x"}},
        "objects": [obj, Point(1, 2), Slotted()],
        "mixed": {1: "one", "token": "t"},
    }
    decoded = loads(dump_msgpack(value))
    redacted = {"$mavu": "redacted"}
    assert decoded["user"] == {"name": "bob", "credentials": redacted}
    assert decoded["objects"][0]["attributes"] == {"x": 1, "items": [1, 2], "api_key": redacted}
    assert decoded["mixed"]["items"] == [[1, "one"], ["token", redacted]]
    light = loads(dump_msgpack_lightweight_repr({"token": "t", "frame": {"password": "p", "x": 1}}))
    assert light == {"token": redacted, "frame": {"password": redacted, "x": 1}}


REDACTED = {"$mavu": "redacted"}


@pytest.mark.parametrize("ordered", [False, True], ids=["dict", "OrderedDict"])
@pytest.mark.parametrize(
    "view, type_name, expected",
    [
        ("items", "dict_items", [["user", "bob"], ["password", REDACTED], [3, "c"], ["api_key", REDACTED]]),
        ("values", "dict_values", ["bob", REDACTED, "c", REDACTED]),
        ("keys", "dict_keys", ["user", "password", 3, "api_key"]),
    ],
)
def test_a_dict_view_hides_values_by_their_keys_as_the_dict_does(view, type_name, expected, ordered):
    mapping = {"user": "bob", "password": "hunter2", 3: "c", "api_key": "k"}
    if ordered:
        mapping = collections.OrderedDict(mapping)
        mapping.move_to_end("user")  # the view follows the OrderedDict's order, not its dict's
        expected = expected[1:] + expected[:1]
        type_name = "o" + type_name
    written = loads(dump_msgpack(getattr(mapping, view)()))
    assert written == {"$mavu": "typed", "type": type_name, "value": expected}
    serialize.configure(redact=False)
    shown = [list(entry) if type(entry) is tuple else entry for entry in getattr(mapping, view)()]
    assert loads(dump_msgpack(getattr(mapping, view)()))["value"] == shown


def test_redacted_attributes_of_dataclasses_and_slots():
    @dataclasses.dataclass
    class Login:
        user: str
        password: str

    class Session(object):
        __slots__ = ("session_id", "user")

        def __init__(self):
            self.session_id = "abc"
            self.user = "bob"

    redacted = {"$mavu": "redacted"}
    assert loads(dump_msgpack(Login("bob", "pw")))["attributes"] == {"user": "bob", "password": redacted}
    assert loads(dump_msgpack(Session()))["attributes"] == {"session_id": redacted, "user": "bob"}


def test_redaction_can_be_switched_off():
    serialize.configure(redact=False)
    assert unpack_one(dump_msgpack({"password": "pw"})) == {"password": "pw"}
    assert unpack_one(dump_msgpack_lightweight_repr({"password": "pw"})) == {"password": "pw"}
    assert not serialize.is_redacted_name("password")


def test_deny_list_can_be_replaced_or_extended():
    serialize.configure(redact_names=["ssn"])
    decoded = unpack_one(dump_msgpack({"user_ssn": 1, "password": "pw"}))
    assert decoded["password"] == "pw"
    assert ext(decoded["user_ssn"])[0] == serialize.EXT_REDACTED
    serialize.reset_config()
    serialize.configure(add_redact_names=["iban"])
    decoded = unpack_one(dump_msgpack({"bank_iban": 1, "password": "pw", "x": 2}))
    assert ext(decoded["bank_iban"])[0] == ext(decoded["password"])[0] == serialize.EXT_REDACTED
    assert decoded["x"] == 2
    assert serialize.get_config()["redact_names"][-1] == "iban"


# ------------------------------------------------- secrets inside strings

R = "<redacted>"


class Bag(object):
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


@pytest.mark.parametrize(
    "text, shown",
    [
        ("https://alice:pw-777@host/p?q=1&password=hunter2", "https://alice:%s@host/p?q=1&password=%s" % (R, R)),
        ("username=alice&password=hunter2", "username=alice&password=" + R),
        ("redis://:s3cret@cache:6379/0", "redis://:%s@cache:6379/0" % R),
        ("GET /login?next=/a&api_key=k1 HTTP/1.1", "GET /login?next=/a&api_key=%s HTTP/1.1" % R),
        ("https://app/cb#access_token=t0k&state=s1", "https://app/cb#access_token=%s&state=s1" % R),
        ("sessionid=abc123; csrftoken=xyz; path=/", "sessionid=%s; csrftoken=%s; path=/" % (R, R)),
        ("--password=hunter2", "--password=" + R),
        ("sign-in failed for bob with token=abc", "sign-in failed for bob with token=" + R),
        ("user%5Bpassword%5D=pw&user%5Bname%5D=bob", "user%%5Bpassword%%5D=%s&user%%5Bname%%5D=bob" % R),
        ("see https://bob:pw@a.example and https://c:d@b.example", "see https://bob:%s@a.example and https://c:%s@b.example" % (R, R)),
        ("ünïcode ✓ https://u:pässwörd@h?tökén=1&token=v✓", "ünïcode ✓ https://u:%s@h?tökén=1&token=%s" % (R, R)),
        # Left as they are: no password, a port, an address, harmless names.
        ("https://alice@host/p", "https://alice@host/p"),
        ("https://host:8443/p?page=2&sort=name", "https://host:8443/p?page=2&sort=name"),
        ("mail alice@example.com", "mail alice@example.com"),
        ("author=bob&tokens_count=3&password=", "author=bob&tokens_count=3&password="),
        ("x == token", "x == token"),
        ("no marks at all: 12:30", "no marks at all: 12:30"),
    ],
)
@pytest.mark.parametrize("dump", DUMPS)
def test_secrets_inside_strings_are_replaced_and_the_rest_kept(dump, text, shown):
    assert loads(dump(text)) == shown
    assert loads(dump([text])) == [shown]
    assert serialize.redact_text(text) == shown


def test_secrets_inside_strings_are_replaced_wherever_a_string_is_written():
    url = "https://u:pw@h/?q=1&api_key=k"
    clean = "https://u:%s@h/?q=1&api_key=%s" % (R, R)

    class Holder(object):
        def __init__(self):
            self.url = url

    class ShowsUrl(object):
        __slots__ = ()

        def __repr__(self):
            return "<ShowsUrl %s at 0x1>" % url

    cases = [
        # a dict key: changed, so written in the pair form
        (lambda: {"https://u:pw@h/p": 1, "k": 2}, lambda d: d["items"] == [["https://u:%s@h/p" % R, 1], ["k", 2]]),
        (lambda: b"user=bob&password=pw", lambda d: d == b"user=bob&password=" + R.encode()),
        (lambda: bytearray(b"token=t"), lambda d: d["data"] == b"token=" + R.encode()),
        (lambda: ValueError("bad login: " + url), lambda d: d["message"] == "bad login: " + clean and d["args"] == ["bad login: " + clean]),
        (lambda: ShowsUrl(), lambda d: d["repr"] == "<ShowsUrl %s at 0x1>" % clean),
        (lambda: [Holder()], lambda d: d[0]["attributes"] == {"url": clean}),
        (lambda: Bag(child=Holder()), lambda d: d["attributes"]["child"]["attributes"] == {"url": clean}),
    ]
    for make, holds in cases:
        decoded = loads(dump_msgpack(make()))
        assert holds(decoded), decoded


def test_secrets_in_a_compact_summary_and_a_cycle_path_are_replaced():
    serialize.configure(compact_string_length=17)
    inner = Bag(link="https://u:secret-password@h")
    summary = loads(dump_msgpack(Bag(child=inner)))["attributes"]["child"]["attributes"]
    # cut inside the authority: what follows the ":" may be the password
    assert summary == {"link": {"$mavu": "truncated", "value": "https://u:" + R, "more": 10, "reason": "length"}}
    loop = {}
    loop["https://u:pw@h"] = [loop]
    decoded = loads(dump_msgpack(loop))
    assert "pw" not in repr(decoded) and decoded["items"][0][1][0]["path"] == "$"


@pytest.mark.parametrize(
    "text, limit, kept",
    [
        # cut in the password, before its "@": all after the ":" goes
        ("https://alice:hunter2@host/p", 17, "https://alice:" + R),
        ("https://alice:hunter2@host/p", 24, "https://alice:%s@ho" % R),
        # cut in a parameter's value, and in its name
        ("a=1&password=hunter2&b=2", 16, "a=1&password=" + R),
        ("a=1&password=hunter2&b=2", 9, "a=1&passw"),
        # a cut host and port: the port goes too, as it could be a password
        ("https://host:8443/p", 15, "https://host:" + R),
    ],
)
@pytest.mark.parametrize("dump", DUMPS)
def test_a_string_cut_by_the_length_limit_keeps_no_part_of_a_secret(dump, text, limit, kept):
    serialize.configure(max_string_length=limit, lightweight_max_string_length=limit)
    assert loads(dump(text)) == {"$mavu": "truncated", "value": kept, "more": len(text) - limit, "reason": "length"}


def test_string_redaction_follows_the_redaction_settings():
    text = "https://u:pw@h?token=t&iban=DE00"
    serialize.configure(redact=False)
    assert loads(dump_msgpack(text)) == text and serialize.redact_text(text) == text
    serialize.configure(redact=True, redact_names=[])
    # No name is on the list; a URL's password is no name.
    assert loads(dump_msgpack(text)) == "https://u:%s@h?token=t&iban=DE00" % R
    serialize.configure(redact_names=["iban"])
    assert loads(dump_msgpack_lightweight_repr(text)) == "https://u:%s@h?token=t&iban=%s" % (R, R)


@pytest.mark.parametrize(
    "argv, stored",
    [
        (["app.py", "--password=pw", "--user", "bob"], ["app.py", "--password=" + R, "--user", "bob"]),
        (["app.py", "--token", "t0k", "-v"], ["app.py", "--token", R, "-v"]),
        (["app.py", "--api-key", "--verbose"], ["app.py", "--api-key", "--verbose"]),
        (["app.py", "postgres://u:pw@db/x"], ["app.py", "postgres://u:%s@db/x" % R]),
        (("app.py", "--secret", "s"), ["app.py", "--secret", R]),
        (["app.py", 1], ["app.py", 1]),  # not text: the caller refuses it
    ],
)
def test_the_command_line_is_stored_without_its_secrets(argv, stored):
    assert serialize.redacted_command_line(argv) == stored
    serialize.configure(redact=False)
    assert serialize.redacted_command_line(argv) is argv


# ------------------------------------------------- values shown rightly


def futures():
    import asyncio
    import concurrent.futures

    loop = asyncio.new_event_loop()

    async def work():
        return 5

    class MyFuture(asyncio.Future):
        def result(self):  # never called
            raise AssertionError("user code ran")

    pending = loop.create_future()
    done = loop.create_future()
    done.set_result({"a": [1]})
    failed = loop.create_future()
    failed.set_exception(KeyError("k"))
    cancelled = loop.create_future()
    cancelled.cancel()
    task = loop.create_task(work())
    loop.run_until_complete(task)
    mine = MyFuture(loop=loop)
    mine.set_result("mine")
    pool = concurrent.futures.Future()
    pool.set_result(3)
    running = concurrent.futures.Future()
    running.set_running_or_notify_cancel()
    loop.close()
    key_error = {"$mavu": "exception", "type": "KeyError", "args": ["k"], "message": "'k'", "attributes": {}}
    return [
        (pending, "_asyncio.Future", {"state": "pending"}),
        (done, "_asyncio.Future", {"state": "finished", "result": {"a": [1]}}),
        (failed, "_asyncio.Future", {"state": "finished", "exception": key_error}),
        (cancelled, "_asyncio.Future", {"state": "cancelled"}),
        (task, "_asyncio.Task", {"state": "finished", "result": 5}),
        (mine, "test_serialize.futures.<locals>.MyFuture", {"state": "finished", "result": "mine"}),
        (pool, "concurrent.futures._base.Future", {"state": "finished", "result": 3}),
        (running, "concurrent.futures._base.Future", {"state": "running"}),
        (asyncio.futures._PyFuture(loop=asyncio.new_event_loop()), "asyncio.futures.Future", {"state": "pending"}),
    ]


def test_futures_show_their_state_and_result_without_running_their_code():
    for future, type_name, attributes in futures():
        expected = {"$mavu": "object", "type": type_name, "attributes": attributes, "flavour": "future"}
        assert loads(dump_msgpack(future)) == expected
        # inside an opened object too
        assert loads(dump_msgpack(Bag(f=future)))["attributes"]["f"] == expected
    import asyncio

    # Reading the exception does not count as retrieving it: asyncio still
    # reports an exception nobody asked for.
    loop = asyncio.new_event_loop()
    failed = loop.create_future()
    failed.set_exception(KeyError("k"))
    dump_msgpack(failed)
    assert failed._log_traceback
    loop.close()


class TaggedList(list):
    pass


class TaggedDict(dict):
    pass


class TaggedSet(set):
    pass


class TaggedStr(str):
    pass


class SlottedList(list):
    __slots__ = ("size", "api_token")


def tagged(kind):
    if kind == "slots":
        made = SlottedList([1])
        made.size = 1
        made.api_token = "t"
        return made
    made = {"list": lambda: TaggedList([1, 2]), "dict": lambda: TaggedDict(a=1), "pairs": lambda: TaggedDict({1: "one"}),
            "set": lambda: TaggedSet([1]), "str": lambda: TaggedStr("s")}[kind]()
    made.tag = "t"
    made.password = "pw"
    return made


@pytest.mark.parametrize(
    "kind, kind_name, value",
    [
        ("list", "typed", [1, 2]),
        ("dict", "typed", {"a": 1}),
        ("pairs", "map", [[1, "one"]]),
        ("set", "set", [1]),
        ("str", "typed", "s"),
    ],
)
def test_container_subclasses_show_their_items_and_their_attributes(kind, kind_name, value):
    key = "items" if kind_name in ("map", "set") else "value"
    redacted = {"$mavu": "redacted"}
    decoded = loads(dump_msgpack(tagged(kind)))
    assert decoded == {"$mavu": kind_name, "type": "test_serialize." + type(tagged(kind)).__qualname__, key: value,
                       "attributes": {"tag": "t", "password": redacted}}
    # Inside an opened object it is compact like other objects: its items only.
    assert "attributes" not in loads(dump_msgpack(Bag(x=tagged(kind))))["attributes"]["x"]
    # The lightweight form opens no object.
    assert loads(dump_msgpack_lightweight_repr(tagged(kind)))["$mavu"] == "objref"


def test_the_command_line_shows_a_subclass_with_its_attributes():
    from mavu.render import render_value

    assert render_value(loads(dump_msgpack(tagged("list")))) == "TaggedList([1, 2], tag='t', password=<redacted>)"


def test_slots_of_a_container_subclass_are_its_attributes():
    decoded = loads(dump_msgpack(tagged("slots")))
    assert decoded["value"] == [1] and decoded["attributes"] == {"size": 1, "api_token": {"$mavu": "redacted"}}


# ------------------------------------------------- one complete value always

ODDITIES = [
    None, 2**200, -(2**5000), float("nan"), "é\ud800", b"\x00" * 70000, bytearray(10),
    memoryview(b"abc")[::2], Trap(), RaisingRepr(), RecursiveRepr(), HugeRepr(), Watched(),
    [Trap(), {"t": Trap()}], {1.5: [set(), frozenset([1])]}, [Plain()] * 3, Point(Plain(), [Color.RED]),
    app_error(), sys, sys.modules, type, object(), NotImplemented, Ellipsis, range(3), slice(1, 2),
    MyStr("x" * 100000), list(range(5000)), {"k%d" % i: i for i in range(3000)},
]


@pytest.mark.parametrize("value", ODDITIES, ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("dump", DUMPS)
def test_every_output_is_exactly_one_complete_value(dump, value):
    data = dump(value)
    unpack_one(data)
    loads(data)


def test_threads_dumping_at_once_get_the_same_output_as_one_thread():
    import threading
    import time

    class Yielding(object):
        __slots__ = ("n",)

        def __init__(self, n):
            self.n = n

        def __repr__(self):
            time.sleep(0)  # hand the interpreter to another thread mid-walk
            return "yielding %d" % self.n

    def make(i):
        node = Plain()
        node.me = node
        return {"i": i, "node": node, "slow": [Yielding(i), Yielding(i + 1)], "token": "t"}

    # The threads share the values, as threads share a program's objects.
    values = [make(i) for i in range(40)]
    expected = [dump_msgpack(v) for v in values]
    mismatches = []

    def work():
        try:
            for _ in range(10):
                for i in range(40):
                    if dump_msgpack(values[i]) != expected[i]:
                        mismatches.append(i)
                    unpack_one(dump_msgpack_lightweight_repr(values[i]))
        except Exception as exc:  # a thread's failure would go unseen otherwise
            mismatches.append(repr(exc))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert mismatches == []
