"""Print the last stored trace as a call tree, one block per thread:
each call with its arguments and what it returned.

    python examples/show_trace.py [DATABASE]

DATABASE defaults to the one `mavu run` uses from this folder (see the
README's Configuration section). Values are shown shortened; a generator
appears once per resumption, because each one is a call of its own.
"""

import sys

from mavu import db, serialize
from mavu.config import load_config

WIDTH = 70


def short(value):
    text = render(value)
    return text if len(text) <= WIDTH else text[: WIDTH - 3] + "..."


def render(value):
    """A Python-like rendering of a value as the serializer decoded it."""
    if isinstance(value, dict) and "$mavu" in value:
        kind = value["$mavu"]
        if kind == "object":
            fields = value["attributes"]
            inner = ", ".join("{}={}".format(k, render(v)) for k, v in fields.items()) if isinstance(fields, dict) else ""
            return "{}({})".format(value["type"].rsplit(".", 1)[-1], inner)
        if kind == "ref":
            return value["name"]
        if kind == "repr":
            return render(value["repr"]) if not isinstance(value["repr"], str) else value["repr"]
        if kind == "text":
            return value["text"]
        if kind in ("set", "typed", "map"):
            return "{}({})".format(value["type"], render(value.get("items", value.get("value"))))
        if kind == "truncated":
            return "{}...(+{})".format(render(value["value"]), value["more"])
        return "<{}{}>".format(kind, " " + value["type"] if "type" in value else "")
    if isinstance(value, dict):
        return "{" + ", ".join("{!r}: {}".format(k, render(v)) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(render(v) for v in value) + "]"
    return repr(value)


def call_tree(records):
    """Nodes {record, returned, children} from one thread's records, in order."""
    roots, stack = [], []
    for record in records:
        if record.get("type") != "frame":
            continue
        if record["event"] == "call":
            node = {"record": record, "returned": None, "children": []}
            (stack[-1]["children"] if stack else roots).append(node)
            stack.append(node)
        elif stack and stack[-1]["record"]["frame_id"] == record["frame_id"]:
            stack.pop()["returned"] = record
    return roots


def show(node, depth):
    record = node["record"]
    # Older interpreters cannot always name a frame (a class body at its
    # call); the short name still tells what ran.
    name = record["qualname"] or record["co_name"]
    if name.startswith("__main__."):
        name = name[len("__main__.") :]
    if record["co_name"] == "<module>":
        line = "{}  [{}]".format(name, record["path"])
    else:
        arguments = ", ".join("{}={}".format(k, short(v)) for k, v in record["locals"].items())
        line = "{}({})".format(name, arguments)
    if node["returned"] is not None and record["co_name"] != "<module>":
        line += " -> " + short(node["returned"]["arg"])
    print("  " * depth + line)
    for child in node["children"]:
        show(child, depth + 1)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else load_config()["db_path"]
    latest = db.list_traces(path, limit=1)
    if not latest:
        sys.exit("no trace stored in {}".format(path))
    info = latest[0]
    document = serialize.loads(db.load_trace_row(path, info.row_id))
    print("trace {}  ({}, {})".format(info.trace_id, " ".join(document["command_line_args"]), path))
    threads = [document["frames_of_interest"]] + list(document["frames"].values())
    for records in threads:
        if not records:
            continue
        print("\nthread {}".format(records[0]["thread"]))
        for node in call_tree(records):
            show(node, 1)


if __name__ == "__main__":
    main()
