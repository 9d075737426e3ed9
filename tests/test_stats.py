"""Per-function statistics, callers and callees, and the merged flame graph:
exact figures on call trees with chosen times, then ``mavu traces stats``
and ``mavu run --stats`` on real programs."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

from mavu.__main__ import main
from mavu.aggregates import SORT_KEYS, aggregate, flame_graph
from mavu.cli import arguments
from analysis_samples import Call, chain, source, store


def figures(profile, name):
    stats = [s for s in profile.functions.values() if s.function == name]
    assert len(stats) == 1, name
    s = stats[0]
    return (s.calls, s.total, s.self_time, s.mean, s.max)


def test_recursion_adds_to_calls_not_to_total():
    # f(0-10) -> f(1-8) -> g(2-5); a -> b -> a (mutual recursion); g again at
    # the top level.
    calls = source(
        [
            Call("f", 0.0, 10.0, Call("f", 1.0, 8.0, Call("g", 2.0, 5.0))),
            Call("a", 20.0, 30.0, Call("b", 21.0, 29.0, Call("a", 22.0, 28.0))),
            Call("g", 40.0, 41.0),
        ]
    )
    profile = aggregate(calls)
    assert figures(profile, "f") == (2, 10.0, 3.0 + 4.0, 8.5, 10.0)
    assert figures(profile, "g") == (2, 4.0, 4.0, 2.0, 3.0)
    # a's inner call runs inside its outer one: 10 s, not 16.
    assert figures(profile, "a") == (2, 10.0, 2.0 + 6.0, 8.0, 10.0)
    assert figures(profile, "b") == (1, 8.0, 2.0, 8.0, 8.0)
    assert (profile.calls, profile.total) == (7, 21.0)
    # Self times add up to the time the top-level calls span.
    assert sum(s.self_time for s in profile.functions.values()) == pytest.approx(profile.total)

    f = ("f", "app.py")
    callers = [(e.caller and e.caller[0], e.calls, e.total) for e in profile.callers(("g", "app.py"))]
    assert callers == [("f", 1, 3.0), (None, 1, 1.0)]
    # The recursive call of f is listed, its time already counted in f's.
    assert [(e.callee[0], e.calls, e.total, e.self_time) for e in profile.callees(f)] == [("g", 1, 3.0, 3.0), ("f", 1, 0.0, 4.0)]


def test_deep_recursion_is_read_without_recursing():
    profile = aggregate(source([chain("walk", 3000)]))
    calls, total, self_time, _, longest = figures(profile, "walk")
    assert (calls, total, longest) == (3001, 6001.0, 6001.0)
    assert self_time == pytest.approx(6001.0)


def test_threads_and_calls_that_did_not_return():
    calls = source(
        [Call("main", 0.0, 10.0, Call("wait", 1.0, None))],
        {8: [Call("work", 2.0, 6.0, Call("step", 3.0, 4.0))]},
    )
    everything = aggregate(calls, keep_calls=True)
    # A call still running when the trace was saved ends with its parent.
    assert figures(everything, "wait") == (1, 9.0, 9.0, 9.0, 9.0)
    assert figures(everything, "step")[:3] == (1, 1.0, 1.0)
    assert everything.total == 14.0
    worker = aggregate(calls, ["8"])
    assert sorted(s.function for s in worker.functions.values()) == ["step", "work"]
    assert [calls.name(c) for c in everything.functions[("step", "app.py")].call_ids] == ["step"]


def test_find_prefers_whole_names_then_last_parts_then_pieces():
    profile = aggregate(source([Call("Cart.add", 0.0, 1.0), Call("add", 1.0, 2.0), Call("adder", 2.0, 3.0), Call("Shop.load", 3.0, 4.0)]))
    assert [s.function for s in profile.find("add")] == ["add"]
    assert [s.function for s in profile.find("Cart.add")] == ["Cart.add"]
    assert [s.function for s in profile.find("load")] == ["Shop.load"]
    assert sorted(s.function for s in profile.find("dde")) == ["adder"]
    assert profile.find("nothing") == []


def test_flame_graph_merges_call_paths():
    calls = source(
        [
            Call(
                "main",
                0.0,
                20.0,
                Call("load", 1.0, 3.0, Call("parse", 1.5, 2.5)),
                Call("work", 4.0, 14.0, Call("parse", 5.0, 6.0)),
                Call("load", 15.0, 19.0, Call("parse", 16.0, 17.0)),
            )
        ],
        {8: [Call("tick", 0.5, 1.0)]},
    )
    graph = flame_graph(calls, keep_calls=1)
    shown = graph.as_json()
    blocks = {b["id"]: b for b in shown["blocks"]}

    def path(block):
        names = []
        while block is not None:
            names.append(block["function"])
            block = blocks.get(block["parent"])
        return "/".join(reversed(names))

    found = {path(b): (b["calls"], b["total"], b["self"]) for b in shown["blocks"]}
    assert found == {
        "MainThread": (1, 20.0, 0.0),
        "MainThread/main": (1, 20.0, 4.0),
        "MainThread/main/load": (2, 6.0, 4.0),
        "MainThread/main/load/parse": (2, 2.0, 2.0),
        "MainThread/main/work": (1, 10.0, 9.0),
        "MainThread/main/work/parse": (1, 1.0, 1.0),
        "T8": (1, 0.5, 0.0),
        "T8/tick": (1, 0.5, 0.5),
    }
    # Parents come before their children; siblings in the order they first ran.
    order = [path(b) for b in shown["blocks"]]
    assert order.index("MainThread/main/load") < order.index("MainThread/main/work")
    assert all(order.index(path(blocks[b["parent"]])) < order.index(path(b)) for b in shown["blocks"] if b["parent"] is not None)
    # Each block keeps the calls behind it (here the first one only).
    (load,) = [b for b in graph.blocks if b.function == "load"]
    assert [calls.span(c) for c in load.call_ids] == [(1.0, 3.0)]
    # Blocks narrower than asked are left out, with everything below them.
    narrow = {path(b) for b in graph.as_json(min_total=1.5)["blocks"]}
    assert narrow == {"MainThread", "MainThread/main", "MainThread/main/load", "MainThread/main/load/parse", "MainThread/main/work", "T8"}


# ---------------------------------------------------------------------------
# The command line


@pytest.fixture
def stats_db(tmp_path):
    path = str(tmp_path / "stats.sqlite3")
    store(
        path,
        "trc_STATS",
        [
            Call(
                "main",
                0.0,
                10.0,
                Call("Cart.add", 1.0, 2.0),
                Call("Cart.add", 2.0, 2.5),
                Call("Cart.total", 3.0, 9.0, Call("price", 3.5, 4.0), Call("price", 4.0, 4.25)),
            )
        ],
        {8: [Call("worker", 0.0, 4.0, Call("price", 1.0, 3.0))]},
    )
    return path


def run_cli(capsys, *args):
    status = main(list(args))
    out, err = capsys.readouterr()
    return status, out, err


EXPECTED_ORDER = {
    # self: Cart.total 5.25, price 2.75, main 2.5, worker 2, Cart.add 1.5
    "self": ["Cart.total", "price", "main", "worker", "Cart.add"],
    "total": ["main", "Cart.total", "worker", "price", "Cart.add"],
    "calls": ["price", "Cart.add", "Cart.total", "main", "worker"],
    "mean": ["main", "Cart.total", "worker", "price", "Cart.add"],
    "max": ["main", "Cart.total", "worker", "price", "Cart.add"],
    "name": ["Cart.add", "Cart.total", "main", "price", "worker"],
}


@pytest.mark.parametrize("sort", sorted(EXPECTED_ORDER))
def test_stats_json_in_each_order(capsys, stats_db, sort):
    status, out, err = run_cli(capsys, "traces", "stats", "trc_STATS", "--db", stats_db, "--json", "--sort", sort)
    assert status == 0, err
    table = json.loads(out)
    assert [row["function"] for row in table] == EXPECTED_ORDER[sort]
    price = [row for row in table if row["function"] == "price"][0]
    assert {key: price[key] for key in ("calls", "total", "self", "max")} == {"calls": 3, "total": 2.75, "self": 2.75, "max": 2.0}


def test_every_sort_the_command_offers_is_known():
    parser = arguments.build_parser()
    options = arguments.parse(["traces", "stats", "last"], parser)
    (sort,) = [action for action in options.leaf._actions if action.dest == "sort"]
    assert set(sort.choices) == set(SORT_KEYS) == set(EXPECTED_ORDER)


def test_stats_table_thread_and_limit(capsys, stats_db):
    status, out, _ = run_cli(capsys, "traces", "stats", "trc_STATS", "--db", stats_db, "-n", "2")
    assert status == 0
    lines = out.splitlines()
    assert lines[0] == "trc_STATS  8 calls in 5 functions, 14.00 s on the threads' time lines"
    assert lines[2].split() == ["FUNCTION", "CALLS", "TOTAL", "SELF", "SELF", "%", "MEAN", "MAX", "FILE"]
    assert lines[3].split() == ["Cart.total", "1", "6.00", "s", "5.25", "s", "37.5%", "6.00", "s", "6.00", "s", "app.py"]
    assert [line.split()[0] for line in lines[3:]] == ["Cart.total", "price", "…"]
    assert lines[-1] == "… 3 more functions"
    _, out, _ = run_cli(capsys, "traces", "stats", "trc_STATS", "--db", stats_db, "--thread", "T8", "--json")
    assert [(row["function"], row["total"]) for row in json.loads(out)] == [("price", 2.0), ("worker", 4.0)]  # equal self times: by name


def test_stats_of_one_function(capsys, stats_db):
    status, out, _ = run_cli(capsys, "traces", "stats", "trc_STATS", "--db", stats_db, "--function", "price", "--json")
    assert status == 0
    (price,) = json.loads(out)
    assert [(c["function"], c["calls"], c["total"]) for c in price["callers"]] == [("worker", 1, 2.0), ("Cart.total", 2, 0.75)]
    assert price["callees"] == []
    _, out, _ = run_cli(capsys, "traces", "stats", "trc_STATS", "--db", stats_db, "--function", "total")
    lines = out.splitlines()
    assert lines[0] == "Cart.total  app.py"
    assert lines[1] == "  1 call: total 6.00 s, self 5.25 s, mean 6.00 s, max 6.00 s"
    assert lines[lines.index("Called by") + 2].split() == ["1", "6.00", "s", "5.25", "s", "main", "app.py"]
    assert lines[lines.index("Calls") + 2].split() == ["2", "750.00", "ms", "750.00", "ms", "price", "app.py"]


@pytest.mark.parametrize(
    "args, message",
    [
        (["--function", "Cart"], "'Cart' matches 2 functions (Cart.total, Cart.add); give more of the name"),
        (["--function", "nope"], "trace trc_STATS has no call of a function matching 'nope'"),
        (["--thread", "nope"], "trace trc_STATS has no thread 'nope' (threads: MainThread, T8)"),
        (["--sort", "speed"], "argument --sort: invalid choice: 'speed'"),
    ],
)
def test_stats_mistakes(capsys, stats_db, args, message):
    status, out, err = run_cli(capsys, "traces", "stats", "trc_STATS", "--db", stats_db, *args)
    assert status == 2 and out == ""
    assert err.startswith("mavu: error: ") and message in err


RECURSIVE = """\
import time


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def slow():
    time.sleep(0.05)


fib(12)
slow()
"""


def test_run_prints_the_table_after_the_summary(tmp_path):
    (tmp_path / "prog.py").write_text(RECURSIVE)
    env = dict(os.environ, NO_COLOR="1")
    done = subprocess.run(
        [sys.executable, "-m", "mavu", "run", "--db", "t.sqlite3", "--stats", "prog.py"],
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert lines[0].startswith("mavu: trace trc_")
    assert lines[1].split()[:2] == ["FUNCTION", "CALLS"]
    rows = {line.split()[0]: line.split() for line in lines[2:] if not line.startswith(("…", "("))}
    assert rows["fib"][1] == "465"  # calls of fib(12)
    # slow() sleeps (in a call that is not recorded): its own time leads.
    assert lines[2].split()[0] == "slow"
    assert rows["slow"][3] == "ms" and float(rows["slow"][2]) >= 50
    without = subprocess.run(
        [sys.executable, "-m", "mavu", "run", "--db", "t.sqlite3", "prog.py"], cwd=str(tmp_path), capture_output=True, text=True, timeout=120, env=env
    )
    assert len(without.stderr.splitlines()) == 1
