"""Secrets stay out of stored traces. A real Django project logs a user in
through the test client with mavu's middleware; then the raw bytes of the
trace database (and its write-ahead log) are searched for the password and
the session cookie's value."""

from __future__ import annotations

from typing import Any, Dict, List

import pytest

from mavu import serialize
from mavu.plugins import REDACTED
from samples.websites import django_site
from samples.websites.traces import is_redacted, raw_database_bytes, stored


@pytest.fixture
def db(tmp_path):
    pytest.importorskip("django", reason="Django is not installed")
    before = serialize.get_config()
    django_site.configure()
    yield str(tmp_path / "traces.sqlite3")
    serialize.reset_config()
    serialize.configure(**before)


def log_in_and_come_back(db: str, **options: Any) -> str:
    """Logs in, then makes a request with the session cookie; returns the
    cookie's value."""
    from django.test import Client
    from django.test.utils import override_settings

    with override_settings(MAVU=dict(options, db_path=db)):
        client = Client()
        response = client.post("/login/", {"username": django_site.USERNAME, "password": django_site.PASSWORD})
        assert response.status_code == 200 and response.content.startswith(b"welcome back")
        session_key = response.cookies["sessionid"].value
        again = client.get("/whoami/")
        assert (again.status_code, again.content) == (200, django_site.USERNAME.encode())
    return session_key


def session_queries(traces: List[Any]) -> List[Dict[str, Any]]:
    """Queries that find a session by its key: the cookie's value."""
    return [
        r
        for trace in traces
        for r in trace.records
        if r.get("type") == "sql" and '"django_session"."session_key" = %s' in r["sql"]
    ]


def test_password_and_session_cookie_are_nowhere_in_the_database(db):
    session_key = log_in_and_come_back(db)
    assert len(session_key) >= 32

    raw = raw_database_bytes(db)
    assert django_site.PASSWORD.encode() not in raw
    assert session_key.encode() not in raw
    # What is not secret is stored: the user name and the view's other locals.
    assert django_site.USERNAME.encode() in raw
    assert ("welcome back, " + django_site.USERNAME).encode() in raw

    traces = stored(db)
    login, come_back = traces
    [view_return] = [r for r in login.records if r.get("co_name") == "login_view" and r["event"] == "return"]
    view_locals = view_return["locals"]
    assert view_locals["username"] == django_site.USERNAME
    assert view_locals["greeting"] == "welcome back, " + django_site.USERNAME
    assert is_redacted(view_locals["password"])
    [whoami] = [r for r in come_back.records if r.get("co_name") == "whoami_view" and r["event"] == "return"]
    assert whoami["locals"]["name"] == django_site.USERNAME
    # The session table is queried by the cookie's value: never copied.
    queries = session_queries(traces)
    assert len(queries) >= 2 and all(REDACTED in q["params"] for q in queries)


def test_the_search_finds_them_when_redaction_is_off(db):
    # The same search, with the serializer told not to redact: the view's
    # locals then give both away, so the test above can fail.
    session_key = log_in_and_come_back(db, serializer={"redact": False})
    raw = raw_database_bytes(db)
    assert django_site.PASSWORD.encode() in raw
    assert session_key.encode() in raw
    # The plugins still keep the cookie's value out of what they copy.
    queries = session_queries(stored(db))
    assert len(queries) >= 2 and all(REDACTED in q["params"] for q in queries)
