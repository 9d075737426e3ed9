"""The program that benchmarks/bench_viewer.py records with ``mavu run``:
about CALLS calls (the first argument) in the shapes that make a viewer
slow, in two threads:

* one call with 100,000 calls of one function below it (``many`` ->
  ``mid``), at most half of CALLS;
* a recursion 300 calls deep (``deep``);
* request-like work that runs SQL through SQLAlchemy (an in-memory SQLite
  database), the same query with the same parameters several times, and
  logs (``handle``);
* the rest as a tree of small calls (``compute`` -> ``step`` -> ``leaf``),
  a fifth of it in a second thread.
"""

import logging
import sys
import threading

import sqlalchemy

log = logging.getLogger("bench.viewer")


def leaf(a, b):
    return a * b + 1


def step(n):
    total = 0
    for i in range(4):
        total += leaf(i, n)
    return total


def compute(count):
    """About 5 * count calls."""
    total = 0
    for n in range(count):
        total += step(n)
    return total


def mid(i):
    return i + 1


def many(count):
    total = 0
    for i in range(count):
        total += mid(i)
    return total


def deep(level):
    if level <= 1:
        return 0
    return deep(level - 1) + 1


def load_item(connection, item_id):
    query = sqlalchemy.text("SELECT id, name, price FROM items WHERE id = :item_id")
    return connection.execute(query, {"item_id": item_id}).fetchone()


def load_prices(connection, low):
    query = sqlalchemy.text("SELECT name, price FROM items WHERE price >= :low ORDER BY price")
    return connection.execute(query, {"low": low}).fetchall()


def render(item):
    return "{}: {}".format(item[1], item[2])


def handle(connection, request_id):
    lines = []
    # The same item twice, and one query per item: duplicates and similar
    # queries for the SQL panel.
    for item_id in (1, 2, 3, 1):
        lines.append(render(load_item(connection, item_id)))
    load_prices(connection, request_id % 5)
    if request_id % 10 == 0:
        log.warning("request %s served %s lines", request_id, len(lines))
    return len(lines)


def setup():
    engine = sqlalchemy.create_engine("sqlite://")
    connection = engine.connect()
    connection.execute(sqlalchemy.text("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price INTEGER)"))
    for item_id in range(1, 11):
        connection.execute(
            sqlalchemy.text("INSERT INTO items (id, name, price) VALUES (:id, :name, :price)"),
            {"id": item_id, "name": "item {}".format(item_id), "price": item_id * 3 % 7},
        )
    return connection


def main(calls):
    fan_out = min(100000, calls // 2)
    requests = 50
    rest = max(0, calls - fan_out - 300 - requests * 12)
    worker = threading.Thread(target=compute, args=(rest // 25,), name="worker")
    worker.start()
    connection = setup()
    for request_id in range(requests):
        handle(connection, request_id)
    many(fan_out)
    deep(300)
    compute(rest * 4 // 25)
    worker.join()


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 200000)
