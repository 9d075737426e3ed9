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

Built-in plugins, by name (a name may cover several definitions):

``pytest``        start and end of each test (``_pytest/runner.py``)
``logging``       every log record that reaches the handlers
``django``        Django request handling (``BaseHandler.get_response``)
``django_sql``    Django SQL queries (``CursorWrapper._execute``)
``flask``         Flask request handling (``Flask.wsgi_app``)
``sqlalchemy``    SQLAlchemy statement execution (``Connection``)
``http_client``   outbound HTTP through ``http.client``
``urllib3``       outbound HTTP through urllib3's connection pools
``requests``      outbound HTTP through ``requests`` sessions
``exceptions``    unhandled exceptions of threads and of ``mavu run``
``middleware``    the request and response seen by mavu's web middleware

Secrets: the framework plugins copy values out of frames, so whatever they
copy goes through the serializer's deny list (``mavu.serialize.
is_redacted_name``) first: header values, query-string and SQL parameters,
and the values of a log call's dict argument (``"%(password)s"``), whose
names match are replaced by ``"<redacted>"``. The values of the
``Authorization``, ``Proxy-Authorization``, ``Cookie`` and ``Set-Cookie``
headers, and SQL parameters of Django's ``session_key`` column, are never
copied, whatever the serializer's settings. A record is then encoded by the
serializer like any value, which also replaces the secrets left inside its
strings (URL passwords, deny-listed parameters in a log message).
"""

from __future__ import annotations

import os
import re
import sys
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

from mavu import clock
from mavu.config_errors import ConfigError, unknown_key, wrong_value

__all__ = [
    "BUILTIN_PLUGINS",
    "PluginConfigError",
    "builtin_plugin_names",
    "check_settings",
    "load_plugin_data",
]


class PluginConfigError(ConfigError):
    """The ``plugins`` table of the settings cannot be used."""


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


def outcome_of_reports(reports: Any) -> Optional[str]:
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


# Why a test failed: the exception's type, its message (for an assert,
# pytest's rewritten text with its explanation) and the last frames of its
# traceback outside pytest. pytest keeps the exception of a failed call
# phase in sys.last_value (reset at each call phase, for post-mortem
# debuggers); of a failed setup or teardown only its report's text is left.
# Values of the traceback's locals whose names the serializer redacts are
# replaced in the text as they are in the frame records.

_MAX_FAILURE_MESSAGE = 4000
_MAX_FAILURE_FRAMES = 8
_PYTEST_FILES = re.compile(r"[/\\](_pytest|pluggy)[/\\]")
_EXCEPTION_LINE = re.compile(r"^((?:[A-Za-z_][\w]*\.)*[A-Za-z_]\w*)(?:: (.*))?$", re.DOTALL)


def _failed_report(reports: Any) -> Any:
    """The report of the phase that failed: the call's first, else the
    first failed setup or teardown."""
    failed = [r for r in reports if getattr(r, "outcome", None) == "failed"]
    for report in failed:
        if getattr(report, "when", None) == "call":
            return report
    return failed[0] if failed else None


def _cut(text: str, limit: int) -> str:
    return text if len(text) <= limit else text[:limit] + "..."


def _secret_texts(tb: Any) -> List[str]:
    """How the values of secret locals of the traceback's frames read in
    text, longest first. Only values whose text runs no user code: str,
    bytes and numbers. A bare value shorter than 4 characters is left alone
    (it would blot out ordinary words); its quoted form is not."""
    texts = set()
    while tb is not None:
        try:
            names = tb.tb_frame.f_locals
        except Exception:
            names = {}
        for name, value in list(names.items()):
            if not isinstance(value, (str, bytes, int, float)) or isinstance(value, bool) or not _is_secret_name(name):
                continue
            texts.add(repr(value))
            bare = value.decode("latin-1") if isinstance(value, bytes) else str(value)
            if len(bare) >= 4:
                texts.add(bare)
        tb = tb.tb_next
    return sorted(texts, key=len, reverse=True)


def _redact_texts(text: Optional[str], secrets: List[str]) -> Optional[str]:
    if text is None:
        return None
    for secret in secrets:
        if secret:
            text = text.replace(secret, REDACTED)
    return text


def _short_traceback(tb: Any) -> str:
    """The last frames outside pytest, as the interpreter prints them, with
    file names relative to the working directory as in frame records."""
    import traceback  # only when a test fails: a program pays nothing for it otherwise

    entries = [e for e in traceback.extract_tb(tb) if not _PYTEST_FILES.search(e.filename)]
    entries = entries[-_MAX_FAILURE_FRAMES:]
    try:
        here = os.path.join(os.getcwd(), "")
    except OSError:
        here = None
    for entry in entries:
        if here and entry.filename.startswith(here):
            entry.filename = entry.filename[len(here) :]
    return "".join(traceback.format_list(entries))


def _failure_from_exception(exc: BaseException) -> Dict[str, Any]:
    kind = type(exc)
    name = getattr(kind, "__qualname__", None) or kind.__name__
    module = getattr(kind, "__module__", None)
    if module and module != "builtins":
        name = "{}.{}".format(module, name)
    tb = exc.__traceback__
    secrets = _secret_texts(tb)
    return {
        "exception_type": name,
        "message": _redact_texts(_cut(_safe_str(exc), _MAX_FAILURE_MESSAGE), secrets),
        "traceback": _redact_texts(_short_traceback(tb), secrets),
    }


def _failure_from_report(report: Any) -> Dict[str, Any]:
    longrepr = getattr(report, "longrepr", None)
    kind, message = None, None if longrepr is None else _safe_str(longrepr)
    crash = getattr(getattr(longrepr, "reprcrash", None), "message", None)
    if isinstance(crash, str):
        # pytest writes an exception as the interpreter does: "Type: message".
        match = _EXCEPTION_LINE.match(crash)
        kind, message = (match.group(1), match.group(2) or "") if match else (None, crash)
    entries = getattr(getattr(longrepr, "reprtraceback", None), "reprentries", None) or []
    places = []
    for entry in entries[-_MAX_FAILURE_FRAMES:]:
        location = getattr(entry, "reprfileloc", None)
        if location is not None:
            places.append('  File "{}", line {}\n'.format(location.path, location.lineno))
    message = None if message is None else _cut(message, _MAX_FAILURE_MESSAGE)
    return {"exception_type": kind, "message": message, "traceback": "".join(places)}


def _test_failure(reports: Any) -> Optional[Dict[str, Any]]:
    if not isinstance(reports, list):
        return None
    report = _failed_report(reports)
    if report is None:
        return None
    when = getattr(report, "when", None)
    exc = getattr(sys, "last_value", None) if when == "call" else None
    failure = _failure_from_exception(exc) if isinstance(exc, BaseException) else _failure_from_report(report)
    failure["when"] = when
    return failure


def _pytest_process(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
    fields: Dict[str, Any] = {"test_id": _node_id(frame)}
    if event == "return":
        fields["outcome"] = outcome_of_reports(arg)
        if fields["outcome"] in ("failed", "error"):
            try:
                fields["failure"] = _test_failure(arg)
            except Exception as error:
                fields["failure"] = {"unreadable": type(error).__name__}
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
    args = record.args
    try:
        if isinstance(args, Mapping) and args:
            # "%(password)s" with a dict argument: the value of a secret
            # name is formatted as REDACTED, as it would be in a record's
            # dict; positional arguments carry no names to go by.
            args = {key: (REDACTED if _is_secret_name(key) else value) for key, value in args.items()}
            return str(str(record.msg) % args)
        return str(record.getMessage())
    except Exception:
        # Bad arguments for the format: logging itself reports that later;
        # the record keeps the format and the arguments as they are.
        try:
            return "{!r} % {!r}".format(record.msg, args)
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


# --------------------------------------------------------------------------
# What the framework plugins share: reading values out of frames without
# ever raising, and keeping secrets out of what they copy.

#: Text that stands in for a value a plugin refuses to copy.
REDACTED = "<redacted>"

# Never copied, whatever the serializer's deny list says: switching
# redaction off for locals must not put credentials into HTTP records.
# "session_key" is where Django keeps the session cookie's value (its
# session table's column too), a name the default deny list lacks.
_ALWAYS_SECRET_NAMES = frozenset(["authorization", "proxy-authorization", "cookie", "set-cookie", "session_key"])
_MAX_HEADERS = 100
_MAX_PARAM_SETS = 100
_MAX_TRACEBACK = 20000


def _is_secret_name(name: Any) -> bool:
    """Whether a value called ``name`` must not be copied into a record."""
    if isinstance(name, bytes):
        name = name.decode("latin-1")
    if not isinstance(name, str):
        return False
    if name.lower() in _ALWAYS_SECRET_NAMES:
        return True
    try:
        from mavu.serialize import is_redacted_name

        return bool(is_redacted_name(name))
    except Exception:
        return True  # cannot tell: the safe answer


def _text(value: Any) -> Optional[str]:
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("latin-1")
    return _safe_str(value)


def _redacted_query(query: Any) -> Optional[str]:
    """``a=1&token=x`` as ``a=1&token=<redacted>``."""
    text = _text(query)
    if not text:
        return text
    parts = text.split("&")
    changed = False
    for index, part in enumerate(parts):
        name, sep, _ = part.partition("=")
        if sep and _is_secret_name(_unquote(name)):
            parts[index] = name + "=" + REDACTED
            changed = True
    return "&".join(parts) if changed else text


def _unquote(text: str) -> str:
    try:
        from urllib.parse import unquote_plus

        return unquote_plus(text)
    except Exception:
        return text


def _redacted_url(url: Any) -> Optional[str]:
    """A URL without the password of its user part and with the values of
    secret query and fragment parameters replaced."""
    text = _text(url)
    if not text:
        return text
    scheme_end = text.find("://")
    if scheme_end >= 0:
        host_start = scheme_end + 3
        host_end = len(text)
        for mark in "/?#":
            found = text.find(mark, host_start)
            if 0 <= found < host_end:
                host_end = found
        at = text.rfind("@", host_start, host_end)
        if at >= 0 and ":" in text[host_start:at]:
            user = text[host_start:at].split(":", 1)[0]
            text = text[:host_start] + user + ":" + REDACTED + text[at:]
    fragment_start = text.find("#")
    fragment = ""
    if fragment_start >= 0:
        # OAuth puts tokens in the fragment (#access_token=...).
        fragment = "#" + (_redacted_query(text[fragment_start + 1 :]) or "")
        text = text[:fragment_start]
    query_start = text.find("?")
    if query_start >= 0:
        text = text[: query_start + 1] + (_redacted_query(text[query_start + 1 :]) or "")
    return text + fragment


def _redacted_headers(headers: Any) -> Optional[Dict[str, Optional[str]]]:
    """Header names and values (a mapping or a list of pairs), secret values
    replaced."""
    if headers is None:
        return None
    pairs = headers.items() if hasattr(headers, "items") else headers
    out: Dict[str, Optional[str]] = {}
    for index, pair in enumerate(pairs):
        if index >= _MAX_HEADERS:
            break
        name, value = pair
        name = _text(name) or ""
        value = REDACTED if _is_secret_name(name) else _text(value)
        if name in out and value is not None and out[name] is not None:
            value = "{}, {}".format(out[name], value)
        out[name] = value
    return out


# Placeholders of positional parameters: %s (format) and ? (qmark).
_PLACEHOLDER_RE = re.compile(r"%s|\?")
# The column a placeholder is compared with or assigned to: `"name" = %s`.
_COLUMN_BEFORE_RE = re.compile(
    r"""[`"\[]?(\w+)[`"\]]?\s*(?:=|<>|!=|<=|>=|<|>|\blike|\bin\s*\()\s*$""", re.IGNORECASE
)
_INSERT_RE = re.compile(
    r"""^\s*(?:insert|replace)\s+(?:or\s+\w+\s+)?into\s+\S+\s*\(([^)]*)\)\s*values\s*""", re.IGNORECASE
)
_COLUMN_CACHE: Dict[str, Optional[Tuple[Optional[str], ...]]] = {}
_COLUMN_CACHE_SIZE = 512
_COLUMN_CACHE_MAX_SQL = 4096


