"""Recorded traces for the tests of ``mavu traces``, the exports and the web
viewer: a small shop program run under ``mavu run`` and under
``mavu.trace()`` with a query plugin, and a trace cut short by a save in
the middle of a call."""

from __future__ import annotations

import dataclasses
import os
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any, Dict, List, Tuple

from mavu import _mavu, db, serialize

FAKEDB = '''\
"""A stand-in database layer whose execute() the query plugin watches."""


def execute(sql, params=()):
    return [("row", value) for value in params]
'''

APP = '''\
import logging
import sys
import threading

import fakedb
import mavu

log = logging.getLogger("shop")

QUERY_PLUGIN = {
    "name": "queries",
    "co_names": ["execute"],
    "path_fragment": "fakedb",
    "call_type": "query",
    "return_type": "query",
    "subtype": "sql",
    "process": lambda frame, event, arg, context: {"sql": frame.f_locals.get("sql")},
}


class Cart:
    def __init__(self, owner):
        self.owner = owner
        self.items = {}

    def add(self, name, price, count=1):
        self.items[name] = (price, count)
        return len(self.items)

    def total(self):
        return sum(price * count for price, count in self.items.values())


def squares(limit):
    for number in range(limit):
        yield number * number


def load_user(user_id):
    rows = fakedb.execute("SELECT * FROM users WHERE id = ?", (user_id,))
    note = "<script>window.__pwned = 1</script><img src=x onerror=window.__pwned=2>"
    return {"id": user_id, "name": "ada", "note": note, "rows": rows}


def price_of(name):
    fakedb.execute("SELECT price FROM products WHERE name = ?", (name,))
    prices = {"apple": 3, "pear": 4}
    return prices[name]


def refuse(reason):
    raise ValueError(reason)


def checkout(cart):
    if not cart.items:
        refuse("empty cart")
    return cart.total()


def background(cart):
    for name in ("apple", "pear"):
        cart.add(name, price_of(name))


def main():
    user = load_user(7)
    cart = Cart(user["name"])
    worker = threading.Thread(target=background, args=(cart,), name="pricer")
    worker.start()
    worker.join()
    try:
        checkout(Cart("nobody"))
    except ValueError as error:
        log.warning("checkout failed: %s", error)
    bonus = sum(squares(3))
    total = checkout(cart) + bonus
    log.warning("total %s", total)
    return total


if __name__ == "__main__":
    if "--plugins" in sys.argv:
        with mavu.trace(plugins={"extra": [QUERY_PLUGIN]}, source="shop"):
            main()
    else:
        main()
'''


@dataclasses.dataclass
class Samples:
    project: Path
    db_path: str
    #: Recorded by ``mavu run app.py``.
    run_id: str
    #: Recorded by ``mavu.trace()`` with the query plugin (newest).
    plugin_id: str


def _run(args: List[str], cwd: Path) -> None:
    env = dict(os.environ)
    env.pop("NO_COLOR", None)
    done = subprocess.run(
        [sys.executable] + args, cwd=str(cwd), env=env, capture_output=True, text=True, timeout=120
    )
    if done.returncode != 0:
        raise AssertionError("{} failed ({}):\n{}\n{}".format(args, done.returncode, done.stdout, done.stderr))


def record_samples(root: Path) -> Samples:
    """The shop program recorded twice in ``root/.mavu/db.sqlite3``."""
    root.mkdir(parents=True, exist_ok=True)
    (root / "pyproject.toml").write_text('[project]\nname = "shop"\n')
    (root / "fakedb.py").write_text(FAKEDB)
    (root / "app.py").write_text(APP)
    _run(["-m", "mavu", "run", "app.py"], root)
    _run(["app.py", "--plugins"], root)
    db_path = str(root / ".mavu" / "db.sqlite3")
    rows = db.list_traces(db_path)
    by_source = {row.source: row.trace_id for row in rows}
    return Samples(root, db_path, by_source["run"], by_source["shop"])


