"""The values of one recorded event: the argument and the locals share one
size budget, the native core has them encoded through mavu._serialize's
entry point (the same bytes as mavu.serialize._py_dump_event), and the
recording's frame filter tells which classes are library classes."""

from __future__ import annotations

import os
import sys
import textwrap

import msgpack
import pytest

import mavu
from mavu import serialize

needs_native = pytest.mark.skipif(serialize._native is None, reason="the native encoder was not built")

EVENT_ENCODERS = [pytest.param(serialize._py_dump_event, id="python")]
if serialize._native is not None:
    EVENT_ENCODERS.append(pytest.param(serialize._native.dump_event, id="native"))


@pytest.fixture(autouse=True)
def default_config():
    serialize.reset_config()
    yield
    serialize.reset_config()


@pytest.fixture(params=EVENT_ENCODERS)
def dump_event(request):
    return request.param


def unpack_one(data):
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(data)
    value = unpacker.unpack()
    assert unpacker.tell() == len(data), "bytes left after the first value"
    return value


def cut(data):
    """(kept, more, reason) of a value cut by the encoder."""
    value = unpack_one(data) if type(data) is bytes else data
    assert isinstance(value, msgpack.ExtType) and value.code == serialize.EXT_TRUNCATED, value
    return tuple(unpack_one(value.data))


def test_the_argument_takes_at_most_half_of_the_budget(dump_event):
    serialize.configure(size_budget=1000)
    arg, frame_locals = dump_event(["y" * 20] * 100, {"a": 1})
    kept, more, reason = cut(arg)
    assert reason == "budget" and len(kept) + more == 100
    assert len(arg) <= 500 + 64
    assert unpack_one(frame_locals) == {"a": 1}


@pytest.mark.parametrize(
    "arg, whole",
    [(None, True), ("z" * 200, True), ("z" * 480, False)],
    ids=["no argument", "small argument", "argument of 480"],
)
def test_the_locals_get_what_the_argument_left(dump_event, arg, whole):
    serialize.configure(size_budget=1000)
    frame_locals = {"s": "x" * 560}  # more than half of the budget
    _, encoded = dump_event(arg, frame_locals)
    decoded = unpack_one(encoded)
    if whole:
        assert decoded == frame_locals
    else:
        kept, more, reason = cut(decoded["s"])
        assert reason == "budget" and len(kept) + more == 560 and len(kept) < 560


def test_every_local_is_written_whatever_max_items_says(dump_event):
    serialize.configure(max_items=3, lightweight_max_items=3)
    frame_locals = {"v%d" % i: i for i in range(10)}
    frame_locals["items"] = list(range(10))
    decoded = unpack_one(dump_event(None, frame_locals)[1])
    assert list(decoded) == list(frame_locals)
    assert cut(decoded["items"]) == ([0, 1, 2], 7, "items")
    # The argument is a value like any other, and the short form keeps
    # its own limit.
    assert cut(dump_event(frame_locals, {})[0])[1:] == (8, "items")
    assert cut(dump_event(None, frame_locals, True)[1])[1:] == (8, "items")


def dump_named_event(dump_event, arg, frame_locals, lightweight, name):
    """An event of the function called ``name``, by either encoder (the
    Python one takes the recording's filter before the name)."""
    if dump_event is serialize._py_dump_event:
        return dump_event(arg, frame_locals, lightweight, None, name)
    return dump_event(arg, frame_locals, lightweight, name)


@pytest.mark.parametrize("lightweight", [False, True], ids=["full", "light"])
@pytest.mark.parametrize(
    "name, value, hidden",
    [
        ("issue_token", "t0k", True),
        ("get_password", {"pw": 1}, True),
        ("api_key", 12345, True),
        ("_session_id", b"raw", True),
        ("check_password", True, False),  # a bool carries no secret
        ("load_secret", None, False),
        ("tokenize", "a b", False),  # the term does not end a word
        ("author", "bob", False),
        (None, "t0k", False),
    ],
)
def test_what_a_function_named_on_the_deny_list_returns_is_redacted(dump_event, lightweight, name, value, hidden):
    arg, frame_locals = dump_named_event(dump_event, value, {"n": "x" * 30}, lightweight, name)
    if hidden:
        assert unpack_one(arg) == msgpack.ExtType(serialize.EXT_REDACTED, b"\xc0")
    else:
        assert arg == dump_event(value, {}, lightweight)[0]
    assert unpack_one(frame_locals) == {"n": "x" * 30}
    serialize.configure(redact=False)
    assert dump_named_event(dump_event, value, {}, lightweight, name)[0] == dump_event(value, {}, lightweight)[0]


