"""The ``mavu`` command line: :mod:`mavu.cli.arguments` holds its one
argument tree (``run``, ``traces ...``, ``serve``), :mod:`mavu.cli.commands`
the commands that read traces. ``mavu run`` itself lives in ``mavu.__main__``,
a file the recorder never records, since its frames stay on the stack while
the program runs."""