class _Profiler:
    """What registration reads, for a recording saved by hand."""

    def __init__(self, db_path: str, trace_id: str) -> None:
        self.config: Dict[str, Any] = {"threading": False}
        self.db_path = db_path
        self.one_trace_per_test = False
        self.trace_id = trace_id
        self.source = "tests"

    def __call__(self, *args: Any) -> None:
        return None


def _leaf(value):
    return value * 2


def _save_midway(profiler):
    profiler.native_profiler.save_request_in_db()
    return "after the save"


def _still_running(profiler):
    # Saved while this call and _save_midway run: neither has returned in
    # the stored trace.
    return _save_midway(profiler)


def _started_inside(profiler):
    # Registration happens in here, so only this call's return is recorded.
    _mavu.register_profiler(profiler)
    _leaf(21)
    return "started inside"


def record_partial(db_path: str, trace_id: str = "trc_PARTIAL") -> str:
    """A trace with a call that began before the recording (its return
    only) and two calls that had not returned when it was saved."""
    profiler = _Profiler(db_path, trace_id)
    try:
        _started_inside(profiler)
        _still_running(profiler)
    finally:
        _mavu.register_noop_profiler()
        sys.setprofile(None)
    # The save's connection stays open and its log is copied into the file
    # at the process's exit; the tests copy the file alone, so copy it now.
    db._close_writers()
    return trace_id


def decoded_records(db_path: str, trace_id: str) -> List[Tuple[Any, Dict[str, Any]]]:
    """(thread native id, record) of every record of a trace, in save
    order, decoded independently of the viewer's model."""
    out: List[Tuple[Any, Dict[str, Any]]] = []
    for document in db.load_trace(db_path, trace_id):
        decoded = serialize.loads(document)
        for record in decoded["frames_of_interest"]:
            out.append((record.get("thread_native_id"), record))
        for thread, records in decoded["frames"].items():
            for record in records:
                out.append((thread, record))
    return out


def frame_calls(records: List[Tuple[Any, Dict[str, Any]]]) -> Dict[str, Dict[str, Any]]:
    """Call records by frame id."""
    return {r["frame_id"]: r for _, r in records if r.get("type") == "frame" and r["event"] == "call"}


def shown_name(record: Dict[str, Any]) -> str:
    """The name the viewer gives a call record: its qualified name (older
    interpreters cannot always tell one, then the code's name), without the
    "__main__." of scripts."""
    name = record["qualname"] or record["co_name"]
    return name[len("__main__.") :] if name.startswith("__main__.") else name


def dedent(text: str) -> str:
    return textwrap.dedent(text)


def frame_record(event: str, frame_id: Any, at: float, name: str = "f", line: int = 1, caller: Any = None, thread: int = 7) -> Dict[str, Any]:
    """A frame record as the recorder writes it, with nil values; ``caller``
    is the frame id of its call site."""
    site = {"call_frame_id": caller, "line_number": 1} if caller is not None else None
    return {
        "type": "frame",
        "event": event,
        "frame_id": frame_id,
        "timestamp": at,
        "path": "app.py:{}".format(line),
        "co_name": name,
        "qualname": name,
        "arg": None,
        "locals": None,
        "thread": "MainThread" if thread == 7 else "T{}".format(thread),
        "thread_native_id": thread,
        "user_code_call_site": site,
    }


def stored_document(trace_id: str, records: List[Dict[str, Any]], others: Dict[int, List[Dict[str, Any]]] = None) -> bytes:
    """A trace document holding ``records`` as the main thread's (7) and
    ``others`` as other threads' lists."""
    import msgpack

    return msgpack.packb(
        {
            "command_line_args": ["app.py"],
            "current_commit_sha": None,
            "frames": others or {},
            "frames_of_interest": records,
            "main_thread_id": 7,
            "meta": {"version": "0", "source": "tests"},
            "timestamp": 1.0,
            "trace_id": trace_id,
        }
    )


