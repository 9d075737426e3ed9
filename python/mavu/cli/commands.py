"""The commands that read stored traces: ``mavu traces list``, ``show``,
``stats``, ``diff``, ``export``, ``delete``, ``prune``, ``db``, ``import``
(which stores the documents of failed saves), ``push`` and ``pull`` (which
copy traces between databases) and ``mavu serve``.

Each takes the options that :func:`mavu.cli.arguments.parse` made;
:func:`dispatch` runs the one they name and turns every failure a user can
cause into one line on stderr and exit status 2.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from typing import Any, Callable, Dict, List, Optional

import msgspec

from mavu import db
from mavu.aggregates import aggregate
from mavu.calls import ModelCalls
from mavu.catalog import ListFilter, TraceLookupError, brief_of, group_rows, list_page, load_model, recording_place, resolve_trace_id
from mavu.cli.arguments import PROG, CommandError, parse_age, parse_moment, report_error
from mavu.config import ConfigError, load_config
from mavu.diff import compare
from mavu.documents import TraceContents, decode_document
from mavu.export import Progress, write
from mavu.model import TraceModel
from mavu.render import format_duration, format_size, format_time, plural, threads_text
from mavu.reports import comparison_text, function_text, table_text
from mavu.terminal import SafeWriter, Style, TreePrinter, use_colour
from mavu.utils import display_path, kept_folder
from mavu.web.server import ServeError, make_server

__all__ = ["HANDLERS", "default_db_path", "dispatch"]


def _settings() -> Dict[str, Any]:
    try:
        return load_config()
    except ConfigError as error:
        raise CommandError(str(error)) from None


def default_db_path() -> str:
    """The database the settings name (``.mavu/db.sqlite3`` in the project
    root unless configured)."""
    return os.fspath(_settings()["db_path"])


def _db_path(options: argparse.Namespace) -> str:
    path = options.db_path or default_db_path()
    if not db.database_exists(path):
        raise CommandError("no trace database at {} (record a program with 'mavu run' first, or pass --db)".format(db.describe(path)))
    return path


def list_traces(options: argparse.Namespace) -> int:
    path = _db_path(options)
    since = parse_moment(options.since) if options.since else None
    until = parse_moment(options.until) if options.until else None
    try:
        wanted = ListFilter.from_texts(
            outcome=options.outcome, status=options.status, path=options.path, method=options.method, source=options.source, text=options.grep
        )
    except ValueError as error:
        raise CommandError(str(error)) from None
    page = list_page(path, wanted, options.offset, options.limit or None, since=since, until=until)
    briefs = page.briefs
    out = SafeWriter(sys.stdout)
    if options.json:
        json.dump([brief.as_json() for brief in briefs], out, indent=2)
        out.write("\n")
        return 0
    if not briefs:
        filtered = not wanted.empty or since or until or options.offset
        out.write("no traces{} in {}\n".format(" match" if filtered else "", db.describe(path)))
        return 0
    style = Style(use_colour("auto", out))
    rows = [("ID", "SAVED", "SOURCE / TEST / REQUEST", "RESULT", "CALLS", "PLUGIN EVENTS", "DURATION")]
    colours = []
    for brief in briefs:
        what = brief.what
        if len(what) > 48:
            what = what[:47] + "…"
        if brief.kind == "request":
            result = str(brief.status) if brief.status is not None else "-"
            colour = "red" if result.startswith("5") else "yellow" if result.startswith("4") else "green" if result.startswith("2") else None
        else:
            result = brief.outcome or "-"
            colour = "red" if result in ("failed", "error") else "green" if result == "passed" else None
        colours.append(colour)
        rows.append(
            (
                brief.trace_id,
                format_time(brief.saved_at),
                what,
                result,
                str(brief.contents.calls),
                str(brief.contents.plugin_events),
                format_duration(brief.contents.duration),
            )
        )
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    right = {4, 5, 6}
    for number, row in enumerate(rows):
        cells = [cell.rjust(widths[i]) if i in right else cell.ljust(widths[i]) for i, cell in enumerate(row)]
        if number == 0:
            cells = [style(cell, "bold") for cell in cells]
        else:
            if colours[number - 1]:
                cells[3] = style(cells[3], colours[number - 1])
            cells[0] = style(cells[0], "cyan")
        out.write("  ".join(cells).rstrip() + "\n")
    shown = options.offset + len(briefs)
    if shown < page.total:
        out.write("({}-{} of {} traces; --offset {} lists the next ones)\n".format(options.offset + 1, shown, page.total, shown))
    return 0


def show(options: argparse.Namespace) -> int:
    path = _db_path(options)
    trace_id = resolve_trace_id(path, options.trace)
    model = load_model(path, trace_id)
    out = sys.stdout
    tracks = model.threads
    if options.thread:
        tracks = [t for t in tracks if t.name == options.thread or str(t.native_id) == options.thread]
        if not tracks:
            names = ", ".join(t.name for t in model.threads) or "none"
            raise CommandError("trace {} has no thread {!r} (threads: {})".format(trace_id, options.thread, names))
    printer = TreePrinter(
        out,
        Style(use_colour(options.color, out)),
        max_depth=None if options.all or options.depth == 0 else options.depth,
        max_items=None if options.all or options.limit == 0 else options.limit,
        value_width=max(options.width, 8),
        show_locals=options.locals,
        show_plugins=not options.no_plugins,
    )
    printer.header(model, path)
    for track in tracks:
        printer.thread(track)
    if not model.nodes and not model.plugins:
        out.write("\n(the trace holds no records)\n")
    return 0


def _chosen_threads(model: TraceModel, trace_id: str, wanted: Optional[str]) -> Optional[List[str]]:
    """The keys of the threads ``wanted`` names (a name or a native id);
    None for all."""
    if not wanted:
        return None
    keys = [str(t.key) for t in model.threads if t.name == wanted or str(t.native_id) == wanted]
    if not keys:
        names = ", ".join(t.name for t in model.threads) or "none"
        raise CommandError("trace {} has no thread {!r} (threads: {})".format(trace_id, wanted, names))
    return keys


def _edge_json(edge: Any, key: Any) -> Dict[str, Any]:
    return {
        "function": key[0] if key is not None else None,
        "file": key[1] if key is not None else None,
        "calls": edge.calls,
        "total": edge.total,
        "self": edge.self_time,
    }


def stats(options: argparse.Namespace) -> int:
    path = _db_path(options)
    trace_id = resolve_trace_id(path, options.trace)
    model = load_model(path, trace_id)
    profile = aggregate(ModelCalls(model), _chosen_threads(model, trace_id, options.thread))
    out = SafeWriter(sys.stdout)
    style = Style(use_colour(options.color, out))
    if options.function:
        found = profile.find(options.function)
        if not found:
            raise CommandError("trace {} has no call of a function matching {!r}".format(trace_id, options.function))
        if len({stats.function for stats in found}) > 1:
            shown = ", ".join(stats.function for stats in found[:5]) + (", ..." if len(found) > 5 else "")
            raise CommandError("{!r} matches {} functions ({}); give more of the name".format(options.function, len(found), shown))
        if options.json:
            json.dump(
                [
                    dict(
                        stats.as_json(),
                        callers=[_edge_json(edge, edge.caller) for edge in profile.callers(stats.key)],
                        callees=[_edge_json(edge, edge.callee) for edge in profile.callees(stats.key)],
                    )
                    for stats in found
                ],
                out,
                indent=2,
            )
            out.write("\n")
            return 0
        for number, stats in enumerate(found):
            if number:
                out.write("\n")
            out.write("\n".join(function_text(profile, stats, style)) + "\n")
        return 0
    rows = profile.table(options.sort)
    if options.limit:
        rows = rows[: options.limit]
    if options.json:
        json.dump([stats.as_json() for stats in rows], out, indent=2)
        out.write("\n")
        return 0
    out.write(
        "{}  {} in {} functions, {} on the threads' time lines\n\n".format(
            style(trace_id, "cyan"), plural(profile.calls, "call"), len(profile.functions), format_duration(profile.total)
        )
    )
    out.write("\n".join(table_text(profile, rows, style)) + "\n")
    return 0


def _run_name(trace_id: str, model: TraceModel) -> str:
    what = " ".join(model.command_line_args) or "-"
    return "{}  {} {}, {}".format(trace_id, model.source or "?", what, format_time(model.timestamp))


def diff(options: argparse.Namespace) -> int:
    path = _db_path(options)
    a_id = resolve_trace_id(path, options.a)
    b_id = resolve_trace_id(path, options.b)
    a_model = load_model(path, a_id)
    b_model = a_model if b_id == a_id else load_model(path, b_id)
    comparison = compare(ModelCalls(a_model), ModelCalls(b_model))
    out = SafeWriter(sys.stdout)
    limit = options.limit or len(comparison.divergences) + len(a_model.nodes) + len(b_model.nodes)  # 0: all
    if options.json:
        json.dump(dict(comparison.as_json(limit=limit), a=a_id, b=b_id), out, indent=2)
        out.write("\n")
    else:
        style = Style(use_colour(options.color, out))
        lines = comparison_text(comparison, (_run_name(a_id, a_model), _run_name(b_id, b_model)), style, limit=limit, width=max(options.width, 8))
        out.write("\n".join(lines) + "\n")
    return 1 if comparison.differ else 0


def export(options: argparse.Namespace) -> int:
    path = _db_path(options)
    trace_id = resolve_trace_id(path, options.trace)
    documents = db.load_trace(path, trace_id)
    if not documents:
        raise CommandError("no trace {} in {}".format(trace_id, db.describe(path)))
    progress = Progress(sys.stderr)
    roots, stopped_at = recording_place(path, trace_id)
    title = brief_of(db.trace_info(path, trace_id), documents).what if options.format == "otlp" else None
    if options.output:
        try:
            stream = open(options.output, "w", encoding="utf-8", newline="\n")
        except OSError as error:
            raise CommandError("cannot write {}: {}".format(options.output, error.strerror or error)) from None
        try:
            write(documents, options.format, stream, progress=progress, value_width=options.width, source_roots=roots, stopped_at=stopped_at, title=title)
        except BaseException:
            stream.close()
            try:
                os.unlink(options.output)  # no half-written file left behind
            except OSError:
                pass
            raise
        stream.close()
        sys.stderr.write("{}: wrote {} ({}) to {}\n".format(PROG, trace_id, options.format, options.output))
    else:
        write(documents, options.format, sys.stdout, progress=progress, value_width=options.width, source_roots=roots, stopped_at=stopped_at, title=title)
        sys.stdout.flush()
    return 0


def delete(options: argparse.Namespace) -> int:
    path = _db_path(options)
    ids = []
    for ref in options.traces:
        trace_id = resolve_trace_id(path, ref)
        if trace_id not in ids:
            ids.append(trace_id)
    deleted = db.delete_traces(path, ids)
    sys.stdout.write(
        "deleted {} trace{} ({} stored document{})\n".format(
            len(ids), "" if len(ids) == 1 else "s", deleted, "" if deleted == 1 else "s"
        )
    )
    return 0


def prune(options: argparse.Namespace) -> int:
    path = _db_path(options)
    if options.keep is None and options.older_than is None:
        raise CommandError("prune needs --keep N, --older-than AGE or both (see 'mavu traces prune --help')")
    age = parse_age(options.older_than) if options.older_than is not None else None
    if options.dry_run:
        cutoff = time.time() - age if age is not None else None
        doomed = []
        for rank, group in enumerate(group_rows(db.list_traces(path))):
            last_saved = max(row.saved_at for row in group)
            if (options.keep is not None and rank >= options.keep) or (cutoff is not None and last_saved < cutoff):
                doomed.append(group[0].trace_id)
        for trace_id in doomed:
            sys.stdout.write("would delete {}\n".format(trace_id))
        sys.stdout.write("would delete {} trace{}\n".format(len(doomed), "" if len(doomed) == 1 else "s"))
        return 0
    before = db.database_summary(path)
    deleted = db.prune(path, keep=options.keep, older_than=age)
    after = db.database_summary(path)
    sys.stdout.write(
        "deleted {} trace{} ({} stored document{}); {} left, file {} -> {}\n".format(
            before.trace_count - after.trace_count,
            "" if before.trace_count - after.trace_count == 1 else "s",
            deleted,
            "" if deleted == 1 else "s",
            after.trace_count,
            format_size(before.file_size + before.wal_size),
            format_size(after.file_size + after.wal_size),
        )
    )
    return 0


def _kept_documents(paths: List[str], db_path: str) -> List[str]:
    """The kept documents that ``paths`` name (files, and the ``.msgpack``
    files of folders; by default the folder beside the database), each
    folder's in the order they were kept, so that a trace kept in several
    documents is stored in its order."""
    if not paths:
        folder = kept_folder(db_path)
        paths = [folder] if os.path.isdir(folder) else []
    found: List[str] = []
    for path in paths:
        if os.path.isdir(path):
            names = [os.path.join(path, name) for name in os.listdir(path) if name.endswith(".msgpack")]
            found.extend(sorted(names, key=lambda name: (os.stat(name).st_mtime_ns, name)))
        else:
            found.append(path)  # a file, or a mistake that its import names
    return found


def import_kept(options: argparse.Namespace) -> int:
    """``mavu traces import``: store kept documents, one line for each;
    exit status 2 when one could not be stored (its file stays)."""
    settings = _settings()
    db_path = options.db_path or os.fspath(settings["db_path"])
    documents = _kept_documents(options.paths, db_path)
    if not documents:
        sys.stdout.write("no kept trace documents in {}\n".format(display_path(kept_folder(db_path))))
        return 0
    failed = 0
    for path in documents:
        try:
            with open(path, "rb") as handle:
                document = decode_document(handle.read())
            contents = TraceContents()
            contents.add_document(document)
            db.save_kept_trace(db_path, path, timeout=settings["sqlite_busy_timeout"])
        except OSError as error:
            failed += 1
            report_error("cannot import {}: {}".format(path, error.strerror or error))
        except (ValueError, msgspec.DecodeError, db.StorageError) as error:
            # msgspec's errors are ValueErrors only from 0.19 on.
            failed += 1
            report_error("cannot import {}: {}".format(path, error))
        else:
            sys.stdout.write(
                "stored {} from {}: {} in {}\n".format(
                    document.trace_id or "?",
                    display_path(path),
                    plural(contents.calls, "call"),
                    threads_text(contents.thread_count, contents.task_count),
                )
            )
    sys.stdout.write("{} stored in {}\n".format(plural(len(documents) - failed, "document"), display_path(db_path)))
    return 2 if failed else 0


def _selected_for_push(path: str, options: argparse.Namespace) -> List[str]:
    """The trace ids that the filters of ``mavu traces push`` select, newest
    first; those of ``mavu traces list``, and a test's outcome."""
    since = parse_moment(options.since) if options.since else None
    until = parse_moment(options.until) if options.until else None
    chosen: List[str] = []
    for group in group_rows(db.list_traces(path, source=options.source, since=since, until=until)):
        if options.outcome is not None:
            outcomes = {(row.metadata or {}).get("outcome") for row in group}
            if options.outcome not in outcomes:
                continue
        chosen.append(group[0].trace_id)
        if options.limit and len(chosen) == options.limit:
            break
    return chosen


