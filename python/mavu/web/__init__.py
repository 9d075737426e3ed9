"""The local web viewer (``mavu serve``): see :mod:`mavu.web.server`."""
