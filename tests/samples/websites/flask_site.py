"""A Flask app: a JSON view, a streamed response, a view that raises."""

from __future__ import annotations

from typing import Any, Iterator


def double(value: int) -> int:
    return value * 2


def make_app() -> Any:
    from flask import Flask, Response, request

    app = Flask(__name__)

    @app.route("/hello/<name>")
    def hello(name: str) -> Any:
        total = double(len(name))
        trace = request.environ.get("mavu.trace_id")
        return {"name": name, "total": total, "page": request.args.get("page"), "trace": trace}

    @app.route("/stream")
    def stream() -> Any:
        def chunks() -> Iterator[str]:
            for number in range(3):
                yield "{},".format(double(number))

        return Response(chunks())

    @app.route("/fail")
    def fail() -> Any:
        raise KeyError("missing")

    return app
