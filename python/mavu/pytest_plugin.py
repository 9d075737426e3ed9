"""pytest plugin: ``pytest --mavu`` stores one trace per test.

Installed with the package (entry point ``pytest11``) and off unless asked
for. With ``--mavu`` the test run is recorded and every test becomes one
stored trace, from the start of its setup to the end of its teardown,
with the test's node id, outcome ("passed", "failed", "error", "skipped",
"xfailed", "xpassed") and duration as the row's metadata. ``--mavu-db
PATH`` chooses the database; otherwise it comes from ``[tool.mavu]``
``db_path``, else ``.mavu/db.sqlite3`` in the project root. At the end of
the session one line says how many traces were stored, and where.

How: the built-in "pytest" plugin definition turns the call of
``_pytest.runner.runtestprotocol`` into a "start_test" record and its return
into an "end_test" record; the profiler runs in one-trace-per-test mode, so
each start begins a new trace and each end hands it to the background
writer (``mavu.writer``), with the metadata of the test that just ended.
The writer compresses and stores it while the next test runs; a long test
is written out in parts while it runs, and stops recording past
``max_trace_mb`` (the next test records again). At the end of the session
the plugin waits for the writer, prunes the database's oldest traces beyond
``max_traces`` / ``max_db_mb``, and says so on the summary line.

Several pytest processes may write one database at once. Under
pytest-xdist the workers record and store the tests they run, and tell the
controller, which records nothing, how many they stored; the controller
prunes and says so once, for the whole run. This file is never recorded by
the native frame filter.
"""

from __future__ import annotations

import collections
import sys
import threading
from typing import Any, Deque, Dict, List, Optional

import pytest

__all__ = ["pytest_addoption", "pytest_configure"]


def pytest_addoption(parser: Any) -> None:
    group = parser.getgroup("mavu", "recording with mavu")
    group.addoption(
        "--mavu",
        action="store_true",
        default=False,
        help="record the run with mavu and store one trace per test",
    )
    group.addoption(
        "--mavu-db",
        metavar="PATH",
        default=None,
        help="database for the traces of --mavu (default: [tool.mavu] db_path, else .mavu/db.sqlite3 "
        "in the project root)",
    )


def pytest_configure(config: Any) -> None:
    if not config.getoption("mavu"):
        if config.getoption("mavu_db") is not None:
            raise pytest.UsageError("--mavu-db needs --mavu")
        return
    config.pluginmanager.register(_TestRecorder(config), "mavu-recorder")


def _threading_hook() -> Any:
    getter = getattr(threading, "getprofile", None)  # Python 3.10+
    return getter() if getter is not None else getattr(threading, "_profile_hook", None)


