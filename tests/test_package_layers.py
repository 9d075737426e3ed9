"""The package's modules depend on each other one way: no import circle
(imports inside functions count too), and no module reaches for another
module's private names. A static check over the source with ``ast``."""

from __future__ import annotations

import ast
import importlib.machinery
import os
import shutil
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Set, Tuple

import pytest

import mavu

SOURCE = Path(__file__).resolve().parent.parent / "python" / "mavu"


def extension_modules(installed: Path, package: str = "mavu") -> Set[str]:
    """The package's compiled modules (``mavu._mavu``, ...), which have no
    source to read."""
    found = set()
    for path in installed.iterdir():
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            if path.name.endswith(suffix):
                found.add("{}.{}".format(package, path.name[: -len(suffix)]))
    return found


def source_modules(root: Path, package: str) -> Dict[str, Path]:
    modules = {}
    for path in sorted(root.rglob("*.py")):
        parts = [package] + list(path.relative_to(root).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        modules[".".join(parts)] = path
    return modules


def _private(name: str) -> bool:
    return name.startswith("_") and not (name.startswith("__") and name.endswith("__"))


def _is_type_checking(test: ast.expr) -> bool:
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"
    )


def _runtime_nodes(tree: ast.AST) -> Iterator[ast.AST]:
    """Every node, except what an ``if TYPE_CHECKING:`` block holds (read by
    type checkers only)."""
    stack = [tree]
    while stack:
        node = stack.pop()
        yield node
        if isinstance(node, ast.If) and _is_type_checking(node.test):
            stack.extend(node.orelse)
            continue
        stack.extend(ast.iter_child_nodes(node))


def _dotted(node: ast.expr) -> Optional[str]:
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        base = _dotted(node.value)
        return None if base is None else base + "." + node.attr
    return None


def check_package(root: Path, package: str, compiled: Set[str] = frozenset()) -> List[str]:
    """Problems of the package whose source is ``root``: import circles and
    private names used across modules, one text each."""
    modules = source_modules(root, package)
    known = set(modules) | set(compiled)
    problems: List[str] = []
    edges: Dict[str, Dict[str, int]] = {name: {} for name in modules}
    for name, path in modules.items():
        tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
        where = path.relative_to(root.parent)
        is_package = path.name == "__init__.py"
        aliases: Dict[str, str] = {}  # local name -> package module
        nodes = list(_runtime_nodes(tree))
        for node in nodes:
            imported: List[Tuple[str, Optional[str], str]] = []  # (module, name, bound as)
            if isinstance(node, ast.Import):
                for alias in node.names:
                    if alias.name in known:
                        bound = alias.asname or alias.name
                        imported.append((alias.name, None, bound))
            elif isinstance(node, ast.ImportFrom):
                if node.level:
                    anchor = name.split(".")
                    anchor = anchor[: len(anchor) - node.level + (1 if is_package else 0)]
                    base = ".".join(anchor + ([node.module] if node.module else []))
                else:
                    base = node.module or ""
                for alias in node.names:
                    submodule = base + "." + alias.name
                    if submodule in known:
                        imported.append((submodule, None, alias.asname or alias.name))
                    elif base in known:
                        imported.append((base, alias.name, alias.asname or alias.name))
            for module, member, bound in imported:
                if module != name and module in modules:
                    edges[name].setdefault(module, node.lineno)
                if member is not None and _private(member) and module != name:
                    problems.append("{}:{} imports the private name {} from {}".format(where, node.lineno, member, module))
                if member is None:
                    aliases[bound] = module
        for node in nodes:
            if isinstance(node, ast.Attribute) and _private(node.attr):
                owner = _dotted(node.value)
                module = aliases.get(owner) if owner is not None else None
                if module is None and owner in known:
                    module = owner
                if module is not None and module != name:
                    problems.append("{}:{} uses the private name {} of {}".format(where, node.lineno, node.attr, module))
    return sorted(problems) + _circles(edges, modules, root)


