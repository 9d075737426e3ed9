"""The programs that the benchmark suite profiles.

Every workload is a function `make(size)` that prepares its data and returns
a zero-argument callable running the work once; `size` is "small" (the
default run) or "full". The code that should be recorded lives in this file
(outside site-packages and the standard library, so the profiler's library
filter keeps it), except for the pyperformance programs, which are copied
out of the installed package into a scratch folder first for the same
reason. Workloads are deterministic: a second run produces exactly the same
sequence of Python calls and returns as the first, which is what lets the
suite compare recorded event counts with an independent counter.
"""

from __future__ import annotations

import importlib.util
import os
import random
import tempfile
from typing import Callable, Dict, List

Workload = Callable[[], object]


# --- call-heavy pure Python -------------------------------------------------


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def make_fib(size: str) -> Workload:
    n = 20 if size == "full" else 17
    return lambda: fib(n)


def hanoi(n, source, target, spare):
    if n == 0:
        return 0
    moved = hanoi(n - 1, source, spare, target)
    target.append(source.pop())
    return moved + 1 + hanoi(n - 1, spare, target, source)


def make_hanoi(size: str) -> Workload:
    n = 14 if size == "full" else 12

    def run():
        pegs = (list(range(n, 0, -1)), [], [])
        return hanoi(n, pegs[0], pegs[1], pegs[2])

    return run


