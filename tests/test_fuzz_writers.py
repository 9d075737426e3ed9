"""The native MessagePack writers composed into whole documents, and whole
trace documents of real recordings, decoded by the msgpack reader: every
value comes back as written. The single writers' encodings are checked in
test_msgpack_writer.py; here they are combined the way records are built
(a map header, then pairs, raw values nested at any depth, arrays of
records)."""

from __future__ import annotations

import sys
import threading
from typing import Any, List, Tuple

import msgpack
from hypothesis import assume, given
from hypothesis import strategies as st

from conftest import FakeProfiler
from fuzz_helpers import FUZZ
from mavu import _mavu, serialize
from mavu import _mavu_testing as t

# Keys go through a C string: no NUL. Texts without lone surrogates, which
# never reach the writers (they are refused before, as not UTF-8).
KEYS = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00"), max_size=40)
TEXTS = st.text(st.characters(blacklist_categories=("Cs",)), max_size=300)


def map_header(n: int) -> bytes:
    if n < 16:
        return bytes([0x80 | n])
    if n < 65536:
        return b"\xde" + n.to_bytes(2, "big")
    return b"\xdf" + n.to_bytes(4, "big")


PAIR = st.one_of(
    st.tuples(st.just("str"), st.one_of(st.none(), TEXTS)),
    st.tuples(st.just("int"), st.one_of(st.none(), st.integers(0, 2**64 - 1))),
    st.tuples(st.just("f64"), st.floats(allow_nan=False)),
)


def compose(pairs: List[Tuple[str, str, Any]]) -> Tuple[bytes, dict]:
    """One map written pair by pair with the native writers, and the value
    it must decode to. A "raw" pair embeds an already composed map."""
    out = map_header(len(pairs))
    expected = {}
    for key, kind, value in pairs:
        if kind == "str":
            out += t.write_str_pair(key, value)
        elif kind == "int":
            out += t.write_int_pair(key, value)
        elif kind == "f64":
            key = "timestamp"  # the float writer's key is built in
            out += t.write_f64_pair(value)
        else:
            encoded, value = value
            out += t.write_raw_pair(key, encoded)
        expected[key] = value
    return out, expected


@st.composite
def documents(draw: Any, depth: int = 0) -> Tuple[bytes, dict]:
    keys = draw(st.lists(KEYS.filter(lambda k: k != "timestamp"), unique=True, max_size=20 if depth else 40))
    pairs = []
    has_timestamp = False
    for key in keys:
        if depth < 2 and draw(st.integers(0, 5)) == 0:
            pairs.append((key, "raw", draw(documents(depth + 1))))
            continue
        kind, value = draw(PAIR)
        if kind == "f64":
            if has_timestamp:
                continue
            has_timestamp = True
        pairs.append((key, kind, value))
    return compose(pairs)


@FUZZ
@given(doc=documents())
def test_composed_maps_decode_to_what_was_written(doc):
    encoded, expected = doc
    assert msgpack.unpackb(encoded, raw=False, strict_map_key=True) == expected


@FUZZ
@given(docs=st.lists(documents(1), max_size=20), key=KEYS)
def test_records_inside_raw_frames_inside_a_map(docs, key):
    # A document's "frames_of_interest": an array of records under a key.
    frames = t.write_raw_frames([encoded for encoded, _ in docs])
    encoded = map_header(1) + t.write_raw_pair(key, frames)
    assert msgpack.unpackb(encoded, raw=False) == {key: [expected for _, expected in docs]}


# --- trace documents of real recordings ----------------------------------

SAFE_KEYS = st.text("abcxyz_", min_size=1, max_size=4)  # never on the deny list

PLAIN = st.recursive(
    st.one_of(
        st.none(),
        st.booleans(),
        st.integers(-(2**63), 2**64 - 1),
        st.floats(allow_nan=False),
        st.text(st.characters(blacklist_categories=("Cs",)), max_size=40),
        st.binary(max_size=40),
    ),
    lambda inner: st.one_of(st.lists(inner, max_size=5), st.dictionaries(SAFE_KEYS, inner, max_size=5)),
    max_leaves=20,
)


def sample(value):
    copy = value
    return copy


def run_in_thread(name: str, values: List[Any]) -> None:
    def body():
        for value in values:
            sample(value)

    worker = threading.Thread(target=body, name=name)
    worker.start()
    worker.join(30)
    assert not worker.is_alive()


@FUZZ
@given(values=st.lists(PLAIN, min_size=1, max_size=4), thread_name=TEXTS.filter(bool))
def test_recorded_documents_decode_with_every_value(values, thread_name):
    assume(thread_name != "MainThread")
    profiler = FakeProfiler({"threading": True}, trace_id="trc_" + thread_name, source=thread_name)
    # Limits that the generated values stay within, so that every one is
    # written whole.
    serialize.configure(max_depth=20, max_items=100, max_string_length=1000, size_budget=1 << 20)
    _mavu.register_profiler(profiler)
    try:
        for value in values:
            sample(value)
        run_in_thread(thread_name, values)
    finally:
        _mavu.register_noop_profiler()
        threading.setprofile(None)
        sys.setprofile(None)
        serialize.reset_config()
    document = msgpack.unpackb(profiler.native_profiler.build_trace(), raw=False, strict_map_key=False)
    assert len(document) == 8
    assert document["trace_id"] == "trc_" + thread_name

    main = [r for r in document["frames_of_interest"] if r.get("co_name") == "sample"]
    [other] = [records for records in document["frames"].values()]
    in_thread = [r for r in other if r.get("co_name") == "sample"]
    for records in (main, in_thread):
        assert [r["event"] for r in records] == ["call", "return"] * len(values)
        assert all(len(r) == 12 for r in records)
        calls, returns = records[0::2], records[1::2]
        assert [r["locals"] for r in calls] == [{"value": v} for v in values]
        assert [r["arg"] for r in returns] == values
        assert [r["locals"] for r in returns] == [{"value": v, "copy": v} for v in values]
        assert [r["frame_id"] for r in calls] == [r["frame_id"] for r in returns]
    assert {r["thread"] for r in in_thread} == {thread_name}
    assert {r["thread"] for r in main} == {threading.current_thread().name}