def _circles(edges: Dict[str, Dict[str, int]], modules: Dict[str, Path], root: Path) -> List[str]:
    """One text per import circle: each module with the line that imports
    the next."""
    index: Dict[str, int] = {}
    low: Dict[str, int] = {}
    stack: List[str] = []
    on_stack: Set[str] = set()
    found: List[str] = []

    def visit(module: str) -> None:  # Tarjan's strongly connected components
        index[module] = low[module] = len(index)
        stack.append(module)
        on_stack.add(module)
        for target in edges[module]:
            if target not in index:
                visit(target)
                low[module] = min(low[module], low[target])
            elif target in on_stack:
                low[module] = min(low[module], index[target])
        if low[module] == index[module]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == module:
                    break
            if len(component) > 1:
                found.append(_describe_circle(sorted(component), edges, modules, root))

    for module in sorted(edges):
        if module not in index:
            visit(module)
    return found


def _describe_circle(component: List[str], edges: Dict[str, Dict[str, int]], modules: Dict[str, Path], root: Path) -> str:
    # Walk from the first module along edges inside the component back to it.
    members = set(component)
    path = [component[0]]
    seen = {component[0]}
    while True:
        current = path[-1]
        targets = sorted(t for t in edges[current] if t in members)
        if component[0] in targets and len(path) > 1:
            path.append(component[0])
            break
        following = next((t for t in targets if t not in seen), None)
        if following is None:
            path.append(targets[0])
            break
        path.append(following)
        seen.add(following)
    steps = [
        "{} ({}:{})".format(a, modules[a].relative_to(root.parent), edges[a][b]) for a, b in zip(path, path[1:])
    ]
    return "import circle: " + " -> ".join(steps + [path[-1]])


@pytest.fixture(scope="module")
def compiled():
    return extension_modules(Path(mavu.__file__).parent)


def test_modules_import_one_way_and_only_public_names(compiled):
    assert compiled, "the installed package has no compiled modules"
    assert check_package(SOURCE, "mavu", compiled) == []


@pytest.mark.parametrize(
    "module_file, planted, expected",
    [
        # The documents module sits below the command line: reaching up to
        # it, even from inside a function, closes a circle.
        (
            "documents.py",
            "\n\ndef _late():\n    from mavu.cli import commands\n",
            "mavu.documents (mavu/documents.py:",
        ),
        ("model.py", "\nfrom mavu import export\n", "-> mavu.model (mavu/model.py:"),
        ("web/server.py", "\nfrom ..cli.commands import dispatch\n", "mavu.web.server (mavu/web/server.py:"),
        ("export.py", "\nfrom mavu.model import _split_path_text\n", "mavu/export.py:"),
        ("cli/commands.py", "\nfrom mavu import db\nx = db._scan_document\n", "uses the private name _scan_document of mavu.db"),
        ("terminal.py", "\nimport mavu.render\ny = mavu.render._plain\n", "uses the private name _plain of mavu.render"),
    ],
    ids=["circle-through-a-function", "circle-at-module-level", "circle-by-relative-import", "private-import", "private-attribute", "private-dotted-attribute"],
)
def test_check_reports_what_is_planted(tmp_path, compiled, module_file, planted, expected):
    copy = tmp_path / "mavu"
    shutil.copytree(SOURCE, copy, ignore=shutil.ignore_patterns("__pycache__"))
    with open(os.path.join(copy, module_file), "a", encoding="utf-8") as handle:
        handle.write(planted)
    problems = check_package(copy, "mavu", compiled)
    assert len(problems) == 1 and expected in problems[0], problems


def test_check_allows_compiled_modules_dunders_and_type_checking_imports(tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("from pkg.low import VALUE\n")
    (package / "low.py").write_text(
        "from typing import TYPE_CHECKING\n"
        "from pkg import _native\n"
        "from pkg.version import __version__\n"
        "VALUE = _native.ANSWER\n"
        "_mine = 1\n"
        "print(_mine)\n"
        "if TYPE_CHECKING:\n"
        "    from pkg.high import High\n"
    )
    (package / "version.py").write_text("__version__ = '1'\n")
    (package / "high.py").write_text("from pkg import low\nclass High:\n    size = low.VALUE\n")
    assert check_package(package, "pkg", {"pkg._native"}) == []
    (package / "low.py").write_text("from pkg.high import High\n")
    assert check_package(package, "pkg", {"pkg._native"}) == [
        "import circle: pkg.high (pkg/high.py:1) -> pkg.low (pkg/low.py:1) -> pkg.high"
    ]
