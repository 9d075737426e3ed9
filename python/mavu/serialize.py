"""Encoding of Python values for trace records.

The native core hands every value it stores (a call's argument, a return
value, a frame's locals, a plugin record) to ``dump_msgpack`` or
``dump_msgpack_lightweight_repr`` and copies the bytes that come back into
its record unchanged. Each call returns exactly one complete MessagePack
value and never raises for user data: whatever goes wrong while encoding one
value becomes a marker for that value. ``loads`` turns those bytes back into
plain Python structures for the command line and the web viewer.

Plain data (None, bool, int, float, str, bytes, list, tuple, dict with str
keys) is written as its plain MessagePack counterpart; everything else is an
extension value whose payload is itself MessagePack. docs/serialization.md
describes every extension code, the limits and the redaction rules.

Encoding runs in up to two passes. The optimistic pass checks what needs a
Python-level decision (container sizes, depth, cycles, dict keys, string
lengths, non-plain objects) and leaves the rest to the MessagePack library.
If the library refuses something (an int beyond 64 bits, a lone surrogate),
a string would be cut, or the result is larger than the size budget, the
careful pass walks again and checks every string, int and byte string,
cutting where the limits say so. A value that fits in the optimistic pass
is never cut, so both passes agree on it.

The walk below is also the reference for the native encoder, the extension
mavu._serialize, which takes the same steps in C++ and writes the same bytes.
When it imports, dump_msgpack and dump_msgpack_lightweight_repr are its
functions (see the end of this module); the Python ones stay available as
_py_dump_msgpack and _py_dump_msgpack_lightweight_repr and are the fallback.
"""

from __future__ import annotations

import array
import collections
import dataclasses
import datetime
import decimal
import enum
import gc
import importlib.machinery
import itertools
import pathlib
import re
import sys
import types
import uuid
import weakref

__all__ = [
    "DEFAULT_REDACT_NAMES",
    "EXT_KINDS",
    "check_config",
    "configure",
    "dump_msgpack",
    "dump_msgpack_lightweight_repr",
    "ext_code",
    "get_config",
    "is_redacted_name",
    "loads",
    "redact_text",
    "redacted_command_line",
    "reset_config",
]

# --------------------------------------------------------------------------
# Extension codes. Every payload is one MessagePack value, usually an array.

EXT_TRUNCATED = 1  # [prefix, n_more, reason]  prefix: str, bin, array or map
EXT_REDACTED = 2  # nil
EXT_CYCLE = 3  # [type_name, path]
EXT_MAX_DEPTH = 4  # [type_name, length or nil]
EXT_ERROR = 5  # [type_name, error_type_name, message]
EXT_REPR = 6  # [type_name, text]
EXT_OBJECT = 7  # [type_name, attributes, flavour]
EXT_EXCEPTION = 8  # [type_name, args, message, attributes]
EXT_ENUM = 9  # [type_name, member_name, value]
EXT_TEXT = 10  # [type_name, text]
EXT_REF = 11  # [kind, qualified_name]
EXT_TYPED = 12  # [type_name, plain_value]
EXT_SET = 13  # [type_name, items]
EXT_MAP = 14  # [type_name, [[key, value], ...]]
EXT_BIGINT = 15  # [type_name, text]
EXT_BYTES = 16  # [type_name, data]
EXT_OBJREF = 17  # [type_name, id] or, for a compact object, [type_name, id, summary]

EXT_KINDS = {
    EXT_TRUNCATED: "truncated",
    EXT_REDACTED: "redacted",
    EXT_CYCLE: "cycle",
    EXT_MAX_DEPTH: "max_depth",
    EXT_ERROR: "error",
    EXT_REPR: "repr",
    EXT_OBJECT: "object",
    EXT_EXCEPTION: "exception",
    EXT_ENUM: "enum",
    EXT_TEXT: "text",
    EXT_REF: "ref",
    EXT_TYPED: "typed",
    EXT_SET: "set",
    EXT_MAP: "map",
    EXT_BIGINT: "bigint",
    EXT_BYTES: "bytes",
    EXT_OBJREF: "objref",
}

# Written by the native core, not by the dump functions: the "arg" of the
# return record of a frame that an exception left. `how` is "raised",
# "thrown" or "closed"; type_name and message are nil when the exception
# could not be named.
EXT_RAISED = 18  # [how, type_name or nil, message or nil]
EXT_KINDS[EXT_RAISED] = "raised"

# --------------------------------------------------------------------------
# MessagePack library.


class _Backend(object):
    __slots__ = ("name", "encode", "Ext", "decode")

    def __init__(self, name, encode, ext, decode):
        self.name = name
        self.encode = encode
        self.Ext = ext
        self.decode = decode


def _make_backend(name):
    """The encoder used for output; the benchmark builds all three."""
    if name == "msgspec":
        import msgspec

        encoder = msgspec.msgpack.Encoder()

        def decode(data, ext_hook):
            return msgspec.msgpack.decode(data, ext_hook=ext_hook)

        return _Backend(name, encoder.encode, msgspec.msgpack.Ext, decode)
    if name == "msgpack":
        import msgpack

        # One shared packer: its pack() runs in C without calling back into
        # Python for the plain trees we hand it, so no other thread or nested
        # call can enter it halfway.
        packer = msgpack.Packer(use_bin_type=True, autoreset=True)

        def decode(data, ext_hook):
            return msgpack.unpackb(
                data, raw=False, strict_map_key=False, ext_hook=ext_hook
            )

        return _Backend(name, packer.pack, msgpack.ExtType, decode)
    if name == "ormsgpack":
        import ormsgpack

        def decode(data, ext_hook):
            return ormsgpack.unpackb(data, ext_hook=ext_hook)

        return _Backend(name, ormsgpack.packb, ormsgpack.Ext, decode)
    raise ValueError("unknown MessagePack library %r" % (name,))


_BACKEND = _make_backend("msgspec")


def _use_backend(name):
    """Switch the MessagePack library (for benchmarks comparing them); binds
    the dump functions to the Python walker, the only one that uses it."""
    global _BACKEND, _config
    _BACKEND = _make_backend(name)
    _config = _Config(dict(_config.settings))  # drops walkers bound to the old one
    _use_implementation("python")

# --------------------------------------------------------------------------
# Configuration and redaction.

DEFAULT_REDACT_NAMES = (
    "password",
    "passwd",
    "pwd",
    "secret",
    "token",
    "api_key",
    "apikey",
    "access_key",
    "authorization",
    "auth",
    "cookie",
    "set-cookie",
    "sessionid",
    "session_id",
    "csrf",
    "csrftoken",
    "private_key",
    "client_secret",
    "credentials",
)

# The full form's defaults are made for writing every call's values, not one
# value: docs/serialization.md gives the measurements behind each number.
_DEFAULTS = {
    "max_depth": 4,
    "max_items": 32,
    "max_string_length": 1000,
    "size_budget": 8 * 1024,
    "max_object_depth": 1,
    "open_library_objects": False,
    "compact_attributes": 2,
    "compact_string_length": 40,
    "object_max_items": 8,
    "redact": True,
    "redact_names": DEFAULT_REDACT_NAMES,
    "lightweight_max_depth": 2,
    "lightweight_max_items": 10,
    "lightweight_max_string_length": 200,
}

# key: (lowest, highest or None)
_INT_LIMITS = {
    "max_depth": (1, 100),
    "max_items": (0, None),
    "max_string_length": (0, None),
    "size_budget": (256, None),
    "max_object_depth": (0, 100),
    "compact_attributes": (0, None),
    "compact_string_length": (0, None),
    "object_max_items": (0, None),
    "lightweight_max_depth": (1, 100),
    "lightweight_max_items": (0, None),
    "lightweight_max_string_length": (0, None),
}

_BOOL_KEYS = ("redact", "open_library_objects")

# Word boundaries inside identifiers: fooBar, foo2, 2foo.
_CAMEL_RE = re.compile(r"(?<=[a-z])(?=[A-Z])|(?<=[A-Za-z])(?=[0-9])|(?<=[0-9])(?=[A-Za-z])")
_SEPARATORS_RE = re.compile(r"[^0-9a-z]+")
_REDACT_CACHE_SIZE = 4096
_REDACT_CACHE_MAX_NAME = 256


def _normalize_name(name):
    """Lower-cased name with word boundaries written as "_"."""
    return _SEPARATORS_RE.sub("_", _CAMEL_RE.sub("_", name).lower())


def _redact_pattern(names):
    terms = sorted(set(names), key=len, reverse=True)
    # A term matches where it ends a word: followed by "_" or by the end of
    # the name, with an optional plural "s" at the very end. So "db_password",
    # "accessToken" and "tokens" match while "author" and "tokens_count" do not.
    return re.compile("(?:%s)(?:_|s?$)" % "|".join(re.escape(t) for t in terms))


class _Config(object):
    """One immutable snapshot of the settings; replaced, never changed."""

    def __init__(self, settings):
        self.settings = settings
        self.max_depth = settings["max_depth"]
        self.max_items = settings["max_items"]
        self.max_string_length = settings["max_string_length"]
        self.size_budget = settings["size_budget"]
        self.max_object_depth = settings["max_object_depth"]
        self.open_library_objects = settings["open_library_objects"]
        self.compact_attributes = settings["compact_attributes"]
        self.compact_string_length = settings["compact_string_length"]
        self.object_max_items = settings["object_max_items"]
        self.redact = settings["redact"]
        self.redact_names = tuple(settings["redact_names"])
        self.light_max_depth = settings["lightweight_max_depth"]
        self.light_max_items = settings["lightweight_max_items"]
        self.light_max_string_length = settings["lightweight_max_string_length"]
        self.terms = tuple(_normalize_name(n) for n in self.redact_names)
        self.pattern = _redact_pattern(self.terms) if self.terms else None
        # Secrets inside strings (URL passwords, parameters): with redaction
        # on, whatever the deny list holds.
        self.scrub = self.redact
        # Names already judged; hold exact str only. The walker tests
        # "name in safe_names" first, so a known name costs one set lookup.
        self.safe_names = set()
        self.redacted_names = set()
        self.pools = {}

    def is_redacted(self, name):
        if name in self.safe_names:
            return False
        if name in self.redacted_names:
            return True
        found = self.pattern is not None and self.pattern.search(_normalize_name(name)) is not None
        if len(name) <= _REDACT_CACHE_MAX_NAME:
            if len(self.safe_names) + len(self.redacted_names) >= _REDACT_CACHE_SIZE:
                self.safe_names.clear()
                self.redacted_names.clear()
            (self.redacted_names if found else self.safe_names).add(name)
        return found


