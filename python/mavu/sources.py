"""The recorded program's source files, read back where they can be found.

Recorded paths are relative to the recording's working directory, so a
reader tries them below a few folders: the working directory, and where a
database's recordings probably ran.
"""

from __future__ import annotations

import linecache
import os
from typing import Any, List, Mapping, Optional, Sequence

__all__ = ["find_source", "source_line", "source_roots_for"]


def find_source(file: str, roots: Sequence[str] = ()) -> Optional[str]:
    """Where a recorded Python file is readable from here, as an absolute
    path; relative paths are tried below each of ``roots`` too."""
    if not file.endswith(".py"):
        return None
    candidates = [file]
    if not os.path.isabs(file):
        candidates += [os.path.join(root, file) for root in roots]
    for candidate in candidates:
        if os.path.isfile(candidate):
            return os.path.abspath(candidate)
    return None


def source_line(file: str, line: Optional[int], roots: Sequence[str] = ()) -> Optional[str]:
    """A line of a recorded Python file, when the file is readable from
    here; relative paths are tried below each of ``roots`` too."""
    if line is None or line <= 0:
        return None
    found = find_source(file, roots)
    if found is None:
        return None
    text = linecache.getline(found, line)
    return text.rstrip("\n") if text else None


def source_roots_for(db_path: str, recorded: Optional[Mapping[str, Any]] = None) -> List[str]:
    """Where a trace's recorded paths are relative to: the working directory
    and project root that the trace's stored facts (``recorded``: its
    metadata) name; for traces stored without them, where a database's
    recordings probably ran: the project root when the database sits in its
    ``.mavu`` folder, and the database's own folder."""
    folder = os.path.dirname(os.path.abspath(db_path))
    roots = []
    for key in ("cwd", "project_root"):
        value = recorded.get(key) if recorded is not None else None
        if isinstance(value, str) and os.path.isabs(value) and value not in roots:
            roots.append(value)
    if os.path.basename(folder) == ".mavu" and os.path.dirname(folder) not in roots:
        roots.append(os.path.dirname(folder))
    if folder not in roots:
        roots.append(folder)
    return roots
