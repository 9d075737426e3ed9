"""Cost of the plugin phase for functions that no plugin watches.

Every call and return takes the plugin table's lock and, unless the table is
empty, looks the function's name up. This measures ns per call+return pair
of a small function whose file name is library code ("/x/site-packages/...",
which the frame filter rejects, so no record is written) in these setups:

  bare            no profile function at all
  noop            mavu's do-nothing profile function (the interpreter's own
                  cost of a C profile hook)
  empty_table     a mavu profiler whose plugin table is empty
  50_unrelated    a table with 50 names, none of them the function's
  watched_elsewhere  the function's name is watched, but by a plugin for
                  another file: one lookup hit and one file-name test

Rounds of all setups alternate, so drift of the machine hits them alike; the
figure is the median of the rounds, with the minimum beside it. Times are
this thread's CPU time, so other load on the machine matters less.

    python benchmarks/bench_plugin_phase.py [--pairs N] [--rounds R] [--json]
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import time
import types
from typing import Any, Callable, Dict, List

import msgpack

import mavu.plugins
from mavu import _mavu

LIBRARY_SOURCE = """
def small(a, b):
    return a

def loop(n):
    for _ in range(n):
        small(1, 2)
"""


def library_loop() -> Callable[[int], None]:
    namespace: Dict[str, Any] = {}
    exec(compile(LIBRARY_SOURCE, "/x/site-packages/bench_mod.py", "exec"), namespace)
    return namespace["loop"]


class BenchProfiler:
    def __init__(self) -> None:
        self.config: Dict[str, Any] = {}
        self.db_path = "/nonexistent/bench.sqlite3"
        self.one_trace_per_test = False
        self.trace_id = "trc_BENCH"
        self.source = "bench"

    def __call__(self, *args: Any) -> None:
        return None


def unrelated(count: int) -> List[Dict[str, Any]]:
    return [
        {
            "co_names": ["unrelated_{}".format(i)],
            "path_fragment": "somewhere/else.py",
            "call_type": "x",
            "return_type": "y",
        }
        for i in range(count)
    ]


SETUPS: Dict[str, Any] = {
    "bare": None,
    "noop": "noop",
    "empty_table": [],
    "50_unrelated": unrelated(50),
    "watched_elsewhere": unrelated(49)
    + [{"co_names": ["small"], "path_fragment": "app/views.py", "call_type": "x", "return_type": "y"}],
}


def ensure_serializer() -> None:
    # No record is written here, but registration must find the module.
    try:
        import mavu.serialize  # noqa: F401
    except Exception:
        module = types.ModuleType("mavu.serialize")
        module.dump_msgpack = lambda v: msgpack.packb(v, default=repr)  # type: ignore[attr-defined]
        module.dump_msgpack_lightweight_repr = module.dump_msgpack  # type: ignore[attr-defined]
        sys.modules["mavu.serialize"] = module


# CPU time of this thread: on a busy machine wall time also counts the time
# the process waits for a core, which swamps differences of a few ns.
clock = time.thread_time


def time_setup(setup: Any, loop: Callable[[int], None], pairs: int) -> float:
    """Seconds for `pairs` call+return pairs under this setup."""
    if setup is None:
        start = clock()
        loop(pairs)
        return clock() - start
    if setup == "noop":
        _mavu.register_noop_profiler()
        start = clock()
        loop(pairs)
        elapsed = clock() - start
        sys.setprofile(None)
        return elapsed
    mavu.plugins.load_plugin_data = lambda config: setup
    _mavu.register_profiler(BenchProfiler())
    start = clock()
    loop(pairs)
    elapsed = clock() - start
    _mavu.register_noop_profiler()
    sys.setprofile(None)
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pairs", type=int, default=300_000)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of a table")
    args = parser.parse_args()

    ensure_serializer()
    loop = library_loop()
    for setup in SETUPS.values():  # warm-up
        time_setup(setup, loop, args.pairs // 10)
    samples: Dict[str, List[float]] = {name: [] for name in SETUPS}
    for _ in range(args.rounds):
        for name, setup in SETUPS.items():
            samples[name].append(time_setup(setup, loop, args.pairs) / args.pairs * 1e9)

    result = {
        name: {"median_ns_per_pair": statistics.median(values), "min_ns_per_pair": min(values)}
        for name, values in samples.items()
    }
    bare = result["bare"]["median_ns_per_pair"]
    empty = result["empty_table"]["median_ns_per_pair"]
    for name in SETUPS:
        result[name]["added_over_bare_ns"] = result[name]["median_ns_per_pair"] - bare
        result[name]["added_over_empty_table_ns"] = result[name]["median_ns_per_pair"] - empty
    if args.json:
        print(json.dumps({"python": sys.version.split()[0], "pairs": args.pairs, "rounds": args.rounds, **result}))
        return
    print("CPython {}, {} pairs x {} rounds".format(sys.version.split()[0], args.pairs, args.rounds))
    print("{:<18} {:>10} {:>10} {:>12} {:>14}".format("setup", "median ns", "min ns", "+ over bare", "+ over empty"))
    for name, row in result.items():
        print(
            "{:<18} {:>10.1f} {:>10.1f} {:>12.1f} {:>14.1f}".format(
                name,
                row["median_ns_per_pair"],
                row["min_ns_per_pair"],
                row["added_over_bare_ns"],
                row["added_over_empty_table_ns"],
            )
        )


if __name__ == "__main__":
    main()
