"""What registration reads from the profiler object and its configuration:
accepted values, defaults, and the error for every value it refuses."""

from __future__ import annotations

import json
import pathlib
import sys
import threading
import types
import typing

import pytest

import mavu.db
import mavu.plugins
from conftest import decode_document, records_of
from stand_ins import install_serializer
from mavu import _mavu

try:
    import numpy
except ImportError:  # no wheels for some interpreters
    numpy = None

needs_numpy = pytest.mark.skipif(numpy is None, reason="numpy is not installed")


pytestmark = pytest.mark.usefixtures("no_profile_left")


@pytest.fixture
def serializer(monkeypatch):
    """Which serializer each value went through ("full" or "lightweight")."""
    used: typing.List[str] = []
    install_serializer(monkeypatch, used)
    return used


@pytest.fixture
def saved(monkeypatch):
    """Replaces the storage function; returns the calls it received."""
    calls = []

    def save_trace_in_sqlite(db_path, trace_id, **kwargs):
        calls.append({"db_path": db_path, "trace_id": trace_id, **kwargs})
        return 1

    monkeypatch.setattr(mavu.db, "save_trace_in_sqlite", save_trace_in_sqlite)
    return calls


def register(profiler):
    try:
        _mavu.register_profiler(profiler)
    finally:
        # Only what registration stored is of interest, not this thread's
        # further calls.
        _mavu.register_noop_profiler()
    return profiler.native_profiler


def saved_call(make_profiler, saved, config=None, **attrs):
    native = register(make_profiler(config, **attrs))
    native.save_request_in_db()
    assert len(saved) == 1
    return saved[0]


class Unprintable:
    def __str__(self):
        raise ValueError("no text for this path")


class NotASequence:
    pass


def spy_profile(frame, event, arg):
    return None


# --- refused values ----------------------------------------------------------

INT_ELEMENT = "'int' object cannot be converted to 'str'"
CANNOT_DICT = "cannot be converted to 'dict'"
STRING_AS_LIST = "'str' cannot be taken as a list"

DELETE = object()

REFUSED = [
    # (id, config, attributes to set (DELETE removes one), error, message pattern)
    ("config-missing", {}, {"config": DELETE}, AttributeError, "config"),
    ("config-none", {}, {"config": None}, TypeError, "'NoneType' object " + CANNOT_DICT),
    ("config-list", [("a", 1)], {}, TypeError, "'list' object " + CANNOT_DICT),
    ("config-mappingproxy", types.MappingProxyType({}), {}, TypeError, "'mappingproxy' object " + CANNOT_DICT),
    ("include-str", {"filters": {"include_frames": "app/"}}, {}, TypeError, STRING_AS_LIST),
    ("include-list-with-int", {"filters": {"include_frames": ["app/", 1]}}, {}, TypeError, INT_ELEMENT),
    ("include-not-sequence", {"filters": {"include_frames": NotASequence()}}, {}, TypeError, "NotASequence"),
    ("include-set", {"filters": {"include_frames": {"app/"}}}, {}, TypeError, "'set' object"),
    ("include-surrogate", {"filters": {"include_frames": ["\ud800"]}}, {}, UnicodeEncodeError, "surrogate"),
    ("ignore-str", {"filters": {"ignore_frames": "app/"}}, {}, TypeError, STRING_AS_LIST),
    # Both bad: the include list is read first and its error is the one seen.
    ("include-before-ignore", {"filters": {"include_frames": [1], "ignore_frames": "x"}}, {}, TypeError,
     INT_ELEMENT),
    ("timeout-negative", {"sqlite_busy_timeout": -1}, {}, OverflowError, None),
    ("timeout-2**64", {"sqlite_busy_timeout": 2**64}, {}, OverflowError, None),
    ("timeout-float", {"sqlite_busy_timeout": 2.5}, {}, TypeError, "float"),
    ("timeout-none", {"sqlite_busy_timeout": None}, {}, TypeError, "NoneType"),
    ("timeout-str", {"sqlite_busy_timeout": "60"}, {}, TypeError, "str"),
    ("db_path-missing", {}, {"db_path": DELETE}, AttributeError, "db_path"),
    ("db_path-str-raises", {}, {"db_path": Unprintable()}, ValueError, "no text for this path"),
    ("one_trace_per_test-missing", {}, {"one_trace_per_test": DELETE}, AttributeError, "one_trace_per_test"),
    ("one_trace_per_test-1", {}, {"one_trace_per_test": 1}, TypeError, "'int' object cannot be converted to 'bool'"),
    ("one_trace_per_test-str", {}, {"one_trace_per_test": "yes"}, TypeError, "'str' object"),
    ("trace_id-missing", {}, {"trace_id": DELETE}, AttributeError, "trace_id"),
    ("trace_id-int", {}, {"trace_id": 5}, TypeError, "'int' object cannot be converted to 'str'"),
    ("trace_id-bytes", {}, {"trace_id": b"trc_x"}, TypeError, "'bytes' object"),
    ("trace_id-surrogate", {}, {"trace_id": "trc_\udc80"}, UnicodeEncodeError, "surrogate"),
    ("source-missing", {}, {"source": DELETE}, AttributeError, "source"),
    ("source-none", {}, {"source": None}, TypeError, "'NoneType' object cannot be converted to 'str'"),
]


