"""The trace stores that storage tests run against: a SQLite file, and a
fresh PostgreSQL database when a server is configured.

``MAVU_TEST_POSTGRES`` names an admin URL (a role that may create roles and
databases), as ``.ci/postgres start`` prints it; without it the PostgreSQL
cases skip. Each test gets a database of its own, dropped afterwards.
"""

from __future__ import annotations

import contextlib
import os
import sqlite3
import uuid
from typing import Any, Iterator, List, Optional, Sequence

import pytest

ADMIN_URL = os.environ.get("MAVU_TEST_POSTGRES")
try:
    import psycopg  # noqa: F401
except ImportError:  # an environment without the extra mavu[postgres]
    HAVE_PSYCOPG = False
else:
    HAVE_PSYCOPG = True
needs_postgres = pytest.mark.skipif(
    not ADMIN_URL or not HAVE_PSYCOPG,
    reason="no PostgreSQL server (set MAVU_TEST_POSTGRES)" if not ADMIN_URL else "psycopg is not installed",
)
#: The parameters of a store fixture.
KINDS = ["sqlite", pytest.param("postgresql", marks=needs_postgres)]


def is_url(store: Any) -> bool:
    return str(store).startswith("postgresql://")


def _admin() -> Any:
    import psycopg

    return psycopg.connect(ADMIN_URL, autocommit=True)


def url_of(database: str, user: Optional[str] = None, password: Optional[str] = None) -> str:
    """The admin URL pointed at ``database``, as ``user`` when given."""
    import urllib.parse

    parts = urllib.parse.urlsplit(ADMIN_URL)
    host = parts.netloc.rpartition("@")[2]
    login = parts.netloc.rpartition("@")[0] if user is None else user + (":" + password if password else "")
    return urllib.parse.urlunsplit((parts.scheme, "{}@{}".format(login, host), "/" + database, parts.query, ""))


@contextlib.contextmanager
def fresh_postgres_database() -> Iterator[str]:
    """A new empty database; yields its admin URL."""
    from mavu import db

    name = "mavu_test_" + uuid.uuid4().hex[:12]
    with _admin() as conn:
        conn.execute("CREATE DATABASE " + name)
    try:
        yield url_of(name)
    finally:
        db._close_writers()  # this process's kept connections to it
        with _admin() as conn:
            conn.execute("DROP DATABASE IF EXISTS {} WITH (FORCE)".format(name))


@contextlib.contextmanager
def store_of(kind: str, tmp_path: Any) -> Iterator[str]:
    if kind == "sqlite":
        # Two missing folder levels: the first save has to create them.
        yield str(tmp_path / "state" / "mavu" / "traces.db")
    else:
        with fresh_postgres_database() as url:
            yield url


def execute(store: str, sql: str, params: Sequence[Any] = ()) -> List[Any]:
    """Run one statement (``?`` placeholders) on a store, outside mavu, and
    return its rows (none for a statement that returns none)."""
    if is_url(store):
        import psycopg

        with psycopg.connect(store, autocommit=True) as conn:
            cursor = conn.execute(sql.replace("?", "%s"), params)
            return cursor.fetchall() if cursor.description else []
    conn = sqlite3.connect(store)
    try:
        with conn:
            return conn.execute(sql, params).fetchall()
    finally:
        conn.close()
