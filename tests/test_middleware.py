"""Web middleware: real Django, Flask (WSGI) and Starlette (ASGI) requests
served through the frameworks' test clients, each stored as one trace and
read back from SQLite."""

from __future__ import annotations

import asyncio
import logging
import re
import sys
from typing import Any, Dict, List

import pytest

import mavu
import mavu.middleware
import mavu.writer
from mavu.config import ConfigError
from mavu.plugins import PluginConfigError
from samples.websites import django_site, flask_site, starlette_site
from samples.websites.traces import Stored, stored
from test_db import temporary_kept_folder  # noqa: F401 (fixture)


@pytest.fixture
def serializer_settings():
    """Django's middleware extends the serializer's deny list for the
    process; put the settings back afterwards."""
    from mavu import serialize

    before = serialize.get_config()
    yield
    serialize.reset_config()
    serialize.configure(**before)


@pytest.fixture
def db(store) -> str:
    """The database the middleware writes: a SQLite file, then a
    PostgreSQL database."""
    return store


def check_request_trace(trace: Stored, interface: str, method: str, path: str, status: int) -> None:
    """The stored row's metadata, and the records that open and close the
    trace, describe the request."""
    metadata = trace.info.metadata
    assert trace.info.source == "web"
    assert {k: metadata[k] for k in ("interface", "method", "path", "status")} == {
        "interface": interface,
        "method": method,
        "path": path,
        "status": status,
    }
    records = trace.document["frames_of_interest"]
    first, last = records[0], records[-1]
    assert (first["type"], first["subtype"], first["method"], first["path"]) == ("request", interface, method, path)
    assert (last["type"], last["subtype"], last["status"]) == ("response", interface, status)
    assert last["duration"] == metadata["duration"] > 0
    assert len(trace.of_type("request", "response")) == 2


# ---------------------------------------------------------------------------
# WSGI: Flask


@pytest.fixture
def flask_app(db):
    pytest.importorskip("flask", reason="Flask is not installed")
    app = flask_site.make_app()
    app.wsgi_app = mavu.middleware.MavuWSGIMiddleware(app.wsgi_app, db_path=db)
    return app


FLASK_REQUESTS = {
    "view": ("/hello/bob?page=2&token=abc", 200, ["hello", "double"], "page=2&token=<redacted>"),
    "view raises": ("/fail", 500, ["fail"], ""),
    "no such route": ("/nowhere", 404, [], ""),
}


@pytest.mark.parametrize("url, status, functions, query", list(FLASK_REQUESTS.values()), ids=list(FLASK_REQUESTS))
def test_flask_request_is_one_trace(flask_app, db, url, status, functions, query):
    response = flask_app.test_client().get(url)
    assert response.status_code == status

    [trace] = stored(db)
    path = url.split("?")[0]
    check_request_trace(trace, "wsgi", "GET", path, status)
    assert trace.records[0]["query"] == query
    assert trace.functions() == functions
    # Flask's own plugin records sit inside the middleware's.
    flask_records = trace.of_type("flask_request", "flask_response")
    assert [(r["type"], r["path"]) for r in flask_records] == [("flask_request", path), ("flask_response", path)]
    assert flask_records[1]["status"] == status
    if status == 200:
        assert response.json["trace"] == trace.info.trace_id


def test_streamed_flask_body_is_a_second_document(flask_app, db):
    response = flask_app.test_client().get("/stream")
    assert response.get_data() == b"0,2,4,"
    response.close()

    first, body = stored(db)
    assert first.info.trace_id == body.info.trace_id
    check_request_trace(first, "wsgi", "GET", "/stream", 200)
    assert first.functions() == ["stream"]
    # The generator ran while the test client read the body.
    assert [f for f in body.functions() if f == "double"] == ["double"] * 3
    assert set(body.functions()) == {"chunks", "double"}
    assert body.info.metadata["part"] == "body" and body.info.metadata["status"] == 200


def test_requests_in_a_row_are_separate_traces(flask_app, db):
    client = flask_app.test_client()
    names = ["ann", "bob", "cy"]
    ids = [client.get("/hello/" + name).json["trace"] for name in names]
    traces = stored(db)
    assert [t.info.trace_id for t in traces] == ids and len(set(ids)) == 3
    for name, trace in zip(names, traces):
        [hello_call] = [r for r in trace.records if r.get("co_name") == "hello" and r["event"] == "call"]
        assert hello_call["locals"]["name"] == name


