"""The bridge to the companion serializer: whatever sequence of byte values the
serializer returns is copied into the record unchanged; anything else is an
error of that one event."""

from __future__ import annotations

import logging
import sys
import threading

import msgpack
import pytest

import mavu.serialize
from mavu import _mavu
from mavu import _mavu_testing as t

OUT_OF_RANGE = "out of range integral type conversion attempted"


pytestmark = pytest.mark.usefixtures("no_profile_left")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BreaksMidway:
    """A sequence whose iteration raises after two elements."""

    def __len__(self):
        return 4

    def __getitem__(self, i):
        return i

    def __iter__(self):
        yield 1
        yield 2
        raise KeyError("iteration broke")


class LenRaises:
    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        if i < 3:
            return i + 7
        raise IndexError(i)


class LenLies:
    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        if i < 2:
            return 255 - i
        raise IndexError(i)


class BytesSubclass(bytes):
    pass


@pytest.mark.parametrize(
    "result, expected",
    [
        (bytes(range(256)), bytes(range(256))),
        (bytearray(b"\x00\xc0\xff"), b"\x00\xc0\xff"),
        (BytesSubclass(b"\x91\x01"), b"\x91\x01"),
        (memoryview(b"\x92\x01\x02"), b"\x92\x01\x02"),
        (b"", b""),
        (b"\xc0", b"\xc0"),
        ([0, 255], b"\x00\xff"),
        ((1, 2, 3), b"\x01\x02\x03"),
        ([True, False], b"\x01\x00"),
        ([Index(0), Index(200)], b"\x00\xc8"),
        ([], b""),
        (LenRaises(), b"\x07\x08\x09"),
        (LenLies(), b"\xff\xfe"),
    ],
    ids=lambda v: type(v).__name__,
)
def test_byte_sequences_pass_unchanged(result, expected):
    assert t.sequence_to_bytes(result) == expected


@pytest.mark.parametrize(
    "result, error, message",
    [
        ("\xc0", TypeError, "'str' cannot be extracted as a sequence of bytes"),
        (None, TypeError, "'NoneType' object cannot be converted to 'Sequence'"),
        (5, TypeError, "'int' object cannot be converted to 'Sequence'"),
        ({1: 2}, TypeError, "'dict' object cannot be converted to 'Sequence'"),
        ([256], OverflowError, OUT_OF_RANGE),
        ([-1], OverflowError, OUT_OF_RANGE),
        ([0, Index(300)], OverflowError, OUT_OF_RANGE),
        ([2**70], OverflowError, None),
        ([1.0], TypeError, None),
        (["a"], TypeError, None),
        (BreaksMidway(), KeyError, "iteration broke"),
    ],
    ids=lambda v: type(v).__name__,
)
def test_refused_results(result, error, message):
    with pytest.raises(error) as info:
        t.sequence_to_bytes(result)
    if message is not None:
        assert message in str(info.value)


def test_str_subclass_is_refused_like_str():
    class Text(str):
        pass

    with pytest.raises(TypeError, match="cannot be extracted as a sequence of bytes"):
        t.sequence_to_bytes(Text("abc"))


# --- through real records ------------------------------------------------------


def returns(value):
    return value


@pytest.fixture
def serialize_with(monkeypatch):
    """serialize_with(wrap): every value is encoded by msgpack and then handed
    to wrap(value, encoded), whose result goes back to the native core."""

    def install(wrap):
        def dump(value):
            return wrap(value, msgpack.packb(value, default=repr))

        monkeypatch.setattr(mavu.serialize, "dump_msgpack", dump)

    return install


@pytest.mark.parametrize("convert", [bytes, bytearray, list, tuple], ids=lambda c: c.__name__)
def test_record_holds_the_serializers_bytes(record, serialize_with, convert):
    serialize_with(lambda value, encoded: convert(encoded))
    records = record(returns, {"k": [1, "two"]})["frames_of_interest"]
    call, ret = [r for r in records if r["co_name"] == "returns"]
    assert call["arg"] is None
    assert call["locals"] == {"value": {"k": [1, "two"]}}
    assert ret["arg"] == {"k": [1, "two"]}


def test_record_embeds_exactly_what_the_serializer_returned(make_profiler, serialize_with):
    # The serializer's answers appear verbatim between the keys of the record.
    arg_bytes, locals_bytes = b"\xc3", b"\x81\xa1v\xcd\x01\x00"
    serialize_with(lambda value, encoded: locals_bytes if isinstance(value, dict) else arg_bytes)
    profiler = make_profiler()
    _mavu.register_profiler(profiler)
    try:
        returns(256)
    finally:
        _mavu.register_noop_profiler()
    document = profiler.native_profiler.build_trace()
    assert document.count(b"\xa3arg" + arg_bytes + b"\xa6locals" + locals_bytes) == 2