def _copied_line(copied: int, traces: int, target: str) -> str:
    skipped = " (the others were there already)" if copied < traces else ""
    return "copied {} of {} to {}{}\n".format(
        plural(copied, "document"), plural(traces, "trace"), display_path(target), skipped
    ) if traces else "no traces to copy to {}\n".format(display_path(target))


def push(options: argparse.Namespace) -> int:
    """``mavu traces push``: copy selected traces to another database."""
    path = _db_path(options)
    ids = _selected_for_push(path, options)
    copied = db.copy_traces(path, options.to, ids) if ids else 0
    sys.stdout.write(_copied_line(copied, len(ids), options.to))
    return 0


def pull(options: argparse.Namespace) -> int:
    """``mavu traces pull``: copy traces from another database into this one."""
    target = options.db_path or default_db_path()
    source = options.from_db
    if not db.database_exists(source):
        raise CommandError("no trace database at {}".format(db.describe(source)))
    ids: List[str] = []
    for ref in options.traces:
        trace_id = resolve_trace_id(source, ref)
        if trace_id not in ids:
            ids.append(trace_id)
    copied = db.copy_traces(source, target, ids)
    sys.stdout.write(_copied_line(copied, len(ids), target))
    return 0


def summary(options: argparse.Namespace) -> int:
    path = _db_path(options)
    facts = db.database_summary(path)
    rows = db.list_traces(path)
    oldest = min((row.saved_at for row in rows), default=None)
    newest = max((row.saved_at for row in rows), default=None)
    if options.json:
        json.dump(
            {
                "path": db.describe(db.location(path)),
                "traces": facts.trace_count,
                "documents": facts.document_count,
                "stored_bytes": facts.total_bytes,
                "file_bytes": facts.file_size,
                "wal_bytes": facts.wal_size,
                "oldest_saved_at": oldest,
                "newest_saved_at": newest,
            },
            sys.stdout,
            indent=2,
        )
        sys.stdout.write("\n")
        return 0
    out = SafeWriter(sys.stdout)
    lines = [
        ("database", db.describe(db.location(path))),
        ("traces", "{} ({} stored document{})".format(facts.trace_count, facts.document_count, "" if facts.document_count == 1 else "s")),
        ("trace data", format_size(facts.total_bytes)),
        ("file size", "{} (+ {} write-ahead log)".format(format_size(facts.file_size), format_size(facts.wal_size)))
        if os.path.exists(path) else ("table size", format_size(facts.file_size)),
        ("oldest", format_time(oldest) if oldest is not None else "-"),
        ("newest", format_time(newest) if newest is not None else "-"),
    ]
    for name, value in lines:
        out.write("{:<11} {}\n".format(name, value))
    if facts.trace_count:
        out.write("(make room with: mavu traces prune --keep N or --older-than 7d)\n")
    return 0