# ---------------------------------------------------------------------------
# Django


@pytest.fixture
def django_db_path(db, serializer_settings):
    pytest.importorskip("django", reason="Django is not installed")
    django_site.configure()
    from django.test.utils import override_settings

    with override_settings(MAVU={"db_path": db}):
        yield db


def django_get(path: str) -> Any:
    from django.test import Client

    return Client(raise_request_exception=False).get(path)


def django_get_async(path: str) -> Any:
    from django.test import AsyncClient

    return asyncio.run(AsyncClient(raise_request_exception=False).get(path))


DJANGO_REQUESTS = {
    "sync view with a query": (
        django_get,
        "/count/?name=" + django_site.USERNAME,
        200,
        {"count_view", "double"},
    ),
    "sync view raises": (django_get, "/fail/", 500, {"failing_view"}),
    "async view": (django_get_async, "/async/", 200, {"async_view", "double"}),
}


@pytest.mark.parametrize("get, url, status, functions", list(DJANGO_REQUESTS.values()), ids=list(DJANGO_REQUESTS))
def test_django_request_is_one_trace(django_db_path, get, url, status, functions):
    before = sys.getprofile()
    response = get(url)
    assert response.status_code == status
    assert sys.getprofile() is before

    [trace] = stored(django_db_path)
    check_request_trace(trace, "django", "GET", url.split("?")[0], status)
    assert set(trace.functions()) == functions
    if url.startswith("/count/"):
        assert response.json() == {"found": 1, "doubled": 2, "trace": trace.info.trace_id}
        [query] = [r for r in trace.of_type("sql") if "auth_user" in r["sql"]]
        assert query["params"] == [django_site.USERNAME]


# ---------------------------------------------------------------------------
# ASGI: Starlette


@pytest.fixture
def starlette_client(db):
    pytest.importorskip("starlette", reason="Starlette is not installed")
    pytest.importorskip("httpx", reason="Starlette's TestClient needs httpx")
    from starlette.testclient import TestClient

    app = mavu.middleware.MavuASGIMiddleware(starlette_site.make_app(), db_path=db)
    with TestClient(app) as client:
        yield client


@pytest.mark.filterwarnings("ignore:Using .httpx. with .starlette.testclient. is deprecated")
def test_starlette_async_endpoint_is_one_trace(starlette_client, db):
    response = starlette_client.get("/compute/4?api_key=k")
    assert response.status_code == 200

    [trace] = stored(db)
    assert response.json() == {"result": 9, "trace": trace.info.trace_id}
    check_request_trace(trace, "asgi", "GET", "/compute/4", 200)
    assert trace.records[0]["query"] == "api_key=<redacted>"
    assert set(trace.functions()) == {"compute", "double", "add_one"}


@pytest.mark.filterwarnings("ignore:Using .httpx. with .starlette.testclient. is deprecated")
def test_starlette_endpoint_that_raises_is_stored_as_500(starlette_client, db):
    with pytest.raises(RuntimeError, match="endpoint broke"):
        starlette_client.get("/broken")
    [trace] = stored(db)
    check_request_trace(trace, "asgi", "GET", "/broken", 500)
    assert trace.functions() == ["broken"]


async def interleaving_app(scope: Dict[str, Any], receive: Any, send: Any) -> None:
    first = scope["path"] == "/first"
    # /first starts first and ends last: /second runs entirely inside it.
    await asyncio.sleep(0.05 if first else 0)
    starlette_site.double(1 if first else 2)
    await send({"type": "http.response.start", "status": 201 if first else 202, "headers": []})
    await send({"type": "http.response.body", "body": b""})


def test_interleaved_requests_in_one_event_loop(db):
    app = mavu.middleware.MavuASGIMiddleware(interleaving_app, db_path=db)
    sent: List[Dict[str, Any]] = []

    async def receive() -> Dict[str, Any]:
        return {"type": "http.request", "body": b""}

    async def send(message: Dict[str, Any]) -> None:
        sent.append(message)

    async def both() -> None:
        await asyncio.gather(
            app({"type": "http", "method": "GET", "path": "/first", "query_string": b""}, receive, send),
            app({"type": "http", "method": "POST", "path": "/second", "query_string": b""}, receive, send),
        )

    before = sys.getprofile()
    asyncio.run(both())
    assert sys.getprofile() is before
    assert len(sent) == 4

    second, first = stored(db)  # /second is stored first
    check_request_trace(first, "asgi", "GET", "/first", 201)
    check_request_trace(second, "asgi", "POST", "/second", 202)
    for trace, value in ((first, 1), (second, 2)):
        doubled = [r["locals"] for r in trace.records if r.get("co_name") == "double" and r["event"] == "call"]
        assert doubled == [{"value": value}]


