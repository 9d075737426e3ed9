"""Keeps mavu's own file access out of the fake file systems of the program
it records.

pyfakefs replaces, while a test runs, the ``os``, ``os.path``, ``io``,
``pathlib`` and ``shutil`` that every loaded module refers to, and
``open``. The writer thread stores documents while a test runs (a document
handed over mid-test, the trace of the test before): it made mavu's folders
in the test's fake file system, failed on what a fake ``os`` lacks and lost
the document. pyfakefs leaves alone the modules in ``Patcher.SKIPMODULES``;
it puts pytest and coverage there itself. (Fakes of the clock: see
:mod:`mavu.clock`.)
"""

from __future__ import annotations

import sys
from typing import Set

__all__ = ["keep_out_of_fake_file_systems"]

# The mavu modules already handed to pyfakefs, and how many modules were
# loaded when this last looked.
_skipped: Set[str] = set()
_looked_at = -1


def keep_out_of_fake_file_systems() -> None:
    """Has pyfakefs, when it is loaded, leave every loaded mavu module alone.
    Cheap when no module was loaded since the last call; call it before a
    test runs, when pyfakefs or a mavu module may have been loaded since."""
    global _looked_at
    if len(sys.modules) == _looked_at:
        return
    module = sys.modules.get("pyfakefs.fake_filesystem_unittest")
    patcher = getattr(module, "Patcher", None) if module is not None else None
    skip = getattr(patcher, "SKIPMODULES", None)
    if not isinstance(skip, set):
        return
    from mavu import writer  # noqa: F401  (the storage, with what it imports)

    _looked_at = len(sys.modules)
    ours = {
        name: module
        for name, module in list(sys.modules.items())
        if (name == "mavu" or name.startswith("mavu.")) and module is not None and name not in _skipped
    }
    if not ours:
        return
    skip.update(ours.values())
    _skipped.update(ours)
    # Modules it looked at before are remembered as patched until then.
    clear = getattr(patcher, "clear_fs_cache", None)
    if callable(clear):
        clear()
