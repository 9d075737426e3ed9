"""Compare MessagePack libraries as the encoder behind mavu.serialize.

For each library this prints, in ns per call (median of several runs):
- bare: the library's own encode of the value, objects turned into their
  __dict__ by the library's hook; no redaction, no bounds;
- full: mavu.serialize.dump_msgpack on that library (defaults: redaction
  and bounds on);
- light: mavu.serialize.dump_msgpack_lightweight_repr on that library.

The last column relates each figure to a bare msgspec encode of the same
value, the yardstick for the serializer's cost.

Times are the process's CPU time (time.process_time), not wall time: on a
shared machine wall time also counts the time other processes hold the CPU,
which made repeated runs differ by half; CPU time stays within a few percent.

Run: PYTHONPATH=python python benchmarks/bench_serializer_libs.py [--quick]
"""

from __future__ import annotations

import statistics
import sys
import time
import timeit

import msgpack
import msgspec
import ormsgpack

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
    """The same without the object: data the library can take as it is."""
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


def object_locals():
    """Objects only: a list of 30 objects of three attributes each, as the
    locals of a function that holds them, for throughput per object."""
    return {"users": [User(i, "user%d" % i) for i in range(30)], "owner": User(0, "root")}


def _vars(o):
    return o.__dict__


BARE = {
    "msgspec": msgspec.msgpack.Encoder(enc_hook=_vars).encode,
    "msgpack": msgpack.Packer(default=_vars, use_bin_type=True, autoreset=True).pack,
    "ormsgpack": lambda v: ormsgpack.packb(v, default=_vars),
}


def measure(func, value, number, repeat):
    times = timeit.repeat(
        lambda: func(value), number=number, repeat=repeat, timer=time.process_time
    )
    return statistics.median(times) / number * 1e9


def main(argv):
    quick = "--quick" in argv
    repeat = 5 if quick else 9
    cases = [
        ("small (5 values, 1 object)", small_locals(), 20000 if quick else 100000),
        ("small plain (no object)", small_plain_locals(), 20000 if quick else 100000),
        ("large (50 values, 10 objects)", large_locals(), 100 if quick else 500),
        ("objects (31 objects)", object_locals(), 500 if quick else 2000),
    ]
    print("Python %s; msgspec %s, msgpack %s, ormsgpack %s" % (
        sys.version.split()[0], msgspec.__version__, msgpack.version, ormsgpack.__version__))
    print("median of %d runs, CPU ns per call; ratio = figure / bare msgspec" % repeat)
    print()
    header = "%-31s %-10s %-6s %12s %8s" % ("value", "library", "form", "ns/call", "ratio")
    print(header)
    print("-" * len(header))
    for title, value, number in cases:
        yardstick = measure(BARE["msgspec"], value, number, repeat)
        for lib in ("msgspec", "msgpack", "ormsgpack"):
            serialize._use_backend(lib)
            rows = [
                ("bare", BARE[lib]),
                ("full", serialize.dump_msgpack),
                ("light", serialize.dump_msgpack_lightweight_repr),
            ]
            for form, func in rows:
                ns = yardstick if (lib, form) == ("msgspec", "bare") else measure(func, value, number, repeat)
                print("%-31s %-10s %-6s %12.0f %8.2f" % (title, lib, form, ns, ns / yardstick))
        print()
    serialize._use_backend("msgspec")


if __name__ == "__main__":
    main(sys.argv[1:])
