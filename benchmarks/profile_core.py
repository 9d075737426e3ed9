"""Where mavu's time goes: the per-event cost of the native core, split by
what it does, measured with valgrind's callgrind (instruction counts, exact
attribution by call edge) and, where perf works, perf (CPU-time samples).

    python3 benchmarks/profile_core.py [--pythons 3.11,3.13]

Builds this checkout into its own virtual environment (RelWithDebInfo: -O2
with debug information, frame pointers, not stripped, so that functions
have names) under --venv-dir, then profiles benchmarks/_profile_target.py.
Writes benchmarks/results/profile-<version>.json and .md; report.py puts the
Markdown into the report.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")
sys.path.insert(0, HERE)
import run  # noqa: E402

# Direct callees of the record path, grouped by what they do. The first
# pattern that matches a callee's name decides its group.
RECORD_GROUPS = [
    ("serializer: the Python code of mavu.serialize", [r"^mavu::call1\("]),
    ("serializer bridge: import mavu.serialize, look the function up, copy the bytes", [r"^mavu::dump_value"]),
    ("locals snapshot (frame.f_locals, __builtins__ check)", [r"PyFrame_GetLocals", r"PyDict_Contains",
                                                              r"PyDict_Copy", r"FastToLocals", r"locals_for_record"]),
    ("working directory", [r"current_working_dir", r"relative_path", r"getcwd"]),
    ("qualified name", [r"get_qualname"]),
    ("frame id (ULID: clock + ChaCha random)", [r"mavu::frame_id", r"new_ulid_text", r"ThreadRandom"]),
    ("timestamp (clock)", [r"^mavu::timestamp", r"clock_gettime", r"read_clock"]),
    ("thread identity and thread-slot lookup", [r"ThreadSlots::", r"cached_thread_identity", r"current_thread"]),
    ("call site", [r"user_code_call_site"]),
    ("call-frame stack", [r"update_call_frames"]),
    ("hand-over to the buffers (push_frames, its lock)", [r"push_frames", r"push_frame_data"]),
    ("frame-id map (unordered_map)", [r"_Hashtable", r"unordered_map", r"_Map_base", r"hashtable"]),
    ("record writing (msgpack writers, path, inlined helpers, record_event's own code)",
     [r"msgpack::", r"push_back", r"memcpy", r"memmove", r"strlen", r"write_"]),
    ("allocation of the record", [r"operator delete", r"^operator new", r"^malloc", r"^free", r"^operator delete", r"_M_create",
                                  r"realloc", r"_M_mutate", r"_M_append", r"reserve"]),
]
EVENT_GROUPS = [
    ("plugin phase (plugin table lookup, its lock)", [r"run_plugin_phase"]),
    ("frame filter (should_record)", [r"should_record"]),
]


class Callgrind:
    """Self costs and call edges (with inclusive cost) from a callgrind
    output file."""

    def __init__(self, path: str):
        self.self_cost = collections.Counter()
        self.edges = collections.Counter()  # (caller, callee) -> inclusive Ir
        self.edge_calls = collections.Counter()
        names = {}

        def resolve(text):
            m = re.match(r"\((\d+)\)(?: (.*))?", text.strip())
            if not m:
                return text.strip()
            if m.group(2) is not None:
                names[m.group(1)] = m.group(2)
            return names.get(m.group(1), m.group(1))

        current = callee = None
        pending = None
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("fn="):
                    current = resolve(line[3:])
                elif line.startswith("cfn="):
                    callee = resolve(line[4:])
                elif line.startswith("calls="):
                    pending = int(line[6:].split()[0])
                elif line and (line[0].isdigit() or line[0] in "+-*"):
                    parts = line.split()
                    cost = int(parts[1]) if len(parts) > 1 else 0
                    if pending is not None:
                        self.edges[(current, callee)] += cost
                        self.edge_calls[(current, callee)] += pending
                        pending = None
                    else:
                        self.self_cost[current] += cost

    def find(self, pattern):
        return [n for n in self.self_cost if re.search(pattern, n)] + \
               [n for (_, n) in self.edges if re.search(pattern, n) and n not in self.self_cost]

    def inclusive(self, name):
        return self.self_cost[name] + sum(c for (a, b), c in self.edges.items() if a == name and b != name)

    def callees(self, name):
        return {b: c for (a, b), c in self.edges.items() if a == name and b != name}

    def total_of(self, pattern):
        """Inclusive cost of every function matching pattern, counted from
        its callers (each call edge once)."""
        return sum(c for (a, b), c in self.edges.items() if re.search(pattern, b) and not re.search(pattern, a))


def one(names, what):
    if not names:
        raise SystemExit("callgrind output has no function matching %s" % what)
    return names[0]


def breakdown(cg: Callgrind, records: int) -> dict:
    callback = one([n for n in cg.self_cost if n.startswith("mavu::profile_callback")], "profile_callback")
    total = cg.inclusive(callback)
    record_event = one([n for n in cg.self_cost if "MavuProfiler::record_event" in n], "record_event")
    handle_event = one([n for n in cg.self_cost if "MavuProfiler::handle_event" in n], "handle_event")
    groups = collections.OrderedDict()
    unmatched = collections.Counter()

    def assign(callees, table):
        for name, cost in callees.items():
            for label, patterns in table:
                if any(re.search(p, name) for p in patterns):
                    groups[label] = groups.get(label, 0) + cost
                    break
            else:
                unmatched[name] += cost

    # The serializer call is inside dump_value: split it out.
    rec_callees = cg.callees(record_event)
    for name in list(rec_callees):
        if name.startswith("mavu::dump_value"):
            inner = cg.callees(name)
            call1 = sum(c for n, c in inner.items() if n.startswith("mavu::call1("))
            groups["serializer: the Python code of mavu.serialize"] = \
                groups.get("serializer: the Python code of mavu.serialize", 0) + call1
            groups["serializer bridge: import mavu.serialize, look the function up, copy the bytes"] = \
                groups.get("serializer bridge: import mavu.serialize, look the function up, copy the bytes", 0) + \
                rec_callees.pop(name) - call1
    assign(rec_callees, RECORD_GROUPS)
    label = "record writing (msgpack writers, path, inlined helpers, record_event's own code)"
    groups[label] = groups.get(label, 0) + cg.self_cost[record_event]
    other_handle = {n: c for n, c in cg.callees(handle_event).items() if n != record_event}
    assign(other_handle, EVENT_GROUPS)
    glue = total - cg.inclusive(handle_event)
    groups["callback entry: event checks, code/file/name reads, error guard (profile_callback, profile, "
           "handle_event's own code)"] = glue + cg.self_cost[handle_event]
    locks = cg.total_of(r"^pthread_mutex_(lock|unlock|trylock)|^__pthread_mutex_(lock|unlock|trylock)")
    import_module = cg.total_of(r"^mavu::import_module")
    memmem = cg.total_of(r"^memmem")
    unmatched_total = sum(unmatched.values())
    groups["other (freeing the batch, reference counts, line number)"] = unmatched_total
    per_event = {k: v / records for k, v in groups.items()}
    return {
        "records": records,
        "instructions_per_event": total / records,
        "groups": per_event,
        "of_which": {
            "mutex lock/unlock/trylock, all callers": locks / records,
            "import_module (sys.modules lookup), all callers": import_module / records,
            "memmem (file-name fragment search), all callers": memmem / records,
        },
        "unmatched": {k: v / records for k, v in unmatched.most_common(8)},
    }


def ensure_profile_venv(interpreter: str, venv_dir: str, source: str) -> str:
    version = subprocess.run([interpreter, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    venv = os.path.join(venv_dir, "venv-%s-prof" % version)
    python = os.path.join(venv, "bin", "python")
    if not os.path.exists(python):
        subprocess.run([interpreter, "-m", "venv", venv], check=True)
        run.pip(python, "--upgrade", "pip")
        run.pip(python, "scikit-build-core>=0.9", "msgpack>=1.0", "msgspec")
    digest = run.sources_digest(source)
    stamp = os.path.join(venv, ".mavu-sources")
    if not os.path.exists(stamp) or open(stamp).read() != digest:
        run.pip(python, "--no-build-isolation", "--no-deps", "--force-reinstall", source,
                "-Cbuild-dir=" + os.path.join(venv, "build"), "-Ccmake.build-type=RelWithDebInfo",
                "-Cinstall.strip=false", "-Ccmake.define.CMAKE_CXX_FLAGS=-fno-omit-frame-pointer")
        with open(stamp, "w") as f:
            f.write(digest)
    return python


def target(python, mode, workload, repeat=1, count=False):
    return [python, os.path.join(HERE, "_profile_target.py"), mode, workload, str(repeat)] + \
        (["--count"] if count else [])


def run_callgrind(python, mode, workload):
    out = tempfile.mktemp(prefix="mavu-callgrind-")
    proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                           "--toggle-collect=mavu::profile_callback*", *target(python, mode, workload, count=True)],
                          capture_output=True, text=True, cwd=HERE)
    records = int(proc.stdout.strip().splitlines()[-1])
    cg = Callgrind(out)
    os.remove(out)
    return breakdown(cg, records)


PERF_PARTS = [
    ("the whole profile callback", r"^mavu::profile_callback"),
    ("record path (record_event)", r"MavuProfiler::record_event"),
    ("serializer bridge, with the serializer (dump_value)", r"^mavu::dump_value"),
    ("the Python serializer itself (call1)", r"^mavu::call1$"),
    ("import of mavu.serialize at each call (import_module)", r"^mavu::import_module"),
    ("frame filter (should_record)", r"^mavu::should_record"),
    ("qualified name (get_qualname)", r"^mavu::get_qualname"),
    ("locals snapshot (PyFrame_GetLocals; on 3.13 the proxy's copy is inlined: see callgrind)", r"^PyFrame_GetLocals"),
    ("frame id (frame_id)", r"^mavu::frame_id"),
    ("hand-over to the buffers (push_frames)", r"MavuProfiler::push_frames"),
    ("plugin phase (run_plugin_phase)", r"^mavu::run_plugin_phase"),
    ("thread-slot lookup (ThreadSlots::lookup)", r"ThreadSlots::lookup"),
    ("working directory (current_working_dir)", r"current_working_dir"),
    ("timestamp", r"^mavu::timestamp"),
]


def run_perf(python, mode, workload, repeat):
    """CPU-clock samples with DWARF call graphs: the share of the run spent
    inside each part of the profile callback, callees included."""
    data = tempfile.mktemp(prefix="mavu-perf-")
    proc = subprocess.run(["perf", "record", "-q", "--call-graph", "dwarf,16384", "-F", "1999", "-o", data,
                           *target(python, mode, workload, repeat)], capture_output=True, text=True, cwd=HERE)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip()[-300:]}
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--children", "--sort", "symbol",
                             "-g", "none", "--percent-limit", "0.3"], capture_output=True, text=True).stdout
    os.remove(data)
    children = {}
    for line in report.splitlines():
        m = re.match(r"\s+([\d.]+)%\s+([\d.]+)%\s+\[[.k]\]\s+(.*)", line)
        if m:
            name = re.split(r"\s{2,}", m.group(3).strip())[0]
            name = re.sub(r"\[abi:cxx11\]", "", name)
            children.setdefault(name, float(m.group(1)))
    parts = {}
    for label, pattern in PERF_PARTS:
        matches = [v for n, v in children.items() if re.search(pattern, n)]
        parts[label] = max(matches) if matches else 0.0
    return {"parts_pct_of_process": parts}


def perf_stat_seconds(python, mode, workload, repeat):
    """Task-clock seconds of the whole process (perf stat)."""
    proc = subprocess.run(["perf", "stat", "-x", ",", "-e", "task-clock", *target(python, mode, workload, repeat)],
                          capture_output=True, text=True, cwd=HERE)
    for line in proc.stderr.splitlines():
        if "task-clock" in line:
            return float(line.split(",")[0]) / 1e3
    return None


def markdown(version, results) -> str:
    out = ["### Python %s: per-event cost of the native core, by what it does (%s)\n" % (
        version, results.get("source", "?"))]
    out.append("Instruction counts from `valgrind --tool=callgrind`, collected only inside mavu's profile "
               "callback, split exactly along call edges, divided by the number of recorded events (call and "
               "return of every `fib` frame, workload `fib`); build: RelWithDebInfo (-O2 -g). Small helpers "
               "that the compiler inlined into `record_event` count as record writing.\n")
    modes = list(results["callgrind"])
    labels = []
    for mode in modes:
        for label in results["callgrind"][mode]["groups"]:
            if label not in labels:
                labels.append(label)
    out.append("| part of the event | " + " | ".join("%s: instr./event | share" % m for m in modes) + " |")
    out.append("|---|" + "---|---|" * len(modes))
    for label in sorted(labels, key=lambda l: -results["callgrind"][modes[0]]["groups"].get(l, 0)):
        cells = []
        for mode in modes:
            g = results["callgrind"][mode]
            v = g["groups"].get(label, 0)
            cells.append("{:,.0f} | {:.1f}%".format(v, 100 * v / g["instructions_per_event"]))
        out.append("| %s | %s |" % (label, " | ".join(cells)))
    out.append("| **total per recorded event** | " + " | ".join(
        "**{:,.0f}** | 100%".format(results["callgrind"][m]["instructions_per_event"]) for m in modes) + " |")
    out.append("")
    for mode in modes:
        of = results["callgrind"][mode]["of_which"]
        out.append("- %s, spread over the parts above: " % mode + "; ".join(
            "{} {:,.0f} instr./event".format(k, v) for k, v in of.items()))
    out.append("")
    if results.get("perf_stat"):
        ps = results["perf_stat"]
        out.append("CPU time (`perf stat -e task-clock`, whole process, workload `fib` × %d, %s recorded events): "
                   % (ps["repeat"], "{:,}".format(ps["records"])) + "; ".join(
                       "{} {:.3f} s".format(k, v) for k, v in ps["seconds"].items() if v is not None) + ".")
        base = ps["seconds"].get("none")
        if base:
            out[-1] += " Added per recorded event: " + "; ".join(
                "{} {:,.0f} ns".format(k, (v - base) / ps["records"] * 1e9)
                for k, v in ps["seconds"].items() if k != "none" and v is not None) + "."
        out.append("")
    perf = results.get("perf", {})
    if perf:
        modes_p = list(perf)
        out.append("CPU time inside each part, callees included (`perf record --call-graph dwarf`, CPU-clock "
                   "samples), as a share of the time in the whole profile callback:\n")
        out.append("| part | " + " | ".join(modes_p) + " |")
        out.append("|---|" + "---|" * len(modes_p) + "")
        for label, _ in PERF_PARTS:
            cells = []
            for mode in modes_p:
                p = perf[mode]
                if "error" in p:
                    cells.append("–")
                    continue
                whole = p["parts_pct_of_process"]["the whole profile callback"]
                share = p["parts_pct_of_process"][label]
                cells.append("%.1f%%" % (100 * share / whole) if whole else "–")
            out.append("| %s | %s |" % (label, " | ".join(cells)))
        for mode in modes_p:
            if "error" in perf[mode]:
                out.append("\nperf record (%s): %s" % (mode, perf[mode]["error"]))
            else:
                out.append("\n%s: the profile callback takes %.1f%% of the whole process's samples." % (
                    mode, perf[mode]["parts_pct_of_process"]["the whole profile callback"]))
        out.append("")
    return "\n".join(out)


def profile_one(interpreter, venv_dir, workload, source, source_label):
    python = ensure_profile_venv(interpreter, venv_dir, source)
    version = subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    results = {"python": version, "workload": workload, "callgrind": {}, "perf": {}, "source": source_label}
    if shutil.which("valgrind"):
        for mode in ("full", "const"):
            run.log("Python %s: callgrind, mode %s" % (version, mode))
            results["callgrind"][mode] = run_callgrind(python, mode, workload)
    if shutil.which("perf"):
        repeat = 20
        records = int(subprocess.run(target(python, "const", workload, repeat, count=True), capture_output=True,
                                     text=True, cwd=HERE).stdout.split()[-1])
        seconds = {}
        for mode in ("none", "const", "light", "full"):
            samples = [perf_stat_seconds(python, mode, workload, repeat) for _ in range(3)]
            samples = [s for s in samples if s is not None]
            seconds[mode] = sorted(samples)[len(samples) // 2] if samples else None
        results["perf_stat"] = {"repeat": repeat, "records": records, "seconds": seconds}
        for mode in ("full", "const"):
            run.log("Python %s: perf record, mode %s" % (version, mode))
            results["perf"][mode] = run_perf(python, mode, workload, 10)
    os.makedirs(RESULTS, exist_ok=True)
    with open(os.path.join(RESULTS, "profile-%s.json" % version), "w") as f:
        json.dump(results, f, indent=1)
    with open(os.path.join(RESULTS, "profile-%s.md" % version), "w") as f:
        f.write(markdown(version, results) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pythons", default="3.11", help="comma-separated versions or interpreter paths")
    parser.add_argument("--venv-dir", default=os.path.join("/tmp", "mavu-bench"))
    parser.add_argument("--workload", default="fib")
    parser.add_argument("--from-worktree", action="store_true")
    parser.add_argument("--source", help="an exported source tree to build (run.py passes its own)")
    parser.add_argument("--source-label", default="")
    args = parser.parse_args()
    if args.source:
        source, source_label = args.source, args.source_label
    else:
        source, source_label = run.source_tree(args.venv_dir, args.from_worktree)
    if not shutil.which("valgrind") and not shutil.which("perf"):
        sys.exit("neither valgrind nor perf is installed (Debian: apt-get install valgrind linux-perf)")
    for wanted in args.pythons.split(","):
        profile_one(run.find_interpreter(wanted), args.venv_dir, args.workload, source, source_label)


if __name__ == "__main__":
    main()
