"""Cost of the frame filter: substring searchers on real file names, and the
per-event cost of a frame the filter rejects.

1. Searchers. A child interpreter imports a few big packages; the code file
   names of every function in sys.modules (what co_filename holds, frozen
   modules included) form the library set, which the filter rejects, mostly
   at the first fragment. The .py files of this repository form the project
   set, which passes every fragment, so each name is searched for all of
   them. bench_substring.cpp runs the filter's fixed fragments over both sets
   with the shipped finder, memmem, std::string_view::find and the standard
   library's searchers, and prints ns per file name.

2. Rejected events. Calls of a function whose file lies in site-packages,
   without a profiler, under the profiler (each call and return is rejected
   by the filter), and under the no-op profile function; prints ns per call.

Needs a C++20 compiler (c++ on PATH) and an installed mavu for part 2.
Run: python benchmarks/bench_substring.py [--rounds N] [--calls N]
"""

from __future__ import annotations

import argparse
import functools
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Packages that pull in many modules; the missing ones are skipped.
BIG_PACKAGES = [
    "asyncio", "email.mime.multipart", "http.server", "json", "logging.handlers",
    "multiprocessing.pool", "concurrent.futures", "unittest.mock", "xml.dom.minidom",
    "sqlite3", "decimal", "argparse", "urllib.request", "importlib.metadata",
    "pytest", "hypothesis", "attr", "msgpack", "numpy", "pandas", "django", "requests",
]

COLLECT = r"""
import importlib, sys, types
for name in sys.argv[1:]:
    try:
        importlib.import_module(name)
    except Exception:
        pass
names = set()
def add_code(code):
    names.add(code.co_filename)
for module in list(sys.modules.values()):
    for value in list(getattr(module, "__dict__", {}).values()):
        fn = getattr(value, "__func__", value)
        code = getattr(fn, "__code__", None)
        if isinstance(code, types.CodeType):
            add_code(code)
        elif isinstance(value, type):
            for attr in list(vars(value).values()):
                attr = getattr(attr, "__func__", attr)
                code = getattr(attr, "__code__", None)
                if isinstance(code, types.CodeType):
                    add_code(code)
print(len(sys.modules), file=sys.stderr)
sys.stdout.write("\n".join(sorted(n for n in names if "\n" not in n)))
"""


def library_names() -> "tuple[list[str], int]":
    proc = subprocess.run(
        [sys.executable, "-c", COLLECT] + BIG_PACKAGES,
        capture_output=True, text=True, errors="surrogateescape", timeout=300, check=True,
    )
    return proc.stdout.splitlines(), int(proc.stderr.strip().splitlines()[-1])


def project_names() -> "list[str]":
    out = []
    for top in ("python", "tests", "benchmarks"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, top)):
            dirnames[:] = [d for d in dirnames if not d.startswith((".", "__pycache__"))]
            out.extend(os.path.join(dirpath, f) for f in filenames if f.endswith(".py"))
    # The package's own files are rejected by the own-package fragments;
    # keep only what the filter lets through, the user's code.
    return [n for n in out if "/mavu/" not in n]


def build(workdir: str) -> str:
    exe = os.path.join(workdir, "bench_substring")
    subprocess.run(
        ["c++", "-O2", "-std=c++20", "-I", os.path.join(ROOT, "src"),
         os.path.join(HERE, "bench_substring.cpp"), "-o", exe],
        check=True, timeout=300,
    )
    return exe


def run_searchers(exe: str, workdir: str, label: str, names: "list[str]", rounds: int) -> None:
    path = os.path.join(workdir, label + ".txt")
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write("\n".join(names))
    print("--", label)
    sys.stdout.flush()
    subprocess.run([exe, path, str(rounds)], check=True, timeout=600)


def rejected_event_cost(calls: int) -> None:
    import msgpack

    from mavu import _mavu

    # The timed loop lives in the library file too, so that every event
    # between registration and the stop is one the filter rejects.
    namespace = {"__name__": "dep.mod"}
    source = "def f(x):\n    return x\ndef loop(n):\n    for i in range(n):\n        f(i)\n"
    exec(compile(source, "/venv/lib/python3/site-packages/dep/mod.py", "exec"), namespace)
    loop = namespace["loop"]

    class Profiler:
        config = {}
        db_path = os.path.join(tempfile.gettempdir(), "mavu-bench-unused.sqlite3")
        one_trace_per_test = False
        trace_id = "trc_BENCH"
        source = "bench"

        def __call__(self, *args):
            return None

    def timed(setup, teardown):
        best = float("inf")
        for _ in range(5):
            setup()
            start = time.perf_counter()
            loop(calls)
            elapsed = time.perf_counter() - start
            teardown()
            best = min(best, elapsed)
        return best / calls * 1e9

    plain = timed(lambda: None, lambda: None)
    profiler = Profiler()
    rejected = timed(functools.partial(_mavu.register_profiler, profiler), _mavu.register_noop_profiler)
    noop = timed(_mavu.register_noop_profiler, lambda: sys.setprofile(None))
    sys.setprofile(None)
    document = msgpack.unpackb(profiler.native_profiler.build_trace(), raw=False, strict_map_key=False)
    records = list(document["frames_of_interest"]) + [r for rs in document["frames"].values() for r in rs]
    print("-- rejected events (%d calls, best of 5)" % calls)
    print("  no profiler          %8.1f ns/call" % plain)
    print("  no-op profile hook   %8.1f ns/call" % noop)
    print("  mavu, frame rejected %8.1f ns/call (a call and a return event each)" % rejected)
    print("  records after the loops: %d (every event was rejected)" % len(records))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--calls", type=int, default=200_000)
    parser.add_argument("--skip-events", action="store_true", help="only the searchers")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as workdir:
        exe = build(workdir)
        names, modules = library_names()
        print("Python %s, %d modules imported" % (sys.version.split()[0], modules))
        run_searchers(exe, workdir, "library", names, args.rounds)
        run_searchers(exe, workdir, "project", project_names(), args.rounds * 10)
    if not args.skip_events:
        rejected_event_cost(args.calls)


if __name__ == "__main__":
    main()
