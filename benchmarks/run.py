"""The benchmark suite: mavu side by side with the tools a user would pick
instead, on every requested Python, then the report.

    python3 benchmarks/run.py                    # 3.11 and 3.13, small sizes
    python3 benchmarks/run.py --full             # larger sizes, more runs
    python3 benchmarks/run.py --pythons 3.11 --reps 3 --workloads fib,flask

For each Python it makes (or reuses) a virtual environment under --venv-dir
with benchmarks/requirements.txt and a regular, non-editable install of
this checkout (re-installed whenever the sources change), then runs every
(tool, workload) pair in a fresh interpreter, --reps times, interleaved so
that a burst of noise from other processes does not land on one tool only.
Before the timed runs, a pure-Python counter counts the call and return
events that mavu must record for each workload; every mavu trace is decoded
and checked against that count. The focused measurements of micro.py and,
when perf or valgrind is installed, the profile of the native core follow.
Results go to benchmarks/results/ (JSON) and the report to
benchmarks/REPORT.md and benchmarks/report.png.
"""

from __future__ import annotations

import argparse
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
RESULTS = os.path.join(HERE, "results")

sys.path.insert(0, HERE)
import tools  # noqa: E402
import workloads  # noqa: E402

MICRO_MODES = ("floor", "rejected", "serializer", "threads", "build_save")


def log(message: str) -> None:
    sys.stderr.write("[%s] %s\n" % (time.strftime("%H:%M:%S"), message))
    sys.stderr.flush()


def find_interpreter(wanted: str) -> str:
    """A path is used as it is; a version such as 3.13 is looked up under
    pyenv's folder, then on PATH."""
    if os.sep in wanted:
        return wanted
    candidates = sorted(glob.glob("/root/.pyenv/versions/%s.*/bin/python%s" % (wanted, wanted)))
    # Released builds only: 3.13.0, not 3.13.0t or 3.14.0rc1.
    candidates = [c for c in candidates if re.fullmatch(r"\d+\.\d+\.\d+", c.split("/")[-3])]
    if candidates:
        return candidates[-1]
    found = shutil.which("python" + wanted)
    if found:
        return found
    raise SystemExit("no interpreter found for Python %s" % wanted)


def git(*args: str) -> str:
    return subprocess.run(["git", *args], cwd=REPO, capture_output=True, text=True, check=True).stdout.strip()


