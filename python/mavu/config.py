"""Settings for recording: read from the project's files, overridden by
keyword arguments and command-line options, checked before anything runs.

Where settings come from, later sources winning:

1. built-in defaults (``DEFAULTS``);
2. the ``[tool.mavu]`` table of ``pyproject.toml`` in the project root;
3. ``.mavu/config.toml`` in the project root (the whole file is the table;
   meant for local settings that stay out of version control);
4. overrides: keyword arguments of ``mavu.trace()`` / ``mavu.enable()``, or
   the options of ``mavu run``.

Tables (``filters``, ``plugins``, ``serializer``) are merged key by key;
any other value replaces the earlier one. The project root is the nearest
folder, from the working directory upward, that holds ``pyproject.toml``,
``setup.cfg``, ``setup.py`` or ``.git``; without one it is the working
directory itself.

Every value is checked where it comes from, before anything runs, so an
error names the file (or the keyword argument, or the command line), the
key, the value and what was expected, and suggests the name meant for a
near miss. That includes the tables that others own: the ``plugins`` table
is checked by the plugin loader's own rules (``mavu.plugins.check_settings``)
and the ``serializer`` table by the serializer's
(``mavu.serialize.check_config``), so that every entry point (the API,
``mavu run``, ``pytest --mavu``, the web middleware) refuses a bad setting
with one :class:`ConfigError`, before it records anything. The serializer's
settings take effect when a recording starts (:func:`apply_serializer_settings`).

This file is also never recorded by the native frame filter, which matters
because configuration is read while a recording starts.
"""

from __future__ import annotations

import copy
import os
import sys
from typing import Any, Dict, Iterable, List, Mapping, Optional, Tuple

from mavu import postgres
from mavu.config_errors import ConfigError, describe, unknown_key, wrong_value

__all__ = [
    "CONFIG_FILE",
    "DEFAULTS",
    "DEFAULT_DB_PATH",
    "ConfigError",
    "apply_serializer_settings",
    "find_project_root",
    "load_config",
    "parse_assignment",
    "retention_limits",
    "validate",
]

#: Where traces go unless configured, relative to the project root.
DEFAULT_DB_PATH = os.path.join(".mavu", "db.sqlite3")
#: The project-local settings file, relative to the project root.
CONFIG_FILE = os.path.join(".mavu", "config.toml")

PROJECT_MARKERS = ("pyproject.toml", "setup.cfg", "setup.py", ".git")

DEFAULTS: Dict[str, Any] = {
    "filters": {"include_frames": [], "ignore_frames": []},
    # Threads are part of "the program": `mavu run` should show them
    # without a flag. `threading = false` keeps a recording to one thread.
    "threading": True,
    "lightweight_repr": False,
    "sqlite_busy_timeout": 60,
    # Finished records held in memory before they are written out (a
    # document is a quarter of it), and the memory a recording may hold for
    # them while the background writer stores what came before.
    "buffer_mb": 32,
    # A trace stops recording past this many MB of records (before
    # compression); 0: no cap.
    "max_trace_mb": 1024,
    # Retention: the oldest traces are deleted beyond this many traces, or
    # beyond this many MB of stored (compressed) documents; 0: no limit.
    "max_traces": 10000,
    "max_db_mb": 2048,
    "db_path": None,  # resolved to <project root>/.mavu/db.sqlite3
    "plugins": {},
    "serializer": {},
}

_FILTER_KEYS = ("include_frames", "ignore_frames")
_MAX_U64 = 2**64 - 1
# Whole numbers of megabytes (or of traces): the smallest value each takes.
_SIZE_KEYS = {"buffer_mb": 1, "max_trace_mb": 0, "max_traces": 0, "max_db_mb": 0}
_MAX_MB = 2**20  # a terabyte


# ---------------------------------------------------------------------------
# Reading TOML


def _toml():
    if sys.version_info >= (3, 11):
        import tomllib

        return tomllib
    try:
        import tomli
    except ImportError as error:  # a broken install: tomli is a dependency below 3.11
        raise ConfigError("reading TOML needs the 'tomli' package on Python < 3.11") from error
    return tomli


def _read_toml_file(path: str) -> Dict[str, Any]:
    toml = _toml()
    try:
        with open(path, "rb") as handle:
            return toml.load(handle)
    except OSError as error:
        raise ConfigError("cannot read the file: {}".format(error.strerror or error), origin=path) from error
    except (toml.TOMLDecodeError, UnicodeDecodeError) as error:  # TOML files are UTF-8
        raise ConfigError("not valid TOML: {}".format(error), origin=path) from error


