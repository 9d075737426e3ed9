"""Writes benchmarks/REPORT.md and benchmarks/report.png from the JSON files
in benchmarks/results/ (run.py calls it; it can be rerun on its own).

Figures: medians over the fresh-process runs with min–max; "added" time is
the run's time less the median unprofiled time of the same workload
(measured in the same processes); per-pair figures divide it by half the
number of call and return events that mavu records for that workload.
"""

from __future__ import annotations

import glob
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")
REPO = os.path.dirname(HERE)

sys.path.insert(0, HERE)
import workloads  # noqa: E402

TOOL_LABELS = {
    "none": "no profiler",
    "cprofile": "cProfile",
    "viztracer": "VizTracer",
    "viztracer_args": "VizTracer +args +retval",
    "python_tracer": "pure-Python tracer",
    "noop_c": "no-op C profile fn",
    "mavu_light": "mavu lightweight_repr",
    "mavu_full": "mavu full",
    "mavu_const": "mavu, constant serializer",
}
PEERS = ("noop_c", "cprofile", "viztracer", "viztracer_args", "python_tracer")
PLOT_TOOLS = ("cprofile", "viztracer", "viztracer_args", "python_tracer", "noop_c",
              "mavu_light", "mavu_full", "mavu_const")


def median(values):
    return statistics.median(values) if values else float("nan")


def fmt(value, digits=0, unit=""):
    if value is None or (isinstance(value, float) and (math.isnan(value) or math.isinf(value))):
        return "–"
    if digits == 0:
        return "{:,.0f}{}".format(value, unit)
    return "{:,.{}f}{}".format(value, digits, unit)


def fmt_range(values, scale=1.0, digits=1):
    if not values:
        return "–"
    vals = [v * scale for v in values]
    return "%s (%s–%s)" % (fmt(median(vals), digits), fmt(min(vals), digits), fmt(max(vals), digits))


def machine() -> dict:
    model, cores = "unknown", os.cpu_count()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as f:
            kb = int(f.readline().split()[1])
            memory = "%.0f GiB" % (kb / 2**20)
    except (OSError, ValueError, IndexError):
        pass
    return {"cpu": model, "cores": cores, "memory": memory, "kernel": platform.release()}


def git_state() -> str:
    def run(*args):
        return subprocess.run(["git", *args], cwd=REPO, capture_output=True, text=True).stdout.strip()

    head = run("rev-parse", "--short", "HEAD")
    dirty = run("status", "--short", "--", "src", "python", "CMakeLists.txt")
    return head + (" with uncommitted changes in src/ or python/" if dirty else "")


class Workload:
    """The runs of one workload on one Python, reduced to the figures of
    the report."""

    def __init__(self, name, runs, expected):
        self.name = name
        self.expected = expected
        self.runs = [r for r in runs if "error" not in r]
        self.errors = [r for r in runs if "error" in r]
        self.baseline = median([r["baseline_seconds"] for r in self.runs])

    def of(self, tool):
        return [r for r in self.runs if r["tool"] == tool]

    def seconds(self, tool):
        return [r["seconds"] for r in self.of(tool)]

    def added(self, tool):
        """Median added seconds."""
        s = self.seconds(tool)
        return median(s) - self.baseline if s else float("nan")

    def ns_per_pair(self, tool):
        if not self.expected:
            return float("nan")
        return self.added(tool) / (self.expected / 2) * 1e9

    def slowdown(self, tool):
        s = self.seconds(tool)
        return median(s) / self.baseline if s and self.baseline > 0 else float("nan")

    def ratio(self, tool, peer):
        a, b = self.added(tool), self.added(peer)
        return a / b if b and b > 0 and not math.isnan(a) else float("nan")

    def events_seen(self, tool):
        values = [r.get("events_seen") for r in self.of(tool) if r.get("events_seen") is not None]
        return median(values) if values else None

    def bytes_per_event(self, tool):
        values = []
        for r in self.of(tool):
            events = r.get("records") or r.get("events_seen")
            if r.get("trace_bytes") and events:
                values.append(r["trace_bytes"] / events)
        return median(values) if values else None

    def rss_mb(self, tool):
        values = [(r["rss_recording_kb"] - r["rss_before_kb"]) / 1024 for r in self.of(tool)]
        return median(values) if values else None

    def mb_per_s(self, tool, key):
        values = [r["trace_bytes"] / r[key] / 1e6 for r in self.of(tool) if r.get(key) and r.get("trace_bytes")]
        return values

    def records_check(self, tool):
        if not tool.startswith("mavu"):
            return ""
        runs = self.of(tool)
        bad = [r for r in runs if not r.get("records_ok")]
        if not runs:
            return "no run"
        crashed = [r for r in runs if r.get("exit_status")]
        note = ""
        if crashed:
            note = "; **process ended with status %d in %d runs**" % (crashed[0]["exit_status"], len(crashed))
        plugin = [r.get("plugin_records", 0) for r in runs]
        if any(plugin):
            note += "; %s plugin records" % fmt(median(plugin))
        if bad:
            return "**LOST** (%s of %s)%s" % (bad[0].get("records"), self.expected, note)
        return "%d/%d ok%s" % (len(runs), len(runs), note)


