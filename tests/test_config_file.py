"""Settings: where they are found, how sources combine, and how mistakes
are reported."""

from __future__ import annotations

import os
import sys
import textwrap

import pytest

import mavu
from mavu import db, serialize
from mavu.config import (
    DEFAULTS,
    ConfigError,
    find_project_root,
    load_config,
    nest,
    parse_assignment,
)

from conftest import decode_document, records_of


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))
    return path


@pytest.fixture
def project(tmp_path, monkeypatch):
    """An empty project folder that is the working directory."""
    root = tmp_path / "proj"
    root.mkdir()
    (root / "pyproject.toml").write_text("[project]\nname = 'demo'\n")
    monkeypatch.chdir(root)
    return root


@pytest.mark.parametrize("marker", ["pyproject.toml", "setup.cfg", "setup.py", ".git"])
def test_project_root_is_nearest_folder_with_a_marker(tmp_path, marker):
    root = tmp_path / "outer" / "proj"
    deep = root / "src" / "pkg"
    deep.mkdir(parents=True)
    if marker == ".git":
        (root / ".git").mkdir()
    else:
        (root / marker).write_text("")
    # A marker further up must not win over the nearer one.
    (tmp_path / "outer" / "setup.py").write_text("")
    assert find_project_root(deep) == str(root)
    assert find_project_root(root) == str(root)


def test_project_root_without_marker_is_the_start_folder(tmp_path):
    folder = tmp_path / "a" / "b"
    folder.mkdir(parents=True)
    assert find_project_root(folder) == str(folder)


def test_defaults_without_settings_files(project):
    config = load_config()
    assert config["db_path"] == str(project / ".mavu" / "db.sqlite3")
    assert config["filters"] == {"include_frames": [], "ignore_frames": []}
    assert config["threading"] is True
    assert config["lightweight_repr"] is False
    assert config["sqlite_busy_timeout"] == 60
    assert config["plugins"] == {} and config["serializer"] == {}
    assert set(config) == set(DEFAULTS)


def test_sources_combine_later_winning_tables_merged(project, monkeypatch):
    write(
        project / "pyproject.toml",
        """
        [project]
        name = "demo"

        [tool.mavu]
        threading = false
        sqlite_busy_timeout = 5
        db_path = "traces/t.db"

        [tool.mavu.filters]
        include_frames = ["vendor/"]
        ignore_frames = ["generated/"]

        [tool.mavu.plugins]
        disabled = ["django"]
        """,
    )
    write(
        project / ".mavu" / "config.toml",
        """
        lightweight_repr = true
        sqlite_busy_timeout = 7

        [plugins]
        extra = [{co_names = ["handle"], path_fragment = "app/", call_type = "a", return_type = "b"}]
        """,
    )
    sub = project / "src"
    sub.mkdir()
    monkeypatch.chdir(sub)
    config = load_config(
        overrides={"sqlite_busy_timeout": 9, "filters": {"ignore_frames": ["tests/"]}},
        include=["extra/"],
        ignore=["more/"],
    )
    assert config["threading"] is False  # pyproject
    assert config["lightweight_repr"] is True  # .mavu/config.toml
    assert config["sqlite_busy_timeout"] == 9  # override beats both files
    # A table merges key by key; a list is replaced, then --include/--ignore add.
    assert config["filters"] == {
        "include_frames": ["vendor/", "extra/"],
        "ignore_frames": ["tests/", "more/"],
    }
    assert config["plugins"] == {
        "disabled": ["django"],
        "extra": [{"co_names": ["handle"], "path_fragment": "app/", "call_type": "a", "return_type": "b"}],
    }
    # A path from a file is relative to the project root, not the cwd.
    assert config["db_path"] == str(project / "traces" / "t.db")


def test_override_db_path_is_relative_to_the_working_directory(project, monkeypatch):
    sub = project / "sub"
    sub.mkdir()
    monkeypatch.chdir(sub)
    assert load_config(overrides={"db_path": "mine.db"})["db_path"] == str(sub / "mine.db")


def test_pyproject_without_mavu_table_is_not_an_error(project):
    write(project / "pyproject.toml", "[tool.black]\nline-length = 100\n")
    assert load_config()["threading"] is True