def parse_assignment(text: str) -> Tuple[str, Any]:
    """Split a ``KEY=VALUE`` command-line setting into its dotted key and
    value. VALUE is read as a TOML value (``true``, ``5``, ``["a", "b"]``,
    ``"text"``); text that is not a TOML value is taken as a plain string, so
    ``db_path=/tmp/t.db`` needs no quotes."""
    key, sep, raw = text.partition("=")
    key = key.strip()
    if not sep or not key:
        raise ConfigError("expected KEY=VALUE, got {!r}".format(text), origin="--config")
    raw = raw.strip()
    try:
        parsed = _toml().loads("value = " + raw)
    except ConfigError:
        raise
    except Exception:
        return key, raw
    # A newline in VALUE could smuggle in more keys; that is not a value.
    if list(parsed) != ["value"]:
        return key, raw
    return key, parsed["value"]


def nest(assignments: Iterable[Tuple[str, Any]], origin: str = "--config") -> Dict[str, Any]:
    """``[("filters.include_frames", [...]), ...]`` as nested tables."""
    result: Dict[str, Any] = {}
    for dotted, value in assignments:
        parts = dotted.split(".")
        if any(not part.strip() for part in parts):
            raise ConfigError("{!r} is not a valid key".format(dotted), key=dotted, origin=origin)
        table = result
        for depth, part in enumerate(parts[:-1]):
            inner = table.setdefault(part, {})
            if not isinstance(inner, dict):
                raise ConfigError(
                    "{} is set to a value and also used as a table".format(".".join(parts[: depth + 1])),
                    key=dotted,
                    origin=origin,
                )
            table = inner
        table[parts[-1]] = value
    return result


# ---------------------------------------------------------------------------
# Checking


def _wrong(key: str, value: Any, expected: str, origin: Optional[str]) -> ConfigError:
    return wrong_value(key, value, expected, origin)


def _unknown(key: str, known: Iterable[str], origin: Optional[str]) -> ConfigError:
    return unknown_key(key, known, origin)


def _check_text_list(key: str, value: Any, origin: Optional[str]) -> List[str]:
    if not isinstance(value, (list, tuple)) or not all(isinstance(item, str) for item in value):
        raise _wrong(key, value, "a list of strings", origin)
    return list(value)


def _check_table(key: str, value: Any, origin: Optional[str]) -> Dict[str, Any]:
    if not isinstance(value, Mapping):
        raise _wrong(key, value, "a table", origin)
    for name in value:
        if not isinstance(name, str):
            raise _wrong("{}.{!r}".format(key, name), name, "a string key", origin)
    return dict(value)


def validate(table: Mapping[str, Any], origin: Optional[str] = None) -> Dict[str, Any]:
    """Check one source's settings (any subset of the keys) and return them
    as a new dict. Raises :class:`ConfigError` at the first bad entry."""
    if not isinstance(table, Mapping):
        raise ConfigError("the settings must be a table, not {}".format(describe(table)), origin=origin)
    checked: Dict[str, Any] = {}
    for key, value in table.items():
        if key not in DEFAULTS:
            raise _unknown(str(key), DEFAULTS, origin)
        if key == "filters":
            filters = _check_table(key, value, origin)
            for name, items in filters.items():
                if name not in _FILTER_KEYS:
                    raise _unknown("filters." + name, _FILTER_KEYS, origin)
                filters[name] = _check_text_list("filters." + name, items, origin)
            checked[key] = filters
        elif key in ("threading", "lightweight_repr"):
            if not isinstance(value, bool):
                raise _wrong(key, value, "true or false", origin)
            checked[key] = value
        elif key == "sqlite_busy_timeout":
            if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= _MAX_U64:
                raise _wrong(key, value, "a whole number of seconds, 0 or more", origin)
            checked[key] = value
        elif key in _SIZE_KEYS:
            least = _SIZE_KEYS[key]
            if isinstance(value, bool) or not isinstance(value, int) or not least <= value <= _MAX_MB:
                raise _wrong(key, value, "a whole number from {} to {}".format(least, _MAX_MB), origin)
            checked[key] = value
        elif key == "db_path":
            if isinstance(value, os.PathLike):
                value = os.fspath(value)
            if not isinstance(value, str) or not value.strip():
                raise _wrong(key, value, "a non-empty path", origin)
            checked[key] = value
        elif key == "plugins":
            from mavu import plugins

            checked[key] = copy.deepcopy(plugins.check_settings(_check_table(key, value, origin), origin))
        else:
            checked[key] = copy.deepcopy(_check_serializer(_check_table(key, value, origin), origin))
    return checked


def _check_serializer(table: Dict[str, Any], origin: Optional[str]) -> Dict[str, Any]:
    """The ``serializer`` table, checked by the serializer's own rules one
    key at a time (so that the error names the key), then as a whole."""
    if not table:
        return table
    from mavu import serialize

    known = set(serialize.get_config()) | {"add_redact_names"}
    for name, value in table.items():
        if name not in known:
            raise _unknown("serializer." + name, known, origin)
        try:
            serialize.check_config(**{name: value})
        except (TypeError, ValueError) as error:
            raise ConfigError(
                "serializer.{} = {}: {}".format(name, describe(value), error), key="serializer." + name, origin=origin
            ) from None
    try:
        serialize.check_config(**table)
    except (TypeError, ValueError) as error:
        raise ConfigError("serializer: {}".format(error), key="serializer", origin=origin) from None
    return table


