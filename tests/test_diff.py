"""Comparing two runs: where they part ways first, what else differs, what
is never a difference; ``mavu traces diff`` and the references it takes."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

from mavu import db
from mavu.__main__ import main
from mavu.catalog import TraceLookupError, list_briefs, load_model, previous_run, resolve_trace_id
from mavu.diff import ARGUMENTS, CALL, OUTCOME, comparable, compare
from analysis_samples import Call, chain, source, store

OBJREF = {"$mavu": "objref", "type": "shop.Cart", "id": 140000000001}


@pytest.mark.parametrize(
    "a, b, same",
    [
        (OBJREF, dict(OBJREF, id=140000000002), True),
        (OBJREF, dict(OBJREF, type="shop.Order"), False),
        ({"$mavu": "repr", "type": "Lock", "repr": "<Lock object at 0x7f3a2b1c0d90>"}, {"$mavu": "repr", "type": "Lock", "repr": "<Lock object at 0x7f11aa22bb30>"}, True),
        ("<function f at 0x7f3a2b1c0d90>", "<function g at 0x7f3a2b1c0d90>", False),
        ({"$mavu": "text", "type": "datetime.datetime", "text": "2026-01-01T10:00:00"}, {"$mavu": "text", "type": "datetime.datetime", "text": "2026-05-02T11:00:00"}, True),
        ({"$mavu": "text", "type": "datetime.date", "text": "2026-01-01"}, {"$mavu": "text", "type": "datetime.date", "text": "2026-01-02"}, False),
        ("saved as trc_01M9Z833D9EAXKD04K9YZQ0XFP", "saved as trc_01M9Z837QF2BD4Q68R8AFB5ABD", True),
        ({"items": [OBJREF, 1.5]}, {"items": [dict(OBJREF, id=7), 1.5]}, True),
        ({"items": [OBJREF, 1.5]}, {"items": [dict(OBJREF, id=7), 2.5]}, False),
        (float("nan"), float("nan"), True),
        ("0x10", "0x11", False),  # too short to be an address: a value
        (1, 1.0, True),
        (None, 0, False),
    ],
    ids=[
        "objref-id",
        "objref-type",
        "address-in-repr",
        "text-beside-an-address",
        "datetime",
        "date",
        "trace-id",
        "nested-objref",
        "nested-value",
        "nan",
        "short-hex",
        "int-and-float",
        "none-and-zero",
    ],
)
def test_what_counts_as_the_same_value(a, b, same):
    assert (comparable(a) == comparable(b)) is same


def first_of(a_trees, b_trees, a_others=None, b_others=None):
    comparison = compare(source(a_trees, a_others), source(b_trees, b_others))
    return comparison, comparison.first


def describe(divergence):
    return (
        divergence.kind,
        divergence.thread,
        divergence.a.function,
        divergence.b.function,
        divergence.a.path,
        divergence.b.path,
    )


LOAD = Call("load", 1.0, 2.0, args={"key": "a"}, ret=[1, 2])


@pytest.mark.parametrize(
    "b_trees, expected, counts",
    [
        (
            [Call("main", 0.0, 9.0, Call("load", 1.0, 2.0, args={"key": "b"}, ret=[1, 2]), Call("save", 3.0, 4.0))],
            (ARGUMENTS, "MainThread", "load", "load", ["main", "load"], ["main", "load"]),
            {"arguments": 1},
        ),
        (
            [Call("main", 0.0, 9.0, Call("load", 1.0, 2.0, args={"key": "a"}, ret=[1, 3]), Call("save", 3.0, 4.0))],
            (OUTCOME, "MainThread", "load", "load", ["main", "load"], ["main", "load"]),
            {"outcome": 1},
        ),
        (
            # A call that did not return ends another way.
            [Call("main", 0.0, 9.0, LOAD, Call("save", 3.0, None))],
            (OUTCOME, "MainThread", "save", "save", ["main", "save"], ["main", "save"]),
            {"outcome": 1},
        ),
        (
            # An extra call: the calls after it still line up.
            [Call("main", 0.0, 9.0, LOAD, Call("check", 2.0, 2.5, Call("log", 2.1, 2.2)), Call("save", 3.0, 4.0))],
            (CALL, "MainThread", None, "check", ["main"], ["main", "check"]),
            {"only_in_b": 2},
        ),
        (
            [Call("main", 0.0, 9.0, LOAD)],
            (CALL, "MainThread", "save", None, ["main", "save"], ["main"]),
            {"only_in_a": 1},
        ),
        (
            [Call("main", 0.0, 9.0, LOAD, Call("store", 3.0, 4.0))],
            (CALL, "MainThread", "save", "store", ["main", "save"], ["main", "store"]),
            {"only_in_a": 1, "only_in_b": 1},
        ),
    ],
    ids=["argument", "return-value", "did-not-return", "extra-call", "missing-call", "other-function"],
)
def test_first_difference(b_trees, expected, counts):
    a_trees = [Call("main", 0.0, 9.0, LOAD, Call("save", 3.0, 4.0))]
    comparison, first = first_of(a_trees, b_trees)
    assert describe(first) == expected
    assert {key: value for key, value in comparison.counts.items() if value} == counts
    assert comparison.differ


def test_first_difference_shows_both_values():
    a_trees = [Call("main", 0.0, 9.0, Call("price", 1.0, 2.0, args={"name": "pear"}, ret=4))]
    b_trees = [Call("main", 0.0, 9.0, Call("price", 1.0, 2.0, args={"name": "pear"}, ret=5))]
    _, first = first_of(a_trees, b_trees)
    assert (first.a.status, first.a.value, first.b.status, first.b.value) == ("returned", 4, "returned", 5)
    assert first.summary == "another return value by price"
    assert first.a.describe(first.kind) == "price(name='pear') returned 4"
    shown = first.as_json()
    assert (shown["a"]["arguments"], shown["b"]["value"], shown["a"]["location"]) == ({"name": "pear"}, 5, "app.py:1")


def test_identical_runs_and_what_does_not_count():
    def run(address, started, took):
        return [
            Call(
                "main",
                0.0,
                took,
                Call("open", 0.1, 0.2, args={"lock": "<Lock at {}>".format(address), "at": started}, ret=dict(OBJREF, id=int(address, 16))),
                *[Call("step", 0.3 + i, 0.4 + i, args={"i": i}, ret=i * i) for i in range(5)],
            )
        ]

    moment = {"$mavu": "text", "type": "datetime.datetime", "text": "2026-01-01T10:00:00"}
    comparison = compare(source(run("0x7f0011aa", moment, 9.0)), source(run("0x7f9922bb", dict(moment, text="2027-01-01T00:00:00"), 9.5)))
    assert not comparison.differ and comparison.first is None
    assert comparison.compared == 7
    assert not comparison.call_counts and not comparison.slower and not comparison.faster


def test_each_difference_counts_by_function_and_the_rest_lines_up():
    a_trees = [Call("main", 0.0, 50.0, *[Call("step", i, i + 0.5, args={"i": i}, ret=i) for i in range(10)])]
    # B skips step 3 and step 7 returns something else; the others line up.
    b_steps = [Call("step", i, i + 0.5, args={"i": i}, ret=-1 if i == 7 else i) for i in range(10) if i != 3]
    comparison, first = first_of(a_trees, [Call("main", 0.0, 50.0, *b_steps)])
    assert first.kind == CALL and first.a.arguments == {"i": 3} and first.b.call is None
    assert [(d.kind, d.a.arguments) for d in comparison.divergences] == [(CALL, {"i": 3}), (OUTCOME, {"i": 7})]
    assert comparison.functions_that_differ() == [("step", {"only_in_a": 1, "only_in_b": 0, "arguments": 0, "outcome": 1})]
    assert [(c.function, c.calls) for c in comparison.call_counts] == [("step", (10, 9))]


@pytest.mark.parametrize(
    "matching, changed, expected",
    [
        (None, 800, [(CALL, {"i": 500}, None), (ARGUMENTS, {"i": 800}, {"i": -1})]),
        # Lining up is skipped, yet the one missing call is found between
        # what the sequences share at the start and the end.
        (1, None, [(CALL, {"i": 500}, None)]),
        # Two places differ: what lies between them is paired in order.
        (1, 800, [(ARGUMENTS, {"i": 500}, {"i": 501})]),
    ],
    ids=["lined-up", "common-start-and-end", "too-many-to-line-up"],
)
def test_long_sequences_line_up(monkeypatch, matching, changed, expected):
    import mavu.diff

    if matching is not None:
        monkeypatch.setattr(mavu.diff, "MAX_MATCHING", matching)
    a_steps = [Call("step", i, i + 0.5, args={"i": i}, ret=i) for i in range(1000)]
    b_steps = [Call("step", i, i + 0.5, args={"i": -1 if i == changed else i}, ret=i) for i in range(1000) if i != 500]
    comparison = compare(source([Call("main", 0.0, 2000.0, *a_steps)]), source([Call("main", 0.0, 2000.0, *b_steps)]))
    assert [(d.kind, d.a.arguments, d.b.arguments) for d in comparison.divergences][: len(expected)] == expected
    if matching is None or changed is None:
        assert len(comparison.divergences) == len(expected)


def test_threads_are_paired_and_differences_ordered_by_time():
    a_main = [Call("main", 0.0, 10.0, Call("late", 8.0, 9.0, ret=1))]
    b_main = [Call("main", 0.0, 10.0, Call("late", 8.0, 9.0, ret=2))]
    a_worker = {8: [Call("work", 1.0, 2.0, args={"n": 1})]}
    b_worker = {9: [Call("work", 1.0, 2.0, args={"n": 2})]}
    comparison, first = first_of(a_main, b_main, a_worker, b_worker)
    # The worker's difference happened first, though the main thread is walked first.
    assert [(d.kind, d.thread, d.a.function) for d in comparison.divergences] == [(ARGUMENTS, "T8", "work"), (OUTCOME, "MainThread", "late")]
    # A thread on one side only: its calls are on that side only.
    comparison, first = first_of(a_main, a_main, None, b_worker)
    assert (first.kind, first.a.call, first.b.function, comparison.counts["only_in_b"]) == (CALL, None, "work", 1)
    assert comparison.threads == (1, 2)


def test_deep_trees_are_compared_without_recursing():
    comparison = compare(source([chain("walk", 3000)]), source([chain("walk", 3001)]))
    assert comparison.first.kind == CALL and len(comparison.first.b.path) == 3002
    assert comparison.compared == 3001


def test_slower_and_faster_need_a_meaningful_margin():
    def run(slow, fast, noise):
        return [Call("main", 0.0, 100.0, Call("slow", 1.0, 1.0 + slow), Call("fast", 50.0, 50.0 + fast), Call("noise", 90.0, 90.0 + noise))]

    comparison = compare(source(run(10.0, 20.0, 1.0)), source(run(30.0, 5.0, 1.2)))
    assert [c.function for c in comparison.slower] == ["slow"]
    assert [c.function for c in comparison.faster] == ["fast"]
    assert not comparison.differ  # times alone never make runs differ


# ---------------------------------------------------------------------------
# References to traces


@pytest.fixture
def runs_db(tmp_path):
    path = str(tmp_path / "runs.sqlite3")
    main_a = [Call("main", 0.0, 9.0, Call("price", 1.0, 2.0, args={"name": "pear"}, ret=4))]
    main_b = [Call("main", 0.0, 9.0, Call("price", 1.0, 2.0, args={"name": "pear"}, ret=5))]
    store(path, "trc_01AAAAAAAAAAAAAAAAAAAAAAA1", main_a, metadata={"nodeid": "tests/test_shop.py::test_price"})
    store(path, "trc_01AAAAAAAAAAAAAAAAAAAAAAA2", main_a, metadata={"method": "GET", "path": "/cart"})
    store(path, "trc_01AAAAAAAAAAAAAAAAAAAAAAA3", main_a, metadata={"method": "POST", "path": "/cart"})
    store(path, "trc_01AAAAAAAAAAAAAAAAAAAAAAA4", main_b, metadata={"nodeid": "tests/test_shop.py::test_price"})
    store(path, "trc_01AAAAAAAAAAAAAAAAAAAAAAA5", main_a, metadata={"method": "GET", "path": "/cart"})
    store(path, "trc_01AAAAAAAAAAAAAAAAAAAAAAA6", main_a)
    return path


def test_last_and_steps_back_from_it(runs_db):
    assert resolve_trace_id(runs_db, "last") == "trc_01AAAAAAAAAAAAAAAAAAAAAAA6"
    assert resolve_trace_id(runs_db, "last~0") == "trc_01AAAAAAAAAAAAAAAAAAAAAAA6"
    assert resolve_trace_id(runs_db, "last~2") == "trc_01AAAAAAAAAAAAAAAAAAAAAAA4"
    assert resolve_trace_id(runs_db, "last~5") == "trc_01AAAAAAAAAAAAAAAAAAAAAAA1"
    with pytest.raises(TraceLookupError, match=r"holds 6 traces, so the earliest is last~5"):
        resolve_trace_id(runs_db, "last~6")


def test_previous_run_of_the_same_test_or_request(runs_db):
    briefs = list_briefs(runs_db)

    def previous(trace_id):
        found = previous_run(briefs, trace_id)
        return found.trace_id if found is not None else None

    assert previous("trc_01AAAAAAAAAAAAAAAAAAAAAAA4") == "trc_01AAAAAAAAAAAAAAAAAAAAAAA1"
    assert previous("trc_01AAAAAAAAAAAAAAAAAAAAAAA5") == "trc_01AAAAAAAAAAAAAAAAAAAAAAA2"  # not the POST
    assert previous("trc_01AAAAAAAAAAAAAAAAAAAAAAA3") is None
    assert previous("trc_01AAAAAAAAAAAAAAAAAAAAAAA1") is None
    # The same command line, without test or request.
    assert previous("trc_01AAAAAAAAAAAAAAAAAAAAAAA6") is None
    store(runs_db, "trc_01AAAAAAAAAAAAAAAAAAAAAAA7", [Call("main", 0.0, 1.0)])
    assert previous_run(list_briefs(runs_db), "trc_01AAAAAAAAAAAAAAAAAAAAAAA7").trace_id == "trc_01AAAAAAAAAAAAAAAAAAAAAAA6"


# ---------------------------------------------------------------------------
# The command


def run_cli(capsys, *args):
    status = main(list(args))
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize(
    "a, b, status",
    [("last~4", "last~1", 0), ("last~5", "last~2", 1), ("last", "nope", 2), ("last~9", "last", 2)],
    ids=["same", "different", "unknown-trace", "too-far-back"],
)
def test_diff_exit_status(capsys, runs_db, a, b, status):
    got, out, err = run_cli(capsys, "traces", "diff", a, b, "--db", runs_db)
    assert got == status, err
    if status == 2:
        assert out == "" and err.startswith("mavu: error: ") and err.count("\n") == 1
    elif status == 0:
        assert "No difference in 2 compared calls" in out
    else:
        assert "First difference: another return value by price (thread MainThread)" in out


def test_diff_text_and_json(capsys, runs_db):
    status, out, _ = run_cli(capsys, "traces", "diff", "trc_01AAAAAAAAAAAAAAAAAAAAAAA1", "trc_01AAAAAAAAAAAAAAAAAAAAAAA4", "--db", runs_db, "--color", "never")
    assert status == 1
    lines = out.splitlines()
    start = lines.index("First difference: another return value by price (thread MainThread)")
    assert [line.strip() for line in lines[start + 1 : start + 5]] == [
        "A  price(name='pear') returned 4",
        "at app.py:1  path: main → price",
        "B  price(name='pear') returned 5",
        "at app.py:1  path: main → price",
    ]
    status, out, _ = run_cli(capsys, "traces", "diff", "trc_01AAAAAAAAAAAAAAAAAAAAAAA1", "trc_01AAAAAAAAAAAAAAAAAAAAAAA4", "--db", runs_db, "--json")
    found = json.loads(out)
    assert (found["differ"], found["a"], found["b"]) == (True, "trc_01AAAAAAAAAAAAAAAAAAAAAAA1", "trc_01AAAAAAAAAAAAAAAAAAAAAAA4")
    assert (found["first"]["kind"], found["first"]["a"]["value"], found["first"]["b"]["value"]) == ("outcome", 4, 5)
    assert found["by_function"] == [{"function": "price", "only_in_a": 0, "only_in_b": 0, "arguments": 0, "outcome": 1}]


def test_diff_help_says_what_is_compared(capsys):
    assert main(["traces", "diff", "--help"]) == 0
    text = " ".join(capsys.readouterr().out.split())
    for phrase in ("arguments", "return value, or that it raised", "object ids and addresses", "datetime values", "frame and thread ids", "0 when the runs do not differ, 1 when they do, 2 on error"):
        assert phrase in text


PROGRAM = """\
import datetime
import sys
import threading