def _placeholder_columns(sql: str) -> Optional[Tuple[Optional[str], ...]]:
    """The column name each positional placeholder of ``sql`` belongs to
    (None where the statement does not say), or None without placeholders.
    A heuristic for the common shapes: comparisons, SET assignments and
    INSERT column lists."""
    cached = _COLUMN_CACHE.get(sql, _COLUMN_CACHE)
    if cached is not _COLUMN_CACHE:
        return cached  # type: ignore[return-value]
    positions = [match.start() for match in _PLACEHOLDER_RE.finditer(sql)]
    columns: Optional[Tuple[Optional[str], ...]] = None
    if positions:
        names: List[Optional[str]] = []
        insert = _INSERT_RE.match(sql)
        inserted = (
            [name.strip().strip('`"[]') for name in insert.group(1).split(",")] if insert is not None else []
        )
        values_start = insert.end() if insert is not None else len(sql) + 1
        first_value = None
        for index, position in enumerate(positions):
            if inserted and position >= values_start:
                if first_value is None:
                    first_value = index
                # Rows of a multi-row INSERT repeat the column list.
                names.append(inserted[(index - first_value) % len(inserted)])
                continue
            before = _COLUMN_BEFORE_RE.search(sql, max(0, position - 80), position)
            names.append(before.group(1) if before is not None else None)
        columns = tuple(names)
    if len(sql) <= _COLUMN_CACHE_MAX_SQL:
        if len(_COLUMN_CACHE) >= _COLUMN_CACHE_SIZE:
            _COLUMN_CACHE.clear()
        _COLUMN_CACHE[sql] = columns
    return columns


