"""Shared by the property-based fuzz tests: hostile objects, strategies of
junk values, the example budget, and running a property in a child process
so that a crash shows up as a failed test instead of killing pytest."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
from typing import Any

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

TESTS = pathlib.Path(__file__).resolve().parent

#: Examples per property; MAVU_FUZZ_EXAMPLES=5000 runs a long session.
EXAMPLES = int(os.environ.get("MAVU_FUZZ_EXAMPLES", "150"))

FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    database=None,
    suppress_health_check=list(HealthCheck),
)


class Hostile(Exception):
    """What every hostile object raises: an error of the caller's own code,
    which must come back unchanged."""


class RaisingEq:
    """A dict key whose comparison with a str raises (as in `key in
    ("a", "b")`); its hash never collides with a str key of the
    configuration, so dictionary lookups must not compare it. (Not 0: the
    empty string's hash is 0.)"""

    def __init__(self, n: int) -> None:
        self.n = n

    def __hash__(self) -> int:
        return self.n

    def __eq__(self, other: Any) -> bool:
        if isinstance(other, str):
            raise Hostile("__eq__")
        return NotImplemented  # the strategies compare keys among themselves

    def __repr__(self) -> str:
        return "RaisingEq(%d)" % self.n


class RaisingLen:
    """Passes the sequence check; asking for its length raises."""

    def __getitem__(self, index: int) -> str:
        if index < 2:
            return "x"
        raise IndexError(index)

    def __len__(self) -> int:
        raise Hostile("__len__")


class RaisingIter(list):
    """A list subclass (the sequence check passes) whose iteration raises."""

    def __iter__(self):
        raise Hostile("__iter__")


class RaisingMidIter:
    """Yields one str, then raises: the error must not be lost."""

    def __getitem__(self, index: int) -> str:
        if index == 0:
            return "a"
        raise Hostile("second item")

    def __len__(self) -> int:
        return 2


class RaisingGetitem:
    def __getitem__(self, key: Any) -> Any:
        raise Hostile("__getitem__")


class RaisingIndex:
    def __index__(self) -> int:
        raise Hostile("__index__")


class BigIndex:
    def __index__(self) -> int:
        return 2**70


class RaisingStr:
    def __str__(self) -> str:
        raise Hostile("__str__")


class RaisingBool:
    def __bool__(self) -> bool:
        raise Hostile("__bool__")


class RaisingHash:
    def __hash__(self) -> int:
        raise Hostile("__hash__")


class RaisingGetitemDict(dict):
    """A dict subclass whose own item access raises: the dictionary's own
    lookup must not use it."""

    def __getitem__(self, key: Any) -> Any:
        raise Hostile("dict subclass __getitem__")


class StrSubclass(str):
    pass


HOSTILE = st.one_of(
    st.integers(1, 2**32).map(RaisingEq),
    st.builds(RaisingLen),
    st.builds(lambda: RaisingIter(["a"])),
    st.builds(RaisingMidIter),
    st.builds(RaisingGetitem),
    st.builds(RaisingIndex),
    st.builds(BigIndex),
    st.builds(RaisingStr),
    st.builds(RaisingBool),
    st.builds(RaisingHash),
    st.builds(lambda: RaisingGetitemDict(include_frames=["a"])),
    st.text(max_size=5).map(StrSubclass),
    st.just("\ud800"),  # a lone surrogate: not encodable as UTF-8
)

SCALARS = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.sampled_from([-1, 0, 2**63, 2**64 - 1, 2**64, -(2**64), 10**40]),
    st.floats(),
    st.text(max_size=10),
    st.binary(max_size=10),
)

JUNK = st.recursive(
    st.one_of(SCALARS, HOSTILE),
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=4).map(tuple),
        st.dictionaries(st.one_of(st.text(max_size=8), st.integers(), st.none()), inner, max_size=4),
        st.sets(st.text(max_size=4), max_size=3),
        st.lists(inner, max_size=3).map(lambda items: RaisingGetitemDict(enumerate(items))),
    ),
    max_leaves=8,
)


def text_lists(names: Any = st.text(max_size=8)) -> Any:
    """Lists of texts, sometimes spoiled by one junk element."""
    return st.one_of(
        st.lists(names, max_size=4),
        st.lists(names, max_size=4).map(tuple),
        st.tuples(st.lists(names, max_size=3), JUNK).map(lambda p: p[0] + [p[1]]),
        JUNK,
    )


def run_in_child(module: str, function: str, timeout: float = 540) -> None:
    """Runs `module.function()` (a hypothesis property) in a fresh
    interpreter. A crash, a hang or a falsified property fails the calling
    test with the child's output, which shows the failing example."""
    code = "import sys; sys.path.insert(0, %r); import %s as m; m.%s()" % (str(TESTS), module, function)
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    try:
        done = subprocess.run(
            [sys.executable, "-c", code],
            cwd=str(TESTS.parent),
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired as error:
        raise AssertionError("%s.%s hung:\n%s" % (module, function, (error.output or b"")[-4000:].decode(errors="replace")))
    output = done.stdout.decode(errors="replace")
    assert done.returncode == 0, "%s.%s ended with %d:\n%s" % (module, function, done.returncode, output[-6000:])