def _merge(base: Dict[str, Any], layer: Mapping[str, Any]) -> None:
    for key, value in layer.items():
        if isinstance(value, dict) and isinstance(base.get(key), dict):
            _merge(base[key], value)
        else:
            base[key] = copy.deepcopy(value)


# ---------------------------------------------------------------------------
# Finding and loading


def find_project_root(start: Optional["os.PathLike[str] | str"] = None) -> str:
    """The nearest folder from ``start`` (default: the working directory)
    upward that holds a project marker; ``start`` itself when none does."""
    first = os.path.abspath(os.fspath(start) if start is not None else os.getcwd())
    folder = first
    while True:
        if any(os.path.exists(os.path.join(folder, marker)) for marker in PROJECT_MARKERS):
            return folder
        parent = os.path.dirname(folder)
        if parent == folder:
            return first
        folder = parent


def _file_layers(root: str) -> List[Tuple[str, Dict[str, Any]]]:
    layers = []
    pyproject = os.path.join(root, "pyproject.toml")
    if os.path.isfile(pyproject):
        tool = _read_toml_file(pyproject).get("tool", {})
        table = tool.get("mavu") if isinstance(tool, dict) else None
        if table is not None:
            origin = "{} [tool.mavu]".format(pyproject)
            if not isinstance(table, dict):
                raise ConfigError("[tool.mavu] must be a table", origin=pyproject)
            layers.append((origin, table))
    local = os.path.join(root, CONFIG_FILE)
    if os.path.isfile(local):
        layers.append((local, _read_toml_file(local)))
    return layers


def load_config(
    start: Optional["os.PathLike[str] | str"] = None,
    overrides: Optional[Mapping[str, Any]] = None,
    *,
    origin: str = "keyword argument",
    include: Iterable[str] = (),
    ignore: Iterable[str] = (),
    read_files: bool = True,
) -> Dict[str, Any]:
    """The complete, checked settings for a recording started in ``start``
    (default: the working directory).

    ``overrides`` win over the files; ``origin`` names them in errors.
    ``include`` and ``ignore`` are added to the end of the include and
    ignore lists (what ``--include`` / ``--ignore`` do). The result holds
    every key of ``DEFAULTS``; ``db_path`` is absolute: a path from a file
    is relative to the project root, any other relative to the working
    directory.
    """
    root = find_project_root(start)
    config = copy.deepcopy(DEFAULTS)
    db_path: Optional[str] = None
    if read_files:
        for layer_origin, table in _file_layers(root):
            checked = validate(table, layer_origin)
            if "db_path" in checked:
                db_path = _located(checked.pop("db_path"), root)
            _merge(config, checked)
    if overrides:
        checked = validate(overrides, origin)
        if "db_path" in checked:
            db_path = _located(checked.pop("db_path"), os.getcwd())
        _merge(config, checked)
    for name, extra in (("include", include), ("ignore", ignore)):
        extra = extra if isinstance(extra, str) else list(extra)
        config["filters"][name + "_frames"].extend(_check_text_list(name, extra, origin))
    config["db_path"] = db_path or os.path.normpath(os.path.join(root, DEFAULT_DB_PATH))
    return config


def _located(db_path: str, base: str) -> str:
    """A database path made absolute from ``base``; a PostgreSQL URL as it
    is."""
    if postgres.is_url(db_path):
        return db_path
    return os.path.normpath(os.path.join(base, os.path.expanduser(db_path)))


def retention_limits(config: Mapping[str, Any]) -> Tuple[Optional[int], Optional[int]]:
    """The retention settings as :func:`mavu.db.retain` takes them: most
    traces, most stored bytes (``None`` for no limit)."""
    max_traces = config.get("max_traces") or None
    max_db_mb = config.get("max_db_mb") or None
    return max_traces, (max_db_mb << 20 if max_db_mb else None)


def apply_serializer_settings(settings: Mapping[str, Any]) -> Optional[Dict[str, Any]]:
    """Hand the ``serializer`` table to ``mavu.serialize.configure`` and
    return the settings it replaced (``None`` when there was nothing to
    apply), so that the caller can put them back."""
    if not settings:
        return None
    from mavu import serialize

    previous = serialize.get_config()
    try:
        serialize.configure(**settings)
    except (TypeError, ValueError) as error:
        # A table that did not come through load_config: say which key.
        _check_serializer(dict(settings), None)
        raise ConfigError("serializer: {}".format(error), key="serializer") from error
    return previous
