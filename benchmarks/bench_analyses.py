"""What the analyses of a large trace cost beyond building its call model:
the per-function table (``mavu traces stats``), the merged flame graph, and
the comparison of two runs (``mavu traces diff``).

    python benchmarks/bench_analyses.py                   # 200,000 calls
    python benchmarks/bench_analyses.py --calls 2000000 --reps 1 --json out.json

The program of ``bench_reading.py`` is recorded twice (two threads, log
records, a plugin); each step runs ``--reps`` times in this process on the
models already built, and the table shows the best process CPU time of each.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
from typing import Any, Dict, List, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_reading import best, record  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200000, help="recorded calls per run (about)")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--json", metavar="FILE", help="also write the results here")
    options = parser.parse_args()

    from mavu import db
    from mavu.aggregates import aggregate, flame_graph
    from mavu.calls import ModelCalls
    from mavu.diff import compare
    from mavu.model import build_model

    results: Dict[str, Any] = {"python": sys.version.split()[0]}
    rows: List[Tuple[str, float]] = []
    models = []
    for run in range(2):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "pyproject.toml"), "w") as handle:
                handle.write("[project]\nname = 'bench'\n")
            db_path, trace_id = record(folder, options.calls)
            documents = db.load_trace(db_path, trace_id)
            if run == 0:
                seconds, model = best(lambda: build_model(documents), options.reps)
                rows.append(("build the model (for scale)", seconds))
            else:
                model = build_model(documents)
            models.append(model)
    first, second = ModelCalls(models[0]), ModelCalls(models[1])
    results["calls"] = len(models[0].nodes)

    seconds, profile = best(lambda: aggregate(first), options.reps)
    rows.append(("stats: per-function table", seconds))
    results["functions"] = len(profile.functions)
    rows.append(("stats, keeping call numbers (viewer)", best(lambda: aggregate(first, keep_calls=True), options.reps)[0]))
    rows.append(("sorted table", best(lambda: profile.table("self"), options.reps)[0]))
    seconds, graph = best(lambda: flame_graph(first), options.reps)
    rows.append(("flame graph", seconds))
    results["flame_blocks"] = len(graph.blocks)
    rows.append(("flame graph as JSON (2000 px)", best(lambda: graph.as_json(min_total=profile.total / 2000), options.reps)[0]))
    seconds, comparison = best(lambda: compare(first, second), options.reps)
    rows.append(("diff of two runs", seconds))
    results["differ"] = comparison.differ
    results["compared"] = comparison.compared

    print("{calls} calls per run, {functions} functions, {flame_blocks} flame blocks (Python {python})".format(**results))
    print("  diff: {} calls compared, the runs {}".format(results["compared"], "differ" if results["differ"] else "do not differ"))
    for name, seconds in rows:
        print("  {:<40} {:8.3f} s".format(name, seconds))
        results[name] = round(seconds, 4)
    if options.json:
        with open(options.json, "w") as handle:
            json.dump(results, handle, indent=2)


if __name__ == "__main__":
    main()
