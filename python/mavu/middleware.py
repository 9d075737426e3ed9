"""Web middleware: one stored trace per request.

``MavuMiddleware``
    Django middleware (``MIDDLEWARE = ["mavu.middleware.MavuMiddleware",
    ...]``), for sync and async views. Options come from the ``MAVU`` setting,
    a dict of the keyword arguments below.
``MavuWSGIMiddleware(app, **options)``
    Any WSGI application: Flask (``app.wsgi_app = MavuWSGIMiddleware(
    app.wsgi_app)``), Django's WSGI handler, and others.
``MavuASGIMiddleware(app, **options)``
    Any ASGI application: Starlette, FastAPI, Django's ASGI handler.

Options are the keyword arguments of ``mavu.trace()`` (any setting,
``include`` and ``ignore``; ``threading`` cannot be on), over the settings of
``[tool.mavu]``. They are read and checked once, with the settings files,
when the middleware is made (for Django: when the application starts), and
a mistake raises :class:`mavu.ConfigError` there; ``serializer`` settings
then apply to the whole process.

How a request is recorded: when it arrives, the middleware registers a
profiler of its own for the thread that handles it, and puts back what that
thread had (another recording, a profile function) when the response is
done. The trace begins with a "request" plugin record (method, path, query
with secret values redacted) and ends with a "response" record (status,
duration); it is stored with the same facts as the row's metadata
(``method``, ``path``, ``status``, ``duration``, ``interface``) and its id is
handed to the application as ``request.mavu_trace_id`` (Django),
``environ["mavu.trace_id"]`` (WSGI) or ``scope["mavu.trace_id"]`` (ASGI).

Only the handling thread is recorded:

* Threads the request starts, and thread pools (Starlette's sync endpoints,
  Django's ``sync_to_async`` for a sync view under ASGI, Flask's async views)
  are not recorded.
* Under asyncio (ASGI, Django's async views) a request is recorded in its
  own task and in the tasks that task starts, each task as a stack of its
  own; other tasks that run in the event loop meanwhile, other requests
  included, are not recorded into its trace, however requests interleave.
* A WSGI body produced while the server iterates it (a streaming response)
  is recorded as a second document of the same trace, stored when the server
  closes the body.

Storing never holds the response up: the trace is handed to the background
writer (``mavu.writer``), which compresses and stores it from a thread of
its own (``mavu.writer.drain()`` waits for it), and prunes the database's
oldest traces beyond ``max_traces`` / ``max_db_mb`` at most once a minute.

This file is never recorded by the native frame filter, so the middleware's
own work stays out of the traces.
"""

from __future__ import annotations

import logging
import sys
import threading
from typing import Any, Awaitable, Callable, Dict, Iterable, Iterator, List, Mapping, Optional

from mavu import clock

__all__ = ["MavuASGIMiddleware", "MavuMiddleware", "MavuWSGIMiddleware"]

_logger = logging.getLogger("mavu")

# ---------------------------------------------------------------------------
# Plugin anchors. The "middleware" plugin watches these calls; the frame
# filter skips this file, so they leave only their plugin records.


def _request_started(interface: str, method: Optional[str], path: Optional[str], query: Any) -> None:
    return None


def _request_finished(
    interface: str, method: Optional[str], path: Optional[str], status: Optional[int], duration: float
) -> None:
    return None


# ---------------------------------------------------------------------------
# Which profiler a thread runs. A thread may handle several requests at
# once (asyncio): the one started last is the thread's profile function;
# when it ends, the one below it is again, and after the last, what the
# thread had before. Whichever it is, the native core hands each event of a
# request's task to that request's profiler.

_threads = threading.local()


def _native_behind(profile: Any) -> Any:
    """The native profiler that ``sys.getprofile()`` reports, if it is one:
    the profiler itself, or its threading hook (a bound method)."""
    for candidate in (profile, getattr(profile, "__self__", None)):
        if type(candidate).__name__ == "MavuProfiler" and hasattr(candidate, "register_threading_profiler"):
            return candidate
    return None


def put_back_profile(previous: Any) -> None:
    from mavu import _mavu

    _mavu.register_noop_profiler()
    native = _native_behind(previous)
    if native is not None:
        native.register_threading_profiler(None, "call", None)
    else:
        sys.setprofile(previous if callable(previous) else None)


def _active() -> List["_Request"]:
    stack = getattr(_threads, "stack", None)
    if stack is None:
        stack = _threads.stack = []
    return stack


