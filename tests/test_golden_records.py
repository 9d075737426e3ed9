"""Every byte of a frame or plugin record that does not change from run to
run (everything but times, ids and addresses) stays as it was: a
representative program's records are compared, field by field and in key
order, with a stored copy (samples/golden_records.json).

After a deliberate change of the records, rewrite the stored copy with
MAVU_WRITE_GOLDEN=1 and review its diff."""

from __future__ import annotations

import importlib.util
import json
import os
import sys
import threading

import msgpack
import pytest

from mavu import _mavu
from plugin_helpers import definition, serializer, use_plugins  # noqa: F401 (fixtures)

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "samples")
PROGRAM_FILE = os.path.join(SAMPLES, "golden_program.py")
GOLDEN_FILE = os.path.join(SAMPLES, "golden_records.json")
EXT_OBJECT_ID = 17  # an object's type and address (and, when not opened, a summary)


def load_program():
    module_spec = importlib.util.spec_from_file_location("golden_program", PROGRAM_FILE)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


program = load_program()


pytestmark = pytest.mark.usefixtures("no_profile_left")


class Normaliser:
    """Turns a decoded document into plain JSON values: ids become their
    order of first appearance, native thread ids the thread's role, times
    are checked and dropped, bytes and extension values become tagged maps."""

    def __init__(self, thread_roles):
        self.ids = {}
        self.thread_roles = thread_roles

    def frame_id(self, value):
        if value is None:
            return None
        assert isinstance(value, str) and value.startswith("frm_") and len(value) == 30, value
        return "F%d" % self.ids.setdefault(value, len(self.ids))

    def value(self, v):
        if isinstance(v, msgpack.ExtType):
            if v.code == EXT_OBJECT_ID:
                type_name, address, *summary = msgpack.unpackb(v.data, raw=False, strict_map_key=False)
                assert isinstance(address, int)
                if summary:  # an object that was not opened: its summary too
                    return {"$ext": v.code, "type": type_name, "summary": self.value(summary[0])}
                return {"$ext": v.code, "type": type_name}
            payload = msgpack.unpackb(v.data, raw=False, strict_map_key=False)
            if self.holds_address(payload):
                return {"$ext": v.code, "payload": self.value(payload)}
            return {"$ext": v.code, "data": v.data.hex()}
        if isinstance(v, bytes):
            return {"$bin": v.hex()}
        if isinstance(v, float):
            return {"$float": v.hex()}
        if isinstance(v, list):
            return [self.value(x) for x in v]
        if isinstance(v, dict):
            return [[self.value(k), self.value(x)] for k, x in v.items()]
        return v

    def holds_address(self, v):
        if isinstance(v, msgpack.ExtType):
            return v.code == EXT_OBJECT_ID or self.holds_address(msgpack.unpackb(v.data, raw=False,
                                                                               strict_map_key=False))
        if isinstance(v, list):
            return any(self.holds_address(x) for x in v)
        if isinstance(v, dict):
            return any(self.holds_address(k) or self.holds_address(x) for k, x in v.items())
        return False

    def record(self, pairs):
        out = []
        for key, v in pairs.items():
            if key == "timestamp":
                assert isinstance(v, float) and v > 1e9
                v = "T"
            elif key == "frame_id":
                v = self.frame_id(v)
            elif key == "thread_native_id":
                v = self.thread_roles[v]
            elif key == "user_code_call_site" and v is not None:
                assert list(v) == ["call_frame_id", "line_number"]
                v = [["call_frame_id", self.frame_id(v["call_frame_id"])], ["line_number", v["line_number"]]]
                out.append([key, v])
                continue
            else:
                v = self.value(v)
            out.append([key, v])
        return out


def recorded(mode, use_plugins, make_profiler):
    use_plugins([definition(["watched"], "golden_program")])
    config = {"threading": True, "lightweight_repr": mode == "lightweight"}
    profiler = make_profiler(config)
    seen_ids = {}
    _mavu.register_profiler(profiler)
    try:
        program.main()
    finally:
        _mavu.register_noop_profiler()
        threading.setprofile(None)
    raw = profiler.native_profiler.build_trace()
    document = msgpack.unpackb(raw, raw=False, strict_map_key=False)
    # Every length, integer and header in its shortest form, floats as
    # float 64: decoding and encoding again gives the same bytes.
    assert msgpack.packb(document, use_bin_type=True) == raw
    seen_ids[threading.main_thread().native_id] = "main"
    (worker_id,) = document["frames"]
    seen_ids[worker_id] = "worker"
    normaliser = Normaliser(seen_ids)

    def ours(records):
        # Paths are relative to the tests directory, the working directory.
        return [r for r in records if r.get("type") != "frame" or r["path"].startswith("samples/golden_program.py:")]

    return {
        "main": [normaliser.record(r) for r in ours(document["frames_of_interest"])],
        "worker": [normaliser.record(r) for r in ours(document["frames"][worker_id])],
    }


@pytest.mark.parametrize("mode", ["full", "lightweight"])
def test_records_match_the_stored_copy(mode, use_plugins, make_profiler, monkeypatch):
    monkeypatch.chdir(os.path.dirname(os.path.dirname(PROGRAM_FILE)))
    got = recorded(mode, use_plugins, make_profiler)
    with open(GOLDEN_FILE) if os.path.exists(GOLDEN_FILE) else open(os.devnull) as f:
        text = f.read()
    stored = json.loads(text) if text else {}
    # Line numbers of returns and the frames of comprehensions differ
    # between interpreter versions.
    version = "%d.%d" % sys.version_info[:2]
    if os.environ.get("MAVU_WRITE_GOLDEN"):
        stored.setdefault(version, {})[mode] = got
        with open(GOLDEN_FILE, "w") as f:
            json.dump(stored, f, indent=1, sort_keys=True)
            f.write("\n")
    if mode not in stored.get(version, {}):
        pytest.skip("no stored records for Python %s" % version)
    expected = stored[version][mode]
    for thread in ("main", "worker"):
        assert len(got[thread]) == len(expected[thread])
        for i, (g, e) in enumerate(zip(got[thread], expected[thread])):
            assert g == e, "record %d of %s" % (i, thread)
