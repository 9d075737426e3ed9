"""`mavu run` runs a program exactly as `python` does. The same probe, run
as a script (given in several ways), a compiled file, a folder, a zip
archive, a module and a package, with `python` and with `mavu run`, must
print the same thing on stdout and on stderr (apart from mavu's summary
line) and end with the same exit status: sys.argv, sys.path[0], __file__,
__spec__, __loader__, __cached__, the __main__ module, what is left of it at
exit, tracebacks and warnings with their file names, SystemExit's codes,
KeyboardInterrupt. The interpreter differs from version to version (3.8
keeps a script's name as given), so the comparison runs on each one; and the
trace stores the command as it was typed."""

from __future__ import annotations

import os
import py_compile
import re
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path
from typing import Dict, List

import msgpack
import pytest

from mavu import db

TIMEOUT = 120
MAVU = Path(sys.executable).parent / ("mavu.exe" if os.name == "nt" else "mavu")
SUMMARY = re.compile(r"^mavu: trace (trc_[0-9A-Z]{26}) saved to .*\n", re.M)

PROBE = '''\
"""The probe's docstring."""
import atexit
import builtins
import json
import os
import sys


def loader_facts(loader):
    if isinstance(loader, type):
        return loader.__name__
    return [type(loader).__name__] + [getattr(loader, name, None) for name in ("name", "path", "archive", "prefix")]


def fail(text):
    raise ValueError("bad " + text)


def outer(text):
    fail(text)


def square(n):
    return n * n


def at_exit():
    main = sys.modules["__main__"]
    print(json.dumps({
        "same __main__ at exit": main.__dict__ is namespace,
        "__file__ left": hasattr(main, "__file__"),
        "__cached__ left": hasattr(main, "__cached__"),
        "argv at exit": sys.argv,
        "last_value": repr(getattr(sys, "last_value", None)),
        "last_exc": repr(getattr(sys, "last_exc", None)),
    }), flush=True)


# A process started by multiprocessing's "spawn" imports this module again
# under another name, and must not run the rest.
if __name__ == "__main__":
    found = globals()["__spec__"]
    print(json.dumps({
        "argv": sys.argv,
        "path0": sys.path[0],
        "name": __name__,
        "file": globals().get("__file__", "<unset>"),
        "cached": globals().get("__cached__", "<unset>"),
        "package": __package__,
        "doc": __doc__,
        "module": found and [found.name, found.origin, found.parent, found.cached, found.has_location, loader_facts(found.loader)],
        "loader": loader_facts(__loader__),
        "dunders": sorted(name for name in globals() if name.startswith("__")),
        "builtins is the module": __builtins__ is builtins,
        "annotations": globals().get("__annotations__", "<unset>"),
        "runs in sys.modules['__main__']": sys.modules["__main__"].__dict__ is globals(),
        "main module": repr(sys.modules["__main__"]),
        "code file": sys._getframe().f_code.co_filename,
    }, indent=1), flush=True)
    namespace = globals()
    atexit.register(at_exit)

    action = sys.argv[1] if len(sys.argv) > 1 else ""
    if action.startswith("exit:"):
        code = action[5:]
        codes = {"none": None, "true": True, "text": "stopped: disk full"}
        sys.exit(codes[code] if code in codes else int(code))
    elif action == "raise":
        outer("input")
    elif action == "chained":
        try:
            outer("first")
        except ValueError as error:
            raise KeyError("second") from error
    elif action == "keyboard":
        raise KeyboardInterrupt
    elif action == "failing-hook":
        def hook(kind, value, tb):
            raise RuntimeError("hook failed on " + kind.__name__)

        sys.excepthook = hook
        outer("input")
    elif action == "chdir-raise":
        os.chdir("elsewhere")
        outer("after chdir")
    elif action == "open-beside":
        os.chdir("elsewhere")
        with open(os.path.join(os.path.dirname(__file__), "data.txt")) as handle:
            print(handle.read(), flush=True)
    elif action == "warn":
        import warnings

        warnings.warn("careful")
        warnings.warn("old", DeprecationWarning)
    elif action == "pickle":
        import pickle

        class Thing:
            pass

        print(type(pickle.loads(pickle.dumps(Thing()))).__module__, flush=True)
    elif action == "spawn":
        import multiprocessing

        with multiprocessing.get_context("spawn").Pool(1) as pool:
            print(pool.map(square, range(4)), flush=True)
'''

