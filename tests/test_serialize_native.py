"""The native encoder mavu._serialize against the Python reference in
mavu.serialize: the same bytes for every value, both forms, any settings."""

from __future__ import annotations

import argparse
import collections
import dataclasses
import datetime
import decimal
import enum
import importlib.machinery
import math
import os
import pathlib
import subprocess
import sys
import tracemalloc
import types
import uuid

import msgpack
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from mavu import serialize

needs_native = pytest.mark.skipif(serialize._native is None, reason="the native encoder was not built")

NATIVE = serialize._native
FORMS = [
    ("full", lambda: NATIVE.dump_msgpack, serialize._py_dump_msgpack),
    ("light", lambda: NATIVE.dump_msgpack_lightweight_repr, serialize._py_dump_msgpack_lightweight_repr),
]

# Settings under which both encoders must agree: the defaults, limits small
# enough that values get cut everywhere, and the redaction switches.
CONFIGS = [
    {},
    {
        "max_depth": 2,
        "max_items": 3,
        "max_string_length": 5,
        "size_budget": 256,
        "lightweight_max_depth": 1,
        "lightweight_max_items": 2,
        "lightweight_max_string_length": 3,
    },
    {"max_string_length": 40, "size_budget": 300, "lightweight_max_items": 0, "add_redact_names": ["iban", "x"]},
    {"redact": False, "max_items": 1, "lightweight_max_string_length": 0},
    {"redact_names": [], "max_depth": 1, "size_budget": 1000, "lightweight_max_depth": 3},
    {"size_budget": 600, "max_items": 40, "lightweight_max_items": 40, "redact_names": ["Kéy", "to"]},
    {"max_object_depth": 0, "compact_attributes": 1, "compact_string_length": 2, "max_string_length": 7},
    {"max_object_depth": 2, "open_library_objects": True, "compact_attributes": 0, "max_items": 4},
    {"max_object_depth": 3, "object_max_items": 1, "max_items": 5},
    {"max_object_depth": 100, "max_depth": 100, "max_items": 1000, "size_budget": 300000},
]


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


def assert_same(value):
    """Both forms, native and Python: equal bytes, one complete value each;
    the same for the value as an event's argument and as its locals."""
    for form, native, python in FORMS:
        expected = python(value)
        got = native()(value)
        assert got == expected, (form, got, expected)
        unpack_one(got)
    frame_locals = {"value": value, "n": 1}
    for lightweight in (False, True):
        # As the argument of an event of a function named on the deny list
        # too (what issue_token returns).
        for name in (None, "issue_token"):
            expected = serialize._py_dump_event(value, frame_locals, lightweight, None, name)
            assert NATIVE.dump_event(value, frame_locals, lightweight, name) == expected, (lightweight, name)


# ------------------------------------------------------------------ values


class Plain(object):
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Slotted(object):
    __slots__ = ("a", "__hidden", "unset")

    def __init__(self, a, hidden):
        self.a = a
        self.__hidden = hidden


class SlottedWithDict(Slotted):
    def __init__(self, a, hidden, attrs):
        super().__init__(a, hidden)
        self.__dict__.update(attrs)
        self.__dict__["a"] = "shadowed in the dict"


class EmptySlots(object):
    __slots__ = ()

    def __repr__(self):
        return "<empty slots>"


@dataclasses.dataclass
class Point:
    x: object
    y: object = 0


@dataclasses.dataclass
class Login:
    user: object
    password: object


Pair = collections.namedtuple("Pair", "left right")


class Color(enum.Enum):
    RED = "r"
    BLUE = [1, 2]


class Level(enum.IntEnum):
    HIGH = 3


class Perm(enum.Flag):
    R = 1
    W = 2


class Looping(enum.Enum):
    SELF = 1


Looping.SELF._value_ = Looping.SELF  # a member whose value is itself


class MyStr(str):
    pass


class MyInt(int):
    pass


class MyFloat(float):
    pass


class MyList(list):
    pass


class MyTuple(tuple):
    pass


class MyDict(dict):
    pass


class MySet(frozenset):
    pass


class MyBytes(bytes):
    pass


class AppError(Exception):
    pass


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
        return "x\ud800" * 50_000


