"""Focused measurements behind the suite's targets, one per fresh process.

    python benchmarks/micro.py MODE [--full]

MODE is one of:
  floor       added ns per call+return pair of f(a, b, c) (one local) under
              the no-op C profile function, cProfile and mavu's three modes
  rejected    the same for a function whose file name is library code
              ("/x/site-packages/m.py"), which mavu's filter rejects, with
              the floor measured in the same run and the ratio to it
  serializer  mavu.serialize.dump_msgpack of a typical locals dictionary
              against msgspec.msgpack.encode of the same dictionary
  threads     per-event cost of recording with one thread against two
  build_save  build_trace() and save_trace_in_sqlite on a large trace, and
              the same trace handed over in parts and stored by the
              background writer (what recordings do)

Prints one JSON object on the last line of standard output.
"""

from __future__ import annotations

import json
import os
import shutil
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tools  # noqa: E402

FULL = "--full" in sys.argv


def f(a, b, c):
    total = a + b
    return total + c


def loop(n):
    for i in range(n):
        f(i, 2, 3)


# CPU time, not wall time: on a machine shared with other work, waiting for
# a core inflates wall time but not CPU time. The process clock covers
# every thread (the threads mode needs that).
cpu_clock = time.process_time


def timed(fn, *args):
    t0 = cpu_clock()
    fn(*args)
    return cpu_clock() - t0


def under(tool, fn, *args):
    tool.start()
    t0 = cpu_clock()
    fn(*args)
    seconds = cpu_clock() - t0
    tool.stop()
    return seconds


def per_pair_ns(calls_loop, tool_names, calls_for, repeats):
    """Median and range of the added nanoseconds per call+return pair for
    each tool, the unprofiled time of the same number of calls subtracted
    (measured right before each profiled run)."""
    calls_loop(1000)
    out = {}
    for name in tool_names:
        n = calls_for(name)
        samples = []
        for _ in range(repeats):
            tool = tools.make_tool(name)
            base = timed(calls_loop, n)
            profiled = under(tool, calls_loop, n)
            samples.append((profiled - base) / n * 1e9)
            if hasattr(tool, "profiler"):
                tool.profiler.native_profiler.build_trace()  # drop the records
                shutil.rmtree(os.path.dirname(tool.db_path), ignore_errors=True)
        out[name] = {"median": statistics.median(samples), "min": min(samples), "max": max(samples),
                     "calls": n, "samples": samples}
    return out


def mode_floor():
    tools.ensure_serializer()
    cheap = ("noop_c", "cprofile")
    # mavu_const replaces the serializer for the rest of the process, so it
    # runs after the modes that need the real one.
    names = ("noop_c", "cprofile", "mavu_light", "mavu_full", "mavu_const")
    big = 400_000 if FULL else 200_000
    small = 40_000 if FULL else 20_000
    return per_pair_ns(loop, names, lambda n: big if n in cheap else small, 7 if FULL else 5)


REJECTED_SOURCE = '''
def g(a, b, c):
    total = a + b
    return total + c

def rejected_loop(n):
    for i in range(n):
        g(i, 2, 3)
'''


def mode_rejected():
    """Rejected frames against the floor, sampled in turns (floor, mavu,
    floor, mavu, ...) so that a change of the machine's load between samples
    touches both alike; the ratio is taken per turn, then its median."""
    tools.ensure_serializer()
    namespace = {}
    exec(compile(REJECTED_SOURCE, "/x/site-packages/m.py", "exec"), namespace)
    rejected_loop = namespace["rejected_loop"]
    n = 1_000_000 if FULL else 400_000
    repeats = 11 if FULL else 7
    names = ("noop_c", "mavu_full", "mavu_light", "cprofile")
    rejected_loop(1000)
    samples = {name: [] for name in names}
    for _ in range(repeats):
        for name in names:
            tool = tools.make_tool(name)
            base = timed(rejected_loop, n)
            profiled = under(tool, rejected_loop, n)
            samples[name].append((profiled - base) / n * 1e9)
            if hasattr(tool, "profiler"):
                tool.profiler.native_profiler.build_trace()
                shutil.rmtree(os.path.dirname(tool.db_path), ignore_errors=True)
            # A stopped mavu leaves a C profile function behind.
            sys.setprofile(None)
    result = {name: {"median": statistics.median(v), "min": min(v), "max": max(v), "calls": n, "samples": v}
              for name, v in samples.items()}
    for name in ("mavu_full", "mavu_light"):
        ratios = [m / f for m, f in zip(samples[name], samples["noop_c"]) if f > 0]
        result[name]["ratio_to_floor"] = statistics.median(ratios) if ratios else None
    return result


class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y


def typical_locals():
    return {
        "count": 42,
        "name": "alice",
        "items": [1, 2, 3, 4],
        "options": {"page": 3, "sort": "name"},
        "point": Point(1.5, -2.0),
    }


def mode_serializer():
    which = tools.ensure_serializer()
    import mavu.serialize
    import msgspec

    value = typical_locals()
    dump = mavu.serialize.dump_msgpack
    light = mavu.serialize.dump_msgpack_lightweight_repr
    # msgspec has no rule for arbitrary objects; repr is the plain fallback
    # with neither redaction nor size bounds.
    encoder = msgspec.msgpack.Encoder(enc_hook=repr)
    encode = encoder.encode
    n = 200_000 if FULL else 50_000
    repeats = 9 if FULL else 7

    def per_call(fn):
        samples = []
        for _ in range(repeats):
            t0 = cpu_clock()
            for _ in range(n):
                fn(value)
            samples.append((cpu_clock() - t0) / n * 1e9)
        return {"median": statistics.median(samples), "min": min(samples), "max": max(samples)}

    results = {"serializer": which, "value": repr({k: type(v).__name__ for k, v in value.items()})}
    results["dump_msgpack"] = per_call(dump)
    results["dump_msgpack_lightweight_repr"] = per_call(light)
    results["msgspec"] = per_call(encode)
    results["dump_msgpack_bytes"] = len(bytes(dump(value)))
    results["msgspec_bytes"] = len(encode(value))
    return results


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def thread_work(n, rounds):
    for _ in range(rounds):
        fib(n)


