"""Random shapes of configuration and plugin definitions, at both doors:
registration of the native core (`register_profiler`), and the companion's
settings (`load_config`, `load_plugin_data`, the serializer table). Whatever
the shape, the outcome is success or an ordinary exception of a documented
kind (or the hostile object's own error); never a crash, a hang, an
InternalError or a SystemError, and a refused registration installs
nothing.

The properties run in a child interpreter each, so that a crash fails one
test with the falsifying example instead of killing the run."""

from __future__ import annotations

import os
import sys
import tempfile
import threading
from typing import Any, Dict

import msgpack
import pytest
from hypothesis import given
from hypothesis import strategies as st

from fuzz_helpers import (
    FUZZ,
    JUNK,
    Hostile,
    RaisingEq,
    RaisingGetitemDict,
    RaisingMidIter,
    RaisingStr,
    run_in_child,
    text_lists,
)

# What registration may raise for a value it refuses (UnicodeEncodeError
# is a ValueError), plus the hostile objects' own error.
REFUSALS = (TypeError, ValueError, OverflowError, KeyError, AttributeError, Hostile)


class Profiler:
    def __init__(self, config: Any, attrs: Dict[str, Any]) -> None:
        self.config = config
        self.__dict__.update(attrs)

    def __call__(self, *args: Any) -> None:
        return None


def _attr(valid: Any) -> Any:
    return st.one_of(valid, valid, JUNK)


PROFILER_ATTRS = st.fixed_dictionaries(
    {
        "db_path": st.one_of(st.text(max_size=10), JUNK, st.builds(RaisingStr)),
        "one_trace_per_test": _attr(st.just(False)),
        "trace_id": _attr(st.text(max_size=10)),
        "source": _attr(st.text(max_size=10)),
    }
)

FILTERS = st.one_of(
    JUNK,
    st.fixed_dictionaries({}, optional={"include_frames": text_lists(), "ignore_frames": text_lists()}),
    st.builds(lambda: RaisingGetitemDict(include_frames=["x"])),
)

KNOWN_KEYS = st.fixed_dictionaries(
    {},
    optional={
        "filters": FILTERS,
        "sqlite_busy_timeout": st.one_of(st.integers(-5, 2**64 + 5), JUNK),
        "threading": st.one_of(st.booleans(), JUNK),
        "lightweight_repr": st.one_of(st.booleans(), JUNK),
    },
)

OTHER_KEYS = st.dictionaries(
    st.one_of(st.text(max_size=6), st.integers(), st.integers(1, 2**32).map(RaisingEq), st.none()),
    JUNK,
    max_size=3,
)


def _config_of(parts: Any) -> Any:
    known, other, kind = parts
    config = dict(other)
    config.update(known)
    return RaisingGetitemDict(config) if kind else config


NATIVE_CONFIG = st.one_of(
    st.tuples(KNOWN_KEYS, OTHER_KEYS, st.booleans()).map(_config_of),
    JUNK,
)


def _stop() -> None:
    from mavu import _mavu

    _mavu.register_noop_profiler()
    threading.setprofile(None)
    sys.setprofile(None)


def _register(profiler: Any) -> bool:
    """True when registered; False when refused with an allowed error."""
    from mavu import _mavu

    sys.setprofile(None)
    try:
        _mavu.register_profiler(profiler)
    except REFUSALS as error:
        assert not isinstance(error, SystemError), repr(error)
        assert sys.getprofile() is None, "a refused registration installed its profile function"
        assert not hasattr(profiler, "native_profiler")
        return False
    except BaseException as error:  # InternalError, or anything unexpected
        _stop()
        raise AssertionError("registration raised %s: %s" % (type(error).__name__, error)) from None
    return True


def watched(value: Any) -> Any:
    return value


