"""What the web viewer costs on large traces: a 200,000-call and a
2,000,000-call trace recorded with ``mavu run`` (benchmarks/viewer_program.py),
each view opened through the API of a ``mavu serve`` process, the same in a
page (headless Chromium), and the server's memory before and after the
trace is evicted.

    python benchmarks/bench_viewer.py                      # both traces, API and page
    python benchmarks/bench_viewer.py --calls 200000 --no-page
    python benchmarks/bench_viewer.py --baseline /tmp/old  # also an older viewer, API only

``--baseline FOLDER`` names a folder holding an older ``mavu`` package (for
example ``git archive main python/mavu | tar -x -C FOLDER --strip-components=1``):
it is run with this interpreter's compiled modules, on a copy of the
database made before the new viewer touched it, through the requests both
viewers answer (the trace list, opening a trace, its timeline, a page of
the tree, a call's details).

Times are wall-clock seconds of one request, and the server process's CPU
seconds for it (from /proc; the machine may be busy with other work). The
first opening of a trace makes its index; "open again" is a new server
process opening it with the index kept. Memory is the server's resident
size (VmRSS). Eviction: the server keeps three traces open, so opening
three small ones evicts the large one.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
from typing import Any, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.join(HERE, "viewer_program.py")
SMALL = "def f(n):\n    return n + 1\n\nfor n in range(10):\n    f(n)\n"


def environment(python_path: Optional[str]) -> Dict[str, str]:
    env = dict(os.environ)
    if python_path:
        env["PYTHONPATH"] = python_path
    return env


def record(folder: str, db_path: str, calls: int, python_path: Optional[str] = None) -> str:
    """Record viewer_program.py with about ``calls`` calls; its trace id.
    ``python_path``: where the mavu that records is (an older one writes a
    database that both can read)."""
    started = time.monotonic()
    done = subprocess.run(
        [sys.executable, "-m", "mavu", "run", "--db", db_path, "--config", "max_trace_mb=0", PROGRAM, str(calls)],
        cwd=folder,
        capture_output=True,
        text=True,
        check=True,
        env=environment(python_path),
    )
    line = [text for text in done.stderr.splitlines() if text.startswith("mavu: trace ")][-1]
    print("  recorded {:,} calls in {:.1f} s: {}".format(calls, time.monotonic() - started, line[len("mavu: ") :]))
    return line.split()[2]


def record_small(folder: str, db_path: str, count: int, python_path: Optional[str] = None) -> List[str]:
    script = os.path.join(folder, "small.py")
    with open(script, "w") as handle:
        handle.write(SMALL)
    ids = []
    for _ in range(count):
        done = subprocess.run(
            [sys.executable, "-m", "mavu", "run", "--db", db_path, script], cwd=folder, capture_output=True, text=True, check=True, env=environment(python_path)
        )
        ids.append([text for text in done.stderr.splitlines() if text.startswith("mavu: trace ")][-1].split()[2])
    return ids


class Server:
    """A ``mavu serve`` process and what it costs."""

    def __init__(self, db_path: str, python_path: Optional[str] = None) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-m", "mavu", "serve", "--port", "0", "--db", db_path],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            env=environment(python_path),
        )
        line = self.process.stdout.readline()  # type: ignore[union-attr]
        self.url = line.split(" at ")[1].split()[0]

    def rss_mb(self) -> float:
        with open("/proc/{}/status".format(self.process.pid)) as handle:
            return int(handle.read().split("VmRSS:")[1].split()[0]) / 1024

    def cpu(self) -> float:
        with open("/proc/{}/stat".format(self.process.pid)) as handle:
            fields = handle.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def get(self, path: str) -> Tuple[float, float, Any]:
        """(wall seconds, server CPU seconds, JSON body) of one request."""
        cpu = self.cpu()
        started = time.perf_counter()
        with urllib.request.urlopen(self.url + path.lstrip("/"), timeout=600) as response:
            body = json.loads(response.read())
        return time.perf_counter() - started, self.cpu() - cpu, body

    def stop(self) -> None:
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def drop_indexes(db_path: str) -> None:
    conn = sqlite3.connect(db_path)
    try:
        if conn.execute("SELECT count(*) FROM sqlite_master WHERE name = 'trace_index'").fetchone()[0]:
            conn.execute("DELETE FROM trace_index")
            conn.commit()
    finally:
        conn.close()


def timed(rows: List[Tuple[str, float, float, str]], name: str, server: Server, path: str, note: Any = None) -> Any:
    wall, cpu, body = server.get(path)
    rows.append((name, wall, cpu, note(body) if callable(note) else ""))
    return body


def analyses(rows: List[Tuple[str, float, float, str]], server: Server, base: str) -> None:
    """The Functions table, one function's calls and the flame graph."""
    table = timed(rows, "functions table (all threads)", server, base + "/stats", lambda body: "{:,} functions".format(len(body["functions"])))
    mid = [row for row in table["functions"] if row["function"] == "mid"][0]
    timed(
        rows,
        "one function's calls (mid)",
        server,
        "{}/stats/calls?function=mid&file={}".format(base, urllib.parse.quote(mid["file"])),
        lambda body: "{:,} calls".format(body["function"]["calls"]),
    )
    timed(rows, "flame graph (2,000 px)", server, base + "/flame?width=2000", lambda body: "{:,} blocks".format(body["count"]))


