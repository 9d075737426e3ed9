"""Frame and trace ids (ULIDs), timestamps, the ChaCha block function and the
per-thread random generator."""

from __future__ import annotations

import os
import random
import select
import signal
import threading
import time
import warnings

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import FakeProfiler, decode_document
from mavu import _mavu
from mavu import _mavu_testing as T
from stand_ins import install_serializer

CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
MAX_MS = 2**48 - 1


def decode(text: str) -> int:
    value = 0
    for ch in text:
        value = value * 32 + CROCKFORD.index(ch)
    return value


@pytest.fixture
def fixed_clock():
    """Sets the clock of both native copies (test module and mavu._mavu) and
    always puts the real clock back."""

    def set_clock(seconds: int, nanos: int = 0) -> None:
        T.set_clock(seconds, nanos)

    try:
        yield set_clock
    finally:
        T.reset_clock()


MAKERS = [("frm_", T.frame_id), ("trc_", T.trace_id)]


# --- id format ---------------------------------------------------------------


@pytest.mark.parametrize("prefix, make", MAKERS, ids=["frame_id", "trace_id"])
def test_id_shape(prefix, make):
    for _ in range(2000):
        text = make()
        assert len(text) == 30 and text.isascii()
        assert text.startswith(prefix)
        assert set(text[4:]) <= set(CROCKFORD), text
        # 26 characters carry 130 bits; the value has 128, so the first
        # character holds only 3 of them.
        assert text[4] in "01234567", text


@pytest.mark.parametrize("prefix, make", MAKERS, ids=["frame_id", "trace_id"])
def test_ids_are_unique_within_one_millisecond(fixed_clock, prefix, make):
    fixed_clock(1_700_000_000, 123_000_000)
    texts = [make() for _ in range(20000)]
    assert len(set(texts)) == len(texts)
    # Same millisecond: the time part is equal, only the random part differs.
    assert len({t[4:14] for t in texts}) == 1
    assert len({t[14:] for t in texts}) == len(texts)


# --- time part ---------------------------------------------------------------