def load_results():
    out = []
    for path in sorted(glob.glob(os.path.join(RESULTS, "results-*.json"))):
        with open(path) as f:
            out.append(json.load(f))
    out.sort(key=lambda r: [int(x) for x in r["python"].split(".")])
    return out


def workloads_of(result):
    names = list(result["expected"])
    return [Workload(n, [r for r in result["runs"] if r["workload"] == n], result["expected"][n]) for n in names]


def tools_of(result):
    seen = []
    for r in result["runs"]:
        if r["tool"] not in seen:
            seen.append(r["tool"])
    order = list(TOOL_LABELS)
    return sorted(seen, key=lambda t: order.index(t) if t in order else 99)


def workload_table(w: Workload, tools):
    lines = [
        "| tool | events seen | time ms, median (min–max) | slowdown × | added ns per call+return pair | "
        "× no-op C | × cProfile | × VizTracer | × VizTracer +args | × Python tracer | bytes/event | "
        "peak RSS +MB | build MB/s | save MB/s | records |",
        "|" + "---|" * 15,
    ]
    lines.append("| no profiler | – | %s | 1.0 | – | | | | | | | | | | |" % fmt(w.baseline * 1e3, 2))
    for tool in tools:
        if not w.of(tool):
            continue
        ratios = []
        for peer in PEERS:
            r = w.ratio(tool, peer)
            ratios.append("" if peer == tool else fmt(r, 2 if r < 1 else 1))
        build = w.mb_per_s(tool, "build_s")
        save = w.mb_per_s(tool, "save_s")
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            TOOL_LABELS.get(tool, tool),
            fmt(w.events_seen(tool)) if w.events_seen(tool) is not None else "not counted",
            fmt_range(w.seconds(tool), 1e3, 2),
            fmt(w.slowdown(tool), 1),
            fmt(w.ns_per_pair(tool)),
            " | ".join(ratios),
            fmt(w.bytes_per_event(tool)),
            fmt(w.rss_mb(tool), 1),
            fmt(median(build)) if build else "–",
            fmt(median(save)) if save else "–",
            w.records_check(tool),
        ))
    return "\n".join(lines)


def summary_table(ws, tools):
    head = "| workload | events recorded | no profiler ms | " + " | ".join(TOOL_LABELS[t] for t in tools) + " |"
    lines = [head, "|" + "---|" * (3 + len(tools))]
    for w in ws:
        cells = [fmt(w.slowdown(t), 1) + "×" if w.of(t) else "–" for t in tools]
        lines.append("| %s | %s | %s | %s |" % (w.name, fmt(w.expected), fmt(w.baseline * 1e3, 2), " | ".join(cells)))
    return "\n".join(lines)


def per_pair_table(ws, tools):
    head = "| workload | " + " | ".join(TOOL_LABELS[t] for t in tools) + " |"
    lines = [head, "|" + "---|" * (1 + len(tools))]
    for w in ws:
        cells = [fmt(w.ns_per_pair(t)) if w.of(t) else "–" for t in tools]
        lines.append("| %s | %s |" % (w.name, " | ".join(cells)))
    return "\n".join(lines)


def verdict(ok):
    return "**met**" if ok else "**not met**"


