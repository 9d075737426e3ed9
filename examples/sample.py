"""A small program to try mavu on: a class, a generator, a thread.

    mavu run examples/sample.py
    python examples/show_trace.py
"""

import threading


class Inventory:
    """Counts items by name."""

    def __init__(self, owner):
        self.owner = owner
        self.counts = {}

    def add(self, name, count=1):
        self.counts[name] = self.counts.get(name, 0) + count
        return self.counts[name]

    def total(self):
        return sum(self.counts.values())


def squares(limit):
    """Yields 0, 1, 4, ... below limit**2."""
    for number in range(limit):
        yield number * number


def restock(inventory, names):
    for name in names:
        inventory.add(name, count=2)


def main():
    inventory = Inventory("corner shop")
    inventory.add("apple", 3)
    worker = threading.Thread(target=restock, args=(inventory, ["pear", "plum"]), name="restocker")
    worker.start()
    worker.join()
    squared = sum(squares(4))
    total = inventory.total()
    print("items: {}, sum of squares: {}".format(total, squared))
    return total


if __name__ == "__main__":
    main()