@FUZZ
@given(config=NATIVE_CONFIG, attrs=PROFILER_ATTRS)
def check_native_config(config: Any, attrs: Dict[str, Any]) -> None:
    profiler = Profiler(config, attrs)
    if not _register(profiler):
        return
    try:
        watched(config)
    finally:
        _stop()
    document = msgpack.unpackb(profiler.native_profiler.build_trace(), raw=False, strict_map_key=False)
    assert document["trace_id"] == attrs["trace_id"]


# --- plugin definitions handed straight to the native table -----------------


def _process_result(value: Any) -> Any:
    def process(frame: Any, event: str, arg: Any, context: Any) -> Any:
        return value

    return process


def _raising(*args: Any) -> Any:
    raise Hostile("plugin callable")


CALLABLES = st.one_of(
    st.none(),
    st.just(lambda *args: True),
    st.just(lambda *args: False),
    st.just(_raising),
    JUNK.map(_process_result),
    JUNK,
)

DEFINITION = st.one_of(
    st.tuples(
        st.fixed_dictionaries(
            {},
            optional={
                "co_names": st.one_of(st.just(["watched"]), text_lists()),
                "path_fragment": st.one_of(st.just(""), st.text(max_size=4), JUNK),
                "call_type": st.one_of(st.text(max_size=6), JUNK),
                "return_type": st.one_of(st.text(max_size=6), JUNK),
                "subtype": st.one_of(st.text(max_size=6), JUNK),
                "events": text_lists(st.sampled_from(["call", "return"])),
                "call": CALLABLES,
                "process": CALLABLES,
                "build_context": st.one_of(
                    st.none(), st.just(lambda config: {}), st.just(lambda config: [1]), st.just(_raising), JUNK
                ),
            },
        ),
        OTHER_KEYS,
    ).map(lambda parts: dict(parts[1], **parts[0])),
    JUNK,
)


@FUZZ
@given(definitions=st.lists(DEFINITION, max_size=4), arg=JUNK)
def check_native_plugin_table(definitions: Any, arg: Any) -> None:
    import mavu.plugins

    original = mavu.plugins.load_plugin_data
    mavu.plugins.load_plugin_data = lambda config: definitions
    try:
        profiler = Profiler({}, {"db_path": "x", "one_trace_per_test": False, "trace_id": "trc_F", "source": "f"})
        registered = _register(profiler)
    finally:
        mavu.plugins.load_plugin_data = original
    if not registered:
        return
    try:
        watched(arg)  # plugins watching "watched" run here, whatever they return
    finally:
        _stop()
    document = msgpack.unpackb(profiler.native_profiler.build_trace(), raw=False, strict_map_key=False)
    records = list(document["frames_of_interest"])
    assert any(r.get("type") == "frame" and r.get("co_name") == "watched" for r in records)


# --- the companion's settings -------------------------------------------------

PLUGIN_NAMES = st.sampled_from(["logging", "pytest", "django", "nope", ""])

PLUGINS_TABLE = st.one_of(
    JUNK,
    st.tuples(
        st.fixed_dictionaries(
            {},
            optional={
                "disabled": text_lists(PLUGIN_NAMES),
                "extra": st.one_of(st.lists(DEFINITION, max_size=3), JUNK),
            },
        ),
        st.dictionaries(st.text(max_size=5), JUNK, max_size=1),
    ).map(lambda parts: dict(parts[1], **parts[0])),
)

SERIALIZER_TABLE = st.one_of(
    JUNK,
    st.dictionaries(
        st.one_of(st.sampled_from(["max_depth", "max_items", "redact", "redact_names", "size_budget"]), st.text(max_size=5)),
        st.one_of(st.integers(-3, 300), st.booleans(), text_lists(), JUNK),
        max_size=3,
    ),
)

OVERRIDES = st.one_of(
    JUNK,
    st.tuples(
        st.fixed_dictionaries(
            {},
            optional={
                "filters": FILTERS,
                "threading": st.one_of(st.booleans(), JUNK),
                "lightweight_repr": st.one_of(st.booleans(), JUNK),
                "sqlite_busy_timeout": st.one_of(st.integers(-5, 2**64 + 5), JUNK),
                "db_path": st.one_of(st.text(max_size=8), JUNK),
                "plugins": PLUGINS_TABLE,
                "serializer": SERIALIZER_TABLE,
            },
        ),
        OTHER_KEYS,
    ).map(lambda parts: dict(parts[1], **parts[0])),
)


