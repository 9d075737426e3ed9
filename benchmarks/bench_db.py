"""Trace build and save throughput.

Records a recursive workload with the native profiler until its buffers hold
about 1 MB and about 12 MB of records, then reports, MB = 10**6 bytes:

* build: ``build_trace()`` of those records, MB/s of record bytes (the
  document less the frame an empty build makes);
* save: ``mavu.db.save_trace_in_sqlite`` of the built document, MB/s of
  document bytes, into a new database (file created by the save) and into an
  existing one (earlier saves in it, by this process);
* scan: the document check that a save starts with, alone;
* small saves: a test's document (about 40 KB) saved again and again into one
  database, as ``pytest --mavu`` does after each test, in microseconds per save.

Each figure is the median of several rounds (best in brackets), on the wall
clock.  Run: PYTHONPATH=python python benchmarks/bench_db.py [--repeats N]
(or with the package installed).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
from typing import Dict, List

from mavu import _mavu, db
from mavu.profiler import Profiler


def work(n: int, label: str) -> int:
    # Locals of a few kinds, so records look like a program's, not like fib's.
    path = "/items/{}".format(n)
    query = {"page": n % 7, "sort": label}
    return n if n < 2 else work(n - 1, label) + work(n - 2, path)


class Recorder:
    """One registered profiler whose buffers are filled on demand."""

    def __init__(self, folder: str) -> None:
        self.profiler = Profiler(config={}, db_path=os.path.join(folder, "unused.db"), source="bench")
        _mavu.register_profiler(self.profiler)
        _mavu.register_noop_profiler()
        sys.setprofile(None)
        self.native = self.profiler.native_profiler
        self.empty_size = len(self.native.build_trace())
        self.record(15)  # calibrate: bytes per run of work(15)
        self.bytes_per_run = len(self.native.build_trace()) - self.empty_size

    def record(self, n: int, runs: int = 1) -> None:
        self.native.register_threading_profiler(None, "call", None)
        for _ in range(runs):
            work(n, "x")
        _mavu.register_noop_profiler()
        sys.setprofile(None)

    def fill(self, target_bytes: int) -> None:
        self.record(15, max(1, round(target_bytes / self.bytes_per_run)))


def median_best(rates: List[float]) -> str:
    return "{:8.1f} MB/s ({:8.1f})".format(statistics.median(rates), max(rates))


def close_kept_connection(path: str) -> None:
    """Closes the connection that saves keep open for ``path``, as the
    process's exit would.  Closing copies the database's log into its file:
    a cost of that database, timed by no save."""
    writer = getattr(db, "_writers", {}).pop(os.path.abspath(path), None)
    if writer is not None:
        writer.close()


def bench(recorder: Recorder, size: int, repeats: int, folder: str) -> Dict[str, object]:
    build_rates, new_rates, existing_rates, scan_rates = [], [], [], []
    document = b""
    existing = os.path.join(folder, "existing_{}.db".format(size))
    for round_index in range(repeats):
        document = b""  # freed before the next build, as after a real save
        recorder.fill(size)
        start = time.perf_counter()
        document = recorder.native.build_trace()
        elapsed = time.perf_counter() - start
        build_rates.append((len(document) - recorder.empty_size) / elapsed / 1e6)

        start = time.perf_counter()
        db._scan_document(document)
        scan_rates.append(len(document) / (time.perf_counter() - start) / 1e6)

        fresh = os.path.join(folder, "new_{}_{}".format(size, round_index), "traces.db")
        start = time.perf_counter()
        db.save_trace_in_sqlite(fresh, "trc_new", timeout=60, msgpack=document)
        new_rates.append(len(document) / (time.perf_counter() - start) / 1e6)
        close_kept_connection(fresh)

        if round_index == 0:  # the existing database gets one save first
            db.save_trace_in_sqlite(existing, "trc_first", timeout=60, msgpack=document)
        start = time.perf_counter()
        db.save_trace_in_sqlite(existing, "trc_existing", timeout=60, msgpack=document)
        existing_rates.append(len(document) / (time.perf_counter() - start) / 1e6)
    mb = len(document) / 1e6
    print("{:6.2f} MB trace: build {}  save new {}  save existing {}  scan {}".format(
        mb, median_best(build_rates), median_best(new_rates), median_best(existing_rates),
        median_best(scan_rates)))
    return {
        "document_mb": mb,
        "build_mb_s": statistics.median(build_rates),
        "save_new_mb_s": statistics.median(new_rates),
        "save_existing_mb_s": statistics.median(existing_rates),
        "scan_mb_s": statistics.median(scan_rates),
    }


def bench_small(recorder: Recorder, folder: str, saves: int = 2000) -> Dict[str, object]:
    recorder.record(8)  # 67 calls
    document = recorder.native.build_trace()
    path = os.path.join(folder, "small", "traces.db")
    facts = {"byte_size": len(document)}
    metadata = {"nodeid": "tests/test_x.py::test_y", "outcome": "passed"}
    db.save_trace_parts(path, "trc_warm", [document], facts, timeout=60)
    start = time.perf_counter()
    for index in range(saves):
        db.save_trace_parts(path, "trc_{}".format(index), [document], facts, timeout=60, metadata=metadata)
    per_save = (time.perf_counter() - start) / saves * 1e6
    close_kept_connection(path)
    print("{:6.3f} MB trace: small saves {:8.0f} us per save".format(len(document) / 1e6, per_save))
    return {"document_mb": len(document) / 1e6, "small_save_us": per_save}


def main(argv: list) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--dir", default=None, help="folder for the databases (default: a temporary one)")
    parser.add_argument("--json", action="store_true", help="also print the medians as one JSON line")
    args = parser.parse_args(argv)
    results = []
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        recorder = Recorder(folder)
        for size in (1_000_000, 12_000_000):
            results.append(bench(recorder, size, args.repeats, folder))
        results.append(bench_small(recorder, folder))
    if args.json:
        print(json.dumps({"python": "%d.%d.%d" % sys.version_info[:3], "sizes": results}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
