"""The built-in framework plugins against the real libraries: Django,
Flask, SQLAlchemy, http.client, urllib3, requests, and unhandled exceptions.
Each test records real framework calls with the native profiler and reads
the plugin records from the trace document."""

from __future__ import annotations

import asyncio
import functools
import http.client
import http.server
import os
import subprocess
import sys
import threading
import types
import urllib.request
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import pytest

import mavu.plugins
from conftest import FakeProfiler
from mavu import _mavu, serialize
from samples.websites import django_site, flask_site
from samples.websites.traces import Stored, is_redacted, stored

REDACTED = mavu.plugins.REDACTED


@pytest.fixture
def recorded():
    """recorded(fn, config) runs ``fn`` under a profiler with the built-in
    plugins and returns the trace document, raw and decoded."""
    hook = threading.getprofile() if hasattr(threading, "getprofile") else getattr(threading, "_profile_hook", None)

    def run(fn: Callable[[], Any], config: Optional[Dict[str, Any]] = None) -> Tuple[bytes, Stored]:
        profiler = FakeProfiler(dict(config or {}))
        _mavu.register_profiler(profiler)
        try:
            fn()
        finally:
            _mavu.register_noop_profiler()
            sys.setprofile(None)
            threading.setprofile(hook)
        raw = profiler.native_profiler.build_trace()
        return raw, Stored(None, serialize.loads(raw))

    return run


def subset(record: Dict[str, Any], expected: Dict[str, Any]) -> Dict[str, Any]:
    return {key: record.get(key) for key in expected}


def hidden(value: Any) -> bool:
    return value == REDACTED or is_redacted(value)


def check_pair(call: Dict[str, Any], end: Dict[str, Any]) -> None:
    """A call record and its end: one frame id, a duration."""
    assert call["frame_id"] == end["frame_id"]
    assert isinstance(end["duration"], float) and end["duration"] >= 0


# ---------------------------------------------------------------------------
# Django


@pytest.fixture
def django_plain():
    """The Django project without mavu's middleware, so that the plugins
    record under the test's own profiler. Its settings are restored."""
    pytest.importorskip("django", reason="Django is not installed")
    before = serialize.get_config()
    django_site.configure()
    from django.test.utils import override_settings

    with override_settings(MIDDLEWARE=django_site.MIDDLEWARE[1:]):
        yield
    serialize.reset_config()
    serialize.configure(**before)


def django_count() -> None:
    from django.test import Client

    Client().get("/count/?name={}&token=t0ken".format(django_site.USERNAME))


def django_async() -> None:
    from django.test import AsyncClient

    asyncio.run(AsyncClient().get("/async/"))


def test_django_request_and_its_queries(django_plain, recorded):
    _, trace = recorded(django_count)
    [request, response] = trace.of_type("django_request", "django_response")
    check_pair(request, response)
    where = {"method": "GET", "path": "/count/", "query": "name={}&token={}".format(django_site.USERNAME, REDACTED)}
    assert subset(request, where) == where
    assert subset(response, {"status": 200, "route": "count/", "view": None}) == {
        "status": 200,
        "route": "count/",
        "view": "samples.websites.django_site.count_view",
    }

    [query] = [r for r in trace.of_type("sql") if "auth_user" in r["sql"]]
    [query_end] = [r for r in trace.of_type("sql_end") if r["frame_id"] == query["frame_id"]]
    check_pair(query, query_end)
    assert query["sql"].startswith("SELECT COUNT(*)") and query["sql"].endswith('"auth_user"."username" = %s')
    assert subset(query, {"subtype": "django", "params": [django_site.USERNAME], "database": "default", "vendor": "sqlite"}) == {
        "subtype": "django",
        "params": [django_site.USERNAME],
        "database": "default",
        "vendor": "sqlite",
    }
    assert query_end["sql"] == query["sql"]
    # The view itself is recorded between the request's records.
    assert trace.functions() == ["django_count", "count_view", "double"]


def test_django_async_request_is_recorded_once(django_plain, recorded):
    _, trace = recorded(django_async)
    [request, response] = trace.of_type("django_request", "django_response")
    check_pair(request, response)
    assert (request["path"], response["status"]) == ("/async/", 200)
    # The view's coroutine resumed after its await, in the same request.
    assert trace.functions().count("async_view") == 2


# ---------------------------------------------------------------------------
# Flask


@pytest.fixture
def flask_plain():
    pytest.importorskip("flask", reason="Flask is not installed")
    return flask_site.make_app()


FLASK_REQUESTS = {
    "view": ("/hello/ann?password=pw&page=3", 200, "/hello/<name>", "hello", None),
    "view raises": ("/fail", 500, "/fail", "fail", "KeyError: 'missing'"),
    "no such route": ("/nowhere", 404, None, None, None),
}


