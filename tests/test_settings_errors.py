"""One settings path and one error family: every entry point (the API,
`mavu run`, `pytest --mavu`, the web middleware) checks every setting, the
plugins' and the serializer's included, before anything runs, and reports a
mistake as one mavu.ConfigError that names where the value came from, the
key, the value and what was expected, with the name meant for a near miss.
From the command line it is one line and exit status 2; from pytest one
usage error line."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any, Callable, Dict, List, Tuple

import pytest

import mavu
import mavu.middleware
import mavu.serialize

TIMEOUT = 120
MAVU = Path(sys.executable).parent / ("mavu.exe" if os.name == "nt" else "mavu")

# name: (pyproject.toml, the same as keyword arguments, as `--config`, what the message says)
MISTAKES: Dict[str, Tuple[str, Dict[str, Any], str, List[str]]] = {
    "unknown key": (
        "[tool.mavu]\ntreading = false\n",
        {"treading": False},
        "treading=false",
        ["unknown key 'treading' (did you mean 'threading'?)"],
    ),
    "wrong type": (
        '[tool.mavu]\nsqlite_busy_timeout = "long"\n',
        {"sqlite_busy_timeout": "long"},
        'sqlite_busy_timeout="long"',
        ["sqlite_busy_timeout = 'long' (str): expected a whole number of seconds"],
    ),
    "plugin name": (
        '[tool.mavu.plugins]\ndisabled = ["loging"]\n',
        {"plugins": {"disabled": ["loging"]}},
        'plugins.disabled=["loging"]',
        ["plugins.disabled[0] = 'loging' (str): expected the name of a built-in plugin", "did you mean 'logging'?"],
    ),
    "plugins key": (
        '[tool.mavu.plugins]\ndisable = ["logging"]\n',
        {"plugins": {"disable": ["logging"]}},
        'plugins.disable=["logging"]',
        ["unknown key 'plugins.disable' (did you mean 'disabled'?)"],
    ),
    "serializer key": (
        "[tool.mavu.serializer]\nmax_dept = 3\n",
        {"serializer": {"max_dept": 3}},
        "serializer.max_dept=3",
        ["unknown key 'serializer.max_dept' (did you mean 'max_depth'?)"],
    ),
    "serializer value": (
        "[tool.mavu.serializer]\nmax_depth = 0\n",
        {"serializer": {"max_depth": 0}},
        "serializer.max_depth=0",
        ["serializer.max_depth = 0 (int): "],
    ),
}


@pytest.fixture
def project(tmp_path, monkeypatch):
    """A project whose program and test leave a file "ran" when they run."""
    folder = tmp_path / "proj"
    folder.mkdir()
    (folder / "prog.py").write_text("open('ran', 'w').close()\n")
    (folder / "test_prog.py").write_text("def test_it():\n    open('ran', 'w').close()\n")
    monkeypatch.chdir(folder)
    return folder


def in_file(project: Path) -> str:
    return os.path.join(os.path.realpath(str(project)), "pyproject.toml") + " [tool.mavu]"


def child(args: List[str], cwd: Path) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    return subprocess.run(args, cwd=str(cwd), capture_output=True, text=True, timeout=TIMEOUT, env=env)


def one_line(text: str, prefix: str) -> str:
    lines = [line for line in text.splitlines() if line.strip()]
    assert len(lines) == 1 and lines[0].startswith(prefix), text
    return lines[0][len(prefix) :]


# Each entry point makes the mistake in its own way and returns where the
# message should say the value came from, and the message.


def api_arguments(project: Path, mistake: Any) -> Tuple[str, str]:
    with pytest.raises(mavu.ConfigError) as caught:
        mavu.trace(**mistake[1])
    return "mavu.trace() argument", str(caught.value)


def api_file(project: Path, mistake: Any) -> Tuple[str, str]:
    (project / "pyproject.toml").write_text(mistake[0])
    tracer = mavu.trace()  # the files are read when the recording starts
    with pytest.raises(mavu.ConfigError) as caught:
        with tracer:
            open("ran", "w").close()
    assert sys.getprofile() is None and mavu.current_trace_id() is None
    return in_file(project), str(caught.value)


def enable_file(project: Path, mistake: Any) -> Tuple[str, str]:
    (project / "pyproject.toml").write_text(mistake[0])
    with pytest.raises(mavu.ConfigError) as caught:
        mavu.enable()
    assert sys.getprofile() is None and mavu.current_trace_id() is None
    return in_file(project), str(caught.value)


def run_file(project: Path, mistake: Any) -> Tuple[str, str]:
    (project / "pyproject.toml").write_text(mistake[0])
    result = child([str(MAVU), "run", "prog.py"], project)
    assert result.returncode == 2, result.stderr
    return in_file(project), one_line(result.stderr, "mavu: error: ")


def run_option(project: Path, mistake: Any) -> Tuple[str, str]:
    result = child([str(MAVU), "run", "--config", mistake[2], "prog.py"], project)
    assert result.returncode == 2, result.stderr
    return "command line", one_line(result.stderr, "mavu: error: ")


def pytest_file(project: Path, mistake: Any) -> Tuple[str, str]:
    (project / "pyproject.toml").write_text(mistake[0])
    result = child([sys.executable, "-m", "pytest", "--mavu", "-p", "no:cacheprovider", "test_prog.py"], project)
    assert result.returncode == pytest.ExitCode.USAGE_ERROR, result.stdout + result.stderr
    assert "INTERNALERROR" not in result.stdout + result.stderr
    return in_file(project), one_line(result.stderr, "ERROR: mavu: ")


def wsgi_arguments(project: Path, mistake: Any) -> Tuple[str, str]:
    with pytest.raises(mavu.ConfigError) as caught:
        mavu.middleware.MavuWSGIMiddleware(lambda environ, start_response: [], **mistake[1])
    return "MavuWSGIMiddleware option", str(caught.value)


def asgi_file(project: Path, mistake: Any) -> Tuple[str, str]:
    (project / "pyproject.toml").write_text(mistake[0])

    async def app(scope: Any, receive: Any, send: Any) -> None:
        pass

    with pytest.raises(mavu.ConfigError) as caught:
        mavu.middleware.MavuASGIMiddleware(app)
    return in_file(project), str(caught.value)


def django_settings(project: Path, mistake: Any) -> Tuple[str, str]:
    pytest.importorskip("django", reason="Django is not installed")
    from samples.websites import django_site

    django_site.configure()
    from django.core.handlers.wsgi import WSGIHandler
    from django.test.utils import override_settings

    # Django makes its middleware when the application starts.
    with override_settings(MAVU=mistake[1]), pytest.raises(mavu.ConfigError) as caught:
        WSGIHandler()
    return "settings.MAVU", str(caught.value)


ENTRY_POINTS: Dict[str, Callable[[Path, Any], Tuple[str, str]]] = {
    "mavu.trace() arguments": api_arguments,
    "mavu.trace() and pyproject.toml": api_file,
    "mavu.enable() and pyproject.toml": enable_file,
    "mavu run and pyproject.toml": run_file,
    "mavu run --config": run_option,
    "pytest --mavu and pyproject.toml": pytest_file,
    "WSGI middleware options": wsgi_arguments,
    "ASGI middleware and pyproject.toml": asgi_file,
    "Django settings.MAVU": django_settings,
}


@pytest.mark.parametrize("mistake", list(MISTAKES), ids=list(MISTAKES))
@pytest.mark.parametrize("entry", list(ENTRY_POINTS), ids=list(ENTRY_POINTS))
def test_every_entry_point_refuses_every_mistake_alike(project, no_profile_left, entry, mistake):
    origin, message = ENTRY_POINTS[entry](project, MISTAKES[mistake])
    assert message.startswith(origin + ": "), message
    for fragment in MISTAKES[mistake][3]:
        assert fragment in message
    assert not (project / "ran").exists()  # nothing ran
    assert not (project / ".mavu").exists()  # nothing was stored


def test_an_argument_that_is_no_setting_is_named(project):
    with pytest.raises(mavu.ConfigError, match=r"mavu.enable\(\) argument: unknown key 'lightweight' \(did you mean "
                       r"'lightweight_repr'\?\)"):
        mavu.enable(lightweight=True)
    assert mavu.current_trace_id() is None


def test_a_table_that_did_not_come_through_the_settings_is_still_named(serializer_settings):
    # Handing the serializer a table directly names the key too.
    from mavu.config import apply_serializer_settings

    with pytest.raises(mavu.ConfigError, match=r"^serializer.max_items = -1 \(int\): "):
        apply_serializer_settings({"max_items": -1})
    assert mavu.serialize.get_config() == serializer_settings


@pytest.fixture
def serializer_settings():
    before = mavu.serialize.get_config()
    yield before
    mavu.serialize.reset_config()
    mavu.serialize.configure(**before)