def targets(result) -> list:
    """(number, text, met or None, figures) for the seven targets."""
    ws = {w.name: w for w in workloads_of(result)}
    micro = result.get("micro", {})
    out = []

    heavy = [ws[n] for n in workloads.CALL_HEAVY if n in ws]
    r1 = [(w.name, w.ratio("mavu_full", "viztracer_args")) for w in heavy]
    ok1 = all(r <= 0.5 for _, r in r1) if r1 else None
    out.append((1, "full recording adds ≤ 0.5× the time VizTracer +args +retval adds (call-heavy workloads)", ok1,
                ", ".join("%s %s×" % (n, fmt(r, 2)) for n, r in r1)))

    r2 = [(w.name, w.ratio("mavu_const", "noop_c")) for w in heavy]
    floor = micro.get("floor", {})
    extra = ""
    if "mavu_const" in floor and "noop_c" in floor:
        extra = "; micro f(a, b, c): %s ns vs %s ns per pair = %s×" % (
            fmt(floor["mavu_const"]["median"]), fmt(floor["noop_c"]["median"]),
            fmt(floor["mavu_const"]["median"] / floor["noop_c"]["median"], 1))
    ok2 = all(r <= 10 for _, r in r2) if r2 else None
    out.append((2, "native core alone (constant serializer) adds ≤ 10× the no-op C profile function per pair", ok2,
                ", ".join("%s %s×" % (n, fmt(r, 1)) for n, r in r2) + extra))

    rej = micro.get("rejected", {})
    if "mavu_full" in rej and "noop_c" in rej:
        ratio = rej["mavu_full"]["median"] / rej["noop_c"]["median"]
        out.append((3, "a frame the filters reject adds ≤ 1.5× the no-op C profile function", ratio <= 1.5,
                    "%s ns vs %s ns per pair (ranges %s–%s and %s–%s) = %s×" % (
                        fmt(rej["mavu_full"]["median"]), fmt(rej["noop_c"]["median"]),
                        fmt(rej["mavu_full"]["min"]), fmt(rej["mavu_full"]["max"]),
                        fmt(rej["noop_c"]["min"]), fmt(rej["noop_c"]["max"]), fmt(ratio, 2))))
    else:
        out.append((3, "a frame the filters reject adds ≤ 1.5× the no-op C profile function", None, "not measured"))

    ser = micro.get("serializer", {})
    if "dump_msgpack" in ser:
        ratio = ser["dump_msgpack"]["median"] / ser["msgspec"]["median"]
        out.append((4, "dump_msgpack of a typical locals dict ≤ 1.2× msgspec.msgpack.encode", ratio <= 1.2,
                    "%s ns vs %s ns per call = %s× (serializer: %s; lightweight_repr: %s ns)" % (
                        fmt(ser["dump_msgpack"]["median"]), fmt(ser["msgspec"]["median"]), fmt(ratio, 1),
                        ser.get("serializer"), fmt(ser["dump_msgpack_lightweight_repr"]["median"]))))
    else:
        out.append((4, "dump_msgpack of a typical locals dict ≤ 1.2× msgspec.msgpack.encode", None, "not measured"))

    bs = micro.get("build_save", {})
    if "build_mb_s" in bs:
        b, s = bs["build_mb_s"]["median"], bs["save_mb_s"]["median"]
        size = median([r["doc_bytes"] for r in bs["runs"]]) / 1e6
        out.append((5, "build ≥ 1 GB/s of record bytes; save to SQLite ≥ 200 MB/s", b >= 1000 and s >= 200,
                    "build %s MB/s (%s–%s), save %s MB/s (%s–%s), on a %s MB trace" % (
                        fmt(b), fmt(bs["build_mb_s"]["min"]), fmt(bs["build_mb_s"]["max"]),
                        fmt(s), fmt(bs["save_mb_s"]["min"]), fmt(bs["save_mb_s"]["max"]), fmt(size, 1))))
    else:
        out.append((5, "build ≥ 1 GB/s of record bytes; save to SQLite ≥ 200 MB/s", None, "not measured"))

    th = micro.get("threads", {})
    if "one" in th and "two" in th:
        ratio = th["two"]["median"] / th["one"]["median"]
        out.append((6, "two recording threads: per-event cost ≤ 1.2× one thread", ratio <= 1.2,
                    "%s ns vs %s ns per event (ranges %s–%s, %s–%s) = %s×" % (
                        fmt(th["two"]["median"]), fmt(th["one"]["median"]), fmt(th["two"]["min"]),
                        fmt(th["two"]["max"]), fmt(th["one"]["min"]), fmt(th["one"]["max"]), fmt(ratio, 2))))
    else:
        out.append((6, "two recording threads: per-event cost ≤ 1.2× one thread", None, "not measured"))

    mavu_runs = [r for r in result["runs"] if r["tool"].startswith("mavu")]
    failed_runs = [r for r in mavu_runs if "error" in r]
    lost = [r for r in mavu_runs if "error" not in r and not r.get("records_ok")]
    thread_lost = [m for layout in ("one", "two") for m in th.get(layout, {}).get("missing_records", [])]
    thread_bad = [m for m in thread_lost if m != 0]
    total_records = sum(r.get("records", 0) for r in mavu_runs if "error" not in r)
    ok7 = not lost and not failed_runs and not thread_bad and bool(mavu_runs)
    detail = "%d mavu traces, %s records, every count equal to the pure-Python counter's" % (
        len(mavu_runs) - len(failed_runs), fmt(total_records)) if ok7 else \
        "%d traces with lost or malformed records, %d failed runs: %s" % (
            len(lost) + len(thread_bad), len(failed_runs),
            "; ".join("%s/%s: %s of %s" % (r["tool"], r["workload"], r.get("records"), r.get("expected_records"))
                      for r in lost[:6]))
    if thread_lost and not thread_bad:
        detail += "; %d two-thread traces complete" % len(thread_lost)
    crashed = [r for r in result["runs"] if r.get("exit_status")]
    if crashed:
        kinds = sorted({"%s/%s" % (r["tool"], r["workload"]) for r in crashed})
        detail += ("; separately, %d measured processes then ended with status %s (%s): see Failures"
                   % (len(crashed), sorted({r["exit_status"] for r in crashed}), ", ".join(kinds)))
    out.append((7, "every trace decodes and holds exactly the expected number of records", ok7, detail))
    return out


