"""mavu: a tracing profiler and debugger for Python programs.

Record a block or a function::

    import mavu

    with mavu.trace() as trace_id:
        run_my_code()

    @mavu.trace()
    def handler(request): ...

or a stretch of a program with ``mavu.enable()`` ... ``mavu.disable()``.
Traces go to ``.mavu/db.sqlite3`` in the project root unless configured
(``[tool.mavu]`` in ``pyproject.toml``, see :mod:`mavu.config`). From the
shell, ``mavu run script.py`` records a whole program.
"""

from mavu.config import ConfigError
from mavu.profiler import (
    RecordingError,
    SavedTrace,
    Trace,
    current_trace_id,
    disable,
    enable,
    trace,
)
from mavu.version import __version__

__all__ = [
    "ConfigError",
    "RecordingError",
    "SavedTrace",
    "Trace",
    "__version__",
    "current_trace_id",
    "disable",
    "enable",
    "trace",
]