def _request_profiler(request: "_Request", recorder: "_Recorder") -> Any:
    """The profiler of one request: its documents carry the request's
    metadata, and an empty body document is not stored."""
    from mavu.config import retention_limits
    from mavu.profiler import Profiler

    class RequestProfiler(Profiler):
        def store_trace_parts(self, trace_id: str, parts: List[Any], facts: Dict[str, Any], final: bool) -> Any:
            empty = not (facts.get("frames_of_interest_count") or facts.get("frames_count"))
            if request.body_part and empty:
                return None
            return super().store_trace_parts(trace_id, parts, facts, final)

        def trace_metadata(self, trace_id: str) -> Optional[Dict[str, Any]]:
            if request.body_part:
                return dict(request.metadata, status=request.saved_status, part="body")
            return request.metadata

        def retention(self) -> Any:
            return retention_limits(recorder.config)

        def label(self) -> Optional[str]:
            what = "the body of" if request.body_part else "the trace of"
            return "{} {} {}".format(what, request.method, request.path)

    return RequestProfiler(config=recorder.config, db_path=recorder.db_path, source="web")


class _Request:
    """The recording of one request, in the thread that handles it."""

    def __init__(
        self, recorder: "_Recorder", interface: str, method: Any, path: Any, query: Any, in_task: bool = False
    ) -> None:
        from mavu import _mavu

        self.recorder = recorder
        self.interface = interface
        self.method = method if isinstance(method, str) else None
        self.path = path if isinstance(path, str) else None
        self.status: Optional[int] = None
        self.saved_status: Optional[int] = None
        self.metadata: Dict[str, Any] = {}
        self.body_part = False  # what is stored now is a body iterated after the first save
        self.profiler = _request_profiler(self, recorder)
        self.trace_id = self.profiler.trace_id
        self.thread = threading.get_ident()
        self.finished = False
        stack = _active()
        if not stack:
            _threads.previous = sys.getprofile()
        # Registration loads the plugin definitions, Python code that the
        # frame filter does not skip: keep it out of whatever records this
        # thread now (another request, a test run).
        sys.setprofile(None)
        try:
            _mavu.register_profiler(self.profiler)
        except BaseException:
            if stack:
                stack[-1]._take_thread()
            else:
                put_back_profile(getattr(_threads, "previous", None))
            raise
        stack.append(self)
        # In a task, the recording follows the task (and the tasks it
        # starts) rather than the thread, which runs other requests' tasks
        # while this one awaits.
        self.context_token: Any = self.profiler.native_profiler.bind_context() if in_task else None
        self.in_task = in_task
        self.started = clock.perf_counter()
        _request_started(interface, self.method, self.path, query)

    def _take_thread(self) -> None:
        self.profiler.native_profiler.register_threading_profiler(None, "call", None)

    def _release_thread(self) -> None:
        stack = _active()
        if self not in stack:
            return
        on_top = stack[-1] is self
        stack.remove(self)
        if not on_top:
            return
        if stack:
            stack[-1]._take_thread()
        else:
            previous, _threads.previous = getattr(_threads, "previous", None), None
            put_back_profile(previous)

    def finish(self, error: Optional[BaseException] = None) -> None:
        """Stop recording and store the trace. Never raises: a request must
        not fail because its trace could not be stored."""
        if self.finished:
            return
        self.finished = True
        duration = clock.perf_counter() - self.started
        status = self.status
        if status is None and error is not None:
            status = 500
        try:
            if threading.get_ident() == self.thread:
                stack = _active()
                lent = bool(stack) and stack[-1] is not self and self in stack
                if lent:  # another request records this thread right now
                    self._take_thread()
                _request_finished(self.interface, self.method, self.path, status, duration)
                if lent:
                    stack[-1]._take_thread()
                self._release_thread()
            if self.in_task:
                self.profiler.native_profiler.unbind_context(self.context_token)
            self.saved_status = status
            self.recorder.store(self, status, duration)
        except Exception as failure:
            _logger.warning("mavu: could not store the trace of %s %s: %s", self.method, self.path, failure)

    def resume(self) -> None:
        """Record the calling thread again, for a body iterated later."""
        stack = _active()
        if not stack:
            _threads.previous = sys.getprofile()
        self._take_thread()
        stack.append(self)

    def pause(self) -> None:
        self._release_thread()