# ---------------------------------------------------------------------------
# What the thread had before a request


def spying_profile(events: List[str]) -> Any:
    def profile(frame: Any, event: str, arg: Any) -> None:
        if event == "call":
            events.append(frame.f_code.co_name)

    return profile


def test_python_profile_function_is_put_back(flask_app, db):
    events: List[str] = []
    spy = spying_profile(events)
    client = flask_app.test_client()
    sys.setprofile(spy)
    try:
        client.get("/hello/ann")
        flask_site.double(1)
        after = sys.getprofile()
    finally:
        sys.setprofile(None)
    assert after is spy
    # The spy saw the call after the request, and nothing of the request.
    assert "double" in events and "hello" not in events
    [trace] = stored(db)
    assert trace.functions() == ["hello", "double"]


def test_open_recording_goes_on_after_the_request(flask_app, db, tmp_path):
    outer_db = str(tmp_path / "outer.sqlite3")
    client = flask_app.test_client()
    with mavu.trace(db_path=outer_db, threading=False):
        client.get("/hello/ann")
        flask_site.double(5)
    [outer] = stored(outer_db)
    calls = [r["locals"] for r in outer.records if r.get("co_name") == "double" and r["event"] == "call"]
    assert calls == [{"value": 5}]
    assert "hello" not in outer.functions()
    [request] = stored(db)
    assert request.functions() == ["hello", "double"]


# ---------------------------------------------------------------------------
# Failures and settings


def test_unusable_database_does_not_fail_the_request(tmp_path, caplog, temporary_kept_folder):
    pytest.importorskip("flask", reason="Flask is not installed")
    blocker = tmp_path / "a-file"
    blocker.write_text("not a folder")
    app = flask_site.make_app()
    app.wsgi_app = mavu.middleware.MavuWSGIMiddleware(app.wsgi_app, db_path=str(blocker / "traces.sqlite3"))
    before = sys.getprofile()
    with caplog.at_level(logging.WARNING, logger="mavu"):
        response = app.test_client().get("/hello/ann")
        mavu.writer.drain()  # the trace is stored, or not, by the background writer
    assert response.status_code == 200 and response.json["total"] == 6
    [warning] = [r.getMessage() for r in caplog.records if "could not store the trace of GET /hello/ann" in r.getMessage()]
    assert "the document is kept in " + temporary_kept_folder in warning
    assert sys.getprofile() is before


BAD_OPTIONS = {
    "threading": ({"threading": True}, ConfigError, "recorded in the thread that handles it"),
    "unknown option": ({"colour": "red"}, ConfigError, "unknown key 'colour'; known keys: buffer_mb,"),
    "option near miss": ({"db_pth": "t.db"}, ConfigError, "unknown key 'db_pth' (did you mean 'db_path'?)"),
    "db_path not a path": ({"db_path": 5}, ConfigError, "db_path"),
    "unknown plugin": ({"plugins": {"disabled": ["nope"]}}, PluginConfigError, "plugins.disabled[0] = 'nope' (str)"),
    "serializer near miss": (
        {"serializer": {"max_dept": 3}},
        ConfigError,
        "unknown key 'serializer.max_dept' (did you mean 'max_depth'?)",
    ),
}


@pytest.mark.parametrize("middleware", [mavu.middleware.MavuWSGIMiddleware, mavu.middleware.MavuASGIMiddleware])
@pytest.mark.parametrize("options, error, message", list(BAD_OPTIONS.values()), ids=list(BAD_OPTIONS))
def test_bad_options_fail_when_the_middleware_is_made(middleware, options, error, message):
    with pytest.raises(error, match=re.escape(message)):
        middleware(lambda *args: None, **options)


def test_request_records_can_be_switched_off(db):
    pytest.importorskip("flask", reason="Flask is not installed")
    app = flask_site.make_app()
    app.wsgi_app = mavu.middleware.MavuWSGIMiddleware(
        app.wsgi_app, db_path=db, plugins={"disabled": ["middleware", "flask"]}
    )
    app.test_client().get("/hello/ann")
    [trace] = stored(db)
    assert trace.plugin_records() == []
    assert trace.functions() == ["hello", "double"]
    assert trace.info.metadata["status"] == 200