def _redacted_param_set(sql: Optional[str], params: Any) -> Any:
    """One set of SQL parameters with the values of secret names replaced:
    by key for named parameters, by the column a placeholder belongs to for
    positional ones."""
    if params is None:
        return None
    if isinstance(params, Mapping):
        return {key: (REDACTED if _is_secret_name(key) else value) for key, value in params.items()}
    if isinstance(params, (list, tuple)):
        values = list(params)
        columns = _placeholder_columns(sql) if isinstance(sql, str) and values else None
        if columns is not None and len(columns) == len(values):
            for index, column in enumerate(columns):
                if column is not None and _is_secret_name(column):
                    values[index] = REDACTED
        return values
    return params


def _redacted_param_sets(sql: Optional[str], param_sets: Any) -> Tuple[List[Any], Optional[int]]:
    """The first parameter sets of an executemany, redacted, and how many
    there were (None when they cannot be counted)."""
    try:
        total: Optional[int] = len(param_sets)
    except Exception:
        total = None
    kept = []
    try:
        for index, params in enumerate(param_sets):
            if index >= _MAX_PARAM_SETS:
                break
            kept.append(_redacted_param_set(sql, params))
    except Exception:
        pass  # a one-shot iterator the database will consume: leave it alone
    return kept, total


def _started(context: Dict[str, Any], key: Any) -> None:
    context.setdefault("started", {})[key] = clock.perf_counter()


