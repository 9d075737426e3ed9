"""Which frames are recorded: the user's code, not libraries, frozen or
generated code, nor mavu's own package; the include list wins over every
other rule and the ignore list skips more."""

from __future__ import annotations

import _thread
import base64
import hashlib
import importlib
import importlib.util
import json
import logging
import operator
import os
import shutil
import subprocess
import sys
import textwrap
import zipfile

import attr
import more_itertools
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import mavu.profiler
from mavu import _mavu, _mavu_testing

from conftest import decode_document, records_of

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "samples")


def filters(include=(), ignore=()):
    return {"filters": {"include_frames": list(include), "ignore_frames": list(ignore)}}


def frames(document):
    return [r for r in records_of(document) if r.get("type") == "frame"]


def file_of(record):
    return record["path"].rsplit(":", 1)[0]


def as_recorded(filename):
    """``filename`` as a record names it: relative to the working directory
    when it lies below it (the package's folder does, when the virtual
    environment is inside the checkout)."""
    cwd = os.getcwd().rstrip(os.sep) + os.sep
    return filename[len(cwd):] if filename.startswith(cwd) else filename


def compiled(filename, source, name, **namespace):
    """The function `name` defined by `source`, compiled as if it lived in
    `filename`."""
    namespace.setdefault("__name__", "generated")
    exec(compile(textwrap.dedent(source), filename, "exec"), namespace)
    return namespace[name]


def chain(*filenames):
    """Functions that call each other, the first named "target", each in the
    file given; returns the last (the outermost caller)."""
    fn = compiled(filenames[0], "def target():\n    return 1\n", "target")
    for depth, filename in enumerate(filenames[1:], 1):
        fn = compiled(filename, "def link_%d():\n    return inner()\n" % depth, "link_%d" % depth, inner=fn)
    return fn


def run_outermost(entry, timeout=30):
    """Runs `entry` as the outermost Python frame of a new thread (only C
    code below it, so its f_back is None) and waits until it has returned."""
    done = _thread.allocate_lock()
    done.acquire()
    calls = map(operator.methodcaller("__call__"), [entry, done.release])
    _thread.start_new_thread(list, (calls,))
    assert done.acquire(timeout=timeout), "the thread did not finish"


# ---------------------------------------------------------------- file names

# Files of the installed package, whatever their name; a user's own folder
# called mavu is the user's code.
PACKAGE_DIR = os.path.dirname(os.path.abspath(mavu.__file__))
OWN_PACKAGE = [
    os.path.join(PACKAGE_DIR, name)
    for name in ("config.py", "plugins.py", "traces.py", "export.py", "web/server.py", "not_yet_written.py")
]

APP = "/home/u/proj/app/x.py"
JSON = "/usr/lib/python3.8/json/decoder.py"

# (file name of the called function, include texts, ignore texts, recorded)
FILE_NAME_CASES = [
    (APP, [], [], True),
    (JSON, [], [], False),
    (JSON, ["json/"], [], True),
    (JSON, ["JSON/"], [], False),
    (JSON, ["nowhere/", "json/"], [], True),
    ("/home/u/venv/lib/python3.11/site-packages/app/x.py", [], [], False),
    ("/home/u/venv/lib/python3.11/site-packages/app/x.py", ["/app/x.py"], [], True),
    ("/srv/site-packages/app/x.py", [], [], False),
    ("/srv/site-packages-old/app/x.py", [], [], True),
    ("/home/u/mylib/pythonic/x.py", [], [], False),
    ("<frozen importlib._bootstrap>", [], [], False),
    ("<frozen>", [], [], True),
    ("<frozenset>", [], [], True),
    ("<string>", [], [], False),
    ("/tmp/<string>/x.py", [], [], False),
    ("<pytest match expression>", [], [], False),
    ("<pytest match expression> ", [], [], True),
    ("x<pytest match expression>", [], [], True),
    ("<attrs generated init app.C>", [], [], False),
    (" <attrs generated init app.C>", [], [], True),
    ("/home/u/proj/mavu/views.py", [], [], True),
    ("/home/u/proj/mavu/utils.py", [], [], True),
    ("/home/u/proj/mavu/config.py", [], [], True),
    (APP, [""], [], True),
    (APP, [], [""], False),
    (APP, [""], [""], True),
    (APP, [], ["app/"], False),
    (APP, [], ["nowhere/", "app/"], False),
    (APP, [], ["App/"], True),
    (APP, ["app/x"], ["app/"], True),
    (JSON, ["json/"], ["json/"], True),
    ("<string>", ["<string>"], [], True),
    (APP, [], [APP + "/longer than the file name"], True),
] + [(path, [], [], False) for path in OWN_PACKAGE] + [(OWN_PACKAGE[0], [PACKAGE_DIR], [], True)]


