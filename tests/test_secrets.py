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
from samples.websites.traces import is_redacted, raw_database_bytes, stored, stored_documents_bytes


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
    # The same search, with the serializer told not to redact and to open
    # Django's objects too: the view's locals then give both away, so the
    # test above can fail.
    session_key = log_in_and_come_back(
        db, serializer={"redact": False, "open_library_objects": True, "max_object_depth": 8, "max_depth": 8}
    )
    raw = raw_database_bytes(db)
    assert django_site.PASSWORD.encode() in raw
    assert session_key.encode() in raw
    # The plugins still keep the cookie's value out of what they copy.
    queries = session_queries(stored(db))
    assert len(queries) >= 2 and all(REDACTED in q["params"] for q in queries)


# --- every carrier of a secret, in a plain program ----------------------------
#
# Each secret is a unique canary text. The program below keeps them in the
# places a real program does: locals, nested dicts, a closure's cell, object
# attributes (plain, dataclass, slots, named tuple), an argument, a return
# value, a log record and the headers, cookies and query of outbound HTTP.
# The trace is saved with redaction on; then every byte of every file in the
# database's folder must be free of every canary: while another connection
# keeps the write-ahead log alive, and again after it is gone.

import collections
import dataclasses
import http.client
import logging
import os
import socket
import stat
import sys
import uuid

import mavu
import mavu.db
from mavu import export

CARRIERS = [
    "local",
    "nested_dict",
    "nested_list_of_dicts",
    "header_authorization",
    "header_cookie",
    "argument",
    "attribute",
    "attribute_tuple",
    "dataclass_field",
    "slot",
    "namedtuple_field",
    "closure_cell",
    "log_mapping_arg",
    "http_header",
    "http_cookie",
    "http_query",
    "http_userinfo",
    "requests_header",
    "requests_cookie",
    "requests_query",
    # inside strings that hold no secret by their name
    "url_password",
    "query_string",
    "form_body",
    "returned_url",
    "exception_message",
    "log_message_token",
    "argv_option_value",
    "argv_next_argument",
    # what a function named on the deny list returns
    "return_value",
]

#: Carriers whose value sits under a redacted name in a frame's locals or an
#: object, or inside a string the serializer writes: found when redaction is
#: off.
FOUND_WITHOUT_REDACTION = [
    "local", "nested_dict", "attribute", "closure_cell", "argument", "slot", "url_password", "query_string",
    "form_body", "returned_url", "exception_message", "log_message_token", "argv_option_value",
    "argv_next_argument", "return_value",
]

#: The canaries of the running test, by carrier. A global, because globals
#: are not recorded: a local holding them all would give them away.
SECRETS: Dict[str, str] = {}

#: Not secret: must be stored, or the search proves nothing.
VISIBLE = "visible-" + uuid.uuid4().hex


class Account:
    def __init__(self, user, password, api_key):
        self.user = user
        self.password = password
        self.auth = ("alice", api_key)


@dataclasses.dataclass
class Credentials:
    username: str
    client_secret: str


class Slotted:
    __slots__ = ("name", "access_token")

    def __init__(self, name, access_token):
        self.name = name
        self.access_token = access_token


Token = collections.namedtuple("Token", ["kind", "token"])


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def issue_token():
    token = SECRETS.get("return_value", "")
    return token


def login_url():
    return "https://alice:%s@app.example/login" % SECRETS["returned_url"]


def strings_holding_secrets():
    dsn = "postgres://app:%s@db.example:5432/app" % SECRETS["url_password"]
    query = "username=alice&password=%s&next=/home" % SECRETS["query_string"]
    body = b"user=alice&token=" + SECRETS["form_body"].encode()
    try:
        raise ValueError("sign-in refused: password=%s" % SECRETS["exception_message"])
    except ValueError as error:
        failure = error
    logging.getLogger("canary.app").warning("retrying with token=%s", SECRETS["log_message_token"])
    return len(dsn) + len(query) + len(body) + len(login_url()) + len(str(failure))


def sign_in(username, password):
    account = Account(username, password, SECRETS["attribute_tuple"])
    account_credentials = Credentials(username, SECRETS["dataclass_field"])
    slotted = Slotted(VISIBLE, SECRETS["slot"])
    named = Token("bearer", SECRETS["namedtuple_field"])
    return account, account_credentials, slotted, named


def with_closure():
    session_id = SECRETS["closure_cell"]

    def inner():
        return len(session_id)

    return inner()


def nested():
    settings = {
        "name": VISIBLE,
        "db": {"host": "localhost", "password": SECRETS["nested_dict"]},
        "services": [{"name": "billing", "auth": {"token": SECRETS["nested_list_of_dicts"]}}],
    }
    headers = {
        "Authorization": "Bearer " + SECRETS["header_authorization"],
        "Cookie": "sessionid=" + SECRETS["header_cookie"],
    }
    return len(settings) + len(headers)


def outbound_http():
    port = closed_port()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
    try:
        connection.request(
            "GET",
            "http://alice:%s@127.0.0.1:%d/p?token=%s&page=1" % (SECRETS["http_userinfo"], port, SECRETS["http_query"]),
            headers={"Authorization": "Bearer " + SECRETS["http_header"], "Cookie": "a=" + SECRETS["http_cookie"]},
        )
    except OSError:
        pass
    finally:
        connection.close()
    try:
        import requests
    except ImportError:
        return
    try:
        requests.get(
            "http://127.0.0.1:%d/q?api_key=%s" % (port, SECRETS["requests_query"]),
            headers={"X-Api-Key": SECRETS["requests_header"]},
            cookies={"sessionid": SECRETS["requests_cookie"]},
            timeout=2,
        )
    except requests.RequestException:
        pass


