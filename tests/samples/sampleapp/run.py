"""Profiles sampleapp.main() and prints the frame records as JSON lines:
[path, co_name, qualname, event]. Argument: the configuration as JSON."""

import json
import sys
import types

import msgpack

from mavu import _mavu

try:
    import mavu.serialize  # noqa: F401
except ImportError:
    # A checkout whose serializer cannot be imported here: a plain
    # stand-in, enough for the fields this script prints.
    standin = types.ModuleType("mavu.serialize")
    standin.dump_msgpack = lambda value: msgpack.packb(value, default=repr)
    standin.dump_msgpack_lightweight_repr = standin.dump_msgpack
    sys.modules["mavu.serialize"] = standin


class Profiler:
    def __init__(self, config):
        self.config = config
        self.db_path = "/nonexistent/sampleapp.sqlite3"
        self.one_trace_per_test = False
        self.trace_id = "trc_SAMPLEAPP"
        self.source = "sampleapp"

    def __call__(self, *args):
        return None


def run(config):
    profiler = Profiler(config)
    _mavu.register_profiler(profiler)
    try:
        import sampleapp

        sampleapp.main()
    finally:
        _mavu.register_noop_profiler()
    document = msgpack.unpackb(profiler.native_profiler.build_trace(), raw=False, strict_map_key=False)
    records = list(document["frames_of_interest"])
    for thread_records in document["frames"].values():
        records.extend(thread_records)
    for r in records:
        if r.get("type") == "frame":
            print(json.dumps([r["path"], r["co_name"], r["qualname"], r["event"]]))


if __name__ == "__main__":
    run(json.loads(sys.argv[1]))