def micro_tables(micro) -> list:
    """The focused measurements as small tables: median (min–max)."""
    def cell(d, digits=0):
        return "%s (%s–%s)" % (fmt(d["median"], digits), fmt(d["min"], digits), fmt(d["max"], digits))

    out = []
    for mode, title in (("floor", "f(a, b, c) called from a recorded loop: added ns per call+return pair"),
                        ("rejected", "g(a, b, c) compiled as \"/x/site-packages/m.py\" (rejected by the "
                                     "filters): added ns per call+return pair")):
        data = micro.get(mode, {})
        if "error" in data:
            out.append("- %s: failed: %s" % (mode, data["error"][-200:]))
            continue
        rows = [(TOOL_LABELS.get(k, k), v) for k, v in data.items() if isinstance(v, dict) and "median" in v]
        if rows:
            out.append("%s:\n" % title)
            out.append("| tool | ns per pair | calls |")
            out.append("|---|---|---|")
            out.extend("| %s | %s | %s |" % (label, cell(v), fmt(v.get("calls"))) for label, v in rows)
            out.append("")
    ser = micro.get("serializer", {})
    if "dump_msgpack" in ser:
        out.append("Encoding a typical locals dictionary %s, ns per call (%s; %d vs %d bytes):\n" % (
            ser.get("value", ""), ser.get("serializer"), ser.get("dump_msgpack_bytes", 0),
            ser.get("msgspec_bytes", 0)))
        out.append("| encoder | ns per call |")
        out.append("|---|---|")
        for key, label in (("dump_msgpack", "mavu.serialize.dump_msgpack"),
                           ("dump_msgpack_lightweight_repr", "mavu.serialize.dump_msgpack_lightweight_repr"),
                           ("msgspec", "msgspec.msgpack.Encoder(enc_hook=repr).encode")):
            out.append("| %s | %s |" % (label, cell(ser[key])))
        out.append("")
    th = micro.get("threads", {})
    if "one" in th:
        out.append("Recording threads (threading on, fib in worker threads), added ns per recorded event:\n")
        out.append("| layout | ns per event | records expected | records missing per run |")
        out.append("|---|---|---|---|")
        for layout, label in (("one", "one thread, fib twice"), ("two", "two threads at once, fib each")):
            d = th[layout]
            out.append("| %s | %s | %s | %s |" % (label, cell(d), fmt(d["expected_records"]),
                                                  ", ".join(str(m) for m in d["missing_records"])))
        out.append("")
    bs = micro.get("build_save", {})
    if "runs" in bs:
        out.append("Building and saving one large trace (fib under full recording):\n")
        out.append("| records | document MB | build ms (CPU) | build MB/s of records | save ms (wall) | save MB/s "
                   "| in parts, stored ms (wall) | in parts MB/s |")
        out.append("|---|---|---|---|---|---|---|---|")
        for r in bs["runs"]:
            parts_s = r.get("store_parts_s")
            out.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                fmt(r["records"]), fmt(r["doc_bytes"] / 1e6, 1), fmt(r["build_s"] * 1e3, 1),
                fmt(r["record_bytes"] / r["build_s"] / 1e6), fmt(r["save_s"] * 1e3, 1),
                fmt(r["doc_bytes"] / r["save_s"] / 1e6), fmt(parts_s * 1e3 if parts_s else None, 1),
                fmt(r["doc_bytes"] / parts_s / 1e6 if parts_s else None)))
        out.append("")
    return out


