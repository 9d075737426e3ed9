"""The profilers that the suite runs side by side, each behind the same small
interface: `start()`, `stop()`, then `finish(workdir)`, which returns what the
tool saw and, for tools that produce a trace, how long building and saving it
took and how big it is."""

from __future__ import annotations

import ctypes
import hashlib
import itertools
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import types
from typing import Any, Callable, Dict, Optional

HERE = os.path.dirname(os.path.abspath(__file__))

# The file-name rules of the native core's frame filter (no include or ignore
# lists configured). The pure-Python tools below use them so that they look
# at exactly the frames mavu records.
LIBRARY_FRAGMENTS = ("lib/python", "/site-packages/", "<frozen ", "<string>")
OWN_PACKAGE_FRAGMENTS = (
    "/mavu/config.py", "/mavu/db.py", "/mavu/django_schema.py", "/mavu/filters/",
    "/mavu/generate_tests/", "/mavu/git.py", "/mavu/__init__.py", "/mavu/__main__.py",
    "/mavu/middleware.py", "/mavu/profiler.py", "/mavu/pytest_plugin.py",
    "/mavu/serialize.py", "/mavu/utils.py", "/mavu/version.py",
)


def is_user_file(filename: str) -> bool:
    if filename == "<pytest match expression>" or filename.startswith("<attrs generated"):
        return False
    for fragment in LIBRARY_FRAGMENTS + OWN_PACKAGE_FRAGMENTS:
        if fragment in filename:
            return False
    return True


def safe_repr(value) -> str:
    # Objects caught half-built (an __init__ before its attributes are set)
    # can fail in their own __repr__; a tracer must not lose the event.
    try:
        return repr(value)
    except Exception as error:
        return "<%s object; repr failed: %s>" % (type(value).__name__, type(error).__name__)


# --- mavu's serializer, or a stand-in while the real one is not there -------


def ensure_serializer() -> str:
    """Makes `mavu.serialize` importable and says which one is in use: the
    package's own ("mavu.serialize") or the stand-in defined here."""
    try:
        import mavu.serialize  # noqa: F401

        return "mavu.serialize"
    except ImportError:
        pass
    import msgpack

    module = types.ModuleType("mavu.serialize")

    def dump_msgpack(value):
        return msgpack.packb(value, default=safe_repr)

    def dump_msgpack_lightweight_repr(value):
        return msgpack.packb(value, default=lambda o: "<%s>" % type(o).__qualname__)

    module.dump_msgpack = dump_msgpack
    module.dump_msgpack_lightweight_repr = dump_msgpack_lightweight_repr
    sys.modules["mavu.serialize"] = module
    import mavu

    mavu.serialize = module
    return "stand-in (msgpack.packb, repr fallback)"


# --- the floor: a C profile function that does nothing -----------------------

_NOOP_C = r"""
typedef struct _object PyObject;
int mavu_bench_noop_profile(PyObject *obj, void *frame, int what, PyObject *arg) {
    (void)obj; (void)frame; (void)what; (void)arg;
    return 0;
}
"""


def noop_library() -> str:
    """Compiles the no-op profile function with cc once per source text and
    returns the shared library's path."""
    digest = hashlib.sha1(_NOOP_C.encode()).hexdigest()[:12]
    folder = os.path.join(tempfile.gettempdir(), "mavu-bench-noop")
    os.makedirs(folder, exist_ok=True)
    lib = os.path.join(folder, "noop-%s.so" % digest)
    if not os.path.exists(lib):
        src = os.path.join(folder, "noop-%s.c" % digest)
        with open(src, "w") as f:
            f.write(_NOOP_C)
        tmp = lib + ".%d.tmp" % os.getpid()
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", tmp, src], check=True)
        os.replace(tmp, lib)
    return lib


class NoopC:
    name = "noop_c"

    def __init__(self, config=None):
        self.lib = ctypes.CDLL(noop_library())
        self.fn = ctypes.cast(self.lib.mavu_bench_noop_profile, ctypes.c_void_p)
        # pythonapi keeps the interpreter lock during the call, as
        # PyEval_SetProfile requires.
        self.set_profile = ctypes.pythonapi.PyEval_SetProfile
        self.set_profile.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.set_profile.restype = None

    def start(self):
        self.set_profile(self.fn, None)

    def stop(self):
        self.set_profile(None, None)

    def finish(self, workdir):
        return {"events_seen": None}