def _elapsed(context: Dict[str, Any], key: Any) -> Optional[float]:
    started = context.get("started", {}).pop(key, None)
    return None if started is None else clock.perf_counter() - started


def _caller_file(frame: Any, depth: int = 1) -> str:
    """The file names of the ``depth`` frames above ``frame``, joined."""
    names = []
    caller = frame.f_back
    while caller is not None and depth > 0:
        names.append(caller.f_code.co_filename)
        caller = caller.f_back
        depth -= 1
    return "\n".join(names)


def _exception_fields(kind: Any, value: Any, tb: Any) -> Dict[str, Any]:
    name = getattr(kind, "__qualname__", None) or getattr(kind, "__name__", "?")
    module = getattr(kind, "__module__", None)
    if module and module != "builtins":
        name = "{}.{}".format(module, name)
    fields: Dict[str, Any] = {"exception_type": name, "message": _safe_str(value)}
    try:
        import traceback

        text = "".join(traceback.format_exception(kind, value, tb))
    except Exception:
        text = None
    if text is not None and len(text) > _MAX_TRACEBACK:
        text = "...\n" + text[-_MAX_TRACEBACK:]
    fields["traceback"] = text
    return fields


def _never_raises(process: Callable[..., Dict[str, Any]]) -> Callable[..., Dict[str, Any]]:
    """``process`` that answers, instead of raising, with the kind of error
    alone: an error message may quote the very value that is secret."""

    def guarded(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
        try:
            return process(frame, event, arg, context)
        except Exception as error:
            return {"unreadable": type(error).__name__}

    guarded.__name__ = getattr(process, "__name__", "process")
    guarded.__qualname__ = getattr(process, "__qualname__", guarded.__name__)
    guarded.__doc__ = process.__doc__
    guarded.__wrapped__ = process  # type: ignore[attr-defined]
    return guarded


def _refuses_on_error(predicate: Callable[..., bool]) -> Callable[..., bool]:
    """A ``call`` predicate that says no, instead of raising, when it
    cannot read what it looks at."""

    def guarded(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> bool:
        try:
            return bool(predicate(frame, event, arg, context))
        except Exception:
            return False

    guarded.__name__ = getattr(predicate, "__name__", "call")
    guarded.__qualname__ = getattr(predicate, "__qualname__", guarded.__name__)
    guarded.__doc__ = predicate.__doc__
    guarded.__wrapped__ = predicate  # type: ignore[attr-defined]
    return guarded


def _locals(frame: Any) -> Mapping[str, Any]:
    return frame.f_locals


# --------------------------------------------------------------------------
# Django: request handling and SQL queries.
#
# `BaseHandler.get_response(request)` handles one request for the WSGI
# handler and the test client; `get_response_async` for the ASGI handler.
# A coroutine's profile events repeat at every await: its first call is the
# one at the def line, its end the return that hands back a response.


@_refuses_on_error
def _django_request_wanted(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> bool:
    if frame.f_code.co_name != "get_response_async":
        return True
    if event == "call":
        return frame.f_lineno == frame.f_code.co_firstlineno
    return hasattr(arg, "status_code")


@_never_raises
def _django_request_process(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
    request = _locals(frame).get("request")
    meta = getattr(request, "META", None) or {}
    fields: Dict[str, Any] = {
        "method": _text(getattr(request, "method", None)),
        "path": _text(getattr(request, "path", None)),
        "query": _redacted_query(meta.get("QUERY_STRING")),
    }
    if event == "call":
        _started(context, id(frame))
        return fields
    fields["status"] = getattr(arg, "status_code", None)
    fields["duration"] = _elapsed(context, id(frame))
    match = getattr(request, "resolver_match", None)
    if match is not None:
        fields["route"] = _text(getattr(match, "route", None))
        fields["view"] = _text(getattr(match, "_func_path", None) or getattr(match, "view_name", None))
    return fields


DJANGO_PLUGIN: Dict[str, Any] = {
    "name": "django",
    "co_names": ["get_response", "get_response_async"],
    "path_fragment": "django/core/handlers/base.py",
    "call_type": "django_request",
    "return_type": "django_response",
    "call": _django_request_wanted,
    "process": _django_request_process,
}


# `CursorWrapper._execute(sql, params, *wrappers)` and `_executemany(sql,
# param_list, *wrappers)` run every query, after the execute wrappers and
# with Django's own placeholders (%s), whatever the backend.


@_never_raises
def _django_sql_process(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
    local = _locals(frame)
    sql = local.get("sql")
    wrapper = local.get("self")
    connection = getattr(wrapper, "db", None)
    fields: Dict[str, Any] = {
        "sql": _text(sql),
        "database": _text(getattr(connection, "alias", None)),
        "vendor": _text(getattr(connection, "vendor", None)),
    }
    many = frame.f_code.co_name == "_executemany"
    if event == "call":
        _started(context, id(frame))
        if many:
            fields["params"], fields["param_sets"] = _redacted_param_sets(sql, local.get("param_list"))
        else:
            fields["params"] = _redacted_param_set(sql, local.get("params"))
        return fields
    fields["duration"] = _elapsed(context, id(frame))
    rowcount = getattr(getattr(wrapper, "cursor", None), "rowcount", None)
    fields["rowcount"] = rowcount if isinstance(rowcount, int) else None
    return fields


DJANGO_SQL_PLUGIN: Dict[str, Any] = {
    "name": "django_sql",
    "co_names": ["_execute", "_executemany"],
    "path_fragment": "django/db/backends/utils.py",
    "call_type": "sql",
    "return_type": "sql_end",
    "subtype": "django",
    "process": _django_sql_process,
}


# --------------------------------------------------------------------------
# Flask: `Flask.wsgi_app(environ, start_response)` handles one request from
# the WSGI environment to the response object (local `response`), also
# when the view raised (local `error`).


@_never_raises
def _flask_process(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
    local = _locals(frame)
    environ = local.get("environ") or {}
    fields: Dict[str, Any] = {
        "method": _text(environ.get("REQUEST_METHOD")),
        "path": (_text(environ.get("SCRIPT_NAME")) or "") + (_text(environ.get("PATH_INFO")) or ""),
        "query": _redacted_query(environ.get("QUERY_STRING")),
    }
    if event == "call":
        _started(context, id(frame))
        return fields
    fields["duration"] = _elapsed(context, id(frame))
    response = local.get("response")
    fields["status"] = getattr(response, "status_code", None)
    request = getattr(local.get("ctx"), "request", None)
    rule = getattr(request, "url_rule", None)
    fields["route"] = _text(getattr(rule, "rule", None))
    fields["endpoint"] = _text(getattr(rule, "endpoint", None))
    error = local.get("error")
    if isinstance(error, BaseException):
        fields["error"] = "{}: {}".format(type(error).__name__, _safe_str(error))
    return fields


FLASK_PLUGIN: Dict[str, Any] = {
    "name": "flask",
    "co_names": ["wsgi_app"],
    "path_fragment": "flask/app.py",
    "call_type": "flask_request",
    "return_type": "flask_response",
    "process": _flask_process,
}


# --------------------------------------------------------------------------
# SQLAlchemy: `Connection._exec_single_context(dialect, context, statement,
# parameters)` and `_exec_insertmany_context(dialect, context)` (2.x) run
# one statement with its execution context ready: `context.statement` is the
# SQL text sent to the driver, `context.parameters` the driver's parameter
# sets. 1.x has `_execute_context(...)` only, which builds the context
# itself; 2.x keeps that name for the caller of the two above.


@_refuses_on_error
def _sqlalchemy_wanted(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> bool:
    if frame.f_code.co_name != "_execute_context":
        return True
    connection_type = type(frame.f_locals.get("self"))
    modern = context.setdefault("modern", {})
    if connection_type not in modern:
        modern[connection_type] = hasattr(connection_type, "_exec_single_context")
    return not modern[connection_type]


@_never_raises
def _sqlalchemy_process(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
    local = _locals(frame)
    execution = local.get("context")
    statement = getattr(execution, "statement", None)
    if statement is None:  # 1.x at the call: no context yet, the caller's parameter sets
        statement = local.get("statement")
        statement = getattr(statement, "string", statement)
        param_sets = local.get("parameters")
        many = isinstance(param_sets, (list, tuple)) and len(param_sets) > 1
    else:
        param_sets = getattr(execution, "parameters", None)
        many = bool(getattr(execution, "executemany", False)) or frame.f_code.co_name == "_exec_insertmany_context"
    sql = _text(statement)
    fields: Dict[str, Any] = {"sql": sql}
    if event == "call":
        _started(context, id(frame))
        if many:
            fields["params"], fields["param_sets"] = _redacted_param_sets(sql, param_sets)
        elif isinstance(param_sets, (list, tuple)) and len(param_sets) == 1:
            fields["params"] = _redacted_param_set(sql, param_sets[0])
        else:
            fields["params"] = _redacted_param_set(sql, param_sets)
        return fields
    fields["duration"] = _elapsed(context, id(frame))
    cursor = getattr(execution, "cursor", None)
    rowcount = getattr(cursor, "rowcount", None)
    fields["rowcount"] = rowcount if isinstance(rowcount, int) else None
    return fields


SQLALCHEMY_PLUGIN: Dict[str, Any] = {
    "name": "sqlalchemy",
    "co_names": ["_exec_single_context", "_exec_insertmany_context", "_execute_context"],
    "path_fragment": "sqlalchemy/engine/base.py",
    "call_type": "sql",
    "return_type": "sql_end",
    "subtype": "sqlalchemy",
    "call": _sqlalchemy_wanted,
    "process": _sqlalchemy_process,
}


# --------------------------------------------------------------------------
# Outbound HTTP. Each request is recorded once, by the highest layer that
# sees it: requests over urllib3 over http.client.
#
# http.client: `HTTPConnection.request(method, url, body, headers)` sends,
# `HTTPConnection.getresponse()` reads the status. The response record
# repeats the method and URL, kept per connection between the two.


def _http_client_base(connection: Any) -> str:
    scheme = "https" if getattr(connection, "default_port", None) == 443 else "http"
    host = _text(getattr(connection, "host", None)) or ""
    port = getattr(connection, "port", None)
    if ":" in host:
        host = "[{}]".format(host)
    return "{}://{}{}".format(scheme, host, "" if port is None else ":{}".format(port))


@_refuses_on_error
def _http_client_wanted(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> bool:
    wanted = "call" if frame.f_code.co_name == "request" else "return"
    return event == wanted and "urllib3/connection" not in _caller_file(frame)


@_never_raises
def _http_client_process(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
    local = _locals(frame)
    connection = local.get("self")
    pending = context.setdefault("pending", {})
    if event == "call":
        url = _text(local.get("url")) or ""
        if "://" not in url:
            url = _http_client_base(connection) + url
        fields: Dict[str, Any] = {
            "method": _text(local.get("method")),
            "url": _redacted_url(url),
            "headers": _redacted_headers(local.get("headers")),
        }
        if len(pending) >= 1000:  # connections dropped before their response
            pending.clear()
        pending[id(connection)] = (fields["method"], fields["url"], clock.perf_counter())
        return fields
    method, url, started = pending.pop(id(connection), (None, None, None))
    return {
        "method": method,
        "url": url,
        "status": getattr(arg, "status", None),
        "reason": _text(getattr(arg, "reason", None)),
        "duration": None if started is None else clock.perf_counter() - started,
    }


HTTP_CLIENT_PLUGIN: Dict[str, Any] = {
    "name": "http_client",
    "co_names": ["request", "getresponse"],
    "path_fragment": "http/client.py",
    "call_type": "outbound_request",
    "return_type": "outbound_response",
    "subtype": "http.client",
    "call": _http_client_wanted,
    "process": _http_client_process,
}


# urllib3: `HTTPConnectionPool.urlopen(method, url, body, headers, ...)`
# makes one request (and calls itself for retries and redirects) and
# returns the response. Calls made by requests are left to its plugin.


@_refuses_on_error
def _urllib3_wanted(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> bool:
    # Up to three frames: a retry is urlopen calling itself.
    return "requests/adapters.py" not in _caller_file(frame, 3)


@_never_raises
def _urllib3_process(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
    local = _locals(frame)
    pool = local.get("self")
    url = _text(local.get("url")) or ""
    if "://" not in url:
        host = _text(getattr(pool, "host", None)) or ""
        port = getattr(pool, "port", None)
        url = "{}://{}{}{}".format(
            _text(getattr(pool, "scheme", None)) or "http",
            "[{}]".format(host) if ":" in host else host,
            "" if port is None else ":{}".format(port),
            url,
        )
    fields: Dict[str, Any] = {"method": _text(local.get("method")), "url": _redacted_url(url)}
    if event == "call":
        _started(context, id(frame))
        fields["headers"] = _redacted_headers(local.get("headers"))
        return fields
    fields["status"] = getattr(arg, "status", None)
    fields["duration"] = _elapsed(context, id(frame))
    return fields


URLLIB3_PLUGIN: Dict[str, Any] = {
    "name": "urllib3",
    "co_names": ["urlopen"],
    "path_fragment": "urllib3/connectionpool.py",
    "call_type": "outbound_request",
    "return_type": "outbound_response",
    "subtype": "urllib3",
    "call": _urllib3_wanted,
    "process": _urllib3_process,
}


# requests: `Session.send(request, **kwargs)` sends one prepared request
# (and calls itself for each redirect) and returns the Response.


@_never_raises
def _requests_process(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
    request = _locals(frame).get("request")
    fields: Dict[str, Any] = {
        "method": _text(getattr(request, "method", None)),
        "url": _redacted_url(getattr(request, "url", None)),
    }
    if event == "call":
        _started(context, id(frame))
        fields["headers"] = _redacted_headers(getattr(request, "headers", None))
        return fields
    fields["status"] = getattr(arg, "status_code", None)
    fields["duration"] = _elapsed(context, id(frame))
    return fields


REQUESTS_PLUGIN: Dict[str, Any] = {
    "name": "requests",
    "co_names": ["send"],
    "path_fragment": "requests/sessions.py",
    "call_type": "outbound_request",
    "return_type": "outbound_response",
    "subtype": "requests",
    "process": _requests_process,
}


# --------------------------------------------------------------------------
# Unhandled exceptions. The default hooks (`sys.excepthook`,
# `threading.excepthook`) are C functions, which a profiler never sees, so
# the plugin watches the Python code that hands an exception to them:
# threading's `invoke_excepthook(thread)`, called inside the `except` of a
# thread's bootstrap, and the return of `mavu run`'s
# `report_exception(error)` (mavu/runner.py), which has cut mavu's own frames
# off the traceback.


@_never_raises
def _thread_exception_process(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
    fields = _exception_fields(*sys.exc_info())
    fields["thread_name"] = _text(getattr(_locals(frame).get("thread"), "name", None))
    return fields


@_never_raises
def _program_exception_process(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
    # At its return the traceback no longer shows mavu's own frames.
    error = _locals(frame).get("error")
    return _exception_fields(type(error), error, getattr(error, "__traceback__", None))


EXCEPTION_PLUGINS: List[Dict[str, Any]] = [
    {
        "name": "exceptions",
        "co_names": ["invoke_excepthook"],
        "path_fragment": "threading.py",
        "call_type": "unhandled_exception",
        "return_type": "unhandled_exception",
        "subtype": "thread",
        "events": ["call"],
        "process": _thread_exception_process,
    },
    {
        "name": "exceptions",
        "co_names": ["report_exception"],
        "path_fragment": "mavu/runner.py",
        "call_type": "unhandled_exception",
        "return_type": "unhandled_exception",
        "subtype": "program",
        "events": ["return"],
        "process": _program_exception_process,
    },
]


# --------------------------------------------------------------------------
# mavu's web middleware: it calls `_request_started(interface, method, path,
# query)` once it records a request and `_request_finished(interface,
# method, path, status, duration)` before it stops, so that every request
# trace begins with a "request" record and ends with a "response" record.


@_never_raises
def _middleware_process(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
    local = _locals(frame)
    fields: Dict[str, Any] = {
        "subtype": _text(local.get("interface")),
        "method": _text(local.get("method")),
        "path": _text(local.get("path")),
    }
    if frame.f_code.co_name == "_request_started":
        fields["query"] = _redacted_query(local.get("query"))
        return fields
    fields["type"] = "response"
    fields["status"] = local.get("status")
    fields["duration"] = local.get("duration")
    return fields


MIDDLEWARE_PLUGIN: Dict[str, Any] = {
    "name": "middleware",
    "co_names": ["_request_started", "_request_finished"],
    "path_fragment": "mavu/middleware.py",
    "call_type": "request",
    "return_type": "response",
    "events": ["call"],
    "process": _middleware_process,
}


BUILTIN_PLUGINS: List[Dict[str, Any]] = [
    PYTEST_PLUGIN,
    LOGGING_PLUGIN,
    DJANGO_PLUGIN,
    DJANGO_SQL_PLUGIN,
    FLASK_PLUGIN,
    SQLALCHEMY_PLUGIN,
    HTTP_CLIENT_PLUGIN,
    URLLIB3_PLUGIN,
    REQUESTS_PLUGIN,
] + EXCEPTION_PLUGINS + [MIDDLEWARE_PLUGIN]


def builtin_plugin_names() -> List[str]:
    """The names ``config["plugins"]["disabled"]`` accepts, in order."""
    names: List[str] = []
    for plugin in BUILTIN_PLUGINS:
        if plugin["name"] not in names:
            names.append(plugin["name"])
    return names

# --------------------------------------------------------------------------
# Configuration: the "plugins" table, which this module owns. mavu.config
# checks a settings source's table with check_settings before anything runs;
# load_plugin_data checks it again for callers that hand a profiler its
# configuration directly.

_SETTINGS_KEYS = ("disabled", "extra")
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
_REQUIRED_TEXT_KEYS = {
    "path_fragment": "a text that the watched function's file name contains",
    "call_type": "the record type of a watched call",
    "return_type": "the record type of a watched return",
}
_CALLABLE_KEYS = ("call", "process", "build_context")
_EVENTS = ("call", "return")


def _wrong(key: str, value: Any, expected: str, origin: Optional[str], known: Tuple[str, ...] = ()) -> ConfigError:
    return wrong_value(key, value, expected, origin, known, kind=PluginConfigError)


def _unknown(key: str, known: Tuple[str, ...], origin: Optional[str]) -> ConfigError:
    return unknown_key(key, known, origin, kind=PluginConfigError)


def _not_text(value: Any) -> Optional[str]:
    """What ``value`` should have been to serve as a name or type for the
    native core, which keeps them as UTF-8 (a lone surrogate has no UTF-8
    form); None when it serves."""
    if not isinstance(value, str):
        return "a str"
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return "a str that is valid UTF-8"
    return None


def _text_list(
    value: Any, key: str, what: str, origin: Optional[str], known: Tuple[str, ...] = (), one_of: str = ""
) -> List[str]:
    """A list of texts; with ``known``, each must be one of them (``one_of``
    says what they are)."""
    # A bare str would be taken letter by letter: refused.
    if not isinstance(value, (list, tuple)):
        raise _wrong(key, value, "a list of {}".format(what), origin)
    for index, item in enumerate(value):
        problem = _not_text(item)
        if problem is None and known and item not in known:
            problem = one_of
        if problem:
            raise _wrong("{}[{}]".format(key, index), item, problem, origin, known)
    return list(value)


def _checked_extra(definition: Any, key: str, origin: Optional[str]) -> Dict[str, Any]:
    if not isinstance(definition, Mapping):
        raise _wrong(key, definition, "a plugin definition (a table)", origin)
    for name in definition:
        if name not in _EXTRA_KEYS:
            raise _unknown("{}.{}".format(key, name), _EXTRA_KEYS, origin)
    if "co_names" not in definition:
        raise PluginConfigError("{}.co_names is missing: the function names to watch".format(key),
                                key=key + ".co_names", origin=origin)
    checked: Dict[str, Any] = dict(definition)
    checked["co_names"] = _text_list(definition["co_names"], key + ".co_names", "function names", origin)
    for name, meaning in _REQUIRED_TEXT_KEYS.items():
        if name not in definition:
            raise PluginConfigError("{}.{} is missing: {}".format(key, name, meaning),
                                    key="{}.{}".format(key, name), origin=origin)
    for name in ("name", "subtype", *_REQUIRED_TEXT_KEYS):
        problem = _not_text(definition[name]) if name in definition else None
        if problem:
            raise _wrong("{}.{}".format(key, name), definition[name], problem, origin)
    if definition.get("events") is not None:
        checked["events"] = _text_list(
            definition["events"], key + ".events", "event names", origin, _EVENTS, "'call' or 'return'"
        )
    for name in _CALLABLE_KEYS:
        value = definition.get(name)
        if value is not None and not callable(value):
            raise _wrong("{}.{}".format(key, name), value, "a function", origin)
    return checked


def check_settings(value: Any, origin: Optional[str] = None) -> Dict[str, Any]:
    """The ``plugins`` table checked, as a new dict: ``disabled`` names
    built-in plugins, ``extra`` holds plugin definitions. ``None`` is an
    empty table. Raises :class:`PluginConfigError` (a
    :class:`mavu.ConfigError`) naming ``origin``, the key, the value and what
    was expected."""
    if value is None:
        return {}
    if not isinstance(value, Mapping):
        raise _wrong("plugins", value, "a table with the keys 'disabled' and 'extra'", origin)
    for name in value:
        if name not in _SETTINGS_KEYS:
            raise _unknown("plugins.{}".format(name), _SETTINGS_KEYS, origin)
    checked: Dict[str, Any] = {}
    if value.get("disabled") is not None:
        names = tuple(builtin_plugin_names())
        checked["disabled"] = _text_list(
            value["disabled"],
            "plugins.disabled",
            "built-in plugin names",
            origin,
            names,
            "the name of a built-in plugin ({})".format(", ".join(names)),
        )
    if value.get("extra") is not None:
        raw = value["extra"]
        if not isinstance(raw, (list, tuple)):
            raise _wrong("plugins.extra", raw, "a list of plugin definitions", origin)
        checked["extra"] = [
            _checked_extra(item, "plugins.extra[{}]".format(index), origin) for index, item in enumerate(raw)
        ]
    return checked


def load_plugin_data(config: Mapping[str, Any]) -> List[Dict[str, Any]]:
    """The plugin definitions for a profiler with this configuration: the
    built-in ones that are not disabled, then the configuration's extras.

    Raises :class:`PluginConfigError`, naming the offending key, when
    ``config["plugins"]`` is malformed."""
    settings = check_settings(config.get("plugins") if isinstance(config, Mapping) else None)
    disabled = settings.get("disabled", [])
    # Copies: the native core keeps only what it compiles, but a caller that
    # edits the returned list must not change the built-ins for later calls.
    definitions = [dict(plugin) for plugin in BUILTIN_PLUGINS if plugin["name"] not in disabled]
    definitions.extend(settings.get("extra", []))
    return definitions