# include/ignore are iterables by signature; their items are fuzzed.
LISTS = st.one_of(st.text(max_size=4), st.lists(st.one_of(st.text(max_size=4), JUNK), max_size=3))


@FUZZ
@given(overrides=OVERRIDES, include=LISTS, ignore=LISTS)
def check_companion_settings(overrides: Any, include: Any, ignore: Any) -> None:
    """What `mavu.trace(**overrides)` does before recording: settings,
    plugin definitions, serializer table; then the native core must accept
    whatever the companion accepted."""
    from mavu import serialize
    from mavu.config import ConfigError, apply_serializer_settings, load_config
    from mavu.plugins import load_plugin_data

    folder = tempfile.mkdtemp(prefix="mavu-fuzz-")
    before = serialize.get_config()
    try:
        try:
            config = load_config(folder, overrides, include=include, ignore=ignore, read_files=False)
        except (ConfigError, Hostile):
            return
        except BaseException as error:
            raise AssertionError("settings raised %s: %s" % (type(error).__name__, error)) from None
        # Every setting is checked by load_config: what it accepted, the
        # plugin loader and the serializer take.
        try:
            load_plugin_data(config)
            apply_serializer_settings(config["serializer"])
        except BaseException as error:
            raise AssertionError(
                "settings that load_config accepted were refused later: %s: %s" % (type(error).__name__, error)
            ) from None
        profiler = Profiler(config, {"db_path": config["db_path"], "one_trace_per_test": False,
                                     "trace_id": "trc_F", "source": "f"})
        from mavu import _mavu

        try:
            _mavu.register_profiler(profiler)
        except BaseException as error:
            _stop()
            raise AssertionError(
                "settings the companion accepted were refused at registration: %s: %s" % (type(error).__name__, error)
            ) from None
        _stop()
    finally:
        serialize.reset_config()
        serialize.configure(**before)
        os.rmdir(folder)


PROPERTIES = ["check_native_config", "check_native_plugin_table", "check_companion_settings"]


@pytest.mark.parametrize("prop", PROPERTIES)
def test_random_settings_never_crash_or_raise_internal_errors(prop):
    run_in_child("test_fuzz_config", prop)


def test_hostile_objects_are_reported_unchanged():
    # The properties accept the hostile objects' own error: it must really
    # be theirs, passed on, and registration must install nothing.
    from mavu import _mavu

    config = {"filters": {"include_frames": RaisingMidIter()}}
    profiler = Profiler(config, {"db_path": "x", "one_trace_per_test": False, "trace_id": "t", "source": "s"})
    with pytest.raises(Hostile, match="second item"):
        _mavu.register_profiler(profiler)
    assert sys.getprofile() is None


DEFINED = {"co_names": ["f"], "path_fragment": "app/", "call_type": "a", "return_type": "b"}