class NoProfiler:
    name = "none"

    def __init__(self, config=None):
        pass

    def start(self):
        pass

    def stop(self):
        pass

    def finish(self, workdir):
        return {"events_seen": 0}


class CProfile:
    name = "cprofile"

    def __init__(self, config=None):
        import cProfile

        self.prof = cProfile.Profile()

    def start(self):
        self.prof.enable()

    def stop(self):
        self.prof.disable()

    def finish(self, workdir):
        # Every entry counts its calls (Python and built-in functions); each
        # call is a call and a return event.
        calls = sum(entry.callcount for entry in self.prof.getstats())
        return {"events_seen": 2 * calls}


class VizTracerTool:
    def __init__(self, with_args: bool, config=None):
        from viztracer import VizTracer

        self.name = "viztracer_args" if with_args else "viztracer"
        options = {"log_func_args": True, "log_func_retval": True} if with_args else {}
        # A buffer that holds every event of the largest workload, so that
        # nothing is dropped and no tool does less work than the others.
        self.tracer = VizTracer(verbose=0, tracer_entries=5_000_000, **options)

    def start(self):
        self.tracer.start()

    def stop(self):
        self.tracer.stop()

    def finish(self, workdir):
        t0 = time.process_time()
        entries = self.tracer.parse()
        t1 = time.process_time()
        out = os.path.join(workdir, "viztracer.json")
        w1 = time.perf_counter()
        self.tracer.save(out, verbose=0)
        t2 = time.perf_counter()
        size = os.path.getsize(out)
        # An entry is one complete function execution: a call and a return.
        return {"events_seen": 2 * entries, "build_s": t1 - t0, "save_s": t2 - w1, "trace_bytes": size}


class PythonTracer:
    """What a user could write instead: a `sys.setprofile` function that
    records, for each call and return of user code, the same fields as mavu
    (path, co_name, qualname, event, frame id, repr of the argument, repr of
    the locals, thread, timestamp, call site) into a list of tuples."""

    name = "python_tracer"

    def __init__(self, config=None):
        self.records = []
        self.raw_events = 0

    def start(self):
        records = self.records
        append = records.append
        keep: Dict[str, bool] = {}
        ids: Dict[int, str] = {}
        stack = []
        counter = itertools.count()
        cwd = os.getcwd().rstrip("/") + "/"
        current_thread = threading.current_thread
        now = time.time
        has_qualname = sys.version_info >= (3, 11)

        def profile(frame, event, arg):
            if event != "call" and event != "return":
                return
            code = frame.f_code
            filename = code.co_filename
            wanted = keep.get(filename)
            if wanted is None:
                wanted = keep[filename] = is_user_file(filename)
            if not wanted:
                return
            if event == "call":
                frame_id = "frm_%d" % next(counter)
                ids[id(frame)] = frame_id
                caller = stack[-1] if stack else None
                stack.append((frame, frame_id))
            else:
                frame_id = ids.get(id(frame))
                if stack and stack[-1][0] is frame:
                    stack.pop()
                caller = stack[-1] if stack else None
            path = filename[len(cwd):] if filename.startswith(cwd) else filename
            module = frame.f_globals.get("__name__")
            qualname = "%s.%s" % (module, code.co_qualname if has_qualname else code.co_name)
            locals_ = frame.f_locals
            if "__builtins__" in locals_:
                locals_ = {k: v for k, v in locals_.items() if k != "__builtins__"}
            thread = current_thread()
            append((
                "%s:%d" % (path, frame.f_lineno), code.co_name, qualname, event, frame_id,
                safe_repr(arg), safe_repr(locals_), thread.name, thread.native_id, now(), "frame",
                (caller[1], caller[0].f_lineno) if caller is not None else None,
            ))

        sys.setprofile(profile)

    def stop(self):
        sys.setprofile(None)

    def finish(self, workdir):
        import msgpack

        t0 = time.process_time()
        doc = msgpack.packb(self.records)
        t1 = time.process_time()
        return {"events_seen": len(self.records), "records": len(self.records), "build_s": t1 - t0,
                "trace_bytes": len(doc)}


