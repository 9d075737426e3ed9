"""The ``mavu`` command (also ``python -m mavu``).

The arguments are read by the one argument tree of :mod:`mavu.cli.arguments`;
``mavu traces ...`` and ``mavu serve`` run in :mod:`mavu.cli.commands`.
``mavu run script.py [args...]``, ``mavu run folder_or_zip [args...]`` and
``mavu run -m module [args...]`` run a program exactly as ``python`` would
(:mod:`mavu.runner`) while recording it, store the trace and report it on
stderr.

The runner stays in the frame of ``main`` below while the program runs and
is recorded; the native frame filter never records the package's own files.
"""

from __future__ import annotations

import argparse
import logging
import os
import shlex
import sys
from typing import Any, Dict, List, Optional, Sequence, Tuple

from mavu.cli.arguments import PROG, CommandError, build_parser, parse, report_error
from mavu.config import ConfigError, load_config, nest, parse_assignment
from mavu.db import StorageError
from mavu.profiler import current_trace_id, join_recording, leave_recording
from mavu.runner import InterruptedExit, Program, ProgramNotFound, exit_status, report_exception, wait_for_threads
from mavu.utils import check_db_path, display_path, kept_folder, prune_note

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


def _prepare(options: argparse.Namespace) -> Tuple[Dict[str, Any], Program, bool]:
    """Check everything a user can get wrong before the program starts:
    every setting, the database and the program's path. Returns the
    settings, the program, and whether the database was chosen on the
    command line."""
    try:
        overrides = _settings_from_options(options)
        config = load_config(
            overrides=overrides,
            origin="command line",
            include=options.include,
            ignore=options.ignore,
        )
    except ConfigError as error:
        raise CommandError(str(error)) from None
    problem = check_db_path(config["db_path"])
    if problem is not None:
        raise CommandError(problem)
    if options.module is not None:
        program = Program(options.module, options.program_args, module=True)
    else:
        program = Program(options.script, options.program_args)
    try:
        program.check()
    except ProgramNotFound as error:
        raise CommandError(str(error)) from None
    return config, program, "db_path" in overrides


class _SaveWarnings(logging.Filter):
    """Holds back the storage's warnings on the logger "mavu" while the
    recording is saved: a failed save is reported on one line that names
    the command that stores its document."""

    def filter(self, record: logging.LogRecord) -> bool:
        return record.levelno < logging.WARNING


def _save(participation: Any, command_line: List[str]) -> Any:
    """End the recording and store it. The native core writes ``sys.argv``
    into each document it builds; the last one, built here, says what was
    run as it was typed (``-m pkg.mod`` rather than the module's file, which
    runpy puts in ``sys.argv[0]``, or whatever the program made of it)."""
    program_argv = sys.argv
    sys.argv = list(command_line)
    logger = logging.getLogger("mavu")
    quiet = _SaveWarnings()
    logger.addFilter(quiet)
    try:
        return leave_recording(participation, end_recording=True)
    finally:
        logger.removeFilter(quiet)
        sys.argv = program_argv


def _unsaved_line(trace_id: Optional[str], failure: BaseException, db_path: str, chosen_db: bool) -> str:
    """What to say when the trace could not be stored: why, where its
    document is kept, and the command that stores it."""
    line = "{}: trace {} could not be saved: {}".format(PROG, trace_id or "", failure)
    kept = getattr(failure, "kept_path", None)
    if kept:
        command = [PROG, "traces", "import"]
        if chosen_db:
            command += ["--db", display_path(db_path)]
        folder = os.path.dirname(os.path.abspath(kept))
        if os.path.normcase(folder) != os.path.normcase(kept_folder(db_path)):
            command.append(display_path(folder))
        line += "; to store it: " + " ".join(shlex.quote(part) for part in command)
    return line


def run_command(options: argparse.Namespace) -> Any:
    """``mavu run``: returns the exit status."""
    config, program, chosen_db = _prepare(options)
    program.enter()
    interrupted_exit = InterruptedExit()
    try:
        participation = join_recording(lambda: config, "run")
    except ConfigError as error:
        raise CommandError(str(error)) from None
    trace_id = current_trace_id()

    error: Optional[BaseException] = None
    try:
        program.run()
    except BaseException as caught:
        error = caught
    reason = program.not_found(error)
    if reason is not None:
        leave_recording(participation, end_recording=True, save=False)
        raise CommandError(reason)
    status: Any = 0
    interrupted = False
    if isinstance(error, SystemExit):
        status = exit_status(error.code)
    elif error is not None:
        report_exception(error)
        status = 1
        interrupted = isinstance(error, KeyboardInterrupt)
    program.ended(error)
    error = None  # the program's frames go, as they do in the interpreter
    try:
        wait_for_threads()
    except KeyboardInterrupt:
        interrupted = True

    saved = None
    try:
        saved = _save(participation, program.command_line)
    except Exception as failure:
        # The program ran: its exit status stands, and the document is kept
        # in a file when it can be.
        _flush_std_streams()
        sys.stderr.write(_unsaved_line(trace_id, failure, config["db_path"], chosen_db) + "\n")
    if saved is not None:
        line = _saved_line(saved) + prune_note(config, saved.db_path, saved.trace_id)
        _flush_std_streams()
        sys.stderr.write(line + "\n")
        if options.stats:
            _print_stats(saved)
    if interrupted:
        interrupted_exit.request()
        return 130
    return status


def _saved_line(saved: Any) -> str:
    """What was stored: the trace, where, and what it holds, counted as
    every reader of the trace counts it."""
    # Imported once the recording has ended: the program never paid for the
    # reading side.
    from mavu.catalog import count_stored_trace
    from mavu.documents import trace_contents
    from mavu.render import format_duration, plural, threads_text

    try:
        # Document by document: a long run's trace read back at once would
        # take more memory than its whole recording did.
        contents = count_stored_trace(saved.db_path, saved.trace_id)
    except StorageError:
        contents = trace_contents([saved.document])  # what this save stored, at least
    return "{}: trace {} saved to {}: {} in {}, {}, {}".format(
        PROG,
        saved.trace_id,
        display_path(saved.db_path),
        plural(contents.calls, "call"),
        threads_text(contents.thread_count, contents.task_count),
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