@settings(max_examples=300, deadline=None)
@given(a=st.integers(0, MAX_MS), b=st.integers(0, MAX_MS))
def test_time_part_decodes_exactly_and_orders_ids(a, b):
    try:
        T.set_clock(a // 1000, (a % 1000) * 1_000_000 + 999_999)
        ida = T.frame_id()
        T.set_clock(b // 1000, (b % 1000) * 1_000_000)
        idb = T.frame_id()
    finally:
        T.reset_clock()
    assert decode(ida[4:14]) == a
    assert decode(idb[4:14]) == b
    # The whole 128-bit value has the milliseconds in its top 48 bits.
    assert decode(ida[4:]) >> 80 == a
    if a < b:
        assert ida[4:] < idb[4:]
    elif a > b:
        assert ida[4:] > idb[4:]


def test_time_part_keeps_the_low_48_bits(fixed_clock):
    ms = 2**48 + 12345  # about the year 10889
    fixed_clock(ms // 1000, (ms % 1000) * 1_000_000)
    assert decode(T.frame_id()[4:14]) == 12345


def test_real_clock_ids_follow_each_other_and_time():
    texts = []
    for _ in range(5):
        before = T.timestamp()
        text = T.trace_id()
        after = T.timestamp()
        ms = decode(text[4:14])
        assert int(before * 1000) - 2 <= ms <= after * 1000 + 2
        texts.append(text)
        time.sleep(0.003)
    assert [t[4:] for t in texts] == sorted(t[4:] for t in texts)


@pytest.mark.parametrize(
    "seconds, nanos, expected",
    [
        (0, 0, 0.0),
        (12, 500_000_000, 12.5),
        (1_700_000_000, 123_456_789, float(1_700_000_000) + 123_456_789 / 1e9),
        (1_700_000_000, 999_999_999, float(1_700_000_000) + 999_999_999 / 1e9),
    ],
)
def test_timestamp_adds_seconds_and_nanoseconds(fixed_clock, seconds, nanos, expected):
    fixed_clock(seconds, nanos)
    assert T.timestamp() == expected


def test_real_timestamp_is_the_wall_clock():
    assert abs(T.timestamp() - time.time()) < 0.05


@pytest.mark.parametrize("seconds, nanos", [(-5, 0), (-1, 999_999_999)])
def test_clock_before_epoch(fixed_clock, seconds, nanos):
    fixed_clock(seconds, nanos)
    text = T.frame_id()
    assert text[4:14] == "0" * 10
    assert set(text[14:]) <= set(CROCKFORD)
    assert T.trace_id()[4:14] == "0" * 10
    with pytest.raises(RuntimeError, match="^System time is before unix epoch$"):
        T.timestamp()


# --- ChaCha block ------------------------------------------------------------

ZERO_KEY = bytes(32)
ZERO_NONCE = bytes(16)

# Keystream of the all-zero key and input block, first 64 bytes, for the
# reduced-round variants and the full 20 rounds (published test vectors).
KNOWN_BLOCKS = {
    8: "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
    "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42",
    12: "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
    "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be",
    20: "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
    "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586",
}


@pytest.mark.parametrize("rounds", sorted(KNOWN_BLOCKS))
def test_chacha_known_blocks_per_round_count(rounds):
    assert T.chacha_block(rounds, ZERO_KEY, ZERO_NONCE).hex() == KNOWN_BLOCKS[rounds]


def test_chacha20_rfc8439_block_function_vector():
    # RFC 8439 section 2.3.2: 32-bit block counter 1, then the 96-bit nonce.
    key = bytes(range(32))
    counter_nonce = (1).to_bytes(4, "little") + bytes.fromhex("000000090000004a00000000")
    expected = (
        "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
        "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"
    )
    assert T.chacha_block(20, key, counter_nonce).hex() == expected


def test_chacha20_matches_cryptography():
    ciphers = pytest.importorskip("cryptography.hazmat.primitives.ciphers")
    rng = random.Random(8439)
    counters = [0, 1, 2**31, 2**32 - 1]
    for counter in counters:
        key = bytes(rng.getrandbits(8) for _ in range(32))
        nonce = bytes(rng.getrandbits(8) for _ in range(12))
        counter_nonce = counter.to_bytes(4, "little") + nonce
        cipher = ciphers.Cipher(ciphers.algorithms.ChaCha20(key, counter_nonce), mode=None)
        expected = cipher.encryptor().update(bytes(64))
        assert T.chacha_block(20, key, counter_nonce) == expected, counter


def test_chacha_rejects_wrong_sizes():
    with pytest.raises(ValueError):
        T.chacha_block(20, bytes(31), ZERO_NONCE)
    with pytest.raises(ValueError):
        T.chacha_block(20, ZERO_KEY, bytes(12))


# --- random generator --------------------------------------------------------


def test_random_bytes_differ_between_threads():
    results = {}

    def draw(k):
        results[k] = T.random_bytes(32)

    threads = [threading.Thread(target=draw, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
        assert not t.is_alive()
    results["main"] = T.random_bytes(32)
    assert len(set(results.values())) == len(results)


def run_in_child(produce, timeout=20.0):
    """Forks; the child writes produce() to a pipe. Returns those bytes."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        # 3.12+ warns about fork() with other threads alive (pytest's own).
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # child
        try:
            os.close(read_end)
            os.write(write_end, produce())
        finally:
            os._exit(0)
    os.close(write_end)
    chunks = []
    deadline = time.monotonic() + timeout
    try:
        while True:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([read_end], [], [], max(left, 0))
            if not ready:
                os.kill(pid, signal.SIGKILL)
                pytest.fail("child process did not answer in time")
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(read_end)
        os.waitpid(pid, 0)
    return b"".join(chunks)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no os.fork on this platform")
def test_random_stream_is_new_in_a_forked_child(fixed_clock):
    T.random_bytes(10)  # the generator exists and is part-way into a block
    fixed_clock(1_700_000_000, 0)
    child = run_in_child(lambda: T.random_bytes(48) + T.frame_id().encode())
    parent = T.random_bytes(48) + T.frame_id().encode()
    assert len(child) == len(parent) == 78
    assert child[:48] != parent[:48]
    # Same fixed millisecond, so only the random parts can differ.
    assert child[48:62] == parent[48:62]
    assert child[62:] != parent[62:]


def called(n):
    return n


def first_recorded_frame_id() -> bytes:
    profiler = FakeProfiler()
    _mavu.register_profiler(profiler)
    try:
        called(1)
    finally:
        _mavu.register_noop_profiler()
    records = decode_document(profiler.native_profiler.build_trace())["frames_of_interest"]
    return next(r["frame_id"] for r in records if r["co_name"] == "called").encode()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no os.fork on this platform")
def test_recorded_frame_ids_are_new_in_a_forked_child(monkeypatch, fixed_clock):
    install_serializer(monkeypatch)
    first_recorded_frame_id()  # the recording thread's generator is in use
    fixed_clock(1_700_000_000, 0)  # reaches the clock of mavu._mavu too
    child = run_in_child(first_recorded_frame_id)
    parent = first_recorded_frame_id()
    assert len(child) == len(parent) == 30
    assert child[:14] == parent[:14]
    assert decode(child[4:14].decode()) == 1_700_000_000_000
    assert child[14:] != parent[14:]


def test_stream_through_reseeds_stays_random():
    # Odd request sizes cross block ends and several 64 KiB reseeds, one
    # request itself larger than 64 KiB.
    sizes = [1, 63, 64, 65, 1000, 4096, 70_000, 3, 130_000, 7]
    parts = [T.random_bytes(n) for n in sizes]
    assert [len(p) for p in parts] == sizes
    stream = b"".join(parts)
    # Used keystream is wiped in the generator; none of it may leak out.
    assert bytes(16) not in stream
    chunks = [stream[i : i + 16] for i in range(0, len(stream) - 15, 16)]
    assert len(set(chunks)) == len(chunks)
    counts = [0] * 256
    for byte in stream:
        counts[byte] += 1
    expected = len(stream) / 256
    chi2 = sum((c - expected) ** 2 / expected for c in counts)
    # 255 degrees of freedom: 400 is far beyond any honest sample.
    assert chi2 < 400, chi2


def test_many_small_draws_across_reseeds():
    stream = b"".join(T.random_bytes(2) for _ in range(40_000))  # 80 KB
    assert len(stream) == 80_000
    chunks = [stream[i : i + 16] for i in range(0, len(stream), 16)]
    assert len(set(chunks)) == len(chunks)
