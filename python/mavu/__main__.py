"""The ``mavu`` command (also ``python -m mavu``).

``mavu run script.py [args...]`` and ``mavu run -m module [args...]`` run a
program as ``python`` would (same ``sys.argv``, ``__main__``, ``sys.path[0]``
and exit code) while recording it, store the trace and report it on stderr.

The runner stays in the frame of ``main`` below while the program runs and
is recorded; it must live in a file that the native frame filter never
records (this one, and helpers in ``mavu/utils.py``).
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import time
from typing import Any, Callable, Dict, List, NoReturn, Optional, Sequence, Tuple

__all__ = ["main"]

PROG = "mavu"

_VALUE_OPTIONS = ("--db", "--config", "--include", "--ignore")

_MAIN_HELP = """\
usage: mavu [--version] [--help] <command> ...

Record Python programs: every call, argument, return value and local.

commands:
  run        run a script or module and record it (mavu run --help)
  traces     list, show, export and delete stored traces (mavu traces --help)
  serve      browse traces in a local web viewer (mavu serve --help)

options:
  --version  print mavu's version and exit
  --help     print this help and exit
"""

_RUN_USAGE = "mavu run [options] script.py [args ...]\n       mavu run [options] -m module [args ...]"

_RUN_DESCRIPTION = """\
Run a Python program as `python` would and record it. The trace is stored
in the database (default: .mavu/db.sqlite3 in the project root) and its id
is printed on stderr. Options come before the program; everything after the
script or module name goes to the program. Settings not given here come
from [tool.mavu] in pyproject.toml or .mavu/config.toml."""


class UsageError(Exception):
    """A mistake on the command line or in the settings: reported on one
    line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError("{} (see 'mavu run --help')".format(message))


def _run_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="mavu run",
        usage=_RUN_USAGE,
        description=_RUN_DESCRIPTION,
        allow_abbrev=False,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--db", metavar="PATH", dest="db_path", help="database to store the trace in")
    parser.add_argument(
        "--config",
        metavar="KEY=VALUE",
        action="append",
        default=[],
        help="override a setting, e.g. sqlite_busy_timeout=5 or "
        "filters.include_frames='[\"mylib/\"]'; VALUE is a TOML value, or else "
        "a plain string (repeatable)",
    )
    parser.add_argument(
        "--include",
        metavar="TEXT",
        action="append",
        default=[],
        help="also record files whose path contains TEXT, library code included (repeatable)",
    )
    parser.add_argument(
        "--ignore",
        metavar="TEXT",
        action="append",
        default=[],
        help="do not record files whose path contains TEXT (repeatable)",
    )
    parser.add_argument(
        "--lightweight",
        dest="lightweight_repr",
        action="store_const",
        const=True,
        help="store values in a short form that never calls their __repr__",
    )
    parser.add_argument("--no-lightweight", dest="lightweight_repr", action="store_const", const=False)
    parser.add_argument(
        "--threading",
        dest="threading",
        action="store_const",
        const=True,
        help="record threads the program starts (the default)",
    )
    parser.add_argument(
        "--no-threading",
        dest="threading",
        action="store_const",
        const=False,
        help="record the main thread only",
    )
    return parser


def _split_run_arguments(args: Sequence[str]) -> Tuple[List[str], Optional[str], Optional[str], List[str]]:
    """Split ``mavu run``'s arguments into its own options, the script or
    module, and the program's arguments (everything after the target, even
    when it looks like an option of mavu)."""
    index = 0
    while index < len(args):
        arg = args[index]
        if arg == "--":
            if index + 1 >= len(args):
                raise UsageError("a script or -m module is needed after '--'")
            return list(args[:index]), args[index + 1], None, list(args[index + 2 :])
        if arg == "-m":
            if index + 1 >= len(args):
                raise UsageError("argument -m: expected a module name")
            return list(args[:index]), None, args[index + 1], list(args[index + 2 :])
        if arg.startswith("-m") and not arg.startswith("--"):
            return list(args[:index]), None, arg[2:], list(args[index + 1 :])
        if arg in _VALUE_OPTIONS:
            index += 2
            continue
        if arg.startswith("-") and arg != "-":
            index += 1  # a flag, --opt=value, or a mistake argparse will name
            continue
        return list(args[:index]), arg, None, list(args[index + 1 :])
    return list(args), None, None, []


def _settings_from_options(options: argparse.Namespace) -> Dict[str, Any]:
    from mavu.config import nest, parse_assignment

    overrides = nest([parse_assignment(text) for text in options.config])
    for key in ("db_path", "threading", "lightweight_repr"):
        value = getattr(options, key)
        if value is not None:
            overrides[key] = value
    return overrides


def _error(message: str) -> int:
    sys.stderr.write("{}: error: {}\n".format(PROG, message))
    return 2


def _flush_std_streams() -> None:
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass


def _report_exception(error: BaseException) -> None:
    from mavu.utils import trim_traceback

    tb = trim_traceback(error.__traceback__)
    error.__traceback__ = tb
    sys.excepthook(type(error), error, tb)


def _die_by_sigint() -> int:
    # Like the interpreter after an uncaught KeyboardInterrupt: let the shell
    # see that the program was interrupted.
    if hasattr(signal, "SIGINT") and hasattr(os, "kill"):
        _flush_std_streams()
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
    return 130