@pytest.mark.parametrize("filename, include, ignore, recorded", FILE_NAME_CASES)
def test_file_name_rules(record, filename, include, ignore, recorded):
    target = chain(filename)

    def run():
        return target()

    document = record(run, config=filters(include, ignore))
    names = {(file_of(r), r["co_name"]) for r in frames(document)}
    assert ((as_recorded(filename), "target") in names) is recorded
    if "" not in ignore or "" in include:
        # The profiler was recording all along: the caller in this file is.
        assert "run" in {name for _, name in names}


def test_rejected_frame_leaves_no_trace_in_call_frames(record):
    """A library frame between two user frames: the inner user frame's call
    site is the outer user frame, as if the library frame were not there."""
    inner = compiled(APP, "def inner():\n    return 1\n", "inner")
    library = compiled(JSON, "def library():\n    return inner()\n", "library", inner=inner)
    outer = compiled("/home/u/proj/app/y.py", "def outer():\n    return library()\n", "outer", library=library)
    document = record(outer)
    by_name = {(r["co_name"], r["event"]): r for r in frames(document)}
    assert ("library", "call") not in by_name
    site = by_name[("inner", "call")]["user_code_call_site"]
    assert site["call_frame_id"] == by_name[("outer", "call")]["frame_id"]


# ----------------------------------------------------------------- real code

def _json_use():
    return json.loads('{"a": [1, 2, {"b": null}]}')


def _more_itertools_use():
    return list(more_itertools.chunked(range(7), 3))


def _exec_use():
    namespace = {"__name__": "made_by_exec"}
    exec("def made_by_exec(x):\n    return x * 2\nresult = made_by_exec(4)\n", namespace)
    return namespace["result"]


def _companion_use():
    return mavu.profiler.new_trace_id()


def _attrs_use():
    @attr.s
    class Point:
        x = attr.ib()
        y = attr.ib(default=0)

    p = Point(1)
    return repr(p), p == Point(1, 0)


def _file_marker(module):
    return os.sep + os.path.basename(os.path.dirname(module.__file__)) + os.sep


# (what runs, a text that occurs in the file names of its library frames)
REAL_CODE = [
    pytest.param(_json_use, _file_marker(json), id="stdlib-json"),
    pytest.param(_more_itertools_use, _file_marker(more_itertools), id="pypi-package"),
    pytest.param(_exec_use, "<string>", id="exec"),
    pytest.param(_companion_use, os.sep + "mavu" + os.sep + "profiler.py", id="companion-package"),
    pytest.param(_attrs_use, "<attrs generated", id="attrs-generated"),
]


@pytest.mark.parametrize("use, marker", REAL_CODE)
def test_real_library_code_is_recorded_only_when_included(record, use, marker):
    skipped = record(use, config=filters())
    assert [r for r in frames(skipped) if marker in r["path"]] == []
    assert use.__name__ in {r["co_name"] for r in frames(skipped)}

    included = record(use, config=filters(include=[marker]))
    assert [r for r in frames(included) if marker in r["path"]] != []