def sources_digest(root: str = REPO) -> str:
    digest = hashlib.sha1()
    paths = [os.path.join(root, "CMakeLists.txt"), os.path.join(root, "pyproject.toml")]
    for top in ("src", os.path.join("python", "mavu")):
        for folder, _, files in os.walk(os.path.join(root, top)):
            paths.extend(os.path.join(folder, f) for f in files if not f.endswith(".pyc"))
    for path in sorted(paths):
        digest.update(os.path.relpath(path, root).encode())
        with open(path, "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


def source_tree(venv_dir: str, from_worktree: bool):
    """The sources to build and a label for the report. By default a clean
    export of HEAD, so that uncommitted edits in the shared checkout do not
    leak into a measurement and the report can name the commit; the export
    keeps one path so that the build folders stay incremental."""
    head = git("rev-parse", "--short", "HEAD")
    if from_worktree:
        dirty = git("status", "--short", "--", "src", "python", "CMakeLists.txt", "pyproject.toml")
        return REPO, "working tree at %s%s" % (head, " with uncommitted changes" if dirty else "")
    dest = os.path.join(venv_dir, "source")
    stamp = os.path.join(dest, ".commit")
    if not (os.path.exists(stamp) and open(stamp).read() == head):
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        archive = subprocess.run(["git", "archive", "--format=tar", "HEAD"], cwd=REPO, capture_output=True,
                                 check=True).stdout
        subprocess.run(["tar", "-x", "-C", dest], input=archive, check=True)
        with open(stamp, "w") as f:
            f.write(head)
    return dest, "commit %s" % head


def pip(python: str, *args: str) -> None:
    subprocess.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", *args], check=True)


def ensure_venv(interpreter: str, venv_dir: str, rebuild: bool, source: str) -> str:
    version = subprocess.run([interpreter, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    venv = os.path.join(venv_dir, "venv-" + version)
    python = os.path.join(venv, "bin", "python")
    if not os.path.exists(python):
        log("creating %s" % venv)
        subprocess.run([interpreter, "-m", "venv", venv], check=True)
        pip(python, "--upgrade", "pip")  # old bundled pips lack -C (config settings)
        pip(python, "-r", os.path.join(HERE, "requirements.txt"))
    digest = sources_digest(source)
    stamp = os.path.join(venv, ".mavu-sources")
    installed = open(stamp).read() if os.path.exists(stamp) else ""
    if rebuild or installed != digest:
        log("installing mavu from %s into %s" % (source, venv))
        pip(python, "--no-build-isolation", "--no-deps", "--force-reinstall", source,
            "-Cbuild-dir=" + os.path.join(venv, "build"))
        # The runtime dependencies mavu gained since the venv was made
        # (zstandard, tomli on old Pythons); the build just made is kept.
        pip(python, "--no-build-isolation", source, "-Cbuild-dir=" + os.path.join(venv, "build"))
        with open(stamp, "w") as f:
            f.write(digest)
    return python


def run_json(python: str, script: str, args, timeout: float = 900):
    """Runs a benchmark script in a fresh interpreter from a neutral folder
    (so the installed package, not the checkout, is imported) and returns
    its JSON result, or an error description."""
    cmd = [python, os.path.join(HERE, script), *args]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=HERE)
    except subprocess.TimeoutExpired:
        return {"error": "timed out after %ds" % timeout}
    lines = [line for line in proc.stdout.splitlines() if line.strip()]
    try:
        result = json.loads(lines[-1]) if lines else None
    except ValueError:
        result = None
    if result is None:
        return {"error": "exit %d: %s" % (proc.returncode, proc.stderr.strip()[-600:])}
    if proc.returncode != 0:
        # The measurement finished but the process then failed (a crash at
        # interpreter exit, for example): kept, and reported as a failure.
        result["exit_status"] = proc.returncode
        result["stderr_tail"] = proc.stderr.strip()[-300:]
    warnings = proc.stderr.count("Unexpected exception in mavu._mavu")
    if warnings:
        result["mavu_warnings"] = warnings
    return result


def package_versions(python: str) -> dict:
    code = ("import json, importlib.metadata as m\n"
            "out = {}\n"
            "for name in ('mavu', 'viztracer', 'pyperformance', 'flask', 'msgspec', 'msgpack'):\n"
            "    try: out[name] = m.version(name)\n"
            "    except Exception: pass\n"
            "print(json.dumps(out))")
    proc = subprocess.run([python, "-c", code], capture_output=True, text=True, cwd=HERE)
    return json.loads(proc.stdout) if proc.returncode == 0 else {}


def run_suite(python: str, args) -> dict:
    size = "full" if args.full else "small"
    names = args.workloads.split(",") if args.workloads else list(workloads.WORKLOADS)
    tool_names = args.tools.split(",") if args.tools else [t for t in tools.TOOLS if t != "none"]
    results = {"size": size, "expected": {}, "runs": [], "micro": {}, "versions": package_versions(python)}

    for name in names:
        counted = [run_json(python, "_child.py", ["--tool", "counter", "--workload", name, "--size", size])
                   for _ in range(2)]
        counts = {c.get("records") for c in counted}
        if len(counts) != 1 or None in counts:
            log("workload %s: counter runs disagree or failed: %s" % (name, counted))
        results["expected"][name] = counted[0].get("records")
        log("%s: %s events to record" % (name, results["expected"][name]))

    for rep in range(args.reps):
        for w_index, name in enumerate(names):
            # A different tool order in every round and workload.
            shift = (rep + w_index) % len(tool_names)
            for tool in tool_names[shift:] + tool_names[:shift]:
                result = run_json(python, "_child.py", ["--tool", tool, "--workload", name, "--size", size])
                result.update({"tool": tool, "workload": name, "rep": rep})
                expected = results["expected"][name]
                if tool.startswith("mavu") and "error" not in result:
                    result["expected_records"] = expected
                    result["records_ok"] = result.get("records") == expected and result.get("malformed") == 0
                    if not result["records_ok"]:
                        log("RECORDS LOST: %s %s: %s of %s" % (tool, name, result.get("records"), expected))
                if "error" in result:
                    log("%s %s failed: %s" % (tool, name, result["error"]))
                elif "exit_status" in result:
                    log("%s %s: measured, then the process ended with status %d" % (
                        tool, name, result["exit_status"]))
                results["runs"].append(result)
            log("round %d/%d: %s done" % (rep + 1, args.reps, name))

    if not args.skip_micro:
        for mode in MICRO_MODES:
            log("micro %s" % mode)
            results["micro"][mode] = run_json(python, "micro.py", [mode] + (["--full"] if args.full else []))
    return results


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pythons", default="3.11,3.13",
                        help="comma-separated versions (looked up under pyenv or on PATH) or interpreter paths")
    parser.add_argument("--full", action="store_true", help="larger workloads and more runs")
    parser.add_argument("--reps", type=int, default=None, help="fresh-process runs per (tool, workload)")
    parser.add_argument("--workloads", default="", help="comma-separated subset of: " + ",".join(workloads.WORKLOADS))
    parser.add_argument("--tools", default="", help="comma-separated subset of: " + ",".join(tools.TOOLS[1:]))
    parser.add_argument("--venv-dir", default=os.path.join("/tmp", "mavu-bench"))
    parser.add_argument("--rebuild", action="store_true", help="re-install mavu even if the sources did not change")
    parser.add_argument("--from-worktree", action="store_true",
                        help="build the working tree as it is instead of a clean export of HEAD")
    parser.add_argument("--skip-micro", action="store_true")
    parser.add_argument("--skip-profile", action="store_true")
    parser.add_argument("--report-only", action="store_true", help="only write the report from benchmarks/results")
    args = parser.parse_args()
    if args.reps is None:
        args.reps = 7 if args.full else 4
    os.makedirs(RESULTS, exist_ok=True)

    pythons = [find_interpreter(p) for p in args.pythons.split(",") if p]
    venv_pythons = []
    source, source_label = source_tree(args.venv_dir, args.from_worktree)
    if not args.report_only:
        started = time.time()
        for interpreter in pythons:
            python = ensure_venv(interpreter, args.venv_dir, args.rebuild, source)
            venv_pythons.append(python)
            version = subprocess.run([python, "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"],
                                     capture_output=True, text=True, check=True).stdout.strip()
            log("Python %s: %s" % (version, python))
            results = run_suite(python, args)
            results.update({"python": version, "interpreter": python, "reps": args.reps, "source": source_label,
                            "date": time.strftime("%Y-%m-%d %H:%M:%S %Z")})
            with open(os.path.join(RESULTS, "results-%s.json" % ".".join(version.split(".")[:2])), "w") as f:
                json.dump(results, f, indent=1)
        if not args.skip_profile and venv_pythons:
            log("profile of the native core")
            subprocess.run([sys.executable, os.path.join(HERE, "profile_core.py"),
                            "--pythons", ",".join(pythons), "--venv-dir", args.venv_dir,
                            "--source", source, "--source-label", source_label], check=False)
        log("measured in %.0f s" % (time.time() - started))
    report_python = venv_pythons[0] if venv_pythons else ensure_venv(pythons[0], args.venv_dir, False, source)
    subprocess.run([report_python, os.path.join(HERE, "report.py")], check=True)
    log("wrote %s and %s" % (os.path.join(HERE, "REPORT.md"), os.path.join(HERE, "report.png")))


if __name__ == "__main__":
    main()