# --------------------------------------------------------------------------
# Secrets inside strings: the password of a URL's user part, and the values
# of parameters whose names are on the deny list (query strings, form
# bodies, cookies, "--password=x", "token=x" in a message). Only a string
# holding "=" or "@" can hold either, which a search of its bytes tells.

_REDACTED_TEXT = "<redacted>"
# Where a URL's authority ends (the part after "scheme://").
_AUTHORITY_END_RE = re.compile(r"[/?#\t\n\v\f\r ]")
# Where a parameter's value ends.
_VALUE_END_RE = re.compile(r"[&;#\t\n\v\f\r ]")
_SCHEME_CHARS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.")
# A parameter's name: printable ASCII other than the separators of
# parameters ("&", ";", "?", "#") and "=".
_NAME_CHARS = frozenset(chr(c) for c in range(0x21, 0x7F)) - frozenset("&;?#=")


def _secret_spans(cfg, s, end, cut):
    """(start, stop) spans of ``s[:end]`` that hold secrets, sorted and
    merged; ``cut``: the text goes on after ``end``."""
    spans = []
    # The password of a URL's user part: scheme://user:PASSWORD@host.
    p = s.find("://", 0, end)
    while p >= 0:
        a = p + 3
        m = _AUTHORITY_END_RE.search(s, a, end)
        z = m.start() if m is not None else end
        if p > 0 and s[p - 1] in _SCHEME_CHARS:
            at = s.rfind("@", a, z)
            if at >= 0:
                colon = s.find(":", a, at)
                if 0 <= colon < at - 1:
                    spans.append((colon + 1, at))
            elif cut and m is None:
                # Cut inside the authority: the "@" after a password may be
                # in the part left out, so all after the first ":" goes.
                colon = s.find(":", a, z)
                if 0 <= colon < z - 1:
                    spans.append((colon + 1, z))
        p = s.find("://", z, end)
    # name=value where the name is on the deny list.
    if cfg.pattern is not None:
        e = s.find("=", 0, end)
        while e >= 0:
            b = e
            while b > 0 and s[b - 1] in _NAME_CHARS:
                b -= 1
            after = e + 1
            if b < e and cfg.is_redacted(s[b:e]):
                m = _VALUE_END_RE.search(s, after, end)
                stop = m.start() if m is not None else end
                if stop > after:
                    spans.append((after, stop))
                after = stop
            e = s.find("=", after, end)
    if len(spans) > 1:
        spans.sort()
        merged = [spans[0]]
        for start, stop in spans[1:]:
            last_start, last_stop = merged[-1]
            if start <= last_stop:
                merged[-1] = (last_start, max(stop, last_stop))
            else:
                merged.append((start, stop))
        spans = merged
    return spans


def _may_hold_secret(s, end, cut):
    """Whether ``s[:end]`` may hold a secret: it has "=" or "@", or it is
    cut and has "://" (a password whose "@" was cut off)."""
    if type(s) is str:
        return s.find("=", 0, end) >= 0 or s.find("@", 0, end) >= 0 or (cut and s.find("://", 0, end) >= 0)
    return s.find(b"=", 0, end) >= 0 or s.find(b"@", 0, end) >= 0 or (cut and s.find(b"://", 0, end) >= 0)


def _scrubbed(cfg, s, end, cut=None):
    """``s[:end]`` (a str) with the secrets inside it replaced; ``cut``:
    the text went on after ``end`` (by default, when ``s`` does)."""
    if cut is None:
        cut = end < len(s)
    if not cfg.scrub or not _may_hold_secret(s, end, cut):
        return s if end >= len(s) else s[:end]
    spans = _secret_spans(cfg, s, end, cut)
    if not spans:
        return s if end >= len(s) else s[:end]
    pieces = []
    at = 0
    for start, stop in spans:
        pieces.append(s[at:start])
        pieces.append(_REDACTED_TEXT)
        at = stop
    pieces.append(s[at:end])
    return "".join(pieces)


def _scrubbed_bytes(cfg, data, end, cut=None):
    """The same for bytes, read as Latin-1: ``data[:end]`` as bytes."""
    if cut is None:
        cut = end < len(data)
    if not cfg.scrub or not _may_hold_secret(data, end, cut):
        return data if end >= len(data) else data[:end]
    return _scrubbed(cfg, data.decode("latin-1"), end, cut).encode("latin-1")


def _has_marks(s):
    return "=" in s or "@" in s


def _changed_by_scrub(cfg, s):
    """Whether a whole str holds a secret (a dict key that then takes the
    pair form, so that two keys cannot become one)."""
    return ("=" in s or "@" in s) and _scrubbed(cfg, s, len(s)) is not s


def redact_text(text):
    """``text`` with the secrets inside it replaced by "<redacted>", as the
    serializer writes strings: the password of a URL's user part and the
    values of parameters whose names are on the deny list."""
    if type(text) is not str:
        raise TypeError("redact_text() takes a str, not %s" % type(text).__name__)
    return _scrubbed(_config, text, len(text))


def redacted_command_line(argv):
    """``sys.argv`` as a trace stores it: every argument with its secrets
    replaced (``--password=x``, URLs), and the argument after an option
    whose name is on the deny list (``--token x``). Anything but a list of
    str comes back as it is, for the caller to refuse."""
    cfg = _config
    if not cfg.redact or type(argv) not in (list, tuple) or any(type(a) is not str for a in argv):
        return argv
    out = []
    hide_next = False
    for arg in argv:
        if hide_next and not arg.startswith("-"):
            out.append(_REDACTED_TEXT)
            hide_next = False
            continue
        hide_next = (
            arg.startswith("-") and "=" not in arg and bool(arg.strip("-")) and cfg.pattern is not None
            and cfg.is_redacted(arg)
        )
        out.append(_scrubbed(cfg, arg, len(arg)))
    return out


def _check_names(key, value):
    if isinstance(value, (str, bytes)) or not hasattr(value, "__iter__"):
        raise TypeError("%s must be a list of strings, not %s" % (key, type(value).__name__))
    names = list(value)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(
                "%s must be a list of strings; found %s" % (key, type(name).__name__)
            )
        if not _normalize_name(name).strip("_"):
            raise ValueError("%s holds %r, which has no letters or digits" % (key, name))
    return names


def _validated(current, options):
    settings = dict(current)
    extra_names = None
    for key, value in options.items():
        if key in _INT_LIMITS:
            if type(value) is not int:
                raise TypeError("%s must be an int, not %s" % (key, type(value).__name__))
            low, high = _INT_LIMITS[key]
            if value < low or (high is not None and value > high):
                bounds = ">= %d" % low if high is None else "between %d and %d" % (low, high)
                raise ValueError("%s must be %s, got %d" % (key, bounds, value))
            settings[key] = value
        elif key in _BOOL_KEYS:
            if type(value) is not bool:
                raise TypeError("%s must be True or False, not %s" % (key, type(value).__name__))
            settings[key] = value
        elif key == "redact_names":
            settings[key] = tuple(_check_names(key, value))
        elif key == "add_redact_names":
            extra_names = _check_names(key, value)
        else:
            raise TypeError("configure() got an unexpected keyword argument %r" % (key,))
    if extra_names:
        merged = list(settings["redact_names"])
        merged.extend(n for n in extra_names if n not in merged)
        settings["redact_names"] = tuple(merged)
    return settings


_config = _Config(dict(_DEFAULTS))


def _push_config(cfg):
    """Hand a new settings snapshot to the native encoder, if there is one."""
    if _native is not None:
        _native.configure(
            cfg.max_depth,
            cfg.max_items,
            cfg.max_string_length,
            cfg.size_budget,
            cfg.redact,
            cfg.terms,
            cfg.light_max_depth,
            cfg.light_max_items,
            cfg.light_max_string_length,
            cfg.max_object_depth,
            cfg.open_library_objects,
            cfg.compact_attributes,
            cfg.compact_string_length,
            cfg.object_max_items,
        )


def configure(**options):
    """Change some settings; the others keep their current values.

    Keys: max_depth, max_items, max_string_length, size_budget,
    max_object_depth, open_library_objects, compact_attributes,
    compact_string_length, object_max_items, redact, redact_names (replaces the deny list),
    add_redact_names (extends it), lightweight_max_depth,
    lightweight_max_items, lightweight_max_string_length. Every key is checked before any takes
    effect: a wrong type raises TypeError, a value out of range ValueError,
    both naming the key.
    """
    global _config
    _config = _Config(_validated(_config.settings, options))
    _push_config(_config)


def get_config():
    """The settings in force, as a new dict."""
    settings = dict(_config.settings)
    settings["redact_names"] = list(settings["redact_names"])
    return settings


def reset_config():
    """Go back to the default settings."""
    global _config
    _config = _Config(dict(_DEFAULTS))
    _push_config(_config)


def check_config(**options):
    """Check settings as configure() does, raising the same errors, without
    applying them: the settings loader refuses a bad table before anything
    runs. Returns the settings configure(**options) would put in force."""
    return _validated(_config.settings, options)


def is_redacted_name(name):
    """Whether a dict key or attribute called ``name`` would be redacted."""
    cfg = _config
    return cfg.redact and cfg.is_redacted(name)


# --------------------------------------------------------------------------
# Names of types and callables, read without running user code.

_NoneType = type(None)
_str_str = str.__str__
_type_qualname = type.__dict__["__qualname__"].__get__
_type_module = type.__dict__["__module__"].__get__
_type_shortname = type.__dict__["__name__"].__get__
_type_mro = type.__dict__["__mro__"].__get__
_type_flags = type.__dict__["__flags__"].__get__
_type_dictoffset = type.__dict__["__dictoffset__"].__get__
_type_dict = type.__dict__["__dict__"].__get__
_module_dict = types.ModuleType.__dict__["__dict__"].__get__
_exception_args = BaseException.__dict__["args"].__get__
_OBJECT_REPR = object.__dict__["__repr__"]
_HEAPTYPE = 1 << 9
_MemberDescriptor = types.MemberDescriptorType
_GetSetDescriptor = types.GetSetDescriptorType