def test_library_calling_back_into_user_code(record):
    seen = []

    def encode(obj):
        seen.append(obj)
        return sorted(obj)

    def use():
        return json.dumps({"k": {3, 1}}, default=encode)

    document = record(use, config=filters())
    names = [r["co_name"] for r in frames(document)]
    assert seen == [{1, 3}]
    assert names.count("encode") == 2  # its call and its return
    assert not [r for r in frames(document) if _file_marker(json) in r["path"]]


def test_frozen_import_machinery(record, tmp_path, monkeypatch):
    (tmp_path / "freshly_imported.py").write_text("VALUE = 1\n")
    monkeypatch.syspath_prepend(str(tmp_path))

    def use():
        return importlib.import_module("freshly_imported").VALUE

    skipped = record(use, config=filters())
    assert [r for r in frames(skipped) if r["path"].startswith("<frozen ")] == []
    assert "<module>" in {r["co_name"] for r in frames(skipped)}  # the module's own code

    sys.modules.pop("freshly_imported")
    included = record(use, config=filters(include=["<frozen importlib._bootstrap"]))
    assert [r for r in frames(included) if r["path"].startswith("<frozen importlib._bootstrap")] != []


def test_project_folder_named_mavu(record, tmp_path):
    folder = tmp_path / "proj" / "mavu"
    folder.mkdir(parents=True)
    (folder / "utils.py").write_text("def helper():\n    return 1\n")
    (folder / "views.py").write_text("import proj_mavu_utils\n\ndef view():\n    return proj_mavu_utils.helper()\n")
    modules = {}
    for stem in ("utils", "views"):
        module_spec = importlib.util.spec_from_file_location("proj_mavu_" + stem, str(folder / (stem + ".py")))
        module = importlib.util.module_from_spec(module_spec)
        sys.modules[module_spec.name] = module
        module_spec.loader.exec_module(module)
        modules[stem] = module
    try:
        document = record(modules["views"].view)
    finally:
        sys.modules.pop("proj_mavu_utils")
        sys.modules.pop("proj_mavu_views")
    # Only the installed package's own folder is skipped: a project folder
    # that happens to be called mavu, with a utils.py like the package's, is
    # the user's code.
    names = {r["co_name"] for r in frames(document)}
    assert {"view", "helper"} <= names