def load_real_suites():
    out = []
    for path in sorted(glob.glob(os.path.join(RESULTS, "real-suites-*.json"))):
        with open(path) as f:
            out.append(json.load(f))
    out.sort(key=lambda r: [int(x) for x in r["python"].split(".")])
    return out


def real_suites_section(results) -> list:
    """Libraries' own test suites under `pytest --mavu`, and a long `mavu
    run` (benchmarks/real_suites.py)."""
    out = ["## Real suites\n",
           "From `benchmarks/real_suites.py`: each library's own tests from its sdist, plain and under "
           "`pytest --mavu` (one trace per test), in fresh processes; then a loop of calls of a "
           "two-argument function, plain and under `mavu run`. Peak RSS and wall time from "
           "`/usr/bin/time`; database size is the files on disk. Calls over 1 ms: counted by the plain "
           "program itself, and from the trace's timestamps under mavu, raw and without the recorder's "
           "pause records (`mavu.pauses`); on a shared machine the scheduler holds any program up now and "
           "then, so the plain count per second of run time is the floor.\n"]
    for result in results:
        out.append("### Python %s (%s)\n" % (result["python"], result.get("date", "")))
        out.append("| suite | outcomes | same | wall plain → mavu | peak RSS plain → mavu | database | kept | capped |")
        out.append("|---|---|---|---|---|---|---|---|")
        for s in result.get("suites", []):
            p, m = s["plain"], s["mavu"]
            out.append("| %s | %s | %s | %s s → %s s (%s×) | %s MB → %s MB | %s MB | %s | %s |" % (
                s["suite"], ", ".join("%d %s" % (n, k) for k, n in sorted(m["outcomes"].items())),
                "yes" if s["same_outcomes"] else "**no**", fmt(p["wall_s"], 1), fmt(m["wall_s"], 1),
                fmt(m["wall_s"] / p["wall_s"], 1) if p["wall_s"] else "–", fmt(p["rss_mb"]), fmt(m["rss_mb"]),
                fmt(m["db_mb"], 1), m.get("kept_documents", 0), m.get("capped_tests", 0)))
        out.append("")
        long = result.get("long")
        if long and "error" not in long:
            p, m = long["plain"], long["mavu"]
            out.append("Loop of %s calls (%s recorded events):\n" % (fmt(long["calls"]), fmt(long["events"])))
            out.append("| run | wall s | peak RSS MB | on disk MB | documents | pauses (longest) |")
            out.append("|---|---|---|---|---|---|")
            out.append("| plain | %s | %s | – | – | – |" % (fmt(p["wall_s"], 2), fmt(p["rss_mb"])))
            out.append("| mavu run | %s | %s | %s | %s | %s (%s ms) |" % (
                fmt(m["wall_s"], 2), fmt(m["rss_mb"]), fmt(m["db_mb"], 1), fmt(m.get("documents")),
                fmt(m.get("pauses")), fmt(m.get("longest_pause_ms"), 1)))
            out.append("")
            out.append("Calls of f longer than 1 ms (timed in the program: wall clock, and the thread's CPU time; "
                       "from the trace: its timestamps, and without the recorder's pauses):\n")
            out.append("| run | timed wall s | wall > 1 ms | CPU > 1 ms | trace > 1 ms | trace without pauses |")
            out.append("|---|---|---|---|---|---|")
            out.append("| plain | %s | %s | %s | – | – |" % (
                fmt(p.get("timed_wall_s"), 2), fmt(p.get("calls_over_1ms")), fmt(p.get("calls_over_1ms_cpu"))))
            out.append("| mavu run | %s | %s | %s | %s | %s |" % (
                fmt(m.get("timed_wall_s"), 2), fmt(m.get("timed_calls_over_1ms")),
                fmt(m.get("timed_calls_over_1ms_cpu")), fmt(m.get("calls_over_1ms")),
                fmt(m.get("calls_over_1ms_without_pauses"))))
            out.append("")
        elif long:
            out.append("Long run failed: %s\n" % long["error"][-300:])
    return out


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(results), 1, figsize=(14, 4.6 * len(results)), squeeze=False)
    colors = plt.get_cmap("tab10")
    for ax, result in zip(axes[:, 0], results):
        ws = workloads_of(result)
        tools = [t for t in PLOT_TOOLS if any(w.of(t) for w in ws)]
        width = 0.8 / max(1, len(tools))
        for i, tool in enumerate(tools):
            xs = [j + (i - (len(tools) - 1) / 2) * width for j in range(len(ws))]
            ys = [w.slowdown(tool) for w in ws]
            lows = [min(w.seconds(tool)) / w.baseline if w.of(tool) else float("nan") for w in ws]
            highs = [max(w.seconds(tool)) / w.baseline if w.of(tool) else float("nan") for w in ws]
            err = [[max(0, y - lo) for y, lo in zip(ys, lows)], [max(0, hi - y) for y, hi in zip(ys, highs)]]
            ax.bar(xs, ys, width, label=TOOL_LABELS[tool], color=colors(i), yerr=err, capsize=1.5,
                   error_kw={"elinewidth": 0.6})
        ax.set_yscale("log")
        ax.axhline(1.0, color="black", linewidth=0.6)
        ax.set_xticks(range(len(ws)))
        ax.set_xticklabels(["%s\n%s events" % (w.name, fmt(w.expected)) for w in ws], fontsize=8)
        ax.set_ylabel("time / unprofiled time (log)")
        ax.set_title("Python %s: slowdown per workload, median of %d fresh-process runs (bars: min–max)"
                     % (result["python"], result.get("reps", 0)), fontsize=10)
        ax.grid(axis="y", which="both", linewidth=0.3, alpha=0.5)
        ax.legend(fontsize=7, ncol=4, loc="upper left")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def where_time_goes() -> str:
    parts = []
    for path in sorted(glob.glob(os.path.join(RESULTS, "profile-*.md"))):
        with open(path) as f:
            parts.append(f.read().strip())
    analysis = os.path.join(HERE, "ANALYSIS.md")
    if os.path.exists(analysis):
        with open(analysis) as f:
            parts.append(f.read().strip())
    return "\n\n".join(parts) if parts else "Not measured in this run (run.py without --skip-profile)."


