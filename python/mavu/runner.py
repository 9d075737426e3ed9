"""Starting a program, and ending it, the way ``python`` does, for
``mavu run``.

``python script.py``, ``python folder_or_zip`` and ``python -m module`` each
prepare the interpreter in their own way, and a program can tell:
``sys.argv``, ``sys.path[0]``, the ``__main__`` module and its ``__file__``,
``__spec__``, ``__loader__`` and ``__cached__``, the file names in tracebacks
and warnings, what is left of ``__main__`` when the program has ended, and
how its end becomes an exit status. :class:`Program` repeats what the
interpreter does, version by version (3.8 to 3.13):

* A script runs in a new ``__main__`` module made like the interpreter's
  (``__builtins__`` is the module, ``__annotations__`` an empty dict),
  compiled under its name as given on 3.8 and, from 3.9, as given joined to
  the working directory (not normalised: ``./s.py`` is ``/cwd/./s.py``).
  ``sys.path[0]`` is its folder with links resolved. ``__file__`` and
  ``__cached__`` are taken out of ``__main__`` once it ends, unless it ended
  with ``SystemExit``. A compiled ``.pyc`` file runs too.
* A folder or zip archive goes first on ``sys.path`` (as given on 3.8,
  joined to the working directory from 3.9) and its ``__main__`` module
  runs; ``-m module`` runs the module, or a package's ``__main__``. Both run
  through ``runpy._run_module_as_main``: the very function the interpreter
  calls for them, so that specs, ``sys.argv[0]`` and the runpy frames that
  head their tracebacks are the interpreter's own.

The program's end is reported as the interpreter reports it: an exception
through ``sys.excepthook`` (with ``sys.last_*`` set), ``SystemExit``'s code
printed when it is not a number, ``KeyboardInterrupt`` as death by SIGINT
once the exit handlers have run.

This module's frames stay on the stack while the program runs. The native
frame filter never records the package's own files, and tracebacks are cut
so that they start where the interpreter's would.
"""

from __future__ import annotations

import atexit
import builtins
import importlib.machinery
import importlib.util
import marshal
import os
import pkgutil
import runpy
import signal
import sys
import threading
import types
from types import TracebackType
from typing import Any, List, Optional

__all__ = ["InterruptedExit", "Program", "ProgramNotFound", "exit_status", "report_exception", "wait_for_threads"]

# The interpreter calls this function for `-m module` and for a folder or zip
# archive; calling it is what makes those runs the interpreter's own.
_run_module_as_main = runpy._run_module_as_main

_PACKAGE_FOLDER = os.path.normcase(os.path.dirname(os.path.abspath(__file__)))


class ProgramNotFound(Exception):
    """The script, folder, zip archive or module to run is not there."""


class Program:
    """What ``mavu run`` was asked to run: ``target`` (a path, or a module
    name when ``module``) and the program's arguments."""

    def __init__(self, target: str, args: List[str], module: bool = False) -> None:
        self.target = target
        self.args = list(args)
        self.module = module
        # The name the interpreter gives a path: absolute from 3.9 on.
        self.filename = target if module or sys.version_info < (3, 9) else os.path.join(os.getcwd(), target)
        self.is_path_entry = False  # a folder or zip archive with __main__.py
        self._main: Optional[types.ModuleType] = None

    @property
    def command_line(self) -> List[str]:
        """The command as typed after ``python``: ``["prog.py", "a"]`` or
        ``["-m", "pkg.mod", "a"]``."""
        return (["-m", self.target] if self.module else [self.target]) + self.args

    def check(self) -> None:
        """Raise :class:`ProgramNotFound` for a path that cannot be run. A
        module is looked for when it runs, as the interpreter does (looking
        for it imports its parent packages)."""
        if self.module:
            if not self.target:
                raise ProgramNotFound("argument -m: expected a module name")
            return
        if not os.path.exists(self.target):
            raise ProgramNotFound("can't open file {!r}: no such file or directory".format(self.target))
        if os.path.isfile(self.target) and not os.access(self.target, os.R_OK):
            raise ProgramNotFound("can't open file {!r}: not readable".format(self.target))
        self.is_path_entry = pkgutil.get_importer(self.filename) is not None

    def enter(self) -> None:
        """Set ``sys.argv``, ``sys.path[0]`` and a new ``__main__`` module
        as the interpreter would have set them for the program."""
        # What the interpreter put first on sys.path for mavu itself (the
        # folder of the `mavu` script, or the working directory for `python
        # -m mavu`) is replaced by what it would have put there for the
        # program; in safe-path or isolated mode it put nothing.
        safe = bool(getattr(sys.flags, "safe_path", False) or sys.flags.isolated)
        first: Optional[str]
        if self.module:
            sys.argv[:] = ["-m"] + self.args  # runpy puts the module's file in argv[0]
            first = None if safe else os.getcwd()
        else:
            sys.argv[:] = [self.target] + self.args
            if self.is_path_entry:
                first = self.filename  # needed to run at all, even in safe mode
            else:
                first = None if safe else os.path.dirname(os.path.realpath(self.filename))
        if first is not None:
            if not safe and sys.path:
                sys.path[0] = first
            else:
                sys.path.insert(0, first)
        # The interpreter's __main__ (3.8 to 3.13) has these from the start.
        main = types.ModuleType("__main__")
        main.__loader__ = importlib.machinery.BuiltinImporter
        main.__dict__["__annotations__"] = {}
        main.__dict__["__builtins__"] = builtins
        sys.modules["__main__"] = self._main = main

    def run(self) -> None:
        """Run the program in the ``__main__`` module made by :meth:`enter`;
        it ends by returning or by raising what the program raised."""
        if self.module:
            _run_module_as_main(self.target)
            return
        if self.is_path_entry:
            _run_module_as_main("__main__", False)
            return
        assert self._main is not None
        namespace = self._main.__dict__
        namespace["__file__"] = self.filename
        namespace["__cached__"] = None
        with open(self.filename, "rb") as handle:
            data = handle.read()
        magic = importlib.util.MAGIC_NUMBER
        if self.filename.endswith(".pyc") or data[:2] == magic[:2]:
            namespace["__loader__"] = importlib.machinery.SourcelessFileLoader("__main__", self.filename)
            if data[:4] != magic:
                raise RuntimeError("Bad magic number in .pyc file")
            code = marshal.loads(data[16:])
            if not isinstance(code, types.CodeType):
                raise RuntimeError("Bad code object in .pyc file")
        else:
            namespace["__loader__"] = importlib.machinery.SourceFileLoader("__main__", self.filename)
            # dont_inherit: this module's own __future__ imports are not the
            # program's.
            code = compile(data, self.filename, "exec", dont_inherit=True)
        exec(code, namespace)

    def ended(self, error: Optional[BaseException]) -> None:
        """After the program's end (``error`` is what it raised, if
        anything): a script's ``__main__`` loses ``__file__`` and
        ``__cached__``, unless ``SystemExit`` ended it."""
        if self.module or self.is_path_entry or self._main is None or isinstance(error, SystemExit):
            return
        for name in ("__file__", "__cached__"):
            self._main.__dict__.pop(name, None)

    def not_found(self, error: Optional[BaseException]) -> Optional[str]:
        """Why the program could not be found, when ``error`` says that it
        was not (runpy then ends with a ``SystemExit`` of its own, naming the
        interpreter, before the module ran; its parent packages may have been
        imported); else ``None``."""
        if not isinstance(error, SystemExit):
            return None
        tb = error.__traceback__
        if tb is None:
            return None
        while tb.tb_next is not None:
            tb = tb.tb_next
        if tb.tb_frame.f_code is not _run_module_as_main.__code__:
            return None
        message = str(error.code)
        prefix = "{}: ".format(sys.executable)
        return message[len(prefix) :] if message.startswith(prefix) else message


