"""The serializer bridge's conversion of a serializer result into bytes,
against a reference written from its rules: a str is refused, a non-sequence
is refused, every element is an int (or has __index__) from 0 to 255, and
the iteration's own errors come back unchanged. Random results of every
shape: lists, tuples, bytes-likes, memoryviews and arrays of other item
sizes, ranges, NumPy values and custom sequences."""

from __future__ import annotations

import array
import operator
from typing import Any, List

import pytest
from hypothesis import given
from hypothesis import strategies as st

from fuzz_helpers import FUZZ, Hostile
from mavu import _mavu_testing as t

try:
    import numpy
except ImportError:  # no wheels for some interpreters
    numpy = None

OUT_OF_RANGE = "out of range integral type conversion attempted"


class Index:
    def __init__(self, value: Any) -> None:
        self.value = value

    def __index__(self) -> Any:
        return self.value

    def __repr__(self) -> str:
        return "Index(%r)" % (self.value,)


class IntSubclass(int):
    def __index__(self) -> int:  # not consulted: an int is read directly
        raise Hostile("IntSubclass.__index__")


class Sequence:
    """Sequence protocol by __getitem__ and __len__ only."""

    def __init__(self, items: List[Any]) -> None:
        self.items = items

    def __len__(self) -> int:
        return len(self.items)

    def __getitem__(self, index: int) -> Any:
        return self.items[index]

    def __repr__(self) -> str:
        return "Sequence(%r)" % (self.items,)


class BreaksAfter(Sequence):
    """Iteration yields the items, then raises."""

    def __iter__(self):
        yield from self.items
        raise Hostile("iteration broke")


class LenRaises(Sequence):
    def __len__(self) -> int:
        raise Hostile("no length")  # only a hint: discarded


def reference(result: Any) -> bytes:
    """The conversion's rules, in Python."""
    if isinstance(result, str):
        raise TypeError("'str' cannot be extracted as a sequence of bytes")
    if isinstance(result, (dict, set, frozenset)) or not hasattr(type(result), "__getitem__"):
        raise TypeError("'%s' object cannot be converted to 'Sequence'" % type(result).__name__)
    out = bytearray()
    for element in result:
        value = int(element) if isinstance(element, int) else operator.index(element)
        if value.bit_length() > 63:
            raise OverflowError("Python int too large to convert to C long")
        if not 0 <= value <= 255:
            raise OverflowError(OUT_OF_RANGE)
        out.append(value)
    return bytes(out)


ELEMENTS = st.one_of(
    st.integers(0, 255),
    st.integers(0, 255),
    st.integers(-300, 600),
    st.sampled_from([2**63 - 1, 2**63, 2**64, -(2**63), -(2**70)]),
    st.booleans(),
    st.integers(0, 300).map(IntSubclass),
    st.integers(-5, 300).map(Index),
    st.sampled_from([Index(2**70), Index("x"), Index(None)]),
    st.floats(allow_nan=False, max_value=300, min_value=-300),
    st.text(max_size=2),
    st.none(),
)

if numpy is not None:
    ELEMENTS = st.one_of(
        ELEMENTS,
        st.integers(0, 255).map(numpy.uint8),
        st.integers(-300, 300).map(numpy.int64),
        st.integers(0, 255).map(numpy.float64),
        st.booleans().map(numpy.bool_),
    )

BYTE_LISTS = st.lists(st.integers(0, 255), max_size=40)

RESULTS = st.one_of(
    st.lists(ELEMENTS, max_size=12),
    st.lists(ELEMENTS, max_size=12).map(tuple),
    st.lists(ELEMENTS, max_size=12).map(Sequence),
    st.lists(ELEMENTS, max_size=12).map(BreaksAfter),
    st.lists(ELEMENTS, max_size=12).map(LenRaises),
    st.binary(max_size=64),
    st.binary(max_size=64).map(bytearray),
    st.binary(max_size=64).map(memoryview),
    st.tuples(st.sampled_from("bBhHiIqQ"), st.lists(st.integers(-128, 127), max_size=8)).map(
        lambda p: array.array(p[0], [abs(v) if p[0].isupper() else v for v in p[1]])
    ),
    st.tuples(st.sampled_from("bBhHiI"), st.lists(st.integers(0, 127), max_size=8)).map(
        lambda p: memoryview(array.array(p[0], p[1]))
    ),
    st.tuples(st.integers(-3, 260), st.integers(-3, 260)).map(lambda p: range(p[0], p[1])),
    st.text(max_size=4),
    st.dictionaries(st.integers(0, 5), st.integers(0, 5), max_size=3),
    st.sets(st.integers(0, 255), max_size=3),
    st.one_of(st.none(), st.integers(), st.floats()),
)

if numpy is not None:
    RESULTS = st.one_of(
        RESULTS,
        st.tuples(st.sampled_from(["uint8", "int8", "int64", "uint16", "float64", "bool"]), BYTE_LISTS).map(
            lambda p: numpy.array(p[1], dtype="int64").astype(p[0])
        ),
        st.lists(BYTE_LISTS, min_size=1, max_size=2).map(lambda rows: numpy.array([r[:1] or [0] for r in rows])),
    )


@pytest.mark.filterwarnings("ignore:In future, it will be an error for 'np\\.bool")  # np.bool_ or np.bool, by NumPy version
@FUZZ
@given(result=RESULTS)
def test_conversion_matches_the_rules(result):
    try:
        expected = reference(result)
    except Exception as error:
        expected_error = error
    else:
        expected_error = None
    try:
        got = t.sequence_to_bytes(result)
    except Exception as error:
        assert expected_error is not None, "refused %r with %r; the rules give %r" % (result, error, expected)
        assert type(error) is type(expected_error), (result, error, expected_error)
        if str(expected_error) == OUT_OF_RANGE:
            assert str(error) == OUT_OF_RANGE
        return
    assert expected_error is None, "converted %r to %r; the rules refuse it with %r" % (result, got, expected_error)
    assert type(got) is bytes
    assert got == expected


@FUZZ
@given(data=st.binary(max_size=2000), wrap=st.sampled_from([bytes, bytearray, list, tuple, memoryview]))
def test_byte_values_round_trip_exactly(data, wrap):
    assert t.sequence_to_bytes(wrap(data)) == data
