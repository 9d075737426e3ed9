"""The companion package's plugin definitions: the configuration that picks
them, the pytest plugin (one stored trace per test of a real pytest run) and
the logging plugin."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
import textwrap
import types
from typing import Any, Dict, List

import pytest

import mavu.db
import mavu.plugins
from conftest import decode_document
from mavu import _mavu
from mavu.plugins import PluginConfigError, load_plugin_data
from plugin_helpers import (  # noqa: F401  (fixtures)
    BASE_KEYS,
    definition,
    frame_records,
    mavu_warnings,
    plugin_records,
    serializer,
)

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def names(definitions: List[Dict[str, Any]]) -> List[str]:
    return [d.get("name", "?") for d in definitions]


EXTRA = {"name": "mine", "co_names": ["handle"], "path_fragment": "app/", "call_type": "req", "return_type": "resp"}
# One name per definition: a plugin may have several.
ALL = names(mavu.plugins.BUILTIN_PLUGINS)

VALID_CONFIGS = {
    "no plugins key": ({}, ALL),
    "plugins None": ({"plugins": None}, ALL),
    "empty settings": ({"plugins": {}}, ALL),
    "logging disabled": ({"plugins": {"disabled": ["logging"]}}, [n for n in ALL if n != "logging"]),
    "all disabled, as a tuple": ({"plugins": {"disabled": tuple(mavu.plugins.builtin_plugin_names())}}, []),
    "an extra after the built-ins": ({"plugins": {"extra": [EXTRA]}}, ALL + ["mine"]),
    "extra only": ({"plugins": {"disabled": mavu.plugins.builtin_plugin_names(), "extra": [EXTRA]}}, ["mine"]),
}


@pytest.mark.parametrize("config, expected", list(VALID_CONFIGS.values()), ids=list(VALID_CONFIGS))
def test_configuration_picks_the_definitions(config, expected):
    assert names(load_plugin_data(config)) == expected


def extra(**changes: Any) -> Dict[str, Any]:
    out = dict(EXTRA)
    for key, value in changes.items():
        if value is KeyError:
            del out[key]
        else:
            out[key] = value
    return out


INVALID_CONFIGS = {
    "plugins a list": ({"plugins": ["logging"]}, "plugins = ['logging'] (list): expected a table"),
    "misspelt key": ({"plugins": {"disable": []}}, "unknown key 'plugins.disable' (did you mean 'disabled'?)"),
    "disabled a str": ({"plugins": {"disabled": "logging"}}, "plugins.disabled = 'logging' (str): expected a list"),
    "disabled unknown name": (
        {"plugins": {"disabled": ["bottle"]}},
        "plugins.disabled[0] = 'bottle' (str): expected the name of a built-in plugin (pytest, logging,",
    ),
    "disabled near miss": (
        {"plugins": {"disabled": ["pytest", "loging"]}},
        "exceptions, middleware); did you mean 'logging'?",
    ),
    "disabled non-str": ({"plugins": {"disabled": ["pytest", 3]}}, "plugins.disabled[1] = 3 (int): expected a str"),
    "extra a dict": ({"plugins": {"extra": EXTRA}}, "plugins.extra = {'name': 'mine', "),
    "extra item not a dict": ({"plugins": {"extra": [5]}}, "plugins.extra[0] = 5 (int): expected a plugin definition"),
    "co_names missing": ({"plugins": {"extra": [extra(co_names=KeyError)]}}, "plugins.extra[0].co_names is missing"),
    "co_names a str": (
        {"plugins": {"extra": [extra(co_names="handle")]}},
        "plugins.extra[0].co_names = 'handle' (str): expected a list",
    ),
    "co_names non-str": ({"plugins": {"extra": [extra(co_names=[1])]}}, "plugins.extra[0].co_names[0] = 1 (int)"),
    "path_fragment missing": (
        {"plugins": {"extra": [extra(path_fragment=KeyError)]}},
        "plugins.extra[0].path_fragment is missing",
    ),
    "call_type not a str": (
        {"plugins": {"extra": [extra(call_type=5)]}},
        "plugins.extra[0].call_type = 5 (int): expected a str",
    ),
    "subtype None": ({"plugins": {"extra": [extra(subtype=None)]}}, "plugins.extra[0].subtype = None (NoneType)"),
    "events unknown": (
        {"plugins": {"extra": [extra(events=["exception"])]}},
        "plugins.extra[0].events[0] = 'exception' (str): expected 'call' or 'return'",
    ),
    "process not callable": (
        {"plugins": {"extra": [extra(process=5)]}},
        "plugins.extra[0].process = 5 (int): expected a function",
    ),
    "misspelt definition key": (
        {"plugins": {"extra": [extra(path_fragement="x")]}},
        "unknown key 'plugins.extra[0].path_fragement' (did you mean 'path_fragment'?)",
    ),
    "second extra bad": (
        {"plugins": {"extra": [EXTRA, extra(return_type=KeyError)]}},
        "plugins.extra[1].return_type is missing",
    ),
}


@pytest.mark.parametrize("config, message", list(INVALID_CONFIGS.values()), ids=list(INVALID_CONFIGS))
def test_bad_configuration_names_the_key(config, message):
    with pytest.raises(mavu.ConfigError) as caught:
        load_plugin_data(config)
    assert isinstance(caught.value, PluginConfigError)
    assert message in str(caught.value)


def test_bad_configuration_ends_registration(make_profiler, serializer):
    profiler = make_profiler({"plugins": {"disabled": ["bottle"]}})
    with pytest.raises(BaseException) as caught:
        _mavu.register_profiler(profiler)
    assert "plugins.disabled[0] = 'bottle'" in str(caught.value)
    assert not hasattr(profiler, "native_profiler")


def test_extras_are_loaded_by_the_native_table(serializer, record):
    config = {
        "plugins": {
            "disabled": ["pytest", "logging"],
            "extra": [dict(definition(["handle"], "test_builtin_plugins.py", call_type="req"), events=("call",))],
        }
    }

    def handle() -> None:
        pass

    doc = record(handle, config=config)
    assert [r["type"] for r in plugin_records(doc["frames_of_interest"])] == ["req"]


def test_callers_cannot_change_the_builtins():
    first = load_plugin_data({})
    call_types = [d["call_type"] for d in first]
    first[0]["call_type"] = "changed"
    first.clear()
    assert [d["call_type"] for d in load_plugin_data({})] == call_types
    assert call_types[:2] == ["start_test", "log"]


# ---------------------------------------------------------------------------
# logging


@pytest.fixture
def app_logger():
    logger = logging.getLogger("tests.app")
    saved = (logger.level, logger.propagate, list(logger.handlers))
    logger.setLevel(logging.INFO)
    logger.propagate = False
    logger.handlers[:] = [logging.NullHandler()]
    yield logger
    logger.level, logger.propagate, logger.handlers[:] = saved[0], saved[1], saved[2]


def log_from_helper(logger: logging.Logger) -> None:
    logger.info("via helper", stacklevel=2)


def log_calls(logger: logging.Logger) -> List[int]:
    lines = []
    lines.append(sys._getframe().f_lineno + 1)
    logger.warning("user %s has %d items", "ann", 3)
    logger.debug("below the level: no record")
    lines.append(sys._getframe().f_lineno + 1)
    log_from_helper(logger)
    try:
        raise ValueError("boom")
    except ValueError:
        lines.append(sys._getframe().f_lineno + 1)
        logger.exception("failed")
    return lines


def test_log_records(serializer, record, app_logger, mavu_warnings):
    doc = record(log_calls, app_logger)
    records = doc["frames_of_interest"]
    logs = plugin_records(records)
    [outer_call, outer_return] = frame_records(records, "log_calls")
    lines = outer_return["arg"]
    here = os.path.abspath(__file__)

    assert [r["type"] for r in logs] == ["log"] * 3
    assert all(list(r)[: len(BASE_KEYS)] == BASE_KEYS for r in logs)
    assert [(r["logger"], r["level"], r["level_number"]) for r in logs] == [
        ("tests.app", "WARNING", 30),
        ("tests.app", "INFO", 20),
        ("tests.app", "ERROR", 40),
    ]
    assert [r["message"] for r in logs] == ["user ann has 3 items", "via helper", "failed"]
    # Where it was logged, honouring stacklevel.
    assert [r["logged_at"] for r in logs] == ["{}:{}".format(here, line) for line in lines]
    assert logs[2]["exception"] == "ValueError: boom"
    assert "exception" not in logs[0]
    # The call site is the user's line that logged.
    assert logs[0]["user_code_call_site"] == {"call_frame_id": outer_call["frame_id"], "line_number": lines[0]}
    assert mavu_warnings == []
    # logging's own frames are library code: no frame records.
    assert {r["co_name"] for r in records if r["type"] == "frame"} == {"log_calls", "log_from_helper"}


def test_logging_can_be_disabled(serializer, record, app_logger):
    doc = record(log_calls, app_logger, config={"plugins": {"disabled": ["logging"]}})
    assert plugin_records(doc["frames_of_interest"]) == []


# ---------------------------------------------------------------------------
# The plugins' callables on whatever a framework may hand them.


class RaisingLocals:
    @property
    def f_locals(self) -> Any:
        raise RuntimeError("frame is gone")


class Unprintable(Exception):
    def __str__(self) -> str:
        raise RuntimeError("no text")


def fake_frame(**local_vars: Any) -> Any:
    return types.SimpleNamespace(f_locals=local_vars)


def log_record(**changes: Any) -> logging.LogRecord:
    rec = logging.LogRecord("odd", logging.INFO, "/app/x.py", 7, "n=%s", (1,), None)
    for key, value in changes.items():
        setattr(rec, key, value)
    return rec


class BadMessage(logging.LogRecord):
    def getMessage(self) -> str:
        raise RuntimeError("cannot format")


LOGGING_INPUTS = {
    "f_locals raises": (RaisingLocals(), {"message": "<log record not readable: RuntimeError>"}),
    "no record local": (fake_frame(), {"message": "<log record not readable: AttributeError>"}),
    "record is not a LogRecord": (fake_frame(record=42), {"message": "<log record not readable: AttributeError>"}),
    "plain record": (
        fake_frame(record=log_record()),
        {"logger": "odd", "level": "INFO", "level_number": 20, "message": "n=1", "logged_at": "/app/x.py:7"},
    ),
    "arguments that do not fit the format": (
        fake_frame(record=log_record(msg="%d apples", args=("many",))),
        {"message": "'%d apples' % ('many',)", "logger": "odd"},
    ),
    "getMessage raises": (
        fake_frame(record=BadMessage("odd", logging.INFO, "/app/x.py", 7, "n=%s", (1,), None)),
        {"message": "'n=%s' % (1,)"},
    ),
    "exception that cannot be printed": (
        fake_frame(record=log_record(exc_info=(Unprintable, Unprintable(), None))),
        {"exception": "Unprintable: <unprintable Unprintable>"},
    ),
    "exc_info True left unresolved": (fake_frame(record=log_record(exc_info=True)), {"message": "n=1"}),
}


@pytest.mark.parametrize("frame, expected", list(LOGGING_INPUTS.values()), ids=list(LOGGING_INPUTS))
def test_logging_process_never_raises(frame, expected):
    fields = mavu.plugins.LOGGING_PLUGIN["process"](frame, "call", None, {})
    assert isinstance(fields, dict)
    assert {k: fields.get(k) for k in expected} == expected


def report(when: str, outcome: str, xfail: bool = False) -> Any:
    r = types.SimpleNamespace(when=when, outcome=outcome)
    if xfail:
        r.wasxfail = "reason"
    return r


PASSED_SETUP = report("setup", "passed")
PASSED_TEARDOWN = report("teardown", "passed")

OUTCOMES = {
    "passed": ([PASSED_SETUP, report("call", "passed"), PASSED_TEARDOWN], "passed"),
    "failed": ([PASSED_SETUP, report("call", "failed"), PASSED_TEARDOWN], "failed"),
    "failed and teardown failed": ([PASSED_SETUP, report("call", "failed"), report("teardown", "failed")], "failed"),
    "setup error": ([report("setup", "failed"), PASSED_TEARDOWN], "error"),
    "teardown error": ([PASSED_SETUP, report("call", "passed"), report("teardown", "failed")], "error"),
    "skipped at setup": ([report("setup", "skipped"), PASSED_TEARDOWN], "skipped"),
    "skipped in the test": ([PASSED_SETUP, report("call", "skipped"), PASSED_TEARDOWN], "skipped"),
    "xfailed": ([PASSED_SETUP, report("call", "skipped", xfail=True), PASSED_TEARDOWN], "xfailed"),
    "xpassed": ([PASSED_SETUP, report("call", "passed", xfail=True), PASSED_TEARDOWN], "xpassed"),
    "protocol raised": (None, None),
    "no reports": ([], None),
    "reports of another kind": ([object(), 5], None),
}


@pytest.mark.parametrize("reports, outcome", list(OUTCOMES.values()), ids=list(OUTCOMES))
def test_pytest_outcome(reports, outcome, monkeypatch):
    monkeypatch.delattr(sys, "last_value", raising=False)  # what pytest keeps of a failed call
    fields = mavu.plugins.PYTEST_PLUGIN["process"](fake_frame(item=types.SimpleNamespace(nodeid="t.py::x")), "return", reports, {})
    failure = fields.pop("failure", None)
    assert fields == {"test_id": "t.py::x", "outcome": outcome}
    # A failed or erroring test says which phase failed; these reports
    # carry no more than that.
    if outcome == "failed":
        assert failure == {"when": "call", "exception_type": None, "message": None, "traceback": ""}
    elif outcome == "error":
        [phase] = [r.when for r in reports if r.outcome == "failed"]
        assert failure == {"when": phase, "exception_type": None, "message": None, "traceback": ""}
    else:
        assert failure is None


@pytest.mark.parametrize(
    "frame", [RaisingLocals(), fake_frame(), fake_frame(item=None), fake_frame(item=types.SimpleNamespace(nodeid=3))]
)
def test_pytest_process_without_a_usable_item(frame):
    assert mavu.plugins.PYTEST_PLUGIN["process"](frame, "call", None, {}) == {"test_id": None}


# ---------------------------------------------------------------------------
# A real pytest run with a profiler in one-trace-per-test mode.

CONFTEST = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, {tests_dir!r})
    from plugin_helpers import install_serializer
    install_serializer()
    from mavu import _mavu
    from mavu.profiler import Profiler

    def pytest_configure(config):
        profiler = Profiler(db_path={db_path!r}, one_trace_per_test=True, source="pytest")
        _mavu.register_profiler(profiler)

    def pytest_unconfigure(config):
        _mavu.register_noop_profiler()
    """
)