class _TestRecorder:
    """Records from the first test to the last and labels each stored
    trace with its test."""

    def __init__(self, pytest_config: Any) -> None:
        from mavu.config import ConfigError, load_config

        overrides: Dict[str, Any] = {}
        db_option = pytest_config.getoption("mavu_db")
        if db_option is not None:
            overrides["db_path"] = db_option
        root = getattr(pytest_config, "rootpath", None) or pytest_config.rootdir
        # Every setting (the plugins' and the serializer's too) is checked
        # here, before the first test: a mistake is a usage error of one
        # line, not an internal error of the run.
        try:
            self.settings = load_config(str(root), overrides=overrides, origin="--mavu-db")
        except ConfigError as error:
            raise pytest.UsageError("mavu: {}".format(error)) from None
        self.config = pytest_config
        self.db_path: str = self.settings["db_path"]
        self.stored = 0
        self.failures: List[str] = []
        self.silent_workers = 0  # xdist workers that ended without saying what they stored
        # The last document of each test, on its way; those done are
        # counted as tests go, so that a suite of 60,000 tests does not keep
        # 60,000 jobs.
        self.test_jobs: Deque[Any] = collections.deque()
        self.reports: List[Any] = []
        self.nodeid: Optional[str] = None
        self.recording = False

    # -- recording ----------------------------------------------------------

    def _start(self) -> None:
        from mavu import _mavu
        from mavu.config import apply_serializer_settings
        from mavu.profiler import Profiler

        recorder = self

        class TestProfiler(Profiler):
            # The native core stores a test's trace from within the return
            # of runtestprotocol, when its reports are all in.
            final_between_calls = True

            def store_trace_parts(self, trace_id: str, parts: List[Any], facts: Dict[str, Any], final: bool) -> Any:
                job = super().store_trace_parts(trace_id, parts, facts, final)
                if final:
                    recorder._count_stored(wait=False)
                    recorder.test_jobs.append(job)
                return job

            def trace_metadata(self, trace_id: str) -> Optional[Dict[str, Any]]:
                return recorder._metadata()

        # Checked with the other settings when pytest started.
        self.previous_serializer = apply_serializer_settings(self.settings["serializer"])
        self.previous_hook = _threading_hook()
        self.previous_profile = sys.getprofile()
        self.profiler = TestProfiler.from_config(self.settings, source="pytest", one_trace_per_test=True)
        try:
            _mavu.register_profiler(self.profiler)
        except BaseException:
            self._stop()
            raise
        self.recording = True

    def _stop(self) -> None:
        from mavu.middleware import put_back_profile

        self.recording = False
        put_back_profile(self.previous_profile)
        threading.setprofile(self.previous_hook)
        if self.previous_serializer is not None:
            from mavu import serialize

            serialize.configure(**self.previous_serializer)

    def _count_stored(self, wait: bool) -> None:
        """Count the tests whose documents the writer is done with, oldest
        first; ``wait`` for all of them, else up to the first still queued."""
        jobs = self.test_jobs
        while jobs and (wait or jobs[0].done()):
            job = jobs.popleft()
            try:
                job.wait()
            except Exception as error:
                self.failures.append("{}: {}".format(type(error).__name__, error))
            else:
                self.stored += 1

    def _wait_for_writer(self) -> None:
        """Count the tests stored, once the writer is done with them."""
        self._count_stored(wait=True)
        # Documents written out while long tests ran: their failures were
        # warned about, and their tests' last documents tell.
        try:
            self.profiler.wait_stored()
        except Exception:
            pass

    def _metadata(self) -> Dict[str, Any]:
        from mavu.plugins import outcome_of_reports

        duration = 0.0
        for report in self.reports:
            value = getattr(report, "duration", None)
            if isinstance(value, (int, float)):
                duration += value
        return {"nodeid": self.nodeid, "outcome": outcome_of_reports(list(self.reports)), "duration": duration}

    # -- hooks ----------------------------------------------------------------

    def _is_worker(self) -> bool:
        return hasattr(self.config, "workerinput")

    def _is_controller(self) -> bool:
        """Whether pytest-xdist runs the tests in workers: they record, and
        this process only sums up what they stored."""
        return not self._is_worker() and self.config.pluginmanager.hasplugin("dsession")

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtestloop(self, session: Any) -> Any:
        if self._is_controller():
            yield
            return
        self._start()
        try:
            yield
        finally:
            self._stop()

    def _take_thread_back(self) -> None:
        # A test that records with mavu.trace() ends with this thread's
        # profile function removed (mavu.trace() cannot put a native one
        # back). After each phase of a test, and before the next test, this
        # run's profiler records the thread again, so that the test's end
        # is seen and its trace stored.
        if self.recording:
            native = self.profiler.native_profiler
            current = sys.getprofile()
            if current is not native and getattr(current, "__self__", None) is not native:
                native.register_threading_profiler(None, "call", None)

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_logstart(self, nodeid: str, location: Any) -> None:
        from mavu.isolation import keep_out_of_fake_file_systems

        self.nodeid = nodeid
        self.reports = []
        self._take_thread_back()
        keep_out_of_fake_file_systems()  # pyfakefs loaded by the last test

    def pytest_runtest_logreport(self, report: Any) -> None:
        if report.nodeid == self.nodeid:
            self.reports.append(report)
        self._take_thread_back()

    def pytest_sessionfinish(self, session: Any) -> None:
        # An xdist worker tells the controller what it stored; xdist sends
        # this when every implementation of the hook has run.
        output = getattr(self.config, "workeroutput", None)
        if output is None:
            return
        if hasattr(self, "profiler"):
            self._wait_for_writer()
        output["mavu"] = {"stored": self.stored, "failures": list(self.failures)}

    @pytest.hookimpl(optionalhook=True)
    def pytest_testnodedown(self, node: Any, error: Any) -> None:
        told = (getattr(node, "workeroutput", None) or {}).get("mavu")
        if not isinstance(told, dict):
            self.silent_workers += 1  # it crashed before it could say
            return
        self.stored += int(told.get("stored", 0))
        self.failures.extend(str(failure) for failure in told.get("failures", ()))

    def pytest_terminal_summary(self, terminalreporter: Any) -> None:
        from mavu.utils import display_path, prune_note

        if self._is_worker():
            return  # the controller says it for every worker
        if hasattr(self, "profiler"):
            self._wait_for_writer()
        line = "mavu: {} trace{} stored in {}".format(
            self.stored, "" if self.stored == 1 else "s", display_path(self.db_path)
        )
        if self.failures:
            line += "; {} could not be stored ({})".format(len(self.failures), self.failures[-1])
        if self.silent_workers:
            line += "; {} of the workers ended without saying what they stored".format(self.silent_workers)
        if self.stored:
            line += prune_note(self.settings, self.db_path)
        terminalreporter.write_line(line)
