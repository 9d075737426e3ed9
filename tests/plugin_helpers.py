"""Fixtures and helpers shared by the plugin tests: plugin definitions handed
to registration, a usable value serializer, and the warnings of the logger
"mavu"."""

from __future__ import annotations

import importlib
import logging
import sys
import types
from typing import Any, Dict, List

import msgpack
import pytest

import mavu.plugins

# Keys the native core puts into every plugin record, in this order.
BASE_KEYS = ["frame_id", "timestamp", "thread", "thread_native_id", "user_code_call_site", "type"]


def standin_serializer() -> types.ModuleType:
    """A minimal mavu.serialize: plain MessagePack, repr() for the rest."""
    module = types.ModuleType("mavu.serialize")

    def dump_msgpack(value: Any) -> bytes:
        return msgpack.packb(value, default=repr, strict_types=False)

    module.dump_msgpack = dump_msgpack  # type: ignore[attr-defined]
    module.dump_msgpack_lightweight_repr = dump_msgpack  # type: ignore[attr-defined]
    return module


def install_serializer() -> None:
    """Makes sure `mavu.serialize` can encode: the package's own module when
    it imports, the stand-in otherwise. For scripts run in a subprocess."""
    try:
        importlib.import_module("mavu.serialize")
    except Exception:
        sys.modules["mavu.serialize"] = standin_serializer()


@pytest.fixture
def serializer(monkeypatch):
    """The module the native bridge encodes with; tests may monkeypatch its
    two functions."""
    try:
        module = importlib.import_module("mavu.serialize")
    except Exception:
        module = standin_serializer()
        monkeypatch.setitem(sys.modules, "mavu.serialize", module)
    return module


@pytest.fixture
def use_plugins(monkeypatch, serializer):
    """use_plugins(definitions) makes registration load exactly this list
    (the same object, so a test can watch the loader walk it)."""

    def install(definitions: Any) -> None:
        monkeypatch.setattr(mavu.plugins, "load_plugin_data", lambda config: definitions)

    return install


class _Collect(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: List[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


@pytest.fixture
def mavu_warnings():
    """The records logged on "mavu" while the test runs."""
    logger = logging.getLogger("mavu")
    handler = _Collect()
    logger.addHandler(handler)
    try:
        yield handler.records
    finally:
        logger.removeHandler(handler)


def definition(co_names: Any, path_fragment: str = "", **keys: Any) -> Dict[str, Any]:
    out: Dict[str, Any] = {
        "co_names": co_names,
        "path_fragment": path_fragment,
        "call_type": keys.pop("call_type", "plugin_call"),
        "return_type": keys.pop("return_type", "plugin_return"),
    }
    out.update(keys)
    return out


def plugin_records(records: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
    return [r for r in records if r.get("type") != "frame"]


def frame_records(records: List[Dict[str, Any]], co_name: str) -> List[Dict[str, Any]]:
    return [r for r in records if r.get("type") == "frame" and r["co_name"] == co_name]


def summary(records: List[Dict[str, Any]], name_key: str = "co_name") -> List[str]:
    """One word per record: the frame's function and event, or the plugin
    record's type."""
    out = []
    for r in records:
        if r.get("type") == "frame":
            out.append("{}:{}".format(r[name_key], r["event"]))
        else:
            out.append(str(r.get("type")))
    return out
