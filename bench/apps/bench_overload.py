"""Views for bench/overload.sh, the same under every server: a view that
sleeps 1 s, one that answers at once, and a 4 MiB body. `asgi` is the
ASGI application of the 50 ms await and of the same 4 MiB body."""
import asyncio
import time

HELLO = [("Content-Type", "text/plain"), ("Content-Length", "13")]
BIG = 4 << 20


def application(environ, start_response):
    path = environ.get("PATH_INFO", "/")
    if path == "/sleep":
        time.sleep(1)
    elif path == "/big":
        body = b"x" * BIG
        start_response("200 OK", [("Content-Type", "application/octet-stream"), ("Content-Length", str(BIG))])
        return [body]
    start_response("200 OK", HELLO)
    return [b"Hello, World!"]


async def asgi(scope, receive, send):
    if scope["type"] != "http":
        return
    if scope["path"] == "/wait":
        await asyncio.sleep(0.05)
    elif scope["path"] == "/big":
        body = b"x" * BIG
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"application/octet-stream"), (b"content-length", str(BIG).encode())]})
        await send({"type": "http.response.body", "body": body})
        return
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": b"Hello, World!"})