@needs_native
@pytest.mark.parametrize("lightweight", [False, True], ids=["full", "light"])
def test_native_entry_point_writes_the_python_references_bytes(lightweight):
    serialize.configure(size_budget=600, max_items=5)
    deep = {"k%d" % i: ["v" * 30, {"n": [i] * 9}] for i in range(12)}
    events = [(None, deep), (deep, {"x": deep, "y": 2**70}), ("s" * 900, {"t": "é" * 700})]
    for arg, frame_locals in events:
        expected = serialize._py_dump_event(arg, frame_locals, lightweight)
        assert serialize._native.dump_event(arg, frame_locals, lightweight) == expected


# --- through recordings --------------------------------------------------------


class Opened(object):
    def __init__(self, tag):
        self.tag = tag
        self.items = [1, 2]


def holds(first, second):
    pair = [first, second]
    return pair


def frame_records(document, co_name):
    out = list(document["frames_of_interest"])
    for records in document["frames"].values():
        out.extend(records)
    return [r for r in out if r.get("type") == "frame" and r.get("co_name") == co_name]


def test_recorded_values_are_the_python_references_bytes(record):
    first, second = Opened("a"), {"n": [1, 2, 3], "o": Opened("b")}
    call, ret = frame_records(record(holds, first, second), "holds")
    locals_at_call = {"first": first, "second": second}
    assert serialize._py_dump_event(None, locals_at_call) == (
        msgpack.packb(call["arg"]),
        msgpack.packb(call["locals"]),
    )
    pair = [first, second]
    assert serialize._py_dump_event(pair, dict(locals_at_call, pair=pair)) == (
        msgpack.packb(ret["arg"]),
        msgpack.packb(ret["locals"]),
    )


@pytest.fixture
def two_modules(tmp_path):
    """A class in a library file (by the fixed rules) and one in the
    project; yields instances of both."""
    source = textwrap.dedent(
        """\
        class Thing(object):
            def __init__(self):
                self.where = __name__
        """
    )
    (tmp_path / "site-packages").mkdir()
    (tmp_path / "site-packages" / "lib_things.py").write_text(source)
    (tmp_path / "app").mkdir()
    (tmp_path / "app" / "app_things.py").write_text(source)
    sys.path[:0] = [str(tmp_path / "site-packages"), str(tmp_path / "app")]
    try:
        import app_things
        import lib_things

        yield lib_things.Thing(), app_things.Thing()
    finally:
        del sys.path[:2]
        sys.modules.pop("lib_things", None)
        sys.modules.pop("app_things", None)


@pytest.mark.parametrize(
    "filters, lib_opened, app_opened",
    [
        ({}, False, True),
        ({"include_frames": ["site-packages/lib_things"]}, True, True),
        ({"ignore_frames": ["app/app_things"]}, False, False),
    ],
    ids=["fixed rules", "included", "ignored"],
)
def test_the_recordings_filter_decides_which_classes_are_library_classes(
    record, two_modules, filters, lib_opened, app_opened
):
    lib_thing, app_thing = two_modules
    [call, _] = frame_records(record(holds, lib_thing, app_thing, config={"filters": filters}), "holds")
    kinds = {name: value.code for name, value in call["locals"].items()}
    opened = {True: serialize.EXT_OBJECT, False: serialize.EXT_OBJREF}
    assert kinds == {"first": opened[lib_opened], "second": opened[app_opened]}
    # Called from Python, with no recording, the fixed rules decide.
    assert unpack_one(serialize.dump_msgpack(lib_thing)).code == serialize.EXT_OBJREF
    assert unpack_one(serialize.dump_msgpack(app_thing)).code == serialize.EXT_OBJECT


def fake_module_thing(name, path):
    module = type(sys)(name)
    module.__file__ = path
    sys.modules[name] = module
    thing = type("Thing", (object,), {"__module__": name})()
    thing.n = 1
    return thing


@pytest.mark.parametrize(
    "path",
    [("/opt/x%smod.py" % text if not text.startswith("<") else text) for text in serialize._LIBRARY_FILE_TEXTS]
    + [
        "<pytest match expression>",
        "<attrs generated eq abc>",
        os.path.join(mavu.__path__[0], "plugins.py"),  # the package's own
        "/home/dev/project/app/models.py",
        "/home/dev/project/mavu/utils.py",  # a user's folder called mavu
    ],
)
def test_the_fixed_rules_agree_with_the_frame_filters(record, path):
    # The core judges with the frame filter's own rules, dump_msgpack with
    # their copy in mavu.serialize: both must say the same of every file.
    try:
        thing = fake_module_thing("fake_rule_module", path)
        [call, _] = frame_records(record(holds, thing, None), "holds")
        by_core = call["locals"]["first"].code
        by_copy = unpack_one(serialize.dump_msgpack(thing)).code
    finally:
        sys.modules.pop("fake_rule_module", None)
    assert by_core == by_copy
    assert by_copy == (serialize.EXT_OBJECT if path.startswith("/home/dev") else serialize.EXT_OBJREF)