def plugin_record(kind: str, frame_id: str, at: float, thread: int = 7, **fields: Any) -> Dict[str, Any]:
    """A plugin record as the recorder writes it, with the plugin's fields."""
    base = {"type": kind, "frame_id": frame_id, "timestamp": at, "thread": "MainThread" if thread == 7 else "T{}".format(thread), "thread_native_id": thread}
    base.update(fields)
    return base


#: A name that reads backwards unless the right-to-left override in it is
#: shown escaped, and a value with a control character.
SNEAKY_NAME = "evil\u202egnp.exe"
SNEAKY_VALUE = "line\x1bone\u2066two"
SNEAKY_KEY = "user\u202edi"


def big_documents(trace_id: str = "trc_BIG", fan_out: int = 100000, depth: int = 300, part_size: int = 40000) -> List[bytes]:
    """A trace in several documents: a request record with a query string;
    ``main`` calling ``many`` (``fan_out`` calls of ``mid``, a microsecond
    each), a recursion ``depth`` calls deep, SQL queries (one repeated with
    the same parameters, one with others), a call whose name and a record
    whose value hold characters that must be shown escaped; and a second
    thread."""
    records: List[Dict[str, Any]] = []
    clock = [1000.0]

    def tick(step: float = 1e-6) -> float:
        clock[0] += step
        return clock[0]

    records.append(plugin_record("request", "frm_req", tick(), method="GET", path="/items/", query="q=1&page=2"))
    records.append(frame_record("call", "frm_main", tick(), "main", line=10))
    records.append(frame_record("call", "frm_many", tick(), "many", line=20, caller="frm_main"))
    for n in range(fan_out):
        records.append(frame_record("call", "m{}".format(n), tick(), "mid", line=30, caller="frm_many"))
        records.append(frame_record("return", "m{}".format(n), tick(), "mid", line=31, caller="frm_many"))
    records.append(frame_record("return", "frm_many", tick(), "many", line=21, caller="frm_main"))
    for level in range(depth):
        records.append(frame_record("call", "d{}".format(level), tick(), "deep", line=40, caller="d{}".format(level - 1) if level else "frm_main"))
    for level in reversed(range(depth)):
        records.append(frame_record("return", "d{}".format(level), tick(), "deep", line=41, caller="d{}".format(level - 1) if level else "frm_main"))
    records.append(frame_record("call", "frm_q", tick(), "queries", line=50, caller="frm_main"))
    for n, (sql, params) in enumerate(
        [
            ("SELECT * FROM items WHERE id = ?", [1]),
            ("SELECT * FROM items WHERE id = ?", [2]),
            ("SELECT * FROM items WHERE id = ?", [1]),
            ("UPDATE items SET price = %s WHERE id = %s", [5, 1]),
        ]
    ):
        start = tick(1e-3)
        records.append(plugin_record("sql", "frm_sql{}".format(n), start, sql=sql, params=params, subtype="sqlalchemy"))
        records.append(plugin_record("sql_end", "frm_sql{}".format(n), tick(1e-3 * (n + 1)), duration=1e-3 * (n + 1), rowcount=1, subtype="sqlalchemy"))
    records.append(frame_record("return", "frm_q", tick(), "queries", line=51, caller="frm_main"))
    records.append(frame_record("call", "frm_evil", tick(), SNEAKY_NAME, line=60, caller="frm_main"))
    records.append(plugin_record("log", "frm_log", tick(), logger="app", level="WARNING", message=SNEAKY_VALUE, **{SNEAKY_KEY: "value"}))
    records.append(frame_record("return", "frm_evil", tick(), SNEAKY_NAME, line=61, caller="frm_main"))
    records.append(frame_record("return", "frm_main", tick(), "main", line=11))
    other = [frame_record("call", "frm_w", 1000.01, "work", line=70, thread=8), frame_record("return", "frm_w", 1000.02, "work", line=71, thread=8)]
    documents = []
    for low in range(0, len(records), part_size):
        documents.append(stored_document(trace_id, records[low : low + part_size], {8: other} if low == 0 else None))
    return documents
