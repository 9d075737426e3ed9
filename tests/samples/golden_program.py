"""A small program whose records are compared, field by field, with the
records it gave when they were last checked by hand
(golden_records.json). Line numbers matter: append, do not insert."""

import threading


class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def norm1(self):
        return abs(self.x) + abs(self.y)


def scalars(i, f, s, b, flag, nothing):
    big = i * 1_000_000_000_000
    negative = -i - 40
    return (big, negative, f / 2, s.upper(), b[::-1], not flag, nothing)


def containers(items, mapping):
    nested = {"items": list(items), "count": len(mapping), "pair": (1, "two"), "set": {3, 1, 2}}
    return nested


def fails(n):
    if n > 1:
        raise ValueError("too big: %d" % n)
    return n


def catches():
    try:
        fails(5)
    except ValueError as exc:
        caught = str(exc)
    return caught


def counter(limit):
    n = 0
    while n < limit:
        yield n
        n += 1


def consume():
    out = []
    for v in counter(3):
        out.append(v * 10)
    return out


def watched(value):
    return value + 1


def worker(results):
    results.append(Point(3, -4).norm1())


def long_text():
    text = "x" * 40 + "y" * 300
    return text


def main():
    out = [scalars(7, 2.5, "abc", b"\x00\xff", True, None)]
    out.append(containers(range(3), {"a": 1, "b": [2.0, None]}))
    out.append(catches())
    out.append(consume())
    out.append(watched(41))
    out.append(long_text())
    results = []
    t = threading.Thread(target=worker, args=(results,), name="golden-worker")
    t.start()
    t.join()
    del t  # its repr holds the thread id
    out.append(results)
    out.append(objects())
    return len(out)


class Node:
    def __init__(self, name, parent=None):
        self.name = name
        self.parent = parent
        self.children = []
        if parent is not None:
            parent.children.append(self)

    def path(self):
        if self.parent is None:
            return self.name
        return self.parent.path() + "/" + self.name


def objects():
    root = Node("root")
    leaf = Node("leaf", Node("middle", root))
    done = threading.Event()
    marker = object()
    return leaf.path(), done.is_set(), marker is not None, root.name