def _prepare(args: Sequence[str]) -> Tuple[Dict[str, Any], Callable[[], Any], str]:
    """Check everything a user can get wrong before the program starts:
    options, settings, the target and the database. Returns the settings,
    the function that runs the program, and a description of the target."""
    import runpy

    from mavu.config import ConfigError, load_config
    from mavu.utils import check_db_path

    own, script, module, program_args = _split_run_arguments(args)
    options = _run_parser().parse_args(own)
    if script is None and module is None:
        raise UsageError("missing the script to run, or -m module (see 'mavu run --help')")
    if module is not None and not module:
        raise UsageError("argument -m: expected a module name")
    try:
        config = load_config(
            overrides=_settings_from_options(options),
            origin="command line",
            include=options.include,
            ignore=options.ignore,
        )
    except ConfigError as error:
        raise UsageError(str(error)) from error
    problem = check_db_path(config["db_path"])
    if problem is not None:
        raise UsageError(problem)

    safe_path = getattr(sys.flags, "safe_path", False)
    if script is not None:
        if not os.path.exists(script):
            raise UsageError("can't open file {!r}: no such file or directory".format(script))
        if os.path.isfile(script) and not os.access(script, os.R_OK):
            raise UsageError("can't open file {!r}: not readable".format(script))
        sys.argv[:] = [script] + program_args
        if not safe_path:
            if os.path.isfile(script) and not _is_zip(script):
                sys.path[0] = os.path.dirname(os.path.realpath(script))
            else:
                # runpy puts a folder or zip archive first on sys.path itself
                del sys.path[0]

        def run() -> Any:
            return runpy.run_path(script, run_name="__main__")

        return config, run, script

    assert module is not None
    sys.argv[:] = ["-m"] + program_args  # runpy sets argv[0] to the module's file
    if not safe_path:
        sys.path[0] = os.getcwd()

    def run_module() -> Any:
        return runpy.run_module(module, run_name="__main__", alter_sys=True)

    return config, run_module, "-m " + module


def _is_zip(path: str) -> bool:
    import zipfile

    try:
        return zipfile.is_zipfile(path)
    except OSError:
        return False


def run_command(args: Sequence[str]) -> Any:
    """``mavu run``: returns the exit status, or what ``sys.exit()`` of the
    program was given."""
    from mavu.config import ConfigError
    from mavu.db import StorageError
    from mavu.profiler import _join, _leave
    from mavu.utils import display_path, is_lookup_error, prune_note, summarize_trace, wait_for_threads

    if any(arg in ("-h", "--help") for arg in _split_run_arguments(args)[0]):
        _run_parser().print_help()
        return 0
    config, run, _ = _prepare(args)
    try:
        participation = _join(lambda: config, "run")
    except ConfigError as error:
        raise UsageError(str(error)) from error

    status: Any = 0
    interrupted = False
    started = time.perf_counter()
    try:
        run()
    except SystemExit as exit_request:
        status = exit_request.code
    except KeyboardInterrupt as error:
        _report_exception(error)
        interrupted = True
    except BaseException as error:
        if is_lookup_error(error):
            _leave(participation, end_recording=True, save=False)
            raise UsageError(str(error)) from None
        _report_exception(error)
        status = 1
    try:
        wait_for_threads()
    except KeyboardInterrupt:
        interrupted = True
    duration = time.perf_counter() - started

    try:
        saved = _leave(participation, end_recording=True)
    except (StorageError, OSError) as error:
        _flush_std_streams()
        return _error("could not save the trace: {}".format(error))
    if saved is not None:
        if saved.counts is not None:
            frames, threads, plugin_records = saved.counts.calls, saved.counts.threads, saved.counts.plugin_records
        else:
            summary = summarize_trace(saved.document or b"")
            frames, threads, plugin_records = summary.frames, summary.threads, summary.plugin_records
        pruned = prune_note(config, saved.db_path, saved.trace_id)
        _flush_std_streams()
        sys.stderr.write(
            "{}: trace {} saved to {}: {} frame{} in {} thread{}, {} plugin record{}, {:.3f} s{}\n".format(
                PROG,
                saved.trace_id,
                display_path(saved.db_path),
                frames,
                "" if frames == 1 else "s",
                threads,
                "" if threads == 1 else "s",
                plugin_records,
                "" if plugin_records == 1 else "s",
                duration,
                pruned,
            )
        )
    if interrupted:
        return _die_by_sigint()
    return status


def main(argv: Optional[Sequence[str]] = None) -> Any:
    """Entry point of the ``mavu`` command; returns the exit status."""
    args = list(sys.argv[1:] if argv is None else argv)
    try:
        if not args or args[0] in ("-h", "--help"):
            if not args:
                sys.stderr.write(_MAIN_HELP)
                return 2
            sys.stdout.write(_MAIN_HELP)
            return 0
        if args[0] in ("--version", "-V"):
            from mavu.version import __version__

            sys.stdout.write("{} {}\n".format(PROG, __version__))
            return 0
        if args[0] == "run":
            return run_command(args[1:])
        if args[0] in ("traces", "serve"):
            from mavu.traces import main as viewer_main  # builds on traces.add_subcommands, web.server.add_subcommand

            return viewer_main(args)
        if args[0].startswith("-"):
            raise UsageError("unknown option {!r} (see 'mavu --help')".format(args[0]))
        raise UsageError("unknown command {!r} (see 'mavu --help')".format(args[0]))
    except UsageError as error:
        return _error(str(error))


if __name__ == "__main__":
    sys.exit(main())
