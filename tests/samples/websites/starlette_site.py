"""A Starlette app with an async endpoint."""

from __future__ import annotations

import asyncio
from typing import Any


def double(value: int) -> int:
    return value * 2


async def add_one(value: int) -> int:
    await asyncio.sleep(0)
    return value + 1


def make_app() -> Any:
    from starlette.applications import Starlette
    from starlette.responses import JSONResponse
    from starlette.routing import Route

    async def compute(request: Any) -> Any:
        number = int(request.path_params["number"])
        result = await add_one(double(number))
        return JSONResponse({"result": result, "trace": request.scope.get("mavu.trace_id")})

    async def broken(request: Any) -> Any:
        raise RuntimeError("endpoint broke")

    return Starlette(routes=[Route("/compute/{number}", compute), Route("/broken", broken)])
