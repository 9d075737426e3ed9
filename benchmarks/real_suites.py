"""Real code under mavu: libraries' own test suites, and a long `mavu run`.

    python3 benchmarks/real_suites.py [--python PY] [--suites boltons,toolz] [--calls 1000000]

For each suite, its sdist is fetched into a temporary folder (`pip download
--no-binary :all: --no-deps NAME`; nothing of it is kept) and its tests run
twice in fresh processes, plain and with `pytest --mavu`, under
`/usr/bin/time`: outcomes (which must be the same), database size (file and
write-ahead log, and documents kept beside it if any), peak RSS and wall time.

The long run is a loop of CALLS calls of a two-argument function (2 × CALLS
recorded events), run plain and under `mavu run`: peak RSS, size on disk,
wall time, and the calls longer than 1 ms, counted in the program itself
when plain and from the trace's timestamps under mavu, both as recorded and
without the recorder's own pauses (`mavu.pauses`). On a machine shared with
other work, calls of any program are now and then held up for milliseconds
by the scheduler, so the plain count is the floor to compare with, per second
of run time.

PY must have mavu (and pytest) installed. Results go to
benchmarks/results/real-suites-X.Y.json, which benchmarks/report.py shows in
its "Real suites" section.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")

LOOP = """
import sys, time

def f(a, b):
    return a + b

def main(n, timed):
    if not timed:
        for i in range(n):
            f(i, 2)
        return None
    # Wall time, and the thread's CPU time: a call held up by the scheduler
    # (the machine is shared) is long in the first only; a call that the
    # recorder itself makes long (a copy, page faults, a wait that spins)
    # is long in both. Both clocks are C functions, never recorded.
    clock, cpu = time.perf_counter_ns, time.thread_time_ns
    over = over_cpu = 0
    for i in range(n):
        t0, c0 = clock(), cpu()
        f(i, 2)
        c1, t1 = cpu(), clock()
        over += t1 - t0 > 1_000_000
        over_cpu += c1 - c0 > 1_000_000
    return over, over_cpu

over = main(int(sys.argv[1]), sys.argv[2] == "timed")
if over is not None:
    print("calls over 1 ms: %d, of thread CPU time: %d" % over)
"""

# Reads the trace of the long run: durations of f's calls from their
# timestamps, raw and without the recorder's pauses of their thread.
COUNT_SLOW_CALLS = """
import json, sys
from typing import Dict, List
import msgspec
from mavu import db
from mavu.pauses import Pauses, active_duration

class Record(msgspec.Struct):
    type: object = None
    event: object = None
    frame_id: object = None
    timestamp: object = None
    duration: object = None
    co_name: object = None

class Document(msgspec.Struct):
    frames_of_interest: List[Record] = []
    frames: Dict[int, List[Record]] = {}

path = sys.argv[1]
[info] = db.list_traces(path, limit=1)
opened, calls, pauses = {}, [], []
documents = db.load_trace(path, info.trace_id)
for document in documents:
    doc = msgspec.msgpack.decode(document, type=Document)
    lists = [doc.frames_of_interest] + list(doc.frames.values())
    for records in lists:
        for r in records:
            if r.type == "pause":
                pauses.append((r.timestamp, r.duration))
            elif r.type == "frame" and r.co_name == "f":
                if r.event == "call":
                    opened[r.frame_id] = r.timestamp
                elif r.frame_id in opened:
                    calls.append((opened.pop(r.frame_id), r.timestamp))
held = Pauses(pauses)
print(json.dumps({
    "calls": len(calls),
    "documents": len(documents),
    "pauses": len(pauses),
    "pause_seconds": sum(p[1] for p in pauses),
    "longest_pause_ms": max([p[1] for p in pauses] or [0]) * 1e3,
    "calls_over_1ms": sum(1 for a, b in calls if b - a > 1e-3),
    "calls_over_1ms_without_pauses": sum(1 for a, b in calls if active_duration(a, b, held) > 1e-3),
}))
"""


COUNT_CAPPED = """
import sys
from mavu import db
path = sys.argv[1]
capped = 0
for trace_id in {info.trace_id for info in db.list_traces(path)}:
    capped += any(b"trace_capped" in document for document in db.load_trace(path, trace_id))
