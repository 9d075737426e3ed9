"""A PostgreSQL database shared by a team: recording into it, a server that
goes away, roles, copying traces between databases, and what happens
without psycopg. The storage API itself runs on both backends in
test_db.py."""

from __future__ import annotations

import logging
import os
import re
import socket
import subprocess
import sys
import textwrap
import threading
import uuid

import msgpack
import pytest

import stores
from mavu import db
from mavu.__main__ import main

needs_postgres = stores.needs_postgres
PASSWORD = "s3cret-Pw"
README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


def document(trace_id, size=0, seed=0):
    """A trace document; ``size`` bytes of incompressible filler make it big
    on the wire too."""
    filler = [os.urandom(size).hex()] if size else []
    return msgpack.packb(
        {
            "frames": {},
            "frames_of_interest": filler,
            "meta": {"source": "tests", "version": "0.1.0"},
            "timestamp": 1700000000.0 + seed,
            "trace_id": trace_id,
        }
    )


@pytest.fixture
def pg(tmp_path):
    with stores.fresh_postgres_database() as url:
        yield url


@pytest.fixture(autouse=True)
def kept_folder(monkeypatch, tmp_path):
    folder = str(tmp_path / "kept")
    monkeypatch.setattr(db, "_temporary_kept_folder", lambda: folder)
    return folder


def with_password(url, password=PASSWORD):
    """``url`` with a password (the test server trusts loopback, so any
    password is accepted: what matters is where it shows up)."""
    scheme, rest = url.split("://", 1)
    login, host = rest.rsplit("@", 1)
    return "{}://{}:{}@{}".format(scheme, login.split(":")[0], password, host)


# ---------------------------------------------------------------------------
# A server that goes away


class Proxy:
    """A TCP relay in front of the server that can cut every connection,
    as a server that stops or a network that fails does: after
    ``cut_after`` bytes from the client, or when ``cut()`` is called."""

    def __init__(self, target_port):
        self.target = ("127.0.0.1", target_port)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(50)
        self.port = self.listener.getsockname()[1]
        self.cut_after = None
        self.sent = 0
        self.sockets = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.target)
            with self.lock:
                self.sockets += [client, server]
            threading.Thread(target=self._pump, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, False), daemon=True).start()

    def _pump(self, source, sink, counted):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if counted:
                    with self.lock:
                        self.sent += len(data)
                        over = self.cut_after is not None and self.sent >= self.cut_after
                    if over:
                        self.cut()
                        return
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def cut(self):
        with self.lock:
            sockets, self.sockets = self.sockets, []
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
                s.close()
            except OSError:
                pass

    def close(self):
        self.listener.close()
        self.cut()


@pytest.fixture
def proxy(pg):
    port = int(re.search(r":(\d+)/", pg).group(1))
    relay = Proxy(port)
    yield relay, re.sub(r":\d+/", ":{}/".format(relay.port), pg)
    relay.close()


@needs_postgres
@pytest.mark.parametrize("how", ["whole", "parts"])
def test_server_going_away_mid_save_keeps_the_document(pg, proxy, kept_folder, how):
    relay, through = proxy
    db.save_trace_in_sqlite(through, "trc_first", timeout=5, msgpack=document("trc_first"))
    big = document("trc_big", size=3 << 20)
    relay.cut_after = relay.sent + (1 << 20)  # a third of the way through the document

    with pytest.raises(db.StorageError) as caught:
        if how == "whole":
            db.save_trace_in_sqlite(through, "trc_big", timeout=5, msgpack=big, metadata={"outcome": "failed"})
        else:
            facts = {"byte_size": len(big), "source": "tests"}
            db.save_trace_parts(through, "trc_big", [big[:5], big[5:]], facts, timeout=5,
                                metadata={"outcome": "failed"})

    error = caught.value
    assert error.kept_path is not None and error.kept_path.startswith(kept_folder)
    assert error.kept_path in str(error)
    with open(error.kept_path, "rb") as kept:
        assert kept.read() == big
    assert [i.trace_id for i in db.list_traces(pg)] == ["trc_first"]  # nothing half stored

    db.save_kept_trace(pg, error.kept_path)
    assert db.load_trace(pg, "trc_big") == [big]
    assert db.trace_info(pg, "trc_big")[0].metadata == {"outcome": "failed"}
    assert not os.path.exists(error.kept_path)


