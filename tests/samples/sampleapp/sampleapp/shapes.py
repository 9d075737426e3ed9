class Shape:
    class Meta:
        unit = "cm"

    def __init__(self, side):
        self.side = side

    def area(self):
        return self.side * self.side

    @property
    def side_length(self):
        return self.side

    @classmethod
    def square(cls, side):
        return cls(side)


def total_area(items):
    # Loops, not comprehensions: 3.12 runs comprehensions without a frame of
    # their own, and this project's records are the same on every version.
    total = 0
    for item in items:
        total += item.area()
    return total