@pytest.mark.parametrize("url, status, route, endpoint, error", list(FLASK_REQUESTS.values()), ids=list(FLASK_REQUESTS))
def test_flask_request(flask_plain, recorded, url, status, route, endpoint, error):
    _, trace = recorded(lambda: flask_plain.test_client().get(url))
    [request, response] = trace.of_type("flask_request", "flask_response")
    check_pair(request, response)
    path, _, query = url.partition("?")
    assert subset(request, {"method": "GET", "path": path}) == {"method": "GET", "path": path}
    assert request["query"] == query.replace("pw", REDACTED)
    assert subset(response, {"status": status, "route": route, "endpoint": endpoint, "error": error}) == {
        "status": status,
        "route": route,
        "endpoint": endpoint,
        "error": error,
    }


# ---------------------------------------------------------------------------
# SQLAlchemy

FIRST_SECRET = "first-secret-value-1"
SECOND_SECRET = "second-secret-value-2"


def sqlalchemy_queries() -> None:
    from sqlalchemy import create_engine, text

    engine = create_engine("sqlite://")
    with engine.begin() as connection:
        connection.execute(text("CREATE TABLE users (name TEXT, password TEXT)"))
        connection.execute(
            text("INSERT INTO users (name, password) VALUES (:name, :password)"),
            [{"name": "ann", "password": FIRST_SECRET}, {"name": "bob", "password": SECOND_SECRET}],
        )
        connection.execute(text("SELECT name FROM users WHERE password = :password"), {"password": FIRST_SECRET})
    engine.dispose()


def test_sqlalchemy_statements(recorded):
    pytest.importorskip("sqlalchemy", reason="SQLAlchemy is not installed")
    raw, trace = recorded(sqlalchemy_queries)
    queries = [r for r in trace.of_type("sql") if r["subtype"] == "sqlalchemy"]
    ends = [r for r in trace.of_type("sql_end") if r["subtype"] == "sqlalchemy"]
    assert [q["sql"] for q in queries] == [
        "CREATE TABLE users (name TEXT, password TEXT)",
        "INSERT INTO users (name, password) VALUES (?, ?)",
        "SELECT name FROM users WHERE password = ?",
    ]
    for query, end in zip(queries, ends):
        check_pair(query, end)
    insert, select = queries[1], queries[2]
    # 2.x records the driver's parameters, positional for SQLite (the
    # statement names the columns); 1.x the caller's, by name.
    assert [positional(p) for p in insert["params"]] == [["ann", True], ["bob", True]]
    assert insert["param_sets"] == 2
    assert positional(select["params"]) == [True]
    assert FIRST_SECRET.encode() not in raw and SECOND_SECRET.encode() not in raw


def positional(params: Any) -> List[Any]:
    """Parameters in column order, a hidden value as True."""
    values = [params[k] for k in ("name", "password") if k in params] if isinstance(params, dict) else params
    return [True if hidden(value) else value for value in values]


# ---------------------------------------------------------------------------
# Outbound HTTP, against a server on the loopback interface

AUTHORIZATION = "Bearer outbound-bearer-token-77"
COOKIE = "sessionid=outbound-cookie-value-88"


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self) -> None:
        status = 201 if self.path.startswith("/created") else 404
        self.send_response(status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args: Any) -> None:
        pass


@pytest.fixture(scope="module")
def http_server() -> Iterator[str]:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    worker = threading.Thread(target=server.serve_forever, daemon=True)
    worker.start()
    yield "http://127.0.0.1:{}".format(server.server_address[1])
    server.shutdown()
    server.server_close()
    worker.join(timeout=10)


def call_http_client(base: str) -> int:
    host, port = base[len("http://") :].split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=10)
    connection.request(
        "GET", "/created?page=1&token=abc", headers={"Authorization": AUTHORIZATION, "Cookie": COOKIE, "Accept": "*/*"}
    )
    status = connection.getresponse().status
    connection.close()
    return status


def call_urllib_request(base: str) -> int:
    headers = {"Authorization": AUTHORIZATION, "Cookie": COOKIE, "Accept": "*/*"}
    with urllib.request.urlopen(urllib.request.Request(base + "/created?page=1&token=abc", headers=headers)) as reply:
        return reply.status


def call_urllib3(base: str) -> int:
    import urllib3

    return urllib3.PoolManager().request(
        "GET", base + "/created?page=1&token=abc", headers={"Authorization": AUTHORIZATION, "Cookie": COOKIE, "Accept": "*/*"}
    ).status


def call_requests(base: str) -> int:
    import requests

    return requests.get(
        base + "/created?page=1&token=abc",
        headers={"Authorization": AUTHORIZATION, "Accept": "*/*"},
        cookies={"sessionid": COOKIE.split("=")[1]},
        timeout=10,
    ).status_code


