"""Helpers of ``mavu run`` and ``pytest --mavu`` around the recording: the
database's usability, retention, and paths as they are shown. Like every
file of the package, this one is never recorded by the native frame
filter."""

from __future__ import annotations

import os
from typing import Any, Dict, Optional

from mavu import postgres

__all__ = ["check_db_path", "display_path", "kept_folder", "prune_note"]


def prune_note(config: Dict[str, Any], db_path: str, keep: Optional[str] = None) -> str:
    """Apply the retention settings (``max_traces``, ``max_db_mb``) to
    ``db_path``, never deleting trace ``keep``, and say in a few words what
    went, for the end of a summary line: "" when nothing did."""
    from mavu.config import retention_limits
    from mavu.db import StorageError, retain

    max_traces, max_bytes = retention_limits(config)
    try:
        result = retain(db_path, max_traces=max_traces, max_bytes=max_bytes, keep=[keep] if keep else (),
                        timeout=config.get("sqlite_busy_timeout", 60))
    except StorageError as error:
        return "; could not prune old traces: {}".format(error)
    if not result.traces:
        return ""
    limits = []
    if max_traces is not None:
        limits.append("max_traces = {}".format(max_traces))
    if max_bytes is not None:
        limits.append("max_db_mb = {}".format(max_bytes >> 20))
    return "; pruned the {} oldest trace{} ({:.1f} MB) to stay within {}".format(
        result.traces, "" if result.traces == 1 else "s", result.stored_bytes / 1e6, " and ".join(limits))


def display_path(path: str) -> str:
    """``path`` relative to the working directory when it lies below it; a
    PostgreSQL URL without its password."""
    if postgres.is_url(path):
        return postgres.redact(path)
    try:
        relative = os.path.relpath(path)
    except ValueError:  # another drive on Windows
        return path
    return path if relative.startswith(os.pardir) else relative


def kept_folder(db_path: str) -> str:
    """Where a save that the database refused keeps its document when it
    can: ``unsaved/`` beside the database (``mavu.db`` falls back to a
    private folder under the temporary folder, and names the file). A
    PostgreSQL database's documents go to that private folder."""
    from mavu.db import unsaved_folder

    return unsaved_folder(db_path)


def check_db_path(path: str) -> Optional[str]:
    """Why traces cannot be stored at ``path``, or ``None`` when they can.
    Checked before the program runs, so that a recording is not lost at the
    end."""
    from mavu.db import StorageError, database_summary

    if postgres.is_url(path):
        try:
            database_summary(path)
        except StorageError as error:
            return str(error)
        return None
    if os.path.isdir(path):
        return "database path {} is a directory".format(path)
    if os.path.exists(path):
        if not os.access(path, os.R_OK | os.W_OK):
            return "database {} is not readable and writable".format(path)
        try:
            database_summary(path)
        except StorageError as error:
            return str(error)
        return None
    folder = os.path.dirname(os.path.abspath(path))
    while not os.path.exists(folder):
        folder = os.path.dirname(folder)
    if not os.path.isdir(folder):
        return "cannot create database {}: {} is not a folder".format(path, folder)
    if not os.access(folder, os.W_OK | os.X_OK):
        return "cannot create database {}: folder {} is not writable".format(path, folder)
    return None