@needs_postgres
def test_saves_after_the_server_came_back_reconnect(pg, proxy):
    relay, through = proxy
    db.save_trace_in_sqlite(through, "trc_a", timeout=5, msgpack=document("trc_a"))
    relay.cut()  # the kept connection is dead now, as after a server restart
    db.save_trace_in_sqlite(through, "trc_b", timeout=5, msgpack=document("trc_b"))
    assert sorted(i.trace_id for i in db.list_traces(pg)) == ["trc_a", "trc_b"]


# ---------------------------------------------------------------------------
# Roles


def readme_roles_sql():
    text = open(README, encoding="utf-8").read()
    [block] = re.findall(r"```sql\n(.*?)```", text, re.S)
    return block


@pytest.fixture
def roles(pg):
    """The writer and reader roles exactly as the README creates them,
    under names of this test; yields their URLs."""
    import psycopg

    db.database_summary(pg)  # the owner creates the tables
    suffix = uuid.uuid4().hex[:8]
    names = {"mavu_writer": "mavu_writer_" + suffix, "mavu_reader": "mavu_reader_" + suffix}
    sql = readme_roles_sql()
    for old, new in names.items():
        sql = sql.replace(old, new)
    database = pg.rsplit("/", 1)[1]
    sql = sql.replace("ON DATABASE traces", "ON DATABASE " + database)
    with psycopg.connect(pg, autocommit=True) as conn:
        for statement in sql.split(";"):
            statement = "\n".join(line.split("--")[0] for line in statement.splitlines()).strip()
            if statement:
                conn.execute(statement)
    yield {role: stores.url_of(database, user=name) for role, name in names.items()}
    db._close_writers()
    with psycopg.connect(stores.ADMIN_URL, autocommit=True) as conn:
        conn.execute("DROP DATABASE IF EXISTS {} WITH (FORCE)".format(database))
        for name in names.values():
            conn.execute("DROP ROLE IF EXISTS " + name)


@needs_postgres
def test_writer_role_saves_but_cannot_delete_and_reader_only_reads(pg, roles, kept_folder):
    writer, reader = roles["mavu_writer"], roles["mavu_reader"]
    row = db.save_trace_in_sqlite(writer, "trc_ci", timeout=5, msgpack=document("trc_ci"), metadata={"n": 1})
    db.save_trace_in_sqlite(writer, "trc_ci", timeout=5, msgpack=document("trc_ci", seed=1))
    db.save_trace_in_sqlite(writer, "trc_later", timeout=5, msgpack=document("trc_later"))
    assert db.set_trace_metadata(writer, "trc_ci", status=200) == 2
    for refused in (lambda: db.delete_traces(writer, ["trc_ci"]), lambda: db.retain(writer, max_traces=0),
                    lambda: db.delete_traces(reader, ["trc_ci"]), lambda: db.prune(reader, keep=0)):
        with pytest.raises(db.StorageError, match="permission denied"):
            refused()

    assert db.load_trace_row(reader, row) == document("trc_ci")
    assert [(i.trace_id, i.save_seq) for i in db.list_traces(reader)] == [
        ("trc_later", 1), ("trc_ci", 2), ("trc_ci", 1)]
    with pytest.raises(db.StorageError, match="permission denied") as caught:
        db.save_trace_in_sqlite(reader, "trc_no", timeout=5, msgpack=document("trc_no"))
    assert caught.value.kept_path.startswith(kept_folder)
    assert db.database_summary(pg).document_count == 3