class NonStrRepr(object):
    __slots__ = ()

    def __repr__(self):
        return 42


class Sly(str):
    """A str whose own methods must not be used by the encoder."""

    def __len__(self):
        raise RuntimeError("len trap")

    def __getitem__(self, i):
        raise RuntimeError("getitem trap")

    def isascii(self):
        raise RuntimeError("isascii trap")


class SlyRepr(object):
    __slots__ = ()

    def __repr__(self):
        return Sly("sly repr")


class SlyError(Exception):
    def __str__(self):
        return Sly("sly message")


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no str")


class VeryUnprintable(Exception):
    def __str__(self):
        raise Unprintable("worse")


class Trap(object):
    def __init__(self):
        self.payload = {"inner": 1, "token": "t"}

    def _trap(self, *args):
        raise RuntimeError("trap")

    __eq__ = __hash__ = __len__ = __iter__ = __bool__ = _trap

    @property
    def broken(self):
        raise RuntimeError("property trap")

    def __getattr__(self, name):
        raise RuntimeError("getattr trap")


class Guarded(object):
    def __init__(self):
        self.value = 7

    def __getattribute__(self, name):
        raise RuntimeError("no access")


class BadDict(object):
    @property
    def __dict__(self):
        raise RuntimeError("dict trap")


class Sneaky(list):
    def __iter__(self):
        raise RuntimeError("iter trap")

    def __len__(self):
        raise RuntimeError("len trap")


class NoisyDict(Plain):
    """A __dict__ property over the interpreter's own descriptor."""

    @property
    def __dict__(self):
        return {"fake": 1}


class Meta(type):
    def __hash__(cls):
        raise RuntimeError("meta hash")

    def __eq__(cls, other):
        raise RuntimeError("meta eq")


class UnderMeta(object, metaclass=Meta):
    def __init__(self):
        self.x = 1


class Key(object):
    """A hashable dict key that is an object."""

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return hash(self.n)

    def __eq__(self, other):
        return isinstance(other, Key) and other.n == self.n


class LyingLen(object):
    __slots__ = ("items",)

    def __init__(self):
        self.items = [1, 2]

    def __len__(self):
        return -1


def sample_function():
    pass


def released_view():
    view = memoryview(b"abc")
    view.release()
    return view


HOSTILE = [
    RaisingRepr(),
    RecursiveRepr(),
    HugeRepr(),
    NonStrRepr(),
    SlyRepr(),
    SlyError("a"),
    Unprintable("a"),
    VeryUnprintable(),
    Trap(),
    Guarded(),
    BadDict(),
    Sneaky([1, 2]),
    LyingLen(),
    Sly("a sly str"),
    released_view(),
    Looping.SELF,
]

# Kept out of the generated values: the test tools themselves hash and
# compare the types of what they show.
METACLASS_TRAPS = [UnderMeta(), UnderMeta, [UnderMeta(), {"k": UnderMeta}]]

SCALARS = [
    datetime.datetime(2024, 5, 6, 7, 8, 9, 10, tzinfo=datetime.timezone.utc),
    datetime.date(2024, 5, 6),
    datetime.time(7, 8),
    datetime.timedelta(days=-1, seconds=5),
    datetime.timezone(datetime.timedelta(hours=2)),
    decimal.Decimal("1.10"),
    decimal.Decimal("nan"),
    uuid.UUID(int=7),
    pathlib.PurePosixPath("/a/b"),
    pathlib.Path("rel"),
    1 + 2j,
    range(3),
    slice(1, 2),
    Color.RED,
    Color.BLUE,
    Level.HIGH,
    Perm.R | Perm.W,
    MyStr("s\ud800"),
    MyInt(5),
    MyInt(2**70),
    MyFloat(1.5),
    MyBytes(b"xyz" * 3),
    bytearray(b"ab" * 20),
    memoryview(b"mv" * 20),
    memoryview(b"abcdef")[::2],
    memoryview(bytearray(8)).cast("I"),
    EmptySlots(),
    object(),
    NotImplemented,
    Ellipsis,
    iter([]),
    sample_function,
    len,
    [].append,
    Plain().__init__,
    "".join,
    None.__sizeof__,
    Plain,
    int,
    type,
    Color,
    math,
    os.path,
    types.ModuleType("fresh"),
    KeyError("k"),
    AppError("failed", 42),
]