class _Recorder:
    """Settings shared by the requests of one middleware."""

    def __init__(self, options: Mapping[str, Any], origin: str) -> None:
        from mavu.config import DEFAULTS, ConfigError, apply_serializer_settings, load_config
        from mavu.config_errors import unknown_key

        options = dict(options)
        for key in options:
            if key not in DEFAULTS and key not in ("include", "ignore"):
                raise unknown_key(str(key), list(DEFAULTS) + ["include", "ignore"], origin)
        include = options.pop("include", ())
        ignore = options.pop("ignore", ())
        if options.get("threading") is True:
            raise ConfigError(
                "threading = True: a request is recorded in the thread that handles it only",
                key="threading",
                origin=origin,
            )
        # Every setting, the files' included, is checked here, when the
        # middleware is made: a mistake stops the application's start.
        config = load_config(overrides=options, origin=origin, include=include, ignore=ignore)
        # Several requests record at once, each in its own thread; a
        # threading hook is process-wide and would mix them.
        config["threading"] = False
        apply_serializer_settings(config["serializer"])
        self.config: Dict[str, Any] = config
        self.db_path: str = config["db_path"]
        self.timeout = config["sqlite_busy_timeout"]

    def start(self, interface: str, method: Any, path: Any, query: Any, in_task: bool = False) -> Optional[_Request]:
        """The recording of a request that begins now; ``in_task``: the
        request is handled by the running asyncio task."""
        try:
            return _Request(self, interface, method, path, query, in_task)
        except Exception as error:
            _logger.warning("mavu: could not record %s %s: %s", method, path, error)
            return None

    def store(self, request: _Request, status: Optional[int], duration: float) -> None:
        """Hand the request's trace to the background writer; a failure to
        store it is a warning of the writer's (the document is kept)."""
        request.metadata = {
            "interface": request.interface,
            "method": request.method,
            "path": request.path,
            "status": status,
            "duration": duration,
        }
        request.profiler.native_profiler.store_trace()

    def store_more(self, request: _Request) -> None:
        """What a body recorded after the first save: a further document of
        the same trace, if there is any; the status, if it came late."""
        from mavu import writer
        from mavu.db import set_trace_metadata

        try:
            if request.status is not None and request.status != request.saved_status:
                writer.drain()  # the first document is stored before its status changes
                set_trace_metadata(self.db_path, request.trace_id, timeout=self.timeout, status=request.status)
                request.saved_status = request.status
            request.body_part = True
            request.profiler.native_profiler.store_trace()
        except Exception as failure:
            _logger.warning("mavu: could not store the body of %s %s: %s", request.method, request.path, failure)


def _status_code(status: Any) -> Optional[int]:
    """200 from "200 OK"."""
    try:
        return int(str(status).split(None, 1)[0])
    except (ValueError, IndexError):
        return None


# ---------------------------------------------------------------------------
# Django


def _mark_coroutine(middleware: Any) -> None:
    try:
        from asgiref.sync import markcoroutinefunction

        markcoroutinefunction(middleware)
    except ImportError:  # asgiref before 3.6: what asyncio.iscoroutinefunction looks for
        import asyncio

        middleware._is_coroutine = asyncio.coroutines._is_coroutine  # type: ignore[attr-defined]


def _is_coroutine_function(func: Any) -> bool:
    try:
        from asgiref.sync import iscoroutinefunction
    except ImportError:
        from asyncio import iscoroutinefunction
    return bool(iscoroutinefunction(func))


# Where Django keeps the session cookie's value; the serializer's default
# deny list does not have it.
_DJANGO_SECRET_NAMES = ("session_key",)


class MavuMiddleware:
    """Django middleware: one trace per request. Put it first in
    ``MIDDLEWARE`` so that the others are inside the recording."""

    sync_capable = True
    async_capable = True

    def __init__(self, get_response: Callable[[Any], Any]) -> None:
        from django.conf import settings

        from mavu import serialize

        self.get_response = get_response
        self._recorder = _Recorder(getattr(settings, "MAVU", None) or {}, "settings.MAVU")
        missing = [name for name in _DJANGO_SECRET_NAMES if not serialize.is_redacted_name(name)]
        if missing and serialize.get_config()["redact"]:
            serialize.configure(add_redact_names=missing)
        self._async = _is_coroutine_function(get_response)
        if self._async:
            _mark_coroutine(self)

    def _start(self, request: Any, in_task: bool = False) -> Optional[_Request]:
        meta = getattr(request, "META", None) or {}
        recording = self._recorder.start("django", request.method, request.path, meta.get("QUERY_STRING"), in_task)
        if recording is not None:
            request.mavu_trace_id = recording.trace_id
        return recording

    def __call__(self, request: Any) -> Any:
        if self._async:
            return self._acall(request)
        recording = self._start(request)
        if recording is None:
            return self.get_response(request)
        try:
            response = self.get_response(request)
        except BaseException as error:
            recording.finish(error)
            raise
        recording.status = getattr(response, "status_code", None)
        recording.finish()
        return response

    async def _acall(self, request: Any) -> Any:
        recording = self._start(request, in_task=True)
        if recording is None:
            return await self.get_response(request)
        try:
            response = await self.get_response(request)
        except BaseException as error:
            recording.finish(error)
            raise
        recording.status = getattr(response, "status_code", None)
        recording.finish()
        return response