def api_run(db_path: str, trace_id: str, small: List[str]) -> Dict[str, Any]:
    """Every view of ``trace_id`` through the API of a fresh server."""
    rows: List[Tuple[str, float, float, str]] = []
    drop_indexes(db_path)
    server = Server(db_path)
    try:
        rss = {"started": server.rss_mb()}
        base = "/api/trace/" + trace_id
        head = timed(rows, "open (makes the index)", server, base)
        rss["opened"] = server.rss_mb()
        duration = head["duration"]
        main = head["threads"][0]
        timed(rows, "list", server, "/api/traces")
        for thread in head["threads"]:
            timed(
                rows,
                "timeline overview, thread {} (4,000 px)".format(thread["name"]),
                server,
                "{}/timeline?thread={}&start=0&end={}&width=4000".format(base, thread["key"], duration),
                lambda body: "{:,} entries for {:,} calls".format(sum(len(level["id"]) for level in body["levels"]), sum(sum(level["n"]) for level in body["levels"])),
            )
        timed(rows, "timeline zoomed to 1/1000 (3,600 px)", server, "{}/timeline?thread={}&start={}&end={}&width=3600".format(base, main["key"], duration * 0.6, duration * 0.601))
        timed(rows, "tree: a thread's first rows", server, "{}/items?thread={}&limit=100".format(base, main["key"]))
        deep = timed(rows, "search by name (deep)", server, "{}/search?q=deep&limit=500".format(base), lambda body: "{} named".format(body["named"]))
        deepest = [hit["id"] for hit in deep["hits"] if hit["match"] == "name"][-1]
        many = timed(rows, "search by name (many)", server, "{}/search?q=many".format(base))
        many_id = [hit["id"] for hit in many["hits"] if hit["name"] == "many"][0]
        run = timed(rows, "tree: many's rows (one run of 100,000)", server, "{}/items?node={}".format(base, many_id))["items"][0]
        timed(rows, "tree: rows 90,000-90,099 of the run", server, "{}/items?node={}&run=0&offset=90000&limit=100".format(base, many_id))
        timed(rows, "reveal the 90,000th sibling", server, "{}/path/{}".format(base, run["first"] + 90000))
        timed(rows, "reveal a call 300 deep", server, "{}/path/{}".format(base, deepest), lambda body: "{} steps".format(len(body["steps"])))
        timed(rows, "call details", server, "{}/node/{}".format(base, deepest))
        timed(rows, "search values (1 s budget)", server, "{}/search?q=item%207".format(base), lambda body: "{:,} calls searched".format(body["searched"]))
        timed(rows, "SQL panel", server, "{}/sql".format(base), lambda body: "{} queries".format(body["total"]))
        timed(rows, "range: the whole trace", server, "{}/range?start=0&end={}".format(base, duration), lambda body: "{:,} calls".format(body["calls"]))
        analyses(rows, server, base)
        rss["after views"] = server.rss_mb()
        for other in small:
            server.get("/api/trace/" + other)
        rss["evicted"] = server.rss_mb()
    finally:
        server.stop()
    again = Server(db_path)
    try:
        wall, cpu, _ = again.get("/api/trace/" + trace_id)
        rows.insert(1, ("open again (index kept)", wall, cpu, ""))
        rss["opened again"] = again.rss_mb()
    finally:
        again.stop()
    return {"rows": rows, "rss": rss, "calls": head["calls"]}