class EventCounter:
    """The independent count that every mavu trace is checked against: call
    and return events of the frames that mavu's filter keeps."""

    name = "counter"

    def __init__(self, config=None):
        self.count = 0

    def start(self):
        keep: Dict[str, bool] = {}

        def profile(frame, event, arg):
            if event == "call" or event == "return":
                filename = frame.f_code.co_filename
                wanted = keep.get(filename)
                if wanted is None:
                    wanted = keep[filename] = is_user_file(filename)
                if wanted:
                    self.count += 1

        sys.setprofile(profile)

    def stop(self):
        sys.setprofile(None)

    def finish(self, workdir):
        return {"events_seen": self.count, "records": self.count}


def constant_serializer(value):
    return b"\xc0"


class Mavu:
    """mavu's native core with the package's profiler object. `mode` is
    "full", "lightweight" (lightweight_repr) or "const" (the serializer
    replaced by a constant: the native core alone)."""

    def __init__(self, mode: str, config: Optional[Dict[str, Any]] = None):
        self.name = {"full": "mavu_full", "lightweight": "mavu_light", "const": "mavu_const"}[mode]
        self.serializer = ensure_serializer()
        from mavu import _mavu
        from mavu.profiler import Profiler

        self._mavu = _mavu
        cfg = dict(config or {})
        if mode == "lightweight":
            cfg["lightweight_repr"] = True
        if mode == "const":
            sys.modules["mavu.serialize"].dump_msgpack = constant_serializer
        self.db_path = os.path.join(tempfile.mkdtemp(prefix="mavu-bench-db-"), "db.sqlite3")
        self.profiler = Profiler(config=cfg, db_path=self.db_path)

    def start(self):
        self._mavu.register_profiler(self.profiler)

    def stop(self):
        self._mavu.register_noop_profiler()
        # register_noop_profiler leaves a C profile function installed, and
        # every later call still pays the floor cost; a measurement that
        # follows in the same process needs no profile function at all.
        sys.setprofile(None)

    def finish(self, workdir):
        import msgpack
        from mavu import db

        native = self.profiler.native_profiler
        # Building is CPU work; saving also waits for the disk (wall clock).
        t0 = time.process_time()
        doc = native.build_trace()
        t1 = time.process_time()
        w1 = time.perf_counter()
        db.save_trace_in_sqlite(self.db_path, self.profiler.trace_id, timeout=60, msgpack=doc)
        t2 = time.perf_counter()
        shutil.rmtree(os.path.dirname(self.db_path), ignore_errors=True)
        document = msgpack.unpackb(doc, raw=False, strict_map_key=False)
        records = list(document["frames_of_interest"])
        for per_thread in document["frames"].values():
            records.extend(per_thread)
        # Plugin records (requests, queries...) come beside the frame records;
        # only frame records are one per recorded event. The core writes
        # frame records itself, always as 12-entry maps; plugin records are
        # whatever the serializer made of them (nil with the constant one).
        frames = [r for r in records if isinstance(r, dict) and r.get("type") == "frame"]
        malformed = sum(1 for r in frames if len(r) != 12)
        return {
            "events_seen": len(frames),
            "records": len(frames),
            "plugin_records": len(records) - len(frames),
            "malformed": malformed,
            "build_s": t1 - t0,
            "save_s": t2 - w1,
            "trace_bytes": len(doc),
            "serializer": self.serializer,
        }


def make_tool(name: str, config: Optional[Dict[str, Any]] = None):
    factories: Dict[str, Callable[[], Any]] = {
        "none": lambda: NoProfiler(),
        "cprofile": lambda: CProfile(),
        "viztracer": lambda: VizTracerTool(False),
        "viztracer_args": lambda: VizTracerTool(True),
        "python_tracer": lambda: PythonTracer(),
        "noop_c": lambda: NoopC(),
        "mavu_light": lambda: Mavu("lightweight", config),
        "mavu_full": lambda: Mavu("full", config),
        "mavu_const": lambda: Mavu("const", config),
        "counter": lambda: EventCounter(),
    }
    return factories[name]()


TOOLS = ("none", "cprofile", "viztracer", "viztracer_args", "python_tracer", "noop_c",
         "mavu_light", "mavu_full", "mavu_const")