@pytest.mark.parametrize(
    "table, key, fragments",
    [
        ({"threding": True}, "threding", ["unknown key 'threding'", "did you mean 'threading'"]),
        ({"threading": "yes"}, "threading", ["'yes' (str)", "expected true or false"]),
        ({"lightweight_repr": 1}, "lightweight_repr", ["1 (int)", "expected true or false"]),
        ({"sqlite_busy_timeout": -1}, "sqlite_busy_timeout", ["-1 (int)", "0 or more"]),
        ({"sqlite_busy_timeout": 2.5}, "sqlite_busy_timeout", ["2.5 (float)", "whole number"]),
        ({"sqlite_busy_timeout": True}, "sqlite_busy_timeout", ["True (bool)", "whole number"]),
        ({"buffer_mb": 0}, "buffer_mb", ["0 (int)", "whole number from 1 to"]),
        ({"buffer_mb": 2.5}, "buffer_mb", ["2.5 (float)", "whole number from 1 to"]),
        ({"max_trace_mb": -1}, "max_trace_mb", ["-1 (int)", "whole number from 0 to"]),
        ({"max_traces": "100"}, "max_traces", ["'100' (str)", "whole number from 0 to"]),
        ({"max_db_mb": True}, "max_db_mb", ["True (bool)", "whole number from 0 to"]),
        ({"max_db_mb": 2**21}, "max_db_mb", ["2097152 (int)", "from 0 to 1048576"]),
        ({"db_path": ""}, "db_path", ["non-empty path"]),
        ({"db_path": 3}, "db_path", ["3 (int)", "non-empty path"]),
        ({"filters": ["a"]}, "filters", ["expected a table"]),
        ({"filters": {"include_frames": "app/"}}, "filters.include_frames", ["'app/' (str)", "list of strings"]),
        ({"filters": {"ignore_frames": ["a", 2]}}, "filters.ignore_frames", ["list of strings"]),
        ({"filters": {"include": ["a"]}}, "filters.include", ["unknown key 'filters.include'", "include_frames"]),
        ({"plugins": True}, "plugins", ["True (bool)", "expected a table"]),
        ({"serializer": "small"}, "serializer", ["'small' (str)", "expected a table"]),
    ],
)
def test_bad_settings_name_key_value_and_expectation(project, table, key, fragments):
    with pytest.raises(ConfigError) as caught:
        load_config(overrides=table, origin="test overrides")
    error = caught.value
    assert isinstance(error, ValueError)
    assert error.key == key
    message = str(error)
    assert message.startswith("test overrides: ")
    for fragment in fragments:
        assert fragment in message


def test_bad_value_in_file_names_the_file(project):
    write(project / "pyproject.toml", "[tool.mavu]\nthreading = 'on'\n")
    with pytest.raises(ConfigError, match=r"pyproject\.toml \[tool\.mavu\]: threading = 'on'"):
        load_config()
    (project / "pyproject.toml").write_text("")
    write(project / ".mavu" / "config.toml", "[filters]\nignore_frames = 'x'\n")
    with pytest.raises(ConfigError, match=r"config\.toml: filters\.ignore_frames = 'x'"):
        load_config()


@pytest.mark.parametrize(
    "name, text",
    [
        ("pyproject.toml", "[tool.mavu\nthreading = true\n"),
        (".mavu/config.toml", "threading = \n"),
    ],
)
def test_invalid_toml_names_the_file(project, name, text):
    write(project / name, text)
    with pytest.raises(ConfigError) as caught:
        load_config()
    assert str(project / name) in str(caught.value)
    assert "not valid TOML" in str(caught.value)


def test_mavu_table_that_is_not_a_table(project):
    write(project / "pyproject.toml", "[tool]\nmavu = 3\n")
    with pytest.raises(ConfigError, match=r"\[tool\.mavu\] must be a table"):
        load_config()


@pytest.mark.parametrize(
    "text, expected",
    [
        ("threading=false", ("threading", False)),
        ("sqlite_busy_timeout = 5", ("sqlite_busy_timeout", 5)),
        ('filters.include_frames=["a/", "b/"]', ("filters.include_frames", ["a/", "b/"])),
        ('db_path="/tmp/x y.db"', ("db_path", "/tmp/x y.db")),
        # Not TOML: a plain string, so paths need no quotes.
        ("db_path=/tmp/t.db", ("db_path", "/tmp/t.db")),
        ("threading=yes", ("threading", "yes")),
        # A newline cannot smuggle in a second key.
        ("threading=true\nlightweight_repr = true", ("threading", "true\nlightweight_repr = true")),
    ],
)
def test_parse_assignment(text, expected):
    assert parse_assignment(text) == expected


