"""The program that profile_core.py runs under perf and callgrind: one
workload under mavu (or under nothing, for the baseline).

    python benchmarks/_profile_target.py MODE WORKLOAD [REPEAT]

MODE: none, full, light or const (the constant serializer). Prints the
number of records on the last line.
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tools  # noqa: E402
import workloads  # noqa: E402


def main() -> None:
    mode, name = sys.argv[1], sys.argv[2]
    repeat = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    work = workloads.WORKLOADS[name]("small")
    work()
    if mode == "none":
        for _ in range(repeat):
            work()
        print(0)
        return
    tool = tools.Mavu({"full": "full", "light": "lightweight", "const": "const"}[mode])
    tool.start()
    for _ in range(repeat):
        work()
    tool.stop()
    import msgpack

    document = msgpack.unpackb(tool.profiler.native_profiler.build_trace(), strict_map_key=False)
    print(len(document["frames_of_interest"]))


if __name__ == "__main__":
    main()
