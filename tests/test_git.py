"""Commit detection: mavu.git on fake repositories built in tmp_path, and on a
real one when git is installed."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import pytest

import mavu
from mavu import git

SHA_A = "a" * 40
SHA_B = "b" * 40
SHA_C = "0123456789abcdef" * 2 + "01234567"
SHA_256 = "c" * 64
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(mavu.__file__)))


def write(path, content: str) -> None:
    os.makedirs(os.path.dirname(str(path)), exist_ok=True)
    with open(str(path), "w") as handle:
        handle.write(content)


def make_git_dir(gitdir, head: str, loose=None, packed=None) -> None:
    """A minimal git dir: HEAD, objects/, refs/, optional loose refs and a
    packed-refs file (dict ref name -> sha)."""
    os.makedirs(os.path.join(str(gitdir), "objects"), exist_ok=True)
    os.makedirs(os.path.join(str(gitdir), "refs", "heads"), exist_ok=True)
    write(os.path.join(str(gitdir), "HEAD"), head)
    for name, value in (loose or {}).items():
        write(os.path.join(str(gitdir), name), value + "\n")
    if packed is not None:
        lines = ["# pack-refs with: peeled fully-peeled sorted"]
        for name, sha in packed.items():
            lines.append("{} {}".format(sha, name))
            if name.startswith("refs/tags/"):
                lines.append("^" + SHA_C)  # the peeled commit of an annotated tag
        write(os.path.join(str(gitdir), "packed-refs"), "\n".join(lines) + "\n")


@pytest.fixture
def outside(tmp_path):
    # The fake repositories must not sit inside a real one.
    if git.find_git_dir(str(tmp_path)) is not None:
        pytest.skip("tmp_path lies inside a git repository")
    return tmp_path


@pytest.mark.parametrize(
    "head, loose, packed, expected",
    [
        ("ref: refs/heads/main\n", {"refs/heads/main": SHA_A}, None, SHA_A),
        ("ref: refs/heads/main\n", {}, {"refs/tags/v1": SHA_B, "refs/heads/main": SHA_A}, SHA_A),
        # a loose ref is newer than its packed copy
        ("ref: refs/heads/main\n", {"refs/heads/main": SHA_B}, {"refs/heads/main": SHA_A}, SHA_B),
        # detached HEAD
        (SHA_C + "\n", {"refs/heads/main": SHA_A}, None, SHA_C),
        # a branch name with slashes, no trailing newline
        ("ref: refs/heads/feature/x", {"refs/heads/feature/x": SHA_A}, None, SHA_A),
        # symbolic ref pointing to another ref
        ("ref: refs/heads/alias\n", {"refs/heads/alias": "ref: refs/heads/main", "refs/heads/main": SHA_B}, None, SHA_B),
        ("ref: refs/heads/main\n", {"refs/heads/main": SHA_256}, None, SHA_256),
        # unborn branch: a fresh repository before its first commit
        ("ref: refs/heads/main\n", {}, None, None),
        ("ref: refs/heads/main\n", {}, {"refs/heads/other": SHA_A}, None),
        # symbolic refs in a loop
        ("ref: refs/heads/x\n", {"refs/heads/x": "ref: refs/heads/y", "refs/heads/y": "ref: refs/heads/x"}, None, None),
        # a ref outside refs/ is not followed
        ("ref: ../../secret\n", {}, None, None),
        ("ref: refs/../../../secret\n", {}, None, None),
        # git accepts only symbolic refs under refs/ in HEAD
        ("ref: ORIG_HEAD\n", {"ORIG_HEAD": SHA_A}, None, None),
        ("garbage\n", {}, None, None),
        ("ref: refs/heads/main\n", {"refs/heads/main": "not-a-sha"}, None, None),
        (SHA_A.upper() + "\n", {}, None, None),
    ],
    ids=[
        "loose", "packed", "loose-wins", "detached", "slashes-no-newline", "symref-chain", "sha256",
        "unborn", "unborn-with-packed", "symref-loop", "escape", "escape-dots", "outside-refs", "garbage-head",
        "garbage-ref", "uppercase",
    ],
)
def test_head_resolution(outside, head, loose, packed, expected):
    repo = outside / "repo"
    make_git_dir(repo / ".git", head, loose, packed)
    write(outside / "secret", SHA_A)  # what an escaping ref would reach
    assert git.find_commit_sha(str(repo)) == expected


def test_walks_up_from_a_subfolder(outside):
    make_git_dir(outside / "repo" / ".git", "ref: refs/heads/main\n", {"refs/heads/main": SHA_A})
    deep = outside / "repo" / "src" / "pkg" / "sub"
    deep.mkdir(parents=True)
    assert git.find_git_dir(str(deep)) == str(outside / "repo" / ".git")
    assert git.find_commit_sha(str(deep)) == SHA_A


def test_outside_any_repository(outside):
    (outside / "plain").mkdir()
    assert git.find_git_dir(str(outside / "plain")) is None
    assert git.find_commit_sha(str(outside / "plain")) is None


def test_linked_worktree_uses_its_own_head_and_the_common_refs(outside):
    main_git = outside / "main" / ".git"
    make_git_dir(main_git, "ref: refs/heads/main\n", {"refs/heads/main": SHA_A}, {"refs/heads/feature": SHA_B})
    wt_git = main_git / "worktrees" / "wt"
    write(wt_git / "HEAD", "ref: refs/heads/feature\n")
    write(wt_git / "commondir", "../..\n")
    # git writes the absolute path of the worktree's git dir here.
    write(outside / "wt" / ".git", "gitdir: {}\n".format(wt_git))
    (outside / "wt" / "src").mkdir()

    assert git.find_commit_sha(str(outside / "wt" / "src")) == SHA_B
    assert git.find_commit_sha(str(outside / "main")) == SHA_A


def test_worktree_bisect_ref_is_per_worktree(outside):
    main_git = outside / "main" / ".git"
    make_git_dir(main_git, "ref: refs/heads/main\n", {"refs/heads/main": SHA_A, "refs/bisect/bad": SHA_A})
    wt_git = main_git / "worktrees" / "wt"
    write(wt_git / "HEAD", "ref: refs/bisect/bad\n")
    write(wt_git / "refs" / "bisect" / "bad", SHA_C + "\n")
    write(wt_git / "commondir", "../..\n")
    write(outside / "wt" / ".git", "gitdir: {}\n".format(wt_git))
    assert git.find_commit_sha(str(outside / "wt")) == SHA_C


def test_submodule_with_relative_gitdir(outside):
    make_git_dir(outside / "super" / ".git", "ref: refs/heads/main\n", {"refs/heads/main": SHA_A})
    make_git_dir(outside / "super" / ".git" / "modules" / "lib", SHA_B + "\n")
    write(outside / "super" / "lib" / ".git", "gitdir: ../.git/modules/lib\n")
    (outside / "super" / "lib" / "code").mkdir()
    assert git.find_commit_sha(str(outside / "super" / "lib" / "code")) == SHA_B
    assert git.find_commit_sha(str(outside / "super")) == SHA_A


def test_bare_repository(outside):
    make_git_dir(outside / "project.git", "ref: refs/heads/main\n", {}, {"refs/heads/main": SHA_C})
    assert git.find_commit_sha(str(outside / "project.git")) == SHA_C


@pytest.mark.parametrize("dot_git", ["gitdir: missing/place\n", "nonsense\n", ""])
def test_broken_git_file_gives_none_not_the_outer_repository(outside, dot_git):
    make_git_dir(outside / "outer" / ".git", SHA_A + "\n")
    write(outside / "outer" / "inner" / ".git", dot_git)
    assert git.find_commit_sha(str(outside / "outer" / "inner")) is None


def _import_commit_sha(cwd: str, pre: str = "") -> str:
    """COMMIT_SHA as a fresh interpreter computes it at import."""
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT)
    script = "import mavu.git; print(mavu.git.COMMIT_SHA)"
    result = subprocess.run(
        ["/bin/sh", "-c", pre + '"$0" -c "$1"', sys.executable, script],
        cwd=cwd, env=env, capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_commit_sha_is_read_from_the_working_directory_at_import(outside):
    make_git_dir(outside / "repo" / ".git", "ref: refs/heads/main\n", {"refs/heads/main": SHA_A})
    (outside / "repo" / "sub").mkdir()
    (outside / "plain").mkdir()
    assert _import_commit_sha(str(outside / "repo" / "sub")) == SHA_A
    assert _import_commit_sha(str(outside / "plain")) == "None"


def test_unexpected_failure_at_import_gives_none(monkeypatch):
    def broken(start=None):
        raise RuntimeError("unexpected")

    monkeypatch.setattr(git, "find_commit_sha", broken)
    assert git._commit_sha_at_import() is None


def test_import_survives_a_deleted_working_directory(outside):
    gone = outside / "gone"
    gone.mkdir()
    # The shell removes its own working directory before starting Python.
    assert _import_commit_sha(str(gone), pre='rmdir "$PWD" && ') == "None"


# ---------------------------------------------------------------------------
# A real repository


def run_git(cwd, *args) -> str:
    env = dict(
        os.environ,
        HOME=str(cwd),
        GIT_CONFIG_NOSYSTEM="1",
        GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
        GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid",
    )
    env.pop("GIT_DIR", None)
    env.pop("GIT_WORK_TREE", None)
    result = subprocess.run(
        ["git"] + list(args), cwd=str(cwd), env=env, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")
def test_matches_git_rev_parse_on_a_real_repository(outside):
    repo = outside / "real"
    repo.mkdir()
    run_git(repo, "init", "-q")
    assert git.find_commit_sha(str(repo)) is None  # no commit yet
    write(repo / "a.txt", "one\n")
    run_git(repo, "add", "a.txt")
    run_git(repo, "commit", "-q", "-m", "first")
    (repo / "pkg").mkdir()
    assert git.find_commit_sha(str(repo / "pkg")) == run_git(repo, "rev-parse", "HEAD")

    write(repo / "a.txt", "two\n")
    run_git(repo, "commit", "-q", "-a", "-m", "second")
    run_git(repo, "pack-refs", "--all")  # refs now only in packed-refs
    assert not os.listdir(str(repo / ".git" / "refs" / "heads"))
    assert git.find_commit_sha(str(repo)) == run_git(repo, "rev-parse", "HEAD")

    run_git(repo, "checkout", "-q", "--detach", "HEAD~1")
    assert git.find_commit_sha(str(repo)) == run_git(repo, "rev-parse", "HEAD")

    run_git(repo, "worktree", "add", "-q", "-b", "side", str(outside / "wt"), "HEAD")
    write(outside / "wt" / "b.txt", "side\n")
    run_git(outside / "wt", "add", "b.txt")
    run_git(outside / "wt", "commit", "-q", "-m", "side")
    assert git.find_commit_sha(str(outside / "wt")) == run_git(outside / "wt", "rev-parse", "HEAD")
    assert git.find_commit_sha(str(repo)) == run_git(repo, "rev-parse", "HEAD")
    assert git.find_commit_sha(str(outside / "wt")) != git.find_commit_sha(str(repo))
