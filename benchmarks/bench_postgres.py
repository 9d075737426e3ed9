"""PostgreSQL as a trace store, against SQLite.

Needs a PostgreSQL server and an admin URL (a role that may create
databases), as ``.ci/postgres start DIR`` prints it, in MAVU_BENCH_POSTGRES
(or MAVU_TEST_POSTGRES). Each part uses a fresh database, dropped after.

* save: ``mavu.db.save_trace_in_sqlite`` of documents built by the native
  profiler (about 1 MB and 12 MB), MB/s of document bytes (MB = 10**6),
  into PostgreSQL over loopback and into a SQLite file, each already holding
  a trace; median of several rounds (best in brackets).
* workers: N ``pytest --mavu`` processes at once on a sample project of
  tests that do some work, each writing its own SQLite file, then all
  writing one PostgreSQL database, the two batches alternating for a few
  rounds; wall time of each batch, and the traces stored (none may be lost
  or doubled).
* serve: ``mavu serve``'s list of traces (``GET /api/traces``) on a
  PostgreSQL database holding 10,000 traces: first request (every brief
  counted) and a repeated one (the viewer's polling).

Run: python benchmarks/bench_postgres.py [--repeats N] [--workers N] [--traces N] [--json]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import urllib.request
import uuid
from typing import Any, Dict, List

import msgpack

from mavu import db

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_db import Recorder  # noqa: E402  (a document as the profiler builds it)

ADMIN = os.environ.get("MAVU_BENCH_POSTGRES") or os.environ.get("MAVU_TEST_POSTGRES")


def _admin() -> Any:
    import psycopg

    return psycopg.connect(ADMIN, autocommit=True)


class Database:
    """A fresh PostgreSQL database for one part."""

    def __enter__(self) -> str:
        self.name = "mavu_bench_" + uuid.uuid4().hex[:10]
        with _admin() as conn:
            conn.execute("CREATE DATABASE " + self.name)
        base, _, _ = ADMIN.rpartition("/")
        return base + "/" + self.name

    def __exit__(self, *exc: Any) -> None:
        for writer in list(getattr(db, "_writers", {}).values()):
            writer.close()
        with _admin() as conn:
            conn.execute("DROP DATABASE IF EXISTS {} WITH (FORCE)".format(self.name))


def median_best(rates: List[float]) -> str:
    return "{:7.1f} MB/s ({:7.1f})".format(statistics.median(rates), max(rates))


def bench_save(repeats: int, folder: str) -> List[Dict[str, float]]:
    recorder = Recorder(folder)
    results = []
    with Database() as url:
        sqlite_path = os.path.join(folder, "save.db")
        for size in (1_000_000, 12_000_000):
            recorder.fill(size)
            document = recorder.native.build_trace()
            for target in (url, sqlite_path):
                db.save_trace_in_sqlite(target, "trc_first", timeout=60, msgpack=document)
            rates: Dict[str, List[float]] = {"postgresql": [], "sqlite": []}
            for _ in range(repeats):
                for name, target in (("postgresql", url), ("sqlite", sqlite_path)):
                    start = time.perf_counter()
                    db.save_trace_in_sqlite(target, "trc_again", timeout=60, msgpack=document)
                    rates[name].append(len(document) / (time.perf_counter() - start) / 1e6)
            mb = len(document) / 1e6
            print("save {:6.2f} MB document: PostgreSQL {}   SQLite {}".format(
                mb, median_best(rates["postgresql"]), median_best(rates["sqlite"])))
            results.append({"document_mb": mb, "postgresql_mb_s": statistics.median(rates["postgresql"]),
                            "sqlite_mb_s": statistics.median(rates["sqlite"])})
    return results


SAMPLE_TESTS = '''
import json

def build(n):
    rows = [{"id": i, "name": "item-%d" % i, "tags": ["a", "b", str(i % 7)]} for i in range(n)]
    return json.loads(json.dumps(rows))

def total(rows):
    result = 0
    for row in rows:
        result += row["id"] * len(row["tags"])
    return result

@__import__("pytest").mark.parametrize("n", range(40))
def test_work(n):
    assert total(build(200 + n)) >= 0
'''


def _run_batch(project: str, databases: List[str]) -> float:
    start = time.perf_counter()
    processes = [
        subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--mavu", "--mavu-db",
                          target], cwd=project, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for target in databases
    ]
    for process in processes:
        output = process.communicate(timeout=1800)[0]
        if process.returncode != 0:
            raise SystemExit("a pytest worker failed:\n" + output.decode(errors="replace"))
    return time.perf_counter() - start


def bench_workers(workers: int, rounds: int, folder: str) -> Dict[str, Any]:
    project = os.path.join(folder, "project")
    os.makedirs(project)
    with open(os.path.join(project, "test_sample.py"), "w") as out:
        out.write(SAMPLE_TESTS)
    tests = 40
    sqlite_times, postgres_times, counts = [], [], []
    # The batches alternate, so that the load of the machine weighs on both.
    for round_index in range(rounds):
        files = [os.path.join(folder, "round-{}".format(round_index), "worker-{}".format(n), "traces.db")
                 for n in range(workers)]
        sqlite_times.append(_run_batch(project, files))
        stored_sqlite = sum(db.database_summary(path).trace_count for path in files)
        with Database() as url:
            postgres_times.append(_run_batch(project, [url] * workers))
            summary = db.database_summary(url)
            distinct = len({(row.trace_id, row.save_seq) for row in db.list_traces(url)})
        counts.append((stored_sqlite, summary.trace_count, summary.document_count, distinct))
        print("round {}: {} pytest --mavu workers x {} tests: own SQLite files {:.1f} s ({} traces), one "
              "PostgreSQL database {:.1f} s ({} traces, {} documents, {} distinct): {:.2f}x".format(
                  round_index + 1, workers, tests, sqlite_times[-1], stored_sqlite, postgres_times[-1],
                  summary.trace_count, summary.document_count, distinct, postgres_times[-1] / sqlite_times[-1]))
    ratio = statistics.median(postgres_times) / statistics.median(sqlite_times)
    print("workers: median SQLite {:.1f} s, PostgreSQL {:.1f} s: {:.2f}x".format(
        statistics.median(sqlite_times), statistics.median(postgres_times), ratio))
    return {"workers": workers, "tests_each": tests, "expected_traces": workers * tests,
            "sqlite_s": sqlite_times, "postgresql_s": postgres_times, "ratio_of_medians": ratio,
            "stored": counts}


def _fill(url: str, count: int) -> None:
    """``count`` traces of a test run, written straight into the table (a
    save each would take minutes): a small document each, the listing
    columns and metadata that pytest --mavu gives them."""
    import psycopg
    import zstandard

    compressor = zstandard.ZstdCompressor(level=1)
    db.database_summary(url)  # creates the tables
    now = time.time()
    with psycopg.connect(url) as conn:
        with conn.cursor() as cursor:
            with cursor.copy("COPY traces (trace_id, save_seq, saved_at, source, timestamp, byte_size, "
                             "frames_of_interest_count, frames_count, thread_count, version, commit_sha, "
                             "metadata, document, encoding, stored_size) FROM STDIN") as copy:
                for n in range(count):
                    trace_id = "trc_bench_{:06d}".format(n)
                    start = {"type": "plugin", "event": "start_test", "nodeid": "tests/test_x.py::test_{}".format(n),
                             "timestamp": now + n, "thread_native_id": 1}
                    call = {"type": "frame", "event": "call", "qualname": "test_{}".format(n), "path": "t.py:1",
                            "timestamp": now + n, "thread_native_id": 1, "locals": {}, "arg": None}
                    ret = dict(call, event="return", timestamp=now + n + 0.001)
                    document = msgpack.packb({
                        "frames": {1: [start, call, ret]}, "frames_of_interest": [], "main_thread_id": 1,
                        "meta": {"source": "pytest", "version": "bench"}, "timestamp": now + n, "trace_id": trace_id,
                    })
                    blob = compressor.compress(document)
                    metadata = json.dumps({"nodeid": "tests/test_x.py::test_{}".format(n), "outcome": "passed"})
                    copy.write_row((trace_id, 1, now + n, "pytest", now + n, len(document), 0, 3, 1, "bench", None,
                                    metadata, blob, "zstd", len(blob)))
        conn.commit()


def bench_serve(traces: int) -> Dict[str, float]:
    from mavu.web.server import make_server

    with Database() as url:
        _fill(url, traces)
        server = make_server(url, port=0)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            host, port = server.server_address[:2]
            timings = []
            for _ in range(3):
                start = time.perf_counter()
                with urllib.request.urlopen("http://{}:{}/api/traces".format(host, port)) as response:
                    listed = json.loads(response.read())
                timings.append(time.perf_counter() - start)
        finally:
            server.shutdown()
            server.server_close()
    print("serve: GET /api/traces on {} traces ({} listed): first {:.3f} s, then {:.3f} s".format(
        traces, len(listed["traces"]), timings[0], min(timings[1:])))
    return {"traces": traces, "listed": len(listed["traces"]), "first_s": timings[0], "again_s": min(timings[1:])}


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--workers", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3, help="alternating batches of the workers part")
    parser.add_argument("--traces", type=int, default=10_000)
    parser.add_argument("--parts", default="save,workers,serve")
    parser.add_argument("--json", action="store_true", help="also print the results as one JSON line")
    args = parser.parse_args(argv)
    if not ADMIN:
        raise SystemExit("set MAVU_BENCH_POSTGRES to an admin URL (see .ci/postgres)")
    results: Dict[str, Any] = {"python": "%d.%d.%d" % sys.version_info[:3]}
    parts = args.parts.split(",")
    with tempfile.TemporaryDirectory() as folder:
        if "save" in parts:
            results["save"] = bench_save(args.repeats, folder)
        if "workers" in parts:
            results["workers"] = bench_workers(args.workers, args.rounds, folder)
        if "serve" in parts:
            results["serve"] = bench_serve(args.traces)
    if args.json:
        print(json.dumps(results))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