OUTBOUND = {
    "http.client": (call_http_client, "http.client", None),
    "urllib.request over http.client": (call_urllib_request, "http.client", None),
    "urllib3": (call_urllib3, "urllib3", "urllib3"),
    "requests": (call_requests, "requests", "requests"),
}


@pytest.mark.parametrize("redact", [True, False], ids=["redaction on", "redaction off"])
@pytest.mark.parametrize("client, subtype, library", list(OUTBOUND.values()), ids=list(OUTBOUND))
def test_outbound_http(recorded, http_server, client, subtype, library, redact):
    if library is not None:
        pytest.importorskip(library, reason="{} is not installed".format(library))
    before = serialize.get_config()
    serialize.configure(redact=redact)
    # The helpers hold URLs and headers in their locals; leaving their own
    # frames out keeps the checks to what the plugins copied.
    config = {"filters": {"ignore_frames": [os.path.basename(__file__)]}}
    try:
        raw, trace = recorded(functools.partial(client, http_server), config)
    finally:
        serialize.reset_config()
        serialize.configure(**before)

    outbound = trace.of_type("outbound_request", "outbound_response")
    # Recorded once, by the highest layer: no records of the layers below.
    assert [(r["type"], r["subtype"]) for r in outbound] == [("outbound_request", subtype), ("outbound_response", subtype)]
    request, response = outbound
    # The query follows the serializer's settings, the headers never do.
    url = http_server + "/created?page=1&token=" + (REDACTED if redact else "abc")
    assert (request["method"], request["url"]) == ("GET", url)
    headers = {name.lower(): value for name, value in request["headers"].items()}
    # The plugin's text, or the serializer's marker over it when redaction is on.
    assert [hidden(headers["authorization"]), hidden(headers["cookie"]), headers["accept"]] == [True, True, "*/*"]
    assert (response["status"], response["method"], response["url"]) == (201, "GET", url)
    assert response["duration"] >= 0
    for secret in (AUTHORIZATION, COOKIE.split("=")[1]):
        assert secret.encode() not in raw
    assert (b"token=abc" in raw) is not redact


# ---------------------------------------------------------------------------
# Unhandled exceptions


def crash_in_a_thread() -> None:
    def crash() -> None:
        raise ValueError("thread broke at step {}".format(3))

    worker = threading.Thread(target=crash, name="worker-7")
    worker.start()
    worker.join()


def test_unhandled_exception_in_a_thread(recorded, monkeypatch):
    handled: List[Any] = []
    monkeypatch.setattr(threading, "excepthook", lambda args: handled.append(args.exc_type))
    _, trace = recorded(crash_in_a_thread, {"threading": True})
    [record] = trace.of_type("unhandled_exception")
    assert subset(record, {"subtype": "thread", "exception_type": "ValueError", "message": None, "thread_name": None}) == {
        "subtype": "thread",
        "exception_type": "ValueError",
        "message": "thread broke at step 3",
        "thread_name": "worker-7",
    }
    assert record["traceback"].startswith("Traceback (most recent call last):")
    assert 'raise ValueError("thread broke at step {}".format(3))' in record["traceback"]
    assert handled == [ValueError]  # the hook still ran


PROGRAM = '''
class PaymentError(Exception):
    pass


def charge(amount):
    raise PaymentError("card declined for {}".format(amount))


charge(12)
'''


