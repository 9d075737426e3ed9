"""Instructions per recorded event of the native core, counted by valgrind's
callgrind inside the profile callback only, with the interpreter this script
runs under and the mavu it imports (an editable install works):

    python benchmarks/callgrind_per_event.py [MODE] [WORKLOAD]

MODE is const (the serializer replaced by a constant: the native core
alone, the default), full or light; WORKLOAD one of workloads.py (fib).
Exact and repeatable, unlike timings on a shared machine; quicker than
profile_core.py, which builds its own environment and splits the cost.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def main() -> None:
    mode = sys.argv[1] if len(sys.argv) > 1 else "const"
    workload = sys.argv[2] if len(sys.argv) > 2 else "fib"
    # Import once outside valgrind: an editable install rebuilds here.
    subprocess.run([sys.executable, "-c", "import mavu._mavu"], check=True)
    fd, out = tempfile.mkstemp(prefix="mavu-callgrind-")
    os.close(fd)
    try:
        proc = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
             "--toggle-collect=mavu::profile_callback*",
             sys.executable, os.path.join(HERE, "_profile_target.py"), mode, workload, "1", "--count"],
            capture_output=True, text=True, cwd=HERE, timeout=600, check=True)
        records = int(proc.stdout.strip().splitlines()[-1])
        with open(out, errors="replace") as f:
            totals = re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)
    finally:
        os.remove(out)
    instructions = int(totals.group(1))
    print("Python %d.%d %s %s: %d records, %.0f instructions per recorded event"
          % (sys.version_info[0], sys.version_info[1], mode, workload, records, instructions / records))


if __name__ == "__main__":
    main()