# ---------------------------------------------------------------------------
# WSGI


class _RecordedBody:
    """A response body that records while the server iterates it and stores
    what it recorded when the server closes it (or it runs out)."""

    def __init__(self, body: Iterable[bytes], recording: _Request) -> None:
        self._body = body
        self._iterator: Optional[Iterator[bytes]] = None
        self._recording = recording
        self._done = False

    def __iter__(self) -> "_RecordedBody":
        return self

    def __next__(self) -> bytes:
        if self._done:
            raise StopIteration
        ended = False
        self._recording.resume()
        try:
            if self._iterator is None:
                self._iterator = iter(self._body)
            return next(self._iterator)
        except BaseException:  # StopIteration included: the body is over
            ended = True
            raise
        finally:
            self._recording.pause()
            if ended:
                self._end()

    def close(self) -> None:
        try:
            close = getattr(self._body, "close", None)
            if close is not None:
                self._recording.resume()
                try:
                    close()
                finally:
                    self._recording.pause()
        finally:
            self._end()

    def _end(self) -> None:
        if not self._done:
            self._done = True
            self._recording.recorder.store_more(self._recording)


class MavuWSGIMiddleware:
    """WSGI middleware: one trace per request."""

    def __init__(self, app: Callable[..., Iterable[bytes]], **options: Any) -> None:
        self.app = app
        self._recorder = _Recorder(options, "MavuWSGIMiddleware option")

    def __call__(self, environ: Dict[str, Any], start_response: Callable[..., Any]) -> Iterable[bytes]:
        recording = self._recorder.start(
            "wsgi",
            environ.get("REQUEST_METHOD"),
            (environ.get("SCRIPT_NAME") or "") + (environ.get("PATH_INFO") or ""),
            environ.get("QUERY_STRING"),
        )
        if recording is None:
            return self.app(environ, start_response)
        environ["mavu.trace_id"] = recording.trace_id

        def recording_start_response(status: str, headers: List[Any], exc_info: Any = None) -> Any:
            recording.status = _status_code(status)
            if exc_info is None:
                return start_response(status, headers)
            return start_response(status, headers, exc_info)

        try:
            body = self.app(environ, recording_start_response)
        except BaseException as error:
            recording.finish(error)
            raise
        recording.finish()
        # Nothing runs while a list is sent, and a file wrapper is best left
        # to the server's own sending.
        file_wrapper = environ.get("wsgi.file_wrapper")
        if isinstance(body, (list, tuple)) or (isinstance(file_wrapper, type) and isinstance(body, file_wrapper)):
            return body
        return _RecordedBody(body, recording)


# ---------------------------------------------------------------------------
# ASGI


class MavuASGIMiddleware:
    """ASGI middleware: one trace per HTTP request. Lifespan and websocket
    connections pass through unrecorded."""

    def __init__(self, app: Callable[..., Awaitable[None]], **options: Any) -> None:
        self.app = app
        self._recorder = _Recorder(options, "MavuASGIMiddleware option")

    async def __call__(self, scope: Dict[str, Any], receive: Callable[..., Any], send: Callable[..., Any]) -> None:
        if scope.get("type") != "http":
            await self.app(scope, receive, send)
            return
        query = scope.get("query_string")
        recording = self._recorder.start(
            "asgi",
            scope.get("method"),
            scope.get("path"),
            query.decode("latin-1") if isinstance(query, bytes) else query,
            in_task=True,
        )
        if recording is None:
            await self.app(scope, receive, send)
            return
        scope = dict(scope)
        scope["mavu.trace_id"] = recording.trace_id

        async def recording_send(message: Dict[str, Any]) -> None:
            if message.get("type") == "http.response.start":
                recording.status = message.get("status")
            await send(message)

        try:
            await self.app(scope, receive, recording_send)
        except BaseException as error:
            recording.finish(error)
            raise
        recording.finish()
