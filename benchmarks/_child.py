"""One measurement in a fresh interpreter: one tool, one workload.

Runs the workload unprofiled a few times (imports, caches and lazy set-up
happen in the first run; the median of the others is this process's
baseline), then once under the tool, timed, and prints one JSON object on the
last line of standard output. Started by run.py; not meant to be run by hand
except for debugging:

    python benchmarks/_child.py --tool mavu_full --workload fib
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import resource
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tools  # noqa: E402
import workloads  # noqa: E402


def peak_rss_kb() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def measure(tool, work):
    """CPU seconds and wall seconds of one profiled run. CPU time of the
    process is what the report uses: on a machine shared with other work,
    waiting for a core inflates wall time but not CPU time."""
    # start, the work and stop share this frame, so every tool sees the same
    # two harness events (the return of start, the call of stop).
    w0, c0 = time.perf_counter(), time.process_time()
    tool.start()
    work()
    tool.stop()
    return time.process_time() - c0, time.perf_counter() - w0


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True, choices=tools.TOOLS + ("counter",))
    parser.add_argument("--workload", required=True, choices=sorted(workloads.WORKLOADS))
    parser.add_argument("--size", default="small", choices=("small", "full"))
    parser.add_argument("--baseline-runs", type=int, default=5)
    args = parser.parse_args()

    work = workloads.WORKLOADS[args.workload](args.size)
    work()
    baseline = []
    for _ in range(args.baseline_runs):
        t0 = time.process_time()
        work()
        baseline.append(time.process_time() - t0)
    tool = tools.make_tool(args.tool)
    gc.collect()
    rss_before = peak_rss_kb()
    seconds, wall_seconds = measure(tool, work)
    rss_recording = peak_rss_kb()
    workdir = tempfile.mkdtemp(prefix="mavu-bench-")
    try:
        result = tool.finish(workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    result.update({
        "tool": args.tool,
        "workload": args.workload,
        "size": args.size,
        "seconds": seconds,
        "wall_seconds": wall_seconds,
        "baseline_seconds": statistics.median(baseline),
        "rss_before_kb": rss_before,
        "rss_recording_kb": rss_recording,
        "rss_peak_kb": peak_rss_kb(),
        "python": "%d.%d.%d" % sys.version_info[:3],
    })
    sys.stdout.write("\n" + json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