def serve(options: argparse.Namespace) -> int:
    db_path = options.db_path or default_db_path()
    if not 0 <= options.port <= 65535:
        raise CommandError("--port must be between 0 and 65535")
    server = make_server(
        db_path,
        host=options.host,
        port=options.port,
        allow_remote=options.allow_remote,
        allowed_hosts=options.allowed_host,
        editor=options.editor,
        quiet=not options.verbose,
    )
    if options.allow_remote:
        sys.stderr.write(
            "{}: warning: serving beyond this machine; traces contain local variables "
            "(and whatever secrets were in them), readable by anyone who reaches {}\n".format(PROG, server.url)
        )
        sys.stderr.write(
            "{}: answering requests addressed to {} (add names with --allowed-host)\n".format(PROG, ", ".join(server.host_names))
        )
    note = "" if db.database_exists(db_path) else " (no database yet; traces appear as they are recorded)"
    sys.stdout.write("{}: viewing {} at {}{}\n".format(PROG, db.describe(db_path), server.url, note))
    sys.stdout.write("{}: press Ctrl-C to stop\n".format(PROG))
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


#: The handler of each ``mavu traces`` command.
HANDLERS: Dict[str, Callable[[argparse.Namespace], int]] = {
    "list": list_traces,
    "show": show,
    "stats": stats,
    "diff": diff,
    "export": export,
    "delete": delete,
    "prune": prune,
    "db": summary,
    "summary": summary,
    "import": import_kept,
    "push": push,
    "pull": pull,
}


def dispatch(options: argparse.Namespace) -> int:
    """Run ``mavu traces ...`` or ``mavu serve``; returns the exit status.
    Errors are one line on stderr and status 2."""
    try:
        handler = serve if options.command == "serve" else HANDLERS[options.traces_command]
        return int(handler(options) or 0)
    except (CommandError, TraceLookupError, ServeError, db.StorageError) as error:
        return report_error(str(error))
    except BrokenPipeError:
        # The reader (head, less) went away: not an error of ours.
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return 0
    except KeyboardInterrupt:
        return 130

