"""How a setting that cannot be used is reported, whoever checks it:
:mod:`mavu.config` for its own keys and the serializer's table, and
:mod:`mavu.plugins` for the plugins table, which it owns.

Every such error is a :class:`ConfigError`. Its message names where the
value came from (a settings file, a keyword argument, the command line),
the key, the value and what was expected, and suggests the name that was
probably meant when a name is close to a known one.

This module imports nothing of the package, so that both checkers can use
it without importing each other.
"""

from __future__ import annotations

import difflib
from typing import Any, Iterable, Optional, Type

__all__ = ["ConfigError", "describe", "suggestion", "unknown_key", "wrong_value"]


class ConfigError(ValueError):
    """A setting is unknown, of the wrong type, or a settings file cannot
    be read. ``key`` is the dotted key at fault (``None`` for a file that
    cannot be read) and ``origin`` says where the value came from."""

    def __init__(self, message: str, *, key: Optional[str] = None, origin: Optional[str] = None) -> None:
        self.key = key
        self.origin = origin
        super().__init__("{}: {}".format(origin, message) if origin else message)


def describe(value: Any) -> str:
    """``value`` as a message shows it: its repr, cut short, and its type."""
    text = repr(value)
    if len(text) > 80:
        text = text[:77] + "..."
    return "{} ({})".format(text, type(value).__name__)


def suggestion(name: Any, known: Iterable[str]) -> str:
    """``"; did you mean 'logging'?"`` when ``name`` is close to one of
    ``known``, else ``""``."""
    if not isinstance(name, str):
        return ""
    close = difflib.get_close_matches(name, list(known), n=1)
    return "; did you mean {!r}?".format(close[0]) if close else ""


def wrong_value(
    key: str,
    value: Any,
    expected: str,
    origin: Optional[str],
    known: Iterable[str] = (),
    kind: Type[ConfigError] = ConfigError,
) -> ConfigError:
    """``key = value (type): expected ...``, with a suggestion from
    ``known`` (the values that would do) for a near miss; of class ``kind``
    (a checker's own subclass)."""
    return kind(
        "{} = {}: expected {}{}".format(key, describe(value), expected, suggestion(value, known)),
        key=key,
        origin=origin,
    )


def unknown_key(
    key: str, known: Iterable[str], origin: Optional[str], kind: Type[ConfigError] = ConfigError
) -> ConfigError:
    """A key that is not one of ``known`` (the keys of its table); ``key``
    is dotted, its last part is matched against ``known``."""
    known = sorted(known)
    close = difflib.get_close_matches(key.rsplit(".", 1)[-1], known, n=1)
    hint = " (did you mean {!r}?)".format(close[0]) if close else ""
    return kind(
        "unknown key {!r}{}; known keys: {}".format(key, hint, ", ".join(known)), key=key, origin=origin
    )
