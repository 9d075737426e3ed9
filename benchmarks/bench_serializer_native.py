"""Cost of the native encoder (mavu._serialize) against a bare msgspec encode.

For each value this prints CPU nanoseconds per call (median of several runs):
- bare: msgspec.msgpack.Encoder(enc_hook=vars).encode: objects become their
  __dict__ through the hook; no bounds, no redaction, no markers;
- native full / native light: mavu.serialize.dump_msgpack and
  dump_msgpack_lightweight_repr as bound when the extension is built, with
  the default settings (redaction and bounds on);
- python full: the Python reference walker, for comparison.

The ratio column is the figure divided by bare (or by the first figure
when bare cannot encode the value: the graph's cycles). The goal for the
typical locals dict ("small") is native full at most 1.2 times bare.

Times are the process's CPU time (time.process_time): on a shared machine
wall time also counts other processes' turns.

Run: python benchmarks/bench_serializer_native.py [--quick] [--settings JSON]
(with mavu installed; --settings: serializer settings, e.g. the fuller form
of docs/serialization.md, so that a run writes what an older version wrote
by default)
"""

from __future__ import annotations

import json
import statistics
import sys
import time
import timeit

import msgspec

from mavu import serialize


class User(object):
    def __init__(self, user_id, name):
        self.user_id = user_id
        self.name = name
        self.email = name + "@example.com"


def small_locals():
    """Five mixed values, as a typical function's locals."""
    return {
        "count": 42,
        "name": "alice",
        "items": [1, 2, 3],
        "options": {"retry": True, "mode": "fast"},
        "user": User(7, "bob"),
    }


def small_plain_locals():
    """The same without the object."""
    d = small_locals()
    d["user"] = {"user_id": 7, "name": "bob"}
    return d


def large_locals():
    """About fifty locals: long lists, nested dicts, longer text, objects."""
    d = {}
    for i in range(10):
        d["n%d" % i] = i * 1000
        d["s%d" % i] = "value number %d " % i * 8
        d["l%d" % i] = list(range(50))
        d["d%d" % i] = {"k%d" % j: [j, "x" * j, {"inner": j}] for j in range(10)}
        d["o%d" % i] = User(i, "user%d" % i)
    return d


class Node(object):
    def __init__(self, name, parent=None):
        self.name = name
        self.parent = parent
        self.children = []
        self.value = len(name)
        self.visits = 0
        if parent is not None:
            parent.children.append(self)


def object_locals():
    """Objects only: a list of 30 objects of three attributes each, as the
    locals of a function that holds them, for throughput per object."""
    return {"users": [User(i, "user%d" % i) for i in range(30)], "owner": User(0, "root")}


def graph_locals():
    """A method's locals in an object graph: `self` linked to its parent
    and its children, which link further."""
    root = Node("root")
    middle = Node("root.0", root)
    for i in range(8):
        Node("root.0.%d" % i, middle)
    return {"self": middle, "depth": 1}


def measure(func, value, number, repeat):
    times = timeit.repeat(
        "f(v)", globals={"f": func, "v": value}, number=number, repeat=repeat, timer=time.process_time
    )
    return statistics.median(times) / number * 1e9


def main(argv):
    if serialize._native is None:
        print("mavu._serialize is not built; nothing to measure")
        return 1
    quick = "--quick" in argv
    if "--settings" in argv:
        serialize.configure(**json.loads(argv[argv.index("--settings") + 1]))
    repeat = 5 if quick else 11
    bare = msgspec.msgpack.Encoder(enc_hook=vars).encode
    funcs = [
        ("bare", bare),
        ("native full", serialize._native.dump_msgpack),
        ("native light", serialize._native.dump_msgpack_lightweight_repr),
        ("python full", serialize._py_dump_msgpack),
    ]
    cases = [
        ("small (5 values, 1 object)", small_locals(), 20000 if quick else 100000),
        ("small plain (no object)", small_plain_locals(), 20000 if quick else 100000),
        ("large (50 values, 10 objects)", large_locals(), 200 if quick else 1000),
        ("objects (31 objects)", object_locals(), 2000 if quick else 10000),
        ("graph (self in a graph)", graph_locals(), 20000 if quick else 100000),
    ]
    print("Python %s; msgspec %s; settings %s" % (
        sys.version.split()[0], msgspec.__version__, "--settings" in argv and argv[argv.index("--settings") + 1]
        or "(defaults)"))
    print("median of %d runs, CPU ns per call; ratio = figure / bare" % repeat)
    print()
    print("%-32s %-14s %12s %8s" % ("value", "encoder", "ns/call", "ratio"))
    for label, value, number in cases:
        assert serialize._native.dump_msgpack(value) == serialize._py_dump_msgpack(value)
        base = None
        for name, func in funcs:
            try:
                func(value)
            except Exception as exc:  # the bare encode cannot follow cycles
                print("%-32s %-14s %12s %8s  (%s)" % (label, name, "n/a", "", type(exc).__name__))
                continue
            n = number // 10 if name == "python full" else number
            ns = measure(func, value, max(n, 10), repeat)
            base = ns if base is None else base
            print("%-32s %-14s %12.0f %8.2f" % (label, name, ns, ns / base))
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