def _is_package_frame(tb: TracebackType) -> bool:
    filename = tb.tb_frame.f_code.co_filename
    return not filename.startswith("<") and os.path.normcase(os.path.dirname(os.path.abspath(filename))) == _PACKAGE_FOLDER


def report_exception(error: BaseException) -> None:
    """Report an exception that ended the program as the interpreter does:
    ``sys.last_*`` set, then ``sys.excepthook``, with a traceback that starts
    below mavu's own frames."""
    tb = _below_package(error.__traceback__)
    error.__traceback__ = tb
    sys.last_type, sys.last_value, sys.last_traceback = type(error), error, tb
    if sys.version_info >= (3, 12):
        sys.last_exc = error
    hook = getattr(sys, "excepthook", None)
    if hook is None:
        sys.stderr.write("sys.excepthook is missing\n")
        sys.__excepthook__(type(error), error, tb)
        return
    try:
        hook(type(error), error, tb)
    except Exception as hook_error:
        # The interpreter's words when the program's own hook fails.
        sys.stderr.write("Error in sys.excepthook:\n")
        hook_error.__traceback__ = _below_package(hook_error.__traceback__)
        sys.__excepthook__(type(hook_error), hook_error, hook_error.__traceback__)
        sys.stderr.write("\nOriginal exception was:\n")
        sys.__excepthook__(type(error), error, tb)


def _below_package(tb: Optional[TracebackType]) -> Optional[TracebackType]:
    while tb is not None and _is_package_frame(tb):
        tb = tb.tb_next
    return tb


def exit_status(code: Any) -> Any:
    """The exit status of ``SystemExit(code)``, as the interpreter makes it:
    ``None`` is 0, a whole number is itself, anything else is printed on
    stderr and is 1."""
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    stream = sys.stderr
    try:
        if stream is not None:
            stream.write(str(code) + "\n")
        else:
            os.write(2, (str(code) + "\n").encode("utf-8", "backslashreplace"))
    except Exception:
        pass
    return 1


def _flush_std_streams() -> None:
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass


class InterruptedExit:
    """Ends the process by SIGINT, as the interpreter does after an uncaught
    ``KeyboardInterrupt``, so that the shell sees that the program was
    interrupted; after the exit handlers registered later (the program's
    among them: they run last registered first). Made before the program
    runs; :meth:`request` once it was interrupted."""

    def __init__(self) -> None:
        self.requested = False
        atexit.register(self._at_exit)

    def request(self) -> None:
        self.requested = True

    def _at_exit(self) -> None:
        if self.requested and hasattr(signal, "SIGINT") and hasattr(os, "kill"):
            _flush_std_streams()
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGINT)


def wait_for_threads() -> None:
    """Wait, as the interpreter does at exit, for the program's non-daemon
    threads (after the ``threading`` exit hooks, which shut executors down),
    so that they are recorded to their end."""
    shutdown = getattr(threading, "_shutdown", None)
    if shutdown is not None:
        # The interpreter's own wait; it is a no-op when called again at exit.
        shutdown()
        return
    current = threading.current_thread()
    while True:
        pending = [t for t in threading.enumerate() if t is not current and not t.daemon and t.is_alive()]
        if not pending:
            return
        for thread in pending:
            thread.join()