# Facts about types by id(type) -> (weak reference to the type, fact). The
# reference tells a dead type's entry from that of a new type at the same
# address; a strong one would keep alive a class that the program let go (a
# class replaced by a decorator stays among its base's __subclasses__()).
_NAME_CACHE = {}
_NAME_CACHE_SIZE = 4096


def _cached(cache, t):
    """The fact ``cache`` holds for type ``t``, or None."""
    entry = cache.get(id(t))
    if entry is not None and entry[0]() is t:
        return entry
    return None


def _cache(cache, t, fact):
    if len(cache) >= _NAME_CACHE_SIZE:
        cache.clear()
    cache[id(t)] = (weakref.ref(t), fact)


def _clean(text):
    """``text`` with lone surrogates escaped, so that it encodes as UTF-8."""
    if text.isascii():
        return text
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")


def _join_name(module, qualname):
    if type(qualname) is not str:
        qualname = "?"
    if type(module) is str and module not in ("builtins", ""):
        return _clean(module + "." + qualname)
    return _clean(qualname)


def _type_name(t):
    entry = _cached(_NAME_CACHE, t)
    if entry is not None:
        return entry[1]
    try:
        name = _join_name(_type_module(t), _type_qualname(t))
    except Exception:
        name = "?"
    _cache(_NAME_CACHE, t, name)
    return name


def _has_base(t, base):
    for b in _type_mro(t):
        if b is base:
            return True
    return False


def _class_attr(t, name):
    """``name`` from the class dicts along the MRO, without descriptors."""
    for b in _type_mro(t):
        d = _type_dict(b)
        if name in d:
            return d[name]
    return None


def _function_name(f):
    return _join_name(f.__module__, f.__qualname__)


def _builtin_name(f):
    owner = f.__self__
    if owner is None or _has_base(type(owner), types.ModuleType):
        return _join_name(f.__module__, f.__name__)
    # A bound built-in method: name it after its owner's type, read safely
    # (its __qualname__ would ask the owner's class, and so its metaclass).
    owner_type = owner if _is_class(type(owner)) else type(owner)
    return _clean(_type_name(owner_type) + "." + f.__name__)


def _method_name(m):
    func = m.__func__
    if type(func) is types.FunctionType:
        return _function_name(func)
    return _type_name(type(func))


def _module_name(m):
    name = _module_dict(m).get("__name__")
    return _clean(name) if type(name) is str else "?"


# --------------------------------------------------------------------------
# Library classes: objects of classes defined where the native frame filter
# records nothing (src/filters/frame_filter.cpp's rules on the file name)
# are written compactly. These are the same rules.

_LIBRARY_FILE_TEXTS = ("lib/python", "/site-packages/", "<frozen ", "<string>")
_BUILTIN_LOADERS = (importlib.machinery.BuiltinImporter, importlib.machinery.FrozenImporter)
_own_folders = None  # the folders this package is imported from, each ending in "/"


def _own_package_folders():
    global _own_folders
    if _own_folders is None:
        package = sys.modules.get(__name__.rpartition(".")[0])
        paths = getattr(package, "__path__", None) or ()
        _own_folders = tuple(p if p.endswith("/") else p + "/" for p in paths if type(p) is str and p)
    return _own_folders


def _is_library_file(path):
    """Whether the frame filter's fixed rules skip code in file ``path``."""
    for text in _LIBRARY_FILE_TEXTS:
        if text in path:
            return True
    for folder in _own_package_folders():
        if path.startswith(folder):
            return True
    return path == "<pytest match expression>" or path.startswith("<attrs generated")


def _type_origin(t):
    """(file, library_without_file) of the module that defines type ``t``:
    the module's ``__file__`` (lone surrogates escaped), or None with the
    verdict for a module without one, which is library code when it is
    built into the interpreter or frozen. Read from dicts, without running
    user code; a module that is not loaded (or not a module) is user code."""
    try:
        name = _type_module(t)
    except Exception:
        return None, False
    if type(name) is not str:
        return None, False
    if name == "builtins":
        return None, True
    module = dict.get(sys.modules, name) if type(sys.modules) is dict else None
    if module is None or not _has_base(type(module), types.ModuleType):
        return None, False
    namespace = _module_dict(module)
    if type(namespace) is not dict:
        return None, False
    path = dict.get(namespace, "__file__")
    if type(path) is str:
        return _clean(path), False
    if name == "__main__":
        return None, False  # the interactive interpreter's own classes
    loader = dict.get(namespace, "__loader__")
    return None, any(loader is known for known in _BUILTIN_LOADERS)


_ORIGIN_CACHE = {}  # as _NAME_CACHE: (file, library_without_file)


def _cached_origin(t):
    entry = _cached(_ORIGIN_CACHE, t)
    if entry is not None:
        return entry[1]
    origin = _type_origin(t)
    _cache(_ORIGIN_CACHE, t, origin)
    return origin


def _library_verdict(t, is_library_file):
    path, without_file = _cached_origin(t)
    if path is None:
        return without_file
    return bool(is_library_file(path))


# --------------------------------------------------------------------------
# The walker: turns a value into a tree the MessagePack library encodes as is.


class _Retry(Exception):
    """The optimistic pass gives up; the careful pass takes over."""


# Out of memory is not a fault of the value: it propagates like an interrupt.
_PROPAGATE = (KeyboardInterrupt, SystemExit, MemoryError)
# The text of every RecursionError marker: the interpreter's own message
# depends on where the limit struck, which differs from one call to the next.
_RECURSION_MESSAGE = "maximum recursion depth exceeded"
_ITEM_COST = 9  # bytes of the largest plain scalar; the careful pass's estimate
_EXT_COST = 32  # header, array and a typical type name


