"""ASGI benchmark applications: a bare hello-world, a Starlette hello-world,
and a handler that awaits 50 ms before it answers."""
import asyncio

from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route

HELLO = [(b"content-type", b"text/plain")]


async def hello(scope, receive, send):
    if scope["type"] != "http":
        return
    await send({"type": "http.response.start", "status": 200, "headers": HELLO})
    await send({"type": "http.response.body", "body": b"Hello, World!"})


async def wait50(scope, receive, send):
    if scope["type"] != "http":
        return
    await asyncio.sleep(0.05)
    await send({"type": "http.response.start", "status": 200, "headers": HELLO})
    await send({"type": "http.response.body", "body": b"waited"})


async def _hello(request):
    return PlainTextResponse("Hello, World!")


starlette_app = Starlette(routes=[Route("/", _hello)])