NAMES = [
    "x", "name", "password", "db_password", "X-Api-Key", "accessToken", "tokens", "author",
    "tokens_count", "TO\u212aEN", "Kéy", "iban_no", "sessionId", "a" * 70, "kéy\ud800", "",
    "https://u:pw@h/?x=1", "a=1&token=2", "to=é",
]

# Pieces of URLs, query strings, cookies and command lines, glued in any
# order: every branch of the search for secrets inside strings.
SECRET_PIECES = [
    "https", "://", "redis://", "u", ":", "pw", "@", "h", ":80", "/p", "?", "#", "&", ";", " ", "\t", "=",
    "password", "token", "--token", "x-Api-Key", "sessionid", "iban", "to", "é", "\ud800", "✓", "%5B", "[", "'",
]
secret_texts = st.lists(st.sampled_from(SECRET_PIECES), max_size=14).map("".join)

texts = st.one_of(
    st.text(max_size=12),
    st.text(st.characters(min_codepoint=0xD7F0, max_codepoint=0xE010, blacklist_categories=()), max_size=6),
    st.integers(0, 400).map(lambda n: "ab" * n),
    st.integers(0, 40).map(lambda n: "é✓" * n),
    st.sampled_from(NAMES),
    secret_texts,
    st.builds(lambda s, n: "x" * n + s, secret_texts, st.integers(0, 1100)),
)
ints = st.one_of(
    st.integers(-(2**70), 2**70),
    st.sampled_from([2**63 - 1, -(2**63), 2**64 - 1, 2**64, -(2**63) - 1, 2**4000, -(2**5000)]),
)
hashable_keys = st.one_of(
    texts,
    ints,
    st.none(),
    st.booleans(),
    st.floats(allow_nan=False),
    st.tuples(ints, texts),
    st.builds(Key, st.integers(0, 5)),
    st.sampled_from([Color.RED, Level.HIGH, frozenset([1]), b"bytes key", MyStr("sub key")]),
)
leaves = st.one_of(
    st.none(),
    st.booleans(),
    ints,
    st.floats(allow_nan=True, allow_infinity=True),
    texts,
    st.binary(max_size=24),
    st.integers(0, 700).map(lambda n: b"\x00" * n),
    secret_texts.map(lambda s: s.encode("utf-8", "surrogatepass")),
    secret_texts.map(lambda s: bytearray(s.encode("utf-8", "surrogatepass"))),
    # By index: hypothesis shows the choices with repr(), which these break.
    st.integers(0, len(SCALARS) - 1).map(lambda i: SCALARS[i]),
    st.integers(0, len(HOSTILE) - 1).map(lambda i: HOSTILE[i]),
)


def with_attrs(obj, attrs):
    obj.__dict__.update(attrs)  # any names, "self" too
    return obj


def make_object(kind, attrs):
    if kind == "plain":
        return with_attrs(Plain(), attrs)
    if kind == "library":  # a class of the standard library
        # Setting "__dict__" or "__class__" would replace what the object is.
        return argparse.Namespace(**{k: v for k, v in attrs.items() if k.isidentifier() and not k.startswith("__")})
    if kind == "noisy":
        obj = NoisyDict()
        for name, value in attrs.items():
            if name.isidentifier() and not name.startswith("__"):
                object.__setattr__(obj, name, value)  # past the property, into the real dict
        return obj
    values = list(attrs.values()) + [None, None]
    if kind == "slots":
        return Slotted(values[0], values[1])
    if kind == "slots_dict":
        return SlottedWithDict(values[0], values[1], attrs)
    if kind == "dataclass":
        return Point(values[0], values[1])
    if kind == "login":
        return Login(values[0], values[1])
    if kind == "namedtuple":
        return Pair(values[0], values[1])
    if kind == "non_str_attrs":
        obj = with_attrs(Plain(), attrs)
        obj.__dict__[7] = values[0]
        return obj
    err = AppError(*values[:2])
    err.__dict__.update(attrs)
    return err


class AttrList(list):
    pass


class AttrTuple(tuple):
    pass


