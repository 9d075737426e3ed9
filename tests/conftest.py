"""Shared fixtures: a configurable profiler object and a way to read what it
recorded."""

from __future__ import annotations

import sys
import threading
from typing import Any, Dict, List, Optional

import msgpack
import pytest

from mavu import _mavu

import stores


def pytest_configure(config: pytest.Config) -> None:
    # The module of native internals is left out of a plain install; say how
    # to get it rather than failing the collection of every test that uses it.
    try:
        from mavu import _mavu_testing  # noqa: F401
    except ImportError:
        raise pytest.UsageError(
            "mavu was installed without mavu._mavu_testing, which the tests need: reinstall with "
            "-Ccmake.define.MAVU_TESTING_MODULE=ON (or MAVU_TESTING_MODULE=1 in the environment)"
        ) from None


# Sample projects are run by tests in their own processes; their files
# (their own conftest.py among them) are not tests of this suite.
collect_ignore = ["samples"]


class FakeProfiler:
    """The smallest object registration accepts; every attribute can be set
    or deleted to exercise the configuration reader."""

    def __init__(self, config: Optional[Dict[str, Any]] = None, **attrs: Any) -> None:
        self.config = {} if config is None else config
        self.db_path = attrs.pop("db_path", "/nonexistent/mavu-test.sqlite3")
        self.one_trace_per_test = attrs.pop("one_trace_per_test", False)
        self.trace_id = attrs.pop("trace_id", "trc_TEST")
        self.source = attrs.pop("source", "tests")
        for k, v in attrs.items():
            setattr(self, k, v)

    def __call__(self, *args: Any) -> None:
        return None


def decode_document(doc: bytes) -> Dict[str, Any]:
    return msgpack.unpackb(doc, raw=False, strict_map_key=False)


def records_of(document: Dict[str, Any]) -> List[Dict[str, Any]]:
    """Every record of a decoded document: frames_of_interest, then each
    thread's list."""
    out = list(document["frames_of_interest"])
    for records in document["frames"].values():
        out.extend(records)
    return out


@pytest.fixture
def no_profile_left():
    """Whatever a test registered is gone after it: the thread's profile
    function and the hook of threads started later."""
    yield
    _mavu.register_noop_profiler()
    threading.setprofile(None)
    sys.setprofile(None)


@pytest.fixture
def make_profiler():
    return FakeProfiler


@pytest.fixture
def record(make_profiler):
    """Runs `fn` under a fresh profiler and returns the decoded document.
    Registration and the stop happen in this helper, whose own frames are
    recorded only by their return and call respectively."""

    def run(fn, *args, config=None, **attrs):
        profiler = make_profiler(config, **attrs)
        _mavu.register_profiler(profiler)
        try:
            fn(*args)
        finally:
            _mavu.register_noop_profiler()
        return decode_document(profiler.native_profiler.build_trace())

    yield run
    sys.setprofile(None)


@pytest.fixture(params=stores.KINDS)
def store(request, tmp_path):
    """A trace store: a SQLite path (not created yet), then a PostgreSQL URL
    of a fresh database."""
    with stores.store_of(request.param, tmp_path) as location:
        yield location
