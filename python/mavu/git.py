"""The commit the profiled program runs from, read straight from ``.git``.

``COMMIT_SHA`` is the hash of HEAD of the git repository that contains the
working directory at import time, or ``None`` outside a repository or when
HEAD cannot be resolved (an unborn branch, an unreadable or unusual
repository).  Every trace document records it.

No ``git`` process is started: importing this module happens inside the
profiled program, where spawning a child would be slow and would show up in
the trace.  Only the plain files of a repository are read: ``HEAD``, loose
refs and ``packed-refs``, following ``.git`` files (``gitdir: ...``) of
worktrees and submodules and their ``commondir``.  Repositories that keep
their refs in the reftable format give ``None``.
"""

from __future__ import annotations

import os
import re
from typing import Optional, Union

__all__ = ["COMMIT_SHA", "find_commit_sha", "find_git_dir"]

# SHA-1 object names are 40 hex digits; repositories using SHA-256 have 64.
_OBJECT_NAME = re.compile(rb"\A(?:[0-9a-f]{40}|[0-9a-f]{64})\Z")
# git itself gives up after 5 levels of symbolic refs.
_MAX_SYMREF_DEPTH = 5
# Refs that belong to one worktree, kept in its own git dir rather than in
# the common dir shared by all worktrees.
_PER_WORKTREE_PREFIXES = (b"refs/bisect/", b"refs/worktree/", b"refs/rewritten/")

PathArg = Union[str, "os.PathLike[str]"]


def _read_small(path: str, limit: int = 4096) -> Optional[bytes]:
    try:
        with open(path, "rb") as handle:
            return handle.read(limit)
    except OSError:
        return None


def _gitdir_from_file(dot_git: str) -> Optional[str]:
    """The git dir named by a ``.git`` file (``gitdir: <path>``), relative
    paths being relative to the folder holding the file."""
    content = _read_small(dot_git)
    if content is None or not content.startswith(b"gitdir:"):
        return None
    target = os.fsdecode(content[len(b"gitdir:") :].strip())
    if not target:
        return None
    return os.path.normpath(os.path.join(os.path.dirname(dot_git), target))


def _looks_like_git_dir(path: str) -> bool:
    return (
        os.path.isfile(os.path.join(path, "HEAD"))
        and os.path.isdir(os.path.join(path, "objects"))
        and os.path.isdir(os.path.join(path, "refs"))
    )


def find_git_dir(start: Optional[PathArg] = None) -> Optional[str]:
    """The git dir of the repository containing ``start`` (default: the
    working directory), found by walking up the folders; ``None`` when there
    is none.  A bare repository counts as its own git dir."""
    folder = os.path.abspath(os.fspath(start) if start is not None else os.getcwd())
    while True:
        dot_git = os.path.join(folder, ".git")
        if os.path.isdir(dot_git):
            if _looks_like_git_dir(dot_git):
                return dot_git
        elif os.path.isfile(dot_git):
            # Like git, a broken .git file ends the search: an outer
            # repository's commit would be the wrong answer.
            gitdir = _gitdir_from_file(dot_git)
            if gitdir is not None and os.path.isfile(os.path.join(gitdir, "HEAD")):
                return gitdir
            return None
        elif _looks_like_git_dir(folder):
            return folder
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


def _common_dir(gitdir: str) -> str:
    """Where shared refs live: the main repository's git dir for a linked
    worktree (named by its ``commondir`` file), else the git dir itself."""
    content = _read_small(os.path.join(gitdir, "commondir"))
    if content is None or not content.strip():
        return gitdir
    return os.path.normpath(os.path.join(gitdir, os.fsdecode(content.strip())))


def _valid_ref_name(name: bytes) -> bool:
    # Refuse anything that could lead outside the repository's refs.
    if not name.startswith(b"refs/") or name.endswith(b"/"):
        return False
    parts = name.split(b"/")
    return all(part and part not in (b".", b"..") and b"\\" not in part for part in parts)


def _packed_ref(common_dir: str, name: bytes) -> Optional[bytes]:
    try:
        with open(os.path.join(common_dir, "packed-refs"), "rb") as handle:
            for line in handle:
                # Comment lines start with '#', peeled tag targets with '^'.
                if line[:1] in (b"#", b"^"):
                    continue
                value, _, ref = line.rstrip(b"\r\n").partition(b" ")
                if ref == name:
                    return value
    except OSError:
        return None
    return None


def _resolve(gitdir: str, common_dir: str, content: bytes) -> Optional[str]:
    """Follow the content of HEAD (or of a ref file) to an object name."""
    for _ in range(_MAX_SYMREF_DEPTH + 1):
        content = content.strip()
        if _OBJECT_NAME.match(content):
            return content.decode("ascii")
        if not content.startswith(b"ref:"):
            return None
        name = content[len(b"ref:") :].strip()
        if not _valid_ref_name(name):
            return None
        ref_home = gitdir if name.startswith(_PER_WORKTREE_PREFIXES) else common_dir
        loose = _read_small(os.path.join(ref_home, os.fsdecode(name)))
        if loose is not None:
            content = loose
            continue
        packed = _packed_ref(common_dir, name)
        if packed is None:
            return None  # an unborn branch, or refs we cannot read
        content = packed
    return None


def find_commit_sha(start: Optional[PathArg] = None) -> Optional[str]:
    """The hash of HEAD of the repository containing ``start`` (default: the
    working directory), or ``None``.  Never raises for a missing, broken or
    unreadable repository."""
    try:
        gitdir = find_git_dir(start)
        if gitdir is None:
            return None
        head = _read_small(os.path.join(gitdir, "HEAD"))
        if head is None:
            return None
        return _resolve(gitdir, _common_dir(gitdir), head)
    except (OSError, ValueError, UnicodeError):
        return None


def _commit_sha_at_import() -> Optional[str]:
    try:
        return find_commit_sha()
    except Exception:  # importing this module must never fail
        return None


COMMIT_SHA: Optional[str] = _commit_sha_at_import()