class AttrDict(dict):
    pass


class AttrSet(set):
    pass


class AttrStr(str):
    pass


def make_subclass_with_attrs(kind, attrs):
    """An instance of a container or str subclass with instance attributes."""
    values = list(attrs.values())
    made = {
        "list": lambda: AttrList(values),
        "tuple": lambda: AttrTuple(values),
        "dict": lambda: AttrDict(attrs),
        "pairs": lambda: AttrDict({1: values[:1], "k": 2}),
        "set": lambda: AttrSet(range(len(values))),
        "str": lambda: AttrStr("text"),
    }[kind]()
    made.__dict__.update(attrs)
    made.__dict__["me"] = made
    return made


def make_future(state, inner):
    import asyncio
    import concurrent.futures

    if state == "thread":
        future = concurrent.futures.Future()
        future.set_result(inner)
        return future
    loop = asyncio.new_event_loop()
    try:
        future = loop.create_future()
        if state == "result":
            future.set_result([inner, future])
        elif state == "exception":
            future.set_exception(AppError(inner))
            future.exception()  # looked at: no warning when it goes
        elif state == "cancelled":
            future.cancel()
        return future
    finally:
        loop.close()


def make_view(kind, ordered, mapping):
    if ordered:
        mapping = collections.OrderedDict(mapping)
        if mapping:  # its order is no longer the dict's
            mapping.move_to_end(next(iter(mapping)))
    return getattr(mapping, kind)()


def make_cycle(kind, inner):
    if kind == "list":
        loop = [inner]
        loop.append(loop)
        return loop
    if kind == "dict":
        loop = {"inner": inner}
        loop["password" if type(inner) is int else "me"] = loop
        return {"outer": [loop]}
    if kind == "object":
        obj = Plain(inner=inner)
        obj.me = obj
        obj.items = [obj, {"up": obj}]
        return obj
    if kind == "tuple_key":
        holder = {}
        holder[(1, "k")] = [holder]
        return holder
    if kind == "enum":
        holder = [inner]
        member = Color.RED
        return [holder, member, {"loop": holder}]
    err = AppError(inner)
    err.args = (err, inner)
    return err


def extend(children):
    str_keyed = st.dictionaries(st.sampled_from(NAMES) | st.text(max_size=8), children, max_size=6)
    return st.one_of(
        st.lists(children, max_size=6),
        st.lists(children, max_size=6).map(tuple),
        str_keyed,
        st.dictionaries(hashable_keys, children, max_size=5),
        st.sets(hashable_keys, max_size=5),
        st.frozensets(st.integers(-3, 3), max_size=4),
        st.lists(children, max_size=4).map(collections.deque),
        st.lists(children, max_size=4).map(MyList),
        st.lists(children, max_size=4).map(MyTuple),
        st.lists(children, max_size=4).map(Sneaky),
        str_keyed.map(MyDict),
        str_keyed.map(collections.OrderedDict),
        st.dictionaries(st.integers(0, 3), children, max_size=3).map(
            lambda d: collections.defaultdict(list, d)
        ),
        st.builds(
            make_object,
            st.sampled_from(
                [
                    "plain", "slots", "slots_dict", "dataclass", "login", "namedtuple", "non_str_attrs", "exc",
                    "library", "noisy",
                ]
            ),
            str_keyed,
        ),
        st.builds(
            make_view, st.sampled_from(["keys", "values", "items"]), st.booleans(),
            st.dictionaries(st.sampled_from(NAMES) | hashable_keys, children, max_size=6),
        ),
        st.builds(make_cycle, st.sampled_from(["list", "dict", "object", "tuple_key", "enum", "exc"]), children),
        st.builds(make_subclass_with_attrs, st.sampled_from(["list", "tuple", "dict", "pairs", "set", "str"]), str_keyed),
        st.builds(make_future, st.sampled_from(["pending", "result", "exception", "cancelled", "thread"]), children),
        st.builds(lambda c: [[[[[[[[[[c]]]]]]]]]], children),
        st.builds(lambda c, n: [c] * n, children, st.integers(0, 1200)),
    )


values = st.recursive(leaves, extend, max_leaves=25)