SAMPLE_TESTS = textwrap.dedent(
    """
    import pytest

    def double(x):
        return x * 2

    def test_passes():
        assert double(2) == 4

    def test_fails():
        assert double(2) == 5

    @pytest.mark.skip(reason="not today")
    def test_skipped():
        pass

    @pytest.fixture
    def broken():
        raise RuntimeError("fixture broke")

    def test_setup_error(broken):
        pass

    @pytest.mark.xfail
    def test_expected_failure():
        assert double(1) == 3
    """
)


def test_pytest_run_stores_one_trace_per_test(tmp_path):
    db_path = str(tmp_path / "traces.sqlite3")
    project = tmp_path / "project"
    project.mkdir()
    (project / "conftest.py").write_text(CONFTEST.format(tests_dir=TESTS_DIR, db_path=db_path))
    (project / "test_sample.py").write_text(SAMPLE_TESTS)
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            # An editable install of mavu, whose pytest plugin pytest wants
            # to rewrite, warns: not this test's business.
            "-W",
            "ignore::pytest.PytestAssertRewriteWarning",
            "--rootdir",
            str(project),
            "test_sample.py",
        ],
        cwd=str(project),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert "1 failed, 1 passed, 1 skipped, 1 xfailed, 1 error" in done.stdout, done.stdout + done.stderr

    expected = {
        "test_sample.py::test_passes": "passed",
        "test_sample.py::test_fails": "failed",
        "test_sample.py::test_skipped": "skipped",
        "test_sample.py::test_setup_error": "error",
        "test_sample.py::test_expected_failure": "xfailed",
    }
    infos = mavu.db.list_traces(db_path)
    assert len(infos) == len(expected) and len({i.trace_id for i in infos}) == len(expected)
    outcomes = {}
    for info in reversed(infos):
        [stored] = mavu.db.load_trace(db_path, info.trace_id)
        doc = decode_document(stored)
        assert doc["trace_id"] == info.trace_id and doc["meta"]["source"] == "pytest"
        records = doc["frames_of_interest"]
        start, end = records[0], records[-1]
        assert (start["type"], end["type"]) == ("start_test", "end_test")
        assert start["test_id"] == end["test_id"] and start["frame_id"] == end["frame_id"]
        outcomes[start["test_id"]] = end["outcome"]
        # The test's own frames, and no other test's.
        functions = {r["co_name"] for r in records if r["type"] == "frame"}
        test_name = start["test_id"].split("::")[1]
        assert {f for f in functions if f.startswith("test_")} <= {test_name}
        if test_name in ("test_passes", "test_fails"):
            assert {test_name, "double"} <= functions
    assert outcomes == expected
    assert list(outcomes) == list(expected)  # saved in the order they ran
