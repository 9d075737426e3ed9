"""What the full form costs per recorded event, on programs whose locals
hold objects: bytes per event and added CPU time per call+return pair.

Cases (each in a fresh interpreter):
- graph: methods of a tree of nodes, each linked to its parent and its
  children (`self` reaches the whole graph);
- deltablue, richards: pyperformance's programs (benchmarks/workloads.py);
- unittest: a `unittest.TestCase` test with a three-line body run by
  `pytest --mavu`: the stored document's size per test (full form only).

`--form light` records in the lightweight form, `--form const` with a
serializer that writes nil for every value: the native core's own cost.

Every case runs with the serializer settings given as JSON (default: none,
so the defaults), e.g. to see the old, fuller form:

    python benchmarks/bench_serializer_values.py --settings \\
      '{"max_depth": 8, "max_items": 1000, "max_string_length": 65536,
        "size_budget": 524288, "max_object_depth": 100, "open_library_objects": true}'

Bytes per event are the trace document's bytes (before any compression)
over its frame records, so they include each record's own fields (path,
names, ids, time), which the serializer does not write. Added time is the
process's CPU time of the profiled run less the median of unprofiled runs,
per call+return pair.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

CASES = ("graph", "deltablue", "richards", "unittest")


# --- the object graph -----------------------------------------------------


class Node(object):
    def __init__(self, name, parent=None):
        self.name = name
        self.parent = parent
        self.children = []
        self.value = len(name)
        self.visits = 0
        if parent is not None:
            parent.children.append(self)

    def depth(self):
        return 0 if self.parent is None else 1 + self.parent.depth()

    def total(self):
        self.visits += 1
        return self.value + sum(child.total() for child in self.children)

    def rename(self, suffix):
        self.name = self.name + suffix
        return self.name


def make_graph():
    root = Node("root")
    level = [root]
    for generation in range(4):
        level = [Node("%s.%d" % (parent.name, i), parent) for parent in level for i in range(4)]
    nodes = [root]
    pending = [root]
    while pending:
        node = pending.pop()
        nodes.extend(node.children)
        pending.extend(node.children)

    def run():
        for node in nodes[:120]:
            node.depth()
        root.total()
        for node in nodes[:60]:
            node.rename("x")
            node.name = node.name[:-1]

    return run


def workload(case):
    if case == "graph":
        return make_graph()
    import workloads

    return workloads.WORKLOADS[case]("small")


def constant_serializer(value):
    return b"\xc0"


def run_workload(case, settings, form):
    from mavu import _mavu, serialize
    from mavu.profiler import Profiler

    work = workload(case)
    work()
    baseline = []
    for _ in range(5):
        t0 = time.process_time()
        work()
        baseline.append(time.process_time() - t0)
    serialize.configure(**settings)
    if form == "const":
        serialize.dump_msgpack = constant_serializer
    folder = tempfile.mkdtemp(prefix="mavu-bench-values-")
    try:
        config = {"lightweight_repr": True} if form == "light" else {}
        profiler = Profiler(config=config, db_path=os.path.join(folder, "db.sqlite3"))
        t0 = time.process_time()
        _mavu.register_profiler(profiler)
        work()
        _mavu.register_noop_profiler()
        sys.setprofile(None)
        seconds = time.process_time() - t0
        document = profiler.native_profiler.build_trace()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    import msgpack

    decoded = msgpack.unpackb(document, raw=False, strict_map_key=False)
    records = list(decoded["frames_of_interest"])
    for per_thread in decoded["frames"].values():
        records.extend(per_thread)
    frames = [r for r in records if isinstance(r, dict) and r.get("type") == "frame"]
    value_bytes = sum(len(msgpack.packb(r["arg"])) + len(msgpack.packb(r["locals"])) for r in frames)
    events = max(len(frames), 1)
    return {
        "events": len(frames),
        "bytes_per_event": len(document) / events,
        "value_bytes_per_event": value_bytes / events,
        "added_us_per_pair": (seconds - statistics.median(baseline)) / events * 2e6,
    }


UNITTEST_CASE = textwrap.dedent(
    """\
    import unittest


    class ArithmeticTest(unittest.TestCase):
        def test_addition(self):
            total = 1 + 2
            doubled = total * 2
            self.assertEqual(doubled, 6)
    """
)


def run_unittest(settings):
    folder = tempfile.mkdtemp(prefix="mavu-bench-values-")
    try:
        with open(os.path.join(folder, "pyproject.toml"), "w") as f:
            f.write("[tool.mavu.serializer]\n")
            for key, value in settings.items():
                f.write("%s = %s\n" % (key, json.dumps(value)))
        with open(os.path.join(folder, "test_case.py"), "w") as f:
            f.write(UNITTEST_CASE)
        subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--mavu", "test_case.py"],
            cwd=folder, check=True, capture_output=True,
        )
        conn = sqlite3.connect(os.path.join(folder, ".mavu", "db.sqlite3"))
        try:
            sizes = [row[0] for row in conn.execute("SELECT byte_size FROM traces")]
        finally:
            conn.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return {"tests": len(sizes), "document_bytes_per_test": sum(sizes) / max(len(sizes), 1)}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--settings", default="{}", help="serializer settings as a JSON object")
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--form", default="full", choices=("full", "light", "const"),
                        help="the full form, the lightweight one, or a constant serializer (the core alone)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    settings = json.loads(args.settings)
    if args.child:
        if args.child == "unittest":
            result = run_unittest(settings)
        else:
            result = run_workload(args.child, settings, args.form)
        print(json.dumps(result))
        return 0
    print("Python %s; %s form; settings %s" % (sys.version.split()[0], args.form, settings or "(defaults)"))
    for case in args.cases.split(","):
        proc = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--child", case, "--settings", args.settings,
             "--form", args.form],
            capture_output=True, text=True, cwd=HERE,
        )
        if proc.returncode != 0:
            print("%-10s failed: %s" % (case, proc.stderr.strip()[-400:]))
            continue
        result = json.loads(proc.stdout.strip().splitlines()[-1])
        print("%-10s %s" % (case, ", ".join("%s %s" % (k, round(v, 2)) for k, v in result.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