def test_package_run_from_a_source_folder_records_none_of_its_files(tmp_path):
    """Outside site-packages (a checkout on sys.path, an editable install)
    the library rule does not hide the package: every one of its files, not
    only the ones a list names, is still left out."""
    source = tmp_path / "src"
    shutil.copytree(PACKAGE_DIR, str(source / "mavu"), ignore=shutil.ignore_patterns("__pycache__"))
    program = textwrap.dedent(
        """
        import json, os, sys
        import mavu, mavu.db
        from mavu import serialize
        assert mavu.__file__.startswith(sys.argv[1]), mavu.__file__

        def make(filename):
            namespace = {"__name__": "generated"}
            exec(compile("def target():\\n    return 1\\n", filename, "exec"), namespace)
            return namespace["target"]

        package_file = make(os.path.join(os.path.dirname(mavu.__file__), "reading", "model.py"))
        user_file = make(os.path.join(sys.argv[1], "proj", "mavu", "utils.py"))
        with mavu.trace(db_path="t.db") as trace_id:
            package_file()
            user_file()
        (document,) = mavu.db.load_trace("t.db", trace_id)
        records = serialize.loads(document)["frames_of_interest"]
        print(json.dumps(sorted({r["path"].rsplit(":", 1)[0] for r in records})))
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", program, str(source)],
        cwd=str(tmp_path), env=dict(os.environ, PYTHONPATH=str(source)),
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    files = json.loads(result.stdout)
    assert any(f.endswith("proj/mavu/utils.py") for f in files), files
    assert not [f for f in files if "reading/model.py" in f or f.startswith(str(source / "mavu"))], files


# ------------------------------------------------------------------ attrs rule

MAKE = "/home/u/venvless/attr/_make.py"


# Files of the callers of "target", innermost first; target lives in APP.
@pytest.mark.parametrize(
    "callers, recorded",
    [
        ([MAKE], False),
        (["/home/u/proj/attrs/_make.py"], True),
        (["/home/u/proj/attr/_make.pyx"], True),
        (["", MAKE], False),
        (["", "/home/u/proj/other.py"], True),
        (["/home/u/proj/other.py", MAKE], True),
        (["", "", MAKE], True),
    ],
)
def test_attrs_rule_callers(record, callers, recorded):
    outermost = chain(APP, *callers)
    document = record(outermost)
    assert ("target" in {r["co_name"] for r in frames(document)}) is recorded


def test_attrs_rule_at_the_bottom_of_the_stack(make_profiler):
    """A caller with an empty file name and nothing below it: the rule does
    not hold. And a frame with no caller at all is recorded."""
    target = chain(APP)
    below = make_profiler()
    bottom = make_profiler()
    entry_below = compiled(
        "",
        """
        def entry():
            register(profiler)
            try:
                target()
            finally:
                stop()
        """,
        "entry",
        register=_mavu.register_profiler, stop=_mavu.register_noop_profiler, profiler=below, target=target,
    )
    entry_bottom = compiled(
        APP, "def bottom():\n    register(profiler)\n", "bottom", register=_mavu.register_profiler, profiler=bottom
    )
    run_outermost(entry_below)
    run_outermost(entry_bottom)
    names_below = {r["co_name"] for r in frames(decode_document(below.native_profiler.build_trace()))}
    bottom_records = frames(decode_document(bottom.native_profiler.build_trace()))
    assert "target" in names_below
    assert [(r["co_name"], r["event"]) for r in bottom_records] == [("bottom", "return")]


def test_attrs_package_hooks(record):
    """Real attrs: its generated methods are skipped, so is a hook that
    attr/_make.py calls directly; a method that the generated __init__
    calls is the user's and recorded."""
    seen = []

    def transformer(cls, fields):
        seen.append(cls.__name__)
        return fields

    def use():
        @attr.s(field_transformer=transformer)
        class Account:
            owner = attr.ib()

            def __attrs_post_init__(self):
                self.opened = True

        return Account("ann")

    document = record(use, config=filters())
    names = {r["co_name"] for r in frames(document)}
    assert seen == ["Account"]
    assert "__attrs_post_init__" in names
    assert "transformer" not in names
    assert not [r for r in frames(document) if r["path"].startswith("<attrs generated")]

    here = os.path.basename(__file__)
    included = record(use, config=filters(include=[here]))
    assert "transformer" in {r["co_name"] for r in frames(included)}


@pytest.mark.parametrize("callers", [["/home/u/proj/bad\udcff.py"], ["", "/home/u/proj/bad\udcff.py"]],
                         ids=["direct-caller", "caller-of-nameless-caller"])
def test_caller_file_name_not_utf8(record, caplog, callers):
    """A caller whose file name holds a lone surrogate: the attrs rule does
    not hold, the callee is recorded, and nothing unwinds into the program.
    The caller's own events are reported as failed (its file name cannot be
    written into a record), never the callee's."""
    outermost = chain(APP, *(name.replace("\udcff", "_") for name in callers))
    links = [outermost]
    while "inner" in links[-1].__globals__:
        links.append(links[-1].__globals__["inner"])
    # links run from the outermost caller down to target; callers are
    # listed innermost first.
    for link, name in zip(links[-2::-1], callers):
        link.__code__ = link.__code__.replace(co_filename=name)

    with caplog.at_level(logging.WARNING, logger="mavu"):
        document = record(outermost)
    records = frames(document)
    assert [r["event"] for r in records if r["co_name"] == "target"] == ["call", "return"]
    failed = {rec.args[1] for rec in caplog.records if rec.name == "mavu"}
    assert "target" not in failed


# ------------------------------------------------------------------- finders

@settings(max_examples=400, deadline=None)
@given(
    needle=st.lists(st.sampled_from(b"ab/\xff"), max_size=6).map(bytes),
    haystack=st.lists(st.sampled_from(b"ab/\xff"), max_size=40).map(bytes),
)
def test_finder_agrees_with_python(needle, haystack):
    assert _mavu_testing.finder_occurs(needle, haystack) is (needle in haystack)


@pytest.mark.parametrize(
    "needle, haystack",
    [
        (b"x" * 300, b"y" * 10 + b"x" * 300),
        (b"a" + b"x" * 299, b"x" * 299 + b"a" + b"x" * 299),
        (b"ab" * 200, b"b" + b"ab" * 200),
        (b"lib/python", b"/root/.pyenv/versions/3.11.7/lib/python3.11/json/decoder.py"),
        (b"/site-packages/", b"/v/lib/python3.11/site-packages"),
        (b"\x00", b"a\x00b"),
    ],
)
def test_finder_long_needles_and_edges(needle, haystack):
    assert _mavu_testing.finder_occurs(needle, haystack) is (needle in haystack)
    assert _mavu_testing.finder_occurs(needle, haystack[:-1]) is (needle in haystack[:-1])


# ------------------------------------------- a project in a virtual environment

SAMPLE = os.path.join(SAMPLES, "sampleapp")

# Every frame of sampleapp.main() and of importing sampleapp, by file and
# qualified name; the same on every interpreter.
SAMPLE_NAMES = {
    ("sampleapp/__init__.py", "sampleapp.<module>"),
    ("sampleapp/core.py", "sampleapp.core.<module>"),
    ("sampleapp/core.py", "sampleapp.core.main"),
    ("sampleapp/core.py", "sampleapp.core.main.<locals>.describe"),
    ("sampleapp/core.py", "sampleapp.core.shape_kind"),
    ("sampleapp/core.py", "sampleapp.core.encode_shape"),
    ("sampleapp/shapes.py", "sampleapp.shapes.<module>"),
    ("sampleapp/shapes.py", "sampleapp.shapes.Shape"),
    ("sampleapp/shapes.py", "sampleapp.shapes.Shape.Meta"),
    ("sampleapp/shapes.py", "sampleapp.shapes.Shape.__init__"),
    ("sampleapp/shapes.py", "sampleapp.shapes.Shape.area"),
    ("sampleapp/shapes.py", "sampleapp.shapes.Shape.side_length"),
    ("sampleapp/shapes.py", "sampleapp.shapes.Shape.square"),
    ("sampleapp/shapes.py", "sampleapp.shapes.total_area"),
}


def build_wheel(directory, files):
    """A wheel of sampleapp holding `files` (archive name -> bytes), written
    by hand so that installing needs no build backend and no network."""
    dist_info = "sampleapp-0.1.0.dist-info"
    files = dict(files)
    files[dist_info + "/METADATA"] = b"Metadata-Version: 2.1\nName: sampleapp\nVersion: 0.1.0\n" \
                                     b"Requires-Dist: more-itertools\n"
    files[dist_info + "/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: mavu-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    lines = []
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        lines.append("%s,sha256=%s,%d" % (name, digest, len(data)))
    lines.append(dist_info + "/RECORD,,")
    files[dist_info + "/RECORD"] = ("\n".join(lines) + "\n").encode()
    path = os.path.join(str(directory), "sampleapp-0.1.0-py3-none-any.whl")
    with zipfile.ZipFile(path, "w") as wheel:
        for name, data in files.items():
            wheel.writestr(name, data)
    return path


def site_packages(venv):
    version = "python%d.%d" % sys.version_info[:2]
    return os.path.join(str(venv), "lib", version, "site-packages")


def make_venv(project, editable):
    """A virtual environment of this interpreter inside `project`, with
    sampleapp pip-installed (editable: pointing at `project`; otherwise
    copied into site-packages), more-itertools beside it, and this
    environment's site-packages added last so that mavu can be imported."""
    pip_spec = importlib.util.find_spec("pip")
    if pip_spec is None:
        pytest.skip("pip is needed to install into the virtual environment")
    venv = project / ".venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120)
    target = site_packages(venv)
    assert os.path.isdir(target)

    if editable:
        files = {"__editable__.sampleapp.pth": (str(project) + "\n").encode()}
    else:
        files = {}
        for name in os.listdir(os.path.join(SAMPLE, "sampleapp")):
            if name.endswith(".py"):
                with open(os.path.join(SAMPLE, "sampleapp", name), "rb") as f:
                    files["sampleapp/" + name] = f.read()
    wheel = build_wheel(project.parent, files)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(pip_spec.origin)))
    subprocess.run(
        [os.path.join(str(venv), "bin", "python"), "-m", "pip", "install", "-q", "--no-deps", "--no-index",
         "--disable-pip-version-check", wheel],
        check=True, timeout=300, env=env,
    )

    # The dependency, installed beside the project as pip would.
    dependency = os.path.dirname(more_itertools.__file__)
    shutil.copytree(dependency, os.path.join(target, os.path.basename(dependency)))
    import site

    with open(os.path.join(target, "zz_test_environment.pth"), "w") as f:
        for directory in site.getsitepackages():
            f.write("import site; site.addsitedir(%r)\n" % directory)
    return venv


