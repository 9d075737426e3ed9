"""The program that profile_core.py runs under perf and callgrind: one
workload under mavu (or under nothing, for the baseline).

    python benchmarks/_profile_target.py MODE WORKLOAD [REPEAT] [--count]

MODE: none, full, light or const (the constant serializer). With --count it
decodes the trace and prints the number of records on the last line; without
it the trace is built and dropped, so that decoding does not show up in a
profile of the whole process.
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tools  # noqa: E402
import workloads  # noqa: E402


def main() -> None:
    count = "--count" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--count"]
    mode, name = args[0], args[1]
    repeat = int(args[2]) if len(args) > 2 else 1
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
    doc = tool.profiler.native_profiler.build_trace()
    if not count:
        print(-1)
        return
    import msgpack

    document = msgpack.unpackb(doc, strict_map_key=False)
    print(len(document["frames_of_interest"]))


if __name__ == "__main__":
    main()