@needs_native
@settings(max_examples=400, deadline=None, suppress_health_check=list(HealthCheck))
@given(boxed=st.tuples(values), config=st.sampled_from(CONFIGS))
def test_native_and_python_write_the_same_bytes(boxed, config):
    # Drawn inside a tuple: hypothesis itself asks a drawn argument for its
    # class, which some of the hostile values refuse.
    (value,) = boxed
    serialize.reset_config()
    serialize.configure(**config)
    assert_same(value)


# Values whose handling is decided at a precise boundary: lengths, counts,
# budgets and integer limits, one on each side.
BOUNDARIES = [
    [0] * 15, [0] * 16, [0] * 65535, [0] * 65536, {"k%d" % i: i for i in range(16)},
    "x" * 31, "x" * 32, "x" * 65535, "x" * 65536, "é" * 40000, "\ud800" * 20000 + "x" * 50000,
    b"y" * 65536, b"y" * 262144, bytearray(300000), ["s" * 1000] * 300, [b"b" * 1000] * 300,
    [2**64 - 1, 2**64], [-(2**63), -(2**63) - 1], {"big": 2**64, "s": "\udfff"},
    [list(range(100))] * 40, {"n%d" % i: Plain(v=i) for i in range(1100)},
    [Color.RED] * 2000, list(range(30000)), {str(i): "v" * 60 for i in range(3000)},
    {"a": "x" * 300000}, {(1, 2): "tuple key", "b": [1]}, {"\ud800": 1, "x": 2}, {"k" * 70000: 1},
]


@needs_native
@pytest.mark.parametrize("config", CONFIGS, ids=range(len(CONFIGS)))
@pytest.mark.parametrize("value", BOUNDARIES, ids=range(len(BOUNDARIES)))
def test_boundaries_give_the_same_bytes(value, config):
    serialize.configure(**config)
    assert_same(value)


@needs_native
@pytest.mark.parametrize("config", CONFIGS, ids=range(len(CONFIGS)))
@pytest.mark.parametrize(
    "value", [pytest.param(v, id=type(v).__name__) for v in SCALARS + HOSTILE + METACLASS_TRAPS + [sys, sys.modules]]
)
def test_special_and_hostile_values_give_the_same_bytes(value, config):
    serialize.configure(**config)
    assert_same(value)


def vandal(*targets):
    """An object shown by its repr, which empties every container given."""

    class Vandal(object):
        __slots__ = ()

        def __repr__(self):
            for t in targets:
                t.clear()
            return "vandal"

    return Vandal()


def vandalised(obj):
    # The same object each time, so that its id in the two outputs is the
    # same; its attributes afresh, since a walk empties them.
    obj.__dict__.clear()
    obj.first = 1
    inner = [{"k": "v" * 10}, (1, 2)]
    top = {"a": [1, "x"], "b": None, "c": inner, "d": [obj, {"n": 1}], "e": "tail" * 3}
    culprit = vandal(top, inner, obj.__dict__)
    obj.vandal = culprit
    obj.after = ["still", "here"]
    inner.insert(1, culprit)
    top["b"] = [culprit, "after"]
    return top


@needs_native
@pytest.mark.parametrize("config", CONFIGS, ids=range(len(CONFIGS)))
def test_containers_emptied_by_user_code_mid_walk_give_the_same_bytes(config):
    # Each encoder gets a fresh copy: the first walk empties its value.
    serialize.configure(**config)
    obj = Plain()
    assert NATIVE.dump_msgpack(vandalised(obj)) == serialize._py_dump_msgpack(vandalised(obj))
    # The light form runs no user code, so nothing is emptied.
    value = vandalised(obj)
    assert NATIVE.dump_msgpack_lightweight_repr(value) == serialize._py_dump_msgpack_lightweight_repr(value)
    assert value["c"]


@needs_native
def test_the_module_functions_are_the_native_builtins():
    # No Python frame runs per call: the core calls these directly.
    assert serialize.dump_msgpack is NATIVE.dump_msgpack
    assert serialize.dump_msgpack_lightweight_repr is NATIVE.dump_msgpack_lightweight_repr
    assert type(serialize.dump_msgpack) is types.BuiltinFunctionType