def quicksort(items):
    if len(items) <= 1:
        return items
    pivot = items[len(items) // 2]
    smaller = [x for x in items if x < pivot]
    equal = [x for x in items if x == pivot]
    larger = [x for x in items if x > pivot]
    return quicksort(smaller) + equal + quicksort(larger)


def make_quicksort(size: str) -> Workload:
    rng = random.Random(1234)
    data = [rng.randrange(100000) for _ in range(6000 if size == "full" else 1500)]
    return lambda: quicksort(data)


def numbers(limit):
    for i in range(limit):
        yield i


def squares(values):
    for v in values:
        yield v * v


def only_even(values):
    for v in values:
        if v % 2 == 0:
            yield v


def chunked(values, width):
    chunk = []
    for v in values:
        chunk.append(v)
        if len(chunk) == width:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def make_generators(size: str) -> Workload:
    limit = 20000 if size == "full" else 5000

    def run():
        total = 0
        for chunk in chunked(only_even(squares(numbers(limit))), 8):
            total += sum(chunk)
        return total

    return run


class Vector:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y

    def __add__(self, other):
        return Vector(self.x + other.x, self.y + other.y)

    def scaled(self, factor):
        return Vector(self.x * factor, self.y * factor)

    def dot(self, other):
        return self.x * other.x + self.y * other.y

    @property
    def norm2(self):
        return self.dot(self)


class Particle:
    def __init__(self, position, velocity):
        self.position = position
        self.velocity = velocity

    def step(self, dt):
        self.position = self.position + self.velocity.scaled(dt)
        if self.position.norm2 > 1e4:
            self.bounce()

    def bounce(self):
        self.velocity = self.velocity.scaled(-1.0)


class World:
    def __init__(self, count):
        rng = random.Random(99)
        self.particles = [
            Particle(Vector(rng.uniform(-50, 50), rng.uniform(-50, 50)),
                     Vector(rng.uniform(-5, 5), rng.uniform(-5, 5)))
            for _ in range(count)
        ]

    def step(self, dt):
        for p in self.particles:
            p.step(dt)

    def energy(self):
        return sum(p.velocity.norm2 for p in self.particles)


def make_methods(size: str) -> Workload:
    count, steps = (100, 40) if size == "full" else (50, 20)

    def run():
        world = World(count)
        for _ in range(steps):
            world.step(0.1)
        return world.energy()

    return run


# --- library-heavy: most frames are the standard library's ------------------


def make_order(i):
    return {"id": i, "customer": "customer-%d" % (i % 17), "lines": [{"sku": "A%d" % j, "qty": j} for j in range(5)]}


def order_roundtrip(order):
    import json

    text = json.dumps(order, sort_keys=True, indent=1)
    return json.loads(text)


def order_email(order):
    from email.message import EmailMessage
    from email import message_from_string

    msg = EmailMessage()
    msg["Subject"] = "Order %d" % order["id"]
    msg["From"] = "shop@example.invalid"
    msg["To"] = "%s@example.invalid" % order["customer"]
    msg.set_content("Lines: %d" % len(order["lines"]))
    parsed = message_from_string(msg.as_string())
    return parsed["Subject"]


def make_library(size: str) -> Workload:
    count = 60 if size == "full" else 20

    def run():
        subjects = []
        for i in range(count):
            order = order_roundtrip(make_order(i))
            subjects.append(order_email(order))
        return len(subjects)

    return run


# --- real code nobody here wrote: pyperformance programs --------------------

_PYPERF_CALLS = {
    # file name: (how to run it, small size, full size)
    "richards": (lambda mod, n: mod.Richards().run(1), 300, 1000),
    "deltablue": (lambda mod, n: mod.delta_blue(n), 5, 20),
    "nqueens": (lambda mod, n: mod.bench_n_queens(n), 6, 7),
}


def pyperformance_source(name: str) -> str:
    import pyperformance

    base = os.path.join(os.path.dirname(pyperformance.__file__), "data-files", "benchmarks")
    path = os.path.join(base, "bm_" + name, "run_benchmark.py")
    if not os.path.exists(path):
        raise FileNotFoundError(path)
    return path


def load_pyperformance(name: str, size: str):
    """Imports pyperformance's program `name` from a copy in a scratch folder:
    inside site-packages its frames would be filtered out as library code.
    richards has no size parameter: the small run lowers its idle task's
    count (the length of the simulation), the program's only change."""
    folder = os.path.join(tempfile.gettempdir(), "mavu-bench-pyperformance")
    os.makedirs(folder, exist_ok=True)
    target = os.path.join(folder, "bm_%s.py" % name)
    with open(pyperformance_source(name)) as f:
        source = f.read()
    if name == "richards":
        _, small, full = _PYPERF_CALLS[name]
        count = full if size == "full" else small
        source = source.replace("self.count = 10000", "self.count = %d" % count)
    with open(target, "w") as f:
        f.write(source)
    module_spec = importlib.util.spec_from_file_location("bm_" + name, target)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def make_pyperformance(name: str) -> Callable[[str], Workload]:
    def make(size: str) -> Workload:
        call, small, full = _PYPERF_CALLS[name]
        module = load_pyperformance(name, size)
        n = full if size == "full" else small
        return lambda: call(module, n)

    return make


# --- a web request: a small Flask app through its test client ---------------


class Inventory:
    def __init__(self):
        self.items = {i: {"id": i, "name": "item-%d" % i, "price": 3 * i + 1} for i in range(50)}

    def find(self, item_id):
        return self.items.get(item_id)

    def search(self, text):
        return [item for item in self.items.values() if text in item["name"]]


def price_with_tax(price, rate=0.2):
    return round(price * (1 + rate), 2)


def present(item):
    return {"id": item["id"], "name": item["name"], "price": price_with_tax(item["price"])}


def make_flask_app():
    from flask import Flask, jsonify, request

    app = Flask("mavu_bench_app")
    inventory = Inventory()

    @app.route("/items/<int:item_id>")
    def item_view(item_id):
        item = inventory.find(item_id)
        if item is None:
            return jsonify({"error": "not found"}), 404
        return jsonify(present(item))

    @app.route("/search")
    def search_view():
        found = inventory.search(request.args.get("q", ""))
        return jsonify([present(item) for item in found])

    return app


def make_flask(size: str) -> Workload:
    app = make_flask_app()
    client = app.test_client()
    count = 60 if size == "full" else 20

    def run():
        statuses = 0
        for i in range(count):
            statuses += client.get("/items/%d" % (i % 60)).status_code
            statuses += client.get("/search?q=item-%d" % (i % 7)).status_code
        return statuses

    return run


WORKLOADS: Dict[str, Callable[[str], Workload]] = {
    "fib": make_fib,
    "hanoi": make_hanoi,
    "quicksort": make_quicksort,
    "generators": make_generators,
    "methods": make_methods,
    "library": make_library,
    "richards": make_pyperformance("richards"),
    "deltablue": make_pyperformance("deltablue"),
    "nqueens": make_pyperformance("nqueens"),
    "flask": make_flask,
}

CALL_HEAVY = ("fib", "hanoi", "quicksort", "generators", "methods")

DESCRIPTIONS = {
    "fib": "recursive Fibonacci",
    "hanoi": "towers of Hanoi, recursive, lists as pegs",
    "quicksort": "recursive quicksort with list comprehensions",
    "generators": "four-stage generator pipeline",
    "methods": "particle simulation, small methods and a property",
    "library": "json and email from the standard library called from a few user functions",
    "richards": "pyperformance richards (copied out of the package)",
    "deltablue": "pyperformance deltablue (copied out of the package)",
    "nqueens": "pyperformance nqueens (copied out of the package)",
    "flask": "Flask app, JSON views, through its test client",
}