def run_threads(n, layout):
    """layout "one": one thread computes fib(n) twice; "two": two threads
    each compute it once, at the same time."""
    if layout == "one":
        threads = [threading.Thread(target=thread_work, args=(n, 2))]
    else:
        threads = [threading.Thread(target=thread_work, args=(n, 1)) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def count_thread_events(n, layout):
    counter = tools.EventCounter()
    lock = threading.Lock()
    keep = {}

    def profile(frame, event, arg):
        if event == "call" or event == "return":
            filename = frame.f_code.co_filename
            wanted = keep.get(filename)
            if wanted is None:
                wanted = keep[filename] = tools.is_user_file(filename)
            if wanted:
                with lock:
                    counter.count += 1

    threading.setprofile(profile)
    run_threads(n, layout)
    threading.setprofile(None)
    return counter.count


def mode_threads():
    tools.ensure_serializer()
    import msgpack
    from mavu import _mavu
    from mavu.profiler import Profiler

    n = 18 if FULL else 16
    repeats = 7 if FULL else 5
    out = {}
    run_threads(10, "two")
    for layout in ("one", "two"):
        expected = count_thread_events(n, layout)
        samples, lost = [], []
        for _ in range(repeats):
            base = timed(run_threads, n, layout)
            profiler = Profiler(config={"threading": True}, db_path="/nonexistent/unused.sqlite3")
            t0 = cpu_clock()
            _mavu.register_profiler(profiler)
            run_threads(n, layout)
            _mavu.register_noop_profiler()
            threading.setprofile(None)
            seconds = cpu_clock() - t0
            sys.setprofile(None)  # no profile function left for the next baseline
            doc = msgpack.unpackb(profiler.native_profiler.build_trace(), strict_map_key=False)
            worker_records = sum(len(v) for k, v in doc["frames"].items())
            lost.append(expected - worker_records)
            samples.append((seconds - base) / expected * 1e9)
        out[layout] = {"median": statistics.median(samples), "min": min(samples), "max": max(samples),
                       "expected_records": expected, "missing_records": lost}
    return out


def mode_build_save():
    which = tools.ensure_serializer()
    import tempfile

    from mavu import _mavu, db
    from mavu.profiler import Profiler

    n = 22 if FULL else 20
    repeats = 5 if FULL else 3
    samples = []
    for _ in range(repeats):
        folder = tempfile.mkdtemp(prefix="mavu-bench-db-")
        profiler = Profiler(config={}, db_path=os.path.join(folder, "db.sqlite3"))
        _mavu.register_profiler(profiler)
        fib(n)
        _mavu.register_noop_profiler()
        sys.setprofile(None)
        # Building is CPU work; saving also waits for the disk, so it is
        # timed on the wall clock.
        t0 = cpu_clock()
        doc = profiler.native_profiler.build_trace()
        t1 = cpu_clock()
        w1 = time.perf_counter()
        db.save_trace_in_sqlite(profiler.db_path, profiler.trace_id, timeout=60, msgpack=doc)
        w2 = time.perf_counter()
        import msgpack

        document = msgpack.unpackb(doc, strict_map_key=False)
        records = document["frames_of_interest"]
        # Bytes of the records alone: the document less its frame.
        record_bytes = sum(len(msgpack.packb(r)) for r in records)
        # The way recordings store now: the document handed over in parts
        # and stored by the background writer (compressed, not scanned).
        streaming = Profiler(config={"buffer_mb": 4096}, db_path=os.path.join(folder, "parts.sqlite3"))
        _mavu.register_profiler(streaming)
        fib(n)
        _mavu.register_noop_profiler()
        sys.setprofile(None)
        w3 = time.perf_counter()
        streaming.native_profiler.store_trace()
        streaming.wait_stored()
        w4 = time.perf_counter()
        samples.append({"build_s": t1 - t0, "save_s": w2 - w1, "doc_bytes": len(doc),
                        "record_bytes": record_bytes, "records": len(records), "store_parts_s": w4 - w3})
        shutil.rmtree(folder, ignore_errors=True)
    build = [s["record_bytes"] / s["build_s"] / 1e6 for s in samples]
    save = [s["doc_bytes"] / s["save_s"] / 1e6 for s in samples]
    parts = [s["doc_bytes"] / s["store_parts_s"] / 1e6 for s in samples]
    return {"serializer": which, "runs": samples,
            "build_mb_s": {"median": statistics.median(build), "min": min(build), "max": max(build)},
            "save_mb_s": {"median": statistics.median(save), "min": min(save), "max": max(save)},
            "store_parts_mb_s": {"median": statistics.median(parts), "min": min(parts), "max": max(parts)}}


MODES = {
    "floor": mode_floor,
    "rejected": mode_rejected,
    "serializer": mode_serializer,
    "threads": mode_threads,
    "build_save": mode_build_save,
}


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 1 or args[0] not in MODES:
        sys.exit("usage: micro.py {%s} [--full]" % ",".join(MODES))
    result = MODES[args[0]]()
    result["mode"] = args[0]
    result["python"] = "%d.%d.%d" % sys.version_info[:3]
    sys.stdout.write("\n" + json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