class Account:
    def __init__(self, owner):
        self.owner = owner
        self.lock = threading.Lock()
        self.opened = datetime.datetime.now()


def check(account, amount):
    if amount > 100:
        raise ValueError("too much")


def pay(account, amount):
    try:
        check(account, amount)
    except ValueError:
        return "refused"
    return "paid"


def main():
    account = Account("ada")
    print(pay(account, int(sys.argv[1])), pay(account, 5), hex(id(account)))


main()
"""


@pytest.mark.parametrize("lightweight", [False, True], ids=["full", "lightweight"])
def test_real_runs_differ_only_where_the_program_did(tmp_path, capsys, lightweight):
    (tmp_path / "pay.py").write_text(PROGRAM)
    path = str(tmp_path / "t.sqlite3")

    def record(amount):
        options = ["--lightweight"] if lightweight else []
        done = subprocess.run(
            [sys.executable, "-m", "mavu", "run", "--db", path] + options + ["pay.py", str(amount)],
            cwd=str(tmp_path),
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert done.returncode == 0, done.stderr

    record(10)
    record(10)
    record(500)
    status, out, err = run_cli(capsys, "traces", "diff", "last~2", "last~1", "--db", path)
    assert status == 0, out
    status, out, _ = run_cli(capsys, "traces", "diff", "last~1", "last", "--db", path, "--json")
    assert status == 1
    found = json.loads(out)
    first = found["first"]
    assert (first["kind"], first["a"]["function"], first["changed"]) == ("arguments", "pay", ["amount"])
    assert first["a"]["path"] == ["<module>", "main", "pay"]
    kinds = {row["function"]: row for row in found["by_function"]}
    # pay() returned another value; check() raised in B: a difference where
    # the model tells a raise from a return of None (which on some
    # interpreters it cannot, from the line a frame returns on).
    assert kinds["pay"]["outcome"] == 1 and kinds["check"]["arguments"] == 1
    a_check, b_check = [[node for node in load_model(path, ref).nodes if node.name == "check"][0] for ref in (found["a"], found["b"])]
    assert (a_check.arguments()["amount"], b_check.arguments()["amount"]) == (10, 500)
    assert kinds["check"]["outcome"] == (1 if a_check.status != b_check.status else 0)
    status, out, _ = run_cli(capsys, "traces", "diff", "last~1", "last", "--db", path, "--color", "never")
    assert "First difference: other arguments to pay (thread MainThread)" in out
    assert "amount=10)" in out and "amount=500)" in out and "  differs in: amount\n" in out