@needs_native
def test_python_fallback_when_the_extension_is_missing():
    code = (
        "import sys; sys.modules['mavu._serialize'] = None\n"
        "from mavu import serialize\n"
        "assert serialize._native is None\n"
        "assert serialize.dump_msgpack is serialize._py_dump_msgpack\n"
        "serialize.configure(max_items=1)\n"
        "print(serialize.dump_msgpack([1, 2]).hex())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    serialize.configure(max_items=1)
    assert bytes.fromhex(out.strip()) == NATIVE.dump_msgpack([1, 2])


@needs_native
def test_reloading_the_module_hands_over_new_helpers():
    code = (
        "import importlib, datetime\n"
        "from mavu import serialize\n"
        "value = {'when': datetime.date(2024, 1, 2), 'password': 1, 'items': {1, 2}}\n"
        "before = serialize.dump_msgpack(value)\n"
        "importlib.reload(serialize)\n"
        "serialize.configure(max_items=1)\n"
        "assert serialize.dump_msgpack is serialize._native.dump_msgpack\n"
        "print(before.hex(), serialize.dump_msgpack(value).hex(), serialize._py_dump_msgpack(value).hex())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    before, native, python = (bytes.fromhex(h) for h in out.split())
    assert native == python != before


@needs_native
def test_configure_replaces_cached_redaction_verdicts():
    key = "iban"
    value = {key: "DE00"}
    assert unpack_one(NATIVE.dump_msgpack(value)) == value
    serialize.configure(add_redact_names=["iban"])
    assert unpack_one(NATIVE.dump_msgpack(value))[key] == msgpack.ExtType(serialize.EXT_REDACTED, b"\xc0")
    serialize.reset_config()
    assert unpack_one(NATIVE.dump_msgpack_lightweight_repr(value)) == value


@needs_native
@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, MemoryError])
@pytest.mark.parametrize("dump", [NATIVE and NATIVE.dump_msgpack, serialize._py_dump_msgpack], ids=["native", "python"])
def test_interrupts_and_memory_errors_from_user_code_propagate(exc_type, dump):
    class Interrupting(object):
        __slots__ = ()

        def __repr__(self):
            raise exc_type()

    with pytest.raises(exc_type):
        dump({"x": [Interrupting()]})


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@needs_native
def test_a_hundred_thousand_calls_leak_no_reference_and_no_memory():
    obj = Plain(n=1, name="x", token="secret")
    obj.me = obj
    parts = [
        obj,
        2**70,
        "s\ud800",
        RaisingRepr(),
        Point(1, [2]),
        Color.RED,
        datetime.date(2024, 1, 2),
        {(1, 2): b"k"},
        {1, 2},
        collections.deque([1]),
        bytearray(b"ab"),
        "x" * 70000,
    ]
    value = {"parts": parts, "password": "p", "nested": [[[[[[[[[1]]]]]]]]]}
    dumps = [
        NATIVE.dump_msgpack,
        NATIVE.dump_msgpack_lightweight_repr,
        lambda v: NATIVE.dump_event(v, {"v": v, "obj": obj}),
    ]
    for dump in dumps:
        for _ in range(2000):  # fills the caches
            dump(value)
    counts = [sys.getrefcount(p) for p in parts]
    total = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None
    rss = rss_bytes()
    tracemalloc.start()
    try:
        for _ in range(100_000 // len(dumps)):
            for dump in dumps:
                dump(value)
        traced, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(p) for p in parts] == counts
    if total is not None:
        assert abs(sys.gettotalrefcount() - total) < 100
    assert traced < 64 * 1024
    if "ASAN_OPTIONS" not in os.environ:  # AddressSanitizer holds freed memory back
        assert rss_bytes() - rss < 4 * 1024 * 1024


def test_a_built_extension_imports():
    # A build whose module cannot be imported (a missing export, a missing
    # symbol) would otherwise pass every test above as skipped.
    from mavu import _mavu

    folder = os.path.dirname(_mavu.__file__)
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    built = [f for f in os.listdir(folder) if f.startswith("_serialize.") and f.endswith(suffixes)]
    if not built:
        pytest.skip("the native encoder was not built")
    assert serialize._native is not None
    assert serialize._native.__name__ == "mavu._serialize"