class _Walker(object):
    __slots__ = (
        "cfg",
        "optimistic",
        "leaf",
        "max_depth",
        "max_items",
        "object_items",
        "max_str",
        "budget",
        "item_cost",
        "ext_cost",
        "active",
        "encode",
        "Ext",
        "redacted",
        "walk",
        "opened",
        "is_library_file",
        "namespace",
        "scrub",
    )

    def __init__(self, cfg, mode):
        self.cfg = cfg
        self.scrub = cfg.scrub
        self.optimistic = mode == "optimistic"
        # Objects opened around the current value: one more than
        # max_object_depth and objects are written compactly.
        self.opened = 0
        # Judges the file of a class's module; set for each dump.
        self.is_library_file = _is_library_file
        # The value is a frame's locals; set for each dump.
        self.namespace = False
        self.encode = _BACKEND.encode
        self.Ext = _BACKEND.Ext
        self.redacted = self.Ext(EXT_REDACTED, self.encode(None))
        # id of each container being walked -> how it was reached from its
        # parent. Entries leave in reverse order of arrival, so the dict's
        # order is the path from the root.
        self.active = {}
        self.budget = 0
        if mode == "light":
            self.max_depth = cfg.light_max_depth
            self.max_items = self.object_items = cfg.light_max_items
            self.max_str = cfg.light_max_string_length
            self.walk = self._walk_light
        else:
            self.max_depth = cfg.max_depth
            self.max_items = cfg.max_items
            self.object_items = min(cfg.max_items, cfg.object_max_items)
            self.max_str = cfg.max_string_length
            self.walk = self._walk_full
        # Leaf types by id: hashing a type could run its metaclass's code.
        if self.optimistic:
            # Lower bounds of the encoded size, so that the walk never stops
            # early for a value whose output would fit.
            self.leaf = _OPTIMISTIC_LEAF
            self.item_cost = 1
            self.ext_cost = 3
        else:
            self.ext_cost = _EXT_COST
            # Empty for the lightweight form: every value goes through
            # _walk_light's identity checks.
            self.leaf = frozenset() if mode == "light" else _CAREFUL_LEAF
            self.item_cost = _ITEM_COST

    # ---- dispatch


    def _item_limit(self):
        """Items kept of a container (or attributes of an object) here:
        fewer inside an opened object, whose containers repeat at every
        event of its methods."""
        return self.object_items if self.opened else self.max_items
    def _walk_full(self, v, level, seg):
        t = type(v)
        if id(t) in self.leaf:
            return v
        try:
            handler = _EXACT.get(id(t))
            if handler is None:
                handler = _classify(t)
            return handler(self, v, level, seg)
        except _Retry:
            raise
        except _PROPAGATE:
            raise
        except BaseException as exc:
            return self._error(v, exc)

    def _walk_light(self, v, level, seg):
        # Types are compared by identity only: hashing or comparing a class
        # could run its metaclass's code.
        t = type(v)
        if t is float or t is bool or t is _NoneType:
            return v
        # The common short cases inline; the handlers below do the rest.
        if t is str:
            n = len(v)
            if n <= self.max_str and n < self.budget and v.isascii() and not (self.scrub and _has_marks(v)):
                self.budget -= n
                return v
        elif t is int and -0x8000000000000000 <= v <= 0xFFFFFFFFFFFFFFFF:
            return v
        try:
            handler = _LIGHT.get(id(t))
            if handler is None:
                handler = _Walker._light_other
            return handler(self, v, level, seg)
        except _PROPAGATE:
            raise
        except BaseException as exc:
            return self._error(v, exc, light=True)

    # ---- building blocks

    def _ext(self, code, payload):
        try:
            data = self.encode(payload)
        except Exception:
            if self.optimistic:
                raise _Retry()
            raise
        self.budget -= self.ext_cost
        return self.Ext(code, data)

    def _cut(self, prefix, more, reason):
        return self._ext(EXT_TRUNCATED, [prefix, more, reason])

    def _text(self, text):
        """An internally made text (a repr, a message), cut to the limit."""
        if type(text) is not str:
            # A str subclass's own methods are not called; anything else
            # raises TypeError and the value becomes an error marker.
            text = _str_str(text)
        limit = self.max_str
        if len(text) > limit:
            kept = _clean(_scrubbed(self.cfg, text, limit))
            self.budget -= len(kept)
            return self._cut(kept, len(text) - limit, "length")
        text = _clean(_scrubbed(self.cfg, text, len(text)))
        self.budget -= len(text)
        return text

    def _error(self, v, exc, light=False):
        return _error_marker(v, exc, light)

    def _cycle(self, v):
        vid = id(v)
        path = ["$"]
        for key, seg in self.active.items():
            if seg is not None:
                path.append(_format_seg(seg))
            if key == vid:
                break
        text = "".join(path)
        return self._ext(EXT_CYCLE, [_type_name(type(v)), _scrubbed(self.cfg, text, len(text))])

    def _too_deep(self, v, length):
        return self._ext(EXT_MAX_DEPTH, [_type_name(type(v)), length])

    def _fit(self, count):
        """How many of ``count`` items the size budget still allows."""
        need = count * self.item_cost
        if self.budget >= need:
            self.budget -= need
            return count
        if self.optimistic:
            raise _Retry()
        fit = max(self.budget, 0) // self.item_cost
        self.budget -= fit * self.item_cost
        return fit

    # ---- careful scalars

    def _str(self, s, level, seg):
        n = len(s)
        cfg = self.cfg
        if self.optimistic and n <= self.max_str:
            # Written as it is. Its length is a lower bound of its size.
            s = _scrubbed(cfg, s, n)
            self.budget -= len(s)
            return s
        keep = min(n, self.max_str)
        reason = "length" if keep < n else None
        text = _scrubbed(cfg, s, keep)
        ascii_ = text.isascii()
        size = len(text) if ascii_ else len(_clean(text).encode("utf-8"))
        if size > self.budget:
            if self.optimistic:
                raise _Retry()  # cut by the budget: the careful pass's to decide
            room = max(self.budget, 0)
            keep = room if ascii_ else room // 4
            text = _scrubbed(cfg, s, min(keep, n))
            size = len(text) if ascii_ else len(_clean(text).encode("utf-8"))
            reason = "budget"
        self.budget -= size
        if not ascii_:
            text = _clean(text)
        if reason is None:
            return text
        return self._cut(text, n - keep, reason)

    def _int(self, v, level, seg):
        if -0x8000000000000000 <= v <= 0xFFFFFFFFFFFFFFFF:
            return v
        return self._bigint(v, "int")

    def _bigint(self, v, type_name):
        if v.bit_length() <= 4000:
            text = str(v)
        else:
            # Decimal conversion of huge ints is quadratic (and refused on
            # newer Pythons); hex is linear.
            text = hex(v)
        return self._ext(EXT_BIGINT, [type_name, self._text(text)])

    def _bytes(self, v, level, seg):
        n = len(v)
        cfg = self.cfg
        if self.optimistic:
            if n > self.max_str:
                raise _Retry()
            self.budget -= n
            return _scrubbed_bytes(cfg, v, n)
        keep = min(n, self.max_str)
        reason = "length" if keep < n else None
        if keep > self.budget:
            keep = max(min(keep, self.budget), 0)
            reason = "budget"
        self.budget -= keep
        if reason is None:
            return _scrubbed_bytes(cfg, v, n)
        return self._cut(_scrubbed_bytes(cfg, v, keep), n - keep, reason)

    # ---- containers

    def _dict(self, d, level, seg):
        total = dict.__len__(d)
        if level >= self.max_depth:
            return self._too_deep(d, total)
        vid = id(d)
        active = self.active
        if vid in active:
            return self._cycle(d)
        # A frame's locals are its variables, not a container of the
        # program's: the size budget alone limits how many are written.
        limit = total if level == 0 and self.namespace else self._item_limit()
        # A snapshot: the walk may run user code that changes the dict.
        if total <= limit:
            snap = dict.copy(d)
        else:
            snap = dict(itertools.islice(dict.items(d), limit))
        active[vid] = seg
        try:
            pairs, body = self._map_body(snap, total, level, "k")
        finally:
            del active[vid]
        if type(d) is not dict:
            payload = self._with_attributes([_type_name(type(d)), body], d, type(d), level, seg)
            return self._ext(EXT_MAP if pairs else EXT_TYPED, payload)
        if pairs:
            return self._ext(EXT_MAP, ["dict", body])
        return body

    def _map_body(self, snap, total, level, seg_kind):
        """Walk a snapshot of (key, value) pairs that this call may change.

        Returns (False, map) when every key is a plain str, else (True,
        list of [key, value] with the keys walked too); either body may be
        wrapped in a cut marker.
        """
        reason = "items" if total > len(snap) else None
        count = len(snap)
        max_str = self.max_str
        if self.optimistic:
            self.budget -= count
            if self.budget < 0:
                raise _Retry()
            careful = False
        else:
            fit = self._fit(count)
            if fit < count:
                snap = dict(itertools.islice(snap.items(), fit))
                reason = "budget"
            careful = True
        cfg = self.cfg
        redact = cfg.redact
        scrub = self.scrub
        safe = cfg.safe_names
        leaf = self.leaf
        walk = self.walk
        next_level = level + 1
        stop = None
        for k, v in snap.items():
            if (
                type(k) is not str
                or (careful and (len(k) > max_str or not (k.isascii() or _clean(k) is k)))
                or (scrub and _changed_by_scrub(cfg, k))
            ):
                # Not a plain key: the map becomes [key, value] pairs, from
                # this key on; the entries before it are done already.
                return True, self._pairs(snap, total, level, seg_kind, reason, k)
            if careful:
                self.budget -= len(k)
            elif len(k) > max_str:
                raise _Retry()  # the careful pass writes it cut, in pairs
            if redact and k not in safe and cfg.is_redacted(k):
                snap[k] = self.redacted
            elif id(type(v)) not in leaf:
                if self.budget <= 0:
                    if not careful:
                        raise _Retry()
                    stop = k
                    break
                snap[k] = walk(v, next_level, (seg_kind, k))
        if stop is not None:
            keys = list(snap)
            for k in keys[keys.index(stop):]:
                del snap[k]
            reason = "budget"
        if reason is not None:
            return False, self._cut(snap, total - len(snap), reason)
        return False, snap

    def _pairs(self, snap, total, level, seg_kind, reason, first):
        """Walk snap as [key, value] pairs; entries before key ``first`` are done."""
        cfg = self.cfg
        redact = cfg.redact
        leaf = self.leaf
        walk = self.walk
        next_level = level + 1
        # Positions by identity: hashing or comparing the keys again could
        # run their code.
        entries = list(snap.items())
        start = 0
        for start, entry in enumerate(entries):
            if entry[0] is first:
                break
        out = [[k, v] for k, v in entries[:start]]
        for k, v in entries[start:]:
            if self.budget <= 0:
                if self.optimistic:
                    raise _Retry()
                reason = "budget"
                break
            hidden = redact and type(k) is str and cfg.is_redacted(k)
            key = k if id(type(k)) in leaf else walk(k, next_level, ("x", "<key>"))
            if hidden:
                value = self.redacted
            elif id(type(v)) in leaf:
                value = v
            else:
                value = walk(v, next_level, (seg_kind, k))
            out.append([key, value])
        if reason is not None:
            return self._cut(out, total - len(out), reason)
        return out

    def _seq_items(self, total, items, level):
        """Walk sequence items (already cut to max_items); array or cut."""
        reason = "items" if total > len(items) else None
        fit = self._fit(len(items))
        if fit < len(items):
            items = items[:fit]
            reason = "budget"
        leaf = self.leaf
        if not leaf:
            return self._light_seq_items(total, items, level, reason)
        for x in items:
            if id(type(x)) not in leaf:
                break
        else:
            if reason is None:
                return items
            return self._cut(list(items), total - len(items), reason)
        walk = self.walk
        next_level = level + 1
        out = []
        append = out.append
        for i, x in enumerate(items):
            if id(type(x)) in leaf:
                append(x)
            else:
                if self.budget <= 0:
                    if self.optimistic:
                        raise _Retry()
                    reason = "budget"
                    break
                append(walk(x, next_level, ("i", i)))
        if reason is not None:
            return self._cut(out, total - len(out), reason)
        return out

    def _list(self, v, level, seg):
        t = type(v)
        base = list if t is list or _has_base(t, list) else tuple
        total = base.__len__(v)
        if level >= self.max_depth:
            return self._too_deep(v, total)
        vid = id(v)
        active = self.active
        if vid in active:
            return self._cycle(v)
        active[vid] = seg
        try:
            items = base.__getitem__(v, slice(0, self._item_limit()))
            body = self._seq_items(total, items, level)
        finally:
            del active[vid]
        if t is list or t is tuple:
            return body
        return self._ext(EXT_TYPED, self._with_attributes([_type_name(t), body], v, t, level, seg))

    def _iterable(self, v, level, seg, base, code, take=None):
        total = base.__len__(v)
        if level >= self.max_depth:
            return self._too_deep(v, total)
        vid = id(v)
        active = self.active
        if vid in active:
            return self._cycle(v)
        active[vid] = seg
        try:
            if take is None:
                items = list(itertools.islice(base.__iter__(v), self._item_limit()))
            else:
                items = take(self, v)
            body = self._seq_items(total, items, level)
        finally:
            del active[vid]
        t = type(v)
        if t is set or t is frozenset or t is collections.deque or id(t) in _DICT_VIEWS:
            return self._ext(code, [_type_name(t), body])
        return self._ext(code, self._with_attributes([_type_name(t), body], v, t, level, seg))

    def _deque(self, v, level, seg):
        return self._iterable(v, level, seg, collections.deque, EXT_TYPED)

    def _proxy(self, v, level, seg):
        # A mappingproxy's repr is its whole mapping's (a class's __dict__):
        # it is written like a dict subclass, from a copy of its first items.
        total = len(v)
        if level >= self.max_depth:
            return self._too_deep(v, total)
        vid = id(v)
        active = self.active
        if vid in active:
            return self._cycle(v)
        snap = {}
        for key in itertools.islice(iter(v), self._item_limit()):
            snap[key] = v[key]
        active[vid] = seg
        try:
            pairs, body = self._map_body(snap, total, level, "k")
        finally:
            del active[vid]
        return self._ext(EXT_MAP if pairs else EXT_TYPED, [_type_name(type(v)), body])

    def _view(self, v, level, seg):
        # A dict view's repr lists every item of the dict: it is written
        # like a deque, by its first items. An items or values view hides a
        # value by its key, as the dict itself is written.
        t = type(v)
        if self.cfg.redact and id(t) in _KEYED_VIEWS:
            return self._iterable(v, level, seg, t, EXT_TYPED, _Walker._view_entries)
        return self._iterable(v, level, seg, t, EXT_TYPED)

    def _view_entries(self, v):
        """The first entries of an items or values view, each value whose
        key is redacted replaced by _HIDDEN."""
        items_of = _ITEMS_OF_VALUES.get(id(type(v)))
        pairs = type(v).__iter__(v) if items_of is None else _items_of_values(v).__iter__()
        cfg = self.cfg
        out = []
        for pair in itertools.islice(pairs, self._item_limit()):
            if type(pair) is tuple and len(pair) == 2:
                k, value = pair
                if type(k) is str and cfg.is_redacted(k):
                    value = _HIDDEN
                    if items_of is None:
                        pair = (k, value)
                out.append(pair if items_of is None else value)
            else:
                out.append(pair)
        return out

    def _hidden(self, v, level, seg):
        return self.redacted

    def _set(self, v, level, seg):
        t = type(v)
        base = set if t is set or _has_base(t, set) else frozenset
        return self._iterable(v, level, seg, base, EXT_SET)

    # ---- objects

    def _object(self, v, level, seg):
        t = type(v)
        layout = _object_layout(t)
        cfg = self.cfg
        # Compact before the depth and cycle checks: it opens nothing.
        if self.opened >= cfg.max_object_depth or (
            not cfg.open_library_objects and self._library(t)
        ):
            return self._compact(v, t, layout)
        if level >= self.max_depth:
            return self._too_deep(v, None)
        vid = id(v)
        active = self.active
        if vid in active:
            return self._cycle(v)
        snap, total = _attribute_snapshot(v, t, layout, self._item_limit())
        if layout.fields is not None:
            snap = {n: snap[n] for n in layout.fields if n in snap}
            total = len(snap)
            if total > self._item_limit():
                snap = dict(itertools.islice(snap.items(), self._item_limit()))
        active[vid] = seg
        self.opened += 1
        try:
            _, body = self._map_body(snap, total, level, "a")
        finally:
            del active[vid]
            self.opened -= 1
        flavour = "object" if layout.fields is None else "dataclass"
        return self._ext(EXT_OBJECT, [_type_name(t), body, flavour])

    def _with_attributes(self, payload, v, t, level, seg):
        """``payload`` with the instance attributes of ``v``, an instance of
        a subclass of a built-in container or scalar, added as a third
        element where the object would be opened and it has any."""
        cfg = self.cfg
        vid = id(v)
        # Being walked already (a str subclass whose attribute holds it):
        # its attributes are written once, further up.
        if self.opened >= cfg.max_object_depth or vid in self.active:
            return payload
        layout = _object_layout(t)
        if not (layout.has_dict or layout.has_slots):
            return payload
        if not cfg.open_library_objects and self._library(t):
            return payload
        snap, total = _attribute_snapshot(v, t, layout, self._item_limit())
        if not total:
            return payload
        self.active[vid] = seg
        self.opened += 1
        try:
            _, body = self._map_body(snap, total, level, "a")
        finally:
            del self.active[vid]
            self.opened -= 1
        payload.append(body)
        return payload

    def _future(self, v, level, seg):
        """A future (asyncio's, concurrent.futures'): its state, and its
        result or exception once it has one, read from its fields."""
        if level >= self.max_depth:
            return self._too_deep(v, None)
        vid = id(v)
        active = self.active
        if vid in active:
            return self._cycle(v)
        snap = _future_snapshot(v)
        active[vid] = seg
        self.opened += 1
        try:
            _, body = self._map_body(snap, len(snap), level, "a")
        finally:
            del active[vid]
            self.opened -= 1
        return self._ext(EXT_OBJECT, [_type_name(type(v)), body, "future"])

    def _library(self, t):
        if self.is_library_file is _is_library_file:
            return _library_type(t)
        return _library_verdict(t, self.is_library_file)

    def _compact(self, v, t, layout):
        """An object that is not opened: its type, its id and a summary of
        up to compact_attributes attributes whose values are plain scalars
        other than None, read from the instance dict (or the slots when
        there is no dict) without running user code."""
        cfg = self.cfg
        room = cfg.compact_attributes
        summary = {}
        if room:
            if layout.has_dict:
                # Only through the interpreter's own descriptor: a class's
                # __dict__ property is user code. A copy: the redaction
                # check below is Python code, and so may let a finalizer
                # change the dict.
                d = layout.instance_dict(v) if layout.has_dict_descriptor else None
                entries = dict.copy(d).items() if type(d) is dict else ()
            else:
                entries = []
                for name, descriptor in layout.slots(t):
                    try:
                        entries.append((name, descriptor.__get__(v, t)))
                    except AttributeError:
                        pass  # an empty slot
            for name, value in entries:
                if len(summary) >= room:
                    break
                if type(name) is not str or len(name) > self.max_str or not name.isascii():
                    continue
                if cfg.scrub and _changed_by_scrub(cfg, name):
                    continue
                kind = type(value)
                if kind is str:
                    pass
                elif kind is int:
                    if not -0x8000000000000000 <= value <= 0xFFFFFFFFFFFFFFFF:
                        continue
                elif kind is not float and kind is not bool:
                    continue  # None too: it seldom tells one object from another
                if cfg.redact and cfg.is_redacted(name):
                    continue
                self.budget -= self.item_cost + len(name)
                if kind is str:
                    value = self._short_text(value, cfg.compact_string_length)
                summary[name] = value
        return self._ext(EXT_OBJREF, [_type_name(t), id(v), summary])

    def _short_text(self, s, limit):
        """A str value of a compact summary, cut at ``limit`` characters."""
        n = len(s)
        text = _clean(_scrubbed(self.cfg, s, min(n, limit)))
        self.budget -= len(text)
        if n <= limit:
            return text
        return self._cut(text, n - limit, "length")

    def _namedtuple(self, v, level, seg):
        t = type(v)
        total = tuple.__len__(v)
        if level >= self.max_depth:
            return self._too_deep(v, total)
        vid = id(v)
        active = self.active
        if vid in active:
            return self._cycle(v)
        fields = _class_attr(t, "_fields")
        values = tuple.__getitem__(v, slice(0, self._item_limit()))
        if type(fields) is tuple and len(fields) == total:
            snap = dict(zip(fields, values))
        else:
            snap = dict(enumerate(values))
        active[vid] = seg
        try:
            _, body = self._map_body(snap, total, level, "a")
        finally:
            del active[vid]
        return self._ext(EXT_OBJECT, [_type_name(t), body, "namedtuple"])

    def _exception(self, v, level, seg):
        t = type(v)
        if level >= self.max_depth:
            return self._too_deep(v, None)
        vid = id(v)
        active = self.active
        if vid in active:
            return self._cycle(v)
        # Its own items are cut as those of an object opened here.
        limit = self._item_limit()
        active[vid] = seg
        self.opened += 1
        try:
            args = _exception_args(v)
            if type(args) is tuple:
                args_body = self._seq_items(len(args), args[: limit], level)
            else:
                args_body = self.walk(args, level + 1, ("x", ".args"))
            try:
                message = self._text(str(v))
            except _PROPAGATE:
                raise
            except BaseException as exc:
                message = self._error(v, exc)
            d = object.__getattribute__(v, "__dict__")
            attrs = {}
            if type(d) is dict and d:
                snap = dict(itertools.islice(dict.items(d), limit))
                _, attrs = self._map_body(snap, dict.__len__(d), level, "a")
        finally:
            del active[vid]
            self.opened -= 1
        return self._ext(EXT_EXCEPTION, [_type_name(t), args_body, message, attrs])

    def _enum(self, v, level, seg):
        vid = id(v)
        active = self.active
        if vid in active:
            return self._cycle(v)  # a member whose value holds the member
        d = object.__getattribute__(v, "__dict__")
        name = d.get("_name_")
        value = d.get("_value_")
        if id(type(value)) not in self.leaf:
            active[vid] = seg
            try:
                value = self.walk(value, level + 1, ("x", ".value"))
            finally:
                del active[vid]
        name = _clean(name) if type(name) is str else None
        return self._ext(EXT_ENUM, [_type_name(type(v)), name, value])

    def _typed_scalar(self, v, level, seg):
        t = type(v)
        if _has_base(t, str):
            base = str.__str__(v)
        elif _has_base(t, int):
            base = int.__int__(v)
            if not -0x8000000000000000 <= base <= 0xFFFFFFFFFFFFFFFF:
                return self._bigint(base, _type_name(t))
        else:
            base = float.__float__(v)
        if id(type(base)) not in self.leaf:
            base = self.walk(base, level, seg)
        return self._ext(EXT_TYPED, self._with_attributes([_type_name(t), base], v, t, level, seg))

    def _bytes_like(self, v, level, seg):
        limit = self.max_str
        t = type(v)
        if t is memoryview:
            total = v.nbytes
            try:
                data = v.cast("B")[:limit].tobytes()
            except (TypeError, ValueError):
                data = v.tobytes()[:limit]
        elif _has_base(t, bytearray):
            total = bytearray.__len__(v)
            data = bytes(bytearray.__getitem__(v, slice(0, limit)))
        else:
            total = bytes.__len__(v)
            data = bytes(bytes.__getitem__(v, slice(0, limit)))
        if not self.optimistic and len(data) > self.budget:
            data = data[: max(self.budget, 0)]
        self.budget -= len(data)
        kept = len(data)
        data = _scrubbed_bytes(self.cfg, data, kept, kept < total)
        body = data if kept == total else self._cut(data, total - kept, "length")
        return self._ext(EXT_BYTES, [_type_name(t), body])

    def _text_value(self, v, level, seg):
        return self._ext(EXT_TEXT, [_type_name(type(v)), self._text(_text_form(v))])

    def _ref(self, v, level, seg):
        kind, name = _reference(v)
        return self._ext(EXT_REF, [kind, name])

    def _address(self, v, level, seg):
        # An object whose repr would be object's own: its type and id, as
        # that repr shows them, without making the text.
        return self._ext(EXT_OBJREF, [_type_name(type(v)), id(v)])

    def _repr(self, v, level, seg):
        return self._ext(EXT_REPR, [_type_name(type(v)), self._text(repr(v))])

    def _pattern(self, v, level, seg):
        # The native encoder keeps the texts of the patterns it saw last;
        # the text is repr()'s either way.
        return self._repr(v, level, seg)

    def _array(self, v, level, seg):
        # repr() of an array runs over every item, and a module-level table
        # of thousands sits in the locals of each function that reads it:
        # past the item limit only the kept items' text is made.
        total = len(v)
        keep = self._item_limit()
        if total <= keep:
            return self._repr(v, level, seg)
        shown = self._cut(self._text(_array_head(v, keep)), total - keep, "items")
        return self._ext(EXT_REPR, [_type_name(type(v)), shown])

    # ---- lightweight form

    def _light_dict(self, d, level, seg):
        total = dict.__len__(d)
        if level >= self.max_depth:
            return self._too_deep(d, total)
        vid = id(d)
        active = self.active
        if vid in active:
            return self._cycle(d)
        limit = self.max_items
        snap = dict.copy(d) if total <= limit else dict(itertools.islice(dict.items(d), limit))
        reason = "items" if total > len(snap) else None
        fit = self._fit(len(snap))
        if fit < len(snap):
            snap = dict(itertools.islice(snap.items(), fit))
            reason = "budget"
        max_str = self.max_str
        cfg = self.cfg
        redact = cfg.redact
        scrub = self.scrub
        safe = cfg.safe_names
        walk = self._walk_light
        next_level = level + 1
        stop = None
        active[vid] = seg
        try:
            for k, v in snap.items():
                if (
                    type(k) is not str
                    or len(k) > max_str
                    or not (k.isascii() or _clean(k) is k)
                    or (scrub and _changed_by_scrub(cfg, k))
                ):
                    return self._ext(
                        EXT_MAP, ["dict", self._pairs(snap, total, level, "k", reason, k)]
                    )
                self.budget -= len(k)
                if redact and k not in safe and cfg.is_redacted(k):
                    snap[k] = self.redacted
                    continue
                # Scalars by identity, as in _walk_light, without a call.
                t = type(v)
                if t is int:
                    if -0x8000000000000000 <= v <= 0xFFFFFFFFFFFFFFFF:
                        continue
                elif t is str:
                    n = len(v)
                    if n <= max_str and n < self.budget and v.isascii() and not (scrub and _has_marks(v)):
                        self.budget -= n
                        continue
                elif t is float or t is bool or t is _NoneType:
                    continue
                if self.budget <= 0:
                    stop = k
                    break
                snap[k] = walk(v, next_level, ("k", k))
        finally:
            del active[vid]
        if stop is not None:
            keys = list(snap)
            for k in keys[keys.index(stop):]:
                del snap[k]
            reason = "budget"
        if reason is not None:
            return self._cut(snap, total - len(snap), reason)
        return snap

    def _light_seq_items(self, total, items, level, reason):
        walk = self._walk_light
        max_str = self.max_str
        scrub = self.scrub
        next_level = level + 1
        out = []
        append = out.append
        for i, x in enumerate(items):
            # Scalars by identity, as in _walk_light, without a call.
            t = type(x)
            if t is int:
                if -0x8000000000000000 <= x <= 0xFFFFFFFFFFFFFFFF:
                    append(x)
                    continue
            elif t is str:
                n = len(x)
                if n <= max_str and n < self.budget and x.isascii() and not (scrub and _has_marks(x)):
                    self.budget -= n
                    append(x)
                    continue
            elif t is float or t is bool or t is _NoneType:
                append(x)
                continue
            if self.budget <= 0:
                reason = "budget"
                break
            append(walk(x, next_level, ("i", i)))
        if reason is not None:
            return self._cut(out, total - len(out), reason)
        return out

    def _light_other(self, v, level, seg):
        t = type(v)
        if _is_class(t):
            return self._ext(EXT_REF, ["class", _type_name(v)])
        return self._ext(EXT_OBJREF, [_type_name(t), id(v)])

