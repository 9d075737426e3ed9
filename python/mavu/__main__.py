"""The ``mavu`` command (also ``python -m mavu``).

The arguments are read by the one argument tree of :mod:`mavu.cli.arguments`;
``mavu traces ...`` and ``mavu serve`` run in :mod:`mavu.cli.commands`.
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
import runpy
import signal
import sys
from typing import Any, Callable, Dict, Optional, Sequence, Tuple

from mavu.cli.arguments import PROG, CommandError, build_parser, parse, report_error
from mavu.config import ConfigError, load_config, nest, parse_assignment
from mavu.db import StorageError
from mavu.profiler import join_recording, leave_recording
from mavu.utils import check_db_path, display_path, is_lookup_error, prune_note, trim_traceback, wait_for_threads

__all__ = ["main", "run_command"]


def _settings_from_options(options: argparse.Namespace) -> Dict[str, Any]:
    overrides = nest([parse_assignment(text) for text in options.config])
    for key in ("db_path", "threading", "lightweight_repr"):
        value = getattr(options, key)
        if value is not None:
            overrides[key] = value
    return overrides


def _flush_std_streams() -> None:
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass


def _report_exception(error: BaseException) -> None:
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


def _prepare(options: argparse.Namespace) -> Tuple[Dict[str, Any], Callable[[], Any], str]:
    """Check everything a user can get wrong before the program starts:
    settings, the target and the database. Returns the settings, the
    function that runs the program, and a description of the target."""
    script, module, program_args = options.script, options.module, options.program_args
    try:
        config = load_config(
            overrides=_settings_from_options(options),
            origin="command line",
            include=options.include,
            ignore=options.ignore,
        )
    except ConfigError as error:
        raise CommandError(str(error)) from error
    problem = check_db_path(config["db_path"])
    if problem is not None:
        raise CommandError(problem)

    safe_path = getattr(sys.flags, "safe_path", False)
    if script is not None:
        if not os.path.exists(script):
            raise CommandError("can't open file {!r}: no such file or directory".format(script))
        if os.path.isfile(script) and not os.access(script, os.R_OK):
            raise CommandError("can't open file {!r}: not readable".format(script))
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
    import zipfile  # only a script given by path needs it


    try:
        return zipfile.is_zipfile(path)
    except OSError:
        return False


def run_command(options: argparse.Namespace) -> Any:
    """``mavu run``: returns the exit status, or what ``sys.exit()`` of the
    program was given."""
    config, run, _ = _prepare(options)
    try:
        participation = join_recording(lambda: config, "run")
    except ConfigError as error:
        raise CommandError(str(error)) from error

    status: Any = 0
    interrupted = False
    try:
        run()
    except SystemExit as exit_request:
        status = exit_request.code
    except KeyboardInterrupt as error:
        _report_exception(error)
        interrupted = True
    except BaseException as error:
        if is_lookup_error(error):
            leave_recording(participation, end_recording=True, save=False)
            raise CommandError(str(error)) from None
        _report_exception(error)
        status = 1
    try:
        wait_for_threads()
    except KeyboardInterrupt:
        interrupted = True

    try:
        saved = leave_recording(participation, end_recording=True)
    except (StorageError, OSError) as error:
        _flush_std_streams()
        return report_error("could not save the trace: {}".format(error))
    if saved is not None:
        line = _saved_line(saved) + prune_note(config, saved.db_path, saved.trace_id)
        _flush_std_streams()
        sys.stderr.write(line + "\n")
        if options.stats:
            _print_stats(saved)
    if interrupted:
        return _die_by_sigint()
    return status


def _saved_line(saved: Any) -> str:
    """What was stored: the trace, where, and what it holds, counted as
    every reader of the trace counts it."""
    # Imported once the recording has ended: the program never paid for the
    # reading side.
    from mavu.db import load_trace
    from mavu.documents import trace_contents
    from mavu.render import format_duration, plural

    try:
        documents = load_trace(saved.db_path, saved.trace_id)
    except StorageError:
        documents = [saved.document]  # what this save stored, at least
    contents = trace_contents(documents)
    return "{}: trace {} saved to {}: {} in {}, {}, {}".format(
        PROG,
        saved.trace_id,
        display_path(saved.db_path),
        plural(contents.calls, "call"),
        plural(contents.thread_count, "thread"),
        plural(contents.plugin_events, "plugin event"),
        format_duration(contents.duration),
    )


#: How many functions ``mavu run --stats`` lists.
STATS_ROWS = 10


def _print_stats(saved: Any) -> None:
    """The functions that took the most time in the trace just saved."""
    from mavu.aggregates import aggregate
    from mavu.calls import ModelCalls
    from mavu.catalog import load_model
    from mavu.reports import table_text
    from mavu.terminal import SafeWriter, Style, use_colour

    try:
        model = load_model(saved.db_path, saved.trace_id)
    except StorageError as error:
        sys.stderr.write("{}: cannot read the trace back for --stats: {}\n".format(PROG, error))
        return
    profile = aggregate(ModelCalls(model))
    out = SafeWriter(sys.stderr)
    lines = table_text(profile, profile.table("self")[:STATS_ROWS], Style(use_colour("auto", out)))
    out.write("\n".join(lines) + "\n")
    if len(profile.functions) > STATS_ROWS:
        out.write("(all of them: mavu traces stats {})\n".format(saved.trace_id))
    out.flush()


def main(argv: Optional[Sequence[str]] = None) -> Any:
    """Entry point of the ``mavu`` command; returns the exit status."""
    args = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    if not args:
        sys.stderr.write(parser.format_help())
        return 2
    try:
        options = parse(args, parser)
    except CommandError as error:
        return report_error(str(error))
    except SystemExit as exit_request:  # after --help or --version
        return exit_request.code if isinstance(exit_request.code, int) else 0
    if options.command == "run":
        try:
            return run_command(options)
        except CommandError as error:
            return report_error(str(error))
    # The commands that read traces import the reading side (documents, the
    # model, exports, the viewer): a program recorded by `mavu run` never
    # pays for it.
    from mavu.cli.commands import dispatch

    return dispatch(options)


if __name__ == "__main__":
    sys.exit(main())
