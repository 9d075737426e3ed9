"""Save throughput of mavu.db.save_trace_in_sqlite.

Builds trace documents of about 1 MB and 50 MB from realistic frame records,
saves each several times into a fresh database in a temporary folder, and
prints MB/s (MB = 10**6 bytes) for the whole save call and for the document
scan alone.  Run: PYTHONPATH=python python benchmarks/bench_db.py
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time

import msgpack

from mavu import db


def frame_record(index: int, thread_id: int) -> dict:
    return {
        "path": "app/views/module_{}.py:{}".format(index % 37, index % 400),
        "co_name": "handler_{}".format(index % 91),
        "qualname": "Handler.handler_{}".format(index % 91),
        "event": "call" if index % 2 == 0 else "return",
        "frame_id": "frm_01HZX{:021d}".format(index),
        "arg": None if index % 2 == 0 else {"status": 200, "rows": list(range(index % 8))},
        "locals": {
            "self": "<Handler object at 0x7f{:010x}>".format(index),
            "request": {"path": "/items/{}".format(index), "query": "page=3&sort=name"},
            "count": index,
            "payload": "x" * (index % 120),
        },
        "thread": "MainThread",
        "thread_native_id": thread_id,
        "timestamp": 1700000000.0 + index * 1e-5,
        "type": "frame",
        "user_code_call_site": {"call_frame_id": "frm_01HZX{:021d}".format(index - 1), "line_number": index % 300},
    }


def make_document(target_bytes: int) -> bytes:
    sample = len(msgpack.packb(frame_record(1, 4242)))
    count = max(1, target_bytes // sample)
    main = [frame_record(i, 4242) for i in range(count * 3 // 4)]
    worker = [frame_record(i, 4343) for i in range(count - len(main))]
    return msgpack.packb(
        {
            "command_line_args": ["app.py", "--serve"],
            "current_commit_sha": "0" * 40,
            "frames": {4343: worker},
            "frames_of_interest": main,
            "main_thread_id": 4242,
            "meta": {"version": "0.1.0", "source": "bench", "use_frame_boundaries": True},
            "timestamp": 1700000000.0,
            "trace_id": "trc_bench",
        }
    )


def bench(size: int, repeats: int, folder: str) -> None:
    document = make_document(size)
    mb = len(document) / 1e6
    path = os.path.join(folder, "size_{}.db".format(size), "traces.db")
    save_times = []
    scan_times = []
    for round_index in range(repeats):
        start = time.perf_counter()
        db._scan_document(document)
        scan_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        db.save_trace_in_sqlite(path, "trc_bench_{}".format(round_index), timeout=60, msgpack=document)
        save_times.append(time.perf_counter() - start)
    best, median = min(save_times), statistics.median(save_times)
    print(
        "{:7.2f} MB document: save {:7.1f} MB/s median, {:7.1f} MB/s best "
        "({:.1f} ms median); scan alone {:7.1f} MB/s median".format(
            mb, mb / median, mb / best, median * 1000, mb / statistics.median(scan_times)
        )
    )


def main(argv: list) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--dir", default=None, help="folder for the databases (default: a temporary one)")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        for size in (1_000_000, 50_000_000):
            bench(size, args.repeats, folder)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