def test_unhandled_exception_of_a_program(tmp_path):
    script = tmp_path / "shop.py"
    script.write_text(PROGRAM)
    db = str(tmp_path / "traces.sqlite3")
    done = subprocess.run(
        [sys.executable, "-m", "mavu", "run", "--db", db, str(script)],
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 1 and "PaymentError: card declined for 12" in done.stderr, done.stderr
    [trace] = stored(db)
    [record] = trace.of_type("unhandled_exception")
    assert (record["subtype"], record["exception_type"], record["message"]) == (
        "program",
        "__main__.PaymentError",
        "card declined for 12",
    )
    lines = record["traceback"].splitlines()
    assert lines[-1] == "PaymentError: card declined for 12"
    # From the program's first line, without mavu's own frames.
    assert lines[1] == '  File "{}", line 10, in <module>'.format(script)
    # The next frame line (3.11+ may put a line of carets in between).
    frame_lines = [line for line in lines if line.startswith("  File ")]
    assert "in charge" in frame_lines[1]


# ---------------------------------------------------------------------------
# Each plugin can be switched off by name


def is_sql(subtype: str) -> Callable[[Dict[str, Any]], bool]:
    return lambda r: r.get("type") in ("sql", "sql_end") and r.get("subtype") == subtype


def is_outbound(subtype: str) -> Callable[[Dict[str, Any]], bool]:
    return lambda r: r.get("type", "").startswith("outbound_") and r.get("subtype") == subtype


SWITCHES = {
    "django": ("django_plain", lambda _: django_count, lambda r: r.get("type", "").startswith("django_")),
    "django_sql": ("django_plain", lambda _: django_count, is_sql("django")),
    "flask": ("flask_plain", lambda app: lambda: app.test_client().get("/hello/x"), lambda r: "flask" in r["type"]),
    "sqlalchemy": (None, lambda _: sqlalchemy_queries, is_sql("sqlalchemy")),
    "http_client": ("http_server", lambda base: functools.partial(call_http_client, base), is_outbound("http.client")),
    "urllib3": ("http_server", lambda base: functools.partial(call_urllib3, base), is_outbound("urllib3")),
    "requests": ("http_server", lambda base: functools.partial(call_requests, base), is_outbound("requests")),
    "exceptions": (None, lambda _: crash_in_a_thread, lambda r: r["type"] == "unhandled_exception"),
}
LIBRARIES = {"sqlalchemy": "sqlalchemy", "urllib3": "urllib3", "requests": "requests"}


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.parametrize("name", list(SWITCHES))
def test_plugin_can_be_disabled(request, recorded, monkeypatch, name):
    if name in LIBRARIES:
        pytest.importorskip(LIBRARIES[name], reason="{} is not installed".format(LIBRARIES[name]))
    fixture, make, belongs = SWITCHES[name]
    scenario = make(request.getfixturevalue(fixture) if fixture else None)
    monkeypatch.setattr(threading, "excepthook", lambda args: None)
    config: Dict[str, Any] = {"threading": True}
    _, on = recorded(scenario, config)
    _, off = recorded(scenario, dict(config, plugins={"disabled": [name]}))
    assert any(belongs(r) for r in on.plugin_records())
    assert not any(belongs(r) for r in off.plugin_records())
    # Only that one: what the others recorded is still there.
    others = [r["type"] for r in on.plugin_records() if not belongs(r)]
    assert [r["type"] for r in off.plugin_records()] == others


# ---------------------------------------------------------------------------
# The plugins' callables on whatever a framework or a monkeypatch hands them


class Hostile:
    """Every attribute read and every call raises."""

    def __getattr__(self, name: str) -> Any:
        raise RuntimeError("no " + name)

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        raise RuntimeError("not callable")


class HostileMapping(dict):
    def get(self, *args: Any) -> Any:
        raise RuntimeError("no get")

    def items(self) -> Any:
        raise RuntimeError("no items")


class RaisingLocals:
    f_back = None
    f_lineno = 1

    @property
    def f_locals(self) -> Any:
        raise RuntimeError("frame is gone")


NAMES = ("request", "environ", "self", "sql", "params", "param_list", "headers", "url", "method", "context",
         "statement", "parameters", "error", "thread", "record", "interface", "item", "query", "response", "ctx",
         "path", "status", "duration")
ODD_LOCALS = {
    "nothing": {},
    "wrong types": dict(zip(NAMES, [42, "x", None, 5, object(), 7, [1, 2, 3], b"\xff\xfe", None, 3, None, "?", 1,
                                    None, None, None, None, object(), 0.5, [], -1, "200", "long"])),
    "hostile objects": {name: (HostileMapping(a=1) if name in ("environ", "headers", "params") else Hostile())
                        for name in NAMES},
}


def odd_frame(co_name: str, local_vars: Any) -> Any:
    if local_vars is None:
        frame = RaisingLocals()
    else:
        frame = types.SimpleNamespace(f_locals=local_vars, f_back=None, f_lineno=1)
    frame.f_code = types.SimpleNamespace(co_name=co_name, co_filename="odd.py", co_firstlineno=1)
    return frame


CALLABLES = [
    pytest.param(definition, co_name, id="{}:{}".format(definition["name"], co_name))
    for definition in mavu.plugins.BUILTIN_PLUGINS
    for co_name in definition["co_names"]
]


@pytest.mark.parametrize("arg", [None, Hostile(), 200], ids=["arg None", "hostile arg", "arg 200"])
@pytest.mark.parametrize("local_vars", [None] + list(ODD_LOCALS.values()), ids=["f_locals raises"] + list(ODD_LOCALS))
@pytest.mark.parametrize("definition, co_name", CALLABLES)
def test_callables_never_raise(definition, co_name, local_vars, arg):
    frame = odd_frame(co_name, local_vars)
    context: Dict[str, Any] = {}
    for event in ("call", "return"):
        if definition.get("call") is not None:
            assert isinstance(definition["call"](frame, event, arg, context), bool)
        if definition.get("process") is not None:
            fields = definition["process"](frame, event, arg, context)
            assert isinstance(fields, dict) and all(isinstance(key, str) for key in fields)