@pytest.mark.parametrize(
    "config, attrs, error, message",
    [row[1:] for row in REFUSED],
    ids=[row[0] for row in REFUSED],
)
def test_refused_values_raise_and_install_nothing(make_profiler, config, attrs, error, message):
    profiler = make_profiler(config)
    for name, value in attrs.items():
        if value is DELETE:
            delattr(profiler, name)
        else:
            setattr(profiler, name, value)
    sys.setprofile(spy_profile)
    with pytest.raises(error, match=message):
        _mavu.register_profiler(profiler)
    assert sys.getprofile() is spy_profile
    assert not hasattr(profiler, "native_profiler")


class CollidingKey:
    """A key with the hash of a configuration key whose comparison raises: the
    only way a dictionary's own lookup of a str key can fail."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise RuntimeError("no comparison for " + self.name)


@pytest.mark.parametrize("key", ["filters", "sqlite_busy_timeout", "threading", "lightweight_repr"])
def test_failing_dictionary_lookup_is_an_internal_fault(make_profiler, key):
    profiler = make_profiler({CollidingKey(key): 1})
    sys.setprofile(spy_profile)
    with pytest.raises(BaseException) as info:
        _mavu.register_profiler(profiler)
    assert not isinstance(info.value, Exception)
    assert str(info.value).startswith('config.get("%s" should not raise.' % key)
    assert "no comparison for " + key in str(info.value)
    assert sys.getprofile() is spy_profile


class FakeMainThread:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


@pytest.mark.parametrize(
    "main_thread, error",
    [
        (FakeMainThread(native_id=-1), OverflowError),
        (FakeMainThread(native_id=2**64), OverflowError),
        (FakeMainThread(native_id="1234"), TypeError),
        (FakeMainThread(native_id=1.0), TypeError),
    ],
    ids=["negative", "too-large", "str", "float"],
)
def test_refused_main_thread_native_id(monkeypatch, make_profiler, main_thread, error):
    monkeypatch.setattr(threading, "main_thread", lambda: main_thread)
    with pytest.raises(error):
        _mavu.register_profiler(make_profiler())
    assert sys.getprofile() is None


def test_failing_main_thread_is_raised(monkeypatch, make_profiler):
    def main_thread():
        raise LookupError("no main thread here")

    monkeypatch.setattr(threading, "main_thread", main_thread)
    with pytest.raises(LookupError, match="no main thread here"):
        _mavu.register_profiler(make_profiler())


def test_threading_module_that_cannot_be_imported(monkeypatch, make_profiler):
    monkeypatch.setitem(sys.modules, "threading", None)
    with pytest.raises(ImportError):
        _mavu.register_profiler(make_profiler())


def test_plugin_loader_error_is_raised(monkeypatch, make_profiler):
    monkeypatch.setattr(mavu.plugins, "load_plugin_data", lambda config: [42])
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'dict'"):
        _mavu.register_profiler(make_profiler())
    assert sys.getprofile() is None


# --- accepted values ---------------------------------------------------------


class Filters:
    """Item access without being a dict or even a Mapping."""

    def __init__(self, **items):
        self.items = items

    def __getitem__(self, key):
        return self.items[key]


def work(n):
    return n + 1


def call_json():
    return json.dumps([1])


def run_both():
    work(1)
    call_json()


THIS_FILE = pathlib.Path(__file__).name


HERE = {"work", "call_json", "run_both"}


@pytest.mark.parametrize(
    "config, expected_here, json_recorded",
    [
        ({}, HERE, False),
        ({"filters": {}}, HERE, False),
        ({"filters": None}, HERE, False),
        ({"filters": 42}, HERE, False),
        ({"filters": {"include_frames": []}}, HERE, False),
        ({"filters": {"ignore_frames": (THIS_FILE,)}}, set(), False),
        ({"filters": {"include_frames": ("json/",)}}, HERE, True),
        ({"filters": Filters(include_frames=["json/"], ignore_frames=[THIS_FILE])}, set(), True),
        ({"filters": {"include_frames": ("nothing/", THIS_FILE), "ignore_frames": [THIS_FILE]}}, HERE, False),
    ],
    ids=["no-filters", "empty", "none", "no-item-access", "empty-include", "ignore-tuple",
         "include-tuple", "any-item-access", "include-wins"],
)
def test_filters_shapes(record, serializer, config, expected_here, json_recorded):
    records = records_of(record(run_both, config=config))
    assert {r["co_name"] for r in records if THIS_FILE in r["path"]} == expected_here
    assert any("json/" in r["path"] for r in records) == json_recorded


def test_filters_are_read_once(record, serializer):
    include = ["json/"]
    config = {"filters": {"include_frames": include}}

    def change_then_call():
        include[:] = []
        config["filters"] = {"ignore_frames": [THIS_FILE]}
        call_json()

    document = record(change_then_call, config=config)
    assert "dumps" in {r["co_name"] for r in records_of(document)}


def test_filters_value_kept_alive_while_read(make_profiler):
    # The filters object drops the configuration's only reference to itself
    # while its include list is read; it must still be alive when its ignore
    # list is read.
    config = {}
    events = []

    class SelfRemoving:
        def __getitem__(self, key):
            events.append(key)
            config.pop("filters", None)
            raise KeyError(key)

        def __del__(self):
            events.append("deleted")

    config["filters"] = SelfRemoving()
    register(make_profiler(config))
    assert events == ["include_frames", "ignore_frames", "deleted"]


@pytest.mark.parametrize(
    "config, timeout",
    [
        ({}, 60),
        ({"sqlite_busy_timeout": 0}, 0),
        ({"sqlite_busy_timeout": 1}, 1),
        ({"sqlite_busy_timeout": 2**64 - 1}, 2**64 - 1),
    ],
    ids=["default", "zero", "one", "max"],
)
def test_sqlite_busy_timeout_reaches_the_storage(make_profiler, saved, config, timeout):
    call = saved_call(make_profiler, saved, config)
    assert call["timeout"] == timeout
    assert type(call["timeout"]) is int


@needs_numpy
def test_sqlite_busy_timeout_takes_any_index(make_profiler, saved):
    call = saved_call(make_profiler, saved, {"sqlite_busy_timeout": numpy.uint16(7)})
    assert call["timeout"] == 7


@pytest.mark.parametrize(
    "db_path, expected",
    [
        ("plain.sqlite3", "plain.sqlite3"),
        (pathlib.Path("some/dir") / "db.sqlite3", str(pathlib.Path("some/dir/db.sqlite3"))),
        (42, "42"),
    ],
    ids=["str", "path", "int"],
)
def test_db_path_is_stored_as_its_str(make_profiler, saved, db_path, expected):
    call = saved_call(make_profiler, saved, db_path=db_path)
    assert call["db_path"] == expected
    assert type(call["db_path"]) is str


def test_db_path_str_is_taken_at_registration(make_profiler, saved):
    class Changing:
        text = "first.sqlite3"

        def __str__(self):
            return self.text

    path = Changing()
    native = register(make_profiler(db_path=path))
    path.text = "second.sqlite3"
    native.save_request_in_db()
    assert saved[0]["db_path"] == "first.sqlite3"


def test_trace_id_and_source_reach_the_document(make_profiler, saved):
    profiler = make_profiler(trace_id="trc_ÄÖ-🙂", source="pytest ✓")
    native = register(profiler)
    profiler.trace_id = "trc_changed"
    profiler.source = "changed"
    native.save_request_in_db()
    assert saved[0]["trace_id"] == "trc_ÄÖ-🙂"
    document = decode_document(saved[0]["msgpack"])
    assert document["trace_id"] == "trc_ÄÖ-🙂"
    assert document["meta"]["source"] == "pytest ✓"


@pytest.mark.parametrize("value", [True, False], ids=["true", "false"])
def test_one_trace_per_test_accepts_booleans(make_profiler, value):
    register(make_profiler(one_trace_per_test=value))


@needs_numpy
def test_one_trace_per_test_accepts_numpy_bool(make_profiler):
    register(make_profiler(one_trace_per_test=numpy.bool_(True)))


def main_thread_id_of(make_profiler):
    return decode_document(register(make_profiler()).build_trace())["main_thread_id"]


def test_main_thread_id_is_the_main_threads_native_id(make_profiler):
    assert main_thread_id_of(make_profiler) == threading.main_thread().native_id


@pytest.mark.parametrize(
    "main_thread",
    [FakeMainThread(), FakeMainThread(native_id=None)],
    ids=["no-native_id", "native_id-none"],
)
def test_main_thread_id_absent(monkeypatch, make_profiler, main_thread):
    monkeypatch.setattr(threading, "main_thread", lambda: main_thread)
    assert main_thread_id_of(make_profiler) is None


def test_main_thread_id_other_attribute_error_is_raised(monkeypatch, make_profiler):
    class Broken:
        @property
        def native_id(self):
            raise KeyError("native_id lookup broke")

    monkeypatch.setattr(threading, "main_thread", lambda: Broken())
    with pytest.raises(KeyError, match="native_id lookup broke"):
        _mavu.register_profiler(make_profiler())


# --- lenient flags -----------------------------------------------------------

FLAG_VALUES = [
    pytest.param(None, False, id="missing"),
    pytest.param(True, True, id="True"),
    pytest.param(False, False, id="False"),
    pytest.param(1, False, id="int-1"),
    pytest.param("yes", False, id="str"),
    pytest.param(1.0, False, id="float"),
    pytest.param("numpy-true", True, id="numpy-true", marks=needs_numpy),
    pytest.param("numpy-false", False, id="numpy-false", marks=needs_numpy),
]


def flag_config(key, value):
    if value is None:
        return {}
    if value == "numpy-true":
        value = numpy.bool_(True)
    elif value == "numpy-false":
        value = numpy.bool_(False)
    return {key: value}


@pytest.mark.parametrize("value, expected", FLAG_VALUES)
def test_lightweight_repr_selects_the_serializer(record, serializer, value, expected):
    record(work, 1, config=flag_config("lightweight_repr", value))
    assert serializer, "nothing was serialized"
    assert set(serializer) == {"lightweight" if expected else "full"}


@pytest.mark.parametrize("value, expected", FLAG_VALUES)
def test_threading_flag_sends_other_threads_to_their_own_list(make_profiler, serializer, value, expected):
    profiler = make_profiler(flag_config("threading", value))
    _mavu.register_profiler(profiler)
    _mavu.register_noop_profiler()
    threading.setprofile(None)
    native = profiler.native_profiler

    def in_thread():
        native.register_threading_profiler(None, "call", None)
        work(1)
        _mavu.register_noop_profiler()

    thread = threading.Thread(target=in_thread)
    thread.start()
    thread.join(10)
    assert not thread.is_alive()
    document = decode_document(native.build_trace())
    in_own_list = [r["co_name"] for r in document["frames"].get(thread.native_id, [])]
    in_interest = [r["co_name"] for r in document["frames_of_interest"]]
    if expected:
        assert "work" in in_own_list and "work" not in in_interest
    else:
        assert "work" in in_interest and document["frames"] == {}