@pytest.mark.parametrize(
    "plugins, fragment",
    [
        ({"disabled": ["nope"]}, "plugins.disabled[0] = 'nope' (str): expected the name of a built-in plugin"),
        ({"extra": [{"co_names": ["f"]}]}, "plugins.extra[0].path_fragment is missing"),
        ({"extra": "x"}, "plugins.extra = 'x' (str): expected a list of plugin definitions"),
        # Names and types that cannot be UTF-8 are refused by the loader,
        # naming the key, not later by the native core's encoder.
        (
            {"extra": [dict(DEFINED, path_fragment="\ud800")]},
            "plugins.extra[0].path_fragment = '\\ud800' (str): expected a str that is valid UTF-8",
        ),
        (
            {"extra": [dict(DEFINED, co_names=["f\udc80"])]},
            "plugins.extra[0].co_names[0] = 'f\\udc80' (str): expected a str that is valid UTF-8",
        ),
        (
            {"extra": [dict(DEFINED, subtype="\ud800")]},
            "plugins.extra[0].subtype = '\\ud800' (str): expected a str that is valid UTF-8",
        ),
        (
            {"extra": [dict(DEFINED, call_type="\udfff")]},
            "plugins.extra[0].call_type = '\\udfff' (str): expected a str that is valid UTF-8",
        ),
    ],
)
def test_malformed_plugins_table_is_a_config_error_before_anything_runs(tmp_path, plugins, fragment):
    # Checked with the other settings when mavu.trace() is called: the
    # native core, which would meet it at registration, could only report a
    # broken plugin loader.
    import mavu
    from mavu.plugins import PluginConfigError

    with pytest.raises(mavu.ConfigError) as caught:
        mavu.trace(plugins=plugins, db_path=str(tmp_path / "t.db"))
    assert isinstance(caught.value, PluginConfigError)
    assert str(caught.value).startswith("mavu.trace() argument: " + fragment)
    assert sys.getprofile() is None
    assert not (tmp_path / "t.db").exists()


# --- settings files -----------------------------------------------------------


def toml_value(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value) if value == value and abs(value) != float("inf") else "nan"
    if isinstance(value, str):
        return '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    if isinstance(value, list):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    return "{" + ", ".join('"%s" = %s' % (k, toml_value(v)) for k, v in value.items()) + "}"


TOML_VALUES = st.recursive(
    st.one_of(st.booleans(), st.integers(-(2**63), 2**63 - 1), st.floats(), st.text("abc/_. ", max_size=6)),
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(st.text("abcdefgilnprstx_", max_size=8), inner, max_size=3)),
    max_leaves=6,
)
TOML_KEYS = st.sampled_from(["filters", "threading", "lightweight_repr", "sqlite_busy_timeout", "db_path", "plugins",
                             "serializer", "filters.include_frames", "plugins.disabled", "serializer.max_depth", "nope"])
TOML_TABLES = st.dictionaries(TOML_KEYS, TOML_VALUES, max_size=4).map(
    lambda table: "[tool.mavu]\n" + "".join("%s = %s\n" % (k, toml_value(v)) for k, v in table.items())
)
TOML_FILES = st.one_of(
    TOML_TABLES.map(lambda text: text.encode()),
    st.tuples(TOML_TABLES, st.binary(max_size=6)).map(lambda p: p[0].encode() + b"# " + p[1] + b"\n"),
    st.binary(max_size=40).map(lambda junk: b"[tool.mavu]\n" + junk),
    st.text(max_size=40).map(lambda text: ("[tool]\nmavu = " + text).encode("utf-8", "surrogatepass")),
)


@FUZZ
@given(pyproject=TOML_FILES, local=st.one_of(st.none(), TOML_FILES.map(lambda b: b.replace(b"[tool.mavu]\n", b""))))
def test_settings_files_give_config_errors_naming_the_file(pyproject, local):
    from mavu.config import ConfigError, load_config
    from mavu.plugins import load_plugin_data

    folder = tempfile.mkdtemp(prefix="mavu-fuzz-")
    paths = [os.path.join(folder, "pyproject.toml"), os.path.join(folder, ".mavu", "config.toml")]
    try:
        with open(paths[0], "wb") as handle:
            handle.write(pyproject)
        if local is not None:
            os.mkdir(os.path.dirname(paths[1]))
            with open(paths[1], "wb") as handle:
                handle.write(local)
        try:
            config = load_config(folder)
        except ConfigError as error:
            assert error.origin is not None and error.origin.startswith(tuple(paths)), error
            return
        load_plugin_data(config)  # checked by load_config, naming the file
        assert config["db_path"].startswith(folder)
    finally:
        for path in reversed(paths):
            if os.path.exists(path):
                os.remove(path)
        for path in (os.path.dirname(paths[1]), folder):
            if os.path.isdir(path):
                os.rmdir(path)