def _format_seg(seg):
    kind, key = seg
    if kind == "x":
        return key
    if kind == "a" and type(key) is str:
        return "." + _clean(key[:60])
    key_type = type(key)
    if kind == "i" or key_type is int or key_type is bool or key_type is _NoneType:
        return "[%r]" % (key,)
    if type(key) is str:
        return "[%s]" % _clean(repr(key[:60]))
    return "[<%s>]" % _type_name(type(key))


# Strings and byte strings are not leaves of the optimistic pass: it checks
# their length, which the careful pass would cut.
_OPTIMISTIC_LEAF = frozenset(map(id, [int, float, bool, _NoneType]))
_CAREFUL_LEAF = frozenset(map(id, [float, bool, _NoneType]))


class _Layout(object):
    """How instances of one class hold their attributes. A descriptor that
    the class itself defines is not kept here but looked up in the class's
    own dict at each use: it holds its class, and the table of layouts
    would keep alive a class that the program let go."""

    __slots__ = ("has_dict", "has_slots", "_slots", "fields", "_dict_descriptor", "has_dict_descriptor")

    def __init__(self, t, has_dict, slots, fields, dict_descriptor):
        self.has_dict = has_dict
        # (stored name, member descriptor, or None for one of t's own)
        self._slots = tuple((name, None if d.__objclass__ is t else d) for name, d in slots)
        self.has_slots = bool(self._slots)
        self.fields = fields
        # The interpreter's own __dict__ descriptor of the instances, which
        # reads the instance dict without running any code of the class
        # (a __dict__ property of the class is passed over); None if the
        # class has none, _OWN_DESCRIPTOR if the class defines it.
        self.has_dict_descriptor = dict_descriptor is not None
        own = dict_descriptor is not None and dict_descriptor.__objclass__ is t
        self._dict_descriptor = _OWN_DESCRIPTOR if own else dict_descriptor

    def slots(self, t):
        """(stored name, member descriptor) of instances of ``t``."""
        for name, descriptor in self._slots:
            if descriptor is None:
                descriptor = _type_dict(t).get(name)
                if type(descriptor) is not _MemberDescriptor:
                    continue  # taken out of the class since
            yield name, descriptor

    def dict_descriptor(self, t):
        found = self._dict_descriptor
        if found is _OWN_DESCRIPTOR:
            found = _type_dict(t).get("__dict__")
            if type(found) is not _GetSetDescriptor and type(found) is not _MemberDescriptor:
                return None
        return found

    def instance_dict(self, v):
        """The instance dict of ``v``, or None when it cannot be read
        without running code of the class."""
        if not self.has_dict_descriptor:
            return object.__getattribute__(v, "__dict__")
        descriptor = self.dict_descriptor(type(v))
        return descriptor.__get__(v, type(v)) if descriptor is not None else None

    def resolved(self, t):
        """(__dict__ descriptor or None, ((stored name, descriptor), ...))
        for instances of ``t``, for the native encoder."""
        return self.dict_descriptor(t) if self.has_dict_descriptor else None, tuple(self.slots(t))