def baseline_run(db_path: str, trace_id: str, small: List[str], package: str) -> Dict[str, Any]:
    """The requests an older viewer answers, on a copy of the database it
    can read, with this interpreter's compiled modules."""
    rows: List[Tuple[str, float, float, str]] = []
    server = Server(db_path, python_path=package)
    try:
        rss = {"started": server.rss_mb()}
        base = "/api/trace/" + trace_id
        head = timed(rows, "open", server, base)
        rss["opened"] = server.rss_mb()
        main = head["threads"][0]
        timed(rows, "list", server, "/api/traces")
        timed(
            rows,
            "timeline, thread {} (1,200 px)".format(main["name"]),
            server,
            "{}/timeline?thread={}&start=0&end={}&width=1200".format(base, main["key"], head["duration"]),
            lambda body: "{:,} spans drawn of {:,} calls".format(len(body["spans"]), main["calls"]),
        )
        timed(rows, "tree: a thread's first rows", server, "{}/items?thread={}&limit=200".format(base, main["key"]))
        timed(rows, "call details", server, "{}/node/{}".format(base, head["calls"] // 2))
        try:
            analyses(rows, server, base)
        except urllib.error.HTTPError as error:
            if error.code != 404:
                raise  # an older viewer without the analyses answers 404
        rss["after views"] = server.rss_mb()
        for other in small:
            server.get("/api/trace/" + other)
        rss["evicted"] = server.rss_mb()
    finally:
        server.stop()
    return {"rows": rows, "rss": rss, "calls": head["calls"]}


def page_run(db_path: str, trace_id: str) -> List[Tuple[str, float]]:
    """In Chromium: opening the trace's page (the index kept) until the tree
    and the timeline show, revealing a call 300 deep, and how long a zoom
    step takes to paint (the page draws from what it holds)."""
    from playwright.sync_api import sync_playwright

    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    server = Server(db_path)
    results: List[Tuple[str, float]] = []
    try:
        server.get("/api/trace/" + trace_id)  # the index exists
        server.stop()
        server = Server(db_path)
        with sync_playwright() as driver:
            browser = driver.chromium.launch(executable_path=chromium, args=["--no-sandbox"])
            page = browser.new_page(viewport={"width": 1440, "height": 1000})
            page.set_default_timeout(600000)
            started = time.perf_counter()
            page.goto("{}#/trace/{}".format(server.url, trace_id))
            page.locator(".row[data-node]").first.wait_for()
            page.wait_for_function("""() => [...document.querySelectorAll('.lane-body canvas')].every(c => c.dataset.drawn)""")
            results.append(("page: open until tree and timeline show", time.perf_counter() - started))
            deep = server.get("/api/trace/{}/search?q=deep&limit=500".format(trace_id))[2]
            deepest = [hit["id"] for hit in deep["hits"] if hit["match"] == "name"][-1]
            started = time.perf_counter()
            page.evaluate("location.hash = '#/trace/{}/call/{}'".format(trace_id, deepest))
            page.locator(".row.selected[data-node='{}']".format(deepest)).wait_for()
            page.locator("#details h2", has_text="deep").wait_for()
            results.append(("page: reveal a call 300 deep", time.perf_counter() - started))
            page.evaluate("window.scrollTo(0, 0)")
            frames = page.evaluate(
                """() => new Promise(done => {
                    const canvas = document.querySelector('.lane-body canvas');
                    const box = canvas.getBoundingClientRect();
                    const times = [];
                    function step() {
                      const started = performance.now();
                      canvas.dispatchEvent(new WheelEvent('wheel', {deltaY: -100, clientX: box.left + box.width * 0.7, clientY: box.top + 30, bubbles: true, cancelable: true}));
                      // The page draws in the next animation frame; this
                      // callback runs after that drawing, in the same frame.
                      requestAnimationFrame(() => {
                        times.push(performance.now() - started);
                        if (times.length < 30) setTimeout(step, 20); else done(times);
                      });
                    }
                    step();
                })"""
            )
            frames.sort()
            results.append(("page: zoom step drawn, median ms", frames[len(frames) // 2]))
            results.append(("page: zoom step drawn, slowest ms", frames[-1]))
            browser.close()
    finally:
        server.stop()
    return results


def show(title: str, result: Dict[str, Any]) -> None:
    print("\n{} ({:,} calls)".format(title, result["calls"]))
    for name, wall, cpu, note in result["rows"]:
        print("  {:<44} {:8.3f} s wall {:7.2f} s CPU  {}".format(name, wall, cpu, note))
    print("  server memory (MB): " + ", ".join("{} {:.0f}".format(key, value) for key, value in result["rss"].items()))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, action="append", help="record a trace of about this many calls (default: 200,000 and 2,000,000)")
    parser.add_argument("--no-page", action="store_true", help="skip the measurements in Chromium")
    parser.add_argument("--baseline", metavar="FOLDER", help="also measure the older mavu package in FOLDER")
    parser.add_argument("--keep", metavar="FOLDER", help="record into FOLDER and keep it (reused when it holds the traces)")
    parser.add_argument("--json", metavar="FILE", help="also write the results here")
    options = parser.parse_args()
    sizes = options.calls or [200000, 2000000]
    folder = options.keep or tempfile.mkdtemp(prefix="mavu-bench-viewer-")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "pyproject.toml"), "w") as handle:
        handle.write("[project]\nname = 'bench-viewer'\n")
    results: Dict[str, Any] = {"python": sys.version.split()[0]}
    package = None
    if options.baseline:
        # The older package, with this interpreter's compiled modules.
        import mavu

        package = os.path.join(folder, "baseline")
        shutil.rmtree(package, ignore_errors=True)
        os.makedirs(package)
        source = os.path.join(options.baseline, "mavu") if os.path.isdir(os.path.join(options.baseline, "mavu")) else options.baseline
        shutil.copytree(source, os.path.join(package, "mavu"), ignore=shutil.ignore_patterns("__pycache__"))
        for compiled in glob.glob(os.path.join(os.path.dirname(mavu.__file__), "_*.so")):
            shutil.copy(compiled, os.path.join(package, "mavu"))
    try:
        for calls in sizes:
            db_path = os.path.join(folder, "viewer-{}.sqlite3".format(calls))
            ids_file = db_path + ".json"
            if os.path.exists(ids_file):
                with open(ids_file) as handle:
                    trace_id, small = json.load(handle)
            else:
                # Recorded by the older mavu when there is one: its database
                # is one that both viewers read.
                print("recording {:,} calls in {}".format(calls, db_path))
                small = record_small(folder, db_path, 3, package)
                trace_id = record(folder, db_path, calls, package)
                with open(ids_file, "w") as handle:
                    json.dump([trace_id, small], handle)
                if package:
                    shutil.copy(db_path, db_path + ".baseline")
            entry: Dict[str, Any] = {}
            if package:
                if os.path.exists(db_path + ".baseline"):
                    entry["baseline"] = baseline_run(db_path + ".baseline", trace_id, small, package)
                    show("older viewer", entry["baseline"])
                else:
                    print("(recorded without --baseline: record again, in another --keep folder, to measure the older viewer)")
            entry["api"] = api_run(db_path, trace_id, small)
            show("this viewer", entry["api"])
            if not options.no_page:
                entry["page"] = page_run(db_path, trace_id)
                for name, value in entry["page"]:
                    print("  {:<44} {:8.3f}".format(name, value))
            results[str(calls)] = entry
    finally:
        if not options.keep:
            shutil.rmtree(folder, ignore_errors=True)
    if options.json:
        with open(options.json, "w") as handle:
            json.dump(results, handle, indent=2)


if __name__ == "__main__":
    main()
