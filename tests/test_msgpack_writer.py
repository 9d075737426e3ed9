"""The MessagePack that the native core writes itself (frame records and trace
documents), byte for byte: every length and integer in its shortest form,
floats as float 64, nil for absent values."""

from __future__ import annotations

import math
import struct

import msgpack
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from mavu import _mavu_testing as t

KEY = b"\xa3key"  # the key "key" as fixstr


@pytest.mark.parametrize(
    "length, header",
    [
        (0, b"\xa0"),
        (31, b"\xbf"),
        (32, b"\xd9\x20"),
        (40, b"\xd9\x28"),
        (255, b"\xd9\xff"),
        (256, b"\xda\x01\x00"),
        (65535, b"\xda\xff\xff"),
        (65536, b"\xdb\x00\x01\x00\x00"),
    ],
)
def test_str_header_boundaries(length, header):
    text = "x" * length
    assert t.write_str(text) == header + text.encode()
    assert t.write_str_pair("key", text) == KEY + header + text.encode()


def test_str_length_counts_utf8_bytes():
    # 11 characters, 33 bytes: the header is that of 33 bytes, not 11.
    text = "\u20ac" * 11
    assert t.write_str(text) == b"\xd9\x21" + text.encode("utf-8")


def test_absent_text_is_nil():
    assert t.write_str_pair("key", None) == KEY + b"\xc0"


@pytest.mark.parametrize(
    "value, encoded",
    [
        (0, b"\x00"),
        (100, b"\x64"),
        (127, b"\x7f"),
        (128, b"\xcc\x80"),
        (200, b"\xcc\xc8"),
        (255, b"\xcc\xff"),
        (256, b"\xcd\x01\x00"),
        (65535, b"\xcd\xff\xff"),
        (65536, b"\xce\x00\x01\x00\x00"),
        (70000, b"\xce\x00\x01\x11\x70"),
        (2**32 - 1, b"\xce\xff\xff\xff\xff"),
        (2**32, b"\xcf\x00\x00\x00\x01\x00\x00\x00\x00"),
        (2**64 - 1, b"\xcf" + b"\xff" * 8),
        (None, b"\xc0"),
    ],
)
def test_unsigned_pair_takes_the_shortest_form(value, encoded):
    assert t.write_int_pair("key", value) == KEY + encoded


@pytest.mark.parametrize(
    "value, encoded",
    [
        (0, b"\x00"),
        (127, b"\x7f"),
        (128, b"\xcc\x80"),
        (-1, b"\xff"),
        (-32, b"\xe0"),
        (-33, b"\xd0\xdf"),
        (-128, b"\xd0\x80"),
        (-129, b"\xd1\xff\x7f"),
        (-32768, b"\xd1\x80\x00"),
        (-32769, b"\xd2\xff\xff\x7f\xff"),
        (-(2**31), b"\xd2\x80\x00\x00\x00"),
        (2**31 - 1, b"\xce\x7f\xff\xff\xff"),
    ],
)
def test_signed_integer_takes_the_shortest_form(value, encoded):
    assert t.write_int(value) == encoded


@pytest.mark.parametrize("value", [0.0, -0.0, 1.5, 1e300, -2.5e-310, math.inf, -math.inf, 1700000000.123456])
def test_f64_pair_layout(value):
    out = t.write_f64_pair(value)
    assert len(out) == 1 + 9 + 1 + 8
    assert out[:10] == b"\xa9timestamp"
    assert out[10:11] == b"\xcb"
    assert out[11:] == struct.pack(">d", value)


def test_f64_pair_keeps_nan():
    out = t.write_f64_pair(math.nan)
    assert out[:11] == b"\xa9timestamp\xcb"
    assert math.isnan(struct.unpack(">d", out[11:])[0])


def test_raw_pair_appends_bytes_unchanged():
    # Not even checked to be MessagePack: the bytes are copied as they are.
    payload = bytes(range(256))
    assert t.write_raw_pair("key", payload) == KEY + payload
    assert t.write_raw_pair("key", b"") == KEY


@pytest.mark.parametrize(
    "count, header",
    [
        (0, b"\x90"),
        (1, b"\x91"),
        (15, b"\x9f"),
        (16, b"\xdc\x00\x10"),
        (65535, b"\xdc\xff\xff"),
        (65536, b"\xdd\x00\x01\x00\x00"),
    ],
)
def test_raw_frames_header_and_order(count, header):
    records = [msgpack.packb(i) for i in range(count)]
    out = t.write_raw_frames(records)
    assert out == header + b"".join(records)
    assert msgpack.unpackb(out) == list(range(count))


# Random values against an independent MessagePack implementation.

@settings(max_examples=300, deadline=None)
@given(st.text())
def test_random_text_matches_msgpack(text):
    # st.text() draws no lone surrogates, which never reach the writers.
    out = t.write_str(text)
    assert out == msgpack.packb(text, use_bin_type=True)
    assert msgpack.unpackb(out, raw=False) == text


@settings(max_examples=300, deadline=None)
@given(st.integers(min_value=0, max_value=2**64 - 1))
def test_random_unsigned_matches_msgpack(value):
    out = t.write_int_pair("key", value)
    assert out == KEY + msgpack.packb(value)


@settings(max_examples=300, deadline=None)
@given(st.integers(min_value=-(2**31), max_value=2**31 - 1))
def test_random_signed_matches_msgpack(value):
    out = t.write_int(value)
    assert out == msgpack.packb(value)
    assert msgpack.unpackb(out) == value


@settings(max_examples=300, deadline=None)
@given(st.floats(allow_nan=False))
def test_random_float_matches_msgpack(value):
    out = t.write_f64_pair(value)
    assert out == msgpack.packb("timestamp") + msgpack.packb(value, use_single_float=False)


@settings(max_examples=100, deadline=None)
@given(st.lists(st.one_of(st.none(), st.booleans(), st.integers(-(2**63), 2**64 - 1), st.text(), st.binary())))
def test_random_record_lists_decode_back(values):
    records = [msgpack.packb(v, use_bin_type=True) for v in values]
    out = t.write_raw_frames(records)
    assert out == msgpack.packb(values, use_bin_type=True)
    assert msgpack.unpackb(out, raw=False) == values
