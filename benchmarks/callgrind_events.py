"""Instructions per call+return pair, counted by valgrind's callgrind: a
frame that the filters reject (library code, no plugin for its name), a
recorded module-level function and a recorded method, each under mavu, and
the rejected frame under the no-op C profile function (the floor).

    python benchmarks/callgrind_events.py [--tools noop_c,mavu_full]

Each case runs in its own process under callgrind twice, with N and 2N
pairs; the difference of the two totals over N is the cost of one pair with
everything that happens once (start-up, registration, trace build)
cancelled out. The unprofiled loop is counted the same way and subtracted.
Prints one JSON object on the last line.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r'''
import os, sys, shutil
sys.path.insert(0, %(here)r)
import tools
tools.ensure_serializer()
ns = {"__name__": "m"}
exec(compile(%(source)r, %(filename)r, "exec"), ns)
loop = ns["loop"]
loop(50)
tool = tools.make_tool(%(tool)r)
tool.start()
loop(%(n)d)
tool.stop()
sys.setprofile(None)
if hasattr(tool, "profiler"):
    tool.profiler.native_profiler.build_trace()
    shutil.rmtree(os.path.dirname(tool.db_path), ignore_errors=True)
'''

FUNCTION = '''
def g(a, b, c):
    total = a + b
    return total + c

def loop(n):
    for i in range(n):
        g(i, 2, 3)
'''

METHOD = '''
class Point:
    def __init__(self, x):
        self.x = x

    def g(self, a, b, c):
        return self.x + a + b + c

def loop(n):
    p = Point(1)
    for i in range(n):
        p.g(i, 2, 3)
'''

CASES = {
    "rejected": (FUNCTION, "/x/site-packages/m.py"),
    "recorded_function": (FUNCTION, os.path.join(HERE, "_cg_user.py")),
    "recorded_method": (METHOD, os.path.join(HERE, "_cg_user.py")),
}


def instructions(source, filename, tool, n):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        script = CHILD % {"here": HERE, "source": source, "filename": filename, "tool": tool, "n": n}
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, sys.executable, "-c", script],
                       check=True, capture_output=True, timeout=1800)
        with open(out) as f:
            for line in f:
                m = re.match(r"(?:summary|totals): (\d+)", line)
                if m:
                    return int(m.group(1))
    raise RuntimeError("no totals in callgrind output")


def per_pair(source, filename, tool, n):
    return (instructions(source, filename, tool, 2 * n) - instructions(source, filename, tool, n)) / n


def main():
    tool_names = ["noop_c", "mavu_full"]
    for a in sys.argv[1:]:
        if a.startswith("--tools="):
            tool_names = a.split("=", 1)[1].split(",")
    result = {"python": "%d.%d.%d" % sys.version_info[:3]}
    for case, (source, filename) in CASES.items():
        n = 20_000 if case == "rejected" else 2_000
        none = per_pair(source, filename, "none", n)
        row = {"unprofiled_per_pair": none}
        for tool in tool_names:
            if case != "rejected" and tool == "noop_c":
                continue
            row[tool + "_added_per_pair"] = per_pair(source, filename, tool, n) - none
        result[case] = row
    sys.stdout.write("\n" + json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