@needs_postgres
def test_a_role_that_cannot_create_the_tables_is_told_so(pg, roles):
    import psycopg

    with psycopg.connect(pg, autocommit=True) as conn:
        conn.execute("DROP TABLE traces, mavu_schema")
    with pytest.raises(db.StorageError, match="permission denied"):
        db.list_traces(roles["mavu_reader"])


@needs_postgres
def test_a_database_that_is_not_mavus_is_refused_untouched(pg):
    stores.execute(pg, "CREATE TABLE traces (x INTEGER)")
    with pytest.raises(db.NotATraceDatabaseError, match="another program"):
        db.list_traces(pg)
    with pytest.raises(db.NotATraceDatabaseError, match="another program"):
        db.save_trace_in_sqlite(pg, "trc_x", timeout=5, msgpack=document("trc_x"))
    assert stores.execute(pg, "SELECT to_regclass('mavu_schema') IS NULL, count(*) FROM traces") == [(True, 0)]


@needs_postgres
def test_the_url_decides_on_tls(pg):
    # The test server speaks no TLS: a URL that asks for it is refused by
    # libpq, where one that does not ask works.
    with pytest.raises(db.StorageError, match="SSL"):
        db.list_traces(pg + "?sslmode=require")
    assert db.list_traces(pg + "?sslmode=disable") == []


# ---------------------------------------------------------------------------
# Copying traces between databases


@pytest.fixture
def cli(capsys, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)

    def run(*args):
        status = main(list(args))
        out, err = capsys.readouterr()
        return status, out, err

    return run


@needs_postgres
def test_push_and_pull_keep_ids_and_copy_nothing_twice(pg, tmp_path, cli):
    local = str(tmp_path / "local.sqlite3")
    outcomes = {"trc_pass": "passed", "trc_fail1": "failed", "trc_fail2": "failed", "trc_run": None}
    for seed, (trace_id, outcome) in enumerate(outcomes.items()):
        db.save_trace_in_sqlite(local, trace_id, timeout=5, msgpack=document(trace_id, seed=seed),
                                metadata={"outcome": outcome} if outcome else None)
    db.save_trace_in_sqlite(local, "trc_fail1", timeout=5, msgpack=document("trc_fail1", seed=9))
    shared = with_password(pg)

    status, out, err = cli("traces", "push", "--db", local, "--to", shared, "--outcome", "failed")
    assert (status, err) == (0, "")
    assert "copied 3 documents of 2 traces" in out and PASSWORD not in out
    assert sorted((i.trace_id, i.save_seq) for i in db.list_traces(pg)) == [
        ("trc_fail1", 1), ("trc_fail1", 2), ("trc_fail2", 1)]
    assert db.load_trace(pg, "trc_fail1") == db.load_trace(local, "trc_fail1")
    assert db.trace_info(pg, "trc_fail2")[0].metadata == {"outcome": "failed"}
    assert db.trace_info(pg, "trc_fail2")[0].saved_at == db.trace_info(local, "trc_fail2")[0].saved_at

    status, out, _ = cli("traces", "push", "--db", local, "--to", shared)
    assert status == 0 and "copied 2 documents of 4 traces" in out  # only the two not there yet
    status, out, _ = cli("traces", "push", "--db", local, "--to", shared)
    assert status == 0 and "copied 0 documents" in out
    assert db.database_summary(pg).document_count == 5

    elsewhere = str(tmp_path / "elsewhere.sqlite3")
    for _ in range(2):
        status, out, err = cli("traces", "pull", "--from", shared, "--db", elsewhere, "trc_fail1", "trc_run")
        assert (status, err) == (0, "")
    assert "copied 0 documents of 2 traces" in out
    assert [(i.trace_id, i.save_seq) for i in db.list_traces(elsewhere)] == [
        ("trc_run", 1), ("trc_fail1", 2), ("trc_fail1", 1)]
    assert db.load_trace(elsewhere, "trc_fail1") == db.load_trace(local, "trc_fail1")