@pytest.mark.parametrize(
    "wrap, error",
    [
        (lambda value, encoded: encoded.decode("latin-1"), TypeError),
        (lambda value, encoded: None, TypeError),
        (lambda value, encoded: [256], OverflowError),
    ],
    ids=["str", "None", "out-of-range"],
)
def test_unusable_result_drops_the_event_with_a_warning(record, serialize_with, caplog, wrap, error):
    serialize_with(lambda value, encoded: wrap(value, encoded) if value == 13 else encoded)
    caplog.set_level(logging.WARNING, logger="mavu")
    records = record(returns, 13)["frames_of_interest"]
    # The call's locals hold {"value": 13}, not 13: only the return's arg fails.
    assert [r["event"] for r in records if r["co_name"] == "returns"] == ["call"]
    (warning,) = [r for r in caplog.records if r.name == "mavu"]
    assert isinstance(warning.exc_info[1], error)


def test_serializer_exception_reaches_the_warning_unchanged(record, monkeypatch, caplog):
    raised = []

    def dump(value):
        raised.append(ValueError("no encoding for", value))
        raise raised[-1]

    monkeypatch.setattr(mavu.serialize, "dump_msgpack", dump)
    caplog.set_level(logging.WARNING, logger="mavu")
    assert record(returns, 1)["frames_of_interest"] == []
    warnings = [r for r in caplog.records if r.name == "mavu"]
    # Each event stops at its first failing value: the argument.
    assert [w.exc_info[1] for w in warnings] == raised
    assert [w.args[2] for w in warnings] == ["call", "return"]


def test_missing_serializer_module_is_an_error_of_the_event(record, monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "mavu.serialize", None)
    caplog.set_level(logging.WARNING, logger="mavu")
    assert record(returns, 1)["frames_of_interest"] == []
    warnings = [r for r in caplog.records if r.name == "mavu"]
    assert len(warnings) == 2
    assert all(isinstance(w.exc_info[1], ImportError) for w in warnings)


def test_serializer_replaced_while_recording_is_used_from_the_next_event_on(record, monkeypatch):
    monkeypatch.setattr(mavu.serialize, "dump_msgpack", mavu.serialize.dump_msgpack)

    def swap():
        # The return of swap itself is already encoded by the new function.
        mavu.serialize.dump_msgpack = lambda value: b"\xa3new"

    def program():
        returns(1)
        swap()
        returns(2)

    records = record(program)["frames_of_interest"]
    seen = [(r["co_name"], r["event"], r["arg"]) for r in records if r["co_name"] in ("returns", "swap")]
    assert seen == [
        ("returns", "call", None), ("returns", "return", 1),
        ("swap", "call", None), ("swap", "return", "new"),
        ("returns", "call", "new"), ("returns", "return", "new"),
    ]


def test_event_waits_for_the_serializer_module_another_thread_is_importing(record, monkeypatch, caplog):
    """While another thread runs the module's code, the module is already in
    sys.modules without its functions; the event waits for the import
    instead of failing."""
    import importlib.abc
    import importlib.util

    started, go = threading.Event(), threading.Event()

    class SlowLoader(importlib.abc.Loader):
        def create_module(self, module_spec):
            return None

        def exec_module(self, module):
            started.set()
            go.wait(10)
            module.dump_msgpack = lambda value: b"\xa6waited"
            module.dump_msgpack_lightweight_repr = module.dump_msgpack

    class Finder(importlib.abc.MetaPathFinder):
        def find_spec(self, fullname, path, target=None):
            if fullname == "mavu.serialize":
                return importlib.util.spec_from_loader(fullname, SlowLoader())
            return None

    monkeypatch.setattr(mavu, "serialize", mavu.serialize)
    monkeypatch.delitem(sys.modules, "mavu.serialize")
    monkeypatch.setattr(sys, "meta_path", [Finder()] + sys.meta_path)
    importer = threading.Thread(target=importlib.import_module, args=("mavu.serialize",))
    importer.start()
    assert started.wait(10)
    releaser = threading.Timer(0.2, go.set)
    releaser.start()
    caplog.set_level(logging.WARNING, logger="mavu")
    try:
        records = record(returns, 1)["frames_of_interest"]
    finally:
        go.set()
        importer.join(10)
        releaser.join(10)
    assert [r for r in caplog.records if r.name == "mavu"] == []
    assert [(r["event"], r["arg"]) for r in records if r["co_name"] == "returns"] == [
        ("call", "waited"), ("return", "waited")]
