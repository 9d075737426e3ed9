import json

import more_itertools

from sampleapp.shapes import Shape, total_area


def shape_kind(shape):
    return "big" if shape.area() > 4 else "small"


def encode_shape(obj):
    return {"side": obj.side_length}


def main():
    def describe(count):
        return "%d shapes" % count

    items = []
    for side in (1, 2, 3):
        items.append(Shape.square(side))
    # The dependency and the standard library call back into this project.
    groups = more_itertools.map_reduce(items, keyfunc=shape_kind)
    text = json.dumps({"groups": dict(groups), "total": total_area(items)}, default=encode_shape)
    return describe(len(items)) + " " + text