@pytest.mark.parametrize("text", ["threading", "=true", " = 1"])
def test_parse_assignment_needs_key_and_equals(text):
    with pytest.raises(ConfigError, match="expected KEY=VALUE"):
        parse_assignment(text)


def test_nest_builds_tables_and_refuses_conflicts():
    assert nest([("a.b", 1), ("a.c", 2), ("d", 3)]) == {"a": {"b": 1, "c": 2}, "d": 3}
    with pytest.raises(ConfigError, match="also used as a table"):
        nest([("threading", True), ("threading.x", 1)])
    with pytest.raises(ConfigError, match="not a valid key"):
        nest([("filters..x", 1)])


# --- settings reaching the recording -------------------------------------


def helper_in_generated(x):
    return x


def test_ignore_list_from_pyproject_applies_to_trace(project, tmp_path):
    """The project's ignore list reaches the native filter: a module under
    generated/ is left out, the test's own frames are kept."""
    gen = tmp_path / "generated"
    gen.mkdir()
    (gen / "genmod.py").write_text("def made(x):\n    return x * 2\n")
    write(project / "pyproject.toml", '[tool.mavu.filters]\nignore_frames = ["generated/"]\n')
    sys.path.insert(0, str(gen.parent))
    try:
        from generated import genmod  # noqa: E402

        with mavu.trace() as trace_id:
            genmod.made(helper_in_generated(2))
    finally:
        sys.path.remove(str(gen.parent))
        sys.modules.pop("generated.genmod", None)
        sys.modules.pop("generated", None)
    (document,) = db.load_trace(str(project / ".mavu" / "db.sqlite3"), trace_id)
    names = {r["co_name"] for r in records_of(decode_document(document)) if r.get("type") == "frame"}
    assert "helper_in_generated" in names
    assert "made" not in names


def test_plugins_table_reaches_the_plugin_loader_unchanged(project, monkeypatch):
    seen = []

    def load_plugin_data(config):
        seen.append(config["plugins"])
        return []

    import mavu.plugins

    monkeypatch.setattr(mavu.plugins, "load_plugin_data", load_plugin_data)
    write(project / "pyproject.toml", '[tool.mavu.plugins]\ndisabled = ["django", "flask"]\n')
    with mavu.trace(db_path="t.db"):
        pass
    assert seen == [{"disabled": ["django", "flask"]}]


@pytest.fixture
def serializer_settings():
    before = serialize.get_config()
    yield before
    serialize.reset_config()
    serialize.configure(**before)


def test_serializer_table_is_applied_for_the_recording_only(project, serializer_settings):
    write(project / ".mavu" / "config.toml", "[serializer]\nmax_string_length = 4\n")

    def keep(text):
        return text

    with mavu.trace() as trace_id:
        assert serialize.get_config()["max_string_length"] == 4
        keep("abcdefghij")
    assert serialize.get_config() == serializer_settings
    (document,) = db.load_trace(str(project / ".mavu" / "db.sqlite3"), trace_id)
    call = next(
        r for r in records_of(decode_document(document)) if r.get("co_name") == "keep" and r["event"] == "call"
    )
    # The cut string is an extension value, not the whole text.
    assert call["locals"]["text"] != "abcdefghij"


@pytest.mark.parametrize(
    "table, key",
    [
        ({"max_depth": "deep"}, "serializer.max_depth"),
        ({"max_depth": 0}, "serializer.max_depth"),
        ({"no_such_limit": 1}, "serializer.no_such_limit"),
        ({"open_library_objects": 1}, "serializer.open_library_objects"),
        ({"max_object_depth": 101}, "serializer.max_object_depth"),
        ({"max_items": 5, "lightweight_max_items": -1}, "serializer.lightweight_max_items"),
    ],
)
def test_serializer_complaints_become_config_errors(project, serializer_settings, table, key):
    with pytest.raises(ConfigError) as caught:
        with mavu.trace(serializer=table):
            pytest.fail("the block must not run")
    assert caught.value.key == key
    assert key in str(caught.value)
    assert sys.getprofile() is None
    assert mavu.current_trace_id() is None
    assert serialize.get_config() == serializer_settings


def test_settings_module_is_never_recorded(project):
    """Reading settings happens while a recording starts; none of it may
    show up in the trace."""
    with mavu.trace() as trace_id:
        load_config()
    (document,) = db.load_trace(str(project / ".mavu" / "db.sqlite3"), trace_id)
    paths = [r["path"] for r in records_of(decode_document(document)) if r.get("type") == "frame"]
    assert not any("mavu" + os.sep in p for p in paths), paths