@needs_postgres
def test_pushes_racing_each_other_copy_each_document_once(pg, tmp_path):
    local = str(tmp_path / "local.sqlite3")
    for n in range(30):
        db.save_trace_in_sqlite(local, "trc_{}".format(n), timeout=5, msgpack=document("trc_{}".format(n)))
    ids = ["trc_{}".format(n) for n in range(30)]
    code = "import sys; from mavu import db; print(db.copy_traces(sys.argv[1], sys.argv[2], sys.argv[3:]))"
    racers = [subprocess.Popen([sys.executable, "-c", code, local, pg] + ids, stdout=subprocess.PIPE, text=True)
              for _ in range(6)]
    copied = [int(p.communicate(timeout=120)[0]) for p in racers]
    assert sum(copied) == 30
    assert sorted(i.trace_id for i in db.list_traces(pg)) == sorted(ids)


# ---------------------------------------------------------------------------
# Recording into a shared database


@needs_postgres
def test_pytest_mavu_records_into_postgresql_without_showing_the_password(pg, tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    (project / "test_sample.py").write_text(textwrap.dedent(
        """
        def double(x):
            return 2 * x

        def test_passes():
            assert double(2) == 4

        def test_fails():
            assert double(2) == 5
        """))
    shared = with_password(pg)
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--mavu", "--mavu-db", shared, "-q"],
        cwd=str(project), capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 1, result.stdout + result.stderr  # one test fails
    assert PASSWORD not in result.stdout + result.stderr
    assert "stored 2 traces" in result.stdout or "2 traces" in result.stdout, result.stdout
    rows = db.list_traces(pg)
    assert sorted(i.metadata["outcome"] for i in rows) == ["failed", "passed"]
    for row in rows:
        stored = db.load_trace_row(pg, row.row_id)
        assert PASSWORD.encode() not in stored
        assert b"double" in stored


# ---------------------------------------------------------------------------
# Passwords in messages, and psycopg missing


@pytest.mark.parametrize(
    "url",
    [
        "postgresql://ci:{}@db.example/traces".format(PASSWORD),
        "postgres://ci:{}@db.example:5433/traces?sslmode=require".format(PASSWORD),
        "postgresql://db.example/traces?user=ci&password={}&sslmode=require".format(PASSWORD),
    ],
)
def test_a_url_is_shown_without_its_password(url):
    shown = db.describe(url)
    assert PASSWORD not in shown and "db.example" in shown and "***" in shown
    assert PASSWORD not in str(db.StorageError(url, "cannot save"))


@pytest.mark.skipif(not stores.HAVE_PSYCOPG, reason="psycopg is not installed")
def test_unreachable_server_error_and_warning_hide_the_password(caplog, kept_folder):
    # Port 1 on loopback: nothing listens, the connection is refused at once.
    url = "postgresql://ci:{}@127.0.0.1:1/traces".format(PASSWORD)
    with caplog.at_level(logging.WARNING, logger="mavu"):
        with pytest.raises(db.StorageError, match="unreachable") as caught:
            db.save_trace_in_sqlite(url, "trc_x", timeout=2, msgpack=document("trc_x"))
    assert caught.value.kept_path.startswith(kept_folder)
    assert PASSWORD not in str(caught.value) and PASSWORD not in caplog.text
    assert "trc_x" in caplog.text


def test_without_psycopg_a_url_names_the_extra(tmp_path):
    script = textwrap.dedent(
        """
        import sys
        sys.modules["psycopg"] = None  # as if the extra were not installed
        from mavu.__main__ import main
        sys.exit(main(["traces", "list", "--db", "postgresql://ci@127.0.0.1:1/traces"]))
        """)
    result = subprocess.run([sys.executable, "-c", script], cwd=str(tmp_path), capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 2
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and "pip install 'mavu[postgres]'" in lines[0], result.stderr