print(capped)
"""


def timed_run(command, cwd, env=None, log=None):
    """Runs `command` under /usr/bin/time: (exit status, peak RSS MB, wall s, output)."""
    stats = tempfile.NamedTemporaryFile(prefix="mavu-time-", delete=False)
    stats.close()
    done = subprocess.run(["/usr/bin/time", "-f", "%M %e", "-o", stats.name] + command, cwd=cwd, env=env,
                          capture_output=True, text=True)
    with open(stats.name) as f:
        rss_kb, wall = f.read().split()[-2:]
    os.unlink(stats.name)
    output = done.stdout + done.stderr
    if log:
        with open(log, "w") as f:
            f.write(output)
    return done.returncode, int(rss_kb) / 1024, float(wall), output


def outcomes(output):
    lines = [line for line in output.splitlines() if re.search(r"\d+ (passed|failed|error)", line)]
    last = lines[-1] if lines else ""
    return {kind.rstrip("s") if kind == "errors" else kind: int(n)
            for n, kind in re.findall(r"(\d+) (passed|failed|errors?|skipped|xfailed|xpassed)", last)}


def disk_mb(folder):
    total = 0
    for path in glob.glob(os.path.join(folder, "**"), recursive=True):
        if os.path.isfile(path):
            total += os.path.getsize(path)
    return total / 1e6


def fetch(python, name, into):
    subprocess.run([python, "-m", "pip", "download", "-q", "--no-deps", "--no-binary", ":all:", "-d", into, name],
                   check=True)
    [archive] = glob.glob(os.path.join(into, "*.tar.gz")) + glob.glob(os.path.join(into, "*.zip"))
    src = os.path.join(into, "src")
    if archive.endswith(".zip"):
        with zipfile.ZipFile(archive) as z:
            z.extractall(src)
    else:
        with tarfile.open(archive) as t:
            t.extractall(src)
    [root] = glob.glob(os.path.join(src, "*"))
    return root


def run_suite(python, name, work):
    root = fetch(python, name, os.path.join(work, name))
    tests = "tests" if os.path.isdir(os.path.join(root, "tests")) else "."
    base = [python, "-m", "pytest", "-q", "-p", "no:cacheprovider", tests]
    db_folder = os.path.join(work, name + "-db")
    os.makedirs(db_folder)
    env = None
    if os.path.isdir(os.path.join(root, "src")):
        # A src layout: its tests import the package from there, as when
        # it is developed.
        env = dict(os.environ, PYTHONPATH=os.path.join(root, "src"))
    plain = timed_run(base, root, env=env, log=os.path.join(work, name + "-plain.log"))
    mavu = timed_run(base + ["--mavu", "--mavu-db", os.path.join(db_folder, "db.sqlite3")], root, env=env,
                     log=os.path.join(work, name + "-mavu.log"))
    summary = [line for line in mavu[3].splitlines() if line.startswith("mavu: ")]
    # Tests whose trace reached max_trace_mb: their warning is pytest's to
    # show (only for failed tests), the marker record is in the database.
    count = subprocess.run([python, "-c", COUNT_CAPPED, os.path.join(db_folder, "db.sqlite3")],
                           capture_output=True, text=True)
    capped = int(count.stdout) if count.returncode == 0 else None
    kept = glob.glob(os.path.join(db_folder, "unsaved", "*.msgpack"))
    return {
        "suite": name,
        "plain": {"outcomes": outcomes(plain[3]), "rss_mb": plain[1], "wall_s": plain[2]},
        "mavu": {"outcomes": outcomes(mavu[3]), "rss_mb": mavu[1], "wall_s": mavu[2],
                 "db_mb": disk_mb(db_folder), "kept_documents": len(kept),
                 "summary": summary[-1] if summary else None,
                 "capped_tests": capped},
        "same_outcomes": outcomes(plain[3]) == outcomes(mavu[3]),
    }


def run_long(python, calls, work):
    folder = os.path.join(work, "long")
    os.makedirs(folder)
    script = os.path.join(folder, "loop.py")
    with open(script, "w") as f:
        f.write(LOOP)
    db_path = os.path.join(folder, "db", "db.sqlite3")
    os.makedirs(os.path.dirname(db_path))
    plain = timed_run([python, script, str(calls), "plain"], folder)
    timed = timed_run([python, script, str(calls), "timed"], folder)
    mavu_script = os.path.join(os.path.dirname(python), "mavu")
    command = [mavu_script] if os.path.exists(mavu_script) else [python, "-m", "mavu"]
    mavu = timed_run(command + ["run", "--db", db_path, script, str(calls), "plain"], folder)
    if mavu[0] != 0:
        return {"error": mavu[3][-2000:]}
    timed_db = os.path.join(folder, "timed", "db.sqlite3")
    mavu_timed = timed_run(command + ["run", "--db", timed_db, script, str(calls), "timed"], folder)
    count = subprocess.run([python, "-c", COUNT_SLOW_CALLS, db_path], capture_output=True, text=True)
    trace = json.loads(count.stdout) if count.returncode == 0 else {"error": count.stderr[-2000:]}
    def slow(output):
        found = re.search(r"calls over 1 ms: (\d+), of thread CPU time: (\d+)", output)
        return (int(found.group(1)), int(found.group(2))) if found else (None, None)

    plain_over, plain_cpu = slow(timed[3])
    mavu_over, mavu_cpu = slow(mavu_timed[3])
    return {
        "calls": calls,
        "events": 2 * calls,
        "plain": {"rss_mb": plain[1], "wall_s": plain[2], "calls_over_1ms": plain_over,
                  "calls_over_1ms_cpu": plain_cpu, "timed_wall_s": timed[2]},
        "mavu": dict({"rss_mb": mavu[1], "wall_s": mavu[2], "db_mb": disk_mb(os.path.dirname(db_path)),
                      "summary": mavu[3].strip().splitlines()[-1], "timed_calls_over_1ms": mavu_over,
                      "timed_calls_over_1ms_cpu": mavu_cpu, "timed_wall_s": mavu_timed[2]}, **trace),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--suites", default="boltons,toolz")
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--skip-long", action="store_true")
    options = parser.parse_args()
    python = os.path.abspath(options.python)
    version = subprocess.run([python, "-c", "import sys, mavu; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    work = tempfile.mkdtemp(prefix="mavu-real-suites-")
    result = {"python": version, "date": time.strftime("%Y-%m-%d %H:%M"), "suites": [], "long": None}
    try:
        for name in [s for s in options.suites.split(",") if s]:
            print("suite", name, "...", flush=True)
            result["suites"].append(run_suite(python, name, work))
            print(json.dumps(result["suites"][-1], indent=1), flush=True)
        if not options.skip_long:
            print("long run ...", flush=True)
            result["long"] = run_long(python, options.calls, work)
            print(json.dumps(result["long"], indent=1), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    os.makedirs(RESULTS, exist_ok=True)
    out = os.path.join(RESULTS, "real-suites-%s.json" % version)
    with open(out, "w") as f:
        json.dump(result, f, indent=1)
    print("wrote", out)


if __name__ == "__main__":
    main()
