"""The ``mavu`` command's arguments: one argparse tree for ``run``,
``traces ...`` and ``serve``, and the readers of times and ages they take.

Every mistake is a :class:`CommandError`: one line ``mavu: error: ...`` and
exit status 2. ``mavu run`` reads this module before the program starts, so
it imports nothing beyond the standard library's argument parsing.
"""

from __future__ import annotations

import argparse
import datetime
import re
import sys
import time
from typing import Any, List, NoReturn, Optional, Sequence, Tuple

from mavu.version import __version__
from mavu.web import DEFAULT_PORT

__all__ = ["COMMANDS", "PROG", "CommandError", "build_parser", "parse", "parse_age", "parse_moment", "report_error", "split_run_arguments"]

PROG = "mavu"

COMMANDS = ("run", "traces", "serve")

_RUN_USAGE = (
    "mavu run [options] script.py [args ...]\n"
    "       mavu run [options] folder_or_zip [args ...]\n"
    "       mavu run [options] -m module [args ...]"
)

_RUN_DESCRIPTION = """\
Run a Python program exactly as `python` would (a script, a folder or zip
archive with __main__.py, or -m module) and record it. The trace is stored
in the database (default: .mavu/db.sqlite3 in the project root) and its id
is printed on stderr. Options come before the program; everything after the
script or module name goes to the program. Settings not given here come
from [tool.mavu] in pyproject.toml or .mavu/config.toml."""

# Options of ``mavu run`` that take a value: what follows them is not the
# program.
_RUN_VALUE_OPTIONS = ("--db", "--config", "--include", "--ignore")


class CommandError(Exception):
    """A mistake on the command line or in the settings, or something the
    user named that does not exist: reported on one line, exit status 2."""


def report_error(message: str) -> int:
    """Report ``message`` as mavu's error on stderr; returns the exit status
    of a mistake."""
    sys.stderr.write("{}: error: {}\n".format(PROG, message))
    return 2


class _Parser(argparse.ArgumentParser):
    # Subparsers are made of this class too, so every level reports alike.
    def error(self, message: str) -> NoReturn:
        raise CommandError("{} (see '{} --help')".format(message, self.prog))


