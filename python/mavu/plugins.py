"""Plugin definitions: which framework calls become records of their own.

A plugin definition is a plain dict that the native core compiles once, at
registration, into its plugin table:

``co_names``      the function names (``co_name``) to watch
``path_fragment`` a text that the function's file name must contain
``call_type``     the record type of a watched call
``return_type``   the record type of a watched return
``subtype``       optional text stored as the record's "subtype"
``events``        optional list of the events ("call", "return") to record
``call``          optional predicate ``call(frame, event, arg, context)``
                  returning True or False
``process``       optional ``process(frame, event, arg, context)`` returning a
                  mapping merged into the record
``build_context`` optional ``build_context(config)`` returning the dict that
                  every callable of the definition receives as ``context``
``name``          the plugin's name, used by the configuration; the native
                  core ignores it

``process`` runs inside the profiler on every matching event: it has to be
cheap, and it must not raise, whatever the framework hands it (an exception
costs the record and a warning on the logger "mavu").

The configuration key ``config["plugins"]`` chooses the plugins::

    {"plugins": {"disabled": ["logging"],
                 "extra": [{"co_names": [...], "path_fragment": ..., ...}]}}

``disabled`` names built-in plugins to leave out; ``extra`` adds definitions
after the built-in ones. Both are optional.
"""

from __future__ import annotations

from typing import Any, Dict, List, Mapping, Optional

__all__ = [
    "BUILTIN_PLUGINS",
    "PluginConfigError",
    "builtin_plugin_names",
    "load_plugin_data",
]


class PluginConfigError(ValueError):
    """The configuration's "plugins" value cannot be used."""


# --------------------------------------------------------------------------
# pytest: one test, from its setup to its teardown.
#
# `_pytest.runner.runtestprotocol(item, log, nextitem)` runs setup, call and
# teardown of one test item and returns the three reports, so its call marks
# the start of a test and its return the end, with the outcome known.


def _node_id(frame: Any) -> Optional[str]:
    try:
        item = frame.f_locals.get("item")
        node_id = getattr(item, "nodeid", None)
    except Exception:
        return None
    return node_id if isinstance(node_id, str) else None


def _test_outcome(reports: Any) -> Optional[str]:
    """"passed", "failed", "error" (setup or teardown failed), "skipped",
    "xfailed", "xpassed", or None when the reports are not there (the
    protocol raised)."""
    if not isinstance(reports, list):
        return None
    try:
        outcome = None
        for report in reports:
            when = getattr(report, "when", None)
            result = getattr(report, "outcome", None)
            expected_failure = hasattr(report, "wasxfail")
            if result == "failed":
                if when == "call":
                    return "failed"
                outcome = "error"
            elif result == "skipped" and outcome in (None, "passed"):
                outcome = "xfailed" if expected_failure else "skipped"
            elif result == "passed" and outcome is None:
                outcome = "xpassed" if expected_failure and when == "call" else "passed"
            elif result == "passed" and outcome == "passed" and expected_failure and when == "call":
                outcome = "xpassed"
        return outcome
    except Exception:
        return None


