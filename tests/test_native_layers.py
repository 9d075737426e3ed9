"""The native sources are layered by folder: a file includes headers of its
own folder and of lower layers only, utils at the bottom; and every
interpreter-version check sits in utils/compat.h. A static check over the
#include lines and the preprocessor conditions of src/."""

from __future__ import annotations

import re
from pathlib import Path
from typing import List

import pytest

SOURCE = Path(__file__).resolve().parent.parent / "src"

# Lowest first. Folders of one layer do not include each other: the value
# encoder (serialize, an extension of its own) shares utils with the core
# and nothing else, and the plugin table knows nothing of it.
LAYERS = [
    {"utils"},
    {"plugins", "serialize"},
    {"filters"},
    {"profiler"},
    {"module"},
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def layer_of(folder: str) -> int:
    for rank, folders in enumerate(LAYERS):
        if folder in folders:
            return rank
    return -1


def layering_problems(root: Path) -> List[str]:
    """One text per include that reaches the same layer's other folder or a
    higher layer, and per source file in a folder of no layer."""
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        name = path.relative_to(root).as_posix()
        folder = name.split("/")[0]
        rank = layer_of(folder)
        if rank < 0:
            problems.append("{}: folder {!r} has no layer".format(name, folder))
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = included.split("/")[0] if "/" in included else folder
            if target == folder:
                continue
            target_rank = layer_of(target)
            if target_rank < 0 or target_rank >= rank:
                problems.append("{} includes {}".format(name, included))
    return problems


def test_native_folders_include_only_lower_layers() -> None:
    assert SOURCE.is_dir()
    assert layering_problems(SOURCE) == []


@pytest.mark.parametrize(
    "files, expected",
    [
        # Downward, within a folder, and the system's own headers are fine.
        ({"profiler/a.cpp": '#include "utils/b.h"\n#include "profiler/c.h"\n#include <Python.h>\n'}, []),
        ({"module/a.cpp": '#  include "filters/b.h"\n'}, []),
        # Upward, sideways within a layer, and unplaced folders are not.
        ({"utils/a.h": '#include "profiler/b.h"\n'}, ["utils/a.h includes profiler/b.h"]),
        ({"filters/a.cpp": '#include "profiler/profiler.h"\n'}, ["filters/a.cpp includes profiler/profiler.h"]),
        ({"serialize/a.cpp": '#include "plugins/b.h"\n'}, ["serialize/a.cpp includes plugins/b.h"]),
        ({"utils/a.h": '#include "extra/b.h"\n'}, ["utils/a.h includes extra/b.h"]),
        ({"extra/a.cpp": '#include "utils/b.h"\n'}, ["extra/a.cpp: folder 'extra' has no layer"]),
    ],
)
def test_layering_check_reports_what_breaks_the_order(tmp_path: Path, files, expected) -> None:
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    assert layering_problems(tmp_path) == expected


def test_interpreter_version_checks_live_in_the_compat_header() -> None:
    outside = [
        "{}:{}".format(path.relative_to(SOURCE).as_posix(), number)
        for path in sorted(SOURCE.rglob("*"))
        if path.suffix in (".h", ".cpp") and path.relative_to(SOURCE).as_posix() != "utils/compat.h"
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
        if "PY_VERSION_HEX" in line
    ]
    assert outside == []
    assert "PY_VERSION_HEX" in (SOURCE / "utils" / "compat.h").read_text(encoding="utf-8")