def _whole_number(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("{!r} is not a whole number".format(text)) from None
    if value < 0:
        raise argparse.ArgumentTypeError("{!r} is negative".format(text))
    return value


def _add_db_option(parser: argparse.ArgumentParser, text: str) -> None:
    parser.add_argument("--db", metavar="PATH", dest="db_path", help=text)


_READ_DB_HELP = "trace database (default: the project's, .mavu/db.sqlite3 unless configured)"

# How the per-function table can be ordered (mavu.aggregates sorts).
_SORT_KEYS = ("self", "total", "calls", "mean", "max", "name")

_TRACE_REF_HELP = "trace id, a unique prefix of one, 'last' or 'last~N' (the Nth trace before the last)"

# Kept beside the comparison's own description (mavu.diff), which this module
# does not import: `mavu run` reads it before the program starts.
_DIFF_DESCRIPTION = """\
Compare two traces of the same program, test or request, call by call, in
the order things happened, thread by thread (main threads first). Prints the
first call where the runs part ways, with both sides' values and call paths,
then what else differs: calls on one side only, other arguments, other return
values or exceptions, functions called more or less often, and functions
slower or faster by a meaningful margin (half as much again or more, and by
at least 5% of the run and 1 ms).

Compared: which functions are called, in which order, under which call;
each call's arguments; its return value, or that it raised or did not
return. Not compared, as they differ between any two runs: times (shown,
never a difference), frame and thread ids, object ids and addresses (0x...
in texts, the ids of objects stored in the short form), datetime values
and trace ids inside values.

Exit status: 0 when the runs do not differ, 1 when they do, 2 on error."""


def build_parser() -> argparse.ArgumentParser:
    """The whole command line. Each leaf command's parser is its options'
    ``leaf`` default, so that a stray argument is reported with that
    command's help."""
    parser = _Parser(
        prog=PROG,
        description="Record Python programs: every call, argument, return value and local.",
        allow_abbrev=False,
    )
    parser.add_argument("-V", "--version", action="version", version="{} {}".format(PROG, __version__), help="print mavu's version and exit")
    commands = parser.add_subparsers(dest="command", metavar="<command>", title="commands")
    commands.required = True
    _add_run(commands)
    _add_traces(commands)
    _add_serve(commands)
    return parser


def _add_run(commands: Any) -> None:
    run = commands.add_parser(
        "run",
        help="run a script or module and record it (mavu run --help)",
        usage=_RUN_USAGE,
        description=_RUN_DESCRIPTION,
        allow_abbrev=False,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    _add_db_option(run, "database to store the trace in")
    run.add_argument(
        "--config",
        metavar="KEY=VALUE",
        action="append",
        default=[],
        help="override a setting, e.g. sqlite_busy_timeout=5 or "
        "filters.include_frames='[\"mylib/\"]'; VALUE is a TOML value, or else "
        "a plain string (repeatable)",
    )
    run.add_argument(
        "--include",
        metavar="TEXT",
        action="append",
        default=[],
        help="also record files whose path contains TEXT, library code included (repeatable)",
    )
    run.add_argument(
        "--ignore",
        metavar="TEXT",
        action="append",
        default=[],
        help="do not record files whose path contains TEXT (repeatable)",
    )
    run.add_argument(
        "--lightweight",
        dest="lightweight_repr",
        action="store_const",
        const=True,
        help="store values in a short form that never calls their __repr__",
    )
    run.add_argument("--no-lightweight", dest="lightweight_repr", action="store_const", const=False)
    run.add_argument("--threading", dest="threading", action="store_const", const=True, help="record threads the program starts (the default)")
    run.add_argument("--no-threading", dest="threading", action="store_const", const=False, help="record the main thread only")
    run.add_argument(
        "--stats",
        action="store_true",
        help="after the program ends, print the functions that took the most time (see 'mavu traces stats')",
    )
    run.set_defaults(leaf=run)


def _add_traces(commands: Any) -> None:
    traces = commands.add_parser(
        "traces",
        help="list, show, export and delete stored traces (mavu traces --help)",
        description="List, show, export and delete the traces in the database.",
    )
    inner = traces.add_subparsers(dest="traces_command", metavar="<command>")
    inner.required = True

    listing = inner.add_parser("list", help="list stored traces, newest first", description="List stored traces, newest first.")
    _add_db_option(listing, _READ_DB_HELP)
    listing.add_argument("--source", help="only traces recorded from this source (run, api, pytest, ...)")
    listing.add_argument("--since", metavar="TIME", help="only traces saved since TIME: an age (30m, 2h, 7d) or a date")
    listing.add_argument("--until", metavar="TIME", help="only traces saved until TIME")
    listing.add_argument("--outcome", metavar="OUTCOME", help="only tests with this outcome (passed, failed, error, skipped, xfailed, xpassed; several separated by commas)")
    listing.add_argument("--status", metavar="STATUS", help="only requests answered with this status: 404, 5xx or 400-499 (several separated by commas)")
    listing.add_argument("--path", metavar="PATH", help="only requests whose path starts with PATH (or matches it, with * and ?)")
    listing.add_argument("--method", metavar="METHOD", help="only requests of this HTTP method")
    listing.add_argument("--grep", metavar="TEXT", help="only traces whose id, request, test or command contains TEXT (any case)")
    listing.add_argument("-n", "--limit", type=_whole_number, default=50, help="at most this many traces (default 50, 0: all)")
    listing.add_argument("--offset", type=_whole_number, default=0, metavar="N", help="leave out the N newest traces that match (the next page)")
    listing.add_argument("--json", action="store_true", help="one JSON array, for scripts")

    show = inner.add_parser("show", help="print a trace's call tree", description="Print the call tree of a trace, thread by thread.")
    show.add_argument("trace", metavar="ID", help="trace id, a unique prefix of one, or 'last'")
    _add_db_option(show, _READ_DB_HELP)
    show.add_argument("--depth", type=_whole_number, default=12, help="fold calls nested deeper than this (default 12, 0: no limit)")
    show.add_argument("--limit", type=_whole_number, default=40, help="fold after this many calls under one call (default 40, 0: no limit)")
    show.add_argument("--all", action="store_true", help="fold nothing")
    show.add_argument("--thread", metavar="NAME", help="only this thread (name or native id)")
    show.add_argument("--width", type=_whole_number, default=60, help="characters per shown value (default 60)")
    show.add_argument("--locals", action="store_true", help="also print each call's locals when it returned")
    show.add_argument("--no-plugins", action="store_true", help="leave plugin events (tests, logs, queries) out")
    show.add_argument("--color", "--colour", choices=("auto", "always", "never"), default="auto", help="colour (default auto: on a terminal, unless NO_COLOR is set)")

    export = inner.add_parser(
        "export",
        help="write a trace for Perfetto, chrome://tracing, speedscope, or as JSON",
        description="Write a trace in a format other tools read: Chrome trace-event JSON (perfetto, chrome), speedscope's evented profiles (speedscope), OpenTelemetry spans as OTLP/JSON for Jaeger, Tempo and other OpenTelemetry backends (otlp), or the decoded trace document (json).",
    )
    export.add_argument("trace", metavar="ID", help="trace id, a unique prefix of one, or 'last'")
    _add_db_option(export, _READ_DB_HELP)
    export.add_argument("-f", "--format", choices=("perfetto", "chrome", "speedscope", "otlp", "json"), default="perfetto")
    export.add_argument("-o", "--output", metavar="FILE", help="write here instead of to standard output")
    export.add_argument("--width", type=_whole_number, default=1000, help="characters per value in event arguments (default 1000)")

    stats = inner.add_parser(
        "stats",
        help="where a trace's time went, per function",
        description="Per-function figures of a trace: calls, total time (a recursive call inside the same "
        "function adds to its calls, not to its total), self time (outside the recorded calls it made), "
        "mean and longest call. With --function: who called one function and what it called.",
    )
    stats.add_argument("trace", metavar="ID", help=_TRACE_REF_HELP)
    _add_db_option(stats, _READ_DB_HELP)
    stats.add_argument("--thread", metavar="NAME", help="only this thread (name or native id)")
    stats.add_argument("--function", metavar="NAME", help="one function's callers and callees: a qualified name, its last part, or a piece of it")
    stats.add_argument("--sort", choices=_SORT_KEYS, default="self", help="order of the table (default self; name: A to Z, the others largest first)")
    stats.add_argument("-n", "--limit", type=_whole_number, default=30, help="at most this many functions (default 30, 0: all)")
    stats.add_argument("--json", action="store_true", help="as JSON (times in seconds)")
    stats.add_argument("--color", "--colour", choices=("auto", "always", "never"), default="auto", help="colour (default auto)")

    diff = inner.add_parser(
        "diff",
        help="compare two runs of the same program or test",
        description=_DIFF_DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    diff.add_argument("a", metavar="A", help="the first trace: " + _TRACE_REF_HELP)
    diff.add_argument("b", metavar="B", help="the second trace, compared with A")
    _add_db_option(diff, _READ_DB_HELP)
    diff.add_argument("-n", "--limit", type=_whole_number, default=10, help="list at most this many functions of each kind of difference (default 10, 0: all)")
    diff.add_argument("--width", type=_whole_number, default=120, help="characters per shown value (default 120)")
    diff.add_argument("--json", action="store_true", help="as JSON")
    diff.add_argument("--color", "--colour", choices=("auto", "always", "never"), default="auto", help="colour (default auto)")

    delete = inner.add_parser("delete", help="delete traces", description="Delete traces (every save of each).")
    delete.add_argument("traces", metavar="ID", nargs="+", help="trace ids, unique prefixes, or 'last'")
    _add_db_option(delete, _READ_DB_HELP)

    prune = inner.add_parser(
        "prune",
        help="delete old traces",
        description="Delete whole traces: all but the newest --keep N, and/or those older than --older-than AGE.",
    )
    _add_db_option(prune, _READ_DB_HELP)
    prune.add_argument("--keep", type=_whole_number, metavar="N", help="keep only the N most recent traces")
    prune.add_argument("--older-than", metavar="AGE", help="delete traces last saved more than AGE ago (30m, 12h, 7d, 2w)")
    prune.add_argument("--dry-run", action="store_true", help="say what would go, delete nothing")

    kept = inner.add_parser(
        "import",
        help="store the documents of traces that could not be saved",
        description="Store trace documents that a failed save kept in a file (unsaved/ beside the database, "
        "or a private folder of the temporary folder; the failure's message names it), and delete each file "
        "once it is stored. PATH is such a file or a folder of them; without PATH, unsaved/ beside the database.",
    )
    kept.add_argument("paths", metavar="PATH", nargs="*", help="a kept document (.msgpack) or a folder of them")
    _add_db_option(kept, "database to store them in (default: the project's, .mavu/db.sqlite3 unless configured)")

    push = inner.add_parser(
        "push",
        help="copy traces to another database (a team's PostgreSQL)",
        description="Copy the traces that the filters select from the database (--db) to the one named by --to, "
        "for example a team's PostgreSQL database: --to postgresql://user@host/db (the password from "
        "PGPASSWORD or ~/.pgpass). Trace ids are kept; a document already there is not copied again.",
    )
    push.add_argument("--to", metavar="URL", required=True, help="the database to copy to: a postgresql:// URL or a path")
    _add_db_option(push, "the database to copy from (default: the project's, .mavu/db.sqlite3 unless configured)")
    push.add_argument("--source", help="only traces recorded from this source (run, api, pytest, ...)")
    push.add_argument("--outcome", help="only tests with this outcome (passed, failed, error, skipped, ...)")
    push.add_argument("--since", metavar="TIME", help="only traces saved since TIME: an age (30m, 2h, 7d) or a date")
    push.add_argument("--until", metavar="TIME", help="only traces saved until TIME")
    push.add_argument("-n", "--limit", type=_whole_number, default=0, help="at most this many traces, newest first (default 0: all)")

    pull = inner.add_parser(
        "pull",
        help="copy traces from another database (a team's PostgreSQL)",
        description="Copy traces from the database named by --from (a postgresql:// URL or a path) into the "
        "database (--db). Trace ids are kept; a document already there is not copied again.",
    )
    pull.add_argument("traces", metavar="ID", nargs="+", help=_TRACE_REF_HELP + ", in the --from database")
    pull.add_argument("--from", dest="from_db", metavar="URL", required=True, help="the database to copy from")
    _add_db_option(pull, "the database to copy into (default: the project's, .mavu/db.sqlite3 unless configured)")

    leaves = [listing, show, stats, diff, export, delete, prune, kept, push, pull]
    for name in ("db", "summary"):
        summary = inner.add_parser(
            name,
            help="database size and counts" if name == "db" else "same as 'db'",
            description="Where the database is, how many traces it holds and how big it is.",
        )
        _add_db_option(summary, _READ_DB_HELP)
        summary.add_argument("--json", action="store_true", help="as JSON")
        leaves.append(summary)
    for leaf in leaves:
        leaf.set_defaults(leaf=leaf)


def _add_serve(commands: Any) -> None:
    serve = commands.add_parser(
        "serve",
        help="browse traces in a local web viewer (mavu serve --help)",
        description="Serve a web viewer for the trace database on this machine. "
        "It lists traces as they arrive and shows each one's timeline, call tree, values and plugin events.",
    )
    _add_db_option(serve, "trace database (default: the project's)")
    serve.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    serve.add_argument("--port", type=int, default=DEFAULT_PORT, help="port (default {}; 0 picks a free one)".format(DEFAULT_PORT))
    serve.add_argument(
        "--allow-remote",
        action="store_true",
        help="allow an address other than 127.0.0.1; anyone who reaches it can read the traces",
    )
    serve.add_argument(
        "--allowed-host",
        metavar="NAME",
        action="append",
        default=[],
        help="also answer requests addressed to this host name (repeatable); the viewer answers to "
        "the address it listens on, 127.0.0.1, localhost and ::1 only, so that other web pages cannot "
        "reach it through a name of theirs",
    )
    serve.add_argument(
        "--editor",
        metavar="NAME",
        help="links that open a call's file in an editor: vscode (default), pycharm, none, or a URL "
        "template with {path} and {line}",
    )
    serve.add_argument("--verbose", action="store_true", help="log each request on stderr")
    serve.set_defaults(leaf=serve)


def split_run_arguments(args: Sequence[str]) -> Tuple[List[str], Optional[str], Optional[str], List[str]]:
    """Split ``mavu run``'s arguments into its own options, the script or
    module, and the program's arguments (everything after the target, even
    when it looks like an option of mavu)."""
    index = 0
    while index < len(args):
        arg = args[index]
        if arg == "--":
            if index + 1 >= len(args):
                raise CommandError("a script or -m module is needed after '--'")
            return list(args[:index]), args[index + 1], None, list(args[index + 2 :])
        if arg == "-m":
            if index + 1 >= len(args):
                raise CommandError("argument -m: expected a module name")
            return list(args[:index]), None, args[index + 1], list(args[index + 2 :])
        if arg.startswith("-m") and not arg.startswith("--"):
            return list(args[:index]), None, arg[2:], list(args[index + 1 :])
        if arg in _RUN_VALUE_OPTIONS:
            index += 2
            continue
        if arg.startswith("-") and arg != "-":
            index += 1  # a flag, --opt=value, or a mistake argparse will name
            continue
        return list(args[:index]), arg, None, list(args[index + 1 :])
    return list(args), None, None, []


def parse(argv: Sequence[str], parser: Optional[argparse.ArgumentParser] = None) -> argparse.Namespace:
    """``argv`` (without the program name) as options. ``mavu run``'s get
    ``script`` or ``module`` and ``program_args`` too. Raises
    :class:`CommandError` for a mistake, ``SystemExit`` after ``--help`` or
    ``--version``."""
    args = list(argv)
    parser = parser if parser is not None else build_parser()
    if args and args[0] not in COMMANDS and args[0] not in ("-h", "--help", "-V", "--version"):
        what = "option" if args[0].startswith("-") else "command"
        raise CommandError("unknown {} {!r} (see '{} --help')".format(what, args[0], PROG))
    program: Tuple[Optional[str], Optional[str], List[str]] = (None, None, [])
    if args and args[0] == "run":
        own, script, module, program_args = split_run_arguments(args[1:])
        args = ["run"] + own
        program = (script, module, program_args)
    options, extras = parser.parse_known_args(args)
    if extras:
        getattr(options, "leaf", parser).error("unrecognized arguments: {}".format(" ".join(extras)))
    if options.command == "run":
        options.script, options.module, options.program_args = program
        if options.script is None and options.module is None:
            raise CommandError("missing the script to run, or -m module (see 'mavu run --help')")
        if options.module is not None and not options.module:
            raise CommandError("argument -m: expected a module name")
    return options


# ---------------------------------------------------------------------------
# Times and ages

_AGE = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*(s|sec|secs|m|min|mins|h|hr|hrs|d|day|days|w|week|weeks)?\s*$")
_AGE_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800}


def parse_age(text: str) -> float:
    """``30s``, ``15m``, ``2h``, ``7d``, ``2w`` (a bare number: seconds) as
    seconds."""
    match = _AGE.match(text)
    if not match:
        raise CommandError("cannot read {!r} as an age; use e.g. 30m, 12h, 7d or 2w".format(text))
    unit = (match.group(2) or "s")[0]
    return float(match.group(1)) * _AGE_UNITS[unit]


def parse_moment(text: str) -> float:
    """A point in time: an age back from now (``2h``) or a date or date and
    time (``2024-05-01``, ``2024-05-01T13:00``, local time unless it says
    otherwise)."""
    if _AGE.match(text):
        return time.time() - parse_age(text)
    try:
        moment = datetime.datetime.fromisoformat(text.strip().replace(" ", "T", 1))
    except ValueError:
        raise CommandError(
            "cannot read {!r} as a time; use an age (30m, 2h, 7d) or a date (2024-05-01 or 2024-05-01T13:00)".format(text)
        ) from None
    return moment.timestamp()