_OWN_DESCRIPTOR = object()


_LAYOUT_CACHE = {}


def _slot_names(t):
    found = []
    seen = set()
    for b in _type_mro(t):
        declared = _type_dict(b).get("__slots__")
        if declared is None:
            continue
        if isinstance(declared, str):
            declared = (declared,)
        try:
            declared = list(declared)
        except Exception:
            continue
        for name in declared:
            if type(name) is not str or name in ("__dict__", "__weakref__"):
                continue
            stored = name
            if name.startswith("__") and not name.endswith("__"):
                stored = "_%s%s" % (_type_shortname(b).lstrip("_"), name)
            descriptor = _type_dict(b).get(stored)
            if type(descriptor) is _MemberDescriptor and stored not in seen:
                seen.add(stored)
                found.append((stored, descriptor))
    return tuple(found)


def _dict_descriptor(t):
    for b in _type_mro(t):
        found = _type_dict(b).get("__dict__")
        if type(found) is _GetSetDescriptor or type(found) is _MemberDescriptor:
            return found
    return None


def _object_layout(t):
    entry = _cached(_LAYOUT_CACHE, t)
    if entry is not None:
        return entry[1]
    fields = None
    if _class_attr(t, "__dataclass_fields__") is not None:
        fields = tuple(f.name for f in dataclasses.fields(t))
    layout = _Layout(t, _type_dictoffset(t) != 0, _slot_names(t), fields, _dict_descriptor(t))
    _cache(_LAYOUT_CACHE, t, layout)
    return layout


def _attribute_snapshot(v, t, layout, max_items):
    """(dict of the first attributes, how many there are) of instance ``v``:
    its instance dict, then its slots; every one for a dataclass, whose
    fields pick and order them afterwards."""
    snap = {}
    total = 0
    if layout.has_dict:
        d = layout.instance_dict(v)
        if type(d) is dict:
            total = dict.__len__(d)
            if total <= max_items or layout.fields is not None:
                snap = dict.copy(d)
            else:
                snap = dict(itertools.islice(dict.items(d), max_items))
    for name, descriptor in layout.slots(t):
        try:
            value = descriptor.__get__(v, t)
        except AttributeError:
            continue  # an empty slot
        total += 1
        if len(snap) < max_items or layout.fields is not None:
            snap[name] = value
    return snap, total


# Futures: the classes whose instances are written with their state, found
# in sys.modules (an instance of one exists only once its module is loaded).
_FUTURE_CLASSES = (("_asyncio", "Future"), ("asyncio.futures", "_PyFuture"), ("concurrent.futures._base", "Future"))
_FUTURE_STATES = {
    "PENDING": "pending",
    "RUNNING": "running",
    "CANCELLED": "cancelled",
    "CANCELLED_AND_NOTIFIED": "cancelled",
    "FINISHED": "finished",
}


def _future_base(t):
    """The future class that type ``t`` derives from, or None."""
    modules = sys.modules
    for module_name, class_name in _FUTURE_CLASSES:
        module = dict.get(modules, module_name) if type(modules) is dict else None
        if module is None or not _has_base(type(module), types.ModuleType):
            continue
        base = _module_dict(module).get(class_name)
        if type(base) is type and _has_base(t, base):
            return base
    return None


_FUTURE_FIELDS_CACHE = {}


