"""What reading a large trace costs: counting it (the ``mavu run`` summary
line and the listing), building its call model, printing its tree and
exporting it.

    python benchmarks/bench_reading.py                 # 100,000 calls of a two-argument function
    python benchmarks/bench_reading.py --calls 250000 --reps 3 --json out.json

A program is recorded in a temporary folder (two threads, log records, and
a plugin whose call and return records pair up), then each
step runs ``--reps`` times in this process; the table shows the best
process CPU time of each (CPU time, so that other work on the machine
counts less) and the memory the model holds (tracemalloc).
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import tracemalloc
from typing import Any, Callable, Dict, List, Tuple

PROGRAM = '''\
import logging
import sys
import threading

import mavu

log = logging.getLogger("bench")

QUERIES = {
    "name": "queries",
    "co_names": ["execute"],
    "path_fragment": "bench_program",
    "call_type": "query",
    "return_type": "query",
    "process": lambda frame, event, arg, context: {"sql": "SELECT 1"},
}


def leaf(a, b):
    return a + b


def execute(n):
    return n


def middle(n):
    total = 0
    for i in range(10):
        total += leaf(i, n)
    return total


def worker(count):
    for n in range(count):
        middle(n)
        if n % 100 == 0:
            execute(n)


def main(count):
    other = threading.Thread(target=worker, args=(count // 4,))
    other.start()
    worker(count)
    other.join()
    for n in range(50):
        log.warning("step %s", n)


with mavu.trace(plugins={"extra": [QUERIES]}, source="bench"):
    # Eleven calls per middle(), a quarter more in the other thread.
    main(int(sys.argv[1]) * 4 // 55)
'''


class _Null:
    encoding = "utf-8"

    def write(self, text: str) -> None:
        pass

    def isatty(self) -> bool:
        return False


def record(folder: str, calls: int) -> Tuple[str, str]:
    program = os.path.join(folder, "bench_program.py")
    with open(program, "w") as handle:
        handle.write(textwrap.dedent(PROGRAM))
    subprocess.run([sys.executable, program, str(calls)], cwd=folder, check=True, stderr=subprocess.DEVNULL)
    # mavu.trace() stores in the project's database: the folder's .mavu/.
    db_path = os.path.join(folder, ".mavu", "db.sqlite3")
    from mavu import db

    (row,) = db.list_traces(db_path)
    return db_path, row.trace_id


def best(step: Callable[[], Any], reps: int) -> Tuple[float, Any]:
    times = []
    result = None
    for _ in range(reps):
        gc.collect()
        started = time.process_time()
        result = step()
        times.append(time.process_time() - started)
    return min(times), result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100000, help="recorded calls (about)")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--json", metavar="FILE", help="also write the results here")
    options = parser.parse_args()

    from mavu import db, export
    from mavu.catalog import list_briefs
    from mavu.documents import trace_contents
    from mavu.model import build_model
    from mavu.terminal import Style, TreePrinter

    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "pyproject.toml"), "w") as handle:
            handle.write("[project]\nname = 'bench'\n")
        db_path, trace_id = record(folder, options.calls)
        documents = db.load_trace(db_path, trace_id)
        results: Dict[str, Any] = {"python": sys.version.split()[0], "document_bytes": sum(map(len, documents))}
        rows: List[Tuple[str, float]] = []

        seconds, contents = best(lambda: trace_contents(db.load_trace(db_path, trace_id)), options.reps)
        rows.append(("count (read back + TraceContents)", seconds))
        results.update(calls=contents.calls, plugin_events=contents.plugin_events, records=contents.records, threads=contents.thread_count)
        rows.append(("list (list_briefs)", best(lambda: list_briefs(db_path), options.reps)[0]))
        seconds, model = best(lambda: build_model(documents), options.reps)
        rows.append(("build the model", seconds))

        def show() -> None:
            printer = TreePrinter(_Null(), Style(False), max_depth=None, max_items=None, value_width=60, show_locals=False)
            printer.header(model, db_path)
            for track in model.threads:
                printer.thread(track)

        rows.append(("show --all (from a built model)", best(show, options.reps)[0]))
        for fmt in ("perfetto", "speedscope", "json"):
            rows.append(("export " + fmt, best(lambda: export.write(documents, fmt, _Null()), 1)[0]))
        del model
        gc.collect()
        tracemalloc.start()
        model = build_model(documents)
        held, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        results.update(model_held_mb=round(held / 1e6, 1), model_peak_mb=round(peak / 1e6, 1))

    print(
        "{calls} calls, {plugin_events} plugin events, {records} records in {threads} threads, "
        "{mb:.1f} MB of documents (Python {python})".format(mb=results["document_bytes"] / 1e6, **results)
    )
    for name, seconds in rows:
        print("  {:<36} {:8.3f} s".format(name, seconds))
        results[name] = round(seconds, 4)
    print("  {:<36} {:8.1f} MB held, {:.1f} MB at peak".format("model memory", results["model_held_mb"], results["model_peak_mb"]))
    if options.json:
        with open(options.json, "w") as handle:
            json.dump(results, handle, indent=2)


if __name__ == "__main__":
    main()