def main():
    results = load_results()
    if not results:
        sys.exit("no results in %s: run benchmarks/run.py first" % RESULTS)
    m = machine()
    out = []
    out.append("# Benchmarks: mavu beside the tools a user would pick instead\n")
    out.append("Generated by `benchmarks/run.py` on %s from the results in `benchmarks/results/`." %
               time.strftime("%Y-%m-%d"))
    out.append("")
    out.append("- Machine: %s, %s cores (os.cpu_count), %s memory, Linux %s; virtualised and shared with other "
               "developers' builds and test runs, so absolute figures are noisy: compare ratios measured in the "
               "same run." % (m["cpu"], m["cores"], m["memory"], m["kernel"]))
    out.append("- Pythons: " + "; ".join("%s (run %s; %s)" % (
        r["python"], r["date"], ", ".join("%s %s" % kv for kv in sorted(r.get("versions", {}).items())))
        for r in results))
    out.append("- mavu: a regular (non-editable) Release install of %s." % "; ".join(sorted(
        {"%s for %s" % (r.get("source", git_state()), r["python"]) for r in results})))
    sers = {r.get("serializer") for res in results for r in res["runs"] if r.get("serializer")}
    out.append("- Serializer: %s." % ", ".join(sorted(sers)))
    out.append("- Sizes: %s; %s fresh-process runs per (tool, workload), interleaved; each process also times the "
               "workload unprofiled 5 times (the baseline is the median over all processes of that workload)." %
               (results[0]["size"], results[0].get("reps")))
    out.append("- Events recorded: call and return events of frames that mavu's filter keeps, counted by a "
               "pure-Python `sys.setprofile` counter beforehand; every mavu trace is decoded and its record count "
               "compared with it. \"Events seen\" is what each tool itself counted (cProfile: 2 × calls, built-ins "
               "included; VizTracer: 2 × entries, built-ins and library code included).")
    out.append("- Times are CPU time of the process (`time.process_time`), which other processes on the machine "
               "inflate much less than wall time; saving is timed on the wall clock, since it waits for the disk.")
    out.append("- Added ns per call+return pair = (median time − unprofiled time) / (recorded events / 2); the "
               "× columns divide a tool's added time by a peer's. Peak RSS +MB: growth of the process's peak RSS "
               "during the profiled run. Build/save MB/s: trace bytes (MB = 10^6 bytes) over the time of "
               "`build_trace()` and `mavu.db.save_trace_in_sqlite` (VizTracer: `parse()` and `save()` to JSON; "
               "Python tracer: `msgpack.packb` of its records).")
    out.append("")
    out.append("![slowdown per workload](report.png)\n")

    out.append("## Targets\n")
    for result in results:
        out.append("### Python %s\n" % result["python"])
        out.append("| # | target | verdict | figures |")
        out.append("|---|---|---|---|")
        for number, text, ok, figures in targets(result):
            out.append("| %d | %s | %s | %s |" % (number, text, "not measured" if ok is None else verdict(ok),
                                                    figures))
        out.append("")

    failures = []
    for result in results:
        for r in result["runs"]:
            if "error" in r:
                failures.append("- Python %s, %s on %s: %s" % (result["python"], r["tool"], r["workload"],
                                                                 r["error"][-300:].replace("\n", " ")))
            elif r.get("exit_status"):
                failures.append("- Python %s, %s on %s: the run was measured and its trace checked, then the "
                                "process ended with status %d%s" % (
                                    result["python"], r["tool"], r["workload"], r["exit_status"],
                                    " (SIGSEGV)" if r["exit_status"] == -11 else ""))
        for mode, data in result.get("micro", {}).items():
            if "error" in data:
                failures.append("- Python %s, micro %s: %s" % (result["python"], mode, data["error"][-300:]))
    out.append("## Failures\n")
    if failures:
        # One line per distinct failure, with its count.
        counted = {}
        for line in failures:
            counted[line] = counted.get(line, 0) + 1
        out.extend("%s (%d×)" % (line, n) if n > 1 else line for line, n in counted.items())
    else:
        out.append("None: every run finished normally.")
    out.append("")

    for result in results:
        ws = workloads_of(result)
        tools = tools_of(result)
        out.append("## Python %s\n" % result["python"])
        out.append("### Slowdown (time / unprofiled time, medians)\n")
        out.append(summary_table(ws, tools))
        out.append("")
        out.append("### Added nanoseconds per recorded call+return pair\n")
        out.append(per_pair_table(ws, tools))
        out.append("")
        for w in ws:
            out.append("### %s: %s\n" % (w.name, workloads.DESCRIPTIONS.get(w.name, "")))
            out.append("%s call and return events recorded by mavu." % fmt(w.expected))
            if w.errors:
                out.append(" Failed runs: " + "; ".join("%s: %s" % (r["tool"], r["error"][:200]) for r in w.errors))
            out.append("")
            out.append(workload_table(w, tools))
            out.append("")
        micro = result.get("micro", {})
        if micro:
            out.append("### Focused measurements (micro.py)\n")
            out.extend(micro_tables(micro))
            out.append("")

    suites = load_real_suites()
    if suites:
        out.extend(real_suites_section(suites))

    out.append("## Where the time goes\n")
    out.append(where_time_goes())
    out.append("")
    with open(os.path.join(HERE, "REPORT.md"), "w") as f:
        f.write("\n".join(out) + "\n")
    plot(results, os.path.join(HERE, "report.png"))


if __name__ == "__main__":
    main()