CASES = {
    "script": ["probe.py", "--db", "-x"],
    "script ./": ["./probe.py"],
    "script in a folder": ["sub/probe.py", "a b"],
    "script through ..": ["sub/../probe.py"],
    "script by absolute path": ["{here}/probe.py"],
    "script through a link": ["link.py"],
    "compiled script": ["probe.pyc"],
    "folder": ["appdir", "x"],
    "zip archive": ["app.zip", "x"],
    "module": ["-m", "probe", "-m", "x"],
    "package": ["-m", "pkg"],
    "module of a package": ["-m", "pkg.mod", "x"],
    "exit None": ["probe.py", "exit:none"],
    "exit 3": ["probe.py", "exit:3"],
    "exit 256": ["probe.py", "exit:256"],
    "exit -1": ["probe.py", "exit:-1"],
    "exit True": ["probe.py", "exit:true"],
    "exit with text": ["probe.py", "exit:text"],
    "module exits with text": ["-m", "pkg.mod", "exit:text"],
    "raise": ["probe.py", "raise"],
    "module raises": ["-m", "pkg.mod", "raise"],
    "zip archive raises": ["app.zip", "raise"],
    "chained exception": ["probe.py", "chained"],
    "sys.excepthook fails": ["probe.py", "failing-hook"],
    "KeyboardInterrupt": ["probe.py", "keyboard"],
    "module interrupted": ["-m", "pkg", "keyboard"],
    "changes folder, then raises": ["probe.py", "chdir-raise"],
    "changes folder, opens a file beside itself": ["probe.py", "open-beside"],
    "warnings": ["probe.py", "warn"],
    "module warns": ["-m", "pkg.mod", "warn"],
    "pickles a class of __main__": ["probe.py", "pickle"],
    "module pickles a class of __main__": ["-m", "pkg.mod", "pickle"],
    "multiprocessing spawns": ["probe.py", "spawn"],
    "module of a package spawns": ["-m", "pkg.mod", "spawn"],
    "syntax error": ["broken.py"],
}


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    here = tmp_path_factory.mktemp("run-like-python")
    for name in ("probe.py", "sub/probe.py", "pkg/__main__.py", "pkg/mod.py", "appdir/__main__.py"):
        path = here / name
        path.parent.mkdir(exist_ok=True)
        path.write_text(PROBE)
        (path.parent / "data.txt").write_text("beside " + name)
    (here / "pkg" / "__init__.py").write_text("")
    (here / "elsewhere").mkdir()
    (here / "broken.py").write_text("print('never')\ndef f(:\n    pass\n")
    py_compile.compile(str(here / "probe.py"), cfile=str(here / "probe.pyc"), doraise=True)
    with zipfile.ZipFile(str(here / "app.zip"), "w") as archive:
        archive.writestr("__main__.py", PROBE)
    try:
        os.symlink(os.path.join("sub", "probe.py"), str(here / "link.py"))
    except (OSError, NotImplementedError):
        pass
    return here


def child(command: List[str], cwd: Path, env: Dict[str, str]) -> subprocess.CompletedProcess:
    environment = dict(os.environ)
    environment.pop("PYTHONPATH", None)
    environment.update(env)
    return subprocess.run(command, cwd=str(cwd), capture_output=True, text=True, timeout=TIMEOUT, env=environment)


def check_same_as_python(project: Path, args: List[str], env: Dict[str, str]) -> None:
    expected = child([sys.executable] + args, project, env)
    got = child([str(MAVU), "run"] + args, project, env)
    summary = SUMMARY.search(got.stderr)
    assert summary, got.stderr
    assert got.stdout == expected.stdout
    assert got.stderr[: summary.start()] + got.stderr[summary.end() :] == expected.stderr
    assert got.returncode == expected.returncode
    # The trace says what was run, as it was typed after `python`.
    document = db.load_trace(str(project / ".mavu" / "db.sqlite3"), summary.group(1))[-1]
    assert msgpack.unpackb(document, raw=False, strict_map_key=False)["command_line_args"] == args


@pytest.mark.parametrize("args", list(CASES.values()), ids=list(CASES))
def test_mavu_run_matches_python(project, args):
    args = [arg.replace("{here}", os.path.realpath(str(project))) for arg in args]
    if args[0] == "link.py" and not (project / "link.py").exists():
        pytest.skip("no symbolic links here")
    check_same_as_python(project, args, {})


@pytest.mark.parametrize("args", [["probe.py"], ["-m", "pkg.mod"], ["appdir"]], ids=["script", "module", "folder"])
def test_safe_path_mode_matches_python(project, args):
    # From 3.11, PYTHONSAFEPATH puts neither the script's folder nor the
    # working directory first on sys.path (a folder to run still goes
    # there); before, it changes nothing. The module is found through
    # PYTHONPATH.
    check_same_as_python(project, args, {"PYTHONSAFEPATH": "1", "PYTHONPATH": str(project)})
