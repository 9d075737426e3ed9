"""The local web viewer (``mavu serve``): see :mod:`mavu.web.server`."""

#: The port ``mavu serve`` listens on unless told otherwise.
DEFAULT_PORT = 8765