def program():
    password = SECRETS["local"]
    sign_in("alice", SECRETS["argument"])
    Account("alice", SECRETS["attribute"], "x")
    with_closure()
    nested()
    strings_holding_secrets()
    api_token = issue_token()
    logging.getLogger("canary.app").warning(
        "sign-in of %(user)s with %(password)s", {"user": VISIBLE, "password": SECRETS["log_mapping_arg"]}
    )
    outbound_http()
    return len(password) + len(api_token)


def new_canaries() -> Dict[str, str]:
    SECRETS.clear()
    SECRETS.update({carrier: "CANARY-%s-%s" % (carrier, uuid.uuid4().hex) for carrier in CARRIERS})
    return dict(SECRETS)


def files_bytes(folder) -> dict:
    """Each file of ``folder`` as stored, and the documents of the database
    there uncompressed (the file holds them compressed)."""
    out = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as handle:
                out[name] = handle.read()
    database = os.path.join(folder, "traces.sqlite3")
    if os.path.exists(database):
        out["traces.sqlite3 documents"] = stored_documents_bytes(database)
    return out


def leaks(canary, files) -> list:
    return sorted(
        "%s in %s" % (carrier, name)
        for name, data in files.items()
        for carrier, secret in canary.items()
        if secret.encode() in data
    )


@pytest.fixture
def umask(request):
    previous = os.umask(request.param)
    yield request.param
    os.umask(previous)


def record_program(tmp_path, **options):
    db = tmp_path / "made" / "deeper" / "traces.sqlite3"
    with mavu.trace(db_path=str(db), threading=False, source="canary"):  # creates the database
        pass
    # A second connection keeps the write-ahead log and its index alive
    # while the canary trace is saved, so that both are searched too.
    import sqlite3

    holder = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    holder.execute("SELECT count(*) FROM sqlite_master").fetchone()
    # The document stores the command line too.
    argv = sys.argv
    sys.argv = [
        "app.py", "--password=" + SECRETS["argv_option_value"], "--token", SECRETS["argv_next_argument"], VISIBLE
    ]
    try:
        with mavu.trace(db_path=str(db), threading=False, source="canary", **options) as trace_id:
            program()
        while_open = files_bytes(db.parent)
    finally:
        sys.argv = argv
        holder.close()
    return db, trace_id, while_open


@pytest.mark.parametrize("umask", [0o000, 0o022], indirect=True, ids=["umask-000", "umask-022"])
@pytest.mark.parametrize("lightweight", [False, True], ids=["full", "lightweight"])
def test_no_canary_anywhere_in_the_database_files(tmp_path, umask, lightweight):
    canary = new_canaries()
    db, trace_id, while_open = record_program(tmp_path, lightweight_repr=lightweight)
    assert {"traces.sqlite3", "traces.sqlite3-wal", "traces.sqlite3-shm"} <= set(while_open)
    after_close = files_bytes(db.parent)

    export_file = tmp_path / "export.json"
    with open(str(export_file), "w") as out:
        export.write_json(mavu.db.load_trace(str(db), trace_id), out)
    exported = {"export.json": export_file.read_bytes()}

    assert leaks(canary, while_open) == []
    assert leaks(canary, after_close) == []
    assert leaks(canary, exported) == []
    # The trace is there: what is not secret was stored and exported.
    assert VISIBLE.encode() in b"".join(after_close.values())
    assert VISIBLE.encode() in exported["export.json"]
    # (A lightweight plugin record of more than ten keys arrives cut, as a
    # "truncated" value around the record.)
    records = [r.get("value", r) if r.get("$mavu") == "truncated" else r for t in stored(str(db)) for r in t.records]
    assert {"log", "outbound_request"} <= {r.get("type") for r in records}

    # Owner-only, whatever the umask: the folders mavu made, the database
    # and the files SQLite made beside it.
    for folder in (db.parent, db.parent.parent):
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700, folder
    for name in while_open:
        mode = stat.S_IMODE((db.parent / name).stat().st_mode) if (db.parent / name).exists() else 0o600
        assert mode & 0o077 == 0, (name, oct(mode))


def test_a_secret_returned_by_a_function_is_not_stored(tmp_path):
    # issue_token() returns its redacted local; the return event's value
    # has no name of its own, but the function's name is on the deny list.
    canary = new_canaries()
    SECRETS["return_value"] = canary["return_value"] = "CANARY-return_value-" + uuid.uuid4().hex
    db, _, while_open = record_program(tmp_path)
    assert leaks(canary, while_open) == []


def test_the_canary_search_finds_them_when_redaction_is_off(tmp_path):
    canary = new_canaries()
    db, _, while_open = record_program(tmp_path, serializer={"redact": False})
    found = {leak.split(" in ")[0] for leak in leaks(canary, while_open) + leaks(canary, files_bytes(db.parent))}
    assert set(FOUND_WITHOUT_REDACTION) <= found
    # The plugins keep credentials out whatever the serializer does.
    assert not found & {"http_header", "http_cookie", "requests_cookie"}