def profile_sample(project, venv, config):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    proc = subprocess.run(
        [os.path.join(str(venv), "bin", "python"), "run.py", json.dumps(config)],
        cwd=str(project), capture_output=True, text=True, timeout=300, env=env,
    )
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines()]


@pytest.fixture(scope="module")
def sample_projects(tmp_path_factory):
    projects = {}
    for editable in (True, False):
        project = tmp_path_factory.mktemp("editable" if editable else "installed") / "sampleapp"
        shutil.copytree(SAMPLE, str(project))
        if not editable:
            shutil.rmtree(str(project / "sampleapp"))  # only the installed copy exists
        projects[editable] = (project, make_venv(project, editable))
    return projects


def test_sample_project_in_venv_records_only_its_own_frames(sample_projects):
    project, venv = sample_projects[True]
    records = profile_sample(project, venv, filters())
    # Paths are relative to the project (the working directory): nothing
    # from the venv, the standard library, frozen modules or mavu.
    assert {path.rsplit(":", 1)[0] for path, _, _, _ in records} == {
        "sampleapp/__init__.py", "sampleapp/core.py", "sampleapp/shapes.py"}
    assert {(path.rsplit(":", 1)[0], qualname) for path, _, qualname, _ in records} == SAMPLE_NAMES
    calls = [co_name for _, co_name, _, event in records if event == "call"]
    returns = [co_name for _, co_name, _, event in records if event == "return"]
    assert sorted(calls) == sorted(returns)
    assert calls.count("shape_kind") == 3 and calls.count("encode_shape") == 3


def test_sample_project_installed_into_site_packages(sample_projects):
    project, venv = sample_projects[False]
    assert profile_sample(project, venv, filters()) == []

    # The venv lies inside the project folder, so "/sampleapp/" would name
    # every file of the venv: the include text says which sampleapp.
    marker = "site-packages/sampleapp/"
    records = profile_sample(project, venv, filters(include=[marker]))
    assert records
    assert all(marker in path for path, _, _, _ in records)
    named = {(path.rsplit(":", 1)[0].split(marker)[1], qualname) for path, _, qualname, _ in records}
    assert named == {(path.split("/", 1)[1], qualname) for path, qualname in SAMPLE_NAMES}