def _future_fields(t):
    """(future base class, layout, ((field name, what its class holds under
    that name), ...)) of future type ``t``: found once per type, since
    walking the classes costs more than reading the fields."""
    entry = _cached(_FUTURE_FIELDS_CACHE, t)
    if entry is not None:
        return entry[1]
    base = _future_base(t)
    readers = tuple((name, _class_attr(base, name)) for name in ("_state", "_result", "_exception"))
    fields = (base, _object_layout(t), readers)
    _cache(_FUTURE_FIELDS_CACHE, t, fields)
    return fields


def _future_snapshot(v):
    """{"state": ...} and, once finished, "result" or "exception", read
    from the future's fields: the C type's own getters or the instance
    dict (and the class's defaults), so that no method of a subclass runs
    and the future does not count as looked at (which would silence
    asyncio's "exception was never retrieved")."""
    base, layout, readers = _future_fields(type(v))
    d = layout.instance_dict(v) if layout.has_dict and layout.has_dict_descriptor else None
    fields = {}
    for name, found in readers:
        if type(found) is _GetSetDescriptor or type(found) is _MemberDescriptor:
            fields[name] = found.__get__(v, base)
        elif type(d) is dict and name in d:
            fields[name] = dict.__getitem__(d, name)
        else:
            fields[name] = found
    state = fields["_state"]
    state = _FUTURE_STATES.get(state, state) if type(state) is str else "?"
    snap = {"state": state}
    if state == "finished":
        if fields["_exception"] is not None:
            snap["exception"] = fields["_exception"]
        else:
            snap["result"] = fields["_result"]
    return snap


def _is_class(t):
    return _has_base(t, type)


def _reference(v):
    t = type(v)
    if t is types.FunctionType:
        return "function", _function_name(v)
    if t is types.BuiltinFunctionType or _has_base(t, types.BuiltinFunctionType):
        return "builtin_function", _builtin_name(v)
    if t is types.MethodType:
        return "method", _method_name(v)
    if _has_base(t, types.ModuleType):
        return "module", _module_name(v)
    return "class", _type_name(v)


_TEXT_FORMS = (
    (datetime.datetime, datetime.datetime.isoformat),
    (datetime.date, datetime.date.isoformat),
    (datetime.time, datetime.time.isoformat),
    (datetime.timedelta, datetime.timedelta.__str__),
    (datetime.tzinfo, repr),
    (decimal.Decimal, decimal.Decimal.__str__),
    (uuid.UUID, uuid.UUID.__str__),
    (pathlib.PurePath, pathlib.PurePath.__str__),
    (complex, complex.__repr__),
    (range, range.__repr__),
)


# The keys, values and items views of dict and OrderedDict, by id.
_DICT_VIEWS = frozenset(
    id(type(view)) for m in ({}, collections.OrderedDict()) for view in (m.keys(), m.values(), m.items())
)
# A values view's keys come from its mapping's items, read through the C
# method of the view's own family: a subclass's items() is not called.
_ITEMS_OF_VALUES = {
    id(type({}.values())): dict.items,
    id(type(collections.OrderedDict().values())): collections.OrderedDict.items,
}
_KEYED_VIEWS = frozenset(_ITEMS_OF_VALUES) | frozenset(
    id(type(m.items())) for m in ({}, collections.OrderedDict())
)


def _items_of_values(view):
    """The items view of a values view's mapping (a view refers to its
    mapping alone)."""
    return _ITEMS_OF_VALUES[id(type(view))](gc.get_referents(view)[0])


class _Hidden:
    """Stands for a value hidden by its key among a view's entries."""

    __slots__ = ()


_HIDDEN = _Hidden()


def _array_head(a, keep):
    """repr(a) up to its first ``keep`` items, without what closes it."""
    text = repr(a[:keep])
    # "array('I', [0, 1])" -> "array('I', [0, 1"; "array('I')" -> "array('I', "
    return text[:-2] if keep else text[:-1] + ", "


def _text_form(v):
    t = type(v)
    for base, form in _TEXT_FORMS:
        if _has_base(t, base):
            return form(v)
    return repr(v)


# Exact types the full form dispatches on, by id like _LIGHT below: hashing
# a type could run its metaclass's code.
_EXACT = {
    id(dict): _Walker._dict,
    id(list): _Walker._list,
    id(tuple): _Walker._list,
    id(set): _Walker._set,
    id(frozenset): _Walker._set,
    id(str): _Walker._str,
    id(int): _Walker._int,
    id(bytes): _Walker._bytes,
    id(bytearray): _Walker._bytes_like,
    id(memoryview): _Walker._bytes_like,
    id(collections.deque): _Walker._deque,
    id(array.array): _Walker._array,
    id(re.Pattern): _Walker._pattern,
    id(_Hidden): _Walker._hidden,
    id(types.MappingProxyType): _Walker._proxy,
    id(type): _Walker._ref,
    id(types.FunctionType): _Walker._ref,
    id(types.BuiltinFunctionType): _Walker._ref,
    id(types.MethodType): _Walker._ref,
    id(types.ModuleType): _Walker._ref,
}
for _base, _form in _TEXT_FORMS:
    _EXACT[id(_base)] = _Walker._text_value
for _view_type in _DICT_VIEWS:
    _EXACT[_view_type] = _Walker._view
_EXACT[id(datetime.timezone)] = _Walker._text_value

# Exact types the lightweight form expands, by id: their ids are stable for
# the process (built-in types never go away).
_LIGHT = {
    id(dict): _Walker._light_dict,
    id(list): _Walker._list,
    id(tuple): _Walker._list,
    id(set): _Walker._set,
    id(frozenset): _Walker._set,
    id(str): _Walker._str,
    id(int): _Walker._int,
    id(bytes): _Walker._bytes,
    id(types.FunctionType): _Walker._ref,
    id(types.BuiltinFunctionType): _Walker._ref,
    id(types.MethodType): _Walker._ref,
    id(types.ModuleType): _Walker._ref,
}

_KIND_CACHE = {}  # as _NAME_CACHE: the handler
_LIBRARY_CACHE = {}  # as _NAME_CACHE: the verdict of the fixed rules


def _library_type(t):
    """Whether ``t`` is a library class by the frame filter's fixed rules."""
    entry = _cached(_LIBRARY_CACHE, t)
    if entry is not None:
        return entry[1]
    verdict = _library_verdict(t, _is_library_file)
    _cache(_LIBRARY_CACHE, t, verdict)
    return verdict


def _classify(t):
    """The handler for a type with no exact entry; cached per type."""
    entry = _cached(_KIND_CACHE, t)
    if entry is not None:
        return entry[1]
    handler = _compute_kind(t)
    _cache(_KIND_CACHE, t, handler)
    return handler


def _compute_kind(t):
    if _has_base(t, BaseException):
        return _Walker._exception
    if _has_base(t, enum.Enum):
        return _Walker._enum
    # builtin_function_or_method's subclass: a C method that needs its
    # defining class (re.Pattern.match, from 3.9 on).
    if _has_base(t, type) or _has_base(t, types.ModuleType) or _has_base(t, types.BuiltinFunctionType):
        return _Walker._ref
    if _class_attr(t, "__dataclass_fields__") is not None:
        return _Walker._object
    if _has_base(t, tuple) and type(_class_attr(t, "_fields")) is tuple:
        return _Walker._namedtuple
    if _has_base(t, dict):
        return _Walker._dict
    if _has_base(t, list) or _has_base(t, tuple):
        return _Walker._list
    if _has_base(t, set) or _has_base(t, frozenset):
        return _Walker._set
    if _has_base(t, str) or _has_base(t, int) or _has_base(t, float):
        return _Walker._typed_scalar
    if _has_base(t, bytes) or _has_base(t, bytearray):
        return _Walker._bytes_like
    if _has_base(t, collections.deque):
        return _Walker._deque
    for base, _ in _TEXT_FORMS:
        if _has_base(t, base):
            return _Walker._text_value
    if _future_base(t) is not None:
        return _Walker._future
    if _type_flags(t) & _HEAPTYPE and (_type_dictoffset(t) != 0 or _slot_names(t)):
        return _Walker._object
    if _class_attr(t, "__repr__") is _OBJECT_REPR:
        return _Walker._address
    return _Walker._repr


# --------------------------------------------------------------------------
# Public encoding functions.


def _walker(cfg, mode):
    pool = cfg.pools.get(mode)
    if pool:
        try:
            return pool.pop()
        except IndexError:
            pass  # another thread took the last one
    return _Walker(cfg, mode)


def _release(cfg, mode, walker):
    pool = cfg.pools.setdefault(mode, [])
    if len(pool) < 8:
        pool.append(walker)


def _error_marker(v, exc, light):
    """The error marker for value ``v`` whose encoding raised ``exc``."""
    try:
        try:
            if light:
                message = ""
            elif type(exc) is RecursionError:
                message = _RECURSION_MESSAGE
            else:
                message = str(exc)
                if type(message) is not str:
                    message = _str_str(message)
        except _PROPAGATE:
            raise
        except BaseException:
            message = "<unprintable>"
        message = _clean(_scrubbed(_config, message, min(len(message), 500)))
        payload = [_type_name(type(v)), _type_name(type(exc)), message]
        return _BACKEND.Ext(EXT_ERROR, _BACKEND.encode(payload))
    except _PROPAGATE:
        raise
    except BaseException:
        return _BACKEND.Ext(EXT_ERROR, _BACKEND.encode(["?", "?", ""]))


_FALLBACK = _BACKEND.encode(
    _BACKEND.Ext(EXT_ERROR, _BACKEND.encode(["?", "SerializerError", "the value could not be encoded"]))
)


def _whole_value_error(value, exc):
    try:
        text = "%s: %s" % (type(exc).__name__, exc)
        message = _clean(_scrubbed(_config, text, min(len(text), 500)))
        payload = [_type_name(type(value)), "SerializerError", message]
        return _BACKEND.encode(_BACKEND.Ext(EXT_ERROR, _BACKEND.encode(payload)))
    except _PROPAGATE:
        raise
    except BaseException:
        return _FALLBACK