def _pytest_process(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
    fields: Dict[str, Any] = {"test_id": _node_id(frame)}
    if event == "return":
        fields["outcome"] = _test_outcome(arg)
    return fields


PYTEST_PLUGIN: Dict[str, Any] = {
    "name": "pytest",
    "co_names": ["runtestprotocol"],
    "path_fragment": "_pytest/runner.py",
    "call_type": "start_test",
    "return_type": "end_test",
    "process": _pytest_process,
}


# --------------------------------------------------------------------------
# logging: every log record that reaches the handlers.
#
# `Logger.callHandlers(record)` runs once per record, after the logger's
# level and filters have let it through, with the LogRecord complete: the
# place it was logged from (honouring `stacklevel`) is already resolved.


def _log_message(record: Any) -> str:
    try:
        return str(record.getMessage())
    except Exception:
        # Bad arguments for the format: logging itself reports that later;
        # the record keeps the format and the arguments as they are.
        try:
            return "{!r} % {!r}".format(record.msg, record.args)
        except Exception:
            return "<unprintable log message>"


def _logging_process(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
    try:
        record = frame.f_locals.get("record")
        fields: Dict[str, Any] = {
            "logger": str(record.name),
            "level": str(record.levelname),
            "level_number": int(record.levelno),
            "message": _log_message(record),
            "logged_at": "{}:{}".format(record.pathname, record.lineno),
        }
        exc_info = record.exc_info
        if exc_info and isinstance(exc_info, tuple) and exc_info[0] is not None:
            fields["exception"] = "{}: {}".format(getattr(exc_info[0], "__name__", "?"), _safe_str(exc_info[1]))
        return fields
    except Exception as error:
        # Not a LogRecord (a monkeypatched logger, a subclass with other
        # attributes): a record that says so beats a lost record.
        return {"message": "<log record not readable: {}>".format(type(error).__name__)}


def _safe_str(value: Any) -> str:
    try:
        return str(value)
    except Exception:
        return "<unprintable {}>".format(type(value).__name__)


LOGGING_PLUGIN: Dict[str, Any] = {
    "name": "logging",
    "co_names": ["callHandlers"],
    "path_fragment": "logging/__init__.py",
    "call_type": "log",
    "return_type": "log",
    "events": ["call"],
    "process": _logging_process,
}


BUILTIN_PLUGINS: List[Dict[str, Any]] = [PYTEST_PLUGIN, LOGGING_PLUGIN]


def builtin_plugin_names() -> List[str]:
    return [plugin["name"] for plugin in BUILTIN_PLUGINS]


# --------------------------------------------------------------------------
# Configuration.

_EXTRA_KEYS = (
    "name",
    "co_names",
    "path_fragment",
    "call_type",
    "return_type",
    "subtype",
    "events",
    "call",
    "process",
    "build_context",
)
_REQUIRED_TEXT_KEYS = ("path_fragment", "call_type", "return_type")
_CALLABLE_KEYS = ("call", "process", "build_context")
_EVENTS = ("call", "return")


def _type_name(value: Any) -> str:
    return type(value).__name__


def _text_list(value: Any, where: str, what: str) -> List[str]:
    # A bare str would be taken letter by letter: refused.
    if not isinstance(value, (list, tuple)):
        raise PluginConfigError("{} must be a list of {}, not {}".format(where, what, _type_name(value)))
    for index, item in enumerate(value):
        if not isinstance(item, str):
            raise PluginConfigError(
                "{}[{}] must be a str ({}), not {}".format(where, index, what, _type_name(item))
            )
    return list(value)


def _checked_extra(definition: Any, where: str) -> Dict[str, Any]:
    if not isinstance(definition, Mapping):
        raise PluginConfigError("{} must be a dict (a plugin definition), not {}".format(where, _type_name(definition)))
    unknown = sorted(str(key) for key in definition if key not in _EXTRA_KEYS)
    if unknown:
        raise PluginConfigError(
            "{} has unknown key(s) {}; a plugin definition knows {}".format(
                where, ", ".join(repr(k) for k in unknown), ", ".join(_EXTRA_KEYS)
            )
        )
    if "co_names" not in definition:
        raise PluginConfigError("{}['co_names'] is missing: the function names to watch".format(where))
    checked: Dict[str, Any] = dict(definition)
    checked["co_names"] = _text_list(definition["co_names"], where + "['co_names']", "function names")
    for key in _REQUIRED_TEXT_KEYS:
        if key not in definition:
            raise PluginConfigError("{}[{!r}] is missing".format(where, key))
        if not isinstance(definition[key], str):
            raise PluginConfigError(
                "{}[{!r}] must be a str, not {}".format(where, key, _type_name(definition[key]))
            )
    for key in ("name", "subtype"):
        if key in definition and not isinstance(definition[key], str):
            raise PluginConfigError(
                "{}[{!r}] must be a str, not {}".format(where, key, _type_name(definition[key]))
            )
    if definition.get("events") is not None:
        events = _text_list(definition["events"], where + "['events']", "event names")
        for index, event in enumerate(events):
            if event not in _EVENTS:
                raise PluginConfigError(
                    "{}['events'][{}] is {!r}; events are 'call' and 'return'".format(where, index, event)
                )
        checked["events"] = events
    for key in _CALLABLE_KEYS:
        value = definition.get(key)
        if value is not None and not callable(value):
            raise PluginConfigError("{}[{!r}] must be callable, not {}".format(where, key, _type_name(value)))
    return checked


def _plugins_config(config: Any) -> Mapping[str, Any]:
    if not isinstance(config, Mapping):
        return {}
    value = config.get("plugins")
    if value is None:
        return {}
    if not isinstance(value, Mapping):
        raise PluginConfigError(
            "config['plugins'] must be a dict with the keys 'disabled' and 'extra', not {}".format(_type_name(value))
        )
    unknown = sorted(str(key) for key in value if key not in ("disabled", "extra"))
    if unknown:
        raise PluginConfigError(
            "config['plugins'] has unknown key(s) {}; it knows 'disabled' and 'extra'".format(
                ", ".join(repr(k) for k in unknown)
            )
        )
    return value


def load_plugin_data(config: Mapping[str, Any]) -> List[Dict[str, Any]]:
    """The plugin definitions for a profiler with this configuration: the
    built-in ones that are not disabled, then the configuration's extras.

    Raises PluginConfigError, naming the offending key, when
    ``config["plugins"]`` is malformed."""
    settings = _plugins_config(config)

    disabled: List[str] = []
    if settings.get("disabled") is not None:
        disabled = _text_list(settings["disabled"], "config['plugins']['disabled']", "plugin names")
        known = builtin_plugin_names()
        for index, name in enumerate(disabled):
            if name not in known:
                raise PluginConfigError(
                    "config['plugins']['disabled'][{}] is {!r}, which is no built-in plugin; the built-in "
                    "plugins are {}".format(index, name, ", ".join(repr(k) for k in known))
                )

    extras: List[Dict[str, Any]] = []
    if settings.get("extra") is not None:
        raw = settings["extra"]
        if not isinstance(raw, (list, tuple)):
            raise PluginConfigError(
                "config['plugins']['extra'] must be a list of plugin definitions, not {}".format(_type_name(raw))
            )
        for index, definition in enumerate(raw):
            extras.append(_checked_extra(definition, "config['plugins']['extra'][{}]".format(index)))

    # Copies: the native core keeps only what it compiles, but a caller that
    # edits the returned list must not change the built-ins for later calls.
    definitions = [dict(plugin) for plugin in BUILTIN_PLUGINS if plugin["name"] not in disabled]
    definitions.extend(extras)
    return definitions