def _dump_full(cfg, value, budget, is_library_file=_is_library_file, namespace=False):
    """``value`` in the full form within a size budget of ``budget`` bytes;
    ``namespace``: it is a frame's locals."""
    try:
        walker = _walker(cfg, "optimistic")
        walker.is_library_file = is_library_file
        walker.namespace = namespace
        # The optimistic walk charges lower bounds of the output size, and
        # output above the budget goes to the careful pass anyway: stop
        # walking once the charges pass it.
        walker.budget = budget + 1
        try:
            out = walker.encode(walker.walk(value, 0, None))
        except _PROPAGATE:
            raise
        except Exception:
            # _Retry, or the library refused the tree (an int beyond 64
            # bits, a lone surrogate): the careful pass handles both. The
            # walker's handlers have emptied its state on the way out.
            _release(cfg, "optimistic", walker)
        else:
            _release(cfg, "optimistic", walker)
            if len(out) <= budget:
                return out
        walker = _walker(cfg, "careful")
        walker.is_library_file = is_library_file
        walker.namespace = namespace
        walker.budget = budget
        out = walker.encode(walker.walk(value, 0, None))
        _release(cfg, "careful", walker)
        if len(out) > budget + 4096 + budget // 8:
            return _whole_value_error(
                value, ValueError("encoded size %d exceeds the size budget" % len(out))
            )
        return out
    except _PROPAGATE:
        raise
    except BaseException as exc:
        return _whole_value_error(value, exc)


def _dump_light(cfg, value, budget):
    try:
        walker = _walker(cfg, "light")
        walker.budget = budget
        out = walker.encode(walker.walk(value, 0, None))
        _release(cfg, "light", walker)
        return out
    except _PROPAGATE:
        raise
    except BaseException as exc:
        return _whole_value_error(value, exc)


def dump_msgpack(value):
    """``value`` as one complete MessagePack value, in the full form."""
    cfg = _config
    return _dump_full(cfg, value, cfg.size_budget)


def dump_msgpack_lightweight_repr(value):
    """``value`` as one complete MessagePack value, in the short form.

    Never runs the value's own code: no ``__repr__``, no attribute access,
    no iteration except of exact built-in containers.
    """
    cfg = _config
    return _dump_light(cfg, value, cfg.size_budget)


_REDACTED_BYTES = b"\xd4\x02\xc0"  # the redacted marker, encoded


def _hides_value_of(cfg, value, name):
    """Whether the value handed back by the function called ``name`` is
    redacted: its name is on the deny list (``issue_token``,
    ``get_password``). None and bools carry no secret and stay."""
    return (
        name is not None
        and cfg.redact
        and cfg.pattern is not None
        and value is not None
        and type(value) is not bool
        and type(name) is str
        and cfg.is_redacted(name)
    )


def _py_dump_event(arg, frame_locals, lightweight=False, is_library_file=None, name=None):
    """The argument and the locals of one recorded event, as the native
    core has them encoded: both share one size budget. The argument is
    encoded within half of it and the locals within the rest, which is at
    least the other half; in the full form every local is written, within
    that budget, whatever max_items says. ``is_library_file`` judges the file of a class's
    module (the recording's frame filter); by default the fixed rules do.
    ``name`` is the name of the event's function: the argument (a return
    value) of a function whose name is on the deny list is redacted.
    Returns the two encoded values."""
    cfg = _config
    half = cfg.size_budget // 2
    if _hides_value_of(cfg, arg, name):
        first = _REDACTED_BYTES
        rest = cfg.size_budget - len(first)
        if lightweight:
            return first, _dump_light(cfg, frame_locals, rest)
        judge = _is_library_file if is_library_file is None else is_library_file
        return first, _dump_full(cfg, frame_locals, rest, judge, namespace=True)
    if lightweight:
        first = _dump_light(cfg, arg, half)
        return first, _dump_light(cfg, frame_locals, cfg.size_budget - min(len(first), half))
    judge = _is_library_file if is_library_file is None else is_library_file
    first = _dump_full(cfg, arg, half, judge)
    rest = cfg.size_budget - min(len(first), half)
    return first, _dump_full(cfg, frame_locals, rest, judge, namespace=True)


# --------------------------------------------------------------------------
# Decoding for viewers.


def _decoded_ext(code, data):
    kind = EXT_KINDS.get(code)
    if kind is None:
        return {"$mavu": "unknown", "code": code, "data": bytes(data)}
    payload = _BACKEND.decode(bytes(data), _decoded_ext)
    out = {"$mavu": kind}
    if code == EXT_REDACTED:
        return out
    fields = _EXT_FIELDS[code]
    if code == EXT_OBJREF and type(payload) is list and len(payload) == 3:
        fields = _COMPACT_FIELDS
    elif code in _WITH_ATTRIBUTES and type(payload) is list and len(payload) == 3:
        fields = fields + ("attributes",)
    if type(payload) is not list or len(payload) != len(fields):
        out["payload"] = payload
        return out
    out.update(zip(fields, payload))
    return out


_EXT_FIELDS = {
    EXT_TRUNCATED: ("value", "more", "reason"),
    EXT_CYCLE: ("type", "path"),
    EXT_MAX_DEPTH: ("type", "length"),
    EXT_ERROR: ("type", "error", "message"),
    EXT_REPR: ("type", "repr"),
    EXT_OBJECT: ("type", "attributes", "flavour"),
    EXT_EXCEPTION: ("type", "args", "message", "attributes"),
    EXT_ENUM: ("type", "name", "value"),
    EXT_TEXT: ("type", "text"),
    EXT_REF: ("kind", "name"),
    EXT_TYPED: ("type", "value"),
    EXT_SET: ("type", "items"),
    EXT_MAP: ("type", "items"),
    EXT_BIGINT: ("type", "text"),
    EXT_BYTES: ("type", "data"),
    EXT_OBJREF: ("type", "id"),
}
_EXT_FIELDS[EXT_RAISED] = ("how", "type", "message")

_EXT_HEADER_CODE_AT = {0xD4: 1, 0xD5: 1, 0xD6: 1, 0xD7: 1, 0xD8: 1, 0xC7: 2, 0xC8: 3, 0xC9: 5}


def ext_code(data):
    """The extension code of an encoded value, read from its header alone,
    or None when the value is not an extension value."""
    data = bytes(memoryview(data)[:6])
    at = _EXT_HEADER_CODE_AT.get(data[0]) if data else None
    if at is None or len(data) <= at:
        return None
    code = data[at]
    return code - 256 if code >= 128 else code


# An object of the full form that was not opened: an objref with a summary.
_COMPACT_FIELDS = ("type", "id", "attributes")
# Subclasses of built-in containers and scalars whose instances have
# attributes: a third element holds those.
_WITH_ATTRIBUTES = (EXT_TYPED, EXT_MAP, EXT_SET)


def loads(data):
    """Decode what the two dump functions wrote into plain Python values.

    Plain MessagePack values come back as themselves; each extension value
    becomes a dict whose "$mavu" key names its kind (see EXT_KINDS) and whose
    other keys name the payload's fields. Malformed data raises ValueError.
    """
    try:
        return _BACKEND.decode(bytes(data), _decoded_ext)
    except ValueError:
        raise
    except Exception as exc:
        raise ValueError("not a serialized value: %s" % (exc,)) from exc


# --------------------------------------------------------------------------
# The native encoder (mavu._serialize): the same output, written in C++.
# The functions above stay as the reference and as the fallback when the
# extension cannot be imported. The native encoder asks the helpers below
# about each type once and keeps the answers, and calls them for the rare
# outputs that are not worth a second implementation (error markers).

_HANDLER_KINDS = {
    _Walker._dict: "dict",
    _Walker._list: "list",
    _Walker._set: "set",
    _Walker._str: "str",
    _Walker._int: "int",
    _Walker._bytes: "bytes",
    _Walker._bytes_like: "bytes_like",
    _Walker._deque: "deque",
    _Walker._ref: "ref",
    _Walker._text_value: "text",
    _Walker._exception: "exception",
    _Walker._enum: "enum",
    _Walker._object: "object",
    _Walker._namedtuple: "namedtuple",
    _Walker._typed_scalar: "typed_scalar",
    _Walker._repr: "repr",
    _Walker._array: "array",
    _Walker._pattern: "pattern",
    _Walker._view: "view",
    _Walker._hidden: "hidden",
    _Walker._proxy: "proxy",
    _Walker._address: "address",
    _Walker._future: "future",
}


def _full_kind(t):
    """Name of the full form's handler for values of exact type ``t``."""
    handler = _EXACT.get(id(t))
    if handler is None:
        handler = _classify(t)
    return _HANDLER_KINDS[handler]


def _text_form_of(t):
    """The callable that _text_form uses for values of type ``t``."""
    for base, form in _TEXT_FORMS:
        if _has_base(t, base):
            return form
    return repr


def _native_type_origin(t):
    """(file or None, verdict without a file, verdict of the fixed rules)."""
    path, without_file = _cached_origin(t)
    return path, without_file, _library_type(t)


def _error_bytes(v, exc, light):
    return _BACKEND.encode(_error_marker(v, exc, light))


_py_dump_msgpack = dump_msgpack
_py_dump_msgpack_lightweight_repr = dump_msgpack_lightweight_repr
_native = None


def _load_native():
    try:
        from mavu import _serialize
    except ImportError:
        return None
    _serialize.setup(
        {
            "type_name": _type_name,
            "full_kind": _full_kind,
            "object_layout": _object_layout,
            "type_origin": _native_type_origin,
            "text_form": _text_form_of,
            "normalize_name": _normalize_name,
            "error_bytes": _error_bytes,
            "whole_value_error": _whole_value_error,
            "deque": collections.deque,
            "future_snapshot": _future_snapshot,
            "items_of_values": _items_of_values,
            "hidden": _HIDDEN,
        }
    )
    return _serialize


def _use_implementation(name):
    """Bind dump_msgpack and dump_msgpack_lightweight_repr to the "native"
    or the "python" encoder (tests run both; the native one only when the
    extension was imported)."""
    global dump_msgpack, dump_msgpack_lightweight_repr
    if name == "native":
        if _native is None:
            raise RuntimeError("the native encoder mavu._serialize is not available")
        dump_msgpack = _native.dump_msgpack
        dump_msgpack_lightweight_repr = _native.dump_msgpack_lightweight_repr
    elif name == "python":
        dump_msgpack = _py_dump_msgpack
        dump_msgpack_lightweight_repr = _py_dump_msgpack_lightweight_repr
    else:
        raise ValueError("unknown implementation %r" % (name,))


_native = _load_native()
if _native is not None:
    _push_config(_config)
    _use_implementation("native")
